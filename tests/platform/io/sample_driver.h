// A small driver written the way the product drivers are, to exercise the
// I/O manager: a control device with a DOS link, buffered IOCTLs completed at
// once, after a timer or on demand (cancelable), reads and writes, and a few
// deliberate faults selected by control code.
#pragma once

#include "ntio.h"

namespace sample {

inline constexpr ULONG kEcho =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Pends; a timer DPC completes it 100 ms later with the ULONG kDelayedValue.
inline constexpr ULONG kDelayed =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Pends with a cancel routine until kRelease completes every waiter.
inline constexpr ULONG kWait =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kRelease =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Answers a ULONG: 1 when the handle was opened by an administrator.
inline constexpr ULONG kPrivilege =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Faults.
inline constexpr ULONG kOverrun =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kCompleteTwice =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x811, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kCompletePending =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x812, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Pends without a cancel routine and is never completed.
inline constexpr ULONG kForget =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x813, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Allocates pool that nothing frees.
inline constexpr ULONG kLeakPool =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x814, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Pends until a timer DPC completes it, but never marks the IRP pending.
inline constexpr ULONG kPendingUnmarked =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x815, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Marks the IRP pending, completes it and answers STATUS_SUCCESS.
inline constexpr ULONG kMarkedNotPending =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x816, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Internal request: answers kInternalValue to kernel-mode callers only.
inline constexpr ULONG kInternalQuery =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x820, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Direct I/O: the input bytes, each plus one, written through the MDL of the
// second buffer; nothing else of that buffer is touched.
inline constexpr ULONG kDirectIn =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x830, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
inline constexpr ULONG kDirectOut =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x831, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// Builds an MDL for its device extension and never frees it.
inline constexpr ULONG kLeakMdl =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x817, METHOD_BUFFERED, FILE_ANY_ACCESS);

inline constexpr ULONG kDelayedValue = 0x12345678;
inline constexpr ULONG kInternalValue = 0xCAFE0001;

struct Counters {
    int creates = 0;
    int cleanups = 0;
    int closes = 0;
    int unloads = 0;
    bool keep_device_at_unload = false;
    // IRP_MJ_CLEANUP leaves the file's waiters to a DPC that cancels them.
    bool cleanup_from_dpc = false;
    // The device does direct I/O: reads and writes work in the caller's
    // buffer through the IRP's MDL; the last MDL each saw is kept.
    bool direct_io = false;
    PMDL read_mdl = nullptr;
    PMDL write_mdl = nullptr;
};
extern Counters counters;

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

} // namespace sample
