// Clearing by the network when a terminal stays silent: the RELEASE at
// T305 and the scripted callee once the caller has left.
#include "fixture.h"

namespace orva::models::testing {
namespace {

using q931::Message;
namespace cause = q931::cause;

constexpr std::int64_t kT305Ms = 30000;
constexpr std::int64_t kT308Ms = 4000;

// Line A carries 11 and 12, line B 21; the exchange plays the others.
constexpr const char* kClearingPlan = R"({
  "seed": 5,
  "lines": [{"name": "A"}, {"name": "B"}],
  "subscribers": [
    {"number": "11", "line": "A"}, {"number": "12", "line": "A"}, {"number": "21", "line": "B"},
    {"number": "30", "behaviour": "busy"},
    {"number": "31", "behaviour": "no_answer", "after_ms": 1000},
    {"number": "32", "behaviour": "reject", "cause": 21},
    {"number": "34", "behaviour": "answer", "after_ms": 3000},
    {"number": "35", "behaviour": "no_answer", "after_ms": 3000}
  ]
})";

struct Clearing : NetworkFixture {
    void SetUp() override {
        build_from(kClearingPlan);
        bring_up();
    }
    static Types since(const ScriptTerminal& t, std::size_t from) {
        Types out;
        for (std::size_t i = from; i < t.inbox.size(); ++i) {
            out.push_back(t.inbox[i].msg.type);
        }
        return out;
    }
    void expect_idle() {
        EXPECT_EQ(exchange().calls(), 0u) << transcript();
        EXPECT_EQ(exchange().b_channels_in_use(), 0u) << transcript();
    }
};

struct SilentCase {
    const char* name;
    const char* called;
    std::int64_t until_disconnect_ms;
    std::uint8_t cause;
};

struct SilentCaller : Clearing, ::testing::WithParamInterface<SilentCase> {};

// Q.931 5.3.4: at T305 the RELEASE carries the cause of the DISCONNECT it
// follows; T308 runs twice and the call reference is freed.
TEST_P(SilentCaller, ReleaseAtT305CarriesTheCauseOfTheDisconnect) {
    const SilentCase& c = GetParam();
    t11->on_clearing = OnClearing::Silent;
    t11->call(9, c.called);
    run_ms(c.until_disconnect_ms);
    ASSERT_EQ(cause_in(*t11, Message::Disconnect), c.cause) << transcript();
    const std::size_t before = t11->inbox.size();
    run_ms(kT305Ms);
    EXPECT_EQ(since(*t11, before), Types{T(Message::Release)}) << transcript();
    EXPECT_EQ(cause_in(*t11, Message::Release), c.cause) << transcript();
    run_ms(2 * kT308Ms + 100);
    EXPECT_EQ(since(*t11, before), (Types{T(Message::Release), T(Message::Release)}))
        << transcript();
    expect_idle();
}

INSTANTIATE_TEST_SUITE_P(Scripted, SilentCaller,
                         ::testing::Values(SilentCase{"Busy", "30", 200, cause::kUserBusy},
                                           SilentCase{"Reject", "32", 200, cause::kCallRejected},
                                           SilentCase{"NoAnswer", "31", 1200, cause::kNoAnswer}),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller leaves a scripted callee before it answered or gave up, and
// stays silent to the network's RELEASE: the callee's script has ended
// with the call and sends the caller nothing more.
TEST_F(Clearing, ScriptedCalleeStopsWhenTheCallerLeaves) {
    for (const char* called : {"34", "35"}) {
        SCOPED_TRACE(called);
        t11->on_clearing = OnClearing::Silent;
        const std::size_t start = t11->inbox.size();
        t11->call(9, called);
        run_ms(200);
        ASSERT_EQ(since(*t11, start), (Types{T(Message::CallProceeding), T(Message::Alerting)}))
            << transcript();
        t11->disconnect(9, false, cause::kNormalClearing);
        run_ms(200);
        const std::size_t left = t11->inbox.size();
        run_ms(3000); // past the script's 3 s, inside the first T308
        EXPECT_EQ(since(*t11, left), Types{}) << transcript();
        run_ms(2 * kT308Ms);
        EXPECT_EQ(since(*t11, left), Types{T(Message::Release)}) << transcript();
        expect_idle();
    }
}

// The network's call references on a line cycle through 1 to 127 and skip
// one that a live call holds: 130 refused offers to 12 pass the counter
// round while the call to 11 stays up.
TEST_F(Clearing, NetworkReferencesSkipOneALiveCallHolds) {
    t11->on_setup = OnSetup::Answer;
    t21->call(1, "11");
    run_ms(500);
    ASSERT_NE(t11->find(Message::ConnectAcknowledge), nullptr) << transcript();
    const std::uint16_t held = *t11->offered();

    t12->on_setup = OnSetup::Reject;
    t11->on_setup = OnSetup::Ignore;
    for (int i = 0; i < 130; ++i) {
        SCOPED_TRACE(i);
        t21->call(2, "12");
        run_ms(5000);
        ASSERT_NE(t12->offered(), std::nullopt);
        ASSERT_NE(*t12->offered(), held) << transcript();
        ASSERT_EQ(exchange().calls(), 1u) << transcript();
    }
}

// A terminal sends call control on its own data link only: a SETUP it
// broadcasts starts no call and is not answered.
TEST_F(Clearing, ABroadcastSetupFromATerminalStartsNothing) {
    Octets frame = lapd::address_octets(lapd::kSapiCallControl, true, lapd::kTeiBroadcast);
    frame.push_back(lapd::kUi);
    const Octets setup =
        q931::encode(message(Message::Setup, 3, false,
                             {{q931::ie::kBearerCapability, {0x80, 0x90, 0xa3}},
                              {q931::ie::kCalledNumber, q931::number_element(0x01, "21")}}));
    frame.insert(frame.end(), setup.begin(), setup.end());
    const std::size_t before = t11->inbox.size();
    net->line("A").send_from_terminal(t11->id, frame);
    run_ms(1000);
    EXPECT_EQ(t11->inbox.size(), before) << transcript();
    EXPECT_EQ(t21->find(Message::Setup), nullptr) << transcript();
    expect_idle();
}

} // namespace
} // namespace orva::models::testing
