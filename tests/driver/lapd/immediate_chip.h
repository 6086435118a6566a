// A chip family for the tests of the layers above layer 1, on a machine
// without an interrupt: every frame the layer-1 core starts is handed to a
// hook at once and comes back through the hand-off ring and the DPC as
// transmitted; an activation request goes to a second hook; layer 1 comes up (F7) or
// falls back (F3) when the test says so, and the layer-1 task hears it as
// PH-ACTIVATE-IND or PH-DEACTIVATE-IND, as from a chip's interrupt routine.
// One at a time: the hooks are shared.
#pragma once

#include "l1core.h"
#include "orva100.h"

#include <functional>
#include <span>

namespace isdnorva::testing {

struct ImmediateChip {
    using FrameHook = std::function<void(ORVA100_Context*, u8 channel, std::span<const u8>)>;
    static FrameHook& frames() {
        static FrameHook hook;
        return hook;
    }
    // Called for every activation request the chip receives.
    static std::function<void()>& on_activate() {
        static std::function<void()> hook;
        return hook;
    }
    static const L1_chip_ops& ops() {
        static const L1_chip_ops table = {start_tx, change_d_state, nullptr,
                                          nullptr,  nullptr,        nullptr};
        return table;
    }
    static void install(ORVA100_Context* context) {
        frames() = nullptr;
        on_activate() = nullptr;
        context->l1_ops = &ops();
    }

    // On a thread of the machine: layer 1 reaches F7 (active) or F3.
    static void set_layer1(ORVA100_Context* context, bool active) {
        struct Change {
            ORVA100_Context* context;
            bool active;
        } change{context, active};
        Sync_Run(
            context,
            [](PVOID argument) -> BOOLEAN {
                auto* c = static_cast<Change*>(argument);
                ORVA100_Context* ctx = c->context;
                const bool was = ctx->l1_state == L1_STATE_F7;
                if (was == c->active) {
                    return TRUE;
                }
                u8 flag = 0;
                ctx->l1_state = c->active ? L1_STATE_F7 : L1_STATE_F3;
                if (c->active) {
                    Reset_Tx_Buffer(ctx, 0, &flag);
                }
                PhPrimitive(&ctx->chan_block[0], c->active ? L1_ACTIVATE_IND : L1_DEACTIVATE_IND,
                            &flag);
                Request_Dpc(ctx, flag);
                return TRUE;
            },
            &change);
    }

  private:
    static void start_tx(ORVA100_Context* context, chan_block* block) {
        u8 flag = 0;
        for (KS_buffer* frame = block->tx_ring[block->tx_read]; frame != nullptr;
             frame = Tx_Frame_End(block, &flag)) {
            if (frames()) {
                frames()(context, block->channel, std::span<const u8>(frame->data, frame->length));
            }
        }
        Request_Dpc(context, flag);
    }
    static void change_d_state(ORVA100_Context* context) {
        if (context->requested_d_state == D_STATE_ACTIVATE && on_activate()) {
            on_activate()();
        }
    }
};

} // namespace isdnorva::testing
