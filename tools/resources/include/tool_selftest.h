/* What the tools' self-test entries share: a line to the test on the
   standard output and its answer on the standard input, a bounded wait
   for a condition, and whether a dialog is on the screen and painted. */
#pragma once

#include <windows.h>

#include <string>

namespace orva::tool_selftest {

inline constexpr DWORD kPollMs = 20;

/* One line on the standard output, as the test reads it. */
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

/* Until the test holds, at most the patience. */
template <typename Test> bool WaitUntil(DWORD patienceMs, Test test) {
    for (DWORD waited = 0; waited < patienceMs; waited += kPollMs) {
        if (test()) {
            return true;
        }
        Sleep(kPollMs);
    }
    return test();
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

} // namespace orva::tool_selftest
