// The U.S. switch variants of the driver's layer 3, on its LAPD and the
// test layer 1, against the exchange's North-American lines: the adapter
// is alone on bus A of the variant's family, 21 is on the EURO ISDN bus B.
// Each variant brings its endpoints up from layer-1 activation (TEIs, then
// SPIDs or the 5ESS management messages), makes an outgoing call dialled
// by keypad and takes an incoming one by directory number, both carrying
// data both ways on the B channel and cleared;
// then the network's messages for idle call references and out of turn
// draw the variant's answers. The D-channel tap decodes with tshark
// without a malformed frame.
#include "exchange_rig.h"
#include "l3_fixture.h"
#include "lapd_stack.h"
#include "line_layer1.h"

#include "fixture.h"
#include "orva/models/scenario.h"
#include "tshark.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>

namespace isdnorva::testing {
namespace {

// The cases of a table print by name (see exchange_rig.h).
using isdnorva::testing::operator<<;

namespace q931 = orva::models::q931;
using orva::models::Direction;
using Message = q931::Message;

constexpr const char* kSpid1 = "0155510010";
constexpr const char* kSpid2 = "0155510020";

struct Variant {
    const char* name;
    u8 index;
    const char* family;
    bool endpoints;     // two SPIDs and their directory numbers
    const char* fields; // more fields of line A
};

std::ostream& operator<<(std::ostream& os, const Variant& v) {
    return os << v.name;
}

// A message the adapter sent, as the exchange logged it.
struct Sent {
    u8 type;
    int cause; // -1: none
    bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
    os << q931::message_name(s.type);
    if (s.cause >= 0) {
        os << " cause " << s.cause;
    }
    return os;
}

Sent sent(Message type, int cause = -1) {
    return {static_cast<u8>(type), cause};
}

Bytes keypad(const std::string& digits) {
    Bytes e(2 + digits.size());
    e[0] = 0x2C;
    e[1] = static_cast<u8>(digits.size());
    std::copy(digits.begin(), digits.end(), e.begin() + 2);
    return e;
}

const Bytes kBearerAndChannel = {0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x83};

class UsRig : public OnTheExchange {
  protected:
    UsRig() : OnTheExchange("driver-l3-us-") {}
    // The adapter of the variant on line A, its layer 1 activated by the
    // terminal side; `fields` go into line A beside the variant's own.
    void build(const Variant& v, const std::string& fields = "") {
        ASSERT_TRUE(have_tshark()) << "tshark is not installed; scripts/setup installs it";
        variant_ = v;
        boot(v.index);
        lapd_below = true;
        if (v.endpoints) {
            std::strncpy(context->tei_state[0].spid, kSpid1, SPID_ENDPOINT_CHARS);
            std::strncpy(context->tei_state[1].spid, kSpid2, SPID_ENDPOINT_CHARS);
        }
        std::string line_a =
            std::string(R"({"name": "A", "switch": ")") + v.family + "\"" + v.fields + fields;
        if (v.endpoints) {
            line_a += std::string(R"(, "endpoints": [{"spid": ")") + kSpid1 +
                      R"(", "number": "5551001"}, {"spid": ")" + kSpid2 +
                      R"(", "number": "5551002"}])";
        }
        line_a += "}";
        const std::string text = R"({"seed": 7, "lines": [)" + line_a + R"(, {"name": "B"}],
                "subscribers": [{"number": "21", "line": "B"},)" +
                                 (v.endpoints ? "" : R"({"number": "5551002", "line": "A"},)") +
                                 R"({"number": "30", "behaviour": "busy"}], "taps": ")" +
                                 scratch_.dir.string() + "\"}";
        net_ = std::make_unique<orva::models::Network>(
            kernel, orva::machine_desc::RawSection{nlohmann::json::parse(text), "/network"},
            "test.json", 1);
        layer1_ = std::make_unique<LineLayer1>(context.get(), net_->line("A"));
        t21_ = std::make_unique<ScriptTerminal>(kernel, net_->line("B"), "21", 0x2121);
        t21_->request_tei();
        run_ms(100);
        ASSERT_TRUE(t21_->tei().has_value());
        t21_->establish();
        run_ms(100);
        net_->line("A").activate_from_terminal(layer1_->id());
        run_ms(2000);
    }

    // An outgoing call dialled by keypad, as the PLCI layer sends the U.S.
    // variants' numbers, a second on.
    cst* dial(const std::string& number) {
        cst* call = new_call();
        transparent(call);
        Bytes setup = kBearerAndChannel;
        const Bytes digits = keypad(number);
        setup.insert(setup.end(), digits.begin(), digits.end());
        request(call, L3_REQUEST_SETUP, setup);
        run_ms(1000);
        return call;
    }

    bool multipoint() const { return variant_.index != SWITCH_ATT_PTP; }

    // The adapter's TEIs in endpoint order.
    std::vector<u8> teis() const {
        std::vector<u8> out;
        for (int n = 0; n < (multipoint() ? 2 : 1); ++n) {
            out.push_back(context->tei_config[n].tei);
        }
        return out;
    }

    // What the adapter sent on line A from record `from` of the exchange on.
    std::vector<Sent> sent_since(std::size_t from) const {
        std::vector<Sent> out;
        const auto& records = net_->exchange().records();
        for (std::size_t i = from; i < records.size(); ++i) {
            const auto& r = records[i];
            if (r.line == "A" && r.direction == Direction::ToNetwork) {
                out.push_back({r.type, r.cause ? *r.cause : -1});
            }
        }
        return out;
    }
    std::size_t mark() const { return net_->exchange().records().size(); }

    // A network message to the adapter's first endpoint, outside call control.
    void network_sends(Message type, u16 reference, bool from_destination,
                       std::vector<q931::Element> elements = {}) {
        q931::Msg m;
        m.call_reference = reference;
        m.from_destination = from_destination;
        m.type = static_cast<u8>(type);
        m.elements = std::move(elements);
        net_->exchange().us().send("A", teis()[0], m);
        run_ms(500);
    }

    // Every frame of line A's tap decodes without malformation or error.
    void expect_clean_tap() {
        close_network();
        const auto out = decode_tap(scratch_.dir / "A-d.pcap",
                                    "-T fields -E occurrence=f -e frame.number -e _ws.malformed"
                                    " -e _ws.expert.severity");
        ASSERT_TRUE(out.has_value());
        ASSERT_FALSE(out->rows.empty());
        for (std::vector<std::string> f : out->rows) {
            f.resize(3);
            EXPECT_TRUE(f[1].empty()) << "malformed frame " << f[0] << "\n" << out->text;
            EXPECT_NE(f[2], "8388608") << "expert error on frame " << f[0] << "\n" << out->text;
        }
    }

    // 21 answers the adapter's call dialled by keypad; the call carries
    // data both ways and the adapter clears it. The PLCI layer is told
    // `indications`.
    void call_21_and_clear(const std::vector<u16>& indications) {
        t21_->on_setup = OnSetup::Answer;
        const std::size_t from = mark();
        cst* out = dial("21");
        ASSERT_EQ(out->l3.call_state, 10) << variant_.name;
        expect_data_both_ways(out, t21_.get());
        request(out, L3_REQUEST_CLEARING);
        run_ms(1000);
        EXPECT_EQ(
            sent_since(from),
            (std::vector<Sent>{sent(Message::Setup), sent(Message::ConnectAcknowledge),
                               sent(Message::Disconnect, 16), sent(Message::ReleaseComplete)}));
        EXPECT_EQ(codes(), indications);
    }

    Variant variant_{};
};

class UsOnTheExchange : public UsRig, public ::testing::WithParamInterface<Variant> {
  protected:
    void build(const std::string& fields = "") { UsRig::build(GetParam(), fields); }
};

TEST_P(UsOnTheExchange, EndpointsComeUpAndCallsRunBothWays) {
    build();
    const Variant& v = GetParam();
    // ---- the endpoints: one TEI each, requested at layer-1 activation
    const std::vector<u8> adapter = teis();
    std::set<std::uint8_t> expected(adapter.begin(), adapter.end());
    EXPECT_EQ(net_->exchange().assigned_teis("A"), expected);
    for (std::size_t n = 0; n < adapter.size(); ++n) {
        EXPECT_NE(adapter[n], TEI_AUTO) << "endpoint " << n;
        if (v.endpoints) {
            EXPECT_EQ(context->tei_state[n].endpoint_ready, 1) << "endpoint " << n;
            EXPECT_EQ(net_->exchange().us().endpoint_of("A", adapter[n]), n);
        }
    }
    if (v.index == SWITCH_ATT_MULTIPOINT) {
        EXPECT_EQ(net_->exchange().us().acknowledged("A"), expected);
        EXPECT_EQ(context->tei_state[1].usid, 0x82);
        EXPECT_EQ(context->tei_state[1].tid, 1);
    }

    // ---- outgoing, dialled by keypad, answered, cleared by the adapter
    clear_records(); // the endpoint identifiers came up as information
    call_21_and_clear({L3_IND_CALL_PROC, L3_IND_ALERT, L3_IND_CONNECT, L3_IND_RELEASE});

    // ---- incoming by directory number, answered, cleared by the caller
    clear_records();
    const std::size_t from = mark();
    t21_->call(1, "5551002");
    run_ms(1000);
    ASSERT_FALSE(plci.empty()) << v.name;
    ASSERT_EQ(plci[0].code, L3_IND_SETUP);
    cst* in = plci[0].record;
    if (v.endpoints) {
        EXPECT_EQ(in->l3.dl_address.tei, adapter[1]) << "the endpoint of SPID2";
    }
    in->plci_part.clearing_cause = 16;
    transparent(in);
    request(in, L3_REQUEST_ALERTING);
    run_ms(200);
    request(in, L3_REQUEST_SETUP_RESPONSE);
    run_ms(500);
    ASSERT_EQ(in->l3.call_state, 10);
    expect_data_both_ways(in, t21_.get());
    t21_->disconnect(1, false, 16);
    run_ms(500);
    ASSERT_EQ(in->l3.call_state, 12);
    request(in, L3_REQUEST_CLEARING); // the application answers the DISCONNECT
    run_ms(7000);
    EXPECT_EQ(sent_since(from), (std::vector<Sent>{sent(Message::Alerting), sent(Message::Connect),
                                                   sent(Message::Release)}));
    EXPECT_EQ(codes(), (std::vector<u16>{L3_IND_SETUP, L3_IND_CONNECT_ACK, L3_IND_DISCONNECT,
                                         L3_IND_RELEASE_CONF}));
    expect_idle();
    expect_clean_tap();
}

// The network's messages on call references the adapter does not use, and
// out of turn on a call it has: the U.S. rules.
TEST_P(UsOnTheExchange, IdleAndWrongStateMessagesDrawTheVariantsAnswers) {
    build();
    const Variant& v = GetParam();
    const bool ni_or_dms = v.index >= SWITCH_NI1;
    struct Probe {
        const char* name;
        Message type;
        std::vector<q931::Element> elements;
        std::vector<Sent> answer;
    };
    const std::vector<Probe> probes = {
        {"status enquiry", Message::StatusEnquiry, {}, {sent(Message::Status, 30)}},
        {"status of an active call",
         Message::Status,
         {{q931::ie::kCause, q931::cause_element(30)}, {q931::ie::kCallState, {10}}},
         {}},
        {"information",
         Message::Information,
         {},
         ni_or_dms ? std::vector<Sent>{sent(Message::ReleaseComplete, 81)} : std::vector<Sent>{}},
    };
    u16 reference = 0x50;
    for (const Probe& p : probes) {
        const std::size_t from = mark();
        network_sends(p.type, ++reference, false, p.elements);
        EXPECT_EQ(sent_since(from), p.answer) << p.name;
    }
    // Out of turn on an active call: no answer.
    t21_->on_setup = OnSetup::Answer;
    cst* out = dial("21");
    ASSERT_EQ(out->l3.call_state, 10);
    for (Message type : {Message::Alerting, Message::CallProceeding, Message::SetupAcknowledge}) {
        const std::size_t from = mark();
        network_sends(type, out->l3.call_reference & 0x7F, true);
        EXPECT_EQ(sent_since(from), std::vector<Sent>{})
            << q931::message_name(static_cast<u8>(type));
        EXPECT_EQ(out->l3.call_state, 10);
    }
    request(out, L3_REQUEST_CLEARING);
    run_ms(1000);
    expect_idle();
    expect_clean_tap();
}

// A network that answers a SETUP first with DISCONNECT (and its
// announcement): National ISDN 1 and 2 take it in call state 1, the others
// let it pass and wait for their T303.
TEST_P(UsOnTheExchange, DisconnectAsTheFirstAnswer) {
    build(R"(, "alerting_first": true)");
    const Variant& v = GetParam();
    const bool taken = v.index == SWITCH_NI1 || v.index == SWITCH_NI2;
    clear_records();
    const std::size_t from = mark();
    cst* out = dial("30");
    if (taken) {
        ASSERT_EQ(out->l3.call_state, 12);
        EXPECT_EQ(codes(), (std::vector<u16>{L3_IND_DISCONNECT}));
        request(out, L3_REQUEST_CLEARING);
        run_ms(1000);
        EXPECT_EQ(sent_since(from),
                  (std::vector<Sent>{sent(Message::Setup), sent(Message::Release)}));
    } else {
        EXPECT_EQ(out->l3.call_state, 1);
        EXPECT_EQ(sent_since(from), (std::vector<Sent>{sent(Message::Setup)}));
        EXPECT_TRUE(codes().empty());
        // T303 twice: the SETUP again, then the call ends without a
        // message; the network's RELEASE at its T305 finds no call.
        run_ms(40000);
        EXPECT_EQ(sent_since(from), (std::vector<Sent>{sent(Message::Setup), sent(Message::Setup),
                                                       sent(Message::ReleaseComplete, 81)}));
        EXPECT_EQ(codes(), (std::vector<u16>{L3_IND_CONNECT}));
    }
    expect_idle();
    expect_clean_tap();
}

// A network that answers a SETUP first with ALERTING (naming the channel)
// instead of CALL PROCEEDING: every variant goes on to the answer, and the
// call carries data.
TEST_P(UsOnTheExchange, AlertingAsTheFirstAnswer) {
    build(R"(, "alerting_first": true)");
    clear_records();
    call_21_and_clear({L3_IND_ALERT, L3_IND_CONNECT, L3_IND_RELEASE});
    expect_idle();
    expect_clean_tap();
}

INSTANTIATE_TEST_SUITE_P(Us, UsOnTheExchange,
                         ::testing::Values(
                             // Offers by broadcast with the endpoint identifier, and on the
                             // endpoint's own data link.
                             Variant{"AttMultipoint", SWITCH_ATT_MULTIPOINT, "5ESS", true, ""},
                             Variant{"AttMultipointOnTheLink", SWITCH_ATT_MULTIPOINT, "5ESS", true,
                                     R"(, "offer_on_link": true)"},
                             Variant{"AttPointToPoint", SWITCH_ATT_PTP, "5ESS", false, ""},
                             Variant{"Ni1", SWITCH_NI1, "NI", true, ""},
                             Variant{"Ni2", SWITCH_NI2, "NI", true, ""},
                             Variant{"Dms", SWITCH_DMS, "DMS100", true, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the SPID procedure against each answer of the network

struct SpidRow {
    const char* name;
    Variant variant;
    const char* answer; // the line's "spid_answer"
    int spids;          // the SPIDs each endpoint sends in its first 45 seconds
    bool ready;
};

class SpidAnswers : public UsRig, public ::testing::WithParamInterface<SpidRow> {};

// The endpoint identifier makes an endpoint ready at once; a refusal with
// cause 100 leaves it unready and is not asked again; an information
// request draws the SPID once more; silence has it repeated every 20
// seconds.
TEST_P(SpidAnswers, DecideWhetherTheEndpointsComeUp) {
    const SpidRow& c = GetParam();
    build(c.variant, std::string(R"(, "spid_answer": ")") + c.answer + "\"");
    run_idle_ms(43000);
    const std::vector<u8> adapter = teis();
    for (std::size_t n = 0; n < adapter.size(); ++n) {
        SCOPED_TRACE(n);
        int spids = 0;
        for (const auto& r : net_->exchange().records()) {
            spids += r.line == "A" && r.direction == Direction::ToNetwork && r.tei == adapter[n] &&
                     r.type == static_cast<u8>(Message::Information);
        }
        EXPECT_EQ(spids, c.spids);
        EXPECT_EQ(context->tei_state[n].endpoint_ready, c.ready ? 1 : 0);
        EXPECT_EQ(net_->exchange().us().endpoint_of("A", adapter[n]).has_value(), c.ready);
    }
    expect_clean_tap();
}

const Variant kNi1{"Ni1", SWITCH_NI1, "NI", true, ""};
const Variant kNi2{"Ni2", SWITCH_NI2, "NI", true, ""};
const Variant kDms{"Dms", SWITCH_DMS, "DMS100", true, ""};

INSTANTIATE_TEST_SUITE_P(Us, SpidAnswers,
                         ::testing::Values(SpidRow{"Identified", kNi1, "identify", 1, true},
                                           SpidRow{"Refused", kNi1, "refuse", 1, false},
                                           SpidRow{"AskedAgain", kNi2, "ask_again", 2, true},
                                           SpidRow{"Silence", kDms, "silence", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace isdnorva::testing
