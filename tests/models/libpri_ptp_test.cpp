// A libpri terminal in point-to-point mode (basic rate, terminal side,
// fixed TEI 0) on a point-to-point line of the network model: the
// independent stack brings up its data link without TEI assignment and
// calls through the exchange.
#include <gtest/gtest.h>

#include <chrono>

#include "libpri_terminal.h"
#include "orva/models/scenario.h"
#include "script_terminal.h"

namespace orva::models::testing {
namespace {

// Members are destroyed in reverse order, so the terminal goes before the network that owns its
// line, and the network before the kernel that drives it. PriTerminal holds a reference to the
// line and detaches from it in its destructor, so this order must stay.
struct LibpriPointToPoint : ::testing::Test {
    kernel::Kernel kernel;
    std::unique_ptr<Network> net;
    std::unique_ptr<PriTerminal> pri;

    void SetUp() override {
        net = std::make_unique<Network>(
            kernel,
            machine_desc::RawSection{
                nlohmann::json::parse(
                    R"({"lines":[{"name":"P","kind":"point-to-point"},{"name":"A"}],
              "subscribers":[{"number":"11","line":"P"},{"number":"21","line":"A"},
                             {"number":"33","behaviour":"answer","after_ms":100}]})"),
                "/network"},
            "test.json", 1);
        pri = std::make_unique<PriTerminal>(net->line("P"), "11", PriMode::PointToPoint);
        // A fatal failure here keeps the test body from running, so the tests can use the
        // controller without checking it again.
        ASSERT_NE(pri->pri, nullptr);
    }
    void TearDown() override { pri.reset(); }

    // The qualified name is needed: inside the fixture, plain pump would find this member and not
    // the free function. The bound is wall-clock time, not kernel time.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds bound) {
        return testing::pump(kernel, {pri.get()}, done, bound);
    }
    std::string transcript() const {
        std::string out;
        for (const auto& l : net->exchange().transcript()) {
            out += l + "\n";
        }
        // The libpri log is shared by the whole process, so text from earlier tests may precede
        // this one's.
        return out + libpri_log();
    }
};

TEST_F(LibpriPointToPoint, FixedTeiZeroLinkAndCall) {
    // The call is placed without waiting for the data link, so the pump below has to cover both
    // link establishment and the answer from 33.
    q931_call* c = pri->dial("33", DialComplete::Yes, "11");
    ASSERT_NE(c, nullptr);

    ASSERT_TRUE(pump([&] { return pri->saw(PRI_EVENT_ANSWER); }, std::chrono::seconds(4)))
        << transcript();
    const LapdLink* link = net->exchange().link("P", 0);
    ASSERT_NE(link, nullptr) << transcript();
    EXPECT_EQ(link->state(), LapdState::Established);
    EXPECT_EQ(net->exchange().assigned_teis("P"), (std::set<std::uint8_t>{0}));
    EXPECT_EQ(net->exchange().calls(), 1u);

    // This only starts the clearing. The later hangup event is acknowledged by PriTerminal::handle
    // while the pump runs.
    pri_hangup(pri->pri, c, PRI_CAUSE_NORMAL_CLEARING);
    ASSERT_TRUE(pump([&] { return net->exchange().calls() == 0; }, std::chrono::seconds(3)))
        << transcript();
    EXPECT_EQ(net->exchange().b_channels_in_use(), 0u);
    EXPECT_EQ(net->line("P").counters().crc_errors_at_network, 0u);
}

// An incoming call reaches libpri on its data link (libpri in point-to-point
// mode listens to no broadcast), and it answers.
TEST_F(LibpriPointToPoint, IncomingCallOnTheDataLink) {
    // The caller sits on the other line and needs a TEI and a link of its own first. Frames that
    // reach libpri meanwhile wait in its queue until the pump.
    ScriptTerminal caller(kernel, net->line("A"), "21", 0x2121);
    caller.request_tei();
    kernel.run_for(50 * kMillisecond);
    caller.establish();
    kernel.run_for(50 * kMillisecond);
    ASSERT_TRUE(caller.established());
    caller.call(1, "11");
    ASSERT_TRUE(pump([&] { return caller.find(q931::Message::Connect) != nullptr; },
                     std::chrono::seconds(4)))
        << transcript();
    EXPECT_TRUE(pri->saw(PRI_EVENT_RING));
    // The call is stored only when the called number equals the terminal's own, so this also
    // checks that 11 was delivered.
    EXPECT_NE(pri->call, nullptr);
    for (const auto& r : net->exchange().records()) {
        if (r.line == "P" && r.direction == Direction::ToTerminal) {
            EXPECT_EQ(r.tei, 0) << transcript();
        }
    }
    caller.disconnect(1, false, q931::cause::kNormalClearing);
    ASSERT_TRUE(pump([&] { return net->exchange().calls() == 0; }, std::chrono::seconds(3)))
        << transcript();
    EXPECT_EQ(net->exchange().b_channels_in_use(), 0u);
}

} // namespace
} // namespace orva::models::testing
