// The exchange: the network side of every line attached to it. Per line it
// keeps the TEIs it assigned, one LAPD link per TEI on SAPI 0 (and, on a
// line with packet service on the D channel, one on SAPI 16), and the two
// B channels. Calls are records with two legs, the caller's and the
// callee's; a leg is a call reference on one line and TEI. An offer to a
// point-to-multipoint bus goes by broadcast (TEI 127) and the leg keeps
// the TEIs that responded until one answers; on a point-to-point line the
// offer goes on the one data link. A callee is a terminal subscriber (a
// number on a line) or a scripted one played by the exchange itself.
//
// Every layer-3 message in or out is kept in `records()`, and every event
// in `transcript()`, so that tests can compare them with an independent
// decoding of the taps.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orva/models/exchange_us.h"
#include "orva/models/faults.h"
#include "orva/models/lapd.h"
#include "orva/models/line.h"
#include "orva/models/ppp_carried.h"
#include "orva/models/ppp_channel.h"
#include "orva/models/q931.h"
#include "orva/models/v110_peer.h"
#include "orva/models/v120_peer.h"
#include "orva/models/x25_peer.h"
#include "orva/models/x75_peer.h"
#include "orva/ppp/multilink.h"

namespace orva::models {

enum class BehaviourKind : std::uint8_t {
    Terminal, // the number rings the terminals of its line
    Answer,   // alerts, answers after `after`, echoes the B channel
    Busy,
    NoAnswer, // alerts, clears with cause 19 after `after` (after T301 when `after` is 0)
    Reject,   // clears with `cause`
    // Answers at once; `after` later the network clears the active call with
    // `cause`. A subscriber on a line rings its terminals as usual, and the
    // network clears both sides `after` the answer.
    Clear,
    // Never answers the offer: the SETUP is repeated at the first T303 expiry
    // and the caller is cleared with cause 18 at the second.
    Silence,
};

struct Behaviour {
    BehaviourKind kind = BehaviourKind::Terminal;
    std::int64_t after = 0;
    std::uint8_t cause = q931::cause::kNormalClearing;
    // An answering subscriber with these options is a V.110 terminal
    // adapter on the B channel instead of the octet echo.
    std::optional<v110::Options> v110;
    // ... or a V.120 terminal adapter.
    std::optional<v120::Options> v120;
    // ... or with these an X.25 network (LAPB and the packet-layer DCE).
    std::optional<x25::Options> x25;
    // ... or an X.75 station (the single link procedure, no packet layer).
    std::optional<x75::Options> x75;
    // ... or a PPP server with HDLC framing on the B channel; beside
    // `v120` or `x75` the PPP frames go inside that link instead.
    std::optional<orva::ppp::Config> ppp;
    ppp::ChannelFaults ppp_faults;
    // The PPP servers of the subscribers that name one router join their
    // multilink links into its bundles.
    std::string ppp_router;
    // A subscriber the exchange plays calls the calling number of each
    // call it is offered this long after the offer (0: never), as a
    // call-back service does; its B-channel peer runs on that call.
    std::int64_t call_back_after = 0;
};

struct Subscriber {
    std::string number;
    std::string line; // empty for a scripted subscriber
    // Several subscribers may share a number: a call whose called subaddress
    // equals one's subaddress goes to it, any other call to the first of the
    // number without a subaddress, or else to the first of the number.
    std::optional<std::string> subaddress;
    Behaviour behaviour;
};

struct ExchangeTimers {
    LapdTimers lapd;
    std::int64_t t201 = 1000 * kMillisecond;
    std::int64_t t301 = 180000 * kMillisecond;
    std::int64_t t302 = 15000 * kMillisecond;
    std::int64_t t303 = 4000 * kMillisecond;
    std::int64_t t305 = 30000 * kMillisecond;
    std::int64_t t308 = 4000 * kMillisecond;
    // Holds an active call whose data link failed, for the link to return.
    std::int64_t t309 = 90000 * kMillisecond;
    // Waits for an answer after the callee's CALL PROCEEDING.
    std::int64_t t310 = 10000 * kMillisecond;
    // Waits for the STATUS that answers a STATUS ENQUIRY.
    std::int64_t t322 = 4000 * kMillisecond;
    // Holds the call reference of an offer on a bus after it was cleared,
    // for the terminals that had not answered it yet (T303 + 2 s).
    std::int64_t t312 = 6000 * kMillisecond;
};

// What differs from one switch family to another: the codings the exchange
// sends and the choices it makes where the standards leave one. A family is
// one record of values, and each line of the exchange has its own.
struct SwitchProfile {
    const char* name = "";
    // Location of every cause the network generates.
    std::uint8_t cause_location = q931::location::kPublicNetworkLocalUser;
    // Octet 3 (type of number, numbering plan) of the numbers in an offer.
    std::uint8_t number_type_plan = 0x01;
    // An offer carries Sending Complete and names its B channel exclusively.
    bool offer_sending_complete = true;
    bool offer_channel_exclusive = true;
    // An offer nobody answered nor refused goes out once more at T303.
    bool repeat_setup_at_t303 = true;
    // The progress indicator of a DISCONNECT to the caller before answer
    // (tones or announcements in band); empty for none.
    Octets disconnect_progress;
    // A message that call control does not take in a call's state is let
    // pass without an answer (the US families); otherwise it is answered by
    // STATUS with cause 101, or 97 for an unknown message type.
    bool silent_on_unexpected = false;
    // The caller hears the call's progress in band before answer (the
    // Japanese network): SETUP ACKNOWLEDGE, CALL PROCEEDING, ALERTING,
    // PROGRESS and the DISCONNECT before answer carry a progress indicator
    // (description 8, in-band information; 1 in CALL PROCEEDING), and the
    // caller's B channel is switched through at once and carries dial tone,
    // ring-back, busy tone or an announcement as blocks of the line, until
    // the answer or the caller's release.
    bool in_band_tones = false;
    // The endpoint procedure of the North-American families (UsProcedures).
    EndpointProcedure endpoints = EndpointProcedure::None;
    // A SETUP or INFORMATION without called number dials its keypad facility.
    bool keypad_dialling = false;
};

// The ETSI (DSS1) network that most switch variants attach to.
SwitchProfile euro_isdn();
// The Japanese network: offers without Sending complete.
SwitchProfile japan();
// The US networks (AT&T 5ESS, National ISDN, Northern Telecom DMS-100):
// offers without Sending complete, and no answer to a message out of turn.
SwitchProfile att_5ess();
SwitchProfile national_isdn();
SwitchProfile dms100();
// The family of a name as machine files give it ("EURO ISDN", "JAPAN",
// "5ESS", "NI", "DMS100"); nullopt for any other.
std::optional<SwitchProfile> switch_profile(std::string_view name);

// How an offer names its B channel: as the family does, exclusively,
// preferred (the terminal may name another, which the network then
// takes), or "no channel" (a waiting call).
enum class ChannelOffer : std::uint8_t { Family, Exclusive, Preferred, NoChannel };

// What a test makes the exchange do on one line beside what its family
// does, so that the terminal's own procedures are the ones that run.
struct ExchangeKnobs {
    // The network goes quiet on a call of the line once it has sent this
    // message type there, or received it from the line's terminal (then
    // not acted on): what it would send on that leg is withheld and the
    // call's own timers do nothing, so that the terminal's timer is the one
    // that runs out. The terminal's next clearing message (DISCONNECT,
    // RELEASE, RELEASE COMPLETE) or SETUP is taken as usual and ends the
    // quiet; its other messages meanwhile are not acted on. The knob fires
    // once.
    std::optional<std::uint8_t> silent_after;
    // Elements put after the others in every message of the type the
    // network sends on the line: unrecognised or invalid ones, for the
    // terminal to answer.
    std::map<std::uint8_t, std::vector<q931::Element>> extra_elements;
    ChannelOffer channel_offer = ChannelOffer::Family;
    // Digits put before the subscriber's number in the called party number
    // of an offer (the number as a longer national one); empty for none.
    std::string called_prefix;
    // HOLD and RETRIEVE are answered with their REJECT (cause 29) instead
    // of their ACKNOWLEDGE.
    bool reject_hold = false;
};

struct Q931Record {
    std::string line;
    Direction direction = Direction::ToNetwork;
    std::uint8_t tei = 0;
    std::uint16_t call_reference = 0;
    bool from_destination = false;
    std::uint8_t type = 0;
    std::optional<std::uint8_t> cause;
    std::optional<std::uint8_t> channel;
    std::int64_t at = 0; // when, on the kernel's clock
};

// What a RESTART of the network names: all interfaces (class 7), or one
// B channel (class 0, indicated channels, with the channel
// identification). Without its restart indicator the message is one the
// terminal must refuse, and it ends no call.
struct RestartOf {
    std::optional<std::uint8_t> channel; // 1 or 2; nullopt: all interfaces
    bool indicator = true;
};

// Sees the PPP frames that the B-channel peers carry inside their X.75 or
// V.120 links (the PPP taps of those channels).
class CarriedPppObserver {
  public:
    virtual ~CarriedPppObserver() = default;
    // From now on the channel's PPP frames go inside a link (true), or no
    // longer (false: the call is gone).
    virtual void on_carried_ppp(const Line& line, BChannel channel, bool carried) = 0;
    virtual void on_carried_ppp_frame(const Line& line, BChannel channel, Direction direction,
                                      std::span<const std::uint8_t> frame) = 0;
};

class Exchange : public LineNetwork {
  public:
    Exchange(kernel::Kernel& kernel, ExchangeTimers timers, FaultPlan* faults,
             SwitchProfile profile = euro_isdn());
    const SwitchProfile& profile() const { return profile_; }
    ~Exchange() override;

    // A line of the exchange's own family, or of `family`.
    void add_line(Line& line, std::optional<SwitchProfile> family = std::nullopt);
    // The line runs the one TEI given (below 64) without TEI management:
    // identity requests go unanswered and frames on other TEIs are ignored.
    void set_fixed_tei(const std::string& line, std::uint8_t tei);
    // The line's terminal runs X.25 on the D channel, on a data link of
    // SAPI 16 with the fixed TEI given (below 64): the network answers its
    // establishment and keeps the packets that arrive on it. No packet
    // layer answers them; a test sends its own through packet_link().
    // SAPI 16 on any other TEI is refused with DM.
    void set_packet_tei(const std::string& line, std::uint8_t tei);
    // That data link; nullptr on a line without packet service.
    LapdLink* packet_link(const std::string& line);
    // The packets received on it, oldest first.
    std::vector<Octets> packets(const std::string& line) const;
    // The family of a line; the exchange's own for an unknown line.
    const SwitchProfile& profile(const std::string& line) const;
    void add_subscriber(Subscriber subscriber);
    const std::vector<Subscriber>& subscribers() const { return subscribers_; }

    // TEI management commands of the network. A check frees the TEIs that
    // stay silent through two requests and removes those that more than one
    // terminal answers for; a terminal's identity verify starts a check.
    // Remove messages go twice.
    void check_tei(const std::string& line, std::uint8_t tei); // 127: all
    void remove_tei(const std::string& line, std::uint8_t tei);
    // The TEIs that answered the last check on the line.
    std::set<std::uint8_t> check_answers(const std::string& line) const;
    std::set<std::uint8_t> assigned_teis(const std::string& line) const;
    // Forgets every call, link and TEI and tells the terminals to drop their TEIs.
    void restart();
    // The restart procedure on the global call reference: every call of
    // the line (on the channel named) ends without messages of its own
    // (the other party is cleared with cause 41) and RESTART goes on each
    // established data link of the line; the terminals answer with
    // RESTART ACKNOWLEDGE. TEIs and links stay.
    void restart_line(const std::string& line, RestartOf what = {});
    // Any octets as one frame on the D channel of the line (address first;
    // the line adds the check sequence), outside every procedure.
    void send_octets(const std::string& line, std::span<const std::uint8_t> frame);

    // Call control: which side of a call (the caller's leg or the callee's)
    // takes which message in which network call state (Q.931 N0 ... N25).
    enum class Side : std::uint8_t { Caller, Callee };
    static bool handles(Side side, std::uint8_t state, std::uint8_t type);
    // The states a leg of the side passes through while it has a terminal.
    static std::vector<std::uint8_t> leg_states(Side side);
    // The cause of the STATUS that answers a message without a row, or
    // nullopt when the family lets it pass.
    std::optional<std::uint8_t> unexpected_cause(const std::string& line, std::uint8_t type) const;

    // The test's knobs of a line; nullptr for an unknown line.
    ExchangeKnobs* knobs(const std::string& line);
    // A message of any type on the call of the line (its first leg there on
    // a data link of its own), outside call control: no state changes.
    // False when the line has no such call.
    bool send_on_call(const std::string& line, q931::Message type,
                      std::vector<q931::Element> elements = {});

    // The V.110 peer of the answered call to `number`; nullptr while none.
    v110::Peer* v110_peer(const std::string& number);
    // The V.120 peer of the answered call to `number`; nullptr while none.
    v120::Peer* v120_peer(const std::string& number);
    // The X.25 peer of the answered call to `number`; nullptr while none.
    x25::Peer* x25_peer(const std::string& number);
    // The X.75 peer of the answered call to or from `number`; nullptr while none.
    x75::Peer* x75_peer(const std::string& number);
    ppp::ChannelPeer* ppp_peer(const std::string& number);
    // The PPP server inside the X.75 or V.120 link of the answered call to
    // or from `number`; nullptr while none.
    ppp::CarriedPeer* carried_ppp_peer(const std::string& number);
    void add_ppp_observer(CarriedPppObserver* observer) { ppp_observers_.push_back(observer); }
    // The multilink router of that name, made when first named.
    orva::ppp::Router& ppp_router(const std::string& name);

    // A call that a subscriber the exchange plays places to `called`, a
    // number on a line: the SETUP (with `bearer`, `caller`'s number as the
    // calling number, and `llc` as the low layer compatibility when given)
    // goes to the line's terminals as any offer does; once one answers,
    // the caller's B-channel peer (V.110, V.120, X.75 or the echo) runs on
    // the call's channel, as the peers of called subscribers do, and is
    // found by the caller's number. False when `called` is no subscriber
    // of a line or the offer could not be made.
    bool place_call(const Subscriber& caller, const std::string& called,
                    Octets bearer = {0x88, 0x90}, std::optional<Octets> llc = std::nullopt);
    // The network clears the live call to or from `number` at every
    // terminal of it, with `cause`; false when there is none.
    bool clear_call(const std::string& number, std::uint8_t cause = q931::cause::kNormalClearing);

    std::size_t calls() const;
    std::size_t b_channels_in_use() const;
    const LapdLink* link(const std::string& line, std::uint8_t tei) const;
    // The same link, for a test to turn its knobs or send through it.
    LapdLink* link(const std::string& line, std::uint8_t tei) {
        return const_cast<LapdLink*>(std::as_const(*this).link(line, tei));
    }
    const std::vector<Q931Record>& records() const { return records_; }
    const std::vector<std::string>& transcript() const { return transcript_; }
    // The endpoint procedures of the North-American lines.
    UsProcedures& us() { return *us_; }
    const UsProcedures& us() const { return *us_; }

    // LineNetwork
    void on_layer1_active(Line& line) override;
    void on_layer1_inactive(Line& line) override;
    void on_d_frame(Line& line, std::span<const std::uint8_t> frame) override;
    void on_b_block(Line& line, BChannel channel, std::span<const std::uint8_t> octets) override;
    std::size_t b_block_octets(const Line& line, BChannel channel) const override;

  private:
    friend class UsProcedures;
    struct LineCtx;
    struct Call;
    struct Leg;

    LineCtx* ctx(const std::string& name) const;
    LineCtx* ctx(Line& line) const;
    void note(std::string text);
    void tei_management(LineCtx& lc, std::span<const std::uint8_t> frame);
    void send_tei(LineCtx& lc, lapd::TeiMessage type, std::uint16_t ri, std::uint8_t ai);
    void check_expired(LineCtx& lc);
    void send_remove(LineCtx& lc, std::uint8_t tei);
    enum class TeiGone : std::uint8_t { Silent, Removed };
    void drop_tei(LineCtx& lc, std::uint8_t tei, TeiGone why);
    LapdLink& link_for(LineCtx& lc, std::uint8_t tei);

    void link_released(LineCtx& lc, std::uint8_t tei);
    void link_established(LineCtx& lc, std::uint8_t tei);
    void resend_clearing(LineCtx& lc, std::uint8_t tei);
    void enquire_active(LineCtx& lc, std::uint8_t tei);
    void status_received(Call& call, Leg& leg, const q931::Msg& msg);
    void release_internally(Call& call, Leg& leg, std::uint8_t cause_to_other);
    void release(Leg& leg, std::optional<std::uint8_t> cause);
    void pass_clearing(Call& call, Leg& from, std::uint8_t cause);
    void unexpected(Leg& leg, std::uint8_t tei, const q931::Msg& msg);

    using Handler = void (Exchange::*)(Call&, Leg&, std::uint8_t tei, const q931::Msg&);
    struct Row;
    static const std::vector<Row>& rows();
    static const Row* row(Side side, std::uint8_t state, std::uint8_t type);
    void dispatch(Call& call, Side side, Leg& leg, std::uint8_t tei, const q931::Msg& msg);
    void on_ignored(Call& call, Leg& leg, std::uint8_t tei, const q931::Msg& msg);
    void on_digits(Call& call, Leg& leg, std::uint8_t tei, const q931::Msg& msg);
    void on_status_enquiry(Call& call, Leg& leg, std::uint8_t tei, const q931::Msg& msg);
    void on_status(Call& call, Leg& leg, std::uint8_t tei, const q931::Msg& msg);
    void on_passed_on(Call& call, Leg& leg, std::uint8_t tei, const q931::Msg& msg);
    void on_clearing(Call& call, Leg& leg, std::uint8_t tei, const q931::Msg& msg);
    void on_proceeding(Call& call, Leg& leg, std::uint8_t tei, const q931::Msg& msg);
    void on_alerting(Call& call, Leg& leg, std::uint8_t tei, const q931::Msg& msg);
    void on_connect(Call& call, Leg& leg, std::uint8_t tei, const q931::Msg& msg);
    void on_hold(Call& call, Leg& leg, std::uint8_t tei, const q931::Msg& msg);
    void on_retrieve(Call& call, Leg& leg, std::uint8_t tei, const q931::Msg& msg);
    void end_calls(LineCtx& lc, std::optional<std::uint8_t> tei,
                   std::optional<std::uint8_t> channel = std::nullopt);
    void global_message(LineCtx& lc, std::uint8_t tei, const q931::Msg& msg);
    void packet_frame(LineCtx& lc, std::span<const std::uint8_t> frame);
    void enquire(Leg& leg);
    bool quiet(const Call& call) const;
    enum class Tone : std::uint8_t;
    void alert_caller(Call& call);
    void progress_to_caller(Call& call, std::vector<q931::Element>& elements,
                            std::uint8_t description, Tone tone);
    void tone_block(Call& call);
    bool quiet_on_receipt(Call& call, Leg& leg, const q931::Msg& msg);
    void follow_channel(Leg& leg, const q931::Msg& msg);

    void on_message(LineCtx& lc, std::uint8_t tei, std::span<const std::uint8_t> octets);
    void send(Leg& leg, q931::Message type, std::vector<q931::Element> elements = {});
    void send_raw(LineCtx& lc, std::uint8_t tei, const q931::Msg& msg);
    void send_message(const std::string& line, std::uint8_t tei, const q931::Msg& msg);
    void send_to(Leg& leg, std::uint8_t tei, q931::Message type,
                 std::vector<q931::Element> elements = {});
    q931::Element cause_ie(std::uint8_t cause) const;
    const SwitchProfile& family(const LineCtx* lc) const;
    void log(const LineCtx& lc, Direction d, std::uint8_t tei, const q931::Msg& msg);

    void new_call(LineCtx& lc, std::uint8_t tei, const q931::Msg& setup);
    void route(Call& call);
    void offer(Call& call, const Subscriber& callee);
    void from_callee(Call& call, std::uint8_t tei, const q931::Msg& msg);
    void from_bus(Call& call, std::uint8_t tei, const q931::Msg& msg);
    void callee_alerting(Call& call);
    void abort_offer(Call& call, Leg& leg, std::uint8_t cause);
    std::optional<std::uint16_t> free_reference(LineCtx& lc) const;
    std::uint8_t point_to_point_tei(const LineCtx& lc) const;
    bool link_up(const LineCtx& lc, std::uint8_t tei) const;
    void clearing(Call& call, Leg& from, const q931::Msg& msg);
    void disconnect(Call& call, Leg& leg, std::uint8_t cause);
    void leg_timer(Call& call, Leg& leg);
    void behaviour_timer(Call& call);
    void connect_b(Call& call);
    Call& add_call();
    void run_b_peer(std::uint64_t id, const Behaviour& behaviour, Line& line, BChannel channel,
                    std::span<const std::uint8_t> octets);
    // Where an answered call takes what a line's channel carries: to the
    // exchange's own peer, or to the far line's channel; neither when no
    // call carries it.
    struct BRoute {
        std::uint64_t id = 0;
        const Behaviour* peer = nullptr;
        Line* far = nullptr;
        BChannel far_channel = BChannel::B1;
    };
    // Inline: every B block asks.
    [[gnu::always_inline]] inline BRoute b_route(const Line& line, BChannel channel) const;
    void clear_both(Call& call, Leg& leg, std::uint8_t cause, std::uint8_t to_other);
    void finish_if_done(Call& call);
    void free_call(Call& call);
    std::optional<std::uint8_t> take_b(LineCtx& lc, std::uint8_t wanted, bool exclusive);
    void free_b(LineCtx& lc, std::uint8_t channel);
    const Subscriber* find_subscriber(const std::string& digits,
                                      const std::optional<std::string>& subaddress) const;
    bool prefix_of_subscriber(const std::string& digits) const;

    kernel::Kernel& kernel_;
    ExchangeTimers timers_;
    FaultPlan* faults_;
    SwitchProfile profile_;
    std::vector<std::unique_ptr<LineCtx>> lines_;
    std::vector<Subscriber> subscribers_;
    std::map<std::uint64_t, std::unique_ptr<Call>> calls_;
    std::uint64_t next_call_ = 1;
    std::vector<std::uint64_t> finished_;
    // Frees finished calls outside the callbacks of their own timers.
    std::unique_ptr<HardwareTimer> reaper_;
    std::vector<Q931Record> records_;
    std::vector<std::string> transcript_;
    std::unique_ptr<UsProcedures> us_;
    // The V.110 peers of answered calls, by call.
    std::map<std::uint64_t, std::unique_ptr<v110::Peer>> v110_peers_;
    std::map<std::uint64_t, std::unique_ptr<v120::Peer>> v120_peers_;
    std::map<std::uint64_t, std::unique_ptr<x25::Peer>> x25_peers_;
    std::map<std::uint64_t, std::unique_ptr<x75::Peer>> x75_peers_;
    // The routers outlive the PPP peers whose links join them.
    std::map<std::string, std::unique_ptr<orva::ppp::Router>> ppp_routers_;
    std::map<std::uint64_t, std::unique_ptr<ppp::ChannelPeer>> ppp_peers_;
    std::map<std::uint64_t, std::unique_ptr<ppp::CarriedPeer>> carried_ppp_peers_;
    std::vector<CarriedPppObserver*> ppp_observers_;
    // The call-backs of scripted subscribers, due or done.
    std::vector<std::unique_ptr<HardwareTimer>> call_backs_;
};

} // namespace orva::models
