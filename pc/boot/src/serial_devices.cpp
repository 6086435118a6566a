#include "orva/pc/serial_devices.h"

#include <stdexcept>

namespace orva::pc {

using machine_desc::Device;

namespace {

constexpr std::string_view kSerialTa = "serial-ta";

std::vector<serial::PortConfig> com_ports() {
    return {{"COM1"}, {"COM2"}, {"COM3"}, {"COM4"}};
}

models::ta::SerialTaConfig serial_ta_config(const Device& device) {
    models::ta::SerialTaConfig config;
    config.firmware.device = device.id;
    for (const auto& [name, value] : device.model->parameters.value.items()) {
        if (name != "baud" || !value.is_number_unsigned()) {
            throw std::invalid_argument(device.model->parameters.pointer + "/" + name +
                                        ": not a setting of the model");
        }
        config.baud = value.get<std::uint32_t>();
    }
    return config;
}

} // namespace

bool is_serial_device_type(std::string_view type) {
    return type == kSerialTa;
}

SerialDevices::SerialDevices(kernel::Kernel& kernel, const machine_desc::Machine& machine,
                             models::FaultPlan* faults)
    : services_(kernel, com_ports()) {
    std::uint64_t place = 0;
    for (const Device& device : machine.devices) {
        ++place;
        const machine_desc::SerialAttachment* port = device.serial();
        if (port == nullptr || !device.model) {
            continue;
        }
        if (!is_serial_device_type(device.model->type)) {
            unmodelled_.push_back(device.id);
            continue;
        }
        Attached& a = attached_.emplace_back();
        a.id = device.id;
        a.line = std::make_unique<serial::Line>(kernel, machine.seed * 1000003 + place);
        a.adapter = std::make_unique<models::ta::SerialTa>(serial_ta_config(device), faults);
        services_.attach(port->port_name(), *a.line);
        a.adapter->connect(*a.line);
    }
}

SerialDevices::~SerialDevices() {
    for (Attached& a : attached_) {
        a.adapter->disconnect();
    }
    for (std::string_view name : {"COM1", "COM2", "COM3", "COM4"}) {
        services_.port(name)->attach(nullptr);
    }
}

serial::Line* SerialDevices::line(std::string_view id) {
    for (Attached& a : attached_) {
        if (a.id == id) {
            return a.line.get();
        }
    }
    return nullptr;
}

models::ta::SerialTa* SerialDevices::adapter(std::string_view id) {
    for (Attached& a : attached_) {
        if (a.id == id) {
            return a.adapter.get();
        }
    }
    return nullptr;
}

} // namespace orva::pc
