// Calls between the passive USB adapter and an IPAC board through the whole
// driver: the adapter's four isochronous pipes stream in virtual time on
// the simulated USB host controller, its layer-1 controller sits on line-a
// as the adapter model's terminal side, the IPAC board on line-b. The call
// is set up and cleared on both D channels, the data crosses the exchange's
// cross-connect of the two B channels byte for byte.
#include "call_machine.h"

#include "capi_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace orva::test {
namespace {

using namespace isdnorva;
using models::usb_adapter::Stream;

struct UsbCallCase {
    const char* name;
    bool usb_calls; // the USB adapter (alpha) calls; else the IPAC board calls it
    bool hdlc;      // HDLC B channel; else transparent
    bool caller_clears;
};

void PrintTo(const UsbCallCase& c, std::ostream* os) {
    *os << c.name;
}

const UsbCallCase kUsbCalls[] = {
    {"UsbCallsIpacTransparent", true, false, true},
    {"IpacCallsUsbTransparent", false, false, false},
};

class UsbCalls : public CallMachine, public ::testing::WithParamInterface<UsbCallCase> {};

TEST_P(UsbCalls, CarryDataBothWaysByteForByteAndClearFromEitherSide) {
    const UsbCallCase& c = GetParam();
    boot_pair(kUsbAdapter, kIpac);
    models::usb_adapter::UsbAdapter* adapter = usb_adapter(0);
    ASSERT_NE(adapter, nullptr);
    // Started: configured, its D stream running, its layer 1 driven
    // through the D-channel messages.
    EXPECT_TRUE(adapter->configured());
    EXPECT_TRUE(adapter->streaming(Stream::D));

    App& caller = c.usb_calls ? alpha : beta;
    App& called = c.usb_calls ? beta : alpha;
    ASSERT_TRUE(call(caller, called, b_protocol(c.hdlc ? 0 : 1, 1, 0)));
    EXPECT_EQ(context(0)->l1_state, 7);
    EXPECT_EQ(context(1)->l1_state, 7);
    EXPECT_EQ(adapter->layer1(), models::TerminalState::F7);
    EXPECT_TRUE(adapter->streaming(Stream::B));

    expect_data_both_ways(caller, called, c.hdlc, 5);
    EXPECT_EQ(adapter->counters().bad_packets, 0u);

    App& clearing = c.caller_clears ? caller : called;
    App& other = c.caller_clears ? called : caller;
    clear(clearing);
    for (App* app : {&clearing, &other}) {
        EXPECT_EQ(app->count(CAPI_DISCONNECT_B3, CAPI_IND), 1u);
        EXPECT_EQ(app->count(CAPI_DISCONNECT, CAPI_IND), 1u);
        EXPECT_EQ(app->plci, 0u);
    }
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
    EXPECT_EQ(adapter->counters().d_frames_broken, 0u);

    // Both D channels decode cleanly and carry the call's set-up and
    // clearing: the adapter's D frames crossed its pipes whole.
    expect_calls_on_d_taps();
}

INSTANTIATE_TEST_SUITE_P(Milestone, UsbCalls, ::testing::ValuesIn(kUsbCalls),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orva::test
