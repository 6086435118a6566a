// The machine's I/O manager: the object namespace (device objects, symbolic
// links), driver objects, file objects and the bookkeeping of every IRP.
//
// One I/O manager exists per kernel. The driver-facing calls (ntio.h) find it
// through IoManager::current(). Drivers are loaded with load_driver(): the
// entry point runs on a system thread with the kernel's module scope set to
// the driver's name, and so does every dispatch, completion and cancel
// routine of that driver, so that pool is charged to the driver and its
// leaks are reported when it unloads.
#pragma once

#include "ntio.h"
#include "orva/kernel/kernel.h"

#include <boost/container/small_vector.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace orva::io {

enum class Privilege { User, Administrator };

// Named values that the plug-and-play manager serves for IoGetDeviceProperty.
// Returns the property as raw bytes (strings as UTF-16 with a terminating
// zero), or the status IoGetDeviceProperty answers without one:
// STATUS_INVALID_DEVICE_REQUEST for a device that is no PDO,
// STATUS_OBJECT_NAME_NOT_FOUND for a PDO that has no such property.
using DevicePropertyAnswer = std::variant<NTSTATUS, std::vector<std::uint8_t>>;
using DevicePropertyHook =
    std::function<DevicePropertyAnswer(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property)>;

// What the I/O manager does once an IRP it issued has been completed through
// every stack location. The IRP is freed afterwards.
using IrpFinish = std::function<void(PIRP irp)>;

// The bug check raised for an I/O fault that has no stop code of its own.
inline constexpr ULONG kIoVerifierViolation = kernel::DRIVER_VERIFIER_DETECTED_VIOLATION;

std::string to_utf8(const UNICODE_STRING& text);
std::u16string to_utf16(std::string_view text);

class IoManager {
  public:
    explicit IoManager(kernel::Kernel& kernel);
    ~IoManager();
    IoManager(const IoManager&) = delete;
    IoManager& operator=(const IoManager&) = delete;

    static IoManager& current();
    static IoManager* current_or_null();
    kernel::Kernel& kernel() { return kernel_; }

    // ---- drivers
    // Creates the driver object and runs DriverEntry on a system thread,
    // running the machine until it returns. A failed entry leaves no driver.
    // The registry path handed to DriverEntry is the driver's service key
    // unless `registry_path` names another (a Windows 98 WDM driver gets its
    // device class key).
    NTSTATUS load_driver(const std::string& name, PDRIVER_INITIALIZE entry,
                         const std::string& registry_path = {});
    // Calls DriverUnload on a system thread, then bug checks if a device
    // object or pool charged to the driver is left.
    // STATUS_INVALID_DEVICE_REQUEST when the driver has no unload routine,
    // STATUS_DEVICE_BUSY (and nothing done) while files on its devices are
    // open.
    NTSTATUS unload_driver(const std::string& name);
    PDRIVER_OBJECT driver(const std::string& name) const;

    // ---- namespace
    // The device a name resolves to, following symbolic links; null if none.
    // Names are case-insensitive: "\Device\X", "\DosDevices\X", "\??\X".
    PDEVICE_OBJECT lookup_device(std::string_view name) const;

    // ---- file objects
    // Sends IRP_MJ_CREATE to the top of the device's stack for a new file
    // object. Waits for the answer, so it must run in a system thread.
    NTSTATUS open_file(std::string_view name, Privilege privilege, KPROCESSOR_MODE mode,
                       PFILE_OBJECT* file);
    // Sends IRP_MJ_CLEANUP and waits for it (system thread only); a bug check
    // if an IRP issued on the file is still outstanding afterwards.
    void cleanup_file(PFILE_OBJECT file);
    // IRPs issued by the I/O manager on a file that have not completed yet.
    std::vector<PIRP> outstanding_irps(PFILE_OBJECT file) const;
    std::size_t outstanding_irp_count() const;

    // ---- IRPs issued for callers
    // Builds an I/O-manager-owned IRP for the top of `file`'s stack. Buffered
    // requests get a system buffer of max(input, output) bytes followed by
    // guard bytes; the output is copied back to `output` at completion.
    struct Request {
        UCHAR major = IRP_MJ_DEVICE_CONTROL;
        ULONG control_code = 0;
        const void* input = nullptr;
        ULONG input_length = 0;
        void* output = nullptr;
        ULONG output_length = 0;
        LONGLONG offset = 0;
        PKEVENT event = nullptr;
        PIO_STATUS_BLOCK iosb = nullptr;
        KPROCESSOR_MODE mode = UserMode;
    };
    PIRP build_request(PDEVICE_OBJECT device, PFILE_OBJECT file, const Request& request);
    // Adds an action at final completion of an I/O-manager-owned IRP.
    void on_finish(PIRP irp, IrpFinish finish);

    // ---- shutdown notification
    // The devices registered for IRP_MJ_SHUTDOWN, in the order they
    // registered.
    void register_shutdown(PDEVICE_OBJECT device);
    void unregister_shutdown(PDEVICE_OBJECT device);
    const std::vector<PDEVICE_OBJECT>& shutdown_devices() const { return shutdown_devices_; }

    // Files (handles not yet closed, or closing until their IRP_MJ_CLOSE
    // completes) opened on any of `devices`.
    std::size_t open_files_on(const std::vector<PDEVICE_OBJECT>& devices) const;

    // ---- hooks
    // Called once a file's IRP_MJ_CLOSE has completed, with the device the
    // file was opened on (the plug-and-play manager sends a waiting
    // IRP_MN_REMOVE_DEVICE then).
    void set_file_closed_hook(std::function<void(PDEVICE_OBJECT device)> hook) {
        file_closed_hook_ = std::move(hook);
    }
    void set_device_property_hook(DevicePropertyHook hook) { property_hook_ = std::move(hook); }
    const DevicePropertyHook& device_property_hook() const { return property_hook_; }
    // Called as a driver completes an IRP (IoCompleteRequest), before any
    // completion routine runs, with the IRP and the completing driver's
    // stack location: a trace of the machine sees what the driver answered.
    // An empty function removes it.
    using CompletionHook = std::function<void(const IRP& irp, const IO_STACK_LOCATION& at)>;
    void set_completion_hook(CompletionHook hook) { completion_hook_ = std::move(hook); }
    const CompletionHook& completion_hook() const { return completion_hook_; }

    // Bug checks when an IRP issued by the I/O manager is still outstanding:
    // called when the machine is torn down.
    void check_no_outstanding_irps(const char* who);

    // ---- internals used by the driver-facing calls
    // What the dispatch routine called at one stack location did about
    // pending: its answer and whether the location was marked pending when
    // completion passed it. Both must agree (STATUS_PENDING and marked, or
    // neither); they are compared once both are known.
    struct DispatchFrame {
        std::uint64_t call = 0; // which IoCallDriver this frame belongs to
        UCHAR major = 0;
        const char* module = nullptr;
        bool returned = false;
        NTSTATUS status = STATUS_SUCCESS;
        bool completed = false;
        bool marked = false;
        bool marked_by_io = false; // queued by the power manager, which marked it
    };
    struct IrpRecord {
        enum class State { Idle, Dispatched, Completing, Completed };
        State state = State::Idle;
        bool owned = false; // issued by the I/O manager, which frees it
        bool buffered = false;
        bool from_pool = false;
        bool in_completion_routine = false; // the routine owns it and may free it
        std::uint64_t sequence = 0;
        const char* module = nullptr; // the module that allocated the IRP
        PVOID system_buffer = nullptr;
        ULONG system_buffer_length = 0;
        void* user_output = nullptr;
        ULONG user_output_length = 0;
        PFILE_OBJECT file = nullptr;
        std::vector<IrpFinish> finish;
        // By stack location number; the few locations of a usual device
        // stack sit in the record, so that an IRP costs no allocation of
        // its own for them.
        boost::container::small_vector<DispatchFrame, 4> frames;
        bool next_call_marked_by_io = false;
    };
    IrpRecord* record(PIRP irp);
    // The pending rule at one stack location: called when the dispatch
    // routine returned and when completion passed the location.
    void check_pending_rule(PIRP irp, const DispatchFrame& frame);
    void forget_irp(PIRP irp);
    // True when no stack location from the current one up was given to a
    // driver by IoCallDriver: what is left of the IRP is its originator's.
    bool back_with_originator(PIRP irp);
    // Frees the MDL chain of an IRP the I/O manager issued.
    void free_mdls(PIRP irp);
    bool lock_pages(PIRP irp, void* buffer, ULONG length);
    // A fresh record for the IRP (its old one, if any, starts over).
    IrpRecord& track_irp(PIRP irp);
    void finish_owned(PIRP irp);
    KSPIN_LOCK* cancel_lock() { return &cancel_lock_; }
    const char* module_of(PDEVICE_OBJECT device) const;

    NTSTATUS create_device(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name,
                           DEVICE_TYPE type, ULONG characteristics, PDEVICE_OBJECT* out);
    void delete_device(PDEVICE_OBJECT device);
    NTSTATUS create_link(std::string_view link, std::string_view target);
    NTSTATUS delete_link(std::string_view link);
    void release_file(PFILE_OBJECT file);

  private:
    struct DriverRecord {
        std::unique_ptr<DRIVER_OBJECT> object;
        std::unique_ptr<DRIVER_EXTENSION> extension;
        std::u16string driver_name;
        std::u16string registry_path;
        const char* module = nullptr;
    };
    struct DeviceRecord {
        std::string name; // empty for an unnamed device
        bool deleted = false;
    };
    struct FileRecord {
        std::u16string name;
        bool opened = false;
        bool cleaned_up = false;
    };

    static std::string fold(std::string_view name);
    void run_on_thread(const char* module, const std::string& what, std::function<void()> body);
    static void free_irps_dpc(PKDPC dpc, PVOID context, PVOID, PVOID);

    kernel::Kernel& kernel_;
    std::map<std::string, std::unique_ptr<DriverRecord>> drivers_;
    std::map<std::string, PDEVICE_OBJECT> devices_; // folded "\device\x" -> device
    std::map<std::string, std::string> links_;      // folded link -> target name
    std::unordered_map<PDEVICE_OBJECT, DeviceRecord> device_records_;
    std::vector<PDEVICE_OBJECT> shutdown_devices_;
    std::unordered_map<PFILE_OBJECT, FileRecord> files_;
    std::unordered_map<PIRP, IrpRecord> irps_;
    // Records of freed IRPs, kept for the next ones.
    static constexpr std::size_t kSpareRecords = 64;
    std::vector<std::unordered_map<PIRP, IrpRecord>::node_type> spare_records_;
    std::vector<PIRP> irps_to_free_;
    std::uint64_t irp_sequence_ = 0;
    KDPC free_dpc_;
    KSPIN_LOCK cancel_lock_ = 0;
    DevicePropertyHook property_hook_;
    std::function<void(PDEVICE_OBJECT device)> file_closed_hook_;
    CompletionHook completion_hook_;
};

} // namespace orva::io
