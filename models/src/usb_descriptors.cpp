/*
 * Serializes USB device, configuration and string descriptors into byte vectors from the values
 * passed in, keeping no state between calls. 16-bit fields go through one helper that writes the
 * low byte first, the order USB uses. Where a length depends on the input, a zero holds its place
 * until the vector is complete.
 */
#include "orva/models/usb_descriptors.h"

namespace orva::models {
namespace {

constexpr std::uint16_t kLanguage = 0x0409;

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

} // namespace

std::vector<std::uint8_t> usb_device_descriptor(std::uint16_t vendor, std::uint16_t product,
                                                std::uint16_t release) {
    std::vector<std::uint8_t> out = {18, kUsbDescriptorDevice};
    put16(out, 0x0110);
    out.insert(out.end(), {0, 0, 0, 8});
    put16(out, vendor);
    put16(out, product);
    put16(out, release);
    out.insert(out.end(), {1, 2, 0, 1});
    return out;
}

std::optional<std::vector<std::uint8_t>>
usb_string_descriptor(std::uint8_t index, std::span<const char* const> strings) {
    std::vector<std::uint8_t> out;
    // Index 0 asks for the supported languages rather than a text, so strings[0] is never read and
    // texts start at index 1.
    if (index == 0) {
        out = {4, kUsbDescriptorString};
        put16(out, kLanguage);
        return out;
    }
    if (index >= strings.size()) {
        return std::nullopt;
    }
    out = {0, kUsbDescriptorString};
    for (const char* c = strings[index]; *c != '\0'; ++c) {
        put16(out, static_cast<std::uint8_t>(*c));
    }
    // Two header bytes plus two for each character: "AB" gives 6.
    out[0] = static_cast<std::uint8_t>(out.size());
    return out;
}

std::vector<std::uint8_t> usb_configuration_descriptor(std::uint8_t interface_number,
                                                       std::span<const UsbEndpoint> endpoints) {
    std::vector<std::uint8_t> out = {9, kUsbDescriptorConfiguration, 0, 0, 1, 1, 0, 0x80, 50};
    out.insert(out.end(), {9, 4, interface_number, 0, static_cast<std::uint8_t>(endpoints.size()),
                           0xFF, 0, 0, 0});
    for (const UsbEndpoint& endpoint : endpoints) {
        out.insert(out.end(), {7, 5, endpoint.address, endpoint.attributes});
        put16(out, endpoint.max_packet);
        out.push_back(endpoint.interval);
    }
    // The total counts the interface and endpoint descriptors too: with two endpoints, 9 + 9 + 2 *
    // 7 = 32.
    out[2] = static_cast<std::uint8_t>(out.size());
    return out;
}

} // namespace orva::models
