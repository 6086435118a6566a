#include "orva/models/ta/usb_ta.h"

#include "orva/models/usb_descriptors.h"

namespace orva::models::ta {
namespace {

using orva::usb::Handshake;
using orva::usb::InResult;

constexpr std::uint8_t kConfiguration = 1;
constexpr std::uint8_t kBulk = 0x02;
constexpr std::uint8_t kInterrupt = 0x03;
constexpr std::uint8_t kStatusInterval = 16;
constexpr std::array<const char*, 3> kStrings = {nullptr, "ORVA", "ORVA ISDN TA USB"};

void endpoint(Bytes& out, std::uint8_t address, std::uint8_t type, std::size_t size,
              std::uint8_t interval) {
    usb_endpoint_descriptor(out, address, type, static_cast<std::uint16_t>(size), interval);
}

} // namespace

namespace {

// The adapter's own analog-port applications: one id a port.
UsbTaConfig with_port_ids(UsbTaConfig config) {
    config.firmware.controller.pots_ids.clear();
    for (std::size_t i = 0; i < config.analog_ports; ++i) {
        config.firmware.controller.pots_ids.push_back(static_cast<std::uint16_t>(0x41 + i));
    }
    return config;
}

} // namespace

UsbTa::UsbTa(UsbTaConfig config, FaultPlan* faults)
    : config_(with_port_ids(std::move(config))), faults_(faults),
      firmware_(config_.firmware, faults) {
    for (std::uint16_t id : config_.firmware.controller.pots_ids) {
        ports_.push_back(
            std::make_unique<AnalogPort>(id, [this](std::uint16_t applid, std::uint8_t event) {
                Bytes ind = manufacturer_ind(applid, firmware_.controller().controller_number(),
                                             code::kPotsEvent);
                ind.push_back(event);
                put16(ind, 0, static_cast<std::uint16_t>(ind.size()));
                firmware_.indicate(std::move(ind));
                if (event == AnalogPort::kOffHook || event == AnalogPort::kOnHook) {
                    firmware_.voice_channel(event == AnalogPort::kOffHook);
                }
            }));
    }
    firmware_.on_port_request([this](std::uint16_t applid, std::uint32_t function) {
        for (auto& port : ports_) {
            if (port->applid() == applid) {
                port->request(function);
            }
        }
    });
    firmware_.power_up();
}

void UsbTa::attach_line(kernel::Kernel& kernel, Line& line, std::string number) {
    calls_ = ta::attach_line(firmware_, kernel, line, std::move(number),
                             [this](Bytes message) { firmware_.indicate(std::move(message)); });
    for (auto& port : ports_) {
        port->clock([&kernel] { return kernel.uptime(); });
    }
}

void UsbTa::remove() {
    gone_ = true;
    configured_ = false;
    firmware_.power_off();
}

void UsbTa::unplugged() {
    configured_ = false;
    firmware_.power_off();
    for (auto& port : ports_) {
        port->reset();
    }
}

void UsbTa::plugged() {
    if (gone_) {
        return;
    }
    in_halted_ = out_halted_ = owe_short_packet_ = false;
    firmware_.power_up();
}

std::optional<std::vector<std::uint8_t>> UsbTa::descriptor(std::uint8_t type, std::uint8_t index,
                                                           std::uint16_t language) {
    (void)language; // every string is given in its one language
    if (gone_) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(64);
    switch (type) {
    case kUsbDescriptorDevice:
        if (index != 0) {
            return std::nullopt;
        }
        return usb_device_descriptor(config_.vendor, config_.product, config_.release);
    case kUsbDescriptorConfiguration: {
        if (index != 0) {
            return std::nullopt;
        }
        const std::uint8_t number = config_.without_interface_0 ? 1 : 0;
        out = {9, kUsbDescriptorConfiguration, 0, 0, 1, kConfiguration, 0, 0x80, 50};
        out.insert(out.end(), {9, 4, number, 0, 4, 0xFF, 0, 0, 0});
        endpoint(out, kStatusIn, kInterrupt, kInterruptPacket, kStatusInterval);
        endpoint(out, kStatusOut, kInterrupt, kInterruptPacket, kStatusInterval);
        endpoint(out, kBulkOut, kBulk, kBulkPacket, 0);
        endpoint(out, kBulkIn, kBulk, kBulkPacket, 0);
        out[2] = static_cast<std::uint8_t>(out.size());
        return out;
    }
    case kUsbDescriptorString:
        return usb_string_descriptor(index, kStrings);
    default:
        return std::nullopt;
    }
}

bool UsbTa::set_configuration(std::uint8_t value) {
    if (gone_ || value > kConfiguration) {
        return false;
    }
    configured_ = value == kConfiguration;
    return true;
}

bool UsbTa::set_interface(std::uint8_t interface, std::uint8_t alternate) {
    const std::uint8_t number = config_.without_interface_0 ? 1 : 0;
    return !gone_ && configured_ && interface == number && alternate == 0;
}

InResult UsbTa::control(const orva::usb::SetupPacket&, std::span<std::uint8_t>) {
    return {Handshake::Stall, 0}; // no vendor or class requests
}

bool UsbTa::stalls(const char* target, bool& halted) {
    if (halted) {
        ++counters_.stalls;
        return true;
    }
    if (faults_ == nullptr || faults_->rules().empty()) {
        return false;
    }
    const std::string& device = config_.firmware.device;
    if (faults_->device_fault("usb.bulk.stall", device, target) != nullptr) {
        halted = true;
        ++counters_.stalls;
        return true;
    }
    if (faults_->device_fault("usb.bulk.error", device, target) != nullptr) {
        ++counters_.stalls;
        return true;
    }
    return false;
}

InResult UsbTa::in(std::uint8_t endpoint, std::uint32_t, std::span<std::uint8_t> buffer) {
    if (gone_ || !configured_) {
        return {Handshake::Stall, 0};
    }
    if (endpoint != kBulkIn) {
        return {Handshake::Nak, 0};
    }
    if (firmware_.waiting() == 0 && !owe_short_packet_) {
        return {Handshake::Nak, 0};
    }
    if (stalls("in", in_halted_)) {
        return {Handshake::Stall, 0};
    }
    const std::size_t n = firmware_.to_host(buffer.first(std::min(buffer.size(), kBulkPacket)));
    counters_.bytes_out += n;
    // A full packet with nothing behind it owes the host the short packet
    // that ends the burst.
    owe_short_packet_ = n == kBulkPacket && firmware_.waiting() == 0;
    return {Handshake::Ack, n};
}

Handshake UsbTa::out(std::uint8_t endpoint, std::uint32_t, std::span<const std::uint8_t> data) {
    if (gone_ || !configured_) {
        return Handshake::Stall;
    }
    if (endpoint != kBulkOut) {
        return Handshake::Ack; // the status pipe's bytes mean nothing
    }
    if (stalls("out", out_halted_)) {
        return Handshake::Stall;
    }
    counters_.bytes_in += data.size();
    firmware_.from_host(data);
    return Handshake::Ack;
}

void UsbTa::clear_halt(std::uint8_t endpoint) {
    if (endpoint == kBulkIn) {
        in_halted_ = false;
    } else if (endpoint == kBulkOut) {
        out_halted_ = false;
    }
}

void UsbTa::start_of_frame(std::uint32_t) {
    if (!gone_ && faults_ != nullptr && !faults_->rules().empty() &&
        faults_->device_fault("usb.removed", config_.firmware.device, "") != nullptr) {
        remove();
    }
}

} // namespace orva::models::ta
