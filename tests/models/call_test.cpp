/*
 * Places calls between scripted terminals through an exchange and checks which messages each side
 * gets, with which cause, and how many calls and B channels the exchange counts. A test builds the
 * network, brings it up, sets how the called terminal reacts, places a call and lets time pass
 * with run_ms before it looks at the inboxes. The reaction therefore has to be set before the
 * offer arrives. Two parameterised suites cover calls that are answered and cleared and calls that
 * fail. The single tests cover a call-back, terminals competing for one offer and an unknown call
 * reference.
 */
#include "fixture.h"

#include <algorithm>

namespace orva::models::testing {
namespace {

using q931::Message;

// The side that sends DISCONNECT first; it decides which terminal hears RELEASE and which one
// DISCONNECT.
enum class Clears : std::uint8_t { Caller, Callee };

struct CallCase {
    const char* name;
    const char* caller;
    const char* callee;
    Clears clears;
};

struct CallTest : NetworkFixture, ::testing::WithParamInterface<CallCase> {
    // Numbers other than 11 and 12 end up at t21, so a case with a further number needs its own
    // branch here.
    ScriptTerminal& by_number(const std::string& n) {
        return n == "11" ? *t11 : n == "12" ? *t12 : *t21;
    }
};

TEST_P(CallTest, OfferAnswerDataAndClear) {
    const CallCase& c = GetParam();
    build();
    bring_up();
    ScriptTerminal& a = by_number(c.caller);
    ScriptTerminal& b = by_number(c.callee);
    b.on_setup = OnSetup::Answer;
    a.call(5, c.callee);
    run_ms(300);

    EXPECT_EQ(on_link(a),
              (Types{T(Message::CallProceeding), T(Message::Alerting), T(Message::Connect)}))
        << transcript();
    ASSERT_TRUE(b.offered().has_value()) << transcript();
    const Received* setup = b.find(Message::Setup);
    ASSERT_NE(setup, nullptr);
    // The offer goes out on the broadcast TEI because several terminals on the line may answer it.
    EXPECT_EQ(setup->tei, lapd::kTeiBroadcast);
    ASSERT_NE(setup->msg.find(q931::ie::kCallingNumber), nullptr);
    EXPECT_EQ(q931::digits_of(*setup->msg.find(q931::ie::kCallingNumber)), c.caller);
    // The SETUP just found is not in this list: on_link leaves out what came on the broadcast TEI.
    EXPECT_EQ(on_link(b), (Types{T(Message::ConnectAcknowledge)})) << transcript();
    ASSERT_TRUE(a.channel() && b.channel());
    EXPECT_EQ(exchange().calls(), 1u);
    // One call takes a B channel for each terminal, so a call between 11 and 12 uses two channels
    // on the same line.
    EXPECT_EQ(exchange().b_channels_in_use(), 2u);
    // The caller's CONNECT ACKNOWLEDGE is not an unknown message.
    for (const auto& r : exchange().records()) {
        EXPECT_NE(r.type, T(Message::Status)) << transcript();
    }

    // The two blocks differ in length and content, so data that came back to its own sender would
    // not pass for the other side's.
    const Octets up{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    const Octets down{0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a};
    a.send_b(up);
    b.send_b(down);
    run_ms(20);
    // channel() counts from 1 and b_in from 0: channel 2 is read from b_in[1].
    EXPECT_EQ(b.b_in[*b.channel() - 1], up);
    EXPECT_EQ(a.b_in[*a.channel() - 1], down);

    ScriptTerminal& clearer = c.clears == Clears::Caller ? a : b;
    ScriptTerminal& other = c.clears == Clears::Caller ? b : a;
    // The inboxes still hold the messages of the set-up, so the loops below start at the sizes
    // noted here and see the clearing alone.
    const std::size_t clearer_from = clearer.inbox.size();
    const std::size_t other_from = other.inbox.size();
    // Each leg has its own call reference: the caller chose 5, the callee got one with its offer.
    // The flag passed to disconnect is true for the callee, which did not choose the reference it
    // uses.
    const std::uint16_t ref = c.clears == Clears::Caller ? 5 : *b.offered();
    clearer.disconnect(ref, c.clears == Clears::Callee, q931::cause::kNormalClearing);
    run_ms(300);
    Types got_clearer, got_other;
    for (std::size_t i = clearer_from; i < clearer.inbox.size(); ++i) {
        got_clearer.push_back(clearer.inbox[i].msg.type);
    }
    for (std::size_t i = other_from; i < other.inbox.size(); ++i) {
        got_other.push_back(other.inbox[i].msg.type);
    }
    // The clearer gets RELEASE in reply to its DISCONNECT. The other side gets DISCONNECT, replies
    // with RELEASE and is then sent RELEASE COMPLETE.
    EXPECT_EQ(got_clearer, (Types{T(Message::Release)})) << transcript();
    EXPECT_EQ(got_other, (Types{T(Message::Disconnect), T(Message::ReleaseComplete)}))
        << transcript();
    EXPECT_EQ(q931::cause_of(other.inbox[other_from].msg), q931::cause::kNormalClearing);
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
    // The released channels carry nothing any more.
    const std::size_t heard = b.b_in[0].size() + b.b_in[1].size();
    a.send_b(up);
    run_ms(20);
    // Both channels are summed, so a stray octet shows up whichever channel it arrives on.
    EXPECT_EQ(b.b_in[0].size() + b.b_in[1].size(), heard);
}

// Either side clears once on a shared line and once across two lines. The name becomes part of the
// test's name, so it must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Calls, CallTest,
    ::testing::Values(CallCase{"SameBusCallerClears", "11", "12", Clears::Caller},
                      CallCase{"SameBusCalleeClears", "12", "11", Clears::Callee},
                      CallCase{"TwoLinesCallerClears", "11", "21", Clears::Caller},
                      CallCase{"TwoLinesCalleeClears", "21", "11", Clears::Callee}),
    [](const auto& info) { return std::string(info.param.name); });

// A subscriber of a call-back service refuses the call and, a second after
// the offer, calls the caller's number; its echo answers on that call.
TEST_F(NetworkFixture, ACallBackSubscriberCallsTheCallerBack) {
    // Number 40 has no line, so no terminal stands behind it. Its cause 16 is normal clearing,
    // which the caller must find in the DISCONNECT.
    build_from(R"({
      "lines": [{"name": "A"}, {"name": "B"}],
      "subscribers": [
        {"number": "11", "line": "A"}, {"number": "12", "line": "A"}, {"number": "21", "line": "B"},
        {"number": "40", "behaviour": "reject", "cause": 16, "calls_back_after_ms": 1000}
      ]
    })");
    bring_up();
    t11->call(3, "40");
    // Stops at 500 ms, before the call-back is due at 1000 ms, so that the refusal can be checked
    // by itself.
    run_ms(500);
    EXPECT_EQ(cause_in(*t11, Message::Disconnect), q931::cause::kNormalClearing) << transcript();
    EXPECT_FALSE(t11->offered().has_value()) << transcript();
    EXPECT_EQ(exchange().calls(), 0u) << transcript();

    t11->on_setup = OnSetup::Answer;
    // 500 and 700 ms make 1200 ms, which is 200 ms past the call-back's delay.
    run_ms(700);
    ASSERT_TRUE(t11->offered().has_value()) << transcript();
    const Received* setup = t11->find(Message::Setup);
    ASSERT_NE(setup, nullptr);
    ASSERT_NE(setup->msg.find(q931::ie::kCallingNumber), nullptr);
    EXPECT_EQ(q931::digits_of(*setup->msg.find(q931::ie::kCallingNumber)), "40");
    ASSERT_TRUE(t11->channel().has_value()) << transcript();
    EXPECT_EQ(exchange().calls(), 1u) << transcript();
    // Nobody else is called back.
    EXPECT_FALSE(t12->offered().has_value());
    EXPECT_FALSE(t21->offered().has_value());

    const Octets block{0x10, 0x20, 0x30, 0x40, 0x50};
    t11->send_b(block);
    run_ms(20);
    const Octets& heard = t11->b_in[*t11->channel() - 1];
    // The echo may have other octets around it, so the block is searched for and not compared with
    // all that was heard.
    EXPECT_NE(std::search(heard.begin(), heard.end(), block.begin(), block.end()), heard.end());
    t11->disconnect(*t11->offered(), true, q931::cause::kNormalClearing);
    run_ms(300);
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    // One call-back per offer: no second one comes.
    run_ms(3000);
    // The count covers the whole test, and the 3000 ms just run are three times the call-back
    // delay.
    EXPECT_EQ(std::count_if(t11->inbox.begin(), t11->inbox.end(),
                            [](const Received& r) { return r.msg.type == T(Message::Setup); }),
              1)
        << transcript();
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
}

// Calls that do not get through: what the caller hears and with which cause.
struct Outcome {
    const char* name;
    const char* called;
    OnSetup callee; // what 12 does with an offer
    // Has to outlast the timer that ends the call: 190000 for the terminal that rings until T301,
    // which Q.931 sets at three minutes or more.
    std::int64_t wait_ms;
    Types messages; // on the caller's link
    std::uint8_t cause;
};

struct OutcomeTest : NetworkFixture, ::testing::WithParamInterface<Outcome> {};

TEST_P(OutcomeTest, CallerHearsTheCause) {
    const Outcome& o = GetParam();
    build();
    bring_up();
    t12->on_setup = o.callee;
    t11->call(9, o.called);
    run_ms(o.wait_ms);
    EXPECT_EQ(on_link(*t11), o.messages) << transcript();
    // The cause travels in the first clearing message. A call refused outright gets one message,
    // RELEASE COMPLETE; the longer lists, such as the three of kBusy, carry it in DISCONNECT.
    const Message clearing =
        o.messages.size() == 1 ? Message::ReleaseComplete : Message::Disconnect;
    EXPECT_EQ(cause_in(*t11, clearing), o.cause) << transcript();
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u) << transcript();
}

// Used for the failures before ringing, whatever their cause, and not for busy alone.
const Types kBusy{T(Message::CallProceeding), T(Message::Disconnect), T(Message::ReleaseComplete)};
const Types kRingThenClear{T(Message::CallProceeding), T(Message::Alerting), T(Message::Disconnect),
                           T(Message::ReleaseComplete)};

// TerminalRejects waits 6000 ms where ScriptedReject needs 500: the exchange keeps the offer open
// after one terminal's refusal, as another on the line may still take it.
INSTANTIATE_TEST_SUITE_P(Outcomes, OutcomeTest,
                         ::testing::Values(Outcome{"ScriptedBusy", "30", OnSetup::Ignore, 500,
                                                   kBusy, q931::cause::kUserBusy},
                                           Outcome{"ScriptedNoAnswer", "31", OnSetup::Ignore, 6000,
                                                   kRingThenClear, q931::cause::kNoAnswer},
                                           Outcome{"ScriptedReject", "32", OnSetup::Ignore, 500,
                                                   kBusy, q931::cause::kCallRejected},
                                           Outcome{"UnallocatedNumber",
                                                   "99",
                                                   OnSetup::Ignore,
                                                   500,
                                                   {T(Message::ReleaseComplete)},
                                                   q931::cause::kUnallocatedNumber},
                                           Outcome{"TerminalRejects", "12", OnSetup::Reject, 6000,
                                                   kBusy, q931::cause::kCallRejected},
                                           Outcome{"TerminalSilent", "12", OnSetup::Ignore, 9000,
                                                   kBusy, q931::cause::kNoUserResponding},
                                           Outcome{"TerminalRingsUntilT301", "12", OnSetup::Alert,
                                                   190000, kRingThenClear, q931::cause::kNoAnswer}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkFixture, AnswerFromASecondTerminalIsRefused) {
    build();
    bring_up();
    // Both terminals of line A answer an offer to 12: the first CONNECT wins.
    t12->on_setup = OnSetup::Answer;
    t21->call(3, "12");
    run_ms(300);
    ASSERT_TRUE(t12->offered());
    // The broadcast SETUP gave both terminals the same call reference, so t11 can answer by hand
    // with the one t12 noted.
    t11->answer(*t12->offered());
    run_ms(300);
    const Received* rel = t11->find(Message::Release);
    ASSERT_NE(rel, nullptr) << transcript();
    EXPECT_EQ(q931::cause_of(rel->msg), q931::cause::kNonSelectedUser);
    // Refusing the late terminal must leave the caller's connection as it was.
    EXPECT_NE(t21->find(Message::Connect), nullptr);
    EXPECT_EQ(exchange().calls(), 1u);
}

TEST_F(NetworkFixture, RefusalByOneTerminalLeavesTheOfferToTheOthers) {
    build();
    bring_up();
    t12->on_setup = OnSetup::Reject;
    t21->call(3, "12");
    run_ms(300);
    ASSERT_TRUE(t12->offered());
    // By now t12 has refused. The exchange must still accept ALERTING and CONNECT from t11 under
    // the same reference.
    t11->send(message(Message::Alerting, *t12->offered(), true));
    t11->answer(*t12->offered());
    run_ms(300);
    // The caller sees no trace of the refusal, just an ordinary answered call.
    EXPECT_EQ(on_link(*t21),
              (Types{T(Message::CallProceeding), T(Message::Alerting), T(Message::Connect)}))
        << transcript();
    EXPECT_EQ(exchange().calls(), 1u);
}

TEST_F(NetworkFixture, UnknownCallReferenceIsReleased) {
    build();
    bring_up();
    // No call was set up with reference 77, so there is nothing to release step by step and the
    // reply is a single RELEASE COMPLETE.
    t11->send(message(Message::Disconnect, 77, false,
                      {{q931::ie::kCause, q931::cause_element(q931::cause::kNormalClearing)}}));
    run_ms(100);
    EXPECT_EQ(cause_in(*t11, Message::ReleaseComplete), q931::cause::kInvalidCallReference);
    EXPECT_EQ(exchange().calls(), 0u);
}

} // namespace
} // namespace orva::models::testing
