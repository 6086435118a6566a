// The channel profile dialogs' rules on a store over a table registry:
// building and parsing link entries, the merge on add and the split on
// remove, the normal order and what it drops, the 1024-byte bound, the
// list rows, the picker's free links, the bandwidth texts and what OK of
// the profile dialog writes and sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "links.h"
#include "rules.h"
#include "store.h"
#include "table_registry.h"

namespace orva::config {
namespace {

using profile::ChannelProfile;
using profile::GetProfileSize;
using test::TableRegistry;

using test::kNt;

constexpr std::uint8_t ANSWER = 0x55;
constexpr std::uint8_t DIAL = 0xAA;
constexpr std::uint8_t BOTH = 0xA5;

std::string Chars(std::size_t n, char c = '7') {
    return std::string(n, c);
}

LinkEntry Entry(const char* name, std::uint8_t link, std::uint8_t kind, const char* number = "",
                const char* subaddress = "", const char* call = "", const char* callSub = "") {
    LinkEntry e{};
    e.head.kind = kind;
    std::strncpy(e.head.controller_name, name, sizeof e.head.controller_name);
    e.head.link_index = link;
    BuildLinkEntry(e, number, subaddress, call, callSub);
    return e;
}

struct Seen {
    std::string link;
    std::uint8_t kind;
    std::string strings[4];
    std::uint8_t filters[2];
};

// Every entry of a profile as its bytes say, walked by the length bytes.
std::vector<Seen> Walk(const ChannelProfile& p) {
    std::vector<Seen> out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&p);
    std::size_t at = profile::kProfileHeadSize;
    for (std::uint16_t i = 0; i < p.head.entry_count; ++i) {
        LinkEntry e{};
        std::memcpy(&e, bytes + at, bytes[at]);
        LinkTexts t;
        EXPECT_TRUE(ParseLinkEntry(e, &t));
        out.push_back({std::string(field_text(e.head.controller_name, 15)) + "-" +
                           std::to_string(e.head.link_index + 1),
                       e.head.kind,
                       {t.text[0], t.text[1], t.text[2], t.text[3]},
                       {e.head.number_filter, e.head.subaddress_filter}});
        at += bytes[at];
    }
    EXPECT_EQ(at, GetProfileSize(p));
    return out;
}

std::vector<std::string> Links(const ChannelProfile& p) {
    std::vector<std::string> out;
    for (const Seen& s : Walk(p)) {
        out.push_back(s.link);
    }
    return out;
}

// Instances 0 Alpha (line 2), 1 Beta (line 1), 2 Gamma (not running),
// 3 Delta (line 4), 120 Far (line 3): the lines' order is not the
// instances'.
struct LinksTest : ::testing::Test {
    TableRegistry registry;
    Store store{registry};
    ChannelProfile list{};
    void SetUp() override {
        const char* names[][2] = {{"0000", "Alpha"},
                                  {"0001", "Beta"},
                                  {"0002", "Gamma"},
                                  {"0003", "Delta"},
                                  {"0120", "Far"}};
        for (const auto& n : names) {
            registry.SetText(kNt + "\\" + n[0] + "\\Properties", "NAME", n[1]);
        }
        const MonitorLine lines[] = {
            {"Beta", true}, {"Alpha", true}, {"Far", true}, {"Delta", true}};
        store.LoadAdapters({true, lines, {}});
        registry.writes.clear();
        list = alpha().profiles[0];
    }
    AdapterRecord& alpha() { return *store.FindAdapter("Alpha"); }
    AdapterRecord& beta() { return *store.FindAdapter("Beta"); }
};

TEST(LinkEntries, BuildAndParse) {
    struct Case {
        std::string texts[4];
        std::uint8_t length;
        std::uint8_t lengths[4];
    };
    const Case cases[] = {
        {{"", "", "", ""}, 24, {0, 0, 0, 0}},
        {{"4711", "", "0815", ""}, 34, {5, 0, 5, 0}},
        {{"", "12", "", "3"}, 29, {0, 3, 0, 2}},
        {{Chars(32), Chars(32), Chars(32), Chars(32)}, 156, {33, 33, 33, 33}},
        // A 33-character call number is cut to 32, never a length byte of 34.
        {{"1", "2", Chars(33), Chars(40)}, 94, {2, 2, 33, 33}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts[0] + "/" + c.texts[2]);
        LinkEntry e{};
        e.head.kind = DIAL;
        e.head.number_filter = 1;
        std::memcpy(e.head.controller_name, "Alpha", 5);
        e.head.link_index = 1;
        BuildLinkEntry(e, c.texts[0], c.texts[1], c.texts[2], c.texts[3]);
        EXPECT_EQ(e.head.length, c.length);
        EXPECT_EQ(std::vector<std::uint8_t>(e.head.string_lengths, e.head.string_lengths + 4),
                  std::vector<std::uint8_t>(c.lengths, c.lengths + 4));
        EXPECT_EQ(e.head.kind, DIAL);
        EXPECT_EQ(e.head.number_filter, 1);
        EXPECT_EQ(e.head.link_index, 1);
        LinkTexts t;
        ASSERT_TRUE(ParseLinkEntry(e, &t));
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(t.text[i], c.texts[i].substr(0, 32));
        }
        // A rebuild from its own strings gives the same bytes.
        LinkEntry again = e;
        BuildLinkEntry(again, t.number(), t.subaddress(), t.callNumber(), t.callSubaddress());
        EXPECT_EQ(std::memcmp(&again, &e, sizeof e), 0);
    }
    struct Broken {
        const char* why;
        std::uint8_t length;
        std::uint8_t lengths[4];
        std::size_t zeroAt;
    };
    const Broken broken[] = {
        {"lengths short of the entry", 30, {5, 0, 0, 0}, 4},
        {"lengths past the entry", 28, {5, 0, 0, 0}, 4},
        {"no zero at the end", 29, {5, 0, 0, 0}, 99},
        {"a string of 34 bytes", 58, {34, 0, 0, 0}, 33},
        {"an entry of 23 bytes", 23, {0, 0, 0, 0}, 99},
        {"an entry of 157 bytes", 157, {33, 33, 33, 34}, 99},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.why);
        LinkEntry e{};
        std::memset(e.strings, '9', sizeof e.strings);
        e.head.length = b.length;
        std::memcpy(e.head.string_lengths, b.lengths, 4);
        if (b.zeroAt < sizeof e.strings) {
            e.strings[b.zeroAt] = 0;
        }
        EXPECT_FALSE(ParseLinkEntry(e, nullptr));
    }
}

// Adding on the dial side the link that is an answer link makes one entry
// of kind both; removing it on the answer side leaves a dial entry with
// both filters 0 and every number kept, on the dial side an answer entry
// with the own number and subaddress only.
TEST_F(LinksTest, BothKindsMergeOnAddAndSplitOnRemove) {
    LinkEntry answer = Entry("Beta", 1, ANSWER, "4721", "5", "", "");
    answer.head.number_filter = answer.head.subaddress_filter = 1;
    EXPECT_EQ(AddLinkEntry(store, list, ListSide::answer, answer), LinkEdit::added);
    EXPECT_EQ(AddLinkEntry(store, list, ListSide::dial, Entry("Beta", 1, DIAL)), LinkEdit::merged);
    ASSERT_EQ(Walk(list).size(), 1u);
    EXPECT_EQ(Walk(list)[0].kind, BOTH);
    EXPECT_EQ(list.head.answer_link_count, 1);
    EXPECT_EQ(list.head.dial_link_count, 1);
    LinkEntry edited = Entry("Beta", 1, DIAL, "4721", "5", "0301234", "77");
    EXPECT_EQ(ReplaceLinkEntry(store, list, ListSide::dial, edited), LinkEdit::replaced);
    const ChannelProfile both = list;

    EXPECT_EQ(RemoveLinkEntry(store, list, ListSide::answer, Entry("Beta", 1, ANSWER)),
              LinkEdit::removed);
    ASSERT_EQ(Walk(list).size(), 1u);
    const Seen dial = Walk(list)[0];
    EXPECT_EQ(dial.kind, DIAL);
    EXPECT_EQ(dial.filters[0], 0);
    EXPECT_EQ(dial.filters[1], 0);
    EXPECT_EQ(dial.strings[0], "4721");
    EXPECT_EQ(dial.strings[2], "0301234");
    EXPECT_EQ(dial.strings[3], "77");
    EXPECT_EQ(list.head.answer_link_count, 0);
    EXPECT_EQ(list.head.dial_link_count, 1);

    list = both;
    EXPECT_EQ(RemoveLinkEntry(store, list, ListSide::dial, Entry("Beta", 1, DIAL)),
              LinkEdit::removed);
    const Seen answered = Walk(list)[0];
    EXPECT_EQ(answered.kind, ANSWER);
    EXPECT_EQ(answered.filters[0], 1);
    EXPECT_EQ(answered.strings[0], "4721");
    EXPECT_EQ(answered.strings[1], "5");
    EXPECT_EQ(answered.strings[2], "");
    EXPECT_EQ(answered.strings[3], "");
    EXPECT_EQ(GetProfileSize(list), 136u + 24 + 5 + 2);

    // A plain entry goes; an entry of the other side is not found.
    EXPECT_EQ(RemoveLinkEntry(store, list, ListSide::dial, Entry("Beta", 1, DIAL)),
              LinkEdit::not_found);
    EXPECT_EQ(RemoveLinkEntry(store, list, ListSide::answer, Entry("Beta", 1, ANSWER)),
              LinkEdit::removed);
    EXPECT_EQ(list.head.entry_count, 0);
    EXPECT_EQ(GetProfileSize(list), 136u);
}

// The answer side's edit takes the filters and keeps the call numbers of an
// entry of kind both; the dial side's takes all four strings.
TEST_F(LinksTest, ReplaceKeepsWhatTheOtherSideOwns) {
    AddLinkEntry(store, list, ListSide::dial, Entry("Alpha", 1, DIAL));
    ReplaceLinkEntry(store, list, ListSide::dial, Entry("Alpha", 1, DIAL, "", "", "4800", "9"));
    AddLinkEntry(store, list, ListSide::answer, Entry("Alpha", 1, ANSWER));
    LinkEntry edited = Entry("Alpha", 1, ANSWER, "4711", "", "ignored", "ignored");
    edited.head.number_filter = 1;
    edited.head.subaddress_filter = 1; // no subaddress: cleared
    EXPECT_EQ(ReplaceLinkEntry(store, list, ListSide::answer, edited), LinkEdit::replaced);
    const Seen s = Walk(list)[0];
    EXPECT_EQ(s.kind, BOTH);
    EXPECT_EQ(s.strings[0], "4711");
    EXPECT_EQ(s.strings[2], "4800");
    EXPECT_EQ(s.strings[3], "9");
    EXPECT_EQ(s.filters[0], 1);
    EXPECT_EQ(s.filters[1], 0);
    // On a plain answer entry the call numbers are none.
    AddLinkEntry(store, list, ListSide::answer, Entry("Beta", 0, ANSWER));
    EXPECT_EQ(
        ReplaceLinkEntry(store, list, ListSide::answer, Entry("Beta", 0, ANSWER, "1", "", "2")),
        LinkEdit::replaced);
    EXPECT_EQ(Walk(list)[1].link, "Beta-1");
    EXPECT_EQ(Walk(list)[1].strings[2], "");
    EXPECT_EQ(ReplaceLinkEntry(store, list, ListSide::dial, Entry("Beta", 0, DIAL)),
              LinkEdit::not_found);
}

// Entries are ordered by instance, then link index, whatever the order of
// adding or the lines' order; the first in profile order wins a tie.
// Dropped: adapters not running, unknown names (a renamed adapter's old
// one too), instances from 100, link indexes above 1, other kinds, strings
// that do not parse.
TEST_F(LinksTest, NormalOrderAndWhatItDrops) {
    for (const char* link : {"Beta-2", "Alpha-2", "Beta-1", "Alpha-1"}) {
        const std::string l = link;
        AddLinkEntry(store, list, ListSide::dial,
                     Entry(l.substr(0, l.size() - 2).c_str(),
                           static_cast<std::uint8_t>(l.back() - '1'), DIAL));
    }
    EXPECT_EQ(Links(list), (std::vector<std::string>{"Alpha-1", "Alpha-2", "Beta-1", "Beta-2"}));

    // Entries written as a stored profile may hold anything.
    std::vector<LinkEntry> stored = {
        Entry("Beta", 0, ANSWER, "1"), Entry("Gamma", 0, DIAL),   Entry("Nobody", 0, DIAL),
        Entry("Far", 0, DIAL),         Entry("Alpha", 2, DIAL),   Entry("Alpha", 0, 0x5A),
        Entry("Beta", 0, DIAL, "2"),   Entry("Alpha", 1, ANSWER),
    };
    stored.back().head.number_filter = 1; // no number: cleared
    LinkEntry bad = Entry("Alpha", 0, DIAL, "12");
    bad.head.string_lengths[0] = 4; // does not add up
    stored.push_back(bad);
    ChannelProfile p = alpha().profiles[0];
    std::size_t at = 0;
    for (const LinkEntry& e : stored) {
        std::memcpy(p.entries + at, &e, e.head.length);
        at += e.head.length;
    }
    p.head.entry_count = static_cast<std::uint16_t>(stored.size());
    p.head.answer_link_count = 9;
    NormalizeProfile(store, p);
    const std::vector<Seen> seen = Walk(p);
    ASSERT_EQ(Links(p), (std::vector<std::string>{"Alpha-2", "Beta-1", "Beta-1"}));
    EXPECT_EQ(seen[0].filters[0], 0);
    EXPECT_EQ(seen[1].kind, ANSWER); // first in profile order
    EXPECT_EQ(seen[2].strings[0], "2");
    EXPECT_EQ(p.head.answer_link_count, 2);
    EXPECT_EQ(p.head.dial_link_count, 1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&p);
    for (std::size_t i = GetProfileSize(p); i < sizeof p; ++i) {
        ASSERT_EQ(bytes[i], 0) << i;
    }

    // Renamed, Beta's entries name an adapter no longer known.
    CopyField(beta().name, "Office");
    NormalizeProfile(store, p);
    EXPECT_EQ(Links(p), (std::vector<std::string>{"Alpha-2"}));
    EXPECT_EQ(p.head.dial_link_count, 0);
}

// Fifteen links of long numbers do not fit in 1024 bytes: an addition or an
// edit that would pass it is refused and leaves the list as it was.
TEST_F(LinksTest, TheProfileStaysWithin1024Bytes) {
    const char* names[] = {"Alpha", "Beta", "Delta", "Far"};
    for (const char* name : names) {
        for (std::uint8_t link = 0; link < 2; ++link) {
            ASSERT_EQ(AddLinkEntry(store, list, ListSide::dial, Entry(name, link, DIAL)),
                      LinkEdit::added);
        }
    }
    ASSERT_EQ(list.head.entry_count, 6); // Far's instance is 120
    const std::string l = Chars(32);
    auto full = [&](const char* name, std::uint8_t link, const std::string& last) {
        return Entry(name, link, DIAL, l.c_str(), l.c_str(), l.c_str(), last.c_str());
    };
    for (const char* name : {"Alpha", "Beta", "Delta"}) {
        for (std::uint8_t link = 0; link < 2; ++link) {
            const bool last = name[0] == 'D' && link == 1;
            EXPECT_EQ(ReplaceLinkEntry(store, list, ListSide::dial, full(name, link, l)),
                      last ? LinkEdit::too_large : LinkEdit::replaced);
        }
    }
    EXPECT_EQ(GetProfileSize(list), 136u + 5 * 156 + 24);
    const ChannelProfile before = list;
    // 24 + 33 + 33 + 19 bytes would end at 1025, 24 + 33 + 33 + 18 at 1024.
    auto three = [&](std::size_t n) {
        return Entry("Delta", 1, DIAL, l.c_str(), l.c_str(), Chars(n).c_str(), "");
    };
    EXPECT_EQ(ReplaceLinkEntry(store, list, ListSide::dial, three(18)), LinkEdit::too_large);
    EXPECT_EQ(std::memcmp(&before, &list, sizeof list), 0);
    ASSERT_EQ(ReplaceLinkEntry(store, list, ListSide::dial, three(17)), LinkEdit::replaced);
    EXPECT_EQ(GetProfileSize(list), 1024u);
    EXPECT_TRUE(profile::validate_profile(profile::profile_bytes(list)).rule ==
                profile::ProfileRule::ok);

    // An addition past the bound leaves the list as it was too.
    RemoveLinkEntry(store, list, ListSide::dial, Entry("Delta", 1, DIAL));
    const ChannelProfile kept = list;
    EXPECT_EQ(AddLinkEntry(store, list, ListSide::dial, full("Delta", 1, l)), LinkEdit::too_large);
    EXPECT_EQ(std::memcmp(&kept, &list, sizeof list), 0);
}

TEST_F(LinksTest, ListRowsShowTheSidesColumns) {
    LinkEntry a = Entry("Beta", 0, ANSWER, "4721", "12");
    a.head.subaddress_filter = 1;
    AddLinkEntry(store, list, ListSide::answer, a);
    AddLinkEntry(store, list, ListSide::dial, Entry("Alpha", 1, DIAL));
    ReplaceLinkEntry(store, list, ListSide::dial, Entry("Alpha", 1, DIAL, "4711", "", "", "3"));
    AddLinkEntry(store, list, ListSide::dial, Entry("Beta", 0, DIAL));
    using Columns = std::vector<std::string>;
    auto columns = [](const LinkRow& r) { return Columns(r.columns, r.columns + 5); };
    const std::vector<LinkRow> answer = LinkRows(list, ListSide::answer);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(columns(answer[0]), (Columns{"Beta-1", "4721", "Off", "12", "On"}));
    const std::vector<LinkRow> dial = LinkRows(list, ListSide::dial);
    ASSERT_EQ(dial.size(), 2u);
    EXPECT_EQ(columns(dial[0]), (Columns{"Alpha-2", "same as 1st link", "3", "4711", ""}));
    EXPECT_EQ(columns(dial[1]),
              (Columns{"Beta-1", "same as 1st link", "same as 1st link", "4721", "12"}));
    EXPECT_EQ(FindLinkRow(list, ListSide::dial, Entry("Beta", 0, DIAL)), 1);
    EXPECT_EQ(FindLinkRow(list, ListSide::answer, Entry("Alpha", 1, ANSWER)), -1);

    // An entry whose strings do not add up is no row, and the rows behind
    // it move up.
    auto* bytes = reinterpret_cast<std::uint8_t*>(&list);
    const std::size_t alpha = profile::kProfileHeadSize;
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(bytes + alpha) +
                          offsetof(LinkEntry, head.controller_name)),
              "Alpha");
    ++bytes[alpha + offsetof(LinkEntry, head.string_lengths)];
    EXPECT_EQ(LinkRows(list, ListSide::dial).size(), 1u);
    EXPECT_EQ(FindLinkRow(list, ListSide::dial, Entry("Beta", 0, DIAL)), 0);
    EXPECT_EQ(FindLinkRow(list, ListSide::dial, Entry("Alpha", 1, DIAL)), -1);
}

// Lines 1 (Beta) and 2 (Alpha) and 3 (Far) in ascending order; the own
// line's first link is the line itself; links the side uses are taken.
TEST_F(LinksTest, ThePickerOffersTheFreeLinks) {
    auto texts = [&](ListSide side) {
        std::vector<std::string> out;
        for (const PickerLink& l : AvailableLinks(store, alpha(), list, side)) {
            out.push_back(l.text + " " + std::to_string(l.data));
        }
        return out;
    };
    using Texts = std::vector<std::string>;
    EXPECT_EQ(texts(ListSide::dial), (Texts{"Beta-1 0", "Beta-2 65536", "Alpha-2 65537", "Far-1 2",
                                            "Far-2 65538", "Delta-1 3", "Delta-2 65539"}));
    store.FindAdapter("Far")->line = 0;
    store.FindAdapter("Far")->running = 0;
    AddLinkEntry(store, list, ListSide::answer, Entry("Beta", 1, ANSWER));
    AddLinkEntry(store, list, ListSide::dial, Entry("Alpha", 1, DIAL));
    EXPECT_EQ(texts(ListSide::dial),
              (Texts{"Beta-1 0", "Beta-2 65536", "Delta-1 3", "Delta-2 65539"}));
    EXPECT_EQ(texts(ListSide::answer),
              (Texts{"Beta-1 0", "Alpha-2 65537", "Delta-1 3", "Delta-2 65539"}));
    const std::vector<PickerLink> free = AvailableLinks(store, alpha(), list, ListSide::answer);
    const LinkEntry picked = PickedEntry(free[1], ListSide::answer);
    EXPECT_EQ(picked.head.length, 24);
    EXPECT_EQ(picked.head.kind, ANSWER);
    EXPECT_EQ(field_text(picked.head.controller_name, 15), "Alpha");
    EXPECT_EQ(picked.head.link_index, 1);
    EXPECT_EQ(AddLinkEntry(store, list, ListSide::answer, picked), LinkEdit::merged);

    // With every link in use the picker has nothing to offer.
    for (const PickerLink& l : AvailableLinks(store, alpha(), list, ListSide::dial)) {
        AddLinkEntry(store, list, ListSide::dial, PickedEntry(l, ListSide::dial));
    }
    EXPECT_TRUE(AvailableLinks(store, alpha(), list, ListSide::dial).empty());
    EXPECT_EQ(texts(ListSide::answer), (Texts{"Beta-1 0", "Delta-1 3", "Delta-2 65539"}));
}

TEST(BandwidthTexts, ThresholdsAndPeriods) {
    struct Case {
        const char* text;
        int threshold; // -1: refused
        int period;
    };
    const Case cases[] = {
        {"5", -1, 5},          {"10", 10, 10},     {"100", 100, 100}, {"101", -1, 101},
        {"50%", 50, -1},       {"50%%", -1, -1},   {"%", -1, -1},     {"", -1, -1},
        {"4", -1, -1},         {"1200", -1, 1200}, {"1201", -1, -1},  {" 60", -1, -1},
        {"6a", -1, -1},        {"-60", -1, -1},    {"0060", 60, 60},  {"99999999999", -1, -1},
        {"000000010", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint8_t t = 77;
        std::uint16_t p = 77;
        EXPECT_EQ(ThresholdText(c.text, &t), c.threshold >= 0);
        EXPECT_EQ(t, c.threshold >= 0 ? c.threshold : 77);
        EXPECT_EQ(PeriodText(c.text, &p), c.period >= 0);
        EXPECT_EQ(p, c.period >= 0 ? c.period : 77);
    }
    EXPECT_EQ(PercentText(50), "50%");
}

// OK of the profile dialog writes "PROFILEn" byte for byte, GetProfileSize
// bytes long, only when the profile changed; the request then carries it.
TEST_F(LinksTest, OkWritesTheChangedProfileAndNothingElse) {
    ChannelProfile edited = alpha().profiles[0];
    NormalizeProfile(store, edited);
    EXPECT_EQ(ApplyProfileDialog(store, alpha(), 0, edited), ProfileSave::unchanged);
    EXPECT_TRUE(registry.writes.empty());

    AddLinkEntry(store, edited, ListSide::dial, Entry("Beta", 1, DIAL));
    ReplaceLinkEntry(store, edited, ListSide::dial, Entry("Beta", 1, DIAL, "4721", "", "4800"));
    edited.head.dial_multilink = 1;
    for (unsigned line = 0; line < 2; ++line) {
        edited.head.line_selector = line;
        registry.writes.clear();
        EXPECT_EQ(ApplyProfileDialog(store, alpha(), line, edited), ProfileSave::stored);
        ASSERT_EQ(registry.writes.size(), 1u);
        const auto& w = registry.writes[0];
        EXPECT_EQ(w.name, line == 0 ? "PROFILE1" : "PROFILE2");
        EXPECT_EQ(w.type, REG_BINARY_TYPE);
        ASSERT_EQ(w.bytes.size(), GetProfileSize(edited));
        EXPECT_EQ(w.bytes.size(), 136u + 24 + 5 + 5);
        EXPECT_EQ(std::memcmp(w.bytes.data(), &edited, w.bytes.size()), 0);
        std::uint8_t request[kSetNdisMaxSize];
        ASSERT_EQ(ProfileRequest(alpha(), line, request), 20 + w.bytes.size());
        EXPECT_EQ(std::memcmp(request + 20, w.bytes.data(), w.bytes.size()), 0);
        EXPECT_EQ(ApplyProfileDialog(store, alpha(), line, edited), ProfileSave::unchanged);
    }
    // A stored entry of an adapter that no longer runs goes at the next OK.
    store.FindAdapter("Beta")->line = 0;
    ChannelProfile reopened = alpha().profiles[0];
    NormalizeProfile(store, reopened);
    EXPECT_EQ(reopened.head.entry_count, 0);
    registry.refuseWrites = true;
    EXPECT_EQ(ApplyProfileDialog(store, alpha(), 0, reopened), ProfileSave::failed);
}

} // namespace
} // namespace orva::config
