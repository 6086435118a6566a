/* What the applet's dialogs (orvacfg.cpp) share with its self-test
   (selftest.cpp): the store, the tree, and the dialogs open right now. */
#pragma once

#include <windows.h>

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

/* The self-test (ORVA_TOOL_SCRIPT): started beside the configuration
   thread, it drives the dialogs by the script's steps. */
bool StartSelfTest(const char* script);
/* The configuration thread's end: the restart (if any) is over; waits for
   the self-test's last step. */
void EndSelfTest();

} // namespace orva::config
