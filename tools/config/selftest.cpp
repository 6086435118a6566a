/* The applet's self-test: with ORVA_TOOL_SCRIPT set, a thread beside the
   configuration thread drives the dialogs as a person would, one script
   step a line, and writes what it found to the script's ".result" file
   ("ok STEP" or "FAILED STEP: why"). "shot NAME" asks the test for a
   screenshot and waits until it is taken (selftest_io.h: on the standard
   output and input, or through ORVA_TOOL_SHOTS's file when the status
   monitor opened the applet). Every wait is bounded.

   Steps, one a line:
     wait DIALOG-ID            until that dialog is the innermost, shown
     select KIND ADAPTER-NAME  a tree item: adapter, channels, channel1,
                               channel2, analog, analog1 or analog2
     expand ADAPTER-NAME       the adapter's item and its groups
     rclick KIND menu|none ADAPTER-NAME
                               the right button on a tree item's label,
                               clicked by the test ("rclick X Y" on the
                               standard output); a pop-up menu opens, or
                               none
     system-menu               Alt and the space bar
     expect-menu ID:TEXT|...   the open menu's entries
     menu-key down|return|escape ...
                               keys for the open menu, until it closes
     edit-label KIND ADAPTER-NAME|TEXT
                               an item's label edited in place (and
                               screenshot as config-tree-label-KIND)
     expect-label KIND ADAPTER-NAME|TEXT
     press ID | click ID       a button's command; a click as the mouse's
     text ID TEXT | type ID TEXT
                               an edit's text, set or typed (within
                               the edit's limit)
     combo ID ITEM-DATA | combo-text ID TEXT
     check ID 0|1 | spin ID POSITION
     message NAME              waits for a message box, takes its
                               screenshot, records its text, presses OK
     no-message                none opens
     shot NAME
     closed                    until no dialog is open
     restarted                 until the configuration thread's restart
                               is over
     row ID N                  selects row N of a list view
     leave ID                  the edit loses the focus
     enter ID                  the Enter key in the edit, which has the
                               focus
     expect-item ID TEXT | expect-enabled ID 0|1 | expect-checked ID 0|1
     expect-items ID A|B|C     a drop-down list's or a list box's items, or
                               a list view's rows (their cells joined by
                               ",")
     expect-value INSTANCE SUBKEY NAME VALUE
                               SUBKEY "Properties", "." for the instance
                               key, or a path below it; VALUE text:T,
                               unterminated:T (a text without its zero),
                               dword:N, hex:BYTES, multi:A,B or missing
     expect-profile ADAPTER-NAME N
                               "PROFILEn" as stored is the record's
                               profile n, GetProfileSize bytes long
     expect-request FUNCTION SIZE ok|refused
                               the applet's last driver request
     expect-requests N         requests the applet sent in this run

   A step that presses a button goes on once the button's command has been
   handled, or once the dialog or message box it opened is there. */
#include <windows.h>

#include <commctrl.h>

#include "orva/win32/redirect.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../selftest_io.h"
#include "applet.h"
#include "orva/profile/channel_profile.h"
#include "registry_win32.h"

namespace orva::config {

namespace {

using selftest::Painted;
using selftest::Say;

constexpr DWORD kPatienceMs = 15000;

std::string resultPath;
HANDLE selfTestThread = nullptr;
HANDLE restartOver = nullptr;

void Result(const std::string& line) {
    selftest::Result(resultPath, line);
}

template <typename Test> bool WaitFor(Test test) {
    return selftest::WaitFor(kPatienceMs, test);
}

bool Top(OpenDialog* top) {
    return TopDialog(top) && IsWindowVisible(top->window);
}

struct BoxSearch {
    HWND found = nullptr;
};

BOOL CALLBACK FindBox(HWND window, LPARAM parameter) {
    char name[32] = {};
    GetClassNameA(window, name, sizeof name);
    if (std::strcmp(name, "#32770") == 0 && IsWindowVisible(window) && !IsAppletDialog(window)) {
        reinterpret_cast<BoxSearch*>(parameter)->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND MessageBoxWindow() {
    BoxSearch search;
    EnumThreadWindows(ConfigThreadId(), FindBox, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

/* The window that has the keyboard focus on the dialog's thread. */
HWND GetFocusOf(HWND dialog) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info) ? info.hwndFocus
                                                                              : nullptr;
}

BOOL CALLBACK FindMenu(HWND window, LPARAM parameter) {
    char name[32] = {};
    GetClassNameA(window, name, sizeof name);
    if (std::strcmp(name, "#32768") == 0 && IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(parameter) = window;
        return FALSE;
    }
    return TRUE;
}

/* The pop-up menu open on the screen, if any. */
HWND MenuWindow() {
    HWND found = nullptr;
    EnumWindows(FindMenu, reinterpret_cast<LPARAM>(&found));
    return found;
}

/* The open menu's entries as "ID:TEXT" joined by "|" (a separator is 0:),
   each text without the key that a tab sets beside it. */
std::string MenuEntries(HWND window) {
    constexpr UINT kGetMenu = 0x01E1; /* MN_GETHMENU */
    HMENU menu = reinterpret_cast<HMENU>(SendMessageA(window, kGetMenu, 0, 0));
    std::string out;
    const int count = menu != nullptr ? GetMenuItemCount(menu) : 0;
    for (int i = 0; i < count; ++i) {
        char text[128] = {};
        GetMenuStringA(menu, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
        if (char* tab = std::strchr(text, '\t')) {
            *tab = 0; /* the key beside the text */
        }
        if (i > 0) {
            out += '|';
        }
        out += std::to_string(GetMenuItemID(menu, i));
        out += ':';
        out += text;
    }
    return out;
}

/* A tree item of the adapter of that name: "adapter", "channels",
   "channel1", "channel2", "analog", "analog1" or "analog2". */
HTREEITEM TreeItem(const std::string& which, const std::string& name) {
    const AdapterRecord* r = AppletStore().FindAdapter(name);
    const int k = which == "analog"     ? TREE_ANALOG
                  : which == "analog1"  ? TREE_ANALOG1
                  : which == "analog2"  ? TREE_ANALOG2
                  : which == "channels" ? TREE_CHANNELS
                  : which == "channel1" ? TREE_CHANNEL1
                  : which == "channel2" ? TREE_CHANNEL2
                                        : TREE_ADAPTER;
    return r != nullptr ? static_cast<HTREEITEM>(r->items[k]) : nullptr;
}

std::string Label(HTREEITEM item) {
    char text[128] = {};
    TVITEMA get{};
    get.mask = TVIF_TEXT;
    get.hItem = item;
    get.pszText = text;
    get.cchTextMax = sizeof text;
    SendMessageA(TreeControl(), TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&get));
    return text;
}

bool commandDone = false;

VOID CALLBACK CommandDone(HWND, UINT, ULONG_PTR, LRESULT) {
    commandDone = true;
}

/* Sends a message that may open a modal dialog, so that it comes in order
   with the steps' other sent messages, and waits until its handler has
   returned, or another dialog or a message box is on top. */
void Command(const OpenDialog& top, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    commandDone = false;
    SendMessageCallbackA(window, message, wparam, lparam, CommandDone, 0);
    WaitFor([&] {
        MSG m;
        PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE); /* runs the callback */
        OpenDialog now{};
        return commandDone || (TopDialog(&now) && now.window != top.window) ||
               MessageBoxWindow() != nullptr || MenuWindow() != nullptr;
    });
}

std::string Hex(const std::uint8_t* bytes, std::uint32_t size) {
    std::string out;
    char two[4];
    for (std::uint32_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += two;
    }
    return out;
}

/* A stored value in the form the script writes it. */
std::string Stored(const std::string& instance, const std::string& subkey, const std::string& name,
                   bool nt) {
    const std::string root =
        nt ? "System\\CurrentControlSet\\Control\\Class\\{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}"
           : "system\\CurrentControlSet\\Services\\Class\\ISDNOrva";
    std::string path = root + "\\" + instance;
    if (subkey != ".") {
        path += "\\" + subkey;
    }
    Registry& registry = MachineRegistry();
    KeyRef key(registry, registry.Open(0, path.c_str(), false));
    std::uint8_t data[1024] = {};
    std::uint32_t type = 0;
    std::uint32_t size = sizeof data;
    if (!key || registry.Read(key.get(), name.c_str(), &type, data, &size) != ReadStatus::ok) {
        return "missing";
    }
    switch (type) {
    case REG_SZ:
        if (size == 0 || data[size - 1] != 0) {
            return "unterminated:" + std::string(reinterpret_cast<char*>(data), size);
        }
        return "text:" + std::string(reinterpret_cast<char*>(data));
    case REG_DWORD: {
        std::uint32_t value = 0;
        std::memcpy(&value, data, 4);
        return "dword:" + std::to_string(value);
    }
    case REG_MULTI_SZ: {
        std::string out = "multi:";
        for (std::uint32_t at = 0; at < size && data[at] != 0;) {
            const std::string item(reinterpret_cast<char*>(data + at));
            out += (out.size() > 6 ? "," : "") + item;
            at += static_cast<std::uint32_t>(item.size()) + 1;
        }
        return out;
    }
    default:
        return "hex:" + Hex(data, size);
    }
}

/* A drop-down list's or a list box's items, or a list view's rows with
   their cells joined by ",", separated by "|". */
std::string Items(HWND control) {
    char name[32] = {};
    GetClassNameA(control, name, sizeof name);
    std::string out;
    if (std::strcmp(name, WC_LISTVIEWA) == 0) {
        const int rows = static_cast<int>(SendMessageA(control, LVM_GETITEMCOUNT, 0, 0));
        HWND header = reinterpret_cast<HWND>(SendMessageA(control, LVM_GETHEADER, 0, 0));
        const int columns = static_cast<int>(SendMessageA(header, HDM_GETITEMCOUNT, 0, 0));
        for (int row = 0; row < rows; ++row) {
            for (int c = 0; c < columns; ++c) {
                char text[128] = {};
                LVITEMA cell{};
                cell.iSubItem = c;
                cell.pszText = text;
                cell.cchTextMax = sizeof text;
                SendMessageA(control, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(&cell));
                out.append(c == 0 ? (row == 0 ? "" : "|") : ",");
                out.append(text);
            }
        }
        return out;
    }
    /* A list box asks for its items as a drop-down list does, by other
       messages. */
    const bool box = std::strcmp(name, "ListBox") == 0;
    const LRESULT count = SendMessageA(control, box ? LB_GETCOUNT : CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        char text[128] = {};
        if (SendMessageA(control, box ? LB_GETTEXTLEN : CB_GETLBTEXTLEN, i, 0) <
            LRESULT{sizeof text}) {
            SendMessageA(control, box ? LB_GETTEXT : CB_GETLBTEXT, i,
                         reinterpret_cast<LPARAM>(text));
        }
        out.append(i == 0 ? "" : "|");
        out.append(text);
    }
    return out;
}

void Step(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words >> std::ws, rest);
    std::istringstream args(rest);
    bool ok = true;
    std::string why;
    OpenDialog top{};
    auto item = [&](int id) { return GetDlgItem(top.window, id); };

    if (verb.empty() || verb[0] == '#') {
        return;
    }
    if (verb == "expect-request") {
        std::uint32_t function = 0, size = 0;
        std::string want;
        args >> function >> size >> want;
        const SentRequest r = LastRequest();
        const std::string got = std::to_string(r.function) + " " + std::to_string(r.size) + " " +
                                (r.count == 0 ? "none"
                                 : r.ok       ? "ok"
                                              : "refused");
        ok = got == std::to_string(function) + " " + std::to_string(size) + " " + want;
        why = "the last request: " + got;
    } else if (verb == "expect-requests") {
        const std::uint32_t count = LastRequest().count;
        ok = std::to_string(count) == rest;
        why = std::to_string(count) + " sent";
    } else if (verb == "expect-profile") {
        std::string name;
        int n = 0;
        args >> n;
        std::getline(args >> std::ws, name);
        const AdapterRecord* r = AppletStore().FindAdapter(name);
        ok = r != nullptr && (n == 1 || n == 2);
        why = "no such adapter";
        if (ok) {
            const profile::ChannelProfile& p = r->profiles[n - 1];
            const std::uint32_t size = profile::GetProfileSize(p);
            const std::string want = "hex:" + Hex(reinterpret_cast<const std::uint8_t*>(&p), size);
            const std::string got =
                Stored(r->instanceKey, "Properties", "PROFILE" + std::to_string(n),
                       AppletContext()->windowsNT != 0);
            Result("profile: " + std::to_string(size) + " bytes " + want.substr(4));
            ok = size != 0 && got == want;
            why = "stored " + got;
        }
    } else if (verb == "shot") {
        ok = selftest::Shot(rest);
        why = "the screenshot was not taken";
    } else if (verb == "wait") {
        const UINT id = static_cast<UINT>(std::strtoul(rest.c_str(), nullptr, 10));
        ok = WaitFor([&] { return Top(&top) && top.id == id && Painted(top.window); });
        if (!ok) {
            why = "dialog " + std::to_string(top.id) + " on top";
        }
    } else if (verb == "restarted") {
        ok = WaitForSingleObject(restartOver, kPatienceMs) == WAIT_OBJECT_0;
    } else if (verb == "no-message") {
        Sleep(500);
        ok = MessageBoxWindow() == nullptr;
        why = "a message box is open";
    } else if (verb == "closed") {
        ok = WaitFor([&] { return !TopDialog(&top); });
    } else if (verb == "message") {
        HWND box = nullptr;
        ok = WaitFor([&] { return (box = MessageBoxWindow()) != nullptr && Painted(box); });
        why = "no message box";
        if (ok) {
            ok = selftest::Shot(rest);
            why = "the screenshot was not taken";
            char text[512] = {};
            GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
            Result("message: " + std::string(text));
            PostMessageA(box, WM_COMMAND, IDOK, 0);
            WaitFor([&] { return !IsWindow(box); });
        }
    } else if (verb == "expect-value") {
        std::string instance, subkey, name, want;
        args >> instance >> subkey >> name;
        std::getline(args >> std::ws, want);
        const std::string got = Stored(instance, subkey, name, AppletContext()->windowsNT != 0);
        ok = got == want;
        why = "stored " + got;
    } else if (!Top(&top)) {
        ok = false;
        why = "no dialog open";
    } else if (verb == "select") {
        std::string which, name;
        args >> which;
        std::getline(args >> std::ws, name);
        const HTREEITEM at = TreeItem(which, name);
        ok = at != nullptr && SendMessageA(TreeControl(), TVM_SELECTITEM, TVGN_CARET,
                                           reinterpret_cast<LPARAM>(at)) != 0;
        why = "no such item";
    } else if (verb == "rclick") {
        /* The right button on an item's label, clicked by the test as a
           person clicks it ("rclick X Y" on the screen). */
        std::string which, want, name;
        args >> which >> want;
        std::getline(args >> std::ws, name);
        const HTREEITEM at = TreeItem(which, name);
        RECT box{};
        std::memcpy(&box, &at, sizeof at); /* TVM_GETITEMRECT's item goes in */
        ok = at != nullptr && SendMessageA(TreeControl(), TVM_GETITEMRECT, TRUE,
                                           reinterpret_cast<LPARAM>(&box)) != 0;
        why = "no such item";
        if (ok) {
            POINT centre{(box.left + box.right) / 2, (box.top + box.bottom) / 2};
            ClientToScreen(TreeControl(), &centre);
            Say("rclick " + std::to_string(centre.x) + " " + std::to_string(centre.y));
            selftest::AwaitAnswer();
            if (want == "menu") {
                ok = WaitFor([] { return MenuWindow() != nullptr; });
                why = "no menu opened";
            } else {
                Sleep(500);
                ok = MenuWindow() == nullptr;
                why = "a menu opened";
            }
        }
    } else if (verb == "system-menu") {
        /* Alt and the space bar: the dialog's system menu opens. */
        Command(top, top.window, WM_SYSCOMMAND, SC_KEYMENU, ' ');
        ok = MenuWindow() != nullptr;
        why = "no menu opened";
    } else if (verb == "expect-menu") {
        HWND menu = MenuWindow();
        const std::string got = menu != nullptr ? MenuEntries(menu) : "none";
        ok = got == rest;
        why = "holds \"" + got + "\"";
    } else if (verb == "menu-key") {
        /* Keys for the open menu, which its tracking takes from the
           queue of the dialog's thread. */
        HWND menu = MenuWindow();
        ok = menu != nullptr;
        why = "no menu open";
        for (std::string key; ok && args >> key;) {
            const WPARAM code = key == "down" ? VK_DOWN : key == "return" ? VK_RETURN : VK_ESCAPE;
            PostMessageA(menu, WM_KEYDOWN, code, 0);
            PostMessageA(menu, WM_KEYUP, code, 0xC0000000);
        }
        if (ok) {
            ok = WaitFor([&] { return MenuWindow() == nullptr; });
            why = "the menu is still open";
        }
    } else if (verb == "edit-label") {
        /* In-place editing of an item's label: typed, then Enter. */
        std::string which, text;
        args >> which;
        std::getline(args >> std::ws, text);
        const std::size_t bar = text.find('|');
        ok = bar != std::string::npos;
        why = "ADAPTER|TEXT expected";
        if (ok) {
            const std::string name = text.substr(0, bar);
            text = text.substr(bar + 1);
            const HTREEITEM at = TreeItem(which, name);
            HWND edit = at == nullptr
                            ? nullptr
                            : reinterpret_cast<HWND>(SendMessageA(TreeControl(), TVM_EDITLABELA, 0,
                                                                  reinterpret_cast<LPARAM>(at)));
            ok = edit != nullptr;
            why = "no edit field";
            if (ok) {
                SendMessageA(edit, EM_SETSEL, 0, -1);
                SendMessageA(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
                selftest::Shot("config-tree-label-" + which);
                SendMessageA(TreeControl(), TVM_ENDEDITLABELNOW, FALSE, 0);
            }
        }
    } else if (verb == "expect-label") {
        std::string which, want;
        args >> which;
        std::getline(args >> std::ws, want);
        const std::size_t bar = want.find('|');
        const std::string name = want.substr(0, bar);
        want = bar == std::string::npos ? "" : want.substr(bar + 1);
        const HTREEITEM at = TreeItem(which, name);
        const std::string got = at != nullptr ? Label(at) : "no such item";
        ok = got == want;
        why = "shows \"" + got + "\"";
    } else if (verb == "expand") {
        const AdapterRecord* r = AppletStore().FindAdapter(rest);
        ok = r != nullptr;
        why = "no such adapter";
        for (const int k : {TREE_ADAPTER, TREE_CHANNELS, TREE_PORTS, TREE_ANALOG}) {
            if (ok && r->items[k] != nullptr) {
                SendMessageA(TreeControl(), TVM_EXPAND, TVE_EXPAND,
                             reinterpret_cast<LPARAM>(r->items[k]));
            }
        }
    } else if (verb == "press") {
        const int id = std::atoi(rest.c_str());
        ok = IsWindowEnabled(item(id)) != FALSE;
        why = "the button is disabled";
        if (ok) {
            Command(top, top.window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                    reinterpret_cast<LPARAM>(item(id)));
        }
    } else if (verb == "click") {
        /* A click as the mouse makes it: an automatic radio button also
           clears the others of its group. */
        Command(top, item(std::atoi(rest.c_str())), BM_CLICK, 0, 0);
    } else if (verb == "row") {
        int id = 0, row = 0;
        args >> id >> row;
        LVITEMA state{};
        state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        state.state = LVIS_SELECTED | LVIS_FOCUSED;
        ok = SendMessageA(item(id), LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(&state)) != 0;
        why = "no such row";
    } else if (verb == "enter") {
        /* The Enter key in a field, as the keyboard gives it: the field
           has the focus, and the dialog's own keyboard handling makes the
           key its default button's command. */
        const int id = std::atoi(rest.c_str());
        SendMessageA(top.window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item(id)), TRUE);
        ok = GetFocusOf(top.window) == item(id);
        why = "the field did not take the focus";
        if (ok) {
            PostMessageA(item(id), WM_KEYDOWN, VK_RETURN, 0x001C0001);
            PostMessageA(item(id), WM_KEYUP, VK_RETURN, 0xC01C0001);
            ok = WaitFor([&] {
                OpenDialog now{};
                return !TopDialog(&now) || now.window != top.window ||
                       MessageBoxWindow() != nullptr;
            });
            why = "the dialog is still open";
        }
    } else if (verb == "leave") {
        const int id = std::atoi(rest.c_str());
        SendMessageA(top.window, WM_COMMAND, MAKEWPARAM(id, EN_KILLFOCUS),
                     reinterpret_cast<LPARAM>(item(id)));
    } else if (verb == "text") {
        int id = 0;
        args >> id;
        std::string text;
        std::getline(args >> std::ws, text);
        SendMessageA(item(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    } else if (verb == "type") {
        /* As typed: the edit's text limit holds. */
        int id = 0;
        args >> id;
        std::string text;
        std::getline(args >> std::ws, text);
        SendMessageA(item(id), EM_SETSEL, 0, -1);
        SendMessageA(item(id), EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
    } else if (verb == "combo") {
        int id = 0;
        long data = 0;
        args >> id >> data;
        const LRESULT count = SendMessageA(item(id), CB_GETCOUNT, 0, 0);
        ok = false;
        for (LRESULT i = 0; i < count && !ok; ++i) {
            if (SendMessageA(item(id), CB_GETITEMDATA, i, 0) == data) {
                SendMessageA(item(id), CB_SETCURSEL, i, 0);
                SendMessageA(top.window, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
                             reinterpret_cast<LPARAM>(item(id)));
                ok = true;
            }
        }
        why = "no such entry";
    } else if (verb == "combo-text") {
        int id = 0;
        args >> id;
        std::string text;
        std::getline(args >> std::ws, text);
        const LRESULT at = SendMessageA(item(id), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                        reinterpret_cast<LPARAM>(text.c_str()));
        ok = at != CB_ERR;
        why = "no such entry";
        if (ok) {
            SendMessageA(item(id), CB_SETCURSEL, at, 0);
            SendMessageA(top.window, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
                         reinterpret_cast<LPARAM>(item(id)));
        }
    } else if (verb == "check") {
        int id = 0, on = 0;
        args >> id >> on;
        SendMessageA(item(id), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
        SendMessageA(top.window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                     reinterpret_cast<LPARAM>(item(id)));
    } else if (verb == "spin") {
        int id = 0, position = 0;
        args >> id >> position;
        SendMessageA(item(id), UDM_SETPOS32, 0, position);
        SendMessageA(top.window, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, position),
                     reinterpret_cast<LPARAM>(item(id)));
    } else if (verb == "expect-item") {
        int id = 0;
        args >> id;
        std::string want;
        std::getline(args >> std::ws, want);
        char text[256] = {};
        GetWindowTextA(item(id), text, sizeof text);
        ok = want == text;
        why = std::string("shows \"") + text + "\"";
    } else if (verb == "expect-checked") {
        int id = 0, on = 0;
        args >> id >> on;
        ok = (IsDlgButtonChecked(top.window, id) == BST_CHECKED) == (on != 0);
    } else if (verb == "expect-items") {
        int id = 0;
        args >> id;
        std::string want;
        std::getline(args >> std::ws, want);
        const std::string got = Items(item(id));
        ok = got == want;
        why = "holds \"" + got + "\"";
    } else if (verb == "expect-enabled") {
        int id = 0, on = 0;
        args >> id >> on;
        ok = (IsWindowEnabled(item(id)) != FALSE) == (on != 0);
    } else {
        ok = false;
        why = "unknown step";
    }
    Result((ok ? "ok " : "FAILED ") + line + (ok ? "" : ": " + why));
    Say((ok ? "step ok: " : "step FAILED: ") + line);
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
    return 0;
}

} // namespace

bool StartSelfTest(const char* script) {
    resultPath = std::string(script) + ".result";
    restartOver = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char* copy = _strdup(script);
    selfTestThread = CreateThread(nullptr, 0, SelfTestThread, copy, 0, nullptr);
    return selfTestThread != nullptr;
}

/* The configuration thread waits for the self-test's last step before it
   ends, so that the library is never unloaded under it. */
void EndSelfTest() {
    if (restartOver != nullptr) {
        SetEvent(restartOver);
    }
    if (selfTestThread != nullptr) {
        WaitForSingleObject(selfTestThread, 120000);
        CloseHandle(selfTestThread);
        selfTestThread = nullptr;
    }
    if (restartOver != nullptr) {
        CloseHandle(restartOver);
        restartOver = nullptr;
    }
}

} // namespace orva::config
