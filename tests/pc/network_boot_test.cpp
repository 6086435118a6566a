// A machine file with a network section boots with its ISDN network on the
// machine's kernel: the lines, the numbering plan and the taps it names.
#include "orva/pc/simulated_pc.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "script_terminal.h"
#include "run_dir.h"

namespace orva::pc {
namespace {

using namespace machine_desc;

using models::q931::Message;

// TAPS is a bare placeholder, so this text is not valid JSON until machine() fills it in. Number
// 11 appears on both lines, told apart by the subaddress on B, and 30 names no line at all.
constexpr const char* kMachine = R"({
  "name": "network-boot",
  "windows": "2000",
  "network": {
    "lines": [ { "name": "A" }, { "name": "B", "kind": "point-to-point" } ],
    "subscribers": [
      { "number": "11", "line": "A" },
      { "number": "11", "line": "B", "subaddress": "2" },
      { "number": "30", "behaviour": "busy" }
    ],
    "taps": TAPS
  }
})";

struct NetworkBootTest : ::testing::Test {
    std::filesystem::path run_dir;
    void SetUp() override {
        run_dir = orva::test::fresh_test_run_dir("orva-network-");
    }
    void TearDown() override { std::filesystem::remove_all(run_dir); }
    PcOptions options() const {
        PcOptions o;
        o.run_dir = run_dir;
        o.fresh = true;
        return o;
    }
    // Takes raw JSON text for the value, so a caller passing a string must include its quotes:
    // "\"captures\"" gives a string, "true" a boolean and "7" a number. The search is
    // case-sensitive, so it skips the "taps" key and hits the placeholder.
    static Machine machine(const std::string& taps) {
        std::string text = kMachine;
        text.replace(text.find("TAPS"), 4, taps);
        return parse_machine(text, "network-boot.json");
    }
};

TEST_F(NetworkBootTest, TheExchangeHasItsSubscribersAndServesACall) {
    SimulatedPc pc(machine("\"captures\""), options(), {});
    models::Network* net = pc.network();
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->line_names(), (std::vector<std::string>{"A", "B"}));
    // Subscribers are expected in machine file order; the size is asserted first because the
    // indexing below would otherwise run past the end.
    const auto& subscribers = net->exchange().subscribers();
    ASSERT_EQ(subscribers.size(), 3u);
    EXPECT_EQ(subscribers[0].line, "A");
    EXPECT_EQ(subscribers[1].subaddress, std::optional<std::string>("2"));
    EXPECT_EQ(subscribers[2].behaviour.kind, models::BehaviourKind::Busy);

    // The network runs on the machine's clock: a terminal on line A gets
    // its TEI and hears the busy subscriber.
    models::testing::ScriptTerminal t(pc.kernel(), net->line("A"), "11", 0x0101);
    // Each step needs the one before it, and simulated time passes only inside run_for: the TEI
    // must arrive before the link is established, and the link gets its own 50 ms before the call
    // goes out.
    t.request_tei();
    pc.kernel().run_for(50 * models::kMillisecond);
    ASSERT_TRUE(t.tei());
    t.establish();
    pc.kernel().run_for(50 * models::kMillisecond);
    t.call(1, "30");
    pc.kernel().run_for(300 * models::kMillisecond);
    const models::testing::Received* d = t.find(Message::Disconnect);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(models::q931::cause_of(d->msg), models::q931::cause::kUserBusy);

    // A relative directory name lands under the run directory, with one file per line, in line
    // order.
    const std::vector<std::filesystem::path> taps{run_dir / "captures" / "A-d.pcap",
                                                  run_dir / "captures" / "B-d.pcap"};
    EXPECT_EQ(net->tap_files(), taps);
    // Checked before shutdown, so the files must already exist while the machine is up.
    for (const auto& tap : taps) {
        EXPECT_TRUE(std::filesystem::exists(tap)) << tap;
    }
    pc.shutdown();
}

TEST_F(NetworkBootTest, TapsTrueWritesIntoTheRunDirectory) {
    SimulatedPc pc(machine("true"), options(), {});
    ASSERT_NE(pc.network(), nullptr);
    // With true instead of a name, the file sits directly in the run directory.
    EXPECT_TRUE(std::filesystem::exists(run_dir / "A-d.pcap"));
    pc.shutdown();
}

TEST_F(NetworkBootTest, NoNetworkSectionNoNetwork) {
    SimulatedPc pc(parse_machine(R"({"name": "plain", "windows": "98"})", "plain.json"), options(),
                   {});
    EXPECT_EQ(pc.network(), nullptr);
    pc.shutdown();
}

TEST_F(NetworkBootTest, ABadNetworkSectionIsABootErrorNamingThePlace) {
    // Taps that are no directory name, and taps outside the run directory.
    for (const char* taps : {"7", "\"../captures\"", "\"/tmp/captures\"", "\"a/../../b\""}) {
        SCOPED_TRACE(taps);
        // Parsing stays outside the try, so the BootError has to come from constructing the
        // machine.
        Machine bad = machine(taps);
        try {
            SimulatedPc pc(bad, options(), {});
            // Non-fatal, so the remaining values are still tried.
            ADD_FAILURE() << "booted";
        } catch (const BootError& error) {
            EXPECT_NE(std::string(error.what()).find("/network/taps"), std::string::npos)
                << error.what();
        }
    }
}

} // namespace
} // namespace orva::pc
