// The exchange's call control as a table: every message in every state of
// either side of a call is taken by a row or answered as the family answers
// it, and a terminal that sends a message out of turn hears so.
#include "fixture.h"

namespace orva::models::testing {
namespace {

using q931::Message;
using Side = Exchange::Side;
namespace cause = q931::cause;

TEST_F(NetworkFixture, EverySideStateAndMessageIsHandledOrAnswered) {
    build();
    for (Side side : {Side::Caller, Side::Callee}) {
        const auto states = Exchange::leg_states(side);
        ASSERT_FALSE(states.empty());
        for (std::uint8_t state : states) {
            SCOPED_TRACE(::testing::Message() << "side " << static_cast<int>(side) << " state "
                                              << static_cast<int>(state));
            // Clearing and status are taken in every state of a call (Q.931 5.8).
            for (Message m : {Message::Disconnect, Message::Release, Message::ReleaseComplete,
                              Message::Status, Message::StatusEnquiry}) {
                EXPECT_TRUE(Exchange::handles(side, state, T(m))) << q931::message_name(T(m));
            }
            for (int type = 0; type < 256; ++type) {
                const auto t = static_cast<std::uint8_t>(type);
                if (Exchange::handles(side, state, t)) {
                    EXPECT_TRUE(q931::known_message(t)) << type;
                    continue;
                }
                const std::uint8_t expected =
                    q931::known_message(t) ? cause::kWrongState : cause::kMessageTypeUnknown;
                EXPECT_EQ(exchange().unexpected_cause("A", t), expected) << type;
            }
        }
    }
}

// The caller's leg brought to a state; every message without a row there
// is answered by STATUS with the leg's state, and the call stays.
struct CallerState {
    const char* name;
    std::uint8_t state;
    const char* called;
    bool sending_complete;
    OnSetup callee;
    Types heard;
};

struct CallerStateTest : NetworkFixture, ::testing::WithParamInterface<CallerState> {};

TEST_P(CallerStateTest, MessageOutOfTurnIsAnsweredByStatus) {
    const CallerState& p = GetParam();
    build();
    bring_up();
    t12->on_setup = p.callee;
    std::vector<q931::Element> setup{
        {q931::ie::kBearerCapability, {0x80, 0x90, 0xa3}},
        {q931::ie::kCalledNumber, q931::number_element(0x01, p.called)}};
    if (p.sending_complete) {
        setup.insert(setup.begin(), {q931::ie::kSendingComplete, {}});
    }
    t11->send(message(Message::Setup, 1, false, setup));
    run_ms(500);
    ASSERT_EQ(on_link(*t11), p.heard) << transcript();
    std::vector<std::uint8_t> types{0x7f, 0x41, 0x6f};
    for (int type = 0; type < 128; ++type) {
        if (q931::known_message(static_cast<std::uint8_t>(type))) {
            types.push_back(static_cast<std::uint8_t>(type));
        }
    }
    for (std::uint8_t type : types) {
        if (Exchange::handles(Side::Caller, p.state, type)) {
            continue;
        }
        SCOPED_TRACE(q931::message_name(type));
        const std::size_t before = t11->inbox.size();
        t11->send(message(static_cast<Message>(type), 1, false));
        run_ms(100);
        const Received* status = t11->find(Message::Status, before);
        ASSERT_NE(status, nullptr) << transcript();
        EXPECT_EQ(q931::cause_of(status->msg), exchange().unexpected_cause("A", type));
        const auto* state = status->msg.find(q931::ie::kCallState);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->contents, Octets{p.state});
    }
    EXPECT_EQ(exchange().calls(), 1u) << transcript();
}

const Types kProceeding{T(Message::CallProceeding)};

INSTANTIATE_TEST_SUITE_P(
    States, CallerStateTest,
    ::testing::Values(
        CallerState{
            "OverlapSending", 2, "1", false, OnSetup::Ignore, {T(Message::SetupAcknowledge)}},
        CallerState{"OutgoingProceeding", 3, "12", true, OnSetup::Ignore, kProceeding},
        // A CONNECT from the caller after ALERTING is a known message in the
        // wrong state (101), not an unknown one.
        CallerState{"CallDelivered",
                    4,
                    "12",
                    true,
                    OnSetup::Alert,
                    {T(Message::CallProceeding), T(Message::Alerting)}},
        CallerState{"Active",
                    10,
                    "12",
                    true,
                    OnSetup::Answer,
                    {T(Message::CallProceeding), T(Message::Alerting), T(Message::Connect)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines of different families on one exchange: each line's offers and
// answers follow its own family.
TEST_F(NetworkFixture, EachLineFollowsItsFamily) {
    build_from(R"({"lines": [{"name": "A", "switch": "NI"}, {"name": "B", "switch": "JAPAN"}],
                   "subscribers": [{"number": "11", "line": "A"}, {"number": "12", "line": "A"},
                                   {"number": "21", "line": "B"}]})");
    bring_up();
    EXPECT_STREQ(exchange().profile("A").name, "NI");
    EXPECT_STREQ(exchange().profile("B").name, "JAPAN");
    t21->on_setup = OnSetup::Alert;
    t11->call(1, "21");
    run_ms(500);
    ASSERT_EQ(on_link(*t11), (Types{T(Message::CallProceeding), T(Message::Alerting)}))
        << transcript();
    const Received* offer = t21->find(Message::Setup);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->msg.find(q931::ie::kSendingComplete), nullptr);
    // A CONNECT from the caller is out of turn: the US family says nothing,
    // the Japanese one answers 101.
    t11->send(message(Message::Connect, 1, false));
    t21->send(message(Message::Setup, *t21->offered(), true));
    run_ms(500);
    EXPECT_EQ(t11->find(Message::Status), nullptr) << transcript();
    EXPECT_EQ(cause_in(*t21, Message::Status), cause::kWrongState) << transcript();
    EXPECT_EQ(exchange().calls(), 1u);
}

TEST(SwitchFamilies, NamesGiveTheirRecords) {
    for (const char* name : {"EURO ISDN", "JAPAN", "5ESS", "NI", "DMS100"}) {
        const auto p = switch_profile(name);
        ASSERT_TRUE(p.has_value()) << name;
        EXPECT_STREQ(p->name, name);
    }
    EXPECT_FALSE(switch_profile("euro").has_value());
    EXPECT_TRUE(switch_profile("5ESS")->silent_on_unexpected);
    EXPECT_FALSE(switch_profile("JAPAN")->offer_sending_complete);
}

} // namespace
} // namespace orva::models::testing
