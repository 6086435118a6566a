/*
 * Implements a kernel-mode device with a 64-byte data store, a set of control requests and two
 * ways of holding a request for later. DriverEntry creates the device, prepares its extension and
 * installs the dispatch routines, which find their state through that extension. Requests that
 * finish at once go through complete. A kWait request is parked on a list until a release, a
 * cleanup of its file or a cancellation takes it off, while a kDelayed request sits in a single
 * slot until a timer DPC or a cleanup finishes it. The global counters record activity and also
 * carry switches that change how the driver behaves.
 */
#include "sample_driver.h"

namespace sample {

// Lives outside the device extension, so its values do not depend on a device existing. The
// direct_io switch is read only in DriverEntry and must be set before that runs; cleanup_from_dpc
// is read at each cleanup.
Counters counters;

namespace {

// The low byte comes first in little-endian memory: 0x53 'S', 0x61 'a', 0x6D 'm', 0x70 'p'.
constexpr ULONG kTag = 0x706D6153; // "Samp"

struct Extension {
    // Held around each change to waiters once DriverEntry has initialized the list.
    KSPIN_LOCK lock;
    LIST_ENTRY waiters; // kWait requests, cancelable
    KTIMER timer;
    KDPC dpc;
    KDPC cleanup_dpc;
    PIRP delayed; // the kDelayed request in flight
    UCHAR data[64];
    // Number of valid bytes in data, from 0 to 64. IoCreateDevice zeroes the extension, so reads
    // return nothing until the first write.
    ULONG data_length;
};

Extension* ext(PDEVICE_OBJECT device) {
    return static_cast<Extension*>(device->DeviceExtension);
}

// Returns the status it was given instead of reading it back from the IRP, which may already be
// freed once IoCompleteRequest returns. Information is the byte count reported to the caller.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Runs when a parked kWait request is cancelled. The entry is still linked at this point, because
// release_waiters leaves on the list any request whose cancel routine was already taken, so the
// removal here happens exactly once.
void cancel_waiter(PDEVICE_OBJECT device, PIRP irp) {
    // The I/O manager calls a cancel routine with the cancel spin lock held. It is given back at
    // the IRQL saved in the IRP before the driver's own lock is taken.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL old;
    KeAcquireSpinLock(&ext(device)->lock, &old);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&ext(device)->lock, old);
    complete(irp, STATUS_CANCELLED, 0);
}

// Takes the waiters (of one file, or all) off the queue whose cancel routine
// has not started, and completes them.
void release_waiters(PDEVICE_OBJECT device, PFILE_OBJECT file, NTSTATUS status) {
    // Requests are gathered here under the lock and completed after it is released, since
    // completion can run other drivers' code that must not be entered with this lock held.
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL old;
    KeAcquireSpinLock(&ext(device)->lock, &old);
    PLIST_ENTRY entry = ext(device)->waiters.Flink;
    while (entry != &ext(device)->waiters) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        // Steps on before the entry can move, because InsertTailList below overwrites its links.
        entry = entry->Flink;
        if (file != nullptr && IoGetCurrentIrpStackLocation(irp)->FileObject != file) {
            continue;
        }
        // A non-null result means this code removed the cancel routine and now owns the request.
        // Null means cancellation has begun, so cancel_waiter will unlink and complete it.
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            InsertTailList(&done, &irp->Tail.Overlay.ListEntry);
        }
    }
    KeReleaseSpinLock(&ext(device)->lock, old);
    while (!IsListEmpty(&done)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
        complete(irp, status, 0);
    }
}

void delayed_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* device = static_cast<PDEVICE_OBJECT>(context);
    PIRP irp = ext(device)->delayed;
    // The slot is emptied before completion, so a new kDelayed request is accepted as soon as the
    // caller learns that this one ended.
    ext(device)->delayed = nullptr;
    if (irp == nullptr) {
        return;
    }
    *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = kDelayedValue;
    complete(irp, STATUS_SUCCESS, sizeof(ULONG));
}

NTSTATUS dispatch_create_close(PDEVICE_OBJECT, PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    (major == IRP_MJ_CREATE ? counters.creates : counters.closes)++;
    return complete(irp, STATUS_SUCCESS, 0);
}

// Does the waiter part of dispatch_cleanup at DISPATCH_LEVEL; the file object arrives as the first
// system argument given to KeInsertQueueDpc.
void cleanup_dpc(PKDPC, PVOID context, PVOID file, PVOID) {
    release_waiters(static_cast<PDEVICE_OBJECT>(context), static_cast<PFILE_OBJECT>(file),
                    STATUS_CANCELLED);
}

NTSTATUS dispatch_cleanup(PDEVICE_OBJECT device, PIRP irp) {
    counters.cleanups++;
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (counters.cleanup_from_dpc) {
        KeInsertQueueDpc(&ext(device)->cleanup_dpc, file, nullptr);
    } else {
        release_waiters(device, file, STATUS_CANCELLED);
    }
    // The order of the tests matters: the timer is cancelled only once the pending request is
    // known to belong to this file. KeCancelTimer returns TRUE only if the timer was still queued,
    // in which case delayed_dpc will not run for it and the request is completed here.
    PIRP delayed = ext(device)->delayed;
    if (delayed != nullptr && IoGetCurrentIrpStackLocation(delayed)->FileObject == file &&
        KeCancelTimer(&ext(device)->timer)) {
        ext(device)->delayed = nullptr;
        complete(delayed, STATUS_CANCELLED, 0);
    }
    return complete(irp, STATUS_SUCCESS, 0);
}

// The buffer of a read or write: the system buffer, or for direct I/O the
// system address of the caller's buffer that the MDL describes.
PVOID transfer_buffer(PDEVICE_OBJECT device, PIRP irp, PMDL* seen) {
    if ((device->Flags & DO_DIRECT_IO) == 0) {
        return irp->AssociatedIrp.SystemBuffer;
    }
    *seen = irp->MdlAddress;
    return irp->MdlAddress == nullptr
               ? nullptr
               : MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
}

NTSTATUS dispatch_read(PDEVICE_OBJECT device, PIRP irp) {
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    // Reads start at the first stored byte and ignore any file offset. After a 10-byte write, a
    // 64-byte read returns 10 bytes and a 4-byte read returns the first 4.
    const ULONG count = length < ext(device)->data_length ? length : ext(device)->data_length;
    PVOID buffer = transfer_buffer(device, irp, &counters.read_mdl);
    if (buffer == nullptr && count > 0) {
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (count > 0) { // a zero-length transfer has no buffer
        RtlCopyMemory(buffer, ext(device)->data, count);
    }
    return complete(irp, STATUS_SUCCESS, count);
}

NTSTATUS dispatch_write(PDEVICE_OBJECT device, PIRP irp) {
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    // Refused before anything is changed. This bound keeps data_length within data, which
    // dispatch_read relies on when it copies.
    if (length > sizeof(ext(device)->data)) {
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    PVOID buffer = transfer_buffer(device, irp, &counters.write_mdl);
    if (buffer == nullptr && length > 0) {
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (length > 0) {
        RtlCopyMemory(ext(device)->data, buffer, length);
    }
    // A write replaces the stored length instead of appending: 3 bytes written after 10 leave 3
    // readable, and a zero-length write empties the store.
    ext(device)->data_length = length;
    return complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS dispatch_control(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case kEcho:
        // The reply overwrites the input in the same system buffer and is as long as the input, so
        // the output length must cover it. Each byte goes up by one and wraps: 1, 255 becomes 2,
        // 0.
        if (out < in) {
            return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        for (ULONG i = 0; i < in; ++i) {
            buffer[i] = static_cast<UCHAR>(buffer[i] + 1);
        }
        return complete(irp, STATUS_SUCCESS, in);
    case kDelayed:
    case kPendingUnmarked: {
        // Checked here because delayed_dpc later writes a ULONG into the system buffer without
        // looking at the length again.
        if (out < sizeof(ULONG)) {
            return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        // There is one slot and one timer per device, so a second request is turned away while the
        // first is outstanding, whichever file it came from.
        if (ext(device)->delayed != nullptr) {
            return complete(irp, STATUS_DEVICE_BUSY, 0);
        }
        if (stack->Parameters.DeviceIoControl.IoControlCode == kDelayed) {
            IoMarkIrpPending(irp);
        }
        // Filled before the timer is set, since the DPC takes the request from this slot.
        ext(device)->delayed = irp;
        LARGE_INTEGER due;
        // Negative due times are relative, in units of 100 ns: 100 * 10,000 = 1,000,000 units, or
        // 100 ms.
        due.QuadPart = -100 * 10'000;
        KeSetTimer(&ext(device)->timer, due, &ext(device)->dpc);
        return STATUS_PENDING;
    }
    case kWait: {
        KIRQL old;
        KeAcquireSpinLock(&ext(device)->lock, &old);
        // The cancel routine goes in first and Cancel is tested afterwards, so a cancellation
        // arriving at any moment is noticed. If Cancel is set and the routine can be taken back,
        // it will not run and the request is completed here. If it cannot, cancel_waiter is
        // already on its way and waits for the lock, so the request must still be queued for it to
        // unlink.
        IoSetCancelRoutine(irp, &cancel_waiter);
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            KeReleaseSpinLock(&ext(device)->lock, old);
            return complete(irp, STATUS_CANCELLED, 0);
        }
        IoMarkIrpPending(irp);
        InsertTailList(&ext(device)->waiters, &irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&ext(device)->lock, old);
        return STATUS_PENDING;
    }
    case kRelease:
        // A null file matches every waiter, so requests from other handles are released too. They
        // end with STATUS_SUCCESS, unlike those ended by a cleanup.
        release_waiters(device, nullptr, STATUS_SUCCESS);
        return complete(irp, STATUS_SUCCESS, 0);
    case kPrivilege:
        if (out < sizeof(ULONG)) {
            return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        *reinterpret_cast<ULONG*>(buffer) = IoIsFileOpenedByAdministrator(stack->FileObject);
        return complete(irp, STATUS_SUCCESS, sizeof(ULONG));
    case kOverrun:
        RtlFillMemory(buffer, static_cast<SIZE_T>(out) + 1, 0x55);
        return complete(irp, STATUS_SUCCESS, out);
    case kCompleteTwice:
        complete(irp, STATUS_SUCCESS, 0);
        return complete(irp, STATUS_SUCCESS, 0);
    case kCompletePending:
        return complete(irp, STATUS_PENDING, 0);
    case kMarkedNotPending:
        IoMarkIrpPending(irp);
        return complete(irp, STATUS_SUCCESS, 0);
    case kForget:
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    case kLeakPool:
        ExAllocatePoolWithTag(NonPagedPool, 40, kTag);
        return complete(irp, STATUS_SUCCESS, 0);
    case kLeakMdl: {
        PMDL mdl =
            IoAllocateMdl(ext(device)->data, sizeof(ext(device)->data), FALSE, FALSE, nullptr);
        if (mdl == nullptr) {
            return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        MmBuildMdlForNonPagedPool(mdl);
        return complete(irp, STATUS_SUCCESS, 0);
    }
    case kDirectIn:
    case kDirectOut: {
        // The MDL describes the output buffer and must cover exactly the stated output length.
        // Input still comes from the system buffer, so unlike kEcho the source bytes are not
        // overwritten.
        if (irp->MdlAddress == nullptr || MmGetMdlByteCount(irp->MdlAddress) != out) {
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        }
        if (out < in) {
            return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        auto* target =
            static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        if (target == nullptr) {
            return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        for (ULONG i = 0; i < in; ++i) {
            target[i] = static_cast<UCHAR>(buffer[i] + 1);
        }
        return complete(irp, STATUS_SUCCESS, in);
    }
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS dispatch_internal(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Only kernel-mode requesters get an answer; a user-mode request fails just as an unknown code
    // does.
    if (stack->Parameters.DeviceIoControl.IoControlCode != kInternalQuery ||
        irp->RequestorMode != KernelMode) {
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
        return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = kInternalValue;
    return complete(irp, STATUS_SUCCESS, sizeof(ULONG));
}

// The result points at text and does not copy it, so text must outlive it. The callers pass
// literals, which last as long as the driver is loaded.
UNICODE_STRING string(const WCHAR* text) {
    UNICODE_STRING out;
    RtlInitUnicodeString(&out, text);
    return out;
}

void unload(PDRIVER_OBJECT driver) {
    counters.unloads++;
    UNICODE_STRING link = string(u"\\DosDevices\\Sample");
    IoDeleteSymbolicLink(&link);
    if (!counters.keep_device_at_unload && driver->DeviceObject != nullptr) {
        IoDeleteDevice(driver->DeviceObject);
    }
}

} // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name = string(u"\\Device\\Sample");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(Extension), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Selects how read and write buffers arrive, and transfer_buffer tests the same flag. It is
    // OR-ed in to keep the flags IoCreateDevice has set.
    device->Flags |= counters.direct_io ? DO_DIRECT_IO : DO_BUFFERED_IO;
    KeInitializeSpinLock(&ext(device)->lock);
    InitializeListHead(&ext(device)->waiters);
    KeInitializeTimer(&ext(device)->timer);
    KeInitializeDpc(&ext(device)->dpc, &delayed_dpc, device);
    KeInitializeDpc(&ext(device)->cleanup_dpc, &cleanup_dpc, device);
    UNICODE_STRING link = string(u"\\DosDevices\\Sample");
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        // The unload routine is not called when DriverEntry fails, so the device has to be deleted
        // here.
        IoDeleteDevice(device);
        return status;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = &dispatch_create_close;
    driver->MajorFunction[IRP_MJ_CLOSE] = &dispatch_create_close;
    driver->MajorFunction[IRP_MJ_CLEANUP] = &dispatch_cleanup;
    driver->MajorFunction[IRP_MJ_READ] = &dispatch_read;
    driver->MajorFunction[IRP_MJ_WRITE] = &dispatch_write;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &dispatch_control;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &dispatch_internal;
    driver->DriverUnload = &unload;
    return STATUS_SUCCESS;
}

} // namespace sample
