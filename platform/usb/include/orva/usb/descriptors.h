// The walk of a configuration descriptor as a device sends it: the
// configuration header, then interface descriptors each followed by its
// endpoint descriptors, with class-specific descriptors anywhere between
// them. The bytes come from a device, so every length is checked before it
// is used and a malformed set is refused with a sentence saying why.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace orva::usb {

struct EndpointInfo {
    std::uint8_t address = 0;    // with the direction bit
    std::uint8_t attributes = 0; // bits 1..0: the transfer type
    std::uint16_t max_packet = 0;
    std::uint8_t interval = 0;

    std::uint8_t type() const { return attributes & 0x03; }
    bool in() const { return (address & 0x80) != 0; }
};

struct InterfaceInfo {
    std::uint8_t number = 0;
    std::uint8_t alternate = 0;
    std::uint8_t interface_class = 0;
    std::uint8_t subclass = 0;
    std::uint8_t protocol = 0;
    std::vector<EndpointInfo> endpoints;
};

struct ConfigurationInfo {
    std::uint8_t value = 0; // bConfigurationValue
    std::uint8_t attributes = 0;
    std::uint8_t declared_interfaces = 0;  // bNumInterfaces
    std::vector<InterfaceInfo> interfaces; // every alternate setting, in descriptor order

    const InterfaceInfo* find(std::uint8_t number, std::uint8_t alternate) const;
};

struct DescriptorError {
    std::string reason;
};

// The configuration within `bytes` (its wTotalLength must fit them; bytes
// after it are ignored), or why it cannot be used.
std::variant<ConfigurationInfo, DescriptorError>
parse_configuration(std::span<const std::uint8_t> bytes);

} // namespace orva::usb
