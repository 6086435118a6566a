// Layer-3 messages of the D channel: decoding within the length of the
// message, and building. An information element is kept as its identifier
// and contents; single-octet elements have no contents.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orva/models/d_frame.h"

namespace orva::models::q931 {

inline constexpr std::uint8_t kProtocolDiscriminator = 0x08;

#define ORVA_Q931_MESSAGES(X)                                                                      \
    X(Alerting, 0x01, "ALERTING")                                                                  \
    X(CallProceeding, 0x02, "CALL PROCEEDING")                                                     \
    X(Progress, 0x03, "PROGRESS")                                                                  \
    X(Setup, 0x05, "SETUP")                                                                        \
    X(Connect, 0x07, "CONNECT")                                                                    \
    X(SetupAcknowledge, 0x0d, "SETUP ACKNOWLEDGE")                                                 \
    X(ConnectAcknowledge, 0x0f, "CONNECT ACKNOWLEDGE")                                             \
    X(Disconnect, 0x45, "DISCONNECT")                                                              \
    X(Release, 0x4d, "RELEASE")                                                                    \
    X(ReleaseComplete, 0x5a, "RELEASE COMPLETE")                                                   \
    X(Notify, 0x6e, "NOTIFY")                                                                      \
    X(StatusEnquiry, 0x75, "STATUS ENQUIRY")                                                       \
    X(Information, 0x7b, "INFORMATION")                                                            \
    X(Status, 0x7d, "STATUS")                                                                      \
    X(UserInformation, 0x20, "USER INFORMATION")                                                   \
    X(SuspendReject, 0x21, "SUSPEND REJECT")                                                       \
    X(ResumeReject, 0x22, "RESUME REJECT")                                                         \
    X(Hold, 0x24, "HOLD")                                                                          \
    X(Suspend, 0x25, "SUSPEND")                                                                    \
    X(Resume, 0x26, "RESUME")                                                                      \
    X(HoldAcknowledge, 0x28, "HOLD ACKNOWLEDGE")                                                   \
    X(SuspendAcknowledge, 0x2d, "SUSPEND ACKNOWLEDGE")                                             \
    X(ResumeAcknowledge, 0x2e, "RESUME ACKNOWLEDGE")                                               \
    X(HoldReject, 0x30, "HOLD REJECT")                                                             \
    X(Retrieve, 0x31, "RETRIEVE")                                                                  \
    X(RetrieveAcknowledge, 0x33, "RETRIEVE ACKNOWLEDGE")                                           \
    X(RetrieveReject, 0x37, "RETRIEVE REJECT")                                                     \
    X(Restart, 0x46, "RESTART")                                                                    \
    X(RestartAcknowledge, 0x4e, "RESTART ACKNOWLEDGE")                                             \
    X(Segment, 0x60, "SEGMENT")                                                                    \
    X(Facility, 0x62, "FACILITY")                                                                  \
    X(CongestionControl, 0x79, "CONGESTION CONTROL")

enum class Message : std::uint8_t {
#define X(name, value, text) name = value,
    ORVA_Q931_MESSAGES(X)
#undef X
};
// "unknown" for a type that is not a message of the protocol.
const char* message_name(std::uint8_t type);
// The name for printing: an unknown type as "unknown 0x.." with its number.
std::string message_text(std::uint8_t type);
bool known_message(std::uint8_t type);

namespace ie {
inline constexpr std::uint8_t kSendingComplete = 0xa1;
inline constexpr std::uint8_t kBearerCapability = 0x04;
inline constexpr std::uint8_t kCause = 0x08;
inline constexpr std::uint8_t kCallState = 0x14;
inline constexpr std::uint8_t kChannelId = 0x18;
inline constexpr std::uint8_t kProgress = 0x1e;
inline constexpr std::uint8_t kNotification = 0x27;
inline constexpr std::uint8_t kFacility = 0x1c;
inline constexpr std::uint8_t kKeypad = 0x2c;
inline constexpr std::uint8_t kRestartIndicator = 0x79;
inline constexpr std::uint8_t kCallingNumber = 0x6c;
inline constexpr std::uint8_t kCallingSubaddress = 0x6d;
inline constexpr std::uint8_t kCalledNumber = 0x70;
inline constexpr std::uint8_t kCalledSubaddress = 0x71;
inline constexpr std::uint8_t kLowLayerCompatibility = 0x7c;
} // namespace ie

namespace cause {
inline constexpr std::uint8_t kUnallocatedNumber = 1;
inline constexpr std::uint8_t kNormalClearing = 16;
inline constexpr std::uint8_t kUserBusy = 17;
inline constexpr std::uint8_t kNoUserResponding = 18;
inline constexpr std::uint8_t kNoAnswer = 19;
inline constexpr std::uint8_t kCallRejected = 21;
inline constexpr std::uint8_t kNonSelectedUser = 26;
inline constexpr std::uint8_t kFacilityRejected = 29;
inline constexpr std::uint8_t kDestinationOutOfOrder = 27;
inline constexpr std::uint8_t kInvalidNumberFormat = 28;
inline constexpr std::uint8_t kResponseToStatusEnquiry = 30;
inline constexpr std::uint8_t kNoCircuit = 34;
inline constexpr std::uint8_t kTemporaryFailure = 41;
inline constexpr std::uint8_t kRequestedChannelUnavailable = 44;
inline constexpr std::uint8_t kInvalidCallReference = 81;
inline constexpr std::uint8_t kMandatoryMissing = 96;
inline constexpr std::uint8_t kMessageTypeUnknown = 97;
inline constexpr std::uint8_t kWrongState = 101;
inline constexpr std::uint8_t kWrongStateMessage = 98;
inline constexpr std::uint8_t kElementUnrecognised = 99;
inline constexpr std::uint8_t kInvalidContents = 100;
inline constexpr std::uint8_t kRecoveryOnTimerExpiry = 102;
} // namespace cause

struct Element {
    std::uint8_t id = 0;
    Octets contents;
};

struct Msg {
    std::uint16_t call_reference = 0;
    std::uint8_t call_reference_length = 1;
    // Set in messages sent by the side that did not allocate the reference.
    bool from_destination = false;
    std::uint8_t type = 0;
    std::vector<Element> elements;

    const Element* find(std::uint8_t id) const;
    void add(std::uint8_t id, Octets contents = {});
};

// nullopt when the octets are not a message of our protocol discriminator
// or an element runs past the end.
std::optional<Msg> decode(std::span<const std::uint8_t> octets);
Octets encode(const Msg& message);

// Where a cause was generated (the location field of the cause element).
namespace location {
inline constexpr std::uint8_t kUser = 0;
inline constexpr std::uint8_t kPrivateNetworkLocalUser = 1;
inline constexpr std::uint8_t kPublicNetworkLocalUser = 2;
} // namespace location

// Helpers for the elements the exchange reads and writes.
// A cause in the ITU-T coding standard.
Octets cause_element(std::uint8_t cause, std::uint8_t where = location::kPublicNetworkLocalUser);
std::optional<std::uint8_t> cause_of(const Msg& message);
// Channel identification on a basic-rate interface: 1 B1, 2 B2, 3 any.
Octets channel_element(std::uint8_t channel, bool exclusive);
std::optional<std::uint8_t> channel_of(const Msg& message);
Octets number_element(std::uint8_t type_plan, const std::string& digits);
std::string digits_of(const Element& number);
// Called or calling party subaddress. An NSAP subaddress with the AFI 0x50
// carries IA5 characters and reads as them; any other subaddress reads as
// the upper-case hexadecimal of its information octets. nullopt for an
// element without information octets.
Octets subaddress_element(const std::string& characters);
std::optional<std::string> subaddress_of(const Element& subaddress);

} // namespace orva::models::q931
