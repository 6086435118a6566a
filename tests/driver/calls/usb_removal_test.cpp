// The passive USB adapter pulled out during a call that carries data both
// ways: the host controller ends the adapter's transfers and plug and play
// removes its stack by surprise, whether the host is told (an unplug) or
// the adapter dies and its hub finds it gone. The application on the
// adapter is told that its call is cleared, the network clears the IPAC
// board's side once it gives up on the adapter's data link, and the adapter
// leaves nothing behind: no pool block, and no timer, DPC or thread that
// could still run on its freed context. Plugged in again, the adapter is
// back on its line as after power-on and carries a new call.
#include "call_machine.h"

#include "capi_message.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using namespace isdnorva;

struct RemovalCase {
    const char* name;
    // The device dies on its own first (every packet stalls) and the hub
    // notices only a few frames later; else the hub sees it go at once.
    bool dies_first;
    bool replug;
};

void PrintTo(const RemovalCase& c, std::ostream* os) {
    *os << c.name;
}

const RemovalCase kRemovals[] = {
    {"PulledOutAndPluggedInAgain", false, true},
    {"DeviceDiesThenTheHubNotices", true, false},
};

class UsbRemoval : public CallMachine, public ::testing::WithParamInterface<RemovalCase> {
  protected:
    // The pool blocks of the passive family's adapters: contexts, buffer
    // pools, the USB adapter's requests, messages and transfer buffers.
    std::size_t adapter_blocks(const char* site) const {
        std::size_t n = 0;
        for (const auto& block : pc->kernel().pool().outstanding()) {
            n += block.site.find(site) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::size_t adapter_blocks() const {
        return adapter_blocks("orva100.cpp") + adapter_blocks("ks_buffer.cpp") +
               adapter_blocks("c541");
    }
    // The driver's threads that have not ended.
    std::size_t driver_threads() const {
        std::size_t n = 0;
        for (PKTHREAD thread : pc->kernel().threads()) {
            n += thread->State != kernel::ThreadState::Terminated && thread->module != nullptr &&
                         std::string(thread->module) == "ISDNORVA"
                     ? 1
                     : 0;
        }
        return n;
    }
};

TEST_P(UsbRemoval, ClearsTheCallLeavesNothingBehindAndCarriesTheNextCallWhenBack) {
    const RemovalCase& c = GetParam();
    boot_pair(kUsbAdapter, kIpac);
    models::usb_adapter::UsbAdapter* adapter = usb_adapter(0);
    ASSERT_NE(adapter, nullptr);
    const std::size_t blocks = adapter_blocks();
    const std::size_t threads = driver_threads();
    ASSERT_GT(adapter_blocks("c541"), 0u);

    ASSERT_TRUE(call(alpha, beta, b_protocol(0, 1, 0)));
    for (std::uint16_t i = 0; i < 6; ++i) {
        EXPECT_EQ(send_data(i % 2 == 0 ? alpha : beta,
                            pattern(i % 2 == 0 ? 200 : 150, static_cast<std::uint8_t>(i)), i),
                  0);
    }
    run_ms(5);

    if (c.dies_first) {
        models::FaultRule gone;
        gone.site = "usb.removed";
        gone.line = "alpha";
        gone.occurrences = {1};
        pc->network()->faults().add(gone);
        run_ms(200);
        EXPECT_TRUE(adapter->gone());
        EXPECT_EQ(pc->usb().unplug("alpha"), STATUS_INVALID_DEVICE_STATE)
            << "the hub did not find the adapter gone";
    } else {
        ASSERT_EQ(pc->usb().unplug("alpha"), STATUS_SUCCESS);
        run_ms(200);
        // Without bus power it forgets its state and leaves its line.
        EXPECT_EQ(adapter->layer1(), models::TerminalState::F3);
        EXPECT_EQ(adapter->led(models::usb_adapter::Led::B1), models::usb_adapter::LedState::Off);
    }
    EXPECT_EQ(pc->pnp().state("alpha"), pnp::NodeState::Unplugged);
    EXPECT_EQ(pc->usb().pending("alpha"), 0u);
    EXPECT_EQ(driver_entry()->cards[0], nullptr);
    // The application on the adapter is told its call is gone.
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT_B3, CAPI_IND), 1u);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(alpha.plci, 0u);
    // The removed adapter's context, pools and requests went with it, and
    // so did its threads; the IPAC board keeps its own.
    EXPECT_EQ(adapter_blocks("c541"), 0u);
    EXPECT_LT(adapter_blocks(), blocks);
    EXPECT_LT(driver_threads(), threads);
    const std::size_t blocks_without = adapter_blocks();
    const std::size_t threads_without = driver_threads();

    // Long enough for the network to give up on the adapter's data link;
    // nothing of the adapter runs meanwhile.
    rig->run_ms(130000, 50);
    EXPECT_EQ(beta.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(beta.plci, 0u);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);

    if (!c.replug) {
        return;
    }
    ASSERT_EQ(pc->usb().replug("alpha"), STATUS_SUCCESS);
    run_ms(500);
    ASSERT_TRUE(rig->rejoin(alpha)) << rig->failure();
    run_ms(20);
    EXPECT_EQ(adapter_blocks(), blocks);
    EXPECT_EQ(driver_threads(), threads);

    ASSERT_TRUE(call(beta, alpha, b_protocol(1, 1, 0)));
    expect_data_both_ways(beta, alpha, false, 7);
    clear(alpha);
    EXPECT_EQ(alpha.plci, 0u);
    EXPECT_EQ(beta.plci, 0u);

    // Pulled out again after a call, it again leaves nothing behind.
    ASSERT_EQ(pc->usb().unplug("alpha"), STATUS_SUCCESS);
    run_ms(200);
    EXPECT_EQ(adapter_blocks("c541"), 0u);
    EXPECT_EQ(adapter_blocks(), blocks_without);
    EXPECT_EQ(driver_threads(), threads_without);
}

INSTANTIATE_TEST_SUITE_P(UsbAdapter, UsbRemoval, ::testing::ValuesIn(kRemovals),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orva::test
