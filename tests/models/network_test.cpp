/*
 * Builds small networks from JSON text and checks two things: how a terminal is served on a line,
 * and how a faulty section is reported. The first path runs in virtual time: a hand-fed terminal
 * sends raw D-channel octets, the kernel runs a few milliseconds, and the test reads the reply
 * from the frames the terminal kept or from the exchange's records. The second path needs no
 * running time, because building the network either throws an error with a place in the JSON or
 * yields settings that can be read back.
 */
#include <gtest/gtest.h>

#include "orva/machine_desc/machine_error.h"
#include "orva/models/scenario.h"

namespace orva::models {
namespace {

// A terminal that speaks just enough LAPD and layer 3 by hand.
struct Peer : LineTerminal {
    Line& line;
    TerminalId id;
    std::vector<Octets> frames;
    std::vector<TerminalState> states;
    Octets b_in;
    // Attaching hands the line a reference to this object, so the peer has to stay at one address
    // while the line may call it.
    explicit Peer(Line& l) : line(l), id(l.attach(*this)) {}
    void on_layer1(TerminalState s) override { states.push_back(s); }
    // Frames with a failed check are dropped here, so frames.back() is the last intact frame.
    void on_d_frame(std::span<const std::uint8_t> f, FrameCheck c) override {
        if (c == FrameCheck::Good) {
            frames.emplace_back(f.begin(), f.end());
        }
    }
    // The idle pattern is filtered out to leave only what was sent, which also means that a
    // payload octet equal to kBIdle doesn't show up in b_in.
    void on_b_block(BChannel, std::span<const std::uint8_t> o) override {
        for (auto b : o) {
            if (b != kBIdle) {
                b_in.push_back(b);
            }
        }
    }
    void send(Octets f) { line.send_from_terminal(id, f); }
};

struct NetworkTest : ::testing::Test {
    // Declared before net so that it is destroyed after the network built on it.
    kernel::Kernel kernel;
    std::unique_ptr<Network> net;
    // Errors carry pointers that start with the "/network" given here. When the constructor
    // throws, net keeps its former value.
    void make(const char* text) {
        net = std::make_unique<Network>(
            kernel, machine_desc::RawSection{nlohmann::json::parse(text), "/network"}, "test.json",
            1);
    }
    void run_ms(std::int64_t ms) { kernel.run_for(ms * kMillisecond); }
};

TEST(FrameCheck, KnownValueAndStuffing) {
    const Octets f{0x02, 0xff, 0x03};
    Octets w = f;
    append_fcs(w);
    EXPECT_TRUE(fcs_ok(w));
    // A CRC detects every single-bit error, so one flipped bit must fail the check.
    w[0] ^= 1;
    EXPECT_FALSE(fcs_ok(w));
    // Sixteen ones in a row take a stuffed zero after each five, three in all, so the length must
    // exceed 16 data bits plus two 8-bit flags.
    EXPECT_GT(hdlc_bits(Octets{0xff, 0xff}), 16 + 16);
}

TEST_F(NetworkTest, ActivationTeiLinkAndBusyCall) {
    make(R"({"lines":[{"name":"A"}],"subscribers":[{"number":"11","line":"A"},{"number":"22","behaviour":"busy"}]})");
    Line& a = net->line("A");
    Peer t1(a);
    // Nothing activates the line beforehand: handing over this frame has to bring layer 1 up as
    // well. 0x12 0x34 is the reference number, and the last octet, TEI 127 with its extension bit,
    // asks for any TEI.
    t1.send({0xfc, 0xff, 0x03, 0x0f, 0x12, 0x34, 0x01, 0xff}); // identity request
    run_ms(50);
    EXPECT_EQ(a.network_state(), NetworkState::G3);
    EXPECT_EQ(a.terminal_state(t1.id), TerminalState::F7);
    ASSERT_FALSE(t1.frames.empty());
    const Octets& assigned = t1.frames.back();
    ASSERT_EQ(assigned.size(), 8u);
    // The echoed reference number is how a terminal knows that the answer is its own; type 2 is
    // identity assigned.
    EXPECT_EQ(assigned[4], 0x12);
    EXPECT_EQ(assigned[6], 2);
    // The TEI sits above the extension bit: 0x81 >> 1 is 64, the first of the automatically
    // assigned values.
    const std::uint8_t tei = assigned[7] >> 1;
    EXPECT_EQ(tei, 64);
    t1.send({0x00, static_cast<std::uint8_t>(tei << 1 | 1), 0x7f}); // SABME P
    run_ms(50);
    EXPECT_EQ(t1.frames.back()[2], 0x73); // UA F
    ASSERT_NE(net->exchange().link("A", tei), nullptr);
    EXPECT_EQ(net->exchange().link("A", tei)->state(), LapdState::Established);
    // SETUP to the busy number: CALL PROCEEDING then DISCONNECT with cause 17.
    t1.send({0x00, static_cast<std::uint8_t>(tei << 1 | 1), 0x00, 0x00, 0x08, 0x01, 0x01, 0x05,
             0x04, 0x02, 0x88, 0x90, 0x18, 0x01, 0x83, 0x70, 0x03, 0x81, '2', '2', 0xa1});
    run_ms(100);
    std::vector<std::uint8_t> types;
    std::optional<std::uint8_t> cause;
    // Only the exchange's own messages count, and cause ends up as the last one it sent.
    for (const auto& r : net->exchange().records()) {
        if (r.direction == Direction::ToTerminal) {
            types.push_back(r.type);
            if (r.cause) {
                cause = r.cause;
            }
        }
    }
    // The whole list is compared, so a repeated message or an ALERTING from the busy number would
    // fail too.
    EXPECT_EQ(types, (std::vector<std::uint8_t>{0x02, 0x45}));
    EXPECT_EQ(cause, q931::cause::kUserBusy);
    // The peer hands over its frames without an FCS, so a zero here shows they arrived with a
    // valid one.
    EXPECT_EQ(a.counters().crc_errors_at_network, 0u);
}

TEST_F(NetworkTest, BadNetworkSectionsNameThePlace) {
    struct Case {
        const char* text;
        // The exact place expected in the error. Indexes count from 0: in the case with two
        // faults, the first is valid and "/network/faults/1/line" names the second, whose "a"
        // doesn't match line "A". Where the clash is between several keys, the pointer stops at
        // the object that holds them.
        const char* pointer;
    };
    const Case cases[] = {
        {R"({"lines":[]})", "/network/lines"},
        {R"({"lines":[{"name":"A","kind":"x"}]})", "/network/lines/0/kind"},
        {R"({"lines":[{"name":"A","switch":"EURO"}]})", "/network/lines/0/switch"},
        {R"({"lines":[{"name":"A","switch":6}]})", "/network/lines/0/switch"},
        {R"({"lines":[{"name":"A"}],"subscribers":[{"number":"1a","line":"A"}]})",
         "/network/subscribers/0/number"},
        {R"({"lines":[{"name":"A"}],"faults":[{"site":"nope"}]})", "/network/faults/0/site"},
        // The terminals of a line place their own calls; a call-back is the
        // exchange's.
        {R"({"lines":[{"name":"A"}],"subscribers":[{"number":"1","line":"A",)"
         R"("calls_back_after_ms":100}]})",
         "/network/subscribers/0/calls_back_after_ms"},
        // A fault on a line the network does not have: a scheduled loss of
        // signal and a frame fault alike.
        {R"({"lines":[{"name":"A"}],"faults":[{"site":"line.l1.loss","line":"B"}]})",
         "/network/faults/0/line"},
        {R"({"lines":[{"name":"A"}],"faults":[{"site":"line.d.lost","line":"A"},)"
         R"({"site":"line.d.lost","line":"a"}]})",
         "/network/faults/1/line"},
        // Octets on D: a line, and a frame the line can carry.
        {R"({"lines":[{"name":"A"}],"faults":[{"site":"exchange.d.octets","octets":[1,2,3]}]})",
         "/network/faults/0"},
        {R"({"lines":[{"name":"A"}],"faults":[{"site":"exchange.d.octets","line":"A"}]})",
         "/network/faults/0/octets"},
        {R"({"lines":[{"name":"A"}],"faults":[{"site":"exchange.d.octets","line":"A",)"
         R"("octets":[1,256,3]}]})",
         "/network/faults/0/octets"},
        {R"({"lines":[{"name":"A"}],"faults":[{"site":"exchange.d.octets","line":"A",)"
         R"("octets":[1,2]}]})",
         "/network/faults/0/octets"},
        // PPP goes inside one link at most, and only the HDLC framing loses
        // frames on purpose (X.75 and V.120 repeat theirs).
        {R"({"lines":[{"name":"A"}],"subscribers":[{"number":"1","behaviour":"answer",)"
         R"("ppp":{},"x75":{},"v120":{}}]})",
         "/network/subscribers/0"},
        {R"({"lines":[{"name":"A"}],"subscribers":[{"number":"1","behaviour":"answer",)"
         R"("ppp":{},"v110":{}}]})",
         "/network/subscribers/0"},
        {R"({"lines":[{"name":"A"}],"subscribers":[{"number":"1","behaviour":"answer",)"
         R"("ppp":{"lose":0.1},"x75":{}}]})",
         "/network/subscribers/0/ppp"},
        // A station acknowledges in one of its two ways.
        {R"({"lines":[{"name":"A"}],"subscribers":[{"number":"1","behaviour":"answer",)"
         R"("x75":{"acknowledge":"later"}}]})",
         "/network/subscribers/0/x75/acknowledge"},
        {R"({"lines":[{"name":"A"}],"subscribers":[{"number":"1","behaviour":"answer",)"
         R"("v120":{"acknowledge":true}}]})",
         "/network/subscribers/0/v120/acknowledge"},
    };
    for (const auto& c : cases) {
        try {
            make(c.text);
            // Reached only if the section was accepted. The failure is recorded without leaving
            // the loop, so the remaining cases still run.
            ADD_FAILURE() << c.text;
        } catch (const machine_desc::MachineError& e) {
            EXPECT_EQ(e.pointer(), c.pointer) << c.text;
        }
    }
}

// A station's way of acknowledging is read from its section: at once
// unless it says otherwise.
TEST_F(NetworkTest, AStationAcknowledgesAsItsSectionSays) {
    make(R"({"lines":[{"name":"A"}],"subscribers":[)"
         R"({"number":"1","behaviour":"answer","x75":{}},)"
         R"({"number":"2","behaviour":"answer","x75":{"acknowledge":"with_next_i_frame"}},)"
         R"({"number":"3","behaviour":"answer","v120":{"acknowledge":"at_once"}},)"
         R"({"number":"4","behaviour":"answer","v120":{"acknowledge":"with_next_i_frame"}}]})");
    const auto& s = net->exchange().subscribers();
    // The checks from here to the options are fatal because the lines after them index the list
    // and dereference the optionals.
    ASSERT_EQ(s.size(), 4u);
    ASSERT_TRUE(s[0].behaviour.x75 && s[1].behaviour.x75);
    ASSERT_TRUE(s[2].behaviour.v120 && s[3].behaviour.v120);
    // Number 1 has an empty x75 section, so this is the default; the other three state their
    // choice.
    EXPECT_EQ(s[0].behaviour.x75->acknowledgement, Acknowledgement::AtOnce);
    EXPECT_EQ(s[1].behaviour.x75->acknowledgement, Acknowledgement::WithNextIFrame);
    EXPECT_EQ(s[2].behaviour.v120->acknowledgement, Acknowledgement::AtOnce);
    EXPECT_EQ(s[3].behaviour.v120->acknowledgement, Acknowledgement::WithNextIFrame);
}

TEST_F(NetworkTest, FaultOnAMissingLineNamesTheLine) {
    try {
        make(R"({"lines":[{"name":"A"}],"faults":[{"site":"line.l1.loss","line":"B"}]})");
        ADD_FAILURE() << "no error";
    } catch (const machine_desc::MachineError& e) {
        // The pointer alone gives only the position, so the text has to name the line that was
        // asked for.
        EXPECT_EQ(e.message(), "no line \"B\"");
    }
}

} // namespace
} // namespace orva::models
