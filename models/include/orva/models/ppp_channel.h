// The network's PPP server of a subscriber on an HDLC B channel: the PPP
// engine (orva/ppp) behind the models' HDLC framer, with seeded faults of
// the channel under it.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <span>

#include "orva/models/hdlc.h"
#include "orva/ppp/engine.h"

namespace orva::models::ppp {

// Faults of the channel under an end, seeded: frames this end sends that
// are lost, or go out with a wrong check sequence.
struct ChannelFaults {
    double lose = 0.0;
    double corrupt = 0.0;
    std::uint32_t seed = 1;
};

// An end of PPP on a B channel with the HDLC framing of RFC 1662 (the
// models' framer, flags between frames): the network's PPP server of a
// subscriber. One block from the line in, one block of the same length
// out; its clock is the channel's (8000 octets a second).
class ChannelPeer {
  public:
    explicit ChannelPeer(const orva::ppp::Config& config, ChannelFaults faults = {},
                         orva::ppp::Router* router = nullptr);
    void exchange(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    orva::ppp::Engine& engine() { return *engine_; }
    const orva::ppp::Engine& engine() const { return *engine_; }
    std::int64_t now() const { return now_; }
    std::uint64_t bad_frames() const { return bad_frames_; }
    std::uint64_t lost() const { return lost_; }
    std::uint64_t corrupted() const { return corrupted_; }

  private:
    void send(std::span<const std::uint8_t> frame);
    ChannelFaults faults_;
    std::mt19937 random_;
    std::int64_t now_ = 0;
    bool started_ = false;
    hdlc::Encoder encoder_;
    hdlc::Decoder decoder_;
    std::unique_ptr<orva::ppp::Engine> engine_;
    std::uint64_t bad_frames_ = 0;
    std::uint64_t lost_ = 0;
    std::uint64_t corrupted_ = 0;
};

} // namespace orva::models::ppp
