/* orvamon, the status monitor: the Win32 shell around the portable status
   ring, record dispatch and start-up decisions (status_file.h, records.h,
   startup.h).

   Threads. The main thread runs the hidden dialog 700, which only ends the
   program; the tray thread runs the tray dialog 704; the status reader
   thread, started by the tray dialog, opens the driver (again every second
   while it is missing), opens its log (again every second while it is
   refused), keeps one log read pending and hands each record to the
   dispatch. The MonitorContext is module-level and shared without a lock;
   the status file's header and ring are guarded by the mutex
   "ISDNORVA_LOG".

   Requests. Every request but the log read carries an OVERLAPPED of the
   calling thread's own (on its stack) with the control event; should one
   ever pend, the caller waits for it before it reads the output. */
#include <windows.h>

#include "orva/win32/redirect.h"

#include <cstdio>
#include <cstring>
#include <span>

#include "orva/isdnorva_ioctl.h"
#include "orva/monitor.h"
#include "orva/registry_names.h"
#include "orva/resource_ids.h"
#include "orvarc.h"
#include "records.h"
#include "startup.h"
#include "status_file.h"

using namespace orva::monitor;

namespace {

MonitorContext context;
CommandLine commandLine;
HANDLE instanceMutex;
HANDLE statusMutex;
HANDLE statusFile;
HANDLE statusMapping;
HANDLE readerEvent;
HANDLE controlEvent;
HANDLE viewerEvent; /* the log viewer's new-records event, once it runs */
HWND hiddenWindow;
volatile LONG running;
volatile LONG logOpen;

constexpr DWORD RETRY_MS = 1000;
constexpr DWORD OVERFLOW_PAUSE_MS = 100;
constexpr DWORD VIEWER_POLL_MS = 500;
constexpr DWORD LOG_READ_SIZE = 4096;
constexpr int TEXT_SIZE = 200;
constexpr const char* USAGE_TEXT = "[f][n][W|L]";
constexpr const char* USAGE_CAPTION = "Information";
constexpr const char* INSTANCE_MUTEX = "QEV100-LOG";
constexpr const char* CLASS_NAME = "RIDADAZ";
constexpr int CLASS_EXTRA_BYTES = 30;
constexpr const char* CLASS_KEY_2000 =
    "System\\CurrentControlSet\\Control\\Class\\{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";
constexpr const char* CLASS_KEY_98 = "System\\CurrentControlSet\\Services\\Class\\ISDNOrva";
constexpr Colour WHITE = 0xFFFFFF;
constexpr orva::CapiVersionBlock DEFAULT_VERSION = {2, 0, 3, 3, 7};

/* ---- texts ----------------------------------------------------------- */

void ShowText(UINT id, UINT captionId, UINT type) {
    char text[TEXT_SIZE];
    char caption[TEXT_SIZE];
    RcLoadString(id, text, sizeof text);
    if (captionId != 0) {
        RcLoadString(captionId, caption, sizeof caption);
    }
    MessageBoxA(nullptr, text, captionId != 0 ? caption : nullptr, type);
}

FileTime NowFileTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return {now.dwLowDateTime, now.dwHighDateTime};
}

/* ---- the device --------------------------------------------------------- */

bool DeviceOpen() {
    return context.device != nullptr && context.device != INVALID_HANDLE_VALUE;
}

/* One request on the device with the control event; false when it failed
   or the device is not open. */
bool Control(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
             DWORD* returned = nullptr) {
    if (!DeviceOpen()) {
        return false;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = controlEvent;
    DWORD got = 0;
    BOOL ok = DeviceIoControl(context.device, code, const_cast<void*>(input), inputLength, output,
                              outputLength, &got, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(context.device, &overlapped, &got, TRUE);
    }
    if (returned != nullptr) {
        *returned = got;
    }
    return ok != FALSE;
}

bool Manufacturer(const void* command, void* output = nullptr, DWORD outputLength = 0) {
    return Control(orva::IOCTL_ORVA_MANUFACTURER, command, orva::kManufacturerCommandSize, output,
                   outputLength);
}

bool CardRequest(std::uint32_t function, std::uint32_t line, void* output, DWORD outputLength) {
    orva::CardIndexCommand command{};
    command.function = function;
    command.card_index = static_cast<std::uint8_t>(line);
    return Manufacturer(&command, output, outputLength);
}

void ReadVersion() {
    std::uint8_t input[4] = {};
    orva::CapiVersionBlock version;
    if (Control(orva::IOCTL_ORVA_CAPI_GET_VERSION, input, sizeof input, &version, sizeof version)) {
        context.version = version;
    }
}

bool LogOpen() {
    if (logOpen) {
        return true;
    }
    orva::LogOpenCommand command{};
    command.function = orva::MANUFACTURER_LOG_OPEN;
    command.record_size = commandLine.recordSize;
    InterlockedExchange(&logOpen, 1);
    if (!Manufacturer(&command)) {
        InterlockedExchange(&logOpen, 0);
        return false;
    }
    return true;
}

void LogClose() {
    if (!logOpen) {
        return;
    }
    orva::CardIndexCommand command{};
    command.function = orva::MANUFACTURER_LOG_CLOSE;
    Manufacturer(&command);
    InterlockedExchange(&logOpen, 0);
}

void SendLogEnable(std::uint8_t on) {
    if (!logOpen) {
        return;
    }
    orva::LogEnableCommand command{};
    command.function = orva::MANUFACTURER_LOG_ENABLE;
    command.on = on;
    Manufacturer(&command);
}

void SendLogOption() {
    if (!logOpen) {
        return;
    }
    orva::LogOptionCommand command{};
    command.function = orva::MANUFACTURER_LOG_OPTION;
    std::memcpy(command.options, context.logOptions[0], sizeof command.options);
    Manufacturer(&command);
}

class DriverLines : public LineSource {
  public:
    std::optional<std::uint32_t> Count() override {
        orva::CardIndexCommand command{};
        command.function = orva::MANUFACTURER_GET_CARD_NUM;
        std::uint32_t count = 0;
        return Manufacturer(&command, &count, sizeof count) ? std::optional(count) : std::nullopt;
    }
    std::optional<std::uint8_t> Instance(std::uint32_t line) override {
        std::uint32_t instance = 0;
        return CardRequest(orva::MANUFACTURER_GET_CARD_INSTANCE, line, &instance, sizeof instance)
                   ? std::optional(static_cast<std::uint8_t>(instance))
                   : std::nullopt;
    }
    bool Name(std::uint32_t line, char name[16]) override {
        return CardRequest(orva::MANUFACTURER_GET_CARD_NAME, line, name, 16);
    }
    std::optional<std::uint32_t> Flags(std::uint32_t line) override {
        std::uint32_t flags = 0;
        return CardRequest(orva::MANUFACTURER_GET_CARD_INFO, line, &flags, sizeof flags)
                   ? std::optional(flags)
                   : std::nullopt;
    }
    bool Firmware(std::uint32_t line, std::uint8_t firmware[3]) override {
        std::uint8_t answer[4] = {};
        if (!CardRequest(orva::MANUFACTURER_GET_FIRMWARE, line, answer, sizeof answer)) {
            return false;
        }
        std::memcpy(firmware, answer, 3);
        return true;
    }
};

void EnumerateDriverLines() {
    DriverLines lines;
    EnumerateLines(&context, lines);
}

void OpenDriver() {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    context.device = CreateFileA(orva::kWin32DevicePath, GENERIC_READ | GENERIC_WRITE, 0,
                                 &inheritable, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    context.lineCount = 0;
    if (!DeviceOpen()) {
        return;
    }
    ReadVersion();
    EnumerateDriverLines();
    ChooseCurrentLine(&context);
}

/* ---- the log options in the registry -------------------------------- */

const char* ClassKey() {
    return context.windowsNT ? CLASS_KEY_2000 : CLASS_KEY_98;
}

class RegistryOptions : public LogOptionSource {
  public:
    bool Open(std::uint8_t instance) override {
        char path[MAX_PATH];
        std::snprintf(path, sizeof path, "%s\\%04d\\Properties", ClassKey(), instance);
        return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key_) == ERROR_SUCCESS;
    }
    std::optional<std::uint32_t> Read(const char* name) override {
        DWORD value = 0;
        DWORD type = 0;
        DWORD size = sizeof value;
        if (RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
                ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof value) {
            return std::nullopt;
        }
        return value;
    }
    void Close() override { RegCloseKey(key_); }

  private:
    HKEY key_ = nullptr;
};

void LoadDriverLogOptions() {
    RegistryOptions options;
    LoadLogOptions(&context, options);
}

void WriteLogEnable(std::uint8_t on) {
    HKEY key;
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, ClassKey(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, &key, &disposition) != ERROR_SUCCESS) {
        return;
    }
    const DWORD value = on != 0 ? 1 : 0;
    RegSetValueExA(key, orva::registry_names::kLogEnable.narrow, 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegFlushKey(key);
    RegCloseKey(key);
}

std::uint8_t ReadLogEnable() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ClassKey(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return 0;
    }
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    const LONG status = RegQueryValueExA(key, orva::registry_names::kLogEnable.narrow, nullptr,
                                         &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        WriteLogEnable(1);
        return 1;
    }
    return static_cast<std::uint8_t>(value);
}

/* ---- the status file --------------------------------------------------- */

StatusView View() {
    return {context.statusHeader, context.statusRing};
}

StatusRecord* AppendStatusRecord(std::uint8_t type, const std::uint8_t* data, std::uint8_t slot,
                                 std::uint8_t category, const FileTime* timeStamp,
                                 std::uint16_t length, std::uint16_t secondLength,
                                 std::uint8_t direction, HANDLE mutex);

/* A text of the monitor's own: type 6, slot 15, category 0x80, the NUL
   stored. */
void AppendMonitorText(const char* text, HANDLE mutex) {
    const FileTime now = NowFileTime();
    const auto length = static_cast<std::uint16_t>(std::strlen(text) + 1);
    AppendStatusRecord(static_cast<std::uint8_t>(orva::LogRecordType::LOGREC_SYSTEM),
                       reinterpret_cast<const std::uint8_t*>(text), MONITOR_SLOT, kCategorySystem,
                       &now, length, length, 0, mutex);
}

/* The note that a damaged ring was cut or emptied. */
void AppendRepairText(std::uint32_t kept, HANDLE mutex) {
    char format[TEXT_SIZE];
    char text[TEXT_SIZE];
    RcLoadString(IDS_STATUS_FILE_REPAIRED, format, sizeof format);
    wsprintfA(text, format, static_cast<int>(kept));
    AppendMonitorText(text, mutex);
}

StatusRecord* AppendStatusRecord(std::uint8_t type, const std::uint8_t* data, std::uint8_t slot,
                                 std::uint8_t category, const FileTime* timeStamp,
                                 std::uint16_t length, std::uint16_t secondLength,
                                 std::uint8_t direction, HANDLE mutex) {
    WaitForSingleObject(mutex, INFINITE);
    StatusRecordFields fields{};
    fields.type = type;
    fields.slot = slot;
    fields.category = category;
    fields.direction = direction;
    fields.timeStamp = *timeStamp;
    fields.length = length;
    fields.secondLength = secondLength;
    bool renewed = false;
    StatusRecord* record = StoreStatusRecord(View(), fields, data, &renewed);
    if (renewed) {
        /* Someone else wrote the ring while it was ours: it was emptied. */
        AppendRepairText(0, mutex);
    }
    ReleaseMutex(mutex);
    return record;
}

/* The previous run's times and count: text 116, both times in local time. */
void AppendRunText(const StatusFileHeader* header, HANDLE mutex) {
    SYSTEMTIME opened{};
    SYSTEMTIME newest{};
    const FILETIME times[2] = {{header->openTime.low, header->openTime.high},
                               {header->newestTime.low, header->newestTime.high}};
    SYSTEMTIME* out[2] = {&opened, &newest};
    for (int i = 0; i < 2; ++i) {
        FILETIME local;
        if (FileTimeToLocalFileTime(&times[i], &local)) {
            FileTimeToSystemTime(&local, out[i]);
        }
    }
    char format[TEXT_SIZE];
    char text[TEXT_SIZE];
    RcLoadString(IDS_STATUS_FILE_OPENED, format, sizeof format);
    wsprintfA(text, format, opened.wYear, opened.wMonth, opened.wDay, opened.wHour, opened.wMinute,
              opened.wSecond, newest.wYear, newest.wMonth, newest.wDay, newest.wHour,
              newest.wMinute, newest.wSecond, static_cast<int>(header->runCount));
    AppendMonitorText(text, mutex);
}

bool OpenStatusFile() {
    bool fresh = commandLine.fresh;
    char folder[MAX_PATH];
    const DWORD folderLength = GetTempPathA(sizeof folder, folder);
    if (folderLength == 0 || folderLength + std::strlen(kStatusFileName) >= sizeof folder) {
        return false;
    }
    char path[MAX_PATH];
    std::snprintf(path, sizeof path, "%s%s", folder, kStatusFileName);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    statusMutex = CreateMutexA(&inheritable, TRUE, kStatusMutexName);
    if (statusMutex == nullptr) {
        return false;
    }
    statusFile = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (statusFile == INVALID_HANDLE_VALUE) {
        ShowText(IDS_STATUS_FILE_FAILED, 0, MB_OK);
        CloseHandle(statusMutex);
        return false;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        fresh = true;
    }
    statusMapping = CreateFileMappingA(statusFile, nullptr, PAGE_READWRITE, 0,
                                       static_cast<DWORD>(kStatusMappingSize), nullptr);
    if (statusMapping == nullptr) {
        CloseHandle(statusMutex);
        CloseHandle(statusFile);
        ShowText(IDS_STATUS_MAPPING_FAILED, 0, MB_OK);
        return false;
    }
    void* view = MapViewOfFile(statusMapping, FILE_MAP_WRITE, 0, 0, 0);
    if (view == nullptr) {
        CloseHandle(statusMutex);
        CloseHandle(statusFile);
        CloseHandle(statusMapping);
        ShowText(IDS_STATUS_VIEW_FAILED, 0, MB_OK);
        return false;
    }
    context.statusHeader = static_cast<StatusFileHeader*>(view);
    context.statusRing = static_cast<std::uint8_t*>(view) + kStatusHeaderSize;
    const OpenedRing opened = PrepareStatusRing(View(), fresh);
    if (!opened.renewed) {
        if (context.statusHeader->runCount != 0) {
            AppendRunText(context.statusHeader, statusMutex);
        }
        if (opened.check.outcome != RingCheck::sound) {
            AppendRepairText(opened.check.records, statusMutex);
        }
    }
    context.statusHeader->viewerOffset = 0;
    context.statusHeader->runCount = 0;
    context.statusHeader->openTime = NowFileTime();
    FlushViewOfFile(view, 0);
    ReleaseMutex(statusMutex);
    return true;
}

void CloseStatusFile() {
    context.statusHeader->newestTime = NowFileTime();
    CloseHandle(statusMutex);
    FlushViewOfFile(context.statusHeader, 0);
    CloseHandle(statusFile);
    CloseHandle(statusMapping);
}

/* ---- the status reader thread -------------------------------------- */

/* An adapter came or went, or one was renamed. */
void AdapterListChanged(HANDLE mutex) {
    if (context.viewerWindow != nullptr) {
        context.viewerQuit = 1;
        PostMessageA(context.viewerWindow, WM_QUIT, 0, 0);
        while (context.viewerWindow != nullptr) {
            Sleep(VIEWER_POLL_MS);
        }
    }
    WaitForSingleObject(mutex, INFINITE);
    for (Colour& colour : context.slotColours) {
        colour = WHITE;
    }
    EnumerateDriverLines();
    ChooseCurrentLine(&context);
    LoadDriverLogOptions();
    SendLogOption();
    ReleaseMutex(mutex);
}

class ReaderActions : public MonitorActions {
  public:
    explicit ReaderActions(HANDLE mutex) : mutex_(mutex) {}

    void Store(const StatusRecordFields& fields, const std::uint8_t* data) override {
        AppendStatusRecord(fields.type, data, fields.slot, fields.category, &fields.timeStamp,
                           fields.length, fields.secondLength, fields.direction, mutex_);
        stored = true;
        if (viewerEvent != nullptr) {
            SetEvent(viewerEvent);
        }
    }
    void ChannelStateChanged() override {
        if (viewerEvent != nullptr && context.viewerWindow != nullptr) {
            PostMessageA(context.viewerWindow, WM_VIEWER_REFRESH, 0, 0);
        }
    }
    void Overflow() override { Sleep(OVERFLOW_PAUSE_MS); }
    void AdapterListChanged() override { ::AdapterListChanged(mutex_); }
    bool Post(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
              std::intptr_t lParam) override {
        return PostMessageA(window != nullptr ? window : context.monitorWindow, message, wParam,
                            lParam) != FALSE;
    }

    bool stored = false;

  private:
    HANDLE mutex_;
};

DWORD WINAPI StatusReaderThread(LPVOID) {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, kStatusMutexName);
    if (mutex == nullptr) {
        return 0;
    }
    std::memset(context.lineStates + 1, 0, kMaxLines);
    static std::uint8_t buffer[LOG_READ_SIZE];
    ReaderActions actions(mutex);
    while (running) {
        if (!DeviceOpen()) {
            OpenDriver();
            if (!DeviceOpen()) {
                Sleep(RETRY_MS);
                continue;
            }
        }
        /* The log is one reader's at a time, and an administrator's: while
           it is refused, it is asked for again every second. */
        if (!logOpen) {
            if (!LogOpen()) {
                Sleep(RETRY_MS);
                continue;
            }
            SendLogOption();
            SendLogEnable(context.logEnable);
        }
        orva::CardIndexCommand command{};
        command.function = orva::MANUFACTURER_LOG_READ;
        OVERLAPPED overlapped{};
        overlapped.hEvent = readerEvent;
        DWORD got = 0;
        BOOL ok = DeviceIoControl(context.device, orva::IOCTL_ORVA_MANUFACTURER, &command,
                                  sizeof command, buffer, sizeof buffer, &got, &overlapped);
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (!ok && error == ERROR_IO_PENDING) {
            ok = GetOverlappedResult(context.device, &overlapped, &got, TRUE);
            error = ok ? ERROR_SUCCESS : GetLastError();
        }
        if (!ok) {
            /* A read refused because this handle no longer holds the log
               goes back to the log open; any failure waits a second rather
               than ask again at once. */
            if (error == ERROR_ACCESS_DENIED) {
                InterlockedExchange(&logOpen, 0);
            }
            if (running) {
                Sleep(RETRY_MS);
            }
            continue;
        }
        if (got <= orva::kLogReadCountSize) {
            continue;
        }
        actions.stored = false;
        DispatchLogRead(std::span<const std::uint8_t>(buffer, got), &context, actions);
        if (actions.stored) {
            FlushViewOfFile(context.statusHeader, 0);
        }
    }
    CloseHandle(mutex);
    return 0;
}

/* ---- the tray dialog (its menus and icon come with the tray) ---------- */

void Exit(HWND window) {
    InterlockedExchange(&running, 0);
    EndDialog(window, 0);
    PostMessageA(hiddenWindow, WM_MON_EXIT, 0, 0);
}

INT_PTR CALLBACK MonitorDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        context.instance = GetModuleHandleA(nullptr);
        context.monitorWindow = window;
        context.restartPending = 0;
        context.viewerQuit = 0;
        std::memset(&context.paneStatistics, 0, sizeof context.paneStatistics);
        ReadVersion();
        InterlockedExchange(&running, 1);
        HANDLE reader = CreateThread(nullptr, 0, StatusReaderThread, nullptr, 0, nullptr);
        if (reader == nullptr) {
            InterlockedExchange(&running, 0);
            EndDialog(window, 0);
            return TRUE;
        }
        CloseHandle(reader);
        ShowWindow(window, SW_HIDE);
        return TRUE;
    }
    case WM_PAINT:
        ShowWindow(window, SW_HIDE);
        return FALSE;
    case WM_COMMAND:
        if (LOWORD(wParam) == kCommandExit) {
            Exit(window);
        }
        return TRUE;
    case WM_CLOSE:
        EndDialog(window, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

DWORD WINAPI TrayThread(LPVOID) {
    RcDialogBox(IDD_TRAY, nullptr, MonitorDialogProc);
    return 0;
}

INT_PTR CALLBACK HiddenDialogProc(HWND window, UINT message, WPARAM, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        hiddenWindow = window;
        ShowWindow(window, SW_HIDE);
        HANDLE tray = CreateThread(nullptr, 0, TrayThread, nullptr, 0, nullptr);
        if (tray != nullptr) {
            CloseHandle(tray);
        }
        return TRUE;
    }
    case WM_PAINT:
        ShowWindow(window, SW_HIDE);
        return FALSE;
    case WM_CLOSE:
    case WM_MON_EXIT:
        EndDialog(window, 0);
        return TRUE;
    case WM_DESTROY:
        LogClose();
        InterlockedExchange(&running, 0);
        return FALSE;
    default:
        return FALSE;
    }
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR line, int) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    instanceMutex = CreateMutexA(&inheritable, TRUE, INSTANCE_MUTEX);
    if (instanceMutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(instanceMutex);
        ShowText(IDS_ALREADY_RUNNING, IDS_MONITOR_CAPTION, MB_OK | MB_ICONINFORMATION);
        return 0;
    }
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(&version);
    context.windowsNT = version.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
    if (!context.windowsNT && version.dwMajorVersion <= 3) {
        ShowText(IDS_UNSUPPORTED_SYSTEM, 0, MB_OK);
        if (instanceMutex != nullptr) {
            CloseHandle(instanceMutex);
        }
        return 0;
    }
    while (*line == ' ' || *line == '\t') {
        ++line;
    }
    commandLine = ParseCommandLine(line);
    if (commandLine.usage) {
        MessageBoxA(nullptr, USAGE_TEXT, USAGE_CAPTION, MB_OK);
        return 1;
    }
    context.dumpWidth = commandLine.dumpWidth;

    WNDCLASSA windowClass{};
    windowClass.style = CS_DBLCLKS | CS_SAVEBITS | CS_BYTEALIGNWINDOW;
    windowClass.lpfnWndProc = DefDlgProcA;
    windowClass.cbWndExtra = CLASS_EXTRA_BYTES;
    windowClass.hInstance = instance;
    windowClass.hIcon = RcLoadIcon(IDI_CLASS);
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_MENU + 1);
    windowClass.lpszClassName = CLASS_NAME;
    RegisterClassA(&windowClass);
    RcInitialize();

    std::memset(context.slotLines, 0, sizeof context.slotLines);
    for (Colour& colour : context.slotColours) {
        colour = WHITE;
    }
    context.version = DEFAULT_VERSION;
    context.currentLine = kNoLine;
    if (!OpenStatusFile()) {
        return 0;
    }
    readerEvent = CreateEventA(&inheritable, FALSE, FALSE, nullptr);
    controlEvent =
        readerEvent != nullptr ? CreateEventA(&inheritable, FALSE, FALSE, nullptr) : nullptr;
    if (controlEvent == nullptr) {
        const DWORD error = GetLastError();
        CloseStatusFile();
        char format[TEXT_SIZE];
        char text[TEXT_SIZE];
        RcLoadString(IDS_EVENT_FAILED, format, sizeof format);
        wsprintfA(text, format, readerEvent == nullptr ? 1 : 2, error);
        MessageBoxA(nullptr, text, nullptr, MB_OK);
        return 0;
    }
    for (std::uint32_t p = 0; p < kPaneCount; ++p) {
        context.paneMap |= p << 4 << (8 * p);
        context.pollLines[p] = kNoPollLine;
        context.paneLines[p] = 0;
        context.paneChannels[p] = static_cast<std::uint8_t>(p);
    }
    context.pollLines[0] = 0;
    context.pollCount = 1;
    OpenDriver();
    LoadDriverLogOptions();
    context.logEnable = ReadLogEnable();

    RcDialogBox(IDD_HIDDEN, nullptr, HiddenDialogProc);

    if (DeviceOpen()) {
        CloseHandle(context.device);
    }
    CloseHandle(readerEvent);
    CloseHandle(controlEvent);
    CloseStatusFile();
    if (instanceMutex != nullptr) {
        CloseHandle(instanceMutex);
    }
    return 0;
}
