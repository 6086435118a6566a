// The checker of ORVARC: every text id that the monitor and its tools load
// is there and not empty, and each one they use as a wsprintf format has
// the conversions its callers pass; every icon id loads; every dialog
// template holds the control ids its procedure uses. Besides, it shows one
// dialog or a row of tray icons for a screenshot, until the test closes it
// (a person's Escape for the dialog, or a line on the standard input).
//
//   orvarc_check check
//   orvarc_check dialog ID       (the line test's dialog 706 shows its texts)
//   orvarc_check tray
#include <windows.h>

#include <shellapi.h>

#include "orva/resource_ids.h"
#include "orvarc.h"

#include "steps.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using orva::win32_test::check;
using orva::win32_test::finish;

// A text and the conversions its callers fill, one letter each: i an int
// (d, u, x, X, c), l a long (ld, lu, lx), s a string; "" for a text that is
// shown as it is.
struct Text {
    UINT id;
    // Compared as a whole string with what conversions() finds, so number, kind and order all
    // count: "is" fits "%u: %s" but not "%s: %u".
    const char* conversions;
};

// By program, as their Parts use them.
const Text kMonitorTexts[] = {
    {IDS_MONITOR_TIP, "iii"},
    {IDS_ALREADY_RUNNING, ""},
    {IDS_MONITOR_CAPTION, ""},
    {IDS_UNSUPPORTED_SYSTEM, ""},
    {IDS_EXIT, ""},
    {IDS_STATUS_FILE_FAILED, ""},
    {IDS_STATUS_MAPPING_FAILED, ""},
    {IDS_STATUS_VIEW_FAILED, ""},
    {IDS_EVENT_FAILED, "il"},
    {IDS_VIEW_LOG, ""},
    {IDS_LINE_TEST, ""},
    {IDS_DOWNLOAD, ""},
    {IDS_CONFIGURATION, ""},
    {IDS_STATUS_FILE_OPENED, "iiiiiiiiiiiii"},
    {IDS_STATUS_FILE_REPAIRED, "i"},
    {IDS_NO_LINE, ""},
    {IDS_MULTILINK_ONE, ""},
    {IDS_MULTILINK_MANY, ""},
    {IDS_TOOL_MISSING, "sl"},
    {IDS_TOOL_ENTRY_MISSING, "ss"},
    {IDS_TOOL_FILE_MISSING, "s"},
    {IDS_TOOL_NEEDS_LIBRARY, "s"},
};
// An id that several programs load, such as IDS_NO_LINE here and in kMonitorTexts, is listed once
// for each program, so that a bad text is reported under every program it affects.
const Text kViewerTexts[] = {
    {IDS_PRINT_THREAD_FAILED, ""},
    {IDS_PRINT_DOCUMENT, ""},
    {IDS_PRINTER_FAILED, ""},
    {IDS_ACTIVE, ""},
    {IDS_PANE_D_IDLE, ""},
    {IDS_PANE_NONE, ""},
    {IDS_LOG_OFF, ""},
    {IDS_LOG_ON, ""},
    {IDS_CLEAR_CAPTION, ""},
    {IDS_CLEAR_QUESTION, ""},
    {IDS_PANE_B_ACTIVE, ""},
    {IDS_PANE_B_IDLE, ""},
    {IDS_PANE_B_OTHER, ""},
    {IDS_NO_LINE, ""},
    {IDS_SAVE_FAILED, "s"},
    // The saved log's report.
    {IDS_REPORT_WINDOWS98, ""},
    {IDS_REPORT_WINDOWS2000, ""},
    {IDS_REPORT_DRIVER, "iii"},
    {IDS_REPORT_LINE, "i"},
    {IDS_REPORT_STATE, "s"},
    {IDS_REPORT_INTERFACE, "s"},
    {IDS_REPORT_BUS, "s"},
    {IDS_REPORT_KIND, "ss"},
    {IDS_REPORT_PORTS, "i"},
    {IDS_REPORT_TONES, "s"},
    {IDS_REPORT_RESOURCES, ""},
    {IDS_REPORT_IRQ, "i"},
    {IDS_REPORT_MEMORY, "ii"},
    {IDS_REPORT_IO, "ii"},
    {IDS_REPORT_SWITCH, "s"},
    {IDS_REPORT_SPID, "is"},
    {IDS_REPORT_TEI_CIRCUIT, "i"},
    {IDS_REPORT_TEI_PACKET, "i"},
    {IDS_REPORT_PORT, "s"},
    {IDS_REPORT_MSN, "s"},
    {IDS_REPORT_ENABLED, "s"},
    {IDS_REPORT_SUBADDRESS, "s"},
    {IDS_REPORT_PORT_HEAD, ""},
    {IDS_REPORT_CODEC, "i"},
    {IDS_REPORT_CALL_TYPE, "s"},
    {IDS_REPORT_COM, "i"},
    {IDS_REPORT_STANDBY, "i"},
    {IDS_CALL_TYPE_SPEECH, ""},
    {IDS_CALL_TYPE_AUDIO, ""},
    {IDS_REPORT_PMAP, "iiiiiii"},
    {IDS_REPORT_FIRMWARE_BUILD, "i"},
    {IDS_REPORT_FIRMWARE, "iii"},
    {IDS_YES, ""},
    {IDS_NO, ""},
    {IDS_KIND_CARD, ""},
    {IDS_KIND_EXTERNAL, ""},
    {IDS_KIND_PASSIVE, ""},
    {IDS_STATE_ERROR_200, ""},
    {IDS_STATE_ERROR_20, ""},
    {IDS_STATE_ERROR_40, ""},
    {IDS_STATE_ERROR_100, ""},
    {IDS_STATE_ERROR_OTHER, ""},
    {IDS_NOT_RUNNING, ""},
};
const Text kAppletTexts[] = {
    {IDS_PROPERTIES, ""},
    {IDS_TREE_CHANNELS, ""},
    {IDS_TREE_PORTS, ""},
    {IDS_TREE_ROOT, ""},
    {IDS_TREE_ANALOG, ""},
    {IDS_RENAME_NOT_UNIQUE, "s"},
    {IDS_RENAME_CAPTION, ""},
    {IDS_RENAME_NUMBER, "s"},
    {IDS_YES, ""},
    {IDS_NO, ""},
    {IDS_KIND_CARD, ""},
    {IDS_KIND_EXTERNAL, ""},
    {IDS_KIND_PASSIVE, ""},
    {IDS_ACTIVE, ""},
    {IDS_STATE_ERROR_200, ""},
    {IDS_STATE_ERROR_20, ""},
    {IDS_STATE_ERROR_40, ""},
    {IDS_STATE_ERROR_100, ""},
    {IDS_STATE_ERROR_OTHER, ""},
    {IDS_NO_FREE_LINK, ""},
    {IDS_NOT_RUNNING, ""},
    {IDS_NO_DRIVER, ""},
    {IDS_CONFIG_WRITE_FAILED, ""},
    {IDS_PROFILE_FULL, ""},
};
const Text kLineTestTexts[] = {
    {IDS_LT_REASON_OTHER, "i"}, {IDS_LT_REGISTER_FAILED, ""},
    {IDS_LT_THREAD_FAILED, ""}, {IDS_LT_START, ""},
    {IDS_LT_READY, ""},         {IDS_LT_CALLING, ""},
    {IDS_LT_RESULT, ""},        {IDS_LT_CONNECTED, ""},
    {IDS_LT_DATA_GOOD, ""},     {IDS_LT_DATA_BAD, ""},
    {IDS_LT_STOP, ""},          {IDS_LT_CLOSE, ""},
};
const Text kMultilinkTexts[] = {
    {IDS_ML_SETTINGS, ""},
    {IDS_ML_UNIT_BITS, ""},
    {IDS_ML_UNIT_BYTES, ""},
    {IDS_ML_LINK_WAITING, ""},
    {IDS_ML_ON, ""},
    {IDS_ML_OFF, ""},
    {IDS_ML_LINK_REFUSED, "i"},
    {IDS_ML_LINK_DIALLING, ""},
    {IDS_ML_NO_MULTILINK, ""},
    {IDS_ML_COUNTDOWN, "i"},
};

// Text ranges loaded by computed id: the switch names, the line test's
// reasons and causes.
struct Range {
    UINT first;
    // Inclusive: the loop in check_all() runs up to and including this id.
    UINT last;
};
// These texts are only tested for being there and not empty; their conversions are not compared.
// The second range covers four ids, FIRST to FIRST + 3.
const Range kRanges[] = {
    {IDS_SWITCH_FIRST, IDS_SWITCH_LAST},
    {IDS_LT_REASON_FIRST, IDS_LT_REASON_FIRST + 3},
    {IDS_LT_CAUSE_FIRST, IDS_LT_CAUSE_LAST},
};

// What check_all() looks for in one template. With an empty control list the dialog only has to be
// created.
struct Dialog {
    UINT id;
    std::vector<int> controls;
};

// The viewer's buttons, scroll bar, column heads and 27 pane controls.
std::vector<int> viewer_controls() {
    // Seven single ids, then 8 heads and 27 panes numbered on from their first id, 42 in all. A
    // control added in the middle of either run shifts the ones after it.
    std::vector<int> ids = {IDC_VIEWER_LOG,    IDC_VIEWER_SAVE,  IDC_VIEWER_CLEAR, IDC_VIEWER_PRINT,
                            IDC_VIEWER_FILTER, IDC_VIEWER_CLOSE, IDC_VIEWER_SCROLL};
    for (int c = 0; c < 8; ++c) {
        ids.push_back(IDC_VIEWER_HEAD_FIRST + c);
    }
    for (int c = 0; c < 27; ++c) {
        ids.push_back(IDC_VIEWER_PANE_FIRST + c);
    }
    return ids;
}

// The list, the name fields, the figures, the buttons and the bandwidth
// section 1193 to 1212.
std::vector<int> multilink_controls() {
    std::vector<int> ids = {IDC_ML_LINKS,    IDC_ML_NAME,      IDC_ML_PORT_LABEL,
                            IDC_ML_PORT,     IDC_ML_BANDWIDTH, IDC_ML_SENT,
                            IDC_ML_RECEIVED, IDC_ML_ACTION,    IDC_ML_UNIT};
    // The end id is itself a control that must exist, hence <= and not <.
    for (int id = IDC_ML_SECTION_FIRST; id <= IDC_ML_SECTION_END; ++id) {
        ids.push_back(id);
    }
    return ids;
}

// The 16 checks, the line's combo box, OK, Cancel and the group's end.
std::vector<int> filter_controls() {
    std::vector<int> ids = {IDC_FILTER_LINE, IDC_FILTER_OK, IDC_FILTER_CANCEL,
                            IDC_FILTER_GROUP_END};
    // The checks must have consecutive ids from IDC_FILTER_CHECK_FIRST; with the four above that
    // makes 20 controls.
    for (int c = 0; c < 16; ++c) {
        ids.push_back(IDC_FILTER_CHECK_FIRST + c);
    }
    return ids;
}

// The list and its buttons; the dial list also has the bandwidth check,
// the two thresholds and the two periods.
std::vector<int> link_list_controls(bool dialling) {
    // These six are common to both lists. The answer list stops here, so a bandwidth control
    // missing there is no error.
    std::vector<int> ids = {IDC_LINKS_LIST, IDC_LINKS_EDIT, IDC_LINKS_REMOVE,
                            IDC_LINKS_ADD,  IDOK,           IDCANCEL};
    if (dialling) {
        ids.insert(ids.end(),
                   {IDC_LINKS_AUTO_BANDWIDTH, IDC_BW_ADD_PERCENT, IDC_BW_ADD_PERCENT_SPIN,
                    IDC_BW_DROP_PERCENT, IDC_BW_DROP_PERCENT_SPIN, IDC_BW_ADD_PERIOD,
                    IDC_BW_ADD_PERIOD_SPIN, IDC_BW_DROP_PERIOD, IDC_BW_DROP_PERIOD_SPIN});
    }
    return ids;
}

// The vectors are filled during static initialisation, before main(), which also calls the helper
// functions above. They must therefore not depend on anything set up at run time, such as
// RcInitialize().
const Dialog kDialogs[] = {
    {IDD_HIDDEN, {}},
    {IDD_TRAY, {}},
    {IDD_LT_TEST, {IDC_LT_STATUS, IDC_LT_CLOSE, IDC_LT_START}},
    {IDD_LT_NUMBER, {IDC_LT_NUMBER, IDOK, IDC_LT_NUMBER_CANCEL}},
    {IDD_PRINT_ABORT, {IDC_PRINT_TEXT, IDCANCEL}},
    {IDD_CHANNEL, {IDC_CHANNEL_LIST, IDOK, IDCANCEL}},
    {IDD_VIEWER, viewer_controls()},
    {IDD_LINE,
     {IDC_LINE_RENAME,
      IDC_LINE_NAME,
      IDC_LINE_SWITCH,
      IDC_LINE_SPID1,
      IDC_LINE_SPID2,
      IDC_LINE_CIRCUIT_TEI,
      IDC_LINE_PACKET_TEI,
      IDC_LINE_INTERFACE,
      IDC_LINE_STATUS,
      IDC_LINE_PORTS,
      IDC_LINE_TONES,
      IDC_LINE_BUS,
      IDC_LINE_RESOURCES,
      IDC_LINE_TYPE,
      IDC_LINE_CIRCUIT_SPIN,
      IDC_LINE_POINT_TO_POINT,
      IDC_LINE_PACKET_SPIN,
      IDC_LINE_X25,
      IDC_LINE_EXTRA,
      IDC_LINE_NUMBERS,
      IDOK,
      IDCANCEL}},
    {IDD_ML_STATUS, multilink_controls()},
    {IDD_FILTER, filter_controls()},
    {IDD_RENAME, {IDC_RENAME_NAME, IDOK, IDCANCEL}},
    {IDD_EXTRA_COMMAND, {IDC_EXTRA_COMMAND, IDOK, IDCANCEL}},
    {IDD_NUMBERS, {IDC_NUMBERS_EDIT, IDC_NUMBERS_ADD, IDC_NUMBERS_REMOVE, IDC_NUMBERS_LIST, IDOK}},
    {IDD_ANALOG,
     {IDC_ANALOG_TONES, IDC_ANALOG_CODEC_A, IDC_ANALOG_CODEC_U, IDC_ANALOG_SPEECH, IDC_ANALOG_AUDIO,
      IDC_ANALOG_STANDBY, IDC_ANALOG_STANDBY_SPIN, IDOK, IDCANCEL}},
    {IDD_PORT_NUMBERS,
     {IDC_PORT_NUMBER, IDC_PORT_SUBADDRESS, IDC_PORT_NUMBER_CHECK, IDC_PORT_SUBADDRESS_CHECK, IDOK,
      IDCANCEL}},
    {IDD_TREE, {IDC_TREE, IDC_TREE_OPEN, IDOK}},
    {IDD_ML_BANDWIDTH,
     {IDC_BW_ADD_PERCENT, IDC_BW_DROP_PERCENT, IDC_BW_ADD_PERCENT_SPIN, IDC_BW_DROP_PERCENT_SPIN,
      IDC_BW_ADD_PERIOD_SPIN, IDC_BW_ADD_PERIOD, IDC_BW_DROP_PERIOD, IDC_BW_DROP_PERIOD_SPIN, IDOK,
      IDCANCEL}},
    {IDD_PROFILE,
     {IDC_PROFILE_NUMBER, IDC_PROFILE_NUMBER_FILTER, IDC_PROFILE_SUBADDRESS, IDC_PROFILE_DIAL,
      IDC_PROFILE_PROTOCOL, IDC_PROFILE_SUBADDRESS_FILTER, IDC_PROFILE_ANSWER,
      IDC_PROFILE_MULTILINK, IDC_PROFILE_LINKS, IDOK, IDCANCEL}},
    {IDD_ANSWER_LIST, link_list_controls(false)},
    {IDD_DIAL_LIST, link_list_controls(true)},
    {IDD_LINK_PICKER, {IDC_PICKER_LINK, IDOK, IDCANCEL}},
    {IDD_ENTRY_EDITOR,
     {IDC_ENTRY_NUMBER, IDC_ENTRY_NUMBER_FILTER, IDC_ENTRY_SUBADDRESS, IDC_ENTRY_SUBADDRESS_FILTER,
      IDC_ENTRY_CALL_NUMBER, IDC_ENTRY_CALL_SUBADDRESS, IDOK, IDCANCEL}},
};

// The conversions of a wsprintf format, as letters of Text::conversions.
std::string conversions(const char* format) {
    // Walks the format once and adds one letter for each conversion. For "%-5lu of %s%%" it skips
    // '-' and '5', takes 'l' and 'u' as "l", then adds "s" for %s and nothing for %%, giving "ls".
    std::string out;
    for (const char* p = format; *p != 0; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        // A doubled percent sign prints one and takes no argument. p stays on the second sign, and
        // the loop's ++p moves past it, so it cannot begin a conversion of its own.
        if (*p == '%') {
            continue;
        }
        // Flags, width and precision do not change which argument is taken, so they are skipped in
        // any order: "%08lX" arrives at 'l'. A '*' is not skipped and ends up as '?', since it
        // would take an argument of its own.
        while (*p == '-' || *p == '#' || *p == '0' || *p == '.' || (*p >= '1' && *p <= '9')) {
            ++p;
        }
        // One 'l' is recognised. It turns an integer into "l" and leaves a string as "s"; a second
        // 'l' or another size prefix gives '?'.
        bool wide = false;
        if (*p == 'l') {
            wide = true;
            ++p;
        }
        // strchr() also finds the terminating NUL of its list, so the integer branch tests *p != 0
        // besides; without that, a text ending in '%' would count as an int.
        if (*p == 's') {
            out += 's';
        } else if (std::strchr("diuxXc", *p) != nullptr && *p != 0) {
            out += wide ? 'l' : 'i';
        } else {
            // No table uses '?', so an unknown or cut-off conversion can never match and the text
            // is reported.
            out += '?';
        }
        // A lone '%' at the end has left p on the NUL. The loop's ++p would step beyond the
        // string, so the walk stops here.
        if (*p == 0) {
            break;
        }
    }
    return out;
}

// Prints a line for each bad text but makes a single step for the whole program, with the number
// of bad texts as its detail. It goes on after a bad text, so one run shows them all.
void check_texts(const char* program, const Text* texts, std::size_t count) {
    int bad = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Zeroed so that conversions() and printf find an end even if the load writes nothing.
        char text[256] = {};
        const int length = RcLoadString(texts[i].id, text, sizeof text);
        const std::string found = conversions(text);
        // An empty text fails here even when its callers pass nothing: its conversions "" would
        // match, but its length is 0.
        if (length <= 0 || found != texts[i].conversions) {
            std::printf("  text %u: \"%s\" has conversions \"%s\", its callers pass \"%s\"\n",
                        texts[i].id, text, found.c_str(), texts[i].conversions);
            ++bad;
        }
    }
    const std::string step = std::string(program) + ": every text and format";
    check(bad == 0, step.c_str(), static_cast<unsigned long>(bad));
}

// Stands in for the programs' own procedures, so the templates are tested without their code. TRUE
// for WM_INITDIALOG lets the system set the default focus; FALSE leaves every other message to the
// dialog manager.
INT_PTR CALLBACK quiet_procedure(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG ? TRUE : FALSE;
}

// Goes on through all the groups whatever fails, since check() only counts. The texts and icons
// are loaded before RcInitialize() is called, the dialogs after it.
void check_all() {
    check_texts("monitor", kMonitorTexts, std::size(kMonitorTexts));
    check_texts("log viewer", kViewerTexts, std::size(kViewerTexts));
    check_texts("configuration applet", kAppletTexts, std::size(kAppletTexts));
    check_texts("line test", kLineTestTexts, std::size(kLineTestTexts));
    check_texts("multilink control", kMultilinkTexts, std::size(kMultilinkTexts));
    int missing = 0;
    for (const Range& range : kRanges) {
        for (UINT id = range.first; id <= range.last; ++id) {
            char text[128] = {};
            if (RcLoadString(id, text, sizeof text) <= 0) {
                std::printf("  text %u is missing\n", id);
                ++missing;
            }
        }
    }
    check(missing == 0, "the switch names, reasons and causes",
          static_cast<unsigned long>(missing));
    // A text is cut to the caller's buffer and still ends in a NUL.
    char small[8];
    // Filled with 'x' so that the NUL in the last byte can only have come from RcLoadString().
    std::memset(small, 'x', sizeof small);
    const int cut = RcLoadString(IDS_ALREADY_RUNNING, small, sizeof small);
    // Eight bytes hold 7 characters and the NUL, so a cut text returns 7. The step needs a text of
    // at least 7 characters; a shorter one would return less and fail.
    check(cut == 7 && small[7] == 0, "a text cut to its buffer", static_cast<unsigned long>(cut));
    // Begins with 'x' to show that a failed load empties the buffer and does not merely leave it
    // alone. 4711 must stay unused as a text id.
    char none[8] = {'x'};
    check(RcLoadString(4711, none, sizeof none) == 0 && none[0] == 0, "an unknown text is empty");

    int icons = 0;
    std::vector<UINT> icon_ids = {IDI_CLASS, IDI_LOG_LIST};
    // Every state has an icon in both the active and the idle row, at the same distance from the
    // row's first id, so a gap in either row is found.
    for (UINT state = 0; state < IDI_STATE_COUNT; ++state) {
        icon_ids.push_back(IDI_ACTIVE_FIRST + state);
        icon_ids.push_back(IDI_IDLE_FIRST + state);
    }
    for (UINT id : icon_ids) {
        // Besides loading, the icon must come back as the same handle on repeated calls; a new
        // handle each time would mean that callers asking again and again pile up icons.
        if (RcLoadIcon(id) == nullptr || RcLoadIcon(id) != RcLoadIcon(id)) {
            std::printf("  icon %u does not load once for good\n", id);
            ++icons;
        }
    }
    check(icons == 0, "every icon", static_cast<unsigned long>(icons));
    // 299 must stay outside the icon ids for this step to mean anything.
    check(RcLoadIcon(299) == nullptr, "an unknown icon");

    check(RcInitialize() != 0, "initialised");
    for (const Dialog& dialog : kDialogs) {
        HWND window = RcCreateDialog(dialog.id, nullptr, quiet_procedure);
        int absent = 0;
        for (int control : dialog.controls) {
            // If the dialog could not be created, each of its controls is printed as absent. The
            // step below still tests the window itself, because a dialog with an empty list would
            // otherwise pass.
            if (window == nullptr || GetDlgItem(window, control) == nullptr) {
                std::printf("  dialog %u has no control %d\n", dialog.id, control);
                ++absent;
            }
        }
        const std::string step = "dialog " + std::to_string(dialog.id) + " and its controls";
        check(window != nullptr && absent == 0, step.c_str(), GetLastError());
        // The dialog is modeless, so it is ended with DestroyWindow(); EndDialog() is for modal
        // ones.
        if (window != nullptr) {
            DestroyWindow(window);
        }
    }
}

// ---- shown for a screenshot

INT_PTR CALLBACK line_test_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    // Serves whichever dialog id was given on the command line. In a dialog without these three
    // control ids the SetDlgItemTextA() calls fail and change nothing, so it appears with its
    // template's texts.
    char text[128];
    switch (message) {
    case WM_INITDIALOG:
        RcLoadString(IDS_LT_START, text, sizeof text);
        SetDlgItemTextA(dialog, IDC_LT_START, text);
        RcLoadString(IDS_LT_CLOSE, text, sizeof text);
        SetDlgItemTextA(dialog, IDC_LT_CLOSE, text);
        RcLoadString(IDS_LT_READY, text, sizeof text);
        SetDlgItemTextA(dialog, IDC_LT_STATUS, text);
        return TRUE;
    case WM_COMMAND:
        // The dialog manager turns Escape into a WM_COMMAND with IDCANCEL, so this works even
        // where the template has no Cancel button.
        if (LOWORD(wparam) == IDCANCEL || LOWORD(wparam) == IDC_LT_CLOSE) {
            // show_dialog() expects exactly 2. DialogBox reports its own failures as 0 or -1, so 2
            // cannot be mistaken for one of them.
            EndDialog(dialog, 2);
        }
        // Other commands are taken and ignored, so a click on another button leaves the dialog
        // open for the screenshot.
        return TRUE;
    // Comes from the close box or from close_on_input().
    case WM_CLOSE:
        EndDialog(dialog, 2);
        return TRUE;
    default:
        return FALSE;
    }
}

// Set by the dialog's thread and read by close_on_input(). It is null until the dialog has been
// drawn, and a line that arrives before then closes nothing, so the test has to wait for "shown"
// before it writes.
HWND shown_dialog = nullptr;

// Says "shown" once the dialog is on the screen.
INT_PTR CALLBACK shown_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    // WM_SHOWWINDOW arrives before the window is visible. The posted message is handled only after
    // the current one has returned, when the dialog can really be drawn.
    if (message == WM_SHOWWINDOW && wparam) {
        PostMessageA(dialog, WM_APP, 0, 0);
    }
    if (message == WM_APP) {
        // Drawn to the end before the screenshot is taken.
        RedrawWindow(dialog, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        // GDI may hold drawing calls back in a batch for the thread; this sends them out before
        // the test is told to take its picture.
        GdiFlush();
        // Must come before the output: the test may answer at once, and its line would otherwise
        // find no dialog to close.
        shown_dialog = dialog;
        std::printf("shown\n");
        // Standard output to a pipe is buffered in blocks, so without the flush the test would
        // wait for a word still held in this process.
        std::fflush(stdout);
        return TRUE;
    }
    return line_test_procedure(dialog, message, wparam, lparam);
}

// Runs beside the modal dialog, whose thread is busy in its message loop and cannot wait for
// input.
DWORD WINAPI close_on_input(LPVOID) {
    char line[16];
    // The result does not matter: the end of the input closes the dialog just as a line does.
    std::fgets(line, sizeof line, stdin);
    if (shown_dialog != nullptr) {
        // Posted, so that EndDialog() is called by the dialog's own procedure in its own thread.
        PostMessageA(shown_dialog, WM_CLOSE, 0, 0);
    }
    return 0;
}

// The thread has to start first, because RcDialogBox() returns only when the dialog has closed. If
// Escape closes it, the thread may still be waiting in fgets() and ends with the process.
int show_dialog(UINT id) {
    CreateThread(nullptr, 0, close_on_input, nullptr, 0, nullptr);
    const INT_PTR result = RcDialogBox(id, nullptr, shown_procedure);
    check(result == 2, "the dialog was shown and closed", static_cast<unsigned long>(result));
    return finish();
}

// The parameter is the thread id itself carried in the pointer, not an address, so nothing has to
// be kept alive for it.
DWORD WINAPI wait_for_input(LPVOID thread) {
    char line[16];
    std::fgets(line, sizeof line, stdin);
    // WM_QUIT makes GetMessageA() in show_tray() return 0. A thread message needs a queue at its
    // target; show_tray() has one by then, having created its window.
    PostThreadMessageA(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(thread)), WM_QUIT, 0, 0);
    return 0;
}

// Four tray icons, left to right: idle, all three panes active, active with
// the activity strip, and a terminal adapter's states 3, 1 and 2.
int show_tray() {
    // Never shown. It only gives the icons an owner, and as NIF_MESSAGE is not set below, they
    // send it no mouse messages.
    HWND window = CreateWindowExA(0, "STATIC", "orvarc tray", 0, 0, 0, 0, 0, nullptr, nullptr,
                                  nullptr, nullptr);
    // The offset in a row holds two bits for each of three panes, the leftmost in the high bits:
    // 0x15 is 01 01 01, so 1, 1, 1, and 0x36 is 11 01 10, so 3, 1, 2.
    const UINT icons[] = {IDI_IDLE_FIRST, IDI_IDLE_FIRST + 0x15, IDI_ACTIVE_FIRST + 0x15,
                          IDI_IDLE_FIRST + 0x36};
    int added = 0;
    for (UINT i = 0; i < std::size(icons); ++i) {
        NOTIFYICONDATAA data{};
        data.cbSize = sizeof data;
        data.hWnd = window;
        // The window and this number together name an icon to the shell. The removal below has to
        // use the same pair, 2000 to 2003.
        data.uID = 2000 + i;
        data.uFlags = NIF_ICON | NIF_TIP;
        data.hIcon = RcLoadIcon(icons[i]);
        std::snprintf(data.szTip, sizeof data.szTip, "ORVA ISDN icon %u", icons[i]);
        added += Shell_NotifyIconA(NIM_ADD, &data) ? 1 : 0;
    }
    // The 4 is the length of icons[] and must change with it. A failure does not stop the run:
    // "shown" is still printed and the program still waits for its line.
    check(added == 4, "tray icons added", static_cast<unsigned long>(added));
    std::printf("shown\n");
    std::fflush(stdout);
    CreateThread(nullptr, 0, wait_for_input,
                 reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(GetCurrentThreadId())), 0,
                 nullptr);
    MSG message;
    // Ends on 0 for WM_QUIT and also on -1 for an error, which a plain test for non-zero would
    // take as a message.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        DispatchMessageA(&message);
    }
    // Removed before their window is destroyed; icons left behind would linger in the tray until
    // the mouse passes over them.
    for (UINT i = 0; i < std::size(icons); ++i) {
        NOTIFYICONDATAA data{};
        data.cbSize = sizeof data;
        data.hWnd = window;
        data.uID = 2000 + i;
        Shell_NotifyIconA(NIM_DELETE, &data);
    }
    DestroyWindow(window);
    return finish();
}

} // namespace

int main(int argc, char** argv) {
    // Without an argument the mode is empty, matches none of the tests and leads to the usage
    // line, as does "dialog" without an ID.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "check") {
        check_all();
        return finish();
    }
    if (mode == "dialog" && argc > 2) {
        return show_dialog(static_cast<UINT>(std::atoi(argv[2])));
    }
    if (mode == "tray") {
        return show_tray();
    }
    std::printf("usage: orvarc_check check|dialog ID|tray\n");
    // Differs from the 0 and 1 of finish(), so a wrong call can be told from a failed step.
    return 2;
}
