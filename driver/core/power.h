/* Power management of the adapter devices: the power dispatch, the device
   power requests the driver asks for while it holds a system power request,
   and the completion routines that finish them. The bookkeeping made when
   the adapter is added (capabilities, `device_power`, `sleep_state`) is
   ISDNORVA_InitPnPPower in pnp.h. */
#pragma once

#include "isdnorva.h"

#include "ntpnp.h"

namespace isdnorva {

NTSTATUS ISDNORVA_PowerDispatch(PDEVICE_OBJECT device, PIRP irp);

/* Records the new device state in the Card and, when the device leaves D0,
   stops the adapter's streams; `powering_up` is 1 for D0. States outside D0
   to D3 change nothing. */
NTSTATUS ISDNORVA_SetDevicePowerState(PDEVICE_OBJECT device, DEVICE_POWER_STATE state,
                                      u8* powering_up);

/* The completion routine of a device set-power D0 request on its way back
   from the lower driver; `card` is the Card. */
NTSTATUS ISDNORVA_PowerIrp_Complete(PDEVICE_OBJECT device, PIRP irp, PVOID card);

/* The completion of the device request the driver asked the power manager
   for; passes the held system request on. `card` is the Card. */
void ISDNORVA_PoRequestCompletion(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID card,
                                  PIO_STATUS_BLOCK status);

} // namespace isdnorva
