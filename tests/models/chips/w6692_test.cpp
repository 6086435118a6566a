// The W6692 board driven through its port registers only, as a driver
// drives it: power-on values, the self test's interrupt phases, activation
// from either end through the C/I indications, D frames and B-channel HDLC
// and transparent data each way over the line model, the FIFO edges, the
// analog port, loopback and every fault site.
#include "orva/models/chips/w6692.h"
#include "orva/pc/machine.h"

#include "chip_test_support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <numeric>
#include <string>
#include <vector>

namespace orva::models::chips::w6692 {
namespace {

using chips::test_support::contains;
using chips::test_support::hdlc_frames;
using chips::test_support::pattern;
using chips::test_support::Peer;

// Host adds every register offset to this base. The machine file in the last test names the same
// base and interrupt line, so that w6692_config can be checked against them.
constexpr std::uint64_t kBase = 0xD000;
constexpr unsigned kIrq = 11;

// A driver of the chip in miniature: the init lists, an interrupt routine
// that masks every source while it runs, and D and B channel handlers
// that read a frame's status from D_RSTA and B_STAR.
struct Host {
    // The host's copy of IMASK, where a 1 bit closes a cause. service() filters the status with it
    // and writes it back on the way out, so code that runs inside the interrupt routine changes
    // only this copy.
    std::uint8_t mask = 0xFF;
    // The same arrangement for B_EXIM, one for each channel: b_channel() filters B_EXIR with it
    // and restores the register from it.
    std::array<std::uint8_t, 2> b_mask{0xFF, 0xFF};
    std::array<bool, 2> transparent{false, false};

    std::vector<Octets> d_frames;
    std::vector<std::uint8_t> d_bad; // D_RSTA of frames not good
    std::size_t d_too_long = 0;
    // Causes are ORed in and stay set, so a test can check at its end that one never occurred
    // during the whole run.
    std::uint8_t d_exir = 0;
    std::vector<std::uint8_t> indications;
    std::array<std::vector<Octets>, 2> b_frames;
    std::array<std::vector<std::uint8_t>, 2> b_bad;
    std::array<Octets, 2> b_stream;
    std::array<std::uint8_t, 2> b_exir{0, 0};
    std::vector<std::uint8_t> port_status; // SQR at each port interrupt
    std::vector<std::uint8_t> digits;
    int unclaimed = 0;

    // The frame being sent stays at the front until the transmitter asks for data after its last
    // block. An under-run or collision can therefore start it again from its first octet.
    std::deque<Octets> d_out;
    // Octets of the front frame already written to the FIFO. d_last says that the final block has
    // gone out, and d_busy that a transmitter request is outstanding or being served.
    std::size_t d_at = 0;
    bool d_last = false;
    bool d_busy = false;
    std::array<std::deque<Octets>, 2> b_out;
    std::array<std::size_t, 2> b_at{0, 0};
    std::array<bool, 2> b_last{false, false};
    std::array<bool, 2> b_busy{false, false};
    // Transparent data has no frame bounds, so it is kept as one run of octets for each channel
    // and consumed from the front.
    std::array<std::deque<std::uint8_t>, 2> b_stream_out;

    static std::uint8_t rd(std::uint8_t reg) { return chips::test_support::in(kBase + reg); }
    static void wr(std::uint8_t reg, std::uint8_t value) {
        chips::test_support::out(kBase + reg, value);
    }
    // Offset of a channel's register bank: 0 for channel 0, kB2 for channel 1. Only these two
    // values of c are valid, since c also indexes the two-element arrays.
    static std::uint8_t bo(int c) { return static_cast<std::uint8_t>(c * kB2); }

    void reset() {
        // The reset bit is raised and lowered by read-modify-write, which leaves the other control
        // bits as they were read.
        wr(kCtl, rd(kCtl) | kCtlSrst);
        wr(kCtl, rd(kCtl) & ~kCtlSrst);
    }

    void init_b(int c) {
        const std::uint8_t o = bo(c);
        const std::uint8_t list[][2] = {
            {kBMode, 0}, {kBExim, 0x8C}, {0x9C, 0xFF}, {0xA0, 0xFF}, {kBCmdr, 0x41}};
        for (const auto& [reg, value] : list) {
            wr(static_cast<std::uint8_t>(reg + o), value);
        }
        // The read clears causes that are already pending. Otherwise they would be served as soon
        // as the channel's mask is opened.
        rd(static_cast<std::uint8_t>(kBExir + o));
        // Must equal the value just written to kBExim, because b_channel() restores the register
        // from this copy.
        b_mask[c] = 0x8C;
    }

    void init() {
        reset();
        const std::uint8_t list[][2] = {
            {kImask, 0xFF}, {0x7C, 0x00}, {kDCmdr, 0x41}, {kDMode, 0x40}, {kDExim, 0x1B},
            {0x2C, 0xFF},   {0x38, 0xFF}, {kSqx, 0x1F},   {kCtl, 0x00},   {0x10, 0x00}};
        for (const auto& [reg, value] : list) {
            wr(reg, value);
        }
        // These reads drop stale causes while IMASK is still all ones. The ATransmitterReset test
        // relies on it: it opens a single cause after init() and expects the line to stay low.
        for (std::uint8_t reg : {kIsta, kDExir, kCir, kSqr, std::uint8_t{0x6C}}) {
            rd(reg);
        }
        wr(kCix, ci::kDeactivate);
        init_b(0);
        init_b(1);
        // Works out as 0xE0: the top three causes, which are the D channel's block and transmit
        // causes, stay closed until d_channel() sees an activation indication. The low five are
        // open from the start.
        mask = 0xF8 & 0xE7; // B1, B2, D extended status and the port's inputs
        wr(kImask, mask);
    }

    // The kernel calls back with the context given at connect time, which make() sets to the Host.
    // The object must stay alive until the interrupt is disconnected.
    static BOOLEAN isr(PKINTERRUPT, PVOID context) {
        return static_cast<Host*>(context)->service();
    }

    BOOLEAN service() {
        std::uint8_t status = rd(kIsta);
        // Nothing pending means that the interrupt is not this board's. FALSE tells the kernel so,
        // and the mask is left untouched.
        if (status == 0) {
            ++unclaimed;
            return FALSE;
        }
        // All causes are closed during the handlers and opened again by the last write. That write
        // also puts into effect a change d_channel() made to the mask, so it has to come after it.
        wr(kImask, 0xFF);
        // ISTA can show causes that the mask closes, and they must not reach the handlers.
        status &= ~mask;
        if (status & kIstaB1) {
            b_channel(0);
        }
        if (status & kIstaB2) {
            b_channel(1);
        }
        // 0xE4 covers the three D causes that the mask opens on activation and the D extended
        // status, which is open from init(). The latter brings the indications, so layer 1 can
        // come up while the others are still closed.
        if (status & 0xE4) {
            d_channel(status);
        }
        if (status & (kIstaXint0 | kIstaXint1)) {
            const std::uint8_t sqr = rd(kSqr);
            port_status.push_back(sqr);
            // PORT is read for a digit only if SQR reports one, since a hook change also arrives
            // as a port interrupt. The digit is the low four bits.
            if ((status & kIstaXint0) && (sqr & kSqrDigit)) {
                digits.push_back(rd(kPort) & 0x0F);
            }
        }
        wr(kImask, mask);
        return TRUE;
    }

    // ---- D channel

    Octets d_rx;

    void d_channel(std::uint8_t status) {
        const std::uint8_t ex = rd(kDExir);
        d_exir |= ex;
        // The frame was cut short, so sending starts over. The XFR from this same pass is dropped,
        // because answering it would load a block before the reset. XRST then raises a fresh XFR,
        // on which d_transmit() loads the front frame from octet 0.
        if (ex & (kExirXdun | kExirXcol)) {
            status &= ~kIstaXfr;
            d_at = 0;
            d_last = false;
            wr(kDCmdr, cmdr::kXrst);
        }
        if (status & kIstaRme) {
            const std::uint8_t st = rd(kDRsta) & 0x70;
            // Only the count's low bits are used, giving the size of the last block. A frame that
            // is an exact multiple of kFifoBytes gives 0, which stands for a full block. With a
            // FIFO of 64, 200 octets come as three full blocks and a last one of 8, and 128 octets
            // end with a count of 0.
            std::size_t n = rd(kDRbcl) & (kFifoBytes - 1);
            n = n == 0 ? kFifoBytes : n;
            // A frame with an error status is not read out: its status is recorded, earlier blocks
            // are dropped with d_rx, and RACK releases the FIFO. Length is checked separately,
            // since an overlong frame can arrive with a good status.
            if (st == 0) {
                for (std::size_t i = 0; i < n; ++i) {
                    d_rx.push_back(rd(kDRfifo));
                }
                if (d_rx.size() > lapd::kMaxFrameOctets) {
                    ++d_too_long;
                } else {
                    d_frames.push_back(d_rx);
                }
            } else {
                d_bad.push_back(st);
            }
            d_rx.clear();
            // The acknowledgement hands the block back to the chip, so it must follow both the
            // status read and the FIFO reads.
            wr(kDCmdr, cmdr::kRack);
        } else if (status & kIstaRmr) {
            for (std::size_t i = 0; i < kFifoBytes; ++i) {
                d_rx.push_back(rd(kDRfifo));
            }
            wr(kDCmdr, cmdr::kRack);
        }
        if (status & kIstaXfr) {
            d_transmit();
        }
        if (ex & kExirIsc) {
            const std::uint8_t cir = rd(kCir);
            // The code counts as an indication only if CIR flags a change. Without this test an
            // extended interrupt with another reason would record the old code again.
            if (cir & kCirIcc) {
                const std::uint8_t code = cir & 0x0F;
                indications.push_back(code);
                const bool active = code == ci::kAi8 || code == ci::kAi10;
                // Activation opens the top three causes, 0xE0 becoming 0x00, and any other code
                // closes them again. Only the copy changes here: service() writes it to the chip
                // when it returns.
                mask = static_cast<std::uint8_t>(active ? (mask & 0x1F) : (mask | 0xE0));
            }
        }
    }

    // For use once layer 1 is active: before that the mask closes XFR and service() ignores the
    // request for data. The frame is queued before XRST, so the handler that the command triggers
    // finds it. While busy, queueing is enough, as d_transmit() goes on to the next frame by
    // itself.
    void send_d(Octets frame) {
        d_out.push_back(std::move(frame));
        if (!d_busy) {
            d_busy = true;
            wr(kDCmdr, cmdr::kXrst);
        }
    }

    // Runs once for each XFR and loads at most one block. The pop comes first because this XFR is
    // what shows that the previous frame's last block has been taken.
    void d_transmit() {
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
        // A block is one octet short of kFifoBytes. With 64, a 200-octet frame goes out as 63, 63,
        // 63 and 11, and only the last command carries XME, which ends the frame.
        const std::size_t n = std::min(f.size() - d_at, kFifoBytes - 1);
        for (std::size_t i = 0; i < n; ++i) {
            wr(kDXfifo, f[d_at + i]);
        }
        d_at += n;
        d_last = d_at == f.size();
        wr(kDCmdr, d_last ? cmdr::kXms | cmdr::kXme : cmdr::kXms);
    }

    // ---- B channels

    std::array<Octets, 2> b_rx;

    void b_channel(int c) {
        const std::uint8_t o = bo(c);
        const auto r = [o](std::uint8_t reg) { return static_cast<std::uint8_t>(reg + o); };
        std::uint8_t status = rd(r(kBExir)) & ~b_mask[c];
        wr(r(kBExim), 0xFF);
        // The status is read before any command is given, because the acknowledgement below
        // releases the block it describes.
        const std::uint8_t star = rd(r(kBStar));
        b_exir[c] |= status;
        // In HDLC mode an under-run rewinds to the start of the front frame, as on the D channel.
        // A transparent stream has no frame to repeat and simply continues.
        if ((status & kBExirXdun) && !transparent[c]) {
            status &= ~kBExirXfr;
            b_at[c] = 0;
            b_last[c] = false;
            wr(r(kBCmdr), 0x21);
        }
        if (status & kBExirRme) {
            std::size_t n = rd(r(kBRbcl)) & (kFifoBytes - 1);
            n = n == 0 ? kFifoBytes : n;
            // Unlike the D channel, the octets are read out whatever the status says. The status
            // then decides whether the frame is kept or only its error recorded.
            for (std::size_t i = 0; i < n; ++i) {
                b_rx[c].push_back(rd(r(kBRfifo)));
            }
            if ((star & 0x70) == 0) {
                b_frames[c].push_back(b_rx[c]);
            } else {
                b_bad[c].push_back(star & 0x70);
            }
            b_rx[c].clear();
            wr(r(kBCmdr), 0xA0);
        } else if (status & kBExirRmr) {
            // Transparent data arrives in full blocks alone, so the end of a stream shows up in
            // b_stream only after later line octets have filled its block.
            Octets& into = transparent[c] ? b_stream[c] : b_rx[c];
            for (std::size_t i = 0; i < kFifoBytes; ++i) {
                into.push_back(rd(r(kBRfifo)));
            }
            wr(r(kBCmdr), 0xA0);
        }
        if (status & kBExirXfr) {
            b_transmit(c);
        }
        wr(r(kBExim), b_mask[c]);
    }

    // The mode and the channel's mask are set before the command that starts it. A transparent
    // channel is busy from here on, as its transmitter is fed continuously. An HDLC channel sends
    // nothing until send_b() resets its transmitter.
    void activate_b(int c, bool transparent_mode) {
        const std::uint8_t o = bo(c);
        transparent[c] = transparent_mode;
        wr(static_cast<std::uint8_t>(kBMode + o), transparent_mode ? 0x80 : 0x40);
        wr(static_cast<std::uint8_t>(kBExim + o), b_mask[c]);
        b_busy[c] = transparent_mode;
        wr(static_cast<std::uint8_t>(kBCmdr + o), transparent_mode ? 0x21 : 0x20);
    }

    void send_b(int c, Octets frame) {
        // No command is needed: the running cycle of XFR requests picks up the octets at its next
        // block.
        if (transparent[c]) {
            b_stream_out[c].insert(b_stream_out[c].end(), frame.begin(), frame.end());
            return;
        }
        b_out[c].push_back(std::move(frame));
        if (!b_busy[c]) {
            b_busy[c] = true;
            wr(static_cast<std::uint8_t>(kBCmdr + bo(c)), 0x21);
        }
    }

    void b_transmit(int c) {
        const std::uint8_t o = bo(c);
        const auto fifo = static_cast<std::uint8_t>(kBXfifo + o);
        if (transparent[c]) {
            // A full block is written each time, padded with kBIdle once the stream runs out.
            // Three queued octets are followed by idle fill to the end of the block, which keeps
            // the transmitter from running dry between sends.
            for (std::size_t i = 0; i < kFifoBytes - 1; ++i) {
                std::uint8_t octet = kBIdle;
                if (!b_stream_out[c].empty()) {
                    octet = b_stream_out[c].front();
                    b_stream_out[c].pop_front();
                }
                wr(fifo, octet);
            }
            wr(static_cast<std::uint8_t>(kBCmdr + o), 0x24);
            return;
        }
        if (b_last[c]) {
            b_out[c].pop_front();
            b_at[c] = 0;
            b_last[c] = false;
        }
        if (b_out[c].empty()) {
            b_busy[c] = false;
            return;
        }
        const Octets& f = b_out[c].front();
        const std::size_t n = std::min(f.size() - b_at[c], kFifoBytes - 1);
        for (std::size_t i = 0; i < n; ++i) {
            wr(fifo, f[b_at[c] + i]);
        }
        b_at[c] += n;
        b_last[c] = b_at[c] == f.size();
        // The two commands differ by the bit that ends the frame, and it is set only with the last
        // block. Ending every block would split a 200-octet frame into several.
        wr(static_cast<std::uint8_t>(kBCmdr + o), b_last[c] ? 0x26 : 0x24);
    }
};

struct W6692Test : chips::test_support::ChipFixture {
    std::unique_ptr<W6692Board> board;
    std::unique_ptr<Host> host;

    void SetUp() override {
        device = "pci0";
        make();
    }
    // Gives a test, or one round of its loop, a new line, board and host. The interrupt is
    // disconnected first because its routine points at the old host. Without a connected interrupt
    // the test reads causes itself, with no handler clearing them beforehand.
    void make(bool connect_interrupt = true) {
        disconnect();
        board.reset();
        host.reset();
        new_line();
        board = std::make_unique<W6692Board>(kernel, hal, W6692Config{"pci0", kBase, kIrq}, &plan);
        board->plug(*line);
        host = std::make_unique<Host>();
        if (connect_interrupt) {
            connect(&Host::isr, host.get(), kIrq, LevelSensitive);
        }
    }
    // Leaves layer 1 active at both ends. The indication has also opened the host's D-channel
    // causes, so send_d() works from here on.
    void bring_up() {
        host->init();
        Host::wr(kCix, ci::kAr8);
        run_ms(60);
        ASSERT_EQ(line->network_state(), NetworkState::G3);
        ASSERT_EQ(board->indication(), ci::kAi8);
    }
};

// ------------------------------------------------------------------ registers

TEST_F(W6692Test, PowerOnValuesAndARegisterThatTakesEveryValue) {
    make(false);
    EXPECT_EQ(Host::rd(kImask), 0xFF);
    EXPECT_EQ(Host::rd(kDExim), 0xFF);
    EXPECT_EQ(Host::rd(kBExim), 0xFF);
    EXPECT_EQ(Host::rd(kBExim + kB2), 0xFF);
    EXPECT_EQ(Host::rd(kIsta), 0x00);
    EXPECT_EQ(Host::rd(kCir) & 0x0F, ci::kDi);
    EXPECT_EQ(Host::rd(kSqr), kSqrOnHook);
    int differences = 0;
    for (int v = 0; v < 256; ++v) {
        // Mismatches are counted rather than asserted one by one, so a broken register gives a
        // single failure with a total.
        Host::wr(0x38, static_cast<std::uint8_t>(v));
        differences += Host::rd(0x38) != v;
    }
    EXPECT_EQ(differences, 0);
    // The reset bit puts every register back.
    Host::wr(kImask, 0x00);
    Host::wr(kCtl, kCtlSrst);
    Host::wr(kCtl, 0x00);
    EXPECT_EQ(Host::rd(kImask), 0xFF);
    EXPECT_FALSE(board->irq().asserted());
    EXPECT_EQ(hal.count("chip.register"), 0u);
}

// The self test's phases: a transmitter reset makes that channel ask for
// data, and only the unmasked cause reaches the line.
TEST_F(W6692Test, ATransmitterResetRaisesThatChannelsInterrupt) {
    struct Case {
        std::uint8_t imask;
        std::uint8_t exim_reg; // 0: none
        std::uint8_t command_reg;
        std::uint8_t command;
        std::uint8_t ista;
        std::uint8_t exir_reg;
        std::uint8_t exir;
    };
    // Each IMASK has one zero bit: 0xDF opens 0x20, 0xFD opens 0x02 and 0xFE opens 0x01. The B
    // rows also open one cause in the channel's own mask, because a B cause has to pass both
    // levels.
    const Case cases[] = {
        {0xDF, 0, kDCmdr, cmdr::kXrst, kIstaXfr, 0, 0},
        {0xFD, kBExim, kBCmdr, cmdr::kXrst, kIstaB1, kBExir, kBExirXfr},
        {0xFE, kBExim + kB2, kBCmdr + kB2, cmdr::kXrst, kIstaB2, kBExir + kB2, kBExirXfr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("command register {:#x}", c.command_reg));
        make(false);
        host->init();
        Host::wr(kImask, c.imask);
        if (c.exim_reg != 0) {
            Host::wr(c.exim_reg, 0xFD);
        }
        EXPECT_FALSE(board->irq().asserted());
        Host::wr(c.command_reg, c.command);
        EXPECT_TRUE(board->irq().asserted());
        EXPECT_EQ(Host::rd(kIsta) & ~c.imask, c.ista);
        // For the D channel the ISTA read is enough to clear XFR. A B channel keeps its cause in
        // B_EXIR, which must be read before the line is expected to drop.
        if (c.exir_reg != 0) {
            EXPECT_EQ(Host::rd(c.exir_reg), c.exir);
        }
        EXPECT_FALSE(board->irq().asserted()) << "the cause is cleared by its read";
    }
}

// ------------------------------------------------------------------ layer 1

TEST_F(W6692Test, ActivationFromEitherEndFollowsTheCIChannel) {
    for (bool from_network : {false, true}) {
        SCOPED_TRACE(from_network ? "from the network" : "from the terminal");
        make();
        host->init();
        run_ms(1);
        if (from_network) {
            line->activate_from_network();
        } else {
            Host::wr(kCix, ci::kAr8);
        }
        run_ms(60);
        EXPECT_EQ(host->indications, (std::vector<std::uint8_t>{ci::kPu, ci::kAr, ci::kAi8}));
        EXPECT_EQ(line->network_state(), NetworkState::G3);
        EXPECT_EQ(peer.active, 1);
        host->indications.clear();
        // Asking again while active is answered by the activation indication alone, without going
        // through power-up and synchronisation a second time.
        Host::wr(kCix, ci::kAr8);
        run_ms(1);
        EXPECT_EQ(host->indications, std::vector<std::uint8_t>{ci::kAi8});
        host->indications.clear();
        line->deactivate_from_network();
        run_ms(10);
        // Deactivation takes both ends: the network's request shows as DR, and PU follows only
        // after the host has answered it through CIX.
        Host::wr(kCix, ci::kDeactivate);
        run_ms(1);
        EXPECT_EQ(host->indications, (std::vector<std::uint8_t>{ci::kDr, ci::kPu}));
    }
}

TEST_F(W6692Test, ALossOfSignalIsResynchronisingUntilTheLineComesBack) {
    bring_up();
    host->indications.clear();
    // The signal is gone for 30 of the 80 ms, so 50 ms remain to synchronise again. The expected
    // list has no DR, so a short loss must not look like a deactivation.
    line->lose_signal(30 * kMillisecond);
    run_ms(80);
    EXPECT_EQ(host->indications, (std::vector<std::uint8_t>{ci::kRsy, ci::kAi8}));
}

// ------------------------------------------------------------------ D channel

TEST_F(W6692Test, DFramesOfEveryLengthGoEachWay) {
    bring_up();
    // The lengths lie around the block edges: transmit blocks hold kFifoBytes - 1 octets and
    // receive blocks kFifoBytes. The seeds differ by direction, so a frame that came back to its
    // sender would not match. The sum is 1105 octets each way, about 553 ms at a basic-rate D
    // channel's 16 kbit/s before framing.
    const std::size_t lengths[] = {3, 62, 63, 64, 65, 127, 128, 129, 200, 264};
    std::vector<Octets> up;
    std::vector<Octets> down;
    for (std::size_t n : lengths) {
        up.push_back(pattern(n, static_cast<std::uint8_t>(n)));
        down.push_back(pattern(n, static_cast<std::uint8_t>(n + 1)));
        host->send_d(up.back());
        line->send_from_network(down.back());
    }
    run_ms(3000);
    EXPECT_EQ(peer.frames, up);
    EXPECT_EQ(host->d_frames, down);
    EXPECT_TRUE(host->d_bad.empty());
    // Frames shorter than the line carries, straight from the transceiver.
    host->d_frames.clear();
    for (std::size_t n : {1, 2}) {
        board->on_d_frame(pattern(n, 9), FrameCheck::Good);
    }
    run_ms(1);
    EXPECT_EQ(host->d_frames, (std::vector<Octets>{pattern(1, 9), pattern(2, 9)}));
}

// More than a block's room before a block command: the octet past it is
// noted, the octet that finds the FIFO full is lost and the transmitter
// says so.
TEST_F(W6692Test, AWriteIntoAFullTransmitFifoIsLostAndReported) {
    bring_up();
    const auto noted = [&] { return hal.count("chip.setup.fifo device=pci0 fifo=D.XFIFO"); };
    // Writes kFifoBytes + 1 octets. The check runs before each write, when i octets are already
    // in, so the note must appear right after octet kTxBlockOctets + 1 and must not repeat.
    for (std::size_t i = 0; i <= kFifoBytes; ++i) {
        EXPECT_EQ(noted(), i <= kTxBlockOctets ? 0u : 1u) << i;
        Host::wr(kDXfifo, static_cast<std::uint8_t>(i));
    }
    EXPECT_EQ(noted(), 1u);
    EXPECT_EQ(Host::rd(kDXsta) & kXstaXdow, kXstaXdow);
    Host::wr(kDCmdr, cmdr::kXms | cmdr::kXme);
    run_ms(100);
    ASSERT_EQ(peer.frames.size(), 1u);
    EXPECT_EQ(peer.frames[0].size(), kFifoBytes);
    Host::wr(kDCmdr, cmdr::kXrst);
    EXPECT_EQ(Host::rd(kDXsta) & kXstaXdow, 0);
}

// ------------------------------------------------------------------ B channels

TEST_F(W6692Test, BChannelsCarryHdlcAndTransparentDataEachWay) {
    for (bool transparent : {false, true}) {
        for (int c : {0, 1}) {
            SCOPED_TRACE(fmt::format("{} B{}", transparent ? "transparent" : "HDLC", c + 1));
            make();
            bring_up();
            const auto channel = static_cast<BChannel>(c);
            line->switch_b(channel, true);
            host->activate_b(c, transparent);
            const std::vector<Octets> frames = {pattern(10, 1), pattern(64, 2), pattern(200, 3)};
            Octets stream(600);
            // The octets wrap after 255: two full runs of 0 to 255, then 0 to 87.
            std::iota(stream.begin(), stream.end(), std::uint8_t{0});
            if (transparent) {
                host->send_b(c, stream);
                line->send_b_from_network(channel, stream);
            } else {
                hdlc::Encoder net;
                for (const Octets& f : frames) {
                    host->send_b(c, f);
                    net.frame(f);
                }
                line->send_b_from_network(channel, net.take());
            }
            run_ms(400);
            if (transparent) {
                // The stream is searched for rather than compared, because idle fill surrounds it
                // on the line.
                EXPECT_TRUE(contains(peer.b_up[c], stream));
                EXPECT_TRUE(contains(host->b_stream[c], stream));
            } else {
                EXPECT_EQ(hdlc_frames(peer.b_up[c]), frames);
                EXPECT_EQ(host->b_frames[c], frames);
                EXPECT_TRUE(host->b_bad[c].empty());
            }
            EXPECT_EQ(host->b_exir[c] & kBExirXdun, 0);
            EXPECT_TRUE(host->b_frames[1 - c].empty());
        }
    }
}

TEST_F(W6692Test, LoopbackReturnsWhatEachChannelSends) {
    host->init();
    // This is the value init() writes plus the lowest bit. Layer 1 is never activated here, and
    // the B causes are open without it, so the data can return only inside the chip. The empty
    // line capture at the end confirms that.
    Host::wr(kDMode, 0x41);
    host->activate_b(0, false);
    host->activate_b(1, true);
    host->send_b(0, pattern(50, 9));
    const Octets stream = pattern(300, 4);
    host->send_b(1, stream);
    run_ms(200);
    EXPECT_EQ(host->b_frames[0], std::vector<Octets>{pattern(50, 9)});
    EXPECT_TRUE(contains(host->b_stream[1], stream));
    EXPECT_TRUE(peer.b_up[0].empty());
}

// ------------------------------------------------------------------ the analog port

TEST_F(W6692Test, TheAnalogPortReportsHookAndDigitsAndCarriesTheVoicePath) {
    bring_up();
    board->set_off_hook(true);
    // Time passes after each event so that each gets an interrupt and SQR reading of its own. The
    // indices below depend on this: 0 is off hook, 1 the digit, 2 on hook again.
    run_ms(1);
    board->press_digit(5);
    run_ms(1);
    board->set_off_hook(false);
    run_ms(1);
    ASSERT_EQ(host->port_status.size(), 3u);
    EXPECT_EQ(host->port_status[0] & kSqrOnHook, 0);
    EXPECT_EQ(host->port_status[2] & kSqrOnHook, kSqrOnHook);
    EXPECT_EQ(host->digits, std::vector<std::uint8_t>{5});
    // Ringing and the tones are what PORT_CTL says.
    Host::wr(kPort, kPortRing | kPortBusyTone);
    EXPECT_EQ(board->analog().control, kPortRing | kPortBusyTone);
    // The voice path on B2: the line's octets reach the telephone, its
    // octets go up, and the FIFOs see none of them.
    Host::wr(kPctl, 0x01);
    Host::wr(kBMode + kB2, kBModeVoice);
    EXPECT_EQ(board->voice_channel(), BChannel::B2);
    line->switch_b(BChannel::B2, true);
    const Octets voice = pattern(80, 3);
    board->speak(voice);
    line->send_b_from_network(BChannel::B2, voice);
    run_ms(30);
    EXPECT_TRUE(contains(board->take_heard(), voice));
    EXPECT_TRUE(contains(peer.b_up[1], voice));
    EXPECT_TRUE(host->b_stream[1].empty());
    Host::wr(kBMode + kB2, 0x00);
    EXPECT_FALSE(board->voice_channel().has_value());
}

// ------------------------------------------------------------------ faults

// The frame's own status says what went wrong with it, and D_EXIR says
// nothing of it: a host that looks for receive errors in D_EXIR passes a
// bad check sequence.
TEST_F(W6692Test, ReceiveFaultsShowInTheFramesStatus) {
    struct Case {
        const char* name;
        const char* site;
        std::string target;
        std::int64_t duration;
        std::vector<std::uint8_t> d_bad;
        std::size_t too_long;
        std::size_t good;
    };
    const Case cases[] = {
        {"over-run", "chip.fifo.overrun", "D.RFIFO", 0, {kRstaRdov}, 0, 2},
        {"CRC", "chip.rx.crc", "", 0, {kRstaCrce}, 0, 2},
        {"long", "chip.rx.long", "", 0, {}, 1, 2},
        {"loss of layer 1", "chip.l1.loss", "", 30 * kMillisecond, {}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The plan outlasts make(), so the previous case's rule is removed before the next board
        // uses it.
        plan.rules().clear();
        make();
        bring_up();
        add(c.site, {2}, c.target, c.duration);
        // One of the three frames is hit and the other two must arrive. At 16 kbit/s 100 octets
        // take about 50 ms, so each frame is over within its 200 ms, and a 30 ms loss of layer 1
        // has ended before the last checks. A frame lost that way leaves no error status at all.
        for (std::uint8_t i = 0; i < 3; ++i) {
            line->send_from_network(pattern(100, i));
            run_ms(200);
        }
        EXPECT_EQ(host->d_bad, c.d_bad);
        EXPECT_EQ(host->d_too_long, c.too_long);
        EXPECT_EQ(host->d_frames.size(), c.good);
        EXPECT_EQ(host->d_exir & 0xF0, 0);
        EXPECT_EQ(line->network_state(), NetworkState::G3);
    }
}

TEST_F(W6692Test, BChannelReceiveFaultsShowInBStar) {
    struct Case {
        const char* name;
        const char* site; // on the 5th octet into B1.RFIFO
        Octets fcs;       // a check sequence of its own: a bad one
        std::vector<std::uint8_t> bad;
    };
    const Case cases[] = {
        {"over-run", "chip.fifo.overrun", {}, {kRstaRdov}},
        {"bad check sequence", nullptr, {0x12, 0x34}, {kRstaCrce}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plan.rules().clear();
        make();
        bring_up();
        line->switch_b(BChannel::B1, true);
        host->activate_b(0, false);
        // The bad check sequence comes from the line data itself, so that case needs no fault
        // rule.
        if (c.site != nullptr) {
            add(c.site, {5}, "B1.RFIFO");
        }
        line->send_b_from_network(BChannel::B1, chips::test_support::frame_then_good(40, c.fcs));
        run_ms(200);
        EXPECT_EQ(host->b_bad[0], c.bad);
        // The good frame right behind the bad one must arrive whole, which shows that the host
        // dropped the bad frame's octets and released the FIFO.
        EXPECT_EQ(host->b_frames[0], std::vector<Octets>{pattern(40, 6)});
    }
}

TEST_F(W6692Test, ATransmitUnderrunAbortsTheFrameAndTheHostSendsItAgain) {
    for (bool d : {true, false}) {
        SCOPED_TRACE(d ? "D" : "B1");
        plan.rules().clear();
        make();
        bring_up();
        line->switch_b(BChannel::B1, true);
        host->activate_b(0, false);
        // The resend depends on Host's under-run branches, which rewind to the start of a frame
        // still at the front of its queue. The last argument is the cause to look for, taken from
        // D_EXIR or B_EXIR.
        chips::test_support::expect_underrun_resent(*this, *host, d, d ? kExirXdun : kBExirXdun);
    }
}

TEST_F(W6692Test, LostAndSpuriousInterruptsAndARemovedBoard) {
    bring_up();
    chips::test_support::expect_lost_and_spurious_interrupts(*this, board->irq(), *host);
    // The rule names one occurrence, yet all three reads must give 0xFF and the removal must be
    // noted once: a removed board stays removed.
    add("chip.read.ones", {1});
    for (std::uint8_t reg : {kIsta, kCir, std::uint8_t{0x38}}) {
        EXPECT_EQ(Host::rd(reg), 0xFF);
    }
    EXPECT_FALSE(board->irq().asserted());
    EXPECT_EQ(hal.count("chip.board.removed device=pci0"), 1u);
}

TEST_F(W6692Test, AStuckStatusBitStaysAtItsLevel) {
    host->init();
    FaultRule rule;
    rule.site = "chip.status.stuck";
    rule.line = "pci0";
    rule.target = "D_TAM";
    // Only the bits in mask are forced, and they take their level from value. Writing 0xFF
    // therefore reads back as 0x7F, and writing 0x80 as 0x00.
    rule.mask = 0x80;
    rule.value = 0x00;
    rule.occurrences = {1};
    plan.add(rule);
    Host::wr(0x38, 0xFF);
    EXPECT_EQ(Host::rd(0x38), 0x7F);
    Host::wr(0x38, 0x80);
    EXPECT_EQ(Host::rd(0x38), 0x00);
}

// ------------------------------------------------------------------ from a machine file

TEST(W6692BoardResources, TheChipTakesOnlyA256BytePortRange) {
    // The size is spliced into the JSON as a number, so both calls describe the same device except
    // for the length of its port range.
    const auto device = [](const std::string& size) {
        const machine_desc::Machine machine = pc::parse_machine(
            R"({"name": "m", "windows": "2000", "devices": [{"id": "pci0", "bus": "pci",
               "hardware_ids": ["PCI\\VEN_1050&DEV_6692"], "model": {"type": "w6692"},
               "pci": {"bus": 0, "slot": 9, "function": 0, "vendor_id": "0x1050",
               "device_id": "0x6692", "class_code": "0x020400", "bars": [{"kind": "io",
               "size": )" +
                size + R"(, "base": "0xd000"}], "interrupt_line": 11, "interrupt_pin": 1}}]})",
            "m.json");
        return machine.devices.front();
    };
    const W6692Config config = w6692_config(device("256"));
    EXPECT_EQ(config.port_base, 0xD000u);
    EXPECT_EQ(config.irq, 11u);
    EXPECT_THROW(w6692_config(device("128")), std::invalid_argument);
    EXPECT_NE(find_board_type("w6692"), nullptr);
}

} // namespace
} // namespace orva::models::chips::w6692
