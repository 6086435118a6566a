// A USB terminal adapter: the firmware (firmware.h) behind a USB 1.1
// full-speed device on the simulated USB host (orva/usb/device.h).
//
// Descriptors (little endian, as the device sends them):
//   device         18 bytes: USB 1.1, class 0, control packets of 8 bytes,
//                  vendor/product from the config (0x1A2B/0x00C0), release
//                  1.00, strings 1 and 2, one configuration
//   configuration  value 1, bus powered, 100 mA, one interface, total
//                  length 46
//   interface 0    alternate 0, four endpoints, class 0xFF (vendor)
//   endpoints      in pipe order:
//                    pipe 0  0x81 interrupt in, 8 bytes, every 16 frames
//                            (never has anything to say: NAK)
//                    pipe 1  0x01 interrupt out, 8 bytes (taken, unused)
//                    pipe 2  0x02 bulk out, 64 bytes: bytes to the firmware
//                    pipe 3  0x82 bulk in, 64 bytes: bytes from the firmware
//   strings        0: language 0x0409; 1 "ORVA"; 2 "ORVA ISDN TA USB"
// Only configuration 1 and alternate 0 of interface 0 exist.
//
// Bulk in: NAK while the firmware has nothing to send; otherwise packets of
// up to 64 bytes, and a burst always ends with a short packet (an empty one
// when the last was full), so that the host's read completes.
//
// The device is bus powered: plugged in, the firmware powers up and sends
// its banner; unplugged, it forgets everything.
//
// Fault sites (device rules naming the adapter; target "in" or "out", or
// none for both):
//   usb.bulk.error  the transaction stalls once (the host halts the pipe
//                   until it resets it; the device itself is fine)
//   usb.bulk.stall  the endpoint halts: every transaction stalls until the
//                   host clears the halt
//   usb.removed     checked every frame: the device is gone for good
// and those of the firmware (firmware.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orva/models/faults.h"
#include "orva/models/ta/firmware.h"
#include "orva/models/ta/ports.h"
#include "orva/models/usb_function.h"

namespace orva::models::ta {

inline constexpr std::uint8_t kStatusIn = 0x81;
inline constexpr std::uint8_t kStatusOut = 0x01;
inline constexpr std::uint8_t kBulkOut = 0x02;
inline constexpr std::uint8_t kBulkIn = 0x82;
inline constexpr std::size_t kBulkPacket = 64;
inline constexpr std::size_t kInterruptPacket = 8;

struct UsbTaConfig {
    std::uint16_t vendor = 0x1A2B;
    std::uint16_t product = 0x00C0;
    std::uint16_t release = 0x0100;
    // The device has no interface 0 (its only interface is number 1): a
    // device the host must refuse.
    bool without_interface_0 = false;
    // The analog ports (the models 193 and 195 have two).
    std::size_t analog_ports = 0;
    FirmwareConfig firmware;
};

struct UsbTaCounters {
    std::uint64_t bytes_in = 0;  // host to device
    std::uint64_t bytes_out = 0; // device to host
    std::uint64_t stalls = 0;
};

class UsbTa final : public UsbFunction {
  public:
    UsbTa(UsbTaConfig config, FaultPlan* faults);

    // The adapter's line side: a terminal on `line` with its own number
    // there (the SETUPs for it are offered; every SETUP when it is empty).
    void attach_line(kernel::Kernel& kernel, Line& line, std::string number);
    Calls* calls() { return calls_.get(); }
    // Analog port `index`, null beyond the adapter's ports.
    AnalogPort* port(std::size_t index) {
        return index < ports_.size() ? ports_[index].get() : nullptr;
    }

    Firmware& firmware() { return firmware_; }
    const Firmware& firmware() const { return firmware_; }
    void remove();
    const UsbTaCounters& counters() const { return counters_; }

    // ---- orva::usb::Device
    orva::usb::InResult in(std::uint8_t endpoint, std::uint32_t frame,
                           std::span<std::uint8_t> buffer) override;
    orva::usb::Handshake out(std::uint8_t endpoint, std::uint32_t frame,
                             std::span<const std::uint8_t> data) override;
    void clear_halt(std::uint8_t endpoint) override;
    void start_of_frame(std::uint32_t frame) override;
    void unplugged() override;
    void plugged() override;

  private:
    bool stalls(const char* target, bool& halted);

    UsbTaConfig config_;
    FaultPlan* faults_;
    Firmware firmware_;
    std::unique_ptr<Calls> calls_;
    std::vector<std::unique_ptr<AnalogPort>> ports_;
    bool in_halted_ = false;
    bool out_halted_ = false;
    bool owe_short_packet_ = false;
    UsbTaCounters counters_;
};

} // namespace orva::models::ta
