/*
 * Answers the standard requests of a USB device that has one configuration and one interface,
 * building descriptors from the stored identity. Once gone_ is set, descriptor, configuration and
 * interface requests are refused. An interface can be selected only after set_configuration() has
 * accepted value 1, and control() answers with a stall.
 */
#include "orva/models/usb_function.h"

#include <utility>

namespace orva::models {
namespace {

constexpr std::uint8_t kConfiguration = 1;

} // namespace

UsbFunction::UsbFunction(UsbIdentity identity) : identity_(std::move(identity)) {}

std::optional<std::vector<std::uint8_t>>
UsbFunction::descriptor(std::uint8_t type, std::uint8_t index, std::uint16_t language) {
    (void)language; // every string is given in its one language
    if (gone_) {
        return std::nullopt;
    }
    switch (type) {
    case kUsbDescriptorDevice:
        if (index != 0) {
            return std::nullopt;
        }
        return usb_device_descriptor(identity_.vendor, identity_.product, identity_.release);
    case kUsbDescriptorConfiguration:
        if (index != 0) {
            return std::nullopt;
        }
        return usb_configuration_descriptor(identity_.interface_number, identity_.endpoints);
    case kUsbDescriptorString:
        return usb_string_descriptor(index, identity_.strings);
    default:
        return std::nullopt;
    }
}

bool UsbFunction::set_configuration(std::uint8_t value) {
    if (gone_ || value > kConfiguration) {
        return false;
    }
    // The hook runs before configured_ changes, so it still finds the previous state. It runs for
    // value 0, which deconfigures, as well as for 1.
    on_set_configuration();
    configured_ = value == kConfiguration;
    return true;
}

bool UsbFunction::set_interface(std::uint8_t interface, std::uint8_t alternate) {
    return !gone_ && configured_ && interface == identity_.interface_number && alternate == 0;
}

orva::usb::InResult UsbFunction::control(const orva::usb::SetupPacket&, std::span<std::uint8_t>) {
    return {orva::usb::Handshake::Stall, 0};
}

} // namespace orva::models
