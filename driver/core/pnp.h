/* Adapter devices: add-device, the plug-and-play, power and shutdown
   dispatch of the adapter devices. */
#pragma once

#include "isdnorva.h"

namespace isdnorva {

NTSTATUS ISDNORVA_PnPAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
NTSTATUS ISDNORVA_PnPDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS ISDNORVA_PowerDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS ISDNORVA_ShutDown(PDEVICE_OBJECT device, PIRP irp);

} // namespace isdnorva
