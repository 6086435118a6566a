/*
 * Builds the simulated devices that sit on COM1 to COM4 and connects each one to its port. The
 * constructor first sets up the four ports from the machine description, then gives each modelled
 * serial device a line of its own, with a terminal adapter or a pseudo-terminal at the far end.
 * The lookups search the same list of attached devices, and the destructor undoes the connections
 * before the lines go.
 */
#include "orva/pc/serial_devices.h"

#include <stdexcept>

namespace orva::pc {

using machine_desc::Device;

namespace {

constexpr std::string_view kSerialTa = "serial-ta";
constexpr std::string_view kPty = "pty";

// The four ports, each as fast as the device on it says its UART is.
std::vector<serial::PortConfig> com_ports(const machine_desc::Machine& machine) {
    std::vector<serial::PortConfig> ports = {{"COM1"}, {"COM2"}, {"COM3"}, {"COM4"}};
    for (const Device& device : machine.devices) {
        if (const machine_desc::SerialAttachment* port = device.serial()) {
            // com counts from 1, so COM3 sets index 2; the value must be 1 to 4. A port that no
            // device names keeps its default speed.
            ports[port->com - 1].max_baud = port->max_baud;
        }
    }
    return ports;
}

models::ta::SerialTaConfig serial_ta_config(const Device& device) {
    models::ta::SerialTaConfig config;
    config.firmware.device = device.id;
    for (const auto& [name, value] : device.model->parameters.value.items()) {
        // An unsigned baud is the one setting taken; without it the config keeps its default.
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
    return type == kSerialTa || type == kPty;
}

SerialDevices::SerialDevices(models::chips::BoardContext& context,
                             const machine_desc::Machine& machine)
    : services_(context.kernel, com_ports(machine)) {
    std::uint64_t place = 0;
    for (const Device& device : machine.devices) {
        // Counted before the skips, so a device's number is its position among all devices: with
        // seed 2 the third device seeds its line with 2000009.
        ++place;
        const machine_desc::SerialAttachment* port = device.serial();
        if (port == nullptr || !device.model) {
            continue;
        }
        if (!is_serial_device_type(device.model->type)) {
            // Recorded, not fatal; the PC notes these ids at boot.
            unmodelled_.push_back(device.id);
            continue;
        }
        Attached& a = attached_.emplace_back();
        a.id = device.id;
        a.line = std::make_unique<serial::Line>(context.kernel, machine.seed * 1000003 + place);
        if (device.model->type == kPty) {
            if (!device.model->parameters.value.empty()) {
                throw std::invalid_argument(device.model->parameters.pointer +
                                            ": a pseudo-terminal has no settings");
            }
            a.pty = std::make_unique<serial::PtyDevice>(context.kernel, *a.line);
            services_.attach(port->port_name(), *a.line);
            continue;
        }
        models::ta::SerialTaConfig config = serial_ta_config(device);
        if (!context.run_dir.empty()) {
            config.firmware.flash_file = context.run_dir / models::ta::flash_file_name(device.id);
        }
        a.adapter = std::make_unique<models::ta::SerialTa>(config, context.faults);
        if (models::Line* line = models::chips::machine_line(context, device)) {
            a.adapter->attach_line(context.kernel, *line,
                                   models::chips::line_number(context, device));
        }
        services_.attach(port->port_name(), *a.line);
        a.adapter->connect(*a.line);
    }
}

SerialDevices::~SerialDevices() {
    for (Attached& a : attached_) {
        // Both kinds of far end were given the line, so they let go of it first; the ports are
        // detached after that.
        if (a.adapter) {
            a.adapter->disconnect();
        }
        a.pty.reset();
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

// Null both for an unknown id and for a device that is a terminal adapter; adapter() likewise
// returns null for a pseudo-terminal.
serial::PtyDevice* SerialDevices::pty(std::string_view id) {
    for (Attached& a : attached_) {
        if (a.id == id) {
            return a.pty.get();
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
