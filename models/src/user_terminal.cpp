#include "orva/models/user_terminal.h"

namespace orva::models {

namespace {
// Sequence numbers count modulo 128. The mask also wraps negative differences: 2 - 126 = -124
// becomes 4.
constexpr std::uint8_t mod(int v) {
    return static_cast<std::uint8_t>(v & 0x7f);
}
constexpr int kWindow = 7;
constexpr std::int64_t kT200 = 1000 * kMillisecond;
// The user sends commands with C/R 0 and responses with C/R 1.
constexpr bool kCommand = false;
constexpr bool kResponse = true;
} // namespace

q931::Msg message(q931::Message type, std::uint16_t reference, bool from_destination,
                  std::vector<q931::Element> elements) {
    q931::Msg m;
    m.call_reference = reference;
    m.from_destination = from_destination;
    m.type = static_cast<std::uint8_t>(type);
    m.elements = std::move(elements);
    return m;
}

UserTerminal::UserTerminal(kernel::Kernel& kernel, Line& line, std::string number, std::uint16_t ri)
    : id(line.attach(*this)), kernel_(kernel), line_(line), number_(std::move(number)), ri_(ri),
      t200_(kernel, [this] { t200_expired(); }) {}

UserTerminal::~UserTerminal() {
    line_.detach(id);
}

// The hook gets the frame before the line does, so a log shows it ahead of any answer it provokes.
// The flag true marks the sending direction; keep_frame() passes false.
void UserTerminal::put(Octets frame) {
    if (hooks.d_frame) {
        hooks.d_frame(true, frame);
    }
    line_.send_from_terminal(id, frame);
}

void UserTerminal::request_tei() {
    Octets f = lapd::address_octets(lapd::kSapiManagement, kCommand, lapd::kTeiBroadcast);
    // The reference number ri_ goes out high octet first and comes back in the assignment, where
    // tei_frame() compares it. The last octet, 0xff, is TEI 127 with the extension bit set, which
    // asks for any free value.
    f.insert(f.end(), {lapd::kUi, lapd::kManagementEntity, static_cast<std::uint8_t>(ri_ >> 8),
                       static_cast<std::uint8_t>(ri_ & 0xff),
                       static_cast<std::uint8_t>(lapd::TeiMessage::IdentityRequest), 0xff});
    put(std::move(f));
}

void UserTerminal::verify_tei() {
    if (!tei_) {
        return;
    }
    Octets f = lapd::address_octets(lapd::kSapiManagement, kCommand, lapd::kTeiBroadcast);
    // The TEI sits above the extension bit: TEI 64 is sent as 64 << 1 | 1 = 129.
    f.insert(f.end(), {lapd::kUi, lapd::kManagementEntity, 0, 0,
                       static_cast<std::uint8_t>(lapd::TeiMessage::Verify),
                       static_cast<std::uint8_t>(*tei_ << 1 | 1)});
    put(std::move(f));
}

void UserTerminal::establish() {
    // While a UA is awaited T200 already repeats the SABME, so further calls send nothing.
    if (!tei_ || awaiting_ua_) {
        return;
    }
    awaiting_ua_ = true;
    Octets f = lapd::address_octets(lapd::kSapiCallControl, kCommand, *tei_);
    f.push_back(lapd::kSabme | lapd::kPfBitU);
    put(std::move(f));
    t200_.start(kT200);
}

// Needs an assigned TEI, since tei_ is dereferenced unchecked. The second control octet holds V(R)
// above the P/F bit: V(R) 5 with the bit set gives 11.
void UserTerminal::send_s(std::uint8_t type, bool command, bool pf) {
    Octets f = lapd::address_octets(lapd::kSapiCallControl, command, *tei_);
    f.push_back(type);
    f.push_back(static_cast<std::uint8_t>(vr_ << 1 | (pf ? 1 : 0)));
    put(std::move(f));
}

// window_[0] is the frame numbered V(A), so N(S) follows from the position and a repeated frame
// keeps its number. With V(A) 126, index 3 gets N(S) 1. N(R) is the current V(R), so a repeat
// carries the latest acknowledgement.
void UserTerminal::send_i(std::size_t index) {
    Octets f = lapd::address_octets(lapd::kSapiCallControl, kCommand, *tei_);
    f.push_back(static_cast<std::uint8_t>(mod(va_ + static_cast<int>(index)) << 1));
    f.push_back(static_cast<std::uint8_t>(vr_ << 1));
    f.insert(f.end(), window_[index].begin(), window_[index].end());
    put(std::move(f));
}

void UserTerminal::send(const q931::Msg& msg) {
    // The message is queued before the state is looked at, so it survives the wait for a TEI and
    // for the link. Without a TEI and with automatic_tei off, establish() does nothing and the
    // message stays queued.
    pending_.push_back(q931::encode(msg));
    if (!tei_ && automatic_tei) {
        // The link comes up once the network has assigned a TEI.
        request_tei();
        return;
    }
    if (!established_) {
        establish();
        return;
    }
    flush();
}

void UserTerminal::flush() {
    // V(S) equals V(A) plus the window size, which is why the last index yields the right N(S):
    // V(A) 3 with two frames outstanding gives the next one 5. Nothing new is sent during an
    // enquiry, as the answer may call for repeats first.
    while (!pending_.empty() && static_cast<int>(window_.size()) < kWindow && !enquiring_) {
        window_.push_back(std::move(pending_.front()));
        pending_.erase(pending_.begin());
        send_i(window_.size() - 1);
        vs_ = mod(vs_ + 1);
        // A running T200 is left alone, so that new traffic can't keep postponing the timeout of
        // an older frame.
        if (!t200_.running()) {
            t200_.start(kT200);
        }
    }
}

void UserTerminal::call(std::uint16_t reference, const std::string& called) {
    send(message(q931::Message::Setup, reference, false,
                 {{q931::ie::kSendingComplete, {}},
                  {q931::ie::kBearerCapability, {0x80, 0x90, 0xa3}},
                  {q931::ie::kChannelId, q931::channel_element(3, false)},
                  {q931::ie::kCallingNumber, q931::number_element(0x01, number_)},
                  {q931::ie::kCalledNumber, q931::number_element(0x01, called)}}));
}

void UserTerminal::disconnect(std::uint16_t reference, bool from_destination, std::uint8_t cause) {
    // Bit 0x80 marks the last octet of the cause: cause 16 is sent as 0x90.
    send(message(q931::Message::Disconnect, reference, from_destination,
                 {{q931::ie::kCause, {0x80, static_cast<std::uint8_t>(0x80 | cause)}}}));
}

void UserTerminal::answer(std::uint16_t reference) {
    send(message(q931::Message::Connect, reference, true));
}

// The result points into inbox itself and is valid no longer than that element. A start index past
// the end gives null.
const Received* UserTerminal::find(q931::Message type, std::size_t from) const {
    for (std::size_t i = from; i < inbox.size(); ++i) {
        if (inbox[i].msg.type == static_cast<std::uint8_t>(type)) {
            return &inbox[i];
        }
    }
    return nullptr;
}

std::vector<std::uint8_t> UserTerminal::types() const {
    std::vector<std::uint8_t> out;
    for (const auto& r : inbox) {
        out.push_back(r.msg.type);
    }
    return out;
}

void UserTerminal::send_b(std::span<const std::uint8_t> octets) {
    // Q.931 numbers the B channels from 1 and BChannel from 0. With no channel, or any other
    // number, the octets are dropped.
    if (channel_ && (*channel_ == 1 || *channel_ == 2)) {
        line_.send_b_from_terminal(id, static_cast<BChannel>(*channel_ - 1), octets);
    }
}

void UserTerminal::send_b(BChannel channel, std::span<const std::uint8_t> octets) {
    line_.send_b_from_terminal(id, channel, octets);
}

void UserTerminal::on_layer1(TerminalState state) {
    if (record) {
        states.push_back(state);
    }
    if (hooks.layer1) {
        hooks.layer1(state);
    }
}

void UserTerminal::on_b_block(BChannel channel, std::span<const std::uint8_t> octets) {
    if (hooks.b_block) {
        hooks.b_block(channel, octets);
    }
    if (!record) {
        return;
    }
    // Idle octets are left out of b_in, so it holds no gaps, but a data octet with the idle value
    // is missing there too. The hook above gets the block whole.
    for (std::uint8_t o : octets) {
        if (o != kBIdle) {
            b_in[static_cast<std::size_t>(channel)].push_back(o);
        }
    }
}

void UserTerminal::keep_frame(std::span<const std::uint8_t> frame) {
    if (hooks.d_frame) {
        hooks.d_frame(false, frame);
    }
    if (record) {
        frames_seen.emplace_back(frame.begin(), frame.end());
    }
}

void UserTerminal::on_d_frame(std::span<const std::uint8_t> frame, FrameCheck check) {
    if (check != FrameCheck::Good || frame.size() < 3) {
        return;
    }
    // The SAPI is the upper six bits of the first octet and the TEI the upper seven of the second.
    // The P bit is masked out so that a UI frame is recognised either way.
    const std::uint8_t sapi = frame[0] >> 2;
    const std::uint8_t tei = frame[1] >> 1;
    const bool ui = (frame[2] & static_cast<std::uint8_t>(~lapd::kPfBitU)) == lapd::kUi;
    if (tei == lapd::kTeiBroadcast && ui) {
        keep_frame(frame);
        if (sapi == lapd::kSapiManagement) {
            tei_frame(frame);
        } else if (sapi == lapd::kSapiCallControl && tei_) {
            on_message(lapd::kTeiBroadcast, frame.subspan(3));
        }
        return;
    }
    if (tei_ && tei == *tei_ && sapi == lapd::kSapiPacket) {
        keep_frame(frame);
        return; // the terminal runs no packet mode
    }
    if (tei_ && tei == *tei_ && sapi == lapd::kSapiCallControl) {
        keep_frame(frame);
        lapd_frame(frame);
    }
}

void UserTerminal::tei_frame(std::span<const std::uint8_t> f) {
    if (f.size() < 8 || f[3] != lapd::kManagementEntity) {
        return;
    }
    const std::uint16_t ri = static_cast<std::uint16_t>(f[4] << 8 | f[5]);
    const auto type = static_cast<lapd::TeiMessage>(f[6]);
    const std::uint8_t ai = f[7] >> 1;
    // This can hold only with a TEI assigned, which the dereference in the check response relies
    // on.
    const bool for_us = tei_ && (ai == lapd::kTeiBroadcast || ai == *tei_);
    switch (type) {
    case lapd::TeiMessage::IdentityAssigned:
        // Assignments are broadcast to all terminals on the line, so the reference number tells
        // whose it is. A terminal that already has a TEI keeps it.
        if (!tei_ && ri == ri_) {
            tei_ = ai;
            if (!pending_.empty()) {
                establish();
            }
        }
        return;
    case lapd::TeiMessage::CheckRequest:
        if (for_us) {
            ++check_responses_;
            Octets r = lapd::address_octets(lapd::kSapiManagement, kCommand, lapd::kTeiBroadcast);
            r.insert(r.end(),
                     {lapd::kUi, lapd::kManagementEntity, static_cast<std::uint8_t>(ri_ >> 8),
                      static_cast<std::uint8_t>(ri_ & 0xff),
                      static_cast<std::uint8_t>(lapd::TeiMessage::CheckResponse),
                      static_cast<std::uint8_t>(*tei_ << 1 | 1)});
            put(std::move(r));
        }
        return;
    case lapd::TeiMessage::Remove:
        if (for_us) {
            // The link state goes together with the TEI: T200 must not find awaiting_ua_ or
            // established_ set, because its handler would dereference the empty tei_. Queued
            // messages are lost as well.
            tei_.reset();
            established_ = false;
            awaiting_ua_ = false;
            enquiring_ = false;
            window_.clear();
            pending_.clear();
            t200_.stop();
        }
        return;
    default:
        return;
    }
}

void UserTerminal::acknowledge(std::uint8_t nr) {
    // N(R) lies from V(A) to V(S); an older one, in a frame that was held
    // up on the line, acknowledges nothing new.
    if (mod(nr - va_) > mod(vs_ - va_)) {
        return;
    }
    bool progress = false;
    while (va_ != nr && !window_.empty()) {
        window_.erase(window_.begin());
        va_ = mod(va_ + 1);
        progress = true;
    }
    // An enquiry waits for its answer with T200 even when every frame has
    // been acknowledged meanwhile.
    if (window_.empty() && !enquiring_) {
        t200_.stop();
    } else if (progress) {
        t200_.start(kT200);
    }
}

void UserTerminal::lapd_frame(std::span<const std::uint8_t> frame) {
    const std::uint8_t c = frame[2];
    const bool command = (frame[0] & 0x02) != 0; // the network sends commands with C/R 1
    if ((c & 0x03) == 0x03) {
        const std::uint8_t type = c & static_cast<std::uint8_t>(~lapd::kPfBitU);
        const bool pf = (c & lapd::kPfBitU) != 0;
        // A UA that nobody waits for is ignored. An expected one restarts numbering at 0 and drops
        // frames sent on the old link, while pending_ is kept and flushed.
        if (type == lapd::kUa && awaiting_ua_) {
            awaiting_ua_ = false;
            established_ = true;
            vs_ = va_ = vr_ = 0;
            window_.clear();
            t200_.stop();
            flush();
        } else if (type == lapd::kSabme || type == lapd::kDisc) {
            Octets f = lapd::address_octets(lapd::kSapiCallControl, kResponse, *tei_);
            f.push_back(static_cast<std::uint8_t>(lapd::kUa | (pf ? lapd::kPfBitU : 0)));
            put(std::move(f));
            established_ = type == lapd::kSabme;
            awaiting_ua_ = false;
            enquiring_ = false;
            vs_ = va_ = vr_ = 0;
            window_.clear();
            t200_.stop();
        } else if (type == lapd::kDm) {
            established_ = false;
            awaiting_ua_ = false;
        }
        return;
    }
    if (frame.size() < 4 || !established_) {
        return;
    }
    const bool pf = (frame[3] & 1) != 0;
    const std::uint8_t nr = frame[3] >> 1;
    if ((c & 0x01) == 0) {
        const std::uint8_t ns = c >> 1;
        if (ns == vr_) {
            // V(R) advances first so that the RR covers this frame. The acknowledgements are
            // settled before on_message(), because its reaction may send messages and needs an
            // up-to-date window.
            vr_ = mod(vr_ + 1);
            rejecting_ = false;
            send_s(lapd::kRr, kResponse, pf);
            acknowledge(nr);
            on_message(*tei_, frame.subspan(4));
        } else {
            // A gap is rejected once, until the expected frame arrives: with V(R) 4, N(S) 5 brings
            // a REJ carrying 4 and its contents are dropped. While rejecting, only a poll is
            // answered, but N(R) still counts.
            if (!rejecting_) {
                rejecting_ = true;
                ++rejects_sent_;
                send_s(lapd::kRej, kResponse, pf);
            } else if (pf) {
                send_s(lapd::kRr, kResponse, true);
            }
            acknowledge(nr);
        }
        return;
    }
    if (command && pf) {
        send_s(lapd::kRr, kResponse, true);
    }
    // Frames are repeated after a REJ, or after the final response to this side's enquiry.
    // acknowledge() runs first, so only what the network still lacks is sent again.
    const bool recover = (!command && pf && enquiring_) || c == lapd::kRej;
    acknowledge(nr);
    if (recover) {
        // Must be cleared before flush(), which sends nothing during an enquiry.
        enquiring_ = false;
        for (std::size_t i = 0; i < window_.size(); ++i) {
            send_i(i);
            ++retransmissions_;
        }
        if (!window_.empty()) {
            t200_.start(kT200);
        } else {
            // acknowledge() leaves T200 running while enquiring_ is set, so with an empty window
            // it has to be stopped here.
            t200_.stop();
        }
    }
    flush();
}

void UserTerminal::t200_expired() {
    if (awaiting_ua_) {
        Octets f = lapd::address_octets(lapd::kSapiCallControl, kCommand, *tei_);
        f.push_back(lapd::kSabme | lapd::kPfBitU);
        put(std::move(f));
        t200_.start(kT200);
        return;
    }
    if (established_ && (!window_.empty() || enquiring_)) {
        enquiring_ = true;
        send_s(lapd::kRr, kCommand, true);
        t200_.start(kT200);
    }
}

void UserTerminal::on_message(std::uint8_t tei, std::span<const std::uint8_t> octets) {
    auto decoded = q931::decode(octets);
    if (!decoded) {
        return;
    }
    const q931::Msg& m = *decoded;
    if (record) {
        inbox.push_back({tei, m});
    }
    // The automatic reactions come before the hook, so the hook finds offered_ and channel_
    // already updated.
    react(tei, m);
    if (hooks.message) {
        hooks.message(tei, m);
    }
}

void UserTerminal::react(std::uint8_t tei, const q931::Msg& m) {
    using q931::Message;
    const auto type = static_cast<Message>(m.type);
    // A call offer may arrive by broadcast, so it is handled before the broadcast check below. The
    // offer and its channel are stored whatever on_setup says, which lets a caller answer later.
    if (type == Message::Setup) {
        const auto* called = m.find(q931::ie::kCalledNumber);
        if (called == nullptr || q931::digits_of(*called) != number_) {
            return;
        }
        offered_ = m.call_reference;
        channel_ = q931::channel_of(m);
        switch (on_setup) {
        case OnSetup::Ignore:
            return;
        case OnSetup::Answer:
            send(message(Message::Alerting, m.call_reference, true));
            answer(m.call_reference);
            return;
        case OnSetup::Alert:
            send(message(Message::Alerting, m.call_reference, true));
            return;
        case OnSetup::Reject:
            send(message(
                Message::ReleaseComplete, m.call_reference, true,
                {{q931::ie::kCause, {0x80, static_cast<std::uint8_t>(0x80 | reject_cause)}}}));
            return;
        }
        return;
    }
    if (tei == lapd::kTeiBroadcast) {
        return;
    }
    if (auto ch = q931::channel_of(m); ch && !channel_) {
        channel_ = ch;
    }
    switch (type) {
    case Message::Connect:
        // The flag tells which side of the call reference is speaking, so a reply inverts it: a
        // Connect from the called side has it set, and the acknowledgement goes out with it clear.
        send(message(Message::ConnectAcknowledge, m.call_reference, !m.from_destination));
        return;
    case Message::Disconnect:
        if (on_clearing == OnClearing::Answer) {
            send(message(Message::Release, m.call_reference, !m.from_destination));
        }
        return;
    case Message::Release:
        if (on_clearing == OnClearing::Answer) {
            send(message(Message::ReleaseComplete, m.call_reference, !m.from_destination));
        }
        channel_.reset();
        return;
    case Message::ReleaseComplete:
        channel_.reset();
        return;
    default:
        return;
    }
}

} // namespace orva::models
