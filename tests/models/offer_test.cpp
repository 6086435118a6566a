// Offers of incoming calls: on a point-to-point line or a U interface the
// SETUP goes on the one data link, on a bus by broadcast; an offer on a bus
// rings every terminal that responds until one answers, and one that the
// caller leaves first releases every responder and holds its call
// reference for T312; the switch profile decides the codings.
#include <map>

#include "fixture.h"
#include "tshark.h"

namespace orva::models::testing {
namespace {

using q931::Message;
namespace cause = q931::cause;

constexpr std::int64_t kT312Ms = 6000;
constexpr std::uint8_t kCauseNormalUnspecified = 31;

// Lines A and B as in the fixture's network, and a point-to-point line P
// and a U interface U with one subscriber each.
constexpr const char* kLines = R"({
  "seed": 5,
  "lines": [{"name": "A"}, {"name": "B"}, {"name": "P", "kind": "point-to-point"},
            {"name": "U", "kind": "u"}],
  "subscribers": [
    {"number": "11", "line": "A"}, {"number": "12", "line": "A"}, {"number": "13", "line": "A"},
    {"number": "21", "line": "B"}, {"number": "51", "line": "P"}, {"number": "61", "line": "U"}
  ]TAPS
})";

struct Offers : NetworkFixture {
    void build_lines(const std::string& taps = "") {
        std::string text = kLines;
        text.replace(text.find("TAPS"), 4, taps);
        build_from(text);
    }
    // The messages of `type` a terminal received, with the TEI they came on.
    static std::vector<const Received*> all(const ScriptTerminal& t, Message type) {
        std::vector<const Received*> out;
        for (const auto& r : t.inbox) {
            if (r.msg.type == T(type)) {
                out.push_back(&r);
            }
        }
        return out;
    }
};

// ---- the data link of a point-to-point line

enum class LinkUp : std::uint8_t { ByTerminal, ByNetwork };

struct PointToPointCase {
    const char* name;
    const char* line;
    const char* number;
    bool automatic_tei; // asks for a TEI instead of using TEI 0
    LinkUp link;
    std::uint8_t tei; // where the SETUP must arrive
};

struct PointToPointOffer : Offers, ::testing::WithParamInterface<PointToPointCase> {};

TEST_P(PointToPointOffer, SetupGoesOnTheDataLinkInAnIFrame) {
    const PointToPointCase& c = GetParam();
    build_lines();
    bring_up({t21.get()});
    ScriptTerminal p(kernel, net->line(c.line), c.number, 0x5151);
    if (c.automatic_tei) {
        p.request_tei();
    } else {
        p.use_tei(0);
    }
    run_ms(100);
    if (c.link == LinkUp::ByTerminal) {
        p.establish();
    }
    run_ms(1000);
    ASSERT_EQ(p.established(), c.link == LinkUp::ByTerminal);
    p.on_setup = OnSetup::Answer;
    const std::size_t frames_before = p.frames_seen.size();

    t21->call(1, c.number);
    run_ms(1000);
    const Received* setup = p.find(Message::Setup);
    ASSERT_NE(setup, nullptr) << transcript();
    EXPECT_EQ(setup->tei, c.tei) << transcript();
    EXPECT_EQ(all(p, Message::Setup).size(), 1u) << "no broadcast copy, no repetition";
    // On the wire: an I frame of SAPI 0 to the link's TEI, no UI frame to 127.
    bool i_frame = false;
    for (std::size_t i = frames_before; i < p.frames_seen.size(); ++i) {
        const Octets& f = p.frames_seen[i];
        ASSERT_GE(f.size(), 3u);
        EXPECT_FALSE(f[0] >> 2 == lapd::kSapiCallControl && f[1] >> 1 == lapd::kTeiBroadcast)
            << "broadcast call control frame on a point-to-point line";
        i_frame = i_frame || ((f[2] & 1) == 0 && f[1] >> 1 == c.tei && f.size() > 4 &&
                              f[4] == q931::kProtocolDiscriminator);
    }
    EXPECT_TRUE(i_frame);
    EXPECT_TRUE(p.established());
    EXPECT_EQ(on_link(*t21),
              (Types{T(Message::CallProceeding), T(Message::Alerting), T(Message::Connect)}))
        << transcript();
    EXPECT_EQ(exchange().calls(), 1u);

    t21->disconnect(1, false, cause::kNormalClearing);
    run_ms(500);
    EXPECT_NE(p.find(Message::Disconnect), nullptr) << transcript();
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
}

// A refusal on a point-to-point line is the only answer there will be: the
// caller hears it at once, not at T303.
TEST_F(Offers, RefusalOnAPointToPointLineClearsAtOnce) {
    build_lines();
    bring_up({t21.get()});
    ScriptTerminal p(kernel, net->line("P"), "51", 0x5151);
    p.use_tei(0);
    p.establish();
    run_ms(100);
    p.on_setup = OnSetup::Reject;
    p.reject_cause = cause::kUserBusy;
    t21->call(1, "51");
    run_ms(300);
    EXPECT_EQ(on_link(*t21), (Types{T(Message::CallProceeding), T(Message::Disconnect),
                                    T(Message::ReleaseComplete)}))
        << transcript();
    EXPECT_EQ(cause_in(*t21, Message::Disconnect), cause::kUserBusy);
    run_ms(500);
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PointToPointOffer,
    ::testing::Values(PointToPointCase{"PointToPointTei0", "P", "51", false, LinkUp::ByTerminal, 0},
                      PointToPointCase{"UTei0", "U", "61", false, LinkUp::ByTerminal, 0},
                      PointToPointCase{"PointToPointLinkBroughtUpByTheOffer", "P", "51", false,
                                       LinkUp::ByNetwork, 0},
                      PointToPointCase{"PointToPointAssignedTei", "P", "51", true,
                                       LinkUp::ByTerminal, 64}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Offers, TapsShowThePointToPointOfferAsAnIFrameAndTheBusOfferAsUi) {
    ASSERT_TRUE(have_tshark()) << "tshark is not installed; scripts/setup installs it";
    Scratch scratch("offer-taps");
    build_lines(",\"taps\":\"" + scratch.dir.string() + "\"");
    bring_up({t12.get(), t21.get()});
    auto p = std::make_unique<ScriptTerminal>(kernel, net->line("P"), "51", 0x5151);
    p->use_tei(0);
    p->establish();
    p->on_setup = OnSetup::Answer;
    t12->on_setup = OnSetup::Answer;
    run_ms(100);
    t21->call(1, "51");
    run_ms(500);
    t21->call(2, "12");
    run_ms(500);
    ASSERT_EQ(exchange().calls(), 2u) << transcript();
    p.reset();
    t11.reset();
    t12.reset();
    t21.reset();
    net.reset(); // closes the files
    const char* fields = "-T fields -E occurrence=f -e _ws.malformed -e lapd.sapi -e lapd.tei"
                         " -e lapd.control.ftype -e q931.message_type";
    // line: the (TEI, frame type) of every network SETUP; I frames are 0x0000.
    const std::map<std::string, std::vector<std::string>> want{{"P", {"0 I"}}, {"A", {"127 U"}}};
    for (const auto& [line, setups] : want) {
        const auto pcap = scratch.dir / (line + "-d.pcap");
        const auto out = decode_tap(pcap, fields);
        ASSERT_TRUE(out.has_value()) << "tshark failed on " << pcap;
        std::vector<std::string> got;
        for (auto f : out->rows) {
            f.resize(5);
            EXPECT_TRUE(f[0].empty()) << "malformed frame in " << pcap << "\n" << out->text;
            if (f[1] == "0" && !f[4].empty() && std::stoi(f[4], nullptr, 0) == T(Message::Setup)) {
                got.push_back(f[2] + (f[3] == "0x0000" ? " I" : " U"));
            }
        }
        EXPECT_EQ(got, setups) << line << "\n" << out->text;
    }
}

// ---- an offer on a bus

// 11 and 12 of line A both respond to a call from 21 to 12; 13 stays silent.
struct BusOffer : Offers {
    std::unique_ptr<ScriptTerminal> t13;
    std::uint16_t reference = 0;

    void SetUp() override {
        build_lines();
        t13 = std::make_unique<ScriptTerminal>(kernel, net->line("A"), "13", 0x1313);
        bring_up({t11.get(), t12.get(), t21.get(), t13.get()});
        t12->on_setup = OnSetup::Alert;
        t21->call(1, "12");
        run_ms(300);
        ASSERT_TRUE(t12->offered().has_value()) << transcript();
        reference = *t12->offered();
        t11->send(message(Message::CallProceeding, reference, true));
        run_ms(100);
        ASSERT_EQ(exchange().calls(), 1u);
    }
    void TearDown() override { t13.reset(); }
};

TEST_F(BusOffer, EveryResponderRingsUntilOneAnswers) {
    t11->send(message(Message::Alerting, reference, true));
    run_ms(300);
    EXPECT_TRUE(all(*t11, Message::Release).empty()) << "a ringing terminal stays offered";
    EXPECT_EQ(on_link(*t21), (Types{T(Message::CallProceeding), T(Message::Alerting)}))
        << "one ALERTING to the caller for all responders\n"
        << transcript();
    t12->answer(reference);
    run_ms(300);
    ASSERT_EQ(all(*t11, Message::Release).size(), 1u) << transcript();
    EXPECT_EQ(cause_in(*t11, Message::Release), cause::kNonSelectedUser);
    EXPECT_EQ(on_link(*t12), (Types{T(Message::ConnectAcknowledge)})) << transcript();
    EXPECT_EQ(on_link(*t21),
              (Types{T(Message::CallProceeding), T(Message::Alerting), T(Message::Connect)}));
    EXPECT_TRUE(on_link(*t13).empty());
    EXPECT_EQ(exchange().calls(), 1u);
    EXPECT_EQ(exchange().b_channels_in_use(), 2u);
}

// The one responder that leaves ends the offer once T303 is over: the
// caller hears its cause at once.
TEST_F(BusOffer, LastResponderLeavingEndsTheOffer) {
    t11->send(message(Message::ReleaseComplete, reference, true,
                      {{q931::ie::kCause, q931::cause_element(cause::kCallRejected)}}));
    run_ms(100);
    EXPECT_TRUE(all(*t21, Message::Disconnect).empty()) << "12 still rings";
    t12->send(message(Message::ReleaseComplete, reference, true,
                      {{q931::ie::kCause, q931::cause_element(cause::kUserBusy)}}));
    run_ms(100);
    EXPECT_EQ(cause_in(*t21, Message::Disconnect), cause::kUserBusy) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
    // The call reference stays taken until T312 for terminals still deciding.
    run_ms(6000);
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
}

struct CallerLeaves {
    const char* name;
    std::optional<std::uint8_t> caller_cause; // in the caller's DISCONNECT
    std::uint8_t released_with;
};

struct CallerLeavesBusOffer : BusOffer, ::testing::WithParamInterface<CallerLeaves> {};

TEST_P(CallerLeavesBusOffer, RespondersAreReleasedAndNothingIsHeldAfterT312) {
    const CallerLeaves& c = GetParam();
    std::vector<q931::Element> e;
    if (c.caller_cause) {
        e.push_back({q931::ie::kCause, q931::cause_element(*c.caller_cause)});
    }
    t21->send(message(Message::Disconnect, 1, false, e));
    run_ms(300);
    for (const ScriptTerminal* t : {t11.get(), t12.get()}) {
        SCOPED_TRACE(t == t11.get() ? "11, proceeding" : "12, alerting");
        const auto released = all(*t, Message::Release);
        ASSERT_EQ(released.size(), 1u) << transcript();
        EXPECT_EQ(released[0]->tei, *t->tei());
        EXPECT_EQ(released[0]->msg.call_reference, reference);
        EXPECT_EQ(q931::cause_of(released[0]->msg), c.released_with);
        EXPECT_TRUE(all(*t, Message::Disconnect).empty());
    }
    EXPECT_NE(t21->find(Message::Release), nullptr) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
    // 13 decides late, while T312 still holds the reference: it is released too.
    t13->send(message(Message::Alerting, reference, true));
    run_ms(100);
    ASSERT_EQ(all(*t13, Message::Release).size(), 1u) << transcript();
    EXPECT_EQ(cause_in(*t13, Message::Release), c.released_with);
    EXPECT_EQ(exchange().calls(), 1u) << "the reference is held until T312";

    run_ms(kT312Ms);
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
    EXPECT_NE(transcript().find("t312 expired"), std::string::npos);
    // The reference is free: a message for it is answered as for any unknown one.
    t13->send(message(Message::Alerting, reference, true));
    run_ms(100);
    EXPECT_EQ(cause_in(*t13, Message::ReleaseComplete), cause::kInvalidCallReference)
        << transcript();
    // Every RELEASE was acknowledged; none is sent again.
    for (const ScriptTerminal* t : {t11.get(), t12.get(), t13.get()}) {
        EXPECT_EQ(all(*t, Message::Release).size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, CallerLeavesBusOffer,
                         ::testing::Values(CallerLeaves{"CallersCause", kCauseNormalUnspecified,
                                                        kCauseNormalUnspecified},
                                           CallerLeaves{"NoCauseIsNormalClearing", std::nullopt,
                                                        cause::kNormalClearing}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the switch profile

// The same silent offer under EURO ISDN and under a profile that differs
// in every choice: the codings on the wire follow the profile.
TEST(SwitchProfiles, CodingsFollowTheProfile) {
    SwitchProfile other = euro_isdn();
    other.name = "other";
    other.cause_location = q931::location::kPrivateNetworkLocalUser;
    other.number_type_plan = 0x11; // international, ISDN plan
    other.offer_sending_complete = false;
    other.offer_channel_exclusive = false;
    other.repeat_setup_at_t303 = false;
    other.disconnect_progress = {};
    struct Case {
        SwitchProfile profile;
        std::size_t setups;
        Octets cause;
        bool progress;
        std::uint8_t number_octet3;
        bool sending_complete;
        std::uint8_t channel;
    };
    const Case cases[] = {
        {euro_isdn(), 2, {0x82, 0x80 | cause::kNoUserResponding}, true, 0x81, true, 0x89},
        {other, 1, {0x81, 0x80 | cause::kNoUserResponding}, false, 0x91, false, 0x81},
    };
    EXPECT_STREQ(euro_isdn().name, "EURO ISDN");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile.name);
        kernel::Kernel kernel;
        FaultPlan faults(1);
        Line a(kernel, "A", LineConfig{}, &faults);
        Line b(kernel, "B", LineConfig{}, &faults);
        Exchange ex(kernel, ExchangeTimers{}, &faults, c.profile);
        ex.add_line(a);
        ex.add_line(b);
        ex.add_subscriber({"11", "A", std::nullopt, {}});
        ex.add_subscriber({"21", "B", std::nullopt, {}});
        EXPECT_STREQ(ex.profile().name, c.profile.name);
        ScriptTerminal t11(kernel, a, "11", 0x1111);
        ScriptTerminal t21(kernel, b, "21", 0x2121);
        for (ScriptTerminal* t : {&t11, &t21}) {
            t->request_tei();
            kernel.run_for(50 * kMillisecond);
            t->establish();
            kernel.run_for(50 * kMillisecond);
            ASSERT_TRUE(t->established());
        }
        t11.call(1, "21"); // 21 stays silent
        kernel.run_for(9000 * kMillisecond);
        const auto setups = Offers::all(t21, Message::Setup);
        ASSERT_EQ(setups.size(), c.setups);
        const q931::Msg& setup = setups[0]->msg;
        EXPECT_EQ(setup.find(q931::ie::kSendingComplete) != nullptr, c.sending_complete);
        ASSERT_NE(setup.find(q931::ie::kCalledNumber), nullptr);
        EXPECT_EQ(setup.find(q931::ie::kCalledNumber)->contents.at(0), c.number_octet3);
        ASSERT_NE(setup.find(q931::ie::kChannelId), nullptr);
        EXPECT_EQ(setup.find(q931::ie::kChannelId)->contents.at(0) & 0xfc, c.channel & 0xfc);
        const Received* disc = t11.find(Message::Disconnect);
        ASSERT_NE(disc, nullptr);
        ASSERT_NE(disc->msg.find(q931::ie::kCause), nullptr);
        EXPECT_EQ(disc->msg.find(q931::ie::kCause)->contents, c.cause);
        EXPECT_EQ(disc->msg.find(q931::ie::kProgress) != nullptr, c.progress);
    }
}

} // namespace
} // namespace orva::models::testing
