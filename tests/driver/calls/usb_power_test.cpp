// The passive USB adapter and the system's sleep: while it has a call it
// refuses to leave D0 and its call carries on; without one it sleeps (D2 or D3)
// with its streams stopped (no transfer in flight, no watchdog armed that
// could start them), and back in D0 it restarts its pipes and its layer 1
// and carries a new call.
#include "call_machine.h"

#include "c541.h"
#include "capi_message.h"

#include <gtest/gtest.h>

namespace orva::test {
namespace {

using namespace isdnorva;
using models::usb_adapter::Led;
using models::usb_adapter::LedState;
using models::usb_adapter::Stream;

TEST_F(CallMachine, UsbAdapterRefusesToSleepDuringACallAndCallsAgainAfterASleep) {
    boot_pair(kUsbAdapter, kIpac);
    models::usb_adapter::UsbAdapter* adapter = usb_adapter(0);
    ASSERT_NE(adapter, nullptr);
    C541_Context* usb = C541_Ctx(context(0));

    ASSERT_TRUE(call(alpha, beta, b_protocol(1, 1, 0)));
    EXPECT_EQ(adapter->led(Led::D), LedState::On) << "layer 1 active";
    const pnp::SleepOutcome refused = pc->power().sleep(PowerSystemSleeping3);
    EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(refused.refused_by, "alpha");
    EXPECT_EQ(context(0)->card->device_power, 1u) << "left D0 with a call";
    expect_data_both_ways(alpha, beta, false, 4);
    clear(alpha);

    ASSERT_EQ(pc->power().sleep(PowerSystemSleeping3).status, STATUS_SUCCESS);
    EXPECT_GT(context(0)->card->device_power, 1u) << "still in D0";
    run_ms(500);
    // Asleep: nothing in flight, and no pipe started again meanwhile.
    EXPECT_EQ(pc->usb().pending("alpha"), 0u);
    for (const C541_Pipe& pipe : usb->pipe) {
        EXPECT_EQ(pipe.in_flight, 0);
        EXPECT_NE(pipe.state, C541_PIPE_RUNNING) << "pipe " << int(pipe.index);
    }

    ASSERT_EQ(pc->power().wake(), STATUS_SUCCESS);
    run_ms(200);
    EXPECT_EQ(context(0)->card->device_power, 1u);
    EXPECT_TRUE(adapter->streaming(Stream::D));
    EXPECT_EQ(usb->pipe[C541_PIPE_D_IN].state, C541_PIPE_RUNNING);
    EXPECT_EQ(usb->pipe[C541_PIPE_D_OUT].state, C541_PIPE_RUNNING);
    // The USB thread set the D-channel LED flashing on the way back; the
    // line came back active, and the LED follows layer 1.
    EXPECT_EQ(context(0)->l1_state, 7);
    EXPECT_EQ(adapter->led(Led::D), LedState::On);

    ASSERT_TRUE(call(beta, alpha, b_protocol(1, 1, 0)));
    EXPECT_EQ(context(0)->l1_state, 7);
    EXPECT_EQ(adapter->led(Led::D), LedState::On);
    expect_data_both_ways(beta, alpha, false, 8);
    clear(beta);
    EXPECT_EQ(alpha.plci, 0u);
    EXPECT_EQ(beta.plci, 0u);
    // The network takes the idle line down: the LED flashes again.
    line(0)->deactivate_from_network();
    run_ms(1000);
    EXPECT_EQ(context(0)->l1_state, 3);
    EXPECT_EQ(adapter->led(Led::D), LedState::Flashing);
}

} // namespace
} // namespace orva::test
