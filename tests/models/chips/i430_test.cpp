// The I.430 terminal-side layer 1: its table on its own, and the machine
// driven by the line model's network side through the INFO signals.
#include "orva/models/i430.h"
#include "orva/models/line.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace orva::models {
namespace {

// What a machine tells its listener, as text: "F4", "send INFO1", "T3 on",
// "PH-AI".
struct Recorder : TeLayer1::Listener {
    // Kept in call order. The tests compare the whole vector, so the order of the callbacks is
    // checked along with their content.
    std::vector<std::string> said;
    // Only the state entered is kept. Indications and sends of the same event come before it, so a
    // state name closes an event's output.
    void te_new_state(TerminalState, TerminalState to) override {
        said.push_back(terminal_state_name(to));
    }
    void te_sends(Info info) override { said.push_back(std::string("send ") + info_name(info)); }
    void te_t3(bool running) override { said.push_back(running ? "T3 on" : "T3 off"); }
    void te_indication(TeIndication indication) override {
        said.push_back(te_indication_name(indication));
    }
};

// Together with kEvents this gives 8 x 9 = 72 pairs. A new enumerator has to be added here by
// hand: nothing ties these lists to the enums, and a pair left out would go untested.
constexpr TerminalState kStates[] = {TerminalState::F1, TerminalState::F2, TerminalState::F3,
                                     TerminalState::F4, TerminalState::F5, TerminalState::F6,
                                     TerminalState::F7, TerminalState::F8};
constexpr TeEvent kEvents[] = {TeEvent::PowerOn,  TeEvent::PowerOff, TeEvent::ActivateRequest,
                               TeEvent::T3Expiry, TeEvent::Info0,    TeEvent::AnySignal,
                               TeEvent::Info2,    TeEvent::Info4,    TeEvent::LostFraming};

// Every state and event pair: a row that acts changes what the machine
// shows, a row listed as ignored changes nothing.
TEST(I430Table, EveryPairActsOrIsListedAsIgnored) {
    // Counted apart from the checks below, which only compare handle() with acts().
    int acting = 0;
    for (TerminalState state : kStates) {
        for (TeEvent event : kEvents) {
            SCOPED_TRACE(fmt::format("{} {}", terminal_state_name(state), te_event_name(event)));
            Recorder listener;
            // A fresh machine for each pair, so no earlier event can colour the result. Building
            // it in a given state must itself report nothing, or the ignored pairs would fail.
            TeLayer1 l1(listener, state);
            l1.handle(event);
            if (TeLayer1::acts(state, event)) {
                ++acting;
                // This asks only that something was said. What exactly is said is left to the next
                // test.
                EXPECT_FALSE(listener.said.empty());
            } else {
                EXPECT_TRUE(listener.said.empty());
                EXPECT_EQ(l1.state(), state);
            }
        }
    }
    // 34 of the 72 pairs act, which leaves 38 ignored. If a row vanished from both acts() and
    // handle(), the loop would still pass and only this total would show it.
    EXPECT_EQ(acting, 34);
}

// The rows of I.430 Table 5 that move the machine, with what they send and
// indicate. A machine built in a state sends INFO0 and runs no T3.
TEST(I430Table, TransitionsFollowTable5) {
    struct Case {
        TerminalState from;
        std::vector<TeEvent> events;
        std::vector<std::string> said;
    };
    using S = TerminalState;
    using E = TeEvent;
    // Each event's output ends with the new state. In the first row PowerOn gives "F2", then Info0
    // gives "MPH-II(c)" and "F3", so the indication belongs to leaving F2 and not to entering it.
    const Case cases[] = {
        {S::F1, {E::PowerOn, E::Info0}, {"F2", "MPH-II(c)", "F3"}},
        {S::F1, {E::PowerOn, E::Info4}, {"F2", "MPH-II(c)", "send INFO3", "PH-AI", "MPH-AI", "F7"}},
        {S::F3, {E::ActivateRequest}, {"send INFO1", "T3 on", "F4"}},
        {S::F3,
         {E::ActivateRequest, E::AnySignal, E::Info2, E::Info4},
         {"send INFO1", "T3 on", "F4", "send INFO0", "F5", "send INFO3", "F6", "T3 off", "PH-AI",
          "MPH-AI", "F7"}},
        {S::F3,
         {E::ActivateRequest, E::T3Expiry},
         {"send INFO1", "T3 on", "F4", "send INFO0", "T3 off", "PH-DI", "MPH-DI", "F3"}},
        {S::F3, {E::Info2, E::Info4}, {"send INFO3", "F6", "PH-AI", "MPH-AI", "F7"}},
        {S::F3,
         {E::Info4, E::LostFraming, E::Info4},
         {"send INFO3", "PH-AI", "MPH-AI", "F7", "send INFO0", "MPH-EI1", "F8", "MPH-EI2",
          "send INFO3", "PH-AI", "MPH-AI", "F7"}},
        {S::F3,
         {E::Info4, E::Info0},
         {"send INFO3", "PH-AI", "MPH-AI", "F7", "send INFO0", "PH-DI", "MPH-DI", "F3"}},
        {S::F3,
         {E::Info4, E::Info2},
         {"send INFO3", "PH-AI", "MPH-AI", "F7", "PH-DI", "MPH-EI1", "F6"}},
        {S::F3,
         {E::Info4, E::PowerOff},
         {"send INFO3", "PH-AI", "MPH-AI", "F7", "send INFO0", "PH-DI", "MPH-DI", "MPH-II(d)",
          "F1"}},
        {S::F8, {E::Info0}, {"PH-DI", "MPH-DI", "F3"}},
        {S::F8, {E::Info2}, {"MPH-EI2", "send INFO3", "F6"}},
        {S::F6, {E::LostFraming}, {"MPH-EI1", "F8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            fmt::format("from {} ({} events)", terminal_state_name(c.from), c.events.size()));
        Recorder listener;
        TeLayer1 l1(listener, c.from);
        for (TeEvent e : c.events) {
            // One machine takes the whole list, so an event meets the state the one before it left
            // behind.
            l1.handle(e);
        }
        EXPECT_EQ(listener.said, c.said);
    }
}

// ------------------------------------------------------------------ against the line

// A terminal that records, with the time, what its layer 1 does.
struct Terminal : LineTerminal {
    kernel::Kernel& kernel;
    Line& line;
    std::vector<std::string> seen; // before `id`: attaching may report a state
    // Declared last because members are built in declaration order: attach() may call back into
    // this object, which by then needs kernel and seen ready. The late terminal below gets three
    // entries this way before its constructor returns.
    TerminalId id;
    Terminal(kernel::Kernel& k, Line& l) : kernel(k), line(l), id(l.attach(*this)) {}
    // Integer division cuts the uptime down to whole milliseconds, so events within one
    // millisecond carry the same stamp.
    std::string at() const { return fmt::format("{}ms ", kernel.uptime() / kMillisecond); }
    void on_layer1(TerminalState s) override { seen.push_back(at() + terminal_state_name(s)); }
    void on_l1_indication(TeIndication i) override { seen.push_back(at() + te_indication_name(i)); }
    // Frames and blocks are dropped, since these tests look at layer 1 alone.
    void on_d_frame(std::span<const std::uint8_t>, FrameCheck) override {}
    void on_b_block(BChannel, std::span<const std::uint8_t>) override {}
};

struct LineLayer1 : ::testing::Test {
    // Declared before line, so it is destroyed after the line that was built on it.
    kernel::Kernel kernel;
    std::unique_ptr<Line> line;
    // The network side's history, with entries such as "2ms G3 INFO4", filled by note().
    std::vector<std::string> network;

    // The two U delays matter to the U tests further down. The T3 of 1000 ms is what puts the
    // expiry at 1210 ms for a request made at 210 ms.
    void make(LineKind kind = LineKind::Bus) {
        LineConfig config;
        config.kind = kind;
        config.u_wakeup_delay = 5 * kMillisecond;
        config.u_training_delay = 40 * kMillisecond;
        config.te_t3 = 1000 * kMillisecond;
        line = std::make_unique<Line>(kernel, "L", config, nullptr);
    }
    // Runs in 1 ms steps, noting each change of the network side's state
    // and of what it sends.
    void run_ms(int ms) {
        for (int i = 0; i < ms; ++i) {
            // Noted before the step, so a change made by a direct call ahead of run_ms() is
            // stamped with the time of that call: a deactivation at 5 ms shows as "5ms G4 INFO0".
            note();
            kernel.run_for(kMillisecond);
        }
        note();
    }
    void note() {
        const std::string now = fmt::format("{} {}", network_state_name(line->network_state()),
                                            info_name(line->network_info()));
        // The stored entry is compared without its time: "2ms G3 INFO4" is cut after the first
        // space to "G3 INFO4". Without the cut each millisecond would add an entry.
        if (network.empty() || network.back().substr(network.back().find(' ') + 1) != now) {
            network.push_back(fmt::format("{}ms {}", kernel.uptime() / kMillisecond, now));
        }
    }
};

TEST_F(LineLayer1, TheTerminalActivatesTheBus) {
    make();
    Terminal t(kernel, *line);
    line->activate_from_terminal(t.id);
    EXPECT_EQ(line->terminal_info(t.id), Info::Info1);
    run_ms(5);
    // A signal takes 1 ms to cross the line. INFO2 leaves at 0 ms and gives F6 at 1 ms, the INFO3
    // sent then reaches the network at 2 ms, and its INFO4 gives F7 at 3 ms.
    EXPECT_EQ(t.seen,
              (std::vector<std::string>{"0ms F4", "1ms F6", "3ms PH-AI", "3ms MPH-AI", "3ms F7"}));
    EXPECT_EQ(network, (std::vector<std::string>{"0ms G2 INFO2", "2ms G3 INFO4"}));
    EXPECT_EQ(line->terminal_info(t.id), Info::Info3);
}

TEST_F(LineLayer1, TheNetworkActivatesTheBusAndASecondTerminalJoinsAtOnce) {
    make();
    Terminal t(kernel, *line);
    line->activate_from_network();
    run_ms(5);
    EXPECT_EQ(t.seen, (std::vector<std::string>{"1ms F6", "3ms PH-AI", "3ms MPH-AI", "3ms F7"}));
    EXPECT_EQ(network, (std::vector<std::string>{"0ms G2 INFO2", "2ms G3 INFO4"}));
    // Attached at 5 ms to a bus that already carries INFO4, so the terminal goes straight to F7
    // inside its constructor, without F6 and without running the kernel.
    Terminal late(kernel, *line);
    EXPECT_EQ(late.seen, (std::vector<std::string>{"5ms PH-AI", "5ms MPH-AI", "5ms F7"}));
}

TEST_F(LineLayer1, TheNetworkDeactivatesAndTheTerminalsFollowOnInfo0) {
    make();
    Terminal a(kernel, *line);
    Terminal b(kernel, *line);
    line->activate_from_terminal(a.id);
    run_ms(5);
    a.seen.clear();
    b.seen.clear();
    // Emptied so that the first note() of the next run records the current state afresh, here G4
    // at 5 ms.
    network.clear();
    line->deactivate_from_network();
    run_ms(4);
    const std::vector<std::string> down{"7ms PH-DI", "7ms MPH-DI", "7ms F3"};
    EXPECT_EQ(a.seen, down);
    EXPECT_EQ(b.seen, down);
    EXPECT_EQ(network, (std::vector<std::string>{"5ms G4 INFO0", "7ms G1 INFO0"}));
    EXPECT_EQ(line->terminal_info(a.id), Info::Info0);
}

TEST_F(LineLayer1, WithNoTerminalToAnswerActivationFails) {
    make();
    line->activate_from_network();
    const Octets frame{0x02, 0x01, 0x03};
    // Sent while the bus is not yet active. When the activation is given up the frame has to show
    // up as one lost frame and not simply disappear.
    line->send_from_network(frame);
    run_ms(6);
    EXPECT_EQ(network, (std::vector<std::string>{"0ms G2 INFO2", "2ms G4 INFO0", "4ms G1 INFO0"}));
    EXPECT_EQ(line->counters().frames_lost, 1u);
}

TEST_F(LineLayer1, AShortLossOfSignalIsLostFramingUntilInfo4ComesBack) {
    make();
    Terminal t(kernel, *line);
    line->activate_from_terminal(t.id);
    run_ms(10);
    t.seen.clear();
    // The signal is gone from 10 ms to 30 ms. That is too short for a deactivation, so the network
    // stays in G3 and the terminal goes from F8 back to F7 without passing F3.
    line->lose_signal(20 * kMillisecond);
    run_ms(30);
    EXPECT_EQ(t.seen, (std::vector<std::string>{"10ms MPH-EI1", "10ms F8", "30ms MPH-EI2",
                                                "30ms PH-AI", "30ms MPH-AI", "30ms F7"}));
    EXPECT_EQ(line->network_state(), NetworkState::G3);
}

TEST_F(LineLayer1, ALongLossOfSignalDeactivatesAndAnActivationAskedMeanwhileWaitsForTheWire) {
    make();
    Terminal t(kernel, *line);
    line->activate_from_terminal(t.id);
    run_ms(10);
    t.seen.clear();
    // The signal is gone from 10 ms to 510 ms. The deactivation follows 100 ms into the loss, at
    // 110 ms.
    line->lose_signal(500 * kMillisecond);
    run_ms(200);
    EXPECT_EQ(t.seen, (std::vector<std::string>{"10ms MPH-EI1", "10ms F8", "110ms PH-DI",
                                                "110ms MPH-DI", "110ms F3"}));
    EXPECT_EQ(line->network_state(), NetworkState::G1);
    // INFO1 goes out onto a dead wire; the network hears it once the signal
    // is back and activates.
    t.seen.clear();
    // Asked at 210 ms, so T3 would run until 1210 ms. The signal returns at 510 ms, well before
    // that, and the usual steps follow at 511 ms and 513 ms.
    line->activate_from_terminal(t.id);
    run_ms(400);
    EXPECT_EQ(t.seen, (std::vector<std::string>{"210ms F4", "511ms F6", "513ms PH-AI",
                                                "513ms MPH-AI", "513ms F7"}));
}

TEST_F(LineLayer1, T3EndsAnActivationTheNetworkNeverAnswers) {
    make();
    Terminal t(kernel, *line);
    line->activate_from_terminal(t.id);
    run_ms(10);
    // Outlasts the whole test: the signal would return at 3010 ms, while the last run ends at 1310
    // ms. T3 is therefore what ends the attempt.
    line->lose_signal(3000 * kMillisecond);
    // Lets the loss bring the terminal down to F3 first, so that the request below is a new
    // activation.
    run_ms(200);
    t.seen.clear();
    line->activate_from_terminal(t.id);
    run_ms(1100);
    EXPECT_EQ(t.seen,
              (std::vector<std::string>{"210ms F4", "1210ms PH-DI", "1210ms MPH-DI", "1210ms F3"}));
}

// A terminal that unplugs itself as its layer 1 comes up: the line lets its
// machine finish the step it is in.
TEST_F(LineLayer1, ATerminalMayLeaveFromInsideItsOwnCallbacks) {
    make();
    struct Leaving : Terminal {
        using Terminal::Terminal;
        void on_l1_indication(TeIndication i) override {
            Terminal::on_l1_indication(i);
            if (i == TeIndication::PhAi) {
                // Called from within the machine's own step, between PH-AI and MPH-AI. The rest of
                // the step still runs but no longer reaches this terminal, so seen ends with
                // PH-AI.
                line.detach(id);
            }
        }
    };
    Leaving t(kernel, *line);
    Terminal stays(kernel, *line);
    line->activate_from_terminal(t.id);
    run_ms(5);
    EXPECT_EQ(t.seen, (std::vector<std::string>{"0ms F4", "1ms F6", "3ms PH-AI"}));
    // The departure must not disturb the other terminal on the same bus, which completes its
    // activation.
    EXPECT_EQ(stays.seen.back(), "3ms F7");
    // The id can still be asked about after detach() and reads as deactivated.
    EXPECT_EQ(line->terminal_state(t.id), TerminalState::F3);
}

// Wake-up tone answered (5 ms), training and superframe synchronisation
// (40 ms), the activation bit (1 ms).
TEST_F(LineLayer1, TheTerminalActivatesAUInterfaceInItsSteps) {
    make(LineKind::U);
    Terminal t(kernel, *line);
    line->activate_from_terminal(t.id);
    run_ms(50);
    // The 5 ms wake-up gives F6, the 40 ms of training put the network in G3 at 45 ms, and the
    // last millisecond brings F7 at 46 ms.
    EXPECT_EQ(t.seen, (std::vector<std::string>{"0ms F4", "5ms F6", "46ms PH-AI", "46ms MPH-AI",
                                                "46ms F7"}));
    EXPECT_EQ(network, (std::vector<std::string>{"0ms G2 INFO2", "45ms G3 INFO4"}));
}

TEST_F(LineLayer1, TheNetworkActivatesAUInterfaceInItsSteps) {
    make(LineKind::U);
    Terminal t(kernel, *line);
    line->activate_from_network();
    run_ms(50);
    // The same times as from the terminal's side. F4 is absent because this terminal never asked
    // for the activation.
    EXPECT_EQ(t.seen, (std::vector<std::string>{"5ms F6", "46ms PH-AI", "46ms MPH-AI", "46ms F7"}));
    EXPECT_EQ(network, (std::vector<std::string>{"0ms G2 INFO2", "45ms G3 INFO4"}));
}

} // namespace
} // namespace orva::models
