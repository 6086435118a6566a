// What the chip-model tests share: the exchange's side of a line that
// records what arrives, a frame pattern, port access and HDLC on the
// network side of a B channel.
#pragma once

#include "orva/hal/hal.h"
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

// The exchange's side of the line: it records what arrives.
struct Peer : LineNetwork {
    std::vector<Octets> frames;
    std::array<Octets, kBChannels> b_up;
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

inline bool contains(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// A machine's kernel and HAL, a fault plan, a line to the recording peer
// and a host's interrupt routine connected to the board's IRQ.
struct ChipFixture : ::testing::Test {
    kernel::Kernel kernel;
    hal::Hal hal{kernel};
    FaultPlan plan{21};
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
        line.reset();
        peer = Peer{};
        LineConfig config;
        config.kind = kind;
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

} // namespace orva::models::chips::test_support
