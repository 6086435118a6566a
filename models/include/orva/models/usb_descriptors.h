// The standard descriptors the USB device models send, built the same way
// for each: a USB 1.1 device of class 0 with 8-byte control packets, one
// configuration with one vendor interface, strings 1 and 2 (manufacturer,
// product) in US English.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orva::models {

inline constexpr std::uint8_t kUsbDescriptorDevice = 1;
inline constexpr std::uint8_t kUsbDescriptorConfiguration = 2;
inline constexpr std::uint8_t kUsbDescriptorString = 3;

std::vector<std::uint8_t> usb_device_descriptor(std::uint16_t vendor, std::uint16_t product,
                                                std::uint16_t release);
// String `index` of `strings` (entry 0 unused: index 0 is the language
// list); nullopt for an index beyond them.
std::optional<std::vector<std::uint8_t>>
usb_string_descriptor(std::uint8_t index, std::span<const char* const> strings);

// One endpoint of the interface, as its descriptor gives it.
struct UsbEndpoint {
    std::uint8_t address;     // with the direction bit, e.g. 0x81
    std::uint8_t attributes;  // the transfer type: 1 isochronous, 2 bulk, 3 interrupt
    std::uint16_t max_packet; // bytes
    std::uint8_t interval;    // frames
};

// Configuration 1 (bus powered, 100 mA) with its one interface, vendor
// class at alternate 0, and the interface's endpoint descriptors in their
// order.
std::vector<std::uint8_t> usb_configuration_descriptor(std::uint8_t interface_number,
                                                       std::span<const UsbEndpoint> endpoints);

} // namespace orva::models
