/*
 * Decides whether a configured fault strikes at a given site. Both queries differ only in how they
 * match a rule and share first_firing, which does the counting and the draw.
 */
#include "orva/models/faults.h"

#include <algorithm>

#include <fmt/format.h>

namespace orva::models {

// Rules are tried in order and the first to fire ends the search, so later rules do not count that
// event. Occurrences start at 1 and take precedence over probability; a rule with neither never
// fires.
template <typename Matches> const FaultRule* FaultPlan::first_firing(Matches matches) {
    for (auto& rule : rules_) {
        if (!matches(rule)) {
            continue;
        }
        const std::uint64_t n = ++rule.seen;
        bool fire = false;
        if (!rule.occurrences.empty()) {
            fire = std::find(rule.occurrences.begin(), rule.occurrences.end(), n) !=
                   rule.occurrences.end();
        } else if (rule.probability > 0.0) {
            // An integer draw keeps the result independent of the library's
            // floating-point distributions.
            constexpr std::uint64_t kScale = 1'000'000;
            // Probability 0.25 fires on draws below 250000, and 1.0 on every draw.
            fire = random_() % kScale < static_cast<std::uint64_t>(rule.probability * kScale);
        }
        if (fire) {
            ++rule.fired;
            return &rule;
        }
    }
    return nullptr;
}

const FaultRule* FaultPlan::fault(std::string_view site, std::string_view line,
                                  Direction direction) {
    return first_firing([&](const FaultRule& rule) {
        return rule.site == site && (!rule.line || *rule.line == line) &&
               (!rule.direction || *rule.direction == direction);
    });
}

// The rule's line field is compared with the device here, and rules with a direction are skipped.
const FaultRule* FaultPlan::device_fault(std::string_view site, std::string_view device,
                                         std::string_view target) {
    return first_firing([&](const FaultRule& rule) {
        return rule.site == site && (!rule.line || *rule.line == device) && !rule.direction &&
               (!rule.target || *rule.target == target);
    });
}

std::string FaultPlan::describe() const {
    std::string text = fmt::format("seed={}", seed_);
    for (const auto& rule : rules_) {
        text += fmt::format(" [site={} line={} seen={} fired={}]", rule.site,
                            rule.line.value_or("*"), rule.seen, rule.fired);
    }
    return text;
}

} // namespace orva::models
