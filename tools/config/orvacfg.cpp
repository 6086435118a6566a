/* ORVACFG.DLL: the configuration applet. `OrvaCfg` starts the
   configuration thread, which loads every adapter's settings (store.h),
   shows them in the tree dialog 707 and opens the dialog of the chosen
   item: the line dialog 708 with its rename, extra command and subscriber
   number dialogs, and the analog-port dialogs 709 and 712. Every change is
   written the moment its dialog accepts it (rules.h); every change whose
   write or driver request fails is told in a message box, so that a user
   without the rights to change the settings is not left believing it was
   stored. A changed line setting ends the tree dialog, and the
   adapter's device node is restarted once the completion message has gone
   to the monitor. All dialogs run on the configuration thread. */
#include <windows.h>

#include <commctrl.h>
#include <ras.h>
#include <setupapi.h>

#include "orva/win32/redirect.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "applet.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/monitor.h"
#include "orva/resource_ids.h"
#include "orvarc.h"
#include "registry_win32.h"
#include "rules.h"

using orva::monitor::MonitorContext;

namespace orva::config {

namespace {

/* ---- applet-wide state (one configuration run at a time) */

HWND monitorWindow = nullptr;
// Set by OrvaCfg from the caller's pointer before the configuration thread starts. OpenSelected
// sets its restartPending, and ConfigThread reads that once the tree dialog has ended.
MonitorContext* context = nullptr;
// Taken from the handle passed to OrvaCfg and used for the status text of the line dialog. Whether
// a request is sent depends on context->device, which Request tests for itself.
bool haveDriver = false;
// Auto-reset event shared by the applet's driver requests. OrvaCfg creates it and ConfigThread
// closes it after the tree dialog, so no request may be started after that point.
HANDLE requestEvent = nullptr;
// There is a single record, so one request can be in flight at a time. Request keeps to this by
// waiting for completion before it returns.
OVERLAPPED requestOverlapped;
// Points to the Store that lives on ConfigThread's stack. It is set right after that object is
// built and cleared before the thread returns; Current and AppletStore dereference it without a
// test.
Store* store = nullptr;
DWORD configThreadId = 0;

// What the Open button or the Properties command acts on. The root, the channels group and the
// ports branch have no dialog, so Classify gives them `none`.
enum class ItemKind : std::uint8_t { none, line, channel, analogGroup, analogPort };
ItemKind selectedKind = ItemKind::none;
// Zero-based channel or analog port of the selected item; 0 for the kinds that have no number.
unsigned selectedIndex = 0;

HWND treeDialog = nullptr;
HWND tree = nullptr;
HTREEITEM rootItem = nullptr;
// A copy of the adapter's name, because the records are already freed when ConfigThread asks for
// the restart. An empty string means that no restart is wanted.
char restartName[NAME_SIZE];
RASDEVINFOA dialUpDevices[32];
DWORD dialUpCount = 0;
// Reset by OrvaCfg, so that the menu entries are deleted once per configuration run.
bool menuTrimmed = false;
// The label as it was before an in-place edit in the tree, kept from TVN_BEGINLABELEDIT until
// TVN_ENDLABELEDIT puts it back.
char savedLabel[64];

// Guards openDialogs and openDialogCount, so that the list can be asked about from a thread other
// than the configuration thread. DllMain creates and deletes it.
CRITICAL_SECTION dialogsLock;
// Kept in the order of opening, with the most recently opened dialog last; TopDialog depends on
// that order.
OpenDialog openDialogs[8];
int openDialogCount = 0;
// A record of the latest SendRequest call. OrvaCfg clears it at the start of a run.
SentRequest lastRequest;

// Turns an overlapped request into a blocking one: it starts the request, and when the driver
// reports it as pending, waits on the event for its result. The input therefore only has to live
// until this returns, and callers can pass a local structure.
bool Request(const void* input, DWORD size) {
    if (context == nullptr || context->device == nullptr ||
        context->device == INVALID_HANDLE_VALUE) {
        // Having no device counts as success, so settings can be edited without a driver and no
        // failure is reported for the missing request.
        return true;
    }
    // The system stores status and offsets of the previous request in this record, so it is
    // cleared and given its event again before each use.
    std::memset(&requestOverlapped, 0, sizeof requestOverlapped);
    requestOverlapped.hEvent = requestEvent;
    DWORD returned = 0;
    if (DeviceIoControl(context->device, orva::IOCTL_ORVA_MANUFACTURER, const_cast<void*>(input),
                        size, nullptr, 0, &returned, &requestOverlapped)) {
        return true;
    }
    // ERROR_IO_PENDING means the request was accepted and is still running; another error means it
    // was refused and there is nothing to wait for.
    if (GetLastError() != ERROR_IO_PENDING) {
        return false;
    }
    return GetOverlappedResult(context->device, &requestOverlapped, &returned, TRUE) != FALSE;
}

} // namespace

/* ---- what every dialog of the applet uses (applet.h) */

std::string Text(UINT id) {
    // The string is returned by value, so a c_str() taken from the temporary is valid just to the
    // end of that statement. Callers here pass it straight into the call that uses it.
    char text[256];
    RcLoadString(id, text, sizeof text);
    return text;
}

// Needs a selected record: Classify sets store->current, and OpenSelected refuses to open a dialog
// while it is null.
AdapterRecord& Current() {
    return *store->current;
}

/* "%s - %s" with the adapter name and the template's own title. */
void TitleWithName(HWND dialog, const char* middle = nullptr) {
    // The base title is read from the window itself, so this is meant to run once per dialog, at
    // WM_INITDIALOG. A second call would put the name in front again.
    char base[128];
    GetWindowTextA(dialog, base, sizeof base);
    char title[256];
    if (middle != nullptr) {
        // With the name "A", the middle "POTS1" and the title "Numbers" this gives "A - POTS1-
        // Numbers".
        std::snprintf(title, sizeof title, "%s - %s- %s", Current().name, middle, base);
    } else {
        std::snprintf(title, sizeof title, "%s - %s", Current().name, base);
    }
    SetWindowTextA(dialog, title);
}

/* A refused write or request, told for every change it befalls. */
void ReportFailure(HWND owner) {
    // The message box takes over the owner's title, which for dialogs that called TitleWithName
    // already names the adapter.
    char caption[128];
    GetWindowTextA(owner, caption, sizeof caption);
    MessageBoxA(owner, Text(IDS_CONFIG_WRITE_FAILED).c_str(), caption, MB_OK | MB_ICONERROR);
}

// Wraps a write or request whose result needs no other handling: success passes silently, failure
// is told and the caller carries on.
void Check(HWND owner, bool ok) {
    if (!ok) {
        ReportFailure(owner);
    }
}

/* ---- driver requests: sent with the applet's overlapped record, and
   waited for, so that a refused one is known. Without a driver handle
   nothing is sent. */

bool SendRequest(const void* input, DWORD size) {
    // The first four bytes of a command are remembered as its function code. The field is cleared
    // first, so an input shorter than four bytes leaves the remaining bytes zero.
    lastRequest.function = 0;
    std::memcpy(&lastRequest.function, input, size < 4 ? size : 4);
    lastRequest.size = size;
    lastRequest.ok = Request(input, size);
    ++lastRequest.count;
    return lastRequest.ok;
}

// Returns a copy, so the caller's value does not change when a later request is sent.
SentRequest LastRequest() {
    return lastRequest;
}

// Call this after the new name is in the record: the old name comes from the parameter, the new
// one from Current(). In the other order both would be the same.
bool SendNewName(const char* oldName) {
    const ChangeNameCommand c = NewNameRequest(oldName, field_text(Current().name));
    return SendRequest(&c, sizeof c);
}

/* An adapter that is not running takes its settings from the registry at
   its start; the driver would refuse the request for line 0. */
bool SendLineSettings() {
    if (Current().line == 0) {
        return true;
    }
    const SetIsdnCommand c = LineSettingsRequest(Current());
    return SendRequest(&c, sizeof c);
}

/* ---- small control helpers */

std::string ItemText(HWND dialog, int id) {
    // The buffer starts zeroed, so a missing or empty control yields an empty string; longer text
    // is cut to 255 characters.
    char text[256] = {};
    GetDlgItemTextA(dialog, id, text, sizeof text);
    return text;
}

// An empty string also passes. A field that is cleared before a new number is typed is therefore
// not put back at once.
bool AllDigits(const std::string& text) {
    return text.find_first_not_of("0123456789") == std::string::npos;
}

void Enable(HWND dialog, int id, bool on) {
    EnableWindow(GetDlgItem(dialog, id), on ? TRUE : FALSE);
}

void SetUpSpin(HWND dialog, int spin, int buddy, int low, int high, int position) {
    static const UDACCEL kAcceleration[] = {{2, 1}, {2, 5}};
    HWND s = GetDlgItem(dialog, spin);
    /* The template makes the edit its buddy; setting it once more would
       narrow the edit again by the control's width. */
    if (reinterpret_cast<HWND>(SendMessageA(s, UDM_GETBUDDY, 0, 0)) != GetDlgItem(dialog, buddy)) {
        SendMessageA(s, UDM_SETBUDDY, reinterpret_cast<WPARAM>(GetDlgItem(dialog, buddy)), 0);
    }
    SendMessageA(s, UDM_SETBASE, 10, 0);
    // The range has to be set before the position, because the control limits a new position to
    // the range in force. A position of 0 with a range of 3 to 10 becomes 3, which AnalogProc
    // relies on.
    SendMessageA(s, UDM_SETRANGE32, low, high);
    SendMessageA(s, UDM_SETPOS32, 0, position);
    // The 2 is the number of entries in kAcceleration and must change together with that table.
    SendMessageA(s, UDM_SETACCEL, 2, reinterpret_cast<LPARAM>(kAcceleration));
}

// Ignores whether the field holds a valid number, which suits the moment after an arrow click. For
// typed text use TypedPosition, which reports the error.
int SpinPosition(HWND dialog, int spin) {
    return static_cast<int>(SendDlgItemMessageA(dialog, spin, UDM_GETPOS32, 0, 0));
}

/* What every dialog of the applet does alike: it leaves the list of open
   dialogs at WM_DESTROY, and WM_CLOSE and Cancel end it with `cancel`.
   True when the message was handled. */
bool CommonMessage(HWND dialog, UINT message, WPARAM wparam, INT_PTR cancel) {
    // Called first by the dialog procedures here. WM_DESTROY arrives however a dialog was ended,
    // so this one place takes it off the open list; false is returned so that the message gets its
    // normal handling too.
    if (message == WM_DESTROY) {
        DialogClosed(dialog);
        return false;
    }
    // OK is left to each procedure, since what it stores differs. `cancel` is the value
    // RcDialogBox's caller sees, so it must differ from the procedure's own "changed" result where
    // that matters.
    if (message == WM_CLOSE || (message == WM_COMMAND && LOWORD(wparam) == IDCANCEL)) {
        EndDialog(dialog, cancel);
        return true;
    }
    return false;
}

namespace {

/* The rename and extra command dialogs: one edit that starts with the
   record's text, its every update remembered. */
void OpenTextDialog(HWND dialog, UINT id, int edit, const char* text, char* remembered,
                    std::size_t size) {
    DialogOpened(id, dialog);
    TitleWithName(dialog);
    // One byte of the record's field is kept for the closing zero, so text accepted by the edit
    // also fits `remembered`.
    SendDlgItemMessageA(dialog, edit, EM_LIMITTEXT, size - 1, 0);
    // Fills the remembered text before the user types, so that OK without an edit compares the
    // record's own text with itself and not with a leftover of the last opening.
    CopyField(remembered, size, field_text(text, size));
    SetDlgItemTextA(dialog, edit, text);
}

// Relies on the low word of wparam being the id of the edit that sent the notification.
// Notifications other than EN_UPDATE are ignored.
void RememberText(HWND dialog, WPARAM wparam, char* remembered, std::size_t size) {
    if (HIWORD(wparam) == EN_UPDATE) {
        CopyField(remembered, size, ItemText(dialog, LOWORD(wparam)));
    }
}

/* ---- the rename dialog 711 */

char renameText[NAME_SIZE];

// Ends with 1 when the name was changed and 2 otherwise. LineProc uses that difference to decide
// whether the adapter needs a restart.
INT_PTR CALLBACK RenameProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (CommonMessage(dialog, message, wparam, 2)) {
        return TRUE;
    }
    switch (message) {
    case WM_INITDIALOG:
        OpenTextDialog(dialog, IDD_RENAME, IDC_RENAME_NAME, Current().name, renameText,
                       sizeof renameText);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDC_RENAME_NAME:
            RememberText(dialog, wparam, renameText, sizeof renameText);
            return TRUE;
        case IDOK: {
            const RenameVerdict verdict = CheckRename(*store, Current(), renameText);
            // The same name is treated like Cancel: no request goes to the driver and no restart
            // follows.
            if (verdict == RenameVerdict::unchanged) {
                EndDialog(dialog, 2);
                return TRUE;
            }
            if (verdict != RenameVerdict::accepted) {
                // A verdict that is neither unchanged, accepted nor bad_number is told with the
                // "not unique" text, so a new verdict would fall under that text unless it gets
                // its own case here.
                const UINT id = verdict == RenameVerdict::bad_number ? IDS_RENAME_NUMBER
                                                                     : IDS_RENAME_NOT_UNIQUE;
                char text[512];
                // The loaded string is itself the format, so its placeholders must fit the single
                // string argument.
                std::snprintf(text, sizeof text, Text(id).c_str(), renameText);
                MessageBoxA(dialog, text, Text(IDS_RENAME_CAPTION).c_str(), MB_OK | MB_ICONERROR);
                // The refused text is replaced with the current name and the dialog stays open for
                // another try.
                SetDlgItemTextA(dialog, IDC_RENAME_NAME, Current().name);
                return TRUE;
            }
            // The old name is needed twice: the driver request names the adapter by it, and it is
            // copied back when that request is refused. It must be saved before CopyField
            // overwrites the record.
            char oldName[NAME_SIZE];
            std::memcpy(oldName, Current().name, NAME_SIZE);
            CopyField(Current().name, renameText);
            if (!SendNewName(oldName)) {
                /* The driver kept the old name: so does the applet. */
                std::memcpy(Current().name, oldName, NAME_SIZE);
                ReportFailure(dialog);
                EndDialog(dialog, 2);
                return TRUE;
            }
            // The tree lies under the open dialogs, so its label is updated here through the item
            // handle that BuildTree left in the record.
            TVITEMA item{};
            item.mask = TVIF_TEXT;
            item.hItem = static_cast<HTREEITEM>(Current().items[TREE_ADAPTER]);
            item.pszText = Current().name;
            SendMessageA(tree, TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&item));
            EndDialog(dialog, 1);
            return TRUE;
        }
        }
        break;
    }
    return FALSE;
}

/* ---- the extra command dialog 719 */

char extraText[EXTRA_COMMAND_SIZE];

// Follows the pattern of RenameProc, except that OK hands the remembered text to
// ApplyExtraCommand, which decides whether anything changed.
INT_PTR CALLBACK ExtraCommandProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (CommonMessage(dialog, message, wparam, 2)) {
        return TRUE;
    }
    switch (message) {
    case WM_INITDIALOG:
        OpenTextDialog(dialog, IDD_EXTRA_COMMAND, IDC_EXTRA_COMMAND, Current().extraCommand,
                       extraText, sizeof extraText);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDC_EXTRA_COMMAND:
            RememberText(dialog, wparam, extraText, sizeof extraText);
            return TRUE;
        case IDOK: {
            bool changed = false;
            Check(dialog, ApplyExtraCommand(*store, Current(), extraText, &changed));
            // The dialog closes even after a failed write, which Check has told by then. The
            // result is 1 only if ApplyExtraCommand set `changed`.
            EndDialog(dialog, changed ? 1 : 2);
            return TRUE;
        }
        }
        break;
    }
    return FALSE;
}

/* ---- the subscriber-number dialog 710 */

int numbersSelected = 0;

// Unlike the other dialogs this one has no working copy: each Add and Remove goes to the record
// and the store at once. Cancel therefore takes nothing back, and OK merely closes the window.
INT_PTR CALLBACK NumbersProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    HWND list = GetDlgItem(dialog, IDC_NUMBERS_LIST);
    if (CommonMessage(dialog, message, wparam, 0)) {
        return TRUE;
    }
    switch (message) {
    case WM_INITDIALOG:
        DialogOpened(IDD_NUMBERS, dialog);
        TitleWithName(dialog);
        // The limit is one character more than a number can hold; the EN_UPDATE branch below cuts
        // the text back to SUBSCRIBER_SIZE - 1.
        SendDlgItemMessageA(dialog, IDC_NUMBERS_EDIT, EM_LIMITTEXT, SUBSCRIBER_SIZE, 0);
        // Numbers start at slot 1, so list row n shows slot n + 1. Slot 0 is not shown here.
        for (std::size_t slot = 1; slot <= SubscriberCount(Current()); ++slot) {
            SendMessageA(list, LB_ADDSTRING, 0,
                         reinterpret_cast<LPARAM>(Current().subscribers[slot]));
        }
        numbersSelected = 0;
        SendMessageA(list, LB_SETCURSEL, 0, 0);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDC_NUMBERS_EDIT:
            if (HIWORD(wparam) == EN_UPDATE) {
                const std::string text = ItemText(dialog, IDC_NUMBERS_EDIT);
                // Putting the shortened text back can raise another EN_UPDATE. By then the text
                // fits, so the handler does not repeat itself.
                if (text.size() > SUBSCRIBER_SIZE - 1) {
                    SetDlgItemTextA(dialog, IDC_NUMBERS_EDIT,
                                    text.substr(0, SUBSCRIBER_SIZE - 1).c_str());
                }
            }
            return TRUE;
        case IDC_NUMBERS_LIST:
            if (HIWORD(wparam) == LBN_SELCHANGE) {
                numbersSelected = static_cast<int>(SendMessageA(list, LB_GETCURSEL, 0, 0));
            }
            return TRUE;
        case IDC_NUMBERS_ADD: {
            // Slot 0 is not available for a number, which leaves SUBSCRIBER_SLOTS - 1 places. When
            // they are used up, the typed text stays in the field.
            if (SubscriberCount(Current()) >= SUBSCRIBER_SLOTS - 1) {
                return TRUE;
            }
            const std::string number = ItemText(dialog, IDC_NUMBERS_EDIT);
            // The field is emptied after its text was copied, and this happens whether or not the
            // number is then accepted.
            SetDlgItemTextA(dialog, IDC_NUMBERS_EDIT, "");
            const NumberEdit edit = AddSubscriber(*store, Current(), number);
            if (edit == NumberEdit::stored) {
                // The count is read again after the edit: the new number is expected in the last
                // used slot, which is also where LB_ADDSTRING is meant to show it.
                const std::size_t count = SubscriberCount(Current());
                SendMessageA(list, LB_ADDSTRING, 0,
                             reinterpret_cast<LPARAM>(Current().subscribers[count]));
                // A list that was empty had no selection. Selecting its first row keeps
                // numbersSelected and the list box in step, so Remove works straight away.
                if (count == 1) {
                    numbersSelected = 0;
                    SendMessageA(list, LB_SETCURSEL, 0, 0);
                }
            }
            // Only `failed` is told. An edit that was neither stored nor failed leaves the list
            // unchanged without a message.
            Check(dialog, edit != NumberEdit::failed);
            return TRUE;
        }
        case IDC_NUMBERS_REMOVE: {
            const std::size_t count = SubscriberCount(Current());
            // LB_GETCURSEL gives -1 when nothing is selected, so the sign is tested before the
            // cast to an unsigned type, where -1 would become a huge number.
            if (count == 0 || numbersSelected < 0 ||
                static_cast<std::size_t>(numbersSelected) >= count) {
                return TRUE;
            }
            // Passes the zero-based list row, not the slot number.
            const NumberEdit edit = RemoveSubscriber(*store, Current(), numbersSelected);
            Check(dialog, edit != NumberEdit::failed);
            if (edit != NumberEdit::stored) {
                return TRUE;
            }
            // The row goes only after the removal was stored, so the list keeps showing what the
            // record holds. `count` is still the number from before the removal.
            SendMessageA(list, LB_DELETESTRING, numbersSelected, 0);
            // If the last row went, the selection moves up one: with three numbers and row 2
            // removed, 2 equals 3 - 1 and row 1 is selected. With row 0 removed the index stays 0
            // and now means the former second number.
            if (static_cast<std::size_t>(numbersSelected) == count - 1 && numbersSelected > 0) {
                --numbersSelected;
            }
            // After the only number is removed there is no row to select; numbersSelected stays 0,
            // ready for the next Add.
            if (count > 1) {
                SendMessageA(list, LB_SETCURSEL, numbersSelected, 0);
            }
            return TRUE;
        }
        case IDOK:
            EndDialog(dialog, 1);
            return TRUE;
        }
        break;
    }
    return FALSE;
}

/* ---- the line dialog 708 */

LineDialogState line;

// `n` is 0 for the first SPID and 1 for the second. A field the switch type does not use is both
// disabled and shown empty.
void ShowSpid(HWND dialog, unsigned n, bool needed) {
    const int id = n == 0 ? IDC_LINE_SPID1 : IDC_LINE_SPID2;
    Enable(dialog, id, needed);
    SetDlgItemTextA(dialog, id, needed ? line.spid[n] : "");
}

// A row outside the table, such as a negative one for an unknown switch type, needs no SPID, so
// both fields are disabled and the table is not read out of bounds.
bool RowNeeds(int row, unsigned n) {
    return row >= 0 && row < static_cast<int>(SWITCH_ROWS) &&
           (n == 0 ? SwitchTable[row].spid1 : SwitchTable[row].spid2) != 0;
}

// Fills the controls from two sources: fixed facts such as the bus or the port count come from the
// record, and editable settings from the working copy `line`.
void InitLineDialog(HWND dialog) {
    AdapterRecord& r = Current();
    // The controls edit this copy, and OK passes it to ApplyLineDialog. Cancel leaves the copied
    // settings unstored, and the next opening overwrites it.
    line = OpenLineDialog(r);
    const std::uint32_t info = r.info;
    std::string status;
    // The first match wins: a missing driver hides everything else, then a text for the record's
    // `act` value, then the line number of a running adapter, and last the "not running" text.
    if (!haveDriver) {
        status = Text(IDS_NO_DRIVER);
    } else if (const std::uint32_t id = ActTextId(r.act); id != 0) {
        status = Text(id);
    } else if (r.running) {
        status = std::to_string(r.line);
    } else {
        status = Text(IDS_NOT_RUNNING);
    }
    SetDlgItemTextA(dialog, IDC_LINE_STATUS, status.c_str());
    SetDlgItemTextA(dialog, IDC_LINE_INTERFACE, InterfaceText(info));
    SetDlgItemTextA(dialog, IDC_LINE_BUS, BusText(info));
    const std::string type = Text((info & INFO_BUS_CARD) ? IDS_KIND_CARD : IDS_KIND_EXTERNAL) +
                             ", " + Text((info & INFO_PASSIVE) ? IDS_KIND_PASSIVE : IDS_ACTIVE);
    SetDlgItemTextA(dialog, IDC_LINE_TYPE, type.c_str());

    HWND resources = GetDlgItem(dialog, IDC_LINE_RESOURCES);
    int listed = 0;
    if (r.running) {
        if ((info & INFO_PASSIVE) == 0 && r.line >= 1 && r.line <= orva::monitor::kMaxLines) {
            SendMessageA(
                resources, CB_ADDSTRING, 0,
                reinterpret_cast<LPARAM>(FirmwareText(context->firmware[r.line - 1]).c_str()));
            ++listed;
        }
        for (std::uint8_t i = 0; i < r.resourceCount; ++i) {
            SendMessageA(resources, CB_ADDSTRING, 0,
                         reinterpret_cast<LPARAM>(ResourceText(r.resources[i]).c_str()));
            ++listed;
        }
        SendMessageA(resources, CB_SETCURSEL, 0, 0);
    }
    // The box is usable only if the adapter runs and at least one row was added. A running passive
    // adapter without resources therefore shows it disabled.
    EnableWindow(resources, r.running && listed > 0 ? TRUE : FALSE);

    SetDlgItemTextA(dialog, IDC_LINE_PORTS, std::to_string(InfoPorts(info)).c_str());
    SetDlgItemTextA(dialog, IDC_LINE_TONES, Text((info & INFO_TONES) ? IDS_YES : IDS_NO).c_str());
    SetDlgItemTextA(dialog, IDC_LINE_NAME, r.name);

    HWND switches = GetDlgItem(dialog, IDC_LINE_SWITCH);
    for (const SwitchTypeEntry& row : SwitchTable) {
        const LRESULT at =
            SendMessageA(switches, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Text(row.id).c_str()));
        // Each entry carries its string id, from which LineProc finds the table row again through
        // SwitchRowOfId.
        SendMessageA(switches, CB_SETITEMDATA, at, row.id);
    }
    // openingRow is a table row used as a list index, so the list has to keep the order of
    // SwitchTable. A value of -1 leaves the box without a selection.
    SendMessageA(switches, CB_SETCURSEL, line.openingRow, 0);

    for (unsigned n = 0; n < 2; ++n) {
        SendDlgItemMessageA(dialog, n == 0 ? IDC_LINE_SPID1 : IDC_LINE_SPID2, EM_LIMITTEXT,
                            profile::kSpidMaxChars + 1, 0);
        ShowSpid(dialog, n, RowNeeds(line.selectedRow, n));
    }
    // 0 to 63 is the range of fixed TEIs on an ISDN line; higher values are assigned
    // automatically. The same limits appear in TakeTypedTei and must stay equal to these.
    SetUpSpin(dialog, IDC_LINE_CIRCUIT_SPIN, IDC_LINE_CIRCUIT_TEI, 0, 63, line.circuitTei);
    CheckDlgButton(dialog, IDC_LINE_POINT_TO_POINT,
                   line.pointToPoint ? BST_CHECKED : BST_UNCHECKED);
    Enable(dialog, IDC_LINE_CIRCUIT_SPIN, line.pointToPoint != 0);
    Enable(dialog, IDC_LINE_CIRCUIT_TEI, line.pointToPoint != 0);
    SetUpSpin(dialog, IDC_LINE_PACKET_SPIN, IDC_LINE_PACKET_TEI, 0, 63, line.packetTei);
    CheckDlgButton(dialog, IDC_LINE_X25, line.x25 ? BST_CHECKED : BST_UNCHECKED);
    Enable(dialog, IDC_LINE_PACKET_SPIN, line.x25 != 0);
    Enable(dialog, IDC_LINE_PACKET_TEI, line.x25 != 0);
    // The button needs both flags clear, so it is enabled for an active adapter that is not a bus
    // card.
    Enable(dialog, IDC_LINE_EXTRA, (info & (INFO_PASSIVE | INFO_BUS_CARD)) == 0);
}

/* What a spin control's buddy edit shows, typed or set by the arrows:
   true with the number when it is one in range. */
bool TypedPosition(HWND dialog, int spin, int low, int high, int* out) {
    // UDM_GETPOS32 reads the buddy's text and sets this flag when it is not a valid number in the
    // control's range. With limits 0 and 63, "70" or an empty field gives false and leaves `*out`
    // as it was.
    BOOL failed = FALSE;
    const LRESULT position =
        SendDlgItemMessageA(dialog, spin, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&failed));
    if (failed || position < low || position > high) {
        return false;
    }
    *out = static_cast<int>(position);
    return true;
}

/* A TEI typed into its field counts as soon as it is a number in range. */
void TakeTypedTei(HWND dialog, int spin, std::uint8_t* tei) {
    // On false the TEI keeps its earlier value: if the arrows last set 5 and the field now holds
    // 64, OK stores 5.
    int position = 0;
    if (TypedPosition(dialog, spin, 0, 63, &position)) {
        *tei = static_cast<std::uint8_t>(position);
    }
}

// Collects edits in `line` and stores them on OK. The rename, extra command and number dialogs
// opened from here act on the record directly, so their results outlive a Cancel of this dialog.
INT_PTR CALLBACK LineProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (CommonMessage(dialog, message, wparam, 2)) {
        return TRUE;
    }
    switch (message) {
    case WM_INITDIALOG:
        DialogOpened(IDD_LINE, dialog);
        InitLineDialog(dialog);
        return TRUE;
    case WM_VSCROLL: {
        // A spin control reports its arrows with WM_VSCROLL and its own handle in lparam; that
        // handle tells the two TEI controls apart.
        const HWND from = reinterpret_cast<HWND>(lparam);
        if (from == GetDlgItem(dialog, IDC_LINE_CIRCUIT_SPIN)) {
            line.circuitTei =
                static_cast<std::uint8_t>(SpinPosition(dialog, IDC_LINE_CIRCUIT_SPIN));
        } else if (from == GetDlgItem(dialog, IDC_LINE_PACKET_SPIN)) {
            line.packetTei = static_cast<std::uint8_t>(SpinPosition(dialog, IDC_LINE_PACKET_SPIN));
        }
        return TRUE;
    }
    case WM_COMMAND: {
        const int id = LOWORD(wparam);
        const int code = HIWORD(wparam);
        switch (id) {
        case IDC_LINE_SWITCH:
            if (code == CBN_SELCHANGE) {
                HWND box = GetDlgItem(dialog, IDC_LINE_SWITCH);
                const LRESULT at = SendMessageA(box, CB_GETCURSEL, 0, 0);
                // The string id stored with the entry is turned back into a table row. An id that
                // names no row leaves the current choice and both SPID fields alone.
                const int row = SwitchRowOfId(
                    static_cast<std::uint32_t>(SendMessageA(box, CB_GETITEMDATA, at, 0)));
                if (row < 0) {
                    return TRUE;
                }
                for (unsigned n = 0; n < 2; ++n) {
                    const bool before = RowNeeds(line.selectedRow, n);
                    const bool now = RowNeeds(row, n);
                    // Only a field whose need changes is rewritten, so a SPID typed for one switch
                    // type stays in place when the next type needs it as well.
                    if (before != now) {
                        ShowSpid(dialog, n, now);
                    }
                }
                line.selectedRow = row;
            }
            return TRUE;
        case IDC_LINE_SPID1:
        case IDC_LINE_SPID2:
            if (code == EN_UPDATE) {
                const unsigned n = id == IDC_LINE_SPID1 ? 0 : 1;
                if (RowNeeds(line.selectedRow, n)) {
                    CopyField(line.spid[n], ItemText(dialog, id));
                }
            }
            return TRUE;
        case IDC_LINE_CIRCUIT_TEI:
        case IDC_LINE_PACKET_TEI:
            // A character that is no digit puts the field back to the value held in `line`. Typed
            // digits get there only at OK, so with 5 set by the arrows, typing "12" and then "x"
            // returns the field to 5, not 12.
            if (code == EN_UPDATE && !AllDigits(ItemText(dialog, id))) {
                const bool circuit = id == IDC_LINE_CIRCUIT_TEI;
                SendDlgItemMessageA(dialog, circuit ? IDC_LINE_CIRCUIT_SPIN : IDC_LINE_PACKET_SPIN,
                                    UDM_SETPOS32, 0, circuit ? line.circuitTei : line.packetTei);
            }
            return TRUE;
        case IDC_LINE_POINT_TO_POINT:
            line.pointToPoint = IsDlgButtonChecked(dialog, id) == BST_CHECKED ? 1 : 0;
            Enable(dialog, IDC_LINE_CIRCUIT_SPIN, line.pointToPoint != 0);
            Enable(dialog, IDC_LINE_CIRCUIT_TEI, line.pointToPoint != 0);
            return TRUE;
        case IDC_LINE_X25:
            line.x25 = IsDlgButtonChecked(dialog, id) == BST_CHECKED ? 1 : 0;
            Enable(dialog, IDC_LINE_PACKET_SPIN, line.x25 != 0);
            Enable(dialog, IDC_LINE_PACKET_TEI, line.x25 != 0);
            return TRUE;
        case IDC_LINE_RENAME:
            if (RcDialogBox(IDD_RENAME, dialog, RenameProc) == 1) {
                SetDlgItemTextA(dialog, IDC_LINE_NAME, Current().name);
                // The mark stays on the record even if this dialog is then cancelled. OpenSelected
                // looks at it, not at the dialog's result, so a rename still leads to the restart.
                Current().changed = 1;
            }
            return TRUE;
        case IDC_LINE_EXTRA:
            RcDialogBox(IDD_EXTRA_COMMAND, dialog, ExtraCommandProc);
            return TRUE;
        case IDC_LINE_NUMBERS:
            RcDialogBox(IDD_NUMBERS, dialog, NumbersProc);
            return TRUE;
        case IDOK:
            // Digits typed without using the arrows have not reached `line` yet, so both fields
            // must be read before ApplyLineDialog gets it.
            TakeTypedTei(dialog, IDC_LINE_CIRCUIT_SPIN, &line.circuitTei);
            TakeTypedTei(dialog, IDC_LINE_PACKET_SPIN, &line.packetTei);
            Check(dialog, ApplyLineDialog(*store, Current(), line));
            EndDialog(dialog, 1);
            return TRUE;
        }
        break;
    }
    }
    return FALSE;
}

/* OK of an analog-port dialog: a block that changed and was stored goes
   to the driver's analog-port clients at once. */
void CloseAnalogDialog(HWND dialog, bool stored, bool send) {
    // The dialog is still open during both checks because it owns their message boxes, so
    // EndDialog has to come last. A failed write and a failed request are told separately.
    Check(dialog, stored);
    if (send) {
        Check(dialog, SendLineSettings());
    }
    EndDialog(dialog, 1);
}

/* ---- the analog-port settings dialog 709 */

profile::LineConfigBlock analogCopy;
constexpr int kStandbyLow = 3; /* seconds */
constexpr int kStandbyHigh = 10;

// Edits a copy of the record's whole line block; OK hands it to ApplyAnalogSettings, and Cancel
// leaves the record untouched.
INT_PTR CALLBACK AnalogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (CommonMessage(dialog, message, wparam, 2)) {
        return TRUE;
    }
    switch (message) {
    case WM_INITDIALOG:
        DialogOpened(IDD_ANALOG, dialog);
        analogCopy = Current().block;
        TitleWithName(dialog);
        SetUpSpin(dialog, IDC_ANALOG_STANDBY_SPIN, IDC_ANALOG_STANDBY, kStandbyLow, kStandbyHigh,
                  static_cast<int>(analogCopy.standby_time));
        /* A stored time outside the range (none stored is 0) shows as the
           nearest end of it: the copy holds what the field shows. */
        analogCopy.standby_time =
            static_cast<std::uint32_t>(SpinPosition(dialog, IDC_ANALOG_STANDBY_SPIN));
        // A codec value other than 1 is shown as the first choice. Setting the marks does not
        // alter the copy; that happens when a button reports a click.
        CheckRadioButton(dialog, IDC_ANALOG_CODEC_A, IDC_ANALOG_CODEC_U,
                         analogCopy.codec == 1 ? IDC_ANALOG_CODEC_U : IDC_ANALOG_CODEC_A);
        // 1 is shown as speech and any other value as audio, while a click on audio writes 4.
        CheckRadioButton(dialog, IDC_ANALOG_SPEECH, IDC_ANALOG_AUDIO,
                         analogCopy.call_type_voice == 1 ? IDC_ANALOG_SPEECH : IDC_ANALOG_AUDIO);
        Enable(dialog, IDC_ANALOG_TONES, (Current().info & INFO_TONES) != 0);
        return TRUE;
    case WM_VSCROLL:
        if (reinterpret_cast<HWND>(lparam) == GetDlgItem(dialog, IDC_ANALOG_STANDBY_SPIN)) {
            analogCopy.standby_time =
                static_cast<std::uint32_t>(SpinPosition(dialog, IDC_ANALOG_STANDBY_SPIN));
        }
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDC_ANALOG_STANDBY:
            // Restores the last accepted time when something other than digits appears. Digits
            // outside the range are let through here and sorted out at OK, since a "1" may be the
            // start of "10".
            if (HIWORD(wparam) == EN_UPDATE && !AllDigits(ItemText(dialog, IDC_ANALOG_STANDBY))) {
                SendDlgItemMessageA(dialog, IDC_ANALOG_STANDBY_SPIN, UDM_SETPOS32, 0,
                                    analogCopy.standby_time);
            }
            return TRUE;
        case IDC_ANALOG_CODEC_A:
            analogCopy.codec = 0;
            return TRUE;
        case IDC_ANALOG_CODEC_U:
            analogCopy.codec = 1;
            return TRUE;
        case IDC_ANALOG_SPEECH:
            analogCopy.call_type_voice = 1;
            return TRUE;
        case IDC_ANALOG_AUDIO:
            analogCopy.call_type_voice = 4;
            return TRUE;
        case IDOK: {
            /* A time typed into the field counts as one set by the arrows. */
            int typed = 0;
            // An empty field, or a time such as 12, is not taken; the last time set by the arrows
            // or at opening is stored instead.
            if (TypedPosition(dialog, IDC_ANALOG_STANDBY_SPIN, kStandbyLow, kStandbyHigh, &typed)) {
                analogCopy.standby_time = static_cast<std::uint32_t>(typed);
            }
            // Starts false, so the driver is told only when ApplyAnalogSettings asks for it.
            bool send = false;
            const bool stored = ApplyAnalogSettings(*store, Current(), analogCopy, &send);
            CloseAnalogDialog(dialog, stored, send);
            return TRUE;
        }
        }
        break;
    }
    return FALSE;
}

/* ---- the analog-port numbers dialog 712 */

profile::LineConfigBlock portCopy;

// This and the next three helpers pick the fields of the selected port inside portCopy: index 0
// gives the first set, any other index the second. They return pointers into the copy, so writing
// through them does not touch the record.
char* PortNumber() {
    return selectedIndex == 0 ? portCopy.msn1 : portCopy.msn2;
}
char* PortSubaddress() {
    return selectedIndex == 0 ? portCopy.sad1 : portCopy.sad2;
}
// The flag is a byte array in the block; this dialog reads and writes just its first element.
std::uint8_t* PortNumberCheck() {
    return selectedIndex == 0 ? portCopy.enable_msn1 : portCopy.enable_msn2;
}
std::uint8_t* PortSubaddressCheck() {
    return selectedIndex == 0 ? portCopy.enable_sad1 : portCopy.enable_sad2;
}

// selectedIndex decides which port's fields are shown and edited. It is set by the tree selection
// and must not change while the dialog is open.
INT_PTR CALLBACK PortNumbersProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (CommonMessage(dialog, message, wparam, 2)) {
        return TRUE;
    }
    switch (message) {
    case WM_INITDIALOG: {
        DialogOpened(IDD_PORT_NUMBERS, dialog);
        // The copy holds the fields of both ports, so OK passes selectedIndex along to say which
        // port was edited.
        portCopy = Current().block;
        char pots[16];
        std::snprintf(pots, sizeof pots, "POTS%u", selectedIndex + 1);
        TitleWithName(dialog, pots);
        HWND box = GetDlgItem(dialog, IDC_PORT_NUMBER);
        int selected = 0;
        for (std::size_t slot = 0; slot < SUBSCRIBER_SLOTS; ++slot) {
            // Slot 0 is added whatever it holds; after it, the first empty slot ends the list. The
            // item index is thus meant to equal the slot number.
            if (slot > 0 && Current().subscribers[slot][0] == 0) {
                break;
            }
            SendMessageA(box, CB_ADDSTRING, 0,
                         reinterpret_cast<LPARAM>(Current().subscribers[slot]));
            // Finds the slot whose text equals the port's stored number. If none matches,
            // `selected` stays 0 and the entry of slot 0 is shown.
            if (slot > 0 && field_text(Current().subscribers[slot]) ==
                                field_text(PortNumber(), profile::kLineTextFieldSize)) {
                selected = static_cast<int>(slot);
            }
        }
        SendMessageA(box, CB_SETCURSEL, selected, 0);
        CheckDlgButton(dialog, IDC_PORT_NUMBER_CHECK,
                       PortNumberCheck()[0] ? BST_CHECKED : BST_UNCHECKED);
        // The check box has a use only with a number beside it, so it is disabled for an empty
        // one; the stored flag itself is kept.
        Enable(dialog, IDC_PORT_NUMBER_CHECK, PortNumber()[0] != 0);
        SendDlgItemMessageA(dialog, IDC_PORT_SUBADDRESS, EM_LIMITTEXT, SUBSCRIBER_SIZE - 1, 0);
        SetDlgItemTextA(dialog, IDC_PORT_SUBADDRESS, PortSubaddress());
        CheckDlgButton(dialog, IDC_PORT_SUBADDRESS_CHECK,
                       PortSubaddressCheck()[0] ? BST_CHECKED : BST_UNCHECKED);
        Enable(dialog, IDC_PORT_SUBADDRESS_CHECK, PortSubaddress()[0] != 0);
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDC_PORT_NUMBER:
            if (HIWORD(wparam) == CBN_SELCHANGE) {
                HWND box = GetDlgItem(dialog, IDC_PORT_NUMBER);
                const LRESULT at = SendMessageA(box, CB_GETCURSEL, 0, 0);
                char text[64] = {};
                // CB_GETLBTEXT takes no buffer size, so the length is asked first. It excludes the
                // closing zero: 63 characters fit the 64 bytes, while 64 are not copied and count
                // as an empty number.
                if (at >= 0 && SendMessageA(box, CB_GETLBTEXTLEN, at, 0) < LRESULT{sizeof text}) {
                    SendMessageA(box, CB_GETLBTEXT, at, reinterpret_cast<LPARAM>(text));
                }
                CopyField(PortNumber(), profile::kLineTextFieldSize, text);
                Enable(dialog, IDC_PORT_NUMBER_CHECK, text[0] != 0);
            }
            return TRUE;
        case IDC_PORT_SUBADDRESS:
            if (HIWORD(wparam) == EN_UPDATE) {
                CopyField(PortSubaddress(), profile::kLineTextFieldSize,
                          ItemText(dialog, IDC_PORT_SUBADDRESS));
            }
            // Judged by the copy, not by the control, so it has to follow the CopyField above.
            Enable(dialog, IDC_PORT_SUBADDRESS_CHECK, PortSubaddress()[0] != 0);
            return TRUE;
        case IDC_PORT_NUMBER_CHECK:
            PortNumberCheck()[0] = IsDlgButtonChecked(dialog, IDC_PORT_NUMBER_CHECK) == BST_CHECKED;
            return TRUE;
        case IDC_PORT_SUBADDRESS_CHECK:
            PortSubaddressCheck()[0] =
                IsDlgButtonChecked(dialog, IDC_PORT_SUBADDRESS_CHECK) == BST_CHECKED;
            return TRUE;
        case IDOK: {
            bool send = false;
            const bool stored = ApplyPortNumbers(*store, Current(), selectedIndex, portCopy, &send);
            CloseAnalogDialog(dialog, stored, send);
            return TRUE;
        }
        }
        break;
    }
    return FALSE;
}

/* ---- the tree dialog 707 */

HTREEITEM Insert(HTREEITEM parent, HTREEITEM after, const char* text) {
    // The tree control copies the text it is given, so callers may pass a local buffer or a
    // temporary string. The result is null when the insertion fails.
    TVINSERTSTRUCTA insert{};
    insert.hParent = parent;
    insert.hInsertAfter = after;
    insert.item.mask = TVIF_TEXT;
    insert.item.pszText = const_cast<char*>(text);
    return reinterpret_cast<HTREEITEM>(
        SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));
}

// Builds root, adapters and their branches in store order and leaves each item's handle in its
// record, from which Classify later finds its way back. It stops at the first failed insertion,
// and TreeProc then closes the dialog.
bool BuildTree() {
    rootItem = Insert(TVI_ROOT, TVI_LAST, Text(IDS_TREE_ROOT).c_str());
    if (rootItem == nullptr) {
        return false;
    }
    // The first adapter goes to the top and each later one directly after the one before, which
    // keeps the order of the store's list.
    HTREEITEM previous = TVI_FIRST;
    for (AdapterRecord* r = store->head(); r != nullptr; r = r->next) {
        char label[128];
        std::snprintf(label, sizeof label, "%s (%s)", r->name, r->model);
        HTREEITEM adapter = Insert(rootItem, previous, label);
        HTREEITEM channels =
            adapter ? Insert(adapter, TVI_LAST, Text(IDS_TREE_CHANNELS).c_str()) : nullptr;
        if (channels == nullptr) {
            return false;
        }
        previous = adapter;
        r->items[TREE_ADAPTER] = adapter;
        r->items[TREE_CHANNELS] = channels;
        for (int c = 0; c < 2; ++c) {
            // The channel, port and analog entries of `items` are addressed as first index plus
            // number, so the constants of each pair must stay consecutive.
            if ((r->items[TREE_CHANNEL1 + c] = Insert(channels, TVI_LAST, r->channelLabels[c])) ==
                nullptr) {
                return false;
            }
        }
        HTREEITEM after = channels;
        // The ports branch exists only when the store is not on Windows NT. Its handles are not
        // set here otherwise, and `after` then places the analog branch directly behind the
        // channels.
        if (!store->windowsNT()) {
            HTREEITEM ports = Insert(adapter, channels, Text(IDS_TREE_PORTS).c_str());
            if (ports == nullptr) {
                return false;
            }
            r->items[TREE_PORTS] = ports;
            for (int p = 0; p < 2; ++p) {
                if ((r->items[TREE_PORT1 + p] = Insert(ports, TVI_LAST, r->portLabels[p])) ==
                    nullptr) {
                    return false;
                }
            }
            after = ports;
        }
        HTREEITEM analog = Insert(adapter, after, Text(IDS_TREE_ANALOG).c_str());
        if (analog == nullptr) {
            return false;
        }
        r->items[TREE_ANALOG] = analog;
        // The record has room for two analog ports: an adapter reporting four shows "1" and "2",
        // and one reporting none gets an empty branch.
        for (std::uint32_t n = 1; n <= InfoPorts(r->info) && n <= 2; ++n) {
            if ((r->items[TREE_ANALOG1 + n - 1] =
                     Insert(analog, TVI_LAST, std::to_string(n).c_str())) == nullptr) {
                return false;
            }
        }
    }
    return true;
}

// Turns a tree handle into the record, kind and index that OpenSelected and the dialogs use. It
// must run whenever the selection changes.
void Classify(HTREEITEM item) {
    // The old selection is cleared first, so the root or an unknown item leaves no record behind
    // from an earlier choice.
    selectedKind = ItemKind::none;
    selectedIndex = 0;
    store->current = nullptr;
    for (AdapterRecord* r = store->head(); r != nullptr && item != rootItem; r = r->next) {
        for (int k = 0; k < TREE_ITEMS; ++k) {
            // Branches that were not built have a null handle; they are skipped so that a null
            // `item` cannot match them.
            if (r->items[k] == nullptr || r->items[k] != item) {
                continue;
            }
            // The record is set even for a group item whose kind stays `none`. Such an item then
            // opens nothing and the button below is disabled.
            store->current = r;
            switch (k) {
            case TREE_ADAPTER:
                selectedKind = ItemKind::line;
                break;
            case TREE_CHANNEL1:
            case TREE_CHANNEL2:
                selectedKind = ItemKind::channel;
                selectedIndex = k - TREE_CHANNEL1;
                break;
            case TREE_ANALOG:
                selectedKind = ItemKind::analogGroup;
                break;
            case TREE_ANALOG1:
            case TREE_ANALOG2:
                selectedKind = ItemKind::analogPort;
                selectedIndex = k - TREE_ANALOG1;
                break;
            default:
                break;
            }
        }
    }
    Enable(treeDialog, IDC_TREE_OPEN, selectedKind != ItemKind::none);
}

// Separates adapter labels from the rest while a label is edited in place.
bool IsAdapterItem(HTREEITEM item) {
    for (AdapterRecord* r = store->head(); r != nullptr; r = r->next) {
        if (r->items[TREE_ADAPTER] == item) {
            return true;
        }
    }
    return false;
}

// Runs the dialog that fits the selection. The dialogs are modal, so the code after each call runs
// once that dialog has closed.
void OpenSelected(HWND dialog) {
    if (store->current == nullptr) {
        return;
    }
    switch (selectedKind) {
    case ItemKind::line:
        RcDialogBox(IDD_LINE, dialog, LineProc);
        // The record's own mark decides, whichever way the line dialog was closed. The record is
        // tested again because messages were still being handled while the dialog was open.
        if (store->current != nullptr && Current().changed) {
            context->restartPending = 1;
            // The name is copied after a possible rename, so the device search in RestartInClass
            // looks for the new one.
            std::memcpy(restartName, Current().name, NAME_SIZE);
            // Ending the tree dialog lets ConfigThread go on to free the records, inform the
            // monitor and restart the adapter.
            EndDialog(dialog, 0);
        }
        break;
    case ItemKind::analogGroup:
        RcDialogBox(IDD_ANALOG, dialog, AnalogProc);
        break;
    case ItemKind::analogPort:
        RcDialogBox(IDD_PORT_NUMBERS, dialog, PortNumbersProc);
        break;
    case ItemKind::channel:
        OpenProfileDialog(dialog, selectedIndex);
        break;
    case ItemKind::none:
        break;
    }
}

INT_PTR CALLBACK TreeProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (CommonMessage(dialog, message, wparam, 0)) {
        return TRUE;
    }
    switch (message) {
    case WM_INITDIALOG:
        // Both handles are needed at once: BuildTree inserts through `tree`, and Classify enables
        // a button of treeDialog.
        treeDialog = dialog;
        tree = GetDlgItem(dialog, IDC_TREE);
        DialogOpened(IDD_TREE, dialog);
        if (!BuildTree()) {
            EndDialog(dialog, 0);
            return TRUE;
        }
        SendMessageA(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(rootItem));
        SendMessageA(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(rootItem));
        // Called directly as well, so that the kind and the Open button are right from the start
        // without depending on a selection notification.
        Classify(rootItem);
        SetForegroundWindow(dialog);
        return TRUE;
    case WM_INITMENUPOPUP:
        if (!menuTrimmed) {
            menuTrimmed = true;
            // wparam is the handle of the menu about to open. The entries are deleted by command
            // id, so their position in the menu does not matter.
            DeleteMenu(reinterpret_cast<HMENU>(wparam), SC_MAXIMIZE, MF_BYCOMMAND);
            DeleteMenu(reinterpret_cast<HMENU>(wparam), SC_SIZE, MF_BYCOMMAND);
        }
        return FALSE;
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDC_TREE_OPEN:
        case IDC_TREE_PROPERTIES:
            OpenSelected(dialog);
            return TRUE;
        case IDOK:
            EndDialog(dialog, 0);
            return TRUE;
        }
        break;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lparam);
        // Notifications of other controls must be left alone, because the casts below suppose the
        // tree's own structures.
        if (header->idFrom != IDC_TREE) {
            break;
        }
        switch (header->code) {
        case TVN_SELCHANGEDA:
            Classify(reinterpret_cast<const NMTREEVIEWA*>(lparam)->itemNew.hItem);
            return TRUE;
        case NM_RCLICK: {
            // NM_RCLICK brings no position, so the cursor is asked. The hit test needs client
            // coordinates and TrackPopupMenu screen coordinates, hence the copy made before the
            // conversion.
            TVHITTESTINFO hit{};
            GetCursorPos(&hit.pt);
            POINT screen = hit.pt;
            ScreenToClient(tree, &hit.pt);
            SendMessageA(tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit));
            if (hit.hItem != nullptr && (hit.flags & TVHT_ONITEM) != 0) {
                // A right click does not move the selection by itself. Selecting the item first
                // makes the menu act on what was clicked and not on the item chosen before.
                SendMessageA(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(hit.hItem));
                Classify(hit.hItem);
                if (selectedKind != ItemKind::none) {
                    HMENU menu = CreatePopupMenu();
                    AppendMenuA(menu, MF_STRING, IDC_TREE_PROPERTIES, Text(IDS_PROPERTIES).c_str());
                    // Windows closes a popup menu on a click elsewhere only if its owner is the
                    // foreground window.
                    SetForegroundWindow(dialog);
                    // The choice comes back as WM_COMMAND with IDC_TREE_PROPERTIES, the same path
                    // as the Open button.
                    TrackPopupMenu(menu, TPM_LEFTBUTTON, screen.x, screen.y, 0, dialog, nullptr);
                    SetForegroundWindow(dialog);
                    DestroyMenu(menu);
                }
            }
            return TRUE;
        }
        case TVN_BEGINLABELEDITA: {
            const auto* info = reinterpret_cast<const NMTVDISPINFOA*>(lparam);
            TVITEMA item{};
            item.mask = TVIF_TEXT;
            item.hItem = info->item.hItem;
            item.pszText = savedLabel;
            item.cchTextMax = sizeof savedLabel;
            SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item));
            if (IsAdapterItem(info->item.hItem)) {
                HWND edit = reinterpret_cast<HWND>(SendMessageA(tree, TVM_GETEDITCONTROL, 0, 0));
                SendMessageA(edit, EM_LIMITTEXT, NAME_SIZE, 0);
            }
            // A dialog procedure answers a notification through DWLP_MSGRESULT, not through its
            // return value. FALSE here lets the edit begin; TRUE would cancel it.
            SetWindowLongPtrA(dialog, DWLP_MSGRESULT, FALSE);
            return TRUE;
        }
        case TVN_ENDLABELEDITA: {
            const auto* info = reinterpret_cast<const NMTVDISPINFOA*>(lparam);
            TVITEMA item{};
            item.mask = TVIF_TEXT;
            item.hItem = info->item.hItem;
            const bool adapter = IsAdapterItem(info->item.hItem);
            // pszText is null when the edit was cancelled. That case, and labels other than an
            // adapter's, get the saved text back.
            item.pszText =
                adapter && info->item.pszText != nullptr ? info->item.pszText : savedLabel;
            SendMessageA(tree, TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&item));
            // FALSE tells the control not to take over the edited text itself, since the text to
            // show has just been set.
            SetWindowLongPtrA(dialog, DWLP_MSGRESULT, FALSE);
            return TRUE;
        }
        }
        break;
    }
    }
    return FALSE;
}

/* ---- the restart through the device installer */

using ClassGuidsFromName = BOOL(WINAPI*)(PCSTR, LPGUID, DWORD, PDWORD);
using GetClassDevs = HDEVINFO(WINAPI*)(const GUID*, PCSTR, HWND, DWORD);
using EnumDeviceInfo = BOOL(WINAPI*)(HDEVINFO, DWORD, PSP_DEVINFO_DATA);
using OpenDevRegKey = HKEY(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, DWORD, DWORD, REGSAM);
using SetClassInstallParams = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, PSP_CLASSINSTALL_HEADER,
                                            DWORD);
using CallClassInstaller = BOOL(WINAPI*)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA);
using DestroyDeviceInfoList = BOOL(WINAPI*)(HDEVINFO);

// Gives null when the library does not export the name, which RestartAdapter tests before using
// any of the functions. The step through void* allows the change to another function pointer type.
template <typename F> F Bind(HMODULE library, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// Filled by position in RestartAdapter, so the order of the members there and here must match.
struct Installer {
    OpenDevRegKey openKey;
    ClassGuidsFromName guids;
    GetClassDevs getDevs;
    DestroyDeviceInfoList destroy;
    EnumDeviceInfo enumDevices;
    SetClassInstallParams setParams;
    CallClassInstaller callInstaller;
};

/* The "NAME" of a device's driver key's "Properties"; empty without one. */
void DeviceName(const Installer& setup, HDEVINFO devices, SP_DEVINFO_DATA* device,
                char (&found)[129]) {
    std::memset(found, 0, sizeof found);
    HKEY driverKey = setup.openKey(devices, device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_ALL_ACCESS);
    // SetupDiOpenDevRegKey reports failure with INVALID_HANDLE_VALUE, not with null as other
    // registry calls do.
    if (driverKey == INVALID_HANDLE_VALUE) {
        return;
    }
    HKEY properties = nullptr;
    if (RegOpenKeyExA(driverKey, "Properties", 0, KEY_READ, &properties) == ERROR_SUCCESS) {
        DWORD type = 0;
        // One byte less than the buffer is offered: at most 128 bytes are filled, and the last
        // one, cleared above, still ends the string.
        DWORD size = sizeof found - 1;
        if (RegQueryValueExA(properties, "NAME", nullptr, &type, reinterpret_cast<BYTE*>(found),
                             &size) != ERROR_SUCCESS) {
            found[0] = 0;
        }
        RegCloseKey(properties);
    }
    RegCloseKey(driverKey);
}

/* Restarts the first device of the class whose "NAME" is `name`; false
   when the class has none. */
bool RestartInClass(const Installer& setup, const char* className, const char* name) {
    GUID* list = new GUID[1];
    DWORD room = 1;
    DWORD count = 0;
    // Grows the list until the class's GUIDs fit. With three of them, the first call fails with
    // room 1 and sets count to 3, and the second succeeds. An error of another kind, or a count
    // that is no larger than the room, ends the loop with nothing found.
    while (!setup.guids(className, list, room, &count)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || count <= room) {
            count = 0;
            break;
        }
        delete[] list;
        room = count;
        list = new GUID[room];
    }
    // Uses the first GUID of the class and the devices of the current hardware profile.
    HDEVINFO devices =
        count > 0 ? setup.getDevs(&list[0], nullptr, nullptr, DIGCF_PROFILE) : INVALID_HANDLE_VALUE;
    bool restarted = false;
    if (devices != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA device{};
        // The setup functions check cbSize, so it has to be set before the first enumeration.
        device.cbSize = sizeof device;
        for (DWORD index = 0; !restarted && setup.enumDevices(devices, index, &device); ++index) {
            char found[129];
            DeviceName(setup, devices, &device, found);
            // A device without a readable name cannot match, even if `name` were empty.
            if (found[0] == 0 || std::strcmp(found, name) != 0) {
                continue;
            }
            SP_PROPCHANGE_PARAMS change{};
            // This is the size of the header alone; the size of the whole structure goes to
            // setParams.
            change.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
            change.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
            change.StateChange = DICS_PROPCHANGE;
            change.Scope = DICS_FLAG_GLOBAL;
            change.HwProfile = 0;
            // Eight bytes of header and three values of four bytes each; a different packing would
            // give the installer a wrong layout.
            static_assert(sizeof change == 20);
            // The parameters must be attached to the device first, as the installer call that
            // follows reads the requested change from them.
            if (setup.setParams(devices, &device, &change.ClassInstallHeader, sizeof change)) {
                setup.callInstaller(DIF_PROPERTYCHANGE, devices, &device);
            }
            // Set as soon as a device with the name is found, whatever the installer calls return;
            // it ends the search here and in the remaining classes.
            restarted = true;
        }
        setup.destroy(devices);
    }
    delete[] list;
    return restarted;
}

/* The adapter's device node is found by its driver key's "NAME", in the
   classes of RestartClasses. */
void RestartAdapter(const char* name, bool windowsNT) {
    HMODULE library = LoadLibraryA("setupapi.dll");
    if (library == nullptr) {
        return;
    }
    const Installer setup{
        Bind<OpenDevRegKey>(library, "SetupDiOpenDevRegKey"),
        Bind<ClassGuidsFromName>(library, "SetupDiClassGuidsFromNameA"),
        Bind<GetClassDevs>(library, "SetupDiGetClassDevsA"),
        Bind<DestroyDeviceInfoList>(library, "SetupDiDestroyDeviceInfoList"),
        Bind<EnumDeviceInfo>(library, "SetupDiEnumDeviceInfo"),
        Bind<SetClassInstallParams>(library, "SetupDiSetClassInstallParamsA"),
        Bind<CallClassInstaller>(library, "SetupDiCallClassInstaller"),
    };
    // All seven functions are needed, so if one is missing the restart is left out altogether.
    if (setup.openKey != nullptr && setup.guids != nullptr && setup.getDevs != nullptr &&
        setup.destroy != nullptr && setup.enumDevices != nullptr && setup.setParams != nullptr &&
        setup.callInstaller != nullptr) {
        // The classes are tried in the order given, and the first one holding the device ends the
        // search.
        for (const char* className : RestartClasses(windowsNT)) {
            if (RestartInClass(setup, className, name)) {
                break;
            }
        }
    }
    FreeLibrary(library);
}

/* ---- the configuration thread */

DWORD WINAPI ConfigThread(void* parameter) {
    *static_cast<BYTE*>(parameter) = 0;
    // The thread id is kept for callers of ConfigThreadId.
    configThreadId = GetCurrentThreadId();
    std::memset(dialUpDevices, 0, sizeof dialUpDevices);
    // RasEnumDevices needs the structure size in the first element to know which layout the caller
    // expects.
    dialUpDevices[0].dwSize = sizeof(RASDEVINFOA);
    DWORD size = sizeof dialUpDevices;
    // On failure, for instance with more devices than the array holds, the adapters are loaded as
    // if there were no dial-up devices.
    if (RasEnumDevicesA(dialUpDevices, &size, &dialUpCount) != 0) {
        dialUpCount = 0;
    }
    MonitorLine lines[orva::monitor::kMaxLines];
    // The count comes from the shared context and is limited to the size of the local array.
    const std::uint32_t lineCount =
        std::min<std::uint32_t>(context->lineCount, orva::monitor::kMaxLines);
    for (std::uint32_t i = 0; i < lineCount; ++i) {
        lines[i] = {context->lineNames[i], context->lineNamed[i] != 0};
    }
    DialUpDevice devices[32];
    for (DWORD i = 0; i < dialUpCount && i < 32; ++i) {
        devices[i] = {dialUpDevices[i].szDeviceType, dialUpDevices[i].szDeviceName};
    }
    Store loaded(MachineRegistry());
    // From here until the end of the thread, the dialogs and AppletStore work on this local
    // object.
    store = &loaded;
    std::memset(restartName, 0, sizeof restartName);
    loaded.LoadAdapters({context->windowsNT != 0, std::span<const MonitorLine>(lines, lineCount),
                         std::span<const DialUpDevice>(devices, std::min<DWORD>(dialUpCount, 32))});
    // Without adapters no dialog is shown, but the clean-up and the completion message below still
    // take place.
    if (loaded.head() != nullptr) {
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TREEVIEW_CLASSES | ICC_UPDOWN_CLASS |
                                                           ICC_LISTVIEW_CLASSES |
                                                           ICC_USEREX_CLASSES};
        InitCommonControlsEx(&controls);
        // Returns when the tree dialog ends; the whole configuration happens inside this call.
        RcDialogBox(IDD_TREE, nullptr, TreeProc);
    }
    // The dialogs that send requests are gone by now, so the event is no longer in use.
    CloseHandle(requestEvent);
    requestEvent = nullptr;
    dialUpCount = 0;
    loaded.FreeAdapters();
    // Posted before the restart, so that the monitor can hear that the configuration is over
    // before the adapter's device goes down.
    PostMessageA(monitorWindow, orva::monitor::WM_MON_CONFIG_DONE, 0, 0);
    // Both conditions are needed: the flag lives in the shared context, while the name was cleared
    // at the start of this run and is set only by OpenSelected.
    if (context->restartPending && restartName[0] != 0) {
        RestartAdapter(restartName, context->windowsNT != 0);
    }
    store = nullptr;
    EndSelfTest();
    return 0;
}

} // namespace

// Valid only while a configuration run has its store loaded; there is no null test.
Store& AppletStore() {
    return *store;
}

MonitorContext* AppletContext() {
    return context;
}

// The handle stems from the last tree dialog and is not cleared when that dialog closes.
HWND TreeControl() {
    return tree;
}

DWORD ConfigThreadId() {
    return configThreadId;
}

// Called from a dialog's WM_INITDIALOG. Once eight dialogs are listed, a further one is not
// recorded.
void DialogOpened(UINT id, HWND window) {
    EnterCriticalSection(&dialogsLock);
    if (openDialogCount < static_cast<int>(std::size(openDialogs))) {
        openDialogs[openDialogCount++] = {id, window};
    }
    LeaveCriticalSection(&dialogsLock);
}

// Moves the later entries down one place, which keeps the order of opening that TopDialog needs. A
// window that is not listed changes nothing.
void DialogClosed(HWND window) {
    EnterCriticalSection(&dialogsLock);
    for (int i = 0; i < openDialogCount; ++i) {
        if (openDialogs[i].window == window) {
            for (int j = i; j + 1 < openDialogCount; ++j) {
                openDialogs[j] = openDialogs[j + 1];
            }
            --openDialogCount;
            break;
        }
    }
    LeaveCriticalSection(&dialogsLock);
}

bool IsAppletDialog(HWND window) {
    EnterCriticalSection(&dialogsLock);
    bool found = false;
    for (int i = 0; i < openDialogCount; ++i) {
        found = found || openDialogs[i].window == window;
    }
    LeaveCriticalSection(&dialogsLock);
    return found;
}

// Gives the most recently opened dialog that is still open. With an empty list it returns false
// and leaves `*out` untouched.
bool TopDialog(OpenDialog* out) {
    EnterCriticalSection(&dialogsLock);
    const bool any = openDialogCount > 0;
    if (any) {
        *out = openDialogs[openDialogCount - 1];
    }
    LeaveCriticalSection(&dialogsLock);
    return any;
}

} // namespace orva::config

using namespace orva::config;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Done at load time, so the lock exists before an exported function can start a thread
        // that uses it.
        InitializeCriticalSection(&dialogsLock);
    } else if (reason == DLL_PROCESS_DETACH) {
        DeleteCriticalSection(&dialogsLock);
    }
    return TRUE;
}

// Starts a configuration run and returns without waiting for it. The caller gets the thread handle
// through `thread`, sees the end by WM_MON_CONFIG_DONE, and must keep `busy` and `shared` valid
// while the thread runs.
extern "C" BOOL WINAPI OrvaCfg(HWND monitor, HANDLE device, BYTE* busy, MonitorContext* shared,
                               HANDLE* thread) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TREEVIEW_CLASSES | ICC_UPDOWN_CLASS |
                                                       ICC_LISTVIEW_CLASSES | ICC_USEREX_CLASSES};
    InitCommonControlsEx(&controls);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    // Auto-reset and not signalled at first, so a finished wait leaves it ready for the next
    // request.
    requestEvent = CreateEventA(&inheritable, FALSE, FALSE, nullptr);
    if (requestEvent == nullptr) {
        return FALSE;
    }
    // These globals have to be set before CreateThread, because the new thread reads them straight
    // away.
    monitorWindow = monitor;
    context = shared;
    haveDriver = device != INVALID_HANDLE_VALUE;
    menuTrimmed = false;
    lastRequest = {};
    *thread = CreateThread(nullptr, 0, ConfigThread, busy, 0, nullptr);
    if (*thread == nullptr) {
        // The event is normally closed by the thread; as none was started, it is closed here.
        CloseHandle(requestEvent);
        requestEvent = nullptr;
        return FALSE;
    }
    char script[MAX_PATH];
    // An unset or empty variable gives 0 and no self-test. It starts only after the configuration
    // thread has been created.
    if (GetEnvironmentVariableA("ORVA_TOOL_SCRIPT", script, sizeof script) > 0) {
        StartSelfTest(script);
    }
    return TRUE;
}
