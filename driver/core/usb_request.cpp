/*
 * Turns asynchronous URB requests into blocking calls. USB_CallUSBD sends a URB in its own IRP and
 * sleeps until call_done signals the event on its stack. USB_ReadDescriptor builds a descriptor
 * request on top of it and hands the filled block to its caller.
 */
#include "usb_request.h"

#include <cstring>

namespace isdnorva {

namespace {

constexpr LONGLONG kUnitsPerMs = 10000; /* 100 ns units */

// Stops the I/O manager from finishing the IRP, which USB_CallUSBD still reads for its status and
// then frees itself.
NTSTATUS call_done(PDEVICE_OBJECT, PIRP, PVOID event) {
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

PURB USB_AllocateUrb(u32 size, ULONG tag) {
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, tag));
    if (urb != nullptr) {
        std::memset(urb, 0, size);
    }
    return urb;
}

NTSTATUS USB_CallUSBD(PDEVICE_OBJECT lower, PURB urb, u32 timeout_ms) {
    if (lower == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(lower->StackSize + 1), FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, call_done, &done, TRUE, TRUE, TRUE);
    IoCallDriver(lower, irp);
    LARGE_INTEGER timeout;
    // A negative value is relative to now: 5000 ms becomes -50,000,000 units.
    timeout.QuadPart = -static_cast<LONGLONG>(timeout_ms) * kUnitsPerMs;
    NTSTATUS status;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE,
                              timeout_ms != USB_WAIT_FOREVER ? &timeout : nullptr) ==
        STATUS_TIMEOUT) {
        IoCancelIrp(irp);
        // Cancelling only asks for completion. Until it comes, the lower driver may still use the
        // IRP, the URB and the event, so this wait has no limit.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = STATUS_TIMEOUT;
    } else {
        status = irp->IoStatus.Status;
    }
    IoFreeIrp(irp);
    return status;
}

PVOID USB_ReadDescriptor(PDEVICE_OBJECT lower, u8 type, u32 size, ULONG tag, u32 timeout_ms,
                         NTSTATUS* status, u32* received) {
    PVOID descriptor = ExAllocatePoolWithTag(NonPagedPool, size, tag);
    PURB urb = USB_AllocateUrb(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), tag);
    // Both allocations are tried before the check, so either one may have to be undone; *status
    // and *received stay unwritten here.
    if (descriptor == nullptr || urb == nullptr) {
        if (descriptor != nullptr) {
            ExFreePoolWithTag(descriptor, tag);
        }
        if (urb != nullptr) {
            ExFreePoolWithTag(urb, tag);
        }
        return nullptr;
    }
    std::memset(descriptor, 0, size);
    // The macro presets the transfer length to `size`, so *received means something only when
    // *status reports success.
    UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0,
                                 descriptor, nullptr, size, nullptr);
    *status = USB_CallUSBD(lower, urb, timeout_ms);
    *received = urb->UrbControlDescriptorRequest.TransferBufferLength;
    ExFreePoolWithTag(urb, tag);
    return descriptor;
}

} // namespace isdnorva
