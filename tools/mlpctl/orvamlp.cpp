/* ORVAMLP.DLL, the multilink control the status monitor loads for one
   known bundle: `MlpControl` starts the tool's thread, which reads the
   bundle's status from the driver and runs the status dialog (724) with
   no parent; from it the bandwidth dialog (725). Every driver request is
   function 126 on the monitor's device handle, sent with an overlapped
   block on the tool's own event and waited for (the handle is opened for
   overlapped use). Texts and dialogs come from ORVARC by id.

   The monitor tells the dialog of changes by posting: WM_MLP_CHANGED
   after a bundle status record (the status is read again), WM_MLP_REMOVED
   at the bundle's end (the dialog closes). On its end the thread posts
   WM_MON_MLP_DONE with the bundle id.

   With ORVA_TOOL_SCRIPT set a self-test thread drives the dialogs as a
   person would (see RunSelfTest). */
#include <windows.h>

#include <commctrl.h>

#include "orva/win32/redirect.h"

#include "../selftest_io.h"
#include "mlp_control.h"
#include "orva/monitor.h"
#include "orva/registry_names.h"
#include "orva/resource_ids.h"
#include "orvarc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orva::mlpctl;
using orva::MlpControlCommand;
using orva::MlpStatus;
using orva::monitor::MonitorContext;
using orva::monitor::MultilinkEntry;
using orva::selftest::Painted;
using orva::selftest::Say;

constexpr int TEXT_SIZE = 80;
constexpr int ACTION_BUTTON = IDC_ML_ACTION;
constexpr int UNIT_BUTTON = IDC_ML_UNIT;
constexpr int ADD_PERCENT_FIELD = 1205, ADD_PERIOD_FIELD = 1206;
constexpr int DROP_PERCENT_FIELD = 1210, DROP_PERIOD_FIELD = 1211;
constexpr int ADD_RECEIVE_FIELD = 1196, ADD_SEND_FIELD = 1194;
constexpr int DROP_RECEIVE_FIELD = 1200, DROP_SEND_FIELD = 1198;
constexpr int BW_ADD_PERCENT = 1116, BW_DROP_PERCENT = 1120;
constexpr int BW_ADD_PERCENT_SPIN = 1173, BW_DROP_PERCENT_SPIN = 1177;
constexpr int BW_ADD_PERIOD_SPIN = 1178, BW_ADD_PERIOD = 1180;
constexpr int BW_DROP_PERIOD_SPIN = 1184, BW_DROP_PERIOD = 1182;
constexpr const char* CLASS_KEY_2000 =
    "System\\CurrentControlSet\\Control\\Class\\{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";
constexpr const char* CLASS_KEY_98 = "System\\CurrentControlSet\\Services\\Class\\ISDNOrva";

/* The bandwidth section of the status dialog, destroyed for modes 1 and 3. */
constexpr int BANDWIDTH_SECTION[] = {1201, 1202, 1203, 1204, 1205, 1206, 1195, 1196, 1193, 1194,
                                     1212, 1207, 1208, 1209, 1210, 1211, 1199, 1200, 1197, 1198};

MonitorContext* context = nullptr;
MultilinkEntry* entry = nullptr;
HANDLE requestEvent = nullptr;
MlpStatus status{};
int selection = -1;
u32 unitFactor = kFactorBits;
unsigned unitText = kTextUnitBits;
BodSettings edited{};
u8 profileBuffer[1024];
DWORD profileLength = 0;
DWORD profileType = 0;
bool profileRead = false;
char profileSubkey[MAX_PATH];
u8 profileLine = 0;
HWND statusDialog = nullptr;
HWND bodDialog = nullptr;

/* The requests of this run, for the self-test. */
struct SentRequest {
    u32 operation;
    bool ok;
    MlpControlCommand command;
};
std::vector<SentRequest> sentRequests;
CRITICAL_SECTION requestsLock;
bool lockReady = false;

std::string Text(unsigned id) {
    char text[TEXT_SIZE] = {};
    RcLoadString(id, text, sizeof text);
    return text;
}

std::string Bounded(const char* field, std::size_t size) {
    const void* zero = std::memchr(field, 0, size);
    return std::string(field, zero != nullptr ? static_cast<const char*>(zero) - field : size);
}

template <std::size_t N> std::string Bounded(const char (&field)[N]) {
    return Bounded(field, N);
}

/* ---- the driver's requests --------------------------------------------- */

bool Request(u16 linkApplId, u32 operation, const BodSettings* settings, void* output,
             DWORD outputLength) {
    MlpControlCommand command = ControlCommand(entry->bundleId, linkApplId, operation, settings);
    OVERLAPPED overlapped{};
    overlapped.hEvent = requestEvent;
    DWORD returned = 0;
    BOOL done = DeviceIoControl(context->device, orva::IOCTL_ORVA_MANUFACTURER, &command,
                                sizeof command, output, outputLength, &returned, &overlapped);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        done = GetOverlappedResult(context->device, &overlapped, &returned, TRUE);
    }
    const bool ok = done != FALSE && returned >= outputLength;
    EnterCriticalSection(&requestsLock);
    sentRequests.push_back({operation, ok, command});
    LeaveCriticalSection(&requestsLock);
    return ok;
}

bool ReadStatus(MlpStatus* into) {
    return Request(0, orva::MLP_CONTROL_GET_STATUS, nullptr, into, sizeof *into);
}

/* ---- the line's stored profile ----------------------------------------- */

void ReadProfile(const std::string& adapter, u8 line) {
    profileRead = false;
    profileLine = line;
    HKEY classes = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, context->windowsNT ? CLASS_KEY_2000 : CLASS_KEY_98, 0,
                      KEY_READ, &classes) != ERROR_SUCCESS) {
        return;
    }
    for (DWORD index = 0;; ++index) {
        char instance[MAX_PATH] = {};
        DWORD length = sizeof instance;
        if (RegEnumKeyExA(classes, index, instance, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        HKEY properties = nullptr;
        const std::string path = std::string(instance) + "\\Properties";
        if (RegOpenKeyExA(classes, path.c_str(), 0, KEY_READ, &properties) != ERROR_SUCCESS) {
            continue;
        }
        char name[64] = {};
        DWORD nameLength = sizeof name - 1;
        const bool named =
            RegQueryValueExA(properties, orva::registry_names::kName.narrow, nullptr, nullptr,
                             reinterpret_cast<BYTE*>(name), &nameLength) == ERROR_SUCCESS;
        if (named && Bounded(name) == adapter) {
            std::snprintf(profileSubkey, sizeof profileSubkey, "%s", instance);
            profileLength = sizeof profileBuffer;
            profileType = 0;
            profileRead =
                RegQueryValueExA(properties, ProfileValueName(line).c_str(), nullptr, &profileType,
                                 profileBuffer, &profileLength) == ERROR_SUCCESS;
            RegCloseKey(properties);
            break;
        }
        RegCloseKey(properties);
    }
    RegCloseKey(classes);
}

/* Only a whole stored profile is patched and written back: one that is
   too short or does not measure keeps its bytes, and the settings then go
   to the driver alone. */
void WriteProfile(const BodSettings& settings) {
    if (!PatchProfile(std::span<u8>(profileBuffer, profileLength), profileType, settings)) {
        return;
    }
    HKEY classes = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, context->windowsNT ? CLASS_KEY_2000 : CLASS_KEY_98, 0,
                      KEY_READ, &classes) != ERROR_SUCCESS) {
        return;
    }
    HKEY properties = nullptr;
    const std::string path = std::string(profileSubkey) + "\\Properties";
    if (RegOpenKeyExA(classes, path.c_str(), 0, KEY_WRITE, &properties) == ERROR_SUCCESS) {
        RegSetValueExA(properties, ProfileValueName(profileLine).c_str(), 0, REG_BINARY,
                       profileBuffer, profileLength);
        RegCloseKey(properties);
    }
    RegCloseKey(classes);
}

/* ---- the status dialog -------------------------------------------------- */

RECT ChildRect(HWND dialog, int id) {
    RECT r{};
    GetWindowRect(GetDlgItem(dialog, id), &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

struct GapClosing {
    LONG below;
    LONG distance;
};

BOOL CALLBACK MoveUp(HWND child, LPARAM parameter) {
    const GapClosing& gap = *reinterpret_cast<const GapClosing*>(parameter);
    HWND dialog = GetParent(child);
    RECT r{};
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    if (r.top > gap.below) {
        SetWindowPos(child, nullptr, r.left, r.top - gap.distance, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return TRUE;
}

/* Children below the anchor move up by the distance, and the dialog
   shrinks by as much. */
void CloseGap(HWND dialog, LONG below, LONG distance) {
    if (distance <= 0) {
        return;
    }
    GapClosing gap{below, distance};
    EnumChildWindows(dialog, MoveUp, reinterpret_cast<LPARAM>(&gap));
    RECT frame{};
    GetWindowRect(dialog, &frame);
    SetWindowPos(dialog, nullptr, 0, 0, frame.right - frame.left,
                 frame.bottom - frame.top - distance, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

HWND LinkList() {
    return GetDlgItem(statusDialog, IDC_ML_LINKS);
}

const orva::MlpLinkStatus* SelectedLink() {
    const int link = selection + 1;
    if (selection < 0 || static_cast<std::size_t>(link) >= LinkCount(status)) {
        return nullptr;
    }
    return &status.links[link];
}

void UpdateButton(HWND dialog) {
    const orva::MlpLinkStatus* link = SelectedLink();
    if (link == nullptr) {
        return;
    }
    const ButtonState state = ActionButton(entry->mode, link->status);
    if (!state.changes) {
        return;
    }
    if (state.textId != 0) {
        SetDlgItemTextA(dialog, ACTION_BUTTON, Text(state.textId).c_str());
    }
    EnableWindow(GetDlgItem(dialog, ACTION_BUTTON), state.enabled);
}

void SetField(HWND dialog, int id, const std::optional<std::string>& text) {
    if (text) {
        SetDlgItemTextA(dialog, id, text->c_str());
    }
}

void ShowStatus(HWND dialog) {
    const std::string unit = Text(unitText);
    SetDlgItemTextA(dialog, IDC_ML_BANDWIDTH,
                    FormatRate(status.nominal_bandwidth, unitFactor, unit).c_str());
    SetDlgItemTextA(dialog, IDC_ML_RECEIVED,
                    FormatRate(status.average_receive, unitFactor, unit).c_str());
    SetDlgItemTextA(dialog, IDC_ML_SENT, FormatRate(status.average_send, unitFactor, unit).c_str());
    if (entry->mode == orva::MLP_MODE_DIAL_AUTOMATIC) {
        SetDlgItemTextA(dialog, ADD_PERCENT_FIELD,
                        (std::to_string(status.add_percent) + "%").c_str());
        SetDlgItemTextA(dialog, ADD_PERIOD_FIELD, std::to_string(status.add_period).c_str());
        SetDlgItemTextA(dialog, DROP_PERCENT_FIELD,
                        (std::to_string(status.drop_percent) + "%").c_str());
        SetDlgItemTextA(dialog, DROP_PERIOD_FIELD, std::to_string(status.drop_period).c_str());
        const std::string countdown = Text(kTextCountdown);
        const SideTexts add = FormatSide(true, status.add_status_receive, status.add_status_send,
                                         status.nominal_bandwidth, countdown);
        const SideTexts drop =
            FormatSide(false, status.drop_status_receive, status.drop_status_send,
                       status.nominal_bandwidth, countdown);
        SetField(dialog, ADD_RECEIVE_FIELD, add.receive);
        SetField(dialog, ADD_SEND_FIELD, add.send);
        SetField(dialog, DROP_RECEIVE_FIELD, drop.receive);
        SetField(dialog, DROP_SEND_FIELD, drop.send);
    }
    const std::size_t count = LinkCount(status);
    for (std::size_t k = 1; k < count; ++k) {
        const LinkText text = LinkStatusText(status.links[k].status);
        if (text.textId == 0) {
            continue;
        }
        std::string shown = Text(text.textId);
        if (text.formatted) {
            shown = FormatNumber(shown, status.add_status_receive & kStatusValueMask);
        }
        LVITEMA cell{};
        cell.iSubItem = 1;
        cell.pszText = shown.data();
        SendMessageA(LinkList(), LVM_SETITEMTEXTA, k - 1, reinterpret_cast<LPARAM>(&cell));
    }
}

void FillList(HWND list) {
    LVCOLUMNA column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
    column.fmt = LVCFMT_CENTER;
    column.cx = 180;
    char channel[] = "Additional Channel";
    column.pszText = channel;
    SendMessageA(list, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column));
    column.fmt = LVCFMT_LEFT;
    column.cx = 120;
    char state[] = "Status";
    column.pszText = state;
    SendMessageA(list, LVM_INSERTCOLUMNA, 1, reinterpret_cast<LPARAM>(&column));
    const std::vector<std::string> names = LinkItemNames(status);
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string name = names[i];
        LVITEMA item{};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(i);
        item.pszText = name.data();
        SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    }
    if (!names.empty()) {
        LVITEMA selected{};
        selected.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        selected.state = LVIS_SELECTED | LVIS_FOCUSED;
        SendMessageA(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&selected));
        selection = 0;
    }
}

INT_PTR CALLBACK BodSettingsDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

void InitStatusDialog(HWND dialog) {
    statusDialog = dialog;
    entry->dialogWindow = reinterpret_cast<orva::monitor::WindowHandle>(dialog);
    selection = -1;
    const u8 mode = entry->mode;
    if (mode == orva::MLP_MODE_ANSWER || mode == orva::MLP_MODE_DIAL) {
        const RECT anchor = ChildRect(dialog, IDC_ML_RECEIVED);
        const LONG distance = ChildRect(dialog, IDC_ML_SECTION_END).bottom - anchor.bottom;
        for (const int id : BANDWIDTH_SECTION) {
            DestroyWindow(GetDlgItem(dialog, id));
        }
        CloseGap(dialog, anchor.bottom, distance);
    }
    profileRead = false;
    if (mode == orva::MLP_MODE_DIAL_AUTOMATIC && entry->matchedIsdn) {
        ReadProfile(ControllerName(status.links[0]), status.links[0].line);
    }
    const std::string deviceType = Bounded(entry->rasDeviceType);
    if (deviceType == "isdn") {
        const RECT anchor = ChildRect(dialog, IDC_ML_NAME);
        const LONG distance = ChildRect(dialog, IDC_ML_PORT).bottom - anchor.bottom;
        DestroyWindow(GetDlgItem(dialog, IDC_ML_PORT_LABEL));
        DestroyWindow(GetDlgItem(dialog, IDC_ML_PORT));
        CloseGap(dialog, anchor.bottom, distance);
    }
    const std::string title =
        TitleName(mode, Bounded(entry->bundleName), Bounded(entry->rasDeviceName), deviceType,
                  Bounded(entry->rasEntryName));
    char caption[512] = {};
    wsprintfA(caption, TitleFormat(mode).c_str(), title.c_str());
    SetWindowTextA(dialog, caption);
    HWND list = GetDlgItem(dialog, IDC_ML_LINKS);
    SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
    FillList(list);
    if (mode == orva::MLP_MODE_ANSWER) {
        SetDlgItemTextA(dialog, ACTION_BUTTON, Text(kTextOff).c_str());
    } else if (mode == orva::MLP_MODE_DIAL_AUTOMATIC) {
        SetDlgItemTextA(dialog, ACTION_BUTTON, Text(kTextSettings).c_str());
    }
    UpdateButton(dialog);
    if (deviceType == "modem") {
        SetDlgItemTextA(dialog, IDC_ML_PORT, Bounded(entry->bundleName).c_str());
        SetDlgItemTextA(dialog, IDC_ML_NAME, Bounded(entry->rasDeviceName).c_str());
    } else {
        SetDlgItemTextA(dialog, IDC_ML_NAME, Bounded(entry->bundleName).c_str());
    }
    unitText = kTextUnitBits;
    unitFactor = kFactorBits;
    ShowStatus(dialog);
}

void ActionPressed(HWND dialog) {
    if (entry->mode == orva::MLP_MODE_DIAL_AUTOMATIC) {
        RcDialogBox(IDD_ML_BANDWIDTH, nullptr, BodSettingsDialogProc);
        ShowStatus(dialog);
        return;
    }
    const orva::MlpLinkStatus* link = SelectedLink();
    if (link == nullptr) {
        return;
    }
    const u32 operation = ActionOperation(entry->mode, link->status);
    if (operation != 0) {
        Request(link->applid, operation, nullptr, nullptr, 0);
    }
}

INT_PTR CALLBACK MultilinkDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_INITDIALOG:
        if (context == nullptr || entry == nullptr) {
            EndDialog(dialog, 0);
            return TRUE;
        }
        InitStatusDialog(dialog);
        return TRUE;
    case WM_NOTIFY: {
        const NMHDR* header = reinterpret_cast<const NMHDR*>(lparam);
        if (header->idFrom == IDC_ML_LINKS && header->code == LVN_ITEMCHANGED) {
            selection = reinterpret_cast<const NMLISTVIEW*>(lparam)->iItem;
        }
        return FALSE;
    }
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case ACTION_BUTTON:
            if (HIWORD(wparam) == BN_CLICKED) {
                ActionPressed(dialog);
            }
            return TRUE;
        case UNIT_BUTTON:
            if (HIWORD(wparam) == BN_CLICKED) {
                SetDlgItemTextA(dialog, UNIT_BUTTON, Text(unitText).c_str());
                const bool bits = unitText == kTextUnitBits;
                unitText = bits ? kTextUnitBytes : kTextUnitBits;
                unitFactor = bits ? kFactorBytes : kFactorBits;
                ShowStatus(dialog);
            }
            return TRUE;
        case IDOK:
        case IDCANCEL:
            EndDialog(dialog, LOWORD(wparam));
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    case WM_DESTROY:
        statusDialog = nullptr;
        return FALSE;
    }
    if (message == orva::monitor::WM_MLP_REMOVED) {
        if (LOWORD(lparam) == entry->bundleId) {
            EndDialog(dialog, IDCANCEL);
        }
        return TRUE;
    }
    if (message == orva::monitor::WM_MLP_CHANGED) {
        entry->changePosted = 0;
        MlpStatus fresh{};
        if (ReadStatus(&fresh)) {
            status = fresh;
            UpdateButton(dialog);
            ShowStatus(dialog);
        }
        return TRUE;
    }
    return FALSE;
}

/* ---- the bandwidth dialog ----------------------------------------------- */

void ShowPercent(HWND dialog, int id, u16 value) {
    SetDlgItemTextA(dialog, id, (std::to_string(value) + "%").c_str());
}

void SetUpDown(HWND dialog, int id, int low, int high, int position) {
    HWND spin = GetDlgItem(dialog, id);
    SendMessageA(spin, UDM_SETBASE, 10, 0);
    SendMessageA(spin, UDM_SETRANGE32, low, high);
    SendMessageA(spin, UDM_SETPOS32, 0, position);
}

std::string FieldText(HWND dialog, int id) {
    char text[64] = {};
    GetDlgItemTextA(dialog, id, text, sizeof text);
    return text;
}

void LeavePercent(HWND dialog, int field, int spin, u8* setting) {
    const FieldResult result = LeavePercentField(FieldText(dialog, field), *setting);
    *setting = static_cast<u8>(result.setting);
    if (result.rewrite) {
        SendMessageA(GetDlgItem(dialog, spin), UDM_SETPOS32, 0, *setting);
        ShowPercent(dialog, field, *setting);
    }
}

void LeavePeriod(HWND dialog, int field, int spin, u16* setting) {
    const FieldResult result = LeavePeriodField(FieldText(dialog, field), *setting);
    *setting = result.setting;
    if (result.rewrite) {
        SendMessageA(GetDlgItem(dialog, spin), UDM_SETPOS32, 0, *setting);
    }
}

INT_PTR CALLBACK BodSettingsDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_INITDIALOG:
        bodDialog = dialog;
        edited = SettingsOf(status);
        SetUpDown(dialog, BW_ADD_PERCENT_SPIN, kPercentLow, kPercentHigh, edited.addPercent);
        SetUpDown(dialog, BW_DROP_PERCENT_SPIN, kPercentLow, kPercentHigh, edited.dropPercent);
        ShowPercent(dialog, BW_ADD_PERCENT, edited.addPercent);
        ShowPercent(dialog, BW_DROP_PERCENT, edited.dropPercent);
        SetUpDown(dialog, BW_ADD_PERIOD_SPIN, kPeriodLow, kPeriodHigh, edited.addPeriod);
        SetUpDown(dialog, BW_DROP_PERIOD_SPIN, kPeriodLow, kPeriodHigh, edited.dropPeriod);
        return TRUE;
    case WM_VSCROLL: {
        const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lparam));
        if (LOWORD(wparam) != SB_THUMBPOSITION) {
            return TRUE;
        }
        const u16 position = HIWORD(wparam);
        if (id == BW_ADD_PERCENT_SPIN || id == BW_DROP_PERCENT_SPIN) {
            const int field = id == BW_ADD_PERCENT_SPIN ? BW_ADD_PERCENT : BW_DROP_PERCENT;
            u8& setting = id == BW_ADD_PERCENT_SPIN ? edited.addPercent : edited.dropPercent;
            setting = static_cast<u8>(position);
            const std::string shown = std::to_string(position) + "%";
            if (FieldText(dialog, field) != shown) {
                SetDlgItemTextA(dialog, field, shown.c_str());
            }
        } else if (id == BW_ADD_PERIOD_SPIN) {
            edited.addPeriod = position;
        } else if (id == BW_DROP_PERIOD_SPIN) {
            edited.dropPeriod = position;
        }
        return TRUE;
    }
    case WM_COMMAND:
        if (HIWORD(wparam) == EN_KILLFOCUS) {
            switch (LOWORD(wparam)) {
            case BW_ADD_PERCENT:
                LeavePercent(dialog, BW_ADD_PERCENT, BW_ADD_PERCENT_SPIN, &edited.addPercent);
                break;
            case BW_DROP_PERCENT:
                LeavePercent(dialog, BW_DROP_PERCENT, BW_DROP_PERCENT_SPIN, &edited.dropPercent);
                break;
            case BW_ADD_PERIOD:
                LeavePeriod(dialog, BW_ADD_PERIOD, BW_ADD_PERIOD_SPIN, &edited.addPeriod);
                break;
            case BW_DROP_PERIOD:
                LeavePeriod(dialog, BW_DROP_PERIOD, BW_DROP_PERIOD_SPIN, &edited.dropPeriod);
                break;
            }
            return TRUE;
        }
        if (LOWORD(wparam) == IDOK) {
            if (!(edited == SettingsOf(status))) {
                StoreSettings(status, edited);
                if (profileRead) {
                    WriteProfile(edited);
                }
                Request(0, orva::MLP_CONTROL_SET_BOD, &edited, nullptr, 0);
            }
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wparam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    case WM_DESTROY:
        bodDialog = nullptr;
        return FALSE;
    }
    return FALSE;
}

/* ---- the tool's thread -------------------------------------------------- */

void AwaitSelfTest();

DWORD WINAPI MlpThread(LPVOID parameter) {
    BYTE* busy = static_cast<BYTE*>(parameter);
    status = {};
    if (ReadStatus(&status)) {
        *busy = 0;
        RcDialogBox(IDD_ML_STATUS, nullptr, MultilinkDialogProc);
        entry->dialogWindow = nullptr;
    }
    AwaitSelfTest();
    *busy = 1;
    PostMessageA(reinterpret_cast<HWND>(context->monitorWindow), orva::monitor::WM_MON_MLP_DONE, 0,
                 entry->bundleId);
    return 0;
}

/* ---- the self-test ------------------------------------------------------

   Steps, one a line; each writes "ok STEP" or "FAILED STEP: why" to the
   script's ".result" file. Every wait is bounded, and a step that acts
   on a dialog goes on once its handler has returned.
     wait 724|725          until that dialog is open, shown and painted
     shot NAME             a screenshot, asked of the test as the other
                           tools ask for theirs (selftest_io.h)
     await NAME            until the named event is set (the test's
                           answer when the tool runs in the monitor,
                           whose standard input it cannot read)
     row N                 selects row N of the link list
     press ID              a button's click, handled (or a dialog opened)
     type ID TEXT          an edit's text replaced as typed
     focus ID              the focus moves to that control, as a person
                           tabbing there
     changed               WM_MLP_CHANGED, as the monitor posts it
     removed ID            WM_MLP_REMOVED with lParam ID
     expect-text ID TEXT   a control's text (ID 0: the dialog's title)
     await-text ID TEXT    until a control shows TEXT
     await-cell ROW TEXT   until the link list's status cell shows TEXT
     refresh-until ROW TEXT
                           WM_MLP_CHANGED as the monitor posts it after
                           each bundle status record, until the link
                           list's status cell shows TEXT
     refresh-field ID TEXT the same, until a control shows TEXT
     press-until ID ROW TEXT
                           a button's click, then as refresh-until; when
                           the cell does not show TEXT within 2 s the
                           button is clicked again, as a person does when
                           nothing happened (the driver ignores an add
                           while the link's last call is still clearing)
     expect-items A|B      the link list's rows, cells joined by ","
     expect-enabled ID 0|1
     expect-request OP ok|refused  the last request sent other than a
                           status read; an add or a drop names the
                           selected link's application id
     expect-requests N     requests sent in this run, the first read included
     expect-settings A D P Q            that request's settings
     expect-profile N B94 ... B99
                           "PROFILEn" as stored again: bytes 94 to 99
                           (hex), the length as read at the start
     status                records what the status copy holds
     hold MS               the dialog left as it is for MS milliseconds
                           (at most 30000), as a person watches it: a
                           running link carries the session's load
     closed                until no dialog is open */

constexpr DWORD kPatienceMs = 30000;
std::string scriptPath;
std::string resultPath;
HANDLE selfTestThread = nullptr;
DWORD toolThreadId = 0;
/* The events of the "await" steps, made before the first step, so that
   one set early is not lost. */
std::map<std::string, HANDLE> awaited;

void Result(const std::string& line) {
    std::ofstream out(resultPath, std::ios::app);
    out << line << "\n";
}

template <typename Test> bool WaitFor(Test test) {
    return orva::selftest::WaitFor(kPatienceMs, test);
}

HWND TopWindow() {
    return bodDialog != nullptr ? bodDialog : statusDialog;
}

bool commandDone = false;
VOID CALLBACK CommandDone(HWND, UINT, ULONG_PTR, LRESULT) {
    commandDone = true;
}

/* A sent message whose handler may open a modal dialog: waits until the
   handler has returned, or another dialog is on top. */
void Command(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    HWND top = TopWindow();
    commandDone = false;
    SendMessageCallbackA(window, message, wparam, lparam, CommandDone, 0);
    WaitFor([&] {
        MSG m;
        PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE); /* runs the callback */
        return commandDone || TopWindow() != top;
    });
}

std::string ControlText(HWND window, int id) {
    char text[256] = {};
    GetWindowTextA(id == 0 ? window : GetDlgItem(window, id), text, sizeof text);
    return text;
}

std::string Cell(int row, int column) {
    char text[128] = {};
    LVITEMA cell{};
    cell.iSubItem = column;
    cell.pszText = text;
    cell.cchTextMax = sizeof text;
    SendMessageA(LinkList(), LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(&cell));
    return text;
}

std::string Rows() {
    std::string out;
    const int rows = static_cast<int>(SendMessageA(LinkList(), LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < rows; ++row) {
        if (row != 0) {
            out += '|';
        }
        out += Cell(row, 0);
        out += ',';
        out += Cell(row, 1);
    }
    return out;
}

/* WM_MLP_CHANGED as the monitor posts it, handled: whether the dialog
   cleared changePosted. */
bool Refreshed() {
    entry->changePosted = 1;
    PostMessageA(statusDialog, orva::monitor::WM_MLP_CHANGED, 0, 0);
    Command(statusDialog, WM_NULL, 0, 0);
    return entry->changePosted == 0;
}

constexpr DWORD kPressAgainMs = 2000;

/* The last request sent and how many were; with `changes` only those
   that change something count (the status reads of the refreshes do not). */
SentRequest LastRequest(std::size_t* count, bool changes = false) {
    EnterCriticalSection(&requestsLock);
    *count = 0;
    SentRequest last{};
    for (const SentRequest& r : sentRequests) {
        if (!changes || r.operation != orva::MLP_CONTROL_GET_STATUS) {
            ++*count;
            last = r;
        }
    }
    LeaveCriticalSection(&requestsLock);
    return last;
}

void Step(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb.empty() || verb[0] == '#') {
        return;
    }
    std::string rest;
    std::getline(words >> std::ws, rest);
    std::istringstream args(rest);
    int id = 0;
    std::string text;
    auto idAndText = [&] {
        args >> id;
        std::getline(args >> std::ws, text);
    };
    bool ok = true;
    std::string why;
    HWND top = TopWindow();
    if (verb == "shot") {
        ok = orva::selftest::Shot(rest);
        why = "the screenshot was not taken";
    } else if (verb == "await") {
        const auto found = awaited.find(rest);
        ok = found != awaited.end() &&
             WaitForSingleObject(found->second, kPatienceMs) == WAIT_OBJECT_0;
        why = "the event was not set";
    } else if (verb == "wait") {
        const int dialogId = std::atoi(rest.c_str());
        ok = WaitFor([&] {
            HWND want = dialogId == IDD_ML_BANDWIDTH ? bodDialog : statusDialog;
            return want != nullptr && TopWindow() == want && Painted(want);
        });
        why = "the dialog is not shown";
    } else if (verb == "status") {
        /* What the status copy holds, for the log. */
        char text[512];
        int at = std::snprintf(text, sizeof text, "status: mode %u, %u links", status.mode,
                               status.link_count);
        for (std::size_t k = 0; k < LinkCount(status) && at > 0 && at < 480; ++k) {
            at += std::snprintf(text + at, sizeof text - at, " %u:%u", status.links[k].applid,
                                status.links[k].status);
        }
        std::snprintf(text + at, sizeof text - at, ", nominal %u", status.nominal_bandwidth);
        Result(text);
    } else if (verb == "expect-profile") {
        /* The stored value, read again: its bytes 94 to 99 in hex, and its
           length the one read at the start. */
        int line = 0;
        args >> line;
        std::getline(args >> std::ws, text);
        u8 value[1024] = {};
        DWORD length = sizeof value;
        HKEY properties = nullptr;
        const std::string path = std::string(context->windowsNT ? CLASS_KEY_2000 : CLASS_KEY_98) +
                                 "\\" + profileSubkey + "\\Properties";
        ok = profileRead && RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ,
                                          &properties) == ERROR_SUCCESS;
        why = "no profile was read";
        if (ok) {
            ok = RegQueryValueExA(properties, ProfileValueName(static_cast<u8>(line)).c_str(),
                                  nullptr, nullptr, value, &length) == ERROR_SUCCESS &&
                 length == profileLength && length >= 100;
            RegCloseKey(properties);
            char got[32] = {};
            if (length >= 100) {
                std::snprintf(got, sizeof got, "%02X %02X %02X %02X %02X %02X", value[94],
                              value[95], value[96], value[97], value[98], value[99]);
            }
            ok = ok && text == got;
            why = "stored " + std::to_string(length) + " bytes (" + std::to_string(profileLength) +
                  " read), bytes 94 to 99 " + got;
        }
    } else if (verb == "hold") {
        /* The dialog runs on its own thread; this one only waits. */
        const long ms = std::strtol(rest.c_str(), nullptr, 10);
        ok = ms > 0 && ms <= static_cast<long>(kPatienceMs);
        why = "the time is not 1 to 30000 ms";
        if (ok) {
            Sleep(static_cast<DWORD>(ms));
        }
    } else if (verb == "closed") {
        ok = WaitFor([] { return statusDialog == nullptr && bodDialog == nullptr; });
        why = "a dialog is still open";
    } else if (verb == "expect-requests") {
        std::size_t count = 0;
        LastRequest(&count);
        ok = std::to_string(count) == rest;
        why = std::to_string(count) + " sent";
    } else if (verb == "expect-request") {
        std::size_t count = 0;
        const SentRequest r = LastRequest(&count, true);
        const std::string got = std::to_string(r.operation) + " " +
                                (count == 0 ? "none"
                                 : r.ok     ? "ok"
                                            : "refused");
        const orva::MlpLinkStatus* link = statusDialog != nullptr ? SelectedLink() : nullptr;
        const u32 named =
            r.operation == orva::MLP_CONTROL_ADD_LINK || r.operation == orva::MLP_CONTROL_DROP_LINK
                ? (link != nullptr ? link->applid : 0xFFFFFFFF)
                : 0;
        ok =
            got == rest && r.command.link_applid == named && r.command.bundle_id == entry->bundleId;
        why = "the last request: " + got + " for link " + std::to_string(r.command.link_applid) +
              " of bundle " + std::to_string(r.command.bundle_id);
        if (ok) {
            Result("request: " + std::to_string(r.operation) + " link " +
                   std::to_string(r.command.link_applid) + " bundle " +
                   std::to_string(r.command.bundle_id));
        }
    } else if (verb == "expect-settings") {
        std::size_t count = 0;
        const SentRequest r = LastRequest(&count, true);
        const std::string got = std::to_string(r.command.add_percent) + " " +
                                std::to_string(r.command.drop_percent) + " " +
                                std::to_string(r.command.add_period) + " " +
                                std::to_string(r.command.drop_period);
        ok = got == rest;
        why = "sent " + got;
    } else if (top == nullptr) {
        ok = false;
        why = "no dialog open";
    } else if (verb == "row") {
        LVITEMA state{};
        state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        state.state = LVIS_SELECTED | LVIS_FOCUSED;
        ok = SendMessageA(LinkList(), LVM_SETITEMSTATE, std::atoi(rest.c_str()),
                          reinterpret_cast<LPARAM>(&state)) != 0;
        why = "no such row";
    } else if (verb == "press") {
        id = std::atoi(rest.c_str());
        HWND button = GetDlgItem(top, id);
        ok = button != nullptr && IsWindowEnabled(button);
        why = "no such button, or it is disabled";
        if (ok) {
            Command(top, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        }
    } else if (verb == "type") {
        idAndText();
        HWND edit = GetDlgItem(top, id);
        SendMessageA(edit, EM_SETSEL, 0, -1);
        SendMessageA(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
    } else if (verb == "focus") {
        /* The focus belongs to the dialog's thread: joined to its input
           for the move, the edit that had it gets its EN_KILLFOCUS as a
           person's tab would give it, handled before the step goes on. */
        id = std::atoi(rest.c_str());
        const DWORD self = GetCurrentThreadId();
        ok = AttachThreadInput(self, toolThreadId, TRUE) != FALSE;
        why = "the dialog's input cannot be joined";
        if (ok) {
            SetFocus(GetDlgItem(top, id));
            ok = GetFocus() == GetDlgItem(top, id);
            why = "the focus did not move";
            AttachThreadInput(self, toolThreadId, FALSE);
            Command(top, WM_NULL, 0, 0);
        }
    } else if (verb == "changed") {
        entry->changePosted = 1;
        PostMessageA(statusDialog, orva::monitor::WM_MLP_CHANGED, 0, 0);
        Command(statusDialog, WM_NULL, 0, 0);
        ok = entry->changePosted == 0;
        why = "changePosted is still set";
    } else if (verb == "removed") {
        PostMessageA(statusDialog, orva::monitor::WM_MLP_REMOVED, 0,
                     std::strtoul(rest.c_str(), nullptr, 0));
        Command(statusDialog, WM_NULL, 0, 0);
    } else if (verb == "expect-text") {
        idAndText();
        const std::string got = ControlText(top, id);
        ok = got == text;
        why = "shows \"" + got + "\"";
    } else if (verb == "await-text") {
        idAndText();
        ok = WaitFor([&] { return ControlText(top, id) == text; });
        why = "shows \"" + ControlText(top, id) + "\"";
    } else if (verb == "await-cell") {
        idAndText();
        ok = WaitFor([&] { return Cell(id, 1) == text; });
        why = "shows \"" + Cell(id, 1) + "\"";
    } else if (verb == "refresh-until" || verb == "refresh-field") {
        idAndText();
        const bool cell = verb == "refresh-until";
        auto shown = [&] { return cell ? Cell(id, 1) : ControlText(top, id); };
        ok = WaitFor([&] { return Refreshed() && shown() == text; });
        why = "shows \"" + shown() + "\"";
    } else if (verb == "press-until") {
        int row = 0;
        args >> id >> row;
        std::getline(args >> std::ws, text);
        HWND button = GetDlgItem(top, id);
        DWORD pressed = 0;
        ok = WaitFor([&] {
            if (Refreshed() && Cell(row, 1) == text) {
                return true;
            }
            if (pressed == 0 || GetTickCount() - pressed > kPressAgainMs) {
                if (!IsWindowEnabled(button)) {
                    return false;
                }
                Command(top, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                        reinterpret_cast<LPARAM>(button));
                pressed = GetTickCount();
            }
            return false;
        });
        why = "shows \"" + Cell(row, 1) + "\"";
    } else if (verb == "expect-items") {
        const std::string got = Rows();
        ok = got == rest;
        why = "rows \"" + got + "\"";
    } else if (verb == "expect-enabled") {
        idAndText();
        const bool enabled = IsWindowEnabled(GetDlgItem(top, id)) != FALSE;
        ok = enabled == (text == "1");
        why = enabled ? "enabled" : "disabled";
    } else {
        ok = false;
        why = "unknown step";
    }
    Result(ok ? "ok " + line : "FAILED " + line + ": " + why);
}

DWORD WINAPI SelfTestThread(LPVOID) {
    std::ifstream script(scriptPath);
    for (std::string line; std::getline(script, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        Step(line);
    }
    return 0;
}

/* The self-test's last steps look at the dialog's end: the library must
   not be unloaded under them. */
void AwaitSelfTest() {
    if (selfTestThread != nullptr) {
        WaitForSingleObject(selfTestThread, kPatienceMs);
    }
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&requestsLock);
        lockReady = true;
    } else if (reason == DLL_PROCESS_DETACH && lockReady) {
        if (selfTestThread != nullptr) {
            CloseHandle(selfTestThread);
        }
        for (const auto& [name, event] : awaited) {
            if (event != nullptr) {
                CloseHandle(event);
            }
        }
        if (requestEvent != nullptr) {
            CloseHandle(requestEvent);
        }
        DeleteCriticalSection(&requestsLock);
    }
    return TRUE;
}

extern "C" HANDLE WINAPI MlpControl(MonitorContext* shared, MultilinkEntry* chosen, BYTE* busy,
                                    HANDLE* thread) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_UPDOWN_CLASS};
    InitCommonControlsEx(&controls);
    if (requestEvent == nullptr) {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        requestEvent = CreateEventA(&inheritable, FALSE, FALSE, nullptr);
        if (requestEvent == nullptr) {
            return nullptr;
        }
    }
    context = shared;
    entry = chosen;
    sentRequests.clear();
    *thread = CreateThread(nullptr, 0, MlpThread, busy, 0, &toolThreadId);
    if (*thread == nullptr) {
        return nullptr;
    }
    char script[MAX_PATH];
    if (GetEnvironmentVariableA("ORVA_TOOL_SCRIPT", script, sizeof script) > 0) {
        scriptPath = script;
        resultPath = scriptPath + ".result";
        std::ifstream steps(scriptPath);
        for (std::string line; std::getline(steps, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const std::string name = line.rfind("await ", 0) == 0 ? line.substr(6) : "";
            if (!name.empty() && awaited.count(name) == 0) {
                awaited[name] = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
            }
        }
        selfTestThread = CreateThread(nullptr, 0, SelfTestThread, nullptr, 0, nullptr);
    }
    return *thread;
}
