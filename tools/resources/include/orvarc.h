// ORVARC, the resource library of the status monitor and its tools: every
// text, dialog template and icon they show, by the ids of
// orva/resource_ids.h. Programs import its functions by ordinal (1 to 5,
// orvarc.def): they have no names.
#pragma once

#include <windows.h>

#ifdef ORVARC_BUILD
#define ORVARC_API __declspec(dllexport)
#else
#define ORVARC_API __declspec(dllimport)
#endif

extern "C" {
// Leaves the text with that id, NUL-terminated and cut to size - 1
// characters, in the buffer; an unknown id leaves an empty text. Returns
// the text's length.
ORVARC_API int WINAPI RcLoadString(UINT id, LPSTR buffer, int size);
// The icon of that id, valid for the life of the process; 0 for an
// unknown id.
ORVARC_API HICON WINAPI RcLoadIcon(UINT id);
// Runs the dialog of that id modally with the caller's procedure and
// returns what the procedure passed to EndDialog (-1 when it could not be
// made).
ORVARC_API INT_PTR WINAPI RcDialogBox(UINT id, HWND parent, DLGPROC procedure);
// Makes the modeless dialog of that id and returns its window at once.
ORVARC_API HWND WINAPI RcCreateDialog(UINT id, HWND parent, DLGPROC procedure);
// Called once by the monitor at its start.
ORVARC_API int WINAPI RcInitialize(void);
}
