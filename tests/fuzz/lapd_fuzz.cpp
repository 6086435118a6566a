// LAPD frames from the line into the data links of the D channel, with the
// layer above and layer 1 acting in between, so that the frames meet links
// in every state. Whatever the line sends must never stop the machine nor
// lose or leak a buffer.
//
// The input: one byte for the switch (its value modulo 28), then records,
// each starting with one byte whose low three bits pick the record:
//   0, 1 a frame from the network: a length byte and that many bytes;
//   2 a primitive of layer 3: event (1 to 8, from the next byte), SAPI 0,
//     the TEI of the next byte's low seven bits, a message length byte;
//   3 layer 1 active, 4 layer 1 inactive;
//   5 the clock runs on by the next byte times 100 ms;
//   6 a frame from the network to the first link in use, its address
//     replaced by the link's (C/R from bit 3 of the head byte), then a
//     length byte and the control and information octets.
#include "fuzz_input.h"
#include "lapd_stack.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace isdnorva;
    orva::fuzz::Input input(data, size);
    orva::fuzz::LapdStack stack(static_cast<u8>(input.u8() % SWITCH_TYPES));
    int records = 0;
    while (!input.empty() && ++records < 200) {
        const u8 head = input.u8();
        switch (head & 7) {
        case 0:
        case 1:
            stack.receive(input.bytes(input.u8()));
            break;
        case 2: {
            const u8 event = static_cast<u8>(1 + input.u8() % 8);
            const u8 tei = static_cast<u8>(input.u8() & 0x7F);
            stack.request(event, 0, tei, input.u8());
            break;
        }
        case 3:
        case 4:
            stack.layer1((head & 7) == 3);
            break;
        case 5:
            stack.run_ms(100 * std::int64_t{input.u8()});
            break;
        default: {
            std::vector<u8> frame = {0, 0};
            for (const cct& link : stack.context()->cct) {
                if (link.tei != TEI_FREE && link.channel == 0) {
                    frame = {static_cast<u8>(link.sapi << 2 | (head >> 2 & 2)),
                             static_cast<u8>(link.tei << 1 | 1)};
                    break;
                }
            }
            const auto rest = input.bytes(input.u8());
            frame.insert(frame.end(), rest.begin(), rest.end());
            stack.receive(frame);
            break;
        }
        }
    }
    return 0;
}
