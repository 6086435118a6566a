// The Siemens chip code against a scripted board: the channel handlers'
// receive and transmit paths with their faults, the C/I indications, and
// the B-channel and loopback programming of both families.
#include "bringup.h"
#include "driver_machine.h"
#include "hscx.h"
#include "isac.h"
#include "orva/models/chips/siemens.h"
#include "orva100.h"
#include "register_board.h"
#include "siemens.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using isdnorva::chan_block;
using isdnorva::KS_buffer;
using isdnorva::ORVA100_Context;
using Writes = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

std::string board_machine(const std::string& hardware_id) {
    return R"({"name": "chips", "windows": "2000", "devices": [)" +
           adapter_device("board",
                          R"("bus": "isa", "hardware_ids": ["ISAPNP\\)" + hardware_id +
                              R"("], "resources": { "ports": [ { "base": "0x300", "length": 8 } ],
                              "interrupt": { "irq": 5, "mode": "latched" } })",
                          "ISAPNP\\\\" + hardware_id + "\\\\0000", "0000", R"("NAME": "board")") +
           "]}";
}

enum class Family { Ipac, IsacHscx };

struct ReceiveCase;

class ChipTest : public DriverMachineTest {
  protected:
    ChipTest() : DriverMachineTest("orva-chips-") {}

    // Boots a board of the family and puts the scripted chip behind its
    // ports; the adapter is started and its worker idle.
    void boot_family(Family family) {
        chip.reset();
        boot(board_machine(family == Family::Ipac ? "ORV0108" : "ORV0100"), "chips.json");
        // The start's self test wants a chip that answers: a model of the
        // board stands behind the ports for it, and the scripted chip takes
        // its place once the worker is idle.
        {
            models::chips::siemens::SiemensBoardConfig config;
            config.device = "board";
            config.kind = family == Family::Ipac ? models::chips::siemens::BoardKind::Ipac
                                                 : models::chips::siemens::BoardKind::IsacHscx;
            config.port_base = 0x300;
            config.irq = 5;
            models::chips::siemens::SiemensBoard model(pc->kernel(), pc->hal(), config, nullptr);
            ASSERT_EQ(pc->pnp().start("board"), STATUS_SUCCESS);
            pc->kernel().run_until_idle();
        }
        ASSERT_NE(driver_entry()->cards[0], nullptr);
        context = static_cast<ORVA100_Context*>(driver_entry()->cards[0]->family);
        ASSERT_NE(context, nullptr);
        pc->kernel().run_until_idle();
        chip =
            std::make_unique<RegisterBoard>(pc->hal(), 0x300, 8, family == Family::Ipac ? 0 : 2, 5);
        d_base = family == Family::Ipac ? 0x80 : 0x00;
        for (std::uint8_t reg :
             {std::uint8_t(d_base + 0x20), std::uint8_t(d_base + 0x24), std::uint8_t(0x20),
              std::uint8_t(0x24), std::uint8_t(0x60), std::uint8_t(0x64)}) {
            chip->clears_on_read.insert(reg);
        }
        for (std::uint8_t reg : {d_base, std::uint8_t(0x00), std::uint8_t(0x40)}) {
            chip->fifos[reg];
        }
    }
    void TearDown() override {
        if (context != nullptr) {
            on_thread([&] { forget_ring(); });
        }
        chip.reset();
        DriverMachineTest::TearDown();
    }

    // Runs `body` on a system thread inside synchronised execution with
    // the board's interrupt, as the interrupt routine and the Sync_
    // routines run.
    void locked(std::function<void()> body) {
        synchronized_with(static_cast<PKINTERRUPT>(context->interrupt), std::move(body));
    }

    // Empties the hand-off ring and frees the receive slots, so that each
    // case starts with the channel idle.
    void forget_ring() {
        for (KS_buffer*& entry : context->isr_ring) {
            const auto* first = &context->chan_block[0].rx_ring[0];
            const auto* last = &context->chan_block[2].rx_ring[isdnorva::RX_SLOTS - 1];
            if (entry != nullptr && (entry < first || entry > last)) {
                isdnorva::deallocate_buffer(context, entry);
            }
            entry = nullptr;
        }
        context->isr_ring_write = 0;
        context->isr_ring_read = 0;
        for (chan_block& chan : context->chan_block) {
            for (KS_buffer& slot : chan.rx_ring) {
                slot.task_event = 0;
            }
            chan.rx_pointer = nullptr;
            chan.rx_count = 0;
        }
    }
    void fresh() {
        on_thread([&] { forget_ring(); });
        context->card->statistics = {};
        context->t4_running = 0;
        for (std::uint8_t& flag : isdnorva::siemens_of(context)->rx_dropping) {
            flag = 0;
        }
        chip->clear();
    }
    // The events parked in the hand-off ring, in order.
    std::vector<std::uint16_t> parked() const {
        std::vector<std::uint16_t> out;
        for (int i = 0; i < context->isr_ring_write; ++i) {
            if (context->isr_ring[i] != nullptr) {
                out.push_back(context->isr_ring[i]->task_event);
            }
        }
        return out;
    }
    // The received frames parked in the ring, as bytes.
    std::vector<std::vector<std::uint8_t>> frames() const {
        std::vector<std::vector<std::uint8_t>> out;
        for (int i = 0; i < context->isr_ring_write; ++i) {
            KS_buffer* slot = context->isr_ring[i];
            if (slot != nullptr && slot->task_event == 0xFFF2) {
                const std::uint8_t* data = isdnorva::slot_buffer(slot)->data;
                out.emplace_back(data, data + slot->length);
            }
        }
        return out;
    }
    void feed(std::uint8_t fifo, std::size_t n, std::uint8_t first) {
        for (std::size_t i = 0; i < n; ++i) {
            chip->fifos[fifo].push_back(static_cast<std::uint8_t>(first + i));
        }
    }
    isdnorva::ChannelStatistics& stats() { return context->card->statistics; }
    void receive_case(const ReceiveCase& c);

    ORVA100_Context* context = nullptr;
    std::unique_ptr<RegisterBoard> chip;
    std::uint8_t d_base = 0;
};

// One interrupt of a channel: the status the interrupt routine hands the
// handler, and what the chip's registers hold for it.
struct Step {
    std::uint8_t status;
    std::uint8_t rsta;
    std::uint8_t rbcl;
    std::size_t fifo_octets;
    bool no_slot = false; // all ten receive slots are taken while it is served
};

struct ReceiveCase {
    const char* name;
    int channel; // 0 D, 1 B1
    std::uint8_t b_mode;
    std::uint16_t block_size;
    std::vector<Step> steps;
    std::vector<std::size_t> delivered; // lengths of the frames parked
    std::uint16_t overflows, bad_frames;
};

const std::uint8_t RME = 0x80, RPF = 0x40;

// Family 2: every FIFO holds 32 octets.
const std::vector<ReceiveCase>& receive_cases() {
    static const std::vector<ReceiveCase> cases = {
        {"DGoodFrame", 0, 2, 264, {{RME, 0x20, 20, 20}}, {20}, 0, 0},
        {"DFrameOfWholeFifos", 0, 2, 264, {{RPF, 0, 0, 32}, {RME, 0x20, 64, 32}}, {64}, 0, 0},
        {"DCrcErrorDropped", 0, 2, 264, {{RME, 0x00, 20, 20}}, {}, 0, 1},
        {"DOverflowDropped", 0, 2, 264, {{RME, 0x60, 20, 20}}, {}, 1, 0},
        {"DAbortedDropped", 0, 2, 264, {{RME, 0x30, 20, 20}}, {}, 0, 1},
        // A frame whose first block found no receive slot is dropped to its
        // end, even when a slot frees before the end comes.
        {"DFrameStartingWithoutASlotDroppedToItsEnd",
         0,
         2,
         264,
         {{RPF, 0, 0, 32, true}, {RME, 0x20, 40, 8}, {RME, 0x20, 20, 20}},
         {20},
         0,
         1},
        {"DFrameWithoutASlotCountedBad", 0, 2, 264, {{RME, 0x20, 20, 20, true}}, {}, 0, 1},
        {"DOverLongFrameDroppedWhole",
         0,
         2,
         264,
         {{RPF, 0, 0, 32},
          {RPF, 0, 0, 32},
          {RPF, 0, 0, 32},
          {RPF, 0, 0, 32},
          {RPF, 0, 0, 32},
          {RPF, 0, 0, 32},
          {RPF, 0, 0, 32},
          {RPF, 0, 0, 32},
          {RPF, 0, 0, 32},
          {RME, 0x20, 10, 10},
          {RME, 0x20, 12, 12}},
         {12},
         0,
         1},
        {"BValidFrame", 1, 2, 2048, {{RME, 0xA0, 11, 11}}, {10}, 0, 0},
        {"BStatusByteAloneEndsTheFrame",
         1,
         2,
         2048,
         {{RPF, 0, 0, 32}, {RME, 0xA0, 1, 1}},
         {32},
         0,
         0},
        {"BValidBitWithoutCrcDropped", 1, 2, 2048, {{RME, 0x80, 11, 11}}, {}, 0, 1},
        {"BFrameStartingWithoutASlotDroppedToItsEnd",
         1,
         2,
         2048,
         {{RPF, 0, 0, 32, true}, {RME, 0xA0, 11, 11}, {RME, 0xA0, 6, 6}},
         {5},
         0,
         1},
        {"BOverLongFrameDroppedWhole",
         1,
         2,
         40,
         {{RPF, 0, 0, 32}, {RPF, 0, 0, 32}, {RME, 0xA0, 6, 6}, {RME, 0xA0, 11, 11}},
         {10},
         0,
         1},
        {"BTransparentBlocks",
         1,
         4,
         48,
         {{RPF, 0, 0, 32}, {RPF, 0, 0, 32}, {RPF, 0, 0, 32}},
         {48, 48},
         0,
         0},
        // A FIFO's worth larger than the registered block size is cut into
        // blocks of that size, never handed on as one longer block.
        {"BTransparentBlocksNeverExceedTheBlockSize",
         1,
         4,
         12,
         {{RPF, 0, 0, 32}, {RPF, 0, 0, 32}},
         {12, 12, 12, 12, 12},
         0,
         0},
        {"BTransparentBlockSizeZeroStaysInBounds",
         1,
         4,
         0,
         {{RPF, 0, 0, 32}, {RPF, 0, 0, 32}, {RPF, 0, 0, 32}},
         {32, 32, 32},
         0,
         0},
    };
    return cases;
}

// Runs a receive case on the booted board.
void ChipTest::receive_case(const ReceiveCase& c) {
    SCOPED_TRACE(c.name);
    fresh();
    chan_block& chan = context->chan_block[c.channel];
    chan.b_mode = c.b_mode;
    chan.block_size = c.block_size;
    const std::uint8_t base = c.channel == 0 ? d_base : 0x00;
    std::uint8_t next = 0;
    for (const Step& step : c.steps) {
        chip->regs[base + 0x27] = step.rsta;
        chip->regs[base + 0x25] = step.rbcl;
        feed(base, step.fifo_octets, next);
        next = static_cast<std::uint8_t>(next + step.fifo_octets);
        locked([&] {
            std::vector<KS_buffer*> taken;
            if (step.no_slot) {
                for (KS_buffer& slot : chan.rx_ring) {
                    if (slot.task_event == 0) {
                        slot.task_event = 0xFFF2;
                        taken.push_back(&slot);
                    }
                }
            }
            std::uint8_t flag = 0;
            if (c.channel == 0) {
                isdnorva::process_D_chan_interrupt(&chan, step.status, &flag);
            } else {
                isdnorva::process_B_chan_interrupt(&chan, step.status, &flag);
            }
            for (KS_buffer* slot : taken) {
                slot->task_event = 0;
            }
        });
        chip->fifos[base].clear();
    }
    const auto got = frames();
    ASSERT_EQ(got.size(), c.delivered.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].size(), c.delivered[i]);
    }
    EXPECT_EQ(stats().frames_in[c.channel], c.delivered.size());
    EXPECT_EQ(stats().error_counts[2][c.channel], c.overflows);
    EXPECT_EQ(stats().error_counts[3][c.channel], c.bad_frames);
    chan.b_mode = 0;
}

TEST_F(ChipTest, ReceivedFramesAreDeliveredWholeOrDroppedWhole) {
    boot_family(Family::IsacHscx);
    for (const ReceiveCase& c : receive_cases()) {
        receive_case(c);
    }
}

// The IPAC's B-channel FIFOs hold 64 octets: a frame longer than 32 comes
// in blocks of 64, its D channel's in blocks of 32.
TEST_F(ChipTest, IpacBChannelFramesComeInBlocksOf64) {
    boot_family(Family::Ipac);
    const ReceiveCase cases[] = {
        {"BFrameOfTwoBlocks", 1, 2, 2048, {{RPF, 0, 0, 64}, {RME, 0xA0, 75, 11}}, {74}, 0, 0},
        {"BFrameOfOneBlock", 1, 2, 2048, {{RME, 0xA0, 41, 41}}, {40}, 0, 0},
        {"DFrameOfTwoBlocks", 0, 2, 264, {{RPF, 0, 0, 32}, {RME, 0x20, 40, 8}}, {40}, 0, 0},
    };
    for (const ReceiveCase& c : cases) {
        receive_case(c);
    }
}

TEST_F(ChipTest, AReceivedDFrameCarriesTheOctetsInOrder) {
    boot_family(Family::Ipac);
    fresh();
    chan_block& d = context->chan_block[0];
    // The IPAC's D FIFO holds 32 octets: a 40-octet frame comes in a full
    // block and an 8-octet end.
    feed(d_base, 32, 1);
    locked([&] {
        std::uint8_t flag = 0;
        isdnorva::process_D_chan_interrupt(&d, RPF, &flag);
    });
    chip->regs[d_base + 0x27] = 0x20;
    chip->regs[d_base + 0x25] = 40;
    feed(d_base, 8, 33);
    std::uint8_t flag = 0;
    locked([&] { isdnorva::process_D_chan_interrupt(&d, RME, &flag); });
    EXPECT_EQ(flag, 1);
    const auto got = frames();
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::uint8_t> expected(40);
    for (int i = 0; i < 40; ++i) {
        expected[i] = static_cast<std::uint8_t>(i + 1);
    }
    EXPECT_EQ(got[0], expected);
    EXPECT_EQ(stats().bytes_in[0], 40u);
}

TEST_F(ChipTest, ADFrameIsSentInFifoBlocksAndHandedBack) {
    boot_family(Family::IsacHscx);
    fresh();
    chan_block& d = context->chan_block[0];
    context->l1_state = 7;
    KS_buffer* frame = nullptr;
    on_thread([&] { frame = isdnorva::allocate_buffer(context, 0); });
    ASSERT_NE(frame, nullptr);
    // A pool-0 buffer's data grows down into its head-room.
    ASSERT_NE(isdnorva::buffer_adjust(frame, 40), nullptr);
    for (int i = 0; i < 40; ++i) {
        frame->data[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    frame->task_event = 0xFFF1;
    d.tx_ring[d.tx_read] = frame;
    d.tx_write = static_cast<std::uint16_t>((d.tx_read + 1) % isdnorva::TX_RING_SLOTS);
    d.tx_busy = 1;
    for (int i = 0; i < 3; ++i) {
        locked([&] {
            std::uint8_t flag = 0;
            isdnorva::process_D_chan_interrupt(&d, 0x10, &flag);
        });
    }
    EXPECT_EQ(chip->written_fifo[d_base].size(), 40u);
    const Writes commands = [&] {
        Writes out;
        for (const auto& w : chip->writes()) {
            if (w.first == d_base + 0x21) {
                out.push_back(w);
            }
        }
        return out;
    }();
    EXPECT_EQ(commands, (Writes{{0x21, 0x08}, {0x21, 0x0A}}));
    EXPECT_EQ(parked(), (std::vector<std::uint16_t>{0xFFF6}));
    EXPECT_EQ(d.tx_busy, 0);
    EXPECT_EQ(stats().frames_out[0], 1u);
    EXPECT_EQ(stats().bytes_out[0], 40u);
    context->l1_state = 3;
}

TEST_F(ChipTest, AnIdleTransparentChannelIsFedTheIdleFill) {
    boot_family(Family::IsacHscx);
    fresh();
    chan_block& b1 = context->chan_block[1];
    b1.b_mode = 4;
    b1.active = 1;
    std::memset(b1.idle_fill, 0xFF, sizeof b1.idle_fill);
    locked([&] {
        std::uint8_t flag = 0;
        isdnorva::process_B_chan_interrupt(&b1, 0x10, &flag);
    });
    EXPECT_EQ(chip->written_fifo[0x00], std::vector<std::uint8_t>(32, 0xFF));
    EXPECT_EQ(chip->writes().back(), (std::pair<std::uint8_t, std::uint8_t>{0x21, 0x08}));
    b1.active = 0;
    b1.b_mode = 0;
}

struct CiCase {
    const char* name;
    std::uint8_t state_before;
    std::vector<std::uint8_t> codes;
    std::vector<std::uint16_t> parked;
    std::uint8_t state_after;
    std::uint32_t events;
    // The D mask shadow afterwards, from the activated line's 0x2A (none:
    // not looked at).
    std::optional<std::uint8_t> d_mask = std::nullopt;
    // The values written to the D part's command register, in order (none:
    // not looked at); 0x40 resets its receiver.
    std::optional<std::vector<std::uint8_t>> commands = std::nullopt;
};

TEST_F(ChipTest, StIndicationsFollowTheTerminalStates) {
    boot_family(Family::IsacHscx);
    const std::vector<CiCase> cases = {
        {"ActivatedLineLostStartsT4Once", 7, {0x00, 0x00}, {0xFFF9}, 3, 0x20},
        {"ActivationAfterLossStopsT4",
         7,
         {0x00, 0x30},
         {0xFFF9, 0xFFF3, 0xFFFA},
         7,
         0x24,
         std::nullopt,
         std::vector<std::uint8_t>{0x40}},
        {"ActivationWhileActiveDoesNothing",
         7,
         {0x30},
         {},
         7,
         0,
         std::nullopt,
         std::vector<std::uint8_t>{}},
        {"InfoTwoThenActivation",
         3,
         {0x20, 0x34},
         {0xFFF3},
         7,
         0x0A,
         std::nullopt,
         std::vector<std::uint8_t>{0x40}},
        {"DeactivationIndication", 7, {0x3C}, {0xFFF4}, 3, 0x20},
        {"LostFramingWhileActive", 7, {0x10}, {}, 8, 0x01},
        {"PowerUpInF3MasksTheDFrames", 3, {0x1C}, {}, 3, 0, 0xFA},
        {"PowerUpInF7StartsT4", 7, {0x1C}, {0xFFF9}, 7, 0x10},
        {"PowerUpInF8StartsT4", 8, {0x1C}, {0xFFF9}, 8, 0x10},
        {"PowerUpInF5GoesToF3", 5, {0x1C}, {}, 3, 0},
    };
    for (const CiCase& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        context->l1_state = c.state_before;
        context->l1_events_isr = 0;
        context->chan_block[0].int_mask = 0x2A;
        for (std::uint8_t code : c.codes) {
            chip->regs[0x31] = static_cast<std::uint8_t>(code | 0x02);
            locked([&] {
                std::uint8_t flag = 0;
                isdnorva::process_D_chan_interrupt(&context->chan_block[0], 0x04, &flag);
            });
        }
        EXPECT_EQ(parked(), c.parked);
        EXPECT_EQ(context->l1_state, c.state_after);
        EXPECT_EQ(context->l1_events_isr & 0xFF, c.events);
        if (c.d_mask) {
            EXPECT_EQ(context->chan_block[0].int_mask, *c.d_mask);
        }
        if (c.commands) {
            std::vector<std::uint8_t> written;
            for (const RegisterAccess& access : chip->log) {
                if (access.write && access.reg == d_base + 0x21) {
                    written.push_back(access.value);
                }
            }
            EXPECT_EQ(written, *c.commands);
        }
    }
    context->l1_state = 3;
    context->chan_block[0].active = 0;
}

struct BProgramCase {
    const char* name;
    Family family;
    int channel;
    std::uint8_t b_mode;
    std::uint8_t bits_per_octet;
    Writes writes;
};

TEST_F(ChipTest, BChannelModesProgramTheirChannelsRegisters) {
    const std::vector<BProgramCase> cases = {
        {"IpacB2Transparent",
         Family::Ipac,
         2,
         4,
         8,
         {{0x62, 0xE0}, {0x6F, 0x82}, {0x6C, 0x30}, {0x72, 7}, {0x73, 7}, {0x60, 0x2F}, {0x61, 1}}},
        {"IpacB1Hdlc",
         Family::Ipac,
         1,
         2,
         8,
         {{0x22, 0x88}, {0x2F, 0x8A}, {0x2C, 0x30}, {0x32, 7}, {0x33, 7}, {0x20, 0x2F}, {0x21, 1}}},
        {"HscxB1HdlcInverted56k",
         Family::IsacHscx,
         1,
         3,
         7,
         {{0x22, 0x88}, {0x2F, 0x8D}, {0x2C, 0x39}, {0x32, 6}, {0x33, 6}, {0x20, 0x2F}, {0x21, 1}}},
        {"IpacB1V110",
         Family::Ipac,
         1,
         5,
         8,
         {{0x22, 0xE0}, {0x2F, 0x82}, {0x2C, 0x30}, {0x32, 7}, {0x33, 7}, {0x20, 0x2F}, {0x21, 1}}},
        {"HscxB2V110",
         Family::IsacHscx,
         2,
         5,
         4,
         {{0x62, 0xE0}, {0x6F, 0x85}, {0x6C, 0x38}, {0x72, 3}, {0x73, 3}, {0x60, 0x28}, {0x61, 1}}},
        {"UnknownModeOnlyUnmasks", Family::IsacHscx, 1, 9, 8, {{0x20, 0x2F}}},
    };
    for (const BProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        boot_family(c.family);
        chan_block& chan = context->chan_block[c.channel];
        chan.b_mode = c.b_mode;
        chan.bits_per_octet = c.bits_per_octet;
        chip->clear();
        locked([&] { isdnorva::Sync_Activate_B_Channel(&chan); });
        EXPECT_EQ(chip->writes(), c.writes);
        EXPECT_EQ(chan.active, 1);
        locked([&] { isdnorva::Sync_Deactivate_B_Channel(&chan); });
        EXPECT_EQ(chan.active, 0);
        // The mode is reset with the channel, so loopback is not refused
        // after the call.
        EXPECT_EQ(chan.b_mode, 0);
    }
}

// Switching one B channel off re-initialises its half of the HSCX without
// reading the other half's interrupt status, which reading would clear.
TEST_F(ChipTest, SwitchingOneBChannelOffLeavesTheOthersStatusPending) {
    for (Family family : {Family::Ipac, Family::IsacHscx}) {
        boot_family(family);
        for (int channel : {1, 2}) {
            SCOPED_TRACE(channel);
            const std::uint8_t other = channel == 1 ? 0x40 : 0x00;
            chip->clear();
            locked([&] { isdnorva::Sync_Deactivate_B_Channel(&context->chan_block[channel]); });
            EXPECT_EQ(chip->reads_of(other + 0x20), 0u);
            EXPECT_EQ(chip->reads_of(other + 0x24), 0u);
            for (const auto& w : chip->writes()) {
                EXPECT_EQ(w.first & 0x40, other ^ 0x40) << int(w.first);
            }
        }
    }
}

TEST_F(ChipTest, LoopbackSwitchesTheSerialPortOfTheDPart) {
    for (Family family : {Family::Ipac, Family::IsacHscx}) {
        boot_family(family);
        locked([&] { isdnorva::Sync_Loopback_On(context); });
        locked([&] { isdnorva::Sync_Loopback_Off(context); });
        EXPECT_EQ(chip->writes(), (Writes{{std::uint8_t(d_base + 0x30), 0x0F},
                                          {std::uint8_t(d_base + 0x30), 0x00}}));
    }
}

// The masks the chip set-up leaves, by family (a 1 masks the source).
TEST_F(ChipTest, ChipSetUpLeavesTheWorkingMasks) {
    struct MaskCase {
        Family family;
        std::uint8_t d, b1, b2;
    };
    for (const MaskCase& c :
         {MaskCase{Family::Ipac, 0xFB, 0x2F, 0x2F}, MaskCase{Family::IsacHscx, 0xFA, 0x2F, 0x28}}) {
        boot_family(c.family);
        EXPECT_EQ(context->chan_block[0].int_mask, c.d);
        EXPECT_EQ(context->chan_block[1].int_mask, c.b1);
        EXPECT_EQ(context->chan_block[2].int_mask, c.b2);
        EXPECT_EQ(context->chan_block[0].block_size, 264);
    }
}

// On the dual HSCX of family 2, channel A's extended interrupt shows only
// in channel B's status: the routine serves it as B1's, from channel A's
// extended status, and channel B's own as B2's.
TEST_F(ChipTest, FamilyTwoServesChannelAsExtendedInterruptFromChannelBsStatus) {
    struct ExtendedCase {
        const char* name;
        std::uint8_t b_ista; // channel B's status: 0x02 EXA, 0x01 EXB
        std::uint16_t b1_overflows, b2_overflows;
    };
    boot_family(Family::IsacHscx);
    for (const ExtendedCase& c :
         {ExtendedCase{"ChannelA", 0x02, 1, 0}, ExtendedCase{"ChannelB", 0x01, 0, 1},
          ExtendedCase{"Both", 0x03, 1, 1}}) {
        SCOPED_TRACE(c.name);
        fresh();
        chip->regs[0x60] = c.b_ista;
        chip->regs[0x24] = 0x10; // receive frame overflow, in both
        chip->regs[0x64] = 0x10;
        chip->pin->raise();
        pc->kernel().run_until_idle();
        chip->pin->release();
        pc->kernel().run_until_idle();
        EXPECT_EQ(stats().error_counts[2][1], c.b1_overflows);
        EXPECT_EQ(stats().error_counts[2][2], c.b2_overflows);
    }
}

// The interrupt routines claim only what their board raised: a line
// raised with nothing pending, or by a board that is gone and reads all
// ones, is passed on; a C/I change is served.
TEST_F(ChipTest, TheInterruptRoutineClaimsOnlyItsBoardsInterrupt) {
    struct ClaimCase {
        const char* name;
        Family family;
        std::uint8_t fill;     // every register
        std::uint8_t d_ista;   // the D part's status
        std::size_t unclaimed; // lines passed on
        std::uint8_t state;    // layer-1 state afterwards
    };
    const ClaimCase cases[] = {
        {"IsacNothingPending", Family::IsacHscx, 0x00, 0x00, 1, 3},
        {"IsacBoardGone", Family::IsacHscx, 0xFF, 0xFF, 1, 3},
        {"IsacActivation", Family::IsacHscx, 0x00, 0x04, 0, 7},
        {"IpacNothingPending", Family::Ipac, 0x00, 0x00, 1, 3},
        {"IpacBoardGone", Family::Ipac, 0xFF, 0xFF, 1, 3},
        {"IpacActivation", Family::Ipac, 0x00, 0x04, 0, 7},
    };
    for (const ClaimCase& c : cases) {
        SCOPED_TRACE(c.name);
        boot_family(c.family);
        chip->regs.fill(c.fill);
        if (c.fill == 0xFF) {
            chip->clears_on_read.clear();
        }
        chip->regs[d_base + 0x20] = c.d_ista;
        if (c.d_ista == 0x04) {
            chip->regs[d_base + 0x31] = 0x30 | 0x02; // AI8, changed
            if (c.family == Family::Ipac) {
                chip->regs[0xC1] = 0x20; // the D part interrupted
            }
        }
        const std::size_t before = pc->hal().count("interrupt.unclaimed");
        chip->pin->raise();
        pc->kernel().run_until_idle();
        chip->pin->release();
        pc->kernel().run_until_idle();
        EXPECT_EQ(pc->hal().count("interrupt.unclaimed") - before, c.unclaimed);
        EXPECT_EQ(context->l1_state, c.state);
        context->l1_state = 3;
        context->chan_block[0].active = 0;
    }
}

} // namespace
} // namespace orva::test
