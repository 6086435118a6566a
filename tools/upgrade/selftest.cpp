/* The update tool's self-test: with ORVA_TOOL_SCRIPT set, a thread beside
   the tool's thread drives the dialog as a person would, one script step a
   line, and writes what it found to the script's ".result" file ("ok STEP"
   or "FAILED STEP: why"). "shot NAME" asks the test for a screenshot and
   waits until it is taken (selftest_io.h). Every wait is for a condition,
   and bounded.

   Steps, one a line:
     wait                 until the dialog is shown
     file PATH            the firmware file's edit
     press ID             a button's command
     expect ID TEXT       until the control shows TEXT (an update's end
                          included: the adapter's restart takes its time)
     expect-enabled ID 0|1
     message NAME         waits for a message box, takes its screenshot,
                          records its text, presses OK
     shot NAME
     closed               until the dialog is gone */
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "../selftest_io.h"
#include "resource.h"
#include "upgrade.h"

namespace orva::upgrade {

namespace {

using selftest::Say;

/* The longest condition: an update from its start to the adapter's
   restart with the new firmware. */
constexpr DWORD kPatienceMs = 150000;

std::string resultPath;
HANDLE selfTestThread = nullptr;

void Result(const std::string& line) {
    selftest::Result(resultPath, line);
}

/* A long wait says so every 10 s: the test reads the output with a
   patience of its own. */
template <typename Test> bool WaitFor(Test test) {
    unsigned polls = 0;
    return selftest::WaitFor(kPatienceMs, [&] {
        if (++polls % (10000 / selftest::kPollMs) == 0) {
            Say("still waiting");
        }
        return test();
    });
}

/* The window has painted what it shows: it is redrawn, and the tool's
   thread has come back to its message loop twice since (Wine puts a
   window's drawing on the screen when its thread waits for messages). */
void Painted(HWND window) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    for (int i = 0; i < 2; ++i) {
        DWORD_PTR answer = 0;
        SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, kPatienceMs, &answer);
    }
}

void Shot(HWND window, const std::string& name) {
    if (window != nullptr) {
        Painted(window);
    }
    selftest::Shot(name);
}

BOOL CALLBACK FindBox(HWND window, LPARAM parameter) {
    char name[32] = {};
    GetClassNameA(window, name, sizeof name);
    if (std::strcmp(name, "#32770") == 0 && IsWindowVisible(window) && window != UpdateDialog()) {
        *reinterpret_cast<HWND*>(parameter) = window;
        return FALSE;
    }
    return TRUE;
}

HWND MessageBoxWindow() {
    HWND found = nullptr;
    EnumThreadWindows(ToolThreadId(), FindBox, reinterpret_cast<LPARAM>(&found));
    return found;
}

std::string ControlText(HWND dialog, int id) {
    char text[512] = {};
    GetDlgItemTextA(dialog, id, text, sizeof text);
    return text;
}

void Step(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (verb.empty() || verb[0] == '#') {
        return;
    }
    bool ok = true;
    std::string why;
    HWND dialog = UpdateDialog();
    const int id = std::atoi(rest.c_str());
    const std::size_t space = rest.find(' ');
    const std::string argument = space == std::string::npos ? "" : rest.substr(space + 1);

    if (verb == "shot") {
        Shot(dialog, rest);
    } else if (verb == "wait") {
        ok = WaitFor([] { return UpdateDialog() != nullptr && IsWindowVisible(UpdateDialog()); });
        why = "no dialog shown";
    } else if (verb == "closed") {
        ok = WaitFor([] { return UpdateDialog() == nullptr; });
        why = "the dialog is still open";
    } else if (verb == "message") {
        HWND box = nullptr;
        ok = WaitFor([&] { return (box = MessageBoxWindow()) != nullptr; });
        why = "no message box";
        if (ok) {
            Shot(box, rest);
            char text[512] = {};
            GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
            Result("message: " + std::string(text));
            PostMessageA(box, WM_COMMAND, IDOK, 0);
            WaitFor([&] { return !IsWindow(box); });
        }
    } else if (dialog == nullptr) {
        ok = false;
        why = "no dialog open";
    } else if (verb == "file") {
        SetDlgItemTextA(dialog, IDC_FILE, rest.c_str());
    } else if (verb == "press") {
        HWND button = GetDlgItem(dialog, id);
        ok = IsWindowEnabled(button) != FALSE;
        why = "the button is disabled";
        if (ok) {
            PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                         reinterpret_cast<LPARAM>(button));
        }
    } else if (verb == "expect") {
        ok = WaitFor([&] { return ControlText(dialog, id) == argument; });
        why = "it shows \"" + ControlText(dialog, id) + "\"";
    } else if (verb == "expect-enabled") {
        const bool want = argument == "1";
        ok = WaitFor([&] { return (IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE) == want; });
        why = want ? "disabled" : "enabled";
    } else {
        ok = false;
        why = "no such step";
    }
    Result((ok ? "ok " : "FAILED ") + line + (ok ? "" : ": " + why));
}

DWORD WINAPI SelfTestThread(void* parameter) {
    const std::string path = static_cast<const char*>(parameter);
    std::free(parameter);
    std::ifstream script(path);
    for (std::string line; std::getline(script, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        Step(line);
    }
    /* A script that failed before its end may leave the dialog open: it is
       closed (an update running in it is stopped first). */
    if (UpdateDialog() != nullptr) {
        Result("FAILED the script left the dialog open");
        WaitFor([] {
            HWND box = MessageBoxWindow();
            if (box != nullptr) {
                PostMessageA(box, WM_COMMAND, IDOK, 0);
            } else if (HWND dialog = UpdateDialog()) {
                PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
            }
            return UpdateDialog() == nullptr;
        });
    }
    return 0;
}

} // namespace

bool StartSelfTest(const char* script) {
    resultPath = std::string(script) + ".result";
    char* copy = _strdup(script);
    selfTestThread = CreateThread(nullptr, 0, SelfTestThread, copy, 0, nullptr);
    return selfTestThread != nullptr;
}

void EndSelfTest() {
    if (selfTestThread != nullptr) {
        WaitForSingleObject(selfTestThread, kPatienceMs);
        CloseHandle(selfTestThread);
        selfTestThread = nullptr;
    }
}

} // namespace orva::upgrade
