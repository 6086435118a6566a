// What the chip-model tests share: the exchange's side of a line that
// records what arrives, a frame pattern, port access and HDLC on the
// network side of a B channel.
#pragma once

#include "orva/hal/hal.h"
#include "orva/models/chips/irq_line.h"
#include "orva/models/faults.h"
#include "orva/models/hdlc.h"
#include "orva/models/line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orva::models::chips::test_support {

template <typename T> T* port(std::uint64_t address) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}
inline void out(std::uint64_t address, std::uint8_t value) {
    WRITE_PORT_UCHAR(port<UCHAR>(address), value);
}
inline std::uint8_t in(std::uint64_t address) {
    return READ_PORT_UCHAR(port<UCHAR>(address));
}

// The exchange's side of the line: it records what arrives, and takes B
// blocks up to `b_block` octets.
struct Peer : LineNetwork {
    std::vector<Octets> frames;
    std::array<Octets, kBChannels> b_up;
    std::size_t b_block = kBOctetsPerBlock;
    int active = 0;
    int inactive = 0;
    void on_layer1_active(Line&) override { ++active; }
    void on_layer1_inactive(Line&) override { ++inactive; }
    void on_d_frame(Line&, std::span<const std::uint8_t> frame) override {
        frames.emplace_back(frame.begin(), frame.end());
    }
    void on_b_block(Line&, BChannel channel, std::span<const std::uint8_t> octets) override {
        auto& up = b_up[static_cast<std::size_t>(channel)];
        up.insert(up.end(), octets.begin(), octets.end());
    }
    std::size_t b_block_octets(const Line&, BChannel) const override { return b_block; }
};

// n octets that differ from frame to frame, addressed as a SAPI 1 command
// to TEI 64 (no layer 3 to decode).
inline Octets pattern(std::size_t n, std::uint8_t seed) {
    Octets out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    if (n >= 2) {
        out[0] = 0x06;
        out[1] = 0x81;
    }
    return out;
}

// The good frames an HDLC receiver finds in what went up a B channel.
inline std::vector<Octets> hdlc_frames(std::span<const std::uint8_t> wire) {
    std::vector<Octets> frames;
    hdlc::Decoder decoder({}, [&](std::span<const std::uint8_t> f, hdlc::FrameStatus s) {
        if (s == hdlc::FrameStatus::Good) {
            frames.emplace_back(f.begin(), f.end());
        }
    });
    decoder.push(wire);
    return frames;
}

// What the network sends on a B channel: a frame of `length` octets that
// ends in `fcs` instead of its own check sequence when `fcs` is given (a
// bad one), then a good frame; the patterns 5 and 6.
inline Octets frame_then_good(std::size_t length, const Octets& fcs) {
    hdlc::Config config;
    config.fcs = fcs.empty() ? hdlc::Fcs::Crc16 : hdlc::Fcs::None;
    hdlc::Encoder net(config);
    Octets first = pattern(length, 5);
    first.insert(first.end(), fcs.begin(), fcs.end());
    net.frame(first);
    hdlc::Encoder good;
    good.frame(pattern(length, 6));
    Octets wire = net.take();
    const Octets second = good.take();
    wire.insert(wire.end(), second.begin(), second.end());
    return wire;
}

inline bool contains(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// A machine's kernel and HAL, a fault plan, a line to the recording peer
// and a host's interrupt routine connected to the board's IRQ.
struct ChipFixture : ::testing::Test {
    explicit ChipFixture(std::uint64_t seed = 21) : plan(seed) {}

    kernel::Kernel kernel;
    hal::Hal hal{kernel};
    FaultPlan plan;
    Peer peer;
    std::unique_ptr<Line> line;
    PKINTERRUPT interrupt = nullptr;
    std::string device = "board0";

    void TearDown() override { disconnect(); }
    void disconnect() {
        if (interrupt != nullptr) {
            IoDisconnectInterrupt(interrupt);
            interrupt = nullptr;
        }
    }
    // A fresh line of this kind with the peer on its network side.
    Line& new_line(LineKind kind = LineKind::PointToPoint) {
        LineConfig config;
        config.kind = kind;
        return new_line(config);
    }
    Line& new_line(const LineConfig& config) {
        line.reset();
        peer = Peer{};
        line = std::make_unique<Line>(kernel, "L", config, &plan);
        line->set_network(&peer);
        return *line;
    }
    void connect(PKSERVICE_ROUTINE routine, void* context, unsigned irq, KINTERRUPT_MODE mode) {
        disconnect();
        ASSERT_EQ(IoConnectInterrupt(&interrupt, routine, context, nullptr, 0x30 + irq, 27 - irq,
                                     static_cast<KIRQL>(27 - irq), mode, TRUE, 1, FALSE),
                  STATUS_SUCCESS);
    }
    void run_ms(int ms) { kernel.run_for(ms * kMillisecond); }
    // A chip fault on the board's device at these occurrences.
    void add(const char* site, std::vector<std::uint64_t> at, std::string target = {},
             std::int64_t duration = 0) {
        FaultRule rule;
        rule.site = site;
        rule.line = device;
        rule.occurrences = std::move(at);
        if (!target.empty()) {
            rule.target = target;
        }
        rule.duration = duration;
        plan.add(rule);
    }
};

// The scenarios the chip models share, run against a host in miniature
// (its `d_frames`, `unclaimed`, `service()`, `send_d`, `send_b`, `d_exir`
// and `b_exir`).

// The interrupt line's faults: the first rise after chip.irq.lost never
// reaches the wire, so the frame waits in the chip until the host looks
// again; a release that glitches (chip.irq.spurious) interrupts with
// nothing to do, which the host counts as not its interrupt.
template <typename Host>
void expect_lost_and_spurious_interrupts(ChipFixture& f, IrqLine& irq, Host& host) {
    f.add("chip.irq.lost", {1});
    f.line->send_from_network(pattern(20, 1));
    f.run_ms(100);
    EXPECT_TRUE(host.d_frames.empty());
    EXPECT_TRUE(irq.asserted());
    EXPECT_FALSE(irq.on_wire());
    host.service();
    EXPECT_EQ(host.d_frames.size(), 1u);
    f.add("chip.irq.spurious", {1});
    const int unclaimed = host.unclaimed;
    f.line->send_from_network(pattern(20, 2));
    f.run_ms(100);
    EXPECT_EQ(host.d_frames.size(), 2u);
    EXPECT_EQ(host.unclaimed, unclaimed + 1);
}

// A transmitter that runs dry (chip.tx.underrun at its second block)
// aborts its frame and says so in the bit given; the host resets the
// transmitter and sends the frame again, which arrives once. On the D
// channel, or on B1 in HDLC (switched through and on).
template <typename Host>
void expect_underrun_resent(ChipFixture& f, Host& host, bool d, std::uint8_t underrun_bit) {
    f.add("chip.tx.underrun", {2});
    const std::vector<Octets> frames = {pattern(100, 1), pattern(20, 2)};
    for (const Octets& frame : frames) {
        d ? host.send_d(frame) : host.send_b(0, frame);
    }
    f.run_ms(300);
    if (d) {
        EXPECT_EQ(f.peer.frames, frames);
        EXPECT_EQ(host.d_exir & underrun_bit, underrun_bit);
    } else {
        EXPECT_EQ(hdlc_frames(f.peer.b_up[0]), frames);
        EXPECT_EQ(host.b_exir[0] & underrun_bit, underrun_bit);
    }
}

} // namespace orva::models::chips::test_support
