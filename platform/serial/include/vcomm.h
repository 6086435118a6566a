// The Windows 98 serial communication services as a driver calls them:
// the port calls (VCOMM_*), the system virtual machine and the shell's
// application-time calls.
//
// A port is opened by name ("COM1" to "COM4") for the system virtual
// machine and is then known by its handle, a 32-bit value that is never 0,
// -1 or -2; a handle that no longer names an open port makes every call
// fail with IE_NOPEN. The calls return nonzero on success and 0 on failure;
// VCOMM_GetLastError gives the reason of the port's last failure.
//
// Calling context:
// - VCOMM_OpenComm, VCOMM_CloseComm, VCOMM_SetCommState, VCOMM_SetupComm,
//   SHELL_CallAtAppyTime and SHELL_CancelAppyTimeEvent need PASSIVE_LEVEL;
//   every other call may also be made at DISPATCH_LEVEL (from a callback or
//   a DPC). A call above its level is a bug check.
// - The event, read and write callbacks run at DISPATCH_LEVEL, from the
//   port's DPC, one at a time, never inside a call of the driver.
// - An application-time routine runs at PASSIVE_LEVEL in a system thread of
//   the shell.
//
// Escape function RESETDEV (7) with the arguments 0 and 4 resets the port's
// receiver: the character it is assembling is dropped and its latched line
// errors are cleared; the queues stay as they are.
#pragma once

#include "ntbase.h"

using HPORT = ULONG;
using VMHANDLE = ULONG;
using APPY_HANDLE = ULONG;

// The notification all three callbacks share: the port, the reference the
// driver registered, and what happened (events for the event callback, the
// bytes queued for the read and write callbacks).
using VCOMM_NOTIFY = VOID (*)(HPORT port, PVOID reference, ULONG what);
using APPY_ROUTINE = VOID (*)(PVOID reference);

// Errors (VCOMM_OpenComm's result, VCOMM_GetLastError).
inline constexpr LONG IE_BADID = -1;   // no such port
inline constexpr LONG IE_OPEN = -2;    // the port is open already
inline constexpr LONG IE_NOPEN = -3;   // the handle names no open port
inline constexpr LONG IE_MEMORY = -4;  // a queue cannot be allocated
inline constexpr LONG IE_DEFAULT = -5; // a setting the port refuses
inline constexpr LONG IE_BYTESIZE = -11;
inline constexpr LONG IE_BAUDRATE = -12; // a baud rate the port cannot do

// The settings block. BitMask: the flags below; the change mask of
// VCOMM_SetCommState names the fields to apply.
struct _DCB {
    ULONG DCBLength;
    ULONG BaudRate;
    ULONG BitMask;
    ULONG XonLim;
    ULONG XoffLim;
    USHORT wFlags;
    UCHAR ByteSize;
    UCHAR Parity;
    UCHAR StopBits;
    UCHAR XonChar;
    UCHAR XoffChar;
    UCHAR ErrorChar;
    UCHAR EofChar;
    UCHAR EvtChar1;
    UCHAR EvtChar2;
    UCHAR bReserved;
};

inline constexpr ULONG fBinary = 0x0001;
inline constexpr ULONG fRTSDisable = 0x0002;
inline constexpr ULONG fParity = 0x0004;
inline constexpr ULONG fOutXCTSFlow = 0x0008;
inline constexpr ULONG fOutXDSRFlow = 0x0010;
inline constexpr ULONG fEnqAck = 0x0020;
inline constexpr ULONG fEtxAck = 0x0040;
inline constexpr ULONG fDTRDisable = 0x0080;
inline constexpr ULONG fOutX = 0x0100;
inline constexpr ULONG fInX = 0x0200;
inline constexpr ULONG fPErrChar = 0x0400;
inline constexpr ULONG fNullStrip = 0x0800;
inline constexpr ULONG fCharEvent = 0x1000; // EvtChar1 raises EV_RXFLAG
inline constexpr ULONG fDTRFlow = 0x2000;
inline constexpr ULONG fRTSFlow = 0x4000; // RTS drops while the receive queue is nearly full

// Change mask bits of VCOMM_SetCommState.
inline constexpr ULONG fBaudRate = 0x0001;
inline constexpr ULONG fBitMask = 0x0002;
inline constexpr ULONG fXonLim = 0x0004;
inline constexpr ULONG fXoffLim = 0x0008;
inline constexpr ULONG fByteSize = 0x0010;
inline constexpr ULONG fbParity = 0x0020;
inline constexpr ULONG fStopBits = 0x0040;
inline constexpr ULONG fXonChar = 0x0080;
inline constexpr ULONG fXoffChar = 0x0100;
inline constexpr ULONG fErrorChar = 0x0200;
inline constexpr ULONG fEofChar = 0x0400;
inline constexpr ULONG fEvtChar1 = 0x0800;
inline constexpr ULONG fEvtChar2 = 0x1000;

inline constexpr UCHAR NOPARITY = 0;
inline constexpr UCHAR ONESTOPBIT = 0;

// Queue status.
struct _COMSTAT {
    ULONG BitMask;
    ULONG cbInque;
    ULONG cbOutque;
};

// The properties block: 64 bytes, wPacketLength set by the caller.
struct _COMMPROP {
    USHORT wPacketLength;
    USHORT wPacketVersion;
    ULONG dwServiceMask;
    ULONG dwReserved1;
    ULONG dwMaxTxQueue;
    ULONG dwMaxRxQueue;
    ULONG dwMaxBaud;
    ULONG dwProvSubType;
    ULONG dwProvCapabilities;
    ULONG dwSettableParams;
    ULONG dwSettableBaud;
    USHORT wSettableData;
    USHORT wSettableStopParity;
    ULONG dwCurrentTxQueue;
    ULONG dwCurrentRxQueue;
    ULONG dwProvSpec1;
    ULONG dwProvSpec2;
    WCHAR wcProvChar[2];
};
static_assert(sizeof(_COMMPROP) == 64);

// dwMaxBaud / dwSettableBaud values.
inline constexpr ULONG BAUD_115200 = 0x00020000;
inline constexpr ULONG BAUD_230400 = 0x00040000; // this platform's mark for 230400
inline constexpr ULONG BAUD_USER = 0x10000000;

// Events (event mask, events received).
inline constexpr ULONG EV_RXCHAR = 0x0001;
inline constexpr ULONG EV_RXFLAG = 0x0002;
inline constexpr ULONG EV_TXEMPTY = 0x0004;
inline constexpr ULONG EV_CTS = 0x0008;
inline constexpr ULONG EV_DSR = 0x0010;
inline constexpr ULONG EV_RLSD = 0x0020;
inline constexpr ULONG EV_BREAK = 0x0040;
inline constexpr ULONG EV_ERR = 0x0080;
inline constexpr ULONG EV_RING = 0x0100;

// Error bits (VCOMM_ClearCommError).
inline constexpr ULONG CE_RXOVER = 0x0001;
inline constexpr ULONG CE_OVERRUN = 0x0002;
inline constexpr ULONG CE_RXPARITY = 0x0004;
inline constexpr ULONG CE_FRAME = 0x0008;
inline constexpr ULONG CE_BREAK = 0x0010;
inline constexpr ULONG CE_TXFULL = 0x0100;

// Modem status.
inline constexpr ULONG MS_CTS_ON = 0x0010;
inline constexpr ULONG MS_DSR_ON = 0x0020;
inline constexpr ULONG MS_RING_ON = 0x0040;
inline constexpr ULONG MS_RLSD_ON = 0x0080;

// Escape functions.
inline constexpr ULONG SETRTS = 3;
inline constexpr ULONG CLRRTS = 4;
inline constexpr ULONG SETDTR = 5;
inline constexpr ULONG CLRDTR = 6;
inline constexpr ULONG RESETDEV = 7;
inline constexpr ULONG SETBREAK = 8;
inline constexpr ULONG CLRBREAK = 9;

// VCOMM_PurgeComm queues.
inline constexpr ULONG PURGE_TX_QUEUE = 0;
inline constexpr ULONG PURGE_RX_QUEUE = 1;

VMHANDLE Get_Sys_VM_Handle();

// A handle, or IE_BADID / IE_OPEN as an HPORT (-1, -2).
HPORT VCOMM_OpenComm(const CHAR* name, VMHANDLE vm);
BOOLEAN VCOMM_CloseComm(HPORT port);
BOOLEAN VCOMM_SetCommState(HPORT port, _DCB* dcb, ULONG change_mask);
BOOLEAN VCOMM_GetCommState(HPORT port, _DCB* dcb);
BOOLEAN VCOMM_GetCommProperties(HPORT port, _COMMPROP* properties);
BOOLEAN VCOMM_SetupComm(HPORT port, PUCHAR rx_base, ULONG rx_length, PUCHAR tx_base,
                        ULONG tx_length, PVOID reserved);
BOOLEAN VCOMM_GetCommQueueStatus(HPORT port, _COMSTAT* status);
BOOLEAN VCOMM_ClearCommError(HPORT port, _COMSTAT* status, PULONG errors);
BOOLEAN VCOMM_GetModemStatus(HPORT port, PULONG status);
BOOLEAN VCOMM_EscapeCommFunction(HPORT port, ULONG function, ULONG in, ULONG out);
BOOLEAN VCOMM_PurgeComm(HPORT port, ULONG queue);
BOOLEAN VCOMM_SetCommEventMask(HPORT port, ULONG mask, PULONG events);
// Gives the events received and clears those in `clear`.
BOOLEAN VCOMM_GetCommEventMask(HPORT port, ULONG clear, PULONG events);
BOOLEAN VCOMM_EnableCommNotification(HPORT port, VCOMM_NOTIFY callback, PVOID reference);
BOOLEAN VCOMM_WriteComm(HPORT port, const UCHAR* data, ULONG length, PULONG written);
BOOLEAN VCOMM_ReadComm(HPORT port, PUCHAR buffer, ULONG length, PULONG read);
// A trigger of -1 (0xFFFFFFFF) with no callback switches the callback off.
BOOLEAN VCOMM_SetReadCallBack(HPORT port, ULONG trigger, VCOMM_NOTIFY callback, PVOID reference);
BOOLEAN VCOMM_SetWriteCallBack(HPORT port, ULONG trigger, VCOMM_NOTIFY callback, PVOID reference);
LONG VCOMM_GetLastError(HPORT port);

// Schedules the routine at application time; the event handle is nonzero.
APPY_HANDLE SHELL_CallAtAppyTime(APPY_ROUTINE routine, PVOID reference);
VOID SHELL_CancelAppyTimeEvent(APPY_HANDLE event);
