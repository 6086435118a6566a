// A Win32 program of ours under Wine against orva-pc: it opens the driver's
// device through the bridge, asks a query, leaves a read waiting and cancels
// it, tries an administrator's function, reads and writes machine keys, and
// checks that a wrong secret is refused; the administrator's run also has a
// copy of itself killed mid-request and sees the machine clean up after it.
// Each step prints "ok STEP"; the last line is "OK" only when every step
// passed.
//
//   bridge_probe user            (ORVA_BRIDGE names the bridge file)
//   bridge_probe admin           (ORVA_BRIDGE_SECRET names the administrator's)
//   bridge_probe wrong-secret PORT
#include <windows.h>

#include "orva/win32/redirect.h"

#include "orva/isdnorva_ioctl.h"
#include "orva/manufacturer.h"

#include "steps.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using orva::win32_test::check;
using orva::win32_test::failures;
using orva::win32_test::finish;

constexpr UINT kKilledExit = 7;

// Opens the log, leaves a read waiting and dies without closing anything.
void killed_steps() {
    HANDLE device = CreateFileA(orva::kWin32DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    check(device != INVALID_HANDLE_VALUE, "killed: open", GetLastError());
    const std::uint32_t log_open[2] = {orva::MANUFACTURER_LOG_OPEN, 248};
    DWORD returned = 0;
    check(DeviceIoControl(device, orva::IOCTL_ORVA_MANUFACTURER,
                          const_cast<std::uint32_t*>(log_open), sizeof log_open, nullptr, 0,
                          &returned, nullptr),
          "killed: opens the log", GetLastError());
    // The log handle's reads take log records; a second handle's read
    // waits for a message of its application.
    HANDLE reader = CreateFileA(orva::kWin32DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    OVERLAPPED read{};
    read.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::uint8_t message[2048];
    check(!ReadFile(reader, message, sizeof message, nullptr, &read) &&
              GetLastError() == ERROR_IO_PENDING,
          "killed: read pending", GetLastError());
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), failures == 0 ? kKilledExit : 1);
}

// Runs this program as "admin-killed" and gives its exit code.
DWORD run_killed_copy() {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string command = std::string("\"") + self + "\" admin-killed";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return GetLastError();
    }
    WaitForSingleObject(process.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

void device_steps(bool administrator) {
    HANDLE device = CreateFileA(orva::kWin32DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    check(device != INVALID_HANDLE_VALUE, "open", GetLastError());
    if (device == INVALID_HANDLE_VALUE) {
        return;
    }
    check(orva::win32::bridge_is_administrator() == administrator, "privilege");

    // A query answered at once, without an OVERLAPPED.
    char manufacturer[64] = {};
    DWORD returned = 0;
    std::uint32_t controller = 0;
    BOOL ok =
        DeviceIoControl(device, orva::IOCTL_ORVA_CAPI_GET_MANUFACTURER, &controller,
                        sizeof controller, manufacturer, sizeof manufacturer, &returned, nullptr);
    check(ok && std::strncmp(manufacturer, orva::kManufacturerText, 8) == 0, "get manufacturer",
          GetLastError());

    // A read through the handle's own application waits for a message:
    // pending, then cancelled.
    OVERLAPPED read{};
    read.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    std::uint8_t message[2048];
    ok = ReadFile(device, message, sizeof message, nullptr, &read);
    const DWORD read_error = GetLastError();
    check(!ok && read_error == ERROR_IO_PENDING, "read pending", read_error);
    check(!HasOverlappedIoCompleted(&read) && WaitForSingleObject(read.hEvent, 0) == WAIT_TIMEOUT,
          "read still waiting");
    check(CancelIo(device), "cancel", GetLastError());
    DWORD transferred = 1;
    ok = GetOverlappedResult(device, &read, &transferred, TRUE);
    check(!ok && GetLastError() == ERROR_OPERATION_ABORTED && transferred == 0, "read cancelled",
          GetLastError());
    check(WaitForSingleObject(read.hEvent, 0) == WAIT_OBJECT_0, "event set");
    CloseHandle(read.hEvent);

    // A message written to the handle's application goes down to the
    // driver (a machine without adapters sends no confirmation back).
    std::uint8_t listen[26] = {26, 0, 0, 0, 0x05, 0x80, 1, 0, 1};
    OVERLAPPED write{};
    write.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    ok = WriteFile(device, listen, sizeof listen, nullptr, &write) ||
         GetLastError() == ERROR_IO_PENDING;
    check(ok && GetOverlappedResult(device, &write, &written, TRUE), "write a message",
          GetLastError());
    CloseHandle(write.hEvent);

    // The log belongs to administrators. The administrator's run first
    // starts a copy of itself that opens the log, leaves a read waiting and
    // is killed: the machine closes that program's handle, which frees the
    // log for the next opener (the cleanup runs on the machine's own time,
    // so the open is tried until it succeeds, bounded by a guard).
    const std::uint32_t log_open[2] = {orva::MANUFACTURER_LOG_OPEN, 248};
    const auto open_log = [&] {
        return DeviceIoControl(device, orva::IOCTL_ORVA_MANUFACTURER,
                               const_cast<std::uint32_t*>(log_open), sizeof log_open, nullptr, 0,
                               &returned, nullptr);
    };
    if (administrator) {
        check(run_killed_copy() == kKilledExit, "a killed program's run");
        const DWORD guard = GetTickCount() + 10000;
        while (!(ok = open_log()) && GetLastError() == ERROR_ACCESS_DENIED &&
               static_cast<LONG>(guard - GetTickCount()) > 0) {
        }
        check(ok, "the killed program's log is freed; the administrator opens it", GetLastError());
        const std::uint32_t log_close = orva::MANUFACTURER_LOG_CLOSE;
        DeviceIoControl(device, orva::IOCTL_ORVA_MANUFACTURER,
                        const_cast<std::uint32_t*>(&log_close), sizeof log_close, nullptr, 0,
                        &returned, nullptr);
    } else {
        ok = open_log();
        check(!ok && GetLastError() == ERROR_ACCESS_DENIED, "user refused the log", GetLastError());
    }
    check(CloseHandle(device), "close", GetLastError());

    // A machine key through the bridge: the administrator writes a value
    // (run first), a user reads it and may not write.
    HKEY services = nullptr;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ISDNORVA",
                                0, KEY_READ | KEY_WRITE, &services);
    check(status == ERROR_SUCCESS, "machine key", static_cast<unsigned long>(status));
    if (status == ERROR_SUCCESS) {
        static const char kText[] = "set through the bridge";
        status = RegSetValueExA(services, "BridgeProbe", 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(kText), sizeof kText);
        check(status == (administrator ? ERROR_SUCCESS : ERROR_ACCESS_DENIED),
              administrator ? "administrator writes a value" : "user may not write",
              static_cast<unsigned long>(status));
        char text[64] = {};
        DWORD type = 0;
        DWORD length = sizeof text;
        status = RegQueryValueExA(services, "BridgeProbe", nullptr, &type,
                                  reinterpret_cast<LPBYTE>(text), &length);
        check(status == ERROR_SUCCESS && type == REG_SZ && length == sizeof kText &&
                  std::strcmp(text, kText) == 0,
              "machine value", static_cast<unsigned long>(status));
        check(RegCloseKey(services) == ERROR_SUCCESS, "machine key closed");
    }
    // A machine key's subkeys, and its string value as the A call hands it out.
    HKEY capi = nullptr;
    status =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\CAPI20\\Applications", 0, KEY_READ, &capi);
    check(status == ERROR_SUCCESS, "machine key with subkeys", static_cast<unsigned long>(status));
    if (status == ERROR_SUCCESS) {
        char name[32] = {};
        DWORD length = sizeof name;
        status = RegEnumKeyExA(capi, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
        check(status == ERROR_SUCCESS && std::strcmp(name, "Probe") == 0 && length == 5,
              "first subkey", static_cast<unsigned long>(status));
        length = sizeof name;
        status = RegEnumKeyExA(capi, 1, name, &length, nullptr, nullptr, nullptr, nullptr);
        check(status == ERROR_NO_MORE_ITEMS, "no second subkey",
              static_cast<unsigned long>(status));
        HKEY probe = nullptr;
        status = RegOpenKeyExA(capi, "Probe", 0, KEY_READ, &probe);
        DWORD size = 0;
        if (status == ERROR_SUCCESS) {
            status = RegQueryValueExA(probe, "Path", nullptr, nullptr, nullptr, &size);
        }
        char path[8] = {};
        DWORD small = sizeof path;
        const LONG too_small = probe == nullptr
                                   ? status
                                   : RegQueryValueExA(probe, "Path", nullptr, nullptr,
                                                      reinterpret_cast<LPBYTE>(path), &small);
        check(status == ERROR_SUCCESS && size == sizeof "bridge_probe.exe" &&
                  too_small == ERROR_MORE_DATA && small == size,
              "value sizes", static_cast<unsigned long>(status));
        if (probe != nullptr) {
            RegCloseKey(probe);
        }
        RegCloseKey(capi);
    }
    // Keys made and deleted: only by the administrator; the machine is a
    // Windows 2000 one, which refuses to delete a key with subkeys.
    HKEY deep = nullptr;
    DWORD disposition = 0;
    status = RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                             "SYSTEM\\CurrentControlSet\\Services\\ISDNORVA\\Probe\\Deep", 0,
                             nullptr, 0, KEY_ALL_ACCESS, nullptr, &deep, &disposition);
    if (!administrator) {
        check(status == ERROR_ACCESS_DENIED, "user may not make a key",
              static_cast<unsigned long>(status));
        status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ISDNORVA");
        check(status == ERROR_ACCESS_DENIED, "user may not delete a key",
              static_cast<unsigned long>(status));
    } else {
        check(status == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY,
              "administrator makes a key", static_cast<unsigned long>(status));
        check(RegFlushKey(deep) == ERROR_SUCCESS, "key flushed");
        HKEY services = nullptr;
        status =
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ISDNORVA", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &services, &disposition);
        check(status == ERROR_SUCCESS && disposition == REG_OPENED_EXISTING_KEY,
              "an existing key opens", static_cast<unsigned long>(status));
        check(RegDeleteKeyA(services, "Probe") == ERROR_ACCESS_DENIED, "a key with subkeys stays");
        check(RegDeleteKeyA(services, "Probe\\Deep") == ERROR_SUCCESS, "a key deleted");
        check(RegDeleteKeyA(services, "Probe") == ERROR_SUCCESS, "its parent deleted");
        check(RegOpenKeyExA(services, "Probe", 0, KEY_READ, &deep) == ERROR_FILE_NOT_FOUND,
              "the keys are gone");
        RegCloseKey(services);
    }
    HKEY wine = nullptr;
    status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion", 0,
                           KEY_READ, &wine);
    check(status == ERROR_SUCCESS, "system key stays the system's",
          static_cast<unsigned long>(status));
    if (status == ERROR_SUCCESS) {
        RegCloseKey(wine);
    }
}

// The device handle and a machine key opened here work inside a library
// that this program loads and hands them to.
void tool_steps() {
    HANDLE device = CreateFileA(orva::kWin32DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    check(device != INVALID_HANDLE_VALUE, "open", GetLastError());
    HKEY probe = nullptr;
    const LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\CAPI20\\Applications\\Probe",
                                      0, KEY_READ, &probe);
    check(status == ERROR_SUCCESS, "machine key", static_cast<unsigned long>(status));
    HMODULE tool = LoadLibraryA("bridge_tool.dll");
    using Probe = int(WINAPI*)(HANDLE, HKEY);
    const auto entry =
        tool != nullptr
            ? reinterpret_cast<Probe>(reinterpret_cast<void*>(GetProcAddress(tool, "ToolProbe")))
            : nullptr;
    check(entry != nullptr, "the tool loads", GetLastError());
    if (entry != nullptr) {
        check(entry(device, probe) == 0, "the tool uses the program's handle and key");
        FreeLibrary(tool);
    }
    // The library's unloading leaves the program's connection as it was.
    char manufacturer[64] = {};
    DWORD returned = 0;
    std::uint32_t controller = 0;
    check(DeviceIoControl(device, orva::IOCTL_ORVA_CAPI_GET_MANUFACTURER, &controller,
                          sizeof controller, manufacturer, sizeof manufacturer, &returned, nullptr),
          "the handle after the tool's unloading", GetLastError());
    RegCloseKey(probe);
    check(CloseHandle(device), "close", GetLastError());
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "wrong-secret" && argc > 2) {
        char why[128] = {};
        const bool connected =
            orva::win32::bridge_connect(static_cast<std::uint16_t>(std::atoi(argv[2])),
                                        std::string(64, '0').c_str(), why, sizeof why);
        check(!connected && std::strstr(why, "wrong secret") != nullptr, "wrong secret refused");
        std::printf("machine said: %s\n", why);
        return finish();
    }
    if (mode == "admin-killed") {
        killed_steps();
        return finish();
    }
    if (mode == "tool") {
        tool_steps();
        return finish();
    }
    if (mode == "user" || mode == "admin") {
        device_steps(mode == "admin");
        return finish();
    }
    std::printf("usage: bridge_probe user|admin|wrong-secret PORT\n");
    return 2;
}
