#include "orva/models/lapb.h"

#include <algorithm>
#include <utility>

namespace orva::models::lapb {

namespace {

constexpr std::uint8_t mod8(int v) {
    return static_cast<std::uint8_t>(v & 7);
}

// The FRMR reasons (the W, X, Y and Z bits of its third octet).
constexpr std::uint8_t kUndefined = 0x01;
constexpr std::uint8_t kInfoNotPermitted = 0x02;
constexpr std::uint8_t kInfoTooLong = 0x04;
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
    if (parameters_.k < 1 || parameters_.k > 7) {
        parameters_.k = 7;
    }
}

std::uint8_t Link::own_address() const {
    return role_ == Role::Dte ? kAddressA : kAddressB;
}
std::uint8_t Link::remote_address() const {
    return role_ == Role::Dte ? kAddressB : kAddressA;
}

void Link::command(std::uint8_t c, std::span<const std::uint8_t> info) {
    Octets frame(2 + info.size());
    frame[0] = remote_address();
    frame[1] = c;
    std::copy(info.begin(), info.end(), frame.begin() + 2);
    send_(frame);
}

void Link::response(std::uint8_t c) {
    send_(Octets{own_address(), c});
}

void Link::supervisory(bool is_command, bool pf) {
    const auto c = static_cast<std::uint8_t>((busy_ ? control::kRnr : control::kRr) |
                                             (pf ? control::kPf : 0) | vr_ << 5);
    ack_pending_ = false;
    if (is_command) {
        command(c);
    } else {
        response(c);
    }
}

void Link::enter(State state) {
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
    if (changed_) {
        changed_(state);
    }
}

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

void Link::establish() {
    reset_variables();
    retries_ = 0;
    command(control::kSabm | control::kPf);
    start_t1();
    enter(State::LinkSetup);
}

void Link::release() {
    retries_ = 0;
    polling_ = false;
    command(control::kDisc | control::kPf);
    start_t1();
    enter(State::Disconnecting);
}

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
    if (state_ == State::Connected) {
        supervisory(false, false);
    }
}

void Link::link_up_from_remote(bool pf) {
    const bool was_up = state_ == State::Connected || state_ == State::FrameReject;
    response(control::kUa | (pf ? control::kPf : 0));
    reset_variables();
    stop_t1();
    if (was_up) {
        ++counters_.resets;
    }
    enter(State::Connected);
    push_out();
}

void Link::frame_reject(std::uint8_t rejected_control, bool is_command, std::uint8_t why) {
    frmr_info_ = {rejected_control,
                  static_cast<std::uint8_t>(vr_ << 5 | (is_command ? 0 : 0x10) | vs_ << 1), why};
    ++counters_.frmr_sent;
    send_(Octets{own_address(), control::kFrmr, frmr_info_[0], frmr_info_[1], frmr_info_[2]});
    retries_ = 0;
    polling_ = false;
    start_t1();
    enter(State::FrameReject);
}

bool Link::acknowledge(std::uint8_t nr) {
    const int acked = mod8(nr - va_);
    if (acked > mod8(vs_ - va_)) {
        return false;
    }
    for (int i = 0; i < acked; ++i) {
        window_.pop_front();
    }
    va_ = nr;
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
           window_.size() < static_cast<std::size_t>(parameters_.k)) {
        Octets info = std::move(pending_.front());
        pending_.pop_front();
        command(static_cast<std::uint8_t>(vs_ << 1 | vr_ << 5), info);
        ack_pending_ = false;
        window_.push_back(std::move(info));
        vs_ = mod8(vs_ + 1);
        ++counters_.i_sent;
        if (t1_at_ < 0) {
            start_t1();
        }
    }
}

void Link::advance(std::int64_t now) {
    now_ = now;
    while (t1_at_ >= 0 && t1_at_ <= now_) {
        stop_t1();
        on_t1();
    }
}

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
        command(control::kSabm | control::kPf);
        break;
    case State::Disconnecting:
        if (retries_ > parameters_.n2) {
            enter(State::Disconnected);
            return;
        }
        command(control::kDisc | control::kPf);
        break;
    case State::FrameReject:
        if (retries_ > parameters_.n2) {
            establish();
            return;
        }
        send_(Octets{own_address(), control::kFrmr, frmr_info_[0], frmr_info_[1], frmr_info_[2]});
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
        polling_ = true;
        supervisory(true, true);
        break;
    }
    start_t1();
}

void Link::receive(std::span<const std::uint8_t> frame) {
    if (frame.size() < 2 || (frame[0] != own_address() && frame[0] != remote_address())) {
        ++counters_.ignored;
        return;
    }
    const bool is_command = frame[0] == own_address();
    const std::uint8_t c = frame[1];
    if ((c & 1) == 0) {
        if (!is_command) {
            ++counters_.ignored; // an I frame is always a command
            return;
        }
        on_information(frame, is_command);
    } else if ((c & 3) == 1) {
        if (state_ != State::Connected) {
            if (state_ == State::Disconnected && is_command && (c & control::kPf)) {
                response(control::kDm | control::kPf);
            }
            return;
        }
        if (frame.size() > 2) {
            frame_reject(c, is_command, kUndefined | kInfoNotPermitted);
            return;
        }
        on_supervisory(c, is_command);
    } else {
        on_unnumbered(c, frame.size() - 2, is_command);
    }
}

void Link::on_information(std::span<const std::uint8_t> frame, bool is_command) {
    const std::uint8_t c = frame[1];
    const bool p = (c & control::kPf) != 0;
    if (state_ != State::Connected) {
        if (state_ == State::Disconnected && p) {
            response(control::kDm | control::kPf);
        }
        return;
    }
    const std::span<const std::uint8_t> info = frame.subspan(2);
    if (info.size() > parameters_.n1) {
        frame_reject(c, is_command, kInfoTooLong);
        return;
    }
    if (!acknowledge(static_cast<std::uint8_t>(c >> 5))) {
        frame_reject(c, is_command, kInvalidNr);
        return;
    }
    const std::uint8_t ns = (c >> 1) & 7;
    if (busy_) {
        supervisory(false, p); // RNR: the frame is dropped, the remote sends it again
        push_out();
        return;
    }
    if (ns != vr_) {
        if (!reject_sent_) {
            reject_sent_ = true;
            ++counters_.rej_sent;
            response(static_cast<std::uint8_t>(control::kRej | (p ? control::kPf : 0) | vr_ << 5));
        } else if (p) {
            supervisory(false, true);
        }
        push_out();
        return;
    }
    vr_ = mod8(vr_ + 1);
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
    push_out();
    if (ack_pending_ && !withhold_) {
        supervisory(false, false);
    }
}

void Link::on_supervisory(std::uint8_t c, bool is_command) {
    const bool pf = (c & control::kPf) != 0;
    const auto nr = static_cast<std::uint8_t>(c >> 5);
    const std::uint8_t type = c & 0x0F;
    if (type != control::kRr && type != control::kRnr && type != control::kRej) {
        frame_reject(c, is_command, kUndefined);
        return;
    }
    if (!acknowledge(nr)) {
        frame_reject(c, is_command, kInvalidNr);
        return;
    }
    remote_busy_ = type == control::kRnr;
    if (is_command && pf) {
        supervisory(false, true);
    }
    if (!is_command && pf && polling_) {
        polling_ = false;
        retries_ = 0;
        stop_t1();
        retransmit_from(nr);
    } else if (type == control::kRej && !polling_) {
        retransmit_from(nr);
    }
    if (remote_busy_ && t1_at_ < 0) {
        start_t1();
    }
    push_out();
    if (window_.empty() && !remote_busy_ && !polling_) {
        stop_t1();
        retries_ = 0;
    }
}

void Link::on_unnumbered(std::uint8_t c, std::size_t info_octets, bool is_command) {
    const bool pf = (c & control::kPf) != 0;
    const auto type = static_cast<std::uint8_t>(c & ~control::kPf);
    const bool up = state_ == State::Connected || state_ == State::FrameReject;
    const bool known =
        is_command ? (type == control::kSabm || type == control::kDisc)
                   : (type == control::kUa || type == control::kDm || type == control::kFrmr);
    if (!known || (type != control::kFrmr && info_octets > 0)) {
        if (state_ == State::Connected) {
            frame_reject(c, is_command, known ? kUndefined | kInfoNotPermitted : kUndefined);
        } else {
            ++counters_.ignored;
        }
        return;
    }
    switch (type) {
    case control::kSabm:
        if (state_ == State::Disconnecting) {
            response(control::kDm | (pf ? control::kPf : 0));
        } else {
            link_up_from_remote(pf);
        }
        return;
    case control::kDisc:
        if (state_ == State::Disconnected || state_ == State::LinkSetup) {
            response(control::kDm | (pf ? control::kPf : 0));
        } else {
            response(control::kUa | (pf ? control::kPf : 0));
        }
        if (state_ != State::Disconnected) {
            enter(State::Disconnected);
        }
        return;
    case control::kUa:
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
