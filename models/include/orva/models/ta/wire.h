// What a terminal adapter puts on its link to the host besides text: CAPI
// messages, one per frame between 0x7E flags with 0x7D escapes, in the
// adapter's byte order, and the adapter codes of its MANUFACTURER messages.
//
// Frames: 0x7E, the message with every 0x7E and 0x7D byte sent as 0x7D and
// the byte XOR 0x20, 0x7E. No checksum. The adapter sends each frame with
// its own opening and closing flag. On its input it takes every flag as the
// end of what came before it: a run of 12 to 2070 bytes whose length word
// agrees is a message, an empty run is an idle flag, and anything else is
// dropped (and counted). The escape to command mode, "~+++~", is the run
// "+++" between two flags.
//
// Byte order: the USB adapters send CAPI's own little-endian order; the
// serial ones convert the header (length, application id and message
// number as 16-bit, the address as 32-bit values) and, by message, the
// fields listed in wire.cpp to big-endian. The model keeps every message
// in little-endian order and converts at the link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orva::models::ta {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFlag = 0x7E;
inline constexpr std::uint8_t kEscape = 0x7D;
inline constexpr std::uint8_t kEscapeXor = 0x20;
inline constexpr std::size_t kMessageMin = 12;
inline constexpr std::size_t kMessageMax = 2070;

enum class ByteOrder : std::uint8_t { Little, Big };

// CAPI commands and subcommands the adapter knows by name.
namespace capi {
inline constexpr std::uint8_t kAlert = 0x01;
inline constexpr std::uint8_t kConnect = 0x02;
inline constexpr std::uint8_t kConnectActive = 0x03;
inline constexpr std::uint8_t kDisconnect = 0x04;
inline constexpr std::uint8_t kListen = 0x05;
inline constexpr std::uint8_t kInfo = 0x08;
inline constexpr std::uint8_t kSelectBProtocol = 0x41;
inline constexpr std::uint8_t kFacility = 0x80;
inline constexpr std::uint8_t kConnectB3 = 0x82;
inline constexpr std::uint8_t kConnectB3Active = 0x83;
inline constexpr std::uint8_t kDisconnectB3 = 0x84;
inline constexpr std::uint8_t kDataB3 = 0x86;
inline constexpr std::uint8_t kResetB3 = 0x87;
inline constexpr std::uint8_t kConnectB3T90Active = 0x88;
inline constexpr std::uint8_t kManufacturer = 0xFF;
inline constexpr std::uint8_t kReq = 0x80;
inline constexpr std::uint8_t kConf = 0x81;
inline constexpr std::uint8_t kInd = 0x82;
inline constexpr std::uint8_t kResp = 0x83;
inline constexpr std::size_t kHeader = 12;
inline constexpr std::size_t kManufacturerHeader = 16;
inline constexpr std::size_t kListenReq = 26;
inline constexpr std::size_t kProfile = 64;
inline constexpr std::size_t kStatistics = 72;
} // namespace capi

// The adapter's codes: the function of a MANUFACTURER message between the
// host and the adapter.
#define ORVA_TA_ADAPTER_CODES(X)                                                                   \
    X(kLoopOn, 1, "MANU_CARD_LOOP_ON")                                                             \
    X(kLoopOff, 2, "MANU_CARD_LOOP_OFF")                                                           \
    X(kProfile, 3, "MANU_CARD_PROFILE")                                                            \
    X(kConfiguration, 4, "MANU_CARD_CONFIGURATION")                                                \
    X(kLogEnable, 5, "MANU_CARD_LOG_ENABLE")                                                       \
    X(kLogDisable, 6, "MANU_CARD_LOG_DISABLE")                                                     \
    X(kLogOption, 7, "MANU_CARD_LOG_OPTION")                                                       \
    X(kPlci, 8, "MANU_CARD_PLCI")                                                                  \
    X(kVersion, 9, "MANU_CARD_VERSION")                                                            \
    X(kChannel, 10, "MANU_CARD_CHANNEL")                                                           \
    X(kGetPotsCtl, 11, "MANU_CARD_GET_POTS_CTL")                                                   \
    X(kPotsRingOn, 12, "MANU_CARD_POTS_RING_ON")                                                   \
    X(kPotsRingOff, 13, "MANU_CARD_POTS_RING_OFF")                                                 \
    X(kDialToneOn, 14, "MANU_CARD_DIAL_TONE_ON")                                                   \
    X(kDialToneOff, 15, "MANU_CARD_DIAL_TONE_OFF")                                                 \
    X(kBusyToneOn, 16, "MANU_CARD_BUSY_TONE_ON")                                                   \
    X(kBusyToneOff, 17, "MANU_CARD_BUSY_TONE_OFF")                                                 \
    X(kPotsDisc, 18, "MANU_CARD_POTS_DISC")                                                        \
    X(kPotsEvent, 19, "MANU_CARD_POTS_EVENT")                                                      \
    X(kStatistics, 32, "MANU_CARD_STATISTICS")                                                     \
    X(kLogData, 33, "MANU_CARD_LOG_DATA")                                                          \
    X(kDownloadReq, 34, "MANU_CARD_DOWNLOAD_REQ")                                                  \
    X(kDownloadData, 35, "MANU_CARD_DOWNLOAD_DATA")                                                \
    X(kDownloadFinish, 36, "MANU_CARD_DOWNLOAD_FINISH")                                            \
    X(kDownloadSuccess, 37, "MANU_CARD_DOWNLOAD_SUCCESS")                                          \
    X(kDownloadAbort, 38, "MANU_CARD_DOWNLOAD_ABORT")                                              \
    X(kAtCmdMode, 39, "MANU_CARD_ATCMD_MODE")                                                      \
    X(kBodSuspend, 40, "MANU_CARD_BOD_SUSPEND")                                                    \
    X(kBodResume, 41, "MANU_CARD_BOD_RESUME")                                                      \
    X(kCallFlag, 42, "")                                                                           \
    X(kSuspendable, 43, "")                                                                        \
    X(kLayer2Protocol, 0x80000024, "MANU_ORVA_LAYER2_PROT")

namespace code {
#define ORVA_TA_CODE_CONSTANT(name, value, text) inline constexpr std::uint32_t name = value;
ORVA_TA_ADAPTER_CODES(ORVA_TA_CODE_CONSTANT)
#undef ORVA_TA_CODE_CONSTANT
} // namespace code

struct AdapterCode {
    std::uint32_t value;
    std::string_view name; // empty for the codes without a name
};
std::span<const AdapterCode> adapter_codes();
// The name of a code, or "unknown".
std::string_view adapter_code_name(std::uint32_t value);

// Little-endian access to a message the model holds.
std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at);
std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t at);
void put16(Bytes& bytes, std::size_t at, std::uint16_t value);
void put32(Bytes& bytes, std::size_t at, std::uint32_t value);
void append16(Bytes& bytes, std::uint16_t value);
void append32(Bytes& bytes, std::uint32_t value);

// The 16-byte head of a MANUFACTURER indication of `function` (message
// number 0; the caller appends the payload and sets the length).
Bytes manufacturer_ind(std::uint16_t applid, std::uint32_t controller, std::uint32_t function);

// The byte-order conversion of a message between the model's order and a
// big-endian link, in place: `to_host` picks the table of the messages the
// adapter sends, `onto_link` the way (the fields that decide what else
// turns are read on the model's side). Fields beyond the message's end are
// left alone.
void convert(Bytes& message, bool to_host, bool onto_link);

// The frame of one message (in link order).
Bytes frame(std::span<const std::uint8_t> message);

// The adapter's frame intake, one byte at a time.
class FrameReader {
  public:
    enum class Result : std::uint8_t {
        Nothing, // the byte went into a run, or an idle flag
        Message, // message() holds a message, in the model's order
        Escape,  // "+++" between two flags: back to command mode
        Dropped, // a run that is no message was dropped
    };

    explicit FrameReader(ByteOrder order) : order_(order) {}
    Result take(std::uint8_t byte);
    const Bytes& message() const { return message_; }
    void reset();
    std::uint64_t dropped() const { return dropped_; }

  private:
    ByteOrder order_;
    Bytes run_;
    Bytes message_;
    bool open_ = false;
    bool escaped_ = false;
    bool overlong_ = false;
    std::uint64_t dropped_ = 0;
};

} // namespace orva::models::ta
