// A V.110 terminal adapter on the far side of a B channel: start-stop
// characters carried in 80-bit V.110 frames, rate-adapted onto the
// 64 kbit/s channel.
//
// The frame is ten octets of eight bits. Octet 0 is all zeros; every
// other octet starts with a 1 (the 17 alignment bits). Octets 1-4 and 6-9
// carry six data bits each (D1-D24, D25-D48) and end in a status bit: S1,
// X, S3, S4 and S6, X, S8, S9. Octet 5 carries E1-E7: E1-E3 name the user
// rate, E4-E7 are 1. S1, S3, S6 and S8 (circuit 107/108, "ready") and S4,
// S9 (circuit 109) are 0 when on; X is 0 while the sender may send
// towards this side. At 14400 bit/s D11, D12, D15, D16, D19, D20, D35,
// D36, D39, D40, D43 and D44 are fill bits, sent as 1.
//
// The frames run at 8, 16, 32 or 64 kbit/s inside the channel: each line
// octet carries 1, 2, 4 or 8 frame bits, the first in bit 0 (the bit the
// chips send first), the unused bits 1. 1200 and 2400 bit/s are carried
// in the 4800 bit/s frame with each user bit repeated 4 or 2 times.
//
// The peer takes one block from the line and gives one block of the same
// length back, so that it runs in step with the channel. In echo mode it
// sends back every character it received; otherwise it sends what a test
// queued. Faults a test can inject into what it sends: bit errors in the
// alignment bits of the next frames, and slips (octets dropped or
// repeated).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace orva::models::v110 {

struct Rate {
    int user_rate = 0;
    int bits_per_octet = 1; // frame bits per line octet
    int repeat = 1;         // line bits per user bit
    std::array<std::uint8_t, 3> e{};
};
// The rates the peer carries: 1200 to 38400 bit/s; nullopt for another.
std::optional<Rate> rate(int user_rate);

struct Options {
    int user_rate = 9600;
    int data_bits = 8; // 5 to 8
    int stop_bits = 1; // 1 or 2
    bool echo = true;
};

struct Counters {
    std::uint64_t frames = 0;            // received in alignment
    std::uint64_t bad_frames = 0;        // received with an alignment bit wrong
    std::uint64_t alignments = 0;        // times the alignment was found
    std::uint64_t losses = 0;            // times it was lost (3 bad frames in a row)
    std::uint64_t framing_errors = 0;    // characters without their stop bit
    std::uint64_t wrong_rate_frames = 0; // E1-E3 not the peer's rate
    std::uint64_t remote_stops = 0;      // times the remote's X turned off while aligned
};

class Peer {
  public:
    explicit Peer(const Options& options); // throws std::invalid_argument for a bad rate or format

    // One block from the line in, one block of the same length out.
    void exchange(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

    // Characters to send (beside the echo).
    void send(std::span<const std::uint8_t> characters);
    const std::vector<std::uint8_t>& received() const { return received_; }
    // The remote side's frames are in alignment and its S bits are on.
    bool synchronised() const { return aligned_; }
    bool remote_ready() const { return aligned_ && remote_s_on_; }
    const Counters& counters() const { return counters_; }
    std::size_t waiting() const { return pending_.size() + bits_.size(); }

    // This side's readiness (the S bits); on by default once aligned.
    void set_ready(bool ready) { ready_ = ready; }
    // Bit errors: the first alignment bit of each of the next `frames`
    // frames sent goes out as 0.
    void corrupt_frames(int frames) { corrupt_ += frames; }
    // A slip of the octets sent: `octets` > 0 repeats that many octets,
    // < 0 drops them.
    void slip(int octets) { slip_ += octets; }

  private:
    void build_frame();
    std::uint8_t next_data_bit();
    void take_bit(std::uint8_t bit);
    void take_frame();
    void take_user_sample(std::uint8_t bit);
    std::uint8_t frame_bit();

    Options options_;
    Rate rate_;
    // sending
    std::array<std::uint8_t, 80> out_frame_{};
    std::size_t out_at_ = 80;
    std::deque<std::uint8_t> pending_; // characters not yet begun
    std::deque<std::uint8_t> bits_;    // line bits of the character in progress
    int corrupt_ = 0;
    int slip_ = 0;
    std::uint8_t last_octet_ = 0xff;
    bool ready_ = true;
    // receiving
    std::array<std::uint8_t, 80> window_{}; // the last 80 bits, while hunting
    std::size_t window_fill_ = 0;
    std::array<std::uint8_t, 80> in_frame_{};
    std::size_t in_at_ = 0;
    bool aligned_ = false;
    int bad_in_row_ = 0;
    bool remote_s_on_ = false;
    bool remote_x_on_ = false;
    // the character being received: samples since its start bit, -1 idle
    int sample_ = -1;
    int char_value_ = 0;
    std::vector<std::uint8_t> received_;
    Counters counters_;
};

} // namespace orva::models::v110
