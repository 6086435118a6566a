/*
 * Answers the CAPI messages a host sends to the adapter. `take` sorts each message by command and
 * subcommand: listen and manufacturer requests are handled here, the rest is offered to the
 * attached calls, and what nobody accepts is counted. Replies are appended to the caller's vector,
 * and the returned `After` tells the caller whether to leave CAPI mode once they are sent. Calls
 * may be absent, so each use of `calls_` is guarded. Manufacturer requests also maintain the list
 * of suspendable applications, from which `voice_channel` later picks a call to suspend.
 */
#include "orva/models/ta/controller.h"

#include <algorithm>

namespace orva::models::ta {
namespace {

constexpr std::size_t kConfigurationPayload = 260;

// The confirmation of a MANUFACTURER request with `payload` behind it.
Bytes manufacturer_conf(const Bytes& request, std::uint32_t function,
                        std::span<const std::uint8_t> payload) {
    // The copied header carries the request's identifying fields back to the host; only the
    // command bytes are then overwritten. The length is written last because it depends on the
    // payload. The request must hold at least `kHeader` bytes, which `take` has checked.
    Bytes conf(capi::kManufacturerHeader);
    std::copy_n(request.begin(), capi::kHeader, conf.begin());
    conf[4] = capi::kManufacturer;
    conf[5] = capi::kConf;
    put32(conf, 12, function);
    conf.insert(conf.end(), payload.begin(), payload.end());
    put16(conf, 0, static_cast<std::uint16_t>(conf.size()));
    return conf;
}

} // namespace

std::array<std::uint8_t, capi::kProfile> ControllerConfig::default_profile() {
    Bytes p;
    append16(p, 1);          // controllers
    append16(p, 2);          // B channels
    append32(p, 0x00000001); // global options: internal controller
    append32(p, 0x0000000F); // B1
    append32(p, 0x00000203); // B2
    append32(p, 0x00000007); // B3
    // The fields above fill 20 bytes in a fixed order, so B1 starts at offset 8, B2 at 12 and B3
    // at 16. The rest of the profile is zero.
    p.resize(capi::kProfile);
    std::array<std::uint8_t, capi::kProfile> out{};
    std::copy(p.begin(), p.end(), out.begin());
    return out;
}

// Forgets what the host has set up, including a lent channel, for which no resume is sent.
// Counters and the records of received requests are kept.
void Controller::reset() {
    suspendable_.clear();
    lent_.reset();
    last_listen_.clear();
    cip_mask_ = 0;
    info_mask_ = 0;
    line_settings_.clear();
    log_enabled_ = false;
    log_option_ = 0;
}

After Controller::take(const Bytes& message, std::vector<Bytes>& replies) {
    After after = After::Nothing;
    if (message.size() < capi::kHeader) {
        ++counters_.not_handled;
        return after;
    }
    const std::uint8_t command = message[4];
    const std::uint8_t subcommand = message[5];
    if (command == capi::kListen && subcommand == capi::kReq &&
        message.size() >= capi::kListenReq) {
        ++counters_.listens;
        last_listen_ = message;
        info_mask_ = get32(message, 12);
        cip_mask_ = get32(message, 16);
        // The low seven bits are kept, so 0x81 gives controller 1.
        controller_number_ = get32(message, 8) & 0x7F;
        if (calls_ != nullptr) {
            calls_->listen(cip_mask_, controller_number_);
        }
        // The confirmation is the request's header with a new subcommand and an info word of 0. It
        // is sent even when no calls are attached.
        Bytes conf(message.begin(), message.begin() + capi::kHeader);
        conf[5] = capi::kConf;
        append16(conf, 0);
        put16(conf, 0, static_cast<std::uint16_t>(conf.size()));
        replies.push_back(std::move(conf));
        return after;
    }
    if (command == capi::kManufacturer && subcommand == capi::kReq &&
        message.size() >= capi::kManufacturerHeader) {
        manufacturer(message, replies, after);
        return after;
    }
    if (command == capi::kManufacturer && subcommand == capi::kResp &&
        message.size() >= capi::kManufacturerHeader) {
        if (get32(message, 12) == code::kBodSuspend) {
            ++counters_.bod_responses;
        } else {
            ++counters_.not_handled;
        }
        return after;
    }
    // Listen and manufacturer messages too short for the branches above also arrive here.
    if (calls_ != nullptr && calls_->take(message, replies)) {
        ++counters_.call_messages;
        return after;
    }
    ++counters_.not_handled;
    return after;
}

// Relies on the size check in `take` for the read at offset 12 and for `subspan`. Each function is
// recorded, even an unknown one. Some cases confirm; others only change state and send nothing.
void Controller::manufacturer(const Bytes& request, std::vector<Bytes>& replies, After& after) {
    const std::uint32_t function = get32(request, 12);
    const std::span<const std::uint8_t> payload =
        std::span(request).subspan(capi::kManufacturerHeader);
    requests_.push_back(function);
    Bytes answer;
    switch (function) {
    case code::kProfile:
        replies.push_back(manufacturer_conf(request, function, config_.profile));
        return;
    case code::kVersion:
        append16(answer, config_.version);
        answer.push_back(config_.revision);
        replies.push_back(manufacturer_conf(request, function, answer));
        return;
    case code::kPlci:
        if (payload.size() < 4) {
            ++counters_.not_handled;
            return;
        }
        append32(answer, get32(payload, 0));
        // Channel 0 is reported when no calls are attached.
        answer.push_back(calls_ != nullptr ? calls_->channel_of(get32(payload, 0)) : 0);
        replies.push_back(manufacturer_conf(request, function, answer));
        return;
    case code::kChannel:
        answer.push_back(calls_ != nullptr ? calls_->channel_bits() : config_.channel_bits);
        replies.push_back(manufacturer_conf(request, function, answer));
        return;
    case code::kGetPotsCtl:
        append32(answer, static_cast<std::uint32_t>(config_.pots_ids.size() & 0xFF));
        for (std::uint16_t id : config_.pots_ids) {
            append16(answer, id);
        }
        replies.push_back(manufacturer_conf(request, function, answer));
        return;
    case code::kStatistics:
        if (calls_ != nullptr) {
            const CallCounters& c = calls_->counters();
            for (const auto* counters : {&c.frames_in, &c.bytes_in, &c.frames_out, &c.bytes_out}) {
                for (std::uint32_t v : *counters) {
                    append32(answer, v);
                }
            }
        }
        // Gives the answer its fixed size whatever was appended; without calls it is all zeros.
        answer.resize(capi::kStatistics);
        replies.push_back(manufacturer_conf(request, function, answer));
        return;
    case code::kAtCmdMode:
        replies.push_back(manufacturer_conf(request, function, {}));
        // Only a request to the caller: the confirmation just queued must still go out as a CAPI
        // frame before the mode changes.
        after = After::CommandMode;
        return;
    case code::kConfiguration:
        // Bytes beyond 260 are ignored, and a shorter payload leaves the earlier settings as they
        // were.
        if (payload.size() >= kConfigurationPayload) {
            line_settings_.assign(payload.begin(), payload.begin() + kConfigurationPayload);
        } else {
            ++counters_.not_handled;
        }
        return;
    case code::kLogEnable:
    case code::kLogDisable:
        log_enabled_ = function == code::kLogEnable;
        ++(log_enabled_ ? counters_.log_enables : counters_.log_disables);
        if (calls_ != nullptr) {
            calls_->log_frames(log_enabled_);
        }
        return;
    case code::kLoopOn:
    case code::kLoopOff:
        if (calls_ != nullptr) {
            calls_->loopback(function == code::kLoopOn);
        }
        return;
    case code::kPotsRingOn:
    case code::kPotsRingOff:
    case code::kDialToneOn:
    case code::kDialToneOff:
    case code::kBusyToneOn:
    case code::kBusyToneOff:
    case code::kPotsDisc:
        // The analog ports' signals, for the port of the request's
        // application.
        port_requests_.push_back(function);
        if (port_request_) {
            port_request_(get16(request, 2), function);
        }
        return;
    case code::kCallFlag:
        flags_.push_back(payload.empty() ? 0 : payload[0]);
        return;
    case code::kSuspendable: {
        const std::uint16_t applid = get16(request, 2);
        // Removing first keeps an application listed at most once, even if it sends 1 twice. An
        // empty payload or another first byte just takes it off the list.
        std::erase(suspendable_, applid);
        if (!payload.empty() && payload[0] == 1) {
            suspendable_.push_back(applid);
        }
        return;
    }
    case code::kLogOption:
        // One byte from the host's core, a u32 from its own requests.
        log_option_ = payload.size() >= 4 ? get32(payload, 0) : (payload.empty() ? 0 : payload[0]);
        return;
    default:
        ++counters_.not_handled;
        return;
    }
}

// Builds the indication that borrows a channel for a voice call (`need`) or gives it back, and
// returns it for the caller to send. `lent_` remembers the suspended call, so one call at most is
// lent at a time and the resume goes to the same application and address. An empty result means
// there is nothing to send.
std::optional<Bytes> Controller::voice_channel(bool need) {
    std::uint32_t function = code::kBodResume;
    if (need) {
        if (lent_ || calls_ == nullptr) {
            return std::nullopt;
        }
        const std::vector<Calls::OnChannel> busy = calls_->on_channels();
        if (busy.size() < 2) {
            return std::nullopt; // a channel is free
        }
        for (const Calls::OnChannel& call : busy) {
            // The first call on a channel whose application declared itself suspendable is taken;
            // if there is none, no channel is lent.
            if (std::find(suspendable_.begin(), suspendable_.end(), call.applid) !=
                suspendable_.end()) {
                lent_ = call;
                break;
            }
        }
        if (!lent_) {
            return std::nullopt;
        }
        function = code::kBodSuspend;
    } else if (!lent_) {
        return std::nullopt;
    }
    Bytes ind = manufacturer_ind(lent_->applid, controller_number_, function);
    append32(ind, lent_->address);
    // The length is written again because the address was appended after the indication was built.
    put16(ind, 0, static_cast<std::uint16_t>(ind.size()));
    if (!need) {
        // Cleared only now, since the indication reads `lent_`.
        lent_.reset();
    }
    return ind;
}

} // namespace orva::models::ta
