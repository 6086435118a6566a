/* FIXME: the device interface's requests and the Win32 completion thread's
   work; until they exist, handles can be opened and closed and every other
   request is refused. */
#include "w32if.h"

#include "threads.h"

namespace isdnorva {

namespace {

void ServeW32(CapiEntry* capi, NotifyNode* node) {
    ReleaseNode(capi, node);
}

} // namespace

NTSTATUS OnW32DeviceIoControl(PDEVICE_OBJECT, PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    const NTSTATUS status =
        major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP
            ? STATUS_SUCCESS
            : STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void W32_routine(PVOID context) {
    auto* capi = static_cast<CapiEntry*>(context);
    DriverThreadLoop(capi, &capi->w32_run, &capi->w32_queue, &capi->w32_event, &ServeW32);
}

} // namespace isdnorva
