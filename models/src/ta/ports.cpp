#include "orva/models/ta/ports.h"

namespace orva::models::ta {

void AnalogPort::request(std::uint32_t function) {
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
