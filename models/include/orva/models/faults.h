// Seeded fault injection by named site. A rule names a site
// ("line.d.lost"), optionally a line and a direction, and fires either on
// chosen occurrences (the 1st, 3rd, ... time the site is reached) or with a
// probability drawn from the plan's own generator, so that a seed repeats a
// run exactly.
//
// Sites: line.d.lost, line.d.corrupt, line.d.duplicate, line.d.delay (the
// frame waits delay_ms more), line.l1.loss, exchange.restart and
// exchange.d.octets (the network sends the rule's octets as one frame on
// the line's D channel), the last three scheduled at at_ms by the scenario. Chip models have their
// own list of sites (orva/models/chips/chip_faults.h); their rules name a device instead of a line,
// and may name a register or FIFO as their target.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "orva/models/d_frame.h"

namespace orva::models {

struct FaultRule {
    std::string site;
    std::optional<std::string> line; // or, for a chip site, the device
    std::optional<Direction> direction;
    std::vector<std::uint64_t> occurrences; // 1-based; empty: use probability
    double probability = 0.0;
    std::int64_t delay = 0;            // line.d.delay: extra time
    std::int64_t at = 0;               // scheduled sites: when
    std::int64_t duration = 0;         // line.l1.loss: how long
    std::optional<std::string> target; // chip sites: the register or FIFO
    std::uint32_t mask = 0;            // chip.status.stuck: the bits that stick
    std::uint32_t value = 0;           // chip.status.stuck: the level they stick at
    Octets octets;                     // exchange.d.octets: the frame
    std::uint64_t seen = 0;
    std::uint64_t fired = 0;
};

class FaultPlan {
  public:
    explicit FaultPlan(std::uint64_t seed) : seed_(seed), random_(seed) {}

    void add(FaultRule rule) { rules_.push_back(std::move(rule)); }
    // The first rule for the site that fires, or nullptr.
    const FaultRule* fault(std::string_view site, std::string_view line, Direction direction);
    // The same for a site of a device (rules with a direction never match);
    // a rule with a target matches only that target.
    const FaultRule* device_fault(std::string_view site, std::string_view device,
                                  std::string_view target);
    std::vector<FaultRule>& rules() { return rules_; }
    std::uint64_t seed() const { return seed_; }
    // "site=... fired=..." for each rule, for a failing test to print.
    std::string describe() const;

  private:
    template <typename Matches> const FaultRule* first_firing(Matches matches);

    std::uint64_t seed_;
    std::mt19937_64 random_;
    std::vector<FaultRule> rules_;
};

} // namespace orva::models
