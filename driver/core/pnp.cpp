/* FIXME: adapter devices and their plug-and-play and power requests. Until
   they exist no adapter is accepted, so no adapter device receives any of
   these requests; one that arrives is refused. */
#include "pnp.h"

namespace isdnorva {

namespace {

NTSTATUS refuse(PIRP irp) {
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NOT_SUPPORTED;
}

} // namespace

NTSTATUS ISDNORVA_PnPAddDevice(PDRIVER_OBJECT, PDEVICE_OBJECT) {
    return STATUS_NO_SUCH_DEVICE;
}

NTSTATUS ISDNORVA_PnPDispatch(PDEVICE_OBJECT, PIRP irp) {
    return refuse(irp);
}

NTSTATUS ISDNORVA_PowerDispatch(PDEVICE_OBJECT, PIRP irp) {
    return refuse(irp);
}

NTSTATUS ISDNORVA_ShutDown(PDEVICE_OBJECT, PIRP irp) {
    return refuse(irp);
}

} // namespace isdnorva
