// Included by our Win32 sources after <windows.h>: device I/O on
// "\\.\ISDNORVA" and the machine's registry keys go over the bridge to the
// simulated PC, "setupapi.dll" loaded by name is the machine's device
// installer, and dial-up networking lists the machine's devices and
// connections (include <ras.h> first); every other handle, file, key and
// library stays the system's. The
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
#define LoadLibraryA orva_LoadLibraryA
#define GetProcAddress orva_GetProcAddress
#define FreeLibrary orva_FreeLibrary
#define RasEnumDevicesA orva_RasEnumDevicesA
#define RasEnumConnectionsA orva_RasEnumConnectionsA
#define RasGetConnectStatusA orva_RasGetConnectStatusA
