// Calls from one CAPI application to another through the whole driver, the
// register-level models of the Siemens chips and the exchange: the call is
// set up and cleared on the D channels of two lines, the data goes over
// the exchange's cross-connect of the two B channels, byte for byte.
#include "call_machine.h"

#include "capi_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace orva::test {
namespace {

using namespace isdnorva;

enum class Side : std::uint8_t { Caller, Called };

struct CallCase {
    const char* name;
    BoardKind alpha, beta;
    const char* line_kind;
    bool beta_calls; // beta calls alpha; else alpha calls beta
    bool hdlc;       // HDLC B channel; else transparent
    Side clears;
};

void PrintTo(const CallCase& c, std::ostream* os) {
    *os << c.name;
}

const CallCase kCalls[] = {
    {"IpacToIpacTransparent", kIpac, kIpac, "bus", false, false, Side::Caller},
    {"IpacToIpacHdlc", kIpac, kIpac, "bus", false, true, Side::Called},
    {"IsacHscxCallsIpacTransparent", kIpac, kIsacHscx, "bus", true, false, Side::Called},
    {"IsacHscxCallsIpacHdlc", kIpac, kIsacHscx, "bus", true, true, Side::Caller},
    {"IpacCallsIsacHscxHdlc", kIpac, kIsacHscx, "bus", false, true, Side::Caller},
    {"IccOverUTransparent", kIccHscx, kIccHscx, "u", false, false, Side::Called},
    {"IccOverUHdlc", kIccHscx, kIccHscx, "u", true, true, Side::Caller},
    {"W6692CallsIpacTransparent", kW6692, kIpac, "bus", false, false, Side::Caller},
    {"W6692CallsIpacHdlc", kW6692, kIpac, "bus", false, true, Side::Called},
    {"IpacCallsW6692Transparent", kW6692, kIpac, "bus", true, false, Side::Called},
    {"IsacHscxCallsW6692Hdlc", kW6692, kIsacHscx, "bus", true, true, Side::Caller},
    {"HfcPciCallsIpacTransparent", kHfcPci, kIpac, "bus", false, false, Side::Caller},
    {"HfcPciCallsIpacHdlc", kHfcPci, kIpac, "bus", false, true, Side::Called},
    {"IpacCallsHfcPciTransparent", kHfcPci, kIpac, "bus", true, false, Side::Called},
    {"IpacCallsHfcPciHdlc", kIpac, kHfcPci, "bus", false, true, Side::Caller},
    {"PortHfcCallsIpacTransparent", kIpac, kPortHfc, "bus", true, false, Side::Called},
    {"PortHfcCallsIpacHdlc", kPortHfc, kIpac, "bus", false, true, Side::Caller},
    {"IpacCallsPortHfcTransparent", kPortHfc, kIpac, "bus", true, false, Side::Caller},
    {"IpacCallsPortHfcHdlc", kIpac, kPortHfc, "bus", false, true, Side::Called},
};

class Calls : public CallMachine, public ::testing::WithParamInterface<CallCase> {};

TEST_P(Calls, CarryDataBothWaysByteForByteAndClearFromEitherSide) {
    const CallCase& c = GetParam();
    boot_pair(c.alpha, c.beta, c.line_kind);
    App& caller = c.beta_calls ? beta : alpha;
    App& called = c.beta_calls ? alpha : beta;
    const Bytes protocol = b_protocol(c.hdlc ? 0 : 1, 1, 0);
    ASSERT_TRUE(call(caller, called, protocol));
    EXPECT_EQ(context(0)->l1_state, 7);
    EXPECT_EQ(context(1)->l1_state, 7);

    expect_data_both_ways(caller, called, c.hdlc, 1);

    App& clearing = c.clears == Side::Caller ? caller : called;
    App& other = c.clears == Side::Caller ? called : caller;
    expect_cleared(clearing, other);

    // Both D channels decode cleanly, and carry the call's set-up and
    // clearing.
    expect_calls_on_d_taps();
}

INSTANTIATE_TEST_SUITE_P(Milestone, Calls, ::testing::ValuesIn(kCalls),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orva::test
