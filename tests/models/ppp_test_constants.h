// The time unit and the IP addresses that the PPP engine's tests share.
#pragma once

#include <cstdint>

namespace orva::models::ppp_test {

inline constexpr std::int64_t kMs = 10'000;                 // 100 ns ticks
inline constexpr std::uint32_t kServerAddress = 0x0A000001; // 10.0.0.1
inline constexpr std::uint32_t kClientAddress = 0x0A000002; // 10.0.0.2

} // namespace orva::models::ppp_test
