// The line and analog-port settings block that the configuration applet
// builds from an adapter's registry values and sends whole to the driver
// (MANUFACTURER_SET_ISDN); a terminal adapter gets the same block followed by
// one zero byte as its line settings image (MANU_CARD_CONFIGURATION).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orva/layout.h"

namespace orva::profile {

inline constexpr std::size_t kLineConfigSize = 259;
// The terminal adapter's configuration payload: the block and one zero byte.
inline constexpr std::size_t kTerminalAdapterConfigSize = kLineConfigSize + 1;
// Number, subaddress, switch and SPID fields: 32 characters and a zero.
inline constexpr std::size_t kLineTextFieldSize = 33;
// SPIDs are cut to 20 characters, so the byte behind them stays zero.
inline constexpr std::size_t kSpidMaxChars = 20;

enum class Codec : std::uint32_t { a_law = 0, mu_law = 1 };

#pragma pack(push, 1)
// Each field carries the registry value of the same name; a missing value
// leaves its field zero. The four check flags are 4-byte fields whose first
// byte is 1 (on) or 0 (off) and whose other bytes stay 0.
struct LineConfigBlock {
    std::uint32_t codec;                  // "CODEC": 0 A-law, 1 mu-law
    std::uint32_t standby_time;           // "STANDBYTIME": seconds
    std::uint32_t call_type_voice;        // "CALLTYPE(VOICE)": CIP value 1 or 4
    char switch_name[kLineTextFieldSize]; // "SWITCH"
    char msn1[kLineTextFieldSize];        // "MSNS1"
    char msn2[kLineTextFieldSize];        // "MSNS2"
    std::uint8_t enable_msn1[4];          // "ENABLEMSN1"
    std::uint8_t enable_msn2[4];          // "ENABLEMSN2"
    char sad1[kLineTextFieldSize];        // "SADS1"
    char sad2[kLineTextFieldSize];        // "SADS2"
    std::uint8_t enable_sad1[4];          // "ENABLESAD1"
    std::uint8_t enable_sad2[4];          // "ENABLESAD2"
    char spid1[kLineTextFieldSize];       // "SPID1"
    char spid2[kLineTextFieldSize];       // "SPID2"
};
#pragma pack(pop)

static_assert(sizeof(LineConfigBlock) == kLineConfigSize);
static_assert(offsetof(LineConfigBlock, codec) == 0);
static_assert(offsetof(LineConfigBlock, standby_time) == 4);
static_assert(offsetof(LineConfigBlock, call_type_voice) == 8);
static_assert(offsetof(LineConfigBlock, switch_name) == 12);
static_assert(offsetof(LineConfigBlock, msn1) == 45);
static_assert(offsetof(LineConfigBlock, msn2) == 78);
static_assert(offsetof(LineConfigBlock, enable_msn1) == 111);
static_assert(offsetof(LineConfigBlock, enable_msn2) == 115);
static_assert(offsetof(LineConfigBlock, sad1) == 119);
static_assert(offsetof(LineConfigBlock, sad2) == 152);
static_assert(offsetof(LineConfigBlock, enable_sad1) == 185);
static_assert(offsetof(LineConfigBlock, enable_sad2) == 189);
static_assert(offsetof(LineConfigBlock, spid1) == 193);
static_assert(offsetof(LineConfigBlock, spid2) == 226);

} // namespace orva::profile
