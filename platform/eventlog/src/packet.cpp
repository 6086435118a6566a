// The driver calls for error-log packets, and the decoding of a written
// packet. A packet is outside input: its sizes and offsets are checked against
// the size it was allocated with, and a fault is noted, never followed.
#include "nteventlog.h"
#include "orva/eventlog/eventlog.h"
#include "orva/kernel/kernel.h"

#include <fmt/format.h>

#include <cstring>

namespace orva::eventlog {
namespace {

constexpr ULONG kPacketTag = kernel::make_tag("IoEl");
// Header length up to the first dump byte. The size of the struct would not do, since it also
// counts the first DumpData word and any padding at the end.
constexpr std::size_t kDumpDataOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);

// Copies the bytes instead of casting the pointer, because StringOffset comes from the packet and
// may be odd, which would make a direct read misaligned. The caller checks the bounds.
template <typename T> T read_at(const std::uint8_t* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

void add_note(std::string& note, const std::string& sentence) {
    if (!note.empty()) {
        note += "; ";
    }
    note += sentence;
}

// Puts the high bits in the lead byte and six bits in each byte after it. U+20AC takes the
// three-byte form: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Converts UTF-16 code units to UTF-8; a lone surrogate becomes U+FFFD and
// makes the result false.
bool utf16_to_utf8(const std::u16string& in, std::string& out) {
    bool valid = true;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char16_t unit = in[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF) {
            // Each half of the pair carries ten bits above 0x10000: D83D DE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600.
            append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (in[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Only this one unit is consumed, so whatever follows a lone surrogate is still
            // decoded for itself.
            append_utf8(out, 0xFFFD);
            valid = false;
        } else {
            append_utf8(out, unit);
        }
    }
    return valid;
}

// Walks the strings one after another from the offset, each starting just behind the terminator of
// the one before. The walk ends at the first string that the packet's end cuts off, as nothing
// after it can be located.
void decode_strings(const std::uint8_t* bytes, std::size_t size, std::size_t count,
                    std::size_t offset, Entry& entry) {
    // An offset equal to the size passes here; the loop then finds no unit to read and notes all
    // the strings as missing.
    if (offset > size) {
        add_note(entry.note, fmt::format("StringOffset {} lies past the end of the {}-byte entry",
                                         offset, size));
        return;
    }
    std::size_t position = offset;
    for (std::size_t n = 0; n < count; ++n) {
        std::u16string text;
        bool terminated = false;
        // A whole unit must fit, so a single odd byte at the end of the packet is never read.
        while (position + sizeof(char16_t) <= size) {
            const auto unit = read_at<char16_t>(bytes, position);
            position += sizeof(char16_t);
            if (unit == u'\0') {
                terminated = true;
                break;
            }
            text += unit;
        }
        // Nothing was left to read for this string, so none is stored. With three strings
        // announced and one found, n is 1 and the note says 2 of the 3. A terminated empty string
        // does not come here: it is stored, which keeps the later insertion numbers in place.
        if (!terminated && text.empty()) {
            add_note(entry.note,
                     fmt::format("{} of the {} strings lie past the end of the {}-byte entry",
                                 count - n, count, size));
            return;
        }
        std::string utf8;
        if (!utf16_to_utf8(text, utf8)) {
            add_note(entry.note, fmt::format("string {} is not valid UTF-16", n + 1));
        }
        entry.strings.push_back(std::move(utf8));
        // The part that was read has already been stored, so a cut string still shows its
        // beginning in the log.
        if (!terminated) {
            add_note(entry.note, fmt::format("string {} is not terminated within the {}-byte entry",
                                             n + 1, size));
            if (n + 1 < count) {
                add_note(entry.note,
                         fmt::format("{} of the {} strings lie past the end of the entry",
                                     count - n - 1, count));
            }
            return;
        }
    }
}

} // namespace

Entry decode_packet(const void* packet, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(packet);
    Entry entry;
    // A header cut short keeps the fields it holds; the rest read as zero.
    IO_ERROR_LOG_PACKET header{};
    if (size < kDumpDataOffset) {
        add_note(entry.note, fmt::format("the {}-byte entry is shorter than the {}-byte header",
                                         size, kDumpDataOffset));
    }
    // The copy is bounded by the packet and by the header, whichever is shorter, and leaves the
    // dump out because its length is checked separately below.
    std::memcpy(&header, bytes, std::min(size, kDumpDataOffset));

    entry.message_id = static_cast<std::uint32_t>(header.ErrorCode);
    entry.major_function = header.MajorFunctionCode;
    entry.retry_count = header.RetryCount;
    entry.event_category = header.EventCategory;
    entry.unique_error_value = header.UniqueErrorValue;
    entry.final_status = header.FinalStatus;
    entry.packet_sequence = header.SequenceNumber;
    entry.io_control_code = header.IoControlCode;
    entry.device_offset = header.DeviceOffset.QuadPart;

    if (header.DumpDataSize > 0) {
        // The comparison comes before the subtraction because the sizes are unsigned and a short
        // packet would wrap to a huge room. With 8 bytes behind the header and a DumpDataSize of
        // 12, the fault is noted and 8 bytes are kept.
        const std::size_t room = size > kDumpDataOffset ? size - kDumpDataOffset : 0;
        std::size_t kept = header.DumpDataSize;
        if (kept > room) {
            add_note(entry.note,
                     fmt::format("DumpDataSize {} reaches past the end of the {}-byte entry; "
                                 "{} bytes kept",
                                 header.DumpDataSize, size, room));
            kept = room;
        }
        entry.dump_data.assign(bytes + kDumpDataOffset, bytes + kDumpDataOffset + kept);
    }
    if (header.NumberOfStrings > 0) {
        decode_strings(bytes, size, header.NumberOfStrings, header.StringOffset, entry);
    }
    return entry;
}

} // namespace orva::eventlog

namespace {

using orva::eventlog::EventLog;
using orva::kernel::Kernel;

void require_irql(Kernel& kernel, const char* call) {
    if (kernel.irql() > DISPATCH_LEVEL) {
        kernel.bug_check(orva::kernel::IRQL_NOT_LESS_OR_EQUAL,
                         std::string(call) + " was called above DISPATCH_LEVEL", kernel.irql(),
                         DISPATCH_LEVEL);
    }
}

// Looks the packet up by address alone, before its memory is read or freed, and removes the record
// in the same step. The record returned holds the size and source fixed at allocation.
EventLog::Pending take_packet(Kernel& kernel, PVOID entry, const char* call) {
    auto pending = EventLog::current().take_allocated(entry);
    if (!pending) {
        kernel.bug_check(orva::kernel::BAD_POOL_CALLER,
                         std::string(call) +
                             " was given a pointer that IoAllocateErrorLogEntry did not return, "
                             "or a packet already written or freed",
                         0x7, reinterpret_cast<ULONG_PTR>(entry));
    }
    return *pending;
}

} // namespace

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize, std::source_location Site) {
    Kernel& kernel = Kernel::current();
    require_irql(kernel, "IoAllocateErrorLogEntry");
    // Fetched ahead of the argument checks, so a machine without an event log is reported even for
    // a call that would return null.
    EventLog& log = EventLog::current();
    if (IoObject == nullptr || EntrySize > ERROR_LOG_MAXIMUM_SIZE) {
        return nullptr;
    }
    void* packet = kernel.pool().allocate(EntrySize, orva::eventlog::kPacketTag, Site.file_name(),
                                          Site.line());
    if (packet == nullptr) {
        return nullptr;
    }
    // Fields the driver leaves unset must decode as zero and not as old pool contents.
    std::memset(packet, 0, EntrySize);
    // The recorded size is the bound that decoding later relies on. The source is named now, while
    // the caller holds the object, so writing the packet does not need the object again.
    log.note_allocated(packet, {EntrySize, orva::eventlog::resolve_source(IoObject)});
    return packet;
}

void IoWriteErrorLogEntry(PVOID ElEntry) {
    Kernel& kernel = Kernel::current();
    require_irql(kernel, "IoWriteErrorLogEntry");
    EventLog::Pending pending = take_packet(kernel, ElEntry, "IoWriteErrorLogEntry");
    // Decoding copies everything out of the packet, so it has to come before the free.
    orva::eventlog::Entry entry = orva::eventlog::decode_packet(ElEntry, pending.size);
    kernel.pool().free(ElEntry, orva::eventlog::kPacketTag);
    entry.source = std::move(pending.source);
    entry.system_time = kernel.system_time();
    // Adding comes last because it throws when the database write fails; by then the packet is
    // already freed and its record gone, so nothing is left pending.
    EventLog::current().add(std::move(entry));
}

void IoFreeErrorLogEntry(PVOID ElEntry) {
    Kernel& kernel = Kernel::current();
    require_irql(kernel, "IoFreeErrorLogEntry");
    // The returned record is not needed, but taking it rejects a foreign or repeated pointer
    // before the pool sees it and keeps the count of pending packets right.
    take_packet(kernel, ElEntry, "IoFreeErrorLogEntry");
    kernel.pool().free(ElEntry, orva::eventlog::kPacketTag);
}
