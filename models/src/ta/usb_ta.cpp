/*
 * Presents the firmware as a USB function with bulk pipes for messages and a set of analog ports.
 * Data from the host passes from out to the firmware, and in drains what the firmware has waiting.
 * Port events travel the same way to the host, as manufacturer indications queued in the firmware.
 * Unplugging can be undone by plugged, whereas remove marks the device gone for good.
 */
#include "orva/models/ta/usb_ta.h"

namespace orva::models::ta {
namespace {

using orva::usb::Handshake;
using orva::usb::InResult;

constexpr std::uint8_t kBulk = 0x02;
constexpr std::uint8_t kInterrupt = 0x03;
constexpr std::uint8_t kStatusInterval = 16;

// In pipe order. The status pipes are there for the host to open: the
// device never has anything to say on them.
constexpr UsbEndpoint kEndpoints[] = {
    {kStatusIn, kInterrupt, kInterruptPacket, kStatusInterval},
    {kStatusOut, kInterrupt, kInterruptPacket, kStatusInterval},
    {kBulkOut, kBulk, kBulkPacket, 0},
    {kBulkIn, kBulk, kBulkPacket, 0},
};
constexpr const char* kStrings[] = {nullptr, "ORVA", "ORVA ISDN TA USB"};

} // namespace

namespace {

// The adapter's own analog-port applications: one id a port.
UsbTaConfig with_port_ids(UsbTaConfig config) {
    // Ids in the incoming configuration are replaced, so the firmware and the ports built from
    // config_ agree. Two ports get 0x41 and 0x42.
    config.firmware.controller.pots_ids.clear();
    for (std::size_t i = 0; i < config.analog_ports; ++i) {
        config.firmware.controller.pots_ids.push_back(static_cast<std::uint16_t>(0x41 + i));
    }
    return config;
}

} // namespace

UsbTa::UsbTa(UsbTaConfig config, FaultPlan* faults)
    : UsbFunction({config.vendor, config.product, config.release,
                   static_cast<std::uint8_t>(config.without_interface_0 ? 1 : 0), kEndpoints,
                   kStrings}),
      config_(with_port_ids(std::move(config))), faults_(faults),
      firmware_(config_.firmware, faults) {
    for (std::uint16_t id : config_.firmware.controller.pots_ids) {
        ports_.push_back(
            std::make_unique<AnalogPort>(id, [this](std::uint16_t applid, std::uint8_t event) {
                Bytes ind = manufacturer_ind(applid, firmware_.controller().controller_number(),
                                             code::kPotsEvent);
                ind.push_back(event);
                // manufacturer_ind wrote the length of the bare header; the event byte makes the
                // message one longer, so the length is rewritten before queuing.
                put16(ind, 0, static_cast<std::uint16_t>(ind.size()));
                firmware_.indicate(std::move(ind));
                // Digits arrive through the same callback, and only hook changes may switch the
                // voice channel.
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
    // Power comes on last, once the ports and the request handler are in place.
    firmware_.power_up();
}

void UsbTa::attach_line(kernel::Kernel& kernel, Line& line, std::string number) {
    calls_ = ta::attach_line(firmware_, kernel, line, std::move(number),
                             [this](Bytes message) { firmware_.indicate(std::move(message)); });
    for (auto& port : ports_) {
        // The clock holds a reference to the kernel, which must outlive its use by the ports.
        port->clock([&kernel] { return kernel.uptime(); });
    }
}

void UsbTa::remove() {
    mark_gone();
    firmware_.power_off();
}

void UsbTa::unplugged() {
    leave_configuration();
    firmware_.power_off();
    for (auto& port : ports_) {
        port->reset();
    }
}

void UsbTa::plugged() {
    if (gone()) {
        return;
    }
    // Halts and an owed packet belong to the earlier connection and must not carry over.
    in_halted_ = out_halted_ = owe_short_packet_ = false;
    firmware_.power_up();
}

// A "usb.bulk.stall" fault latches halted, so the pipe keeps stalling until clear_halt or plugged
// resets it. "usb.bulk.error" refuses a single transfer and leaves the pipe usable.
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
    if (gone() || !configured()) {
        return {Handshake::Stall, 0};
    }
    if (endpoint != kBulkIn) {
        return {Handshake::Nak, 0};
    }
    // This comes before stalls, so a poll with nothing to deliver doesn't consult the fault rules.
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
    if (gone() || !configured()) {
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
    // Testing gone() first keeps a removed device from being removed again on later frames.
    if (!gone() && faults_ != nullptr && !faults_->rules().empty() &&
        faults_->device_fault("usb.removed", config_.firmware.device, "") != nullptr) {
        remove();
    }
}

} // namespace orva::models::ta
