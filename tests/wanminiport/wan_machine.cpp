/*
 * Builds JSON descriptions of a simulated Windows 98 or 2000 PC with one ISDN card and a chosen
 * number of WAN miniport instances, and boots them for tests. A small filter driver attaches above
 * the card driver's device, where it records the requests sent to it and can alter, swallow or
 * fail some before passing the rest down. Filter and tests share state through g_tap, which must
 * point to a Tap before TapEntry runs and must stay set until the machine is gone. The fixture's
 * remaining methods advance simulated time and look into the drivers' own structures and the event
 * log.
 */
#include "wan_machine.h"

#include "frame.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/pc/machine.h"
#include "w32if.h"

#include <fmt/format.h>

#include <cstring>

namespace orva::test {

// Driver entry points receive no test context, so the dispatch, entry and unload routines all
// reach their state through this pointer.
Tap* g_tap = nullptr;

namespace {

constexpr const char* kNetClass = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

// card_values is raw JSON, spliced in after the two default values, so it must be a
// comma-separated member list without a leading comma.
std::string card_device(Windows windows, const std::string& card_values) {
    const std::string values = std::string(R"("NAME": "Orva W6692", "SWITCH": "EURO ISDN")") +
                               (card_values.empty() ? "" : ", " + card_values);
    // The doubled backslashes are deliberate: raw strings keep both, and the JSON parser reduces
    // each pair to one.
    const std::string enum_key =
        windows == Windows::W2000
            ? R"(HKLM\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1050&DEV_6692&SUBSYS_01201A2B&REV_00\\0&48)"
            : R"(HKLM\\Enum\\PCI\\VEN_1050&DEV_6692&SUBSYS_01201A2B&REV_00\\0&48)";
    // The Driver value is the tail of the class key path, so it has to match the key used for
    // Properties below.
    const std::string driver = windows == Windows::W2000
                                   ? R"({3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\0000)"
                                   : R"(ISDNOrva\\0000)";
    const std::string properties =
        windows == Windows::W2000
            ? R"(HKLM\\System\\CurrentControlSet\\Control\\Class\\{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\0000\\Properties)"
            : R"(HKLM\\System\\CurrentControlSet\\Services\\Class\\ISDNOrva\\0000\\Properties)";
    return fmt::format(R"({{
      "id": "pci0", "bus": "pci",
      "hardware_ids": ["PCI\\VEN_1050&DEV_6692&SUBSYS_01201A2B&REV_00", "PCI\\VEN_1050&DEV_6692"],
      "driver": "ISDNORVA", "model": {{ "type": "w6692" }}, "line": "line-a",
      "pci": {{ "bus": 0, "slot": 9, "function": 0, "vendor_id": "0x1050", "device_id": "0x6692",
               "subsystem_vendor_id": "0x1a2b", "subsystem_id": "0x0120", "revision": "0x00",
               "class_code": "0x020400", "bars": [ {{ "kind": "io", "size": 256, "base": "0xd000" }} ],
               "interrupt_line": 11, "interrupt_pin": 1 }},
      "registry": [
        {{ "key": "{}", "values": {{ "Driver": "{}", "Mfg": "Orva" }} }},
        {{ "key": "{}", "values": {{ {} }} }} ] }})",
                       enum_key, driver, properties, values);
}

// The number becomes a four-digit instance, 3 giving "0003", which is used in both the Enum key
// and the class key so that the two belong together.
std::string wan_device(Windows windows, const WanInstance& w, int number) {
    const std::string instance = fmt::format("{:04}", number);
    const std::string enum_key =
        windows == Windows::W2000
            ? fmt::format(R"(HKLM\\System\\CurrentControlSet\\Enum\\ROOT\\WANORVA\\{})", instance)
            : fmt::format(R"(HKLM\\Enum\\ROOT\\WANORVA\\{})", instance);
    const std::string driver = windows == Windows::W2000
                                   ? fmt::format(R"({}\\{})", kNetClass, instance)
                                   : fmt::format(R"(Net\\{})", instance);
    const std::string class_key =
        windows == Windows::W2000
            ? fmt::format(R"(HKLM\\System\\CurrentControlSet\\Control\\Class\\{}\\{})", kNetClass,
                          instance)
            : fmt::format(R"(HKLM\\System\\CurrentControlSet\\Services\\Class\\Net\\{})", instance);
    // An empty field leaves its registry value out altogether instead of writing an empty one,
    // which lets a test cover absent settings.
    std::vector<std::string> values;
    if (!w.name.empty()) {
        values.push_back(fmt::format(R"("NAME": "{}")", w.name));
    }
    if (!w.description.empty()) {
        values.push_back(fmt::format(R"("DriverDesc": "{}")", w.description));
    }
    if (!w.addresses.empty()) {
        std::vector<std::string> quoted;
        for (const std::string& a : w.addresses) {
            quoted.push_back('"' + a + '"');
        }
        values.push_back(fmt::format(R"("AddressList": {{ "type": "REG_MULTI_SZ", "data": [{}] }})",
                                     fmt::join(quoted, ", ")));
    }
    // Without driver_value the Enum key lacks its link to the class key, although the class key
    // itself is still written.
    const std::string enum_values = w.driver_value ? fmt::format(R"("Driver": "{}")", driver) : "";
    return fmt::format(R"({{ "id": "{}", "bus": "root", "hardware_ids": ["ROOT\\WANORVA"],
      "driver": "WANORVA",
      "registry": [ {{ "key": "{}", "values": {{ {} }} }}, {{ "key": "{}", "values": {{ {} }} }} ] }})",
                       w.id, enum_key, enum_values, class_key, fmt::join(values, ", "));
}

// Handles a request in a fixed order: record it, perhaps spoil it, then complete it here if a rule
// or a failure count applies, otherwise forward it unchanged in its stack location.
NTSTATUS tap_dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Tap& tap = *g_tap;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        TapRecord record;
        record.code = stack->Parameters.DeviceIoControl.IoControlCode;
        const auto* m = static_cast<const std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        // The header fields are little-endian and need 8 bytes: applid bytes 34 12 become 0x1234.
        // Shorter or missing buffers are still recorded, but with only the code filled in.
        if (record.code == orva::IOCTL_ORVA_NDIS_PUT_MESSAGE && m != nullptr &&
            stack->Parameters.DeviceIoControl.InputBufferLength >= 8) {
            record.applid = static_cast<std::uint16_t>(m[2] | m[3] << 8);
            record.command = m[4];
            record.subcommand = m[5];
            // Only command 0xFF has its function read, from offsets 12 to 15, hence the 16-byte
            // minimum.
            if (m[4] == 0xFF && stack->Parameters.DeviceIoControl.InputBufferLength >= 16) {
                std::memcpy(&record.function, m + 12, 4);
            }
            // The message states its own length in the first two bytes; the copy is capped at the
            // buffer length so that an overlong claim cannot read past the end.
            const std::size_t own = static_cast<std::size_t>(m[0] | m[1] << 8);
            record.message.assign(
                m, m + std::min<std::size_t>(own,
                                             stack->Parameters.DeviceIoControl.InputBufferLength));
        }
        // Recording comes before any change or refusal, so tests see the message as it was sent,
        // including those never passed down.
        tap.records.push_back(record);
        // Needs 22 bytes because the byte at offset 21 is changed. The change is made in the live
        // buffer, so the lower driver sees it while the record keeps the original.
        if (record.code == orva::IOCTL_ORVA_NDIS_PUT_MESSAGE && record.command == 0x86 &&
            record.subcommand == 0x80 && record.message.size() >= 22 && tap.spoil_data > 0) {
            --tap.spoil_data;
            static_cast<std::uint8_t*>(irp->AssociatedIrp.SystemBuffer)[21] |= 0x80;
        }
        // The first matching rule wins. The function is compared only for command 0xFF, as it
        // isn't filled in for others. A rule without fail reports success, so the sender believes
        // the message was delivered.
        for (const Tap::Rule& rule : tap.held_back) {
            if (record.code == orva::IOCTL_ORVA_NDIS_PUT_MESSAGE &&
                record.subcommand == rule.subcommand && record.command == rule.command &&
                (rule.command != 0xFF || record.function == rule.function)) {
                const NTSTATUS status = rule.fail ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
                irp->IoStatus.Status = status;
                irp->IoStatus.Information = 0;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return status;
            }
        }
        // Counts down per request: with fail_gets at 2, the next two fail and the third goes
        // through.
        if (record.code == orva::IOCTL_ORVA_NDIS_GET_MESSAGE && tap.fail_gets > 0) {
            --tap.fail_gets;
            irp->IoStatus.Status = STATUS_INVALID_HANDLE;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_INVALID_HANDLE;
        }
    }
    (void)device;
    // The tap sets no completion routine, so it can give its stack location to the lower driver,
    // which then sees the same parameters.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(tap.lower, irp);
}

void tap_unload(PDRIVER_OBJECT) {
    if (g_tap != nullptr && g_tap->device != nullptr) {
        // Detach takes the device underneath and must come before the delete. Clearing the pointer
        // afterwards makes a second unload harmless.
        IoDetachDevice(g_tap->lower);
        IoDeleteDevice(g_tap->device);
        g_tap->device = nullptr;
    }
}

} // namespace

// Routes every major function through tap_dispatch, since requests of other kinds must also reach
// the lower driver. The ISDN driver has to have created its device already, or loading fails with
// STATUS_NO_SUCH_DEVICE.
NTSTATUS TapEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& dispatch : driver->MajorFunction) {
        dispatch = &tap_dispatch;
    }
    driver->DriverUnload = &tap_unload;
    PDEVICE_OBJECT target = io::IoManager::current().lookup_device("\\Device\\ISDNORVA");
    if (target == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    NTSTATUS status =
        IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_tap->device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The returned device is where tap_dispatch forwards requests and what tap_unload detaches
    // from.
    g_tap->lower = IoAttachDeviceToDeviceStack(g_tap->device, target);
    g_tap->device->Flags |= DO_BUFFERED_IO;
    g_tap->device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Adds each comparison as 0 or 1. Messages held back by a rule count too, because they were
// recorded first.
std::size_t Tap::count(std::uint32_t function) const {
    std::size_t n = 0;
    for (const TapRecord& r : records) {
        n += r.code == orva::IOCTL_ORVA_NDIS_PUT_MESSAGE && r.command == 0xFF &&
             r.function == function;
    }
    return n;
}

// Instances are numbered by their position, starting at 0000. subscribers is raw JSON appended
// after the built-in number 4711.
std::string wan_machine(Windows windows, const std::vector<WanInstance>& instances,
                        const std::string& card_values, const std::string& subscribers) {
    std::string devices = card_device(windows, card_values);
    int number = 0;
    for (const WanInstance& w : instances) {
        devices += ", " + wan_device(windows, w, number++);
    }
    return fmt::format(R"({{ "name": "wan", "windows": "{}", "devices": [ {} ],
      "network": {{ "taps": true, "lines": [ {{ "name": "line-a" }} ],
                    "subscribers": [ {{ "number": "4711", "line": "line-a" }}{} ] }} }})",
                       windows == Windows::W2000 ? "2000" : "98", devices,
                       subscribers.empty() ? "" : ", " + subscribers);
}

// size must be at least 99, as offset 98 is written. The name is copied without a terminator and
// relies on the zero fill; beyond 16 characters its tail would be overwritten by the selector.
Bytes profile_bytes(std::uint32_t selector, std::size_t size, const char* name) {
    Bytes p(size, 0);
    std::memcpy(p.data(), name, std::strlen(name));
    std::memcpy(p.data() + 16, &selector, 4);
    p[94] = 50;
    p[95] = 50;
    p[96] = 60;
    p[98] = 60;
    return p;
}

// Writes two hex digits per byte separated by spaces, so bytes 1 and 171 give "01 ab".
std::string binary_json(const Bytes& bytes) {
    std::string text;
    for (std::uint8_t b : bytes) {
        text += fmt::format("{}{:02x}", text.empty() ? "" : " ", b);
    }
    return fmt::format(R"({{ "type": "REG_BINARY", "data": "{}" }})", text);
}

WanTest::~WanTest() {
    // The machine goes first, while g_tap is still set, because tap_unload reads it.
    pc.reset();
    g_tap = nullptr;
}

void WanTest::TearDown() {
    // A crashed kernel is not asked for an orderly shutdown.
    if (pc && !pc->kernel().crashed()) {
        pc->shutdown();
    }
    DriverMachineTest::TearDown();
    g_tap = nullptr;
}

void WanTest::boot_wan(const std::string& json, Drivers drivers) {
    // The previous machine is destroyed before its run directory is deleted and a new one starts
    // there.
    pc.reset();
    std::filesystem::remove_all(run_dir);
    pc::PcOptions options;
    options.run_dir = run_dir;
    options.fresh = true;
    options.explore_seed = seed();
    const auto builtin = pc::builtin_drivers();
    std::vector<pc::DriverRegistration> list;
    // WANTAP is listed after the ISDN driver because TapEntry looks up that driver's device.
    // Otherwise only the WAN driver is registered, and start_isdn can bring up the other two
    // later.
    if (drivers == Drivers::All) {
        list.push_back(builtin[0]);
        list.push_back({"WANTAP", &TapEntry, nullptr, nullptr});
    }
    list.push_back(builtin[1]);
    pc = std::make_unique<pc::SimulatedPc>(pc::parse_machine(json, "wan.json"), options, list);
}

// Loads the ISDN driver, then the tap, and only then starts the card, so the tap is attached
// before the start. A failed ASSERT_EQ leaves just this function; the caller carries on unless it
// checks.
void WanTest::start_isdn() {
    const auto builtin = pc::builtin_drivers();
    const bool w98 = pc->machine().windows == machine_desc::WindowsVersion::Windows98;
    const std::string path =
        w98 ? "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class\\ISDNOrva\\0000"
            : "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ISDNORVA";
    ASSERT_EQ(pc->io().load_driver("ISDNORVA", builtin[0].entry, path), STATUS_SUCCESS);
    ASSERT_EQ(pc->io().load_driver("WANTAP", &TapEntry), STATUS_SUCCESS);
    ASSERT_EQ(pc->pnp().start("pci0"), STATUS_SUCCESS);
}

void WanTest::run_for_ms(std::int64_t ms) {
    pc->kernel().run_for(ms * kernel::kUnitsPerMillisecond);
}

ndis::Adapter* WanTest::adapter(const char* id) {
    return pc->ndis().find(id);
}

// The context is cast unchecked, so id must name an adapter run by the WAN miniport. An unknown id
// gives null.
wanorva::MiniportAdapter* WanTest::miniport(const char* id) {
    ndis::Adapter* a = adapter(id);
    return a != nullptr ? static_cast<wanorva::MiniportAdapter*>(a->context) : nullptr;
}

// Null covers a missing adapter only; index is not range-checked.
wanorva::CapiLine* WanTest::line(const char* id, int index) {
    wanorva::MiniportAdapter* m = miniport(id);
    return m != nullptr ? m->lines[index] : nullptr;
}

// Walks the driver's linked list and keeps NDIS contexts that hold a nonzero applid, in list
// order.
std::vector<std::uint16_t> WanTest::ndis_applids() {
    std::vector<std::uint16_t> ids;
    isdnorva::CapiEntry* capi = driver_entry();
    if (capi == nullptr) {
        return ids;
    }
    for (isdnorva::W32Context* c = capi->w32_contexts; c != nullptr; c = c->next) {
        if (c->ndis && c->applid != 0) {
            ids.push_back(c->applid);
        }
    }
    return ids;
}

// Returns copies, so the result does not change when more events are logged.
std::vector<eventlog::Entry> WanTest::wan_events(std::uint32_t id) {
    std::vector<eventlog::Entry> found;
    for (const eventlog::Entry& e : pc->eventlog().entries()) {
        if (e.source == "WANORVA" && e.message_id == id) {
            found.push_back(e);
        }
    }
    return found;
}

} // namespace orva::test
