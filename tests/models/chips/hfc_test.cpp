// The HFC-S PCI and the port HFC driven as their drivers drive them: the
// PCI chip through its mapped registers and the FIFO window in a DMA
// common buffer (the host reads and writes the window through the buffer,
// the chip only by bus-master access to its physical address), the port
// chip through its index and data ports. Activation from either end, D
// frames and B-channel HDLC and transparent data each way, the F and Z
// counters at every edge (wrap, full, over-run, bad frames), counters
// the host spoiled, and every fault site.
#include "orva/models/chips/hfc.h"
#include "orva/pc/machine.h"

#include "chip_test_support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <numeric>
#include <string>
#include <vector>

namespace orva::models::chips::hfc {
namespace {

using chips::test_support::contains;
using chips::test_support::hdlc_frames;
using chips::test_support::pattern;

constexpr std::uint64_t kMemory = 0xE000'0000;
constexpr std::uint64_t kPorts = 0x340;
constexpr unsigned kIrq = 10;
constexpr std::size_t kBlock = 128; // transparent block and the HDLC frame limit's slack
// In the receive FIFO three more octets follow the data, the last of them the status, so the hosts
// accept a length of up to 267.
constexpr std::size_t kMaxFrame = 264;

const char* kind_name(ChipKind kind) {
    return kind == ChipKind::Pci ? "HFC-S PCI" : "port HFC";
}

// A driver of the chip in miniature: the set-up, the FIFO reads and writes
// of the chip's family (the window or the FIFO registers), and an
// interrupt routine that serves the channels.
struct Host {
    virtual ~Host() = default;
    virtual std::uint8_t rd(std::uint8_t reg) = 0;
    virtual void wr(std::uint8_t reg, std::uint8_t value) = 0;
    // Writes a whole frame (HDLC) or a block (transparent): its length, or
    // 0 when it does not fit.
    virtual std::size_t write_fifo(Channel channel, std::span<const std::uint8_t> data) = 0;
    // Reads one frame or one block: its length, 0 for none; `bad` for a
    // bad frame, consumed and not delivered.
    virtual std::size_t read_fifo(Channel channel, Octets& into, bool& bad) = 0;
    // Does nothing unless overridden: the PCI host has to turn on a B channel's FIFOs, the port
    // host has not.
    virtual void connect_fifos(Channel) {}

    // Indexed by Channel, with D at 2. The D entry stays false, since activate_b is for channels 0
    // and 1.
    std::array<bool, 3> transparent{false, false, false};
    // D is served from the start, a B channel once activate_b has run. The interrupt routine skips
    // the others.
    std::array<bool, 3> active{false, false, true};
    // The interrupt mask as it should stand between interrupts. service() sets the register to 0
    // and restores it from here, so a lasting change to kIntM1 must be made here too.
    std::uint8_t m1 = 0;
    std::vector<std::uint8_t> states;
    std::array<std::vector<Octets>, 3> frames;
    std::array<std::size_t, 3> bad{0, 0, 0};
    std::array<Octets, 2> stream_in;
    // HDLC frames still waiting for room in the transmit FIFO, oldest first.
    std::array<std::deque<Octets>, 3> out;
    // Transparent octets not yet written. They are taken out in blocks by transmit().
    std::array<std::deque<std::uint8_t>, 2> stream_out;
    std::uint8_t s1_seen = 0;
    int unclaimed = 0;
    bool receive = true; // the host reads its receive FIFOs
    bool initialise_fifos = true;

    static std::size_t index(Channel channel) { return static_cast<std::size_t>(channel); }

    // Resets the chip, sets its registers with interrupts masked, initialises the FIFOs, reads
    // away old events and enables the output last, so no interrupt comes from a half-configured
    // chip.
    void init() {
        wr(kCirm, kReset);
        wr(kCirm, 0x00);
        // The 0x30 for kFifoEn turns on the D FIFOs alone. connect_fifos adds 0x03 for B1 or 0x0C
        // for B2 later.
        const std::uint8_t list[][2] = {
            {kSctrl, 0},      {0x32, 0},   {kSctrlR, 0}, {0x34, 0x0F},    {0x37, 0x0D},
            {kMstMode, 0x01}, {0x2D, 0},   {0x2F, 0},    {kFifoEn, 0x30}, {kSctrlE, 0x04},
            {kCtmt, 0},       {kIntM1, 0}, {kIntM2, 0}};
        for (const auto& [reg, value] : list) {
            wr(reg, value);
        }
        if (initialise_fifos) {
            // The PCI chip initialises the FIFOs that are off at a phase.
            wr(kFifoEn, 0x00);
            wr(kIntM2, kM2Phase);
            // The interrupt output is still off, so the phase is waited for by letting 200
            // microseconds pass and not by an interrupt.
            kernel::Kernel::current().run_for(200 * kernel::kUnitsPerMicrosecond);
            wr(kIntM2, 0);
            wr(kFifoEn, 0x30);
        }
        // Reading the status registers clears them, so events from the set-up do not interrupt
        // once the masks open.
        rd(kIntS1);
        rd(kIntS2);
        m1 = 0x64; // state change and the D FIFOs
        wr(kIntM1, m1);
        wr(kIntM2, kM2Output);
    }

    void activate_b(int c, bool transparent_mode) {
        const auto b = static_cast<std::uint8_t>(1 << c);
        transparent[c] = transparent_mode;
        active[c] = true;
        const std::uint8_t ctmt = rd(kCtmt);
        // Changes this channel's bit and keeps the other's: one B channel can run transparent
        // while the other runs HDLC.
        wr(kCtmt, transparent_mode ? ctmt | b : ctmt & ~b);
        wr(kSctrl, rd(kSctrl) | b);
        wr(kSctrlR, rd(kSctrlR) | b);
        // Adds the channel's two FIFO interrupts to the mask: 0x64 becomes 0x6D with B1 and 0x7F
        // with both.
        m1 |= c == 0 ? 0x09 : 0x12;
        wr(kIntM1, m1);
        connect_fifos(static_cast<Channel>(c));
        // send() just queues transparent data. This first block of idle starts the transmit
        // interrupts that later fetch it.
        if (transparent_mode) {
            const Octets idle(kBlock, kBIdle);
            write_fifo(static_cast<Channel>(c), idle);
        }
    }

    void send(Channel channel, Octets frame) {
        const std::size_t c = index(channel);
        // The test for c < 2 comes first in spirit as well as in order: the stream arrays have two
        // entries, and D would index past them.
        if (c < 2 && transparent[c]) {
            stream_out[c].insert(stream_out[c].end(), frame.begin(), frame.end());
            return;
        }
        out[c].push_back(std::move(frame));
        transmit(channel);
    }

    void transmit(Channel channel) {
        const std::size_t c = index(channel);
        if (c < 2 && transparent[c]) {
            // A block has its full length whatever is queued: 50 octets go out followed by 78 of
            // idle, so the stream on the line does not break off.
            Octets block(kBlock, kBIdle);
            for (std::uint8_t& octet : block) {
                if (!stream_out[c].empty()) {
                    octet = stream_out[c].front();
                    stream_out[c].pop_front();
                }
            }
            write_fifo(channel, block);
            return;
        }
        // A frame leaves the queue once the FIFO has taken it. One that does not fit stays at the
        // front for the next transmit interrupt, which keeps the order.
        while (!out[c].empty() && write_fifo(channel, out[c].front()) != 0) {
            out[c].pop_front();
        }
    }

    // Reads HDLC frames until the FIFO has none left, since one interrupt may stand for several
    // frames.
    void drain(Channel channel) {
        const std::size_t c = index(channel);
        for (;;) {
            Octets data;
            bool was_bad = false;
            const std::size_t n = read_fifo(channel, data, was_bad);
            if (was_bad) {
                ++bad[c];
            } else if (n != 0) {
                if (c < 2 && transparent[c]) {
                    stream_in[c].insert(stream_in[c].end(), data.begin(), data.end());
                } else {
                    frames[c].push_back(std::move(data));
                }
            }
            // A bad frame also returns 0 but has been consumed, so the loop goes on after it. A
            // transparent channel gives one block per call.
            if ((n == 0 && !was_bad) || (c < 2 && transparent[c])) {
                return;
            }
        }
    }

    static BOOLEAN isr(PKINTERRUPT, PVOID context) {
        // The context is the host itself, so the interrupt must be disconnected before the host is
        // destroyed, as make() does.
        return static_cast<Host*>(context)->service();
    }

    BOOLEAN service() {
        const std::uint8_t s2 = rd(kIntS2);
        const std::uint8_t s1 = rd(kIntS1);
        // With no event in either register the interrupt is not this board's. Returning FALSE
        // tells the kernel so, and the count lets tests see spurious interrupts.
        if (s1 == 0 && s2 == 0) {
            ++unclaimed;
            return FALSE;
        }
        s1_seen |= s1;
        // With the mask at 0 the line is released. An event that arrives meanwhile raises it again
        // when m1 is restored below, which gives a latched interrupt the new edge it needs.
        wr(kIntM1, 0);
        if (s1 & kS1State) {
            states.push_back(rd(kStates) & 0x0F);
        }
        for (Channel channel : {Channel::B2, Channel::B1, Channel::D}) {
            if (!active[index(channel)]) {
                continue;
            }
            // With receive off the frames stay in the FIFO although their interrupt has been
            // taken. A test must then call drain() itself.
            if ((s1 & fifo_layout(channel, Way::Receive).interrupt) && receive) {
                drain(channel);
            }
            if (s1 & fifo_layout(channel, Way::Transmit).interrupt) {
                transmit(channel);
            }
        }
        wr(kIntM1, m1);
        return TRUE;
    }

    // The length found between Z2 and Z1 of a receive frame, the end
    // included, as both families count it.
    static std::size_t found(const FifoLayout& fifo, std::uint16_t z1, std::uint16_t z2) {
        // Z1 is the last octet and counts. From 10 to 14 makes 5; with counters from 0 to 511,
        // from 510 to 1 makes 2 + 2 = 4. Equal counters would give more than the FIFO holds, so
        // callers deal with them first.
        return z1 > z2 ? z1 - z2 + 1u : (z1 - fifo.z_start + 1u) + (fifo.z_end - z2 + 1u);
    }
    static std::uint16_t step(const FifoLayout& fifo, std::uint16_t z, std::size_t n) {
        // Moves a counter on by n octets with the wrap: from 510, four steps in a FIFO of 0 to 511
        // lead to 2.
        return static_cast<std::uint16_t>((z - fifo.z_start + n) % fifo.size + fifo.z_start);
    }
    static std::uint8_t next(const FifoLayout& fifo, std::uint8_t f) {
        // The next frame slot, with the wrap: on D, whose slots run from 16 to 31, 31 is followed
        // by 16 and 16 by 17.
        return static_cast<std::uint8_t>((f + 1) % fifo.f_modulus + fifo.f_base);
    }
};

// The HFC-S PCI's driver side: the window in the common buffer.
struct PciHost : Host {
    volatile std::uint8_t* regs = nullptr;
    // The start of the 32 KB window inside the common buffer. set_up_window sets it, and the FIFO
    // calls need it.
    std::uint8_t* window = nullptr;

    // Registers lie four bytes apart in the mapping: register 0x34 is at offset 0xD0.
    std::uint8_t rd(std::uint8_t reg) override { return READ_REGISTER_UCHAR(regs + 4 * reg); }
    void wr(std::uint8_t reg, std::uint8_t value) override {
        WRITE_REGISTER_UCHAR(regs + 4 * reg, value);
    }
    void connect_fifos(Channel channel) override {
        wr(kFifoEn, rd(kFifoEn) | (channel == Channel::B1 ? 0x03 : 0x0C));
    }

    // F1 and F2 are neighbouring octets; which is 0 for F1 and 1 for F2.
    std::uint8_t& f(const FifoLayout& fifo, int which) { return window[fifo.f1 + which]; }
    // Each frame slot has a pair of 16-bit counters, Z1 then Z2. For slot 31 of a FIFO that starts
    // at slot 16, Z2 is 4 * 15 + 2 = 62 octets into the table.
    std::uint16_t z(const FifoLayout& fifo, std::uint8_t fv, int which) {
        std::uint16_t v = 0;
        std::memcpy(&v, window + fifo.ztable + 4 * (fv - fifo.f_base) + 2 * which, 2);
        return v;
    }
    void set_z(const FifoLayout& fifo, std::uint8_t fv, int which, std::uint16_t v) {
        std::memcpy(window + fifo.ztable + 4 * (fv - fifo.f_base) + 2 * which, &v, 2);
    }
    void copy(const FifoLayout& fifo, std::uint16_t at, std::uint8_t* to, const std::uint8_t* from,
              std::size_t n, bool into_fifo) {
        for (std::size_t i = 0; i < n; ++i) {
            // The position is wrapped octet by octet, so a frame may run over the end of the FIFO.
            // Just one of to and from is used, and callers pass null for the other.
            std::uint8_t* cell = window + fifo.data + (at - fifo.z_start + i) % fifo.size;
            into_fifo ? (void)(*cell = from[i]) : (void)(to[i] = *cell);
        }
    }

    std::size_t write_fifo(Channel channel, std::span<const std::uint8_t> data) override {
        const FifoLayout& fifo = fifo_layout(channel, Way::Transmit);
        const bool hdlc = !(channel != Channel::D && transparent[index(channel)]);
        const std::uint8_t f1 = f(fifo, 0);
        const std::uint8_t f2 = f(fifo, 1);
        // In HDLC the frame's end opens the next slot; transparent data stays in the current slot
        // and just moves Z1.
        const std::uint8_t nf = hdlc ? next(fifo, f1) : f1;
        // One slot stays unused, as F1 equal to F2 means empty: the 16 slots of D hold 15 frames.
        if (hdlc && nf == f2) {
            return 0;
        }
        const std::uint16_t z1 = z(fifo, f1, 0);
        // Z2 is taken from the oldest queued frame, so the room below allows for everything the
        // chip has yet to send.
        const std::uint16_t z2 = z(fifo, f2, 1);
        const std::size_t room = z1 < z2 ? z2 - z1 : fifo.size - (z1 - z2);
        // Filling the last octet would make Z1 equal to Z2, which reads as empty. A FIFO of 512
        // therefore takes 511 at most.
        if (room <= data.size()) { // one octet stays free
            return 0;
        }
        copy(fifo, z1, nullptr, data.data(), data.size(), true);
        // Z1 of the new slot is both the end of this frame and the start of the next one.
        set_z(fifo, nf, 0, step(fifo, z1, data.size()));
        if (hdlc) {
            // Moving F1 hands the frame to the chip, so it comes after the data and Z1 are in
            // place.
            f(fifo, 0) = nf;
        }
        return data.size();
    }

    std::size_t read_fifo(Channel channel, Octets& into, bool& was_bad) override {
        const FifoLayout& fifo = fifo_layout(channel, Way::Receive);
        const bool hdlc = !(channel != Channel::D && transparent[index(channel)]);
        const std::uint8_t f1 = f(fifo, 0);
        const std::uint8_t f2 = f(fifo, 1);
        if (hdlc && f1 == f2) {
            return 0;
        }
        // Both counters come from slot F2, the oldest frame, even when later ones are waiting.
        const std::uint16_t z1 = z(fifo, f2, 0);
        const std::uint16_t z2 = z(fifo, f2, 1);
        // Equal counters mean no data. In HDLC the slot is still given back, or the same empty
        // slot would block the frames behind it.
        if (z1 == z2) {
            if (hdlc) {
                f(fifo, 1) = next(fifo, f2);
            }
            return 0;
        }
        const std::size_t length = found(fifo, z1, z2);
        if (!hdlc) {
            // Transparent data is taken in whole blocks; a shorter rest stays for a later call.
            if (length < kBlock) {
                return 0;
            }
            into.resize(kBlock);
            copy(fifo, z2, into.data(), nullptr, kBlock, false);
            set_z(fifo, f2, 1, step(fifo, z2, kBlock));
            return kBlock;
        }
        std::uint8_t status = 0;
        // The status is the last octet of the frame, at Z1, and is read first because it decides
        // whether the data is copied at all.
        copy(fifo, step(fifo, z2, length - 1), &status, nullptr, 1, false);
        // Good means a status of 0 and a length from 4 to 267, that is 1 to 264 octets of data.
        was_bad = length <= 3 || length > kMaxFrame + 3 || status != 0;
        if (!was_bad) {
            into.resize(length - 3);
            copy(fifo, z2, into.data(), nullptr, length - 3, false);
        }
        set_z(fifo, f2, 1, z1);
        // The next frame starts one octet after this one's end. Its Z2 is written before F2 moves
        // there, so the slot is complete when it becomes current. Bad frames pass here too and are
        // thereby consumed.
        set_z(fifo, next(fifo, f2), 1, step(fifo, z1, 1));
        f(fifo, 1) = next(fifo, f2);
        return was_bad ? 0 : into.size();
    }
};

// The port HFC's driver side: the FIFO registers.
struct PortHost : Host {
    std::uint8_t rd(std::uint8_t reg) override {
        // The index port at kPorts + 1 selects the register that the data port at kPorts then
        // gives access to.
        chips::test_support::out(kPorts + 1, reg);
        return chips::test_support::in(kPorts);
    }
    void wr(std::uint8_t reg, std::uint8_t value) override {
        chips::test_support::out(kPorts + 1, reg);
        chips::test_support::out(kPorts, value);
    }
    struct Counters {
        std::uint16_t z1, z2;
        std::uint8_t f1, f2;
    };
    Counters counters(const FifoLayout& fifo) {
        // The high registers read ones above the counter. A FIFO of 512 octets has 9 counter bits,
        // so a high octet of 0xFF with a low one of 0xFF gives 0x1FF and not 0xFFFF.
        const std::uint8_t mask = fifo.size == 512 ? 0x01 : 0x1F;
        Counters c{};
        c.z1 = static_cast<std::uint16_t>((rd(kZ1High) & mask) << 8 | rd(kZ1Low));
        c.z2 = static_cast<std::uint16_t>((rd(kZ2High) & mask) << 8 | rd(kZ2Low));
        c.f1 = rd(kF1);
        c.f2 = rd(kF2);
        return c;
    }

    std::size_t write_fifo(Channel channel, std::span<const std::uint8_t> data) override {
        const FifoLayout& fifo = fifo_layout(channel, Way::Transmit);
        const bool hdlc = !(channel != Channel::D && transparent[index(channel)]);
        // The counter and data registers show the selected FIFO, so this has to come before
        // counters() and before the data.
        wr(kFifoSel, fifo.select);
        const Counters c = counters(fifo);
        const std::uint8_t f_max = fifo.f_base + fifo.f_modulus - 1;
        if (hdlc) {
            // Counts the queued frames across the wrap: on D, F1 = 17 and F2 = 30 give 1 + 2 = 3,
            // the slots 30, 31 and 16.
            const std::size_t frames =
                c.f1 >= c.f2 ? c.f1 - c.f2 : (c.f1 - fifo.f_base) + (f_max - c.f2 + 1u);
            if (frames >= static_cast<std::size_t>(f_max - fifo.f_base)) {
                return 0;
            }
        }
        // What is queued runs from Z2 (the oldest frame's next octet) to Z1.
        const std::size_t queued =
            c.z1 >= c.z2 ? c.z1 - c.z2 : (c.z1 - fifo.z_start) + (fifo.z_end - c.z2 + 1u);
        // The same rule as in the window: one octet stays free, since a full FIFO would look
        // empty.
        if (fifo.size - queued <= data.size()) {
            return 0;
        }
        // The FIFO register is selected once, and each write to the data port then goes to the
        // next octet. The chip moves Z1 itself.
        chips::test_support::out(kPorts + 1, kFifoW);
        for (std::uint8_t octet : data) {
            chips::test_support::out(kPorts, octet);
        }
        if (hdlc) {
            // Here the read is the action: it moves F1 on and so ends the frame. The value does
            // not matter.
            rd(kIncF1);
        }
        return data.size();
    }

    std::size_t read_fifo(Channel channel, Octets& into, bool& was_bad) override {
        const FifoLayout& fifo = fifo_layout(channel, Way::Receive);
        const bool hdlc = !(channel != Channel::D && transparent[index(channel)]);
        wr(kFifoSel, fifo.select);
        const Counters c = counters(fifo);
        if (hdlc && c.f1 == c.f2) {
            return 0;
        }
        if (c.z1 == c.z2) {
            if (hdlc) {
                rd(kIncF2);
            }
            return 0;
        }
        const std::size_t length = found(fifo, c.z1, c.z2);
        // The subtraction is limited to the length itself, so a frame of fewer than three octets
        // gives 0 and does not wrap below zero.
        const std::size_t n = hdlc ? length - std::min<std::size_t>(length, 3) : kBlock;
        if (!hdlc && length < kBlock) {
            return 0;
        }
        was_bad = hdlc && (length <= 3 || length > kMaxFrame + 3);
        chips::test_support::out(kPorts + 1, kFifoR);
        // The chip moves Z2 as octets are read. A frame of bad length is therefore read out in
        // full and then thrown away, or the next frame would start in its remains.
        Octets data(was_bad ? length : n);
        for (std::uint8_t& octet : data) {
            octet = chips::test_support::in(kPorts);
        }
        if (hdlc && !was_bad) {
            std::uint8_t status = 0;
            // Three octets follow the data and the last one read is the status. Unlike in the
            // window, it cannot be seen before the data has been read.
            for (int i = 0; i < 3; ++i) {
                status = chips::test_support::in(kPorts);
            }
            was_bad = status != 0;
        }
        if (hdlc) {
            // F2 moves on after the frame's octets are out, for good and bad frames alike.
            rd(kIncF2);
        }
        if (was_bad) {
            return 0;
        }
        into = std::move(data);
        return into.size();
    }
};

struct HfcTest : chips::test_support::ChipFixture {
    ChipKind kind = ChipKind::Pci;
    std::unique_ptr<HfcPciBoard> pci;
    std::unique_ptr<HfcPortBoard> port;
    std::unique_ptr<Host> host;
    PDMA_ADAPTER adapter = nullptr;
    PVOID buffer = nullptr;
    PHYSICAL_ADDRESS physical{};
    void* mapping = nullptr;
    static constexpr ULONG kBuffer = 0x10000;

    // The interrupt goes first, as its routine uses the host. The adapter goes last, as freeing
    // the window needs it.
    void TearDown() override {
        disconnect();
        free_window();
        if (mapping != nullptr) {
            MmUnmapIoSpace(mapping, kPciRegisterBytes);
        }
        pci.reset();
        port.reset();
        // After a bug check the adapter is not given back, because the simulated machine has
        // stopped.
        if (adapter != nullptr && !kernel.crashed()) {
            adapter->DmaOperations->PutDmaAdapter(adapter);
        }
    }
    HfcChip& chip() { return kind == ChipKind::Pci ? pci->chip() : port->chip(); }

    void config_write(std::uint32_t offset, std::uint32_t value) {
        // Configuration space is little-endian: 0x0007 goes out as 07 00 00 00.
        const std::array<std::uint8_t, 4> bytes{
            static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        pci->on_config_write(offset, bytes);
    }
    void free_window() {
        // Clearing the pointer makes a second call harmless: a test may free the window itself,
        // and TearDown calls this again.
        if (buffer != nullptr) {
            adapter->DmaOperations->FreeCommonBuffer(adapter, kBuffer, physical, buffer, FALSE);
            buffer = nullptr;
        }
    }

    // The window set up as the driver does: a 64 KB buffer, the window at
    // its first 32 KB boundary, its address at configuration offset 0x80,
    // bus mastering on.
    // Each new buffer lies above the last, 0x9000 past a 64 KB boundary:
    // the window starts 0x7000 into it.
    std::uint64_t next_buffer = 0x0123'9000;
    void set_up_window() {
        DEVICE_DESCRIPTION d{};
        d.Version = DEVICE_DESCRIPTION_VERSION1;
        d.Master = TRUE;
        d.Dma32BitAddresses = TRUE;
        d.InterfaceType = PCIBus;
        d.MaximumLength = 1920;
        ULONG map_registers = 0;
        // The adapter is made once per test and kept when make() builds another board.
        if (adapter == nullptr) {
            adapter = IoGetDmaAdapter(nullptr, &d, &map_registers);
        }
        ASSERT_NE(adapter, nullptr);
        hal.place_next_common_buffer(next_buffer);
        // The step is twice the buffer's size and leaves the low 16 bits at 0x9000, so the
        // alignment below comes out the same each time.
        next_buffer += 0x20000;
        buffer = adapter->DmaOperations->AllocateCommonBuffer(adapter, kBuffer, &physical, FALSE);
        ASSERT_NE(buffer, nullptr);
        std::memset(buffer, 0, kBuffer);
        const std::uint32_t c = static_cast<std::uint32_t>(physical.QuadPart) & 0xFFFF;
        // The distance to the next 32 KB boundary: for 0x9000 it is 0x10000 - 0x9000 = 0x7000. It
        // stays below 0x8000, so a 32 KB window fits into the 64 KB buffer wherever that lies.
        const std::uint32_t e = c == 0 || c == 0x8000 ? 0 : (c < 0x8000 ? 0x8000 : 0x10000) - c;
        static_cast<PciHost&>(*host).window = static_cast<std::uint8_t*>(buffer) + e;
        // The chip gets the window's address before the write below sets the bus master bit, so it
        // cannot start with an old one.
        config_write(0x80, static_cast<std::uint32_t>(physical.QuadPart) + e);
        config_write(0x04, 0x0007);
    }

    // Replaces board, host, line and window, so one test can run through several kinds. The
    // interrupt is disconnected first because its context is the old host.
    void make(ChipKind k, bool with_window = true) {
        disconnect();
        host.reset();
        free_window();
        pci.reset();
        port.reset();
        kind = k;
        // The fault rules made by add() and the counts kept by the HAL go by this name.
        device = kind == ChipKind::Pci ? "pci0" : "pccard0";
        new_line();
        if (kind == ChipKind::Pci) {
            pci = std::make_unique<HfcPciBoard>(kernel, hal,
                                                HfcPciConfig{device, kMemory, kIrq, 0x0003}, &plan);
            pci->plug(*line);
            auto h = std::make_unique<PciHost>();
            // The registers are mapped once. Later PCI boards sit at the same address and use the
            // mapping again.
            if (mapping == nullptr) {
                mapping = MmMapIoSpace(PHYSICAL_ADDRESS{.QuadPart = kMemory}, kPciRegisterBytes,
                                       MmNonCached);
            }
            h->regs = static_cast<volatile std::uint8_t*>(mapping);
            host = std::move(h);
            if (with_window) {
                set_up_window();
            }
        } else {
            port = std::make_unique<HfcPortBoard>(kernel, hal, HfcPortConfig{device, kPorts, kIrq},
                                                  &plan);
            port->plug(*line);
            host = std::make_unique<PortHost>();
        }
        // The PCI board holds its line until it is served, the port board signals by an edge.
        // Nothing comes in before init() has enabled the output.
        connect(&Host::isr, host.get(), kIrq, kind == ChipKind::Pci ? LevelSensitive : Latched);
    }

    void bring_up() {
        host->init();
        // The terminal starts the activation. 60 ms is enough for the network to reach G3 and the
        // chip state 7, the activated state.
        host->wr(kStates, kStatesAct | kStatesActivate);
        run_ms(60);
        ASSERT_EQ(line->network_state(), NetworkState::G3);
        ASSERT_EQ(chip().state(), 7);
    }
};

constexpr ChipKind kKinds[] = {ChipKind::Pci, ChipKind::Port};

// ------------------------------------------------------------------ set-up

TEST_F(HfcTest, ThePciChipInitialisesItsCountersInTheWindowOnlyByBusMastering) {
    make(ChipKind::Pci, false);
    EXPECT_EQ(host->rd(kChipId) & 0xF0, 0x30);
    ASSERT_NO_FATAL_FAILURE(set_up_window());
    auto& h = static_cast<PciHost&>(*host);
    EXPECT_EQ(h.window, static_cast<std::uint8_t*>(buffer) + 0x7000);
    for (Channel channel : {Channel::D, Channel::B1, Channel::B2}) {
        const FifoLayout& fifo = fifo_layout(channel, Way::Transmit);
        SCOPED_TRACE(fifo.select);
        // The buffer was filled with zeros, so these values can only have come from the chip
        // through its bus-master writes.
        EXPECT_EQ(h.f(fifo, 0), 31);
        EXPECT_EQ(h.f(fifo, 1), 31);
        EXPECT_EQ(h.z(fifo, 31, 0), fifo.z_end);
        EXPECT_EQ(h.z(fifo, 31, 1), fifo.z_end);
    }
    EXPECT_EQ(hal.count("chip.register"), 0u);
    // Reset puts the counters back once the window is there again.
    h.f(fifo_layout(Channel::D, Way::Transmit), 0) = 20;
    host->wr(kCirm, kReset);
    host->wr(kCirm, 0x00);
    EXPECT_EQ(h.f(fifo_layout(Channel::D, Way::Transmit), 0), 31);
}

// After a reset the PCI chip carries data only through FIFOs it has
// initialised (each off at a phase); one used without is noted once.
TEST_F(HfcTest, ThePciChipNotesAFifoUsedBeforeItsInitialisation) {
    for (const bool initialised : {true, false}) {
        SCOPED_TRACE(initialised ? "initialised" : "not initialised");
        make(ChipKind::Pci);
        host->initialise_fifos = initialised;
        // The HAL goes on counting through the loop, so the total is compared with its value
        // before this round.
        const std::size_t before = hal.count("chip.setup.fifo");
        bring_up();
        // Two frames use the FIFO twice, and still a single note is expected.
        for (int n = 0; n < 2; ++n) {
            line->send_from_network(pattern(20, 1));
            run_ms(50);
        }
        EXPECT_EQ(host->frames[2].size(), 2u);
        EXPECT_EQ(hal.count("chip.setup.fifo device=pci0 fifo=5"), initialised ? 0u : 1u);
        EXPECT_EQ(hal.count("chip.setup.fifo"), before + (initialised ? 0u : 1u));
    }
}

TEST_F(HfcTest, ThePortChipAnswersItsIdAndItsCountersThroughTheIndexPort) {
    make(ChipKind::Port);
    EXPECT_EQ(host->rd(kChipId) & 0xF0, 0x90);
    for (Channel channel : {Channel::D, Channel::B1}) {
        const FifoLayout& fifo = fifo_layout(channel, Way::Transmit);
        host->wr(kFifoSel, fifo.select);
        EXPECT_EQ(host->rd(kF1), 31);
        EXPECT_EQ(host->rd(kF2), 31);
        // The bits above the counter read as ones: the driver masks them.
        const std::uint8_t high = host->rd(kZ1High);
        // Or-ing in the counter bits of z_end changes nothing if they are set already. The next
        // check wants ones in the bits above them, 0xFE on D and 0xE0 on B1.
        EXPECT_EQ(high | (fifo.z_end >> 8), high);
        EXPECT_EQ(high & ~(channel == Channel::D ? 0x01 : 0x1F),
                  channel == Channel::D ? 0xFE : 0xE0);
        EXPECT_EQ(host->rd(kZ1Low), fifo.z_end & 0xFF);
    }
}

// The self test's interrupt: the timer, once the output is enabled; and
// the phase interrupt the set-up waits for.
TEST_F(HfcTest, TheTimerAndThePhaseInterruptReachTheLine) {
    for (ChipKind k : kKinds) {
        SCOPED_TRACE(kind_name(k));
        make(k);
        // Without its interrupt routine the host does not read the status, so the events stay for
        // the test to look at.
        disconnect();
        host->init();
        host->wr(kIntM2, 0);
        host->rd(kIntS1);
        host->wr(kIntM1, 0x80);
        host->wr(kCtmt, 0x88);
        run_ms(100);
        // The timer has run out by now, but the output is off: the event waits in the status
        // register and reaches the line as soon as kM2Output is set.
        EXPECT_FALSE(chip().irq().asserted());
        host->wr(kIntM2, kM2Output);
        EXPECT_TRUE(chip().irq().asserted());
        EXPECT_EQ(host->rd(kIntS1) & kS1Timer, kS1Timer);
        // The timer is masked and stopped and its event read away, so the phase event that follows
        // is the only one.
        host->wr(kIntM1, 0);
        host->wr(kCtmt, 0);
        host->rd(kIntS1);
        host->wr(kIntM2, kM2Output | kM2Phase);
        kernel.run_for(200 * kernel::kUnitsPerMicrosecond);
        EXPECT_EQ(host->rd(kIntS2), kS2Phase);
        host->wr(kIntM2, 0);
        EXPECT_FALSE(chip().irq().asserted());
    }
}

// ------------------------------------------------------------------ layer 1

TEST_F(HfcTest, ActivationFromEitherEndFollowsTheStateRegister) {
    for (ChipKind k : kKinds) {
        for (bool from_network : {false, true}) {
            SCOPED_TRACE(
                fmt::format("{} from the {}", kind_name(k), from_network ? "network" : "terminal"));
            make(k);
            host->init();
            if (from_network) {
                line->activate_from_network();
            } else {
                host->wr(kStates, kStatesAct | kStatesActivate);
            }
            run_ms(60);
            ASSERT_FALSE(host->states.empty());
            // The interrupt routine recorded these states, so the test covers the state change
            // interrupt as well as the state itself.
            EXPECT_EQ(host->states.back(), 7);
            EXPECT_EQ(peer.active, 1);
            line->deactivate_from_network();
            run_ms(10);
            EXPECT_EQ(host->states.back(), 3);
        }
    }
}

// ------------------------------------------------------------------ D channel

TEST_F(HfcTest, DFramesOfEveryLengthGoEachWayAcrossTheFifoWrap) {
    // The lengths add up to 1839 octets, over three times the 512 of the D FIFO, so the Z counters
    // wrap in both directions. The last ones are as long as kMaxFrame allows.
    const std::size_t lengths[] = {3, 4, 31, 64, 100, 127, 200, 255, 263, 264, 264, 264};
    for (ChipKind k : kKinds) {
        SCOPED_TRACE(kind_name(k));
        make(k);
        bring_up();
        std::vector<Octets> up;
        std::vector<Octets> down;
        for (std::size_t n : lengths) {
            up.push_back(pattern(n, static_cast<std::uint8_t>(n)));
            down.push_back(pattern(n, static_cast<std::uint8_t>(n + 3)));
            host->send(Channel::D, up.back());
            line->send_from_network(down.back());
            // At the D channel's 16 kbit/s 264 octets take 132 ms, so both frames are through
            // before the next pair is sent.
            run_ms(300);
        }
        EXPECT_EQ(peer.frames, up);
        EXPECT_EQ(host->frames[2], down);
        EXPECT_EQ(host->bad[2], 0u);
        // Shorter than the line carries, straight from the transceiver.
        host->frames[2].clear();
        for (std::size_t n : {1, 2}) {
            // With the three octets that follow the data these frames have lengths 4 and 5 in the
            // FIFO, just above the limit at which the hosts call a frame bad.
            chip().on_d_frame(pattern(n, 9), FrameCheck::Good);
        }
        run_ms(1);
        EXPECT_EQ(host->frames[2], (std::vector<Octets>{pattern(1, 9), pattern(2, 9)}));
    }
}

// A host that does not read: the receive FIFO keeps what fits and loses
// the rest whole; what it kept reads back intact. The slot limit is 15
// frames on D.
TEST_F(HfcTest, AFullReceiveFifoLosesWholeFramesAndKeepsTheOthers) {
    struct Case {
        std::size_t length;
        std::size_t kept;
    };
    // A frame of 100 takes 103 octets in the FIFO: four make 412, a fifth would need 515 of 512.
    // Frames of 3 take 6 each, so there the 15 slots run out first.
    const Case cases[] = {{100, 4}, {3, 15}};
    for (ChipKind k : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} frames of {}", kind_name(k), c.length));
            make(k);
            bring_up();
            host->receive = false;
            const std::size_t lost = hal.count("chip.hfc.lost");
            std::vector<Octets> sent;
            for (std::uint8_t i = 0; i < 20; ++i) {
                sent.push_back(pattern(c.length, i));
                line->send_from_network(sent.back());
            }
            // Twenty frames of 100 octets need about a second at 16 kbit/s, so by now the line has
            // delivered them all.
            run_ms(2000);
            EXPECT_EQ(hal.count("chip.hfc.lost") - lost, 20 - c.kept);
            host->receive = true;
            // The interrupts for these frames are long past, so the test reads the FIFO itself.
            host->drain(Channel::D);
            sent.resize(c.kept);
            EXPECT_EQ(host->frames[2], sent);
        }
    }
}

// A transmit FIFO with every slot taken refuses another frame; the chip
// sends the queued ones in order once the line is up.
TEST_F(HfcTest, AFullTransmitFifoRefusesTheNextFrame) {
    for (ChipKind k : kKinds) {
        SCOPED_TRACE(kind_name(k));
        make(k);
        // Layer 1 is left down, so nothing leaves the FIFO while it is being filled.
        host->init();
        std::vector<Octets> frames;
        std::size_t refused = 0;
        for (std::uint8_t i = 0; i < 16; ++i) {
            frames.push_back(pattern(10, i));
            refused += host->write_fifo(Channel::D, frames.back()) == 0;
        }
        EXPECT_EQ(refused, 1u);
        // Room is the other limit: 512 octets in all.
        frames.resize(15);
        host->wr(kStates, kStatesAct | kStatesActivate);
        run_ms(500);
        EXPECT_EQ(peer.frames, frames);
        // The FIFO is empty again, yet 512 octets do not fit because one must stay free; the 508
        // after it do.
        EXPECT_EQ(host->write_fifo(Channel::D, Octets(512, 0x55)), 0u);
        EXPECT_EQ(host->write_fifo(Channel::D, pattern(511 - 3, 1)), 508u);
    }
}

TEST_F(HfcTest, ReceiveFaultsMakeTheFrameBadAndLeaveTheOthers) {
    struct Case {
        const char* name;
        const char* site;
        std::string target;
        std::int64_t duration;
        std::size_t bad;
    };
    const Case cases[] = {
        {"over-run", "chip.fifo.overrun", "D.RX", 0, 1},
        {"CRC", "chip.rx.crc", "", 0, 1},
        {"long", "chip.rx.long", "", 0, 1},
        {"loss of layer 1", "chip.l1.loss", "", 30 * kMillisecond, 0},
    };
    for (ChipKind k : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", kind_name(k), c.name));
            // Rules of the round before would otherwise still apply to the new board.
            plan.rules().clear();
            make(k);
            bring_up();
            // The fault hits the second of three frames, so the first and third must arrive
            // unharmed.
            add(c.site, {2}, c.target, c.duration);
            for (std::uint8_t i = 0; i < 3; ++i) {
                line->send_from_network(pattern(60, i));
                run_ms(200);
            }
            // When layer 1 is lost the frame does not become a bad one, it is simply missing. The
            // loss of 30 ms is over before the third frame is sent.
            EXPECT_EQ(host->bad[2], c.bad);
            EXPECT_EQ(host->frames[2], (std::vector<Octets>{pattern(60, 0), pattern(60, 2)}));
        }
    }
}

// ------------------------------------------------------------------ B channels

TEST_F(HfcTest, BChannelsCarryHdlcAndTransparentDataEachWay) {
    for (ChipKind k : kKinds) {
        for (bool transparent : {false, true}) {
            for (int c : {0, 1}) {
                SCOPED_TRACE(fmt::format("{} {} B{}", kind_name(k),
                                         transparent ? "transparent" : "HDLC", c + 1));
                make(k);
                bring_up();
                const auto channel = static_cast<BChannel>(c);
                const auto hfc_channel = static_cast<Channel>(c);
                // The network side must switch the channel through as well, or the line carries
                // nothing on it.
                line->switch_b(channel, true);
                host->activate_b(c, transparent);
                const std::vector<Octets> frames = {pattern(10, 1), pattern(64, 2),
                                                    pattern(264, 3)};
                // Longer than a B FIFO: the counters wrap.
                Octets stream(transparent ? 9000 : 1000);
                std::iota(stream.begin(), stream.end(), std::uint8_t{0});
                if (transparent) {
                    host->send(hfc_channel, stream);
                    // In pieces, as the line's queue takes them.
                    for (std::size_t at = 0; at < stream.size(); at += 800) {
                        const std::size_t n = std::min<std::size_t>(800, stream.size() - at);
                        line->send_b_from_network(channel, std::span(stream).subspan(at, n));
                        // 800 octets at 64 kbit/s last 100 ms, so the line's queue has run down
                        // before the next piece.
                        run_ms(100);
                    }
                } else {
                    hdlc::Encoder net;
                    for (const Octets& f : frames) {
                        host->send(hfc_channel, f);
                        net.frame(f);
                    }
                    line->send_b_from_network(channel, net.take());
                }
                run_ms(transparent ? 1300 : 600);
                if (transparent) {
                    // Idle blocks stand before and after the stream, so it is searched for in one
                    // unbroken piece.
                    EXPECT_TRUE(contains(peer.b_up[c], stream));
                    EXPECT_TRUE(contains(host->stream_in[c], stream));
                } else {
                    EXPECT_EQ(hdlc_frames(peer.b_up[c]), frames);
                    EXPECT_EQ(host->frames[c], frames);
                    EXPECT_EQ(host->bad[c], 0u);
                }
                // Data must not turn up on the other B channel.
                EXPECT_TRUE(host->frames[1 - c].empty());
            }
        }
    }
}

TEST_F(HfcTest, LoopbackReturnsWhatEachChannelSends) {
    for (ChipKind k : kKinds) {
        SCOPED_TRACE(kind_name(k));
        make(k);
        // Layer 1 is not activated: the loop lies inside the chip and needs no line.
        host->init();
        host->wr(kConnect2, kLoop);
        host->activate_b(0, false);
        host->activate_b(1, true);
        host->send(Channel::B1, pattern(50, 9));
        const Octets stream = pattern(300, 4);
        host->send(Channel::B2, stream);
        run_ms(200);
        EXPECT_EQ(host->frames[0], std::vector<Octets>{pattern(50, 9)});
        EXPECT_TRUE(contains(host->stream_in[1], stream));
        // Looped data must not go up to the network.
        EXPECT_TRUE(peer.b_up[0].empty());
    }
}

// ------------------------------------------------------------------ counters and faults

// Counters the host spoiled in the window are outside input: the chip
// takes them modulo its FIFO, says so, and never reaches past the window.
TEST_F(HfcTest, SpoiledCountersInTheWindowStayInsideTheFifo) {
    make(ChipKind::Pci);
    bring_up();
    auto& h = static_cast<PciHost&>(*host);
    const FifoLayout& tx = fifo_layout(Channel::D, Way::Transmit);
    h.f(tx, 0) = 200;
    // Slot 31 is where F2 still stands, as no frame has been sent, so the chip meets this value
    // when it looks for data.
    h.set_z(tx, 31, 1, 0xFFFF);
    const FifoLayout& rx = fifo_layout(Channel::D, Way::Receive);
    h.f(rx, 1) = 0xEE;
    line->send_from_network(pattern(40, 1));
    run_ms(50);
    EXPECT_GE(hal.count("chip.hfc.counter"), 2u);
    // The spoiled F1 is taken into the range of D: 200 % 16 = 8, which gives slot 24.
    EXPECT_EQ(chip().f1(Channel::D, Way::Transmit), 16 + 200 % 16);
}

TEST_F(HfcTest, ATransmitUnderrunAbortsTheFrameOnTheLine) {
    for (ChipKind k : kKinds) {
        SCOPED_TRACE(kind_name(k));
        plan.rules().clear();
        make(k);
        bring_up();
        line->switch_b(BChannel::B1, true);
        host->activate_b(0, false);
        add("chip.tx.underrun", {1});
        host->send(Channel::B1, pattern(100, 1));
        host->send(Channel::B1, pattern(20, 2));
        run_ms(300);
        // The host does not repeat the aborted frame here, so the second one alone arrives whole.
        EXPECT_EQ(hdlc_frames(peer.b_up[0]), std::vector<Octets>{pattern(20, 2)});
    }
}

TEST_F(HfcTest, LostAndSpuriousInterruptsAndARemovedBoard) {
    for (ChipKind k : kKinds) {
        SCOPED_TRACE(kind_name(k));
        plan.rules().clear();
        make(k);
        bring_up();
        add("chip.irq.lost", {1});
        line->send_from_network(pattern(20, 1));
        run_ms(100);
        EXPECT_TRUE(host->frames[2].empty());
        // The chip still holds its request although the wire did not rise, so a look at the status
        // registers is enough to find the frame.
        EXPECT_TRUE(chip().irq().asserted());
        host->service();
        EXPECT_EQ(host->frames[2].size(), 1u);
        add("chip.irq.spurious", {1});
        const int unclaimed = host->unclaimed;
        line->send_from_network(pattern(20, 2));
        run_ms(100);
        EXPECT_EQ(host->frames[2].size(), 2u);
        EXPECT_GE(host->unclaimed, unclaimed + 1);
        // From this read on the board answers like an empty slot. Two different registers are read
        // to show that it lasts, and the board must drop its interrupt as well.
        add("chip.read.ones", {1});
        EXPECT_EQ(host->rd(kChipId), 0xFF);
        EXPECT_EQ(host->rd(kStates), 0xFF);
        EXPECT_FALSE(chip().irq().asserted());
        EXPECT_EQ(hal.count(fmt::format("chip.board.removed device={}", device)), 1u);
    }
}

// A driver that frees the common buffer while the chip still masters the
// bus: the chip's next access to the window stops the machine.
TEST_F(HfcTest, ABusMasterAccessAfterTheBufferIsFreedIsCaught) {
    // A driver that turns bus mastering off first frees it safely.
    make(ChipKind::Pci);
    bring_up();
    // 0x0003 leaves out the bus master bit 0x04, so the chip no longer touches the window and time
    // can pass after it is freed.
    config_write(0x04, 0x0003);
    free_window();
    run_ms(5);
    make(ChipKind::Pci);
    bring_up();
    free_window();
    // The simulated bug check arrives as a C++ exception out of run_ms. Getting past the call
    // means that the access went unnoticed.
    try {
        run_ms(5);
        ADD_FAILURE() << "the machine did not stop";
    } catch (const kernel::BugCheck& stop) {
        EXPECT_EQ(stop.code(), kernel::DRIVER_VERIFIER_DMA_VIOLATION);
    }
}

// ------------------------------------------------------------------ from a machine file

TEST(HfcBoardResources, EachBoardTakesItsRanges) {
    const machine_desc::Machine machine = pc::parse_machine(
        R"({"name": "m", "windows": "2000", "devices": [
            {"id": "pci0", "bus": "pci", "hardware_ids": ["PCI\\VEN_1397&DEV_2BD0"],
             "model": {"type": "hfc-s-pci"},
             "pci": {"bus": 0, "slot": 9, "function": 0, "vendor_id": "0x1397",
                     "device_id": "0x2bd0", "class_code": "0x020400",
                     "bars": [{"kind": "io", "size": 8, "base": "0xd000"},
                              {"kind": "memory", "size": 256, "base": "0xe0000000"}],
                     "interrupt_line": 10, "interrupt_pin": 1}},
            {"id": "pccard0", "bus": "isa", "hardware_ids": ["PCMCIA\\ORVA"],
             "model": {"type": "hfc-port"},
             "resources": {"ports": [{"base": "0x340", "length": 8}],
                           "interrupt": {"irq": 9, "mode": "latched"}}}]})",
        "m.json");
    const HfcPciConfig pci_config = hfc_pci_config(machine.devices[0]);
    EXPECT_EQ(pci_config.memory_base, 0xE000'0000u);
    EXPECT_EQ(pci_config.irq, 10u);
    // The board starts with bus mastering off; a driver has to turn it on, as set_up_window does.
    EXPECT_EQ(pci_config.command & 0x04, 0);
    const HfcPortConfig port_config = hfc_port_config(machine.devices[1]);
    EXPECT_EQ(port_config.port_base, 0x340u);
    EXPECT_EQ(port_config.irq, 9u);
    // A board described with ISA resources has no PCI ranges to take, so asking for them must
    // throw.
    EXPECT_THROW(hfc_pci_config(machine.devices[1]), std::invalid_argument);
    EXPECT_NE(find_board_type("hfc-s-pci"), nullptr);
    EXPECT_NE(find_board_type("hfc-port"), nullptr);
}

} // namespace
} // namespace orva::models::chips::hfc
