// The formatter against the table of what wsprintfA prints (the same table
// the Win32 check runs through the real wsprintfA under Wine).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "wsformat.h"
#include "wsformat_cases.h"

namespace orva::logview {
namespace {

using Formatter = int (*)(char*, const char*, ...);

int Call(Formatter format, char* out, const FormatCase& c) {
    const FormatArgument& a = c.first;
    const FormatArgument& b = c.second;
    if (a.isText && b.isText) {
        return format(out, c.format, a.text, b.text);
    }
    if (a.isText) {
        return format(out, c.format, a.text, b.number);
    }
    if (b.isText) {
        return format(out, c.format, a.number, b.text);
    }
    return format(out, c.format, a.number, b.number);
}

// Both ways of formatting: reading the format each time, and reading it
// once and keeping it (the second and third runs use what was kept).
TEST(FormatText, PrintsWhatWsprintfPrints) {
    for (const auto& [name, formatter] :
         {std::pair{"FormatText", &FormatText}, std::pair{"FormatStatic", &FormatStatic}}) {
        SCOPED_TRACE(name);
        for (int run = 0; run < 3; ++run) {
            for (const FormatCase& c : FORMAT_CASES) {
                char out[FORMAT_OUTPUT_MAX];
                std::memset(out, 'Z', sizeof out);
                const int count = Call(formatter, out, c);
                EXPECT_STREQ(out, c.text) << c.format;
                EXPECT_EQ(count, c.count) << c.format;
                EXPECT_EQ(out[count], 0) << c.format;
            }
        }
    }
}

TEST(FormatText, KeepsTo1023CharactersWhateverTheArgumentsHold) {
    const std::string longText(1100, 'a');
    char out[FORMAT_OUTPUT_MAX + 16];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(FormatText(out, "%s%d", longText.c_str(), 12), 1023);
    EXPECT_EQ(std::strlen(out), 1023u);
    EXPECT_EQ(out[FORMAT_OUTPUT_MAX], 'Z'); // nothing behind the NUL
    // Padding and zeros are cut at the same place.
    EXPECT_EQ(FormatText(out, "%s%2000d", "x", 5), 1023);
    EXPECT_EQ(FormatText(out, "%.2000d", 5), 1023);
    EXPECT_EQ(out[FORMAT_OUTPUT_MAX], 'Z');
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(FormatStatic(out, "%s%d", longText.c_str(), 12), 1023);
        EXPECT_EQ(FormatStatic(out, "%s%2000d", "x", 5), 1023);
        EXPECT_EQ(out[FORMAT_OUTPUT_MAX], 'Z');
    }
    // More conversions than a kept format holds: formatted all the same.
    const char* many = "%d%d%d%d%d%d%d%d%d%d%d%d%d%d";
    EXPECT_EQ(FormatStatic(out, many, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14), 19);
    EXPECT_STREQ(out, "1234567891011121314");
}

} // namespace
} // namespace orva::logview
