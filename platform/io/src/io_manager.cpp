// The object namespace, driver objects, device objects and file objects.
#include "orva/io/io_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <set>

namespace orva::io {

namespace {

thread_local IoManager* g_io = nullptr;

// The device object and the extension behind it both start on this boundary. The same value must
// go to the aligned operator new and to its matching operator delete, here in the destructor and
// in the deleter that create_device registers.
constexpr std::size_t kDeviceAlignment = 16;
// Bounds the walk in lookup_device, so two links that name each other end in a failed lookup
// instead of an endless loop.
constexpr int kMaxLinkDepth = 8;

// Module names outlive the drivers: pool blocks and DPCs keep pointers to them.
const char* intern(const std::string& name) {
    // The nodes of a std::set do not move when others are added, so a returned pointer stays valid
    // while the set grows. Loading a driver of the same name again gives the same pointer.
    static std::set<std::string> names;
    return names.insert(name).first->c_str();
}

// Rounds up to the next multiple of 16: 1 and 16 give 16, 17 gives 32, and 0 stays 0.
std::size_t round_up(std::size_t value) {
    return (value + kDeviceAlignment - 1) / kDeviceAlignment * kDeviceAlignment;
}

// The result points into the string and does not own it, so the string must outlive it and must
// not be changed meanwhile. Lengths are in bytes without a terminator: four characters give a
// Length of 8.
UNICODE_STRING view(std::u16string& text) {
    UNICODE_STRING out;
    out.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    out.MaximumLength = out.Length;
    out.Buffer = text.data();
    return out;
}

// Stands in every dispatch slot the driver leaves alone. It completes the IRP and returns the same
// status it completed with. A driver that sets no create routine therefore fails each open, while
// an unhandled cleanup does no harm because cleanup_file ignores the status.
NTSTATUS invalid_request(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace

// Length counts bytes, so 6 bytes are three characters; no terminator is needed. Characters from
// 0x80 up become '?', and a null Buffer gives an empty string.
std::string to_utf8(const UNICODE_STRING& text) {
    std::string out;
    if (text.Buffer == nullptr) {
        return out;
    }
    for (std::size_t i = 0; i < text.Length / sizeof(WCHAR); ++i) {
        const char16_t c = text.Buffer[i];
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    for (char c : text) {
        // The step through unsigned char keeps a byte such as 0xE9 at 0x00E9; where char is signed
        // it would otherwise widen to 0xFFE9.
        out += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return out;
}

IoManager::IoManager(kernel::Kernel& kernel) : kernel_(kernel) {
    // The driver-facing routines take no manager argument and find theirs through g_io, so a
    // second manager on the same thread would take over the first one's calls.
    if (g_io != nullptr) {
        throw std::logic_error("an I/O manager already runs on this host thread");
    }
    g_io = this;
    kernel::ModuleScope scope(kernel_, nullptr);
    KeInitializeDpc(&free_dpc_, &IoManager::free_irps_dpc, this);
    KeInitializeSpinLock(&cancel_lock_);
}

IoManager::~IoManager() {
    // The DPC carries this object as its context, so it leaves the queue before anything is torn
    // down. IRPs it had yet to free are still in irps_ and are freed by the loop below.
    KeRemoveQueueDpc(&free_dpc_);
    if (!irps_.empty() && !kernel_.crashed()) {
        try {
            check_no_outstanding_irps("the I/O manager");
        } catch (const kernel::BugCheck&) {
            // Recorded in the kernel; the machine is going away anyway.
        }
    }
    // The system buffer and the MDLs are reached through the record and the IRP, so they go before
    // the packet itself. Packets in a driver's own memory have from_pool unset and are left to
    // that driver.
    for (auto& [irp, record] : irps_) {
        if (record.owned) {
            free_mdls(irp);
        }
        if (record.system_buffer != nullptr) {
            kernel_.pool().free(record.system_buffer, std::nullopt);
        }
        if (record.from_pool) {
            kernel_.pool().free(irp, std::nullopt);
        }
    }
    for (auto& [file, record] : files_) {
        delete file;
    }
    for (auto& [device, record] : device_records_) {
        ::operator delete (device, std::align_val_t{kDeviceAlignment});
    }
    g_io = nullptr;
}

IoManager& IoManager::current() {
    if (g_io == nullptr) {
        // A driver-facing call has no way to report a missing manager to its caller, so this stops
        // the machine; current_or_null is for callers that can go on without one.
        kernel::Kernel::current().bug_check(kernel::TRAP_CAUSE_UNKNOWN,
                                            "an I/O service was called with no I/O manager");
    }
    return *g_io;
}

IoManager* IoManager::current_or_null() {
    return g_io;
}

// ------------------------------------------------------------------ names

std::string IoManager::fold(std::string_view name) {
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    for (std::string_view alias : {"\\??\\", "\\global??\\", "\\dosdevices\\", "\\\\.\\"}) {
        if (out.starts_with(alias)) {
            return "\\dosdevices\\" + out.substr(alias.size());
        }
    }
    return out;
}

PDEVICE_OBJECT IoManager::lookup_device(std::string_view name) const {
    std::string key = fold(name);
    // Each round either finds a device or follows one link. With 8 rounds a name may pass through
    // at most 7 links before its device; a longer chain or a cycle gives null.
    for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
        if (auto device = devices_.find(key); device != devices_.end()) {
            return device->second;
        }
        auto link = links_.find(key);
        if (link == links_.end()) {
            return nullptr;
        }
        key = fold(link->second);
    }
    return nullptr;
}

NTSTATUS IoManager::create_link(std::string_view link, std::string_view target) {
    const std::string key = fold(link);
    // The target need not exist: it is stored as given and folded and resolved at each lookup, so
    // a link may be made before its device and outlive it.
    if (key.empty() || target.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // Devices and links share one name space. Checking both maps here and in create_device keeps a
    // key from being in both, where the device would hide the link.
    if (links_.contains(key) || devices_.contains(key)) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    links_.emplace(key, std::string(target));
    return STATUS_SUCCESS;
}

NTSTATUS IoManager::delete_link(std::string_view link) {
    return links_.erase(fold(link)) == 1 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// ------------------------------------------------------------------ devices

NTSTATUS IoManager::create_device(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name,
                                  DEVICE_TYPE type, ULONG characteristics, PDEVICE_OBJECT* out) {
    *out = nullptr;
    if (driver == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // An empty text means an unnamed device: it skips the collision check, gets no
    // DO_DEVICE_HAS_NAME and no entry in devices_, and can be reached by pointer but not by name.
    std::string text;
    if (name != nullptr && name->Length > 0) {
        text = to_utf8(*name);
        if (text.front() != '\\') {
            return STATUS_OBJECT_NAME_INVALID;
        }
        const std::string key = fold(text);
        if (devices_.contains(key) || links_.contains(key)) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    // One block holds the device object and, from the next 16-byte boundary, the driver's
    // extension. Both start as zeros, and both go when the deleter below frees the block.
    const std::size_t header = round_up(sizeof(DEVICE_OBJECT));
    const std::size_t total = header + extension_size;
    void* memory = ::operator new (total, std::align_val_t{kDeviceAlignment});
    std::memset(memory, 0, total);
    auto* device = static_cast<PDEVICE_OBJECT>(memory);
    device->Type = IO_TYPE_DEVICE;
    // Size is a 16-bit field, so a larger total is capped at 0xFFFF instead of wrapping round to a
    // small number.
    device->Size = static_cast<USHORT>(std::min<std::size_t>(total, 0xFFFF));
    device->DriverObject = driver;
    // open_file refuses a device with DO_DEVICE_INITIALIZING set. load_driver clears it for the
    // devices made in DriverEntry; for one made later the flag stays until someone else clears it.
    device->Flags = DO_DEVICE_INITIALIZING | (text.empty() ? 0 : DO_DEVICE_HAS_NAME);
    device->Characteristics = characteristics;
    device->DeviceExtension = extension_size > 0 ? static_cast<char*>(memory) + header : nullptr;
    device->DeviceType = type;
    device->StackSize = 1;
    // The new device goes to the head of the driver's list, so walks over NextDevice meet the
    // newest device first.
    device->NextDevice = driver->DeviceObject;
    driver->DeviceObject = device;
    if (!text.empty()) {
        devices_.emplace(fold(text), device);
    }
    device_records_.emplace(device, DeviceRecord{text, false});
    // The record stays until the memory goes, not just until IoDeleteDevice. That lets
    // delete_device recognise a second delete while open files still keep the device alive.
    kernel_.register_object(device, "Device", [this](void* object) {
        auto* dead = static_cast<PDEVICE_OBJECT>(object);
        device_records_.erase(dead);
        ::operator delete (dead, std::align_val_t{kDeviceAlignment});
    });
    *out = device;
    return STATUS_SUCCESS;
}

void IoManager::register_shutdown(PDEVICE_OBJECT device) {
    // The flag mirrors membership in shutdown_devices_, so registering twice adds one entry.
    // Unregistering clears both and does nothing to a device that was not registered.
    if ((device->Flags & DO_SHUTDOWN_REGISTERED) == 0) {
        device->Flags |= DO_SHUTDOWN_REGISTERED;
        shutdown_devices_.push_back(device);
    }
}

void IoManager::unregister_shutdown(PDEVICE_OBJECT device) {
    device->Flags &= ~DO_SHUTDOWN_REGISTERED;
    std::erase(shutdown_devices_, device);
}

void IoManager::delete_device(PDEVICE_OBJECT device) {
    auto record = device_records_.find(device);
    // This check comes before the device is touched, because a pointer without a record may lead
    // to freed memory. The deleted mark catches a repeated call while references still hold the
    // object.
    if (record == device_records_.end() || record->second.deleted) {
        kernel_.bug_check(kernel::INVALID_DATA_ACCESS_TRAP,
                          "IoDeleteDevice was called for a device that does not exist",
                          reinterpret_cast<ULONG_PTR>(device));
    }
    record->second.deleted = true;
    unregister_shutdown(device);
    if (!record->second.name.empty()) {
        // The name is free again at once, even if open files keep the old object alive, so a
        // driver may create a new device under it straight away.
        devices_.erase(fold(record->second.name));
    }
    if (device->AttachedTo != nullptr) {
        device->AttachedTo->AttachedDevice = nullptr;
        device->AttachedTo = nullptr;
    }
    // The walk holds the address of the pointer that leads to each device, so removing the head of
    // the list and removing a later entry are the same assignment.
    PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject;
    while (*link != nullptr && *link != device) {
        link = &(*link)->NextDevice;
    }
    if (*link == device) {
        *link = device->NextDevice;
    }
    device->NextDevice = nullptr;
    // Must come last: if no file holds the device, this may run the deleter and free it.
    kernel_.dereference_object(device);
}

const char* IoManager::module_of(PDEVICE_OBJECT device) const {
    // A null device is allowed because IoCancelIrp may have none to pass. Null is also the answer
    // for a driver object that load_driver did not make.
    if (device == nullptr || device->DriverObject == nullptr) {
        return nullptr;
    }
    for (const auto& [name, record] : drivers_) {
        if (record->object.get() == device->DriverObject) {
            return record->module;
        }
    }
    return nullptr;
}

// ------------------------------------------------------------------ drivers

void IoManager::run_on_thread(const char* module, const std::string& what,
                              std::function<void()> body) {
    kernel::ModuleScope scope(kernel_, module);
    // Driver code may wait on events, which needs a thread. A caller already on one runs the body
    // in place; otherwise a thread is made for it and the machine runs until the body is through.
    if (kernel_.in_thread()) {
        body();
        return;
    }
    bool done = false;
    kernel_.create_thread(what, 8, [&] {
        body();
        done = true;
        kernel_.stop();
    });
    kernel_.run_until_idle();
    // If the body waits for something that never comes, the machine goes idle with done still
    // false. That is reported here instead of being taken for a normal return.
    if (!done) {
        kernel_.bug_check(kIoVerifierViolation, fmt::format("{} never returned", what));
    }
}

NTSTATUS IoManager::load_driver(const std::string& name, PDRIVER_INITIALIZE entry,
                                const std::string& registry_path) {
    if (name.empty() || entry == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::string key = fold(name);
    if (drivers_.contains(key)) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    auto record = std::make_unique<DriverRecord>();
    record->module = intern(name);
    record->object = std::make_unique<DRIVER_OBJECT>();
    record->extension = std::make_unique<DRIVER_EXTENSION>();
    record->driver_name = to_utf16("\\Driver\\" + name);
    record->registry_path = to_utf16(
        registry_path.empty() ? "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name
                              : registry_path);
    PDRIVER_OBJECT driver = record->object.get();
    std::memset(driver, 0, sizeof(*driver));
    std::memset(record->extension.get(), 0, sizeof(DRIVER_EXTENSION));
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = record->extension.get();
    driver->DriverExtension->DriverObject = driver;
    // The name points into the string held by the record, so the driver object must not be used
    // once its record is erased.
    driver->DriverName = view(record->driver_name);
    driver->DriverInit = entry;
    for (auto& dispatch : driver->MajorFunction) {
        dispatch = &invalid_request;
    }
    DriverRecord* raw = record.get();
    // The record is entered before DriverEntry runs, so that module_of can put a name to calls on
    // devices the driver makes there. raw stays valid because moving the unique_ptr does not move
    // the record.
    drivers_.emplace(key, std::move(record));

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    UNICODE_STRING path = view(raw->registry_path);
    run_on_thread(raw->module, "DriverEntry " + name, [&] { status = entry(driver, &path); });
    if (!NT_SUCCESS(status)) {
        if (driver->DeviceObject != nullptr) {
            kernel_.bug_check(kIoVerifierViolation,
                              fmt::format("DriverEntry of {} failed with {:#010x} and left a "
                                          "device object",
                                          name, static_cast<ULONG>(status)));
        }
        // The module is checked before the record is erased, as the record holds its name. A
        // failed DriverEntry leaves no entry behind, so the same name can be loaded again.
        kernel_.check_module_unload(raw->module);
        drivers_.erase(key);
        return status;
    }
    // Devices created in DriverEntry are ready once it returns.
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr;
         device = device->NextDevice) {
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return status;
}

NTSTATUS IoManager::unload_driver(const std::string& name) {
    const std::string key = fold(name);
    auto found = drivers_.find(key);
    if (found == drivers_.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    DriverRecord* record = found->second.get();
    PDRIVER_OBJECT driver = record->object.get();
    if (driver->DriverUnload == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Open files still lead into the driver's dispatch routines.
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr;
         device = device->NextDevice) {
        // ReferenceCount is the number of open files on the device, raised in open_file and
        // lowered when release_file is done. One open file refuses the unload before DriverUnload
        // has run, so the driver stays fully usable.
        if (device->ReferenceCount > 0) {
            return STATUS_DEVICE_BUSY;
        }
    }
    run_on_thread(record->module, "DriverUnload " + name, [&] { driver->DriverUnload(driver); });
    if (driver->DeviceObject != nullptr) {
        std::string names;
        for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr;
             device = device->NextDevice) {
            const std::string& device_name = device_records_[device].name;
            names += fmt::format(" {}", device_name.empty() ? "(unnamed)" : device_name);
        }
        kernel_.bug_check(kIoVerifierViolation,
                          fmt::format("{} unloaded with device objects left:{}", name, names),
                          reinterpret_cast<ULONG_PTR>(driver->DeviceObject));
    }
    kernel_.check_module_unload(record->module);
    drivers_.erase(found);
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT IoManager::driver(const std::string& name) const {
    auto found = drivers_.find(fold(name));
    return found == drivers_.end() ? nullptr : found->second->object.get();
}

// ------------------------------------------------------------------ files

NTSTATUS IoManager::open_file(std::string_view name, Privilege privilege, KPROCESSOR_MODE mode,
                              PFILE_OBJECT* out) {
    *out = nullptr;
    PDEVICE_OBJECT device = lookup_device(name);
    if (device == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if ((device->Flags & DO_DEVICE_INITIALIZING) != 0) {
        return STATUS_NO_SUCH_DEVICE;
    }
    auto* file = new FILE_OBJECT{};
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    file->CallerPrivilege = privilege == Privilege::Administrator
                                ? FILE_OBJECT_PRIVILEGE_ADMINISTRATOR
                                : FILE_OBJECT_PRIVILEGE_USER;
    FileRecord& record = files_[file];
    record.name = to_utf16(name);
    file->FileName = view(record.name);
    // Two separate counts: the object reference keeps the device's memory until the file is gone,
    // and ReferenceCount is what unload_driver reads. release_file gives both back.
    kernel_.reference_object(device);
    InterlockedIncrement(&device->ReferenceCount);
    kernel_.register_object(
        file, "File", [this](void* object) { release_file(static_cast<PFILE_OBJECT>(object)); });

    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    Request request;
    request.major = IRP_MJ_CREATE;
    request.event = &done;
    request.iosb = &iosb;
    request.mode = mode;
    // The IRP is sized for and sent to the top of the device stack, so that filters attached above
    // the named device see the create and have a stack location each.
    PIRP irp = build_request(IoGetAttachedDevice(device), file, request);
    if (irp == nullptr) {
        kernel_.dereference_object(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (IoCallDriver(IoGetAttachedDevice(device), irp) == STATUS_PENDING) {
        // done and iosb live in this stack frame, so the function must not return before the IRP
        // completes. Any other answer means the IRP has completed and iosb is already filled in.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    if (!NT_SUCCESS(iosb.Status)) {
        // opened is still false here, so release_file frees the file without sending a cleanup or
        // close for a create the driver refused.
        kernel_.dereference_object(file);
        return iosb.Status;
    }
    files_[file].opened = true;
    *out = file;
    return STATUS_SUCCESS;
}

void IoManager::cleanup_file(PFILE_OBJECT file) {
    auto record = files_.find(file);
    if (record == files_.end() || record->second.cleaned_up) {
        return;
    }
    // Set before the IRP goes out, so a second call returns at once and release_file later sends
    // just the close.
    record->second.cleaned_up = true;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    Request request;
    request.major = IRP_MJ_CLEANUP;
    request.event = &done;
    request.iosb = &iosb;
    PIRP irp = build_request(IoGetRelatedDeviceObject(file), file, request);
    if (irp == nullptr) {
        return;
    }
    if (IoCallDriver(IoGetRelatedDeviceObject(file), irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    // A cleanup handler may leave the file's requests to a DPC it queued:
    // that runs before the requests are counted.
    if (!outstanding_irps(file).empty()) {
        kernel_.yield();
    }
    // The cleanup IRP has completed by now and is not counted. What is left would point at a file
    // whose handle is closed, so the driver must have completed or cancelled each of its requests.
    const std::vector<PIRP> left = outstanding_irps(file);
    if (!left.empty()) {
        kernel_.bug_check(kIoVerifierViolation,
                          fmt::format("a handle was closed with {} request(s) still pending after "
                                      "IRP_MJ_CLEANUP",
                                      left.size()),
                          reinterpret_cast<ULONG_PTR>(left.front()));
    }
}

// The last reference to a file object is gone: finish its cleanup if no
// handle close did it, send IRP_MJ_CLOSE, and free it once that completes.
void IoManager::release_file(PFILE_OBJECT file) {
    auto record = files_.find(file);
    if (record == files_.end()) {
        return;
    }
    PDEVICE_OBJECT device = file->DeviceObject;
    // Captures by value because it may run long after release_file has returned. The device
    // pointer is taken beforehand, as the file is deleted first, and the device is dereferenced
    // last, since that may free it.
    auto free_file = [this, file, device](PIRP) {
        files_.erase(file);
        delete file;
        InterlockedDecrement(&device->ReferenceCount);
        if (file_closed_hook_) {
            file_closed_hook_(device);
        }
        kernel_.dereference_object(device);
    };
    if (!record->second.opened) {
        free_file(nullptr);
        return;
    }
    auto send = [this, file](UCHAR major, IrpFinish finish) {
        Request request;
        request.major = major;
        request.mode = KernelMode;
        PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
        PIRP irp = build_request(top, file, request);
        if (irp == nullptr) {
            // Without memory for the IRP the next step runs anyway, so the file is still freed and
            // its counts on the device are still given back.
            finish(nullptr);
            return;
        }
        // The action must be attached before the call, because the driver may complete the IRP
        // inside IoCallDriver.
        on_finish(irp, std::move(finish));
        IoCallDriver(top, irp);
    };
    if (record->second.cleaned_up) {
        send(IRP_MJ_CLOSE, free_file);
        return;
    }
    record->second.cleaned_up = true;
    // The close is sent from the completion of the cleanup, and the file is freed from the
    // completion of the close. No step waits on an event, so either IRP may stay pending after
    // this returns.
    send(IRP_MJ_CLEANUP, [send, free_file](PIRP) { send(IRP_MJ_CLOSE, free_file); });
}

std::vector<PIRP> IoManager::outstanding_irps(PFILE_OBJECT file) const {
    std::vector<std::pair<std::uint64_t, PIRP>> found;
    for (const auto& [irp, record] : irps_) {
        // A completed IRP keeps its record until the DPC frees it, so the state has to be looked
        // at too. IRPs that drivers allocate themselves are not owned and do not count.
        if (record.owned && record.file == file && record.state != IrpRecord::State::Completed) {
            found.emplace_back(record.sequence, irp);
        }
    }
    // irps_ is keyed by address, which says nothing about age. Sorting by sequence number puts the
    // oldest request first, so the result has a stable order from run to run.
    std::sort(found.begin(), found.end());
    std::vector<PIRP> out;
    for (const auto& [sequence, irp] : found) {
        out.push_back(irp);
    }
    return out;
}

std::size_t IoManager::open_files_on(const std::vector<PDEVICE_OBJECT>& devices) const {
    return static_cast<std::size_t>(std::count_if(files_.begin(), files_.end(), [&](const auto& e) {
        // Compares with the device that was opened by name, not with the top of its stack, so
        // files opened under a filter count for the lower device.
        return std::find(devices.begin(), devices.end(), e.first->DeviceObject) != devices.end();
    }));
}

std::size_t IoManager::outstanding_irp_count() const {
    return static_cast<std::size_t>(std::count_if(irps_.begin(), irps_.end(), [](const auto& e) {
        return e.second.owned && e.second.state != IrpRecord::State::Completed;
    }));
}

void IoManager::check_no_outstanding_irps(const char* who) {
    const std::size_t left = outstanding_irp_count();
    if (left > 0) {
        kernel_.bug_check(
            kIoVerifierViolation,
            fmt::format("{} was torn down with {} I/O request(s) outstanding", who, left), left);
    }
}

} // namespace orva::io
