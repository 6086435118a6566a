// The formatter against the table of what wsprintfA prints (the same table
// the Win32 check runs through the real wsprintfA under Wine).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "wsformat.h"
#include "wsformat_cases.h"

namespace orva::logview {
namespace {

int Call(char* out, const FormatCase& c) {
    const FormatArgument& a = c.first;
    const FormatArgument& b = c.second;
    if (a.isText && b.isText) {
        return FormatText(out, c.format, a.text, b.text);
    }
    if (a.isText) {
        return FormatText(out, c.format, a.text, b.number);
    }
    if (b.isText) {
        return FormatText(out, c.format, a.number, b.text);
    }
    return FormatText(out, c.format, a.number, b.number);
}

TEST(FormatText, PrintsWhatWsprintfPrints) {
    for (const FormatCase& c : FORMAT_CASES) {
        char out[FORMAT_OUTPUT_MAX];
        std::memset(out, 'Z', sizeof out);
        const int count = Call(out, c);
        EXPECT_STREQ(out, c.text) << c.format;
        EXPECT_EQ(count, c.count) << c.format;
        EXPECT_EQ(out[count], 0) << c.format;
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
}

} // namespace
} // namespace orva::logview
