// The device interface of the ISDNORVA driver: device names, the control
// codes of the control device, the request blocks they carry and the
// functions of the manufacturer control request with their argument and
// answer layouts. Shared by the driver, the WAN miniport and the Win32
// programs.
//
// Addresses inside these records (the per-handle put and get pointers, the
// profile address of the WAN miniport's register request) are 32-bit tokens,
// not pointers: the system is 64-bit and a record that crosses a component
// boundary keeps its 32-bit layout; each side turns the token into its own
// pointer through the platform's token table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orva/channel_statistics.h"
#include "orva/layout.h"
#include "orva/mlp_status.h"
#include "orva/profile/channel_profile.h"
#include "orva/profile/line_config.h"

namespace orva {

// ---- Device names -------------------------------------------------------

inline constexpr const char16_t* kControlDeviceName = u"\\Device\\ISDNORVA";
inline constexpr const char16_t* kControlDeviceLink = u"\\DosDevices\\ISDNORVA";
// What user mode opens (ANSI and wide forms of the same path).
inline constexpr const char* kWin32DevicePath = "\\\\.\\ISDNORVA";
inline constexpr const char16_t* kWin32DevicePathW = u"\\\\.\\ISDNORVA";
// The CAPI alias device and its link, named by the "DeviceName" value of the
// system's CAPI registration (at most 9 characters).
inline constexpr const char16_t* kAliasDeviceNameFormat = u"\\Device\\%s";
inline constexpr const char16_t* kAliasDeviceLinkFormat = u"\\DosDevices\\%s";
inline constexpr std::size_t kAliasNameMaxChars = 9;

// Signatures at the start of the records that hang on the driver's devices.
inline constexpr std::uint32_t kCapiEntrySignature = 0xAAAAAAAA;
inline constexpr std::uint32_t kCardSignature = 0x55555555;
inline constexpr std::uint32_t kCapiAliasSignature = 0xAAAA5555;

// ---- Control codes ------------------------------------------------------

inline constexpr std::uint32_t kOrvaDeviceType = 0x8001;
inline constexpr std::uint32_t kMethodBuffered = 0;
inline constexpr std::uint32_t kAnyAccess = 0;

// Device type in bits 16-31, access in bits 14-15, function in bits 2-13,
// transfer method in bits 0-1.
constexpr std::uint32_t orva_control_code(std::uint32_t function) {
    return (kOrvaDeviceType << 16) | (kAnyAccess << 14) | ((function & 0xFFF) << 2) |
           kMethodBuffered;
}

constexpr std::uint32_t control_code_function(std::uint32_t code) {
    return (code >> 2) & 0xFFF;
}
constexpr std::uint32_t control_code_device_type(std::uint32_t code) {
    return code >> 16;
}

// Per-handle CAPI requests (the handle's default application).
inline constexpr std::uint32_t IOCTL_ORVA_CAPI_REGISTER = 0x80012004;
inline constexpr std::uint32_t IOCTL_ORVA_CAPI_RELEASE = 0x80012008;
inline constexpr std::uint32_t IOCTL_ORVA_CAPI_PUT_MESSAGE = 0x8001200C; // internal only
inline constexpr std::uint32_t IOCTL_ORVA_CAPI_GET_MESSAGE = 0x80012010; // internal only
inline constexpr std::uint32_t IOCTL_ORVA_CAPI_GET_MANUFACTURER = 0x80012014;
inline constexpr std::uint32_t IOCTL_ORVA_CAPI_GET_VERSION = 0x80012018;
inline constexpr std::uint32_t IOCTL_ORVA_CAPI_GET_SERIAL_NUMBER = 0x8001201C;
inline constexpr std::uint32_t IOCTL_ORVA_CAPI_GET_PROFILE = 0x80012020;
// CAPI requests that name the application by its id.
inline constexpr std::uint32_t IOCTL_ORVA_CAPI_REGISTER_ID = 0x80012204;
inline constexpr std::uint32_t IOCTL_ORVA_CAPI_RELEASE_ID = 0x80012208;
inline constexpr std::uint32_t IOCTL_ORVA_CAPI_PUT_MESSAGE_ID = 0x8001220C;
inline constexpr std::uint32_t IOCTL_ORVA_CAPI_GET_MESSAGE_ID = 0x80012210;
inline constexpr std::uint32_t IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL = 0x80012224;
// The WAN miniport's requests, accepted only as internal device control.
inline constexpr std::uint32_t IOCTL_ORVA_NDIS_REGISTER = 0x80012228;
inline constexpr std::uint32_t IOCTL_ORVA_NDIS_RELEASE = 0x8001222C;
inline constexpr std::uint32_t IOCTL_ORVA_NDIS_PUT_MESSAGE = 0x80012230;
inline constexpr std::uint32_t IOCTL_ORVA_NDIS_GET_MESSAGE = 0x80012234;
// The manufacturer control request (ManufacturerCommand).
inline constexpr std::uint32_t IOCTL_ORVA_MANUFACTURER = 0x800123FC;

static_assert(IOCTL_ORVA_CAPI_REGISTER == orva_control_code(0x801));
static_assert(IOCTL_ORVA_CAPI_RELEASE == orva_control_code(0x802));
static_assert(IOCTL_ORVA_CAPI_PUT_MESSAGE == orva_control_code(0x803));
static_assert(IOCTL_ORVA_CAPI_GET_MESSAGE == orva_control_code(0x804));
static_assert(IOCTL_ORVA_CAPI_GET_MANUFACTURER == orva_control_code(0x805));
static_assert(IOCTL_ORVA_CAPI_GET_VERSION == orva_control_code(0x806));
static_assert(IOCTL_ORVA_CAPI_GET_SERIAL_NUMBER == orva_control_code(0x807));
static_assert(IOCTL_ORVA_CAPI_GET_PROFILE == orva_control_code(0x808));
static_assert(IOCTL_ORVA_CAPI_REGISTER_ID == orva_control_code(0x881));
static_assert(IOCTL_ORVA_CAPI_RELEASE_ID == orva_control_code(0x882));
static_assert(IOCTL_ORVA_CAPI_PUT_MESSAGE_ID == orva_control_code(0x883));
static_assert(IOCTL_ORVA_CAPI_GET_MESSAGE_ID == orva_control_code(0x884));
static_assert(IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL == orva_control_code(0x889));
static_assert(IOCTL_ORVA_NDIS_REGISTER == orva_control_code(0x88A));
static_assert(IOCTL_ORVA_NDIS_RELEASE == orva_control_code(0x88B));
static_assert(IOCTL_ORVA_NDIS_PUT_MESSAGE == orva_control_code(0x88C));
static_assert(IOCTL_ORVA_NDIS_GET_MESSAGE == orva_control_code(0x88D));
static_assert(IOCTL_ORVA_MANUFACTURER == orva_control_code(0x8FF));

// Codes refused with STATUS_ILLEGAL_FUNCTION when they arrive as ordinary
// device control instead of internal device control.
constexpr bool is_internal_only_code(std::uint32_t code) {
    return code == IOCTL_ORVA_CAPI_PUT_MESSAGE || code == IOCTL_ORVA_CAPI_GET_MESSAGE ||
           code == IOCTL_ORVA_NDIS_REGISTER || code == IOCTL_ORVA_NDIS_RELEASE ||
           code == IOCTL_ORVA_NDIS_PUT_MESSAGE || code == IOCTL_ORVA_NDIS_GET_MESSAGE;
}

// The warning status with which IOCTL_ORVA_CAPI_GET_MESSAGE_ID reports an
// empty message queue; it fails at the Win32 interface.
inline constexpr std::uint32_t kStatusNoMessageWaiting = 0x80000022;

// ---- Request blocks -----------------------------------------------------

// Registration sizes, in the order CAPI_REGISTER takes them. Input of
// IOCTL_ORVA_CAPI_REGISTER.
struct CapiRegisterParams {
    std::uint16_t message_buffer_size;
    std::uint16_t max_logical_connections;
    std::uint16_t max_b3_blocks;
    std::uint16_t max_b3_block_length;
};

static_assert(sizeof(CapiRegisterParams) == 8);
static_assert(offsetof(CapiRegisterParams, max_logical_connections) == 2);
static_assert(offsetof(CapiRegisterParams, max_b3_blocks) == 4);
static_assert(offsetof(CapiRegisterParams, max_b3_block_length) == 6);

// The default application a handle gets on its first read, write or
// per-handle put or get, and the WAN miniport's line application.
inline constexpr CapiRegisterParams kDefaultApplicationParams{2048, 1, 7, 2048};
inline constexpr CapiRegisterParams kNdisApplicationParams{2048, 1, 4, 1532};

// Input of IOCTL_ORVA_CAPI_REGISTER_ID.
struct CapiRegisterBlock {
    CapiRegisterParams params;
    std::uint32_t reserved; // 0; not read by the driver
    std::uint32_t named;    // nonzero: bind to the adapter named below
    char card_name[16];     // read only when named is set; must not be empty then
};

static_assert(sizeof(CapiRegisterBlock) == 32);
static_assert(offsetof(CapiRegisterBlock, reserved) == 8);
static_assert(offsetof(CapiRegisterBlock, named) == 12);
static_assert(offsetof(CapiRegisterBlock, card_name) == 16);

// Input of IOCTL_ORVA_CAPI_RELEASE_ID, IOCTL_ORVA_CAPI_GET_MESSAGE_ID and
// IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL. The driver reads the u16 at offset 0 and
// needs no more than 2 bytes; the CAPI library sends the id as a u32, whose
// low half is the same u16.
struct ApplIdArgument {
    std::uint16_t applid;
    std::uint16_t reserved;
};

static_assert(sizeof(ApplIdArgument) == 4);
inline constexpr std::size_t kApplIdArgumentMinSize = 2;

// Output of IOCTL_ORVA_CAPI_REGISTER_ID and IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL:
// a u16 (the new application id, or message length plus data length).
inline constexpr std::size_t kWordAnswerSize = 2;

// Input of IOCTL_ORVA_CAPI_GET_PROFILE: the controller number in the u16 at
// offset 0 (a u32 from the CAPI library has it in its low half).
struct ControllerArgument {
    std::uint16_t controller;
    std::uint16_t reserved;
};

static_assert(sizeof(ControllerArgument) == 4);
inline constexpr std::size_t kControllerArgumentMinSize = 2;

// The 64-byte CAPI 2.0 profile of a controller (IOCTL_ORVA_CAPI_GET_PROFILE).
struct CapiProfile {
    std::uint16_t controller_count;
    std::uint16_t b_channel_count;
    std::uint32_t global_options;
    std::uint32_t b1_protocols;
    std::uint32_t b2_protocols;
    std::uint32_t b3_protocols;
    std::uint32_t reserved[6];
    std::uint32_t manufacturer[5];
};

static_assert(sizeof(CapiProfile) == 64);
static_assert(offsetof(CapiProfile, b_channel_count) == 2);
static_assert(offsetof(CapiProfile, global_options) == 4);
static_assert(offsetof(CapiProfile, b1_protocols) == 8);
static_assert(offsetof(CapiProfile, b2_protocols) == 12);
static_assert(offsetof(CapiProfile, b3_protocols) == 16);
static_assert(offsetof(CapiProfile, reserved) == 20);
static_assert(offsetof(CapiProfile, manufacturer) == 44);

// Output of IOCTL_ORVA_CAPI_GET_VERSION.
struct CapiVersionBlock {
    std::uint16_t capi_major;
    std::uint16_t capi_minor;
    std::uint16_t manufacturer_major;
    std::uint8_t manufacturer_minor;
    std::uint8_t revision;
};

static_assert(sizeof(CapiVersionBlock) == 8);
static_assert(offsetof(CapiVersionBlock, manufacturer_major) == 4);
static_assert(offsetof(CapiVersionBlock, manufacturer_minor) == 6);
static_assert(offsetof(CapiVersionBlock, revision) == 7);

inline constexpr CapiVersionBlock kCapiVersion{2, 0, 3, 4, 7};

// Output of IOCTL_ORVA_CAPI_GET_MANUFACTURER: the text and its zero (9
// bytes), written only into an output buffer of at least 64 bytes.
inline constexpr const char* kManufacturerText = "ISDNORVA";
inline constexpr std::size_t kManufacturerAnswerSize = 9;
inline constexpr std::size_t kManufacturerOutputMinSize = 64;
// Output of IOCTL_ORVA_CAPI_GET_SERIAL_NUMBER: seven decimal digits and a zero.
inline constexpr std::size_t kSerialNumberAnswerSize = 8;

// Type-3 input of the internal per-handle put and get: the message buffer
// and the data buffer, as tokens.
struct CapiMessagePointers {
    std::uint32_t message; // token of the message buffer
    std::uint32_t data;    // token of the DATA_B3 data buffer
};

static_assert(sizeof(CapiMessagePointers) == 8);

#pragma pack(push, 1)
// Output of IOCTL_ORVA_NDIS_REGISTER (6 bytes). The profile head that the
// request registers with is passed as a token in the request's output-length
// slot.
struct NdisRegisterAnswer {
    std::uint16_t applid;
    std::uint32_t controller;
};
#pragma pack(pop)

static_assert(sizeof(NdisRegisterAnswer) == 6);
static_assert(offsetof(NdisRegisterAnswer, controller) == 2);

// ---- ManufacturerCommand ------------------------------------------------

inline constexpr std::uint32_t MANUFACTURER_LOOPBACK = 101;
inline constexpr std::uint32_t MANUFACTURER_GET_STATISTICS = 104;
inline constexpr std::uint32_t MANUFACTURER_LOG_OPEN = 105;
inline constexpr std::uint32_t MANUFACTURER_LOG_CLOSE = 106;
inline constexpr std::uint32_t MANUFACTURER_LOG_ENABLE = 107;
inline constexpr std::uint32_t MANUFACTURER_LOG_OPTION = 108;
inline constexpr std::uint32_t MANUFACTURER_LOG_READ = 116;
inline constexpr std::uint32_t MANUFACTURER_GET_CARD_NUM = 117;
inline constexpr std::uint32_t MANUFACTURER_GET_CARD_NAME = 118;
inline constexpr std::uint32_t MANUFACTURER_GET_CARD_INFO = 119;
inline constexpr std::uint32_t MANUFACTURER_GET_CARD_INSTANCE = 120;
inline constexpr std::uint32_t MANUFACTURER_SET_ISDN = 121;
inline constexpr std::uint32_t MANUFACTURER_SET_NDIS = 122;
inline constexpr std::uint32_t MANUFACTURER_GET_CONTROLLER = 123;
inline constexpr std::uint32_t MANUFACTURER_CHANGE_NAME = 124;
inline constexpr std::uint32_t MANUFACTURER_GET_FIRMWARE = 125;
inline constexpr std::uint32_t MANUFACTURER_MLP_CONTROL = 126;

inline constexpr std::uint32_t kManufacturerFunctionFirst = 101;
inline constexpr std::uint32_t kManufacturerFunctionLast = 126;

// Functions 102, 103 and 109 to 115 lie in the range but are not served.
constexpr bool is_served_manufacturer_function(std::uint32_t function) {
    return (function >= 101 && function <= 126) && function != 102 && function != 103 &&
           !(function >= 109 && function <= 115);
}

inline constexpr std::size_t kManufacturerCommandSize = 36;

// The input block of IOCTL_ORVA_MANUFACTURER: the function and its
// arguments. Bytes a function does not use are zero. The functions below
// have views of the same 36 bytes; MANUFACTURER_SET_ISDN and
// MANUFACTURER_SET_NDIS carry longer blocks.
struct ManufacturerCommand {
    std::uint32_t function;
    std::uint8_t arguments[32];
};

static_assert(sizeof(ManufacturerCommand) == kManufacturerCommandSize);
static_assert(offsetof(ManufacturerCommand, arguments) == 4);

// Functions 101, 104, 118, 119, 120 and 125. The card index is the
// controller number minus 1 in the byte at offset 4; a writer that stores it
// as a u32 puts the same byte there. The u32 at offset 8 is the loopback's
// on (nonzero) or off; other functions do not read it.
struct CardIndexCommand {
    std::uint32_t function;
    std::uint8_t card_index;
    std::uint8_t reserved[3];
    std::uint32_t value;
    std::uint8_t unused[24];
};

static_assert(sizeof(CardIndexCommand) == kManufacturerCommandSize);
static_assert(offsetof(CardIndexCommand, card_index) == 4);
static_assert(offsetof(CardIndexCommand, value) == 8);

// Function 105: the requested log record size (clamped to 248..2040).
struct LogOpenCommand {
    std::uint32_t function;
    std::uint32_t record_size;
    std::uint8_t unused[28];
};

static_assert(sizeof(LogOpenCommand) == kManufacturerCommandSize);
static_assert(offsetof(LogOpenCommand, record_size) == 4);

// Function 107: the log on (1) or off (0).
struct LogEnableCommand {
    std::uint32_t function;
    std::uint8_t on;
    std::uint8_t unused[31];
};

static_assert(sizeof(LogEnableCommand) == kManufacturerCommandSize);
static_assert(offsetof(LogEnableCommand, on) == 4);

// Function 108: one log option byte per adapter instance 0 to 15.
struct LogOptionCommand {
    std::uint32_t function;
    std::uint8_t options[16];
    std::uint8_t unused[16];
};

static_assert(sizeof(LogOptionCommand) == kManufacturerCommandSize);
static_assert(offsetof(LogOptionCommand, options) == 4);

// Function 123: the adapter name whose controller number is asked for.
struct GetControllerCommand {
    std::uint32_t function;
    char card_name[16];
    std::uint8_t unused[16];
};

static_assert(sizeof(GetControllerCommand) == kManufacturerCommandSize);
static_assert(offsetof(GetControllerCommand, card_name) == 4);

// Function 124: rename an adapter.
struct ChangeNameCommand {
    std::uint32_t function;
    char old_name[16];
    char new_name[16];
};

static_assert(sizeof(ChangeNameCommand) == kManufacturerCommandSize);
static_assert(offsetof(ChangeNameCommand, old_name) == 4);
static_assert(offsetof(ChangeNameCommand, new_name) == 20);

// Function 126: a bundle control operation.
struct MlpControlCommand {
    std::uint32_t function;
    std::uint16_t bundle_id; // the application id of the bundle's client
    std::uint16_t reserved;
    std::uint32_t link_applid; // 0 for none; compared as a u16
    std::uint32_t operation;   // MLP_CONTROL_...
    std::uint8_t add_percent;
    std::uint8_t drop_percent;
    std::uint16_t add_period;  // seconds
    std::uint16_t drop_period; // seconds
    std::uint8_t unused[14];
};

static_assert(sizeof(MlpControlCommand) == kManufacturerCommandSize);
static_assert(offsetof(MlpControlCommand, bundle_id) == 4);
static_assert(offsetof(MlpControlCommand, link_applid) == 8);
static_assert(offsetof(MlpControlCommand, operation) == 12);
static_assert(offsetof(MlpControlCommand, add_percent) == 16);
static_assert(offsetof(MlpControlCommand, drop_percent) == 17);
static_assert(offsetof(MlpControlCommand, add_period) == 18);
static_assert(offsetof(MlpControlCommand, drop_period) == 20);

// Bundle control operations; 128, 129, 134 and 135 are accepted and do
// nothing, anything outside 128 to 135 is refused.
inline constexpr std::uint32_t MLP_CONTROL_ADD_LINK = 130;
inline constexpr std::uint32_t MLP_CONTROL_DROP_LINK = 131;
inline constexpr std::uint32_t MLP_CONTROL_SET_BOD = 132;
inline constexpr std::uint32_t MLP_CONTROL_GET_STATUS = 133;
inline constexpr std::uint32_t kMlpControlFirst = 128;
inline constexpr std::uint32_t kMlpControlLast = 135;

#pragma pack(push, 1)
// Function 121: the 1-based line number (controller index + 1; 0 is
// refused) and the line settings block, 267 bytes.
struct SetIsdnCommand {
    std::uint32_t function;
    std::uint32_t line;
    profile::LineConfigBlock block;
};
#pragma pack(pop)

static_assert(sizeof(SetIsdnCommand) == 267);
static_assert(offsetof(SetIsdnCommand, line) == 4);
static_assert(offsetof(SetIsdnCommand, block) == 8);

// Function 122: the line's adapter name, followed by the whole channel
// profile (GetProfileSize bytes): 20 bytes plus the profile.
struct SetNdisCommandHead {
    std::uint32_t function;
    char line_name[16];
};

static_assert(sizeof(SetNdisCommandHead) == 20);
static_assert(offsetof(SetNdisCommandHead, line_name) == 4);
inline constexpr std::size_t kSetNdisProfileOffset = sizeof(SetNdisCommandHead);
inline constexpr std::size_t kSetNdisMaxSize = kSetNdisProfileOffset + profile::kProfileMaxSize;

// Answer sizes of the manufacturer functions.
inline constexpr std::size_t kStatisticsAnswerSize = sizeof(ChannelStatistics); // 104
inline constexpr std::size_t kCardNumAnswerSize = 4;                            // 117
inline constexpr std::size_t kCardNameAnswerMaxSize = 16; // 118, with the zero
inline constexpr std::size_t kCardInfoAnswerSize = 4;     // 119
inline constexpr std::size_t kCardInstanceAnswerSize = 1; // 120
inline constexpr std::size_t kControllerAnswerSize = 4;   // 123
inline constexpr std::size_t kFirmwareAnswerSize = 3;     // 125: u16, u8

// Channel-state bits of an adapter that mark a B channel in use; loopback is
// refused while any of them is set.
inline constexpr std::uint8_t kChannelStateBInUse = 0x14;

} // namespace orva
