// Two V.120 peers back to back on a B channel: one sets the link up, the
// other answers; messages go in pieces both ways and are rebuilt whole;
// a busy receiver holds the sender back and loses nothing; the frames on
// the channel carry the V.120 address with commands at C/R 0.
#include "orva/models/v120_peer.h"

#include <gtest/gtest.h>

#include <vector>

namespace orva::models::v120 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(seed + i * 13);
    }
    return b;
}

class PeerPair : public ::testing::Test {
  protected:
    // 64 kbit/s: 8 octets a millisecond, in blocks of 16 ms.
    void run_ms(int ms) {
        for (int t = 0; t < ms; t += 16) {
            Bytes out_a(128), out_b(128);
            a.exchange(last_b, out_a);
            b.exchange(last_a, out_b);
            tap.push_back(out_a);
            last_a = std::move(out_a);
            last_b = std::move(out_b);
            kernel.run_for(16 * kernel::kUnitsPerMillisecond);
        }
    }

    kernel::Kernel kernel;
    Peer a{kernel, Options{false, kMaxFrameData}};
    Peer b{kernel, Options{true, 100}};
    std::vector<Bytes> tap; // what `a` sent
    Bytes last_a = Bytes(128, 0xFF), last_b = Bytes(128, 0xFF);
};

TEST_F(PeerPair, MessagesGoInPiecesAndComeBackWhole) {
    a.establish();
    run_ms(100);
    ASSERT_TRUE(a.established());
    ASSERT_TRUE(b.established());
    // The first frame on the channel: SABME P 1 as a command at C/R 0 on
    // logical link 256.
    std::vector<Bytes> frames;
    hdlc::Decoder first(hdlc::Config{}, [&](std::span<const std::uint8_t> f, hdlc::FrameStatus s) {
        if (s == hdlc::FrameStatus::Good) {
            frames.emplace_back(f.begin(), f.end());
        }
    });
    for (const Bytes& block : tap) {
        first.push(block);
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0], (Bytes{0x08, 0x01, 0x7F}));

    const Bytes long_one = pattern(700, 1), short_one = pattern(3, 2);
    a.send(long_one);
    a.send(short_one);
    run_ms(1000);
    ASSERT_EQ(b.messages().size(), 2u);
    EXPECT_EQ(b.messages()[0], long_one);
    EXPECT_EQ(b.messages()[1], short_one);
    EXPECT_EQ(b.counters().pieces, 3u + 1u);
    // b echoes in pieces of 100 octets: a rebuilds them.
    ASSERT_EQ(a.messages().size(), 2u);
    EXPECT_EQ(a.messages()[0], long_one);
    EXPECT_EQ(a.counters().pieces, 7u + 1u);
    EXPECT_EQ(a.counters().discarded_pieces + b.counters().discarded_pieces, 0u);
    EXPECT_EQ(a.counters().bad_frames + b.counters().bad_frames, 0u);
}

TEST_F(PeerPair, ABusyReceiverHoldsTheSenderBackAndLosesNothing) {
    a.establish();
    run_ms(100);
    b.set_busy(true);
    run_ms(50);
    const Bytes data = pattern(2000, 5);
    a.send(data);
    run_ms(3000);
    EXPECT_TRUE(b.messages().empty());
    EXPECT_TRUE(a.established());
    b.set_busy(false);
    run_ms(3000);
    ASSERT_EQ(b.messages().size(), 1u);
    EXPECT_EQ(b.messages()[0], data);
    ASSERT_EQ(a.messages().size(), 1u);
    EXPECT_EQ(a.messages()[0], data);

    a.release();
    run_ms(100);
    EXPECT_FALSE(a.established());
    EXPECT_FALSE(b.established());
}

// One peer has a window of long pieces to send and more behind them. The
// other's short message, sent at any moment of the piece on the line, is
// acknowledged as that piece ends (an RR behind it, or the N(R) of the
// next piece, when the message came as the piece began); a peer that
// acknowledges with its next I frame sends no RR while it has pieces of
// its own, and its acknowledgement comes as that next piece ends, within
// two frame times. Either way the long pieces still leave back to back.
class V120BusyPeer : public ::testing::TestWithParam<Acknowledgement> {};

TEST_P(V120BusyPeer, AcknowledgesAsItsNextFrameEnds) {
    const bool next_i_frame = GetParam() == Acknowledgement::WithNextIFrame;
    // A long piece takes 34 ms, the short message 4 ms.
    constexpr int kFrameMs = 34;
    for (int offset = 0; offset < kFrameMs; offset += 5) {
        SCOPED_TRACE(offset);
        kernel::Kernel kernel;
        Peer busy{kernel, Options{false, kMaxFrameData, GetParam()}};
        Peer quiet{kernel, Options{false, 20}};
        Bytes to_busy(8, 0xFF), to_quiet(8, 0xFF);
        std::size_t supervisory = 0; // from the busy peer
        hdlc::Decoder seen(
            hdlc::Config{}, [&](std::span<const std::uint8_t> f, hdlc::FrameStatus status) {
                if (status == hdlc::FrameStatus::Good && f.size() > 2 && (f[2] & 3) == 1) {
                    ++supervisory;
                }
            });
        auto run_ms = [&](int ms) {
            for (int t = 0; t < ms; ++t) {
                Bytes from_busy(8), from_quiet(8);
                busy.exchange(to_busy, from_busy);
                quiet.exchange(to_quiet, from_quiet);
                seen.push(from_busy);
                to_quiet = std::move(from_busy);
                to_busy = std::move(from_quiet);
                kernel.run_for(kernel::kUnitsPerMillisecond);
            }
        };
        busy.establish();
        run_ms(50);
        ASSERT_TRUE(quiet.established());
        const Bytes long_one = pattern(40 * kMaxFrameData, 3);
        busy.send(long_one);
        run_ms(300 + offset);
        ASSERT_GT(busy.link().unacknowledged(), 0u);
        supervisory = 0;
        quiet.send(pattern(20, 4));
        int ms = 0;
        while (ms < 2000 && (ms == 0 || quiet.link().unacknowledged() > 0)) {
            run_ms(1);
            ++ms;
        }
        EXPECT_LE(ms, (next_i_frame ? 2 : 1) * kFrameMs + 4 + 4);
        if (next_i_frame) {
            EXPECT_EQ(supervisory, 0u);
        }
        run_ms(40 * kFrameMs * 105 / 100 - 300 - offset - ms);
        ASSERT_EQ(quiet.messages().size(), 1u);
        EXPECT_EQ(quiet.messages()[0], long_one);
        ASSERT_EQ(busy.messages().size(), 1u);
        EXPECT_EQ(busy.counters().bad_frames + quiet.counters().bad_frames, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Stations, V120BusyPeer,
                         ::testing::Values(Acknowledgement::AtOnce,
                                           Acknowledgement::WithNextIFrame),
                         [](const auto& info) {
                             return info.param == Acknowledgement::AtOnce ? "AtOnce"
                                                                          : "WithNextIFrame";
                         });

} // namespace
} // namespace orva::models::v120
