// Register-level models of the Siemens ISDN controllers and the boards that
// carry them:
//
//   ipac       one IPAC on an ISA board: index port = base, data port =
//              base + 1 for every part of the chip
//   ipac-pci   the same on a PCI board, with a second port range (its
//              bridge's control words at 0x50 and 0x52)
//   isac-hscx  an ISAC (S/T) and a dual HSCX on an ISA board: ISAC data
//              port = base, HSCX data port = base + 1, index port = base + 2
//   icc-hscx   the same with an ICC on a U interface
//
// Every board also carries an analog telephone port (its boards with one
// wire a telephone to it; AnalogJack):
//
//   base + 3 w   port control: 0x01 hook interrupt on, 0x08 digit
//                interrupt on, 0x04 digits shown valid, 0x10 dial tone,
//                0x20 busy tone (0x02 is a strobe the host drops and
//                raises around each value)
//   base + 5 r   port status: 0x80 clear a hook change waits, 0x40 clear a
//                digit waits, 0x20 the telephone is on hook, 0x10 the digit
//                is valid, bits 3-0 the digit
//   base + 5 w   0x01 the tone (on the PCI IPAC board; 0x80 tells busy
//                from dial tone), 0x02 voice path on, 0x04 on B2 (else
//                B1), 0x08 the codec flag, 0x10 ringing; a write with 0x20
//                clear acknowledges the digit, with 0x40 clear the hook
//                change
//
// The port's interrupt joins the board's interrupt output. A write of a register number to the
// index port selects the register the next data-port access reaches; on the ISAC/HSCX boards bit 7
// of the index port holds the chips in reset.
//
// The D-channel controller (ISAC, ICC, the IPAC's ISAC part; registers
// 0x00 to 0x3F, at 0x80 to 0xBF in the IPAC):
//
//   0x00 RFIFO r / XFIFO w   32 bytes each way
//   0x20 ISTA  r, clears     0x80 RME receive message end, 0x40 RPF
//        MASK  w, 0xFF        receive pool full, 0x10 XPR transmit pool
//                             ready, 0x04 CISQ C/I or S/Q change, 0x01 EXI
//   0x21 STAR  r, 0x48       0x40 XFW transmit FIFO write enable
//        CMDR  w             0x80 RMC, 0x40 RRES, 0x08 XTF, 0x02 XME,
//                             0x01 XRES (the transmitter asks for data)
//   0x22 MODE, 0x23 TIMR     read-write, no effect in the model
//   0x24 EXIR  r, clears     0x80 XMR, 0x40 XDU, 0x10 RFO (a frame lost
//        XAD1  w              whole), 0x04 MOS monitor status
//   0x25 RBCL  r / XAD2 w    bytes of the frame, low eight bits
//   0x27 RSTA  r / SAP2 w    0x40 RDO data lost, 0x20 CRC correct, 0x10
//                             RAB aborted
//   0x2A RBCH  r             bytes of the frame, bits 8 to 11
//   0x2B STAR2 read-write
//   0x30 SPCR  read-write    0x80 SPU power up the U transceiver; bits
//                             3-2 = 11 loop B1, bits 1-0 = 11 loop B2
//   0x31 CIR0  r             0x80 SQC, bits 5-2 C/I indication, 0x02 CIC0
//                             (SQC and CIC0 clear on read)
//        CIX0  w             bits 5-2 C/I command
//   0x34 MOR1  r / MOX1 w    monitor channel receive / transmit
//   0x37 B1CR  r / STCR w, 0x38 B2CR r / ADF1 w
//   0x39 ADF2  read-write    (0x80 after reset in the IPAC, else 0)
//   0x3A MOSR  r, clears     0x08 MDR byte received, 0x04 MER end of
//                             message, 0x02 MDA byte acknowledged, 0x01 MAB
//        MOCR  w             0x08 MRE, 0x04 MRC, 0x02 MIE, 0x01 MXC
//   0x3B SQRR  r / SQXR w    S/Q bits
//
// C/I codes (bits 5-2): commands 0x0 TIM, 0x1 RS, 0x8 AR8, 0x9 AR10, 0xC
// AI (U), 0xF DI; indications by the terminal's I.430 state on the line:
// F3 0x7 PU (0xF DI while powered down, 0x0 DR after the network
// deactivated until the next command), F4 0x7 PU, F5 and F8 0x4 RSY, F6
// 0x8 AR, F7 0xC AI8 (0xD AI10 after AR10). A U transceiver is powered
// down (DI) until SPU, an AR command or the network's wake-up; DI powers it
// down again. An AR command in F3 starts activation; an AR command while
// activated reports AI again, so that a driver restarted on an active line
// learns of it. The monitor channel (ICC) carries messages between the
// transceiver and the host byte by byte with MDR/MER and MDA.
//
// The B-channel controller (HSCX channel A at 0x00 to 0x3F serves B1,
// channel B at 0x40 to 0x7F serves B2; the same numbers in the IPAC):
//
//   + 0x00 RFIFO r / XFIFO w  32 bytes (64 in the IPAC)
//   + 0x20 ISTA r, clears     0x80 RME, 0x40 RPF, 0x10 XPR; channel B of
//          MASK w, 0xFF        the dual HSCX also 0x04 ICA, 0x02 EXA
//                              (channel A's unmasked interrupt and its
//                              extended interrupt), 0x01 EXB, shown while
//                              they last (the chip's one interrupt output
//                              follows channel B's ISTA)
//   + 0x21 STAR r, 0x48 / CMDR w   0x08 RLI receive line inactive; the
//                              commands as the D channel's (RHR 0x40)
//   + 0x22 MODE               bits 7-6 11 extended transparent, else HDLC;
//                              0x08 RAC receiver active; 0x01 TLP test loop
//   + 0x24 EXIR r, clears     0x40 XDU transmit under-run, 0x10 RFO
//   + 0x25 RBCL r             frame bytes including the status byte
//   + 0x27 RSTA r             0x80 VFR valid frame, 0x40 RDO, 0x20 CRC
//                              correct, 0x10 RAB; also the last byte of
//                              each frame in the receive FIFO
//   + 0x2C CCR2 (0x01 inverted data), + 0x2F CCR1 (0x08 flags between
//   frames, else ones), + 0x32 XCCR, + 0x33 RCCR (bits per octet - 1; the
//   model carries 8 and notes another value as chip.hscx.capacity) and the
//   other set-up registers read-write.
//
// Receive FIFOs hold two pools of the FIFO size: a pool full of a frame
// (RPF) or the end of a frame (RME) is shown to the host, who reads it and
// releases it with RMC; the next pool is shown then. In the transparent
// mode every FIFO size of octets is a pool (RPF only). Transmit: the host
// writes at most a FIFO size and gives XTF (XME with the last block); the
// chip asks for the next block (XPR) once less than a FIFO size waits to
// go out. A frame whose data runs out is aborted (XDU).
//
// The IPAC's own registers 0xC0 to 0xCC: 0xC1 ISTA r (0x20 ICD, 0x10 EXD,
// 0x08 ICA, 0x04 EXA, 0x02 ICB, 0x01 EXB, derived from its parts; an
// extended interrupt shows here whatever the part's MASK) / MASK w (0xFF);
// 0xC2 ID r (0x01); 0xC9 POTA2 (0x20 SRES holds the chip in reset); the
// others read-write.
//
// The interrupt line is asserted while a part has a cause its MASK lets
// through (IPAC: its ISTA under its MASK), so a driver that masks all
// sources and restores them makes a new edge for a latched line.
//
// Fault sites (orva/models/chips/chip_faults.h) on the board's device:
// chip.fifo.overrun (targets D.RFIFO, A.RFIFO, B.RFIFO), chip.irq.lost,
// chip.irq.spurious, chip.status.stuck (targets a register by its name
// with its part in front: D.ISTA, A.RSTA, B.EXIR, IPAC.ISTA),
// chip.read.ones, chip.rx.crc and chip.rx.long (each received D frame),
// chip.l1.loss (each received D frame: the frame is lost with the signal
// for the rule's duration, 20 ms without one), chip.tx.underrun (each
// transmitted block of a D or B HDLC frame: the frame is aborted, XDU).
#pragma once

#include "orva/models/chips/board.h"
#include "orva/models/chips/chip_faults.h"
#include "orva/models/chips/fifo.h"
#include "orva/models/chips/irq_line.h"
#include "orva/models/chips/register_map.h"
#include "orva/models/hdlc.h"
#include "orva/models/line.h"
#include "orva/models/phone.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orva::models {
class Network;
}

namespace orva::models::chips::siemens {

// ---- D channel (ISAC, ICC)
namespace isac {
inline constexpr std::uint8_t kFifo = 0x00;
inline constexpr std::uint8_t kIsta = 0x20; // MASK when written
inline constexpr std::uint8_t kMask = 0x20;
inline constexpr std::uint8_t kStar = 0x21; // CMDR when written
inline constexpr std::uint8_t kCmdr = 0x21;
inline constexpr std::uint8_t kMode = 0x22;
inline constexpr std::uint8_t kTimr = 0x23;
inline constexpr std::uint8_t kExir = 0x24;
inline constexpr std::uint8_t kRbcl = 0x25;
inline constexpr std::uint8_t kRsta = 0x27;
inline constexpr std::uint8_t kRbch = 0x2A;
inline constexpr std::uint8_t kStar2 = 0x2B;
inline constexpr std::uint8_t kSpcr = 0x30;
inline constexpr std::uint8_t kCir0 = 0x31; // CIX0 when written
inline constexpr std::uint8_t kCix0 = 0x31;
inline constexpr std::uint8_t kMor1 = 0x34; // MOX1 when written
inline constexpr std::uint8_t kMox1 = 0x34;
inline constexpr std::uint8_t kStcr = 0x37;
inline constexpr std::uint8_t kAdf1 = 0x38;
inline constexpr std::uint8_t kAdf2 = 0x39;
inline constexpr std::uint8_t kMosr = 0x3A; // MOCR when written
inline constexpr std::uint8_t kMocr = 0x3A;
inline constexpr std::uint8_t kSqrr = 0x3B; // SQXR when written
inline constexpr std::uint8_t kSqxr = 0x3B;
inline constexpr std::uint8_t kExtent = 0x40;

inline constexpr std::uint8_t kIstaRme = 0x80;
inline constexpr std::uint8_t kIstaRpf = 0x40;
inline constexpr std::uint8_t kIstaXpr = 0x10;
inline constexpr std::uint8_t kIstaCisq = 0x04;
inline constexpr std::uint8_t kIstaExi = 0x01;
inline constexpr std::uint8_t kStarXfw = 0x40;
inline constexpr std::uint8_t kStarReset = 0x48;
inline constexpr std::uint8_t kExirXmr = 0x80;
inline constexpr std::uint8_t kExirXdu = 0x40;
inline constexpr std::uint8_t kExirRfo = 0x10;
inline constexpr std::uint8_t kExirMos = 0x04;
inline constexpr std::uint8_t kRstaRdo = 0x40;
inline constexpr std::uint8_t kRstaCrc = 0x20;
inline constexpr std::uint8_t kRstaRab = 0x10;
inline constexpr std::uint8_t kSpcrSpu = 0x80;
inline constexpr std::uint8_t kCirSqc = 0x80;
inline constexpr std::uint8_t kCirCic = 0x02;
inline constexpr std::uint8_t kMosrMdr = 0x08;
inline constexpr std::uint8_t kMosrMer = 0x04;
inline constexpr std::uint8_t kMosrMda = 0x02;
inline constexpr std::uint8_t kMosrMab = 0x01;
inline constexpr std::uint8_t kMocrMre = 0x08;
inline constexpr std::uint8_t kMocrMxc = 0x01;

inline constexpr std::size_t kFifoBytes = 32;
} // namespace isac

// Command register bits, the same in the D and the B channels.
namespace cmdr {
inline constexpr std::uint8_t kRmc = 0x80;
inline constexpr std::uint8_t kRres = 0x40;
inline constexpr std::uint8_t kXtf = 0x08;
inline constexpr std::uint8_t kXme = 0x02;
inline constexpr std::uint8_t kXres = 0x01;
} // namespace cmdr

// C/I codes (the value of bits 5-2).
namespace ci {
inline constexpr std::uint8_t kTim = 0x0; // command
inline constexpr std::uint8_t kDr = 0x0;  // indication
inline constexpr std::uint8_t kRs = 0x1;
inline constexpr std::uint8_t kRsy = 0x4;
inline constexpr std::uint8_t kPu = 0x7;
inline constexpr std::uint8_t kAr8 = 0x8; // command; AR the indication
inline constexpr std::uint8_t kAr = 0x8;
inline constexpr std::uint8_t kAr10 = 0x9;
inline constexpr std::uint8_t kAi8 = 0xC;
inline constexpr std::uint8_t kAi10 = 0xD;
inline constexpr std::uint8_t kDi = 0xF;

// The indication of an S/T transceiver by the terminal's I.430 state:
// `deactivated` after the network deactivated until the next command,
// `commanded` once the host gave a command other than DI since reset.
std::uint8_t st_indication(TerminalState state, bool deactivated, bool commanded, bool ai10);

// The C/I commands the host wrote, oldest first: a test reads the answer
// a driver gave to each indication, not only the command it wrote last.
// The oldest give way beyond kKept, so that a long run keeps its last.
class Commands {
  public:
    static constexpr std::size_t kKept = 64;
    void written(std::uint8_t code) {
        if (codes_.size() == kKept) {
            codes_.pop_front();
        }
        codes_.push_back(code);
    }
    // The commands written since the last call.
    std::vector<std::uint8_t> take() {
        std::vector<std::uint8_t> out(codes_.begin(), codes_.end());
        codes_.clear();
        return out;
    }

  private:
    std::deque<std::uint8_t> codes_;
};
} // namespace ci

// ---- B channels (HSCX), channel A's numbers; channel B adds kChannelB.
namespace hscx {
inline constexpr std::uint8_t kChannelB = 0x40;
inline constexpr std::uint8_t kFifo = 0x00;
inline constexpr std::uint8_t kIsta = 0x20;
inline constexpr std::uint8_t kMask = 0x20;
inline constexpr std::uint8_t kStar = 0x21;
inline constexpr std::uint8_t kCmdr = 0x21;
inline constexpr std::uint8_t kMode = 0x22;
inline constexpr std::uint8_t kTimr = 0x23;
inline constexpr std::uint8_t kExir = 0x24;
inline constexpr std::uint8_t kRbcl = 0x25;
inline constexpr std::uint8_t kRsta = 0x27;
inline constexpr std::uint8_t kCcr2 = 0x2C;
inline constexpr std::uint8_t kRlcr = 0x2E;
inline constexpr std::uint8_t kCcr1 = 0x2F;
inline constexpr std::uint8_t kTsax = 0x30;
inline constexpr std::uint8_t kTsar = 0x31;
inline constexpr std::uint8_t kXccr = 0x32;
inline constexpr std::uint8_t kRccr = 0x33;
inline constexpr std::uint8_t kExtent = 0x40;

inline constexpr std::uint8_t kIstaRme = 0x80;
inline constexpr std::uint8_t kIstaRpf = 0x40;
inline constexpr std::uint8_t kIstaXpr = 0x10;
inline constexpr std::uint8_t kIstaIca = 0x04;
inline constexpr std::uint8_t kIstaExa = 0x02;
inline constexpr std::uint8_t kIstaExb = 0x01;
inline constexpr std::uint8_t kStarRli = 0x08;
inline constexpr std::uint8_t kExirXdu = 0x40;
inline constexpr std::uint8_t kExirRfo = 0x10;
inline constexpr std::uint8_t kRstaVfr = 0x80;
inline constexpr std::uint8_t kRstaRdo = 0x40;
inline constexpr std::uint8_t kRstaCrc = 0x20;
inline constexpr std::uint8_t kRstaRab = 0x10;
inline constexpr std::uint8_t kModeTransparent = 0xC0; // MDS1 MDS0
inline constexpr std::uint8_t kModeRac = 0x08;
inline constexpr std::uint8_t kModeTlp = 0x01;
inline constexpr std::uint8_t kCcr1Itf = 0x08;
inline constexpr std::uint8_t kCcr2Div = 0x01;

inline constexpr std::size_t kFifoBytes = 32;
inline constexpr std::size_t kIpacFifoBytes = 64;
} // namespace hscx

// ---- the IPAC's own registers and the places of its parts
namespace ipac {
inline constexpr std::uint8_t kIsacBase = 0x80;
inline constexpr std::uint8_t kConf = 0xC0;
inline constexpr std::uint8_t kIsta = 0xC1; // MASK when written
inline constexpr std::uint8_t kMask = 0xC1;
inline constexpr std::uint8_t kId = 0xC2;
inline constexpr std::uint8_t kAcfg = 0xC3;
inline constexpr std::uint8_t kAoe = 0xC4;
inline constexpr std::uint8_t kArx = 0xC5;
inline constexpr std::uint8_t kPita1 = 0xC6;
inline constexpr std::uint8_t kPita2 = 0xC7;
inline constexpr std::uint8_t kPota1 = 0xC8;
inline constexpr std::uint8_t kPota2 = 0xC9;
inline constexpr std::uint8_t kPcfg = 0xCA;
inline constexpr std::uint8_t kScfg = 0xCB;
inline constexpr std::uint8_t kTimr2 = 0xCC;

inline constexpr std::uint8_t kIstaIcd = 0x20;
inline constexpr std::uint8_t kIstaExd = 0x10;
inline constexpr std::uint8_t kIstaIca = 0x08;
inline constexpr std::uint8_t kIstaExa = 0x04;
inline constexpr std::uint8_t kIstaIcb = 0x02;
inline constexpr std::uint8_t kIstaExb = 0x01;
inline constexpr std::uint8_t kPota2Sres = 0x20;
} // namespace ipac

// ---- board glue
namespace glue {
inline constexpr std::uint8_t kIpacIndex = 0; // ipac, ipac-pci
inline constexpr std::uint8_t kIpacData = 1;
inline constexpr std::uint8_t kIsacData = 0; // isac-hscx, icc-hscx
inline constexpr std::uint8_t kHscxData = 1;
inline constexpr std::uint8_t kIndex = 2;
inline constexpr std::uint8_t kIndexReset = 0x80;
inline constexpr std::uint8_t kAnalogControl = 3;
inline constexpr std::uint8_t kAnalog = 5;
inline constexpr std::uint8_t kBridgeControl = 0x50; // second range, 16 bits
inline constexpr std::uint8_t kBridgeVoice = 0x52;
} // namespace glue

enum class BoardKind : std::uint8_t { Ipac, IpacPci, IsacHscx, IccHscx };
const char* board_kind_name(BoardKind kind);

// A pool-by-pool view of a receive FIFO, as the host sees it.
// A D-channel transmit block the host gave: the FIFO's octets join
// `frame`, which keeps one octet past the longest frame the line carries
// (so that the line refuses it). False when chip.tx.underrun aborts the
// frame on the line: `frame` is then empty.
bool take_d_block(Fifo& fifo, Octets& frame, ChipFaults& faults);

class ReceivePools {
  public:
    ReceivePools(std::string name, std::size_t pool, ChipFaults& faults);

    std::size_t pool() const { return pool_; }
    Fifo& fifo() { return fifo_; }
    // Bytes of the frame in progress; false when one was lost.
    bool push(std::uint8_t byte);
    // Ends the frame with its status (`damaged`: bytes were lost).
    void end_frame(std::uint8_t status);
    // Whole frames from a line wait here for room and go into the FIFO as
    // the host releases pools; `overflow` joins the status of one that lost
    // bytes. False when so many wait that the frame is lost whole.
    bool queue(Octets frame, std::uint8_t status, std::uint8_t overflow);
    void feed();
    void drop_waiting();
    bool damaged() const { return damaged_; }
    // Shows the next pool when none is shown: the ISTA bit to raise (RME or
    // RPF), 0 when nothing is shown.
    std::uint8_t show(std::uint8_t rme, std::uint8_t rpf);
    // Whether show() could show a pool now: none is shown, and a pool's
    // bytes or a frame's end are in the FIFO. Inline, for the B channel's
    // every block.
    bool may_show() const { return !shown_ && (fifo_.fill() >= pool_ || fifo_.frames() != 0); }
    // Where the chip tells the host of a frame's end: its byte count (bits
    // 0-7, and 8-11 when the chip has the register) and its status; the
    // status register's bits `kept` are the chip's own and stay.
    struct EndRegisters {
        RegisterMap& map;
        RegisterId count_low;
        std::optional<RegisterId> count_high;
        RegisterId status;
        std::uint32_t kept = 0;
    };
    // show(), and a frame end shown sets the end registers.
    std::uint8_t show(std::uint8_t rme, std::uint8_t rpf, const EndRegisters& end);
    bool shown() const { return shown_; }
    // The host's read of the FIFO register; a string of such reads.
    std::uint8_t read();
    void read(std::span<std::uint8_t> out);
    // RMC: the rest of the shown pool goes.
    void release();
    // Of the pool shown at a frame's end: the frame's length and status.
    std::size_t frame_bytes() const { return frame_bytes_; }
    std::uint8_t status() const { return status_; }
    void reset();

  private:
    std::size_t pool_;
    Fifo fifo_;
    std::deque<std::uint8_t> statuses_;
    struct Waiting {
        Octets octets;
        std::uint8_t status;
        std::uint8_t overflow;
    };
    std::deque<Waiting> waiting_;
    std::size_t waiting_at_ = 0; // octets of the front frame in the FIFO
    bool damaged_ = false;
    bool shown_ = false;
    bool shown_end_ = false;
    std::size_t left_ = 0;         // bytes of the shown pool not yet read
    std::size_t frame_before_ = 0; // bytes of the frame in pools already released
    std::size_t frame_bytes_ = 0;
    std::uint8_t status_ = 0;
};

class SiemensBoard;

// The D-channel part with its layer-1 transceiver.
class DChannel {
  public:
    DChannel(SiemensBoard& board, bool u_interface, std::uint8_t adf2_reset);

    RegisterMap& registers() { return map_; }
    // ISTA under MASK, and EXIR, as the interrupt logic sees them.
    std::uint8_t pending() const { return static_cast<std::uint8_t>(ista_value_ & ~mask_value_); }
    std::uint8_t extended() const { return static_cast<std::uint8_t>(exir_value_); }
    std::uint8_t spcr() const { return static_cast<std::uint8_t>(map_.get(spcr_)); }
    std::uint8_t indication() const { return indication_; }
    std::uint8_t command() const { return command_; }
    // The C/I commands (bits 5-2 of CIX0) written since the last call.
    std::vector<std::uint8_t> take_ci_commands() { return ci_commands_.take(); }
    // Raises `changed` whenever a register that pending() or extended()
    // reads changes.
    void watch_interrupt(bool& changed);
    void reset();

    // From the line.
    void layer1(TerminalState state);
    void frame(std::span<const std::uint8_t> octets, FrameCheck check);
    // The transceiver's side of the monitor channel and the S/Q bits.
    void monitor_receive(std::span<const std::uint8_t> message);
    const std::vector<Octets>& monitor_sent() const { return monitor_sent_; }
    void sq_receive(std::uint8_t bits);
    std::uint8_t sq_sent() const { return sq_sent_; }

  private:
    void on_command(std::uint32_t value);
    void on_ci_command(std::uint32_t value);
    void on_mocr(std::uint32_t value);
    void on_mox(std::uint32_t value);
    std::uint8_t on_mor();
    void send_monitor_byte();
    void show();
    void cause(std::uint8_t ista);
    void extend(std::uint8_t exir);
    void indicate(std::uint8_t code, bool again = false);
    std::uint8_t indication_for(TerminalState state) const;
    void next_monitor_byte();

    SiemensBoard& board_;
    bool u_;
    ChipFaults& faults_;
    RegisterMap map_;
    ReceivePools rx_;
    Fifo tx_;
    Octets tx_frame_;
    TerminalState state_ = TerminalState::F3;
    std::uint8_t command_ = 0xFF; // none since reset
    ci::Commands ci_commands_;
    std::uint8_t indication_ = 0xFF;
    bool deactivated_by_network_ = false;
    bool powered_ = false;
    bool ai10_ = false;
    std::deque<std::uint8_t> monitor_in_;
    Octets monitor_out_;
    std::optional<std::uint8_t> mox_;
    std::vector<Octets> monitor_sent_;
    std::uint8_t sq_sent_ = 0;
    std::uint8_t adf2_reset_ = 0;
    RegisterId adf2_ = 0;
    RegisterId ista_, mask_, star_, exir_, rbcl_, rbch_, rsta_, spcr_, cir0_, mor1_, mosr_, mocr_,
        sqrr_;
    // What pending() and extended() read, asked on every interrupt input
    // change.
    const std::uint32_t& ista_value_ = map_.value(ista_);
    const std::uint32_t& mask_value_ = map_.value(mask_);
    const std::uint32_t& exir_value_ = map_.value(exir_);
};

// One channel of the HSCX.
class BChannelPart {
  public:
    BChannelPart(SiemensBoard& board, BChannel channel, std::size_t fifo_bytes,
                 bool reports_channel_a);

    RegisterMap& registers() { return map_; }
    // ISTA (with what channel B reports of channel A) under MASK.
    std::uint8_t pending() const;
    std::uint8_t own_pending() const {
        return static_cast<std::uint8_t>(ista_value_ & ~mask_value_);
    }
    std::uint8_t extended() const { return static_cast<std::uint8_t>(exir_value_); }
    // Inline: every block and most register accesses ask.
    bool running() const { return transparent() || (map_.get(mode_) & hscx::kModeRac) != 0; }
    bool transparent() const {
        return (map_.get(mode_) & hscx::kModeTransparent) == hscx::kModeTransparent;
    }
    bool looped() const;
    // As DChannel::watch_interrupt.
    void watch_interrupt(bool& changed);
    void reset();
    // One block: the octets from the line in, and the octets to send out,
    // as many as the line's next block takes.
    void tick(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    // The longest block the channel takes: in the extended transparent
    // mode, where nothing is timed within a block, a receive pool's worth
    // (at most what the line carries); with HDLC framing, whose octets are
    // shifted out and whose frame ends are reported at their octet times
    // within a block of 1 ms, 8 octets.
    std::size_t block_octets() const {
        return transparent() ? std::min(rx_.pool(), kBMaxBlockOctets) : kBOctetsPerBlock;
    }

  private:
    void on_command(std::uint32_t value);
    std::uint8_t reported() const;
    void on_mode();
    void receive(std::uint8_t octet);
    void frame_end(hdlc::FrameStatus status);
    void cause(std::uint8_t ista);
    void extend(std::uint8_t exir);
    void transmit_ready_check();
    void show();
    void shift();
    void send_frames(std::span<std::uint8_t> out);
    void watch_frame_end();
    void frame_left();

    SiemensBoard& board_;
    BChannel channel_;
    std::size_t fifo_bytes_;
    bool reports_a_;
    RegisterMap map_;
    ReceivePools rx_;
    Fifo tx_;
    std::unique_ptr<hdlc::Encoder> encoder_;
    std::unique_ptr<hdlc::Decoder> decoder_;
    BQueue transparent_out_;
    bool xpr_due_ = false;
    // The last block of a frame was given: the transmit pool is ready
    // again only once the whole frame, closing flag included, has left.
    bool xpr_after_frame_ = false;
    bool frame_open_ = false;
    bool frame_octets_ = false;
    // HDLC octets leave at the line's rate, one every 125 us: the block
    // the line takes at its next tick is shifted out as time passes, so a
    // frame given in the middle of a block starts at the octet then due,
    // and the end of a frame is reported at its octet (frame_end_watch_),
    // not at the end of the block.
    std::array<std::uint8_t, kBOctetsPerBlock> shifted_{};
    std::size_t shifted_count_ = 0;
    std::int64_t block_start_ = 0;
    HardwareTimer frame_end_watch_;
    RegisterId ista_, mask_, star_, mode_, exir_, rbcl_, rsta_, ccr1_, ccr2_;
    // As DChannel's.
    const std::uint32_t& ista_value_ = map_.value(ista_);
    const std::uint32_t& mask_value_ = map_.value(mask_);
    const std::uint32_t& exir_value_ = map_.value(exir_);
};

struct SiemensBoardConfig {
    std::string device;
    BoardKind kind = BoardKind::Ipac;
    std::uint64_t port_base = 0;
    std::uint64_t port_length = 8;
    std::optional<std::uint64_t> second_base;
    std::uint64_t second_length = 0;
    std::optional<unsigned> irq;
};

// The board as a machine file's device has it wired. Throws
// std::invalid_argument when the device lacks the ports its kind needs.
SiemensBoardConfig siemens_board_config(const machine_desc::Device& device, BoardKind kind);

// The analog port's registers as the host last wrote them, and what the
// telephone gave it.
struct SiemensPortState {
    bool off_hook = false;
    bool hook_waits = false;
    bool digit_waits = false;
    std::uint8_t digit = 0;
    std::uint8_t control = 0; // base + 3
    std::uint8_t status = 0;  // base + 5 as written
};

// The board serves its chip port range itself: the index and data ports
// go straight to the parts; every other access, and one of another width
// or on a removed board, goes through the glue's register map, which notes
// what it must.
class SiemensBoard : public Board,
                     public LineTerminal,
                     public AnalogJack,
                     public hal::BusTarget,
                     public hal::ByteStringTarget {
  public:
    SiemensBoard(kernel::Kernel& kernel, hal::Hal& hal, SiemensBoardConfig config,
                 FaultPlan* faults);
    ~SiemensBoard() override;

    // Plugs the board into a line (one at a time).
    void plug(Line& line);
    void unplug();
    // Surprise removal: every read gives all ones from now on.
    void remove();

    const SiemensBoardConfig& config() const { return config_; }
    const std::string& device() const { return config_.device; }
    bool u_interface() const { return config_.kind == BoardKind::IccHscx; }
    bool is_ipac() const {
        return config_.kind == BoardKind::Ipac || config_.kind == BoardKind::IpacPci;
    }
    DChannel& d() { return *d_; }
    BChannelPart& b(BChannel channel) { return *b_[static_cast<std::size_t>(channel)]; }
    IrqLine& irq() { return irq_; }
    Line* line() const { return line_; }
    kernel::Kernel& kernel() { return kernel_; }
    bool in_reset() const { return in_reset_; }

    // What the parts ask of the board.
    ChipFaults& faults() { return faults_; }
    hal::Hal& hal() { return hal_; }
    // Brings the interrupt output up to date; inline, as every access and
    // block asks and most change nothing it follows.
    void update_irq() {
        if (irq_inputs_changed_) {
            follow_irq_inputs();
        }
    }
    void send_d(std::span<const std::uint8_t> frame);
    void activate_line();
    void changed_loop();
    void lose_layer1(std::int64_t duration);

    // LineTerminal
    void on_layer1(TerminalState state) override;
    void on_d_frame(std::span<const std::uint8_t> frame, FrameCheck check) override;
    void on_b_block(BChannel channel, std::span<const std::uint8_t> octets) override;
    std::size_t b_block_octets(BChannel channel) const override;

    // AnalogJack: the telephone's side of the analog port. The voice path
    // carries no octets in this model: speak() drops them.
    void set_off_hook(bool off_hook) override;
    void press_digit(std::uint8_t code) override;
    bool ringing() const override;
    bool playing_tone() const override;
    void speak(std::span<const std::uint8_t>) override {}
    Octets take_heard() override { return {}; }
    const SiemensPortState& analog() const { return port_; }
    // The B channel the voice path is switched to, if any.
    std::optional<BChannel> voice_channel() const;

    // hal::BusTarget and hal::ByteStringTarget: the chip port range.
    std::uint32_t bus_read(std::uint32_t offset, hal::Width width) override;
    void bus_write(std::uint32_t offset, hal::Width width, std::uint32_t value) override;
    bool bus_read_string(std::uint32_t offset, std::span<std::uint8_t> out) override;
    bool bus_write_string(std::uint32_t offset, std::span<const std::uint8_t> bytes) override;

  private:
    // The part register a data port reaches now (by the index), or none
    // for a port that is no data port.
    std::optional<std::uint32_t> data_index(std::uint32_t offset) const {
        if (is_ipac()) {
            if (offset == glue::kIpacData) {
                return index_;
            }
        } else if (offset == glue::kIsacData) {
            return ipac::kIsacBase + index_;
        } else if (offset == glue::kHscxData) {
            return index_ & 0x7F;
        }
        return std::nullopt;
    }
    void write_index(std::uint32_t value);
    std::uint8_t port_status() const;
    void port_write(std::uint8_t value);
    bool port_pending() const;
    std::uint32_t read_part(std::uint32_t index);
    void write_part(std::uint32_t index, std::uint32_t value);
    // String I/O at a part's register, where the part serves strings.
    bool read_part_string(std::uint32_t index, std::span<std::uint8_t> out);
    bool write_part_string(std::uint32_t index, std::span<const std::uint8_t> bytes);
    RegisterMap* part_of(std::uint32_t& index);
    void follow_irq_inputs();
    void set_reset(bool asserted);
    void reset_parts();
    std::uint8_t ipac_status() const;
    void loop_tick();
    bool any_removed() const;

    kernel::Kernel& kernel_;
    hal::Hal& hal_;
    SiemensBoardConfig config_;
    ChipFaults faults_;
    ChipFaults glue_faults_;
    IrqLine irq_;
    std::unique_ptr<RegisterMap> glue_;
    std::unique_ptr<RegisterMap> second_;
    std::unique_ptr<RegisterMap> ipac_;
    std::unique_ptr<DChannel> d_;
    std::array<std::unique_ptr<BChannelPart>, kBChannels> b_;
    HardwareTimer loop_clock_;
    HardwareTimer loss_;
    std::int64_t loss_duration_ = 0;
    Line* line_ = nullptr;
    TerminalId terminal_ = 0;
    std::array<std::array<std::uint8_t, kBOctetsPerBlock>, kBChannels> looped_{
        {{kBIdle, kBIdle, kBIdle, kBIdle, kBIdle, kBIdle, kBIdle, kBIdle},
         {kBIdle, kBIdle, kBIdle, kBIdle, kBIdle, kBIdle, kBIdle, kBIdle}}};
    std::uint8_t index_ = 0;
    bool in_reset_ = false;
    // Something the interrupt output follows changed since update_irq()
    // last looked (the parts' status and mask registers raise it).
    bool irq_inputs_changed_ = true;
    RegisterId glue_index_ = 0;
    std::uint32_t index_port_ = 0;
    SiemensPortState port_;
    RegisterId ipac_mask_ = 0, pota2_ = 0;
};

// The board types of this family, for the board table.
std::unique_ptr<Board> make_siemens_board(BoardContext& context, const machine_desc::Device& device,
                                          BoardKind kind);

} // namespace orva::models::chips::siemens
