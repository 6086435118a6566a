/*
 * Tracks the ringing, tones and hook state of one analog port. request applies switching functions
 * coming in, while hook changes and digits go out through event_ under the port's applid. The
 * clock is optional and serves only the cadence.
 */
#include "orva/models/ta/ports.h"

#include "orva/kernel/kernel.h"

namespace orva::models::ta {

bool AnalogPort::in_cadence(std::int64_t on_ms, std::int64_t off_ms) const {
    if (!now_) {
        return true;
    }
    // With 1000 ms on and 4000 ms off, 6500 ms after the start is 1500 ms into the second period,
    // so the signal is off. The two times must not add up to zero.
    const std::int64_t period = (on_ms + off_ms) * kernel::kUnitsPerMillisecond;
    return (now_() - started_) % period < on_ms * kernel::kUnitsPerMillisecond;
}

void AnalogPort::request(std::uint32_t function) {
    if (now_) {
        started_ = now_();
    }
    switch (function) {
    case code::kPotsRingOn:
    case code::kPotsRingOff:
        ringing_ = function == code::kPotsRingOn;
        return;
    case code::kDialToneOn:
    case code::kDialToneOff:
        dial_tone_ = function == code::kDialToneOn;
        return;
    case code::kBusyToneOn:
    case code::kBusyToneOff:
        busy_tone_ = function == code::kBusyToneOn;
        return;
    case code::kPotsDisc:
        ringing_ = dial_tone_ = busy_tone_ = false;
        return;
    default:
        return;
    }
}

void AnalogPort::reset() {
    ringing_ = dial_tone_ = busy_tone_ = false;
}

void AnalogPort::set_off_hook(bool off_hook) {
    if (off_hook == off_hook_) {
        return;
    }
    off_hook_ = off_hook;
    if (off_hook) {
        ringing_ = false; // answered
    }
    if (event_) {
        event_(applid_, off_hook ? kOffHook : kOnHook);
    }
}

void AnalogPort::press_digit(std::uint8_t code) {
    if (off_hook_ && code <= 15 && event_) {
        event_(applid_, code);
    }
}

} // namespace orva::models::ta
