// The passive USB ISDN adapter as its host sees it: a USB controller with
// an ISAC-family S/T layer-1 controller behind it, no registers, one
// interface with four isochronous pipes and a few vendor requests. The
// model implements the device side of the simulated USB host controller
// (orva/usb/device.h) and sits on a line (orva/models/line.h) as one
// terminal, like the chip models.
//
// Descriptors (little endian, as the device sends them):
//
//   device         18 bytes: USB 1.1, class 0 (per interface), control
//                  packets of 8 bytes, vendor/product from the config
//                  (0x1A2B/0x0040), release 1.00, strings 1 and 2, no
//                  serial number, one configuration
//   configuration  value 1, bus powered, 100 mA, one interface; total
//                  length 46 with what follows
//   interface 0    alternate 0, four endpoints, class 0xFF (vendor)
//   endpoints      in this order, all isochronous without synchronisation
//                  type, interval 1 frame:
//                    0x81 B in   18 bytes    0x01 B out  18 bytes
//                    0x82 D in    8 bytes    0x02 D out   8 bytes
//   strings        0: language 0x0409; 1 "ORVA"; 2 "ORVA USB ISDN adapter"
//
// Only configuration 1 and alternate 0 of interface 0 exist; anything else
// stalls.
//
// Vendor requests (type 0x40: out, vendor, device; no data stage; any
// other form, value or index stalls):
//
//   0x40  value 1, index (code << 8) | led: LED 0 D, 1 B1, 2 B2; code 0
//         on, 1 off, 2 flashing
//   0x42  value 0x0F on, 0x0A off, index 0x30: loopback. Chosen meaning (as
//         for the chip models): a line-side loop of B1 and B2, the octets
//         the network sends on a B channel go back to it while what the
//         host sends is dropped; D and layer 1 are untouched and the host
//         still hears the line.
//   0x44  value 6 B pipes, 1 D pipes, index 0: start that pair's stream
//         (only while configured)
//   0x45  the same values: stop it. A stopped stream's in packets are empty
//         and its out packets are dropped; stopping the D stream forgets
//         the D-in messages not yet sent and a D frame half received.
//
// B stream, one packet per 1 ms frame each way: B1 and B2 bytes
// alternating, B1 first, every byte bit-reversed against the line's octet
// order. In: 16 bytes a frame (8 per channel); 18 while more than 1 ms of
// line octets wait, so that a backlog drains; what the line did not
// provide is sent as 0xFF (the line's idle). At most 8 ms of line octets
// wait; older ones are dropped. Out: the host's 14, 16 or 18 bytes; a
// packet longer than 18 is dropped whole, an odd trailing byte alone, and
// so is anything beyond 32 ms waiting for the line. The device hands the
// line 8 octets per channel every frame.
//
// Rate feedback: byte 0 of every D-in packet is the B-out packet size the
// device wants: 18 while fewer than 8 octets of a channel wait for the
// line at the start of the frame, 14 while more than 40 wait, else 16
// (always 16 while the B stream is stopped).
//
// D-out messages (host to device, one per packet, at most 8 bytes; a
// longer or empty packet is dropped):
//
//   0xDD          idle
//   0x80, 0x81    layer-1 start: the D channel is reset (a frame half
//                 received is dropped, D-in messages not yet sent are
//                 forgotten) and the layer-1 state is reported (0x89 and
//                 0x98). Both codes do the same.
//   0x83 p        C/I command, register form (bits 5-2 the code): AR8 or
//                 AR10 starts activation in F3/F4 and reports AI again
//                 while active; other codes only change the indication
//                 (as the ISAC does). Without p: ignored.
//   0x82 0 L d..  first segment of a frame of L octets (L = 0: 256), up to
//                 5 octets; 0x82 n d.. segment n (1, 2, ...), up to 6.
//                 Octets beyond L are ignored. A segment out of order, a
//                 first segment without its length, or a new first segment
//                 while a frame is half received drops that frame and
//                 reports 0x86. A complete frame goes to the line and is
//                 acknowledged with 0x82 at once (the device buffers the
//                 frame; the line queues it and starts activation if it
//                 has to).
//   others        ignored
//
// D-in messages (device to host, one per packet after the size byte, so at
// most 7 bytes; 0xDD when there is nothing to say):
//
//   0x82          the frame last received from the host has gone to the line
//   0x83 0 L d..  first segment of a piece of L (1-40) bytes, up to 4 of
//                 them; 0x83 n d.. segment n, up to 5. A piece is end byte
//                 (0x80 on the frame's last piece, 0x00 otherwise), status
//                 byte (last piece: 0x20 the check sequence was right, 0x00
//                 it was not; 0x00 on other pieces), then up to 38 frame
//                 octets (without check sequence).
//   0x84          a received frame longer than 300 octets was dropped
//   0x85          a received frame was dropped: the D-in queue was full
//                 (128 packets). While the D stream is stopped received
//                 frames are dropped without a word.
//   0x86          a frame from the host was dropped (segments broken)
//   0x89 c        the C/I indication in register form (code << 2), on
//                 every change, on layer-1 start and when the D stream
//                 starts (so that a host restarting its pipes learns where
//                 layer 1 stands): the codes of the ISAC model
//                 (orva/models/chips/siemens.h)
//   0x98 s        the terminal's I.430 state as a number (3 F3 ... 8 F8)
//
// Fault sites (orva/models/faults.h, device rules naming this device; the
// target is the endpoint, "B-in", "B-out", "D-in" or "D-out", or none for
// every endpoint):
//
//   usb.iso.underrun  the device misses the packet: an in packet goes out
//                     empty and its data waits for the next frames; an out
//                     packet is lost
//   usb.iso.overrun   the device repeats a frame: an in packet is the
//                     previous one again and its data waits; an out packet
//                     is taken twice
//   usb.din.length    a D-in packet goes out with `value` as its length
//                     (clipped to the host's buffer); its message is lost
//   usb.removed       checked every frame: the device is gone (surprise
//                     removal), as after remove()
//
// A removed device is off the line and answers nothing: descriptors and
// requests stall, every packet stalls, frames do nothing.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orva/models/faults.h"
#include "orva/models/hdlc.h"
#include "orva/models/line.h"
#include "orva/models/usb_function.h"

namespace orva::models::usb_adapter {

// Endpoints, in the order of the interface's endpoint descriptors.
inline constexpr std::uint8_t kBIn = 0x81;
inline constexpr std::uint8_t kBOut = 0x01;
inline constexpr std::uint8_t kDIn = 0x82;
inline constexpr std::uint8_t kDOut = 0x02;
inline constexpr std::size_t kBPacketMax = 18;
inline constexpr std::size_t kDPacketMax = 8;

// Vendor requests and their values.
namespace vendor {
inline constexpr std::uint8_t kRequestType = 0x40;
inline constexpr std::uint8_t kLed = 0x40;
inline constexpr std::uint8_t kLoopback = 0x42;
inline constexpr std::uint8_t kStart = 0x44;
inline constexpr std::uint8_t kStop = 0x45;
inline constexpr std::uint16_t kLedValue = 1;
inline constexpr std::uint16_t kLoopOn = 0x0F;
inline constexpr std::uint16_t kLoopOff = 0x0A;
inline constexpr std::uint16_t kLoopIndex = 0x30;
inline constexpr std::uint16_t kBStreams = 6;
inline constexpr std::uint16_t kDStreams = 1;
} // namespace vendor

// D-channel message codes.
namespace msg {
inline constexpr std::uint8_t kStart = 0x80;
inline constexpr std::uint8_t kStartToo = 0x81;
inline constexpr std::uint8_t kFrame = 0x82;   // out: a segment; in: frame sent
inline constexpr std::uint8_t kCommand = 0x83; // out: C/I command; in: a segment
inline constexpr std::uint8_t kRxDiscarded = 0x84;
inline constexpr std::uint8_t kRxOverflow = 0x85;
inline constexpr std::uint8_t kTxError = 0x86;
inline constexpr std::uint8_t kIndication = 0x89;
inline constexpr std::uint8_t kState = 0x98;
inline constexpr std::uint8_t kIdle = 0xDD;
inline constexpr std::uint8_t kLastPiece = 0x80;
inline constexpr std::uint8_t kStatusGood = 0x20;
} // namespace msg

inline constexpr std::size_t kPieceMax = 40;
inline constexpr std::size_t kRxFrameMax = 300;
inline constexpr std::size_t kDInQueuePackets = 128;

enum class Led : std::uint8_t { D = 0, B1 = 1, B2 = 2 };
enum class LedState : std::uint8_t { On = 0, Off = 1, Flashing = 2 };
enum class Stream : std::uint8_t { B, D };

// B bytes cross the pipe with their bit order mirrored (bit 0 becomes bit 7).
using hdlc::reverse_bits;

// What the host's D-out packets say, one packet at a time: the parser of
// the device's outside input from the host.
class DOutReader {
  public:
    enum class Kind : std::uint8_t {
        Nothing, // idle, ignored, or a segment of a frame not yet complete
        Start,   // 0x80 or 0x81
        Command, // 0x83 with its parameter
        Frame,   // the last segment of a frame: frame() holds it
        Bad,     // a packet longer than 8 bytes (dropped whole)
    };
    struct Result {
        Kind kind = Kind::Nothing;
        std::uint8_t parameter = 0;
        // The packet broke off a frame half received (a segment out of
        // order, a first segment without its length or during a frame).
        bool dropped = false;
    };

    Result read(std::span<const std::uint8_t> packet);
    // The frame a Frame result completed.
    const Octets& frame() const { return frame_; }
    bool receiving() const { return receiving_; }
    // Forget a frame half received.
    void reset() { receiving_ = false; }

  private:
    Result segment(std::span<const std::uint8_t> packet);
    Result broken();

    Octets frame_;
    std::size_t expected_ = 0;
    std::uint8_t segment_ = 0;
    bool receiving_ = false;
};

struct UsbAdapterConfig {
    std::string device = "usb0"; // the name fault rules use
    std::uint16_t vendor = 0x1A2B;
    std::uint16_t product = 0x0040;
    std::uint16_t release = 0x0100;
};

struct UsbAdapterCounters {
    std::uint64_t d_frames_to_line = 0;
    std::uint64_t d_frames_to_host = 0;
    std::uint64_t d_frames_broken = 0;  // from the host, segments broken
    std::uint64_t d_frames_dropped = 0; // from the line, not passed on
    std::uint64_t bad_packets = 0;      // too long, or an odd B byte
    std::uint64_t b_octets_dropped = 0; // either way, a queue full
};

class UsbAdapter final : public UsbFunction, public LineTerminal {
  public:
    UsbAdapter(UsbAdapterConfig config, FaultPlan* faults);
    ~UsbAdapter() override;
    UsbAdapter(const UsbAdapter&) = delete;
    UsbAdapter& operator=(const UsbAdapter&) = delete;

    // One line at a time; nothing reaches a line while unplugged. The
    // adapter is bus powered: pulled out of its USB port it leaves the
    // line it was plugged into, and it comes back to that line, in its
    // power-on state, when it is plugged in again (unplugged(), plugged()).
    void plug(Line& line);
    void unplug();
    // Surprise removal: the device is gone for good.
    void remove();

    bool streaming(Stream stream) const { return streams_[static_cast<std::size_t>(stream)]; }
    bool loopback() const { return loopback_; }
    LedState led(Led led) const { return leds_[static_cast<std::size_t>(led)]; }
    TerminalState layer1() const { return state_; }
    const UsbAdapterCounters& counters() const { return counters_; }
    const std::string& device_name() const { return config_.device; }

    // ---- orva::usb::Device
    orva::usb::InResult control(const orva::usb::SetupPacket& setup,
                                std::span<std::uint8_t> data) override;
    orva::usb::InResult in(std::uint8_t endpoint, std::uint32_t frame,
                           std::span<std::uint8_t> buffer) override;
    orva::usb::Handshake out(std::uint8_t endpoint, std::uint32_t frame,
                             std::span<const std::uint8_t> data) override;
    void start_of_frame(std::uint32_t frame) override;
    void unplugged() override;
    void plugged() override;

    // ---- LineTerminal
    void on_layer1(TerminalState state) override;
    void on_d_frame(std::span<const std::uint8_t> frame, FrameCheck check) override;
    void on_b_block(BChannel channel, std::span<const std::uint8_t> octets) override;

  private:
    using Packet = std::vector<std::uint8_t>;
    enum class Slip : std::uint8_t { None, Skip, Repeat };

    // ---- UsbFunction
    void on_set_configuration() override;

    Slip slip(const char* target);
    std::size_t b_in(std::span<std::uint8_t> buffer);
    void b_out(std::span<const std::uint8_t> data);
    std::size_t d_in(std::span<std::uint8_t> buffer);
    void d_out(std::span<const std::uint8_t> data);
    bool vendor_request(const orva::usb::SetupPacket& setup);
    void set_stream(Stream stream, bool on);
    void report_layer1();
    std::uint8_t indication_now() const;
    void indicate(std::uint8_t code, bool again);
    void command(std::uint8_t parameter);
    void queue_message(std::initializer_list<std::uint8_t> message);
    void queue_frame(std::span<const std::uint8_t> frame, bool good);
    void stop_all();
    void power_on();

    UsbAdapterConfig config_;
    FaultPlan* faults_;
    Line* line_ = nullptr;
    Line* home_ = nullptr; // the line the adapter was last plugged into
    TerminalId id_ = 0;
    bool loopback_ = false;
    std::array<bool, 2> streams_{};
    std::array<LedState, 3> leds_{LedState::Off, LedState::Off, LedState::Off};

    // Layer 1, as the ISAC shows it.
    TerminalState state_ = TerminalState::F3;
    static constexpr std::uint8_t kNoCommand = 0xFF;
    std::uint8_t indication_ = 0xFF;
    std::uint8_t command_ = kNoCommand;
    bool deactivated_by_network_ = false;
    bool ai10_ = false;

    // B channels: toward the host (bit-reversed) and toward the line.
    std::array<BQueue, kBChannels> to_host_;
    std::array<BQueue, kBChannels> to_line_;
    std::uint8_t wanted_size_ = 16;
    Packet last_b_in_;

    // D channel.
    DOutReader reader_;
    std::deque<Packet> d_in_;
    Packet last_d_in_;

    UsbAdapterCounters counters_;
};

} // namespace orva::models::usb_adapter
