// ORVARC: texts and dialog templates from the library's own resources
// (orvarc.rc), and icons drawn here at their first load. The channel-state
// icons show the three panes of the tray as three bars, left to right,
// each coloured by its pane's two-bit state so that the states are told
// apart at tray size; an activity icon adds a lit strip above the bars.
#define ORVARC_BUILD
#include "orvarc.h"

#include <commctrl.h>

#include "orva/resource_ids.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace {

HINSTANCE library = nullptr;

// The common controls that the templates hold (tree view, list view,
// up-down, extended combo box) are registered before the first dialog is
// made.
void register_common_controls() {
    static std::once_flag once;
    std::call_once(once, [] {
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TREEVIEW_CLASSES | ICC_LISTVIEW_CLASSES |
                                                           ICC_UPDOWN_CLASS | ICC_STANDARD_CLASSES |
                                                           ICC_USEREX_CLASSES};
        InitCommonControlsEx(&controls);
    });
}

// ---- icons

using Argb = std::uint32_t;
constexpr Argb kClear = 0x00000000;
constexpr Argb kFrame = 0xFF202020;
// Pane states 0 to 3: idle, active, and a terminal adapter's two further states.
constexpr Argb kStateFill[4] = {0xFFC8C8C8, 0xFF00B000, 0xFFF0C000, 0xFFE02020};
constexpr Argb kActivity = 0xFF1060FF;

class Canvas {
  public:
    explicit Canvas(int size) : size_(size), pixels_(new Argb[size * size]) {
        for (int i = 0; i < size * size; ++i) {
            pixels_[i] = kClear;
        }
    }
    ~Canvas() { delete[] pixels_; }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // A filled rectangle with a one-pixel frame, corners inclusive.
    void box(int left, int top, int right, int bottom, Argb fill, Argb frame = kFrame) {
        for (int y = top; y <= bottom; ++y) {
            for (int x = left; x <= right; ++x) {
                const bool edge = x == left || x == right || y == top || y == bottom;
                put(x, y, edge ? frame : fill);
            }
        }
    }
    void put(int x, int y, Argb colour) {
        if (x >= 0 && y >= 0 && x < size_ && y < size_) {
            pixels_[y * size_ + x] = colour;
        }
    }

    HICON icon() const {
        BITMAPV5HEADER header{};
        header.bV5Size = sizeof header;
        header.bV5Width = size_;
        header.bV5Height = -size_; // top-down
        header.bV5Planes = 1;
        header.bV5BitCount = 32;
        header.bV5Compression = BI_BITFIELDS;
        header.bV5RedMask = 0x00FF0000;
        header.bV5GreenMask = 0x0000FF00;
        header.bV5BlueMask = 0x000000FF;
        header.bV5AlphaMask = 0xFF000000;
        void* bits = nullptr;
        HDC screen = GetDC(nullptr);
        HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                          DIB_RGB_COLORS, &bits, nullptr, 0);
        ReleaseDC(nullptr, screen);
        if (colour == nullptr) {
            return nullptr;
        }
        auto* out = static_cast<Argb*>(bits);
        for (int i = 0; i < size_ * size_; ++i) {
            out[i] = pixels_[i];
        }
        // The alpha channel decides; the mask is there because an icon needs one.
        HBITMAP mask = CreateBitmap(size_, size_, 1, 1, nullptr);
        ICONINFO info{TRUE, 0, 0, mask, colour};
        HICON icon = CreateIconIndirect(&info);
        DeleteObject(mask);
        DeleteObject(colour);
        return icon;
    }

  private:
    int size_;
    Argb* pixels_;
};

// State bits 4-5 are pane 0 (left), 2-3 pane 1, 0-1 pane 2.
HICON channel_state_icon(unsigned state, bool activity) {
    Canvas canvas(16);
    for (int pane = 0; pane < 3; ++pane) {
        const unsigned s = (state >> (4 - 2 * pane)) & 3;
        const int left = 1 + 5 * pane;
        canvas.box(left, 4, left + 3, 15, kStateFill[s]);
    }
    if (activity) {
        canvas.box(1, 0, 14, 2, kActivity);
    }
    return canvas.icon();
}

// The monitor's class icon: the three bars on a blue tile.
HICON class_icon() {
    Canvas canvas(32);
    canvas.box(0, 0, 31, 31, 0xFF2050C0, 0xFF102860);
    for (int pane = 0; pane < 3; ++pane) {
        const int left = 5 + 8 * pane;
        canvas.box(left, 8 + 4 * (2 - pane), left + 5, 26, 0xFFFFFFFF);
    }
    return canvas.icon();
}

// The log list's class icon: lines of a log on black.
HICON log_list_icon() {
    Canvas canvas(32);
    canvas.box(0, 0, 31, 31, 0xFF000000, 0xFF606060);
    const Argb colours[] = {0xFF00FF00, 0xFFFFFFFF, 0xFF00FFFF, 0xFFFFFF00};
    for (int line = 0; line < 6; ++line) {
        const int length = 10 + (line * 7) % 16;
        for (int x = 4; x < 4 + length; ++x) {
            canvas.put(x, 5 + 4 * line, colours[line % 4]);
            canvas.put(x, 6 + 4 * line, colours[line % 4]);
        }
    }
    return canvas.icon();
}

HICON draw_icon(UINT id) {
    if (id == IDI_CLASS) {
        return class_icon();
    }
    if (id == IDI_LOG_LIST) {
        return log_list_icon();
    }
    if (id >= IDI_ACTIVE_FIRST && id < IDI_ACTIVE_FIRST + IDI_STATE_COUNT) {
        return channel_state_icon(id - IDI_ACTIVE_FIRST, true);
    }
    if (id >= IDI_IDLE_FIRST && id < IDI_IDLE_FIRST + IDI_STATE_COUNT) {
        return channel_state_icon(id - IDI_IDLE_FIRST, false);
    }
    return nullptr;
}

std::mutex icon_lock;
std::map<UINT, HICON> icons; // drawn once, kept for the life of the process

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        library = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

int WINAPI RcLoadString(UINT id, LPSTR buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        return 0;
    }
    const int length = LoadStringA(library, id, buffer, size);
    if (length <= 0) {
        buffer[0] = 0;
        return 0;
    }
    return length;
}

HICON WINAPI RcLoadIcon(UINT id) {
    std::lock_guard lock(icon_lock);
    auto found = icons.find(id);
    if (found != icons.end()) {
        return found->second;
    }
    HICON icon = draw_icon(id);
    if (icon != nullptr) {
        icons.emplace(id, icon);
    }
    return icon;
}

INT_PTR WINAPI RcDialogBox(UINT id, HWND parent, DLGPROC procedure) {
    register_common_controls();
    return DialogBoxParamA(library, MAKEINTRESOURCEA(id), parent, procedure, 0);
}

HWND WINAPI RcCreateDialog(UINT id, HWND parent, DLGPROC procedure) {
    register_common_controls();
    return CreateDialogParamA(library, MAKEINTRESOURCEA(id), parent, procedure, 0);
}

int WINAPI RcInitialize(void) {
    register_common_controls();
    return 1;
}

} // extern "C"
