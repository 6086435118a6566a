// The channel profile's size walk and rules on good, cut, oversized and
// hostile profiles, and the default profile's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orva/profile/channel_profile.h"

namespace {

using namespace orva::profile;

// Builds channel profiles as raw bytes and feeds them to the size walk, the rule check and the
// entry views. Entry describes one link in plain values, and ProfileBytes::add turns it into
// bytes, keeping the counts in the head in step. The tests then take those bytes as they are or
// spoil a single spot, mostly one byte to either side of a limit. measure_profile names the fault
// where GetProfileSize only answers 0, while validate_profile goes on to the contents. The default
// profile is checked against a head written out by hand.
struct Entry {
    LinkKind kind = LinkKind::answer;
    std::string controller = "ISDNOrva-00";
    std::uint8_t link_index = 0;
    std::vector<std::string> strings = {"", "", "", ""}; // empty = absent
    std::uint8_t number_filter = 0;
    std::uint8_t subaddress_filter = 0;
};

// Builds a profile byte by byte, the way the applet stores it.
class ProfileBytes {
  public:
    // The head starts as zeros with the name copied over it. The name may have at most 15
    // characters: 16 would leave no closing zero, and more would run into the line selector at 16.
    explicit ProfileBytes(const std::string& name = "ISDNOrva-00") : bytes_(kProfileHeadSize, 0) {
        std::memcpy(bytes_.data(), name.data(), name.size());
    }

    // Appends one entry and updates the head. The entry needs four strings, and its total must
    // stay within 255, since the length is a single byte.
    ProfileBytes& add(const Entry& e) {
        std::vector<std::uint8_t> entry(kLinkEntryHeadSize, 0);
        entry[1] = static_cast<std::uint8_t>(e.kind);
        entry[2] = e.number_filter;
        entry[3] = e.subaddress_filter;
        // Cut to 15 bytes so that a long name cannot reach the link index at 23.
        std::memcpy(&entry[8], e.controller.data(), std::min<std::size_t>(e.controller.size(), 15));
        entry[23] = e.link_index;
        for (std::size_t i = 0; i < 4; ++i) {
            if (!e.strings[i].empty()) {
                // The stored length counts the closing zero, so "123" is entered as 4. An absent
                // string keeps length 0 and adds no bytes.
                entry[4 + i] = static_cast<std::uint8_t>(e.strings[i].size() + 1);
                entry.insert(entry.end(), e.strings[i].begin(), e.strings[i].end());
                entry.push_back(0);
            }
        }
        // Set only now, because the strings have made the entry longer than its 24-byte head.
        entry[0] = static_cast<std::uint8_t>(entry.size());
        bytes_.insert(bytes_.end(), entry.begin(), entry.end());
        // An entry of kind both passes this test and the next one, so it is counted on the answer
        // side and on the dial side.
        if (e.kind != LinkKind::dial) {
            ++bytes_[90];
        }
        if (e.kind != LinkKind::answer) {
            ++bytes_[91];
        }
        set_count(static_cast<std::uint16_t>(count() + 1));
        return *this;
    }
    // Overwrites the entry count without touching the entries. A later add() counts on from this
    // value, so a false count has to be set last.
    ProfileBytes& set_count(std::uint16_t n) {
        orva::store_le16(&bytes_[134], n);
        return *this;
    }
    std::uint16_t count() const { return orva::load_le16(&bytes_[134]); }
    // Returns a reference into the builder. The tests copy from it within the same statement when
    // the builder is a temporary, as a kept reference would dangle.
    std::vector<std::uint8_t>& bytes() { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

std::string digits(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(static_cast<char>('0' + i % 10));
    }
    return s;
}

// The largest entry there can be: 24 + 4 x 33 = 156 bytes. Index 0 to 4 give the pairs 0/0, 0/1,
// 1/0, 1/1 and 2/0 of controller and link, because the same pair twice would break the
// duplicate_link rule.
Entry full_entry(std::uint8_t index) {
    Entry e;
    e.kind = LinkKind::both;
    e.link_index = index % 2;
    e.controller = "ISDNOrva-" + std::to_string(index / 2);
    e.strings = {digits(32), digits(32), digits(32), digits(32)};
    return e;
}

TEST(ProfileSize, GoodProfiles) {
    EXPECT_EQ(GetProfileSize(ProfileBytes().bytes()), 136u);

    Entry bare; // no strings: the entry is its 24-byte fixed part
    EXPECT_EQ(GetProfileSize(ProfileBytes().add(bare).bytes()), 160u);

    Entry dial;
    dial.kind = LinkKind::dial;
    dial.link_index = 1;
    dial.strings = {"123", "", "0401234", "77"};
    ProfileBytes two;
    two.add(bare).add(dial);
    EXPECT_EQ(GetProfileSize(two.bytes()), 136u + 24 + (24 + 4 + 8 + 3));
    // Bytes behind the profile are not part of it.
    auto padded = two.bytes();
    padded.resize(1024, 0xCC);
    EXPECT_EQ(GetProfileSize(padded), GetProfileSize(two.bytes()));
}

TEST(ProfileSize, ExactlyTheLargestProfile) {
    // 136 + 5 x 156 + 108 = 1024.
    ProfileBytes p;
    for (std::uint8_t i = 0; i < 5; ++i) {
        p.add(full_entry(i));
    }
    Entry last;
    last.controller = "ISDNOrva-9";
    // Three strings of 28 bytes with their zeros and the 24-byte head make the missing 108.
    last.strings = {digits(27), digits(27), digits(27), ""};
    p.add(last);
    ASSERT_EQ(p.bytes().size(), 1024u);
    EXPECT_EQ(GetProfileSize(p.bytes()), 1024u);
    EXPECT_EQ(validate_profile(p.bytes()).rule, ProfileRule::ok);
}

struct SizeCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    ProfileFault fault;
};

TEST(ProfileSize, CutOversizedAndHostileProfiles) {
    auto with = [](std::vector<std::uint8_t> v, std::size_t at, std::uint8_t value) {
        v[at] = value;
        return v;
    };
    auto cut = [](std::vector<std::uint8_t> v, std::size_t size) {
        v.resize(size);
        return v;
    };
    Entry e;
    e.strings = {"5551234", "", "", ""};
    // The entry runs from 136 to 168. Cutting to 167 takes only its last byte, and cutting to 136
    // leaves a whole head that still promises one entry.
    const auto one = ProfileBytes().add(e).bytes(); // 136 + 32

    // One byte over the limit: 136 + 5 x 156 + 109.
    ProfileBytes over;
    for (std::uint8_t i = 0; i < 5; ++i) {
        over.add(full_entry(i));
    }
    Entry last;
    last.strings = {digits(27), digits(27), digits(28), ""};
    over.add(last);

    // An entry count far beyond the entries: 24-byte entries fill 1024
    // bytes, and the count says 65535.
    std::vector<std::uint8_t> flood(1024, 0);
    orva::store_le16(&flood[134], 0xFFFF);
    // Exactly 37 entries fit, as 888 / 24 = 37, so the walk reaches byte 1024 with entries still
    // to come.
    for (std::size_t at = 136; at + 24 <= flood.size(); at += 24) {
        flood[at] = 24;
    }

    // An entry length of 157 would also run past the 168 bytes given, yet entry_too_long is
    // expected, so the length's range is judged before the end of the buffer. In the flood case
    // the 1024 limit likewise goes before entry_past_end.
    const SizeCase cases[] = {
        {"no head", {}, ProfileFault::short_head},
        {"head cut", cut(one, 135), ProfileFault::short_head},
        {"entry missing behind the head", cut(one, 136), ProfileFault::entry_past_end},
        {"entry cut", cut(one, 167), ProfileFault::entry_past_end},
        {"count says two, one present", ProfileBytes().add(e).set_count(2).bytes(),
         ProfileFault::entry_past_end},
        {"entry length 0", with(one, 136, 0), ProfileFault::entry_too_short},
        {"entry length 23", with(one, 136, 23), ProfileFault::entry_too_short},
        {"entry length 157", with(one, 136, 157), ProfileFault::entry_too_long},
        {"entry length 255", with(one, 136, 255), ProfileFault::entry_too_long},
        {"one byte over 1024", over.bytes(), ProfileFault::too_large},
        {"count 65535 over a full buffer", flood, ProfileFault::too_large},
    };
    for (const SizeCase& c : cases) {
        const ProfileSize measured = measure_profile(c.bytes);
        EXPECT_EQ(measured.fault, c.fault) << c.what;
        EXPECT_EQ(GetProfileSize(c.bytes), 0u) << c.what;
    }
    EXPECT_EQ(measure_profile(flood).entries, (1024u - 136u) / 24u);
}

TEST(ProfileSize, RandomBytesNeverLeadOutside) {
    // A fixed seed makes a failing round come back on the next run with the same library.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> size(0, 1200);
    for (int round = 0; round < 2000; ++round) {
        // Heap storage of exactly the given size, so that a read past it is
        // caught by the address sanitizer.
        std::vector<std::uint8_t> bytes(size(random));
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(byte(random));
        }
        if (bytes.size() >= 136 && round % 2 == 0) {
            // Mostly small counts and plausible lengths, to walk deep.
            orva::store_le16(&bytes[134], static_cast<std::uint16_t>(round % 50));
            // The step equals the length written at each stop, so the entries chain and the walk
            // gets past the first one. Pure random bytes would nearly always fail there.
            for (std::size_t at = 136; at < bytes.size(); at += 24 + round % 40) {
                bytes[at] = static_cast<std::uint8_t>(24 + round % 40);
            }
        }
        const ProfileSize measured = measure_profile(bytes);
        if (measured.fault == ProfileFault::none) {
            EXPECT_GE(measured.size, 136u);
            // A size that is accepted may exceed neither the bytes given nor 1024.
            EXPECT_LE(measured.size, std::min<std::size_t>(bytes.size(), 1024));
        }
        (void)validate_profile(bytes);
        (void)link_entries(bytes);
    }
}

TEST(ProfileSize, FullStorage) {
    ChannelProfile profile = make_default_profile("ISDNOrva-00", Line::first);
    EXPECT_EQ(GetProfileSize(profile), 136u);
    profile.head.entry_count = 40; // more than 1024 bytes could hold
    // With 24 in each byte, a length of 24 is found wherever an entry starts. Forty entries would
    // need 136 + 960 = 1096 bytes.
    std::memset(profile.entries, 24, sizeof profile.entries);
    EXPECT_EQ(GetProfileSize(profile), 0u);
    EXPECT_EQ(measure_profile(profile_bytes(profile)).fault, ProfileFault::too_large);
}

TEST(DefaultProfile, Bytes) {
    const ChannelProfile profile = make_default_profile("Office ISDN", Line::second);
    std::uint8_t expected[136] = {};
    std::memcpy(expected, "Office ISDN", 11);
    expected[16] = 1; // line selector 1
    expected[94] = 50;
    expected[95] = 50;
    // The periods are two-byte values with the low byte first, so 60 stands at 96 and 98 while 97
    // and 99 stay zero.
    expected[96] = 60;
    expected[98] = 60;
    const auto bytes = profile_bytes(profile);
    EXPECT_EQ(std::memcmp(bytes.data(), expected, sizeof expected), 0);
    EXPECT_EQ(GetProfileSize(profile), 136u);
    EXPECT_EQ(validate_profile(profile_bytes(profile, 136)).rule, ProfileRule::ok);
    // The storage behind the head stays zero.
    for (std::uint8_t b : profile.entries) {
        ASSERT_EQ(b, 0);
    }

    // A long adapter name is cut to 15 characters and keeps its zero.
    const ChannelProfile long_name = make_default_profile("ABCDEFGHIJKLMNOPQRST", Line::first);
    EXPECT_EQ(orva::field_text(long_name.head.adapter_name), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(long_name.head.adapter_name[15], 0);
    EXPECT_EQ(long_name.head.line_selector, 0u);
}

struct RuleCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    ProfileRule rule;
    // Index of the entry that breaks the rule, or 0 when the fault lies in the head or in the
    // counts.
    std::uint16_t entry;
};

TEST(ProfileRules, StoredProfileInvariants) {
    Entry a;
    a.strings = {"111", "22", "", ""};
    a.number_filter = 1;
    Entry b;
    b.kind = LinkKind::dial;
    b.controller = "ISDNOrva-01";
    b.strings = {"", "", "0301234", ""};
    auto good = [&] { return ProfileBytes().add(a).add(b).bytes(); };
    auto patch = [](std::vector<std::uint8_t> v, std::size_t at, std::uint8_t value) {
        v[at] = value;
        return v;
    };
    // Entry a takes 24 bytes, 4 for "111" and 3 for "22" with their zeros, so entry b starts at
    // 167.
    const std::size_t second = 136 + 24 + 4 + 3; // offset of entry b
    std::vector<std::uint8_t> unnamed = good();
    // Fills all 16 bytes of the adapter name, leaving no closing zero.
    std::memset(unnamed.data(), 'N', 16);
    Entry filter_only;
    filter_only.subaddress_filter = 1;
    Entry twin = a;
    std::vector<std::uint8_t> cut_good = good();
    cut_good.pop_back();
    Entry too_long;
    too_long.strings = {digits(33), "", "", ""}; // 34 bytes with its zero

    // Each bad case spoils one thing in a profile that is otherwise built in the normal way.
    // Setting byte 136 + 5 to 2, for instance, makes the strings add up to 24 + 4 + 2 = 30 while
    // the entry says 31, and byte 136 + 24 + 3 is the zero behind "111".
    const RuleCase cases[] = {
        {"good", good(), ProfileRule::ok, 0},
        {"cut", cut_good, ProfileRule::size_fault, 1},
        {"adapter name fills its field", unnamed, ProfileRule::adapter_name_unterminated, 0},
        {"line selector 2", patch(good(), 16, 2), ProfileRule::bad_line_selector, 0},
        {"kind 0x00", patch(good(), second + 1, 0x00), ProfileRule::bad_link_kind, 1},
        {"string longer than 33", ProfileBytes().add(too_long).bytes(),
         ProfileRule::string_too_long, 0},
        {"string lengths do not add up", patch(good(), 136 + 5, 2),
         ProfileRule::string_sizes_mismatch, 0},
        {"string without its zero", patch(good(), 136 + 24 + 3, '9'),
         ProfileRule::string_unterminated, 0},
        {"filter for an absent string", ProfileBytes().add(filter_only).bytes(),
         ProfileRule::filter_without_string, 0},
        {"answer count off", patch(good(), 90, 2), ProfileRule::link_counts_mismatch, 0},
        {"dial count off", patch(good(), 91, 0), ProfileRule::link_counts_mismatch, 0},
        {"same link twice", ProfileBytes().add(a).add(twin).bytes(), ProfileRule::duplicate_link,
         1},
    };
    for (const RuleCase& c : cases) {
        const ProfileCheck check = validate_profile(c.bytes);
        EXPECT_EQ(check.rule, c.rule) << c.what;
        EXPECT_EQ(check.entry, c.entry) << c.what;
        // A broken rule yields no entries at all, not just the ones before the fault. The
        // comparison works because the good profile here has entries; a valid one without links
        // would be empty too.
        EXPECT_EQ(link_entries(c.bytes).empty(), c.rule != ProfileRule::ok) << c.what;
    }
}

// One entry raises both link counts, so their sum may be larger than the entry count and must not
// be checked against it.
TEST(ProfileRules, KindBothCountsOnEachSide) {
    Entry both;
    both.kind = LinkKind::both;
    auto bytes = ProfileBytes().add(both).bytes();
    EXPECT_EQ(bytes[90], 1);
    EXPECT_EQ(bytes[91], 1);
    EXPECT_EQ(validate_profile(bytes).rule, ProfileRule::ok);
}

TEST(LinkEntries, Views) {
    Entry a;
    a.controller = "ABCDEFGHIJKLMNO"; // 15 characters: no zero in the field
    a.link_index = 1;
    a.kind = LinkKind::both;
    a.strings = {"4711", "", "0891234", "9"};
    a.number_filter = 1;
    // The bytes are held in a named variable that lives as long as the views read below.
    const auto bytes = ProfileBytes().add(a).bytes();
    const auto entries = link_entries(bytes);
    ASSERT_EQ(entries.size(), 1u);
    const LinkEntryView& v = entries[0];
    EXPECT_EQ(v.kind, LinkKind::both);
    EXPECT_EQ(v.controller_name, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(v.link_index, 1);
    EXPECT_EQ(v.number_filter, 1);
    // The views leave out the closing zero that the stored length includes: "4711" is entered as 5
    // bytes. An absent string reads as empty, and the next one present follows directly behind the
    // one before.
    EXPECT_EQ(v.string(LinkString::own_number), "4711");
    EXPECT_EQ(v.string(LinkString::own_subaddress), "");
    EXPECT_EQ(v.string(LinkString::call_number), "0891234");
    EXPECT_EQ(v.string(LinkString::call_subaddress), "9");
}

} // namespace
