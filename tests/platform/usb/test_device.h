// A small USB device for the host controller's tests: one configuration
// (value 1) with interface 0, whose alternate 0 has an isochronous pair
// (0x81 in, 0x02 out, 18 bytes), a bulk pair (0x83 in, 0x04 out, 64 bytes)
// and an interrupt in endpoint (0x85, 8 bytes every 4 frames), and whose
// alternate 1 keeps only the bulk pair. Strings: 0 (languages), 1
// "Orva". Vendor request 0x44 (out) is recorded, 0x50 (in) answers
// `vendor_answer`; other requests stall. What the host asked is recorded.
#pragma once

#include "orva/usb/device.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace orva::usb::test {

inline constexpr std::uint8_t kIsoIn = 0x81;
inline constexpr std::uint8_t kIsoOut = 0x02;
inline constexpr std::uint8_t kBulkIn = 0x83;
inline constexpr std::uint8_t kBulkOut = 0x04;
inline constexpr std::uint8_t kInterruptIn = 0x85;
inline constexpr std::uint16_t kIsoPacket = 18;
inline constexpr std::uint16_t kBulkPacket = 64;
inline constexpr std::uint8_t kVendorOut = 0x44;
inline constexpr std::uint8_t kVendorIn = 0x50;

class TestDevice : public Device {
  public:
    struct Packet {
        std::uint8_t endpoint;
        std::uint32_t frame;
        std::vector<std::uint8_t> bytes;
    };

    static std::vector<std::uint8_t> configuration_bytes();

    std::optional<std::vector<std::uint8_t>> descriptor(std::uint8_t type, std::uint8_t index,
                                                        std::uint16_t language) override;
    bool set_configuration(std::uint8_t value) override;
    bool set_interface(std::uint8_t interface, std::uint8_t alternate) override;
    InResult control(const SetupPacket& setup, std::span<std::uint8_t> data) override;
    InResult in(std::uint8_t endpoint, std::uint32_t frame,
                std::span<std::uint8_t> buffer) override;
    Handshake out(std::uint8_t endpoint, std::uint32_t frame,
                  std::span<const std::uint8_t> data) override;
    void clear_halt(std::uint8_t endpoint) override;
    void start_of_frame(std::uint32_t frame) override;
    void unplugged() override { ++unplugs; }
    void plugged() override { ++plugs; }
    bool connected() const override { return present; }

    // What the device answers.
    std::size_t iso_in_length = kIsoPacket; // bytes per iso in packet; each is the frame's low byte
    std::deque<std::uint8_t> bulk_in_data;  // Nak while empty
    std::size_t bulk_in_packet_limit = kBulkPacket;
    bool bulk_stalled = false; // both bulk endpoints stall until cleared
    std::vector<std::uint8_t> vendor_answer{0xA5, 0x5A, 0x01};
    std::vector<std::uint8_t> configuration_override; // when not empty, sent instead
    bool present = true; // false: dropped off the bus by itself

    // What the host did.
    std::uint8_t configuration = 0;
    std::uint8_t alternate = 0;
    std::vector<SetupPacket> setups;
    std::vector<std::vector<std::uint8_t>> vendor_out_data;
    std::vector<Packet> packets; // iso and interrupt in and every out packet
    std::vector<std::uint8_t> bulk_out_data;
    std::vector<std::uint8_t> cleared;
    std::uint32_t frames = 0; // start_of_frame calls
    int unplugs = 0;          // unplugged() calls
    int plugs = 0;            // plugged() calls
};

} // namespace orva::usb::test
