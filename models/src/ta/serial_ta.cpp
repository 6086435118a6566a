/*
 * Joins the firmware to the device end of a serial line. Received characters go into the firmware
 * through on_character; the line fetches output a byte at a time through next_to_send, so send_on
 * kicks it whenever there may be something new. RTS follows from the firmware's power and
 * holding_, which is why show_rts runs after either changes.
 */
#include "orva/models/ta/serial_ta.h"

#include <array>

namespace orva::models::ta {

namespace {
FirmwareConfig big_endian(FirmwareConfig config) {
    // Works on a copy, so config_ keeps the order it was given.
    config.order = ByteOrder::Big;
    return config;
}
} // namespace

SerialTa::SerialTa(SerialTaConfig config, FaultPlan* faults)
    : config_(std::move(config)), faults_(faults), firmware_(big_endian(config_.firmware), faults) {
}

SerialTa::~SerialTa() {
    disconnect();
}

void SerialTa::connect(serial::Line& line) {
    disconnect();
    line_ = &line;
    // The timer has to exist before power comes on, as on_character applies hold faults only when
    // there is one.
    hold_timer_ = std::make_unique<HardwareTimer>(line.kernel(), [this] { hold_host(false); });
    line_->connect(serial::End::Device, this);
    line_->set_baud(serial::End::Device, config_.baud);
    set_power(true);
}

void SerialTa::disconnect() {
    if (line_ != nullptr) {
        line_->connect(serial::End::Device, nullptr);
        line_ = nullptr;
    }
    hold_timer_.reset();
    holding_ = false;
}

void SerialTa::set_power(bool on) {
    // Only a real change reaches the firmware, but the line's signals are set again either way, so
    // a newly connected line sees the current state.
    if (on != firmware_.powered()) {
        if (on) {
            firmware_.power_up();
        } else {
            firmware_.power_off();
        }
    }
    if (!on) {
        // Nothing holds the host off once the adapter is off.
        holding_ = false;
        if (hold_timer_) {
            hold_timer_->stop();
        }
    }
    if (line_ != nullptr) {
        line_->set_device_power(on);
        show_rts();
        line_->set_dtr(serial::End::Device, on);
        send_on();
    }
}

void SerialTa::hold_host(bool on) {
    holding_ = on && firmware_.powered();
    if (!holding_ && hold_timer_) {
        hold_timer_->stop();
    }
    show_rts();
}

void SerialTa::show_rts() {
    if (line_ != nullptr) {
        line_->set_rts(serial::End::Device, firmware_.powered() && !holding_);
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
    if (faults_ != nullptr && !faults_->rules().empty() && hold_timer_) {
        if (const FaultRule* rule =
                faults_->device_fault("ta.serial.hold", config_.firmware.device, "")) {
            ++counters_.holds;
            hold_host(true);
            // Restarting the timer makes a later fault extend a hold already running. The byte
            // that triggered it still reaches the firmware below.
            hold_timer_->stop();
            hold_timer_->start(rule->duration);
        }
    }
    const std::array<std::uint8_t, 1> bytes{byte};
    firmware_.from_host(bytes);
    send_on();
}

} // namespace orva::models::ta
