/* The event-log writer. A packet is the 44-byte header (the packet record
   up to and including its first dump dword), the dump bytes that fit, and
   the text right behind them, all within the 152 bytes the system's event
   log accepts per entry. A text too long to leave room for dump data is cut,
   so that a long dump still makes progress packet by packet. */
#include "util.h"

#include "regutil.h"

#include <cstdint>

namespace isdnorva {

namespace {

constexpr u32 PACKET_HEADER = 44;
constexpr u32 PACKET_MAX = 152;
constexpr u32 DUMP_OFFSET = offsetof(IO_ERROR_LOG_PACKET, DumpData);

u32 round4(u32 n) {
    return (n + 3) & ~3u;
}

} // namespace

void ErrorLogW(PVOID io_object, u32 message_id, NTSTATUS final_status, const WCHAR* text,
               const u32* dump, u32 dump_dwords) {
    /* Counted in 64 bits so that no dword count can wrap the byte count. */
    std::uint64_t dump_bytes = dump != nullptr ? 4 * static_cast<std::uint64_t>(dump_dwords) : 0;
    u32 text_chars = text != nullptr ? wcs_length(text) : 0;
    /* Keep at least one dump dword per packet when there is dump data. */
    const u32 text_room = PACKET_MAX - PACKET_HEADER - (dump_bytes > 0 ? 4 : 0);
    if (text != nullptr && round4(2 * (text_chars + 1)) > text_room) {
        text_chars = text_room / 2 - 1;
    }
    const u32 text_bytes = text != nullptr ? round4(2 * (text_chars + 1)) : 0;
    const u8* next_dump = reinterpret_cast<const u8*>(dump);
    do {
        const std::uint64_t wanted = PACKET_HEADER + text_bytes + dump_bytes;
        const u32 size = wanted > PACKET_MAX ? PACKET_MAX : static_cast<u32>(wanted);
        const u32 this_dump = size - PACKET_HEADER - text_bytes;
        auto* packet = static_cast<IO_ERROR_LOG_PACKET*>(
            IoAllocateErrorLogEntry(io_object, static_cast<UCHAR>(size)));
        if (packet != nullptr) {
            packet->MajorFunctionCode = 0;
            packet->RetryCount = 0;
            packet->DumpDataSize = static_cast<USHORT>(this_dump);
            packet->NumberOfStrings = text != nullptr ? 1 : 0;
            packet->EventCategory = 0;
            packet->ErrorCode = static_cast<NTSTATUS>(message_id);
            packet->UniqueErrorValue = 0;
            packet->FinalStatus = final_status;
            packet->SequenceNumber = 0;
            u8* at = reinterpret_cast<u8*>(packet) + DUMP_OFFSET;
            if (this_dump > 0) {
                RtlCopyMemory(at, next_dump, this_dump);
            }
            if (text != nullptr) {
                packet->StringOffset = static_cast<USHORT>(DUMP_OFFSET + this_dump);
                auto* string = reinterpret_cast<WCHAR*>(at + this_dump);
                RtlCopyMemory(string, text, 2 * text_chars);
                string[text_chars] = 0;
            }
            IoWriteErrorLogEntry(packet);
        }
        next_dump += this_dump;
        dump_bytes -= this_dump;
    } while (dump_bytes > 0);
}

} // namespace isdnorva
