// The settings store over a table registry: what it loads from values as
// the registry may hold them (over-long, unterminated, missing, hostile),
// which lines and dial-up devices it matches, and what its writer stores,
// on Windows 2000 with the system's own values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rules.h"
#include "store.h"
#include "table_registry.h"

namespace orva::config {
namespace {

using test::TableRegistry;

using test::kNt;
// Class key under which the Windows 98 tests place their adapters. It begins with a small "system"
// where kNt has "System"; the table lower-cases key paths before comparing them, so the spelling
// makes no difference.
const std::string k98 = "system\\CurrentControlSet\\Services\\Class\\ISDNOrva";
// Class key of the network adapters on Windows 2000. DialUpTest puts an instance here, because
// dial-up devices are given to an adapter only once a network adapter of its name is found.
const std::string kNetNt =
    "system\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
const std::string kPorts98 = "system\\CurrentControlSet\\Services\\Class\\Ports";

// Key that holds an adapter's own values, one level below its instance key. The system values
// checked further down lie in the instance key itself or in its "\0" subkeys, so they are not
// reached through this path.
std::string Props(const std::string& root, const std::string& instance) {
    return root + "\\" + instance + "\\Properties";
}

std::vector<std::uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

std::string Field(const char* field, std::size_t size) {
    return std::string(field_text(field, size));
}
// Takes the size from the array type, so a check cannot pass a length that differs from the field
// it reads.
template <std::size_t N> std::string Field(const char (&f)[N]) {
    return Field(f, N);
}

struct StoreTest : ::testing::Test {
    TableRegistry registry;
    Store store{registry};

    void Adapter(const std::string& instance, const std::string& name,
                 const std::string& root = kNt) {
        registry.SetText(Props(root, instance), "NAME", name);
    }
    // Moves both lists into the fixture before the call, since LoadAdapters is handed the lists by
    // view: they then live as long as the store does. The defaults stand for Windows 2000 with no
    // monitor lines and no dial-up devices.
    void Load(bool nt = true, std::vector<MonitorLine> lines = {},
              std::vector<DialUpDevice> devices = {}) {
        lines_ = std::move(lines);
        devices_ = std::move(devices);
        store.LoadAdapters({nt, lines_, devices_});
    }
    // First record of the list, for tests that load a single adapter. At least one instance with a
    // name must have been loaded before.
    AdapterRecord& Only() {
        EXPECT_NE(store.head(), nullptr);
        return *store.head();
    }
    std::vector<MonitorLine> lines_;
    std::vector<DialUpDevice> devices_;
};

TEST_F(StoreTest, InstancesWithoutANameAreLeftOutAndTheOthersKeepTheirOrder) {
    Adapter("0000", "ISDNOrva-00");
    // The value creates the instance key, so the load does come across "0001" and has to drop it
    // for its missing "NAME". "0003" is dropped for an empty one.
    registry.SetDword(Props(kNt, "0001"), "INFO", 1);
    Adapter("0002", "Office-02");
    Adapter("0003", "");
    Load();
    std::vector<std::string> names;
    for (AdapterRecord* r = store.head(); r != nullptr; r = r->next) {
        names.push_back(Field(r->name));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ISDNOrva-00", "Office-02"}));
    // The number is taken from the key's name and not from the place in the list: the second
    // record is instance 2, as "0001" was left out.
    EXPECT_EQ(store.head()->next->instance, 2u);
    EXPECT_EQ(Field(store.head()->next->instanceKey), "0002");
    // Each handle the load opened has been closed again, also those of the instances it left out.
    EXPECT_EQ(registry.openKeys(), 0u);
}

// Each value as the registry may hold it, and the field it leaves.
TEST_F(StoreTest, TextValuesAreBoundedAndAlwaysTerminated) {
    struct Case {
        const char* value;
        std::string stored;
        bool zero;
        // Picks the field to check. The lambdas below capture nothing, so they convert to a plain
        // function pointer.
        std::string (*field)(const AdapterRecord&);
        std::string expected;
    };
    // Lengths chosen at the edges: 128 is the most "ExtraCmd" may have, 64 leaves no room for a
    // zero in the model field, and 33 is one more than the switch name and number fields can show.
    const std::string x128(128, 'x');
    const std::string m64(64, 'm');
    const std::string s33(33, '7');
    // Three outcomes are told apart. A text longer than its field is cut, as 40 characters of
    // "NAME" become 15; one without a zero gets its terminator at the cost of the last character,
    // as 64 of "MODEL" become 63; one beyond the read limit leaves the field empty, as "ExtraCmd"
    // with 129 characters and a zero.
    const Case cases[] = {
        {"NAME", "A-Very-Long-Adapter-Name-Of-40-Characters", true,
         [](const AdapterRecord& r) { return Field(r.name); }, "A-Very-Long-Ada"},
        {"NAME", std::string(64, 'n'), false, [](const AdapterRecord& r) { return Field(r.name); },
         std::string(15, 'n')},
        {"MODEL", m64, false, [](const AdapterRecord& r) { return Field(r.model); },
         std::string(63, 'm')},
        {"ExtraCmd", x128, false, [](const AdapterRecord& r) { return Field(r.extraCommand); },
         std::string(127, 'x')},
        {"ExtraCmd", x128 + "y", true, [](const AdapterRecord& r) { return Field(r.extraCommand); },
         ""}, // longer than 128 bytes: refused, as missing
        {"SWITCH", s33, false, [](const AdapterRecord& r) { return Field(r.block.switch_name); },
         std::string(32, '7')},
        {"SPID1", "0123456789012345678901234", true,
         [](const AdapterRecord& r) { return Field(r.block.spid1); }, "01234567890123456789"},
        {"SPID2", s33, false, [](const AdapterRecord& r) { return Field(r.block.spid2); },
         std::string(20, '7')},
        {"MSNS1", s33, false, [](const AdapterRecord& r) { return Field(r.block.msn1); },
         std::string(32, '7')},
        {"SADS2", s33, false, [](const AdapterRecord& r) { return Field(r.block.sad2); },
         std::string(32, '7')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " of " + std::to_string(c.stored.size()) + " bytes");
        // A new table and store for each case, so that a value set by an earlier one cannot show
        // up in a later one.
        TableRegistry fresh;
        Store s(fresh);
        // An instance without a name gets no record, so the cases that test another value need a
        // valid "NAME" beside it.
        if (std::string(c.value) != "NAME") {
            fresh.SetText(Props(kNt, "0000"), "NAME", "ISDNOrva-00");
        }
        fresh.SetDword(Props(kNt, "0000"), "INFO", 0x200); // two analog ports, a terminal adapter
        fresh.SetText(Props(kNt, "0000"), c.value, c.stored, c.zero);
        // C++ has no arrays of length zero, so one element is declared and a span of length 0 is
        // passed.
        MonitorLine none[1] = {};
        s.LoadAdapters({true, std::span<const MonitorLine>(none, 0), {}});
        ASSERT_NE(s.head(), nullptr);
        EXPECT_EQ(c.field(*s.head()), c.expected);
    }
}

TEST_F(StoreTest, TheBootNameIsReadIntoAZeroedFieldAndDefaultsToTheName) {
    Adapter("0003", "Office-03");
    // Stored as 11 characters without a zero. The text ends properly only because the field behind
    // it was cleared before the read.
    registry.SetText(Props(kNt, "0003"), "BOOTNDIS", "ISDNOrva-03", false);
    Adapter("0004", "Office-04");
    Load();
    EXPECT_EQ(Field(store.head()->bootName), "ISDNOrva-03");
    EXPECT_EQ(Field(store.head()->next->bootName), "Office-04");
}

TEST_F(StoreTest, SubscriberNumbersArePackedAndCut) {
    Adapter("0000", "ISDNOrva-00");
    // Eight slots of 33 bytes, each 32 characters and a zero. Slots 0, 2 and 7 are filled here,
    // and the load moves them together into entries 1, 2 and 3.
    std::vector<std::uint8_t> list(264, 0);
    std::memcpy(&list[0], "4711", 4);
    std::memcpy(&list[2 * 33], "4712", 4);
    // Fills bytes 231 to 263, the end of the value, so a reader looking for a zero would run past
    // it. The expected text is the first 32 digits.
    std::memset(&list[7 * 33], '9', 33); // unterminated last slot
    registry.SetValue(Props(kNt, "0000"), "MSNLIST", 3, list);
    Load();
    const AdapterRecord& r = Only();
    EXPECT_EQ(SubscriberCount(r), 3u);
    EXPECT_EQ(Field(r.subscribers[1]), "4711");
    EXPECT_EQ(Field(r.subscribers[2]), "4712");
    EXPECT_EQ(Field(r.subscribers[3]), std::string(32, '9'));
    // Entry 0 stays empty; loaded numbers begin at entry 1.
    EXPECT_EQ(r.subscribers[0][0], 0);
    // The stored value keeps its gap until the list is next written.
    EXPECT_EQ(registry.Bytes(Props(kNt, "0000"), "MSNLIST"), list);
}

// "RES" as the driver writes it: items, zeroed slots behind them, the
// 0xFFFF marker; and as nobody should.
TEST(Resources, ItemsStopAtTheMarkerAndSkipZeroedSlots) {
    struct Case {
        const char* what;
        // An item is four words, 8 bytes. The last address is base plus length less one: base
        // 0x300 and length 8 give 300-307, and base high 0xD with length 0x1000 gives D0000-D0FFF.
        std::vector<std::uint16_t> words; // kind, length, base low, base high per item
        std::vector<std::string> texts;
    };
    // Kind 0 is an interrupt, so a zeroed slot would read as IRQ 0 if it were not skipped.
    // Skipping does not end the list, as the memory and COM items behind the gap show, while the
    // marker does: the IRQ 7 behind it is not returned.
    const Case cases[] = {
        {"irq and ports", {0, 0, 5, 0, 1, 8, 0x300, 0}, {"IRQ: 5", " IO: 300-307"}},
        {"a zeroed slot between",
         {0, 0, 10, 0, 0, 0, 0, 0, 2, 0x1000, 0, 0xD, 3, 0, 2, 0},
         {"IRQ: 10", "MEM: D0000-D0FFF", " COM2"}},
        {"the marker ends the list",
         {1, 16, 0x280, 0, 0xFFFF, 0, 0, 0, 0, 0, 7, 0},
         {" IO: 280-28F"}},
        {"an unknown kind is left out", {9, 1, 1, 0, 0, 0, 3, 0}, {"IRQ: 3"}},
        {"one byte, as the driver resets it", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A case without words leaves this single byte, too short for one item, and must give an
        // empty list.
        std::vector<std::uint8_t> bytes = {0};
        if (!c.words.empty()) {
            bytes.resize(c.words.size() * 2);
            std::memcpy(bytes.data(), c.words.data(), bytes.size());
        }
        ResourceEntry out[RESOURCE_ITEMS];
        const std::size_t n = ParseResources(bytes, out);
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < n; ++i) {
            texts.push_back(ResourceText(out[i]));
        }
        EXPECT_EQ(texts, c.texts);
    }
}

TEST_F(StoreTest, AResourceValueOfMoreThanSixItemsIsRefusedWhole) {
    Adapter("0000", "ISDNOrva-00");
    // Seven items of 8 bytes. The value is not cut to the first six: the count stays 0.
    registry.SetValue(Props(kNt, "0000"), "RES", 3, std::vector<std::uint8_t>(56, 1));
    Adapter("0001", "ISDNOrva-01");
    std::vector<std::uint8_t> six(48, 0);
    for (int i = 0; i < 6; ++i) {
        // Byte 4 is the low byte of the item's base, so these are IRQ 1 to 6. Left at zero, the
        // items would count as empty slots and the expected 6 would not be reached.
        six[8 * i + 4] = static_cast<std::uint8_t>(i + 1);
    }
    registry.SetValue(Props(kNt, "0001"), "RES", 3, six);
    Load();
    EXPECT_EQ(store.head()->resourceCount, 0);
    EXPECT_EQ(store.head()->next->resourceCount, 6);
}

TEST_F(StoreTest, AMissingOrBrokenProfileIsTheDefault) {
    Adapter("0000", "ISDNOrva-00");
    std::vector<std::uint8_t> hostile(136, 0);
    // The entry count is the last two bytes of the 136-byte profile. Taken at its word it would
    // lead a reader far beyond the value, so the whole profile is replaced.
    hostile[134] = 0xFF; // 65535 entries in 136 bytes
    hostile[135] = 0xFF;
    registry.SetValue(Props(kNt, "0000"), "PROFILE2", 3, hostile);
    Load();
    for (unsigned line = 0; line < 2; ++line) {
        const auto& head = Only().profiles[line].head;
        EXPECT_EQ(Field(head.adapter_name), "ISDNOrva-00");
        EXPECT_EQ(head.line_selector, line);
        EXPECT_EQ(head.add_threshold, 50);
        EXPECT_EQ(head.drop_period, 60);
        EXPECT_EQ(head.entry_count, 0);
    }
}

TEST_F(StoreTest, TheRunningLineIsTheFirstMonitorLineOfTheSameName) {
    Adapter("0000", "ISDNOrva-00");
    Adapter("0001", "ISDNOrva-01");
    Adapter("0002", "ISDNOrva-02");
    char names[3][16] = {"ISDNOrva-01", "ISDNOrva-02", "ISDNOrva-00"};
    Load(true, {{names[0], true}, {names[1], false}, {names[2], true}});
    const AdapterRecord* r = store.head();
    EXPECT_EQ(r->line, 3u);
    EXPECT_EQ(r->running, 1);
    EXPECT_EQ(r->next->line, 1u);
    EXPECT_EQ(r->next->next->line, 0u); // its line's name flag is clear
    EXPECT_EQ(r->next->next->running, 0);
}

// An adapter and a network adapter of the same name. Their instance numbers, 0001 and 0007, differ
// on purpose of the match: it goes by "NAME" alone.
struct DialUpTest : StoreTest {
    void SetUp() override {
        Adapter("0001", "ISDN1");
        registry.SetText(kNetNt + "\\0007", "NAME", "ISDN1");
    }
};

// The modem is passed over for its type and "ISDN10-Line01" because a "0" follows "ISDN1". The
// type is compared ignoring case, so "ISDN" counts. The first device for a channel stays:
// "ISDN1-Line01 again" does not replace the earlier label.
TEST_F(DialUpTest, ADeviceBelongsToTheAdapterWhoseNameIsFollowedByLine) {
    Load(true, {},
         {{"modem", "ISDN1-Line01"},
          {"isdn", "ISDN10-Line01"},
          {"ISDN", "ISDN1-Line02"},
          {"isdn", "ISDN1-Line01"},
          {"isdn", "ISDN1-Line01 again"}});
    const AdapterRecord& r = Only();
    EXPECT_EQ(Field(r.channelLabels[0]), "ISDN1-Line01");
    EXPECT_EQ(Field(r.channelLabels[1]), "ISDN1-Line02");
    EXPECT_EQ(Field(r.profiles[1].head.line_device_name), "ISDN1-Line02");
    // BOOTNDIS is written on a match by name, without a zero.
    EXPECT_EQ(registry.Text(Props(kNt, "0001"), "BOOTNDIS"), "ISDN1");
}

// "Line05" comes first in the list yet goes to the second channel; the place follows from whether
// the name has "Line01", not from the order of the devices.
TEST_F(DialUpTest, OnWindows2000ALineWithoutLine01IsTheSecond) {
    Load(true, {}, {{"isdn", "ISDN1-Line05"}, {"isdn", "ISDN1-Line01"}});
    EXPECT_EQ(Field(Only().channelLabels[0]), "ISDN1-Line01");
    EXPECT_EQ(Field(Only().channelLabels[1]), "ISDN1-Line05");
}

TEST_F(DialUpTest, ALongDeviceNameIsCutToItsFieldAndLeavesTheProfileWhole) {
    // The adapter's name stands in the middle, so the match is not bound to the start. The device
    // name begins at byte 100 of the profile and the entry count is at 134, so these 66
    // characters, copied uncut, would overwrite the count.
    const std::string name = "Remote access via ISDN1-Line01 over a long device name of 90 chars";
    Load(true, {}, {{"isdn", name.c_str()}});
    const AdapterRecord& r = Only();
    EXPECT_EQ(Field(r.channelLabels[0]), name.substr(0, 31));
    EXPECT_EQ(Field(r.profiles[0].head.line_device_name), name.substr(0, 31));
    EXPECT_EQ(r.profiles[0].head.answer_multilink, 0);
    EXPECT_EQ(r.profiles[0].head.dial_multilink, 0);
    EXPECT_EQ(r.profiles[0].head.entry_count, 0);
}

TEST_F(DialUpTest, TheBootNameMatchesWithoutWritingIt) {
    registry.SetText(Props(kNt, "0001"), "BOOTNDIS", "Old-01");
    Load(true, {}, {{"isdn", "Old-01-Line01"}});
    EXPECT_EQ(Field(Only().channelLabels[0]), "Old-01-Line01");
    // Only what the store writes is recorded, not what the test sets up, so an empty list shows
    // that the load changed nothing.
    EXPECT_TRUE(registry.writes.empty());
}

TEST_F(DialUpTest, NoMatchShowsNotStartedAndEmptiesTheLineDevices) {
    std::vector<std::uint8_t> stored(136, 0);
    std::memcpy(stored.data(), "ISDN1", 5);
    // Byte 100 is where the profile's line device name begins; it gives the load something to
    // empty.
    std::memcpy(stored.data() + 100, "kept", 4);
    registry.SetValue(Props(kNt, "0001"), "PROFILE1", 3, stored);
    Load(true, {}, {{"isdn", "Other-Line01"}});
    EXPECT_EQ(Field(Only().channelLabels[0]), "Not Started");
    EXPECT_EQ(Field(Only().channelLabels[1]), "Not Started");
    EXPECT_EQ(Field(Only().profiles[0].head.line_device_name), "");
    // In memory only.
    EXPECT_EQ(registry.Bytes(Props(kNt, "0001"), "PROFILE1"), stored);
}

TEST_F(StoreTest, WithoutANetworkAdapterTheLabelsAndLineDevicesKeepWhatTheyHad) {
    Adapter("0000", "ISDN1");
    std::vector<std::uint8_t> stored(136, 0);
    std::memcpy(stored.data(), "ISDN1", 5);
    std::memcpy(stored.data() + 100, "kept", 4);
    registry.SetValue(Props(kNt, "0000"), "PROFILE1", 3, stored);
    // The device would match by name. With no network adapter the matching is not reached, so
    // neither "Not Started" nor an emptied line device appears, unlike in the test above.
    Load(true, {}, {{"isdn", "ISDN1-Line01"}});
    EXPECT_EQ(Field(Only().channelLabels[0]), "");
    EXPECT_EQ(Field(Only().channelLabels[1]), "");
    EXPECT_EQ(Field(Only().profiles[0].head.line_device_name), "kept");
    EXPECT_TRUE(registry.writes.empty());
}

// Ports belong to the adapter whose "NAME" they carry, and labels fill in the order of the port
// keys, so "Other" uses up no label. Without a "PORT2" the second label is the description alone,
// here as long as the field allows.
TEST_F(StoreTest, Windows98PortLabelsAreTheirDescriptionsAndNumbers) {
    Adapter("0000", "ISDNOrva-00", k98);
    registry.SetText(Props(k98, "0000"), "PORT1", "COM3");
    registry.SetText(kPorts98 + "\\0000", "NAME", "Other");
    registry.SetText(kPorts98 + "\\0001", "NAME", "ISDNOrva-00");
    registry.SetText(kPorts98 + "\\0001", "DriverDesc", "ORVA ISDN serial port A");
    registry.SetText(kPorts98 + "\\0002", "NAME", "ISDNOrva-00");
    registry.SetText(kPorts98 + "\\0002", "DriverDesc", std::string(31, 'd'));
    Load(false);
    EXPECT_EQ(Field(Only().portLabels[0]), "ORVA ISDN serial port A (COM3)");
    EXPECT_EQ(Field(Only().portLabels[1]), std::string(31, 'd'));
}

// Windows 98 values that fill their fields: a Net or Ports "NAME" of 16
// bytes without a zero is read as its first 15 characters, the most an
// adapter's name has, so the adapter of a 15-character name finds its
// network adapter and its ports; a port label, the description and " (%s)"
// with "PORT2", is cut to the 31 characters of its field.
TEST_F(StoreTest, Windows98NamesAndLabelsFillingTheirFieldsAreCut) {
    const std::string name = "Orva-Office-012";
    Adapter("0000", name, k98);
    registry.SetText(Props(k98, "0000"), "PORT2", "COM4");
    // Swaps the last part of the class path for "Net", which gives the Windows 98 key of the
    // network adapters. The 16th character, "X", has to be dropped for the names to match.
    registry.SetText(k98.substr(0, k98.rfind('\\')) + "\\Net\\0000", "NAME", name + "X", false);
    registry.SetText(kPorts98 + "\\0000", "NAME", name + "Y", false);
    registry.SetText(kPorts98 + "\\0000", "DriverDesc", "ORVA ISDN modem A");
    registry.SetText(kPorts98 + "\\0001", "NAME", name);
    registry.SetText(kPorts98 + "\\0001", "DriverDesc", std::string(28, 'd'));
    const std::string line = name + "-Line01";
    Load(false, {}, {{"isdn", line.c_str()}});
    EXPECT_EQ(Field(Only().channelLabels[0]), line);
    EXPECT_EQ(Field(Only().portLabels[0]), "ORVA ISDN modem A");
    // 28 characters and " (COM4)" make 35; cut to 31, the label keeps only " (C" of the number.
    EXPECT_EQ(Field(Only().portLabels[1]), std::string(28, 'd') + " (C");
}

// ---- the writer

// Texts are stored with their zero, the switch and boot names without.
TEST_F(StoreTest, TextsAreStoredWithTheirZeroButTheSwitchAndBootNames) {
    Adapter("0000", "ISDNOrva-00");
    Load();
    const struct {
        const char* name;
        // The bytes expected in the registry. The explicit lengths, 5 for "0101", take in the
        // literal's own zero; field_text removes it again for the input, so one string serves as
        // both.
        std::string stored;
    } cases[] = {
        {"SWITCH", "U.S.A. (NI1)"},        {"BOOTNDIS", "ISDNOrva-00"},
        {"SPID1", std::string("0101", 5)}, {"ExtraCmd", std::string("ATX", 4)},
        {"MSNS1", std::string("4711", 5)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store.SetText(Only(), c.name, field_text(c.stored.data(), c.stored.size())));
        EXPECT_EQ(registry.Text(Props(kNt, "0000"), c.name), c.stored) << c.name;
    }
}

TEST_F(StoreTest, OnWindows2000TheSystemValuesFollow) {
    Adapter("0000", "ISDNOrva-00");
    Load();
    AdapterRecord& r = Only();
    const std::string instance = kNt + "\\0000";
    ASSERT_TRUE(store.SetText(r, "SWITCH", "U.S.A. (AT&T/P-T-P)"));
    EXPECT_EQ(registry.Bytes(instance, "IsdnSwitchType"), (std::vector<std::uint8_t>{2, 0, 0, 0}));
    // Cleared before each repeated write, so that the counts below cover a single call.
    registry.writes.clear();
    ASSERT_TRUE(store.SetText(r, "SWITCH", "U.S.A. (AT&T/Multi-P)"));
    ASSERT_EQ(registry.writes.size(), 1u); // the same system value is not written again
    EXPECT_EQ(registry.writes[0].name, "SWITCH");

    ASSERT_TRUE(store.SetText(r, "SPID2", "0101"));
    EXPECT_EQ(registry.Text(instance + "\\0\\1", "IsdnSpid"), std::string("0101") + '\0');
    registry.writes.clear();
    ASSERT_TRUE(store.SetText(r, "SPID2", "0101"));
    // Only "SPID2" itself: "IsdnSpid" already holds the same text and is left alone.
    EXPECT_EQ(registry.writes.size(), 1u);

    CopyField(r.subscribers[1], "4711");
    CopyField(r.subscribers[2], "4712");
    ASSERT_TRUE(store.WriteSubscribers(r));
    // A list of texts, each with its zero, and one more zero at the end: 5 + 5 + 1 = 11 bytes. The
    // length is given because the text has zeros inside, and the literal is split because "\04712"
    // would be read as an octal escape.
    const auto multi = Bytes(std::string("4711\0"
                                         "4712\0\0",
                                         11));
    EXPECT_EQ(registry.Bytes(instance + "\\0", "IsdnMultiSubscriberNumbers"), multi);
    EXPECT_EQ(registry.Bytes(instance + "\\0\\1", "IsdnMultiSubscriberNumbers"), multi);
    EXPECT_FALSE(registry.HasKey(instance + "\\0\\0")); // only a SPID write makes it
    EXPECT_EQ(registry.Type(instance + "\\0", "IsdnMultiSubscriberNumbers"), 7u);
}

// Without the system's line keys the list goes to "MSNLIST" alone: the keys
// are opened, never made.
TEST_F(StoreTest, TheSystemListIsWrittenOnlyWhereItsKeysAre) {
    Adapter("0000", "ISDNOrva-00");
    Load();
    CopyField(Only().subscribers[1], "4711");
    ASSERT_TRUE(store.WriteSubscribers(Only()));
    ASSERT_EQ(registry.writes.size(), 1u);
    EXPECT_EQ(registry.writes[0].name, "MSNLIST");
    EXPECT_FALSE(registry.HasKey(kNt + "\\0000\\0"));
}

TEST_F(StoreTest, OnWindows98NoSystemValueIsWritten) {
    Adapter("0000", "ISDNOrva-00", k98);
    Load(false);
    ASSERT_TRUE(store.SetText(Only(), "SPID1", "0101"));
    ASSERT_TRUE(store.SetText(Only(), "SWITCH", "JAPAN"));
    // One write for each call, both to the adapter's own values.
    ASSERT_EQ(registry.writes.size(), 2u);
    EXPECT_EQ(registry.writes[0].key, Props(k98, "0000"));
}

TEST_F(StoreTest, ARefusedWriteIsReportedAndCounted) {
    Adapter("0000", "ISDNOrva-00");
    Load();
    // Set after the load, so the record exists and only the writing fails. Each failed call adds
    // one to the count.
    registry.refuseWrites = true;
    EXPECT_FALSE(store.SetText(Only(), "SPID1", "0101"));
    EXPECT_FALSE(store.WriteSubscribers(Only()));
    EXPECT_EQ(store.failedWrites, 2u);
}

TEST_F(StoreTest, RemovingTheCurrentRecordClearsIt) {
    Adapter("0000", "A-00");
    Adapter("0001", "B-01");
    Load();
    AdapterRecord* second = store.head()->next;
    store.current = second;
    // Removing unlinks the record but does not free it: it passes to the caller, who deletes it
    // below. The store must drop its current pointer too, or it would be left pointing at the
    // deleted record.
    store.RemoveAdapter(second);
    EXPECT_EQ(store.current, nullptr);
    EXPECT_EQ(store.head()->next, nullptr);
    EXPECT_EQ(store.FindAdapter("B-01"), nullptr);
    EXPECT_EQ(store.FindAdapter("A-00"), store.head());
    delete second;
}

} // namespace
} // namespace orva::config
