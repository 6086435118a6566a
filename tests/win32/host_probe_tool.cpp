// A tool library for the tool host's test, exported as the line test and
// the configuration applet are: its thread clears the busy byte, checks what
// the host handed it (the device handle works, the line, the shared block
// and its status file), runs the self-test script the environment names
// (ORVA_TOOL_SCRIPT: "line N" and "name TEXT" lines, what it expects) into
// the script's result file, and posts its completion message.
#include <windows.h>

#include "orva/win32/redirect.h"

#include "orva/isdnorva_ioctl.h"
#include "orva/manufacturer.h"
#include "orva/monitor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using namespace orva::monitor;

struct Start {
    HWND monitor = nullptr;
    HANDLE device = nullptr;
    BYTE* busy = nullptr;
    DWORD line = 0;
    MonitorContext* context = nullptr;
    UINT done = 0;
};
Start start;

DWORD WINAPI tool_thread(LPVOID) {
    *start.busy = 0;
    std::string results;
    const auto step = [&results](bool ok, const std::string& what) {
        results += (ok ? "ok " : "FAILED ") + what + "\n";
    };
    char manufacturer[64] = {};
    DWORD returned = 0;
    std::uint32_t controller = 0;
    step(DeviceIoControl(start.device, orva::IOCTL_ORVA_CAPI_GET_MANUFACTURER, &controller,
                         sizeof controller, manufacturer, sizeof manufacturer, &returned,
                         nullptr) &&
             std::strncmp(manufacturer, orva::kManufacturerText, 8) == 0,
         "the monitor's device handle works in the tool");
    if (start.context != nullptr) {
        step(start.context->monitorWindow == start.monitor && start.context->device == start.device,
             "the shared block names the monitor's window and device");
        step(start.context->statusHeader != nullptr &&
                 start.context->statusHeader->magic == kStatusMagic &&
                 start.context->statusRing ==
                     reinterpret_cast<std::uint8_t*>(start.context->statusHeader) +
                         kStatusHeaderSize,
             "the status file is mapped");
    }
    // The host sets it after its start, which the C library's copy of the
    // environment does not see.
    char script[MAX_PATH] = {};
    if (GetEnvironmentVariableA("ORVA_TOOL_SCRIPT", script, sizeof script) > 0) {
        std::ifstream in(script);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("line ", 0) == 0) {
                step(start.line == std::strtoul(line.c_str() + 5, nullptr, 10), line);
            } else if (line.rfind("name ", 0) == 0 && start.context != nullptr) {
                step(start.context->lineCount >= 1 && line.substr(5) == start.context->lineNames[0],
                     line);
            } else if (!line.empty()) {
                step(false, "an action this tool does not know: " + line);
            }
        }
        std::ofstream(std::string(script) + ".result") << results;
    }
    PostMessageA(start.monitor, start.done, 0, 0);
    return 0;
}

BOOL begin(HANDLE* thread) {
    *thread = CreateThread(nullptr, 0, tool_thread, nullptr, 0, nullptr);
    return *thread != nullptr;
}

} // namespace

extern "C" __declspec(dllexport) BOOL WINAPI
    LineTest(HWND monitor, HANDLE device, BYTE* busy, DWORD line, HANDLE* thread) {
    start = {monitor, device, busy, line, nullptr, WM_MON_LINE_TEST_DONE};
    return begin(thread);
}

extern "C" __declspec(dllexport) BOOL WINAPI
    OrvaCfg(HWND monitor, HANDLE device, BYTE* busy, MonitorContext* context, HANDLE* thread) {
    start = {monitor, device, busy, 0, context, WM_MON_CONFIG_DONE};
    return begin(thread);
}
