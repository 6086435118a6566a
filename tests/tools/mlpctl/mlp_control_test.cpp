// The multilink control's portable part: the list items and texts of a
// status block as the driver might send it (counts past the table, names
// without a zero, a nominal bandwidth of 0), the action button by mode
// and link state, the request bytes, typed settings, and the stored
// profile's patch.
#include "mlp_control.h"

#include "orva/profile/channel_profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace orva::mlpctl {
namespace {

// Names every entry of the table, not just the first `count`, so an item made from an entry past
// the count would show up as an extra name. strncpy pads a short name with zeros and leaves one
// that fills the field without a terminator.
MlpStatus StatusWith(u8 count, const char* name = "alpha") {
    MlpStatus status{};
    status.link_count = count;
    for (auto& link : status.links) {
        std::strncpy(link.controller_name, name, sizeof link.controller_name);
    }
    return status;
}

TEST(MlpControlLinks, ItemsFollowTheClampedCount) {
    struct Case {
        u8 count;
        std::size_t items;
    };
    // The first link gets no item, so the list is one shorter than the clamped count: 17 becomes
    // 16 links and 15 items. A count of 0 must give 0 items as well; a plain size_t count minus
    // one would wrap to a huge value there.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{16, 15}, Case{17, 15}, Case{255, 15}}) {
        const MlpStatus status = StatusWith(c.count);
        EXPECT_EQ(LinkCount(status), std::min<std::size_t>(c.count, 16)) << int(c.count);
        const std::vector<std::string> names = LinkItemNames(status);
        ASSERT_EQ(names.size(), c.items) << int(c.count);
        // Item i belongs to links[i + 1], and numbering starts at 1 with the link that is left
        // out. The first item therefore reads "alpha-2".
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Every link on the client's adapter: the client's entry 0 is 1.
            EXPECT_EQ(names[i], "alpha-" + std::to_string(i + 2));
        }
    }
}

// Numbers run separately for each controller name, and the link without an item still uses one up.
// The names must stop at the end of their 16-byte field even when no zero ends them.
TEST(MlpControlLinks, NamesAreBoundedAndCountedPerAdapter) {
    MlpStatus status{};
    status.link_count = 5;
    std::memcpy(status.links[0].controller_name, "ABCDEFGHIJKLMNOP", 16); // no zero
    std::memcpy(status.links[1].controller_name, "ABCDEFGHIJKLMNOP", 16);
    std::strcpy(status.links[2].controller_name, "beta");
    std::strcpy(status.links[3].controller_name, "beta");
    std::memcpy(status.links[4].controller_name, "ABCDEFGHIJKLMNOP", 16);
    // Both bytes are the letter A, so a name read beyond its field would grow longer here and not
    // end by chance at a zero. The entry itself lies past link_count and must give no item.
    status.links[5].applid = 0x4141; // the bytes behind the last name
    EXPECT_EQ(ControllerName(status.links[0]), "ABCDEFGHIJKLMNOP");
    // Traced: links[0] takes ABCDEFGHIJKLMNOP-1 and is not listed, links[1] becomes -2, the two
    // beta links start afresh at 1 and 2, and links[4] carries on the first name with -3.
    EXPECT_EQ(LinkItemNames(status), (std::vector<std::string>{"ABCDEFGHIJKLMNOP-2", "beta-1",
                                                               "beta-2", "ABCDEFGHIJKLMNOP-3"}));
}

TEST(MlpControlTexts, RatesLoadsAndTheStatusWords) {
    EXPECT_EQ(FormatRate(8000, kFactorBits, "bit/s"), "64000 bit/s");
    EXPECT_EQ(FormatRate(8000, kFactorBytes, "byte/s"), "8000 byte/s");
    // 4294967295 * 8 does not fit in 32 bits, so the product has to be formed in 64 bits before it
    // is printed.
    EXPECT_EQ(FormatRate(0xFFFFFFFF, kFactorBits, "bit/s"), "34359738360 bit/s");
    EXPECT_EQ(FormatLoad(4000, 8000), "50%");
    // A nominal rate of 0 gives the text NA in place of a division by zero.
    EXPECT_EQ(FormatLoad(4000, 0), "NA");
    EXPECT_EQ(FormatLoad(0x0FFFFFFF, 1), "26843545500%"); // 64 bits

    struct Case {
        bool add;
        u32 receive, send, nominal;
        std::optional<std::string> shown;  // both fields, or nothing
        std::optional<std::string> second; // the send field when it differs
    };
    // With a top nibble of 0 in the receive word, both words are rates and print as a share of the
    // nominal one: 2400 * 100 / 16000 is 15%. With 2 there, the low bits are seconds: 0x20000012
    // holds 0x12, so 18 s. Other values give NA or no text, and 0x5 depends on `add`: NA with it,
    // nothing without. In the rows from 0x1 on that send 0, the receive word settles both texts,
    // or the send side would show a load of 0%.
    const Case cases[] = {
        {true, 2400, 800, 16000, "15%", "5%"},
        {true, 2400, 800, 0, "NA", "NA"},
        {true, 0x20000012, 0x20000012, 16000, "18 s left", "18 s left"},
        {false, 0x2000001E, 0x2000001E, 16000, "30 s left", "30 s left"},
        {true, 0x10000000, 0, 16000, "NA", "NA"},
        {true, 0x30000000, 0, 16000, "NA", "NA"},
        {true, 0x40000000, 0, 16000, "NA", "NA"},
        {true, 0x50000000, 0, 16000, "NA", "NA"},
        {false, 0x40000000, 0, 16000, "NA", "NA"},
        {false, 0x50000000, 0, 16000, std::nullopt, std::nullopt},
        {true, 0x60000000, 0, 16000, std::nullopt, std::nullopt},
        {true, 0xF0000000, 0, 16000, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const SideTexts texts = FormatSide(c.add, c.receive, c.send, c.nominal, "%d s left");
        EXPECT_EQ(texts.receive, c.shown) << std::hex << c.receive;
        // `second` is compared as it stands, so a row has to fill it in even when both texts are
        // the same; nothing falls back to `shown`.
        EXPECT_EQ(texts.send, c.second) << std::hex << c.receive;
    }
    // One number feeds one conversion: the first %d takes the 7, %% becomes a single percent sign
    // and the later %d stays as plain text.
    EXPECT_EQ(FormatNumber("%d%% of %d", 7), "7% of %d");
    // A conversion that would take the number for a pointer is left as text.
    EXPECT_EQ(FormatNumber("%s", 7), "%s");
    EXPECT_EQ(FormatNumber("refused (%x)", 0xFFFFFF), "refused (ffffff)");
}

TEST(MlpControlTexts, LinkColumnByStatus) {
    // Status 5 is the one row whose text is marked as formatted. Statuses 1 and 4 share text 229,
    // and values above 6 give id 0.
    const std::pair<u8, LinkText> rows[] = {
        {0, {231, false}}, {1, {229, false}}, {2, {230, false}},
        {3, {233, false}}, {4, {229, false}}, {5, {232, true}},
        {6, {234, false}}, {7, {0, false}},   {255, {0, false}},
    };
    for (const auto& [status, text] : rows) {
        EXPECT_EQ(LinkStatusText(status).textId, text.textId) << int(status);
        EXPECT_EQ(LinkStatusText(status).formatted, text.formatted) << int(status);
    }
}

TEST(MlpControlAction, ButtonAndRequestByModeAndLinkState) {
    struct Case {
        u8 mode, link;
        ButtonState button;
        u32 operation;
    };
    // The operation is 0 in exactly the rows where the button is not enabled, so the two functions
    // have to change together. Mode 1 can drop a running link but never add one, mode 3 adds when
    // idle and drops when running, and mode 2 leaves the button alone. A text id other than 0
    // appears only in the enabled rows of mode 3.
    const Case cases[] = {
        {1, MLP_LINK_RUNNING, {true, true, 0}, MLP_CONTROL_DROP_LINK},
        {1, MLP_LINK_IDLE, {true, false, 0}, 0},
        {1, MLP_LINK_DIALLING, {true, false, 0}, 0},
        {3, MLP_LINK_IDLE, {true, true, kTextOn}, MLP_CONTROL_ADD_LINK},
        {3, MLP_LINK_RUNNING, {true, true, kTextOff}, MLP_CONTROL_DROP_LINK},
        {3, MLP_LINK_RETRY, {true, false, 0}, 0},
        {3, MLP_LINK_LENT, {true, false, 0}, 0},
        {3, MLP_LINK_NO_MULTILINK, {true, false, 0}, 0},
        {2, MLP_LINK_RUNNING, {false, false, 0}, 0},
        {2, MLP_LINK_IDLE, {false, false, 0}, 0},
    };
    for (const Case& c : cases) {
        const ButtonState b = ActionButton(c.mode, c.link);
        EXPECT_EQ(b.changes, c.button.changes) << int(c.mode) << " " << int(c.link);
        EXPECT_EQ(b.enabled, c.button.enabled) << int(c.mode) << " " << int(c.link);
        EXPECT_EQ(b.textId, c.button.textId) << int(c.mode) << " " << int(c.link);
        EXPECT_EQ(ActionOperation(c.mode, c.link), c.operation)
            << int(c.mode) << " " << int(c.link);
    }
}

TEST(MlpControlAction, RequestBytes) {
    const BodSettings settings{60, 30, 30, 90};
    const MlpControlCommand set = ControlCommand(0x1234, 0, MLP_CONTROL_SET_BOD, &settings);
    const MlpControlCommand add = ControlCommand(0x1234, 0x0102, MLP_CONTROL_ADD_LINK);
    u8 bytes[36];
    std::memcpy(bytes, &set, sizeof bytes);
    // The first number lands at offset 4 as 34 12, low byte first, and the operation (132) at
    // offset 12. The settings start at 16: 60 and 30 take one byte each, then 30 and 90 take two
    // each. Bytes up to 36 that are not listed are zero and compared too, so unused fields must be
    // cleared.
    const u8 setBytes[36] = {126, 0,   0, 0, 0x34, 0x12, 0,  0,  0, 0,  0,
                             0,   132, 0, 0, 0,    60,   30, 30, 0, 90, 0};
    EXPECT_EQ(std::memcmp(bytes, setBytes, sizeof bytes), 0);
    std::memcpy(bytes, &add, sizeof bytes);
    // The link 0x0102 sits at offset 8 as 02 01. Without a settings pointer the bytes from 16 on
    // stay zero.
    const u8 addBytes[36] = {126, 0, 0, 0, 0x34, 0x12, 0, 0, 0x02, 0x01, 0, 0, 130};
    EXPECT_EQ(std::memcmp(bytes, addBytes, sizeof bytes), 0);
}

TEST(MlpControlTitle, FormatAndName) {
    EXPECT_EQ(TitleFormat(1), "MLP Server - %s");
    EXPECT_EQ(TitleFormat(2), "BOD Client - %s");
    EXPECT_EQ(TitleFormat(3), "MLP Client - %s");
    // In mode 1 the fourth argument decides: "modem" picks the third argument, "isdn" the second.
    // Modes 2 and 3 take the last argument whatever the type is.
    EXPECT_EQ(TitleName(1, "bundle", "Modem A", "isdn", "Office"), "bundle");
    EXPECT_EQ(TitleName(1, "bundle", "Modem A", "modem", "Office"), "Modem A");
    EXPECT_EQ(TitleName(2, "bundle", "Modem A", "isdn", "Office"), "Office");
    EXPECT_EQ(TitleName(3, "bundle", "Modem A", "modem", "Office"), "Office");
}

TEST(MlpControlInput, TypedSettings) {
    struct Case {
        const char* text;
        std::optional<u16> percent; // 10 to 100
        std::optional<u16> period;  // 5 to 1200
    };
    // The whole text must be digits and the value in range; a sign, a space or an empty text gives
    // no value. The length does not matter: 22 zeros before 60 still give 60, while 99999999999
    // must be refused and not wrap into the range.
    const Case cases[] = {
        {"105", std::nullopt, 105},
        {"0050", 50, 50},
        {"99999999999", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"5 0", std::nullopt, std::nullopt},
        {"5", std::nullopt, 5},
        {"100", 100, 100},
        {"1200", std::nullopt, 1200},
        {"1201", std::nullopt, std::nullopt},
        {"-10", std::nullopt, std::nullopt},
        {"9", std::nullopt, 9},
        {"000000000000000000000060", 60, 60},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseSetting(c.text, kPercentLow, kPercentHigh), c.percent) << c.text;
        EXPECT_EQ(ParseSetting(c.text, kPeriodLow, kPeriodHigh), c.period) << c.text;
    }
}

TEST(MlpControlInput, LeavingTheFields) {
    struct Case {
        const char* text;
        u16 stored;
        FieldResult result;
    };
    // Bad input keeps the stored setting and asks for a rewrite, so "105%" over 40 gives 40 again.
    // A text with a percent sign is rewritten even if the number is unchanged ("40%"), but leading
    // zeros alone are not a reason: "0050" over 50 stays as typed.
    const Case percent[] = {
        {"105%", 40, {40, true}}, {"50", 40, {50, true}},  {"50%", 40, {50, true}},
        {"40", 40, {40, false}},  {"40%", 40, {40, true}}, {"0050", 50, {50, false}},
        {"", 40, {40, true}},     {"5 0", 40, {40, true}}, {"99999999999%", 40, {40, true}},
        {"%", 40, {40, true}},
    };
    for (const Case& c : percent) {
        const FieldResult r = LeavePercentField(c.text, c.stored);
        EXPECT_EQ(r.setting, c.result.setting) << c.text;
        EXPECT_EQ(r.rewrite, c.result.rewrite) << c.text;
    }
    // The same rule without the percent sign: 4 is below the lowest period of 5, so the stored 60
    // comes back and the field is rewritten.
    const Case period[] = {
        {"90", 60, {90, true}},  {"60", 60, {60, false}}, {"0060", 60, {60, false}},
        {"4", 60, {60, true}},   {"", 60, {60, true}},    {"99999999999", 60, {60, true}},
        {"5 0", 60, {60, true}},
    };
    for (const Case& c : period) {
        const FieldResult r = LeavePeriodField(c.text, c.stored);
        EXPECT_EQ(r.setting, c.result.setting) << c.text;
        EXPECT_EQ(r.rewrite, c.result.rewrite) << c.text;
    }
}

TEST(MlpControlProfile, PatchOnlyAWholeStoredProfile) {
    const BodSettings settings{60, 30, 30, 90};
    // The 20 bytes behind the head are filled with 0xEE so that a write there would show; the
    // zeroed head claims no entries.
    std::vector<u8> whole(profile::kProfileHeadSize + 20, 0xEE);
    std::memset(whole.data(), 0, profile::kProfileHeadSize);
    const std::vector<u8> before = whole;
    ASSERT_TRUE(PatchProfile(whole, kRegBinary, settings));
    std::vector<u8> expected = before;
    const u8 patch[6] = {60, 30, 30, 0, 90, 0};
    std::memcpy(expected.data() + 94, patch, sizeof patch);
    EXPECT_EQ(whole, expected); // bytes 94 to 99 and nothing else

    struct Case {
        std::size_t size;
        u32 type;
        u16 entries; // entries the head claims (none lie behind it)
    };
    // A value of 99 bytes ends one byte before the last patched one, byte 99. The last two rows
    // are refused for the registry type and for an entry count with no entries behind it.
    for (const Case c : {Case{135, kRegBinary, 0}, Case{99, kRegBinary, 0}, Case{0, kRegBinary, 0},
                         Case{136, 1, 0}, Case{136, kRegBinary, 1}}) {
        std::vector<u8> value(c.size, 0);
        // A shorter value has no whole head, so writing the entry count could run past the end of
        // the vector.
        if (c.size >= profile::kProfileHeadSize) {
            std::memcpy(value.data() + offsetof(profile::ChannelProfileHead, entry_count),
                        &c.entries, sizeof c.entries);
        }
        // A refusal must leave the value untouched, not half patched.
        const std::vector<u8> kept = value;
        EXPECT_FALSE(PatchProfile(value, c.type, settings)) << c.size;
        EXPECT_EQ(value, kept) << c.size;
    }
    EXPECT_EQ(ProfileValueName(1), "PROFILE1");
}

} // namespace
} // namespace orva::mlpctl
