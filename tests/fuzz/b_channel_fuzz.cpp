// Frames from the line on a B channel of a data call: to a call whose B2
// protocol is still to be found from its first frame (B2 0xFFFF), or to a
// call with a B2 data link of its own, which the first frame of the input
// may bring up. Whatever the caller sends must never stop the machine nor
// lose or leak a buffer.
//
// The input: one byte for the switch (its value modulo 28); one byte for
// the call: bit 0 the channel (B1, B2), bits 1 to 3 its B2 protocol (0
// detection, then X.75, X.75 BTX, LAPB, V.120, PPP, transparent, SDLC),
// bit 4 modulo 128 (else left to the defaults), bits 5 to 7 the window;
// then records, each starting with one byte whose low two bits pick the
// record:
//   0 a frame from the line: a length byte and that many bytes;
//   1 a long frame from the line: a length byte times 16 bytes, the
//     bytes of the input repeated;
//   2 a primitive of the layer above on the channel's link: event (1 to 8,
//     from the next byte) and a message length byte;
//   3 the clock runs on by the next byte times 100 ms.
// The data link's indications are dropped where the B3 tasks would take them.
#include "b_channel_call.h"
#include "fuzz_input.h"
#include "lapd_stack.h"

#include "capi.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

using namespace isdnorva;

void drop(ORVA100_Context* context, KS_buffer* buffer) {
    deallocate_buffer(context, buffer);
}

// A frame from the line on a B channel, as layer 1 hands it over.
void post_b_frame(ORVA100_Context* context, u8 channel, std::span<const std::uint8_t> frame) {
    KS_buffer* buffer = allocate_buffer(context, channel);
    if (buffer == nullptr) {
        return;
    }
    const std::size_t length = std::min<std::size_t>(frame.size(), POOLB_DATA_ROOM);
    if (length != 0) {
        std::memcpy(buffer->data, frame.data(), length);
    }
    buffer->length = static_cast<u16>(length);
    buffer->address = KS_address{0, 0, channel, 0};
    buffer->task_event = PH_DATA_IND;
    buffer->context = context;
    PutTask(L2_routine, buffer);
}

// The address of the channel's data link, or of the channel when it has none.
KS_address link_address(ORVA100_Context* context, u8 channel) {
    for (const cct& link : context->cct) {
        if (link.tei != TEI_FREE && link.channel == channel) {
            return KS_address{link.sapi, link.tei, channel, link.spare};
        }
    }
    return KS_address{0, 0, channel, 0};
}

constexpr std::array<u16, 8> kB2 = {0xFFFF, 0, 1, 8, 9, 5, 4, 2};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input input(data, size);
    const l2p_upper_layers upper = l2p_upper;
    l2p_upper.x25 = drop;
    l2p_upper.v120 = drop;
    {
        orva::fuzz::LapdStack stack(static_cast<u8>(input.u8() % SWITCH_TYPES));
        ORVA100_Context* context = stack.context();
        const u8 setup = input.u8();
        const u8 channel = static_cast<u8>(1 + (setup & 1));
        cst& call = isdnorva::testing::b_channel_call(context, channel, kB2[setup >> 1 & 7]);
        call.plci_part.b2_modulo = (setup & 0x10) != 0 ? 128 : 0;
        call.plci_part.b2_window = static_cast<u8>(setup >> 5);

        int records = 0;
        std::vector<std::uint8_t> frame;
        while (!input.empty() && ++records < 200) {
            const u8 head = input.u8();
            switch (head & 3) {
            case 0: {
                const auto bytes = input.bytes(input.u8());
                frame.assign(bytes.begin(), bytes.end());
                stack.run([&] { post_b_frame(context, channel, frame); });
                break;
            }
            case 1: {
                frame = input.tiled(16 * std::size_t{input.u8()});
                stack.run([&] { post_b_frame(context, channel, frame); });
                break;
            }
            case 2: {
                const u8 event = static_cast<u8>(1 + input.u8() % 8);
                const u8 length = input.u8();
                stack.run([&] {
                    KS_buffer* buffer = allocate_buffer(context, POOL_D);
                    if (buffer == nullptr) {
                        return;
                    }
                    if (u8* at = buffer_adjust(buffer, std::min<int>(length, POOL0_ROOM))) {
                        std::memset(at, 0x5A, buffer->length);
                    }
                    buffer->address = link_address(context, channel);
                    buffer->call = &call;
                    buffer->task_event = event;
                    PutTask(L2_routine, buffer);
                });
                break;
            }
            default:
                stack.run_ms(100 * std::int64_t{input.u8()});
                break;
            }
        }
        // The call goes: its links, then what its connection holds.
        stack.run([&] {
            orva::fuzz::LapdStack::release_links(context);
            NCCI_free_cst(context, &call);
            context->chan_tab[channel].call = nullptr;
        });
    }
    l2p_upper = upper;
    return 0;
}
