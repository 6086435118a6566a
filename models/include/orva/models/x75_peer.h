// An X.75 station on the far side of a B channel: the single link
// procedure (LAPB, ISO 7776) in HDLC frames on the 64 kbit/s channel,
// without a packet layer above it (B3 transparent). It plays either end of
// the call: the caller is the A side (its commands carry address B, 0x01)
// and sets the link up itself; the called station is the B side and waits
// for the caller's SABM (or SABME), unless `establish_link` is given.
//
// Modulo 8 takes SABM and one-octet control fields, modulo 128 SABME and
// two-octet ones. At modulo 128 the driver's B-channel link layer, which
// is built on its LAPD code, puts a two-octet LAPD-style address on the
// frames (C/R bit in the first octet, TEI 0 in the second) where X.75 has
// one octet: the peer speaks that form when `two_octet_address` is set
// (the default at modulo 128), so that it can talk to the driver, and the
// standard one-octet form when it is cleared. That departure from X.75 is
// the driver's, and is kept here, beside the peer, on purpose.
//
// The peer sends its own data: `messages` information fields of
// `message_size` octets once the link is up, a seeded pattern that it can
// tell again, each beginning with its sequence number, and whatever send()
// is given. In echo mode every field received goes back as well. Every
// frame it receives is checked: a bad check sequence, an aborted frame, a
// frame with a wrong address or an undefined control field, an N(S) out of
// sequence, an invalid N(R), FRMR either way, are counted as faults (see
// faults()); the information fields taken in sequence are kept.
//
// Time: exchange() advances the peer's clock by the octets it takes, 8000
// a second, so that it runs in step with the channel.
//
// The link builds an I frame only when the transmitter holds less than
// the block the line takes next, so that frames leave back to back and
// each carries the N(R) of the moment it goes. How an I frame from the
// line is acknowledged is the station's choice (`acknowledgement`): at
// once, by the I frame the transmitter takes or an RR behind the frame on
// the line, or by the N(R) of the peer's next I frame while it has frames
// of its own to send, as a loaded station does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "orva/models/hdlc.h"
#include "orva/models/lapb.h"

namespace orva::models::x75 {

using Octets = std::vector<std::uint8_t>;

struct Options {
    bool caller = false;           // the A side, which sets the link up
    bool establish_link = false;   // the called side sets the link up too
    int modulo = 8;                // 8 or 128
    int window = 7;                // k: 1 to modulo - 1
    std::size_t frame_size = 2048; // N1: the longest information field
    bool two_octet_address = true; // at modulo 128 only; see above
    bool echo = false;
    std::size_t messages = 0; // the peer's own fields, sent once the link is up
    std::size_t message_size = 100;
    std::uint32_t seed = 1;
    std::int64_t t1 = 1'000 * 10'000; // 1 s
    int n2 = 10;
    Acknowledgement acknowledgement = Acknowledgement::AtOnce;
};

// The peer's own field number `index` (its first two octets are the index).
Octets own_message(const Options& options, std::size_t index);

struct Faults {
    std::uint64_t bad_frames = 0;      // bad check sequence or aborted
    std::uint64_t ignored = 0;         // wrong address, too short, I frame as a response
    std::uint64_t out_of_sequence = 0; // REJ sent
    std::uint64_t frmr_sent = 0;
    std::uint64_t frmr_received = 0;
    std::uint64_t resets = 0; // link set up again while connected
    std::uint64_t total() const {
        return bad_frames + ignored + out_of_sequence + frmr_sent + frmr_received + resets;
    }
};

class Peer {
  public:
    explicit Peer(const Options& options);

    // One block from the line in, one block of the same length out.
    void exchange(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    std::int64_t now() const { return now_; }
    // As exchange() of `octets` of idle fill each way, at once, for a line
    // that carries none of this side's frames (the last block out was idle
    // fill): the clock moves on, and the timers that run out meanwhile run
    // at its end; what they send waits for the next exchange(). Flags
    // between frames change nothing else, so a caller skips the quiet
    // stretches of a line up to next_timer().
    void idle(std::size_t octets);
    // When the next of the peer's timers runs out, or -1 while none runs.
    std::int64_t next_timer() const;

    // An information field to the remote; false when longer than N1.
    bool send(std::span<const std::uint8_t> data);
    // Hands every information field taken in sequence to `deliver`
    // instead of keeping it in received() or echoing it: a layer above the
    // link (PPP) takes the fields.
    void carry(std::function<void(std::span<const std::uint8_t>)> deliver) {
        deliver_ = std::move(deliver);
    }
    // Releases the link (DISC).
    void release() { link_.release(); }
    // This side's receiver not ready (RNR), and ready again.
    void set_busy(bool busy) { link_.set_busy(busy); }

    bool established() const { return link_.connected(); }
    // The information fields received, in order.
    const std::vector<Octets>& received() const { return received_; }
    // The fields this side put on the link (own ones and echoes).
    const std::vector<Octets>& sent() const { return sent_; }
    Faults faults() const;
    // Every frame of both directions, in order (address first, no check
    // sequence), for a test to decode.
    struct Frame {
        bool from_peer = false;
        Octets octets;
    };
    const std::vector<Frame>& frames() const { return frames_; }
    const lapb::Link& link() const { return link_; }
    lapb::Link& link() { return link_; }

  private:
    void on_link(lapb::State state);
    void on_info(std::span<const std::uint8_t> info);

    Options options_;
    std::int64_t now_ = 0;
    hdlc::Encoder encoder_;
    hdlc::Decoder decoder_;
    lapb::Link link_;
    // The octets the line took at the last exchange(); the transmitter has
    // room for a frame while it holds fewer.
    std::size_t block_octets_ = 1;
    bool started_ = false;
    bool own_sent_ = false;
    std::uint64_t bad_frames_ = 0;
    std::vector<Octets> received_;
    std::vector<Octets> sent_;
    std::vector<Frame> frames_;
    std::function<void(std::span<const std::uint8_t>)> deliver_;
};

} // namespace orva::models::x75
