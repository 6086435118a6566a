/*
 * Runs one end of an X.75 link over a channel that is exchanged block by block. Octets handed to
 * exchange() go through the HDLC decoder to LAPB, and the frames LAPB produces go through the
 * encoder into the outgoing block. Time comes only from the octets counted by exchange() and
 * idle(), so timers expire by channel time, not by a wall clock. The callbacks set up in the
 * constructor hold this object's address and record the traffic as it passes.
 */
#include "orva/models/x75_peer.h"

#include <stdexcept>

namespace orva::models::x75 {

namespace {

// Time runs in 100 ns units and the channel carries 8000 octets a second, so one octet lasts 1250
// units (125 us).
constexpr std::int64_t kUnitsPerOctet = 10'000'000 / 8000;

hdlc::Config framing(const Options& options) {
    hdlc::Config config;
    // Longer than N1 allows, so that LAPB judges the length.
    config.max_frame_octets = 2 * options.frame_size + 8;
    return config;
}

lapb::Parameters parameters(const Options& options) {
    if (options.modulo != 8 && options.modulo != 128) {
        throw std::invalid_argument("an X.75 link runs modulo 8 or modulo 128");
    }
    // With a window as large as the modulus, acknowledging all outstanding frames would give the
    // same sequence number as acknowledging none.
    if (options.window < 1 || options.window >= options.modulo) {
        throw std::invalid_argument("an X.75 window is 1 to the modulus less one");
    }
    if (options.frame_size < 3 || options.frame_size > 4096) {
        throw std::invalid_argument("an X.75 frame size is 3 to 4096 octets");
    }
    // own_message() writes a 2-octet index at the front, and the whole field has to fit into one
    // frame.
    if (options.message_size < 2 || options.message_size > options.frame_size) {
        throw std::invalid_argument("the peer's own fields are 2 octets to the frame size");
    }
    lapb::Parameters p;
    p.t1 = options.t1;
    p.n2 = options.n2;
    p.k = options.window;
    p.n1 = options.frame_size;
    p.modulo = options.modulo;
    // A two-octet address asked for with modulo 8 is dropped without an error.
    p.two_octet_address = options.modulo == 128 && options.two_octet_address;
    p.acknowledgement = options.acknowledgement;
    return p;
}

} // namespace

// The result depends only on the options and the index, so the expected field can be recomputed
// for comparison. The index leads in big-endian order: 0x0123 gives 01 23.
Octets own_message(const Options& options, std::size_t index) {
    Octets m(options.message_size);
    m[0] = static_cast<std::uint8_t>(index >> 8);
    m[1] = static_cast<std::uint8_t>(index);
    // A linear congruential sequence of the seed and the index; the octets
    // avoid 0xFF so that no field looks like idle fill.
    std::uint32_t x = options.seed * 2654435761u + static_cast<std::uint32_t>(index) * 40503u + 1;
    for (std::size_t i = 2; i < m.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        // Takes the top octet and maps 255 to 0. With seed 0 and index 0, x starts at 1, becomes
        // 1015568748, and the first filler octet is 60.
        m[i] = static_cast<std::uint8_t>((x >> 24) % 255);
    }
    return m;
}

Peer::Peer(const Options& options)
    : options_(options), encoder_(framing(options)),
      decoder_(framing(options),
               [this](std::span<const std::uint8_t> frame, hdlc::FrameStatus status) {
                   if (status != hdlc::FrameStatus::Good) {
                       ++bad_frames_;
                       return;
                   }
                   // Recorded before the link sees it, so a frame the link sends while handling it
                   // comes later in the list. The flag is true for sent frames.
                   frames_.push_back({false, Octets(frame.begin(), frame.end())});
                   link_.receive(frame);
               }),
      link_(
          options.caller ? lapb::Role::Dte : lapb::Role::Dce, parameters(options),
          [this](const Octets& frame) {
              frames_.push_back({true, frame});
              encoder_.frame(frame);
          },
          [this](std::span<const std::uint8_t> info) { on_info(info); },
          [this](lapb::State state) { on_link(state); }) {
    // Holds LAPB back once a block's worth of octets waits in the encoder.
    link_.pace([this] { return encoder_.pending() < block_octets_; });
}

// Input is decoded before the clock moves, so an acknowledgement in this block reaches the link
// before its timers run. 80 octets in advance the clock by 100,000 units, or 10 ms. The encoder is
// read last, to include what transmit() has just queued.
void Peer::exchange(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (!started_) {
        started_ = true;
        if (options_.caller || options_.establish_link) {
            link_.establish();
        }
    }
    block_octets_ = out.size();
    decoder_.push(in);
    now_ += static_cast<std::int64_t>(in.size()) * kUnitsPerOctet;
    link_.advance(now_);
    link_.transmit();
    encoder_.read(out);
}

// Passes time without moving octets; frames queued here wait for the next exchange().
void Peer::idle(std::size_t octets) {
    now_ += static_cast<std::int64_t>(octets) * kUnitsPerOctet;
    link_.advance(now_);
    link_.transmit();
}

std::int64_t Peer::next_timer() const {
    return link_.next_timer();
}

bool Peer::send(std::span<const std::uint8_t> data) {
    if (!link_.send(data)) {
        return false;
    }
    sent_.emplace_back(data.begin(), data.end());
    return true;
}

void Peer::on_link(lapb::State state) {
    if (state != lapb::State::Connected || own_sent_) {
        return;
    }
    // Set before the loop, so that neither a later reconnection nor a state change during send()
    // repeats the messages.
    own_sent_ = true;
    for (std::size_t i = 0; i < options_.messages; ++i) {
        send(own_message(options_, i));
    }
}

void Peer::on_info(std::span<const std::uint8_t> info) {
    // A set handler takes the field over completely: it is neither stored nor echoed.
    if (deliver_) {
        deliver_(info);
        return;
    }
    received_.emplace_back(info.begin(), info.end());
    if (options_.echo) {
        send(info);
    }
}

Faults Peer::faults() const {
    const lapb::Counters& c = link_.counters();
    Faults f;
    f.bad_frames = bad_frames_;
    f.ignored = c.ignored;
    // A REJ is how LAPB answers a gap in the sequence numbers, so the REJs sent stand for the gaps
    // seen.
    f.out_of_sequence = c.rej_sent;
    f.frmr_sent = c.frmr_sent;
    f.frmr_received = c.frmr_received;
    f.resets = c.resets;
    return f;
}

} // namespace orva::models::x75
