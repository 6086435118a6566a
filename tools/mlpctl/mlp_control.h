/* The multilink control's portable part: what its status dialog shows of
   a bundle's status block, which request its action button sends, how the
   bandwidth dialog takes a typed value, and the patch of a line's stored
   profile. It uses no Win32 call, so the same code runs in ORVAMLP.DLL
   and in the native tests.

   The status block comes from the driver and the stored profile from the
   registry: both are outside input. The link table is read for at most
   its 16 entries whatever the count byte says, a controller name is at
   most its 16 bytes with or without a zero, the percentages of the
   nominal bandwidth are computed in 64 bits and show "NA" while the
   nominal bandwidth is 0, and a typed value is refused once it leaves
   its range, however many digits follow. */
#pragma once

#include "orva/isdnorva_ioctl.h"
#include "orva/mlp_status.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orva::mlpctl {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

/* Text ids of the resource library that the dialogs use. */
inline constexpr unsigned kTextSettings = 226;
inline constexpr unsigned kTextUnitBits = 227;
inline constexpr unsigned kTextUnitBytes = 228;
inline constexpr unsigned kTextLinkWaiting = 229;
inline constexpr unsigned kTextOn = 230;
inline constexpr unsigned kTextOff = 231;
inline constexpr unsigned kTextLinkRefused = 232;
inline constexpr unsigned kTextLinkDialling = 233;
inline constexpr unsigned kTextNoMultilink = 234;
inline constexpr unsigned kTextCountdown = 235;

/* The display unit: bits (factor 8) or bytes (factor 1) per second. */
inline constexpr u32 kFactorBits = 8;
inline constexpr u32 kFactorBytes = 1;

/* Where the top four bits of the receive status word say what the words hold. */
inline constexpr u32 kStatusKindAverage = 0;
inline constexpr u32 kStatusKindCountdown = 2;
inline constexpr u32 kStatusValueMask = 0x0FFFFFFF;

/* The four bandwidth-on-demand settings as the dialog edits them. */
struct BodSettings {
    u8 addPercent;
    u8 dropPercent;
    u16 addPeriod;
    u16 dropPeriod;
    bool operator==(const BodSettings&) const = default;
};

BodSettings SettingsOf(const MlpStatus& status);
void StoreSettings(MlpStatus& status, const BodSettings& settings);

/* Entries of the link table in use: the count byte, at most 16. */
std::size_t LinkCount(const MlpStatus& status);

/* A link's controller name: its bytes up to a zero, at most 16. */
std::string ControllerName(const MlpLinkStatus& link);

/* The list items, one for each link 1 to count - 1: "%s-%d", the
   controller name and 1 + the entries before it (entry 0 included) with
   the same name. */
std::vector<std::string> LinkItemNames(const MlpStatus& status);

/* "%d %s": bytes per second times the factor, and the unit text. */
std::string FormatRate(u32 bytesPerSecond, u32 factor, std::string_view unit);

/* A status word as "%d%%" of the nominal bandwidth; "NA" while it is 0. */
std::string FormatLoad(u32 word, u32 nominalBandwidth);

/* A resource text used as a format with one number: its first "%d" or
   "%u" is the number in decimal, or "%x" in hexadecimal, "%%" a percent
   sign; anything else stays as it is. */
std::string FormatNumber(std::string_view format, u32 number);

/* What the two fields of one side (add or drop) of the bandwidth section
   show; nothing where the fields stay as they are. */
struct SideTexts {
    std::optional<std::string> receive;
    std::optional<std::string> send;
};
SideTexts FormatSide(bool addSide, u32 receiveWord, u32 sendWord, u32 nominalBandwidth,
                     std::string_view countdownFormat);

/* The link column's text for a link's status: the text id, and whether it
   is a format for the low 28 bits of the add status word (receive). 0:
   the column stays as it is. */
struct LinkText {
    unsigned textId;
    bool formatted;
};
LinkText LinkStatusText(u8 linkStatus);

/* The action button for the selected link in a bundle of this mode:
   whether it changes at all (mode 2 keeps it), enabled, and its text
   (0: keep the text). */
struct ButtonState {
    bool changes;
    bool enabled;
    unsigned textId;
};
ButtonState ActionButton(u8 mode, u8 linkStatus);

/* The request the action button sends: MLP_CONTROL_ADD_LINK or
   MLP_CONTROL_DROP_LINK, 0 for none. Mode 2 opens the bandwidth dialog. */
u32 ActionOperation(u8 mode, u8 linkStatus);

/* Function 126 with a bundle control operation. */
MlpControlCommand ControlCommand(u16 bundleId, u16 linkApplId, u32 operation,
                                 const BodSettings* settings = nullptr);

/* The title: mode 1 "MLP Server - %s" with the bundle's name (the RAS
   device's name for a "modem"), mode 2 "BOD Client - %s" and mode 3 "MLP
   Client - %s" with the RAS entry's name. */
std::string TitleFormat(u8 mode);
std::string TitleName(u8 mode, std::string_view bundleName, std::string_view rasDeviceName,
                      std::string_view rasDeviceType, std::string_view rasEntryName);

/* A typed setting: decimal digits only, a number from low to high. */
std::optional<u16> ParseSetting(std::string_view text, u16 low, u16 high);

/* Leaving a percent field (1116, 1120): a trailing "%" is dropped; a valid
   number that differs becomes the setting; unless the field held the
   unchanged number without "%", the up-down takes the setting and the
   field shows it as "%d%%". */
struct FieldResult {
    u16 setting;
    bool rewrite;
};
FieldResult LeavePercentField(std::string_view text, u16 setting);

/* Leaving a period field (1180, 1182): a valid number that differs
   becomes the setting; an invalid or changed number sets the up-down to
   the setting (which rewrites its buddy). */
FieldResult LeavePeriodField(std::string_view text, u16 setting);

/* The line's stored profile: its bytes 94 to 99 take the settings. Only a
   REG_BINARY value of a whole profile head or more that measures as a
   profile is patched; anything else is left as it is (false), so that a
   shorter value is never written back without the new settings. */
inline constexpr u32 kRegBinary = 3;
bool PatchProfile(std::span<u8> value, u32 valueType, const BodSettings& settings);

/* Operations of the configured ranges. */
inline constexpr u16 kPercentLow = 10;
inline constexpr u16 kPercentHigh = 100;
inline constexpr u16 kPeriodLow = 5;
inline constexpr u16 kPeriodHigh = 1200;

/* The registry value a line's profile is kept in: "PROFILE%d" with the
   master link's line byte. */
std::string ProfileValueName(u8 line);

} // namespace orva::mlpctl
