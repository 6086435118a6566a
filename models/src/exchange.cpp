#include "orva/models/exchange.h"

#include <algorithm>

#include <fmt/format.h>

namespace orva::models {

using q931::Message;
namespace ie = q931::ie;
namespace cause = q931::cause;

namespace {
constexpr std::uint8_t kAnyChannel = 3;
constexpr std::uint8_t kNoCallReference = 0;

// Network call states (Q.931 N0 ... N25) that the legs pass through.
enum class N : std::uint8_t {
    Null = 0,
    CallInitiated = 1,
    OverlapSending = 2,
    OutgoingProceeding = 3,
    CallDelivered = 4,
    CallPresent = 6,
    CallReceived = 7,
    IncomingProceeding = 9,
    Active = 10,
    DisconnectIndication = 12,
    ReleaseRequest = 19,
    // An offer on a bus cleared before anyone answered it: the call
    // reference stays taken until T312 for terminals still deciding.
    CallAbort = 22,
};

enum class LegTimer : std::uint8_t { None, T301, T302, T303, T305, T308, T312 };

// A subscriber without a line is played by the exchange; on a line only
// "clear" changes what the network does, and the terminals answer.
bool scripted(const Subscriber& s) {
    return s.line.empty() && s.behaviour.kind != BehaviourKind::Terminal;
}
} // namespace

struct Exchange::LineCtx {
    Line* line = nullptr;
    std::map<std::uint8_t, std::unique_ptr<LapdLink>> links;
    std::set<std::uint8_t> teis;
    std::array<bool, kBChannels> b_busy{};
    std::uint16_t next_reference = 1;
    // The TEI check in progress: which TEI (127 all), answers, round.
    std::optional<std::uint8_t> checking;
    std::set<std::uint8_t> answers;
    // Who answered for each TEI, by the Ri of the response. Two equal
    // responses cannot be told from one frame seen twice and count once.
    std::map<std::uint8_t, std::set<std::uint16_t>> answered_by;
    int check_round = 0;
    std::unique_ptr<HardwareTimer> t201;
};

struct Exchange::Leg {
    LineCtx* lc = nullptr;
    std::uint8_t tei = lapd::kTeiBroadcast;
    std::uint16_t reference = 0;
    bool network_reference = false;
    N state = N::Null;
    std::optional<std::uint8_t> channel;
    LegTimer timer_kind = LegTimer::None;
    int t308_round = 0;
    int t303_round = 0;
    // While an offer on the bus is unanswered: the cause of a terminal that
    // refused it, and the terminals that responded with their states.
    std::optional<std::uint8_t> refused;
    std::map<std::uint8_t, N> responders;
    // When the last SETUP went out by broadcast, and once the offer is
    // aborted the cause that late responders are released with.
    std::int64_t offered_at = 0;
    std::uint8_t abort_cause = cause::kNormalClearing;
    // The cause of the DISCONNECT the network sent, repeated in the RELEASE at T305.
    std::uint8_t disconnect_cause = cause::kNormalClearing;
    std::unique_ptr<HardwareTimer> timer;
    bool present() const { return lc != nullptr && state != N::Null; }
};

struct Exchange::Call {
    std::uint64_t id = 0;
    Leg caller;
    Leg callee;
    const Subscriber* subscriber = nullptr;
    std::string digits;
    bool complete = false;
    Octets bearer;
    std::vector<q931::Element> pass_on; // calling and called subaddresses
    std::optional<std::string> called_subaddress;
    std::vector<q931::Element> offer; // the SETUP to the callee, kept for its repetition
    std::string calling;
    bool answered = false;
    bool done = false;
    std::unique_ptr<HardwareTimer> script;
};

SwitchProfile euro_isdn() {
    SwitchProfile p;
    p.name = "EURO ISDN";
    p.cause_location = q931::location::kPublicNetworkLocalUser;
    p.number_type_plan = 0x01; // unknown type, ISDN/telephony numbering plan
    p.offer_sending_complete = true;
    p.offer_channel_exclusive = true;
    p.repeat_setup_at_t303 = true;
    // Coding ITU-T, location public network serving the local user,
    // description 8: in-band information is now available.
    p.disconnect_progress = {0x82, 0x88};
    return p;
}

Exchange::Exchange(kernel::Kernel& kernel, ExchangeTimers timers, FaultPlan* faults,
                   SwitchProfile profile)
    : kernel_(kernel), timers_(timers), faults_(faults), profile_(std::move(profile)) {
    reaper_ = std::make_unique<HardwareTimer>(kernel, [this] {
        auto ids = std::move(finished_);
        finished_.clear();
        for (auto id : ids) {
            calls_.erase(id);
        }
    });
}

Exchange::~Exchange() {
    for (auto& lc : lines_) {
        lc->line->set_network(nullptr);
    }
}

void Exchange::note(std::string text) {
    transcript_.push_back(fmt::format("t={} {}", kernel_.uptime() / kMillisecond, text));
}

void Exchange::add_line(Line& line) {
    auto lc = std::make_unique<LineCtx>();
    lc->line = &line;
    LineCtx* raw = lc.get();
    lc->t201 = std::make_unique<HardwareTimer>(kernel_, [this, raw] { check_expired(*raw); });
    lines_.push_back(std::move(lc));
    line.set_network(this);
}

void Exchange::add_subscriber(Subscriber subscriber) {
    subscribers_.push_back(std::move(subscriber));
}

Exchange::LineCtx* Exchange::ctx(const std::string& name) const {
    for (const auto& lc : lines_) {
        if (lc->line->name() == name) {
            return lc.get();
        }
    }
    return nullptr;
}

Exchange::LineCtx* Exchange::ctx(Line& line) const {
    for (const auto& lc : lines_) {
        if (lc->line == &line) {
            return lc.get();
        }
    }
    return nullptr;
}

std::size_t Exchange::calls() const {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                  [](const auto& kv) { return !kv.second->done; }));
}

std::size_t Exchange::b_channels_in_use() const {
    std::size_t n = 0;
    for (const auto& lc : lines_) {
        n += static_cast<std::size_t>(std::count(lc->b_busy.begin(), lc->b_busy.end(), true));
    }
    return n;
}

const LapdLink* Exchange::link(const std::string& line, std::uint8_t tei) const {
    LineCtx* lc = ctx(line);
    if (lc == nullptr) {
        return nullptr;
    }
    auto it = lc->links.find(tei);
    return it == lc->links.end() ? nullptr : it->second.get();
}

std::set<std::uint8_t> Exchange::assigned_teis(const std::string& line) const {
    LineCtx* lc = ctx(line);
    return lc ? lc->teis : std::set<std::uint8_t>{};
}

std::set<std::uint8_t> Exchange::check_answers(const std::string& line) const {
    LineCtx* lc = ctx(line);
    return lc ? lc->answers : std::set<std::uint8_t>{};
}

// ---- layer 1 and layer 2

void Exchange::on_layer1_active(Line& line) {
    note("l1 active line=" + line.name());
}

void Exchange::on_layer1_inactive(Line& line) {
    note("l1 inactive line=" + line.name());
    if (LineCtx* lc = ctx(line)) {
        for (auto& [tei, link] : lc->links) {
            link->reset();
        }
    }
}

LapdLink& Exchange::link_for(LineCtx& lc, std::uint8_t tei) {
    auto& slot = lc.links[tei];
    if (!slot) {
        LineCtx* l = &lc;
        LapdEvents ev;
        ev.send = [l](const Octets& f) { l->line->send_from_network(f); };
        ev.established = [this, l, tei] {
            note(fmt::format("dl established line={} tei={}", l->line->name(), tei));
        };
        ev.released = [this, l, tei] {
            note(fmt::format("dl released line={} tei={}", l->line->name(), tei));
        };
        ev.data = [this, l, tei](std::span<const std::uint8_t> m) { on_message(*l, tei, m); };
        ev.error = [this, l, tei](char letter) {
            note(fmt::format("mdl error line={} tei={} letter={}", l->line->name(), tei, letter));
        };
        slot = std::make_unique<LapdLink>(kernel_, lapd::kSapiCallControl, tei, timers_.lapd,
                                          std::move(ev));
    }
    return *slot;
}

void Exchange::on_d_frame(Line& line, std::span<const std::uint8_t> frame) {
    LineCtx* lc = ctx(line);
    if (lc == nullptr || frame.size() < 3 || (frame[0] & 1) != 0 || (frame[1] & 1) == 0) {
        return;
    }
    const std::uint8_t sapi = frame[0] >> 2;
    const std::uint8_t tei = frame[1] >> 1;
    const bool ui = (frame[2] & static_cast<std::uint8_t>(~lapd::kPfBitU)) == lapd::kUi;
    if (sapi == lapd::kSapiManagement && tei == lapd::kTeiBroadcast && ui) {
        tei_management(*lc, frame);
        return;
    }
    if (sapi != lapd::kSapiCallControl) {
        return; // no packet service on this exchange
    }
    if (tei == lapd::kTeiBroadcast) {
        // A terminal sends call control only on its own data link; a
        // broadcast from one is logged and starts nothing.
        note(fmt::format("q931 broadcast from a terminal ignored line={} octets={}", line.name(),
                         frame.size()));
        return;
    }
    if (tei >= lapd::kTeiFirstAutomatic && !lc->teis.contains(tei)) {
        // Q.921 5.3.4: an automatic TEI that was never assigned is removed.
        send_tei(*lc, lapd::TeiMessage::Remove, 0, tei);
        return;
    }
    lc->teis.insert(tei);
    link_for(*lc, tei).receive(frame);
}

void Exchange::send_tei(LineCtx& lc, lapd::TeiMessage type, std::uint16_t ri, std::uint8_t ai) {
    Octets f = lapd::address_octets(lapd::kSapiManagement, true, lapd::kTeiBroadcast);
    f.push_back(lapd::kUi);
    f.push_back(lapd::kManagementEntity);
    f.push_back(static_cast<std::uint8_t>(ri >> 8));
    f.push_back(static_cast<std::uint8_t>(ri & 0xff));
    f.push_back(static_cast<std::uint8_t>(type));
    f.push_back(static_cast<std::uint8_t>(ai << 1 | 1));
    lc.line->send_from_network(f);
}

void Exchange::tei_management(LineCtx& lc, std::span<const std::uint8_t> f) {
    if (f.size() < 8 || f[3] != lapd::kManagementEntity) {
        note("tei bad-message line=" + lc.line->name());
        return;
    }
    const std::uint16_t ri = static_cast<std::uint16_t>(f[4] << 8 | f[5]);
    const auto type = static_cast<lapd::TeiMessage>(f[6]);
    const std::uint8_t ai = f[7] >> 1;
    switch (type) {
    case lapd::TeiMessage::IdentityRequest: {
        std::optional<std::uint8_t> tei;
        if (ai >= lapd::kTeiFirstAutomatic && ai <= lapd::kTeiLastAutomatic &&
            !lc.teis.contains(ai)) {
            tei = ai;
        } else if (ai == lapd::kTeiBroadcast) {
            for (int t = lapd::kTeiFirstAutomatic; t <= lapd::kTeiLastAutomatic; ++t) {
                if (!lc.teis.contains(static_cast<std::uint8_t>(t))) {
                    tei = static_cast<std::uint8_t>(t);
                    break;
                }
            }
        }
        if (!tei) {
            note(fmt::format("tei denied line={} ri={}", lc.line->name(), ri));
            send_tei(lc, lapd::TeiMessage::IdentityDenied, ri, lapd::kTeiBroadcast);
            return;
        }
        lc.teis.insert(*tei);
        note(fmt::format("tei assigned line={} ri={} tei={}", lc.line->name(), ri, *tei));
        send_tei(lc, lapd::TeiMessage::IdentityAssigned, ri, *tei);
        return;
    }
    case lapd::TeiMessage::CheckResponse:
        for (std::size_t i = 7; i < f.size(); ++i) {
            lc.answers.insert(f[i] >> 1);
            lc.answered_by[f[i] >> 1].insert(ri);
            if (f[i] & 1) {
                break;
            }
        }
        return;
    case lapd::TeiMessage::Verify:
        note(fmt::format("tei verify line={} tei={}", lc.line->name(), ai));
        check_tei(lc.line->name(), ai);
        return;
    default:
        note(fmt::format("tei ignored line={} type={}", lc.line->name(), f[6]));
        return;
    }
}

void Exchange::check_tei(const std::string& line, std::uint8_t tei) {
    LineCtx* lc = ctx(line);
    if (lc == nullptr) {
        return;
    }
    lc->checking = tei;
    lc->answers.clear();
    lc->answered_by.clear();
    lc->check_round = 1;
    send_tei(*lc, lapd::TeiMessage::CheckRequest, 0, tei);
    lc->t201->start(timers_.t201);
}

void Exchange::check_expired(LineCtx& lc) {
    if (!lc.checking) {
        return;
    }
    const std::uint8_t tei = *lc.checking;
    // Q.921 5.3.5: a check is repeated once before a silent TEI is freed.
    if (lc.check_round == 1 && (tei == lapd::kTeiBroadcast ? false : lc.answers.empty())) {
        lc.check_round = 2;
        send_tei(lc, lapd::TeiMessage::CheckRequest, 0, tei);
        lc.t201->start(timers_.t201);
        return;
    }
    std::vector<std::uint8_t> silent;
    for (std::uint8_t t : lc.teis) {
        if ((tei == lapd::kTeiBroadcast || t == tei) && !lc.answers.contains(t)) {
            silent.push_back(t);
        }
    }
    // A TEI that more than one terminal answered for is assigned twice: it is
    // removed; each of them then asks for a new one.
    std::vector<std::uint8_t> doubled;
    for (const auto& [t, ris] : lc.answered_by) {
        if (ris.size() > 1) {
            doubled.push_back(t);
        }
    }
    note(fmt::format("tei check done line={} tei={} answers={} freed={} doubled={}",
                     lc.line->name(), tei, lc.answers.size(), silent.size(), doubled.size()));
    for (std::uint8_t t : silent) {
        drop_tei(lc, t);
    }
    lc.checking.reset();
    for (std::uint8_t t : doubled) {
        note(fmt::format("tei remove line={} tei={} assigned twice", lc.line->name(), t));
        send_remove(lc, t);
        drop_tei(lc, t);
    }
}

void Exchange::remove_tei(const std::string& line, std::uint8_t tei) {
    LineCtx* lc = ctx(line);
    if (lc == nullptr) {
        return;
    }
    note(fmt::format("tei remove line={} tei={}", line, tei));
    send_remove(*lc, tei);
    if (tei == lapd::kTeiBroadcast) {
        auto all = lc->teis;
        for (std::uint8_t t : all) {
            drop_tei(*lc, t);
        }
    } else {
        drop_tei(*lc, tei);
    }
}

// The identity remove message goes twice in succession, so that one lost
// frame does not leave a terminal with a TEI the network no longer knows.
void Exchange::send_remove(LineCtx& lc, std::uint8_t tei) {
    for (int i = 0; i < 2; ++i) {
        send_tei(lc, lapd::TeiMessage::Remove, 0, tei);
    }
}

void Exchange::drop_tei(LineCtx& lc, std::uint8_t tei) {
    lc.teis.erase(tei);
    lc.links.erase(tei);
}

void Exchange::restart() {
    note("exchange restart");
    for (auto& [id, call] : calls_) {
        for (Leg* leg : {&call->caller, &call->callee}) {
            if (leg->timer) {
                leg->timer->stop();
            }
            if (leg->lc && leg->channel) {
                free_b(*leg->lc, *leg->channel);
            }
        }
        if (call->script) {
            call->script->stop();
        }
    }
    calls_.clear();
    finished_.clear();
    for (auto& lc : lines_) {
        lc->links.clear();
        lc->teis.clear();
        lc->checking.reset();
        lc->t201->stop();
        send_remove(*lc, lapd::kTeiBroadcast);
    }
}

// ---- B channels

std::optional<std::uint8_t> Exchange::take_b(LineCtx& lc, std::uint8_t wanted, bool exclusive) {
    auto is_free = [&](std::uint8_t ch) { return !lc.b_busy[ch - 1]; };
    std::optional<std::uint8_t> got;
    if ((wanted == 1 || wanted == 2) && is_free(wanted)) {
        got = wanted;
    } else if (!exclusive || wanted == kAnyChannel || wanted == 0) {
        for (std::uint8_t ch = 1; ch <= 2; ++ch) {
            if (is_free(ch)) {
                got = ch;
                break;
            }
        }
    }
    if (got) {
        lc.b_busy[*got - 1] = true;
    }
    return got;
}

void Exchange::free_b(LineCtx& lc, std::uint8_t channel) {
    lc.b_busy[channel - 1] = false;
    lc.line->switch_b(static_cast<BChannel>(channel - 1), false);
}

void Exchange::connect_b(Call& call) {
    for (Leg* leg : {&call.caller, &call.callee}) {
        if (leg->lc && leg->channel) {
            leg->lc->line->switch_b(static_cast<BChannel>(*leg->channel - 1), true);
        }
    }
}

void Exchange::on_b_block(Line& line, BChannel channel, std::span<const std::uint8_t> octets) {
    const std::uint8_t ch = static_cast<std::uint8_t>(static_cast<int>(channel) + 1);
    for (auto& [id, call] : calls_) {
        if (!call->answered || call->done) {
            continue;
        }
        Leg& a = call->caller;
        Leg& b = call->callee;
        const bool by_exchange = scripted(*call->subscriber);
        if (a.lc && a.lc->line == &line && a.channel == ch) {
            if (by_exchange) {
                line.send_b_from_network(channel, octets); // the echo
            } else if (b.lc && b.channel) {
                b.lc->line->send_b_from_network(static_cast<BChannel>(*b.channel - 1), octets);
            }
            return;
        }
        if (!by_exchange && b.lc && b.lc->line == &line && b.channel == ch && a.channel) {
            a.lc->line->send_b_from_network(static_cast<BChannel>(*a.channel - 1), octets);
            return;
        }
    }
}

// ---- layer 3

void Exchange::log(const LineCtx& lc, Direction d, std::uint8_t tei, const q931::Msg& msg) {
    Q931Record r{lc.line->name(),
                 d,
                 tei,
                 msg.call_reference,
                 msg.from_destination,
                 msg.type,
                 q931::cause_of(msg),
                 q931::channel_of(msg)};
    records_.push_back(r);
    note(fmt::format("q931 {} line={} tei={} cref={}{} type={}{}", direction_name(d),
                     lc.line->name(), tei, msg.call_reference, msg.from_destination ? "/d" : "",
                     q931::message_name(msg.type),
                     r.cause ? fmt::format(" cause={}", *r.cause) : std::string()));
}

void Exchange::send_raw(LineCtx& lc, std::uint8_t tei, const q931::Msg& msg) {
    log(lc, Direction::ToTerminal, tei, msg);
    const Octets octets = q931::encode(msg);
    if (tei == lapd::kTeiBroadcast) {
        Octets f = lapd::address_octets(lapd::kSapiCallControl, true, lapd::kTeiBroadcast);
        f.push_back(lapd::kUi);
        for (std::uint8_t o : octets) {
            f.push_back(o);
        }
        lc.line->send_from_network(f);
    } else {
        link_for(lc, tei).send_data(octets);
    }
}

q931::Element Exchange::cause_ie(std::uint8_t why) const {
    return {ie::kCause, q931::cause_element(why, profile_.cause_location)};
}

void Exchange::send_to(Leg& leg, std::uint8_t tei, Message type,
                       std::vector<q931::Element> elements) {
    q931::Msg msg;
    msg.call_reference = leg.reference;
    msg.from_destination = !leg.network_reference;
    msg.type = static_cast<std::uint8_t>(type);
    msg.elements = std::move(elements);
    send_raw(*leg.lc, tei, msg);
}

void Exchange::send(Leg& leg, Message type, std::vector<q931::Element> elements) {
    send_to(leg, leg.tei, type, std::move(elements));
}

void Exchange::on_message(LineCtx& lc, std::uint8_t tei, std::span<const std::uint8_t> octets) {
    auto decoded = q931::decode(octets);
    if (!decoded) {
        note(fmt::format("q931 undecodable line={} tei={} octets={}", lc.line->name(), tei,
                         octets.size()));
        return;
    }
    const q931::Msg& msg = *decoded;
    log(lc, Direction::ToNetwork, tei, msg);
    if (msg.call_reference_length == 0 || msg.call_reference == kNoCallReference) {
        return; // global and dummy references carry nothing we serve
    }
    for (auto& [id, call] : calls_) {
        if (call->done) {
            continue;
        }
        if (!msg.from_destination && call->caller.lc == &lc && call->caller.tei == tei &&
            call->caller.reference == msg.call_reference && call->caller.present()) {
            Leg& a = call->caller;
            switch (static_cast<Message>(msg.type)) {
            case Message::Information:
                if (a.state == N::OverlapSending) {
                    if (const auto* e = msg.find(ie::kCalledNumber)) {
                        call->digits += q931::digits_of(*e);
                    }
                    call->complete = msg.find(ie::kSendingComplete) != nullptr;
                    route(*call);
                }
                return;
            case Message::StatusEnquiry:
                send(a, Message::Status,
                     {cause_ie(cause::kResponseToStatusEnquiry),
                      {ie::kCallState, {static_cast<std::uint8_t>(a.state)}}});
                return;
            case Message::Status:
            case Message::ConnectAcknowledge:
            case Message::Setup: // the caller repeats a SETUP of a call in progress
                return;
            case Message::Progress:
            case Message::Notify:
                if (call->callee.present() && call->callee.tei != lapd::kTeiBroadcast) {
                    send(call->callee, static_cast<Message>(msg.type), msg.elements);
                }
                return;
            case Message::Disconnect:
            case Message::Release:
            case Message::ReleaseComplete:
                clearing(*call, a, msg);
                return;
            default:
                send(a, Message::Status,
                     {cause_ie(cause::kMessageTypeUnknown),
                      {ie::kCallState, {static_cast<std::uint8_t>(a.state)}}});
                return;
            }
        }
        if (msg.from_destination && call->callee.lc == &lc &&
            call->callee.reference == msg.call_reference && call->callee.present()) {
            from_callee(*call, tei, msg);
            return;
        }
    }
    if (msg.type == static_cast<std::uint8_t>(Message::Setup) && !msg.from_destination) {
        new_call(lc, tei, msg);
        return;
    }
    if (msg.type == static_cast<std::uint8_t>(Message::ReleaseComplete) ||
        tei == lapd::kTeiBroadcast) {
        return;
    }
    // Q.931 5.8.3.2: a message for a call reference that is not in use.
    q931::Msg answer;
    answer.call_reference = msg.call_reference;
    answer.from_destination = !msg.from_destination;
    answer.type = static_cast<std::uint8_t>(Message::ReleaseComplete);
    answer.elements.push_back(cause_ie(cause::kInvalidCallReference));
    send_raw(lc, tei, answer);
}

void Exchange::new_call(LineCtx& lc, std::uint8_t tei, const q931::Msg& setup) {
    auto call = std::make_unique<Call>();
    call->id = next_call_++;
    Call& c = *call;
    c.caller.lc = &lc;
    c.caller.tei = tei;
    c.caller.reference = setup.call_reference;
    c.caller.state = N::CallInitiated;
    Call* raw = call.get();
    c.caller.timer =
        std::make_unique<HardwareTimer>(kernel_, [this, raw] { leg_timer(*raw, raw->caller); });
    c.callee.timer =
        std::make_unique<HardwareTimer>(kernel_, [this, raw] { leg_timer(*raw, raw->callee); });
    c.script = std::make_unique<HardwareTimer>(kernel_, [this, raw] { behaviour_timer(*raw); });
    calls_[c.id] = std::move(call);
    note(fmt::format("call {} from line={} tei={}", c.id, lc.line->name(), tei));

    auto refuse = [&](std::uint8_t why) {
        send(c.caller, Message::ReleaseComplete, {cause_ie(why)});
        c.caller.state = N::Null;
        finish_if_done(c);
    };
    const auto* bc = setup.find(ie::kBearerCapability);
    if (bc == nullptr) {
        refuse(cause::kMandatoryMissing);
        return;
    }
    c.bearer = bc->contents;
    std::uint8_t wanted = kAnyChannel;
    bool exclusive = false;
    if (const auto* ch = setup.find(ie::kChannelId); ch && !ch->contents.empty()) {
        wanted = ch->contents[0] & 0x03;
        exclusive = (ch->contents[0] & 0x08) != 0;
    }
    c.caller.channel = take_b(lc, wanted, exclusive);
    if (!c.caller.channel) {
        refuse(cause::kNoCircuit);
        return;
    }
    if (const auto* e = setup.find(ie::kCalledNumber)) {
        c.digits = q931::digits_of(*e);
    }
    if (const auto* e = setup.find(ie::kCallingNumber)) {
        c.calling = q931::digits_of(*e);
    }
    for (std::uint8_t id : {ie::kCallingSubaddress, ie::kCalledSubaddress}) {
        if (const auto* e = setup.find(id)) {
            c.pass_on.push_back(*e);
            if (id == ie::kCalledSubaddress) {
                c.called_subaddress = q931::subaddress_of(*e);
            }
        }
    }
    c.complete = setup.find(ie::kSendingComplete) != nullptr;
    route(c);
}

const Subscriber* Exchange::find_subscriber(const std::string& digits,
                                            const std::optional<std::string>& subaddress) const {
    const Subscriber* plain = nullptr;
    const Subscriber* first = nullptr;
    for (const auto& s : subscribers_) {
        if (s.number != digits) {
            continue;
        }
        if (subaddress && s.subaddress == subaddress) {
            return &s;
        }
        if (plain == nullptr && !s.subaddress) {
            plain = &s;
        }
        if (first == nullptr) {
            first = &s;
        }
    }
    return plain != nullptr ? plain : first;
}

bool Exchange::prefix_of_subscriber(const std::string& digits) const {
    return std::any_of(subscribers_.begin(), subscribers_.end(), [&](const Subscriber& s) {
        return s.number.size() > digits.size() && s.number.compare(0, digits.size(), digits) == 0;
    });
}

void Exchange::route(Call& c) {
    Leg& a = c.caller;
    const Subscriber* s = find_subscriber(c.digits, c.called_subaddress);
    // Digits that begin a longer number may go on; no digits at all may too.
    const bool more = c.digits.empty() || prefix_of_subscriber(c.digits);
    const auto chan = q931::channel_element(*a.channel, true);
    if (more && !c.complete) {
        // Overlap sending: the digits come in INFORMATION messages, T302
        // between them. A number that is already a subscriber's but also
        // begins a longer one waits for the next digit or for T302.
        if (a.state == N::CallInitiated) {
            send(a, Message::SetupAcknowledge, {{ie::kChannelId, chan}});
            a.state = N::OverlapSending;
        }
        a.timer_kind = LegTimer::T302;
        a.timer->start(timers_.t302);
        return;
    }
    a.timer->stop();
    if (s == nullptr) {
        // A complete number that only begins a subscriber's is incomplete;
        // one that begins none is not allocated.
        const std::uint8_t why = more ? cause::kInvalidNumberFormat : cause::kUnallocatedNumber;
        note(fmt::format("call {} number \"{}\" cause={}", c.id, c.digits, why));
        if (a.state == N::CallInitiated) {
            send(a, Message::ReleaseComplete, {cause_ie(why)});
            a.state = N::Null;
            finish_if_done(c);
        } else {
            disconnect(c, a, why);
        }
        return;
    }
    c.subscriber = s;
    send(a, Message::CallProceeding, {{ie::kChannelId, chan}});
    a.state = N::OutgoingProceeding;
    offer(c, *s);
}

void Exchange::offer(Call& c, const Subscriber& s) {
    Leg& a = c.caller;
    const Behaviour& b = s.behaviour;
    note(fmt::format("call {} to {} behaviour={}", c.id, s.number, static_cast<int>(b.kind)));
    switch (b.kind) {
    case BehaviourKind::Busy:
        disconnect(c, a, cause::kUserBusy);
        return;
    case BehaviourKind::Reject:
        disconnect(c, a, b.cause);
        return;
    case BehaviourKind::NoAnswer:
        send(a, Message::Alerting);
        a.state = N::CallDelivered;
        c.script->start(b.after > 0 ? b.after : timers_.t301);
        return;
    case BehaviourKind::Answer:
        send(a, Message::Alerting);
        a.state = N::CallDelivered;
        c.script->start(b.after);
        return;
    case BehaviourKind::Clear:
        if (!scripted(s)) {
            break; // the terminals of the line answer
        }
        send(a, Message::Alerting);
        a.state = N::CallDelivered;
        c.script->start(0);
        return;
    case BehaviourKind::Silence:
        // The offer goes nowhere: only its T303 runs, on a leg without a line.
        c.callee.t303_round = 1;
        c.callee.timer_kind = LegTimer::T303;
        c.callee.timer->start(timers_.t303);
        return;
    case BehaviourKind::Terminal:
        break;
    }
    LineCtx* lc = ctx(s.line);
    if (lc == nullptr) {
        disconnect(c, a, cause::kDestinationOutOfOrder);
        return;
    }
    Leg& t = c.callee;
    t.lc = lc;
    t.network_reference = true;
    const std::optional<std::uint16_t> reference = free_reference(*lc);
    if (!reference) {
        t.lc = nullptr;
        disconnect(c, a, cause::kTemporaryFailure);
        return;
    }
    t.reference = *reference;
    t.channel = take_b(*lc, kAnyChannel, false);
    if (!t.channel) {
        t.lc = nullptr;
        disconnect(c, a, cause::kUserBusy);
        return;
    }
    std::vector<q931::Element> e;
    if (profile_.offer_sending_complete) {
        e.push_back({ie::kSendingComplete, {}});
    }
    e.push_back({ie::kBearerCapability, c.bearer});
    e.push_back(
        {ie::kChannelId, q931::channel_element(*t.channel, profile_.offer_channel_exclusive)});
    if (!c.calling.empty()) {
        e.push_back(
            {ie::kCallingNumber, q931::number_element(profile_.number_type_plan, c.calling)});
    }
    for (const auto& p : c.pass_on) {
        if (p.id == ie::kCallingSubaddress) {
            e.push_back(p);
        }
    }
    e.push_back({ie::kCalledNumber, q931::number_element(profile_.number_type_plan, s.number)});
    for (const auto& p : c.pass_on) {
        if (p.id == ie::kCalledSubaddress) {
            e.push_back(p);
        }
    }
    // Q.931 5.2.1: the offer goes by broadcast on a point-to-multipoint
    // bus and on the data link of a point-to-point configuration.
    t.tei =
        lc->line->config().kind == LineKind::Bus ? lapd::kTeiBroadcast : point_to_point_tei(*lc);
    t.state = N::CallPresent;
    t.offered_at = kernel_.uptime();
    c.offer = e;
    send(t, Message::Setup, std::move(e));
    t.t303_round = 1;
    t.timer_kind = LegTimer::T303;
    t.timer->start(timers_.t303);
}

// The called side rings: the caller hears ALERTING once, and T301 runs.
void Exchange::callee_alerting(Call& c) {
    Leg& a = c.caller;
    c.callee.state = N::CallReceived;
    if (a.state == N::OutgoingProceeding) {
        send(a, Message::Alerting);
        a.state = N::CallDelivered;
    }
    c.callee.timer_kind = LegTimer::T301;
    c.callee.timer->start(timers_.t301);
}

// The next call reference of the network's side on a line that no call of
// the line holds, calls in their abort state included.
std::optional<std::uint16_t> Exchange::free_reference(LineCtx& lc) const {
    for (int tries = 0; tries < 127; ++tries) {
        const std::uint16_t reference = lc.next_reference;
        lc.next_reference = static_cast<std::uint16_t>(lc.next_reference % 127 + 1);
        const bool held = std::any_of(calls_.begin(), calls_.end(), [&](const auto& entry) {
            const Call& call = *entry.second;
            const auto holds = [&](const Leg& leg) {
                return leg.lc == &lc && leg.network_reference && leg.present() &&
                       leg.reference == reference;
            };
            return !call.done && (holds(call.caller) || holds(call.callee));
        });
        if (!held) {
            return reference;
        }
    }
    return std::nullopt;
}

std::uint8_t Exchange::point_to_point_tei(const LineCtx& lc) const {
    for (const auto& [tei, link] : lc.links) {
        if (link->state() == LapdState::Established || link->state() == LapdState::TimerRecovery) {
            return tei;
        }
    }
    return lc.teis.size() == 1 ? *lc.teis.begin() : 0;
}

// Responses to an offer sent by broadcast. Every terminal that answers with
// CALL PROCEEDING or ALERTING is kept as a responder; the first CONNECT
// takes the call and the other responders are released (Q.931 5.2.3.2).
void Exchange::from_bus(Call& c, std::uint8_t tei, const q931::Msg& msg) {
    Leg& t = c.callee;
    Leg& a = c.caller;
    const auto type = static_cast<Message>(msg.type);
    const bool aborted = t.state == N::CallAbort;
    switch (type) {
    case Message::CallProceeding:
    case Message::Alerting:
    case Message::Connect:
        if (aborted) {
            // A response after the caller left: this terminal is released too.
            send_to(t, tei, Message::Release, {cause_ie(t.abort_cause)});
            t.responders[tei] = N::ReleaseRequest;
            return;
        }
        if (t.timer_kind == LegTimer::T303) {
            t.timer->stop();
            t.timer_kind = LegTimer::None;
        }
        break;
    case Message::Release:
    case Message::ReleaseComplete:
    case Message::Disconnect: {
        // One terminal of the bus refuses the offer or leaves it; another may
        // still take it, so the offer stands while T303 runs or others
        // responded, and ends with this cause when nobody is left.
        if (type == Message::Release) {
            send_to(t, tei, Message::ReleaseComplete);
        } else if (type == Message::Disconnect) {
            send_to(t, tei, Message::Release, {cause_ie(cause::kNormalClearing)});
        }
        const bool responded = t.responders.erase(tei) > 0;
        if (aborted) {
            if (type == Message::Disconnect) {
                t.responders[tei] = N::ReleaseRequest;
            }
            return;
        }
        t.refused = q931::cause_of(msg).value_or(cause::kCallRejected);
        if (responded && t.responders.empty() && t.timer_kind != LegTimer::T303) {
            t.timer->stop();
            t.state = N::Null;
            if (t.channel) {
                free_b(*t.lc, *t.channel);
                t.channel.reset();
            }
            disconnect(c, a, *t.refused);
        }
        return;
    }
    case Message::StatusEnquiry: {
        const auto it = t.responders.find(tei);
        const N state = it != t.responders.end() ? it->second : t.state;
        send_to(t, tei, Message::Status,
                {cause_ie(cause::kResponseToStatusEnquiry),
                 {ie::kCallState, {static_cast<std::uint8_t>(state)}}});
        return;
    }
    case Message::Status:
    case Message::ConnectAcknowledge:
        return;
    default:
        send_to(t, tei, Message::Status,
                {cause_ie(cause::kMessageTypeUnknown),
                 {ie::kCallState, {static_cast<std::uint8_t>(t.state)}}});
        return;
    }
    switch (type) {
    case Message::CallProceeding:
        t.responders.try_emplace(tei, N::IncomingProceeding);
        if (t.state == N::CallPresent) {
            t.state = N::IncomingProceeding;
        }
        return;
    case Message::Alerting:
        t.responders[tei] = N::CallReceived;
        if (t.state != N::CallReceived) {
            callee_alerting(c);
        }
        return;
    default: // CONNECT
        t.responders.erase(tei);
        for (const auto& [other, state] : t.responders) {
            send_to(t, other, Message::Release, {cause_ie(cause::kNonSelectedUser)});
        }
        t.responders.clear();
        t.tei = tei;
        from_callee(c, tei, msg);
        return;
    }
}

// The offer on a bus ends before anyone answered: every terminal that
// responded is released with the cause; the others have T312 to notice, and
// until it runs out the call reference stays taken.
void Exchange::abort_offer(Call& c, Leg& leg, std::uint8_t why) {
    note(fmt::format("call {} offer aborted cause={}", c.id, why));
    for (const auto& [tei, state] : leg.responders) {
        if (state != N::ReleaseRequest) {
            send_to(leg, tei, Message::Release, {cause_ie(why)});
        }
    }
    leg.responders.clear();
    leg.abort_cause = why;
    const std::int64_t left = leg.offered_at + timers_.t312 - kernel_.uptime();
    if (leg.lc == nullptr || left <= 0) {
        leg.state = N::Null;
        return;
    }
    leg.state = N::CallAbort;
    leg.timer_kind = LegTimer::T312;
    leg.timer->start(left);
}

void Exchange::behaviour_timer(Call& c) {
    if (c.done || c.subscriber == nullptr) {
        return;
    }
    const Behaviour& b = c.subscriber->behaviour;
    if (!scripted(*c.subscriber)) {
        // A subscriber on a line with "clear": the network ends the answered call.
        note(fmt::format("call {} cleared by the network cause={}", c.id, b.cause));
        for (Leg* leg : {&c.caller, &c.callee}) {
            if (leg->present() && leg->state == N::Active) {
                disconnect(c, *leg, b.cause);
            }
        }
        return;
    }
    if (b.kind == BehaviourKind::NoAnswer) {
        disconnect(c, c.caller, cause::kNoAnswer);
    } else if (!c.answered && (b.kind == BehaviourKind::Answer || b.kind == BehaviourKind::Clear)) {
        c.answered = true;
        send(c.caller, Message::Connect);
        c.caller.state = N::Active;
        connect_b(c);
        if (b.kind == BehaviourKind::Clear) {
            c.script->start(b.after);
        }
    } else if (c.answered && b.kind == BehaviourKind::Clear) {
        note(fmt::format("call {} cleared by the network cause={}", c.id, b.cause));
        disconnect(c, c.caller, b.cause);
    }
}

void Exchange::from_callee(Call& c, std::uint8_t tei, const q931::Msg& msg) {
    Leg& t = c.callee;
    Leg& a = c.caller;
    const auto type = static_cast<Message>(msg.type);
    if (t.tei != lapd::kTeiBroadcast && tei != t.tei) {
        // Another terminal of the bus answers a call that is no longer offered to it.
        if (type == Message::Connect || type == Message::Alerting ||
            type == Message::CallProceeding) {
            q931::Msg rel;
            rel.call_reference = t.reference;
            rel.type = static_cast<std::uint8_t>(Message::Release);
            rel.elements.push_back(cause_ie(cause::kNonSelectedUser));
            send_raw(*t.lc, tei, rel);
        } else if (type == Message::Release) {
            q931::Msg rc;
            rc.call_reference = t.reference;
            rc.type = static_cast<std::uint8_t>(Message::ReleaseComplete);
            send_raw(*t.lc, tei, rc);
        }
        return;
    }
    if (t.tei == lapd::kTeiBroadcast) {
        from_bus(c, tei, msg);
        return;
    }
    switch (type) {
    case Message::CallProceeding:
    case Message::Alerting:
    case Message::Connect:
        if (t.timer_kind == LegTimer::T303) {
            t.timer->stop();
        }
        break;
    default:
        break;
    }
    switch (type) {
    case Message::CallProceeding:
        t.state = N::IncomingProceeding;
        return;
    case Message::Alerting:
        callee_alerting(c);
        return;
    case Message::Connect:
        t.timer->stop();
        send(t, Message::ConnectAcknowledge);
        t.state = N::Active;
        send(a, Message::Connect);
        a.state = N::Active;
        c.answered = true;
        connect_b(c);
        if (c.subscriber != nullptr && c.subscriber->behaviour.kind == BehaviourKind::Clear) {
            c.script->start(c.subscriber->behaviour.after);
        }
        return;
    case Message::ConnectAcknowledge:
        return;
    case Message::StatusEnquiry:
        send(t, Message::Status,
             {cause_ie(cause::kResponseToStatusEnquiry),
              {ie::kCallState, {static_cast<std::uint8_t>(t.state)}}});
        return;
    case Message::Status:
        return;
    case Message::Progress:
    case Message::Notify:
        send(a, type, msg.elements);
        return;
    case Message::Disconnect:
    case Message::Release:
    case Message::ReleaseComplete:
        clearing(c, t, msg);
        return;
    default:
        send(t, Message::Status,
             {cause_ie(cause::kMessageTypeUnknown),
              {ie::kCallState, {static_cast<std::uint8_t>(t.state)}}});
        return;
    }
}

void Exchange::clearing(Call& c, Leg& from, const q931::Msg& msg) {
    const std::uint8_t why = q931::cause_of(msg).value_or(cause::kNormalClearing);
    Leg& other = &from == &c.caller ? c.callee : c.caller;
    const auto type = static_cast<Message>(msg.type);
    from.timer->stop();
    // Whoever clears, a scripted callee has nothing more to do.
    c.script->stop();
    if (type == Message::Disconnect) {
        send(from, Message::Release);
        from.state = N::ReleaseRequest;
        from.timer_kind = LegTimer::T308;
        from.t308_round = 1;
        from.timer->start(timers_.t308);
    } else {
        if (type == Message::Release) {
            send(from, Message::ReleaseComplete);
        }
        from.state = N::Null;
    }
    if (from.channel) {
        free_b(*from.lc, *from.channel);
        from.channel.reset();
    }
    if (other.present() && other.state != N::DisconnectIndication &&
        other.state != N::ReleaseRequest && other.state != N::CallAbort) {
        disconnect(c, other, why);
    } else if (!other.present()) {
        other.timer->stop(); // an offer to a silent subscriber ends with the call
    }
    finish_if_done(c);
}

void Exchange::disconnect(Call& c, Leg& leg, std::uint8_t why) {
    leg.timer->stop();
    if (leg.tei == lapd::kTeiBroadcast) {
        abort_offer(c, leg, why);
    } else {
        std::vector<q931::Element> e{cause_ie(why)};
        if (!c.answered && &leg == &c.caller && !profile_.disconnect_progress.empty()) {
            e.push_back({ie::kProgress, profile_.disconnect_progress});
        }
        send(leg, Message::Disconnect, std::move(e));
        leg.disconnect_cause = why;
        leg.state = N::DisconnectIndication;
        leg.timer_kind = LegTimer::T305;
        leg.timer->start(timers_.t305);
    }
    if (leg.channel) {
        free_b(*leg.lc, *leg.channel);
        leg.channel.reset();
    }
    c.script->stop();
    finish_if_done(c);
}

void Exchange::leg_timer(Call& c, Leg& leg) {
    Leg& other = &leg == &c.caller ? c.callee : c.caller;
    switch (leg.timer_kind) {
    case LegTimer::T302:
        // No more digits: what has come is the number.
        c.complete = true;
        route(c);
        return;
    case LegTimer::T303:
        note(fmt::format("call {} t303 expired", c.id));
        // Nobody answered, nobody refused: the SETUP goes out once more.
        if (leg.t303_round == 1 && !leg.refused && profile_.repeat_setup_at_t303) {
            leg.t303_round = 2;
            if (leg.lc != nullptr) {
                send(leg, Message::Setup, c.offer);
                leg.offered_at = kernel_.uptime();
            }
            note(fmt::format("call {} setup repeated", c.id));
            leg.timer->start(timers_.t303);
            return;
        }
        leg.state = N::Null;
        if (leg.channel) {
            free_b(*leg.lc, *leg.channel);
            leg.channel.reset();
        }
        disconnect(c, other, leg.refused.value_or(cause::kNoUserResponding));
        return;
    case LegTimer::T301:
        disconnect(c, leg, cause::kNoAnswer);
        if (other.present() && other.state != N::DisconnectIndication) {
            disconnect(c, other, cause::kNoAnswer);
        }
        return;
    case LegTimer::T305:
        // Q.931 5.3.4: the RELEASE carries the cause of the unanswered DISCONNECT.
        send(leg, Message::Release, {cause_ie(leg.disconnect_cause)});
        leg.state = N::ReleaseRequest;
        leg.timer_kind = LegTimer::T308;
        leg.t308_round = 1;
        leg.timer->start(timers_.t308);
        return;
    case LegTimer::T308:
        if (leg.t308_round == 1) {
            leg.t308_round = 2;
            send(leg, Message::Release, {cause_ie(cause::kRecoveryOnTimerExpiry)});
            leg.timer->start(timers_.t308);
        } else {
            leg.state = N::Null;
            finish_if_done(c);
        }
        return;
    case LegTimer::T312:
        note(fmt::format("call {} t312 expired", c.id));
        leg.state = N::Null;
        finish_if_done(c);
        return;
    case LegTimer::None:
        return;
    }
}

void Exchange::finish_if_done(Call& c) {
    if (c.done || c.caller.present() || c.callee.present()) {
        return;
    }
    free_call(c);
}

void Exchange::free_call(Call& c) {
    for (Leg* leg : {&c.caller, &c.callee}) {
        leg->timer->stop();
        if (leg->lc && leg->channel) {
            free_b(*leg->lc, *leg->channel);
            leg->channel.reset();
        }
    }
    c.script->stop();
    c.done = true;
    note(fmt::format("call {} ended", c.id));
    finished_.push_back(c.id);
    reaper_->start(0);
}

} // namespace orva::models
