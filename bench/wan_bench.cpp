// Dial-up networking through the WAN miniport: the Windows 2000 machine of
// the miniport's tests (the W6692 board on line-a), NDISWAN's dial-up
// client calling the network's PPP server through TAPI.
//
// BM_SaturatedPppChannel: the HDLC dial protocol, the server echoing every
// datagram; once IPCP is opened the client keeps 1500-octet datagrams
// waiting for the miniport, so that the B channel is full both ways. An
// iteration runs one virtual second.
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
// BM_BothWaysUnderUpload/PROTOCOL/STATION, one run per dial protocol (0
// HDLC, 1 X.75 inside its link, 2 V.120 inside its link) and kind of
// station at the server's end of the link (0 answering each I frame at
// once, 1 acknowledging with the N(R) of its next I frame while it has
// frames of its own to send, an RR only when it has none, as a loaded
// station does; HDLC has no link, and both kinds are the same there): the
// client uploads at line rate (it keeps 8 datagrams of 1400 octets waiting
// above the miniport) while the server sends its own download at line
// rate (it keeps two of its datagrams of 1400 octets on their way to the
// client, as a server with a TCP window does, so that the channel towards
// the PC never waits), and the client sends an LCP Echo-Request, a small
// frame through the same data path, every virtual second. An iteration
// runs one virtual second; then the load stops and the machine runs until
// nothing is held.
//   up_ratio, down_ratio: the goodput each way over what the protocol's
//     framing leaves of 8000 octets a second (as above; X.75 adds its
//     address and control, V.120 cuts each frame into pieces of 259
//     octets behind its address, control and header).
//   held_below_ndiswan_max: the most sends the miniport held at once
//     (accepted and pending: those it has not yet given to the driver and
//     those given and not yet confirmed), read from its link record at
//     every millisecond; a miniport that queued more than NDISWAN's
//     MaxTransmit would show it.
//   control_rtt_max_s: the longest LCP echo round trip (an echo not
//     answered counts until the end of the run).
//   echoes_answered, echoes_sent: the echoes of the load and the drain.
//   lost_up, lost_down: the datagrams sent one way and not taken at the
//     other end once the drain is over.
//   drain_below_ndiswan_s: from the end of the load until the frames then
//     handed to the miniport have reached the server.
//   drain_above_ndiswan_s: from then until the datagrams that waited
//     above the miniport at the end of the load (the client's eight and
//     those in NDISWAN's queue) have gone through too and every echo has
//     come back.
//
// BM_ShortUploadUnderDownload/PROTOCOL/STATION: the same with datagrams of
// 576 octets up and 1400 down. A station that acknowledges with its next
// I frame does so as that frame of 1400 octets ends, up to two of its
// frame times after one of ours came; the PC's frames of 576 octets take
// less than half as long. Over X.75 the driver confirms a block only once
// its frame is acknowledged, so four blocks in the driver would leave the
// channel idle: the line leaves the driver the link's window of seven.
//
// The machine runs without its taps, which would write the channel's
// octets to disk.
#include "wan_machine.h"

#include "orva/models/hdlc.h"
#include "orva/ndis/ppp_client.h"
#include "orva/ndis/tapi_client.h"
#include "orva/pc/simulated_pc.h"
#include "orva/ppp/engine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using namespace orva;

constexpr std::uint32_t kIsp = 0x0A000001;    // 10.0.0.1
constexpr std::uint32_t kClient = 0x0A000002; // 10.0.0.2
constexpr std::size_t kDatagram = 1500;
constexpr std::size_t kBothWaysDatagram = 1400;
constexpr std::size_t kShortDatagram = 576;
constexpr std::size_t kUploadWaiting = 8;
constexpr std::size_t kDownloadOnTheWay = 2;

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

enum class Dial : int { Hdlc = 0, X75 = 1, V120 = 2 };

// The bits one frame takes on the channel: its octets and check sequence
// with a zero stuffed after every five ones in a row, and one flag.
std::uint64_t stuffed_bits(ppp::Octets frame) {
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

// The bits a datagram takes on the channel as NDISWAN frames it (FF 03,
// protocol 0021) and the dial protocol carries it: HDLC as it is, X.75 in
// one I frame (address, one-octet control), V.120 in I frames of at most
// 259 octets, each behind its address, two-octet control and header.
std::uint64_t line_bits(Dial dial, std::span<const std::uint8_t> datagram) {
    ppp::Octets frame = {0xFF, 0x03, 0x00, 0x21};
    frame.insert(frame.end(), datagram.begin(), datagram.end());
    switch (dial) {
    case Dial::Hdlc:
        return stuffed_bits(frame);
    case Dial::X75:
        frame.insert(frame.begin(), {0x03, 0x00});
        return stuffed_bits(frame);
    case Dial::V120: {
        std::uint64_t bits = 0;
        for (std::size_t at = 0; at < frame.size(); at += 259) {
            const std::size_t n = std::min<std::size_t>(259, frame.size() - at);
            ppp::Octets piece = {0x08, 0x01, 0x00, 0x00, 0x80};
            piece.insert(piece.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                         frame.begin() + static_cast<std::ptrdiff_t>(at + n));
            bits += stuffed_bits(piece);
        }
        return bits;
    }
    }
    return 0;
}

// The arrivals of datagrams at one end: the goodput between the first and
// the last, and what the framing would allow for the same datagrams.
struct Arrivals {
    Dial dial = Dial::Hdlc;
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
            bits += line_bits(dial, datagrams[seen]);
        }
    }
    // Counts again from the next arrival on.
    void restart() { *this = Arrivals{dial, seen, std::nullopt, 0, 0, 0}; }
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

// The server's number and its link for each dial protocol.
const char* server_number(Dial dial) {
    switch (dial) {
    case Dial::X75:
        return "5110";
    case Dial::V120:
        return "5120";
    default:
        return "5100";
    }
}

// How the server's link station acknowledges the PC's I frames.
enum class Station : int { AtOnce = 0, WithNextIFrame = 1 };

std::string subscriber(Dial dial, bool echo, Station station) {
    const std::string acknowledge = station == Station::WithNextIFrame
                                        ? R"("acknowledge": "with_next_i_frame")"
                                        : R"("acknowledge": "at_once")";
    const std::string link = dial == Dial::X75    ? R"("x75": { )" + acknowledge + " },"
                             : dial == Dial::V120 ? R"("v120": { )" + acknowledge + " },"
                                                  : "";
    return std::string(R"({ "number": ")") + server_number(dial) +
           R"(", "behaviour": "answer", "after_ms": 100, )" + link +
           R"( "ppp": { "address": "10.0.0.1", "peer_address": "10.0.0.2", "echo": )" +
           (echo ? "true" : "false") + " } }";
}

class Bench {
  public:
    explicit Bench(Dial dial = Dial::Hdlc, bool echo = true, Station station = Station::AtOnce,
                   std::size_t datagram = kDatagram, std::size_t download_datagram = 0)
        : dial_(dial), datagram_(datagram),
          download_datagram_(download_datagram != 0 ? download_datagram : datagram),
          run_dir_(std::filesystem::temp_directory_path() /
                   ("orva-wan-bench-" + std::to_string(::getpid()))) {
        up.dial = dial;
        down.dial = dial;
        std::filesystem::remove_all(run_dir_);
        test::Bytes profile = test::profile_bytes(0);
        profile[89] = static_cast<std::uint8_t>(dial); // the dial protocol
        std::memcpy(profile.data() + 22, "4711", 4);
        std::string machine = test::wan_machine(test::Windows::W2000, {test::WanInstance{}},
                                                R"("PROFILE1": )" + test::binary_json(profile),
                                                subscriber(dial, echo, station));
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
        adapter_ = pc_->ndis().find("wan1");
        if (adapter_ == nullptr) {
            return false;
        }
        tapi_ = std::make_unique<ndis::TapiClient>(pc_->ndis(), *adapter_);
        if (tapi_->initialize(0) != NDIS_STATUS_SUCCESS || tapi_->open(0) != NDIS_STATUS_SUCCESS ||
            tapi_->make_call(0, server_number(dial_)) != NDIS_STATUS_SUCCESS) {
            return false;
        }
        for (int i = 0; i < 100 && tapi_->line(0).call_state != LINECALLSTATE_CONNECTED; ++i) {
            tapi_->run_for_ms(100);
        }
        const ndis::NdisDeviceId id = tapi_->get_id_ndis(0);
        if (id.status != NDIS_STATUS_SUCCESS) {
            return false;
        }
        models::Exchange& exchange = pc_->network()->exchange();
        if (dial_ == Dial::Hdlc) {
            framed_ = exchange.ppp_peer(server_number(dial_));
        } else {
            carried_ = exchange.carried_ppp_peer(server_number(dial_));
        }
        if (framed_ == nullptr && carried_ == nullptr) {
            return false;
        }
        ppp::Config client;
        client.name = "client";
        client.seed = 2;
        session_ =
            std::make_unique<ndis::PppSession>(pc_->ndis(), *adapter_, id.connection, client);
        session_->start();
        for (int i = 0; i < 2000 && !(session_->engine().network_open() && server().network_open());
             ++i) {
            step();
        }
        return session_->engine().network_open() && server().network_open();
    }

    ppp::Engine& server() { return framed_ != nullptr ? framed_->engine() : carried_->engine(); }

    // Ten milliseconds of the machine. Under load the client's backlog is
    // kept full, and with a download the server keeps its datagrams on
    // their way to the client.
    void step() {
        // A millisecond at a time, so that the most the miniport holds is
        // seen as it changes.
        for (int ms = 0; ms < 10; ++ms) {
            tapi_->run_for_ms(1);
            held_max_ = std::max(held_max_, miniport_holds());
        }
        session_->poll();
        if (load && session_->engine().network_open()) {
            while (session_->backlog() < kUploadWaiting) {
                session_->engine().send_datagram(ppp::datagram(next_++, datagram_, kClient, kIsp));
            }
        }
        if (load && download && server().network_open()) {
            while (server().counters().datagrams_out <
                   session_->engine().datagrams().size() + kDownloadOnTheWay) {
                server().send_datagram(
                    ppp::datagram(next_down_++, download_datagram_, kIsp, kClient));
            }
        }
        const std::int64_t now = pc_->kernel().uptime();
        up.look(server().datagrams(), now);
        down.look(session_->engine().datagrams(), now);
        // The frames handed to the miniport (not those still waiting in
        // NDIS for their send) that have not reached the server.
        const std::uint64_t arrived = server().counters().frames_in - server_frames_before_;
        held = handed() > arrived ? handed() - arrived : 0;
        if (drain_handed_ && !drained_below_ && arrived >= *drain_handed_) {
            drained_below_ = now;
        }
        const std::uint64_t replies = session_->engine().counters().echo_replies;
        for (; echoes_answered_ < replies && echoes_answered_ < echo_sent_at_.size();
             ++echoes_answered_) {
            rtt_max = std::max(rtt_max, now - echo_sent_at_[echoes_answered_]);
        }
    }

    void run_second() {
        if (echoes && session_->engine().echo_request()) {
            echo_sent_at_.push_back(pc_->kernel().uptime());
        }
        for (int i = 0; i < 100; ++i) {
            step();
        }
    }

    // Frames counted as held only from now on.
    void count_held_from_now() {
        server_frames_before_ = server().counters().frames_in - handed();
        held_max_ = miniport_holds();
    }

    // The most sends the miniport held at once since count_held_from_now().
    std::uint32_t held_max() const { return held_max_; }

    // How long the drain took: until the frames handed to the miniport by
    // the end of the load reached the server, and from then until the
    // backlog above the miniport went through too and every echo came back.
    struct Drain {
        double below_s = 0;
        double above_s = 0;
    };
    // Runs until nothing is held and every echo came back, at most
    // `limit_s`.
    Drain drain(int limit_s) {
        load = false;
        const std::int64_t begin = pc_->kernel().uptime();
        drain_handed_ = handed();
        drained_below_.reset();
        for (int i = 0; i < 100 * limit_s; ++i) {
            step();
            if (held == 0 && echoes_answered_ == echo_sent_at_.size() && session_->backlog() == 0 &&
                session_->outstanding() == 0) {
                break;
            }
        }
        const std::int64_t end = pc_->kernel().uptime();
        const std::int64_t below = drained_below_.value_or(end);
        return {static_cast<double>(below - begin) / 1e7, static_cast<double>(end - below) / 1e7};
    }

    // The longest echo round trip; an echo still unanswered counts until now.
    double control_rtt_max_s() const {
        std::int64_t longest = rtt_max;
        const std::int64_t now = pc_->kernel().uptime();
        for (std::size_t i = echoes_answered_; i < echo_sent_at_.size(); ++i) {
            longest = std::max(longest, now - echo_sent_at_[i]);
        }
        return static_cast<double>(longest) / 1e7;
    }
    std::size_t echoes_sent() const { return echo_sent_at_.size(); }
    // The datagrams one end sent that the other has not taken.
    std::uint64_t lost_up() {
        return session_->engine().counters().datagrams_out - server().counters().datagrams_in;
    }
    std::uint64_t lost_down() {
        return server().counters().datagrams_out - session_->engine().counters().datagrams_in;
    }
    std::size_t echoes_answered() const { return echoes_answered_; }

    Arrivals up, down;
    bool load = true;
    bool download = false;
    bool echoes = false;
    std::uint64_t held = 0;

  private:
    // The frames handed to the miniport since the start, not those still
    // waiting in NDIS for their send.
    std::uint64_t handed() const {
        return session_->frames_sent() - adapter_->sends_waiting.size();
    }
    // The sends the miniport holds: those it has not yet given to the
    // driver and those given and not yet confirmed, as its link record
    // keeps them.
    std::uint32_t miniport_holds() const {
        const auto* miniport = static_cast<const wanorva::MiniportAdapter*>(adapter_->context);
        const wanorva::LinkRecord* link = miniport->lines[0]->link;
        std::uint32_t queued = 0;
        for (const LIST_ENTRY* e = link->send_queue.Flink; e != &link->send_queue; e = e->Flink) {
            ++queued;
        }
        return queued + link->unconfirmed_count;
    }

    Dial dial_;
    std::size_t datagram_;
    std::size_t download_datagram_;
    std::filesystem::path run_dir_;
    std::unique_ptr<pc::SimulatedPc> pc_;
    ndis::Adapter* adapter_ = nullptr;
    std::unique_ptr<ndis::TapiClient> tapi_;
    std::unique_ptr<ndis::PppSession> session_;
    models::ppp::ChannelPeer* framed_ = nullptr;
    models::ppp::CarriedPeer* carried_ = nullptr;
    std::uint32_t next_ = 0;
    std::uint32_t next_down_ = 1'000'000;
    std::uint64_t server_frames_before_ = 0;
    std::optional<std::uint64_t> drain_handed_;
    std::optional<std::int64_t> drained_below_;
    std::uint32_t held_max_ = 0;
    std::vector<std::int64_t> echo_sent_at_;
    std::size_t echoes_answered_ = 0;
    std::int64_t rtt_max = 0;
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

// Both ways under an upload: the load, the figures, the drain.
void both_ways(benchmark::State& state, std::size_t up_datagram, std::size_t down_datagram) {
    Bench bench(static_cast<Dial>(state.range(0)), false, static_cast<Station>(state.range(1)),
                up_datagram, down_datagram);
    if (!bench.connect()) {
        state.SkipWithError("the PPP session did not open");
        return;
    }
    bench.download = true;
    bench.count_held_from_now();
    // The first seconds fill the pipe; the echoes run from the start.
    bench.echoes = true;
    bench.run_second();
    bench.run_second();
    bench.up.restart();
    bench.down.restart();
    for (auto _ : state) {
        bench.run_second();
    }
    const double up_ratio = bench.up.ratio();
    const double down_ratio = bench.down.ratio();
    const Bench::Drain drain = bench.drain(60);
    state.counters["up_ratio"] = up_ratio;
    state.counters["down_ratio"] = down_ratio;
    state.counters["held_below_ndiswan_max"] = static_cast<double>(bench.held_max());
    state.counters["control_rtt_max_s"] = bench.control_rtt_max_s();
    state.counters["echoes_sent"] = static_cast<double>(bench.echoes_sent());
    state.counters["echoes_answered"] = static_cast<double>(bench.echoes_answered());
    state.counters["lost_up"] = static_cast<double>(bench.lost_up());
    state.counters["lost_down"] = static_cast<double>(bench.lost_down());
    state.counters["drain_below_ndiswan_s"] = drain.below_s;
    state.counters["drain_above_ndiswan_s"] = drain.above_s;
}

void BM_BothWaysUnderUpload(benchmark::State& state) {
    both_ways(state, kBothWaysDatagram, kBothWaysDatagram);
}
BENCHMARK(BM_BothWaysUnderUpload)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

void BM_ShortUploadUnderDownload(benchmark::State& state) {
    both_ways(state, kShortDatagram, kBothWaysDatagram);
}
BENCHMARK(BM_ShortUploadUnderDownload)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

} // namespace

BENCHMARK_MAIN();
