/*
 * Tests the conversions between C++ values and the raw bytes of registry values, and between
 * UTF-16 and UTF-8. Most tests walk a table that pairs literal input with the expected result, and
 * stream the case name or input so that a failure identifies its row. Conversions that can fail
 * return a result whose status() is compared first; it is dereferenced only where success is
 * expected.
 */
#include "support.hpp"

#include <orva/registry/text.hpp>
#include <orva/registry/value.hpp>

#include <gtest/gtest.h>

namespace orva::registry {
namespace {

struct EncodeCase {
    const char* name;
    Bytes actual;
    Bytes expected;
};

TEST(ValueEncoding, ProducesTheBytesWindowsHolds) {
    const std::vector<std::u16string> two{u"a", u"bc"};
    const std::vector<std::u16string> none;
    // Strings are UTF-16 little-endian with a terminating NUL, so U+20AC gives AC 20 00 00. In a
    // multi string each string has its own NUL and one more ends the list: "a", "bc" takes 4 + 6 +
    // 2 = 12 bytes. An empty list is that last NUL alone.
    const EncodeCase cases[] = {
        {"string", encode_string(u"AB"), bytes({0x41, 0, 0x42, 0, 0, 0})},
        {"empty string", encode_string(u""), bytes({0, 0})},
        {"string beyond Latin-1", encode_string(u"\u20AC"), bytes({0xAC, 0x20, 0, 0})},
        {"multi string", *encode_multi_string(two),
         bytes({0x61, 0, 0, 0, 0x62, 0, 0x63, 0, 0, 0, 0, 0})},
        {"empty multi string", *encode_multi_string(none), bytes({0, 0})},
        {"dword", encode_dword(0x12345678), bytes({0x78, 0x56, 0x34, 0x12})},
        {"big-endian dword", encode_dword_big_endian(0x12345678), bytes({0x12, 0x34, 0x56, 0x78})},
        {"qword", encode_qword(0x0102030405060708), bytes({8, 7, 6, 5, 4, 3, 2, 1})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

TEST(ValueEncoding, MultiStringRefusesStringsThatWouldEndTheList) {
    // An empty string would put its NUL right after the one ending "a", which a reader takes for
    // the end of the list, losing "b".
    const std::vector<std::u16string> with_empty{u"a", u"", u"b"};
    // The explicit length keeps the embedded NUL; without it the constructor would stop there and
    // yield just "a".
    const std::vector<std::u16string> with_nul{std::u16string(u"a\0b", 3)};
    EXPECT_EQ(encode_multi_string(with_empty).status(), Status::InvalidParameter);
    EXPECT_EQ(encode_multi_string(with_nul).status(), Status::InvalidParameter);
}

TEST(ValueDecoding, StringsReadAsAProgramReadsThem) {
    struct Case {
        const char* name;
        Bytes data;
        Status status;
        std::u16string text;
    };
    // Stored data need not be terminated, so the end of the data also ends the string. Three bytes
    // cannot be split into 16-bit units and give BadData, whereas no data at all is a valid empty
    // string.
    const Case cases[] = {
        {"terminated", bytes({0x41, 0, 0, 0}), Status::Ok, u"A"},
        {"no terminating NUL", bytes({0x41, 0, 0x42, 0}), Status::Ok, u"AB"},
        {"stops at the first NUL", bytes({0x41, 0, 0, 0, 0x42, 0, 0, 0}), Status::Ok, u"A"},
        {"no data", bytes({}), Status::Ok, u""},
        {"odd length", bytes({0x41, 0, 0}), Status::BadData, u""},
    };
    for (const auto& c : cases) {
        auto text = decode_string(c.data);
        EXPECT_EQ(text.status(), c.status) << c.name;
        // The text column of a BadData row is a placeholder and is not compared.
        if (text) {
            EXPECT_EQ(*text, c.text) << c.name;
        }
    }
}

TEST(ValueDecoding, MultiStrings) {
    using List = std::vector<std::u16string>;
    struct Case {
        const char* name;
        Bytes data;
        Status status;
        List strings;
    };
    // Either terminator may be missing: in 61 00 00 00 62 00 the data runs out after "b", which
    // still counts as a string. An empty string ends the list even when more data follows.
    const Case cases[] = {
        {"well formed", bytes({0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}), Status::Ok, {u"a", u"b"}},
        {"missing list terminator",
         bytes({0x61, 0, 0, 0, 0x62, 0, 0, 0}),
         Status::Ok,
         {u"a", u"b"}},
        {"missing string terminator", bytes({0x61, 0, 0, 0, 0x62, 0}), Status::Ok, {u"a", u"b"}},
        {"stops at an empty string",
         bytes({0x61, 0, 0, 0, 0, 0, 0x62, 0, 0, 0}),
         Status::Ok,
         {u"a"}},
        {"single NUL", bytes({0, 0}), Status::Ok, {}},
        {"no data", bytes({}), Status::Ok, {}},
        {"odd length", bytes({0x61, 0, 0}), Status::BadData, {}},
    };
    for (const auto& c : cases) {
        auto strings = decode_multi_string(c.data);
        EXPECT_EQ(strings.status(), c.status) << c.name;
        if (strings) {
            EXPECT_EQ(*strings, c.strings) << c.name;
        }
    }
}

TEST(ValueDecoding, NumbersNeedTheirExactSize) {
    EXPECT_EQ(*decode_dword(bytes({0x78, 0x56, 0x34, 0x12})), 0x12345678u);
    EXPECT_EQ(*decode_dword_big_endian(bytes({0x12, 0x34, 0x56, 0x78})), 0x12345678u);
    EXPECT_EQ(*decode_qword(bytes({8, 7, 6, 5, 4, 3, 2, 1})), 0x0102030405060708u);
    // Sizes on both sides of the required four bytes, and none at all: longer data is refused, not
    // cut down.
    for (const Bytes& wrong : {bytes({}), bytes({1, 2, 3}), bytes({1, 2, 3, 4, 5})}) {
        EXPECT_EQ(decode_dword(wrong).status(), Status::BadData) << wrong.size();
        EXPECT_EQ(decode_dword_big_endian(wrong).status(), Status::BadData) << wrong.size();
    }
    // Four bytes would make a valid dword, but a qword needs eight and is not widened from fewer.
    EXPECT_EQ(decode_qword(bytes({1, 2, 3, 4})).status(), Status::BadData);
}

TEST(ValueType, NamesOfWindowsTypesOnly) {
    EXPECT_EQ(type_name(ValueType::Sz), "REG_SZ");
    EXPECT_EQ(type_name(ValueType::MultiSz), "REG_MULTI_SZ");
    EXPECT_EQ(type_name(ValueType::DwordBigEndian), "REG_DWORD_BIG_ENDIAN");
    EXPECT_EQ(type_name(ValueType::Qword), "REG_QWORD");
    // Numbers without a name give nullopt, so callers must handle a type they cannot print.
    EXPECT_EQ(type_name(static_cast<ValueType>(12)), std::nullopt);
    EXPECT_EQ(type_name(static_cast<ValueType>(0xFFFFFFFF)), std::nullopt);
}

TEST(Utf8, RoundTripsEveryPlane) {
    // One character for each UTF-8 length: 1 + 2 + 3 + 4 = 10 bytes. U+1F600 is a surrogate pair
    // in UTF-16, which must be joined into one four-byte sequence, not encoded as two halves.
    const std::u16string text = u"A\u00E4\u20AC\U0001F600";
    const std::string utf8 = to_utf8(text);
    EXPECT_EQ(utf8, "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(*from_utf8(utf8), text);
}

TEST(Utf8, RefusesMalformedInput) {
    const char* cases[] = {
        "\x80",             // continuation without lead
        "\xC0\x80",         // overlong NUL
        "\xE2\x82",         // truncated
        "\xED\xA0\x80",     // surrogate
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xFF",             // no such lead
        "a\xC3(",           // bad continuation
    };
    // Each case is passed as a C string, so the truncated one simply ends after two of its three
    // bytes.
    for (const char* c : cases) {
        EXPECT_EQ(from_utf8(c).status(), Status::BadData) << c;
    }
}

TEST(Utf8, UnpairedSurrogatesBecomeReplacementCharacters) {
    const std::u16string text{u'a', char16_t{0xD800}, u'b', char16_t{0xDC00}};
    // Each lone surrogate becomes U+FFFD, EF BF BD, so such text does not survive a round trip.
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // \xBD escape.
    EXPECT_EQ(to_utf8(text), "a\xEF\xBF\xBD"
                             "b\xEF\xBF\xBD");
}

} // namespace
} // namespace orva::registry
