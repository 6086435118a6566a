// A library that a program of ours loads, as the monitor loads its tools:
// it uses the device handle and the machine key that the program opened and
// hands to it. Both are known to the one bridge client of the process, so
// its calls reach the machine on the program's connection (the machine
// knows the handle and the key only on that connection). Its steps print
// as the program's do; it returns how many failed.
#include <windows.h>

#include "orva/win32/redirect.h"

#include "orva/isdnorva_ioctl.h"
#include "orva/manufacturer.h"

#include <cstdio>
#include <cstring>

namespace {

int failed = 0;

void check(bool ok, const char* step, unsigned long detail = 0) {
    std::printf(ok ? "ok tool: %s\n" : "FAILED tool: %s (%lu)\n", step, detail);
    failed += ok ? 0 : 1;
}

} // namespace

extern "C" __declspec(dllexport) int WINAPI ToolProbe(HANDLE device, HKEY key) {
    failed = 0;
    char manufacturer[64] = {};
    DWORD returned = 0;
    std::uint32_t controller = 0;
    const BOOL ok =
        DeviceIoControl(device, orva::IOCTL_ORVA_CAPI_GET_MANUFACTURER, &controller,
                        sizeof controller, manufacturer, sizeof manufacturer, &returned, nullptr);
    check(ok && std::strncmp(manufacturer, orva::kManufacturerText, 8) == 0,
          "the program's device handle", GetLastError());
    char text[64] = {};
    DWORD length = sizeof text - 1;
    const LONG status =
        RegQueryValueExA(key, "Path", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &length);
    text[length < sizeof text ? length : sizeof text - 1] = 0;
    check(status == ERROR_SUCCESS && std::strcmp(text, "bridge_probe.exe") == 0,
          "the program's machine key", static_cast<unsigned long>(status));
    std::fflush(stdout);
    return failed;
}
