// The network's procedures beside the call itself, against the exchange
// (EURO ISDN), through the driver's layer 3 and LAPD: its RESTART on the
// global call reference for all interfaces, for one B channel and without
// a usable indicator; unrecognised and invalid elements in the messages of
// a call; and the messages of an active call outside its clearing
// (NOTIFY, FACILITY, the answers to HOLD and RETRIEVE). Every frame on the
// D-channel tap decodes with tshark without a malformation.
#include "exchange_rig.h"

#include <optional>

namespace isdnorva::testing {
namespace {

// The cases of a table print by name (see exchange_rig.h).
using isdnorva::testing::operator<<;

using orva::models::Direction;
using orva::models::Q931Record;
using orva::models::RestartOf;
namespace q931 = orva::models::q931;
using q931::Message;


class Procedures : public CallsOnTheExchange {
  protected:
    // An active call to 33, which echoes, on a B channel of its own.
    cst* active_call() {
        cst* call = new_call();
        transparent(call);
        request(call, L3_REQUEST_SETUP, en_bloc("33"));
        run_ms(1000);
        EXPECT_EQ(call->l3.call_state, 10);
        return call;
    }
    // What the adapter sent on line A from record `from` of the exchange on.
    std::vector<Seen> sent_since(std::size_t from) const {
        std::vector<Seen> out;
        const auto& records = net_->exchange().records();
        for (std::size_t i = from; i < records.size(); ++i) {
            const Q931Record& r = records[i];
            if (r.line == "A" && r.direction == Direction::ToNetwork) {
                out.push_back(up(r.type, r.cause ? *r.cause : -1));
            }
        }
        return out;
    }
    std::size_t mark() const { return net_->exchange().records().size(); }
    // The indications of `call` since `from` (an index into `plci`).
    std::vector<std::pair<u16, u16>> indications_of(const cst* call, std::size_t from = 0) const {
        std::vector<std::pair<u16, u16>> out;
        for (std::size_t i = from; i < plci.size(); ++i) {
            if (plci[i].record == call) {
                out.emplace_back(plci[i].code, plci[i].reason);
            }
        }
        return out;
    }
    // Every frame of the tap decodes cleanly (decoded() checks each).
    void expect_clean_tap() { EXPECT_FALSE(decoded(adapter_tei()).empty()) << text_; }
};

// ---- RESTART with two calls active, one on each B channel

struct Restart {
    const char* name;
    bool one_channel; // the first call's channel only, else all interfaces
    bool indicator;
    bool first_ends, second_ends;
    Seen answer;
};

class Restarts : public Procedures, public ::testing::WithParamInterface<Restart> {};

// The calls the RESTART names return to the null state, each released
// towards the PLCI layer as a call the network ended (cause 41) with its
// B channel switched off; the application's late clearing of such a call
// sends nothing. A call the RESTART does not name goes on with its data.
TEST_P(Restarts, EndTheCallsNamedAndAreAnswered) {
    const Restart& c = GetParam();
    build();
    cst* const calls[] = {active_call(), active_call()};
    ASSERT_NE(calls[0]->l3.b_channel, calls[1]->l3.b_channel);
    const u8 channel_of_first = calls[0]->l3.b_channel;
    clear_records();
    std::size_t from = mark();
    RestartOf what;
    what.indicator = c.indicator;
    if (c.one_channel) {
        what.channel = channel_of_first;
    }
    net_->exchange().restart_line("A", what);
    run_ms(1000);
    EXPECT_EQ(sent_since(from), std::vector<Seen>{c.answer});
    const bool ends[] = {c.first_ends, c.second_ends};
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const u8 channel = calls[n]->l3.b_channel;
        const bool switched_off = std::any_of(l1.begin(), l1.end(), [&](const ToL1& e) {
            return e.event == L1_EVENT_B_OFF && e.channel == channel;
        });
        EXPECT_EQ(switched_off, ends[n]);
        if (ends[n]) {
            EXPECT_EQ(calls[n]->l3.call_state, 0);
            EXPECT_EQ(indications_of(calls[n]),
                      (std::vector<std::pair<u16, u16>>{{L3_IND_RELEASE, REASON_RESTARTED}}));
        } else {
            EXPECT_EQ(calls[n]->l3.call_state, 10);
            EXPECT_TRUE(indications_of(calls[n]).empty());
            expect_data_both_ways(calls[n], nullptr);
        }
    }
    EXPECT_EQ(net_->exchange().calls(), static_cast<std::size_t>(!c.first_ends + !c.second_ends));
    from = mark();
    std::vector<Seen> clearing;
    for (int n = 0; n < 2; ++n) {
        request(calls[n], L3_REQUEST_CLEARING);
        run_ms(1000);
        if (!ends[n]) {
            clearing.push_back(up(kDisconnect, 16));
            clearing.push_back(up(kReleaseComplete));
        }
    }
    EXPECT_EQ(sent_since(from), clearing);
    expect_idle();
    expect_clean_tap();
}

INSTANTIATE_TEST_SUITE_P(
    Network, Restarts,
    ::testing::Values(Restart{"AllInterfaces", false, true, true, true, up(kRestartAck)},
                      Restart{"OneChannel", true, true, true, false, up(kRestartAck)},
                      // Nothing says what to restart: STATUS 96 on the
                      // global call reference, and both calls go on.
                      Restart{"WithoutIndicator", false, false, false, false,
                              up(kStatus, CAUSE_MANDATORY_MISSING)}),
    case_name<Restart>);

// ---- elements the adapter does not know, or whose contents are wrong,
// in the network's messages of a call

// An element no variant knows, outside the comprehension-required range,
// and a call state that is none of the user side's.
const q931::Element kInvalidCallState{0x14, {0x05}};

enum class Flow : u8 {
    EnBloc,  // to 33, answered, cleared by the adapter
    Overlap, // digit by digit to 33 after SETUP ACKNOWLEDGE, cleared by the adapter
    Busy,    // to 30: DISCONNECT 17, answered by the adapter's clearing
    Nobody,  // to 99: RELEASE COMPLETE 1
    Offered, // from 21, alerting; 21 gives up: the network's RELEASE
};

struct Injected {
    const char* name;
    Flow flow;
    Message in;
    q931::Element element;
    // The first messages the adapter sends after it; empty: it sends none.
    std::vector<Seen> next;
};

class InjectedElements : public Procedures, public ::testing::WithParamInterface<Injected> {};

// The adapter acts on the message and reports the element after it:
// a late STATUS with cause 99 or 100 and its call state, or the cause of
// its RELEASE COMPLETE; after a DISCONNECT or a RELEASE COMPLETE nothing
// reports it. Every call ends.
TEST_P(InjectedElements, AreActedOnAndReported) {
    const Injected& c = GetParam();
    build();
    net_->exchange().knobs("A")->extra_elements[static_cast<u8>(c.in)] = {c.element};
    cst* call = nullptr;
    if (c.flow == Flow::Offered) {
        call = call_from_21();
        ASSERT_NE(call, nullptr);
        request(call, L3_REQUEST_ALERTING);
        run_ms(200);
        t21_->disconnect(1, false, 16);
        run_ms(7000);
    } else {
        call = new_call();
        const std::string number = c.flow == Flow::Busy     ? "30"
                                   : c.flow == Flow::Nobody ? "99"
                                                            : "33";
        if (c.flow == Flow::Overlap) {
            request(call, L3_REQUEST_SETUP, kBearerAndChannel);
            run_ms(500);
            for (char digit : number) {
                request(call, L3_REQUEST_INFORMATION, called(std::string(1, digit)));
                run_ms(100);
            }
        } else {
            request(call, L3_REQUEST_SETUP, en_bloc(number));
        }
        run_ms(1000);
        if (call->l3.call_state == 10 || call->l3.call_state == 12) {
            request(call, L3_REQUEST_CLEARING);
            run_ms(1000);
        }
    }
    expect_idle();
    const std::vector<Seen> wire = decoded(adapter_tei());
    const auto in = std::find_if(wire.begin(), wire.end(), [&](const Seen& s) {
        return !s.up && s.type == static_cast<int>(c.in);
    });
    ASSERT_NE(in, wire.end()) << text_;
    std::vector<Seen> after;
    std::copy_if(in, wire.end(), std::back_inserter(after), [](const Seen& s) { return s.up; });
    if (!c.next.empty() && after.size() > c.next.size()) {
        after.resize(c.next.size());
    }
    EXPECT_EQ(after, c.next) << text_;
}

constexpr int kUnrecognised = CAUSE_ELEMENT_UNRECOGNISED, kInvalid = CAUSE_INVALID_CONTENTS;

INSTANTIATE_TEST_SUITE_P(Network, InjectedElements,
                         ::testing::Values(Injected{"UnknownInCallProceeding",
                                                    Flow::EnBloc,
                                                    Message::CallProceeding,
                                                    kUnknownElement,
                                                    {up(kStatus, kUnrecognised, 3)}},
                                           Injected{"UnknownInAlerting",
                                                    Flow::EnBloc,
                                                    Message::Alerting,
                                                    kUnknownElement,
                                                    {up(kStatus, kUnrecognised, 4)}},
                                           Injected{"InvalidInAlerting",
                                                    Flow::EnBloc,
                                                    Message::Alerting,
                                                    kInvalidCallState,
                                                    {up(kStatus, kInvalid, 4)}},
                                           Injected{"InvalidInConnect",
                                                    Flow::EnBloc,
                                                    Message::Connect,
                                                    kInvalidCallState,
                                                    {up(kConnectAck), up(kStatus, kInvalid, 10)}},
                                           Injected{"UnknownInSetupAcknowledge",
                                                    Flow::Overlap,
                                                    Message::SetupAcknowledge,
                                                    kUnknownElement,
                                                    {up(kStatus, kUnrecognised, 2)}},
                                           Injected{"UnknownInDisconnect",
                                                    Flow::Busy,
                                                    Message::Disconnect,
                                                    kUnknownElement,
                                                    {up(kRelease)}},
                                           Injected{"UnknownInReleaseComplete",
                                                    Flow::Nobody,
                                                    Message::ReleaseComplete,
                                                    kUnknownElement,
                                                    {}},
                                           Injected{"UnknownInRelease",
                                                    Flow::Offered,
                                                    Message::Release,
                                                    kUnknownElement,
                                                    {up(kReleaseComplete, kUnrecognised)}},
                                           Injected{"InvalidInRelease",
                                                    Flow::Offered,
                                                    Message::Release,
                                                    kInvalidCallState,
                                                    {up(kReleaseComplete, kInvalid)}}),
                         case_name<Injected>);

// ---- the network's messages on an active call outside its clearing

struct OnActive {
    const char* name;
    Message type;
    std::vector<q931::Element> elements;
    std::vector<std::pair<u16, u16>> indications;
    std::vector<Seen> answer;
    bool b_off; // the B channel is switched off
};

class OnAnActiveCall : public Procedures, public ::testing::WithParamInterface<OnActive> {};

// What layer 3 tells the PLCI layer of the message, what it answers and
// whether the B channel stays; the call stays active and is cleared as
// usual afterwards.
TEST_P(OnAnActiveCall, IsIndicatedOrAnswered) {
    const OnActive& c = GetParam();
    build();
    cst* call = active_call();
    clear_records();
    const std::size_t from = mark();
    ASSERT_TRUE(net_->exchange().send_on_call("A", c.type, c.elements));
    run_ms(500);
    EXPECT_EQ(call->l3.call_state, 10);
    EXPECT_EQ(indications_of(call), c.indications);
    EXPECT_EQ(sent_since(from), c.answer);
    const bool switched_off =
        std::any_of(l1.begin(), l1.end(), [](const ToL1& e) { return e.event == L1_EVENT_B_OFF; });
    EXPECT_EQ(switched_off, c.b_off);
    request(call, L3_REQUEST_CLEARING);
    run_ms(1000);
    expect_idle();
    expect_clean_tap();
}

const q931::Element kHoldRejected{q931::ie::kCause, q931::cause_element(29)};

INSTANTIATE_TEST_SUITE_P(
    Network, OnAnActiveCall,
    ::testing::Values(OnActive{"Notify",
                               Message::Notify,
                               {{q931::ie::kNotification, {0x80}}}, // user suspended
                               {{L3_IND_NOTIFY, REASON_NONE}},
                               {},
                               false},
                      OnActive{"NotifyWithoutItsIndicator",
                               Message::Notify,
                               {},
                               {},
                               {up(kStatus, CAUSE_MANDATORY_MISSING)},
                               false},
                      OnActive{"Facility",
                               Message::Facility,
                               {{q931::ie::kFacility, {0x91, 0xA1, 0x03, 0x02, 0x01, 0x01}}},
                               {},
                               {},
                               false},
                      OnActive{"HoldAcknowledge",
                               Message::HoldAcknowledge,
                               {},
                               {{L3_IND_HOLD, REASON_NONE}},
                               {},
                               true},
                      OnActive{"HoldReject",
                               Message::HoldReject,
                               {kHoldRejected},
                               {{L3_IND_HOLD, REASON_L3_FAILURE}},
                               {},
                               false},
                      // REGISTER (0x64) has no procedure here.
                      OnActive{
                          "Register", static_cast<Message>(0x64), {}, {}, {up(kStatus, 97)}, false},
                      OnActive{"RetrieveReject",
                               Message::RetrieveReject,
                               {kHoldRejected},
                               {{L3_IND_RETRIEVE, REASON_L3_FAILURE}},
                               {},
                               false}),
    case_name<OnActive>);

// ---- a point-to-point line with a fixed TEI

// The line runs TEI 0 without TEI management; the adapter, set to the same
// fixed TEI, brings its data link up without an identity request, and
// calls run both ways on it, the offer coming on the data link.
TEST_F(Procedures, FixedTeiPointToPointLineCarriesCallsBothWays) {
    set_byte(u"PTP", 1);
    set_byte(u"TEI(CIRCUIT)", 0);
    build(6, "", R"(, "kind": "point-to-point", "fixed_tei": 0)");
    cst* out = active_call();
    EXPECT_EQ(out->l3.dl_address.tei, 0);
    expect_data_both_ways(out, nullptr);
    request(out, L3_REQUEST_CLEARING);
    run_ms(1000);
    clear_records();
    cst* in = call_from_21();
    ASSERT_NE(in, nullptr);
    transparent(in);
    request(in, L3_REQUEST_SETUP_RESPONSE);
    run_ms(500);
    ASSERT_EQ(in->l3.call_state, 10);
    EXPECT_EQ(in->l3.dl_address.tei, 0);
    expect_data_both_ways(in, t21_.get());
    request(in, L3_REQUEST_CLEARING);
    run_ms(1000);
    expect_idle();
    EXPECT_EQ(net_->exchange().assigned_teis("A"), std::set<std::uint8_t>{0});
    close_network();
    const auto sapis = decode_tap(scratch_.dir / "A-d.pcap", "-T fields -e lapd.sapi");
    ASSERT_TRUE(sapis.has_value());
    ASSERT_FALSE(sapis->rows.empty());
    for (const auto& row : sapis->rows) {
        EXPECT_EQ(row, std::vector<std::string>{"0"}) << "TEI management on a fixed TEI";
    }
}

} // namespace
} // namespace isdnorva::testing
