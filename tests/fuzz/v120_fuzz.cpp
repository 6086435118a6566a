// The information fields of V.120 frames from the line, as LAPD hands them
// to the V.120 task of an active connection, mixed with the application's
// data and the data link's indications. Whatever the peer sends must never
// stop the machine, write past a buffer nor lose or leak one.
//
// The input: one byte for the call: bit 0 the channel (B1, B2), bit 1 the
// direction (incoming), bit 2 the pool of the received buffers (pool 0
// instead of the channel's); then records, each starting with one byte
// whose low three bits pick the record:
//   0 an I frame's information field: a length byte and that many bytes;
//   1 a UI frame's information field, the same;
//   2 a long information field: a length byte times 16 bytes, the bytes of
//     the input repeated (pieces too long for the reassembly);
//   3 a DATA_B3_REQ: a length byte times 16 octets and a flags byte;
//   4 an indication of the data link: establish or release (next byte);
//   5 the clock runs on by the next byte times 10 ms;
//   6 the channel's pool falls to its low-water mark, or recovers;
//   7 a message of the NCCI layer: CONNECT_B3_REQ, CONNECT_B3_RESP
//     (Reject from the next byte), DISCONNECT_B3_REQ.
#include "b_channel_call.h"
#include "fuzz_input.h"
#include "lapd_stack.h"

#include "capi.h"
#include "v120.h"

#include <algorithm>
#include <vector>

namespace {

using namespace isdnorva;

// A pool buffer with `info` as its data, from LAPD to the V.120 task.
void post_indication(ORVA100_Context* context, cst* call, u16 pool, u16 event,
                     std::span<const std::uint8_t> info) {
    KS_buffer* buffer = allocate_buffer(context, pool);
    if (buffer == nullptr) {
        return;
    }
    const std::size_t room = pool == POOL_D ? POOL0_ROOM : POOLB_DATA_ROOM;
    const std::size_t length = std::min(info.size(), room);
    if (pool == POOL_D) {
        buffer->data = reinterpret_cast<u8*>(buffer + 1);
    }
    if (length != 0) {
        std::memcpy(buffer->data, info.data(), length);
    }
    buffer->length = static_cast<u16>(length);
    buffer->call = call;
    buffer->address = KS_address{V120_SAPI, V120_TEI, call->l3.b_channel, 0};
    buffer->task_origin = ORIGIN_LAPD;
    buffer->task_event = event;
    PutTask(V120_routine, buffer);
}

// The application's data as the NCCI layer passes it on.
void post_data_req(ORVA100_Context* context, cst* call, std::size_t length, u16 flags) {
    const u8 channel = call->l3.b_channel;
    KS_buffer* buffer = allocate_buffer(context, channel);
    if (buffer == nullptr) {
        return;
    }
    // Behind the room of its 22-octet message, in what the buffer holds.
    buffer->data = reinterpret_cast<u8*>(buffer + 1) + POOLB_HEAD_ROOM + 22;
    length = std::min<std::size_t>(length, POOLB_DATA_ROOM - 22);
    std::memset(buffer->data, 0x3C, length);
    buffer->length = static_cast<u16>(length);
    buffer->call = call;
    buffer->data_flags = flags;
    buffer->address = KS_address{0, 0, channel, 0};
    buffer->task_origin = ORIGIN_NCCI;
    buffer->task_event = CW_DATA_B3_REQ;
    buffer->return_when_freed = 1;
    buffer->owner_routine = NCCI_routine;
    PutTask(V120_routine, buffer);
}

void post_ncci(ORVA100_Context* context, cst* call, u16 word) {
    KS_buffer* buffer = allocate_buffer(context, POOL_D);
    if (buffer == nullptr) {
        return;
    }
    buffer->call = call;
    buffer->task_origin = ORIGIN_NCCI;
    buffer->task_event = word;
    PutTask(V120_routine, buffer);
}

const u16 kIndications[] = {DL_ESTABLISH_IND, DL_ESTABLISH_CONF, DL_RELEASE_IND, DL_RELEASE_CONF};
const u16 kNcci[] = {CW_CONNECT_B3_REQ, CW_CONNECT_B3_RESP, CW_DISCONNECT_B3_REQ};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input input(data, size);
    orva::fuzz::LapdStack stack(6);
    ORVA100_Context* context = stack.context();
    const u8 setup = input.u8();
    const u8 channel = static_cast<u8>(1 + (setup & 1));
    const u16 rx_pool = (setup & 4) != 0 ? u16{POOL_D} : u16{channel};
    cst& call = isdnorva::testing::b_channel_call(context, channel, 9);
    call.direction = (setup & 2) != 0 ? 1 : 0;
    call.l3.call_reference = 1;
    call.plci_part.plci_state = PLCI_ACTIVE;
    call.ncci.state = NCCI_ACTIVE;

    std::vector<KS_buffer*> held;
    std::vector<std::uint8_t> field;
    int records = 0;
    while (!input.empty() && ++records < 200) {
        const u8 head = input.u8();
        switch (head & 7) {
        case 0:
        case 1: {
            const auto bytes = input.bytes(input.u8());
            field.assign(bytes.begin(), bytes.end());
            const u16 event = (head & 7) == 0 ? u16{DL_DATA_IND} : u16{DL_UNIT_DATA_IND};
            stack.run([&] { post_indication(context, &call, rx_pool, event, field); });
            break;
        }
        case 2: {
            field = input.tiled(16 * std::size_t{input.u8()});
            stack.run([&] { post_indication(context, &call, rx_pool, DL_DATA_IND, field); });
            break;
        }
        case 3: {
            const std::size_t length = 16 * std::size_t{input.u8()};
            const u16 flags = input.u8();
            stack.run([&] { post_data_req(context, &call, length, flags); });
            break;
        }
        case 4: {
            const u16 event = kIndications[input.u8() % 4];
            stack.run([&] { post_indication(context, &call, POOL_D, event, {}); });
            break;
        }
        case 5:
            stack.run_ms(10 * std::int64_t{input.u8()});
            break;
        case 6:
            stack.run([&] {
                if (held.empty()) {
                    while (context->pool_low[channel] == 0) {
                        KS_buffer* b = allocate_buffer(context, channel);
                        if (b == nullptr) {
                            break;
                        }
                        held.push_back(b);
                    }
                } else {
                    for (KS_buffer* b : held) {
                        deallocate_buffer(context, b);
                    }
                    held.clear();
                }
            });
            break;
        default: {
            const u16 word = kNcci[input.u8() % 3];
            call.ncci.info_word = input.u8();
            stack.run([&] { post_ncci(context, &call, word); });
            break;
        }
        }
    }
    // The call goes: what its connection holds, then the links.
    stack.run([&] {
        for (KS_buffer* b : held) {
            deallocate_buffer(context, b);
        }
        NCCI_free_cst(context, &call);
        orva::fuzz::LapdStack::release_links(context);
        context->chan_tab[channel].call = nullptr;
    });
    return 0;
}
