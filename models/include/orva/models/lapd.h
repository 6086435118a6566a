// The network side of one LAPD data link (one SAPI and TEI of a line),
// modulo 128. The window holds I frames sent and not yet acknowledged
// (V(A) up to V(S)); `pending_` holds those not yet sent. T200 runs while
// the window is not empty, a command waits for its answer or the peer is
// busy; T203 runs while the link is established and quiet.
//
// Retransmission sets V(S) back to N(R): the unacknowledged frames return
// to the front of `pending_` and leave again as the window and the peer
// allow, so a peer that answers an enquiry with RNR gets nothing until it
// sends RR.
//
// A link on a line of its own may be given its transmitter (pace()): an I
// frame is then built only when the transmitter has room for it, so that
// it carries V(R) as it is when the frame goes (Q.921 sets N(R) to V(R)
// just before a frame is transmitted), and an I frame received is
// acknowledged by the I frame that the transmitter takes at once, or else
// by an RR behind the frame on the line: within a frame time. Without a
// transmitter (the D channel, whose line queues the frames) every I frame
// the window allows is built at once. A link set to acknowledge with its
// next I frame (`acknowledgement`) sends that RR only when no I frame of
// its own may follow.
//
// A frame rejection condition (an undefined or wrongly long frame, an
// invalid N(R), an information field longer than N201) is reported as an
// MDL-ERROR and answered by re-establishment; like any Q.921 entity the
// network only receives FRMR, it never sends one. An XID command is
// answered by an XID response without information field: the network
// offers no parameters to negotiate and both sides keep the defaults; XID
// responses are ignored.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "orva/models/acknowledgement.h"
#include "orva/models/d_frame.h"

namespace orva::models {

// The MDL-ERROR letters the data link reports.
namespace mdl_error {
inline constexpr char kSupervisoryF1 = 'A';      // unsolicited supervisory response F 1
inline constexpr char kDmF1 = 'B';               // unsolicited DM F 1
inline constexpr char kUaF1 = 'C';               // unsolicited UA F 1
inline constexpr char kUaF0 = 'D';               // unsolicited UA F 0
inline constexpr char kDmF0 = 'E';               // unsolicited DM F 0
inline constexpr char kPeerReestablish = 'F';    // SABME while established
inline constexpr char kSabmeRetries = 'G';       // N200 SABMEs unanswered
inline constexpr char kDiscRetries = 'H';        // N200 DISCs unanswered
inline constexpr char kRecoveryRetries = 'I';    // N200 enquiries in timer recovery
inline constexpr char kNrError = 'J';            // N(R) out of the window
inline constexpr char kFrmr = 'K';               // FRMR received
inline constexpr char kUndefinedFrame = 'L';     // undefined control field
inline constexpr char kFrameLength = 'N';        // information field where none belongs
inline constexpr char kInformationTooLong = 'O'; // I frame over N201
} // namespace mdl_error

struct LapdTimers {
    std::int64_t t200 = 1000 * kMillisecond;
    std::int64_t t203 = 10000 * kMillisecond;
    int n200 = 3;
    int window = 7;
};

enum class LapdState : std::uint8_t {
    TeiAssigned = 4,
    AwaitingEstablishment = 5,
    AwaitingRelease = 6,
    Established = 7,
    TimerRecovery = 8,
};

struct LapdEvents {
    std::function<void(const Octets& frame)> send;
    std::function<void()> established;
    std::function<void()> released;
    std::function<void(std::span<const std::uint8_t> message)> data;
    std::function<void(char letter)> error;
    // Every change of state, for the owner's log; may be empty.
    std::function<void(LapdState from, LapdState to)> state_changed;
};

// What a test makes the network's data link do wrong, as a fault site for
// the terminal's LAPD.
struct LapdKnobs {
    // Received I frames are taken and delivered but not acknowledged by an
    // RR of their own (a poll is still answered, and the I frames the
    // network sends carry V(R) as always).
    bool withhold_acks = false;
    // SABME is not answered at all.
    bool ignore_sabme = false;
    // Chosen frames the link sends (its own and injected ones): a frame
    // for which `drop` is true is not sent; `corrupt` may alter any other
    // before it leaves. The line adds a good check sequence to what is
    // sent, so a corrupted frame arrives as the altered octets. Empty
    // functions leave every frame alone.
    std::function<bool(std::span<const std::uint8_t> frame)> drop;
    std::function<void(Octets& frame)> corrupt;
};

class LapdLink {
  public:
    LapdLink(kernel::Kernel& kernel, std::uint8_t sapi, std::uint8_t tei, LapdTimers timers,
             LapdEvents events);

    // A received frame for this SAPI and TEI (address, control, information).
    void receive(std::span<const std::uint8_t> frame);
    // DL-DATA-REQUEST; establishes the link first when needed.
    void send_data(std::span<const std::uint8_t> message);
    void establish();
    void release();
    // Layer 1 went away or the TEI was removed: back to TEI-assigned.
    void reset();

    // Frames at a moment the test chooses, outside the procedures: a
    // supervisory frame (RR, RNR, REJ) with V(R) or `nr`, an unnumbered one
    // (DM, DISC, FRMR with its information field, ...), and an I frame with
    // the N(S) and N(R) given (out of sequence, or a bad N(R)). The link's
    // own state does not change.
    void inject_s(std::uint8_t type, bool command, bool pf, std::optional<std::uint8_t> nr = {});
    void inject_u(std::uint8_t control, bool command, bool pf,
                  std::span<const std::uint8_t> information = {});
    void inject_i(std::uint8_t ns, std::uint8_t nr, bool poll,
                  std::span<const std::uint8_t> information);

    LapdKnobs knobs;
    // Commands go with C/R 0 and responses with C/R 1, as a terminal sends
    // them (both ends of a V.120 link do); otherwise the network's rule.
    bool terminal_cr = false;
    Acknowledgement acknowledgement = Acknowledgement::AtOnce;

    // I frames leave only while `room` says the transmitter has room for
    // one; the owner calls transmit() as its transmitter drains, to send
    // those that may go now.
    void pace(std::function<bool()> room) { room_ = std::move(room); }
    void transmit();

    // Own receiver busy: RNR goes out, and I frames that arrive meanwhile
    // are discarded; when it clears, RR (or REJ, when a frame was
    // discarded) asks the peer to go on.
    void set_busy(bool busy);
    bool busy() const { return own_busy_; }

    LapdState state() const { return state_; }
    std::uint8_t tei() const { return tei_; }
    std::size_t unacknowledged() const { return window_.size(); }
    std::uint64_t retransmissions() const { return retransmissions_; }
    // Frames the link sent, and those of them the knobs dropped.
    std::uint64_t frames_sent() const { return frames_sent_; }
    std::uint64_t frames_dropped() const { return frames_dropped_; }

  private:
    // Every change of state goes here: it is reported, and T203 runs from
    // entering the established state (when T200 does not) until leaving it.
    void set_state(LapdState state);
    void emit(Octets frame);
    Octets address(bool command) const;
    void send_u(std::uint8_t control, bool command, bool pf);
    void send_s(std::uint8_t type, bool command, bool pf);
    void send_i(std::size_t index_in_window, bool poll);
    void send_pending();
    bool i_frame_may_follow() const;
    void acknowledge_owed();
    bool nr_valid(std::uint8_t nr) const;
    void acknowledge(std::uint8_t nr);
    void check_acknowledgement(std::uint8_t nr);
    void enquiry();
    void rewind_to(std::uint8_t nr);
    void t200_expired();
    void t203_expired();
    void clear_link();
    void reestablish(char error);
    void receive_u(std::span<const std::uint8_t> frame, bool command);
    void receive_i(std::span<const std::uint8_t> frame);
    void receive_s(std::span<const std::uint8_t> frame, bool command);

    kernel::Kernel& kernel_;
    std::uint8_t sapi_;
    std::uint8_t tei_;
    LapdTimers timers_;
    LapdEvents events_;
    std::function<bool()> room_;
    LapdState state_ = LapdState::TeiAssigned;
    std::uint8_t vs_ = 0, va_ = 0, vr_ = 0;
    int rc_ = 0;
    bool reject_exception_ = false;
    bool peer_busy_ = false;
    bool own_busy_ = false;
    bool discarded_ = false; // an I frame was discarded while busy
    // V(R) moved on and no frame has carried it yet.
    bool acknowledgement_owed_ = false;
    // Frames at the front of `pending_` that were sent before.
    std::size_t to_resend_ = 0;
    std::deque<Octets> window_;  // information fields from V(A)
    std::deque<Octets> pending_; // not sent yet
    HardwareTimer t200_;
    HardwareTimer t203_;
    std::uint64_t retransmissions_ = 0;
    std::uint64_t frames_sent_ = 0;
    std::uint64_t frames_dropped_ = 0;
};

} // namespace orva::models
