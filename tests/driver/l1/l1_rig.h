// The layer-1 task and core of a passive adapter on a test machine with a
// scripted chip: the test queues steps for the chip's interrupt routine
// (receive bytes, end a frame, post a primitive, end a transmission), and
// the routine runs them on the machine's interrupt line with the interrupt
// lock held, then asks for the adapter's DPC as a chip routine does. The
// chip records what the core asks of it (frames started, D-channel state
// changes, B-channel set-up and shut-down, loopback).
//
// The worker thread is not started: `settle()` runs the interrupts and
// DPCs that are due and takes the task list itself, running what is posted
// to the layer-1 task and recording (then freeing) what goes elsewhere.
#pragma once

#include "l1.h"
#include "l1core.h"
#include "lapd.h"
#include "stack_entry.h"
#include "stack_fixture.h"

#include "orva/hal/hal.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace isdnorva::testing {

using Bytes = std::vector<u8>;

struct Posted {
    TaskRoutine routine;
    u16 event;
    u8 channel;
    Bytes data;
    cst* call;
};

// With ORVA_EXPLORE_SEED=N set, the machine explores schedules, seeded
// with N plus the number of rigs built before in the run.
inline orva::kernel::Config explore_config() {
    // The suites that get no exploration shards run with this set.
    EXPECT_EQ(std::getenv("ORVA_EXPLORE_SEEDLESS"), nullptr)
        << "this suite builds a rig that takes the exploration seed: take it off "
           "ORVA_EXPLORE_SEEDLESS (tests/driver/CMakeLists.txt)";
    static std::uint64_t built = 0;
    orva::kernel::Config config;
    const char* base = std::getenv("ORVA_EXPLORE_SEED");
    if (base != nullptr && *base != '\0') {
        config.seed = std::strtoull(base, nullptr, 10) + built++;
        config.schedule = orva::kernel::Schedule::Explore;
    }
    return config;
}

class L1Rig : public StackFixture {
  protected:
    explicit L1Rig(orva::kernel::Config config = explore_config())
        : StackFixture(config), hal(kernel), pin(hal, kIrq, "script-chip") {
        if (config.schedule == orva::kernel::Schedule::Explore) {
            seed = config.seed;
        }
        current() = this;
        context->l1_ops = &ops();
    }
    ~L1Rig() override {
        if (seed != 0 && HasFailure()) {
            std::fprintf(stderr, "schedule exploration seed %llu\n",
                         static_cast<unsigned long long>(seed));
        }
        if (started) {
            in_thread([&] {
                L1_Release(context.get());
                drain();
            });
        }
        context->interrupt = nullptr;
        if (interrupt != nullptr) {
            IoDisconnectInterrupt(interrupt);
        }
        current() = nullptr;
    }

    // Starts the stack (no worker thread) and connects the chip.
    void boot() {
        ASSERT_EQ(start(), SYS_INIT_READY);
        ASSERT_EQ(IoConnectInterrupt(&interrupt, isr, this, nullptr, 0x30 + kIrq, 27 - kIrq,
                                     27 - kIrq, LevelSensitive, FALSE, 1, FALSE),
                  STATUS_SUCCESS);
        context->interrupt = interrupt;
        in_thread([&] {
            for (u8 channel = 0; channel < CHANNELS; ++channel) {
                Init_Buffer_Index(context.get(), channel);
            }
        });
    }

    // A step for the chip's next interrupt.
    void on_interrupt(std::function<void(u8* flag)> step) {
        steps.push_back(std::move(step));
        pin.raise();
    }
    // The chip receives a whole frame on a channel.
    void receive(u8 channel, const Bytes& frame) {
        on_interrupt([this, channel, frame](u8* flag) {
            chan_block* block = &context->chan_block[channel];
            Check_Rx_Buffer(block, flag);
            if (!Rx_Store(block, frame.data(), static_cast<u16>(frame.size()))) {
                Rx_Discard(block);
                return;
            }
            Rx_Frame_End(block, flag);
        });
    }
    void primitive(u8 channel, u16 event) {
        on_interrupt([this, channel, event](u8* flag) {
            PhPrimitive(&context->chan_block[channel], event, flag);
        });
    }
    // The chip ends the frame it is sending on a channel.
    void transmitted(u8 channel) {
        on_interrupt([this, channel](u8* flag) {
            chan_block* block = &context->chan_block[channel];
            if (block->tx_busy != 0 && Tx_Frame_End(block, flag) != nullptr) {
                started_frames.push_back(channel);
            }
        });
    }

    // A request to the layer-1 task.
    void request(u16 event, u8 channel, const Bytes& data = {}) {
        in_thread([&] {
            KS_buffer* buffer = allocate_buffer(context.get(), POOL_D);
            ASSERT_NE(buffer, nullptr);
            if (!data.empty()) {
                std::memcpy(buffer_adjust(buffer, static_cast<int>(data.size())), data.data(),
                            data.size());
            }
            buffer->address.channel = channel;
            buffer->task_event = event;
            PutTask(L1_routine, buffer);
        });
        settle();
    }
    void activate() {
        in_thread([&] { activated = Phys_Activate(context.get()); });
        settle();
    }

    // Runs what is due now: interrupts, DPCs and the tasks they post.
    void settle() {
        for (int round = 0; round < 100; ++round) {
            kernel.run_for(0);
            bool ran = false;
            in_thread([&] { ran = drain(); });
            if (!ran && steps.empty() && !kernel.dpc_queued(&context->isr_dpc)) {
                return;
            }
        }
        ADD_FAILURE() << "the layer-1 hand-off does not settle";
    }
    void advance_ms(std::int64_t ms) {
        kernel.run_for(ms * orva::kernel::kUnitsPerMillisecond);
        settle();
    }

    // The buffers posted to `routine` with `event` (any event: 0).
    std::vector<Posted> to(TaskRoutine routine, u16 event = 0) const {
        std::vector<Posted> found;
        for (const Posted& p : posted) {
            if (p.routine == routine && (event == 0 || p.event == event)) {
                found.push_back(p);
            }
        }
        return found;
    }

    // A call on a B channel as layer 3 and the PLCI layer leave it.
    cst* call_on(u8 channel, u16 b1, u16 b2, u8 cip = 1, u8 codec = 0) {
        cst* call = &context->cst[channel];
        call->l3.call_reference = channel;
        call->plci_part.b1_protocol = b1;
        call->plci_part.b2_protocol = b2;
        call->plci_part.cip = cip;
        call->l3.voice_law = codec;
        context->chan_tab[channel].call = call;
        context->chan_tab[channel].state = CHAN_SWITCHED;
        return call;
    }

    static const L1_chip_ops& ops() {
        static const L1_chip_ops table = {
            [](ORVA100_Context*, chan_block* block) {
                current()->started_frames.push_back(block->channel);
            },
            [](ORVA100_Context* c) {
                current()->chip.push_back(c->requested_d_state == D_STATE_ACTIVATE ? "activate"
                                                                                   : "deactivate");
            },
            [](ORVA100_Context*) { current()->chip.push_back("l1 activate"); },
            [](ORVA100_Context*, chan_block* block) {
                current()->chip.push_back("B" + std::to_string(block->channel) + " mode " +
                                          std::to_string(block->b_mode));
            },
            [](ORVA100_Context*, chan_block* block) {
                current()->chip.push_back("B" + std::to_string(block->channel) + " off");
            },
            [](ORVA100_Context*, u8 on) {
                current()->chip.push_back(on != 0 ? "loopback on" : "loopback off");
            },
        };
        return table;
    }

    // A worker thread that takes the task list as settle() does.
    void start_recording_worker() {
        worker_run = true;
        kernel.create_thread("recording worker", 31, [this] {
            for (;;) {
                drain();
                if (!worker_run) {
                    return;
                }
                KeWaitForSingleObject(&context->task_semaphore, Executive, KernelMode, FALSE,
                                      nullptr);
            }
        });
    }
    void stop_recording_worker() {
        worker_run = false;
        in_thread([&] { KeReleaseSemaphore(&context->task_semaphore, 0, 1, FALSE); });
    }

    static constexpr unsigned kIrq = 5;
    orva::hal::Hal hal;
    orva::hal::InterruptPin pin;
    PKINTERRUPT interrupt = nullptr;
    std::deque<std::function<void(u8*)>> steps;
    std::vector<Posted> posted;
    std::vector<u8> started_frames; // channel of every frame the core started
    std::vector<std::string> chip;
    BOOLEAN activated = FALSE;
    bool worker_run = false;
    std::uint64_t seed = 0;

  private:
    static L1Rig*& current() {
        static L1Rig* rig = nullptr;
        return rig;
    }

    static BOOLEAN isr(PKINTERRUPT, PVOID argument) {
        auto* rig = static_cast<L1Rig*>(argument);
        if (rig->steps.empty()) {
            return FALSE;
        }
        u8 flag = 0;
        while (!rig->steps.empty()) {
            auto step = std::move(rig->steps.front());
            rig->steps.pop_front();
            step(&flag);
        }
        rig->pin.release();
        Request_Dpc(rig->context.get(), flag);
        return TRUE;
    }

    // Takes the task list; TRUE when anything ran.
    bool drain() {
        ORVA100_Context* c = context.get();
        bool ran = false;
        while (PLIST_ENTRY entry =
                   ExInterlockedRemoveHeadList(&c->task_list.head, &c->task_list.lock)) {
            ran = true;
            KS_buffer* buffer = CONTAINING_RECORD(entry, KS_buffer, queue_entry);
            if (buffer->routine == L1_routine) {
                buffer->routine(c, buffer);
                continue;
            }
            posted.push_back({buffer->routine, buffer->task_event, buffer->address.channel,
                              Bytes(buffer->data, buffer->data + buffer->length), buffer->call});
            deallocate_buffer(c, buffer);
        }
        return ran;
    }
};

} // namespace isdnorva::testing
