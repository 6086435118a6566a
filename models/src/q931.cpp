/*
 * Converts Q.931 messages between octets and Msg, and builds and reads the contents of some
 * information elements. The decoder splits a message into header and elements without interpreting
 * them; helpers such as cause_of and channel_of then search the element list, and encode writes
 * the list back in its order. A malformed message is rejected whole, not returned half filled.
 * Message names and the known-type test come from one macro list, so they agree with each other.
 */
#include "orva/models/q931.h"

namespace orva::models::q931 {

const char* message_name(std::uint8_t type) {
    switch (type) {
// Each list entry becomes a case label, so two entries with the same value do not compile.
#define X(name, value, text)                                                                       \
    case value:                                                                                    \
        return text;
        ORVA_Q931_MESSAGES(X)
#undef X
    default:
        return "unknown";
    }
}

// An unlisted type keeps its number in the text: 0xfe, if not in the list, gives "unknown 0xfe".
std::string message_text(std::uint8_t type) {
    if (known_message(type)) {
        return message_name(type);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("unknown 0x") + kHex[type >> 4] + kHex[type & 0x0f];
}

bool known_message(std::uint8_t type) {
    switch (type) {
#define X(name, value, text) case value:
        ORVA_Q931_MESSAGES(X)
#undef X
        return true;
    default:
        return false;
    }
}

// Returns the first element with this id, or null; repeats are reached by walking elements. The
// pointer can go stale when add grows the list.
const Element* Msg::find(std::uint8_t id) const {
    for (const auto& e : elements) {
        if (e.id == id) {
            return &e;
        }
    }
    return nullptr;
}

void Msg::add(std::uint8_t id, Octets contents) {
    elements.push_back({id, std::move(contents)});
}

std::optional<Msg> decode(std::span<const std::uint8_t> m) {
    // The shortest message has three octets: discriminator, a call reference length of 0, and the
    // type.
    if (m.size() < 3 || m[0] != kProtocolDiscriminator) {
        return std::nullopt;
    }
    Msg msg;
    const std::size_t crl = m[1] & 0x0f;
    // The size test counts the reference and the type after it, so the reads down to the type stay
    // inside the message.
    if (crl > 2 || m.size() < 3 + crl) {
        return std::nullopt;
    }
    msg.call_reference_length = static_cast<std::uint8_t>(crl);
    if (crl >= 1) {
        msg.from_destination = (m[2] & 0x80) != 0;
        msg.call_reference = m[2] & 0x7f;
        if (crl == 2) {
            // The top bit of the first octet is the flag and not part of the number: 81 23 gives
            // from_destination set and reference 0x0123.
            msg.call_reference = static_cast<std::uint16_t>(msg.call_reference << 8 | m[3]);
        }
    }
    std::size_t at = 2 + crl;
    msg.type = m[at++];
    while (at < m.size()) {
        const std::uint8_t id = m[at++];
        // An id with the top bit set is a complete element in one octet, with no length after it.
        // The whole octet is kept as the id, so encode can write it back unchanged.
        if (id & 0x80) {
            msg.elements.push_back({id, {}});
            continue;
        }
        if (at >= m.size()) {
            return std::nullopt;
        }
        const std::size_t len = m[at++];
        // A length that runs past the end rejects the whole message, not just this element.
        if (at + len > m.size()) {
            return std::nullopt;
        }
        msg.elements.push_back({id, Octets(m.begin() + static_cast<std::ptrdiff_t>(at),
                                           m.begin() + static_cast<std::ptrdiff_t>(at + len))});
        at += len;
    }
    return msg;
}

// Mirrors decode. With a reference length of 0 no reference octet is written, so from_destination
// is not carried.
Octets encode(const Msg& msg) {
    Octets out{kProtocolDiscriminator, msg.call_reference_length};
    if (msg.call_reference_length == 1) {
        out.push_back(static_cast<std::uint8_t>((msg.call_reference & 0x7f) |
                                                (msg.from_destination ? 0x80 : 0)));
    } else if (msg.call_reference_length == 2) {
        out.push_back(static_cast<std::uint8_t>(((msg.call_reference >> 8) & 0x7f) |
                                                (msg.from_destination ? 0x80 : 0)));
        out.push_back(static_cast<std::uint8_t>(msg.call_reference & 0xff));
    }
    out.push_back(msg.type);
    for (const auto& e : msg.elements) {
        out.push_back(e.id);
        if (!(e.id & 0x80)) {
            out.push_back(static_cast<std::uint8_t>(e.contents.size()));
            for (std::uint8_t o : e.contents) {
                out.push_back(o);
            }
        }
    }
    return out;
}

// The top bit on both octets marks each as the last of its group: cause 16 with where 0 gives 80
// 90.
Octets cause_element(std::uint8_t cause, std::uint8_t where) {
    return {static_cast<std::uint8_t>(0x80 | (where & 0x0f)),
            static_cast<std::uint8_t>(0x80 | (cause & 0x7f))};
}

std::optional<std::uint8_t> cause_of(const Msg& msg) {
    const Element* e = msg.find(ie::kCause);
    if (e == nullptr || e->contents.size() < 2) {
        return std::nullopt;
    }
    // Octet 3a (recommendation) is present when octet 3 has no extension bit.
    const std::size_t at = (e->contents[0] & 0x80) ? 1 : 2;
    // With octet 3a present the cause sits at index 2, so the earlier test for two octets is not
    // enough.
    if (at >= e->contents.size()) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(e->contents[at] & 0x7f);
}

// For channel 1 the octet is 89 when exclusive and 81 when not.
Octets channel_element(std::uint8_t channel, bool exclusive) {
    return {static_cast<std::uint8_t>(0x80 | (exclusive ? 0x08 : 0) | (channel & 0x03))};
}

// Returns the two low bits as they stand, so a caller can also get 0 or 3, which name no single B
// channel.
std::optional<std::uint8_t> channel_of(const Msg& msg) {
    const Element* e = msg.find(ie::kChannelId);
    if (e == nullptr || e->contents.empty()) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(e->contents[0] & 0x03);
}

Octets number_element(std::uint8_t type_plan, const std::string& digits) {
    Octets out;
    out.reserve(digits.size() + 1);
    out.push_back(static_cast<std::uint8_t>(0x80 | type_plan));
    for (char c : digits) {
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

// The number begins after the first octet with its top bit set; if no octet has it, the result is
// empty. Characters other than digits, * and # are dropped.
std::string digits_of(const Element& number) {
    std::size_t at = 0;
    // Skip octet 3 and its extensions.
    while (at < number.contents.size() && !(number.contents[at] & 0x80)) {
        ++at;
    }
    ++at;
    std::string digits;
    for (; at < number.contents.size(); ++at) {
        const char c = static_cast<char>(number.contents[at] & 0x7f);
        if ((c >= '0' && c <= '9') || c == '*' || c == '#') {
            digits.push_back(c);
        }
    }
    return digits;
}

namespace {
constexpr std::uint8_t kSubaddressNsap = 0x80; // extension bit, type 000, even
constexpr std::uint8_t kAfiIa5 = 0x50;
} // namespace

// The characters "12" give 80 50 31 32.
Octets subaddress_element(const std::string& characters) {
    Octets out{kSubaddressNsap, kAfiIa5};
    for (char c : characters) {
        out.push_back(static_cast<std::uint8_t>(c & 0x7f));
    }
    return out;
}

// Type 0 with the IA5 mark gives characters. Other contents are written as hex digits from the
// second octet on, so A0 12 AF gives "12AF". Fewer than two octets give nullopt.
std::optional<std::string> subaddress_of(const Element& subaddress) {
    const Octets& o = subaddress.contents;
    if (o.size() < 2) {
        return std::nullopt;
    }
    std::string text;
    if ((o[0] & 0x70) == 0 && o[1] == kAfiIa5) {
        for (std::size_t i = 2; i < o.size(); ++i) {
            text.push_back(static_cast<char>(o[i] & 0x7f));
        }
        return text;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 1; i < o.size(); ++i) {
        text.push_back(kHex[o[i] >> 4]);
        text.push_back(kHex[o[i] & 0x0f]);
    }
    return text;
}

} // namespace orva::models::q931
