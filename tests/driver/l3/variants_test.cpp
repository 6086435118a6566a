// The switch variants 0 to 22 through the driver's layer 3 and LAPD
// against the exchange playing each variant's family: an outgoing and an
// incoming call with data both ways on the B channel and clearing, the
// late STATUS a variant sends or keeps back for an unrecognised element,
// the STATUS 98 that answers a message out of turn, and the variant's own
// T301, T304 and T310 running out against a network that stays quiet.
// Every call is read back from the D-channel tap by tshark with no
// malformed frame.
#include "exchange_rig.h"

#include <optional>

namespace isdnorva::testing {
namespace {

// The cases of a table print by name (see exchange_rig.h).
using isdnorva::testing::operator<<;

using orva::models::Direction;
using orva::models::Q931Record;
namespace q931 = orva::models::q931;
using q931::Message;

// What the variants differ in, as read from their descriptions: the call
// timers in seconds (0: none), after which messages a late STATUS is
// kept back, and the seconds an idle data link is kept (0: for ever).
// (Sending complete in SETUP is the PLCI layer's to add.)
struct Variant {
    u8 index;
    const char* name;
    const char* family;
    int t301, t304, t310;
    bool status_after_setup;
    bool status_after_connect;
    int idle_link;
};

std::ostream& operator<<(std::ostream& os, const Variant& v) {
    return os << static_cast<int>(v.index) << " " << v.name;
}

constexpr const char* kEuro = "EURO ISDN";
const Variant kVariants[] = {
    {0, "Australia", kEuro, 180, 15, 10, true, true, 60},
    {1, "Belgium", kEuro, 180, 15, 10, true, true, 60},
    {2, "China", kEuro, 180, 15, 30, true, true, 30},
    {3, "Colombia", kEuro, 180, 15, 10, true, true, 60},
    {4, "Denmark", kEuro, 180, 30, 50, true, true, 60},
    {5, "Dutch", kEuro, 180, 30, 50, true, true, 60},
    {6, "EuroIsdn", kEuro, 180, 30, 50, true, true, 60},
    {7, "Finland", kEuro, 180, 30, 50, true, true, 60},
    {8, "France", kEuro, 180, 15, 10, false, true, 60},
    {9, "Germany", kEuro, 180, 30, 50, true, true, 60},
    {10, "Israel", kEuro, 180, 15, 10, true, true, 60},
    {11, "Italy", kEuro, 180, 15, 10, true, false, 0},
    {12, "Japan", "JAPAN", 60, 15, 10, true, true, 60},
    {13, "Korea", kEuro, 180, 15, 10, true, true, 60},
    {14, "KoreaCountrySide", kEuro, 180, 15, 10, true, true, 60},
    {15, "Singapore", kEuro, 180, 30, 50, true, true, 60},
    {16, "Slovenia", kEuro, 180, 30, 50, true, true, 60},
    {17, "SouthAfrica", kEuro, 180, 30, 40, true, true, 0},
    {18, "Spain", kEuro, 180, 15, 10, true, true, 60},
    {19, "Sweden", kEuro, 180, 15, 10, true, true, 60},
    {20, "Swiss", kEuro, 180, 15, 10, true, true, 60},
    {21, "Taiwan", kEuro, 0, 15, 10, true, true, 60},
    {22, "UnitedKingdom", kEuro, 180, 30, 10, true, true, 60},
};

std::string variant_name(const ::testing::TestParamInfo<Variant>& info) {
    return info.param.name;
}

// An element no variant knows, outside the codeset's comprehension-required range.

class Variants : public CallsOnTheExchange, public ::testing::WithParamInterface<Variant> {
  protected:
    void build_variant() { build(GetParam().index, GetParam().family); }
    orva::models::ExchangeKnobs& knobs() { return *net_->exchange().knobs("A"); }
};

TEST_P(Variants, OutgoingCallWithLateStatusAndAMessageOutOfTurn) {
    const Variant& v = GetParam();
    build_variant();
    knobs().extra_elements[kConnect] = {kUnknownElement};
    cst* call = new_call();
    transparent(call);
    request(call, L3_REQUEST_SETUP, en_bloc("33"));
    run_ms(1000);
    ASSERT_EQ(call->l3.call_state, 10);
    expect_data_both_ways(call, nullptr); // 33 echoes
    ASSERT_TRUE(net_->exchange().send_on_call("A", Message::Alerting));
    run_ms(500);
    request(call, L3_REQUEST_CLEARING);
    run_ms(1000);
    std::vector<Seen> wire{up(kSetup), down(kProceeding), down(kAlerting), down(kConnect),
                           up(kConnectAck)};
    if (v.status_after_connect) {
        wire.push_back(up(kStatus, CAUSE_ELEMENT_UNRECOGNISED, 10));
    }
    for (const Seen& s : {down(kAlerting), up(kStatus, CAUSE_WRONG_STATE, 10), up(kDisconnect, 16),
                          down(kRelease), up(kReleaseComplete)}) {
        wire.push_back(s);
    }
    expect_call(call, {L3_IND_CALL_PROC, L3_IND_ALERT, L3_IND_CONNECT, L3_IND_RELEASE}, wire);
}

TEST_P(Variants, IncomingCallWithLateStatusClearedByTheCaller) {
    const Variant& v = GetParam();
    build_variant();
    knobs().extra_elements[kSetup] = {kUnknownElement};
    cst* call = call_from_21();
    ASSERT_NE(call, nullptr);
    answer(call);
    ASSERT_EQ(call->l3.call_state, 10);
    expect_data_both_ways(call, t21_.get());
    t21_->disconnect(1, false, 16);
    run_ms(7000);
    std::vector<Seen> wire{down(kSetup)};
    if (v.status_after_setup) {
        wire.push_back(up(kStatus, CAUSE_ELEMENT_UNRECOGNISED, 6));
    }
    for (const Seen& s : {up(kAlerting), up(kConnect), down(kConnectAck), down(kDisconnect, 16),
                          up(kRelease), down(kReleaseComplete)}) {
        wire.push_back(s);
    }
    expect_call(call, {L3_IND_SETUP, L3_IND_CONNECT_ACK, L3_IND_DISCONNECT, L3_IND_RELEASE_CONF},
                wire);
}

// The variant's T310, T304 and T301 against a network that goes quiet
// after CALL PROCEEDING, SETUP ACKNOWLEDGE and ALERTING: the adapter clears
// with cause 102 the timer's length after the message (after its last
// INFORMATION for T304), or never without T301.
TEST_P(Variants, CallTimersRunOutAgainstAQuietNetwork) {
    const Variant& v = GetParam();
    struct Timer {
        const char* name;
        Message quiet_after;
        bool overlap;
        int seconds;
        int from_type;
        Direction from;
    };
    const Timer timers[] = {
        {"T310", Message::CallProceeding, false, v.t310, kProceeding, Direction::ToTerminal},
        {"T304", Message::SetupAcknowledge, true, v.t304, kInformation, Direction::ToNetwork},
        {"T301", Message::Alerting, false, v.t301, kAlerting, Direction::ToTerminal},
    };
    build_variant();
    for (const Timer& t : timers) {
        SCOPED_TRACE(t.name);
        const std::size_t first = net_->exchange().records().size();
        knobs().silent_after = static_cast<u8>(t.quiet_after);
        cst* call = new_call();
        request(call, L3_REQUEST_SETUP, t.overlap ? kBearerAndChannel : en_bloc("33"));
        run_ms(500);
        if (t.overlap) {
            request(call, L3_REQUEST_INFORMATION, called("3"));
        }
        // Coarse until shortly before the timer is due, then fine.
        const int limit = (t.seconds > 0 ? t.seconds : 200) + 5;
        const std::int64_t coarse = t.seconds > 0 ? t.seconds * 1000 - 2000 : limit * 1000;
        run_idle_ms(coarse);
        std::optional<std::int64_t> from, cleared;
        int cause = -1;
        for (std::int64_t ms = coarse; ms <= limit * 1000 && !cleared; ms += 50) {
            run_ms(50);
            for (std::size_t i = first; i < net_->exchange().records().size(); ++i) {
                const Q931Record& r = net_->exchange().records()[i];
                if (r.line != "A") {
                    continue;
                }
                if (r.direction == t.from && r.type == t.from_type) {
                    from = r.at;
                }
                if (r.direction == Direction::ToNetwork && r.type == kDisconnect) {
                    cleared = r.at;
                    cause = r.cause ? *r.cause : -1;
                }
            }
        }
        ASSERT_TRUE(from.has_value());
        if (t.seconds == 0) {
            EXPECT_FALSE(cleared.has_value()) << "cleared after " << (*cleared - *from) / 10000;
            request(call, L3_REQUEST_CLEARING);
        } else {
            ASSERT_TRUE(cleared.has_value());
            EXPECT_EQ(cause, CAUSE_TIMER_EXPIRY);
            const std::int64_t ms = (*cleared - *from) / 10000;
            EXPECT_GE(ms, t.seconds * 1000);
            EXPECT_LE(ms, t.seconds * 1000 + 150);
        }
        run_ms(1000);
        expect_idle();
        EXPECT_FALSE(knobs().silent_after.has_value());
        clear_records();
    }
    const int tei = adapter_tei();
    for (const Seen& s : decoded(tei)) {
        EXPECT_NE(s.type, kStatus) << s;
    }
}

// After its last call the adapter releases the idle data link once the
// variant's delay has run out, counted from the call record's end; where
// the variant has none the link stays, and the network keeps it too.
TEST_P(Variants, IdleDataLinkIsReleasedAfterTheVariantsDelay) {
    const Variant& v = GetParam();
    build_variant();
    cst* call = new_call();
    request(call, L3_REQUEST_SETUP, en_bloc("33"));
    run_ms(1000);
    ASSERT_EQ(call->l3.call_state, 10);
    request(call, L3_REQUEST_CLEARING);
    run_ms(1000);
    ASSERT_EQ(call->l3.call_state, 0);
    const int tei = adapter_tei();
    ASSERT_GE(tei, 0);
    const auto established = [&] {
        const orva::models::LapdLink* link = net_->exchange().link("A", static_cast<u8>(tei));
        return link != nullptr && link->state() == orva::models::LapdState::Established;
    };
    // The PLCI layer gives the record back once its own side is idle.
    in_thread([&] {
        deallocate_cst(context.get(), call);
        drain();
    });
    const int kept = v.idle_link > 0 ? v.idle_link : 180;
    run_idle_ms(kept * 1000 - 1000);
    EXPECT_TRUE(established()) << "released early";
    run_ms(2000);
    EXPECT_EQ(established(), v.idle_link == 0);
    expect_idle();
}

INSTANTIATE_TEST_SUITE_P(Switch, Variants, ::testing::ValuesIn(kVariants), variant_name);

// JAPAN switches the B channel through at a progress indicator with
// description 8 before answer, so that the tones of the network are
// heard; EURO ISDN waits for the answer. The network goes quiet after its
// ALERTING (which carries the indicator where the family plays tones).
struct EarlyB {
    const char* name;
    u8 index;
    const char* family;
    bool early;
};

class EarlySwitching : public CallsOnTheExchange, public ::testing::WithParamInterface<EarlyB> {};

TEST_P(EarlySwitching, FollowsTheProgressIndicatorOfAlerting) {
    const EarlyB& c = GetParam();
    build(c.index, c.family);
    net_->exchange().knobs("A")->silent_after = static_cast<u8>(Message::Alerting);
    cst* call = new_call();
    request(call, L3_REQUEST_SETUP, en_bloc("33"));
    run_ms(1000);
    ASSERT_EQ(call->l3.call_state, 4);
    const bool switched = std::any_of(l1.begin(), l1.end(), [](const ToL1& e) {
        return e.event == L1_EVENT_B_ON || e.event == L1_EVENT_SPEECH_ON;
    });
    EXPECT_EQ(switched, c.early);
    request(call, L3_REQUEST_CLEARING);
    run_ms(1000);
    expect_idle();
}

INSTANTIATE_TEST_SUITE_P(Family, EarlySwitching,
                         ::testing::Values(EarlyB{"Japan", 12, "JAPAN", true},
                                           EarlyB{"EuroIsdn", 6, "EURO ISDN", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a JAPAN caller hears on its B channel before answer, switched
// through by the progress indicators: ring-back while 31 rings, busy tone
// from 30, the announcement of 32's refusal; a EURO ISDN caller hears
// nothing. Three seconds of the samples, decoded from A-law, give the
// tone's frequency and the part of the time it sounds.
struct Heard {
    const char* name;
    u8 index;
    const char* family;
    const char* number;
    int call_state; // once the tone plays
    double hz;      // 0: silence
    double on;      // the part of the time the tone sounds
};

class InBandTones : public CallsOnTheExchange, public ::testing::WithParamInterface<Heard> {};

// G.711 A-law to a linear sample.
int linear(u8 a_law) {
    const int v = a_law ^ 0x55;
    const int segment = (v >> 4) & 7;
    int magnitude = ((v & 0x0F) << 4) + 8;
    if (segment != 0) {
        magnitude = (magnitude + 0x100) << (segment - 1);
    }
    return (v & 0x80) ? magnitude : -magnitude;
}

TEST_P(InBandTones, AreHeardOnTheBChannelBeforeAnswer) {
    const Heard& c = GetParam();
    build(c.index, c.family);
    cst* call = new_call();
    transparent(call);
    request(call, L3_REQUEST_SETUP, en_bloc(c.number));
    run_ms(500);
    ASSERT_EQ(call->l3.call_state, c.call_state);
    const u8 channel = call->l3.b_channel;
    ASSERT_TRUE(channel == 1 || channel == 2);
    b_heard[channel].clear();
    constexpr int kListenMs = 3000, kSamplesPerMs = 8, kWindow = 80; // 10 ms
    run_ms(kListenMs);
    const Bytes& heard = b_heard[channel];
    if (c.hz == 0) {
        EXPECT_TRUE(heard.empty()) << heard.size() << " octets heard";
    } else {
        // The tone plays for the whole time, in sound or in silence.
        ASSERT_GE(heard.size(), static_cast<std::size_t>((kListenMs - 100) * kSamplesPerMs));
        int sounding = 0, windows = 0, crossings = 0;
        for (std::size_t at = 0; at + kWindow <= heard.size(); at += kWindow, ++windows) {
            int peak = 0, up = 0;
            for (std::size_t i = at; i < at + kWindow; ++i) {
                peak = std::max(peak, std::abs(linear(heard[i])));
                up += i > 0 && linear(heard[i - 1]) < 0 && linear(heard[i]) >= 0;
            }
            if (peak > 1000) {
                ++sounding;
                crossings += up;
            }
        }
        ASSERT_GT(sounding, 0);
        EXPECT_NEAR(static_cast<double>(sounding) / windows, c.on, 0.05);
        // One upward crossing per period, counted into the window of the
        // sample after it.
        const double hz = crossings * 1000.0 * kSamplesPerMs / (sounding * kWindow);
        EXPECT_NEAR(hz, c.hz, c.hz * 0.03);
    }
    request(call, L3_REQUEST_CLEARING);
    run_ms(1000);
    expect_idle();
}

INSTANTIATE_TEST_SUITE_P(
    Family, InBandTones,
    ::testing::Values(Heard{"JapanRingBack", 12, "JAPAN", "31", 4, 400, 1.0 / 3},
                      Heard{"JapanBusy", 12, "JAPAN", "30", 12, 400, 0.5},
                      Heard{"JapanAnnouncement", 12, "JAPAN", "32", 12, 1000, 1.0},
                      Heard{"EuroIsdnBusy", 6, "EURO ISDN", "30", 12, 0, 0}),
    case_name<Heard>);

// The network's RESTART on the global call reference of the adapter's
// data link ends the active call on both sides: layer 3 releases the B
// channel, tells the PLCI layer of a call the network ended (cause 41)
// and acknowledges with the restart indicator; the application's late
// clearing finds no call left and sends nothing.
TEST_F(CallsOnTheExchange, RestartOnTheGlobalReferenceEndsTheCallAndIsAcknowledged) {
    build();
    cst* call = new_call();
    request(call, L3_REQUEST_SETUP, en_bloc("33"));
    run_ms(1000);
    ASSERT_EQ(call->l3.call_state, 10);
    net_->exchange().restart_line("A");
    run_ms(1000);
    EXPECT_EQ(net_->exchange().calls(), 0u);
    EXPECT_EQ(call->l3.call_state, 0);
    ASSERT_FALSE(plci.empty());
    EXPECT_EQ(plci.back().code, L3_IND_RELEASE);
    EXPECT_EQ(plci.back().reason, REASON_RESTARTED);
    EXPECT_TRUE(
        std::any_of(l1.begin(), l1.end(), [](const ToL1& e) { return e.event == L1_EVENT_B_OFF; }));
    request(call, L3_REQUEST_CLEARING);
    run_ms(1000);
    constexpr int kRestart = MT_RESTART;
    EXPECT_EQ(decoded(adapter_tei()),
              (std::vector<Seen>{up(kSetup), down(kProceeding), down(kAlerting), down(kConnect),
                                 up(kConnectAck), down(kRestart), up(kRestartAck)}))
        << text_;
}

// A SEGMENT on an active call is not reassembled: layer 3 sends nothing
// for it, not even again the late STATUS of the message before it (a
// CONNECT with an element no variant knows), and the call carries on.
TEST_F(CallsOnTheExchange, SegmentOnAnActiveCallIsLeftAlone) {
    build();
    net_->exchange().knobs("A")->extra_elements[kConnect] = {kUnknownElement};
    cst* call = new_call();
    transparent(call);
    request(call, L3_REQUEST_SETUP, en_bloc("33"));
    run_ms(1000);
    ASSERT_EQ(call->l3.call_state, 10);
    // The first of two segments of a FACILITY.
    ASSERT_TRUE(net_->exchange().send_on_call("A", Message::Segment, {{0x00, {0x81, 0x62}}}));
    run_ms(500);
    EXPECT_EQ(call->l3.call_state, 10);
    expect_data_both_ways(call, nullptr);
    request(call, L3_REQUEST_CLEARING);
    run_ms(1000);
    constexpr int kSegment = static_cast<int>(Message::Segment);
    expect_call(call, {L3_IND_CALL_PROC, L3_IND_ALERT, L3_IND_CONNECT, L3_IND_RELEASE},
                {up(kSetup), down(kProceeding), down(kAlerting), down(kConnect), up(kConnectAck),
                 up(kStatus, CAUSE_ELEMENT_UNRECOGNISED, 10), down(kSegment), up(kDisconnect, 16),
                 down(kRelease), up(kReleaseComplete)});
}

// GERMANY: the network offers the MSN alone or as a longer national
// number; layer 3 indicates either (the MSN's length is checked above it,
// by the call offering).
TEST_F(CallsOnTheExchange, GermanyOffersTheMsnAloneAndAsALongerNumber) {
    build(9);
    for (const std::string prefix : {"", "0691234"}) {
        SCOPED_TRACE(prefix);
        net_->exchange().knobs("A")->called_prefix = prefix;
        clear_records();
        cst* call = call_from_21(21);
        ASSERT_NE(call, nullptr);
        request(call, L3_REQUEST_CLEARING);
        run_ms(8000);
        expect_idle();
    }
    close_network();
    const auto out = decode_tap(scratch_.dir / "A-d.pcap", "-Y 'q931.message_type == 5' -T fields"
                                                           " -e q931.called_party_number.digits");
    ASSERT_TRUE(out.has_value());
    std::vector<std::string> numbers;
    for (const auto& row : out->rows) {
        numbers.push_back(row.empty() ? "" : row[0]);
    }
    EXPECT_EQ(numbers, (std::vector<std::string>{"11", "069123411"})) << out->text;
}

// ---- the timers every standard variant shares, against EURO ISDN

enum class VariantFlow : u8 {
    Outgoing,         // to 33, cleared by the adapter once active
    OutgoingToCallee, // to 21, cleared by 21 once active
    Incoming,         // from 21, answered by the adapter
};

struct CommonTimer {
    const char* name;
    Message quiet_after;
    VariantFlow flow;
    // The two messages the timer runs between: (direction, type, n-th).
    Direction from;
    int from_type;
    int from_nth;
    Direction to;
    int to_type;
    int to_nth;
    int seconds;
};

class CommonTimers : public CallsOnTheExchange,
                     public ::testing::WithParamInterface<CommonTimer> {};

TEST_P(CommonTimers, RunOutAgainstAQuietNetwork) {
    const CommonTimer& c = GetParam();
    build();
    net_->exchange().knobs("A")->silent_after = static_cast<u8>(c.quiet_after);
    t21_->on_setup = OnSetup::Answer;
    cst* call = nullptr;
    if (c.flow == VariantFlow::Incoming) {
        call = call_from_21();
        ASSERT_NE(call, nullptr);
        request(call, L3_REQUEST_SETUP_RESPONSE);
    } else {
        call = new_call();
        request(call, L3_REQUEST_SETUP, en_bloc(c.flow == VariantFlow::Outgoing ? "33" : "21"));
    }
    run_ms(1000);
    if (c.flow == VariantFlow::Outgoing && call->l3.call_state == 10) {
        request(call, L3_REQUEST_CLEARING);
    } else if (c.flow == VariantFlow::OutgoingToCallee) {
        ASSERT_TRUE(t21_->offered().has_value());
        t21_->disconnect(*t21_->offered(), true, 16);
        run_ms(500);
        // The application answers the network's DISCONNECT.
        ASSERT_EQ(call->l3.call_state, 12);
        request(call, L3_REQUEST_CLEARING);
    }
    run_idle_ms(c.seconds * 1000 - 2000);
    run_ms(7000);
    if (call->l3.call_state == 10) {
        request(call, L3_REQUEST_CLEARING);
    }
    run_ms(8000);
    std::optional<std::int64_t> from, to;
    int from_nth = c.from_nth, to_nth = c.to_nth;
    for (const Q931Record& r : net_->exchange().records()) {
        if (r.line != "A") {
            continue;
        }
        if (r.direction == c.from && r.type == c.from_type && from_nth-- == 0) {
            from = r.at;
        }
        if (r.direction == c.to && r.type == c.to_type && to_nth-- == 0) {
            to = r.at;
        }
    }
    ASSERT_TRUE(from && to) << text_;
    const std::int64_t ms = (*to - *from) / 10000;
    EXPECT_GE(ms, c.seconds * 1000);
    EXPECT_LE(ms, c.seconds * 1000 + 150);
    expect_idle();
    EXPECT_FALSE(net_->exchange().knobs("A")->silent_after.has_value());
    const int tei = adapter_tei();
    EXPECT_FALSE(decoded(tei).empty());
}

constexpr Direction kUp = Direction::ToNetwork;

INSTANTIATE_TEST_SUITE_P(Euro, CommonTimers,
                         ::testing::Values(
                             // SETUP again once, then the call goes on.
                             CommonTimer{"T303", Message::Setup, VariantFlow::Outgoing, kUp, kSetup, 0,
                                         kUp, kSetup, 1, 4},
                             // CONNECT unacknowledged: DISCONNECT 102.
                             CommonTimer{"T313", Message::Connect, VariantFlow::Incoming, kUp, kConnect, 0,
                                         kUp, kDisconnect, 0, 4},
                             // DISCONNECT unanswered: RELEASE.
                             CommonTimer{"T305", Message::Disconnect, VariantFlow::Outgoing, kUp,
                                         kDisconnect, 0, kUp, kRelease, 0, 30},
                             // RELEASE unanswered: RELEASE once more.
                             CommonTimer{"T308", Message::Release, VariantFlow::OutgoingToCallee, kUp,
                                         kRelease, 0, kUp, kRelease, 1, 4}),
                         case_name<CommonTimer>);

// ---- how the network names the B channel of its offer

struct ChannelCase {
    const char* name;
    u8 switch_index;
    const char* family;
    orva::models::ChannelOffer how;
    bool call_up; // the adapter has a call on B1 already (a waiting call is offered)
    u8 channel;   // the channel the offered call runs on
    int named;    // the channel the adapter's ALERTING or CONNECT names; 0: none
};

class ChannelOffers : public CallsOnTheExchange,
                      public ::testing::WithParamInterface<ChannelCase> {};

// 21 calls the adapter, the network offering the channel exclusively,
// preferred, or (to an adapter with a call up) not at all: the adapter
// takes the channel offered or names the one it chose; the network
// follows, and the data of both sides runs on that channel.
TEST_P(ChannelOffers, AreTakenOrAnsweredWithTheChannelTheAdapterNames) {
    const ChannelCase& c = GetParam();
    build(c.switch_index, c.family);
    net_->exchange().knobs("A")->channel_offer = c.how;
    cst* first = nullptr;
    if (c.call_up) {
        first = new_call();
        transparent(first);
        request(first, L3_REQUEST_SETUP, en_bloc("33"));
        run_ms(1000);
        ASSERT_EQ(first->l3.call_state, 10);
        ASSERT_EQ(first->l3.b_channel, 1);
        plci.clear(); // the next indication is the offer's
    }
    cst* call = call_from_21();
    ASSERT_NE(call, nullptr);
    answer(call);
    ASSERT_EQ(call->l3.call_state, 10);
    EXPECT_EQ(call->l3.b_channel, c.channel);
    expect_data_both_ways(call, t21_.get());
    int named = 0;
    for (const Q931Record& r : net_->exchange().records()) {
        if (r.line == "A" && r.direction == Direction::ToNetwork && r.channel && named == 0 &&
            (r.type == kAlerting || r.type == kConnect)) {
            named = *r.channel;
        }
    }
    EXPECT_EQ(named, c.named);
    t21_->disconnect(1, false, 16);
    run_ms(1000);
    ASSERT_EQ(call->l3.call_state, 12);
    request(call, L3_REQUEST_CLEARING); // as the application answers
    run_ms(1000);
    if (first != nullptr) {
        expect_data_both_ways(first, nullptr); // 33 echoes
        request(first, L3_REQUEST_CLEARING);
        run_ms(1000);
    }
    expect_idle();
}

using orva::models::ChannelOffer;
INSTANTIATE_TEST_SUITE_P(
    Network, ChannelOffers,
    ::testing::Values(
        ChannelCase{"EuroExclusive", 6, "", ChannelOffer::Exclusive, false, 1, 0},
        ChannelCase{"EuroPreferred", 6, "", ChannelOffer::Preferred, false, 1, 0},
        ChannelCase{"EuroNoChannelWhileACallIsUp", 6, "", ChannelOffer::NoChannel, true, 2, 2},
        ChannelCase{"UnitedKingdomPreferred", 22, "", ChannelOffer::Preferred, false, 1, 0},
        ChannelCase{"JapanExclusive", 12, "JAPAN", ChannelOffer::Exclusive, false, 1, 0},
        ChannelCase{"JapanNoChannelWhileACallIsUp", 12, "JAPAN", ChannelOffer::NoChannel, true, 2,
                    2}),
    case_name<ChannelCase>);

} // namespace
} // namespace isdnorva::testing
