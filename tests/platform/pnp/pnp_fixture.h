// A Windows 2000 machine with an ISA, a PCI and a USB adapter served by the
// test driver, a serial device without a driver and a root device whose
// driver is not loaded; its registry in memory, seeded from the file.
#pragma once

#include "test_driver.h"

#include "orva/pc/machine.h"
#include "orva/pnp/pnp_manager.h"
#include "orva/pnp/power_manager.h"

#include <orva/registry/machine_registry.hpp>
#include <orva/registry/seed.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orva::pnp::test {

inline constexpr const char* kClassGuid = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

// Backslashes are doubled for JSON, not for C++, as this is a raw string. The tests repeat many of
// these values (resource ranges, PCI ids, slot 9, port 1), and they also rely on what is absent:
// usb0 has no Driver value and isa0 no compatible ids.
inline constexpr std::string_view kMachine = R"({
  "name": "pnp-test",
  "windows": "2000",
  "devices": [
    {
      "id": "isa0", "bus": "isa",
      "hardware_ids": ["ISAPNP\\ORV0100", "*ORV0100"],
      "driver": "OrvaTest",
      "resources": {
        "ports": [{ "base": "0x300", "length": "0x20" }],
        "memory": [{ "base": "0xd0000", "length": "0x4000" }],
        "interrupt": { "irq": 5, "mode": "latched", "shared": false },
        "dma": [3]
      },
      "registry": [
        { "key": "HKLM\\System\\CurrentControlSet\\Enum\\ISAPNP\\ORV0100\\0000",
          "values": { "Driver": "{4D36E972-E325-11CE-BFC1-08002BE10318}\\0000",
                      "Mfg": "Orva", "DeviceDesc": "Orva ISA adapter" } },
        { "key": "HKLM\\System\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\0000",
          "values": { "BoardType": 7 } }
      ]
    },
    {
      "id": "pci0", "bus": "pci",
      "hardware_ids": ["PCI\\VEN_1397&DEV_2BD0&SUBSYS_00011397&REV_02", "PCI\\VEN_1397&DEV_2BD0"],
      "compatible_ids": ["PCI\\CC_020400"],
      "driver": "OrvaTest",
      "location": "PCI bus 0, device 9, function 0",
      "pci": {
        "bus": 0, "slot": 9, "function": 0,
        "vendor_id": "0x1397", "device_id": "0x2bd0",
        "subsystem_vendor_id": "0x1397", "subsystem_id": "0x0001",
        "revision": "0x02", "class_code": "0x020400",
        "bars": [
          { "kind": "io", "size": 8, "base": "0xd000" },
          { "kind": "memory", "size": 256, "base": "0xe0000000" }
        ],
        "interrupt_line": 11, "interrupt_pin": 1,
        "config": { "0x40": "01 00" }
      }
    },
    {
      "id": "usb0", "bus": "usb",
      "hardware_ids": ["USB\\VID_1A2B&PID_0001&REV_0100", "USB\\VID_1A2B&PID_0001"],
      "driver": "OrvaTest",
      "usb": { "vendor_id": "0x1a2b", "product_id": "0x0001", "port": 1 }
    },
    {
      "id": "com2-ta", "bus": "serial",
      "hardware_ids": ["SERENUM\\ORV0200"],
      "serial": { "port": "COM2" }
    },
    {
      "id": "orphan", "bus": "root",
      "hardware_ids": ["ROOT\\ORVAMISSING"],
      "driver": "Missing"
    }
  ]
})";

class PnpTest : public ::testing::Test {
  protected:
    // The test driver keeps its events and switches in global state, so each test has to begin by
    // clearing what the previous one left.
    PnpTest() { testdrv::reset(); }
    // The power manager was built on *pnp, so it goes first; both go while the kernel, the I/O
    // manager and the machine they refer to still exist.
    ~PnpTest() override {
        power.reset();
        pnp.reset();
    }

    // Parses the machine, seeds its registry, loads the test driver and
    // builds the tree; `start` then adds and starts the devices.
    void boot(std::string_view text = kMachine, bool start = true) {
        machine = pc::parse_machine(text, "pnp-test.json");
        auto store = registry::Store::open_in_memory();
        ASSERT_TRUE(store.ok());
        machine_registry = std::make_unique<registry::MachineRegistry>(std::move(store).value());
        // The seeds are in place before the manager is built; the tests expect its enumeration
        // keys to hold the seeded Driver value beside the ids it adds.
        ASSERT_TRUE(registry::seed_registry(machine_registry->store(), machine).ok());
        // Only this driver is loaded, so "orphan", which names another, stays enumerated without a
        // stack.
        ASSERT_EQ(io.load_driver(testdrv::kName, &testdrv::DriverEntry), STATUS_SUCCESS);
        pnp = std::make_unique<PnpManager>(kernel, io, machine);
        power = std::make_unique<PowerManager>(kernel, io, *pnp);
        // With `start` false a test can set switches or PDO answers first, so that they already
        // affect the first start.
        if (start) {
            pnp->start_devices();
        }
    }

    // Runs `body` as the test driver would: on a system thread in its module.
    void as_driver(const std::function<void()>& body) {
        // The body has finished when this returns; tests capture locals by reference and read them
        // on the next line.
        pnp->run_in_thread(testdrv::kName, "test driver", body);
    }

    // Looks the device up by its current PDO. After an unplug that is null, so such tests keep the
    // old PDO and ask testdrv::events_of directly.
    std::vector<std::string> events(std::string_view id) {
        return testdrv::events_of(pnp->pdo(id));
    }

    // Declared first because io is constructed from it, and members are destroyed in reverse
    // order.
    kernel::Kernel kernel;
    io::IoManager io{kernel};
    machine_desc::Machine machine;
    std::unique_ptr<registry::MachineRegistry> machine_registry;
    std::unique_ptr<PnpManager> pnp;
    std::unique_ptr<PowerManager> power;
};

} // namespace orva::pnp::test
