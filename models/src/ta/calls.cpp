/*
 * Carries calls between a host that speaks CAPI messages and an ISDN terminal on the line.
 * Requests and responses enter through take(), which fills a reply list, while on_message() and
 * on_b_block() bring in signalling and B channel octets from the terminal. Both sides find the
 * same Call slots, by PLCI address or by call reference, and move two states: PlciState for the
 * call and NcciState for the logical connection on it. A BLink, made when a call with a channel
 * becomes active, turns line octets into data indications and back. Indications raised during a
 * request land behind its confirmation; others go to the indicate callback.
 */
#include "orva/models/ta/calls.h"

#include <algorithm>
#include <deque>

namespace orva::models::ta {
namespace {

constexpr std::uint8_t kReasonNone = 0;
constexpr std::uint16_t kInfoIllegalState = 0x2001;
constexpr std::uint16_t kInfoIllegalIdentifier = 0x2002;
constexpr std::uint16_t kInfoNoPlci = 0x2004;
constexpr std::uint16_t kInfoB1NotSupported = 0x3001;
constexpr std::uint16_t kInfoB2NotSupported = 0x3002;
constexpr std::uint16_t kInfoB3NotSupported = 0x3003;
// A cause from the network: 0x3480 with its value.
constexpr std::uint16_t kReasonCause = 0x3480;
// Octets in front of the data in a DATA_B3_REQ; data_b3_req() takes the payload from this offset.
constexpr std::size_t kDataB3Header = 22;

enum class B1 : std::uint16_t { Hdlc = 0, Transparent = 1 };
enum class B2 : std::uint16_t { X75 = 0, Transparent = 1 };

struct BProtocol {
    B1 b1 = B1::Hdlc;
    B2 b2 = B2::X75;
    std::uint16_t b3 = 0;
};

// A CAPI struct at `at`: its contents and the offset behind it.
struct Struct {
    std::size_t content = 0;
    std::size_t size = 0;
    std::size_t end = 0;
};

// Reads a length-prefixed struct and checks that it fits into the message. A length octet of 0xFF
// announces a 16-bit length behind it. With 3 at offset 14 the content starts at 15 and ends
// before 18; with 0xFF at 14 the length is read from 15 and the content starts at 17. Since `end`
// is the offset of the next struct, calls can be chained.
std::optional<Struct> struct_at(const Bytes& m, std::size_t at) {
    if (at >= m.size()) {
        return std::nullopt;
    }
    Struct s;
    s.size = m[at];
    s.content = at + 1;
    if (s.size == 0xFF) {
        if (at + 3 > m.size()) {
            return std::nullopt;
        }
        s.size = get16(m, at + 1);
        s.content = at + 3;
    }
    s.end = s.content + s.size;
    if (s.end > m.size()) {
        return std::nullopt;
    }
    return s;
}

// Distinguishes two failures: a struct that is missing or runs past the message gives the
// defaults, HDLC with X.75, while one of 1 to 5 octets gives nullopt because the three protocol
// numbers need six.
std::optional<BProtocol> b_protocol_at(const Bytes& m, std::size_t at) {
    BProtocol p;
    const auto s = struct_at(m, at);
    if (!s) {
        return p; // absent: the defaults
    }
    if (s->size == 0) {
        return p;
    }
    if (s->size < 6) {
        return std::nullopt;
    }
    // The casts keep numbers that have no enumerator, so the result has to be compared with the
    // known values, as connect_req() does.
    p.b1 = static_cast<B1>(get16(m, s->content));
    p.b2 = static_cast<B2>(get16(m, s->content + 2));
    p.b3 = get16(m, s->content + 4);
    return p;
}

// The digits of a called or calling party number struct (type octet first).
std::string digits_at(const Bytes& m, const Struct& s, std::size_t skip) {
    std::string out;
    // Starts behind `skip` leading octets and drops the top bit of each one left. A skip beyond
    // the struct's size gives an empty string, since the loop then does not run.
    for (std::size_t i = s.content + skip; i < s.end; ++i) {
        out.push_back(static_cast<char>(m[i] & 0x7F));
    }
    return out;
}

// The bearer capability of a CIP value, and back.
Octets bearer_of(std::uint16_t cip) {
    switch (cip) {
    case 2:
    case 3:
        return {0x88, 0x90};
    case 4:
        return {0x90, 0x90, 0xA3};
    default:
        return {0x80, 0x90, 0xA3}; // speech, telephony
    }
}

std::uint16_t cip_of(const q931::Msg& setup) {
    const auto* bc = setup.find(q931::ie::kBearerCapability);
    if (bc == nullptr || bc->contents.empty()) {
        return 0;
    }
    // The low five bits of the first octet hold the information transfer capability; the bits
    // above are coding standard and extension. 0x90 & 0x1F is 0x10, so the result is 4. Zero
    // stands for no match, which on_setup() can still offer through bit 0 of the mask.
    switch (bc->contents[0] & 0x1F) {
    case 0x00:
        return 1; // speech
    case 0x08:
        return 2; // unrestricted digital information
    case 0x09:
        return 3;
    case 0x10:
        return 4; // 3.1 kHz audio
    default:
        return 0;
    }
}

// Writes the one-octet length form, so the contents have to stay below 255 octets for struct_at()
// to read them back the same way.
void append_struct(Bytes& m, std::span<const std::uint8_t> contents) {
    m.push_back(static_cast<std::uint8_t>(contents.size()));
    m.insert(m.end(), contents.begin(), contents.end());
}

// Stores the size of the message in its first two octets. It has to run after the last append, as
// octets added later would not be counted.
void finish(Bytes& m) {
    put16(m, 0, static_cast<std::uint16_t>(m.size()));
}

} // namespace

std::string_view plci_state_name(PlciState state) {
    // Indexed by the enumerator's value, so the names must stay in the order of PlciState, with
    // one entry for each state.
    static constexpr std::string_view kNames[] = {"P-0", "P-0.1", "P-1", "P-2",  "P-3",
                                                  "P-4", "P-5",   "P-6", "P-ACT"};
    return kNames[static_cast<std::size_t>(state)];
}

std::string_view ncci_state_name(NcciState state) {
    // Indexed like the PLCI names: the order has to match NcciState.
    static constexpr std::string_view kNames[] = {"N-0", "N-0.1", "N-1", "N-2",
                                                  "N-3", "N-4",   "N-5", "N-ACT"};
    return kNames[static_cast<std::size_t>(state)];
}

// One B channel's framing while its call's B3 connection is up.
struct Calls::BLink {
    // The callbacks set up here keep references to both arguments and to this object, so none of
    // the three may move. A Call sits behind a unique_ptr and owns its BLink, which keeps those
    // addresses stable while the link exists.
    BLink(Calls& calls, Call& call, BProtocol protocol, bool caller);

    BProtocol protocol;
    hdlc::Encoder encoder;
    hdlc::Decoder decoder;
    // Null unless layer 2 is X.75; without it, good HDLC frames pass straight between the host and
    // the B channel.
    std::unique_ptr<lapb::Link> lapb;
    Bytes transparent_in;
    // Uptime from which a partly filled block is handed up as well. Zero lets the first octets
    // through without a wait.
    std::int64_t transparent_due = 0;
    // Flow control towards the host: a DATA_B3_REQ is confirmed once its
    // last octet has gone onto the line. `out` holds the transparent
    // octets not yet sent; `handed` counts the octets put into the B
    // output (after framing), `sent` those given to the line.
    std::deque<std::uint8_t> out;
    std::uint64_t handed = 0;
    std::uint64_t sent = 0;
    struct Waiting {
        Bytes conf;
        std::uint64_t mark;
    };
    // Marks do not fall from one entry to the next, so on_b_block() can stop at the first one that
    // `sent` has not reached.
    std::deque<Waiting> waiting;
    Bytes last_out; // the block sent last, heard again while looped
};

struct Calls::Call {
    std::size_t index = 0; // PLCI - 1
    std::uint32_t controller = 1;
    std::uint16_t applid = 0;
    std::uint16_t reference = 0;
    bool ours = false; // the adapter set the call up (its call reference)
    PlciState state = PlciState::P0;
    NcciState ncci = NcciState::N0;
    std::uint8_t channel = 0; // 1 or 2 once the network named it
    std::uint8_t cause = 0;   // of the network's clearing
    BProtocol protocol;
    // Null until start_b() runs for a call whose channel is known.
    std::unique_ptr<BLink> b;

    std::uint32_t plci_address() const {
        // The slot number goes into bits 8 to 15, counted from one: controller 1 with index 0
        // gives 0x101. call_of() undoes this.
        return controller | static_cast<std::uint32_t>(index + 1) << 8;
    }
    // One logical connection per call, numbered 1 in the upper half: PLCI 0x101 has NCCI 0x10101.
    // Lookups ignore those upper bits, so either address finds the call.
    std::uint32_t ncci_address() const { return plci_address() | 1u << 16; }
};

Calls::BLink::BLink(Calls& calls, Call& call, BProtocol p, bool caller)
    : protocol(p), encoder(hdlc::Config{}),
      decoder(hdlc::Config{},
              [&calls, &call, this](std::span<const std::uint8_t> frame, hdlc::FrameStatus status) {
                  // Frames the decoder does not report as good are dropped here; with X.75 the
                  // link protocol then has to recover them.
                  if (status != hdlc::FrameStatus::Good) {
                      return;
                  }
                  // Tested for each frame, not at construction: the decoder is built before the
                  // constructor body creates the link.
                  if (lapb) {
                      lapb->receive(frame);
                  } else {
                      calls.deliver(call, frame);
                  }
              }) {
    if (p.b2 != B2::X75) {
        return;
    }
    lapb::Parameters parameters;
    // The same limit data_b3_req() puts on a host block, so one request fits into one information
    // field.
    parameters.n1 = kTransparentBlock;
    lapb = std::make_unique<lapb::Link>(
        caller ? lapb::Role::Dte : lapb::Role::Dce, parameters,
        [this](const Octets& frame) { encoder.frame(frame); },
        [&calls, &call](std::span<const std::uint8_t> info) { calls.deliver(call, info); },
        [&calls, &call](lapb::State state) {
            // What a link change means depends on who asked for it. In N-0.1 the host is waiting
            // for its own connect request, in N-0 the far end acted first. A disconnect counts in
            // N-ACT; during a release asked for by the host the state has already left N-ACT, so
            // no second indication comes from here.
            if (state == lapb::State::Connected) {
                if (call.ncci == NcciState::N01) {
                    calls.b3_active(call);
                } else if (call.ncci == NcciState::N0) {
                    calls.offer_b3(call); // the remote set the link up
                }
            } else if (state == lapb::State::Disconnected && call.ncci == NcciState::NAct) {
                calls.b3_gone(call, 0);
            }
        });
}

Calls::Calls(kernel::Kernel& kernel, Line& line, std::string number, std::uint16_t ri,
             Indicate indicate)
    : kernel_(kernel), number_(std::move(number)), indicate_(std::move(indicate)),
      terminal_(kernel, line, number_, ri) {
    terminal_.record = false;
    terminal_.automatic_tei = true;
    terminal_.hooks.message = [this](std::uint8_t tei, const q931::Msg& msg) {
        on_message(tei, msg);
    };
    // Also the clock of the B channel: on_b_block() produces its output block while handling each
    // block received.
    terminal_.hooks.b_block = [this](BChannel channel, std::span<const std::uint8_t> octets) {
        on_b_block(channel, octets);
    };
    terminal_.hooks.layer1 = [this](TerminalState state) {
        layer1_active_ = state == TerminalState::F7;
        tell_channels();
    };
    terminal_.hooks.d_frame = [this](bool sent, std::span<const std::uint8_t> frame) {
        if (!log_frames_) {
            return;
        }
        Bytes ind = manufacturer_ind(0, code::kLogData);
        append32(ind, 1);
        // The low half is the frame's length and bit 16 marks a received frame. Twenty octets
        // received give 0x10014, the same frame sent gives 0x14.
        append32(ind, static_cast<std::uint32_t>(frame.size()) | (sent ? 0u : 1u << 16));
        ind.insert(ind.end(), frame.begin(), frame.end());
        finish(ind);
        send_up(std::move(ind));
    };
}

Calls::~Calls() = default;

Bytes Calls::manufacturer_ind(std::uint16_t applid, std::uint32_t function) const {
    // The qualification is needed: inside the class the member's own name hides the free function.
    return ta::manufacturer_ind(applid, controller_, function);
}

// Reports the channel bits if they differ from those last reported. It runs after a whole request
// or line message, so changes that cancel out within one produce no indication.
void Calls::tell_channels() {
    const std::uint8_t bits = channel_bits();
    if (bits == told_bits_) {
        return;
    }
    told_bits_ = bits;
    Bytes ind = manufacturer_ind(0, code::kChannel);
    ind.push_back(bits);
    finish(ind);
    send_up(std::move(ind));
}

// Drops every call without a word to the host or the line, and clears the listen mask, frame log
// and loopback. This happens for both values of `on`; the argument decides whether a TEI is
// requested when the terminal has none.
void Calls::power(bool on) {
    for (auto& call : calls_) {
        call.reset();
    }
    cip_mask_ = 0;
    log_frames_ = false;
    loopback_ = false;
    // Taken after the calls are gone, so the next tell_channels() compares with the empty state
    // and does not report the dropped channels.
    told_bits_ = channel_bits();
    if (on && !terminal_.tei()) {
        terminal_.request_tei();
    }
}

// Bit 0 is layer 1, bits 1 and 2 are the B channels in use. Layer 1 up with a call on channel 2
// gives 1 | 4 = 5. A call counts as soon as its channel is named, before it is active.
std::uint8_t Calls::channel_bits() const {
    std::uint8_t bits = layer1_active_ ? 1 : 0;
    for (const auto& call : calls_) {
        if (call && call->channel >= 1 && call->channel <= 2) {
            bits |= static_cast<std::uint8_t>(1u << call->channel);
        }
    }
    return bits;
}

std::vector<Calls::OnChannel> Calls::on_channels() const {
    std::vector<OnChannel> out;
    for (const auto& call : calls_) {
        if (call && call->state == PlciState::PAct && (call->channel == 1 || call->channel == 2)) {
            out.push_back({call->applid, call->plci_address()});
        }
    }
    return out;
}

// Gives 0 both for an address without a call and for a call whose channel is not known yet.
std::uint8_t Calls::channel_of(std::uint32_t address) const {
    const std::size_t plci = (address >> 8) & 0xFF;
    if (plci < 1 || plci > kPlcis || !calls_[plci - 1]) {
        return 0;
    }
    return calls_[plci - 1]->channel;
}

// Takes the slot index from zero, not the PLCI number. The at() checks the range for the plain
// access behind it; an empty slot reads as P-0.
PlciState Calls::plci(std::size_t index) const {
    return calls_.at(index) ? calls_[index]->state : PlciState::P0;
}

NcciState Calls::ncci(std::size_t index) const {
    return calls_.at(index) ? calls_[index]->ncci : NcciState::N0;
}

// Returns null for a number out of range as well as for a free slot, so callers need a single
// test. The controller bits of the address are not compared.
Calls::Call* Calls::call_of(std::uint32_t address) {
    const std::size_t plci = (address >> 8) & 0xFF;
    if (plci < 1 || plci > kPlcis) {
        return nullptr;
    }
    return calls_[plci - 1].get();
}

// Each side of the line numbers its own calls, so the same reference can belong to one call from
// the adapter and one from the network. The flag is part of the key.
Calls::Call* Calls::call_of_reference(std::uint16_t reference, bool ours) {
    for (auto& call : calls_) {
        if (call && call->reference == reference && call->ours == ours) {
            return call.get();
        }
    }
    return nullptr;
}

// Claims the lowest free slot. The call starts in P-0 with default fields, and the caller has to
// fill in reference, state and the rest. Null means that all slots are taken.
Calls::Call* Calls::new_call() {
    for (std::size_t i = 0; i < kPlcis; ++i) {
        if (!calls_[i]) {
            calls_[i] = std::make_unique<Call>();
            calls_[i]->index = i;
            return calls_[i].get();
        }
    }
    return nullptr;
}

// Starts a message with its length and message number still zero: finish() writes the first,
// send_up() the second. The order for callers is header, parameters, finish, send_up.
Bytes Calls::header(const Call& call, std::uint8_t command, std::uint8_t subcommand,
                    bool ncci) const {
    Bytes m;
    append16(m, 0);
    append16(m, call.applid);
    m.push_back(command);
    m.push_back(subcommand);
    append16(m, 0); // message number, set when sent
    append32(m, ncci ? call.ncci_address() : call.plci_address());
    return m;
}

void Calls::send_up(Bytes message) {
    // Overwrites the message number with one of the adapter's own. Confirmations must not pass
    // through here, as they have to keep the number of the request.
    put16(message, 6, msgno_++);
    if (replying_ != nullptr) {
        // Behind the confirmation of the request that caused it.
        replying_->push_back(std::move(message));
        return;
    }
    if (indicate_) {
        indicate_(std::move(message));
    }
}

namespace {

// A confirmation of `request` with `info` (and the address given).
Bytes conf(const Bytes& request, std::uint32_t address, std::uint16_t info) {
    // Copying the request's header keeps its application, command and message number, by which the
    // host matches the confirmation to its request.
    Bytes m(request.begin(), request.begin() + capi::kHeader);
    m[5] = capi::kConf;
    put32(m, 8, address);
    append16(m, info);
    finish(m);
    return m;
}

// The confirmation of a request on no call, or on a call in a state that
// does not take it.
void refuse(const Bytes& request, bool no_call, std::vector<Bytes>& replies) {
    replies.push_back(
        conf(request, get32(request, 8), no_call ? kInfoIllegalIdentifier : kInfoIllegalState));
}

} // namespace

// While this runs, replying_ points at the caller's list and send_up() appends there. Handlers
// therefore push their confirmation before they do anything that raises an indication. The pointer
// is cleared before returning because the list belongs to the caller.
bool Calls::take(const Bytes& m, std::vector<Bytes>& replies) {
    replying_ = &replies;
    const bool taken = take_message(m, replies);
    // Still inside the reply window, so a channel change caused by the request is listed behind
    // its confirmation.
    tell_channels();
    replying_ = nullptr;
    return taken;
}

// Needs a complete header, since the command, subcommand and address are read before anything is
// tested. True means the message was dealt with here, even if it was refused; false means it was
// not one of these and nothing was added to the replies.
bool Calls::take_message(const Bytes& m, std::vector<Bytes>& replies) {
    const std::uint8_t command = m[4];
    const std::uint8_t sub = m[5];
    const std::uint32_t address = get32(m, 8);
    Call* call = call_of(address);
    if (sub == capi::kReq) {
        switch (command) {
        case capi::kConnect:
            connect_req(m, replies);
            return true;
        case capi::kDisconnect:
            disconnect_req(m, replies);
            return true;
        case capi::kAlert:
            // ALERTING goes out for an incoming call not yet answered. The state stays P-2, so
            // connect_resp() can still accept or reject the call. In other states the request is
            // confirmed without touching the line.
            if (call != nullptr && call->state == PlciState::P2) {
                terminal_.send(message(q931::Message::Alerting, call->reference, true));
            }
            replies.push_back(conf(m, address, call != nullptr ? 0 : kInfoIllegalIdentifier));
            return true;
        case capi::kInfo:
            replies.push_back(conf(m, address, 0));
            return true;
        case capi::kConnectB3:
            connect_b3_req(m, replies);
            return true;
        case capi::kDataB3:
            data_b3_req(m, replies);
            return true;
        case capi::kDisconnectB3:
            disconnect_b3_req(m, replies);
            return true;
        default:
            return false;
        }
    }
    if (sub == capi::kResp) {
        switch (command) {
        case capi::kConnect:
            connect_resp(m);
            return true;
        case capi::kConnectB3:
            connect_b3_resp(m);
            return true;
        case capi::kConnectActive:
        case capi::kConnectB3Active:
        case capi::kDisconnect:
        case capi::kDisconnectB3:
        case capi::kDataB3:
        case capi::kInfo:
            return true; // nothing waits for them
        default:
            return false;
        }
    }
    return false;
}

void Calls::connect_req(const Bytes& m, std::vector<Bytes>& replies) {
    // CIP, then called number, calling number, called and calling
    // subaddress, B protocol.
    const std::uint16_t cip = get16(m, 12);
    // Each struct begins where the one before ends, so the first missing one makes the rest
    // missing too. The called number and a readable protocol are required; if the message stops
    // earlier, the protocol falls back to its defaults.
    const auto called = struct_at(m, 14);
    const auto calling = called ? struct_at(m, called->end) : std::nullopt;
    const auto called_sub = calling ? struct_at(m, calling->end) : std::nullopt;
    const auto calling_sub = called_sub ? struct_at(m, called_sub->end) : std::nullopt;
    const auto protocol = calling_sub ? b_protocol_at(m, calling_sub->end) : BProtocol{};
    const std::uint32_t controller = get32(m, 8) & 0x7F;
    // All checks come before new_call(), so a refused request takes no slot. Its confirmation
    // carries the bare controller because there is no PLCI to name.
    if (!called || !protocol) {
        replies.push_back(conf(m, controller, 0x2007)); // illegal message parameter coding
        return;
    }
    if (protocol->b1 != B1::Hdlc && protocol->b1 != B1::Transparent) {
        replies.push_back(conf(m, controller, kInfoB1NotSupported));
        return;
    }
    if (protocol->b2 != B2::X75 && protocol->b2 != B2::Transparent) {
        replies.push_back(conf(m, controller, kInfoB2NotSupported));
        return;
    }
    if (protocol->b3 != 0) {
        replies.push_back(conf(m, controller, kInfoB3NotSupported));
        return;
    }
    Call* call = new_call();
    if (call == nullptr) {
        replies.push_back(conf(m, controller, kInfoNoPlci));
        return;
    }
    call->controller = controller;
    call->applid = get16(m, 2);
    call->ours = true;
    call->reference = next_reference_;
    // Runs through 1 to 127 and skips zero: 126 is followed by 127, and 127 % 127 + 1 gives 1.
    next_reference_ = static_cast<std::uint16_t>(next_reference_ % 127 + 1);
    call->protocol = *protocol;
    call->state = PlciState::P1;
    // Queued before SETUP is sent, so that the host learns the PLCI before any indication about
    // it.
    replies.push_back(conf(m, call->plci_address(), 0));
    std::vector<q931::Element> elements = {
        {q931::ie::kSendingComplete, {}},
        {q931::ie::kBearerCapability, bearer_of(cip)},
        {q931::ie::kChannelId, q931::channel_element(3, false)},
    };
    // The first two octets describe the number, so a struct needs more than two to hold a digit.
    // Otherwise the adapter's own number is used, if it has one.
    if (calling && calling->size > 2) {
        elements.push_back(
            {q931::ie::kCallingNumber, q931::number_element(0x01, digits_at(m, *calling, 2))});
    } else if (!number_.empty()) {
        elements.push_back({q931::ie::kCallingNumber, q931::number_element(0x01, number_)});
    }
    elements.push_back({q931::ie::kCalledNumber,
                        q931::number_element(0x01, digits_at(m, *called, called->size ? 1 : 0))});
    ++counters_.setups_out;
    terminal_.send(message(q931::Message::Setup, call->reference, false, std::move(elements)));
}

// Answers the CONNECT_IND from on_setup(). After an answer the call has left P-2 or is gone, so a
// second response to the same offer is counted as not handled.
void Calls::connect_resp(const Bytes& m) {
    Call* call = call_of(get32(m, 8));
    if (call == nullptr || call->state != PlciState::P2) {
        ++counters_.not_handled;
        return;
    }
    const std::uint16_t reject = get16(m, 12);
    if (reject == 1) {
        // Ignored: the call is left to the other terminals.
        calls_[call->index].reset();
        return;
    }
    // The offer went out with application 0; from here on the call belongs to the one that
    // answered.
    call->applid = get16(m, 2);
    if (reject != 0) {
        static constexpr std::uint8_t kCauses[] = {
            q931::cause::kNormalClearing, q931::cause::kUserBusy, q931::cause::kCallRejected};
        // Reject 2 picks normal clearing, 3 user busy, and 4 or more call rejected: 9 - 2 is 7,
        // held to index 2.
        const std::uint8_t cause = kCauses[std::min<std::size_t>(reject - 2, 2)];
        terminal_.send(message(q931::Message::ReleaseComplete, call->reference, true,
                               {{q931::ie::kCause, q931::cause_element(cause, 0)}}));
        end(*call, 0);
        return;
    }
    const auto protocol = b_protocol_at(m, 14);
    call->protocol = protocol.value_or(BProtocol{});
    // P-3 waits for the network's CONNECT ACKNOWLEDGE, upon which on_line_message() makes the call
    // active.
    call->state = PlciState::P3;
    std::vector<q931::Element> elements;
    if (call->channel != 0) {
        elements.push_back({q931::ie::kChannelId, q931::channel_element(call->channel, true)});
    }
    terminal_.send(message(q931::Message::Connect, call->reference, true, std::move(elements)));
}

void Calls::disconnect_req(const Bytes& m, std::vector<Bytes>& replies) {
    Call* call = call_of(get32(m, 8));
    if (call == nullptr || call->state == PlciState::P5 || call->state == PlciState::P4) {
        refuse(m, call == nullptr, replies);
        return;
    }
    // Confirmation first, then the end of the logical connection, then the clearing on the line.
    // The slot stays in use in P-4 until RELEASE or RELEASE COMPLETE arrives and end() sends the
    // DISCONNECT_IND.
    replies.push_back(conf(m, call->plci_address(), 0));
    if (call->ncci != NcciState::N0) {
        b3_gone(*call, 0);
    }
    call->state = PlciState::P4;
    // The flag tells whose reference it is: false for calls the adapter set up, as in its SETUP,
    // true for calls from the network.
    terminal_.disconnect(call->reference, !call->ours, q931::cause::kNormalClearing);
}

void Calls::connect_b3_req(const Bytes& m, std::vector<Bytes>& replies) {
    Call* call = call_of(get32(m, 8));
    if (call == nullptr || call->state != PlciState::PAct || call->ncci != NcciState::N0) {
        refuse(m, call == nullptr, replies);
        return;
    }
    // Set before establish(), because the link's callback takes a connect as the answer to this
    // request when it finds N-0.1.
    call->ncci = NcciState::N01;
    replies.push_back(conf(m, call->ncci_address(), 0));
    if (call->b && call->b->lapb) {
        call->b->lapb->establish();
    } else {
        b3_active(*call); // nothing on the B channel to set up
    }
}

void Calls::connect_b3_resp(const Bytes& m) {
    Call* call = call_of(get32(m, 8));
    if (call == nullptr || call->ncci != NcciState::N1) {
        ++counters_.not_handled;
        return;
    }
    // Any nonzero value rejects. The state is still N-1 while the link is released, so the link
    // callback stays quiet and b3_gone() sends the single indication.
    if (get16(m, 12) != 0) {
        if (call->b && call->b->lapb) {
            call->b->lapb->release();
        }
        b3_gone(*call, 0);
        return;
    }
    b3_active(*call);
}

void Calls::data_b3_req(const Bytes& m, std::vector<Bytes>& replies) {
    Call* call = call_of(get32(m, 8));
    const std::uint16_t length = get16(m, 16);
    const std::uint16_t handle = get16(m, 18);
    // Built up front because every outcome returns the host's handle, followed by the info word.
    Bytes c(m.begin(), m.begin() + capi::kHeader);
    c[5] = capi::kConf;
    append16(c, handle);
    if (call == nullptr || call->ncci != NcciState::NAct || !call->b) {
        append16(c, call == nullptr ? kInfoIllegalIdentifier : kInfoIllegalState);
        finish(c);
        replies.push_back(std::move(c));
        return;
    }
    // The declared length has to be present behind the 22 header octets, so 100 octets of data
    // need a message of at least 122.
    if (m.size() < kDataB3Header + length || length > kTransparentBlock) {
        append16(c, 0x300C); // data length not supported
        finish(c);
        replies.push_back(std::move(c));
        return;
    }
    const std::span<const std::uint8_t> data(m.data() + kDataB3Header, length);
    BLink& b = *call->b;
    // `mark` is the value `sent` must reach before the confirmation may go out. With 1000 octets
    // sent and 200 pending in the encoder it is 1200. Zero is reached from the start, so X.75 data
    // are confirmed at once.
    std::uint64_t mark = 0; // X.75: its window holds the host back
    if (b.protocol.b1 == B1::Transparent) {
        b.out.insert(b.out.end(), data.begin(), data.end());
        b.handed += length;
        mark = b.handed;
    } else if (b.lapb) {
        b.lapb->send(data);
    } else {
        b.encoder.frame(data);
        mark = b.sent + b.encoder.pending();
    }
    const std::size_t channel = call->channel;
    // The index is in range here: start_b() makes a BLink for channels 1 and 2, and its presence
    // was tested above. Entry 0 of frames_in counts the D channel messages.
    ++counters_.frames_out[channel];
    counters_.bytes_out[channel] += length;
    append16(c, 0);
    finish(c);
    if (mark <= b.sent) {
        replies.push_back(std::move(c));
    } else {
        b.waiting.push_back({std::move(c), mark});
    }
}

void Calls::disconnect_b3_req(const Bytes& m, std::vector<Bytes>& replies) {
    Call* call = call_of(get32(m, 8));
    if (call == nullptr || call->ncci == NcciState::N0 || call->ncci == NcciState::N4) {
        refuse(m, call == nullptr, replies);
        return;
    }
    replies.push_back(conf(m, call->ncci_address(), 0));
    // Leaves N-ACT before the release, or the link's callback could report the disconnect and
    // b3_gone() below would find nothing left to do.
    call->ncci = NcciState::N4;
    if (call->b && call->b->lapb && call->b->lapb->connected()) {
        call->b->lapb->release();
    }
    b3_gone(*call, 0);
}

// Offers a logical connection to the host, which answers through connect_b3_resp(). Reached from
// the link callback for X.75 and from active() for a transparent layer 2.
void Calls::offer_b3(Call& call) {
    call.ncci = NcciState::N1;
    Bytes ind = header(call, capi::kConnectB3, capi::kInd, true);
    ind.push_back(0); // NCPI
    finish(ind);
    send_up(std::move(ind));
}

void Calls::b3_active(Call& call) {
    // From here deliver() passes data up and data_b3_req() accepts it; in other states the one
    // drops them and the other refuses.
    call.ncci = NcciState::NAct;
    Bytes ind = header(call, capi::kConnectB3Active, capi::kInd, true);
    ind.push_back(0); // NCPI
    finish(ind);
    send_up(std::move(ind));
    Bytes layer2 = manufacturer_ind(call.applid, code::kLayer2Protocol);
    append32(layer2, static_cast<std::uint32_t>(call.protocol.b2));
    finish(layer2);
    send_up(std::move(layer2));
}

// Ends the logical connection and tells the host once; a repeated call finds N-0 and does nothing.
// The BLink stays, so a new connection can be set up on the same active call.
void Calls::b3_gone(Call& call, std::uint16_t reason) {
    if (call.ncci == NcciState::N0) {
        return;
    }
    call.ncci = NcciState::N0;
    Bytes ind = header(call, capi::kDisconnectB3, capi::kInd, true);
    append16(ind, reason);
    ind.push_back(0); // NCPI
    finish(ind);
    send_up(std::move(ind));
}

void Calls::active(Call& call) {
    call.state = PlciState::PAct;
    // Comes before the indications, so that the B channel side exists when the host answers with a
    // B3 request.
    start_b(call);
    Bytes ind = header(call, capi::kConnectActive, capi::kInd, false);
    ind.insert(ind.end(), {0, 0, 0}); // connected number, subaddress, LLC
    finish(ind);
    send_up(std::move(ind));
    if (!call.ours && call.protocol.b2 == B2::Transparent) {
        // No link to set up: the logical connection is offered at once to
        // the called side.
        offer_b3(call);
    }
}

// Without a named channel the call becomes active with no BLink, and data_b3_req() then refuses
// its data.
void Calls::start_b(Call& call) {
    if (call.channel == 1 || call.channel == 2) {
        call.b = std::make_unique<BLink>(*this, call, call.protocol, call.ours);
    }
}

// Destroys the call, so neither the reference nor a pointer to it may be used afterwards. The
// disconnect indication is built first because its header needs the application and address, and
// the index is copied for the same reason.
void Calls::end(Call& call, std::uint16_t reason) {
    b3_gone(call, 0);
    call.state = PlciState::P5;
    Bytes ind = header(call, capi::kDisconnect, capi::kInd, false);
    append16(ind, reason);
    finish(ind);
    const std::size_t index = call.index;
    calls_[index].reset();
    send_up(std::move(ind));
}

void Calls::on_message(std::uint8_t tei, const q931::Msg& msg) {
    on_line_message(tei, msg);
    tell_channels();
}

void Calls::on_line_message(std::uint8_t tei, const q931::Msg& msg) {
    using q931::Message;
    const auto type = static_cast<Message>(msg.type);
    ++counters_.frames_in[0];
    if (type == Message::Setup) {
        on_setup(msg);
        return;
    }
    // SETUP has been handled above, so broadcast is accepted for new calls and ignored for
    // messages on existing ones.
    if (tei == lapd::kTeiBroadcast) {
        return;
    }
    // The network flags the messages of a call the adapter set up.
    Call* call = call_of_reference(msg.call_reference, msg.from_destination);
    if (call == nullptr) {
        return;
    }
    // The first usable channel stays; later messages do not move the call. This has to precede the
    // switch, as active() builds the BLink from the channel.
    if (auto channel = q931::channel_of(msg); channel && *channel <= 2 && call->channel == 0) {
        call->channel = *channel;
    }
    switch (type) {
    case Message::Connect:
        if (call->ours && call->state == PlciState::P1) {
            active(*call);
        }
        return;
    case Message::ConnectAcknowledge:
        if (!call->ours && call->state == PlciState::P3) {
            active(*call);
        }
        return;
    case Message::Disconnect:
        call->cause = q931::cause_of(msg).value_or(0);
        if (call->ncci != NcciState::N0) {
            b3_gone(*call, 0);
        }
        // The call keeps its slot until RELEASE; meanwhile P-4 makes disconnect_req() refuse
        // another request.
        call->state = PlciState::P4;
        return;
    case Message::Release:
    case Message::ReleaseComplete: {
        // The cause from an earlier DISCONNECT takes precedence over the one in this message.
        // Cause 16 becomes 0x3480 | 0x10 = 0x3490; without a cause the reason is 0.
        const std::uint8_t cause = call->cause != 0 ? call->cause : q931::cause_of(msg).value_or(0);
        end(*call, cause != 0 ? static_cast<std::uint16_t>(kReasonCause | cause) : kReasonNone);
        return;
    }
    default:
        return;
    }
}

void Calls::on_setup(const q931::Msg& setup) {
    const auto* called = setup.find(q931::ie::kCalledNumber);
    // With a number configured, a SETUP that names no called number is passed over just like one
    // for another number.
    if (!number_.empty() && (called == nullptr || q931::digits_of(*called) != number_)) {
        return;
    }
    if (call_of_reference(setup.call_reference, false) != nullptr) {
        return; // a repeated SETUP
    }
    const std::uint16_t cip = cip_of(setup);
    // Bit 0 of the mask accepts every service, the other bits one CIP value each: CIP 4 tests
    // 0x11. The bound keeps the shift within 32 bits. After power() the mask is zero, so no call
    // passes until it is set again.
    if (cip >= 32 || (cip_mask_ & (1u << cip | 1u)) == 0) {
        return;
    }
    Call* call = new_call();
    // With all slots in use the SETUP gets no answer from here.
    if (call == nullptr) {
        return;
    }
    ++counters_.offers;
    call->controller = controller_;
    call->reference = setup.call_reference;
    call->ours = false;
    call->applid = 0;
    call->state = PlciState::P2;
    if (auto channel = q931::channel_of(setup); channel && *channel <= 2) {
        call->channel = *channel;
    }
    Bytes ind = header(*call, capi::kConnect, capi::kInd, false);
    append16(ind, cip);
    Octets number;
    if (called != nullptr) {
        // The element's contents go up unchanged, including the octets in front of the digits.
        number = called->contents;
    }
    append_struct(ind, number);
    const auto* calling = setup.find(q931::ie::kCallingNumber);
    Octets calling_number;
    if (calling != nullptr) {
        calling_number = calling->contents;
    }
    append_struct(ind, calling_number);
    ind.insert(ind.end(), {0, 0}); // called and calling party subaddress
    const auto* bc = setup.find(q931::ie::kBearerCapability);
    append_struct(ind, bc != nullptr ? bc->contents : Octets{});
    ind.insert(ind.end(), {0, 0, 0}); // LLC, HLC, additional information
    finish(ind);
    send_up(std::move(ind));
}

void Calls::on_b_block(BChannel channel, std::span<const std::uint8_t> octets) {
    // BChannel counts from zero, Call::channel from one.
    const std::uint8_t number = static_cast<std::uint8_t>(static_cast<std::size_t>(channel) + 1);
    Call* call = nullptr;
    for (auto& c : calls_) {
        if (c && c->channel == number && c->b) {
            call = c.get();
        }
    }
    if (call == nullptr) {
        return;
    }
    BLink& b = *call->b;
    // Looped at layer 1: the adapter hears its own last block instead of
    // the line, and nothing of it reaches the line.
    Bytes looped;
    if (loopback_) {
        looped = b.last_out;
        // The block heard has to be as long as the one it replaces, since the output below takes
        // its size from it; a shorter last block is filled with idle octets.
        looped.resize(octets.size(), kBIdle);
        octets = looped;
    }
    // One block out for each block in, so that the channel keeps its pace.
    Bytes out(octets.size(), kBIdle);
    if (b.protocol.b1 == B1::Transparent) {
        if (call->ncci == NcciState::NAct) {
            b.transparent_in.insert(b.transparent_in.end(), octets.begin(), octets.end());
            const std::int64_t now = kernel_.uptime();
            // Hands up at most one block per call, either when enough octets are collected or when
            // the time is up. What exceeds the block waits for the next round.
            if (b.transparent_in.size() >= kTransparentBlock || now >= b.transparent_due) {
                const std::size_t n = std::min(b.transparent_in.size(), kTransparentBlock);
                const Bytes block(b.transparent_in.begin(),
                                  b.transparent_in.begin() + static_cast<std::ptrdiff_t>(n));
                b.transparent_in.erase(b.transparent_in.begin(),
                                       b.transparent_in.begin() + static_cast<std::ptrdiff_t>(n));
                b.transparent_due = now + kTransparentMs * kMillisecond;
                deliver(*call, block);
            }
        }
        const std::size_t n = std::min(b.out.size(), out.size());
        std::copy_n(b.out.begin(), n, out.begin());
        b.out.erase(b.out.begin(), b.out.begin() + static_cast<std::ptrdiff_t>(n));
        // Counts the host's octets without the idle filler, so the marks of waiting confirmations
        // stay exact.
        b.sent += n;
        if (loopback_) {
            b.last_out = out;
        } else if (n != 0) {
            terminal_.send_b(channel, out);
        }
    } else {
        b.decoder.push(octets);
        if (!calls_[call->index] || calls_[call->index].get() != call) {
            return; // the call ended on what came in
        }
        if (b.lapb) {
            // Runs before the encoder is read, so that frames the link queues now can leave in
            // this same block.
            b.lapb->advance(kernel_.uptime());
        }
        b.sent += b.encoder.read(out);
        if (loopback_) {
            b.last_out = out;
        } else {
            terminal_.send_b(channel, out);
        }
    }
    while (!b.waiting.empty() && b.waiting.front().mark <= b.sent) {
        if (indicate_) {
            // Goes straight to the callback, as send_up() would replace the message number that
            // ties the confirmation to its request.
            indicate_(std::move(b.waiting.front().conf));
        }
        b.waiting.pop_front();
    }
}

void Calls::deliver(Call& call, std::span<const std::uint8_t> data) {
    if (call.ncci != NcciState::NAct || data.empty()) {
        return;
    }
    const std::size_t channel = call.channel;
    ++counters_.frames_in[channel];
    counters_.bytes_in[channel] += static_cast<std::uint32_t>(data.size());
    // Cuts the data into pieces of at most kTransparentBlock octets, each with its own indication;
    // one octet more than a block gives a second message with that single octet.
    for (std::size_t at = 0; at < data.size(); at += kTransparentBlock) {
        const std::size_t n = std::min(kTransparentBlock, data.size() - at);
        Bytes ind = header(call, capi::kDataB3, capi::kInd, true);
        append32(ind, 0); // Data: the data follow the message
        append16(ind, static_cast<std::uint16_t>(n));
        // send_up() stamps the same value as message number and then counts on, so each piece gets
        // a new handle.
        append16(ind, msgno_); // data handle
        append16(ind, 0);      // flags
        ind.insert(ind.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
        finish(ind);
        send_up(std::move(ind));
    }
}

} // namespace orva::models::ta
