/* The log viewer's decoders: one StatusRecord of the status file in, the
   coloured display lines of the viewer out. Portable code: no windows.h,
   so that the same sources build natively (tests, fuzzing, benchmarks) and
   with mingw-w64 into ORVALOG.DLL.

   Output. The caller hands DecodeStatusRecord a line buffer of
   LINE_BUFFER_SIZE bytes. Lines lie in it back to back, each a DisplayLine
   header (u32 write position, counted from the line's first byte; u8
   segment count) and its segments (u32 COLORREF, NUL-terminated text).
   Every write checks the room left: a record whose lines would not fit
   ends with one marked cut line, and so does a text whose expansion would
   not fit the work buffer of TEXT_WORK_SIZE bytes.

   State. The decoders keep the state of the record being decoded in
   module-level variables (the current line, the line count, the colours,
   the frame's remaining octets): they are not reentrant, and only the
   viewer's reader thread calls them. What the monitor shares (line number
   and colour of each adapter instance, the dump width) is read through the
   MonitorView given to SetDecoderMonitor.

   Outside input. Every length and offset here comes from a record the
   status file holds; a field that the stored bytes do not hold reads as 0,
   a text ends at the record's end, and a slot above 15 counts as slot 15. */
#pragma once

#include <cstddef>
#include <cstdint>

namespace orva::logview {

using COLORREF = std::uint32_t; /* 0x00BBGGRR */

inline constexpr std::size_t LINE_BUFFER_SIZE = 8192;
inline constexpr std::size_t TEXT_WORK_SIZE = 4096;
inline constexpr std::size_t SLOT_COUNT = 16;
inline constexpr std::uint8_t LAST_SLOT = 15;

/* The cut line's text, behind the record's indentation. */
inline constexpr const char* CUT_LINE_TEXT =
    "*** cut: the record has more lines than the viewer holds";

/* ---- Status file record (file format, little-endian) ------------------ */

inline constexpr std::size_t STATUS_RECORD_HEAD_SIZE = 20;
inline constexpr std::size_t STATUS_RING_SIZE = 0x40000;

#pragma pack(push, 1)
struct StatusRecord {
    std::int32_t sequence;      /* -1: wrap marker */
    std::uint64_t timeStamp;    /* FILETIME, UTC */
    std::uint16_t length;       /* data bytes stored */
    std::uint16_t secondLength; /* per type, see the decoders */
    std::uint8_t direction;     /* type 1: 1 received, 0 sent */
    std::uint8_t slot;          /* adapter instance; 15 for driver-wide texts */
    std::uint8_t category;
    std::uint8_t type; /* LogRecordType */
    /* length bytes of data follow */
};
#pragma pack(pop)
static_assert(sizeof(StatusRecord) == STATUS_RECORD_HEAD_SIZE);
static_assert(offsetof(StatusRecord, timeStamp) == 4);
static_assert(offsetof(StatusRecord, length) == 12);
static_assert(offsetof(StatusRecord, secondLength) == 14);
static_assert(offsetof(StatusRecord, direction) == 16);
static_assert(offsetof(StatusRecord, slot) == 17);
static_assert(offsetof(StatusRecord, category) == 18);
static_assert(offsetof(StatusRecord, type) == 19);

inline const std::uint8_t* RecordData(const StatusRecord* record) {
    return reinterpret_cast<const std::uint8_t*>(record) + STATUS_RECORD_HEAD_SIZE;
}

/* Record categories (set by the status monitor). */
inline constexpr std::uint8_t CATEGORY_D = 0x01;
inline constexpr std::uint8_t CATEGORY_B1 = 0x02;
inline constexpr std::uint8_t CATEGORY_B2 = 0x04;
inline constexpr std::uint8_t CATEGORY_CAPI = 0x08;
inline constexpr std::uint8_t CATEGORY_WAN_HIGH = 0x10;
inline constexpr std::uint8_t CATEGORY_WAN_LOW = 0x20;
inline constexpr std::uint8_t CATEGORY_SYSTEM = 0x80;

/* ---- What the monitor shares with the decoders ------------------------- */

struct MonitorView {
    const std::uint8_t* slotLines;  /* [16]: line + 1 of each instance, 0 none */
    const COLORREF* slotColours;    /* [16]: line-number colour of each instance */
    const std::uint32_t* dumpWidth; /* 0 bytes, 1 16-bit words, 2 32-bit words */
};
void SetDecoderMonitor(const MonitorView& view);

/* A slot byte from a record, as an index of the 16-entry tables. */
constexpr std::uint8_t TableSlot(std::uint8_t slot) {
    return slot > LAST_SLOT ? LAST_SLOT : slot;
}

/* The filter rule of the option rows: every category bit of the record
   must be enabled for its slot; system and monitor texts always pass. */
bool RecordPassesRow(const std::uint8_t* optionRow, std::uint8_t slot, std::uint8_t category);

/* ---- Local time (the platform's seam) ----------------------------------- */

struct RecordTime {
    int hour;
    int minute;
    int second;
    int milliseconds;
};
/* The record's FILETIME as local time: FileTimeToLocalFileTime and
   FileTimeToSystemTime in the DLL, the C library's localtime natively. */
RecordTime RecordLocalTime(std::uint64_t fileTime);

/* ---- Line builder -------------------------------------------------------- */

#pragma pack(push, 1)
struct DisplayLine {
    std::uint32_t writePosition; /* from the line's first byte */
    std::uint8_t segmentCount;
    /* segments follow */
};
#pragma pack(pop)
inline constexpr std::size_t DISPLAY_LINE_HEAD_SIZE = 5;
inline constexpr std::size_t SEGMENT_HEAD_SIZE = 4;

/* A segment as it lies in the buffer: u32 colour, then the text. */
inline COLORREF SegmentColour(const std::uint8_t* segment) {
    return static_cast<COLORREF>(segment[0] | segment[1] << 8 | segment[2] << 16 |
                                 static_cast<std::uint32_t>(segment[3]) << 24);
}
inline const char* SegmentText(const std::uint8_t* segment) {
    return reinterpret_cast<const char*>(segment + SEGMENT_HEAD_SIZE);
}
inline const std::uint8_t* FirstSegment(const DisplayLine* line) {
    return reinterpret_cast<const std::uint8_t*>(line) + DISPLAY_LINE_HEAD_SIZE;
}

/* Appends a segment to `line`; false, and nothing written, when the line
   buffer of the record being decoded has no room for it. */
bool AddSegment(DisplayLine* line, const char* text, COLORREF colour);
DisplayLine* NextDisplayLine(DisplayLine* line, std::uint32_t* size, bool start);
const std::uint8_t* NextSegment(const std::uint8_t* segment);
std::uint32_t DisplayLineSize(DisplayLine* line);

void HexBytes(const std::uint8_t* data, char* out, std::uint16_t length);
void HexWords(const std::uint8_t* data, char* out, std::uint16_t length, std::uint32_t width);

/* ---- Record decoder ------------------------------------------------------- */

void InitDecoderColours();
/* `lineBuffer` holds LINE_BUFFER_SIZE bytes; `record` its header and
   record->length data bytes. */
void DecodeStatusRecord(const StatusRecord* record, std::uint8_t* lineBuffer,
                        std::uint16_t* lineCount);

const char* NdisOidName(std::uint32_t oid);
const char* TapiOidName(std::uint32_t oid);
const char* NdisStatusName(std::uint32_t status);
const char* LineCallStateName(std::uint32_t state);
const char* LineDevStateName(std::uint32_t state);
const char* CapiCommandName(std::uint8_t command);
const char* CapiSubCommandSuffix(std::uint8_t subCommand);
/* The MANUFACTURER function's name, or 0 for a code without one. */
const char* ManufacturerName(std::uint32_t code);

/* ---- D-channel decoder ------------------------------------------------------ */

void DecodeDChannelFrame(std::uint8_t slot, const std::uint8_t* frame, std::uint8_t direction,
                         std::uint16_t storedLength, std::uint64_t timeStamp,
                         std::uint8_t* lineBuffer, std::uint16_t* lineCount, COLORREF body,
                         COLORREF title);

/* The name of a Q.931 message type as the message line prints it, or 0. */
const char* Q931MessageName(std::uint8_t type);

} // namespace orva::logview
