/* The line builder: segments packed into the caller's line buffer, every
   write checked against the room left in it. */
#include "lines.h"

#include <cstring>

namespace orva::logview {

// Builds a record's display lines back to back in one caller-supplied buffer. BeginOutput must run
// first: it points the shared output state at the buffer, the line count and an empty first line.
// The Emit functions then append segments at the current line's write position, and EndLine counts
// the line and starts the next right behind it. When a segment does not fit, CutOutput writes one
// closing line and sets the cut flag, after which further emits do nothing. The helpers at the end
// choose the monitor settings and build time stamps and bounded text.
RecordOutput output{};

namespace {

std::uint8_t* LineBytes(DisplayLine* line) {
    return reinterpret_cast<std::uint8_t*>(line);
}

void StartLine(DisplayLine* line) {
    line->segmentCount = 0;
    line->writePosition = DISPLAY_LINE_HEAD_SIZE;
}

/* Writes the segment; the caller has checked the room. */
void PutSegment(DisplayLine* line, const char* text, std::size_t length, COLORREF colour) {
    std::uint8_t* at = LineBytes(line) + line->writePosition;
    at[0] = static_cast<std::uint8_t>(colour);
    at[1] = static_cast<std::uint8_t>(colour >> 8);
    at[2] = static_cast<std::uint8_t>(colour >> 16);
    at[3] = static_cast<std::uint8_t>(colour >> 24);
    std::memcpy(at + SEGMENT_HEAD_SIZE, text, length);
    at[SEGMENT_HEAD_SIZE + length] = 0;
    line->writePosition += static_cast<std::uint32_t>(SEGMENT_HEAD_SIZE + length + 1);
    line->segmentCount++;
}

} // namespace

bool AddSegment(DisplayLine* line, const char* text, COLORREF colour) {
    return AddSegmentOf(line, text, std::strlen(text), colour);
}

bool AddSegmentOf(DisplayLine* line, const char* text, std::size_t length, COLORREF colour) {
    const std::uint8_t* at = LineBytes(line) + line->writePosition;
    // A null end means BeginOutput has not run, so nothing is accepted. The position is compared
    // with the end before subtracting, because a negative distance cast to size_t would look like
    // a huge room.
    if (line->segmentCount == 255 || output.end == nullptr || at > output.end ||
        static_cast<std::size_t>(output.end - at) < SEGMENT_HEAD_SIZE + length + 1 + CUT_RESERVE) {
        return false;
    }
    PutSegment(line, text, length, colour);
    return true;
}

// The end is found by the text's terminator, not a stored length, so a text with a zero byte
// inside would make every later step of a walk land in the wrong place.
const std::uint8_t* NextSegment(const std::uint8_t* segment) {
    return segment + SEGMENT_HEAD_SIZE + std::strlen(SegmentText(segment)) + 1;
}

// The size reported is the segments' bytes plus one, so it is one more than DisplayLineSize gives
// for the same line. With start set, the head found behind the segments is reset, which wipes any
// line already there.
DisplayLine* NextDisplayLine(DisplayLine* line, std::uint32_t* size, bool start) {
    const std::uint8_t* segment = FirstSegment(line);
    std::uint32_t bytes = 1;
    for (int i = 0; i < line->segmentCount; ++i) {
        const std::uint8_t* next = NextSegment(segment);
        bytes += static_cast<std::uint32_t>(next - segment);
        segment = next;
    }
    if (size != nullptr) {
        *size = bytes;
    }
    auto* next = reinterpret_cast<DisplayLine*>(const_cast<std::uint8_t*>(segment));
    if (start) {
        StartLine(next);
    }
    return next;
}

// Besides measuring, this sets writePosition again from the segments actually present, so a later
// append lands directly behind the last one.
std::uint32_t DisplayLineSize(DisplayLine* line) {
    const std::uint8_t* segment = FirstSegment(line);
    for (int i = 0; i < line->segmentCount; ++i) {
        segment = NextSegment(segment);
    }
    const auto bytes = static_cast<std::uint32_t>(segment - FirstSegment(line));
    line->writePosition = static_cast<std::uint32_t>(DISPLAY_LINE_HEAD_SIZE + bytes);
    return bytes;
}

void BeginOutput(std::uint8_t* buffer, std::uint16_t* count, COLORREF body) {
    output.end = buffer + LINE_BUFFER_SIZE;
    output.line = reinterpret_cast<DisplayLine*>(buffer);
    output.count = count;
    output.cut = false;
    output.body = body;
    *count = 0;
    StartLine(output.line);
    SetIndent(0);
}

void SetIndent(int width) {
    if (width > INDENT_MAX) {
        width = INDENT_MAX;
    }
    output.indent = width;
    std::memset(output.blanks, ' ', sizeof output.blanks - 1);
    output.blanks[sizeof output.blanks - 1] = 0;
}

// Returns a tail of the blank run, so nothing is copied. The array holds 71 blanks and a zero;
// with an indent of 20 and 4 extra, the pointer starts at 71 - 24 = 47 and 24 blanks follow.
// SetIndent or BeginOutput must have filled the array before.
const char* Indent(int extra) {
    const int n = output.indent + extra;
    return output.blanks + (static_cast<int>(sizeof output.blanks) - 1 - n);
}

void TextIndent(LineText& t, int extra) {
    TextAppend(t, Indent(extra), static_cast<std::size_t>(output.indent + extra));
}

void Emit(const char* text, COLORREF colour) {
    EmitOf(text, std::strlen(text), colour);
}

void EmitOf(const char* text, std::size_t length, COLORREF colour) {
    if (output.cut) {
        return;
    }
    if (!AddSegmentOf(output.line, text, length, colour)) {
        CutOutput();
    }
}

void EmitFormattedV(COLORREF colour, int blanks, const char* format, std::va_list args) {
    if (output.cut) {
        return;
    }
    DisplayLine* line = output.line;
    std::uint8_t* at = LineBytes(line) + line->writePosition;
    /* The text may take the room left before the reserve, and at most a
       line text's 1023 characters; one more tells that it did not fit. */
    const std::size_t left = at < output.end ? static_cast<std::size_t>(output.end - at) : 0;
    // Asking for two bytes beyond the head and the reserve leaves a room of at least 1 below, so
    // the unsigned subtraction cannot wrap.
    if (line->segmentCount == 255 || left < SEGMENT_HEAD_SIZE + 2 + CUT_RESERVE) {
        CutOutput();
        return;
    }
    std::size_t room = left - SEGMENT_HEAD_SIZE - 1 - CUT_RESERVE;
    const bool bounded = room < FORMAT_OUTPUT_MAX - 1;
    if (!bounded) {
        room = FORMAT_OUTPUT_MAX - 1;
    }
    char* text = reinterpret_cast<char*>(at + SEGMENT_HEAD_SIZE);
    std::size_t length =
        static_cast<std::size_t>(blanks) < room ? static_cast<std::size_t>(blanks) : room;
    std::memset(text, ' ', length);
    std::size_t added = 0;
    /* room + 1 characters: the reserve behind holds the one too many. */
    FormatStaticInto(text + length, room + 2 - length, format, args, &added);
    length += added;
    // The write position has not moved yet, so the partial text is dropped and the cut line may
    // overwrite it. Where the character limit applied instead of the buffer, the text is merely
    // shortened and the record goes on.
    if (bounded && length > room) {
        CutOutput();
        return;
    }
    if (length > FORMAT_OUTPUT_MAX - 1) {
        length = FORMAT_OUTPUT_MAX - 1;
    }
    at[0] = static_cast<std::uint8_t>(colour);
    at[1] = static_cast<std::uint8_t>(colour >> 8);
    at[2] = static_cast<std::uint8_t>(colour >> 16);
    at[3] = static_cast<std::uint8_t>(colour >> 24);
    text[length] = 0;
    line->writePosition += static_cast<std::uint32_t>(SEGMENT_HEAD_SIZE + length + 1);
    line->segmentCount++;
}

// The new head is written without a check; it relies on the reserve that each accepted segment
// left behind it.
void EndLine() {
    if (output.cut) {
        return;
    }
    ++*output.count;
    /* The line ends at its write position: no need to walk its segments. */
    auto* next =
        reinterpret_cast<DisplayLine*>(LineBytes(output.line) + output.line->writePosition);
    StartLine(next);
    output.line = next;
}

void CutOutput() {
    if (output.cut) {
        return;
    }
    // A line that already has segments is kept and counted; an empty one is reused for the cut
    // line.
    if (output.line->segmentCount != 0) {
        EndLine();
    }
    char text[FORMAT_OUTPUT_MAX];
    const int n = FormatStatic(text, "%s%s", Indent(), CUT_LINE_TEXT);
    // Written without a room check, since this is what the reserve is kept for; going through Emit
    // could fail again for lack of room.
    PutSegment(output.line, text, static_cast<std::size_t>(n), output.body);
    EndLine();
    // Set last, because EndLine returns at once when the flag is set and the cut line would then
    // not be counted.
    output.cut = true;
}

namespace {
const MonitorContext* shared = nullptr;
} // namespace

// Only the pointer is kept, so the block must outlive its use here, and later changes to it are
// seen at once. Null brings back the defaults.
void SetDecoderMonitor(const MonitorContext* context) {
    shared = context;
}

namespace {
/* Before the monitor's block is given: no line numbers, white, byte dumps. */
const MonitorContext& NoMonitor() {
    static const MonitorContext none = [] {
        MonitorContext c{};
        for (COLORREF& colour : c.slotColours) {
            colour = 0xFFFFFF;
        }
        return c;
    }();
    return none;
}
} // namespace

const MonitorContext& Monitor() {
    return shared != nullptr ? *shared : NoMonitor();
}

// Each bit of the category must be allowed by the slot's row or be a system bit. With a row of
// 0x05, category 0x04 passes, while 0x06 passes only if 0x02 is a system bit. A category of 0
// passes.
bool RecordPassesRow(const std::uint8_t* optionRow, std::uint8_t slot, std::uint8_t category) {
    return (category & (optionRow[TableSlot(slot)] | CATEGORY_SYSTEM)) == category;
}

// A line number of 7 gives "#07-" and returns 4. The length is returned even when the output is
// already cut and nothing is written.
int EmitLineNumber(std::uint8_t slot) {
    const MonitorContext& m = Monitor();
    char text[16];
    const int n = FormatStatic(text, "#%.2d-", m.slotLines[TableSlot(slot)]);
    Emit(text, m.slotColours[TableSlot(slot)]);
    return n;
}

int TimeStampText(std::uint64_t fileTime, char* out) {
    /* The records of a ring come in bursts within a second: its local time
       is converted once, and only the milliseconds change. */
    static std::uint64_t cachedSecond = ~std::uint64_t{0};
    static RecordTime cached{};
    constexpr std::uint64_t TICKS_PER_SECOND = 10000000;
    constexpr std::uint64_t TICKS_PER_MILLISECOND = 10000;
    const std::uint64_t second = fileTime / TICKS_PER_SECOND;
    if (second != cachedSecond) {
        cached = RecordLocalTime(second * TICKS_PER_SECOND);
        cachedSecond = second;
    }
    // The remainder is cut, not rounded: 1234567 ticks past the second give 123 milliseconds.
    const int milliseconds = static_cast<int>(fileTime % TICKS_PER_SECOND / TICKS_PER_MILLISECOND);
    if (cached.hour < 0 || cached.hour > 99 || cached.minute < 0 || cached.minute > 99 ||
        cached.second < 0 || cached.second > 99) {
        return FormatStatic(out, "%.2d:%.2d:%.2d.%.3d  ", cached.hour, cached.minute, cached.second,
                            milliseconds);
    }
    /* "%.2d:%.2d:%.2d.%.3d  " of values that fit their digits, written out. */
    const auto two = [](char* at, int v) {
        at[0] = static_cast<char>('0' + v / 10);
        at[1] = static_cast<char>('0' + v % 10);
    };
    // The buffer needs at least 15 bytes here: 14 characters and the terminator.
    two(out, cached.hour);
    out[2] = ':';
    two(out + 3, cached.minute);
    out[5] = ':';
    two(out + 6, cached.second);
    out[8] = '.';
    out[9] = static_cast<char>('0' + milliseconds / 100);
    two(out + 10, milliseconds % 100);
    out[12] = ' ';
    out[13] = ' ';
    out[14] = 0;
    return 14;
}

void TextClear(LineText& t) {
    t.length = 0;
    t.text[0] = 0;
}

// What does not fit is silently dropped, and one byte stays for the terminator. The text must have
// been cleared first, as the room is worked out from its length.
void TextAppend(LineText& t, const char* piece, std::size_t n) {
    const std::size_t room = sizeof t.text - 1 - t.length;
    if (n > room) {
        n = room;
    }
    std::memcpy(t.text + t.length, piece, n);
    t.length += n;
    t.text[t.length] = 0;
}

void TextFormatV(LineText& t, const char* format, std::va_list args) {
    std::size_t added = 0;
    // The size passed includes the terminator's byte, so a full text still offers one byte and the
    // formatter is never given a size of zero.
    FormatStaticInto(t.text + t.length, sizeof t.text - t.length, format, args, &added);
    t.length += added;
}

void TextFormat(LineText& t, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    TextFormatV(t, format, args);
    va_end(args);
}

} // namespace orva::logview
