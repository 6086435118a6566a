// Records for the log viewer's decoders and their lines read back: each
// line as its segments (colour and text), decoded from a line buffer of
// exactly the size the viewer gives, so that the sanitizers see any write
// past it. The time zone is UTC for every test that links this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logview.h"

namespace orva::logview::testing {

struct Segment {
    COLORREF colour;
    std::string text;
    bool operator==(const Segment&) const = default;
};
using Line = std::vector<Segment>;

// 12:34:56.789 UTC.
inline constexpr std::uint64_t TEST_TIME =
    (11644473600ull + 12 * 3600 + 34 * 60 + 56) * 10000000ull + 789 * 10000ull;
inline constexpr const char* TEST_TIME_TEXT = "12:34:56.789  ";

struct RecordHead {
    std::uint8_t type = 1;
    std::uint8_t category = CATEGORY_D;
    std::uint8_t slot = 0;
    std::uint8_t direction = 0;
    std::uint16_t secondLength = 0;
    std::uint64_t time = TEST_TIME;
};

// A StatusRecord with `data` behind its header.
std::vector<std::uint8_t> MakeRecord(const RecordHead& head, const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> Bytes(const std::string& text);
// a followed by b (written out, so that g++ 12 at -O2 sees no insert).
std::vector<std::uint8_t> Join(const std::vector<std::uint8_t>& a,
                               const std::vector<std::uint8_t>& b);

// The lines of a line buffer that holds `count` complete lines.
std::vector<Line> ReadLines(const std::uint8_t* buffer, std::uint16_t count);
// DecodeStatusRecord into a fresh buffer of LINE_BUFFER_SIZE bytes.
std::vector<Line> DecodeRecord(const std::vector<std::uint8_t>& record);
// A D-channel frame, received or sent, on slot 0.
std::vector<Line> DecodeFrame(const std::vector<std::uint8_t>& frame, std::uint8_t direction = 1);

// A text sink that appends what it is given to the std::string at `sink`.
bool Collect(void* sink, const char* text, std::size_t length);
std::string Text(const Line& line);
std::vector<std::string> Texts(const std::vector<Line>& lines);
// The lines' texts behind the first line's head (W characters), for
// comparing a decoded frame with its golden lines.
std::vector<std::string> Body(const std::vector<Line>& lines);

// Line numbers 1 to 16 and colours 0x1000 + slot for the 16 slots; dump width 0.
void UseTestMonitor(std::uint32_t dumpWidth = 0);

} // namespace orva::logview::testing
