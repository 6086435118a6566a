/*
 * Converts between the octets of an X.25 modulo 8 packet and a Packet. parse checks the three
 * header octets, takes the type from the third and hands the rest to read_body, whose helpers
 * share a Reader holding the position and the first fault; parse turns that fault into a refusal
 * with its diagnostic code. encode goes the other way, writing the header and then the fields the
 * type calls for. Nothing is kept between calls, and limits that depend on a call, such as the
 * negotiated packet size, are left to the caller.
 */
#include "orva/models/x25_packet.h"

#include <algorithm>

namespace orva::models::x25 {

namespace {

constexpr std::uint8_t kGfiQ = 0x80;
constexpr std::uint8_t kGfiD = 0x40;
// Compared under the mask 0x30, so both bits count: 0x10 passes, while 0x00, 0x20 and 0x30 are
// refused.
constexpr std::uint8_t kGfiModulo8 = 0x10;

struct Code {
    Type type;
    std::uint8_t octet;
};
// The packet types with a fixed octet; data, RR, RNR and REJ carry
// sequence numbers in theirs.
constexpr Code kCodes[] = {
    {Type::CallRequest, 0x0B},    {Type::CallAccepted, 0x0F},
    {Type::ClearRequest, 0x13},   {Type::ClearConfirmation, 0x17},
    {Type::Interrupt, 0x23},      {Type::InterruptConfirmation, 0x27},
    {Type::ResetRequest, 0x1B},   {Type::ResetConfirmation, 0x1F},
    {Type::RestartRequest, 0xFB}, {Type::RestartConfirmation, 0xFF},
    {Type::Diagnostic, 0xF1},
};

// Reads the octets of a packet from the front, remembering the first fault.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> octets) : octets_(octets) {}
    std::size_t left() const { return octets_.size() - at_; }
    bool ok() const { return why_ == 0; }
    std::uint8_t why() const { return why_; }
    // 0 stands for no fault, so a fault must have a non-zero code to register.
    void fail(std::uint8_t why) {
        if (why_ == 0) {
            why_ = why;
        }
    }
    // Neither u8 nor take checks bounds, so each caller must first compare left() with what it
    // wants.
    std::uint8_t u8() { return octets_[at_++]; }
    std::span<const std::uint8_t> take(std::size_t n) {
        const auto out = octets_.subspan(at_, n);
        at_ += n;
        return out;
    }

  private:
    std::span<const std::uint8_t> octets_;
    std::size_t at_ = 0;
    std::uint8_t why_ = 0;
};

void read_addresses(Reader& r, Packet& p) {
    if (r.left() < 1) {
        r.fail(diagnostic::kTooShort);
        return;
    }
    const std::uint8_t lengths = r.u8();
    // The calling count is in the high half, yet the called digits come first in the block. With
    // 0x32 there are 3 calling and 2 called digits, packed in (3 + 2 + 1) / 2 = 3 octets.
    const std::size_t calling = lengths >> 4;
    const std::size_t called = lengths & 0x0F;
    const std::size_t octets = (calling + called + 1) / 2;
    if (r.left() < octets) {
        r.fail(diagnostic::kTooShort);
        return;
    }
    const auto digits = r.take(octets);
    for (std::size_t i = 0; i < calling + called; ++i) {
        // Even positions are the high half of an octet, odd ones the low half. When the total is
        // odd, the last low half is never looked at and may hold any value.
        const std::uint8_t digit =
            (i % 2 == 0) ? digits[i / 2] >> 4 : static_cast<std::uint8_t>(digits[i / 2] & 0x0F);
        if (digit > 9) {
            r.fail(i < called ? 67 : 68); // invalid called / calling address
            return;
        }
        (i < called ? p.called : p.calling).push_back(static_cast<char>('0' + digit));
    }
    // Two zero lengths still count as a block that is present but empty.
    p.has_addresses = true;
}

void read_facilities(Reader& r, Packet& p) {
    if (r.left() < 1) {
        r.fail(diagnostic::kTooShort);
        return;
    }
    const std::size_t length = r.u8();
    if (length > kMaxFacilityOctets || length > r.left()) {
        r.fail(diagnostic::kInvalidFacilityLength);
        return;
    }
    // A second Reader confined to the facility field keeps a wrong parameter count from eating
    // into the user data. Its faults are put on r, the one that parse looks at.
    Reader f(r.take(length));
    while (f.left() > 0) {
        const std::uint8_t code = f.u8();
        std::size_t params = 0;
        // The top two bits of the code give the parameter length: 0x42 has two octets, 0x82 has
        // three, and 0xC0 and above bring a length octet of their own.
        switch (code >> 6) {
        case 0:
            params = 1;
            break;
        case 1:
            params = 2;
            break;
        case 2:
            params = 3;
            break;
        default:
            if (f.left() < 1) {
                r.fail(diagnostic::kInvalidFacilityLength);
                return;
            }
            params = f.u8();
            break;
        }
        if (f.left() < params) {
            r.fail(diagnostic::kInvalidFacilityLength);
            return;
        }
        const auto values = f.take(params);
        // Both codes have 1 in their top bits, so there are exactly two values. Their range is
        // tested later, in Peer::negotiate. If a code comes twice, the later pair wins.
        if (code == 0x42) {
            p.facilities.packet_size_log2 = {values[0], values[1]};
        } else if (code == 0x43) {
            p.facilities.window = {values[0], values[1]};
        } else {
            // Other facilities are kept as raw octets, with the length octet put back where there
            // was one, so that put_facilities can write them out again.
            p.facilities.other.push_back(code);
            if (code >> 6 == 3) {
                p.facilities.other.push_back(static_cast<std::uint8_t>(params));
            }
            p.facilities.other.insert(p.facilities.other.end(), values.begin(), values.end());
        }
    }
    p.has_facilities = true;
}

void read_user_data(Reader& r, Packet& p, std::size_t most) {
    // With `most` at 0 nothing may follow, which is how a clear confirmation uses it.
    if (r.left() > most) {
        r.fail(diagnostic::kTooLong);
        return;
    }
    const auto data = r.take(r.left());
    p.user_data.assign(data.begin(), data.end());
}

// The header only: nothing may follow.
void read_nothing(Reader& r) {
    if (r.left() > 0) {
        r.fail(diagnostic::kTooLong);
    }
}

// The address block, the facilities and the user data (at most `most`
// octets) of call set-up and clearing; but for a call request each may be
// left off from the end.
void read_call_fields(Reader& r, Packet& p, bool required, std::size_t most) {
    // A call request needs both length octets even when the blocks are empty, so its shortest body
    // is 0x00 0x00. For the others, running out of octets simply ends the packet.
    if (required || r.left() > 0) {
        read_addresses(r, p);
    }
    if (r.ok() && (required || r.left() > 0)) {
        read_facilities(r, p);
    }
    if (r.ok()) {
        read_user_data(r, p, most);
    }
}

void read_cause(Reader& r, Packet& p, bool extended) {
    if (r.left() < 1) {
        r.fail(diagnostic::kTooShort);
        return;
    }
    p.cause = r.u8();
    // The octet after the cause is always taken as the diagnostic, so an address block can only
    // come behind one.
    if (r.left() > 0) {
        p.diagnostic = r.u8();
    }
    if (extended) {
        read_call_fields(r, p, false, kMaxCallUserData);
    } else {
        read_nothing(r);
    }
}

void read_body(Reader& r, Packet& p) {
    switch (p.type) {
    case Type::CallRequest:
        read_call_fields(r, p, true, kMaxCallUserData);
        return;
    case Type::CallAccepted:
        read_call_fields(r, p, false, kMaxCallUserData);
        return;
    case Type::ClearRequest:
        read_cause(r, p, true);
        return;
    case Type::ClearConfirmation:
        read_call_fields(r, p, false, 0);
        return;
    case Type::Data:
        // The limit is whatever is left, so this cannot fail; Peer::on_data tests the size against
        // the channel's own.
        read_user_data(r, p, r.left());
        return;
    case Type::Interrupt:
        if (r.left() < 1) {
            r.fail(diagnostic::kTooShort);
            return;
        }
        read_user_data(r, p, kMaxInterruptData);
        return;
    case Type::ResetRequest:
    case Type::RestartRequest:
        read_cause(r, p, false);
        return;
    case Type::Diagnostic: {
        if (r.left() < 1) {
            r.fail(diagnostic::kTooShort);
            return;
        }
        p.diagnostic = r.u8();
        // The explanation has room for three octets, the length of a packet header; Peer::diagnose
        // fills it from the packet at fault.
        if (r.left() > 3) {
            r.fail(diagnostic::kTooLong);
            return;
        }
        const auto e = r.take(r.left());
        p.explanation.assign(e.begin(), e.end());
        return;
    }
    // RR, RNR, REJ and the interrupt, reset and restart confirmations end with the header.
    default:
        read_nothing(r);
        return;
    }
}

void put_addresses(Octets& o, const Packet& p) {
    // A longer address is cut, and the digits below are cut in the same way so that they match the
    // counts.
    const std::size_t called = std::min(p.called.size(), kMaxAddressDigits);
    const std::size_t calling = std::min(p.calling.size(), kMaxAddressDigits);
    o.push_back(static_cast<std::uint8_t>(calling << 4 | called));
    const std::string digits = p.called.substr(0, called) + p.calling.substr(0, calling);
    // Called "12" and calling "345" give the length octet 0x32 and then 0x12 0x34 0x50, the last
    // half being filled with 0.
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const auto hi = static_cast<std::uint8_t>((digits[i] - '0') & 0x0F);
        const auto lo = i + 1 < digits.size()
                            ? static_cast<std::uint8_t>((digits[i + 1] - '0') & 0x0F)
                            : std::uint8_t{0};
        o.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
}

void put_facilities(Octets& o, const Facilities& f) {
    // Built apart because its length goes in front. Packet size and window are written before the
    // rest, so a parsed field may come out in another order.
    Octets field;
    if (f.packet_size_log2) {
        field.insert(field.end(), {0x42, (*f.packet_size_log2)[0], (*f.packet_size_log2)[1]});
    }
    if (f.window) {
        field.insert(field.end(), {0x43, (*f.window)[0], (*f.window)[1]});
    }
    field.insert(field.end(), f.other.begin(), f.other.end());
    o.push_back(static_cast<std::uint8_t>(field.size()));
    o.insert(o.end(), field.begin(), field.end());
}

// P(R) sits in the top three bits. A data packet adds M and P(S) and leaves the lowest bit 0,
// which is how parse knows it. With P(R) 3, M set and P(S) 5 the octet is 0x7A; an RR with P(R) 3
// is 0x61.
std::uint8_t type_octet(const Packet& p) {
    switch (p.type) {
    case Type::Data:
        return static_cast<std::uint8_t>((p.pr & 7) << 5 | (p.m ? 0x10 : 0) | (p.ps & 7) << 1);
    case Type::Rr:
        return static_cast<std::uint8_t>((p.pr & 7) << 5 | 0x01);
    case Type::Rnr:
        return static_cast<std::uint8_t>((p.pr & 7) << 5 | 0x05);
    case Type::Rej:
        return static_cast<std::uint8_t>((p.pr & 7) << 5 | 0x09);
    default:
        for (const Code& c : kCodes) {
            if (c.type == p.type) {
                return c.octet;
            }
        }
        return 0;
    }
}

} // namespace

const char* type_name(Type type) {
    switch (type) {
    case Type::CallRequest:
        return "call request";
    case Type::CallAccepted:
        return "call accepted";
    case Type::ClearRequest:
        return "clear request";
    case Type::ClearConfirmation:
        return "clear confirmation";
    case Type::Data:
        return "data";
    case Type::Interrupt:
        return "interrupt";
    case Type::InterruptConfirmation:
        return "interrupt confirmation";
    case Type::Rr:
        return "RR";
    case Type::Rnr:
        return "RNR";
    case Type::Rej:
        return "REJ";
    case Type::ResetRequest:
        return "reset request";
    case Type::ResetConfirmation:
        return "reset confirmation";
    case Type::RestartRequest:
        return "restart request";
    case Type::RestartConfirmation:
        return "restart confirmation";
    case Type::Diagnostic:
        return "diagnostic";
    }
    return "?";
}

// On a refusal the diagnostic code goes to *why, which may be null. On success *why is left
// untouched.
std::optional<Packet> parse(std::span<const std::uint8_t> octets, std::uint8_t* why) {
    auto refuse = [&](std::uint8_t code) -> std::optional<Packet> {
        if (why != nullptr) {
            *why = code;
        }
        return std::nullopt;
    };
    if (octets.size() < 3) {
        return refuse(diagnostic::kTooShort);
    }
    const std::uint8_t gfi = octets[0];
    if ((gfi & 0x30) != kGfiModulo8) {
        return refuse(diagnostic::kInvalidGfi);
    }
    Packet p;
    p.q = (gfi & kGfiQ) != 0;
    p.d = (gfi & kGfiD) != 0;
    // The channel number has 12 bits: 0x12 0x34 gives 0x234, or 564.
    p.lcn = static_cast<std::uint16_t>((gfi & 0x0F) << 8 | octets[1]);
    const std::uint8_t t = octets[2];
    bool known = false;
    if ((t & 1) == 0) {
        p.type = Type::Data;
        p.pr = t >> 5;
        p.m = (t & 0x10) != 0;
        p.ps = (t >> 1) & 7;
        known = true;
    }
    // These octets must be compared whole: 0xFB (restart request) and 0x1B (reset request) differ
    // only in the top three bits, which the switch below masks off as P(R).
    for (const Code& c : kCodes) {
        if (!known && c.octet == t) {
            p.type = c.type;
            known = true;
        }
    }
    if (!known) {
        switch (t & 0x1F) {
        case 0x01:
            p.type = Type::Rr;
            break;
        case 0x05:
            p.type = Type::Rnr;
            break;
        case 0x09:
            p.type = Type::Rej;
            break;
        default:
            return refuse(diagnostic::kUnidentifiable);
        }
        p.pr = t >> 5;
    }
    if (p.q && p.type != Type::Data) {
        return refuse(diagnostic::kInvalidGfi);
    }
    const bool link_wide = p.type == Type::RestartRequest || p.type == Type::RestartConfirmation ||
                           p.type == Type::Diagnostic;
    // These packets concern the whole link, so they must name channel 0.
    if (link_wide && p.lcn != 0) {
        return refuse(diagnostic::kRestartNonZeroChannel);
    }
    Reader r(octets.subspan(3));
    read_body(r, p);
    if (!r.ok()) {
        return refuse(r.why());
    }
    return p;
}

Octets encode(const Packet& p) {
    Octets o{static_cast<std::uint8_t>((p.q ? kGfiQ : 0) | (p.d ? kGfiD : 0) | kGfiModulo8 |
                                       (p.lcn >> 8 & 0x0F)),
             static_cast<std::uint8_t>(p.lcn & 0xFF), type_octet(p)};
    // Blocks can be left off only from the end, so a later one forces those before it: a call
    // accepted with user data alone still gets an empty address block and a facility length of 0.
    const bool extended = p.has_addresses || p.has_facilities || !p.user_data.empty();
    switch (p.type) {
    case Type::CallRequest:
        put_addresses(o, p);
        put_facilities(o, p.facilities);
        o.insert(o.end(), p.user_data.begin(), p.user_data.end());
        break;
    case Type::CallAccepted:
    case Type::ClearConfirmation:
        if (extended) {
            put_addresses(o, p);
        }
        if (p.has_facilities || !p.user_data.empty()) {
            put_facilities(o, p.facilities);
        }
        if (p.type == Type::CallAccepted) {
            o.insert(o.end(), p.user_data.begin(), p.user_data.end());
        }
        break;
    case Type::ClearRequest:
        o.push_back(p.cause);
        // The address block must not land where read_cause expects the diagnostic, so a 0 is
        // written there if none is set.
        if (p.diagnostic || extended) {
            o.push_back(p.diagnostic.value_or(0));
        }
        if (extended) {
            put_addresses(o, p);
            put_facilities(o, p.facilities);
            o.insert(o.end(), p.user_data.begin(), p.user_data.end());
        }
        break;
    case Type::ResetRequest:
    case Type::RestartRequest:
        o.push_back(p.cause);
        if (p.diagnostic) {
            o.push_back(*p.diagnostic);
        }
        break;
    case Type::Data:
    case Type::Interrupt:
        o.insert(o.end(), p.user_data.begin(), p.user_data.end());
        break;
    case Type::Diagnostic:
        o.push_back(p.diagnostic.value_or(0));
        o.insert(o.end(), p.explanation.begin(), p.explanation.end());
        break;
    default:
        break;
    }
    return o;
}

} // namespace orva::models::x25
