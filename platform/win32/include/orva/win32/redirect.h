// Included by our Win32 sources after <windows.h>: device I/O on
// "\\.\ISDNORVA" and the machine's registry keys go over the bridge to the
// simulated PC; every other handle, file and key stays the system's. The
// code that includes it still reads as plain Win32.
#pragma once

#include "orva/win32/bridge_client.h"

#define CreateFileA orva_CreateFileA
#define DeviceIoControl orva_DeviceIoControl
#define ReadFile orva_ReadFile
#define WriteFile orva_WriteFile
#define CancelIo orva_CancelIo
#define CloseHandle orva_CloseHandle
#define GetOverlappedResult orva_GetOverlappedResult
#define RegOpenKeyExA orva_RegOpenKeyExA
#define RegQueryValueExA orva_RegQueryValueExA
#define RegSetValueExA orva_RegSetValueExA
#define RegEnumKeyExA orva_RegEnumKeyExA
#define RegCloseKey orva_RegCloseKey
#define RegCreateKeyExA orva_RegCreateKeyExA
#define RegFlushKey orva_RegFlushKey
#define RegDeleteKeyA orva_RegDeleteKeyA
