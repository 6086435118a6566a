/* Small services of the driver frame: the event-log writer. */
#pragma once

#include "isdnorva.h"

namespace isdnorva {

/* Event-log message ids of the driver's message table. */
enum : u32 {
    ORVA_EVENT_CREATE_DEVICE_FAIL = 0xC0070001,
    ORVA_EVENT_CARD_NOT_SUPPORTED = 0xC0070005,
};

/* Writes one event-log entry per 152-byte packet: the text (or none) in each,
   the dump dwords spread over as many packets as they need. */
void ErrorLogW(PVOID io_object, u32 message_id, NTSTATUS final_status, const WCHAR* text,
               const u32* dump, u32 dump_dwords);

} // namespace isdnorva
