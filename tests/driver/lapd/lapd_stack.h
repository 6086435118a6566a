// A passive adapter's stack for the LAPD fuzz targets and benchmarks: a
// protocol context of its own, on a kernel that goes with the stack, with a
// layer 1 that hands every D frame to a hook (none: the frame is dropped)
// and answers activation as it is told. A stack leaves nothing behind: its
// links and TEI timers are released, every pool block is freed, and the
// kernel with what it kept (a record of every thread that ran) goes too, so
// that a fuzz input leaves no memory behind for the next one. The registry
// stays for the whole process.
#pragma once

#include "immediate_chip.h"
#include "ks_buffer.h"
#include "lapd.h"
#include "orva100.h"
#include "stack_entry.h"

#include "orva/kernel/kernel.h"
#include "orva/registry/machine_registry.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace orva::fuzz {

class LapdStack {
  public:
    LapdStack(std::uint8_t switch_index) : context_(std::make_unique<isdnorva::ORVA100_Context>()) {
        using namespace isdnorva;
        isdnorva::testing::ImmediateChip::install(context_.get());
        isdnorva::testing::ImmediateChip::frames() = [](ORVA100_Context* context, u8 channel,
                                                        std::span<const u8> frame) {
            if (channel == 0 && frame_hook()) {
                frame_hook()(context, frame);
            }
        };
        card_.signature = CARD_SIGNATURE;
        card_.capi = &capi_;
        card_.family = context_.get();
        capi_.signature = CAPI_ENTRY_SIGNATURE;
        context_->card = &card_;
        context_->switch_index = switch_index;
        run([&] {
            preinit(context_.get());
            if (sys_init(context_.get()) != SYS_INIT_READY || Start_Thread(context_.get()) != 0) {
                std::abort();
            }
        });
    }

    ~LapdStack() {
        using namespace isdnorva;
        run([&] { release_links(context_.get()); });
        run([&] { Stop_Thread(context_.get()); });
        run([&] {
            L1_Release(context_.get());
            release_buffer_pools(context_.get());
        });
        isdnorva::testing::ImmediateChip::install(context_.get());
        if (!kernel().pool().outstanding().empty()) {
            std::abort(); // a buffer or block left behind
        }
        machine().reset();
    }

    isdnorva::ORVA100_Context* context() { return context_.get(); }

    // Runs `body` on a system thread, then everything it made runnable.
    void run(std::function<void()> body) {
        kernel().create_thread("fuzz", 8, std::move(body));
        kernel().run_for(0);
    }
    void run_ms(std::int64_t ms) { kernel().run_for(ms * kernel::kUnitsPerMillisecond); }

    // A frame from the line on the D channel, cut to what a receive slot holds.
    void receive(std::span<const std::uint8_t> frame) {
        run([&] { post_frame(context_.get(), frame); });
    }

    // A primitive of the layer above with a message of `length` bytes.
    void request(std::uint16_t event, std::uint8_t sapi, std::uint8_t tei, std::uint16_t length) {
        using namespace isdnorva;
        run([&] {
            KS_buffer* buffer = allocate_buffer(context_.get(), POOL_D);
            if (buffer == nullptr) {
                return;
            }
            if (u8* at = buffer_adjust(buffer, std::min<int>(length, POOL0_ROOM))) {
                std::memset(at, 0x5A, buffer->length);
            }
            buffer->address = KS_address{sapi, tei, 0, 0};
            buffer->task_event = event;
            PutTask(L2_routine, buffer);
        });
    }

    void layer1(bool active) {
        run([&] { isdnorva::testing::ImmediateChip::set_layer1(context_.get(), active); });
    }

    // What layer 1 does with each D frame LAPD sends, on the worker thread.
    using FrameHook =
        std::function<void(isdnorva::ORVA100_Context*, std::span<const std::uint8_t>)>;
    static FrameHook& frame_hook() {
        static FrameHook hook;
        return hook;
    }

    // Releases every link and stops the TEI timers: they hold pool buffers
    // until the adapter's resources are cleared. On a thread of the machine.
    static void release_links(isdnorva::ORVA100_Context* context) {
        using namespace isdnorva;
        l2p_rel_all(context);
        for (l2m_slot& slot : context->l2m_slot) {
            stop_timer(context, slot.t202_timer);
            slot.t202_timer = nullptr;
        }
    }

    // A frame from the line, posted from the worker thread itself.
    static void post_frame(isdnorva::ORVA100_Context* context,
                           std::span<const std::uint8_t> frame) {
        using namespace isdnorva;
        KS_buffer* buffer = allocate_buffer(context, POOL_D);
        if (buffer == nullptr) {
            return;
        }
        buffer->data = reinterpret_cast<u8*>(buffer + 1);
        const std::size_t length = std::min<std::size_t>(frame.size(), D_RX_FRAME_MAX);
        if (length != 0) {
            std::memcpy(buffer->data, frame.data(), length);
        }
        buffer->length = static_cast<u16>(length);
        buffer->task_event = PH_DATA_IND;
        PutTask(L2_routine, buffer);
    }

    // The kernel of the stack that runs now, made when first asked for.
    static kernel::Kernel& kernel() {
        // The registry outlives every kernel: a kernel's handles close
        // into it as the kernel goes.
        static registry::MachineRegistry registry(
            std::move(registry::Store::open_in_memory()).value());
        std::unique_ptr<kernel::Kernel>& current = machine();
        if (!current) {
            current = std::make_unique<kernel::Kernel>();
        }
        return *current;
    }

  private:
    static std::unique_ptr<kernel::Kernel>& machine() {
        static std::unique_ptr<kernel::Kernel> current;
        return current;
    }

    isdnorva::CapiEntry capi_{};
    isdnorva::Card card_{};
    std::unique_ptr<isdnorva::ORVA100_Context> context_;
};

} // namespace orva::fuzz
