/*
 * Converts linear samples to A-law octets and back, one value at a time and without state.
 */
#include "orva/models/g711.h"

namespace orva::models::g711 {

std::uint8_t a_law(int sample) {
    int value = sample >> 3;
    std::uint8_t mask = 0xd5;
    if (value < 0) {
        mask = 0x55;
        // Maps -1 to 0, so negative values count up from zero as positive ones do.
        value = -value - 1;
    }
    int segment = 0;
    while (segment < 8 && value > (0x1f << segment)) {
        ++segment;
    }
    if (segment >= 8) {
        return static_cast<std::uint8_t>(0x7f ^ mask);
    }
    const int mantissa = segment < 2 ? (value >> 1) & 0x0f : (value >> segment) & 0x0f;
    return static_cast<std::uint8_t>(((segment << 4) | mantissa) ^ mask);
}

int a_law_linear(std::uint8_t octet) {
    const int value = octet ^ 0x55;
    const int segment = (value >> 4) & 0x07;
    // Adding 8 gives the middle of a 16-wide step: 0xd5 decodes to 8, 0x55 to -8.
    int magnitude = ((value & 0x0f) << 4) + 8;
    if (segment != 0) {
        magnitude = (magnitude + 0x100) << (segment - 1);
    }
    return (value & 0x80) != 0 ? magnitude : -magnitude;
}

} // namespace orva::models::g711
