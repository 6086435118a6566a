// An HDLC bit framer written from the rules of ISO/IEC 13239 (as ITU-T
// Q.921 and X.25 use them): frames open and close with the flag 01111110;
// inside a frame a 0 is inserted after every five contiguous 1s; the frame
// check sequence is CRC-16/CCITT (x^16 + x^12 + x^5 + 1, preset to ones,
// sent complemented, low octet first, RFC 1662); seven or more contiguous 1s
// abort a frame. Octets go on the line least significant bit first.
//
// The encoder turns frames into a bit stream packed into line octets; the
// decoder finds frames in such a stream at any bit position. On an ISDN B
// channel the line octets are sent most significant bit first (I.430), so
// the first HDLC bit travels in the octet's top bit: BitOrder::MsbFirst,
// the default. Both ends of a channel must use the same order.
//
// Both work an octet at a time from tables (stuffing and destuffing for each
// octet and run of ones), so that a model never limits the simulation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace orva::models::hdlc {

using Octets = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFlag = 0x7E;
// CRC-16/CCITT over a frame followed by its own check sequence (RFC 1662).
inline constexpr std::uint16_t kFcsGood = 0xF0B8;
inline constexpr std::uint16_t kFcsInitial = 0xFFFF;

// The running CRC as RFC 1662 computes it; the check sequence of a frame is
// ~fcs16(kFcsInitial, frame).
std::uint16_t fcs16(std::uint16_t fcs, std::span<const std::uint8_t> octets);

enum class BitOrder : std::uint8_t { LsbFirst, MsbFirst };
// What the encoder sends between frames: flags, or all ones (mark idle).
enum class Idle : std::uint8_t { Flags, Ones };
enum class Fcs : std::uint8_t { Crc16, None };

struct Config {
    BitOrder order = BitOrder::MsbFirst;
    Idle idle = Idle::Flags;
    Fcs fcs = Fcs::Crc16;
    // Octets between two flags, check sequence included, beyond which the
    // decoder refuses a frame.
    std::size_t max_frame_octets = 4096;
};

class Encoder {
  public:
    explicit Encoder(Config config = {});

    // A whole frame: its octets, then (Fcs::Crc16) its check sequence.
    void frame(std::span<const std::uint8_t> octets);
    // A frame in pieces: open(), data() as often as needed, then close()
    // (check sequence and closing flag) or abort() (seven and more ones).
    void open();
    void data(std::span<const std::uint8_t> octets);
    void close();
    void abort();
    bool in_frame() const { return in_frame_; }

    // Complete line octets queued.
    std::size_t pending() const { return out_.size() - read_; }
    // Fills `out` with queued line octets, and with idle fill, continued bit
    // for bit, when fewer are queued; a frame still open when its data runs
    // out is aborted, as a transmitter under-run aborts it. Returns how many
    // came from the queue.
    std::size_t read(std::span<std::uint8_t> out);
    // Everything queued, the last octet completed with the first bits of a
    // flag (or ones).
    Octets take();
    void reset();

  private:
    void put_data(std::uint8_t octet);
    void put_raw(std::uint32_t bits, unsigned count);
    void flush();
    void idle_fill();

    Config config_;
    std::uint64_t bits_ = 0; // LSB first, `count_` of them
    unsigned count_ = 0;
    unsigned ones_ = 0; // contiguous ones sent in the current frame
    bool in_frame_ = false;
    bool flag_last_ = false; // the last bits queued are a whole flag
    std::uint16_t fcs_ = kFcsInitial;
    Octets out_;
    std::size_t read_ = 0;
};

enum class FrameStatus : std::uint8_t {
    Good,
    BadFcs,
    Aborted,
    TooShort,        // fewer octets than the check sequence needs
    TooLong,         // more than max_frame_octets
    NotOctetAligned, // a bit count between the flags that is no multiple of 8
};
const char* frame_status_name(FrameStatus status);

struct DecoderCounters {
    std::uint64_t frames = 0; // Good
    std::uint64_t bad_fcs = 0;
    std::uint64_t aborted = 0;
    std::uint64_t too_short = 0;
    std::uint64_t too_long = 0;
    std::uint64_t not_aligned = 0;
};

class Decoder {
  public:
    // A frame as it ends. For Good and BadFcs frames the octets are the
    // frame without its check sequence; otherwise what arrived.
    using FrameSink = std::function<void(std::span<const std::uint8_t> octets, FrameStatus)>;
    // Each octet of a frame once it is known not to be part of the check
    // sequence, as it arrives (a chip filling its receive FIFO).
    using OctetSink = std::function<void(std::uint8_t octet)>;

    Decoder(Config config, FrameSink on_frame, OctetSink on_octet = {});

    void push(std::span<const std::uint8_t> line);
    // Forgets the frame in progress and hunts for a flag.
    void reset();
    bool in_frame() const { return !hunting_; }
    const DecoderCounters& counters() const { return counters_; }

  private:
    void bit(unsigned value);
    void commit(unsigned value);
    void emit();
    void take_octet();
    void flag();
    void abort();
    void start_frame();
    void deliver(FrameStatus status);

    Config config_;
    FrameSink on_frame_;
    OctetSink on_octet_;
    std::uint64_t bits_ = 0; // committed bits not yet made octets, LSB first
    unsigned count_ = 0;
    unsigned ones_ = 0;
    bool hunting_ = true;
    bool too_long_ = false;
    std::uint16_t fcs_ = kFcsInitial;
    Octets frame_;
    DecoderCounters counters_;
};

// The octet with its bit order mirrored (bit 0 becomes bit 7).
std::uint8_t reverse_bits(std::uint8_t octet);

} // namespace orva::models::hdlc
