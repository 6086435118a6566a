// Calls through the chip models: a simulated PC with two passive boards,
// "alpha" on line-a (number 11) and "beta" on line-b (number 21) of the
// exchange, the whole driver brought up through plug and play, and one
// CAPI application on each board (call_rig.h). The D-channel taps are
// written to the run directory and read back by tshark.
#pragma once

#include "call_rig.h"
#include "driver_machine.h"
#include "orva/models/chips/siemens.h"
#include "orva/models/line.h"
#include "orva/models/usb_adapter.h"
#include "siemens.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orva::test {

// An application's sustained upload to a peer that echoes it: a window of
// blocks of `kBlock` octets kept in flight, topped up as they are
// confirmed, for a while, then quiet. What it measures in virtual time
// after the first `kRampMs` of the load: the octets confirmed (up) and the
// octets echoed back (down) per second.
class EchoLoad {
  public:
    static constexpr std::uint32_t kWindow = 7;
    static constexpr std::size_t kBlock = 2048;
    static constexpr std::int64_t kRampMs = 2000;
    static constexpr std::size_t kLineOctetsPerSecond = 8000;

    // `window`: the blocks kept in flight, the application's registered
    // window; one that ignores it puts more.
    EchoLoad(App& app, std::uint8_t seed, std::uint32_t window = kWindow)
        : app_(app), seed_(seed), window_(window) {}

    // The load for `load_ms`, then `quiet_ms` without new blocks.
    void run(CallRig& rig, std::int64_t load_ms, std::int64_t quiet_ms);

    // Every block put was confirmed with Info 0, in order, and came back
    // octet for octet.
    void expect_all_back() const;
    std::uint32_t sent() const { return sent_; }
    // The most buffers of board 0's pool 0 the load held at a look: the
    // fewest free, counted from those free before it.
    unsigned pool0_held_most() const { return pool0_free_before_ - least_pool0_free_; }
    std::uint64_t up_per_second() const { return up_per_second_; }
    std::uint64_t down_per_second() const { return down_per_second_; }

  private:
    Bytes block(std::uint32_t place) const;
    void refill(CallRig& rig, bool sending);

    App& app_;
    std::uint8_t seed_;
    std::uint32_t window_;
    std::vector<Bytes> blocks_; // the blocks put, in order
    std::uint32_t sent_ = 0;
    std::uint32_t confirmed_ = 0;
    std::size_t seen_ = 0;
    std::uint64_t up_per_second_ = 0;
    std::uint64_t down_per_second_ = 0;
    unsigned pool0_free_before_ = 0;
    unsigned least_pool0_free_ = ~0u;
};

class CallMachine : public DriverMachineTest {
  protected:
    CallMachine() : DriverMachineTest("orva-calls-") {}
    void TearDown() override;

    // Boots the two boards, registers an application on each and lets
    // the applications listen for every call.
    void boot_pair(const BoardKind& alpha, const BoardKind& beta,
                   const std::string& line_kind = "bus", const std::string& extra_network = "");
    // Boots a machine file of two boards and registers fresh applications.
    void boot_apps(const std::string& json, const std::string& file_name);

    // Runs the machine, the applications taking their messages every 2 ms.
    void run_ms(std::int64_t ms) { rig->run_ms(ms); }
    // Runs until `app` holds `size` octets of data, at most `ms`.
    void wait_data(App& app, std::size_t size, std::int64_t ms) {
        for (std::int64_t t = 0; t < ms && app.data.size() < size; t += 50) {
            run_ms(50);
        }
    }

    // Puts a message of the application; its info.
    std::uint16_t send(App& app, std::uint8_t command, std::uint8_t subcommand,
                       std::uint32_t address, const Bytes& parameters) {
        return rig->send(app, command, subcommand, address, parameters);
    }
    // Data on the application's latest logical connection.
    std::uint16_t send_data(App& app, const Bytes& data, std::uint16_t handle) {
        return rig->send_data(app, app.ncci, data, handle);
    }
    // An outgoing call from `from` answered by `to` up to an active
    // logical connection on both sides; false when it did not get there.
    bool call(App& from, App& to, const Bytes& protocol, std::uint16_t cip = 2);
    // Blocks each way at once, more than the line carries at a time: each
    // is confirmed once it went out and arrives byte for byte (over HDLC
    // as one DATA_B3_IND of its own).
    void expect_data_both_ways(App& a, App& b, bool hdlc, std::uint8_t seed);
    // Clears the call from the application's side and waits for the end.
    void clear(App& app);
    // Clears the call from `clearing`'s side: both applications see the
    // logical connection and the call end, and the exchange holds no call.
    void expect_cleared(App& clearing, App& other);

    isdnorva::ORVA100_Context* context(int board) const { return rig->context(board); }
    // The B-channel data links of a board whose own receiver is busy.
    int busy_b_links(int board) const;
    // The board's model (any family) and the line its transceiver is on.
    models::chips::Board* board(int board) const;
    models::Line* line(int board) const;
    // The board's USB adapter model; null when the board is not one.
    models::usb_adapter::UsbAdapter* usb_adapter(int board) const;

    // Under schedule exploration the taps are not decoded: the decoder
    // costs more than the calls, and exploration seeks faults of timing.
    static bool exploring() { return std::getenv("ORVA_EXPLORE_SEED") != nullptr; }
    // The frames of D-channel captures as tshark decodes them, all in one
    // run: per capture one row per frame (frame number, malformed, expert
    // severity, LAPD SAPI, Q.931 message type, called party number, cause
    // value); every frame is checked to decode cleanly. Empty under
    // exploration.
    using DecodedTap = std::vector<std::vector<std::string>>;
    std::vector<DecodedTap> decoded_d_taps(const std::vector<std::filesystem::path>& pcaps);
    // A line's D-channel tap of this run, decoded as above.
    DecodedTap decoded_d_tap(const std::string& line_name);
    // The good HDLC frames of a line's B-channel taps (both channels, both
    // directions), address first, without the check sequence.
    std::vector<Bytes> b_tap_frames(const std::string& line_name) const;
    // Both lines' D channels decode cleanly and carry a call's set-up and
    // clearing (SETUP, CONNECT, DISCONNECT, RELEASE, RELEASE COMPLETE).
    void expect_calls_on_d_taps();
    // A decoded D channel carries a call's set-up and clearing.
    static void expect_call_in(const DecodedTap& rows);

    App alpha, beta;
    std::unique_ptr<CallRig> rig;
};

} // namespace orva::test
