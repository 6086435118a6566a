// The tool host: a small stand-in for the status monitor that runs one
// tool library as the monitor runs it, so that a tool can be tested before
// the monitor exists and alone afterwards. It fills a MonitorContext (its
// own module, the driver's device, a hidden window for the tools'
// messages, the flavour, the driver's lines and their names), maps the
// status file "orvasts.mlg" of the temporary directory under the mutex
// "ISDNORVA_LOG", loads the tool by its file name, calls its export with a
// busy byte of 1 and waits for its completion message and the end of its
// thread; then it sets the busy byte again and unloads the tool. It carries
// the monitor's cursors 104, 107 and 108 for the log viewer.
//
//   tool_host TOOL.DLL EXPORT [LINE] [--script FILE] [--input]
//             [--bundle ID MODE DEVICE-TYPE ENTRY-NAME [--ras-device NAME]
//              [--bundle-name NAME]] [--applications]
//   tool_host ORVALOG.DLL ViewLog --close-rounds N
//
// EXPORT is one of OrvaCfg, ViewLog, LineTest, Download and MlpControl
// (the last with the first multilink entry: bundle 1 unless --bundle
// names it, its mode, the dial-up device's type, "isdn" also marking it
// matched, and the dial-up entry's name; --ras-device names the dial-up
// device, as the monitor takes it from the matched connection, and
// --bundle-name the bundle, "ISDN Line 1" unless given). With
// --script the tool's self-test entry reads its actions from FILE
// (ORVA_TOOL_SCRIPT in its environment) and writes what it found to
// FILE.result, which the host prints after the tool has ended. With --input a line on the
// standard input types Escape to the tool's window, as a person closes it.
// Once the log viewer has ended, its list window's class "LOGLIST" must be
// unregistered.
//
// --close-rounds opens and closes the log viewer N times in a row, loading
// and unloading its library each time as the monitor does, while a thread
// stores records into the status file as fast as the file's mutex lets it
// (a SETUP and a CAPI message by turns, each followed by the viewer's
// event): the reader reads and invalidates, the dialog paints. Each round
// closes it another way (the monitor's WM_VIEWER_CLOSE, a click on Close
// asked of the test as "click X Y", Escape typed, QuitView), after a flood
// of another length; each close must end, with WM_MON_VIEWER_CLOSING and
// then WM_VIEWER_CLOSE posted, the viewer's thread ended and "LOGLIST"
// unregistered. The first round says "shot log-viewer-flood" during the
// flood and waits for a line on the standard input, as the test's shots
// do. The status file is left empty.
//
// With --applications the host counts the CAPI applications the driver
// still takes on its device before it starts the tool and again as the
// completion message comes: the tool has released every application it
// registered when the counts are equal.
#include <windows.h>

#include "orva/win32/redirect.h"

#include "orva/isdnorva_ioctl.h"
#include "orva/monitor.h"
#include "orva/resource_ids.h"
#include "status_file.h"

#include "keys.h"
#include "steps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace orva::monitor;
using orva::win32_test::check;
using orva::win32_test::finish;
using orva::win32_test::type_key;
using orva::win32_test::visible_window;

MonitorContext context{};
BYTE busy = 1;
UINT completion = 0; // the message that ended the tool, 0 while none
// The viewer's messages to the monitor, in the order they came.
bool viewerOpened = false;
bool viewerClosing = false;
bool closingBeforeClose = false;
// The multilink entry MlpControl is given.
struct Bundle {
    std::uint16_t id = 1;
    std::uint8_t mode = 0;
    std::string deviceType;
    std::string entryName;
    std::string deviceName;
    std::string name = "ISDN Line 1";
} bundle;

constexpr DWORD kToolPatienceMs = 60000;
// More than the driver registers at once.
constexpr unsigned kMostApplications = 64;

UINT completion_message(const std::string& entry) {
    if (entry == "OrvaCfg")
        return WM_MON_CONFIG_DONE;
    if (entry == "ViewLog")
        return WM_VIEWER_CLOSE;
    if (entry == "LineTest")
        return WM_MON_LINE_TEST_DONE;
    if (entry == "Download")
        return WM_MON_DOWNLOAD_DONE;
    if (entry == "MlpControl")
        return WM_MON_MLP_DONE;
    return 0;
}

DWORD WINAPI escape_on_input(LPVOID) {
    char said[16];
    if (std::fgets(said, sizeof said, stdin) != nullptr) {
        const HWND tool = visible_window(GetCurrentProcessId()).found;
        check(tool != nullptr && type_key(tool, VK_ESCAPE, kToolPatienceMs),
              "Escape is typed to the tool's window", GetLastError());
    }
    return 0;
}

LRESULT CALLBACK host_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message >= WM_MON_TRAY_NOTIFY && message <= WM_MON_MLP_DONE) {
        std::printf("message 0x%04X %llu %lld\n", message, static_cast<unsigned long long>(wparam),
                    static_cast<long long>(lparam));
        std::fflush(stdout);
        viewerOpened = viewerOpened || message == WM_MON_VIEWER_OPEN;
        viewerClosing = viewerClosing || message == WM_MON_VIEWER_CLOSING;
        if (message == WM_VIEWER_CLOSE) {
            closingBeforeClose = viewerClosing;
        }
        if (message == WM_MON_CONFIG_DONE || message == WM_VIEWER_CLOSE ||
            message == WM_MON_LINE_TEST_DONE || message == WM_MON_DOWNLOAD_DONE ||
            message == WM_MON_MLP_DONE) {
            completion = message;
            PostQuitMessage(0);
        }
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

HANDLE manufacturer(std::uint32_t function, std::uint8_t card, void* output, DWORD length) {
    orva::CardIndexCommand command{};
    command.function = function;
    command.card_index = card;
    DWORD returned = 0;
    return DeviceIoControl(context.device, orva::IOCTL_ORVA_MANUFACTURER, &command, sizeof command,
                           output, length, &returned, nullptr)
               ? context.device
               : nullptr;
}

// How many more applications the driver registers: as many as it takes
// on the host's device, each released again.
unsigned free_applications() {
    std::vector<std::uint32_t> ids;
    for (unsigned i = 0; i < kMostApplications; ++i) {
        orva::CapiRegisterBlock block{};
        block.params = {1024, 1, 2, 128};
        std::uint16_t id = 0;
        DWORD returned = 0;
        if (!DeviceIoControl(context.device, orva::IOCTL_ORVA_CAPI_REGISTER_ID, &block,
                             sizeof block, &id, sizeof id, &returned, nullptr) ||
            returned < sizeof id || id == 0) {
            break;
        }
        ids.push_back(id);
    }
    std::size_t released = 0;
    for (std::uint32_t& id : ids) {
        DWORD returned = 0;
        released += DeviceIoControl(context.device, orva::IOCTL_ORVA_CAPI_RELEASE_ID, &id,
                                    sizeof id, nullptr, 0, &returned, nullptr) != 0;
    }
    check(released == ids.size(), "the counted applications are released", GetLastError());
    return static_cast<unsigned>(ids.size());
}

// What the monitor knows at the start: the driver's lines and their names.
void fill_context(HWND window, DWORD line) {
    context.instance = GetModuleHandleA(nullptr);
    context.monitorWindow = window;
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(&version);
    context.windowsNT = version.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
    context.version = {2, 0, 3, 3, 7};
    context.currentLine = kNoLine;
    // Every category logged, shown, printed and saved, and the log on.
    for (std::size_t row = 0; row < 4; ++row) {
        std::memset(context.logOptions[row], 0x3F, kSlotCount);
    }
    context.logEnable = 1;
    for (Colour& colour : context.slotColours) {
        colour = 0xFFFFFF;
    }
    for (std::size_t p = 0; p < kPaneCount; ++p) {
        context.pollLines[p] = kNoPollLine;
        context.paneChannels[p] = static_cast<std::uint8_t>(p);
    }
    context.paneMap = 0x00201000; // D, B1 and B2 of the first line

    context.device = CreateFileA(orva::kWin32DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (context.device == INVALID_HANDLE_VALUE) {
        return;
    }
    std::uint32_t count = 0;
    if (manufacturer(orva::MANUFACTURER_GET_CARD_NUM, 0, &count, sizeof count) == nullptr) {
        count = 0;
    }
    context.lineCount = count < kMaxLines ? count : kMaxLines;
    for (std::uint32_t i = 0; i < context.lineCount; ++i) {
        char name[16] = {};
        if (manufacturer(orva::MANUFACTURER_GET_CARD_NAME, static_cast<std::uint8_t>(i), name,
                         sizeof name) != nullptr) {
            std::memcpy(context.lineNames[i], name, sizeof name);
            context.lineNames[i][15] = 0;
        }
        context.lineNamed[i] = context.lineNames[i][0] != 0 ? 1 : 0;
        // An active adapter's firmware version (flag 0x01 clear), as the
        // monitor asks for it. The host keeps the line's flags at 0, as
        // its tools' tests were written against.
        std::uint32_t flags = 0;
        std::uint8_t firmware[4] = {};
        if (manufacturer(orva::MANUFACTURER_GET_CARD_INFO, static_cast<std::uint8_t>(i), &flags,
                         sizeof flags) != nullptr &&
            (flags & 0x01) == 0 &&
            manufacturer(orva::MANUFACTURER_GET_FIRMWARE, static_cast<std::uint8_t>(i), firmware,
                         sizeof firmware) != nullptr) {
            std::memcpy(context.firmware[i], firmware, 3);
        }
        // The driver's instance i logs into slot i, as the monitor finds it.
        context.slotLines[i] = static_cast<std::uint8_t>(i + 1);
        context.namedLineCount += context.lineNamed[i];
    }
    if (line >= 1 && line <= context.lineCount) {
        context.currentLine = line - 1;
        context.pollLines[0] = static_cast<std::uint8_t>(line - 1);
        context.pollCount = 1;
        for (std::size_t p = 0; p < kPaneCount; ++p) {
            context.paneLines[p] = static_cast<std::uint8_t>(line - 1);
        }
    }
}

// The status file, mapped whole; a header that is not one is renewed.
bool map_status_file(HANDLE& mutex, HANDLE& file, HANDLE& mapping) {
    char folder[MAX_PATH] = {};
    GetTempPathA(sizeof folder, folder);
    const std::string path = std::string(folder) + kStatusFileName;
    mutex = CreateMutexA(nullptr, TRUE, kStatusMutexName);
    file =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mutex == nullptr || file == INVALID_HANDLE_VALUE) {
        return false;
    }
    mapping = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0,
                                 static_cast<DWORD>(kStatusMappingSize), nullptr);
    void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
    if (view == nullptr) {
        return false;
    }
    context.statusHeader = static_cast<StatusFileHeader*>(view);
    context.statusRing = static_cast<std::uint8_t*>(view) + kStatusHeaderSize;
    if (context.statusHeader->magic != kStatusMagic) {
        std::memset(view, 0, kStatusHeaderSize);
        context.statusHeader->magic = kStatusMagic;
        context.statusHeader->nextSequence = 1;
    }
    ReleaseMutex(mutex);
    return true;
}

// Calls the export as the monitor does; the thread handle, or nothing.
HANDLE start_tool(HMODULE tool, const std::string& entry, DWORD line) {
    HANDLE thread = nullptr;
    FARPROC address = GetProcAddress(tool, entry.c_str());
    void* function = reinterpret_cast<void*>(address);
    if (function == nullptr) {
        return nullptr;
    }
    if (entry == "OrvaCfg") {
        return reinterpret_cast<OrvaCfgEntry>(function)(context.monitorWindow, context.device,
                                                        &busy, &context, &thread)
                   ? thread
                   : nullptr;
    }
    if (entry == "ViewLog") {
        return reinterpret_cast<ViewLogEntry>(function)(&context, &thread) != nullptr ? thread
                                                                                      : nullptr;
    }
    if (entry == "LineTest") {
        return reinterpret_cast<LineTestEntry>(function)(context.monitorWindow, context.device,
                                                         &busy, line, &thread)
                   ? thread
                   : nullptr;
    }
    if (entry == "Download") {
        char name[16] = {};
        if (line >= 1 && line <= kMaxLines) {
            std::memcpy(name, context.lineNames[line - 1], sizeof name);
        }
        const DWORD variant =
            line >= 1 && line <= kMaxLines ? (context.lineFlags[line - 1] >> 2) & 1 : 0;
        return reinterpret_cast<DownloadEntry>(function)(context.monitorWindow, context.device,
                                                         &busy, line, name, variant, &thread)
                   ? thread
                   : nullptr;
    }
    if (entry == "MlpControl") {
        MultilinkEntry& first = context.multilink[0];
        first.bundleId = bundle.id;
        first.mode = bundle.mode;
        std::snprintf(first.rasDeviceType, sizeof first.rasDeviceType, "%s",
                      bundle.deviceType.c_str());
        std::snprintf(first.rasEntryName, sizeof first.rasEntryName, "%s",
                      bundle.entryName.c_str());
        std::snprintf(first.rasDeviceName, sizeof first.rasDeviceName, "%s",
                      bundle.deviceName.c_str());
        std::snprintf(first.bundleName, sizeof first.bundleName, "%s", bundle.name.c_str());
        first.matchedIsdn = bundle.deviceType == "isdn" ? 1 : 0;
        context.multilinkCount = 1;
        return reinterpret_cast<MlpControlEntry>(function)(&context, &first, &busy, &thread);
    }
    return nullptr;
}

// Whether the class "LOGLIST" of the viewer's library is still registered.
bool list_class_registered(HMODULE tool) {
    WNDCLASSA list_class{};
    return GetClassInfoA(tool, "LOGLIST", &list_class) != FALSE;
}

// Handles the host window's messages until `done` holds (true) or the
// patience is over (false).
template <typename Done> bool pump_until(Done done, DWORD patience) {
    const ULONGLONG begun = GetTickCount64();
    for (;;) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message != WM_QUIT) {
                DispatchMessageA(&message);
            }
        }
        if (done()) {
            return true;
        }
        if (GetTickCount64() - begun >= patience) {
            return false;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

// A line on the standard input: the test's answer to a request.
void await_answer() {
    char said[16];
    if (std::fgets(said, sizeof said, stdin) == nullptr) {
        said[0] = 0;
    }
}

// The records of the flood: a SETUP (the log viewer step's) and a CONNECT_REQ.
constexpr std::uint8_t kFloodSetup[] = {0x00, 0x81, 0x00, 0x00, 0x08, 0x01, 0x01, 0x05, 0xA1,
                                        0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x83, 0x6C,
                                        0x06, 0x01, 0x80, 0x34, 0x38, 0x30, 0x30, 0x70, 0x05,
                                        0xC1, 0x34, 0x39, 0x30, 0x30, 0x7D, 0x02, 0x91, 0x81};
constexpr std::uint8_t kFloodCapi[] = {0x12, 0x00, 0x01, 0x00, 0x02, 0x80, 0x07, 0x00, 0x01,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

struct Flood {
    HANDLE mutex;
    HANDLE event; // the viewer's new-records event
    volatile LONG stop;
    volatile LONG records;
};

DWORD WINAPI flood_records(LPVOID argument) {
    Flood& flood = *static_cast<Flood*>(argument);
    const StatusView view{context.statusHeader, context.statusRing};
    for (LONG n = 0; flood.stop == 0; ++n) {
        const bool setup = n % 2 == 0;
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        StatusRecordFields fields{};
        fields.type = setup ? 1 : 2;
        fields.category = setup ? kCategoryD : kCategoryCapi;
        fields.timeStamp = {now.dwLowDateTime, now.dwHighDateTime};
        fields.length = setup ? sizeof kFloodSetup : sizeof kFloodCapi;
        fields.secondLength = setup ? sizeof kFloodSetup : kFloodCapi[0];
        WaitForSingleObject(flood.mutex, INFINITE);
        StoreStatusRecord(view, fields, setup ? kFloodSetup : kFloodCapi);
        ReleaseMutex(flood.mutex);
        SetEvent(flood.event);
        InterlockedIncrement(&flood.records);
    }
    return 0;
}

DWORD WINAPI quit_view(LPVOID function) {
    reinterpret_cast<void(WINAPI*)()>(function)();
    return 0;
}

enum class CloseBy { monitor, mouse, escape, quit };
constexpr const char* kCloseNames[] = {"the monitor's WM_VIEWER_CLOSE", "a click on Close",
                                       "Escape", "QuitView"};

// One round: the viewer opened, flooded for `flood_ms`, closed `by`; false
// when it did not end (its library then stays loaded).
bool close_round(const char* library, int round, CloseBy by, DWORD flood_ms, HANDLE mutex) {
    char step[160];
    const char* how = kCloseNames[static_cast<int>(by)];
    HMODULE tool = LoadLibraryA(library);
    const auto view_log = tool != nullptr ? reinterpret_cast<ViewLogEntry>(reinterpret_cast<void*>(
                                                GetProcAddress(tool, "ViewLog")))
                                          : nullptr;
    const auto quit = tool != nullptr ? GetProcAddress(tool, "QuitView") : nullptr;
    std::snprintf(step, sizeof step, "round %d: the viewer's library and its exports", round);
    check(view_log != nullptr && quit != nullptr, step, GetLastError());
    if (view_log == nullptr || quit == nullptr) {
        return false;
    }
    completion = 0;
    viewerOpened = viewerClosing = closingBeforeClose = false;
    HANDLE thread = nullptr;
    HANDLE event = view_log(&context, &thread);
    HWND dialog = nullptr;
    const auto viewer_shown = [&] {
        dialog = static_cast<HWND>(context.viewerWindow);
        return dialog != nullptr && IsWindowVisible(dialog) &&
               FindWindowExA(dialog, nullptr, "LOGLIST", nullptr) != nullptr;
    };
    const bool shown = event != nullptr && pump_until(viewer_shown, kToolPatienceMs);
    std::snprintf(step, sizeof step, "round %d: the viewer is shown with its list", round);
    check(shown, step);
    Flood flood{mutex, event, 0, 0};
    HANDLE writer =
        event != nullptr ? CreateThread(nullptr, 0, flood_records, &flood, 0, nullptr) : nullptr;
    pump_until([] { return false; }, flood_ms);
    if (round == 1 && shown) {
        std::printf("shot log-viewer-flood\n");
        std::fflush(stdout);
        await_answer();
    }
    const LONG before = flood.records;
    const ULONGLONG begun = GetTickCount64();
    HANDLE quitter = nullptr;
    if (shown) {
        switch (by) {
        case CloseBy::monitor:
            PostMessageA(dialog, WM_VIEWER_CLOSE, 0, 0);
            break;
        case CloseBy::mouse: {
            RECT r{};
            GetWindowRect(GetDlgItem(dialog, IDC_VIEWER_CLOSE), &r);
            std::printf("click %ld %ld\n", (r.left + r.right) / 2, (r.top + r.bottom) / 2);
            std::fflush(stdout);
            await_answer();
            break;
        }
        case CloseBy::escape:
            type_key(dialog, VK_ESCAPE, kToolPatienceMs);
            break;
        case CloseBy::quit:
            quitter =
                CreateThread(nullptr, 0, quit_view, reinterpret_cast<void*>(quit), 0, nullptr);
            break;
        }
    }
    const bool closed =
        shown && pump_until([] { return completion == WM_VIEWER_CLOSE; }, kToolPatienceMs / 2);
    const unsigned long took = static_cast<unsigned long>(GetTickCount64() - begun);
    const bool ended = thread != nullptr && WaitForSingleObject(thread, 5000) == WAIT_OBJECT_0;
    const bool returned = quitter == nullptr || WaitForSingleObject(quitter, 5000) == WAIT_OBJECT_0;
    InterlockedExchange(&flood.stop, 1);
    if (writer != nullptr) {
        WaitForSingleObject(writer, INFINITE);
        CloseHandle(writer);
    }
    std::printf("round %d (%s after %lu ms of flood): closed in %lu ms, %ld records before the "
                "close and %ld during it\n",
                round, how, static_cast<unsigned long>(flood_ms), took, before,
                flood.records - before);
    std::snprintf(step, sizeof step,
                  "round %d: %s ends the viewer, WM_MON_VIEWER_CLOSING then WM_VIEWER_CLOSE posted",
                  round, how);
    check(closed && viewerOpened && closingBeforeClose, step, took);
    std::snprintf(step, sizeof step, "round %d: the viewer's thread%s ended", round,
                  quitter != nullptr ? " and QuitView" : "");
    check(ended && returned, step);
    std::snprintf(step, sizeof step, "round %d: \"LOGLIST\" unregistered", round);
    check(!list_class_registered(tool), step);
    if (thread != nullptr) {
        CloseHandle(thread);
    }
    if (quitter != nullptr) {
        CloseHandle(quitter);
    }
    if (event != nullptr) {
        CloseHandle(event);
    }
    if (!closed || !ended || !returned) {
        return false;
    }
    FreeLibrary(tool);
    return true;
}

int close_rounds(const char* library, int rounds, HANDLE mutex) {
    static const DWORD kFloodMs[] = {300, 0, 150, 600, 50, 400, 100, 250};
    for (int round = 1; round <= rounds; ++round) {
        const CloseBy by = static_cast<CloseBy>((round - 1) % 4);
        if (!close_round(library, round, by, kFloodMs[(round - 1) % 8], mutex)) {
            break;
        }
    }
    WaitForSingleObject(mutex, INFINITE);
    RenewStatusHeader(context.statusHeader);
    ReleaseMutex(mutex);
    return finish();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || completion_message(argv[2]) == 0) {
        std::printf("usage: tool_host TOOL.DLL OrvaCfg|ViewLog|LineTest|Download|MlpControl "
                    "[LINE] [--script FILE] [--input] [--close-rounds N]\n");
        return 2;
    }
    const std::string entry = argv[2];
    DWORD line = 0;
    std::string script;
    bool input = false;
    bool applications = false;
    int rounds = 0;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--input") == 0) {
            input = true;
        } else if (std::strcmp(argv[i], "--applications") == 0) {
            applications = true;
        } else if (std::strcmp(argv[i], "--close-rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
            script = argv[++i];
        } else if (std::strcmp(argv[i], "--bundle") == 0 && i + 4 < argc) {
            bundle.id = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
            bundle.mode = static_cast<std::uint8_t>(std::strtoul(argv[++i], nullptr, 10));
            bundle.deviceType = argv[++i];
            bundle.entryName = argv[++i];
        } else if (std::strcmp(argv[i], "--ras-device") == 0 && i + 1 < argc) {
            bundle.deviceName = argv[++i];
        } else if (std::strcmp(argv[i], "--bundle-name") == 0 && i + 1 < argc) {
            bundle.name = argv[++i];
        } else {
            line = std::strtoul(argv[i], nullptr, 10);
        }
    }
    if (!script.empty()) {
        SetEnvironmentVariableA("ORVA_TOOL_SCRIPT", script.c_str());
        DeleteFileA((script + ".result").c_str());
    }
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = host_window;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = "ORVA tool host";
    RegisterClassA(&window_class);
    HWND window = CreateWindowExA(0, window_class.lpszClassName, "ORVA tool host", WS_POPUP, 0, 0,
                                  0, 0, nullptr, nullptr, window_class.hInstance, nullptr);
    check(window != nullptr, "the host's window", GetLastError());
    fill_context(window, line);
    std::printf("lines %u, named %u, device %s\n", context.lineCount, context.namedLineCount,
                context.device != INVALID_HANDLE_VALUE ? "open" : "missing");
    HANDLE mutex = nullptr;
    HANDLE file = nullptr;
    HANDLE mapping = nullptr;
    check(map_status_file(mutex, file, mapping), "the status file mapped", GetLastError());
    check(LoadCursorA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(104)) != nullptr &&
              LoadCursorA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(107)) != nullptr &&
              LoadCursorA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(108)) != nullptr,
          "the monitor's cursors");
    if (rounds > 0 && entry == "ViewLog") {
        return close_rounds(argv[1], rounds, mutex);
    }

    const unsigned free_before = applications ? free_applications() : 0;
    HMODULE tool = LoadLibraryA(argv[1]);
    check(tool != nullptr, "the tool loads", GetLastError());
    HANDLE thread = tool != nullptr ? start_tool(tool, entry, line) : nullptr;
    check(thread != nullptr, "the tool's thread started", GetLastError());
    if (thread != nullptr && input) {
        CloseHandle(CreateThread(nullptr, 0, escape_on_input, nullptr, 0, nullptr));
    }
    if (thread != nullptr) {
        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) {
            DispatchMessageA(&message);
        }
        check(completion == completion_message(entry), "the tool's completion message", completion);
        if (applications) {
            const unsigned free_after = free_applications();
            std::printf("applications the driver takes: %u before the tool, %u after it\n",
                        free_before, free_after);
            check(free_before > 0 && free_after == free_before,
                  "the tool released its applications before its completion message");
        }
        check(WaitForSingleObject(thread, kToolPatienceMs) == WAIT_OBJECT_0,
              "the tool's thread ended");
        // The multilink control sets its busy byte back itself as it ends.
        check(entry == "ViewLog" || busy == (entry == "MlpControl" ? 1 : 0),
              "the tool cleared its busy byte", busy);
        if (entry == "ViewLog") {
            check(!list_class_registered(tool), "the class \"LOGLIST\" unregistered");
        }
        CloseHandle(thread);
    }
    busy = 1;
    if (tool != nullptr) {
        FreeLibrary(tool);
    }
    if (!script.empty()) {
        std::ifstream result(script + ".result");
        check(result.good(), "the tool's self-test result");
        bool passed = result.good();
        for (std::string text; std::getline(result, text);) {
            std::printf("result: %s\n", text.c_str());
            passed = passed && text.rfind("FAILED", 0) != 0;
        }
        check(passed, "every step of the tool's self-test passed");
    }
    if (context.device != INVALID_HANDLE_VALUE) {
        CloseHandle(context.device);
    }
    UnmapViewOfFile(context.statusHeader);
    CloseHandle(mapping);
    CloseHandle(file);
    CloseHandle(mutex);
    DestroyWindow(window);
    return finish();
}
