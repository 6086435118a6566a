// The log viewer's formatter against the real wsprintfA: every case of the
// shared table goes through both, and both must print what the table says;
// a text of 1100 characters must come out cut to 1023 by both. Then a
// D-channel frame goes through the decoders as the DLL builds them, and its
// lines behind the time stamp must be the native ones. Prints one line per
// difference and "OK" at the end when there is none.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "logview.h"
#include "wsformat.h"
#include "wsformat_cases.h"

namespace {

using orva::logview::FORMAT_CASES;
using orva::logview::FormatArgument;
using orva::logview::FormatText;

// Calls `f` with the case's two arguments, each as the number or text it is.
template <typename F>
int Call(F f, char* out, const char* format, FormatArgument a, FormatArgument b) {
    if (a.isText && b.isText) {
        return f(out, format, a.text, b.text);
    }
    if (a.isText) {
        return f(out, format, a.text, b.number);
    }
    if (b.isText) {
        return f(out, format, a.number, b.text);
    }
    return f(out, format, a.number, b.number);
}

int Real(char* out, const char* format, auto... args) {
    return wsprintfA(out, format, args...);
}
int Ours(char* out, const char* format, auto... args) {
    return FormatText(out, format, args...);
}

int failures = 0;

void Check(const char* who, const char* format, const char* got, int gotCount, const char* text,
           int count) {
    if (std::strcmp(got, text) != 0 || gotCount != count) {
        std::printf("%s \"%s\": \"%s\" (%d), expected \"%s\" (%d)\n", who, format, got, gotCount,
                    text, count);
        ++failures;
    }
}

} // namespace

int main() {
    for (const auto& c : FORMAT_CASES) {
        char real[1100];
        char ours[1100];
        const int realCount =
            Call([](char* o, const char* f, auto... a) { return Real(o, f, a...); }, real, c.format,
                 c.first, c.second);
        const int oursCount =
            Call([](char* o, const char* f, auto... a) { return Ours(o, f, a...); }, ours, c.format,
                 c.first, c.second);
        Check("wsprintfA", c.format, real, realCount, c.text, c.count);
        Check("FormatText", c.format, ours, oursCount, c.text, c.count);
    }
    // The cap: 1023 characters and the NUL, whatever the arguments hold.
    static char longText[1101];
    std::memset(longText, 'a', 1100);
    char real[1100];
    char ours[1100];
    wsprintfA(real, "%s%d", longText, 12);
    FormatText(ours, "%s%d", longText, 12);
    if (std::strlen(real) != 1023 || std::strcmp(real, ours) != 0) {
        std::printf("cap: wsprintfA %u characters, FormatText %u\n",
                    static_cast<unsigned>(std::strlen(real)),
                    static_cast<unsigned>(std::strlen(ours)));
        ++failures;
    }
    // A received SETUP's first lines, behind the line number and time stamp.
    using namespace orva::logview;
    static MonitorContext monitor{};
    monitor.slotLines[0] = 1;
    SetDecoderMonitor(&monitor);
    InitDecoderColours();
    const unsigned char frame[] = {0x02, 0x81, 0x06, 0x0E, 0x08, 0x01,
                                   0x81, 0x05, 0x08, 0x02, 0x80, 0x90};
    static unsigned char lines[LINE_BUFFER_SIZE];
    std::uint16_t count = 0;
    DecodeDChannelFrame(0, frame, 1, sizeof frame, 0x01D9ABCD12345678ull, lines, &count, 0x008000,
                        0x00FF00);
    const char* const expected[] = {
        "Net C SAPI=0    TEI=64  INFO  P=0 NR=7   NS=3  ",
        "Dest  PD=Q.931  CR=0X01               SETUP               ",
        " 1    00001000  INFORMATION ELEMENT : Cause",
        " 2    00000010  IE Length           : 2    Octets",
        " 3    1-------  Extension Bit       : Not Continued",
        "      -00-----  Coding Standard     : CCITT",
        "      ---0----  Spare               :",
        "      ----0000  Location            : User",
        " 4    1-------  Extension Bit       : Not Continued",
        "      -001----  Cause Class         : Normal Event Class 1",
        "      ----0000  Cause Value         : Normal call clearing",
    };
    const unsigned char* at = lines;
    if (count != sizeof expected / sizeof expected[0]) {
        std::printf("decoded %u lines, expected %u\n", count,
                    static_cast<unsigned>(sizeof expected / sizeof expected[0]));
        ++failures;
    }
    for (unsigned i = 0; i < count && i < sizeof expected / sizeof expected[0]; ++i) {
        const auto* line = reinterpret_cast<const DisplayLine*>(at);
        char text[2048] = "";
        const unsigned char* segment = FirstSegment(line);
        for (int s = 0; s < line->segmentCount; ++s) {
            std::strcat(text, SegmentText(segment));
            segment = NextSegment(segment);
        }
        at = segment;
        if (std::strlen(text) < 18 || std::strcmp(text + 18, expected[i]) != 0) {
            std::printf("line %u: \"%s\"\n", i, text);
            ++failures;
        }
    }
    std::printf("%u cases\n", static_cast<unsigned>(sizeof FORMAT_CASES / sizeof FORMAT_CASES[0]));
    if (failures == 0) {
        std::printf("OK\n");
    }
    return failures == 0 ? 0 : 1;
}
