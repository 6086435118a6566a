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
   and colour of each adapter instance, the dump width) is read from the
   MonitorContext given to SetDecoderMonitor.

   Outside input. Every length and offset here comes from a record the
   status file holds; a field that the stored bytes do not hold reads as 0,
   a text ends at the record's end, and a slot above 15 counts as slot 15. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "orva/monitor.h"

namespace orva::logview {

/* 0x00BBGGRR: Win32's COLORREF in the DLL, a u32 natively. */
using COLORREF = monitor::Colour;
static_assert(sizeof(COLORREF) == 4);

inline constexpr std::size_t LINE_BUFFER_SIZE = 8192;
inline constexpr std::size_t TEXT_WORK_SIZE = 4096;
inline constexpr std::size_t SLOT_COUNT = monitor::kSlotCount;
inline constexpr std::uint8_t LAST_SLOT = 15;

/* The cut line's text, behind the record's indentation. */
inline constexpr const char* CUT_LINE_TEXT =
    "*** cut: the record has more lines than the viewer holds";

/* ---- The status file's records and the monitor's shared block ---------- */

using monitor::MonitorContext;
using monitor::StatusRecord;
inline constexpr std::size_t STATUS_RECORD_HEAD_SIZE = sizeof(StatusRecord);
inline constexpr std::size_t STATUS_RING_SIZE = monitor::kStatusRingSize;

inline const std::uint8_t* RecordData(const StatusRecord* record) {
    return reinterpret_cast<const std::uint8_t*>(record) + STATUS_RECORD_HEAD_SIZE;
}
inline std::uint64_t RecordFileTime(const StatusRecord* record) {
    return static_cast<std::uint64_t>(record->timeStamp.high) << 32 | record->timeStamp.low;
}

/* Record categories (set by the status monitor). */
inline constexpr std::uint8_t CATEGORY_D = monitor::kCategoryD;
inline constexpr std::uint8_t CATEGORY_B1 = monitor::kCategoryB1;
inline constexpr std::uint8_t CATEGORY_B2 = monitor::kCategoryB2;
inline constexpr std::uint8_t CATEGORY_CAPI = monitor::kCategoryCapi;
inline constexpr std::uint8_t CATEGORY_WAN_HIGH = monitor::kCategoryCapiBulk;
inline constexpr std::uint8_t CATEGORY_WAN_LOW = monitor::kCategoryWan;
inline constexpr std::uint8_t CATEGORY_SYSTEM = monitor::kCategorySystem;

/* The block the decoders read the line numbers and colours of the slots
   and the dump width from (the monitor's, in the viewer). */
void SetDecoderMonitor(const MonitorContext* context);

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
void DecodeWanTrace(const StatusRecord* record, DisplayLine* line, std::uint16_t* lineCount,
                    COLORREF body, COLORREF title);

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
