#include "orva/models/lapb.h"

#include <algorithm>
#include <utility>

namespace orva::models::lapb {

namespace {

// The FRMR reasons (the W, X, Y and Z bits of its last octet).
constexpr std::uint8_t kUndefined = 0x01;
// Sent together with kUndefined, for an S or U frame that carries an information field it may not
// have.
constexpr std::uint8_t kInfoNotPermitted = 0x02;
constexpr std::uint8_t kInfoTooLong = 0x04;
// The N(R) lies outside the range from V(A) to V(S), so it confirms something that was not sent.
constexpr std::uint8_t kInvalidNr = 0x08;

} // namespace

const char* state_name(State state) {
    switch (state) {
    case State::Disconnected:
        return "disconnected";
    case State::LinkSetup:
        return "link set-up";
    case State::Connected:
        return "information transfer";
    case State::FrameReject:
        return "frame reject";
    case State::Disconnecting:
        return "disconnecting";
    }
    return "?";
}

Link::Link(Role role, Parameters parameters, Send send, Deliver deliver, Changed changed)
    : role_(role), parameters_(parameters), send_(std::move(send)), deliver_(std::move(deliver)),
      changed_(std::move(changed)) {
    // Settled before k, which is checked against it. Any value other than 128 means modulo 8.
    if (parameters_.modulo != 128) {
        parameters_.modulo = 8;
    }
    // The window must stay below the modulus: with eight frames out at modulo 8, an N(R)
    // confirming all of them would equal one confirming none. So k = 8 at modulo 8 becomes 7.
    if (parameters_.k < 1 || parameters_.k >= parameters_.modulo) {
        parameters_.k = 7;
    }
}

// A command carries the address of the station it goes to and a response that of its sender. A
// received frame with this address is therefore a command, which is how receive tells the two
// apart.
std::uint8_t Link::own_address() const {
    return role_ == Role::Dte ? kAddressA : kAddressB;
}
std::uint8_t Link::remote_address() const {
    return role_ == Role::Dte ? kAddressB : kAddressA;
}

Octets Link::address(std::uint8_t of) const {
    // A becomes the octets 02 01 and B 00 01; receive builds the same two forms to compare with.
    if (parameters_.two_octet_address) {
        return {static_cast<std::uint8_t>(of == kAddressA ? 0x02 : 0x00), 0x01};
    }
    return {of};
}

Octets Link::i_control(bool p) const {
    if (extended()) {
        return {static_cast<std::uint8_t>(vs_ << 1), static_cast<std::uint8_t>(vr_ << 1 | (p ? 1 : 0))};
    }
    return {static_cast<std::uint8_t>(vs_ << 1 | vr_ << 5 | (p ? control::kPf : 0))};
}

Octets Link::s_control(std::uint8_t type, bool pf) const {
    if (extended()) {
        return {type, static_cast<std::uint8_t>(vr_ << 1 | (pf ? 1 : 0))};
    }
    return {static_cast<std::uint8_t>(type | vr_ << 5 | (pf ? control::kPf : 0))};
}

// One octet under either modulus, as receive expects for unnumbered frames.
Octets Link::u_control(std::uint8_t type, bool pf) {
    return {static_cast<std::uint8_t>(type | (pf ? control::kPf : 0))};
}

void Link::command(const Octets& c, std::span<const std::uint8_t> info) {
    Octets frame = address(remote_address());
    frame.insert(frame.end(), c.begin(), c.end());
    frame.insert(frame.end(), info.begin(), info.end());
    send_(frame);
}

void Link::response(const Octets& c) {
    Octets frame = address(own_address());
    frame.insert(frame.end(), c.begin(), c.end());
    send_(frame);
}

// Answers or polls with RNR while this side is busy and RR otherwise. Both carry V(R), so an
// acknowledgement still owed is settled by either.
void Link::supervisory(bool is_command, bool pf) {
    const Octets c = s_control(busy_ ? control::kRnr : control::kRr, pf);
    ack_pending_ = false;
    if (is_command) {
        command(c);
    } else {
        response(c);
    }
}

void Link::enter(State state) {
    // Runs even if the link is already down, ahead of the test for an unchanged state. Data not
    // yet sent or confirmed is dropped here for good.
    if (state == State::Disconnected) {
        window_.clear();
        pending_.clear();
        stop_t1();
        polling_ = false;
    }
    if (state_ == state) {
        return;
    }
    state_ = state;
    // Called last, with state_ already set. The callback may act on the link, so callers do their
    // timer and variable changes before enter.
    if (changed_) {
        changed_(state);
    }
}

// Unconfirmed data goes back to the queue and is numbered again from 0. Walking the window
// backwards keeps the order: window 3, 4 and queue 5 become 3, 4, 5. busy_ is left alone, since a
// reset does not change this side's own condition.
void Link::reset_variables() {
    for (auto it = window_.rbegin(); it != window_.rend(); ++it) {
        pending_.push_front(std::move(*it));
    }
    window_.clear();
    vs_ = vr_ = va_ = 0;
    remote_busy_ = false;
    reject_sent_ = false;
    polling_ = false;
    ack_pending_ = false;
    retries_ = 0;
}

// Sends the set-mode command with P set and waits in LinkSetup; on_t1 repeats it until an answer
// comes or the tries run out. Queued data survives and goes out once the link is up.
void Link::establish() {
    reset_variables();
    retries_ = 0;
    command(u_control(set_mode(), true));
    start_t1();
    enter(State::LinkSetup);
}

void Link::release() {
    retries_ = 0;
    polling_ = false;
    command(u_control(control::kDisc, true));
    start_t1();
    enter(State::Disconnecting);
}

// False means only that the data is longer than n1. True means queued, not sent or confirmed:
// outside information transfer it waits in pending_.
bool Link::send(std::span<const std::uint8_t> info) {
    if (info.size() > parameters_.n1) {
        return false;
    }
    pending_.emplace_back(info.begin(), info.end());
    push_out();
    return true;
}

void Link::set_busy(bool busy) {
    if (busy_ == busy) {
        return;
    }
    busy_ = busy;
    // In the other states the flag is only remembered, and shapes the next supervisory frame.
    if (state_ == State::Connected) {
        supervisory(false, false);
    }
}

void Link::link_up_from_remote(bool pf) {
    const bool was_up = state_ == State::Connected || state_ == State::FrameReject;
    response(u_control(control::kUa, pf));
    reset_variables();
    stop_t1();
    if (was_up) {
        ++counters_.resets;
    }
    enter(State::Connected);
    push_out();
}

void Link::frame_reject(const Octets& rejected_control, bool is_command, std::uint8_t why) {
    // The rejected control field, V(S) and V(R) with the C/R bit (set when
    // the rejected frame was a response), and the reasons: three octets at
    // modulo 8, five at modulo 128.
    frmr_info_ = rejected_control;
    if (extended()) {
        // An unnumbered control field has one octet even at modulo 128, so it is padded with a
        // zero to keep the length at five.
        frmr_info_.resize(2);
        frmr_info_.push_back(static_cast<std::uint8_t>(vs_ << 1));
        frmr_info_.push_back(static_cast<std::uint8_t>(vr_ << 1 | (is_command ? 0 : 1)));
    } else {
        // With V(R) = 5 and V(S) = 3 the second octet is A6 for a rejected command and B6 for a
        // rejected response.
        frmr_info_.resize(1);
        frmr_info_.push_back(
            static_cast<std::uint8_t>(vr_ << 5 | (is_command ? 0 : 0x10) | vs_ << 1));
    }
    frmr_info_.push_back(why);
    ++counters_.frmr_sent;
    send_frmr();
    retries_ = 0;
    polling_ = false;
    start_t1();
    enter(State::FrameReject);
}

// Uses the stored frmr_info_, so each repeat on T1 reports the original fault unchanged.
void Link::send_frmr() {
    Octets frame = address(own_address());
    frame.push_back(control::kFrmr);
    frame.insert(frame.end(), frmr_info_.begin(), frmr_info_.end());
    send_(frame);
}

// Takes an N(R) from the remote, or returns false and changes nothing if it is out of range. At
// modulo 8 with V(A) = 6 and V(S) = 1 three frames are out: N(R) = 0 confirms two of them, while
// N(R) = 3 would confirm five and is refused.
bool Link::acknowledge(std::uint8_t nr) {
    const int acked = mod(nr - va_);
    if (acked > mod(vs_ - va_)) {
        return false;
    }
    for (int i = 0; i < acked; ++i) {
        window_.pop_front();
    }
    va_ = nr;
    // During a poll T1 guards the answer with F set, so a confirmation must not stop it or clear
    // the count. Otherwise T1 starts afresh for the frames still out.
    if (acked > 0 && !polling_) {
        retries_ = 0;
        if (window_.empty() && !remote_busy_) {
            stop_t1();
        } else {
            start_t1();
        }
    }
    return true;
}

// Call only after acknowledge(nr) succeeded. If 2, 3 and 4 are out and N(R) is 3, then 2 is
// already gone, 3 and 4 return to the head of the queue, and V(S) = 3 gives them their old numbers
// again.
void Link::retransmit_from(std::uint8_t nr) {
    // After acknowledge(nr) the window starts at N(R): all of it goes again.
    counters_.retransmitted += window_.size();
    for (auto it = window_.rbegin(); it != window_.rend(); ++it) {
        pending_.push_front(std::move(*it));
    }
    window_.clear();
    vs_ = nr;
}

void Link::push_out() {
    while (state_ == State::Connected && !remote_busy_ && !polling_ && !pending_.empty() &&
           window_.size() < static_cast<std::size_t>(parameters_.k) && (!room_ || room_())) {
        Octets info = std::move(pending_.front());
        pending_.pop_front();
        command(i_control(false), info);
        // The frame just sent carried V(R), so no separate RR is owed.
        ack_pending_ = false;
        window_.push_back(std::move(info));
        vs_ = mod(vs_ + 1);
        ++counters_.i_sent;
        // A running T1 is not restarted, so it keeps timing the oldest unconfirmed frame and not
        // the newest.
        if (t1_at_ < 0) {
            start_t1();
        }
    }
}

// The test of push_out without room_: a full line only delays a frame, which can still carry the
// acknowledgement later. Change the two together.
bool Link::i_frame_may_follow() const {
    return state_ == State::Connected && !remote_busy_ && !polling_ && !pending_.empty() &&
           window_.size() < static_cast<std::size_t>(parameters_.k);
}

// An RR for the I frames taken since the last frame that carried V(R),
// unless this link lets its next I frame carry it and one may follow.
void Link::acknowledge_owed() {
    // Returning here leaves ack_pending_ set, so a later call can still send the RR.
    if (!ack_pending_ || withhold_ ||
        (parameters_.acknowledgement == Acknowledgement::WithNextIFrame && i_frame_may_follow())) {
        return;
    }
    supervisory(false, false);
}

void Link::transmit() {
    push_out();
    // An acknowledgement left for the next I frame goes as an RR once none
    // may follow (the last of this side's frames went, or the window shut).
    if (parameters_.acknowledgement == Acknowledgement::WithNextIFrame) {
        acknowledge_owed();
    }
}

void Link::advance(std::int64_t now) {
    now_ = now;
    // A negative t1_at_ means stopped. T1 is stopped before on_t1 runs, so the early returns there
    // leave it off unless establish started it again.
    while (t1_at_ >= 0 && t1_at_ <= now_) {
        stop_t1();
        on_t1();
    }
}

// Counts the expiry first, so with n2 = 3 a command goes out once and is repeated on three
// expiries; the fourth gives up.
void Link::on_t1() {
    ++retries_;
    switch (state_) {
    case State::Disconnected:
        return;
    case State::LinkSetup:
        if (retries_ > parameters_.n2) {
            enter(State::Disconnected);
            return;
        }
        command(u_control(set_mode(), true));
        break;
    case State::Disconnecting:
        if (retries_ > parameters_.n2) {
            enter(State::Disconnected);
            return;
        }
        command(u_control(control::kDisc, true));
        break;
    case State::FrameReject:
        // Giving up on FRMR does not drop the link but tries to set it up again.
        if (retries_ > parameters_.n2) {
            establish();
            return;
        }
        send_frmr();
        break;
    case State::Connected:
        if (window_.empty() && !remote_busy_ && !polling_) {
            retries_ = 0;
            return;
        }
        if (retries_ > parameters_.n2) {
            establish();
            return;
        }
        // Asks for the remote's state instead of repeating data blindly. push_out stays shut until
        // the answer with F set, whose N(R) tells where to resume.
        polling_ = true;
        supervisory(true, true);
        break;
    }
    start_t1();
}

void Link::receive(std::span<const std::uint8_t> frame) {
    const std::size_t address_octets = parameters_.two_octet_address ? 2 : 1;
    if (frame.size() < address_octets + 1) {
        ++counters_.ignored;
        return;
    }
    const Octets own = address(own_address());
    const Octets remote = address(remote_address());
    const auto head = frame.first(address_octets);
    const bool is_command = std::equal(head.begin(), head.end(), own.begin());
    if (!is_command && !std::equal(head.begin(), head.end(), remote.begin())) {
        ++counters_.ignored;
        return;
    }
    const std::span<const std::uint8_t> rest = frame.subspan(address_octets);
    Control c;
    const std::uint8_t first = rest[0];
    const bool numbered = (first & 1) == 0 || (first & 3) == 1;
    const std::size_t control_octets = numbered && extended() ? 2 : 1;
    if (rest.size() < control_octets) {
        ++counters_.ignored;
        return;
    }
    c.octets.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(control_octets));
    if (!numbered) {
        c.pf = (first & control::kPf) != 0;
        c.type = static_cast<std::uint8_t>(first & ~control::kPf);
    } else if (extended()) {
        c.pf = (rest[1] & 1) != 0;
        c.nr = static_cast<std::uint8_t>(rest[1] >> 1);
        c.ns = static_cast<std::uint8_t>(first >> 1);
        // The whole octet is kept, so an S frame with stray upper bits matches no known type and
        // is rejected.
        c.type = first;
    } else {
        c.pf = (first & control::kPf) != 0;
        // Undoes i_control: A6 gives N(R) = 5 and N(S) = 3. The mask on the type removes N(R) and
        // the P/F bit.
        c.nr = static_cast<std::uint8_t>(first >> 5);
        c.ns = static_cast<std::uint8_t>(first >> 1 & 7);
        c.type = first & 0x0F;
    }
    const std::span<const std::uint8_t> info = rest.subspan(control_octets);
    if ((first & 1) == 0) {
        if (!is_command) {
            ++counters_.ignored; // an I frame is always a command
            return;
        }
        on_information(c, info, is_command);
    } else if ((first & 3) == 1) {
        if (state_ != State::Connected) {
            if (state_ == State::Disconnected && is_command && c.pf) {
                response(u_control(control::kDm, true));
            }
            return;
        }
        if (!info.empty()) {
            frame_reject(c.octets, is_command, kUndefined | kInfoNotPermitted);
            return;
        }
        on_supervisory(c, is_command);
    } else {
        on_unnumbered(c, info.size(), is_command);
    }
}

void Link::on_information(const Control& c, std::span<const std::uint8_t> info, bool is_command) {
    const bool p = c.pf;
    if (state_ != State::Connected) {
        if (state_ == State::Disconnected && p) {
            response(u_control(control::kDm, true));
        }
        return;
    }
    if (info.size() > parameters_.n1) {
        frame_reject(c.octets, is_command, kInfoTooLong);
        return;
    }
    // N(R) is used before N(S) is looked at, because it confirms this side's frames even when the
    // data is then dropped.
    if (!acknowledge(c.nr)) {
        frame_reject(c.octets, is_command, kInvalidNr);
        return;
    }
    const std::uint8_t ns = c.ns;
    if (busy_) {
        supervisory(false, p); // RNR: the frame is dropped, the remote sends it again
        push_out();
        return;
    }
    if (ns != vr_) {
        // One REJ per gap. If 3 is expected and 4 and 5 arrive, 4 draws the REJ and 5 nothing,
        // unless its P bit demands an answer. The arrival of 3 clears the flag.
        if (!reject_sent_) {
            reject_sent_ = true;
            ++counters_.rej_sent;
            response(s_control(control::kRej, p));
        } else if (p) {
            supervisory(false, true);
        }
        push_out();
        return;
    }
    // Advanced before delivery, so a frame sent from within deliver_ already confirms this one.
    vr_ = mod(vr_ + 1);
    reject_sent_ = false;
    ack_pending_ = true;
    ++counters_.i_received;
    deliver_(info);
    if (state_ != State::Connected) {
        return; // the delivery released or reset the link
    }
    if (p) {
        supervisory(false, true);
    }
    // An I frame the transmitter takes now carries V(R); otherwise an RR
    // goes behind the frame on the line, rather than wait a frame time
    // more for an I frame to carry it (or, acknowledging with the next I
    // frame, only when none may follow).
    push_out();
    acknowledge_owed();
}

void Link::on_supervisory(const Control& c, bool is_command) {
    const bool pf = c.pf;
    const std::uint8_t nr = c.nr;
    const std::uint8_t type = c.type;
    if (type != control::kRr && type != control::kRnr && type != control::kRej) {
        frame_reject(c.octets, is_command, kUndefined);
        return;
    }
    if (!acknowledge(nr)) {
        frame_reject(c.octets, is_command, kInvalidNr);
        return;
    }
    // RR and REJ both end a busy condition. acknowledge above still worked with the old flag,
    // which is why T1 is put right further down.
    remote_busy_ = type == control::kRnr;
    if (is_command && pf) {
        supervisory(false, true);
    }
    // The answer to the poll: what the remote has not confirmed by now counts as lost and goes
    // again. A REJ during the poll does not resend by itself, since this answer settles it.
    if (!is_command && pf && polling_) {
        polling_ = false;
        retries_ = 0;
        stop_t1();
        retransmit_from(nr);
    } else if (type == control::kRej && !polling_) {
        retransmit_from(nr);
    }
    // Keeps T1 going while the remote is busy, so on_t1 polls it and a lost RR cannot stall the
    // link for ever.
    if (remote_busy_ && t1_at_ < 0) {
        start_t1();
    }
    push_out();
    if (window_.empty() && !remote_busy_ && !polling_) {
        stop_t1();
        retries_ = 0;
    }
}

void Link::on_unnumbered(const Control& c, std::size_t info_octets, bool is_command) {
    const bool pf = c.pf;
    const std::uint8_t type = c.type;
    const bool up = state_ == State::Connected || state_ == State::FrameReject;
    // The set-mode command of the other modulus is one this station does
    // not take: outside information transfer it answers DM, as a station
    // without that mode does (inside it the command is undefined: FRMR).
    const std::uint8_t other_mode = extended() ? control::kSabm : control::kSabme;
    if (is_command && type == other_mode && info_octets == 0 && !up) {
        response(u_control(control::kDm, pf));
        return;
    }
    const bool known =
        is_command ? (type == set_mode() || type == control::kDisc)
                   : (type == control::kUa || type == control::kDm || type == control::kFrmr);
    // FRMR is the one unnumbered frame here that may carry information.
    if (!known || (type != control::kFrmr && info_octets > 0)) {
        if (state_ == State::Connected) {
            frame_reject(c.octets, is_command, known ? kUndefined | kInfoNotPermitted : kUndefined);
        } else {
            ++counters_.ignored;
        }
        return;
    }
    // Tested ahead of the switch because its value depends on the modulus. While disconnecting,
    // this side's DISC prevails and the remote gets DM. If both sides set up at once, the link
    // comes up here and the later UA is merely counted as ignored.
    if (type == set_mode()) {
        if (state_ == State::Disconnecting) {
            response(u_control(control::kDm, pf));
        } else {
            link_up_from_remote(pf);
        }
        return;
    }
    switch (type) {
    case control::kDisc:
        if (state_ == State::Disconnected || state_ == State::LinkSetup) {
            response(u_control(control::kDm, pf));
        } else {
            response(u_control(control::kUa, pf));
        }
        // Skipped when already down, because enter would also clear data queued for the next
        // set-up.
        if (state_ != State::Disconnected) {
            enter(State::Disconnected);
        }
        return;
    case control::kUa:
        // F must be set, as the set-mode and DISC commands go out with P set; a UA without it
        // answers neither.
        if (state_ == State::LinkSetup && pf) {
            reset_variables();
            stop_t1();
            enter(State::Connected);
            push_out();
        } else if (state_ == State::Disconnecting && pf) {
            enter(State::Disconnected);
        } else {
            ++counters_.ignored;
        }
        return;
    case control::kDm:
        if ((state_ == State::LinkSetup || state_ == State::Disconnecting) && pf) {
            enter(State::Disconnected);
        } else if (up) {
            // A DM while the link counts as up means the remote has lost it, so it is set up anew,
            // with unconfirmed data kept.
            establish();
        }
        return;
    case control::kFrmr:
        if (up) {
            ++counters_.frmr_received;
            establish();
        }
        return;
    default:
        return;
    }
}

} // namespace orva::models::lapb
