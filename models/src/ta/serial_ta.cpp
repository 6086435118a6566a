#include "orva/models/ta/serial_ta.h"

#include <array>

namespace orva::models::ta {

namespace {
FirmwareConfig big_endian(FirmwareConfig config) {
    config.order = ByteOrder::Big;
    return config;
}
} // namespace

SerialTa::SerialTa(SerialTaConfig config, FaultPlan* faults)
    : config_(std::move(config)), firmware_(big_endian(config_.firmware), faults) {}

SerialTa::~SerialTa() {
    disconnect();
}

void SerialTa::connect(serial::Line& line) {
    disconnect();
    line_ = &line;
    line_->connect(serial::End::Device, this);
    line_->set_baud(serial::End::Device, config_.baud);
    set_power(true);
}

void SerialTa::disconnect() {
    if (line_ != nullptr) {
        line_->connect(serial::End::Device, nullptr);
        line_ = nullptr;
    }
}

void SerialTa::set_power(bool on) {
    if (on != firmware_.powered()) {
        if (on) {
            firmware_.power_up();
        } else {
            firmware_.power_off();
        }
    }
    if (line_ != nullptr) {
        line_->set_device_power(on);
        line_->set_rts(serial::End::Device, on);
        line_->set_dtr(serial::End::Device, on);
        send_on();
    }
}

void SerialTa::attach_line(kernel::Kernel& kernel, Line& line, std::string number) {
    calls_ = ta::attach_line(firmware_, kernel, line, std::move(number),
                             [this](Bytes message) { indicate(std::move(message)); });
}

void SerialTa::indicate(Bytes message) {
    firmware_.indicate(std::move(message));
    send_on();
}

void SerialTa::send_on() {
    if (line_ != nullptr) {
        line_->kick(serial::End::Device);
    }
}

std::optional<std::uint8_t> SerialTa::next_to_send() {
    std::array<std::uint8_t, 1> byte{};
    if (!firmware_.powered() || firmware_.to_host(byte) == 0) {
        return std::nullopt;
    }
    ++counters_.bytes_out;
    return byte[0];
}

void SerialTa::on_character(std::uint8_t byte, bool framing_error) {
    if (!firmware_.powered()) {
        return;
    }
    if (framing_error) {
        ++counters_.framing_errors;
        return;
    }
    ++counters_.bytes_in;
    const std::array<std::uint8_t, 1> bytes{byte};
    firmware_.from_host(bytes);
    send_on();
}

} // namespace orva::models::ta
