// A session with the X.25 peer as the LAPB tap records it, read back by an
// independent decoder (tshark): every frame decodes as LAPB without a
// malformed packet, and the X.25 packets in the I frames are the ones both
// sides logged, type for type. Then the peer as a subscriber of the
// exchange, called from a terminal, with the machine file's taps on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "fixture.h"
#include "orva/machine_desc/machine_error.h"
#include "orva/models/taps.h"
#include "tshark.h"
#include "x25_dte.h"

namespace orva::models::testing {
namespace {

using x25::Type;

// The packet type octet tshark shows for a packet: data, RR, RNR and REJ
// without their sequence numbers.
std::string type_field(const x25::Packet& p) {
    // The type octet is the third octet of the packet, and for data, RR, RNR and REJ it also
    // carries P(R), the M bit and P(S). Encoding a copy with these zeroed leaves the bare type: a
    // data packet with P(S) 1 and P(R) 2 has 0x42 there and gives 0x00, an RR with P(R) 3 has 0x61
    // and gives 0x01.
    x25::Packet bare = p;
    bare.ps = bare.pr = 0;
    bare.m = false;
    char text[8];
    // Two lower-case hex digits after 0x, the form tshark prints, since the text is a map key
    // compared with tshark's own.
    std::snprintf(text, sizeof text, "0x%02x", x25::encode(bare)[2]);
    return text;
}

// The same session is counted twice by packet type: `logged` from the peer's record, `decoded`
// from the capture file. The two maps must be equal at the end.
TEST(X25Tap, TsharkDecodesEveryFrameAndPacket) {
    ASSERT_TRUE(have_tshark()) << "tshark is not installed; scripts/setup installs it";
    Scratch scratch("x25_tap");
    const auto pcap = scratch.dir / "b1-lapb.pcap";
    // Declared outside the block because the peer and the capture end with it: the capture is
    // destroyed before tshark opens the file.
    std::map<std::string, int> logged;
    {
        x25::Options options;
        options.window = 2;
        x25::Peer peer(options);
        X25Dte dte(peer);
        LapbCapture capture(pcap);
        // Set before start(), so that the SABM which opens the link is in the capture too. Peer
        // time stamps both directions, which keeps the frames on one clock.
        dte.line = [&](bool to_network, std::span<const std::uint8_t> octets) {
            capture.octets(to_network ? Direction::ToNetwork : Direction::ToTerminal, octets,
                           peer.now());
        };
        ASSERT_TRUE(dte.start());
        x25::Facilities f;
        // Sizes are powers of two: 7 means 128 octets each way, the length of the slices sent
        // below.
        f.packet_size_log2 = {{7, 7}};
        f.window = {{2, 2}};
        dte.call(1, f);
        ASSERT_TRUE(dte.run_until([&] { return dte.count(Type::CallAccepted) == 1; }));
        // 300 octets make three packets of 128, 128 and 44. The first two carry the M bit, so the
        // receiver joins all three into one message.
        x25::Octets message(300);
        for (std::size_t i = 0; i < message.size(); ++i) {
            message[i] = static_cast<std::uint8_t>(i);
        }
        dte.data(1, {message.begin(), message.begin() + 128}, true);
        dte.data(1, {message.begin() + 128, message.begin() + 256}, true);
        // The window is 2, so the third packet waits until the peer has taken P(S) 0 and 1 and
        // expects 2.
        ASSERT_TRUE(dte.run_until([&] { return peer.channel(1)->vr == 2; }));
        dte.data(1, {message.begin() + 256, message.end()});
        // The peer returns the data, and it counts as a single message however many packets
        // carried it.
        ASSERT_TRUE(dte.run_until([&] { return dte.channels[1].messages.size() == 1; }));
        x25::Packet interrupt = X25Dte::packet(Type::Interrupt, 1);
        interrupt.user_data = {0x99};
        dte.send(interrupt);
        ASSERT_TRUE(dte.run_until([&] { return dte.count(Type::InterruptConfirmation) == 1; }));
        // The echoed interrupt confirmed before the reset, which would void it.
        ASSERT_TRUE(dte.run_until([&] { return !peer.channel(1)->interrupt_out; }));
        x25::Packet rnr = X25Dte::packet(Type::Rnr, 1);
        // P(R) has to be the next number this side expects. One outside the window would be a
        // procedure error and bring a reset that the test did not ask for.
        rnr.pr = dte.channels[1].vr;
        dte.send(rnr);
        // No RR lifts the RNR: the reset puts the channel's flow control and sequence numbers back
        // to their start.
        x25::Packet reset = X25Dte::packet(Type::ResetRequest, 1);
        reset.diagnostic = 0;
        dte.send(reset);
        ASSERT_TRUE(dte.run_until([&] { return dte.count(Type::ResetConfirmation) == 1; }));
        x25::Packet clear = X25Dte::packet(Type::ClearRequest, 1);
        clear.cause = 0;
        clear.diagnostic = 0;
        dte.send(clear);
        ASSERT_TRUE(dte.run_until([&] { return dte.count(Type::ClearConfirmation) == 1; }));
        // Leaves time for the last packets and their link acknowledgements to cross before the
        // DISC.
        dte.run_ms(100);
        dte.link.release();
        ASSERT_TRUE(dte.run_until([&] { return !peer.link().connected(); }));
        // The peer counts as disconnected as soon as the link goes down; the extra time lets the
        // closing frames pass the tap completely.
        dte.run_ms(10);
        for (const x25::Record& r : peer.packets()) {
            ++logged[type_field(r.packet)];
        }
        std::string log;
        // Only text for a failure message: one line per packet with its sender, type and
        // diagnostic, where a packet without a diagnostic shows 0.
        for (const x25::Record& r : peer.packets()) {
            log += std::string(r.from_dte ? "DTE " : "DCE ") + x25::type_name(r.packet.type) + " " +
                   std::to_string(r.packet.diagnostic.value_or(0)) + "\n";
        }
        EXPECT_EQ(peer.counters().errors, 0u) << log;
    }

    // With occurrence=f tshark prints only the first value of a field, so each frame is one row of
    // five columns, in the order of the -e options.
    auto out = decode_tap(pcap, std::string(kTsharkLapbOption) +
                                    " -T fields -E occurrence=f -e frame.number -e _ws.malformed"
                                    " -e lapb.address -e x25.type -e _ws.col.Info");
    ASSERT_TRUE(out) << "tshark failed on " << pcap;
    std::map<std::string, int> decoded;
    int sabm = 0;
    int disc = 0;
    for (const auto& f : out->rows) {
        ASSERT_EQ(f.size(), 5u) << out->text;
        EXPECT_TRUE(f[1].empty()) << "malformed frame " << f[0] << "\n" << out->text;
        EXPECT_TRUE(f[2] == "0x01" || f[2] == "0x03") << out->text;
        // Frames without a packet, such as SABM, UA or a link-level RR, leave the X.25 type empty
        // and are not counted.
        if (!f[3].empty()) {
            ++decoded[f[3]];
        }
        sabm += f[4].find("SABM") != std::string::npos;
        disc += f[4].find("DISC") != std::string::npos;
    }
    // Exactly one SABM and one DISC also means that neither had to be repeated after a timeout.
    EXPECT_EQ(sabm, 1);
    EXPECT_EQ(disc, 1);
    // Restart, call, data, interrupt, RNR, reset and clear with their
    // answers: what tshark found is what the sides exchanged.
    for (const char* type : {"0xfb", "0xff", "0x0b", "0x0f", "0x00", "0x01", "0x05", "0x23", "0x27",
                             "0x1b", "0x1f", "0x13", "0x17"}) {
        // Equality alone would also hold if both sides lacked a type, so each expected type must
        // occur. Looking up an absent one adds it with count 0, which then shows in the comparison
        // below as well.
        EXPECT_GE(logged[type], 1) << type;
    }
    EXPECT_EQ(decoded, logged) << out->text;
}

// The peer a number names: a terminal calls it, runs LAPB and X.25 over
// its B channel, and the line's LAPB tap holds the session.
struct X25ExchangeTest : NetworkFixture {};

TEST_F(X25ExchangeTest, ACallToTheNumberReachesThePeerAndTheTapHoldsIt) {
    ASSERT_TRUE(have_tshark()) << "tshark is not installed; scripts/setup installs it";
    Scratch scratch("x25_exchange");
    std::string text = kTwoBuses;
    // EXTRA is a mark in the machine text, five characters long; the taps member takes its place
    // with its own leading comma.
    text.replace(text.find("EXTRA"), 5, R"(,"taps":")" + scratch.dir.string() + R"(")");
    // Replacing zero characters inserts the new subscriber before number 33, and the trailing
    // comma keeps the list valid.
    text.replace(
        text.find(R"({"number": "33")"), 0,
        R"({"number": "40", "behaviour": "answer", "x25": {"window": 3, "channels": 2}},)");
    build_from(text);
    bring_up({t11.get()});
    t11->call(5, "40");
    run_ms(300);
    ASSERT_TRUE(t11->find(q931::Message::Connect)) << transcript();
    // The channel is numbered from 1; `ch` counts from 0 and indexes both the received octets and
    // the tap files.
    const std::size_t ch = *t11->channel() - 1;

    hdlc::Encoder up;
    // How many octets of the B channel have already gone through the decoder.
    std::size_t seen = 0;
    std::vector<x25::Packet> got;
    lapb::Link dte(
        lapb::Role::Dte, {}, [&](const x25::Octets& f) { up.frame(f); },
        [&](std::span<const std::uint8_t> info) {
            if (auto p = x25::parse(info)) {
                got.push_back(*p);
            }
        });
    hdlc::Decoder down({}, [&](std::span<const std::uint8_t> f, hdlc::FrameStatus s) {
        // Only frames with a good check sequence reach the link, as in any LAPB receiver.
        if (s == hdlc::FrameStatus::Good) {
            dte.receive(f);
        }
    });
    // One turn per millisecond: send a block from the encoder, let the network run, decode what is
    // new, then move the link's timers to the kernel's clock.
    auto run = [&](int ms) {
        for (int i = 0; i < ms; ++i) {
            std::uint8_t block[kBOctetsPerBlock];
            up.read(block);
            t11->send_b(block);
            run_ms(1);
            const Octets& in = t11->b_in[ch];
            // b_in keeps everything received so far, so only the part after `seen` is decoded;
            // otherwise old frames would arrive again.
            down.push(std::span(in).subspan(seen));
            seen = in.size();
            dte.advance(kernel.uptime());
        }
    };
    auto has = [&](Type t) {
        return std::any_of(got.begin(), got.end(),
                           [&](const x25::Packet& p) { return p.type == t; });
    };
    dte.establish();
    run(200);
    ASSERT_TRUE(dte.connected());
    ASSERT_TRUE(has(Type::RestartRequest));
    // The peer opens the packet layer with a restart on channel 0, which must be confirmed before
    // calls can be made.
    dte.send(x25::encode(X25Dte::packet(Type::RestartConfirmation, 0)));
    x25::Packet call = X25Dte::packet(Type::CallRequest, 1);
    call.has_addresses = call.has_facilities = true;
    call.called = "40";
    dte.send(x25::encode(call));
    // Sent right behind the call without waiting for its acceptance. The link delivers in order,
    // so the peer handles the call first.
    x25::Packet data = X25Dte::packet(Type::Data, 1);
    data.user_data = {'h', 'e', 'l', 'l', 'o'};
    dte.send(x25::encode(data));
    run(200);
    x25::Peer* peer = exchange().x25_peer("40");
    ASSERT_NE(peer, nullptr);
    // The call carries no window facility, so the 3 comes from the machine file.
    EXPECT_EQ(peer->channel(1)->window_out, 3);
    ASSERT_EQ(peer->channel(1)->messages.size(), 1u);
    ASSERT_TRUE(has(Type::Data));
    // Another packet may follow the echo, so the data is looked for in the last place and then in
    // the one before it.
    EXPECT_EQ(got.back().type == Type::Data ? got.back().user_data : got[got.size() - 2].user_data,
              data.user_data);
    x25::Packet clear = X25Dte::packet(Type::ClearRequest, 1);
    clear.diagnostic = 0;
    dte.send(x25::encode(clear));
    run(200);
    ASSERT_TRUE(has(Type::ClearConfirmation));

    const auto files = net->lapb_tap_files();
    ASSERT_EQ(files.size(), 4u); // lines A and B, B1 and B2 each
    // The first line's two files come first in the list, so `ch` picks the B channel the call
    // uses.
    auto out = decode_tap(files[ch], std::string(kTsharkLapbOption) +
                                         " -T fields -E occurrence=f -e _ws.malformed -e x25.type");
    ASSERT_TRUE(out);
    std::set<std::string> types;
    for (const auto& f : out->rows) {
        ASSERT_EQ(f.size(), 2u) << out->text;
        EXPECT_TRUE(f[0].empty()) << out->text;
        // Only presence matters here, so a set is enough; frames without a packet add an empty
        // string.
        types.insert(f[1]);
    }
    for (const char* t : {"0xfb", "0xff", "0x0b", "0x0f", "0x13", "0x17"}) {
        EXPECT_TRUE(types.contains(t)) << t << "\n" << out->text;
    }
}

// Each text is spliced into a one-subscriber machine. Refused are a window above the 7 that modulo
// 8 allows, a packet size that is no power of two or exceeds the maximum, an address with a
// letter, a number for echo, a value that is no object, and x25 beside a behaviour other than
// answer.
TEST_F(X25ExchangeTest, MachineFileRefusesOptionsOutsideX25) {
    for (const char* x25 : {
             R"("behaviour": "answer", "x25": {"window": 8})",
             R"("behaviour": "answer", "x25": {"packet_size": 100})",
             R"("behaviour": "answer", "x25": {"packet_size": 2048})", // above max_packet_size
             R"("behaviour": "answer", "x25": {"address": "12a"})",
             R"("behaviour": "answer", "x25": {"echo": 1})",
             R"("behaviour": "answer", "x25": 5)",
             R"("behaviour": "busy", "x25": {})",
         }) {
        // Names the text in a failure, since all cases share one expectation.
        SCOPED_TRACE(x25);
        const std::string text = std::string(R"({"lines": [{"name": "A"}], "subscribers": [)") +
                                 R"({"number": "40", )" + x25 + "}]}";
        EXPECT_THROW(build_from(text), machine_desc::MachineError);
    }
}

} // namespace
} // namespace orva::models::testing
