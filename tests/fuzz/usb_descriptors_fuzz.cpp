// A device's configuration descriptor as the host controller walks it when
// a driver selects a configuration, and as the driver's library calls walk
// the copy the driver read (which holds wTotalLength bytes). The input is
// the descriptor set as the device sends it.
#include "ntusb.h"
#include "orva/usb/descriptors.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>
#include <vector>

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "usb descriptors: %s\n", what);
    std::abort();
}

// A refused set must still carry a reason. An accepted one is checked for endpoint numbers and for
// its size against the input.
void check_host_walk(const std::uint8_t* data, std::size_t size) {
    const auto parsed = orva::usb::parse_configuration({data, size});
    const auto* configuration = std::get_if<orva::usb::ConfigurationInfo>(&parsed);
    if (configuration == nullptr) {
        if (std::get<orva::usb::DescriptorError>(parsed).reason.empty()) {
            broken("a refusal without a reason");
        }
        return;
    }
    // Every endpoint came from a whole descriptor inside the bytes.
    std::size_t endpoints = 0;
    for (const auto& interface : configuration->interfaces) {
        endpoints += interface.endpoints.size();
        for (const auto& endpoint : interface.endpoints) {
            // The low four bits hold the endpoint number and bit 7 the direction, so 0x80 counts
            // as endpoint zero as well as 0x00.
            if ((endpoint.address & 0x0F) == 0) {
                broken("endpoint zero accepted");
            }
        }
    }
    // Nine bytes for the configuration, nine per interface and seven per endpoint: one interface
    // with two endpoints needs at least 9 + 9 + 14 = 32 bytes.
    if (endpoints * 7 + configuration->interfaces.size() * 9 + 9 > size) {
        broken("more descriptors than the bytes hold");
    }
}

void check_library_walk(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return;
    }
    const std::size_t total = data[2] | (data[3] << 8);
    // The total comes from the device and may differ from size either way. The larger of the two
    // lets the memcpy fit and gives the library all the bytes it is told of, zeros where the input
    // ran out.
    std::vector<std::uint8_t> copy(std::max(size, total), 0);
    std::memcpy(copy.data(), data, size);
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy.data());
    std::uint8_t* const end = copy.data() + total;
    PVOID at = configuration;
    // The bound ends the walk even where a bLength of 0 leaves at on the same descriptor.
    for (int guard = 0; guard < 300; ++guard) {
        // Each -1 matches anything, so this finds the next interface descriptor from at onwards.
        PUSB_INTERFACE_DESCRIPTOR interface =
            USBD_ParseConfigurationDescriptorEx(configuration, at, -1, -1, -1, -1, -1);
        if (interface == nullptr) {
            return;
        }
        auto* bytes = reinterpret_cast<std::uint8_t*>(interface);
        if (bytes + sizeof(USB_INTERFACE_DESCRIPTOR) > end) {
            broken("an interface descriptor past wTotalLength");
        }
        PUSB_COMMON_DESCRIPTOR endpoint =
            USBD_ParseDescriptors(copy.data(), static_cast<ULONG>(total),
                                  bytes + interface->bLength, USB_ENDPOINT_DESCRIPTOR_TYPE);
        if (endpoint != nullptr &&
            reinterpret_cast<std::uint8_t*>(endpoint) + endpoint->bLength > end) {
            broken("an endpoint descriptor past wTotalLength");
        }
        at = bytes + interface->bLength;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_host_walk(data, size);
    // Runs even when the host walk refused the set.
    check_library_walk(data, size);
    return 0;
}
