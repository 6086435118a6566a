/*
 * Checks the counted-string routines by calling them directly and comparing status, byte length
 * and characters. No thread is started, but conversions that allocate their result take it from
 * the pool of the fixture's kernel and must give it back through the matching free call. Lengths
 * are in bytes, so the tests halve them to count characters.
 */
#include "kernel_fixture.h"

namespace orva::kernel::testing {
namespace {

class RtlTest : public KernelTest {};

// Points the string at `text` without copying, so `text` must outlive it and the result must not
// be freed. A null `text` gives length 0 and a null buffer.
UNICODE_STRING us(const char16_t* text) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

TEST_F(RtlTest, InitCountsBytesWithoutTheTerminator) {
    UNICODE_STRING s = us(u"\\Device\\ISDNORVA");
    // 16 characters of 2 bytes; the maximum adds 2 for the terminator.
    EXPECT_EQ(s.Length, 32);
    EXPECT_EQ(s.MaximumLength, 34);
    UNICODE_STRING empty = us(nullptr);
    EXPECT_EQ(empty.Length, 0);
    EXPECT_EQ(empty.Buffer, nullptr);
}

TEST_F(RtlTest, EqualAndCompareWithAndWithoutCase) {
    UNICODE_STRING a = us(u"IsdnOrva"), b = us(u"ISDNORVA"), c = us(u"ISDNORV");
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_FALSE(RtlEqualUnicodeString(&b, &c, TRUE));
    EXPECT_GT(RtlCompareUnicodeString(&b, &c, FALSE), 0);
    EXPECT_LT(RtlCompareUnicodeString(&c, &b, FALSE), 0);
    UNICODE_STRING up;
    ASSERT_EQ(RtlUpcaseUnicodeString(&up, &a, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(RtlEqualUnicodeString(&up, &b, FALSE));
    RtlFreeUnicodeString(&up);
}

TEST_F(RtlTest, UnicodeAnsiRoundTrip) {
    UNICODE_STRING source = us(u"Orva \u00e9\u4e00");
    ANSI_STRING ansi;
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &source, TRUE), STATUS_SUCCESS);
    // U+00E9 fits one byte, but U+4E00 has no ANSI form here and becomes '?', so the way back
    // cannot restore it.
    EXPECT_EQ(std::string(ansi.Buffer, ansi.Length), "Orva \xe9?");
    UNICODE_STRING back;
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&back, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(back.Buffer, back.Length / 2), u"Orva \u00e9?");
    RtlFreeAnsiString(&ansi);
    RtlFreeUnicodeString(&back);
    EXPECT_EQ(kernel.pool().blocks_in_use(), 0u);
    char small[4];
    ANSI_STRING fixed{0, sizeof small, small};
    // Four bytes hold three characters and the terminator; the call reports the overflow but still
    // leaves that cut, terminated text behind.
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&fixed, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(fixed.Buffer), "Orv");
}

TEST_F(RtlTest, StringToInteger) {
    // Base 0 takes the base from the prefix, or 10 without one. Digits end at the first character
    // that does not fit, so 12ab gives 12, and an empty string gives 0, both with success.
    struct Case {
        const char16_t* text;
        ULONG base;
        ULONG value;
    } cases[] = {
        {u"123", 10, 123},
        {u"  42", 0, 42},
        {u"0x1F", 0, 31},
        {u"1F", 16, 31},
        {u"-5", 10, static_cast<ULONG>(-5)},
        {u"0b101", 0, 5},
        {u"0o17", 0, 15},
        {u"12ab", 10, 12},
        {u"", 10, 0},
        {u"0004", 10, 4},
    };
    for (const Case& c : cases) {
        UNICODE_STRING s = us(c.text);
        ULONG value = 0xFFFF;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.value) << std::string(c.text, c.text + s.Length / 2).size();
    }
    UNICODE_STRING s = us(u"1");
    ULONG value;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 7, &value), STATUS_INVALID_PARAMETER);
}

TEST_F(RtlTest, IntegerToStringAndAppending) {
    WCHAR buffer[8];
    UNICODE_STRING s{0, sizeof buffer, buffer};
    ASSERT_EQ(RtlIntegerToUnicodeString(255, 16, &s), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"FF");
    ASSERT_EQ(RtlIntegerToUnicodeString(7, 10, &s), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"abc"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"7abc");
    // 7abc and defgh need 9 characters, 18 bytes, against 16 in the buffer; nothing is appended,
    // not even the part that fits.
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"defgh"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"7abc");
    UNICODE_STRING tiny{0, 2, buffer};
    EXPECT_EQ(RtlIntegerToUnicodeString(1234, 10, &tiny), STATUS_BUFFER_OVERFLOW);
    WCHAR copy_buffer[3];
    UNICODE_STRING copy{0, sizeof copy_buffer, copy_buffer};
    UNICODE_STRING long_source = us(u"truncated");
    RtlCopyUnicodeString(&copy, &long_source);
    EXPECT_EQ(copy.Length, 6); // as much as fits, in whole bytes
}

} // namespace
} // namespace orva::kernel::testing
