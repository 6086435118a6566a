// PPP inside a B channel's X.75 or V.120 link: the network's PPP server of
// a subscriber that has "ppp" beside "x75" or "v120". Each PPP frame
// (address and control field, protocol, information) goes whole as one
// information field of X.75 or one message of V.120; the link's frames
// carry the check sequence, so the PPP frame has none. The engine starts
// once the link is set up and runs on the channel's clock (8000 octets a
// second). Every PPP frame either way is handed to an observer (the PPP
// tap of the channel).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "orva/models/v120_peer.h"
#include "orva/models/x75_peer.h"
#include "orva/ppp/engine.h"

namespace orva::models::ppp {

class CarriedPeer {
  public:
    // A frame of the session; `from_peer` for the frames this end sent.
    using Observer = std::function<void(bool from_peer, std::span<const std::uint8_t> frame)>;

    CarriedPeer(const orva::ppp::Config& config, std::unique_ptr<x75::Peer> link);
    CarriedPeer(const orva::ppp::Config& config, std::unique_ptr<v120::Peer> link);
    CarriedPeer(const CarriedPeer&) = delete;
    CarriedPeer& operator=(const CarriedPeer&) = delete;

    // One block from the line in, one block of the same length out.
    void exchange(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    void observe(Observer observer) { observer_ = std::move(observer); }

    orva::ppp::Engine& engine() { return *engine_; }
    const orva::ppp::Engine& engine() const { return *engine_; }
    std::int64_t now() const { return now_; }
    // Frames the link could not take (longer than its longest field).
    std::uint64_t refused() const { return refused_; }

  private:
    CarriedPeer(const orva::ppp::Config& config,
                std::function<bool(std::span<const std::uint8_t>)> send);
    void deliver(std::span<const std::uint8_t> frame);

    std::unique_ptr<x75::Peer> x75_;
    std::unique_ptr<v120::Peer> v120_;
    std::function<bool(std::span<const std::uint8_t>)> link_send_;
    std::unique_ptr<orva::ppp::Engine> engine_;
    Observer observer_;
    std::int64_t now_ = 0;
    bool started_ = false;
    std::uint64_t refused_ = 0;
};

} // namespace orva::models::ppp
