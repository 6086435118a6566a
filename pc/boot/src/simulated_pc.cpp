/*
 * Assembles a whole simulated PC from a machine description, boots it and takes it down again. The
 * constructor builds the layers bottom up: kernel, network, hardware, registry and event log, then
 * the I/O, plug-and-play, power, USB and NDIS managers, and at last the drivers. A held driver and
 * timed plug events are left to a kernel thread, created once the constructor has started the
 * devices. shutdown() stops that thread before it removes devices and unloads drivers, and the
 * destructor then frees the layers in an order that puts users ahead of what they use.
 */
#include "orva/pc/simulated_pc.h"

#include "orva/models/ta/flash.h"
#include "orva/pc/serial_devices.h"
#include "orva/pc/usb_devices.h"
#include "orva/registry/seed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace orva::pc {

using machine_desc::Bus;
using machine_desc::ClockMode;
using machine_desc::Device;
using machine_desc::Machine;
using machine_desc::MachineError;
using machine_desc::WindowsVersion;

namespace {

// ORVA_NO_SYNC=1: the run directory is scratch, its databases are never synced.
bool no_sync_requested() {
    const char* value = std::getenv("ORVA_NO_SYNC");
    return value != nullptr && std::string_view(value) == "1";
}

// "\Driver\NAME" to "NAME".
std::string service_of(const DRIVER_OBJECT* driver) {
    std::string name = io::to_utf8(driver->DriverName);
    const auto slash = name.rfind('\\');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Names the source of an event-log entry: the driver of a device object,
// or the driver object itself.
std::string event_source(void* io_object) {
    kernel::Kernel* kernel = kernel::Kernel::current_or_null();
    io::IoManager* io = io::IoManager::current_or_null();
    if (kernel == nullptr || io == nullptr || io_object == nullptr) {
        return {};
    }
    const char* type = kernel->object_type(io_object);
    if (type != nullptr && std::string_view(type) == "Device") {
        auto* device = static_cast<PDEVICE_OBJECT>(io_object);
        return device->DriverObject != nullptr ? service_of(device->DriverObject) : std::string();
    }
    // An object not typed as a device is read as a driver object; its name counts only if the I/O
    // manager has this same object under it.
    auto* driver = static_cast<PDRIVER_OBJECT>(io_object);
    const std::string name = service_of(driver);
    return io->driver(name) == driver ? name : std::string();
}

} // namespace

// Options win over the machine description. An explore seed also switches the scheduler to
// exploration, but the network and serial lines are seeded from the machine's own seed and so keep
// theirs.
kernel::Config SimulatedPc::kernel_config(const Machine& machine, const PcOptions& options) {
    kernel::Config config;
    config.seed = machine.seed;
    config.boot_time = static_cast<std::int64_t>(machine.clock.boot_time);
    config.clock =
        machine.clock.mode == ClockMode::Paced ? kernel::ClockMode::Paced : kernel::ClockMode::Fast;
    if (options.clock) {
        config.clock = *options.clock;
    }
    if (options.explore_seed) {
        config.seed = *options.explore_seed;
        config.schedule = kernel::Schedule::Explore;
    }
    return config;
}

// A throw in here skips the destructor, so neither shutdown() nor its reset order applies: the
// members built so far go in reverse order of their declaration in the class.
SimulatedPc::SimulatedPc(const Machine& machine, PcOptions options,
                         std::span<const DriverRegistration> drivers)
    : machine_(machine) {
    std::error_code error;
    // Failures to remove are ignored: create_directories below sets or clears the same error code,
    // so the check after it sees its result alone.
    if (options.fresh) {
        std::filesystem::remove(options.run_dir / "registry.db", error);
        std::filesystem::remove(options.run_dir / "registry.db-wal", error);
        std::filesystem::remove(options.run_dir / "registry.db-shm", error);
        std::filesystem::remove(options.run_dir / "eventlog.db", error);
        for (const Device& device : machine.devices) {
            std::filesystem::remove(options.run_dir / models::ta::flash_file_name(device.id),
                                    error);
        }
    }
    std::filesystem::create_directories(options.run_dir, error);
    if (error) {
        throw BootError(fmt::format("cannot create the run directory {}: {}",
                                    options.run_dir.string(), error.message()));
    }

    kernel_ = std::make_unique<kernel::Kernel>(kernel_config(machine, options));
    if (machine_.network) {
        try {
            network_ = std::make_unique<models::Network>(*kernel_, *machine_.network, machine_.file,
                                                         machine_.seed, options.run_dir);
        } catch (const MachineError& error) {
            throw BootError(error.what());
        }
    }

    hal_ = std::make_unique<hal::Hal>(*kernel_);
    models::chips::BoardContext boards{*kernel_, *hal_, network_ ? &network_->faults() : nullptr,
                                       network_.get(), options.run_dir};
    // Serial devices are modelled on Windows 98 only; elsewhere serial_ stays null and the loop
    // below notes each serial device that has a model.
    if (machine_.windows == WindowsVersion::Windows98) {
        try {
            serial_ = std::make_unique<SerialDevices>(boards, machine_);
        } catch (const std::invalid_argument& error) {
            throw BootError(fmt::format("a serial device cannot be built: {}", error.what()));
        }
        for (const std::string& id : serial_->unmodelled()) {
            hal_->note(fmt::format("serial.unmodelled device={}", id));
        }
    }
    for (const Device& device : machine_.devices) {
        if (!device.model) {
            continue;
        }
        if (device.bus == Bus::Serial) {
            if (!serial_) {
                hal_->note(fmt::format("serial.no_services device={}", device.id));
            }
            continue;
        }
        if (device.bus == Bus::Usb) {
            const UsbDeviceType* type = find_usb_device_type(device.model->type);
            // An unknown type is noted and the boot goes on, while a known type with bad settings
            // ends it; boards follow the same rule.
            if (type == nullptr) {
                hal_->note(
                    fmt::format("usb.unmodelled device={} type={}", device.id, device.model->type));
                continue;
            }
            try {
                usb_devices_.emplace_back(device.id, type->make(boards, device));
            } catch (const std::invalid_argument& error) {
                throw BootError(
                    fmt::format("the USB device {} cannot be built: {}", device.id, error.what()));
            }
            continue;
        }
        const models::chips::BoardType* type = models::chips::find_board_type(device.model->type);
        if (type == nullptr) {
            hal_->note(
                fmt::format("board.unmodelled device={} type={}", device.id, device.model->type));
            continue;
        }
        try {
            boards_.emplace_back(device.id, type->make(boards, device));
        } catch (const std::invalid_argument& error) {
            throw BootError(
                fmt::format("the board of {} cannot be built: {}", device.id, error.what()));
        }
    }

    // The telephones go on the boards' analog jacks.
    if (machine_.phones) {
        try {
            phones_ = std::make_unique<models::PhoneSet>(
                *kernel_, models::read_phones(*machine_.phones, machine_.file),
                [this](const std::string& id) {
                    // The boards must exist by now, as the lookup goes through boards_. An unknown
                    // id and a board without an analog jack both give null.
                    return dynamic_cast<models::AnalogJack*>(board(id));
                });
        } catch (const MachineError& error) {
            throw BootError(error.what());
        } catch (const std::invalid_argument& error) {
            throw BootError(error.what());
        }
    }

    // As Windows flushes its hives lazily, the machine's registry survives the
    // end of orva-pc at any instant but is not synced to the disk at every
    // write: a sync per write would make the disk, not the machine, set the
    // pace of every boot. ORVA_NO_SYNC=1 marks the run directory as scratch
    // (the tests' own): its files are never synced at all.
    const bool scratch = no_sync_requested();
    auto opened = registry::MachineRegistry::open(options.run_dir / "registry.db",
                                                  scratch ? registry::Durability::Unsynced
                                                          : registry::Durability::ProcessCrash);
    if (!opened.ok()) {
        throw BootError(opened.error().message);
    }
    registry_ = std::move(*opened);
    auto seeded = registry::seed_registry(registry_->store(), machine_);
    if (!seeded.ok()) {
        throw BootError(seeded.error().message);
    }

    try {
        eventlog_ = std::make_unique<eventlog::EventLog>(options.run_dir / "eventlog.db", !scratch);
    } catch (const eventlog::EventLogError& failure) {
        throw BootError(failure.what());
    }
    // Set through a free function, not on eventlog_; event_source captures nothing and looks up
    // the current kernel and I/O manager at each call. The destructor clears it again.
    eventlog::set_source_resolver(&event_source);

    io_ = std::make_unique<io::IoManager>(*kernel_);
    // The buses enumerate their devices before the function drivers load.
    pnp_ = std::make_unique<pnp::PnpManager>(*kernel_, *io_, machine_);
    // A PCI board sees what its driver writes to its configuration space.
    for (auto& [id, board] : boards_) {
        // The hook keeps a bare pointer to the board, which holds because the destructor resets
        // pnp_ before it clears boards_.
        models::chips::Board* target = board.get();
        pnp_->set_config_write_hook(
            id, [target](std::uint32_t offset, std::span<const std::uint8_t> bytes) {
                target->on_config_write(offset, bytes);
            });
    }
    power_ = std::make_unique<pnp::PowerManager>(*kernel_, *io_, *pnp_);
    usb_ = std::make_unique<usb::HostController>(*kernel_, *pnp_);
    for (auto& [id, model] : usb_devices_) {
        usb_->attach(id, *model);
    }
    ndis_ = std::make_unique<ndis::Host>(*kernel_, *io_);

    // Load the drivers that the machine's devices name, in table order.
    std::vector<std::string> wanted;
    // Each name is kept once, at its first use: devices naming b, a, b give b, a. The list picks
    // drivers from the table and later shows which were missing; it does not set the load order.
    for (const Device& device : machine_.devices) {
        if (device.driver &&
            std::find(wanted.begin(), wanted.end(), *device.driver) == wanted.end()) {
            wanted.push_back(*device.driver);
        }
    }
    for (const DriverRegistration& driver : drivers) {
        if (driver.when_named &&
            std::find(wanted.begin(), wanted.end(), driver.name) == wanted.end()) {
            continue;
        }
        if (driver.messages != nullptr) {
            eventlog_->register_message_table(driver.name, driver.messages());
        }
        // The held driver is only remembered here; run_events() loads it when its time comes. One
        // already skipped above is not held.
        if (machine_.driver_hold &&
            machine_desc::equal_ignoring_ascii_case(machine_.driver_hold->driver, driver.name)) {
            held_ = driver;
            continue;
        }
        NTSTATUS status = STATUS_SUCCESS;
        load(driver, status);
        // At boot a driver that fails is fatal; the same failure in run_events() is only noted.
        if (!NT_SUCCESS(status)) {
            throw BootError(fmt::format("the driver {} did not load: status 0x{:08X}", driver.name,
                                        static_cast<ULONG>(status)));
        }
    }
    pnp_->start_devices();
    for (const std::string& name : wanted) {
        const bool held = held_ && name == held_->name;
        if (!held && std::find(loaded_.begin(), loaded_.end(), name) == loaded_.end()) {
            missing_.push_back(name);
        }
    }
    if (held_ || !machine_.events.empty()) {
        start_event_thread();
    }
}

// The driver's own failure comes back in status; a service key that cannot be created throws
// BootError. Only a driver that loaded enters loaded_, the list that shutdown() unloads.
void SimulatedPc::load(const DriverRegistration& driver, NTSTATUS& status) {
    std::string registry_path =
        fmt::format("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\{}", driver.name);
    // On Windows 98 a driver with a class is given its class key: a class_98 of Net gives a path
    // ending in \Services\Class\Net\0000 rather than in the driver's name.
    if (machine_.windows == WindowsVersion::Windows98 && driver.class_98 != nullptr) {
        registry_path =
            fmt::format("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class\\{}\\0000",
                        driver.class_98);
    }
    // The key DriverEntry is handed exists, as the installer left it.
    auto service_key = registry_->store().create_key(
        io::to_utf16(registry_path), registry::CreateOptions{.parents = registry::Parents::Create});
    if (!service_key.ok()) {
        throw BootError(fmt::format("the service key {} could not be created: {}", registry_path,
                                    registry::describe(service_key.error())));
    }
    status = io_->load_driver(driver.name, driver.entry, registry_path);
    if (NT_SUCCESS(status)) {
        loaded_.push_back(driver.name);
    }
}

void SimulatedPc::start_event_thread() {
    // Set up before the thread that waits on it. A notification event stays signalled once set, so
    // the thread also sees a stop that arrives while it is performing an event.
    KeInitializeEvent(&events_stop_, NotificationEvent, FALSE);
    events_thread_ = kernel_->create_thread("machine events", 8, [this] { run_events(); });
}

// Waits for each event's uptime in turn (the held driver's before the
// device events of the same time) and performs it; the stop event ends the
// wait early.
void SimulatedPc::run_events() {
    struct Due {
        std::uint64_t at_ms;
        const machine_desc::PnpEvent* event; // null: the held driver
    };
    std::vector<Due> due;
    if (held_) {
        due.push_back({machine_.driver_hold->until_ms, nullptr});
    }
    for (const machine_desc::PnpEvent& event : machine_.events) {
        due.push_back({event.at_ms, &event});
    }
    // The held driver was pushed first and the sort is stable, so it wins a tie: held until 500
    // with events at 500 and 200 runs 200, held driver, 500.
    std::stable_sort(due.begin(), due.end(),
                     [](const Due& a, const Due& b) { return a.at_ms < b.at_ms; });
    for (const Due& next : due) {
        const std::int64_t at =
            static_cast<std::int64_t>(next.at_ms) * kernel::kUnitsPerMillisecond;
        if (at > kernel_->uptime()) {
            LARGE_INTEGER timeout;
            // A negative timeout is relative: at uptime 300 ms an event due at 500 ms gets minus
            // 200 ms, in kernel units. Any result but a timeout ends the thread.
            timeout.QuadPart = kernel_->uptime() - at; // relative
            if (KeWaitForSingleObject(&events_stop_, Executive, KernelMode, FALSE, &timeout) !=
                STATUS_TIMEOUT) {
                return;
            }
        } else if (KeReadStateEvent(&events_stop_) != 0) {
            return;
        }
        if (next.event == nullptr) {
            NTSTATUS status = STATUS_SUCCESS;
            load(*held_, status);
            if (!NT_SUCCESS(status)) {
                hal_->note(fmt::format("driver.held-load-failed driver={} status=0x{:08X}",
                                       held_->name, static_cast<ULONG>(status)));
                continue;
            }
            // The boot's pass over the devices ran without this driver, so another is needed now.
            pnp_->start_devices();
            continue;
        }
        const bool unplug = next.event->action == machine_desc::PnpAction::Unplug;
        const NTSTATUS status =
            unplug ? pnp_->unplug(next.event->device) : pnp_->replug(next.event->device);
        if (!NT_SUCCESS(status)) {
            hal_->note(fmt::format("pnp.event-failed device={} action={} status=0x{:08X}",
                                   next.event->device, unplug ? "unplug" : "replug",
                                   static_cast<ULONG>(status)));
        }
    }
}

usb::Device* SimulatedPc::usb_device(std::string_view id) {
    for (auto& [device, model] : usb_devices_) {
        if (device == id) {
            return model.get();
        }
    }
    return nullptr;
}

models::chips::Board* SimulatedPc::board(std::string_view id) {
    for (auto& [device, board] : boards_) {
        if (device == id) {
            return board.get();
        }
    }
    return nullptr;
}

void SimulatedPc::shutdown() {
    if (shut_down_) {
        return;
    }
    // Set before the work, so that a bug check thrown part way does not make the destructor run it
    // all again.
    shut_down_ = true;
    if (events_thread_ != nullptr) {
        // The event thread may be loading a driver or unplugging a device, so it must have ended
        // before devices are removed and loaded_ is read. The wait has no timeout and needs a
        // kernel thread to block in, which run_in_thread supplies.
        pnp_->run_in_thread(nullptr, "stop the machine events", [this] {
            KeSetEvent(&events_stop_, 0, FALSE);
            KeWaitForSingleObject(events_thread_, Executive, KernelMode, FALSE, nullptr);
        });
    }
    power_->check_no_waiting_irps();
    // The devices get the shutdown while they still exist; their drivers go only after the
    // removal.
    pnp_->send_shutdown();
    pnp_->remove_all();
    // Last loaded, first unloaded, so a held driver that loaded late goes first.
    for (auto name = loaded_.rbegin(); name != loaded_.rend(); ++name) {
        io_->unload_driver(*name);
    }
}

SimulatedPc::~SimulatedPc() {
    if (!shut_down_ && !kernel_->crashed()) {
        // A bug check must not leave a destructor, where it would end the process.
        try {
            shutdown();
        } catch (const kernel::BugCheck&) {
            // Recorded in the kernel; the machine goes away with it.
        }
    }
    eventlog::set_source_resolver(nullptr);
    // Users go before what they point to: usb_ and pnp_ before the USB models and boards, phones_
    // before the boards whose jacks they use, boards before hal_ and network_, and the kernel
    // last.
    power_.reset();
    ndis_.reset();
    usb_.reset();
    pnp_.reset();
    serial_.reset();
    usb_devices_.clear();
    io_.reset();
    phones_.reset();
    boards_.clear();
    hal_.reset();
    network_.reset();
    eventlog_.reset();
    registry_.reset();
    kernel_.reset();
}

} // namespace orva::pc
