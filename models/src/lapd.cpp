#include "orva/models/lapd.h"

namespace orva::models {

namespace {
constexpr std::uint8_t mod(int v) {
    return static_cast<std::uint8_t>(v & 0x7f);
}
} // namespace

LapdLink::LapdLink(kernel::Kernel& kernel, std::uint8_t sapi, std::uint8_t tei, LapdTimers timers,
                   LapdEvents events)
    : kernel_(kernel), sapi_(sapi), tei_(tei), timers_(timers), events_(std::move(events)),
      t200_(kernel, [this] { t200_expired(); }), t203_(kernel, [this] { t203_expired(); }) {}

void LapdLink::set_state(LapdState state) {
    const LapdState was = state_;
    state_ = state;
    if (state != LapdState::Established) {
        t203_.stop();
    } else if (was != LapdState::Established && !t200_.running()) {
        t203_.start(timers_.t203);
    }
    if (was != state && events_.state_changed) {
        events_.state_changed(was, state);
    }
}

void LapdLink::emit(Octets frame) {
    if (knobs.drop && knobs.drop(frame)) {
        ++frames_dropped_;
        return;
    }
    if (knobs.corrupt) {
        knobs.corrupt(frame);
    }
    ++frames_sent_;
    events_.send(frame);
}

// The network sends commands with C/R 1 and responses with C/R 0; a
// terminal the other way round.
Octets LapdLink::address(bool command) const {
    return lapd::address_octets(sapi_, command != terminal_cr, tei_);
}

void LapdLink::set_busy(bool busy) {
    if (busy == own_busy_) {
        return;
    }
    own_busy_ = busy;
    if (state_ != LapdState::Established && state_ != LapdState::TimerRecovery) {
        return;
    }
    if (busy) {
        send_s(lapd::kRnr, false, false);
        return;
    }
    send_s(discarded_ ? lapd::kRej : lapd::kRr, false, false);
    reject_exception_ = discarded_;
    discarded_ = false;
}

void LapdLink::send_u(std::uint8_t control, bool command, bool pf) {
    Octets f = address(command);
    f.push_back(static_cast<std::uint8_t>(control | (pf ? lapd::kPfBitU : 0)));
    emit(std::move(f));
}

void LapdLink::send_s(std::uint8_t type, bool command, bool pf) {
    Octets f = address(command);
    // A busy receiver answers and enquires with RNR.
    f.push_back(own_busy_ && type == lapd::kRr ? lapd::kRnr : type);
    f.push_back(static_cast<std::uint8_t>(vr_ << 1 | (pf ? 1 : 0)));
    emit(std::move(f));
}

void LapdLink::send_i(std::size_t index, bool poll) {
    Octets f = address(true);
    f.push_back(static_cast<std::uint8_t>(mod(va_ + static_cast<int>(index)) << 1));
    f.push_back(static_cast<std::uint8_t>(vr_ << 1 | (poll ? 1 : 0)));
    for (std::uint8_t o : window_[index]) {
        f.push_back(o);
    }
    acknowledgement_owed_ = false;
    emit(std::move(f));
}

void LapdLink::inject_s(std::uint8_t type, bool command, bool pf, std::optional<std::uint8_t> nr) {
    Octets f = address(command);
    f.push_back(type);
    f.push_back(static_cast<std::uint8_t>(mod(nr.value_or(vr_)) << 1 | (pf ? 1 : 0)));
    emit(std::move(f));
}

void LapdLink::inject_u(std::uint8_t control, bool command, bool pf,
                        std::span<const std::uint8_t> information) {
    Octets f = address(command);
    f.push_back(static_cast<std::uint8_t>(control | (pf ? lapd::kPfBitU : 0)));
    f.insert(f.end(), information.begin(), information.end());
    emit(std::move(f));
}

void LapdLink::inject_i(std::uint8_t ns, std::uint8_t nr, bool poll,
                        std::span<const std::uint8_t> information) {
    Octets f = address(true);
    f.push_back(static_cast<std::uint8_t>(mod(ns) << 1));
    f.push_back(static_cast<std::uint8_t>(mod(nr) << 1 | (poll ? 1 : 0)));
    f.insert(f.end(), information.begin(), information.end());
    emit(std::move(f));
}

void LapdLink::send_pending() {
    if (state_ != LapdState::Established || peer_busy_) {
        return;
    }
    while (!pending_.empty() && static_cast<int>(window_.size()) < timers_.window &&
           (!room_ || room_())) {
        window_.push_back(std::move(pending_.front()));
        pending_.pop_front();
        if (to_resend_ > 0) {
            --to_resend_;
            ++retransmissions_;
        }
        send_i(window_.size() - 1, false);
        vs_ = mod(vs_ + 1);
        t203_.stop();
        if (!t200_.running()) {
            t200_.start(timers_.t200);
        }
    }
}

bool LapdLink::i_frame_may_follow() const {
    return state_ == LapdState::Established && !peer_busy_ && !pending_.empty() &&
           static_cast<int>(window_.size()) < timers_.window;
}

// An RR for the I frames taken since the last frame that carried V(R),
// unless this link lets its next I frame carry it and one may follow.
void LapdLink::acknowledge_owed() {
    if (!acknowledgement_owed_ ||
        (acknowledgement == Acknowledgement::WithNextIFrame && i_frame_may_follow())) {
        return;
    }
    send_s(lapd::kRr, false, false);
    acknowledgement_owed_ = false;
}

void LapdLink::transmit() {
    send_pending();
    // An acknowledgement left for the next I frame goes as an RR once none
    // may follow (the last of this side's frames went, or the window shut).
    if (acknowledgement == Acknowledgement::WithNextIFrame) {
        acknowledge_owed();
    }
}

bool LapdLink::nr_valid(std::uint8_t nr) const {
    return mod(nr - va_) <= mod(vs_ - va_);
}

void LapdLink::acknowledge(std::uint8_t nr) {
    while (va_ != nr && !window_.empty()) {
        window_.pop_front();
        va_ = mod(va_ + 1);
    }
}

// An N(R) received in the established state. Only an acknowledgement of
// something new restarts T200: a peer that keeps repeating an old N(R)
// must not hold off the enquiry. While the peer is busy T200 keeps running
// so that it is polled.
void LapdLink::check_acknowledgement(std::uint8_t nr) {
    if (peer_busy_) {
        acknowledge(nr);
        return;
    }
    if (nr == vs_) {
        acknowledge(nr);
        t200_.stop();
        t203_.start(timers_.t203);
    } else if (nr != va_) {
        acknowledge(nr);
        t200_.start(timers_.t200);
    }
}

void LapdLink::enquiry() {
    // RR, or RNR while this side is busy.
    send_s(lapd::kRr, true, true);
    t200_.start(timers_.t200);
}

// V(A) = N(R) and V(S) = N(R): what is still unacknowledged is sent again,
// in order, when the window and the peer allow.
void LapdLink::rewind_to(std::uint8_t nr) {
    acknowledge(nr);
    to_resend_ += window_.size();
    while (!window_.empty()) {
        pending_.push_front(std::move(window_.back()));
        window_.pop_back();
    }
    vs_ = va_;
}

void LapdLink::clear_link() {
    t200_.stop();
    t203_.stop();
    vs_ = va_ = vr_ = 0;
    rc_ = 0;
    reject_exception_ = false;
    peer_busy_ = false;
    discarded_ = false;
    acknowledgement_owed_ = false;
    to_resend_ = 0;
    window_.clear();
}

void LapdLink::reestablish(char error) {
    events_.error(error);
    clear_link();
    set_state(LapdState::TeiAssigned);
    establish();
}

void LapdLink::establish() {
    if (state_ == LapdState::Established || state_ == LapdState::TimerRecovery ||
        state_ == LapdState::AwaitingEstablishment) {
        return;
    }
    clear_link();
    set_state(LapdState::AwaitingEstablishment);
    send_u(lapd::kSabme, true, true);
    t200_.start(timers_.t200);
}

void LapdLink::release() {
    if (state_ != LapdState::Established && state_ != LapdState::TimerRecovery) {
        return;
    }
    clear_link();
    pending_.clear();
    set_state(LapdState::AwaitingRelease);
    send_u(lapd::kDisc, true, true);
    t200_.start(timers_.t200);
}

void LapdLink::reset() {
    const bool was_up = state_ != LapdState::TeiAssigned;
    clear_link();
    pending_.clear();
    set_state(LapdState::TeiAssigned);
    if (was_up && events_.released) {
        events_.released();
    }
}

void LapdLink::send_data(std::span<const std::uint8_t> message) {
    pending_.emplace_back(message.begin(), message.end());
    if (state_ == LapdState::TeiAssigned || state_ == LapdState::AwaitingRelease) {
        establish();
    }
    send_pending();
}

void LapdLink::t200_expired() {
    switch (state_) {
    case LapdState::AwaitingEstablishment:
    case LapdState::AwaitingRelease:
        if (++rc_ < timers_.n200 + 1) {
            send_u(state_ == LapdState::AwaitingEstablishment ? lapd::kSabme : lapd::kDisc, true,
                   true);
            t200_.start(timers_.t200);
        } else {
            events_.error(state_ == LapdState::AwaitingEstablishment ? mdl_error::kSabmeRetries
                                                                     : mdl_error::kDiscRetries);
            reset();
        }
        break;
    case LapdState::Established:
        // Q.921 5.6.7: T200 expiry in the established state enters timer recovery.
        rc_ = 1;
        set_state(LapdState::TimerRecovery);
        enquiry();
        break;
    case LapdState::TimerRecovery:
        if (rc_ >= timers_.n200) {
            reestablish(mdl_error::kRecoveryRetries);
        } else {
            ++rc_;
            enquiry();
        }
        break;
    default:
        break;
    }
}

void LapdLink::t203_expired() {
    if (state_ == LapdState::Established) {
        set_state(LapdState::TimerRecovery);
        enquiry();
        rc_ = 1;
    }
}

void LapdLink::receive(std::span<const std::uint8_t> frame) {
    if (frame.size() < 3) {
        events_.error(mdl_error::kFrameLength);
        return;
    }
    // The user sends commands with C/R 0.
    const bool command = (frame[0] & 0x02) == 0;
    const std::uint8_t c = frame[2];
    if ((c & 0x03) == 0x03) {
        receive_u(frame, command);
        return;
    }
    const bool established = state_ == LapdState::Established || state_ == LapdState::TimerRecovery;
    const bool supervisory = (c & 0x03) == 0x01;
    // I frames have two control octets, S frames two and nothing else.
    const bool known_s = c == lapd::kRr || c == lapd::kRnr || c == lapd::kRej;
    if (frame.size() < 4 || (supervisory && (frame.size() != 4 || !known_s))) {
        if (established) {
            reestablish(supervisory && !known_s ? mdl_error::kUndefinedFrame
                                                : mdl_error::kFrameLength);
        } else {
            events_.error(supervisory && !known_s ? mdl_error::kUndefinedFrame
                                                  : mdl_error::kFrameLength);
        }
        return;
    }
    const bool pf = (frame[3] & 1) != 0;
    const std::uint8_t nr = frame[3] >> 1;
    if (!established) {
        // Q.921 5.4: an unsolicited command with P 1 is answered with DM F 1.
        if (command && pf && state_ == LapdState::TeiAssigned) {
            send_u(lapd::kDm, false, true);
        }
        return;
    }
    if (!supervisory && frame.size() - 4 > lapd::kN201Octets) {
        reestablish(mdl_error::kInformationTooLong);
        return;
    }
    if (!nr_valid(nr)) {
        reestablish(mdl_error::kNrError);
        return;
    }
    if (supervisory) {
        receive_s(frame, command);
    } else {
        receive_i(frame);
    }
}

void LapdLink::receive_u(std::span<const std::uint8_t> frame, bool command) {
    const std::uint8_t c = frame[2];
    const std::uint8_t type = c & static_cast<std::uint8_t>(~lapd::kPfBitU);
    const bool pf = (c & lapd::kPfBitU) != 0;
    const bool established = state_ == LapdState::Established || state_ == LapdState::TimerRecovery;
    const bool bare =
        type == lapd::kSabme || type == lapd::kDisc || type == lapd::kUa || type == lapd::kDm;
    if (bare && frame.size() != 3) {
        // These frames carry no information field.
        if (established) {
            reestablish(mdl_error::kFrameLength);
        } else {
            events_.error(mdl_error::kFrameLength);
        }
        return;
    }
    switch (type) {
    case lapd::kSabme: {
        if (knobs.ignore_sabme) {
            return;
        }
        if (state_ == LapdState::AwaitingRelease) {
            // DISC sent, SABME received (a collision of different commands): DM,
            // and the release goes on.
            send_u(lapd::kDm, false, pf);
            return;
        }
        send_u(lapd::kUa, false, pf);
        const bool had = established;
        if (had) {
            events_.error(mdl_error::kPeerReestablish);
        }
        clear_link();
        set_state(LapdState::Established);
        if (!had && events_.established) {
            events_.established();
        }
        send_pending();
        return;
    }
    case lapd::kDisc:
        if (state_ == LapdState::TeiAssigned || state_ == LapdState::AwaitingEstablishment) {
            // In the second case SABME was sent and DISC received (a
            // collision of different commands): DM, and the establishment
            // goes on.
            send_u(lapd::kDm, false, pf);
            return;
        }
        send_u(lapd::kUa, false, pf);
        clear_link();
        pending_.clear();
        set_state(LapdState::TeiAssigned);
        events_.released();
        return;
    case lapd::kUa:
        if (state_ == LapdState::AwaitingEstablishment && pf) {
            t200_.stop();
            rc_ = 0;
            set_state(LapdState::Established);
            events_.established();
            send_pending();
        } else if (state_ == LapdState::AwaitingRelease && pf) {
            clear_link();
            set_state(LapdState::TeiAssigned);
            events_.released();
        } else {
            events_.error(pf ? mdl_error::kUaF1 : mdl_error::kUaF0);
        }
        return;
    case lapd::kDm:
        if (state_ == LapdState::AwaitingEstablishment || state_ == LapdState::AwaitingRelease) {
            if (pf) {
                clear_link();
                pending_.clear();
                set_state(LapdState::TeiAssigned);
                events_.released();
            }
        } else if (state_ == LapdState::Established && pf) {
            // Unsolicited: reported, and the link stays.
            events_.error(mdl_error::kDmF1);
        } else if (established) {
            reestablish(pf ? mdl_error::kDmF1 : mdl_error::kDmF0);
        }
        return;
    case lapd::kFrmr:
        if (established) {
            reestablish(mdl_error::kFrmr);
        }
        return;
    case lapd::kXid:
        if (command) {
            send_u(lapd::kXid, false, pf);
        }
        return;
    case lapd::kUi:
        // Unacknowledged information goes to the broadcast TEI only.
        return;
    default:
        if (established) {
            reestablish(mdl_error::kUndefinedFrame);
        } else {
            events_.error(mdl_error::kUndefinedFrame);
        }
        return;
    }
}

void LapdLink::receive_i(std::span<const std::uint8_t> frame) {
    const std::uint8_t ns = frame[2] >> 1;
    const bool poll = (frame[3] & 1) != 0;
    const std::uint8_t nr = frame[3] >> 1;
    if (state_ == LapdState::Established) {
        check_acknowledgement(nr);
    } else {
        acknowledge(nr);
    }
    if (own_busy_) {
        // Busy: the information is discarded; the peer sends it again
        // once the busy condition clears.
        discarded_ = true;
        if (poll) {
            send_s(lapd::kRnr, false, true);
        }
        send_pending();
        return;
    }
    if (ns != vr_) {
        // Out of sequence: the information is discarded.
        if (!reject_exception_) {
            reject_exception_ = true;
            send_s(lapd::kRej, false, poll);
        } else if (poll) {
            send_s(lapd::kRr, false, true);
        }
        send_pending();
        return;
    }
    vr_ = mod(vr_ + 1);
    reject_exception_ = false;
    acknowledgement_owed_ = !knobs.withhold_acks;
    if (poll) {
        send_s(lapd::kRr, false, true);
        acknowledgement_owed_ = false;
    }
    events_.data(frame.subspan(4));
    if (state_ != LapdState::Established && state_ != LapdState::TimerRecovery) {
        return; // the message released or reset the link
    }
    send_pending();
    // No I frame could carry V(R) (none waiting, window full, peer busy,
    // timer recovery, or the transmitter still busy with the frame before):
    // RR does, unless the next I frame is to carry it.
    acknowledge_owed();
}

void LapdLink::receive_s(std::span<const std::uint8_t> frame, bool command) {
    const std::uint8_t type = frame[2];
    const bool pf = (frame[3] & 1) != 0;
    const std::uint8_t nr = frame[3] >> 1;
    peer_busy_ = type == lapd::kRnr;
    if (command && pf) {
        send_s(lapd::kRr, false, true);
    }
    if (state_ == LapdState::TimerRecovery) {
        if (command || !pf) {
            acknowledge(nr);
            return;
        }
        // The answer to our enquiry: V(S) goes back to N(R).
        rc_ = 0;
        set_state(LapdState::Established);
        rewind_to(nr);
        if (peer_busy_) {
            // Still busy: nothing is sent and the peer is polled again.
            t203_.stop();
            t200_.start(timers_.t200);
            return;
        }
        t200_.stop();
        t203_.start(timers_.t203);
        send_pending();
        return;
    }
    if (!command && pf) {
        events_.error(mdl_error::kSupervisoryF1);
    }
    if (type == lapd::kRnr) {
        acknowledge(nr);
        t203_.stop();
        t200_.start(timers_.t200);
        return;
    }
    if (type == lapd::kRej) {
        rewind_to(nr);
        t200_.stop();
        t203_.start(timers_.t203);
    } else {
        check_acknowledgement(nr);
    }
    send_pending();
}

} // namespace orva::models
