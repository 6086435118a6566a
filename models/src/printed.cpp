/*
 * Turns protocol numbers and enumerators into text through fixed tables, and resolves behaviour
 * names the other way. Most public functions hand a table, the value and a plain number to text,
 * which asks find for the name and prints the number when there is none; message types are named
 * by q931 instead. The behaviour and fault-site names are also the words the scenario reader
 * accepts, so changing one changes which input files load. The tables are constant, so the
 * functions share no changing state.
 */
#include "orva/models/printed.h"

#include "orva/models/q931.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace orva::models::printed {

namespace {

// One row of a table. The name views a string literal, which lives as long as the program, so
// copies of the view stay valid.
template <typename Value> struct Named {
    Value value;
    std::string_view name;
};

// The array size is deduced, so a table needs no end mark. The scan is linear and the first match
// wins; a value without a row gives nullopt.
template <typename Value, std::size_t N>
std::optional<std::string_view> find(const Named<Value> (&list)[N], Value value) {
    const auto* at = std::find_if(std::begin(list), std::end(list),
                                  [&](const Named<Value>& n) { return n.value == value; });
    if (at == std::end(list)) {
        return std::nullopt;
    }
    return at->name;
}

// The number is passed apart from the value because an enumerator or a char does not print as a
// plain number by itself. Call state 5 has no row and comes out as "unknown 5".
template <typename Value, std::size_t N>
std::string text(const Named<Value> (&list)[N], Value value, long long number) {
    if (const auto name = find(list, value)) {
        return std::string(*name);
    }
    return fmt::format("unknown {}", number);
}

// Two constants, kWrongStateMessage and kWrongState, share one text, so the text alone does not
// tell which cause was given.
constexpr Named<std::uint8_t> kCauses[] = {
    {q931::cause::kUnallocatedNumber, "unallocated number"},
    {q931::cause::kNormalClearing, "normal call clearing"},
    {q931::cause::kUserBusy, "user busy"},
    {q931::cause::kNoUserResponding, "no user responding"},
    {q931::cause::kNoAnswer, "no answer"},
    {q931::cause::kCallRejected, "call rejected"},
    {q931::cause::kNonSelectedUser, "non-selected user clearing"},
    {q931::cause::kDestinationOutOfOrder, "destination out of order"},
    {q931::cause::kInvalidNumberFormat, "invalid number format"},
    {q931::cause::kFacilityRejected, "facility rejected"},
    {q931::cause::kResponseToStatusEnquiry, "response to STATUS ENQUIRY"},
    {q931::cause::kNoCircuit, "no circuit/channel available"},
    {q931::cause::kTemporaryFailure, "temporary failure"},
    {q931::cause::kRequestedChannelUnavailable, "requested circuit/channel not available"},
    {q931::cause::kInvalidCallReference, "invalid call reference value"},
    {q931::cause::kMandatoryMissing, "mandatory information element is missing"},
    {q931::cause::kMessageTypeUnknown, "message type non-existent or not implemented"},
    {q931::cause::kWrongStateMessage, "message not compatible with call state"},
    {q931::cause::kElementUnrecognised, "information element non-existent or not implemented"},
    {q931::cause::kInvalidContents, "invalid information element contents"},
    {q931::cause::kWrongState, "message not compatible with call state"},
    {q931::cause::kRecoveryOnTimerExpiry, "recovery on timer expiry"},
};

// The numbering has gaps: 5, 13 and 14, for example, have no row and print as unknown.
constexpr Named<std::uint8_t> kCallStates[] = {
    {0, "null"},
    {1, "call initiated"},
    {2, "overlap sending"},
    {3, "outgoing call proceeding"},
    {4, "call delivered"},
    {6, "call present"},
    {7, "call received"},
    {8, "connect request"},
    {9, "incoming call proceeding"},
    {10, "active"},
    {11, "disconnect request"},
    {12, "disconnect indication"},
    {15, "suspend request"},
    {17, "resume request"},
    {19, "release request"},
    {22, "call abort"},
    {25, "overlap receiving"},
};

constexpr Named<LapdState> kLapdStates[] = {
    {LapdState::TeiAssigned, "tei-assigned"},
    {LapdState::AwaitingEstablishment, "awaiting-establishment"},
    {LapdState::AwaitingRelease, "awaiting-release"},
    {LapdState::Established, "established"},
    {LapdState::TimerRecovery, "timer-recovery"},
};

constexpr Named<char> kMdlErrors[] = {
    {mdl_error::kSupervisoryF1, "A unsolicited supervisory response F=1"},
    {mdl_error::kDmF1, "B unsolicited DM F=1"},
    {mdl_error::kUaF1, "C unsolicited UA F=1"},
    {mdl_error::kUaF0, "D unsolicited UA F=0"},
    {mdl_error::kDmF0, "E unsolicited DM F=0"},
    {mdl_error::kPeerReestablish, "F SABME while established"},
    {mdl_error::kSabmeRetries, "G SABME unanswered N200 times"},
    {mdl_error::kDiscRetries, "H DISC unanswered N200 times"},
    {mdl_error::kRecoveryRetries, "I timer recovery ran out"},
    {mdl_error::kNrError, "J N(R) error"},
    {mdl_error::kFrmr, "K FRMR received"},
    {mdl_error::kUndefinedFrame, "L undefined control field"},
    {mdl_error::kFrameLength, "N wrong frame length"},
    {mdl_error::kInformationTooLong, "O I frame too long"},
};

// Searched in both directions, by behaviour and by behaviour_named, so each name has to stay
// unique.
constexpr Named<BehaviourKind> kBehaviours[] = {
    {BehaviourKind::Terminal, "terminal"}, {BehaviourKind::Answer, "answer"},
    {BehaviourKind::Busy, "busy"},         {BehaviourKind::NoAnswer, "no_answer"},
    {BehaviourKind::Reject, "reject"},     {BehaviourKind::Clear, "clear"},
    {BehaviourKind::Silence, "silence"},
};

// The scenario reader compares line.l1.loss, exchange.restart and exchange.d.octets with literals
// of its own, so a rename has to be made there as well.
constexpr std::string_view kFaultSites[] = {
    "line.d.lost",  "line.d.corrupt",   "line.d.duplicate",  "line.d.delay",
    "line.l1.loss", "exchange.restart", "exchange.d.octets",
};

} // namespace

std::string message(std::uint8_t type) {
    return q931::message_text(type);
}

std::string cause(std::uint8_t cause) {
    return text(kCauses, cause, cause);
}

std::string call_state(std::uint8_t state) {
    return text(kCallStates, state, state);
}

std::string lapd_state(LapdState state) {
    return text(kLapdStates, state, static_cast<int>(state));
}

std::string mdl_error(char letter) {
    // The cast keeps a letter above 127 from printing as a negative number where char is signed:
    // 0xE9 without a row gives "unknown 233".
    return text(kMdlErrors, letter, static_cast<unsigned char>(letter));
}

std::string behaviour(BehaviourKind kind) {
    return text(kBehaviours, kind, static_cast<int>(kind));
}

// Compares the whole name including case, so "Busy" gives nullopt. The name "terminal" is found
// here like the others; the subscriber reader turns it down itself.
std::optional<BehaviourKind> behaviour_named(std::string_view name) {
    for (const auto& b : kBehaviours) {
        if (b.name == name) {
            return b.value;
        }
    }
    return std::nullopt;
}

// The result views the static table, so it stays valid for the whole run.
std::span<const std::string_view> fault_sites() {
    return kFaultSites;
}

std::string fault_site(std::string_view site) {
    if (std::find(std::begin(kFaultSites), std::end(kFaultSites), site) != std::end(kFaultSites)) {
        return std::string(site);
    }
    return fmt::format("unknown site \"{}\"", site);
}

} // namespace orva::models::printed
