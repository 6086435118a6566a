// A V.120 terminal adapter on the far side of a B channel: HDLC frames on
// the 64 kbit/s channel carrying a LAPD-like data link on logical link
// 256 (SAPI 2, TEI 0, the two-octet address, modulo 128), whose I frames
// carry user data behind the V.120 terminal-adaption header.
//
// The header octet, from the most significant bit: E (1 = the last header
// octet), BR (break), two reserved bits, C2, C1 (error control), B (first
// piece of a message) and F (last piece). When E is 0 a control-state
// octet follows: E (always 1), DR, SR, RR (receiver ready) and four
// reserved bits. A message longer than the frame size goes in pieces, the
// first with B, the last with F; a message with C1 or C2 set in its last
// piece, pieces without a first piece and unfinished messages that a new
// first piece interrupts are discarded.
//
// Both ends of the link send commands with C/R 0 and responses with C/R 1.
// The peer answers the link set-up of the other side or sets the link up
// itself; in echo mode it sends back every message it rebuilt; otherwise
// it sends what a test queued. A test can make it busy (RNR).
//
// The link builds an I frame only when the transmitter holds less than
// the block the line takes next, so that frames leave back to back and
// each carries the N(R) of the moment it goes. An I frame from the line
// is acknowledged at once (by the I frame the transmitter takes, or an RR
// behind the frame on the line) or, as `acknowledgement` chooses, by the
// N(R) of the peer's next I frame while it has frames of its own to send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "orva/kernel/kernel.h"
#include "orva/models/hdlc.h"
#include "orva/models/lapd.h"

namespace orva::models::v120 {

inline constexpr std::uint8_t kSapi = 2;
inline constexpr std::uint8_t kTei = 0;
// Data octets behind the one-octet header in a frame of N201 octets.
inline constexpr std::size_t kMaxFrameData = lapd::kN201Octets - 1;

namespace header {
inline constexpr std::uint8_t kE = 0x80;
inline constexpr std::uint8_t kBr = 0x40;
inline constexpr std::uint8_t kC2 = 0x08;
inline constexpr std::uint8_t kC1 = 0x04;
inline constexpr std::uint8_t kB = 0x02;
inline constexpr std::uint8_t kF = 0x01;
} // namespace header

struct Options {
    bool echo = true;
    // Data octets per frame the peer sends, 1 to kMaxFrameData.
    std::size_t frame_size = kMaxFrameData;
    Acknowledgement acknowledgement = Acknowledgement::AtOnce;
};

struct Counters {
    std::uint64_t frames = 0;         // good frames from the line
    std::uint64_t bad_frames = 0;     // with a wrong check sequence, aborted or cut
    std::uint64_t foreign_frames = 0; // not on logical link 256
    std::uint64_t pieces = 0;         // information fields with data
    std::uint64_t discarded_pieces = 0;
    std::uint64_t breaks = 0; // messages that came with BR
};

class Peer {
  public:
    // Throws std::invalid_argument for a frame size outside 1 to kMaxFrameData.
    Peer(kernel::Kernel& kernel, const Options& options);

    // One block from the line in, one block of the same length out.
    void exchange(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

    // A message to send (beside the echo), cut into pieces of the frame size.
    void send(std::span<const std::uint8_t> message);
    // Hands every message rebuilt from the line to `deliver` instead of
    // keeping it in messages() or echoing it: a layer above (PPP) takes
    // the messages.
    void carry(std::function<void(std::span<const std::uint8_t>)> deliver) {
        deliver_ = std::move(deliver);
    }
    void establish() { link_.establish(); }
    void release() { link_.release(); }
    void set_busy(bool busy) { link_.set_busy(busy); }

    bool established() const;
    LapdLink& link() { return link_; }
    // The messages rebuilt from the line, in order.
    const std::vector<std::vector<std::uint8_t>>& messages() const { return messages_; }
    const Counters& counters() const { return counters_; }

  private:
    void frame(std::span<const std::uint8_t> octets, hdlc::FrameStatus status);
    void piece(std::span<const std::uint8_t> information);

    Options options_;
    hdlc::Encoder encoder_;
    std::unique_ptr<hdlc::Decoder> decoder_;
    LapdLink link_;
    // The octets the line took at the last exchange(); the transmitter has
    // room for a frame while it holds fewer.
    std::size_t block_octets_ = 1;
    bool rebuilding_ = false;
    std::vector<std::uint8_t> message_;
    std::vector<std::vector<std::uint8_t>> messages_;
    Counters counters_;
    std::function<void(std::span<const std::uint8_t>)> deliver_;
};

} // namespace orva::models::v120
