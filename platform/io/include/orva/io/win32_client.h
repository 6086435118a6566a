// The Win32 side of device I/O inside the machine: what CreateFileA,
// DeviceIoControl, ReadFile, WriteFile, GetOverlappedResult, CancelIo and
// CloseHandle do to a driver. Tests use it directly; the bridge uses it for
// the Win32 programs outside. Every call is made from a system thread of the
// machine; synchronous calls wait on a kernel event.
#pragma once

#include "orva/io/io_manager.h"

#include <cstdint>
#include <map>
#include <string_view>

namespace orva::io {

// Win32 error codes a caller sees.
enum Win32Error : ULONG {
    ERROR_SUCCESS = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_NOT_READY = 21,
    ERROR_GEN_FAILURE = 31,
    ERROR_HANDLE_EOF = 38,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_NETWORK_BUSY = 54,
    ERROR_DEV_NOT_EXIST = 55,
    ERROR_TOO_MANY_CMDS = 56,
    ERROR_TOO_MANY_SESS = 69,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_INVALID_NAME = 123,
    ERROR_BUSY = 170,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_MORE_DATA = 234,
    ERROR_NO_MORE_ITEMS = 259,
    ERROR_BAD_DEVICE = 1200,
    ERROR_INVALID_FLAGS = 1004,
    ERROR_IO_DEVICE = 1117,
    ERROR_DEVICE_NOT_CONNECTED = 1167,
    ERROR_SERVER_DISABLED = 1341,
    ERROR_SERVER_NOT_DISABLED = 1342,
    ERROR_OPERATION_ABORTED = 995,
    ERROR_IO_INCOMPLETE = 996,
    ERROR_IO_PENDING = 997,
    ERROR_NO_SYSTEM_RESOURCES = 1450,
    ERROR_TIMEOUT = 1460,
    ERROR_DEVICE_REMOVED = 1617,
};

// The error RtlNtStatusToDosError gives for a status.
ULONG nt_status_to_win32_error(NTSTATUS status);

// A handle value as the caller sees it; 0 is never a valid handle and
// kInvalidHandle is what a failed open returns.
enum class Handle : std::uint32_t {};
inline constexpr Handle kInvalidHandle{0xFFFFFFFFu};

// The caller's OVERLAPPED: Status plays the part of Internal and
// InternalHigh, the event is a kernel event the caller owns.
struct Overlapped {
    IO_STATUS_BLOCK Status{};
    ULONG Offset = 0;
    ULONG OffsetHigh = 0;
    PKEVENT hEvent = nullptr;
};

enum class Wait { No, Yes };

class Win32Client {
  public:
    Win32Client(IoManager& io, Privilege privilege);
    // Closes what is still open, as process exit does. An IRP still
    // outstanding is a bug check recorded in the kernel, reported by the
    // next run of the machine.
    ~Win32Client();
    Win32Client(const Win32Client&) = delete;
    Win32Client& operator=(const Win32Client&) = delete;

    Privilege privilege() const { return privilege_; }
    // The error of the last call that failed (GetLastError).
    ULONG last_error() const { return last_error_; }

    // "\\.\NAME" opens the device that "\DosDevices\NAME" links to.
    Handle CreateFileA(std::string_view name);
    bool DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG input_length,
                         void* output, ULONG output_length, ULONG* returned,
                         Overlapped* overlapped);
    bool ReadFile(Handle handle, void* buffer, ULONG length, ULONG* read, Overlapped* overlapped);
    bool WriteFile(Handle handle, const void* buffer, ULONG length, ULONG* written,
                   Overlapped* overlapped);
    bool GetOverlappedResult(Handle handle, Overlapped* overlapped, ULONG* transferred, Wait wait);
    bool CancelIo(Handle handle);
    bool CloseHandle(Handle handle);

    PFILE_OBJECT file_object(Handle handle) const;
    std::size_t open_handles() const { return handles_.size(); }

  private:
    bool issue(Handle handle, IoManager::Request request, ULONG* transferred,
               Overlapped* overlapped);
    bool fail(ULONG error);
    bool fail_status(NTSTATUS status) { return fail(nt_status_to_win32_error(status)); }

    IoManager& io_;
    Privilege privilege_;
    std::map<std::uint32_t, PFILE_OBJECT> handles_;
    std::uint32_t next_handle_ = 4;
    ULONG last_error_ = ERROR_SUCCESS;
};

} // namespace orva::io
