// The exchange's call control when a terminal's data link fails, a terminal
// disagrees about a call's state, or a terminal stops answering: every call
// ends by itself and leaves no B channel or TEI behind.
#include "fixture.h"

namespace orva::models::testing {
namespace {

using q931::Message;
namespace cause = q931::cause;

const Types kAnswered{T(Message::CallProceeding), T(Message::Alerting), T(Message::Connect)};

q931::Element cause_of(std::uint8_t value) {
    return {q931::ie::kCause, {0x80, static_cast<std::uint8_t>(0x80 | value)}};
}

q931::Element state_of(std::uint8_t state) {
    return {q931::ie::kCallState, {state}};
}

bool noted(const Exchange& exchange, const std::string& text) {
    const auto& t = exchange.transcript();
    return std::any_of(t.begin(), t.end(),
                       [&](const std::string& line) { return line.find(text) != line.npos; });
}

// The messages a terminal received on its own TEI from `from` on.
std::size_t count(const ScriptTerminal& t, Message type) {
    return static_cast<std::size_t>(std::count_if(t.inbox.begin(), t.inbox.end(), [&](auto& r) {
        return r.tei != lapd::kTeiBroadcast && r.msg.type == T(type);
    }));
}

struct FailureTest : NetworkFixture {
    // 11 calls 12 on the same bus and 12 answers.
    void call_11_to_12(const std::string& extra = "") {
        build(extra);
        bring_up();
        t12->on_setup = OnSetup::Answer;
        t11->call(1, "12");
        run_ms(300);
        ASSERT_EQ(on_link(*t11), kAnswered) << transcript();
        ASSERT_EQ(exchange().b_channels_in_use(), 2u);
    }
};

TEST_F(FailureTest, TerminalPoweredOffMidCallIsClearedAtT309) {
    call_11_to_12();
    const std::uint8_t tei12 = *t12->tei();
    t12.reset();
    // The link's T203 and T200 find out within 20 s; T309 then holds the call.
    run_ms(60000);
    EXPECT_TRUE(noted(exchange(), "t309 started")) << transcript();
    EXPECT_EQ(exchange().calls(), 1u) << transcript();
    EXPECT_EQ(t11->find(Message::Disconnect), nullptr);
    // Nobody answers the TEI check: the TEI is free again.
    EXPECT_FALSE(exchange().assigned_teis("A").contains(tei12)) << transcript();
    run_ms(60000);
    EXPECT_EQ(cause_in(*t11, Message::Disconnect), cause::kDestinationOutOfOrder) << transcript();
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
    EXPECT_TRUE(exchange().assigned_teis("A").contains(*t11->tei()));
}

TEST_F(FailureTest, CallerWhoseLinkFailsWhileTheCalleeRingsIsCleared) {
    build();
    bring_up();
    t21->on_setup = OnSetup::Alert;
    t11->call(1, "21");
    run_ms(300);
    ASSERT_EQ(on_link(*t11), (Types{T(Message::CallProceeding), T(Message::Alerting)}))
        << transcript();
    t11.reset();
    run_ms(30000);
    // The call was not active: it ends without waiting for T309, and the
    // offer on the bus is released.
    EXPECT_EQ(cause_in(*t21, Message::Release), cause::kDestinationOutOfOrder) << transcript();
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
}

TEST_F(FailureTest, LinkBackAfterSignalLossAsksEveryHeldCallForItsState) {
    call_11_to_12(
        R"(,"faults":[{"site":"line.l1.loss","line":"A","at_ms":1000,"duration_ms":500}])");
    run_ms(3000);
    SCOPED_TRACE(why());
    ASSERT_TRUE(noted(exchange(), "t309 started")) << transcript();
    ASSERT_TRUE(t11->established() && t12->established()) << transcript();
    // Each terminal is asked once; 11 answers that it is active, 12 says nothing.
    ASSERT_EQ(count(*t11, Message::StatusEnquiry), 1u) << transcript();
    ASSERT_EQ(count(*t12, Message::StatusEnquiry), 1u) << transcript();
    t11->send(message(Message::Status, 1, false,
                      {cause_of(cause::kResponseToStatusEnquiry), state_of(10)}));
    run_ms(3000);
    EXPECT_EQ(exchange().calls(), 1u) << transcript();
    // The enquiry to 12 goes once more; then the call is cleared with cause 41.
    run_ms(6000);
    EXPECT_EQ(count(*t12, Message::StatusEnquiry), 2u) << transcript();
    EXPECT_EQ(cause_in(*t12, Message::Disconnect), cause::kTemporaryFailure) << transcript();
    EXPECT_EQ(cause_in(*t11, Message::Disconnect), cause::kTemporaryFailure) << transcript();
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
}

// The callee reports a call state by STATUS while the exchange holds the call active.
struct ReportedState {
    const char* name;
    std::uint8_t state;
    bool cleared;
    std::optional<std::uint8_t> release_to_reporter; // the cause of a RELEASE it gets
};

struct ReportedStateTest : FailureTest, ::testing::WithParamInterface<ReportedState> {};

TEST_P(ReportedStateTest, CallIsClearedUnlessTheStatesAgree) {
    const ReportedState& p = GetParam();
    call_11_to_12();
    const std::size_t before = t12->inbox.size();
    t12->send(message(Message::Status, *t12->offered(), true,
                      {cause_of(cause::kResponseToStatusEnquiry), state_of(p.state)}));
    run_ms(500);
    const Received* release = t12->find(Message::Release, before);
    EXPECT_EQ(release ? q931::cause_of(release->msg) : std::nullopt, p.release_to_reporter)
        << transcript();
    EXPECT_EQ(cause_in(*t11, Message::Disconnect),
              p.cleared ? std::optional<std::uint8_t>(cause::kTemporaryFailure) : std::nullopt)
        << transcript();
    EXPECT_EQ(exchange().calls(), p.cleared ? 0u : 1u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), p.cleared ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Status, ReportedStateTest,
    ::testing::Values(ReportedState{"Active", 10, false, std::nullopt},
                      ReportedState{"ConnectRequest", 8, false, std::nullopt},
                      ReportedState{"Null", 0, true, std::nullopt},
                      ReportedState{"CallReceived", 7, true, cause::kWrongState},
                      ReportedState{"OverlapReceiving", 25, true, cause::kWrongState}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FailureTest, CallProceedingWithoutAnswerEndsAtT310) {
    build();
    bring_up();
    t11->call(1, "12");
    run_ms(100);
    ASSERT_TRUE(t12->offered().has_value());
    t12->send(message(Message::CallProceeding, *t12->offered(), true));
    run_ms(9000);
    EXPECT_EQ(exchange().calls(), 1u) << transcript();
    run_ms(2000);
    EXPECT_EQ(cause_in(*t11, Message::Disconnect), cause::kNoUserResponding) << transcript();
    EXPECT_EQ(cause_in(*t12, Message::Release), cause::kRecoveryOnTimerExpiry) << transcript();
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
}

// Two terminals of the bus answer to the number 12; one of them responded.
struct BusOfferTest : FailureTest {
    std::unique_ptr<ScriptTerminal> other;
    void SetUp() override {
        build();
        other = std::make_unique<ScriptTerminal>(kernel, net->line("A"), "12", 0x1213);
        bring_up({t11.get(), t12.get(), other.get()});
        t11->call(1, "12");
        run_ms(100);
        ASSERT_TRUE(t12->offered() && other->offered());
        // 12 responds; the other terminal is still deciding.
        t12->send(message(Message::CallProceeding, *t12->offered(), true));
        run_ms(100);
    }
    void TearDown() override { other.reset(); }
    // Neither terminal was answered with a STATUS or a cause 81.
    void expect_no_confusion() {
        for (const auto& r : exchange().records()) {
            if (r.direction == Direction::ToTerminal) {
                EXPECT_NE(r.type, T(Message::Status)) << transcript();
                EXPECT_NE(r.cause, cause::kInvalidCallReference) << transcript();
            }
        }
    }
};

TEST_F(BusOfferTest, ConnectThatCrossesTheNonSelectedReleaseIsReleasedOnce) {
    other->send(message(Message::CallProceeding, *other->offered(), true));
    run_ms(100);
    t12->answer(*t12->offered());
    other->answer(*other->offered());
    run_ms(1000);
    EXPECT_EQ(on_link(*t11).back(), T(Message::Connect)) << transcript();
    EXPECT_EQ(count(*other, Message::Release), 1u) << transcript();
    EXPECT_EQ(cause_in(*other, Message::Release), cause::kNonSelectedUser);
    expect_no_confusion();
    EXPECT_EQ(exchange().b_channels_in_use(), 2u);
}

TEST_F(BusOfferTest, AnswerAfterTheOnlyOtherResponderRefusedIsReleasedWithItsCause) {
    t12->send(
        message(Message::ReleaseComplete, *t12->offered(), true, {cause_of(cause::kCallRejected)}));
    run_ms(200);
    EXPECT_EQ(cause_in(*t11, Message::Disconnect), cause::kCallRejected) << transcript();
    // The other terminal's answer comes within T312: it gets the offer's end.
    other->answer(*other->offered());
    run_ms(1000);
    EXPECT_EQ(count(*other, Message::Release), 1u) << transcript();
    EXPECT_EQ(cause_in(*other, Message::Release), cause::kCallRejected) << transcript();
    expect_no_confusion();
    run_ms(10000);
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
}

// A SETUP that names a busy channel: exclusively it is refused with 44, as a
// preference another channel is given.
struct ChannelRequest {
    const char* name;
    bool exclusive;
    std::optional<std::uint8_t> refused;
};

struct ChannelRequestTest : FailureTest, ::testing::WithParamInterface<ChannelRequest> {};

TEST_P(ChannelRequestTest, BusyChannel) {
    build();
    bring_up();
    t11->call(1, "33");
    run_ms(500);
    ASSERT_EQ(t11->channel(), 1) << transcript();
    t12->send(message(Message::Setup, 1, false,
                      {{q931::ie::kSendingComplete, {}},
                       {q931::ie::kBearerCapability, {0x80, 0x90, 0xa3}},
                       {q931::ie::kChannelId, q931::channel_element(1, GetParam().exclusive)},
                       {q931::ie::kCalledNumber, q931::number_element(0x01, "33")}}));
    run_ms(500);
    EXPECT_EQ(cause_in(*t12, Message::ReleaseComplete), GetParam().refused) << transcript();
    if (!GetParam().refused) {
        EXPECT_EQ(t12->channel(), 2) << transcript();
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelRequestTest,
                         ::testing::Values(ChannelRequest{"Exclusive", true,
                                                          cause::kRequestedChannelUnavailable},
                                           ChannelRequest{"Preferred", false, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FailureTest, IdleTerminalThatVanishesLosesItsTei) {
    build();
    bring_up();
    const std::uint8_t tei = *t12->tei();
    t12.reset();
    run_ms(30000);
    EXPECT_FALSE(exchange().assigned_teis("A").contains(tei)) << transcript();
    EXPECT_TRUE(exchange().assigned_teis("A").contains(*t11->tei())) << transcript();
}

// Ten calls from 11 to 12 under random faults on every D frame of line A:
// each call ends by itself, through LAPD's recovery or the exchange's
// timers, and the exchange holds nothing at the end.
struct SeededFaultTest : FailureTest, ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(SeededFaultTest, EveryCallEnds) {
    build(",\"faults\":[]");
    bring_up();
    t12->on_setup = OnSetup::Answer;
    net->faults() = FaultPlan(GetParam());
    for (const char* site : {"line.d.lost", "line.d.corrupt", "line.d.duplicate", "line.d.delay"}) {
        FaultRule r;
        r.site = site;
        r.line = "A";
        r.probability = 0.04;
        r.delay = 300 * kMillisecond;
        net->faults().add(r);
    }
    for (std::uint16_t ref = 1; ref <= 10; ++ref) {
        t11->call(ref, "12");
        run_ms(2000);
        t11->disconnect(ref, false, cause::kNormalClearing);
        run_ms(2000);
    }
    run_ms(200000);
    SCOPED_TRACE("seed " + std::to_string(GetParam()) + " " + why());
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u) << transcript();
}

INSTANTIATE_TEST_SUITE_P(Seeds, SeededFaultTest, ::testing::Range<std::uint64_t>(1, 21));

} // namespace
} // namespace orva::models::testing
