// What a chip's interrupt routine hands the layer-1 core from the line:
// received bytes in FIFO portions of any length with frame ends, layer-1
// primitives, transmissions ended, mixed with frames and B-channel
// requests from above and time passing. Whatever the line sends must never
// stop the machine, overrun a receive buffer, nor lose or leak a buffer.
//
// The input: records, each starting with one byte whose low three bits
// pick the record:
//   0 a FIFO portion on the channel of bits 3-4 (modulo 3): a length byte
//     and the bytes; bit 5 ends the frame after it, bit 6 discards it;
//   1 a primitive of the channel of bits 3-4: the next byte picks one of
//     the codes the chip code posts;
//   2 layer 1 comes up (bit 3) or falls back;
//   3 the chip ends the transmission on the channel of bits 3-4;
//   4 a frame from above on the channel of bits 3-4, of the next byte's
//     length;
//   5 B channel (bit 3: B2) switched on (bit 4) or off, the call's B1 and
//     B2 protocols in the next two bytes;
//   otherwise the clock runs on by the next byte times 10 ms.
#include "fuzz_input.h"
#include "l1.h"
#include "lapd_stack.h"

#include <vector>

namespace {

using namespace isdnorva;

const u16 kPrimitives[] = {L1_ACTIVATE_IND, L1_DEACTIVATE_IND, L1_RX_NEEDS_BUFFER, L1_SEND_NEXT,
                           L1_T4_START,     L1_T4_STOP,        L1_V110_SYNC,       L1_V110_NO_SYNC};

struct ChipStep {
    ORVA100_Context* context;
    u8 head;
    std::span<const u8> bytes;
    u16 primitive;
};

BOOLEAN chip_step(PVOID argument) {
    auto* step = static_cast<ChipStep*>(argument);
    chan_block* block = &step->context->chan_block[(step->head >> 3 & 3) % CHANNELS];
    u8 flag = 0;
    switch (step->head & 7) {
    case 0:
        Check_Rx_Buffer(block, &flag);
        if (step->head & 0x40 ||
            !Rx_Store(block, step->bytes.data(), static_cast<u16>(step->bytes.size()))) {
            Rx_Discard(block);
        } else if (step->head & 0x20) {
            Rx_Frame_End(block, &flag);
        }
        break;
    case 1:
        PhPrimitive(block, step->primitive, &flag);
        break;
    case 3:
        if (block->tx_busy != 0) {
            Tx_Frame_End(block, &flag);
        }
        break;
    default:
        break;
    }
    Request_Dpc(step->context, flag);
    return TRUE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input input(data, size);
    orva::fuzz::LapdStack stack(6);
    ORVA100_Context* context = stack.context();
    int records = 0;
    while (!input.empty() && ++records < 300) {
        const u8 head = input.u8();
        const u8 channel = static_cast<u8>((head >> 3 & 3) % CHANNELS);
        switch (head & 7) {
        case 0: {
            const auto bytes = input.bytes(input.u8());
            ChipStep step{context, head, bytes, 0};
            stack.run([&] { Sync_Run(context, chip_step, &step); });
            break;
        }
        case 1: {
            ChipStep step{context, head, {}, kPrimitives[input.u8() % std::size(kPrimitives)]};
            stack.run([&] { Sync_Run(context, chip_step, &step); });
            break;
        }
        case 2:
            stack.layer1((head & 8) != 0);
            break;
        case 3: {
            ChipStep step{context, head, {}, 0};
            stack.run([&] { Sync_Run(context, chip_step, &step); });
            break;
        }
        case 4: {
            const u8 length = input.u8();
            stack.run([&] {
                KS_buffer* buffer = allocate_buffer(context, POOL_D);
                if (buffer == nullptr) {
                    return;
                }
                std::memset(buffer_adjust(buffer, length), 0x7E, length);
                buffer->address.channel = channel;
                buffer->task_event = L1_REQ_FRAME;
                PutTask(L1_routine, buffer);
            });
            break;
        }
        case 5: {
            const u8 b_channel = (head & 8) != 0 ? 2 : 1;
            const u8 b1 = input.u8();
            const u8 b2 = input.u8();
            cst* call = &context->cst[b_channel];
            call->plci_part.b1_protocol = b1 % 10;
            call->plci_part.b2_protocol = b2 == 0xFF ? B_PROTOCOL_DETECT : b2 % 13;
            context->chan_tab[b_channel].call = (head & 0x10) != 0 ? call : nullptr;
            stack.run([&] {
                KS_buffer* buffer = allocate_buffer(context, POOL_D);
                if (buffer == nullptr) {
                    return;
                }
                buffer->address.channel = b_channel;
                buffer->task_event = (head & 0x10) != 0 ? L1_REQ_B_ON : L1_REQ_B_OFF;
                PutTask(L1_routine, buffer);
            });
            break;
        }
        default:
            stack.run_ms(10 * std::int64_t{input.u8()});
            break;
        }
    }
    for (u8 b_channel = 1; b_channel < CHANNELS; ++b_channel) {
        context->chan_tab[b_channel].call = nullptr;
    }
    return 0;
}
