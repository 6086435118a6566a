// The interrupt hand-off under seeded schedule exploration: a chip that
// receives bursts of D frames, posts primitives and ends transmissions on
// its own clock, a sender thread that hands frames to the layer-1 task,
// and a worker thread that takes the task list, with every kernel call a
// possible preemption point. Whatever the interleaving, every frame the
// chip stored reaches LAPD intact and in order, every primitive arrives,
// every frame sent is written in order and comes back to its pool.
#include "l1_rig.h"

#include "orva/models/d_frame.h"

#include <gtest/gtest.h>

#include <random>

namespace isdnorva::testing {
namespace {

Bytes tagged(u32 number, std::size_t length) {
    Bytes frame(length);
    for (std::size_t i = 0; i < length; ++i) {
        frame[i] = static_cast<u8>(number * 31 + i);
    }
    frame[0] = static_cast<u8>(number);
    return frame;
}

class L1Explore : public L1Rig, public ::testing::WithParamInterface<std::uint64_t> {
  protected:
    L1Explore() : L1Rig(orva::kernel::Config{GetParam(), orva::kernel::Schedule::Explore}) {}
};

TEST_P(L1Explore, NothingIsLostBetweenInterruptDpcAndWorker) {
    boot();
    context->l1_state = L1_STATE_F7;
    context->chan_block[0].active = 1;
    std::mt19937 random(static_cast<std::uint32_t>(GetParam()));

    std::vector<Bytes> stored;  // frames the chip put into receive slots
    std::vector<Bytes> written; // frames the chip wrote to the line
    int primitives = 0;
    u32 next_rx = 0;
    int ticks = 0;
    constexpr int kTicks = 300;
    std::function<void()> on_tick;
    orva::models::HardwareTimer driver(kernel, [&] { on_tick(); });
    on_tick = [&] {
        const int burst = static_cast<int>(random() % 2);
        const bool event = random() % 4 == 0;
        const std::size_t length = 1 + random() % D_RX_FRAME_MAX;
        on_interrupt([&, burst, event, length](u8* flag) {
            chan_block* d = &context->chan_block[0];
            while (d->tx_busy != 0 && d->tx_ring[d->tx_read] != nullptr) {
                KS_buffer* frame = d->tx_ring[d->tx_read];
                written.emplace_back(frame->data, frame->data + frame->length);
                Tx_Frame_End(d, flag);
            }
            for (int i = 0; i < burst; ++i) {
                const Bytes frame = tagged(next_rx++, length);
                Check_Rx_Buffer(d, flag);
                if (Rx_Store(d, frame.data(), static_cast<u16>(frame.size()))) {
                    Rx_Frame_End(d, flag);
                    stored.push_back(frame);
                } else {
                    Rx_Discard(d);
                }
            }
            // No more primitives than slots and waiting places: none may be
            // lost, however long the worker waits.
            if (event && primitives < int{RX_SLOTS} + int{PENDING_EVENTS}) {
                PhPrimitive(&context->chan_block[1], L1_V110_SYNC, flag);
                ++primitives;
            }
        });
        if (++ticks < kTicks) {
            driver.start((1 + random() % 4) * orva::kernel::kUnitsPerMillisecond);
        }
    };
    driver.start(1);

    std::vector<Bytes> sent;
    bool sending = true;
    kernel.create_thread("sender", 12, [&] {
        for (u32 n = 0; n < 150; ++n) {
            // The sender leaves the pool enough for the primitives.
            KS_buffer* buffer =
                context->pool_free[POOL_D] > 60 ? allocate_buffer(context.get(), POOL_D) : nullptr;
            if (buffer == nullptr) {
                --n;
                LARGE_INTEGER pause{.QuadPart = -10000};
                KeDelayExecutionThread(KernelMode, FALSE, &pause);
                continue;
            }
            const Bytes frame = tagged(n, 5 + n % 40);
            std::memcpy(buffer_adjust(buffer, static_cast<int>(frame.size())), frame.data(),
                        frame.size());
            sent.push_back(frame);
            buffer->address.channel = 0;
            buffer->task_event = L1_REQ_FRAME;
            PutTask(L1_routine, buffer);
            LARGE_INTEGER pause{.QuadPart = -static_cast<LONGLONG>(random() % 20000)};
            KeDelayExecutionThread(KernelMode, FALSE, &pause);
        }
        sending = false;
    });
    start_recording_worker();
    kernel.run_for(kTicks * 2 * orva::kernel::kUnitsPerMillisecond);
    // The chip ends what it still holds.
    for (int round = 0; round < 1000 && (sending || context->chan_block[0].tx_busy != 0); ++round) {
        driver.start(1);
        kernel.run_for(5 * orva::kernel::kUnitsPerMillisecond);
    }
    stop_recording_worker();
    settle();

    std::vector<Bytes> up;
    for (const Posted& p : to(L2_routine, PH_DATA_IND)) {
        up.push_back(p.data);
    }
    EXPECT_EQ(up, stored);
    EXPECT_EQ(to(NCCI_routine, L1_V110_SYNC).size(), static_cast<std::size_t>(primitives));
    EXPECT_EQ(written, sent);
    EXPECT_GT(stored.size(), 100u);
    ExpectPoolsHome(context.get());
}

INSTANTIATE_TEST_SUITE_P(Seeds, L1Explore, ::testing::Range<std::uint64_t>(1, 17));

} // namespace
} // namespace isdnorva::testing
