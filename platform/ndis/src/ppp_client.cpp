#include "orva/ndis/ppp_client.h"

#include <algorithm>
#include <cstring>

namespace orva::ndis {

namespace {
constexpr NDIS_OID kOidWanSetLinkInfo = 0x04010108;
constexpr ULONG kPppFraming = 0x100;
constexpr ULONG kAcfc = 0x200;
constexpr ULONG kPfc = 0x400;
} // namespace

PppSession::PppSession(Host& host, Adapter& adapter, ULONG link_handle, models::ppp::Config config)
    : host_(host), adapter_(adapter), link_handle_(link_handle),
      engine_(std::move(config), [this](std::span<const std::uint8_t> frame) { send(frame); }) {}

std::int64_t PppSession::now() const {
    return host_.kernel().uptime();
}

void PppSession::start() {
    if (const HostLink* link = host_.link_by_handle(adapter_, link_handle_)) {
        received_seen_ = link->received.size();
    }
    engine_.up(now());
}

void PppSession::send(std::span<const std::uint8_t> frame) {
    backlog_.emplace_back(frame.begin(), frame.end());
}

void PppSession::flush() {
    std::erase_if(outstanding_, [&](std::uint64_t id) {
        const SendResult r = host_.send_result(id);
        if (r.finished && r.status == NDIS_STATUS_FAILURE) {
            ++refused_;
        }
        return r.finished && (r.status != NDIS_STATUS_PENDING || r.completed);
    });
    const std::size_t room = adapter_.wan_info ? adapter_.wan_info->MaxTransmit : 32;
    while (!backlog_.empty() && outstanding_.size() < room) {
        outstanding_.push_back(
            host_.submit_send(adapter_, link_handle_, std::move(backlog_.front())));
        backlog_.pop_front();
        ++frames_sent_;
    }
}

void PppSession::poll() {
    if (const HostLink* link = host_.link_by_handle(adapter_, link_handle_)) {
        // The engine may send while it takes a frame; the record is read
        // by index, as it may grow meanwhile.
        while (received_seen_ < link->received.size()) {
            const Bytes frame = link->received[received_seen_++];
            engine_.receive(frame, now());
        }
    }
    engine_.advance(now());
    const bool open = engine_.lcp() == models::ppp::State::Opened;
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
    flush();
}

RequestResult PppSession::link_info_result() const {
    return link_info_id_ != 0 ? host_.result(link_info_id_) : RequestResult{};
}

} // namespace orva::ndis
