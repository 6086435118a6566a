/* What the tools' self-tests share: the result file's lines, the lines on
   the standard output that the test reads, the test's answer on the
   standard input, the screenshot the test takes on request ("shot NAME"),
   the bounded wait for a condition, and whether a dialog is on the screen
   and painted. */
#pragma once

#include <windows.h>

#include <fstream>
#include <string>

namespace orva::selftest {

inline constexpr DWORD kPollMs = 20;

inline void Result(const std::string& path, const std::string& line) {
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

inline void Say(const std::string& line) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    const std::string text = line + "\r\n";
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

/* The test's answer to "shot NAME": one line on the standard input. */
inline void AwaitAnswer() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char c = 0;
    DWORD read = 0;
    while (ReadFile(in, &c, 1, &read, nullptr) && read == 1 && c != '\n') {
    }
}

/* Until `test` holds, at most `patienceMs`; whether it held. */
template <typename Test> bool WaitFor(DWORD patienceMs, Test test) {
    for (DWORD waited = 0; waited < patienceMs; waited += kPollMs) {
        if (test()) {
            return true;
        }
        Sleep(kPollMs);
    }
    return test();
}

/* How long a tool waits for the test to take a screenshot. */
inline constexpr DWORD kShotPatienceMs = 60000;

/* Asks the test for a screenshot of the screen as it is and waits until
   it is taken; whether it was. A tool started by the test answers "shot
   NAME" on the standard output with a line on the standard input. A tool
   the status monitor started has neither of the test's: there
   ORVA_TOOL_SHOTS, which the monitor's environment passes on, names a
   file that the request is written to (whole, by a rename), and the test
   removes the file once it has taken the shot. */
inline bool Shot(const std::string& name) {
    char path[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableA("ORVA_TOOL_SHOTS", path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        Say("shot " + name);
        AwaitAnswer();
        return true;
    }
    const std::string request = std::string(path) + ".new";
    {
        std::ofstream out(request, std::ios::trunc);
        out << "shot " << name << "\n";
    }
    if (!MoveFileExA(request.c_str(), path, MOVEFILE_REPLACE_EXISTING)) {
        return false;
    }
    return WaitFor(kShotPatienceMs,
                   [&] { return GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES; });
}

inline BOOL CALLBACK FindUnpainted(HWND window, LPARAM parameter) {
    if (IsWindowVisible(window) && GetUpdateRect(window, nullptr, FALSE)) {
        *reinterpret_cast<bool*>(parameter) = true;
        return FALSE;
    }
    return TRUE;
}

/* Shown and painted: neither the window nor a visible child of it has a
   region left to paint. */
inline bool Painted(HWND window) {
    if (window == nullptr || !IsWindowVisible(window) || GetUpdateRect(window, nullptr, FALSE)) {
        return false;
    }
    bool unpainted = false;
    EnumChildWindows(window, FindUnpainted, reinterpret_cast<LPARAM>(&unpainted));
    return !unpainted;
}

} // namespace orva::selftest
