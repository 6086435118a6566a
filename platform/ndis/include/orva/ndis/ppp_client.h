// NDISWAN's PPP on a link of a WAN miniport: the dial-up client's end of
// a PPP session, the PPP engine (orva/ppp) carried in the miniport's WAN
// packets. Frames go out as NDISWAN frames them for a miniport that asked
// for PPP framing (FF 03, the protocol, the information; the miniport's
// framer adds the check sequence), at most the link's SendWindow of them
// pending at once (MaxTransmit when the line-up gave none), control
// frames (LCP, authentication, the network control protocols) ahead of
// the data that waits; what the miniport indicates on the link goes to
// the engine. Once LCP is opened the session tells the miniport the
// link's negotiated framing with OID_WAN_SET_LINK_INFO.
//
// The session ends when the link goes down (the call was cleared) and when
// the authentication failed and LCP has closed; either way it tells why,
// drops what still waits for the miniport, and asks its caller to hang up.
#pragma once

#include "orva/ndis/host.h"
#include "orva/ppp/engine.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace orva::ndis {

enum class SessionEnd { Running, LineDown, AuthenticationFailed };
const char* session_end_name(SessionEnd end);

class PppSession {
  public:
    PppSession(Host& host, Adapter& adapter, ULONG link_handle, ppp::Config config);
    PppSession(const PppSession&) = delete;
    PppSession& operator=(const PppSession&) = delete;

    // The call is up: LCP starts.
    void start();
    // What the session asks of its caller once it has ended: the call is
    // to be dropped and closed.
    void on_hang_up(std::function<void(SessionEnd)> hang_up) { hang_up_ = std::move(hang_up); }
    SessionEnd end() const { return end_; }
    // Hands what the link received since the last look to the engine, runs
    // its timers, and passes frames waiting for room to the miniport. Call
    // after every step of the machine.
    void poll();

    ppp::Engine& engine() { return engine_; }
    const ppp::Engine& engine() const { return engine_; }
    // The OID_WAN_SET_LINK_INFO requests made, and the last one's result.
    std::uint32_t link_info_sets() const { return link_info_sets_; }
    RequestResult link_info_result() const;
    // Sends that failed at once (the miniport refused the packet).
    std::uint32_t refused() const { return refused_; }
    // Sends handed to the miniport and not yet finished.
    std::size_t outstanding() const { return outstanding_.size(); }
    std::size_t backlog() const { return control_.size() + backlog_.size(); }
    // Frames handed to the host for the miniport since the start.
    std::uint64_t frames_sent() const { return frames_sent_; }

  private:
    void send(std::span<const std::uint8_t> frame);
    void flush();
    void finish(SessionEnd why);
    std::int64_t now() const;

    Host& host_;
    Adapter& adapter_;
    ULONG link_handle_;
    ppp::Engine engine_;
    std::size_t received_seen_ = 0;
    std::deque<Bytes> control_;
    std::deque<Bytes> backlog_;
    std::vector<std::uint64_t> outstanding_;
    bool lcp_was_open_ = false;
    std::uint32_t link_info_sets_ = 0;
    std::uint64_t link_info_id_ = 0;
    std::uint32_t refused_ = 0;
    std::uint64_t frames_sent_ = 0;
    bool link_seen_up_ = false;
    SessionEnd end_ = SessionEnd::Running;
    std::function<void(SessionEnd)> hang_up_;
};

} // namespace orva::ndis
