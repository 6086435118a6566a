#include "orva/pc/usb_devices.h"

#include <algorithm>

namespace orva::pc {

namespace {

// The models of USB devices this build has; a device model registers its
// type here.
const std::span<const UsbDeviceType> kUsbDeviceTypes{};

} // namespace

std::span<const UsbDeviceType> usb_device_types() {
    return kUsbDeviceTypes;
}

const UsbDeviceType* find_usb_device_type(std::string_view type) {
    const auto found = std::find_if(kUsbDeviceTypes.begin(), kUsbDeviceTypes.end(),
                                    [&](const UsbDeviceType& entry) { return type == entry.type; });
    return found == kUsbDeviceTypes.end() ? nullptr : &*found;
}

} // namespace orva::pc
