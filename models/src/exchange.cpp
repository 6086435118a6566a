#include "orva/models/exchange.h"
#include "orva/models/g711.h"
#include "orva/models/printed.h"

#include <algorithm>
#include <cmath>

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

enum class LegTimer : std::uint8_t { None, T301, T302, T303, T305, T308, T309, T310, T312, T322 };

// Whether a terminal that reports call state `user` (Q.931 U0 ... U25) by
// STATUS can be in step with a leg in network state `net`: the states are
// the same, or a message of the call is still on its way between them. A
// terminal that is clearing is in step with any state: its clearing message
// follows.
bool in_step(N net, std::uint8_t user) {
    const auto one_of = [user](std::initializer_list<std::uint8_t> states) {
        return std::find(states.begin(), states.end(), user) != states.end();
    };
    if (one_of({11, 12, 19})) {
        return true;
    }
    switch (net) {
    case N::CallInitiated:
        return user == 1;
    case N::OverlapSending:
        return one_of({1, 2});
    case N::OutgoingProceeding:
        return one_of({1, 2, 3});
    case N::CallDelivered:
        return one_of({2, 3, 4});
    case N::CallPresent:
    case N::IncomingProceeding:
    case N::CallReceived:
        return one_of({6, 7, 8, 9, 25});
    case N::Active:
        return one_of({2, 3, 4, 8, 10});
    default:
        return true;
    }
}

// A data link in multiple-frame operation, which takes I frames.
bool carries_frames(const LapdLink& link) {
    return link.state() == LapdState::Established || link.state() == LapdState::TimerRecovery;
}

// A subscriber without a line is played by the exchange; on a line only
// "clear" changes what the network does, and the terminals answer.
bool scripted(const Subscriber& s) {
    return s.line.empty() && s.behaviour.kind != BehaviourKind::Terminal;
}
} // namespace

struct Exchange::LineCtx {
    Line* line = nullptr;
    SwitchProfile profile;
    ExchangeKnobs knobs;
    std::optional<std::uint8_t> fixed_tei;
    std::map<std::uint8_t, std::unique_ptr<LapdLink>> links;
    // Packet service on the D channel: the SAPI-16 data link and what
    // arrived on it.
    std::unique_ptr<LapdLink> packet_link;
    std::vector<Octets> packets;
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
    // Data links to establish again for calls held by T309; asked for from
    // a timer, outside the callbacks of the links themselves.
    std::set<std::uint8_t> relink;
    std::unique_ptr<HardwareTimer> relink_timer;
    // Data links the terminal set up again while they were up, which lost
    // what was in flight; the clearing on them is sent again from a timer.
    std::set<std::uint8_t> reset;
    std::unique_ptr<HardwareTimer> reset_timer;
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
    int t322_round = 0;
    // While an offer on the bus is unanswered: the cause of a terminal that
    // refused it, and the terminals that responded with their states.
    std::optional<std::uint8_t> refused;
    std::map<std::uint8_t, N> responders;
    // Terminals of the bus released with cause 26 after another took the
    // call, until their RELEASE COMPLETE: what else they send crossed the
    // RELEASE and is not answered again.
    std::set<std::uint8_t> non_selected;
    // When the last SETUP went out by broadcast, and once the offer is
    // aborted the cause that late responders are released with.
    std::int64_t offered_at = 0;
    std::uint8_t abort_cause = cause::kNormalClearing;
    // The cause of the DISCONNECT the network sent, repeated in the RELEASE at T305.
    std::uint8_t disconnect_cause = cause::kNormalClearing;
    // Quiet by the line's knob: see ExchangeKnobs::silent_after.
    bool quiet = false;
    // Put on hold by its terminal: the B channel is free until RETRIEVE.
    bool held = false;
    // Cleared while its data link was down: RELEASE goes once it is back.
    bool release_when_linked = false;
    // The cause of the last RELEASE sent, for its repetition.
    std::optional<std::uint8_t> release_cause;
    // The leg's second T308 ran out while its link was down, and it waited.
    bool waited_for_link = false;
    std::unique_ptr<HardwareTimer> timer;
    bool present() const { return lc != nullptr && state != N::Null; }
};

// What the exchange plays in band to a caller before answer.
enum class Exchange::Tone : std::uint8_t { None, Dial, RingBack, Busy, Announcement };

struct Exchange::Call {
    std::uint64_t id = 0;
    Tone tone{};
    std::int64_t tone_sample = 0;
    std::unique_ptr<HardwareTimer> tone_timer;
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
    // A call placed by a subscriber the exchange plays: who calls. The
    // caller's leg has no line then.
    std::unique_ptr<Subscriber> origin;
    std::optional<Octets> llc;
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

SwitchProfile japan() {
    SwitchProfile p = euro_isdn();
    p.name = "JAPAN";
    p.offer_sending_complete = false;
    p.in_band_tones = true;
    return p;
}

namespace {
SwitchProfile us_family(const char* name) {
    SwitchProfile p = euro_isdn();
    p.name = name;
    p.offer_sending_complete = false;
    p.silent_on_unexpected = true;
    p.keypad_dialling = true;
    return p;
}
} // namespace

SwitchProfile att_5ess() {
    SwitchProfile p = us_family("5ESS");
    p.endpoints = EndpointProcedure::Management;
    return p;
}

SwitchProfile national_isdn() {
    SwitchProfile p = us_family("NI");
    p.endpoints = EndpointProcedure::Spid;
    return p;
}

SwitchProfile dms100() {
    SwitchProfile p = us_family("DMS100");
    p.endpoints = EndpointProcedure::Spid;
    return p;
}

std::optional<SwitchProfile> switch_profile(std::string_view name) {
    for (SwitchProfile (*make)() : {euro_isdn, japan, att_5ess, national_isdn, dms100}) {
        SwitchProfile p = make();
        if (name == p.name) {
            return p;
        }
    }
    return std::nullopt;
}

Exchange::Exchange(kernel::Kernel& kernel, ExchangeTimers timers, FaultPlan* faults,
                   SwitchProfile profile)
    : kernel_(kernel), timers_(timers), faults_(faults), profile_(std::move(profile)),
      us_(std::make_unique<UsProcedures>(*this)) {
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

void Exchange::add_line(Line& line, std::optional<SwitchProfile> family) {
    auto lc = std::make_unique<LineCtx>();
    lc->line = &line;
    lc->profile = family.value_or(profile_);
    LineCtx* raw = lc.get();
    lc->t201 = std::make_unique<HardwareTimer>(kernel_, [this, raw] { check_expired(*raw); });
    lc->relink_timer = std::make_unique<HardwareTimer>(kernel_, [raw] {
        auto teis = std::move(raw->relink);
        raw->relink.clear();
        for (std::uint8_t tei : teis) {
            if (auto it = raw->links.find(tei); it != raw->links.end()) {
                it->second->establish();
            }
        }
    });
    lc->reset_timer = std::make_unique<HardwareTimer>(kernel_, [this, raw] {
        auto teis = std::move(raw->reset);
        raw->reset.clear();
        for (std::uint8_t tei : teis) {
            resend_clearing(*raw, tei);
            enquire_active(*raw, tei);
        }
    });
    lines_.push_back(std::move(lc));
    line.set_network(this);
}

void Exchange::set_fixed_tei(const std::string& line, std::uint8_t tei) {
    if (LineCtx* lc = ctx(line)) {
        lc->fixed_tei = tei;
        lc->teis = {tei};
    }
}

void Exchange::set_packet_tei(const std::string& line, std::uint8_t tei) {
    LineCtx* lc = ctx(line);
    if (lc == nullptr) {
        return;
    }
    LapdEvents ev;
    ev.send = [lc](const Octets& f) { lc->line->send_from_network(f); };
    ev.established = [this, lc] { note("packet link up line=" + lc->line->name()); };
    ev.released = [this, lc] { note("packet link down line=" + lc->line->name()); };
    ev.data = [this, lc](std::span<const std::uint8_t> packet) {
        note(fmt::format("packet line={} octets={}", lc->line->name(), packet.size()));
        lc->packets.emplace_back(packet.begin(), packet.end());
    };
    ev.error = [this, lc](char letter) {
        note(fmt::format("packet link mdl error line={} letter={}", lc->line->name(),
                         printed::mdl_error(letter)));
    };
    ev.state_changed = [this, lc, tei](LapdState from, LapdState to) {
        note(fmt::format("dl state line={} sapi=16 tei={} {} -> {}", lc->line->name(), tei,
                         printed::lapd_state(from), printed::lapd_state(to)));
    };
    lc->packet_link =
        std::make_unique<LapdLink>(kernel_, lapd::kSapiPacket, tei, timers_.lapd, std::move(ev));
}

LapdLink* Exchange::packet_link(const std::string& line) {
    LineCtx* lc = ctx(line);
    return lc != nullptr ? lc->packet_link.get() : nullptr;
}

std::vector<Octets> Exchange::packets(const std::string& line) const {
    LineCtx* lc = ctx(line);
    return lc != nullptr ? lc->packets : std::vector<Octets>{};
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

const SwitchProfile& Exchange::profile(const std::string& line) const {
    return family(ctx(line));
}

const SwitchProfile& Exchange::family(const LineCtx* lc) const {
    return lc != nullptr ? lc->profile : profile_;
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

ExchangeKnobs* Exchange::knobs(const std::string& line) {
    LineCtx* lc = ctx(line);
    return lc != nullptr ? &lc->knobs : nullptr;
}

bool Exchange::send_on_call(const std::string& line, Message type,
                            std::vector<q931::Element> elements) {
    LineCtx* lc = ctx(line);
    for (auto& [id, call] : calls_) {
        for (Leg* leg : {&call->caller, &call->callee}) {
            if (!call->done && lc != nullptr && leg->lc == lc && leg->present() &&
                leg->tei != lapd::kTeiBroadcast) {
                note(fmt::format("call {} {} sent out of turn", id,
                                 q931::message_text(static_cast<std::uint8_t>(type))));
                send(*leg, type, std::move(elements));
                return true;
            }
        }
    }
    return false;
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
        if (lc->packet_link) {
            lc->packet_link->reset();
        }
    }
}

LapdLink& Exchange::link_for(LineCtx& lc, std::uint8_t tei) {
    auto& slot = lc.links[tei];
    if (!slot) {
        LineCtx* l = &lc;
        LapdEvents ev;
        ev.send = [l](const Octets& f) { l->line->send_from_network(f); };
        ev.established = [this, l, tei] { link_established(*l, tei); };
        ev.released = [this, l, tei] { link_released(*l, tei); };
        ev.data = [this, l, tei](std::span<const std::uint8_t> m) { on_message(*l, tei, m); };
        ev.error = [this, l, tei](char letter) {
            note(fmt::format("mdl error line={} tei={} letter={}", l->line->name(), tei,
                             printed::mdl_error(letter)));
            if (letter == mdl_error::kPeerReestablish) {
                l->reset.insert(tei);
                l->reset_timer->start(0);
            }
            if (letter == mdl_error::kSabmeRetries) {
                // Nobody answers the establishment: the terminal may have gone
                // away, and the TEI check frees its TEI if so.
                // A check of another TEI in progress becomes one of all.
                const bool other = l->checking && *l->checking != tei;
                check_tei(l->line->name(), other ? lapd::kTeiBroadcast : tei);
            }
        };
        ev.state_changed = [this, l, tei](LapdState from, LapdState to) {
            note(fmt::format("dl state line={} tei={} {} -> {}", l->line->name(), tei,
                             printed::lapd_state(from), printed::lapd_state(to)));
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
        if (lc->fixed_tei) {
            note("tei management not run on line=" + line.name());
            return;
        }
        tei_management(*lc, frame);
        return;
    }
    if (sapi == lapd::kSapiPacket) {
        packet_frame(*lc, frame);
        return;
    }
    if (sapi != lapd::kSapiCallControl) {
        return;
    }
    if (tei == lapd::kTeiBroadcast) {
        // A terminal sends call control only on its own data link; a
        // broadcast from one is logged and starts nothing.
        note(fmt::format("q931 broadcast from a terminal ignored line={} octets={}", line.name(),
                         frame.size()));
        return;
    }
    if (lc->fixed_tei && tei != *lc->fixed_tei) {
        note(fmt::format("frame for tei={} ignored on fixed-tei line={}", tei, line.name()));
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

void Exchange::send_octets(const std::string& line, std::span<const std::uint8_t> frame) {
    if (LineCtx* lc = ctx(line)) {
        note(fmt::format("d octets line={} count={}", line, frame.size()));
        lc->line->send_from_network(frame);
    }
}

// SAPI 16 on the line's packet TEI goes to its data link. Otherwise there
// is no packet service on D: a SABME (or any command with P 1) is answered
// with DM, the final bit as the poll bit.
void Exchange::packet_frame(LineCtx& lc, std::span<const std::uint8_t> frame) {
    if (lc.packet_link && (frame[1] >> 1) == lc.packet_link->tei()) {
        lc.packet_link->receive(frame);
        return;
    }
    const bool command = (frame[0] & 0x02) == 0;
    const bool u = (frame[2] & 0x03) == 0x03;
    const bool poll = u ? (frame[2] & lapd::kPfBitU) != 0 : frame.size() > 3 && (frame[3] & 1);
    const bool sabme = u && (frame[2] & static_cast<std::uint8_t>(~lapd::kPfBitU)) == lapd::kSabme;
    note(fmt::format("packet frame refused line={} tei={}", lc.line->name(), frame[1] >> 1));
    if (command && (sabme || poll)) {
        Octets dm = lapd::address_octets(lapd::kSapiPacket, false, frame[1] >> 1);
        dm.push_back(static_cast<std::uint8_t>(lapd::kDm | (poll ? lapd::kPfBitU : 0)));
        lc.line->send_from_network(dm);
    }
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
        drop_tei(lc, t, TeiGone::Silent);
    }
    lc.checking.reset();
    for (std::uint8_t t : doubled) {
        note(fmt::format("tei remove line={} tei={} assigned twice", lc.line->name(), t));
        send_remove(lc, t);
        drop_tei(lc, t, TeiGone::Removed);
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
            drop_tei(*lc, t, TeiGone::Removed);
        }
    } else {
        drop_tei(*lc, tei, TeiGone::Removed);
    }
}

// The identity remove message goes twice in succession, so that one lost
// frame does not leave a terminal with a TEI the network no longer knows.
void Exchange::send_remove(LineCtx& lc, std::uint8_t tei) {
    for (int i = 0; i < 2; ++i) {
        send_tei(lc, lapd::TeiMessage::Remove, 0, tei);
    }
}

// A TEI freed or removed takes its data link with it. A call on it ends
// there, and the other party is cleared with cause 27: a terminal told to
// remove its TEI lets its calls on it go too, and one that stayed silent
// through the check has let go of those that are not active. An active
// call of a silent TEI stays for T309, as for a failed link.
void Exchange::drop_tei(LineCtx& lc, std::uint8_t tei, TeiGone why) {
    for (auto& [id, call] : calls_) {
        Call& c = *call;
        for (Leg* leg : {&c.caller, &c.callee}) {
            if (c.done || leg->lc != &lc || !leg->present()) {
                continue;
            }
            leg->non_selected.erase(tei);
            if (leg->tei == lapd::kTeiBroadcast) {
                leg->responders.erase(tei);
            } else if (leg->tei != tei) {
                continue;
            } else if (leg->state != N::Active || why == TeiGone::Removed) {
                note(fmt::format("call {} cleared, tei={} gone", c.id, tei));
                release_internally(c, *leg, cause::kDestinationOutOfOrder);
            } else if (leg->timer_kind != LegTimer::T309) {
                note(fmt::format("call {} t309 started, tei={} gone", c.id, tei));
                leg->timer->stop();
                leg->timer_kind = LegTimer::T309;
                leg->timer->start(timers_.t309);
            }
        }
    }
    lc.relink.erase(tei);
    lc.teis.erase(tei);
    lc.links.erase(tei);
    us_->forget(lc.line->name(), tei);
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
        if (lc->packet_link) {
            lc->packet_link->reset();
        }
        lc->teis.clear();
        lc->checking.reset();
        lc->t201->stop();
        us_->forget(lc->line->name(), std::nullopt);
        send_remove(*lc, lapd::kTeiBroadcast);
    }
}

// ---- the data links under the calls (Q.931 5.8.9, network side)

// The link of a TEI failed or was released, and the network asks for it
// again. Active calls wait for it under T309 (Q.931 5.8.9). A call that is
// not active is cleared: the other party at once with cause 27, and its
// terminal, which may have kept the call on a link that was only reset on
// its side, with RELEASE once the link is back (T309 bounds the wait), so
// that no terminal is left with a call the network no longer has.
void Exchange::link_released(LineCtx& lc, std::uint8_t tei) {
    note(fmt::format("dl released line={} tei={}", lc.line->name(), tei));
    bool hold = false;
    for (auto& [id, call] : calls_) {
        Call& c = *call;
        if (c.done) {
            continue;
        }
        for (Leg* leg : {&c.caller, &c.callee}) {
            if (leg->lc != &lc || !leg->present()) {
                continue;
            }
            leg->non_selected.erase(tei);
            if (leg->tei == lapd::kTeiBroadcast) {
                leg->responders.erase(tei);
                continue;
            }
            if (leg->tei != tei) {
                continue;
            }
            if (leg->timer_kind == LegTimer::T309) {
                continue;
            }
            if (!lc.teis.contains(tei)) {
                // A TEI no longer assigned (freed by a check) brings no link back.
                note(fmt::format("call {} cleared, data link lost on a free tei", c.id));
                release_internally(c, *leg, cause::kDestinationOutOfOrder);
                continue;
            }
            note(fmt::format("call {} t309 started", c.id));
            leg->timer->stop();
            leg->timer_kind = LegTimer::T309;
            leg->timer->start(timers_.t309);
            hold = true;
            if (leg->state != N::Active) {
                note(fmt::format("call {} cleared, data link lost", c.id));
                leg->state = N::ReleaseRequest;
                leg->release_when_linked = true;
                pass_clearing(c, *leg, cause::kDestinationOutOfOrder);
            }
        }
    }
    if (hold) {
        lc.relink.insert(tei);
        lc.relink_timer->start(0);
    }
}

// The link is back: each call held by T309 asks the terminal for its
// state, and a leg cleared meanwhile is released.
void Exchange::link_established(LineCtx& lc, std::uint8_t tei) {
    note(fmt::format("dl established line={} tei={}", lc.line->name(), tei));
    for (auto& [id, call] : calls_) {
        for (Leg* leg : {&call->caller, &call->callee}) {
            if (call->done || leg->lc != &lc || leg->tei != tei || !leg->present() ||
                leg->timer_kind != LegTimer::T309) {
                continue;
            }
            note(fmt::format("call {} t309 stopped", call->id));
            if (leg->release_when_linked) {
                leg->release_when_linked = false;
                release(*leg, cause::kTemporaryFailure);
            } else {
                enquire(*leg);
            }
        }
    }
    resend_clearing(lc, tei);
}

// Q.931 5.8.8: the terminal set the data link up again, and what was in
// flight on it is lost; each active call on it is asked for its state, so
// that one the terminal has let go meanwhile ends for the other party too.
void Exchange::enquire_active(LineCtx& lc, std::uint8_t tei) {
    for (auto& [id, call] : calls_) {
        for (Leg* leg : {&call->caller, &call->callee}) {
            if (!call->done && leg->lc == &lc && leg->tei == tei && leg->state == N::Active &&
                leg->timer_kind != LegTimer::T309 && leg->timer_kind != LegTimer::T322) {
                note(fmt::format("call {} asked for its state after a link reset", call->id));
                enquire(*leg);
            }
        }
    }
}

// A data link that was set up again dropped the frames it had not had
// acknowledged: the DISCONNECT or RELEASE that a clearing leg on it waits
// to have answered goes again, its timer started afresh, so that the
// terminal hears the clearing now instead of at its own T305.
void Exchange::resend_clearing(LineCtx& lc, std::uint8_t tei) {
    for (auto& [id, call] : calls_) {
        for (Leg* leg : {&call->caller, &call->callee}) {
            if (call->done || leg->lc != &lc || leg->tei != tei || !leg->present()) {
                continue;
            }
            if (leg->state == N::ReleaseRequest && leg->timer_kind == LegTimer::T308) {
                note(fmt::format("call {} release sent again", call->id));
                std::vector<q931::Element> elements;
                if (leg->release_cause) {
                    elements.push_back(cause_ie(*leg->release_cause));
                }
                send(*leg, Message::Release, std::move(elements));
                leg->timer->start(timers_.t308);
            } else if (leg->state == N::DisconnectIndication && leg->timer_kind == LegTimer::T305) {
                note(fmt::format("call {} disconnect sent again", call->id));
                send(*leg, Message::Disconnect, {cause_ie(leg->disconnect_cause)});
                leg->timer->start(timers_.t305);
            }
        }
    }
}

void Exchange::enquire(Leg& leg) {
    leg.timer->stop();
    send(leg, Message::StatusEnquiry);
    leg.timer_kind = LegTimer::T322;
    leg.t322_round = 1;
    leg.timer->start(timers_.t322);
}

// Q.931 5.8.11: a terminal's STATUS. One that reports the null state has
// no call: the network releases the call reference and the B channel. One
// that reports a state out of step with the leg's is cleared with cause 101.
// Either way the other party is cleared.
void Exchange::status_received(Call& c, Leg& leg, const q931::Msg& msg) {
    const auto* state = msg.find(ie::kCallState);
    if (state == nullptr || state->contents.empty()) {
        return;
    }
    const std::uint8_t user = state->contents[0] & 0x3f;
    if (leg.timer_kind == LegTimer::T322) {
        leg.timer->stop();
        leg.timer_kind = LegTimer::None;
    }
    if (user == 0) {
        note(fmt::format("call {} status: the terminal has no call", c.id));
        release_internally(c, leg, cause::kTemporaryFailure);
        return;
    }
    if (in_step(leg.state, user)) {
        return;
    }
    note(fmt::format("call {} status: terminal state {} against {}", c.id,
                     printed::call_state(user),
                     printed::call_state(static_cast<std::uint8_t>(leg.state))));
    release(leg, cause::kWrongState);
    pass_clearing(c, leg, cause::kTemporaryFailure);
}

// RELEASE to the leg's terminal (with a cause unless it answers the
// terminal's DISCONNECT), and T308 for its answer.
void Exchange::release(Leg& leg, std::optional<std::uint8_t> why) {
    leg.timer->stop();
    std::vector<q931::Element> elements;
    if (why) {
        elements.push_back(cause_ie(*why));
    }
    leg.release_cause = why;
    send(leg, Message::Release, std::move(elements));
    leg.state = N::ReleaseRequest;
    leg.timer_kind = LegTimer::T308;
    leg.t308_round = 1;
    leg.timer->start(timers_.t308);
}

// A message call control does not take in the leg's state, answered as the
// family answers it.
void Exchange::unexpected(Leg& leg, std::uint8_t tei, const q931::Msg& msg) {
    if (const auto why = unexpected_cause(leg.lc->line->name(), msg.type)) {
        send_to(leg, tei, Message::Status,
                {cause_ie(*why), {ie::kCallState, {static_cast<std::uint8_t>(leg.state)}}});
    } else {
        note(fmt::format("q931 {} not answered in state {}", printed::message(msg.type),
                         printed::call_state(static_cast<std::uint8_t>(leg.state))));
    }
}

// The leg ends without a message to its terminal.
void Exchange::release_internally(Call& c, Leg& leg, std::uint8_t cause_to_other) {
    leg.timer->stop();
    leg.timer_kind = LegTimer::None;
    leg.state = N::Null;
    pass_clearing(c, leg, cause_to_other);
}

// The leg `from` is clearing or gone: its B channel is free, and the other
// party is cleared with `why` unless it is clearing already.
void Exchange::pass_clearing(Call& c, Leg& from, std::uint8_t why) {
    Leg& other = &from == &c.caller ? c.callee : c.caller;
    c.script->stop();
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
    for (CarriedPppObserver* o : ppp_observers_) {
        o->on_carried_ppp(*lc.line, static_cast<BChannel>(channel - 1), false);
    }
}

namespace {
bool carries_ppp(const Behaviour& b) {
    return b.ppp && (b.x75 || b.v120);
}
} // namespace

void Exchange::connect_b(Call& call) {
    call.tone = Tone::None;
    call.tone_timer->stop();
    for (Leg* leg : {&call.caller, &call.callee}) {
        if (leg->lc && leg->channel) {
            leg->lc->line->switch_b(static_cast<BChannel>(*leg->channel - 1), true);
        }
    }
    // A PPP server inside X.75 or V.120 runs on the line leg of the call
    // with the subscriber the exchange plays: its taps read PPP from the
    // peer, not from the channel's HDLC frames.
    const Behaviour* played = call.origin ? &call.origin->behaviour
                              : call.subscriber != nullptr && scripted(*call.subscriber)
                                  ? &call.subscriber->behaviour
                                  : nullptr;
    const Leg& line_leg = call.origin ? call.callee : call.caller;
    if (played != nullptr && carries_ppp(*played) && line_leg.lc && line_leg.channel) {
        for (CarriedPppObserver* o : ppp_observers_) {
            o->on_carried_ppp(*line_leg.lc->line, static_cast<BChannel>(*line_leg.channel - 1),
                              true);
        }
    }
}

namespace {
// The B-channel peer of an answered call, made at its first block: one
// block from the line in, one of the same length back.
template <typename Peer, typename Make>
void run_peer(std::map<std::uint64_t, std::unique_ptr<Peer>>& peers, std::uint64_t id, Line& line,
              BChannel channel, std::span<const std::uint8_t> octets, Make make) {
    auto& peer = peers[id];
    if (!peer) {
        peer = make();
    }
    Octets back(octets.size());
    peer->exchange(octets, back);
    line.send_b_from_network(channel, back);
}
} // namespace

void Exchange::run_b_peer(std::uint64_t id, const Behaviour& b, Line& line, BChannel channel,
                          std::span<const std::uint8_t> octets) {
    if (carries_ppp(b)) {
        run_peer(carried_ppp_peers_, id, line, channel, octets, [&] {
            auto peer = b.x75 ? std::make_unique<ppp::CarriedPeer>(
                                    *b.ppp, std::make_unique<x75::Peer>(*b.x75))
                              : std::make_unique<ppp::CarriedPeer>(
                                    *b.ppp, std::make_unique<v120::Peer>(kernel_, *b.v120));
            peer->observe(
                [this, &line, channel](bool from_peer, std::span<const std::uint8_t> frame) {
                    for (CarriedPppObserver* o : ppp_observers_) {
                        o->on_carried_ppp_frame(
                            line, channel, from_peer ? Direction::ToTerminal : Direction::ToNetwork,
                            frame);
                    }
                });
            return peer;
        });
    } else if (b.v110) {
        run_peer(v110_peers_, id, line, channel, octets,
                 [&] { return std::make_unique<v110::Peer>(*b.v110); });
    } else if (b.v120) {
        run_peer(v120_peers_, id, line, channel, octets,
                 [&] { return std::make_unique<v120::Peer>(kernel_, *b.v120); });
    } else if (b.x25) {
        run_peer(x25_peers_, id, line, channel, octets,
                 [&] { return std::make_unique<x25::Peer>(*b.x25); });
    } else if (b.x75) {
        run_peer(x75_peers_, id, line, channel, octets,
                 [&] { return std::make_unique<x75::Peer>(*b.x75); });
    } else if (b.ppp) {
        run_peer(ppp_peers_, id, line, channel, octets, [&] {
            orva::ppp::Router* router = b.ppp_router.empty() ? nullptr : &ppp_router(b.ppp_router);
            return std::make_unique<ppp::ChannelPeer>(*b.ppp, b.ppp_faults, router);
        });
    } else {
        line.send_b_from_network(channel, octets); // the echo
    }
}

inline Exchange::BRoute Exchange::b_route(const Line& line, BChannel channel) const {
    const std::uint8_t ch = static_cast<std::uint8_t>(static_cast<int>(channel) + 1);
    for (const auto& [id, call] : calls_) {
        if (!call->answered || call->done) {
            continue;
        }
        const Leg& a = call->caller;
        const Leg& b = call->callee;
        if (call->origin) {
            // The exchange's own subscriber called a terminal of this line.
            if (b.lc && b.lc->line == &line && b.channel == ch) {
                return {id, &call->origin->behaviour, nullptr, BChannel::B1};
            }
            continue;
        }
        const bool by_exchange = scripted(*call->subscriber);
        if (a.lc && a.lc->line == &line && a.channel == ch) {
            if (by_exchange) {
                return {id, &call->subscriber->behaviour, nullptr, BChannel::B1};
            }
            if (b.lc && b.channel) {
                return {id, nullptr, b.lc->line, static_cast<BChannel>(*b.channel - 1)};
            }
            return {};
        }
        if (!by_exchange && b.lc && b.lc->line == &line && b.channel == ch && a.channel) {
            return {id, nullptr, a.lc->line, static_cast<BChannel>(*a.channel - 1)};
        }
    }
    return {};
}

void Exchange::on_b_block(Line& line, BChannel channel, std::span<const std::uint8_t> octets) {
    const BRoute route = b_route(line, channel);
    if (route.peer != nullptr) {
        run_b_peer(route.id, *route.peer, line, channel, octets);
    } else if (route.far != nullptr) {
        route.far->send_b_from_network(route.far_channel, octets);
    }
}

// A channel joined to another line's takes blocks of any length: the far
// line's queue takes them as they come. The exchange's own peers, and the
// tones, keep 1 ms.
std::size_t Exchange::b_block_octets(const Line& line, BChannel channel) const {
    return b_route(line, channel).far != nullptr ? kBMaxBlockOctets : kBOctetsPerBlock;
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
                 q931::channel_of(msg),
                 kernel_.uptime()};
    records_.push_back(r);
    note(fmt::format("q931 {} line={} tei={} cref={}{} type={}{}", direction_name(d),
                     lc.line->name(), tei, msg.call_reference, msg.from_destination ? "/d" : "",
                     q931::message_text(msg.type),
                     r.cause ? fmt::format(" cause={}", printed::cause(*r.cause)) : std::string()));
}

void Exchange::send_raw(LineCtx& lc, std::uint8_t tei, const q931::Msg& message) {
    // Every cause the exchange sends is its own: its location is that of
    // the line's family.
    q931::Msg msg = message;
    for (auto& e : msg.elements) {
        if (e.id == ie::kCause && !e.contents.empty()) {
            e.contents[0] = static_cast<std::uint8_t>((e.contents[0] & 0xf0) |
                                                      (lc.profile.cause_location & 0x0f));
        }
    }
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
    const auto t = static_cast<std::uint8_t>(type);
    if (leg.lc == nullptr) {
        return; // the leg of a caller the exchange plays: no terminal to tell
    }
    if (leg.quiet) {
        note(
            fmt::format("quiet: {} withheld line={}", q931::message_text(t), leg.lc->line->name()));
        return;
    }
    ExchangeKnobs& k = leg.lc->knobs;
    if (const auto it = k.extra_elements.find(t); it != k.extra_elements.end()) {
        elements.insert(elements.end(), it->second.begin(), it->second.end());
    }
    if (k.silent_after == t && tei != lapd::kTeiBroadcast) {
        k.silent_after.reset();
        leg.quiet = true;
        note(fmt::format("quiet after {} line={}", q931::message_text(t), leg.lc->line->name()));
    }
    q931::Msg msg;
    msg.call_reference = leg.reference;
    msg.from_destination = !leg.network_reference;
    msg.type = static_cast<std::uint8_t>(type);
    msg.elements = std::move(elements);
    send_raw(*leg.lc, tei, msg);
}

void Exchange::send_message(const std::string& line, std::uint8_t tei, const q931::Msg& msg) {
    if (LineCtx* lc = ctx(line)) {
        send_raw(*lc, tei, msg);
    }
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
    if (us_->on_message(lc.line->name(), tei, msg)) {
        return;
    }
    if (msg.call_reference_length > 0 && msg.call_reference == kNoCallReference) {
        global_message(lc, tei, msg);
        return;
    }
    if (msg.call_reference_length == 0) {
        return; // the dummy reference carries nothing we serve
    }
    for (auto& [id, call] : calls_) {
        if (call->done) {
            continue;
        }
        if (!msg.from_destination && call->caller.lc == &lc && call->caller.tei == tei &&
            call->caller.reference == msg.call_reference && call->caller.present()) {
            dispatch(*call, Side::Caller, call->caller, tei, msg);
            return;
        }
        if (msg.from_destination && call->callee.lc == &lc &&
            call->callee.reference == msg.call_reference && call->callee.present()) {
            from_callee(*call, tei, msg);
            return;
        }
    }
    if (msg.type == static_cast<std::uint8_t>(Message::Setup) && !msg.from_destination) {
        if (lc.knobs.silent_after == msg.type) {
            lc.knobs.silent_after.reset();
            note(fmt::format("quiet: SETUP not acted on line={}", lc.line->name()));
            return;
        }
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

// Messages on the global call reference: the restart procedure. A
// terminal's RESTART ends the calls on its data link and is acknowledged;
// anything else there is only logged.
void Exchange::global_message(LineCtx& lc, std::uint8_t tei, const q931::Msg& msg) {
    const auto type = static_cast<Message>(msg.type);
    if (type == Message::Restart) {
        note(fmt::format("restart from line={} tei={}", lc.line->name(), tei));
        // Class 0 restarts the channels indicated, the others everything.
        const auto* indicator = msg.find(ie::kRestartIndicator);
        const bool indicated = indicator != nullptr && !indicator->contents.empty() &&
                               (indicator->contents[0] & 7) == 0;
        end_calls(lc, tei, indicated ? q931::channel_of(msg) : std::nullopt);
        q931::Msg ack;
        ack.call_reference = 0;
        ack.from_destination = true;
        ack.type = static_cast<std::uint8_t>(Message::RestartAcknowledge);
        if (const auto* e = msg.find(ie::kRestartIndicator)) {
            ack.elements.push_back(*e);
        }
        send_raw(lc, tei, ack);
    } else if (type == Message::RestartAcknowledge) {
        note(fmt::format("restart acknowledged line={} tei={}", lc.line->name(), tei));
    }
}

// Every call with a leg on the line (on the TEI and the B channel, when
// given) ends there without messages; its other party is cleared with
// cause 41.
void Exchange::end_calls(LineCtx& lc, std::optional<std::uint8_t> tei,
                         std::optional<std::uint8_t> channel) {
    for (auto& [id, call] : calls_) {
        Call& c = *call;
        for (Leg* leg : {&c.caller, &c.callee}) {
            if (!c.done && leg->lc == &lc && leg->present() && (!tei || leg->tei == *tei) &&
                (!channel || leg->channel == channel)) {
                note(fmt::format("call {} ended by restart", c.id));
                release_internally(c, *leg, cause::kTemporaryFailure);
            }
        }
    }
}

void Exchange::restart_line(const std::string& line, RestartOf what) {
    LineCtx* lc = ctx(line);
    if (lc == nullptr) {
        return;
    }
    note(fmt::format("restart line={} channel={} indicator={}", line,
                     what.channel ? std::to_string(*what.channel) : "all", what.indicator));
    if (what.indicator) {
        end_calls(*lc, std::nullopt, what.channel);
    }
    for (auto& [tei, link] : lc->links) {
        if (!carries_frames(*link)) {
            continue;
        }
        q931::Msg restart;
        restart.call_reference = 0;
        restart.type = static_cast<std::uint8_t>(Message::Restart);
        if (what.channel) {
            restart.elements.push_back(
                {ie::kChannelId, q931::channel_element(*what.channel, true)});
        }
        if (what.indicator) {
            // Class 0: indicated channels; class 7: all interfaces.
            restart.elements.push_back(
                {ie::kRestartIndicator, {static_cast<std::uint8_t>(what.channel ? 0x80 : 0x87)}});
        }
        send_raw(*lc, tei, restart);
    }
}

Exchange::Call& Exchange::add_call() {
    auto call = std::make_unique<Call>();
    call->id = next_call_++;
    Call* raw = call.get();
    raw->caller.timer =
        std::make_unique<HardwareTimer>(kernel_, [this, raw] { leg_timer(*raw, raw->caller); });
    raw->callee.timer =
        std::make_unique<HardwareTimer>(kernel_, [this, raw] { leg_timer(*raw, raw->callee); });
    raw->script = std::make_unique<HardwareTimer>(kernel_, [this, raw] { behaviour_timer(*raw); });
    raw->tone_timer = std::make_unique<HardwareTimer>(kernel_, [this, raw] { tone_block(*raw); });
    calls_[raw->id] = std::move(call);
    return *raw;
}

bool Exchange::place_call(const Subscriber& caller, const std::string& called, Octets bearer,
                          std::optional<Octets> llc) {
    const Subscriber* s = find_subscriber(called, std::nullopt);
    if (s == nullptr || s->line.empty() || ctx(s->line) == nullptr) {
        return false;
    }
    Call& c = add_call();
    c.origin = std::make_unique<Subscriber>(caller);
    c.bearer = std::move(bearer);
    c.llc = std::move(llc);
    c.calling = caller.number;
    c.digits = called;
    c.complete = true;
    c.subscriber = s;
    note(fmt::format("call {} placed by {} to {}", c.id, caller.number, called));
    offer(c, *s);
    return !c.done;
}

bool Exchange::clear_call(const std::string& number, std::uint8_t why) {
    for (auto& [id, call] : calls_) {
        Call& c = *call;
        const Subscriber* party = c.origin ? c.origin.get() : c.subscriber;
        if (c.done || party == nullptr || party->number != number) {
            continue;
        }
        note(fmt::format("call {} cleared by the network cause={}", c.id, printed::cause(why)));
        for (Leg* leg : {&c.caller, &c.callee}) {
            if (leg->present() && leg->state != N::DisconnectIndication &&
                leg->state != N::ReleaseRequest && leg->state != N::CallAbort) {
                disconnect(c, *leg, why);
            }
        }
        return true;
    }
    return false;
}

void Exchange::new_call(LineCtx& lc, std::uint8_t tei, const q931::Msg& setup) {
    Call& c = add_call();
    c.caller.lc = &lc;
    c.caller.tei = tei;
    c.caller.reference = setup.call_reference;
    c.caller.state = N::CallInitiated;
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
        // Q.931 5.1.2: the one channel asked for exclusively is busy (44);
        // otherwise no channel is free (34).
        const bool named = exclusive && (wanted == 1 || wanted == 2);
        refuse(named ? cause::kRequestedChannelUnavailable : cause::kNoCircuit);
        return;
    }
    if (auto dialled = UsProcedures::dialled(lc.profile, setup)) {
        c.digits = *dialled;
    }
    // Keypad facility: the digits a terminal dials as keys ('*' and '#'
    // service codes), taken like those of the called number (a family that
    // dials by keypad has taken them above).
    if (const auto* e = setup.find(ie::kKeypad); e && !lc.profile.keypad_dialling) {
        c.digits.append(e->contents.begin(), e->contents.end());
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
            std::vector<q931::Element> e{{ie::kChannelId, chan}};
            progress_to_caller(c, e, 8, Tone::Dial);
            send(a, Message::SetupAcknowledge, std::move(e));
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
        note(fmt::format("call {} number \"{}\" cause={}", c.id, c.digits, printed::cause(why)));
        if (a.state == N::CallInitiated && !us_->alerting_first(a.lc->line->name())) {
            send(a, Message::ReleaseComplete, {cause_ie(why)});
            a.state = N::Null;
            finish_if_done(c);
        } else {
            disconnect(c, a, why);
        }
        return;
    }
    c.subscriber = s;
    if (!us_->alerting_first(a.lc->line->name())) {
        std::vector<q931::Element> proceeding{{ie::kChannelId, chan}};
        progress_to_caller(c, proceeding, 1, Tone::None);
        send(a, Message::CallProceeding, std::move(proceeding));
        a.state = N::OutgoingProceeding;
    }
    offer(c, *s);
}

void Exchange::offer(Call& c, const Subscriber& s) {
    Leg& a = c.caller;
    const Behaviour& b = s.behaviour;
    note(fmt::format("call {} to {} behaviour={}", c.id, s.number, printed::behaviour(b.kind)));
    if (b.call_back_after > 0 && scripted(s)) {
        if (c.calling.empty()) {
            note(fmt::format("call {} has no calling number to call back", c.id));
        } else {
            note(fmt::format("call {}: {} calls {} back in {} ms", c.id, s.number, c.calling,
                             b.call_back_after / kMillisecond));
            call_backs_.push_back(
                std::make_unique<HardwareTimer>(kernel_, [this, caller = s, called = c.calling] {
                    if (!place_call(caller, called)) {
                        note(fmt::format("the call-back of {} to {} could not be placed",
                                         caller.number, called));
                    }
                }));
            call_backs_.back()->start(b.call_back_after);
        }
    }
    switch (b.kind) {
    case BehaviourKind::Busy:
        disconnect(c, a, cause::kUserBusy);
        return;
    case BehaviourKind::Reject:
        if (family(a.lc).in_band_tones) {
            // The refusal is announced in band first.
            std::vector<q931::Element> e;
            progress_to_caller(c, e, 8, Tone::Announcement);
            send(a, Message::Progress, std::move(e));
        }
        disconnect(c, a, b.cause);
        return;
    case BehaviourKind::NoAnswer:
        alert_caller(c);
        c.script->start(b.after > 0 ? b.after : timers_.t301);
        return;
    case BehaviourKind::Answer:
        alert_caller(c);
        c.script->start(b.after);
        return;
    case BehaviourKind::Clear:
        if (!scripted(s)) {
            break; // the terminals of the line answer
        }
        alert_caller(c);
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
    const SwitchProfile& callee_family = family(lc);
    const ChannelOffer how = lc->knobs.channel_offer;
    if (how != ChannelOffer::NoChannel) {
        t.channel = take_b(*lc, kAnyChannel, false);
        if (!t.channel) {
            t.lc = nullptr;
            disconnect(c, a, cause::kUserBusy);
            return;
        }
    }
    std::vector<q931::Element> e;
    if (callee_family.offer_sending_complete) {
        e.push_back({ie::kSendingComplete, {}});
    }
    e.push_back({ie::kBearerCapability, c.bearer});
    if (how == ChannelOffer::NoChannel) {
        // Information channel selection 0: no channel (yet).
        e.push_back({ie::kChannelId, {0x80}});
    } else {
        const bool exclusive = how == ChannelOffer::Family ? callee_family.offer_channel_exclusive
                                                           : how == ChannelOffer::Exclusive;
        e.push_back({ie::kChannelId, q931::channel_element(*t.channel, exclusive)});
    }
    for (auto& extra : us_->offer_elements(s.line, s.number)) {
        e.push_back(std::move(extra));
    }
    if (!c.calling.empty()) {
        e.push_back(
            {ie::kCallingNumber, q931::number_element(callee_family.number_type_plan, c.calling)});
    }
    for (const auto& p : c.pass_on) {
        if (p.id == ie::kCallingSubaddress) {
            e.push_back(p);
        }
    }
    e.push_back({ie::kCalledNumber, q931::number_element(callee_family.number_type_plan,
                                                         lc->knobs.called_prefix + s.number)});
    for (const auto& p : c.pass_on) {
        if (p.id == ie::kCalledSubaddress) {
            e.push_back(p);
        }
    }
    if (c.llc) {
        e.push_back({ie::kLowLayerCompatibility, *c.llc});
    }
    // Q.931 5.2.1: the offer goes by broadcast on a point-to-multipoint
    // bus and on the data link of a point-to-point configuration.
    t.tei =
        lc->line->config().kind == LineKind::Bus ? lapd::kTeiBroadcast : point_to_point_tei(*lc);
    if (auto endpoint = us_->offer_tei(s.line, s.number)) {
        t.tei = *endpoint;
    }
    t.state = N::CallPresent;
    t.offered_at = kernel_.uptime();
    c.offer = e;
    send(t, Message::Setup, std::move(e));
    t.t303_round = 1;
    t.timer_kind = LegTimer::T303;
    t.timer->start(timers_.t303);
}

// In a family with in-band progress: the progress indicator (coding ITU-T,
// location public network serving the local user) goes into the message
// to the caller, and the tone starts on its B channel.
void Exchange::progress_to_caller(Call& c, std::vector<q931::Element>& elements,
                                  std::uint8_t description, Tone tone) {
    Leg& a = c.caller;
    if (!family(a.lc).in_band_tones) {
        return;
    }
    elements.push_back({ie::kProgress, {0x82, static_cast<std::uint8_t>(0x80 | description)}});
    if (tone == Tone::None || !a.channel) {
        c.tone = Tone::None; // what played before ends at its next block
        return;
    }
    if (c.tone == Tone::None) {
        a.lc->line->switch_b(static_cast<BChannel>(*a.channel - 1), true);
        c.tone_timer->start(0);
    }
    c.tone = tone;
}

namespace {
constexpr std::int64_t kToneBlockMs = 20;
constexpr int kSamplesPerMs = 8;
} // namespace

// Every 20 ms the caller's next block of its tone (400 Hz; ring-back 1 s on
// 2 s off, busy 0.5 s on 0.5 s off; the announcement a steady 1 kHz),
// while the call is not answered and the caller still has its channel.
void Exchange::tone_block(Call& c) {
    Leg& a = c.caller;
    if (c.done || c.answered || c.tone == Tone::None || !a.present() || !a.channel) {
        c.tone = Tone::None;
        return;
    }
    struct Cadence {
        double hz;
        std::int64_t on_ms, period_ms;
    };
    const Cadence cadence = c.tone == Tone::RingBack ? Cadence{400, 1000, 3000}
                            : c.tone == Tone::Busy   ? Cadence{400, 500, 1000}
                            : c.tone == Tone::Dial   ? Cadence{400, 1, 1}
                                                     : Cadence{1000, 1, 1};
    Octets block(kToneBlockMs * kSamplesPerMs);
    for (auto& octet : block) {
        const std::int64_t n = c.tone_sample++;
        const bool on = (n / kSamplesPerMs) % cadence.period_ms < cadence.on_ms;
        const double phase = 2.0 * 3.141592653589793 * cadence.hz * static_cast<double>(n) /
                             (1000.0 * kSamplesPerMs);
        octet = g711::a_law(on ? static_cast<int>(8000.0 * std::sin(phase)) : 0);
    }
    a.lc->line->send_b_from_network(static_cast<BChannel>(*a.channel - 1), block);
    c.tone_timer->start(kToneBlockMs * kMillisecond);
}

// The called side rings: the caller hears ALERTING once, and T301 runs.
void Exchange::callee_alerting(Call& c) {
    c.callee.state = N::CallReceived;
    alert_caller(c);
    c.callee.timer_kind = LegTimer::T301;
    c.callee.timer->start(timers_.t301);
}

// The caller hears ALERTING once. As the first answer to its SETUP it
// names the caller's channel.
void Exchange::alert_caller(Call& c) {
    Leg& a = c.caller;
    if (a.state != N::CallInitiated && a.state != N::OutgoingProceeding) {
        return;
    }
    std::vector<q931::Element> e;
    if (a.state == N::CallInitiated) {
        e.push_back({ie::kChannelId, q931::channel_element(*a.channel, true)});
    }
    progress_to_caller(c, e, 8, Tone::RingBack);
    send(a, Message::Alerting, std::move(e));
    a.state = N::CallDelivered;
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

bool Exchange::link_up(const LineCtx& lc, std::uint8_t tei) const {
    const auto it = lc.links.find(tei);
    return it != lc.links.end() && carries_frames(*it->second);
}

std::uint8_t Exchange::point_to_point_tei(const LineCtx& lc) const {
    if (lc.fixed_tei) {
        return *lc.fixed_tei;
    }
    for (const auto& [tei, link] : lc.links) {
        if (carries_frames(*link)) {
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
            // A response after the offer ended: this terminal is released
            // too, once; a response that crossed its RELEASE is not answered.
            auto [it, fresh] = t.responders.try_emplace(tei, N::ReleaseRequest);
            if (fresh || it->second != N::ReleaseRequest) {
                it->second = N::ReleaseRequest;
                send_to(t, tei, Message::Release, {cause_ie(t.abort_cause)});
            }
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
            // The offer ends; terminals still deciding get T312 to answer.
            disconnect(c, t, *t.refused);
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
        unexpected(t, tei, msg);
        return;
    }
    switch (type) {
    case Message::CallProceeding:
        t.responders.try_emplace(tei, N::IncomingProceeding);
        if (t.state == N::CallPresent) {
            t.state = N::IncomingProceeding;
            t.timer_kind = LegTimer::T310;
            t.timer->start(timers_.t310);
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
            if (state != N::ReleaseRequest) {
                send_to(t, other, Message::Release, {cause_ie(cause::kNonSelectedUser)});
                t.non_selected.insert(other);
            }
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
    note(fmt::format("call {} offer aborted cause={}", c.id, printed::cause(why)));
    for (auto& [tei, state] : leg.responders) {
        if (state != N::ReleaseRequest) {
            send_to(leg, tei, Message::Release, {cause_ie(why)});
            state = N::ReleaseRequest;
        }
    }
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
    if (quiet(c)) {
        note(fmt::format("call {} quiet: the callee's script held", c.id));
        return;
    }
    if (c.done || c.subscriber == nullptr) {
        return;
    }
    const Behaviour& b = c.subscriber->behaviour;
    if (!scripted(*c.subscriber)) {
        // A subscriber on a line with "clear": the network ends the answered call.
        note(fmt::format("call {} cleared by the network cause={}", c.id, printed::cause(b.cause)));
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
        note(fmt::format("call {} cleared by the network cause={}", c.id, printed::cause(b.cause)));
        disconnect(c, c.caller, b.cause);
    }
}

void Exchange::from_callee(Call& c, std::uint8_t tei, const q931::Msg& msg) {
    Leg& t = c.callee;
    const auto type = static_cast<Message>(msg.type);
    if (t.tei != lapd::kTeiBroadcast && tei != t.tei) {
        // Another terminal of the bus answers a call that is no longer
        // offered to it: it is released once, and what it sends before its
        // RELEASE COMPLETE crossed that RELEASE.
        const bool released = t.non_selected.contains(tei);
        if (type == Message::Release) {
            send_to(t, tei, Message::ReleaseComplete);
        }
        if (type == Message::Release || type == Message::ReleaseComplete) {
            t.non_selected.erase(tei);
        } else if (!released && (type == Message::Connect || type == Message::Alerting ||
                                 type == Message::CallProceeding)) {
            send_to(t, tei, Message::Release, {cause_ie(cause::kNonSelectedUser)});
            t.non_selected.insert(tei);
        }
        return;
    }
    if (t.tei == lapd::kTeiBroadcast) {
        from_bus(c, tei, msg);
        return;
    }
    dispatch(c, Side::Callee, t, tei, msg);
}

// ---- the call-control table

// What the network takes from a terminal on a leg in each state. A message
// in a state without a row is answered as the family answers it.
struct Exchange::Row {
    Side side;
    std::vector<N> states;
    Message type;
    Handler handler;
};

const std::vector<Exchange::Row>& Exchange::rows() {
    using enum N;
    using enum Message;
    const std::vector<N> all_caller{CallInitiated, OverlapSending, OutgoingProceeding,
                                    CallDelivered, Active,         DisconnectIndication,
                                    ReleaseRequest};
    const std::vector<N> all_callee{CallPresent, IncomingProceeding,   CallReceived,
                                    Active,      DisconnectIndication, ReleaseRequest};
    static const std::vector<Row> table{
        {Side::Caller, {OverlapSending}, Information, &Exchange::on_digits},
        {Side::Caller,
         {OutgoingProceeding, CallDelivered, Active},
         Information,
         &Exchange::on_ignored},
        {Side::Caller, all_caller, StatusEnquiry, &Exchange::on_status_enquiry},
        {Side::Caller, all_caller, Status, &Exchange::on_status},
        {Side::Caller, {Active}, ConnectAcknowledge, &Exchange::on_ignored},
        // The caller repeats the SETUP of a call in progress.
        {Side::Caller,
         {CallInitiated, OverlapSending, OutgoingProceeding, CallDelivered, Active},
         Setup,
         &Exchange::on_ignored},
        {Side::Caller,
         {OverlapSending, OutgoingProceeding, CallDelivered, Active},
         Progress,
         &Exchange::on_passed_on},
        {Side::Caller,
         {OverlapSending, OutgoingProceeding, CallDelivered, Active},
         Notify,
         &Exchange::on_passed_on},
        {Side::Caller,
         {OverlapSending, OutgoingProceeding, CallDelivered, Active},
         Facility,
         &Exchange::on_passed_on},
        {Side::Caller, {CallDelivered, Active}, Hold, &Exchange::on_hold},
        {Side::Caller, {CallDelivered, Active}, Retrieve, &Exchange::on_retrieve},
        {Side::Caller, all_caller, Disconnect, &Exchange::on_clearing},
        {Side::Caller, all_caller, Release, &Exchange::on_clearing},
        {Side::Caller, all_caller, ReleaseComplete, &Exchange::on_clearing},

        {Side::Callee, {CallPresent}, CallProceeding, &Exchange::on_proceeding},
        {Side::Callee, {CallPresent, IncomingProceeding}, Alerting, &Exchange::on_alerting},
        {Side::Callee,
         {CallPresent, IncomingProceeding, CallReceived},
         Connect,
         &Exchange::on_connect},
        {Side::Callee, {Active}, ConnectAcknowledge, &Exchange::on_ignored},
        {Side::Callee,
         {IncomingProceeding, CallReceived, Active},
         Information,
         &Exchange::on_ignored},
        {Side::Callee, all_callee, StatusEnquiry, &Exchange::on_status_enquiry},
        {Side::Callee, all_callee, Status, &Exchange::on_status},
        {Side::Callee,
         {CallPresent, IncomingProceeding, CallReceived, Active},
         Progress,
         &Exchange::on_passed_on},
        {Side::Callee, {IncomingProceeding, CallReceived, Active}, Notify, &Exchange::on_passed_on},
        {Side::Callee,
         {IncomingProceeding, CallReceived, Active},
         Facility,
         &Exchange::on_passed_on},
        {Side::Callee, {Active}, Hold, &Exchange::on_hold},
        {Side::Callee, {Active}, Retrieve, &Exchange::on_retrieve},
        {Side::Callee, all_callee, Disconnect, &Exchange::on_clearing},
        {Side::Callee, all_callee, Release, &Exchange::on_clearing},
        {Side::Callee, all_callee, ReleaseComplete, &Exchange::on_clearing},
    };
    return table;
}

const Exchange::Row* Exchange::row(Side side, std::uint8_t state, std::uint8_t type) {
    for (const Row& r : rows()) {
        if (r.side == side && static_cast<std::uint8_t>(r.type) == type &&
            std::find(r.states.begin(), r.states.end(), static_cast<N>(state)) != r.states.end()) {
            return &r;
        }
    }
    return nullptr;
}

bool Exchange::handles(Side side, std::uint8_t state, std::uint8_t type) {
    return row(side, state, type) != nullptr;
}

std::vector<std::uint8_t> Exchange::leg_states(Side side) {
    std::set<std::uint8_t> states;
    for (const Row& r : rows()) {
        if (r.side == side) {
            for (N n : r.states) {
                states.insert(static_cast<std::uint8_t>(n));
            }
        }
    }
    return {states.begin(), states.end()};
}

std::optional<std::uint8_t> Exchange::unexpected_cause(const std::string& line,
                                                       std::uint8_t type) const {
    if (profile(line).silent_on_unexpected) {
        return std::nullopt;
    }
    return q931::known_message(type) ? cause::kWrongState : cause::kMessageTypeUnknown;
}

// The quiet of the line's knob begins at a message from the terminal, or
// holds it back; true when the message is not to be acted on.
bool Exchange::quiet_on_receipt(Call& c, Leg& leg, const q931::Msg& msg) {
    ExchangeKnobs& k = leg.lc->knobs;
    if (!leg.quiet && k.silent_after == msg.type) {
        k.silent_after.reset();
        leg.quiet = true;
        note(fmt::format("call {} quiet after {}", c.id, q931::message_text(msg.type)));
        return true;
    }
    if (!leg.quiet) {
        return false;
    }
    const auto type = static_cast<Message>(msg.type);
    if (type == Message::Disconnect || type == Message::Release ||
        type == Message::ReleaseComplete || type == Message::Setup) {
        leg.quiet = false;
        note(fmt::format("call {} quiet ends at {}", c.id, q931::message_text(msg.type)));
        return false;
    }
    note(fmt::format("call {} quiet: {} not acted on", c.id, q931::message_text(msg.type)));
    return true;
}

bool Exchange::quiet(const Call& c) const {
    return c.caller.quiet || c.callee.quiet;
}

void Exchange::dispatch(Call& c, Side side, Leg& leg, std::uint8_t tei, const q931::Msg& msg) {
    if (quiet_on_receipt(c, leg, msg)) {
        return;
    }
    if (const Row* r = row(side, static_cast<std::uint8_t>(leg.state), msg.type)) {
        (this->*(r->handler))(c, leg, tei, msg);
    } else {
        unexpected(leg, tei, msg);
    }
}

void Exchange::on_ignored(Call&, Leg&, std::uint8_t, const q931::Msg&) {}

void Exchange::on_digits(Call& c, Leg&, std::uint8_t, const q931::Msg& msg) {
    if (auto dialled = UsProcedures::dialled(family(c.caller.lc), msg)) {
        c.digits += *dialled;
    }
    if (const auto* e = msg.find(ie::kKeypad); e && !family(c.caller.lc).keypad_dialling) {
        c.digits.append(e->contents.begin(), e->contents.end());
    }
    c.complete = msg.find(ie::kSendingComplete) != nullptr;
    route(c);
}

void Exchange::on_status_enquiry(Call&, Leg& leg, std::uint8_t, const q931::Msg&) {
    send(leg, Message::Status,
         {cause_ie(cause::kResponseToStatusEnquiry),
          {ie::kCallState, {static_cast<std::uint8_t>(leg.state)}}});
}

void Exchange::on_status(Call& c, Leg& leg, std::uint8_t, const q931::Msg& msg) {
    status_received(c, leg, msg);
}

// PROGRESS, NOTIFY and FACILITY go on to the other party when it has a
// data link of its own.
void Exchange::on_passed_on(Call& c, Leg& leg, std::uint8_t, const q931::Msg& msg) {
    Leg& other = &leg == &c.caller ? c.callee : c.caller;
    if (other.present() && other.tei != lapd::kTeiBroadcast) {
        send(other, static_cast<Message>(msg.type), msg.elements);
    }
}

void Exchange::on_clearing(Call& c, Leg& leg, std::uint8_t, const q931::Msg& msg) {
    clearing(c, leg, msg);
}

namespace {
// Notification descriptions (Q.932): the remote party held or retrieved the call.
constexpr std::uint8_t kRemoteHold = 0xf9;
constexpr std::uint8_t kRemoteRetrieval = 0xfa;
} // namespace

// HOLD: the call stays, its B channel is freed and the other party is
// told; RETRIEVE takes a channel again and names it exclusively. The
// line's knob may reject both, and RETRIEVE of a call not held is refused.
void Exchange::on_hold(Call& c, Leg& leg, std::uint8_t, const q931::Msg&) {
    if (leg.lc->knobs.reject_hold || leg.held) {
        send(leg, Message::HoldReject, {cause_ie(cause::kFacilityRejected)});
        return;
    }
    leg.held = true;
    if (leg.channel) {
        free_b(*leg.lc, *leg.channel);
        leg.channel.reset();
    }
    send(leg, Message::HoldAcknowledge);
    Leg& other = &leg == &c.caller ? c.callee : c.caller;
    if (other.present() && other.tei != lapd::kTeiBroadcast) {
        send(other, Message::Notify, {{ie::kNotification, {kRemoteHold}}});
    }
}

void Exchange::on_retrieve(Call& c, Leg& leg, std::uint8_t, const q931::Msg& msg) {
    std::optional<std::uint8_t> got;
    if (!leg.lc->knobs.reject_hold && leg.held) {
        const auto named = q931::channel_of(msg);
        got = take_b(*leg.lc, named.value_or(kAnyChannel), false);
    }
    if (!got) {
        send(leg, Message::RetrieveReject,
             {cause_ie(leg.held ? cause::kNoCircuit : cause::kFacilityRejected)});
        return;
    }
    leg.held = false;
    leg.channel = got;
    send(leg, Message::RetrieveAcknowledge, {{ie::kChannelId, q931::channel_element(*got, true)}});
    if (c.answered) {
        connect_b(c);
    }
    Leg& other = &leg == &c.caller ? c.callee : c.caller;
    if (other.present() && other.tei != lapd::kTeiBroadcast) {
        send(other, Message::Notify, {{ie::kNotification, {kRemoteRetrieval}}});
    }
}

// The channel a called terminal names in its answer to an offer that left
// it the choice (preferred, or no channel) becomes the call's when free.
void Exchange::follow_channel(Leg& t, const q931::Msg& msg) {
    const auto named = q931::channel_of(msg);
    if (!named || (*named != 1 && *named != 2) || t.channel == named) {
        if (!t.channel && msg.type == static_cast<std::uint8_t>(Message::Connect)) {
            t.channel = take_b(*t.lc, kAnyChannel, false);
        }
        return;
    }
    if (const auto got = take_b(*t.lc, *named, true)) {
        if (t.channel) {
            free_b(*t.lc, *t.channel);
        }
        note(fmt::format("channel B{} named by the terminal", *got));
        t.channel = got;
    }
}

void Exchange::on_proceeding(Call&, Leg& t, std::uint8_t, const q931::Msg& msg) {
    follow_channel(t, msg);
    t.timer->stop();
    t.state = N::IncomingProceeding;
    t.timer_kind = LegTimer::T310;
    t.timer->start(timers_.t310);
}

void Exchange::on_alerting(Call& c, Leg& t, std::uint8_t, const q931::Msg& msg) {
    follow_channel(t, msg);
    t.timer->stop();
    callee_alerting(c);
}

void Exchange::on_connect(Call& c, Leg& t, std::uint8_t, const q931::Msg& msg) {
    follow_channel(t, msg);
    Leg& a = c.caller;
    t.timer->stop();
    // A channel the answer names as preferred (to an offer that named none)
    // is the network's to grant: the acknowledgement names the one taken.
    std::vector<q931::Element> ack;
    const auto* named = msg.find(ie::kChannelId);
    if (named != nullptr && !named->contents.empty() && (named->contents[0] & 0x08) == 0 &&
        t.channel) {
        ack.push_back({ie::kChannelId, q931::channel_element(*t.channel, true)});
    }
    send(t, Message::ConnectAcknowledge, std::move(ack));
    t.state = N::Active;
    send(a, Message::Connect);
    a.state = N::Active;
    c.answered = true;
    connect_b(c);
    if (c.subscriber != nullptr && c.subscriber->behaviour.kind == BehaviourKind::Clear) {
        c.script->start(c.subscriber->behaviour.after);
    }
}

void Exchange::clearing(Call& c, Leg& from, const q931::Msg& msg) {
    const std::uint8_t why = q931::cause_of(msg).value_or(cause::kNormalClearing);
    const auto type = static_cast<Message>(msg.type);
    from.timer->stop();
    if (type == Message::Disconnect) {
        release(from, std::nullopt);
    } else {
        if (type == Message::Release) {
            send(from, Message::ReleaseComplete);
        }
        from.state = N::Null;
    }
    // Whoever clears, a scripted callee has nothing more to do.
    pass_clearing(c, from, why);
}

void Exchange::disconnect(Call& c, Leg& leg, std::uint8_t why) {
    leg.timer->stop();
    if (leg.tei == lapd::kTeiBroadcast) {
        abort_offer(c, leg, why);
    } else {
        std::vector<q931::Element> e{cause_ie(why)};
        const Octets& progress = family(leg.lc).disconnect_progress;
        if (!c.answered && &leg == &c.caller && family(leg.lc).in_band_tones) {
            progress_to_caller(c, e, 8, why == cause::kUserBusy ? Tone::Busy : Tone::Announcement);
        } else if (!c.answered && &leg == &c.caller && !progress.empty()) {
            e.push_back({ie::kProgress, progress});
        }
        send(leg, Message::Disconnect, std::move(e));
        leg.disconnect_cause = why;
        leg.state = N::DisconnectIndication;
        leg.timer_kind = LegTimer::T305;
        leg.timer->start(timers_.t305);
    }
    // A caller hearing a tone keeps its channel until it releases.
    const bool in_band = &leg == &c.caller && c.tone != Tone::None;
    if (leg.channel && !in_band) {
        free_b(*leg.lc, *leg.channel);
        leg.channel.reset();
    }
    c.script->stop();
    finish_if_done(c);
}

void Exchange::leg_timer(Call& c, Leg& leg) {
    if (quiet(c)) {
        note(fmt::format("call {} quiet: timer held", c.id));
        return;
    }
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
        if (leg.t303_round == 1 && !leg.refused && family(leg.lc).repeat_setup_at_t303) {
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
        release(leg, leg.disconnect_cause);
        return;
    case LegTimer::T308:
        if (leg.t308_round == 1) {
            leg.t308_round = 2;
            leg.release_cause = cause::kRecoveryOnTimerExpiry;
            send(leg, Message::Release, {cause_ie(cause::kRecoveryOnTimerExpiry)});
            leg.timer->start(timers_.t308);
        } else if (!leg.waited_for_link && leg.lc != nullptr && !link_up(*leg.lc, leg.tei)) {
            // The RELEASE may not have left: once, the leg waits for its
            // link under T309 and releases again when it is back.
            note(fmt::format("call {} t309 started, release waits for the data link", c.id));
            leg.waited_for_link = true;
            leg.release_when_linked = true;
            leg.timer_kind = LegTimer::T309;
            leg.timer->start(timers_.t309);
            leg.lc->relink.insert(leg.tei);
            leg.lc->relink_timer->start(0);
        } else {
            leg.state = N::Null;
            finish_if_done(c);
        }
        return;
    case LegTimer::T309:
        note(fmt::format("call {} t309 expired", c.id));
        release_internally(c, leg, cause::kDestinationOutOfOrder);
        return;
    case LegTimer::T310:
        // Q.931 5.2.5: the caller hears "no user responding", the callee 102.
        note(fmt::format("call {} t310 expired", c.id));
        clear_both(c, leg, cause::kRecoveryOnTimerExpiry, cause::kNoUserResponding);
        return;
    case LegTimer::T322:
        if (leg.t322_round == 1) {
            leg.t322_round = 2;
            send(leg, Message::StatusEnquiry);
            leg.timer->start(timers_.t322);
            return;
        }
        note(fmt::format("call {} t322 expired", c.id));
        clear_both(c, leg, cause::kTemporaryFailure, cause::kTemporaryFailure);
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

// The network clears the leg at one of its timers, and the other party too
// unless it is clearing already.
void Exchange::clear_both(Call& c, Leg& leg, std::uint8_t why, std::uint8_t to_other) {
    Leg& other = &leg == &c.caller ? c.callee : c.caller;
    disconnect(c, leg, why);
    if (other.present() && other.state != N::DisconnectIndication &&
        other.state != N::ReleaseRequest) {
        disconnect(c, other, to_other);
    }
}

void Exchange::finish_if_done(Call& c) {
    if (c.done || c.caller.present() || c.callee.present()) {
        return;
    }
    free_call(c);
}

namespace {
// The peer of the live call to `number`, if it has one.
template <typename Calls, typename Peer>
Peer* peer_of(const Calls& calls, const std::map<std::uint64_t, std::unique_ptr<Peer>>& peers,
              const std::string& number) {
    for (const auto& [id, call] : calls) {
        const Subscriber* party = call->origin ? call->origin.get() : call->subscriber;
        if (!call->done && party != nullptr && party->number == number) {
            auto it = peers.find(id);
            if (it != peers.end()) {
                return it->second.get();
            }
        }
    }
    return nullptr;
}
} // namespace

v110::Peer* Exchange::v110_peer(const std::string& number) {
    return peer_of(calls_, v110_peers_, number);
}

v120::Peer* Exchange::v120_peer(const std::string& number) {
    return peer_of(calls_, v120_peers_, number);
}

x25::Peer* Exchange::x25_peer(const std::string& number) {
    return peer_of(calls_, x25_peers_, number);
}

x75::Peer* Exchange::x75_peer(const std::string& number) {
    return peer_of(calls_, x75_peers_, number);
}

ppp::ChannelPeer* Exchange::ppp_peer(const std::string& number) {
    return peer_of(calls_, ppp_peers_, number);
}

ppp::CarriedPeer* Exchange::carried_ppp_peer(const std::string& number) {
    return peer_of(calls_, carried_ppp_peers_, number);
}

orva::ppp::Router& Exchange::ppp_router(const std::string& name) {
    auto& router = ppp_routers_[name];
    if (!router) {
        router = std::make_unique<orva::ppp::Router>();
    }
    return *router;
}

void Exchange::free_call(Call& c) {
    v110_peers_.erase(c.id);
    v120_peers_.erase(c.id);
    x25_peers_.erase(c.id);
    x75_peers_.erase(c.id);
    ppp_peers_.erase(c.id);
    carried_ppp_peers_.erase(c.id);
    for (Leg* leg : {&c.caller, &c.callee}) {
        leg->timer->stop();
        if (leg->lc && leg->channel) {
            free_b(*leg->lc, *leg->channel);
            leg->channel.reset();
        }
    }
    c.script->stop();
    c.tone_timer->stop();
    c.tone = Tone::None;
    c.done = true;
    note(fmt::format("call {} ended", c.id));
    finished_.push_back(c.id);
    reaper_->start(0);
}

} // namespace orva::models
