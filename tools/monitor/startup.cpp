/* The monitor's start-up decisions; the model is told in startup.h. */
#include "startup.h"

#include <cstring>

namespace orva::monitor {

namespace {

/* The line colours by line number modulo 4: cyan, red, green, yellow
   (COLORREF, 0x00BBGGRR). */
constexpr Colour LINE_COLOURS[4] = {0xFFFF00, 0x0000FF, 0x00FF00, 0x00FFFF};
/* INFO bit 0: an adapter of the passive family. */
constexpr std::uint32_t INFO_PASSIVE = 0x01;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Moves `p` past the letter only on a match, so an absent letter leaves the position for the next
// test. `upper` must be a capital; the NUL at the line's end matches none, and `p` stays on it.
bool Letter(const char*& p, char upper) {
    if (*p == upper || *p == upper - 'A' + 'a') {
        ++p;
        return true;
    }
    return false;
}

} // namespace

// Each step takes its part from the front and leaves `p` at the rest, so the order of the tests is
// the order of the letters accepted. "nW 64" gives fresh, width 1 and size 120; in "Wn" the n
// comes too late, fails as a digit, and fresh stays false.
CommandLine ParseCommandLine(const char* line) {
    CommandLine result{false, false, 0, RECORD_SIZE_DEFAULT};
    const char* p = line != nullptr ? line : "";
    if (*p == '?') {
        result.usage = true;
        return result;
    }
    Letter(p, 'F');
    result.fresh = Letter(p, 'N');
    if (Letter(p, 'W')) {
        result.dumpWidth = 1;
    }
    if (Letter(p, 'L')) {
        result.dumpWidth = 2;
    }
    while (IsBlank(*p)) {
        ++p;
    }
    if (*p == 0) {
        return result;
    }
    std::uint32_t value = 0;
    for (const char* q = p; *q != 0; ++q) {
        // One character that is no digit, even a trailing blank, discards the whole number and
        // leaves the default size.
        if (*q < '0' || *q > '9') {
            return result;
        }
        value = value * 10 + static_cast<std::uint32_t>(*q - '0');
        // Held at 2041, the value reaches at most 20419 in the next step and cannot wrap, however
        // many digits follow: 5000 goes 5, 50, 500, 2041 and ends as 2040.
        if (value > RECORD_SIZE_MAX) {
            value = RECORD_SIZE_MAX + 1;
        }
    }
    result.recordSize = value < RECORD_SIZE_MIN   ? RECORD_SIZE_MIN
                        : value > RECORD_SIZE_MAX ? RECORD_SIZE_MAX
                                                  : value;
    return result;
}

void LoadLogOptions(MonitorContext* context, LogOptionSource& source) {
    // Filled first, because the rows from LOG_OPTION_STORED_ROWS up are not read below and an
    // instance whose key does not open is skipped.
    std::memset(context->logOptions, LOG_OPTION_DEFAULT, sizeof context->logOptions);
    for (std::uint8_t instance = 0; instance < kSlotCount; ++instance) {
        if (!source.Open(instance)) {
            continue;
        }
        for (int row = 0; row < LOG_OPTION_STORED_ROWS; ++row) {
            const std::uint32_t value = source.Read(LOG_OPTION_NAMES[row]).value_or(0);
            context->logOptions[row][instance] =
                static_cast<std::uint8_t>(value & LOG_OPTION_ROW_BITS);
        }
        source.Close();
    }
}

void EnumerateLines(MonitorContext* context, LineSource& source) {
    // Without a count the table of an earlier enumeration stays untouched.
    const std::optional<std::uint32_t> count = source.Count();
    if (!count) {
        return;
    }
    context->lineCount = *count < kMaxLines ? *count : static_cast<std::uint32_t>(kMaxLines);
    context->namedLineCount = 0;
    for (std::uint32_t line = 0; line < context->lineCount; ++line) {
        if (const std::optional<std::uint8_t> instance = source.Instance(line);
            instance && *instance < kSlotCount) {
            context->slotLines[*instance] = static_cast<std::uint8_t>(line + 1);
            context->slotColours[*instance] = LINE_COLOURS[line % 4];
        }
        // Cleared before the name is asked for, so that a line whose name is now empty or cannot
        // be read does not stay named from an earlier enumeration.
        context->lineNamed[line] = 0;
        char name[16] = {};
        if (source.Name(line, name)) {
            name[15] = 0;
            std::memcpy(context->lineNames[line], name, sizeof name);
            if (name[0] != 0) {
                context->lineNamed[line] = 1;
                ++context->namedLineCount;
            }
        }
        if (const std::optional<std::uint32_t> flags = source.Flags(line)) {
            context->lineFlags[line] = *flags;
            // Zeroed even for a passive adapter, which is not asked for its firmware, so that no
            // version from an earlier enumeration stays behind.
            std::memset(context->firmware[line], 0, sizeof context->firmware[line]);
            if ((*flags & INFO_PASSIVE) == 0) {
                source.Firmware(line, context->firmware[line]);
            }
        }
    }
}

bool SelectLine(MonitorContext* context, std::uint32_t line) {
    if (line >= kNoLine) {
        context->currentLine = kNoLine;
        return true;
    }
    if (line == context->currentLine) {
        return false;
    }
    context->currentLine = line;
    context->paneMap = 0;
    for (std::uint32_t p = 0; p < kPaneCount; ++p) {
        context->paneMap |= (p << 4 | line) << (8 * p);
        context->paneLines[p] = static_cast<std::uint8_t>(line);
        context->paneChannels[p] = static_cast<std::uint8_t>(p);
        // All panes show the same line, so one poll entry serves them and the others are marked
        // unused.
        context->pollLines[p] = p == 0 ? static_cast<std::uint8_t>(line) : kNoPollLine;
    }
    context->pollCount = 1;
    return true;
}

void ChooseCurrentLine(MonitorContext* context) {
    // The bound checks come first: currentLine may be 15, which must not index lineNamed.
    if (context->currentLine < kMaxLines && context->currentLine < context->lineCount &&
        context->lineNamed[context->currentLine] != 0) {
        return;
    }
    bool named = false;
    for (std::uint32_t line = 0; line < context->lineCount; ++line) {
        if (context->lineNamed[line] != 0) {
            SelectLine(context, line);
            named = true;
        }
    }
    if (!named) {
        SelectLine(context, kNoLine);
    }
}

} // namespace orva::monitor
