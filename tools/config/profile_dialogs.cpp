/* The channel profile dialogs: the profile dialog 713 edits the header of
   one of the current adapter's two profiles for the dial and the answer
   side; from it the list dialogs 714 (dialling, with the bandwidth on
   demand) and 718 (answering) edit the links of that side, through the
   link picker 715 and the entry editor 716. Each dialog works on a copy
   that its OK hands outward (links.h); only OK of 713 stores the profile
   ("PROFILE1" or "PROFILE2") and sends it to the driver. */
#include <windows.h>

#include <commctrl.h>

#include "orva/win32/redirect.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "applet.h"
#include "links.h"
#include "orva/resource_ids.h"
#include "orvarc.h"
#include "rules.h"

namespace orva::config {

namespace {

using profile::ChannelProfile;

/* ---- working storage: one profile dialog at a time */

unsigned channel = 0;
// Loaded from the current adapter's record and normalized in InitProfileDialog, then written by
// each control of 713 as it changes. The list dialogs replace it as a whole on their OK.
// CloseProfileDialog takes the final values from here, not from the controls.
ChannelProfile edited;   /* what 713 edits */
// Taken from `edited` when a list dialog opens and copied back by its OK. The picker also reads
// it, so links added since the list opened count before anything reaches `edited`.
ChannelProfile listCopy; /* what 714 and 718 edit */
// Carries one entry between a list dialog and its child. PickerProc fills it before ending with 1.
// For an edit the list puts the selected entry here first, and EditorProc overwrites it only when
// OK finds a change.
LinkEntry entryBuffer;   /* built by the picker, edited by the editor */
// Held as a copy of the entry and not just as a row number, because adding an entry can shift the
// rows; FindSelection uses it to find the row again.
LinkEntry selectedEntry; /* the list's selected entry */
ListSide side = ListSide::dial;
int listCount = 0;
// Zero-based row in the list control and at the same time the index into the result of LinkRows.
// It is meaningful only while listCount is above 0.
int listSelection = 0;

// The index is the protocol value stored in the profile header, so the order must not change. The
// dial side offers the first three names, the answer side all four.
const char* const kProtocols[] = {"HDLC", "X.75 Transparent", "V.120", "Auto Detection"};

/* "%s - %s" with the channel label and the template's title. */
void ChannelTitle(HWND dialog) {
    char base[128];
    GetWindowTextA(dialog, base, sizeof base);
    char title[256];
    // The mask keeps the index within the two channels. The title is built from the template's
    // text, so this must run once per opened dialog; a second call would prepend the label again.
    std::snprintf(title, sizeof title, "%s - %s", Current().channelLabels[channel & 1], base);
    SetWindowTextA(dialog, title);
}

void SetCheck(HWND dialog, int id, bool on) {
    CheckDlgButton(dialog, id, on ? BST_CHECKED : BST_UNCHECKED);
}

bool Checked(HWND dialog, int id) {
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED;
}

/* The selected item's text of a drop-down list; empty when none. */
std::string SelectedText(HWND box) {
    const LRESULT at = SendMessageA(box, CB_GETCURSEL, 0, 0);
    char text[64] = {};
    // CB_GETLBTEXT takes no buffer size, so the length is asked first. 63 characters still fit
    // with the terminator; an item of 64 or more is not fetched and the result stays empty.
    if (at >= 0 && SendMessageA(box, CB_GETLBTEXTLEN, at, 0) < LRESULT{sizeof text}) {
        SendMessageA(box, CB_GETLBTEXT, at, reinterpret_cast<LPARAM>(text));
    }
    return text;
}

/* Slot 0 (empty) and the used subscriber slots of a record; the one equal
   to `number` is selected, else the first. */
void FillNumbers(HWND box, const AdapterRecord* record, std::string_view number) {
    // The empty item offers "no number" and also makes an item's index equal its slot number: slot
    // 1 becomes item 1. The selection below relies on this, so the box must keep the order in
    // which items are added.
    SendMessageA(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(""));
    int selected = 0;
    for (std::size_t slot = 1; record != nullptr && slot < SUBSCRIBER_SLOTS; ++slot) {
        // The used slots are taken to be contiguous: the first empty one ends the list, and a
        // number behind a gap is not offered.
        if (record->subscribers[slot][0] == 0) {
            break;
        }
        SendMessageA(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(record->subscribers[slot]));
        // If two slots hold the same number, the later one ends up selected. An empty `number`
        // matches nothing and leaves item 0.
        if (!number.empty() && field_text(record->subscribers[slot]) == number) {
            selected = static_cast<int>(slot);
        }
    }
    SendMessageA(box, CB_SETCURSEL, selected, 0);
}

/* The profile has no room for the link or the longer numbers. */
void TellTooLarge(HWND dialog) {
    char caption[128];
    GetWindowTextA(dialog, caption, sizeof caption);
    MessageBoxA(dialog, Text(IDS_PROFILE_FULL).c_str(), caption, MB_OK | MB_ICONWARNING);
}

/* ---- the link picker 715 */

std::vector<PickerLink> pickerLinks;

// Ends with 1 after it has put the new entry into entryBuffer, and with 0 when there is no link to
// offer. The caller adds an entry only on 1.
INT_PTR CALLBACK PickerProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (CommonMessage(dialog, message, wparam, 0)) {
        return TRUE;
    }
    switch (message) {
    case WM_INITDIALOG: {
        DialogOpened(IDD_LINK_PICKER, dialog);
        ChannelTitle(dialog);
        // Asked against listCopy and not `edited`, so the offer reflects additions and removals
        // made in the list that is still open.
        pickerLinks = AvailableLinks(AppletStore(), Current(), listCopy, side);
        if (pickerLinks.empty()) {
            char caption[128];
            GetWindowTextA(dialog, caption, sizeof caption);
            MessageBoxA(dialog, Text(IDS_NO_FREE_LINK).c_str(), caption, MB_OK | MB_ICONWARNING);
            // Ending the dialog while it is being initialized closes it before the user can work
            // with it; the 0 tells the list dialog to leave its entries alone.
            EndDialog(dialog, 0);
            return TRUE;
        }
        HWND box = GetDlgItem(dialog, IDC_PICKER_LINK);
        for (const PickerLink& link : pickerLinks) {
            COMBOBOXEXITEMA item{};
            item.mask = CBEIF_TEXT | CBEIF_LPARAM;
            // An index of -1 appends the item at the end, which keeps the order of pickerLinks.
            item.iItem = -1;
            item.pszText = const_cast<char*>(link.text.c_str());
            // The link's data value travels with the item and is the key by which OK finds the
            // link in pickerLinks again.
            item.lParam = static_cast<LPARAM>(link.data);
            SendMessageA(box, CBEM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
        }
        SendMessageA(box, CB_SETCURSEL, 0, 0);
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wparam) == IDOK) {
            HWND box = GetDlgItem(dialog, IDC_PICKER_LINK);
            COMBOBOXEXITEMA item{};
            item.mask = CBEIF_LPARAM;
            // CB_GETCURSEL gives -1 without a selection. The test below then leaves the dialog
            // open and entryBuffer untouched.
            item.iItem = SendMessageA(box, CB_GETCURSEL, 0, 0);
            if (item.iItem < 0 ||
                !SendMessageA(box, CBEM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item))) {
                return TRUE;
            }
            for (const PickerLink& link : pickerLinks) {
                if (link.data == static_cast<std::uint32_t>(item.lParam)) {
                    entryBuffer = PickedEntry(link, side);
                    EndDialog(dialog, 1);
                    return TRUE;
                }
            }
            return TRUE;
        }
        break;
    }
    return FALSE;
}

/* ---- the entry editor 716 */

LinkEntry editorCopy;
// The four strings of the entry, by index: 0 own number, 1 own subaddress, 2 number to call, 3
// subaddress to call. The controls keep them current, and OK builds the entry from them.
LinkTexts editorTexts;

// A filter can be set only on the answer side and only while there is a text to filter by.
// Disabling a box changes neither its check mark nor the flag in editorCopy.
void EnableEditorFilters(HWND dialog) {
    const bool answering = side == ListSide::answer;
    Enable(dialog, IDC_ENTRY_NUMBER_FILTER, answering && !editorTexts.text[0].empty());
    Enable(dialog, IDC_ENTRY_SUBADDRESS_FILTER, answering && !editorTexts.text[1].empty());
}

// Ends with 1 when entryBuffer holds a changed entry and with 2 when OK found nothing changed, so
// that the list dialog replaces an entry only on 1.
INT_PTR CALLBACK EditorProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (CommonMessage(dialog, message, wparam, 2)) {
        return TRUE;
    }
    switch (message) {
    case WM_INITDIALOG: {
        DialogOpened(IDD_ENTRY_EDITOR, dialog);
        // The editor changes its own copy; entryBuffer stays as the original that OK compares
        // against.
        editorCopy = entryBuffer;
        editorTexts = {};
        ParseLinkEntry(editorCopy, &editorTexts);
        const std::string_view name =
            field_text(editorCopy.head.controller_name, sizeof editorCopy.head.controller_name);
        char base[128];
        GetWindowTextA(dialog, base, sizeof base);
        char title[256];
        // The name is a view that need not end in a zero byte, hence the explicit length. The link
        // index counts from 0 but is shown from 1: index 0 of an adapter "A" reads "A-1".
        std::snprintf(title, sizeof title, "%s %.*s-%d", base, static_cast<int>(name.size()),
                      name.data(), editorCopy.head.link_index + 1);
        SetWindowTextA(dialog, title);
        // The numbers come from the adapter named in the entry, which can differ from the current
        // one. If no record is found, FillNumbers offers just the empty item.
        FillNumbers(GetDlgItem(dialog, IDC_ENTRY_NUMBER), AppletStore().FindAdapter(name),
                    editorTexts.text[0]);
        SendDlgItemMessageA(dialog, IDC_ENTRY_SUBADDRESS, EM_LIMITTEXT, LINK_TEXT_CHARS + 1, 0);
        SetDlgItemTextA(dialog, IDC_ENTRY_SUBADDRESS, editorTexts.text[1].c_str());
        const bool answering = side == ListSide::answer;
        SetCheck(dialog, IDC_ENTRY_NUMBER_FILTER, answering && editorCopy.head.number_filter);
        SetCheck(dialog, IDC_ENTRY_SUBADDRESS_FILTER,
                 answering && editorCopy.head.subaddress_filter);
        /* The call fields hold the 32 characters an entry's string may. */
        for (const int id : {IDC_ENTRY_CALL_NUMBER, IDC_ENTRY_CALL_SUBADDRESS}) {
            SendDlgItemMessageA(dialog, id, EM_LIMITTEXT, LINK_TEXT_CHARS, 0);
            Enable(dialog, id, !answering);
        }
        // The answer side has no number to call, so these two fields stay empty and disabled.
        if (!answering) {
            SetDlgItemTextA(dialog, IDC_ENTRY_CALL_NUMBER, editorTexts.text[2].c_str());
            SetDlgItemTextA(dialog, IDC_ENTRY_CALL_SUBADDRESS, editorTexts.text[3].c_str());
        }
        EnableEditorFilters(dialog);
        return TRUE;
    }
    case WM_COMMAND: {
        const int id = LOWORD(wparam);
        const int code = HIWORD(wparam);
        switch (id) {
        case IDC_ENTRY_NUMBER:
            if (code == CBN_SELCHANGE) {
                editorTexts.text[0] = SelectedText(GetDlgItem(dialog, id));
                EnableEditorFilters(dialog);
            }
            return TRUE;
        case IDC_ENTRY_SUBADDRESS:
        case IDC_ENTRY_CALL_NUMBER:
        case IDC_ENTRY_CALL_SUBADDRESS:
            if (code == EN_UPDATE) {
                // Maps the control to its index in editorTexts: 1 for the subaddress, 2 and 3 for
                // the call number and call subaddress.
                const int at = id == IDC_ENTRY_SUBADDRESS ? 1 : id == IDC_ENTRY_CALL_NUMBER ? 2 : 3;
                // Cuts the text to what an entry can hold. The subaddress field admits one
                // character more than that, so of 33 typed characters the first 32 are kept.
                editorTexts.text[at] = ItemText(dialog, id).substr(0, LINK_TEXT_CHARS);
                EnableEditorFilters(dialog);
            }
            return TRUE;
        case IDC_ENTRY_NUMBER_FILTER:
            editorCopy.head.number_filter = Checked(dialog, id) ? 1 : 0;
            return TRUE;
        case IDC_ENTRY_SUBADDRESS_FILTER:
            editorCopy.head.subaddress_filter = Checked(dialog, id) ? 1 : 0;
            return TRUE;
        case IDOK: {
            const LinkTexts& t = editorTexts;
            // Rebuilds editorCopy in place from the four strings. The answer side passes empty
            // call strings, whatever the parsed entry held there.
            BuildLinkEntry(editorCopy, t.text[0], t.text[1],
                           side == ListSide::dial ? t.text[2] : "",
                           side == ListSide::dial ? t.text[3] : "");
            // Entries vary in length, so only the bytes that head.length covers are compared, and
            // only once both lengths agree. Bytes behind the entry's end therefore cannot make an
            // unchanged entry look changed.
            if (editorCopy.head.length == entryBuffer.head.length &&
                std::memcmp(&editorCopy, &entryBuffer, editorCopy.head.length) == 0) {
                EndDialog(dialog, 2);
                return TRUE;
            }
            entryBuffer = editorCopy;
            EndDialog(dialog, 1);
            return TRUE;
        }
        }
        break;
    }
    }
    return FALSE;
}

/* ---- the list dialogs 714 and 718 */

struct Column {
    const char* title;
    int width;
};
// The order has to match LinkRow::columns as LinkRows fills it for the side: FillList and
// SetRowTexts copy the strings by column number.
const Column kAnswerColumns[5] = {
    {"Link", 120}, {"MSN", 120}, {"Filter", 80}, {"SAD", 120}, {"Filter", 80}};
const Column kDialColumns[5] = {
    {"Link", 120}, {"Call No.", 140}, {"Call Sub Addr.", 140}, {"MSN", 80}, {"SAD", 50}};

void UpdateListButtons(HWND dialog) {
    Enable(dialog, IDC_LINKS_EDIT, listCount > 0);
    Enable(dialog, IDC_LINKS_REMOVE, listCount > 0);
}

// Starts at column 1 because column 0 belongs to the item itself and is set when FillList inserts
// the row. After an edit, this call alone refreshes the row.
void SetRowTexts(HWND list, int row, const LinkRow& r) {
    for (int c = 1; c < 5; ++c) {
        LVITEMA item{};
        item.iSubItem = c;
        item.pszText = const_cast<char*>(r.columns[c].c_str());
        SendMessageA(list, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
    }
}

// Rebuilds the control from listCopy and then brings listCount, listSelection and selectedEntry
// into line with it. Callers set listSelection beforehand; a row past the end falls back to the
// first, so 2 becomes 0 when two rows are left.
void FillList(HWND dialog) {
    HWND list = GetDlgItem(dialog, IDC_LINKS_LIST);
    SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
    const std::vector<LinkRow> rows = LinkRows(listCopy, side);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        LVITEMA item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(i);
        item.pszText = const_cast<char*>(rows[i].columns[0].c_str());
        const int row = static_cast<int>(
            SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
        SetRowTexts(list, row, rows[i]);
    }
    listCount = static_cast<int>(rows.size());
    if (listSelection >= listCount) {
        listSelection = 0;
    }
    if (listCount > 0) {
        selectedEntry = rows[listSelection].entry;
        LVITEMA state{};
        state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        state.state = LVIS_SELECTED | LVIS_FOCUSED;
        // Setting the state makes the control send LVN_ITEMCHANGED at once. ListProc then records
        // the same row and entry again, which is why both are already set here.
        SendMessageA(list, LVM_SETITEMSTATE, listSelection, reinterpret_cast<LPARAM>(&state));
    }
    UpdateListButtons(dialog);
}

/* The selection after an edit: the selected entry where it now is, else
   the first row. */
void FindSelection() {
    // Adding does not touch selectedEntry, so the row selected before stays selected even if the
    // new entry lands above it: an entry that moves from row 1 to row 2 is followed there.
    const int row = FindLinkRow(listCopy, side, selectedEntry);
    listSelection = row < 0 ? 0 : row;
}

constexpr int kBandwidthControls[] = {
    IDC_BW_ADD_PERCENT_SPIN,  IDC_BW_ADD_PERCENT,  IDC_BW_ADD_PERIOD_SPIN,  IDC_BW_ADD_PERIOD,
    IDC_BW_DROP_PERCENT_SPIN, IDC_BW_DROP_PERCENT, IDC_BW_DROP_PERIOD_SPIN, IDC_BW_DROP_PERIOD,
};

// Follows the flag in listCopy. The values in the fields are kept while disabled and reappear as
// they were when the box is checked again.
void EnableBandwidth(HWND dialog) {
    for (const int id : kBandwidthControls) {
        Enable(dialog, id, listCopy.head.automatic_bandwidth != 0);
    }
}

// The range must come before the position, because a spin control clamps the position to the range
// it has at that moment.
void InitSpin(HWND dialog, int spin, int low, int high, int position) {
    SendDlgItemMessageA(dialog, spin, UDM_SETBASE, 10, 0);
    SendDlgItemMessageA(dialog, spin, UDM_SETRANGE32, low, high);
    SendDlgItemMessageA(dialog, spin, UDM_SETPOS32, 0, position);
}

// Writes only a text that differs. Setting an equal text would still redraw the field and move its
// caret.
void ShowThreshold(HWND dialog, int text, std::uint8_t value) {
    const std::string shown = PercentText(value);
    if (ItemText(dialog, text) != shown) {
        SetDlgItemTextA(dialog, text, shown.c_str());
    }
}

// The two percent texts are written by hand since they carry a percent sign; the period fields get
// theirs from the spin control's position. The header values go in first, and the automatic flag
// then decides whether the controls are enabled.
void InitBandwidth(HWND dialog) {
    const profile::ChannelProfileHead& h = listCopy.head;
    SetCheck(dialog, IDC_LINKS_AUTO_BANDWIDTH, h.automatic_bandwidth != 0);
    InitSpin(dialog, IDC_BW_ADD_PERCENT_SPIN, profile::kThresholdMin, profile::kThresholdMax,
             h.add_threshold);
    ShowThreshold(dialog, IDC_BW_ADD_PERCENT, h.add_threshold);
    InitSpin(dialog, IDC_BW_DROP_PERCENT_SPIN, profile::kThresholdMin, profile::kThresholdMax,
             h.drop_threshold);
    ShowThreshold(dialog, IDC_BW_DROP_PERCENT, h.drop_threshold);
    InitSpin(dialog, IDC_BW_ADD_PERIOD_SPIN, profile::kPeriodMin, profile::kPeriodMax,
             h.add_period);
    InitSpin(dialog, IDC_BW_DROP_PERIOD_SPIN, profile::kPeriodMin, profile::kPeriodMax,
             h.drop_period);
    EnableBandwidth(dialog);
}

/* A spin control moved: its field takes the position. */
void BandwidthSpin(HWND dialog, HWND from) {
    profile::ChannelProfileHead& h = listCopy.head;
    // WM_VSCROLL identifies its sender by window handle and not by control id. A handle that
    // matches none of the four spin controls changes nothing.
    auto is = [&](int id) { return from == GetDlgItem(dialog, id); };
    if (is(IDC_BW_ADD_PERCENT_SPIN)) {
        h.add_threshold = static_cast<std::uint8_t>(SpinPosition(dialog, IDC_BW_ADD_PERCENT_SPIN));
        ShowThreshold(dialog, IDC_BW_ADD_PERCENT, h.add_threshold);
    } else if (is(IDC_BW_DROP_PERCENT_SPIN)) {
        h.drop_threshold =
            static_cast<std::uint8_t>(SpinPosition(dialog, IDC_BW_DROP_PERCENT_SPIN));
        ShowThreshold(dialog, IDC_BW_DROP_PERCENT, h.drop_threshold);
    } else if (is(IDC_BW_ADD_PERIOD_SPIN)) {
        h.add_period = static_cast<std::uint16_t>(SpinPosition(dialog, IDC_BW_ADD_PERIOD_SPIN));
    } else if (is(IDC_BW_DROP_PERIOD_SPIN)) {
        h.drop_period = static_cast<std::uint16_t>(SpinPosition(dialog, IDC_BW_DROP_PERIOD_SPIN));
    }
}

/* Leaving a bandwidth field: a valid text is taken; after a change or an
   invalid text the spin control shows the stored value, and so does a
   threshold's text as "%d%%" (a period's edit is the spin control's
   buddy, which the position rewrites). */
template <typename T>
void LeaveField(HWND dialog, int text, int spin, T* field, bool (*parse)(std::string_view, T*),
                bool percent) {
    T value = 0;
    const bool valid = parse(ItemText(dialog, text), &value);
    // A valid text that means the stored value needs no update and is left just as it was typed.
    if (valid && value == *field) {
        return;
    }
    if (valid) {
        *field = value;
    }
    // Reached after a new value or a refused text. With 70 stored, a text parsed as 80 sets the
    // field and the spin control to 80 and rewrites the text as "80%"; a refused one brings 70 and
    // "70%" back.
    SendDlgItemMessageA(dialog, spin, UDM_SETPOS32, 0, *field);
    if (percent) {
        SetDlgItemTextA(dialog, text, PercentText(*field).c_str());
    }
}

/* Leaving one of the four bandwidth fields of the dial list. */
void LeaveBandwidthField(HWND dialog, int id) {
    profile::ChannelProfileHead& h = listCopy.head;
    switch (id) {
    case IDC_BW_ADD_PERCENT:
        LeaveField(dialog, id, IDC_BW_ADD_PERCENT_SPIN, &h.add_threshold, ThresholdText, true);
        break;
    case IDC_BW_DROP_PERCENT:
        LeaveField(dialog, id, IDC_BW_DROP_PERCENT_SPIN, &h.drop_threshold, ThresholdText, true);
        break;
    // The periods are 16-bit fields with their own parser. They pass false because the spin
    // control writes their plain number itself.
    case IDC_BW_ADD_PERIOD:
        LeaveField(dialog, id, IDC_BW_ADD_PERIOD_SPIN, &h.add_period, PeriodText, false);
        break;
    case IDC_BW_DROP_PERIOD:
        LeaveField(dialog, id, IDC_BW_DROP_PERIOD_SPIN, &h.drop_period, PeriodText, false);
        break;
    }
}

// Serves both list dialogs. `side`, set in 713 before either is opened, picks the columns, the
// entries and whether the bandwidth controls are handled. It cannot change while the list is open,
// since the modal dialog blocks 713.
INT_PTR CALLBACK ListProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (CommonMessage(dialog, message, wparam, 0)) {
        return TRUE;
    }
    const bool dialling = side == ListSide::dial;
    switch (message) {
    case WM_INITDIALOG: {
        DialogOpened(dialling ? IDD_DIAL_LIST : IDD_ANSWER_LIST, dialog);
        ChannelTitle(dialog);
        // Starts afresh from `edited` at each opening, so changes left behind by a cancelled list
        // are dropped here. The reset of the selection keeps a row of the other side's list from
        // carrying over.
        listCopy = edited;
        listCount = 0;
        listSelection = 0;
        HWND list = GetDlgItem(dialog, IDC_LINKS_LIST);
        SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT,
                     LVS_EX_FULLROWSELECT);
        const Column* columns = dialling ? kDialColumns : kAnswerColumns;
        for (int c = 0; c < 5; ++c) {
            LVCOLUMNA column{};
            column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
            column.fmt = LVCFMT_CENTER;
            column.cx = columns[c].width;
            column.pszText = const_cast<char*>(columns[c].title);
            column.iSubItem = c;
            SendMessageA(list, LVM_INSERTCOLUMNA, c, reinterpret_cast<LPARAM>(&column));
        }
        // The columns have to exist by now, as FillList sets texts in columns 1 to 4.
        FillList(dialog);
        if (dialling) {
            InitBandwidth(dialog);
        }
        return TRUE;
    }
    case WM_VSCROLL:
        if (dialling) {
            BandwidthSpin(dialog, reinterpret_cast<HWND>(lparam));
        }
        return TRUE;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lparam);
        if (header->idFrom == IDC_LINKS_LIST && header->code == LVN_ITEMCHANGED) {
            const auto* change = reinterpret_cast<const NMLISTVIEW*>(lparam);
            // A change of selection is reported for the row that loses it as well as for the one
            // that gains it; only the latter counts. An index of -1 stands for all items and is
            // skipped.
            if ((change->uNewState & LVIS_SELECTED) != 0 && change->iItem >= 0) {
                const std::vector<LinkRow> rows = LinkRows(listCopy, side);
                // The control and listCopy can differ for a moment, as during a removal, where
                // listCopy loses the entry before the control loses its row. A row without an
                // entry is therefore ignored.
                if (change->iItem < static_cast<int>(rows.size())) {
                    listSelection = change->iItem;
                    selectedEntry = rows[listSelection].entry;
                }
            }
            return TRUE;
        }
        break;
    }
    case WM_COMMAND: {
        const int id = LOWORD(wparam);
        const int code = HIWORD(wparam);
        profile::ChannelProfileHead& h = listCopy.head;
        switch (id) {
        case IDC_LINKS_ADD:
            if (RcDialogBox(IDD_LINK_PICKER, dialog, PickerProc) == 1) {
                if (AddLinkEntry(AppletStore(), listCopy, side, entryBuffer) ==
                    LinkEdit::too_large) {
                    TellTooLarge(dialog);
                }
                // Runs after a refused addition too: the list is then simply rebuilt from
                // listCopy.
                FindSelection();
                FillList(dialog);
            }
            return TRUE;
        case IDC_LINKS_EDIT:
            if (listCount <= 0) {
                return TRUE;
            }
            // Hands the editor its input. The selected entry itself stays as it was until the
            // replacement has been made.
            entryBuffer = selectedEntry;
            if (RcDialogBox(IDD_ENTRY_EDITOR, dialog, EditorProc) == 1) {
                if (ReplaceLinkEntry(AppletStore(), listCopy, side, entryBuffer) ==
                    LinkEdit::too_large) {
                    TellTooLarge(dialog);
                }
                FindSelection();
                // Only this row's texts are renewed, without refilling the list. selectedEntry
                // must be read again as well, because the next edit starts from it and a removal
                // looks for it.
                const std::vector<LinkRow> rows = LinkRows(listCopy, side);
                if (listSelection < static_cast<int>(rows.size())) {
                    selectedEntry = rows[listSelection].entry;
                    SetRowTexts(GetDlgItem(dialog, IDC_LINKS_LIST), listSelection,
                                rows[listSelection]);
                }
            }
            return TRUE;
        case IDC_LINKS_REMOVE:
            if (listCount <= 0) {
                return TRUE;
            }
            --listCount;
            // Needs selectedEntry as it stands, so it comes before FillList, which replaces it
            // with the entry of the newly selected row.
            RemoveLinkEntry(AppletStore(), listCopy, side, selectedEntry);
            SendDlgItemMessageA(dialog, IDC_LINKS_LIST, LVM_DELETEITEM, listSelection, 0);
            // The row above the removed one is selected next: removing row 2 selects row 1, and
            // removing row 0 selects the row that moves up into its place.
            listSelection = listSelection > 0 ? listSelection - 1 : 0;
            FillList(dialog);
            return TRUE;
        case IDC_LINKS_AUTO_BANDWIDTH:
            h.automatic_bandwidth = Checked(dialog, id) ? 1 : 0;
            EnableBandwidth(dialog);
            return TRUE;
        case IDC_BW_ADD_PERCENT:
        case IDC_BW_DROP_PERCENT:
        case IDC_BW_ADD_PERIOD:
        case IDC_BW_DROP_PERIOD:
            // The text is judged when the field is left and not at each keystroke, so a half-typed
            // number is not thrown out as invalid.
            if (code == EN_KILLFOCUS) {
                LeaveBandwidthField(dialog, id);
            }
            return TRUE;
        case IDOK:
            /* Enter in a field closes the dialog before the field loses
               the focus: what it holds is taken as if it had. */
            if (dialling) {
                for (const int field : {IDC_BW_ADD_PERCENT, IDC_BW_DROP_PERCENT, IDC_BW_ADD_PERIOD,
                                        IDC_BW_DROP_PERIOD}) {
                    LeaveBandwidthField(dialog, field);
                }
            }
            // The whole profile goes back, header included. That loses nothing entered in 713,
            // which is disabled while this dialog is open.
            if (!SameProfile(listCopy, edited)) {
                edited = listCopy;
            }
            EndDialog(dialog, 1);
            return TRUE;
        }
        break;
    }
    }
    return FALSE;
}

/* ---- the profile dialog 713 */

std::uint8_t& SideProtocol() {
    // A reference, so that ProfileProc can assign through it as well as read. It is resolved from
    // `side` on each call and must not be kept across a change of side.
    return side == ListSide::dial ? edited.head.dial_protocol : edited.head.answer_protocol;
}

std::uint8_t& SideMultilink() {
    return side == ListSide::dial ? edited.head.dial_multilink : edited.head.answer_multilink;
}

// Both sides share one set of controls; this loads them from `edited` for the current side. It has
// to run after each change of side and of the multilink flag, which governs the button for the
// links.
void RefreshSide(HWND dialog) {
    HWND box = GetDlgItem(dialog, IDC_PROFILE_PROTOCOL);
    SendMessageA(box, CB_RESETCONTENT, 0, 0);
    // "Auto Detection", index 3, is offered for answering only.
    const int names = side == ListSide::dial ? 3 : 4;
    for (int i = 0; i < names; ++i) {
        SendMessageA(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kProtocols[i]));
    }
    // A stored value beyond the names offered leaves the box without a selection.
    SendMessageA(box, CB_SETCURSEL, SideProtocol(), 0);
    SetCheck(dialog, IDC_PROFILE_MULTILINK, SideMultilink() != 0);
    Enable(dialog, IDC_PROFILE_LINKS, SideMultilink() != 0);
}

// Fills `edited` before any control, since each of them is set from it. `side` starts at dial to
// match the button checked further down and has to be set before RefreshSide reads it.
void InitProfileDialog(HWND dialog) {
    DialogOpened(IDD_PROFILE, dialog);
    side = ListSide::dial;
    ChannelTitle(dialog);
    edited = Current().profiles[channel & 1];
    // Done before the controls are filled, so they show the normalized profile and not the raw
    // record.
    NormalizeProfile(AppletStore(), edited);
    profile::ChannelProfileHead& h = edited.head;
    FillNumbers(GetDlgItem(dialog, IDC_PROFILE_NUMBER), &Current(), field_text(h.own_number));
    SetCheck(dialog, IDC_PROFILE_NUMBER_FILTER, h.own_number_filter != 0);
    Enable(dialog, IDC_PROFILE_NUMBER_FILTER, h.own_number[0] != 0);
    SendDlgItemMessageA(dialog, IDC_PROFILE_SUBADDRESS, EM_LIMITTEXT, LINK_TEXT_CHARS + 1, 0);
    // Goes through a std::string because the field's text is a view, and the call needs a
    // terminating zero.
    SetDlgItemTextA(dialog, IDC_PROFILE_SUBADDRESS,
                    std::string(field_text(h.own_subaddress)).c_str());
    SetCheck(dialog, IDC_PROFILE_SUBADDRESS_FILTER, h.own_subaddress_filter != 0);
    Enable(dialog, IDC_PROFILE_SUBADDRESS_FILTER, h.own_subaddress[0] != 0);
    SetCheck(dialog, IDC_PROFILE_DIAL, true);
    SetCheck(dialog, IDC_PROFILE_ANSWER, false);
    RefreshSide(dialog);
}

/* OK: a changed profile is stored and sent to the driver. */
void CloseProfileDialog(HWND dialog) {
    AdapterRecord& r = Current();
    const ProfileSave saved = ApplyProfileDialog(AppletStore(), r, channel, edited);
    if (saved != ProfileSave::unchanged) {
        std::uint8_t request[kSetNdisMaxSize];
        // The request is built from the record and not from `edited`, so it has to follow
        // ApplyProfileDialog. A size of 0 means that there is nothing to send and counts as a
        // failure in the check below.
        const std::size_t size = ProfileRequest(r, channel, request);
        const bool sent = size > 0 && SendRequest(request, static_cast<DWORD>(size));
        /* One change, one message, however many of its steps were refused. */
        Check(dialog, saved == ProfileSave::stored && sent);
    }
    EndDialog(dialog, 1);
}

// Each control writes its change to `edited` at once, so OK has nothing left to collect and
// switching sides loses nothing.
INT_PTR CALLBACK ProfileProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    if (CommonMessage(dialog, message, wparam, 2)) {
        return TRUE;
    }
    switch (message) {
    case WM_INITDIALOG:
        InitProfileDialog(dialog);
        return TRUE;
    case WM_COMMAND: {
        const int id = LOWORD(wparam);
        const int code = HIWORD(wparam);
        profile::ChannelProfileHead& h = edited.head;
        switch (id) {
        case IDC_PROFILE_NUMBER:
            if (code == CBN_SELCHANGE) {
                const std::string number = SelectedText(GetDlgItem(dialog, id));
                CopyField(h.own_number, number);
                Enable(dialog, IDC_PROFILE_NUMBER_FILTER, !number.empty());
            }
            return TRUE;
        case IDC_PROFILE_NUMBER_FILTER:
            h.own_number_filter = Checked(dialog, id) ? 1 : 0;
            return TRUE;
        case IDC_PROFILE_SUBADDRESS_FILTER:
            h.own_subaddress_filter = Checked(dialog, id) ? 1 : 0;
            return TRUE;
        case IDC_PROFILE_SUBADDRESS:
            if (code == EN_UPDATE) {
                CopyField(h.own_subaddress, ItemText(dialog, id));
                // Tests the field after the copy, so the box follows what the profile holds and
                // not what was typed.
                Enable(dialog, IDC_PROFILE_SUBADDRESS_FILTER, h.own_subaddress[0] != 0);
            }
            return TRUE;
        case IDC_PROFILE_DIAL:
        case IDC_PROFILE_ANSWER:
            if (code == BN_CLICKED) {
                // The side being left needs no saving: its protocol, multilink flag and links are
                // already in `edited`.
                side = id == IDC_PROFILE_DIAL ? ListSide::dial : ListSide::answer;
                RefreshSide(dialog);
            }
            return TRUE;
        case IDC_PROFILE_PROTOCOL:
            if (code == CBN_SELCHANGE) {
                const LRESULT at = SendDlgItemMessageA(dialog, id, CB_GETCURSEL, 0, 0);
                // Without a selection the index is -1, which the cast to a byte would turn into
                // protocol 255.
                if (at >= 0) {
                    SideProtocol() = static_cast<std::uint8_t>(at);
                }
            }
            return TRUE;
        case IDC_PROFILE_MULTILINK:
            SideMultilink() = Checked(dialog, id) ? 1 : 0;
            RefreshSide(dialog);
            return TRUE;
        case IDC_PROFILE_LINKS:
            // The result is not needed: on OK the list dialog has already copied its work into
            // `edited`, and otherwise `edited` is as before.
            RcDialogBox(side == ListSide::dial ? IDD_DIAL_LIST : IDD_ANSWER_LIST, dialog, ListProc);
            return TRUE;
        case IDOK:
            CloseProfileDialog(dialog);
            return TRUE;
        }
        break;
    }
    }
    return FALSE;
}

} // namespace

void OpenProfileDialog(HWND owner, unsigned index) {
    // Set before the dialog opens, because its initialization reads the channel for the title and
    // the profile. The mask maps any index to 0 or 1, for example 3 to 1.
    channel = index & 1;
    RcDialogBox(IDD_PROFILE, owner, ProfileProc);
}

} // namespace orva::config
