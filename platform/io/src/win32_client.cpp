// Device I/O as a Win32 program sees it, on top of the I/O manager.
#include "orva/io/win32_client.h"

#include <fmt/format.h>

namespace orva::io {

namespace {

constexpr ULONG ERROR_MR_MID_NOT_FOUND = 317;
constexpr ULONG ERROR_SEM_TIMEOUT = 121;
constexpr ULONG ERROR_BAD_LENGTH = 24;
constexpr ULONG ERROR_BAD_COMMAND = 22;

struct StatusError {
    NTSTATUS status;
    ULONG error;
};

// Searched from the top, first match wins. Several statuses share one error, so the mapping can't
// be reversed: STATUS_NOT_IMPLEMENTED, STATUS_INVALID_DEVICE_REQUEST and STATUS_ILLEGAL_FUNCTION
// all become ERROR_INVALID_FUNCTION. A driver that passes on the STATUS_DELETE_PENDING it got from
// IoAcquireRemoveLock shows up as ERROR_ACCESS_DENIED.
constexpr StatusError kStatusErrors[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_PENDING, ERROR_IO_PENDING},
    {STATUS_TIMEOUT, ERROR_TIMEOUT},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
    {STATUS_DEVICE_BUSY, ERROR_BUSY},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
    {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
    {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
    {STATUS_ILLEGAL_FUNCTION, ERROR_INVALID_FUNCTION},
    {STATUS_TOO_MANY_SESSIONS, ERROR_TOO_MANY_SESS},
    {STATUS_TOO_MANY_COMMANDS, ERROR_TOO_MANY_CMDS},
    {STATUS_DATA_OVERRUN, ERROR_IO_DEVICE},
    {STATUS_NETWORK_BUSY, ERROR_NETWORK_BUSY},
    {STATUS_SERVER_DISABLED, ERROR_SERVER_DISABLED},
    {STATUS_SERVER_NOT_DISABLED, ERROR_SERVER_NOT_DISABLED},
    {STATUS_DEVICE_DOES_NOT_EXIST, ERROR_DEV_NOT_EXIST},
};

} // namespace

ULONG nt_status_to_win32_error(NTSTATUS status) {
    for (const StatusError& entry : kStatusErrors) {
        if (entry.status == status) {
            return entry.error;
        }
    }
    // A status missing from the table still keeps its sense: success codes become ERROR_SUCCESS,
    // while warnings and errors become ERROR_MR_MID_NOT_FOUND.
    return NT_SUCCESS(status) ? ERROR_SUCCESS : ERROR_MR_MID_NOT_FOUND;
}

Win32Client::Win32Client(IoManager& io, Privilege privilege) : io_(io), privilege_(privilege) {}

// Lets go of the files the program left open and detaches requests still in flight from the
// program's memory. Requests left outstanding are reported as one bug check after all handles have
// been visited.
Win32Client::~Win32Client() {
    // Compares addresses only, so io_ is not used when its manager is no longer the current one.
    if (IoManager::current_or_null() != &io_) {
        return; // the machine is already gone
    }
    kernel::Kernel& kernel = io_.kernel();
    std::size_t left = 0;
    for (const auto& [id, file] : handles_) {
        const std::vector<PIRP> outstanding = io_.outstanding_irps(file);
        // The caller's buffers, status blocks and events go with it.
        for (PIRP irp : outstanding) {
            // The IRP can outlive this client, and a later completion would otherwise write its
            // status, event or output through pointers to memory that has gone.
            irp->UserIosb = nullptr;
            irp->UserEvent = nullptr;
            if (IoManager::IrpRecord* rec = io_.record(irp)) {
                rec->user_output = nullptr;
            }
        }
        left += outstanding.size();
        // A file with requests in flight keeps its reference, because those IRPs still belong to
        // it. After a crash the object is left untouched.
        if (outstanding.empty() && !kernel.crashed()) {
            kernel.dereference_object(file);
        }
    }
    if (left > 0 && !kernel.crashed()) {
        kernel.record_bug_check(
            kIoVerifierViolation,
            fmt::format("a Win32 client went away with {} I/O request(s) still outstanding", left),
            left);
    }
}

// Returns false so that a caller can set the last error and leave in a single statement.
bool Win32Client::fail(ULONG error) {
    last_error_ = error;
    return false;
}

// Returns null for a handle that was never opened here or is already closed; the callers turn that
// into ERROR_INVALID_HANDLE.
PFILE_OBJECT Win32Client::file_object(Handle handle) const {
    auto found = handles_.find(static_cast<std::uint32_t>(handle));
    return found == handles_.end() ? nullptr : found->second;
}

Handle Win32Client::CreateFileA(std::string_view name) {
    constexpr std::string_view kPrefix = "\\\\.\\";
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size() ||
        name.substr(kPrefix.size()).find('\\') != std::string_view::npos) {
        fail(ERROR_PATH_NOT_FOUND);
        return kInvalidHandle;
    }
    PFILE_OBJECT file = nullptr;
    const NTSTATUS status = io_.open_file(
        fmt::format("\\DosDevices\\{}", name.substr(kPrefix.size())), privilege_, UserMode, &file);
    if (!NT_SUCCESS(status)) {
        fail_status(status);
        return kInvalidHandle;
    }
    const std::uint32_t id = next_handle_;
    // The counter moves on only after a successful open and CloseHandle doesn't turn it back, so a
    // stale handle doesn't come to name a file opened soon afterwards.
    next_handle_ += 4;
    handles_.emplace(id, file);
    last_error_ = ERROR_SUCCESS;
    return Handle{id};
}

// Common path of DeviceIoControl, ReadFile and WriteFile, which fill in only the operation and its
// buffers. Without an Overlapped it blocks until the IRP is done; with one, a pending IRP makes it
// return false with ERROR_IO_PENDING, and GetOverlappedResult collects the outcome later.
bool Win32Client::issue(Handle handle, IoManager::Request request, ULONG* transferred,
                        Overlapped* overlapped) {
    PFILE_OBJECT file = file_object(handle);
    if (file == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    // Cleared early so that a request that fails to start, or is still pending on return, reports
    // zero bytes.
    if (transferred != nullptr) {
        *transferred = 0;
    }
    // Both live on this stack frame and the IRP points at them, so a synchronous call must not
    // return while its IRP is pending.
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    if (overlapped == nullptr) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        request.event = &done;
        request.iosb = &iosb;
    } else {
        if (overlapped->hEvent == nullptr) {
            return fail(ERROR_INVALID_PARAMETER);
        }
        // Event and status are reset before the IRP is sent, since the driver may complete it
        // before IoCallDriver returns. An event still set from an earlier request would end the
        // wait in GetOverlappedResult too soon, and STATUS_PENDING is what that method tests.
        KeClearEvent(overlapped->hEvent);
        overlapped->Status.Status = STATUS_PENDING;
        overlapped->Status.Information = 0;
        request.event = overlapped->hEvent;
        request.iosb = &overlapped->Status;
        // The cast widens the high half before the shift, which would otherwise lose it:
        // OffsetHigh 1 and Offset 0x10 give 0x100000010.
        request.offset = static_cast<LONGLONG>(overlapped->OffsetHigh) << 32 | overlapped->Offset;
    }
    request.mode = UserMode;
    PDEVICE_OBJECT top = IoGetRelatedDeviceObject(file);
    PIRP irp = io_.build_request(top, file, request);
    if (irp == nullptr) {
        return fail(ERROR_NO_SYSTEM_RESOURCES);
    }
    const NTSTATUS returned = IoCallDriver(top, irp);
    // Any status but STATUS_PENDING promises that the IRP is already complete. The code below
    // relies on that when it reads the status block without waiting.
    if (returned != STATUS_PENDING) {
        const IoManager::IrpRecord* rec = io_.record(irp);
        if (rec != nullptr && rec->state != IoManager::IrpRecord::State::Completed) {
            io_.kernel().bug_check(
                kIoVerifierViolation,
                fmt::format("a dispatch routine returned {:#010x} without completing the IRP",
                            static_cast<ULONG>(returned)),
                reinterpret_cast<ULONG_PTR>(irp));
        }
    }
    if (overlapped != nullptr) {
        if (returned == STATUS_PENDING) {
            return fail(ERROR_IO_PENDING);
        }
        // An overlapped request that finished at once takes the same ending as a synchronous one,
        // and succeeds without ERROR_IO_PENDING.
        iosb = overlapped->Status;
    } else if (returned == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, UserMode, FALSE, nullptr);
    }
    // Stored before the status is checked, because a failing call can still have moved data:
    // STATUS_BUFFER_OVERFLOW returns false with ERROR_MORE_DATA, and the count tells how much
    // arrived.
    if (transferred != nullptr) {
        *transferred = static_cast<ULONG>(iosb.Information);
    }
    if (!NT_SUCCESS(iosb.Status)) {
        return fail_status(iosb.Status);
    }
    last_error_ = ERROR_SUCCESS;
    return true;
}

bool Win32Client::DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG input_length,
                                  void* output, ULONG output_length, ULONG* returned,
                                  Overlapped* overlapped) {
    // A null buffer is fine as long as its length is zero, for control codes that carry no data in
    // that direction.
    if ((input == nullptr && input_length > 0) || (output == nullptr && output_length > 0)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    IoManager::Request request;
    request.major = IRP_MJ_DEVICE_CONTROL;
    request.control_code = code;
    request.input = input;
    request.input_length = input_length;
    request.output = output;
    request.output_length = output_length;
    return issue(handle, request, returned, overlapped);
}

bool Win32Client::ReadFile(Handle handle, void* buffer, ULONG length, ULONG* read,
                           Overlapped* overlapped) {
    // A read of zero bytes passes, even with a null buffer, and still reaches the driver.
    if (buffer == nullptr && length > 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    IoManager::Request request;
    request.major = IRP_MJ_READ;
    request.output = buffer;
    request.output_length = length;
    return issue(handle, request, read, overlapped);
}

bool Win32Client::WriteFile(Handle handle, const void* buffer, ULONG length, ULONG* written,
                            Overlapped* overlapped) {
    if (buffer == nullptr && length > 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    IoManager::Request request;
    request.major = IRP_MJ_WRITE;
    request.input = buffer;
    request.input_length = length;
    return issue(handle, request, written, overlapped);
}

// Reads the outcome from the Overlapped that issue() filled in. The handle is only checked for
// being open; it doesn't select the request.
bool Win32Client::GetOverlappedResult(Handle handle, Overlapped* overlapped, ULONG* transferred,
                                      Wait wait) {
    if (file_object(handle) == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (overlapped == nullptr || overlapped->hEvent == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // Once the status has changed the request is over, so neither the wait nor ERROR_IO_INCOMPLETE
    // applies.
    if (overlapped->Status.Status == STATUS_PENDING) {
        if (wait == Wait::No) {
            return fail(ERROR_IO_INCOMPLETE);
        }
        KeWaitForSingleObject(overlapped->hEvent, Executive, UserMode, FALSE, nullptr);
    }
    if (transferred != nullptr) {
        *transferred = static_cast<ULONG>(overlapped->Status.Information);
    }
    if (!NT_SUCCESS(overlapped->Status.Status)) {
        return fail_status(overlapped->Status.Status);
    }
    last_error_ = ERROR_SUCCESS;
    return true;
}

// Asks for cancellation without waiting for it; each request still reports its own end through its
// status block. Having nothing to cancel counts as success.
bool Win32Client::CancelIo(Handle handle) {
    PFILE_OBJECT file = file_object(handle);
    if (file == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    for (PIRP irp : io_.outstanding_irps(file)) {
        // Looked up anew for each IRP, since cancelling one runs driver code that may complete
        // others in the list.
        const IoManager::IrpRecord* rec = io_.record(irp);
        if (rec != nullptr && rec->state != IoManager::IrpRecord::State::Completed) {
            IoCancelIrp(irp);
        }
    }
    last_error_ = ERROR_SUCCESS;
    return true;
}

bool Win32Client::CloseHandle(Handle handle) {
    auto found = handles_.find(static_cast<std::uint32_t>(handle));
    if (found == handles_.end()) {
        return fail(ERROR_INVALID_HANDLE);
    }
    PFILE_OBJECT file = found->second;
    // The entry goes first, so the handle no longer resolves while cleanup runs. The reference is
    // dropped last because cleanup_file still needs the file object.
    handles_.erase(found);
    io_.cleanup_file(file);
    io_.kernel().dereference_object(file);
    last_error_ = ERROR_SUCCESS;
    return true;
}

} // namespace orva::io
