/*
 * Plays the device end of a USB bus in memory: it hands out fixed descriptors, answers or stalls
 * transfers, and logs requests for the tests to check. The selected configuration and alternate
 * decide which endpoints respond, so in and out stall until set_configuration(1) has been
 * accepted. Tests steer the answers through the public fields, and a single stall flag covers both
 * bulk directions until clear_halt.
 */
#include "test_device.h"

#include <algorithm>

namespace orva::usb::test {

namespace {

// Appends one 7-byte endpoint descriptor. The packet size goes low byte first, so 64 becomes 64,
// 0.
void endpoint(std::vector<std::uint8_t>& out, std::uint8_t address, std::uint8_t type,
              std::uint16_t max_packet, std::uint8_t interval) {
    out.insert(out.end(), {7, 5, address, type, static_cast<std::uint8_t>(max_packet),
                           static_cast<std::uint8_t>(max_packet >> 8), interval});
}

} // namespace

std::vector<std::uint8_t> TestDevice::configuration_bytes() {
    // Bytes 2 and 3 hold the total length and stay 0 until everything is appended. Both interface
    // descriptors below carry number 0, so the interface count is 1.
    std::vector<std::uint8_t> bytes{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    // The 5 must match the endpoint calls before the next interface descriptor; the class-specific
    // descriptor is not counted.
    bytes.insert(bytes.end(), {9, 4, 0, 0, 5, 0xFF, 0, 0, 0});
    endpoint(bytes, kIsoIn, 1, kIsoPacket, 1);
    endpoint(bytes, kIsoOut, 1, kIsoPacket, 1);
    // A class-specific descriptor between endpoints is skipped.
    bytes.insert(bytes.end(), {3, 0x25, 0});
    endpoint(bytes, kBulkIn, 2, kBulkPacket, 0);
    endpoint(bytes, kBulkOut, 2, kBulkPacket, 0);
    endpoint(bytes, kInterruptIn, 3, 8, 4);
    bytes.insert(bytes.end(), {9, 4, 0, 1, 2, 0xFF, 0, 0, 0});
    endpoint(bytes, kBulkIn, 2, kBulkPacket, 0);
    endpoint(bytes, kBulkOut, 2, kBulkPacket, 0);
    // The total is 79: 9 for the configuration, 18 for two interface descriptors, 49 for seven
    // endpoints and 3 for the class-specific one, stored as 79, 0.
    bytes[2] = static_cast<std::uint8_t>(bytes.size());
    bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
    return bytes;
}

std::optional<std::vector<std::uint8_t>> TestDevice::descriptor(std::uint8_t type,
                                                                std::uint8_t index, std::uint16_t) {
    switch (type) {
    case 1:
        return std::vector<std::uint8_t>{18,   1,    0x10, 0x01, 0, 0, 0, 8, 0x2B,
                                         0x1A, 0x01, 0x00, 0x00, 1, 1, 1, 0, 1};
    case 2:
        if (index != 0) {
            return std::nullopt;
        }
        // An override goes out as it stands; its length bytes are not patched.
        return configuration_override.empty() ? configuration_bytes() : configuration_override;
    case 3:
        if (index == 0) {
            return std::vector<std::uint8_t>{4, 3, 0x09, 0x04};
        }
        if (index == 1) {
            // Length 10 is the 2-byte header plus four UTF-16 characters of 2 bytes each.
            return std::vector<std::uint8_t>{10, 3, 'O', 0, 'r', 0, 'v', 0, 'a', 0};
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// Value 0 is accepted and unconfigures the device. An accepted value also returns to alternate 0;
// a refused one changes nothing.
bool TestDevice::set_configuration(std::uint8_t value) {
    if (value > 1) {
        return false;
    }
    configuration = value;
    alternate = 0;
    return true;
}

bool TestDevice::set_interface(std::uint8_t interface, std::uint8_t value) {
    if (configuration == 0 || interface != 0 || value > 1) {
        return false;
    }
    alternate = value;
    return true;
}

InResult TestDevice::control(const SetupPacket& setup, std::span<std::uint8_t> data) {
    // Logged before the request is judged, so stalled requests appear too.
    setups.push_back(setup);
    // Bits 5 and 6 give the request's type, 0x40 being vendor; bit 7 is set for device to host. A
    // vendor request in the wrong direction falls through to the stall.
    const bool vendor = (setup.request_type & 0x60) == 0x40;
    if (vendor && setup.request == kVendorOut && (setup.request_type & 0x80) == 0) {
        vendor_out_data.emplace_back(data.begin(), data.end());
        return {Handshake::Ack, 0};
    }
    if (vendor && setup.request == kVendorIn && (setup.request_type & 0x80) != 0) {
        // The shorter side wins: a 3-byte answer fills 2 bytes of a 2-byte buffer, and 3 of a
        // 64-byte one.
        const std::size_t n = std::min(data.size(), vendor_answer.size());
        std::copy_n(vendor_answer.begin(), n, data.begin());
        return {Handshake::Ack, n};
    }
    return {Handshake::Stall, 0};
}

InResult TestDevice::in(std::uint8_t endpoint, std::uint32_t frame,
                        std::span<std::uint8_t> buffer) {
    if (configuration == 0) {
        return {Handshake::Stall, 0};
    }
    // Under alternate 1 this endpoint reaches the final Stall instead. Frame 0x123 fills the
    // packet with 0x23.
    if (endpoint == kIsoIn && alternate == 0) {
        const std::size_t n = std::min(buffer.size(), iso_in_length);
        std::fill_n(buffer.begin(), n, static_cast<std::uint8_t>(frame));
        packets.push_back({endpoint, frame, {buffer.begin(), buffer.begin() + n}});
        return {Handshake::Ack, n};
    }
    if (endpoint == kInterruptIn && alternate == 0) {
        // The poll is logged though it yields no data, so a test can see in which frames the host
        // asked.
        packets.push_back({endpoint, frame, {}});
        return {Handshake::Nak, 0};
    }
    if (endpoint == kBulkIn) {
        // Checked before the queue, so queued data survives a stall.
        if (bulk_stalled) {
            return {Handshake::Stall, 0};
        }
        if (bulk_in_data.empty()) {
            return {Handshake::Nak, 0};
        }
        // With the defaults and a 64-byte buffer, 100 queued bytes leave as 64, then 36, then Nak.
        const std::size_t n = std::min({buffer.size(), bulk_in_data.size(), bulk_in_packet_limit});
        std::copy_n(bulk_in_data.begin(), n, buffer.begin());
        bulk_in_data.erase(bulk_in_data.begin(), bulk_in_data.begin() + static_cast<long>(n));
        return {Handshake::Ack, n};
    }
    return {Handshake::Stall, 0};
}

Handshake TestDevice::out(std::uint8_t endpoint, std::uint32_t frame,
                          std::span<const std::uint8_t> data) {
    if (configuration == 0) {
        return Handshake::Stall;
    }
    if (endpoint == kIsoOut && alternate == 0) {
        packets.push_back({endpoint, frame, {data.begin(), data.end()}});
        return Handshake::Ack;
    }
    if (endpoint == kBulkOut) {
        if (bulk_stalled) {
            return Handshake::Stall;
        }
        // Packets are joined into one stream, so their boundaries are not kept.
        bulk_out_data.insert(bulk_out_data.end(), data.begin(), data.end());
        return Handshake::Ack;
    }
    return Handshake::Stall;
}

// The address is only logged; clearing one bulk endpoint releases both.
void TestDevice::clear_halt(std::uint8_t endpoint) {
    cleared.push_back(endpoint);
    bulk_stalled = false;
}

void TestDevice::start_of_frame(std::uint32_t) {
    ++frames;
}

} // namespace orva::usb::test
