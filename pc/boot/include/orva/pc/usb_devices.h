// The USB device models a machine file's "model" may name for a device on
// the USB bus. Each is made with the same context as a board (the machine's
// kernel, HAL, fault plan and network, whose line a model with a "line"
// plugs into) and is attached to the device's root-hub port.
#pragma once

#include "orva/machine_desc/device.h"
#include "orva/models/chips/board.h"
#include "orva/usb/device.h"

#include <memory>
#include <span>
#include <string_view>

namespace orva::pc {

struct UsbDeviceType {
    const char* type;
    std::unique_ptr<usb::Device> (*make)(models::chips::BoardContext& context,
                                         const machine_desc::Device& device);
};

std::span<const UsbDeviceType> usb_device_types();
const UsbDeviceType* find_usb_device_type(std::string_view type);

} // namespace orva::pc
