// The Zw registry calls: opening and creating keys by absolute and relative
// names, values, enumeration, the buffer rules of every information class,
// deleted keys, handle checks, access rights and the calls' preconditions.

#include "nt_support.hpp"

#include <gmock/gmock.h>

#include <cstring>
#include <functional>

namespace orva::registry::test {
namespace {

using orva::kernel::BugCheck;

constexpr const char16_t* kOrva = u"\\Registry\\Machine\\Software\\Orva";

class Zw : public KernelWithRegistry {
  protected:
    // ZwCreateKey makes just the last component of a path, so the parent of kOrva has to exist
    // before a test can create it.
    Zw() { EXPECT_EQ(store().create_key(u"\\Registry\\Machine\\Software").status(), Status::Ok); }
};

// ---------------------------------------------------------------- open and create

TEST_F(Zw, CreateReportsDispositionAndOpenFindsTheKeyInAnyCase) {
    // The attributes are used for both create calls, so the change in disposition comes from the
    // key's existence and nothing else.
    Name name(kOrva);
    OBJECT_ATTRIBUTES oa = attributes(name);
    HANDLE first = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(
        ZwCreateKey(&first, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition),
        STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(set(first, u"Mode", REG_DWORD, {7, 0, 0, 0}), STATUS_SUCCESS);

    HANDLE second = nullptr;
    ASSERT_EQ(ZwCreateKey(&second, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE,
                          &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // Opening a key that is already open yields a handle of its own, which has to be closed
    // separately.
    EXPECT_NE(second, first);

    HANDLE third = nullptr;
    ASSERT_EQ(open(u"\\REGISTRY\\machine\\SOFTWARE\\orva", &third), STATUS_SUCCESS);
    // Reading through the store shows that the Zw calls and the store work on the same data. The
    // bytes 7, 0, 0, 0 are a little-endian 7.
    EXPECT_EQ(store().get_dword(store().open_key(kOrva).value(), u"Mode").value(), 7u);
    for (HANDLE handle : {first, second, third}) {
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
}

TEST_F(Zw, BadNamesAreRefusedWithTheirStatus) {
    // Serves as the root directory for the rows marked relative.
    HANDLE root = create(kOrva);
    struct Case {
        const char16_t* path;
        bool relative;
        NTSTATUS open;
        NTSTATUS create;
    };
    // A missing last component can be created, a missing parent cannot. The form of the name
    // decides between the other statuses: an empty absolute name, a doubled backslash and a
    // trailing one are invalid names, while an absolute name without a leading backslash, or a
    // relative one with it, is bad path syntax. The lone backslash exists but is not a key, hence
    // the type mismatch.
    const Case cases[] = {
        {u"\\Registry\\Machine\\Software\\Missing", false, STATUS_OBJECT_NAME_NOT_FOUND,
         STATUS_SUCCESS},
        {u"\\Registry\\Machine\\Software\\Missing\\Child", false, STATUS_OBJECT_NAME_NOT_FOUND,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Elsewhere\\Machine", false, STATUS_OBJECT_NAME_NOT_FOUND,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\", false, STATUS_OBJECT_TYPE_MISMATCH, STATUS_OBJECT_TYPE_MISMATCH},
        {u"", false, STATUS_OBJECT_NAME_INVALID, STATUS_OBJECT_NAME_INVALID},
        {u"Registry\\Machine", false, STATUS_OBJECT_PATH_SYNTAX_BAD, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Registry\\Machine\\\\Software", false, STATUS_OBJECT_NAME_INVALID,
         STATUS_OBJECT_NAME_INVALID},
        {u"\\Registry\\Machine\\Software\\", false, STATUS_OBJECT_NAME_INVALID,
         STATUS_OBJECT_NAME_INVALID},
        {u"\\Registry\\Machine", true, STATUS_OBJECT_PATH_SYNTAX_BAD,
         STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"Gone\\Deeper", true, STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::u16string(c.path)));
        HANDLE handle = nullptr;
        // The open has to come before the create, which makes the key in the first row and would
        // turn the expected failure into success.
        EXPECT_EQ(open(c.path, &handle, c.relative ? root : nullptr), c.open);
        Name name(c.path);
        OBJECT_ATTRIBUTES oa = attributes(name, c.relative ? root : nullptr);
        HANDLE created = nullptr;
        EXPECT_EQ(ZwCreateKey(&created, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr), c.create);
        // The key is deleted as well as closed, so a row leaves nothing behind for the next one.
        // Deleting comes first because it needs the open handle.
        if (created != nullptr) {
            EXPECT_EQ(ZwDeleteKey(created), STATUS_SUCCESS);
            EXPECT_EQ(ZwClose(created), STATUS_SUCCESS);
        }
    }

    // Length counts bytes, so 3 would end in the middle of the second two-byte character.
    UNICODE_STRING odd{3, 4, const_cast<PWSTR>(u"ab")};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &odd, OBJ_CASE_INSENSITIVE, root, nullptr);
    HANDLE handle = nullptr;
    EXPECT_EQ(ZwOpenKey(&handle, KEY_READ, &oa), STATUS_OBJECT_NAME_INVALID);
    // Missing attributes are a bad parameter, not a bad name.
    EXPECT_EQ(ZwOpenKey(&handle, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwClose(root), STATUS_SUCCESS);
}

TEST_F(Zw, RelativeNamesStartAtTheRootDirectoryKey) {
    HANDLE orva = create(kOrva);
    HANDLE line = create(u"Lines", orva);
    // Two levels below kOrva, so that the open below has to walk more than one relative component.
    HANDLE channel = create(u"B1", line);
    EXPECT_TRUE(store().key_exists(u"\\Registry\\Machine\\Software\\Orva\\Lines\\B1"));

    HANDLE again = nullptr;
    ASSERT_EQ(open(u"lines\\b1", &again, orva), STATUS_SUCCESS);
    // Written through the relative handle and read back by the absolute path, which shows that
    // both reach one key.
    EXPECT_EQ(set(again, u"Speed", REG_DWORD, {64, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(
        store()
            .get_dword(store().open_key(u"\\Registry\\Machine\\Software\\Orva\\Lines\\B1").value(),
                       u"Speed")
            .value(),
        64u);

    // An empty relative name opens the root directory key itself.
    HANDLE self = nullptr;
    ASSERT_EQ(open(u"", &self, channel), STATUS_SUCCESS);
    Name speed(u"Speed");
    ULONG length = 0;
    Buffer buffer(64);
    // Speed was set on B1 through another handle, so finding it here proves that self is B1 and
    // not its parent.
    EXPECT_EQ(ZwQueryValueKey(self, speed.get(), KeyValuePartialInformation, buffer.data(),
                              buffer.size(), &length),
              STATUS_SUCCESS);

    for (HANDLE handle : {orva, line, channel, again, self}) {
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
}

TEST_F(Zw, CreateOptionsAndVolatility) {
    HANDLE orva = create(kOrva);
    Name name(u"Child");
    OBJECT_ATTRIBUTES oa = attributes(name, orva);
    HANDLE handle = nullptr;
    // An option value outside those the call accepts is refused before the key is made.
    EXPECT_EQ(ZwCreateKey(&handle, KEY_ALL_ACCESS, &oa, 0, nullptr, 0x2, nullptr),
              STATUS_INVALID_PARAMETER);

    // A volatile child leaves its parent persistent, as the next check shows.
    HANDLE temporary = create(u"Temporary", orva, REG_OPTION_VOLATILE);
    EXPECT_EQ(store().key_info(store().open_key(kOrva).value()).value().volatility,
              Volatility::Persistent);
    Name child(u"Lasting");
    OBJECT_ATTRIBUTES under = attributes(child, temporary);
    // A persistent key cannot live below a volatile one, because its parent would be gone after a
    // restart.
    EXPECT_EQ(
        ZwCreateKey(&handle, KEY_ALL_ACCESS, &under, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr),
        STATUS_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(ZwClose(temporary), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(orva), STATUS_SUCCESS);
}

// ---------------------------------------------------------------- values

TEST_F(Zw, ValuesAreSetQueriedReplacedAndDeleted) {
    // The names differ in case from call to call, so the test covers matching without regard to
    // case as well as storage.
    HANDLE orva = create(kOrva);
    EXPECT_EQ(set(orva, u"Mode", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(set(orva, u"", REG_SZ, {'A', 0, 0, 0}), STATUS_SUCCESS);
    // The set helper passes a null pointer for empty data; with length 0 that is a valid value
    // without data.
    EXPECT_EQ(set(orva, u"Empty", REG_BINARY, {}), STATUS_SUCCESS);
    // Replaces Mode instead of adding a value. Type and data change, the name keeps the case it
    // was first stored with, and a type number without a name is kept as given.
    EXPECT_EQ(set(orva, u"MODE", 0x12345678, {9}), STATUS_SUCCESS);

    const KeyId key = store().open_key(kOrva).value();
    const Value mode = store().query_value(key, u"mode").value();
    EXPECT_EQ(mode.name, u"Mode");
    EXPECT_EQ(static_cast<ULONG>(mode.type), 0x12345678u);
    EXPECT_EQ(mode.data, Bytes{9});
    EXPECT_EQ(store().query_value(key, u"").value().data, (Bytes{'A', 0, 0, 0}));
    EXPECT_TRUE(store().query_value(key, u"Empty").value().data.empty());

    Name name(u"Mode");
    EXPECT_EQ(ZwDeleteValueKey(orva, name.get()), STATUS_SUCCESS);
    // The second delete finds nothing, which also proves that the first one worked whatever the
    // case of the name.
    EXPECT_EQ(ZwDeleteValueKey(orva, name.get()), STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG length = 0;
    Buffer buffer(64);
    EXPECT_EQ(ZwQueryValueKey(orva, name.get(), KeyValuePartialInformation, buffer.data(),
                              buffer.size(), &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A null pointer is refused once the length claims that there are bytes to read.
    EXPECT_EQ(ZwSetValueKey(orva, name.get(), 0, REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwClose(orva), STATUS_SUCCESS);
}

// ---------------------------------------------------------------- buffer rules

using Query = std::function<NTSTATUS(PVOID, ULONG, PULONG)>;

// What a buffer too small for the whole record gets past the fixed part:
// nothing (key records), or the record as far as it fits (value records).
enum class Overflow { FixedPart, AsMuchAsFits };

// Runs a query with buffers of 0, fixed - 1, fixed, full - 1 and full bytes
// and checks the status, the reported length and which bytes were written.
// `check_fixed` checks the fixed fields, `check_all` the whole record.
void check_buffer_rules(const Query& query, ULONG fixed, ULONG full,
                        const std::function<void(const Buffer&)>& check_fixed,
                        const std::function<void(const Buffer&)>& check_all,
                        Overflow overflow = Overflow::FixedPart) {
    // With equal sizes the table would expect both an overflow and a success for the same buffer.
    ASSERT_LT(fixed, full);
    // The complete record, kept as the reference for the truncated ones.
    Buffer whole(full);
    ULONG whole_length = 0;
    ASSERT_EQ(query(whole.data(), full, &whole_length), STATUS_SUCCESS);
    struct Case {
        ULONG size;
        NTSTATUS status;
    };
    const Case cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL},    {fixed - 1, STATUS_BUFFER_TOO_SMALL},
        {fixed, STATUS_BUFFER_OVERFLOW}, {full - 1, STATUS_BUFFER_OVERFLOW},
        {full, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("buffer of " + std::to_string(c.size) + " bytes");
        Buffer buffer(c.size);
        // A start value that differs from the expected length, so a call that leaves the length
        // unwritten is caught.
        ULONG length = 0xDEAD;
        EXPECT_EQ(query(buffer.data(), c.size, &length), c.status);
        // The full size is reported even when nothing was written; a driver relies on that to ask
        // first with an empty buffer and then allocate.
        EXPECT_EQ(length, full);
        // Below the fixed part there is no partial answer: not even the fields that would have
        // fitted are written.
        if (c.status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_TRUE(buffer.untouched_from(0));
        } else if (c.status == STATUS_BUFFER_OVERFLOW) {
            check_fixed(buffer);
            if (overflow == Overflow::AsMuchAsFits) {
                // Compares the raw bytes, padding included, so a truncated record must match the
                // complete one up to its last byte.
                EXPECT_EQ(std::memcmp(buffer.bytes(), whole.bytes(), c.size), 0);
                EXPECT_TRUE(buffer.untouched_from(c.size));
            } else {
                // Holds for full - 1 bytes too: being short by one byte costs a key record its
                // whole variable part.
                EXPECT_TRUE(buffer.untouched_from(fixed));
            }
        } else {
            check_fixed(buffer);
            check_all(buffer);
        }
    }
}

// A key with a class, one subkey that has a class of its own, and one value. The sizes in the
// tests below follow from these names at two bytes a character: Orva and Line take 8 bytes, Cls
// and Mod 6, LineClass 18. The value's data adds 5.
class ZwRecords : public Zw {
  protected:
    // Uses EXPECT because the fatal ASSERT macros cannot be used in a constructor.
    ZwRecords() {
        Name class_name(u"Cls");
        Name name(kOrva);
        OBJECT_ATTRIBUTES oa = attributes(name);
        EXPECT_EQ(ZwCreateKey(&orva_, KEY_ALL_ACCESS, &oa, 0, class_name.get(), 0, nullptr),
                  STATUS_SUCCESS);
        Name line_class(u"LineClass");
        Name line_name(u"Line");
        OBJECT_ATTRIBUTES line_oa = attributes(line_name, orva_);
        HANDLE line = nullptr;
        EXPECT_EQ(ZwCreateKey(&line, KEY_ALL_ACCESS, &line_oa, 0, line_class.get(), 0, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(line), STATUS_SUCCESS);
        // An odd name length and data length, so that the full record's data
        // offset must be rounded up.
        EXPECT_EQ(set(orva_, u"Mod", REG_BINARY, {1, 2, 3, 4, 5}), STATUS_SUCCESS);
        // Read after the last change, since creating subkeys and setting values may move a key's
        // write time.
        time_ = store().key_info(store().open_key(kOrva).value()).value().last_write_time;
        line_time_ = store()
                         .key_info(store().open_key(std::u16string(kOrva) + u"\\Line").value())
                         .value()
                         .last_write_time;
    }
    ~ZwRecords() override { EXPECT_EQ(ZwClose(orva_), STATUS_SUCCESS); }

    HANDLE orva_ = nullptr;
    std::uint64_t time_ = 0;
    std::uint64_t line_time_ = 0;
};

// Lets one set of expectations run for two calls that must return the same record.
struct ValueQuery {
    const char* name;
    std::function<NTSTATUS(HANDLE, KEY_VALUE_INFORMATION_CLASS, PVOID, ULONG, PULONG)> call;
};

// The value is reached by name in one entry and by index 0 in the other; both lead to Mod because
// the key holds a single value.
const ValueQuery kValueQueries[] = {
    {"ZwQueryValueKey",
     [](HANDLE key, KEY_VALUE_INFORMATION_CLASS c, PVOID b, ULONG l, PULONG r) {
         // Asked for in lower case, while the records must carry the stored spelling "Mod".
         Name name(u"mod");
         return ZwQueryValueKey(key, name.get(), c, b, l, r);
     }},
    {"ZwEnumerateValueKey", [](HANDLE key, KEY_VALUE_INFORMATION_CLASS c, PVOID b, ULONG l,
                               PULONG r) { return ZwEnumerateValueKey(key, 0, c, b, l, r); }},
};

// The fixed part is three ULONGs, 12 bytes, and the name follows at once: 12 + 6 = 18. The limit
// is the offset of the name, not the size of the structure, which includes the first character and
// padding.
TEST_F(ZwRecords, ValueBasicInformation) {
    for (const ValueQuery& q : kValueQueries) {
        SCOPED_TRACE(q.name);
        check_buffer_rules(
            [&](PVOID b, ULONG l, PULONG r) {
                return q.call(orva_, KeyValueBasicInformation, b, l, r);
            },
            12, 18,
            [](const Buffer& b) {
                const auto& info = b.as<KEY_VALUE_BASIC_INFORMATION>();
                EXPECT_EQ(info.TitleIndex, 0u);
                EXPECT_EQ(info.Type, REG_BINARY);
                EXPECT_EQ(info.NameLength, 6u);
            },
            [](const Buffer& b) { EXPECT_EQ(b.text(12, 6), u"Mod"); }, Overflow::AsMuchAsFits);
    }
}

// Five ULONGs make 20 bytes and the name ends at 20 + 6 = 26. The data starts at the next multiple
// of 4, which is 28, and ends at 28 + 5 = 33.
TEST_F(ZwRecords, ValueFullInformation) {
    for (const ValueQuery& q : kValueQueries) {
        SCOPED_TRACE(q.name);
        check_buffer_rules(
            [&](PVOID b, ULONG l, PULONG r) {
                return q.call(orva_, KeyValueFullInformation, b, l, r);
            },
            20, 33,
            [](const Buffer& b) {
                const auto& info = b.as<KEY_VALUE_FULL_INFORMATION>();
                EXPECT_EQ(info.TitleIndex, 0u);
                EXPECT_EQ(info.Type, REG_BINARY);
                EXPECT_EQ(info.DataOffset, 28u);
                EXPECT_EQ(info.DataLength, 5u);
                EXPECT_EQ(info.NameLength, 6u);
            },
            [](const Buffer& b) {
                EXPECT_EQ(b.text(20, 6), u"Mod");
                EXPECT_THAT(std::vector<std::uint8_t>(b.bytes() + 28, b.bytes() + 33),
                            ::testing::ElementsAre(1, 2, 3, 4, 5));
            },
            Overflow::AsMuchAsFits);
    }
}

// This record leaves the name out, so the data follows the three ULONGs directly: 12 + 5 = 17,
// with no rounding.
TEST_F(ZwRecords, ValuePartialInformation) {
    for (const ValueQuery& q : kValueQueries) {
        SCOPED_TRACE(q.name);
        check_buffer_rules(
            [&](PVOID b, ULONG l, PULONG r) {
                return q.call(orva_, KeyValuePartialInformation, b, l, r);
            },
            12, 17,
            [](const Buffer& b) {
                const auto& info = b.as<KEY_VALUE_PARTIAL_INFORMATION>();
                EXPECT_EQ(info.TitleIndex, 0u);
                EXPECT_EQ(info.Type, REG_BINARY);
                EXPECT_EQ(info.DataLength, 5u);
            },
            [](const Buffer& b) {
                EXPECT_THAT(std::vector<std::uint8_t>(b.bytes() + 12, b.bytes() + 17),
                            ::testing::ElementsAre(1, 2, 3, 4, 5));
            },
            Overflow::AsMuchAsFits);
    }
}

TEST_F(ZwRecords, QueryKeyInformation) {
    // The class is captured by value because the returned lambda outlives this call's parameter.
    const auto query = [&](KEY_INFORMATION_CLASS c) {
        return [this, c](PVOID b, ULONG l, PULONG r) { return ZwQueryKey(orva_, c, b, l, r); };
    };
    {
        SCOPED_TRACE("KeyBasicInformation");
        // An 8-byte time and two ULONGs make 16, and "Orva" adds 8 for a total of 24.
        check_buffer_rules(
            query(KeyBasicInformation), 16, 24,
            [&](const Buffer& b) {
                const auto& info = b.as<KEY_BASIC_INFORMATION>();
                EXPECT_EQ(static_cast<std::uint64_t>(info.LastWriteTime.QuadPart), time_);
                EXPECT_EQ(info.TitleIndex, 0u);
                EXPECT_EQ(info.NameLength, 8u);
            },
            [](const Buffer& b) { EXPECT_EQ(b.text(16, 8), u"Orva"); });
    }
    {
        SCOPED_TRACE("KeyNodeInformation");
        // Time and four ULONGs make 24. The name fills 24 to 32 and the class follows at 32, a
        // multiple of 4 already, so the record ends at 32 + 6 = 38.
        check_buffer_rules(
            query(KeyNodeInformation), 24, 38,
            [&](const Buffer& b) {
                const auto& info = b.as<KEY_NODE_INFORMATION>();
                EXPECT_EQ(static_cast<std::uint64_t>(info.LastWriteTime.QuadPart), time_);
                EXPECT_EQ(info.ClassOffset, 32u);
                EXPECT_EQ(info.ClassLength, 6u);
                EXPECT_EQ(info.NameLength, 8u);
            },
            [](const Buffer& b) {
                EXPECT_EQ(b.text(24, 8), u"Orva");
                EXPECT_EQ(b.text(32, 6), u"Cls");
            });
    }
    {
        SCOPED_TRACE("KeyFullInformation");
        // Time and nine ULONGs make 44. The record has no name, so the class starts right there
        // and ends at 44 + 6 = 50.
        check_buffer_rules(
            query(KeyFullInformation), 44, 50,
            [&](const Buffer& b) {
                const auto& info = b.as<KEY_FULL_INFORMATION>();
                EXPECT_EQ(static_cast<std::uint64_t>(info.LastWriteTime.QuadPart), time_);
                EXPECT_EQ(info.ClassOffset, 44u);
                EXPECT_EQ(info.ClassLength, 6u);
                EXPECT_EQ(info.SubKeys, 1u);
                // The maxima describe what lies below the key and are in bytes: 8 for "Line" and
                // 18 for "LineClass", not the 6 of the key's own class. Without terminators, Mod
                // counts as 6.
                EXPECT_EQ(info.MaxNameLen, 8u);
                EXPECT_EQ(info.MaxClassLen, 18u);
                EXPECT_EQ(info.Values, 1u);
                EXPECT_EQ(info.MaxValueNameLen, 6u);
                EXPECT_EQ(info.MaxValueDataLen, 5u);
            },
            [](const Buffer& b) { EXPECT_EQ(b.text(44, 6), u"Cls"); });
    }
}

// The records are laid out as for ZwQueryKey but describe the subkey at index 0, so names, classes
// and times are those of Line.
TEST_F(ZwRecords, EnumerateKeyInformation) {
    const auto enumerate = [&](KEY_INFORMATION_CLASS c) {
        return
            [this, c](PVOID b, ULONG l, PULONG r) { return ZwEnumerateKey(orva_, 0, c, b, l, r); };
    };
    {
        SCOPED_TRACE("KeyBasicInformation");
        check_buffer_rules(
            enumerate(KeyBasicInformation), 16, 24,
            [&](const Buffer& b) {
                const auto& info = b.as<KEY_BASIC_INFORMATION>();
                EXPECT_EQ(static_cast<std::uint64_t>(info.LastWriteTime.QuadPart), line_time_);
                EXPECT_EQ(info.NameLength, 8u);
            },
            [](const Buffer& b) { EXPECT_EQ(b.text(16, 8), u"Line"); });
    }
    {
        SCOPED_TRACE("KeyNodeInformation");
        // The class starts at 24 + 8 = 32 as before, and its 18 bytes bring the record to 50.
        check_buffer_rules(
            enumerate(KeyNodeInformation), 24, 50,
            [](const Buffer& b) {
                const auto& info = b.as<KEY_NODE_INFORMATION>();
                EXPECT_EQ(info.ClassOffset, 32u);
                EXPECT_EQ(info.ClassLength, 18u);
                EXPECT_EQ(info.NameLength, 8u);
            },
            [](const Buffer& b) {
                EXPECT_EQ(b.text(24, 8), u"Line");
                EXPECT_EQ(b.text(32, 18), u"LineClass");
            });
    }
    {
        SCOPED_TRACE("KeyFullInformation");
        // Here 44 + 18 = 62. Line has neither subkeys nor values, so both counts are 0.
        check_buffer_rules(
            enumerate(KeyFullInformation), 44, 62,
            [](const Buffer& b) {
                const auto& info = b.as<KEY_FULL_INFORMATION>();
                EXPECT_EQ(info.ClassOffset, 44u);
                EXPECT_EQ(info.ClassLength, 18u);
                EXPECT_EQ(info.SubKeys, 0u);
                EXPECT_EQ(info.Values, 0u);
            },
            [](const Buffer& b) { EXPECT_EQ(b.text(44, 18), u"LineClass"); });
    }
}

// A key without a class is marked by an offset of all ones, so a caller must test for that before
// adding the offset to the record's address.
TEST_F(Zw, KeyWithoutClassReportsNoClassOffset) {
    HANDLE orva = create(kOrva);
    // Pairs each class with the place of ClassOffset in its record; copying the field out by
    // offset lets one loop serve two structures.
    for (const auto& [information_class, offset] :
         {std::pair{KeyNodeInformation, offsetof(KEY_NODE_INFORMATION, ClassOffset)},
          std::pair{KeyFullInformation, offsetof(KEY_FULL_INFORMATION, ClassOffset)}}) {
        Buffer buffer(128);
        ULONG length = 0;
        ASSERT_EQ(ZwQueryKey(orva, information_class, buffer.data(), buffer.size(), &length),
                  STATUS_SUCCESS);
        ULONG class_offset = 0;
        std::memcpy(&class_offset, buffer.bytes() + offset, sizeof class_offset);
        EXPECT_EQ(class_offset, 0xFFFFFFFFu);
    }
    EXPECT_EQ(ZwClose(orva), STATUS_SUCCESS);
}

TEST_F(ZwRecords, UnknownInformationClassesAreInvalidParameters) {
    // Large enough for the records of this key, so the refusal cannot be due to the size.
    Buffer buffer(256);
    ULONG length = 0;
    Name name(u"Mod");
    const auto bad_key_class = static_cast<KEY_INFORMATION_CLASS>(7);
    const auto bad_value_class = static_cast<KEY_VALUE_INFORMATION_CLASS>(7);
    EXPECT_EQ(ZwQueryKey(orva_, bad_key_class, buffer.data(), buffer.size(), &length),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwEnumerateKey(orva_, 0, bad_key_class, buffer.data(), buffer.size(), &length),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(
        ZwQueryValueKey(orva_, name.get(), bad_value_class, buffer.data(), buffer.size(), &length),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwEnumerateValueKey(orva_, 0, bad_value_class, buffer.data(), buffer.size(), &length),
              STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------- enumeration

std::vector<std::u16string> subkey_names(HANDLE key) {
    std::vector<std::u16string> names;
    // There is no count to loop to; the walk ends when the call reports that the index is past the
    // last entry.
    for (ULONG index = 0;; ++index) {
        Buffer buffer(256);
        ULONG length = 0;
        const NTSTATUS status =
            ZwEnumerateKey(key, index, KeyBasicInformation, buffer.data(), buffer.size(), &length);
        if (status == STATUS_NO_MORE_ENTRIES) {
            break;
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        // Another failure must end the loop as well, because the expectation above does not stop
        // it and the same error could return for ever.
        if (status != STATUS_SUCCESS) {
            break;
        }
        const auto& info = buffer.as<KEY_BASIC_INFORMATION>();
        // NameLength is in bytes and the name has no terminator, so the text is cut by length.
        names.push_back(buffer.text(offsetof(KEY_BASIC_INFORMATION, Name), info.NameLength));
    }
    return names;
}

// The same walk over values: it ends on the no-more-entries status or on the first unexpected one,
// and returns the names in the order the calls delivered them.
std::vector<std::u16string> value_names(HANDLE key) {
    std::vector<std::u16string> names;
    for (ULONG index = 0;; ++index) {
        Buffer buffer(256);
        ULONG length = 0;
        const NTSTATUS status = ZwEnumerateValueKey(key, index, KeyValueBasicInformation,
                                                    buffer.data(), buffer.size(), &length);
        if (status == STATUS_NO_MORE_ENTRIES) {
            break;
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (status != STATUS_SUCCESS) {
            break;
        }
        const auto& info = buffer.as<KEY_VALUE_BASIC_INFORMATION>();
        names.push_back(buffer.text(offsetof(KEY_VALUE_BASIC_INFORMATION, Name), info.NameLength));
    }
    return names;
}

TEST_F(Zw, EnumerationOrderAndEnd) {
    HANDLE orva = create(kOrva);
    // Created out of order, so the sorted result cannot be an accident of creation.
    for (const char16_t* name : {u"b", u"A", u"_x", u"C"}) {
        EXPECT_EQ(ZwClose(create(name, orva)), STATUS_SUCCESS);
    }
    // Subkeys in NT's order: names compared upcased, so '_' (0x5F) comes
    // after the letters.
    EXPECT_THAT(subkey_names(orva), ::testing::ElementsAre(u"A", u"b", u"C", u"_x"));

    for (const char16_t* name : {u"zeta", u"Alpha", u"mid"}) {
        EXPECT_EQ(set(orva, name, REG_DWORD, {0, 0, 0, 0}), STATUS_SUCCESS);
    }
    // Matches Alpha without regard to case, so the key still has three values afterwards.
    EXPECT_EQ(set(orva, u"ALPHA", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    // Values in the order they were first set; a replaced value keeps its
    // place and its name's case.
    EXPECT_THAT(value_names(orva), ::testing::ElementsAre(u"zeta", u"Alpha", u"mid"));

    Buffer buffer(256);
    ULONG length = 0;
    // Four subkeys have the indexes 0 to 3, so 4 is the first one past the end. An index far
    // beyond it gets the same answer.
    EXPECT_EQ(ZwEnumerateKey(orva, 4, KeyBasicInformation, buffer.data(), buffer.size(), &length),
              STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(
        ZwEnumerateKey(orva, 1000, KeyBasicInformation, buffer.data(), buffer.size(), &length),
        STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(ZwEnumerateValueKey(orva, 3, KeyValueBasicInformation, buffer.data(), buffer.size(),
                                  &length),
              STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(ZwClose(orva), STATUS_SUCCESS);
}

// ---------------------------------------------------------------- delete, flush, close

TEST_F(Zw, DeletedKeyHandlesGetKeyDeletedFromEveryCall) {
    HANDLE orva = create(kOrva);
    HANDLE line = create(u"Line", orva);
    // A second handle to the same key. The deletion goes through line, and the calls checked
    // afterwards go through this one.
    HANDLE other = nullptr;
    ASSERT_EQ(open(u"Line", &other, orva), STATUS_SUCCESS);
    EXPECT_EQ(set(line, u"Mode", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);

    // A key with a subkey cannot be deleted, so orva stays usable for the rest of the test.
    EXPECT_EQ(ZwDeleteKey(orva), STATUS_CANNOT_DELETE);
    // Flushing works while the key exists, so the later refusal comes from the deletion.
    EXPECT_EQ(ZwFlushKey(line), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(line), STATUS_SUCCESS);
    // The name is gone at once, although two handles to the key are still open.
    EXPECT_FALSE(store().key_exists(std::u16string(kOrva) + u"\\Line"));

    Buffer buffer(256);
    ULONG length = 0;
    Name mode(u"Mode");
    Name child(u"Child");
    // Names a child relative to the deleted key, which makes even creating and opening below it
    // fail.
    OBJECT_ATTRIBUTES under = attributes(child, other);
    HANDLE handle = nullptr;
    // Each entry wraps one call on the stale handle. The value call asks for Mode, which did
    // exist, so a not-found status would be wrong here.
    const std::pair<const char*, std::function<NTSTATUS()>> calls[] = {
        {"ZwQueryKey",
         [&] { return ZwQueryKey(other, KeyBasicInformation, buffer.data(), 256, &length); }},
        {"ZwEnumerateKey",
         [&] {
             return ZwEnumerateKey(other, 0, KeyBasicInformation, buffer.data(), 256, &length);
         }},
        {"ZwQueryValueKey",
         [&] {
             return ZwQueryValueKey(other, mode.get(), KeyValuePartialInformation, buffer.data(),
                                    256, &length);
         }},
        {"ZwEnumerateValueKey",
         [&] {
             return ZwEnumerateValueKey(other, 0, KeyValueBasicInformation, buffer.data(), 256,
                                        &length);
         }},
        {"ZwSetValueKey",
         [&] {
             return set(other, u"Mode", REG_DWORD, {2, 0, 0, 0});
         }},
        {"ZwDeleteValueKey", [&] { return ZwDeleteValueKey(other, mode.get()); }},
        {"ZwDeleteKey", [&] { return ZwDeleteKey(other); }},
        {"ZwFlushKey", [&] { return ZwFlushKey(other); }},
        {"ZwCreateKey",
         [&] { return ZwCreateKey(&handle, KEY_ALL_ACCESS, &under, 0, nullptr, 0, nullptr); }},
        {"ZwOpenKey", [&] { return ZwOpenKey(&handle, KEY_ALL_ACCESS, &under); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), STATUS_KEY_DELETED);
    }
    // A key of the same name made afterwards is another key.
    HANDLE recreated = create(u"Line", orva);
    // A handle belongs to the key it was opened on, not to the name, so recreating the name does
    // not revive it.
    EXPECT_EQ(ZwQueryKey(other, KeyBasicInformation, buffer.data(), 256, &length),
              STATUS_KEY_DELETED);
    EXPECT_EQ(ZwQueryKey(recreated, KeyBasicInformation, buffer.data(), 256, &length),
              STATUS_SUCCESS);

    // Closing succeeds for the handles of the deleted key too; they still have to be closed.
    for (HANDLE h : {orva, line, other, recreated}) {
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }
}

TEST_F(Zw, HandlesOfOtherKindsAndClosedHandlesAreRefused) {
    int event = 0;
    // A valid handle to an object that is not a key, which must be told apart from a handle that
    // does not exist.
    HANDLE foreign = kernel_.open_handle({&event, nullptr, "Event"});
    HANDLE orva = create(kOrva);
    HANDLE closed = create(u"Closed", orva);
    ASSERT_EQ(ZwClose(closed), STATUS_SUCCESS);
    // The first close ended the handle's life, so a second one reports an invalid handle.
    EXPECT_EQ(ZwClose(closed), STATUS_INVALID_HANDLE);
    const HANDLE bogus = reinterpret_cast<HANDLE>(std::uintptr_t{0x7FF0});

    Buffer buffer(256);
    ULONG length = 0;
    Name name(u"Mode");
    // Runs the calls on a handle of another kind, a closed one, one that was not opened here, and
    // null. The kind gives a type mismatch, the other three an invalid handle.
    for (const auto& [handle, status] :
         {std::pair{foreign, STATUS_OBJECT_TYPE_MISMATCH}, std::pair{closed, STATUS_INVALID_HANDLE},
          std::pair{bogus, STATUS_INVALID_HANDLE}, std::pair{HANDLE{}, STATUS_INVALID_HANDLE}}) {
        EXPECT_EQ(ZwQueryKey(handle, KeyBasicInformation, buffer.data(), 256, &length), status);
        EXPECT_EQ(ZwEnumerateKey(handle, 0, KeyBasicInformation, buffer.data(), 256, &length),
                  status);
        EXPECT_EQ(ZwQueryValueKey(handle, name.get(), KeyValuePartialInformation, buffer.data(),
                                  256, &length),
                  status);
        EXPECT_EQ(
            ZwEnumerateValueKey(handle, 0, KeyValueBasicInformation, buffer.data(), 256, &length),
            status);
        EXPECT_EQ(set(handle, u"Mode", REG_DWORD, {1, 0, 0, 0}), status);
        EXPECT_EQ(ZwDeleteValueKey(handle, name.get()), status);
        EXPECT_EQ(ZwDeleteKey(handle), status);
        EXPECT_EQ(ZwFlushKey(handle), status);
        // As a root directory, null means that the name is absolute, so it would test the name's
        // syntax and not the handle.
        if (handle != nullptr) {
            HANDLE out = nullptr;
            EXPECT_EQ(open(u"Sub", &out, handle), status);
        }
    }
    EXPECT_EQ(ZwClose(foreign), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(orva), STATUS_SUCCESS);
}

TEST_F(Zw, HandlesGrantOnlyTheRightsAskedFor) {
    // Makes the key and gives up the handle with full access; the rights checked below belong to
    // each handle and not to the key.
    EXPECT_EQ(ZwClose(create(kOrva)), STATUS_SUCCESS);
    HANDLE reader = nullptr;
    ASSERT_EQ(open(kOrva, &reader, nullptr, KEY_READ), STATUS_SUCCESS);
    Buffer buffer(256);
    ULONG length = 0;
    Name name(u"Mode");
    EXPECT_EQ(set(reader, u"Mode", REG_DWORD, {1, 0, 0, 0}), STATUS_ACCESS_DENIED);
    // Mode does not exist at this point, yet the answer is access denied: the rights are checked
    // before the value is looked up.
    EXPECT_EQ(ZwDeleteValueKey(reader, name.get()), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwDeleteKey(reader), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwQueryKey(reader, KeyBasicInformation, buffer.data(), 256, &length), STATUS_SUCCESS);

    HANDLE writer = nullptr;
    ASSERT_EQ(open(kOrva, &writer, nullptr, KEY_WRITE), STATUS_SUCCESS);
    EXPECT_EQ(set(writer, u"Mode", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    // The value was just written through this same handle, so the refusal is about reading and not
    // about a missing value.
    EXPECT_EQ(ZwQueryValueKey(writer, name.get(), KeyValuePartialInformation, buffer.data(), 256,
                              &length),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwEnumerateKey(writer, 0, KeyBasicInformation, buffer.data(), 256, &length),
              STATUS_ACCESS_DENIED);

    HANDLE generic = nullptr;
    // Generic rights have to be translated into the key's own ones, or the set and the query below
    // would be refused.
    ASSERT_EQ(open(kOrva, &generic, nullptr, GENERIC_READ | GENERIC_WRITE), STATUS_SUCCESS);
    EXPECT_EQ(set(generic, u"Mode", REG_DWORD, {2, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryValueKey(generic, name.get(), KeyValuePartialInformation, buffer.data(), 256,
                              &length),
              STATUS_SUCCESS);
    for (HANDLE h : {reader, writer, generic}) {
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }
}

// ---------------------------------------------------------------- preconditions and clock

TEST_F(Zw, CallsAbovePassiveLevelAreBugChecks) {
    // Opened before the IRQL is raised, because creating a key is subject to the same rule.
    HANDLE orva = create(kOrva);
    kernel_.set_irql(DISPATCH_LEVEL);
    try {
        (void)ZwFlushKey(orva);
        // Reached when the call returns normally; without it a missing check would let the test
        // pass.
        ADD_FAILURE() << "no bug check";
    } catch (const BugCheck& bug_check) {
        EXPECT_EQ(bug_check.code(), orva::kernel::IRQL_NOT_LESS_OR_EQUAL);
        // The rule text must name the call, so that a driver writer can see which one broke the
        // rule.
        EXPECT_THAT(bug_check.rule(), ::testing::HasSubstr("ZwFlushKey"));
    }
    // Lowered again before the handle is closed, since ZwClose and the fixture's teardown should
    // run at passive level.
    kernel_.set_irql(PASSIVE_LEVEL);
    EXPECT_EQ(ZwClose(orva), STATUS_SUCCESS);
}

TEST_F(Zw, LastWriteTimesFollowTheKernelClock) {
    HANDLE orva = create(kOrva);
    // Moves the clock between creating the key and setting the value, so the stamp can tell the
    // two apart: it must be the later time.
    kernel_.run_for(5 * orva::kernel::kUnitsPerSecond);
    EXPECT_EQ(set(orva, u"Mode", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    Buffer buffer(256);
    ULONG length = 0;
    ASSERT_EQ(ZwQueryKey(orva, KeyBasicInformation, buffer.data(), buffer.size(), &length),
              STATUS_SUCCESS);
    EXPECT_EQ(buffer.as<KEY_BASIC_INFORMATION>().LastWriteTime.QuadPart, kernel_.system_time());
    // The time is boot plus exactly five seconds, so the registry calls themselves take no kernel
    // time.
    EXPECT_EQ(kernel_.system_time(),
              orva::kernel::kDefaultBootTime + 5 * orva::kernel::kUnitsPerSecond);
    EXPECT_EQ(ZwClose(orva), STATUS_SUCCESS);
}

// Builds a bare kernel instead of using the Zw fixture, whose base class would install a registry.
TEST(ZwWithoutRegistry, IsABugCheck) {
    orva::kernel::Kernel kernel;
    Name name(kOrva);
    OBJECT_ATTRIBUTES oa = attributes(name);
    HANDLE handle = nullptr;
    try {
        (void)ZwOpenKey(&handle, KEY_READ, &oa);
        ADD_FAILURE() << "no bug check";
    } catch (const BugCheck& bug_check) {
        EXPECT_EQ(bug_check.code(), kRegistryErrorBugCheck);
        EXPECT_THAT(bug_check.rule(), ::testing::HasSubstr("no registry"));
    }
}

// Constructing a MachineRegistry installs its store for the thread and destroying it takes the
// store away again, which is why the inner scope matters.
TEST(MachineRegistryInstall, OnePerHostThread) {
    orva::kernel::Kernel kernel;
    EXPECT_EQ(MachineRegistry::current_or_null(), nullptr);
    {
        MachineRegistry registry(std::move(Store::open_in_memory()).value());
        EXPECT_EQ(MachineRegistry::current_or_null(), &registry.store());
        EXPECT_THROW(MachineRegistry(std::move(Store::open_in_memory()).value()), std::logic_error);
        // The refused second registry must not have displaced or removed the first one.
        EXPECT_EQ(MachineRegistry::current_or_null(), &registry.store());
    }
    EXPECT_EQ(MachineRegistry::current_or_null(), nullptr);
}

} // namespace
} // namespace orva::registry::test
