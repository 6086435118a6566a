// The in-house extension of CAPI: the MANUFACTURER message with a 32-bit
// function code at offset 12. Codes 0x80000001 and up (MANU_ORVA_ names)
// travel between applications and the driver; the small codes (MANU_CARD_
// names) between the driver and a terminal adapter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orva/layout.h"

namespace orva {

inline constexpr std::uint8_t kCapiManufacturer = 0xFF;
inline constexpr std::uint8_t kCapiReq = 0x80;
inline constexpr std::uint8_t kCapiConf = 0x81;
inline constexpr std::uint8_t kCapiInd = 0x82;
inline constexpr std::uint8_t kCapiResp = 0x83;

// The controller number is the low 7 bits of the address dword; 0 addresses
// the driver as a whole.
inline constexpr std::uint32_t kControllerMask = 0x7F;

struct ManufacturerMessageHeader {
    std::uint16_t length;
    std::uint16_t applid; // 0 in requests the driver sends to a card on its own behalf
    std::uint8_t command; // 0xFF
    std::uint8_t subcommand;
    std::uint16_t message_number;
    std::uint32_t controller;
    std::uint32_t function;
};

static_assert(sizeof(ManufacturerMessageHeader) == 16);
static_assert(offsetof(ManufacturerMessageHeader, applid) == 2);
static_assert(offsetof(ManufacturerMessageHeader, command) == 4);
static_assert(offsetof(ManufacturerMessageHeader, subcommand) == 5);
static_assert(offsetof(ManufacturerMessageHeader, message_number) == 6);
static_assert(offsetof(ManufacturerMessageHeader, controller) == 8);
static_assert(offsetof(ManufacturerMessageHeader, function) == 12);

inline constexpr std::size_t kManufacturerPayloadOffset = sizeof(ManufacturerMessageHeader);

// Sizes of the requests the driver builds for a card: no value, a u8, a u16
// or a u32 behind the header.
inline constexpr std::size_t kManuPlainSize = 16;
inline constexpr std::size_t kManuByteValueSize = 17;
inline constexpr std::size_t kManuWordValueSize = 18;
inline constexpr std::size_t kManuDwordValueSize = 20;

// ---- Application-side codes ---------------------------------------------

inline constexpr std::uint32_t MANU_ORVA_DOWNLOAD_REQ = 0x80000001;
inline constexpr std::uint32_t MANU_ORVA_DOWNLOAD_DATA = 0x80000002;
inline constexpr std::uint32_t MANU_ORVA_DOWNLOAD_FINISH = 0x80000003;
inline constexpr std::uint32_t MANU_ORVA_DOWNLOAD_SUCCESS = 0x80000004;
inline constexpr std::uint32_t MANU_ORVA_DOWNLOAD_ABORT = 0x80000005;
inline constexpr std::uint32_t MANU_ORVA_LOG_CHANDATA = 0x80000006; // named, never sent
inline constexpr std::uint32_t MANU_ORVA_LOG_CHANSTS = 0x80000007;  // named, never sent
inline constexpr std::uint32_t MANU_ORVA_LOG_STRING = 0x80000008;
inline constexpr std::uint32_t MANU_ORVA_LOG_CAPI = 0x8000000A;
inline constexpr std::uint32_t MANU_ORVA_STATISTICS = 0x8000000B;
inline constexpr std::uint32_t MANU_ORVA_CHANNEL = 0x8000000C;
inline constexpr std::uint32_t MANU_ORVA_LOOP_ON = 0x8000000D;
inline constexpr std::uint32_t MANU_ORVA_LOOP_OFF = 0x8000000E;
inline constexpr std::uint32_t MANU_ORVA_LOG_ENABLE = 0x8000000F;
inline constexpr std::uint32_t MANU_ORVA_LOG_DISABLE = 0x80000010;
inline constexpr std::uint32_t MANU_ORVA_LOG_OPTION = 0x80000011;
inline constexpr std::uint32_t MANU_ORVA_ONLINE = 0x80000012; // named, never sent
inline constexpr std::uint32_t MANU_ORVA_POTS_EVENT = 0x80000013;
inline constexpr std::uint32_t MANU_ORVA_ADD_USER = 0x80000014;
inline constexpr std::uint32_t MANU_ORVA_DEL_USER = 0x80000015;
inline constexpr std::uint32_t MANU_ORVA_POTS_DISC = 0x80000016;
inline constexpr std::uint32_t MANU_ORVA_POTS_RING_ON = 0x80000017;
inline constexpr std::uint32_t MANU_ORVA_POTS_RING_OFF = 0x80000018;
inline constexpr std::uint32_t MANU_ORVA_DIAL_TONE_ON = 0x80000019;
inline constexpr std::uint32_t MANU_ORVA_DIAL_TONE_OFF = 0x8000001A;
inline constexpr std::uint32_t MANU_ORVA_BUSY_TONE_ON = 0x8000001B;
inline constexpr std::uint32_t MANU_ORVA_BUSY_TONE_OFF = 0x8000001C;
inline constexpr std::uint32_t MANU_ORVA_RELEASE = 0x8000001D;
inline constexpr std::uint32_t MANU_ORVA_SET_INDEX = 0x8000001E;
inline constexpr std::uint32_t MANU_ORVA_POTS_ID = 0x8000001F;
// To a card: a u32 that refers to the driver's LineConfigBlock (a token on
// this 64-bit system; the card reads the block during the call). To an
// application: the whole ChannelProfile.
inline constexpr std::uint32_t MANU_ORVA_CHANGE_PROFILE = 0x80000020;
inline constexpr std::uint32_t MANU_ORVA_REMOVE_NDIS = 0x80000021; // named, never sent
inline constexpr std::uint32_t MANU_ORVA_REQUEST_MLP_ON = 0x80000022;
inline constexpr std::uint32_t MANU_ORVA_REQUEST_MLP_OFF = 0x80000023;
inline constexpr std::uint32_t MANU_ORVA_LAYER2_PROT = 0x80000024;
inline constexpr std::uint32_t MANU_ORVA_OPEN_TA = 0x80000025;
inline constexpr std::uint32_t MANU_ORVA_CLOSE_TA = 0x80000026;
inline constexpr std::uint32_t MANU_ORVA_SUSPENDABLE = 0x80000027;
inline constexpr std::uint32_t MANU_ORVA_REQUEST_SUSPEND = 0x80000028;
inline constexpr std::uint32_t MANU_ORVA_REQUEST_RESUME = 0x80000029;
inline constexpr std::uint32_t MANU_ORVA_REQUEST_MLP_REL = 0x8000002A; // named, never sent
inline constexpr std::uint32_t MANU_ORVA_CHK_NDIS_PROFILE = 0x8000002B;
inline constexpr std::uint32_t MANU_ORVA_ASSIGN_CONTROLLER = 0x8000002C;
inline constexpr std::uint32_t MANU_ORVA_TA_VERSION = 0x8000002E;
inline constexpr std::uint32_t MANU_ORVA_AP = 0x8000002F;
inline constexpr std::uint32_t MANU_ORVA_CHANGE_NAME = 0x80000030;
inline constexpr std::uint32_t MANU_ORVA_CLEAR_SUSPEND = 0x80000031;
inline constexpr std::uint32_t MANU_ORVA_LOG_NDIS = 0x80000040;
inline constexpr std::uint32_t MANU_ORVA_BOD_CHANGE = 0x80000042;

// The only functions a MANUFACTURER_REQ may send to controller 0.
constexpr bool allowed_on_controller_zero(std::uint32_t function) {
    return function == MANU_ORVA_REQUEST_MLP_ON || function == MANU_ORVA_REQUEST_MLP_OFF ||
           function == MANU_ORVA_CHK_NDIS_PROFILE;
}

// MANU_ORVA_LOG_STRING payload: a level byte (0 to 5), then a zero-terminated
// text.
inline constexpr std::size_t kLogStringTextOffset = kManufacturerPayloadOffset + 1;

// MANU_ORVA_ADD_USER payload; the whole request is 24 bytes.
struct AddUserPayload {
    std::uint16_t applid;
    std::uint16_t max_logical_connections;
    std::uint16_t max_b3_blocks;
    std::uint16_t max_b3_block_length;
};

static_assert(sizeof(AddUserPayload) == 8);
inline constexpr std::size_t kAddUserMessageSize =
    kManufacturerPayloadOffset + sizeof(AddUserPayload);
static_assert(kAddUserMessageSize == 24);

// MANU_ORVA_LOG_NDIS payload: four u32 words, then the trace data; the data
// length is the message length minus 32.
struct LogNdisPayload {
    std::uint32_t sub_type; // w0
    std::uint32_t value1;   // w1
    std::uint32_t value2;   // w2
    std::uint32_t value3;   // w3
};

static_assert(sizeof(LogNdisPayload) == 16);
inline constexpr std::size_t kLogNdisDataOffset =
    kManufacturerPayloadOffset + sizeof(LogNdisPayload);
static_assert(kLogNdisDataOffset == 32);

// MANU_ORVA_BOD_CHANGE payload; the indication is 22 bytes.
struct BodChangePayload {
    std::uint8_t add_percent;
    std::uint8_t drop_percent;
    std::uint16_t add_period; // seconds
    std::uint16_t drop_period;
};

static_assert(sizeof(BodChangePayload) == 6);
static_assert(offsetof(BodChangePayload, add_period) == 2);
static_assert(offsetof(BodChangePayload, drop_period) == 4);
inline constexpr std::size_t kBodChangeMessageSize =
    kManufacturerPayloadOffset + sizeof(BodChangePayload);
static_assert(kBodChangeMessageSize == 22);

// MANU_ORVA_ASSIGN_CONTROLLER indication: controller field 0, the u32
// controller number as payload.
inline constexpr std::size_t kAssignControllerMessageSize = kManuDwordValueSize;
// MANU_ORVA_AP confirmation and indication: the u8 AP state as payload.
inline constexpr std::size_t kApMessageSize = kManuByteValueSize;
// MANU_ORVA_POTS_EVENT indication: the u8 event as payload.
inline constexpr std::size_t kPotsEventMessageSize = kManuByteValueSize;
// MANU_ORVA_LAYER2_PROT indication: the u32 layer-2 protocol as payload.
inline constexpr std::size_t kLayer2ProtMessageSize = kManuDwordValueSize;
// The multilink-on failure confirmation: the request's first 16 bytes and a
// u32 0.
inline constexpr std::size_t kMlpOnFailMessageSize = kManuDwordValueSize;

// ---- Adapter-side codes -------------------------------------------------

inline constexpr std::uint32_t MANU_CARD_LOOP_ON = 1;
inline constexpr std::uint32_t MANU_CARD_LOOP_OFF = 2;
inline constexpr std::uint32_t MANU_CARD_PROFILE = 3;
inline constexpr std::uint32_t MANU_CARD_CONFIGURATION = 4;
inline constexpr std::uint32_t MANU_CARD_LOG_ENABLE = 5;
inline constexpr std::uint32_t MANU_CARD_LOG_DISABLE = 6;
inline constexpr std::uint32_t MANU_CARD_LOG_OPTION = 7;
inline constexpr std::uint32_t MANU_CARD_PLCI = 8;
inline constexpr std::uint32_t MANU_CARD_VERSION = 9;
inline constexpr std::uint32_t MANU_CARD_CHANNEL = 10;
inline constexpr std::uint32_t MANU_CARD_GET_POTS_CTL = 11;
inline constexpr std::uint32_t MANU_CARD_POTS_RING_ON = 12;
inline constexpr std::uint32_t MANU_CARD_POTS_RING_OFF = 13;
inline constexpr std::uint32_t MANU_CARD_DIAL_TONE_ON = 14;
inline constexpr std::uint32_t MANU_CARD_DIAL_TONE_OFF = 15;
inline constexpr std::uint32_t MANU_CARD_BUSY_TONE_ON = 16;
inline constexpr std::uint32_t MANU_CARD_BUSY_TONE_OFF = 17;
inline constexpr std::uint32_t MANU_CARD_POTS_DISC = 18;
inline constexpr std::uint32_t MANU_CARD_POTS_EVENT = 19;
inline constexpr std::uint32_t MANU_CARD_STATISTICS = 32;
inline constexpr std::uint32_t MANU_CARD_LOG_DATA = 33;
inline constexpr std::uint32_t MANU_CARD_DOWNLOAD_REQ = 34;    // named only: firmware
inline constexpr std::uint32_t MANU_CARD_DOWNLOAD_DATA = 35;   // travels as command-mode
inline constexpr std::uint32_t MANU_CARD_DOWNLOAD_FINISH = 36; // text
inline constexpr std::uint32_t MANU_CARD_DOWNLOAD_SUCCESS = 37;
inline constexpr std::uint32_t MANU_CARD_DOWNLOAD_ABORT = 38;
inline constexpr std::uint32_t MANU_CARD_ATCMD_MODE = 39;
inline constexpr std::uint32_t MANU_CARD_BOD_SUSPEND = 40;
inline constexpr std::uint32_t MANU_CARD_BOD_RESUME = 41;
// Two codes without a name: the per-call flag the application manager sends
// on CONNECT_CONF (u32 PLCI address), and the suspendable notice built from
// MANU_ORVA_SUSPENDABLE (u8 1 on, 0 off).
inline constexpr std::uint32_t kCardPerCallRequest = 42;
inline constexpr std::uint32_t kCardSuspendableNotice = 43;

// MANU_CARD_CONFIGURATION payload: the line settings block and one zero byte.
inline constexpr std::size_t kCardConfigurationPayloadSize = 260;
// MANU_CARD_PROFILE confirmation payload: the adapter's CAPI profile.
inline constexpr std::size_t kCardProfilePayloadSize = 64;

#pragma pack(push, 1)
// MANU_CARD_PLCI confirmation payload.
struct CardPlciAnswer {
    std::uint32_t address;
    std::uint8_t b_channel;
};

// MANU_CARD_VERSION confirmation payload (the request carries 0xFF x 3).
struct CardVersionAnswer {
    std::uint16_t major;
    std::uint8_t minor;
};
#pragma pack(pop)

static_assert(sizeof(CardPlciAnswer) == 5);
static_assert(offsetof(CardPlciAnswer, b_channel) == 4);
static_assert(sizeof(CardVersionAnswer) == 3);
static_assert(offsetof(CardVersionAnswer, minor) == 2);

// MANU_CARD_LOG_DATA indication payload head; the data follows.
struct CardLogDataHead {
    std::uint32_t kind;  // CardLogKind
    std::uint32_t value; // D frame: length in the low 16 bits, direction above
};

static_assert(sizeof(CardLogDataHead) == 8);

enum class CardLogKind : std::uint32_t { d_channel_frame = 1, text = 2, channel_bits = 3 };

// MANU_CARD_GET_POTS_CTL confirmation payload head: the count (a u8 in a
// u32), then that many u16 application ids.
struct CardPotsControlHead {
    std::uint32_t count;
};

static_assert(sizeof(CardPotsControlHead) == 4);

// ---- Names --------------------------------------------------------------

struct ManufacturerFunctionName {
    std::uint32_t code;
    const char* name;
};

inline constexpr ManufacturerFunctionName kManuOrvaNames[] = {
    {MANU_ORVA_DOWNLOAD_REQ, "MANU_ORVA_DOWNLOAD_REQ"},
    {MANU_ORVA_DOWNLOAD_DATA, "MANU_ORVA_DOWNLOAD_DATA"},
    {MANU_ORVA_DOWNLOAD_FINISH, "MANU_ORVA_DOWNLOAD_FINISH"},
    {MANU_ORVA_DOWNLOAD_SUCCESS, "MANU_ORVA_DOWNLOAD_SUCCESS"},
    {MANU_ORVA_DOWNLOAD_ABORT, "MANU_ORVA_DOWNLOAD_ABORT"},
    {MANU_ORVA_LOG_CHANDATA, "MANU_ORVA_LOG_CHANDATA"},
    {MANU_ORVA_LOG_CHANSTS, "MANU_ORVA_LOG_CHANSTS"},
    {MANU_ORVA_LOG_STRING, "MANU_ORVA_LOG_STRING"},
    {MANU_ORVA_LOG_CAPI, "MANU_ORVA_LOG_CAPI"},
    {MANU_ORVA_STATISTICS, "MANU_ORVA_STATISTICS"},
    {MANU_ORVA_CHANNEL, "MANU_ORVA_CHANNEL"},
    {MANU_ORVA_LOOP_ON, "MANU_ORVA_LOOP_ON"},
    {MANU_ORVA_LOOP_OFF, "MANU_ORVA_LOOP_OFF"},
    {MANU_ORVA_LOG_ENABLE, "MANU_ORVA_LOG_ENABLE"},
    {MANU_ORVA_LOG_DISABLE, "MANU_ORVA_LOG_DISABLE"},
    {MANU_ORVA_LOG_OPTION, "MANU_ORVA_LOG_OPTION"},
    {MANU_ORVA_ONLINE, "MANU_ORVA_ONLINE"},
    {MANU_ORVA_POTS_EVENT, "MANU_ORVA_POTS_EVENT"},
    {MANU_ORVA_ADD_USER, "MANU_ORVA_ADD_USER"},
    {MANU_ORVA_DEL_USER, "MANU_ORVA_DEL_USER"},
    {MANU_ORVA_POTS_DISC, "MANU_ORVA_POTS_DISC"},
    {MANU_ORVA_POTS_RING_ON, "MANU_ORVA_POTS_RING_ON"},
    {MANU_ORVA_POTS_RING_OFF, "MANU_ORVA_POTS_RING_OFF"},
    {MANU_ORVA_DIAL_TONE_ON, "MANU_ORVA_DIAL_TONE_ON"},
    {MANU_ORVA_DIAL_TONE_OFF, "MANU_ORVA_DIAL_TONE_OFF"},
    {MANU_ORVA_BUSY_TONE_ON, "MANU_ORVA_BUSY_TONE_ON"},
    {MANU_ORVA_BUSY_TONE_OFF, "MANU_ORVA_BUSY_TONE_OFF"},
    {MANU_ORVA_RELEASE, "MANU_ORVA_RELEASE"},
    {MANU_ORVA_SET_INDEX, "MANU_ORVA_SET_INDEX"},
    {MANU_ORVA_POTS_ID, "MANU_ORVA_POTS_ID"},
    {MANU_ORVA_CHANGE_PROFILE, "MANU_ORVA_CHANGE_PROFILE"},
    {MANU_ORVA_REMOVE_NDIS, "MANU_ORVA_REMOVE_NDIS"},
    {MANU_ORVA_REQUEST_MLP_ON, "MANU_ORVA_REQUEST_MLP_ON"},
    {MANU_ORVA_REQUEST_MLP_OFF, "MANU_ORVA_REQUEST_MLP_OFF"},
    {MANU_ORVA_LAYER2_PROT, "MANU_ORVA_LAYER2_PROT"},
    {MANU_ORVA_OPEN_TA, "MANU_ORVA_OPEN_TA"},
    {MANU_ORVA_CLOSE_TA, "MANU_ORVA_CLOSE_TA"},
    {MANU_ORVA_SUSPENDABLE, "MANU_ORVA_SUSPENDABLE"},
    {MANU_ORVA_REQUEST_SUSPEND, "MANU_ORVA_REQUEST_SUSPEND"},
    {MANU_ORVA_REQUEST_RESUME, "MANU_ORVA_REQUEST_RESUME"},
    {MANU_ORVA_REQUEST_MLP_REL, "MANU_ORVA_REQUEST_MLP_REL"},
    {MANU_ORVA_CHK_NDIS_PROFILE, "MANU_ORVA_CHK_NDIS_PROFILE"},
    {MANU_ORVA_ASSIGN_CONTROLLER, "MANU_ORVA_ASSIGN_CONTROLLER"},
    {MANU_ORVA_TA_VERSION, "MANU_ORVA_TA_VERSION"},
    {MANU_ORVA_AP, "MANU_ORVA_AP"},
    {MANU_ORVA_CHANGE_NAME, "MANU_ORVA_CHANGE_NAME"},
    {MANU_ORVA_CLEAR_SUSPEND, "MANU_ORVA_CLEAR_SUSPEND"},
    {MANU_ORVA_LOG_NDIS, "MANU_ORVA_LOG_NDIS"},
    {MANU_ORVA_BOD_CHANGE, "MANU_ORVA_BOD_CHANGE"},
};

inline constexpr ManufacturerFunctionName kManuCardNames[] = {
    {MANU_CARD_LOOP_ON, "MANU_CARD_LOOP_ON"},
    {MANU_CARD_LOOP_OFF, "MANU_CARD_LOOP_OFF"},
    {MANU_CARD_PROFILE, "MANU_CARD_PROFILE"},
    {MANU_CARD_CONFIGURATION, "MANU_CARD_CONFIGURATION"},
    {MANU_CARD_LOG_ENABLE, "MANU_CARD_LOG_ENABLE"},
    {MANU_CARD_LOG_DISABLE, "MANU_CARD_LOG_DISABLE"},
    {MANU_CARD_LOG_OPTION, "MANU_CARD_LOG_OPTION"},
    {MANU_CARD_PLCI, "MANU_CARD_PLCI"},
    {MANU_CARD_VERSION, "MANU_CARD_VERSION"},
    {MANU_CARD_CHANNEL, "MANU_CARD_CHANNEL"},
    {MANU_CARD_GET_POTS_CTL, "MANU_CARD_GET_POTS_CTL"},
    {MANU_CARD_POTS_RING_ON, "MANU_CARD_POTS_RING_ON"},
    {MANU_CARD_POTS_RING_OFF, "MANU_CARD_POTS_RING_OFF"},
    {MANU_CARD_DIAL_TONE_ON, "MANU_CARD_DIAL_TONE_ON"},
    {MANU_CARD_DIAL_TONE_OFF, "MANU_CARD_DIAL_TONE_OFF"},
    {MANU_CARD_BUSY_TONE_ON, "MANU_CARD_BUSY_TONE_ON"},
    {MANU_CARD_BUSY_TONE_OFF, "MANU_CARD_BUSY_TONE_OFF"},
    {MANU_CARD_POTS_DISC, "MANU_CARD_POTS_DISC"},
    {MANU_CARD_POTS_EVENT, "MANU_CARD_POTS_EVENT"},
    {MANU_CARD_STATISTICS, "MANU_CARD_STATISTICS"},
    {MANU_CARD_LOG_DATA, "MANU_CARD_LOG_DATA"},
    {MANU_CARD_DOWNLOAD_REQ, "MANU_CARD_DOWNLOAD_REQ"},
    {MANU_CARD_DOWNLOAD_DATA, "MANU_CARD_DOWNLOAD_DATA"},
    {MANU_CARD_DOWNLOAD_FINISH, "MANU_CARD_DOWNLOAD_FINISH"},
    {MANU_CARD_DOWNLOAD_SUCCESS, "MANU_CARD_DOWNLOAD_SUCCESS"},
    {MANU_CARD_DOWNLOAD_ABORT, "MANU_CARD_DOWNLOAD_ABORT"},
    {MANU_CARD_ATCMD_MODE, "MANU_CARD_ATCMD_MODE"},
    {MANU_CARD_BOD_SUSPEND, "MANU_CARD_BOD_SUSPEND"},
    {MANU_CARD_BOD_RESUME, "MANU_CARD_BOD_RESUME"},
};

// The name of a function code, or nullptr for a code without a name. A
// reader that shows only part of the named codes (the log viewer names the
// adapter codes up to 39 and the application codes up to 0x8000002C) limits
// the range itself.
constexpr const char* manufacturer_function_name(std::uint32_t code) {
    for (const auto& entry : kManuOrvaNames) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    for (const auto& entry : kManuCardNames) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    return nullptr;
}

} // namespace orva
