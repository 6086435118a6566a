// The North-American lines of the exchange: the SPID procedure of
// National ISDN and DMS-100, the 5ESS management messages, offers by
// directory number with endpoint identifiers, keypad dialling and the
// first answers, each against scripted terminals.
#include "fixture.h"

#include "orva/machine_desc/machine_error.h"

#include <string>

namespace orva::models::testing {
namespace {

using q931::Message;
namespace ie = q931::ie;
namespace cause = q931::cause;

// Line A is the US line under test (its family and endpoint fields put in
// for FAMILY), with the terminals 5551001 and 5551002; line B is EURO ISDN
// with 21.
std::string us_network(const std::string& family, const std::string& fields) {
    // The family closes the "switch" string and the fields follow inside line A's own object, so
    // they must be empty or start with a comma. Both strings go in unescaped. Numbers 33 and 30
    // name no line and carry a scripted behaviour instead; 30 is the busy number of the dialling
    // tests.
    return R"({"seed": 7, "lines": [{"name": "A", "switch": ")" + family + "\"" + fields +
           R"(}, {"name": "B"}],
  "subscribers": [{"number": "21", "line": "B"}, {"number": "33", "behaviour": "answer"},
                  {"number": "30", "behaviour": "busy"}]})";
}

// The leading comma lets this follow the "switch" value, and more fields can be appended after it.
// The order matters to the tests: 0155510010 is endpoint 0 and 0155510020 is endpoint 1, the index
// that endpoint_of() is checked against.
constexpr const char* kEndpoints = R"(, "endpoints": [
    {"spid": "0155510010", "number": "5551001"}, {"spid": "0155510020", "number": "5551002"}])";

// Adds two terminals on line A to the base fixture. The message builders are static because the
// parameter tables and kAckSecond call them outside any test body.
struct UsFixture : NetworkFixture {
    std::unique_ptr<ScriptTerminal> a1, a2;

    // The network has to exist before the terminals, which attach to its line A, and they must
    // exist before bring_up() is handed their pointers. An argument for the fields replaces the
    // default endpoints, so a test that wants both passes kEndpoints with its own fields appended.
    void build_us(const std::string& family, const std::string& fields = kEndpoints) {
        build_from(us_network(family, fields));
        a1 = std::make_unique<ScriptTerminal>(kernel, net->line("A"), "5551001", 0x0a01);
        a2 = std::make_unique<ScriptTerminal>(kernel, net->line("A"), "5551002", 0x0a02);
        bring_up({a1.get(), a2.get(), t21.get()});
    }

    // A call reference of length zero is Q.931's dummy reference: the message belongs to no call,
    // so a terminal can send it before it has placed or received one.
    static q931::Msg dummy_information(std::vector<q931::Element> elements) {
        q931::Msg m;
        m.call_reference_length = 0;
        m.type = T(Message::Information);
        m.elements = std::move(elements);
        return m;
    }
    // The SPID travels as its plain characters, one octet each, with no length or type octet
    // before them.
    static q931::Msg spid(const std::string& text) {
        return dummy_information({{ie::kSpid, Octets(text.begin(), text.end())}});
    }
    // A 5ESS management message of the terminal: escape, 0xF7, locking
    // shift to codeset 6, the element 0x7A with `contents`.
    static q931::Msg management(Octets contents) {
        // Call reference 0 ties the message to no call. The order of the elements counts: a
        // locking shift changes the codeset of what follows it, so the management element has to
        // come after the shift.
        q931::Msg m = message(static_cast<Message>(kEscapeType), 0, false);
        m.elements = {{kManagementType, {}}, {ie::kLockingShift6, {}}, {ie::kManagement, contents}};
        return m;
    }
    // The sixth octet is the SPID's length and the characters follow it. For "0155510010" it is
    // 0x0a and the contents come to 16 octets. OverlongSpidLengthRejected builds its contents by
    // hand to make this octet disagree with what follows.
    static q931::Msg init_request(const std::string& spid) {
        Octets c{0x03, 0x80, 0x81, 0x81, 0x81, static_cast<std::uint8_t>(spid.size())};
        c.insert(c.end(), spid.begin(), spid.end());
        return management(c);
    }
    // What the terminal received on its own TEI from `from` on: the
    // contents of element `id` in each message of `type`.
    static std::vector<Octets> received(const ScriptTerminal& t, std::uint8_t type, std::uint8_t id,
                                        std::size_t from = 0) {
        // A message of the right type without the element still yields an entry, the marker 0xee,
        // so it shows up as a mismatch and is not silently dropped from the count.
        std::vector<Octets> out;
        for (std::size_t i = from; i < t.inbox.size(); ++i) {
            const Received& r = t.inbox[i];
            if (r.tei == lapd::kTeiBroadcast || r.msg.type != type) {
                continue;
            }
            const q931::Element* e = r.msg.find(id);
            out.push_back(e ? e->contents : Octets{0xee});
        }
        return out;
    }
    // Runs the clock after sending, so that an answer is in the inbox before the caller sends
    // again or looks at the result.
    void identify(ScriptTerminal& t, const std::string& spid_text) {
        t.send(spid(spid_text));
        run_ms(100);
    }
};

// ---- the SPID procedure

struct SpidCase {
    // Becomes the suffix of the test's name, so it must be unique in its table and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    const char* family;
    const char* answer;
    const char* spid;
    // Per SPID sent (twice): the answer's element, empty for no answer.
    std::vector<std::pair<std::uint8_t, Octets>> answers;
    // Whether the exchange ties the terminal's TEI to an endpoint once both rounds are done.
    bool identified;
};

struct SpidTest : UsFixture, ::testing::WithParamInterface<SpidCase> {};

TEST_P(SpidTest, AnswersAsConfigured) {
    const SpidCase& c = GetParam();
    // The text supplies the opening quote of the "spid_answer" value and the last literal its
    // closing one, so the answer is written bare in the table.
    build_us(c.family, std::string(kEndpoints) + R"(, "spid_answer": ")" + c.answer + "\"");
    // Anything received while the line came up lies before this index and is not taken for an
    // answer.
    const std::size_t before = a2->inbox.size();
    // Two rounds show whether an answer depends on what went before: a repeated SPID is answered
    // the same way, while "ask_again" asks in round one and identifies in round two.
    for (int round = 0; round < 2; ++round) {
        identify(*a2, c.spid);
    }
    std::vector<std::pair<std::uint8_t, Octets>> heard;
    // Takes in each message after the mark, broadcast or not, so an unexpected extra one fails the
    // case. With "silence" the loop finds nothing and the list must stay empty.
    for (std::size_t i = before; i < a2->inbox.size(); ++i) {
        const q931::Msg& m = a2->inbox[i].msg;
        ASSERT_EQ(m.call_reference_length, 0) << "answers go on the dummy call reference";
        ASSERT_EQ(m.type, T(Message::Information));
        ASSERT_EQ(m.elements.size(), 1u);
        heard.emplace_back(m.elements[0].id, m.elements[0].contents);
    }
    EXPECT_EQ(heard, c.answers);
    // The lookup goes by the TEI the terminal holds now. The SPID 0155510020 is the second
    // configured endpoint, hence index 1, although the identifier on the wire counts it as USID 2.
    const auto endpoint = exchange().us().endpoint_of("A", *a2->tei());
    EXPECT_EQ(endpoint.has_value(), c.identified);
    if (c.identified) {
        EXPECT_EQ(*endpoint, 1u);
    }
}

const Octets kSecondEndpoint = {0x82, 0x81}; // USID 2, TID 1, interpreter 0
// The top bit is set on the cause octet too: cause 100 is 0x64, which goes out as 0xe4.
const Octets kCause100 = {0x82, 0x80 | cause::kInvalidContents};

// A configured refusal and an unknown SPID under "identify" give the same cause and leave the
// terminal unidentified, so the terminal can't tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Us, SpidTest,
    ::testing::Values(
        SpidCase{"Identified",
                 "NI",
                 "identify",
                 "0155510020",
                 {{ie::kEndpointId, kSecondEndpoint}, {ie::kEndpointId, kSecondEndpoint}},
                 true},
        SpidCase{"IdentifiedOnDms",
                 "DMS100",
                 "identify",
                 "0155510020",
                 {{ie::kEndpointId, kSecondEndpoint}, {ie::kEndpointId, kSecondEndpoint}},
                 true},
        SpidCase{"Refused",
                 "NI",
                 "refuse",
                 "0155510020",
                 {{ie::kCause, kCause100}, {ie::kCause, kCause100}},
                 false},
        SpidCase{"UnknownSpidRefused",
                 "NI",
                 "identify",
                 "0155519999",
                 {{ie::kCause, kCause100}, {ie::kCause, kCause100}},
                 false},
        SpidCase{"AskedAgainOnce",
                 "NI",
                 "ask_again",
                 "0155510020",
                 {{ie::kInformationRequest, {0xc3}}, {ie::kEndpointId, kSecondEndpoint}},
                 true},
        SpidCase{"Silence", "DMS100", "silence", "0155510020", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With no endpoints configured, SPIDs that appear nowhere in the machine file are accepted, and
// the first octet counts terminals in order of arrival. The first terminal repeats its SPID after
// the second has taken 0x82; it must get 0x81 again and not a fresh 0x83.
TEST_F(UsFixture, LineWithoutEndpointsTakesEverySpidAndKeepsItsTei) {
    build_us("NI", "");
    identify(*a1, "1111");
    identify(*a2, "2222");
    identify(*a1, "1111");
    EXPECT_EQ(received(*a1, T(Message::Information), ie::kEndpointId),
              (std::vector<Octets>{{0x81, 0x81}, {0x81, 0x81}}));
    EXPECT_EQ(received(*a2, T(Message::Information), ie::kEndpointId),
              (std::vector<Octets>{{0x82, 0x81}}));
}

// ---- the 5ESS management messages

struct ManagementCase {
    const char* name;
    const char* answer;
    // Sent in order with 100 ms between them, so each is dealt with before the next. An accepted
    // acknowledgement draws no answer, which is why this list can be longer than the one heard.
    std::vector<q931::Msg> sent;
    // The element 0x7A of each management message the terminal received.
    std::vector<Octets> heard;
    // Whether the exchange lists the terminal's TEI as acknowledged at the end. This is apart from
    // being assigned an endpoint.
    bool acknowledged;
};

struct ManagementTest : UsFixture, ::testing::WithParamInterface<ManagementCase> {};

const Octets kAssignSecond = {0x03, 0x80, 0x93, 0x81, 0x82, 0x02, 0x82, 0x01};
// Used in both directions: the network's refusal in the table, and the terminal's own rejection in
// the test that makes the exchange forget an endpoint.
const Octets kRejection = {0x03, 0x80, 0xd0, 0x00};
// The same four octets that open an init_request(), without the rest of the request and its SPID.
const Octets kPrompt = {0x03, 0x80, 0x81, 0x81};
// Repeats the assignment's octets with only the third changed, 0x93 to 0xa3, so it fits the second
// endpoint and no other.
const q931::Msg kAckSecond = UsFixture::management({0x03, 0x80, 0xa3, 0x81, 0x82, 0x02, 0x82, 1});

TEST_P(ManagementTest, AnswersAsConfigured) {
    const ManagementCase& c = GetParam();
    build_us("5ESS", std::string(kEndpoints) + R"(, "spid_answer": ")" + c.answer + "\"");
    const std::size_t before = a2->inbox.size();
    for (const q931::Msg& m : c.sent) {
        a2->send(m);
        run_ms(100);
    }
    std::vector<Octets> heard;
    for (std::size_t i = before; i < a2->inbox.size(); ++i) {
        const q931::Msg& m = a2->inbox[i].msg;
        // The network must use the same frame as management() builds: escape type, a one-octet
        // call reference of 0, and three elements in the same order. The count is asserted first
        // because the lines below index the elements directly.
        ASSERT_EQ(m.type, kEscapeType);
        ASSERT_EQ(m.call_reference_length, 1);
        ASSERT_EQ(m.call_reference, 0);
        ASSERT_EQ(m.elements.size(), 3u);
        EXPECT_EQ(m.elements[0].id, kManagementType);
        EXPECT_EQ(m.elements[1].id, ie::kLockingShift6);
        EXPECT_EQ(m.elements[2].id, ie::kManagement);
        heard.push_back(m.elements[2].contents);
    }
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(exchange().us().acknowledged("A").contains(*a2->tei()), c.acknowledged);
}

// PromptedOnceThenAssigned needs the request twice, as the first draws just the prompt. In
// OverlongSpidLengthRejected the length octet claims 0x40, or 64, characters where two follow; cut
// to "01", the SPID matches no endpoint and is rejected.
INSTANTIATE_TEST_SUITE_P(
    Us, ManagementTest,
    ::testing::Values(
        ManagementCase{"Assigned",
                       "identify",
                       {UsFixture::init_request("0155510020"), kAckSecond},
                       {kAssignSecond},
                       true},
        ManagementCase{"UnknownSpidRejected",
                       "identify",
                       {UsFixture::init_request("0155519999")},
                       {kRejection},
                       false},
        ManagementCase{"RefusedByTheNetwork",
                       "refuse",
                       {UsFixture::init_request("0155510020")},
                       {kRejection},
                       false},
        ManagementCase{"PromptedOnceThenAssigned",
                       "ask_again",
                       {UsFixture::init_request("0155510020"),
                        UsFixture::init_request("0155510020"), kAckSecond},
                       {kPrompt, kAssignSecond},
                       true},
        ManagementCase{"Silence", "silence", {UsFixture::init_request("0155510020")}, {}, false},
        // A SPID length beyond the element is cut to the element.
        ManagementCase{"OverlongSpidLengthRejected",
                       "identify",
                       {UsFixture::management({0x03, 0x80, 0x81, 0x81, 0x81, 0x40, '0', '1'})},
                       {kRejection},
                       false},
        ManagementCase{"UnrecognisedElementRejected",
                       "identify",
                       {UsFixture::management({0x03, 0x80, 0x55}), UsFixture::management({0x07})},
                       {kRejection, kRejection},
                       false},
        // An acknowledgement of an endpoint never assigned is refused.
        ManagementCase{
            "AcknowledgementWithoutAssignment", "identify", {kAckSecond}, {kRejection}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows an endpoint's assignment through the two ways it ends here: a rejection sent by the
// terminal, and the removal of its TEI by the exchange.
TEST_F(UsFixture, PromptAsksTheEndpointAgainAndARejectionForgetsIt) {
    build_us("5ESS");
    a1->send(init_request("0155510010"));
    run_ms(100);
    // No acknowledgement has been sent, so the request alone is enough to tie the TEI to the
    // endpoint.
    ASSERT_EQ(exchange().us().endpoint_of("A", *a1->tei()), 0u);
    exchange().us().prompt("A", *a1->tei());
    run_ms(100);
    // The assignment came earlier on the same link, so the prompt is the last management message
    // and not the sole one.
    EXPECT_EQ(received(*a1, kEscapeType, ie::kManagement).back(), kPrompt);
    a1->send(management(kRejection));
    run_ms(100);
    EXPECT_FALSE(exchange().us().endpoint_of("A", *a1->tei()).has_value());
    // A removed TEI takes its endpoint along.
    a2->send(init_request("0155510020"));
    run_ms(100);
    ASSERT_TRUE(exchange().us().endpoint_of("A", *a2->tei()).has_value());
    // The clock isn't run before the check, so the endpoint has to be gone by the time
    // remove_tei() returns.
    exchange().remove_tei("A", *a2->tei());
    EXPECT_FALSE(exchange().us().endpoint_of("A", *a2->tei()).has_value());
}

// ---- offers by directory number

struct OfferCase {
    const char* name;
    const char* family;
    const char* fields;
    // Whether both terminals identify themselves before the call is placed.
    bool initialise;
    bool broadcast;
    // Empty means the SETUP must not carry the element at all.
    std::optional<Octets> endpoint_id;
};

struct OfferTest : UsFixture, ::testing::WithParamInterface<OfferCase> {};

TEST_P(OfferTest, SetupReachesTheDirectoryNumber) {
    const OfferCase& c = GetParam();
    build_us(c.family, std::string(kEndpoints) + c.fields);
    if (c.initialise) {
        // Raw pointers are listed because the entries of an initializer list are const copies,
        // which a unique_ptr can't provide.
        for (auto [t, spid_text] : {std::pair{a1.get(), "0155510010"}, {a2.get(), "0155510020"}}) {
            // The family decides the form: a 5ESS takes the SPID in a management message, the
            // others in an INFORMATION on the dummy call reference. Converting to std::string
            // makes this compare text and not pointers.
            t->send(std::string(c.family) == "5ESS" ? init_request(spid_text) : spid(spid_text));
            run_ms(100);
        }
    }
    a2->on_setup = OnSetup::Answer;
    t21->call(1, "5551002");
    run_ms(500);
    const Received* setup = a2->find(Message::Setup);
    ASSERT_NE(setup, nullptr) << transcript();
    // The TEI on which the SETUP arrived tells a broadcast offer from one sent on the terminal's
    // own link.
    EXPECT_EQ(setup->tei == lapd::kTeiBroadcast, c.broadcast);
    const q931::Element* id = setup->msg.find(ie::kEndpointId);
    EXPECT_EQ(id != nullptr, c.endpoint_id.has_value());
    // Both sides are tested again since the expectation above doesn't stop the test, and a
    // mismatch would otherwise dereference a null pointer or an empty optional.
    if (id != nullptr && c.endpoint_id) {
        EXPECT_EQ(id->contents, *c.endpoint_id);
    }
    // The other endpoint's terminal hears a broadcast offer only.
    EXPECT_EQ(a1->find(Message::Setup) != nullptr, c.broadcast);
    EXPECT_NE(t21->find(Message::Connect), nullptr) << transcript();
}

// An initialised 5ESS terminal is offered the call with its endpoint identifier, whose first octet
// 0x82 is the one it was assigned. Without initialisation the element is left out, and National
// ISDN omits it even after identification. With "offer_on_link" the first terminal hears no SETUP.
INSTANTIATE_TEST_SUITE_P(
    Us, OfferTest,
    ::testing::Values(OfferCase{"NationalIsdnByBroadcast", "NI", "", true, true, std::nullopt},
                      OfferCase{"FiveEssWithTheEndpointIdentifier", "5ESS", "", true, true,
                                Octets{0x82, 0xff}},
                      OfferCase{"FiveEssNotYetInitialised", "5ESS", "", false, true, std::nullopt},
                      OfferCase{"FiveEssOnTheEndpointsLink", "5ESS", R"(, "offer_on_link": true)",
                                true, false, Octets{0x82, 0xff}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- dialling and the first answers

struct DialCase {
    const char* name;
    const char* fields;
    // Added after the bearer capability and channel that each case's SETUP carries.
    std::vector<q931::Element> setup;
    // One INFORMATION message per entry, sent after the SETUP on the same call; empty for dialling
    // en bloc.
    std::vector<std::vector<q931::Element>> information;
    Types heard; // on the caller's link
    // The cause in the first message heard, empty where that message has none.
    std::optional<std::uint8_t> first_cause;
};

struct DialTest : UsFixture, ::testing::WithParamInterface<DialCase> {};

TEST_P(DialTest, CallerHears) {
    const DialCase& c = GetParam();
    build_us("NI", std::string(kEndpoints) + c.fields);
    // Identification comes before the inbox is marked, so its answer isn't counted among the
    // call's messages.
    identify(*a1, "0155510010");
    t21->on_setup = OnSetup::Alert;
    const std::size_t before = a1->inbox.size();
    std::vector<q931::Element> setup{{ie::kBearerCapability, {0x80, 0x90, 0xa3}},
                                     {ie::kChannelId, q931::channel_element(3, false)}};
    // Q.931 wants elements in ascending order of identifier. Keypad and called number both rank
    // above the channel identification, so appending them keeps the order.
    setup.insert(setup.end(), c.setup.begin(), c.setup.end());
    a1->send(message(Message::Setup, 5, false, setup));
    run_ms(200);
    for (const auto& info : c.information) {
        a1->send(message(Message::Information, 5, false, info));
        run_ms(100);
    }
    run_ms(500);
    Types heard;
    std::optional<std::uint8_t> first_cause;
    for (std::size_t i = before; i < a1->inbox.size(); ++i) {
        heard.push_back(a1->inbox[i].msg.type);
        if (heard.size() == 1) {
            first_cause = q931::cause_of(a1->inbox[i].msg);
        }
        // The channel is checked just when ALERTING is the very first message. After a CALL
        // PROCEEDING or SETUP ACKNOWLEDGE the condition is false and nothing is asked of the
        // ALERTING.
        if (a1->inbox[i].msg.type == T(Message::Alerting) &&
            heard.front() == T(Message::Alerting)) {
            EXPECT_EQ(q931::channel_of(a1->inbox[i].msg), 1)
                << "the first answer names the channel";
        }
    }
    // Compares the whole sequence, so an additional or missing message fails. The RELEASE COMPLETE
    // after a DISCONNECT comes without this test sending any clearing message itself.
    EXPECT_EQ(heard, c.heard) << transcript();
    EXPECT_EQ(first_cause, c.first_cause);
}

q931::Element keypad(const std::string& digits) {
    return {ie::kKeypad, Octets(digits.begin(), digits.end())};
}

// Dials the busy subscriber through the called number element, where the other cases use the
// keypad.
const q931::Element kBusyNumber{ie::kCalledNumber, q931::number_element(0x01, "30")};

// In KeypadOverlap the SETUP has no digits and draws SETUP ACKNOWLEDGE; "2" alone matches no
// subscriber and brings nothing, and "1" completes 21, which brings CALL PROCEEDING and ALERTING.
// Number 77 is configured nowhere, so it is refused as unallocated.
INSTANTIATE_TEST_SUITE_P(
    Us, DialTest,
    ::testing::Values(DialCase{"KeypadEnBloc",
                               "",
                               {keypad("21")},
                               {},
                               {T(Message::CallProceeding), T(Message::Alerting)},
                               std::nullopt},
                      DialCase{"KeypadOverlap",
                               "",
                               {},
                               {{keypad("2")}, {keypad("1")}},
                               {T(Message::SetupAcknowledge), T(Message::CallProceeding),
                                T(Message::Alerting)},
                               std::nullopt},
                      DialCase{"AlertingFirst",
                               R"(, "alerting_first": true)",
                               {keypad("21")},
                               {},
                               {T(Message::Alerting)},
                               std::nullopt},
                      DialCase{"BusyRefusedByDisconnectFirst",
                               R"(, "alerting_first": true)",
                               {kBusyNumber},
                               {},
                               {T(Message::Disconnect), T(Message::ReleaseComplete)},
                               cause::kUserBusy},
                      DialCase{"UnallocatedRefusedByDisconnectFirst",
                               R"(, "alerting_first": true)",
                               {keypad("77")},
                               {},
                               {T(Message::Disconnect), T(Message::ReleaseComplete)},
                               cause::kUnallocatedNumber},
                      DialCase{"UnallocatedRefusedByReleaseComplete",
                               "",
                               {keypad("77")},
                               {},
                               {T(Message::ReleaseComplete)},
                               cause::kUnallocatedNumber}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsFixture, DisconnectFirstCarriesTheAnnouncement) {
    build_us("NI", std::string(kEndpoints) + R"(, "alerting_first": true)");
    identify(*a1, "0155510010");
    a1->send(message(Message::Setup, 5, false,
                     {{ie::kBearerCapability, {0x80, 0x90, 0xa3}}, keypad("77")}));
    run_ms(200);
    const Received* d = a1->find(Message::Disconnect);
    ASSERT_NE(d, nullptr);
    const q931::Element* progress = d->msg.find(ie::kProgress);
    ASSERT_NE(progress, nullptr);
    // The progress description is in the second octet, under the extension bit that the mask
    // removes: 0x88 gives 8.
    EXPECT_EQ(progress->contents[1] & 0x7f, 8) << "in-band information";
}

// ---- the machine file

TEST(UsMachineFile, BadEndpointFieldsNameThePlace) {
    struct Case {
        const char* text;
        const char* pointer;
    };
    // The pointer is as deep as the fault allows: a missing SPID names the endpoint object, a
    // malformed one the field inside it, and a duplicate the later of the two. The duplicate's
    // text is two adjacent literals that the language joins into one document.
    const Case cases[] = {
        {R"({"lines":[{"name":"A","endpoints":[]}]})", "/network/lines/0/endpoints"},
        {R"({"lines":[{"name":"A","switch":"JAPAN","spid_answer":"refuse"}]})",
         "/network/lines/0/spid_answer"},
        {R"({"lines":[{"name":"A","switch":"NI","endpoints":{}}]})", "/network/lines/0/endpoints"},
        {R"({"lines":[{"name":"A","switch":"NI","endpoints":[{},{},{}]}]})",
         "/network/lines/0/endpoints"},
        {R"({"lines":[{"name":"A","switch":"NI","endpoints":[{"number":"1"}]}]})",
         "/network/lines/0/endpoints/0"},
        {R"({"lines":[{"name":"A","switch":"NI","endpoints":[{"spid":"12a","number":"1"}]}]})",
         "/network/lines/0/endpoints/0/spid"},
        {R"({"lines":[{"name":"A","switch":"NI","endpoints":[{"spid":"12","number":""}]}]})",
         "/network/lines/0/endpoints/0/number"},
        {R"({"lines":[{"name":"A","switch":"NI","endpoints":[{"spid":"1","number":"1"},)"
         R"({"spid":"1","number":"2"}]}]})",
         "/network/lines/0/endpoints/1/spid"},
        {R"({"lines":[{"name":"A","switch":"5ESS","spid_answer":"maybe"}]})",
         "/network/lines/0/spid_answer"},
        {R"({"lines":[{"name":"A","switch":"5ESS","offer_on_link":1}]})",
         "/network/lines/0/offer_on_link"},
    };
    kernel::Kernel kernel;
    for (const auto& c : cases) {
        try {
            // The text is just the network section, so "/network" is passed as its place and the
            // expected pointers start with it. Construction should throw; reaching the next line
            // means the bad field was accepted.
            Network n(kernel, machine_desc::RawSection{nlohmann::json::parse(c.text), "/network"},
                      "t.json", 1);
            ADD_FAILURE() << c.text;
        } catch (const machine_desc::MachineError& e) {
            // Neither this nor the failure above ends the test, so the remaining cases still run,
            // and the text printed tells which one failed.
            EXPECT_EQ(e.pointer(), c.pointer) << c.text;
        }
    }
}

// The "subscribers" list of us_network() holds neither number: they come from the endpoints'
// "number" fields, which must register them as subscribers on the endpoints' line.
TEST(UsMachineFile, DirectoryNumbersRingTheirLine) {
    kernel::Kernel kernel;
    Network n(kernel,
              machine_desc::RawSection{nlohmann::json::parse(us_network("DMS100", kEndpoints)),
                                       "/network"},
              "t.json", 1);
    // Number and line are paired so that a number registered on the wrong line isn't found. The
    // list is searched and not compared whole, as it also holds the numbers configured outright.
    std::vector<std::pair<std::string, std::string>> rung;
    for (const Subscriber& s : n.exchange().subscribers()) {
        rung.emplace_back(s.number, s.line);
    }
    EXPECT_NE(
        std::find(rung.begin(), rung.end(), std::pair<std::string, std::string>{"5551001", "A"}),
        rung.end());
    EXPECT_NE(
        std::find(rung.begin(), rung.end(), std::pair<std::string, std::string>{"5551002", "A"}),
        rung.end());
}

} // namespace
} // namespace orva::models::testing
