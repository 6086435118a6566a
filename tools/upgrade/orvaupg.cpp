/* ORVAUPG.DLL: the firmware update tool of the status monitor. `Download`
   starts the tool's thread, which shows the update dialog for the chosen
   line: the adapter's firmware version, the firmware file and what it
   holds (checked whole before anything is sent, firmware_file.h), and the
   progress of the update. The update itself runs on a thread of its own as
   a CAPI application on the adapter's controller: the download request,
   one block of S-record text after each data confirmation, the finish, and
   then the wait for the success indication and for the adapter to report
   the new version. The driver serves the download functions only to an
   administrator's handle; a refusal, a stop by the person, a loader that
   breaks the update off and an adapter that stops answering each end in a
   message box that says what became of the adapter. */
#include <windows.h>

#include <commctrl.h>
#include <commdlg.h>

#include "orva/win32/redirect.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "capi2032.h"
#include "firmware_file.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/manufacturer.h"
#include "orva/monitor.h"
#include "orva/registry_names.h"
#include "resource.h"
#include "upgrade.h"

namespace orva::upgrade {

namespace {

/* From the update thread to the dialog. */
constexpr UINT WM_UPDATE_PROGRESS = WM_APP + 1; /* blocks confirmed, blocks in all */
constexpr UINT WM_UPDATE_STAGE = WM_APP + 2;    /* the Stage */
constexpr UINT WM_UPDATE_END = WM_APP + 3;      /* the Outcome, a CAPI error */

enum Stage : WPARAM { STAGE_STARTING, STAGE_SENDING, STAGE_FINISHING, STAGE_RESTARTING };

enum Outcome : WPARAM {
    OUTCOME_DONE,          /* the adapter runs the file's version */
    OUTCOME_WRITTEN,       /* written, the new version not reported within the patience */
    OUTCOME_NOT_ADMIN,     /* the driver refused a user's request */
    OUTCOME_NOT_STARTED,   /* the adapter was busy, or its loader did not answer */
    OUTCOME_STOPPED,       /* the person stopped it */
    OUTCOME_LOADER_FAILED, /* the adapter's loader broke it off */
    OUTCOME_NO_ANSWER,     /* the adapter stopped answering */
    OUTCOME_CAPI_FAILED,   /* a request the driver did not take */
    OUTCOME_GOING,         /* not ended yet */
};

constexpr DWORD kPollMs = 10;
/* The driver answers a download request within its loader's 40 s. */
constexpr DWORD kLoaderPatienceMs = 60000;
/* A data block within the driver's 3 s, an abort within its 10 s. */
constexpr DWORD kAnswerPatienceMs = 30000;
/* The end of the update; then the adapter's restart (40 s in the loader,
   then the command dialogue). */
constexpr DWORD kEndPatienceMs = 60000;
constexpr DWORD kRestartPatienceMs = 90000;
constexpr DWORD kVersionPollMs = 250;

constexpr std::uint8_t CAPI_MANUFACTURER = 0xFF;
constexpr std::uint8_t CAPI_REQ = 0x80;
constexpr std::uint8_t CAPI_CONF = 0x81;
constexpr std::uint8_t CAPI_IND = 0x82;
constexpr std::uint8_t CAPI_RESP = 0x83;
constexpr std::size_t MANU_HEADER = 16;

const char kCaption[] = "Firmware update";

HINSTANCE module = nullptr;
HWND monitorWindow = nullptr;
HANDLE deviceHandle = INVALID_HANDLE_VALUE;
DWORD lineNumber = 0;
char lineName[16];
DWORD toolThreadId = 0;
HWND dialogWindow = nullptr;

/* The dialog's state. */
FirmwareFile chosenFile;
bool downloadAllowed = false;
bool updating = false;

/* The running update: its file, and the person's stop. */
struct UpdateJob {
    HWND dialog = nullptr;
    FirmwareFile file;
    volatile LONG stop = 0;
};
UpdateJob job;
HANDLE updateThread = nullptr;

void PutU16(std::uint8_t* at, unsigned value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void PutU32(std::uint8_t* at, DWORD value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

DWORD GetU32(const std::uint8_t* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<DWORD>(at[3]) << 24;
}

/* A manufacturer function of the driver on the line's card; false when
   the driver refused it. */
bool CardRequest(DWORD function, void* output, DWORD size) {
    CardIndexCommand command{};
    command.function = function;
    command.card_index = static_cast<std::uint8_t>(lineNumber - 1);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(deviceHandle, IOCTL_ORVA_MANUFACTURER, &command, sizeof command,
                              output, size, &returned, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(deviceHandle, &overlapped, &returned, TRUE);
    }
    CloseHandle(overlapped.hEvent);
    return ok && returned == size;
}

/* The adapter's firmware version as the driver knows it; "" when unknown. */
std::string AdapterVersion() {
    std::uint8_t version[3] = {};
    if (!CardRequest(MANUFACTURER_GET_FIRMWARE, version, sizeof version)) {
        return "";
    }
    return VersionText(version);
}

/* ---- the update: a CAPI application on the adapter's controller */

enum class Heard { nothing, stop, started, refused, data, success, abort };

class Session {
  public:
    bool Register() { return CAPI_REGISTER(2048, 1, 7, 2048, &application_) == 0; }
    void Release() {
        if (application_ != 0) {
            CAPI_RELEASE(application_);
            application_ = 0;
        }
    }
    /* A download function's request; 0 or the driver's refusal. */
    DWORD Put(DWORD function, const std::string& payload = {}) {
        std::uint8_t message[MANU_HEADER + BLOCK_LIMIT];
        Header(message, MANU_HEADER + payload.size(), CAPI_REQ, ++number_);
        PutU32(message + 12, function);
        std::memcpy(message + MANU_HEADER, payload.data(), payload.size());
        return CAPI_PUT_MESSAGE(application_, message);
    }
    /* The next answer of the update, or nothing within `ms`; with
       `stoppable`, the person's stop ends the wait first. */
    Heard Wait(DWORD ms, bool stoppable) {
        const DWORD start = GetTickCount();
        for (;;) {
            const Heard heard = Take();
            if (heard != Heard::nothing) {
                return heard;
            }
            if (stoppable && job.stop != 0) {
                return Heard::stop;
            }
            if (GetTickCount() - start >= ms) {
                return Heard::nothing;
            }
            Sleep(kPollMs);
        }
    }

  private:
    void Header(std::uint8_t* message, std::size_t length, std::uint8_t sub, unsigned number) {
        PutU16(message, static_cast<unsigned>(length));
        PutU16(message + 2, application_);
        message[4] = CAPI_MANUFACTURER;
        message[5] = sub;
        PutU16(message + 6, number);
        PutU32(message + 8, lineNumber);
    }
    /* One message from the queue; other messages than the update's are
       passed over. */
    Heard Take() {
        for (;;) {
            void* received = nullptr;
            if (CAPI_GET_MESSAGE(application_, &received) != 0 || received == nullptr) {
                return Heard::nothing;
            }
            const auto* m = static_cast<const std::uint8_t*>(received);
            const unsigned length = m[0] | m[1] << 8;
            if (length < MANU_HEADER || m[4] != CAPI_MANUFACTURER) {
                continue;
            }
            const DWORD function = GetU32(m + 12);
            if (m[5] == CAPI_CONF && function == MANU_ORVA_DOWNLOAD_REQ && length > MANU_HEADER) {
                return m[MANU_HEADER] == 0 ? Heard::started : Heard::refused;
            }
            if (m[5] == CAPI_CONF && function == MANU_ORVA_DOWNLOAD_DATA) {
                return Heard::data;
            }
            if (m[5] == CAPI_IND &&
                (function == MANU_ORVA_DOWNLOAD_SUCCESS || function == MANU_ORVA_DOWNLOAD_ABORT)) {
                /* Every indication is answered. */
                std::uint8_t answer[MANU_HEADER];
                Header(answer, sizeof answer, CAPI_RESP, m[6] | m[7] << 8);
                PutU32(answer + 12, function);
                CAPI_PUT_MESSAGE(application_, answer);
                return function == MANU_ORVA_DOWNLOAD_SUCCESS ? Heard::success : Heard::abort;
            }
        }
    }

    DWORD application_ = 0;
    unsigned number_ = 0;
};

void Tell(UINT message, WPARAM w, LPARAM l = 0) {
    PostMessageA(job.dialog, message, w, l);
}

/* The person's stop: the driver ends the update and says so. */
Outcome StopUpdate(Session& session) {
    if (session.Put(MANU_ORVA_DOWNLOAD_ABORT) != 0) {
        return OUTCOME_CAPI_FAILED;
    }
    for (;;) {
        switch (session.Wait(kAnswerPatienceMs, false)) {
        case Heard::refused:
        case Heard::abort:
            return OUTCOME_STOPPED;
        case Heard::nothing:
            return OUTCOME_NO_ANSWER;
        default: /* a data confirmation still on its way */
            break;
        }
    }
}

/* One request of the update and the answer it waits for: OUTCOME_GOING
   when that came, else how the update ended (`otherwise` for another
   answer of the driver). */
Outcome Ask(Session& session, DWORD function, const std::string& payload, Heard wanted,
            DWORD patienceMs, bool stoppable, Outcome otherwise, DWORD* error) {
    *error = session.Put(function, payload);
    if (*error == ERROR_ACCESS_DENIED) {
        return OUTCOME_NOT_ADMIN;
    }
    if (*error != 0) {
        return OUTCOME_CAPI_FAILED;
    }
    const Heard heard = session.Wait(patienceMs, stoppable);
    if (heard == wanted) {
        return OUTCOME_GOING;
    }
    if (heard == Heard::stop) {
        return StopUpdate(session);
    }
    return heard == Heard::nothing ? OUTCOME_NO_ANSWER : otherwise;
}

Outcome RunUpdate(Session& session, DWORD* error) {
    Tell(WM_UPDATE_STAGE, STAGE_STARTING);
    Outcome outcome = Ask(session, MANU_ORVA_DOWNLOAD_REQ, {}, Heard::started, kLoaderPatienceMs,
                          true, OUTCOME_NOT_STARTED, error);
    if (outcome != OUTCOME_GOING) {
        return outcome;
    }
    const std::size_t total = job.file.blocks.size();
    Tell(WM_UPDATE_STAGE, STAGE_SENDING);
    Tell(WM_UPDATE_PROGRESS, 0, static_cast<LPARAM>(total));
    for (std::size_t i = 0; i < total; ++i) {
        outcome = Ask(session, MANU_ORVA_DOWNLOAD_DATA, job.file.blocks[i], Heard::data,
                      kAnswerPatienceMs, true, OUTCOME_LOADER_FAILED, error);
        if (outcome != OUTCOME_GOING) {
            return outcome;
        }
        Tell(WM_UPDATE_PROGRESS, i + 1, static_cast<LPARAM>(total));
    }
    /* From here on the loader writes the flash: no stop. */
    Tell(WM_UPDATE_STAGE, STAGE_FINISHING);
    outcome = Ask(session, MANU_ORVA_DOWNLOAD_FINISH, {}, Heard::success, kEndPatienceMs, false,
                  OUTCOME_LOADER_FAILED, error);
    if (outcome != OUTCOME_GOING) {
        return outcome;
    }
    /* The adapter starts the new firmware and goes through the command
       dialogue again, after which the driver knows its version. */
    Tell(WM_UPDATE_STAGE, STAGE_RESTARTING);
    if (job.file.version.empty()) {
        return OUTCOME_WRITTEN;
    }
    for (DWORD waited = 0; waited < kRestartPatienceMs; waited += kVersionPollMs) {
        if (AdapterVersion() == job.file.version) {
            return OUTCOME_DONE;
        }
        Sleep(kVersionPollMs);
    }
    return OUTCOME_WRITTEN;
}

DWORD WINAPI UpdateThread(void*) {
    Session session;
    DWORD error = 0;
    Outcome outcome = OUTCOME_CAPI_FAILED;
    if (session.Register()) {
        outcome = RunUpdate(session, &error);
        session.Release();
    }
    Tell(WM_UPDATE_END, outcome, static_cast<LPARAM>(error));
    return 0;
}

/* ---- the dialog */

void SetText(HWND dialog, int id, const std::string& text) {
    SetDlgItemTextA(dialog, id, text.c_str());
}

void ShowAdapter(HWND dialog) {
    const std::string version = AdapterVersion();
    std::string text = lineName;
    text += version.empty() ? ", firmware version not known" : ", firmware " + version;
    SetText(dialog, IDC_ADAPTER, text);
}

void EnableControls(HWND dialog) {
    EnableWindow(GetDlgItem(dialog, IDC_FILE), !updating);
    EnableWindow(GetDlgItem(dialog, IDC_BROWSE), !updating);
    EnableWindow(GetDlgItem(dialog, IDOK),
                 !updating && downloadAllowed && !chosenFile.blocks.empty());
    SetText(dialog, IDCANCEL, updating ? "&Stop" : "Close");
}

/* Reads the file the edit names and says what it holds. */
void ReadChosenFile(HWND dialog) {
    chosenFile = FirmwareFile{};
    char path[MAX_PATH] = {};
    GetDlgItemTextA(dialog, IDC_FILE, path, sizeof path);
    std::string info;
    if (path[0] != 0) {
        HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        LARGE_INTEGER size{};
        if (file == INVALID_HANDLE_VALUE) {
            info = "The file cannot be opened (error " + std::to_string(GetLastError()) + ").";
        } else if (!GetFileSizeEx(file, &size) || size.QuadPart > LONGLONG{FILE_LIMIT}) {
            info = "Not a firmware file: it is larger than any firmware.";
        } else {
            std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
            DWORD read = 0;
            if (!ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr) ||
                read != text.size()) {
                info = "The file cannot be read (error " + std::to_string(GetLastError()) + ").";
            } else {
                chosenFile = ReadFirmwareFile(text);
                if (chosenFile.fault != FileFault::none) {
                    info = "Not a firmware file: " + FaultText(chosenFile) + ".";
                } else {
                    info = chosenFile.version.empty() ? std::string("Firmware of no version")
                                                      : "Firmware " + chosenFile.version;
                    if (!chosenFile.header.empty()) {
                        info += " (\"" + chosenFile.header + "\")";
                    }
                    info += ": " + std::to_string(chosenFile.dataBytes) + " bytes in " +
                            std::to_string(chosenFile.records) + " records";
                }
            }
        }
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
    }
    SetText(dialog, IDC_FILE_INFO, info);
    EnableControls(dialog);
}

void Browse(HWND dialog) {
    char path[MAX_PATH] = {};
    GetDlgItemTextA(dialog, IDC_FILE, path, sizeof path);
    OPENFILENAMEA choice{};
    choice.lStructSize = sizeof choice;
    choice.hwndOwner = dialog;
    choice.lpstrFilter = "Firmware (*.s19;*.s28;*.s37;*.srec;*.mot)\0*.s19;*.s28;*.s37;*.srec;"
                         "*.mot\0All files\0*.*\0";
    choice.lpstrFile = path;
    choice.nMaxFile = sizeof path;
    choice.lpstrTitle = "Firmware file";
    choice.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    if (GetOpenFileNameA(&choice)) {
        SetText(dialog, IDC_FILE, path);
    }
}

void StartUpdate(HWND dialog) {
    job.dialog = dialog;
    job.file = chosenFile;
    job.stop = 0;
    updateThread = CreateThread(nullptr, 0, UpdateThread, nullptr, 0, nullptr);
    if (updateThread == nullptr) {
        MessageBoxA(dialog, "The update cannot be started: no thread for it.", kCaption,
                    MB_OK | MB_ICONERROR);
        return;
    }
    updating = true;
    SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETPOS, 0, 0);
    EnableControls(dialog);
}

void ShowStage(HWND dialog, WPARAM stage) {
    switch (stage) {
    case STAGE_STARTING:
        SetText(dialog, IDC_STATUS, "Starting the adapter's loader...");
        break;
    case STAGE_SENDING:
        break;
    case STAGE_FINISHING:
        /* From here on the loader writes the flash: no stop. */
        EnableWindow(GetDlgItem(dialog, IDCANCEL), FALSE);
        SetText(dialog, IDC_STATUS, "All of the firmware is sent; the adapter is writing it...");
        break;
    case STAGE_RESTARTING:
        SetText(dialog, IDC_STATUS, "The firmware is written. The adapter restarts with it...");
        break;
    }
}

void ShowEnd(HWND dialog, WPARAM outcome, LPARAM error) {
    WaitForSingleObject(updateThread, INFINITE);
    CloseHandle(updateThread);
    updateThread = nullptr;
    updating = false;
    EnableWindow(GetDlgItem(dialog, IDCANCEL), TRUE);
    EnableControls(dialog);
    ShowAdapter(dialog);
    std::string status;
    std::string message;
    switch (outcome) {
    case OUTCOME_DONE:
        status = "The adapter runs firmware " + job.file.version + ".";
        break;
    case OUTCOME_WRITTEN:
        status = "The firmware is written; the adapter has not reported its new version yet.";
        break;
    case OUTCOME_NOT_ADMIN:
        status = "The update was refused.";
        message = "Only an administrator may update an adapter's firmware.";
        break;
    case OUTCOME_NOT_STARTED:
        status = "The update did not start.";
        message = "The adapter did not start its update: it is busy with a call or another "
                  "update, or its loader did not answer. Its firmware is unchanged.";
        break;
    case OUTCOME_STOPPED:
        status = "The update was stopped.";
        message = "The update was stopped. An adapter whose flash was erased already waits in "
                  "its loader until it is updated again.";
        break;
    case OUTCOME_LOADER_FAILED:
        status = "The update failed.";
        message = "The adapter's loader broke the update off. The adapter waits in its loader: "
                  "update it again.";
        break;
    case OUTCOME_NO_ANSWER:
        status = "The update failed.";
        message = "The adapter stopped answering during the update. Unplug it, plug it in "
                  "again and update it again.";
        break;
    default: {
        char text[96];
        std::snprintf(text, sizeof text,
                      "The update could not be handed to the driver (CAPI error 0x%04lX).",
                      static_cast<unsigned long>(error));
        status = "The update failed.";
        message = text;
        break;
    }
    }
    SetText(dialog, IDC_STATUS, status);
    if (!message.empty()) {
        MessageBoxA(dialog, message.c_str(), kCaption, MB_OK | MB_ICONEXCLAMATION);
    }
}

INT_PTR CALLBACK UpdateDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_INITDIALOG: {
        dialogWindow = dialog;
        const std::string title = std::string(kCaption) + " - " + lineName;
        SetWindowTextA(dialog, title.c_str());
        std::uint32_t flags = 0;
        const bool known = CardRequest(MANUFACTURER_GET_CARD_INFO, &flags, sizeof flags);
        downloadAllowed = known && (flags & registry_names::kInfoPassive) == 0 &&
                          (flags & registry_names::kInfoFirmwareDownload) != 0;
        ShowAdapter(dialog);
        SetText(dialog, IDC_STATUS,
                downloadAllowed ? "Choose the firmware file, then press Update."
                                : "This adapter takes no firmware update.");
        EnableControls(dialog);
        SetForegroundWindow(dialog);
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDC_FILE:
            if (HIWORD(wparam) == EN_CHANGE) {
                ReadChosenFile(dialog);
            }
            return TRUE;
        case IDC_BROWSE:
            Browse(dialog);
            return TRUE;
        case IDOK:
            if (!updating && IsWindowEnabled(GetDlgItem(dialog, IDOK))) {
                StartUpdate(dialog);
            }
            return TRUE;
        case IDCANCEL:
            if (!updating) {
                EndDialog(dialog, 0);
            } else if (IsWindowEnabled(GetDlgItem(dialog, IDCANCEL))) {
                InterlockedExchange(&job.stop, 1);
                EnableWindow(GetDlgItem(dialog, IDCANCEL), FALSE);
                SetText(dialog, IDC_STATUS, "Stopping the update...");
            }
            return TRUE;
        }
        break;
    case WM_UPDATE_STAGE:
        ShowStage(dialog, wparam);
        return TRUE;
    case WM_UPDATE_PROGRESS: {
        SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETRANGE32, 0, lparam);
        SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETPOS, wparam, 0);
        if (job.stop == 0) {
            SetText(dialog, IDC_STATUS,
                    "Sending the firmware: block " + std::to_string(wparam) + " of " +
                        std::to_string(lparam));
        }
        return TRUE;
    }
    case WM_UPDATE_END:
        ShowEnd(dialog, wparam, lparam);
        return TRUE;
    case WM_DESTROY:
        dialogWindow = nullptr;
        break;
    }
    return FALSE;
}

DWORD WINAPI ToolThread(void* parameter) {
    *static_cast<BYTE*>(parameter) = 0;
    updating = false;
    chosenFile = FirmwareFile{};
    DialogBoxParamA(module, MAKEINTRESOURCEA(IDD_UPDATE), nullptr, UpdateDialogProc, 0);
    EndSelfTest();
    PostMessageA(monitorWindow, monitor::WM_MON_DOWNLOAD_DONE, 0, 0);
    return 0;
}

} // namespace

HWND UpdateDialog() {
    return dialogWindow;
}

DWORD ToolThreadId() {
    return toolThreadId;
}

} // namespace orva::upgrade

using namespace orva::upgrade;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        module = instance;
    }
    return TRUE;
}

/* The monitor's call for the line counted from 1; `variant` (a serial
   adapter) changes nothing here: the driver runs the update on either. */
extern "C" BOOL WINAPI Download(HWND monitor, HANDLE device, BYTE* busy, DWORD line, char* name,
                                DWORD, HANDLE* thread) {
    if (line < 1 || line > orva::monitor::kMaxLines || device == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    monitorWindow = monitor;
    deviceHandle = device;
    lineNumber = line;
    std::memcpy(lineName, name, sizeof lineName);
    lineName[sizeof lineName - 1] = 0;
    *thread = CreateThread(nullptr, 0, ToolThread, busy, 0, &toolThreadId);
    if (*thread == nullptr) {
        return FALSE;
    }
    char script[MAX_PATH];
    if (GetEnvironmentVariableA("ORVA_TOOL_SCRIPT", script, sizeof script) > 0) {
        StartSelfTest(script);
    }
    return TRUE;
}
