// Layer 1 of two boards through their chips and the stack above them:
// activated by the call from either end, deactivated by the network, a
// loss of signal in the middle of a call, and a call placed soon after the
// network deactivated the line.
#include "call_machine.h"

#include "capi_message.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orva::test {
namespace {

using namespace isdnorva;

struct Pair {
    const char* name;
    BoardKind alpha, beta;
    const char* line_kind;
};

void PrintTo(const Pair& p, std::ostream* os) {
    *os << p.name;
}

const Pair kPairs[] = {
    {"Ipac", kIpac, kIpac, "bus"},         {"IsacHscxAndIpac", kIsacHscx, kIpac, "bus"},
    {"IccOverU", kIccHscx, kIccHscx, "u"}, {"W6692", kIpac, kW6692, "bus"},
    {"HfcPci", kW6692, kHfcPci, "bus"},    {"PortHfc", kHfcPci, kPortHfc, "bus"},
};

class Layer1 : public CallMachine, public ::testing::WithParamInterface<Pair> {};

// The caller's line comes up from the terminal's end, the called line
// from the network's; after the network deactivates the called line, the
// next call comes up from that board's own end.
TEST_P(Layer1, ComesUpFromEitherEndAndGoesDown) {
    const Pair& p = GetParam();
    boot_pair(p.alpha, p.beta, p.line_kind);
    EXPECT_EQ(context(0)->l1_state, 3);
    EXPECT_EQ(context(1)->l1_state, 3);
    ASSERT_TRUE(call(alpha, beta, b_protocol(1, 1, 0)));
    EXPECT_EQ(context(0)->l1_state, 7);
    EXPECT_EQ(context(1)->l1_state, 7);
    clear(alpha);
    ASSERT_EQ(beta.plci, 0u);

    // The network takes the idle line down; once T4 has run out, layer 1
    // counts as deactivated, and the network's data link is gone.
    line(1)->deactivate_from_network();
    run_ms(1000);
    EXPECT_EQ(context(1)->l1_state, 3);
    EXPECT_EQ(context(1)->chan_block[0].active, 0);
    ASSERT_TRUE(call(beta, alpha, b_protocol(0, 1, 0)));
    EXPECT_EQ(context(1)->l1_state, 7);
    expect_data_both_ways(beta, alpha, true, 7);
    clear(beta);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 2u);
}

// A short loss costs only what was on the wire; a long one takes layer 1
// down, and it comes back with the signal: the call carries data again.
TEST_P(Layer1, RecoversFromALossOfSignal) {
    const Pair& p = GetParam();
    boot_pair(p.alpha, p.beta, p.line_kind);
    ASSERT_TRUE(call(alpha, beta, b_protocol(1, 1, 0)));
    for (const std::int64_t loss_ms : {40, 300}) {
        SCOPED_TRACE(loss_ms);
        const std::uint32_t ncci = beta.ncci;
        line(1)->lose_signal(loss_ms * kernel::kUnitsPerMillisecond);
        // Lost framing first (F8); beyond the line's tolerance of 100 ms
        // the line deactivates (F3).
        bool deactivated = false;
        for (std::int64_t at = 0; at < loss_ms; at += 10) {
            run_ms(10);
            deactivated = deactivated || context(1)->l1_state == 3;
        }
        EXPECT_EQ(deactivated, loss_ms > 100);
        run_ms(1000);
        EXPECT_EQ(context(1)->l1_state, 7);
        ASSERT_EQ(beta.ncci, ncci);
        expect_data_both_ways(alpha, beta, false, static_cast<std::uint8_t>(loss_ms));
    }
    clear(beta);
    EXPECT_EQ(alpha.plci, 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, Layer1, ::testing::ValuesIn(kPairs),
                         [](const auto& info) { return std::string(info.param.name); });

struct Redial {
    const char* name;
    BoardKind kind; // beta's, the board whose line the network takes down
    std::int64_t after_ms;
    // The SETUP goes out at once on the returning line; placed as the line
    // goes, it is caught on it and sent again once T4 has told LAPD.
    std::int64_t within_ms;
};

void PrintTo(const Redial& r, std::ostream* os) {
    *os << r.name;
}

const Redial kRedials[] = {
    {"IpacAtOnce", kIpac, 0, 700},
    {"IpacAfter100ms", kIpac, 100, 100},
    {"IpacAfter500ms", kIpac, 500, 100},
    {"IpacAfter600ms", kIpac, 600, 100},
    {"IsacHscxAtOnce", kIsacHscx, 0, 700},
    {"IsacHscxAfter100ms", kIsacHscx, 100, 100},
    {"IsacHscxAfter500ms", kIsacHscx, 500, 100},
    {"IsacHscxAfter600ms", kIsacHscx, 600, 100},
};

class CallAfterDeactivation : public CallMachine, public ::testing::WithParamInterface<Redial> {};

// A call placed soon after the network took the idle line down, while T4
// still runs or after it ran out: the stack takes the line as down, asks
// for it again and sends the SETUP on the returning line without waiting
// for a retransmission.
TEST_P(CallAfterDeactivation, GoesOutOnTheReturningLine) {
    const Redial& r = GetParam();
    boot_pair(kIpac, r.kind);
    ASSERT_TRUE(call(alpha, beta, b_protocol(0, 1, 0)));
    clear(alpha);
    line(1)->deactivate_from_network();
    run_ms(r.after_ms);

    alpha.answer_with = b_protocol(0, 1, 0);
    const std::size_t active = beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND);
    ASSERT_EQ(rig->connect(beta, "11", b_protocol(0, 1, 0)), 0);
    std::int64_t waited = 0;
    while (beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND) == active && waited < 5000) {
        run_ms(10);
        waited += 10;
    }
    ASSERT_EQ(beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND), active + 1);
    // Well inside LAPD's retransmission time of 1 s.
    EXPECT_LE(waited, r.within_ms) << "connected after " << waited << " ms";
    EXPECT_EQ(context(1)->l1_state, 7);
    EXPECT_EQ(send(beta, CAPI_CONNECT_B3, CAPI_REQ, beta.plci, {0}), 0);
    run_ms(100);
    ASSERT_NE(beta.ncci, 0u);
    expect_data_both_ways(beta, alpha, true, 5);
    clear(beta);
    EXPECT_EQ(alpha.plci, 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, CallAfterDeactivation, ::testing::ValuesIn(kRedials),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orva::test
