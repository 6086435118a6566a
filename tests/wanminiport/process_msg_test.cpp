// The intake of a line's CAPI messages on its own: the driver's
// MANUFACTURER indications and confirmations, each read within the length
// the driver returned. The line is not attached, so it sends nothing.
#include "orva/kernel/kernel.h"
#include "orva/manufacturer.h"
#include "wanorva.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using wanorva::CapiLine;

// Builds driver messages byte by byte and hands them to ProcessMsg on a line wired up by hand,
// then reads the result straight from the line, link and adapter records. One helper wraps a
// payload in the 16-byte message header, another makes the fixed part of a profile, and the
// fixture passes the result on with its full size as the returned length. State carries over
// between messages within a test, so later checks often rely on what an earlier message stored.
// The last test calls the adapter's nesting lock directly.
Bytes indication(std::uint32_t function, const Bytes& payload) {
    Bytes m(16 + payload.size(), 0);
    wanorva::put_u16(m.data(), static_cast<std::uint16_t>(m.size()));
    m[4] = 0xFF;
    m[5] = 0x82;
    wanorva::put_u32(m.data() + 12, function);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        m[16 + i] = payload[i];
    }
    return m;
}

// The zero fill terminates the name and leaves the entry count at 134 zero. A size below 99 would
// put the writes here outside the vector.
Bytes profile(std::size_t size = 136) {
    Bytes p(size, 0);
    std::memcpy(p.data(), "alpha", 5);
    p[94] = 50;
    p[95] = 50;
    p[96] = 60;
    p[98] = 60;
    return p;
}

class ProcessMsgTest : public ::testing::Test {
  protected:
    // Adapter, line and link must point at each other before any message is taken, and both list
    // heads need initializing because an empty NT list points at itself, not at null.
    void SetUp() override {
        adapter.line_count = 1;
        adapter.lines[0] = &line;
        adapter.links[0] = &link;
        NdisAllocateSpinLock(&adapter.lock.spin);
        line.adapter = &adapter;
        line.link = &link;
        link.line = &line;
        InitializeListHead(&link.send_queue);
        InitializeListHead(&link.unconfirmed);
    }
    void take(const Bytes& m) {
        wanorva::ProcessMsg(&line, m.data(), static_cast<std::uint32_t>(m.size()));
    }
    // Raw view of the stored profile, for checking entry bytes by their message offset.
    const std::uint8_t* bytes() const {
        return reinterpret_cast<const std::uint8_t*>(&line.profile);
    }

    // Declared first, so it is constructed before the records below and destroyed after them.
    orva::kernel::Kernel kernel;
    wanorva::MiniportAdapter adapter{};
    CapiLine line{};
    wanorva::LinkRecord link{};
};

TEST_F(ProcessMsgTest, AChangeProfileThatDoesNotMeasureIsIgnored) {
    Bytes bad_length = profile(136 + 24);
    bad_length[134] = 1;
    bad_length[136] = 10; // below the 24 bytes of an entry's fixed part
    Bytes past_end = profile(136 + 24);
    // The payload is 160 bytes and the first entry fills 136 to 159, so nothing is left for a
    // second.
    past_end[134] = 2; // the second entry lies past the message
    past_end[136] = 24;
    // 135 is one byte short of the fixed part.
    for (const Bytes& payload : {profile(135), bad_length, past_end}) {
        take(indication(orva::MANU_ORVA_CHANGE_PROFILE, payload));
        EXPECT_EQ(line.profile.head.adapter_name[0], '\0');
        EXPECT_EQ(line.profile_changed, 0);
    }
}

TEST_F(ProcessMsgTest, AChangeProfileIsTakenWithinTheLinesProfile) {
    // A device name of 32 characters has no zero in its field.
    Bytes p = profile(136 + 24);
    std::memset(p.data() + 100, 'd', 32);
    p[134] = 1;
    p[136] = 24;
    p[137] = 0x55;
    // Stale filler makes it visible if bytes behind the new entry survive.
    std::memset(reinterpret_cast<std::uint8_t*>(&line.profile) + 136, 0xEE, 1024 - 136);
    take(indication(orva::MANU_ORVA_CHANGE_PROFILE, p));
    // The explicit length is needed because the field has no terminator.
    EXPECT_EQ(std::string(line.profile.head.line_device_name, 32), std::string(32, 'd'));
    EXPECT_EQ(line.profile.head.answer_multilink, 0);
    EXPECT_EQ(line.profile.head.entry_count, 1);
    EXPECT_EQ(bytes()[136], 24);
    for (std::size_t i = 160; i < 1024; ++i) {
        ASSERT_EQ(bytes()[i], 0) << i; // the 888 entry bytes were cleared first
    }
    EXPECT_EQ(line.profile_changed, 1);

    // Only the own number differs: taken, but nothing that matters changed.
    line.profile_changed = 0;
    std::memcpy(p.data() + 22, "4711", 4);
    take(indication(orva::MANU_ORVA_CHANGE_PROFILE, p));
    EXPECT_STREQ(line.profile.head.own_number, "4711");
    EXPECT_EQ(line.profile_changed, 0);
    // A changed entry does.
    p[138] = 1;
    // The stored profile already has the new own number, so the entry byte is the only difference.
    take(indication(orva::MANU_ORVA_CHANGE_PROFILE, p));
    EXPECT_EQ(bytes()[138], 1);
    EXPECT_EQ(line.profile_changed, 1);
}

TEST_F(ProcessMsgTest, ShortIndicationsAreIgnored) {
    // Each of these three payloads is one byte below the length accepted further down: 0 of 1, 3
    // of 4 and 5 of 6.
    take(indication(orva::MANU_ORVA_AP, {}));
    take(indication(orva::MANU_ORVA_ASSIGN_CONTROLLER, {2, 0, 0}));
    take(indication(orva::MANU_ORVA_BOD_CHANGE, {10, 20, 30, 0, 40}));
    EXPECT_EQ(line.ap_state, 0);
    EXPECT_EQ(line.address, 0u);
    EXPECT_EQ(line.profile.head.add_threshold, 0);
    take(indication(orva::MANU_ORVA_AP, {3}));
    take(indication(orva::MANU_ORVA_ASSIGN_CONTROLLER, {2, 0, 0, 0}));
    // Two one-byte thresholds, then two 16-bit periods, low byte first: 30, 0 reads as 30.
    take(indication(orva::MANU_ORVA_BOD_CHANGE, {10, 20, 30, 0, 40, 0}));
    EXPECT_EQ(line.ap_state, 3);
    EXPECT_EQ(line.address, 2u);
    EXPECT_EQ(line.profile.head.add_threshold, 10);
    EXPECT_EQ(line.profile.head.drop_threshold, 20);
    EXPECT_EQ(line.profile.head.add_period, 30);
    EXPECT_EQ(line.profile.head.drop_period, 40);
    EXPECT_EQ(line.profile_changed, 0);
    // A length field beyond what the driver returned drops the message.
    Bytes cut = indication(orva::MANU_ORVA_AP, {5});
    // The message is 17 bytes and says so, but only 16 are reported as returned, so the state
    // stays 3 instead of becoming 5.
    wanorva::ProcessMsg(&line, cut.data(), 16);
    EXPECT_EQ(line.ap_state, 3);
}

TEST_F(ProcessMsgTest, ANameIsTakenOnlyWithItsZeroWithinSixteenBytes) {
    struct Case {
        const char* name;
        Bytes payload;
        // The name expected afterwards, which for a refused payload is the one stored before.
        const char* taken;
    };
    const std::string fifteen = "fifteen-chars15";
    Bytes with_zero(fifteen.begin(), fifteen.end());
    with_zero.push_back(0);
    const std::string sixteen = "sixteen-chars-16";
    Bytes no_zero(sixteen.begin(), sixteen.end());
    // The zero is the seventeenth byte, one too late.
    no_zero.push_back(0);
    // The order matters: the first case stores the name that the three refused ones must leave in
    // place.
    for (const Case& c : {Case{"fifteen", with_zero, "fifteen-chars15"},
                          Case{"sixteen", no_zero, "fifteen-chars15"},
                          Case{"cut", Bytes{'a', 'b'}, "fifteen-chars15"},
                          Case{"empty", Bytes{0}, "fifteen-chars15"},
                          Case{"short", Bytes{'n', 'e', 'w', 0}, "new"}}) {
        take(indication(orva::MANU_ORVA_CHANGE_NAME, c.payload));
        EXPECT_STREQ(line.profile.head.adapter_name, c.taken) << c.name;
        EXPECT_STREQ(adapter.adapter_name, c.taken) << c.name;
    }
}

TEST_F(ProcessMsgTest, AFailedMultilinkOnLeavesMultilinkOff) {
    line.mlp_on = 1;
    line.mlp_outstanding = 1;
    Bytes conf = indication(orva::MANU_ORVA_REQUEST_MLP_ON, {0, 0, 0, 0});
    // Turns the indication into a confirmation.
    conf[5] = 0x81;
    take(conf);
    EXPECT_EQ(line.mlp_on, 0);
    EXPECT_EQ(line.mlp_outstanding, 0);
    // Handling the confirmation must not leave the adapter lock held.
    EXPECT_FALSE(adapter.lock.held);
}

} // namespace

namespace {

// The nesting lock: its owner nests; Suspend gives the spin lock up with
// the owner's count, and Resume takes both back.
TEST_F(ProcessMsgTest, TheNestingLockNestsForItsOwnerAndSuspends) {
    wanorva::Acquire(&adapter);
    wanorva::Acquire(&adapter);
    EXPECT_EQ(adapter.lock.count, 2);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    const std::uint8_t saved = wanorva::Suspend(&adapter);
    EXPECT_EQ(saved, 2);
    EXPECT_FALSE(adapter.lock.held);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Another caller meanwhile takes the lock with its own count.
    wanorva::Acquire(&adapter);
    // A count of 1 shows that the suspended owner's 2 did not stay in the lock.
    EXPECT_EQ(adapter.lock.count, 1);
    wanorva::Release(&adapter);
    EXPECT_FALSE(adapter.lock.held);
    wanorva::Resume(&adapter, saved);
    EXPECT_TRUE(adapter.lock.held);
    EXPECT_EQ(adapter.lock.count, 2);
    // With the count restored to 2, the first release only lowers it; the second frees the lock
    // and returns to PASSIVE_LEVEL.
    wanorva::Release(&adapter);
    EXPECT_TRUE(adapter.lock.held);
    wanorva::Release(&adapter);
    EXPECT_FALSE(adapter.lock.held);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

} // namespace
