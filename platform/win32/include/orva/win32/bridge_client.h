// The Win32 programs' end of the bridge to the simulated PC (see
// orva/bridge/protocol.h), the DLL "orvabridge.dll" that every program and
// library of ours imports, so that a process has one connection and one
// table of handles and keys: a handle the monitor opens works in the tool
// it hands it to. The connection opens when the process first opens
// "\\.\ISDNORVA" or a key of the machine: the
// environment names the machine's bridge file (ORVA_BRIDGE: its port and a
// user's secret) and, for an administrator, the secret file to use instead
// (ORVA_BRIDGE_SECRET). The handles and keys handed out are real event
// handles of the process, so they never collide with the system's.
//
// Overlapped calls complete through the caller's OVERLAPPED: Internal holds
// STATUS_PENDING until the answer arrives, then the status, InternalHigh the
// bytes transferred; the caller's event (or, without one, the handle) is
// set. A connection that breaks completes what waits with
// ERROR_DEVICE_NOT_CONNECTED.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#ifdef ORVA_BRIDGE_BUILD
#define ORVA_BRIDGE_API __declspec(dllexport)
#else
#define ORVA_BRIDGE_API __declspec(dllimport)
#endif

extern "C" {
ORVA_BRIDGE_API HANDLE WINAPI orva_CreateFileA(LPCSTR name, DWORD access, DWORD share,
                                               LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                               DWORD flags, HANDLE template_file);
ORVA_BRIDGE_API BOOL WINAPI orva_DeviceIoControl(HANDLE handle, DWORD code, LPVOID input,
                                                 DWORD input_length, LPVOID output,
                                                 DWORD output_length, LPDWORD returned,
                                                 LPOVERLAPPED overlapped);
ORVA_BRIDGE_API BOOL WINAPI orva_ReadFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD read,
                                          LPOVERLAPPED overlapped);
ORVA_BRIDGE_API BOOL WINAPI orva_WriteFile(HANDLE handle, LPCVOID buffer, DWORD length,
                                           LPDWORD written, LPOVERLAPPED overlapped);
ORVA_BRIDGE_API BOOL WINAPI orva_CancelIo(HANDLE handle);
ORVA_BRIDGE_API BOOL WINAPI orva_CloseHandle(HANDLE handle);
ORVA_BRIDGE_API BOOL WINAPI orva_GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped,
                                                     LPDWORD transferred, BOOL wait);
ORVA_BRIDGE_API LONG WINAPI orva_RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM sam,
                                               PHKEY result);
ORVA_BRIDGE_API LONG WINAPI orva_RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved,
                                                  LPDWORD type, LPBYTE data, LPDWORD data_length);
ORVA_BRIDGE_API LONG WINAPI orva_RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type,
                                                const BYTE* data, DWORD data_length);
ORVA_BRIDGE_API LONG WINAPI orva_RegEnumKeyExA(HKEY key, DWORD index, LPSTR name,
                                               LPDWORD name_length, LPDWORD reserved,
                                               LPSTR class_name, LPDWORD class_length,
                                               PFILETIME last_write);
ORVA_BRIDGE_API LONG WINAPI orva_RegCloseKey(HKEY key);
ORVA_BRIDGE_API LONG WINAPI orva_RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved,
                                                 LPSTR class_name, DWORD options, REGSAM sam,
                                                 LPSECURITY_ATTRIBUTES security, PHKEY result,
                                                 LPDWORD disposition);
ORVA_BRIDGE_API LONG WINAPI orva_RegFlushKey(HKEY key);
ORVA_BRIDGE_API LONG WINAPI orva_RegDeleteKeyA(HKEY key, LPCSTR sub_key);
// "setupapi.dll" is the machine's device installer in this library, whose
// functions are bound by name; every other library is the system's.
ORVA_BRIDGE_API HMODULE WINAPI orva_LoadLibraryA(LPCSTR name);
ORVA_BRIDGE_API FARPROC WINAPI orva_GetProcAddress(HMODULE module, LPCSTR name);
ORVA_BRIDGE_API BOOL WINAPI orva_FreeLibrary(HMODULE module);
// Dial-up networking from the machine's tables (64-bit records).
struct tagRASDEVINFOA;
struct tagRASCONNA;
struct tagRASCONNSTATUSA;
struct HRASCONN__;
ORVA_BRIDGE_API DWORD WINAPI orva_RasEnumDevicesA(tagRASDEVINFOA* list, LPDWORD size,
                                                  LPDWORD count);
ORVA_BRIDGE_API DWORD WINAPI orva_RasEnumConnectionsA(tagRASCONNA* list, LPDWORD size,
                                                      LPDWORD count);
ORVA_BRIDGE_API DWORD WINAPI orva_RasGetConnectStatusA(HRASCONN__* connection,
                                                       tagRASCONNSTATUSA* status);
}

namespace orva::win32 {

// Connects with an explicit port and secret (64 hex digits) instead of the
// environment's; for the tests of the bridge. False, with the machine's
// reason in `why` (at most `why_length` bytes), when refused.
ORVA_BRIDGE_API bool bridge_connect(std::uint16_t port, const char* secret_hex, char* why,
                                    std::size_t why_length);
// Whether the connection's secret made this process an administrator.
ORVA_BRIDGE_API bool bridge_is_administrator();
// Closes the connection as an exit would: the machine closes every handle
// and key of the process.
ORVA_BRIDGE_API void bridge_disconnect();

} // namespace orva::win32
