/* The cases where wsprintfA and C's printf part ways, and the plain forms
   the decoders use, with what wsprintfA prints (as measured under Wine).
   The native test runs them through FormatText; the Win32 check runs them
   through the real wsprintfA and through FormatText built with mingw-w64.
   Every case takes two arguments, each a number or a text; `count` is what
   the formatter returns, `text` the string up to its first NUL. */
#pragma once

namespace orva::logview {

struct FormatArgument {
    bool isText;
    int number;
    const char* text;
};

constexpr FormatArgument N(int number) {
    return {false, number, nullptr};
}
constexpr FormatArgument S(const char* text) {
    return {true, 0, text};
}

struct FormatCase {
    const char* format;
    FormatArgument first;
    FormatArgument second;
    const char* text;
    int count;
};

inline constexpr FormatCase FORMAT_CASES[] = {
    /* the hex prefix: every value, outside the width and the precision */
    {"%#08X", N(20), N(0), "0X00000014", 10},
    {"%#08X", N(0), N(0), "0X00000000", 10},
    {"%#08X", N(-2147483647 - 1), N(0), "0X80000000", 10},
    {"%#8X|", N(20), N(0), "      0X14|", 11},
    {"%-#8x|", N(20), N(0), "0x14      |", 11},
    {"%#X", N(0), N(0), "0X0", 3},
    {"%#5.3X|", N(10), N(0), "  0X00A|", 8},
    /* flags only in the order '-', '#', '0'; others print as the type */
    {"%#-8X|", N(20), N(0), "-8X|", 4},
    {"%0-5d|", N(5), N(0), "-5d|", 4},
    {"%+d", N(3), N(0), "+d", 2},
    {"% d", N(3), N(0), " d", 2},
    {"%q", N(1), N(0), "q", 1},
    {"%-05d|", N(5), N(0), "5    |", 6},
    /* the precision counts the sign and keeps the zero flag */
    {"%.2d", N(5), N(0), "05", 2},
    {"%.2d", N(-5), N(0), "-5", 2},
    {"%.3d", N(1234), N(0), "1234", 4},
    {"%08.3d", N(5), N(0), "00000005", 8},
    {"%12.10d|", N(-5), N(0), "  -000000005|", 13},
    {"%.0d", N(0), N(0), "0", 1},
    {"%05d", N(-3), N(0), "-0003", 5},
    /* %c of 0 ends the string but not the output */
    {"a%cb", N(0), N(0), "a", 3},
    {"a%cb", N('x'), N(0), "axb", 3},
    {"%3c|", N('a'), N(0), "  a|", 4},
    {"%05c|", N('a'), N(0), "    a|", 6},
    /* texts */
    {"%s", S(nullptr), N(0), "(null)", 6},
    {"%010s|", S("abc"), N(0), "       abc|", 11},
    {"%5.1s|", S("ab"), N(0), "    a|", 6},
    {"%-5s|", S("ab"), N(0), "ab   |", 6},
    /* sizes: every number is 32 bits */
    {"%hd", N(70000), N(0), "70000", 5},
    {"%lu", N(-294967296), N(0), "4000000000", 10},
    {"%ld", N(-294967296), N(0), "-294967296", 10},
    {"%u", N(-1), N(0), "4294967295", 10},
    {"%d", N(-2147483647 - 1), N(0), "-2147483648", 11},
    /* the forms of the decoders */
    {"#%.2d-", N(3), N(0), "#03-", 4},
    {"%.2d:%.3d", N(7), N(45), "07:045", 6},
    {"%.2X ", N(0xAB), N(0), "AB ", 3},
    {"%.4X ", N(0x1AB), N(0), "01AB ", 5},
    {"%.8X ", N(0x1AB), N(0), "000001AB ", 9},
    {"--%.8lX  [%d]", N(0x0101), N(42), "--00000101  [42]", 16},
    {"%lX", N(-1), N(0), "FFFFFFFF", 8},
    {"%2xH", N(5), N(0), " 5H", 3},
    {"%2xH", N(0x47), N(0), "47H", 3},
    {"UNKNOWN_STATUS-%.8x", N(-1073676268), N(0), "UNKNOWN_STATUS-c0010014", 23},
    {"%s - %X", S("OID_UNKNOWN"), N(0x1234), "OID_UNKNOWN - 1234", 18},
    {"%-4d Octets", N(12), N(0), "12   Octets", 11},
    {"%-3d|", N(5), N(0), "5  |", 4},
    {"%-5u|", N(65535), N(0), "65535|", 6},
    {"%1d%2d", N(1), N(3), "1 3", 3},
    {"%d%%", N(5), N(0), "5%", 2},
    {"abc%", N(0), N(0), "abc", 3},
};

} // namespace orva::logview
