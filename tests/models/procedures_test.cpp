// Procedures of the exchange beside the basic call, and the knobs a test
// turns on a line: quiet after a chosen message, extra elements, channel
// offers, longer called numbers, HOLD and RETRIEVE, the restart procedure,
// packet mode on D refused, and a fixed-TEI point-to-point line.
#include "fixture.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace orva::models::testing {
namespace {

using q931::Message;
namespace ie = q931::ie;

// Gives the types of the messages that arrived at inbox index `from` or later, leaving out those
// received on the broadcast TEI, so that only the traffic of the terminal's own link is compared.
// Callers note `inbox.size()` before they act: with three messages in the inbox then, `from` is 3
// and the first type looked at is that of the fourth.
Types since(const ScriptTerminal& t, std::size_t from) {
    Types out;
    for (std::size_t i = from; i < t.inbox.size(); ++i) {
        if (t.inbox[i].tei != lapd::kTeiBroadcast) {
            out.push_back(t.inbox[i].msg.type);
        }
    }
    return out;
}

// ---- quiet after a chosen message

struct QuietCase {
    const char* name;
    // The message that starts the quiet, set as the knob of line A. In the last case it is the
    // terminal's own DISCONNECT, not one from the network.
    Message after;
    bool terminal_clears_first; // the terminal disconnects the answered call
    // Compared with the whole of the caller's link traffic, not only with what is new, so the
    // message that starts the quiet is the last entry when the network sent it.
    Types quiet;                // what the caller got until it acts
    // Runs after the long wait; `then` lists what the network answers to it.
    std::function<void(ScriptTerminal&)> act;
    Types then;
};

struct Quiet : NetworkFixture, ::testing::WithParamInterface<QuietCase> {};

// The caller calls 33 (answers after 100 ms). Once quiet, the network says
// nothing for five minutes, past every timer of its own; the terminal's
// clearing ends the quiet and the call.
TEST_P(Quiet, HoldsEverythingUntilTheTerminalClears) {
    const QuietCase& c = GetParam();
    build();
    bring_up();
    // Set before the call is made, because the chosen message may go out as soon as the SETUP is
    // handled.
    exchange().knobs("A")->silent_after = T(c.after);
    t11->call(1, "33");
    // Longer than the 100 ms to the answer, so a call that is not silenced earlier has reached
    // CONNECT before the terminal may disconnect it below.
    run_ms(500);
    // Here the terminal's DISCONNECT must go out before the wait, as it is the message that starts
    // the quiet. The network's RELEASE is then what stays away.
    if (c.terminal_clears_first) {
        t11->disconnect(1, false, q931::cause::kNormalClearing);
    }
    run_ms(300'000);
    EXPECT_EQ(on_link(*t11), c.quiet) << transcript();
    // Taken after the wait, so that `then` covers only the reaction to the terminal's clearing and
    // not the call's earlier messages.
    const std::size_t from = t11->inbox.size();
    c.act(*t11);
    run_ms(1000);
    EXPECT_EQ(since(*t11, from), c.then) << transcript();
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
    // The knob works once: ending the quiet also resets it, so a later call on the line would be
    // answered as usual.
    EXPECT_FALSE(exchange().knobs("A")->silent_after.has_value());
}

// A caller that has waited in vain clears with DISCONNECT, which a network that is no longer quiet
// answers with RELEASE.
const auto kDisconnect102 = [](ScriptTerminal& t) {
    t.disconnect(1, false, q931::cause::kRecoveryOnTimerExpiry);
};
// For the case in which DISCONNECT was already sent and not answered: the terminal goes one step
// further with RELEASE, and RELEASE COMPLETE is due. Cause 102 is the same recovery on timer
// expiry as above.
const auto kRelease = [](ScriptTerminal& t) {
    t.send(message(Message::Release, 1, false, {{ie::kCause, q931::cause_element(102)}}));
};

// In the first three cases the quiet falls one step later each time, so the expected list grows by
// one message. The fourth has the same list as the third, since the answer to the DISCONNECT is
// what is held back.
INSTANTIATE_TEST_SUITE_P(
    Knob, Quiet,
    ::testing::Values(
        QuietCase{"AfterCallProceeding", Message::CallProceeding, false,
                  Types{T(Message::CallProceeding)}, kDisconnect102, Types{T(Message::Release)}},
        QuietCase{"AfterAlerting", Message::Alerting, false,
                  Types{T(Message::CallProceeding), T(Message::Alerting)}, kDisconnect102,
                  Types{T(Message::Release)}},
        QuietCase{"AfterConnect", Message::Connect, false,
                  Types{T(Message::CallProceeding), T(Message::Alerting), T(Message::Connect)},
                  kDisconnect102, Types{T(Message::Release)}},
        QuietCase{"AfterTheTerminalsDisconnect", Message::Disconnect, true,
                  Types{T(Message::CallProceeding), T(Message::Alerting), T(Message::Connect)},
                  kRelease, Types{T(Message::ReleaseComplete)}}),
    [](const auto& info) { return std::string(info.param.name); });

// With the quiet set on SETUP, the first SETUP is left without an answer but uses the knob up, so
// the second runs through to CONNECT like an ordinary call.
TEST_F(NetworkFixture, QuietAfterSetupLetsTheRepeatedSetupThrough) {
    build();
    bring_up();
    exchange().knobs("A")->silent_after = T(Message::Setup);
    t11->call(1, "33");
    // Four seconds is the usual T303 of Q.931, after which a terminal without an answer repeats
    // its SETUP.
    run_ms(4000);
    EXPECT_TRUE(on_link(*t11).empty()) << transcript();
    // The same call reference as before, as a repeated SETUP has it.
    t11->call(1, "33");
    run_ms(500);
    EXPECT_EQ(on_link(*t11),
              (Types{T(Message::CallProceeding), T(Message::Alerting), T(Message::Connect)}))
        << transcript();
}

// ---- what offers carry

struct OfferCase {
    const char* name;
    ChannelOffer how;
    // The whole contents, a single octet. By the Q.931 coding 0x89 is B1 and no other, 0x81 is B1
    // preferred, and 0x80 is no channel; 0x08 is the bit that makes the choice exclusive.
    std::uint8_t channel_octet;        // of the offer's channel identification
    // When empty, the CONNECT carries no channel identification and the callee uses B1.
    std::optional<std::uint8_t> named; // the channel the callee names in CONNECT
    std::string prefix;
};

struct KnobOffers : NetworkFixture, ::testing::WithParamInterface<OfferCase> {};

// 11 calls 21; the SETUP on line B carries the channel as the knob says,
// the called number with the prefix, and an unrecognised element; the
// callee's choice of channel is the one that carries the call.
TEST_P(KnobOffers, NameTheChannelAndTheNumberAndFollowTheCallee) {
    const OfferCase& c = GetParam();
    build();
    bring_up();
    // The knobs belong to the called line, since they shape the offer and not the caller's SETUP.
    // They have to be in place before 11 calls.
    ExchangeKnobs& k = *exchange().knobs("B");
    k.channel_offer = c.how;
    k.called_prefix = c.prefix;
    k.extra_elements[T(Message::Setup)] = {{0x5e, {0x01}}};
    t11->call(1, "21");
    run_ms(300);
    const Received* setup = t21->find(Message::Setup);
    ASSERT_NE(setup, nullptr) << transcript();
    const auto* channel = setup->msg.find(ie::kChannelId);
    ASSERT_NE(channel, nullptr);
    // Compared as a whole, so an offer with further octets behind the first would fail too.
    EXPECT_EQ(channel->contents, Octets{c.channel_octet});
    ASSERT_NE(setup->msg.find(ie::kCalledNumber), nullptr);
    // With the prefix "069" the callee must see "06921", although the caller dialled only "21".
    EXPECT_EQ(q931::digits_of(*setup->msg.find(ie::kCalledNumber)), c.prefix + "21");
    ASSERT_FALSE(setup->msg.elements.empty());
    // The extra element is expected behind the regular ones.
    EXPECT_EQ(setup->msg.elements.back().id, 0x5e);
    // The prefixed number is not the terminal's: it answers by hand.
    const std::uint16_t ref = setup->msg.call_reference;
    std::vector<q931::Element> e;
    if (c.named) {
        e.push_back({ie::kChannelId, q931::channel_element(*c.named, true)});
    }
    // The exchange allotted this call reference, so the callee answers with the flag of the
    // destination side set.
    t21->send(message(Message::Connect, ref, true, e));
    run_ms(300);
    ASSERT_EQ(on_link(*t11).back(), T(Message::Connect)) << transcript();
    // The answer was sent by hand, so the terminal has to be told which channel it is on before it
    // sends data.
    t21->use_channel(c.named.value_or(1));
    const Octets data{1, 2, 3, 4};
    t21->send_b(data);
    run_ms(20);
    ASSERT_TRUE(t11->channel().has_value());
    // Channels count from 1 and `b_in` from 0, hence the minus one. The caller's channel is asked
    // for, not assumed, because it need not be the one the callee chose on line B.
    EXPECT_EQ(t11->b_in[*t11->channel() - 1], data) << transcript();
    // One channel on the caller's line and one on the callee's.
    EXPECT_EQ(exchange().b_channels_in_use(), 2u);
}

// Two rows let the callee move to B2: one where the offer only prefers B1, one where it names no
// channel. In the two rows with 0x89 the call stays on B1, once because the CONNECT names it and
// once because it names nothing.
INSTANTIATE_TEST_SUITE_P(
    Knob, KnobOffers,
    ::testing::Values(
        OfferCase{"FamilyExclusive", ChannelOffer::Family, 0x89, {}, ""},
        OfferCase{"PreferredAndTheCalleeTakesB2", ChannelOffer::Preferred, 0x81, 2, "069"},
        OfferCase{"NoChannelAndTheCalleeNamesB2", ChannelOffer::NoChannel, 0x80, 2, ""},
        OfferCase{"ExclusiveKeepsB1", ChannelOffer::Exclusive, 0x89, 1, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- HOLD and RETRIEVE

struct HoldCase {
    const char* name;
    bool reject;
    // Sent one at a time with 100 ms between them, so that each is answered before the next.
    std::vector<Message> sent;
    // Must not be empty: the checks at the end pick the last entry to decide what to look for.
    Types answers;       // to the holder
    Types notifications; // to the other party
    // Counted over both lines. A connected call holds two; the holder gives up its own on HOLD,
    // which leaves one until RETRIEVE takes a channel again.
    std::size_t channels_after;
};

struct Holding : NetworkFixture, ::testing::WithParamInterface<HoldCase> {};

TEST_P(Holding, IsAcknowledgedOrRejected) {
    const HoldCase& c = GetParam();
    build();
    bring_up();
    t21->on_setup = OnSetup::Answer;
    t11->call(1, "21");
    run_ms(300);
    ASSERT_EQ(on_link(*t11).back(), T(Message::Connect)) << transcript();
    exchange().knobs("A")->reject_hold = c.reject;
    // Both marks are taken once the call is up, so that neither list contains messages of the
    // call's setup.
    const std::size_t from11 = t11->inbox.size();
    const std::size_t from21 = t21->inbox.size();
    for (Message m : c.sent) {
        t11->send(message(m, 1, false));
        run_ms(100);
    }
    EXPECT_EQ(since(*t11, from11), c.answers) << transcript();
    EXPECT_EQ(since(*t21, from21), c.notifications) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), c.channels_after);
    // The last answer decides what else is checked: RETRIEVE ACKNOWLEDGE must name the channel, a
    // reject must carry its cause, and HOLD ACKNOWLEDGE needs nothing more.
    const Received* answer = t11->find(static_cast<Message>(c.answers.back()), from11);
    if (c.answers.back() == T(Message::RetrieveAcknowledge)) {
        // The hold had freed B1 and no other call took it meanwhile, so the call comes back on B1.
        EXPECT_EQ(q931::channel_of(answer->msg), std::optional<std::uint8_t>(1));
    } else if (c.answers.back() != T(Message::HoldAcknowledge)) {
        EXPECT_EQ(q931::cause_of(answer->msg),
                  std::optional<std::uint8_t>(q931::cause::kFacilityRejected));
    }
}

// A RETRIEVE with nothing on hold is refused even without the knob. Where a request is refused,
// the other party gets no NOTIFY and both channels stay in use.
INSTANTIATE_TEST_SUITE_P(
    Knob, Holding,
    ::testing::Values(
        HoldCase{"HoldThenRetrieve",
                 false,
                 {Message::Hold, Message::Retrieve},
                 {T(Message::HoldAcknowledge), T(Message::RetrieveAcknowledge)},
                 {T(Message::Notify), T(Message::Notify)},
                 2},
        HoldCase{"HoldOnly",
                 false,
                 {Message::Hold},
                 {T(Message::HoldAcknowledge)},
                 {T(Message::Notify)},
                 1},
        HoldCase{
            "RetrieveWithoutHold", false, {Message::Retrieve}, {T(Message::RetrieveReject)}, {}, 2},
        HoldCase{"Rejected",
                 true,
                 {Message::Hold, Message::Retrieve},
                 {T(Message::HoldReject), T(Message::RetrieveReject)},
                 {},
                 2}),
    [](const auto& info) { return std::string(info.param.name); });

// FACILITY goes on to the other party like NOTIFY.
TEST_F(NetworkFixture, FacilityIsPassedOn) {
    build();
    bring_up();
    t21->on_setup = OnSetup::Answer;
    t11->call(1, "21");
    run_ms(300);
    // Compared octet for octet at the other end, so the exchange must hand the element on without
    // changing it.
    const Octets facility{0x91, 0xa1, 0x03, 0x02, 0x01, 0x01};
    t11->send(message(Message::Facility, 1, false, {{ie::kFacility, facility}}));
    run_ms(100);
    const Received* got = t21->find(Message::Facility);
    ASSERT_NE(got, nullptr) << transcript();
    ASSERT_NE(got->msg.find(ie::kFacility), nullptr);
    EXPECT_EQ(got->msg.find(ie::kFacility)->contents, facility);
}

// ---- the restart procedure on the global call reference

TEST_F(NetworkFixture, RestartOnTheGlobalReferenceEndsTheCallsOfTheLine) {
    build();
    bring_up();
    t21->on_setup = OnSetup::Answer;
    t11->call(1, "21");
    run_ms(300);
    // Makes sure there is a call to end; otherwise the zero expected after the restart would prove
    // nothing.
    ASSERT_EQ(exchange().calls(), 1u);
    exchange().restart_line("A");
    run_ms(300);
    // Terminal 12 takes no part in the call but must get the RESTART too, because it concerns the
    // line and not one terminal.
    for (ScriptTerminal* t : {t11.get(), t12.get()}) {
        const Received* restart = t->find(Message::Restart);
        ASSERT_NE(restart, nullptr) << transcript();
        // Call reference 0 is the global one, which stands for the interface rather than for a
        // call.
        EXPECT_EQ(restart->msg.call_reference, 0);
        ASSERT_NE(restart->msg.find(ie::kRestartIndicator), nullptr);
        EXPECT_EQ(restart->msg.find(ie::kRestartIndicator)->contents, Octets{0x87});
    }
    // The other party is cleared; the TEIs stay.
    EXPECT_EQ(cause_in(*t21, Message::Disconnect),
              std::optional<std::uint8_t>(q931::cause::kTemporaryFailure));
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
    // Those of terminals 11 and 12. The links are not set up anew before the next call, so the
    // second half relies on the TEIs having survived.
    EXPECT_EQ(exchange().assigned_teis("A").size(), 2u);

    // A terminal's own RESTART is acknowledged with its indicator.
    t21->on_setup = OnSetup::Answer;
    t11->call(2, "21");
    run_ms(300);
    ASSERT_EQ(exchange().calls(), 1u);
    // The same indicator as in the exchange's own RESTART, this time sent by the terminal with the
    // flag of the originating side.
    q931::Msg restart = message(Message::Restart, 0, false, {{ie::kRestartIndicator, {0x87}}});
    t11->send(restart);
    run_ms(300);
    const Received* ack = t11->find(Message::RestartAcknowledge);
    ASSERT_NE(ack, nullptr) << transcript();
    EXPECT_EQ(ack->msg.call_reference, 0);
    // The acknowledgement comes from the side that did not originate the RESTART, so its call
    // reference flag is set.
    EXPECT_TRUE(ack->msg.from_destination);
    // A RESTART from the terminal ends the line's calls just as the exchange's own does.
    EXPECT_EQ(exchange().calls(), 0u) << transcript();
}

// ---- packet mode on D and fixed TEIs

TEST_F(NetworkFixture, PacketModeOnDIsRefusedWithDm) {
    build();
    bring_up({t11.get()});
    // The TEI exists only after `bring_up`. The request for packet mode uses the TEI that already
    // serves signalling and differs only in its SAPI.
    const std::uint8_t tei = *t11->tei();
    Octets sabme = lapd::address_octets(lapd::kSapiPacket, false, tei);
    sabme.push_back(lapd::kSabme | lapd::kPfBitU);
    // Put on the line as a raw frame, past the terminal's own link handling.
    net->line("A").send_from_terminal(t11->id, sabme);
    run_ms(50);
    // The C/R bit is 0 in both frames: LAPD gives that value to a command from the user side and
    // also to a response from the network side. The final bit is set because the SABME had its
    // poll bit set.
    Octets dm = lapd::address_octets(lapd::kSapiPacket, false, tei);
    dm.push_back(lapd::kDm | lapd::kPfBitU);
    // Searches the frames seen for an exact match, as other frames may have arrived before or
    // after the DM.
    EXPECT_NE(std::find(t11->frames_seen.begin(), t11->frames_seen.end(), dm),
              t11->frames_seen.end())
        << transcript();
}

TEST_F(NetworkFixture, FixedTeiLineRunsWithoutTeiManagement) {
    // Line B is point-to-point with TEI 0 fixed in the configuration, while line A keeps the
    // default settings.
    build_from(R"({"lines": [{"name": "A"}, {"name": "B", "kind": "point-to-point",
        "fixed_tei": 0}], "subscribers": [{"number": "11", "line": "A"},
        {"number": "21", "line": "B"}, {"number": "33", "behaviour": "answer"}]})");
    // The request for an automatic TEI has to go unanswered here: after three seconds the terminal
    // still has none.
    t21->request_tei();
    run_ms(3000);
    EXPECT_FALSE(t21->tei().has_value()) << transcript();
    // The terminal takes the configured TEI by itself and then sets up the link, the two steps
    // that replace TEI assignment on such a line.
    t21->use_tei(0);
    t21->establish();
    run_ms(100);
    ASSERT_TRUE(t21->established()) << transcript();
    t21->call(1, "33");
    run_ms(500);
    EXPECT_EQ(on_link(*t21).back(), T(Message::Connect)) << transcript();
    // Offers go on the fixed TEI's link.
    bring_up({t11.get()});
    t21->on_setup = OnSetup::Answer;
    t11->call(2, "21");
    run_ms(500);
    const Received* setup = t21->find(Message::Setup);
    ASSERT_NE(setup, nullptr) << transcript();
    // The offer must come on the link of TEI 0 and not on the broadcast TEI, although it is a
    // SETUP.
    EXPECT_EQ(setup->tei, 0);
    EXPECT_EQ(on_link(*t11).back(), T(Message::Connect)) << transcript();
}

// ---- in-band progress (JAPAN)

struct InBandCase {
    const char* name;
    const char* number;                                     // empty: overlap, nothing dialled
    std::vector<std::pair<Message, std::uint8_t>> progress; // message and its description
    bool heard; // the tone reaches the caller's B channel
    bool answered;
};

struct InBand : NetworkFixture, ::testing::WithParamInterface<InBandCase> {};

// Line A is JAPAN: the caller's messages before answer carry progress
// indicators and it hears the tone on its B channel until the answer.
TEST_P(InBand, ProgressIndicatorsAndTonesReachTheCaller) {
    const InBandCase& c = GetParam();
    std::string text = kTwoBuses;
    // The 13 characters replaced are exactly the object `{"name": "A"}`; a change to that text
    // needs a new count.
    text.replace(text.find(R"({"name": "A"})"), 13, R"({"name": "A", "switch": "JAPAN"})");
    // The word EXTRA stands in the shared text and has to be cut out before the text is read as
    // JSON.
    text.replace(text.find("EXTRA"), 5, "");
    build_from(text);
    bring_up();
    // The caller listens on after a DISCONNECT.
    t11->on_clearing = OnClearing::Silent;
    // Built by hand because `call` is given a number and the overlap case must send none. The
    // value 3 in the channel identification means any channel, so the exchange chooses.
    q931::Msg setup = message(Message::Setup, 1, false,
                              {{ie::kBearerCapability, {0x80, 0x90, 0xa3}},
                               {ie::kChannelId, q931::channel_element(3, false)}});
    // Without a called number the exchange answers with SETUP ACKNOWLEDGE and waits for digits.
    if (*c.number != '\0') {
        setup.add(ie::kCalledNumber, q931::number_element(0x01, c.number));
    }
    t11->send(setup);
    run_ms(3000);
    std::vector<std::pair<Message, std::uint8_t>> got;
    for (const auto& r : t11->inbox) {
        // Messages without a progress indicator are passed over, which is why CONNECT is missing
        // from the expected list of the answered call.
        if (const auto* pi = r.msg.find(ie::kProgress); pi && pi->contents.size() == 2) {
            EXPECT_EQ(pi->contents[0], 0x82);
            // The top bit is the extension bit and not part of the description: 0x88 gives 8.
            got.emplace_back(static_cast<Message>(r.msg.type), pi->contents[1] & 0x7f);
        }
    }
    EXPECT_EQ(got, c.progress) << transcript();
    ASSERT_TRUE(t11->channel().has_value());
    const Octets& heard = t11->b_in[*t11->channel() - 1];
    // Counts what is neither idle nor silence. A single such octet is enough for the tone to be
    // taken as heard.
    const auto tone = std::count_if(heard.begin(), heard.end(), [](std::uint8_t o) {
        return o != kBIdle && o != 0xd5 && o != 0x55; // A-law silence
    });
    EXPECT_EQ(tone > 0, c.heard) << tone;
    EXPECT_EQ(on_link(*t11).back() == T(Message::Connect), c.answered) << transcript();
    // After the answer or the release nothing more is played.
    if (c.answered) {
        // Drops the ring-back received before the answer, so that the check below sees only the
        // 500 ms after it.
        t11->b_in[*t11->channel() - 1].clear();
        run_ms(500);
        const Octets& after = t11->b_in[*t11->channel() - 1];
        EXPECT_TRUE(
            std::all_of(after.begin(), after.end(), [](std::uint8_t o) { return o == kBIdle; }));
    }
}

// Where the call is refused the tone is heard although CONNECT never comes. Number 32 gives
// description 8 twice, in PROGRESS and again in the DISCONNECT that follows.
INSTANTIATE_TEST_SUITE_P(
    Japan, InBand,
    ::testing::Values(
        // 33 answers after 100 ms: ring-back until then.
        InBandCase{"RingBackUntilAnswer",
                   "33",
                   {{Message::CallProceeding, 1}, {Message::Alerting, 8}},
                   true,
                   true},
        InBandCase{"BusyTone",
                   "30",
                   {{Message::CallProceeding, 1}, {Message::Disconnect, 8}},
                   true,
                   false},
        InBandCase{"AnnouncedRefusal",
                   "32",
                   {{Message::CallProceeding, 1}, {Message::Progress, 8}, {Message::Disconnect, 8}},
                   true,
                   false},
        InBandCase{"DialToneInOverlap", "", {{Message::SetupAcknowledge, 8}}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// '*' and '#' numbers, from the called party number or from keypad facility.
TEST_F(NetworkFixture, ServiceCodeNumbersAreRouted) {
    std::string text = kTwoBuses;
    text.replace(text.find("EXTRA"), 5, "");
    // Goes in front of the entry of 33 with its own trailing comma, so the list of subscribers
    // stays valid JSON.
    text.insert(text.find(R"({"number": "33")"),
                R"({"number": "*34#", "behaviour": "answer", "after_ms": 100}, )");
    build_from(text);
    bring_up();
    for (std::uint8_t id : {ie::kCalledNumber, ie::kKeypad}) {
        // The second call gets its own reference, so that late messages of the first cannot be
        // taken for its own.
        const std::uint16_t ref = id == ie::kCalledNumber ? 1 : 2;
        const std::size_t from = t11->inbox.size();
        // Sending complete says that the number is whole, so the exchange need not wait for
        // further digits.
        q931::Msg setup = message(Message::Setup, ref, false,
                                  {{ie::kSendingComplete, {}},
                                   {ie::kBearerCapability, {0x80, 0x90, 0xa3}},
                                   {ie::kChannelId, q931::channel_element(3, false)}});
        // Keypad facility holds the bare characters, while the called party number has an octet
        // for type and plan in front of them.
        setup.add(id, id == ie::kKeypad ? Octets{'*', '3', '4', '#'}
                                        : q931::number_element(0x01, "*34#"));
        t11->send(setup);
        run_ms(500);
        EXPECT_EQ(since(*t11, from),
                  (Types{T(Message::CallProceeding), T(Message::Alerting), T(Message::Connect)}))
            << transcript();
        // Clears the call before the next pass, which must start from an idle line as the first
        // did.
        t11->disconnect(ref, false, q931::cause::kNormalClearing);
        run_ms(500);
    }
}

} // namespace
} // namespace orva::models::testing
