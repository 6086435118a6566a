// A stand-in for a tool the tray loads by name (built as the line test's
// library, orvalt.dll, into the tray's own folder): what it does comes from
// the file that ORVA_TRAY_TOOL names, read at each start. "refuse": the
// entry point returns 0 and starts nothing. "hold MS": the thread clears
// the busy byte, waits until the test sets the event "OrvaTrayRelease",
// posts the line test's completion message and runs on for MS ms before it
// returns, so that the monitor finds it still running.
#include <windows.h>

#include "orva/monitor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace orva::monitor;

struct Start {
    HWND monitor;
    BYTE* busy;
    DWORD linger;
};
Start start;

DWORD WINAPI tool_thread(LPVOID) {
    *start.busy = 0;
    HANDLE release = CreateEventA(nullptr, FALSE, FALSE, "OrvaTrayRelease");
    WaitForSingleObject(release, 60000);
    CloseHandle(release);
    PostMessageA(start.monitor, WM_MON_LINE_TEST_DONE, 0, 0);
    Sleep(start.linger);
    return 0;
}

} // namespace

extern "C" __declspec(dllexport) BOOL WINAPI
    LineTest(HWND monitor, HANDLE, BYTE* busy, DWORD, HANDLE* thread) {
    char path[MAX_PATH] = {};
    char what[64] = {};
    if (GetEnvironmentVariableA("ORVA_TRAY_TOOL", path, sizeof path) > 0) {
        if (std::FILE* file = std::fopen(path, "rb")) {
            if (std::fgets(what, sizeof what, file) == nullptr) {
                what[0] = 0;
            }
            std::fclose(file);
        }
    }
    if (std::strncmp(what, "refuse", 6) == 0) {
        return FALSE;
    }
    start.monitor = monitor;
    start.busy = busy;
    start.linger = std::strncmp(what, "hold ", 5) == 0 ? std::strtoul(what + 5, nullptr, 10) : 0;
    *thread = CreateThread(nullptr, 0, tool_thread, nullptr, 0, nullptr);
    return *thread != nullptr;
}
