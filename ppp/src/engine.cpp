#include "orva/ppp/engine.h"
#include "orva/ppp/multilink.h"

#include <nettle/md5.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>

namespace orva::ppp {

namespace {

constexpr std::uint8_t kConfigureRequest = 1;
constexpr std::uint8_t kConfigureAck = 2;
constexpr std::uint8_t kConfigureNak = 3;
constexpr std::uint8_t kConfigureReject = 4;
constexpr std::uint8_t kTerminateRequest = 5;
constexpr std::uint8_t kTerminateAck = 6;
constexpr std::uint8_t kCodeReject = 7;
constexpr std::uint8_t kProtocolReject = 8;
constexpr std::uint8_t kEchoRequest = 9;
constexpr std::uint8_t kEchoReply = 10;
constexpr std::uint8_t kDiscardRequest = 11;

constexpr std::uint8_t kOptMru = 1;
constexpr std::uint8_t kOptAccm = 2;
constexpr std::uint8_t kOptAuth = 3;
constexpr std::uint8_t kOptMagic = 5;
constexpr std::uint8_t kOptPfc = 7;
constexpr std::uint8_t kOptAcfc = 8;
constexpr std::uint8_t kOptMrru = 17;
constexpr std::uint8_t kOptShortSequence = 18;
constexpr std::uint8_t kOptEndpoint = 19;
constexpr std::uint8_t kOptLinkDiscriminator = 23;
constexpr std::uint8_t kOptIpAddress = 3;

constexpr std::uint8_t kChapMd5 = 5;

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(Octets& o, std::uint16_t v) {
    o.push_back(static_cast<std::uint8_t>(v >> 8));
    o.push_back(static_cast<std::uint8_t>(v));
}
void put32(Octets& o, std::uint32_t v) {
    put16(o, static_cast<std::uint16_t>(v >> 16));
    put16(o, static_cast<std::uint16_t>(v));
}
void option(Octets& o, std::uint8_t type, std::span<const std::uint8_t> value) {
    o.push_back(type);
    o.push_back(static_cast<std::uint8_t>(value.size() + 2));
    o.insert(o.end(), value.begin(), value.end());
}
Octets u16_value(std::uint16_t v) {
    Octets o;
    put16(o, v);
    return o;
}
Octets u32_value(std::uint32_t v) {
    Octets o;
    put32(o, v);
    return o;
}
Octets auth_value(Auth auth) {
    Octets o;
    if (auth == Auth::Pap) {
        put16(o, kProtocolPap);
    } else {
        put16(o, kProtocolChap);
        o.push_back(kChapMd5);
    }
    return o;
}

// The options of a list, each checked to lie within it; nullopt when one
// does not.
struct Option {
    std::uint8_t type;
    std::span<const std::uint8_t> whole; // type, length, value
    std::span<const std::uint8_t> value;
};
std::optional<std::vector<Option>> options_of(std::span<const std::uint8_t> list) {
    std::vector<Option> out;
    std::size_t at = 0;
    while (at < list.size()) {
        if (list.size() - at < 2 || list[at + 1] < 2 || list[at + 1] > list.size() - at) {
            return std::nullopt;
        }
        const std::size_t length = list[at + 1];
        out.push_back({list[at], list.subspan(at, length), list.subspan(at + 2, length - 2)});
        at += length;
    }
    return out;
}

// An endpoint discriminator's class and address lengths (RFC 1990 section
// 5.1.3): null, locally assigned, IPv4, IEEE 802.1, magic-number block and
// public switched network directory number.
bool good_endpoint(std::span<const std::uint8_t> value) {
    if (value.empty()) {
        return false;
    }
    const std::size_t n = value.size() - 1;
    switch (value[0]) {
    case 0:
        return n == 0;
    case 1:
        return n <= 20;
    case 2:
        return n == 4;
    case 3:
        return n == 6;
    case 4:
        return n > 0 && n <= 20 && n % 4 == 0;
    case 5:
        return n <= 15;
    default:
        return false;
    }
}

} // namespace

const char* state_name(State state) {
    switch (state) {
    case State::Initial:
        return "Initial";
    case State::Starting:
        return "Starting";
    case State::Closed:
        return "Closed";
    case State::Stopped:
        return "Stopped";
    case State::Closing:
        return "Closing";
    case State::Stopping:
        return "Stopping";
    case State::ReqSent:
        return "Req-Sent";
    case State::AckRcvd:
        return "Ack-Rcvd";
    case State::AckSent:
        return "Ack-Sent";
    case State::Opened:
        return "Opened";
    }
    return "?";
}

// ---------------------------------------------------------------- the automaton

namespace {

using S = State;
using E = Automaton::Event;
using enum Automaton::Action;

constexpr std::size_t kStates = static_cast<std::size_t>(S::Opened) + 1;
constexpr std::size_t kEvents = static_cast<std::size_t>(E::EchoOrDiscard) + 1;

constexpr std::size_t index(S state) {
    return static_cast<std::size_t>(state);
}
constexpr std::size_t index(E event) {
    return static_cast<std::size_t>(event);
}

// RFC 1661 section 4.6: the restart timer runs only while a Configure- or
// Terminate-Request waits for its answer.
constexpr bool timer_runs(S state) {
    return state == S::Closing || state == S::Stopping || state == S::ReqSent ||
           state == S::AckRcvd || state == S::AckSent;
}

// The cells RFC 1661's table leaves empty ("-"): the layer below does not
// come up or go down twice, no packet arrives while it is down, and a
// timer that does not run does not expire.
constexpr bool cannot_occur(S state, E event) {
    const bool below_down = state == S::Initial || state == S::Starting;
    switch (event) {
    case E::Up:
        return !below_down;
    case E::Down:
        return below_down;
    case E::Open:
    case E::Close:
        return false;
    case E::TimeoutRetry:
    case E::TimeoutLast:
        return !timer_runs(state);
    default:
        return below_down;
    }
}

// The actions of one cell, in the order they run.
struct Actions {
    std::array<Automaton::Action, 4> list{};
    std::size_t count = 0;
    constexpr Actions() = default;
    constexpr Actions(std::initializer_list<Automaton::Action> actions) {
        for (Automaton::Action a : actions) {
            list[count++] = a;
        }
    }
    constexpr const Automaton::Action* begin() const { return list.data(); }
    constexpr const Automaton::Action* end() const { return list.data() + count; }
};

struct Row {
    S state;
    E event;
    Actions actions;
    S next;
};

// RFC 1661 section 4.1's state transition table, a row a cell, by event
// and then by state. Where this engine departs from the RFC's cell, it
// says so: an Open in Stopped or Opened does not restart the link, a
// Configure-Request or Terminate-Ack in Opened begins a new count of
// Configure-Requests, and an Echo-Request or Discard-Request is answered
// by the engine itself.
constexpr Row kRows[] = {
    {S::Initial, E::Up, {}, S::Closed},
    {S::Starting, E::Up, {irc, scr}, S::ReqSent},

    {S::Closed, E::Down, {}, S::Initial},
    {S::Stopped, E::Down, {tls}, S::Starting},
    {S::Closing, E::Down, {}, S::Initial},
    {S::Stopping, E::Down, {}, S::Starting},
    {S::ReqSent, E::Down, {}, S::Starting},
    {S::AckRcvd, E::Down, {}, S::Starting},
    {S::AckSent, E::Down, {}, S::Starting},
    {S::Opened, E::Down, {tld}, S::Starting},

    {S::Initial, E::Open, {tls}, S::Starting},
    {S::Starting, E::Open, {}, S::Starting},
    {S::Closed, E::Open, {irc, scr}, S::ReqSent},
    {S::Stopped, E::Open, {}, S::Stopped},
    {S::Closing, E::Open, {}, S::Stopping},
    {S::Stopping, E::Open, {}, S::Stopping},
    {S::ReqSent, E::Open, {}, S::ReqSent},
    {S::AckRcvd, E::Open, {}, S::AckRcvd},
    {S::AckSent, E::Open, {}, S::AckSent},
    {S::Opened, E::Open, {}, S::Opened},

    {S::Initial, E::Close, {}, S::Initial},
    {S::Starting, E::Close, {tlf}, S::Initial},
    {S::Closed, E::Close, {}, S::Closed},
    {S::Stopped, E::Close, {}, S::Closed},
    {S::Closing, E::Close, {}, S::Closing},
    {S::Stopping, E::Close, {}, S::Closing},
    {S::ReqSent, E::Close, {irc, str}, S::Closing},
    {S::AckRcvd, E::Close, {irc, str}, S::Closing},
    {S::AckSent, E::Close, {irc, str}, S::Closing},
    {S::Opened, E::Close, {tld, irc, str}, S::Closing},

    {S::Closing, E::TimeoutRetry, {str}, S::Closing},
    {S::Stopping, E::TimeoutRetry, {str}, S::Stopping},
    {S::ReqSent, E::TimeoutRetry, {scr}, S::ReqSent},
    {S::AckRcvd, E::TimeoutRetry, {scr}, S::ReqSent},
    {S::AckSent, E::TimeoutRetry, {scr}, S::AckSent},

    {S::Closing, E::TimeoutLast, {tlf}, S::Closed},
    {S::Stopping, E::TimeoutLast, {tlf}, S::Stopped},
    {S::ReqSent, E::TimeoutLast, {tlf}, S::Stopped},
    {S::AckRcvd, E::TimeoutLast, {tlf}, S::Stopped},
    {S::AckSent, E::TimeoutLast, {tlf}, S::Stopped},

    {S::Closed, E::GoodRequest, {sta}, S::Closed},
    {S::Stopped, E::GoodRequest, {irc, scr, sca}, S::AckSent},
    {S::Closing, E::GoodRequest, {}, S::Closing},
    {S::Stopping, E::GoodRequest, {}, S::Stopping},
    {S::ReqSent, E::GoodRequest, {sca}, S::AckSent},
    {S::AckRcvd, E::GoodRequest, {sca, tlu}, S::Opened},
    {S::AckSent, E::GoodRequest, {sca}, S::AckSent},
    {S::Opened, E::GoodRequest, {tld, irc, scr, sca}, S::AckSent},

    {S::Closed, E::BadRequest, {sta}, S::Closed},
    {S::Stopped, E::BadRequest, {irc, scr, scn}, S::ReqSent},
    {S::Closing, E::BadRequest, {}, S::Closing},
    {S::Stopping, E::BadRequest, {}, S::Stopping},
    {S::ReqSent, E::BadRequest, {scn}, S::ReqSent},
    {S::AckRcvd, E::BadRequest, {scn}, S::AckRcvd},
    {S::AckSent, E::BadRequest, {scn}, S::ReqSent},
    {S::Opened, E::BadRequest, {tld, irc, scr, scn}, S::ReqSent},

    {S::Closed, E::Ack, {sta}, S::Closed},
    {S::Stopped, E::Ack, {sta}, S::Stopped},
    {S::Closing, E::Ack, {}, S::Closing},
    {S::Stopping, E::Ack, {}, S::Stopping},
    {S::ReqSent, E::Ack, {irc}, S::AckRcvd},
    {S::AckRcvd, E::Ack, {scr}, S::ReqSent},
    {S::AckSent, E::Ack, {irc, tlu}, S::Opened},
    {S::Opened, E::Ack, {tld, scr}, S::ReqSent},

    {S::Closed, E::Nak, {sta}, S::Closed},
    {S::Stopped, E::Nak, {sta}, S::Stopped},
    {S::Closing, E::Nak, {}, S::Closing},
    {S::Stopping, E::Nak, {}, S::Stopping},
    {S::ReqSent, E::Nak, {irc, scr}, S::ReqSent},
    {S::AckRcvd, E::Nak, {scr}, S::ReqSent},
    {S::AckSent, E::Nak, {irc, scr}, S::AckSent},
    {S::Opened, E::Nak, {tld, scr}, S::ReqSent},

    {S::Closed, E::TermRequest, {sta}, S::Closed},
    {S::Stopped, E::TermRequest, {sta}, S::Stopped},
    {S::Closing, E::TermRequest, {sta}, S::Closing},
    {S::Stopping, E::TermRequest, {sta}, S::Stopping},
    {S::ReqSent, E::TermRequest, {sta}, S::ReqSent},
    {S::AckRcvd, E::TermRequest, {sta}, S::ReqSent},
    {S::AckSent, E::TermRequest, {sta}, S::ReqSent},
    {S::Opened, E::TermRequest, {tld, zrc, sta}, S::Stopping},

    {S::Closed, E::TermAck, {}, S::Closed},
    {S::Stopped, E::TermAck, {}, S::Stopped},
    {S::Closing, E::TermAck, {tlf}, S::Closed},
    {S::Stopping, E::TermAck, {tlf}, S::Stopped},
    {S::ReqSent, E::TermAck, {}, S::ReqSent},
    {S::AckRcvd, E::TermAck, {}, S::ReqSent},
    {S::AckSent, E::TermAck, {}, S::AckSent},
    {S::Opened, E::TermAck, {tld, irc, scr}, S::ReqSent},

    {S::Closed, E::UnknownCode, {scj}, S::Closed},
    {S::Stopped, E::UnknownCode, {scj}, S::Stopped},
    {S::Closing, E::UnknownCode, {scj}, S::Closing},
    {S::Stopping, E::UnknownCode, {scj}, S::Stopping},
    {S::ReqSent, E::UnknownCode, {scj}, S::ReqSent},
    {S::AckRcvd, E::UnknownCode, {scj}, S::AckRcvd},
    {S::AckSent, E::UnknownCode, {scj}, S::AckSent},
    {S::Opened, E::UnknownCode, {scj}, S::Opened},

    {S::Closed, E::RejectOk, {}, S::Closed},
    {S::Stopped, E::RejectOk, {}, S::Stopped},
    {S::Closing, E::RejectOk, {}, S::Closing},
    {S::Stopping, E::RejectOk, {}, S::Stopping},
    {S::ReqSent, E::RejectOk, {}, S::ReqSent},
    {S::AckRcvd, E::RejectOk, {}, S::ReqSent},
    {S::AckSent, E::RejectOk, {}, S::AckSent},
    {S::Opened, E::RejectOk, {}, S::Opened},

    {S::Closed, E::RejectFatal, {tlf}, S::Closed},
    {S::Stopped, E::RejectFatal, {tlf}, S::Stopped},
    {S::Closing, E::RejectFatal, {tlf}, S::Closed},
    {S::Stopping, E::RejectFatal, {tlf}, S::Stopped},
    {S::ReqSent, E::RejectFatal, {tlf}, S::Stopped},
    {S::AckRcvd, E::RejectFatal, {tlf}, S::Stopped},
    {S::AckSent, E::RejectFatal, {tlf}, S::Stopped},
    {S::Opened, E::RejectFatal, {tld, irc, str}, S::Stopping},

    {S::Closed, E::EchoOrDiscard, {}, S::Closed},
    {S::Stopped, E::EchoOrDiscard, {}, S::Stopped},
    {S::Closing, E::EchoOrDiscard, {}, S::Closing},
    {S::Stopping, E::EchoOrDiscard, {}, S::Stopping},
    {S::ReqSent, E::EchoOrDiscard, {}, S::ReqSent},
    {S::AckRcvd, E::EchoOrDiscard, {}, S::AckRcvd},
    {S::AckSent, E::EchoOrDiscard, {}, S::AckSent},
    {S::Opened, E::EchoOrDiscard, {}, S::Opened},
};

struct Cell {
    const Row* row = nullptr; // null where the event cannot occur
};
using Table = std::array<std::array<Cell, kEvents>, kStates>;

// The rows as the dense table. A row for a cell that already has one, for
// a cell that cannot occur, or one that leaves a cell of a possible event
// empty stops the build; so does This-Layer-Up anywhere but last on the
// way into Opened.
constexpr Table build_table() {
    Table table{};
    for (const Row& row : kRows) {
        Cell& cell = table[index(row.state)][index(row.event)];
        if (cell.row != nullptr || cannot_occur(row.state, row.event)) {
            throw "a cell twice, or a cell of an event that cannot occur";
        }
        for (std::size_t i = 0; i < row.actions.count; ++i) {
            if (row.actions.list[i] == tlu &&
                (i + 1 != row.actions.count || row.next != S::Opened)) {
                throw "This-Layer-Up not last on the way into Opened";
            }
        }
        cell.row = &row;
    }
    for (std::size_t s = 0; s < kStates; ++s) {
        for (std::size_t e = 0; e < kEvents; ++e) {
            if (table[s][e].row == nullptr && !cannot_occur(static_cast<S>(s), static_cast<E>(e))) {
                throw "an event that can occur has no cell";
            }
        }
    }
    return table;
}
constexpr Table kTable = build_table();

} // namespace

Automaton::Automaton(Engine& engine, std::uint16_t protocol)
    : engine_(engine), protocol_(protocol) {}

std::int64_t Automaton::restart() const {
    return engine_.config().restart;
}

void Automaton::send_configure(std::int64_t now) {
    --counter_;
    request_id_ = next_id_++;
    const Octets options = build_request ? build_request() : Octets{};
    engine_.send_control(protocol_, kConfigureRequest, request_id_, options);
    arm(now);
}

void Automaton::send_terminate(std::int64_t now) {
    --counter_;
    terminate_id_ = next_id_++;
    engine_.send_control(protocol_, kTerminateRequest, terminate_id_, {});
    arm(now);
}

void Automaton::send_terminate_ack() {
    if (engine_.config().silent_to_terminate) {
        return;
    }
    engine_.send_control(protocol_, kTerminateAck, rx_id, {});
}

void Automaton::send_reply() {
    engine_.send_control(protocol_, reply_code, rx_id, reply);
}

void Automaton::send_code_reject() {
    engine_.send_control(protocol_, kCodeReject, next_id_++, reply);
}

void Automaton::advance(std::int64_t now) {
    if (deadline_ < 0 || now < deadline_) {
        return;
    }
    deadline_ = -1;
    event(counter_ > 0 ? Event::TimeoutRetry : Event::TimeoutLast, now);
}

void Automaton::new_state(State next) {
    if (!timer_runs(next)) {
        stop_timer();
    }
    state_ = next;
}

void Automaton::perform(Action action, State next, std::int64_t now) {
    auto call = [](const std::function<void()>& f) {
        if (f) {
            f();
        }
    };
    switch (action) {
    case tlu:
        // What the layer above starts finds this layer open.
        new_state(next);
        call(this_layer_up);
        break;
    case tld:
        call(this_layer_down);
        break;
    case tls:
        call(this_layer_started);
        break;
    case tlf:
        call(this_layer_finished);
        break;
    case irc:
        // The count is of Terminate-Requests on the way to Closing or
        // Stopping, of Configure-Requests otherwise.
        counter_ = next == S::Closing || next == S::Stopping ? engine_.config().max_terminate
                                                             : engine_.config().max_configure;
        break;
    case zrc:
        // One restart period for the other end to see the Terminate-Ack.
        counter_ = 0;
        arm(now);
        break;
    case scr:
        send_configure(now);
        break;
    case sca:
    case scn:
        // The judge of the Configure-Request has built the Ack, Nak or
        // Reject.
        send_reply();
        break;
    case str:
        send_terminate(now);
        break;
    case sta:
        send_terminate_ack();
        break;
    case scj:
        send_code_reject();
        break;
    }
}

void Automaton::event(Event e, std::int64_t now) {
    const Row* row = kTable[index(state_)][index(e)].row;
    if (row == nullptr) {
        return;
    }
    for (Action action : row->actions) {
        perform(action, row->next, now);
    }
    new_state(row->next);
}

// ---------------------------------------------------------------- the engine

Engine::Engine(Config config, Send send, Router* router)
    : config_(std::move(config)), send_(std::move(send)), router_(router),
      lcp_(*this, kProtocolLcp), ipcp_(*this, kProtocolIpcp),
      random_state_(config_.seed * 0x9E3779B97F4A7C15ull + 1) {
    magic_ = random32() | 1;
    ask_magic_ = config_.magic;
    ask_accm_ = config_.accm.has_value();
    ask_pfc_ = config_.pfc;
    ask_acfc_ = config_.acfc;
    ask_extra_ = config_.extra_option.has_value();
    if (config_.authenticate != Auth::None) {
        ask_auth_ = config_.authenticate;
    }
    if (config_.multilink) {
        ask_mrru_ = true;
        mrru_ = config_.multilink->mrru;
        ask_short_ = config_.multilink->short_sequence;
        ask_endpoint_ = config_.multilink->endpoint.has_value();
        ask_ld_ = config_.multilink->link_discriminator.has_value();
    }
    address_ = config_.address;
    lcp_.build_request = [this] { return lcp_request(); };
    lcp_.this_layer_up = [this] { lcp_up(); };
    lcp_.this_layer_down = [this] { lcp_down(); };
    ipcp_.build_request = [this] { return ipcp_request(); };
    ipcp_.this_layer_up = [this] {
        if (config_.ccp && !ccp_sent_) {
            ccp_sent_ = true;
            send_control(kProtocolCcp, kConfigureRequest, 1, {});
        }
    };
}

Engine::~Engine() {
    if (router_ != nullptr) {
        router_->leave(*this);
    }
}

std::uint32_t Engine::random32() {
    random_state_ ^= random_state_ << 13;
    random_state_ ^= random_state_ >> 7;
    random_state_ ^= random_state_ << 17;
    return static_cast<std::uint32_t>(random_state_ >> 16);
}

void Engine::up(std::int64_t now) {
    now_ = now;
    lcp_.event(Automaton::Event::Open, now);
    lcp_.event(Automaton::Event::Up, now);
}

void Engine::down(std::int64_t now) {
    now_ = now;
    lcp_.event(Automaton::Event::Down, now);
}

void Engine::close(std::int64_t now) {
    now_ = now;
    lcp_.event(Automaton::Event::Close, now);
}

void Engine::advance(std::int64_t now) {
    now_ = now;
    if (router_ != nullptr) {
        router_->advance(*this, now);
    }
    lcp_.advance(now);
    ipcp_.advance(now);
    if (auth_deadline_ >= 0 && now >= auth_deadline_) {
        auth_deadline_ = -1;
        if (++auth_tries_ >= config_.max_configure) {
            auth_failed_ = true;
            lcp_.event(Automaton::Event::Close, now);
            return;
        }
        if (peer_wants_ == Auth::Pap && !we_authenticated_) {
            send_pap_request();
        }
        if (we_want_ == Auth::Chap && !peer_authenticated_) {
            send_chap_challenge();
        }
    }
}

void Engine::note(bool sent, std::uint16_t protocol, std::span<const std::uint8_t> packet) {
    Record r;
    r.at = now_;
    r.sent = sent;
    r.protocol = protocol;
    r.code = packet.size() > 0 ? packet[0] : 0;
    r.id = packet.size() > 1 ? packet[1] : 0;
    const bool configure = protocol != kProtocolPap && protocol != kProtocolChap &&
                           r.code >= kConfigureRequest && r.code <= kConfigureReject;
    if (configure && packet.size() >= 4) {
        if (auto list = options_of(packet.subspan(4))) {
            for (const Option& o : *list) {
                r.options.push_back(o.type);
            }
        }
    }
    transcript_.push_back(std::move(r));
}

void Engine::send_control(std::uint16_t protocol, std::uint8_t code, std::uint8_t id,
                          std::span<const std::uint8_t> data) {
    Octets frame{0xFF, 0x03};
    put16(frame, protocol);
    frame.push_back(code);
    frame.push_back(id);
    put16(frame, static_cast<std::uint16_t>(data.size() + 4));
    frame.insert(frame.end(), data.begin(), data.end());
    note(true, protocol, std::span(frame).subspan(4));
    if (protocol == kProtocolIpcp || protocol == kProtocolCcp) {
        send_network(std::move(frame));
        return;
    }
    ++counters_.frames_out;
    send_(frame);
}

void Engine::send_frame(std::span<const std::uint8_t> frame) {
    ++counters_.frames_out;
    send_(frame);
}

void Engine::send_network(Octets frame) {
    if (router_ != nullptr && router_->send(*this, frame)) {
        return;
    }
    ++counters_.frames_out;
    send_(frame);
}

void Engine::receive(std::span<const std::uint8_t> frame, std::int64_t now) {
    now_ = now;
    ++counters_.frames_in;
    std::span<const std::uint8_t> f = frame;
    if (f.size() >= 2 && f[0] == 0xFF && f[1] == 0x03) {
        f = f.subspan(2);
    }
    if (f.empty()) {
        ++counters_.malformed;
        return;
    }
    std::uint16_t protocol = 0;
    if ((f[0] & 1) != 0) {
        protocol = f[0];
        f = f.subspan(1);
    } else {
        if (f.size() < 2 || (f[1] & 1) == 0) {
            ++counters_.malformed;
            return;
        }
        protocol = be16(f.data());
        f = f.subspan(2);
    }
    if (router_ != nullptr) {
        // On a link of a bundle, fragments go to the bundle and the network
        // phase's frames to the bundle's first link.
        if (protocol == kProtocolMultilink && multilink_ && router_->bundle_of(*this) != nullptr) {
            router_->fragment(*this, f);
            return;
        }
        const bool network =
            protocol == kProtocolIp || protocol == kProtocolIpcp || protocol == kProtocolCcp;
        Engine* owner = network ? router_->owner_of(*this) : nullptr;
        if (owner != nullptr && owner != this) {
            owner->receive(frame, now);
            return;
        }
    }
    if (protocol == kProtocolIp) {
        if (!network_open()) {
            return;
        }
        ++counters_.datagrams_in;
        datagrams_.emplace_back(f.begin(), f.end());
        if (config_.echo) {
            send_datagram(f);
        }
        return;
    }
    const bool control = protocol == kProtocolLcp || protocol == kProtocolIpcp ||
                         protocol == kProtocolPap || protocol == kProtocolChap ||
                         (protocol == kProtocolCbcp && config_.cbcp);
    if (!control) {
        // Any other protocol is refused while LCP is opened.
        if (lcp_.state() == State::Opened) {
            Octets reject;
            put16(reject, protocol);
            const std::size_t room = peer_mru_ > 10 ? peer_mru_ - 10 : 0;
            reject.insert(reject.end(), f.begin(),
                          f.begin() + static_cast<std::ptrdiff_t>(std::min(room, f.size())));
            ++counters_.protocol_rejects;
            send_control(kProtocolLcp, kProtocolReject, echo_id_++, reject);
        }
        return;
    }
    if (f.size() < 4) {
        ++counters_.malformed;
        return;
    }
    const std::uint16_t length = be16(f.data() + 2);
    if (length < 4 || length > f.size()) {
        ++counters_.malformed;
        return;
    }
    const auto packet = f.first(length); // padding after the length is dropped
    note(false, protocol, packet);
    const std::uint8_t code = packet[0];
    const std::uint8_t id = packet[1];
    const auto data = packet.subspan(4);
    switch (protocol) {
    case kProtocolLcp:
        lcp_packet(code, id, data);
        break;
    case kProtocolIpcp:
        if (lcp_.state() == State::Opened && auth_done_) {
            ipcp_packet(code, id, data);
        }
        break;
    case kProtocolPap:
        if (lcp_.state() == State::Opened) {
            pap_packet(code, id, data);
        }
        break;
    case kProtocolCbcp:
        if (lcp_.state() == State::Opened) {
            cbcp_packet(code, id, data);
        }
        break;
    default:
        if (lcp_.state() == State::Opened) {
            chap_packet(code, id, data);
        }
        break;
    }
}

// ---- option negotiation common to LCP and IPCP

void Engine::negotiate(Automaton& fsm, std::uint8_t code, std::uint8_t id,
                       std::span<const std::uint8_t> data) {
    const bool lcp = &fsm == &lcp_;
    using E = Automaton::Event;
    switch (code) {
    case kConfigureRequest: {
        fsm.rx_id = id;
        const bool good = lcp ? judge_lcp(data, fsm) : judge_ipcp(data, fsm);
        fsm.event(good ? E::GoodRequest : E::BadRequest, now_);
        break;
    }
    case kConfigureAck:
    case kConfigureNak:
    case kConfigureReject:
        if (id != fsm.request_id()) {
            return; // a stale answer
        }
        if (code == kConfigureAck) {
            if (lcp) {
                mrru_acked_ = ask_mrru_;
                receive_short_ = ask_mrru_ && ask_short_;
            }
            fsm.event(E::Ack, now_);
        } else {
            if (lcp) {
                lcp_nak_or_reject(code, data);
            } else {
                ipcp_nak_or_reject(code, data);
            }
            fsm.event(E::Nak, now_);
        }
        break;
    case kTerminateRequest:
        fsm.rx_id = id;
        fsm.event(E::TermRequest, now_);
        break;
    case kTerminateAck:
        fsm.event(E::TermAck, now_);
        break;
    case kCodeReject: {
        // Rejecting a code that negotiation needs is fatal.
        const bool fatal = !data.empty() && data[0] >= kConfigureRequest && data[0] <= kCodeReject;
        fsm.event(fatal ? E::RejectFatal : E::RejectOk, now_);
        break;
    }
    default: {
        const std::span<const std::uint8_t> packet(data.data() - 4, data.size() + 4);
        fsm.reply.assign(packet.begin(), packet.end());
        fsm.event(E::UnknownCode, now_);
        break;
    }
    }
}

// ---- LCP

Octets Engine::lcp_request() {
    Octets o;
    if (ask_mru_ && config_.mru != 1500) {
        option(o, kOptMru, u16_value(config_.mru));
    }
    if (ask_accm_) {
        option(o, kOptAccm, u32_value(*config_.accm));
    }
    if (ask_auth_) {
        option(o, kOptAuth, auth_value(*ask_auth_));
    }
    if (ask_magic_) {
        option(o, kOptMagic, u32_value(magic_));
    }
    if (ask_pfc_) {
        option(o, kOptPfc, {});
    }
    if (ask_acfc_) {
        option(o, kOptAcfc, {});
    }
    if (ask_mrru_) {
        option(o, kOptMrru, u16_value(mrru_));
        if (ask_short_) {
            option(o, kOptShortSequence, {});
        }
    }
    if (ask_endpoint_) {
        option(o, kOptEndpoint, *config_.multilink->endpoint);
    }
    if (ask_ld_) {
        option(o, kOptLinkDiscriminator, u16_value(*config_.multilink->link_discriminator));
    }
    if (ask_extra_ && config_.extra_option->size() >= 1) {
        const Octets& x = *config_.extra_option;
        option(o, x[0], std::span(x).subspan(1));
    }
    return o;
}

bool Engine::judge_lcp(std::span<const std::uint8_t> data, Automaton& fsm) {
    const auto list = options_of(data);
    Octets naks;
    Octets rejects;
    if (!list) {
        // A list that does not add up: reject it whole.
        fsm.reply.assign(data.begin(), data.end());
        fsm.reply_code = kConfigureReject;
        return false;
    }
    Auth wants = Auth::None;
    bool pfc = false;
    bool acfc = false;
    std::uint16_t mru = 1500;
    std::uint16_t mrru = 0;
    bool short_sequence = false;
    std::optional<Octets> endpoint;
    std::optional<std::uint16_t> ld;
    const bool multilink = config_.multilink.has_value();
    for (const Option& o : *list) {
        if (multilink && (o.type == kOptMrru || o.type == kOptShortSequence ||
                          o.type == kOptEndpoint || o.type == kOptLinkDiscriminator)) {
            bool good = false;
            if (o.type == kOptMrru && o.value.size() == 2) {
                good = true;
                mrru = be16(o.value.data());
                if (mrru < 128) {
                    option(naks, kOptMrru, u16_value(1500));
                }
            } else if (o.type == kOptShortSequence && o.value.empty()) {
                good = short_sequence = true;
            } else if (o.type == kOptEndpoint && good_endpoint(o.value)) {
                good = true;
                endpoint = Octets(o.value.begin(), o.value.end());
            } else if (o.type == kOptLinkDiscriminator && o.value.size() == 2) {
                good = true;
                ld = be16(o.value.data());
            }
            if (!good) {
                rejects.insert(rejects.end(), o.whole.begin(), o.whole.end());
            }
            continue;
        }
        switch (o.type) {
        case kOptMru:
            if (o.value.size() != 2) {
                rejects.insert(rejects.end(), o.whole.begin(), o.whole.end());
            } else if (be16(o.value.data()) < 128) {
                option(naks, kOptMru, u16_value(1500));
            } else {
                mru = be16(o.value.data());
            }
            break;
        case kOptAccm:
            if (o.value.size() != 4) {
                rejects.insert(rejects.end(), o.whole.begin(), o.whole.end());
            }
            break;
        case kOptAuth: {
            const bool pap = o.value.size() == 2 && be16(o.value.data()) == kProtocolPap;
            const bool chap = o.value.size() == 3 && be16(o.value.data()) == kProtocolChap &&
                              o.value[2] == kChapMd5;
            if (config_.user.empty()) {
                rejects.insert(rejects.end(), o.whole.begin(), o.whole.end());
            } else if (pap) {
                wants = Auth::Pap;
            } else if (chap) {
                wants = Auth::Chap;
            } else {
                option(naks, kOptAuth, auth_value(Auth::Chap));
            }
            break;
        }
        case kOptMagic:
            if (o.value.size() != 4) {
                rejects.insert(rejects.end(), o.whole.begin(), o.whole.end());
            } else if (ask_magic_ && be32(o.value.data()) == magic_) {
                // Our own number: the link may be looped back.
                ++counters_.loops;
                magic_ = random32() | 1;
                option(naks, kOptMagic, u32_value(random32() | 1));
            } else if (be32(o.value.data()) == 0) {
                option(naks, kOptMagic, u32_value(random32() | 1));
            }
            break;
        case kOptPfc:
        case kOptAcfc:
            if (!o.value.empty()) {
                rejects.insert(rejects.end(), o.whole.begin(), o.whole.end());
            } else {
                (o.type == kOptPfc ? pfc : acfc) = true;
            }
            break;
        default:
            rejects.insert(rejects.end(), o.whole.begin(), o.whole.end());
            break;
        }
    }
    if (!rejects.empty()) {
        fsm.reply = rejects;
        fsm.reply_code = kConfigureReject;
        return false;
    }
    if (!naks.empty()) {
        if (++fsm.failures >= config_.max_failure) {
            // Max-Failure: what would be Nak'ed is rejected instead.
            fsm.reply.clear();
            const auto nak_list = options_of(naks);
            for (const Option& o : *list) {
                for (const Option& n : *nak_list) {
                    if (n.type == o.type) {
                        fsm.reply.insert(fsm.reply.end(), o.whole.begin(), o.whole.end());
                    }
                }
            }
            fsm.reply_code = kConfigureReject;
            return false;
        }
        fsm.reply = naks;
        fsm.reply_code = kConfigureNak;
        return false;
    }
    fsm.failures = 0;
    fsm.reply.assign(data.begin(), data.end());
    fsm.reply_code = kConfigureAck;
    peer_wants_ = wants;
    send_pfc_ = pfc;
    send_acfc_ = acfc;
    peer_mru_ = mru;
    peer_mrru_ = mrru;
    send_short_ = mrru != 0 && short_sequence;
    peer_endpoint_ = endpoint;
    peer_ld_ = ld;
    return true;
}

void Engine::lcp_nak_or_reject(std::uint8_t code, std::span<const std::uint8_t> data) {
    const auto list = options_of(data);
    if (!list) {
        return;
    }
    for (const Option& o : *list) {
        const bool reject = code == kConfigureReject;
        switch (o.type) {
        case kOptMru:
            if (reject) {
                ask_mru_ = false;
            }
            break;
        case kOptAccm:
            if (reject) {
                ask_accm_ = false;
            }
            break;
        case kOptAuth:
            if (reject) {
                // An end that must authenticate the other cannot go on
                // without: it keeps asking, and LCP gives up in the end.
            } else if (o.value.size() >= 2) {
                const std::uint16_t p = be16(o.value.data());
                const Auth other = p == kProtocolPap ? Auth::Pap : Auth::Chap;
                if (config_.authenticate != Auth::None && other != *ask_auth_) {
                    ask_auth_ = other;
                }
            }
            break;
        case kOptMagic:
            if (reject) {
                ask_magic_ = false;
            } else {
                magic_ = random32() | 1;
            }
            break;
        case kOptPfc:
            ask_pfc_ = false;
            break;
        case kOptAcfc:
            ask_acfc_ = false;
            break;
        case kOptMrru:
            if (reject) {
                ask_mrru_ = false;
            } else if (o.value.size() == 2 && be16(o.value.data()) >= 128) {
                mrru_ = be16(o.value.data());
            }
            break;
        case kOptShortSequence:
            // Refused or not: long numbers then.
            ask_short_ = false;
            break;
        case kOptEndpoint:
            if (reject) {
                ask_endpoint_ = false;
            }
            break;
        case kOptLinkDiscriminator:
            if (reject) {
                ask_ld_ = false;
            }
            break;
        default:
            if (config_.extra_option && o.type == (*config_.extra_option)[0]) {
                ask_extra_ = false;
            }
            break;
        }
    }
}

void Engine::lcp_packet(std::uint8_t code, std::uint8_t id, std::span<const std::uint8_t> data) {
    switch (code) {
    case kProtocolReject: {
        if (data.size() < 2) {
            ++counters_.malformed;
            return;
        }
        const std::uint16_t rejected = be16(data.data());
        if (rejected == kProtocolCcp) {
            ++counters_.ccp_rejected;
        }
        if (rejected == kProtocolIpcp) {
            ipcp_.event(Automaton::Event::RejectFatal, now_);
        } else if (rejected == kProtocolLcp) {
            lcp_.event(Automaton::Event::RejectFatal, now_);
        } else {
            lcp_.event(Automaton::Event::RejectOk, now_);
        }
        return;
    }
    case kEchoRequest:
        if (lcp_.state() == State::Opened && data.size() >= 4) {
            Octets reply = u32_value(ask_magic_ ? magic_ : 0);
            reply.insert(reply.end(), data.begin() + 4, data.end());
            send_control(kProtocolLcp, kEchoReply, id, reply);
        }
        return;
    case kEchoReply:
        if (lcp_.state() == State::Opened) {
            if (data.size() >= 4 && ask_magic_ && be32(data.data()) == magic_) {
                ++counters_.loops;
            }
            ++counters_.echo_replies;
        }
        return;
    case kDiscardRequest:
        return;
    default:
        negotiate(lcp_, code, id, data);
        return;
    }
}

bool Engine::echo_request() {
    if (lcp_.state() != State::Opened) {
        return false;
    }
    send_control(kProtocolLcp, kEchoRequest, ++echo_id_, u32_value(ask_magic_ ? magic_ : 0));
    return true;
}

void Engine::lcp_up() {
    multilink_ = mrru_acked_ && peer_mrru_ != 0;
    peer_name_.clear();
    we_want_ = ask_auth_.value_or(Auth::None);
    we_authenticated_ = peer_wants_ == Auth::None;
    peer_authenticated_ = we_want_ == Auth::None;
    auth_done_ = false;
    auth_failed_ = false;
    auth_tries_ = 0;
    start_auth();
}

void Engine::lcp_down() {
    if (router_ != nullptr) {
        router_->leave(*this);
    }
    multilink_ = false;
    mrru_acked_ = false;
    auth_done_ = false;
    auth_deadline_ = -1;
    ipcp_.event(Automaton::Event::Down, now_);
    ipcp_.event(Automaton::Event::Close, now_);
}

// ---- authentication

void Engine::start_auth() {
    if (peer_wants_ == Auth::Pap && !we_authenticated_) {
        send_pap_request();
    }
    if (we_want_ == Auth::Chap && !peer_authenticated_) {
        send_chap_challenge();
    }
    if (we_authenticated_ && peer_authenticated_) {
        auth_succeeded_both();
    }
}

// The peer's credentials were judged: a refusal closes the link, an
// acceptance completes authentication once ours was accepted too.
void Engine::peer_judged(bool good) {
    if (!good) {
        auth_failed_ = true;
        lcp_.event(Automaton::Event::Close, now_);
        return;
    }
    if (!peer_authenticated_) {
        peer_authenticated_ = true;
        if (we_authenticated_) {
            auth_succeeded_both();
        }
    }
}

void Engine::auth_succeeded_both() {
    auth_done_ = true;
    auth_deadline_ = -1;
    if (config_.cbcp) {
        // Type 1: no callback.
        const std::uint8_t offer[] = {1, 2};
        send_control(kProtocolCbcp, 1, ++cbcp_id_, offer);
    }
    network_up();
}

void Engine::network_up() {
    // A link that joins a running bundle carries only its fragments.
    if (multilink_ && router_ != nullptr && !router_->join(*this)) {
        return;
    }
    ipcp_.event(Automaton::Event::Open, now_);
    ipcp_.event(Automaton::Event::Up, now_);
}

void Engine::cbcp_packet(std::uint8_t code, std::uint8_t id, std::span<const std::uint8_t> data) {
    if (code == 2 && id == cbcp_id_) { // Callback Response: acked as it came
        ++counters_.cbcp_responses;
        send_control(kProtocolCbcp, 3, id, data);
    }
}

void Engine::send_pap_request() {
    Octets o;
    const std::string secret = config_.wrong_secret ? config_.secret + "x" : config_.secret;
    o.push_back(static_cast<std::uint8_t>(config_.user.size()));
    o.insert(o.end(), config_.user.begin(), config_.user.end());
    o.push_back(static_cast<std::uint8_t>(secret.size()));
    o.insert(o.end(), secret.begin(), secret.end());
    send_control(kProtocolPap, 1, ++pap_id_, o);
    auth_deadline_ = now_ + config_.restart;
}

void Engine::send_chap_challenge() {
    challenge_.clear();
    for (int i = 0; i < 16; ++i) {
        challenge_.push_back(static_cast<std::uint8_t>(random32()));
    }
    Octets o;
    o.push_back(static_cast<std::uint8_t>(challenge_.size()));
    o.insert(o.end(), challenge_.begin(), challenge_.end());
    o.insert(o.end(), config_.name.begin(), config_.name.end());
    send_control(kProtocolChap, 1, ++chap_id_, o);
    auth_deadline_ = now_ + config_.restart;
}

void Engine::pap_packet(std::uint8_t code, std::uint8_t id, std::span<const std::uint8_t> data) {
    if (code == 1) { // Authenticate-Request
        if (we_want_ != Auth::Pap) {
            return;
        }
        bool good = false;
        if (!data.empty() && data[0] + 1u < data.size()) {
            const std::size_t user_size = data[0];
            const std::size_t pass_size = data[1 + user_size];
            if (2 + user_size + pass_size <= data.size()) {
                const std::string user(data.begin() + 1,
                                       data.begin() + 1 + static_cast<std::ptrdiff_t>(user_size));
                const std::string pass(data.begin() + 2 + static_cast<std::ptrdiff_t>(user_size),
                                       data.begin() + 2 +
                                           static_cast<std::ptrdiff_t>(user_size + pass_size));
                const auto found = config_.accounts.find(user);
                good = found != config_.accounts.end() && found->second == pass;
                if (good) {
                    peer_name_ = user;
                }
            }
        }
        const std::string message = good ? "welcome" : "refused";
        Octets o{static_cast<std::uint8_t>(message.size())};
        o.insert(o.end(), message.begin(), message.end());
        send_control(kProtocolPap, good ? 2 : 3, id, o);
        peer_judged(good);
        return;
    }
    if ((code == 2 || code == 3) && peer_wants_ == Auth::Pap && id == pap_id_ &&
        !we_authenticated_) {
        auth_deadline_ = -1;
        if (code == 3) {
            auth_failed_ = true;
            lcp_.event(Automaton::Event::Close, now_);
            return;
        }
        we_authenticated_ = true;
        if (peer_authenticated_) {
            auth_succeeded_both();
        }
    }
}

void Engine::chap_packet(std::uint8_t code, std::uint8_t id, std::span<const std::uint8_t> data) {
    switch (code) {
    case 1: { // Challenge
        if (peer_wants_ != Auth::Chap || data.empty() || data[0] + 1u > data.size()) {
            return;
        }
        const std::string secret = config_.wrong_secret ? config_.secret + "x" : config_.secret;
        const Octets value = chap_md5(id, secret, data.subspan(1, data[0]));
        Octets o{static_cast<std::uint8_t>(value.size())};
        o.insert(o.end(), value.begin(), value.end());
        o.insert(o.end(), config_.user.begin(), config_.user.end());
        send_control(kProtocolChap, 2, id, o);
        return;
    }
    case 2: { // Response
        if (we_want_ != Auth::Chap || id != chap_id_ || data.empty() ||
            data[0] + 1u > data.size()) {
            return;
        }
        const std::string name(data.begin() + 1 + data[0], data.end());
        const auto found = config_.accounts.find(name);
        bool good = false;
        if (found != config_.accounts.end() && data[0] == 16) {
            const Octets expected = chap_md5(id, found->second, challenge_);
            good = std::equal(expected.begin(), expected.end(), data.begin() + 1);
            if (good) {
                peer_name_ = name;
            }
        }
        const std::string message = good ? "welcome" : "refused";
        send_control(
            kProtocolChap, good ? 3 : 4, id,
            std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
        auth_deadline_ = -1;
        peer_judged(good);
        return;
    }
    case 3: // Success
    case 4: // Failure
        if (peer_wants_ != Auth::Chap || we_authenticated_) {
            return;
        }
        if (code == 4) {
            auth_failed_ = true;
            lcp_.event(Automaton::Event::Close, now_);
            return;
        }
        we_authenticated_ = true;
        if (peer_authenticated_) {
            auth_succeeded_both();
        }
        return;
    default:
        return;
    }
}

Octets chap_md5(std::uint8_t id, std::string_view secret, std::span<const std::uint8_t> challenge) {
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, 1, &id);
    md5_update(&ctx, secret.size(), reinterpret_cast<const std::uint8_t*>(secret.data()));
    md5_update(&ctx, challenge.size(), challenge.data());
    Octets digest(MD5_DIGEST_SIZE);
    md5_digest(&ctx, digest.size(), digest.data());
    return digest;
}

// ---- IPCP

Octets Engine::ipcp_request() {
    Octets o;
    if (ask_address_) {
        option(o, kOptIpAddress, u32_value(address_));
    }
    return o;
}

bool Engine::judge_ipcp(std::span<const std::uint8_t> data, Automaton& fsm) {
    const auto list = options_of(data);
    if (!list) {
        fsm.reply.assign(data.begin(), data.end());
        fsm.reply_code = kConfigureReject;
        return false;
    }
    Octets naks;
    Octets rejects;
    std::uint32_t address = 0;
    for (const Option& o : *list) {
        if (o.type == kOptIpAddress && o.value.size() == 4) {
            address = be32(o.value.data());
            if (address == 0) {
                if (config_.peer_address == 0) {
                    rejects.insert(rejects.end(), o.whole.begin(), o.whole.end());
                } else {
                    option(naks, kOptIpAddress, u32_value(config_.peer_address));
                }
            }
        } else {
            rejects.insert(rejects.end(), o.whole.begin(), o.whole.end());
        }
    }
    if (!rejects.empty()) {
        fsm.reply = rejects;
        fsm.reply_code = kConfigureReject;
        return false;
    }
    if (!naks.empty()) {
        fsm.reply = naks;
        fsm.reply_code = kConfigureNak;
        return false;
    }
    peer_address_ = address;
    fsm.reply.assign(data.begin(), data.end());
    fsm.reply_code = kConfigureAck;
    return true;
}

void Engine::ipcp_nak_or_reject(std::uint8_t code, std::span<const std::uint8_t> data) {
    const auto list = options_of(data);
    if (!list) {
        return;
    }
    for (const Option& o : *list) {
        if (o.type != kOptIpAddress) {
            continue;
        }
        if (code == kConfigureReject) {
            ask_address_ = false;
        } else if (o.value.size() == 4) {
            address_ = be32(o.value.data());
        }
    }
}

void Engine::ipcp_packet(std::uint8_t code, std::uint8_t id, std::span<const std::uint8_t> data) {
    negotiate(ipcp_, code, id, data);
}

bool Engine::send_datagram(std::span<const std::uint8_t> datagram) {
    const bool bundled = router_ != nullptr && router_->bundle_of(*this) != nullptr;
    if (!network_open() || datagram.size() > (bundled ? peer_mrru_ : peer_mru_)) {
        return false;
    }
    Octets frame;
    if (!send_acfc_) {
        frame = {0xFF, 0x03};
    }
    if (send_pfc_) {
        frame.push_back(static_cast<std::uint8_t>(kProtocolIp));
    } else {
        put16(frame, kProtocolIp);
    }
    frame.insert(frame.end(), datagram.begin(), datagram.end());
    ++counters_.datagrams_out;
    send_network(std::move(frame));
    return true;
}

// ---------------------------------------------------------------- datagrams

Octets datagram(std::uint32_t number, std::size_t size, std::uint32_t source,
                std::uint32_t destination) {
    size = std::max<std::size_t>(size, 24);
    Octets d(size, 0);
    d[0] = 0x45;
    d[2] = static_cast<std::uint8_t>(size >> 8);
    d[3] = static_cast<std::uint8_t>(size);
    d[4] = static_cast<std::uint8_t>(number >> 8);
    d[5] = static_cast<std::uint8_t>(number);
    d[8] = 64;
    d[9] = 253;
    for (int i = 0; i < 4; ++i) {
        d[12 + i] = static_cast<std::uint8_t>(source >> (24 - 8 * i));
        d[16 + i] = static_cast<std::uint8_t>(destination >> (24 - 8 * i));
    }
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) {
        sum += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = ~sum & 0xFFFF;
    d[10] = static_cast<std::uint8_t>(sum >> 8);
    d[11] = static_cast<std::uint8_t>(sum);
    for (int i = 0; i < 4; ++i) {
        d[20 + i] = static_cast<std::uint8_t>(number >> (24 - 8 * i));
    }
    for (std::size_t i = 24; i < size; ++i) {
        d[i] = static_cast<std::uint8_t>(number * 31 + i);
    }
    return d;
}

std::optional<std::uint32_t> datagram_number(std::span<const std::uint8_t> d) {
    if (d.size() < 24 || d[0] != 0x45 || d[9] != 253 ||
        static_cast<std::size_t>(d[2] << 8 | d[3]) != d.size()) {
        return std::nullopt;
    }
    return be32(d.data() + 20);
}

} // namespace orva::ppp
