// A serial terminal adapter: the firmware (firmware.h) behind the device
// end of a serial cable (orva/serial/line.h), speaking CAPI in big-endian
// order.
//
// The adapter's UART runs at one fixed rate (230400 baud unless configured
// otherwise); a host at another rate hears garbage and is not understood,
// since characters that arrive with a framing error are dropped by the
// adapter. Its transmitter waits for CTS (the host's RTS). With power the
// adapter raises RTS and DTR, so that the host sees CTS and DSR; power off
// drops both and forgets everything on its way, power back on sends the
// banner again. Its receiver keeps up with the line, so RTS stays up unless
// the adapter holds the host off (hold_host()): then its RTS, the host's
// CTS, is down until the hold ends, and a host that flow-controls its
// output sends nothing meanwhile; a character already on its way is still
// taken.
//
// The firmware answers at once; what it has for the host (the banner,
// answers, and the indications handed to indicate()) leaves as fast as the
// line and the host's RTS allow.
//
// Fault sites (device rules naming the adapter), besides the firmware's
// (firmware.h):
//   ta.serial.hold  checked for every character the adapter takes from the
//                   host: it holds the host off for the rule's `duration`
//                   of virtual time, as when its own buffers are full
#pragma once

#include "orva/models/d_frame.h"
#include "orva/models/faults.h"
#include "orva/models/ta/firmware.h"
#include "orva/serial/line.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace orva::models::ta {

inline constexpr std::uint32_t kSerialTaBaud = 230400;

struct SerialTaConfig {
    std::uint32_t baud = kSerialTaBaud;
    FirmwareConfig firmware;
};

struct SerialTaCounters {
    std::uint64_t bytes_in = 0;  // host to adapter, taken
    std::uint64_t bytes_out = 0; // adapter to host
    std::uint64_t framing_errors = 0;
    std::uint64_t holds = 0; // ta.serial.hold
};

class SerialTa final : public serial::LineEnd {
  public:
    SerialTa(SerialTaConfig config, FaultPlan* faults);
    ~SerialTa() override;
    SerialTa(const SerialTa&) = delete;
    SerialTa& operator=(const SerialTa&) = delete;

    // Plugs the adapter into the cable's device end and switches it on.
    void connect(serial::Line& line);
    void disconnect();
    void set_power(bool on);
    bool powered() const { return firmware_.powered(); }
    // Holds the host off (its CTS down) or lets it send again.
    void hold_host(bool on);
    bool holding_host() const { return holding_; }
    // A message the adapter sends of its own accord (firmware.h).
    void indicate(Bytes message);
    // The adapter's line side (firmware.h): a terminal on `line` with its
    // own number there.
    void attach_line(kernel::Kernel& kernel, Line& line, std::string number);
    Calls* calls() { return calls_.get(); }

    Firmware& firmware() { return firmware_; }
    const Firmware& firmware() const { return firmware_; }
    const SerialTaCounters& counters() const { return counters_; }
    std::uint32_t baud() const { return config_.baud; }

    // ---- serial::LineEnd
    std::optional<std::uint8_t> next_to_send() override;
    bool waits_for_cts() const override { return true; }
    void on_character(std::uint8_t byte, bool framing_error) override;
    void on_signals_changed() override {}

  private:
    void send_on();
    void show_rts();

    SerialTaConfig config_;
    FaultPlan* faults_;
    Firmware firmware_;
    serial::Line* line_ = nullptr;
    bool holding_ = false;
    std::unique_ptr<HardwareTimer> hold_timer_; // ends a hold of ta.serial.hold
    SerialTaCounters counters_;
    std::unique_ptr<Calls> calls_;
};

} // namespace orva::models::ta
