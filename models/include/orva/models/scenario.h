// The ISDN network of a machine file, shared by the tests and orva-pc. The
// "network" section:
//   { "seed": 7,
//     "lines": [ { "name": "A", "kind": "bus" | "point-to-point" | "u",
//                  "info_delay_ms": 1, "deactivation_delay_ms": 2,
//                  "u_wakeup_delay_ms": 12, "u_training_delay_ms": 300 (kind "u" only),
//                  "switch": "EURO ISDN" | "JAPAN" | "5ESS" | "NI" | "DMS100",
//                  "fixed_tei": 0 (point-to-point only),
//                  "packet_tei": 20 (X.25 on the D channel, SAPI 16),
//                  "endpoints": [ { "spid": "0155510010", "number": "5551001" } ],
//                  "spid_answer": "identify" | "refuse" | "ask_again" | "silence",
//                  "alerting_first": false, "offer_on_link": false } ],
//     "subscribers": [ { "number": "1001", "line": "A", "subaddress": "12" },
//                      { "number": "1002", "line": "A", "behaviour": "clear",
//                        "after_ms": 60000, "cause": 16 },
//                      { "number": "2000", "behaviour": "busy" | "answer" | "no_answer" |
//                        "reject" | "clear" | "silence", "after_ms": 100, "cause": 21 },
//                      { "number": "3000", "behaviour": "answer",
//                        "v110": { "rate": 9600, "data_bits": 8, "stop_bits": 1,
//                                  "echo": true } } ],
//     "faults": [ { "site": "line.d.lost", "line": "A", "direction": "up" | "down",
//                   "at": [3], "probability": 0.1, "delay_ms": 50,
//                   "at_ms": 500, "duration_ms": 20 },
//                 { "site": "exchange.d.octets", "line": "A", "at_ms": 500,
//                   "octets": [2, 129, 1, 1] } ],
//     "taps": "directory" | true }
// A line of switch "5ESS", "NI" or "DMS100" may name up to two endpoints of
// its terminal: the SPID each sends and the directory number it answers,
// which rings the line (as a subscriber of the line) unless a subscriber
// has it. "spid_answer" is how the network answers a SPID it knows (one
// it does not know is refused; a line without endpoints takes every SPID);
// "alerting_first" answers a SETUP with ALERTING rather than CALL
// PROCEEDING and refuses a number nobody has with DISCONNECT and an
// announcement; "offer_on_link" (5ESS) offers a call to an endpoint's
// number on that endpoint's data link instead of by broadcast.
// An answering subscriber with "v110" is a V.110 terminal adapter on the
// B channel (v110_peer.h), echoing what it receives unless "echo" is
// false. A subscriber with a line is rung on its terminals; of the behaviours only
// "clear" goes with a line. A relative tap directory is taken from
// `tap_base` (the run directory of a booted machine), and true is
// `tap_base` itself. Errors are MachineErrors with the pointer of the
// offending value.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orva/machine_desc/device.h"
#include "orva/models/exchange.h"
#include "orva/models/taps.h"

namespace orva::models {

class Network {
  public:
    Network(kernel::Kernel& kernel, const machine_desc::RawSection& section,
            const std::string& file, std::uint64_t default_seed,
            const std::filesystem::path& tap_base = {});

    Line& line(const std::string& name);
    std::vector<std::string> line_names() const;
    // The D-channel capture of every line, in the order of the lines.
    std::vector<std::filesystem::path> tap_files() const;
    // The LAPB captures (B1, B2) of every line, when a subscriber is an
    // X.25 peer and taps are on; empty otherwise.
    std::vector<std::filesystem::path> lapb_tap_files() const;
    Exchange& exchange() { return *exchange_; }
    FaultPlan& faults() { return *faults_; }

  private:
    std::unique_ptr<FaultPlan> faults_;
    std::vector<std::unique_ptr<Line>> lines_;
    std::unique_ptr<Exchange> exchange_;
    std::vector<std::unique_ptr<LineTap>> taps_;
    std::vector<std::unique_ptr<LapbTap>> lapb_taps_;
    std::vector<std::unique_ptr<PppTap>> ppp_taps_;
    std::vector<std::unique_ptr<HardwareTimer>> scheduled_;
};

} // namespace orva::models
