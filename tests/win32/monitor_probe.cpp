// The status monitor's probe: starts and stops orvamon as a person would,
// watches what it shows, and reads the status file it writes. Each step
// prints "ok STEP" or "FAILED STEP"; the last line is "OK" when all passed.
//
//   monitor_probe start [ARGS]      starts orvamon.exe ARGS (it keeps
//                                   running) and waits for its tray dialog
//   monitor_probe stop              the exit command to the tray dialog;
//                                   orvamon ends with exit code 0
//   monitor_probe second-copy       a second orvamon shows text 5 with
//                                   caption 6 ("shown"), ends with 0 once
//                                   it is closed with Return (typed when a
//                                   line comes on the standard input), and
//                                   the first runs on
//   monitor_probe usage             orvamon "?" shows the usage text in a
//                                   box captioned "Information" ("shown")
//                                   and ends with exit code 1 once it is
//                                   closed as second-copy's
//   monitor_probe set-log INSTANCE ROW-BYTE [NAME]
//                                   writes the instance's "Log" value (or
//                                   the option row NAME: "Show", "Print",
//                                   "Save")
//   monitor_probe log-text LEVEL LENGTH FIRST
//                                   a CAPI application on controller 1 logs
//                                   a text of LENGTH characters until the
//                                   status file holds its first record, of
//                                   FIRST bytes
//   monitor_probe long-setup NUMBER USER FACILITY FRAME
//                                   a call whose SETUP carries USER octets
//                                   of user-user data and FACILITY octets
//                                   of facility: its D-channel frame of
//                                   FRAME octets reaches the status file
//   monitor_probe held LIMIT        on a machine that holds the driver
//                                   back: the monitor holds the log at most
//                                   LIMIT ms after the driver's line comes
//   monitor_probe replugged         the driver's first line goes and comes
//                                   back (its adapter is unplugged and
//                                   plugged in again)
//   monitor_probe idle MS           does nothing for MS ms
//   monitor_probe wait TYPE COUNT   waits until the status file holds COUNT
//                                   records of TYPE
//   monitor_probe remove            deletes the status file
//   monitor_probe dump DIR          checks the status file's ring and writes
//                                   DIR/status.txt (the header and one line
//                                   per record) and DIR/status-d.pcap (the
//                                   D-channel frames, as the line's tap
//                                   writes them)
#include <windows.h>

#include "orva/win32/redirect.h"

#include "orva/isdnorva_ioctl.h"
#include "orva/monitor.h"
#include "orva/resource_ids.h"
#include "orvarc.h"
#include "status_file.h"

#include "capi2032.h"
#include "capi_application.h"
#include "keys.h"
#include "logview.h"
#include "status_file_copy.h"
#include "steps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace orva::monitor;
using orva::win32_test::bring_to_front;
using orva::win32_test::check;
using orva::win32_test::finish;
using orva::win32_test::read_status_file;
using orva::win32_test::type_key;
using orva::win32_test::visible_window;
using orva::win32_test::walk;
using orva::win32_test::WindowSearch;

constexpr DWORD kPatienceMs = 30000;
constexpr DWORD kPollMs = 50;
constexpr const char* kTrayCaption = "ORVA ISDN monitor";
constexpr const char* kClassKey =
    "System\\CurrentControlSet\\Control\\Class\\{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";

std::string monitor_path() {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string folder(path);
    folder.resize(folder.find_last_of('\\') + 1);
    folder.append("orvamon.exe");
    return folder;
}

bool launch(const std::string& arguments, PROCESS_INFORMATION* process) {
    char line[2 * MAX_PATH];
    std::snprintf(line, sizeof line, "\"%s\" %s", monitor_path().c_str(), arguments.c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    return CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          process) != FALSE;
}

HWND tray_window() {
    return FindWindowA("#32770", kTrayCaption);
}

// Waits for the process's first visible window. Should none come, it says
// whether the process ended first (and with what) or how many windows it
// holds, none of them visible.
HWND wait_for_visible(const PROCESS_INFORMATION& process) {
    WindowSearch search{process.dwProcessId, nullptr, 0};
    for (DWORD waited = 0; waited < kPatienceMs; waited += kPollMs) {
        search = visible_window(process.dwProcessId);
        if (search.found != nullptr) {
            return search.found;
        }
        if (WaitForSingleObject(process.hProcess, kPollMs) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            std::printf("  it ended after %lu ms without a visible window, exit code %lu\n", waited,
                        code);
            return nullptr;
        }
    }
    std::printf("  after %lu ms it runs with %u windows, none visible\n", kPatienceMs,
                search.windows);
    return nullptr;
}

// A message box as it was shown; its text is the static control 0xFFFF.
void check_box(HWND box, const std::string& text, const std::string& caption) {
    char got[256] = {};
    GetWindowTextA(box, got, sizeof got);
    char step[512];
    std::snprintf(step, sizeof step, "the caption is \"%s\"", caption.c_str());
    check(caption == got, step);
    GetDlgItemTextA(box, 0xFFFF, got, sizeof got);
    std::snprintf(step, sizeof step, "the text is \"%s\"", text.c_str());
    check(text == got, step);
    std::printf("shown\n");
    std::fflush(stdout);
}

std::string text_of(UINT id) {
    char text[256] = {};
    RcLoadString(id, text, sizeof text);
    return text;
}

int start(const std::string& arguments) {
    PROCESS_INFORMATION process{};
    check(launch(arguments, &process), "orvamon starts", GetLastError());
    // A modal dialog is shown once its WM_INITDIALOG returns; the monitor's
    // hides itself again at its first WM_PAINT, so the probe may find it
    // visible for a moment: it waits for the hiding as it waits for the window.
    HWND tray = nullptr;
    for (DWORD waited = 0; waited < kPatienceMs; waited += kPollMs) {
        tray = tray_window();
        if (tray != nullptr && !IsWindowVisible(tray)) {
            break;
        }
        Sleep(kPollMs);
    }
    check(tray != nullptr, "its tray dialog is there");
    check(tray != nullptr && !IsWindowVisible(tray), "and hidden");
    return finish();
}

int stop() {
    HWND tray = tray_window();
    check(tray != nullptr, "the tray dialog is there");
    if (tray == nullptr) {
        return finish();
    }
    DWORD id = 0;
    GetWindowThreadProcessId(tray, &id);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, id);
    check(process != nullptr, "the monitor's process", GetLastError());
    PostMessageA(tray, WM_COMMAND, kCommandExit, 0);
    const bool ended = WaitForSingleObject(process, kPatienceMs) == WAIT_OBJECT_0;
    check(ended, "the monitor ends on the exit command");
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    check(ended && code == 0, "with exit code 0", code);
    return finish();
}

// A copy of orvamon that shows a box and ends as it is closed.
int boxed(const std::string& arguments, const std::string& text, const std::string& caption,
          DWORD expected) {
    PROCESS_INFORMATION process{};
    check(launch(arguments, &process), "orvamon starts", GetLastError());
    HWND box = wait_for_visible(process);
    check(box != nullptr, "it shows a box");
    if (box == nullptr) {
        TerminateProcess(process.hProcess, 9);
        return finish();
    }
    // The key a person types goes to the active window: the box.
    check(bring_to_front(box, kPatienceMs), "it is the active window");
    check_box(box, text, caption);
    // The test's line on the standard input (after its screenshot) types
    // Return: the box's OK button has the focus.
    char said[16];
    if (std::fgets(said, sizeof said, stdin) != nullptr) {
        check(type_key(box, VK_RETURN, kPatienceMs), "Return is typed", GetLastError());
    }
    const bool ended = WaitForSingleObject(process.hProcess, kPatienceMs) == WAIT_OBJECT_0;
    check(ended, "it ends once the box is closed");
    if (!ended) {
        // It holds this program's output: a copy left behind would hold
        // the test's pipe open.
        TerminateProcess(process.hProcess, 9);
    }
    DWORD code = 99;
    GetExitCodeProcess(process.hProcess, &code);
    check(code == expected, "with its exit code", code);
    return finish();
}

int set_log(int instance, DWORD value, const char* name) {
    char path[MAX_PATH];
    std::snprintf(path, sizeof path, "%s\\%04d\\Properties", kClassKey, instance);
    HKEY key;
    const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_WRITE, &key);
    check(opened == ERROR_SUCCESS, "the instance's Properties key", opened);
    if (opened == ERROR_SUCCESS) {
        const LONG set = RegSetValueExA(key, name, 0, REG_DWORD,
                                        reinterpret_cast<const BYTE*>(&value), sizeof value);
        check(set == ERROR_SUCCESS, (std::string("its ") + name + " value").c_str(), set);
        RegCloseKey(key);
    }
    return finish();
}

// CAPI2032 is loaded when a step needs it: it refuses to load while the
// driver is not there, and the probe also runs before the driver does.
struct Capi {
    decltype(&CAPI_REGISTER) registers = nullptr;
    decltype(&CAPI_RELEASE) release = nullptr;
    decltype(&CAPI_PUT_MESSAGE) put = nullptr;
};

Capi capi(bool quiet = false) {
    Capi c;
    HMODULE library = LoadLibraryA("capi2032.dll");
    if (library != nullptr) {
        c.registers = reinterpret_cast<decltype(&CAPI_REGISTER)>(
            reinterpret_cast<void*>(GetProcAddress(library, "CAPI_REGISTER")));
        c.release = reinterpret_cast<decltype(&CAPI_RELEASE)>(
            reinterpret_cast<void*>(GetProcAddress(library, "CAPI_RELEASE")));
        c.put = reinterpret_cast<decltype(&CAPI_PUT_MESSAGE)>(
            reinterpret_cast<void*>(GetProcAddress(library, "CAPI_PUT_MESSAGE")));
    }
    if (!quiet) {
        check(c.registers != nullptr && c.release != nullptr && c.put != nullptr, "CAPI2032 loads",
              GetLastError());
    }
    return c;
}

// MANUFACTURER_REQ MANU_ORVA_LOG_STRING: level byte, then the text.
// A text logged before the driver's adapter has started, or while the
// driver is not there, is refused: false.
bool log_text(int level, std::size_t length) {
    const Capi c = capi(true);
    if (c.put == nullptr) {
        return false;
    }
    DWORD application = 0;
    if (c.registers(1024, 1, 7, 2048, &application) != 0) {
        return false;
    }
    std::string text(length, 'x');
    for (std::size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    std::vector<std::uint8_t> m(17 + length + 1, 0);
    m[0] = static_cast<std::uint8_t>(m.size());
    m[1] = static_cast<std::uint8_t>(m.size() >> 8);
    m[2] = static_cast<std::uint8_t>(application);
    m[4] = 0xFF;
    m[5] = 0x80;
    m[8] = 1; // controller 1
    const std::uint32_t function = 0x80000008;
    std::memcpy(&m[12], &function, 4);
    m[16] = static_cast<std::uint8_t>(level);
    std::memcpy(&m[17], text.data(), length);
    const DWORD put = c.put(application, m.data());
    c.release(application);
    return put == 0;
}

std::uint32_t records_of(int type, std::uint32_t length);

// A CONNECT_REQ to NUMBER whose SETUP is long: user-user data of `user`
// octets and a facility of `facility` octets ride in its additional info.
// The D-channel frame the driver sends for it must reach the status file
// whole, FRAME octets long.
int long_setup(const char* number, std::size_t user, std::size_t facility, std::uint32_t frame) {
    using capi_app::Bytes;
    const Capi c = capi();
    if (c.put == nullptr) {
        return finish();
    }
    DWORD application = 0;
    const DWORD registered = c.registers(1024, 1, 7, 2048, &application);
    check(registered == 0, "a CAPI application", registered);
    const std::uint32_t before = records_of(1, frame);
    Bytes called = {0x80};
    called.insert(called.end(), number, number + std::strlen(number));
    called.insert(called.begin(), static_cast<std::uint8_t>(called.size()));
    Bytes uu(user, 'u');
    uu[0] = 0x04; // IA5 characters
    Bytes fac(facility, 0x00);
    fac[0] = 0x91; // remote operations
    Bytes additional = {0, 0, static_cast<std::uint8_t>(uu.size())};
    additional.insert(additional.end(), uu.begin(), uu.end());
    additional.push_back(static_cast<std::uint8_t>(fac.size()));
    additional.insert(additional.end(), fac.begin(), fac.end());
    additional.push_back(0);
    additional.insert(additional.begin(), static_cast<std::uint8_t>(additional.size()));
    Bytes parameters = {2, 0}; // CIP 2: unrestricted digital information
    parameters.insert(parameters.end(), called.begin(), called.end());
    for (int empty = 0; empty < 7; ++empty) {
        parameters.push_back(0); // calling, subaddresses, B protocol, BC, LLC, HLC
    }
    parameters.insert(parameters.end(), additional.begin(), additional.end());
    Bytes m = capi_app::message(application, capi_app::kConnect, capi_app::kReq, 1, 1, parameters);
    const DWORD put = c.put(application, m.data());
    check(put == 0, "the CONNECT_REQ is taken", put);
    std::uint32_t seen = before;
    for (DWORD waited = 0; waited < kPatienceMs && seen == before; waited += kPollMs) {
        Sleep(kPollMs);
        seen = records_of(1, frame);
    }
    check(seen > before, "its SETUP is in the status file");
    c.release(application);
    return finish();
}

// The driver's first line: its name, or nothing while it has none.
bool first_line(char name[16]) {
    HANDLE device = CreateFileA(orva::kWin32DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        return false;
    }
    orva::CardIndexCommand command{};
    command.function = orva::MANUFACTURER_GET_CARD_NAME;
    DWORD got = 0;
    std::memset(name, 0, 16);
    const BOOL ok = DeviceIoControl(device, orva::IOCTL_ORVA_MANUFACTURER, &command, sizeof command,
                                    name, 16, &got, nullptr);
    CloseHandle(device);
    return ok && name[0] != 0;
}

// On a machine that holds the driver back: how long after the driver's
// first line appears the monitor holds the log (a text of its reaches the
// status file).
int log_text_until_stored(int level, std::size_t length, std::uint32_t stored);

int held(std::uint32_t limit_ms) {
    char name[16];
    check(!first_line(name), "the driver is not there yet");
    DWORD waited = 0;
    while (!first_line(name) && waited < kPatienceMs) {
        Sleep(kPollMs);
        waited += kPollMs;
    }
    check(waited < kPatienceMs, "the driver comes");
    const ULONGLONG came = GetTickCount64();
    const int result = log_text_until_stored(0, 20, 21);
    const auto took = static_cast<unsigned long>(GetTickCount64() - came);
    std::printf("the monitor held the log %lu ms after the driver came\n", took);
    check(result == 0 && took <= limit_ms, "soon enough", took);
    return finish();
}

// The first line goes (its adapter is unplugged) and comes back.
int replugged() {
    char name[16];
    DWORD waited = 0;
    while (first_line(name) && waited < kPatienceMs) {
        Sleep(kPollMs);
        waited += kPollMs;
    }
    check(waited < kPatienceMs, "the adapter goes");
    waited = 0;
    while (!first_line(name) && waited < kPatienceMs) {
        Sleep(kPollMs);
        waited += kPollMs;
    }
    check(waited < kPatienceMs, "and comes back");
    return finish();
}

// Nothing for a while, measured.
int idle(DWORD ms) {
    const ULONGLONG began = GetTickCount64();
    Sleep(ms);
    std::printf("idle for %llu ms\n", static_cast<unsigned long long>(GetTickCount64() - began));
    return finish();
}

// Logs the text until the status file shows it: a text logged before the
// monitor holds the log is lost, and the monitor's start is not seen from
// here. `stored` is the length of the text's first record.
int log_text_until_stored(int level, std::size_t length, std::uint32_t stored) {
    const std::uint32_t before = records_of(3, stored);
    const ULONGLONG began = GetTickCount64();
    while (GetTickCount64() - began < kPatienceMs) {
        // Again every 200 ms: what the driver took before the monitor held
        // the log is gone.
        log_text(level, length);
        for (int i = 0; i < 4; ++i) {
            if (records_of(3, stored) > before) {
                check(true, "the text is in the status file");
                return finish();
            }
            Sleep(kPollMs);
        }
    }
    check(false, "the text is in the status file");
    return finish();
}

int wait_for(int type, std::uint32_t count) {
    std::uint32_t seen = 0;
    for (DWORD waited = 0; waited < kPatienceMs; waited += kPollMs) {
        seen = records_of(type, 0);
        if (seen >= count) {
            break;
        }
        Sleep(kPollMs);
    }
    check(seen >= count, "the records arrived", seen);
    return finish();
}

// The records of a type (and a length, when not 0) the file holds now.
std::uint32_t records_of(int type, std::uint32_t length) {
    std::vector<std::uint8_t> image;
    std::uint32_t seen = 0;
    if (read_status_file(image)) {
        const StatusView view{reinterpret_cast<StatusFileHeader*>(image.data()),
                              image.data() + kStatusHeaderSize};
        if (CheckStatusRing(view).outcome == RingCheck::sound) {
            walk(image, [&](const StatusRecord& r, const std::uint8_t*) {
                seen += r.type == type && (length == 0 || r.length == length) ? 1 : 0;
            });
        }
    }
    return seen;
}

void put32(std::FILE* f, std::uint32_t v) {
    std::fwrite(&v, 4, 1, f);
}

int dump(const std::string& folder) {
    std::vector<std::uint8_t> image;
    check(read_status_file(image), "the status file reads", GetLastError());
    if (image.empty()) {
        return finish();
    }
    const StatusView view{reinterpret_cast<StatusFileHeader*>(image.data()),
                          image.data() + kStatusHeaderSize};
    const StatusFileHeader before = *view.header;
    check(before.magic == kStatusMagic, "its magic", before.magic);
    check(CheckStatusRing(view).outcome == RingCheck::sound, "its ring is sound");
    char name[2 * MAX_PATH];
    std::snprintf(name, sizeof name, "%s\\status.txt", folder.c_str());
    std::FILE* text = std::fopen(name, "wb");
    std::snprintf(name, sizeof name, "%s\\status-d.pcap", folder.c_str());
    std::FILE* pcap = std::fopen(name, "wb");
    check(text != nullptr && pcap != nullptr, "the dump's files");
    if (text == nullptr || pcap == nullptr) {
        return finish();
    }
    std::fprintf(text, "header count %u run %u next %d categories 0x%02X\n", before.count,
                 before.runCount, before.nextSequence, before.categories);
    // The tap's layout: link type 177 (Linux LAPD), packet type 4 for the
    // frames the network sent, 0 for those it received, the network side.
    for (std::uint32_t v : {0xA1B2C3D4u, 0x00040002u, 0u, 0u, 65535u, 177u}) {
        put32(pcap, v);
    }
    std::uint32_t frames = 0;
    walk(image, [&](const StatusRecord& r, const std::uint8_t* data) {
        std::fprintf(text,
                     "record %d type %u slot %u category 0x%02X direction %u length %u second %u",
                     r.sequence, r.type, r.slot, r.category, r.direction, r.length, r.secondLength);
        if (r.type == 2 && r.length >= 6) {
            std::fprintf(text, " %s%s", orva::logview::CapiCommandName(data[4]),
                         orva::logview::CapiSubCommandSuffix(data[5]));
        }
        if ((r.type == 3 || r.type == 6) && r.length > 0) {
            std::fprintf(text, " text %.*s", static_cast<int>(r.length - 1),
                         reinterpret_cast<const char*>(data));
        }
        std::fprintf(text, "\n");
        if (r.type == 1 && r.category == kCategoryD) {
            const std::uint8_t head[16] = {0,    static_cast<std::uint8_t>(r.direction ? 4 : 0),
                                           0x20, 0xFD,
                                           0,    1,
                                           1,    0,
                                           0,    0,
                                           0,    0,
                                           0,    0,
                                           0x00, 0x30};
            put32(pcap, frames++);
            put32(pcap, 0);
            put32(pcap, 16 + r.length);
            put32(pcap, 16 + r.length);
            std::fwrite(head, 1, sizeof head, pcap);
            std::fwrite(data, 1, r.length, pcap);
        }
    });
    std::fclose(text);
    std::fclose(pcap);
    std::printf("%u records, %u D-channel frames\n", before.count, frames);
    return finish();
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    std::string rest;
    for (int i = 2; i < argc; ++i) {
        if (i > 2) {
            rest.push_back(' ');
        }
        rest.append(argv[i]);
    }
    if (mode == "start") {
        return start(rest);
    }
    if (mode == "stop") {
        return stop();
    }
    if (mode == "second-copy") {
        check(tray_window() != nullptr, "a first copy runs");
        const int result = boxed("", text_of(IDS_ALREADY_RUNNING), text_of(IDS_MONITOR_CAPTION), 0);
        check(tray_window() != nullptr, "the first copy runs on");
        return result == 0 ? finish() : result;
    }
    if (mode == "usage") {
        return boxed("?", "[f][n][W|L]", "Information", 1);
    }
    if (mode == "set-log" && (argc == 4 || argc == 5)) {
        return set_log(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 0),
                       argc == 5 ? argv[4] : "Log");
    }
    if (mode == "log-text" && argc == 5) {
        return log_text_until_stored(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10),
                                     std::strtoul(argv[4], nullptr, 10));
    }
    if (mode == "long-setup" && argc == 6) {
        return long_setup(argv[2], std::strtoul(argv[3], nullptr, 10),
                          std::strtoul(argv[4], nullptr, 10), std::strtoul(argv[5], nullptr, 10));
    }
    if (mode == "held" && argc == 3) {
        return held(std::strtoul(argv[2], nullptr, 10));
    }
    if (mode == "replugged") {
        return replugged();
    }
    if (mode == "idle" && argc == 3) {
        return idle(std::strtoul(argv[2], nullptr, 10));
    }
    if (mode == "wait" && argc == 4) {
        return wait_for(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10));
    }
    if (mode == "remove") {
        char folder[MAX_PATH];
        GetTempPathA(sizeof folder, folder);
        std::string path(folder);
        path.append(kStatusFileName);
        check(DeleteFileA(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND,
              "the status file is gone", GetLastError());
        return finish();
    }
    if (mode == "dump" && argc == 3) {
        return dump(argv[2]);
    }
    std::printf("usage: monitor_probe start [ARGS]|stop|second-copy|usage|set-log I V [NAME]|"
                "log-text LEVEL LENGTH FIRST|long-setup N U F L|held LIMIT|replugged|idle MS|wait "
                "TYPE COUNT|dump DIR\n");
    return 2;
}
