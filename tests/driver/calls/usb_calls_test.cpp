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
#include <vector>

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
    {"UsbCallsIpacHdlc", true, true, false},
    {"IpacCallsUsbHdlc", false, true, true},
};

// Exploration lets a clock entry come due at one preemption point in
// eight; the adapter's frames are due every millisecond, so the machine's
// threads fall behind its streams for good and no batch of the
// applications ends. The pipes' own suite explores them at lower odds.
class UsbCallMachine : public CallMachine {
  protected:
    void SetUp() override {
        if (exploring()) {
            GTEST_SKIP() << "the USB streams outrun the exploration's clock";
        }
    }
};

class UsbCalls : public UsbCallMachine, public ::testing::WithParamInterface<UsbCallCase> {};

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
    if (c.hdlc) {
        // The adapter's line carries the frames of both ways as plain HDLC:
        // the independent framer finds every one of them on its B taps.
        const std::vector<Bytes> on_line = b_tap_frames("line-a");
        for (const App* app : {&alpha, &beta}) {
            for (const Bytes& frame : app->frames) {
                EXPECT_NE(std::find(on_line.begin(), on_line.end(), frame), on_line.end());
            }
        }
    }

    App& clearing = c.caller_clears ? caller : called;
    App& other = c.caller_clears ? called : caller;
    expect_cleared(clearing, other);
    EXPECT_EQ(adapter->counters().d_frames_broken, 0u);

    // Both D channels decode cleanly and carry the call's set-up and
    // clearing: the adapter's D frames crossed its pipes whole.
    expect_calls_on_d_taps();
}

INSTANTIATE_TEST_SUITE_P(Milestone, UsbCalls, ::testing::ValuesIn(kUsbCalls),
                         [](const auto& info) { return std::string(info.param.name); });

struct UsbHdlcCase {
    const char* name;
    bool usb_calls; // the USB adapter (alpha) calls; else the IPAC board calls it
};

void PrintTo(const UsbHdlcCase& c, std::ostream* os) {
    *os << c.name;
}

const UsbHdlcCase kUsbHdlc[] = {
    {"UsbCallsIpac", true},
    {"IpacCallsUsb", false},
};

class UsbHdlcFrames : public UsbCallMachine, public ::testing::WithParamInterface<UsbHdlcCase> {};

// Rounds of a full window of short frames each way at once put several
// frames into each 16 ms the adapter's B-in transfer carries, round after
// round; then the longest frame the applications take. Every frame arrives
// whole, in order, as a DATA_B3_IND of its own, and every one is confirmed.
TEST_P(UsbHdlcFrames, CarrySustainedShortFramesAndTheLongestFrameWhole) {
    const UsbHdlcCase& c = GetParam();
    boot_pair(kUsbAdapter, kIpac);
    models::usb_adapter::UsbAdapter* adapter = usb_adapter(0);
    ASSERT_NE(adapter, nullptr);
    App& caller = c.usb_calls ? alpha : beta;
    App& called = c.usb_calls ? beta : alpha;
    ASSERT_TRUE(call(caller, called, b_protocol(0, 1, 0)));

    constexpr std::size_t kWindow = 7;
    constexpr std::size_t kLongest = 2048;
    App* const sides[2] = {&alpha, &beta};
    std::vector<Bytes> sent[2];
    std::uint16_t handle = 1;
    const auto send_all = [&](const std::vector<Bytes>(&frames)[2]) {
        for (std::size_t side = 0; side < 2; ++side) {
            for (const Bytes& frame : frames[side]) {
                EXPECT_EQ(send_data(*sides[side], frame, handle++), 0);
                sent[side].push_back(frame);
            }
        }
    };
    for (std::size_t round = 0; round < 4; ++round) {
        std::vector<Bytes> frames[2];
        for (std::size_t side = 0; side < 2; ++side) {
            for (std::size_t i = 0; i < kWindow; ++i) {
                const std::size_t n = 8 + ((round * kWindow + i) * 13 + side * 50) % 117;
                frames[side].push_back(pattern(n, static_cast<std::uint8_t>(round * 16 + i)));
            }
        }
        send_all(frames);
        run_ms(250);
    }
    send_all({{pattern(kLongest, 1)}, {pattern(kLongest, 2)}});
    run_ms(1000);

    for (std::size_t side = 0; side < 2; ++side) {
        const App& from = *sides[side];
        const App& to = *sides[1 - side];
        EXPECT_EQ(to.frames, sent[side]);
        const auto confs = from.of(CAPI_DATA_B3, CAPI_CONF);
        ASSERT_EQ(confs.size(), sent[side].size());
        for (const Bytes& conf : confs) {
            EXPECT_EQ(capi_get_u16(conf.data() + DATA_B3_CONF_OFFSET_INFO), 0);
        }
    }
    EXPECT_EQ(adapter->counters().b_octets_dropped, 0u);
    EXPECT_EQ(adapter->counters().bad_packets, 0u);
    clear(caller);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Hdlc, UsbHdlcFrames, ::testing::ValuesIn(kUsbHdlc),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orva::test
