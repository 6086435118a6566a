/*
 * Turns a bundle's status block into the texts and button states the multilink dialogs show, and
 * turns what the user does there into a driver request, new settings or a patched stored profile.
 * The functions hold no state: each works on its arguments, and just StoreSettings and
 * PatchProfile write into what they are given. ActionButton and ActionOperation judge the same
 * mode and link status, so a change to one has to be matched in the other. Typed fields pass
 * through ParseSetting, whose result the two Leave functions weigh against the current setting.
 */
#include "mlp_control.h"

#include "orva/profile/channel_profile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace orva::mlpctl {

using profile::ChannelProfileHead;
using profile::GetProfileSize;
using profile::kProfileHeadSize;

BodSettings SettingsOf(const MlpStatus& status) {
    // The values fill BodSettings by position; swapping the two percentages or the two periods
    // would still compile.
    return {status.add_percent, status.drop_percent, status.add_period, status.drop_period};
}

void StoreSettings(MlpStatus& status, const BodSettings& settings) {
    status.add_percent = settings.addPercent;
    status.drop_percent = settings.dropPercent;
    status.add_period = settings.addPeriod;
    status.drop_period = settings.dropPeriod;
}

std::size_t LinkCount(const MlpStatus& status) {
    return std::min<std::size_t>(status.link_count, kMlpLinkEntries);
}

std::string ControllerName(const MlpLinkStatus& link) {
    const char* name = link.controller_name;
    const void* zero = std::memchr(name, 0, sizeof link.controller_name);
    // Without a zero the whole array is the name, so a full field is never read past its end.
    const std::size_t length =
        zero != nullptr ? static_cast<const char*>(zero) - name : sizeof link.controller_name;
    return std::string(name, length);
}

std::vector<std::string> LinkItemNames(const MlpStatus& status) {
    const std::size_t count = LinkCount(status);
    std::vector<std::string> names;
    for (std::size_t k = 1; k < count; ++k) {
        const std::string name = ControllerName(status.links[k]);
        int same = 1;
        // Starts at entry 0 although that entry gets no item: names A, A, B, A give "A-2", "B-1",
        // "A-3".
        for (std::size_t before = 0; before < k; ++before) {
            if (ControllerName(status.links[before]) == name) {
                ++same;
            }
        }
        names.push_back(name + "-" + std::to_string(same));
    }
    return names;
}

std::string FormatRate(u32 bytesPerSecond, u32 factor, std::string_view unit) {
    // Widened before the multiplication: 4294967295 with factor 8 gives 34359738360 instead of
    // wrapping at 32 bits.
    const std::uint64_t value = std::uint64_t{bytesPerSecond} * factor;
    return std::to_string(value) + " " + std::string(unit);
}

std::string FormatLoad(u32 word, u32 nominalBandwidth) {
    if (nominalBandwidth == 0) {
        return "NA";
    }
    // Multiplying first keeps the fraction until the division, which then rounds down: 5000 of
    // 8000 shows "62%". A word above the nominal bandwidth shows more than 100%.
    return std::to_string(std::uint64_t{word} * 100 / nominalBandwidth) + "%";
}

std::string FormatNumber(std::string_view format, u32 number) {
    std::string text;
    bool placed = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            const char next = format[i + 1];
            // Tested before the number forms and consumed as a pair, so "%%d" gives "%d" and uses
            // up no number.
            if (next == '%') {
                text += '%';
                ++i;
                continue;
            }
            // Just the first number form is replaced: "%d of %d" with 7 gives "7 of %d". The
            // number prints unsigned even for "%d".
            if (!placed && (next == 'd' || next == 'u' || next == 'x')) {
                char digits[16];
                std::snprintf(digits, sizeof digits, next == 'x' ? "%x" : "%u", number);
                text += digits;
                placed = true;
                ++i;
                continue;
            }
        }
        text += format[i];
    }
    return text;
}

SideTexts FormatSide(bool addSide, u32 receiveWord, u32 sendWord, u32 nominalBandwidth,
                     std::string_view countdownFormat) {
    // The receive word alone decides the kind for both words. 0x2000000F is kind 2, a countdown
    // with 15 left.
    const u32 kind = receiveWord >> 28;
    if (kind == kStatusKindAverage) {
        return {FormatLoad(receiveWord, nominalBandwidth), FormatLoad(sendWord, nominalBandwidth)};
    }
    if (kind == kStatusKindCountdown) {
        const std::string left = FormatNumber(countdownFormat, receiveWord & kStatusValueMask);
        return {left, FormatNumber(countdownFormat, sendWord & kStatusValueMask)};
    }
    // Kind 5 shows "NA" on the add side only; on the drop side it falls through to the empty
    // result, which leaves both fields untouched.
    const bool notApplicable = kind == 1 || kind == 3 || kind == 4 || (addSide && kind == 5);
    if (notApplicable) {
        return {"NA", "NA"};
    }
    return {};
}

LinkText LinkStatusText(u8 linkStatus) {
    switch (linkStatus) {
    case MLP_LINK_IDLE:
        return {kTextOff, false};
    case MLP_LINK_DROPPING:
    case MLP_LINK_LENT:
        return {kTextLinkWaiting, false};
    case MLP_LINK_RUNNING:
        return {kTextOn, false};
    case MLP_LINK_DIALLING:
        return {kTextLinkDialling, false};
    case MLP_LINK_RETRY:
        return {kTextLinkRefused, true};
    case MLP_LINK_NO_MULTILINK:
        return {kTextNoMultilink, false};
    default:
        return {0, false};
    }
}

ButtonState ActionButton(u8 mode, u8 linkStatus) {
    if (mode == MLP_MODE_ANSWER) {
        // Dropping is the one action in this mode, so the button works only while the link runs,
        // and its text stays.
        return {true, linkStatus == MLP_LINK_RUNNING, 0};
    }
    if (mode == MLP_MODE_DIAL) {
        if (linkStatus == MLP_LINK_IDLE) {
            return {true, true, kTextOn};
        }
        if (linkStatus == MLP_LINK_RUNNING) {
            return {true, true, kTextOff};
        }
        // Between idle and running there is nothing to request, so the button is disabled and
        // keeps its last text.
        return {true, false, 0};
    }
    return {false, false, 0};
}

u32 ActionOperation(u8 mode, u8 linkStatus) {
    if ((mode == MLP_MODE_ANSWER || mode == MLP_MODE_DIAL) && linkStatus == MLP_LINK_RUNNING) {
        return MLP_CONTROL_DROP_LINK;
    }
    if (mode == MLP_MODE_DIAL && linkStatus == MLP_LINK_IDLE) {
        return MLP_CONTROL_ADD_LINK;
    }
    return 0;
}

MlpControlCommand ControlCommand(u16 bundleId, u16 linkApplId, u32 operation,
                                 const BodSettings* settings) {
    // Zeroed first, so a request without settings carries 0 in all four setting fields.
    MlpControlCommand command{};
    command.function = MANUFACTURER_MLP_CONTROL;
    command.bundle_id = bundleId;
    command.link_applid = linkApplId;
    command.operation = operation;
    if (settings != nullptr) {
        command.add_percent = settings->addPercent;
        command.drop_percent = settings->dropPercent;
        command.add_period = settings->addPeriod;
        command.drop_period = settings->dropPeriod;
    }
    return command;
}

std::string TitleFormat(u8 mode) {
    switch (mode) {
    case MLP_MODE_ANSWER:
        return "MLP Server - %s";
    case MLP_MODE_DIAL_AUTOMATIC:
        return "BOD Client - %s";
    case MLP_MODE_DIAL:
        return "MLP Client - %s";
    default:
        return "%s";
    }
}

std::string TitleName(u8 mode, std::string_view bundleName, std::string_view rasDeviceName,
                      std::string_view rasDeviceType, std::string_view rasEntryName) {
    if (mode == MLP_MODE_ANSWER) {
        // The comparison is exact, including case; any other device type takes the bundle's name.
        return std::string(rasDeviceType == "modem" ? rasDeviceName : bundleName);
    }
    return std::string(rasEntryName);
}

std::optional<u16> ParseSetting(std::string_view text, u16 low, u16 high) {
    if (text.empty()) {
        return std::nullopt;
    }
    u32 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<u32>(c - '0');
        // Checked after each digit, so value never exceeds a 16-bit limit before the next
        // multiplication and cannot overflow. Leading zeros pass: "0010" is 10.
        if (value > high) {
            return std::nullopt;
        }
    }
    // Has to wait for the last digit, as the first digit of "10" alone would already be below a
    // low of 10.
    if (value < low) {
        return std::nullopt;
    }
    return static_cast<u16>(value);
}

FieldResult LeavePercentField(std::string_view text, u16 setting) {
    const bool hadPercent = !text.empty() && text.back() == '%';
    if (hadPercent) {
        text.remove_suffix(1);
    }
    const std::optional<u16> value = ParseSetting(text, kPercentLow, kPercentHigh);
    // With setting 50, "50" needs no rewrite, "50%" gives 50 with a rewrite, "60" gives 60 with a
    // rewrite, and "abc" or "50%%" brings 50 back.
    if (value && *value == setting && !hadPercent) {
        return {setting, false};
    }
    return {value ? *value : setting, true};
}

FieldResult LeavePeriodField(std::string_view text, u16 setting) {
    const std::optional<u16> value = ParseSetting(text, kPeriodLow, kPeriodHigh);
    if (value && *value == setting) {
        return {setting, false};
    }
    // With setting 30, "45" gives 45 and "3", below the range, gives 30; both ask for a rewrite.
    return {value ? *value : setting, true};
}

bool PatchProfile(std::span<u8> value, u32 valueType, const BodSettings& settings) {
    // The size test comes first, and nothing is written until every test has passed, so a refused
    // value keeps all its bytes.
    if (valueType != kRegBinary || value.size() < kProfileHeadSize ||
        GetProfileSize(std::span<const u8>(value.data(), value.size())) == 0) {
        return false;
    }
    u8* head = value.data();
    head[offsetof(ChannelProfileHead, add_threshold)] = settings.addPercent;
    head[offsetof(ChannelProfileHead, drop_threshold)] = settings.dropPercent;
    // Periods are stored low byte first, one byte at a time, whatever the buffer's alignment: 1200
    // is 0x04B0 and becomes B0 04.
    head[offsetof(ChannelProfileHead, add_period)] = static_cast<u8>(settings.addPeriod);
    head[offsetof(ChannelProfileHead, add_period) + 1] = static_cast<u8>(settings.addPeriod >> 8);
    head[offsetof(ChannelProfileHead, drop_period)] = static_cast<u8>(settings.dropPeriod);
    head[offsetof(ChannelProfileHead, drop_period) + 1] = static_cast<u8>(settings.dropPeriod >> 8);
    return true;
}

std::string ProfileValueName(u8 line) {
    return "PROFILE" + std::to_string(line);
}

} // namespace orva::mlpctl
