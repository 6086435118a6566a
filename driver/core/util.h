/* Small services of the driver frame: the event-log writer. */
#pragma once

#include "isdnorva.h"
#include "orva/eventlog_messages.h"

namespace isdnorva {

/* Writes one event-log entry per 152-byte packet: the text (or none) in each,
   the dump dwords spread over as many packets as they need. */
void ErrorLogW(PVOID io_object, u32 message_id, NTSTATUS final_status, const WCHAR* text,
               const u32* dump, u32 dump_dwords);

} // namespace isdnorva
