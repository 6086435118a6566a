// LAPD I frames of 260 octets through the stack of a passive adapter: layer
// 3's DL-DATA requests, the window of one, the frame built and handed to
// layer 1, and the network's RR that acknowledges it coming back up as a
// received frame, all on the adapter's worker thread in fast mode. Each
// benchmark iteration sends kBatch frames; "frames_per_s" is the rate in
// host time, to be set against the 16 kbit/s of the D channel (about 7.5
// such frames a second).
#include "lapd_stack.h"

#include <benchmark/benchmark.h>

namespace {

using namespace isdnorva;

constexpr int kBatch = 2'000;
// Requests posted before the layer above lets the machine run; fewer than
// the free buffers of pool 0, which hold the queued messages.
constexpr int kChunk = 50;
constexpr u16 kInformation = 260;
constexpr u8 kTei = 64;

// The network: UA for the SABME, RR for every I frame.
void acknowledge(ORVA100_Context* context, std::span<const std::uint8_t> frame) {
    if (frame.size() == 3 && (frame[2] & 0xEF) == 0x6F) {
        const std::uint8_t ua[] = {0x00, kTei << 1 | 1, 0x73};
        orva::fuzz::LapdStack::post_frame(context, ua);
    } else if (frame.size() >= 4 && (frame[2] & 1) == 0) {
        const std::uint8_t rr[] = {0x00, kTei << 1 | 1, 0x01,
                                   static_cast<std::uint8_t>(((frame[2] >> 1) + 1) % 128 << 1)};
        orva::fuzz::LapdStack::post_frame(context, rr);
    }
}

void BM_LapdIFrames(benchmark::State& state) {
    orva::fuzz::LapdStack::frame_hook() = acknowledge;
    {
        orva::fuzz::LapdStack stack(6);
        stack.request(MDL_ASSIGN_REQ, 0, kTei, 0);
        stack.layer1(true);
        stack.request(DL_ESTABLISH_REQ, 0, kTei, 0);
        cct* link = l2p_find_cct_entry(stack.context(), address_value(KS_address{0, kTei, 0, 0}));
        if (link == nullptr || link->state != L2_MULTIPLE_FRAME) {
            state.SkipWithError("the link did not come up");
            return;
        }
        for (auto _ : state) {
            for (int sent = 0; sent < kBatch; sent += kChunk) {
                stack.run([&] {
                    for (int i = 0; i < kChunk; ++i) {
                        KS_buffer* buffer = allocate_buffer(stack.context(), POOL_D);
                        buffer_adjust(buffer, kInformation);
                        buffer->address = KS_address{0, kTei, 0, 0};
                        buffer->task_event = DL_DATA_REQ;
                        PutTask(L2_routine, buffer);
                    }
                });
            }
        }
        if (link->vs != link->va || link->state != L2_MULTIPLE_FRAME) {
            state.SkipWithError("frames left unacknowledged");
        }
    }
    orva::fuzz::LapdStack::frame_hook() = nullptr;
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["frames_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LapdIFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
