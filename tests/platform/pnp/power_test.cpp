// The power manager through the test driver: a sleep and wake cycle in the
// order Windows sends it, a refused sleep, and PoRequestPowerIrp's own
// contract.
#include "pnp_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

namespace orva::pnp::test {
namespace {

using Strings = std::vector<std::string>;

// Starts each test with an empty event log. Attaching the driver logs AddDevice during boot, and
// the tests compare whole event lists, so entries left from start-up would break them.
class PowerTest : public PnpTest {
  protected:
    void SetUp() override {
        boot();
        testdrv::state.events.clear();
    }
};

TEST_F(PowerTest, SleepAndWakeReachEachStackInOrder) {
    const SleepOutcome outcome = power->sleep(PowerSystemSleeping3);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    EXPECT_EQ(outcome.refused_by, "");
    EXPECT_EQ(power->system_state(), PowerSystemSleeping3);
    for (const char* id : {"isa0", "pci0", "usb0"}) {
        SCOPED_TRACE(id);
        // The device IRP is the test driver's own doing: on_system_power_done requests D3 once the
        // S3 set has come back from the bus, so "D SET D3" follows "S SET S3" within a stack.
        EXPECT_EQ(events(id), (Strings{"S QUERY S3", "S SET S3", "D SET D3"}));
        EXPECT_EQ(power->device_state(testdrv::fdo_of(pnp->pdo(id))), PowerDeviceD3);
        EXPECT_EQ(power->device_state(pnp->pdo(id)), PowerDeviceD3);
    }
    // Every stack is queried before any is set.
    ASSERT_EQ(testdrv::state.events.size(), 9u);
    // Three stacks with three events each make 9. Entries 0 to 2 are the queries and entry 3 is
    // the first set, an order between stacks that the per-device lists above cannot show.
    EXPECT_EQ(testdrv::state.events[2].what, "S QUERY S3");
    EXPECT_EQ(testdrv::state.events[3].what, "S SET S3");
    // A machine already asleep refuses a second sleep, even to a different sleep state.
    EXPECT_EQ(power->sleep(PowerSystemSleeping1).status, STATUS_INVALID_DEVICE_STATE);

    testdrv::state.events.clear();
    EXPECT_EQ(power->wake(), STATUS_SUCCESS);
    EXPECT_EQ(power->system_state(), PowerSystemWorking);
    for (const char* id : {"isa0", "pci0", "usb0"}) {
        SCOPED_TRACE(id);
        // Waking sends no query: S0 is simply set, and the driver answers it by requesting D0.
        EXPECT_EQ(events(id), (Strings{"S SET S0", "D SET D0"}));
        EXPECT_EQ(power->device_state(testdrv::fdo_of(pnp->pdo(id))), PowerDeviceD0);
        // The bus recorded each state as it reached the bottom of the stack.
        EXPECT_EQ(power->device_state_history(pnp->pdo(id)),
                  (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));
    }
    EXPECT_EQ(power->device_state_history(nullptr), std::vector<DEVICE_POWER_STATE>{});
    EXPECT_GT(power->start_next_count(), 0u);
    // Lets work still queued finish before the count, so an IRP that remains outstanding here was
    // never completed.
    kernel.run_until_idle();
    EXPECT_EQ(io.outstanding_irp_count(), 0u);
}

// Back in D0 from D3 a PCI function has been reset: the header stays as
// the bus driver restores it, but bus mastering is off and the
// device-specific registers hold their power-on values; the board sees both.
TEST_F(PowerTest, APciFunctionBackFromD3LosesBusMasteringAndItsOwnRegisters) {
    // Collects every configuration write the hook hears as an offset and a copy of the bytes,
    // because the span is only a view of the caller's data.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> writes;
    ASSERT_TRUE(pnp->set_config_write_hook(
        "pci0", [&](std::uint32_t offset, std::span<const std::uint8_t> bytes) {
            writes.emplace_back(offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        }));
    // A copy, not a reference: it has to keep the values from before the driver's writes for the
    // comparison after the wake.
    const auto power_on = *pnp->config_space("pci0");
    const auto config = [&](UCHAR minor, ULONG offset, void* buffer, ULONG length) {
        as_driver([&] {
            EXPECT_EQ(testdrv::config(pnp->pdo("pci0"), minor, PCI_WHICHSPACE_CONFIG, offset,
                                      buffer, length)
                          .status,
                      STATUS_SUCCESS);
        });
    };
    // Bit 2 (0x0004) of the PCI command register enables bus mastering. The wake should clear just
    // that bit: 0x0107 becomes 0x0103.
    std::uint16_t command = 0x0107;
    config(IRP_MN_WRITE_CONFIG, 0x04, &command, 2);
    // Stored little-endian at 0x80 as 00 80 12 00, so offset 0x81 holds 0x80, the byte checked
    // during sleep. Offsets from 0x40 up are device-specific and must be lost on the wake.
    std::uint32_t window = 0x00128000;
    config(IRP_MN_WRITE_CONFIG, 0x80, &window, 4);
    // The interrupt line register at 0x3C belongs to the header, so this value has to survive the
    // cycle.
    std::uint8_t line = 10;
    config(IRP_MN_WRITE_CONFIG, 0x3C, &line, 1);

    ASSERT_EQ(power->sleep(PowerSystemSleeping3).status, STATUS_SUCCESS);
    EXPECT_EQ(pnp->config_space("pci0")->at(0x81), 0x80); // kept while in D3
    // Drops what the hook has heard so far, so that the two writes counted below come from the
    // wake alone.
    writes.clear();
    ASSERT_EQ(power->wake(), STATUS_SUCCESS);
    const auto& space = *pnp->config_space("pci0");
    // The shift binds tighter than the OR: 0x03 | (0x01 << 8) gives 0x0103.
    EXPECT_EQ(space[0x04] | space[0x05] << 8, 0x0103);
    EXPECT_EQ(space[0x3C], 10);
    EXPECT_TRUE(std::equal(space.begin() + 0x40, space.end(), power_on.begin() + 0x40));
    // The hook hears the command register first, as two little-endian bytes, then one write
    // covering everything from 0x40 to the end of the space.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].first, 0x04u);
    EXPECT_EQ(writes[0].second, (std::vector<std::uint8_t>{0x03, 0x01}));
    EXPECT_EQ(writes[1].first, 0x40u);
    EXPECT_EQ(writes[1].second, std::vector<std::uint8_t>(power_on.begin() + 0x40, power_on.end()));
}

TEST_F(PowerTest, PendedPdoAnswersStillComplete) {
    // The driver's power path relies on completion routines and never blocks on the bus, so a late
    // answer must give the same events. S1 still leads to D3, because the driver maps every state
    // but S0 to D3.
    pnp->set_pdo_answers("usb0", PdoAnswers::Pended);
    EXPECT_EQ(power->sleep(PowerSystemSleeping1).status, STATUS_SUCCESS);
    EXPECT_EQ(events("usb0"), (Strings{"S QUERY S1", "S SET S1", "D SET D3"}));
    EXPECT_EQ(power->wake(), STATUS_SUCCESS);
    EXPECT_EQ(power->device_state(pnp->pdo("usb0")), PowerDeviceD0);
}

TEST_F(PowerTest, ARefusedQueryKeepsTheSystemWorking) {
    // The switch holds a PDO, so only the stack built on pci0 refuses. It sits between isa0 and
    // usb0 in query order, which lets the test see both sides of the refusal.
    testdrv::state.switches.refuse_query_power = pnp->pdo("pci0");
    const SleepOutcome outcome = power->sleep(PowerSystemSleeping3);
    EXPECT_EQ(outcome.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(outcome.refused_by, "pci0");
    EXPECT_EQ(power->system_state(), PowerSystemWorking);
    // The stack queried before the refusal hears that the system stays in
    // S0; the one after is never asked.
    EXPECT_EQ(events("isa0"), (Strings{"S QUERY S3", "S SET S0", "D SET D0"}));
    // The refusing stack gets no S0 set afterwards: it has already failed the query itself.
    EXPECT_EQ(events("pci0"), (Strings{"S QUERY S3"}));
    EXPECT_EQ(events("usb0"), Strings{});
    // Only real sleep states are accepted: S0 is the working state and PowerSystemMaximum is the
    // end marker of the enumeration.
    EXPECT_EQ(power->sleep(PowerSystemWorking).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(power->sleep(PowerSystemMaximum).status, STATUS_INVALID_PARAMETER);
}

// Records one PoRequestPowerIrp completion. Status starts at 0, which equals STATUS_SUCCESS, so
// calls or minor is what proves that the callback ran.
struct Requested {
    int calls = 0;
    NTSTATUS status = 0;
    UCHAR minor = 0xFF;
    POWER_STATE state{};
};

// The context is a Requested on the test's stack, so a test must run the kernel until idle before
// that object goes out of scope.
void on_requested(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID context,
                  PIO_STATUS_BLOCK status) {
    auto* r = static_cast<Requested*>(context);
    r->calls++;
    r->minor = minor;
    r->state = state;
    r->status = status->Status;
}

TEST_F(PowerTest, RequestedIrpsCallTheCompletionWithTheFinalStatus) {
    PDEVICE_OBJECT pdo = pnp->pdo("isa0");
    Requested done;
    NTSTATUS status = 0;
    PIRP irp = nullptr;
    POWER_STATE d2;
    d2.DeviceState = PowerDeviceD2;
    as_driver([&] {
        status = PoRequestPowerIrp(pdo, IRP_MN_QUERY_POWER, d2, &on_requested, &done, &irp);
    });
    kernel.run_until_idle();
    EXPECT_EQ(status, STATUS_PENDING);
    EXPECT_NE(irp, nullptr);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.minor, IRP_MN_QUERY_POWER);
    EXPECT_EQ(done.state.DeviceState, PowerDeviceD2);
    EXPECT_EQ(events("isa0"), (Strings{"D QUERY D2"}));

    // The bus arms no wake.
    Requested wake;
    as_driver([&] {
        // An unsupported wake is not refused by the call itself. The request is accepted as
        // pending and the bus's answer arrives through the completion.
        status = PoRequestPowerIrp(pdo, IRP_MN_WAIT_WAKE, d2, &on_requested, &wake, nullptr);
    });
    kernel.run_until_idle();
    EXPECT_EQ(status, STATUS_PENDING);
    EXPECT_EQ(wake.status, STATUS_NOT_SUPPORTED);

    Requested never;
    as_driver([&] {
        // A minor code that cannot be requested fails at once. The irp variable still holds the
        // pointer from the first request, so the null check below proves that the call cleared it.
        EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_POWER_SEQUENCE, d2, &on_requested, &never, &irp),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(irp, nullptr);
        power->set_power_requests(PowerRequests::FailInsufficientResources);
        EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d2, &on_requested, &never, nullptr),
                  STATUS_INSUFFICIENT_RESOURCES);
    });
    // Gives a wrongly queued completion the chance to run before the count is checked: a request
    // that fails outright must not call back.
    kernel.run_until_idle();
    EXPECT_EQ(never.calls, 0);
}

TEST_F(PowerTest, APdoSetToFailKeepsItsDeviceState) {
    PDEVICE_OBJECT pdo = pnp->pdo("isa0");
    pnp->set_device_power_failure("isa0", STATUS_DEVICE_NOT_READY);
    Requested failed;
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    as_driver(
        [&] { PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d3, &on_requested, &failed, nullptr); });
    kernel.run_until_idle();
    EXPECT_EQ(failed.status, STATUS_DEVICE_NOT_READY);
    // No value means that no device state was ever recorded for the PDO; the failed D3 did not
    // count.
    EXPECT_EQ(power->device_state(pdo), std::nullopt);

    // STATUS_SUCCESS turns the failure off again. The history below then holds a single D3, so the
    // first attempt left no entry.
    pnp->set_device_power_failure("isa0", STATUS_SUCCESS);
    Requested done;
    as_driver([&] { PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d3, &on_requested, &done, nullptr); });
    kernel.run_until_idle();
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(power->device_state_history(pdo), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3}));
}

TEST_F(PowerTest, AFailedDeviceRequestFailsTheSystemIrp) {
    power->set_power_requests(PowerRequests::FailInsufficientResources);
    // The driver completes the system IRP with the failed request's status, yet sleep() still
    // reports success.
    EXPECT_EQ(power->sleep(PowerSystemSleeping3).status, STATUS_SUCCESS);
    EXPECT_EQ(events("isa0"), (Strings{"S QUERY S3", "S SET S3", "D request failed"}));
    // The driver calls PoSetPowerState only when a device IRP reaches it, and none did, so the FDO
    // has no recorded state.
    EXPECT_EQ(power->device_state(testdrv::fdo_of(pnp->pdo("isa0"))), std::nullopt);
}

// ------------------------------------------------------------------ one power IRP at a time

void count_done(PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK) {
    // PowerDeviceD0 has the value 1, so subtracting one gives the number in the name: D3 is 4 and
    // is stored as 3.
    static_cast<std::vector<int>*>(context)->push_back(static_cast<int>(state.DeviceState) - 1);
}

TEST_F(PowerTest, ASecondDeviceIrpWaitsForPoStartNextPowerIrp) {
    testdrv::state.switches.hold_device_power = true;
    PDEVICE_OBJECT pdo = pnp->pdo("pci0");
    std::vector<int> done;
    as_driver([&] {
        POWER_STATE d3;
        d3.DeviceState = PowerDeviceD3;
        POWER_STATE d2;
        d2.DeviceState = PowerDeviceD2;
        EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d3, &count_done, &done, nullptr),
                  STATUS_PENDING);
        EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d2, &count_done, &done, nullptr),
                  STATUS_PENDING);
    });
    kernel.run_until_idle();
    // The driver holds D3 without PoStartNextPowerIrp: D2 has not reached it.
    EXPECT_EQ(events("pci0"), (Strings{"D SET D3"}));
    EXPECT_EQ(done, std::vector<int>{});

    // Must come before the release: PoStartNextPowerIrp lets D2 through to dispatch_power, which
    // would hold that IRP too if the switch were still on.
    testdrv::state.switches.hold_device_power = false;
    as_driver([&] { testdrv::release_held(pdo); });
    kernel.run_until_idle();
    EXPECT_EQ(events("pci0"), (Strings{"D SET D3", "D SET D2"}));
    EXPECT_EQ(done, (std::vector<int>{3, 2}));
    EXPECT_EQ(power->device_state(pdo), PowerDeviceD2);
    power->check_no_waiting_irps();
}

TEST_F(PowerTest, ADriverThatForgetsPoStartNextPowerIrpIsNamed) {
    // Only device SET_POWER IRPs skip PoStartNextPowerIrp under this switch. The sleep succeeds
    // because it sends each stack just one of them.
    testdrv::state.switches.forget_start_next = true;
    EXPECT_EQ(power->sleep(PowerSystemSleeping3).status, STATUS_SUCCESS);
    // Waking needs a second device IRP on every stack: the first stack's
    // waits for ever, and the wake is stopped naming it.
    std::string rule;
    try {
        power->wake();
        ADD_FAILURE() << "the machine did not bug check";
    } catch (const kernel::BugCheck& stop) {
        EXPECT_EQ(stop.code(), kernel::DRIVER_VERIFIER_DETECTED_VIOLATION);
        rule = stop.rule();
    }
    EXPECT_NE(rule.find("never finished"), std::string::npos) << rule;
    EXPECT_NE(rule.find("a device power IRP"), std::string::npos) << rule;
    // The text stops at "0x" because the IRP address after it differs from run to run.
    EXPECT_NE(rule.find("(IRP_MN_SET_POWER D0) waits at the device of OrvaTest on isa0: its driver "
                        "did not call PoStartNextPowerIrp for IRP 0x"),
              std::string::npos)
        << rule;
}

} // namespace
} // namespace orva::pnp::test
