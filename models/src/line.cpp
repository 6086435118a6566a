#include "orva/models/line.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orva::models {

void BQueue::push_any(std::span<const std::uint8_t> octets) {
    if (ring_.empty()) {
        ring_.resize(kCapacity);
    }
    const std::size_t n = std::min(octets.size(), kCapacity - size_);
    std::size_t tail = head_ + size_;
    if (tail >= kCapacity) {
        tail -= kCapacity;
    }
    const std::size_t first = std::min(n, kCapacity - tail);
    std::copy_n(octets.data(), first, ring_.data() + tail);
    std::copy_n(octets.data() + first, n - first, ring_.data());
    size_ += n;
}

std::size_t BQueue::pop_any(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), size_);
    if (n == 0) {
        return 0;
    }
    const std::size_t first = std::min(n, kCapacity - head_);
    std::copy_n(ring_.data() + head_, first, out.data());
    std::copy_n(ring_.data(), n - first, out.data() + first);
    head_ += n;
    if (head_ >= kCapacity) {
        head_ -= kCapacity;
    }
    size_ -= n;
    return n;
}

const char* line_kind_name(LineKind kind) {
    switch (kind) {
    case LineKind::Bus:
        return "bus";
    case LineKind::PointToPoint:
        return "point-to-point";
    case LineKind::U:
        return "u";
    }
    return "unknown";
}

const char* network_state_name(NetworkState state) {
    static constexpr const char* kNames[] = {"G1", "G2", "G3", "G4"};
    return kNames[static_cast<int>(state)];
}

Line::Line(kernel::Kernel& kernel, std::string name, LineConfig config, FaultPlan* faults)
    : kernel_(kernel), name_(std::move(name)), config_(config), faults_(faults),
      activation_step_(kernel,
                       [this] {
                           switch (activation_phase_) {
                           case 1:
                               step_info2();
                               break;
                           case 2:
                               step_info3();
                               break;
                           case 3:
                               step_info4();
                               break;
                           default:
                               break;
                           }
                       }),
      deactivation_(kernel, [this] { finish_deactivation(); }),
      signal_back_(kernel,
                   [this] {
                       if (config_.kind == LineKind::U && g_ == NetworkState::G3 && !retrained_) {
                           // The U transceivers train again before frames flow.
                           retrained_ = true;
                           signal_back_.start(config_.u_training_delay);
                           return;
                       }
                       retrained_ = false;
                       signal_lost_ = false;
                       if (g_ == NetworkState::G3) {
                           to_terminals(TeEvent::Info4);
                           kick(Direction::ToNetwork);
                           kick(Direction::ToTerminal);
                           update_b_clock();
                       } else if (any_terminal_sends(Info::Info1) || !down_.queue.empty()) {
                           // A terminal, or the network with frames to
                           // send, asked while the wire was dead.
                           begin_activation();
                       }
                   }),
      b_clock_(kernel, [this] { b_tick(); }) {
    if (config_.d_bit_rate <= 0) {
        throw std::invalid_argument("line " + name_ + ": the D-channel bit rate must be positive");
    }
    for (std::int64_t delay :
         {config_.info_delay, config_.deactivation_delay, config_.u_wakeup_delay,
          config_.u_training_delay, config_.loss_tolerance, config_.te_t3}) {
        if (delay < 0) {
            throw std::invalid_argument("line " + name_ + ": a layer-1 delay is negative");
        }
    }
    up_.timer =
        std::make_unique<HardwareTimer>(kernel, [this] { transmitted(Direction::ToNetwork); });
    down_.timer =
        std::make_unique<HardwareTimer>(kernel, [this] { transmitted(Direction::ToTerminal); });
}

Line::~Line() = default;

// ------------------------------------------------------------------ terminals

Line::Attached::Attached(Line& l, TerminalId i, LineTerminal& t)
    : line(l), id(i), terminal(&t), l1(*this),
      t3(l.kernel_, [this] { line.signal(*this, TeEvent::T3Expiry); }) {}

// A terminal that has left hears nothing more from the machine finishing
// its step.
void Line::Attached::te_new_state(TerminalState, TerminalState to) {
    if (terminal != nullptr) {
        terminal->on_layer1(to);
    }
}

void Line::Attached::te_sends(Info info) {
    if (terminal != nullptr) {
        line.terminal_sends(*this, info);
    }
}

void Line::Attached::te_t3(bool running) {
    if (running) {
        t3.start(line.config_.te_t3);
    } else {
        t3.stop();
    }
}

void Line::Attached::te_indication(TeIndication indication) {
    if (terminal != nullptr) {
        terminal->on_l1_indication(indication);
    }
}

TerminalId Line::attach(LineTerminal& terminal) {
    if (config_.kind != LineKind::Bus && !terminals_.empty()) {
        const char* what = config_.kind == LineKind::U ? "a U interface" : "a point-to-point bus";
        throw std::invalid_argument("line " + name_ + " is " + what +
                                    " and has its one terminal already");
    }
    const TerminalId id = next_id_++;
    terminals_.push_back(std::make_unique<Attached>(*this, id, terminal));
    // A terminal plugged into an active bus synchronises on INFO4 at once.
    if (active()) {
        signal(*terminals_.back(), TeEvent::Info4);
    }
    return id;
}

void Line::signal(Attached& terminal, TeEvent event) {
    ++signalling_;
    terminal.l1.handle(event);
    if (--signalling_ == 0) {
        retired_.clear();
    }
}

void Line::detach(TerminalId id) {
    // A terminal may leave from inside one of its own layer-1 callbacks:
    // its machine then goes once that signal is through.
    for (auto it = terminals_.begin(); it != terminals_.end(); ++it) {
        if ((*it)->id == id) {
            (*it)->t3.stop();
            (*it)->terminal = nullptr;
            if (signalling_ > 0) {
                retired_.push_back(std::move(*it));
            }
            terminals_.erase(it);
            break;
        }
    }
    std::erase_if(up_.queue, [id, this](const Pending& p) {
        return p.from == id && !(up_.busy && &p == &up_.queue.front());
    });
}

Line::Attached* Line::find(TerminalId id) {
    for (auto& a : terminals_) {
        if (a->id == id) {
            return a.get();
        }
    }
    return nullptr;
}

const Line::Attached* Line::find(TerminalId id) const {
    return const_cast<Line*>(this)->find(id);
}

TerminalState Line::terminal_state(TerminalId id) const {
    const Attached* a = find(id);
    return a != nullptr ? a->l1.state() : TerminalState::F3;
}

Info Line::terminal_info(TerminalId id) const {
    const Attached* a = find(id);
    return a != nullptr ? a->l1.sending() : Info::Info0;
}

Info Line::network_info() const {
    switch (g_) {
    case NetworkState::G2:
        return Info::Info2;
    case NetworkState::G3:
        return signal_lost_ ? Info::Info0 : Info::Info4;
    case NetworkState::G1:
    case NetworkState::G4:
        break;
    }
    return Info::Info0;
}

void Line::set_g(NetworkState state) {
    g_ = state;
}

void Line::to_terminals(TeEvent event) {
    // A terminal may attach or detach as it changes state; walk a copy of
    // the ids.
    std::vector<TerminalId> ids;
    for (const auto& a : terminals_) {
        ids.push_back(a->id);
    }
    for (TerminalId id : ids) {
        if (Attached* a = find(id)) {
            this->signal(*a, event);
        }
    }
}

void Line::terminal_sends(Attached&, Info info) {
    // The network answers INFO1 at once; INFO3 is looked for when the
    // terminals have had the time to recognise INFO2.
    if (info == Info::Info1 && !active()) {
        begin_activation();
    }
}

bool Line::any_terminal_sends(Info info) const {
    return std::any_of(terminals_.begin(), terminals_.end(),
                       [info](const auto& a) { return a->l1.sending() == info; });
}

void Line::activate_from_terminal(TerminalId id) {
    Attached* a = find(id);
    if (a == nullptr) {
        return;
    }
    if (active()) {
        signal(*a, TeEvent::Info4);
        return;
    }
    signal(*a, TeEvent::ActivateRequest); // INFO1, unless already on its way
    if (Attached* still = find(id); still != nullptr && still->l1.sending() == Info::Info1) {
        begin_activation();
    }
}

void Line::activate_from_network() {
    begin_activation();
}

void Line::begin_activation() {
    if (signal_lost_ || activation_phase_ != 0 || g_ == NetworkState::G3) {
        return;
    }
    deactivation_.stop();
    set_g(NetworkState::G2); // INFO2 on the line
    activation_phase_ = 1;
    activation_step_.start(phase_delay(1));
}

std::int64_t Line::phase_delay(int phase) const {
    if (config_.kind != LineKind::U) {
        return config_.info_delay;
    }
    switch (phase) {
    case 1:
        return config_.u_wakeup_delay;
    case 2:
        return config_.u_training_delay;
    default:
        return config_.info_delay;
    }
}

void Line::step_info2() {
    // The terminals recognise INFO2, synchronise and answer with INFO3.
    activation_phase_ = 2;
    activation_step_.start(phase_delay(2));
    to_terminals(TeEvent::Info2);
}

void Line::step_info3() {
    if (!any_terminal_sends(Info::Info3)) {
        // Nobody answered INFO2: the network gives up, as on T1 expiry.
        activation_phase_ = 0;
        deactivate_from_network();
        return;
    }
    set_g(NetworkState::G3); // INFO3 seen, INFO4 sent
    activation_phase_ = 3;
    activation_step_.start(phase_delay(3));
}

void Line::step_info4() {
    activation_phase_ = 0;
    to_terminals(TeEvent::Info4);
    if (network_ != nullptr) {
        network_->on_layer1_active(*this);
    }
    kick(Direction::ToNetwork);
    kick(Direction::ToTerminal);
    update_b_clock();
}

void Line::deactivate_from_network() {
    if (g_ == NetworkState::G1 || g_ == NetworkState::G4) {
        return;
    }
    activation_step_.stop();
    activation_phase_ = 0;
    set_g(NetworkState::G4); // INFO0
    flush_d(true);
    deactivation_.start(config_.deactivation_delay);
}

void Line::finish_deactivation() {
    set_g(NetworkState::G1);
    to_terminals(TeEvent::Info0);
    b_clock_.stop();
    if (network_ != nullptr) {
        network_->on_layer1_inactive(*this);
    }
}

void Line::lose_signal(std::int64_t duration) {
    if (g_ != NetworkState::G3 || signal_lost_) {
        return;
    }
    signal_lost_ = true;
    retrained_ = false;
    to_terminals(TeEvent::LostFraming);
    // The frames on the wire now are gone; the queued ones wait.
    for (Direction_* d : {&up_, &down_}) {
        if (d->busy) {
            d->timer->stop();
            d->busy = false;
            d->queue.pop_front();
            ++counters_.frames_lost;
        }
    }
    if (duration > config_.loss_tolerance) {
        signal_back_.stop();
        deactivation_.stop();
        activation_phase_ = 0;
        // Layer 1 gives up after the tolerance: both sides see deactivation.
        deactivation_.start(config_.loss_tolerance);
        signal_lost_ = true;
        set_g(NetworkState::G4);
        flush_d(true);
        HardwareTimer* back = &signal_back_;
        back->start(duration);
    } else {
        signal_back_.start(duration);
    }
}

void Line::send_from_terminal(TerminalId id, std::span<const std::uint8_t> frame) {
    if (find(id) == nullptr) {
        return;
    }
    submit(Direction::ToNetwork, id, frame);
    if (!active()) {
        activate_from_terminal(id);
    }
}

void Line::send_from_network(std::span<const std::uint8_t> frame) {
    submit(Direction::ToTerminal, 0, frame);
    if (!active()) {
        begin_activation();
    }
}

void Line::submit(Direction direction, TerminalId from, std::span<const std::uint8_t> frame) {
    if (frame.size() < 3 || frame.size() > kMaxLineFrameOctets) {
        ++counters_.frames_refused;
        return;
    }
    Pending p{from, Octets(frame.begin(), frame.end()), 0};
    append_fcs(p.wire);
    int copies = 1;
    if (faults_ != nullptr) {
        if (faults_->fault("line.d.lost", name_, direction)) {
            ++counters_.frames_lost;
            return;
        }
        if (faults_->fault("line.d.corrupt", name_, direction)) {
            p.wire[p.wire.size() / 2] ^= 0x10;
        }
        if (faults_->fault("line.d.duplicate", name_, direction)) {
            copies = 2;
        }
        if (const FaultRule* rule = faults_->fault("line.d.delay", name_, direction)) {
            p.not_before = kernel_.uptime() + rule->delay;
        }
    }
    Direction_& d = direction == Direction::ToNetwork ? up_ : down_;
    for (int i = 0; i < copies; ++i) {
        d.queue.push_back(p);
    }
    kick(direction);
}

void Line::kick(Direction direction) {
    Direction_& d = direction == Direction::ToNetwork ? up_ : down_;
    if (d.busy || d.queue.empty() || !active() || activation_phase_ != 0) {
        return;
    }
    const Pending& head = d.queue.front();
    const std::int64_t start = std::max(kernel_.uptime(), head.not_before);
    const std::int64_t on_wire =
        hdlc_bits(head.wire) * kernel::kUnitsPerSecond / config_.d_bit_rate;
    d.busy = true;
    d.timer->start(start - kernel_.uptime() + on_wire);
}

void Line::transmitted(Direction direction) {
    Direction_& d = direction == Direction::ToNetwork ? up_ : down_;
    d.busy = false;
    if (d.queue.empty()) {
        return;
    }
    Pending p = std::move(d.queue.front());
    d.queue.pop_front();
    const FrameCheck check = fcs_ok(p.wire) ? FrameCheck::Good : FrameCheck::Bad;
    const std::span<const std::uint8_t> frame(p.wire.data(), p.wire.size() - 2);
    for (LineObserver* o : observers_) {
        o->on_d_frame(*this, direction, frame, check);
    }
    if (direction == Direction::ToNetwork) {
        ++counters_.frames_to_network;
        if (check == FrameCheck::Bad) {
            ++counters_.crc_errors_at_network;
        } else if (network_ != nullptr) {
            network_->on_d_frame(*this, frame);
        }
    } else {
        ++counters_.frames_to_terminals;
        if (check == FrameCheck::Bad) {
            ++counters_.crc_errors_at_terminals;
        }
        std::vector<LineTerminal*> receivers;
        for (auto& a : terminals_) {
            receivers.push_back(a->terminal);
        }
        for (LineTerminal* t : receivers) {
            t->on_d_frame(frame, check);
        }
    }
    kick(direction);
}

void Line::flush_d(bool count_lost) {
    for (Direction_* d : {&up_, &down_}) {
        d->timer->stop();
        d->busy = false;
        if (count_lost) {
            counters_.frames_lost += d->queue.size();
        }
        d->queue.clear();
    }
}

void Line::send_b_from_terminal(TerminalId id, BChannel channel,
                                std::span<const std::uint8_t> octets) {
    Attached* a = find(id);
    const auto c = static_cast<std::size_t>(channel);
    if (a == nullptr || c >= kBChannels || !b_through_[c]) {
        return;
    }
    a->b_out[c].push(octets);
}

void Line::send_b_from_network(BChannel channel, std::span<const std::uint8_t> octets) {
    const auto c = static_cast<std::size_t>(channel);
    // What the network puts on a dead wire is gone; queued, it would reach
    // the terminal late by the whole outage once the line is back.
    if (c >= kBChannels || !b_through_[c] || !active()) {
        return;
    }
    b_down_[c].push(octets);
}

void Line::switch_b(BChannel channel, bool through) {
    const auto c = static_cast<std::size_t>(channel);
    if (c >= kBChannels) {
        return;
    }
    const bool joins = through && !b_through_[c];
    b_through_[c] = through;
    if (!through) {
        b_down_[c].clear();
        for (auto& a : terminals_) {
            a->b_out[c].clear();
        }
    }
    if (joins) {
        start_b_block(c);
    }
    update_b_clock();
}

void Line::update_b_clock() {
    const bool any = std::any_of(b_through_.begin(), b_through_.end(), [](bool b) { return b; });
    if (any && active() && !b_clock_.running()) {
        // A clock that starts again starts new blocks; within its tick it
        // goes on with the blocks in hand.
        if (!b_ticking_) {
            for (std::size_t c = 0; c < kBChannels; ++c) {
                start_b_block(c);
            }
        }
        b_clock_.start(kMillisecond);
    } else if (!any) {
        b_clock_.stop();
    }
}

// The channel's next block: the longest every party takes on it, in whole
// milliseconds. The network, whose answer costs the most, is asked only
// when the others take longer blocks than 1 ms.
void Line::start_b_block(std::size_t c) {
    const auto channel = static_cast<BChannel>(c);
    std::size_t octets = kBMaxBlockOctets;
    for (const auto& a : terminals_) {
        octets = std::min(octets, a->terminal->b_block_octets(channel));
    }
    for (const LineObserver* o : observers_) {
        octets = std::min(octets, o->b_block_octets());
    }
    if (network_ != nullptr && octets > kBOctetsPerBlock) {
        octets = std::min(octets, network_->b_block_octets(*this, channel));
    }
    b_block_[c] = std::max(octets - octets % kBOctetsPerBlock, kBOctetsPerBlock);
    b_filled_[c] = 0;
}

// The clock ticks every millisecond, as the line's frames come, whatever
// the blocks: the times at which the machine sees the line are those of
// 1 ms blocks. A channel's block goes once the milliseconds it fills have
// passed.
void Line::b_tick() {
    if (!active()) {
        return;
    }
    b_ticking_ = true;
    for (std::size_t c = 0; c < kBChannels; ++c) {
        if (b_through_[c] && ++b_filled_[c] * kBOctetsPerBlock >= b_block_[c]) {
            carry_b(c);
        }
    }
    update_b_clock();
    b_ticking_ = false;
}

// The channel's block each way. The next block is chosen first: a terminal
// answers the block it hears with as many octets as the next one takes
// (b_block_octets()), so that a longer block finds them waiting.
void Line::carry_b(std::size_t c) {
    const std::size_t n = b_block_[c];
    start_b_block(c);
    const auto channel = static_cast<BChannel>(c);
    // The whole of each array is filled: a copy of known length.
    std::array<std::uint8_t, kBMaxBlockOctets> up_octets;
    up_octets.fill(kBIdle);
    const std::span<std::uint8_t> up(up_octets.data(), n);
    if (terminals_.size() == 1) {
        // One terminal: what it sent starts the block, idle fills it.
        terminals_.front()->b_out[c].pop(up);
    } else {
        // Terminals on a bus send at once: a zero bit wins.
        for (auto& a : terminals_) {
            std::array<std::uint8_t, kBMaxBlockOctets> sent;
            const std::size_t got = a->b_out[c].pop(std::span(sent.data(), n));
            for (std::size_t i = 0; i < got; ++i) {
                up[i] &= sent[i];
            }
        }
    }
    for (LineObserver* o : observers_) {
        o->on_b_block(*this, channel, Direction::ToNetwork, up);
    }
    if (network_ != nullptr) {
        network_->on_b_block(*this, channel, up);
    }
    std::array<std::uint8_t, kBMaxBlockOctets> down_octets;
    down_octets.fill(kBIdle);
    const std::span<std::uint8_t> down(down_octets.data(), n);
    b_down_[c].pop(down);
    for (LineObserver* o : observers_) {
        o->on_b_block(*this, channel, Direction::ToTerminal, down);
    }
    if (terminals_.size() == 1) {
        terminals_.front()->terminal->on_b_block(channel, down);
        return;
    }
    // A terminal may leave while it hears the block.
    b_receivers_.clear();
    for (auto& a : terminals_) {
        b_receivers_.push_back(a->terminal);
    }
    for (LineTerminal* t : b_receivers_) {
        t->on_b_block(channel, down);
    }
}

} // namespace orva::models
