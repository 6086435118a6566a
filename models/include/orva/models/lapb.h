// One end of a LAPB data link (ITU-T X.25 link layer, single link,
// modulo 8), either the DTE or the DCE side, at the level of frames: the
// HDLC framing and check sequence are the caller's (models/hdlc.h).
//
// Addresses: a command carries the address of the side it goes to, a
// response the address of the side that sends it; the DTE is A (0x03),
// the DCE B (0x01). Frames with another address are ignored.
//
// The window holds the I frames sent and not yet acknowledged (V(A) up to
// V(S)); `pending_` those not yet sent. T1 runs while a command waits for
// its answer, the window is not empty or the remote is busy; at its expiry
// in the information transfer phase the link polls with a supervisory
// command (P = 1) and retransmits from the N(R) of the answer. After N2
// expiries without answer the link is set up again (SABM); during set-up
// or release it gives up and is disconnected.
//
// A frame rejection condition (an undefined control field, an I field
// where none belongs or longer than N1, an invalid N(R)) is answered by
// FRMR and the link waits for the remote to set it up again; an FRMR
// received sets it up again. A link reset keeps the frames not yet
// acknowledged: they are sent again after it.
//
// Time is given by the caller (advance()), in the kernel's 100 ns units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace orva::models::lapb {

using Octets = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kAddressA = 0x03; // the DTE
inline constexpr std::uint8_t kAddressB = 0x01; // the DCE

// Control fields, P/F bit clear.
namespace control {
inline constexpr std::uint8_t kPf = 0x10;
inline constexpr std::uint8_t kRr = 0x01;
inline constexpr std::uint8_t kRnr = 0x05;
inline constexpr std::uint8_t kRej = 0x09;
inline constexpr std::uint8_t kSabm = 0x2F;
inline constexpr std::uint8_t kDisc = 0x43;
inline constexpr std::uint8_t kUa = 0x63;
inline constexpr std::uint8_t kDm = 0x0F;
inline constexpr std::uint8_t kFrmr = 0x87;
} // namespace control

enum class Role : std::uint8_t { Dte, Dce };

struct Parameters {
    std::int64_t t1 = 3'000 * 10'000; // 3 s
    int n2 = 10;
    int k = 7;                 // the window, 1 to 7
    std::size_t n1 = 1024 + 3; // the longest I field, in octets
};

enum class State : std::uint8_t { Disconnected, LinkSetup, Connected, FrameReject, Disconnecting };
const char* state_name(State state);

struct Counters {
    std::uint64_t i_sent = 0;
    std::uint64_t i_received = 0;
    std::uint64_t retransmitted = 0; // I frames sent again
    std::uint64_t rej_sent = 0;
    std::uint64_t frmr_sent = 0;
    std::uint64_t frmr_received = 0;
    std::uint64_t resets = 0;  // link set up again while connected
    std::uint64_t ignored = 0; // wrong address, too short
};

class Link {
  public:
    // `send` gets each frame (address, control, information) to put on the
    // line; `deliver` each information field taken in sequence; `changed`
    // every change of state.
    using Send = std::function<void(const Octets& frame)>;
    using Deliver = std::function<void(std::span<const std::uint8_t> info)>;
    using Changed = std::function<void(State state)>;

    Link(Role role, Parameters parameters, Send send, Deliver deliver, Changed changed = {});

    // A frame from the line whose check sequence was good.
    void receive(std::span<const std::uint8_t> frame);
    // Runs the timer up to `now`.
    void advance(std::int64_t now);

    // Set-up (SABM) and release (DISC) from this side.
    void establish();
    void release();
    // Queues an information field; it leaves as the window allows. False
    // when it is longer than N1.
    bool send(std::span<const std::uint8_t> info);

    // This side's receiver busy (RNR instead of RR).
    void set_busy(bool busy);
    // While set, received I frames are taken but not acknowledged (no RR
    // is sent; answers to a poll still are).
    void withhold_acknowledgements(bool withhold) { withhold_ = withhold; }

    State state() const { return state_; }
    bool connected() const { return state_ == State::Connected; }
    bool remote_busy() const { return remote_busy_; }
    std::size_t unacknowledged() const { return window_.size(); }
    std::size_t queued() const { return pending_.size(); }
    const Counters& counters() const { return counters_; }
    std::int64_t now() const { return now_; }

  private:
    std::uint8_t own_address() const;
    std::uint8_t remote_address() const;
    void command(std::uint8_t control, std::span<const std::uint8_t> info = {});
    void response(std::uint8_t control);
    void supervisory(bool is_command, bool pf);
    void enter(State state);
    void start_t1() { t1_at_ = now_ + parameters_.t1; }
    void stop_t1() { t1_at_ = -1; }
    void reset_variables();
    void link_up_from_remote(bool pf);
    void frame_reject(std::uint8_t rejected_control, bool is_command, std::uint8_t why);
    bool acknowledge(std::uint8_t nr); // false for an invalid N(R)
    void retransmit_from(std::uint8_t nr);
    void push_out();
    void on_t1();
    void on_information(std::span<const std::uint8_t> frame, bool is_command);
    void on_supervisory(std::uint8_t c, bool is_command);
    void on_unnumbered(std::uint8_t c, std::size_t info_octets, bool is_command);

    Role role_;
    Parameters parameters_;
    Send send_;
    Deliver deliver_;
    Changed changed_;
    State state_ = State::Disconnected;
    std::int64_t now_ = 0;
    std::int64_t t1_at_ = -1;
    int retries_ = 0;
    std::uint8_t vs_ = 0;
    std::uint8_t vr_ = 0;
    std::uint8_t va_ = 0;
    bool busy_ = false;
    bool remote_busy_ = false;
    bool reject_sent_ = false;
    bool polling_ = false; // a supervisory command with P = 1 awaits its F = 1
    bool withhold_ = false;
    bool ack_pending_ = false; // V(R) moved since the last frame that carried it
    Octets frmr_info_;
    std::deque<Octets> window_;  // sent, V(A) onwards
    std::deque<Octets> pending_; // not yet sent
    Counters counters_;
};

} // namespace orva::models::lapb
