// The V.110 rate adaptation of a B channel against an independent V.110
// peer (orva/models/v110_peer.h), block by block in lockstep as the
// channel runs: characters both ways byte for byte at every user rate and
// character format, frame alignment found, lost after bit errors and
// slips and found again, the channel given up when the peer's alignment
// or readiness does not come, and the first frame on the line octet for
// octet at each rate: idle frames while hunting and disconnect frames.
#include "v110.h"

#include "orva/models/v110_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <ostream>
#include <vector>

namespace isdnorva {
namespace {

using Bytes = std::vector<u8>;
namespace peer = orva::models::v110;

constexpr u8 kChannel = 1;
constexpr u32 kBlock = 32;

// The channel's rings as the block's routines see them.
struct Rings {
    std::deque<Bytes> to_send;
    Bytes sending;
    u32 released = 0;
    bool buffers = true;
    u8 storage[POOLB_DATA_ROOM + 16] = {};
    Bytes received;
    std::vector<u16> handed_up; // the count of each buffer handed up
    int synchronised = 0;
    int lost = 0;
};
Rings* g_rings = nullptr;

void get_down(ORVA100_Context*, v110_block*, v110_buffer* buffer, u8*) {
    if (g_rings->to_send.empty()) {
        *buffer = {0, nullptr};
        return;
    }
    g_rings->sending = g_rings->to_send.front();
    g_rings->to_send.pop_front();
    static u8 empty;
    *buffer = {static_cast<u16>(g_rings->sending.size()),
               g_rings->sending.empty() ? &empty : g_rings->sending.data()};
}
void release_down(ORVA100_Context*, v110_block*, v110_buffer* buffer, u8*) {
    ++g_rings->released;
    *buffer = {0, nullptr};
}
void get_up(ORVA100_Context*, v110_block*, v110_buffer* buffer, u8*) {
    *buffer = {0, g_rings->buffers ? g_rings->storage : nullptr};
}
void put_up(ORVA100_Context*, v110_block*, v110_buffer* buffer, u8*) {
    ASSERT_LE(buffer->count, POOLB_DATA_ROOM);
    g_rings->received.insert(g_rings->received.end(), g_rings->storage,
                             g_rings->storage + buffer->count);
    g_rings->handed_up.push_back(buffer->count);
    *buffer = {0, nullptr};
}
void synchronised(ORVA100_Context*, v110_block*, u8*) {
    ++g_rings->synchronised;
}
void lost(ORVA100_Context*, v110_block*, u8*) {
    ++g_rings->lost;
}

Bytes text(std::size_t n, u8 seed, u16 bits = 8) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<u8>((seed + i * 37 + i / 7) & ((1u << bits) - 1));
    }
    return out;
}

class V110 : public ::testing::Test {
  protected:
    void SetUp() override {
        context = std::make_unique<ORVA100_Context>();
        std::memset(static_cast<void*>(context.get()), 0, sizeof *context);
        context->chan_block[kChannel].fifo_size = kBlock;
        rings = Rings{};
        g_rings = &rings;
    }
    void TearDown() override { g_rings = nullptr; }

    v110_block* b() { return &context->chan_block[kChannel].v110; }

    void open(u16 rate, u16 bits = 8, u16 stop_code = 0, u16 capacity = 64) {
        v110Init(context.get(), kChannel);
        v110_block* block = b();
        static const v110_routines kTest = {release_down, get_down,     get_up,
                                            put_up,       synchronised, lost};
        v110SetRoutines(block, &kTest);
        const v110_config config{rate, bits, 0, stop_code};
        v110Open(block, &config, capacity);
    }

    Bytes transmit() {
        Bytes out(kBlock);
        C541_v110TransmitEntry(context.get(), b(), out.data(), kBlock);
        return out;
    }
    void receive(const Bytes& in) {
        C541_v110ReceiveEntry(context.get(), b(), in.data(), static_cast<u32>(in.size()));
    }
    // Blocks each way through the peer, as the channel runs.
    void run(peer::Peer& p, int blocks) {
        for (int i = 0; i < blocks; ++i) {
            const Bytes out = transmit();
            Bytes back(out.size());
            p.exchange(out, back);
            receive(back);
        }
    }
    // Runs until the peer echoed `n` characters back, or `limit` blocks.
    void run_until_back(peer::Peer& p, std::size_t n, int limit) {
        for (int i = 0; i < limit && rings.received.size() < n; ++i) {
            run(p, 1);
        }
        run(p, 200); // the line idles: the last characters go up
    }

    std::unique_ptr<ORVA100_Context> context;
    Rings rings;
};

// ---------------------------------------------------------------- both ways

struct Format {
    u16 rate;
    u16 bits;
    u16 stop_code;
};

void PrintTo(const Format& f, std::ostream* os) {
    *os << f.rate << "/" << f.bits << "/" << (f.stop_code + 1);
}

class V110Formats : public V110, public ::testing::WithParamInterface<Format> {};

TEST_P(V110Formats, CharactersGoBothWaysByteForByteThroughAnIndependentPeer) {
    const Format f = GetParam();
    open(f.rate, f.bits, f.stop_code);
    peer::Peer p({f.rate, f.bits, f.stop_code + 1, true});
    run(p, 60);
    ASSERT_TRUE(p.synchronised());
    EXPECT_TRUE(p.remote_ready());
    EXPECT_EQ(rings.synchronised, 1);
    EXPECT_EQ(b()->sync_state, 1);

    // More than one downstream buffer, and more than the upstream capacity.
    const Bytes sent = text(150, static_cast<u8>(f.rate / 100), f.bits);
    rings.to_send = {Bytes(sent.begin(), sent.begin() + 70), Bytes(),
                     Bytes(sent.begin() + 70, sent.end())};
    run_until_back(p, sent.size(), 20000);
    EXPECT_EQ(p.received(), sent);
    EXPECT_EQ(rings.received, sent);
    EXPECT_EQ(rings.released, 3u);
    EXPECT_EQ(p.counters().framing_errors, 0u);
    EXPECT_EQ(p.counters().wrong_rate_frames, 0u);
    EXPECT_EQ(p.counters().bad_frames, 0u);
    EXPECT_EQ(rings.lost, 0);
    for (u16 n : rings.handed_up) {
        EXPECT_LE(n, 64);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, V110Formats,
                         ::testing::Values(Format{1200, 8, 0}, Format{2400, 8, 0},
                                           Format{4800, 8, 0}, Format{9600, 8, 0},
                                           Format{14400, 8, 0}, Format{19200, 8, 0},
                                           Format{38400, 8, 0}, Format{1200, 7, 1},
                                           Format{2400, 5, 0}, Format{9600, 7, 1},
                                           Format{38400, 5, 1}));

// ---------------------------------------------------------------- alignment

struct Upset {
    const char* name;
    int corrupt_frames;
    int slip;
    bool hunts_again;
};

void PrintTo(const Upset& u, std::ostream* os) {
    *os << u.name;
}

class V110Upsets : public V110, public ::testing::WithParamInterface<Upset> {};

TEST_P(V110Upsets, AlignmentIsLostAndFoundAgainWithoutGivingTheChannelUp) {
    const Upset u = GetParam();
    for (u16 rate : {2400, 19200, 38400}) {
        SCOPED_TRACE(rate);
        SetUp();
        open(rate);
        peer::Peer p({rate, 8, 1, true});
        run(p, 60);
        ASSERT_EQ(b()->sync_state, 1);
        p.corrupt_frames(u.corrupt_frames);
        p.slip(u.slip);
        bool hunted = false;
        for (int i = 0; i < 400; ++i) {
            run(p, 1);
            hunted = hunted || b()->sync_state == 2;
        }
        EXPECT_EQ(hunted, u.hunts_again);
        EXPECT_EQ(b()->sync_state, 1);
        EXPECT_EQ(rings.lost, 0);
        EXPECT_EQ(rings.synchronised, 1); // told once per call

        // Afterwards characters flow again, byte for byte.
        rings.received.clear();
        const Bytes sent = text(60, 3);
        rings.to_send = {sent};
        run_until_back(p, sent.size(), 20000);
        EXPECT_EQ(rings.received, sent);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, V110Upsets,
                         ::testing::Values(Upset{"ThreeBadFrames", 3, 0, true},
                                           Upset{"TwoBadFramesDoNot", 2, 0, false},
                                           Upset{"OctetDropped", 0, -1, true},
                                           Upset{"OctetRepeated", 0, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(V110, AlignmentNeedsEightZerosBeforeTheNineOnesOfAFrame) {
    // At 4800 bit/s a line octet carries one frame bit in bit 0.
    open(4800);
    auto frame_octets = [](int zeros) {
        Bytes out;
        for (int i = 0; i < zeros; ++i) {
            out.push_back(0xFE);
        }
        for (int bit = 8; bit < 80; ++bit) {
            (void)bit;
            out.push_back(0xFF); // the alignment ones, and ones elsewhere
        }
        return out;
    };
    // All ones before, so that no earlier zeros count.
    Bytes line(40, 0xFF);
    const Bytes seven = frame_octets(7);
    line.insert(line.end(), seven.begin(), seven.end());
    line.resize((line.size() + kBlock - 1) / kBlock * kBlock, 0xFF);
    receive(line);
    EXPECT_EQ(b()->sync_state, 0);
    Bytes good(40, 0xFF);
    const Bytes eight = frame_octets(8);
    good.insert(good.end(), eight.begin(), eight.end());
    good.resize((good.size() + kBlock - 1) / kBlock * kBlock, 0xFF);
    receive(good);
    EXPECT_EQ(b()->sync_state, 1);
}

TEST_F(V110, HuntingGivesTheChannelUpWhenItsBudgetIsSpent) {
    open(9600);
    // 8000 octets a second in blocks of 32: 10 s and 3 s of blocks.
    EXPECT_EQ(b()->hunt_budget, 2500u);
    EXPECT_EQ(b()->rehunt_budget, 750u);
    const Bytes ones(kBlock, 0xFF);
    for (int i = 0; i < 2500; ++i) {
        receive(ones);
    }
    EXPECT_EQ(rings.lost, 0);
    receive(ones);
    EXPECT_EQ(rings.lost, 1);
    EXPECT_EQ(b()->disconnect, 1);
    receive(ones);
    EXPECT_EQ(rings.lost, 1);
}

TEST_F(V110, APeerThatTurnsItsCircuitsOffEndsTheCallAfterTheHeldCharactersWentUp) {
    // 14400 bit/s carries 36 data bits a frame, the others 48: the peer's
    // S OFF is noticed at each.
    for (u16 rate : {u16{9600}, u16{14400}, u16{19200}}) {
        SCOPED_TRACE(rate);
        rings = Rings{};
        open(rate, 8, 0, 2000);
        peer::Peer p({rate, 8, 1, true});
        run(p, 60);
        const Bytes sent = text(20, 9);
        rings.to_send = {sent};
        for (int i = 0; i < 2000 && rings.received.size() < sent.size(); ++i) {
            run(p, 1);
        }
        p.set_ready(false);
        run(p, 20);
        EXPECT_EQ(rings.lost, 1);
        EXPECT_EQ(rings.received, sent);
        // The channel now sends disconnect frames.
        EXPECT_EQ(b()->disconnect, 1);
    }
}

// ---------------------------------------------------------------- the frames on the line

struct Golden {
    const char* name;
    u16 rate;
    bool disconnect;
    Bytes first_frame; // the line octets of the first frame
};

void PrintTo(const Golden& g, std::ostream* os) {
    *os << g.name;
}

class V110Golden : public V110, public ::testing::WithParamInterface<Golden> {};

TEST_P(V110Golden, FramesGoOutOctetForOctet) {
    const Golden g = GetParam();
    open(g.rate);
    b()->disconnect = g.disconnect ? 1 : 0;
    const Bytes out = transmit();
    ASSERT_GE(out.size(), g.first_frame.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(g.first_frame.size())),
              g.first_frame);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, V110Golden,
    ::testing::Values(
        Golden{"Disconnect38400",
               38400,
               true,
               {0x00, 0x81, 0x01, 0x81, 0x81, 0xFD, 0x81, 0x01, 0x81, 0x81, 0x00, 0x81}},
        // Hunting: S and X 1, data idle (1); the E group is 0xFD, at 14400 0xFB.
        Golden{"Idle38400",
               38400,
               false,
               {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF}},
        Golden{"Idle19200",
               19200,
               false,
               {0xF0, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD, 0xFF}},
        Golden{"Idle14400",
               14400,
               false,
               {0xF0, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0xFF}},
        Golden{"Idle9600", 9600, false, {0xFC, 0xFC, 0xFC, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFD, 0xFF}},
        // One frame bit per octet: 0xFE a 0, 0xFF a 1; E1-E3 at 4800 are 0 1 1.
        Golden{"Disconnect4800",
               4800,
               true,
               {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFF, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE,
                0xFE, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

// The data positions of the frames sent for one character.
std::vector<int> data_bits_sent(const Bytes& line, u16 per, bool fill) {
    std::vector<int> bits;
    int position = 1;
    for (u8 octet : line) {
        for (u16 i = 0; i < per; ++i, position = position % 80 + 1) {
            const int row = (position - 1) / 8, col = (position - 1) % 8;
            if (row == 0 || row == 5 || col == 0 || col == 7) {
                continue;
            }
            const int d = (row < 5 ? (row - 1) * 6 : 24 + (row - 6) * 6) + col;
            static const int kFill[] = {11, 12, 15, 16, 19, 20, 35, 36, 39, 40, 43, 44};
            if (fill && std::find(std::begin(kFill), std::end(kFill), d) != std::end(kFill)) {
                continue;
            }
            bits.push_back(octet >> i & 1);
        }
    }
    return bits;
}

TEST_F(V110, ACharacterTakesItsStartBitsItsBitsLowestFirstAndItsStopBits) {
    struct Case {
        u16 rate, bits, stop_code, repeat;
    };
    for (const Case c : {Case{4800, 8, 0, 1}, Case{2400, 8, 0, 2}, Case{1200, 8, 0, 4},
                         Case{9600, 5, 1, 1}, Case{14400, 7, 0, 1}}) {
        SCOPED_TRACE(c.rate);
        SetUp();
        open(c.rate, c.bits, c.stop_code);
        b()->sync_state = 1;
        b()->tx_enabled = 1;
        const u8 character = 0xA5;
        rings.to_send = {Bytes{character}};
        Bytes line;
        for (int i = 0; i < 6; ++i) {
            const Bytes block = transmit();
            line.insert(line.end(), block.begin(), block.end());
        }
        std::vector<int> expected;
        auto put = [&](int bit) { expected.insert(expected.end(), c.repeat, bit); };
        put(0);
        for (u16 i = 0; i < c.bits; ++i) {
            put(character >> i & 1);
        }
        for (u16 i = 0; i <= c.stop_code; ++i) {
            put(1);
        }
        const auto rate = v110_rate_of(c.rate);
        const std::vector<int> sent = data_bits_sent(line, rate->bits_per_octet, c.rate == 14400);
        ASSERT_GE(sent.size(), expected.size() + 8);
        EXPECT_EQ(std::vector<int>(sent.begin(), sent.begin() + static_cast<long>(expected.size())),
                  expected);
        // Then the line idles.
        EXPECT_EQ(std::count(sent.begin() + static_cast<long>(expected.size()), sent.end(), 0), 0);
    }
}

// ---------------------------------------------------------------- outside input

TEST_F(V110, AConfigurationOutsideTheTablesIsTakenSafely) {
    // No rate of the table: all ones out, nothing in.
    open(7200);
    EXPECT_EQ(transmit(), Bytes(kBlock, 0xFF));
    receive(Bytes(kBlock, 0x00));
    EXPECT_EQ(rings.synchronised + rings.lost, 0);
    // Bits per character and stop bits out of range: 8 bits, one stop bit;
    // an upstream capacity above the buffer's room: the room.
    open(9600, 99, 7, 0xFFFF);
    EXPECT_EQ(b()->char_bits, 8);
    EXPECT_EQ(b()->stop_bits, 1);
    EXPECT_EQ(b()->upstream_capacity, POOLB_DATA_ROOM);
}

// The USB adapter's stream hands the channel 144 octets at a time, more
// than the 128 of a FIFO block: both ways the octets are taken in blocks of
// at most 128, and the characters come through whole and in order.
TEST_F(V110, StreamsOfMoreThanOneBlockAreTakenInBlocks) {
    constexpr u32 kStream = 144;
    open(38400);
    peer::Peer p({38400, 8, 1, false});
    const Bytes up = text(300, 5), down = text(200, 9);
    for (int i = 0;
         i < 2000 && (rings.received.size() < up.size() || p.received().size() < down.size());
         ++i) {
        if (i == 60) { // both sides in step
            p.send(up);
            rings.to_send = {down};
        }
        Bytes out(kStream + 1, 0xA5);
        C541_v110TransmitEntry(context.get(), b(), out.data(), kStream);
        ASSERT_EQ(out[kStream], 0xA5) << "written past the stream";
        EXPECT_LE(b()->tx_block_size, V110_BLOCK_MAX);
        Bytes back(kStream);
        p.exchange(Bytes(out.begin(), out.begin() + kStream), back);
        receive(back);
        EXPECT_LE(b()->rx_block_size, V110_BLOCK_MAX);
    }
    EXPECT_EQ(rings.received, up);
    EXPECT_EQ(p.received(), down);
    EXPECT_EQ(p.counters().bad_frames, 0u);
    EXPECT_EQ(p.counters().framing_errors, 0u);
    EXPECT_EQ(rings.lost, 0);
}

TEST_F(V110, CharactersWithoutAReceiveBufferAreCounted) {
    open(38400);
    peer::Peer p({38400, 8, 1, false});
    run(p, 60);
    rings.buffers = false;
    b()->upstream = {0, nullptr};
    p.send(text(25, 1));
    run(p, 100);
    EXPECT_EQ(b()->lost_chars, 25u);
    EXPECT_TRUE(rings.received.empty());
}

} // namespace
} // namespace isdnorva
