// Call control beyond the en-bloc call: overlap sending, subaddresses,
// the scripted "clear" and "silence" subscribers, and the SETUP that the
// network repeats when nobody answers it.
#include <algorithm>

#include "fixture.h"
#include "orva/machine_desc/machine_error.h"
#include "tshark.h"

namespace orva::models::testing {
namespace {

using q931::Message;
namespace ie = q931::ie;
namespace cause = q931::cause;

// Overlap sending gives up when this runs out after the last digit. The tests add it to time that
// has already passed, so a slightly longer timer in the network would still fit only by that
// margin: 100 ms when nothing was dialled, 1000 ms after a digit.
constexpr std::int64_t kT302Ms = 15000;
// The repetition tests take their windows from this value: the SETUP goes out again after one run
// and the offer is given up after the second, at 8000 ms.
constexpr std::int64_t kT303Ms = 4000;

// Line A carries 11, 12, 13 and 41 with subaddress 1; line B carries 21 and
// 41 with subaddress 2. The exchange plays the others.
constexpr const char* kPlan = R"({
  "seed": 11,
  "lines": [{"name": "A"}, {"name": "B"}],
  "subscribers": [
    {"number": "11", "line": "A"}, {"number": "12", "line": "A"}, {"number": "21", "line": "B"},
    {"number": "13", "line": "A", "behaviour": "clear", "after_ms": 3000, "cause": 31},
    {"number": "41", "line": "A", "subaddress": "1"},
    {"number": "41", "line": "B", "subaddress": "2"},
    {"number": "41", "behaviour": "busy"},
    {"number": "456", "behaviour": "answer"},
    {"number": "77", "behaviour": "answer"},
    {"number": "778", "behaviour": "busy"},
    {"number": "50", "behaviour": "clear", "after_ms": 2000, "cause": 16},
    {"number": "51", "behaviour": "silence"},
    {"number": "52", "behaviour": "no_answer"}
  ]TAPS
})";

struct CallControl : NetworkFixture {
    // These stay empty until build_plan() has built the network, because each one is attached to a
    // line of it.
    std::unique_ptr<ScriptTerminal> t13, t41a, t41b;

    // Splices `taps` into the plan as raw JSON text right after the subscriber array, so a value
    // that is not empty must start with its own comma, as in `,"taps":"/some/dir"`. An empty
    // string just removes the placeholder.
    void build_plan(const std::string& taps = "") {
        std::string text = kPlan;
        text.replace(text.find("TAPS"), 4, taps);
        build_from(text);
        t13 = std::make_unique<ScriptTerminal>(kernel, net->line("A"), "13", 0x1313);
        t41a = std::make_unique<ScriptTerminal>(kernel, net->line("A"), "41", 0x4141);
        t41b = std::make_unique<ScriptTerminal>(kernel, net->line("B"), "41", 0x4242);
        bring_up({t11.get(), t12.get(), t21.get(), t13.get(), t41a.get(), t41b.get()});
    }
    // Must run before a test destroys `net` by hand, since the terminals were built on its lines.
    // The loop goes over pointers to the owners, so that reset() empties the members themselves.
    void release_terminals() {
        for (auto* t : {&t11, &t12, &t21, &t13, &t41a, &t41b}) {
            t->reset();
        }
    }

    // A SETUP from 11 that leaves the number open unless `complete`.
    static q931::Msg setup(std::uint16_t reference, const std::optional<std::string>& called,
                           bool complete, std::vector<q931::Element> extra = {}) {
        std::vector<q931::Element> e;
        if (complete) {
            e.push_back({ie::kSendingComplete, {}});
        }
        e.push_back({ie::kBearerCapability, {0x80, 0x90, 0xa3}});
        e.push_back({ie::kChannelId, q931::channel_element(3, false)});
        e.push_back({ie::kCallingNumber, q931::number_element(0x01, "11")});
        // Without a value the element is left out altogether, which is not the same as an empty
        // number: all digits then have to come in INFORMATION.
        if (called) {
            e.push_back({ie::kCalledNumber, q931::number_element(0x01, *called)});
        }
        for (auto& x : extra) {
            e.push_back(std::move(x));
        }
        return message(Message::Setup, reference, false, std::move(e));
    }
    // Carries only the new digits, not the number so far; the network appends them to what it
    // already holds for this reference.
    static q931::Msg information(std::uint16_t reference, const std::string& digits,
                                 bool complete) {
        std::vector<q931::Element> e;
        if (complete) {
            e.push_back({ie::kSendingComplete, {}});
        }
        e.push_back({ie::kCalledNumber, q931::number_element(0x01, digits)});
        return message(Message::Information, reference, false, std::move(e));
    }
    // The messages the terminal received on its link since `from`.
    static Types since(const ScriptTerminal& t, std::size_t from) {
        // `from` is an inbox size noted earlier, so the result holds only what came later.
        // Broadcast frames are skipped, because an offer to the whole bus is not part of this
        // terminal's own dialogue.
        Types out;
        for (std::size_t i = from; i < t.inbox.size(); ++i) {
            if (t.inbox[i].tei != lapd::kTeiBroadcast) {
                out.push_back(t.inbox[i].msg.type);
            }
        }
        return out;
    }
    // Counts over the whole inbox, broadcast frames included, unlike since(). That makes a
    // repeated offer visible even to a terminal that never answered the first.
    std::size_t setups_seen(const ScriptTerminal& t) const {
        return static_cast<std::size_t>(
            std::count_if(t.inbox.begin(), t.inbox.end(),
                          [](const Received& r) { return r.msg.type == T(Message::Setup); }));
    }
};

// ---- overlap sending

struct OverlapCase {
    const char* name;
    std::optional<std::string> in_setup; // the called number of the SETUP, if any
    bool setup_complete;
    std::vector<std::string> information; // digits of each INFORMATION
    bool last_complete;                   // sending complete in the last INFORMATION
    // When set, the test first proves that nothing but SETUP ACKNOWLEDGE has come, then lets T302
    // run out.
    bool waits_for_t302;
    Types messages; // on the caller's link, to the end
    // Empty means that the network does not clear the call, so the test has to do it.
    std::optional<std::uint8_t> cause;
};

// CALL PROCEEDING marks the point where the number is settled; it follows the acknowledgement only
// when the digits lead to a subscriber.
const Types kSetupAckAnswered{T(Message::SetupAcknowledge), T(Message::CallProceeding),
                              T(Message::Alerting), T(Message::Connect)};
// There is no CALL PROCEEDING here, because the number never became valid. The terminal's own
// RELEASE lies between the two clearing messages but is sent, not received, and so is not listed.
const Types kSetupAckCleared{T(Message::SetupAcknowledge), T(Message::Disconnect),
                             T(Message::ReleaseComplete)};

struct OverlapTest : CallControl, ::testing::WithParamInterface<OverlapCase> {};

// Sends the SETUP, then one INFORMATION a second, and compares all that the caller received from
// the start. Every case must end with no call and no B channel held, whichever way it went.
TEST_P(OverlapTest, DigitsUntilTheNumberIsKnown) {
    const OverlapCase& c = GetParam();
    build_plan();
    // Only the case that dials 2 and then 1 reaches this terminal; the other numbers are played by
    // the exchange or lead nowhere.
    t21->on_setup = OnSetup::Answer;
    t11->send(setup(7, c.in_setup, c.setup_complete));
    run_ms(100);
    for (std::size_t i = 0; i < c.information.size(); ++i) {
        // Sending complete goes only into the last INFORMATION: with two of them, i = 0 goes
        // without it and i = 1 may carry it.
        t11->send(
            information(7, c.information[i], c.last_complete && i + 1 == c.information.size()));
        run_ms(1000); // well inside T302
    }
    // The earlier check matters as much as the later one: it shows that 45 or 77 was neither
    // refused nor connected before the timer ran out.
    if (c.waits_for_t302) {
        EXPECT_EQ(on_link(*t11), Types{T(Message::SetupAcknowledge)}) << transcript();
        run_ms(kT302Ms);
    }
    EXPECT_EQ(on_link(*t11), c.messages) << transcript();
    // A SETUP refused en bloc has no acknowledgement, so the channel checks are passed over for
    // it.
    if (const Received* ack = t11->find(Message::SetupAcknowledge)) {
        // The B channel is chosen at SETUP ACKNOWLEDGE, exclusively.
        const auto* chan = ack->msg.find(ie::kChannelId);
        ASSERT_NE(chan, nullptr);
        ASSERT_EQ(chan->contents.size(), 1u);
        EXPECT_EQ(chan->contents[0] & 0x08, 0x08);
        EXPECT_TRUE(q931::channel_of(ack->msg) == 1 || q931::channel_of(ack->msg) == 2);
    }
    // A call refused at once gets a single RELEASE COMPLETE, which then carries the cause. In all
    // other cases the cause is in DISCONNECT, and an answered call has none, which matches the
    // empty `cause`.
    const Message clearing =
        c.messages.size() == 1 ? Message::ReleaseComplete : Message::Disconnect;
    EXPECT_EQ(cause_in(*t11, clearing), c.cause) << transcript();
    // An answered call is still up here and would keep its B channel, so the caller hangs up
    // before the counts below are checked.
    if (!c.cause) {
        t11->disconnect(7, false, cause::kNormalClearing);
        run_ms(500);
    }
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u) << transcript();
}

// The results follow from the plan's numbers. 456 is complete at its last digit, as nothing longer
// starts with it. 45 is only a prefix, so T302 or sending complete ends it as an invalid format,
// while nothing starts with 49, which fails at once as unallocated. 77 is a subscriber but also
// the start of 778: it connects only after T302 or sending complete, and one more 8 in time leads
// to the busy 778 instead.
INSTANTIATE_TEST_SUITE_P(
    Overlap, OverlapTest,
    ::testing::Values(
        OverlapCase{"DigitByDigit", "4", false, {"5", "6"}, false, false, kSetupAckAnswered, {}},
        OverlapCase{
            "NoNumberInTheSetup", {}, false, {"2", "1"}, false, false, kSetupAckAnswered, {}},
        OverlapCase{"IncompleteAtT302",
                    "4",
                    false,
                    {"5"},
                    false,
                    true,
                    kSetupAckCleared,
                    cause::kInvalidNumberFormat},
        OverlapCase{"NothingDialled",
                    {},
                    false,
                    {},
                    false,
                    true,
                    kSetupAckCleared,
                    cause::kInvalidNumberFormat},
        OverlapCase{"DigitThatLeadsNowhere",
                    "4",
                    false,
                    {"9"},
                    false,
                    false,
                    kSetupAckCleared,
                    cause::kUnallocatedNumber},
        OverlapCase{"SendingCompleteTooEarly",
                    "4",
                    false,
                    {"5"},
                    true,
                    false,
                    kSetupAckCleared,
                    cause::kInvalidNumberFormat},
        OverlapCase{
            "NumberThatGoesOnWaitsForT302", "7", false, {"7"}, false, true, kSetupAckAnswered, {}},
        OverlapCase{
            "SendingCompleteEndsTheWait", "7", false, {"7"}, true, false, kSetupAckAnswered, {}},
        OverlapCase{"LongerNumberWins",
                    "7",
                    false,
                    {"7", "8"},
                    false,
                    false,
                    {T(Message::SetupAcknowledge), T(Message::CallProceeding),
                     T(Message::Disconnect), T(Message::ReleaseComplete)},
                    cause::kUserBusy},
        OverlapCase{"EnBlocIncomplete",
                    "45",
                    true,
                    {},
                    false,
                    false,
                    {T(Message::ReleaseComplete)},
                    cause::kInvalidNumberFormat}),
    [](const auto& info) { return std::string(info.param.name); });

// The call is set up en bloc and connected, so late digits have no number to extend. The exact
// list of three messages also shows that neither the INFORMATION nor the second SETUP got a reply.
TEST_F(CallControl, InformationOutsideOverlapSendingChangesNothing) {
    build_plan();
    t21->on_setup = OnSetup::Answer;
    t11->send(setup(8, "21", true));
    run_ms(300);
    ASSERT_NE(t11->find(Message::Connect), nullptr) << transcript();
    t11->send(information(8, "5", false));
    // A SETUP repeated by the caller for its own call is not a second call.
    t11->send(setup(8, "21", true));
    run_ms(300);
    EXPECT_EQ(on_link(*t11),
              (Types{T(Message::CallProceeding), T(Message::Alerting), T(Message::Connect)}))
        << transcript();
    EXPECT_EQ(setups_seen(*t21), 1u);
    EXPECT_EQ(exchange().calls(), 1u);
}

// ---- subaddresses

struct SubaddressCase {
    const char* name;
    std::optional<std::string> called; // the called party subaddress of the SETUP
    const char* reaches;               // "A", "B" or "busy"
};

struct SubaddressTest : CallControl, ::testing::WithParamInterface<SubaddressCase> {};

// Number 41 exists three times: with subaddress 1 on line A, with 2 on line B, and without one as
// a busy subscriber of the exchange. Both terminals are set to answer, so a wrong choice shows up
// as an offer at the other one.
TEST_P(SubaddressTest, SubaddressPicksTheSubscriberAndTravelsOn) {
    const SubaddressCase& c = GetParam();
    build_plan();
    t41a->on_setup = OnSetup::Answer;
    t41b->on_setup = OnSetup::Answer;
    std::vector<q931::Element> extra{{ie::kCallingSubaddress, q931::subaddress_element("77")}};
    if (c.called) {
        extra.push_back({ie::kCalledSubaddress, q931::subaddress_element(*c.called)});
    }
    // Copied before `extra` is moved into the SETUP, as the elements are needed again for the
    // comparison with the offer.
    const std::vector<q931::Element> sent = extra;
    t11->send(setup(3, "41", true, std::move(extra)));
    run_ms(300);
    // Made a string so that the comparisons below look at the characters and not at the pointer.
    const std::string reaches = c.reaches;
    EXPECT_EQ(t41a->offered().has_value(), reaches == "A") << transcript();
    EXPECT_EQ(t41b->offered().has_value(), reaches == "B") << transcript();
    if (reaches == "busy") {
        EXPECT_EQ(cause_in(*t11, Message::Disconnect), cause::kUserBusy) << transcript();
        return;
    }
    ScriptTerminal& callee = reaches == "A" ? *t41a : *t41b;
    const Received* offer = callee.find(Message::Setup);
    ASSERT_NE(offer, nullptr);
    // Both subaddresses reach the called terminal octet for octet.
    for (const auto& e : sent) {
        const auto* got = offer->msg.find(e.id);
        ASSERT_NE(got, nullptr) << int(e.id);
        EXPECT_EQ(got->contents, e.contents) << int(e.id);
    }
    EXPECT_EQ(offer->msg.find(ie::kCalledSubaddress) != nullptr, c.called.has_value());
    EXPECT_NE(t11->find(Message::Connect), nullptr) << transcript();
}

// A subaddress that matches no subscriber, such as 9, and a missing one both fall to the 41 that
// has none, and that one is busy.
INSTANTIATE_TEST_SUITE_P(Subaddresses, SubaddressTest,
                         ::testing::Values(SubaddressCase{"FirstLine", "1", "A"},
                                           SubaddressCase{"SecondLine", "2", "B"},
                                           SubaddressCase{"UnknownSubaddress", "9", "busy"},
                                           SubaddressCase{"NoSubaddress", {}, "busy"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Subaddress, ReadsNsapCharactersOrHexadecimal) {
    struct Case {
        Octets contents;
        std::optional<std::string> text;
    };
    // The first octet is never part of the text. After 0x80, an AFI of 0x50 is dropped too and the
    // rest read as characters, so 0x50 'a' 'B' gives "aB". With another AFI everything after the
    // first octet becomes upper-case hexadecimal, AFI included: 0x49 0x01 gives "4901". Nothing
    // after the first octet, or no octets, gives no value.
    const Case cases[] = {
        {q931::subaddress_element("12"), "12"},
        {{0x80, 0x50, 'a', 'B'}, "aB"},
        {{0xa0, 0x12, 0xfe}, "12FE"}, // user-specified
        {{0x80, 0x49, 0x01}, "4901"}, // NSAP with another AFI
        {{0x80}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(q931::subaddress_of({ie::kCalledSubaddress, c.contents}), c.text)
            << c.contents.size();
    }
}

// ---- scripted clear and silence, and the repeated SETUP

TEST_F(CallControl, ScriptedClearEndsTheAnsweredCallWithItsCause) {
    build_plan();
    t11->call(4, "50");
    // The plan clears 50 after 2000 ms. At 1900 the call must still be untouched, and by 2200 the
    // DISCONNECT must have come.
    run_ms(1900);
    EXPECT_EQ(on_link(*t11),
              (Types{T(Message::CallProceeding), T(Message::Alerting), T(Message::Connect)}))
        << transcript();
    run_ms(300);
    EXPECT_EQ(cause_in(*t11, Message::Disconnect), cause::kNormalClearing) << transcript();
    // Leaves time for the release to finish; the call and its channel are counted as gone only
    // after that.
    run_ms(300);
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
}

// Unlike 50, number 13 belongs to a real terminal that answers for itself. The scripted clear
// therefore has to come from the network and reach caller and callee alike.
TEST_F(CallControl, NetworkClearsBothSidesOfACallToALineWithClear) {
    build_plan();
    t13->on_setup = OnSetup::Answer;
    t21->call(6, "13");
    run_ms(300);
    ASSERT_NE(t21->find(Message::Connect), nullptr) << transcript();
    // Both positions are taken once the call is connected, so that set-up messages do not appear
    // in the comparisons.
    const std::size_t a_from = t21->inbox.size();
    const std::size_t b_from = t13->inbox.size();
    // 300 + 2500 = 2800 ms, still short of the scripted 3000; the 700 ms that follow reach 3500
    // and leave room for both releases.
    run_ms(2500);
    EXPECT_EQ(since(*t21, a_from), Types{}) << transcript();
    run_ms(700);
    const Types cleared{T(Message::Disconnect), T(Message::ReleaseComplete)};
    EXPECT_EQ(since(*t21, a_from), cleared) << transcript();
    EXPECT_EQ(since(*t13, b_from), cleared) << transcript();
    EXPECT_EQ(cause_in(*t21, Message::Disconnect), 31);
    EXPECT_EQ(cause_in(*t13, Message::Disconnect), 31);
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
}

// What the caller hears from an offer nobody answers, and when.
struct UnansweredCase {
    const char* name;
    const char* called;
    OnSetup terminal;      // what 12 does with its offers
    std::int64_t quiet_ms; // no clearing before this
    std::int64_t clear_ms; // clearing by this
    std::size_t setups;    // offers that 12 saw
    std::uint8_t cause;
};

struct UnansweredTest : CallControl, ::testing::WithParamInterface<UnansweredCase> {};

// Both times count from the call. The caller must hear no DISCONNECT up to `quiet_ms`, and must
// have one with the right cause by `clear_ms`, which brackets the timer from both sides.
TEST_P(UnansweredTest, OfferRunsItsTimers) {
    const UnansweredCase& c = GetParam();
    build_plan();
    t12->on_setup = c.terminal;
    t11->call(2, c.called);
    run_ms(c.quiet_ms);
    EXPECT_EQ(t11->find(Message::Disconnect), nullptr) << transcript();
    run_ms(c.clear_ms - c.quiet_ms);
    EXPECT_EQ(cause_in(*t11, Message::Disconnect), c.cause) << transcript();
    EXPECT_EQ(setups_seen(*t12), c.setups) << transcript();
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
}

// Two runs of T303 end at 8000 ms, bracketed by 7900 and 8500. A rejection stops the repetition,
// but the caller is cleared only when the first run ends, between 3900 and 4500. 51 and 52 have no
// terminal, so 12 sees no offer: silence follows the same two runs, while no_answer has alerted
// and lasts about 180 seconds.
INSTANTIATE_TEST_SUITE_P(
    Unanswered, UnansweredTest,
    ::testing::Values(UnansweredCase{"SilentTerminalGetsTheSetupTwice", "12", OnSetup::Ignore,
                                     2 * kT303Ms - 100, 2 * kT303Ms + 500, 2,
                                     cause::kNoUserResponding},
                      UnansweredCase{"RefusalIsNotRepeated", "12", OnSetup::Reject, kT303Ms - 100,
                                     kT303Ms + 500, 1, cause::kCallRejected},
                      UnansweredCase{"ScriptedSilence", "51", OnSetup::Ignore, 2 * kT303Ms - 100,
                                     2 * kT303Ms + 500, 0, cause::kNoUserResponding},
                      UnansweredCase{"ScriptedNoAnswerRunsT301", "52", OnSetup::Ignore, 179000,
                                     181000, 0, cause::kNoAnswer}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallControl, RepeatedSetupCanStillBeAnswered) {
    build_plan();
    t11->call(5, "12");
    // Stops 100 ms before the repetition, so the change of behaviour below cannot affect the first
    // offer, which has already gone by.
    run_ms(kT303Ms - 100);
    t12->on_setup = OnSetup::Answer; // answers only the second offer
    run_ms(500);
    EXPECT_EQ(setups_seen(*t12), 2u);
    EXPECT_EQ(on_link(*t11),
              (Types{T(Message::CallProceeding), T(Message::Alerting), T(Message::Connect)}))
        << transcript();
    // Two more runs of T303 pass to show that no timer left over from the offer clears the
    // connected call.
    run_ms(2 * kT303Ms);
    EXPECT_EQ(exchange().calls(), 1u) << transcript();
}

// 51 never responds, so the caller hangs up while the offer is still pending. The network answers
// the DISCONNECT with RELEASE.
TEST_F(CallControl, CallerLeavingASilentOfferEndsIt) {
    build_plan();
    t11->call(6, "51");
    run_ms(1000);
    t11->disconnect(6, false, cause::kNormalClearing);
    run_ms(300);
    EXPECT_EQ(on_link(*t11), (Types{T(Message::CallProceeding), T(Message::Release)}))
        << transcript();
    // Goes well past 8000 ms, where the offer would have been given up. A timer that outlived the
    // call would add a message to the list.
    run_ms(3 * kT303Ms);
    EXPECT_EQ(on_link(*t11), (Types{T(Message::CallProceeding), T(Message::Release)}))
        << transcript();
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
}

// ---- the taps of all that, read by tshark

TEST_F(CallControl, TapsOfOverlapSubaddressRepetitionAndClearDecode) {
    // A missing tshark fails the test instead of skipping it, so the captures cannot go unchecked
    // unnoticed.
    ASSERT_TRUE(have_tshark()) << "tshark is not installed; scripts/setup installs it";
    Scratch scratch("call-control-taps");
    const std::filesystem::path& dir = scratch.dir;
    build_plan(",\"taps\":\"" + dir.string() + "\"");
    t41a->on_setup = OnSetup::Answer;
    t11->send(setup(1, "4", false));
    run_ms(100);
    t11->send(information(1, "5", false));
    run_ms(100);
    t11->send(information(1, "6", true));
    run_ms(300);
    t11->disconnect(1, false, cause::kNormalClearing);
    run_ms(300);
    // Caller and callee share line A, so this SETUP appears twice in its capture: once from 11 and
    // once as the offer to 41.
    t11->send(setup(2, "41", true,
                    {{ie::kCallingSubaddress, q931::subaddress_element("77")},
                     {ie::kCalledSubaddress, q931::subaddress_element("1")}}));
    run_ms(300);
    t11->disconnect(2, false, cause::kNormalClearing);
    run_ms(300);
    t11->call(3, "12");
    // Covers both offers to 12 and the clearing at 8000 ms, which puts a repeated SETUP into the
    // capture.
    run_ms(2 * kT303Ms + 500);
    t11->call(4, "50");
    run_ms(3000);
    // The log is compared with the file as a whole, so no call may still be in progress when it is
    // copied.
    ASSERT_EQ(exchange().calls(), 0u) << transcript();
    // The common form of a logged record and a decoded frame, reduced to the fields that both
    // sides can supply.
    struct Seen {
        bool to_terminal;
        int reference;
        bool from_destination;
        int type;
        bool operator==(const Seen&) const = default;
    };
    // Copied now because the records belong to the exchange, which is gone once `net` is reset.
    std::vector<Seen> logged;
    for (const auto& r : exchange().records()) {
        if (r.line == "A") {
            logged.push_back({r.direction == Direction::ToTerminal, r.call_reference,
                              r.from_destination, r.type});
        }
    }
    release_terminals();
    net.reset(); // closes the files

    const std::string pcap = (dir / "A-d.pcap").string();
    // The order of the fields fixes the column numbers used below, from f[0], the frame number, to
    // f[8], the call reference flag. Repeated fields of one frame are all printed, joined by a
    // bar, which is how two subaddresses share a column.
    const auto out = decode_tap(pcap, "-T fields -E occurrence=a -E aggregator='|' -e frame.number"
                                      " -e _ws.malformed -e lapd.direction -e q931.message_type"
                                      " -e q931.call_ref -e q931.called_party_number.digits"
                                      " -e q931.party_subaddr -e q931.sending_complete"
                                      " -e q931.call_ref_flag");
    ASSERT_TRUE(out.has_value()) << "tshark failed on " << pcap;
    const std::string& text = out->text;
    std::vector<Seen> decoded;
    std::vector<std::string> information_digits;
    std::vector<std::string> subaddresses;
    for (const auto& f : out->rows) {
        ASSERT_EQ(f.size(), 9u) << text;
        EXPECT_TRUE(f[1].empty()) << "malformed frame " << f[0];
        // Frames without a Q.931 message type are link-layer traffic and have no counterpart in
        // the log.
        if (f[3].empty()) {
            continue;
        }
        const int type = std::stoi(f[3], nullptr, 0);
        // The reference is read as hexadecimal and cut to seven bits, since the flag is compared
        // on its own. That flag may be printed as 1 or as True, and both are accepted.
        decoded.push_back({f[2] == "1", std::stoi(f[4], nullptr, 16) & 0x7f,
                           f[8] == "1" || f[8] == "True", type});
        if (type == T(Message::Information)) {
            information_digits.push_back(f[5] + (f[7].empty() ? "" : "+complete"));
        }
        // Only the second call carries subaddresses, so the other SETUPs, whose column is empty,
        // stay out of the list.
        if (type == T(Message::Setup) && !f[6].empty()) {
            subaddresses.push_back(f[6]);
        }
    }
    // Each direction is compared by itself: order within a direction must match, while the
    // interleaving of the two is not checked.
    for (bool to_terminal : {false, true}) {
        std::vector<Seen> want, got;
        std::copy_if(logged.begin(), logged.end(), std::back_inserter(want),
                     [&](const Seen& s) { return s.to_terminal == to_terminal; });
        std::copy_if(decoded.begin(), decoded.end(), std::back_inserter(got),
                     [&](const Seen& s) { return s.to_terminal == to_terminal; });
        // Stops on a different count first, so that a lost or extra frame is reported as such.
        ASSERT_EQ(got.size(), want.size()) << text;
        EXPECT_TRUE(got == want) << text;
    }
    EXPECT_EQ(information_digits, (std::vector<std::string>{"5", "6+complete"}));
    // The caller's SETUP and the offer on the same bus carry the same two
    // subaddresses: NSAP, AFI 0x50, then the characters.
    EXPECT_EQ(subaddresses, (std::vector<std::string>{"503737|5031", "503737|5031"})) << text;
}

// A wrong subscriber must stop the construction of the network with an error whose pointer leads
// to the faulty field.
TEST(CallControlPlan, BadSubscribersNameThePlace) {
    struct Case {
        const char* subscriber;
        const char* pointer;
    };
    // In turn: a subscriber on a line cannot have the behaviour "answer"; a subaddress may not be
    // empty, twenty characters long or a JSON number; and the same number may not appear twice
    // without a subaddress to tell the two apart.
    const Case cases[] = {
        {R"({"number": "1", "line": "A", "behaviour": "answer"})",
         "/network/subscribers/1/behaviour"},
        {R"({"number": "1", "line": "A", "subaddress": ""})", "/network/subscribers/1/subaddress"},
        {R"({"number": "1", "line": "A", "subaddress": "12345678901234567890"})",
         "/network/subscribers/1/subaddress"},
        {R"({"number": "1", "line": "A", "subaddress": 12})", "/network/subscribers/1/subaddress"},
        {R"({"number": "9", "behaviour": "busy"})", "/network/subscribers/1/number"},
    };
    for (const auto& c : cases) {
        // A valid subscriber 9 takes index 0, so the one under test is at index 1, as in the
        // expected pointers. It also gives the last case its duplicate.
        const std::string text = std::string(R"({"lines": [{"name": "A"}], "subscribers": [)") +
                                 R"({"number": "9", "line": "A"}, )" + c.subscriber + "]}";
        kernel::Kernel kernel;
        try {
            Network net(kernel, machine_desc::RawSection{nlohmann::json::parse(text), "/network"},
                        "test.json", 1);
            // Reached only if the constructor accepted the plan, which is a failure for every case
            // here.
            ADD_FAILURE() << c.subscriber;
        } catch (const machine_desc::MachineError& e) {
            EXPECT_EQ(e.pointer(), c.pointer) << c.subscriber;
        }
    }
}

} // namespace
} // namespace orva::models::testing
