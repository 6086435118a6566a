// TEI management messages from the network (UI frames on SAPI 63 to TEI
// 127) while identity requests are outstanding, TEIs assigned and verify
// procedures running. Whatever the network sends must never stop the
// machine nor lose or leak a buffer.
//
// The input: one byte for the switch (its value modulo 28), then records,
// each starting with one byte whose low two bits pick the record:
//   0 a management message: a length byte and the message (entity
//     identifier first), sent in a UI frame; bit 2 puts the Ri of the first
//     outstanding identity request into its second and third octets;
//   1 layer 3 asks for the link of SAPI 0 without TEI (a TEI request);
//   2 an MDL-ERROR letter ('A' plus the next byte modulo 14) for the TEI
//     of the next byte's low seven bits;
//   3 the clock runs on by the next byte times 100 ms.
#include "fuzz_input.h"
#include "lapd_stack.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace isdnorva;
    orva::fuzz::Input input(data, size);
    orva::fuzz::LapdStack stack(static_cast<u8>(input.u8() % SWITCH_TYPES));
    stack.layer1(true);
    int records = 0;
    while (!input.empty() && ++records < 200) {
        const u8 head = input.u8();
        switch (head & 3) {
        case 0: {
            std::vector<u8> frame = {0xFE, 0xFF, 0x03};
            const auto message = input.bytes(input.u8());
            frame.insert(frame.end(), message.begin(), message.end());
            const int slot = l2m_find_slot_state(stack.context(), SLOT_REQUESTING);
            if ((head & 4) != 0 && slot >= 0 && frame.size() >= 6) {
                frame[4] = static_cast<u8>(stack.context()->l2m_slot[slot].ri >> 8);
                frame[5] = static_cast<u8>(stack.context()->l2m_slot[slot].ri);
            }
            stack.receive(frame);
            break;
        }
        case 1:
            stack.request(DL_ESTABLISH_REQ, 0, TEI_GROUP, 0);
            break;
        case 2: {
            const u8 letter = static_cast<u8>('A' + input.u8() % 14);
            const u8 tei = static_cast<u8>(input.u8() & 0x7F);
            stack.run([&] {
                KS_buffer* buffer = allocate_buffer(stack.context(), POOL_D);
                if (buffer == nullptr) {
                    return;
                }
                *buffer_adjust(buffer, 1) = letter;
                buffer->address = KS_address{SAPI_MANAGEMENT, tei, 0, 0};
                buffer->task_event = L2M_MDL_ERROR_IND;
                PutTask(L2m_routine, buffer);
            });
            break;
        }
        default:
            stack.run_ms(100 * std::int64_t{input.u8()});
            break;
        }
    }
    return 0;
}
