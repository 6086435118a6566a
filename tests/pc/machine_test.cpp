// Machine files: the example files, the registry value encodings, the PCI
// configuration image, and the messages for files that are wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "orva/pc/machine.h"

namespace orva::pc {
namespace {

using namespace machine_desc;

using Bytes = std::vector<std::uint8_t>;

// The directory comes from the build as a macro and has no trailing slash, so the tests put one
// before each file name. The last test also loads the bare directory to provoke a read error.
const std::string kExamples = ORVA_EXAMPLES_DIR;

// What parsing `text` reports, or "" when it parses.
std::string error_of(const std::string& text) {
    // The machine itself is thrown away. A text that parses gives "", which differs from the
    // expected messages in the table below, so a wrong file that is accepted shows up as a
    // mismatch. Other exception types are not caught here and fail the test that called. The fixed
    // name "bad.json" is why the expected messages start with it.
    try {
        parse_machine(text, "bad.json");
    } catch (const MachineError& error) {
        return error.what();
    }
    return "";
}

// A machine with the given devices array.
std::string with_devices(const std::string& devices) {
    // The argument is pasted in as it stands, so it must be the JSON text of a whole array with
    // its brackets. Its first element is then found at /devices/0, the place the expected messages
    // name.
    return R"({"name": "m", "windows": "2000", "devices": )" + devices + "}";
}

// The same with further top-level fields.
std::string with_devices(const std::string& devices, const std::string& fields) {
    // The fields are bare members such as "events": [...], without braces around them and without
    // a leading comma. An empty string would leave a comma before the closing brace, and the text
    // would fail as a syntax error instead of for the reason under test.
    return R"({"name": "m", "windows": "2000", "devices": )" + devices + ", " + fields + "}";
}

// Tests refer to this device as both "a" and "A" and to its driver as "drv", so the spelling here
// matters: it shows that ids and driver names are matched without regard to case.
constexpr const char* kOneDevice =
    R"([{"id": "a", "bus": "root", "hardware_ids": ["R"], "driver": "DRV"}])";

// --- the example files ---------------------------------------------------------

TEST(MachineExamples, EmptyIsAWindows2000MachineWithDefaults) {
    // The file is read from disk, unlike the machines most tests below parse from a string. The
    // path as given becomes machine.file.
    const Machine machine = load_machine(kExamples + "/empty.json");
    EXPECT_EQ(machine.file, kExamples + "/empty.json");
    EXPECT_EQ(machine.name, "empty");
    EXPECT_EQ(machine.windows, WindowsVersion::Windows2000);
    EXPECT_EQ(machine.seed, 7u);
    EXPECT_EQ(machine.clock.mode, ClockMode::Fast);
    EXPECT_EQ(machine.clock.boot_time, kDefaultBootTime);
    EXPECT_TRUE(machine.devices.empty());
    EXPECT_TRUE(machine.registry.empty());
    // The three sections are optional, and one that the file leaves out stays unset. Devices and
    // registry seeds are plain lists instead, so for them absence and an empty list look the same.
    EXPECT_FALSE(machine.network);
    EXPECT_FALSE(machine.phones);
    EXPECT_FALSE(machine.bridge);
}

TEST(MachineExamples, SampleDevicesHasOneDeviceOnEachBus) {
    const Machine machine = load_machine(kExamples + "/sample-devices.json");
    EXPECT_EQ(machine.windows, WindowsVersion::Windows98);
    EXPECT_EQ(machine.seed, 12345u);
    // 1999-03-01T08:30:00Z: Unix time 920277000 plus the 1601..1970 offset.
    EXPECT_EQ(machine.clock.boot_time, 920277000ull * 10'000'000 + 116'444'736'000'000'000ull);
    // An ASSERT leaves the test when it fails, so the dereference after it is not reached with an
    // unset value. The same pattern guards pointers and list indexes throughout these tests:
    // ASSERT where a later line depends on the result, EXPECT elsewhere.
    ASSERT_TRUE(machine.bridge);
    EXPECT_EQ(machine.bridge->admin_secret_file, "admin.secret");

    // The checks below index devices 0 to 4 directly and would read past the end of a shorter
    // list.
    ASSERT_EQ(machine.devices.size(), 5u);
    // Collecting the buses first lets one matcher check both their number and their order, and a
    // mismatch prints the whole list.
    std::vector<Bus> buses;
    for (const Device& device : machine.devices) {
        buses.push_back(device.bus);
    }
    EXPECT_THAT(buses,
                ::testing::ElementsAre(Bus::Root, Bus::Isa, Bus::Pci, Bus::Usb, Bus::Serial));

    const Device& wan = machine.devices[0];
    EXPECT_EQ(wan.id, "wan0");
    EXPECT_THAT(wan.hardware_ids, ::testing::ElementsAre("ROOT\\WANORVA"));
    EXPECT_EQ(wan.driver, "WANORVA");
    // This root device has a Resources object with no ports in it. That differs from the PCI
    // device below, for which resources() gives null because its ranges are in its BARs.
    ASSERT_TRUE(wan.resources());
    EXPECT_TRUE(wan.resources()->ports.empty());

    const Device& isa = machine.devices[1];
    // The pointer is a JSON pointer with indexes from 0, so the second device is /devices/1. It is
    // kept after parsing so that a later complaint about the device can name its place in the
    // file.
    EXPECT_EQ(isa.pointer, "/devices/1");
    EXPECT_EQ(isa.location, "ISA slot 1");
    EXPECT_EQ(isa.line, "line-a");
    ASSERT_TRUE(isa.model);
    EXPECT_EQ(isa.model->type, "ipac");
    // resources(), pci(), usb() and serial() give a pointer that is null when the device has no
    // such section. What they point at belongs to the machine, so these pointers must not outlive
    // it.
    const Resources* resources = isa.resources();
    ASSERT_TRUE(resources);
    ASSERT_EQ(resources->ports.size(), 1u);
    EXPECT_EQ(resources->ports[0].base, 0x300u);
    EXPECT_EQ(resources->ports[0].length, 0x20u);
    ASSERT_EQ(resources->memory.size(), 1u);
    EXPECT_EQ(resources->memory[0].base, 0xd0000u);
    EXPECT_EQ(resources->memory[0].length, 0x4000u);
    ASSERT_TRUE(resources->interrupt);
    EXPECT_EQ(resources->interrupt->irq, 5);
    EXPECT_EQ(resources->interrupt->mode, InterruptMode::Latched);
    EXPECT_FALSE(resources->interrupt->shared);
    EXPECT_THAT(resources->dma, ::testing::ElementsAre(3));
    ASSERT_EQ(isa.registry.size(), 1u);
    // full_key() joins the root, written out in full, and the path with a backslash. The seed
    // belongs to the device, so its pointer runs through the device and not through the machine's
    // own registry list.
    EXPECT_EQ(isa.registry[0].full_key(),
              "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\ISDNORVA\\Parameters");
    EXPECT_EQ(isa.registry[0].pointer, "/devices/1/registry/0");

    const Device& pci_device = machine.devices[2];
    EXPECT_FALSE(pci_device.resources());
    const PciFunction* pci = pci_device.pci();
    ASSERT_TRUE(pci);
    EXPECT_EQ(pci->slot, 9);
    EXPECT_EQ(pci->vendor_id, 0x1397);
    EXPECT_EQ(pci->device_id, 0x2bd0);
    // The class code packs three bytes: base class 0x02, sub-class 0x04 and programming interface
    // 0x00. The configuration space test below shows the same value taken apart into its
    // registers.
    EXPECT_EQ(pci->class_code, 0x020400u);
    ASSERT_EQ(pci->bars.size(), 2u);
    EXPECT_EQ(pci->bars[0].kind, BarKind::Io);
    EXPECT_EQ(pci->bars[0].base, 0xd000u);
    EXPECT_EQ(pci->bars[1].kind, BarKind::Memory);
    EXPECT_EQ(pci->bars[1].size, 256u);
    EXPECT_EQ(pci->interrupt_line, 11);
    EXPECT_FALSE(pci->multifunction);
    ASSERT_TRUE(pci_device.model);
    EXPECT_EQ(pci_device.model->type, "hfc-s-pci");
    // The parameters are what remains of the model object once "type" has been taken out into its
    // own field, so "type" must not appear here. Their pointer is that of the model object itself.
    // The double braces make a JSON object with one member, not an array.
    EXPECT_EQ(pci_device.model->parameters.value, nlohmann::json({{"fifo_size", 32768}}));
    EXPECT_EQ(pci_device.model->parameters.pointer, "/devices/2/model");

    const UsbAttachment* usb = machine.devices[3].usb();
    ASSERT_TRUE(usb);
    EXPECT_EQ(usb->vendor_id, 0x1a2b);
    EXPECT_EQ(usb->product_id, 0x0001);
    EXPECT_EQ(usb->port, 1);

    const Device& ta = machine.devices[4];
    // A device may come without a driver, and the field is then unset rather than an empty string.
    EXPECT_FALSE(ta.driver);
    ASSERT_TRUE(ta.serial());
    EXPECT_EQ(ta.serial()->port_name(), "COM2");

    // The addresses are compared, which shows that find_device() returns the element of the
    // machine's own list and not a copy. An id no device has gives null.
    EXPECT_EQ(machine.find_device("PCI0"), &pci_device);
    EXPECT_EQ(machine.find_device("pci1"), nullptr);
}

TEST(MachineExamples, SampleRegistrySeedsKeepFileOrder) {
    const Machine machine = load_machine(kExamples + "/sample-devices.json");
    // These are the seeds at the top level of the file. The one given inside the ISA device is not
    // among them; it stays with its device.
    ASSERT_EQ(machine.registry.size(), 2u);
    const RegistrySeed& seed = machine.registry[0];
    EXPECT_EQ(seed.root, RegistryRoot::LocalMachine);
    EXPECT_EQ(seed.path, "Software\\Orva\\Sample");
    std::vector<std::string> names;
    // The values are kept as a list in file order. A container sorted by name would put "Checksum"
    // first and fail the matcher below.
    for (const RegistryValue& value : seed.values) {
        names.push_back(value.name);
    }
    EXPECT_THAT(names, ::testing::ElementsAre("Owner", "Retries", "LogDirectory", "Numbers",
                                              "Flags", "Signature", "Checksum"));
    EXPECT_EQ(machine.registry[1].root, RegistryRoot::CurrentUser);
    EXPECT_EQ(machine.registry[1].full_key(), "HKEY_CURRENT_USER\\Software\\Orva\\Monitor");
    // A key without values is kept, since a seed can ask for the key alone to exist.
    EXPECT_TRUE(machine.registry[1].values.empty());
}

// --- registry values --------------------------------------------------------------

struct ValueCase {
    // The value as it would stand in the file after the colon, with its own quotes or braces,
    // because the loop pastes it into a machine text unchanged.
    const char* json;
    RegistryValueType type;
    // The exact stored bytes: characters as 16-bit units and numbers with the low byte first,
    // terminators included.
    Bytes data;
};

TEST(MachineRegistry, ValuesAreStoredAsWindowsStoresThem) {
    // "Ab" takes 6 bytes: two characters and a zero, two bytes each. U+1F600 less 0x10000 is
    // 0xf600; its upper ten bits, 0x3d, give 0xd83d and its lower ten, 0x200, give 0xde00. In a
    // REG_MULTI_SZ each string has its zero and one more closes the list, so "a" and "bc" take 12
    // bytes and an empty list is the closing zero alone. 305419896 is 0x12345678, stored from 0x78
    // up. Empty binary data has no bytes, as it has no terminator.
    const ValueCase cases[] = {
        {R"("Ab")", RegistryValueType::Sz, {'A', 0, 'b', 0, 0, 0}},
        {R"("")", RegistryValueType::Sz, {0, 0}},
        // é (U+00E9), € (U+20AC), and U+1F600 as a surrogate pair.
        {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
         RegistryValueType::Sz,
         {0xe9, 0x00, 0xac, 0x20, 0x3d, 0xd8, 0x00, 0xde, 0, 0}},
        {R"({"type": "REG_SZ", "data": "x"})", RegistryValueType::Sz, {'x', 0, 0, 0}},
        {R"({"type": "REG_EXPAND_SZ", "data": "%a%"})",
         RegistryValueType::ExpandSz,
         {'%', 0, 'a', 0, '%', 0, 0, 0}},
        {R"({"type": "REG_MULTI_SZ", "data": ["a", "bc"]})",
         RegistryValueType::MultiSz,
         {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}},
        {R"({"type": "REG_MULTI_SZ", "data": []})", RegistryValueType::MultiSz, {0, 0}},
        {"305419896", RegistryValueType::Dword, {0x78, 0x56, 0x34, 0x12}},
        {"4294967295", RegistryValueType::Dword, {0xff, 0xff, 0xff, 0xff}},
        {R"({"type": "REG_DWORD", "data": "0x0000FF00"})",
         RegistryValueType::Dword,
         {0x00, 0xff, 0x00, 0x00}},
        {R"({"type": "REG_DWORD", "data": 1})", RegistryValueType::Dword, {1, 0, 0, 0}},
        {R"({"type": "REG_BINARY", "data": "01 a0  FF\t7e"})",
         RegistryValueType::Binary,
         {0x01, 0xa0, 0xff, 0x7e}},
        {R"({"type": "REG_BINARY", "data": [0, 160, 255]})",
         RegistryValueType::Binary,
         {0x00, 0xa0, 0xff}},
        {R"({"type": "REG_BINARY", "data": ""})", RegistryValueType::Binary, {}},
    };
    for (const ValueCase& value_case : cases) {
        SCOPED_TRACE(value_case.json);
        // The raw string leaves both backslashes in the text, and JSON reads them as one, so the
        // key is HKLM\A. One text per case means that a value that fails to parse cannot hide the
        // results of the cases before it.
        const std::string text = std::string(R"({"name": "m", "windows": "98", "registry": [)") +
                                 R"({"key": "HKLM\\A", "values": {"V": )" + value_case.json +
                                 "}}]}";
        const Machine machine = parse_machine(text, "values.json");
        ASSERT_EQ(machine.registry.size(), 1u);
        ASSERT_EQ(machine.registry[0].values.size(), 1u);
        const RegistryValue& value = machine.registry[0].values[0];
        EXPECT_EQ(value.name, "V");
        EXPECT_EQ(value.type, value_case.type);
        EXPECT_EQ(value.data, value_case.data);
    }
}

TEST(MachineRegistry, KeyRootsAndDefaultValue) {
    // Long and short root names are both accepted, and the short one here is in lower case. The
    // second and third keys leave out "values" altogether, which is allowed.
    const Machine machine = parse_machine(
        R"({"name": "m", "windows": "2000", "registry": [
             {"key": "HKEY_LOCAL_MACHINE\\Software\\X", "values": {"": "default"}},
             {"key": "hkcu\\Software\\X"},
             {"key": "HKEY_CURRENT_USER\\Software\\Y"}]})",
        "keys.json");
    ASSERT_EQ(machine.registry.size(), 3u);
    EXPECT_EQ(machine.registry[0].full_key(), "HKEY_LOCAL_MACHINE\\Software\\X");
    // The empty name stands for the key's default value. at() throws on an empty list, so a lost
    // value fails the test instead of reading out of bounds.
    EXPECT_EQ(machine.registry[0].values.at(0).name, "");
    // The short root comes back written out in full, so two seeds can be compared whichever form
    // the file used.
    EXPECT_EQ(machine.registry[1].full_key(), "HKEY_CURRENT_USER\\Software\\X");
    EXPECT_EQ(machine.registry[2].path, "Software\\Y");
    EXPECT_EQ(machine.registry[2].pointer, "/registry/2");
}

// --- clock --------------------------------------------------------------------------

TEST(MachineClock, BootTimeIsWindowsSystemTime) {
    struct Case {
        const char* text;
        std::uint64_t system_time;
    };
    // 86,401 is one day and one second. From 1 January to 1 March 2000 it is 31 + 29 = 60 days,
    // which catches a calendar that misses that year's leap day. A fraction is read as tenths,
    // hundredths and so on: seven digits are exact 100 ns units, and ".5" means 5,000,000 of them,
    // not 5.
    const Case cases[] = {
        {"1601-01-01T00:00:00Z", 0},
        {"1601-01-02T00:00:01Z", 86'401ull * 10'000'000},
        {"1970-01-01T00:00:00Z", 116'444'736'000'000'000ull},
        {"2000-01-01T00:00:00Z", kDefaultBootTime},
        {"2000-03-01T00:00:00Z", kDefaultBootTime + 60ull * 86'400 * 10'000'000},
        {"2000-01-01T00:00:00.1234567Z", kDefaultBootTime + 1'234'567},
        {"2000-01-01T00:00:00.5Z", kDefaultBootTime + 5'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The mode is set to "paced" here because fast is what the empty example gives; a mode the
        // parser ignored would then be noticed.
        const Machine machine = parse_machine(
            std::string(
                R"({"name": "m", "windows": "2000", "clock": {"mode": "paced", "boot_time": ")") +
                c.text + "\"}}",
            "clock.json");
        EXPECT_EQ(machine.clock.mode, ClockMode::Paced);
        EXPECT_EQ(machine.clock.boot_time, c.system_time);
    }
}

// --- PCI configuration space -----------------------------------------------------

std::uint16_t read16(const std::array<std::uint8_t, 256>& space, std::size_t offset) {
    // PCI configuration registers hold their low byte first. The shift binds tighter than the OR,
    // and both bytes are widened to int before it. The offset must be at most 254, since the byte
    // after it is read too.
    return static_cast<std::uint16_t>(space[offset] | space[offset + 1] << 8);
}

std::uint32_t read32(const std::array<std::uint8_t, 256>& space, std::size_t offset) {
    // The upper half is made unsigned before the shift; as a promoted int, a value such as 0xe000
    // would be shifted into the sign bit. The offset must be at most 252.
    return read16(space, offset) | static_cast<std::uint32_t>(read16(space, offset + 2)) << 16;
}

TEST(MachinePci, ConfigurationSpaceHasTheType0Layout) {
    // Each BAR's base is a multiple of its size, as the parser demands: 0xd020 of 32, 0xe0001000
    // of 4096 and 0xe0000010 of 16. The override keys come in both spellings, "0x40" in hex and
    // "6" in decimal, and their bytes as a hex string and as an array.
    const Machine machine = parse_machine(with_devices(R"([{
        "id": "card", "bus": "pci", "hardware_ids": ["PCI\\VEN_1234&DEV_5678"],
        "pci": {"slot": 4, "vendor_id": "0x1234", "device_id": "0x5678",
                "subsystem_vendor_id": "0xabcd", "subsystem_id": "0x0102", "revision": 7,
                "class_code": "0x020400",
                "bars": [{"kind": "io", "size": 32, "base": "0xd020"},
                         {"kind": "memory", "size": 4096, "base": "0xe0001000"},
                         {"kind": "memory", "size": 16, "base": "0xe0000010", "prefetchable": true}],
                "interrupt_line": 10, "interrupt_pin": 2,
                "config": {"0x40": "aa bb", "6": [16, 2]}}}])"),
                                          "pci.json");
    // The 256-byte image is built from the parsed fields, and the overrides are then visible in
    // it. The checks below read it by register offset, as a driver would through configuration
    // cycles.
    const std::array<std::uint8_t, 256> space = machine.devices.at(0).pci()->config_space();
    EXPECT_EQ(read16(space, 0x00), 0x1234);
    EXPECT_EQ(read16(space, 0x02), 0x5678);
    // Bit 0 of the command register turns on I/O decoding and bit 1 memory decoding. This function
    // has BARs of both kinds, so both bits are set.
    EXPECT_EQ(read16(space, 0x04), 0x0003) << "I/O and memory decoding enabled";
    // The override [16, 2] fills offsets 6 and 7, and the byte at 7 is the high one: 0x02 and 0x10
    // read as 0x0210.
    EXPECT_EQ(read16(space, 0x06), 0x0210) << "status from the override";
    EXPECT_EQ(space[0x08], 7);
    // The class code 0x020400 is stored from its lowest byte up, after the revision at 0x08.
    EXPECT_EQ(space[0x09], 0x00); // programming interface
    EXPECT_EQ(space[0x0a], 0x04); // sub-class
    EXPECT_EQ(space[0x0b], 0x02); // base class
    EXPECT_EQ(space[0x0e], 0x00); // single-function type-0 header
    // The low bits of a BAR describe it. Bit 0 marks I/O, so base 0xd020 reads as 0xd021. A plain
    // memory BAR has them clear, and bit 3 marks prefetchable memory, so 0xe0000010 reads as
    // 0xe0000018.
    EXPECT_EQ(read32(space, 0x10), 0xd021u);
    EXPECT_EQ(read32(space, 0x14), 0xe0001000u);
    EXPECT_EQ(read32(space, 0x18), 0xe0000018u);
    // The fourth BAR is not given in the file and reads as zero.
    EXPECT_EQ(read32(space, 0x1c), 0u);
    EXPECT_EQ(read16(space, 0x2c), 0xabcd);
    EXPECT_EQ(read16(space, 0x2e), 0x0102);
    EXPECT_EQ(space[0x3c], 10);
    EXPECT_EQ(space[0x3d], 2);
    EXPECT_EQ(space[0x40], 0xaa);
    EXPECT_EQ(space[0x41], 0xbb);
    // An override changes just the bytes it lists; the one after "aa bb" stays zero.
    EXPECT_EQ(space[0x42], 0x00);
}

TEST(MachinePci, FunctionsOfOneSlotAreMultifunctionAndShareTheirInterrupt) {
    // Function 1 stands before function 0 in the file, so the multifunction mark and the rule that
    // a slot needs a function 0 cannot depend on file order. The ISA device has to say both
    // "level" and "shared" to join IRQ 11, because a PCI interrupt line counts as a shared level
    // interrupt. 4660 is 0x1234.
    const Machine machine = parse_machine(with_devices(R"([
        {"id": "f1", "bus": "pci", "hardware_ids": ["PCI\\VEN_1234&DEV_0001"],
         "pci": {"slot": 3, "function": 1, "vendor_id": 4660, "device_id": 1,
                 "class_code": 0, "interrupt_line": 11}},
        {"id": "f0", "bus": "pci", "hardware_ids": ["PCI\\VEN_1234&DEV_0000"],
         "pci": {"slot": 3, "vendor_id": 4660, "device_id": 0, "class_code": 0,
                 "interrupt_line": 11, "interrupt_pin": 1}},
        {"id": "alone", "bus": "pci", "hardware_ids": ["PCI\\VEN_1234&DEV_0002"],
         "pci": {"slot": 4, "vendor_id": 4660, "device_id": 2, "class_code": 0}},
        {"id": "isa", "bus": "isa", "hardware_ids": ["ISAPNP\\X"],
         "resources": {"interrupt": {"irq": 11, "mode": "level", "shared": true}}}])"),
                                          "multi.json");
    const PciFunction& f1 = *machine.devices[0].pci();
    EXPECT_TRUE(f1.multifunction);
    // The file gives this function a line but no pin. Pin 1 is filled in, since a line without a
    // pin would be contradictory; the table of errors has that case with an explicit pin 0.
    EXPECT_EQ(f1.interrupt_pin, 1) << "a given interrupt line implies INTA#";
    // Bit 7 of the header type byte tells software that scans the bus to look at functions 1 to 7
    // as well. The layout in the low bits is still type 0.
    EXPECT_EQ(f1.config_space()[0x0e], 0x80);
    EXPECT_TRUE(machine.devices[1].pci()->multifunction);
    const PciFunction& alone = *machine.devices[2].pci();
    EXPECT_FALSE(alone.multifunction);
    EXPECT_EQ(alone.interrupt_line, 0xff);
    EXPECT_EQ(alone.interrupt_pin, 0);
    // The command bits follow from the BARs, so a function without them has neither kind of
    // decoding turned on.
    EXPECT_EQ(read16(alone.config_space(), 0x04), 0) << "no BARs, no decoding";
}

// --- raw sections ---------------------------------------------------------------

TEST(MachineRawSections, NetworkPhonesAndModelParametersAreKeptWithTheirPlace) {
    // The parser checks that these sections are objects but leaves their members alone, for
    // whoever uses them. The pointer kept with each lets that later reader report an error with
    // its full place in the file.
    const Machine machine = parse_machine(
        R"({"name": "m", "windows": "2000",
            "network": {"switch": "etsi", "numbers": ["123"]},
            "phones": {"kitchen": {"number": "5"}},
            "devices": [{"id": "d", "bus": "root", "hardware_ids": ["ROOT\\D"],
                         "model": {"type": "t", "a": [1, 2], "b": {"c": null}}}]})",
        "raw.json");
    ASSERT_TRUE(machine.network);
    EXPECT_EQ(machine.network->pointer, "/network");
    EXPECT_EQ(machine.network->value,
              nlohmann::json::parse(R"({"switch": "etsi", "numbers": ["123"]})"));
    ASSERT_TRUE(machine.phones);
    EXPECT_EQ(machine.phones->pointer, "/phones");
    // The machine is const, so this is the const operator[] of the JSON library. It does not add a
    // missing key, and using it on one is undefined, so the names here must match the text above
    // exactly.
    EXPECT_EQ(machine.phones->value["kitchen"]["number"], "5");
    const DeviceModel& model = *machine.devices.at(0).model;
    EXPECT_EQ(model.type, "t");
    // Nested values come through untouched, a null included; just "type" has been taken out.
    EXPECT_EQ(model.parameters.value, nlohmann::json::parse(R"({"a": [1, 2], "b": {"c": null}})"));
}

// --- errors -------------------------------------------------------------------------

struct BadCase {
    // Names the row in the failure output; it is not compared with anything.
    const char* what;
    // A std::string and not a literal, because many rows are put together by the helpers below.
    std::string text;
    // The whole of what() is expected, with the file name, the place and the wording. A changed
    // phrase in the parser therefore needs its rows changed here too.
    std::string message;
};

// The arrays sit inside one another as the value of "network", a section whose contents are
// otherwise free. Depth is then the one thing that can be wrong with the text. The table asks for
// 70, which is past the limit of 64.
std::string deep_network(int depth) {
    std::string text = R"({"name": "m", "windows": "2000", "network": )";
    for (int i = 0; i < depth; ++i) {
        text += "[";
    }
    // Closing every bracket keeps the text valid JSON, so a parser without the limit would accept
    // it and the test would notice.
    for (int i = 0; i < depth; ++i) {
        text += "]";
    }
    return text + "}";
}

// The second argument is the complete resources object with its braces. The result is one device
// without array brackets, so rows can join several with commas and put the brackets around them.
// The id is pasted in without escaping.
std::string isa_device(const std::string& id, const std::string& resources) {
    return R"({"id": ")" + id + R"(", "bus": "isa", "hardware_ids": ["ISAPNP\\X"], "resources": )" +
           resources + "}";
}

// The second argument holds further members of the "pci" object, without braces. It must not be
// empty, since it follows a comma; the row for a missing slot passes "bus": 0 for that reason. The
// fixed members are all valid, so an error comes from what the row adds. One row also inserts a
// field at position 1 of the result, just after the opening brace, so the text must start with
// that brace.
std::string pci_device(const std::string& id, const std::string& pci) {
    return R"({"id": ")" + id +
           R"(", "bus": "pci", "hardware_ids": ["PCI\\VEN_1_DEV_2"], "pci": {"vendor_id": 1, "device_id": 2, "class_code": 0, )" +
           pci + "}}";
}

// The value lands at /registry/0/values/V, so errors in the rows that use this point there or
// below.
std::string registry_value(const std::string& value) {
    return R"({"name": "m", "windows": "98", "registry": [{"key": "HKLM\\A", "values": {"V": )" +
           value + "}}]}";
}

// Text errors give a line and column, both from 1, and the column counts characters rather than
// bytes. In the row with two accented letters, each is two bytes long but takes one column, which
// puts the x at column 15 and not 17. A byte-order mark takes no column, so the x after "{" is at
// 2. Errors in valid JSON give a JSON pointer instead, or no place at all when the top level
// itself is wrong.
TEST(MachineErrors, EachIsReportedWithFileAndPlace) {
    // A row should have one thing wrong, because one error is reported per file. Where two devices
    // clash, the later one is blamed and the message names the earlier. Ranges are compared and
    // printed with their last address included: ports at 0x300 with length 0x11 end at 0x310 and
    // so touch a BAR that starts there, and base 0xfff8 with length 16 ends at 0x10007, past
    // 0xffff. Limits are probed one step outside, such as IRQ 16, slot 32 and 86400001 ms.
    const BadCase cases[] = {
        // Text that is not JSON.
        {"stray comma", "{\n  \"name\": \"m\",\n  \"windows\": \"98\",,\n}",
         "bad.json: line 3, column 19: syntax error while parsing object key - unexpected ','; "
         "expected string literal"},
        {"end of input", "{\"name\": \"m\"",
         "bad.json: line 1, column 13: syntax error while parsing object - unexpected end of "
         "input; expected '}'"},
        {"column counts characters", "{\"name\": \"\xc3\xa9\xc3\xa9\" x}",
         "bad.json: line 1, column 15: syntax error while parsing object - invalid literal; "
         "last read: '\"\xc3\xa9\xc3\xa9\" x'; expected '}'"},
        {"byte-order mark", "\xef\xbb\xbf{x",
         "bad.json: line 1, column 2: syntax error while parsing object key - invalid literal; "
         "last read: '{x'; expected string literal"},
        {"duplicate member", R"({"name": "m", "name": "n", "windows": "98"})",
         "bad.json: /name: field \"name\" is given twice"},
        {"nesting", deep_network(70),
         "bad.json: /network/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/"
         "0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0: nesting is deeper than 64 "
         "levels"},

        // The top level.
        {"not an object", "[]", "bad.json: expected an object, got an array"},
        {"missing name", R"({"windows": "98"})", "bad.json: missing required field \"name\""},
        {"missing windows", R"({"name": "m"})", "bad.json: missing required field \"windows\""},
        {"empty name", R"({"name": "", "windows": "98"})", "bad.json: /name: must not be empty"},
        {"windows as number", R"({"name": "m", "windows": 98})",
         "bad.json: /windows: expected a string, got number 98"},
        {"unknown windows", R"({"name": "m", "windows": "95"})",
         "bad.json: /windows: unknown Windows version \"95\" (expected 98, 2000)"},
        {"misspelt field", R"({"name": "m", "windows": "98", "sed": 1})",
         "bad.json: /sed: unknown field \"sed\" (did you mean \"seed\"?)"},
        {"unknown field", R"({"name": "m", "windows": "98", "extra": 1})",
         "bad.json: /extra: unknown field \"extra\" (expected comment, name, windows, seed, "
         "clock, registry, devices, network, phones, bridge, ras, events or driver_hold)"},
        {"long RAS device type",
         R"({"name": "m", "windows": "98", "ras": {"devices": [{"name": "a", "type": "isdnisdnisdnisdnx"}]}})",
         "bad.json: /ras/devices/0/type: longer than 16 characters"},
        {"unknown RAS state",
         R"({"name": "m", "windows": "98", "ras": {"connections": [{"entry": "e", "device": "d", "type": "isdn", "state": "up"}]}})",
         "bad.json: /ras/connections/0/state: unknown connection state \"up\" (expected connected, "
         "disconnected)"},
        {"event for an unknown device",
         with_devices(kOneDevice, R"("events": [{"at_ms": 5, "action": "unplug", "device": "b"}])"),
         "bad.json: /events/0/device: no device of the machine has the id \"b\""},
        {"events out of time order",
         with_devices(
             kOneDevice,
             R"("events": [{"at_ms": 9, "action": "unplug", "device": "a"}, {"at_ms": 8, "action": "replug", "device": "a"}])"),
         "bad.json: /events/1/at_ms: earlier than the event before it (9 ms)"},
        {"replug of a device plugged in",
         with_devices(kOneDevice, R"("events": [{"at_ms": 1, "action": "replug", "device": "A"}])"),
         "bad.json: /events/0/device: device \"A\" is not unplugged then"},
        {"second unplug",
         with_devices(
             kOneDevice,
             R"("events": [{"at_ms": 1, "action": "unplug", "device": "a"}, {"at_ms": 2, "action": "unplug", "device": "A"}])"),
         "bad.json: /events/1/device: device \"A\" is already unplugged then"},
        {"unknown event action",
         with_devices(kOneDevice, R"("events": [{"at_ms": 1, "action": "eject", "device": "a"}])"),
         "bad.json: /events/0/action: unknown event action \"eject\" (expected unplug, replug)"},
        {"event later than a day",
         with_devices(kOneDevice,
                      R"("events": [{"at_ms": 86400001, "action": "unplug", "device": "a"}])"),
         "bad.json: /events/0/at_ms: 86400001 is out of range (0..86400000)"},
        {"hold of a driver no device names",
         with_devices(kOneDevice, R"("driver_hold": {"driver": "OTHER", "until_ms": 5})"),
         "bad.json: /driver_hold/driver: no device of the machine names the driver \"OTHER\""},
        {"hold until boot",
         with_devices(kOneDevice, R"("driver_hold": {"driver": "drv", "until_ms": 0})"),
         "bad.json: /driver_hold/until_ms: 0 is out of range (1..86400000)"},
        {"negative seed", R"({"name": "m", "windows": "98", "seed": -1})",
         "bad.json: /seed: -1 is out of range (0..18446744073709551615)"},
        {"devices not an array", R"({"name": "m", "windows": "98", "devices": {}})",
         "bad.json: /devices: expected an array, got an object"},
        {"network not an object", R"({"name": "m", "windows": "98", "network": "x"})",
         "bad.json: /network: expected an object, got string \"x\""},
        {"bridge without secret", R"({"name": "m", "windows": "98", "bridge": {}})",
         "bad.json: /bridge: missing required field \"admin_secret_file\""},
        {"secret file outside the run directory",
         R"({"name": "m", "windows": "98", "bridge": {"admin_secret_file": "../admin.secret"}})",
         "bad.json: /bridge/admin_secret_file: the administrator's secret file is a file name in "
         "the run directory, without a directory: \"../admin.secret\""},
        {"secret file at an absolute path",
         R"({"name": "m", "windows": "98", "bridge": {"admin_secret_file": "/tmp/admin.secret"}})",
         "bad.json: /bridge/admin_secret_file: the administrator's secret file is a file name in "
         "the run directory, without a directory: \"/tmp/admin.secret\""},
        {"secret file as a Windows path",
         R"({"name": "m", "windows": "98", "bridge": {"admin_secret_file": "C:admin.secret"}})",
         "bad.json: /bridge/admin_secret_file: the administrator's secret file is a file name in "
         "the run directory, without a directory: \"C:admin.secret\""},

        // The clock.
        {"bad date",
         R"({"name": "m", "windows": "98", "clock": {"boot_time": "2001-02-29T00:00:00Z"}})",
         "bad.json: /clock/boot_time: bad date-time \"2001-02-29T00:00:00Z\": day 29 is out of "
         "range"},
        {"date without zone",
         R"({"name": "m", "windows": "98", "clock": {"boot_time": "2000-01-01T00:00:00"}})",
         "bad.json: /clock/boot_time: bad date-time \"2000-01-01T00:00:00\": expected a UTC "
         "date-time such as 2000-01-01T00:00:00Z"},
        {"date before 1601",
         R"({"name": "m", "windows": "98", "clock": {"boot_time": "1600-12-31T23:59:59Z"}})",
         "bad.json: /clock/boot_time: bad date-time \"1600-12-31T23:59:59Z\": Windows system "
         "time starts in 1601"},
        {"unknown clock mode", R"({"name": "m", "windows": "98", "clock": {"mode": "slow"}})",
         "bad.json: /clock/mode: unknown clock mode \"slow\" (expected fast, paced)"},

        // Registry seeds.
        {"key root", R"({"name": "m", "windows": "98", "registry": [{"key": "SYSTEM\\X"}]})",
         "bad.json: /registry/0/key: key \"SYSTEM\\X\" must start with HKLM\\, "
         "HKEY_LOCAL_MACHINE\\, HKCU\\ or HKEY_CURRENT_USER\\"},
        {"empty key name", R"({"name": "m", "windows": "98", "registry": [{"key": "HKLM\\A\\"}]})",
         "bad.json: /registry/0/key: key \"HKLM\\A\\\" has an empty name between backslashes"},
        {"key seeded twice",
         R"({"name": "m", "windows": "98", "registry": [{"key": "HKLM\\A"}, {"key": "HKEY_LOCAL_MACHINE\\a"}]})",
         "bad.json: /registry/1/key: key \"HKEY_LOCAL_MACHINE\\a\" is also seeded at /registry/0"},
        {"value names ignore case",
         R"({"name": "m", "windows": "98", "registry": [{"key": "HKLM\\A", "values": {"X": 1, "x": 2}}]})",
         "bad.json: /registry/0/values/x: value \"x\" is the same as \"X\" (value names ignore "
         "case)"},
        {"boolean value", registry_value("true"),
         "bad.json: /registry/0/values/V: expected a string, an unsigned number or an object "
         "with \"type\" and \"data\", got boolean true"},
        {"dword too large", registry_value("4294967296"),
         "bad.json: /registry/0/values/V: 0x100000000 is out of range (0x0..0xffffffff)"},
        {"unknown type", registry_value(R"({"type": "REG_QWORD", "data": 1})"),
         "bad.json: /registry/0/values/V/type: unknown registry type \"REG_QWORD\" (expected "
         "REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY)"},
        {"missing data", registry_value(R"({"type": "REG_SZ"})"),
         "bad.json: /registry/0/values/V: missing required field \"data\""},
        {"bad hex byte", registry_value(R"({"type": "REG_BINARY", "data": "01 a 02"})"),
         "bad.json: /registry/0/values/V/data: bad hex byte \"a\" in \"01 a 02\" (expected two "
         "hex digits per byte, separated by spaces)"},
        {"byte out of range", registry_value(R"({"type": "REG_BINARY", "data": [1, 256]})"),
         "bad.json: /registry/0/values/V/data/1: 0x100 is out of range (0x0..0xff)"},
        {"empty multi string", registry_value(R"({"type": "REG_MULTI_SZ", "data": ["a", ""]})"),
         "bad.json: /registry/0/values/V/data/1: an empty string would end a REG_MULTI_SZ list "
         "early"},
        {"NUL in string", registry_value(R"("a\u0000b")"),
         "bad.json: /registry/0/values/V: a registry string cannot hold a NUL character"},

        // Devices in general.
        {"missing id", with_devices(R"([{"bus": "root", "hardware_ids": ["R"]}])"),
         "bad.json: /devices/0: missing required field \"id\""},
        {"missing bus", with_devices(R"([{"id": "a", "hardware_ids": ["R"]}])"),
         "bad.json: /devices/0: missing required field \"bus\""},
        {"missing hardware ids", with_devices(R"([{"id": "a", "bus": "root"}])"),
         "bad.json: /devices/0: missing required field \"hardware_ids\""},
        {"no hardware id", with_devices(R"([{"id": "a", "bus": "root", "hardware_ids": []}])"),
         "bad.json: /devices/0/hardware_ids: a device needs at least one hardware id"},
        {"hardware id with space",
         with_devices(R"([{"id": "a", "bus": "root", "hardware_ids": ["A B"]}])"),
         "bad.json: /devices/0/hardware_ids/0: hardware id \"A B\" may hold only printable ASCII "
         "characters other than space and comma"},
        {"unknown bus", with_devices(R"([{"id": "a", "bus": "root", "hardware_ids": ["R"]},
                          {"id": "b", "bus": "root", "hardware_ids": ["R"]},
                          {"id": "c", "bus": "scsi", "hardware_ids": ["R"]}])"),
         "bad.json: /devices/2/bus: unknown bus \"scsi\" (expected root, isa, pci, usb, serial)"},
        {"bus as number", with_devices(R"([{"id": "a", "bus": 1, "hardware_ids": ["R"]}])"),
         "bad.json: /devices/0/bus: expected a string, got number 1"},
        {"misspelt device field",
         with_devices(R"([{"id": "a", "bus": "root", "hardware_ids": ["R"], "drvier": "X"}])"),
         "bad.json: /devices/0/drvier: unknown field \"drvier\" (did you mean \"driver\"?)"},
        {"section of another bus",
         with_devices(R"([{"id": "a", "bus": "isa", "hardware_ids": ["R"], "usb": {}}])"),
         "bad.json: /devices/0/usb: field \"usb\" is only for usb devices; this device is on the "
         "isa bus"},
        {"resources on pci",
         with_devices("[" + pci_device("a", R"("slot": 1)").insert(1, R"("resources": {}, )") +
                      "]"),
         "bad.json: /devices/0/resources: field \"resources\" is only for root and isa devices; "
         "this device is on the pci bus"},
        {"duplicate id", with_devices(R"([{"id": "card", "bus": "root", "hardware_ids": ["R"]},
                          {"id": "Card", "bus": "root", "hardware_ids": ["R"]}])"),
         "bad.json: /devices/1/id: device id \"Card\" is already used at /devices/0/id"},
        {"id with slash", with_devices(R"([{"id": "a/b", "bus": "root", "hardware_ids": ["R"]}])"),
         "bad.json: /devices/0/id: device id \"a/b\" may hold only letters, digits, '.', '-' and "
         "'_'"},
        {"driver with backslash",
         with_devices(R"([{"id": "a", "bus": "root", "hardware_ids": ["R"], "driver": "A\\B"}])"),
         "bad.json: /devices/0/driver: service name \"A\\B\" may hold only printable ASCII "
         "characters other than '/' and '\\'"},
        {"model without type",
         with_devices(R"([{"id": "a", "bus": "root", "hardware_ids": ["R"], "model": {"x": 1}}])"),
         "bad.json: /devices/0/model: missing required field \"type\""},

        // Root and ISA resources.
        {"irq out of range",
         with_devices("[" + isa_device("a", R"({"interrupt": {"irq": 16}})") + "]"),
         "bad.json: /devices/0/resources/interrupt/irq: 16 is out of range (0..15)"},
        {"irq as fraction",
         with_devices("[" + isa_device("a", R"({"interrupt": {"irq": 5.5}})") + "]"),
         "bad.json: /devices/0/resources/interrupt/irq: expected an integer, got number 5.5"},
        {"misspelt resource", with_devices("[" + isa_device("a", R"({"port": []})") + "]"),
         "bad.json: /devices/0/resources/port: unknown field \"port\" (did you mean \"ports\"?)"},
        {"bad hex number",
         with_devices("[" + isa_device("a", R"({"ports": [{"base": "0x3g0", "length": 8}]})") +
                      "]"),
         "bad.json: /devices/0/resources/ports/0/base: bad hex number \"0x3g0\""},
        {"decimal string",
         with_devices("[" + isa_device("a", R"({"ports": [{"base": "768", "length": 8}]})") + "]"),
         "bad.json: /devices/0/resources/ports/0/base: expected a number or a \"0x...\" hex "
         "string, got string \"768\""},
        {"ports past the end",
         with_devices("[" + isa_device("a", R"({"ports": [{"base": "0xfff8", "length": 16}]})") +
                      "]"),
         "bad.json: /devices/0/resources/ports/0: I/O range 0xfff8-0x10007 runs past 0xffff"},
        {"ISA memory above 16 MiB",
         with_devices(
             "[" + isa_device("a", R"({"memory": [{"base": "0x1000000", "length": 16}]})") + "]"),
         "bad.json: /devices/0/resources/memory/0/base: 0x1000000 is out of range "
         "(0x0..0xffffff)"},
        {"overlapping ports",
         with_devices("[" + isa_device("a", R"({"ports": [{"base": "0x300", "length": "0x20"}]})") +
                      "," + isa_device("b", R"({"ports": [{"base": "0x318", "length": 8}]})") +
                      "]"),
         "bad.json: /devices/1/resources/ports/0: I/O range 0x318-0x31f overlaps I/O range "
         "0x300-0x31f of device \"a\" (/devices/0/resources/ports/0)"},
        {"ports overlapping a BAR",
         with_devices(
             "[" +
             pci_device("p",
                        R"("slot": 1, "bars": [{"kind": "io", "size": 16, "base": "0x310"}])") +
             "," + isa_device("b", R"({"ports": [{"base": "0x300", "length": "0x11"}]})") + "]"),
         "bad.json: /devices/1/resources/ports/0: I/O range 0x300-0x310 overlaps I/O range "
         "0x310-0x31f of device \"p\" (/devices/0/pci/bars/0)"},
        {"overlapping memory",
         with_devices(
             "[" + isa_device("a", R"({"memory": [{"base": "0xd0000", "length": "0x4000"}]})") +
             "," + isa_device("b", R"({"memory": [{"base": "0xc8000", "length": "0x8001"}]})") +
             "]"),
         "bad.json: /devices/1/resources/memory/0: memory range 0xc8000-0xd0000 overlaps memory "
         "range 0xd0000-0xd3fff of device \"a\" (/devices/0/resources/memory/0)"},
        {"same irq, one not shared",
         with_devices("[" + isa_device("a", R"({"interrupt": {"irq": 5, "shared": true}})") + "," +
                      isa_device("b", R"({"interrupt": {"irq": 5}})") + "]"),
         "bad.json: /devices/1/resources/interrupt/irq: IRQ 5 is already used by device \"a\" "
         "(/devices/0/resources/interrupt/irq); only shared interrupts can be used twice"},
        {"shared irq, two modes",
         with_devices("[" + pci_device("p", R"("slot": 1, "interrupt_line": 9)") + "," +
                      isa_device("b", R"({"interrupt": {"irq": 9, "shared": true}})") + "]"),
         "bad.json: /devices/1/resources/interrupt/irq: IRQ 9 is level for device \"p\" "
         "(/devices/0/pci/interrupt_line) but latched here; a shared interrupt has one mode"},
        {"dma cascade", with_devices("[" + isa_device("a", R"({"dma": [4]})") + "]"),
         "bad.json: /devices/0/resources/dma/0: DMA channel 4 cascades the two DMA controllers "
         "and cannot be given to a device"},
        {"dma twice",
         with_devices("[" + isa_device("a", R"({"dma": [1]})") + "," +
                      isa_device("b", R"({"dma": [1]})") + "]"),
         "bad.json: /devices/1/resources/dma/0: DMA channel 1 is already used by device \"a\" "
         "(/devices/0/resources/dma/0)"},

        // PCI.
        {"missing pci section",
         with_devices(R"([{"id": "a", "bus": "pci", "hardware_ids": ["R"]}])"),
         "bad.json: /devices/0: missing required field \"pci\""},
        {"missing slot", with_devices("[" + pci_device("a", R"("bus": 0)") + "]"),
         "bad.json: /devices/0/pci: missing required field \"slot\""},
        {"slot out of range", with_devices("[" + pci_device("a", R"("slot": 32)") + "]"),
         "bad.json: /devices/0/pci/slot: 32 is out of range (0..31)"},
        {"empty-slot vendor",
         with_devices(
             R"([{"id": "a", "bus": "pci", "hardware_ids": ["R"], "pci": {"slot": 1, "vendor_id": "0xffff", "device_id": 1, "class_code": 0}}])"),
         "bad.json: /devices/0/pci/vendor_id: vendor id 0xffff is what an empty slot reads"},
        {"same PCI address",
         with_devices("[" + pci_device("a", R"("slot": 1)") + "," +
                      pci_device("b", R"("slot": 1)") + "]"),
         "bad.json: /devices/1/pci: PCI address 00:01.0 is already used by device \"a\" "
         "(/devices/0/pci)"},
        {"function without function 0",
         with_devices("[" + pci_device("a", R"("slot": 1, "function": 2)") + "]"),
         "bad.json: /devices/0/pci: PCI device 00:01 has function 2 but no function 0"},
        {"seven BARs",
         with_devices("[" + pci_device("a", R"("slot": 1, "bars": [{}, {}, {}, {}, {}, {}, {}])") +
                      "]"),
         "bad.json: /devices/0/pci/bars: a PCI function has at most 6 BARs, got 7"},
        {"BAR size not a power of two",
         with_devices(
             "[" +
             pci_device(
                 "a",
                 R"("slot": 1, "bars": [{"kind": "memory", "size": 48, "base": "0xe0000000"}])") +
             "]"),
         "bad.json: /devices/0/pci/bars/0/size: BAR size 0x30 is not a power of two"},
        {"BAR misaligned",
         with_devices(
             "[" +
             pci_device("a",
                        R"("slot": 1, "bars": [{"kind": "io", "size": 16, "base": "0xd008"}])") +
             "]"),
         "bad.json: /devices/0/pci/bars/0/base: base 0xd008 is not a multiple of the BAR size "
         "0x10"},
        {"prefetchable I/O BAR",
         with_devices(
             "[" +
             pci_device(
                 "a",
                 R"("slot": 1, "bars": [{"kind": "io", "size": 16, "base": "0xd000", "prefetchable": true}])") +
             "]"),
         "bad.json: /devices/0/pci/bars/0/prefetchable: only memory BARs can be prefetchable"},
        {"overlapping BARs",
         with_devices(
             "[" +
             pci_device(
                 "a",
                 R"("slot": 1, "bars": [{"kind": "memory", "size": 4096, "base": "0xe0000000"}, {"kind": "memory", "size": 16, "base": "0xe0000ff0"}])") +
             "]"),
         "bad.json: /devices/0/pci/bars/1: memory range 0xe0000ff0-0xe0000fff overlaps memory "
         "range 0xe0000000-0xe0000fff of device \"a\" (/devices/0/pci/bars/0)"},
        {"interrupt line out of range",
         with_devices("[" + pci_device("a", R"("slot": 1, "interrupt_line": 16)") + "]"),
         "bad.json: /devices/0/pci/interrupt_line: interrupt line 16 is neither an IRQ 0..15 nor "
         "255 (not connected)"},
        {"interrupt line without pin",
         with_devices(
             "[" + pci_device("a", R"("slot": 1, "interrupt_line": 5, "interrupt_pin": 0)") + "]"),
         "bad.json: /devices/0/pci/interrupt_line: a function without an interrupt pin has no "
         "interrupt line; give 255 or leave it out"},
        {"config offset",
         with_devices("[" + pci_device("a", R"("slot": 1, "config": {"0x100": "00"})") + "]"),
         "bad.json: /devices/0/pci/config/0x100: offset 0x100 is past the 256-byte configuration "
         "space"},
        {"config past the end",
         with_devices("[" + pci_device("a", R"("slot": 1, "config": {"0xfe": "00 01 02"})") + "]"),
         "bad.json: /devices/0/pci/config/0xfe: bytes 0xfe-0x100 run past the 256-byte "
         "configuration space"},
        {"overlapping config overrides",
         with_devices(
             "[" + pci_device("a", R"("slot": 1, "config": {"0x40": "00 01", "65": "02"})") + "]"),
         "bad.json: /devices/0/pci/config/65: byte 0x41 is already set by another override"},

        // USB and serial.
        {"usb port 0",
         with_devices(
             R"([{"id": "a", "bus": "usb", "hardware_ids": ["R"], "usb": {"vendor_id": 1, "product_id": 2, "port": 0}}])"),
         "bad.json: /devices/0/usb/port: 0 is out of range (1..255)"},
        {"usb port twice",
         with_devices(
             R"([{"id": "a", "bus": "usb", "hardware_ids": ["R"], "usb": {"vendor_id": 1, "product_id": 2, "port": 1}},
                          {"id": "b", "bus": "usb", "hardware_ids": ["R"], "usb": {"vendor_id": 1, "product_id": 2, "port": 1}}])"),
         "bad.json: /devices/1/usb/port: USB port 1 is already used by device \"a\" "
         "(/devices/0/usb/port)"},
        {"unknown COM port",
         with_devices(
             R"([{"id": "a", "bus": "serial", "hardware_ids": ["R"], "serial": {"port": "COM5"}}])"),
         "bad.json: /devices/0/serial/port: unknown serial port \"COM5\" (expected COM1, COM2, "
         "COM3, COM4)"},
        {"COM port twice",
         with_devices(
             R"([{"id": "a", "bus": "serial", "hardware_ids": ["R"], "serial": {"port": "COM1"}},
                          {"id": "b", "bus": "serial", "hardware_ids": ["R"], "serial": {"port": "com1"}}])"),
         "bad.json: /devices/1/serial/port: COM1 is already used by device \"a\" "
         "(/devices/0/serial/port)"},
    };
    // EXPECT in the loop lets the remaining rows run after a mismatch, so one run shows the effect
    // of a changed message on the whole table.
    for (const BadCase& bad : cases) {
        // The comparison below is the same for all rows, so without the trace a failure would not
        // say which one it came from.
        SCOPED_TRACE(bad.what);
        EXPECT_EQ(error_of(bad.text), bad.message);
    }
}

TEST(MachineErrors, ErrorNamesFileAndPlaceSeparately) {
    try {
        // The directory in the name is kept: file() returns what the caller passed in, and nothing
        // here is opened, as the text is given directly.
        parse_machine(with_devices(R"([{"id": "a", "bus": "scsi", "hardware_ids": ["R"]}])"),
                      "examples/bad.json");
        // Reached when no exception came. FAIL() also leaves the test, so the second half does not
        // run after a first half that went wrong.
        FAIL() << "parsed";
    } catch (const MachineError& error) {
        EXPECT_EQ(error.file(), "examples/bad.json");
        EXPECT_EQ(error.pointer(), "/devices/0/bus");
        EXPECT_EQ(error.line(), 0u);
        EXPECT_EQ(error.message(), "unknown bus \"scsi\" (expected root, isa, pci, usb, serial)");
    }
    try {
        parse_machine("{\n\n   ]", "x.json");
        FAIL() << "parsed";
    } catch (const MachineError& error) {
        EXPECT_EQ(error.pointer(), "");
        EXPECT_EQ(error.line(), 3u);
        EXPECT_EQ(error.column(), 4u);
    }
}

// The dial-up table the programs see, in file order; a connection is
// connected unless it says otherwise.
TEST(MachineRas, DevicesAndConnectionsKeepFileOrder) {
    // The first connection leaves out "state" and the second sets it, so both the default and the
    // given value are covered. A connection names its device by the text of the device's name.
    const Machine machine = parse_machine(R"({"name": "m", "windows": "2000", "ras": {
        "devices": [{"name": "Line 1", "type": "isdn"}, {"name": "Modem", "type": "modem"}],
        "connections": [{"entry": "Office", "device": "Line 1", "type": "isdn"},
                        {"entry": "Home", "device": "Modem", "type": "modem",
                         "state": "disconnected"}]}})",
                                          "ras.json");
    // The sizes are asserted because the lines below index into both lists.
    ASSERT_EQ(machine.ras.devices.size(), 2u);
    EXPECT_EQ(machine.ras.devices[1].name, "Modem");
    EXPECT_EQ(machine.ras.devices[1].type, "modem");
    ASSERT_EQ(machine.ras.connections.size(), 2u);
    EXPECT_EQ(machine.ras.connections[0].entry, "Office");
    EXPECT_EQ(machine.ras.connections[0].device_name, "Line 1");
    EXPECT_TRUE(machine.ras.connections[0].connected);
    EXPECT_FALSE(machine.ras.connections[1].connected);
    // A file without "ras" gives an empty table and not an unset one, so readers need no check
    // first. The temporary machine lives until the end of the full expression, which is long
    // enough for empty() to look into it.
    EXPECT_TRUE(
        parse_machine(R"({"name": "m", "windows": "98"})", "none.json").ras.devices.empty());
}

// Timed events keep their order (the same time in file order) and name
// their device as the file does; the held driver is one that a device names.
TEST(MachineEvents, UnplugReplugAndTheHeldDriver) {
    // Both events at 0 ms are valid only in this order: the device must be plugged in to be
    // unplugged, and unplugged to be replugged. "A" and "a" mean the same device, since the replug
    // is accepted after the unplug. The times may repeat but must not go back. The third event
    // carries a comment, which the parser allows and ignores.
    const Machine machine = parse_machine(with_devices(kOneDevice, R"(
        "events": [{"at_ms": 0, "action": "unplug", "device": "A"},
                   {"at_ms": 0, "action": "replug", "device": "a"},
                   {"at_ms": 1500, "action": "unplug", "device": "a", "comment": "gone"}],
        "driver_hold": {"driver": "drv", "until_ms": 2000})"),
                                          "events.json");
    ASSERT_EQ(machine.events.size(), 3u);
    // The spelling of the file is kept, not changed to the device's own "a", so code that uses the
    // event has to look the device up without regard to case.
    EXPECT_EQ(machine.events[0].device, "A");
    EXPECT_EQ(machine.events[0].action, PnpAction::Unplug);
    EXPECT_EQ(machine.events[1].action, PnpAction::Replug);
    EXPECT_EQ(machine.events[2].at_ms, 1500u);
    ASSERT_TRUE(machine.driver_hold);
    // The same holds for the driver: the device says "DRV", the hold says "drv", and the hold's
    // own spelling is what is stored.
    EXPECT_EQ(machine.driver_hold->driver, "drv");
    EXPECT_EQ(machine.driver_hold->until_ms, 2000u);
    // Without the two fields there are no events and the hold is unset, so no driver waits.
    const Machine plain = parse_machine(with_devices(kOneDevice), "plain.json");
    EXPECT_TRUE(plain.events.empty());
    EXPECT_FALSE(plain.driver_hold);
}

TEST(MachineErrors, PointerTokensAreEscaped) {
    // A JSON pointer uses "/" between its parts and "~" as its escape character, so inside a name
    // "~" becomes "~0" and "/" becomes "~1". The name a/b~c therefore turns into a~1b~0c in the
    // place, while the message after it quotes the name as the file has it. Without the escape the
    // place would read as two nested names.
    EXPECT_EQ(error_of(R"({"name": "m", "windows": "98", "a/b~c": 1})"),
              "bad.json: /a~1b~0c: unknown field \"a/b~c\" (expected comment, name, windows, "
              "seed, clock, registry, devices, network, phones, bridge, ras, events or "
              "driver_hold)");
}

TEST(MachineResources, SharedInterruptsAndAdjacentRangesAreAccepted) {
    // The ranges touch without overlapping: 0x2f8 to 0x2ff, 0x300 to 0x307 and 0x308 to 0x30f. A
    // check that took the end as one past the last port and still compared it as included would
    // refuse them. IRQ 10 has three users, which works because both ISA devices say "shared" and
    // "level" and a PCI line counts as both. An ISA interrupt that gives no mode is latched, so
    // the mode has to be written out here.
    const Machine machine = parse_machine(
        with_devices(
            "[" + isa_device("a", R"({"ports": [{"base": "0x300", "length": 8}],
                                         "interrupt": {"irq": 10, "mode": "level", "shared": true}})") +
            "," +
            isa_device(
                "b", R"({"ports": [{"base": "0x308", "length": 8}, {"base": "0x2f8", "length": 8}],
                                         "interrupt": {"irq": 10, "mode": "level", "shared": true}})") +
            "," + pci_device("p", R"("slot": 2, "interrupt_line": 10)") + "]"),
        "shared.json");
    ASSERT_EQ(machine.devices.size(), 3u);
    EXPECT_EQ(machine.devices[1].resources()->ports.size(), 2u);
}

// Damaged copies of the sample file either parse or fail with a
// MachineError; nothing else escapes, and the sanitizer build sees no
// memory fault.
TEST(MachineErrors, DamagedFilesFailCleanly) {
    // The whole file is read into one string, which serves as the starting point for each round.
    std::ifstream in(kExamples + "/sample-devices.json");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string original = buffer.str();
    // If the file could not be read the string is empty. Stopping here matters, since the loop
    // takes remainders by the size of the text and would divide by zero.
    ASSERT_FALSE(original.empty());
    // Mostly characters that mean something in JSON or in its numbers, escapes and literals, so
    // that an edit is likely to change the structure and not just a letter in a string. The last
    // two bytes cannot begin a UTF-8 character and try the handling of bad encoding.
    static constexpr char kBytes[] = "{}[]\",:0x19-.e \\/tfn\x80\xff";
    // With a fixed seed the rounds are the same on each run, so the round number in a failure is
    // enough to repeat it. The generator's output is laid down by the C++ standard while that of
    // the library's distributions is not, so the remainders used below keep the edits the same
    // across standard libraries too.
    std::mt19937 random(20240601);
    int rejected = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = original;
        // One to four edits; a few are enough to break the file while leaving most of it intact,
        // so that errors deep inside a section are reached as well.
        const unsigned edits = 1 + random() % 4;
        for (unsigned i = 0; i < edits; ++i) {
            // Taken from the current size on each pass, because the edit before may have made the
            // text shorter or longer.
            const std::size_t at = random() % text.size();
            switch (random() % 3) {
            case 0:
                // Subtracting 1 leaves out the zero that ends the literal.
                text[at] = kBytes[random() % (sizeof kBytes - 1)];
                break;
            case 1:
                // Takes away 1 to 8 bytes. erase() stops at the end of the string when fewer are
                // left, so a position near the end is fine.
                text.erase(at, 1 + random() % 8);
                break;
            default:
                text.insert(at, 1, kBytes[random() % (sizeof kBytes - 1)]);
                break;
            }
        }
        // Both outcomes are accepted, as some edits do no harm, for example a space added between
        // two members. The parsed machine is not looked at.
        try {
            parse_machine(text, "damaged.json");
        } catch (const MachineError& error) {
            // A rejection still has to be a useful one, with the name that was passed in and a
            // message that is not empty.
            EXPECT_EQ(error.file(), "damaged.json");
            EXPECT_FALSE(error.message().empty());
            ++rejected;
        } catch (const std::exception& error) {
            // ADD_FAILURE() records the failure and goes on, so the other rounds still run. This
            // clause comes after the one for MachineError because the first clause that matches is
            // taken.
            ADD_FAILURE() << "round " << round << ": " << error.what();
        }
    }
    // A floor on the number of rejections shows that the edits really do damage the file. Without
    // it, a parser that accepted everything would pass, and so would edits that had stopped
    // changing anything important.
    EXPECT_GT(rejected, 2000);
}

TEST(MachineLoad, UnreadableFilesAreErrorsNamingThem) {
    // This uses load_machine() and not parse_machine(), since opening and reading the file is what
    // fails here. Such an error has neither a line nor a pointer, so what() is the file name, a
    // colon and the reason.
    const std::string missing = kExamples + "/no-such-machine.json";
    try {
        load_machine(missing);
        FAIL() << "loaded";
    } catch (const MachineError& error) {
        EXPECT_EQ(error.file(), missing);
        // The end of the message is the system's own text for the error, so this wording and the
        // one for the directory below are those of a POSIX system.
        EXPECT_EQ(std::string(error.what()),
                  missing + ": cannot read the file: No such file or directory");
    }
    try {
        // A directory exists and can be opened for reading on Linux, where the failure comes with
        // the first read. Success in opening is therefore not enough, and the error of the read
        // has to be reported as well.
        load_machine(kExamples);
        FAIL() << "loaded";
    } catch (const MachineError& error) {
        EXPECT_EQ(std::string(error.what()), kExamples + ": cannot read the file: Is a directory");
    }
}

} // namespace
} // namespace orva::pc
