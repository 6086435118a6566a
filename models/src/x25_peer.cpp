/*
 * Runs one end of an X.25 link, as DTE or DCE, with its logical channels on top of LAPB and HDLC
 * framing. Octets given to exchange pass through the decoder and the link to on_packet, which
 * settles restarts first and then passes call packets to on_call_packet and the others to
 * on_flow_packet. Outgoing packets pass through put to the link and the encoder, from which
 * exchange fills its output. Time moves only by the octets counted in exchange and idle, and
 * run_timers works on that clock. States with Dce in their names mean that this side awaits an
 * answer, whichever role it plays.
 */
#include "orva/models/x25_peer.h"

#include <algorithm>
#include <stdexcept>

namespace orva::models::x25 {

namespace {

// The clock counts 8000 octets a second, the rate of a 64 kbit/s line, so 160 octets move it by 20
// ms.
constexpr std::int64_t kUnitsPerOctet = kSecond / 8000;

// Holds for negative differences too, which the sequence arithmetic relies on: 1 - 6 is -5, and -5
// & 7 is 3.
constexpr std::uint8_t mod8(int v) {
    return static_cast<std::uint8_t>(v & 7);
}

// log2 of a packet size of 16 to 4096 octets, or 0 for another size.
int size_log2(int size) {
    // 128 gives 7; 100 matches no step and gives 0, which the constructor refuses.
    for (int l = 4; l <= 12; ++l) {
        if (size == 1 << l) {
            return l;
        }
    }
    return 0;
}

hdlc::Config framing(const Options& options) {
    hdlc::Config config;
    // Longer than N1 allows, so that LAPB judges the length.
    config.max_frame_octets = 2 * options.link.n1 + 8;
    return config;
}

bool is_call_packet(Type type) {
    return type == Type::CallRequest || type == Type::CallAccepted || type == Type::ClearRequest ||
           type == Type::ClearConfirmation;
}

} // namespace

// Good frames go from the decoder to link_, whose callbacks give frames to the encoder and bring
// packets and state changes back here. The callbacks hold `this`, so a Peer must stay at its
// address. Options out of range end in an exception.
Peer::Peer(const Options& options)
    : options_(options), encoder_(framing(options)),
      decoder_(framing(options),
               [this](std::span<const std::uint8_t> frame, hdlc::FrameStatus status) {
                   if (status == hdlc::FrameStatus::Good) {
                       link_.receive(frame);
                   } else {
                       ++counters_.bad_frames;
                   }
               }),
      link_(
          options.role == Role::Dte ? lapb::Role::Dte : lapb::Role::Dce, options.link,
          [this](const Octets& frame) { encoder_.frame(frame); },
          [this](std::span<const std::uint8_t> info) { on_packet(info); },
          [this](lapb::State state) { on_link(state); }) {
    if (size_log2(options.packet_size) == 0 || size_log2(options.max_packet_size) == 0 ||
        options.packet_size > options.max_packet_size) {
        throw std::invalid_argument("an X.25 packet size is a power of two from 16 to 4096");
    }
    if (options.window < 1 || options.window > 7) {
        throw std::invalid_argument("an X.25 window (modulo 8) is 1 to 7");
    }
    if (options.channels < 1 || options.lowest_channel < 1 ||
        options.lowest_channel + options.channels - 1 > 4095) {
        throw std::invalid_argument("X.25 logical channels are 1 to 4095");
    }
    // A data packet has three header octets, so packets of 128 need an N1 of at least 131.
    if (options.link.n1 < static_cast<std::size_t>(options.max_packet_size) + 3) {
        throw std::invalid_argument("the LAPB N1 must hold the largest packet");
    }
    // With lowest_channel 1 and 4 channels these are 1 to 4; on_packet treats other numbers as
    // unassigned.
    for (int i = 0; i < options.channels; ++i) {
        channels_[static_cast<std::uint16_t>(options.lowest_channel + i)] = {};
    }
    for (auto& [lcn, c] : channels_) {
        to_ready(c);
    }
}

void Peer::exchange(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    // The link is set up at the first exchange, not in the constructor. A DTE always does so, a
    // DCE only with establish_link.
    if (!started_) {
        started_ = true;
        if (options_.establish_link || dte()) {
            link_.establish();
        }
    }
    // Input is taken before the clock moves, so an answer in this block still stops a timer that
    // would expire within it. The output is read last, after the input and the timers have had
    // their chance to produce frames.
    decoder_.push(in);
    now_ += static_cast<std::int64_t>(in.size()) * kUnitsPerOctet;
    link_.advance(now_);
    run_timers();
    encoder_.read(out);
}

// Lets time pass without traffic. Timers can fire and hand over frames, but none is read from the
// encoder until the next exchange.
void Peer::idle(std::size_t octets) {
    now_ += static_cast<std::int64_t>(octets) * kUnitsPerOctet;
    link_.advance(now_);
    run_timers();
}

std::int64_t Peer::next_timer() const {
    std::int64_t next = link_.next_timer();
    // A negative time means not running and must not win the comparison: with next at -1 and a
    // timer at 500 the result is 500, and with no timer running it stays negative.
    const auto earlier = [&next](std::int64_t at) {
        if (at >= 0 && (next < 0 || at < next)) {
            next = at;
        }
    };
    earlier(t10_at_);
    for (const auto& [lcn, c] : channels_) {
        earlier(c.timer_at);
    }
    return next;
}

Channel* Peer::find(std::uint16_t lcn) {
    auto it = channels_.find(lcn);
    return it == channels_.end() ? nullptr : &it->second;
}

const Channel* Peer::channel(std::uint16_t lcn) const {
    auto it = channels_.find(lcn);
    return it == channels_.end() ? nullptr : &it->second;
}

Packet Peer::header(Type type, std::uint16_t lcn) const {
    Packet p;
    p.type = type;
    p.lcn = lcn;
    return p;
}

// With the link down the packet is dropped, neither counted nor logged, and the caller gets no
// sign of it.
void Peer::put(Packet p) {
    if (!link_.connected()) {
        return; // the packet layer restarts when the link comes back
    }
    ++counters_.packets_out;
    // Encoding comes before the move into the log, which takes p's contents. In the log, false
    // marks a packet sent and true one received.
    link_.send(encode(p));
    log_.push_back({false, std::move(p)});
}

// A DCE's cause goes out as given. A DTE's is replaced if it is below 0x80, so callers can pass
// one cause for both roles.
std::uint8_t Peer::own_cause(std::uint8_t cause) const {
    // A DTE's causes are 0 or, with the top bit, its own.
    return dte() && cause < 0x80 ? cause::kDteOriginated : cause;
}

void Peer::packet_layer_ready() {
    // called_ turns true only when a call request was made, so an attempt that found no free
    // channel is repeated the next time the packet layer gets ready.
    if (options_.call_when_ready && !called_) {
        called_ = call(*options_.call_when_ready).has_value();
    }
}

void Peer::diagnose(std::uint8_t code, std::span<const std::uint8_t> octets) {
    if (dte()) {
        return; // only the DCE sends diagnostic packets
    }
    Packet d = header(Type::Diagnostic, 0);
    d.diagnostic = code;
    // At most the three header octets of the packet at fault, and fewer if it was shorter.
    const auto e = octets.first(std::min<std::size_t>(3, octets.size()));
    d.explanation.assign(e.begin(), e.end());
    ++counters_.diagnostics;
    put(std::move(d));
}

// ---- channel state

void Peer::discard(Channel& c) {
    // Only waiting data packets count as discarded, not interrupts or a half-assembled message.
    // Complete messages already in c.messages are kept.
    counters_.data_discarded += c.out.size();
    c.out.clear();
    c.interrupts_out.clear();
    c.assembling.clear();
    c.assembling_open = false;
}

// Both ends must count from 0 again together, so this belongs with a reset, a clear or a restart.
// c.busy is left alone: after a reset, acknowledge still answers with RNR if it was set.
void Peer::restart_window(Channel& c) {
    discard(c);
    c.vs = c.vr = c.pr_sent = c.remote_pr = 0;
    c.remote_busy = false;
    c.interrupt_out = false;
    c.interrupt_in = false;
}

// Puts the sizes and windows back to the options' values, so it must come before negotiate, not
// after. Received messages stay until the next call on the channel begins.
void Peer::to_ready(Channel& c) {
    restart_window(c);
    c.state = CallState::Ready;
    c.flow = FlowState::Ready;
    c.timer_at = -1;
    c.busy = false;
    c.packet_size_out = c.packet_size_in = options_.packet_size;
    c.window_out = c.window_in = options_.window;
}

// link_up_ tells a first Connected from one that follows a link reset. States other than the two
// tested here change nothing.
void Peer::on_link(lapb::State state) {
    if (state == lapb::State::Connected) {
        // After a link reset the calls go on; after the link was down the
        // packet layer starts again.
        if (!link_up_ && options_.restart_on_link_up) {
            restart();
        }
        link_up_ = true;
        return;
    }
    if (state == lapb::State::Disconnected) {
        link_up_ = false;
        // Calls end with the link. A restart under way ends too, as its answer can no longer come,
        // and its timer must not fire.
        for (auto& [lcn, c] : channels_) {
            to_ready(c);
        }
        restart_state_ = RestartState::Ready;
        t10_at_ = -1;
    }
}

// ---- knobs

void Peer::restart(std::uint8_t why, std::uint8_t diag) {
    // A restart ends the calls on all channels at once, so no clear packets are sent. Until it is
    // answered, on_packet acts only on restart packets.
    for (auto& [lcn, c] : channels_) {
        to_ready(c);
    }
    Packet p = header(Type::RestartRequest, 0);
    p.cause = own_cause(why);
    p.diagnostic = diag;
    put(std::move(p));
    restart_state_ = RestartState::DceRestarting;
    // One field serves both roles: the deadline is T20 for a DTE and T10 for a DCE.
    t10_at_ = now_ + (dte() ? options_.timers.t20 : options_.timers.t10);
}

std::optional<std::uint16_t> Peer::call(const std::string& called, const Facilities& facilities,
                                        std::span<const std::uint8_t> user_data) {
    if (!link_.connected() || restart_state_ != RestartState::Ready) {
        return std::nullopt;
    }
    // The search runs from the highest number down: with channels 1 to 4 all ready, the call gets
    // 4.
    for (auto it = channels_.rbegin(); it != channels_.rend(); ++it) {
        Channel& c = it->second;
        if (c.state != CallState::Ready) {
            continue;
        }
        // Removes values that an earlier failed negotiate may have left, so the proposal starts
        // from the options.
        to_ready(c);
        // The peer calls: the first of each pair is towards it.
        if (!negotiate(c, facilities, true)) {
            return std::nullopt;
        }
        c.messages.clear();
        c.interrupts.clear();
        c.called = called;
        c.calling = options_.address;
        c.call_user_data.assign(user_data.begin(), user_data.end());
        Packet p = header(Type::CallRequest, it->first);
        p.has_addresses = p.has_facilities = true;
        p.called = called;
        p.calling = options_.address;
        p.facilities = facilities;
        p.user_data = c.call_user_data;
        put(std::move(p));
        c.state = CallState::DceWaiting;
        c.timer_at = now_ + (dte() ? options_.timers.t21 : options_.timers.t11);
        // The number comes back as soon as the request is made. send refuses the channel until
        // on_call_packet has moved it to DataTransfer.
        return it->first;
    }
    return std::nullopt;
}

bool Peer::send(std::uint16_t lcn, std::span<const std::uint8_t> data, bool q) {
    Channel* c = find(lcn);
    if (c == nullptr || c->state != CallState::DataTransfer) {
        return false;
    }
    const auto size = static_cast<std::size_t>(c->packet_size_out);
    std::size_t at = 0;
    // The body runs at least once, so an empty message still makes one empty packet. With 300
    // octets and a size of 128 the packets hold 128, 128 and 44, with M set on the first two. All
    // carry the same q, as on_data refuses a change of Q within a message.
    do {
        const std::size_t n = std::min(size, data.size() - at);
        const auto piece = data.subspan(at, n);
        at += n;
        c->out.push_back({Octets(piece.begin(), piece.end()), at < data.size(), q});
    } while (at < data.size());
    // True means queued: pump sends what the window allows and the rest waits.
    pump(lcn, *c);
    return true;
}

bool Peer::interrupt(std::uint16_t lcn, std::span<const std::uint8_t> data) {
    Channel* c = find(lcn);
    if (c == nullptr || c->state != CallState::DataTransfer || c->flow != FlowState::Ready ||
        data.empty() || data.size() > kMaxInterruptData) {
        return false;
    }
    // Only one interrupt may be unconfirmed at a time. Further ones wait in order, and each
    // confirmation lets on_flow_packet send the next.
    if (c->interrupt_out) {
        c->interrupts_out.emplace_back(data.begin(), data.end());
        return true;
    }
    Packet p = header(Type::Interrupt, lcn);
    p.user_data.assign(data.begin(), data.end());
    put(std::move(p));
    c->interrupt_out = true;
    return true;
}

// The call goes on, but queued data and half-assembled messages are lost. Called during a reset,
// it sends another request and starts the timer afresh.
bool Peer::reset(std::uint16_t lcn, std::uint8_t why, std::uint8_t diag) {
    Channel* c = find(lcn);
    if (c == nullptr || c->state != CallState::DataTransfer) {
        return false;
    }
    restart_window(*c);
    Packet p = header(Type::ResetRequest, lcn);
    p.cause = own_cause(why);
    p.diagnostic = diag;
    put(std::move(p));
    c->flow = FlowState::DceResetting;
    c->timer_at = now_ + (dte() ? options_.timers.t22 : options_.timers.t12);
    return true;
}

// A call of our own that is still unanswered can be cleared as well; an idle channel or one
// already clearing is refused.
bool Peer::clear(std::uint16_t lcn, std::uint8_t why, std::uint8_t diag) {
    Channel* c = find(lcn);
    if (c == nullptr || c->state == CallState::Ready || c->state == CallState::DceClearing) {
        return false;
    }
    clear_indication(lcn, *c, why, diag);
    return true;
}

// Does not test the state, so accept_call and error_clear can use it on a Ready channel. A reset
// under way is given up: its flow state is undone and its deadline replaced by that of the
// clearing.
void Peer::clear_indication(std::uint16_t lcn, Channel& c, std::uint8_t why, std::uint8_t diag) {
    restart_window(c);
    Packet p = header(Type::ClearRequest, lcn);
    p.cause = own_cause(why);
    p.diagnostic = diag;
    put(std::move(p));
    c.state = CallState::DceClearing;
    c.flow = FlowState::Ready;
    c.timer_at = now_ + (dte() ? options_.timers.t23 : options_.timers.t13);
}

void Peer::withhold_acknowledgements(bool withhold) {
    withhold_ = withhold;
    // One packet per channel catches up on all that was received meanwhile. While withheld, the
    // old P(R) is repeated, so the other side's window is not opened further.
    if (!withhold) {
        for (auto& [lcn, c] : channels_) {
            acknowledge(lcn, c);
        }
    }
}

bool Peer::set_busy(std::uint16_t lcn, bool busy) {
    Channel* c = find(lcn);
    if (c == nullptr || c->state != CallState::DataTransfer || c->flow != FlowState::Ready) {
        return false;
    }
    c->busy = busy;
    Packet p = header(busy ? Type::Rnr : Type::Rr, lcn);
    // The old P(R) is repeated while withholding, or the busy signal would acknowledge data by the
    // way.
    p.pr = withhold_ ? c->pr_sent : c->vr;
    c->pr_sent = p.pr;
    put(std::move(p));
    return true;
}

// ---- flow control

bool Peer::valid_pr(const Channel& c, std::uint8_t pr) const {
    // P(R) must lie between the last one received and our next P(S), modulo 8. With remote_pr 6
    // and vs 1, three packets are open: 0 is 2 steps on and valid, 2 is 4 steps on and is not.
    return mod8(pr - c.remote_pr) <= mod8(c.vs - c.remote_pr);
}

void Peer::pump(std::uint16_t lcn, Channel& c) {
    // The difference is the number of unacknowledged packets: with remote_pr 7 and vs 1 it is 2,
    // so a window of 2 is full. Windows stop at 7 because 8 open packets would look like none.
    while (c.state == CallState::DataTransfer && c.flow == FlowState::Ready && !c.remote_busy &&
           !c.out.empty() && mod8(c.vs - c.remote_pr) < c.window_out) {
        Channel::Out o = std::move(c.out.front());
        c.out.pop_front();
        Packet p = header(Type::Data, lcn);
        p.q = o.q;
        p.m = o.m;
        p.ps = c.vs;
        p.pr = withhold_ ? c.pr_sent : c.vr;
        p.user_data = std::move(o.data);
        // Each data packet acknowledges too; noting its P(R) keeps acknowledge from repeating it
        // in an RR.
        c.pr_sent = p.pr;
        c.vs = mod8(c.vs + 1);
        put(std::move(p));
    }
}

void Peer::acknowledge(std::uint16_t lcn, Channel& c) {
    if (withhold_ || c.state != CallState::DataTransfer || c.flow != FlowState::Ready ||
        c.pr_sent == c.vr) {
        return;
    }
    // A busy channel must acknowledge with RNR, as an RR would invite the other side to send
    // again.
    Packet p = header(c.busy ? Type::Rnr : Type::Rr, lcn);
    p.pr = c.vr;
    c.pr_sent = c.vr;
    put(std::move(p));
}

// ---- from the DTE

void Peer::error_reset(std::uint16_t lcn, std::uint8_t diag) {
    // Counted even if reset then refuses because no call is up.
    ++counters_.errors;
    reset(lcn, cause::kResetLocalProcedureError, diag);
}

void Peer::error_clear(std::uint16_t lcn, std::uint8_t diag, std::uint8_t why) {
    ++counters_.errors;
    // A Ready channel is cleared too, so a stray packet is answered although there is no call. One
    // already clearing only adds to the count.
    if (Channel* c = find(lcn); c != nullptr && c->state != CallState::DceClearing) {
        clear_indication(lcn, *c, why, diag);
    }
}

void Peer::on_malformed(std::span<const std::uint8_t> octets, std::uint8_t why) {
    ++counters_.errors;
    // With either of these two faults the channel number is not acted on, so no call suffers for
    // it. The error is already counted above, which is why reset and clear_indication are called
    // directly and not through error_reset and error_clear.
    if (why != diagnostic::kRestartNonZeroChannel && why != diagnostic::kInvalidGfi &&
        octets.size() >= 3 && restart_state_ == RestartState::Ready) {
        const auto lcn = static_cast<std::uint16_t>((octets[0] & 0x0F) << 8 | octets[1]);
        if (Channel* c = find(lcn)) {
            if (c->state == CallState::DataTransfer) {
                if (c->flow == FlowState::Ready) {
                    reset(lcn, cause::kResetLocalProcedureError, why);
                }
            } else if (c->state != CallState::DceClearing) {
                clear_indication(lcn, *c, cause::kLocalProcedureError, why);
            }
            return;
        }
    }
    // Also reached by a malformed restart request: it names channel 0, which is never in the map
    // because channels start at 1 or higher.
    if (restart_state_ == RestartState::Ready) {
        diagnose(why, octets);
    }
}

void Peer::on_packet(std::span<const std::uint8_t> octets) {
    ++counters_.packets_in;
    std::uint8_t why = 0;
    std::optional<Packet> parsed = parse(octets, &why);
    if (!parsed) {
        on_malformed(octets, why);
        return;
    }
    const Packet& p = *parsed;
    log_.push_back({true, p});
    // Must come before the test below, since these packets are what ends the restarting state.
    if (p.type == Type::RestartRequest || p.type == Type::RestartConfirmation) {
        on_restart_packet(p);
        return;
    }
    if (restart_state_ == RestartState::DceRestarting) {
        return; // ignored until the restart is confirmed
    }
    if (p.type == Type::Diagnostic) {
        // From the DTE there are none; to the DTE, one tells of a packet
        // of its own in error.
        ++counters_.errors;
        ++counters_.diagnostics_received;
        diagnose(diagnostic::kUnidentifiable, octets);
        return;
    }
    Channel* c = find(p.lcn);
    if (c == nullptr) {
        ++counters_.errors;
        diagnose(diagnostic::kUnassignedChannel, octets);
        return;
    }
    if (is_call_packet(p.type)) {
        on_call_packet(p.lcn, *c, p);
        return;
    }
    switch (c->state) {
    case CallState::DataTransfer:
        on_flow_packet(p.lcn, *c, p);
        return;
    case CallState::Ready:
        error_clear(p.lcn, diagnostic::kInvalidInStateP1);
        return;
    case CallState::DceWaiting:
        error_clear(p.lcn, diagnostic::kInvalidInStateP3);
        return;
    // Packets sent before the other side saw our clear request may still arrive; they are dropped
    // and not counted as errors.
    case CallState::DceClearing:
        return;
    }
}

void Peer::on_restart_packet(const Packet& p) {
    if (restart_state_ == RestartState::DceRestarting) {
        // A confirmation, or the other side's restart crossing ours.
        restart_state_ = RestartState::Ready;
        t10_at_ = -1;
        packet_layer_ready();
        return;
    }
    if (p.type == Type::RestartConfirmation) {
        ++counters_.errors;
        // Only the parsed packet is at hand here, so its header is encoded again for the
        // explanation.
        const Octets octets = encode(p);
        diagnose(diagnostic::kInvalidInStateR1, octets);
        return;
    }
    for (auto& [lcn, c] : channels_) {
        to_ready(c);
    }
    // The confirmation goes first, because packet_layer_ready may send a call request, and a side
    // still waiting for its restart to be confirmed ignores that.
    put(header(Type::RestartConfirmation, 0));
    packet_layer_ready();
}

bool Peer::negotiate(Channel& c, const Facilities& f, bool towards_peer_first) {
    // `towards_peer_first`: the first value of each pair is the direction
    // from the DTE (the peer is the calling side).
    auto assign = [](int& first, int& second, int a, int b) {
        first = a;
        second = b;
    };
    // A missing facility leaves the channel's values as they are: the options' for a new call, the
    // proposed ones when an answer comes in. Sizes travel as exponents: 10 means 1024, cut to 512
    // if that is max_packet_size.
    if (f.packet_size_log2) {
        const auto [a, b] = *f.packet_size_log2;
        if (a < 4 || a > 12 || b < 4 || b > 12) {
            return false;
        }
        const int sa = std::min(1 << a, options_.max_packet_size);
        const int sb = std::min(1 << b, options_.max_packet_size);
        if (towards_peer_first) {
            assign(c.packet_size_in, c.packet_size_out, sa, sb);
        } else {
            assign(c.packet_size_out, c.packet_size_in, sa, sb);
        }
    }
    if (f.window) {
        const auto [a, b] = *f.window;
        // The packet sizes may already be set when this fails. The callers give up the call, and
        // to_ready restores the sizes before the next one.
        if (a < 1 || a > 7 || b < 1 || b > 7) {
            return false;
        }
        if (towards_peer_first) {
            assign(c.window_in, c.window_out, a, b);
        } else {
            assign(c.window_out, c.window_in, a, b);
        }
    }
    return true;
}

void Peer::accept_call(std::uint16_t lcn, Channel& c, const Packet& p) {
    // In a collision this also drops our own request and stops its timer.
    to_ready(c);
    c.messages.clear();
    c.interrupts.clear();
    if (options_.refuse_cause) {
        clear_indication(lcn, c, *options_.refuse_cause, diagnostic::kNone);
        return;
    }
    if (!negotiate(c, p.facilities, false)) {
        error_clear(lcn, diagnostic::kFacilityParameterNotAllowed, cause::kInvalidFacilityRequest);
        return;
    }
    c.called = p.called;
    c.calling = p.calling;
    c.call_user_data = p.user_data;
    Packet a = header(Type::CallAccepted, lcn);
    // A facility is answered only if the caller named it, with the values after the cut. The
    // outgoing one comes first, as negotiate read them: 10 and 7 with a maximum of 512 are
    // answered by 9 and 7.
    if (p.facilities.packet_size_log2 || p.facilities.window) {
        a.has_addresses = a.has_facilities = true;
        if (p.facilities.packet_size_log2) {
            a.facilities.packet_size_log2 = {
                static_cast<std::uint8_t>(size_log2(c.packet_size_out)),
                static_cast<std::uint8_t>(size_log2(c.packet_size_in))};
        }
        if (p.facilities.window) {
            a.facilities.window = {static_cast<std::uint8_t>(c.window_out),
                                   static_cast<std::uint8_t>(c.window_in)};
        }
    }
    put(std::move(a));
    c.state = CallState::DataTransfer;
}

void Peer::on_call_packet(std::uint16_t lcn, Channel& c, const Packet& p) {
    switch (c.state) {
    case CallState::Ready:
        if (p.type == Type::CallRequest) {
            accept_call(lcn, c, p);
        } else if (p.type == Type::ClearRequest) {
            put(header(Type::ClearConfirmation, lcn));
        } else {
            error_clear(lcn, diagnostic::kInvalidInStateP1);
        }
        return;
    case CallState::DceWaiting:
        if (p.type == Type::CallAccepted) {
            // This side is the caller, so the pairs have the same order as in its request, and the
            // answer's values replace the proposed ones.
            if (!negotiate(c, p.facilities, true)) {
                error_clear(lcn, diagnostic::kFacilityParameterNotAllowed,
                            cause::kInvalidFacilityRequest);
                return;
            }
            c.state = CallState::DataTransfer;
            c.timer_at = -1;
        } else if (p.type == Type::CallRequest) {
            accept_call(lcn, c, p); // a collision: the DTE's call goes on
        } else if (p.type == Type::ClearRequest) {
            to_ready(c);
            put(header(Type::ClearConfirmation, lcn));
        } else {
            error_clear(lcn, diagnostic::kInvalidInStateP3);
        }
        return;
    case CallState::DataTransfer:
        if (p.type == Type::ClearRequest) {
            to_ready(c);
            put(header(Type::ClearConfirmation, lcn));
        } else {
            error_clear(lcn, diagnostic::kInvalidInStateP4);
        }
        return;
    case CallState::DceClearing:
        // A clear request crossing ours counts as the confirmation and gets no reply. Other call
        // packets are ignored while the timer runs on.
        if (p.type == Type::ClearRequest || p.type == Type::ClearConfirmation) {
            to_ready(c);
        }
        return;
    }
}

void Peer::on_flow_packet(std::uint16_t lcn, Channel& c, const Packet& p) {
    if (c.flow == FlowState::DceResetting) {
        // A reset request crossing ours serves as the confirmation. The counters need no change,
        // as reset has already set them to 0.
        if (p.type == Type::ResetRequest || p.type == Type::ResetConfirmation) {
            c.flow = FlowState::Ready;
            c.timer_at = -1;
        }
        return; // anything else is ignored until the reset is confirmed
    }
    switch (p.type) {
    case Type::ResetRequest:
        restart_window(c);
        put(header(Type::ResetConfirmation, lcn));
        return;
    case Type::ResetConfirmation:
        error_reset(lcn, diagnostic::kInvalidInStateD1);
        return;
    case Type::Data:
        on_data(lcn, c, p);
        return;
    case Type::Rr:
    case Type::Rnr:
        if (!valid_pr(c, p.pr)) {
            error_reset(lcn, diagnostic::kInvalidPr);
            return;
        }
        // Both packets acknowledge, and an RR also ends an earlier RNR, so waiting data may now
        // go. After an RNR pump sends nothing.
        c.remote_pr = p.pr;
        c.remote_busy = p.type == Type::Rnr;
        pump(lcn, c);
        return;
    case Type::Rej:
        error_reset(lcn, diagnostic::kRejectNotSubscribed);
        return;
    case Type::Interrupt:
        // Set while a received interrupt is left unconfirmed; a second one in that time resets the
        // channel.
        if (c.interrupt_in) {
            error_reset(lcn, diagnostic::kUnauthorisedInterrupt);
            return;
        }
        c.interrupts.push_back(p.user_data);
        if (confirm_interrupts_) {
            put(header(Type::InterruptConfirmation, lcn));
        } else {
            c.interrupt_in = true;
        }
        if (options_.echo) {
            interrupt(lcn, p.user_data);
        }
        return;
    case Type::InterruptConfirmation:
        if (!c.interrupt_out) {
            error_reset(lcn, diagnostic::kUnauthorisedInterruptConfirmation);
            return;
        }
        // Must be cleared before interrupt is called below, which would otherwise queue the packet
        // again instead of sending it.
        c.interrupt_out = false;
        if (!c.interrupts_out.empty()) {
            const Octets next = std::move(c.interrupts_out.front());
            c.interrupts_out.pop_front();
            interrupt(lcn, next);
        }
        return;
    default:
        return;
    }
}

void Peer::on_data(std::uint16_t lcn, Channel& c, const Packet& p) {
    // All the tests come before the first change to the channel; a failed one resets it and drops
    // the message being assembled.
    if (p.user_data.size() > static_cast<std::size_t>(c.packet_size_in)) {
        error_reset(lcn, diagnostic::kTooLong);
        return;
    }
    // The packet must be the next in order and inside the window opened by our last P(R). With
    // pr_sent 3, vr 5 and window_in 2, P(S) 5 is 2 steps on and refused, as 3 and 4 are still
    // unacknowledged.
    if (p.ps != c.vr || mod8(p.ps - c.pr_sent) >= c.window_in) {
        error_reset(lcn, diagnostic::kInvalidPs);
        return;
    }
    if (!valid_pr(c, p.pr)) {
        error_reset(lcn, diagnostic::kInvalidPr);
        return;
    }
    if (c.assembling_open && p.q != c.assembling_q) {
        error_reset(lcn, diagnostic::kInconsistentQ);
        return;
    }
    c.vr = mod8(c.vr + 1);
    c.remote_pr = p.pr;
    c.assembling_q = p.q;
    c.assembling.insert(c.assembling.end(), p.user_data.begin(), p.user_data.end());
    c.assembling_open = p.m;
    if (!p.m) {
        Octets message = std::move(c.assembling);
        // A moved-from buffer has no sure content, so it is emptied for the next message.
        c.assembling.clear();
        c.messages.push_back(message);
        if (options_.echo) {
            send(lcn, message, p.q);
        }
    }
    // pump goes first so that a data packet can carry the acknowledgement; a separate RR or RNR
    // follows only if none did.
    pump(lcn, c);
    acknowledge(lcn, c);
}

// ---- timers

void Peer::run_timers() {
    if (t10_at_ >= 0 && t10_at_ <= now_) {
        // Stopped before acting, because restart sets a new deadline in the same field.
        t10_at_ = -1;
        if (dte()) {
            ++counters_.errors;
            restart(); // T20: the restart request again
        } else {
            // A DCE does not repeat the restart: it takes the channels as ready and reports the
            // timeout.
            restart_state_ = RestartState::Ready;
            diagnose(diagnostic::kTimerRestartIndication, {});
            packet_layer_ready();
        }
    }
    for (auto& [lcn, c] : channels_) {
        if (c.timer_at < 0 || c.timer_at > now_) {
            continue;
        }
        // Stopped first, as clear sets a new deadline here. clear changes the channel but not the
        // map, so the loop can go on.
        c.timer_at = -1;
        switch (c.state) {
        case CallState::DceWaiting:
            clear(lcn, cause::kNetworkCongestion, diagnostic::kTimerIncomingCall);
            break;
        // In data transfer the timer runs only during a reset, so the reset went unconfirmed and
        // the call is given up.
        case CallState::DataTransfer:
            clear(lcn, cause::kNetworkCongestion, diagnostic::kTimerResetIndication);
            break;
        case CallState::DceClearing: {
            // The clear request is not repeated; the channel is freed. A DCE sends a diagnostic
            // packet with the first three octets of this header, while for a DTE diagnose does
            // nothing and the error count is the only trace.
            const Octets clear_header = encode(header(Type::ClearRequest, lcn));
            to_ready(c);
            counters_.errors += dte() ? 1 : 0; // T23: no confirmation came
            diagnose(diagnostic::kTimerClearIndication, clear_header);
            break;
        }
        case CallState::Ready:
            break;
        }
    }
}

} // namespace orva::models::x25
