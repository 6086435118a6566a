// G.711 A-law, the companding of European B-channel speech: a 13-bit
// linear sample (here kept as a 16-bit value) in one octet.
#pragma once

#include <cstdint>

namespace orva::models::g711 {

std::uint8_t a_law(int sample);
int a_law_linear(std::uint8_t octet);

} // namespace orva::models::g711
