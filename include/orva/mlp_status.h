// The status block of a multilink bundle that MLP_CONTROL_GET_STATUS
// returns (MANUFACTURER_MLP_CONTROL, function 126), with its link table,
// link status codes and bundle modes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orva {

inline constexpr std::size_t kMlpStatusSize = 368; // answer of MLP_CONTROL_GET_STATUS

// One entry of a bundle's link table: entry 0 is the master (the bundle id
// and its line), the others the slaves by their own application ids.
struct MlpLinkStatus {
    std::uint16_t applid;
    std::uint8_t status; // MLP_LINK_...
    std::uint8_t line;   // entry 0: the master's line selector + 1; else 0
    char controller_name[16];
};

inline constexpr std::size_t kMlpLinkEntries = 16;

// Link status codes of the link table.
inline constexpr std::uint8_t MLP_LINK_IDLE = 0;
inline constexpr std::uint8_t MLP_LINK_DROPPING = 1;
inline constexpr std::uint8_t MLP_LINK_RUNNING = 2;
inline constexpr std::uint8_t MLP_LINK_DIALLING = 3;
inline constexpr std::uint8_t MLP_LINK_LENT = 4;
inline constexpr std::uint8_t MLP_LINK_RETRY = 5;
// The master's peer refused multilink: the link cannot be added.
inline constexpr std::uint8_t MLP_LINK_NO_MULTILINK = 6;

// Bundle modes, as the bundle records and the status carry them.
inline constexpr std::uint8_t MLP_MODE_ANSWER = 1;
inline constexpr std::uint8_t MLP_MODE_DIAL_AUTOMATIC = 2;
inline constexpr std::uint8_t MLP_MODE_DIAL = 3;

// The answer of MLP_CONTROL_GET_STATUS, little-endian.
struct MlpStatus {
    MlpLinkStatus links[kMlpLinkEntries];
    std::uint8_t mode;
    std::uint8_t link_count; // entries of the link table in use
    std::uint8_t add_percent;
    std::uint8_t drop_percent;
    std::uint16_t add_period;          // seconds
    std::uint16_t drop_period;         // seconds
    std::uint16_t link_add_threshold;  // bytes per second
    std::uint16_t link_drop_threshold; // bytes per second
    std::uint32_t add_threshold;
    std::uint32_t drop_threshold;
    std::uint32_t add_status_receive;
    std::uint32_t add_status_send;
    std::uint32_t drop_status_receive;
    std::uint32_t drop_status_send;
    std::uint32_t average_receive; // bytes per second to the client, last 60 s
    std::uint32_t average_send;    // bytes per second from the client, last 60 s
    std::uint32_t nominal_bandwidth;
};

static_assert(sizeof(MlpLinkStatus) == 20);
static_assert(offsetof(MlpLinkStatus, controller_name) == 4);
static_assert(sizeof(MlpStatus) == kMlpStatusSize);
static_assert(offsetof(MlpStatus, mode) == 320);
static_assert(offsetof(MlpStatus, link_count) == 321);
static_assert(offsetof(MlpStatus, add_percent) == 322);
static_assert(offsetof(MlpStatus, drop_percent) == 323);
static_assert(offsetof(MlpStatus, add_period) == 324);
static_assert(offsetof(MlpStatus, drop_period) == 326);
static_assert(offsetof(MlpStatus, link_add_threshold) == 328);
static_assert(offsetof(MlpStatus, link_drop_threshold) == 330);
static_assert(offsetof(MlpStatus, add_threshold) == 332);
static_assert(offsetof(MlpStatus, drop_threshold) == 336);
static_assert(offsetof(MlpStatus, add_status_receive) == 340);
static_assert(offsetof(MlpStatus, add_status_send) == 344);
static_assert(offsetof(MlpStatus, drop_status_receive) == 348);
static_assert(offsetof(MlpStatus, drop_status_send) == 352);
static_assert(offsetof(MlpStatus, average_receive) == 356);
static_assert(offsetof(MlpStatus, average_send) == 360);
static_assert(offsetof(MlpStatus, nominal_bandwidth) == 364);

} // namespace orva
