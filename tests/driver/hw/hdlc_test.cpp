// The software HDLC framer of the B channels against the model toolkit's
// independent HDLC framer (orva/models/hdlc.h): seeded random frames both
// ways, with the stream shifted by every bit count so that each frame is
// met at every bit alignment; aborts, check-sequence errors, idle fill and
// frames longer than the receive buffer; the encoder's exact bits and idle
// phase; the receive ring and frame table at their limits; and the channel
// calls without a channel or without memory.
#include "hdlc.h"

#include "orva/kernel/kernel.h"
#include "orva/models/hdlc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace isdnorva {
namespace {

namespace model = orva::models::hdlc;
using Bytes = std::vector<u8>;

constexpr ULONG kTag = orva::kernel::make_tag("Wdm ");

model::Config model_config(model::Fcs fcs = model::Fcs::Crc16) {
    model::Config config;
    config.order = model::BitOrder::LsbFirst;
    config.fcs = fcs;
    config.max_frame_octets = 65536;
    return config;
}

// The stream after `shift` one bits (idle line before it); the last byte
// is completed with ones.
Bytes shifted(const Bytes& line, unsigned shift) {
    if (shift == 0) {
        return line;
    }
    Bytes out;
    unsigned carry = (1u << shift) - 1;
    for (u8 octet : line) {
        const unsigned bits = carry | (static_cast<unsigned>(octet) << shift);
        out.push_back(static_cast<u8>(bits));
        carry = bits >> 8;
    }
    out.push_back(static_cast<u8>(carry | (0xFFu << shift)));
    return out;
}

std::string bits_of(const Bytes& line) {
    std::string out;
    for (u8 octet : line) {
        for (int i = 0; i < 8; ++i) {
            out += ((octet >> i) & 1) ? '1' : '0';
        }
    }
    return out;
}

// Frames whose bytes lean towards runs of ones, so that stuffing, and
// flag and abort look-alikes, are frequent.
std::vector<Bytes> random_frames(std::mt19937& random, int count, int longest) {
    static const u8 kOnesHeavy[] = {0xFF, 0x7E, 0x3F, 0xFC, 0xF8, 0x1F, 0xFE, 0x7F};
    std::vector<Bytes> frames;
    for (int i = 0; i < count; ++i) {
        const int length = 1 + static_cast<int>(random() % (random() % 4 == 0 ? longest : 40));
        Bytes frame(static_cast<std::size_t>(length));
        for (u8& octet : frame) {
            octet = random() % 3 == 0 ? kOnesHeavy[random() % 8] : static_cast<u8>(random());
        }
        frames.push_back(frame);
    }
    return frames;
}

class SoftwareHdlc : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(HDLC_Open(&channel, nullptr), HDLC_OK); }
    void TearDown() override {
        HDLC_Close(channel);
        EXPECT_EQ(kernel.pool().blocks_in_use(), 0u) << kernel.pool().leak_report(nullptr);
    }

    // The frame in pieces of random sizes, the first opening it and the
    // last closing it, each piece's encoding handed out before the next.
    void send(const Bytes& frame, std::mt19937& random, Bytes& line) {
        std::size_t at = 0;
        do {
            u16 n = static_cast<u16>(std::min<std::size_t>(frame.size() - at, 1 + random() % 64));
            const u8 flags = static_cast<u8>((at == 0 ? HDLC_FRAME_START : 0) |
                                             (at + n == frame.size() ? HDLC_FRAME_END : 0));
            ASSERT_EQ(HDLC_Put_Tx_Bytes(channel, frame.data() + at, &n, flags), HDLC_OK);
            at += n;
            take_encoded(line);
        } while (at < frame.size());
    }

    // Everything encoded, in one piece (what the callers offer room for).
    void take_encoded(Bytes& line, u16 room = 0xFFFF) {
        u8* data = nullptr;
        const u8 result = HDLC_Get_Tx_Bytes(channel, &data, &room);
        if (result == HDLC_IDLE) {
            return;
        }
        ASSERT_EQ(result, HDLC_FULL);
        line.insert(line.end(), data, data + room);
    }

    // Idle flags, continuing the stream's bit phase.
    void take_idle(Bytes& line, u16 room) {
        u8* data = nullptr;
        ASSERT_EQ(HDLC_Get_Tx_Bytes(channel, &data, &room), HDLC_IDLE);
        line.insert(line.end(), data, data + room);
    }

    // The line in chunks of random sizes, the waiting frames taken after
    // each; a frame is returned without its check sequence, whose two
    // bytes its length counts.
    std::vector<Bytes> receive(const Bytes& line, std::mt19937& random) {
        std::vector<Bytes> frames;
        std::size_t at = 0;
        while (at < line.size()) {
            u16 n = static_cast<u16>(std::min<std::size_t>(line.size() - at, 1 + random() % 300));
            EXPECT_EQ(HDLC_Put_Rx_Bytes(channel, line.data() + at, &n), HDLC_OK);
            at += n;
            take_frames(frames);
        }
        return frames;
    }

    void take_frames(std::vector<Bytes>& frames) {
        u16 length = 0;
        u8 status = 0;
        while (HDLC_Get_Rx_Info(channel, &length, &status)) {
            EXPECT_EQ(status, HDLC_RX_RECEIVING | HDLC_RX_CLOSED);
            EXPECT_GE(length, 3);
            EXPECT_LE(length, static_cast<u16>(HDLC_RX_BUFFER_SIZE));
            Bytes frame(length);
            u16 room = static_cast<u16>(length - 1);
            EXPECT_EQ(HDLC_Get_Rx_Frame(channel, frame.data(), &room), HDLC_FULL) << "too small";
            room = length;
            EXPECT_EQ(HDLC_Get_Rx_Frame(channel, frame.data(), &room), HDLC_OK);
            EXPECT_EQ(room, length);
            EXPECT_EQ(model::fcs16(model::kFcsInitial, frame), model::kFcsGood);
            frame.resize(length - 2u);
            frames.push_back(frame);
        }
    }

    std::vector<Bytes> receive_all(const Bytes& line) {
        std::mt19937 random(7);
        return receive(line, random);
    }

    orva::kernel::Kernel kernel;
    HDLC_Channel* channel = nullptr;
};

// ------------------------------------------------------------ both ways

TEST_F(SoftwareHdlc, EncodedFramesDecodeInTheModelAtEveryBitAlignment) {
    std::mt19937 random(2511);
    const std::vector<Bytes> frames = random_frames(random, 200, 600);
    Bytes line;
    bool phases[8] = {};
    for (const Bytes& frame : frames) {
        phases[channel->tx_bit_count] = true;
        send(frame, random, line);
        if (random() % 3 == 0) {
            take_idle(line, static_cast<u16>(1 + random() % 4));
        }
    }
    take_idle(line, 2);
    for (bool seen : phases) {
        EXPECT_TRUE(seen) << "every bit phase at a frame's start";
    }

    for (unsigned shift = 0; shift < 8; ++shift) {
        std::vector<Bytes> decoded;
        model::Decoder decoder(
            model_config(), [&](std::span<const u8> octets, model::FrameStatus s) {
                EXPECT_EQ(s, model::FrameStatus::Good) << model::frame_status_name(s);
                decoded.emplace_back(octets.begin(), octets.end());
            });
        decoder.push(shifted(line, shift));
        EXPECT_EQ(decoded, frames) << "shift " << shift;
    }
}

TEST_F(SoftwareHdlc, ModelFramesDecodeAtEveryBitAlignment) {
    std::mt19937 random(2512);
    const std::vector<Bytes> frames = random_frames(random, 200, 1500);
    model::Encoder encoder(model_config());
    Bytes line;
    for (const Bytes& frame : frames) {
        encoder.frame(frame);
        // Flags between some frames, continued bit for bit.
        Bytes out(encoder.pending() + random() % 3);
        encoder.read(out);
        line.insert(line.end(), out.begin(), out.end());
    }
    const Bytes tail = encoder.take();
    line.insert(line.end(), tail.begin(), tail.end());
    line.push_back(model::kFlag);

    for (unsigned shift = 0; shift < 8; ++shift) {
        HDLC_Rx_Reset(channel);
        EXPECT_EQ(receive(shifted(line, shift), random), frames) << "shift " << shift;
        EXPECT_EQ(channel->rx_bad_frames, 0) << "shift " << shift;
    }
}

// ------------------------------------------------------------ receive

// Frames that must not arrive, each followed by a good one that must; the
// check sequence of a bad frame is sent as data with the model's check
// sequence off.
TEST_F(SoftwareHdlc, AbortsBadCheckSequencesAndShortFramesAreDroppedAndCounted) {
    const Bytes good = {0x01, 0x73, 0xFF, 0x7E, 0x00};
    struct Case {
        const char* name;
        void (*bad)(model::Encoder& with_fcs, model::Encoder& no_fcs, Bytes& line);
        u8 bad_frames;
    };
    const Case cases[] = {
        {"aborted after bytes",
         [](model::Encoder& e, model::Encoder&, Bytes& line) {
             e.open();
             e.data(Bytes{0x11, 0x22, 0x33, 0x44});
             e.abort();
             // The whole octets (the abort's last bits stay behind), then
             // ones and junk without a flag while the receiver hunts.
             Bytes out(e.pending());
             e.read(out);
             line.insert(line.end(), out.begin(), out.end());
             line.insert(line.end(), {0xFF, 0xFF, 0x55, 0xAA, 0x00, 0x0F});
         },
         0},
        {"bad check sequence",
         [](model::Encoder&, model::Encoder& n, Bytes& line) {
             n.frame(Bytes{0x11, 0x22, 0x33, 0x12, 0x34});
             const Bytes out = n.take();
             line.insert(line.end(), out.begin(), out.end());
         },
         1},
        {"two bytes between flags",
         [](model::Encoder&, model::Encoder& n, Bytes& line) {
             n.frame(Bytes{0x11, 0x22});
             const Bytes out = n.take();
             line.insert(line.end(), out.begin(), out.end());
         },
         0},
        {"not ending on a byte boundary",
         [](model::Encoder&, model::Encoder&, Bytes& line) {
             // Flag, 0x10 0x20 0x30 and the bits 101, two flags, five ones.
             line.insert(line.end(), {0x7E, 0x10, 0x20, 0x30, 0xF5, 0xF3, 0xFB});
         },
         1},
        {"mark idle after a flag",
         [](model::Encoder&, model::Encoder&, Bytes& line) {
             line.insert(line.end(), {0x7E, 0xFF, 0xFF, 0xFF, 0xFF});
         },
         0},
    };
    for (const Case& c : cases) {
        HDLC_Rx_Reset(channel);
        model::Encoder with_fcs(model_config());
        model::Encoder no_fcs(model_config(model::Fcs::None));
        Bytes line = {model::kFlag};
        c.bad(with_fcs, no_fcs, line);
        u16 n = static_cast<u16>(line.size());
        HDLC_Put_Rx_Bytes(channel, line.data(), &n);
        EXPECT_EQ(channel->rx_bad_frames, c.bad_frames) << c.name;
        EXPECT_EQ(channel->rx_waiting, 0) << c.name;

        with_fcs.reset();
        with_fcs.frame(good);
        line = with_fcs.take();
        line.push_back(model::kFlag);
        EXPECT_EQ(receive_all(line), std::vector<Bytes>{good}) << c.name;
        EXPECT_EQ(channel->rx_bad_frames, 0) << c.name;
    }
}

// Streams an independent framer read differently, as bytes on the line
// (least significant bit first), and the frames (check sequence included)
// each must give.
TEST_F(SoftwareHdlc, StreamsGiveTheFramesAnIndependentFramerFinds) {
    const Bytes frame = {0x11, 0x22, 0x33, 0x44, 0xAD, 0x0D};
    Bytes ten_bad = {0x7E};
    for (int i = 0; i < 10; ++i) {
        ten_bad.insert(ten_bad.end(), {0x55, 0x66, 0x77, 0x00, 0x00, 0x7E});
    }
    ten_bad.insert(ten_bad.end(), frame.begin(), frame.end());
    ten_bad.insert(ten_bad.end(), {0x7E, 0x7E});
    struct Case {
        const char* name;
        Bytes line;
        std::vector<Bytes> frames;
    };
    const Case cases[] = {
        {"seven ones after a flag abort what follows up to the next flag",
         {0x7E, 0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44, 0xAD, 0x0D, 0x7E, 0x7E},
         {}},
        {"the frame right after a short abort",
         {0x7E, 0xFC, 0xFD, 0x22, 0x44, 0x66, 0x88, 0x5A, 0x1B, 0xFC, 0xFC, 0xFE},
         {frame}},
        {"the flag that ends the tenth bad frame opens the next", ten_bad, {frame}},
        // A flag ends at bit 3 of 0xF7 and four ones follow; the same byte
        // again brings the seventh one. What follows up to the next flag
        // (0x0F 0x12 0x34 and its check sequence, four bits in) is no frame.
        {"a byte that completes a flag and then, again, aborts",
         {0xE0, 0xF7, 0xF7, 0x20, 0x41, 0xD3, 0xD8, 0xE5, 0x17, 0x21, 0x32, 0x43, 0xD4, 0xDA, 0xE0,
          0xF7},
         {frame}},
        // A byte one bit off the flag byte that a run of flags repeats is no
        // flag of the run: its seven ones abort.
        {"seven ones right after a run of flags abort what follows",
         {0x7E, 0x7E, 0x7F, 0x11, 0x22, 0x33, 0x44, 0xAD, 0x0D, 0x7E, 0x7E},
         {}},
        {"a stray one bit before the closing flag",
         {0x7E, 0x11, 0x22, 0x0F, 0xF1, 0xE1, 0xFB, 0xF9, 0xFD},
         {}},
    };
    for (const Case& c : cases) {
        HDLC_Rx_Reset(channel);
        u16 n = static_cast<u16>(c.line.size());
        ASSERT_EQ(HDLC_Put_Rx_Bytes(channel, c.line.data(), &n), HDLC_OK) << c.name;
        std::vector<Bytes> got;
        u16 length = 0;
        u8 status = 0;
        while (HDLC_Get_Rx_Info(channel, &length, &status)) {
            Bytes taken(length);
            u16 room = length;
            ASSERT_EQ(HDLC_Get_Rx_Frame(channel, taken.data(), &room), HDLC_OK) << c.name;
            got.push_back(taken);
        }
        EXPECT_EQ(got, c.frames) << c.name;
    }
}

TEST_F(SoftwareHdlc, AGoodFrameWaitsWithItsCheckSequenceAndStatusClosed) {
    model::Encoder encoder(model_config());
    const Bytes frame = {0x02, 0x01, 0x7F};
    encoder.frame(frame);
    const Bytes line = encoder.take();
    u16 n = static_cast<u16>(line.size());
    ASSERT_EQ(HDLC_Put_Rx_Bytes(channel, line.data(), &n), HDLC_OK);
    u16 length = 0;
    u8 status = 0;
    ASSERT_TRUE(HDLC_Get_Rx_Info(channel, &length, &status));
    EXPECT_EQ(length, frame.size() + 2);
    EXPECT_EQ(status, 3);
    u16 room = 100;
    EXPECT_EQ(HDLC_Get_Rx_Frame(channel, nullptr, &room), HDLC_OK) << "dropped unread";
    EXPECT_EQ(room, 0);
    EXPECT_FALSE(HDLC_Get_Rx_Info(channel, &length, &status));
    EXPECT_EQ(HDLC_Get_Rx_Frame(channel, nullptr, &room), HDLC_FULL);
    // A drop needs no room.
    ASSERT_EQ(HDLC_Put_Rx_Bytes(channel, line.data(), &n), HDLC_OK);
    room = 0;
    EXPECT_EQ(HDLC_Get_Rx_Frame(channel, nullptr, &room), HDLC_OK) << "dropped with room 0";
    EXPECT_FALSE(HDLC_Get_Rx_Info(channel, &length, &status));
}

// The frames of `count` good ones, each of `length` bytes numbered in its
// first byte.
Bytes numbered_frames(int count, std::size_t length, std::vector<Bytes>& frames) {
    model::Encoder encoder(model_config());
    for (int i = 0; i < count; ++i) {
        Bytes frame(length, static_cast<u8>(0xA5 ^ i));
        frame[0] = static_cast<u8>(i);
        frames.push_back(frame);
        encoder.frame(frame);
    }
    Bytes line = encoder.take();
    line.push_back(model::kFlag);
    return line;
}

void put(HDLC_Channel* channel, const Bytes& line) {
    for (std::size_t at = 0; at < line.size(); at += 1000) {
        u16 n = static_cast<u16>(std::min<std::size_t>(1000, line.size() - at));
        HDLC_Put_Rx_Bytes(channel, line.data() + at, &n);
    }
}

TEST_F(SoftwareHdlc, TheFrameTableAndTheRingKeepTheFramesTheyCan) {
    struct Case {
        const char* name;
        int count;
        std::size_t length;
        std::size_t first_kept; // the oldest frames give way to a full ring
        std::size_t kept;
    };
    const Case cases[] = {
        {"79 of 85 small frames wait", 85, 4, 0, 79},
        {"the ring drops the oldest", 12, 1000, 8, 4},
        {"a frame filling the ring", 3, HDLC_RX_BUFFER_SIZE - 2, 2, 1},
    };
    for (const Case& c : cases) {
        HDLC_Rx_Reset(channel);
        std::vector<Bytes> sent;
        put(channel, numbered_frames(c.count, c.length, sent));
        std::vector<Bytes> taken;
        take_frames(taken);
        EXPECT_EQ(taken, std::vector<Bytes>(
                             sent.begin() + static_cast<std::ptrdiff_t>(c.first_kept),
                             sent.begin() + static_cast<std::ptrdiff_t>(c.first_kept + c.kept)))
            << c.name;
        // The table and ring still work.
        std::vector<Bytes> more;
        EXPECT_EQ(receive_all(numbered_frames(2, 300, more)), more) << c.name;
    }
}

// A frame longer than the receive buffer would overwrite itself in the
// ring: it is dropped whole and counted as bad, and the next frame comes;
// so too, at every bit alignment, one of zero bytes (no bit stuffed in
// it) that starts behind a frame taken before and wraps.
TEST_F(SoftwareHdlc, AFrameBeyondTheBufferIsDroppedWhole) {
    const std::size_t limit = HDLC_RX_BUFFER_SIZE;
    struct Case {
        std::size_t length;
        std::size_t after; // the length of a frame received and taken before
        unsigned step;     // byte i of the frame is i * step
    };
    const Case cases[] = {
        {limit + 1, 0, 13}, {limit + 600, 0, 13}, {3 * limit, 0, 13}, {limit + 1, 100, 0}};
    for (const Case& c : cases) {
        model::Encoder encoder(model_config());
        Bytes over(c.length - 2); // and the check sequence
        for (std::size_t i = 0; i < over.size(); ++i) {
            over[i] = static_cast<u8>(i * c.step);
        }
        encoder.frame(over);
        Bytes line = encoder.take();
        line.push_back(model::kFlag);
        for (unsigned shift = 0; shift < 8; ++shift) {
            SCOPED_TRACE(testing::Message()
                         << c.length << " after " << c.after << " shift " << shift);
            HDLC_Rx_Reset(channel);
            if (c.after != 0) {
                std::vector<Bytes> before;
                EXPECT_EQ(receive_all(numbered_frames(1, c.after - 2, before)), before);
            }
            put(channel, shifted(line, shift));
            EXPECT_EQ(channel->rx_bad_frames, 1);
            EXPECT_EQ(channel->rx_waiting, 0);

            const Bytes next = {0x09, 0x08, 0x07, 0x06};
            model::Encoder again(model_config());
            again.frame(next);
            Bytes next_line = again.take();
            next_line.push_back(model::kFlag);
            EXPECT_EQ(receive_all(next_line), std::vector<Bytes>{next});
        }
    }
}

TEST_F(SoftwareHdlc, TenBadFramesInARowDropEveryWaitingFrame) {
    for (int bad : {9, 10}) {
        HDLC_Rx_Reset(channel);
        std::vector<Bytes> good;
        put(channel, numbered_frames(3, 5, good));
        model::Encoder no_fcs(model_config(model::Fcs::None));
        for (int i = 0; i < bad; ++i) {
            no_fcs.frame(Bytes{0x01, 0x02, 0x03, static_cast<u8>(i)});
        }
        Bytes line = no_fcs.take();
        line.push_back(model::kFlag);
        put(channel, line);
        std::vector<Bytes> taken;
        take_frames(taken);
        EXPECT_EQ(taken.size(), bad < 10 ? good.size() : 0u) << bad;
    }
}

// ------------------------------------------------------------ transmit

TEST_F(SoftwareHdlc, OneByteFrameIsSentBitForBit) {
    const u8 ff = 0xFF;
    u16 n = 1;
    ASSERT_EQ(HDLC_Put_Tx_Bytes(channel, &ff, &n, HDLC_FRAME_START | HDLC_FRAME_END), HDLC_OK);
    Bytes line;
    take_encoded(line);
    take_idle(line, 1);
    // Flags, 0xFF stuffed, its check sequence 0xFF00 low byte first
    // (stuffed), flags; then the idle flag's first bits.
    const std::string flag = "01111110";
    const std::string expected = flag + flag + "111110111" + "00000000" + "111110111" + flag + flag;
    EXPECT_EQ(bits_of(line).substr(0, expected.size()), expected);
    EXPECT_EQ(bits_of(line).substr(expected.size()), flag.substr(0, 8 - expected.size() % 8));
}

TEST_F(SoftwareHdlc, CloseWithoutBytesSendsFlagsOnly) {
    u16 n = 0;
    ASSERT_EQ(HDLC_Put_Tx_Bytes(channel, nullptr, &n, HDLC_FRAME_END), HDLC_OK);
    Bytes line;
    take_encoded(line);
    EXPECT_EQ(line, (Bytes{0x7E, 0x7E}));
}

TEST_F(SoftwareHdlc, IdleFlagsKeepTheBitPhase) {
    // Three 0x1F take nine bits each: after two flags, three bits wait.
    const Bytes start = {0x1F, 0x1F, 0x1F};
    u16 n = 3;
    ASSERT_EQ(HDLC_Put_Tx_Bytes(channel, start.data(), &n, HDLC_FRAME_START), HDLC_OK);
    ASSERT_EQ(channel->tx_bit_count, 3);
    const u8 pending = static_cast<u8>(channel->tx_bits >> 5);
    Bytes line;
    take_encoded(line);
    EXPECT_EQ(line.size(), 5u);

    u8* idle = nullptr;
    u16 room = 2000;
    ASSERT_EQ(HDLC_Get_Tx_Bytes(channel, &idle, &room), HDLC_IDLE);
    ASSERT_EQ(room, HDLC_IDLE_BUFFER_SIZE);
    EXPECT_EQ(idle[0], static_cast<u8>(pending | (0x7E << 3)));
    const u8 rotated = static_cast<u8>((0x7E >> 5) | (0x7E << 3));
    EXPECT_EQ(Bytes(idle + 1, idle + room), Bytes(room - 1u, rotated));
    line.insert(line.end(), idle, idle + room);

    // A frame after the idle flags follows them seamlessly.
    const Bytes frame = {0x41, 0x42, 0xFF, 0x43};
    std::mt19937 random(3);
    send(frame, random, line);
    take_idle(line, 1);
    std::vector<Bytes> decoded;
    model::Decoder decoder(model_config(), [&](std::span<const u8> octets, model::FrameStatus s) {
        if (s == model::FrameStatus::Good) {
            decoded.emplace_back(octets.begin(), octets.end());
        }
    });
    decoder.push(line);
    EXPECT_EQ(decoded, std::vector<Bytes>{frame});
}

// A frame larger than the transmit buffer goes in pieces: the encoder
// stops nearly full and says how much it took, the caller hands out what
// was encoded (here also in pieces smaller than it) and gives the rest;
// the room routine hears when the encoder may take bytes again.
u32 g_room_calls = 0;
void count_room(u32 argument) {
    EXPECT_EQ(argument, 0u);
    ++g_room_calls;
}

TEST_F(SoftwareHdlc, AFrameLargerThanTheBufferGoesInPieces) {
    HDLC_Close(channel);
    ASSERT_EQ(HDLC_Open(&channel, count_room), HDLC_OK);
    g_room_calls = 0;
    Bytes frame(3 * HDLC_TX_BUFFER_SIZE);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<u8>(i * 7 ^ (i >> 5));
    }
    Bytes line;
    std::size_t at = 0;
    int stops = 0;
    while (true) {
        u16 n = static_cast<u16>(frame.size() - at);
        const u8 flags = static_cast<u8>((at == 0 ? HDLC_FRAME_START : 0) | HDLC_FRAME_END);
        const u8 result = HDLC_Put_Tx_Bytes(channel, frame.data() + at, &n, flags);
        at += n;
        if (result == HDLC_OK) {
            break;
        }
        ASSERT_EQ(result, HDLC_FULL);
        ASSERT_GT(n, 0);
        ++stops;
        // Nearly full: nothing more is taken until it was handed out.
        u16 none = 1;
        EXPECT_EQ(HDLC_Put_Tx_Bytes(channel, frame.data() + at, &none, 0), HDLC_FULL);
        EXPECT_EQ(none, 0);
        u8* data = nullptr;
        u8 got;
        do {
            u16 room = 1000;
            got = HDLC_Get_Tx_Bytes(channel, &data, &room);
            ASSERT_NE(got, HDLC_IDLE);
            line.insert(line.end(), data, data + room);
        } while (got == HDLC_OK);
    }
    EXPECT_GE(stops, 3);
    take_encoded(line);
    EXPECT_GE(g_room_calls, 1u);
    take_idle(line, 1);

    std::vector<Bytes> decoded;
    model::Decoder decoder(model_config(), [&](std::span<const u8> octets, model::FrameStatus s) {
        EXPECT_EQ(s, model::FrameStatus::Good);
        decoded.emplace_back(octets.begin(), octets.end());
    });
    decoder.push(line);
    EXPECT_EQ(decoded, std::vector<Bytes>{frame});
}

// ------------------------------------------------------------ channel

TEST_F(SoftwareHdlc, CallsWithoutAChannelChangeNothing) {
    u8 byte = 0;
    u8* data = &byte;
    u16 count = 5;
    EXPECT_EQ(HDLC_Put_Tx_Bytes(nullptr, &byte, &count, 3), HDLC_NOT_OPEN);
    count = 5;
    EXPECT_EQ(HDLC_Get_Tx_Bytes(nullptr, &data, &count), HDLC_NOT_OPEN);
    EXPECT_EQ(count, 0);
    count = 1;
    EXPECT_EQ(HDLC_Put_Rx_Bytes(nullptr, &byte, &count), HDLC_NOT_OPEN);
    u8 status = 9;
    EXPECT_FALSE(HDLC_Get_Rx_Info(nullptr, &count, &status));
    EXPECT_EQ(status, 0);
    count = 5;
    EXPECT_EQ(HDLC_Get_Rx_Frame(nullptr, &byte, &count), HDLC_NOT_OPEN);
    EXPECT_EQ(count, 0);
    HDLC_Close(nullptr);
}

TEST_F(SoftwareHdlc, AnOpenWithoutMemoryFreesWhatItTook) {
    struct Case {
        std::uint64_t failing; // allocations before the one that fails
        u8 result;
    };
    const Case cases[] = {{0, HDLC_NO_CHANNEL_RECORD},
                          {1, HDLC_NO_TX_BUFFER},
                          {2, HDLC_NO_TX_BUFFER},
                          {3, HDLC_NO_RX_BUFFER}};
    for (const Case& c : cases) {
        const std::size_t before = kernel.pool().blocks_in_use();
        kernel.pool().inject({kTag, c.failing, 1});
        HDLC_Channel* failed = channel;
        EXPECT_EQ(HDLC_Open(&failed, nullptr), c.result) << c.failing;
        kernel.pool().clear_faults();
        EXPECT_EQ(failed, nullptr);
        EXPECT_EQ(kernel.pool().blocks_in_use(), before) << c.failing;
    }
}

} // namespace
} // namespace isdnorva
