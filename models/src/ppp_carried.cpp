/*
 * Runs a PPP engine over an X.75 or V.120 link. Frames from the engine go out through the link's
 * send, and frames from the link come back through deliver; an observer, if set, sees both
 * directions. exchange drives it all and keeps the clock by counting octets.
 */
#include "orva/models/ppp_carried.h"

namespace orva::models::ppp {

CarriedPeer::CarriedPeer(const orva::ppp::Config& config,
                         std::function<bool(std::span<const std::uint8_t>)> send)
    : link_send_(std::move(send)) {
    engine_ =
        std::make_unique<orva::ppp::Engine>(config, [this](std::span<const std::uint8_t> frame) {
            if (observer_) {
                observer_(true, frame);
            }
            if (!link_send_(frame)) {
                ++refused_;
            }
        });
}

CarriedPeer::CarriedPeer(const orva::ppp::Config& config, std::unique_ptr<x75::Peer> link)
    : CarriedPeer(config,
                  [this](std::span<const std::uint8_t> frame) { return x75_->send(frame); }) {
    // The send lambda reads x75_ at each call, and it is null until this line, so the engine must
    // not send before then.
    x75_ = std::move(link);
    x75_->carry([this](std::span<const std::uint8_t> frame) { deliver(frame); });
}

CarriedPeer::CarriedPeer(const orva::ppp::Config& config, std::unique_ptr<v120::Peer> link)
    : CarriedPeer(config, [this](std::span<const std::uint8_t> frame) {
          // The result is a fixed true, so refused_ does not count frames on this link.
          v120_->send(frame);
          return true;
      }) {
    v120_ = std::move(link);
    v120_->carry([this](std::span<const std::uint8_t> frame) { deliver(frame); });
}

void CarriedPeer::deliver(std::span<const std::uint8_t> frame) {
    if (observer_) {
        observer_(false, frame);
    }
    engine_->receive(frame, now_);
}

void CarriedPeer::exchange(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    // An octet lasts 1/8000 s, so 160 octets add 20 ms. The clock moves before the link runs, so
    // frames delivered during the exchange get the new time.
    now_ += static_cast<std::int64_t>(in.size()) * (orva::ppp::kSecond / 8000);
    if (x75_) {
        x75_->exchange(in, out);
    } else {
        v120_->exchange(in, out);
    }
    // The engine is told once that the link is up; started_ is not cleared here if the link later
    // drops.
    if (!started_ && (x75_ ? x75_->established() : v120_->established())) {
        started_ = true;
        engine_->up(now_);
    }
    engine_->advance(now_);
}

} // namespace orva::models::ppp
