// Descriptor walks: the host controller's own (over the bytes a device
// model answers) and the library calls a driver makes over the
// configuration descriptor it read from its device.
#include "orva/usb/descriptors.h"

#include "ntusb.h"

#include "orva/kernel/pool.h"

#include <fmt/format.h>

#include <cstring>

namespace orva::usb {

namespace {

// Least bLength accepted for each kind. The parser reads up to offset 7 of a configuration or
// interface descriptor and offset 6 of an endpoint descriptor, so these minimums keep its
// fixed-offset reads inside the descriptor. Longer ones pass and their extra bytes are skipped.
constexpr std::size_t kConfigurationLength = 9;
constexpr std::size_t kInterfaceLength = 9;
constexpr std::size_t kEndpointLength = 7;

DescriptorError fail(std::string reason) {
    return DescriptorError{std::move(reason)};
}

} // namespace

// The result points into `interfaces`, so it dangles once that vector grows or the configuration
// is destroyed. Null when no entry has both numbers.
const InterfaceInfo* ConfigurationInfo::find(std::uint8_t number, std::uint8_t alternate) const {
    for (const InterfaceInfo& interface : interfaces) {
        if (interface.number == number && interface.alternate == alternate) {
            return &interface;
        }
    }
    return nullptr;
}

// One forward pass by offset. The configuration is built locally and returned only after the whole
// walk succeeds, so a caller never gets a partial one.
std::variant<ConfigurationInfo, DescriptorError>
parse_configuration(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kConfigurationLength) {
        return fail(
            fmt::format("{} bytes are too few for a configuration descriptor", bytes.size()));
    }
    if (bytes[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE || bytes[0] < kConfigurationLength) {
        return fail(fmt::format("the first descriptor (length {}, type {}) is no configuration "
                                "descriptor",
                                bytes[0], bytes[1]));
    }
    // Little-endian: bytes 0x20 0x00 give 32. Once this range check passes, `total` alone bounds
    // the walk, and bytes sent after it are not read.
    const std::size_t total = bytes[2] | (bytes[3] << 8);
    if (total < bytes[0] || total > bytes.size()) {
        return fail(
            fmt::format("wTotalLength {} does not fit the {} bytes sent", total, bytes.size()));
    }
    ConfigurationInfo configuration;
    configuration.declared_interfaces = bytes[4];
    configuration.value = bytes[5];
    configuration.attributes = bytes[7];

    // Points into the interfaces vector, whose growth may move its elements, so it is set again
    // after every push_back.
    InterfaceInfo* current = nullptr;
    std::size_t declared_endpoints = 0;
    // An interface's endpoint count is known only when the next interface or the end of the set is
    // reached, so the check runs at both places. Before the first interface `current` is null and
    // it passes.
    auto close_interface = [&]() -> std::optional<DescriptorError> {
        if (current != nullptr && current->endpoints.size() != declared_endpoints) {
            return fail(fmt::format("interface {} alternate {} declares {} endpoints and has {}",
                                    current->number, current->alternate, declared_endpoints,
                                    current->endpoints.size()));
        }
        return std::nullopt;
    };
    // Starts at the header's own length rather than at 9, so a longer header is stepped over
    // whole.
    for (std::size_t at = bytes[0]; at < total;) {
        if (total - at < 2) {
            return fail(fmt::format("a descriptor at offset {} is cut off", at));
        }
        const std::size_t length = bytes[at];
        const std::uint8_t type = bytes[at + 1];
        // A length of 0 would keep the walk at the same offset forever. Comparing with the bytes
        // left stops an overrun: with total 32 and offset 25, length 7 passes and 8 is refused.
        if (length < 2 || length > total - at) {
            return fail(fmt::format("the descriptor at offset {} has length {}", at, length));
        }
        const std::uint8_t* d = bytes.data() + at;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (length < kInterfaceLength) {
                return fail(
                    fmt::format("the interface descriptor at offset {} has length {}", at, length));
            }
            if (auto error = close_interface()) {
                return *error;
            }
            // Keeps each number and alternate pair unique, so find() has one answer. The same
            // number with another alternate is a separate entry.
            if (configuration.find(d[2], d[3]) != nullptr) {
                return fail(
                    fmt::format("interface {} alternate {} is described twice", d[2], d[3]));
            }
            configuration.interfaces.push_back(InterfaceInfo{d[2], d[3], d[5], d[6], d[7], {}});
            current = &configuration.interfaces.back();
            declared_endpoints = d[4];
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            if (length < kEndpointLength) {
                return fail(
                    fmt::format("the endpoint descriptor at offset {} has length {}", at, length));
            }
            if (current == nullptr) {
                return fail(fmt::format("the endpoint descriptor at offset {} belongs to no "
                                        "interface",
                                        at));
            }
            const EndpointInfo endpoint{d[2], d[3], static_cast<std::uint16_t>(d[4] | (d[5] << 8)),
                                        d[6]};
            // The low four bits are the endpoint number, so 0x00 and 0x80 are both refused:
            // endpoint 0 is the default pipe and belongs to no interface.
            if ((endpoint.address & 0x0F) == 0) {
                return fail(fmt::format("interface {} names endpoint 0", current->number));
            }
            // The direction bit takes part in the comparison, so 0x01 and 0x81 may share an
            // interface.
            for (const EndpointInfo& other : current->endpoints) {
                if (other.address == endpoint.address) {
                    return fail(fmt::format("interface {} names endpoint 0x{:02X} twice",
                                            current->number, endpoint.address));
                }
            }
            current->endpoints.push_back(endpoint);
        }
        // Descriptors of other types, such as class-specific ones, reach this step unread and are
        // skipped by their length.
        at += length;
    }
    // The last interface has no successor to trigger its endpoint count check.
    if (auto error = close_interface()) {
        return *error;
    }
    return configuration;
}

} // namespace orva::usb

// ---------------------------------------------------------------- the driver's library calls

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength,
                                             PVOID startPosition, LONG descriptorType) {
    auto* begin = static_cast<UCHAR*>(descriptorBuffer);
    auto* at = static_cast<UCHAR*>(startPosition);
    UCHAR* const end = begin + totalLength;
    // A null start position with a valid buffer also ends here, since it lies below `begin`.
    if (descriptorBuffer == nullptr || at < begin) {
        return nullptr;
    }
    while (at < end && end - at >= 2) {
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(at);
        if (common->bLength == 0 || common->bLength > end - at) {
            return nullptr;
        }
        if (common->bDescriptorType == descriptorType) {
            // Points into the caller's buffer. Only bLength bytes are known to fit, so a caller
            // must compare bLength with the structure it wants to read.
            return common;
        }
        at += common->bLength;
    }
    return nullptr;
}

PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                    PVOID startPosition, LONG interfaceNumber,
                                    LONG alternateSetting, LONG interfaceClass,
                                    LONG interfaceSubClass, LONG interfaceProtocol) {
    if (configurationDescriptor == nullptr) {
        return nullptr;
    }
    // The bound comes from the descriptor itself, so the caller must hold all wTotalLength bytes,
    // not just the header.
    const ULONG total = configurationDescriptor->wTotalLength;
    // -1 matches anything. The value widens to 0..255, so a wanted 255 matches only 0xFF and is
    // never mistaken for the wildcard.
    auto matches = [](LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; };
    PVOID at = startPosition;
    while (PUSB_COMMON_DESCRIPTOR found = USBD_ParseDescriptors(configurationDescriptor, total, at,
                                                                USB_INTERFACE_DESCRIPTOR_TYPE)) {
        // Moves past the match before testing it; otherwise a rejected interface would be found
        // again endlessly.
        at = reinterpret_cast<UCHAR*>(found) + found->bLength;
        if (found->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
            continue;
        }
        auto* interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(found);
        if (matches(interfaceNumber, interface->bInterfaceNumber) &&
            matches(alternateSetting, interface->bAlternateSetting) &&
            matches(interfaceClass, interface->bInterfaceClass) &&
            matches(interfaceSubClass, interface->bInterfaceSubClass) &&
            matches(interfaceProtocol, interface->bInterfaceProtocol)) {
            return interface;
        }
    }
    return nullptr;
}

// Works in two passes over the list, which ends at an entry with a null InterfaceDescriptor: the
// first sums the size, the second fills the records. The caller owns the returned pool block.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
    if (configurationDescriptor == nullptr || interfaceList == nullptr) {
        return nullptr;
    }
    // Counts only the part before the first interface record, because each record's full size is
    // added in the loop.
    std::size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    std::size_t interfaces = 0;
    for (auto* entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
        ++interfaces;
    }
    // Small records can sum to less than the structure with its embedded Interface, so the block
    // is never smaller than that.
    size = std::max(size, sizeof(_URB_SELECT_CONFIGURATION));
    // The size is passed on as a USHORT; 65536 would be cut to 0.
    if (interfaces == 0 || size > 0xFFFF) {
        return nullptr;
    }
    auto* urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, size, orva::kernel::make_tag("USBD")));
    if (urb == nullptr) {
        return nullptr;
    }
    std::memset(urb, 0, size);
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), configurationDescriptor);
    auto* at = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (auto* entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
        auto* interface = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        const ULONG pipes = entry->InterfaceDescriptor->bNumEndpoints;
        // The same macro sized the block, and Length is also the step to the next record, so both
        // passes agree on every offset.
        interface->Length = GET_USBD_INTERFACE_SIZE(pipes);
        interface->InterfaceNumber = entry->InterfaceDescriptor->bInterfaceNumber;
        interface->AlternateSetting = entry->InterfaceDescriptor->bAlternateSetting;
        interface->NumberOfPipes = pipes;
        for (ULONG p = 0; p < pipes; ++p) {
            interface->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            interface->Pipes[p].PipeFlags = 0;
        }
        // Written back into the caller's list so it can reach its record, and valid only as long
        // as the URB is.
        entry->Interface = interface;
        at += interface->Length;
    }
    return urb;
}
