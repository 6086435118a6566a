// The analog ports of a terminal adapter (the models 193 and 195 have
// two): jacks for the telephone model (phone.h). The adapter's own
// analog-port applications own them, one each, by the ids the adapter
// announces in MANU_CARD_GET_POTS_CTL's confirmation. The hook and the keys
// go to the host as MANU_CARD_POTS_EVENT indications under the port's
// application id (0x80 off hook, 0x81 on hook, a key as its DTMF receiver
// code); the host's MANU_CARD_POTS_RING_ON to MANU_CARD_POTS_DISC requests
// under that id drive the ringer and the port's tones. With the adapter's
// clock the ringer rings in a cadence of 1 s ringing and 2 s pause and the
// busy tone plays 500 ms on and 500 ms off, each from its request on; the
// dial tone is steady. The voice path is not modelled: a telephone hears
// nothing but the port's own tones.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "orva/models/phone.h"
#include "orva/models/ta/wire.h"

namespace orva::models::ta {

class AnalogPort final : public AnalogJack {
  public:
    using Event = std::function<void(std::uint16_t applid, std::uint8_t event)>;

    static constexpr std::uint8_t kOffHook = 0x80;
    static constexpr std::uint8_t kOnHook = 0x81;
    static constexpr std::int64_t kRingMs = 1000;
    static constexpr std::int64_t kRingPauseMs = 2000;
    static constexpr std::int64_t kBusyMs = 500;
    // Virtual time in kernel units.
    using Clock = std::function<std::int64_t()>;

    AnalogPort(std::uint16_t applid, Event event) : applid_(applid), event_(std::move(event)) {}

    std::uint16_t applid() const { return applid_; }
    bool off_hook() const { return off_hook_; }
    // A request of the host to this port (adapter codes 12 to 18).
    void request(std::uint32_t function);
    // Power off: the ringer and the tones stop.
    void reset();
    // The adapter's clock, for the cadences; without one ringer and tones
    // are steady.
    void clock(Clock now) { now_ = std::move(now); }

    // ---- AnalogJack
    void set_off_hook(bool off_hook) override;
    void press_digit(std::uint8_t code) override;
    bool ringing() const override { return ringing_ && in_cadence(kRingMs, kRingPauseMs); }
    bool playing_tone() const override {
        return dial_tone_ || (busy_tone_ && in_cadence(kBusyMs, kBusyMs));
    }
    void speak(std::span<const std::uint8_t>) override {}
    Octets take_heard() override { return {}; }

  private:
    // Within the "on" part of a cadence started at the last request.
    bool in_cadence(std::int64_t on_ms, std::int64_t off_ms) const;

    std::uint16_t applid_;
    Clock now_;
    std::int64_t started_ = 0;
    Event event_;
    bool off_hook_ = false;
    bool ringing_ = false;
    bool dial_tone_ = false;
    bool busy_tone_ = false;
};

} // namespace orva::models::ta
