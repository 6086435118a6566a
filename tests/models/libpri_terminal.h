// A libpri basic-rate terminal-side stack attached to a line of the network
// model, for tests that want an independent implementation on the far end.
//
// libpri runs on the host clock and the model in virtual time, so `pump`
// drives both: it moves the kernel clock on in 1 ms steps, hands the frames
// each side sent to the other and runs libpri's timers when they are due.
// The loop is bounded in wall time.
#pragma once

// The library's header declares C functions without saying so.
extern "C" {
#include <libpri.h>
}

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "orva/models/line.h"

namespace orva::models::testing {

enum class PriMode : std::uint8_t { PointToMultipoint, PointToPoint };
enum class DialComplete : std::uint8_t { No, Yes };

// Everything libpri printed, errors and messages, for failure reports.
std::string& libpri_log();

struct PriTerminal : LineTerminal {
    // The terminal answers every call offered to `number`.
    PriTerminal(Line& line, std::string number, PriMode mode);
    ~PriTerminal() override;
    PriTerminal(const PriTerminal&) = delete;
    PriTerminal& operator=(const PriTerminal&) = delete;

    // A speech call to `called`; nullptr when libpri refuses to start it.
    q931_call* dial(const std::string& called, DialComplete complete,
                    const std::string& caller = "", const std::string& called_subaddress = "");

    void handle(pri_event* e);
    bool saw(int event) const;

    // LineTerminal
    void on_layer1(TerminalState) override {}
    void on_d_frame(std::span<const std::uint8_t> frame, FrameCheck check) override;
    void on_b_block(BChannel, std::span<const std::uint8_t>) override {}

    Line& line;
    std::string number;
    TerminalId id = 0;
    struct pri* pri = nullptr;
    std::deque<Octets> rx;
    std::vector<int> events;
    q931_call* call = nullptr; // the last call offered to our number
    int cause = -1;            // of the last hangup
    std::string called_subaddress;
};

// Runs the kernel and the terminals until `done` or the wall-clock bound.
bool pump(kernel::Kernel& kernel, const std::vector<PriTerminal*>& terminals,
          const std::function<bool()>& done, std::chrono::milliseconds bound);

} // namespace orva::models::testing
