#include "fixture.h"

namespace orva::models::testing {
namespace {

using q931::Message;

const Types kAnswered{T(Message::CallProceeding), T(Message::Alerting), T(Message::Connect)};

FaultRule rule(const char* site, Direction direction, std::vector<std::uint64_t> at) {
    FaultRule r;
    r.site = site;
    r.line = "A";
    r.direction = direction;
    r.occurrences = std::move(at);
    return r;
}

// One frame of the call to the answering number 33 goes wrong; LAPD brings
// every message across, in order, once.
struct FrameFault {
    const char* name;
    const char* site;
    Direction direction;
    std::int64_t delay_ms;
    // How the loss is noticed: by the receiver's REJ or the sender's T200.
    bool terminal_rejects;
    bool network_retransmits;
    bool terminal_retransmits;
};

struct FrameFaultTest : NetworkFixture, ::testing::WithParamInterface<FrameFault> {};

TEST_P(FrameFaultTest, CallStillGetsThrough) {
    const FrameFault& f = GetParam();
    build();
    bring_up();
    // From now on the first frame in the chosen direction is hit: the SETUP
    // going up, or CALL PROCEEDING going down with ALERTING right behind it.
    FaultRule r = rule(f.site, f.direction, {1});
    r.delay = f.delay_ms * kMillisecond;
    net->faults().add(r);
    t11->call(1, "33");
    run_ms(5000);
    SCOPED_TRACE(why());
    EXPECT_EQ(on_link(*t11), kAnswered) << transcript();
    EXPECT_EQ(exchange().calls(), 1u);
    const LapdLink* link = exchange().link("A", *t11->tei());
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->state(), LapdState::Established) << transcript();
    EXPECT_EQ(t11->rejects_sent() > 0, f.terminal_rejects);
    EXPECT_EQ(link->retransmissions() > 0, f.network_retransmits);
    EXPECT_EQ(t11->retransmissions() > 0, f.terminal_retransmits);
    EXPECT_EQ(net->faults().rules().back().fired, 1u);
    // The call clears normally afterwards.
    t11->disconnect(1, false, q931::cause::kNormalClearing);
    run_ms(500);
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameFaultTest,
    ::testing::Values(
        FrameFault{"LostDownRecoveredByReject", "line.d.lost", Direction::ToTerminal, 0, true, true,
                   false},
        FrameFault{"CorruptDownRecoveredByReject", "line.d.corrupt", Direction::ToTerminal, 0, true,
                   true, false},
        FrameFault{"LostUpRecoveredByT200", "line.d.lost", Direction::ToNetwork, 0, false, false,
                   true},
        FrameFault{"CorruptUpRecoveredByT200", "line.d.corrupt", Direction::ToNetwork, 0, false,
                   false, true},
        // A second copy of an I frame is out of sequence and answered by REJ;
        // the network sends the frames from N(R) again and the terminal
        // takes none of them twice.
        FrameFault{"DuplicatedDown", "line.d.duplicate", Direction::ToTerminal, 0, true, true,
                   false},
        FrameFault{"DuplicatedUp", "line.d.duplicate", Direction::ToNetwork, 0, false, false,
                   false},
        // Held longer than T200: the sender asks, and the late frame is still in order.
        FrameFault{"DelayedDown", "line.d.delay", Direction::ToTerminal, 1500, false, false,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkFixture, LastLostIFrameIsRecoveredByT200) {
    build();
    bring_up();
    t12->on_setup = OnSetup::Answer;
    t11->call(1, "12");
    run_ms(300);
    ASSERT_EQ(on_link(*t11), kAnswered) << transcript();
    // The DISCONNECT to 12 is the only I frame in flight; nothing follows
    // it, so only the network's T200 can find out.
    net->faults().add(rule("line.d.lost", Direction::ToTerminal, {2}));
    t11->disconnect(1, false, q931::cause::kNormalClearing);
    run_ms(5000);
    SCOPED_TRACE(why());
    EXPECT_EQ(net->faults().rules().back().fired, 1u);
    EXPECT_EQ(cause_in(*t12, Message::Disconnect), q931::cause::kNormalClearing) << transcript();
    EXPECT_GT(exchange().link("A", *t12->tei())->retransmissions(), 0u);
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
}

// Random faults on every D frame of line A after the links are up, with
// fixed seeds: a whole call still completes and clears.
struct RandomFault {
    const char* name;
    const char* site;
    std::uint64_t seed;
};

struct RandomFaultTest : NetworkFixture, ::testing::WithParamInterface<RandomFault> {};

TEST_P(RandomFaultTest, CallCompletesAndClears) {
    const RandomFault& f = GetParam();
    build(",\"faults\":[]");
    bring_up();
    // The plan's generator was seeded by the scenario; reseed for the case.
    FaultPlan plan(f.seed);
    FaultRule r;
    r.site = f.site;
    r.line = "A";
    r.probability = 0.15;
    r.delay = 400 * kMillisecond;
    net->faults() = plan;
    net->faults().add(r);
    t11->call(1, "33");
    run_ms(8000);
    SCOPED_TRACE(why());
    EXPECT_EQ(on_link(*t11), kAnswered) << transcript();
    t11->disconnect(1, false, q931::cause::kNormalClearing);
    run_ms(8000);
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
    EXPECT_GT(net->faults().rules().back().fired, 0u);
}

INSTANTIATE_TEST_SUITE_P(Random, RandomFaultTest,
                         ::testing::Values(RandomFault{"Lost", "line.d.lost", 11},
                                           RandomFault{"Corrupt", "line.d.corrupt", 12},
                                           RandomFault{"Duplicate", "line.d.duplicate", 13},
                                           RandomFault{"Delay", "line.d.delay", 14}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkFixture, ShortSignalLossKeepsTheCall) {
    build(R"(,"faults":[{"site":"line.l1.loss","line":"A","at_ms":600,"duration_ms":20}])");
    bring_up();
    t11->call(1, "33");
    run_ms(2000);
    SCOPED_TRACE(why());
    EXPECT_EQ(on_link(*t11), kAnswered) << transcript();
    EXPECT_NE(std::find(t11->states.begin(), t11->states.end(), TerminalState::F8),
              t11->states.end());
    EXPECT_EQ(net->line("A").terminal_state(t11->id), TerminalState::F7);
    EXPECT_EQ(exchange().calls(), 1u);
}

TEST_F(NetworkFixture, LongSignalLossDeactivatesAndTheLinkComesBack) {
    build(R"(,"faults":[{"site":"line.l1.loss","line":"A","at_ms":600,"duration_ms":500}])");
    bring_up();
    run_ms(1000);
    SCOPED_TRACE(why());
    EXPECT_EQ(net->line("A").network_state(), NetworkState::G1) << transcript();
    EXPECT_EQ(exchange().link("A", *t11->tei())->state(), LapdState::TeiAssigned);
    EXPECT_EQ(net->line("B").network_state(), NetworkState::G3);
    // The terminal starts again: layer 1 activates and the link comes up.
    t11->establish();
    run_ms(200);
    EXPECT_EQ(net->line("A").network_state(), NetworkState::G3) << transcript();
    EXPECT_TRUE(t11->established());
    t11->call(2, "33");
    run_ms(500);
    EXPECT_EQ(on_link(*t11), kAnswered) << transcript();
}

TEST_F(NetworkFixture, ExchangeRestartForgetsCallsAndTeis) {
    build(R"(,"faults":[{"site":"exchange.restart","at_ms":1000}])");
    bring_up();
    t12->on_setup = OnSetup::Answer;
    t11->call(1, "12");
    run_ms(300);
    ASSERT_EQ(exchange().calls(), 1u) << transcript();
    run_ms(1000);
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
    EXPECT_TRUE(exchange().assigned_teis("A").empty());
    EXPECT_FALSE(t11->tei().has_value());
    EXPECT_FALSE(t12->tei().has_value());
    EXPECT_FALSE(t21->tei().has_value());
    // A terminal that asks again gets a TEI and can call.
    t11->request_tei();
    run_ms(50);
    ASSERT_TRUE(t11->tei().has_value());
    t11->call(2, "33");
    run_ms(500);
    EXPECT_EQ(on_link(*t11).back(), T(Message::Connect)) << transcript();
}

// ---- TEI management

TEST_F(NetworkFixture, TeiCheckAndRemove) {
    build();
    bring_up();
    EXPECT_EQ(exchange().assigned_teis("A"), (std::set<std::uint8_t>{64, 65}));
    EXPECT_EQ(exchange().assigned_teis("B"), (std::set<std::uint8_t>{64}));

    exchange().check_tei("A", lapd::kTeiBroadcast);
    run_ms(2500);
    EXPECT_EQ(exchange().check_answers("A"), (std::set<std::uint8_t>{64, 65}));
    EXPECT_EQ(exchange().assigned_teis("A"), (std::set<std::uint8_t>{64, 65}));

    // A terminal that went away does not answer: two checks, then the TEI is free.
    const std::uint8_t gone = *t12->tei();
    t12.reset();
    exchange().check_tei("A", gone);
    run_ms(500);
    EXPECT_EQ(exchange().assigned_teis("A").count(gone), 1u) << "freed before the second check";
    run_ms(2000);
    EXPECT_TRUE(exchange().check_answers("A").empty());
    EXPECT_EQ(exchange().assigned_teis("A"), (std::set<std::uint8_t>{*t11->tei()})) << transcript();
    EXPECT_EQ(exchange().link("A", gone), nullptr);

    exchange().remove_tei("A", *t11->tei());
    run_ms(50);
    EXPECT_FALSE(t11->tei().has_value());
    EXPECT_TRUE(exchange().assigned_teis("A").empty());
    EXPECT_TRUE(t21->tei().has_value());
}

TEST_F(NetworkFixture, FrameFromAnUnassignedTeiIsAnsweredWithRemove) {
    build();
    Line& a = net->line("A");
    struct Silent : LineTerminal {
        std::vector<Octets> frames;
        void on_layer1(TerminalState) override {}
        void on_d_frame(std::span<const std::uint8_t> f, FrameCheck) override {
            frames.emplace_back(f.begin(), f.end());
        }
        void on_b_block(BChannel, std::span<const std::uint8_t>) override {}
    } silent;
    const TerminalId id = a.attach(silent);
    a.send_from_terminal(id, Octets{0x00, static_cast<std::uint8_t>(90 << 1 | 1), 0x7f});
    run_ms(50);
    ASSERT_EQ(silent.frames.size(), 1u);
    const Octets& f = silent.frames[0];
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[0], 0xfe); // SAPI 63, network command
    EXPECT_EQ(f[6], static_cast<std::uint8_t>(lapd::TeiMessage::Remove));
    EXPECT_EQ(f[7] >> 1, 90);
    EXPECT_TRUE(exchange().assigned_teis("A").empty());
    a.detach(id);
}

TEST_F(NetworkFixture, BadTeiMessagesAreIgnored) {
    build();
    Line& a = net->line("A");
    const Octets bad[] = {
        {0xfc, 0xff, 0x03, 0x0f, 0x00, 0x01},             // short
        {0xfc, 0xff, 0x03, 0x0e, 0x00, 0x01, 0x01, 0xff}, // wrong entity
        {0xfc, 0xff, 0x03, 0x0f, 0x00, 0x01, 0x09, 0xff}, // unknown type
    };
    for (const auto& f : bad) {
        a.send_from_terminal(t11->id, f);
    }
    run_ms(100);
    EXPECT_TRUE(exchange().assigned_teis("A").empty());
    EXPECT_TRUE(t11->frames_seen.empty());
}

} // namespace
} // namespace orva::models::testing
