// The ISDN network of a machine file, shared by the tests and orva-pc. The
// "network" section:
//   { "seed": 7,
//     "lines": [ { "name": "A", "kind": "bus" | "point-to-point" | "u",
//                  "info_delay_ms": 1, "deactivation_delay_ms": 2,
//                  "u_wakeup_delay_ms": 12, "u_training_delay_ms": 300 (kind "u" only),
//                  "switch": "EURO ISDN", "fixed_tei": 0 (point-to-point only) } ],
//     "subscribers": [ { "number": "1001", "line": "A", "subaddress": "12" },
//                      { "number": "1002", "line": "A", "behaviour": "clear",
//                        "after_ms": 60000, "cause": 16 },
//                      { "number": "2000", "behaviour": "busy" | "answer" | "no_answer" |
//                        "reject" | "clear" | "silence", "after_ms": 100, "cause": 21 } ],
//     "faults": [ { "site": "line.d.lost", "line": "A", "direction": "up" | "down",
//                   "at": [3], "probability": 0.1, "delay_ms": 50,
//                   "at_ms": 500, "duration_ms": 20 },
//                 { "site": "exchange.d.octets", "line": "A", "at_ms": 500,
//                   "octets": [2, 129, 1, 1] } ],
//     "taps": "directory" | true }
// A subscriber with a line is rung on its terminals; of the behaviours only
// "clear" goes with a line. A relative tap directory is taken from
// `tap_base` (the run directory of a booted machine), and true is
// `tap_base` itself. Errors are MachineErrors with the pointer of the
// offending value.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orva/models/exchange.h"
#include "orva/models/taps.h"
#include "orva/pc/device.h"

namespace orva::models {

// The behaviour's name in a network section: "answer", "busy" and so on;
// "terminal" for a subscriber rung on its line.
const char* behaviour_name(BehaviourKind kind);

class Network {
  public:
    Network(kernel::Kernel& kernel, const pc::RawSection& section, const std::string& file,
            std::uint64_t default_seed, const std::filesystem::path& tap_base = {});

    Line& line(const std::string& name);
    std::vector<std::string> line_names() const;
    // The D-channel capture of every line, in the order of the lines.
    std::vector<std::filesystem::path> tap_files() const;
    Exchange& exchange() { return *exchange_; }
    FaultPlan& faults() { return *faults_; }

  private:
    std::unique_ptr<FaultPlan> faults_;
    std::vector<std::unique_ptr<Line>> lines_;
    std::unique_ptr<Exchange> exchange_;
    std::vector<std::unique_ptr<LineTap>> taps_;
    std::vector<std::unique_ptr<HardwareTimer>> scheduled_;
};

} // namespace orva::models
