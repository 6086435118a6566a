// The calls of a terminal adapter's CAPI controller, on the adapter's own
// line side: a user-side terminal on the line (TEI, LAPD and Q.931 of the
// models library, user_terminal.h), and the B channels as octets at 8000 a
// second, framed by the models' HDLC framer and, for X.75, run by their
// LAPB. None of it is the driver's stack: the adapter is a device of its
// own.
//
// Seven PLCIs (1 to 7, the address's second octet), each with at most one
// NCCI (the PLCI's address with 1 in its third octet). A PLCI is taken by
// CONNECT_REQ (P-0 to P-1, SETUP on the line) or by a SETUP the listen
// allows (CONNECT_IND under application 0, P-2); it is active (P-ACT) from
// CONNECT_ACTIVE_IND, clears through P-4 (DISCONNECT_REQ) and ends with
// DISCONNECT_IND (P-5), after which it is free again; the adapter needs no
// DISCONNECT_RESP. Its NCCI: CONNECT_B3_REQ (N-0.1), CONNECT_B3_IND (N-1),
// active (N-ACT), released (N-4) and gone with DISCONNECT_B3_IND (N-5).
//
// B protocols: B1 64 kbit/s HDLC (0) or transparent (1); B2 X.75 (0) or
// transparent (1); B3 transparent (0). On HDLC with a transparent B2 each
// DATA_B3_REQ is one frame and each good frame one DATA_B3_IND; on X.75
// each is one I field; on a transparent B1 the octets go out as they are and
// what arrives goes up in DATA_B3_INDs of at most `kTransparentBlock`
// octets, every `kTransparentMs`. Nothing waits for DATA_B3_RESP.
//
// Messages come and go in the model's (little-endian) order. Requests are
// answered at once (their confirmations are appended to the replies);
// what the line brings later leaves through `indicate`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orva/models/hdlc.h"
#include "orva/models/lapb.h"
#include "orva/models/line.h"
#include "orva/models/ta/wire.h"
#include "orva/models/user_terminal.h"

namespace orva::models::ta {

enum class PlciState : std::uint8_t { P0, P01, P1, P2, P3, P4, P5, P6, PAct };
enum class NcciState : std::uint8_t { N0, N01, N1, N2, N3, N4, N5, NAct };
std::string_view plci_state_name(PlciState state);
std::string_view ncci_state_name(NcciState state);

inline constexpr std::size_t kPlcis = 7;
inline constexpr std::size_t kTransparentBlock = 2048;
inline constexpr std::int64_t kTransparentMs = 16;

struct CallCounters {
    std::array<std::uint32_t, 3> frames_in{}; // D, B1, B2
    std::array<std::uint32_t, 3> bytes_in{};
    std::array<std::uint32_t, 3> frames_out{};
    std::array<std::uint32_t, 3> bytes_out{};
    std::uint64_t setups_out = 0;
    std::uint64_t offers = 0;
    std::uint64_t not_handled = 0;
};

class Calls {
  public:
    using Indicate = std::function<void(Bytes message)>;

    // `number` is the adapter's own number on its line: the SETUPs for it
    // (every SETUP when it is empty) are offered.
    Calls(kernel::Kernel& kernel, Line& line, std::string number, std::uint16_t ri,
          Indicate indicate);
    ~Calls();
    Calls(const Calls&) = delete;
    Calls& operator=(const Calls&) = delete;

    // A message of the calls (CONNECT, CONNECT_ACTIVE, ALERT, INFO,
    // DISCONNECT, CONNECT_B3, CONNECT_B3_ACTIVE, DATA_B3, DISCONNECT_B3
    // requests and responses): handled, its confirmation appended; false
    // for any other message.
    bool take(const Bytes& message, std::vector<Bytes>& replies);
    // The listen of the controller: which CIP values are offered, and the
    // controller number the host gave the adapter (its offers carry it).
    void listen(std::uint32_t cip_mask, std::uint32_t controller) {
        cip_mask_ = cip_mask;
        controller_ = controller;
    }
    // Power off: every call is forgotten at once (nothing more is said on
    // the line); power on: the adapter asks for its TEI.
    void power(bool on);

    // While on, every D-channel frame goes to the host as MANU_CARD_LOG_DATA
    // of kind 1 (length and direction in the value: 1 received).
    void log_frames(bool on) { log_frames_ = on; }
    // Layer-1 loopback (MANU_CARD_LOOP_ON, MANU_CARD_LOOP_OFF): while on,
    // a call's B channel hears the adapter's own last block instead of the
    // line, and nothing the adapter sends reaches the line.
    void loopback(bool on) { loopback_ = on; }
    bool loopback() const { return loopback_; }

    // Bit 0 D active, bit 1 B1 in a call, bit 2 B2 in a call; every change
    // is indicated (MANU_CARD_CHANNEL) to the host.
    std::uint8_t channel_bits() const;
    // The B channel (1, 2; 0 none yet) of the PLCI of `address`.
    std::uint8_t channel_of(std::uint32_t address) const;
    // The active calls on a B channel: application id and PLCI address.
    struct OnChannel {
        std::uint16_t applid;
        std::uint32_t address;
    };
    std::vector<OnChannel> on_channels() const;
    PlciState plci(std::size_t index) const;
    NcciState ncci(std::size_t index) const;
    const CallCounters& counters() const { return counters_; }
    UserTerminal& terminal() { return terminal_; }

  private:
    struct Call;
    struct BLink;

    bool take_message(const Bytes& message, std::vector<Bytes>& replies);
    Call* call_of(std::uint32_t address);
    Call* call_of_reference(std::uint16_t reference, bool ours);
    Call* new_call();
    Bytes header(const Call& call, std::uint8_t command, std::uint8_t subcommand, bool ncci) const;
    void send_up(Bytes message);
    void connect_req(const Bytes& m, std::vector<Bytes>& replies);
    void connect_resp(const Bytes& m);
    void disconnect_req(const Bytes& m, std::vector<Bytes>& replies);
    void connect_b3_req(const Bytes& m, std::vector<Bytes>& replies);
    void connect_b3_resp(const Bytes& m);
    void data_b3_req(const Bytes& m, std::vector<Bytes>& replies);
    void disconnect_b3_req(const Bytes& m, std::vector<Bytes>& replies);
    void on_message(std::uint8_t tei, const q931::Msg& msg);
    void on_line_message(std::uint8_t tei, const q931::Msg& msg);
    void on_setup(const q931::Msg& msg);
    void on_b_block(BChannel channel, std::span<const std::uint8_t> octets);
    void active(Call& call);
    void offer_b3(Call& call);
    void b3_active(Call& call);
    void b3_gone(Call& call, std::uint16_t reason);
    void end(Call& call, std::uint16_t reason);
    void start_b(Call& call);
    void deliver(Call& call, std::span<const std::uint8_t> data);
    void tell_channels();
    Bytes manufacturer_ind(std::uint16_t applid, std::uint32_t function) const;

    kernel::Kernel& kernel_;
    std::string number_;
    Indicate indicate_;
    UserTerminal terminal_;
    std::uint32_t cip_mask_ = 0;
    std::uint32_t controller_ = 1;
    std::uint16_t next_reference_ = 1;
    std::uint16_t msgno_ = 0;
    std::vector<Bytes>* replying_ = nullptr; // the replies of the request in hand
    bool layer1_active_ = false;
    bool log_frames_ = false;
    bool loopback_ = false;
    std::uint8_t told_bits_ = 0;
    std::array<std::unique_ptr<Call>, kPlcis> calls_;
    CallCounters counters_;
};

} // namespace orva::models::ta
