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
// BM_TwoPlainCalls: the chip benchmark's two transparent calls between the
// two boards with 2048-octet blocks in flight (two_calls.h), measured the
// same way in the same process, for the cost beside it.
#include "bundle_client.h"
#include "two_calls.h"

#include "orva/isdnorva_ioctl.h"
#include "orva/models/exchange.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

using namespace orva;
using orva::bench::cpu_seconds;

constexpr std::size_t kDatagram = 1500;
constexpr std::uint32_t kIsp = 0x0A000001;
constexpr std::uint32_t kClient = 0x0A000002;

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
            pc::parse_machine(test::ppp_bundle_machine(), "mlp-bench.json"), options);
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

    // The master's PPP up and the slave joined.
    bool connect() {
        test::BundleClient& c = *client_;
        if (c.capi == nullptr || c.alpha == nullptr) {
            return false;
        }
        pc_->kernel().run_for(500 * kernel::kUnitsPerMillisecond);
        isdnorva::DevMLP* bundle = c.multilink_on();
        if (bundle == nullptr || c.call("41") != 0 ||
            !c.run_until(3000, [&] { return c.ncci != 0; })) {
            return false;
        }
        models::ppp::Config config;
        config.name = "client";
        config.seed = 2;
        config.user = "alice";
        config.secret = "test-secret";
        engine_ = &c.start_ppp(config);
        if (!c.run_until(15000, [&] { return engine_->network_open(); })) {
            return false;
        }
        c.control(orva::MLP_CONTROL_ADD_LINK, bundle->master->next->applid);
        return c.run_until(15000, [&] { return bundle->ppp.multilink_links == 2; });
    }

    // One virtual second with datagrams always waiting.
    void run_second() {
        for (int slice = 0; slice < 50; ++slice) {
            while (client_->outgoing.size() < 4) {
                engine_->send_datagram(models::ppp::datagram(next_++, kDatagram, kClient, kIsp));
            }
            client_->run_ms(20);
        }
    }

    std::size_t to_network() {
        return pc_->network()->exchange().ppp_peer("41")->engine().datagrams().size();
    }
    std::size_t to_client() const { return engine_->datagrams().size(); }

  private:
    std::filesystem::path run_dir_;
    std::unique_ptr<pc::SimulatedPc> pc_;
    std::unique_ptr<test::BundleClient> client_;
    models::ppp::Engine* engine_ = nullptr;
    std::uint32_t next_ = 0;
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
BENCHMARK(BM_BundleAtLineRate)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_TwoPlainCalls(benchmark::State& state) {
    orva::bench::TwoCalls calls(test::two_board_machine(test::kIpac, test::kIpac, "bus"),
                                "mlp-bench-plain");
    if (!calls.ready() || !calls.connect(calls.alpha, "21")) {
        state.SkipWithError("the calls did not come up");
        return;
    }
    state.counters["host_cpu_ms_per_virtual_s"] =
        cpu_ms_per_virtual_s(state, [&] { calls.run_second_of_data(); });
}
BENCHMARK(BM_TwoPlainCalls)->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

BENCHMARK_MAIN();
