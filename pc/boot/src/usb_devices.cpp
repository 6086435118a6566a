#include "orva/pc/usb_devices.h"

#include "orva/models/scenario.h"
#include "orva/models/ta/usb_ta.h"
#include "orva/models/usb_adapter.h"

#include <algorithm>
#include <stdexcept>

namespace orva::pc {

using machine_desc::Device;
using machine_desc::UsbAttachment;

namespace {

// The passive USB ISDN adapter: its ids are the machine file's, and it
// plugs into the device's line when the machine has that line.
std::unique_ptr<usb::Device> make_usb_adapter(models::chips::BoardContext& context,
                                              const Device& device) {
    models::usb_adapter::UsbAdapterConfig config;
    config.device = device.id;
    if (const UsbAttachment* usb = device.usb()) {
        config.vendor = usb->vendor_id;
        config.product = usb->product_id;
    }
    auto adapter = std::make_unique<models::usb_adapter::UsbAdapter>(config, context.faults);
    if (models::Line* line = models::chips::machine_line(context, device)) {
        adapter->plug(*line);
    }
    return adapter;
}

// The USB terminal adapter: the ids are the machine file's; products 0xC2
// and 0xC3 are the adapters with a U interface, 0xC1 and 0xC3 those with
// two analog ports. It is a terminal on the
// device's line when the machine has that line, with the number of the
// first subscriber of that line. Its flash persists in the run directory.
std::unique_ptr<usb::Device> make_usb_ta(models::chips::BoardContext& context,
                                         const Device& device) {
    models::ta::UsbTaConfig config;
    config.firmware.device = device.id;
    if (const UsbAttachment* usb = device.usb()) {
        config.vendor = usb->vendor_id;
        config.product = usb->product_id;
    }
    const std::uint8_t model = static_cast<std::uint8_t>(config.product);
    config.firmware.u_interface = model == 0xC2 || model == 0xC3;
    config.analog_ports = model == 0xC1 || model == 0xC3 ? 2 : 0;
    if (!context.run_dir.empty()) {
        config.firmware.flash_file = context.run_dir / models::ta::flash_file_name(device.id);
    }
    // "without_interface_0": a broken device whose only interface is 1;
    // "automatic_protocol": false for an adapter that answers "AT_AP" with
    // "ERROR" (one without automatic protocol detection).
    for (const auto& [name, value] : device.model->parameters.value.items()) {
        bool* setting = name == "without_interface_0"  ? &config.without_interface_0
                        : name == "automatic_protocol" ? &config.firmware.automatic_protocol
                                                       : nullptr;
        if (setting == nullptr || !value.is_boolean()) {
            throw std::invalid_argument(device.model->parameters.pointer + "/" + name +
                                        ": not a setting of the model");
        }
        *setting = value.get<bool>();
    }
    auto adapter = std::make_unique<models::ta::UsbTa>(config, context.faults);
    if (models::Line* line = models::chips::machine_line(context, device)) {
        adapter->attach_line(context.kernel, *line, models::chips::line_number(context, device));
    }
    return adapter;
}

// The models of USB devices this build has; a device model registers its
// type here.
const UsbDeviceType kTypes[] = {
    {"c541", make_usb_adapter},
    {"usb-ta", make_usb_ta},
};
const std::span<const UsbDeviceType> kUsbDeviceTypes{kTypes};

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
