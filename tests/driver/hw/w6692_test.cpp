// The W6692 chip code against the board's register-level model on a line
// whose network side records what arrives: D frames of every length, the
// receive FIFO's edges and faults, the B-channel modes each way, one B
// channel switched off beside the other, and a board that goes away in the
// middle of traffic.
//
// To see the frames as the interrupt routine parks them, a test holds the
// deferred procedure call back (its queued flag stays set, so the routine
// does not queue it) and takes the hand-off ring's entries itself.
#include "chips/chip_test_support.h"
#include "driver_machine.h"
#include "l1core.h"
#include "line_boards.h"
#include "orva/models/chips/w6692.h"
#include "orva/models/faults.h"
#include "orva/models/hdlc.h"
#include "orva100.h"
#include "siemens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <numeric>
#include <span>
#include <string>
#include <vector>

namespace orva::test {
namespace {

namespace chip = models::chips::w6692;
using isdnorva::chan_block;
using isdnorva::KS_buffer;
using isdnorva::ORVA100_Context;
using models::Octets;
using models::chips::test_support::contains;
using models::chips::test_support::hdlc_frames;
using models::chips::test_support::pattern;
using Frames = std::vector<Octets>;

constexpr std::uint64_t kBase = 0xD000;

enum : std::uint8_t { kUnderrun = 0, kOverflow = 2, kBadFrame = 3 };

std::uint8_t port_in(std::uint8_t reg) {
    return READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(kBase + reg)));
}
void port_out(std::uint8_t reg, std::uint8_t value) {
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(kBase + reg)), value);
}

// The octets of HDLC frames as the network sends them on a B channel.
Octets hdlc_wire(const Frames& frames) {
    models::hdlc::Encoder encoder;
    for (const Octets& f : frames) {
        encoder.frame(f);
    }
    Octets wire = encoder.take();
    wire.insert(wire.end(), 4, 0x7E);
    return wire;
}

Octets joined(const Frames& frames) {
    Octets all;
    for (const Octets& f : frames) {
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

class W6692Test : public DriverMachineTest {
  protected:
    W6692Test() : DriverMachineTest("orva-w6692-") {}

    // A W6692 board on a line, the line activated: layer 1 in F7.
    void SetUp() override {
        boot(line_machine(pci_line_board("0120", "w6692", "256"), "bus"), "w6692.json");
        ASSERT_NE(driver_entry(), nullptr);
        ASSERT_NE(driver_entry()->cards[0], nullptr);
        context = static_cast<ORVA100_Context*>(driver_entry()->cards[0]->family);
        ASSERT_NE(context, nullptr);
        board = dynamic_cast<chip::W6692Board*>(pc->board("board"));
        ASSERT_NE(board, nullptr);
        line = board->line();
        ASSERT_NE(line, nullptr);
        line->set_network(&peer);
        line->activate_from_network();
        run_ms(200);
        ASSERT_EQ(context->l1_state, 7);
        ASSERT_EQ(context->chan_block[0].active, 1);
    }

    void run_ms(std::int64_t ms) { pc->kernel().run_for(ms * kernel::kUnitsPerMillisecond); }

    // Runs `body` on a system thread inside synchronised execution with
    // the board's interrupt: the interrupt routine waits until it ends.
    void locked(std::function<void()> body) {
        synchronized_with(static_cast<PKINTERRUPT>(context->interrupt), std::move(body));
    }

    void hold() {
        locked([&] {
            ASSERT_EQ(context->dpc_queued, 0);
            context->dpc_queued = 1;
        });
    }

    // The frames parked since hold(), by channel and in order; every entry
    // of the hand-off ring is taken (slots freed, sent frames back to their
    // pool) and the deferred procedure call may run again.
    std::array<Frames, isdnorva::CHANNELS> take_all() {
        std::array<Frames, isdnorva::CHANNELS> frames;
        std::vector<KS_buffer*> sent;
        locked([&] {
            EXPECT_TRUE(IsListEmpty(&context->isr_overflow));
            for (std::uint16_t i = context->isr_ring_read; i != context->isr_ring_write;
                 i = static_cast<std::uint16_t>((i + 1) % isdnorva::ISR_RING_SLOTS)) {
                KS_buffer*& entry = context->isr_ring[i];
                if (entry == nullptr) {
                    continue;
                }
                if (entry->task_event == isdnorva::L1_TX_DONE) {
                    sent.push_back(entry);
                } else {
                    if (entry->task_event == isdnorva::L1_RX_FRAME &&
                        entry->address.channel < isdnorva::CHANNELS) {
                        const std::uint8_t* data = isdnorva::slot_buffer(entry)->data;
                        frames[entry->address.channel].emplace_back(data, data + entry->length);
                    }
                    entry->task_event = 0;
                }
                entry = nullptr;
            }
            context->isr_ring_read = context->isr_ring_write = 0;
            context->dpc_queued = 0;
        });
        on_thread([&] {
            for (KS_buffer* buffer : sent) {
                isdnorva::deallocate_buffer(context, buffer);
            }
        });
        return frames;
    }
    Frames take(int channel) { return take_all()[static_cast<std::size_t>(channel)]; }

    // Frames into the channel's transmit ring through the core's write
    // routine, as the layer-1 task hands them over; all in one go under the
    // interrupt lock, so that the ring does not run empty between them.
    void send(int channel, const Frames& frames) {
        chan_block& chan = context->chan_block[channel];
        std::vector<KS_buffer*> buffers;
        on_thread([&] {
            for (const Octets& f : frames) {
                KS_buffer* buffer =
                    isdnorva::allocate_buffer(context, static_cast<std::uint16_t>(channel));
                ASSERT_NE(buffer, nullptr);
                if (channel == 0) {
                    // A pool-0 buffer's data grows down into its head-room.
                    ASSERT_NE(isdnorva::buffer_adjust(buffer, static_cast<int>(f.size())), nullptr);
                } else {
                    buffer->length = static_cast<std::uint16_t>(f.size());
                }
                std::memcpy(buffer->data, f.data(), f.size());
                buffers.push_back(buffer);
            }
        });
        locked([&] {
            for (KS_buffer* buffer : buffers) {
                chan.frame_to_send = buffer;
                channel == 0 ? isdnorva::Sync_Write_D(&chan) : isdnorva::Sync_Write_B(&chan);
            }
        });
    }

    // Switches a B channel on in `mode` as the layer-1 task does.
    void b_on(int channel, std::uint8_t mode, std::uint16_t block_size) {
        chan_block& chan = context->chan_block[channel];
        chan.b_mode = mode;
        chan.block_size = block_size;
        chan.bits_per_octet = 8;
        std::memset(chan.idle_fill, 0xFF, sizeof chan.idle_fill);
        on_thread(
            [&] { isdnorva::Phys_Activate_Bchannel(context, static_cast<std::uint8_t>(channel)); });
    }
    void b_off(int channel) {
        on_thread([&] {
            isdnorva::Phys_Deactivate_Bchannel(context, static_cast<std::uint8_t>(channel));
        });
    }

    void add_fault(const char* site, std::uint64_t occurrence, const char* target = "") {
        models::FaultRule rule;
        rule.site = site;
        rule.line = "board";
        rule.occurrences = {occurrence};
        if (*target != '\0') {
            rule.target = target;
        }
        pc->network()->faults().add(rule);
    }

    isdnorva::ChannelStatistics& stats() { return context->card->statistics; }

    ORVA100_Context* context = nullptr;
    chip::W6692Board* board = nullptr;
    models::Line* line = nullptr;
    models::chips::test_support::Peer peer;
};

// ------------------------------------------------------------------ D channel

// One after the other the frames start at every offset of the chip's
// 128-octet receive FIFO, so that many of them wrap it.
TEST_F(W6692Test, DFramesOfEveryLengthArriveWholeAndInOrder) {
    Frames sent;
    Frames got;
    hold();
    for (std::size_t n = 1; n <= 264; ++n) {
        sent.push_back(pattern(n, static_cast<std::uint8_t>(n)));
        board->on_d_frame(sent.back(), models::FrameCheck::Good);
        if (n % 8 == 0 || n == 264) {
            run_ms(5);
            const Frames batch = take(0);
            got.insert(got.end(), batch.begin(), batch.end());
            hold();
        }
    }
    take(0);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(stats().frames_in[0], 264u);
    EXPECT_EQ(stats().bytes_in[0], 264u * 265u / 2u);
    for (int kind : {kOverflow, kBadFrame}) {
        EXPECT_EQ(stats().error_counts[kind][0], 0) << kind;
    }
}

// Frames given to the chip at once, so that those behind a bad one wait in
// its FIFO: a bad frame is dropped whole and acknowledged, and the frames
// behind it arrive.
TEST_F(W6692Test, ReceiveFaultsDropTheFrameWholeAndSpareTheFramesBehind) {
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
        const char* site; // null: none
        std::uint64_t occurrence;
        const char* target;
        std::vector<std::size_t> delivered; // indexes into lengths
        std::uint16_t overflows, bad_frames;
    };
    const Case cases[] = {
        {"FullFifo", {200, 200, 200, 150, 100, 64, 1}, nullptr, 0, "", {0, 1, 2, 3, 4, 5, 6}, 0, 0},
        {"CrcError", {100, 100, 100}, "chip.rx.crc", 2, "", {0, 2}, 0, 1},
        {"FrameOverrun", {100, 100, 100}, "chip.fifo.overrun", 2, "D.RFIFO", {1, 2}, 1, 0},
        {"OverLongByTheChip", {100, 100, 100}, "chip.rx.long", 1, "", {1, 2}, 0, 1},
        {"OverLongByOneOctet", {265, 264, 3}, nullptr, 0, "", {1, 2}, 0, 1},
        {"OverLongAcrossManyBlocks", {20, 1000, 20}, nullptr, 0, "", {0, 2}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pc->network()->faults().rules().clear();
        stats() = {};
        if (c.site != nullptr) {
            add_fault(c.site, c.occurrence, c.target);
        }
        hold();
        Frames sent;
        for (std::size_t n : c.lengths) {
            sent.push_back(pattern(n, static_cast<std::uint8_t>(sent.size() + n)));
        }
        // Under the interrupt lock the chip takes them all before the
        // interrupt routine looks.
        locked([&] {
            for (const Octets& f : sent) {
                board->on_d_frame(f, models::FrameCheck::Good);
            }
        });
        run_ms(50);
        Frames expected;
        for (std::size_t i : c.delivered) {
            expected.push_back(sent[i]);
        }
        EXPECT_EQ(take(0), expected);
        EXPECT_EQ(stats().error_counts[kOverflow][0], c.overflows);
        EXPECT_EQ(stats().error_counts[kBadFrame][0], c.bad_frames);
        // The receiver goes on.
        hold();
        board->on_d_frame(pattern(30, 7), models::FrameCheck::Good);
        run_ms(10);
        EXPECT_EQ(take(0), Frames{pattern(30, 7)});
    }
}

// A frame whose first FIFO block finds every receive slot taken (the
// deferred call is behind) is dropped to its end, although a slot frees
// before the end comes: its tail is no frame. The frame after it arrives.
TEST_F(W6692Test, AFrameStartingWithoutAReceiveSlotIsDroppedToItsEnd) {
    const Octets lost = pattern(200, 1);
    const Octets next = pattern(30, 7);
    for (int channel : {0, 1}) {
        SCOPED_TRACE(channel);
        chan_block& chan = context->chan_block[channel];
        const Octets wire = hdlc_wire({lost});
        const std::size_t first_part = 80; // more than a FIFO block, less than the FIFO
        if (channel == 1) {
            line->switch_b(models::BChannel::B1, true);
            b_on(1, 2, 2048);
        }
        stats() = {};
        hold();
        locked([&] {
            // The slot that received last was handed over, and no other is
            // free.
            std::vector<KS_buffer*> taken;
            for (KS_buffer& slot : chan.rx_ring) {
                if (slot.task_event == 0) {
                    slot.task_event = isdnorva::L1_RX_FRAME;
                    taken.push_back(&slot);
                }
            }
            chan.rx_pointer = nullptr;
            chan.rx_count = 0;
            std::uint8_t flag = 0;
            if (channel == 0) {
                board->on_d_frame(lost, models::FrameCheck::Good);
                isdnorva::process_6692_D_chan_interrupt(&chan, chip::kIstaRmr, &flag);
            } else {
                board->on_b_block(models::BChannel::B1,
                                  std::span<const std::uint8_t>(wire.data(), first_part));
                isdnorva::process_6692_B_chan_interrupt(&chan, &flag);
            }
            for (KS_buffer* slot : taken) {
                slot->task_event = 0;
            }
        });
        if (channel == 1) {
            line->send_b_from_network(
                models::BChannel::B1,
                Octets(wire.begin() + static_cast<std::ptrdiff_t>(first_part), wire.end()));
        }
        run_ms(100);
        EXPECT_EQ(take(channel), Frames{});
        EXPECT_EQ(stats().error_counts[kBadFrame][channel], 1);
        hold();
        if (channel == 0) {
            board->on_d_frame(next, models::FrameCheck::Good);
        } else {
            line->send_b_from_network(models::BChannel::B1, hdlc_wire({next}));
        }
        run_ms(100);
        EXPECT_EQ(take(channel), Frames{next});
    }
    b_off(1);
    line->switch_b(models::BChannel::B1, false);
}

// More frames than the chip holds for the host: it reports the over-flow,
// the receiver is reset, and nothing partial comes up.
TEST_F(W6692Test, AReceiverOverflowResetsTheReceiverAndLosesNoFrameInPart) {
    hold();
    Frames sent;
    locked([&] {
        for (std::uint8_t i = 0; i < 24; ++i) {
            sent.push_back(pattern(40, i));
            board->on_d_frame(sent.back(), models::FrameCheck::Good);
        }
    });
    run_ms(50);
    const Frames got = take(0);
    EXPECT_EQ(stats().error_counts[kOverflow][0], 1);
    for (const Octets& f : got) {
        EXPECT_NE(std::find(sent.begin(), sent.end(), f), sent.end());
    }
    hold();
    board->on_d_frame(pattern(30, 9), models::FrameCheck::Good);
    run_ms(10);
    EXPECT_EQ(take(0), Frames{pattern(30, 9)});
}

// A good frame whose end is reported together with a transmitter fault
// (the extended status then holds the under-run) is delivered: the
// frame's own status is in D_RSTA.
TEST_F(W6692Test, AGoodFrameBesideATransmitUnderrunIsDelivered) {
    add_fault("chip.tx.underrun", 1);
    hold();
    locked([&] {
        board->on_d_frame(pattern(50, 3), models::FrameCheck::Good);
        port_out(chip::kDXfifo, 0x01);
        port_out(chip::kDCmdr, chip::cmdr::kXms | chip::cmdr::kXme);
    });
    run_ms(10);
    EXPECT_EQ(take(0), Frames{pattern(50, 3)});
    EXPECT_EQ(stats().error_counts[kUnderrun][0], 1);
    EXPECT_EQ(stats().error_counts[kBadFrame][0], 0);
}

// D frames go out in FIFO blocks and come back to the layer-1 task once
// sent; one that runs dry on the line goes again from its start.
TEST_F(W6692Test, DFramesGoOutWholeAndAnUnderrunSendsTheFrameAgain) {
    for (bool underrun : {false, true}) {
        SCOPED_TRACE(underrun ? "under-run" : "plain");
        pc->network()->faults().rules().clear();
        peer.frames.clear();
        stats() = {};
        if (underrun) {
            add_fault("chip.tx.underrun", 2);
        }
        // The line carries frames of three octets and more.
        const Frames frames = {pattern(3, 1), pattern(63, 2), pattern(64, 3), pattern(200, 4),
                               pattern(264, 5)};
        hold();
        send(0, frames);
        run_ms(1000);
        take(0);
        EXPECT_EQ(peer.frames, frames);
        EXPECT_EQ(stats().frames_out[0], frames.size());
        EXPECT_EQ(stats().bytes_out[0], joined(frames).size());
        EXPECT_EQ(stats().error_counts[kUnderrun][0], underrun ? 1 : 0);
        EXPECT_EQ(context->chan_block[0].tx_busy, 0);
    }
}

// The chip reports an under-run of the D transmitter without a collision
// or a stop of the transmitter (D_XSTA): nothing is restarted or
// counted, and the frame goes out once.
TEST_F(W6692Test, AnUnderrunAloneRestartsNoDFrame) {
    const Octets frame = pattern(200, 1);
    KS_buffer* buffer = nullptr;
    on_thread([&] { buffer = isdnorva::allocate_buffer(context, 0); });
    ASSERT_NE(buffer, nullptr);
    ASSERT_NE(isdnorva::buffer_adjust(buffer, static_cast<int>(frame.size())), nullptr);
    std::memcpy(buffer->data, frame.data(), frame.size());
    peer.frames.clear();
    hold();
    locked([&] {
        chan_block& d = context->chan_block[0];
        d.frame_to_send = buffer;
        isdnorva::Sync_Write_D(&d);
        models::chips::RegisterMap& map = board->registers();
        map.set_bits(map.id("D_EXIR"), chip::kExirXdun);
    });
    run_ms(200);
    take(0);
    EXPECT_EQ(peer.frames, Frames{frame});
    EXPECT_EQ(stats().error_counts[kUnderrun][0], 0);
}

// ------------------------------------------------------------------ layer 1

// The line loses its signal for a while: the chip reports lost framing
// (F8); when the line is back it is in F7 again with no T4 left running,
// and frames flow as before.
TEST_F(W6692Test, ALossOfSignalEndsInF7AndFramesFlowAgain) {
    hold();
    line->lose_signal(100 * models::kMillisecond);
    run_ms(20);
    EXPECT_EQ(context->l1_state, 8);
    run_ms(200);
    EXPECT_EQ(context->l1_state, 7);
    EXPECT_EQ(context->t4_running, 0);
    take(0);
    hold();
    line->send_from_network(pattern(40, 1));
    run_ms(100);
    EXPECT_EQ(take(0), Frames{pattern(40, 1)});
}

// The transceiver's C/I indications and the states they lead to; each
// row's indication differs from the one before, so the chip reports it.
// A row may first give the transceiver an activation request of its own,
// whose priority class the line's activation then indicates.
TEST_F(W6692Test, CiIndicationsFollowTheTerminalStates) {
    struct Case {
        const char* name;
        std::uint8_t before;
        int requested;              // the C/I command the test gives first, -1: none
        models::TerminalState line; // what the transceiver indicates for it
        std::uint8_t after;
        int command; // the first C/I command written in answer, -1: none looked at
        int t4;      // the T4-running flag afterwards, -1: not looked at
    };
    const Case cases[] = {
        {"ResynchronisingInF3GivesF5", 3, -1, models::TerminalState::F5, 5, -1, -1},
        {"ActivationRequestInF8GivesF6", 8, -1, models::TerminalState::F6, 6, -1, -1},
        {"ResynchronisingInF7GivesF8", 7, -1, models::TerminalState::F8, 8, -1, -1},
        // INFO 4 (AI8) in F3 activates at once, answered by AR8.
        {"Info4InF3GivesF7", 3, 0x8, models::TerminalState::F7, 7, 0x8, 0},
        // The network deactivates an active line (DR): the W6692 code posts
        // no deactivation of its own, so T4 starts, its expiry to tell.
        {"DeactivationInF7StartsT4", 7, -1, models::TerminalState::F3, 3, -1, 1},
        // Power-up (F4's indication) in F7 or F8: the line is lost, T4
        // starts and the terminal deactivates.
        {"PowerUpInF7StartsT4", 7, -1, models::TerminalState::F4, 3, -1, 1},
        {"ActivationRequestInF3GivesF6", 3, -1, models::TerminalState::F6, 6, -1, 0},
        {"PowerUpInF8StartsT4", 8, -1, models::TerminalState::F4, 3, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        locked([&] {
            if (c.requested >= 0) {
                port_out(chip::kCix, static_cast<std::uint8_t>(c.requested));
            }
            board->take_ci_commands();
            context->l1_state = c.before;
            context->t4_running = 0;
            board->on_layer1(c.line);
        });
        run_ms(5);
        EXPECT_EQ(context->l1_state, c.after);
        if (c.command >= 0) {
            const std::vector<std::uint8_t> answers = board->take_ci_commands();
            ASSERT_FALSE(answers.empty());
            EXPECT_EQ(answers.front(), c.command);
        }
        if (c.t4 >= 0) {
            EXPECT_EQ(context->t4_running, c.t4);
        }
    }
}

// ------------------------------------------------------------------ B channels

struct BModeCase {
    const char* name;
    int channel;
    std::uint8_t b_mode;
    std::uint8_t mode_register; // what the chip's B_MODE holds
    bool loopback;
};

const BModeCase kHdlcModes[] = {
    {"B1Hdlc", 1, 2, 0x40, false},      {"B2Hdlc", 2, 2, 0x40, false},
    {"B1Hdlc56k", 1, 1, 0x44, false},   {"B2HdlcInverted", 2, 3, 0x40, false},
    {"B1HdlcLooped", 1, 2, 0x40, true},
};

// HDLC frames each way; looped back at the chip, what the channel sends
// comes back to it and the line carries none of it. Switched off, the
// channel takes nothing and its mode register is 0.
TEST_F(W6692Test, HdlcBChannelsCarryFramesEachWayUntilSwitchedOff) {
    for (const BModeCase& c : kHdlcModes) {
        SCOPED_TRACE(c.name);
        const int i = c.channel - 1;
        const auto bchannel = static_cast<models::BChannel>(i);
        peer.b_up = {};
        stats() = {};
        if (c.loopback) {
            on_thread([&] { isdnorva::Phys_Loopback(context, 1); });
        }
        line->switch_b(bchannel, true);
        b_on(c.channel, c.b_mode, 2048);
        EXPECT_EQ(port_in(static_cast<std::uint8_t>(chip::kBMode + i * chip::kB2)),
                  c.mode_register);
        // HDLC frames of two octets and more (shorter ones are no frames).
        const Frames up = {pattern(63, 2), pattern(2, 1), pattern(64, 3), pattern(300, 4)};
        const Frames down = {pattern(10, 5), pattern(65, 6), pattern(1500, 7)};
        hold();
        send(c.channel, up);
        if (!c.loopback) {
            line->send_b_from_network(bchannel, hdlc_wire(down));
        }
        run_ms(600);
        const auto got = take_all();
        EXPECT_EQ(got[static_cast<std::size_t>(c.channel)], c.loopback ? up : down);
        EXPECT_EQ(got[static_cast<std::size_t>(3 - c.channel)], Frames{});
        if (c.loopback) {
            EXPECT_TRUE(hdlc_frames(peer.b_up[static_cast<std::size_t>(i)]).empty());
        } else {
            EXPECT_EQ(hdlc_frames(peer.b_up[static_cast<std::size_t>(i)]), up);
        }
        EXPECT_EQ(stats().frames_out[c.channel], up.size());
        EXPECT_EQ(stats().error_counts[kBadFrame][c.channel], 0);

        b_off(c.channel);
        EXPECT_EQ(port_in(static_cast<std::uint8_t>(chip::kBMode + i * chip::kB2)), 0);
        const std::uint32_t frames_in = stats().frames_in[c.channel];
        line->send_b_from_network(bchannel, hdlc_wire(down));
        run_ms(300);
        EXPECT_EQ(stats().frames_in[c.channel], frames_in);
        if (c.loopback) {
            on_thread([&] { isdnorva::Phys_Loopback(context, 0); });
        }
        line->switch_b(bchannel, false);
    }
}

// An HDLC frame longer than the channel's block size is dropped whole.
TEST_F(W6692Test, AnHdlcFrameOverTheBlockSizeIsDroppedWhole) {
    line->switch_b(models::BChannel::B1, true);
    b_on(1, 2, 100);
    const Frames down = {pattern(50, 1), pattern(101, 2), pattern(400, 3), pattern(100, 4)};
    hold();
    line->send_b_from_network(models::BChannel::B1, hdlc_wire(down));
    run_ms(300);
    EXPECT_EQ(take(1), (Frames{down[0], down[3]}));
    EXPECT_EQ(stats().error_counts[kBadFrame][1], 2);
    b_off(1);
}

// A frame whose length is a whole number of the FIFO's 64-octet pools: when
// the interrupt routine takes its last pool before the closing flag came,
// the frame's end follows with nothing more in the FIFO, and the frame
// arrives as it was sent. Every point of the line's octets is tried as the
// moment the routine first runs; the chip hears the rest of them before it
// runs again.
TEST_F(W6692Test, AFrameWhoseLastPoolWasTakenEndsWithoutMore) {
    line->switch_b(models::BChannel::B1, true);
    b_on(1, 2, 2048);
    chan_block& chan = context->chan_block[1];
    for (std::size_t size : {64, 128}) {
        const Octets frame = pattern(size, static_cast<std::uint8_t>(size));
        const Octets wire = hdlc_wire({frame});
        for (std::size_t split = size - 8; split < wire.size(); ++split) {
            SCOPED_TRACE(::testing::Message() << size << " octets, interrupt at " << split);
            stats() = {};
            hold();
            locked([&] {
                std::uint8_t flag = 0;
                const std::span<const std::uint8_t> octets(wire);
                board->on_b_block(models::BChannel::B1, octets.first(split));
                isdnorva::process_6692_B_chan_interrupt(&chan, &flag);
                board->on_b_block(models::BChannel::B1, octets.subspan(split));
                isdnorva::process_6692_B_chan_interrupt(&chan, &flag);
            });
            ASSERT_EQ(take(1), Frames{frame});
            EXPECT_EQ(stats().error_counts[kBadFrame][1], 0);
        }
    }
    b_off(1);
    line->switch_b(models::BChannel::B1, false);
}

// Transparent data goes out byte for byte with the idle fill around it;
// what comes in is delivered in blocks of the block size (never longer,
// even when the FIFO is larger), of the FIFO size when there is no block
// size, never more than a receive buffer holds.
TEST_F(W6692Test, TransparentBChannelsCarryTheStreamInBlocks) {
    struct Case {
        const char* name;
        int channel;
        std::uint16_t block_size;
        std::uint32_t delivered_block;
    };
    const Case cases[] = {
        {"B1Block64", 1, 64, 64},    {"B2Block128", 2, 128, 128},          {"B1Block20", 1, 20, 20},
        {"B2NoBlockSize", 2, 0, 64}, {"B1BlockOverBuffer", 1, 4000, 2056},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int i = c.channel - 1;
        const auto bchannel = static_cast<models::BChannel>(i);
        peer.b_up = {};
        stats() = {};
        line->switch_b(bchannel, true);
        b_on(c.channel, 4, c.block_size);
        EXPECT_EQ(port_in(static_cast<std::uint8_t>(chip::kBMode + i * chip::kB2)), 0x80);
        const Frames up = {pattern(100, 1), pattern(300, 2), pattern(50, 3)};
        send(c.channel, up);
        Octets stream(3000);
        std::iota(stream.begin(), stream.end(), std::uint8_t{0});
        line->send_b_from_network(bchannel, stream);
        run_ms(1000);
        EXPECT_TRUE(contains(peer.b_up[static_cast<std::size_t>(i)], joined(up)));
        EXPECT_EQ(stats().frames_out[c.channel], up.size());
        EXPECT_GT(stats().frames_in[c.channel], 0u);
        EXPECT_EQ(stats().bytes_in[c.channel], stats().frames_in[c.channel] * c.delivered_block);
        b_off(c.channel);
        line->switch_b(bchannel, false);
    }
}

// Switching a B channel off resets its own half of the chip only: a frame
// end the other channel has pending is still served.
TEST_F(W6692Test, SwitchingOneBChannelOffLeavesTheOthersPendingStatus) {
    for (int off : {1, 2}) {
        SCOPED_TRACE(off);
        const int other = 3 - off;
        b_on(1, 2, 2048);
        b_on(2, 2, 2048);
        hold();
        locked([&] {
            board->on_b_block(static_cast<models::BChannel>(other - 1),
                              hdlc_wire({pattern(20, 4)}));
            isdnorva::Sync_Deactivate_B_Channel(&context->chan_block[off]);
        });
        run_ms(10);
        EXPECT_EQ(take(other), Frames{pattern(20, 4)});
        b_off(other);
    }
}

// ------------------------------------------------------------------ the board's interrupt

// Another device on the interrupt line: with nothing pending the routine
// does not claim it, and a board that is gone reads all ones, which is no
// interrupt of this board either.
TEST_F(W6692Test, TheInterruptRoutineClaimsOnlyItsBoardsInterrupt) {
    hal::InterruptPin other(pc->hal(), 11, "other");
    for (bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "gone" : "idle");
        if (gone) {
            board->remove();
        }
        const std::size_t unclaimed = pc->hal().count("interrupt.unclaimed");
        other.pulse();
        run_ms(1);
        EXPECT_EQ(pc->hal().count("interrupt.unclaimed") - unclaimed, 1u);
    }
}

// A W6692 board and an HFC-S PCI board on one PCI interrupt line: both
// connect their interrupt level-sensitive, as the line is, and start; the
// W6692 board's line comes up on that interrupt.
class W6692SharedLineTest : public DriverMachineTest {
  protected:
    W6692SharedLineTest() : DriverMachineTest("orva-w6692-shared-") {}
};

TEST_F(W6692SharedLineTest, BesideAnotherPciBoardOnItsInterruptLineBothStart) {
    const std::string hfc = hfc_pci_board({.id = "other",
                                           .line = "",
                                           .instance = "0001",
                                           .settings = R"("NAME": "other")",
                                           .io = "0xd400",
                                           .irq = 11});
    boot(line_machine(pci_line_board("0120", "w6692", "256") + "," + hfc, "bus"), "w6692.json");
    for (int card : {0, 1}) {
        SCOPED_TRACE(card);
        ASSERT_NE(driver_entry()->cards[card], nullptr);
        EXPECT_TRUE(driver_entry()->cards[card]->started);
    }
    EXPECT_EQ(pc->hal().connected_interrupts(11), 2u);
    EXPECT_EQ(pc->hal().count("mode=latched"), 0u);
    auto* board = dynamic_cast<chip::W6692Board*>(pc->board("board"));
    ASSERT_NE(board, nullptr);
    board->line()->activate_from_network();
    pc->kernel().run_for(200 * kernel::kUnitsPerMillisecond);
    auto* context = static_cast<ORVA100_Context*>(driver_entry()->cards[0]->family);
    EXPECT_EQ(context->l1_state, 7);
}

// The board goes away while frames flow both ways on D and on a
// transparent B channel: nothing more is received, and the removal that
// follows frees the adapter.
TEST_F(W6692Test, RemovalDuringTrafficStopsTheDataAndFreesTheAdapter) {
    line->switch_b(models::BChannel::B1, true);
    b_on(1, 4, 64);
    Octets stream(8000, 0x55);
    line->send_b_from_network(models::BChannel::B1, stream);
    send(0, {pattern(200, 1), pattern(200, 2)});
    send(1, {pattern(1000, 3)});
    for (std::uint8_t i = 0; i < 5; ++i) {
        line->send_from_network(pattern(100, i));
    }
    run_ms(100);
    EXPECT_GT(stats().frames_in[1], 0u);
    add_fault("chip.read.ones", 1);
    run_ms(20);
    const isdnorva::ChannelStatistics at_removal = stats();
    run_ms(500);
    EXPECT_EQ(stats().frames_in[0], at_removal.frames_in[0]);
    EXPECT_EQ(stats().frames_in[1], at_removal.frames_in[1]);
    EXPECT_EQ(port_in(chip::kIsta), 0xFF);
    ASSERT_EQ(pc->pnp().unplug("board"), STATUS_SUCCESS);
    EXPECT_EQ(pc->hal().connected_interrupts(11), 0u);
    EXPECT_NO_THROW(pc->shutdown());
}

} // namespace
} // namespace orva::test
