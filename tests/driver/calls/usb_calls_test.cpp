// Calls between the passive USB adapter and an IPAC board through the whole
// driver: the adapter's four isochronous pipes stream in virtual time on
// the simulated USB host controller, its layer-1 controller sits on line-a
// as the adapter model's terminal side, the IPAC board on line-b. The call
// is set up and cleared on both D channels, the data crosses the exchange's
// cross-connect of the two B channels byte for byte.
#include "call_machine.h"

#include "capi_message.h"
#include "l1core.h"
#include "orva/models/hdlc.h"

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

namespace {

// Holds layer 1's deferred call back (its queued flag set while none is
// queued), or lets it run again: held, the receive slots stay with the
// frames they carry.
struct DpcHold {
    ORVA100_Context* context;
    bool hold;
    bool done;
};

BOOLEAN sync_dpc_hold(PVOID argument) {
    auto* h = static_cast<DpcHold*>(argument);
    if (h->hold) {
        h->done = h->context->dpc_queued == 0;
        h->context->dpc_queued = 1;
    } else {
        h->context->dpc_queued = 0;
        Request_Dpc(h->context, 1);
        h->done = true;
    }
    return TRUE;
}

} // namespace

// What the adapter cannot take from the far end is dropped, and its USB
// thread goes on: a frame longer than a B-in message, and frames that find
// the B-in queue at its limit (layer 1 holds every receive slot while its
// deferred call is behind). The call carries data both ways after them.
TEST_F(UsbCallMachine, FramesTheAdapterCannotTakeAreDroppedAndTheStreamGoesOn) {
    boot_pair(kUsbAdapter, kIpac);
    ASSERT_TRUE(call(beta, alpha, b_protocol(0, 1, 0)));
    models::hdlc::Encoder encoder;
    encoder.frame(pattern(2200, 3));
    Octets wire = encoder.take();
    wire.insert(wire.end(), 8, 0x7E);
    for (models::BChannel channel : {models::BChannel::B1, models::BChannel::B2}) {
        line(0)->send_b_from_network(channel, wire);
    }
    run_ms(500);
    const std::size_t before = alpha.frames.size();

    DpcHold hold{context(0), true, false};
    while (!hold.done) {
        on_thread([&] { Sync_Run(hold.context, sync_dpc_hold, &hold); });
        run_ms(1);
    }
    std::uint16_t handle = 1;
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < 7; ++i) {
            EXPECT_EQ(send_data(beta, pattern(20, static_cast<std::uint8_t>(i)), handle++), 0);
        }
        run_ms(40);
    }
    run_ms(500);
    hold.hold = false;
    on_thread([&] { Sync_Run(hold.context, sync_dpc_hold, &hold); });
    run_ms(300);
    // The ten frames the slots held arrive; what the full queue dropped
    // does not.
    EXPECT_GE(alpha.frames.size(), before + 10);
    EXPECT_LT(alpha.frames.size(), before + kRounds * 7);
    expect_data_both_ways(alpha, beta, true, 7);
    clear(beta);
}

} // namespace
} // namespace orva::test
