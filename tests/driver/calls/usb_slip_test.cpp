// Isochronous slips of the passive USB adapter during a call with the IPAC
// board: the device misses a packet of a B pipe (under-run) or repeats one
// (over-run) while data streams both ways. A missed in packet loses
// nothing (its data waits for the next frames); any other slip loses or
// doubles at most the one packet's octets of a transparent stream, and the
// rest of the stream arrives byte for byte; no damaged HDLC frame reaches
// an application as good data. Afterwards both streams carry every frame
// and every transparent block byte for byte.
#include "call_machine.h"

#include "capi_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using namespace isdnorva;

struct SlipCase {
    const char* name;
    const char* site;
    const char* target; // the endpoint of the adapter model
    bool hdlc;
    bool lossless; // the slipped data waits instead of being lost or doubled
};

void PrintTo(const SlipCase& c, std::ostream* os) {
    *os << c.name;
}

const SlipCase kSlips[] = {
    {"BInUnderrunTransparent", "usb.iso.underrun", "B-in", false, true},
    {"BInOverrunTransparent", "usb.iso.overrun", "B-in", false, false},
    {"BOutUnderrunTransparent", "usb.iso.underrun", "B-out", false, false},
    {"BOutOverrunTransparent", "usb.iso.overrun", "B-out", false, false},
    {"BInUnderrunHdlc", "usb.iso.underrun", "B-in", true, true},
    {"BInOverrunHdlc", "usb.iso.overrun", "B-in", true, false},
    {"BOutUnderrunHdlc", "usb.iso.underrun", "B-out", true, false},
    {"BOutOverrunHdlc", "usb.iso.overrun", "B-out", true, false},
};

constexpr std::uint64_t kSlipsPerRun = 3;
// The most octets of one channel one B packet carries.
constexpr std::size_t kPacketOctets = 9;
constexpr std::size_t kMark = 32;

// The length of the longest common subsequence of two streams.
std::size_t common_length(const Bytes& a, const Bytes& b) {
    std::vector<std::size_t> row(b.size() + 1, 0), next(b.size() + 1, 0);
    for (std::uint8_t x : a) {
        for (std::size_t j = 0; j < b.size(); ++j) {
            next[j + 1] = x == b[j] ? row[j] + 1 : std::max(row[j + 1], next[j]);
        }
        std::swap(row, next);
    }
    return row.back();
}

class UsbSlips : public CallMachine, public ::testing::WithParamInterface<SlipCase> {
  protected:
    // Checks one way of a transparent stream: between the first and the
    // last octets sent, what arrived is what was sent, but for at most
    // one packet's octets lost or added at each slip; exactly that when
    // the slip is lossless or hit the other way.
    void expect_stream(const Bytes& sent, const Bytes& got, bool exact) {
        const auto start = std::search(got.begin(), got.end(), sent.begin(), sent.begin() + kMark);
        ASSERT_NE(start, got.end()) << "the stream's start never arrived";
        const auto last = std::search(start, got.end(), sent.end() - kMark, sent.end());
        ASSERT_NE(last, got.end()) << "the stream's end never arrived";
        const Bytes arrived(start, last + kMark);
        if (exact) {
            EXPECT_EQ(arrived, sent);
            return;
        }
        const std::size_t common = common_length(arrived, sent);
        EXPECT_GE(common + kSlipsPerRun * kPacketOctets, sent.size()) << "lost too much";
        EXPECT_LE(arrived.size(), common + kSlipsPerRun * kPacketOctets) << "doubled too much";
    }
};

TEST_P(UsbSlips, LoseAtMostTheSlippedPacketAndTheStreamsRecover) {
    const SlipCase& c = GetParam();
    boot_pair(kUsbAdapter, kIpac);
    ASSERT_TRUE(call(alpha, beta, b_protocol(c.hdlc ? 0 : 1, 1, 0)));

    // Blocks each way, the adapter slipping a few packets while they cross.
    std::mt19937 random(0x5119u);
    std::vector<Bytes> to_beta, to_alpha;
    const std::size_t data_beta = beta.data.size();
    const std::size_t data_alpha = alpha.data.size();
    for (std::uint16_t i = 0; i < 7; ++i) {
        for (std::vector<Bytes>* blocks : {&to_beta, &to_alpha}) {
            Bytes block(c.hdlc ? 100 + 20 * i : 250);
            for (std::uint8_t& octet : block) {
                octet = static_cast<std::uint8_t>(random());
            }
            blocks->push_back(block);
        }
        EXPECT_EQ(send_data(alpha, to_beta.back(), i), 0);
        EXPECT_EQ(send_data(beta, to_alpha.back(), static_cast<std::uint16_t>(0x20 + i)), 0);
    }
    models::FaultRule slip;
    slip.site = c.site;
    slip.line = "alpha";
    slip.target = c.target;
    slip.occurrences = {40, 90, 140};
    pc->network()->faults().add(slip);
    run_ms(800);
    ASSERT_EQ(pc->network()->faults().rules().back().fired, kSlipsPerRun)
        << pc->network()->faults().describe();

    // B in carries what the IPAC board sends, B out what the adapter's
    // application sends.
    const bool in = std::string(c.target) == "B-in";
    if (c.hdlc) {
        // What arrives is whole frames that were sent, in order; a frame the
        // slip damaged fails its check sequence and is not passed on.
        for (const auto& [got, sent] :
             {std::pair{&beta.frames, &to_beta}, std::pair{&alpha.frames, &to_alpha}}) {
            auto at = sent->begin();
            for (const Bytes& frame : *got) {
                at = std::find(at, sent->end(), frame);
                ASSERT_NE(at, sent->end()) << "a frame that was never sent arrived";
            }
            if (c.lossless || (got == &beta.frames) == in) {
                EXPECT_EQ(*got, *sent);
            }
        }
    } else {
        Bytes sent_beta, sent_alpha;
        for (const Bytes& block : to_beta) {
            sent_beta.insert(sent_beta.end(), block.begin(), block.end());
        }
        for (const Bytes& block : to_alpha) {
            sent_alpha.insert(sent_alpha.end(), block.begin(), block.end());
        }
        expect_stream(sent_beta,
                      Bytes(beta.data.begin() + static_cast<long>(data_beta), beta.data.end()),
                      c.lossless || in);
        expect_stream(sent_alpha,
                      Bytes(alpha.data.begin() + static_cast<long>(data_alpha), alpha.data.end()),
                      c.lossless || !in);
    }

    // After the slips both streams carry every block byte for byte.
    expect_data_both_ways(alpha, beta, c.hdlc, 6);
    clear(beta);
    EXPECT_EQ(alpha.plci, 0u);
    EXPECT_EQ(beta.plci, 0u);
}

INSTANTIATE_TEST_SUITE_P(UsbAdapter, UsbSlips, ::testing::ValuesIn(kSlips),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orva::test
