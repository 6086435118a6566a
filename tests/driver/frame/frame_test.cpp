// Driver entry and unload on whole machines: the devices it creates, the
// registry it resets, the threads it starts and stops, and what it leaves.
#include "orva/pc/simulated_pc.h"

#include "driver_machine.h"
#include "frame.h"
#include "isdnorva.h"
#include "regutil.h"
#include "util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <utility>

namespace orva::pc {
namespace {

using isdnorva::CapiEntry;

// The text is pasted into JSON, so the separators are escaped twice: four backslashes here are two
// in the string and one in the key that the JSON parser yields.
constexpr const char* kClass2000 = "HKLM\\\\System\\\\CurrentControlSet\\\\Control\\\\Class\\\\{"
                                   "3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";
constexpr const char* kClass98 =
    "HKLM\\\\System\\\\CurrentControlSet\\\\Services\\\\Class\\\\ISDNOrva";

// The registry argument is the inside of a JSON array: comma-separated key objects without the
// brackets. An empty string gives an empty array.
std::string machine_json(const char* windows, const std::string& registry) {
    return std::string(R"({"name": "frame", "windows": ")") + windows + R"(", "registry": [)" +
           registry + "]}";
}

class FrameTest : public ::testing::Test {
  protected:
    void SetUp() override { run_dir = test::fresh_run_dir("orva-frame-"); }
    // The machine goes first, because it was given run_dir as its working directory and must be
    // gone before the directory is deleted.
    void TearDown() override {
        pc.reset();
        std::filesystem::remove_all(run_dir);
    }

    // The driver is loaded by the time the constructor returns, so tests can look at its devices
    // right after this call. A test that needs its own driver list builds the machine itself.
    void boot(const char* windows, const std::string& registry) {
        machine = parse_machine(machine_json(windows, registry), "frame.json");
        PcOptions options;
        options.run_dir = run_dir;
        pc = std::make_unique<SimulatedPc>(machine, options);
    }

    // Looks the device up afresh on each call and gives null when it does not exist. The result
    // points into the device extension, so it must not be used after the driver has unloaded.
    CapiEntry* capi() {
        PDEVICE_OBJECT device = pc->io().lookup_device("\\Device\\ISDNORVA");
        return device != nullptr ? static_cast<CapiEntry*>(device->DeviceExtension) : nullptr;
    }

    // A missing key and a missing value both come back as nullopt. Where the difference matters, a
    // test has to open the key itself.
    std::optional<std::uint32_t> dword(const std::u16string& key, const std::u16string& name) {
        auto id = pc->registry().open_key(key);
        if (!id.ok()) {
            return std::nullopt;
        }
        auto value = pc->registry().get_dword(*id, name);
        return value.ok() ? std::optional<std::uint32_t>(*value) : std::nullopt;
    }

    std::filesystem::path run_dir;
    machine_desc::Machine machine;
    // Declared after machine and run_dir, so it is destroyed before them even without the reset in
    // TearDown.
    std::unique_ptr<SimulatedPc> pc;
};

// The same key as kClass2000, but in the native form used for lookups and with single separators.
// It ends in a backslash so that an instance can be appended; for the class key itself the last
// character is cut off.
const std::u16string kProps2000 =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
    u"{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\";

TEST_F(FrameTest, CreatesTheControlDeviceAndLinkAndStartsTheThreadsInOrder) {
    boot("2000", "");
    CapiEntry* entry = capi();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->signature, isdnorva::CAPI_ENTRY_SIGNATURE);
    // The link must resolve to the very same device object, not just to some device.
    EXPECT_EQ(pc->io().lookup_device("\\\\.\\ISDNORVA"), entry->device);
    EXPECT_TRUE(entry->device->Flags & DO_BUFFERED_IO);
    EXPECT_EQ(entry->win98, 0);
    EXPECT_EQ(entry->next_applid, 1);
    EXPECT_EQ(entry->next_controller, 1);
    EXPECT_EQ(entry->log_options[0], 0x38);
    EXPECT_EQ(entry->log_options[15], 0x10);
    // The info-mask table: each element's identifier and the LISTEN info
    // mask bit that lets it through.
    const std::pair<isdnorva::u32, isdnorva::u32> masks[] = {
        {0x08, 0x001}, {0x29, 0x002}, {0x28, 0x004}, {0x7E, 0x008}, {0x1E, 0x010}, {0x1C, 0x020},
        {0x4A, 0x040}, {0x70, 0x080}, {0x18, 0x100}, {0x74, 0x400}, {0x76, 0x400}};
    // The row order is checked along with the contents. The last two elements share bit 0x400, and
    // no row uses 0x200.
    for (std::size_t n = 0; n < std::size(masks); ++n) {
        EXPECT_EQ(entry->info_mask_table[n].element, masks[n].first) << n;
        EXPECT_EQ(entry->info_mask_table[n].info_mask_bit, masks[n].second) << n;
    }
    EXPECT_NE(entry->pots_run, nullptr);
    EXPECT_NE(entry->w32_run, nullptr);
    EXPECT_NE(entry->mlp_run, nullptr);
    // The threads were created analog phone, Win32, multilink: in order of
    // creation each waits on its own wake event. All raised themselves to 27,
    // and each start was waited for, so that no start signal is left over.
    std::vector<void*> waits_on;
    // This goes over every thread of the machine, not only the driver's. Terminated threads wait
    // on nothing and are skipped; any other extra thread would add an entry and break the
    // comparison below.
    for (PKTHREAD thread : pc->kernel().threads()) {
        if (thread->State != kernel::ThreadState::Terminated) {
            EXPECT_EQ(thread->Priority, 27);
            ASSERT_EQ(thread->State, kernel::ThreadState::Waiting);
            // Exactly one wait object makes WaitBlockList[0] the whole answer.
            ASSERT_EQ(thread->WaitCount, 1u);
            waits_on.push_back(thread->WaitBlockList[0].Object);
        }
    }
    EXPECT_EQ(waits_on,
              (std::vector<void*>{&entry->pots_event, &entry->w32_event, &entry->mlp_event}));
    EXPECT_EQ(KeReadStateEvent(&entry->thread_event), 0);
    // From here on entry points into a deleted device, so the remaining checks go through pc only.
    pc->shutdown();
    for (PKTHREAD thread : pc->kernel().threads()) {
        EXPECT_EQ(thread->State, kernel::ThreadState::Terminated);
    }
    EXPECT_EQ(pc->io().lookup_device("\\Device\\ISDNORVA"), nullptr);
    EXPECT_EQ(pc->io().lookup_device("\\\\.\\ISDNORVA"), nullptr);
    // The unload's entries print with the driver's own message table.
    const std::string log = pc->eventlog().format_all();
    EXPECT_NE(log.find("ISDNORVA Error 0xC0070001: Create device fail."), std::string::npos) << log;
}

// Instances 1 and 2 do not exist, so reaching 0003 shows that the walk does not stop at a gap.
// Instance 0000 has an old ACT of 7 to overwrite, while 0003 has none and must get one.
TEST_F(FrameTest, WalksTheClassKeyResettingEveryInstance) {
    boot("2000",
         std::string(R"({ "key": ")") + kClass2000 + R"(", "values": { "Counter": 5 } },
        { "key": ")" +
             kClass2000 +
             R"(\\0000\\Properties", "values": { "NAME": "ORVA ISDN adapter number 1", "ACT": 7 } },
        { "key": ")" +
             kClass2000 + R"(\\0003\\Properties", "values": { "MODEL": "x" } },
        { "key": ")" +
             kClass2000 + R"(\\0020\\Properties", "values": { "NAME": "too far" } },
        { "key": ")" +
             kClass2000 + R"(\\0004", "values": { "NoProperties": 1 } })");
    // The counter goes up by one per driver load, here from 5 to 6.
    EXPECT_EQ(dword(kProps2000.substr(0, kProps2000.size() - 1), u"Counter"), 6u);
    for (const char16_t* instance : {u"0000\\Properties", u"0003\\Properties"}) {
        // Narrows the four instance digits, for example "0003", so that a failure names the
        // instance it came from.
        SCOPED_TRACE(std::string(instance, instance + 4));
        EXPECT_EQ(dword(kProps2000 + instance, u"ACT"), 0x10000200u);
        EXPECT_EQ(dword(kProps2000 + instance, u"Clients Enabled"), 1u);
        auto key = pc->registry().open_key(kProps2000 + instance);
        ASSERT_TRUE(key.ok());
        auto res = pc->registry().get_binary(*key, u"RES");
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(*res, std::vector<std::uint8_t>{0});
    }
    // An instance beyond the name tables, and one without settings, are left alone.
    EXPECT_EQ(dword(kProps2000 + u"0020\\Properties", u"ACT"), std::nullopt);
    // Opening the key proves that the reset did not create Properties; a nullopt from dword()
    // could also mean that only the value is missing.
    EXPECT_FALSE(pc->registry().open_key(kProps2000 + u"0004\\Properties").ok());
    // The name is cut to 15 characters, which with the terminator makes 16. The table is indexed
    // by instance number, and instance 3 has no NAME, so its slot stays empty.
    EXPECT_STREQ(capi()->card_names[0], "ORVA ISDN adapt");
    EXPECT_STREQ(capi()->card_names[3], "");
}

// The counter is raised only where it already exists; the driver does not create it with a first
// value.
TEST_F(FrameTest, MissingCounterStaysMissing) {
    boot("2000", std::string(R"({ "key": ")") + kClass2000 +
                     R"(\\0000\\Properties", "values": { "NAME": "a" } })");
    EXPECT_EQ(dword(kProps2000.substr(0, kProps2000.size() - 1), u"Counter"), std::nullopt);
}

struct AliasCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
    // digits or underscores.
    const char* name;
    // Path below the CAPI20 key, escaped for JSON like the class keys above.
    const char* key;
    const char* manufacturer;
    const char* device_name;
    bool created;
};

// FrameTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class AliasTest : public FrameTest, public ::testing::WithParamInterface<AliasCase> {};

TEST_P(AliasTest, CapiRegistrationNamesTheAliasDevice) {
    const AliasCase& c = GetParam();
    boot("2000", std::string(R"({ "key": "HKLM\\Software\\CAPI20)") + c.key + R"(", "values": {
        "Manufacturer": ")" +
                     c.manufacturer + R"(", "DeviceName": ")" + c.device_name + R"(" } })");
    PDEVICE_OBJECT alias = pc->io().lookup_device(std::string("\\Device\\") + c.device_name);
    // Device and link must agree: both exist for an accepted registration and neither for a
    // refused one.
    EXPECT_EQ(alias != nullptr, c.created);
    EXPECT_EQ(pc->io().lookup_device(std::string("\\DosDevices\\") + c.device_name) != nullptr,
              c.created);
    if (alias != nullptr) {
        auto* record = static_cast<isdnorva::CapiAlias*>(alias->DeviceExtension);
        EXPECT_EQ(record->signature, isdnorva::CAPI_ALIAS_SIGNATURE);
        // The alias has an extension of its own that leads back to the main device's entry.
        EXPECT_EQ(record->capi, capi());
    }
    pc->shutdown();
    // Unloading must remove the aliases as well as the main device. For refused registrations this
    // holds from the start.
    EXPECT_EQ(pc->io().lookup_device(std::string("\\Device\\") + c.device_name), nullptr);
}

// The manufacturer is matched without regard to case and the registration may lie several levels
// down. A device name of nine characters is accepted, one of ten is not.
INSTANTIATE_TEST_SUITE_P(
    Registrations, AliasTest,
    ::testing::Values(
        AliasCase{"ThreeLevelsDeepAnyCase", "\\\\A\\\\B\\\\C", "isdnorva", "CAPI", true},
        AliasCase{"NineCharacters", "\\\\Orva", "ISDNOrva", "CAPI20DEV", true},
        AliasCase{"TenCharactersDoNotFit", "\\\\Orva", "ISDNOrva", "CAPI20DEVX", false},
        AliasCase{"AnotherManufacturer", "\\\\Other", "Other", "OTHR", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The port name is found through the instance name: with each "&" read as a separator,
// ROOT&*PNP0500&0000 leads to Enum\\ROOT\\*PNP0500\\0000, whose PORTNAME is COM2.
TEST_F(FrameTest, Windows98ScansTheSerialEnumeratorForTerminalAdapters) {
    boot("98", std::string(R"({ "key": ")") + kClass98 +
                   R"(\\0000\\Properties", "values": { "NAME": "TA" } },
        { "key": "HKLM\\Enum\\SERENUM\\ORV0201\\ROOT&*PNP0500&0000", "values": {} },
        { "key": "HKLM\\Enum\\SERENUM\\XYZ0001\\ROOT&*PNP0501&0000", "values": {} },
        { "key": "HKLM\\Enum\\ROOT\\*PNP0500\\0000", "values": { "PORTNAME": "COM2" } },
        { "key": "HKLM\\Enum\\ROOT\\*PNP0501\\0000", "values": { "PORTNAME": "COM3" } })");
    CapiEntry* entry = capi();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->win98, 1);
    ASSERT_NE(entry->serial_ports, nullptr);
    EXPECT_EQ(std::u16string(entry->serial_ports->id), u"ORV0201");
    EXPECT_EQ(std::u16string(entry->serial_ports->instance), u"ROOT&*PNP0500&0000");
    EXPECT_EQ(std::u16string(entry->serial_ports->port), u"COM2");
    // The list ends after one entry, so XYZ0001 was passed over although its port, COM3, could be
    // resolved just as well.
    EXPECT_EQ(entry->serial_ports->next, nullptr);
    EXPECT_STREQ(entry->card_names[0], "TA");
    pc->shutdown();
}

struct OsCase {
    const char16_t* path;
    std::uint8_t win98;
};

// Only a path with an instance below Services\\Class\\ISDNOrva counts as Windows 98. The
// comparison is case-sensitive, and the class key without "\\0000" gives 0.
TEST(CheckOS, TheRegistryPathDecidesTheFlavour) {
    kernel::Kernel kernel;
    for (OsCase c :
         {OsCase{u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class\\ISDNOrva\\0000",
                 1},
          OsCase{u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ISDNORVA", 0},
          OsCase{u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class\\isdnorva\\0000",
                 0},
          OsCase{u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class\\ISDNOrva",
                 0}}) {
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, c.path);
        // 9 is neither possible answer, so a call that leaves the flag untouched fails the check.
        std::uint8_t flag = 9;
        EXPECT_EQ(isdnorva::CheckOS(&path, &flag), STATUS_SUCCESS);
        EXPECT_EQ(flag, c.win98);
        // The global must follow each call. The second case comes after a 1, so it also shows that
        // the value is cleared again.
        EXPECT_EQ(isdnorva::bOS98, c.win98);
    }
}

// Another driver holds "\DosDevices\ISDNORVA" already: the entry fails and
// leaves no device behind.
NTSTATUS squatter_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING device_name, link_name;
    RtlInitUnicodeString(&device_name, u"\\Device\\Squat");
    RtlInitUnicodeString(&link_name, u"\\DosDevices\\ISDNORVA");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, 0, &device_name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (NT_SUCCESS(status)) {
        // The link leads to this driver's own device; what matters is that the name is taken
        // before the other driver asks for it.
        status = IoCreateSymbolicLink(&link_name, &device_name);
    }
    return status;
}

TEST_F(FrameTest, AFailedLinkLeavesNoDeviceBehind) {
    machine = parse_machine(machine_json("2000", ""), "frame.json");
    PcOptions options;
    options.run_dir = run_dir;
    const DriverRegistration drivers[] = {{"SQUAT", &squatter_entry, nullptr}};
    // Built without boot() so that only the squatter is loaded here. ISDNORVA is loaded by hand
    // afterwards, when the link name is already in use.
    pc = std::make_unique<SimulatedPc>(machine, options, drivers);
    // The status of the failed link creation must reach the loader unchanged.
    EXPECT_EQ(pc->io().load_driver("ISDNORVA", &isdnorva::DriverEntry),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(pc->io().lookup_device("\\Device\\ISDNORVA"), nullptr);
    EXPECT_EQ(pc->io().driver("ISDNORVA"), nullptr);
    const auto& entries = pc->eventlog().entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().message_id, 0xC0070001u);
    // The message is the general creation failure; its insert string tells which step failed.
    EXPECT_EQ(entries.front().strings, std::vector<std::string>{"Create Symbolic"});
}

TEST_F(FrameTest, ErrorLogWritesOnePacketPerSlice) {
    boot("2000", "");
    // Booting may already have logged something, so the new entries are counted from here.
    const std::size_t before = pc->eventlog().entries().size();
    std::uint32_t dump[40];
    for (std::uint32_t i = 0; i < 40; ++i) {
        // Each element holds its own index, so a value found in a packet tells where its slice
        // began.
        dump[i] = i;
    }
    // The lambda captures dump by reference. That works because run_until_idle() below runs the
    // thread while this frame is still alive.
    pc->kernel().create_thread("writer", 8, [&] {
        PDRIVER_OBJECT driver = pc->io().driver("ISDNORVA");
        isdnorva::ErrorLogW(driver, 0xC0070002, STATUS_SUCCESS, u"0123456789", nullptr, 0);
        // The last argument counts 32-bit values, not bytes: 40 of them make the 160 bytes that
        // are split below.
        isdnorva::ErrorLogW(driver, 0xC0070003, STATUS_SUCCESS, u"ab", dump, 40);
    });
    pc->kernel().run_until_idle();
    const auto& entries = pc->eventlog().entries();
    // One packet for the first call and two for the second. This has to hold before the entries
    // are indexed.
    ASSERT_GE(entries.size(), before + 3);
    EXPECT_EQ(entries[before].strings, std::vector<std::string>{"0123456789"});
    EXPECT_TRUE(entries[before].dump_data.empty());
    // 160 dump bytes with a 8-byte text: 100 bytes in the first packet, 60 in the second.
    EXPECT_EQ(entries[before + 1].dump_data.size(), 100u);
    EXPECT_EQ(entries[before + 2].dump_data.size(), 60u);
    // The text is repeated in the follow-up packet, so each packet can be read by itself.
    EXPECT_EQ(entries[before + 2].strings, std::vector<std::string>{"ab"});
    // The first packet took 100 / 4 = 25 values, 0 to 24, so the second begins with dump[25].
    EXPECT_EQ(entries[before + 2].dump_data[0], 25u);
    pc->shutdown();
}

} // namespace
} // namespace orva::pc
