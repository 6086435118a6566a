// Register-level models of the two HFC ISDN controllers and their boards:
//
//   hfc-s-pci  the HFC-S PCI, a bus master: its registers lie in a 256-byte
//              memory BAR, register n at byte 4 * n; its FIFOs live in a
//              32 KB window of host memory whose physical address the host
//              writes to PCI configuration offset 0x80, and which the chip
//              reads and writes by bus-master access only (bit 2 of the
//              command register), never through a host pointer
//   hfc-port   the HFC on the PC-card board: two I/O ports, the data port
//              at base and the index port at base + 1; a register number
//              written to the index port selects the register the next
//              data-port accesses reach; its FIFOs are inside the chip,
//              reached through the FIFO registers below
//
// Registers (numbers; the same on both chips):
//
//   0x10 FIFO_SEL  rw   the FIFO the FIFO registers reach: 0 B1 transmit,
//                       1 B1 receive, 2 B2 transmit, 3 B2 receive, 4 D
//                       transmit, 5 D receive (port chip); written with
//                       0x80 the chip also empties that FIFO: its
//                       counters return to where a reset leaves them
//   0x11 FIFO_EN   rw   0x01 B1 transmit, 0x02 B1 receive, 0x04 B2
//                       transmit, 0x08 B2 receive, 0x10 D transmit, 0x20 D
//                       receive: a FIFO that is off is not served (PCI
//                       chip; the port chip serves its FIFOs always). The
//                       PCI chip initialises a FIFO that is off at a phase
//                       event (INT_S2 0x01); after a reset each must be so
//                       initialised before data goes through it, and one
//                       that carries data without is noted as
//                       chip.setup.fifo
//   0x12 CONNECT2  rw   0x80 loops both B channels back at the chip
//   0x13 SCTRL_E   rw   0x10 B1 and 0x20 B2 at 56 kbit/s (noted as
//                       chip.hfc.capacity: the model carries 8 bits), 0x40
//                       B1 and 0x80 B2 with inverted data
//   0x16 CHIP_ID   r    0x30 (HFC-S PCI), 0x90 (port chip)
//   0x18 CIRM      rw   0x08 holds the chip in reset
//   0x19 CTMT      rw   0x01 B1 and 0x02 B2 transparent (else HDLC); 0x80
//                       runs the timer, whose period is 2^n ms with n in
//                       bits 4-2
//   0x1A INT_M1    rw   INT_S1's layout, 1 enables
//   0x1B INT_M2    rw   0x01 enables the phase interrupt (INT_S2 0x01,
//                       every 125 us while enabled), 0x08 the interrupt
//                       output
//   0x1E INT_S1    r    0x01 B1 transmit, 0x02 B2 transmit, 0x04 D
//                       transmit, 0x08 B1 receive, 0x10 B2 receive, 0x20 D
//                       receive, 0x40 state change, 0x80 timer; cleared by
//                       the read
//   0x1F INT_S2    r    0x01 phase; cleared by the read
//   0x2E MST_MODE  rw   0x01 PCM master (no effect in the model)
//   0x30 STATES    r    bits 3-0 the terminal's I.430 state (3 to 8 for
//                       F3 to F8)
//                  w    0x40 act: with 0x20 the terminal asks for
//                       activation (F3, F4); without, it lets go (the
//                       network deactivates an S/T line; the model notes
//                       chip.hfc.deactivate); bits 3-0 are not loaded
//   0x31 SCTRL     rw   0x01 B1 and 0x02 B2 sent on the line
//   0x33 SCTRL_R   rw   0x01 B1 and 0x02 B2 received from the line
//   0x2D, 0x2F, 0x32, 0x34, 0x37   read-write, no effect
//
// Both boards wire the chip one way: MST_MODE 0x01, B1_SSL (0x2D) 0x00,
// SCTRL_E2 (0x32) 0x00, SQ_REC (0x34) 0x0F, CLKDEL (0x37) 0x0D, and in
// SCTRL_E bit 0x04 on and 0x08, 0x02, 0x01 off; a write that gives these
// bits another value is noted as chip.setup.value (register_map.h).
//
// The port chip's FIFO registers (of the FIFO FIFO_SEL names):
//
//   0x80 Z1 bits 7-0, 0x84 Z1 bits 12-8 (the bits above read as ones), 0x88
//   and 0x8C the same of Z2: for a transmit FIFO Z1 of F1's entry and Z2
//   of F2's entry; for a receive FIFO both of F2's entry
//   0xB0 F1, 0xB4 F2
//   0xAC FIFO_W w  an octet for the transmit FIFO, written at Z1 (HDLC: of
//                  the frame being written; transparent: at once)
//   0xA8 INC_F1 r  ends the frame written: F1 steps and its entry's Z1 is
//                  where the next frame begins
//   0xBC FIFO_R r  the next octet of the receive FIFO (transparent: Z2
//                  steps at once)
//   0xB8 INC_F2 r  the frame read is done: F2 steps (ignored when no
//                  complete frame waits)
//
// FIFOs. D: 512 octets (Z 0 to 511), F 16 to 31; B: 7680 octets (Z 512 to
// 8191), F 0 to 31. The memory window (and the port chip's FIFO memory,
// laid out alike) holds a transmit half at 0x0000 and a receive half at
// 0x4000: D data at + 0x0000, B1 data at + 0x0200, B1 Z table at + 0x2000
// (32 entries of {u16 Z1, u16 Z2}, little endian, by F), B1 F1 and F2 at
// + 0x2080, D F1 and F2 at + 0x20A0, D Z table at + 0x20C0 (by F − 16), B2
// Z table at + 0x2100, B2 F1 and F2 at + 0x2180, B2 data at + 0x2200.
// The host owns F1 and Z1 of a transmit FIFO and F2 and Z2 of a receive
// FIFO; the chip the others. After reset every FIFO has F1 = F2 = 31 and,
// in entry 31, Z1 = Z2 = the last Z (511 or 8191). The PCI chip writes
// them into the window once its address is set and bus mastering is on.
//
// Transmit, as the chip keeps it: Z1 of F's entry is where the next octet
// after frame F goes (exclusive); a frame is queued when F1 steps, and
// slot F holds the octets from Z1 of F − 1's entry to Z1 of F's entry. Z2
// of F2's entry is where the chip reads. The chip takes a whole queued
// frame when its transmitter is free (D: while F7; B: HDLC with flags
// between frames), then steps F2, sets that entry's Z2 to where it stopped
// and raises the FIFO's transmit interrupt. Transparent: F stays, the
// chip sends the octets from Z2 to Z1 of the entry and 0xFF when there are
// none, and raises the transmit interrupt after every 1 ms block that
// leaves fewer than 128 octets queued.
//
// Receive: a frame goes into slot F1 from Z2 of F1's entry on: its octets,
// its two check-sequence octets and a status octet (0x00 good, 0x01 check
// sequence wrong, 0x02 aborted, 0x04 octets lost to an over-run); Z1 of
// the entry becomes the position of that status octet (the frame's last),
// the next entry gets Z1 = Z2 = the position after it, F1 steps and the
// receive interrupt is raised. A frame that finds no free slot (31 frames,
// 15 on D, wait) or too little room before the host's Z2 of F2's entry is
// lost whole. Transparent: octets go in after Z1 of the entry, Z1 is the
// last one written; the receive interrupt follows every 1 ms block; octets
// that find the FIFO full are lost.
//
// Counters read from the host's memory are outside input: an F outside its
// range or a Z outside its FIFO is noted as chip.hfc.counter and taken
// modulo the FIFO, so that the chip never reaches outside it.
//
// The interrupt line is asserted while INT_M2 has 0x08 and INT_S1 has a
// bit INT_M1 enables, or INT_S2 has the phase bit with INT_M2 0x01.
//
// Fault sites (orva/models/chips/chip_faults.h) on the board's device:
// chip.fifo.overrun (targets D.RX, B1.RX, B2.RX: the frame or block
// arriving loses octets), chip.irq.lost, chip.irq.spurious,
// chip.status.stuck (a register by its name), chip.read.ones, chip.rx.crc
// and chip.rx.long (each received D frame), chip.l1.loss (each received D
// frame), chip.tx.underrun (each transmitted HDLC frame: it is aborted on
// the line; the chip does not tell the host).
#pragma once

#include "orva/models/chips/board.h"
#include "orva/models/chips/chip_faults.h"
#include "orva/models/chips/irq_line.h"
#include "orva/models/chips/register_map.h"
#include "orva/models/hdlc.h"
#include "orva/models/line.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orva::models::chips::hfc {

inline constexpr std::uint8_t kFifoSel = 0x10;
inline constexpr std::uint8_t kFifoEn = 0x11;
inline constexpr std::uint8_t kConnect2 = 0x12;
inline constexpr std::uint8_t kSctrlE = 0x13;
inline constexpr std::uint8_t kChipId = 0x16;
inline constexpr std::uint8_t kCirm = 0x18;
inline constexpr std::uint8_t kCtmt = 0x19;
inline constexpr std::uint8_t kIntM1 = 0x1A;
inline constexpr std::uint8_t kIntM2 = 0x1B;
inline constexpr std::uint8_t kIntS1 = 0x1E;
inline constexpr std::uint8_t kIntS2 = 0x1F;
inline constexpr std::uint8_t kMstMode = 0x2E;
inline constexpr std::uint8_t kStates = 0x30;
inline constexpr std::uint8_t kSctrl = 0x31;
inline constexpr std::uint8_t kSctrlR = 0x33;
// port chip
inline constexpr std::uint8_t kZ1Low = 0x80;
inline constexpr std::uint8_t kZ1High = 0x84;
inline constexpr std::uint8_t kZ2Low = 0x88;
inline constexpr std::uint8_t kZ2High = 0x8C;
inline constexpr std::uint8_t kIncF1 = 0xA8;
inline constexpr std::uint8_t kFifoW = 0xAC;
inline constexpr std::uint8_t kF1 = 0xB0;
inline constexpr std::uint8_t kF2 = 0xB4;
inline constexpr std::uint8_t kIncF2 = 0xB8;
inline constexpr std::uint8_t kFifoR = 0xBC;

inline constexpr std::uint8_t kLoop = 0x80;      // CONNECT2
inline constexpr std::uint8_t kReset = 0x08;     // CIRM
inline constexpr std::uint8_t kFifoReset = 0x80; // FIFO_SEL
inline constexpr std::uint8_t kTimerOn = 0x80;   // CTMT
inline constexpr std::uint8_t kS1Timer = 0x80;
inline constexpr std::uint8_t kS1State = 0x40;
inline constexpr std::uint8_t kS2Phase = 0x01;
inline constexpr std::uint8_t kM2Phase = 0x01;
inline constexpr std::uint8_t kM2Output = 0x08;
inline constexpr std::uint8_t kStatesAct = 0x40;
inline constexpr std::uint8_t kStatesActivate = 0x20;

inline constexpr std::uint8_t kPciChipId = 0x30;
inline constexpr std::uint8_t kPortChipId = 0x90;
inline constexpr std::uint32_t kPciRegisterBytes = 256;
inline constexpr std::uint32_t kPciConfigWindow = 0x80;
inline constexpr std::uint32_t kWindowBytes = 0x8000;
inline constexpr std::uint32_t kReceiveHalf = 0x4000;

inline constexpr std::uint8_t kStatusGood = 0x00;
inline constexpr std::uint8_t kStatusBadFcs = 0x01;
inline constexpr std::uint8_t kStatusAborted = 0x02;
inline constexpr std::uint8_t kStatusOverrun = 0x04;

enum class Channel : std::uint8_t { B1 = 0, B2 = 1, D = 2 };
enum class Way : std::uint8_t { Transmit = 0, Receive = 1 };

// Where a FIFO lies in the window and how its counters run.
struct FifoLayout {
    std::uint32_t data;   // from the window's start
    std::uint32_t f1;     // F1, F2 follows
    std::uint32_t ztable; // entry of F at ztable + 4 * (F - f_base)
    std::uint16_t size;
    std::uint16_t z_start;
    std::uint16_t z_end;
    std::uint8_t f_base;
    std::uint8_t f_modulus;
    std::uint8_t interrupt;
    std::uint8_t select;
};
const FifoLayout& fifo_layout(Channel channel, Way way);

// Where the chip's FIFOs live: the host's memory window (by bus-master
// access) or the chip's own memory. A space that cannot be reached (no
// window yet) reads nothing and takes nothing.
class FifoSpace {
  public:
    virtual ~FifoSpace() = default;
    virtual bool usable() const = 0;
    virtual void read(std::uint32_t offset, std::span<std::uint8_t> out) = 0;
    virtual void write(std::uint32_t offset, std::span<const std::uint8_t> bytes) = 0;
};

enum class ChipKind : std::uint8_t { Pci, Port };

// The chip without its bus glue: registers, FIFO engine, layer 1, B
// channels, interrupt output.
class HfcChip : public LineTerminal {
  public:
    HfcChip(kernel::Kernel& kernel, hal::Hal& hal, ChipKind kind, std::string device,
            std::optional<unsigned> irq, FaultPlan* faults, FifoSpace& space);
    ~HfcChip() override;

    RegisterMap& registers() { return map_; }
    IrqLine& irq() { return irq_; }
    LineSocket& socket() { return socket_; }
    const std::string& device() const { return device_; }
    std::uint8_t state() const;
    bool in_reset() const { return in_reset_; }
    // The FIFO space became usable (the PCI window was set up): the chip
    // initialises its counters there once after each reset.
    void space_changed();
    // A register access by number, and what follows it for the line.
    std::uint32_t read(std::uint32_t number);
    void write(std::uint32_t number, std::uint32_t value);
    void remove();

    // Counters of a FIFO as the chip sees them (tests).
    std::uint8_t f1(Channel channel, Way way);
    std::uint8_t f2(Channel channel, Way way);
    std::uint16_t z1(Channel channel, Way way, std::uint8_t f);
    std::uint16_t z2(Channel channel, Way way, std::uint8_t f);

    // LineTerminal
    void on_layer1(TerminalState state) override;
    void on_d_frame(std::span<const std::uint8_t> frame, FrameCheck check) override;
    void on_b_block(BChannel channel, std::span<const std::uint8_t> octets) override;

  private:
    struct BPath {
        std::unique_ptr<hdlc::Encoder> encoder;
        std::unique_ptr<hdlc::Decoder> decoder;
        Octets frame; // octets of the frame the decoder is receiving
        bool transparent = false;
        bool inverted = false;
        std::array<std::uint8_t, kBOctetsPerBlock> looped{};
    };

    // counters in the space
    std::uint8_t get_f(const FifoLayout& fifo, int which);
    void set_f(const FifoLayout& fifo, int which, std::uint8_t f);
    std::uint16_t get_z(const FifoLayout& fifo, std::uint8_t f, int which);
    void set_z(const FifoLayout& fifo, std::uint8_t f, int which, std::uint16_t z);
    std::uint8_t next_f(const FifoLayout& fifo, std::uint8_t f) const;
    std::uint16_t step_z(const FifoLayout& fifo, std::uint16_t z, std::size_t n) const;
    std::size_t distance(const FifoLayout& fifo, std::uint16_t from, std::uint16_t to) const;
    void copy_out(const FifoLayout& fifo, std::uint16_t z, std::span<std::uint8_t> out);
    void copy_in(const FifoLayout& fifo, std::uint16_t z, std::span<const std::uint8_t> bytes);
    void init_fifos();
    void init_fifo(const FifoLayout& fifo);

    bool served(Channel channel, Way way) const;
    // Data moves through the FIFO: noted (chip.setup.fifo) when the PCI
    // chip has not initialised it since its reset.
    void check_initialised(const FifoLayout& fifo);
    void cause(std::uint8_t s1_bits);
    void update_irq();
    void reset_chip();
    void configure_b();
    void tick();
    void phase();
    void states_command(std::uint32_t value);

    // the FIFO engine
    std::optional<Octets> take_frame(Channel channel);
    void receive_frame(Channel channel, Octets frame, std::uint8_t status);
    void b_transmit(std::size_t c, std::span<std::uint8_t> out);
    void b_receive(std::size_t c, std::span<const std::uint8_t> in);
    void b_block(std::size_t c, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
    void d_transmit();

    // the port chip's FIFO registers
    const FifoLayout& selected() const;
    std::uint32_t fifo_counter(std::uint8_t number);
    void fifo_write(std::uint8_t octet);
    std::uint8_t fifo_read();
    void inc_f1();
    void inc_f2();
    bool transparent(const FifoLayout& fifo) const;
    std::uint16_t write_position(const FifoLayout& fifo);
    std::uint16_t read_position(const FifoLayout& fifo);

    hal::Hal& hal_;
    ChipKind kind_;
    std::string device_;
    ChipFaults faults_;
    IrqLine irq_;
    RegisterMap map_;
    FifoSpace& space_;
    LineSocket socket_{*this};
    HardwareTimer clock_;
    HardwareTimer phase_;
    HardwareTimer loss_;
    std::int64_t loss_duration_ = 0;
    std::array<BPath, kBChannels> b_;
    TerminalState line_state_ = TerminalState::F3;
    bool in_reset_ = false;
    bool fifos_ready_ = false;
    // PCI chip: the FIFOs initialised since the reset, by FIFO_SEL number,
    // and those noted as served without it.
    std::array<bool, 6> initialised_{};
    std::array<bool, 6> uninitialised_noted_{};
    unsigned timer_ms_ = 0;
    // The port chip's octets written into the open frame of each transmit
    // FIFO, and read from the frame of each receive FIFO, by FIFO_SEL.
    std::array<std::size_t, 6> written_{};
    std::array<std::size_t, 6> read_{};
    RegisterId s1_, s2_, m1_, m2_, en_, ctmt_, sctrl_e_, sctrl_, sctrl_r_, connect2_, sel_, cirm_;
};

// ---- the HFC-S PCI board

struct HfcPciConfig {
    std::string device;
    std::uint64_t memory_base = 0;
    std::optional<unsigned> irq;
    std::uint16_t command = 0; // the command register as the BIOS left it
};

// Throws std::invalid_argument without a 256-byte memory BAR.
HfcPciConfig hfc_pci_config(const machine_desc::Device& device);

class HfcPciBoard : public Board, public FifoSpace {
  public:
    HfcPciBoard(kernel::Kernel& kernel, hal::Hal& hal, HfcPciConfig config, FaultPlan* faults);
    ~HfcPciBoard() override;

    HfcChip& chip() { return *chip_; }
    void plug(Line& line) { chip_->socket().plug(line); }
    void remove();
    // The window's address as configuration offset 0x80 holds it, and
    // whether the chip may master the bus.
    std::uint32_t window() const { return window_; }
    bool bus_master() const { return (command_ & 0x04) != 0; }

    // Board
    void on_config_write(std::uint32_t offset, std::span<const std::uint8_t> bytes) override;

    // FifoSpace
    bool usable() const override;
    void read(std::uint32_t offset, std::span<std::uint8_t> out) override;
    void write(std::uint32_t offset, std::span<const std::uint8_t> bytes) override;

  private:
    struct Registers : hal::BusTarget {
        explicit Registers(HfcPciBoard& board) : board(board) {}
        std::uint32_t bus_read(std::uint32_t offset, hal::Width width) override;
        void bus_write(std::uint32_t offset, hal::Width width, std::uint32_t value) override;
        HfcPciBoard& board;
    };

    hal::Hal& hal_;
    HfcPciConfig config_;
    std::uint16_t command_;
    std::uint32_t window_ = 0;
    Registers registers_{*this};
    std::unique_ptr<HfcChip> chip_;
};

// ---- the PC-card board with the port chip

struct HfcPortConfig {
    std::string device;
    std::uint64_t port_base = 0;
    std::optional<unsigned> irq;
};

// Throws std::invalid_argument without a port range of two ports or more.
HfcPortConfig hfc_port_config(const machine_desc::Device& device);

class HfcPortBoard : public Board, public FifoSpace, public hal::BusTarget {
  public:
    HfcPortBoard(kernel::Kernel& kernel, hal::Hal& hal, HfcPortConfig config, FaultPlan* faults);
    ~HfcPortBoard() override;

    HfcChip& chip() { return *chip_; }
    void plug(Line& line) { chip_->socket().plug(line); }
    void remove();

    // FifoSpace: the chip's own FIFO memory
    bool usable() const override { return true; }
    void read(std::uint32_t offset, std::span<std::uint8_t> out) override;
    void write(std::uint32_t offset, std::span<const std::uint8_t> bytes) override;

    // hal::BusTarget: the data port at 0, the index port at 1
    std::uint32_t bus_read(std::uint32_t offset, hal::Width width) override;
    void bus_write(std::uint32_t offset, hal::Width width, std::uint32_t value) override;

  private:
    hal::Hal& hal_;
    HfcPortConfig config_;
    std::vector<std::uint8_t> memory_;
    std::uint8_t index_ = 0;
    bool removed_ = false;
    std::unique_ptr<HfcChip> chip_;
};

std::unique_ptr<Board> make_hfc_pci_board(BoardContext& context,
                                          const machine_desc::Device& device);
std::unique_ptr<Board> make_hfc_port_board(BoardContext& context,
                                           const machine_desc::Device& device);

} // namespace orva::models::chips::hfc
