// The machine's USB devices: a device whose model this build lacks is
// noted and stays without one; the host controller unplugs and replugs it
// through plug-and-play.
#include "booted_pc.h"
#include "orva/pc/simulated_pc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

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

class UsbBoot : public BootTest {};

TEST_F(UsbBoot, AnUnmodelledUsbDeviceIsNotedAndCanBeUnpluggedAndReplugged) {
    {
        SimulatedPc& pc = boot(kMachine, "orva-usb-boot");
        EXPECT_EQ(pc.hal().count("usb.unmodelled device=usb0 type=no-such-usb-device"), 1u);
        EXPECT_EQ(pc.usb_device("usb0"), nullptr);
        EXPECT_EQ(pc.usb().unplug("usb0"), STATUS_SUCCESS);
        EXPECT_EQ(pc.pnp().state("usb0"), pnp::NodeState::Unplugged);
        EXPECT_EQ(pc.usb().replug("usb0"), STATUS_SUCCESS);
        EXPECT_EQ(pc.pnp().state("usb0"), pnp::NodeState::Enumerated);
        EXPECT_EQ(pc.kernel().run_until_idle(), kernel::RunResult::Idle);
    }
}

// A device whose model names the passive ISDN adapter gets that model,
// with the machine file's ids in its device descriptor.
TEST_F(UsbBoot, TheIsdnAdapterModelTakesTheMachineFilesIds) {
    constexpr const char* kAdapter = R"({
  "name": "usb-adapter",
  "windows": "2000",
  "devices": [
    { "id": "usb0", "bus": "usb", "hardware_ids": ["USB\\VID_1A2B&PID_0041"],
      "model": { "type": "c541" },
      "usb": { "vendor_id": "0x1a2b", "product_id": "0x0041", "port": 1 } }
  ]
})";
    {
        SimulatedPc& pc = boot(kAdapter, "orva-usb-adapter");
        usb::Device* device = pc.usb_device("usb0");
        ASSERT_NE(device, nullptr);
        const auto descriptor = device->descriptor(1, 0, 0);
        ASSERT_TRUE(descriptor.has_value());
        ASSERT_EQ(descriptor->size(), 18u);
        EXPECT_EQ((*descriptor)[8] | (*descriptor)[9] << 8, 0x1a2b);
        EXPECT_EQ((*descriptor)[10] | (*descriptor)[11] << 8, 0x0041);
        EXPECT_EQ(pc.kernel().run_until_idle(), kernel::RunResult::Idle);
    }
}

} // namespace
} // namespace orva::pc
