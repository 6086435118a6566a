// The 72-byte counter block of an adapter: returned by
// MANUFACTURER_GET_STATISTICS and carried by a terminal adapter's
// MANU_CARD_STATISTICS confirmation in the same layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orva/layout.h"

namespace orva {

inline constexpr std::size_t kChannelCount = 3; // index 0 D, 1 B1, 2 B2
inline constexpr std::size_t kErrorKindCount = 4;
inline constexpr std::size_t kChannelStatisticsSize = 72;

enum class ErrorKind : std::uint8_t {
    transmit = 0,         // underrun or repeat request of the controller
    terminal_adapter = 1, // filled only by a terminal adapter
    receive_overflow = 2,
    receive_discarded = 3, // aborted, faulty or longer than the receive limit
};

struct ChannelStatistics {
    std::uint32_t frames_in[kChannelCount];
    std::uint32_t bytes_in[kChannelCount];
    std::uint32_t frames_out[kChannelCount];
    std::uint32_t bytes_out[kChannelCount];
    std::uint16_t error_counts[kErrorKindCount][kChannelCount];
};

static_assert(sizeof(ChannelStatistics) == kChannelStatisticsSize);
static_assert(offsetof(ChannelStatistics, frames_in) == 0);
static_assert(offsetof(ChannelStatistics, bytes_in) == 12);
static_assert(offsetof(ChannelStatistics, frames_out) == 24);
static_assert(offsetof(ChannelStatistics, bytes_out) == 36);
static_assert(offsetof(ChannelStatistics, error_counts) == 48);

} // namespace orva
