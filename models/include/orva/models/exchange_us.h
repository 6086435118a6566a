// The endpoint procedures of the North-American networks, beside the
// exchange's call control. A terminal of such a line runs up to two
// endpoints, one TEI each, and every endpoint has a service profile
// identifier (SPID) with the directory number it answers for.
//
// - AT&T 5ESS: the endpoint asks for its identity with a management
//   message (type 0xF7 behind the escape octet, global call reference,
//   locking shift to codeset 6, element 0x7A) carrying its SPID; the
//   network assigns a user service identifier (USID) and terminal
//   identifier (TID), which the terminal acknowledges, or rejects the
//   request. The network may prompt an endpoint to ask again. Offers name
//   the endpoint they are for by an endpoint identifier (0x3B).
// - National ISDN and DMS-100: the endpoint sends its SPID in INFORMATION
//   on the dummy call reference (element 0x3A); the network answers with
//   the endpoint identifier (0x3B), refuses it with cause 100, asks for it
//   once more with an information request, or stays silent.
//
// Both families dial by keypad facility (0x2C) as well as by called
// number, and may answer a SETUP first with ALERTING, or refuse it with a
// DISCONNECT that carries an announcement.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orva/models/q931.h"

namespace orva::models {

class Exchange;
struct SwitchProfile;

namespace q931::ie {
inline constexpr std::uint8_t kInformationRequest = 0x32;
inline constexpr std::uint8_t kSpid = 0x3a;
inline constexpr std::uint8_t kEndpointId = 0x3b;
inline constexpr std::uint8_t kManagement = 0x7a; // codeset 6
inline constexpr std::uint8_t kLockingShift6 = 0x96;
} // namespace q931::ie

// The escape octet of a message type of a national extension, and the
// 5ESS management-information message behind it.
inline constexpr std::uint8_t kEscapeType = 0x00;
inline constexpr std::uint8_t kManagementType = 0xf7;

// Which endpoint procedure a family runs.
enum class EndpointProcedure : std::uint8_t {
    None,
    Management, // 5ESS: management messages, USID and TID
    Spid,       // National ISDN, DMS-100: SPID in INFORMATION, endpoint identifier
};

// How the network answers an endpoint's SPID (or 5ESS initialisation request).
enum class SpidAnswer : std::uint8_t {
    Identify, // the endpoint identifier (5ESS: the assignment)
    Refuse,   // cause 100 (5ESS: the rejection)
    // Asks once for the SPID again (an information request; 5ESS: the
    // initialisation prompt), then identifies.
    AskAgain,
    Silence, // no answer at all
};

// The name of an answer in a machine file ("identify", "refuse",
// "ask_again", "silence"), and back; nullopt for an unknown name.
const char* spid_answer_name(SpidAnswer answer);
std::optional<SpidAnswer> spid_answer(std::string_view name);

struct UsEndpoint {
    std::string spid;
    std::string number; // the directory number
    // The identifier the network gives the endpoint: 1 and 2 by its place
    // unless set.
    std::uint8_t usid = 0;
    std::uint8_t tid = 0;
};

struct UsLine {
    std::vector<UsEndpoint> endpoints;
    SpidAnswer spid_answer = SpidAnswer::Identify;
    // The first answer to a SETUP that reaches a subscriber is ALERTING
    // (with the channel) instead of CALL PROCEEDING; a number nobody has is
    // refused with DISCONNECT and an announcement instead of RELEASE
    // COMPLETE.
    bool alerting_first = false;
    // 5ESS: an offer to the number of an identified endpoint goes on that
    // endpoint's data link instead of by broadcast.
    bool offer_on_link = false;
};

class UsProcedures {
  public:
    explicit UsProcedures(Exchange& exchange) : exchange_(exchange) {}

    // The endpoints of a line. The numbers are the line's subscribers.
    void configure(const std::string& line, UsLine config);
    const UsLine* config(const std::string& line) const;

    // A message on the global or dummy call reference, or one of the
    // escape types: true when an endpoint procedure took it.
    bool on_message(const std::string& line, std::uint8_t tei, const q931::Msg& msg);
    // The TEI of a line is gone: its endpoint is no longer identified.
    void forget(const std::string& line, std::optional<std::uint8_t> tei);
    // The endpoint the TEI was identified as (its place), or nullopt.
    std::optional<std::size_t> endpoint_of(const std::string& line, std::uint8_t tei) const;
    // The TEIs whose endpoint acknowledged its 5ESS assignment.
    std::set<std::uint8_t> acknowledged(const std::string& line) const;

    // The 5ESS initialisation prompt on the TEI's data link.
    void prompt(const std::string& line, std::uint8_t tei);
    // Any message on the TEI's data link of the line, outside call control.
    void send(const std::string& line, std::uint8_t tei, const q931::Msg& msg);

    // The number a SETUP or INFORMATION dials: its keypad facility where
    // the family dials by keypad and there is no called number, else its
    // called number; nullopt for neither.
    static std::optional<std::string> dialled(const SwitchProfile& family, const q931::Msg& msg);
    // Elements an offer to `number` on the line carries beside the usual:
    // on a 5ESS line the endpoint identifier of the endpoint that has it.
    std::vector<q931::Element> offer_elements(const std::string& line,
                                              const std::string& number) const;
    bool alerting_first(const std::string& line) const;
    // The TEI an offer to `number` goes to on the line: the endpoint's own
    // for a 5ESS line that offers on the link, else nullopt (by broadcast).
    std::optional<std::uint8_t> offer_tei(const std::string& line, const std::string& number) const;

  private:
    struct LineState {
        UsLine config;
        std::map<std::uint8_t, std::size_t> identified; // TEI -> endpoint
        std::set<std::uint8_t> acknowledged;
        std::set<std::uint8_t> asked_again;
    };
    LineState* state(const std::string& line);
    SpidAnswer answer_for(LineState& s, std::uint8_t tei, std::optional<std::size_t> index);
    std::pair<std::uint8_t, std::uint8_t> identify(LineState& s, std::uint8_t tei,
                                                   std::size_t index);
    std::optional<std::pair<std::uint8_t, const UsEndpoint*>>
    endpoint_with(const std::string& line, const std::string& number) const;
    std::optional<std::size_t> find_spid(const LineState& s, std::uint8_t tei,
                                         const std::string& spid) const;
    void management(const std::string& line, LineState& s, std::uint8_t tei,
                    const q931::Element& element);
    void spid(const std::string& line, LineState& s, std::uint8_t tei, const q931::Msg& msg);
    void send_management(const std::string& line, std::uint8_t tei, Octets contents);
    void send_dummy(const std::string& line, std::uint8_t tei, std::vector<q931::Element> e);

    Exchange& exchange_;
    std::map<std::string, LineState> lines_;
};

} // namespace orva::models
