/* What the applet's dialogs (orvacfg.cpp) share with its self-test
   (selftest.cpp): the store, the tree, and the dialogs open right now. */
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "orva/monitor.h"
#include "store.h"

namespace orva::config {

Store& AppletStore();
orva::monitor::MonitorContext* AppletContext();
HWND TreeControl();

/* The applet's modal dialogs, innermost last; each registers at its
   WM_INITDIALOG and leaves at its WM_DESTROY. */
struct OpenDialog {
    UINT id;
    HWND window;
};
void DialogOpened(UINT id, HWND window);
void DialogClosed(HWND window);
/* The innermost open dialog; false when none is open. */
bool TopDialog(OpenDialog* out);
bool IsAppletDialog(HWND window);
DWORD ConfigThreadId();

/* ---- what the dialogs share (orvacfg.cpp) */

std::string Text(UINT id);
/* The record of the selected tree item. */
AdapterRecord& Current();
/* The first refused write or request of the run is told in a message box
   with the owner's title; later ones are not. */
void ReportFailure(HWND owner);
void Check(HWND owner, bool ok);
/* A driver request, waited for; true when the driver took it (or there is
   no driver to send it to). */
bool SendRequest(const void* input, DWORD size);
struct SentRequest {
    std::uint32_t function;
    std::uint32_t size;
    bool ok;
    std::uint32_t count; /* requests sent in this run */
};
SentRequest LastRequest();
std::string ItemText(HWND dialog, int id);
void Enable(HWND dialog, int id, bool on);
int SpinPosition(HWND dialog, int spin);
/* WM_DESTROY leaves the list of open dialogs; WM_CLOSE and Cancel end the
   dialog with `cancel`. True when the message was handled. */
bool CommonMessage(HWND dialog, UINT message, WPARAM wparam, INT_PTR cancel);

/* The profile dialog 713 for channel 0 or 1 of the current record
   (profile_dialogs.cpp). */
void OpenProfileDialog(HWND owner, unsigned channel);

/* The self-test (ORVA_TOOL_SCRIPT): started beside the configuration
   thread, it drives the dialogs by the script's steps. */
bool StartSelfTest(const char* script);
/* The configuration thread's end: the restart (if any) is over; waits for
   the self-test's last step. */
void EndSelfTest();

} // namespace orva::config
