// An X.25 network on the far side of a B channel: the DCE of a packet
// layer (modulo 8) over a LAPB link (the DCE side, address B), in HDLC
// frames on the 64 kbit/s channel.
//
// The DTE sets the link up (SABM); with `Options::establish_link` the peer
// does. Once the link is up the peer restarts the packet layer (restart
// indication, cause "network operational") unless `restart_on_link_up` is
// off. Calls go both ways on the two-way logical channels `lowest_channel`
// to `lowest_channel + channels - 1`: the DTE's call request is answered at
// once by call connected (or cleared with `refuse_cause`), and call() sends
// an incoming call on the highest free channel. The packet size and window
// facilities of a call are negotiated towards the peer's limits; a value
// outside what X.25 allows clears the call (diagnostic 66).
//
// In data transfer the peer takes the DTE's data packets in sequence within
// its window, acknowledges them by RR (or RNR while busy, or not at all
// while acknowledgements are withheld), and sends its own as the DTE's
// window and RR/RNR allow. A complete packet sequence (M bit) is one
// message; in echo mode each message goes back on the same channel,
// segmented at the packet size towards the DTE, and every interrupt is
// confirmed and sent back. REJ packets are not subscribed to.
//
// Errors are answered as a DCE answers them: in data transfer by a reset
// (local procedure error) with the diagnostic, in call set-up and clearing
// by a clear indication, a packet on an unassigned channel or one that
// cannot be identified by a diagnostic packet. The DCE timers run in
// virtual time: T10 (restart indication, 60 s: diagnostic 52 and the
// packet layer is ready), T11 (incoming call, 180 s: the call is cleared,
// diagnostic 49), T12 (reset indication, 60 s: the call is cleared,
// diagnostic 51) and T13 (clear indication, 60 s: diagnostic 50 and the
// channel is ready). A timer stops when its channel leaves the state.
// Its clear, reset and restart indications always carry the diagnostic
// octet (0 for none).
//
// The peer can play the DTE instead (`Options::role`): a subscriber's
// terminal that places calls. It is then the DTE of LAPB as well (its
// commands carry address B) and sets the link up itself; once the link is
// up it restarts the packet layer with a restart request of its own, and
// with `Options::call_when_ready` it places a call request on its highest
// free channel as soon as the restart is confirmed (or crossed by the
// DCE's restart indication). It answers incoming calls, data, interrupts,
// resets and clears as the DCE does, but as a DTE: the causes it gives are
// 0, "DTE originated" (or 128 to 255 as given), it sends no diagnostic
// packets (a diagnostic packet it receives is counted as an error, as is
// every other packet in error), and its timers are T20 (restart request,
// 180 s: the restart request is repeated), T21 (call request, 200 s: the
// call is cleared, diagnostic 49), T22 (reset request, 180 s: the call is
// cleared, diagnostic 51) and T23 (clear request, 180 s: the channel is
// ready).
//
// Time: exchange() advances the peer's clock by the octets it takes, 8000
// a second, so that it runs in step with the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orva/models/hdlc.h"
#include "orva/models/lapb.h"
#include "orva/models/x25_packet.h"

namespace orva::models::x25 {

inline constexpr std::int64_t kSecond = 10'000'000; // the kernel's 100 ns units

struct Timers {
    std::int64_t t10 = 60 * kSecond;
    std::int64_t t11 = 180 * kSecond;
    std::int64_t t12 = 60 * kSecond;
    std::int64_t t13 = 60 * kSecond;
    std::int64_t t20 = 180 * kSecond;
    std::int64_t t21 = 200 * kSecond;
    std::int64_t t22 = 180 * kSecond;
    std::int64_t t23 = 180 * kSecond;
};

// Which side of the DTE/DCE interface the peer plays.
enum class Role : std::uint8_t { Dce, Dte };

struct Options {
    Role role = Role::Dce;
    bool echo = true;
    int packet_size = 128;      // the default packet size, both ways
    int max_packet_size = 1024; // the largest the peer agrees to, 16 to 4096
    int window = 2;             // the default window, both ways
    std::uint16_t lowest_channel = 1;
    int channels = 4;
    bool restart_on_link_up = true;
    bool establish_link = false;              // the peer sends SABM first
    std::optional<std::uint8_t> refuse_cause; // clear every call request with it
    std::string address = "4711";             // the calling address of call()
    // A call to this address once the packet layer is first ready.
    std::optional<std::string> call_when_ready;
    Timers timers;
    lapb::Parameters link;
};

// The packet layer of the whole link.
// The restarting state is the DCE's r3, or the DTE's r2.
enum class RestartState : std::uint8_t {
    Ready /* r1 */,
    DceRestarting /* r3 */,
    DteRestarting = DceRestarting /* r2 */
};
// A logical channel, from the peer's view: the waiting, clearing and
// resetting states are those of the packet the peer sent itself.
enum class CallState : std::uint8_t {
    Ready,                    // p1
    DceWaiting,               // p3: incoming call sent
    DteWaiting = DceWaiting,  // p2: call request sent
    DataTransfer,             // p4
    DceClearing,              // p7: clear indication sent
    DteClearing = DceClearing // p6: clear request sent
};
enum class FlowState : std::uint8_t {
    Ready /* d1 */,
    DceResetting /* d3 */,
    DteResetting = DceResetting /* d2 */
};

struct Channel {
    CallState state = CallState::Ready;
    FlowState flow = FlowState::Ready;
    int packet_size_out = 128; // towards the DTE
    int packet_size_in = 128;  // from the DTE
    int window_out = 2;
    int window_in = 2;
    std::uint8_t vs = 0;      // P(S) of the next data packet sent
    std::uint8_t vr = 0;      // P(S) expected next from the DTE
    std::uint8_t pr_sent = 0; // the last P(R) sent: the DTE's lower window edge
    std::uint8_t remote_pr = 0;
    bool remote_busy = false;
    bool busy = false;
    bool interrupt_out = false; // an interrupt sent and not yet confirmed
    bool interrupt_in = false;  // a DTE interrupt not yet confirmed
    std::string called;
    std::string calling;
    Octets call_user_data;
    // What the DTE sent: complete messages, and interrupt user data.
    std::vector<Octets> messages;
    std::vector<Octets> interrupts;
    // Internal: the sequence being assembled, packets waiting to leave,
    // interrupts waiting for the outstanding one to be confirmed, the timer.
    Octets assembling;
    bool assembling_open = false; // the last data packet had the M bit
    bool assembling_q = false;
    struct Out {
        Octets data;
        bool m = false;
        bool q = false;
    };
    std::deque<Out> out;
    std::deque<Octets> interrupts_out;
    std::int64_t timer_at = -1;
};

struct Record {
    bool from_dte = false;
    Packet packet;
};

struct Counters {
    std::uint64_t packets_in = 0;
    std::uint64_t packets_out = 0;
    std::uint64_t diagnostics = 0; // diagnostic packets sent
    std::uint64_t diagnostics_received = 0;
    std::uint64_t errors = 0;         // DTE packets answered as errors
    std::uint64_t data_discarded = 0; // data packets not yet sent, dropped by reset/clear/restart
    std::uint64_t bad_frames = 0;     // HDLC frames with a bad check sequence or aborted
};

class Peer {
  public:
    explicit Peer(const Options& options); // throws std::invalid_argument for bad sizes

    // One block from the line in, one block of the same length out.
    void exchange(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    std::int64_t now() const { return now_; }
    // As exchange() of `octets` of idle fill each way, at once, for a line
    // that carries none of this side's frames (the last block out was idle
    // fill): the clock moves on, and the timers that run out meanwhile run
    // at its end; what they send waits for the next exchange(). Flags
    // between frames change nothing else, so a caller skips the quiet
    // stretches of a line up to next_timer().
    void idle(std::size_t octets);
    // When the next of the peer's timers runs out, or -1 while none runs.
    std::int64_t next_timer() const;

    // Knobs, for any moment. False when the channel is in no state for it.
    void restart(std::uint8_t cause = cause::kRestartNetworkOperational,
                 std::uint8_t diag = diagnostic::kNone);
    // An incoming call to the DTE; the channel, or nullopt with none free or
    // the packet layer not ready.
    std::optional<std::uint16_t> call(const std::string& called, const Facilities& facilities = {},
                                      std::span<const std::uint8_t> user_data = {});
    // Data to the DTE, segmented at the packet size (M bit).
    bool send(std::uint16_t lcn, std::span<const std::uint8_t> data, bool q = false);
    bool interrupt(std::uint16_t lcn, std::span<const std::uint8_t> data);
    bool reset(std::uint16_t lcn, std::uint8_t cause = cause::kResetNetworkCongestion,
               std::uint8_t diag = diagnostic::kNone);
    bool clear(std::uint16_t lcn, std::uint8_t cause = cause::kNetworkCongestion,
               std::uint8_t diag = diagnostic::kNone);
    // No RR for the DTE's data while set; clearing it acknowledges at once.
    void withhold_acknowledgements(bool withhold);
    // Whether interrupts from the DTE are confirmed (default yes).
    void confirm_interrupts(bool confirm) { confirm_interrupts_ = confirm; }
    // This side's receiver not ready on a channel (RNR), and ready again.
    bool set_busy(std::uint16_t lcn, bool busy);

    RestartState restart_state() const { return restart_state_; }
    const Channel* channel(std::uint16_t lcn) const;
    // Every packet in both directions, in order.
    const std::vector<Record>& packets() const { return log_; }
    const Counters& counters() const { return counters_; }
    lapb::Link& link() { return link_; }
    const lapb::Link& link() const { return link_; }

  private:
    void on_link(lapb::State state);
    void on_packet(std::span<const std::uint8_t> octets);
    void on_restart_packet(const Packet& p);
    void on_call_packet(std::uint16_t lcn, Channel& c, const Packet& p);
    void on_flow_packet(std::uint16_t lcn, Channel& c, const Packet& p);
    void on_data(std::uint16_t lcn, Channel& c, const Packet& p);
    void on_malformed(std::span<const std::uint8_t> octets, std::uint8_t why);
    void accept_call(std::uint16_t lcn, Channel& c, const Packet& p);
    bool negotiate(Channel& c, const Facilities& f, bool answer);
    void put(Packet p);
    void diagnose(std::uint8_t code, std::span<const std::uint8_t> octets);
    void error_reset(std::uint16_t lcn, std::uint8_t diag);
    void error_clear(std::uint16_t lcn, std::uint8_t diag,
                     std::uint8_t why = cause::kLocalProcedureError);
    void to_ready(Channel& c);
    void clear_indication(std::uint16_t lcn, Channel& c, std::uint8_t why, std::uint8_t diag);
    void discard(Channel& c);
    void restart_window(Channel& c);
    void pump(std::uint16_t lcn, Channel& c);
    void acknowledge(std::uint16_t lcn, Channel& c);
    bool valid_pr(const Channel& c, std::uint8_t pr) const;
    void run_timers();
    void packet_layer_ready();
    std::uint8_t own_cause(std::uint8_t cause) const;
    bool dte() const { return options_.role == Role::Dte; }
    Channel* find(std::uint16_t lcn);
    Packet header(Type type, std::uint16_t lcn) const;

    Options options_;
    std::int64_t now_ = 0;
    hdlc::Encoder encoder_;
    hdlc::Decoder decoder_;
    lapb::Link link_;
    bool started_ = false;
    bool link_up_ = false;
    RestartState restart_state_ = RestartState::Ready;
    std::int64_t t10_at_ = -1; // the restart timer: T10, or T20 as the DTE
    bool called_ = false;      // call_when_ready was placed
    std::map<std::uint16_t, Channel> channels_;
    bool withhold_ = false;
    bool confirm_interrupts_ = true;
    std::vector<Record> log_;
    Counters counters_;
};

} // namespace orva::models::x25
