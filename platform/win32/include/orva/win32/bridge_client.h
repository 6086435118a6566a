// The Win32 programs' end of the bridge to the simulated PC (see
// orva/bridge/protocol.h). One connection per process, opened when the
// program first opens "\\.\ISDNORVA" or a key of the machine: the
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

#include <cstdint>

extern "C" {
HANDLE WINAPI orva_CreateFileA(LPCSTR name, DWORD access, DWORD share,
                               LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                               HANDLE template_file);
BOOL WINAPI orva_DeviceIoControl(HANDLE handle, DWORD code, LPVOID input, DWORD input_length,
                                 LPVOID output, DWORD output_length, LPDWORD returned,
                                 LPOVERLAPPED overlapped);
BOOL WINAPI orva_ReadFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD read,
                          LPOVERLAPPED overlapped);
BOOL WINAPI orva_WriteFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD written,
                           LPOVERLAPPED overlapped);
BOOL WINAPI orva_CancelIo(HANDLE handle);
BOOL WINAPI orva_CloseHandle(HANDLE handle);
BOOL WINAPI orva_GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD transferred,
                                     BOOL wait);
LONG WINAPI orva_RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM sam, PHKEY result);
LONG WINAPI orva_RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type,
                                  LPBYTE data, LPDWORD data_length);
LONG WINAPI orva_RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                                DWORD data_length);
LONG WINAPI orva_RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_length,
                               LPDWORD reserved, LPSTR class_name, LPDWORD class_length,
                               PFILETIME last_write);
LONG WINAPI orva_RegCloseKey(HKEY key);
}

namespace orva::win32 {

// Connects with an explicit port and secret (64 hex digits) instead of the
// environment's; for the tests of the bridge. False, with the machine's
// reason in `why` (at most `why_length` bytes), when refused.
bool bridge_connect(std::uint16_t port, const char* secret_hex, char* why, std::size_t why_length);
// Whether the connection's secret made this process an administrator.
bool bridge_is_administrator();
// Closes the connection as an exit would: the machine closes every handle
// and key of the process.
void bridge_disconnect();

} // namespace orva::win32
