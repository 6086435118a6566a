// A terminal written from the user side of the D channel: TEI management,
// LAPD multiple-frame operation (modulo 128, a window of seven) and Q.931
// messages, frame by frame on a LineTerminal, in the kernel's virtual time.
// The network model's tests script it, and a terminal adapter model runs
// its calls on it. It is written apart from the driver's stack on purpose:
// a model that shared the driver's code would share its faults.
//
// The terminal answers what a well-behaved terminal answers on its own
// (TEI checks, enquiries, CONNECT with CONNECT ACKNOWLEDGE, DISCONNECT with
// RELEASE, RELEASE with RELEASE COMPLETE); everything else is up to its
// owner: a test reads `inbox`, a model takes the messages and B blocks
// through `hooks` (and turns `record` off, so that a long run keeps
// nothing).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orva/models/line.h"
#include "orva/models/q931.h"

namespace orva::models {

enum class OnSetup : std::uint8_t {
    Ignore, // not our number or not answering: say nothing
    Answer, // ALERTING, then CONNECT
    Alert,  // ALERTING only
    Reject, // RELEASE COMPLETE with `reject_cause`
};

// What the terminal does when the network clears a call.
enum class OnClearing : std::uint8_t {
    Answer, // RELEASE to DISCONNECT, RELEASE COMPLETE to RELEASE
    Silent, // nothing: the network's clearing timers run out
};

struct Received {
    std::uint8_t tei = 0; // 127 for a broadcast
    q931::Msg msg;
};

// What the owner of a terminal hears of it, each after the terminal's own
// handling.
struct UserTerminalHooks {
    // Every message received, broadcast SETUPs (TEI 127) included.
    std::function<void(std::uint8_t tei, const q931::Msg& msg)> message;
    // Every B-channel block, idle octets included.
    std::function<void(BChannel channel, std::span<const std::uint8_t> octets)> b_block;
    // Every layer-1 state.
    std::function<void(TerminalState state)> layer1;
    // Every D-channel frame the terminal sends (`sent`) and every good one
    // it takes, without check sequence.
    std::function<void(bool sent, std::span<const std::uint8_t> frame)> d_frame;
};

class UserTerminal : public LineTerminal {
  public:
    UserTerminal(kernel::Kernel& kernel, Line& line, std::string number, std::uint16_t ri);
    ~UserTerminal() override;
    UserTerminal(const UserTerminal&) = delete;
    UserTerminal& operator=(const UserTerminal&) = delete;

    // ---- layer 2
    void request_tei();
    // A TEI set by hand: a non-automatic one, or one the terminal kept.
    void use_tei(std::uint8_t tei) { tei_ = tei; }
    // Asks the network to verify the TEI in use.
    void verify_tei();
    void establish();
    std::optional<std::uint8_t> tei() const { return tei_; }
    bool established() const { return established_; }
    std::size_t unacknowledged() const { return window_.size(); }
    std::uint64_t retransmissions() const { return retransmissions_; }
    std::uint64_t rejects_sent() const { return rejects_sent_; }
    std::uint64_t check_responses() const { return check_responses_; }

    // ---- layer 3
    void send(const q931::Msg& msg);
    // SETUP to `called` with the bearer for speech and any B channel.
    void call(std::uint16_t reference, const std::string& called);
    void disconnect(std::uint16_t reference, bool from_destination, std::uint8_t cause);
    void answer(std::uint16_t reference);

    // The first message of `type` received since the start, or nullptr.
    const Received* find(q931::Message type, std::size_t from = 0) const;
    std::vector<std::uint8_t> types() const;
    // Call reference of the last SETUP offered to our number.
    std::optional<std::uint16_t> offered() const { return offered_; }
    std::optional<std::uint8_t> channel() const { return channel_; }
    // The B channel the terminal named itself in its answer.
    void use_channel(std::uint8_t channel) { channel_ = channel; }

    // ---- B channel
    void send_b(std::span<const std::uint8_t> octets);
    void send_b(BChannel channel, std::span<const std::uint8_t> octets);

    // LineTerminal
    void on_layer1(TerminalState state) override;
    void on_d_frame(std::span<const std::uint8_t> frame, FrameCheck check) override;
    void on_b_block(BChannel channel, std::span<const std::uint8_t> octets) override;

    OnSetup on_setup = OnSetup::Ignore;
    std::uint8_t reject_cause = q931::cause::kCallRejected;
    OnClearing on_clearing = OnClearing::Answer;
    std::vector<Received> inbox;
    std::vector<TerminalState> states;
    // every good frame addressed to us (SAPI 0 and 16) or broadcast
    std::vector<Octets> frames_seen;
    std::array<Octets, kBChannels> b_in;
    // Keep inbox, states, frames_seen and b_in (a test reads them).
    bool record = true;
    // A message to send without a TEI asks the network for one, and the
    // link is set up once it is assigned (a script gets its TEI itself).
    bool automatic_tei = false;
    UserTerminalHooks hooks;
    TerminalId id;

  private:
    void put(Octets frame);
    void send_s(std::uint8_t type, bool command, bool pf);
    void send_i(std::size_t index);
    void flush();
    void tei_frame(std::span<const std::uint8_t> frame);
    void lapd_frame(std::span<const std::uint8_t> frame);
    void on_message(std::uint8_t tei, std::span<const std::uint8_t> octets);
    void react(std::uint8_t tei, const q931::Msg& m);
    void keep_frame(std::span<const std::uint8_t> frame);
    void acknowledge(std::uint8_t nr);
    void t200_expired();

    kernel::Kernel& kernel_;
    Line& line_;
    std::string number_;
    std::uint16_t ri_;
    std::optional<std::uint8_t> tei_;
    bool established_ = false;
    bool awaiting_ua_ = false;
    bool enquiring_ = false;
    bool rejecting_ = false;
    std::uint8_t vs_ = 0, va_ = 0, vr_ = 0;
    std::vector<Octets> window_;
    std::vector<Octets> pending_;
    HardwareTimer t200_;
    std::uint64_t retransmissions_ = 0;
    std::uint64_t rejects_sent_ = 0;
    std::uint64_t check_responses_ = 0;
    std::optional<std::uint16_t> offered_;
    std::optional<std::uint8_t> channel_;
};

// A message of `type` on the call `reference`.
q931::Msg message(q931::Message type, std::uint16_t reference, bool from_destination,
                  std::vector<q931::Element> elements = {});

} // namespace orva::models
