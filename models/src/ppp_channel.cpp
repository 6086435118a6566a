/*
 * Plays the far end of a PPP link over a byte channel. Each exchange call decodes the incoming
 * octets into frames for the engine, moves its clock on and reads back what the engine queued
 * through send, which may lose or corrupt frames. The clock moves nowhere but in exchange.
 */
#include "orva/models/ppp_channel.h"

namespace orva::models::ppp {

namespace {
hdlc::Config channel_framing() {
    hdlc::Config c;
    c.fcs = hdlc::Fcs::None; // the check sequence is put on here, to corrupt it on purpose
    return c;
}
} // namespace

ChannelPeer::ChannelPeer(const orva::ppp::Config& config, ChannelFaults faults,
                         orva::ppp::Router* router)
    : faults_(faults), random_(faults.seed), encoder_(channel_framing()),
      decoder_({}, [this](std::span<const std::uint8_t> octets, hdlc::FrameStatus status) {
          if (status != hdlc::FrameStatus::Good) {
              bad_frames_ += status == hdlc::FrameStatus::BadFcs;
              return;
          }
          engine_->receive(octets, now_);
      }) {
    // Both callbacks hold this, so the object must stay at its address.
    engine_ = std::make_unique<orva::ppp::Engine>(
        config, [this](std::span<const std::uint8_t> frame) { send(frame); }, router);
}

void ChannelPeer::send(std::span<const std::uint8_t> frame) {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // A zero rate short-circuits before the draw, so a fault that is off takes no number from the
    // seeded sequence.
    if (faults_.lose > 0 && chance(random_) < faults_.lose) {
        ++lost_;
        return;
    }
    orva::ppp::Octets octets(frame.begin(), frame.end());
    // Computed before the bit flip, so a corrupted frame no longer matches its check sequence.
    const std::uint16_t fcs = static_cast<std::uint16_t>(~hdlc::fcs16(hdlc::kFcsInitial, octets));
    if (faults_.corrupt > 0 && chance(random_) < faults_.corrupt && !octets.empty()) {
        ++corrupted_;
        octets[random_() % octets.size()] ^= static_cast<std::uint8_t>(1u << (random_() % 8));
    }
    octets.push_back(static_cast<std::uint8_t>(fcs));
    octets.push_back(static_cast<std::uint8_t>(fcs >> 8));
    encoder_.frame(octets);
}

void ChannelPeer::exchange(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (!started_) {
        started_ = true;
        engine_->up(now_);
    }
    decoder_.push(in);
    // One octet lasts 1/8000 s, so 160 octets move the clock by 20 ms.
    now_ += static_cast<std::int64_t>(in.size()) * (orva::ppp::kSecond / 8000);
    engine_->advance(now_);
    encoder_.read(out);
}

} // namespace orva::models::ppp
