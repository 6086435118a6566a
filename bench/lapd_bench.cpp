// LAPD I frames of 260 octets through the stack of a passive adapter and
// the test layer 1 on a line of the exchange model: layer 3's DL-DATA
// requests, the window of one, each frame built, handed to layer 1 and
// carried by the line at the 16 kbit/s of the D channel in virtual time, and
// the exchange's network-side LAPD that takes it and acknowledges it with
// an RR, which comes back up through the hand-off ring as a received frame.
// The TEI is the one the exchange assigns. Each benchmark iteration has
// kBatch frames acknowledged; "frames_per_s" is the rate in host time, to
// be set against the 16 kbit/s of the D channel (about 7.6 such frames a
// second).
#include "lapd_stack.h"
#include "line_layer1.h"
#include "util.h"

#include "orva/models/scenario.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>

namespace {

using namespace isdnorva;

constexpr int kBatch = 200;
// Requests kept queued for the link; fewer than the free buffers of pool
// 0, which hold the queued messages, and more than the line carries in a
// slice, so that it never waits for the next request.
constexpr int kChunk = 40;
constexpr std::int64_t kSliceMs = 2000;
constexpr u16 kInformation = 260;

constexpr const char* kNetwork = R"({
  "seed": 7,
  "lines": [{"name": "A"}],
  "subscribers": [{"number": "11", "line": "A"}]
})";

// The bench stands where layer 3 is: what LAPD passes up is taken and
// dropped, so that no call control releases the link it keeps busy.
void silent_layer3(ORVA100_Context* context, KS_buffer* buffer) {
    deallocate_buffer(context, buffer);
}

class Rig {
  public:
    Rig()
        : net_(std::make_unique<orva::models::Network>(
              kernel(), orva::machine_desc::RawSection{nlohmann::json::parse(kNetwork), "/network"},
              "bench.json", 1)),
          layer1_(std::make_unique<testing::LineLayer1>(stack_.context(), net_->line("A"))) {}
    ~Rig() {
        layer1_.reset();
        net_.reset();
        l2p_upper.l3 = L3_routine;
    }

    static orva::kernel::Kernel& kernel() { return orva::fuzz::LapdStack::kernel(); }

    // The TEI assigned by the exchange and the SAPI-0 link established.
    bool establish() {
        stack_.request(DL_ESTABLISH_REQ, 0, TEI_GROUP, 0);
        stack_.run_ms(1000);
        for (cct& entry : stack_.context()->cct) {
            if (entry.tei != TEI_FREE && entry.sapi == 0 && entry.tei != TEI_GROUP) {
                link_ = &entry;
            }
        }
        return link_ != nullptr && link_->state == L2_MULTIPLE_FRAME;
    }

    // Runs until `frames` more frames have been acknowledged, keeping
    // kChunk requests queued.
    void acknowledge(std::uint64_t frames) {
        const std::uint64_t target = acknowledged() + frames;
        while (acknowledged() < target) {
            stack_.run([&] {
                for (std::uint64_t i = in_flight(); i < kChunk; ++i) {
                    post();
                }
            });
            stack_.run_ms(kSliceMs);
        }
    }

    // Runs until every frame posted has been acknowledged; false when the
    // link gave up on some.
    bool drain() {
        for (int slice = 0; slice < 100 && in_flight() != 0; ++slice) {
            stack_.run_ms(kSliceMs);
        }
        return in_flight() == 0 && link_->vs == link_->va && link_->state == L2_MULTIPLE_FRAME;
    }

  private:
    // Frames queued for the link or sent and not yet acknowledged.
    std::uint64_t in_flight() const {
        return GetQueueCount(&link_->transmit_queue) + (link_->vs + 128u - link_->va) % 128u;
    }
    std::uint64_t acknowledged() const { return posted_ - in_flight(); }

    void post() {
        KS_buffer* buffer = allocate_buffer(stack_.context(), POOL_D);
        if (buffer == nullptr) {
            return;
        }
        // The first octet is no protocol discriminator the exchange's layer
        // 3 takes, so that only its data link answers.
        std::memset(buffer_adjust(buffer, kInformation), 0, kInformation);
        buffer->address = KS_address{0, link_->tei, 0, 0};
        buffer->task_event = DL_DATA_REQ;
        buffer->task_origin = ORIGIN_L3;
        PutTask(L2_routine, buffer);
        ++posted_;
    }

    bool layer3_ = (l2p_upper.l3 = silent_layer3, true);
    orva::fuzz::LapdStack stack_{6};
    std::unique_ptr<orva::models::Network> net_;
    std::unique_ptr<testing::LineLayer1> layer1_;
    cct* link_ = nullptr;
    std::uint64_t posted_ = 0;
};

void BM_LapdIFrames(benchmark::State& state) {
    Rig rig;
    if (!rig.establish()) {
        state.SkipWithError("the link did not come up");
        return;
    }
    for (auto _ : state) {
        rig.acknowledge(kBatch);
    }
    if (!rig.drain()) {
        state.SkipWithError("frames left unacknowledged");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["frames_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kBatch), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LapdIFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
