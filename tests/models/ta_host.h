// The terminal adapter firmware's link as a host drives it in the model
// tests: bytes in, and everything waiting for the host taken out.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "orva/models/ta/firmware.h"

namespace orva::models::ta {

inline std::string drain(Firmware& firmware) {
    std::string out(firmware.waiting(), '\0');
    firmware.to_host(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    return out;
}

inline void say(Firmware& firmware, std::string_view text) {
    firmware.from_host(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline void say(Firmware& firmware, std::span<const std::uint8_t> bytes) {
    firmware.from_host(bytes);
}

} // namespace orva::models::ta
