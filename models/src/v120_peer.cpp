/*
 * Simulates a V.120 terminal that carries messages over a LAPD link inside HDLC frames. Received
 * octets pass through the decoder to frame(), the link and piece(), which rebuilds messages;
 * send() splits messages and hands them to the link, whose frames the encoder turns into octets.
 * exchange() drives both directions once per block, so nothing moves without it.
 */
#include "orva/models/v120_peer.h"

#include <stdexcept>

namespace orva::models::v120 {

namespace {

LapdTimers link_timers() {
    LapdTimers t;
    t.t200 = 1000 * kMillisecond;
    t.t203 = 10000 * kMillisecond;
    t.n200 = 3;
    t.window = 7;
    return t;
}

} // namespace

Peer::Peer(kernel::Kernel& kernel, const Options& options)
    : options_(options),
      link_(kernel, kSapi, kTei, link_timers(),
            LapdEvents{[this](const Octets& f) { encoder_.frame(f); },
                       [] {},
                       [this] {
                           // A half-built message is dropped here, so later pieces are discarded
                           // until one with the B bit starts afresh.
                           rebuilding_ = false;
                           message_.clear();
                       },
                       [this](std::span<const std::uint8_t> info) { piece(info); },
                       [](char) {},
                       {}}) {
    if (options.frame_size < 1 || options.frame_size > kMaxFrameData) {
        throw std::invalid_argument("a V.120 frame carries 1 to 259 data octets");
    }
    link_.terminal_cr = true;
    link_.acknowledgement = options.acknowledgement;
    // Frames are held back in the link while a full block is already waiting in the encoder.
    link_.pace([this] { return encoder_.pending() < block_octets_; });
    decoder_ = std::make_unique<hdlc::Decoder>(
        hdlc::Config{}, [this](std::span<const std::uint8_t> octets, hdlc::FrameStatus status) {
            frame(octets, status);
        });
}

bool Peer::established() const {
    return link_.state() == LapdState::Established || link_.state() == LapdState::TimerRecovery;
}

void Peer::exchange(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    // Set first, because the pacing condition reads it when the link sends.
    block_octets_ = out.size();
    decoder_->push(in);
    link_.transmit();
    encoder_.read(out);
}

void Peer::frame(std::span<const std::uint8_t> octets, hdlc::FrameStatus status) {
    if (status != hdlc::FrameStatus::Good) {
        ++counters_.bad_frames;
        return;
    }
    ++counters_.frames;
    // Logical link 256: SAPI 2 with either C/R bit, TEI 0, both extension
    // bits where they belong.
    if (octets.size() < 3 || (octets[0] & 0xFD) != (kSapi << 2) || octets[1] != (kTei << 1 | 1)) {
        ++counters_.foreign_frames;
        return;
    }
    link_.receive(octets);
}

void Peer::piece(std::span<const std::uint8_t> information) {
    if (information.empty()) {
        ++counters_.discarded_pieces;
        return;
    }
    const std::uint8_t h = information[0];
    // With the E bit set the header is one octet; otherwise a second one follows and is skipped.
    const std::size_t skip = (h & header::kE) != 0 ? 1 : 2;
    if (information.size() < skip) {
        ++counters_.discarded_pieces;
        return;
    }
    const auto data = information.subspan(skip);
    if (data.empty()) {
        return; // flow control only
    }
    ++counters_.pieces;
    if ((h & header::kB) != 0) {
        if (rebuilding_) {
            ++counters_.discarded_pieces; // the unfinished message
        }
        rebuilding_ = true;
        message_.clear();
    } else if (!rebuilding_) {
        ++counters_.discarded_pieces;
        return;
    }
    message_.insert(message_.end(), data.begin(), data.end());
    if ((h & header::kF) == 0) {
        return;
    }
    rebuilding_ = false;
    // Only the header of the last piece is checked for the error bits C1 and C2, and either one
    // discards the whole message.
    if ((h & (header::kC1 | header::kC2)) != 0) {
        ++counters_.discarded_pieces;
        message_.clear();
        return;
    }
    if ((h & header::kBr) != 0) {
        ++counters_.breaks;
    }
    // With a deliver_ callback the message is neither stored nor echoed.
    if (deliver_) {
        deliver_(message_);
        message_.clear();
        return;
    }
    messages_.push_back(message_);
    if (options_.echo) {
        send(messages_.back());
    }
    message_.clear();
}

void Peer::send(std::span<const std::uint8_t> message) {
    std::size_t at = 0;
    // The loop body runs at least once, so an empty message goes out as a bare header with B and
    // F. 600 octets at a frame size of 259 become 259 with B, 259 with neither, and 82 with F. The
    // constructor's minimum of 1 keeps the loop advancing.
    do {
        const std::size_t n = std::min(options_.frame_size, message.size() - at);
        Octets info;
        info.reserve(n + 1);
        std::uint8_t h = header::kE;
        if (at == 0) {
            h |= header::kB;
        }
        if (at + n == message.size()) {
            h |= header::kF;
        }
        info.push_back(h);
        info.insert(info.end(), message.begin() + static_cast<std::ptrdiff_t>(at),
                    message.begin() + static_cast<std::ptrdiff_t>(at + n));
        link_.send_data(info);
        at += n;
    } while (at < message.size());
}

} // namespace orva::models::v120
