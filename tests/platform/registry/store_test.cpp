/*
 * Exercises a registry-like key and value store through its public calls, first in memory and then
 * on SQLite files. Tests build keys by path, write values through raw or typed setters, and
 * compare what queries, enumerations, key information and dumps give back. GoogleTest builds a new
 * fixture for every test, so no keys, clock or scratch files carry over between them. Table-driven
 * tests hold either finished results or lambdas; the lambdas run in the checking loop, so their
 * order and the state they share by reference matter. File tests must close a writable store
 * before the same file can be opened again.
 */
#include "support.hpp"

#include <orva/registry/dump.hpp>
#include <orva/registry/names.hpp>
#include <orva/registry/store.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>

namespace orva::registry {
namespace {

// Only \Registry and \Registry\Machine exist in a fresh store, so creating this key also needs
// System, CurrentControlSet, Services, Class and ISDNOrva. Plain creation fails with PathNotFound;
// Parents::Create is required the first time.
constexpr std::u16string_view orva_key =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class\\ISDNOrva\\0000";

// Asks for index 0, 1, 2 and so on until the store returns an error, so the result keeps
// enumeration order. Any error ends the loop, but one other than NoMoreEntries fails the test, so
// a broken enumeration cannot pass as a short list.
std::vector<std::u16string> subkey_names(const Store& store, KeyId key) {
    std::vector<std::u16string> names;
    for (std::uint32_t i = 0;; ++i) {
        auto entry = store.enum_subkey(key, i);
        if (!entry) {
            EXPECT_EQ(entry.status(), Status::NoMoreEntries);
            return names;
        }
        names.push_back(entry->name);
    }
}

// Same walk as subkey_names, over values. The order returned is the order of first creation, which
// several tests compare exactly.
std::vector<std::u16string> value_names(const Store& store, KeyId key) {
    std::vector<std::u16string> names;
    for (std::uint32_t i = 0;; ++i) {
        auto value = store.enum_value(key, i);
        if (!value) {
            EXPECT_EQ(value.status(), Status::NoMoreEntries);
            return names;
        }
        names.push_back(value->name);
    }
}

class StoreTest : public ::testing::Test {
  protected:
    // Declared before store because members are initialised in declaration order, and open() hands
    // the store a clock that reads this field.
    std::uint64_t now = 1000;
    Store store = open();

    Store open() {
        // The clock captures the fixture and not a copy of the number, so a test that changes now
        // changes the time stamped on the next write.
        auto opened = Store::open_in_memory([this] { return now; });
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns one.
        EXPECT_TRUE(opened.ok());
        return std::move(*opened);
    }

    // Creates the key with its missing parents, or opens it if it exists. The volatility asked for
    // also applies to parents made on the way. A failure is recorded and gives back a default
    // KeyId, so the caller carries on with an id that names no key made here.
    KeyId make(std::u16string_view path, Volatility volatility = Volatility::Persistent) {
        auto created =
            store.create_key(path, {.parents = Parents::Create, .volatility = volatility});
        EXPECT_TRUE(created.ok()) << to_string(created.status());
        return created ? created->id : KeyId{};
    }
};

TEST_F(StoreTest, FreshStoreHasTheRegistryRoots) {
    EXPECT_EQ(*store.key_path(store.root()), u"\\");
    EXPECT_EQ(subkey_names(store, store.root()), std::vector<std::u16string>{u"Registry"});
    auto registry = store.open_key(u"\\Registry");
    ASSERT_TRUE(registry.ok());
    // Subkeys come back in sorted order, so the expected list fixes the order as well as the
    // names.
    EXPECT_EQ(subkey_names(store, *registry), (std::vector<std::u16string>{u"Machine", u"User"}));
    EXPECT_EQ(*store.open_key(u"\\"), store.root());
}

// The raw setter stores type and bytes as given. It does not check that the data suits the type,
// so a Dword of three bytes or a string of odd length must come back unchanged.
TEST_F(StoreTest, ValuesOfEveryTypeRoundTripByteForByte) {
    const KeyId key = make(orva_key);
    Bytes large(64 * 1024);
    // The fixed seed gives the same 65536 bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (auto& b : large) {
        // The generator yields 32-bit numbers; the cast keeps the low 8 bits of each.
        b = static_cast<std::uint8_t>(random());
    }
    // The values share one key, so their names must differ even when case is ignored, or a later
    // case would overwrite an earlier one. The last name is exactly at the length limit, and type
    // 0x12345678 shows that unknown type numbers are kept.
    const Value cases[] = {
        {u"None", ValueType::None, bytes({})},
        {u"Sz", ValueType::Sz, encode_string(u"ISDN Orva")},
        {u"SzWithoutNul", ValueType::Sz, bytes({0x41, 0})},
        {u"SzOddLength", ValueType::Sz, bytes({0x41, 0, 0x42})},
        {u"ExpandSz", ValueType::ExpandSz, encode_string(u"%SystemRoot%\\System32")},
        {u"Binary", ValueType::Binary, bytes({0, 1, 0xFE, 0xFF})},
        {u"LargeBinary", ValueType::Binary, large},
        {u"Dword", ValueType::Dword, encode_dword(0xDEADBEEF)},
        {u"ShortDword", ValueType::Dword, bytes({1, 2, 3})},
        {u"DwordBigEndian", ValueType::DwordBigEndian, encode_dword_big_endian(5)},
        {u"Link", ValueType::Link, to_utf16le(u"\\Registry\\Machine\\System\\ControlSet001")},
        {u"MultiSz", ValueType::MultiSz, *encode_multi_string(std::vector<std::u16string>{u"a"})},
        {u"ResourceList", ValueType::ResourceList, bytes({1, 0, 0, 0})},
        {u"Qword", ValueType::Qword, encode_qword(0x1122334455667788)},
        {u"UnknownType", static_cast<ValueType>(0x12345678), bytes({9})},
        {u"", ValueType::Sz, encode_string(u"default")},
        {std::u16string(max_value_name_units, u'n'), ValueType::Dword, encode_dword(1)},
    };
    // All cases are written before any is read, so a write that disturbed another value shows up
    // in the second loop.
    for (const auto& value : cases) {
        EXPECT_EQ(store.set_value(key, value.name, value.type, value.data), Status::Ok);
    }
    for (const auto& value : cases) {
        auto read = store.query_value(key, value.name);
        ASSERT_TRUE(read.ok()) << to_string(read.status());
        // A narrow stream cannot print a UTF-16 name, so the name's length identifies the failing
        // case.
        EXPECT_EQ(*read, value) << value.name.size();
    }
}

// Checks the stored bytes first and the getters afterwards. A setter and getter that shared the
// same encoding mistake would agree with each other, and only the byte comparison would notice.
TEST_F(StoreTest, TypedSettersWriteWindowsBytesAndGettersReadThem) {
    const KeyId key = make(orva_key);
    const std::vector<std::u16string> lines{u"S0", u"U"};
    ASSERT_EQ(store.set_string(key, u"DriverDesc", u"Orva"), Status::Ok);
    ASSERT_EQ(store.set_string(key, u"ImagePath", u"%Root%", ValueType::ExpandSz), Status::Ok);
    ASSERT_EQ(store.set_multi_string(key, u"Lines", lines), Status::Ok);
    ASSERT_EQ(store.set_dword(key, u"Type", 0x01020304), Status::Ok);
    ASSERT_EQ(store.set_binary(key, u"Key", bytes({0xAB, 0xCD})), Status::Ok);

    // Strings are little-endian UTF-16 with a terminating NUL: "Orva" is 4 units plus 1, so 10
    // bytes. A list ends each string with a NUL and adds one more at the end: S, 0, NUL, U, NUL,
    // NUL is 6 units, so 12 bytes. The dword 0x01020304 is stored lowest byte first as 4, 3, 2, 1.
    const Value expected[] = {
        {u"DriverDesc", ValueType::Sz, bytes({'O', 0, 'r', 0, 'v', 0, 'a', 0, 0, 0})},
        {u"ImagePath", ValueType::ExpandSz,
         bytes({'%', 0, 'R', 0, 'o', 0, 'o', 0, 't', 0, '%', 0, 0, 0})},
        {u"Lines", ValueType::MultiSz, bytes({'S', 0, '0', 0, 0, 0, 'U', 0, 0, 0, 0, 0})},
        {u"Type", ValueType::Dword, bytes({4, 3, 2, 1})},
        {u"Key", ValueType::Binary, bytes({0xAB, 0xCD})},
    };
    for (const auto& value : expected) {
        EXPECT_EQ(*store.query_value(key, value.name), value);
    }
    EXPECT_EQ(*store.get_string(key, u"DriverDesc"), u"Orva");
    // get_string accepts ExpandSz as well as Sz, drops the terminator and leaves %Root%
    // unexpanded.
    EXPECT_EQ(*store.get_string(key, u"ImagePath"), u"%Root%");
    EXPECT_EQ(*store.get_multi_string(key, u"Lines"), lines);
    EXPECT_EQ(*store.get_dword(key, u"Type"), 0x01020304u);
    EXPECT_EQ(*store.get_binary(key, u"Key"), bytes({0xAB, 0xCD}));

    ASSERT_EQ(store.set_value(key, u"BigEndian", ValueType::DwordBigEndian, bytes({0, 0, 1, 2})),
              Status::Ok);
    // get_dword also reads the big-endian type and swaps by type: bytes 0, 0, 1, 2 give 0x0102,
    // which is 258.
    EXPECT_EQ(*store.get_dword(key, u"BigEndian"), 0x0102u);
}

// Separates two kinds of refusal: TypeMismatch when the stored type is not one the getter reads,
// and BadData when the type fits but the length cannot be decoded.
TEST_F(StoreTest, TypedGettersRefuseOtherTypesAndMalformedData) {
    const KeyId key = make(orva_key);
    ASSERT_EQ(store.set_string(key, u"Text", u"1"), Status::Ok);
    ASSERT_EQ(store.set_dword(key, u"Number", 1), Status::Ok);
    // The raw setter is needed here, since set_dword would write four bytes and could not produce
    // a malformed value.
    ASSERT_EQ(store.set_value(key, u"Short", ValueType::Dword, bytes({1, 2})), Status::Ok);
    ASSERT_EQ(store.set_value(key, u"Odd", ValueType::Sz, bytes({1, 2, 3})), Status::Ok);
    struct Case {
        const char* name;
        Status actual;
        Status expected;
    };
    // The calls run while this array is being built, so all four values must be stored before it.
    // Number and Text have well-formed data, so their errors come from the type alone.
    const Case cases[] = {
        {"dword of a string", store.get_dword(key, u"Text").status(), Status::TypeMismatch},
        {"string of a dword", store.get_string(key, u"Number").status(), Status::TypeMismatch},
        {"multi of a string", store.get_multi_string(key, u"Text").status(), Status::TypeMismatch},
        {"binary of a dword", store.get_binary(key, u"Number").status(), Status::TypeMismatch},
        {"dword of 2 bytes", store.get_dword(key, u"Short").status(), Status::BadData},
        {"string of 3 bytes", store.get_string(key, u"Odd").status(), Status::BadData},
        {"missing", store.get_dword(key, u"Missing").status(), Status::NotFound},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

// Lookup ignores case, while the spelling from the first creation is what the store reports from
// then on, for keys and values alike.
TEST_F(StoreTest, NamesMatchWithoutCaseAndKeepTheirFirstCase) {
    const KeyId key = make(u"\\Registry\\Machine\\Software\\OrvaTest");
    EXPECT_EQ(*store.open_key(u"\\REGISTRY\\machine\\SOFTWARE\\orvatest"), key);

    // Succeeds without Parents::Create because every component already exists under another
    // spelling.
    auto again = store.create_key(u"\\Registry\\Machine\\SOFTWARE\\ORVATEST");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->id, key);
    EXPECT_EQ(again->disposition, Disposition::OpenedExisting);
    // The later SOFTWARE and ORVATEST spellings opened the key but did not rename any component of
    // its path.
    EXPECT_EQ(*store.key_path(key), u"\\Registry\\Machine\\Software\\OrvaTest");

    // Case folding reaches beyond ASCII: U+00C4 and U+00E4 are the same letter in two cases and
    // match. Accents are not folded, so a plain A does not find the key.
    const KeyId latin = make(u"\\Registry\\Machine\\Software\\\u00C4rger");
    EXPECT_EQ(*store.open_key(u"\\Registry\\Machine\\Software\\\u00E4RGER"), latin);
    EXPECT_EQ(store.open_key(u"\\Registry\\Machine\\Software\\Arger").status(), Status::NotFound);

    ASSERT_EQ(store.set_dword(key, u"MyValue", 1), Status::Ok);
    // Replaces the data of MyValue and adds no second value: the dword reads 2, the name keeps its
    // first spelling, and enumeration still lists one entry.
    ASSERT_EQ(store.set_dword(key, u"MYVALUE", 2), Status::Ok);
    auto read = store.query_value(key, u"myvalue");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->name, u"MyValue");
    EXPECT_EQ(*store.get_dword(key, u"MyValue"), 2u);
    EXPECT_EQ(value_names(store, key), std::vector<std::u16string>{u"MyValue"});

    ASSERT_EQ(store.delete_value(key, u"MYvalue"), Status::Ok);
    EXPECT_EQ(store.query_value(key, u"MyValue").status(), Status::NotFound);
}

// Order follows the upcased UTF-16 units and not the stored spelling. Underscore (0x5F) therefore
// sorts after Z (0x5A); comparing in lower case would put it before a (0x61).
TEST_F(StoreTest, SubkeysEnumerateInUpcasedOrder) {
    const KeyId parent = make(u"\\Registry\\Machine\\Software\\Order");
    // Nine names make eight keys. The order is shuffled on purpose of the check, so that creation
    // order cannot be mistaken for sorted order.
    for (const auto* name : {u"b", u"\u0101", u"A", u"_x", u"C", u"a1", u"Zeta", u"\u00E4", u"a"}) {
        auto created = store.create_key(parent, name);
        ASSERT_TRUE(created.ok());
        // "a" after "A" opens the same key.
        EXPECT_EQ(created->disposition, std::u16string_view(name) == u"a"
                                            ? Disposition::OpenedExisting
                                            : Disposition::Created);
    }
    using List = std::vector<std::u16string>;
    // Upcased, the last three begin with 0x5F, 0x00C4 and 0x0100, which gives their order. "A" is
    // a prefix of "A1" and so comes first.
    EXPECT_EQ(subkey_names(store, parent),
              (List{u"A", u"a1", u"b", u"C", u"Zeta", u"_x", u"\u00E4", u"\u0101"}));

    // The keys were created as "b" and U+00E4; deleting them through the other case checks that
    // lookup and ordering use the same folding.
    ASSERT_EQ(store.delete_key(*store.open_key(parent, u"B")), Status::Ok);
    ASSERT_EQ(store.delete_key(*store.open_key(parent, u"\u00C4")), Status::Ok);
    EXPECT_EQ(subkey_names(store, parent), (List{u"A", u"a1", u"C", u"Zeta", u"_x", u"\u0101"}));
    // The old "b" was deleted, so this is a new key and takes the new spelling. It lands in the
    // same sorted place, between a1 and C.
    ASSERT_TRUE(store.create_key(parent, u"B").ok());
    EXPECT_EQ(subkey_names(store, parent),
              (List{u"A", u"a1", u"B", u"C", u"Zeta", u"_x", u"\u0101"}));

    // Index 2 follows A and a1, so it is the key just created as "B".
    auto entry = store.enum_subkey(parent, 2);
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(entry->id, *store.open_key(parent, u"b"));
    // Eight keys less two deleted plus one created leaves seven, at indices 0 to 6, so 7 is the
    // first index past the end. The largest 32-bit index must also report the end and not wrap to
    // a valid entry.
    EXPECT_EQ(store.enum_subkey(parent, 7).status(), Status::NoMoreEntries);
    EXPECT_EQ(store.enum_subkey(parent, 0xFFFFFFFF).status(), Status::NoMoreEntries);
}

// Unlike subkeys, values are not sorted. Their place is set when the name is first written and
// lost when the value is deleted.
TEST_F(StoreTest, ValuesEnumerateInOrderOfFirstCreation) {
    const KeyId key = make(orva_key);
    using List = std::vector<std::u16string>;
    for (const auto* name : {u"z", u"a", u"M", u""}) {
        ASSERT_EQ(store.set_dword(key, name, 1), Status::Ok);
    }
    EXPECT_EQ(value_names(store, key), (List{u"z", u"a", u"M", u""}));

    // Matches the existing "a" without regard to case. Type and data change from a dword to a
    // string, but neither the spelling nor the position does.
    ASSERT_EQ(store.set_string(key, u"A", u"replaced"), Status::Ok);
    EXPECT_EQ(value_names(store, key), (List{u"z", u"a", u"M", u""}));
    EXPECT_EQ(*store.get_string(key, u"a"), u"replaced");

    ASSERT_EQ(store.delete_value(key, u"z"), Status::Ok);
    ASSERT_EQ(store.delete_value(key, u""), Status::Ok);
    EXPECT_EQ(value_names(store, key), (List{u"a", u"M"}));
    // The earlier z was deleted, so this write counts as a first creation and goes to the end, not
    // back to the front.
    ASSERT_EQ(store.set_dword(key, u"z", 2), Status::Ok);
    EXPECT_EQ(value_names(store, key), (List{u"a", u"M", u"z"}));

    // The list is now a, M, z, so index 1 is M and index 3 is the first past the end.
    auto second = store.enum_value(key, 1);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, (Value{u"M", ValueType::Dword, encode_dword(1)}));
    EXPECT_EQ(store.enum_value(key, 3).status(), Status::NoMoreEntries);

    // Values of one key do not show up in another's order.
    const KeyId other = make(u"\\Registry\\Machine\\Other");
    ASSERT_EQ(store.set_dword(other, u"b", 1), Status::Ok);
    ASSERT_EQ(store.set_dword(key, u"c", 1), Status::Ok);
    EXPECT_EQ(value_names(store, key), (List{u"a", u"M", u"z", u"c"}));
    EXPECT_EQ(value_names(store, other), (List{u"b"}));
}

// Counts and maximum lengths start at zero on a new key and then cover its direct subkeys and its
// values. Names and classes are measured in UTF-16 units, data in bytes.
TEST_F(StoreTest, KeyInformation) {
    const KeyId key = make(orva_key);
    auto empty = store.key_info(key);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->name, u"0000");
    EXPECT_EQ(empty->subkeys, 0u);
    EXPECT_EQ(empty->values, 0u);
    EXPECT_EQ(empty->max_subkey_name_units, 0u);
    EXPECT_EQ(empty->max_value_name_units, 0u);
    EXPECT_EQ(empty->max_value_data_bytes, 0u);
    // The fixture's clock still stands at its initial 1000.
    EXPECT_EQ(empty->last_write_time, 1000u);

    ASSERT_TRUE(store.create_key(key, u"Short", {.class_name = u"Cls"}).ok());
    ASSERT_TRUE(store.create_key(key, u"LongerName").ok());
    ASSERT_EQ(store.set_string(key, u"Name12345", u"abc"), Status::Ok);
    ASSERT_EQ(store.set_dword(key, u"N", 1), Status::Ok);

    // The maxima come from different entries: LongerName has 10 units while the class Cls, of 3
    // units, belongs to Short. Name12345 has 9 units, and its data "abc" with the NUL takes 4
    // units, or 8 bytes, more than the 4 bytes of the dword.
    auto info = store.key_info(key);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->subkeys, 2u);
    EXPECT_EQ(info->max_subkey_name_units, 10u);
    EXPECT_EQ(info->max_subkey_class_units, 3u);
    EXPECT_EQ(info->values, 2u);
    EXPECT_EQ(info->max_value_name_units, 9u);
    EXPECT_EQ(info->max_value_data_bytes, 8u);
    EXPECT_EQ(info->volatility, Volatility::Persistent);

    auto child = store.key_info(*store.open_key(key, u"short"));
    ASSERT_TRUE(child.ok());
    // Opened as "short", yet the information carries the spelling used at creation.
    EXPECT_EQ(child->name, u"Short");
    EXPECT_EQ(child->class_name, u"Cls");

    auto root = store.key_info(store.root());
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->name, u"");
    EXPECT_EQ(root->subkeys, 1u);
}

// A key's time moves when one of its values is written or deleted or a direct subkey is created or
// deleted. Reading, opening an existing key and failed deletes leave it alone.
TEST_F(StoreTest, LastWriteTimeFollowsTheCallersClock) {
    now = 100;
    const KeyId parent = make(u"\\Registry\\Machine\\Software\\Times");
    const auto time_of = [&](KeyId key) { return store.key_info(key)->last_write_time; };
    EXPECT_EQ(time_of(parent), 100u);

    struct Step {
        const char* name;
        std::function<Status()> write;
        std::uint64_t parent_time;
    };
    // Shared by reference between two steps: creating the subkey fills it in and deleting the
    // subkey uses it, so the steps must run in the order listed.
    KeyId child;
    // The clock starts at 100 and gains 100 before each step, so a step that counts as a write
    // shows its own time: the first gives 200, the second 300. Steps three and four run at 400 and
    // 500 but leave 300 in place. The delete at 600 moves the time, the failed one at 700 does
    // not, and the subkey's deletion gives 800.
    const Step steps[] = {
        {"set value", [&] { return store.set_dword(parent, u"v", 1); }, 200},
        {"create subkey",
         [&] {
             auto created = store.create_key(parent, u"child");
             child = created ? created->id : KeyId{};
             return created.status();
         },
         300},
        {"open existing subkey", [&] { return store.create_key(parent, u"child").status(); }, 300},
        {"query value", [&] { return store.query_value(parent, u"v").status(); }, 300},
        {"delete value", [&] { return store.delete_value(parent, u"v"); }, 600},
        {"delete missing value",
         [&] {
             // The loop expects Ok from every step, so the expected NotFound is turned into Ok and
             // any other result is passed through.
             const Status s = store.delete_value(parent, u"v");
             return s == Status::NotFound ? Status::Ok : s;
         },
         600},
        {"delete subkey", [&] { return store.delete_key(child); }, 800},
        {"set time explicitly", [&] { return store.set_last_write_time(parent, 42); }, 42},
    };
    for (const auto& step : steps) {
        // Advancing before the call gives every step a time of its own, so an unwanted update
        // cannot hide behind an equal number.
        now += 100;
        EXPECT_EQ(step.write(), Status::Ok) << step.name;
        EXPECT_EQ(time_of(parent), step.parent_time) << step.name;
    }
    auto created = store.create_key(parent, u"later");
    ASSERT_TRUE(created.ok());
    // The earlier child is gone, so index 0 is "later". Its entry carries its own creation time,
    // 900, and not the parent's.
    EXPECT_EQ(store.enum_subkey(parent, 0)->last_write_time, now);
}

TEST_F(StoreTest, DeleteIsRefusedWhileSubkeysRemain) {
    const KeyId top = make(u"\\Registry\\Machine\\Software\\Top");
    const KeyId leaf = make(u"\\Registry\\Machine\\Software\\Top\\Leaf");
    ASSERT_EQ(store.set_dword(top, u"kept", 1), Status::Ok);

    // Nothing is deleted recursively. The refusal must also leave the key's own values in place,
    // which the next check reads back.
    EXPECT_EQ(store.delete_key(top), Status::HasSubkeys);
    EXPECT_EQ(*store.get_dword(top, u"kept"), 1u);
    // The root has a subkey too, but the answer is AccessDenied, so being the root takes
    // precedence over HasSubkeys.
    EXPECT_EQ(store.delete_key(store.root()), Status::AccessDenied);
    EXPECT_EQ(store.delete_key(*store.open_key(u"\\Registry")), Status::HasSubkeys);

    ASSERT_EQ(store.set_dword(leaf, u"gone", 1), Status::Ok);
    EXPECT_EQ(store.delete_key(leaf), Status::Ok);
    // Values do not block deletion: top still holds "kept" and goes as soon as its last subkey is
    // gone.
    EXPECT_EQ(store.delete_key(top), Status::Ok);
    EXPECT_FALSE(store.key_exists(u"\\Registry\\Machine\\Software\\Top"));
    // A new key of the same name starts empty.
    const KeyId again = make(u"\\Registry\\Machine\\Software\\Top");
    EXPECT_EQ(store.key_info(again)->values, 0u);
    EXPECT_EQ(store.delete_value(again, u"kept"), Status::NotFound);
}

TEST_F(StoreTest, CreateWithMissingParents) {
    auto refused = store.create_key(orva_key);
    // Creating reports PathNotFound when a parent is missing, while opening the same path reports
    // plain NotFound. The refused call must not leave some of the parents behind either.
    EXPECT_EQ(refused.status(), Status::PathNotFound);
    EXPECT_FALSE(store.key_exists(u"\\Registry\\Machine\\System"));
    EXPECT_EQ(store.open_key(orva_key).status(), Status::NotFound);

    auto created = store.create_key(orva_key, {.parents = Parents::Create});
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(created->disposition, Disposition::Created);
    EXPECT_EQ(*store.key_path(created->id), orva_key);
    EXPECT_TRUE(store.key_exists(u"\\Registry\\Machine\\System\\CurrentControlSet"));

    // The last component alone may be missing when parents must exist.
    auto sibling = store.create_key(
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class\\ISDNOrva\\0001");
    ASSERT_TRUE(sibling.ok());
    EXPECT_EQ(sibling->disposition, Disposition::Created);

    // Relative to an open key, as ZwCreateKey with a RootDirectory.
    const KeyId services =
        *store.open_key(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services");
    // Missing is not the last component, so it counts as a parent, and the rule for absolute paths
    // holds for relative ones too.
    EXPECT_EQ(store.create_key(services, u"Missing\\Child").status(), Status::PathNotFound);
    auto relative = store.create_key(services, u"Class\\ISDNOrva\\0000");
    ASSERT_TRUE(relative.ok());
    EXPECT_EQ(relative->id, created->id);
    EXPECT_EQ(relative->disposition, Disposition::OpenedExisting);
    EXPECT_EQ(*store.open_key(services, u""), services);
}

TEST_F(StoreTest, DeletedKeyIdsReportKeyDeleted) {
    const KeyId key = make(orva_key);
    // Opening gives the same id as creating, so the store has one id per key and not one per
    // opening. Deleting through one copy therefore invalidates the other.
    const KeyId same = *store.open_key(orva_key);
    ASSERT_EQ(key, same);
    ASSERT_EQ(store.set_dword(key, u"v", 1), Status::Ok);
    ASSERT_EQ(store.delete_key(key), Status::Ok);

    struct Case {
        const char* name;
        std::function<Status()> operation;
    };
    // The lambdas delay the calls until after the key has been deleted. Reading a value that was
    // never there also gives KeyDeleted, which shows that the key is checked before the value is
    // looked for.
    const Case cases[] = {
        {"check_key", [&] { return store.check_key(same); }},
        {"delete_key", [&] { return store.delete_key(same); }},
        {"key_info", [&] { return store.key_info(same).status(); }},
        {"key_path", [&] { return store.key_path(same).status(); }},
        {"enum_subkey", [&] { return store.enum_subkey(same, 0).status(); }},
        {"enum_value", [&] { return store.enum_value(same, 0).status(); }},
        {"query_value", [&] { return store.query_value(same, u"v").status(); }},
        {"query missing value", [&] { return store.query_value(same, u"w").status(); }},
        {"set_value", [&] { return store.set_dword(same, u"v", 2); }},
        {"delete_value", [&] { return store.delete_value(same, u"v"); }},
        {"set_last_write_time", [&] { return store.set_last_write_time(same, 1); }},
        {"create_key below", [&] { return store.create_key(same, u"child").status(); }},
        {"create_key itself", [&] { return store.create_key(same, u"").status(); }},
        {"open_key below", [&] { return store.open_key(same, u"child").status(); }},
        {"open_key itself", [&] { return store.open_key(same, u"").status(); }},
        {"get_string", [&] { return store.get_string(same, u"v").status(); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.operation(), Status::KeyDeleted) << c.name;
    }

    // A new key of the same name is another key; the old id stays deleted.
    const KeyId reborn = make(orva_key);
    // If the id were handed out again, a holder of the old one would silently reach the new key.
    EXPECT_NE(reborn, key);
    EXPECT_EQ(store.check_key(key), Status::KeyDeleted);
    EXPECT_EQ(store.query_value(reborn, u"v").status(), Status::NotFound);
    EXPECT_EQ(store.check_key(KeyId{0}), Status::KeyDeleted);
}

TEST_F(StoreTest, InvalidNamesAndParameters) {
    const KeyId key = make(u"\\Registry\\Machine\\Software\\Names");
    // One unit over each limit is the smallest length that must be refused; the matching length at
    // the key limit is accepted at the end of the test.
    const std::u16string long_key = std::u16string(max_key_name_units + 1, u'k');
    const std::u16string long_value = std::u16string(max_value_name_units + 1, u'v');
    const std::u16string long_class = std::u16string(max_class_name_units + 1, u'c');
    // Strings in a list end with a NUL, and an empty string marks the end of the list. An empty
    // item would cut the list short when read back, so the setter refuses it.
    const std::vector<std::u16string> bad_list{u"a", u""};
    struct Case {
        const char* name;
        std::function<Status()> operation;
        Status expected;
    };
    // Bad paths and names give InvalidName, while a class that is too long or a list that cannot
    // be encoded gives InvalidParameter. Value names are checked in reads and deletes too, so an
    // overlong one is not reported as merely NotFound.
    const Case cases[] = {
        {"create without leading backslash",
         [&] { return store.create_key(u"Registry\\Machine\\X").status(); }, Status::InvalidName},
        {"create empty component",
         [&] { return store.create_key(u"\\Registry\\\\Machine").status(); }, Status::InvalidName},
        {"create trailing backslash",
         [&] { return store.create_key(u"\\Registry\\Machine\\").status(); }, Status::InvalidName},
        {"create empty path", [&] { return store.create_key(u"").status(); }, Status::InvalidName},
        {"create long component", [&] { return store.create_key(key, long_key).status(); },
         Status::InvalidName},
        {"create relative with leading backslash",
         [&] { return store.create_key(key, u"\\X").status(); }, Status::InvalidName},
        {"open long component", [&] { return store.open_key(key, long_key).status(); },
         Status::InvalidName},
        {"open without leading backslash", [&] { return store.open_key(u"Registry").status(); },
         Status::InvalidName},
        {"class too long",
         [&] { return store.create_key(key, u"X", {.class_name = long_class}).status(); },
         Status::InvalidParameter},
        {"set long value name", [&] { return store.set_dword(key, long_value, 1); },
         Status::InvalidName},
        {"query long value name", [&] { return store.query_value(key, long_value).status(); },
         Status::InvalidName},
        {"delete long value name", [&] { return store.delete_value(key, long_value); },
         Status::InvalidName},
        {"multi string with empty item",
         [&] { return store.set_multi_string(key, u"m", bad_list); }, Status::InvalidParameter},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.operation(), c.expected) << c.name;
    }
    // Checks that the refused calls left no subkey or value behind. It has to come before the two
    // successful writes below.
    EXPECT_EQ(store.key_info(key)->subkeys, 0u);
    EXPECT_EQ(store.key_info(key)->values, 0u);
    // Value names may hold '\'; key names at the limit are fine.
    EXPECT_EQ(store.set_dword(key, u"a\\b", 1), Status::Ok);
    EXPECT_TRUE(store.create_key(key, std::u16string(max_key_name_units, u'k')).ok());
}

TEST_F(StoreTest, VolatileKeysCannotHoldPersistentOnes) {
    // Hardware does not exist yet, so this call makes two volatile keys below the persistent
    // Machine.
    const KeyId devicemap = make(u"\\Registry\\Machine\\Hardware\\DeviceMap", Volatility::Volatile);
    EXPECT_EQ(store.key_info(devicemap)->volatility, Volatility::Volatile);
    // Without options the new key would be persistent, and it would lose its parent when the
    // volatile one disappears, so the store refuses it.
    EXPECT_EQ(store.create_key(devicemap, u"Serialcomm").status(), Status::ChildMustBeVolatile);
    EXPECT_TRUE(
        store.create_key(devicemap, u"Serialcomm", {.volatility = Volatility::Volatile}).ok());
    // The missing parents made on the way take the volatility asked for.
    EXPECT_EQ(store.key_info(*store.open_key(u"\\Registry\\Machine\\Hardware"))->volatility,
              Volatility::Volatile);
    // An existing persistent key opened as volatile stays persistent.
    auto machine = store.create_key(u"\\Registry\\Machine", {.volatility = Volatility::Volatile});
    ASSERT_TRUE(machine.ok());
    EXPECT_EQ(store.key_info(machine->id)->volatility, Volatility::Persistent);
}

// A batch is undone when its object goes out of scope without commit, which is why the blocks
// below matter: the checks after them run once the batch has ended.
TEST_F(StoreTest, BatchCommitsOrUndoesItsWritesTogether) {
    const KeyId key = make(orva_key);
    {
        // No commit follows in this block, so leaving it takes back both the value and the subkey.
        auto batch = store.begin_batch();
        ASSERT_TRUE(batch.ok());
        ASSERT_EQ(store.set_dword(key, u"undone", 1), Status::Ok);
        ASSERT_TRUE(store.create_key(key, u"UndoneKey").ok());
    }
    EXPECT_EQ(store.query_value(key, u"undone").status(), Status::NotFound);
    EXPECT_EQ(store.open_key(key, u"UndoneKey").status(), Status::NotFound);

    {
        auto batch = store.begin_batch();
        ASSERT_TRUE(batch.ok());
        ASSERT_EQ(store.set_dword(key, u"kept", 1), Status::Ok);
        // A failing operation inside the batch undoes only itself.
        EXPECT_EQ(store.create_key(key, u"A\\B").status(), Status::PathNotFound);
        {
            // Batches nest. The inner one ends without commit and loses only its own write; the
            // outer batch stays usable and commits "kept" afterwards.
            auto inner = store.begin_batch();
            ASSERT_TRUE(inner.ok());
            ASSERT_EQ(store.set_dword(key, u"inner", 1), Status::Ok);
        }
        ASSERT_EQ(batch->commit(), Status::Ok);
        // The first commit ended the batch, so a second one is refused and does not start or
        // commit anything else.
        EXPECT_EQ(batch->commit(), Status::InvalidParameter);
    }
    EXPECT_EQ(*store.get_dword(key, u"kept"), 1u);
    EXPECT_EQ(store.query_value(key, u"inner").status(), Status::NotFound);
    EXPECT_EQ(store.open_key(key, u"A").status(), Status::NotFound);
}

// Tests on database files.
class StoreFileTest : public ::testing::Test {
  protected:
    // Must stay above path, whose initialiser calls it; members are initialised in declaration
    // order.
    ScratchDir dir;
    std::filesystem::path path = dir.file("machine.reg");

    static Store open(const std::filesystem::path& file, OpenOptions options = {}) {
        auto opened = Store::open(file, std::move(options));
        // The condition keeps error() from being called on a successful result, since the streamed
        // expression has to be valid in both cases.
        EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.error().message);
        return std::move(*opened);
    }

    // Reads the raw bytes. The stream buffer iterators do not skip whitespace, and binary mode
    // prevents newline translation, so two results can be compared to show that a file did not
    // change.
    static std::string contents(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static void write_file(const std::filesystem::path& file, const std::string& data) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << data;
    }

    // Edits a file through SQLite directly, to make states the store's own calls would not
    // produce. Call it only while no Store has the file open, since an open one holds the file
    // alone.
    static void sql(const std::filesystem::path& file, const char* statements) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        // On success error is still null, which sqlite3_free accepts.
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // A registry file with a few keys, closed.
    void make_registry(const std::filesystem::path& file) {
        // Declared before the batch, so it is destroyed after it. Both are gone on return, which
        // leaves the file free for sql() or another Store.
        Store store = open(file);
        auto batch = store.begin_batch();
        ASSERT_TRUE(batch.ok());
        // The two letters keep the 50 names distinct: 0 gives KAa, 25 gives KZa, 26 gives KAb and
        // 49 gives KXb. At 200 bytes each, the data comes to 10000 bytes and spreads over several
        // database pages.
        for (int i = 0; i < 50; ++i) {
            auto key =
                store.create_key(u"\\Registry\\Machine\\Software\\K" +
                                     std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                     static_cast<char16_t>(u'a' + i / 26),
                                 {.parents = Parents::Create});
            ASSERT_TRUE(key.ok());
            ASSERT_EQ(store.set_binary(key->id, u"data", Bytes(200, static_cast<std::uint8_t>(i))),
                      Status::Ok);
        }
        ASSERT_EQ(batch->commit(), Status::Ok);
    }
};

TEST_F(StoreFileTest, EverythingWrittenIsThereAfterReopening) {
    // Kept outside the inner block so that the ids and the dump outlive the first store and can be
    // compared with the second.
    std::string before;
    KeyId deleted;
    KeyId kept;
    {
        // A constant clock makes the stored time recognisable. The second store is opened without
        // this clock, so reading 77 there shows that the time came from the file.
        Store store = open(path, {.clock = [] { return std::uint64_t{77}; }});
        auto key = store.create_key(orva_key, {.parents = Parents::Create, .class_name = u"Net"});
        ASSERT_TRUE(key.ok());
        kept = key->id;
        ASSERT_EQ(store.set_string(kept, u"DriverDesc", u"Orva \u00C4"), Status::Ok);
        ASSERT_EQ(store.set_dword(kept, u"Type", 7), Status::Ok);
        ASSERT_EQ(store.set_value(kept, u"Raw", static_cast<ValueType>(99), bytes({1})),
                  Status::Ok);
        ASSERT_EQ(store.set_dword(kept, u"Gone", 7), Status::Ok);
        // Leaves a gap in the value order, so the check after reopening covers the order with a
        // deleted entry between creation and reading.
        ASSERT_EQ(store.delete_value(kept, u"Gone"), Status::Ok);
        auto temp = store.create_key(kept, u"Temp");
        ASSERT_TRUE(temp.ok());
        deleted = temp->id;
        ASSERT_EQ(store.delete_key(deleted), Status::Ok);
        ASSERT_TRUE(
            store.create_key(u"\\Registry\\Machine\\Hardware", {.volatility = Volatility::Volatile})
                .ok());
        // Dumps only the System branch. The volatile Hardware key is outside it, so its loss on
        // reopening does not make the two dumps differ.
        before = *dump(store, u"\\Registry\\Machine\\System");
        EXPECT_TRUE(store.key_exists(u"\\Registry\\Machine\\Hardware"));
    }
    Store store = open(path);
    EXPECT_EQ(*dump(store, u"\\Registry\\Machine\\System"), before);
    EXPECT_EQ(*store.open_key(orva_key), kept);
    EXPECT_EQ(store.key_info(kept)->last_write_time, 77u);
    EXPECT_EQ(store.key_info(kept)->class_name, u"Net");
    EXPECT_EQ(value_names(store, kept),
              (std::vector<std::u16string>{u"DriverDesc", u"Type", u"Raw"}));
    // Volatile keys do not survive a restart, and ids are never reused.
    EXPECT_FALSE(store.key_exists(u"\\Registry\\Machine\\Hardware"));
    EXPECT_EQ(store.check_key(deleted), Status::KeyDeleted);
    auto fresh = store.create_key(kept, u"Temp");
    ASSERT_TRUE(fresh.ok());
    EXPECT_GT(fresh->id, deleted);
}

// A child process writes and ends abruptly, then the parent opens the file. Only the process dies
// and the operating system keeps running, so data already handed to it survives even with
// Unsynced.
TEST_F(StoreFileTest, EachWriteSurvivesTheProcessEndingAtOnce) {
    for (const Durability durability :
         {Durability::ProcessCrash, Durability::PowerLoss, Durability::Unsynced}) {
        // Starts every durability setting without a database, so the Committed value cannot come
        // from an earlier round.
        std::filesystem::remove(path);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child ends without closing anything, in the middle of a
            // batch, as a crashed machine would.
            auto store = Store::open(path, {.durability = durability});
            if (!store) {
                // The child reports through its exit code, 2 for opening, 3 for the committed
                // write and 4 for the batch. _Exit skips destructors, so no store is closed and no
                // batch is undone in an orderly way, and the child does not run on into the
                // remaining tests.
                std::_Exit(2);
            }
            auto key = store->create_key(orva_key, {.parents = Parents::Create});
            if (!key || store->set_dword(key->id, u"Committed", 1) != Status::Ok) {
                std::_Exit(3);
            }
            auto batch = store->begin_batch();
            if (!batch || store->set_dword(key->id, u"Uncommitted", 1) != Status::Ok) {
                std::_Exit(4);
            }
            std::_Exit(0);
        }
        int status = 0;
        // Waits for the child to end before opening, because a running child would still hold the
        // file.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);

        // Opening after the abrupt end must keep the finished write and drop the one whose batch
        // was still open.
        Store store = open(path);
        auto key = store.open_key(orva_key);
        ASSERT_TRUE(key.ok());
        EXPECT_EQ(*store.get_dword(*key, u"Committed"), 1u);
        EXPECT_EQ(store.query_value(*key, u"Uncommitted").status(), Status::NotFound);
    }
}

// Covers files that are no registry at all, registries with a newer schema and registries that
// have been altered. Besides the status, it checks that the message names the file and that a
// refused open leaves its bytes as they were.
TEST_F(StoreFileTest, RefusesFilesThatAreNotRegistries) {
    const auto text_file = dir.file("notes.txt");
    write_file(text_file, "hello, world\n");

    const auto binary_file = dir.file("random.bin");
    // A fixed seed keeps the noise the same on every run, so the expected status does not depend
    // on chance.
    std::mt19937 random(1);
    std::string noise(4096, '\0');
    for (auto& c : noise) {
        c = static_cast<char>(random());
    }
    write_file(binary_file, noise);

    const auto other_app = dir.file("other.db");
    // A valid SQLite database, so the refusal has to come from recognising that it is not a
    // registry and not from failing to read it.
    sql(other_app, "CREATE TABLE t(x); INSERT INTO t VALUES(1);");

    const auto newer = dir.file("newer.reg");
    make_registry(newer);
    // Raises the number in an otherwise good file, which separates NewerSchema from the damaged
    // cases.
    sql(newer, "UPDATE schema_version SET version = 2;");

    const auto no_version = dir.file("no_version.reg");
    make_registry(no_version);
    sql(no_version, "DROP TABLE schema_version;");

    const auto with_trigger = dir.file("trigger.reg");
    make_registry(with_trigger);
    // The trigger changes no data, but it is a schema object the store does not expect, and that
    // alone makes it refuse the file.
    sql(with_trigger, "CREATE TRIGGER t AFTER INSERT ON reg_value BEGIN SELECT 1; END;");

    const auto damaged = dir.file("damaged.reg");
    make_registry(damaged);
    {
        std::string image = contents(damaged);
        // The last pages hold rows; the schema in the first pages stays readable.
        ASSERT_GT(image.size(), 6 * 4096u);
        // Overwrites the last 8192 bytes, two blocks of 4096. The image is longer than six such
        // blocks, so the start of the file is untouched and the damage must be found beyond the
        // schema.
        std::fill(image.end() - 2 * 4096, image.end(), '\x55');
        write_file(damaged, image);
    }

    struct Case {
        const char* name;
        std::filesystem::path file;
        Status expected;
    };
    const Case cases[] = {
        {"text file", text_file, Status::NotRegistryDatabase},
        {"random bytes", binary_file, Status::NotRegistryDatabase},
        {"another application's database", other_app, Status::NotRegistryDatabase},
        {"newer schema", newer, Status::NewerSchema},
        {"no schema version", no_version, Status::Corrupt},
        {"trigger", with_trigger, Status::Corrupt},
        {"damaged pages", damaged, Status::Corrupt},
        {"directory", dir.file(""), Status::IoError},
    };
    // The image is taken before both attempts and compared after them, so a change made by either
    // the writable or the read-only open is noticed. The directory case has no contents to
    // compare.
    for (const auto& c : cases) {
        const bool is_file = std::filesystem::is_regular_file(c.file);
        const std::string image = is_file ? contents(c.file) : std::string();
        for (const Access access : {Access::ReadWrite, Access::ReadOnly}) {
            auto opened = Store::open(c.file, {.access = access});
            ASSERT_FALSE(opened.ok()) << c.name;
            EXPECT_EQ(opened.status(), c.expected) << c.name << ": " << opened.error().message;
            EXPECT_NE(opened.error().message.find(c.file.filename().string()), std::string::npos)
                << opened.error().message;
        }
        if (is_file) {
            EXPECT_EQ(contents(c.file), image) << c.name << " was changed";
        }
    }
}

TEST_F(StoreFileTest, AnEmptyFileBecomesARegistry) {
    // An empty file holds no foreign data, so the store sets it up as a new registry, unlike the
    // text file refused above.
    write_file(path, "");
    Store store = open(path);
    EXPECT_TRUE(store.key_exists(u"\\Registry\\Machine"));
}

TEST_F(StoreFileTest, ReadOnlyStoreReadsAndRefusesWrites) {
    // A read-only open does not create a missing file; the next check makes sure that nothing was
    // left on disk.
    EXPECT_EQ(Store::open(path, {.access = Access::ReadOnly}).status(), Status::NotFound);
    EXPECT_FALSE(std::filesystem::exists(path));
    KeyId key;
    {
        // The block closes the writer before the readers open, since a writable store would keep
        // them out with InUse.
        Store writer = open(path);
        key = writer.create_key(orva_key, {.parents = Parents::Create})->id;
        ASSERT_EQ(writer.set_dword(key, u"v", 1), Status::Ok);
    }

    Store reader = open(path, {.access = Access::ReadOnly});
    // Read-only stores can share one file, unlike a writable store, which excludes both kinds.
    Store second_reader = open(path, {.access = Access::ReadOnly});
    EXPECT_EQ(reader.access(), Access::ReadOnly);
    EXPECT_EQ(*reader.get_dword(key, u"v"), 1u);
    EXPECT_EQ(*second_reader.get_dword(key, u"v"), 1u);

    struct Case {
        const char* name;
        std::function<Status()> operation;
    };
    // Each call would succeed on a writable store, as the key and its value exist, so ReadOnly can
    // only come from the access mode. begin_batch is refused as well, even before any write is
    // tried.
    const Case cases[] = {
        {"create_key", [&] { return reader.create_key(key, u"x").status(); }},
        {"delete_key", [&] { return reader.delete_key(key); }},
        {"set_value", [&] { return reader.set_dword(key, u"v", 3); }},
        {"delete_value", [&] { return reader.delete_value(key, u"v"); }},
        {"set_last_write_time", [&] { return reader.set_last_write_time(key, 1); }},
        {"begin_batch", [&] { return reader.begin_batch().status(); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.operation(), Status::ReadOnly) << c.name;
    }
    // The refused set_value asked for 3 and delete_value for removal; reading 1 shows that neither
    // took effect.
    EXPECT_EQ(*reader.get_dword(key, u"v"), 1u);
}

// Both attempts come from the same process as the first store, so the exclusion has to work
// between stores in one process too.
TEST_F(StoreFileTest, ARunningMachineHoldsItsFileAlone) {
    Store machine = open(path);
    for (const Access access : {Access::ReadWrite, Access::ReadOnly}) {
        auto second = Store::open(path, {.access = access});
        EXPECT_EQ(second.status(), Status::InUse);
    }
    // Needs no Parents::Create because \Registry\Machine exists from the start. Writing here shows
    // that the refused opens did not disturb the store that holds the file.
    const KeyId key = machine.create_key(u"\\Registry\\Machine\\Software")->id;
    EXPECT_EQ(machine.set_dword(key, u"still", 1), Status::Ok);
}

TEST_F(StoreFileTest, UsesTheWriteAheadLog) {
    { Store store = open(path); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // SQLite records write-ahead logging in the database file itself, so a plain connection still
    // sees the mode after the store has closed.
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The text belongs to the statement and is valid only until it is finalised, so the comparison
    // comes first.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

} // namespace
} // namespace orva::registry
