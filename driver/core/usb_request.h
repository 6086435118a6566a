/* The synchronous requests that both USB transports of the driver send to
   the bus driver, the passive adapter's (driver/hw) and the terminal
   adapters' (driver/ta): one URB in a packet of its own, waited for within
   a time limit, and the descriptor read built on it. Each transport keeps
   its own pool tag and time limit and passes them in. */
#pragma once

#include "isdnorva.h"
#include "ntusb.h"

namespace isdnorva {

/* The time limit of a request waited for until it comes back. */
inline constexpr u32 USB_WAIT_FOREVER = 0;

/* A zeroed URB of `size` bytes from the non-paged pool under `tag`; null
   without memory. */
PURB USB_AllocateUrb(u32 size, ULONG tag);

/* Sends the URB to `lower` in a packet of its own and waits for it. A
   request that has not come back within timeout_ms is cancelled and waited
   for, and answers STATUS_TIMEOUT; without a device below the answer is
   STATUS_INVALID_DEVICE_STATE. The packet's event lives on the caller's
   stack, so every path waits for the completion. */
NTSTATUS USB_CallUSBD(PDEVICE_OBJECT lower, PURB urb, u32 timeout_ms);

/* Reads the device's descriptor of `type` (index 0) into a new zeroed block
   of `size` bytes from the pool under `tag`, its URB under the same tag.
   Answers the block, or null when the block or its URB cannot be had (then
   nothing was sent and nothing is left allocated). With a block, *status
   holds the request's status and *received the length the bus driver
   reports, and the caller frees the block under its tag whatever the
   status. */
PVOID USB_ReadDescriptor(PDEVICE_OBJECT lower, u8 type, u32 size, ULONG tag, u32 timeout_ms,
                         NTSTATUS* status, u32* received);

} // namespace isdnorva
