// X.25 packets (modulo 8) as they travel in LAPB I frames: the parser the
// X.25 peer runs on what comes from the line, and the encoder both sides of
// a test use.
//
// Every packet starts with the general format identifier and the logical
// channel group (octet 0: Q, D, the modulo bits 01, the group number), the
// logical channel number (octet 1) and the packet type (octet 2). A packet
// type names one packet in each direction: a call request from the DTE is
// an incoming call towards it, a call accepted a call connected, a clear
// request a clear indication, and so on.
//
// The parser checks every length from the line: the address lengths
// against the packet, the facility field length (at most 109 octets) and
// each facility's own length, the user data of call set-up and clearing
// (at most 128 octets), interrupt user data (1 to 32 octets), and that no
// packet is longer than its type allows. What it refuses comes back with
// the diagnostic code a DCE gives for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orva::models::x25 {

using Octets = std::vector<std::uint8_t>;

enum class Type : std::uint8_t {
    CallRequest,  // incoming call towards the DTE
    CallAccepted, // call connected towards the DTE
    ClearRequest, // clear indication towards the DTE
    ClearConfirmation,
    Data,
    Interrupt,
    InterruptConfirmation,
    Rr,
    Rnr,
    Rej,
    ResetRequest, // reset indication towards the DTE
    ResetConfirmation,
    RestartRequest, // restart indication towards the DTE
    RestartConfirmation,
    Diagnostic, // from the DCE only
};
const char* type_name(Type type);

// Clearing, resetting and restarting causes a DCE gives.
namespace cause {
inline constexpr std::uint8_t kDteOriginated = 0x00;
inline constexpr std::uint8_t kNumberBusy = 0x01;
inline constexpr std::uint8_t kInvalidFacilityRequest = 0x03;
inline constexpr std::uint8_t kNetworkCongestion = 0x05;
inline constexpr std::uint8_t kOutOfOrder = 0x09;
inline constexpr std::uint8_t kLocalProcedureError = 0x13; // clearing
inline constexpr std::uint8_t kResetLocalProcedureError = 0x05;
inline constexpr std::uint8_t kResetNetworkCongestion = 0x07;
inline constexpr std::uint8_t kRestartLocalProcedureError = 0x01;
inline constexpr std::uint8_t kRestartNetworkOperational = 0x07;
} // namespace cause

// Diagnostic codes.
namespace diagnostic {
inline constexpr std::uint8_t kNone = 0;
inline constexpr std::uint8_t kInvalidPs = 1;
inline constexpr std::uint8_t kInvalidPr = 2;
inline constexpr std::uint8_t kInvalidInStateR1 = 17;
inline constexpr std::uint8_t kInvalidInStateP1 = 20;
inline constexpr std::uint8_t kInvalidInStateP3 = 22;
inline constexpr std::uint8_t kInvalidInStateP4 = 23;
inline constexpr std::uint8_t kInvalidInStateD1 = 27;
inline constexpr std::uint8_t kUnidentifiable = 33;
inline constexpr std::uint8_t kUnassignedChannel = 36;
inline constexpr std::uint8_t kRejectNotSubscribed = 37;
inline constexpr std::uint8_t kTooShort = 38;
inline constexpr std::uint8_t kTooLong = 39;
inline constexpr std::uint8_t kInvalidGfi = 40;
inline constexpr std::uint8_t kRestartNonZeroChannel = 41;
inline constexpr std::uint8_t kUnauthorisedInterruptConfirmation = 43;
inline constexpr std::uint8_t kUnauthorisedInterrupt = 44;
inline constexpr std::uint8_t kTimerIncomingCall = 49;
inline constexpr std::uint8_t kTimerClearIndication = 50;
inline constexpr std::uint8_t kTimerResetIndication = 51;
inline constexpr std::uint8_t kTimerRestartIndication = 52;
inline constexpr std::uint8_t kFacilityParameterNotAllowed = 66;
inline constexpr std::uint8_t kInvalidFacilityLength = 69;
inline constexpr std::uint8_t kInconsistentQ = 83;
} // namespace diagnostic

inline constexpr std::size_t kMaxAddressDigits = 15;
inline constexpr std::size_t kMaxFacilityOctets = 109;
inline constexpr std::size_t kMaxCallUserData = 128;
inline constexpr std::size_t kMaxInterruptData = 32;

// The facilities the peer negotiates, as log2 of the packet size and as the
// window; each pair is {towards the calling DTE, from the calling DTE}.
// Facilities the peer does not use are kept, code and parameters, in
// `other`.
struct Facilities {
    std::optional<std::array<std::uint8_t, 2>> packet_size_log2;
    std::optional<std::array<std::uint8_t, 2>> window;
    Octets other;
    bool empty() const { return !packet_size_log2 && !window && other.empty(); }
    bool operator==(const Facilities&) const = default;
};

struct Packet {
    Type type = Type::Data;
    bool q = false;
    bool d = false;
    std::uint16_t lcn = 0; // group << 8 | channel, 0 to 4095
    // Data: P(S), P(R), M; RR, RNR, REJ: P(R).
    std::uint8_t ps = 0;
    std::uint8_t pr = 0;
    bool m = false;
    // Call set-up and clearing: the address block, when present.
    bool has_addresses = false;
    std::string called;
    std::string calling;
    bool has_facilities = false;
    Facilities facilities;
    // Data, call and clear user data, interrupt user data.
    Octets user_data;
    // Clearing, reset and restart: the cause and the diagnostic, when given;
    // a diagnostic packet: its code and explanation (the header octets of
    // the packet it is about).
    std::uint8_t cause = 0;
    std::optional<std::uint8_t> diagnostic;
    Octets explanation;
    bool operator==(const Packet&) const = default;
};

// The packet in `octets`, or nullopt with the diagnostic code for what is
// wrong with it in `*why`.
std::optional<Packet> parse(std::span<const std::uint8_t> octets, std::uint8_t* why = nullptr);
Octets encode(const Packet& packet);

} // namespace orva::models::x25
