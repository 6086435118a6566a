// The machine file's timed events: a USB device unplugged and plugged in
// again at its virtual times, and a driver held back until its time.
#include "orva/pc/simulated_pc.h"

#include "../platform/pnp/test_driver.h"
#include "run_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace orva::pc {
namespace {

using machine_desc::Machine;
using pnp::NodeState;

constexpr std::int64_t kMs = kernel::kUnitsPerMillisecond;

std::string machine_text(const std::string& fields) {
    return R"({
  "name": "events-test",
  "windows": "2000",
  "devices": [
    { "id": "usb0", "bus": "usb",
      "hardware_ids": ["USB\\VID_1A2B&PID_0001&REV_0100", "USB\\VID_1A2B&PID_0001"],
      "driver": "OrvaTest",
      "usb": { "vendor_id": "0x1a2b", "product_id": "0x0001", "port": 1 } }
  ],
  )" + fields +
           "}";
}

const DriverRegistration kDrivers[] = {{testdrv::kName, &testdrv::DriverEntry, nullptr}};

class MachineEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testdrv::reset();
        run_dir = orva::test::fresh_test_run_dir("orva-events-");
    }
    void TearDown() override { std::filesystem::remove_all(run_dir); }

    PcOptions options() const {
        PcOptions o;
        o.run_dir = run_dir;
        o.fresh = true;
        return o;
    }

    std::filesystem::path run_dir;
};

// The device is there until its unplug time, gone (and its PDO with it)
// until its replug time, then started on a new PDO.
TEST_F(MachineEventsTest, TheDeviceGoesAndComesBackAtItsTimes) {
    const Machine machine = parse_machine(
        machine_text(R"("events": [{"at_ms": 100, "action": "unplug", "device": "usb0"},
                                   {"at_ms": 250, "action": "replug", "device": "USB0"}])"),
        "events.json");
    SimulatedPc pc(machine, options(), kDrivers);
    kernel::Kernel& kernel = pc.kernel();
    const PDEVICE_OBJECT first = pc.pnp().pdo("usb0");
    kernel.run_until(99 * kMs);
    EXPECT_EQ(pc.pnp().state("usb0"), NodeState::Started);
    kernel.run_until(101 * kMs);
    EXPECT_EQ(pc.pnp().state("usb0"), NodeState::Unplugged);
    EXPECT_EQ(pc.pnp().pdo("usb0"), nullptr);
    EXPECT_EQ(testdrv::events_of(first).back(), "REMOVE");
    kernel.run_until(249 * kMs);
    EXPECT_EQ(pc.pnp().state("usb0"), NodeState::Unplugged);
    kernel.run_until(251 * kMs);
    EXPECT_EQ(pc.pnp().state("usb0"), NodeState::Started);
    EXPECT_NE(pc.pnp().pdo("usb0"), nullptr);
    pc.shutdown();
}

// Until its time the held driver is neither loaded nor missing and its
// device waits unbound; then it loads and the device starts. A machine shut
// down before the time ends its event thread without loading it.
TEST_F(MachineEventsTest, TheHeldDriverLoadsAndStartsItsDevicesAtItsTime) {
    const Machine machine = parse_machine(
        machine_text(R"("driver_hold": {"driver": "orvatest", "until_ms": 300})"), "hold.json");
    {
        SimulatedPc pc(machine, options(), kDrivers);
        EXPECT_TRUE(pc.loaded_drivers().empty());
        EXPECT_TRUE(pc.missing_drivers().empty());
        EXPECT_EQ(pc.io().driver(testdrv::kName), nullptr);
        pc.kernel().run_until(299 * kMs);
        EXPECT_EQ(pc.pnp().state("usb0"), NodeState::Enumerated);
        pc.kernel().run_until(301 * kMs);
        EXPECT_EQ(pc.loaded_drivers(), std::vector<std::string>{testdrv::kName});
        EXPECT_EQ(pc.pnp().state("usb0"), NodeState::Started);
        pc.shutdown();
        EXPECT_EQ(testdrv::state.unloads, 1);
    }
    testdrv::reset();
    SimulatedPc early(machine, options(), kDrivers);
    early.kernel().run_until(100 * kMs);
    early.shutdown();
    EXPECT_TRUE(early.loaded_drivers().empty());
    EXPECT_LT(early.kernel().uptime(), 300 * kMs);
}

} // namespace
} // namespace orva::pc
