// The terminal adapter's own CAPI 2.0 controller, as far as its host
// reaches it over the link: the listen state, the profile, and the adapter
// codes of a session without calls. Messages come and go in the model's
// (little-endian) order; the firmware converts at the link.
//
// Answered with their confirmation (application id, message number and
// controller of the request):
//   LISTEN_REQ                  LISTEN_CONF info 0; the request is kept
//   MANU_CARD_PROFILE (3)       the 64-byte profile
//   MANU_CARD_VERSION (9)       u16 version and u8 revision
//   MANU_CARD_CHANNEL (10)      u8 channel bits (bit 0 D, 1 B1, 2 B2 active)
//   MANU_CARD_GET_POTS_CTL (11) u32 count, then the analog-port
//                               applications' ids, u16 each
//   MANU_CARD_STATISTICS (32)   the 72-byte counters
//   MANU_CARD_ATCMD_MODE (39)   no payload; the adapter then leaves CAPI mode
// Taken without an answer: MANU_CARD_CONFIGURATION (4, the 260-byte line
// settings are kept), MANU_CARD_LOG_ENABLE (5, the D-channel frames then
// go to the host as log data), MANU_CARD_LOG_DISABLE (6),
// MANU_CARD_LOG_OPTION (7, one byte or a u32), the loopback (1, 2), the
// analog-port signals (12 to 18), and the per-call and bundle flags (42,
// 43).
// The bundle members the adapter may take a B channel from (43, one byte:
// 1 adds the request's application, 0 removes it): when its analog port
// needs a B channel for a voice call and both are in calls, the adapter
// asks the member's application to give its channel up with
// MANU_CARD_BOD_SUSPEND (40, IND, u32 the PLCI address of the member's
// call) and tells it with MANU_CARD_BOD_RESUME (41, the same payload) once
// the voice call is over; the host's MANUFACTURER_RESP 40 is counted.
// With the line side attached (calls.h) the call messages are its, and
// MANU_CARD_PLCI (8) answers the B channel of a PLCI, MANU_CARD_CHANNEL
// the channels in use and MANU_CARD_STATISTICS the calls' counters.
// Everything else is counted as not handled.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "orva/models/ta/calls.h"
#include "orva/models/ta/wire.h"

namespace orva::models::ta {

struct ControllerConfig {
    std::uint16_t version = 0x0109;
    std::uint8_t revision = 'b';
    std::array<std::uint8_t, capi::kProfile> profile = default_profile();
    std::vector<std::uint16_t> pots_ids; // the adapter's analog-port applications
    std::uint8_t channel_bits = 0;

    // One controller, two B channels, internal controller; B1 64 kbit/s
    // HDLC, transparent, V.110 asynchronous and synchronous; B2 X.75,
    // transparent, V.120; B3 transparent, T.90NL, ISO 8208.
    static std::array<std::uint8_t, capi::kProfile> default_profile();
};

// What the firmware does after a message.
enum class After : std::uint8_t { Nothing, CommandMode };

struct ControllerCounters {
    std::uint64_t listens = 0;
    std::uint64_t not_handled = 0;
    std::uint64_t call_messages = 0; // taken by the calls
    std::uint64_t log_enables = 0;
    std::uint64_t log_disables = 0;
    std::uint64_t bod_responses = 0; // MANUFACTURER_RESP 40
};

class Controller {
  public:
    explicit Controller(ControllerConfig config) : config_(std::move(config)) {}

    // The calls on the adapter's line side; without them the controller
    // answers no call message (a session without calls).
    void attach(Calls* calls) { calls_ = calls; }
    // Where the analog-port requests (12 to 18) go, by the application id
    // they carry.
    void on_port_request(std::function<void(std::uint16_t applid, std::uint32_t function)> to) {
        port_request_ = std::move(to);
    }
    // The controller number of the host's LISTEN_REQ (1 before one came).
    std::uint32_t controller_number() const { return controller_number_; }
    Calls* calls() const { return calls_; }
    // Back to the state after power-up.
    void reset();
    // The firmware's version, answered to MANU_CARD_VERSION.
    void set_version(std::uint16_t version, std::uint8_t revision) {
        config_.version = version;
        config_.revision = revision;
    }
    // An analog port needs a B channel for a voice call (`need`), or is
    // done with it: the indication for the bundle member, if any.
    std::optional<Bytes> voice_channel(bool need);
    // One message from the host; answers are appended to `replies`.
    After take(const Bytes& message, std::vector<Bytes>& replies);

    const Bytes& last_listen() const { return last_listen_; }
    std::uint32_t cip_mask() const { return cip_mask_; }
    std::uint32_t info_mask() const { return info_mask_; }
    const Bytes& line_settings() const { return line_settings_; }
    bool log_enabled() const { return log_enabled_; }
    std::uint32_t log_option() const { return log_option_; }
    PlciState plci(std::size_t index) const {
        return calls_ != nullptr ? calls_->plci(index) : PlciState::P0;
    }
    NcciState ncci(std::size_t index) const {
        return calls_ != nullptr ? calls_->ncci(index) : NcciState::N0;
    }
    const ControllerCounters& counters() const { return counters_; }
    // The analog-port requests (12 to 18) taken, in order.
    const std::vector<std::uint32_t>& port_requests() const { return port_requests_; }
    // Codes of the MANUFACTURER requests taken, in order.
    const std::vector<std::uint32_t>& manufacturer_requests() const { return requests_; }

  private:
    void manufacturer(const Bytes& request, std::vector<Bytes>& replies, After& after);

    ControllerConfig config_;
    Bytes last_listen_;
    std::uint32_t cip_mask_ = 0;
    std::uint32_t info_mask_ = 0;
    Bytes line_settings_;
    bool log_enabled_ = false;
    std::uint32_t log_option_ = 0;
    Calls* calls_ = nullptr;
    std::function<void(std::uint16_t, std::uint32_t)> port_request_;
    std::uint32_t controller_number_ = 1;
    std::vector<std::uint32_t> requests_;
    std::vector<std::uint32_t> port_requests_;
    std::vector<std::uint8_t> flags_;
    std::vector<std::uint16_t> suspendable_; // bundle members' application ids
    std::optional<Calls::OnChannel> lent_;   // the member asked to give way
    ControllerCounters counters_;
};

} // namespace orva::models::ta
