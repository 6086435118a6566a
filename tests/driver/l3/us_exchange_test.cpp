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
#include "us_rig.h"

#include <algorithm>
#include <ostream>

namespace isdnorva::testing {
namespace {

// The cases of a table print by name (see exchange_rig.h).
using isdnorva::testing::operator<<;

using Variant = UsVariant;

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
