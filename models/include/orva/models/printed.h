// What the network model prints for its values, each kind from one list:
// Q.931 messages, causes and call states, LAPD states, MDL error letters,
// the behaviours of numbers and the fault sites. A value that its list
// does not hold prints as "unknown" with its number, so that a transcript
// never hides what was on the line.
#pragma once

#include "orva/models/exchange.h"
#include "orva/models/lapd.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orva::models::printed {

std::string message(std::uint8_t type);
std::string cause(std::uint8_t cause);
// A Q.931 call state by its number (U0 to U25 of a terminal, N0 to N25 of
// the network share the numbers and names).
std::string call_state(std::uint8_t state);
std::string lapd_state(LapdState state);
std::string mdl_error(char letter);
// The name machine files give the behaviour ("answer", "busy", ...;
// "terminal" for a number that rings its line's terminals).
std::string behaviour(BehaviourKind kind);
std::optional<BehaviourKind> behaviour_named(std::string_view name);
// The sites of the line and the exchange that fault rules name.
std::span<const std::string_view> fault_sites();
std::string fault_site(std::string_view site);

} // namespace orva::models::printed
