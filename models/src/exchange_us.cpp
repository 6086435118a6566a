/*
 * Identifies the terminals of a line by the SPID they send and remembers, per line, which TEI
 * holds which endpoint. on_message picks one of two dialogues by the line's profile: management
 * elements behind the escape type, or Information messages with the dummy call reference. Both run
 * the same steps, find_spid, answer_for and, where that allows it, identify; they differ in how
 * the reply is coded. Replies leave through send to the exchange. The offer functions later look
 * up the identified TEIs by directory number, so they give nothing until a terminal has identified
 * itself.
 */
#include "orva/models/exchange_us.h"

#include <algorithm>

#include <fmt/format.h>

#include "orva/models/exchange.h"

namespace orva::models {

namespace ie = q931::ie;

namespace {
// The management element's leading octets (protocol, type of message
// coding) and the message codes of the 5ESS endpoint procedure.
constexpr std::uint8_t kManagementProtocol = 0x03;
constexpr std::uint8_t kManagementCoding = 0x80;
constexpr std::uint8_t kInitialise = 0x81; // request (terminal) or prompt (network)
constexpr std::uint8_t kAssign = 0x93;
constexpr std::uint8_t kAcknowledge = 0xa3;
constexpr std::uint8_t kReject = 0xd0;
// Parameter octets of the request's SPID and the assignment's identifiers.
constexpr std::uint8_t kSpidParameter = 0x81;
constexpr std::uint8_t kIdentifierParameter = 0x82;
// Information request: "information requested" bit and type 3, the SPID.
constexpr std::uint8_t kRequestSpid = 0x80 | 0x40 | 3;

// Both name lookups walk this one table, so an answer without an entry here can be neither parsed
// nor printed.
constexpr std::pair<const char*, SpidAnswer> kAnswers[] = {{"identify", SpidAnswer::Identify},
                                                           {"refuse", SpidAnswer::Refuse},
                                                           {"ask_again", SpidAnswer::AskAgain},
                                                           {"silence", SpidAnswer::Silence}};

std::string text_of(std::span<const std::uint8_t> octets) {
    return {octets.begin(), octets.end()};
}

// The element 0x7A of codeset 6 of a management message: it follows the
// locking shift to codeset 6.
const q931::Element* management_element(const q931::Msg& msg) {
    // A shift stays in force until the next one. Its low three bits are the codeset: 0x96 gives 6
    // and turns the search on, 0x95 turns it off again. The same identifier outside codeset 6 is
    // passed over.
    bool codeset6 = false;
    for (const auto& e : msg.elements) {
        if ((e.id & 0xf0) == 0x90) {
            codeset6 = (e.id & 0x07) == 6;
        } else if (codeset6 && e.id == ie::kManagement) {
            return &e;
        }
    }
    return nullptr;
}

bool management_message(const q931::Msg& msg) {
    // front() needs at least one element, so the empty test has to come before it.
    return msg.type == kEscapeType && !msg.elements.empty() &&
           msg.elements.front().id == kManagementType;
}
} // namespace

const char* spid_answer_name(SpidAnswer answer) {
    for (const auto& [name, a] : kAnswers) {
        if (a == answer) {
            return name;
        }
    }
    return "unknown";
}

std::optional<SpidAnswer> spid_answer(std::string_view name) {
    for (const auto& [n, a] : kAnswers) {
        if (name == n) {
            return a;
        }
    }
    return std::nullopt;
}

void UsProcedures::configure(const std::string& line, UsLine config) {
    // Zero stands for "not set": the USID then becomes the position plus one, so the third
    // endpoint gets 3, and the TID becomes 1.
    for (std::size_t i = 0; i < config.endpoints.size(); ++i) {
        UsEndpoint& e = config.endpoints[i];
        if (e.usid == 0) {
            e.usid = static_cast<std::uint8_t>(i + 1);
        }
        if (e.tid == 0) {
            e.tid = 1;
        }
    }
    // Only the configuration is replaced. TEIs already identified keep their index, which is why
    // identify and endpoint_with test it against the size of the list.
    lines_[line].config = std::move(config);
}

const UsLine* UsProcedures::config(const std::string& line) const {
    auto it = lines_.find(line);
    return it == lines_.end() ? nullptr : &it->second.config;
}

UsProcedures::LineState* UsProcedures::state(const std::string& line) {
    // Creates the line's state on first use, so a line that was never configured still works, with
    // no endpoints. The const lookups use find instead and create nothing.
    return &lines_[line];
}

// Returns true when the message belonged to the identification dialogue and is used up, false when
// the caller still has to handle it. A management message without its element is also used up,
// with a note and no reply.
bool UsProcedures::on_message(const std::string& line, std::uint8_t tei, const q931::Msg& msg) {
    const SwitchProfile& family = exchange_.profile(line);
    if (family.endpoints == EndpointProcedure::Management && management_message(msg)) {
        LineState& s = *state(line);
        if (const q931::Element* e = management_element(msg)) {
            management(line, s, tei, *e);
        } else {
            exchange_.note(fmt::format("us management without element line={} tei={}", line, tei));
        }
        return true;
    }
    // Information messages inside a call have a call reference and must not be taken here; only
    // those with the zero-length, dummy one are.
    if (family.endpoints == EndpointProcedure::Spid && msg.call_reference_length == 0 &&
        msg.type == static_cast<std::uint8_t>(q931::Message::Information)) {
        spid(line, *state(line), tei, msg);
        return true;
    }
    return false;
}

// The endpoint a SPID names, nullopt for one the line does not have. A
// line without configured endpoints takes every SPID: the TEI keeps its
// endpoint, a new TEI is the next one.
std::optional<std::size_t> UsProcedures::find_spid(const LineState& s, std::uint8_t tei,
                                                   const std::string& spid) const {
    // The comparison is exact, and the first endpoint wins if two share a SPID.
    for (std::size_t i = 0; i < s.config.endpoints.size(); ++i) {
        if (s.config.endpoints[i].spid == spid) {
            return i;
        }
    }
    if (!s.config.endpoints.empty()) {
        return std::nullopt;
    }
    if (auto it = s.identified.find(tei); it != s.identified.end()) {
        return it->second;
    }
    // One past the highest index in use, not the number of TEIs: with 0 and 2 taken the next is 3,
    // so a gap is not refilled and no index in use is given twice. With none taken it is 0.
    std::size_t next = 0;
    for (const auto& [t, i] : s.identified) {
        next = std::max(next, i + 1);
    }
    return next;
}

// How the network answers the TEI's SPID of endpoint `index` (none: a SPID
// nobody has, refused). Asking again happens once per TEI.
SpidAnswer UsProcedures::answer_for(LineState& s, std::uint8_t tei,
                                    std::optional<std::size_t> index) {
    // Tested before the configured answer, so an unknown SPID is refused even on a line set to
    // silence, and it does not use up the TEI's one repeat.
    if (!index) {
        return SpidAnswer::Refuse;
    }
    if (s.config.spid_answer == SpidAnswer::AskAgain) {
        // insert reports true only the first time, so the first SPID is answered by asking again
        // and the next one by identifying. The TEI stays in the set until forget removes it.
        return s.asked_again.insert(tei).second ? SpidAnswer::AskAgain : SpidAnswer::Identify;
    }
    return s.config.spid_answer;
}

// The TEI is endpoint `index` from now on, no other TEI is; its USID and TID.
std::pair<std::uint8_t, std::uint8_t> UsProcedures::identify(LineState& s, std::uint8_t tei,
                                                             std::size_t index) {
    // Drops whichever TEI held this endpoint before the new entry is made, so that an index never
    // belongs to two TEIs and endpoint_with finds a single owner.
    std::erase_if(s.identified, [&](const auto& kv) { return kv.second == index; });
    s.identified[tei] = index;
    // An earlier acknowledgement was for the previous assignment; the new one has to be
    // acknowledged afresh.
    s.acknowledged.erase(tei);
    if (index < s.config.endpoints.size()) {
        return {s.config.endpoints[index].usid, s.config.endpoints[index].tid};
    }
    // Without configured endpoints the identifiers come from the index: index 0 gives USID 1 and
    // TID 1.
    return {static_cast<std::uint8_t>(index + 1), 1};
}

void UsProcedures::management(const std::string& line, LineState& s, std::uint8_t tei,
                              const q931::Element& element) {
    const Octets& c = element.contents;
    // The size test guards the three reads. A short or foreign element gets code 0, which matches
    // none of the branches below and so ends in the reject at the bottom.
    const bool ours = c.size() >= 3 && c[0] == kManagementProtocol && c[1] == kManagementCoding;
    const std::uint8_t code = ours ? c[2] : 0;
    // Six octets are the fixed part up to the SPID's length in c[5]. Requiring them also keeps
    // c.size() - 6 from wrapping below zero. With a length of 20 but only 10 octets left, 10 are
    // read.
    if (code == kInitialise && c.size() >= 6 && c[3] == kInitialise && c[4] == kSpidParameter) {
        // The SPID runs to the element's end at most.
        const std::size_t n = std::min<std::size_t>(c[5], c.size() - 6);
        const std::string spid = text_of(std::span(c).subspan(6, n));
        const std::optional<std::size_t> index = find_spid(s, tei, spid);
        exchange_.note(fmt::format("us init request line={} tei={} spid={}", line, tei, spid));
        // Every case but Identify returns. Identify is given only when find_spid found an index,
        // so the dereference after the switch holds a value.
        switch (answer_for(s, tei, index)) {
        case SpidAnswer::AskAgain:
            prompt(line, tei);
            return;
        case SpidAnswer::Silence:
            return;
        case SpidAnswer::Refuse:
            send_management(line, tei, {kManagementProtocol, kManagementCoding, kReject, 0x00});
            return;
        case SpidAnswer::Identify:
            break;
        }
        const auto [usid, tid] = identify(s, tei, *index);
        send_management(line, tei,
                        {kManagementProtocol, kManagementCoding, kAssign, kSpidParameter,
                         kIdentifierParameter, 0x02, static_cast<std::uint8_t>(0x80 | usid), tid});
        return;
    }
    // Counts only from a TEI that has an assignment; from any other it falls through and is
    // rejected.
    if (code == kAcknowledge && s.identified.contains(tei)) {
        exchange_.note(fmt::format("us assignment acknowledged line={} tei={}", line, tei));
        s.acknowledged.insert(tei);
        return;
    }
    // The terminal's reject undoes its assignment and gets no reply. Falling through would answer
    // a reject with another reject. The TEI remains in asked_again, so its next valid SPID is not
    // asked for twice.
    if (code == kReject) {
        exchange_.note(
            fmt::format("us management rejected by the terminal line={} tei={}", line, tei));
        s.identified.erase(tei);
        s.acknowledged.erase(tei);
        return;
    }
    exchange_.note(fmt::format("us management not recognised line={} tei={}", line, tei));
    send_management(line, tei, {kManagementProtocol, kManagementCoding, kReject, 0x00});
}

// The counterpart of management() for the Spid procedure, with the same decisions but each reply
// an Information message: a request for the SPID, a cause for a refusal, or the endpoint
// identifier. No acknowledgement is awaited here.
void UsProcedures::spid(const std::string& line, LineState& s, std::uint8_t tei,
                        const q931::Msg& msg) {
    const q931::Element* e = msg.find(ie::kSpid);
    if (e == nullptr) {
        return; // nothing the network asked for
    }
    const std::string spid = text_of(e->contents);
    const std::optional<std::size_t> index = find_spid(s, tei, spid);
    exchange_.note(fmt::format("us spid line={} tei={} spid={}", line, tei, spid));
    switch (answer_for(s, tei, index)) {
    case SpidAnswer::AskAgain:
        send_dummy(line, tei, {{ie::kInformationRequest, {kRequestSpid}}});
        return;
    case SpidAnswer::Silence:
        return;
    case SpidAnswer::Refuse:
        send_dummy(line, tei, {{ie::kCause, q931::cause_element(q931::cause::kInvalidContents)}});
        return;
    case SpidAnswer::Identify:
        break;
    }
    // Bit 8 is set in both octets and the masks keep the identifiers clear of it: USID 1 and TID 1
    // go out as 0x81 0x81.
    const auto [usid, tid] = identify(s, tei, *index);
    // Octet 3 the USID, octet 4 the TID with interpreter 0 (this terminal).
    send_dummy(line, tei,
               {{ie::kEndpointId,
                 {static_cast<std::uint8_t>(0x80 | (usid & 0x7f)),
                  static_cast<std::uint8_t>(0x80 | (tid & 0x3f))}}});
}

// Asks the terminal to start initialisation. It changes no state, so the repeat is remembered by
// answer_for and not here.
void UsProcedures::prompt(const std::string& line, std::uint8_t tei) {
    send_management(line, tei, {kManagementProtocol, kManagementCoding, kInitialise, kInitialise});
}

// Builds the layout that management_message and management_element look for on the way in: the
// type element first, then the shift, then the contents. The shift must precede the management
// element, which belongs to codeset 6. Call reference value 0 in one octet is the global one, tied
// to no call.
void UsProcedures::send_management(const std::string& line, std::uint8_t tei, Octets contents) {
    q931::Msg m;
    m.call_reference_length = 1;
    m.call_reference = 0;
    m.from_destination = true;
    m.type = kEscapeType;
    m.elements = {{kManagementType, {}}, {ie::kLockingShift6, {}}, {ie::kManagement, contents}};
    send(line, tei, m);
}

// A call reference length of 0 makes the dummy call reference, the same form on_message requires
// of the terminal's SPID.
void UsProcedures::send_dummy(const std::string& line, std::uint8_t tei,
                              std::vector<q931::Element> e) {
    q931::Msg m;
    m.call_reference_length = 0;
    m.type = static_cast<std::uint8_t>(q931::Message::Information);
    m.elements = std::move(e);
    send(line, tei, m);
}

void UsProcedures::send(const std::string& line, std::uint8_t tei, const q931::Msg& msg) {
    exchange_.send_message(line, tei, msg);
}

// Without a TEI the whole line is forgotten. The configuration stays either way, and clearing
// asked_again means a returning TEI is asked again. An unknown line is left alone and not created.
void UsProcedures::forget(const std::string& line, std::optional<std::uint8_t> tei) {
    auto it = lines_.find(line);
    if (it == lines_.end()) {
        return;
    }
    LineState& s = it->second;
    if (!tei) {
        s.identified.clear();
        s.acknowledged.clear();
        s.asked_again.clear();
        return;
    }
    s.identified.erase(*tei);
    s.acknowledged.erase(*tei);
    s.asked_again.erase(*tei);
}

// Gives nullopt both for an unknown line and for a TEI that has not identified itself. On a line
// without configured endpoints the index has no entry in the configuration.
std::optional<std::size_t> UsProcedures::endpoint_of(const std::string& line,
                                                     std::uint8_t tei) const {
    auto it = lines_.find(line);
    if (it == lines_.end()) {
        return std::nullopt;
    }
    auto at = it->second.identified.find(tei);
    return at == it->second.identified.end() ? std::nullopt
                                             : std::optional<std::size_t>(at->second);
}

std::set<std::uint8_t> UsProcedures::acknowledged(const std::string& line) const {
    auto it = lines_.find(line);
    return it == lines_.end() ? std::set<std::uint8_t>{} : it->second.acknowledged;
}

// The called number element wins when both are present; the keypad is read only where the family
// dials that way.
std::optional<std::string> UsProcedures::dialled(const SwitchProfile& family,
                                                 const q931::Msg& msg) {
    if (const auto* e = msg.find(ie::kCalledNumber)) {
        return q931::digits_of(*e);
    }
    if (family.keypad_dialling) {
        if (const auto* e = msg.find(ie::kKeypad)) {
            return text_of(e->contents);
        }
    }
    return std::nullopt;
}

// The identified 5ESS endpoint of the line with the directory number: its
// TEI and configuration.
std::optional<std::pair<std::uint8_t, const UsEndpoint*>>
UsProcedures::endpoint_with(const std::string& line, const std::string& number) const {
    // Endpoints numbered without a configuration have no directory number, so the size test skips
    // them. The returned pointer leads into the line's stored configuration and must not be kept
    // across configure(), which replaces it.
    auto it = lines_.find(line);
    if (it == lines_.end() || exchange_.profile(line).endpoints != EndpointProcedure::Management) {
        return std::nullopt;
    }
    const LineState& s = it->second;
    for (const auto& [tei, index] : s.identified) {
        if (index < s.config.endpoints.size() && s.config.endpoints[index].number == number) {
            return std::pair{tei, &s.config.endpoints[index]};
        }
    }
    return std::nullopt;
}

// Elements to add to a call offer for the number, or none when no identified endpoint has it. USID
// 3 gives the contents 0x83 0xff.
std::vector<q931::Element> UsProcedures::offer_elements(const std::string& line,
                                                        const std::string& number) const {
    const auto found = endpoint_with(line, number);
    if (!found) {
        return {};
    }
    // Octet 3 the USID as assigned; octet 4 interpreter 1 (bit 8) with TID
    // 127: every terminal of the USID but one with TID 127, which none has.
    // The USID tells the endpoints apart.
    const UsEndpoint& e = *found->second;
    return {{ie::kEndpointId, {static_cast<std::uint8_t>(0x80 | e.usid), 0xff}}};
}

// The TEI to offer the call to, given only when the line is set to offer on the link and the
// number's endpoint is identified; otherwise nullopt leaves the choice to the caller.
std::optional<std::uint8_t> UsProcedures::offer_tei(const std::string& line,
                                                    const std::string& number) const {
    const UsLine* c = config(line);
    const auto found = endpoint_with(line, number);
    if (c == nullptr || !c->offer_on_link || !found) {
        return std::nullopt;
    }
    return found->first;
}

// A line with no stored state counts as false.
bool UsProcedures::alerting_first(const std::string& line) const {
    const UsLine* c = config(line);
    return c != nullptr && c->alerting_first;
}

} // namespace orva::models
