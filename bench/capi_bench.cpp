// Two calls of a passive adapter at once, one on each B channel, to the
// exchange's echo peer: the application keeps DATA_B3_REQs of 2,048 octets
// in flight on both (transparent, 64 kbit/s each way) and takes the echoed
// data back as DATA_B3_IND, answering each with DATA_B3_RESP, through the
// PLCI and NCCI layers, layer 3, LAPD and the test layer 1 on the line
// model. Each iteration runs one
// virtual second; "virtual_s_per_s" is virtual time per host second, with
// the octets carried each way per measured virtual second
// ("octets_sent_per_s", "octets_received_per_s"; both channels together,
// 16,000 at line rate) as a check that data flows, and
// "virtual_s_per_cpu_s" the same per second of the process's CPU time (the
// steadier figure on a busy host). The idle line is the adapter with layer
// 1 active and no call: "host_ms_per_virtual_s" is the CPU time one virtual
// second of it costs.
#include "capi.h"
#include "families.h"
#include "l1core.h"
#include "lapd_stack.h"
#include "line_layer1.h"

#include "orva/models/scenario.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

using namespace isdnorva;

constexpr const char* kNetwork = R"({
  "seed": 7,
  "lines": [{"name": "A"}],
  "subscribers": [{"number": "11", "line": "A"},
                  {"number": "33", "behaviour": "answer", "after_ms": 100}]
})";
constexpr u16 kBlock = 2048;
constexpr int kInFlight = 3;
constexpr std::int64_t kSliceMs = 20;

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Wall and CPU time of the iterations, `ms` virtual milliseconds each.
struct Timing {
    double wall = 0, cpu = 0, virtual_s = 0;
    template <typename Body> void measure(std::int64_t ms, Body body) {
        const auto begin = std::chrono::steady_clock::now();
        const double cpu_begin = cpu_seconds();
        body();
        cpu += cpu_seconds() - cpu_begin;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        virtual_s += static_cast<double>(ms) / 1000.0;
    }
};

class Rig {
  public:
    Rig() : context_(std::make_unique<ORVA100_Context>()) {
        card_.signature = CARD_SIGNATURE;
        card_.capi = &capi_;
        card_.family = context_.get();
        card_.controller = 1;
        capi_.signature = CAPI_ENTRY_SIGNATURE;
        context_->card = &card_;
        context_->switch_index = 6;
        run([&] {
            preinit(context_.get());
            if (sys_init(context_.get()) != SYS_INIT_READY) {
                std::abort();
            }
        });
        net_ = std::make_unique<orva::models::Network>(
            kernel(), orva::machine_desc::RawSection{nlohmann::json::parse(kNetwork), "/network"},
            "bench.json", 1);
        layer1_ = std::make_unique<testing::LineLayer1>(context_.get(), net_->line("A"));
    }
    ~Rig() {
        // The links go first, then layer 1, as the driver's own clean-up
        // releases them.
        run([&] {
            pump();
            orva::fuzz::LapdStack::release_links(context_.get());
            for (cst& record : context_->cst) {
                for (KS_buffer*& timer : record.l3.timers) {
                    stop_timer(context_.get(), timer);
                    timer = nullptr;
                }
                while (KS_buffer* held = dequeue(&record.pending_queue, 1)) {
                    deallocate_buffer(context_.get(), held);
                }
            }
            stop_timer(context_.get(), context_->idle_release_timer);
            context_->idle_release_timer = nullptr;
            pump();
        });
        layer1_.reset();
        run([&] { pump(); });
        net_.reset();
        run([&] { release_buffer_pools(context_.get()); });
    }

    static orva::kernel::Kernel& kernel() { return orva::fuzz::LapdStack::kernel(); }
    void run(std::function<void()> body) {
        kernel().create_thread("bench", 8, std::move(body));
        kernel().run_for(0);
    }
    void pump() {
        ORVA100_Context* c = context_.get();
        while (PLIST_ENTRY entry =
                   ExInterlockedRemoveHeadList(&c->task_list.head, &c->task_list.lock)) {
            KS_buffer* buffer = CONTAINING_RECORD(entry, KS_buffer, queue_entry);
            if (buffer->routine == Interface_routine) {
                take(buffer->data, buffer->length);
                deallocate_buffer(c, buffer);
            } else {
                buffer->routine(c, buffer);
            }
        }
    }
    // The machine runs in slices, the adapter's tasks after each: the
    // blocks in flight outlast a slice many times over. One thread sleeps
    // through the slices, so that the figures are not those of making a
    // thread for every slice.
    void run_ms(std::int64_t ms) {
        bool done = false;
        kernel().create_thread("bench", 8, [&] {
            for (std::int64_t at = 0; at < ms; at += kSliceMs) {
                LARGE_INTEGER slice;
                slice.QuadPart = -kSliceMs * orva::kernel::kUnitsPerMillisecond;
                KeDelayExecutionThread(KernelMode, FALSE, &slice);
                pump();
                refill();
            }
            done = true;
        });
        kernel().run_for(ms * orva::kernel::kUnitsPerMillisecond);
        while (!done) {
            kernel().run_for(orva::kernel::kUnitsPerMillisecond);
        }
    }
    void put(const std::vector<u8>& m) {
        run([&] {
            ORVA100_PutMsg(context_.get(), m.data());
            pump();
        });
    }

    std::vector<u8> message(u16 word, u32 address, std::vector<u8> parameters) {
        std::vector<u8> m(12);
        capi_put_u16(m.data(), static_cast<u16>(12 + parameters.size()));
        capi_put_u16(m.data() + 2, 1);
        m[4] = static_cast<u8>(word);
        m[5] = static_cast<u8>(word >> 8);
        capi_put_u16(m.data() + 6, ++msgno_);
        capi_put_u32(m.data() + 8, address);
        m.insert(m.end(), parameters.begin(), parameters.end());
        return m;
    }

    // Two transparent calls to the echo, both carrying data.
    bool connect() {
        for (int call = 0; call < 2; ++call) {
            put(message(CW_CONNECT_REQ, 1, {2, 0, 3, 0x81, '3', '3', 0, 0, 0, 9, 1, 0,
                                            1, 0, 0, 0,    0,   0,   0, 0, 0, 0, 0}));
        }
        run_ms(3000);
        if (plcis_.size() != 2) {
            return false;
        }
        for (u32 plci : plcis_) {
            put(message(CW_CONNECT_B3_REQ, plci, {0}));
        }
        run_ms(10);
        return nccis_.size() == 2;
    }

    // Layer 1 activated by the adapter, with no call on the line.
    bool activate() {
        run([&] {
            Phys_Activate(context_.get());
            pump();
        });
        run_ms(1000);
        return active();
    }
    bool active() const { return context_->l1_state == L1_STATE_F7; }

    std::uint64_t sent = 0, received = 0;

  private:
    void take(const u8* m, u16 n) {
        const u16 word = static_cast<u16>(m[4] | m[5] << 8);
        const u16 length = capi_get_u16(m);
        if (word == CW_CONNECT_ACTIVE_IND) {
            plcis_.push_back(capi_get_u32(m + 8));
        } else if (word == CW_CONNECT_B3_ACTIVE_IND) {
            nccis_.push_back(capi_get_u32(m + 8));
            in_flight_.push_back(0);
        } else if (word == CW_DATA_B3_CONF) {
            for (std::size_t i = 0; i < nccis_.size(); ++i) {
                if (nccis_[i] == capi_get_u32(m + 8)) {
                    --in_flight_[i];
                }
            }
            sent += kBlock;
        } else if (word == CW_DATA_B3_IND) {
            received += n - length;
            // The application takes the data at once and answers, so that
            // the connection's window stays open.
            std::vector<u8> resp = message(CW_DATA_B3_RESP, capi_get_u32(m + 8), {m[18], m[19]});
            capi_put_u16(resp.data() + 6, capi_get_u16(m + 6));
            ORVA100_PutMsg(context_.get(), resp.data());
        }
    }
    void refill() {
        for (std::size_t i = 0; i < nccis_.size(); ++i) {
            while (in_flight_[i] < kInFlight) {
                std::vector<u8> m = message(CW_DATA_B3_REQ, nccis_[i], std::vector<u8>(18, 0));
                capi_put_u16(m.data() + DATA_B3_OFFSET_LENGTH, kBlock);
                capi_put_u64(m.data() + DATA_B3_OFFSET_DATA64,
                             reinterpret_cast<std::uintptr_t>(payload_.data()));
                if (ORVA100_PutMsg(context_.get(), m.data()) != STATUS_SUCCESS) {
                    break;
                }
                ++in_flight_[i];
            }
        }
        pump();
    }

    CapiEntry capi_{};
    Card card_{};
    std::unique_ptr<ORVA100_Context> context_;
    std::unique_ptr<orva::models::Network> net_;
    std::unique_ptr<testing::LineLayer1> layer1_;
    std::vector<u32> plcis_, nccis_;
    std::vector<int> in_flight_;
    std::vector<u8> payload_ = std::vector<u8>(kBlock, 0x5A);
    u16 msgno_ = 0;
};

void BM_TwoDataCalls(benchmark::State& state) {
    Rig rig;
    if (!rig.connect()) {
        state.SkipWithError("the calls did not come up");
        return;
    }
    Timing timing;
    const std::uint64_t sent = rig.sent, received = rig.received;
    for (auto _ : state) {
        timing.measure(1000, [&] { rig.run_ms(1000); });
    }
    state.counters["virtual_s_per_s"] = timing.virtual_s / timing.wall;
    state.counters["virtual_s_per_cpu_s"] = timing.virtual_s / timing.cpu;
    state.counters["octets_sent_per_s"] = static_cast<double>(rig.sent - sent) / timing.virtual_s;
    state.counters["octets_received_per_s"] =
        static_cast<double>(rig.received - received) / timing.virtual_s;
}
BENCHMARK(BM_TwoDataCalls)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_IdleLine(benchmark::State& state) {
    Rig rig;
    if (!rig.activate()) {
        state.SkipWithError("layer 1 did not come up");
        return;
    }
    Timing timing;
    for (auto _ : state) {
        timing.measure(10000, [&] { rig.run_ms(10000); });
    }
    if (!rig.active()) {
        state.SkipWithError("layer 1 went down");
        return;
    }
    state.counters["host_ms_per_virtual_s"] = 1000 * timing.cpu / timing.virtual_s;
    state.counters["virtual_s_per_s"] = timing.virtual_s / timing.wall;
}
BENCHMARK(BM_IdleLine)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
