// Dial-up networking through the WAN miniport: the Windows 2000 machine of
// the miniport's tests (the W6692 board on line-a, the HDLC dial
// protocol), NDISWAN's dial-up client calling the network's PPP server
// through TAPI, and the server echoing every datagram.
//
// BM_SaturatedPppChannel: once IPCP is opened the client keeps 1500-octet
// datagrams waiting for the miniport, so that the B channel is full both
// ways. An iteration runs one virtual second.
//   goodput_ratio_up, goodput_ratio_down: the datagram octets a second
//     that reached the server and that came back to the client, measured
//     from the first datagram's arrival to the last's, over what HDLC
//     framing leaves of the channel's 8000 octets a second: datagram
//     octets over datagram + 4 (address, control, protocol) + 2 (check
//     sequence) + 1 (flag), the bits stuffed into those frames counted.
//   octets_up_per_s, octets_down_per_s: the goodputs themselves.
//   virtual_s_per_cpu_s: virtual seconds per second of the CPU the process
//     used, the host cost of one saturated channel (chip_bench's
//     BM_TwoBChannelCall gives the same for two transparent calls).
//
// The machine runs without its taps, which would write the channel's
// octets to disk.
#include "wan_machine.h"

#include "orva/models/hdlc.h"
#include "orva/models/ppp.h"
#include "orva/ndis/ppp_client.h"
#include "orva/ndis/tapi_client.h"
#include "orva/pc/simulated_pc.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using namespace orva;
namespace ppp = orva::models::ppp;

constexpr std::uint32_t kIsp = 0x0A000001;    // 10.0.0.1
constexpr std::uint32_t kClient = 0x0A000002; // 10.0.0.2
constexpr std::size_t kDatagram = 1500;

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The bits a datagram takes on the channel as NDISWAN frames it (FF 03,
// protocol 0021) and HDLC sends it: the frame and its check sequence with
// a zero stuffed after every five ones in a row, and one flag.
std::uint64_t line_bits(std::span<const std::uint8_t> datagram) {
    ppp::Octets frame = {0xFF, 0x03, 0x00, 0x21};
    frame.insert(frame.end(), datagram.begin(), datagram.end());
    const auto fcs =
        static_cast<std::uint16_t>(~models::hdlc::fcs16(models::hdlc::kFcsInitial, frame));
    frame.push_back(static_cast<std::uint8_t>(fcs));
    frame.push_back(static_cast<std::uint8_t>(fcs >> 8));
    std::uint64_t bits = 8 * frame.size() + 8;
    int ones = 0;
    for (std::uint8_t octet : frame) {
        for (int bit = 0; bit < 8; ++bit) {
            if ((octet >> bit & 1) == 0) {
                ones = 0;
            } else if (++ones == 5) {
                ++bits;
                ones = 0;
            }
        }
    }
    return bits;
}

// The arrivals of datagrams at one end: the goodput between the first and
// the last, and what the framing would allow for the same datagrams.
struct Arrivals {
    std::size_t seen = 0;
    std::optional<std::int64_t> first;
    std::int64_t last = 0;
    std::uint64_t octets = 0; // after the first
    std::uint64_t bits = 0;   // on the line, after the first

    void look(const std::vector<ppp::Octets>& datagrams, std::int64_t now) {
        for (; seen < datagrams.size(); ++seen) {
            if (!first) {
                first = now;
                continue;
            }
            last = now;
            octets += datagrams[seen].size();
            bits += line_bits(datagrams[seen]);
        }
    }
    // Counts again from the next arrival on.
    void restart() { *this = Arrivals{seen, std::nullopt, 0, 0, 0}; }
    double octets_per_s() const {
        return first && last > *first
                   ? static_cast<double>(octets) * 1e7 / static_cast<double>(last - *first)
                   : 0;
    }
    double ratio() const {
        if (!first || last <= *first || bits == 0) {
            return 0;
        }
        const double seconds = static_cast<double>(last - *first) / 1e7;
        const double goodput = static_cast<double>(octets) / seconds;
        const double framed =
            8000.0 * 8.0 * static_cast<double>(octets) / static_cast<double>(bits);
        return goodput / framed;
    }
};

class Bench {
  public:
    Bench()
        : run_dir_(std::filesystem::temp_directory_path() /
                   ("orva-wan-bench-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(run_dir_);
        test::Bytes profile = test::profile_bytes(0);
        profile[89] = 0; // the HDLC dial protocol
        std::memcpy(profile.data() + 22, "4711", 4);
        std::string machine =
            test::wan_machine(test::Windows::W2000, {test::WanInstance{}},
                              R"("PROFILE1": )" + test::binary_json(profile),
                              R"({ "number": "5100", "behaviour": "answer", "after_ms": 100,
                 "ppp": { "address": "10.0.0.1", "peer_address": "10.0.0.2" } })");
        const std::string taps = R"("taps": true)";
        machine.replace(machine.find(taps), taps.size(), R"("taps": false)");
        pc::PcOptions options;
        options.run_dir = run_dir_;
        options.fresh = true;
        pc_ = std::make_unique<pc::SimulatedPc>(pc::parse_machine(machine, "wan-bench.json"),
                                                options);
    }
    ~Bench() {
        session_.reset();
        tapi_.reset();
        try {
            pc_->shutdown();
        } catch (const kernel::BugCheck& error) {
            std::fprintf(stderr, "wan_bench: the machine crashed at shutdown: %s\n", error.what());
        }
        pc_.reset();
        std::filesystem::remove_all(run_dir_);
    }

    // Dials the server and opens PPP up to IPCP.
    bool connect() {
        pc_->kernel().run_for(3000 * kernel::kUnitsPerMillisecond);
        ndis::Adapter* adapter = pc_->ndis().find("wan1");
        if (adapter == nullptr) {
            return false;
        }
        tapi_ = std::make_unique<ndis::TapiClient>(pc_->ndis(), *adapter);
        if (tapi_->initialize(0) != NDIS_STATUS_SUCCESS || tapi_->open(0) != NDIS_STATUS_SUCCESS ||
            tapi_->make_call(0, "5100") != NDIS_STATUS_SUCCESS) {
            return false;
        }
        for (int i = 0; i < 100 && tapi_->line(0).call_state != LINECALLSTATE_CONNECTED; ++i) {
            tapi_->run_for_ms(100);
        }
        const ndis::NdisDeviceId id = tapi_->get_id_ndis(0);
        if (id.status != NDIS_STATUS_SUCCESS) {
            return false;
        }
        server_ = pc_->network()->exchange().ppp_peer("5100");
        if (server_ == nullptr) {
            return false;
        }
        ppp::Config client;
        client.name = "client";
        client.seed = 2;
        session_ = std::make_unique<ndis::PppSession>(pc_->ndis(), *adapter, id.connection, client);
        session_->start();
        for (int i = 0; i < 2000 && !session_->engine().network_open(); ++i) {
            step();
        }
        return session_->engine().network_open() && server_->engine().network_open();
    }

    // Ten milliseconds of the machine, with the client's backlog kept full.
    void step() {
        tapi_->run_for_ms(10);
        session_->poll();
        if (session_->engine().network_open()) {
            while (session_->backlog() < 8) {
                session_->engine().send_datagram(ppp::datagram(next_++, kDatagram, kClient, kIsp));
            }
        }
        const std::int64_t now = pc_->kernel().uptime();
        up.look(server_->engine().datagrams(), now);
        down.look(session_->engine().datagrams(), now);
    }

    void run_second() {
        for (int i = 0; i < 100; ++i) {
            step();
        }
    }

    Arrivals up, down;

  private:
    std::filesystem::path run_dir_;
    std::unique_ptr<pc::SimulatedPc> pc_;
    std::unique_ptr<ndis::TapiClient> tapi_;
    std::unique_ptr<ndis::PppSession> session_;
    models::ppp::ChannelPeer* server_ = nullptr;
    std::uint32_t next_ = 0;
};

void BM_SaturatedPppChannel(benchmark::State& state) {
    Bench bench;
    if (!bench.connect()) {
        state.SkipWithError("the PPP session did not open");
        return;
    }
    // The first seconds fill the pipe.
    bench.run_second();
    bench.run_second();
    bench.up.restart();
    bench.down.restart();
    double cpu = 0;
    std::int64_t seconds = 0;
    for (auto _ : state) {
        const double cpu_begin = cpu_seconds();
        bench.run_second();
        cpu += cpu_seconds() - cpu_begin;
        ++seconds;
    }
    state.counters["octets_up_per_s"] = bench.up.octets_per_s();
    state.counters["octets_down_per_s"] = bench.down.octets_per_s();
    state.counters["goodput_ratio_up"] = bench.up.ratio();
    state.counters["goodput_ratio_down"] = bench.down.ratio();
    state.counters["virtual_s_per_cpu_s"] = cpu > 0 ? static_cast<double>(seconds) / cpu : 0;
}
BENCHMARK(BM_SaturatedPppChannel)->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace

BENCHMARK_MAIN();
