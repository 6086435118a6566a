// Keys typed into Wine's input as the keyboard types them: a key goes to
// the focus of the active window. A key typed on the X display instead
// reaches Wine through the X focus of Wine's desktop, which does not
// always follow: under load such a key was lost now and then, and the
// program waited for it for ever.
#pragma once

#include <windows.h>

namespace orva::win32_test {

// The first visible top-level window of a process, and how many it has.
struct WindowSearch {
    DWORD process;
    HWND found;
    unsigned windows;
};

inline BOOL CALLBACK find_visible(HWND window, LPARAM parameter) {
    auto* search = reinterpret_cast<WindowSearch*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->process) {
        return TRUE;
    }
    ++search->windows;
    if (IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

inline WindowSearch visible_window(DWORD process) {
    WindowSearch search{process, nullptr, 0};
    EnumWindows(find_visible, reinterpret_cast<LPARAM>(&search));
    return search;
}

// Makes the window the active one, waiting (at most patience_ms) until Wine
// says it is: Wine may show a window before it activates it.
inline bool bring_to_front(HWND window, DWORD patience_ms) {
    for (DWORD waited = 0;; waited += 50) {
        SetForegroundWindow(window);
        if (GetForegroundWindow() == window) {
            return true;
        }
        if (waited >= patience_ms) {
            return false;
        }
        Sleep(50);
    }
}

// The key pressed and released, to the window once it is the active one.
inline bool type_key(HWND window, WORD key, DWORD patience_ms) {
    if (!bring_to_front(window, patience_ms)) {
        return false;
    }
    INPUT keys[2]{};
    keys[0].type = INPUT_KEYBOARD;
    keys[0].ki.wVk = key;
    keys[1] = keys[0];
    keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
    return SendInput(2, keys, sizeof(INPUT)) == 2;
}

} // namespace orva::win32_test
