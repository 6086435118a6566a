/*
 * Runs the terminal side of the I.430 activation procedure as a table of states against events.
 * handle looks up the handler for the current state and event; the handler sends signals, switches
 * T3, raises indications and last of all changes state, through small methods that inform the
 * listener. send, t3 and new_state stay quiet when nothing changes, while indicate passes on every
 * call. The table is built and checked once, at first use, so handle needs no test for an empty
 * cell.
 */
#include "orva/models/i430.h"

#include <stdexcept>
#include <string>

namespace orva::models {

namespace {

// Uses the enumerator's value as an array index, so the values must run from 0 without gaps;
// table() throws if a row falls outside the arrays or a cell stays empty.
template <typename Enum> constexpr std::size_t index(Enum value) {
    return static_cast<std::size_t>(value);
}

} // namespace

const char* terminal_state_name(TerminalState state) {
    switch (state) {
// The list macro applies ORVA_CASE to its entries, so a new entry gets its text without a change
// here. It is undefined afterwards because the next function defines it again for another enum.
#define ORVA_CASE(name, text)                                                                      \
    case TerminalState::name:                                                                      \
        return text;
        ORVA_TERMINAL_STATES(ORVA_CASE)
#undef ORVA_CASE
    }
    // Reached only by a value outside the list, such as a number cast to the enum; table() may
    // pass one when it reports a stray row.
    return "unknown";
}

const char* info_name(Info info) {
    switch (info) {
#define ORVA_CASE(name, text)                                                                      \
    case Info::name:                                                                               \
        return text;
        ORVA_INFO_SIGNALS(ORVA_CASE)
#undef ORVA_CASE
    }
    return "unknown";
}

const char* te_event_name(TeEvent event) {
    switch (event) {
#define ORVA_CASE(name, text)                                                                      \
    case TeEvent::name:                                                                            \
        return text;
        ORVA_TE_EVENTS(ORVA_CASE)
#undef ORVA_CASE
    }
    return "unknown";
}

const char* te_indication_name(TeIndication indication) {
    switch (indication) {
#define ORVA_CASE(name, text)                                                                      \
    case TeIndication::name:                                                                       \
        return text;
        ORVA_TE_INDICATIONS(ORVA_CASE)
#undef ORVA_CASE
    }
    return "unknown";
}

namespace {

using State = TerminalState;
using Event = TeEvent;

// One cell of the table in readable form. The rows may stand in any order, since table() files
// them by state and event and not by position.
struct Row {
    State state;
    Event event;
    void (*handler)(TeLayer1&);
};

} // namespace

// The actions of I.430 Table 5. Each ends by entering its state, so that
// the listener hears of the new state last.
struct TeLayer1::Actions {
    static const Table& table();

    // Marks a pair that needs nothing done. As a real handler it keeps a deliberate blank apart
    // from a forgotten row, and acts is false for exactly these cells.
    static void ignore(TeLayer1&) {}

    static void power_on(TeLayer1& l1) { l1.new_state(TerminalState::F2); }

    static void power_off(TeLayer1& l1) {
        // Read before new_state overwrites state_ below. From F4, for instance, neither
        // deactivation indication goes out, only the disconnected one.
        const bool activated = l1.state_ == TerminalState::F7 || l1.state_ == TerminalState::F8;
        l1.send(Info::Info0);
        l1.t3(false);
        if (activated) {
            l1.indicate(TeIndication::PhDi);
            l1.indicate(TeIndication::MphDi);
        }
        l1.indicate(TeIndication::MphIiDisconnected);
        l1.new_state(TerminalState::F1);
    }

    // F2: power has come; the first signal tells what the network does.
    static void f2_info0(TeLayer1& l1) {
        l1.indicate(TeIndication::MphIiConnected);
        l1.new_state(TerminalState::F3);
    }
    static void f2_info2(TeLayer1& l1) {
        // The network is already activating, so the terminal goes straight to F6 and the listener
        // hears nothing of F3.
        l1.indicate(TeIndication::MphIiConnected);
        synchronise(l1);
    }
    static void f2_info4(TeLayer1& l1) {
        l1.indicate(TeIndication::MphIiConnected);
        activate(l1);
    }

    // F3 + PH-AR: INFO1 asks the network to activate; T3 bounds the wait.
    static void f3_activate(TeLayer1& l1) {
        l1.send(Info::Info1);
        // T3 keeps running through F5 and F6 until activate, deactivate or power_off stops it, so
        // it bounds the whole activation and not just the stay in F4.
        l1.t3(true);
        l1.new_state(TerminalState::F4);
    }

    // A signal that is not yet INFO2 or INFO4: stop sending INFO1 and look.
    static void identify(TeLayer1& l1) {
        l1.send(Info::Info0);
        l1.new_state(TerminalState::F5);
    }

    // INFO2 recognised: frames synchronised, the terminal answers with INFO3.
    static void synchronise(TeLayer1& l1) {
        // T3 is not stopped here, since only INFO4 completes activation: if it runs out in F6,
        // deactivate takes the terminal back to F3.
        l1.send(Info::Info3);
        l1.new_state(TerminalState::F6);
    }

    // INFO4 recognised: layer 1 is active.
    static void activate(TeLayer1& l1) {
        // Coming from synchronise the terminal sends INFO3 already and the listener hears nothing
        // new; the call matters when INFO4 arrives without INFO2 before it, or in F8.
        l1.send(Info::Info3);
        l1.t3(false);
        l1.indicate(TeIndication::PhAi);
        l1.indicate(TeIndication::MphAi);
        l1.new_state(TerminalState::F7);
    }

    // INFO0 from the network, or T3 running out: back to F3.
    static void deactivate(TeLayer1& l1) {
        l1.send(Info::Info0);
        // After an expiry t3_running_ is still true, as the event itself does not clear it.
        // Without this call the next t3(true) from f3_activate would look like no change, and the
        // listener would not be told to start the timer.
        l1.t3(false);
        l1.indicate(TeIndication::PhDi);
        l1.indicate(TeIndication::MphDi);
        l1.new_state(TerminalState::F3);
    }

    // Reached from F6 and F7. No PhDi goes up yet; it follows only if F8 ends in deactivate or
    // power_off. T3 stays as it was.
    static void lose_framing(TeLayer1& l1) {
        l1.send(Info::Info0);
        l1.indicate(TeIndication::MphEi1);
        l1.new_state(TerminalState::F8);
    }

    // F7 + INFO2: the network has taken its activation back.
    static void f7_info2(TeLayer1& l1) {
        // No send is needed, as the INFO3 begun by activate goes on. T3 is not started either, so
        // this stay in F6 ends with INFO0, INFO4, lost framing or power-off.
        l1.indicate(TeIndication::PhDi);
        l1.indicate(TeIndication::MphEi1);
        l1.new_state(TerminalState::F6);
    }

    // F8: framing found again.
    static void f8_info2(TeLayer1& l1) {
        l1.indicate(TeIndication::MphEi2);
        synchronise(l1);
    }
    static void f8_info4(TeLayer1& l1) {
        // On the way F7, F8, F7 the listener gets PhAi a second time with no PhDi between.
        l1.indicate(TeIndication::MphEi2);
        activate(l1);
    }
};

const TeLayer1::Table& TeLayer1::Actions::table() {
    using A = Actions;
    // Shared by all machines. The language runs this initialisation once even with several
    // threads; if the lambda throws, nothing is stored and the next call builds again.
    static const Table built = [] {
        // clang-format off
        const Row rows[] = {
            {State::F1, Event::PowerOn, &A::power_on},
            {State::F1, Event::PowerOff, &A::ignore},
            {State::F1, Event::ActivateRequest, &A::ignore},
            {State::F1, Event::T3Expiry, &A::ignore},
            {State::F1, Event::Info0, &A::ignore},
            {State::F1, Event::AnySignal, &A::ignore},
            {State::F1, Event::Info2, &A::ignore},
            {State::F1, Event::Info4, &A::ignore},
            {State::F1, Event::LostFraming, &A::ignore},

            {State::F2, Event::PowerOn, &A::ignore},
            {State::F2, Event::PowerOff, &A::power_off},
            {State::F2, Event::ActivateRequest, &A::ignore},
            {State::F2, Event::T3Expiry, &A::ignore},
            {State::F2, Event::Info0, &A::f2_info0},
            {State::F2, Event::AnySignal, &A::ignore},
            {State::F2, Event::Info2, &A::f2_info2},
            {State::F2, Event::Info4, &A::f2_info4},
            {State::F2, Event::LostFraming, &A::ignore},

            {State::F3, Event::PowerOn, &A::ignore},
            {State::F3, Event::PowerOff, &A::power_off},
            {State::F3, Event::ActivateRequest, &A::f3_activate},
            {State::F3, Event::T3Expiry, &A::ignore},
            {State::F3, Event::Info0, &A::ignore},
            {State::F3, Event::AnySignal, &A::identify},
            {State::F3, Event::Info2, &A::synchronise},
            {State::F3, Event::Info4, &A::activate},
            {State::F3, Event::LostFraming, &A::ignore},

            {State::F4, Event::PowerOn, &A::ignore},
            {State::F4, Event::PowerOff, &A::power_off},
            {State::F4, Event::ActivateRequest, &A::ignore},
            {State::F4, Event::T3Expiry, &A::deactivate},
            {State::F4, Event::Info0, &A::ignore},
            {State::F4, Event::AnySignal, &A::identify},
            {State::F4, Event::Info2, &A::synchronise},
            {State::F4, Event::Info4, &A::activate},
            {State::F4, Event::LostFraming, &A::ignore},

            {State::F5, Event::PowerOn, &A::ignore},
            {State::F5, Event::PowerOff, &A::power_off},
            {State::F5, Event::ActivateRequest, &A::ignore},
            {State::F5, Event::T3Expiry, &A::deactivate},
            {State::F5, Event::Info0, &A::deactivate},
            {State::F5, Event::AnySignal, &A::ignore},
            {State::F5, Event::Info2, &A::synchronise},
            {State::F5, Event::Info4, &A::activate},
            {State::F5, Event::LostFraming, &A::ignore},

            {State::F6, Event::PowerOn, &A::ignore},
            {State::F6, Event::PowerOff, &A::power_off},
            {State::F6, Event::ActivateRequest, &A::ignore},
            {State::F6, Event::T3Expiry, &A::deactivate},
            {State::F6, Event::Info0, &A::deactivate},
            {State::F6, Event::AnySignal, &A::ignore},
            {State::F6, Event::Info2, &A::ignore},
            {State::F6, Event::Info4, &A::activate},
            {State::F6, Event::LostFraming, &A::lose_framing},

            {State::F7, Event::PowerOn, &A::ignore},
            {State::F7, Event::PowerOff, &A::power_off},
            {State::F7, Event::ActivateRequest, &A::ignore},
            {State::F7, Event::T3Expiry, &A::ignore},
            {State::F7, Event::Info0, &A::deactivate},
            {State::F7, Event::AnySignal, &A::ignore},
            {State::F7, Event::Info2, &A::f7_info2},
            {State::F7, Event::Info4, &A::ignore},
            {State::F7, Event::LostFraming, &A::lose_framing},

            {State::F8, Event::PowerOn, &A::ignore},
            {State::F8, Event::PowerOff, &A::power_off},
            {State::F8, Event::ActivateRequest, &A::ignore},
            {State::F8, Event::T3Expiry, &A::deactivate},
            {State::F8, Event::Info0, &A::deactivate},
            {State::F8, Event::AnySignal, &A::ignore},
            {State::F8, Event::Info2, &A::f8_info2},
            {State::F8, Event::Info4, &A::f8_info4},
            {State::F8, Event::LostFraming, &A::ignore},
        };
        // clang-format on
        Table t;
        for (const Row& row : rows) {
            const std::size_t s = index(row.state);
            const std::size_t e = index(row.event);
            // The range tests come first, so a stray row is caught before it could index outside
            // the arrays. A filled cell means a second row for the same pair, which would
            // otherwise silently replace the first.
            if (s >= kTerminalStates || e >= kTeEvents || t.handlers[s][e] != nullptr) {
                throw std::logic_error(
                    std::string("the I.430 table has a duplicate or stray row: ") +
                    terminal_state_name(row.state) + " " + te_event_name(row.event));
            }
            t.handlers[s][e] = row.handler;
            t.acts[s][e] = row.handler != &A::ignore;
        }
        // Looks for gaps: eight states by nine events need the 72 rows above, and leaving out F8
        // with LostFraming, say, would throw here with both names in the message.
        for (std::size_t s = 0; s < kTerminalStates; ++s) {
            for (std::size_t e = 0; e < kTeEvents; ++e) {
                if (t.handlers[s][e] == nullptr) {
                    throw std::logic_error(std::string("the I.430 table has no row for ") +
                                           terminal_state_name(static_cast<State>(s)) + " " +
                                           te_event_name(static_cast<Event>(e)));
                }
            }
        }
        return t;
    }();
    return built;
}

// Tells whether an event would do anything in a state, without running it: F3 with Info0 gives
// false, F3 with Info2 gives true.
bool TeLayer1::acts(TerminalState state, TeEvent event) {
    return Actions::table().acts[index(state)][index(event)];
}

// The start state is taken without a callback; the listener first hears something when an event
// changes or indicates it.
TeLayer1::TeLayer1(Listener& listener, TerminalState initial)
    : listener_(listener), state_(initial) {
    Actions::table(); // a broken table stops the first machine, not a later event
}

void TeLayer1::handle(TeEvent event) {
    Actions::table().handlers[index(state_)][index(event)](*this);
}

void TeLayer1::new_state(TerminalState state) {
    const TerminalState from = state_;
    // Stored before the callback, so an event fed in from te_new_state is handled in the new
    // state. During a handler's earlier callbacks state_ is still the old one.
    state_ = state;
    if (from != state) {
        listener_.te_new_state(from, state);
    }
}

// Reports only changes: on the way F4, F5, F3, identify switches INFO1 to INFO0, and deactivate
// then asks for INFO0 again without a callback.
void TeLayer1::send(Info info) {
    if (sending_ != info) {
        sending_ = info;
        listener_.te_sends(info);
    }
}

void TeLayer1::t3(bool running) {
    if (t3_running_ != running) {
        t3_running_ = running;
        listener_.te_t3(running);
    }
}

void TeLayer1::indicate(TeIndication indication) {
    listener_.te_indication(indication);
}

} // namespace orva::models
