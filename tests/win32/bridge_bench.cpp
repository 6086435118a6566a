// How long one device control takes from a Win32 program under Wine through
// the bridge to the driver and back: a query answered at once
// (IOCTL_ORVA_CAPI_GET_VERSION), timed one by one; prints the median and the
// 99th percentile in microseconds.
//
//   bridge_bench [COUNT]     (ORVA_BRIDGE names the bridge file)
#include <windows.h>

#include "orva/win32/redirect.h"

#include "orva/isdnorva_ioctl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    HANDLE device = CreateFileA(orva::kWin32DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("FAILED open (%lu)\n", GetLastError());
        return 1;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        orva::CapiVersionBlock version{};
        DWORD returned = 0;
        LARGE_INTEGER begin;
        LARGE_INTEGER end;
        QueryPerformanceCounter(&begin);
        const BOOL ok = DeviceIoControl(device, orva::IOCTL_ORVA_CAPI_GET_VERSION, nullptr, 0,
                                        &version, sizeof version, &returned, nullptr);
        QueryPerformanceCounter(&end);
        if (!ok || version.capi_major != orva::kCapiVersion.capi_major) {
            std::printf("FAILED get version (%lu)\n", GetLastError());
            return 1;
        }
        micros.push_back(static_cast<double>(end.QuadPart - begin.QuadPart) * 1e6 /
                         static_cast<double>(frequency.QuadPart));
    }
    CloseHandle(device);
    std::sort(micros.begin(), micros.end());
    std::printf(
        "device control round trip over the bridge: median %.0f us, p99 %.0f us (%d calls)\n",
        micros[micros.size() / 2], micros[micros.size() * 99 / 100], count);
    std::printf("OK\n");
    return 0;
}
