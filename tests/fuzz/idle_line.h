// What the targets that run a B channel of HDLC frames share to skip its
// quiet stretches: a block of line octets that is nothing but flags. The
// flags follow each other without a gap, so such a block repeats one
// octet, the flag turned by the bit position the frames left it at.
#pragma once

#include "orva/models/hdlc.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace orva::fuzz {

inline bool only_flags(std::span<const std::uint8_t> block) {
    if (block.empty() || !std::all_of(block.begin(), block.end(),
                                      [&](std::uint8_t octet) { return octet == block[0]; })) {
        return false;
    }
    for (unsigned turn = 0; turn < 8; ++turn) {
        const auto flag = static_cast<std::uint8_t>(models::hdlc::kFlag << turn |
                                                    models::hdlc::kFlag >> (8 - turn));
        if (block[0] == flag) {
            return true;
        }
    }
    return false;
}

} // namespace orva::fuzz
