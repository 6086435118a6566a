// The PPP engine, written from RFC 1661 (the option negotiation automaton
// and LCP), RFC 1334 (PAP), RFC 1994 (CHAP with MD5), RFC 1332 (IPCP) and
// RFC 1662 (the HDLC-like frame). The network's PPP servers (models) and
// the simulated Windows' dial-up client (platform/ndis) both run it; it
// knows neither.
//
// One engine is one end of a PPP link. It is handed the frames the other
// end sent (address and control field, protocol, information; no check
// sequence: the framer below it checks that) and gives its own frames to a
// send function in the same form, always with FF 03 and a two-octet
// protocol. It understands frames with the address and control field left
// out and with a one-octet protocol whenever it sees them.
//
// LCP and IPCP run the RFC 1661 automaton with all ten states, the restart
// timer, Max-Configure, Max-Terminate and Max-Failure; LCP negotiates MRU,
// ACCM, the authentication protocol, the magic number (with loop
// detection), protocol-field and address/control-field compression, and
// answers Echo-Request, Discard-Request, Code-Reject and Protocol-Reject.
// Between LCP and IPCP the authentication phase runs PAP or CHAP-MD5 in
// whichever roles the two ends asked for. IP datagrams are carried once
// IPCP is opened; a data source and sink numbers them so that delivery can
// be checked byte for byte.
//
// Time is virtual and given by the caller (100 ns units); the engine acts
// on its timers when advance() is called. Every control packet in or out
// is kept in the transcript, for a test to compare with tshark's view.
//
// With a multilink setting an end also asks for RFC 1990 multilink (MRRU,
// short sequence numbers, endpoint and link discriminators) and judges the
// other end's asks; the links of one end that share a Router join bundles
// (multilink.h), and a bundle's datagrams and network control travel
// as multilink fragments over all of its links.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace orva::ppp {

using Octets = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kProtocolIp = 0x0021;
inline constexpr std::uint16_t kProtocolIpcp = 0x8021;
inline constexpr std::uint16_t kProtocolLcp = 0xC021;
inline constexpr std::uint16_t kProtocolPap = 0xC023;
inline constexpr std::uint16_t kProtocolChap = 0xC223;
inline constexpr std::uint16_t kProtocolMultilink = 0x003D;
inline constexpr std::uint16_t kProtocolCcp = 0x80FD;
inline constexpr std::uint16_t kProtocolCbcp = 0xC029;

inline constexpr std::int64_t kSecond = 10'000'000;

enum class State : std::uint8_t {
    Initial,
    Starting,
    Closed,
    Stopped,
    Closing,
    Stopping,
    ReqSent,
    AckRcvd,
    AckSent,
    Opened,
};
const char* state_name(State state);

enum class Auth : std::uint8_t { None, Pap, Chap };

// What an end asks for multilink (RFC 1990).
struct Multilink {
    std::uint16_t mrru = 1524;
    // Asks the other end to send 12-bit sequence numbers (SSNHF).
    bool short_sequence = false;
    // The endpoint discriminator: the class, then the address.
    std::optional<std::vector<std::uint8_t>> endpoint;
    std::optional<std::uint16_t> link_discriminator;
};

class Router;

struct Config {
    std::string name = "ppp"; // names the end in the transcript and in CHAP
    // LCP: what this end asks for its receiving side.
    std::uint16_t mru = 1500;
    std::optional<std::uint32_t> accm; // asked when set
    bool magic = true;
    bool pfc = false;
    bool acfc = false;
    // The authentication this end asks of the other (the authenticator).
    Auth authenticate = Auth::None;
    // This end's own name and secret, when the other end asks for them.
    std::string user;
    std::string secret;
    // The names and secrets this end accepts as authenticator.
    std::map<std::string, std::string> accounts;
    // IPCP: this end's address (0: ask the other end for one) and the one
    // it gives an end that asks with 0.
    std::uint32_t address = 0;
    std::uint32_t peer_address = 0;
    // Timers and counters.
    std::int64_t restart = 3 * kSecond;
    int max_configure = 10;
    int max_terminate = 2;
    int max_failure = 5;
    std::uint32_t seed = 1;
    // IP datagrams received go back to the sender.
    bool echo = false;
    // Faults on purpose.
    bool silent_to_terminate = false; // a Terminate-Request gets no Ack
    bool wrong_secret = false;        // answers with a secret that is not its own
    // An LCP option of this type (with its value) that the other end must
    // Nak or Reject; asked in every Configure-Request until rejected.
    std::optional<Octets> extra_option;
    // RFC 1990 multilink, asked when set.
    std::optional<Multilink> multilink;
    // After authentication a link offers the other end a CBCP Callback
    // Request (no callback or a number of the user's choice) and acks its
    // Response.
    bool cbcp = false;
    // Once IPCP is opened, a CCP Configure-Request without options.
    bool ccp = false;
};

// One control packet in the transcript.
struct Record {
    std::int64_t at = 0;
    bool sent = false;
    std::uint16_t protocol = 0;
    std::uint8_t code = 0;
    std::uint8_t id = 0;
    std::vector<std::uint8_t> options; // the option types of a Configure-*
};

struct Counters {
    std::uint64_t frames_in = 0;
    std::uint64_t frames_out = 0;
    std::uint64_t malformed = 0;        // too short, bad lengths: dropped
    std::uint64_t protocol_rejects = 0; // sent
    std::uint64_t code_rejects = 0;     // sent
    std::uint64_t loops = 0;            // own magic number seen
    std::uint64_t datagrams_in = 0;
    std::uint64_t datagrams_out = 0;
    std::uint64_t echo_replies = 0;   // LCP Echo-Replies received
    std::uint64_t cbcp_responses = 0; // CBCP Callback Responses acked
    std::uint64_t ccp_rejected = 0;   // CCP refused by a Protocol-Reject
};

class Engine;

// The RFC 1661 option negotiation automaton, shared by LCP and IPCP: its
// state transition table, a row a cell, drives every event.
class Automaton {
  public:
    enum class Event : std::uint8_t {
        Up,
        Down,
        Open,
        Close,
        TimeoutRetry, // TO+
        TimeoutLast,  // TO-
        GoodRequest,  // RCR+
        BadRequest,   // RCR-
        Ack,          // RCA
        Nak,          // RCN
        TermRequest,  // RTR
        TermAck,      // RTA
        UnknownCode,  // RUC
        RejectOk,     // RXJ+
        RejectFatal,  // RXJ-
        EchoOrDiscard // RXR
    };
    // What a cell of the table does (RFC 1661 section 4.4): This-Layer-Up,
    // -Down, -Started and -Finished; Initialize- and Zero-Restart-Count;
    // Send-Configure-Request, -Ack and -Nak (a Nak or a Reject);
    // Send-Terminate-Request and -Ack; Send-Code-Reject.
    enum class Action : std::uint8_t { tlu, tld, tls, tlf, irc, zrc, scr, sca, scn, str, sta, scj };

    Automaton(Engine& engine, std::uint16_t protocol);
    State state() const { return state_; }
    void event(Event e, std::int64_t now);

    // What the protocol fills in.
    std::function<Octets()> build_request; // option list
    std::function<void()> this_layer_up;
    std::function<void()> this_layer_down;
    std::function<void()> this_layer_started;
    std::function<void()> this_layer_finished;

    // The received packet an action answers (Configure-Request, Terminate,
    // unknown code).
    std::uint8_t rx_id = 0;
    Octets reply; // the Ack/Nak/Reject options, or the rejected packet
    std::uint8_t reply_code = 0;

    std::uint8_t request_id() const { return request_id_; }
    void advance(std::int64_t now);
    int failures = 0; // Naks sent since the last Ack

  private:
    void perform(Action action, State next, std::int64_t now);
    // Stops the restart timer on the way into a state where it does not run.
    void new_state(State next);
    void send_configure(std::int64_t now);
    void send_terminate(std::int64_t now);
    void send_terminate_ack();
    void send_reply();
    void send_code_reject();
    void arm(std::int64_t now) { deadline_ = now + restart(); }
    void stop_timer() { deadline_ = -1; }
    std::int64_t restart() const;

    Engine& engine_;
    std::uint16_t protocol_;
    State state_ = State::Initial;
    int counter_ = 0;
    std::int64_t deadline_ = -1;
    std::uint8_t request_id_ = 0;
    std::uint8_t terminate_id_ = 0;
    std::uint8_t next_id_ = 1;
};

class Engine {
  public:
    using Send = std::function<void(std::span<const std::uint8_t> frame)>;
    // A router makes this end's multilink links join its bundles.
    Engine(Config config, Send send, Router* router = nullptr);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The link below is up (the B channel carries frames) and PPP may start;
    // down ends everything; close terminates LCP.
    void up(std::int64_t now);
    void down(std::int64_t now);
    void close(std::int64_t now);

    void receive(std::span<const std::uint8_t> frame, std::int64_t now);
    void advance(std::int64_t now);

    // One IP datagram; false unless IPCP is opened or it is longer than the
    // other end's MRU.
    bool send_datagram(std::span<const std::uint8_t> datagram);
    // An LCP Echo-Request (only while LCP is opened).
    bool echo_request();

    State lcp() const { return lcp_.state(); }
    State ipcp() const { return ipcp_.state(); }
    bool authenticated() const { return auth_done_; }
    bool auth_failed() const { return auth_failed_; }
    bool network_open() const { return ipcp_.state() == State::Opened; }
    std::uint32_t address() const { return address_; }
    std::uint32_t peer_address() const { return peer_address_; }
    std::uint16_t peer_mru() const { return peer_mru_; }
    std::uint32_t magic() const { return magic_; }
    const std::vector<Octets>& datagrams() const { return datagrams_; }
    const std::vector<Record>& transcript() const { return transcript_; }
    const Counters& counters() const { return counters_; }
    const Config& config() const { return config_; }
    // Whether the other end's frames may go without FF 03 / with a
    // one-octet protocol (it asked for it and this end acked).
    bool peer_acfc() const { return send_acfc_; }
    bool peer_pfc() const { return send_pfc_; }
    // Multilink: both ends' MRRU acked on this link.
    bool multilink() const { return multilink_; }
    std::uint16_t peer_mrru() const { return peer_mrru_; }
    // The other end asked for 12-bit numbers (it gets them) / acked ours.
    bool send_short_sequence() const { return send_short_; }
    bool receive_short_sequence() const { return receive_short_; }
    const std::optional<Octets>& peer_endpoint() const { return peer_endpoint_; }
    std::optional<std::uint16_t> peer_link_discriminator() const { return peer_ld_; }
    // The name the other end authenticated with (empty when it did not).
    const std::string& peer_name() const { return peer_name_; }
    // The link's framer sends one frame as it is (a multilink fragment).
    void send_frame(std::span<const std::uint8_t> frame);

    // ---- for the automata
    void send_control(std::uint16_t protocol, std::uint8_t code, std::uint8_t id,
                      std::span<const std::uint8_t> data);
    std::int64_t now() const { return now_; }

  private:
    void lcp_packet(std::uint8_t code, std::uint8_t id, std::span<const std::uint8_t> data);
    void ipcp_packet(std::uint8_t code, std::uint8_t id, std::span<const std::uint8_t> data);
    void pap_packet(std::uint8_t code, std::uint8_t id, std::span<const std::uint8_t> data);
    void chap_packet(std::uint8_t code, std::uint8_t id, std::span<const std::uint8_t> data);
    void negotiate(Automaton& fsm, std::uint8_t code, std::uint8_t id,
                   std::span<const std::uint8_t> data);
    // Judges a Configure-Request's options: fills the automaton's reply
    // and returns true when every option is acceptable as it is.
    bool judge_lcp(std::span<const std::uint8_t> options, Automaton& fsm);
    bool judge_ipcp(std::span<const std::uint8_t> options, Automaton& fsm);
    void lcp_nak_or_reject(std::uint8_t code, std::span<const std::uint8_t> options);
    void ipcp_nak_or_reject(std::uint8_t code, std::span<const std::uint8_t> options);
    Octets lcp_request();
    Octets ipcp_request();
    void lcp_up();
    void lcp_down();
    void start_auth();
    void peer_judged(bool good);
    void auth_succeeded_both();
    void send_pap_request();
    void send_chap_challenge();
    void note(bool sent, std::uint16_t protocol, std::span<const std::uint8_t> packet);
    std::uint32_t random32();
    // A frame of the network phase: over the bundle, or this link.
    void send_network(Octets frame);
    void network_up();
    void cbcp_packet(std::uint8_t code, std::uint8_t id, std::span<const std::uint8_t> data);

    Config config_;
    Send send_;
    Router* router_ = nullptr;
    std::int64_t now_ = 0;
    Automaton lcp_;
    Automaton ipcp_;
    Counters counters_;
    std::vector<Record> transcript_;
    std::vector<Octets> datagrams_;
    std::uint64_t random_state_;
    // LCP
    std::uint32_t magic_ = 0;
    bool ask_magic_ = true;
    bool ask_mru_ = true;
    bool ask_accm_ = false;
    bool ask_pfc_ = false;
    bool ask_acfc_ = false;
    bool ask_extra_ = false;
    bool ask_mrru_ = false;
    bool ask_short_ = false;
    bool ask_endpoint_ = false;
    bool ask_ld_ = false;
    std::uint16_t mrru_ = 1524;
    bool multilink_ = false;
    bool mrru_acked_ = false; // this end's MRRU
    std::uint16_t peer_mrru_ = 0;
    bool send_short_ = false;
    bool receive_short_ = false;
    std::optional<Octets> peer_endpoint_;
    std::optional<std::uint16_t> peer_ld_;
    std::string peer_name_;
    std::uint8_t cbcp_id_ = 0;
    bool ccp_sent_ = false;
    std::optional<Auth> ask_auth_;
    std::uint16_t peer_mru_ = 1500;
    bool send_pfc_ = false;
    bool send_acfc_ = false;
    Auth peer_wants_ = Auth::None; // what the other end asked of this one
    Auth we_want_ = Auth::None;    // what it acked of this end's request
    std::uint8_t echo_id_ = 0;
    // Authentication
    bool auth_done_ = false;
    bool auth_failed_ = false;
    bool we_authenticated_ = false;   // this end proved itself
    bool peer_authenticated_ = false; // the other end proved itself
    std::uint8_t pap_id_ = 0;         // of this end's last Authenticate-Request
    std::uint8_t chap_id_ = 0;        // of this end's last Challenge
    Octets challenge_;
    int auth_tries_ = 0;
    std::int64_t auth_deadline_ = -1;
    // IPCP
    std::uint32_t address_ = 0;
    std::uint32_t peer_address_ = 0;
    bool ask_address_ = true;
};

// The CHAP-MD5 response value: MD5(id, secret, challenge).
Octets chap_md5(std::uint8_t id, std::string_view secret, std::span<const std::uint8_t> challenge);

// A numbered IP-like datagram of `size` octets (at least 20): an IPv4 header
// from `source` to `destination` with protocol 253 (experimentation) and
// its checksum, then the number and a pattern that follows from it.
Octets datagram(std::uint32_t number, std::size_t size, std::uint32_t source,
                std::uint32_t destination);
// The number of such a datagram, or nullopt when it is not one.
std::optional<std::uint32_t> datagram_number(std::span<const std::uint8_t> datagram);

} // namespace orva::ppp
