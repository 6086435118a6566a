// The tray's probe: starts and stops the monitor of the tray's folder
// (tray\orvamon.exe, beside a stand-in line test and without the
// configuration applet), and reads the trace the monitor writes of what it
// shows (ORVA_MONITOR_TRACE: one line per icon, tip, menu and tool step,
// after the tick count) while a person's clicks and keys, typed by the
// test with xdotool, drive it. Each step prints "ok STEP" or "FAILED
// STEP"; the last line is "OK" when all passed.
//
//   tray_probe start            starts tray\orvamon.exe; waits until its
//                               tray icon is added
//   tray_probe stop             the exit command; the monitor ends with 0
//   tray_probe mark             later expectations look at the trace from
//                               here; waits until no menu is open
//   tray_probe expect TEXT      a trace line from the mark on is TEXT (or
//                               begins with it, when TEXT ends in "%");
//                               a menu's must also be on the screen, and
//                               where its entries lie goes to TRACE.items
//   tray_probe see TEXT         as expect, then says "shown" and waits for
//                               a line on its standard input
//   tray_probe submenu N        the submenu a click on an entry of the
//                               open menu opened is on the screen; where
//                               its N entries lie goes to TRACE.items
//   tray_probe lacks TEXT       no trace line from the mark on is TEXT
//   tray_probe icon ID [MS]     waits (30 s, or MS) until the idle icon
//                               shown last is ID, says "shown" and waits
//                               for a line on its standard input
//   tray_probe icon-is ID [MS]  waits until the idle icon shown last is ID
//   tray_probe window PREFIX    a window whose caption begins with PREFIX
//                               is shown ("shown"; a line on the standard
//                               input ends the probe)
//   tray_probe button PREFIX ID where the control ID of that window lies
//                               goes to TRACE.items
//   tray_probe release          sets "OrvaTrayRelease" (the held call and
//                               the stand-in tool end)
//   tray_probe unloaded-after FILE MIN MAX
//                               the tool's thread outlived its completion
//                               message and was unloaded MIN to MAX ms later
//   tray_probe visible CAPTION TEXT
//                               a message box of that caption and text is
//                               shown ("shown"); where its OK button lies
//                               goes to TRACE.items
//   tray_probe closed CAPTION   no window of that caption is shown
//   tray_probe counter PREFIX ID
//                               the field ID of the window whose caption
//                               begins with PREFIX comes to count above 0
//   tray_probe counting PREFIX ID
//                               that field is rewritten with a new count
//                               (while a call's frames come)
//   tray_probe result FILE TEXT a tool's self-test result file comes to
//                               hold "ok TEXT..."
//   tray_probe ras              bundles matched to the machine's dial-up
//                               connections, as the monitor matches them
//   tray_probe watch            holds the monitor's process until it ends
//                               by itself (the exit command typed), with 0
#include <windows.h>

#include "orva/win32/redirect.h"

#include "orva/monitor.h"
#include "ras_win32.h"
#include "records.h"
#include "steps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orva::monitor;
using orva::win32_test::check;
using orva::win32_test::finish;

constexpr DWORD kPatienceMs = 30000;
constexpr DWORD kPollMs = 50;
constexpr const char* kTrayCaption = "ORVA ISDN monitor";
constexpr const char* kRelease = "OrvaTrayRelease";

std::string environment(const char* name) {
    char value[MAX_PATH] = {};
    GetEnvironmentVariableA(name, value, sizeof value);
    return value;
}

std::string trace_path() {
    return environment("ORVA_MONITOR_TRACE");
}

std::string mark_path() {
    return trace_path() + ".mark";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t mark() {
    return std::strtoul(read_file(mark_path()).c_str(), nullptr, 10);
}

// The trace's lines from the mark on, without their tick counts.
std::vector<std::string> lines_from(std::size_t from, std::vector<unsigned long>* ticks = nullptr) {
    const std::string text = read_file(trace_path());
    std::vector<std::string> lines;
    std::istringstream in(from < text.size() ? text.substr(from) : "");
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            continue;
        }
        if (ticks != nullptr) {
            ticks->push_back(std::strtoul(line.c_str(), nullptr, 10));
        }
        lines.push_back(line.substr(blank + 1));
    }
    return lines;
}

// A line equal to TEXT, or beginning with it when TEXT ends in "%".
bool traced(const std::string& text) {
    const bool prefix = !text.empty() && text.back() == '%';
    for (const std::string& line : lines_from(mark())) {
        if (prefix ? line.rfind(text.substr(0, text.size() - 1), 0) == 0 : line == text) {
            return true;
        }
    }
    return false;
}

bool wait_traced(const std::string& text, DWORD patience = kPatienceMs) {
    for (DWORD waited = 0; waited < patience; waited += kPollMs) {
        if (traced(text)) {
            return true;
        }
        Sleep(kPollMs);
    }
    return false;
}

// What another process shows is drawn before the screenshot: its window
// is painted now, and its thread has handled what came before.
void drawn(HWND window) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    DWORD_PTR result = 0;
    SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_BLOCK, 5000, &result);
}

BOOL CALLBACK find_menus(HWND window, LPARAM parameter) {
    char name[16] = {};
    GetClassNameA(window, name, sizeof name);
    if (IsWindowVisible(window) && std::strcmp(name, "#32768") == 0) {
        reinterpret_cast<std::vector<HWND>*>(parameter)->push_back(window);
    }
    return TRUE;
}

// Until `depth` menu windows are on the screen (the popup menu the monitor
// opened, then the submenus a person's clicks opened): where a person
// clicks each of the top one's `entries` entries (the centres of equal
// rows of its window) goes to the items file, one "x y" line each.
bool menu_shown(std::size_t entries, std::size_t depth = 1) {
    for (DWORD waited = 0; waited < kPatienceMs; waited += kPollMs) {
        std::vector<HWND> menus;
        EnumWindows(find_menus, reinterpret_cast<LPARAM>(&menus));
        if (menus.size() >= depth) {
            // Top-level windows come in their order from the top.
            HWND menu = menus.front();
            drawn(menu);
            RECT r{};
            GetWindowRect(menu, &r);
            std::ofstream items(trace_path() + ".items");
            for (std::size_t i = 0; i < entries; ++i) {
                items << (r.left + r.right) / 2 << " "
                      << r.top + static_cast<long>((r.bottom - r.top) * (2 * i + 1) / (2 * entries))
                      << "\n";
            }
            return true;
        }
        Sleep(kPollMs);
    }
    return false;
}

// The entries of a menu's trace line: its texts between "|", the
// submenu's own counted once.
std::size_t entries_of(const std::string& line) {
    std::size_t count = 1;
    int depth = 0;
    for (char c : line) {
        depth += c == '[' ? 1 : c == ']' ? -1 : 0;
        count += c == '|' && depth == 0 ? 1 : 0;
    }
    return count;
}

// The trace line from the mark on that `text` names (see traced).
std::string traced_line(const std::string& text) {
    const bool prefix = !text.empty() && text.back() == '%';
    for (const std::string& line : lines_from(mark())) {
        if (prefix ? line.rfind(text.substr(0, text.size() - 1), 0) == 0 : line == text) {
            return line;
        }
    }
    return "";
}

// A click on the tray icon while a menu is open would only close it.
bool menus_closed() {
    for (DWORD waited = 0; waited < kPatienceMs; waited += kPollMs) {
        HWND menu = FindWindowA("#32768", nullptr);
        if (menu == nullptr || !IsWindowVisible(menu)) {
            return true;
        }
        Sleep(kPollMs);
    }
    return false;
}

// The tray of Wine's desktop has drawn the icon it was given.
void tray_drawn() {
    if (HWND tray = FindWindowA("Shell_TrayWnd", nullptr)) {
        drawn(tray);
    }
}

void shown_then_wait_for_input() {
    std::printf("shown\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
}

void set_release() {
    HANDLE release = CreateEventA(nullptr, FALSE, FALSE, kRelease);
    SetEvent(release);
    CloseHandle(release);
}

// The idle icon (400 to 463) shown last.
std::string last_idle_icon() {
    std::string last;
    for (const std::string& line : lines_from(0)) {
        if (line.rfind("icon 4", 0) == 0) {
            last = line;
        }
    }
    return last;
}

HWND tray_window() {
    return FindWindowA("#32770", kTrayCaption);
}

std::string folder() {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string f(path);
    f.resize(f.find_last_of('\\') + 1);
    return f;
}

int start() {
    std::ofstream(mark_path()) << read_file(trace_path()).size();
    const std::string program = folder() + "tray\\orvamon.exe";
    char line[2 * MAX_PATH];
    std::snprintf(line, sizeof line, "\"%s\"", program.c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    check(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                         &process) != FALSE,
          "the tray's orvamon starts", GetLastError());
    check(wait_traced("icon %"), "its tray icon is added");
    HWND tray = nullptr;
    for (DWORD waited = 0; waited < kPatienceMs; waited += kPollMs) {
        tray = tray_window();
        if (tray != nullptr && !IsWindowVisible(tray)) {
            break;
        }
        Sleep(kPollMs);
    }
    check(tray != nullptr && !IsWindowVisible(tray), "its tray dialog is there, hidden");
    return finish();
}

HANDLE monitor_process() {
    HWND tray = tray_window();
    if (tray == nullptr) {
        return nullptr;
    }
    DWORD id = 0;
    GetWindowThreadProcessId(tray, &id);
    return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, id);
}

int stop() {
    HANDLE process = monitor_process();
    check(process != nullptr, "the monitor's process", GetLastError());
    if (process == nullptr) {
        return finish();
    }
    PostMessageA(tray_window(), WM_COMMAND, kCommandExit, 0);
    const bool ended = WaitForSingleObject(process, kPatienceMs) == WAIT_OBJECT_0;
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    check(ended && code == 0, "the monitor ends with exit code 0", code);
    return finish();
}

// Holds the monitor's process while the test types the exit command: it
// must end by itself, with exit code 0, its tray dialog gone.
int watch() {
    HANDLE process = monitor_process();
    check(process != nullptr, "the monitor's process", GetLastError());
    if (process == nullptr) {
        return finish();
    }
    std::printf("watching\n");
    std::fflush(stdout);
    const bool gone = WaitForSingleObject(process, kPatienceMs) == WAIT_OBJECT_0;
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    check(gone && code == 0, "the monitor ended with exit code 0", code);
    check(tray_window() == nullptr, "no tray dialog is left");
    return finish();
}

int unloaded_after(const std::string& file, unsigned long least, unsigned long most) {
    check(wait_traced("tool " + file + " unloaded"), "the tool is unloaded");
    std::vector<unsigned long> ticks;
    const std::vector<std::string> lines = lines_from(mark(), &ticks);
    unsigned long done = 0;
    unsigned long unloaded = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "tool " + file + " done, its thread runs on") {
            done = ticks[i];
        } else if (lines[i] == "tool " + file + " unloaded" && done != 0) {
            unloaded = ticks[i];
        }
    }
    std::printf("unloaded %lu ms after its completion message\n", unloaded - done);
    check(done != 0 && unloaded != 0, "its thread ran on after its completion message");
    check(unloaded - done >= least && unloaded - done <= most, "the retry timer unloaded it",
          unloaded - done);
    return finish();
}

BOOL CALLBACK find_caption(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<std::pair<std::string, HWND>*>(parameter);
    char caption[256] = {};
    GetWindowTextA(window, caption, sizeof caption);
    if (IsWindowVisible(window) && search->first == caption) {
        search->second = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK find_beginning(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<std::pair<std::string, HWND>*>(parameter);
    char caption[256] = {};
    GetWindowTextA(window, caption, sizeof caption);
    if (IsWindowVisible(window) && std::string(caption).rfind(search->first, 0) == 0) {
        search->second = window;
        return FALSE;
    }
    return TRUE;
}

HWND window_beginning(const std::string& prefix) {
    std::pair<std::string, HWND> search{prefix, nullptr};
    EnumWindows(find_beginning, reinterpret_cast<LPARAM>(&search));
    return search.second;
}

HWND visible_window(const std::string& caption) {
    std::pair<std::string, HWND> search{caption, nullptr};
    EnumWindows(find_caption, reinterpret_cast<LPARAM>(&search));
    return search.second;
}

// A message box of the monitor's is shown, with its text; where its OK
// button lies goes to the items file, for the person's click.
int visible(const std::string& caption, const std::string& text) {
    HWND window = nullptr;
    for (DWORD waited = 0; waited < kPatienceMs && window == nullptr; waited += kPollMs) {
        window = visible_window(caption);
        if (window == nullptr) {
            Sleep(kPollMs);
        }
    }
    check(window != nullptr, ("\"" + caption + "\" is shown").c_str());
    if (window == nullptr) {
        return finish();
    }
    char got[512] = {};
    GetDlgItemTextA(window, 0xFFFF, got, sizeof got);
    std::printf("text: \"%s\"\n", got);
    check(text == got, "with its text");
    RECT r{};
    HWND ok = GetDlgItem(window, IDOK);
    check(ok != nullptr && GetWindowRect(ok, &r), "and its OK button");
    std::ofstream(trace_path() + ".items")
        << (r.left + r.right) / 2 << " " << (r.top + r.bottom) / 2 << "\n";
    drawn(window);
    shown_then_wait_for_input();
    return finish();
}

// No window of that caption is shown any longer.
int closed(const std::string& caption) {
    bool gone = false;
    for (DWORD waited = 0; waited < kPatienceMs && !gone; waited += kPollMs) {
        gone = visible_window(caption) == nullptr;
        if (!gone) {
            Sleep(kPollMs);
        }
    }
    check(gone, ("\"" + caption + "\" is closed").c_str());
    return finish();
}

// A counter field of the log viewer's panes, which the monitor's
// statistics timer fills each second, comes to hold a count above 0.
int counter(const std::string& caption, int control) {
    HWND window = window_beginning(caption);
    check(window != nullptr, ("a window \"" + caption + "...\" is shown").c_str());
    char text[64] = {};
    bool counted = false;
    for (DWORD waited = 0; window != nullptr && waited < kPatienceMs && !counted;
         waited += kPollMs) {
        GetDlgItemTextA(window, control, text, sizeof text);
        counted = std::strtoul(text, nullptr, 10) > 0;
        if (!counted) {
            Sleep(kPollMs);
        }
    }
    std::printf("field %d: \"%s\"\n", control, text);
    check(counted, "the pane's counter shows the line's frames");
    return finish();
}

// While a call's frames come, the counter field is rewritten with a new
// count (the monitor's statistics timer, once a second); a second change
// within the patience tells the time between the two.
int counting(const std::string& caption, int control) {
    HWND window = window_beginning(caption);
    check(window != nullptr, ("a window \"" + caption + "...\" is shown").c_str());
    char text[64] = {};
    GetDlgItemTextA(window, control, text, sizeof text);
    std::string last = text;
    std::printf("field %d: \"%s\"\n", control, text);
    DWORD changed[2] = {};
    int changes = 0;
    for (DWORD waited = 0; window != nullptr && waited < kPatienceMs && changes < 2 &&
                           (changes == 0 || GetTickCount() - changed[0] < 5000);
         waited += kPollMs) {
        Sleep(kPollMs);
        GetDlgItemTextA(window, control, text, sizeof text);
        if (last != text) {
            changed[changes++] = GetTickCount();
            last = text;
            std::printf("field %d: \"%s\"\n", control, text);
        }
    }
    check(changes >= 1, "the pane's counter is rewritten with the new count");
    if (changes == 2) {
        std::printf("%lu ms between its two changes\n", changed[1] - changed[0]);
    }
    return finish();
}

// A tool's self-test result file (FILE, the script's ".result") comes to
// hold a line "ok TEXT..." (or "FAILED TEXT...", which fails).
int result(const std::string& file, const std::string& text) {
    std::string line;
    for (DWORD waited = 0; waited < 2 * kPatienceMs && line.empty(); waited += kPollMs) {
        std::istringstream in(read_file(file));
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("ok " + text, 0) == 0 || l.rfind("FAILED " + text, 0) == 0) {
                line = l;
            }
        }
        if (line.empty()) {
            Sleep(kPollMs);
        }
    }
    std::printf("result: %s\n", line.c_str());
    check(line.rfind("ok ", 0) == 0, ("the tool found \"" + text + "...\"").c_str());
    return finish();
}

// Bundles as the dispatch adds them, matched against the machine's
// dial-up table: two ISDN connections, one disconnected, and a modem
// attached to COM3, the port "Communications Port".
int ras() {
    struct Row {
        const char* bundle;
        bool matched;
        const char* entry;
        const char* type;
        const char* device;
    };
    const Row rows[] = {
        {"ORVA ISDN Line 1", true, "Office", "isdn", "ORVA ISDN Line 1"},
        {"ORVA ISDN Line 1", false, "", "", ""}, // its connection is held already
        {"Communications Port", true, "Dial-in", "modem", "Standard Modem"},
        {"ORVA ISDN Line 2", false, "", "", ""}, // disconnected
        {"Standard Modem", false, "", "", ""},   // the modem's name is not its port's
    };
    MonitorContext context{};
    SystemRas system;
    std::uint16_t id = 0x41;
    for (const Row& row : rows) {
        const std::uint32_t entry = AddMultilinkEntry(&context, id++, 2, row.bundle);
        const bool matched = MatchBundleToConnection(&context, entry, system);
        const MultilinkEntry& e = context.multilink[entry - 1];
        std::printf("bundle \"%s\": %s \"%s\" %s \"%s\"\n", row.bundle,
                    matched ? "matched" : "unmatched", e.rasEntryName, e.rasDeviceType,
                    e.rasDeviceName);
        char step[256];
        std::snprintf(step, sizeof step, "bundle \"%s\" %s", row.bundle,
                      row.matched ? "matched to its connection" : "left unmatched");
        check(matched == row.matched && std::strcmp(e.rasEntryName, row.entry) == 0 &&
                  std::strcmp(e.rasDeviceType, row.type) == 0 &&
                  std::strcmp(e.rasDeviceName, row.device) == 0 &&
                  (e.rasConnection != nullptr) == row.matched,
              step);
    }
    return finish();
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string argument = argc > 2 ? argv[2] : "";
    if (mode == "start") {
        return start();
    }
    if (mode == "stop") {
        return stop();
    }
    if (mode == "mark") {
        std::ofstream(mark_path()) << read_file(trace_path()).size();
        check(menus_closed(), "no menu is open");
        return finish();
    }
    if ((mode == "expect" || mode == "see") && argc == 3) {
        const bool found = wait_traced(argument);
        std::printf("trace: %s\n", read_file(trace_path()).substr(mark()).c_str());
        check(found, ("the monitor showed \"" + argument + "\"").c_str());
        if (found && argument.rfind("menu ", 0) == 0 && argument != "menu line none") {
            check(menu_shown(entries_of(traced_line(argument))), "the menu is on the screen");
        }
        if (mode == "see" && found) {
            shown_then_wait_for_input();
        }
        return finish();
    }
    if (mode == "submenu" && argc == 3) {
        check(menu_shown(std::strtoul(argument.c_str(), nullptr, 10), 2),
              "the submenu is on the screen");
        return finish();
    }
    if (mode == "lacks" && argc == 3) {
        check(!traced(argument), ("the monitor did not show \"" + argument + "\"").c_str());
        return finish();
    }
    if ((mode == "icon" || mode == "icon-is") && argc >= 3) {
        const std::string expected = "icon " + argument;
        const DWORD patience = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : kPatienceMs;
        bool found = false;
        for (DWORD waited = 0; waited < patience && !found; waited += kPollMs) {
            found = last_idle_icon() == expected;
            if (!found) {
                Sleep(kPollMs);
            }
        }
        std::printf("last idle icon: %s\n", last_idle_icon().c_str());
        check(found, ("the tray shows " + expected).c_str());
        if (mode == "icon" && found) {
            tray_drawn();
            shown_then_wait_for_input();
        }
        return finish();
    }
    if (mode == "release") {
        set_release();
        check(true, "released");
        return finish();
    }
    if (mode == "unloaded-after" && argc == 5) {
        return unloaded_after(argument, std::strtoul(argv[3], nullptr, 10),
                              std::strtoul(argv[4], nullptr, 10));
    }
    if (mode == "visible" && argc == 4) {
        return visible(argument, argv[3]);
    }
    if (mode == "closed" && argc == 3) {
        return closed(argument);
    }
    if (mode == "window" && argc == 3) {
        HWND window = nullptr;
        for (DWORD waited = 0; waited < kPatienceMs && window == nullptr; waited += kPollMs) {
            window = window_beginning(argument);
            if (window == nullptr) {
                Sleep(kPollMs);
            }
        }
        check(window != nullptr, ("a window \"" + argument + "...\" is shown").c_str());
        if (window != nullptr) {
            drawn(window);
            shown_then_wait_for_input();
        }
        return finish();
    }
    if (mode == "button" && argc == 4) {
        HWND window = window_beginning(argument);
        HWND button = window != nullptr ? GetDlgItem(window, std::atoi(argv[3])) : nullptr;
        RECT r{};
        check(button != nullptr && GetWindowRect(button, &r),
              ("the control " + std::string(argv[3]) + " of \"" + argument + "...\"").c_str());
        std::ofstream(trace_path() + ".items")
            << (r.left + r.right) / 2 << " " << (r.top + r.bottom) / 2 << "\n";
        return finish();
    }
    if (mode == "counter" && argc == 4) {
        return counter(argument, std::strtoul(argv[3], nullptr, 10));
    }
    if (mode == "counting" && argc == 4) {
        return counting(argument, std::strtoul(argv[3], nullptr, 10));
    }
    if (mode == "result" && argc == 4) {
        return result(argument, argv[3]);
    }
    if (mode == "ras") {
        return ras();
    }
    if (mode == "watch") {
        return watch();
    }
    std::printf("usage: tray_probe start|stop|mark|expect TEXT|see TEXT|lacks TEXT|icon ID|"
                "icon-is ID|window PREFIX|button PREFIX ID|release|unloaded-after FILE MIN MAX|"
                "visible CAPTION TEXT|closed CAPTION|counter PREFIX ID|counting PREFIX ID|"
                "result FILE TEXT|ras|watch\n");
    return 2;
}
