/* The record decoder: one StatusRecord into display lines, by its type.
   B-channel data become a title and a hex dump, D-channel frames go to the
   D-channel decoder, CAPI messages become a command line and a hex dump,
   texts are expanded into the work buffer and cut into lines, and WAN
   traces are decoded field by field. Every field is read through Field*,
   which gives 0 for bytes the record does not hold. */
#include <cstring>

#include "lines.h"
#include "names.h"

namespace orva::logview {

namespace {

/* The category colours: thirteen values, set by InitDecoderColours. */
COLORREF dReceivedBody, dReceivedTitle, dSentBody, dSentTitle;
COLORREF b1Body, b1Title, b2Body, b2Title, capiBody, capiTitle;
COLORREF wanHighColour, wanLowBody, wanLowTitle;
constexpr COLORREF OTHER_BODY = 0x808080;
constexpr COLORREF OTHER_TITLE = 0xFFFFFF;

// The values of record->type that DecodeStatusRecord tells apart. The numbering has a gap at 4,
// and a type that is not listed here gets no decoder.
constexpr std::uint8_t LOGREC_CHANNEL_DATA = 1;
constexpr std::uint8_t LOGREC_CAPI = 2;
constexpr std::uint8_t LOGREC_STRING = 3;
constexpr std::uint8_t LOGREC_NDIS = 5;
constexpr std::uint8_t LOGREC_SYSTEM = 6;

// Bytes per dump line. B_DUMP_BYTES also sizes the hex buffer in DumpLines, so it has to stay the
// largest of the three dump widths.
constexpr int B_DUMP_BYTES = 32;
constexpr int CAPI_DUMP_BYTES = 16;
constexpr int WAN_DUMP_BYTES = 20;
constexpr int WAN_HEAD_BYTES = 16;
constexpr int TEXT_LINE_WRAP = 96;
constexpr int DISPLAY_LINE_CHARACTERS = 95;
constexpr int TAB_BLANKS = 5;
constexpr std::uint8_t CAPI_MANUFACTURER = 0xFF;
constexpr std::size_t CAPI_MANUFACTURER_CODE_OFFSET = 12;

/* The record's data, bounded by its stored length. */
struct Data {
    // Points into the record and owns nothing, so a Data must not outlive the record it was made
    // from.
    const std::uint8_t* bytes;
    std::uint32_t length;
};

// Reads a little-endian value of `width` bytes. A field that is only partly there counts as
// absent: with length 10, offset 8 and width 4, two bytes remain and the result is 0, not a
// half-read value.
std::uint32_t Field(const Data& d, std::uint32_t offset, int width) {
    // The offset is compared first because the subtraction is unsigned: with an offset beyond the
    // length it would wrap to a huge number and pass the width test.
    if (offset > d.length || d.length - offset < static_cast<std::uint32_t>(width)) {
        return 0;
    }
    std::uint32_t value = 0;
    // Goes from the last byte down, so the byte at the highest offset ends up most significant: 34
    // 12 gives 0x1234. Reading bytewise also spares the field any alignment.
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | d.bytes[offset + i];
    }
    return value;
}
std::uint32_t Field32(const Data& d, std::uint32_t offset) {
    return Field(d, offset, 4);
}
std::uint32_t Field16(const Data& d, std::uint32_t offset) {
    return Field(d, offset, 2);
}
std::uint32_t Field8(const Data& d, std::uint32_t offset) {
    return Field(d, offset, 1);
}

/* Fallback texts of the name lookups: a few buffers in turn, so that one
   line can name two unknown values. */
char* FallbackBuffer() {
    // The buffers are static and reused in rotation: a returned text holds until the fourth call
    // after it, which overwrites it. Callers must use or copy the text before then, and it must
    // fit 64 bytes with its terminator.
    static char buffers[4][64];
    static int next = 0;
    next = (next + 1) % 4;
    return buffers[next];
}

struct Colours {
    COLORREF body;
    COLORREF title;
};

// Tests bits, not equality, so a category with several bits set takes the colours of the first
// match in this order. Only the D-channel colours depend on the direction.
Colours CategoryColours(std::uint8_t category, std::uint8_t direction) {
    if (category & CATEGORY_D) {
        return direction != 0 ? Colours{dReceivedBody, dReceivedTitle}
                              : Colours{dSentBody, dSentTitle};
    }
    if (category & CATEGORY_B1) {
        return {b1Body, b1Title};
    }
    if (category & CATEGORY_B2) {
        return {b2Body, b2Title};
    }
    if (category & CATEGORY_CAPI) {
        return {capiBody, capiTitle};
    }
    if (category & CATEGORY_WAN_HIGH) {
        return {wanHighColour, wanHighColour};
    }
    if (category & CATEGORY_WAN_LOW) {
        return {wanLowBody, wanLowTitle};
    }
    return {OTHER_BODY, OTHER_TITLE};
}

/* The line head: the line number, then the time stamp in the body colour;
   sets the record's indentation. */
void LineHead(const StatusRecord* record, COLORREF body) {
    // The widths of the number and of the time stamp add up to the indentation, so that dump and
    // field lines start in the column where the title starts.
    const int numberWidth = EmitLineNumber(record->slot);
    char time[32];
    const int timeWidth = TimeStampText(RecordFileTime(record), time);
    SetIndent(numberWidth + timeWidth);
    Emit(time, body);
}

/* Dump lines of `perLine` bytes: the indentation and the hex text. */
void DumpLines(const std::uint8_t* data, int n, int perLine, bool words, COLORREF body) {
    // Room for the widest case, B_DUMP_BYTES single bytes: 32 * 3 characters and the terminator
    // make 97 of the 112 bytes. The word formats need less, as they write fewer blanks.
    char hex[B_DUMP_BYTES * 3 + 16];
    char text[FORMAT_OUTPUT_MAX];
    // A length of zero or less gives no line, and the loop stops as soon as the output is marked
    // cut. The last line takes what is left: 70 bytes at 32 per line make 32, 32 and 6.
    for (int at = 0; at < n && !output.cut; at += perLine) {
        const auto count = static_cast<std::uint16_t>(n - at < perLine ? n - at : perLine);
        if (words) {
            HexWords(data + at, hex, count, Monitor().dumpWidth);
        } else {
            HexBytes(data + at, hex, count);
        }
        FormatStatic(text, "%s%s", Indent(), hex);
        EmitLine(text, body);
    }
}

void DecodeChannelData(const StatusRecord* record, Colours c) {
    LineHead(record, c.body);
    char text[FORMAT_OUTPUT_MAX];
    // The title shows secondLength, while the dump below covers the `length` bytes held in the
    // record; the two are separate fields and need not agree.
    FormatStatic(text, "[B%d] %s%d BYTES ", record->category == CATEGORY_B1 ? 1 : 2,
                 record->direction != 0 ? "RX:  " : "TX:  ", record->secondLength);
    EmitLine(text, c.title);
    DumpLines(RecordData(record), record->length, B_DUMP_BYTES, true, c.body);
}

void DecodeCapi(const StatusRecord* record, Colours c) {
    // The offsets follow the CAPI message header: command at 4, subcommand at 5, message number at
    // 6, and the controller, PLCI or NCCI at 8. A message too short for a field shows it as 0.
    const Data d{RecordData(record), record->length};
    LineHead(record, c.body);
    const auto command = static_cast<std::uint8_t>(Field8(d, 4));
    char text[FORMAT_OUTPUT_MAX];
    FormatStatic(text, "%s%s", CapiCommandName(command),
                 CapiSubCommandSuffix(static_cast<std::uint8_t>(Field8(d, 5))));
    Emit(text, c.title);
    LineText line;
    TextClear(line);
    TextFormat(line, "--%.8lX  [%d]", Field32(d, 8), Field16(d, 6));
    // Only manufacturer messages carry a function code at offset 12; in other messages those bytes
    // are ordinary parameters and appear just in the dump.
    if (command == CAPI_MANUFACTURER) {
        const std::uint32_t code = Field32(d, CAPI_MANUFACTURER_CODE_OFFSET);
        const char* name = ManufacturerName(code);
        if (name != nullptr) {
            TextFormat(line, "%s", name);
        } else {
            TextFormat(line, " UNKNOWN MANU ID - %#08X", code);
        }
    }
    EmitLine(line.text, c.body);
    // Dumps the whole message from byte 0, so the header fields named above appear here again in
    // raw form.
    DumpLines(d.bytes, record->length, CAPI_DUMP_BYTES, false, c.body);
}

/* The work buffer of a text: the time stamp and the text with its tabs
   expanded, its text lines separated by newlines. */
char work[TEXT_WORK_SIZE];

void DecodeText(const StatusRecord* record, Colours c) {
    // System texts take the colour of their slot, so their category colours have no effect; string
    // records use the body colour of the category.
    const COLORREF colour =
        record->type == LOGREC_SYSTEM ? Monitor().slotColours[TableSlot(record->slot)] : c.body;
    const int numberWidth = EmitLineNumber(record->slot);
    std::memset(work, 0, sizeof work);
    // The time stamp goes into the work buffer ahead of the text, so it counts towards the columns
    // of the first text line, both for tabs and for cutting.
    int used = TimeStampText(RecordFileTime(record), work);
    SetIndent(numberWidth + used);
    // One byte stays free, so the zero fill above always leaves a terminator behind the text.
    const std::size_t limit = sizeof work - 1;
    bool cut = false;
    int lineStart = 0;
    const auto* text = reinterpret_cast<const char*>(RecordData(record));
    // The text ends at its stored length or at a zero byte, whichever comes first; it need not be
    // terminated.
    for (std::uint32_t i = 0; i < record->length && text[i] != 0; ++i) {
        const char ch = text[i];
        int blanks = 0;
        if (ch == '\t') {
            const int current = used - lineStart;
            // A tab is five blanks, not a jump to a tab stop, but it does not run past column 96:
            // at column 91 it gives 5 blanks, at column 93 it gives 3, and from column 96 on none.
            blanks = current + TAB_BLANKS > TEXT_LINE_WRAP
                         ? (current < TEXT_LINE_WRAP ? TEXT_LINE_WRAP - current : 0)
                         : TAB_BLANKS;
        }
        const std::size_t needs = ch == '\t' ? static_cast<std::size_t>(blanks) : 1;
        // Checked before anything is written, so a tab goes in with all its blanks or not at all,
        // and `used` never exceeds the limit.
        if (static_cast<std::size_t>(used) + needs > limit) {
            cut = true;
            break;
        }
        if (ch == '\t') {
            std::memset(work + used, ' ', static_cast<std::size_t>(blanks));
            used += blanks;
        } else {
            work[used++] = ch;
            if (ch == '\n') {
                // Tab columns count from here on for the next text line; the indentation that is
                // put before it on output is not included.
                lineStart = used;
            }
        }
    }
    /* Cut into display lines: 95 characters on the first, the indentation
       and 95 - W characters on every further one. */
    char piece[FORMAT_OUTPUT_MAX];
    int at = 0;
    bool first = true;
    while (at < used && !output.cut) {
        int end = at;
        while (end < used && work[end] != '\n') {
            ++end;
        }
        if (end == at && !first) {
            break; /* an empty text line ends the output */
        }
        int from = at;
        do {
            // Further lines lose the indentation from their room, so that they too end at 95
            // characters. With an indentation of 25, a text line of 200 characters is cut into 95,
            // 70 and 35.
            const int room =
                first ? DISPLAY_LINE_CHARACTERS : DISPLAY_LINE_CHARACTERS - output.indent;
            const int n = end - from < room ? end - from : room;
            int length = 0;
            if (!first) {
                length = FormatStatic(piece, "%s", Indent());
            }
            // Copied rather than formatted, because a piece has no terminator of its own in the
            // work buffer; one is added behind it.
            std::memcpy(piece + length, work + from, static_cast<std::size_t>(n));
            piece[length + n] = 0;
            EmitLine(piece, colour);
            first = false;
            from += n;
        } while (from < end && !output.cut);
        // Steps over the newline. If the text ends with one, `at` now equals `used` and the outer
        // loop ends without an extra empty line.
        at = end + 1;
        if (end == used) {
            break;
        }
    }
    // Comes after the loop so that the text which did fit is emitted before the output is marked
    // as cut.
    if (cut) {
        CutOutput();
    }
}

/* ---- WAN traces ---------------------------------------------------------- */

void StatusLine(const Data& d, std::uint32_t y, std::uint32_t z, COLORREF body) {
    char text[FORMAT_OUTPUT_MAX];
    // Signed on purpose of the test below: a record of 10 bytes gives -6, which is printed but not
    // dumped. A record of 40 bytes gives 24, dumped as lines of 20 and 4 bytes.
    const int dataLength = static_cast<int>(d.length) - WAN_HEAD_BYTES;
    FormatStatic(text, "%s%s - [%d][%d]", Indent(), NdisStatusName(y), z, dataLength);
    EmitLine(text, body);
    if (dataLength > 0) {
        DumpLines(d.bytes + WAN_HEAD_BYTES, dataLength, WAN_DUMP_BYTES, false, body);
    }
}

void FieldLine(COLORREF body, const char* format, std::uint32_t value) {
    char label[FORMAT_OUTPUT_MAX];
    char text[FORMAT_OUTPUT_MAX];
    // The label is formatted on its own first, so the caller's format needs no place for the
    // indentation.
    FormatStatic(label, format, value);
    FormatStatic(text, "%s%s", Indent(), label);
    EmitLine(text, body);
}

void TextLine(COLORREF body, const char* format, const char* value) {
    char label[FORMAT_OUTPUT_MAX];
    char text[FORMAT_OUTPUT_MAX];
    FormatStatic(label, format, value);
    FormatStatic(text, "%s%s", Indent(), label);
    EmitLine(text, body);
}

// The event is five 32-bit values: line handle, call handle, message and two parameters whose
// meaning depends on the message. A message without a case adds no lines, and since the caller
// dumps nothing for events, only the title is left then.
void TapiEventLines(const Data& event, COLORREF body) {
    const std::uint32_t lineHandle = Field32(event, 0);
    const std::uint32_t callHandle = Field32(event, 4);
    const std::uint32_t message = Field32(event, 8);
    const std::uint32_t first = Field32(event, 12);
    const std::uint32_t second = Field32(event, 16);
    switch (message) {
    case 2:
        TextLine(body, "%s", "Message             : LINE_CALLSTATE");
        FieldLine(body, "TAPI Line Handle    : %lX", lineHandle);
        FieldLine(body, "TAPI Call Handle    : %lX", callHandle);
        TextLine(body, "TAPI Call State     : %s", LineCallStateName(first));
        break;
    case 8:
        TextLine(body, "%s", "Message             : LINE_LINEDEVSTATE");
        FieldLine(body, "TAPI Line Handle    : %lX", lineHandle);
        FieldLine(body, "TAPI Call Handle    : %lX", callHandle);
        TextLine(body, "TAPI Dev State      : %s", LineDevStateName(first));
        break;
    case 500:
        TextLine(body, "%s", "Message             : LINE_NEWCALL");
        FieldLine(body, "TAPI Line Handle    : %lX", lineHandle);
        // For a new call the handles come from the parameters: the first is the link handle, the
        // second the call handle. The call handle field of the event itself is not shown.
        FieldLine(body, "Link Handle         : %lX", first);
        FieldLine(body, "TAPI Call Handle    : %lX", second);
        break;
    default:
        break;
    }
}

// Names the fields of the block behind the trace head. An unlisted status adds nothing here; the
// caller's status line and dump still show it.
void NdisStatusLines(const Data& block, std::uint32_t status, COLORREF body) {
    switch (status) {
    case 0x40010008:
        TextLine(body, "%s", "Message             : WAN LINE UP");
        FieldLine(body, "Link Speed          : %lX", Field32(block, 0));
        FieldLine(body, "Quality             : %lX", Field32(block, 4));
        // The only 16-bit field; bytes 10 and 11 are skipped, as the next field starts at offset
        // 12.
        FieldLine(body, "SendWindow          : %X", Field16(block, 8));
        FieldLine(body, "ConnectionWrapperID : %lX", Field32(block, 12));
        FieldLine(body, "NdisLinkHandle      : %lX", Field32(block, 16));
        FieldLine(body, "NdisLinkContext     : %lX", Field32(block, 20));
        break;
    case 0x40010009:
        TextLine(body, "%s", "Message             : WAN LINE DOWN");
        FieldLine(body, "NdisLinkContext     : %lX", Field32(block, 0));
        break;
    case 0x4001000A:
        TextLine(body, "%s", "Message             : WAN FRAGMENT");
        FieldLine(body, "NdisLinkContext     : %lX", Field32(block, 0));
        FieldLine(body, "Errors              : %lX", Field32(block, 4));
        break;
    default:
        break;
    }
}

} // namespace

void DecodeWanTrace(const StatusRecord* record, DisplayLine*, std::uint16_t*, COLORREF body,
                    COLORREF title) {
    // A trace starts with a head of four 32-bit values: the subtype and x, y and z, whose meaning
    // depends on the subtype. One switch picks the title from them, a second one picks the lines
    // below it.
    const Data d{RecordData(record), record->length};
    const std::uint32_t subType = Field32(d, 0);
    const std::uint32_t x = Field32(d, 4);
    const std::uint32_t y = Field32(d, 8);
    const std::uint32_t z = Field32(d, 12);
    // The block behind the 16-byte head. For a shorter record the pointer stops at the end of the
    // data and the length is 0, so the fields read from it come out as 0.
    const Data traceData{d.bytes + (d.length > WAN_HEAD_BYTES ? WAN_HEAD_BYTES : d.length),
                         d.length > WAN_HEAD_BYTES ? d.length - WAN_HEAD_BYTES : 0};
    LineHead(record, body);
    char text[FORMAT_OUTPUT_MAX];
    text[0] = 0;
    switch (subType) {
    case 1:
        FormatStatic(text, "NdisQueryInfo : %s", NdisOidName(x));
        break;
    case 2:
        FormatStatic(text, "NdisSetInfo   : %s", NdisOidName(x));
        break;
    case 3:
        FormatStatic(text, "TapiQueryInfo : %s", TapiOidName(x));
        break;
    case 4:
        FormatStatic(text, "TapiSetInfo   : %s", TapiOidName(x));
        break;
    case 5:
    case 7:
        FormatStatic(text, "TapiCallState : Cur - %s; New - %s", LineCallStateName(x),
                     LineCallStateName(y));
        break;
    case 6:
        FormatStatic(text, "TapiDevState : Cur - %s; New - %s", LineDevStateName(x),
                     LineDevStateName(y));
        break;
    case 8:
        FormatStatic(text, "TapiResetHandler");
        break;
    case 9:
        FormatStatic(text, "TapiCallTimerHandler : %s", LineCallStateName(x));
        break;
    case 10:
        FormatStatic(text, "IndicateTapiStatus : MiniportAdapterHandle = %lX", x);
        break;
    case 11:
        FormatStatic(text, "Link Allocate : TAPI Line Handle = %lX; Link = %lX", x, y);
        break;
    case 12:
        FormatStatic(text, "Link Release : TAPI Line Handle = %lX; Link = %lX", x, y);
        break;
    case 14:
        FormatStatic(text, "IndicateNdisStatus : Link = %lX", x);
        break;
    default:
        break; /* no title: the status line follows the time stamp */
    }
    if (text[0] != 0) {
        EmitLine(text, title);
    }
    switch (subType) {
    // The title already says everything for these subtypes, so no status line follows.
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 12:
        break;
    case 10:
        TapiEventLines(traceData, body);
        break;
    // The decoded fields come first, then the status line with the same block as a raw dump.
    case 14:
        NdisStatusLines(traceData, y, body);
        StatusLine(d, y, z, body);
        break;
    // Reached by subtypes 1 to 4, by 11 and by those without a title: y is shown as a status and z
    // as a number, followed by the dump.
    default:
        StatusLine(d, y, z, body);
        break;
    }
}

// Must run before the first record is decoded: until then these colours are zero, which is black.
// A COLORREF holds red in its lowest byte, so 0x008080 is dark yellow and 0x808000 is teal.
void InitDecoderColours() {
    dReceivedBody = 0x008000;
    dReceivedTitle = 0x00FF00;
    dSentBody = 0x008080;
    dSentTitle = 0x00FFFF;
    b1Body = 0x808080;
    b1Title = 0xFFFFFF;
    b2Body = 0x808080;
    b2Title = 0xFFFFFF;
    capiBody = 0x808000;
    capiTitle = 0xFFFF00;
    wanHighColour = 0x808080;
    wanLowBody = 0x800080;
    wanLowTitle = 0xFF00FF;
}

void DecodeStatusRecord(const StatusRecord* record, std::uint8_t* lineBuffer,
                        std::uint16_t* lineCount) {
    // The record is read in place, so it must be aligned and hold all `length` bytes behind its
    // header. BeginOutput has to come before any decoder runs, as they all write through the
    // shared output state.
    const Colours c = CategoryColours(record->category, record->direction);
    BeginOutput(lineBuffer, lineCount, c.body);
    switch (record->type) {
    case LOGREC_CHANNEL_DATA:
        // Here the category must equal CATEGORY_D exactly, whereas the colours are chosen by
        // testing its bit.
        if (record->category == CATEGORY_D) {
            DecodeDChannelFrame(record->slot, RecordData(record), record->direction, record->length,
                                RecordFileTime(record), lineBuffer, lineCount, c.body, c.title);
        } else {
            DecodeChannelData(record, c);
        }
        break;
    case LOGREC_CAPI:
        DecodeCapi(record, c);
        break;
    case LOGREC_STRING:
    case LOGREC_SYSTEM:
        DecodeText(record, c);
        break;
    case LOGREC_NDIS:
        DecodeWanTrace(record, output.line, lineCount, c.body, c.title);
        break;
    default:
        break;
    }
}

/* ---- Hex text -------------------------------------------------------------- */

void HexBytes(const std::uint8_t* data, char* out, std::uint16_t length) {
    // Writes three characters per byte and a terminator, so `out` needs 3 * length + 1 bytes. The
    // last byte keeps its blank too: 4F 0A gives "4F 0A ".
    static const char digits[] = "0123456789ABCDEF";
    for (std::uint16_t i = 0; i < length; ++i) {
        *out++ = digits[data[i] >> 4];
        *out++ = digits[data[i] & 0x0F];
        *out++ = ' ';
    }
    *out = 0;
}

void HexWords(const std::uint8_t* data, char* out, std::uint16_t length, std::uint32_t width) {
    // Width 2 groups four bytes, width 1 groups two, and any other width falls back to single
    // bytes.
    int size = width == 2 ? 4 : width == 1 ? 2 : 0;
    if (size == 0) {
        HexBytes(data, out, length);
        return;
    }
    const char* format = size == 4 ? "%.8X " : "%.4X ";
    for (int at = 0; at < length; at += size) {
        std::uint32_t word = 0;
        for (int i = size - 1; i >= 0; --i) {
            // Words are little-endian: 78 56 34 12 prints as 12345678. Bytes beyond the end count
            // as zero, so a rest of AA BB in a four-byte group prints as 0000BBAA and nothing
            // behind the data is read.
            word = word << 8 | (at + i < length ? data[at + i] : 0);
        }
        // FormatStatic returns the number of characters written, which moves `out` to the place of
        // the next word.
        out += FormatStatic(out, format, word);
    }
    *out = 0;
}

/* ---- Names ------------------------------------------------------------------- */

const char* CapiCommandName(std::uint8_t command) {
    const char* name = LookUp(CAPI_COMMANDS, command);
    return name != nullptr ? name : "UNKNOWN CAPI COMMAND";
}

const char* CapiSubCommandSuffix(std::uint8_t subCommand) {
    const char* name = LookUp(CAPI_SUB_COMMANDS, subCommand);
    return name != nullptr ? name : "";
}

const char* ManufacturerName(std::uint32_t code) {
    // Null for an unknown code is passed on; DecodeCapi then prints the code itself.
    return LookUp(MANUFACTURER_FUNCTIONS, code);
}

const char* NdisOidName(std::uint32_t oid) {
    if (const char* name = LookUp(NDIS_OIDS, oid)) {
        return name;
    }
    // Only an unknown value takes a fallback buffer; known names come straight from the table and
    // do not use up the rotation.
    char* text = FallbackBuffer();
    FormatStatic(text, "%s - %X", "OID_UNKNOWN", oid);
    return text;
}

const char* TapiOidName(std::uint32_t oid) {
    if (const char* name = LookUp(TAPI_OIDS, oid)) {
        return name;
    }
    char* text = FallbackBuffer();
    FormatStatic(text, "%s - %X", "OID_TAPI_UNKNOWN", oid);
    return text;
}

const char* NdisStatusName(std::uint32_t status) {
    if (const char* name = LookUp(NDIS_STATUSES, status)) {
        return name;
    }
    char* text = FallbackBuffer();
    FormatStatic(text, "UNKNOWN_STATUS-%.8x", status);
    return text;
}

const char* LineCallStateName(std::uint32_t state) {
    if (const char* name = LookUp(LINE_CALL_STATES, state)) {
        return name;
    }
    // DecodeWanTrace can name two unknown states in one title; each call takes its own buffer, so
    // the second does not overwrite the first.
    char* text = FallbackBuffer();
    FormatStatic(text, "UNKNOWN(%X)", state);
    return text;
}

const char* LineDevStateName(std::uint32_t state) {
    if (const char* name = LookUp(LINE_DEV_STATES, state)) {
        return name;
    }
    char* text = FallbackBuffer();
    FormatStatic(text, "UNKNOWN(%X)", state);
    return text;
}

} // namespace orva::logview
