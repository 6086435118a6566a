// A register-level model of the W6692 ISDN controller on its PCI board
// (board type "w6692"): one 256-byte I/O port range, every register a
// byte at its own offset, one interrupt output.
//
// D channel (HDLC controller with the S/T transceiver):
//
//   0x00 D_RFIFO r    0x04 D_XFIFO w     64 octets each way
//   0x08 D_CMDR  w    0x80 RACK receive acknowledge, 0x40 RRST receiver
//                     reset, 0x08 XMS transmit a block, 0x02 XME with the
//                     last block, 0x01 XRST transmitter reset (the
//                     transmitter then asks for data)
//   0x0C D_MODE  rw   bit 0 loops both B channels back at the chip
//   0x14 ISTA    r    0x80 D_RMR a 64-octet pool of a frame, 0x40 D_RME a
//                     frame's end, 0x20 D_XFR transmit FIFO ready, 0x10
//                     XINT1 and 0x08 XINT0 (the analog port's hook and
//                     digit inputs), all cleared by the read; 0x04 D_EXI,
//                     0x02 B1_EXI, 0x01 B2_EXI while the unmasked bits of
//                     D_EXIR, B1's and B2's EXIR last
//   0x18 IMASK   rw   ISTA's layout, 1 masks, 0xFF after reset
//   0x1C D_EXIR  r    0x80 RDOV receive data over-flow, 0x40 XDUN
//                     transmit under-run, 0x20 XCOL collision, 0x04 ISC a
//                     C/I or S/Q change; cleared by the read
//   0x20 D_EXIM  rw   D_EXIR's layout, 1 masks, 0xFF after reset
//   0x24 D_XSTA  r    0x80 XDOW the host wrote into a full transmit FIFO
//                     (cleared by XRST)
//   0x28 D_RSTA  r    of the frame whose end is shown: 0x40 RDOV, 0x20
//                     CRCE check sequence wrong, 0x10 RMB aborted; 0 for a
//                     good frame. The frame's status is here only: D_EXIR
//                     never holds it.
//   0x48 D_RBCL  r    octets of the frame whose end is shown, bits 0-7
//   0x3C D_RBCH  r    the same, bits 8-11
//   0x54 CTL     rw   0x20 SRST holds the chip in reset
//   0x58 CIR     r    0x80 SCC S/Q change, 0x40 ICC C/I change (both
//                     cleared by the read), bits 3-0 the C/I indication
//   0x5C CIX     w    bits 3-0 the C/I command
//   0x60 SQR     r    0x80 the telephone is on hook, 0x40 a digit is
//                     ready, 0x20 the S/Q bit received
//   0x64 SQX     w    S/Q bits to send
//   0x68 PCTL    rw   bit 0: the voice path uses B2 (else B1)
//   0x10, 0x2C-0x44, 0x4C, 0x6C-0x7C, 0xF8   read-write, no effect
//
// C/I (bits 3-0 of CIR and CIX). Commands: 0x0 deactivate (idle), 0x8 AR8
// and 0x9 AR10 activation requests. Indications by the terminal's I.430
// state on the line: F3 0x7 PU (0xF DI until the first command after
// reset, 0x0 DR after the network deactivated until the next command), F4
// 0x7, F5 and F8 0x4 RSY, F6 0x8 AR, F7 0xC AI8 (0xD AI10 after AR10). An
// activation request in F3 starts activation on the line; one while
// activated reports AI again.
//
// B channels (B1 at 0x80, B2 at 0xC0; the offsets below are B1's):
//
//   0x80 B_RFIFO r    0x84 B_XFIFO w     64 octets each way
//   0x88 B_CMDR  w    0x80 RACK, 0x40 RRST, 0x20 RACT (no effect in the
//                     model: the receiver runs while the mode is on),
//                     0x04 XMS, 0x02 XME, 0x01 XRST
//   0x8C B_MODE  rw   0x80 transparent, else 0x40 HDLC, else off; 0x04
//                     56 kbit/s (noted as chip.w6692.capacity: the model
//                     carries 8 bits); 0x28 both set: the channel carries
//                     the analog port's voice instead of the FIFOs
//   0x90 B_EXIR  r    0x40 RMR a pool, 0x20 RME a frame's end, 0x10 RDOV
//                     over-flow, 0x02 XFR transmit FIFO ready, 0x01 XDUN
//                     transmit under-run; cleared by the read
//   0x94 B_EXIM  rw   B_EXIR's layout, 1 masks, 0xFF
//   0x98 B_STAR  r    of the frame whose end is shown: 0x40 RDOV, 0x20
//                     CRCE, 0x10 RMB; 0x04 XDOW as D_XSTA's
//   0xAC B_RBCL  r    0xB0 B_RBCH r   the frame's octets
//   0x9C-0xA8         read-write, no effect
//
// Receive FIFOs hold two pools of 64 octets: a pool full of a frame (RMR)
// or the end of a frame (RME) is shown to the host, who reads it and
// releases it with RACK; the next pool is shown then. The FIFOs hold no
// status octet: D_RSTA and B_STAR say how a frame ended. In the
// transparent mode every 64 octets are a pool (RMR only). Transmit: the
// host writes a block of at most 63 octets, the FIFO's size less one, and
// gives XMS (XMS with XME for the last block). The part leaves no more
// room for a block: a longer one is noted as chip.setup.fifo (once for
// each FIFO after a reset), and an octet beyond the FIFO's 64 is lost
// with XDOW. The chip asks for the next block (XFR) once less than 64
// octets wait to go out; an HDLC frame whose data runs out is aborted
// (XDUN).
//
// The analog port (types with a telephone port): 0xF4 read PORT_DIGIT
// (bits 3-0 the last digit), written PORT_CTL (0x10 ringing, 0x20 dial
// tone, 0x40 busy tone). A hook change raises XINT1, a digit XINT0.
//
// The interrupt line is asserted while ISTA has a bit IMASK lets through.
//
// Fault sites (orva/models/chips/chip_faults.h) on the board's device:
// chip.fifo.overrun (targets D.RFIFO, B1.RFIFO, B2.RFIFO), chip.irq.lost,
// chip.irq.spurious, chip.status.stuck (a register by its name: ISTA,
// D_EXIR, B1.B_EXIR, ...), chip.read.ones, chip.rx.crc and chip.rx.long
// (each received D frame), chip.l1.loss (each received D frame: the frame
// is lost with the signal for the rule's duration, 20 ms without one),
// chip.tx.underrun (each transmitted block of a D or B HDLC frame).
#pragma once

#include "orva/models/chips/board.h"
#include "orva/models/chips/chip_faults.h"
#include "orva/models/chips/fifo.h"
#include "orva/models/chips/irq_line.h"
#include "orva/models/chips/register_map.h"
#include "orva/models/chips/siemens.h"
#include "orva/models/hdlc.h"
#include "orva/models/line.h"
#include "orva/models/phone.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orva::models::chips::w6692 {

inline constexpr std::uint8_t kDRfifo = 0x00;
inline constexpr std::uint8_t kDXfifo = 0x04;
inline constexpr std::uint8_t kDCmdr = 0x08;
inline constexpr std::uint8_t kDMode = 0x0C;
inline constexpr std::uint8_t kIsta = 0x14;
inline constexpr std::uint8_t kImask = 0x18;
inline constexpr std::uint8_t kDExir = 0x1C;
inline constexpr std::uint8_t kDExim = 0x20;
inline constexpr std::uint8_t kDXsta = 0x24;
inline constexpr std::uint8_t kDRsta = 0x28;
inline constexpr std::uint8_t kDRbch = 0x3C;
inline constexpr std::uint8_t kDRbcl = 0x48;
inline constexpr std::uint8_t kCtl = 0x54;
inline constexpr std::uint8_t kCir = 0x58;
inline constexpr std::uint8_t kCix = 0x5C;
inline constexpr std::uint8_t kSqr = 0x60;
inline constexpr std::uint8_t kSqx = 0x64;
inline constexpr std::uint8_t kPctl = 0x68;
inline constexpr std::uint8_t kPort = 0xF4;
inline constexpr std::uint32_t kPortBytes = 256;

// B1's registers; B2 adds kB2.
inline constexpr std::uint8_t kB1 = 0x80;
inline constexpr std::uint8_t kB2 = 0x40;
inline constexpr std::uint8_t kBRfifo = 0x80;
inline constexpr std::uint8_t kBXfifo = 0x84;
inline constexpr std::uint8_t kBCmdr = 0x88;
inline constexpr std::uint8_t kBMode = 0x8C;
inline constexpr std::uint8_t kBExir = 0x90;
inline constexpr std::uint8_t kBExim = 0x94;
inline constexpr std::uint8_t kBStar = 0x98;
inline constexpr std::uint8_t kBRbcl = 0xAC;
inline constexpr std::uint8_t kBRbch = 0xB0;

inline constexpr std::uint8_t kIstaRmr = 0x80;
inline constexpr std::uint8_t kIstaRme = 0x40;
inline constexpr std::uint8_t kIstaXfr = 0x20;
inline constexpr std::uint8_t kIstaXint1 = 0x10;
inline constexpr std::uint8_t kIstaXint0 = 0x08;
inline constexpr std::uint8_t kIstaDExi = 0x04;
inline constexpr std::uint8_t kIstaB1 = 0x02;
inline constexpr std::uint8_t kIstaB2 = 0x01;
inline constexpr std::uint8_t kExirRdov = 0x80;
inline constexpr std::uint8_t kExirXdun = 0x40;
inline constexpr std::uint8_t kExirXcol = 0x20;
inline constexpr std::uint8_t kExirIsc = 0x04;
inline constexpr std::uint8_t kXstaXdow = 0x80;
inline constexpr std::uint8_t kRstaRdov = 0x40;
inline constexpr std::uint8_t kRstaCrce = 0x20;
inline constexpr std::uint8_t kRstaRmb = 0x10;
inline constexpr std::uint8_t kCtlSrst = 0x20;
inline constexpr std::uint8_t kCirScc = 0x80;
inline constexpr std::uint8_t kCirIcc = 0x40;
inline constexpr std::uint8_t kSqrOnHook = 0x80;
inline constexpr std::uint8_t kSqrDigit = 0x40;
inline constexpr std::uint8_t kSqrSq = 0x20;
inline constexpr std::uint8_t kPortRing = 0x10;
inline constexpr std::uint8_t kPortDialTone = 0x20;
inline constexpr std::uint8_t kPortBusyTone = 0x40;

namespace cmdr {
inline constexpr std::uint8_t kRack = 0x80;
inline constexpr std::uint8_t kRrst = 0x40;
inline constexpr std::uint8_t kRact = 0x20;
inline constexpr std::uint8_t kXms = 0x08; // D channel
inline constexpr std::uint8_t kBXms = 0x04;
inline constexpr std::uint8_t kXme = 0x02;
inline constexpr std::uint8_t kXrst = 0x01;
} // namespace cmdr

inline constexpr std::uint8_t kBModeTransparent = 0x80;
inline constexpr std::uint8_t kBModeHdlc = 0x40;
inline constexpr std::uint8_t kBMode56k = 0x04;
inline constexpr std::uint8_t kBModeVoice = 0x28;
inline constexpr std::uint8_t kBExirRmr = 0x40;
inline constexpr std::uint8_t kBExirRme = 0x20;
inline constexpr std::uint8_t kBExirRdov = 0x10;
inline constexpr std::uint8_t kBExirXfr = 0x02;
inline constexpr std::uint8_t kBExirXdun = 0x01;
inline constexpr std::uint8_t kBStarXdow = 0x04;

// The C/I codes are those of the Siemens transceivers (siemens::ci);
// the W6692 calls the idle command "deactivate".
namespace ci {
using namespace siemens::ci;
inline constexpr std::uint8_t kDeactivate = kTim;
} // namespace ci

inline constexpr std::size_t kFifoBytes = 64;
// What the host may write into a transmit FIFO for one block.
inline constexpr std::size_t kTxBlockOctets = kFifoBytes - 1;

struct W6692Config {
    std::string device;
    std::uint64_t port_base = 0;
    std::optional<unsigned> irq;
};

// The board as a machine file's device has it wired: its 256-byte port
// range. Throws std::invalid_argument without one.
W6692Config w6692_config(const machine_desc::Device& device);

// What the analog port shows and takes (the telephone's side of it).
struct AnalogPortState {
    bool off_hook = false;
    std::uint8_t digit = 0;
    bool digit_ready = false;
    std::uint8_t control = 0; // PORT_CTL as last written
};

class W6692Board : public Board, public LineTerminal, public hal::BusTarget, public AnalogJack {
  public:
    W6692Board(kernel::Kernel& kernel, hal::Hal& hal, W6692Config config, FaultPlan* faults);
    ~W6692Board() override;

    void plug(Line& line) { socket_.plug(line); }
    void unplug() { socket_.unplug(); }
    // Surprise removal: every read gives all ones from now on.
    void remove();

    const std::string& device() const { return config_.device; }
    IrqLine& irq() { return irq_; }
    Line* line() const { return socket_.line(); }
    RegisterMap& registers() { return map_; }
    std::uint8_t indication() const { return indication_; }
    // The C/I commands (bits 3-0 of CIX) written since the last call.
    std::vector<std::uint8_t> take_ci_commands() { return ci_commands_.take(); }

    // The analog port (AnalogJack): the telephone lifts or hangs up, sends
    // a digit, speaks into the voice path and takes what came from it.
    void set_off_hook(bool off_hook) override;
    void press_digit(std::uint8_t code) override;
    bool ringing() const override { return (analog_.control & kPortRing) != 0; }
    bool playing_tone() const override {
        return (analog_.control & (kPortDialTone | kPortBusyTone)) != 0;
    }
    void speak(std::span<const std::uint8_t> octets) override;
    Octets take_heard() override { return std::exchange(heard_, {}); }
    const AnalogPortState& analog() const { return analog_; }
    // The B channel the voice path is switched to, if any.
    std::optional<BChannel> voice_channel() const;

    // From the line's S/Q channel.
    void sq_receive(std::uint8_t bits);

    // hal::BusTarget
    std::uint32_t bus_read(std::uint32_t offset, hal::Width width) override;
    void bus_write(std::uint32_t offset, hal::Width width, std::uint32_t value) override;

    // LineTerminal
    void on_layer1(TerminalState state) override;
    void on_d_frame(std::span<const std::uint8_t> frame, FrameCheck check) override;
    void on_b_block(BChannel channel, std::span<const std::uint8_t> octets) override;

  private:
    struct BPart {
        BPart(BChannel channel, ChipFaults& faults);
        BChannel channel;
        siemens::ReceivePools rx;
        Fifo tx;
        std::unique_ptr<hdlc::Encoder> encoder;
        std::unique_ptr<hdlc::Decoder> decoder;
        std::deque<std::uint8_t> transparent_out;
        bool xfr_due = false;
        // After a frame's last block: ready once the line took all of it.
        bool xfr_after_frame = false;
        bool frame_open = false;
        bool frame_octets = false;
        bool tx_room_noted = false;
        RegisterId exir = 0, exim = 0, star = 0, rbcl = 0, rbch = 0, mode = 0;
    };

    void update_irq();
    std::uint8_t summary() const;
    void reset_chip();
    void reset_d();
    void reset_b(BPart& b);
    void check_block_room(const Fifo& fifo, bool& noted);

    // D channel
    void d_command(std::uint32_t value);
    void ci_command(std::uint32_t value);
    void indicate(std::uint8_t code, bool again = false);
    std::uint8_t indication_for(TerminalState state) const;
    void d_show();

    // B channels
    BPart& b(BChannel channel) { return *b_[static_cast<std::size_t>(channel)]; }
    std::uint8_t b_mode(const BPart& b) const;
    bool b_transparent(const BPart& b) const;
    bool b_running(const BPart& b) const;
    bool b_voice(const BPart& b) const;
    void b_configure(BPart& b);
    void b_command(BPart& b, std::uint32_t value);
    void b_frame_end(BPart& b, hdlc::FrameStatus status);
    void b_show(BPart& b);
    void b_tick(BPart& b, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    void b_ready_check(BPart& b);
    bool looped() const;
    void loop_tick();
    void changed_loop();

    void port_event(std::uint8_t ista_bit);

    hal::Hal& hal_;
    W6692Config config_;
    ChipFaults faults_;
    IrqLine irq_;
    RegisterMap map_;
    // D channel
    siemens::ReceivePools d_rx_;
    Fifo d_tx_;
    bool d_tx_room_noted_ = false;
    Octets d_frame_;
    TerminalState state_ = TerminalState::F3;
    std::uint8_t command_ = 0xFF; // none since reset
    ci::Commands ci_commands_;
    std::uint8_t indication_ = ci::kDi;
    bool deactivated_by_network_ = false;
    bool ai10_ = false;
    std::uint8_t sq_ = 0;
    // B channels
    std::array<std::unique_ptr<BPart>, kBChannels> b_;
    HardwareTimer loop_clock_;
    std::array<std::array<std::uint8_t, kBOctetsPerBlock>, kBChannels> looped_{};
    // analog port
    AnalogPortState analog_;
    std::deque<std::uint8_t> mouthpiece_;
    Octets heard_;
    HardwareTimer loss_;
    std::int64_t loss_duration_ = 0;
    LineSocket socket_{*this};
    bool in_reset_ = false;
    bool attached_ = false;
    RegisterId ista_, imask_, d_exir_, d_exim_, d_xsta_, d_rsta_, d_rbcl_, d_rbch_, ctl_, cir_,
        sqr_, pctl_, d_mode_;
};

std::unique_ptr<Board> make_w6692_board(BoardContext& context, const machine_desc::Device& device);

} // namespace orva::models::chips::w6692
