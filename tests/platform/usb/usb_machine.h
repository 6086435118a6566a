// A Windows 2000 machine with one USB device (usb0 on port 1, served by the
// plug-and-play tests' function driver), the host controller and the test
// device on the port; helpers that send URBs to the device's PDO from a
// system thread in the driver's module and step the machine frame by frame.
#pragma once

#include "test_device.h"

#include "../pnp/test_driver.h"

#include "ntusb.h"
#include "orva/usb/host_controller.h"

#include <orva/registry/machine_registry.hpp>
#include <orva/registry/seed.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace orva::usb::test {

inline constexpr std::string_view kMachine = R"({
  "name": "usb-test",
  "windows": "2000",
  "devices": [
    {
      "id": "usb0", "bus": "usb",
      "hardware_ids": ["USB\\VID_1A2B&PID_0001&REV_0100", "USB\\VID_1A2B&PID_0001"],
      "driver": "OrvaTest",
      "usb": { "vendor_id": "0x1a2b", "product_id": "0x0001", "port": 1 }
    }
  ]
})";

// One request sent to the PDO and what its completion saw.
struct Call {
    PURB urb = nullptr;
    PIRP irp = nullptr;
    bool keep_irp = false; // the test frees it (IoFreeIrp) itself
    NTSTATUS returned = 0; // what IoCallDriver returned
    int completions = 0;
    NTSTATUS status = 0;
    USBD_STATUS usbd = 0;
    KIRQL irql = 0;
    ULONG frame = 0;
};

// Storage for one URB of any size, aligned as the kernel's records are.
class UrbBlock {
  public:
    explicit UrbBlock(std::size_t size = sizeof(URB))
        : words_(std::max(size, sizeof(URB)) / 8 + 1, 0) {}
    PURB get() { return reinterpret_cast<PURB>(words_.data()); }
    PURB operator->() { return get(); }

  private:
    std::vector<std::uint64_t> words_;
};

class UsbMachine {
  public:
    explicit UsbMachine(kernel::Config config = {});
    ~UsbMachine();

    void as_driver(const std::function<void()>& body);
    // Sends the URB; the call fills in when the IRP completes.
    Call& send(PURB urb, bool keep_irp = false);
    // Runs the machine a frame at a time until the call completed, at most
    // `frames` frames.
    Call& wait(Call& call, int frames = 200);
    Call& run(PURB urb) { return wait(send(urb)); }
    void run_frames(int frames);

    // Reads the configuration descriptor, selects interface 0 alternate 0
    // through USBD_CreateConfigurationRequestEx and keeps the pipes by
    // endpoint address.
    USBD_STATUS configure();
    ULONG frame() const { return host->current_frame(); }

    kernel::Kernel kernel;
    io::IoManager io{kernel};
    machine_desc::Machine machine;
    std::unique_ptr<registry::MachineRegistry> machine_registry;
    TestDevice device;
    std::unique_ptr<pnp::PnpManager> pnp;
    std::unique_ptr<HostController> host;
    std::deque<Call> calls;
    USBD_CONFIGURATION_HANDLE configuration = nullptr;
    std::map<std::uint8_t, USBD_PIPE_INFORMATION> pipes;
};

// URB builders for the tests.
void build_bulk(PURB urb, USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags);
// An isochronous URB of `packets` packets of `size` bytes each.
void build_iso(PURB urb, USBD_PIPE_HANDLE pipe, void* buffer, ULONG packets, ULONG size,
               ULONG flags, ULONG start_frame = 0);

} // namespace orva::usb::test
