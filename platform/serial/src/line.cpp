/*
 * Moves characters between the two cable ends on the kernel's clock. A sender has at most one in
 * flight: start() takes it from the end's queue and arms that side's clock entry, fire() passes
 * the expiry to finish(), and finish() delivers or loses it and then kicks the sender for the
 * next. RTS, DTR, power and plug changes share change_signals(), which tells the ends what moved
 * and kicks both transmitters.
 */
#include "orva/serial/line.h"

namespace orva::serial {

std::int64_t character_time(std::uint32_t baud) {
    const std::int64_t bits = std::int64_t{kBitsPerCharacter} * kernel::kUnitsPerSecond;
    // Adding half the baud rate before dividing rounds to the nearest unit: at 9600 baud
    // (100,000,000 + 4800) / 9600 gives 10417. A rate of 0 yields ten seconds instead of a
    // division by zero.
    return baud == 0 ? bits : (bits + baud / 2) / baud;
}

Line::Line(kernel::Kernel& kernel, std::uint64_t seed) : kernel_(kernel), random_(seed) {
    for (End end : {End::Port, End::Device}) {
        Side& s = side(end);
        s.entry.kind = kernel::ClockKind::Hardware;
        s.entry.fire = &Line::fire;
        s.entry.line = this;
        s.entry.end = end;
    }
}

Line::~Line() {
    for (Side& s : sides_) {
        if (kernel_.armed(s.entry)) {
            kernel_.disarm(s.entry);
        }
    }
}

void Line::connect(End end, LineEnd* peer) {
    side(end).peer = peer;
}

void Line::set_baud(End end, std::uint32_t baud) {
    side(end).baud = baud;
}

bool Line::cts(End end) const {
    return carries() && side(other(end)).rts;
}

bool Line::dsr(End end) const {
    return carries() && side(other(end)).dtr;
}

template <typename Change> void Line::change_signals(Change change) {
    const bool before[2][2] = {{cts(End::Port), dsr(End::Port)},
                               {cts(End::Device), dsr(End::Device)}};
    change();
    for (End end : {End::Port, End::Device}) {
        const int i = static_cast<int>(end);
        if (before[i][0] != cts(end) || before[i][1] != dsr(end)) {
            if (side(end).peer != nullptr) {
                side(end).peer->on_signals_changed();
            }
        }
    }
    // CTS coming back lets a waiting transmitter go on.
    kick(End::Port);
    kick(End::Device);
}

void Line::set_rts(End end, bool on) {
    change_signals([&] { side(end).rts = on; });
}

void Line::set_dtr(End end, bool on) {
    change_signals([&] { side(end).dtr = on; });
}

void Line::set_device_power(bool on) {
    change_signals([&] { power_ = on; });
}

void Line::set_plugged(bool on) {
    change_signals([&] { plugged_ = on; });
}

void Line::inject(End to, Fault fault) {
    side(to).pending_fault = fault;
}

bool Line::transmitting(End end) const {
    return side(end).in_flight.has_value();
}

void Line::kick(End end) {
    if (!transmitting(end)) {
        start(end);
    }
}

void Line::start(End sender) {
    Side& s = side(sender);
    if (s.peer == nullptr || (s.peer->waits_for_cts() && !cts(sender))) {
        return;
    }
    std::optional<std::uint8_t> byte = s.peer->next_to_send();
    if (!byte) {
        return;
    }
    s.in_flight = byte;
    // The rate at the start fixes the arrival time; a set_baud() while the character travels does
    // not move it, but counts when finish() compares the two rates.
    kernel_.arm(s.entry, kernel_.uptime() + character_time(s.baud));
}

void Line::fire(kernel::ClockEntry* entry) {
    auto* e = static_cast<Side::Entry*>(entry);
    e->line->finish(e->end);
}

void Line::finish(End sender) {
    Side& from = side(sender);
    Side& to = side(other(sender));
    const std::uint8_t sent = *from.in_flight;
    // Emptied before delivery: on_character() may change a signal, and the kick that follows can
    // start this sender's next character only if nothing is in flight.
    from.in_flight.reset();
    const std::optional<Fault> fault = to.pending_fault;
    to.pending_fault.reset();
    if (!carries() || fault == Fault::Drop || to.peer == nullptr) {
        ++to.lost;
    } else if (fault == Fault::Noise) {
        ++to.delivered;
        // The mask is 1 to 255, never 0, so the byte always differs from the one sent: with a mask
        // of 1, 0x41 arrives as 0x40.
        to.peer->on_character(static_cast<std::uint8_t>(sent ^ (1 + random_() % 255)), true);
    } else if (from.baud != to.baud && !from.peer->any_rate() && !to.peer->any_rate()) {
        // The receiver samples the wrong bits; its stop bit mostly falls on a data bit.
        ++to.delivered;
        const std::uint64_t draw = random_();
        to.peer->on_character(static_cast<std::uint8_t>(draw), (draw >> 8) % 4 != 0);
    } else {
        ++to.delivered;
        to.peer->on_character(sent, false);
    }
    // The receiver may have moved the signals and restarted this sender already.
    kick(sender);
    if (!transmitting(sender) && from.peer != nullptr) {
        from.peer->on_transmitter_idle();
    }
}

} // namespace orva::serial
