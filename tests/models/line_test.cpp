// Point-to-point S/T lines and U interfaces, and TEIs that two terminals
// hold at once.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <numeric>
#include <random>

#include "fixture.h"
#include "orva/machine_desc/machine_error.h"

namespace orva::models::testing {
namespace {

using q931::Message;

struct Probe : LineTerminal {
    kernel::Kernel& kernel;
    std::vector<std::pair<std::int64_t, TerminalState>> states;
    explicit Probe(kernel::Kernel& k) : kernel(k) {}
    void on_layer1(TerminalState s) override { states.emplace_back(kernel.uptime(), s); }
    std::vector<std::int64_t> frames_at;
    void on_d_frame(std::span<const std::uint8_t>, FrameCheck) override {
        frames_at.push_back(kernel.uptime());
    }
    void on_b_block(BChannel, std::span<const std::uint8_t>) override {}
};

// A B channel's queue against a plain one, through seeded runs of pushes
// and pops that wrap its ring many times and overfill it: the octets come
// out in order, and what does not fit is dropped.
TEST(BQueueTest, KeepsOrderAcrossTheWrapAndDropsWhatDoesNotFit) {
    std::mt19937 random(19);
    BQueue queue;
    std::deque<std::uint8_t> expected;
    std::uint8_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        std::vector<std::uint8_t> octets(random() % 700);
        if (random() % 2 == 0) {
            for (std::uint8_t& o : octets) {
                o = next++;
            }
            queue.push(octets);
            const std::size_t kept = std::min(octets.size(), BQueue::kCapacity - expected.size());
            expected.insert(expected.end(), octets.begin(), octets.begin() + kept);
        } else {
            const std::size_t n = queue.pop(octets);
            ASSERT_EQ(n, std::min(octets.size(), expected.size()));
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(octets[i], expected.front()) << "step " << step;
                expected.pop_front();
            }
        }
        ASSERT_EQ(queue.size(), expected.size());
    }
}

// A B-channel party that takes blocks up to `longest` octets and keeps what
// it hears, block by block with the time.
struct BParty : LineTerminal, LineNetwork, LineObserver {
    kernel::Kernel& kernel;
    std::size_t longest;
    std::vector<std::pair<std::int64_t, Octets>> heard;
    BParty(kernel::Kernel& k, std::size_t n) : kernel(k), longest(n) {}
    void hear(std::span<const std::uint8_t> octets) {
        heard.emplace_back(kernel.uptime(), Octets(octets.begin(), octets.end()));
    }
    void on_layer1(TerminalState) override {}
    void on_d_frame(std::span<const std::uint8_t>, FrameCheck) override {}
    void on_b_block(BChannel, std::span<const std::uint8_t> octets) override { hear(octets); }
    std::size_t b_block_octets(BChannel) const override { return longest; }
    void on_layer1_active(Line&) override {}
    void on_layer1_inactive(Line&) override {}
    void on_d_frame(Line&, std::span<const std::uint8_t>) override {}
    void on_b_block(Line&, BChannel, std::span<const std::uint8_t> octets) override {
        hear(octets);
    }
    std::size_t b_block_octets(const Line&, BChannel) const override { return longest; }
    void on_d_frame(const Line&, Direction, std::span<const std::uint8_t>, FrameCheck) override {}
    void on_b_block(const Line&, BChannel, Direction, std::span<const std::uint8_t>) override {}
    std::size_t b_block_octets() const override { return longest; }
};

// The line carries the longest block every party takes, in whole
// milliseconds: the same octets each way in the same order as in 1 ms
// blocks, each block handed over when the 1 ms block of its last octet
// would be.
TEST(LineBlocks, LongBlocksCarryTheOctetsOfMillisecondBlocksAtTheirTimes) {
    struct Case {
        std::size_t terminal, network, observer; // the longest each takes
        std::size_t block;                       // what the line carries
    };
    constexpr std::size_t kMax = kBMaxBlockOctets;
    const Case cases[] = {
        {kMax, kMax, kMax, kMax}, // every party takes the longest
        {8, kMax, kMax, 8},       // the terminal 1 ms only
        {kMax, 32, kMax, 32},     // the network 4 ms
        {kMax, kMax, 8, 8},       // an observer that stamps times
        {20, kMax, kMax, 16},     // whole milliseconds
        {4 * kMax, 0, kMax, 8},   // no more than the line carries, no less than 1 ms
    };
    struct Run {
        std::vector<std::pair<std::int64_t, Octets>> up, down;
        std::size_t block = 0;
    };
    // Both channels through; each end sends a counted stream.
    const auto run = [](std::size_t terminal_takes, std::size_t network_takes,
                        std::size_t observer_takes) {
        kernel::Kernel kernel;
        Line line(kernel, "L", LineConfig{}, nullptr);
        BParty terminal(kernel, terminal_takes);
        BParty network(kernel, network_takes);
        BParty observer(kernel, observer_takes);
        const TerminalId id = line.attach(terminal);
        line.set_network(&network);
        line.add_observer(&observer);
        line.activate_from_network();
        kernel.run_for(10 * kMillisecond);
        Octets stream(3000);
        std::iota(stream.begin(), stream.end(), std::uint8_t{0});
        line.switch_b(BChannel::B1, true);
        line.send_b_from_terminal(id, BChannel::B1, stream);
        line.send_b_from_network(BChannel::B1, Octets(stream.rbegin(), stream.rend()));
        kernel.run_for(100 * kMillisecond + 1);
        Run r{network.heard, terminal.heard, line.b_block_octets(BChannel::B1)};
        return r;
    };
    const Run reference = run(8, 8, 8);
    ASSERT_EQ(reference.block, 8u);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.terminal << "/" << c.network << "/" << c.observer);
        const Run r = run(c.terminal, c.network, c.observer);
        EXPECT_EQ(r.block, c.block);
        for (auto [got, want] : {std::pair(&r.up, &reference.up), {&r.down, &reference.down}}) {
            // The 1 ms blocks of the reference, by the octet they end with.
            std::map<std::size_t, std::int64_t> time_of_end;
            Octets want_octets;
            for (const auto& [t, octets] : *want) {
                want_octets.insert(want_octets.end(), octets.begin(), octets.end());
                time_of_end[want_octets.size()] = t;
            }
            Octets got_octets;
            for (const auto& [t, octets] : *got) {
                ASSERT_EQ(octets.size(), c.block);
                got_octets.insert(got_octets.end(), octets.begin(), octets.end());
                ASSERT_TRUE(time_of_end.contains(got_octets.size()));
                EXPECT_EQ(t, time_of_end[got_octets.size()]);
            }
            ASSERT_LE(got_octets.size(), want_octets.size());
            EXPECT_GT(got_octets.size() + c.block, want_octets.size());
            EXPECT_TRUE(std::equal(got_octets.begin(), got_octets.end(), want_octets.begin()));
        }
    }
}

// Each kind of line activates in its own time; a point-to-point bus and a
// U interface take one terminal and say so.
TEST(LineKinds, ActivationTimeAndOneTerminal) {
    struct Case {
        LineKind kind;
        std::int64_t g2_until_ms; // G2 holds until then
        std::int64_t active_ms;   // the terminal reaches F7
        const char* refusal;      // nullptr: takes a second terminal
    };
    const Case cases[] = {
        {LineKind::Bus, 2, 3, nullptr},
        {LineKind::PointToPoint, 2, 3,
         "line L is a point-to-point bus and has its one terminal already"},
        {LineKind::U, 5 + 40, 5 + 40 + 1,
         "line L is a U interface and has its one terminal already"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(line_kind_name(c.kind));
        kernel::Kernel kernel;
        LineConfig cfg;
        cfg.kind = c.kind;
        cfg.u_wakeup_delay = 5 * kMillisecond;
        cfg.u_training_delay = 40 * kMillisecond;
        Line line(kernel, "L", cfg, nullptr);
        Probe first(kernel);
        Probe second(kernel);
        const TerminalId id = line.attach(first);
        if (c.refusal == nullptr) {
            line.detach(line.attach(second));
        } else {
            try {
                line.attach(second);
                ADD_FAILURE() << "a second terminal was attached";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.refusal);
            }
        }
        line.activate_from_terminal(id);
        kernel.run_for(c.g2_until_ms * kMillisecond - 1);
        EXPECT_EQ(line.network_state(), NetworkState::G2);
        kernel.run_for(1);
        EXPECT_EQ(line.network_state(), NetworkState::G3);
        kernel.run_for(10 * kMillisecond);
        ASSERT_FALSE(first.states.empty());
        EXPECT_EQ(first.states.back(),
                  std::make_pair(c.active_ms * kMillisecond, TerminalState::F7));
    }
}

// A loss of signal shorter than the tolerance keeps layer 1 up; the frame
// handed over meanwhile leaves when the signal is back, on a U line only
// after the transceivers have trained again.
TEST(LineKinds, ShortLossHoldsFramesAndAULineTrainsAgain) {
    for (LineKind kind : {LineKind::Bus, LineKind::U}) {
        SCOPED_TRACE(line_kind_name(kind));
        kernel::Kernel kernel;
        LineConfig cfg;
        cfg.kind = kind;
        cfg.u_training_delay = 40 * kMillisecond;
        Line line(kernel, "L", cfg, nullptr);
        Probe t(kernel);
        line.activate_from_terminal(line.attach(t));
        kernel.run_for(1000 * kMillisecond);
        ASSERT_EQ(t.states.back().second, TerminalState::F7);
        const std::int64_t lost_at = kernel.uptime();
        line.lose_signal(20 * kMillisecond);
        const Octets frame{0x02, 0x81, 0x01, 0x01};
        line.send_from_network(frame);
        kernel.run_for(1000 * kMillisecond);
        ASSERT_EQ(t.frames_at.size(), 1u);
        Octets wire = frame;
        append_fcs(wire);
        const std::int64_t on_wire = hdlc_bits(wire) * kernel::kUnitsPerSecond / cfg.d_bit_rate;
        const std::int64_t training = kind == LineKind::U ? cfg.u_training_delay : 0;
        EXPECT_EQ(t.frames_at[0] - lost_at, 20 * kMillisecond + training + on_wire);
        EXPECT_EQ(t.states.back().second, TerminalState::F7);
        EXPECT_EQ(line.network_state(), NetworkState::G3);
    }
}

TEST(LineKinds, UDelaysComeFromTheNetworkSectionOfAULine) {
    struct Case {
        const char* text;
        const char* pointer; // nullptr: accepted
    };
    const Case cases[] = {
        {R"({"lines":[{"name":"U","kind":"u","u_wakeup_delay_ms":7,"u_training_delay_ms":90}]})",
         nullptr},
        {R"({"lines":[{"name":"A","u_training_delay_ms":90}]})",
         "/network/lines/0/u_training_delay_ms"},
        {R"({"lines":[{"name":"A","kind":"point-to-point","u_wakeup_delay_ms":9}]})",
         "/network/lines/0/u_wakeup_delay_ms"},
        {R"({"lines":[{"name":"U","kind":"u","u_training_delay_ms":-1}]})",
         "/network/lines/0/u_training_delay_ms"},
    };
    for (const auto& c : cases) {
        kernel::Kernel kernel;
        try {
            Network net(kernel, machine_desc::RawSection{nlohmann::json::parse(c.text), "/network"},
                        "test.json", 1);
            EXPECT_EQ(c.pointer, nullptr) << c.text;
            EXPECT_EQ(net.line("U").config().u_wakeup_delay, 7 * kMillisecond);
            EXPECT_EQ(net.line("U").config().u_training_delay, 90 * kMillisecond);
        } catch (const machine_desc::MachineError& e) {
            ASSERT_NE(c.pointer, nullptr) << e.what();
            EXPECT_EQ(e.pointer(), c.pointer);
        }
    }
}

// A single terminal on a point-to-point bus or a U interface, with the
// fixed TEI 0: it calls out and takes calls; TEI requests are still
// answered on such a line.
struct SingleTerminal : ::testing::TestWithParam<const char*> {
    kernel::Kernel kernel;
    std::unique_ptr<Network> net;
    void run_ms(std::int64_t ms) { kernel.run_for(ms * kMillisecond); }
    void build() {
        const std::string text = std::string(R"({"lines":[{"name":"P","kind":")") + GetParam() +
                                 R"("},{"name":"A"}],
          "subscribers":[{"number":"11","line":"P"},{"number":"21","line":"A"},
                         {"number":"33","behaviour":"answer","after_ms":100}]})";
        net = std::make_unique<Network>(
            kernel, machine_desc::RawSection{nlohmann::json::parse(text), "/network"}, "test.json",
            1);
    }
};

TEST_P(SingleTerminal, FixedTeiZeroCallsAndIsCalled) {
    build();
    ScriptTerminal t(kernel, net->line("P"), "11", 0x1111);
    ScriptTerminal other(kernel, net->line("A"), "21", 0x2121);
    EXPECT_THROW(ScriptTerminal(kernel, net->line("P"), "12", 0x1212), std::invalid_argument);
    t.use_tei(0);
    t.on_setup = OnSetup::Answer;
    t.establish();
    run_ms(1000);
    ASSERT_TRUE(t.established());
    EXPECT_EQ(net->exchange().link("P", 0)->state(), LapdState::Established);

    t.call(1, "33");
    run_ms(500);
    EXPECT_EQ(on_link(t),
              (std::vector<std::uint8_t>{static_cast<std::uint8_t>(Message::CallProceeding),
                                         static_cast<std::uint8_t>(Message::Alerting),
                                         static_cast<std::uint8_t>(Message::Connect)}));
    // The B channel works as on a bus: number 33 echoes what it hears.
    ASSERT_TRUE(t.channel().has_value());
    const Octets voice{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
    t.send_b(voice);
    run_ms(20);
    EXPECT_EQ(t.b_in[*t.channel() - 1], voice);
    t.disconnect(1, false, q931::cause::kNormalClearing);
    run_ms(500);
    EXPECT_EQ(net->exchange().calls(), 0u);

    other.request_tei();
    run_ms(50);
    other.establish();
    run_ms(50);
    other.call(1, "11");
    run_ms(500);
    EXPECT_TRUE(t.offered().has_value());
    EXPECT_EQ(on_link(other).back(), static_cast<std::uint8_t>(Message::Connect));
    EXPECT_EQ(net->exchange().calls(), 1u);
}

TEST_P(SingleTerminal, TeiRequestIsStillAnswered) {
    build();
    ScriptTerminal t(kernel, net->line("P"), "11", 0x1111);
    t.request_tei();
    run_ms(1000);
    EXPECT_EQ(t.tei(), 64);
    EXPECT_EQ(net->exchange().assigned_teis("P"), (std::set<std::uint8_t>{64}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SingleTerminal, ::testing::Values("point-to-point", "u"),
                         [](const auto& info) {
                             return std::string(info.param[0] == 'u' ? "U" : "PointToPoint");
                         });

// Two terminals on one TEI: the check (the network's own, or one a terminal
// asked for by verify) hears two answers; the network removes the TEI with
// two remove messages, and both terminals get distinct TEIs when they ask
// again.
enum class Found : std::uint8_t { ByCheck, ByVerify };

struct DoubleTei : NetworkFixture, ::testing::WithParamInterface<Found> {};

TEST_P(DoubleTei, IsRemovedAndBothAskAgain) {
    build();
    t11->request_tei();
    run_ms(50);
    ASSERT_EQ(t11->tei(), 64);
    t12->use_tei(64); // kept from an earlier life on this bus
    t21->request_tei();
    run_ms(50);
    const std::size_t seen = t11->frames_seen.size();
    if (GetParam() == Found::ByCheck) {
        exchange().check_tei("A", 64);
    } else {
        t12->verify_tei();
    }
    run_ms(1500);
    EXPECT_FALSE(t11->tei().has_value()) << transcript();
    EXPECT_FALSE(t12->tei().has_value());
    EXPECT_TRUE(exchange().assigned_teis("A").empty());
    int removes = 0;
    for (std::size_t i = seen; i < t11->frames_seen.size(); ++i) {
        const Octets& f = t11->frames_seen[i];
        if (f.size() == 8 && f[6] == static_cast<std::uint8_t>(lapd::TeiMessage::Remove)) {
            EXPECT_EQ(f[7] >> 1, 64);
            ++removes;
        }
    }
    EXPECT_EQ(removes, 2);
    EXPECT_EQ(t21->tei(), 64) << "the other line keeps its TEI";

    t11->request_tei();
    t12->request_tei();
    run_ms(100);
    ASSERT_TRUE(t11->tei() && t12->tei());
    EXPECT_NE(*t11->tei(), *t12->tei());
    EXPECT_EQ(exchange().assigned_teis("A"), (std::set<std::uint8_t>{*t11->tei(), *t12->tei()}));
    t11->establish();
    t12->establish();
    run_ms(100);
    EXPECT_TRUE(t11->established() && t12->established());
}

INSTANTIATE_TEST_SUITE_P(Found, DoubleTei, ::testing::Values(Found::ByCheck, Found::ByVerify),
                         [](const auto& info) {
                             return std::string(info.param == Found::ByCheck ? "ByCheck"
                                                                             : "ByVerify");
                         });

// One answer that the line delivers twice is one terminal, not two.
TEST_F(NetworkFixture, RepeatedCheckResponseIsOneTerminal) {
    build();
    bring_up();
    FaultRule dup;
    dup.site = "line.d.duplicate";
    dup.line = "A";
    dup.direction = Direction::ToNetwork;
    dup.occurrences = {1};
    net->faults().add(dup);
    exchange().check_tei("A", *t11->tei());
    run_ms(1500);
    EXPECT_EQ(net->faults().rules().back().fired, 1u);
    EXPECT_EQ(t11->check_responses(), 1u);
    EXPECT_EQ(exchange().assigned_teis("A"), (std::set<std::uint8_t>{64, 65})) << transcript();
    EXPECT_TRUE(t11->established());
}

} // namespace
} // namespace orva::models::testing
