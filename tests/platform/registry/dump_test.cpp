/*
 * Pins the exact text that the registry dump produces, first for one value's type and bytes, then
 * for a whole key subtree. A table hands format_value_data a type and a byte string per row, while
 * the subtree test fills a store held in memory and compares the complete output, so a change in
 * spacing, order or escaping fails it. Lookups that cannot be dumped are checked by their status
 * instead.
 */
#include "support.hpp"

#include <orva/registry/dump.hpp>
#include <orva/registry/store.hpp>

#include <gtest/gtest.h>

namespace orva::registry {
namespace {

// Quoted text appears where the bytes have exactly the shape the type's encoding gives; other data
// falls back to hex so that nothing is lost. For REG_SZ that means one terminator: 41 00 has none,
// 41 00 00 00 00 00 has one too many, and 41 00 00 is not a whole number of code units.
TEST(FormatValueData, TextOnlyWhereTheTextGivesBackTheBytes) {
    const std::vector<std::u16string> list{u"S0", u"a\"b"};
    struct Case {
        ValueType type;
        Bytes data;
        const char* text;
    };
    // REG_LINK text carries no terminator, unlike REG_SZ. For REG_MULTI_SZ, 00 00 alone is the
    // empty list, but 61 00 00 00 lacks the terminator that closes the list and stays hex. A lone
    // surrogate has no UTF-8 form, so it is written as an escape.
    const Case cases[] = {
        {ValueType::Sz, encode_string(u"Orva"), "REG_SZ \"Orva\""},
        {ValueType::Sz, encode_string(u""), "REG_SZ \"\""},
        {ValueType::Sz, bytes({'A', 0}), "REG_SZ 41 00"},
        {ValueType::Sz, bytes({'A', 0, 0, 0, 0, 0}), "REG_SZ 41 00 00 00 00 00"},
        {ValueType::Sz, bytes({'A', 0, 0}), "REG_SZ 41 00 00"},
        {ValueType::Sz, encode_string(u"a\\b\"c\td"), "REG_SZ \"a\\\\b\\\"c\\u{0009}d\""},
        {ValueType::Sz, encode_string(u"\u00C4\u20AC"), "REG_SZ \"\xC3\x84\xE2\x82\xAC\""},
        {ValueType::Sz, encode_string(std::u16string{u'x', char16_t{0xD800}}),
         "REG_SZ \"x\\u{D800}\""},
        {ValueType::ExpandSz, encode_string(u"%Root%"), "REG_EXPAND_SZ \"%Root%\""},
        {ValueType::Link, to_utf16le(u"\\Registry\\A"), "REG_LINK \"\\\\Registry\\\\A\""},
        {ValueType::MultiSz, *encode_multi_string(list), "REG_MULTI_SZ \"S0\" \"a\\\"b\""},
        {ValueType::MultiSz, bytes({0, 0}), "REG_MULTI_SZ (empty list)"},
        {ValueType::MultiSz, bytes({'a', 0, 0, 0}), "REG_MULTI_SZ 61 00 00 00"},
        {ValueType::Dword, encode_dword(0xAB), "REG_DWORD 0x000000AB"},
        {ValueType::Dword, bytes({1, 2}), "REG_DWORD 01 02"},
        {ValueType::DwordBigEndian, bytes({0x12, 0x34, 0x56, 0x78}),
         "REG_DWORD_BIG_ENDIAN 0x12345678"},
        {ValueType::Qword, encode_qword(0x1122334455667788), "REG_QWORD 0x1122334455667788"},
        {ValueType::Binary, bytes({0x00, 0x0F, 0xAB}), "REG_BINARY 00 0F AB"},
        {ValueType::Binary, bytes({}), "REG_BINARY (no data)"},
        {ValueType::None, bytes({}), "REG_NONE (no data)"},
        {static_cast<ValueType>(0x4000), bytes({7}), "type(0x00004000) 07"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_value_data(c.type, c.data), c.text);
    }
}

TEST(Dump, SubtreeAsStableText) {
    auto opened = Store::open_in_memory();
    ASSERT_TRUE(opened.ok());
    Store& store = *opened;
    const KeyId orva =
        store.create_key(u"\\Registry\\Machine\\Software\\Orva", {.parents = Parents::Create})->id;
    // The empty name is the key's default value, which the dump prints as @ without quotes.
    ASSERT_EQ(store.set_string(orva, u"", u"Orva ISDN"), Status::Ok);
    ASSERT_EQ(store.set_dword(orva, u"Type", 1), Status::Ok);
    const std::vector<std::u16string> lines{u"S0", u"S1"};
    ASSERT_EQ(store.set_multi_string(orva, u"Lines", lines), Status::Ok);
    ASSERT_EQ(store.set_binary(orva, u"Key", bytes({1, 2, 0xAB})), Status::Ok);
    // Made before 0000 on purpose: the expected text lists 0000 first, so subkeys come out sorted,
    // while values keep the order in which they were set.
    const KeyId second = store.create_key(orva, u"0001", {.class_name = u"Net"})->id;
    ASSERT_EQ(store.set_dword(second, u"N", 2), Status::Ok);
    ASSERT_TRUE(store.create_key(orva, u"0000").ok());
    ASSERT_TRUE(store.create_key(orva, u"0000\\Deep").ok());
    ASSERT_TRUE(store.create_key(orva, u"Run", {.volatility = Volatility::Volatile}).ok());
    // A sibling outside the dumped subtree, which must not show up in the expected text.
    ASSERT_TRUE(store.create_key(u"\\Registry\\Machine\\Software\\Other").ok());

    const std::string expected = "\\Registry\\Machine\\Software\\Orva\n"
                                 "  @ = REG_SZ \"Orva ISDN\"\n"
                                 "  \"Type\" = REG_DWORD 0x00000001\n"
                                 "  \"Lines\" = REG_MULTI_SZ \"S0\" \"S1\"\n"
                                 "  \"Key\" = REG_BINARY 01 02 AB\n"
                                 "\\Registry\\Machine\\Software\\Orva\\0000\n"
                                 "\\Registry\\Machine\\Software\\Orva\\0000\\Deep\n"
                                 "\\Registry\\Machine\\Software\\Orva\\0001  class \"Net\"\n"
                                 "  \"N\" = REG_DWORD 0x00000002\n"
                                 "\\Registry\\Machine\\Software\\Orva\\Run  (volatile)\n";
    EXPECT_EQ(*dump(store, orva), expected);
    // The path may use a Win32 root and another case; the output still shows the stored spelling.
    EXPECT_EQ(*dump(store, u"HKLM\\SOFTWARE\\orva"), expected);
    EXPECT_EQ(*dump(store, u"\\Registry\\Machine\\Software\\Orva"), expected);

    EXPECT_EQ(dump(store, u"HKLM\\Software\\Missing").status(), Status::NotFound);
    EXPECT_EQ(dump(store, u"HKXX\\Software").status(), Status::InvalidName);
    const auto root = dump(store, store.root());
    ASSERT_TRUE(root.ok());
    // The 30 characters are 2 for the root line, 10 for \Registry and 18 for \Registry\Machine,
    // newlines included.
    EXPECT_EQ(root->substr(0, 30), "\\\n\\Registry\n\\Registry\\Machine\n");
}

// A key id outlives its key, and the dump then reports KeyDeleted rather than NotFound.
TEST(Dump, DeletedKey) {
    auto store = Store::open_in_memory();
    ASSERT_TRUE(store.ok());
    const KeyId key = store->create_key(u"\\Registry\\Machine\\Gone")->id;
    ASSERT_EQ(store->delete_key(key), Status::Ok);
    EXPECT_EQ(dump(*store, key).status(), Status::KeyDeleted);
}

} // namespace
} // namespace orva::registry
