// The HDLC bit framer against the worked examples of ITU-T X.25 and
// RFC 1662, bit for bit on the line, and in round trips of random frames at
// every bit alignment.
#include "orva/models/hdlc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace orva::models::hdlc {
namespace {

// The line octets as the bits they send, first bit first.
std::string bits_of(const Octets& line, BitOrder order) {
    // The order decides which end of an octet goes first: 0x03 gives 11000000 with LsbFirst and
    // 00000011 with MsbFirst.
    std::string out;
    for (std::uint8_t octet : line) {
        for (int i = 0; i < 8; ++i) {
            const int bit = order == BitOrder::LsbFirst ? i : 7 - i;
            out += ((octet >> bit) & 1) ? '1' : '0';
        }
    }
    return out;
}

// Bits back into line octets; a last partial octet is filled with ones.
Octets octets_of(const std::string& bits, BitOrder order) {
    // The inverse of bits_of. The length is rounded up, so 9 bits make 2 octets, the second with
    // one real bit and seven ones.
    Octets out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < out.size() * 8; ++i) {
        const bool one = i >= bits.size() || bits[i] == '1';
        const int bit = order == BitOrder::LsbFirst ? int(i % 8) : 7 - int(i % 8);
        if (one) {
            out[i / 8] |= static_cast<std::uint8_t>(1u << bit);
        }
    }
    return out;
}

// Equality covers octets and status, so a whole list of results can be compared with the expected
// one at once.
struct Received {
    Octets octets;
    FrameStatus status;
    bool operator==(const Received&) const = default;
};

// The decoder's callback holds a pointer to this object, so a Collector must stay where it was
// made and not be copied or moved.
struct Collector {
    std::vector<Received> frames;
    Decoder decoder;
    explicit Collector(Config config)
        : decoder(config, [this](std::span<const std::uint8_t> o, FrameStatus s) {
              // The octets are copied because the span is only a view of memory that belongs to
              // the decoder.
              frames.push_back({Octets(o.begin(), o.end()), s});
          }) {}
};

// ------------------------------------------------------------------ check sequence

TEST(HdlcFcs, MatchesTheWorkedExamples) {
    struct Case {
        const char* name;
        Octets frame;
        std::uint8_t first; // sent first
        std::uint8_t second;
    };
    const Case cases[] = {
        // ITU-T X.25: SABM with P set to address A, and UA with F set from B.
        {"X.25 SABM", {0x03, 0x3F}, 0x5B, 0xEC},
        {"X.25 UA", {0x01, 0x73}, 0x83, 0x57},
        // The check value of CRC-16/CCITT as PPP uses it (RFC 1662).
        {"123456789", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x6E, 0x90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The check sequence is the complement of the register and goes out low octet first: SABM
        // gives 0xEC5B, sent as 0x5B, 0xEC. The cast drops the upper bits that ~ sets when it
        // works on an int, which the shift below would otherwise bring down.
        const auto fcs = static_cast<std::uint16_t>(~fcs16(kFcsInitial, c.frame));
        EXPECT_EQ(fcs & 0xFF, c.first);
        EXPECT_EQ(fcs >> 8, c.second);
        // RFC 1662: the check over a frame and its own check sequence is the
        // good final value.
        Octets with = c.frame;
        with.push_back(c.first);
        with.push_back(c.second);
        EXPECT_EQ(fcs16(kFcsInitial, with), kFcsGood);
    }
}

TEST(HdlcFcs, TheTableIsRfc1662s) {
    // fcs16(0, {n}) is entry n of the table of RFC 1662, appendix C.
    const std::pair<std::uint8_t, std::uint16_t> entries[] = {
        {0, 0x0000}, {1, 0x1189}, {2, 0x2312}, {3, 0x329B},
        {4, 0x4624}, {5, 0x57AD}, {7, 0x74BF}, {255, 0x0F78},
    };
    for (auto [index, value] : entries) {
        // With the register at 0 nothing is left over from the shift, so the result is the bare
        // table entry.
        EXPECT_EQ(fcs16(0, Octets{index}), value) << int(index);
    }
}

// ------------------------------------------------------------------ the line

TEST(HdlcEncoder, SendsTheX25SabmBitForBit) {
    Encoder encoder({.order = BitOrder::LsbFirst});
    encoder.frame(Octets{0x03, 0x3F});
    const std::string flag = "01111110";
    const std::string expected = flag + "11000000"   // 0x03
                                 + "111110100"       // 0x3F: a zero after five ones
                                 + "11011010"        // 0x5B
                                 + "00110111"        // 0xEC
                                 + flag + "0111111"; // the octet completed
    // Opening flag 8, data 17 with the inserted zero, check sequence 16 and closing flag 8 make 49
    // bits. Seven bits of a further flag fill the seventh octet.
    EXPECT_EQ(bits_of(encoder.take(), BitOrder::LsbFirst), expected);
}

TEST(HdlcEncoder, FramesShareTheirFlagAndTheIdleFillIsFlagsOrOnes) {
    // Without a check sequence the expected bits are just flags and zeros. Two frames need three
    // flags, as the middle one closes the first and opens the second.
    Encoder encoder({.order = BitOrder::LsbFirst, .fcs = Fcs::None});
    encoder.frame(Octets{0x00});
    encoder.frame(Octets{0x00});
    EXPECT_EQ(bits_of(encoder.take(), BitOrder::LsbFirst), "01111110"
                                                           "00000000"
                                                           "01111110"
                                                           "00000000"
                                                           "01111110");
    std::uint8_t idle[3];
    // read fills the whole buffer but returns the number of queued octets, so 0 means that all
    // three are idle fill.
    EXPECT_EQ(encoder.read(idle), 0u);
    EXPECT_EQ(Octets(idle, idle + 3), (Octets{kFlag, kFlag, kFlag}));
    Encoder marking({.idle = Idle::Ones});
    EXPECT_EQ(marking.read(idle), 0u);
    EXPECT_EQ(Octets(idle, idle + 3), (Octets{0xFF, 0xFF, 0xFF}));
}

TEST(HdlcEncoder, ReadContinuesBitForBitAndAbortsAStarvedFrame) {
    const Config config{.order = BitOrder::MsbFirst};
    Encoder encoder(config);
    Collector rx(config);
    encoder.frame(Octets{1, 2, 3});
    std::vector<std::uint8_t> line(64);
    // The three data octets, the check sequence and the flags take far fewer than 64 octets; the
    // rest of the buffer is idle fill.
    const std::size_t queued = encoder.read(line);
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, line.size());
    encoder.open();
    encoder.data(Octets{4, 5, 6, 7});
    std::vector<std::uint8_t> more(64);
    // The frame is still open and has four octets, but 64 are asked for. The encoder runs dry
    // inside the frame, aborts it and leaves the in-frame state.
    encoder.read(more);
    EXPECT_FALSE(encoder.in_frame());
    encoder.frame(Octets{8});
    std::vector<std::uint8_t> last(16);
    encoder.read(last);
    // The three reads form one unbroken bit stream, so they must be pushed in the order they were
    // read.
    rx.decoder.push(line);
    rx.decoder.push(more);
    rx.decoder.push(last);
    ASSERT_EQ(rx.frames.size(), 3u);
    EXPECT_EQ(rx.frames[0], (Received{{1, 2, 3}, FrameStatus::Good}));
    // For the frame that was cut off only the status is checked, not how many octets got through
    // before the abort.
    EXPECT_EQ(rx.frames[1].status, FrameStatus::Aborted);
    EXPECT_EQ(rx.frames[2], (Received{{8}, FrameStatus::Good}));
}

// ------------------------------------------------------------------ round trips

TEST(HdlcRoundTrip, RandomFramesAtEveryBitAlignmentInBothBitOrders) {
    // A fixed seed makes a failing run repeatable.
    std::mt19937_64 random(20240611);
    std::vector<Octets> frames;
    // An empty frame is legal: it carries its check sequence alone and must come back as a good
    // frame of no octets.
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{2048}}) {
        Octets f(length);
        for (auto& octet : f) {
            octet = static_cast<std::uint8_t>(random());
        }
        frames.push_back(f);
    }
    Octets every(256);
    for (int i = 0; i < 256; ++i) {
        every[i] = static_cast<std::uint8_t>(i);
    }
    frames.push_back(every);
    frames.push_back(Octets(300, 0xFF)); // as many inserted zeros as can be
    // Inside a frame 01111110 is sent as 011111010, so flag octets in the data cannot end it.
    frames.push_back(Octets(300, kFlag));
    for (int i = 0; i < 20; ++i) {
        Octets f(random() % 2049);
        for (auto& octet : f) {
            octet = static_cast<std::uint8_t>(random());
        }
        frames.push_back(f);
    }
    for (BitOrder order : {BitOrder::LsbFirst, BitOrder::MsbFirst}) {
        for (Idle idle : {Idle::Flags, Idle::Ones}) {
            const Config config{.order = order, .idle = idle};
            Encoder encoder(config);
            Octets sent;
            for (const Octets& f : frames) {
                encoder.frame(f);
                // Read out what is queued and a little idle fill after it.
                std::vector<std::uint8_t> chunk(encoder.pending() + 2);
                encoder.read(chunk);
                sent.insert(sent.end(), chunk.begin(), chunk.end());
            }
            const Octets rest = encoder.take();
            sent.insert(sent.end(), rest.begin(), rest.end());
            const std::string line = bits_of(sent, order);
            // Ones in front move the octet boundaries: with shift 3 the opening flag starts at the
            // fourth bit of the first octet. They come before the first flag and so belong to no
            // frame.
            for (int shift = 0; shift < 8; ++shift) {
                SCOPED_TRACE(::testing::Message() << "order " << int(order) << " idle " << int(idle)
                                                  << " shift " << shift);
                Collector rx(config);
                const Octets shifted = octets_of(std::string(shift, '1') + line, order);
                // Chunks of every size from 1 to 13 octets.
                std::size_t at = 0;
                for (std::size_t chunk = 1; at < shifted.size(); chunk = chunk % 13 + 1) {
                    const std::size_t n = std::min(chunk, shifted.size() - at);
                    rx.decoder.push(std::span(shifted).subspan(at, n));
                    at += n;
                }
                // Stops here on a wrong count, because the loop below indexes rx.frames by the
                // number of frames sent.
                ASSERT_EQ(rx.frames.size(), frames.size());
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    ASSERT_EQ(rx.frames[i], (Received{frames[i], FrameStatus::Good})) << i;
                }
                EXPECT_EQ(rx.decoder.counters().frames, frames.size());
            }
        }
    }
}

// ------------------------------------------------------------------ refusals

TEST(HdlcDecoder, RefusesBadFramesWithTheirReason) {
    const std::string flag = "01111110";
    struct Case {
        const char* name;
        std::string bits;
        Config config;
        std::vector<Received> expected;
    };
    // A frame sent without a check sequence, read by a decoder that wants one.
    auto raw = [](const Octets& octets, Config c = {}) {
        // Switching the check sequence off in the encoder alone makes the decoder take the last
        // two octets given here as one.
        c.fcs = Fcs::None;
        Encoder e(c);
        e.frame(octets);
        return bits_of(e.take(), c.order);
    };
    const Config lsb{.order = BitOrder::LsbFirst};
    Octets good = {0x02, 0x01, 0x7F};
    Octets bad = good;
    // Flips a single bit, the lowest of the octet sent second. The decoder must still hand over
    // the three data octets, marked BadFcs.
    const auto fcs = static_cast<std::uint16_t>(~fcs16(kFcsInitial, good) ^ 0x0100);
    bad.push_back(static_cast<std::uint8_t>(fcs));
    bad.push_back(static_cast<std::uint8_t>(fcs >> 8));
    // In the twelve-bit case the first eight bits, 10101010 sent low bit first, make 0x55, and the
    // other four are dropped. In the too-long case the first 16 of 20 octets are handed over.
    const Case cases[] = {
        {"bad check sequence", raw(bad, lsb), lsb, {{good, FrameStatus::BadFcs}}},
        {"one octet", raw(Octets{0x55}, lsb), lsb, {{Octets{0x55}, FrameStatus::TooShort}}},
        {"twelve bits",
         flag + "101010101010" + flag,
         lsb,
         {{Octets{0x55}, FrameStatus::NotOctetAligned}}},
        {"aborted",
         flag + "10101010" + "11111111" + flag,
         lsb,
         {{Octets{0x55}, FrameStatus::Aborted}}},
        {"too long",
         raw(Octets(20, 0x11), lsb),
         {.order = BitOrder::LsbFirst, .max_frame_octets = 16},
         {{Octets(16, 0x11), FrameStatus::TooLong}}},
        {"abort right after a flag is idle", flag + "1111111111111111" + flag, lsb, {}},
        {"a few bits between flags are fill", flag + "0101" + flag + flag, lsb, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector rx(c.config);
        // The ones after the last flag are an idle line and must add no entry to the list.
        rx.decoder.push(octets_of(c.bits + "11111111", c.config.order));
        EXPECT_EQ(rx.frames, c.expected);
    }
}

TEST(HdlcDecoder, HandsOverOctetsAsTheyArriveWithoutTheCheckSequence) {
    Encoder encoder;
    const Octets frame{10, 20, 30, 40, 50};
    encoder.frame(frame);
    const Octets line = encoder.take();
    Octets streamed;
    std::vector<std::size_t> streamed_when_ended;
    Decoder decoder(
        {},
        [&](std::span<const std::uint8_t>, FrameStatus) {
            streamed_when_ended.push_back(streamed.size());
        },
        [&](std::uint8_t octet) { streamed.push_back(octet); });
    // The line is pushed one octet at a time, so the count taken halfway shows whether octets come
    // out before the frame has ended.
    std::size_t seen_midway = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        decoder.push(std::span(line).subspan(i, 1));
        if (i == line.size() / 2) {
            seen_midway = streamed.size();
        }
    }
    EXPECT_GT(seen_midway, 0u);
    EXPECT_LT(seen_midway, frame.size());
    // The check sequence must not show up here. Until the closing flag the decoder cannot tell it
    // from data, so it has to hold back the latest two octets.
    EXPECT_EQ(streamed, frame);
    // A single entry of 5 means that the frame callback ran once, after the last octet had been
    // handed over.
    EXPECT_EQ(streamed_when_ended, (std::vector<std::size_t>{frame.size()}));
}

} // namespace
} // namespace orva::models::hdlc
