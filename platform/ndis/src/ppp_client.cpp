/*
 * Runs a PPP engine over one link of an adapter. Frames the engine emits are queued by send,
 * control apart from data, and flush hands them to the host within a limit on outstanding sends.
 * After start, repeated calls to poll do the work: they notice a lost line, feed newly recorded
 * frames to the engine, advance its clock, report the negotiated link settings and flush. Once the
 * session has ended, frames the engine emits are dropped.
 */
#include "orva/ndis/ppp_client.h"

#include <algorithm>
#include <cstring>

namespace orva::ndis {

namespace {
constexpr NDIS_OID kOidWanSetLinkInfo = 0x04010108;
constexpr ULONG kPppFraming = 0x100;
constexpr ULONG kAcfc = 0x200;
constexpr ULONG kPfc = 0x400;

// Protocol numbers with the high bit set are link and network control
// (RFC 1661); the others carry datagrams.
bool is_control(std::span<const std::uint8_t> frame) {
    // Byte 2 holds the high half of the protocol number behind the address and control bytes: FF
    // 03 C0 21 is control, FF 03 00 21 is data.
    return frame.size() >= 4 && (frame[2] & 0x80) != 0;
}
} // namespace

const char* session_end_name(SessionEnd end) {
    switch (end) {
    case SessionEnd::Running:
        return "running";
    case SessionEnd::LineDown:
        return "the line went down";
    case SessionEnd::AuthenticationFailed:
        return "the authentication failed";
    }
    return "?";
}

// The engine's callback keeps this object's address, so the session must not move.
PppSession::PppSession(Host& host, Adapter& adapter, ULONG link_handle, ppp::Config config)
    : host_(host), adapter_(adapter), link_handle_(link_handle),
      engine_(std::move(config), [this](std::span<const std::uint8_t> frame) { send(frame); }) {}

std::int64_t PppSession::now() const {
    return host_.kernel().uptime();
}

void PppSession::start() {
    if (const HostLink* link = host_.link_by_handle(adapter_, link_handle_)) {
        // Frames recorded before the session began are skipped.
        received_seen_ = link->received.size();
    }
    engine_.up(now());
}

void PppSession::send(std::span<const std::uint8_t> frame) {
    if (end_ != SessionEnd::Running) {
        return;
    }
    (is_control(frame) ? control_ : backlog_).emplace_back(frame.begin(), frame.end());
}

void PppSession::flush() {
    // A send that returned pending keeps its place until it completes. A failed one leaves the
    // list in the same pass, so it is counted once.
    std::erase_if(outstanding_, [&](std::uint64_t id) {
        const SendResult r = host_.send_result(id);
        if (r.finished && r.status == NDIS_STATUS_FAILURE) {
            ++refused_;
        }
        return r.finished && (r.status != NDIS_STATUS_PENDING || r.completed);
    });
    // As many sends as the link's window, or MaxTransmit.
    const HostLink* link = host_.link_by_handle(adapter_, link_handle_);
    const std::size_t room = link != nullptr && link->send_window != 0 ? link->send_window
                             : adapter_.wan_info ? adapter_.wan_info->MaxTransmit
                                                 : 32;
    // Both queues share the room and control goes first: with a window of 4 and 3 sends
    // outstanding, a queued control frame takes the last place and data waits.
    for (std::deque<Bytes>* queue : {&control_, &backlog_}) {
        while (!queue->empty() && outstanding_.size() < room) {
            outstanding_.push_back(
                host_.submit_send(adapter_, link_handle_, std::move(queue->front())));
            queue->pop_front();
            ++frames_sent_;
        }
    }
}

void PppSession::finish(SessionEnd why) {
    end_ = why;
    control_.clear();
    backlog_.clear();
    // The callback runs inside poll, which goes on using the session, so it must not destroy it.
    if (hang_up_) {
        hang_up_(why);
    }
}

void PppSession::poll() {
    const HostLink* link = host_.link_by_handle(adapter_, link_handle_);
    // A link that has not come up yet is not taken for a lost one.
    link_seen_up_ = link_seen_up_ || (link != nullptr && link->up);
    if (end_ == SessionEnd::Running && link_seen_up_ && (link == nullptr || !link->up)) {
        // The call was cleared under the session: PPP goes down and closes.
        engine_.down(now());
        engine_.close(now());
        finish(SessionEnd::LineDown);
    }
    if (link != nullptr) {
        // The engine may send while it takes a frame; the record is read
        // by index, as it may grow meanwhile.
        while (received_seen_ < link->received.size()) {
            const Bytes frame = link->received[received_seen_++];
            engine_.receive(frame, now());
        }
    }
    engine_.advance(now());
    const bool open = engine_.lcp() == ppp::State::Opened;
    // Sent on each change to open, so a renegotiated link reports its new settings.
    if (open && !lcp_was_open_) {
        NDIS_WAN_SET_LINK_INFO info{};
        info.NdisLinkHandle = link_handle_;
        info.MaxSendFrameSize = engine_.peer_mru();
        info.MaxRecvFrameSize = engine_.config().mru;
        info.SendFramingBits =
            kPppFraming | (engine_.peer_acfc() ? kAcfc : 0) | (engine_.peer_pfc() ? kPfc : 0);
        info.RecvFramingBits = info.SendFramingBits;
        Bytes buffer(sizeof info);
        std::memcpy(buffer.data(), &info, sizeof info);
        link_info_id_ = host_.submit(adapter_, RequestKind::Set, kOidWanSetLinkInfo, buffer);
        ++link_info_sets_;
    }
    lcp_was_open_ = open;
    const ppp::State lcp = engine_.lcp();
    // Finishing empties the queues, so it waits until LCP has ended.
    if (end_ == SessionEnd::Running && engine_.auth_failed() &&
        (lcp == ppp::State::Closed || lcp == ppp::State::Stopped)) {
        finish(SessionEnd::AuthenticationFailed);
    }
    flush();
}

RequestResult PppSession::link_info_result() const {
    return link_info_id_ != 0 ? host_.result(link_info_id_) : RequestResult{};
}

} // namespace orva::ndis
