/*
 * Builds status records in memory, runs them through DecodeStatusRecord and unpacks the resulting
 * line buffer into segments of colour and text. DecodeFrame wraps a frame with MakeRecord and
 * hands it to DecodeRecord; Texts and Body then reduce the lines to strings a test can compare.
 * The decoders are given one static MonitorContext, which UseTestMonitor fills, so a test calls
 * that before it decodes.
 */
#include "logview_test_support.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace orva::logview::testing {

namespace {

// Every test that links this decodes in UTC.
const bool utc = [] {
    // The 1 overwrites a TZ already set in the environment; tzset makes the C library take it up.
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

// SetDecoderMonitor gets its address, so it must outlive UseTestMonitor.
MonitorContext context{};

} // namespace

void UseTestMonitor(std::uint32_t dumpWidth) {
    for (std::size_t i = 0; i < SLOT_COUNT; ++i) {
        context.slotLines[i] = static_cast<std::uint8_t>(i + 1);
        context.slotColours[i] = static_cast<COLORREF>(0x1000 + i);
    }
    context.dumpWidth = dumpWidth;
    SetDecoderMonitor(&context);
    InitDecoderColours();
}

std::vector<std::uint8_t> MakeRecord(const RecordHead& fields,
                                     const std::vector<std::uint8_t>& data) {
    StatusRecord head{};
    head.sequence = 1;
    // The 64-bit time is stored as two halves, the low one first.
    head.timeStamp = {static_cast<std::uint32_t>(fields.time),
                      static_cast<std::uint32_t>(fields.time >> 32)};
    // Cut to 16 bits, so data must stay below 65536 octets. secondLength comes from the caller and
    // may differ.
    head.length = static_cast<std::uint16_t>(data.size());
    head.secondLength = fields.secondLength;
    head.direction = fields.direction;
    head.slot = fields.slot;
    head.category = fields.category;
    head.type = fields.type;
    std::vector<std::uint8_t> out(sizeof head);
    std::memcpy(out.data(), &head, sizeof head);
    return Join(out, data);
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> Join(const std::vector<std::uint8_t>& a,
                               const std::vector<std::uint8_t>& b) {
    // memcpy must not get a null pointer even for zero octets, and data() of an empty vector may
    // be null; hence the two tests below.
    std::vector<std::uint8_t> out(a.size() + b.size());
    if (!a.empty()) {
        std::memcpy(out.data(), a.data(), a.size());
    }
    if (!b.empty()) {
        std::memcpy(out.data() + a.size(), b.data(), b.size());
    }
    return out;
}

std::vector<Line> ReadLines(const std::uint8_t* buffer, std::uint16_t count) {
    std::vector<Line> out;
    const std::uint8_t* at = buffer;
    for (std::uint16_t i = 0; i < count; ++i) {
        const auto* line = reinterpret_cast<const DisplayLine*>(at);
        Line l;
        const std::uint8_t* segment = FirstSegment(line);
        for (int s = 0; s < line->segmentCount; ++s) {
            l.push_back({SegmentColour(segment), SegmentText(segment)});
            segment = NextSegment(segment);
        }
        out.push_back(std::move(l));
        // Lines have no stride: the next begins where the last segment of this one ends. Nothing
        // checks the buffer's end, so count must be right.
        at = segment;
    }
    return out;
}

std::vector<Line> DecodeRecord(const std::vector<std::uint8_t>& record) {
    // The record alone in its own block, so that a read past it is seen.
    auto copy = std::make_unique<std::uint8_t[]>(record.size());
    std::memcpy(copy.get(), record.data(), record.size());
    auto buffer = std::make_unique<std::uint8_t[]>(LINE_BUFFER_SIZE);
    // If the decoder left count untouched, the result would not pass for an empty one.
    std::uint16_t count = 0xFFFF;
    DecodeStatusRecord(reinterpret_cast<const StatusRecord*>(copy.get()), buffer.get(), &count);
    return ReadLines(buffer.get(), count);
}

std::vector<Line> DecodeFrame(const std::vector<std::uint8_t>& frame, std::uint8_t direction) {
    RecordHead head;
    head.direction = direction;
    head.secondLength = static_cast<std::uint16_t>(frame.size());
    return DecodeRecord(MakeRecord(head, frame));
}

std::string Text(const Line& line) {
    std::string out;
    for (const Segment& s : line) {
        out += s.text;
    }
    return out;
}

std::vector<std::string> Texts(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const Line& l : lines) {
        out.push_back(Text(l));
    }
    return out;
}

std::vector<std::string> Body(const std::vector<Line>& lines) {
    std::vector<std::string> out = Texts(lines);
    for (std::string& s : out) {
        // Shorter lines are kept whole, as substr throws when it starts past the end.
        s = s.size() >= 18 ? s.substr(18) : s;
    }
    return out;
}

bool Collect(void* sink, const char* text, std::size_t length) {
    static_cast<std::string*>(sink)->append(text, length);
    return true;
}

} // namespace orva::logview::testing
