// What every part of the ISDN network model shares: the HDLC frame check
// sequence, the LAPD address and control octets, and a one-shot timer on
// the machine's hardware clock.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "orva/kernel/kernel.h"

namespace orva::models {

using Octets = std::vector<std::uint8_t>;

// Virtual time is in the kernel's 100 ns units.
inline constexpr std::int64_t kMillisecond = kernel::kUnitsPerMillisecond;

// The HDLC frame check sequence (ISO 3309, x^16 + x^12 + x^5 + 1), sent low
// octet first after the frame.
std::uint16_t frame_check_sequence(std::span<const std::uint8_t> octets);
void append_fcs(Octets& frame);
// True when the last two octets are the right check sequence of the others.
bool fcs_ok(std::span<const std::uint8_t> frame_with_fcs);
// Bits on the line for a frame with its check sequence: the octets after
// zero-bit insertion, plus one opening and one closing flag.
std::int64_t hdlc_bits(std::span<const std::uint8_t> frame_with_fcs);

enum class FrameCheck : std::uint8_t { Good, Bad };
enum class Direction : std::uint8_t { ToNetwork, ToTerminal };
const char* direction_name(Direction direction);

namespace lapd {
inline constexpr std::uint8_t kSapiCallControl = 0;
inline constexpr std::uint8_t kSapiPacket = 16;
inline constexpr std::uint8_t kSapiManagement = 63;
inline constexpr std::uint8_t kTeiBroadcast = 127;
inline constexpr std::uint8_t kTeiFirstAutomatic = 64;
inline constexpr std::uint8_t kTeiLastAutomatic = 126;
inline constexpr std::size_t kN201Octets = 260;
inline constexpr std::size_t kMaxFrameOctets = kN201Octets + 4; // address, control, information

// Unnumbered control octets with the P/F bit clear.
inline constexpr std::uint8_t kUi = 0x03;
inline constexpr std::uint8_t kSabme = 0x6f;
inline constexpr std::uint8_t kDm = 0x0f;
inline constexpr std::uint8_t kDisc = 0x43;
inline constexpr std::uint8_t kUa = 0x63;
inline constexpr std::uint8_t kFrmr = 0x87;
inline constexpr std::uint8_t kXid = 0xaf;
inline constexpr std::uint8_t kPfBitU = 0x10;
// Supervisory first control octets.
inline constexpr std::uint8_t kRr = 0x01;
inline constexpr std::uint8_t kRnr = 0x05;
inline constexpr std::uint8_t kRej = 0x09;

// TEI management: entity identifier and message types.
inline constexpr std::uint8_t kManagementEntity = 0x0f;
enum class TeiMessage : std::uint8_t {
    IdentityRequest = 1,
    IdentityAssigned = 2,
    IdentityDenied = 3,
    CheckRequest = 4,
    CheckResponse = 5,
    Remove = 6,
    Verify = 7,
};

struct Address {
    std::uint8_t sapi = 0;
    bool command_response = false; // the C/R bit as sent
    std::uint8_t tei = 0;
};

inline Octets address_octets(std::uint8_t sapi, bool cr, std::uint8_t tei) {
    return {static_cast<std::uint8_t>(sapi << 2 | (cr ? 2 : 0)),
            static_cast<std::uint8_t>(tei << 1 | 1)};
}
} // namespace lapd

// A one-shot event on the hardware clock: models run in virtual time and
// keep running while a driver stalls.
class HardwareTimer {
  public:
    HardwareTimer(kernel::Kernel& kernel, std::function<void()> expired);
    ~HardwareTimer();
    HardwareTimer(const HardwareTimer&) = delete;
    HardwareTimer& operator=(const HardwareTimer&) = delete;

    // Inline: models set and stop their timers at every block.
    void start(std::int64_t after) { kernel_.arm(entry_, kernel_.uptime() + after); }
    void stop() {
        if (running()) {
            kernel_.disarm(entry_);
        }
    }
    bool running() const { return kernel_.armed(entry_); }

  private:
    struct Entry : kernel::ClockEntry {
        HardwareTimer* owner = nullptr;
    };
    static void fire(kernel::ClockEntry* entry);

    kernel::Kernel& kernel_;
    std::function<void()> expired_;
    Entry entry_;
};

} // namespace orva::models
