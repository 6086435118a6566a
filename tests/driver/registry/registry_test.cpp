// Registry access, adapter identification, switch names, naming of an
// adapter and its children, the Windows 2000 import and the serial ports,
// on whole machines whose registry the tests seed.
#include "orva/pc/simulated_pc.h"

#include "capi_path.h"
#include "cardtype.h"
#include "driver_machine.h"
#include "isdnorva.h"
#include "regutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace orva::pc {
namespace {

using isdnorva::CapiEntry;
using isdnorva::Card;
using isdnorva::u8;

// The roots below end in a backslash so that a relative path can be appended directly; this one
// does not, and its users add their own.
const std::u16string kMachine = u"\\Registry\\Machine";
const std::u16string kEnum2000 = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
const std::u16string kEnum98 = u"\\Registry\\Machine\\Enum\\";
const std::u16string kClass2000 =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
const std::u16string kClass98 =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class\\";
// On Windows 2000 a driver key is this class and an instance, such as "{...}\\0003". The Windows
// 98 tests use "ISDNOrva" in place of the GUID.
const std::u16string kGuid = u"{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";

std::u16string widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Instance keys are four decimal digits with leading zeros: 7 gives "0007".
std::u16string instance_name(unsigned number) {
    char text[8];
    std::snprintf(text, sizeof text, "%04u", number);
    return widen(text);
}

class RegistryTest : public ::testing::Test {
  protected:
    // No machine is built here. Each test first chooses its Windows and devices, which is why
    // TearDown has to allow for `pc` being null.
    void SetUp() override { run_dir = test::fresh_run_dir("orva-registry-"); }
    void TearDown() override {
        if (pc) {
            pc->shutdown();
        }
        pc.reset();
        std::filesystem::remove_all(run_dir);
    }

    // Without a device list the machine has no adapters, which is enough for tests that work on
    // registry keys alone.
    void boot(const char* windows, nlohmann::json devices = nlohmann::json::array()) {
        nlohmann::json file = {{"name", "registry"}, {"windows", windows}, {"devices", devices}};
        machine = parse_machine(file.dump(), "registry.json");
        PcOptions options;
        options.run_dir = run_dir;
        pc = std::make_unique<SimulatedPc>(machine, options);
    }

    // The entry lives in the extension of the driver's device object and belongs to the machine.
    // What a test writes into its tables stays there for later calls in the same test.
    CapiEntry* capi() {
        PDEVICE_OBJECT device = pc->io().lookup_device("\\Device\\ISDNORVA");
        return device != nullptr ? static_cast<CapiEntry*>(device->DeviceExtension) : nullptr;
    }

    // Runs driver code on a system thread of the machine.
    void as_driver(const std::function<void()>& body) {
        pc->kernel().create_thread("registry test", 8, body);
        // Returning at idle means the body has run, so tests may capture their locals by reference
        // and read the results straight after the call.
        pc->kernel().run_until_idle();
    }

    // Also serves for a key that is already there: the setters below call it again for the same
    // path to add further values.
    registry::KeyId key(const std::u16string& path) {
        registry::CreateOptions options;
        options.parents = registry::Parents::Create;
        auto created = pc->registry().create_key(path, options);
        EXPECT_TRUE(created.ok());
        return created->id;
    }
    void set_string(const std::u16string& path, const std::u16string& name,
                    const std::u16string& text) {
        EXPECT_EQ(pc->registry().set_string(key(path), name, text), registry::Status::Ok);
    }
    void set_dword(const std::u16string& path, const std::u16string& name, std::uint32_t value) {
        EXPECT_EQ(pc->registry().set_dword(key(path), name, value), registry::Status::Ok);
    }
    void set_binary(const std::u16string& path, const std::u16string& name,
                    const std::vector<std::uint8_t>& data) {
        EXPECT_EQ(pc->registry().set_binary(key(path), name, data), registry::Status::Ok);
    }
    void set_multi(const std::u16string& path, const std::u16string& name,
                   const std::vector<std::u16string>& strings) {
        EXPECT_EQ(pc->registry().set_multi_string(key(path), name, strings), registry::Status::Ok);
    }
    // A missing key and a missing value both give nullopt, while a value that exists but is empty
    // gives u"". The import tests depend on that difference.
    std::optional<std::u16string> text(const std::u16string& path, const std::u16string& name) {
        auto id = pc->registry().open_key(path);
        if (!id.ok()) {
            return std::nullopt;
        }
        auto value = pc->registry().get_string(*id, name);
        return value.ok() ? std::optional<std::u16string>(*value) : std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> binary(const std::u16string& path,
                                                    const std::u16string& name) {
        auto id = pc->registry().open_key(path);
        if (!id.ok()) {
            return std::nullopt;
        }
        auto value = pc->registry().get_binary(*id, name);
        return value.ok() ? std::optional<std::vector<std::uint8_t>>(*value) : std::nullopt;
    }

    // Fills in just the fields the tested functions are given to work with. The card is not
    // entered in the driver's table; a test that looks cards up there has to do that itself, and
    // to take it out again before the card is freed.
    std::unique_ptr<Card> make_card(u8 instance = 0) {
        auto card = std::make_unique<Card>();
        card->signature = isdnorva::CARD_SIGNATURE;
        card->capi = capi();
        card->instance = instance;
        KeInitializeEvent(&card->sync_event, SynchronizationEvent, FALSE);
        return card;
    }

    std::filesystem::path run_dir;
    machine_desc::Machine machine;
    std::unique_ptr<SimulatedPc> pc;
};

// ---------------------------------------------------------------- identification

nlohmann::json pci_device(const std::string& id, int slot, const std::string& hardware_id,
                          std::uint16_t vendor, std::uint16_t device, std::uint16_t sub_vendor,
                          std::uint16_t sub_id) {
    // Four digits with a prefix, so 0x110 becomes "0x0110". The buffer holds those six characters
    // and the zero for a 16-bit value.
    auto hex = [](unsigned value) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04x", value);
        return std::string(text);
    };
    // The id text and the numeric ids are separate inputs, so the caller has to keep them in step.
    // In the text the subsystem id comes before its vendor: SUBSYS_20001B3C goes with `sub_vendor`
    // 0x1B3C and `sub_id` 0x2000.
    return {{"id", id},
            {"bus", "pci"},
            {"hardware_ids", {hardware_id}},
            {"pci",
             {{"slot", slot},
              {"vendor_id", hex(vendor)},
              {"device_id", hex(device)},
              {"subsystem_vendor_id", hex(sub_vendor)},
              {"subsystem_id", hex(sub_id)},
              {"class_code", "0x020400"}}}};
}

// One row of the identification test. Exactly one of `device` and `enum_path` is set, and it
// decides how the card is prepared.
struct IdCase {
    const char* name;
    // Either a PCI device of the machine, or an enumeration key seeded below
    // the enumeration root (with the PDO of `pdo_of` below the card, if any).
    const char* device;
    // Relative to the Windows 2000 enumeration root.
    const char16_t* enum_path;
    const char* pdo_of;
    NTSTATUS status;
    // 0xFF in the rows where identification fails; `variant` and `u_flag` are 0 there.
    unsigned type;
    unsigned variant;
    unsigned u_flag;
};

constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kFail = STATUS_INTERNAL_ERROR;

// For type 6 the expected variant follows from the last four hex digits of the instance, read as
// two characters. "5554" is 0x55 'U' and 0x54 'T', giving variant 'T' with the flag set; "0053"
// has no 'U' in front, so 'S' comes without the flag. In "FFFFFFFFFF5541" the leading digits have
// no effect and 0x5541 gives 'A' with the flag. Text that is not hex gives 0 for both, and type 7
// ignores its instance.
const IdCase kIdCases[] = {
    {"Isa0", nullptr, u"ISAPNP\\ORV0100\\0000", nullptr, kOk, 0, 0, 0},
    {"Isa1", nullptr, u"ISAPNP\\ORV0101\\0000", nullptr, kOk, 1, 0, 0},
    {"Isa2", nullptr, u"ISAPNP\\ORV0102\\0000", nullptr, kOk, 2, 0, 0},
    {"Isa3", nullptr, u"ISAPNP\\ORV0103\\0000", nullptr, kOk, 3, 0, 0},
    {"Isa4", nullptr, u"ISAPNP\\ORV0104\\0001", nullptr, kOk, 4, 0, 0},
    {"Isa5", nullptr, u"ISAPNP\\ORV0105\\0000", nullptr, kOk, 5, 0, 0},
    {"Isa6VariantTAndU", nullptr, u"ISAPNP\\ORV0106\\5554", nullptr, kOk, 6, 'T', 1},
    {"Isa6VariantSNotU", nullptr, u"ISAPNP\\ORV0106\\0053", nullptr, kOk, 6, 'S', 0},
    {"Isa6NotHex", nullptr, u"ISAPNP\\ORV0106\\ZZ", nullptr, kOk, 6, 0, 0},
    {"Isa6LongInstance", nullptr, u"ISAPNP\\ORV0106\\FFFFFFFFFF5541", nullptr, kOk, 6, 'A', 1},
    {"Isa7NoVariant", nullptr, u"ISAPNP\\ORV0107\\5554", nullptr, kOk, 7, 0, 0},
    {"Isa8", nullptr, u"ISAPNP\\ORV0108\\0000", nullptr, kOk, 8, 0, 0},
    {"IsaUnknown", nullptr, u"ISAPNP\\XYZ0100\\0000", nullptr, kFail, 0xFF, 0, 0},
    {"OwnBoardBySubsystem", "own", nullptr, nullptr, kOk, 9, 0, 0},
    {"Pci10", "p10", nullptr, nullptr, kOk, 10, 0, 0},
    {"Pci11", "p11", nullptr, nullptr, kOk, 11, 0, 0},
    {"Pci12", "p12", nullptr, nullptr, kOk, 12, 0, 0},
    {"Pci13", "p13", nullptr, nullptr, kOk, 13, 0, 0},
    {"Pci14", "p14", nullptr, nullptr, kOk, 14, 0, 0},
    {"Pci15", "p15", nullptr, nullptr, kOk, 15, 0, 0},
    {"W6692OfFirstPartnerIsType11", "w6692-partner1", nullptr, nullptr, kOk, 11, 0, 0},
    {"W6692OfFirstPartnerOtherSubsystem", "w6692-partner1-b", nullptr, nullptr, kOk, 12, 0, 0},
    {"HfcOfSecondPartner", "hfc-partner2", nullptr, nullptr, kOk, 14, 0, 0},
    {"HfcOfOwnVendor", "hfc-own", nullptr, nullptr, kOk, 15, 0, 0},
    {"OwnBoardRekeyedBySecondPartner", "own-partner2", nullptr, nullptr, kOk, 13, 0, 0},
    {"W6692OfUnknownVendor", "w6692-other", nullptr, nullptr, kFail, 0xFF, 0, 0},
    {"PciConfigurationRefused", nullptr, u"PCI\\VEN_1A2B&DEV_0110&SUBSYS_00000000\\0&99", "isa",
     kFail, 0xFF, 0, 0},
    {"PciWithoutBusDriver", nullptr, u"PCI\\VEN_1A2B&DEV_0110&SUBSYS_00000000\\0&98", nullptr,
     kFail, 0xFF, 0, 0},
    {"PcCard", nullptr, u"PCMCIA\\ORVA-ISDN_PC_CARD-3C5D\\0000", nullptr, kOk, 16, 0, 0},
    {"Usb0", nullptr, u"USB\\VID_1A2B&PID_0040\\0&1", nullptr, kOk, 64, 0, 0},
    {"Usb1LowerCase", nullptr, u"USB\\vid_1a2b&pid_0041\\0&2", nullptr, kOk, 64, 0, 0},
    {"UsbTa0", nullptr, u"USB\\VID_1A2B&PID_00C0\\0&3", nullptr, kOk, 192, 0, 0},
    {"UsbTa1", nullptr, u"USB\\VID_1A2B&PID_00C1\\0&4", nullptr, kOk, 193, 0, 0},
    {"UsbTa2LowerCase", nullptr, u"USB\\vid_1a2b&pid_00c2\\0&5", nullptr, kOk, 194, 0, 0},
    {"UsbTa3", nullptr, u"USB\\VID_1A2B&PID_00C3\\7&6", nullptr, kOk, 195, 0, 0},
    {"UsbUnknown", nullptr, u"USB\\VID_9999&PID_00C0\\0&7", nullptr, kFail, 0xFF, 0, 0},
    {"UsbTaIdOnlyBetweenFirstAndThirdAmpersand", nullptr, u"USB\\VID_9999&PID_0001\\VID_1A2B",
     nullptr, kFail, 0xFF, 0, 0},
    {"SerialWithoutSerialEnumeratorOn2000", nullptr, u"ROOT\\ORV0200\\0000", nullptr, kFail, 0xFF,
     0, 0},
};

// All the devices sit in one machine, and each case is reached through a driver key of its own.
// GetCardType gets just that key name and must find the device whose "Driver" value holds it.
TEST_F(RegistryTest, EveryHardwareIdGivesItsCardType) {
    nlohmann::json devices = nlohmann::json::array();
    devices.push_back({{"id", "isa"},
                       {"bus", "isa"},
                       {"hardware_ids", {"ISAPNP\\ORV0100"}},
                       {"resources", {{"ports", {{{"base", "0x300"}, {"length", "0x20"}}}}}}});
    devices.push_back(pci_device("own", 1, "PCI\\VEN_1A2B&DEV_0100&SUBSYS_01001A2B", 0x1A2B, 0x0100,
                                 0x1A2B, 0x0100));
    const char* plain[] = {"p10", "p11", "p12", "p13", "p14", "p15"};
    for (int i = 0; i < 6; ++i) {
        // The ids run from 0x0110 in steps of 0x10, so i = 3 gives device 0x0140, which the table
        // expects as type 13. Slots 2 to 7 keep clear of the other boards.
        const unsigned device = 0x0110 + 0x10 * i;
        char id[64];
        std::snprintf(id, sizeof id, "PCI\\VEN_1A2B&DEV_%04X&SUBSYS_00000000", device);
        devices.push_back(pci_device(plain[i], 2 + i, id, 0x1A2B, device, 0, 0));
    }
    // From here on the subsystem decides the type. Subsystem ids 0x0130, 0x0140, 0x0150 and 0x0160
    // give types 12 to 15, the same as the plain devices with those device ids. Subsystem 0x2000
    // of vendor 0x1B3C gives 11, and vendor 0x1111 is expected to be refused although the chip is
    // the same.
    devices.push_back(pci_device("w6692-partner1", 10, "PCI\\VEN_1050&DEV_6692&SUBSYS_20001B3C",
                                 0x1050, 0x6692, 0x1B3C, 0x2000));
    devices.push_back(pci_device("w6692-partner1-b", 11, "PCI\\VEN_1050&DEV_6692&SUBSYS_01301B3C",
                                 0x1050, 0x6692, 0x1B3C, 0x0130));
    devices.push_back(pci_device("hfc-partner2", 12, "PCI\\VEN_1397&DEV_2BD0&SUBSYS_01501C4D",
                                 0x1397, 0x2BD0, 0x1C4D, 0x0150));
    devices.push_back(pci_device("hfc-own", 13, "PCI\\VEN_1397&DEV_2BD0&SUBSYS_01601A2B", 0x1397,
                                 0x2BD0, 0x1A2B, 0x0160));
    devices.push_back(pci_device("own-partner2", 14, "PCI\\VEN_1A2B&DEV_0100&SUBSYS_01401C4D",
                                 0x1A2B, 0x0100, 0x1C4D, 0x0140));
    devices.push_back(pci_device("w6692-other", 15, "PCI\\VEN_1050&DEV_6692&SUBSYS_01001111",
                                 0x1050, 0x6692, 0x1111, 0x0100));
    boot("2000", devices);

    // Counting up gives each case its own driver key, so the search cannot stop at the device of
    // an earlier case. The numbers stay below the 0999 used at the end for a key without a device.
    unsigned number = 100;
    for (const IdCase& c : kIdCases) {
        SCOPED_TRACE(c.name);
        const std::u16string driver_key = kGuid + u"\\" + instance_name(number++);
        auto card = make_card();
        if (c.device != nullptr) {
            // The device already has an enumeration key from the machine's plug and play, so
            // giving it a "Driver" value is enough to tie it to this case.
            const std::string path = pc->pnp().enum_key(c.device);
            set_string(widen(path), u"Driver", driver_key);
            card->pdoStack = pc->pnp().pdo(c.device);
            // The request to the bus driver is sized by the adapter's own
            // device; the PDO stands in for it.
            card->device = card->pdoStack;
        } else {
            // A key with no device on a bus behind it. One row lends it the PDO of the ISA device
            // under a PCI path and expects failure, as does the PCI row that has no PDO at all.
            set_string(kEnum2000 + c.enum_path, u"Driver", driver_key);
            card->pdoStack = c.pdo_of != nullptr ? pc->pnp().pdo(c.pdo_of) : nullptr;
            card->device = card->pdoStack;
        }
        NTSTATUS status = 0;
        // 0x77 is a result no row expects, so a 0 in `variant` or `u_flag` shows that the call
        // wrote it, on failure too. `type` starts at 0 because failing rows expect 0xFF.
        u8 type = 0, variant = 0x77, u_flag = 0x77;
        as_driver([&] {
            status =
                isdnorva::GetCardType(card.get(), driver_key.c_str(), &type, &variant, &u_flag);
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(variant, c.variant);
        EXPECT_EQ(u_flag, c.u_flag);
    }

    // A driver key that no device names has no hardware key.
    auto card = make_card();
    u8 type = 0, variant = 0, u_flag = 0;
    NTSTATUS status = 0;
    // 0999 was given to no device, so the lookup fails before any id can be examined, and the type
    // must still come back as 0xFF.
    as_driver([&] {
        status = isdnorva::GetCardType(card.get(), u"{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\0999",
                                       &type, &variant, &u_flag);
    });
    EXPECT_EQ(status, STATUS_INTERNAL_ERROR);
    EXPECT_EQ(type, 0xFF);
}

TEST_F(RegistryTest, HardwareKeyJoinsTheEnumerationPathWithAmpersands) {
    boot("2000");
    // The three levels below the enumeration root come back as one name: "ISAPNP\\ORV0106\\5554"
    // becomes "ISAPNP&ORV0106&5554". The root itself is left out.
    set_string(kEnum2000 + u"ISAPNP\\ORV0106\\5554", u"Driver", kGuid + u"\\0003");
    std::u16string found;
    BOOLEAN ok = FALSE;
    as_driver([&] {
        WCHAR* key = nullptr;
        // The device key is found ignoring case of the driver key name.
        ok = isdnorva::GetHardwareKey(u"{3f7a29c4-51d0-4e8b-9a62-d04c17b8e395}\\0003", &key);
        if (key != nullptr) {
            found = key;
            // The name comes in pool memory that the caller has to free, so it is copied into
            // `found` first.
            ExFreePool(key);
        }
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(found, u"ISAPNP&ORV0106&5554");
}

// Eight serial terminal adapters on Windows 98: each identification looks at
// the first port not yet taken, and each take hands out another port.
TEST_F(RegistryTest, SerialTerminalAdaptersTakeTheirPortsInTurn) {
    boot("98");
    // This key stays the same through all rounds, so the changing types below come from the ports
    // and not from the enumeration path.
    set_string(kEnum98 + u"SERENUM\\TA\\0000", u"Driver", u"ISDNOrva\\0000");
    CapiEntry* entry = capi();
    ASSERT_NE(entry, nullptr);
    auto card = make_card();
    std::vector<unsigned> types;
    std::vector<std::u16string> taken_ports;
    NTSTATUS last = 0;
    as_driver([&] {
        for (unsigned i = 0; i < isdnorva::SERIAL_TA_IDS; ++i) {
            WCHAR port[8] = u"COM?";
            // Replaces the '?' by a digit: i = 0 gives "COM1" and i = 7 gives "COM8". One digit is
            // enough for the eight ids.
            port[3] = static_cast<WCHAR>(u'1' + i);
            isdnorva::AddSerenum(entry, isdnorva::staSerialIds[i], u"ROOT&*PNP0500&0000", port);
        }
        for (unsigned i = 0; i < isdnorva::SERIAL_TA_IDS; ++i) {
            u8 type = 0, variant = 0, u_flag = 0;
            isdnorva::GetCardType(card.get(), u"ISDNOrva\\0000", &type, &variant, &u_flag);
            types.push_back(type);
            // Looking does not take.
            if (isdnorva::GetSerenum(entry, FALSE) != isdnorva::GetSerenum(entry, FALSE)) {
                // A stray 0 makes the comparison of `types` fail after the thread has ended; 0 is
                // not among the expected types.
                types.push_back(0);
            }
            // TRUE marks the port as taken, which moves the next round on to the next one. Without
            // it each round would see the first port again and report type 128.
            isdnorva::SerenumPort* port = isdnorva::GetSerenum(entry, TRUE);
            taken_ports.push_back(port != nullptr ? port->port : u"none");
        }
        u8 type = 0, variant = 0, u_flag = 0;
        last = isdnorva::GetCardType(card.get(), u"ISDNOrva\\0000", &type, &variant, &u_flag);
        // With the eight ports gone, both the looking and the taking form must return null.
        // "again" would be a ninth entry and so fail the list check.
        if (isdnorva::GetSerenum(entry, TRUE) != nullptr || isdnorva::GetSerenum(entry, FALSE)) {
            taken_ports.push_back(u"again");
        }
    });
    EXPECT_EQ(types, (std::vector<unsigned>{128, 129, 130, 131, 132, 133, 134, 135}));
    EXPECT_EQ(taken_ports, (std::vector<std::u16string>{u"COM1", u"COM2", u"COM3", u"COM4", u"COM5",
                                                        u"COM6", u"COM7", u"COM8"}));
    EXPECT_EQ(last, STATUS_INTERNAL_ERROR);
}

// The stored node has room for 15 characters of id, 31 of instance and 7 of port, each followed by
// its zero. The three inputs are longer than that, so a copy that ran over would spoil the
// neighbouring field.
TEST_F(RegistryTest, SerialNodesCutTheirStringsAndTheModemIndexIsExact) {
    boot("98");
    CapiEntry* entry = capi();
    std::vector<unsigned> indexes;
    isdnorva::SerenumPort copy{};
    as_driver([&] {
        isdnorva::AddSerenum(entry, u"ORV0200-AND-A-VERY-LONG-ID",
                             u"ROOT&*PNP0500&0000-AND-AN-INSTANCE-LONGER-THAN-31", u"COM1234567");
        // Copies the whole node while on the driver's thread, so the checks below do not depend on
        // the driver's own list.
        copy = *isdnorva::GetSerenum(entry, FALSE);
        for (const char16_t* id :
             {u"ORV0200", u"ORV0207", u"ORV0208", u"orv0200", u"ORV020", u"ORV02000", u""}) {
            // The match is exact and case counts. "ORV0207" gives 7, while 8, one past the last
            // index, is the answer for anything else: a wrong last digit, lower case, a character
            // too few or too many, an empty string and null.
            indexes.push_back(isdnorva::GetModemIndex(id));
        }
        indexes.push_back(isdnorva::GetModemIndex(nullptr));
    });
    EXPECT_EQ(std::u16string(copy.id), u"ORV0200-AND-A-V");
    EXPECT_EQ(std::u16string(copy.instance), u"ROOT&*PNP0500&0000-AND-AN-INSTA");
    EXPECT_EQ(std::u16string(copy.port), u"COM1234");
    EXPECT_EQ(indexes, (std::vector<unsigned>{0, 7, 8, 8, 8, 8, 8, 8}));
}

// ---------------------------------------------------------------- switch names

TEST_F(RegistryTest, SwitchNamesGiveTheirIndex) {
    boot("2000");
    // The table itself, in any case.
    for (unsigned i = 0; i < isdnorva::SWITCH_COUNT; ++i) {
        const std::u16string name = widen(isdnorva::staSwitchTable[i].name);
        std::u16string lower = name;
        for (auto& c : lower) {
            // Lowers ASCII letters by adding 32, so 'A' (65) becomes 'a' (97); digits, blanks and
            // punctuation stay as they are.
            c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
        }
        // The stored index has to equal the position in the table. A row inserted in the middle
        // shifts those after it, and their numbers must follow.
        EXPECT_EQ(isdnorva::staSwitchTable[i].index, i);
        EXPECT_EQ(isdnorva::SwitchIndexOf(name.c_str()), i) << isdnorva::staSwitchTable[i].name;
        EXPECT_EQ(isdnorva::SwitchIndexOf(lower.c_str()), i) << isdnorva::staSwitchTable[i].name;
    }

    struct SwitchCase {
        const char16_t* value; // null: no "SWITCH"
        unsigned index;
    };
    // A missing and an empty value both give 6, the same index as an instance without settings
    // gets at the end of this test. Unknown text is therefore a default and not an error.
    const SwitchCase cases[] = {
        {u"u.s.a. (ni1)", 25},
        {u"EURO-ISDN", 6},
        {nullptr, 6},
        {u"", 6},
        {u"AUSTRALIA", 0},
        {u"KOREA-CountrySide", 14},
        {u"U.S.A. (NTI/DMS)", 27},
        {u"GERMANY ", 6},
        {u"U.K.", 22},
    };
    CapiEntry* entry = capi();
    unsigned number = 0;
    for (const SwitchCase& c : cases) {
        const std::u16string instance = instance_name(number);
        const std::u16string driver_key = kGuid + u"\\" + instance;
        // The settings key is made even without a "SWITCH", so that case tests a missing value and
        // not a missing key.
        key(kClass2000 + driver_key + u"\\Properties");
        if (c.value != nullptr) {
            set_string(kClass2000 + driver_key + u"\\Properties", u"SWITCH", c.value);
        }
        // The card carries just a number, and the driver gets from it to the registry through this
        // table. std::copy adds no terminating zero, so the slot has to be zero beforehand.
        std::copy(driver_key.begin(), driver_key.end(), entry->driver_keys[number]);
        auto card = make_card(static_cast<u8>(number));
        // 99 is an index no case expects, so a call that left the result alone would be noticed.
        unsigned index = 99;
        as_driver([&] { index = isdnorva::GetSwitchIndex(card.get()); });
        EXPECT_EQ(index, c.index) << number;
        ++number;
    }

    // A value longer than the read buffer is cut, not matched past it.
    const std::u16string long_key = kGuid + u"\\0014";
    set_string(kClass2000 + long_key + u"\\Properties", u"SWITCH",
               u"GERMANY" + std::u16string(300, u'x'));
    // Instance 14 still has a driver key of its own; 15, used next, counts as beyond the tables.
    std::copy(long_key.begin(), long_key.end(), entry->driver_keys[14]);
    auto card = make_card(14);
    unsigned index = 99;
    as_driver([&] { index = isdnorva::GetSwitchIndex(card.get()); });
    EXPECT_EQ(index, 6u);

    // An instance beyond the tables has no settings.
    auto beyond = make_card(15);
    index = 99;
    as_driver([&] { index = isdnorva::GetSwitchIndex(beyond.get()); });
    EXPECT_EQ(index, 6u);
}

// ---------------------------------------------------------------- Windows 2000 import

struct ImportCase {
    const char* name;
    const char16_t* switch_before; // null: none
    // Empty means that no "IsdnSwitchType" is written, which is not the same as a type the import
    // does not know.
    std::optional<std::uint32_t> switch_type;
    const char16_t* switch_after;
};

// Type 128 keeps "GERMANY" but replaces "JAPAN" and "U.S.A. (NI2)" by "EURO ISDN". Type 2 keeps
// the point-to-point name and otherwise chooses the multi-point one. Types 4, 8, 16 and 2048 each
// lead to one fixed name, and 7 changes nothing. A missing "SWITCH" first counts as "EURO ISDN",
// and a known type such as 4 then replaces that.
const ImportCase kImportCases[] = {
    {"GermanyStaysUnderEuro", u"GERMANY", 128, u"GERMANY"},
    {"JapanBecomesEuro", u"JAPAN", 128, u"EURO ISDN"},
    {"Ni2BecomesEuro", u"U.S.A. (NI2)", 128, u"EURO ISDN"},
    {"PointToPointStaysAtAtt", u"U.S.A. (AT&T/P-T-P)", 2, u"U.S.A. (AT&T/P-T-P)"},
    {"GermanyBecomesAttMulti", u"GERMANY", 2, u"U.S.A. (AT&T/Multi-P)"},
    {"Ni1", u"GERMANY", 4, u"U.S.A. (NI1)"},
    {"Ni1ComparedExactly", u"u.s.a. (ni1)", 4, u"U.S.A. (NI1)"},
    {"Dms", u"U.S.A. (NI1)", 8, u"U.S.A. (NTI/DMS)"},
    {"Japan", u"GERMANY", 16, u"JAPAN"},
    {"Ni2", u"JAPAN", 2048, u"U.S.A. (NI2)"},
    {"OtherTypeChangesNothing", u"SWEDEN", 7, u"SWEDEN"},
    {"MissingSwitchIsEuro", nullptr, std::nullopt, u"EURO ISDN"},
    {"MissingSwitchThenNi1", nullptr, 4, u"U.S.A. (NI1)"},
};

TEST_F(RegistryTest, ImportTakesTheSystemSwitchType) {
    boot("2000");
    unsigned number = 0;
    for (const ImportCase& c : kImportCases) {
        SCOPED_TRACE(c.name);
        const std::u16string instance = kClass2000 + kGuid + u"\\" + instance_name(number);
        // Made before the import so that the rows without a "SWITCH" still have a settings key to
        // receive the default.
        key(instance + u"\\Properties");
        if (c.switch_before != nullptr) {
            set_string(instance + u"\\Properties", u"SWITCH", c.switch_before);
        }
        if (c.switch_type) {
            set_dword(instance, u"IsdnSwitchType", *c.switch_type);
        }
        // The number on the card and the instance name must agree: the import works on key "0003"
        // for card instance 3. No driver key table is filled in for it, unlike in the switch name
        // test.
        auto card = make_card(static_cast<u8>(number));
        as_driver([&] { isdnorva::CheckNetNT5_2(card.get()); });
        EXPECT_EQ(text(instance + u"\\Properties", u"SWITCH"), c.switch_after);
        // Without system numbers no "MSNLIST" is written; the lines are, empty.
        EXPECT_EQ(binary(instance + u"\\Properties", u"MSNLIST"), std::nullopt);
        // The empty string is compared, not nullopt, so the value has to exist.
        EXPECT_EQ(text(instance + u"\\Properties", u"PHONE1"), u"");
        EXPECT_EQ(text(instance + u"\\Properties", u"SPID2"), u"");
        ++number;
    }
}

// The layout of "MSNLIST": eight slots of 33 bytes, 264 in all, each a number of at most 32
// characters with zeros behind it. Number i starts at byte 33 * i, so the third is at 66. The
// caller must pass no more than eight numbers, none over 32 characters, or the copy runs out of
// its slot.
std::vector<std::uint8_t> msn_list(const std::vector<std::string>& numbers) {
    std::vector<std::uint8_t> list(264, 0);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        std::memcpy(list.data() + 33 * i, numbers[i].data(), numbers[i].size());
    }
    return list;
}

struct NumberCase {
    const char* name;
    std::vector<std::u16string> multi; // empty: no value
    const char16_t* phone1;
    const char16_t* spid1;
    const char16_t* phone2;
    const char16_t* spid2;
    // nullopt means that the import must write no list at all, as opposed to a list of empty
    // slots.
    std::optional<std::vector<std::uint8_t>> msn;
};

TEST_F(RegistryTest, ImportBuildsTheNumberListAndLines) {
    const std::u16string long_number(40, u'9');
    // The multi-subscriber numbers keep their given order, and the line numbers are then worked in
    // by text comparison. In the first case "150" goes before "222", and "222" is already there,
    // so it is not added twice. In the fourth, "0" goes to the front and "10" between "1" and "2",
    // which makes eleven numbers; the first eight stay, so "7", "8" and "9" drop out.
    const NumberCase cases[] = {
        {"NewNumberGoesBeforeTheFirstGreater",
         {u"222", u"111"},
         u"150",
         u"0150111",
         u"222",
         u"0222111",
         msn_list({"150", "222", "111"})},
        {"PhonesAloneAreSorted", {}, u"300", u"", u"200", u"", msn_list({"200", "300"})},
        {"EmptyPhonesAddNothing", {u"5"}, u"", u"", u"", u"", msn_list({"5"})},
        {"ListIsCutAfterEight",
         {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9"},
         u"0",
         u"",
         u"10",
         u"",
         msn_list({"0", "1", "10", "2", "3", "4", "5", "6"})},
        {"LongNumberIsCutToItsSlot",
         {long_number, u"12"},
         u"",
         u"",
         u"",
         u"",
         msn_list({std::string(32, '9'), "12"})},
        {"NothingAtAll", {}, u"", u"", u"", u"", std::nullopt},
    };
    boot("2000");
    unsigned number = 0;
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string instance = kClass2000 + kGuid + u"\\" + instance_name(number);
        // No "IsdnSwitchType" is seeded, so the name must come through the import unchanged, as
        // checked at the end of the loop.
        set_string(instance + u"\\Properties", u"SWITCH", u"GERMANY");
        key(instance + u"\\0");
        // An empty vector stands for a value that is absent, so nothing is written for it.
        if (!c.multi.empty()) {
            set_multi(instance + u"\\0", u"IsdnMultiSubscriberNumbers", c.multi);
        }
        // Below the adapter's "0" key, "0" is the first line and "1" the second. They end up in
        // PHONE1 and SPID1, and in PHONE2 and SPID2.
        set_string(instance + u"\\0\\0", u"IsdnPhoneNumber", c.phone1);
        set_string(instance + u"\\0\\0", u"IsdnSpid", c.spid1);
        set_string(instance + u"\\0\\1", u"IsdnPhoneNumber", c.phone2);
        set_string(instance + u"\\0\\1", u"IsdnSpid", c.spid2);
        auto card = make_card(static_cast<u8>(number));
        as_driver([&] { isdnorva::CheckNetNT5_2(card.get()); });
        const std::u16string props = instance + u"\\Properties";
        EXPECT_EQ(binary(props, u"MSNLIST"), c.msn);
        EXPECT_EQ(text(props, u"PHONE1"), c.phone1);
        EXPECT_EQ(text(props, u"SPID1"), c.spid1);
        EXPECT_EQ(text(props, u"PHONE2"), c.phone2);
        EXPECT_EQ(text(props, u"SPID2"), c.spid2);
        EXPECT_EQ(text(props, u"SWITCH"), u"GERMANY");
        ++number;
    }
}

TEST_F(RegistryTest, ImportLeavesOutALineValueTooLongToRead) {
    boot("2000");
    const std::u16string instance = kClass2000 + kGuid + u"\\0000";
    key(instance + u"\\Properties");
    // At most 116 bytes of data are read: 57 characters and the zero fit,
    // a longer value is not taken at all.
    set_string(instance + u"\\0\\0", u"IsdnSpid", std::u16string(57, u'7'));
    set_string(instance + u"\\0\\0", u"IsdnPhoneNumber", std::u16string(58, u'8'));
    auto card = make_card(0);
    as_driver([&] { isdnorva::CheckNetNT5_2(card.get()); });
    EXPECT_EQ(text(instance + u"\\Properties", u"SPID1"), std::u16string(57, u'7'));
    // 58 characters and the zero make 118 bytes, two over the limit. The value is dropped whole
    // and not cut, and "PHONE1" is still written, as an empty string.
    EXPECT_EQ(text(instance + u"\\Properties", u"PHONE1"), u"");
}

// The driver entry imports every named instance of the class key.
TEST_F(RegistryTest, DriverEntryImportsTheNamedInstances) {
    // The machine description names the hive HKLM, where the driver and the helpers above use
    // \\Registry\\Machine; both lead to the same keys.
    const std::string cls = "HKLM\\System\\CurrentControlSet\\Control\\Class\\"
                            "{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";
    // The keys have to be in the description itself: the driver entry runs while the machine is
    // being built, which is too early for set_string. boot() takes no registry section, so the
    // machine is put together here.
    nlohmann::json file = {
        {"name", "registry"},
        {"windows", "2000"},
        {"registry",
         {{{"key", cls + "\\0000\\Properties"}, {"values", {{"NAME", "Named"}}}},
          {{"key", cls + "\\0000"}, {"values", {{"IsdnSwitchType", 4}}}},
          {{"key", cls + "\\0000\\0\\0"}, {"values", {{"IsdnPhoneNumber", "4711"}}}},
          {{"key", cls + "\\0001\\Properties"}, {"values", {{"MODEL", "unnamed"}}}},
          {{"key", cls + "\\0001"}, {"values", {{"IsdnSwitchType", 4}}}}}}};
    machine = parse_machine(file.dump(), "registry.json");
    PcOptions options;
    options.run_dir = run_dir;
    pc = std::make_unique<SimulatedPc>(machine, options);
    const std::u16string named = kClass2000 + kGuid + u"\\0000\\Properties";
    const std::u16string unnamed = kClass2000 + kGuid + u"\\0001\\Properties";
    // No card is made and no import is called by this test; the values are already in place once
    // the constructor returns.
    EXPECT_EQ(text(named, u"SWITCH"), u"U.S.A. (NI1)");
    EXPECT_EQ(text(named, u"PHONE1"), u"4711");
    EXPECT_EQ(binary(named, u"MSNLIST"), msn_list({"4711"}));
    // Instance 0001 has the same switch type but no "NAME", so the import passes over it and not
    // even the default switch is written.
    EXPECT_EQ(text(unnamed, u"SWITCH"), std::nullopt);
}

TEST(AddMultiString, InsertsInOrderOnceAndCounts) {
    // The list is kept in pool memory, so a kernel has to exist even though no machine is booted.
    kernel::Kernel kernel;
    struct Step {
        const char16_t* add;
        unsigned count;
    };
    // The result is the number of strings after the call, not a sign that one was added: the
    // second "222", the empty string and null leave the count as it was.
    const Step steps[] = {{u"222", 1}, {u"111", 2}, {u"150", 3},  {u"222", 3},
                          {u"", 3},    {u"3", 4},   {u"1110", 5}, {nullptr, 5}};
    // The first call starts from null. The address is passed because the function sets the pointer
    // to the list it builds.
    WCHAR* list = nullptr;
    for (const Step& s : steps) {
        EXPECT_EQ(isdnorva::AddMultiString(&list, s.add), s.count);
    }
    std::vector<std::u16string> strings;
    // The strings lie end to end and an empty one closes the list. Each step skips a string and
    // its zero, so it moves on by 4 after "111".
    for (const WCHAR* s = list; *s != 0; s += std::char_traits<char16_t>::length(s) + 1) {
        strings.emplace_back(s);
    }
    // "111" went before "222"; "150" before "222"; "3" at the end; "1110"
    // before "150", the first string greater than it.
    EXPECT_EQ(strings, (std::vector<std::u16string>{u"111", u"1110", u"150", u"222", u"3"}));
    EXPECT_EQ(isdnorva::MultiStringCount(list), 5u);
    // The finished list belongs to the caller.
    ExFreePool(list);
}

// ---------------------------------------------------------------- naming

struct DescriptionCase {
    const char16_t* mfg;
    const char16_t* model;
    const char16_t* description;
};

TEST_F(RegistryTest, SetNameWritesTheNameAndTheDeviceTexts) {
    boot("2000");
    // The text is manufacturer, model and name with a blank between them. A part that is missing
    // takes its blank along, so the last row is "Office" and nothing more.
    const DescriptionCase cases[] = {
        {u"Orva", u"M1", u"Orva M1 Office"},
        {u"Orva", nullptr, u"Orva Office"},
        {nullptr, u"M1", u"M1 Office"},
        {nullptr, nullptr, u"Office"},
    };
    unsigned number = 0;
    for (const DescriptionCase& c : cases) {
        const std::u16string driver_key = kGuid + u"\\" + instance_name(number);
        const std::u16string props = kClass2000 + driver_key + u"\\Properties";
        const std::u16string device = kEnum2000 + u"ISAPNP\\ORV0100\\" + instance_name(number);
        key(props);
        if (c.model != nullptr) {
            set_string(props, u"MODEL", c.model);
        }
        // This link is what lets SetName get from the driver key to the device whose texts it has
        // to write.
        set_string(device, u"Driver", driver_key);
        if (c.mfg != nullptr) {
            set_string(device, u"Mfg", c.mfg);
        }
        as_driver([&] { isdnorva::SetName(driver_key.c_str(), u"Office"); });
        EXPECT_EQ(text(props, u"NAME"), u"Office");
        EXPECT_EQ(text(device, u"DeviceDesc"), c.description);
        EXPECT_EQ(text(device, u"FriendlyName"), c.description);
        ++number;
    }
    // Without a device key only the name is written.
    const std::u16string lone = kGuid + u"\\0009";
    key(kClass2000 + lone + u"\\Properties");
    as_driver([&] { isdnorva::SetName(lone.c_str(), u"Alone"); });
    EXPECT_EQ(text(kClass2000 + lone + u"\\Properties", u"NAME"), u"Alone");
}

TEST_F(RegistryTest, ChangeNameOn2000RenamesTheAdapterAndItsNetworkDevice) {
    boot("2000");
    // The standard setup class of network adapters, under which the adapter's network device is
    // kept apart from the adapter itself.
    const std::u16string net_guid = u"{4D36E972-E325-11CE-BFC1-08002BE10318}";
    const std::u16string driver_key = kGuid + u"\\0002";
    const std::u16string props = kClass2000 + driver_key + u"\\Properties";
    key(props);
    set_string(kEnum2000 + u"PCI\\VEN_1A2B&DEV_0100\\0&48", u"Driver", driver_key);
    set_string(kEnum2000 + u"PCI\\VEN_1A2B&DEV_0100\\0&48", u"Mfg", u"Orva");
    set_string(kClass2000 + net_guid, u"Class", u"net");
    // Two network devices, of which just 0007 carries the old name. 0006 is there to show that a
    // device with another name is left alone, in its class key and in its enumeration key.
    set_string(kClass2000 + net_guid + u"\\0006", u"NAME", u"Other");
    set_string(kClass2000 + net_guid + u"\\0007", u"NAME", u"Old");
    set_string(kEnum2000 + u"Root\\NET\\0000", u"Driver", net_guid + u"\\0006");
    set_string(kEnum2000 + u"Root\\NET\\0001", u"Driver", net_guid + u"\\0007");
    CapiEntry* entry = capi();
    // Slot 2 matches the "0002" of the driver key; ChangeName is given the slot number and finds
    // the adapter through it.
    std::copy(driver_key.begin(), driver_key.end(), entry->driver_keys[2]);
    as_driver([&] { isdnorva::ChangeName(entry, 2, "Old", "New"); });
    EXPECT_EQ(text(props, u"NAME"), u"New");
    // The adapter's own text has the manufacturer in front, as with SetName, while the network
    // device below gets the bare name.
    EXPECT_EQ(text(kEnum2000 + u"PCI\\VEN_1A2B&DEV_0100\\0&48", u"FriendlyName"), u"Orva New");
    EXPECT_EQ(text(kClass2000 + net_guid + u"\\0007", u"NAME"), u"New");
    EXPECT_EQ(text(kClass2000 + net_guid + u"\\0007", u"Description"), u"New");
    EXPECT_EQ(text(kClass2000 + net_guid + u"\\0006", u"NAME"), u"Other");
    EXPECT_EQ(text(kEnum2000 + u"Root\\NET\\0001", u"DeviceDesc"), u"New");
    EXPECT_EQ(text(kEnum2000 + u"Root\\NET\\0001", u"FriendlyName"), u"New");
    EXPECT_EQ(text(kEnum2000 + u"Root\\NET\\0000", u"DeviceDesc"), std::nullopt);

    // A new name is read to at most 15 characters even without its zero.
    const char unterminated[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                                   'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
    // After the first call the current name is "New", so that is now the old name to look for. Of
    // the 16 letters, 'P' is the one dropped.
    as_driver([&] { isdnorva::ChangeName(entry, 2, "New", unterminated); });
    EXPECT_EQ(text(props, u"NAME"), u"ABCDEFGHIJKLMNO");
    EXPECT_EQ(text(kClass2000 + net_guid + u"\\0007", u"NAME"), u"ABCDEFGHIJKLMNO");

    // Instances beyond the tables rename nothing.
    as_driver([&] { isdnorva::ChangeName(entry, 15, "ABCDEFGHIJKLMNO", "Beyond"); });
    // The old name given is the current one, so a call that was let through would find its devices
    // and show in the two checks below.
    as_driver([&] { isdnorva::ChangeName(entry, 200, "ABCDEFGHIJKLMNO", "Beyond"); });
    EXPECT_EQ(text(props, u"NAME"), u"ABCDEFGHIJKLMNO");
    EXPECT_EQ(text(kClass2000 + net_guid + u"\\0007", u"NAME"), u"ABCDEFGHIJKLMNO");
}

TEST_F(RegistryTest, ChangeNameOn98RenamesTheNetworkAndPortChildren) {
    boot("98");
    const std::u16string driver_key = u"ISDNOrva\\0001";
    const std::u16string props = kClass98 + driver_key + u"\\Properties";
    set_string(props, u"MODEL", u"M2");
    set_string(kEnum98 + u"ISAPNP\\ORV0101\\0000", u"Driver", driver_key);
    // On Windows 98 the children are recognised by "DeviceDesc", which is either the adapter's
    // name itself or, for the ports, the name with a suffix. Their "Driver" value then leads to
    // the class key.
    set_string(kEnum98 + u"Root\\Net\\0000", u"DeviceDesc", u"Old");
    set_string(kEnum98 + u"Root\\Net\\0000", u"Driver", u"Net\\0003");
    // The port with suffix "-2" is seeded ahead of the one with "-1". Each must keep its own
    // suffix, so the new text has to follow the old one and not the order of the keys.
    set_string(kEnum98 + u"Root\\Ports\\0000", u"DeviceDesc", u"Old-2");
    set_string(kEnum98 + u"Root\\Ports\\0000", u"Driver", u"Ports\\0002");
    set_string(kEnum98 + u"Root\\Ports\\0001", u"DeviceDesc", u"Old-1");
    set_string(kEnum98 + u"Root\\Ports\\0001", u"Driver", u"Ports\\0001");
    // The class keys have to exist already, since the new name is to be written into them.
    key(kClass98 + u"Net\\0003");
    key(kClass98 + u"Ports\\0001");
    key(kClass98 + u"Ports\\0002");
    CapiEntry* entry = capi();
    std::copy(driver_key.begin(), driver_key.end(), entry->driver_keys[1]);
    as_driver([&] { isdnorva::ChangeName(entry, 1, "Old", "New"); });
    EXPECT_EQ(text(props, u"NAME"), u"New");
    EXPECT_EQ(text(kEnum98 + u"ISAPNP\\ORV0101\\0000", u"DeviceDesc"), u"M2 New");
    EXPECT_EQ(text(kEnum98 + u"ISAPNP\\ORV0101\\0000", u"FriendlyName"), u"M2 New");
    EXPECT_EQ(text(kEnum98 + u"Root\\Net\\0000", u"DeviceDesc"), u"New");
    // The network child gets no friendly name, whereas the ports below do.
    EXPECT_EQ(text(kEnum98 + u"Root\\Net\\0000", u"FRIENDLYNAME"), std::nullopt);
    EXPECT_EQ(text(kClass98 + u"Net\\0003", u"NAME"), u"New");
    EXPECT_EQ(text(kClass98 + u"Net\\0003", u"DriverDesc"), u"New");
    EXPECT_EQ(text(kEnum98 + u"Root\\Ports\\0001", u"DeviceDesc"), u"New-1");
    EXPECT_EQ(text(kEnum98 + u"Root\\Ports\\0001", u"FRIENDLYNAME"), u"New-1");
    // In the class key "NAME" is the bare name and "DriverDesc" carries the suffix, so the two
    // differ for a port.
    EXPECT_EQ(text(kClass98 + u"Ports\\0001", u"NAME"), u"New");
    EXPECT_EQ(text(kClass98 + u"Ports\\0001", u"DriverDesc"), u"New-1");
    EXPECT_EQ(text(kEnum98 + u"Root\\Ports\\0000", u"DeviceDesc"), u"New-2");
    EXPECT_EQ(text(kClass98 + u"Ports\\0002", u"DriverDesc"), u"New-2");
}

// ---------------------------------------------------------------- reading values

TEST_F(RegistryTest, OpenValueKeySearchesDepthFirstByType) {
    boot("2000");
    const std::u16string base = kMachine + u"\\Software\\Search";
    // The match lies three levels down, so the search has to go into keys that do not hold the
    // value themselves.
    set_string(base + u"\\A\\B\\C", u"Manufacturer", u"ISDNOrva");
    set_dword(base + u"\\D", u"Number", 0x12345678);
    set_binary(base + u"\\E", u"Short", {0x78, 0x56});
    set_binary(base + u"\\F", u"Bytes", {1, 2, 3});
    set_multi(base + u"\\G", u"Multi", {u"x"});
    struct SearchCase {
        const char* name;
        const char16_t* value;
        std::uint32_t type;
        // The data to look for, compared in the way `type` calls for: text without regard to case,
        // other data byte by byte and in full length.
        std::vector<std::uint8_t> expected;
        bool found;
        // Path of the key that was found, counted from the base, and below it the number of
        // levels. A failed search gives an empty path and 0.
        const char16_t* relative;
        unsigned depth;
    };
    auto wide_bytes = [](const std::u16string& s) {
        // The terminating zero is part of stored text, so it belongs in the search data: "x"
        // becomes the four bytes 78 00 00 00.
        std::vector<std::uint8_t> b((s.size() + 1) * 2, 0);
        std::memcpy(b.data(), s.data(), s.size() * 2);
        return b;
    };
    // The number 0x12345678 is stored low byte first, so it is found as 78 56 34 12. The two bytes
    // of "Short" agree with the start of the wanted data, but the lengths differ and it is no
    // match. An empty value name skips the search and opens the base key itself, at depth 0.
    const SearchCase cases[] = {
        {"StringIgnoringCase", u"Manufacturer", REG_SZ, wide_bytes(u"isdnorva"), true, u"A\\B\\C",
         3},
        {"StringNotThere", u"Manufacturer", REG_SZ, wide_bytes(u"Other"), false, u"", 0},
        {"DwordBytewise", u"Number", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, true, u"D", 1},
        {"DwordOtherValue", u"Number", REG_DWORD, {0x78, 0x56, 0x34, 0x13}, false, u"", 0},
        {"ShorterValueIsAnother", u"Short", REG_BINARY, {0x78, 0x56, 0x34, 0x12}, false, u"", 0},
        {"Binary", u"Bytes", REG_BINARY, {1, 2, 3}, true, u"F", 1},
        {"MultiStringCannotBeSearched", u"Multi", REG_MULTI_SZ, wide_bytes(u"x"), false, u"", 0},
        {"NoSearchOpensTheKey", u"", REG_SZ, wide_bytes(u"x"), true, u"", 0},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        BOOLEAN found = FALSE;
        std::u16string relative;
        unsigned depth = 0;
        bool key_handed_back = false;
        as_driver([&] {
            // Path and handle start out with rubbish. The failing cases expect an empty path and a
            // null handle, so the call has to clear both even when it finds nothing.
            WCHAR path[256] = u"junk";
            HANDLE key = reinterpret_cast<HANDLE>(1);
            isdnorva::u32 levels = 0;
            found = isdnorva::OpenValueKey(base.c_str(), c.value, c.type, c.expected.data(),
                                           static_cast<isdnorva::u32>(c.expected.size()), path, 256,
                                           &key, &levels);
            relative = path;
            depth = levels;
            key_handed_back = key != nullptr;
            if (key != nullptr) {
                // An open handle passes to the caller, who has to close it.
                ZwClose(key);
            }
        });
        EXPECT_EQ(found != FALSE, c.found);
        EXPECT_EQ(key_handed_back, c.found);
        EXPECT_EQ(relative, c.relative);
        EXPECT_EQ(depth, c.depth);
    }
    BOOLEAN missing = TRUE;
    as_driver([&] {
        // The base key does not exist. Name, data and the three results may be passed as null, and
        // `missing` starts as TRUE so that FALSE must come from the call.
        missing = isdnorva::OpenValueKey(u"\\Registry\\Machine\\Software\\Nowhere", nullptr, REG_SZ,
                                         nullptr, 0, nullptr, 0, nullptr, nullptr);
    });
    EXPECT_FALSE(missing);
}

// The depth of the registry is outside input: a deep tree without a match
// is searched only so far, and a match beyond that depth is not found.
TEST_F(RegistryTest, OpenValueKeySearchesNoDeeperThanItsLimit) {
    boot("2000");
    std::u16string path = kMachine + u"\\Software\\Deep";
    // The one matching value sits 80 levels below the base. The search limit has to stay under
    // that for this test to hold.
    for (int level = 0; level < 80; ++level) {
        path += u"\\K";
    }
    set_string(path, u"Manufacturer", u"ISDNOrva");
    BOOLEAN found = TRUE;
    as_driver([&] {
        const std::u16string wanted = u"ISDNOrva";
        found = isdnorva::OpenValueKey(
            (kMachine + u"\\Software\\Deep").c_str(), u"Manufacturer", REG_SZ, wanted.c_str(),
            static_cast<isdnorva::u32>((wanted.size() + 1) * 2), nullptr, 0, nullptr, nullptr);
    });
    EXPECT_FALSE(found);
}

TEST_F(RegistryTest, ReadValueAndReadRegistryKeepToTheirBuffers) {
    boot("2000");
    const std::u16string driver_key = kGuid + u"\\0000";
    const std::u16string props = kClass2000 + driver_key + u"\\Properties";
    set_string(props, u"BASE", u"ORVA-BASE-NAME");
    set_binary(props, u"RES", {1, 2, 3, 4, 5, 6, 7, 8});
    set_string(props, u"EMPTY", u"");
    NTSTATUS basic = 0, full = 0, small = 0, fits = 0, no_key = 0, no_value = 0;
    std::uint32_t fits_length = 0;
    // Filled with 0xEE so that a byte the call did not write can be told from a zero it did write.
    // The sizes lie on either side of the limit for the eight bytes of "RES".
    std::vector<std::uint8_t> small_buffer(19, 0xEE), fit_buffer(20, 0xEE);
    char base[8];
    char untouched[4] = {'x', 'x', 'x', 'x'};
    char zeroed[4] = {'x', 'x', 'x', 'x'};
    char empty[4] = {'x', 'x', 'x', 'x'};
    std::uint8_t raw[3] = {};
    as_driver([&] {
        HANDLE key = nullptr;
        UNICODE_STRING name;
        // The string structure points into `props` and does not copy it, so `props` must stay
        // unchanged until the key is open.
        RtlInitUnicodeString(&name, props.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        ZwOpenKey(&key, KEY_READ, &attributes);
        // Goes in as the size of the buffer and comes back as the length of the data, which is why
        // it is set again before the later reads.
        isdnorva::u32 length = 20;
        basic = isdnorva::ReadValue(key, u"RES", KeyValueBasicInformation, REG_BINARY,
                                    fit_buffer.data(), &length);
        full = isdnorva::ReadValue(key, u"RES", KeyValueFullInformation, REG_BINARY,
                                   fit_buffer.data(), &length);
        // A buffer of n bytes takes n - 12 bytes of data.
        length = 19;
        small = isdnorva::ReadValue(key, u"RES", KeyValuePartialInformation, REG_BINARY,
                                    small_buffer.data(), &length);
        length = 20;
        fits = isdnorva::ReadValue(key, u"RES", KeyValuePartialInformation, REG_BINARY,
                                   fit_buffer.data(), &length);
        fits_length = length;
        ZwClose(key);
        isdnorva::ReadRegistry(driver_key.c_str(), u"BASE", REG_SZ, base, sizeof base, FALSE);
        // The two failures differ in what they leave behind: an unknown key leaves the buffer as
        // it was, while a missing value in a known key clears it. A caller that ignores the status
        // gets zeros in the second case alone.
        no_key = isdnorva::ReadRegistry(u"{none}\\0000", u"BASE", REG_SZ, untouched,
                                        sizeof untouched, FALSE);
        no_value = isdnorva::ReadRegistry(driver_key.c_str(), u"MISSING", REG_SZ, zeroed,
                                          sizeof zeroed, FALSE);
        isdnorva::ReadRegistry(driver_key.c_str(), u"EMPTY", REG_SZ, empty, sizeof empty, FALSE);
        // Binary data longer than the buffer is cut to its size, and no byte is given up for a
        // terminating zero.
        isdnorva::ReadRegistry(driver_key.c_str(), u"RES", REG_BINARY, raw, sizeof raw, FALSE);
    });
    EXPECT_EQ(basic, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(full, STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(NT_SUCCESS(small));
    // 19 - 12 leaves room for 7 bytes, one short of the eight. The failed read clears the whole
    // buffer and leaves no partial data.
    EXPECT_EQ(small_buffer, std::vector<std::uint8_t>(19, 0));
    EXPECT_EQ(fits, STATUS_SUCCESS);
    EXPECT_EQ(fits_length, 8u);
    // 20 - 12 is exactly 8. The data starts at the front of the buffer, with no header before it,
    // and the rest is zero.
    EXPECT_EQ(fit_buffer, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Text is narrowed and cut to seven characters, so the eighth byte can hold the zero.
    EXPECT_STREQ(base, "ORVA-BA");
    EXPECT_FALSE(NT_SUCCESS(no_key));
    EXPECT_EQ(std::string(untouched, 4), "xxxx");
    EXPECT_FALSE(NT_SUCCESS(no_value));
    EXPECT_EQ(std::string(zeroed, 4), std::string(4, '\0'));
    EXPECT_EQ(std::string(empty, 4), std::string(4, '\0'));
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[2], 3);
}

// ---------------------------------------------------------------- controllers

TEST_F(RegistryTest, CardByIndexFollowsTheControllerNumbers) {
    boot("2000");
    CapiEntry* entry = capi();
    auto first = make_card(3);
    auto last = make_card(15);
    // Controller numbers count from 1 and the index from 0, so slot 3 with number 2 answers to
    // index 1. The slot itself plays no part in the lookup.
    entry->controller_of[3] = 2;
    entry->cards[3] = first.get();
    entry->controller_of[15] = 15;
    entry->cards[15] = last.get();
    entry->controller_of[5] = 1; // an adapter that has been removed
    EXPECT_EQ(isdnorva::GetCardByIndex(entry, 1), first.get());
    // The form without an entry finds the driver's entry by itself and must give the same card.
    EXPECT_EQ(isdnorva::GetCardByIndex(1u), first.get());
    EXPECT_EQ(isdnorva::GetCardByIndex(entry, 14), last.get());
    // Index 0 is controller 1, which slot 5 still claims although it has no card, so the answer is
    // null.
    EXPECT_EQ(isdnorva::GetCardByIndex(entry, 0), nullptr);
    EXPECT_EQ(isdnorva::GetCardByIndex(entry, 2), nullptr);
    EXPECT_EQ(isdnorva::GetCardByIndex(entry, 255), nullptr);
    // 257 cut to a byte would be 1 and would find the first card, so the index has to be checked
    // at full width.
    EXPECT_EQ(isdnorva::GetCardByIndex(257u), nullptr);
    EXPECT_EQ(isdnorva::GetCardByIndex(nullptr, 1), nullptr);
    // The table holds plain pointers to cards owned by this test. They are freed when it ends,
    // while the machine runs on until TearDown, so the slots are cleared first.
    entry->cards[3] = nullptr;
    entry->cards[15] = nullptr;
    entry->controller_of[3] = entry->controller_of[5] = entry->controller_of[15] = 0;
}

} // namespace
} // namespace orva::pc
