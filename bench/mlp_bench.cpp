// A two-link multilink bundle at line rate through the whole driver and
// the IPAC board's model (the bundle call tests' client, bundle_client.h):
// the client's PPP end keeps 1500-octet datagrams waiting on the master's
// B3 connection, the driver sends them as fragments over both B channels,
// and the network's multilink server echoes each one back over both.
//
// BM_BundleAtLineRate: an iteration runs one virtual second.
// "goodput_ratio" is the datagram octets taken per virtual second each
// way as a share of the two channels' 2 x 8000 octets; "framing_ratio"
// is the share the framing leaves (the fragment's HDLC flag, address and
// control, multilink protocol and header, the datagram's protocol and the
// check sequence; bit stuffing not counted), so goodput_ratio /
// framing_ratio is the share of what is possible. "host_cpu_ms_per_virtual_s"
// is the host CPU per virtual second.
//
// BM_BandwidthOnDemand20Minutes: below.
//
// BM_TwoPlainCalls: the chip benchmark's two transparent calls between the
// two boards with 2048-octet blocks in flight (two_calls.h), measured the
// same way in the same process, for the cost beside it. Both machines run
// without taps.
#include "bundle_client.h"
#include "once.h"
#include "two_calls.h"

#include "orva/isdnorva_ioctl.h"
#include "orva/models/exchange.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using namespace orva;
using orva::bench::cpu_seconds;

constexpr std::size_t kDatagram = 1500;

// The machine without its taps: both benchmarks measure the system, not
// the capture files the tests read.
std::string without_taps(std::string machine) {
    const std::string on = R"("taps": true)";
    if (const auto at = machine.find(on); at != std::string::npos) {
        machine.replace(at, on.size(), R"("taps": false)");
    }
    return machine;
}

// Runs a virtual second per iteration; the host CPU per virtual second in
// milliseconds.
template <typename Second> double cpu_ms_per_virtual_s(benchmark::State& state, Second second) {
    double cpu = 0;
    for (auto _ : state) {
        const double begin = cpu_seconds();
        second();
        cpu += cpu_seconds() - begin;
    }
    return cpu * 1e3 / static_cast<double>(state.iterations());
}

class Bundle {
  public:
    Bundle()
        : run_dir_(std::filesystem::temp_directory_path() /
                   ("orva-mlp-bench-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(run_dir_);
        pc::PcOptions options;
        options.run_dir = run_dir_;
        options.fresh = true;
        pc_ = std::make_unique<pc::SimulatedPc>(
            pc::parse_machine(without_taps(test::ppp_bundle_machine()), "mlp-bench.json"), options);
        client_ = std::make_unique<test::BundleClient>(*pc_);
        client_->keep = false;
    }
    ~Bundle() {
        client_->stop_ppp();
        try {
            pc_->shutdown();
        } catch (const kernel::BugCheck& error) {
            std::fprintf(stderr, "mlp-bench: the machine crashed at shutdown: %s\n", error.what());
        }
        client_.reset();
        pc_.reset();
        std::filesystem::remove_all(run_dir_);
    }

    // The master's PPP up (with `demand` the bundle's own, else the slave
    // added by hand and joined).
    bool connect(std::optional<test::Demand> demand = std::nullopt) {
        test::BundleClient& c = *client_;
        if (c.capi == nullptr || c.alpha == nullptr) {
            return false;
        }
        pc_->kernel().run_for(500 * kernel::kUnitsPerMillisecond);
        bundle_ = c.multilink_on(test::one_slave_profile(demand));
        if (bundle_ == nullptr || (engine_ = c.dial_up()) == nullptr) {
            return false;
        }
        if (demand) {
            return true;
        }
        c.control(orva::MLP_CONTROL_ADD_LINK, bundle_->master->next->applid);
        return c.run_until(15000, [&] { return links() == 2; });
    }
    int links() const { return bundle_->ppp.multilink_links; }
    test::BundleClient& client() { return *client_; }

    // One virtual second with datagrams always waiting.
    void run_second() { client_->run_loaded_ms(1000, kDatagram); }

    std::size_t to_network() {
        return pc_->network()->exchange().ppp_peer("41")->engine().datagrams().size();
    }
    std::size_t to_client() const { return engine_->datagrams().size(); }

  private:
    std::filesystem::path run_dir_;
    std::unique_ptr<pc::SimulatedPc> pc_;
    std::unique_ptr<test::BundleClient> client_;
    ppp::Engine* engine_ = nullptr;
    isdnorva::DevMLP* bundle_ = nullptr;
};

void BM_BundleAtLineRate(benchmark::State& state) {
    Bundle bundle;
    if (!bundle.connect()) {
        state.SkipWithError("the bundle did not come up");
        return;
    }
    bundle.run_second(); // the pipe fills
    const std::size_t network_before = bundle.to_network();
    const std::size_t client_before = bundle.to_client();
    const double cpu_ms = cpu_ms_per_virtual_s(state, [&] { bundle.run_second(); });
    const double seconds = static_cast<double>(state.iterations());
    const double line = 2 * 8000.0 * seconds;
    // Per fragment: flag, FF 03, 00 3D, the 4-octet header, 00 21, FCS.
    const double framing = static_cast<double>(kDatagram) / static_cast<double>(kDatagram + 13);
    state.counters["goodput_ratio_to_network"] =
        static_cast<double>((bundle.to_network() - network_before) * kDatagram) / line;
    state.counters["goodput_ratio_to_client"] =
        static_cast<double>((bundle.to_client() - client_before) * kDatagram) / line;
    state.counters["framing_ratio"] = framing;
    state.counters["host_cpu_ms_per_virtual_s"] = cpu_ms;
}
BENCHMARK(BM_BundleAtLineRate)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(orva::bench::iterations(50));

// 20 virtual minutes of bandwidth on demand (30 s periods, 50 and 30
// percent): five rounds of two minutes of load and two idle. The slave is
// added and dropped each round; "wall_s" is the wall time of the whole
// scenario (goal: under 10 s), "adds" and "drops" what the bundle did.
void BM_BandwidthOnDemand20Minutes(benchmark::State& state) {
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        Bundle bundle;
        if (!bundle.connect(test::Demand{
                .add_percent = 50, .drop_percent = 30, .add_period = 30, .drop_period = 30})) {
            state.SkipWithError("the bundle did not come up");
            return;
        }
        int adds = 0, drops = 0, links = bundle.links();
        auto watch = [&] {
            adds += bundle.links() > links ? 1 : 0;
            drops += bundle.links() < links ? 1 : 0;
            links = bundle.links();
        };
        for (int round = 0; round < 5; ++round) {
            for (int s = 0; s < 120; ++s) {
                bundle.client().run_loaded_ms(1000);
                watch();
            }
            for (int s = 0; s < 120; ++s) {
                bundle.client().run_ms(1000);
                watch();
            }
        }
        state.counters["adds"] = adds;
        state.counters["drops"] = drops;
        state.counters["wall_s"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
}
BENCHMARK(BM_BandwidthOnDemand20Minutes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TwoPlainCalls(benchmark::State& state) {
    orva::bench::TwoCalls calls(
        without_taps(test::two_board_machine(test::kIpac, test::kIpac, "bus")), "mlp-bench-plain");
    if (!calls.ready() || !calls.connect(calls.alpha, "21")) {
        state.SkipWithError("the calls did not come up");
        return;
    }
    state.counters["host_cpu_ms_per_virtual_s"] =
        cpu_ms_per_virtual_s(state, [&] { calls.run_second_of_data(); });
}
BENCHMARK(BM_TwoPlainCalls)->Unit(benchmark::kMillisecond)->Iterations(orva::bench::iterations(50));

} // namespace

BENCHMARK_MAIN();
