// The machine's USB devices: a device whose model this build lacks is
// noted and stays without one; the host controller unplugs and replugs it
// through plug-and-play.
#include "orva/pc/simulated_pc.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace orva::pc {
namespace {

constexpr const char* kMachine = R"({
  "name": "usb-boot",
  "windows": "2000",
  "devices": [
    { "id": "usb0", "bus": "usb", "hardware_ids": ["USB\\VID_1A2B&PID_0040"],
      "model": { "type": "no-such-usb-device" },
      "usb": { "vendor_id": "0x1a2b", "product_id": "0x0040", "port": 2 } }
  ]
})";

TEST(UsbBoot, AnUnmodelledUsbDeviceIsNotedAndCanBeUnpluggedAndReplugged) {
    const auto run_dir = std::filesystem::path(::testing::TempDir()) / "orva-usb-boot";
    std::filesystem::remove_all(run_dir);
    PcOptions options;
    options.run_dir = run_dir;
    options.fresh = true;
    {
        SimulatedPc pc(parse_machine(kMachine, "usb-boot.json"), options, {});
        EXPECT_EQ(pc.hal().count("usb.unmodelled device=usb0 type=no-such-usb-device"), 1u);
        EXPECT_EQ(pc.usb_device("usb0"), nullptr);
        EXPECT_EQ(pc.usb().unplug("usb0"), STATUS_SUCCESS);
        EXPECT_EQ(pc.pnp().state("usb0"), pnp::NodeState::Unplugged);
        EXPECT_EQ(pc.usb().replug("usb0"), STATUS_SUCCESS);
        EXPECT_EQ(pc.pnp().state("usb0"), pnp::NodeState::Enumerated);
        EXPECT_EQ(pc.kernel().run_until_idle(), kernel::RunResult::Idle);
    }
    std::filesystem::remove_all(run_dir);
}

} // namespace
} // namespace orva::pc
