// The passive USB adapter's device side, driven through the USB device
// interface the way the host controller drives it: one start of frame and
// one packet per isochronous endpoint every millisecond of virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <set>

#include "chips/chip_test_support.h"
#include "orva/models/exchange.h"
#include "orva/models/usb_adapter.h"

namespace orva::models::usb_adapter {
namespace {

using chips::test_support::Peer;
using orva::usb::Handshake;
using orva::usb::SetupPacket;
using Packet = std::vector<std::uint8_t>;

SetupPacket vendor_out(std::uint8_t request, std::uint16_t value, std::uint16_t index) {
    return {vendor::kRequestType, request, value, index, 0};
}

// A terminal that hears nothing.
struct Silent : LineTerminal {
    void on_layer1(TerminalState) override {}
    void on_d_frame(std::span<const std::uint8_t>, FrameCheck) override {}
    void on_b_block(BChannel, std::span<const std::uint8_t>) override {}
};

// The host's side of the D-channel messages: what it reassembles from the
// D-in packets and how it cuts a frame into D-out packets.
struct HostD {
    std::vector<Octets> frames;
    std::vector<bool> good;
    std::vector<Packet> messages; // every D-in message but idle and segments
    std::vector<std::uint8_t> sizes;
    Octets piece;
    std::size_t expected = 0;
    std::uint8_t segment = 0;
    Octets frame;

    void take(std::span<const std::uint8_t> packet) {
        if (packet.size() < 2) {
            return;
        }
        sizes.push_back(packet[0]);
        const auto m = packet.subspan(1);
        if (m[0] == msg::kIdle) {
            return;
        }
        if (m[0] != msg::kCommand) {
            messages.emplace_back(m.begin(), m.end());
            return;
        }
        ASSERT_GE(m.size(), 2u);
        std::span<const std::uint8_t> data;
        if (m[1] == 0) {
            expected = m[2];
            piece.clear();
            data = m.subspan(3);
        } else {
            ASSERT_EQ(m[1], segment + 1);
            data = m.subspan(2);
        }
        segment = m[1];
        piece.insert(piece.end(), data.begin(), data.end());
        ASSERT_LE(piece.size(), expected);
        if (piece.size() < expected) {
            return;
        }
        frame.insert(frame.end(), piece.begin() + 2, piece.end());
        if (piece[0] == msg::kLastPiece) {
            frames.push_back(frame);
            good.push_back(piece[1] == msg::kStatusGood);
            frame.clear();
        }
    }
};

std::vector<Packet> segments(std::span<const std::uint8_t> frame) {
    std::vector<Packet> out;
    Packet p = {msg::kFrame, 0, static_cast<std::uint8_t>(frame.size())};
    std::uint8_t n = 0;
    for (std::uint8_t octet : frame) {
        if (p.size() == kDPacketMax) {
            out.push_back(p);
            p = {msg::kFrame, ++n};
        }
        p.push_back(octet);
    }
    out.push_back(p);
    return out;
}

struct UsbAdapterTest : ::testing::Test {
    kernel::Kernel kernel;
    FaultPlan plan{25};
    std::unique_ptr<Line> line;
    Peer peer;
    std::unique_ptr<Exchange> exchange;
    std::unique_ptr<UsbAdapter> adapter;
    std::uint32_t frame = 0;

    HostD d;
    std::deque<Packet> d_out;
    std::vector<Packet> b_in_packets;
    std::array<Octets, kBChannels> b_in;                    // in line order
    std::array<std::deque<std::uint8_t>, kBChannels> b_out; // in line order
    std::deque<std::size_t> b_out_sizes;                    // 16 when empty
    std::size_t b_out_size = 16;

    ~UsbAdapterTest() override {
        adapter.reset();
        exchange.reset();
    }

    void make(bool with_exchange = false) {
        LineConfig config;
        config.kind = LineKind::PointToPoint;
        line = std::make_unique<Line>(kernel, "L", config, &plan);
        if (with_exchange) {
            exchange = std::make_unique<Exchange>(kernel, ExchangeTimers{}, &plan);
            exchange->add_line(*line);
        } else {
            line->set_network(&peer);
        }
        adapter = std::make_unique<UsbAdapter>(UsbAdapterConfig{}, &plan);
        adapter->plug(*line);
    }
    bool vendor(std::uint8_t request, std::uint16_t value, std::uint16_t index) {
        return adapter->control(vendor_out(request, value, index), {}).handshake == Handshake::Ack;
    }
    void configure() {
        ASSERT_TRUE(adapter->set_configuration(1));
        ASSERT_TRUE(adapter->set_interface(0, 0));
        ASSERT_TRUE(vendor(vendor::kStart, vendor::kDStreams, 0));
        ASSERT_TRUE(vendor(vendor::kStart, vendor::kBStreams, 0));
    }
    void send_frame(std::span<const std::uint8_t> octets) {
        for (Packet& p : segments(octets)) {
            d_out.push_back(std::move(p));
        }
    }
    // One frame: start of frame, then B in, B out, D in, D out.
    void tick() {
        kernel.run_for(kMillisecond);
        adapter->start_of_frame(++frame);
        std::array<std::uint8_t, kBPacketMax> bin{};
        const auto got = adapter->in(kBIn, frame, bin);
        ASSERT_EQ(got.handshake, Handshake::Ack);
        b_in_packets.emplace_back(bin.begin(),
                                  bin.begin() + static_cast<std::ptrdiff_t>(got.length));
        for (std::size_t i = 0; i < got.length; ++i) {
            b_in[i % 2].push_back(reverse_bits(bin[i]));
        }
        std::size_t size = b_out_size;
        if (!b_out_sizes.empty()) {
            size = b_out_sizes.front();
            b_out_sizes.pop_front();
        }
        Packet bout(size, 0xFF);
        for (std::size_t i = 0; i < size; ++i) {
            auto& q = b_out[i % 2];
            if (!q.empty()) {
                bout[i] = reverse_bits(q.front());
                q.pop_front();
            }
        }
        ASSERT_EQ(adapter->out(kBOut, frame, bout), Handshake::Ack);
        std::array<std::uint8_t, kDPacketMax> din{};
        const auto dgot = adapter->in(kDIn, frame, din);
        d.take(std::span(din).first(dgot.length));
        Packet dout = {msg::kIdle};
        if (!d_out.empty()) {
            dout = d_out.front();
            d_out.pop_front();
        }
        ASSERT_EQ(adapter->out(kDOut, frame, dout), Handshake::Ack);
    }
    void run_ms(int ms) {
        for (int i = 0; i < ms; ++i) {
            tick();
        }
    }
    void activate() {
        d_out.push_back({msg::kStart});
        d_out.push_back({msg::kCommand, 0x23}); // AR8
        run_ms(30);
        ASSERT_EQ(adapter->layer1(), TerminalState::F7);
    }
    bool said(const Packet& message) const {
        return std::find(d.messages.begin(), d.messages.end(), message) != d.messages.end();
    }
    void add_rule(const char* site, std::vector<std::uint64_t> at, std::string target = "",
                  std::uint32_t value = 0) {
        FaultRule rule;
        rule.site = site;
        rule.line = "usb0";
        rule.occurrences = std::move(at);
        if (!target.empty()) {
            rule.target = target;
        }
        rule.value = value;
        plan.add(rule);
    }
};

// ---------------------------------------------------------------- descriptors

TEST_F(UsbAdapterTest, DescriptorsDescribeOneInterfaceWithFourIsochronousPipes) {
    make();
    auto device = adapter->descriptor(1, 0, 0);
    ASSERT_TRUE(device);
    ASSERT_EQ(device->size(), 18u);
    EXPECT_EQ((*device)[0], 18);
    EXPECT_EQ((*device)[1], 1);
    EXPECT_EQ((*device)[8] | (*device)[9] << 8, 0x1A2B);
    EXPECT_EQ((*device)[10] | (*device)[11] << 8, 0x0040);
    EXPECT_EQ((*device)[17], 1); // configurations

    auto config = adapter->descriptor(2, 0, 0);
    ASSERT_TRUE(config);
    ASSERT_EQ((*config)[2] | (*config)[3] << 8, static_cast<int>(config->size()));
    EXPECT_EQ((*config)[4], 1); // interfaces
    struct Endpoint {
        std::uint8_t address, attributes;
        std::uint16_t size;
    };
    std::vector<Endpoint> endpoints;
    int interfaces = 0;
    for (std::size_t at = 0; at < config->size();) {
        const std::uint8_t length = (*config)[at];
        ASSERT_GE(length, 2u);
        ASSERT_LE(at + length, config->size());
        if ((*config)[at + 1] == 4) {
            ++interfaces;
            EXPECT_EQ((*config)[at + 4], 4); // endpoints
            EXPECT_EQ((*config)[at + 3], 0); // alternate 0
        }
        if ((*config)[at + 1] == 5) {
            endpoints.push_back(
                {(*config)[at + 2], (*config)[at + 3],
                 static_cast<std::uint16_t>((*config)[at + 4] | (*config)[at + 5] << 8)});
        }
        at += length;
    }
    EXPECT_EQ(interfaces, 1);
    ASSERT_EQ(endpoints.size(), 4u);
    const Endpoint want[] = {{kBIn, 1, 18}, {kBOut, 1, 18}, {kDIn, 1, 8}, {kDOut, 1, 8}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(endpoints[i].address, want[i].address) << i;
        EXPECT_EQ(endpoints[i].attributes & 3, want[i].attributes) << i;
        EXPECT_EQ(endpoints[i].size, want[i].size) << i;
    }

    auto languages = adapter->descriptor(3, 0, 0);
    ASSERT_TRUE(languages);
    EXPECT_EQ(*languages, (Packet{4, 3, 0x09, 0x04}));
    auto product = adapter->descriptor(3, 2, 0x0409);
    ASSERT_TRUE(product);
    EXPECT_EQ((*product)[0], product->size());
    EXPECT_EQ((*product)[2], 'O');

    for (auto [type, index] : {std::pair{1, 1}, {2, 1}, {3, 3}, {4, 0}, {0x21, 0}}) {
        EXPECT_FALSE(adapter->descriptor(static_cast<std::uint8_t>(type),
                                         static_cast<std::uint8_t>(index), 0))
            << type << "/" << index;
    }
    EXPECT_FALSE(adapter->set_configuration(2));
    EXPECT_FALSE(adapter->set_interface(0, 0)); // not configured yet
    EXPECT_TRUE(adapter->set_configuration(1));
    EXPECT_FALSE(adapter->set_interface(0, 1));
    EXPECT_FALSE(adapter->set_interface(1, 0));
    EXPECT_TRUE(adapter->set_interface(0, 0));
}

// -------------------------------------------------------------- vendor requests

TEST_F(UsbAdapterTest, VendorRequestsSwitchLedsLoopbackAndStreams) {
    make();
    std::array<std::uint8_t, 4> buffer{};
    // Streams only start once configured; packets stall until then.
    EXPECT_FALSE(vendor(vendor::kStart, vendor::kDStreams, 0));
    EXPECT_EQ(adapter->in(kDIn, 0, buffer).handshake, Handshake::Stall);
    ASSERT_TRUE(adapter->set_configuration(1));
    EXPECT_EQ(adapter->in(kDIn, 0, buffer).handshake, Handshake::Ack);
    EXPECT_EQ(adapter->in(kDIn, 0, buffer).length, 0u); // stream stopped
    EXPECT_EQ(adapter->in(0x83, 0, buffer).handshake, Handshake::Stall);

    struct Case {
        const char* name;
        SetupPacket setup;
        bool ack;
    };
    const Case cases[] = {
        {"B2 LED flashing", vendor_out(0x40, 1, 0x0202), true},
        {"D LED on", vendor_out(0x40, 1, 0x0000), true},
        {"B1 LED off", vendor_out(0x40, 1, 0x0101), true},
        {"LED value 2", vendor_out(0x40, 2, 0x0001), false},
        {"LED 3", vendor_out(0x40, 1, 0x0003), false},
        {"LED code 3", vendor_out(0x40, 1, 0x0300), false},
        {"loopback on", vendor_out(0x42, 0x0F, 0x30), true},
        {"loopback index 0", vendor_out(0x42, 0x0A, 0), false},
        {"loopback value 1", vendor_out(0x42, 1, 0x30), false},
        {"start D", vendor_out(0x44, 1, 0), true},
        {"start B", vendor_out(0x44, 6, 0), true},
        {"start B again", vendor_out(0x44, 6, 0), true},
        {"start value 2", vendor_out(0x44, 2, 0), false},
        {"start index 1", vendor_out(0x44, 1, 1), false},
        {"stop B", vendor_out(0x45, 6, 0), true},
        {"unknown request", vendor_out(0x46, 0, 0), false},
        {"in direction", {0xC0, 0x40, 1, 0, 0}, false},
        {"class request", {0x21, 0x40, 1, 0, 0}, false},
        {"data stage", {0x40, 0x40, 1, 0, 1}, false},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 1> data{};
        EXPECT_EQ(adapter->control(c.setup, std::span(data).first(c.setup.length)).handshake,
                  c.ack ? Handshake::Ack : Handshake::Stall)
            << c.name;
    }
    EXPECT_EQ(adapter->led(Led::B2), LedState::Flashing);
    EXPECT_EQ(adapter->led(Led::D), LedState::On);
    EXPECT_EQ(adapter->led(Led::B1), LedState::Off);
    EXPECT_TRUE(adapter->loopback());
    EXPECT_TRUE(adapter->streaming(Stream::D));
    EXPECT_FALSE(adapter->streaming(Stream::B));
    EXPECT_TRUE(vendor(vendor::kLoopback, vendor::kLoopOff, vendor::kLoopIndex));
    EXPECT_FALSE(adapter->loopback());
    // Leaving the configuration stops both streams.
    ASSERT_TRUE(adapter->set_configuration(0));
    EXPECT_FALSE(adapter->streaming(Stream::D));
}

// -------------------------------------------------------------- the D channel

// The D-out parser, packet by packet: segments, the frame's announced
// length, and every way a frame breaks off.
TEST(DOutReaderTest, ReassemblesSegmentsAndDropsBrokenFrames) {
    using K = DOutReader::Kind;
    struct Step {
        Packet packet;
        K kind;
        bool dropped;
        Octets frame; // for a Frame result
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"five octets in one packet",
         {{{0x82, 0, 5, 1, 2, 3, 4, 5}, K::Frame, false, {1, 2, 3, 4, 5}}}},
        {"twelve octets in three",
         {{{0x82, 0, 12, 1, 2, 3, 4, 5}, K::Nothing, false, {}},
          {{0x82, 1, 6, 7, 8, 9, 10, 11}, K::Nothing, false, {}},
          {{0x82, 2, 12}, K::Frame, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}}},
        {"octets beyond the length are ignored",
         {{{0x82, 0, 2, 1, 2, 3, 4}, K::Frame, false, {1, 2}}}},
        {"a segment skipped",
         {{{0x82, 0, 12, 1, 2, 3, 4, 5}, K::Nothing, false, {}},
          {{0x82, 2, 12}, K::Nothing, true, {}},
          {{0x82, 3, 13}, K::Nothing, false, {}}}},
        {"a segment repeated",
         {{{0x82, 0, 12, 1, 2, 3, 4, 5}, K::Nothing, false, {}},
          {{0x82, 1, 6, 7, 8, 9, 10, 11}, K::Nothing, false, {}},
          {{0x82, 1, 6, 7, 8, 9, 10, 11}, K::Nothing, true, {}}}},
        {"a new frame during one",
         {{{0x82, 0, 12, 1, 2, 3, 4, 5}, K::Nothing, false, {}},
          {{0x82, 0, 1, 9}, K::Frame, true, {9}}}},
        {"a first segment without its length", {{{0x82, 0}, K::Nothing, true, {}}}},
        {"a bare code", {{{0x82}, K::Nothing, true, {}}}},
        {"a stray later segment", {{{0x82, 1, 1, 2}, K::Nothing, false, {}}}},
        {"a start during a frame",
         {{{0x82, 0, 9, 1}, K::Nothing, false, {}}, {{0x80}, K::Start, true, {}}}},
        {"start codes", {{{0x80}, K::Start, false, {}}, {{0x81}, K::Start, false, {}}}},
        {"a command", {{{0x83, 0x23}, K::Command, false, {}}}},
        {"a command without its parameter", {{{0x83}, K::Nothing, false, {}}}},
        {"idle, empty, unknown",
         {{{0xDD}, K::Nothing, false, {}},
          {{}, K::Nothing, false, {}},
          {{0x7F, 1}, K::Nothing, false, {}}}},
        {"a packet too long", {{Packet(9, 0x82), K::Bad, false, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DOutReader reader;
        for (const Step& s : c.steps) {
            const auto r = reader.read(s.packet);
            EXPECT_EQ(r.kind, s.kind);
            EXPECT_EQ(r.dropped, s.dropped);
            if (s.kind == K::Frame) {
                EXPECT_EQ(reader.frame(), s.frame);
            }
            if (s.kind == K::Command) {
                EXPECT_EQ(r.parameter, s.packet[1]);
            }
        }
    }
    // A length byte of 0 announces 256 octets, the longest a host sends.
    DOutReader reader;
    Octets frame(256);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<std::uint8_t>(i);
    }
    std::vector<Packet> packets = segments(frame);
    ASSERT_EQ(packets.front()[2], 0);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        ASSERT_EQ(reader.read(packets[i]).kind,
                  i + 1 == packets.size() ? DOutReader::Kind::Frame : DOutReader::Kind::Nothing);
    }
    EXPECT_EQ(reader.frame(), frame);
}

// Activation through the C/I command, then a TEI assignment with the
// exchange: the identity request goes out in segments, the assignment
// comes back in pieces, each frame acknowledged with 0x82.
TEST_F(UsbAdapterTest, ActivatesAndGetsATeiFromTheExchange) {
    make(true);
    configure();
    activate();
    // The start reports F3 deactivated (DI), activation AR, then AI8 and F7.
    EXPECT_TRUE(said({msg::kIndication, 0x3C}));
    EXPECT_TRUE(said({msg::kState, 3}));
    EXPECT_TRUE(said({msg::kIndication, 0x30}));
    EXPECT_TRUE(said({msg::kState, 7}));
    EXPECT_EQ(line->network_state(), NetworkState::G3);

    // Identity request: SAPI 63, TEI 127, UI, entity 0x0F, Ri, type 1, Ai 127.
    send_frame(Octets{0xFC, 0xFF, 0x03, 0x0F, 0x12, 0x34, 0x01, 0xFF});
    run_ms(100);
    EXPECT_TRUE(said({msg::kFrame}));
    ASSERT_EQ(d.frames.size(), 1u);
    const Octets& assigned = d.frames.front();
    ASSERT_EQ(assigned.size(), 8u);
    EXPECT_TRUE(d.good.front());
    EXPECT_EQ(assigned[6], 0x02); // identity assigned
    const std::uint8_t tei = assigned[7] >> 1;
    EXPECT_EQ(exchange->assigned_teis("L"), std::set<std::uint8_t>{tei});
    EXPECT_EQ(adapter->counters().d_frames_to_line, 1u);
    EXPECT_EQ(adapter->counters().d_frames_to_host, 1u);

    // The network deactivates: DR, F3.
    d.messages.clear();
    line->deactivate_from_network();
    run_ms(20);
    EXPECT_TRUE(said({msg::kIndication, 0x00}));
    EXPECT_TRUE(said({msg::kState, 3}));
}

// Frames of several lengths each way: the bytes on the pipe as the host
// sees them, pieces of at most 40 bytes, and the check result.
TEST_F(UsbAdapterTest, DFramesCrossInSegmentsAndPieces) {
    make();
    configure();
    activate();
    ASSERT_TRUE(vendor(vendor::kStop, vendor::kBStreams, 0)); // sizes stay 16

    // The packets of one received frame, exactly.
    d.messages.clear();
    std::vector<Packet> raw;
    adapter->on_d_frame(Octets{0xAB, 0xCD, 0xEF}, FrameCheck::Good);
    for (int i = 0; i < 3; ++i) {
        std::array<std::uint8_t, kDPacketMax> din{};
        adapter->start_of_frame(++frame);
        const auto got = adapter->in(kDIn, frame, din);
        raw.emplace_back(din.begin(), din.begin() + static_cast<std::ptrdiff_t>(got.length));
    }
    EXPECT_EQ(raw[0], (Packet{0x10, 0x83, 0x00, 0x05, 0x80, 0x20, 0xAB, 0xCD}));
    EXPECT_EQ(raw[1], (Packet{0x10, 0x83, 0x01, 0xEF}));
    EXPECT_EQ(raw[2], (Packet{0x10, 0xDD}));

    // Both ways through the line: sizes around the segment and piece edges.
    for (std::size_t n : {3u, 5u, 6u, 12u, 38u, 39u, 77u, 200u, 256u}) {
        SCOPED_TRACE(n);
        const Octets f = chips::test_support::pattern(n, static_cast<std::uint8_t>(n));
        peer.frames.clear();
        send_frame(f);
        line->send_from_network(f);
        const std::size_t received = d.frames.size();
        // The line's 16 kbit/s and one D packet a millisecond set the pace.
        for (int ms = 0; ms < 500 && (peer.frames.empty() || d.frames.size() == received); ++ms) {
            tick();
        }
        ASSERT_EQ(peer.frames.size(), 1u);
        ASSERT_EQ(d.frames.size(), received + 1);
        EXPECT_EQ(peer.frames.front(), f);
        EXPECT_EQ(d.frames.back(), f);
        EXPECT_TRUE(d.good.back());
    }
    // A frame with a wrong check sequence comes with a bad status; one too
    // long for the device is dropped and said.
    adapter->on_d_frame(Octets(20, 0x55), FrameCheck::Bad);
    adapter->on_d_frame(Octets(301, 0x55), FrameCheck::Good);
    run_ms(10);
    EXPECT_FALSE(d.good.back());
    EXPECT_EQ(d.frames.back(), Octets(20, 0x55));
    EXPECT_TRUE(said({msg::kRxDiscarded}));
    // While the D stream is stopped received frames go nowhere.
    ASSERT_TRUE(vendor(vendor::kStop, vendor::kDStreams, 0));
    const auto dropped = adapter->counters().d_frames_dropped;
    adapter->on_d_frame(Octets(5, 1), FrameCheck::Good);
    EXPECT_EQ(adapter->counters().d_frames_dropped, dropped + 1);
}

// A full D-in queue drops the next frame and says so.
TEST_F(UsbAdapterTest, AFullDInQueueDropsFramesAndSaysSo) {
    make();
    configure();
    // 200 octets make 48 packets: two frames fit in the queue, a third not.
    for (int i = 0; i < 3; ++i) {
        adapter->on_d_frame(Octets(200, static_cast<std::uint8_t>(i)), FrameCheck::Good);
    }
    run_ms(200);
    EXPECT_EQ(d.frames.size(), 2u);
    EXPECT_TRUE(said({msg::kRxOverflow}));
    EXPECT_EQ(adapter->counters().d_frames_dropped, 1u);
}

// -------------------------------------------------------------- the B channels

// Octets both ways on both channels: interleaved B1 first, bit-reversed on
// the pipe, in order and without loss.
TEST_F(UsbAdapterTest, BOctetsCrossBothWaysInterleavedAndBitReversed) {
    make();
    configure();
    activate();
    line->switch_b(BChannel::B1, true);
    line->switch_b(BChannel::B2, true);
    std::array<Octets, kBChannels> down, up;
    for (std::size_t c = 0; c < kBChannels; ++c) {
        for (int i = 0; i < 400; ++i) {
            down[c].push_back(static_cast<std::uint8_t>(i * (c + 3) + 1));
            up[c].push_back(static_cast<std::uint8_t>(i * (c + 5) + 2));
        }
        line->send_b_from_network(static_cast<BChannel>(c), down[c]);
        b_out[c].assign(up[c].begin(), up[c].end());
    }
    run_ms(100);
    // Every packet interleaves: the first in-packet bytes are the reversed
    // first octets of B1 and B2 (once the line has delivered them).
    for (std::size_t c = 0; c < kBChannels; ++c) {
        SCOPED_TRACE(c);
        auto at = std::search(b_in[c].begin(), b_in[c].end(), down[c].begin(), down[c].end());
        EXPECT_NE(at, b_in[c].end());
        auto& got = peer.b_up[c];
        EXPECT_NE(std::search(got.begin(), got.end(), up[c].begin(), up[c].end()), got.end());
    }
    const auto first = std::find_if(b_in_packets.begin(), b_in_packets.end(), [&](const Packet& p) {
        return p.size() >= 2 && p[0] == reverse_bits(down[0][0]);
    });
    ASSERT_NE(first, b_in_packets.end());
    EXPECT_EQ((*first)[1], reverse_bits(down[1][0]));
    EXPECT_EQ(reverse_bits(0x01), 0x80);
    EXPECT_EQ(reverse_bits(0x9F), 0xF9);
    // Idle channels are ones.
    const Packet& idle = b_in_packets.back();
    EXPECT_TRUE(std::all_of(idle.begin(), idle.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

// Rate feedback in byte 0 of the D-in packets follows what waits for the
// line: too little asks for 18, too much for 14, else 16.
TEST_F(UsbAdapterTest, RateFeedbackFollowsTheOutgoingFill) {
    make();
    configure();
    struct Phase {
        const char* name;
        std::size_t preload; // frames of 18 bytes first
        std::size_t size;
        int ms;
        std::uint8_t last;
    };
    const Phase phases[] = {
        {"nothing sent", 0, 0, 5, 18},
        {"18 a frame fills up", 0, 18, 60, 14},
        {"14 a frame drains", 0, 14, 80, 18},
        {"16 a frame from a middle fill", 20, 16, 30, 16},
    };
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.name);
        b_out_sizes.assign(p.preload, 18);
        b_out_size = p.size;
        run_ms(p.ms);
        EXPECT_EQ(d.sizes.back(), p.last);
    }
    // Without the B stream the device wants 16.
    ASSERT_TRUE(vendor(vendor::kStop, vendor::kBStreams, 0));
    run_ms(2);
    EXPECT_EQ(d.sizes.back(), 16);
}

// Loopback sends the line's octets back on the same channel; the host
// still hears them.
TEST_F(UsbAdapterTest, LoopbackReturnsTheLinesOctets) {
    make();
    configure();
    activate();
    line->switch_b(BChannel::B2, true);
    ASSERT_TRUE(vendor(vendor::kLoopback, vendor::kLoopOn, vendor::kLoopIndex));
    b_out[1].assign(40, 0xA5); // dropped in the loop
    Octets down;
    for (int i = 0; i < 80; ++i) {
        down.push_back(static_cast<std::uint8_t>(i));
    }
    line->send_b_from_network(BChannel::B2, down);
    run_ms(30);
    auto& got = peer.b_up[1];
    EXPECT_NE(std::search(got.begin(), got.end(), down.begin(), down.end()), got.end());
    EXPECT_EQ(std::count(got.begin(), got.end(), 0xA5), 0);
    EXPECT_NE(std::search(b_in[1].begin(), b_in[1].end(), down.begin(), down.end()), b_in[1].end());
}

// ------------------------------------------------------------------- faults

// An in-packet missed or repeated: the missed one's data waits and drains
// with 18-byte packets; the repeated one shows the previous packet again.
TEST_F(UsbAdapterTest, IsochronousSlipsSkipOrRepeatAFrame) {
    make();
    configure();
    activate();
    line->switch_b(BChannel::B1, true);
    Octets down;
    for (int i = 0; i < 240; ++i) {
        down.push_back(static_cast<std::uint8_t>(i));
    }
    add_rule("usb.iso.underrun", {40}, "B-in");
    add_rule("usb.iso.overrun", {60}, "B-in");
    const std::size_t before = b_in_packets.size();
    line->send_b_from_network(BChannel::B1, down);
    run_ms(80);
    const std::size_t skipped = before + 39, repeated = before + 59;
    ASSERT_GT(b_in_packets.size(), repeated + 1);
    EXPECT_TRUE(b_in_packets[skipped].empty());
    EXPECT_EQ(b_in_packets[skipped + 1].size(), 18u);
    EXPECT_EQ(b_in_packets[repeated], b_in_packets[repeated - 1]);
    // Apart from the repeated packet, B1 carries the octets in order.
    Octets b1;
    for (std::size_t i = before; i < b_in_packets.size(); ++i) {
        if (i == repeated) {
            continue;
        }
        for (std::size_t k = 0; k < b_in_packets[i].size(); k += 2) {
            b1.push_back(reverse_bits(b_in_packets[i][k]));
        }
    }
    EXPECT_NE(std::search(b1.begin(), b1.end(), down.begin(), down.end()), b1.end())
        << plan.describe();

    // D out: a segment lost or taken twice breaks the frame, said with 0x86.
    for (const char* site : {"usb.iso.underrun", "usb.iso.overrun"}) {
        SCOPED_TRACE(site);
        plan.rules().clear();
        d.messages.clear();
        const auto sent = adapter->counters().d_frames_to_line;
        add_rule(site, {2}, "D-out");
        send_frame(chips::test_support::pattern(12, 1));
        run_ms(10);
        EXPECT_EQ(adapter->counters().d_frames_to_line, sent);
        EXPECT_TRUE(said({msg::kTxError}));
        EXPECT_FALSE(said({msg::kFrame}));
    }
}

// A D-in packet with a bad length loses its message; the next ones pass.
TEST_F(UsbAdapterTest, ADInPacketWithABadLength) {
    make();
    configure();
    run_ms(5); // the layer-1 report of the stream's start
    for (std::uint32_t value : {0u, 3u, 200u}) {
        SCOPED_TRACE(value);
        plan.rules().clear();
        add_rule("usb.din.length", {1}, "", value);
        adapter->start_of_frame(++frame);
        adapter->on_d_frame(Octets{1, 2, 3}, FrameCheck::Good);
        std::array<std::uint8_t, kDPacketMax> din{};
        const auto got = adapter->in(kDIn, frame, din);
        EXPECT_EQ(got.length, std::min<std::size_t>(value, din.size()));
        EXPECT_EQ(adapter->in(kDIn, frame, din).length, 4u); // the second segment
        EXPECT_EQ(din[1], msg::kCommand);
        EXPECT_EQ(din[2], 1);
    }
}

// Surprise removal: the device leaves the line and answers nothing.
TEST_F(UsbAdapterTest, SurpriseRemovalStallsEverything) {
    make();
    configure();
    activate();
    add_rule("usb.removed", {5});
    run_ms(4);
    EXPECT_FALSE(adapter->gone());
    adapter->start_of_frame(++frame);
    EXPECT_TRUE(adapter->gone());
    std::array<std::uint8_t, kBPacketMax> buffer{};
    EXPECT_EQ(adapter->in(kBIn, frame, buffer).handshake, Handshake::Stall);
    EXPECT_EQ(adapter->in(kDIn, frame, buffer).handshake, Handshake::Stall);
    EXPECT_EQ(adapter->out(kBOut, frame, buffer), Handshake::Stall);
    EXPECT_EQ(adapter->out(kDOut, frame, Packet{0xDD}), Handshake::Stall);
    EXPECT_EQ(adapter->control(vendor_out(vendor::kLed, 1, 0), {}).handshake, Handshake::Stall);
    EXPECT_FALSE(adapter->descriptor(1, 0, 0));
    EXPECT_FALSE(adapter->set_configuration(1));
    EXPECT_FALSE(adapter->configured());
    // It is off the line: the point-to-point line takes another terminal.
    Silent probe;
    EXPECT_NO_THROW(line->detach(line->attach(probe)));
    // Frames the network still sends go nowhere.
    adapter->on_d_frame(Octets{1, 2, 3}, FrameCheck::Good);
    EXPECT_EQ(adapter->counters().d_frames_to_host, 0u);
    // The hub sees it gone; plugging it in again does not bring it back.
    EXPECT_FALSE(adapter->connected());
    adapter->plugged();
    EXPECT_FALSE(adapter->descriptor(1, 0, 0));
}

// Pulled out of its port the bus-powered adapter loses everything and
// leaves its line; plugged in again it is back on that line as after
// power-on, and is brought up again from there.
TEST_F(UsbAdapterTest, PulledOutItLeavesItsLineAndComesBackInItsPowerOnState) {
    make();
    configure();
    activate();
    ASSERT_TRUE(vendor(vendor::kLed, vendor::kLedValue, 0x0001)); // B1 on
    ASSERT_TRUE(vendor(vendor::kLed, vendor::kLedValue, 0x0200)); // D flashing
    ASSERT_TRUE(vendor(vendor::kLoopback, vendor::kLoopOn, vendor::kLoopIndex));

    adapter->unplugged();
    EXPECT_TRUE(adapter->connected());
    EXPECT_EQ(adapter->layer1(), TerminalState::F3);
    Silent probe;
    EXPECT_NO_THROW(line->detach(line->attach(probe))) << "still on its line";
    adapter->plugged();
    EXPECT_THROW(line->attach(probe), std::exception) << "not back on its line";
    EXPECT_FALSE(adapter->configured());
    EXPECT_FALSE(adapter->loopback());
    EXPECT_FALSE(adapter->streaming(Stream::B));
    EXPECT_FALSE(adapter->streaming(Stream::D));
    for (Led led : {Led::D, Led::B1, Led::B2}) {
        EXPECT_EQ(adapter->led(led), LedState::Off);
    }

    // Brought up again it reports layer 1 afresh and activates.
    d.messages.clear();
    configure();
    run_ms(2);
    EXPECT_TRUE(std::any_of(d.messages.begin(), d.messages.end(), [](const Packet& m) {
        return m[0] == msg::kState;
    })) << "no layer-1 report after the new start";
    activate();
}

} // namespace
} // namespace orva::models::usb_adapter
