/*
 * Checks the rules for registry names: how code units are upcased, how names compare, how long
 * they may be, and how paths are split and Win32 roots translated. The tests are mostly tables of
 * input and expected result, and they need no store because the functions work on strings alone.
 * Upcasing is the base of the comparison, so an error in the first test can also upset the order
 * checked in the second.
 */
#include "support.hpp"

#include <orva/registry/names.hpp>
#include <orva/registry/text.hpp>

#include <gtest/gtest.h>

namespace orva::registry {
namespace {

TEST(Upcase, FoldsTheDocumentedRanges) {
    struct Case {
        char16_t unit;
        char16_t upper;
    };
    // The rows sit at the edges of the folded ranges. U+00F7 lies among folded letters but stays,
    // and U+00FF maps out of its block to U+0178. In the U+0100 block the lower case letter is the
    // odd one up to U+0137, the even one from U+013A to U+0148, odd again from U+014B and even
    // from U+017A, so a single parity test would not do.
    const Case cases[] = {
        {u'a', u'A'},           {u'z', u'Z'},           {u'A', u'A'},
        {u'[', u'['},           {u'`', u'`'},           {u'{', u'{'},
        {u'\u00E0', u'\u00C0'}, {u'\u00FE', u'\u00DE'}, {u'\u00F7', u'\u00F7'},
        {u'\u00FF', u'\u0178'}, {u'\u00DF', u'\u00DF'}, {u'\u00B5', u'\u00B5'},
        {u'\u0101', u'\u0100'}, {u'\u0100', u'\u0100'}, {u'\u0131', u'\u0131'},
        {u'\u0130', u'\u0130'}, {u'\u0133', u'\u0132'}, {u'\u0138', u'\u0138'},
        {u'\u013A', u'\u0139'}, {u'\u0148', u'\u0147'}, {u'\u0149', u'\u0149'},
        {u'\u014B', u'\u014A'}, {u'\u0177', u'\u0176'}, {u'\u0178', u'\u0178'},
        {u'\u017A', u'\u0179'}, {u'\u017E', u'\u017D'}, {u'\u017F', u'\u017F'},
        {u'\u03B1', u'\u0391'}, {u'\u03C2', u'\u03C2'}, {u'\u03C3', u'\u03A3'},
        {u'\u03CB', u'\u03AB'}, {u'\u0430', u'\u0410'}, {u'\u044F', u'\u042F'},
        {u'\u0451', u'\u0401'}, {u'\u045F', u'\u040F'}, {char16_t{0xD800}, char16_t{0xD800}},
    };
    for (const auto& c : cases) {
        // The casts make a mismatch print as numbers, which also works for the lone surrogate.
        EXPECT_EQ(static_cast<unsigned>(upcase(c.unit)), static_cast<unsigned>(c.upper))
            << std::hex << static_cast<unsigned>(c.unit);
    }
}

TEST(CompareNames, OrdersByUpcasedCodeUnits) {
    // Upcasing, not lowercasing: 'a' becomes 0x41 and sorts before '_'
    // (0x5F), where a lowercasing comparison would put it after.
    EXPECT_LT(compare_names(u"a", u"_"), 0);
    // Upcased this is 0x41 against 0x42; the raw units 0x61 and 0x42 would give the opposite
    // order.
    EXPECT_LT(compare_names(u"a", u"B"), 0);
    // The first units are equal once upcased, so the shorter name sorts first.
    EXPECT_LT(compare_names(u"A", u"ab"), 0);
    // U+00E4 becomes U+00C4, which is still above 'Z' (0x5A): the order is by code unit, not by
    // alphabet.
    EXPECT_GT(compare_names(u"\u00E4", u"Z"), 0);
    EXPECT_EQ(compare_names(u"Services", u"SERVICES"), 0);
    EXPECT_TRUE(names_equal(u"\u00C4rger", u"\u00E4RGER"));
    EXPECT_FALSE(names_equal(u"Key", u"Key2"));
}

// Keys and values differ in more than length. An empty value name is the default value and a
// backslash is an ordinary character in it, whereas a key name needs at least one unit and cannot
// hold the path separator.
TEST(Names, LengthLimitsOfWindows) {
    EXPECT_EQ(check_key_name(std::u16string(255, u'k')), Status::Ok);
    EXPECT_EQ(check_key_name(std::u16string(256, u'k')), Status::InvalidName);
    EXPECT_EQ(check_key_name(u""), Status::InvalidName);
    EXPECT_EQ(check_key_name(u"a\\b"), Status::InvalidName);
    EXPECT_EQ(check_value_name(u""), Status::Ok);
    EXPECT_EQ(check_value_name(u"a\\b"), Status::Ok);
    EXPECT_EQ(check_value_name(std::u16string(16383, u'v')), Status::Ok);
    EXPECT_EQ(check_value_name(std::u16string(16384, u'v')), Status::InvalidName);
}

TEST(SplitPath, ComponentsAndRefusals) {
    using List = std::vector<std::u16string_view>;
    struct Case {
        const char* name;
        std::u16string path;
        PathKind kind;
        Status status;
        List components;
    };
    // One unit over the 255 that a key name may have, so the refusal comes from the component and
    // not from the path's form.
    const std::u16string too_long = u"\\" + std::u16string(256, u'x');
    const Case cases[] = {
        {"root", u"\\", PathKind::Absolute, Status::Ok, {}},
        {"absolute",
         u"\\Registry\\Machine",
         PathKind::Absolute,
         Status::Ok,
         {u"Registry", u"Machine"}},
        {"relative", u"Services\\Orva", PathKind::Relative, Status::Ok, {u"Services", u"Orva"}},
        {"empty relative", u"", PathKind::Relative, Status::Ok, {}},
        {"absolute without backslash", u"Registry", PathKind::Absolute, Status::InvalidName, {}},
        {"empty absolute", u"", PathKind::Absolute, Status::InvalidName, {}},
        {"relative with backslash", u"\\Registry", PathKind::Relative, Status::InvalidName, {}},
        {"empty component", u"\\Registry\\\\Machine", PathKind::Absolute, Status::InvalidName, {}},
        {"trailing backslash", u"\\Registry\\", PathKind::Absolute, Status::InvalidName, {}},
        {"double root", u"\\\\", PathKind::Absolute, Status::InvalidName, {}},
        {"component too long", too_long, PathKind::Absolute, Status::InvalidName, {}},
    };
    for (const auto& c : cases) {
        auto components = split_path(c.path, c.kind);
        EXPECT_EQ(components.status(), c.status) << c.name;
        // A refused path has no components to read, so the empty lists in those rows are not
        // compared.
        if (components) {
            EXPECT_EQ(*components, c.components) << c.name;
        }
    }
}

// The user name matters for HKCU alone, where it becomes one path component under \Registry\User;
// that is why an empty name or one with a backslash is refused. A root must match as a whole
// component, so HKLMX is not HKLM, and a path that is already native passes through unchanged.
TEST(MapWin32Path, RootsOfWin32) {
    struct Case {
        std::u16string path;
        std::u16string user;
        Status status;
        std::u16string mapped;
    };
    const Case cases[] = {
        {u"HKLM\\Software\\Orva", u".DEFAULT", Status::Ok, u"\\Registry\\Machine\\Software\\Orva"},
        {u"HKEY_LOCAL_MACHINE\\System", u".DEFAULT", Status::Ok, u"\\Registry\\Machine\\System"},
        {u"hkey_local_machine\\System", u".DEFAULT", Status::Ok, u"\\Registry\\Machine\\System"},
        {u"HKLM", u".DEFAULT", Status::Ok, u"\\Registry\\Machine"},
        {u"HKU\\.DEFAULT", u".DEFAULT", Status::Ok, u"\\Registry\\User\\.DEFAULT"},
        {u"HKEY_USERS", u".DEFAULT", Status::Ok, u"\\Registry\\User"},
        {u"HKCU\\Software", u".DEFAULT", Status::Ok, u"\\Registry\\User\\.DEFAULT\\Software"},
        {u"HKEY_CURRENT_USER", u"S-1-5-21-1", Status::Ok, u"\\Registry\\User\\S-1-5-21-1"},
        {u"HKCR\\.txt", u".DEFAULT", Status::Ok, u"\\Registry\\Machine\\Software\\Classes\\.txt"},
        {u"HKCC", u".DEFAULT", Status::Ok,
         u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current"},
        {u"\\Registry\\Machine\\X", u".DEFAULT", Status::Ok, u"\\Registry\\Machine\\X"},
        {u"HKLMX\\Software", u".DEFAULT", Status::InvalidName, u""},
        {u"Software\\Orva", u".DEFAULT", Status::InvalidName, u""},
        {u"", u".DEFAULT", Status::InvalidName, u""},
        {u"HKCU\\Software", u"", Status::InvalidName, u""},
        {u"HKCU\\Software", u"a\\b", Status::InvalidName, u""},
    };
    for (const auto& c : cases) {
        auto mapped = map_win32_path(c.path, c.user);
        EXPECT_EQ(mapped.status(), c.status) << to_utf8(c.path);
        if (mapped) {
            EXPECT_EQ(*mapped, c.mapped);
        }
    }
}

} // namespace
} // namespace orva::registry
