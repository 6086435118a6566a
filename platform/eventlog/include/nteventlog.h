// Error-log packets as the drivers write them. A driver allocates a packet
// for its device or driver object, fills in the header, the dump data and the
// insertion strings, and hands it to IoWriteErrorLogEntry; the machine's event
// log stores it and prints it with the driver's message table. The field
// names and order are those of Windows; the layout is the natural one of this
// build.
#pragma once

#include "ntkern.h"

#include <source_location>

struct IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;    // bytes of DumpData
    USHORT NumberOfStrings; // NUL-terminated UTF-16 strings at StringOffset
    USHORT StringOffset;    // from the start of the packet
    USHORT EventCategory;
    NTSTATUS ErrorCode; // the message id in the driver's message table
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
};
using PIO_ERROR_LOG_PACKET = IO_ERROR_LOG_PACKET*;

// The limit of one entry, header, dump data and strings together, as on
// Windows 2000.
inline constexpr ULONG ERROR_LOG_MAXIMUM_SIZE = 240;

// Returns a zeroed packet of EntrySize bytes charged to the pool of the
// calling module, or null when IoObject is null, EntrySize exceeds
// ERROR_LOG_MAXIMUM_SIZE or the pool is short. Callable at DISPATCH_LEVEL or
// below.
PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize,
                              std::source_location Site = std::source_location::current());

// Queues the packet for the event log and frees it; the caller must not touch
// it afterwards. Callable at DISPATCH_LEVEL or below.
void IoWriteErrorLogEntry(PVOID ElEntry);

// Frees a packet that will not be written.
void IoFreeErrorLogEntry(PVOID ElEntry);
