/* What the update tool's dialog (orvaupg.cpp) shares with its self-test
   (selftest.cpp). */
#pragma once

#include <windows.h>

namespace orva::upgrade {

/* The update dialog while it is open, else nullptr. */
HWND UpdateDialog();
/* The tool's thread, which runs the dialog and its message boxes. */
DWORD ToolThreadId();

/* The self-test (ORVA_TOOL_SCRIPT): started beside the tool's thread, it
   drives the dialog by the script's steps. */
bool StartSelfTest(const char* script);
/* Waits for the self-test's last step, so that the library is never
   unloaded under it. */
void EndSelfTest();

} // namespace orva::upgrade
