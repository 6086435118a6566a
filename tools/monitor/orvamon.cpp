/* orvamon, the status monitor: the Win32 shell around the portable status
   ring, record dispatch, start-up and tray decisions (status_file.h,
   records.h, startup.h, tray.h).

   Threads. The main thread runs the hidden dialog 700, which only ends the
   program; the tray thread runs the tray dialog 704; the status reader
   thread, started by the tray dialog, opens the driver (again every second
   while it is missing), opens its log (again every second while it is
   refused), keeps one log read pending and hands each record to the
   dispatch. The MonitorContext is module-level and shared without a lock;
   the status file's header and ring are guarded by the mutex
   "ISDNORVA_LOG".

   Tray. The tray dialog shows the icon of the current line's channel
   states with its tip, opens the line menu on the left button and the
   main menu on the right, and loads the tools by file name when their
   command is chosen; each tool runs on a thread of its own and posts its
   completion message, and the tray unloads it once its thread has ended
   (a retry timer a second later while it still runs). A tool library
   that cannot be loaded, or has no entry point, is said in a message box.
   With ORVA_MONITOR_TRACE naming a file, the icons, tips, menus and tool
   steps shown are also written to it, one line each, for the tests that
   drive the tray.

   Requests. Every request but the log read carries an OVERLAPPED of the
   calling thread's own (on its stack) with the control event; should one
   ever pend, the caller waits for it before it reads the output. */
#include <windows.h>

#include "orva/win32/redirect.h"

#include <shellapi.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "orva/isdnorva_ioctl.h"
#include "orva/monitor.h"
#include "orva/registry_names.h"
#include "orva/resource_ids.h"
#include "orvarc.h"
#include "ras_win32.h"
#include "records.h"
#include "startup.h"
#include "status_file.h"
#include "tray.h"

using namespace orva::monitor;

namespace {

// Static storage starts it zeroed, so device is null until OpenDriver runs. Its address is passed
// to the configuration applet, the viewer and the multilink control, which then work on this same
// object.
MonitorContext context;
CommandLine commandLine;
HANDLE instanceMutex;
HANDLE statusMutex;
HANDLE statusFile;
HANDLE statusMapping;
// Only the log read waits on this event. The other requests share controlEvent, so a log read that
// stays pending for a long time is not mistaken for the end of one of them.
HANDLE readerEvent;
HANDLE controlEvent;
HWND hiddenWindow;
// Loop condition of the status reader thread. The tray dialog sets it before it creates that
// thread; Exit and the destruction of the hidden dialog clear it.
volatile LONG running;
// 1 while this process holds the driver's log. SendLogEnable, SendLogOption and LogClose do
// nothing while it is 0.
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
// Held in context.version until ReadVersion gets an answer, so the tip has numbers to show while
// the driver is missing.
constexpr orva::CapiVersionBlock DEFAULT_VERSION = {2, 0, 3, 3, 7};
constexpr DWORD TOOL_RETRY_MS = 1000;
constexpr DWORD STATISTICS_MS = 1000;
constexpr DWORD VIEWER_END_MS = 5000;
// Timer ids of the tray dialog must not overlap: 1 to 4 are the tools' retry timers, 5 is this
// one, and the multilink entries start at 6 because entry numbers start at 1.
constexpr UINT_PTR STATISTICS_TIMER = 5;
constexpr UINT_PTR MULTILINK_TIMER_BASE = 5; /* + entry number: 6 to 13 */
// These equal WM_LBUTTONUP and WM_RBUTTONUP; the shell passes the mouse message in lParam of the
// icon's callback message.
constexpr UINT LEFT_BUTTON_UP = 0x202;
constexpr UINT RIGHT_BUTTON_UP = 0x205;
constexpr int MENU_TEXT_SIZE = 300;

/* ---- the trace of what the tray shows (ORVA_MONITOR_TRACE) ----------- */

CRITICAL_SECTION traceLock;
// Empty means no trace. WinMain fills it before the other threads exist, and afterwards it is only
// read, so Trace tests it without the lock.
char tracePath[MAX_PATH];

// Writes one line, opening and closing the file each time, so a test can read what was written so
// far while the program runs. A line that does not fit the buffer is cut.
void Trace(const char* format, ...) {
    if (tracePath[0] == 0) {
        return;
    }
    char line[1024];
    // head is where the message starts. The largest tick count has 10 digits, so with the blank at
    // most 11 characters are used and 1013 bytes stay for the message and its NUL.
    const int head = std::snprintf(line, sizeof line, "%lu ", GetTickCount());
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line + head, sizeof line - head, format, arguments);
    va_end(arguments);
    // The tray thread and the status reader thread both trace; the lock keeps their lines from
    // mixing in the file.
    EnterCriticalSection(&traceLock);
    if (std::FILE* file = std::fopen(tracePath, "ab")) {
        std::fprintf(file, "%s\n", line);
        std::fclose(file);
    }
    LeaveCriticalSection(&traceLock);
}

/* ---- texts ----------------------------------------------------------- */

void ShowText(UINT id, UINT captionId, UINT type) {
    char text[TEXT_SIZE];
    char caption[TEXT_SIZE];
    RcLoadString(id, text, sizeof text);
    // With captionId 0 the box gets a null caption, and Windows then shows its own default title
    // for errors.
    if (captionId != 0) {
        RcLoadString(captionId, caption, sizeof caption);
    }
    MessageBoxA(nullptr, text, captionId != 0 ? caption : nullptr, type);
}

// The time is UTC, as it is stored in the status file; AppendRunText converts to local time only
// for its text.
FileTime NowFileTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return {now.dwLowDateTime, now.dwHighDateTime};
}

/* ---- the device --------------------------------------------------------- */

bool DeviceOpen() {
    // Both values mean closed: null before the first attempt, INVALID_HANDLE_VALUE after
    // CreateFileA failed.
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
    // The device is opened with FILE_FLAG_OVERLAPPED, so a request may be left pending. The wait
    // must finish before this function returns, because the OVERLAPPED and often the output buffer
    // live on the stack.
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(context.device, &overlapped, &got, TRUE);
    }
    if (returned != nullptr) {
        *returned = got;
    }
    return ok != FALSE;
}

// The input length is the same for every manufacturer command, so any structure passed here must
// be at least kManufacturerCommandSize bytes long.
bool Manufacturer(const void* command, void* output = nullptr, DWORD outputLength = 0) {
    return Control(orva::IOCTL_ORVA_MANUFACTURER, command, orva::kManufacturerCommandSize, output,
                   outputLength);
}

// The line counts from 0 here and is cut to the 8 bits of card_index. The result tells only
// whether the request succeeded, not how many bytes were answered.
bool CardRequest(std::uint32_t function, std::uint32_t line, void* output, DWORD outputLength) {
    orva::CardIndexCommand command{};
    command.function = function;
    command.card_index = static_cast<std::uint8_t>(line);
    return Manufacturer(&command, output, outputLength);
}

void ReadVersion() {
    std::uint8_t input[4] = {};
    // The answer goes into a local block first, so a failed request leaves the last known version
    // in the context.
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
    // The flag goes up before the request, so a LogClose on the main thread while the open is
    // still under way finds it set and sends its close. A refusal takes the flag back.
    InterlockedExchange(&logOpen, 1);
    if (!Manufacturer(&command)) {
        InterlockedExchange(&logOpen, 0);
        return false;
    }
    return true;
}

// Called when the hidden dialog is destroyed. The flag is cleared whatever the driver answers, so
// a second call sends nothing.
void LogClose() {
    if (!logOpen) {
        return;
    }
    orva::CardIndexCommand command{};
    command.function = orva::MANUFACTURER_LOG_CLOSE;
    Manufacturer(&command);
    InterlockedExchange(&logOpen, 0);
}

// A change made while the log is closed is not lost: callers keep the value in the context, and
// the reader thread sends it after each successful LogOpen.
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
    // The number of bytes comes from the command's field and the copy starts at row 0, so the
    // layout of context.logOptions and that of the command must be changed together.
    std::memcpy(command.options, context.logOptions[0], sizeof command.options);
    Manufacturer(&command);
}

// Answers the questions of EnumerateLines with one driver request each. A failed request becomes
// an empty optional or false, so the enumeration can tell it from a real 0.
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
        // The driver is asked for four bytes but the caller's array holds three, so the answer
        // goes through a local buffer.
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

// Runs on the main thread at start-up and on the reader thread while the device is missing. Share
// mode 0 asks for the device exclusively.
void OpenDriver() {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    context.device = CreateFileA(orva::kWin32DevicePath, GENERIC_READ | GENERIC_WRITE, 0,
                                 &inheritable, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // Reset before the test, so after a failed open no line of an earlier enumeration can be
    // chosen; Command checks a chosen line against this count.
    context.lineCount = 0;
    if (!DeviceOpen()) {
        return;
    }
    ReadVersion();
    // The lines must be known before the current one is chosen from them.
    EnumerateDriverLines();
    ChooseCurrentLine(&context);
}

/* ---- the log options in the registry -------------------------------- */

const char* ClassKey() {
    // WinMain sets windowsNT before the first registry access, so the choice stays the same for
    // the whole run.
    return context.windowsNT ? CLASS_KEY_2000 : CLASS_KEY_98;
}

// Gives LoadLogOptions the registry values of one adapter instance at a time. It holds a single
// key, so a successful Open must be followed by Close before the next Open.
class RegistryOptions : public LogOptionSource {
  public:
    bool Open(std::uint8_t instance) override {
        char path[MAX_PATH];
        // The instance is written with four digits: instance 3 opens the subkey 0003\Properties
        // below the class key.
        std::snprintf(path, sizeof path, "%s\\%04d\\Properties", ClassKey(), instance);
        return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key_) == ERROR_SUCCESS;
    }
    std::optional<std::uint32_t> Read(const char* name) override {
        DWORD value = 0;
        DWORD type = 0;
        DWORD size = sizeof value;
        // A value that is missing, is not a REG_DWORD or has another size counts as not set, so
        // the caller never gets a partly filled number.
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

// Stores 0 or 1 in the class key itself, not in an adapter's subkey, and creates the key when it
// is missing. If that fails, the setting lasts only for this run.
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

// Without the class key the log is off (0). With the key but no readable value the log is on, and
// that 1 is written so that the next start finds it.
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
    // Both pointers are set by OpenStatusFile, so this is of use only after that has succeeded.
    return {context.statusHeader, context.statusRing};
}

// Declared ahead because the calls form a ring: AppendMonitorText stores through
// AppendStatusRecord, which can itself append a repair text.
StatusRecord* AppendStatusRecord(std::uint8_t type, const std::uint8_t* data, std::uint8_t slot,
                                 std::uint8_t category, const FileTime* timeStamp,
                                 std::uint16_t length, std::uint16_t secondLength,
                                 std::uint8_t direction, HANDLE mutex);

/* A text of the monitor's own: type 6, slot 15, category 0x80, the NUL
   stored. */
void AppendMonitorText(const char* text, HANDLE mutex) {
    // The mutex is a parameter because the threads use different handles to the same mutex: the
    // main thread the one it created, the reader thread the one it opened by name.
    const FileTime now = NowFileTime();
    // The NUL is counted, so the text "abc" is stored with length 4.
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
    // A Win32 mutex may be taken again by the thread that owns it. This is needed here, since
    // OpenStatusFile and the repair text below both arrive with it already held; each wait has its
    // own release.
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
    // Fills the ring under the mutex; renewed comes back true when the ring had to be emptied
    // first.
    StatusRecord* record = StoreStatusRecord(View(), fields, data, &renewed);
    // The repair text is itself a record, stored by a nested call, so it follows the record that
    // was just stored.
    if (renewed) {
        /* Someone else wrote the ring while it was ours: it was emptied. */
        AppendRepairText(0, mutex);
    }
    ReleaseMutex(mutex);
    return record;
}

/* The previous run's times and count: text 116, both times in local time. */
void AppendRunText(const StatusFileHeader* header, HANDLE mutex) {
    // Zeroed because a time that cannot be converted is skipped in the loop; its part of the text
    // then shows zeros rather than stray stack contents.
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
    // The format in the string table must take these arguments in this order: six numbers for the
    // opening time, six for the newest time, then the count, 13 in all.
    wsprintfA(text, format, opened.wYear, opened.wMonth, opened.wDay, opened.wHour, opened.wMinute,
              opened.wSecond, newest.wYear, newest.wMonth, newest.wDay, newest.wHour,
              newest.wMinute, newest.wSecond, static_cast<int>(header->runCount));
    AppendMonitorText(text, mutex);
}

// Opens and maps the ring file in the temporary folder, prepares the ring, notes the previous run
// in it and starts the header for this run. Each failure closes what was opened so far, and
// WinMain then ends the program.
bool OpenStatusFile() {
    bool fresh = commandLine.fresh;
    char folder[MAX_PATH];
    const DWORD folderLength = GetTempPathA(sizeof folder, folder);
    // GetTempPathA returns the length without the NUL, and its path ends in a backslash. With
    // MAX_PATH at 260 the folder and name may have 259 characters together, which leaves one byte
    // for the NUL.
    if (folderLength == 0 || folderLength + std::strlen(kStatusFileName) >= sizeof folder) {
        return false;
    }
    char path[MAX_PATH];
    std::snprintf(path, sizeof path, "%s%s", folder, kStatusFileName);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    // A mutex created here is owned from the start, so a thread that waits for it gets in only
    // after the ring is prepared and ReleaseMutex is reached.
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
    // With OPEN_ALWAYS a successful CreateFileA sets ERROR_ALREADY_EXISTS when the file was there.
    // A file just made has no ring yet and is treated as fresh. No other call may come between, or
    // the code would be overwritten.
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        fresh = true;
    }
    // Giving the size here also extends a new or shorter file to the full mapping size.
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
    // The ring starts right behind the header area in the same view, so flushing from the header's
    // address with length 0 covers both.
    context.statusRing = static_cast<std::uint8_t*>(view) + kStatusHeaderSize;
    const OpenedRing opened = PrepareStatusRing(View(), fresh);
    // A ring that was just started afresh has no previous run to report, so neither text is
    // written.
    if (!opened.renewed) {
        if (context.statusHeader->runCount != 0) {
            // This must come before the header fields are reset below, since the text is made from
            // the old openTime, newestTime and runCount.
            AppendRunText(context.statusHeader, statusMutex);
        }
        if (opened.check.outcome != RingCheck::sound) {
            AppendRepairText(opened.check.records, statusMutex);
        }
    }
    // From here the header describes the new run.
    context.statusHeader->viewerOffset = 0;
    context.statusHeader->runCount = 0;
    context.statusHeader->openTime = NowFileTime();
    FlushViewOfFile(view, 0);
    ReleaseMutex(statusMutex);
    return true;
}

// Needs a successful OpenStatusFile, since it writes through the header pointer. The closing time
// goes into newestTime, where the next run's AppendRunText reads it.
void CloseStatusFile() {
    context.statusHeader->newestTime = NowFileTime();
    CloseHandle(statusMutex);
    FlushViewOfFile(context.statusHeader, 0);
    CloseHandle(statusFile);
    CloseHandle(statusMapping);
}

/* ---- the tools' slots ------------------------------------------------ */

/* A tool library, its entry point and its thread; the busy byte is 1 while
   the tool is free (its thread clears it, the unload sets it again). */
struct ToolSlot {
    const char* file;
    const char* entryName;
    UINT_PTR retryTimer; /* the multilink control's is 5 + its entry number */
    // Not null from a successful BindTool until UnloadTool; ToolDone and RetryTimer take null to
    // mean that there is nothing to unload.
    HMODULE library;
    FARPROC entry;
    // Filled in by the tool's entry point. The slot owns the handle, and UnloadTool closes it.
    HANDLE thread;
    // All tools but the viewer get the address of this byte. The viewer does not, which is why its
    // state is read from its entry pointer by ViewerLoaded.
    BYTE busy;
};

// The timer ids 1 to 4 must match the order of the slots array in RetryTimer, which uses the id
// minus 1 as its index.
ToolSlot applet = {"orvacfg.dll", "OrvaCfg", 1, nullptr, nullptr, nullptr, 1};
ToolSlot viewer = {"orvalog.dll", "ViewLog", 2, nullptr, nullptr, nullptr, 1};
ToolSlot lineTest = {"orvalt.dll", "LineTest", 3, nullptr, nullptr, nullptr, 1};
ToolSlot download = {"orvaupg.dll", "Download", 4, nullptr, nullptr, nullptr, 1};
ToolSlot multilink = {"orvamlp.dll", "MlpControl", 0, nullptr, nullptr, nullptr, 1};
/* The log viewer's new-records event while it is loaded; the status
   reader thread sets it after every record it stores. */
HANDLE volatile viewerEvent;

// True from the moment BindTool has found the entry point, so also while that entry point is still
// starting the viewer.
bool ViewerLoaded() {
    return viewer.entry != nullptr;
}

/* ---- the tray icon ----------------------------------------------------- */

/* The icon operations come from the tray thread and the status reader
   thread: one lock keeps the icon data whole. */
CRITICAL_SECTION iconLock;
NOTIFYICONDATAA trayData;
HICON idleIcon;
HICON activityIcon;
UINT idleIconId;
UINT activityIconId;
// True between a successful add and a successful delete. It is read and written under iconLock,
// and modifications are dropped while it is false.
bool iconAdded;
// Set before the reader thread is created and cleared by Exit, so that thread cannot change the
// icon once the program is ending.
volatile LONG trayRunning;

// Takes both icons and their ids in one hold of the lock, so the other thread never sees a new
// icon with an old id. Nothing is shown until the next icon operation.
void LoadTrayIcons() {
    EnterCriticalSection(&iconLock);
    idleIconId = IdleIconId(&context);
    activityIconId = ActivityIconId(&context);
    idleIcon = RcLoadIcon(idleIconId);
    activityIcon = RcLoadIcon(activityIconId);
    LeaveCriticalSection(&iconLock);
}

/* Add, modify (with the idle or the activity icon) or delete; nothing
   while the tray dialog is not running, and nothing but an add before the
   icon was added. */
void TrayIconOperation(DWORD operation, bool activity = false) {
    if (!trayRunning && operation != NIM_DELETE) {
        return;
    }
    EnterCriticalSection(&iconLock);
    if (operation == NIM_ADD || iconAdded) {
        trayData.hIcon = activity ? activityIcon : idleIcon;
        const UINT id = activity ? activityIconId : idleIconId;
        // The whole structure goes to the shell, and its flags include the tip, so each add or
        // modify also shows the text that SetTip last put there.
        if (Shell_NotifyIconA(operation, &trayData)) {
            if (operation == NIM_ADD) {
                iconAdded = true;
            } else if (operation == NIM_DELETE) {
                iconAdded = false;
            }
        }
        // Written whether or not the shell accepted the call: the trace tells what the monitor
        // asked for.
        if (operation != NIM_DELETE) {
            Trace("icon %u", id);
        }
    }
    LeaveCriticalSection(&iconLock);
}

void ShowIdleIcon() {
    TrayIconOperation(NIM_MODIFY, false);
}

void ShowActivityIcon() {
    TrayIconOperation(NIM_MODIFY, true);
}

// With show false the new icons wait for a later operation; SelectCurrentLine uses this to set the
// tip first and then show both at once.
void ReloadIcons(bool show) {
    LoadTrayIcons();
    if (show) {
        ShowIdleIcon();
    }
}

void UpdateIconState() {
    context.iconState = ComputeIconState(&context);
}

/* Text 1 with the driver's version; then, when `suffix` says so, " - "
   and the current line's name, or text 222 when no line is named. */
void SetTip(bool withLine) {
    // Only the icon data is changed here; the shell gets the new tip with the next add or modify.
    char format[TEXT_SIZE];
    char head[TEXT_SIZE];
    RcLoadString(IDS_MONITOR_TIP, format, sizeof format);
    wsprintfA(head, format, context.version.manufacturer_major, context.version.manufacturer_minor,
              context.version.revision);
    EnterCriticalSection(&iconLock);
    if (!withLine) {
        // lstrcpynA cuts the text to TIP_SIZE - 1 characters and adds the NUL, so a long version
        // text cannot run past the tip.
        lstrcpynA(trayData.szTip, head, static_cast<int>(TIP_SIZE));
    } else if (const char* name = CurrentLineName(&context)) {
        ComposeTip(head, name, trayData.szTip);
    } else {
        char none[TEXT_SIZE];
        RcLoadString(IDS_NO_LINE, none, sizeof none);
        ComposeTip(head, none, trayData.szTip);
    }
    Trace("tip %s", trayData.szTip);
    LeaveCriticalSection(&iconLock);
}

/* Selecting a line (menu, start-up, adapter list change). */
void SelectCurrentLine(std::uint32_t line) {
    // Any number from kNoLine upwards means that no line is selected. For a real line, a false
    // answer from SelectLine leaves the state, icons and tip as they were, and only the display is
    // refreshed.
    if (line >= kNoLine) {
        SelectLine(&context, kNoLine);
        ReloadIcons(true);
        SetTip(true);
    } else if (SelectLine(&context, line)) {
        UpdateIconState();
        ReloadIcons(false);
        SetTip(true);
    }
    ShowIdleIcon();
    HANDLE event = viewerEvent;
    // The refresh message needs a window, while the event can be set for a viewer that is loaded
    // but has no window at the moment.
    if (ViewerLoaded() && context.viewerWindow != nullptr) {
        PostMessageA(static_cast<HWND>(context.viewerWindow), WM_VIEWER_REFRESH, 0, 0);
    }
    if (event != nullptr) {
        SetEvent(event);
    }
}

/* After start-up and an adapter list change: the current line chosen
   again, and the icon and the tip shown for it. */
void ChooseCurrentLineShown() {
    ChooseCurrentLine(&context);
    UpdateIconState();
    ReloadIcons(true);
    SetTip(DeviceOpen());
}

/* ---- the status reader thread -------------------------------------- */

/* An adapter came or went, or one was renamed. */
void AdapterListChanged(HANDLE mutex) {
    // An open viewer is told to quit, and this waits until the viewer itself has cleared its
    // window. The wait comes before the mutex is taken, so a viewer that needs the mutex to finish
    // can still get it.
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
    // The order matters: lines first, then the current line chosen from them, then the stored
    // options, and last SendLogOption, which sends what the load put into the context.
    EnumerateDriverLines();
    ChooseCurrentLineShown();
    LoadDriverLogOptions();
    SendLogOption();
    ReleaseMutex(mutex);
}

// What DispatchLogRead can make the monitor do. The methods run on the status reader thread, with
// the mutex handle that thread opened.
class ReaderActions : public MonitorActions {
  public:
    explicit ReaderActions(HANDLE mutex) : mutex_(mutex) {}

    void Store(const StatusRecordFields& fields, const std::uint8_t* data) override {
        AppendStatusRecord(fields.type, data, fields.slot, fields.category, &fields.timeStamp,
                           fields.length, fields.secondLength, fields.direction, mutex_);
        stored = true;
        // The handle is copied once, because the tray thread may clear viewerEvent between the
        // test and the call. It is set after the record is stored, so a viewer that wakes up finds
        // it in the ring.
        if (HANDLE event = viewerEvent) {
            SetEvent(event);
        }
    }
    void ChannelStateChanged() override {
        UpdateIconState();
        if (ViewerLoaded() && context.viewerWindow != nullptr) {
            PostMessageA(static_cast<HWND>(context.viewerWindow), WM_VIEWER_REFRESH, 0, 0);
        }
        ReloadIcons(true);
    }
    // The pause holds up the reader thread itself, so no new log read is sent while it lasts.
    void Overflow() override { Sleep(OVERFLOW_PAUSE_MS); }
    void AdapterListChanged() override { ::AdapterListChanged(mutex_); }
    // A null window stands for the tray dialog.
    bool Post(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
              std::intptr_t lParam) override {
        return PostMessageA(window != nullptr ? window : context.monitorWindow, message, wParam,
                            lParam) != FALSE;
    }

    // Set by Store and cleared by the reader loop before each dispatch, so the loop knows whether
    // the status file needs flushing.
    bool stored = false;

  private:
    HANDLE mutex_;
};

// Each pass gets one step further: device open, log open, then one read with its dispatch. A step
// that fails goes back to the loop head after a second, where running is tested again.
DWORD WINAPI StatusReaderThread(LPVOID) {
    // A handle of the thread's own, which it closes at its end. SYNCHRONIZE is enough to wait for
    // a mutex and to release it.
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, kStatusMutexName);
    if (mutex == nullptr) {
        return 0;
    }
    // Clears kMaxLines bytes from entry 1 on and leaves entry 0 alone.
    std::memset(context.lineStates + 1, 0, kMaxLines);
    // Static to keep 4096 bytes off the stack; the tray dialog starts just one such thread, so
    // nothing else uses it.
    static std::uint8_t buffer[LOG_READ_SIZE];
    ReaderActions actions(mutex);
    while (running) {
        // Normally WinMain has opened the device already; this branch serves a driver that was
        // missing at start-up.
        if (!DeviceOpen()) {
            OpenDriver();
            if (!DeviceOpen()) {
                Sleep(RETRY_MS);
                continue;
            }
            ChooseCurrentLineShown();
        }
        /* The log is one reader's at a time, and an administrator's: while
           it is refused, it is asked for again every second. */
        if (!logOpen) {
            if (!LogOpen()) {
                Sleep(RETRY_MS);
                continue;
            }
            // Each fresh log open gets the options and then the switch, because both calls sent
            // nothing while the log was closed.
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
        // The thread spends its idle time in this wait. It looks at running again only after the
        // read has completed.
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
        // An answer no longer than the count field carries no records, so there is nothing to
        // dispatch.
        if (got <= orva::kLogReadCountSize) {
            continue;
        }
        std::uint32_t count = 0;
        std::memcpy(&count, buffer, sizeof count);
        // An answer with count 0 but more bytes behind it is still dispatched; only the activity
        // icon is left out.
        const bool activity = count != 0;
        if (activity) {
            ShowActivityIcon();
        }
        actions.stored = false;
        DispatchLogRead(std::span<const std::uint8_t>(buffer, got), &context, actions);
        if (activity) {
            ShowIdleIcon();
        }
        // One flush for each read rather than one for each record, since a read can bring several.
        if (actions.stored) {
            FlushViewOfFile(context.statusHeader, 0);
        }
    }
    CloseHandle(mutex);
    return 0;
}

/* ---- the tray dialog ------------------------------------------------- */

HWND trayWindow;

/* The library and the entry point of a tool; a library that cannot be
   loaded, or that lacks the entry point, is said in a message box and
   given back. A library that is not found says which file is missing:
   the tool's own, when the search that loading makes does not find it,
   else one that it needs. */
bool BindTool(ToolSlot& slot) {
    // A library that is still loaded is used again; only its entry point is looked up anew.
    if (slot.library == nullptr) {
        slot.library = LoadLibraryA(slot.file);
        if (slot.library == nullptr) {
            // Taken at once, because Trace and the string loading make calls that can change the
            // last error.
            const DWORD error = GetLastError();
            Trace("tool %s missing (error %lu)", slot.file, error);
            char format[TEXT_SIZE];
            char text[2 * TEXT_SIZE];
            char caption[TEXT_SIZE];
            char found[MAX_PATH];
            if (error != ERROR_MOD_NOT_FOUND) {
                RcLoadString(IDS_TOOL_MISSING, format, sizeof format);
            } else if (SearchPathA(nullptr, slot.file, nullptr, sizeof found, found, nullptr) ==
                       0) {
                RcLoadString(IDS_TOOL_FILE_MISSING, format, sizeof format);
            } else {
                RcLoadString(IDS_TOOL_NEEDS_LIBRARY, format, sizeof format);
            }
            // All three formats get the same two arguments, file name first and then the error
            // code, so a changed text must keep to that order.
            wsprintfA(text, format, slot.file, error);
            RcLoadString(IDS_MONITOR_CAPTION, caption, sizeof caption);
            MessageBoxA(trayWindow, text, caption, MB_OK | MB_ICONERROR);
            // The slot is left empty and free, so choosing the command again tries the load again.
            return false;
        }
    }
    slot.entry = GetProcAddress(slot.library, slot.entryName);
    if (slot.entry == nullptr) {
        FreeLibrary(slot.library);
        slot.library = nullptr;
        Trace("tool %s has no %s", slot.file, slot.entryName);
        char format[TEXT_SIZE];
        char text[2 * TEXT_SIZE];
        char caption[TEXT_SIZE];
        RcLoadString(IDS_TOOL_ENTRY_MISSING, format, sizeof format);
        wsprintfA(text, format, slot.file, slot.entryName);
        RcLoadString(IDS_MONITOR_CAPTION, caption, sizeof caption);
        MessageBoxA(trayWindow, text, caption, MB_OK | MB_ICONERROR);
        return false;
    }
    return true;
}

// FreeLibrary can remove the tool's code from memory, so no thread may still be running in it.
// Callers make sure of that with ThreadRunning, or in Exit by waiting for the thread.
void UnloadTool(ToolSlot& slot) {
    slot.busy = 1;
    slot.entry = nullptr;
    if (slot.library != nullptr) {
        FreeLibrary(slot.library);
        slot.library = nullptr;
    }
    if (slot.thread != nullptr) {
        CloseHandle(slot.thread);
        slot.thread = nullptr;
    }
    // The event came from the viewer's entry point; with this cleared, Store and SelectCurrentLine
    // no longer set it.
    if (&slot == &viewer) {
        viewerEvent = nullptr;
    }
    Trace("tool %s unloaded", slot.file);
}

/* An entry point that returned 0 started nothing: the library goes. */
void StartFailed(ToolSlot& slot) {
    Trace("tool %s did not start", slot.file);
    // Cleared first so that UnloadTool does not close whatever a failed entry point may have left
    // in the field.
    slot.thread = nullptr;
    UnloadTool(slot);
}

bool ThreadRunning(HANDLE thread) {
    DWORD code = 0;
    // A null handle or a failed query counts as ended. STILL_ACTIVE is 259, so a tool's thread
    // must not return 259 itself, or it would seem to run for ever.
    return thread != nullptr && GetExitCodeThread(thread, &code) && code == STILL_ACTIVE;
}

/* A tool's completion message: unloaded now, or by its retry timer once
   its thread has ended. */
void ToolDone(ToolSlot& slot) {
    // A late or repeated completion message finds the slot empty and is ignored.
    if (slot.library == nullptr) {
        return;
    }
    if (ThreadRunning(slot.thread)) {
        Trace("tool %s done, its thread runs on", slot.file);
        // A tool usually posts its message from the very thread that is about to end, so the check
        // is repeated. Setting a timer with the same id replaces it, so repeated messages do not
        // pile up timers.
        SetTimer(trayWindow, slot.retryTimer, TOOL_RETRY_MS, nullptr);
        return;
    }
    UnloadTool(slot);
}

/* The multilink control's unload frees an entry whose bundle ended while
   its dialog was open. */
void UnloadMultilink(std::uint32_t entry) {
    // Entry numbers start at 1 and the array at 0. A number outside the range skips the removal,
    // but the library is still unloaded.
    if (entry >= 1 && entry <= kMultilinkEntries &&
        context.multilink[entry - 1].removalPending != 0) {
        context.multilink[entry - 1].removalPending = 0;
        RemoveMultilinkEntry(&context, context.multilink[entry - 1].bundleId);
    }
    UnloadTool(multilink);
}

// Turns a timer id back into its slot: 1 to 4 index the array, and for the multilink control id 7
// gives entry 7 - 5 = 2.
void RetryTimer(UINT_PTR timer) {
    ToolSlot* slots[] = {&applet, &viewer, &lineTest, &download};
    ToolSlot* slot = nullptr;
    std::uint32_t entry = 0;
    if (timer >= 1 && timer <= 4) {
        slot = slots[timer - 1];
    } else if (timer > MULTILINK_TIMER_BASE && timer <= MULTILINK_TIMER_BASE + kMultilinkEntries) {
        slot = &multilink;
        entry = static_cast<std::uint32_t>(timer - MULTILINK_TIMER_BASE);
    }
    // While the thread runs the timer is left on, so the next tick asks again; it is stopped only
    // once the thread has ended.
    if (slot == nullptr || ThreadRunning(slot->thread)) {
        return;
    }
    KillTimer(trayWindow, timer);
    if (slot->library == nullptr) {
        return;
    }
    if (slot == &multilink) {
        UnloadMultilink(entry);
    } else {
        UnloadTool(*slot);
    }
}

void StartApplet() {
    if (applet.busy != 1) {
        return;
    }
    // The flag is reset only when the applet is about to be loaded anew, not when its library is
    // still in memory.
    if (applet.library == nullptr) {
        context.restartPending = 0;
    }
    if (!BindTool(applet)) {
        return;
    }
    const auto entry = reinterpret_cast<OrvaCfgEntry>(reinterpret_cast<void*>(applet.entry));
    // The entry point gets the addresses of the busy byte and the thread field; the menu shows the
    // tool as taken once the byte is no longer 1.
    if (!entry(trayWindow, context.device, &applet.busy, &context, &applet.thread)) {
        StartFailed(applet);
    }
}

void StartLineTest() {
    // BindTool stands last so that no library is loaded, and no message box shown, when the tool
    // is busy or no usable line is selected.
    if (lineTest.busy != 1 || context.currentLine >= kMaxLines || !BindTool(lineTest)) {
        return;
    }
    const auto entry = reinterpret_cast<LineTestEntry>(reinterpret_cast<void*>(lineTest.entry));
    if (!entry(trayWindow, context.device, &lineTest.busy, context.currentLine + 1,
               &lineTest.thread)) {
        StartFailed(lineTest);
    }
}

void StartDownload() {
    // Read once, because the reader thread can change the current line meanwhile; the check,
    // number, name and flags below then all use the same index.
    const std::uint32_t line = context.currentLine;
    if (download.busy != 1 || line >= kMaxLines || !BindTool(download)) {
        return;
    }
    const auto entry = reinterpret_cast<DownloadEntry>(reinterpret_cast<void*>(download.entry));
    const DWORD variant =
        (context.lineFlags[line] & orva::registry_names::kInfoSerialAdapter) ? 1 : 0;
    if (!entry(trayWindow, context.device, &download.busy, line + 1, context.lineNames[line],
               variant, &download.thread)) {
        StartFailed(download);
    }
}

void StartMultilink(std::uint32_t entryNumber) {
    // Entry numbers start at 1, and a bundleId of 0 marks an entry that is not in use. The range
    // is tested before the entry is read.
    if (multilink.busy != 1 || entryNumber < 1 || entryNumber > kMultilinkEntries ||
        context.multilink[entryNumber - 1].bundleId == 0 || !BindTool(multilink)) {
        return;
    }
    const auto entry = reinterpret_cast<MlpControlEntry>(reinterpret_cast<void*>(multilink.entry));
    if (entry(&context, &context.multilink[entryNumber - 1], &multilink.busy, &multilink.thread) ==
        nullptr) {
        StartFailed(multilink);
    }
}

void PollStatistics();

void OpenViewer() {
    // Takes back the quit request that AdapterListChanged leaves behind, or a new viewer would
    // start with it set.
    context.viewerQuit = 0;
    if (ViewerLoaded() || !BindTool(viewer)) {
        return;
    }
    /* The panes' statistics are fetched only while a viewer is open: the
       viewer shows them as they are now, not as they were when the last
       one closed (or zero) until the first tick of timer 5. */
    PollStatistics();
    const auto entry = reinterpret_cast<ViewLogEntry>(reinterpret_cast<void*>(viewer.entry));
    // Unlike the other tools the viewer returns an event, and null means that it did not start. It
    // is published in viewerEvent only after success.
    HANDLE event = entry(&context, &viewer.thread);
    if (event == nullptr) {
        StartFailed(viewer);
        return;
    }
    viewerEvent = event;
    Trace("tool %s loaded", viewer.file);
}

/* ---- menus */

void AppendEntries(HMENU menu, const std::vector<MenuEntry>& entries) {
    // A textId of 0 means that the entry brings its own text, and a command of 0 marks a submenu,
    // which is built by a nested call.
    for (const MenuEntry& e : entries) {
        char text[MENU_TEXT_SIZE];
        if (e.textId != 0) {
            RcLoadString(e.textId, text, sizeof text);
        } else {
            lstrcpynA(text, e.text.c_str(), sizeof text);
        }
        if (e.command == 0) {
            HMENU submenu = CreatePopupMenu();
            AppendEntries(submenu, e.submenu);
            // The parent menu now owns the submenu, so the one DestroyMenu in ShowMenu frees the
            // whole tree.
            AppendMenuA(menu, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(submenu), text);
        } else {
            AppendMenuA(menu, MF_STRING | (e.checked ? MF_CHECKED : 0), e.command, text);
            if (e.checked) {
                // A range of just this one item turns its tick into a radio bullet and leaves the
                // other items alone.
                CheckMenuRadioItem(menu, e.command, e.command, e.command, MF_BYCOMMAND);
            }
        }
    }
}

// Puts a menu on one trace line, with a star after the id of a checked entry: an entry 5 "Exit"
// and a checked entry 7 "Line" give "5 Exit|7* Line". A submenu stands in brackets after its
// title.
std::string DescribeEntries(const std::vector<MenuEntry>& entries) {
    std::string out;
    for (const MenuEntry& e : entries) {
        char text[MENU_TEXT_SIZE];
        if (e.textId != 0) {
            RcLoadString(e.textId, text, sizeof text);
        } else {
            lstrcpynA(text, e.text.c_str(), sizeof text);
        }
        out += out.empty() ? "" : "|";
        if (e.command == 0) {
            out += std::string("[") + text + ": " + DescribeEntries(e.submenu) + "]";
        } else {
            // Sixteen more bytes are enough: 10 digits, the star, the blank, 299 characters of
            // text and the NUL make 312 of 316.
            char item[MENU_TEXT_SIZE + 16];
            std::snprintf(item, sizeof item, "%u%s %s", e.command, e.checked ? "*" : "", text);
            out += item;
        }
    }
    return out;
}

/* A popup at the cursor with the dialog in the foreground; afterwards the
   menu goes and the dialog is put in front again. */
void ShowMenu(const char* name, const std::vector<MenuEntry>& entries) {
    Trace("menu %s %s", name, DescribeEntries(entries).c_str());
    if (entries.empty()) {
        return;
    }
    HMENU menu = CreatePopupMenu();
    AppendEntries(menu, entries);
    POINT at;
    GetCursorPos(&at);
    // Without the foreground window a menu opened from a tray icon does not close when the user
    // clicks elsewhere.
    SetForegroundWindow(trayWindow);
    // Returns only once the menu is closed, so it can be destroyed next. The choice reaches the
    // tray dialog as WM_COMMAND.
    TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, trayWindow, nullptr);
    DestroyMenu(menu);
    SetForegroundWindow(trayWindow);
}

void ShowLineMenu() {
    const std::vector<MenuEntry> entries = BuildLineMenu(&context);
    if (entries.empty()) {
        Trace("menu line none");
        return;
    }
    ShowMenu("line", entries);
}

void ShowMainMenu() {
    // A snapshot taken as the menu is built; the start functions test the busy bytes again when a
    // command arrives.
    ToolsState tools;
    tools.appletFree = applet.busy == 1;
    tools.downloadFree = download.busy == 1;
    tools.lineTestFree = lineTest.busy == 1;
    tools.multilinkFree = multilink.busy == 1;
    tools.viewerLoaded = ViewerLoaded();
    ShowMenu("main", BuildMainMenu(&context, tools));
}

/* ---- options, statistics */

void SaveLogOptions() {
    for (int instance = 0; instance < static_cast<int>(kSlotCount); ++instance) {
        char path[MAX_PATH];
        std::snprintf(path, sizeof path, "%s\\%04d\\Properties", ClassKey(), instance);
        HKEY key;
        // The key is opened, not created, so instances without a Properties key are skipped.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_WRITE, &key) != ERROR_SUCCESS) {
            continue;
        }
        for (int row = 0; row < LOG_OPTION_STORED_ROWS; ++row) {
            // Rows are options and columns are instances: logOptions[0][2] goes to the first name
            // below 0002\Properties. The value is widened because REG_DWORD needs four bytes.
            const DWORD value = context.logOptions[row][instance];
            RegSetValueExA(key, LOG_OPTION_NAMES[row], 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&value), sizeof value);
        }
        RegFlushKey(key);
        RegCloseKey(key);
    }
}

void PollStatistics() {
    // Limited to the number of panes, so a larger pollCount cannot lead past the end of pollLines.
    const std::uint32_t count = context.pollCount < kPaneCount ? context.pollCount : kPaneCount;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t line = context.pollLines[i];
        if (line >= kMaxLines) {
            continue;
        }
        orva::CardIndexCommand command{};
        command.function = orva::MANUFACTURER_GET_STATISTICS;
        command.card_index = line;
        command.value = 1;
        orva::ChannelStatistics statistics{};
        // When the request fails the pane keeps the numbers it had.
        if (Manufacturer(&command, &statistics, sizeof statistics)) {
            CopyPaneStatistics(&context, line, statistics);
        }
    }
}

/* ---- exit */

/* The log viewer clears its window before its thread has closed its
   events and returned: the library is given back only once that thread
   has ended (5 s at most); a viewer that does not end stays loaded. */
void Exit(HWND window) {
    // The steps are ordered: stop the reader loop, remove the icon, block further icon changes,
    // end the viewer, and only then close the dialogs.
    InterlockedExchange(&running, 0);
    TrayIconOperation(NIM_DELETE);
    InterlockedExchange(&trayRunning, 0);
    if (ViewerLoaded()) {
        if (context.viewerWindow != nullptr) {
            PostMessageA(static_cast<HWND>(context.viewerWindow), WM_VIEWER_CLOSE, 0, 0);
        }
        while (context.viewerWindow != nullptr) {
            Sleep(VIEWER_POLL_MS);
        }
        // A viewer that left no thread handle has nothing to wait for and is unloaded at once.
        if (viewer.thread == nullptr ||
            WaitForSingleObject(viewer.thread, VIEWER_END_MS) == WAIT_OBJECT_0) {
            UnloadTool(viewer);
        } else {
            Trace("tool %s still runs at exit", viewer.file);
        }
    }
    Trace("exit");
    EndDialog(window, 0);
    // The hidden dialog belongs to the main thread, so it is ended by a message; its end lets
    // WinMain go on to its cleanup.
    PostMessageA(hiddenWindow, WM_MON_EXIT, 0, 0);
}

void Command(HWND window, UINT command) {
    switch (command) {
    case kCommandConfiguration:
        StartApplet();
        return;
    case kCommandDownload:
        StartDownload();
        return;
    case kCommandLineTest:
        StartLineTest();
        return;
    case kCommandViewLog:
        OpenViewer();
        return;
    case kCommandExit:
        Exit(window);
        return;
    default:
        break;
    }
    // The first multilink command stands for entry 1. A line command minus its base is a line
    // number from 0, and it must lie below the present lineCount, which may have changed while the
    // menu was open.
    if (command >= kCommandMultilinkFirst && command < kCommandMultilinkFirst + kMultilinkEntries) {
        StartMultilink(command - kCommandMultilinkFirst + 1);
    } else if (command >= kCommandSelectLineFirst &&
               command < kCommandSelectLineFirst + kMaxLines &&
               command - kCommandSelectLineFirst < context.lineCount) {
        SelectCurrentLine(command - kCommandSelectLineFirst);
    }
}

INT_PTR CALLBACK MonitorDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        trayWindow = window;
        context.instance = GetModuleHandleA(nullptr);
        context.monitorWindow = window;
        context.restartPending = 0;
        context.viewerQuit = 0;
        std::memset(&context.paneStatistics, 0, sizeof context.paneStatistics);
        ReadVersion();
        // The size of the first version of the structure, which older shells accept as well.
        trayData.cbSize = NOTIFYICONDATAA_V1_SIZE;
        trayData.hWnd = window;
        trayData.uID = kTrayIconId;
        trayData.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        trayData.uCallbackMessage = WM_MON_TRAY_NOTIFY;
        // A line that has no name is not kept as the current one.
        if (DeviceOpen() && CurrentLineName(&context) == nullptr) {
            context.currentLine = kNoLine;
        }
        SetTip(DeviceOpen());
        UpdateIconState();
        LoadTrayIcons();
        // Both flags are set before the thread is created: its loop ends at once if running is 0,
        // and its icon calls are dropped while trayRunning is 0.
        InterlockedExchange(&trayRunning, 1);
        InterlockedExchange(&running, 1);
        HANDLE reader = CreateThread(nullptr, 0, StatusReaderThread, nullptr, 0, nullptr);
        if (reader == nullptr) {
            InterlockedExchange(&running, 0);
            InterlockedExchange(&trayRunning, 0);
            EndDialog(window, 0);
            return TRUE;
        }
        // Only the handle is closed; the thread runs on until running is cleared.
        CloseHandle(reader);
        ShowWindow(window, SW_HIDE);
        // The reader may already be at work here; its icon changes have no effect until this add
        // has succeeded.
        TrayIconOperation(NIM_ADD);
        return TRUE;
    }
    case WM_PAINT:
        // A modal dialog is made visible after WM_INITDIALOG, whatever was done there, so it is
        // hidden again at its first paint.
        ShowWindow(window, SW_HIDE);
        return FALSE;
    case WM_COMMAND:
        Command(window, LOWORD(wParam));
        return TRUE;
    case WM_TIMER:
        if (wParam == STATISTICS_TIMER) {
            PollStatistics();
        } else {
            RetryTimer(wParam);
        }
        return TRUE;
    case WM_CLOSE:
        EndDialog(window, 0);
        return TRUE;
    default:
        break;
    }
    switch (message) {
    case WM_MON_TRAY_NOTIFY:
        if (lParam == LEFT_BUTTON_UP) {
            ShowLineMenu();
        } else if (lParam == RIGHT_BUTTON_UP) {
            ShowMainMenu();
        }
        return TRUE;
    case WM_MON_LINE_TEST_DONE:
        ToolDone(lineTest);
        return TRUE;
    case WM_MON_CONFIG_DONE:
        ToolDone(applet);
        return TRUE;
    case WM_MON_DOWNLOAD_DONE:
        ToolDone(download);
        return TRUE;
    // The same message goes both ways: Exit sends it to the viewer to close it, and arriving here
    // it says that the viewer is done.
    case WM_VIEWER_CLOSE:
        ToolDone(viewer);
        return TRUE;
    case WM_MON_MLP_DONE: {
        // lParam is the bundle id, not an entry number, and the lookup gives 0 when no entry has
        // it.
        const std::uint32_t entry =
            FindMultilinkEntry(&context, static_cast<std::uint16_t>(lParam));
        if (entry == 0 || lParam == 0 || multilink.library == nullptr) {
            return TRUE;
        }
        if (ThreadRunning(multilink.thread)) {
            // The entry number is carried in the timer id, since no message is at hand when it
            // fires: entry 3 uses timer 8, and RetryTimer gets 3 back.
            SetTimer(window, MULTILINK_TIMER_BASE + entry, TOOL_RETRY_MS, nullptr);
        } else {
            UnloadMultilink(entry);
        }
        return TRUE;
    }
    case WM_MON_LOG_ENABLE:
        // Kept in the context first, so the reader thread sends the new value later if the log is
        // closed now.
        context.logEnable = wParam != 0 ? 1 : 0;
        WriteLogEnable(context.logEnable);
        SendLogEnable(context.logEnable);
        return TRUE;
    case WM_MON_LOG_OPTION:
        SendLogOption();
        return TRUE;
    case WM_MON_SAVE_OPTIONS:
        SaveLogOptions();
        return TRUE;
    case WM_MON_RELOAD_ICONS:
        ReloadIcons(lParam != 0);
        return TRUE;
    case WM_MON_UPDATE_ICON:
        UpdateIconState();
        ReloadIcons(true);
        return TRUE;
    case WM_MON_VIEWER_OPEN:
        // Without a named line there is nothing to poll, so the timer is not started.
        if (context.namedLineCount != 0) {
            SetTimer(window, STATISTICS_TIMER, STATISTICS_MS, nullptr);
        }
        return TRUE;
    case WM_MON_VIEWER_CLOSING:
        KillTimer(window, STATISTICS_TIMER);
        return TRUE;
    case WM_MON_MLP_ADDED: {
        SystemRas ras;
        const bool matched =
            MatchBundleToConnection(&context, static_cast<std::uint32_t>(lParam), ras);
        Trace("bundle entry %ld %s", static_cast<long>(lParam), matched ? "matched" : "unmatched");
        return TRUE;
    }
    case WM_MLP_REMOVED: {
        // Here lParam is an entry number from 1, unlike in WM_MON_MLP_DONE.
        const auto entry = static_cast<std::uint32_t>(lParam);
        // Read before BundleEnded, which may change the entry; the open dialog is still told which
        // bundle went away.
        const std::uint16_t bundleId =
            entry >= 1 && entry <= kMultilinkEntries ? context.multilink[entry - 1].bundleId : 0;
        if (WindowHandle dialog = BundleEnded(&context, entry)) {
            PostMessageA(static_cast<HWND>(dialog), WM_MLP_REMOVED, 0, bundleId);
        }
        return TRUE;
    }
    default:
        return FALSE;
    }
}

DWORD WINAPI TrayThread(LPVOID) {
    // The dialog is created on this thread, so its messages are handled here. The call returns,
    // and the thread ends, when the dialog is closed.
    RcDialogBox(IDD_TRAY, nullptr, MonitorDialogProc);
    return 0;
}

INT_PTR CALLBACK HiddenDialogProc(HWND window, UINT message, WPARAM, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        hiddenWindow = window;
        ShowWindow(window, SW_HIDE);
        // Started only after hiddenWindow is set, because the tray thread posts its exit message
        // to that window.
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
        // The dialog is destroyed before RcDialogBox returns in WinMain, so the device is still
        // open and can take the close request.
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
    // The last error must be read straight after CreateMutexA; a handle is returned even when the
    // mutex already existed, so only this code shows that another instance runs.
    if (instanceMutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(instanceMutex);
        ShowText(IDS_ALREADY_RUNNING, IDS_MONITOR_CAPTION, MB_OK | MB_ICONINFORMATION);
        return 0;
    }
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(&version);
    context.windowsNT = version.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
    // Refuses systems outside the NT family with major version 3 or lower. Windows 98 reports
    // major version 4 and passes, and so does any NT.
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
    // Both locks must exist before the first Trace or icon call and before any thread is started.
    InitializeCriticalSection(&traceLock);
    InitializeCriticalSection(&iconLock);
    // A result as large as the buffer means that the path did not fit, and the trace is turned
    // off. When the variable is not set the array keeps its initial zeros, with the same effect.
    if (GetEnvironmentVariableA("ORVA_MONITOR_TRACE", tracePath, sizeof tracePath) >=
        sizeof tracePath) {
        tracePath[0] = 0;
    }
    commandLine = ParseCommandLine(line);
    if (commandLine.usage) {
        MessageBoxA(nullptr, USAGE_TEXT, USAGE_CAPTION, MB_OK);
        return 1;
    }
    context.dumpWidth = commandLine.dumpWidth;

    WNDCLASSA windowClass{};
    windowClass.style = CS_DBLCLKS | CS_SAVEBITS | CS_BYTEALIGNWINDOW;
    // A window class used for dialogs needs DefDlgProcA and the dialog manager's extra bytes. It
    // must be registered before a dialog whose template names it can be created.
    windowClass.lpfnWndProc = DefDlgProcA;
    windowClass.cbWndExtra = CLASS_EXTRA_BYTES;
    windowClass.hInstance = instance;
    windowClass.hIcon = RcLoadIcon(IDI_CLASS);
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    // Windows takes a system colour index plus one in place of a brush handle.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_MENU + 1);
    windowClass.lpszClassName = CLASS_NAME;
    RegisterClassA(&windowClass);
    RcInitialize();

    std::memset(context.slotLines, 0, sizeof context.slotLines);
    for (Colour& colour : context.slotColours) {
        colour = WHITE;
    }
    context.version = DEFAULT_VERSION;
    // Set before OpenDriver, so no line counts as selected if the driver is missing.
    context.currentLine = kNoLine;
    if (!OpenStatusFile()) {
        return 0;
    }
    readerEvent = CreateEventA(&inheritable, FALSE, FALSE, nullptr);
    // Tried only when the first event exists, so a null controlEvent stands for either failure;
    // the number in the message, 1 or 2, says which one it was.
    controlEvent =
        readerEvent != nullptr ? CreateEventA(&inheritable, FALSE, FALSE, nullptr) : nullptr;
    if (controlEvent == nullptr) {
        // Read before CloseStatusFile, whose calls could replace it.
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
        // Byte p of the map gets p shifted left by 4: pane 2 adds 0x20 << 16, or 0x00200000. Four
        // panes together give 0x30201000. The map must be 0 beforehand, as it is in static
        // storage.
        context.paneMap |= p << 4 << (8 * p);
        context.pollLines[p] = kNoPollLine;
        context.paneLines[p] = 0;
        context.paneChannels[p] = static_cast<std::uint8_t>(p);
    }
    context.pollLines[0] = 0;
    context.pollCount = 1;
    // A missing driver does not stop the start; the reader thread goes on trying.
    OpenDriver();
    LoadDriverLogOptions();
    context.logEnable = ReadLogEnable();

    // The main thread stays in this call until the hidden dialog ends; all that follows is
    // cleanup.
    RcDialogBox(IDD_HIDDEN, nullptr, HiddenDialogProc);

    if (DeviceOpen()) {
        CloseHandle(context.device);
    }
    CloseHandle(readerEvent);
    CloseHandle(controlEvent);
    CloseStatusFile();
    if (instanceMutex != nullptr) {
        // Released last, so a new instance is turned away until the status file has been closed.
        CloseHandle(instanceMutex);
    }
    return 0;
}
