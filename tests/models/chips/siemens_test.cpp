// The Siemens boards driven through their ports only, as a driver drives
// them: power-on values, the init lists, activation from either end, D
// frames and B-channel HDLC and transparent data each way over the line
// model to a network peer, loopback, the monitor channel and every fault
// site.
#include "orva/models/chips/siemens.h"
#include "orva/models/exchange.h"
#include "orva/models/taps.h"
#include "orva/pc/machine.h"

#include "../tshark.h"
#include "chip_test_support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <numeric>
#include <string>
#include <vector>

namespace orva::models::chips::siemens {
namespace {

using chips::test_support::pattern;
using chips::test_support::Peer;
using chips::test_support::port;

constexpr std::uint64_t kBase = 0x300;
// The second port range, given to the IpacPci board alone. The bridge registers read in the
// power-on test lie there.
constexpr std::uint64_t kSecond = 0x380;
constexpr unsigned kIrq = 5;

enum class Part : std::uint8_t { D, H, I }; // D channel, HSCX (0x00-0x7F), IPAC

// A driver of the board in miniature: register access through the index
// and data ports, the init lists, an interrupt routine that masks every
// source while it runs, and D and B channel handlers.
struct Host {
    BoardKind kind;
    // True for the two kinds that reach all their registers through one index and data pair.
    // Declared before b_fifo, whose initialiser reads it.
    bool ipac;
    std::size_t b_fifo;
    // These masks are the host's own copies of what it wrote to the chip. The interrupt routine
    // needs them to drop masked sources from a status and to put the working mask back. A set bit
    // means masked.
    std::uint8_t ipac_mask = 0xFF;
    std::uint8_t d_mask = 0xFF;
    std::array<std::uint8_t, 2> b_mask{0xFF, 0xFF};
    std::array<bool, 2> transparent{false, false};

    // What the handlers saw.
    std::vector<Octets> d_frames;
    std::vector<std::uint8_t> d_bad; // RSTA & 0x70 of frames not good
    std::size_t d_too_long = 0;
    // Ored together over all interrupts, so a test can ask afterwards whether a condition ever
    // showed.
    std::uint8_t d_exir = 0;
    std::vector<std::uint8_t> indications; // C/I codes
    std::vector<std::uint8_t> sq;
    std::array<std::vector<Octets>, 2> b_frames;
    std::array<std::vector<std::uint8_t>, 2> b_bad;
    std::array<Octets, 2> b_stream;
    std::array<std::uint8_t, 2> b_exir{0, 0};
    std::array<std::uint8_t, 3> xpr{0, 0, 0}; // transmit-ready interrupts of D, B1, B2
    Octets monitor;
    int interrupts = 0;
    // Counts the calls that found nothing to serve and returned FALSE. They are included in
    // interrupts as well.
    int unclaimed = 0;

    // Transmit queues.
    std::deque<Octets> d_out;
    // Octets of d_out.front() already written to the FIFO. Set back to 0 when the frame has to be
    // sent again.
    std::size_t d_at = 0;
    // Set once the front frame's final block is written. The frame stays queued until the next
    // transmit-ready interrupt, so an under-run in that block can still repeat it.
    bool d_last = false;
    // True from the transmitter reset in send_d() until d_transmit() finds the queue empty. While
    // it is set, new frames just join the queue.
    bool d_busy = false;
    std::array<std::deque<Octets>, 2> b_out;
    std::array<std::size_t, 2> b_at{0, 0};
    std::array<bool, 2> b_last{false, false};
    std::array<bool, 2> b_busy{false, false};
    // Octets for transparent mode, with no frame borders. b_transmit() takes them a FIFO at a
    // time.
    std::array<std::deque<std::uint8_t>, 2> b_stream_out;

    explicit Host(BoardKind k)
        : kind(k), ipac(k == BoardKind::Ipac || k == BoardKind::IpacPci),
          b_fifo(ipac ? hscx::kIpacFifoBytes : hscx::kFifoBytes) {}

    static void out(std::uint64_t address, std::uint8_t value) {
        WRITE_PORT_UCHAR(port<UCHAR>(address), value);
    }
    static std::uint8_t in(std::uint64_t address) { return READ_PORT_UCHAR(port<UCHAR>(address)); }

    std::uint64_t index_port() const { return ipac ? kBase : kBase + glue::kIndex; }
    // On the IPAC the part makes no difference to the port, since the index alone selects the
    // register. The other boards have a data port per chip.
    std::uint64_t data_port(Part part) const {
        if (ipac) {
            return kBase + glue::kIpacData;
        }
        return part == Part::D ? kBase + glue::kIsacData : kBase + glue::kHscxData;
    }
    // Only the D part moves, and only on the IPAC. With its base at 0x80, D register 0x20 is
    // reached as index 0xA0, which keeps it apart from the HSCX register 0x20.
    std::uint8_t number(Part part, std::uint8_t reg) const {
        return part == Part::D && ipac ? static_cast<std::uint8_t>(reg + ipac::kIsacBase) : reg;
    }
    // Each access sets the index first, so no caller relies on what an earlier one left selected.
    // Reading a status register has an effect of its own: it clears the status.
    std::uint8_t rd(Part part, std::uint8_t reg) {
        out(index_port(), number(part, reg));
        return in(data_port(part));
    }
    void wr(Part part, std::uint8_t reg, std::uint8_t value) {
        out(index_port(), number(part, reg));
        out(data_port(part), value);
    }
    // One index write, then the block through the unchanged data port.
    void read_block(Part part, std::uint8_t reg, std::size_t n, Octets& into) {
        out(index_port(), number(part, reg));
        for (std::size_t i = 0; i < n; ++i) {
            into.push_back(in(data_port(part)));
        }
    }
    void write_block(Part part, std::uint8_t reg, std::span<const std::uint8_t> bytes) {
        out(index_port(), number(part, reg));
        for (std::uint8_t byte : bytes) {
            out(data_port(part), byte);
        }
    }

    // ---- set-up

    void reset() {
        // Sets the reset and then takes it back. The IPAC has a register bit for this, while the
        // other boards use a separate index in their glue logic.
        if (ipac) {
            wr(Part::I, ipac::kPota2, ipac::kPota2Sres);
            wr(Part::I, ipac::kPota2, 0x00);
        } else {
            out(index_port(), glue::kIndexReset);
            out(index_port(), 0x00);
        }
    }

    // Programs one B channel and leaves it switched off until activate_b(). With read_channel_b
    // false, the set-up of channel A keeps away from channel B's registers.
    void init_hscx(int channel, bool read_channel_b = true) {
        const auto o = static_cast<std::uint8_t>(channel * hscx::kChannelB);
        const std::uint8_t slot = channel == 0 ? 0x2F : 0x03;
        // Register 0x20 comes first: writing 0xFF there masks the channel before the remaining
        // values are changed. The numbers are those of channel A, and the loop adds the channel's
        // offset.
        const std::uint8_t list[][2] = {{0x20, 0xFF},
                                        {0x2F, static_cast<std::uint8_t>(ipac ? 0x82 : 0x85)},
                                        {0x22, 0x80},
                                        {0x23, 0x7F},
                                        {0x2E, static_cast<std::uint8_t>(ipac ? 0x3F : 0x7F)},
                                        {0x2C, static_cast<std::uint8_t>(ipac ? 0x30 : 0x38)},
                                        {0x30, slot},
                                        {0x32, 0x07},
                                        {0x31, slot},
                                        {0x33, 0x07},
                                        {0x27, 0x00}};
        for (const auto& [reg, value] : list) {
            wr(Part::H, static_cast<std::uint8_t>(reg + o), value);
        }
        if (channel == 0) {
            for (std::uint8_t reg : {0x20, 0x24, 0x60, 0x64, 0x21}) {
                // Registers 0x60 and 0x64 belong to channel B. Reading 0x60 clears that channel's
                // status, which loses a receive interrupt if channel B is already in use.
                if (read_channel_b || reg < hscx::kChannelB) {
                    rd(Part::H, reg);
                }
            }
            wr(Part::H, 0x21, 0x40);
        } else {
            for (std::uint8_t reg : {0x60, 0x64, 0x61}) {
                rd(Part::H, reg);
            }
            wr(Part::H, 0x61, 0x40);
        }
    }

    // Resets, programs the IPAC's own registers, the D part and both B channels, and opens the
    // masks last, so that no interrupt arrives in the middle. The D part and B channel lists both
    // start by writing 0xFF to their mask.
    void init() {
        reset();
        if (ipac) {
            const std::uint8_t list[][2] = {{0xC1, 0xFF}, {0xC0, 0x00}, {0xC4, 0x00}, {0xC3, 0xFF},
                                            {0xC6, 0x00}, {0xC7, 0x00}, {0xC8, 0x00}, {0xC9, 0x00},
                                            {0xCA, 0x10}, {0xCB, 0x00}, {0xCC, 0x00}};
            for (const auto& [reg, value] : list) {
                wr(Part::I, reg, value);
            }
            rd(Part::I, ipac::kIsta);
        }
        // This board has a list of its own: it sets up the monitor channel through MOCR and leaves
        // out register 0x3B, which the list for the other boards writes and reads back.
        if (kind == BoardKind::IccHscx) {
            const std::uint8_t list[][2] = {{0x20, 0xFF}, {0x22, 0xC8}, {0x39, 0x80},
                                            {0x38, 0x00}, {0x23, 0x00}, {0x37, 0x70},
                                            {0x21, 0xC1}, {0x30, 0x00}, {isac::kMocr, 0x0A}};
            for (const auto& [reg, value] : list) {
                wr(Part::D, reg, value);
            }
            for (std::uint8_t reg : {0x20, 0x24, 0x31}) {
                rd(Part::D, reg);
            }
        } else {
            const std::uint8_t f = ipac ? 0x00 : 0x10;
            const std::uint8_t list[][2] = {{0x20, 0xFF}, {0x22, 0xC9}, {0x39, 0x80}, {0x3B, f},
                                            {0x38, f},    {0x23, 0x00}, {0x37, 0x70}, {0x21, 0xC1},
                                            {0x30, 0x00}, {0x2B, 0x00}};
            for (const auto& [reg, value] : list) {
                wr(Part::D, reg, value);
            }
            for (std::uint8_t reg : {0x20, 0x24, 0x31, 0x3B}) {
                rd(Part::D, reg);
            }
            if (ipac) {
                wr(Part::D, isac::kCix0, 0x07);
            }
        }
        wr(Part::D, isac::kCix0, 0x03);
        // Read for their effect, with the values thrown away: what the set-up steps left pending
        // must not interrupt as soon as the masks open.
        rd(Part::D, isac::kIsta);
        rd(Part::D, isac::kExir);
        init_hscx(0);
        init_hscx(1);
        // The working masks.
        if (ipac) {
            // 0xC0 masks the top two bits and leaves the lower six open.
            ipac_mask = 0xC0;
            wr(Part::I, ipac::kMask, ipac_mask);
        }
        // A clear bit lets a source through: 0xFA opens bits 0x01 and 0x04, and 0xFB opens 0x04
        // alone. On the IPAC the extended interrupt is taken from the chip's overall status, so
        // bit 0x01 stays masked here.
        d_mask = ipac ? 0xFB : 0xFA;
        // Outside the IPAC channel B also opens its low three bits (0x28 against 0x2F), because
        // channel B's status is where channel A's interrupts show on the dual HSCX.
        b_mask = {0x2F, static_cast<std::uint8_t>(ipac ? 0x2F : 0x28)};
        wr(Part::D, isac::kMask, d_mask);
        wr(Part::H, 0x20, b_mask[0]);
        wr(Part::H, 0x60, b_mask[1]);
    }

    // ---- the interrupt routine

    static BOOLEAN isr(PKINTERRUPT, PVOID context) {
        return static_cast<Host*>(context)->service();
    }

    // Finds which parts have something to report, masks them, runs their handlers and restores the
    // masks. Returns FALSE when no unmasked source is set, so that the kernel knows the interrupt
    // was not this board's.
    BOOLEAN service() {
        ++interrupts;
        if (ipac) {
            const std::uint8_t status = rd(Part::I, ipac::kIsta) & ~ipac_mask;
            if (status == 0) {
                ++unclaimed;
                return FALSE;
            }
            // Shuts the whole chip while the handlers run. It is opened again as the last step,
            // after the masks of the single parts are back.
            wr(Part::I, ipac::kMask, 0xFF);
            for (int c = 0; c < 2; ++c) {
                const auto o = static_cast<std::uint8_t>(c * hscx::kChannelB);
                // Reading clears the status, so the value has to be kept and passed on. Both
                // channels are read whatever the overall status says.
                std::uint8_t s = rd(Part::H, 0x20 + o) & ~b_mask[c];
                wr(Part::H, 0x20 + o, 0xFF);
                // Extended conditions are reported in the IPAC's overall status. They are moved to
                // the low bits that b_channel() tests, 0x02 for channel A and 0x01 for channel B,
                // and from there on both chip families are handled alike.
                if (status & (c == 0 ? ipac::kIstaExa : ipac::kIstaExb)) {
                    s |= c == 0 ? 0x02 : 0x01;
                }
                b_channel(c, s);
                wr(Part::H, 0x20 + o, b_mask[c]);
            }
            if (status & (ipac::kIstaIcd | ipac::kIstaExd)) {
                std::uint8_t d = rd(Part::D, isac::kIsta) & ~d_mask;
                wr(Part::D, isac::kMask, 0xFF);
                // Bit 0x01 is masked in the D part on this chip, so the extended interrupt is put
                // back by hand for d_channel() to see.
                if (status & ipac::kIstaExd) {
                    d |= isac::kIstaExi;
                }
                d_channel(d);
                // Writes d_mask as it stands now: d_channel() may have changed it on a new C/I
                // code, and this write is what brings the change to the chip.
                wr(Part::D, isac::kMask, d_mask);
            }
            wr(Part::I, ipac::kMask, ipac_mask);
        } else {
            // Channel B goes first because its status also tells of channel A. One read here and
            // one of the D part are enough to decide whether the board interrupted at all.
            std::uint8_t b = rd(Part::H, 0x60) & ~b_mask[1];
            wr(Part::H, 0x60, 0xFF);
            const std::uint8_t d = rd(Part::D, isac::kIsta) & ~d_mask;
            wr(Part::D, isac::kMask, 0xFF);
            // Nothing to serve: both masks closed above must be put back before leaving, or the
            // board would stay silent from here on.
            if (b == 0 && d == 0) {
                wr(Part::H, 0x60, b_mask[1]);
                wr(Part::D, isac::kMask, d_mask);
                ++unclaimed;
                return FALSE;
            }
            std::uint8_t a = rd(Part::H, 0x20) & ~b_mask[0];
            wr(Part::H, 0x20, 0xFF);
            // Bits 0x06 of channel B's status speak for channel A. They are handed over, and the
            // next line removes them from b; otherwise 0x02 would make b_channel() read the wrong
            // channel's EXIR.
            a |= b & 0x06;
            b &= 0xF9;
            b_channel(0, a);
            b_channel(1, b);
            d_channel(d);
            wr(Part::H, 0x20, b_mask[0]);
            wr(Part::H, 0x60, b_mask[1]);
            wr(Part::D, isac::kMask, d_mask);
        }
        out(index_port(), 0x00);
        return TRUE;
    }

    // ---- D channel

    Octets d_rx;

    // Serves one D status. Extended conditions go first, since an abort there cancels a
    // transmit-ready in the same status. Receive follows, then transmit, then C/I changes.
    void d_channel(std::uint8_t status) {
        if (status & isac::kIstaExi) {
            const std::uint8_t ex = rd(Part::D, isac::kExir);
            d_exir |= ex;
            // The frame was aborted. It is rewound to its start and kept in the queue, and the
            // transmitter is reset. The reset raises its own transmit-ready, on which d_transmit()
            // sends the frame from octet 0.
            if (ex & (isac::kExirXmr | isac::kExirXdu)) {
                // Drops a transmit-ready that arrived along with the abort. Serving it now would
                // load the first block both before and after the reset takes effect.
                status &= ~isac::kIstaXpr;
                d_at = 0;
                d_last = false;
                wr(Part::D, isac::kCmdr, cmdr::kXres);
            }
            if (ex & isac::kExirMos) {
                monitor_status();
            }
        }
        if (status & isac::kIstaRme) {
            // Status and count belong to the pool now held, so they are read before RMC gives that
            // pool back to the receiver.
            const std::uint8_t st = rd(Part::D, isac::kRsta) & 0x70;
            std::size_t n = rd(Part::D, isac::kRbcl) & (isac::kFifoBytes - 1);
            // The count is taken modulo the FIFO size, so 0 stands for a full last pool and not
            // for an empty one.
            n = n == 0 ? isac::kFifoBytes : n;
            // Good means that the CRC bit alone is set among the bits in 0x70. An over-run with a
            // correct CRC carries a second bit and goes to d_bad.
            if (st == isac::kRstaCrc) {
                read_block(Part::D, isac::kFifo, n, d_rx);
                // The length is checked on the assembled frame, since it may have come in through
                // several pools.
                if (d_rx.size() > lapd::kMaxFrameOctets) {
                    ++d_too_long;
                } else {
                    d_frames.push_back(d_rx);
                }
            } else {
                // The rest of a bad frame is not fetched from the FIFO. RMC below releases the
                // pool all the same.
                d_bad.push_back(st);
            }
            // Also drops what earlier pools of a bad frame had gathered, which would otherwise end
            // up in front of the next frame.
            d_rx.clear();
            wr(Part::D, isac::kCmdr, cmdr::kRmc);
        } else if (status & isac::kIstaRpf) {
            // A full pool in the middle of a frame. There is no status to read yet, and the octets
            // wait in d_rx for the frame's end.
            read_block(Part::D, isac::kFifo, isac::kFifoBytes, d_rx);
            wr(Part::D, isac::kCmdr, cmdr::kRmc);
        }
        if (status & isac::kIstaXpr) {
            ++xpr[0];
            d_transmit();
        }
        if (status & isac::kIstaCisq) {
            // One read delivers both change flags and the code, so the value is kept for the two
            // tests below.
            const std::uint8_t c = rd(Part::D, isac::kCir0);
            if (c & isac::kCirSqc) {
                sq.push_back(rd(Part::D, isac::kSqrr));
                wr(Part::D, isac::kSqxr, 0x1F);
            }
            if (c & isac::kCirCic) {
                // The code sits in bits 2 to 5: a register value of 0x32 gives (0x32 >> 2) & 0x0F
                // = 0x0C.
                const std::uint8_t code = (c >> 2) & 0x0F;
                indications.push_back(code);
                // Receive and transmit interrupts only while activated.
                const bool active = code == ci::kAi8 || code == ci::kAi10;
                // Changes the host's copy only. service() writes it to the chip when it restores
                // the masks. 0x2A opens bits 0xD0 on top of those open in 0xFA.
                d_mask = static_cast<std::uint8_t>((active ? 0x2A : 0xFA) | (ipac ? 0x01 : 0x00));
            }
        }
    }

    // Queues the frame and, when idle, starts things off with a transmitter reset: the
    // transmit-ready it raises leads to d_transmit(). While busy no reset is written, because it
    // would abort the frame under way.
    void send_d(Octets frame) {
        d_out.push_back(std::move(frame));
        if (!d_busy) {
            d_busy = true;
            wr(Part::D, isac::kCmdr, cmdr::kXres);
        }
    }

    // Runs on a transmit-ready and loads one block. With a 32-octet FIFO a frame of 100 octets
    // goes out as 32, 32, 32 and 4, each waiting for the next interrupt.
    void d_transmit() {
        // This interrupt confirms the final block of the front frame, so the frame can be let go
        // now and not earlier.
        if (d_last) {
            d_out.pop_front();
            d_at = 0;
            d_last = false;
        }
        if (d_out.empty()) {
            d_busy = false;
            return;
        }
        const Octets& f = d_out.front();
        const std::size_t n = std::min(f.size() - d_at, isac::kFifoBytes);
        write_block(Part::D, isac::kFifo, std::span(f).subspan(d_at, n));
        d_at += n;
        d_last = d_at == f.size();
        // XME marks the end of the frame and goes only with its last block. The earlier blocks
        // leave the frame open for more.
        wr(Part::D, isac::kCmdr, d_last ? cmdr::kXtf | cmdr::kXme : cmdr::kXtf);
    }

    // One step of the monitor channel's exchange: takes an octet that came in, notices the end of
    // a message, or supplies the next octet of the answer.
    void monitor_status() {
        const std::uint8_t st = rd(Part::D, isac::kMosr);
        if (st & isac::kMosrMdr) {
            monitor.push_back(rd(Part::D, isac::kMor1));
            // On the first octet of a message the control register is changed to 0x0E. It goes
            // back to 0x0A when the message ends.
            if (monitor.size() == 1) {
                wr(Part::D, isac::kMocr, 0x0E);
            }
        }
        if (st & isac::kMosrMer) {
            wr(Part::D, isac::kMocr, 0x0A);
            // One message is answered. The first octet is compared without bits 1 to 3, so 0x01
            // passes and so would 0x0F; the second must be 0x50.
            if (monitor.size() >= 2 && (monitor[0] & 0xF1) == 0x01 && monitor[1] == 0x50) {
                monitor_answer = {0xF1};
                // The first octet of the answer is written directly. monitor_answer holds what is
                // left, so the message on the channel is 0x80, 0xF1.
                wr(Part::D, isac::kMox1, 0x80);
                wr(Part::D, isac::kMocr, 0x03);
            }
        }
        if (st & isac::kMosrMda) {
            // The previous octet has been taken. Either the next one follows, or, with nothing
            // left, the control register returns to 0x0A to end the answer.
            if (!monitor_answer.empty()) {
                wr(Part::D, isac::kMox1, monitor_answer.front());
                monitor_answer.erase(monitor_answer.begin());
            } else {
                wr(Part::D, isac::kMocr, 0x0A);
            }
        }
    }
    Octets monitor_answer;

    // ---- B channels

    std::array<Octets, 2> b_rx;

    // Serves one B channel status in the order d_channel() uses: extended conditions, receive,
    // transmit. The offset o moves the register numbers to channel B.
    void b_channel(int c, std::uint8_t status) {
        const auto o = static_cast<std::uint8_t>(c * hscx::kChannelB);
        // Either low bit means that EXIR holds something. service() has already sorted the bits so
        // that those arriving here belong to this channel.
        if (status & 0x03) {
            const std::uint8_t ex = rd(Part::H, hscx::kExir + o);
            b_exir[c] |= ex;
            // An under-run repeats the front frame from its start, as on the D channel. A
            // transparent channel has no frame to repeat and just carries on with its next block.
            if ((ex & hscx::kExirXdu) && !transparent[c] && !b_out[c].empty()) {
                status &= ~hscx::kIstaXpr;
                b_at[c] = 0;
                b_last[c] = false;
                wr(Part::H, hscx::kCmdr + o, cmdr::kXres);
            }
        }
        if (status & hscx::kIstaRme) {
            const std::uint8_t st = rd(Part::H, hscx::kRsta + o);
            const std::size_t m = b_fifo - 1;
            const std::size_t count = rd(Part::H, hscx::kRbcl + o) & m;
            // The last octet counted is the frame's status, not data. With a 32-octet FIFO a count
            // of 11 means 10 data octets, and a count of 0 means a full pool with 31.
            const std::size_t n = count == 0 ? m : count - 1;
            read_block(Part::H, hscx::kFifo + o, n, b_rx[c]);
            // Good asks for the valid-frame and CRC bits and no other bit of the upper four. A
            // frame with an over-run keeps both but adds a third, and so fails.
            if ((st & 0xF0) == (hscx::kRstaVfr | hscx::kRstaCrc)) {
                b_frames[c].push_back(b_rx[c]);
            } else {
                b_bad[c].push_back(st);
            }
            b_rx[c].clear();
            wr(Part::H, hscx::kCmdr + o, cmdr::kRmc);
        } else if (status & hscx::kIstaRpf) {
            // In transparent mode whole pools arrive with no frame end, so they go straight into
            // one long stream.
            read_block(Part::H, hscx::kFifo + o, b_fifo, transparent[c] ? b_stream[c] : b_rx[c]);
            wr(Part::H, hscx::kCmdr + o, cmdr::kRmc);
        }
        if (status & hscx::kIstaXpr) {
            ++xpr[c + 1];
            b_transmit(c);
        }
    }

    // Switches a channel on as the B-channel programming does.
    void activate_b(int c, bool transparent_mode) {
        const auto o = static_cast<std::uint8_t>(c * hscx::kChannelB);
        transparent[c] = transparent_mode;
        // The mode is written with the channel's other settings before its mask is opened and, in
        // transparent mode, before the transmitter is started.
        wr(Part::H, hscx::kMode + o, transparent_mode ? 0xE0 : 0x88);
        // HDLC adds bit 0x08 to the value written at set-up: 0x82 becomes 0x8A on the IPAC and
        // 0x85 becomes 0x8D elsewhere. Transparent mode writes the set-up value again.
        const std::uint8_t ccr1 = transparent_mode ? (ipac ? 0x82 : 0x85) : (ipac ? 0x8A : 0x8D);
        wr(Part::H, hscx::kCcr1 + o, ccr1);
        wr(Part::H, hscx::kCcr2 + o, ipac ? 0x30 : 0x38);
        wr(Part::H, hscx::kXccr + o, 7);
        wr(Part::H, hscx::kRccr + o, 7);
        wr(Part::H, hscx::kMask + o, b_mask[c]);
        // A transparent channel starts to send at once and does not go idle, since b_transmit()
        // writes a block each time. An HDLC channel waits for the first send_b().
        if (transparent_mode) {
            b_busy[c] = true;
            wr(Part::H, hscx::kCmdr + o, cmdr::kXres);
        }
    }

    void send_b(int c, Octets frame) {
        // The octets are only queued. The transmitter is already running and picks them up with
        // its next block.
        if (transparent[c]) {
            b_stream_out[c].insert(b_stream_out[c].end(), frame.begin(), frame.end());
            return;
        }
        b_out[c].push_back(std::move(frame));
        if (!b_busy[c]) {
            b_busy[c] = true;
            wr(Part::H, static_cast<std::uint8_t>(hscx::kCmdr + c * hscx::kChannelB), cmdr::kXres);
        }
    }

    void b_transmit(int c) {
        const auto o = static_cast<std::uint8_t>(c * hscx::kChannelB);
        if (transparent[c]) {
            // Filled with idle octets first, so a queue that is short or empty still gives a full
            // block. The transmitter is kept fed, and idle octets surround the data on the line.
            Octets block(b_fifo, kBIdle);
            for (std::uint8_t& octet : block) {
                if (!b_stream_out[c].empty()) {
                    octet = b_stream_out[c].front();
                    b_stream_out[c].pop_front();
                }
            }
            write_block(Part::H, hscx::kFifo + o, block);
            wr(Part::H, hscx::kCmdr + o, cmdr::kXtf);
            return;
        }
        // As in d_transmit(): the frame is dropped when the ready interrupt after its last block
        // arrives, which keeps it at hand for a repeat until then.
        if (b_last[c]) {
            b_out[c].pop_front();
            b_at[c] = 0;
            b_last[c] = false;
        }
        if (b_out[c].empty()) {
            // From here on the next send_b() has to start the transmitter again with a reset.
            b_busy[c] = false;
            return;
        }
        const Octets& f = b_out[c].front();
        const std::size_t n = std::min(f.size() - b_at[c], b_fifo);
        write_block(Part::H, hscx::kFifo + o, std::span(f).subspan(b_at[c], n));
        b_at[c] += n;
        b_last[c] = b_at[c] == f.size();
        // A frame that fits one block gets XTF and XME together at once. Longer ones get XME with
        // their last block.
        wr(Part::H, hscx::kCmdr + o, b_last[c] ? cmdr::kXtf | cmdr::kXme : cmdr::kXtf);
    }
};

constexpr BoardKind kKinds[] = {BoardKind::Ipac, BoardKind::IpacPci, BoardKind::IsacHscx,
                                BoardKind::IccHscx};

struct SiemensTest : chips::test_support::ChipFixture {
    std::unique_ptr<SiemensBoard> board;
    std::unique_ptr<Host> host;

    SiemensTest() : ChipFixture(11) { device = "isa0"; }

    void make(BoardKind kind, bool connect_interrupt = true) {
        // Torn down in order: the interrupt goes first, since its context points into host, then
        // the board, then the host. After that the line can be replaced with nothing still
        // attached from the last round.
        disconnect();
        board.reset();
        host.reset();
        LineConfig config;
        // The ICC board sits on a U interface, the others on a point-to-point line. This makes
        // activation slower for the ICC: 5 ms of wake-up and 20 ms of training.
        config.kind = kind == BoardKind::IccHscx ? LineKind::U : LineKind::PointToPoint;
        config.u_wakeup_delay = 5 * kMillisecond;
        config.u_training_delay = 20 * kMillisecond;
        new_line(config);
        SiemensBoardConfig c;
        c.device = "isa0";
        c.kind = kind;
        c.port_base = kBase;
        c.port_length = 8;
        if (kind == BoardKind::IpacPci) {
            c.second_base = kSecond;
            c.second_length = 0x80;
        }
        c.irq = kIrq;
        board = std::make_unique<SiemensBoard>(kernel, hal, c, &plan);
        board->plug(*line);
        host = std::make_unique<Host>(kind);
        // Tests that read status registers themselves leave the interrupt out. The routine would
        // read the status first and so clear it.
        if (connect_interrupt) {
            connect(&Host::isr, host.get(), kIrq, Latched);
        }
    }
    // Init, then activation from the terminal, up to F7.
    void bring_up() {
        host->init();
        host->wr(Part::D, isac::kCix0, 0x23);
        // Long enough for the U line, whose wake-up and training take 25 ms of it, so one wait
        // serves all kinds.
        run_ms(60);
        ASSERT_EQ(line->network_state(), NetworkState::G3);
    }
    // Brought up, with B1 switched through and sending HDLC.
    void hdlc_on_b1(BoardKind kind) {
        // Starts from a new board each time, so a loop over kinds carries nothing over. The line's
        // B1 has to be switched through as well, or the chip's octets would not get to the peer.
        make(kind);
        bring_up();
        line->switch_b(BChannel::B1, true);
        host->activate_b(0, false);
    }
};

// ------------------------------------------------------------------ registers

// What a self test reads after power-on, and a register that takes every
// value; the IPAC places its ISAC part at 0x80.
TEST_F(SiemensTest, PowerOnValuesAreWhatTheSelfTestExpects) {
    for (BoardKind kind : kKinds) {
        SCOPED_TRACE(board_kind_name(kind));
        make(kind, false);
        Host& h = *host;
        EXPECT_EQ(h.rd(Part::D, isac::kStar), 0x48);
        EXPECT_EQ(h.rd(Part::D, isac::kSpcr), 0x00);
        // The one D register here whose power-on value differs between the kinds. It lets a self
        // test tell the IPAC's D part from a separate ISAC or ICC.
        EXPECT_EQ(h.rd(Part::D, isac::kAdf2), h.ipac ? 0x80 : 0x00);
        for (std::uint8_t o : {0x00, 0x40}) {
            EXPECT_EQ(h.rd(Part::H, hscx::kStar + o), 0x48);
            EXPECT_EQ(h.rd(Part::H, hscx::kMode + o), 0x00);
            EXPECT_EQ(h.rd(Part::H, hscx::kCcr1 + o), 0x00);
        }
        // Counts mismatches over 256 values in three registers, 768 comparisons in all, and
        // asserts once. A failure then gives one number and not a long list.
        int differences = 0;
        for (int v = 0; v < 256; ++v) {
            for (auto [part, reg] : std::initializer_list<std::pair<Part, std::uint8_t>>{
                     {Part::D, isac::kTimr},
                     {Part::H, hscx::kTimr},
                     {Part::H, static_cast<std::uint8_t>(hscx::kTimr + 0x40)}}) {
                h.wr(part, reg, static_cast<std::uint8_t>(v));
                differences += h.rd(part, reg) != v;
            }
        }
        EXPECT_EQ(differences, 0);
        if (h.ipac) {
            EXPECT_EQ(h.rd(Part::I, ipac::kId), 0x01);
        }
        // The analog port: no hook change and no digit waits, on hook.
        EXPECT_EQ(Host::in(kBase + glue::kAnalog), 0xE0);
        if (kind == BoardKind::IpacPci) {
            EXPECT_EQ(READ_PORT_USHORT(port<USHORT>(kSecond + glue::kBridgeVoice)), 0x4000);
            EXPECT_EQ(READ_PORT_USHORT(port<USHORT>(kSecond + glue::kBridgeControl)), 0x0100);
        }
        // A board out of reset, with registers merely read and written, must not ask for service.
        EXPECT_FALSE(board->irq().asserted());
        EXPECT_EQ(hal.count("chip.register"), 0u);
    }
}

// A transmitter reset with every mask open makes each part ask for data:
// the self test's interrupt phases. On the dual HSCX channel A's interrupt
// also shows in channel B's status.
TEST_F(SiemensTest, ATransmitterResetRaisesThatPartsInterrupt) {
    struct Case {
        Part part;
        std::uint8_t cmdr;
        std::uint8_t ipac_bits; // IPAC ISTA
        std::uint8_t b_status;  // HSCX channel B ISTA on the dual HSCX
    };
    const Case cases[] = {
        {Part::D, isac::kCmdr, ipac::kIstaIcd, 0x00},
        {Part::H, hscx::kCmdr, ipac::kIstaIca, hscx::kIstaIca},
        {Part::H, hscx::kCmdr + 0x40, ipac::kIstaIcb, hscx::kIstaXpr},
    };
    for (BoardKind kind : {BoardKind::Ipac, BoardKind::IsacHscx}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} {:#x}", board_kind_name(kind), c.cmdr));
            // No interrupt routine here: the test has to find the status still set when it reads
            // it.
            make(kind, false);
            Host& h = *host;
            h.init();
            if (h.ipac) {
                h.wr(Part::I, ipac::kMask, 0x00);
            }
            h.wr(Part::D, isac::kMask, 0x00);
            h.wr(Part::H, hscx::kMask, 0x00);
            h.wr(Part::H, hscx::kMask + 0x40, 0x00);
            // Checked with all masks open, so that the request seen after the reset can come from
            // nothing else.
            EXPECT_FALSE(board->irq().asserted());
            h.wr(c.part, c.cmdr, cmdr::kXres);
            EXPECT_TRUE(board->irq().asserted());
            if (h.ipac) {
                EXPECT_EQ(h.rd(Part::I, ipac::kIsta), c.ipac_bits);
            } else {
                EXPECT_EQ(h.rd(Part::H, hscx::kIsta + 0x40), c.b_status);
            }
            // For channel B on the dual HSCX the read above was already the read of its own status
            // and has cleared it, so that case is not read a second time.
            if (h.ipac || c.part == Part::D || c.cmdr == hscx::kCmdr) {
                const std::uint8_t own =
                    c.part == Part::D ? h.rd(Part::D, isac::kIsta) : h.rd(Part::H, c.cmdr - 1);
                EXPECT_EQ(own, isac::kIstaXpr);
            }
            EXPECT_FALSE(board->irq().asserted()) << "status is cleared on read";
        }
    }
}

// ------------------------------------------------------------------ layer 1

TEST_F(SiemensTest, ActivationFromEitherEndFollowsTheCIChannel) {
    using namespace ci;
    struct Case {
        BoardKind kind;
        bool from_network;
        // The C/I codes the host must see, in order and with none in between. The ICC woken from
        // the terminal shows kPu first; activated by the network it does not.
        std::vector<std::uint8_t> codes;
    };
    const Case cases[] = {
        {BoardKind::Ipac, false, {kAr, kAi8}},         {BoardKind::Ipac, true, {kAr, kAi8}},
        {BoardKind::IsacHscx, false, {kAr, kAi8}},     {BoardKind::IsacHscx, true, {kAr, kAi8}},
        {BoardKind::IccHscx, false, {kPu, kAr, kAi8}}, {BoardKind::IccHscx, true, {kAr, kAi8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} from the {}", board_kind_name(c.kind),
                                 c.from_network ? "network" : "terminal"));
        make(c.kind);
        host->init();
        // From this end the ICC's transceiver has to be woken before it can take the activation
        // request. The millisecond in between lets the wake-up reach the host as a C/I code.
        if (c.kind == BoardKind::IccHscx && !c.from_network) {
            host->wr(Part::D, isac::kSpcr, isac::kSpcrSpu); // wake the transceiver
            host->wr(Part::D, isac::kCix0, 0x03);
            run_ms(1);
            host->wr(Part::D, isac::kSpcr, 0x00);
        }
        run_ms(1);
        if (c.from_network) {
            line->activate_from_network();
        } else {
            host->wr(Part::D, isac::kCix0, 0x23);
        }
        run_ms(60);
        EXPECT_EQ(host->indications, c.codes);
        EXPECT_EQ(line->network_state(), NetworkState::G3);
        // make() gives a new line and peer state for each case, so the peer must have seen one
        // activation and not a running total.
        EXPECT_EQ(peer.active, 1);
        // An activation request while active reports AI again.
        host->indications.clear();
        host->wr(Part::D, isac::kCix0, 0x23);
        run_ms(1);
        EXPECT_EQ(host->indications, std::vector<std::uint8_t>{kAi8});
        // Deactivation by the network: DR, then the host's DI.
        host->indications.clear();
        line->deactivate_from_network();
        run_ms(10);
        // The host's reply to DR. Only after it does the chip report DI, which is why the code is
        // written between the two runs.
        host->wr(Part::D, isac::kCix0, 0x3F);
        run_ms(1);
        EXPECT_EQ(host->indications, (std::vector<std::uint8_t>{kDr, kDi}));
    }
}

TEST_F(SiemensTest, ALossOfSignalIsResynchronisingUntilTheLineComesBack) {
    for (BoardKind kind : {BoardKind::Ipac, BoardKind::IccHscx}) {
        SCOPED_TRACE(board_kind_name(kind));
        make(kind);
        bring_up();
        host->indications.clear();
        // Short of the 100 ms after which the line tests see a deactivation, so the host gets the
        // resynchronising code and then the active one, with no DR.
        line->lose_signal(30 * kMillisecond);
        run_ms(80);
        EXPECT_EQ(host->indications, (std::vector<std::uint8_t>{ci::kRsy, ci::kAi8}));
    }
}

// ------------------------------------------------------------------ D channel

TEST_F(SiemensTest, DFramesGoEachWayByteForByteAndTheTapDecodes) {
    ASSERT_TRUE(testing::have_tshark()) << "tshark is not installed; scripts/setup installs it";
    // Chosen around the block borders: 31, 32 and 33 as well as 64 and 65 octets show a wrong
    // count for a full or nearly empty last pool. 260 needs many pools.
    const std::size_t lengths[] = {3, 31, 32, 33, 64, 65, 100, 260};
    for (BoardKind kind : kKinds) {
        SCOPED_TRACE(board_kind_name(kind));
        testing::Scratch scratch(std::string("siemens-") + board_kind_name(kind));
        make(kind);
        LineTap tap(kernel, *line, scratch.dir);
        line->add_observer(&tap);
        bring_up();
        std::vector<Octets> up;
        std::vector<Octets> down;
        for (std::size_t n : lengths) {
            // The two directions use different seeds, n and n + 1, so a frame that came back to
            // its sender would not pass for the one expected.
            up.push_back(pattern(n, static_cast<std::uint8_t>(n)));
            down.push_back(pattern(n, static_cast<std::uint8_t>(n + 1)));
            down.back()[0] = 0x04; // SAPI 1, a command from the network
            down.back()[2] = 0x03; // UI
            up.back()[2] = 0x03;
            host->send_d(up.back());
        }
        for (const Octets& f : down) {
            line->send_from_network(f);
        }
        // 588 octets go each way. At the D channel's 16 kbit/s, 2 octets per millisecond, that is
        // about 300 ms, so the run leaves plenty of room.
        run_ms(2000);
        EXPECT_EQ(peer.frames, up);
        EXPECT_EQ(host->d_frames, down);
        EXPECT_TRUE(host->d_bad.empty());
        const auto decoded = testing::decode_tap(
            tap.pcap_path(), "-T fields -e frame.number -e _ws.malformed -e lapd.sapi");
        ASSERT_TRUE(decoded.has_value());
        // Each frame must be in the capture once: 8 up and 8 down make 16 rows.
        EXPECT_EQ(decoded->rows.size(), up.size() + down.size()) << decoded->text;
        for (const auto& row : decoded->rows) {
            ASSERT_GE(row.size(), 3u) << decoded->text;
            EXPECT_EQ(row[1], "") << decoded->text;
            EXPECT_EQ(row[2], "1") << decoded->text;
        }
        board.reset();
        // The line holds a pointer to tap, which ends with this round of the loop, so the line has
        // to go first.
        line.reset();
    }
}

// The exchange's own data link layer over each board: TEI assignment
// (a UI frame each way) and a multiple-frame link set up with SABME and UA.
TEST_F(SiemensTest, TheExchangeAssignsATeiAndTakesALinkOverEachBoard) {
    for (BoardKind kind : kKinds) {
        SCOPED_TRACE(board_kind_name(kind));
        make(kind);
        auto exchange = std::make_unique<Exchange>(kernel, ExchangeTimers{}, &plan);
        exchange->add_line(*line);
        bring_up();
        // Identity request: SAPI 63, TEI 127, UI, entity 0x0F, Ri, type 1, Ai 127.
        host->send_d({0xFC, 0xFF, 0x03, 0x0F, 0x12, 0x34, 0x01, 0xFF});
        run_ms(100);
        // The answer must be the only frame the host has received so far. The later count of 2
        // builds on this.
        ASSERT_EQ(host->d_frames.size(), 1u);
        const Octets& assigned = host->d_frames.front();
        ASSERT_EQ(assigned.size(), 8u);
        EXPECT_EQ(assigned[6], 0x02); // identity assigned
        // The TEI is in the upper seven bits, above the extension bit: 0x81 gives 64. The frames
        // below put it back with tei << 1 | 1, which makes 0x81 again.
        const std::uint8_t tei = assigned[7] >> 1;
        EXPECT_EQ(exchange->assigned_teis("L"), std::set<std::uint8_t>{tei});
        host->send_d({0x00, static_cast<std::uint8_t>(tei << 1 | 1), 0x7F}); // SABME, P
        run_ms(100);
        ASSERT_EQ(host->d_frames.size(), 2u);
        EXPECT_EQ(host->d_frames.back(),
                  (Octets{0x00, static_cast<std::uint8_t>(tei << 1 | 1), 0x73})); // UA, F
        // Checked before the link is used on the next line, since an unknown TEI gives a null
        // pointer.
        ASSERT_NE(exchange->link("L", tei), nullptr);
        EXPECT_EQ(exchange->link("L", tei)->state(), LapdState::Established);
        board.reset();
        exchange.reset(); // it lets go of the line
        line.reset();
    }
}

// ------------------------------------------------------------------ B channels

// HDLC frames and transparent octets each way on each channel, through
// the line's B channels switched through at the network side, whether the
// network takes 1 ms blocks or longer ones: a transparent channel takes a
// receive pool's worth, HDLC framing 1 ms.
TEST_F(SiemensTest, BChannelsCarryHdlcAndTransparentDataEachWay) {
    for (BoardKind kind : {BoardKind::Ipac, BoardKind::IsacHscx}) {
        const std::size_t pool = kind == BoardKind::Ipac ? hscx::kIpacFifoBytes : hscx::kFifoBytes;
        // Both modes run with both block sizes. The first value picks the mode of the channel, the
        // second the largest block the network side accepts.
        for (auto [transparent, network_takes] : {std::pair(false, kBOctetsPerBlock),
                                                  {true, kBOctetsPerBlock},
                                                  {false, kBMaxBlockOctets},
                                                  {true, kBMaxBlockOctets}}) {
            for (int c : {0, 1}) {
                SCOPED_TRACE(fmt::format("{} {} B{}, the network takes {}", board_kind_name(kind),
                                         transparent ? "transparent" : "HDLC", c + 1,
                                         network_takes));
                make(kind);
                // Set before the channel is switched through, so that the block size is settled
                // when the first octets flow.
                peer.b_block = network_takes;
                bring_up();
                const auto channel = static_cast<BChannel>(c);
                line->switch_b(channel, true);
                host->activate_b(c, transparent);
                hdlc::Encoder net_tx;
                std::vector<Octets> net_frames;
                hdlc::Decoder net_rx({}, [&](std::span<const std::uint8_t> f, hdlc::FrameStatus s) {
                    if (s == hdlc::FrameStatus::Good) {
                        net_frames.emplace_back(f.begin(), f.end());
                    }
                });
                // 10 octets fit one block, 64 and 200 reach the edges and the inside of several.
                // Different seeds keep the frames apart if one were lost or swapped.
                const std::vector<Octets> frames = {pattern(10, 1), pattern(64, 2),
                                                    pattern(200, 3)};
                Octets stream(600);
                // Counts up and wraps after 255, so 600 octets run through the values a little
                // over twice. A missing, doubled or swapped octet breaks the run.
                std::iota(stream.begin(), stream.end(), std::uint8_t{0});
                if (transparent) {
                    host->send_b(c, stream);
                    line->send_b_from_network(channel, stream);
                } else {
                    for (const Octets& f : frames) {
                        host->send_b(c, f);
                        net_tx.frame(f);
                    }
                    const Octets wire = net_tx.take();
                    line->send_b_from_network(channel, wire);
                }
                run_ms(400);
                // The decoder gets everything the peer received in one go, after the run. A
                // transparent channel's octets pass through it too, but its frames are not looked
                // at.
                net_rx.push(peer.b_up[c]);
                if (transparent) {
                    const Octets& up = peer.b_up[c];
                    // The stream is searched for and not compared from the start, since idle
                    // octets come before and after it. A single idle octet inside it would make
                    // the search fail.
                    const auto at = std::search(up.begin(), up.end(), stream.begin(), stream.end());
                    EXPECT_NE(at, up.end()) << "the stream goes up whole and in order";
                    const Octets& down = host->b_stream[c];
                    EXPECT_NE(std::search(down.begin(), down.end(), stream.begin(), stream.end()),
                              down.end());
                } else {
                    EXPECT_EQ(net_frames, frames);
                    EXPECT_EQ(host->b_frames[c], frames);
                    EXPECT_TRUE(host->b_bad[c].empty());
                }
                EXPECT_EQ(host->b_exir[c] & hscx::kExirXdu, 0);
                // The other channel must have received no frame, which shows that the two are not
                // mixed up.
                EXPECT_TRUE(host->b_frames[1 - c].empty());
                // HDLC stays at the 1 ms block whatever the network accepts. A transparent channel
                // uses the smaller of what the network takes and the chip's pool.
                EXPECT_EQ(line->b_block_octets(channel),
                          transparent ? std::min(network_takes, pool) : kBOctetsPerBlock);
                board.reset();
            }
        }
    }
}

// The transmit pool is ready after a frame's last block only once the
// whole frame has left: a host that starts its next frame at that moment
// with a transmitter reset must not cut off the end of the one before.
TEST_F(SiemensTest, AFrameStartedAtTheLastOnesReadyLeavesThatOneWhole) {
    for (BoardKind kind : {BoardKind::Ipac, BoardKind::IsacHscx}) {
        SCOPED_TRACE(board_kind_name(kind));
        hdlc_on_b1(kind);
        std::vector<Octets> net_frames;
        hdlc::Decoder net_rx({}, [&](std::span<const std::uint8_t> f, hdlc::FrameStatus s) {
            if (s == hdlc::FrameStatus::Good) {
                net_frames.emplace_back(f.begin(), f.end());
            }
        });
        // Short frames, each fitting one block, so that the ready interrupt after the only block
        // is also the one that ends the frame.
        const std::vector<Octets> frames = {{0x01, 0x00, 0x10, 0x00, 0xFB, 0x00, 0x00},
                                            {0x03, 0x21},
                                            {0x01, 0x22, 0xFF, 0xFF, 0xFF}};
        for (const Octets& f : frames) {
            host->send_b(0, f);
            // Waits for the ready interrupt that ends the frame, so that the next send_b() finds
            // the channel idle and writes the transmitter reset. The limit of 100 ms keeps a stuck
            // channel from hanging the test.
            for (int i = 0; i < 100 && host->b_busy[0]; ++i) {
                run_ms(1);
            }
            EXPECT_FALSE(host->b_busy[0]);
        }
        // Gives the closing octets of the last frame time to get to the peer before they are
        // decoded.
        run_ms(50);
        net_rx.push(peer.b_up[0]);
        EXPECT_EQ(net_frames, frames);
        board.reset();
    }
}

// Frames given back to back leave as one encoder sends them: each starts
// at the flag that closes the one before, at whatever octet of the line's
// 1 ms block that falls, and is not held back to the next block. The
// lengths make the frames end at every octet of a block.
TEST_F(SiemensTest, BackToBackFramesShareTheFlagBetweenThem) {
    for (BoardKind kind : {BoardKind::Ipac, BoardKind::IsacHscx}) {
        SCOPED_TRACE(board_kind_name(kind));
        hdlc_on_b1(kind);
        hdlc::Encoder back_to_back;
        for (std::uint8_t i = 0; i < 12; ++i) {
            // Lengths 29 to 40. Twelve lengths in a row cover the eight octet positions of a 1 ms
            // block.
            const Octets frame = pattern(29 + i, i);
            // The first call starts the transmitter. The others find it busy and queue up, so the
            // frames follow one another without a reset in between.
            host->send_b(0, frame);
            back_to_back.frame(frame);
        }
        // The frames hold 414 octets, about 450 with check sequences and flags. At 8 octets per
        // millisecond that takes close to 60 ms.
        run_ms(100);
        EXPECT_FALSE(host->b_busy[0]);
        const Octets expected = back_to_back.take();
        const Octets& up = peer.b_up[0];
        // The whole run must appear as one unbroken piece, so an extra flag or idle octet between
        // two frames fails the test even if all the frames decode.
        EXPECT_TRUE(std::search(up.begin(), up.end(), expected.begin(), expected.end()) != up.end())
            << "the frames do not follow each other flag to flag";
        EXPECT_EQ(host->b_exir[0] & hscx::kExirXdu, 0);
        board.reset();
    }
}

// Re-initialising channel A while channel B has a frame to report: a
// re-initialisation that reads channel B's status takes B2's receive
// interrupt away, and B2 receives nothing more; one that leaves channel B
// alone loses nothing.
TEST_F(SiemensTest, ReinitialisingChannelAMustNotReadChannelBsStatus) {
    for (bool reads_b : {true, false}) {
        SCOPED_TRACE(reads_b ? "reads channel B" : "leaves channel B");
        make(BoardKind::IsacHscx);
        bring_up();
        line->switch_b(BChannel::B2, true);
        host->activate_b(1, false);
        const std::uint8_t working = host->b_mask[1];
        // The host's copy is closed along with the chip's mask: service() writes the copy back at
        // its end and would otherwise open channel B too early.
        host->b_mask[1] = 0xFF;
        host->wr(Part::H, hscx::kMask + 0x40, 0xFF);
        hdlc::Encoder net;
        for (std::uint8_t i = 0; i < 3; ++i) {
            net.frame(pattern(20, i));
        }
        line->send_b_from_network(BChannel::B2, net.take());
        // Time for a frame to arrive and wait behind the closed mask before channel A is set up
        // again.
        run_ms(20);
        host->init_hscx(0, reads_b);
        host->b_mask[1] = working;
        // With its status still in place, channel B interrupts as soon as the mask opens, and the
        // three frames come in one after the other. With the status read away, no interrupt comes
        // and none is fetched.
        host->wr(Part::H, hscx::kMask + 0x40, working);
        run_ms(100);
        EXPECT_EQ(host->b_frames[1].size(), reads_b ? 0u : 3u);
    }
}

// Loopback through the D part's port control: what a channel sends comes
// back to it without a call.
TEST_F(SiemensTest, LoopbackReturnsWhatEachChannelSends) {
    for (BoardKind kind : {BoardKind::Ipac, BoardKind::IsacHscx}) {
        SCOPED_TRACE(board_kind_name(kind));
        make(kind);
        // Set up but not activated: the loop lies inside the chip, so the line stays down
        // throughout this test.
        host->init();
        host->wr(Part::D, isac::kSpcr, 0x0F);
        host->activate_b(0, false);
        // One channel in HDLC and one transparent, both at once, so that a mix-up between them
        // would show.
        host->activate_b(1, true);
        host->send_b(0, pattern(50, 9));
        const Octets stream = pattern(300, 4);
        host->send_b(1, stream);
        run_ms(200);
        EXPECT_EQ(host->b_frames[0], std::vector<Octets>{pattern(50, 9)});
        const Octets& back = host->b_stream[1];
        EXPECT_NE(std::search(back.begin(), back.end(), stream.begin(), stream.end()), back.end());
        host->wr(Part::D, isac::kSpcr, 0x00);
        // With the loop closed nothing may have reached the network on B1.
        EXPECT_TRUE(peer.b_up[0].empty());
        board.reset();
    }
}

// ------------------------------------------------------------------ U interface

TEST_F(SiemensTest, TheMonitorChannelCarriesAMessageEachWay) {
    make(BoardKind::IccHscx);
    bring_up();
    const Octets message{0x01, 0x50};
    // Fed straight into the D part as if it came from the line. The host answers from its
    // interrupt routine while the kernel runs.
    board->d().monitor_receive(message);
    run_ms(2);
    EXPECT_EQ(host->monitor, message);
    EXPECT_EQ(board->d().monitor_sent(), (std::vector<Octets>{{0x80, 0xF1}}));
}

// ------------------------------------------------------------------ faults

TEST_F(SiemensTest, FaultSitesShowAsTheChipReportsThem) {
    struct Case {
        const char* name;
        const char* site;
        std::string target;
        std::int64_t duration;
        std::vector<std::uint8_t> d_bad;
        std::size_t too_long;
        std::size_t good; // of the three frames sent
    };
    const Case cases[] = {
        {"over-run", "chip.fifo.overrun", "D.RFIFO", 0, {isac::kRstaRdo | isac::kRstaCrc}, 0, 2},
        {"CRC", "chip.rx.crc", "", 0, {0x00}, 0, 2},
        {"long", "chip.rx.long", "", 0, {}, 1, 2},
        {"loss of layer 1", "chip.l1.loss", "", 30 * kMillisecond, {}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rules outlive a board, so those of the case before are removed first; otherwise they
        // could act during the new board's bring-up.
        plan.rules().clear();
        make(BoardKind::Ipac);
        bring_up();
        // Added after bring_up(), so activation is not hit. The rule acts the second time its site
        // is reached, so one of the three frames is lost and two arrive.
        add(c.site, {2}, c.target, c.duration);
        for (std::uint8_t i = 0; i < 3; ++i) {
            line->send_from_network(pattern(40, i));
            // Spaces the frames out so that each is finished, and layer 1 is up again after a loss
            // of 30 ms, before the next is sent.
            run_ms(200);
        }
        EXPECT_EQ(host->d_bad, c.d_bad);
        EXPECT_EQ(host->d_too_long, c.too_long);
        EXPECT_EQ(host->d_frames.size(), c.good);
        // Layer 1 must be active at the end in all cases, also in the one that interrupted it.
        EXPECT_EQ(line->network_state(), NetworkState::G3);
        board.reset();
    }
}

// B1 receiving from the network: a FIFO over-run and a bad check sequence
// show in the frame's status (the valid-frame bit stays set without the
// CRC bit), a frame longer than any FIFO arrives whole in pools, and a
// transparent over-run shows in EXIR.
TEST_F(SiemensTest, BChannelFaultsShowInTheStatusTheHostReads) {
    struct Case {
        const char* name;
        bool transparent;
        const char* site; // on the 5th octet into A.RFIFO
        Octets fcs;       // a check sequence of its own: a bad one
        std::size_t length;
        std::vector<std::uint8_t> bad;
        std::size_t good;
        std::uint8_t exir;
    };
    const Case cases[] = {
        {"over-run",
         false,
         "chip.fifo.overrun",
         {},
         40,
         {hscx::kRstaVfr | hscx::kRstaRdo | hscx::kRstaCrc},
         1,
         0},
        {"bad check sequence", false, nullptr, {0x12, 0x34}, 40, {hscx::kRstaVfr}, 1, 0},
        {"longer than the FIFOs", false, nullptr, {}, 400, {}, 2, 0},
        {"transparent over-run", true, "chip.fifo.overrun", {}, 40, {}, 0, hscx::kExirRfo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plan.rules().clear();
        make(BoardKind::IsacHscx);
        bring_up();
        line->switch_b(BChannel::B1, true);
        host->activate_b(0, c.transparent);
        // A null site means that the fault lies in the data sent, a wrong check sequence or an
        // unusual length, and needs no rule.
        if (c.site != nullptr) {
            add(c.site, {5}, "A.RFIFO");
        }
        // Sends the case's frame and a good one behind it. The second shows that the receiver
        // recovers: with a fault one frame counts as good, without one both do.
        line->send_b_from_network(BChannel::B1,
                                  chips::test_support::frame_then_good(c.length, c.fcs));
        run_ms(200);
        // A transparent channel has no frames to count, so that case is judged by EXIR alone.
        if (!c.transparent) {
            EXPECT_EQ(host->b_bad[0], c.bad);
            // An assertion and not an expectation, because back() on the next line needs at least
            // one frame.
            ASSERT_EQ(host->b_frames[0].size(), c.good);
            EXPECT_EQ(host->b_frames[0].back(), pattern(c.length, 6));
        }
        EXPECT_EQ(host->b_exir[0] & hscx::kExirRfo, c.exir);
    }
}

// A transmitter that runs dry aborts its frame and says so; the host
// resets the transmitter and sends the frame again, which arrives once.
TEST_F(SiemensTest, ATransmitUnderrunAbortsTheFrameAndTheHostSendsItAgain) {
    for (bool d : {true, false}) {
        SCOPED_TRACE(d ? "D" : "B1");
        plan.rules().clear();
        make(BoardKind::IsacHscx);
        bring_up();
        // B1 is made ready in both rounds, so the D and B1 cases start from the same state.
        line->switch_b(BChannel::B1, true);
        host->activate_b(0, false);
        chips::test_support::expect_underrun_resent(*this, *host, d,
                                                    d ? isac::kExirXdu : hscx::kExirXdu);
    }
}

TEST_F(SiemensTest, LostAndSpuriousInterruptsAndARemovedBoard) {
    make(BoardKind::Ipac);
    bring_up();
    chips::test_support::expect_lost_and_spurious_interrupts(*this, board->irq(), *host);
    // Gone: every port reads all ones, nothing interrupts.
    add("chip.read.ones", {1});
    EXPECT_EQ(host->rd(Part::I, ipac::kIsta), 0xFF);
    for (std::uint8_t reg : {isac::kStar, isac::kIsta, isac::kCir0}) {
        EXPECT_EQ(host->rd(Part::D, reg), 0xFF);
    }
    EXPECT_EQ(Host::in(kBase), 0xFF);
    EXPECT_FALSE(board->irq().asserted());
    // Noted once for the board, however many reads found it gone.
    EXPECT_EQ(hal.count("chip.board.removed device=isa0"), 1u);
}

// ------------------------------------------------------------------ boards from a machine file

TEST(SiemensBoardResources, ThePortRangesOfEachKind) {
    // Builds a device from a machine description with the given port ranges, so that the test goes
    // through the parser as a real machine file would.
    const auto device = [](const std::string& ports) {
        const machine_desc::Machine machine = pc::parse_machine(
            R"({"name": "m", "windows": "2000", "devices": [{"id": "b", "bus": "isa",
               "hardware_ids": ["ISAPNP\\ORV0100"], "resources": {"ports": [)" +
                ports + R"(], "interrupt": {"irq": 5, "mode": "latched"}}}]})",
            "m.json");
        return machine.devices.front();
    };
    const std::string small = R"({"base": "0x300", "length": 8})";
    const std::string large = R"({"base": "0x380", "length": 128})";
    // Both orders must give the same result: the ranges are told apart by their length and not by
    // their place in the list.
    for (const std::string& ports : {small + "," + large, large + "," + small}) {
        const SiemensBoardConfig c = siemens_board_config(device(ports), BoardKind::IpacPci);
        EXPECT_EQ(c.port_base, 0x300u);
        EXPECT_EQ(c.second_base, 0x380u);
        EXPECT_EQ(c.second_length, 128u);
        EXPECT_EQ(c.irq, 5u);
    }
    const SiemensBoardConfig isa = siemens_board_config(device(small), BoardKind::IsacHscx);
    EXPECT_EQ(isa.port_base, 0x300u);
    EXPECT_FALSE(isa.second_base.has_value());
    // The bridge's range alone is not enough. The chip's own range is missing, which is an error
    // and not a default address.
    EXPECT_THROW(siemens_board_config(device(large), BoardKind::IpacPci), std::invalid_argument);
    // A range of 2 ports cannot hold the index and data ports of this kind, so it is turned down
    // when the board is configured and not at the first access.
    EXPECT_THROW(
        siemens_board_config(device(R"({"base": "0x300", "length": 2})"), BoardKind::IsacHscx),
        std::invalid_argument);
}

} // namespace
} // namespace orva::models::chips::siemens
