// Two libpri terminals (basic rate, point-to-multipoint, terminal side)
// on one bus of the network model: an independent stack gets its TEIs,
// calls, answers and clears through the exchange.
#include <chrono>

#include "fixture.h"
#include "libpri_terminal.h"

namespace orva::models::testing {
namespace {

using q931::Message;

struct LibpriTest : NetworkFixture {
    std::unique_ptr<PriTerminal> p11, p12;

    void SetUp() override {
        build();
        // The scripted terminals of the fixture stay off line A.
        t11.reset();
        t12.reset();
        p11 = std::make_unique<PriTerminal>(net->line("A"), "11", PriMode::PointToMultipoint);
        p12 = std::make_unique<PriTerminal>(net->line("A"), "12", PriMode::PointToMultipoint);
        ASSERT_NE(p11->pri, nullptr);
        ASSERT_NE(p12->pri, nullptr);
    }
    void TearDown() override {
        p11.reset();
        p12.reset();
    }

    // Runs both sides until `done` or the wall-clock bound.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds bound) {
        return testing::pump(kernel, {p11.get(), p12.get()}, done, bound);
    }
};

TEST_F(LibpriTest, CallBetweenTwoLibpriTerminals) {
    // libpri asks for its TEI when it first has something to send; a call
    // is what makes it start.
    q931_call* c = p11->dial("12", DialComplete::Yes, "11");
    ASSERT_NE(c, nullptr);

    // p12 needs its own TEI before it can answer: libpri asks when the
    // offer arrives.
    const bool answered = pump([&] { return p11->saw(PRI_EVENT_ANSWER); }, std::chrono::seconds(4));
    ASSERT_TRUE(answered) << transcript() << libpri_log();
    EXPECT_EQ(exchange().assigned_teis("A").size(), 2u) << transcript();
    EXPECT_EQ(exchange().calls(), 1u);
    EXPECT_EQ(exchange().b_channels_in_use(), 2u);
    EXPECT_TRUE(p11->saw(PRI_EVENT_PROCEEDING) || p11->saw(PRI_EVENT_RINGING));

    pri_hangup(p11->pri, c, PRI_CAUSE_NORMAL_CLEARING);
    // 12 hears the DISCONNECT (HANGUP_REQ), releases, and has its release
    // acknowledged; the exchange frees the call once both legs are gone.
    const auto ended = [](const PriTerminal& p) {
        return p.saw(PRI_EVENT_HANGUP) || p.saw(PRI_EVENT_HANGUP_ACK);
    };
    const bool cleared = pump([&] { return exchange().calls() == 0 && ended(*p11) && ended(*p12); },
                              std::chrono::seconds(3));
    ASSERT_TRUE(cleared) << transcript() << libpri_log();
    EXPECT_TRUE(p12->saw(PRI_EVENT_HANGUP_REQ));
    EXPECT_EQ(p12->cause, PRI_CAUSE_NORMAL_CLEARING);
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
    // Every layer-3 message from libpri was one the exchange understood.
    for (const auto& r : exchange().records()) {
        if (r.direction == Direction::ToTerminal) {
            EXPECT_NE(r.type, static_cast<std::uint8_t>(Message::Status)) << transcript();
            if (r.cause) {
                EXPECT_NE(*r.cause, q931::cause::kInvalidCallReference) << transcript();
            }
        }
    }
}

TEST_F(LibpriTest, OverlapDiallingWithACalledSubaddress) {
    // 11 dials "1", gets SETUP ACKNOWLEDGE, sends "2" in INFORMATION; the
    // subaddress travels to 12.
    pri_set_overlapdial(p11->pri, 1); // no sending complete in the SETUP
    q931_call* c = p11->dial("1", DialComplete::No, "", "42");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(pump([&] { return p11->saw(PRI_EVENT_SETUP_ACK); }, std::chrono::seconds(3)))
        << transcript() << libpri_log();
    ASSERT_EQ(pri_information(p11->pri, c, '2'), 0);
    ASSERT_TRUE(pump([&] { return p11->saw(PRI_EVENT_ANSWER); }, std::chrono::seconds(3)))
        << transcript() << libpri_log();
    EXPECT_EQ(p12->called_subaddress, "42") << transcript();
    pri_hangup(p11->pri, c, PRI_CAUSE_NORMAL_CLEARING);
    ASSERT_TRUE(pump([&] { return exchange().calls() == 0; }, std::chrono::seconds(3)))
        << transcript() << libpri_log();
    for (const auto& r : exchange().records()) {
        if (r.direction == Direction::ToTerminal) {
            EXPECT_NE(r.type, static_cast<std::uint8_t>(Message::Status)) << transcript();
        }
    }
}

} // namespace
} // namespace orva::models::testing
