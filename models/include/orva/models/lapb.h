// One end of a LAPB data link (the single link procedure of ITU-T X.25
// and X.75, ISO 7776), modulo 8 (SABM) or modulo 128 (SABME, two-octet
// control fields), either the A side (the DTE, or the caller of an X.75
// B-channel call) or the B side, at the level of frames: the HDLC framing
// and check sequence are the caller's (models/hdlc.h).
//
// Addresses: a command carries the address of the side it goes to, a
// response the address of the side that sends it; A is 0x03, B 0x01.
// Frames with another address are ignored. With `two_octet_address` the
// address is two octets instead, LAPD-like: C/R bit set for A, clear for
// B, in the first octet (SAPI 0, EA 0), then 0x01 (TEI 0, EA 1) -- the
// form the driver's B-channel link layer uses at modulo 128, which is
// built on its LAPD code; a standard X.75 station has one octet.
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
// A station on a line of its own gives the link its transmitter
// (pace()): an I frame is then built only when the transmitter has room
// for it, as an HDLC controller takes its next frame when the last is
// nearly out, so that every I frame carries V(R) as it is when the frame
// goes (X.25, like every HDLC procedure, sets N(R) to V(R) just before
// the frame is transmitted). An I frame received is acknowledged by the
// I frame that the transmitter takes at once, or else by an RR behind
// the frame on the line: within a frame time. Without a transmitter every
// I frame the window allows is built at once. A link whose parameters ask
// for Acknowledgement::WithNextIFrame sends that RR only when no I frame
// of its own may follow; otherwise its next I frame carries the N(R).
//
// Time is given by the caller (advance()), in the kernel's 100 ns units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "orva/models/acknowledgement.h"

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
inline constexpr std::uint8_t kSabme = 0x6F;
inline constexpr std::uint8_t kDisc = 0x43;
inline constexpr std::uint8_t kUa = 0x63;
inline constexpr std::uint8_t kDm = 0x0F;
inline constexpr std::uint8_t kFrmr = 0x87;
} // namespace control

enum class Role : std::uint8_t { Dte, Dce };

struct Parameters {
    std::int64_t t1 = 3'000 * 10'000; // 3 s
    int n2 = 10;
    int k = 7;                 // the window, 1 to modulo - 1
    std::size_t n1 = 1024 + 3; // the longest I field, in octets
    int modulo = 8;            // 8 or 128
    bool two_octet_address = false;
    Acknowledgement acknowledgement = Acknowledgement::AtOnce;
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
    // True while the transmitter has room for another frame.
    using Room = std::function<bool()>;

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

    // I frames leave only while `room` says so; the owner calls transmit()
    // as its transmitter drains, to send those that may go now.
    void pace(Room room) { room_ = std::move(room); }
    void transmit();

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
    // When T1 runs out, or -1 while it is stopped.
    std::int64_t next_timer() const { return t1_at_; }

    const Parameters& parameters() const { return parameters_; }

  private:
    // A control field taken apart. `octets` holds it as it goes on the line.
    struct Control {
        Octets octets;
        bool pf = false;
        std::uint8_t ns = 0;
        std::uint8_t nr = 0;
        std::uint8_t type = 0; // S: RR/RNR/REJ; U: the octet without P/F
    };
    Octets address(std::uint8_t of) const;
    std::uint8_t own_address() const;
    std::uint8_t remote_address() const;
    std::uint8_t mod(int v) const { return static_cast<std::uint8_t>(v & (parameters_.modulo - 1)); }
    bool extended() const { return parameters_.modulo == 128; }
    std::uint8_t set_mode() const { return extended() ? control::kSabme : control::kSabm; }
    Octets i_control(bool p) const;
    Octets s_control(std::uint8_t type, bool pf) const;
    static Octets u_control(std::uint8_t type, bool pf);
    void command(const Octets& control, std::span<const std::uint8_t> info = {});
    void response(const Octets& control);
    void send_frmr();
    void supervisory(bool is_command, bool pf);
    void enter(State state);
    void start_t1() { t1_at_ = now_ + parameters_.t1; }
    void stop_t1() { t1_at_ = -1; }
    void reset_variables();
    void link_up_from_remote(bool pf);
    void frame_reject(const Octets& rejected_control, bool is_command, std::uint8_t why);
    bool acknowledge(std::uint8_t nr); // false for an invalid N(R)
    void retransmit_from(std::uint8_t nr);
    void push_out();
    bool i_frame_may_follow() const;
    void acknowledge_owed();
    void on_t1();
    void on_information(const Control& c, std::span<const std::uint8_t> info, bool is_command);
    void on_supervisory(const Control& c, bool is_command);
    void on_unnumbered(const Control& c, std::size_t info_octets, bool is_command);

    Role role_;
    Parameters parameters_;
    Send send_;
    Deliver deliver_;
    Changed changed_;
    Room room_;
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
