// The dialogs' rules: the switch table, the rename rules, the line
// dialog's texts, the driver requests' layouts, and what each dialog's OK
// writes, on a store over a table registry.
#include <gtest/gtest.h>

#include <cstddef>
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
// The properties key of instance 3, the adapter that third() returns. The tests that look at
// stored values read them back from here.
const std::string kProps = kNt + "\\0003\\Properties";

// The ids run in row order from 130, so row 6 has id 136. Each row has to find itself by its own
// name, so two names that differ only in case would fail for one of their rows.
TEST(SwitchTable, RowsMatchTheirNamesIgnoringCase) {
    for (std::size_t row = 0; row < SWITCH_ROWS; ++row) {
        EXPECT_EQ(SwitchTable[row].id, 130 + row);
        EXPECT_EQ(FindSwitchRow(SwitchTable[row].registryName), static_cast<int>(row));
        EXPECT_EQ(SwitchRowOfId(SwitchTable[row].id), static_cast<int>(row));
    }
    // A row of -1 means that the name is not in the table; shown is then the row the dialog falls
    // back to.
    struct Case {
        const char* name;
        int row;
        int shown;
        std::uint32_t system;
    };
    // An unknown or empty name falls back to row 6 and gets 0x80, the same as "EURO ISDN" itself.
    // Case is ignored but blanks are not: "EURO ISDN " with its trailing blank is unknown.
    const Case cases[] = {
        {"euro isdn", 6, 6, 0x80},
        {"U.S.A. (ni1)", 25, 25, 4},
        {"U.S.A. (AT&T/P-T-P)", 24, 24, 2},
        {"U.S.A. (AT&T/Multi-P)", 23, 23, 2},
        {"U.S.A. (NI2)", 26, 26, 0x800},
        {"U.S.A. (NTI/DMS)", 27, 27, 8},
        {"JAPAN", 12, 12, 0x10},
        {"GERMANY", 9, 9, 0x80},
        {"MARS", -1, 6, 0x80},
        {"", -1, 6, 0x80},
        {"EURO ISDN ", -1, 6, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindSwitchRow(c.name), c.row);
        EXPECT_EQ(ShownSwitchRow(c.name), c.shown);
        EXPECT_EQ(IsdnSwitchTypeOf(c.name), c.system);
    }
    // Row 24, the point-to-point variant, is left out although its neighbour 23 needs SPIDs. The
    // loop goes over the whole table, so a flag set on a wrong row fails as well as a missing one.
    const int spidRows[] = {23, 25, 26, 27};
    for (std::size_t row = 0; row < SWITCH_ROWS; ++row) {
        const bool needs =
            std::find(std::begin(spidRows), std::end(spidRows), row) != std::end(spidRows);
        EXPECT_EQ(SwitchTable[row].spid1, needs ? 1 : 0) << row;
        EXPECT_EQ(SwitchTable[row].spid2, needs ? 1 : 0) << row;
    }
}

// Two adapters, instances 0 and 3. Instance 3 starts with switch row 6, point to point on and the
// fixed TEI 7, and the tests below count their changes from these values.
struct RulesTest : ::testing::Test {
    TableRegistry registry;
    Store store{registry};
    void SetUp() override {
        registry.SetText(kNt + "\\0000\\Properties", "NAME", "Front office");
        registry.SetText(kProps, "NAME", "ISDNOrva-03");
        registry.SetText(kProps, "SWITCH", "EURO ISDN");
        registry.SetValue(kProps, "PTP", 3, {1});
        registry.SetValue(kProps, "TEI(CIRCUIT)", 3, {7});
        // No monitor lines are passed in, so a test that needs a line number sets it on the record
        // itself.
        store.LoadAdapters({true, {}, {}});
        // Whatever was recorded up to here is dropped, so that Written() lists only what the
        // test's own calls write.
        registry.writes.clear();
    }
    AdapterRecord& first() { return *store.head(); }
    // Named after the instance number: it is the second record of the list, right behind instance
    // 0.
    AdapterRecord& third() { return *store.head()->next; }
    // Names in the order of writing with repeats kept, so comparing the list also checks the order
    // and the number of writes.
    std::vector<std::string> Written() const {
        std::vector<std::string> out;
        for (const auto& w : registry.writes) {
            out.push_back(w.name);
        }
        return out;
    }
};

// The restart looks for the adapter among the network devices of Windows
// 2000 first, then in the adapters' own class; on Windows 98 only there.
TEST(Restart, TheClassesSearched) {
    const auto nt = RestartClasses(true);
    const auto w98 = RestartClasses(false);
    EXPECT_EQ(std::vector<std::string>(nt.begin(), nt.end()),
              (std::vector<std::string>{"Net", "ISDNOrva"}));
    EXPECT_EQ(std::vector<std::string>(w98.begin(), w98.end()),
              (std::vector<std::string>{"ISDNOrva"}));
}

// A number after the hyphen has to equal the adapter's instance, leading zeros aside, while
// "Office-x" or a name without a hyphen carries no number to check. Keeping the own name or
// leaving the field empty counts as unchanged, not as an error.
TEST_F(RulesTest, RenameRules) {
    struct Case {
        const char* name;
        bool onFirst; // instance 0, else instance 3
        RenameVerdict verdict;
    };
    const Case cases[] = {
        {"Office-3", false, RenameVerdict::accepted},
        {"Office-03", false, RenameVerdict::accepted},
        {"Office-4", false, RenameVerdict::bad_number},
        {"Office-x", false, RenameVerdict::accepted},
        {"Office-", false, RenameVerdict::bad_number}, // nothing after it counts as 0
        {"Office-", true, RenameVerdict::accepted},
        {"-4", true, RenameVerdict::bad_number},
        {"Office-00", true, RenameVerdict::accepted},
        {"-00000000000003", false, RenameVerdict::accepted}, // 14 digits
        {"A-4294967299", false, RenameVerdict::bad_number},  // 2^32 + 3 is not instance 3
        {"A-99999999999999", false, RenameVerdict::bad_number},
        {"Front office", false, RenameVerdict::not_unique},
        {"ISDNOrva-03", false, RenameVerdict::unchanged},
        {"", false, RenameVerdict::unchanged},
        {"Office", false, RenameVerdict::accepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.onFirst ? " on 0" : " on 3"));
        EXPECT_EQ(CheckRename(store, c.onFirst ? first() : third(), c.name), c.verdict);
    }
    // Starts at 1 so that the 0 for a hyphen with nothing after it is seen to be written.
    std::uint32_t n = 1;
    EXPECT_TRUE(NameNumber("x-", &n));
    EXPECT_EQ(n, 0u);
    // Also 14 digits, like the accepted "-00000000000003", so it is the value above 32 bits that
    // is refused and not the length.
    EXPECT_FALSE(NameNumber("x-12345678901234", &n));
}

TEST(LineFields, StatusTextsInterfacesAndBuses) {
    // With both 0x20 and 0x40 set the text is that of 0x20: 0x10000060 gives 171, not 172. Without
    // the top bit 0x10000000 there is no text, so 0x200 gives 0 where 0x10000200 gives 170.
    const std::pair<std::uint32_t, std::uint32_t> acts[] = {
        {0, 0},
        {0x10000020, 171},
        {0x10000060, 171},
        {0x10000040, 172},
        {0x10000100, 173},
        {0x10000200, 170},
        {0x10008000, 174},
        {0x200, 0},
    };
    for (auto [act, id] : acts) {
        EXPECT_EQ(ActTextId(act), id) << std::hex << act;
    }
    EXPECT_STREQ(InterfaceText(0x8000), "S/T");
    EXPECT_STREQ(InterfaceText(0), "U");
    EXPECT_STREQ(BusText(0x10), "PCI");
    EXPECT_STREQ(BusText(0x40), "SERIAL");
    EXPECT_STREQ(BusText(0x50), "");
    // A first byte of 0xFF selects the short form, which shows just the third byte; otherwise all
    // three bytes are shown in order.
    const std::uint8_t build[12] = {0xFF, 0, 42};
    const std::uint8_t full[12] = {2, 1, 7};
    EXPECT_EQ(FirmwareText(build), " F/W 42.x.x");
    EXPECT_EQ(FirmwareText(full), " F/W 2.1.7");
}

TEST_F(RulesTest, RequestsHaveTheirLayouts) {
    const ChangeNameCommand name = NewNameRequest("ISDNOrva-03", "Office-03");
    // The request is copied to raw bytes so that the offsets themselves are checked: 4 bytes of
    // head, then two name fields of 16 bytes at 4 and 20, 36 in all.
    std::uint8_t bytes[36];
    std::memcpy(bytes, &name, sizeof bytes);
    EXPECT_EQ(bytes[0], 124);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 4)), "ISDNOrva-03");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 20)), "Office-03");

    third().line = 2;
    const SetIsdnCommand isdn = LineSettingsRequest(third());
    std::uint8_t block[267];
    // Padding in the struct would move the fields behind it and change the size, so the build
    // stops before the copy below could go wrong.
    static_assert(sizeof isdn == sizeof block);
    std::memcpy(block, &isdn, sizeof block);
    EXPECT_EQ(block[0], 121);
    EXPECT_EQ(block[4], 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 8 + 12)), "EURO ISDN");

    std::uint8_t ndis[kSetNdisMaxSize];
    // A head of 20 bytes and a profile without entries, 136 bytes. The line counts from 0, so 1
    // picks the second profile.
    EXPECT_EQ(ProfileRequest(third(), 1, ndis), 20u + 136u);
    EXPECT_EQ(ndis[0], 122);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ndis + 4)), "ISDNOrva-03");
    EXPECT_EQ(ndis[20 + 16], 1); // the line selector of "PROFILE2"
}

TEST_F(RulesTest, ChoosingNi1WritesTheSwitchBothSpidsAndMarksTheAdapter) {
    // The state is filled from the record, and OK later writes what differs from it.
    LineDialogState s = OpenLineDialog(third());
    EXPECT_EQ(s.openingRow, 6);
    s.selectedRow = 25;
    CopyField(s.spid[0], "01234567890123");
    CopyField(s.spid[1], "01234567890124");
    EXPECT_TRUE(ApplyLineDialog(store, third(), s));
    // IsdnSpid is listed twice, once after each SPID, because both SPIDs are written under that
    // name too.
    EXPECT_EQ(Written(), (std::vector<std::string>{"SWITCH", "IsdnSwitchType", "SPID1", "IsdnSpid",
                                                   "SPID2", "IsdnSpid"}));
    EXPECT_EQ(third().changed, 1);
    EXPECT_EQ(s.openingRow, 25);
    EXPECT_EQ(std::string(third().block.spid2), "01234567890124");
}

TEST_F(RulesTest, KeepingEverythingWritesNothing) {
    LineDialogState s = OpenLineDialog(third());
    // Row 6 needs no SPIDs, so a text left in the field causes no write even though it differs
    // from the stored one.
    CopyField(s.spid[0], "typed but not needed");
    EXPECT_TRUE(ApplyLineDialog(store, third(), s));
    EXPECT_TRUE(registry.writes.empty());
    EXPECT_EQ(third().changed, 0);
}

TEST_F(RulesTest, TeiChanges) {
    struct Case {
        const char* what;
        std::uint8_t ptp, tei;
        std::vector<std::string> written;
    };
    // Turning point to point off writes the TEI as well, here 7 to 9; with it left on, only a TEI
    // that differs is written.
    const Case cases[] = {
        {"point to point off", 0, 9, {"PTP", "TEI(CIRCUIT)"}},
        {"a new fixed TEI", 1, 12, {"TEI(CIRCUIT)"}},
        {"the same TEI", 1, 7, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Run again by hand to restore the stored values. Without it the second case would start
        // with point to point off and write "PTP" too.
        SetUp();
        LineDialogState s = OpenLineDialog(third());
        s.pointToPoint = c.ptp;
        s.circuitTei = c.tei;
        ApplyLineDialog(store, third(), s);
        EXPECT_EQ(Written(), c.written);
        if (!c.written.empty()) {
            EXPECT_EQ(registry.Bytes(kProps, "TEI(CIRCUIT)"), std::vector<std::uint8_t>{c.tei});
        }
    }
}

TEST_F(RulesTest, ARefusedWriteLeavesTheAdapterUnmarked) {
    registry.refuseWrites = true;
    LineDialogState s = OpenLineDialog(third());
    s.selectedRow = 25;
    EXPECT_FALSE(ApplyLineDialog(store, third(), s));
    EXPECT_EQ(third().changed, 0);
    // Starts as true, so the false below has to come from the call.
    bool changed = true;
    EXPECT_FALSE(ApplyExtraCommand(store, third(), "ATZ", &changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(third().changed, 0);
    EXPECT_EQ(AddSubscriber(store, third(), "4711"), NumberEdit::failed);
    EXPECT_EQ(SubscriberCount(third()), 0u); // the list stays as stored
    registry.refuseWrites = false;
    // One number has to be stored before a refused removal can show that it stays.
    ASSERT_EQ(AddSubscriber(store, third(), "4711"), NumberEdit::stored);
    registry.refuseWrites = true;
    EXPECT_EQ(RemoveSubscriber(store, third(), 0), NumberEdit::failed);
    EXPECT_EQ(std::string(third().subscribers[1]), "4711");
}

// Positions given to RemoveSubscriber count from 0 but the numbers sit in slots 1 to 8. Removing
// position 0 drops "471", moves "472" to slot 1 and "478" to slot 7, and empties slot 8.
TEST_F(RulesTest, SubscriberNumbers) {
    AdapterRecord& r = third();
    for (int n = 1; n <= 8; ++n) {
        EXPECT_EQ(AddSubscriber(store, r, "47" + std::to_string(n)), NumberEdit::stored);
    }
    EXPECT_EQ(AddSubscriber(store, r, "4799"), NumberEdit::ignored); // the ninth
    EXPECT_EQ(RemoveSubscriber(store, r, 0), NumberEdit::stored);
    EXPECT_EQ(std::string(r.subscribers[1]), "472");
    EXPECT_EQ(std::string(r.subscribers[7]), "478");
    EXPECT_EQ(r.subscribers[8][0], 0);
    // Slot 8 is free by now, so this is ignored as a duplicate and not because the list is full.
    EXPECT_EQ(AddSubscriber(store, r, "472"), NumberEdit::ignored);
    EXPECT_EQ(AddSubscriber(store, r, ""), NumberEdit::ignored);
    EXPECT_EQ(RemoveSubscriber(store, r, 7), NumberEdit::ignored);
    EXPECT_EQ(AddSubscriber(store, r, std::string(40, '5')), NumberEdit::stored);
    EXPECT_EQ(std::string(r.subscribers[8]), std::string(32, '5'));
    const auto list = registry.Bytes(kProps, "MSNLIST");
    ASSERT_TRUE(list.has_value());
    // Eight fields of 33 bytes, 32 characters and a zero each; the last one starts at 7 * 33 =
    // 231.
    ASSERT_EQ(list->size(), 264u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&(*list)[7 * 33])), std::string(32, '5'));
    EXPECT_EQ(r.changed, 0); // the numbers need no restart
}

TEST_F(RulesTest, TheExtraCommandKeepsAtMost127Characters) {
    bool changed = false;
    EXPECT_TRUE(ApplyExtraCommand(store, third(), std::string(200, 'A'), &changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(registry.Text(kProps, "ExtraCmd"), std::string(127, 'A') + '\0');
    registry.writes.clear();
    // The text as it was kept after the cut from 200 characters, so it compares equal and nothing
    // is written.
    EXPECT_TRUE(ApplyExtraCommand(store, third(), std::string(127, 'A'), &changed));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(registry.writes.empty());
}

TEST_F(RulesTest, AnalogDialogsWriteTheirValuesWhenTheCopyDiffers) {
    AdapterRecord& r = third();
    bool send = true;
    profile::LineConfigBlock copy = r.block;
    EXPECT_TRUE(ApplyAnalogSettings(store, r, copy, &send));
    EXPECT_FALSE(send);
    copy.codec = 1;
    copy.standby_time = 7;
    copy.call_type_voice = 4;
    EXPECT_TRUE(ApplyAnalogSettings(store, r, copy, &send));
    EXPECT_TRUE(send);
    EXPECT_EQ(Written(), (std::vector<std::string>{"CODEC", "STANDBYTIME", "CALLTYPE(VOICE)"}));
    registry.writes.clear();
    CopyField(copy.msn2, "4712");
    copy.enable_msn2[0] = 1;
    // Port 1 is the second port, whose value names end in 2. Only the number and its enable flag
    // differ, yet all four values of the port are written.
    EXPECT_TRUE(ApplyPortNumbers(store, r, 1, copy, &send));
    EXPECT_TRUE(send);
    EXPECT_EQ(Written(), (std::vector<std::string>{"MSNS2", "ENABLEMSN2", "SADS2", "ENABLESAD2"}));
    EXPECT_EQ(registry.Text(kProps, "MSNS2"), std::string("4712") + '\0');
    EXPECT_EQ(registry.Bytes(kProps, "ENABLEMSN2"), std::vector<std::uint8_t>{1});
}

} // namespace
} // namespace orva::config
