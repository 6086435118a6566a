// The USB terminal adapter's device side, driven through the USB device
// interface the way the host controller drives it.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "orva/models/ta/ports.h"
#include "orva/models/ta/usb_ta.h"
#include "orva/usb/descriptors.h"

namespace orva::models::ta {
namespace {

using orva::usb::Handshake;

// What the host's bulk-in transfer of `size` bytes collects: packets until
// a short one, as the host controller runs them.
struct Read {
    std::string bytes;
    // Lengths of the acknowledged packets in order. An empty packet is kept as 0, so a test can
    // tell a burst that ended with one from a burst that did not.
    std::vector<std::size_t> packets;
    // The handshake of the latest request, and Ack if none was made. After a Nak or Stall, `bytes`
    // still holds what earlier packets of the same read brought.
    Handshake last = Handshake::Ack;
};

// Stops at whichever comes first: `size` bytes, a handshake other than Ack, or a short packet. A
// burst of 107 bytes read with 512 gives 64, then 43, and the 43 ends it. A read of 64 ends on its
// size after one packet and makes no further request, so whatever follows waits for the next read.
Read bulk_read(UsbTa& ta, std::size_t size) {
    Read read;
    while (read.bytes.size() < size) {
        std::uint8_t packet[kBulkPacket];
        const std::size_t room = std::min(kBulkPacket, size - read.bytes.size());
        const auto result = ta.in(kBulkIn, 0, std::span(packet, room));
        read.last = result.handshake;
        if (result.handshake != Handshake::Ack) {
            break;
        }
        read.packets.push_back(result.length);
        read.bytes.append(reinterpret_cast<const char*>(packet), result.length);
        if (result.length < kBulkPacket) {
            break;
        }
    }
    return read;
}

// Sends the text in packets of at most kBulkPacket bytes: 111 bytes go out as 64 and 47. No empty
// packet follows a text that fills its last one, and an empty text sends nothing. A failed ASSERT
// returns from this helper only; the calling test runs on.
void bulk_write(UsbTa& ta, std::string_view text) {
    for (std::size_t at = 0; at < text.size(); at += kBulkPacket) {
        const auto piece = text.substr(at, kBulkPacket);
        ASSERT_EQ(
            ta.out(kBulkOut, 0,
                   std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size())),
            Handshake::Ack);
    }
}

// The ringer rings 1 s and pauses 2 s, the busy tone plays 500 ms on and
// 500 ms off, each from its request on; the dial tone is steady; a port
// without the adapter's clock rings steadily.
TEST(TaPorts, RingerAndTonesKeepTheirCadence) {
    constexpr std::int64_t ms = kernel::kUnitsPerMillisecond;
    // A start other than zero shows that the cadence counts from the request. The point at 999 ms
    // is 1006 ms on this clock, which would already be in the pause if counted from zero.
    std::int64_t now = 7 * ms;
    AnalogPort port(0x41, nullptr);
    port.request(code::kPotsRingOn);
    EXPECT_TRUE(port.ringing());
    // The lambda holds `now` by reference, so assigning to `now` moves the port's time. `now` is
    // declared before the port and so outlives it.
    port.clock([&now] { return now; });
    port.request(code::kPotsRingOn);
    struct Point {
        std::int64_t at_ms;
        bool ringing;
    };
    // The points sit on both sides of each edge: 999 still rings and 1000 does not, 2999 is silent
    // and 3000 starts the next period.
    for (const Point p : {Point{0, true},
                          {999, true},
                          {1000, false},
                          {2999, false},
                          {3000, true},
                          {3999, true},
                          {4000, false}}) {
        now = (7 + p.at_ms) * ms;
        EXPECT_EQ(port.ringing(), p.ringing) << p.at_ms << " ms";
    }
    port.request(code::kPotsRingOff);
    EXPECT_FALSE(port.ringing());
    port.request(code::kBusyToneOn);
    // Here `ringing` means that the tone is heard. `now` is put back after each point, so every
    // offset counts from the tone's request and not from the point before.
    for (const Point p : {Point{0, true}, {499, true}, {500, false}, {999, false}, {1000, true}}) {
        const std::int64_t start = now;
        now = start + p.at_ms * ms;
        EXPECT_EQ(port.playing_tone(), p.ringing) << p.at_ms << " ms";
        now = start;
    }
    port.request(code::kBusyToneOff);
    port.request(code::kDialToneOn);
    // These steps add up, to 0, 500, 2000 and 62000 ms after the request. At 500 ms a busy tone
    // would be silent.
    for (std::int64_t at : {0, 500, 1500, 60000}) {
        now += at * ms;
        EXPECT_TRUE(port.playing_tone());
    }
}

TEST(TaUsb, DescriptorsNameInterface0WithItsFourPipesInOrder) {
    for (bool without : {false, true}) {
        UsbTaConfig config;
        config.without_interface_0 = without;
        UsbTa ta(config, nullptr);
        const auto device = ta.descriptor(1, 0, 0);
        ASSERT_TRUE(device);
        ASSERT_EQ(device->size(), 18u);
        // Both ids are stored low byte first, so byte 9 is the high half of this one and byte 11
        // of the next.
        EXPECT_EQ((*device)[8] | (*device)[9] << 8, 0x1A2B);
        EXPECT_EQ((*device)[10] | (*device)[11] << 8, 0x00C0);
        const auto bytes = ta.descriptor(2, 0, 0);
        ASSERT_TRUE(bytes);
        const auto parsed = orva::usb::parse_configuration(*bytes);
        ASSERT_TRUE(std::holds_alternative<orva::usb::ConfigurationInfo>(parsed));
        const auto& info = std::get<orva::usb::ConfigurationInfo>(parsed);
        EXPECT_EQ(info.find(0, 0) == nullptr, without);
        // Without interface 0 the same four pipes are looked up on interface 1.
        const auto* interface = info.find(without ? 1 : 0, 0);
        ASSERT_NE(interface, nullptr);
        ASSERT_EQ(interface->endpoints.size(), 4u);
        EXPECT_EQ(interface->endpoints[2].address, kBulkOut);
        EXPECT_EQ(interface->endpoints[2].type(), 2);
        EXPECT_EQ(interface->endpoints[3].address, kBulkIn);
        EXPECT_EQ(interface->endpoints[3].type(), 2);
        EXPECT_EQ(interface->endpoints[3].max_packet, kBulkPacket);
        EXPECT_FALSE(ta.set_interface(0, 0)); // not configured yet
        EXPECT_TRUE(ta.set_configuration(1));
        // Selecting interface 0 needs both a configured device and a descriptor that lists it.
        EXPECT_EQ(ta.set_interface(0, 0), !without);
    }
}

// The statistics request of the host, framed.
std::string statistics_request(std::uint32_t function) {
    Bytes request(16);
    request[0] = 16;
    request[4] = capi::kManufacturer;
    request[5] = capi::kReq;
    request[8] = 1;
    request[12] = static_cast<std::uint8_t>(function);
    const Bytes f = frame(request);
    return std::string(f.begin(), f.end());
}

TEST(TaUsb, BulkInNaksWhileIdleAndEndsEveryBurstShort) {
    UsbTa ta({}, nullptr);
    ASSERT_TRUE(ta.set_configuration(1));
    // The banner, 107 bytes: one full packet and a short one.
    Read banner = bulk_read(ta, 512);
    EXPECT_EQ(banner.packets, (std::vector<std::size_t>{64, 43}));
    EXPECT_TRUE(banner.bytes.starts_with("\r\nISDN TA S/T-Interface Version: 1.09b\r\n"));
    EXPECT_EQ(bulk_read(ta, 512).last, Handshake::Nak);
    // Both commands travel in one packet of 20 bytes. The first is echoed because echo is still
    // on, and it turns echo off, so the second brings only its OK. The second also switches to
    // CAPI mode, which the framed requests below rely on.
    bulk_write(ta, "ATE0V1\rATE0V1CAPI=1\r");
    EXPECT_EQ(bulk_read(ta, 512).bytes, "ATE0V1\r\r\nOK\r\n\r\nOK\r\n");
    // The statistics confirmation (88 bytes) framed is 90: 64 and 26.
    bulk_write(ta, statistics_request(code::kStatistics));
    EXPECT_EQ(bulk_read(ta, 512).packets, (std::vector<std::size_t>{64, 26}));
    // Two profile confirmations (80, framed 82) back to back are one burst.
    bulk_write(ta, statistics_request(code::kProfile) + statistics_request(code::kProfile));
    EXPECT_EQ(bulk_read(ta, 512).packets, (std::vector<std::size_t>{64, 64, 36}));
    // A read that fills up first leaves the rest to the next one.
    bulk_write(ta, statistics_request(code::kStatistics));
    // The framed 90 bytes fill this read after 64, and the remaining 26 come as the short packet
    // of the next.
    EXPECT_EQ(bulk_read(ta, 64).packets, (std::vector<std::size_t>{64}));
    EXPECT_EQ(bulk_read(ta, 64).packets, (std::vector<std::size_t>{26}));
    EXPECT_EQ(bulk_read(ta, 512).last, Handshake::Nak);
}

TEST(TaUsb, AFullLastPacketIsFollowedByAnEmptyOne) {
    UsbTa ta({}, nullptr);
    ASSERT_TRUE(ta.set_configuration(1));
    // Takes the banner out first, so that the next read starts with the echo.
    bulk_read(ta, 512);
    // Echo is on: 110 characters and the carriage return come back, then
    // "\r\nBad command !\r\n" (17): 128 bytes, two full packets.
    bulk_write(ta, std::string(110, 'q') + "\r");
    Read read = bulk_read(ta, 512);
    // 111 echoed bytes and 17 of answer leave no short packet, and the read still has room for 384
    // more. The empty packet is what tells the host that the burst is over.
    EXPECT_EQ(read.packets, (std::vector<std::size_t>{64, 64, 0}));
    EXPECT_EQ(bulk_read(ta, 512).last, Handshake::Nak);
}

TEST(TaUsb, BulkErrorsStallOnceAndStallsHoldUntilCleared) {
    for (const char* site : {"usb.bulk.error", "usb.bulk.stall"}) {
        SCOPED_TRACE(site);
        FaultPlan plan(5);
        FaultRule rule;
        rule.site = site;
        rule.line = "ta0";
        rule.target = "in";
        // The rule fires on the first bulk-in request only, so a second Stall can only come from a
        // halt that was kept.
        rule.occurrences = {1};
        plan.add(rule);
        // The adapter is given a pointer to the plan, so the plan is declared first and outlives
        // it.
        UsbTa ta({}, &plan);
        ASSERT_TRUE(ta.set_configuration(1));
        EXPECT_EQ(bulk_read(ta, 512).last, Handshake::Stall);
        const bool holds = std::string_view(site) == "usb.bulk.stall";
        EXPECT_EQ(bulk_read(ta, 512).last, holds ? Handshake::Stall : Handshake::Ack);
        ta.clear_halt(kBulkIn);
        // After a plain error the second read has already taken the banner. After a held stall the
        // banner is still waiting, and clearing the halt lets it through from its first byte.
        if (holds) {
            EXPECT_TRUE(bulk_read(ta, 512).bytes.starts_with("\r\nISDN TA"));
        }
    }
}

TEST(TaUsb, UnplugForgetsAndReplugPowersUpAgain) {
    UsbTa ta({}, nullptr);
    ASSERT_TRUE(ta.set_configuration(1));
    bulk_read(ta, 512);
    bulk_write(ta, "ATE0V1\rATE0V1CAPI=1\r");
    EXPECT_EQ(ta.firmware().mode(), Mode::Capi);
    ta.unplugged();
    EXPECT_FALSE(ta.configured());
    // The unplugged device has lost its configuration, so the pipe answers Stall and not the Nak
    // of an idle one.
    EXPECT_EQ(ta.in(kBulkIn, 0, {}).handshake, Handshake::Stall);
    ta.plugged();
    // The configuration does not survive the unplugging and must be set again before the banner
    // can be read.
    ASSERT_TRUE(ta.set_configuration(1));
    EXPECT_EQ(ta.firmware().mode(), Mode::Command);
    EXPECT_TRUE(bulk_read(ta, 512).bytes.starts_with("\r\nISDN TA"));
    ta.remove();
    EXPECT_FALSE(ta.connected());
    EXPECT_FALSE(ta.descriptor(1, 0, 0));
}

} // namespace
} // namespace orva::models::ta
