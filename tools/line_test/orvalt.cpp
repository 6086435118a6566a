/* ORVALT.DLL, the line test the status monitor loads: `LineTest` starts
   the test thread, which runs the test dialog (706) with no parent. The
   dialog registers the two applications of line_test.h on the monitor's
   device handle, starts one reader thread per application, and drives
   the test from its start/stop button and the messages the readers post.
   Texts and dialogs come from ORVARC by id.

   Threads: the test thread (the dialog), two readers. The readers poll
   the driver (500 ms after an empty get) while the test-running flag is
   set, then release their application and count themselves out; the test
   thread waits for that count to reach 0 and for the reader threads to
   end before it closes the events the requests wait on and tells the
   monitor it is done. A reader is counted in before its thread starts,
   so the test thread cannot see 0 before a reader has begun, and it
   releases its application before it counts itself out, so the events
   outlive its last request.

   With ORVA_TOOL_SCRIPT set a self-test thread drives the dialogs as a
   person would (see RunSelfTest). */
#include <windows.h>

#include "orva/win32/redirect.h"

#include "capi_pack.h"
#include "line_test.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/monitor.h"
#include "orva/registry_names.h"
#include "orva/resource_ids.h"
#include "orvarc.h"
#include "../selftest_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orva::line_test;

constexpr UINT_PTR PROGRESS_TIMER = 111;
constexpr UINT PROGRESS_MS = 1000;
constexpr DWORD READER_IDLE_MS = 500;
constexpr DWORD TEST_WAIT_MS = 100;
constexpr int TEXT_SIZE = 80;
constexpr const char* CLASS_KEY_2000 =
    "System\\CurrentControlSet\\Control\\Class\\{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";
constexpr const char* CLASS_KEY_98 = "System\\CurrentControlSet\\Services\\Class\\ISDNOrva";

HANDLE driver = INVALID_HANDLE_VALUE;
HWND monitorWindow = nullptr;
DWORD controller = 0;
HWND testDialog = nullptr;
HWND numberDialog = nullptr;
volatile LONG testRunning = 0;
volatile LONG readersRunning = 0;
char ownNumber[kNumberSize + 1];
std::string statusText;
int dotCounter = 0;
bool systemMenuTrimmed = false;
HANDLE appEvents[2] = {nullptr, nullptr};
HANDLE readerThreads[2] = {nullptr, nullptr};
DWORD lastInfo = 0; /* the CAPI info of the last failed request */

std::string Text(unsigned id) {
    char text[TEXT_SIZE] = {};
    RcLoadString(id, text, sizeof text);
    return text;
}

/* ---- the driver's requests --------------------------------------------- */

class Win32Device : public TestDevice {
  public:
    bool Register(int app, u16* applId) override {
        orva::CapiRegisterBlock block{};
        block.params = {kMessageBufferSize, kLogicalConnections, kB3Blocks, kB3BlockLength};
        u16 id = 0;
        DWORD returned = 0;
        if (!Request(app, orva::IOCTL_ORVA_CAPI_REGISTER_ID, &block, sizeof block, &id, sizeof id,
                     &returned) ||
            returned < sizeof id) {
            return false;
        }
        *applId = id;
        return true;
    }
    bool Release(int app, u16 applId) override {
        DWORD id = applId;
        return Request(app, orva::IOCTL_ORVA_CAPI_RELEASE_ID, &id, sizeof id, nullptr, 0, nullptr);
    }
    bool Put(int app, const u8* request, std::size_t length) override {
        u8 buffer[kBufferSize];
        if (length > sizeof buffer) {
            return false;
        }
        std::memcpy(buffer, request, length);
        DWORD answer = 0;
        return Request(app, orva::IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, buffer,
                       static_cast<DWORD>(length), &answer, sizeof answer, nullptr);
    }
    bool Get(int app, u16 applId, u8 (&buffer)[kBufferSize], std::size_t* returned) override {
        DWORD id = applId;
        DWORD got = 0;
        if (!Request(app, orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &id, sizeof id, buffer,
                     sizeof buffer, &got)) {
            lastInfo = orva::capidll::CAPI_RECEIVEQUEUEEMPTY;
            return false;
        }
        *returned = got;
        return true;
    }

  private:
    /* One request on the application's event, waited for. */
    static bool Request(int app, DWORD code, void* input, DWORD inputLength, void* output,
                        DWORD outputLength, DWORD* returned) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = appEvents[app];
        DWORD got = 0;
        BOOL done = DeviceIoControl(driver, code, input, inputLength, output, outputLength, &got,
                                    &overlapped);
        if (!done && GetLastError() == ERROR_IO_PENDING) {
            done = GetOverlappedResult(driver, &overlapped, &got, TRUE);
        }
        if (!done) {
            lastInfo = orva::capidll::ErrorWin32ToCAPI(GetLastError());
            return false;
        }
        if (returned != nullptr) {
            *returned = got;
        }
        return true;
    }
};

class DialogPoster : public TestDialog {
  public:
    void Post(unsigned message, unsigned wparam) override {
        PostMessageA(testDialog, message, wparam, 0);
    }
};

Win32Device win32Device;
DialogPoster poster;
std::unique_ptr<LineTester> tester;

/* ---- the own number -------------------------------------------------------- */

/* The registry of the system (the machine's keys over the bridge). */
class Win32NumberRegistry : public NumberRegistry {
  public:
    std::vector<std::string> Subkeys(const std::string& key) override {
        std::vector<std::string> names;
        HKEY open = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &open) != ERROR_SUCCESS) {
            return names;
        }
        for (DWORD index = 0;; ++index) {
            char name[256];
            DWORD length = sizeof name;
            if (RegEnumKeyExA(open, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS) {
                break;
            }
            names.emplace_back(name, length < sizeof name ? length : sizeof name - 1);
        }
        RegCloseKey(open);
        return names;
    }
    std::string Text(const std::string& key, const std::string& name, std::size_t limit) override {
        HKEY open = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &open) != ERROR_SUCCESS) {
            return {};
        }
        std::vector<char> value(limit + 1, 0);
        DWORD size = static_cast<DWORD>(limit);
        const bool read =
            RegQueryValueExA(open, name.c_str(), nullptr, nullptr,
                             reinterpret_cast<BYTE*>(value.data()), &size) == ERROR_SUCCESS;
        RegCloseKey(open);
        if (!read) {
            return {};
        }
        value[size < limit ? size : limit] = 0;
        return value.data();
    }
};

/* The number the settings give the line (SettingsNumber), else the first
   of the "MSNLIST" of the class instance whose "NAME" is the driver's name
   of the card: the numbers the applet keeps for the adapter. */
void LookUpOwnNumber() {
    ownNumber[0] = 0;
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(&version);
    Win32NumberRegistry registry;
    const std::string settings =
        SettingsNumber(registry, {version.dwPlatformId == VER_PLATFORM_WIN32_NT,
                                  static_cast<unsigned>(version.dwMajorVersion)});
    if (!settings.empty()) {
        std::snprintf(ownNumber, sizeof ownNumber, "%s", settings.c_str());
        return;
    }
    orva::CardIndexCommand command{};
    command.function = orva::MANUFACTURER_GET_CARD_NAME;
    command.card_index = static_cast<u8>(controller - 1);
    char cardName[17] = {};
    DWORD returned = 0;
    OVERLAPPED overlapped{};
    overlapped.hEvent = appEvents[CALLING];
    BOOL done = DeviceIoControl(driver, orva::IOCTL_ORVA_MANUFACTURER, &command, sizeof command,
                                cardName, 16, &returned, &overlapped);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        done = GetOverlappedResult(driver, &overlapped, &returned, TRUE);
    }
    if (!done || cardName[0] == 0) {
        return;
    }
    const char* classKey =
        version.dwPlatformId == VER_PLATFORM_WIN32_NT ? CLASS_KEY_2000 : CLASS_KEY_98;
    HKEY classes = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, classKey, 0, KEY_READ, &classes) != ERROR_SUCCESS) {
        return;
    }
    char instance[64];
    for (DWORD index = 0;; ++index) {
        DWORD length = sizeof instance;
        if (RegEnumKeyExA(classes, index, instance, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        const std::string path = std::string(instance) + "\\Properties";
        HKEY properties = nullptr;
        if (RegOpenKeyExA(classes, path.c_str(), 0, KEY_READ, &properties) != ERROR_SUCCESS) {
            continue;
        }
        char name[65] = {};
        DWORD size = 64;
        const bool named =
            RegQueryValueExA(properties, orva::registry_names::kName.narrow, nullptr, nullptr,
                             reinterpret_cast<BYTE*>(name), &size) == ERROR_SUCCESS;
        name[64] = 0;
        if (named && std::strcmp(name, cardName) == 0) {
            BYTE list[orva::registry_names::kMsnListSize] = {};
            size = sizeof list;
            if (RegQueryValueExA(properties, orva::registry_names::kMsnList.narrow, nullptr,
                                 nullptr, list, &size) == ERROR_SUCCESS) {
                const std::string number = FirstMsn(list, size < sizeof list ? size : sizeof list);
                std::snprintf(ownNumber, sizeof ownNumber, "%s", number.c_str());
            }
            RegCloseKey(properties);
            break;
        }
        RegCloseKey(properties);
    }
    RegCloseKey(classes);
}

/* ---- the dialogs --------------------------------------------------------- */

void ShowStatus(HWND dialog) {
    SetDlgItemTextA(dialog, IDC_LT_STATUS, statusText.c_str());
}

void EnableButtons(HWND dialog, BOOL enable) {
    EnableWindow(GetDlgItem(dialog, IDC_LT_START), enable);
    EnableWindow(GetDlgItem(dialog, IDC_LT_CLOSE), enable);
}

void CentreOnDesktop(HWND dialog) {
    RECT box{};
    RECT desk{};
    GetWindowRect(dialog, &box);
    GetWindowRect(GetDesktopWindow(), &desk);
    const int width = box.right - box.left;
    const int height = box.bottom - box.top;
    SetWindowPos(dialog, nullptr, (desk.right - desk.left - width) / 2,
                 (desk.bottom - desk.top - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

INT_PTR CALLBACK NumberDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        numberDialog = dialog;
        SendDlgItemMessageA(dialog, IDC_LT_NUMBER, EM_LIMITTEXT, kNumberSize, 0);
        SetDlgItemTextA(dialog, IDC_LT_NUMBER, ownNumber);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDOK:
            GetDlgItemTextA(dialog, IDC_LT_NUMBER, ownNumber, sizeof ownNumber);
            numberDialog = nullptr;
            EndDialog(dialog, IDOK);
            return TRUE;
        case IDC_LT_NUMBER_CANCEL:
        case IDCANCEL:
            numberDialog = nullptr;
            EndDialog(dialog, IDC_LT_NUMBER_CANCEL);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        numberDialog = nullptr;
        EndDialog(dialog, IDC_LT_NUMBER_CANCEL);
        return TRUE;
    }
    return FALSE;
}

DWORD WINAPI ReaderThread(LPVOID parameter) {
    const int app = static_cast<int>(reinterpret_cast<INT_PTR>(parameter));
    while (testRunning != 0) {
        if (!tester->ReadOnce(app)) {
            Sleep(READER_IDLE_MS);
        }
    }
    tester->Release(app);
    InterlockedDecrement(&readersRunning);
    return 0;
}

void StartOrStop(HWND dialog) {
    if (tester->BothIdle()) {
        if (RcDialogBox(IDD_LT_NUMBER, dialog, NumberDialogProc) != IDOK || ownNumber[0] == 0) {
            return;
        }
        statusText = Text(IDS_LT_CALLING) + ".";
        dotCounter = 1;
        ShowStatus(dialog);
        tester->Start(ownNumber);
        SetTimer(dialog, PROGRESS_TIMER, PROGRESS_MS, nullptr);
        return;
    }
    if (tester->CanClear()) {
        KillTimer(dialog, PROGRESS_TIMER);
        statusText.clear();
        ShowStatus(dialog);
        tester->ClearCall();
    }
}

void OpenTest(HWND dialog) {
    testDialog = dialog;
    InterlockedExchange(&testRunning, 1);
    if (!tester->RegisterBoth()) {
        MessageBoxA(dialog, Text(IDS_LT_REGISTER_FAILED).c_str(), nullptr, MB_OK | MB_ICONERROR);
        InterlockedExchange(&testRunning, 0);
        EndDialog(dialog, 0);
        return;
    }
    for (int app = 0; app < 2; ++app) {
        InterlockedIncrement(&readersRunning);
        readerThreads[app] =
            CreateThread(nullptr, 0, ReaderThread,
                         reinterpret_cast<LPVOID>(static_cast<INT_PTR>(app)), 0, nullptr);
        if (readerThreads[app] == nullptr) {
            InterlockedDecrement(&readersRunning);
            /* The reader that runs releases its own application. */
            InterlockedExchange(&testRunning, 0);
            for (int other = app; other < 2; ++other) {
                tester->Release(other);
            }
            MessageBoxA(dialog, Text(IDS_LT_THREAD_FAILED).c_str(), nullptr, MB_OK | MB_ICONERROR);
            EndDialog(dialog, 0);
            return;
        }
    }
    CentreOnDesktop(dialog);
    LookUpOwnNumber();
    SetDlgItemTextA(dialog, IDC_LT_START, Text(IDS_LT_START).c_str());
    SetDlgItemTextA(dialog, IDC_LT_CLOSE, Text(IDS_LT_CLOSE).c_str());
    statusText = Text(IDS_LT_READY);
    ShowStatus(dialog);
    tester->Listen(kListenCipMask);
    SetForegroundWindow(dialog);
}

void CloseTest(HWND dialog) {
    KillTimer(dialog, PROGRESS_TIMER);
    InterlockedExchange(&testRunning, 0);
    testDialog = nullptr;
    EndDialog(dialog, 0);
}

INT_PTR CALLBACK TestCallDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_INITDIALOG:
        OpenTest(dialog);
        return TRUE;
    case WM_INITMENUPOPUP:
        if (HIWORD(lparam) != 0 && !systemMenuTrimmed) {
            HMENU menu = reinterpret_cast<HMENU>(wparam);
            DeleteMenu(menu, SC_MAXIMIZE, MF_BYCOMMAND);
            DeleteMenu(menu, SC_SIZE, MF_BYCOMMAND);
            systemMenuTrimmed = true;
        }
        return FALSE;
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDC_LT_START:
            StartOrStop(dialog);
            return TRUE;
        case IDC_LT_CLOSE:
            CloseTest(dialog);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        CloseTest(dialog);
        return TRUE;
    case WM_TIMER:
        if (wparam == PROGRESS_TIMER) {
            if (dotCounter == 0) {
                statusText = Text(IDS_LT_CALLING);
            }
            statusText += ".";
            ShowStatus(dialog);
            dotCounter = (dotCounter + 1) % 10;
        }
        return TRUE;
    case WM_LT_RESULT:
        KillTimer(dialog, PROGRESS_TIMER);
        SetDlgItemTextA(dialog, IDC_LT_START, Text(IDS_LT_START).c_str());
        statusText = ResultText(tester->results(), Text);
        ShowStatus(dialog);
        return TRUE;
    case WM_LT_B3_ACTIVE:
        tester->SendPattern(CALLING);
        return TRUE;
    case WM_LT_ANSWER_DATA:
        tester->SendPattern(ANSWERING);
        return TRUE;
    case WM_LT_REPLY_DATA:
        tester->ClearCall();
        return TRUE;
    case WM_LT_PHYSICAL:
        if (wparam == PHYS_IDLE) {
            KillTimer(dialog, PROGRESS_TIMER);
            EnableButtons(dialog, TRUE);
        } else if (wparam == PHYS_CONNECT_REQ) {
            EnableButtons(dialog, FALSE);
        } else if (wparam == PHYS_CONFIRMED) {
            SetDlgItemTextA(dialog, IDC_LT_START, Text(IDS_LT_STOP).c_str());
            EnableButtons(dialog, TRUE);
        }
        return TRUE;
    case WM_LT_LOGICAL:
        if (wparam == LOG_NONE || wparam == LOG_B3_UP) {
            EnableButtons(dialog, TRUE);
        } else if (wparam == LOG_B3_REQ) {
            EnableButtons(dialog, FALSE);
        }
        return TRUE;
    }
    return FALSE;
}

DWORD WINAPI TestThread(LPVOID parameter) {
    BYTE* busy = static_cast<BYTE*>(parameter);
    *busy = 0;
    RcDialogBox(IDD_LT_TEST, nullptr, TestCallDialogProc);
    while (readersRunning > 0) {
        Sleep(TEST_WAIT_MS);
    }
    /* A reader counted out still runs the end of its thread in this
       library, which the monitor unloads once this thread has ended. */
    for (HANDLE& thread : readerThreads) {
        if (thread != nullptr) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
            thread = nullptr;
        }
    }
    for (HANDLE& event : appEvents) {
        CloseHandle(event);
        event = nullptr;
    }
    tester.reset();
    PostMessageA(monitorWindow, orva::monitor::WM_MON_LINE_TEST_DONE, 0, 0);
    return 0;
}

/* ---- the self-test ------------------------------------------------------
   One step a line; the results go to the script's ".result" file ("ok
   STEP" or "FAILED STEP: why"). Every wait is bounded.
     wait test | wait number   until that dialog is shown
     press ID                  a click on an enabled button of the
                               innermost dialog
     text ID TEXT              an edit's text
     expect ID TEXT            until a control of the innermost dialog
                               shows TEXT
     status TEXT               until the status holds TEXT ("|" for a
                               line end)
     enabled ID 0|1            until the button is (not) enabled
     shot NAME                 a screenshot, taken by the test
                               (selftest_io.h)
     await NAME                until the named event is set (the test
                               takes its screenshot meanwhile)
     closed                    until the test dialog is gone */

constexpr DWORD SELF_TEST_PATIENCE_MS = 90000;
std::string scriptPath;
/* The events of the "await" steps, made before the first step, so that
   one set early is not lost. */
std::map<std::string, HANDLE> awaited;
std::vector<std::string> scriptSteps;

template <typename Test> bool WaitFor(Test test) {
    return orva::selftest::WaitFor(SELF_TEST_PATIENCE_MS, test);
}

std::string StatusShown() {
    char text[1024] = {};
    HWND dialog = testDialog;
    if (dialog != nullptr) {
        GetDlgItemTextA(dialog, IDC_LT_STATUS, text, sizeof text);
    }
    std::string out = text;
    for (char& c : out) {
        if (c == '\n') {
            c = '|';
        }
    }
    return out;
}

bool RunStep(const std::string& step, std::string& why) {
    std::istringstream args(step);
    std::string verb;
    args >> verb;
    std::string rest;
    std::getline(args >> std::ws, rest);
    auto top = [] { return numberDialog != nullptr ? numberDialog : testDialog; };
    if (verb == "wait") {
        why = "the dialog did not open";
        return WaitFor([&] {
            HWND w = rest == "number" ? numberDialog : testDialog;
            return w != nullptr && IsWindowVisible(w);
        });
    }
    if (verb == "press") {
        const int id = std::atoi(rest.c_str());
        HWND button = nullptr;
        why = "the button is not there or disabled";
        if (!WaitFor([&] {
                button = GetDlgItem(top(), id);
                return button != nullptr && IsWindowEnabled(button);
            })) {
            return false;
        }
        /* Posted: a button that opens a modal dialog returns only when
           that closes. */
        PostMessageA(button, BM_CLICK, 0, 0);
        return true;
    }
    /* "ID TEXT": the control's id and the rest of the line. */
    int id = 0;
    std::string text;
    {
        std::istringstream parts(rest);
        parts >> id;
        std::getline(parts >> std::ws, text);
    }
    if (verb == "text") {
        why = "no such edit";
        HWND edit = GetDlgItem(top(), id);
        return edit != nullptr &&
               SendMessageA(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())) != 0;
    }
    if (verb == "expect") {
        const auto shown = [&] {
            char current[256] = {};
            GetDlgItemTextA(top(), id, current, sizeof current);
            return std::string(current);
        };
        const bool found = WaitFor([&] { return shown() == text; });
        why = "it shows \"" + shown() + "\"";
        return found;
    }
    if (verb == "status") {
        const bool found = WaitFor([&] { return StatusShown().find(rest) != std::string::npos; });
        why = "the status is \"" + StatusShown() + "\"";
        return found;
    }
    if (verb == "enabled") {
        const int want = std::atoi(text.c_str());
        why = "the button's state did not come";
        return WaitFor([&] {
            HWND button = GetDlgItem(testDialog, id);
            return button != nullptr && (IsWindowEnabled(button) != FALSE) == (want != 0);
        });
    }
    if (verb == "shot") {
        why = "the screenshot was not taken";
        return orva::selftest::Shot(rest);
    }
    if (verb == "await") {
        why = "the event was not set";
        const auto found = awaited.find(rest);
        return found != awaited.end() &&
               WaitForSingleObject(found->second, SELF_TEST_PATIENCE_MS) == WAIT_OBJECT_0;
    }
    if (verb == "closed") {
        why = "the test dialog is still open";
        return WaitFor([] { return testDialog == nullptr; });
    }
    why = "unknown step";
    return false;
}

DWORD WINAPI SelfTestThread(LPVOID) {
    std::ofstream result(scriptPath + ".result", std::ios::app);
    for (const std::string& step : scriptSteps) {
        if (step.empty() || step[0] == '#') {
            continue;
        }
        std::string why;
        if (RunStep(step, why)) {
            result << "ok " << step << "\n";
        } else {
            result << "FAILED " << step << ": " << why << "\n";
            break;
        }
        result.flush();
    }
    return 0;
}

void StartSelfTest() {
    char script[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("ORVA_TOOL_SCRIPT", script, sizeof script);
    if (length == 0 || length >= sizeof script) {
        return;
    }
    scriptPath = script;
    std::ifstream file(scriptPath);
    scriptSteps.clear();
    for (std::string step; std::getline(file, step);) {
        if (!step.empty() && step.back() == '\r') {
            step.pop_back();
        }
        if (step.rfind("await ", 0) == 0 && awaited.count(step.substr(6)) == 0) {
            awaited[step.substr(6)] = CreateEventA(nullptr, FALSE, FALSE, step.substr(6).c_str());
        }
        scriptSteps.push_back(step);
    }
    HANDLE thread = CreateThread(nullptr, 0, SelfTestThread, nullptr, 0, nullptr);
    if (thread != nullptr) {
        CloseHandle(thread);
    }
}

} // namespace

extern "C" BOOL WINAPI LineTest(HWND monitor, HANDLE device, BYTE* busy, DWORD line,
                                HANDLE* thread) {
    monitorWindow = monitor;
    driver = device;
    controller = line;
    testDialog = nullptr;
    numberDialog = nullptr;
    systemMenuTrimmed = false;
    readersRunning = 0;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    for (int app = 0; app < 2; ++app) {
        appEvents[app] = CreateEventA(&inheritable, FALSE, FALSE, nullptr);
        if (appEvents[app] == nullptr) {
            for (int made = 0; made < app; ++made) {
                CloseHandle(appEvents[made]);
                appEvents[made] = nullptr;
            }
            return FALSE;
        }
    }
    tester = std::make_unique<LineTester>(win32Device, poster, static_cast<u8>(line));
    *thread = CreateThread(nullptr, 0, TestThread, busy, 0, nullptr);
    if (*thread == nullptr) {
        for (HANDLE& event : appEvents) {
            CloseHandle(event);
            event = nullptr;
        }
        tester.reset();
        return FALSE;
    }
    StartSelfTest();
    return TRUE;
}
