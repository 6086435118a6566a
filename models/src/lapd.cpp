#include "orva/models/lapd.h"

namespace orva::models {

namespace {
constexpr std::uint8_t mod(int v) { return static_cast<std::uint8_t>(v & 0x7f); }
} // namespace

const char* lapd_state_name(LapdState state) {
    switch (state) {
    case LapdState::TeiAssigned:
        return "tei-assigned";
    case LapdState::AwaitingEstablishment:
        return "awaiting-establishment";
    case LapdState::AwaitingRelease:
        return "awaiting-release";
    case LapdState::Established:
        return "established";
    case LapdState::TimerRecovery:
        return "timer-recovery";
    }
    return "unknown";
}

LapdLink::LapdLink(kernel::Kernel& kernel, std::uint8_t sapi, std::uint8_t tei, LapdTimers timers,
                   LapdEvents events)
    : kernel_(kernel), sapi_(sapi), tei_(tei), timers_(timers), events_(std::move(events)),
      t200_(kernel, [this] { t200_expired(); }), t203_(kernel, [this] { t203_expired(); }) {}

void LapdLink::set_state(LapdState state) { state_ = state; }

// The network sends commands with C/R 1 and responses with C/R 0.
void LapdLink::send_u(std::uint8_t control, bool command, bool pf) {
    Octets f = lapd::address_octets(sapi_, command, tei_);
    f.push_back(static_cast<std::uint8_t>(control | (pf ? lapd::kPfBitU : 0)));
    events_.send(f);
}

void LapdLink::send_s(std::uint8_t type, bool command, bool pf) {
    Octets f = lapd::address_octets(sapi_, command, tei_);
    f.push_back(type);
    f.push_back(static_cast<std::uint8_t>(vr_ << 1 | (pf ? 1 : 0)));
    events_.send(f);
}

void LapdLink::send_i(std::size_t index, bool poll) {
    Octets f = lapd::address_octets(sapi_, true, tei_);
    f.push_back(static_cast<std::uint8_t>(mod(va_ + static_cast<int>(index)) << 1));
    f.push_back(static_cast<std::uint8_t>(vr_ << 1 | (poll ? 1 : 0)));
    for (std::uint8_t o : window_[index]) {
        f.push_back(o);
    }
    events_.send(f);
}

void LapdLink::send_pending() {
    if (state_ != LapdState::Established || peer_busy_) {
        return;
    }
    while (!pending_.empty() && static_cast<int>(window_.size()) < timers_.window) {
        window_.push_back(std::move(pending_.front()));
        pending_.pop_front();
        send_i(window_.size() - 1, false);
        vs_ = mod(vs_ + 1);
        t203_.stop();
        if (!t200_.running()) {
            t200_.start(timers_.t200);
        }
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

void LapdLink::restart_t200_or_t203() {
    if (va_ == vs_) {
        t200_.stop();
        t203_.start(timers_.t203);
    } else {
        t200_.start(timers_.t200);
    }
}

void LapdLink::enquiry() {
    // The network side is never busy itself, so its enquiry is always RR.
    send_s(lapd::kRr, true, true);
    t200_.start(timers_.t200);
}

void LapdLink::retransmit_from(std::uint8_t nr) {
    acknowledge(nr);
    // Everything from V(A) goes again, in order.
    for (std::size_t i = 0; i < window_.size(); ++i) {
        send_i(i, false);
        ++retransmissions_;
    }
    if (!window_.empty()) {
        t200_.start(timers_.t200);
    }
}

void LapdLink::clear_link() {
    t200_.stop();
    t203_.stop();
    vs_ = va_ = vr_ = 0;
    rc_ = 0;
    reject_exception_ = false;
    peer_busy_ = false;
    window_.clear();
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
            events_.error(state_ == LapdState::AwaitingEstablishment ? 'G' : 'H');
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
            events_.error('I');
            clear_link();
            set_state(LapdState::TeiAssigned);
            establish();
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
        rc_ = 0;
        set_state(LapdState::TimerRecovery);
        enquiry();
        rc_ = 1;
    }
}

void LapdLink::receive(std::span<const std::uint8_t> frame) {
    // The user sends commands with C/R 0.
    const bool command = (frame[0] & 0x02) == 0;
    const std::uint8_t c = frame[2];
    if ((c & 0x01) == 0 || (c & 0x03) == 0x01) {
        // I and S frames have two control octets.
        if (frame.size() < 4) {
            events_.error('N');
            return;
        }
    }
    const bool established =
        state_ == LapdState::Established || state_ == LapdState::TimerRecovery;

    if ((c & 0x03) == 0x03) {
        const std::uint8_t type = c & static_cast<std::uint8_t>(~lapd::kPfBitU);
        const bool pf = (c & lapd::kPfBitU) != 0;
        switch (type) {
        case lapd::kSabme: {
            send_u(lapd::kUa, false, pf);
            const bool had = established;
            clear_link();
            set_state(LapdState::Established);
            t203_.start(timers_.t203);
            if (!had && events_.established) {
                events_.established();
            }
            send_pending();
            return;
        }
        case lapd::kDisc:
            if (state_ == LapdState::TeiAssigned) {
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
                set_state(LapdState::Established);
                t203_.start(timers_.t203);
                events_.established();
                send_pending();
            } else if (state_ == LapdState::AwaitingRelease && pf) {
                clear_link();
                set_state(LapdState::TeiAssigned);
                events_.released();
            } else {
                events_.error(pf ? 'C' : 'D');
            }
            return;
        case lapd::kDm:
            if (state_ == LapdState::AwaitingEstablishment || state_ == LapdState::AwaitingRelease) {
                if (pf) {
                    clear_link();
                    set_state(LapdState::TeiAssigned);
                    events_.released();
                }
            } else if (established) {
                events_.error(pf ? 'B' : 'E');
                clear_link();
                set_state(LapdState::TeiAssigned);
                establish();
            }
            return;
        case lapd::kFrmr:
            if (established) {
                events_.error('K');
                clear_link();
                set_state(LapdState::TeiAssigned);
                establish();
            }
            return;
        case lapd::kXid:
            return;
        default:
            break;
        }
        // An undefined control field: frame reject, then a fresh start.
        if (established) {
            Octets f = lapd::address_octets(sapi_, false, tei_);
            f.push_back(lapd::kFrmr);
            f.push_back(c);
            f.push_back(0);
            f.push_back(static_cast<std::uint8_t>(vs_ << 1));
            f.push_back(static_cast<std::uint8_t>(vr_ << 1 | (command ? 0 : 1)));
            f.push_back(0x01); // W: control field undefined
            events_.send(f);
            events_.error('L');
            clear_link();
            set_state(LapdState::TeiAssigned);
            establish();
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
    if (!nr_valid(nr)) {
        events_.error('J');
        clear_link();
        set_state(LapdState::TeiAssigned);
        establish();
        return;
    }

    if ((c & 0x01) == 0) {
        if (frame.size() - 4 > lapd::kN201Octets) {
            events_.error('O');
            return;
        }
        const std::uint8_t ns = c >> 1;
        if (ns == vr_) {
            vr_ = mod(vr_ + 1);
            reject_exception_ = false;
            events_.data(frame.subspan(4));
            if (pf || pending_.empty() || state_ == LapdState::TimerRecovery) {
                send_s(lapd::kRr, false, pf);
            }
        } else if (!reject_exception_) {
            reject_exception_ = true;
            send_s(lapd::kRej, false, pf);
        } else if (pf) {
            send_s(lapd::kRr, false, true);
        }
        if (state_ == LapdState::Established) {
            acknowledge(nr);
            restart_t200_or_t203();
        } else {
            acknowledge(nr);
        }
        send_pending();
        return;
    }

    const std::uint8_t type = c;
    peer_busy_ = type == lapd::kRnr;
    if (command && pf) {
        send_s(lapd::kRr, false, true);
    }
    if (state_ == LapdState::TimerRecovery) {
        if (!command && pf) {
            // The answer to our enquiry: recover from N(R).
            t200_.stop();
            set_state(LapdState::Established);
            retransmit_from(nr);
            if (window_.empty()) {
                t203_.start(timers_.t203);
            }
            send_pending();
        } else {
            acknowledge(nr);
        }
        return;
    }
    if (!command && pf) {
        events_.error('A');
    }
    if (type == lapd::kRej) {
        t200_.stop();
        retransmit_from(nr);
        if (window_.empty()) {
            t203_.start(timers_.t203);
        }
    } else {
        acknowledge(nr);
        restart_t200_or_t203();
    }
    send_pending();
}

} // namespace orva::models
