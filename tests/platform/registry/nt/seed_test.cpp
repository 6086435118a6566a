// Seeding a machine's registry from its machine file: the skeleton of each
// Windows flavour, the seeds in file order, atomicity, and a machine that
// restarts from its database file.

#include "nt_support.hpp"

#include <orva/pc/machine.h>
#include <orva/registry/dump.hpp>
#include <orva/registry/names.hpp>
#include <orva/registry/seed.hpp>

#include <gmock/gmock.h>

#include <filesystem>
#include <string>

namespace orva::registry::test {
namespace {

using orva::machine_desc::Machine;
using orva::pc::parse_machine;

// The flavour is spliced into the text, so one description serves both Windows versions.
// HKLM\Software\Orva\Sample is seeded twice, by the machine with Owner "first" and by its device
// with "second", which makes the order of the seeds visible.
std::string machine_json(const std::string& windows) {
    return R"({
      "name": "seeded",
      "windows": ")" +
           windows + R"(",
      "registry": [
        { "key": "HKLM\\Software\\Orva\\Sample",
          "values": { "Owner": "first", "Retries": 3,
                      "Numbers": { "type": "REG_MULTI_SZ", "data": ["12", "3"] } } },
        { "key": "HKCU\\Software\\Orva\\Monitor", "values": { "": "default" } }
      ],
      "devices": [
        { "id": "wan0", "bus": "root", "hardware_ids": ["ROOT\\WANORVA"], "driver": "WANORVA",
          "registry": [
            { "key": "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\WANORVA\\Parameters",
              "values": { "TraceLevel": 2 } },
            { "key": "HKLM\\Software\\Orva\\Sample", "values": { "Owner": "second" } }
          ] }
      ]
    })";
}

constexpr const char16_t* kCommonSkeleton[] = {
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum",
    u"\\Registry\\Machine\\Software",
};
// Where the Class key lives is what tells the two skeletons apart here: under Services for 98,
// under Control for 2000.
constexpr const char16_t* kClass98 =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class";
constexpr const char16_t* kClass2000 =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class";

class Seeding : public ::testing::Test {
  protected:
    // The time stamps of a seeded store are compared with this kernel's system time.
    orva::kernel::Kernel kernel_;
};

// The expected dump also shows that seeds merge. The device's seed replaces Owner but leaves
// Retries and Numbers from the machine's seed in place, and Owner keeps its first position.
TEST_F(Seeding, EachFlavourGetsItsSkeletonAndTheSeedsInFileOrder) {
    struct Case {
        const char* windows;
        const char16_t* class_key;
        const char16_t* other_class_key;
    };
    for (const Case& c : {Case{"98", kClass98, kClass2000}, Case{"2000", kClass2000, kClass98}}) {
        SCOPED_TRACE(c.windows);
        Store store = std::move(Store::open_in_memory(machine_time)).value();
        const Machine machine = parse_machine(machine_json(c.windows), "seeded.json");
        auto outcome = seed_registry(store, machine);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(*outcome, SeedOutcome::Seeded);

        for (const char16_t* path : kCommonSkeleton) {
            EXPECT_TRUE(store.key_exists(path));
        }
        EXPECT_TRUE(store.key_exists(c.class_key));
        EXPECT_FALSE(store.key_exists(c.other_class_key));

        // The device's seed comes after the machine's, so its Owner wins.
        EXPECT_EQ(dump(store, u"\\Registry\\Machine\\Software\\Orva").value(),
                  "\\Registry\\Machine\\Software\\Orva\n"
                  "\\Registry\\Machine\\Software\\Orva\\Sample\n"
                  "  \"Owner\" = REG_SZ \"second\"\n"
                  "  \"Retries\" = REG_DWORD 0x00000003\n"
                  "  \"Numbers\" = REG_MULTI_SZ \"12\" \"3\"\n");
        const KeyId parameters =
            store
                .open_key(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\WANORVA\\"
                          u"Parameters")
                .value();
        EXPECT_EQ(store.get_dword(parameters, u"TraceLevel").value(), 2u);
        // HKCU in the machine file ends up under the .DEFAULT user.
        const KeyId monitor =
            store.open_key(u"\\Registry\\User\\.DEFAULT\\Software\\Orva\\Monitor").value();
        EXPECT_EQ(store.get_string(monitor, u"").value(), u"default");
        // Nothing advances the kernel clock in this test, so the stamp taken while seeding must
        // equal the time now.
        EXPECT_EQ(store.key_info(monitor).value().last_write_time,
                  static_cast<std::uint64_t>(kernel_.system_time()));
    }
}

// The bad value is appended to the device's second seed, so valid seeds come before it. If seeding
// were not one unit, the skeleton and those earlier seeds would be left behind.
TEST_F(Seeding, AFailingSeedWritesNothing) {
    Store store = std::move(Store::open_in_memory(machine_time)).value();
    Machine machine = parse_machine(machine_json("2000"), "seeded.json");
    // Longer than any value name may be.
    machine.devices[0].registry[1].values.push_back({std::string(max_value_name_units + 1, 'n'),
                                                     orva::machine_desc::RegistryValueType::Dword,
                                                     {0, 0, 0, 0}});
    auto outcome = seed_registry(store, machine);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.status(), Status::InvalidName);
    // The message gives the position of the seed in the machine file, counted from 0, and its key
    // with the root spelled out, although the file says HKLM.
    EXPECT_THAT(outcome.error().message,
                ::testing::HasSubstr("/devices/0/registry/1 (HKEY_LOCAL_MACHINE\\Software\\Orva"
                                     "\\Sample)"));
    EXPECT_EQ(dump(store, u"\\Registry").value(),
              "\\Registry\n\\Registry\\Machine\n\\Registry\\User\n");
}

// A machine that runs, is switched off and runs again on the same database.
class Restart : public KernelWithRegistry {
  protected:
    // The base class has already installed a registry in memory; boot() replaces it with one on a
    // file. Clearing the directory first keeps a database left by an earlier run from looking like
    // a machine that was already seeded.
    Restart() {
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
        boot();
    }
    ~Restart() override {
        // The registry must let go of its database before the directory is removed. The error code
        // overload keeps a failed removal from throwing out of the destructor.
        registry_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    void boot() {
        // The old registry has to go before the new one is opened: a second MachineRegistry on the
        // same thread throws, and the point is to read back what reached the file.
        registry_.reset();
        auto opened = MachineRegistry::open(directory_ / "registry.db");
        ASSERT_TRUE(opened) << opened.error().message;
        registry_ = std::move(opened).value();
    }

    // Named after the running test, so tests of this fixture do not share a database.
    std::filesystem::path directory_ =
        std::filesystem::path(ORVA_NTREGISTRY_TEST_DIR) /
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// Replacing, adding and deleting a value each leave a trace that a second seeding could wipe out:
// Owner would return to "second" and Retries would come back.
TEST_F(Restart, KeepsWhatTheDriversWroteAndDoesNotSeedAgain) {
    const Machine machine = parse_machine(machine_json("98"), "seeded.json");
    ASSERT_EQ(seed_registry(store(), machine).value(), SeedOutcome::Seeded);

    // The driver changes a seeded value, adds one and makes a key.
    HANDLE sample = create(u"\\Registry\\Machine\\Software\\Orva\\Sample");
    EXPECT_EQ(set(sample, u"Owner", REG_SZ, {'d', 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(set(sample, u"Count", REG_DWORD, {5, 0, 0, 0}), STATUS_SUCCESS);
    Name retries(u"Retries");
    EXPECT_EQ(ZwDeleteValueKey(sample, retries.get()), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(create(u"Runtime", sample)), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(sample), STATUS_SUCCESS);
    // Taken before the restart, so the comparisons below cover the whole tree and not just the
    // values touched here.
    const std::string before = dump(store(), u"\\Registry").value();

    boot();
    EXPECT_EQ(dump(store(), u"\\Registry").value(), before);
    // The same machine file is offered again; the store remembers across the restart that it was
    // seeded.
    auto outcome = seed_registry(store(), machine);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, SeedOutcome::AlreadySeeded);
    EXPECT_EQ(dump(store(), u"\\Registry").value(), before);

    HANDLE reopened = nullptr;
    ASSERT_EQ(open(u"\\Registry\\Machine\\Software\\Orva\\Sample", &reopened), STATUS_SUCCESS);
    Buffer buffer(64);
    ULONG length = 0;
    Name owner(u"Owner");
    ASSERT_EQ(ZwQueryValueKey(reopened, owner.get(), KeyValuePartialInformation, buffer.data(),
                              buffer.size(), &length),
              STATUS_SUCCESS);
    // Four bytes are two code units, the letter and the stored terminator, which the query returns
    // as part of the data.
    EXPECT_EQ(buffer.text(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data), 4),
              (std::u16string{u'd', u'\0'}));
    EXPECT_THAT(before, ::testing::HasSubstr("\"Count\" = REG_DWORD 0x00000005"));
    EXPECT_THAT(before, ::testing::Not(::testing::HasSubstr("Retries")));
    EXPECT_EQ(ZwClose(reopened), STATUS_SUCCESS);
}

} // namespace
} // namespace orva::registry::test
