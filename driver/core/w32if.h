/* The Win32 device interface: the dispatch routine of the control device,
   the CAPI alias device and the adapter devices for create, close, cleanup,
   read, write and device control, and the Win32 completion thread. */
#pragma once

#include "isdnorva.h"

namespace isdnorva {

NTSTATUS OnW32DeviceIoControl(PDEVICE_OBJECT device, PIRP irp);

} // namespace isdnorva
