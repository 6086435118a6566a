// One simulated PC: the kernel, the I/O manager, the registry (a SQLite
// database in the machine's run directory, seeded from the machine file on
// the first boot) and the event log (kept beside it), with the compiled-in
// drivers loaded and the devices of the machine file added and started
// through plug-and-play. The run directory keeps the machine's state between boots:
// a machine booted again from the same directory sees what its drivers wrote.
// A machine file with a network section gets its ISDN network (lines,
// exchange, subscribers, faults, taps in the run directory) on the machine's
// kernel, built before the devices start. Devices whose "model" names a
// board type of this build (orva/models/chips/board.h) get their board on
// the machine's HAL; the others are noted in the HAL's transcript. The USB
// host controller serves the USB devices' PDOs; a USB device whose "model"
// names a USB device type of this build (orva/pc/usb_devices.h) gets that
// model on its port, the others are noted as well. A Windows 98 machine has
// COM1 to COM4 behind the serial communication services, with the serial
// devices' models on their cables (orva/pc/serial_devices.h).
//
// The machine file's timed events (a device unplugged or plugged in again)
// and its held driver (loaded, and its devices started, only at an uptime)
// are performed by one system thread that the boot starts; it waits for
// each time in turn and ends after the last, or at shutdown.
#pragma once

#include "orva/eventlog/eventlog.h"
#include "orva/hal/hal.h"
#include "orva/io/io_manager.h"
#include "orva/kernel/kernel.h"
#include "orva/models/chips/board.h"
#include "orva/models/phones.h"
#include "orva/models/scenario.h"
#include "orva/ndis/host.h"
#include "orva/pc/drivers.h"
#include "orva/pc/machine.h"
#include "orva/pnp/pnp_manager.h"
#include "orva/pnp/power_manager.h"
#include "orva/registry/machine_registry.hpp"
#include "orva/usb/host_controller.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace orva::pc {

class SerialDevices;

class BootError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct PcOptions {
    std::filesystem::path run_dir;
    // Start from an empty registry and event log.
    bool fresh = false;
    // Overrides the machine file's clock mode when set.
    std::optional<kernel::ClockMode> clock;
    // Turns schedule exploration on with this seed (instead of the machine
    // file's) when set.
    std::optional<std::uint64_t> explore_seed;
};

class SimulatedPc {
  public:
    // Creates the machine and loads the drivers: every registered one,
    // except those loaded only when named that no device of the machine
    // file names. Throws BootError with a sentence when it cannot.
    SimulatedPc(const machine_desc::Machine& machine, PcOptions options,
                std::span<const DriverRegistration> drivers = builtin_drivers());
    // Unloads the drivers in reverse order; a driver that leaks is reported
    // through the kernel's bug check, which the destructor swallows after
    // printing nothing: call shutdown() to see it.
    ~SimulatedPc();
    SimulatedPc(const SimulatedPc&) = delete;
    SimulatedPc& operator=(const SimulatedPc&) = delete;

    // Removes every device, then unloads every loaded driver, newest first;
    // throws the bug check of a driver that leaves something behind.
    void shutdown();

    const machine_desc::Machine& machine() const { return machine_; }
    kernel::Kernel& kernel() { return *kernel_; }
    hal::Hal& hal() { return *hal_; }
    // The board of a device, or nullptr when it has none.
    models::chips::Board* board(std::string_view id);
    io::IoManager& io() { return *io_; }
    registry::Store& registry() { return registry_->store(); }
    eventlog::EventLog& eventlog() { return *eventlog_; }
    pnp::PnpManager& pnp() { return *pnp_; }
    pnp::PowerManager& power() { return *power_; }
    usb::HostController& usb() { return *usb_; }
    // The COM ports and their devices; nullptr on a Windows 2000 machine.
    SerialDevices* serial() { return serial_.get(); }
    // The NDIS host that loads the WAN miniport and plays NDISWAN's part.
    ndis::Host& ndis() { return *ndis_; }
    // The model on a USB device's port, or nullptr when it has none.
    usb::Device* usb_device(std::string_view id);
    // nullptr when the machine file has no network.
    models::Network* network() { return network_.get(); }
    // The telephones of the machine file; nullptr when it names none.
    models::PhoneSet* phones() { return phones_.get(); }
    const std::vector<std::string>& loaded_drivers() const { return loaded_; }
    // Drivers that devices name but that are not compiled in.
    const std::vector<std::string>& missing_drivers() const { return missing_; }

  private:
    static kernel::Config kernel_config(const machine_desc::Machine& machine,
                                        const PcOptions& options);

    machine_desc::Machine machine_;
    std::unique_ptr<kernel::Kernel> kernel_;
    std::unique_ptr<models::Network> network_;
    std::unique_ptr<hal::Hal> hal_;
    std::vector<std::pair<std::string, std::unique_ptr<models::chips::Board>>> boards_;
    std::unique_ptr<models::PhoneSet> phones_;
    std::unique_ptr<registry::MachineRegistry> registry_;
    std::unique_ptr<eventlog::EventLog> eventlog_;
    std::unique_ptr<io::IoManager> io_;
    std::unique_ptr<pnp::PnpManager> pnp_;
    std::unique_ptr<pnp::PowerManager> power_;
    std::vector<std::pair<std::string, std::unique_ptr<usb::Device>>> usb_devices_;
    std::unique_ptr<usb::HostController> usb_;
    std::unique_ptr<SerialDevices> serial_;
    std::unique_ptr<ndis::Host> ndis_;
    std::vector<std::string> loaded_;
    std::vector<std::string> missing_;
    // The held driver, loaded by the event thread.
    std::optional<DriverRegistration> held_;
    PKTHREAD events_thread_ = nullptr;
    KEVENT events_stop_{};
    bool shut_down_ = false;

    // Creates the service key and loads the driver; false with `status` when
    // DriverEntry fails.
    void load(const DriverRegistration& driver, NTSTATUS& status);
    void start_event_thread();
    void run_events();
};

} // namespace orva::pc
