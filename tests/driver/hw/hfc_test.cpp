// The HFC chip code against the register-level models of the HFC-S PCI
// board and the PC-card board with the port HFC, on a line of the
// exchange: bring-up with the self test, layer 1 from either end, D frames
// both ways, and the removal that gives back the register mapping, the
// DMA adapter and the common buffer.
#include "driver_machine.h"
#include "hfcpci.h"
#include "hfcport.h"
#include "line_boards.h"
#include "orva/kernel/bugcheck.h"
#include "orva/models/chips/hfc.h"
#include "orva100.h"
#include "siemens.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using isdnorva::ORVA100_Context;
namespace hfc = models::chips::hfc;

// One row per board that the loops boot in turn. The family doubles as a switch: 4 selects the
// checks and the FIFO access that apply to the PCI board only.
struct HfcBoard {
    const char* name;
    std::string device;
    std::uint8_t family;
    unsigned irq;
};

const HfcBoard kHfcBoards[] = {
    {"HfcSPci", hfc_pci_board({}), 4, 10},
    {"PortHfc", hfc_port_board({.irq = 9}), 5, 9},
};

// Runs under KeSynchronizeExecution, so the interrupt routine can't cut in between the two steps.
// change_d_state is passed nothing but the context, so the wanted state has to be stored there
// first.
BOOLEAN request_hfc_activation(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    context->requested_d_state = 4;
    isdnorva::hfc_l1_ops.change_d_state(context);
    return TRUE;
}

// The line state register moved to F3 from `from`, as the interrupt
// routine takes it.
struct FallToF3 {
    ORVA100_Context* context;
    std::uint8_t from;
    std::uint8_t t3_expired;
    std::uint32_t events = 0; // the event bits it set
};

// Plants the old state and the T3 flag, then lets the driver's own state change run as if the chip
// had reported F3. Clearing l1_events_isr first means that the bits copied out come from this one
// transition and not from an earlier one.
BOOLEAN fall_to_f3(PVOID argument) {
    auto* fall = static_cast<FallToF3*>(argument);
    ORVA100_Context* context = fall->context;
    context->l1_state = fall->from;
    context->t3_expired = fall->t3_expired;
    context->l1_events_isr = 0;
    std::uint8_t flag = 0;
    isdnorva::hfc::hfc_state_change(context, 3, &flag);
    // Copied while the interrupt lock is still held and before the DPC is requested, so the
    // deferred work can't have consumed the bits yet.
    fall->events = context->l1_events_isr;
    isdnorva::Request_Dpc(context, flag);
    return TRUE;
}

// The line state register moved to F8 (lost framing) from `from`.
struct LossOfFraming {
    ORVA100_Context* context;
    std::uint8_t from;
    // Goes in as the flag's value before the transition and comes back as its value after it.
    std::uint8_t t4_running;
};

// Works like fall_to_f3 but reports state 8, and hands back the T4 flag instead of the event bits.
BOOLEAN lose_framing(PVOID argument) {
    auto* loss = static_cast<LossOfFraming*>(argument);
    ORVA100_Context* context = loss->context;
    context->l1_state = loss->from;
    context->t4_running = loss->t4_running;
    std::uint8_t flag = 0;
    isdnorva::hfc::hfc_state_change(context, 8, &flag);
    // Read back before the DPC is requested, so it shows what the state change itself did to the
    // flag.
    loss->t4_running = context->t4_running;
    isdnorva::Request_Dpc(context, flag);
    return TRUE;
}

// Shared ground for the tests below. The three pointers at the end are null until boot_board fills
// them, and a test that loops over both boards boots again for each, so nothing taken from an
// earlier boot may be carried into the next round.
class HfcDriverTest : public DriverMachineTest {
  protected:
    HfcDriverTest() : DriverMachineTest("orva-hfc-") {}

    // The ASSERT lines end only this helper, not the test that called it. A caller that must not
    // go on after a failed boot wraps the call in ASSERT_NO_FATAL_FAILURE.
    void boot_board(const HfcBoard& c) {
        boot(line_machine(c.device, "bus"), "hfc.json");
        context = adapter();
        ASSERT_NE(context, nullptr);
        // The board's class decides where the chip is found. From here on the tests use the common
        // HfcChip pointer and need not know which board it sits on.
        if (auto* pci = dynamic_cast<hfc::HfcPciBoard*>(pc->board("board"))) {
            chip = &pci->chip();
        } else if (auto* port = dynamic_cast<hfc::HfcPortBoard*>(pc->board("board"))) {
            chip = &port->chip();
        }
        ASSERT_NE(chip, nullptr);
        ASSERT_NE(pc->network(), nullptr);
        line = &pc->network()->line("line-a");
        run_ms(50);
    }
    // Boots the board and lets the network bring its line up to F7.
    void boot_active(const HfcBoard& c) {
        boot_board(c);
        line->activate_from_network();
        run_ms(200);
        ASSERT_EQ(context->l1_state, 7);
    }
    // Looks up the first card's context afresh on each call and gives null if that slot is empty.
    // A test that restarts the board calls it again rather than keep the old pointer.
    ORVA100_Context* adapter() {
        isdnorva::Card* card = driver_entry()->cards[0];
        return card != nullptr ? static_cast<ORVA100_Context*>(card->family) : nullptr;
    }
    void run_ms(std::int64_t ms) { pc->kernel().run_for(ms * kernel::kUnitsPerMillisecond); }
    // Gives no value if either the key or the ACT value is missing, so a comparison with 0 fails
    // in that case instead of passing as a clean start.
    std::optional<std::uint32_t> act() {
        auto key = pc->registry().open_key(
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
            u"{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\0000\\Properties");
        if (!key.ok()) {
            return std::nullopt;
        }
        auto value = pc->registry().get_dword(*key, u"ACT");
        return value.ok() ? std::optional<std::uint32_t>(*value) : std::nullopt;
    }
    // A reference to the live counters, reached through the current context. A test that wants a
    // before and after comparison has to copy what it needs first.
    isdnorva::ChannelStatistics& stats() { return context->card->statistics; }

    ORVA100_Context* context = nullptr;
    hfc::HfcChip* chip = nullptr;
    models::Line* line = nullptr;
};

TEST_F(HfcDriverTest, BothBoardsPassTheSelfTestAndStart) {
    for (const HfcBoard& c : kHfcBoards) {
        SCOPED_TRACE(c.name);
        boot_board(c);
        EXPECT_EQ(act(), 0u);
        EXPECT_EQ(context->chip_family, c.family);
        EXPECT_EQ(context->self_test[1], 1); // the timer's phase, the only one
        EXPECT_NE(context->interrupt, nullptr);
        EXPECT_EQ(context->thread_run, 1);
        EXPECT_EQ(pc->hal().connected_interrupts(c.irq), 1u);
        EXPECT_EQ(context->l1_state, 3);
        if (c.family == 4) {
            // The window lies 32 KB aligned inside the one common buffer.
            ASSERT_EQ(pc->hal().common_buffers().size(), 1u);
            const isdnorva::hfcp_access* access = isdnorva::hfcp_of(context);
            // The bus address of the window is the buffer's physical base plus the distance of
            // tx_half from the buffer's start. With a base of 0x15000 and a distance of 0x3000 it
            // is 0x18000, a multiple of 0x8000.
            const std::uint64_t window =
                access->common_physical + (access->tx_half - access->common_buffer);
            EXPECT_EQ(window % 0x8000, 0u);
            // The chip must have been told the same address that the driver computes for itself;
            // otherwise the two would work on different memory.
            EXPECT_EQ(dynamic_cast<hfc::HfcPciBoard*>(pc->board("board"))->window(), window);
        }
    }
}

// Apart from the state number, this checks that the D channel's active flag follows layer 1 both
// up and down.
TEST_F(HfcDriverTest, TheNetworkActivatesAndDeactivatesLayerOne) {
    for (const HfcBoard& c : kHfcBoards) {
        SCOPED_TRACE(c.name);
        boot_board(c);
        line->activate_from_network();
        run_ms(200);
        EXPECT_EQ(context->l1_state, 7);
        EXPECT_EQ(context->chan_block[0].active, 1);
        line->deactivate_from_network();
        run_ms(200);
        EXPECT_EQ(context->l1_state, 3);
        EXPECT_EQ(context->chan_block[0].active, 0);
    }
}

// A fall back to F3 from an activation that did not finish (F4, F5, or
// F6 after T3 ran out) sets event 0x40; any other deactivation 0x20.
TEST_F(HfcDriverTest, AFallToF3FromAnUnfinishedActivationSetsItsEvent) {
    struct Case {
        std::uint8_t from;
        std::uint8_t t3_expired;
        std::uint32_t event;
    };
    // The two F6 rows differ only in the T3 flag, so they show that the flag and not the state
    // alone picks the event there.
    const Case cases[] = {{4, 0, 0x40}, {5, 0, 0x40}, {6, 1, 0x40}, {6, 0, 0x20}, {7, 0, 0x20}};
    boot_board(kHfcBoards[0]);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.from) << " t3 " << int(c.t3_expired));
        FallToF3 fall{context, c.from, c.t3_expired};
        on_thread([&] {
            KeSynchronizeExecution(static_cast<PKINTERRUPT>(context->interrupt), fall_to_f3, &fall);
        });
        // The mask keeps both deactivation bits, so setting the two together fails as well as
        // setting the wrong one. Other event bits are ignored.
        EXPECT_EQ(fall.events & 0x60, c.event);
        EXPECT_EQ(context->l1_state, 3);
        // Gives the requested DPC time to run before the next case plants a new state.
        run_ms(10);
    }
}

// Framing lost from F7 (or again in F8) starts T4 unless it runs; from
// any other state it starts nothing.
TEST_F(HfcDriverTest, ALossOfFramingFromF7StartsT4) {
    struct Case {
        std::uint8_t from;
        std::uint8_t t4_before, t4_after;
    };
    // The last row plants a T4 that is already running, which the loss of framing has to leave as
    // it is.
    const Case cases[] = {{7, 0, 1}, {8, 0, 1}, {6, 0, 0}, {5, 0, 0}, {7, 1, 1}};
    boot_board(kHfcBoards[0]);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "from F" << int(c.from) << " T4 " << int(c.t4_before));
        LossOfFraming loss{context, c.from, c.t4_before};
        on_thread([&] {
            KeSynchronizeExecution(static_cast<PKINTERRUPT>(context->interrupt), lose_framing,
                                   &loss);
        });
        EXPECT_EQ(loss.t4_running, c.t4_after);
        EXPECT_EQ(context->l1_state, 8);
        run_ms(10);
        // A timer object is expected only where the flag went from 0 to 1. In the row that planted
        // the flag as 1 no timer stands behind it, and the driver must not create one.
        EXPECT_EQ(context->t4_timer != nullptr, c.t4_after == 1 && c.t4_before == 0);
        // T4 runs out in F8, which changes nothing but the flag.
        run_ms(600);
        // By now 610 ms have passed since the loss, so a timer that was started has run out and
        // its pointer must be cleared.
        EXPECT_EQ(context->t4_timer, nullptr);
        // The planted flag has no timer that could run out and clear it, so it is cleared by hand.
        context->t4_running = 0;
    }
}

// The network side is never told to activate here, so reaching F7 shows that the driver's own
// request brought the line up.
TEST_F(HfcDriverTest, TheTerminalAsksForLayerOneAndGetsIt) {
    for (const HfcBoard& c : kHfcBoards) {
        SCOPED_TRACE(c.name);
        boot_board(c);
        on_thread([&] {
            KeSynchronizeExecution(static_cast<PKINTERRUPT>(context->interrupt), request_hfc_activation,
                                   context);
        });
        run_ms(200);
        EXPECT_EQ(context->l1_state, 7);
        EXPECT_EQ(context->chan_block[0].active, 1);
    }
}

// Frames from the network up to 264 octets are delivered with their
// octets; longer ones are dropped whole and counted as bad.
TEST_F(HfcDriverTest, DFramesFromTheNetworkAreDeliveredOrDroppedWhole) {
    // 264 is the last length accepted and 265 the first one dropped; 300 lies well past the limit.
    const std::size_t lengths[] = {3, 4, 100, 263, 264, 265, 300};
    for (const HfcBoard& c : kHfcBoards) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(boot_active(c));
        for (std::size_t length : lengths) {
            SCOPED_TRACE(length);
            const auto before = stats();
            std::vector<std::uint8_t> frame(length);
            for (std::size_t i = 0; i < length; ++i) {
                // The cast lets the pattern wrap past 0xFF: at i = 239 the sum is 0x100 and the
                // octet becomes 0.
                frame[i] = static_cast<std::uint8_t>(0x11 + i);
            }
            frame[0] = 0xFE; // no SAPI the stack serves
            line->send_from_network(frame);
            // At the D channel's 16 kbit/s, 300 octets take 150 ms, so 400 ms leaves room for the
            // longest frame and its delivery.
            run_ms(400);
            if (length <= 264) {
                EXPECT_EQ(stats().frames_in[0], before.frames_in[0] + 1);
                EXPECT_EQ(stats().bytes_in[0], before.bytes_in[0] + length);
                EXPECT_EQ(stats().error_counts[3][0], before.error_counts[3][0]);
            } else {
                // An over-long frame must show up in the error count alone, and once, however many
                // octets it had.
                EXPECT_EQ(stats().frames_in[0], before.frames_in[0]);
                EXPECT_EQ(stats().error_counts[3][0], before.error_counts[3][0] + 1);
            }
        }
    }
}

// Frames handed to the D channel leave through the transmit FIFO whole
// and are handed back as sent.
TEST_F(HfcDriverTest, DFramesReachTheNetworkWhole) {
    const std::size_t lengths[] = {3, 100, 260};
    for (const HfcBoard& c : kHfcBoards) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(boot_active(c));
        for (std::size_t length : lengths) {
            SCOPED_TRACE(length);
            const std::uint64_t before = line->counters().frames_to_network;
            const auto sent = stats().frames_out[0];
            on_thread([&] {
                isdnorva::KS_buffer* frame = isdnorva::allocate_buffer(context, 0);
                ASSERT_NE(frame, nullptr);
                // The frame gets its length before its octets are filled in. A failed ASSERT in
                // here leaves only the lambda, so the checks after it still run.
                ASSERT_NE(isdnorva::buffer_adjust(frame, static_cast<std::uint16_t>(length)),
                          nullptr);
                for (std::size_t i = 0; i < length; ++i) {
                    frame->data[i] = static_cast<std::uint8_t>(0xFE + i);
                }
                // Sync_Write_D is given just the channel block, so the frame has to be hung there
                // before Sync_Run is called. The test doesn't free the frame afterwards; the
                // driver hands it back once it is sent.
                context->chan_block[0].frame_to_send = frame;
                isdnorva::Sync_Run(context, isdnorva::Sync_Write_D, &context->chan_block[0]);
            });
            run_ms(400);
            // The line's counter shows that the frame arrived at the network, the driver's that it
            // was completed as sent. Either one alone could move without the other.
            EXPECT_EQ(line->counters().frames_to_network, before + 1);
            EXPECT_EQ(stats().frames_out[0], sent + 1);
            // bytes_out runs on across the lengths, so it is only held against a lower bound.
            EXPECT_EQ(stats().bytes_out[0] >= length, true);
        }
    }
}

// A start resets either chip: a frame the chip took in while the board was
// stopped is not found by the next start, whose FIFOs begin where a reset
// leaves them.
TEST_F(HfcDriverTest, AStartResetsTheChipAndItsFifos) {
    for (const HfcBoard& c : kHfcBoards) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(boot_active(c));
        const std::vector<std::uint8_t> frame = {0xFE, 0x01, 0x22, 0x33};
        line->send_from_network(frame);
        run_ms(400);
        // Shows that the first frame moved F1 away from 31. Without this, finding 31 after the
        // restart would prove nothing.
        EXPECT_NE(chip->f1(hfc::Channel::D, hfc::Way::Receive), 31);
        ASSERT_EQ(pc->pnp().stop("board"), STATUS_SUCCESS);
        line->send_from_network(frame);
        run_ms(400);
        ASSERT_EQ(pc->pnp().restart("board"), STATUS_SUCCESS);
        // The restart may have set up a new context, so the old pointer is not used again; stats()
        // below depends on this one too.
        context = adapter();
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(act(), 0u);
        // Equal frame counters mean an empty FIFO, so the frame sent while the board was stopped
        // has left no trace.
        EXPECT_EQ(chip->f1(hfc::Channel::D, hfc::Way::Receive), 31);
        EXPECT_EQ(chip->f2(hfc::Channel::D, hfc::Way::Receive), 31);
        // Counted from after the restart and watched for another 400 ms, in case a leftover frame
        // is delivered late.
        const auto before = stats().frames_in[0];
        run_ms(400);
        EXPECT_EQ(stats().frames_in[0], before);
    }
}

// Stop and removal give back the register mapping, the DMA adapter and
// the common buffer; the chip no longer masters the bus, and a chip that
// did would be caught by the platform.
TEST_F(HfcDriverTest, RemovalFreesTheMappingTheAdapterAndTheCommonBuffer) {
    boot_board(kHfcBoards[0]);
    // Taken while the board runs, as the base for the counts below. Stop must lower it by exactly
    // one, the register mapping, and the removal after the restart must end at the same figure.
    const std::size_t mappings = pc->hal().live_mappings();
    EXPECT_GE(mappings, 1u);
    ASSERT_EQ(pc->pnp().stop("board"), STATUS_SUCCESS);
    EXPECT_EQ(pc->hal().common_buffers().size(), 0u);
    EXPECT_EQ(pc->hal().live_mappings(), mappings - 1);
    ASSERT_EQ(pc->pnp().restart("board"), STATUS_SUCCESS);
    EXPECT_EQ(act(), 0u);
    EXPECT_EQ(pc->hal().common_buffers().size(), 1u);
    // Saved while the board still runs, because after the removal the board reports a window of 0
    // and the old address is needed further down.
    const std::uint64_t window = dynamic_cast<hfc::HfcPciBoard*>(pc->board("board"))->window();
    ASSERT_EQ(pc->pnp().remove("board"), STATUS_SUCCESS);
    EXPECT_EQ(pc->hal().common_buffers().size(), 0u);
    EXPECT_EQ(pc->hal().live_mappings(), mappings - 1);
    auto* board = dynamic_cast<hfc::HfcPciBoard*>(pc->board("board"));
    ASSERT_NE(board, nullptr);
    EXPECT_FALSE(board->bus_master());
    EXPECT_EQ(board->window(), 0u);
    // The line keeps running: nothing reaches the freed memory.
    line->activate_from_network();
    run_ms(100);
    // A chip told the old window again and let master the bus is stopped
    // at its first access.
    const std::uint8_t address[4] = {
        static_cast<std::uint8_t>(window), static_cast<std::uint8_t>(window >> 8),
        static_cast<std::uint8_t>(window >> 16), static_cast<std::uint8_t>(window >> 24)};
    // The address goes in low octet first: a window at 0x18000 is written as 00 80 01 00.
    board->on_config_write(0x80, address);
    // In the PCI command register at offset 0x04, bit 1 enables memory access and bit 2 bus
    // mastering, which together give 0x06.
    const std::uint8_t master[2] = {0x06, 0x00};
    board->on_config_write(0x04, master);
    try {
        // Out of reset, the chip sets up its FIFOs in the window at once.
        board->chip().write(hfc::kCirm, 0);
        run_ms(10);
        // Reached only if run_ms returns normally, that is, if the chip's access to the freed
        // window raised no bug check.
        ADD_FAILURE() << "the bus-master access after the free went unnoticed";
    } catch (const kernel::BugCheck& stop) {
        // The simulated kernel raises its bug check as a C++ exception. Only the DMA violation
        // counts; a stop for another reason fails here.
        EXPECT_EQ(stop.code(), kernel::DRIVER_VERIFIER_DMA_VIOLATION);
    }
}

} // namespace
} // namespace orva::test

namespace orva::test {
namespace {

// The FIFO memory of either chip as a test sets it up: the host's window
// of the PCI board, or the port chip's own memory, both laid out alike.
class HfcFifoEdgeTest : public HfcDriverTest {
  protected:
    // Leaves the line inactive, so no traffic moves the counters that the tests are about to
    // plant. On the PCI board the cast gives null, so port may be used only where pci is false.
    void boot_quiet(const HfcBoard& c) {
        boot_board(c);
        pci = c.family == 4;
        port = dynamic_cast<hfc::HfcPortBoard*>(pc->board("board"));
    }
    // On the PCI board the FIFOs are ordinary host memory starting at tx_half; on the port board
    // the octets go through the board model. The offset counts from the start of the FIFO memory
    // in both cases, so the callers need no distinction.
    void put(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
        if (pci) {
            std::memcpy(isdnorva::hfcp_of(context)->tx_half + offset, bytes.data(), bytes.size());
        } else {
            port->write(offset, bytes);
        }
    }
    std::uint8_t get(std::uint32_t offset) {
        std::uint8_t byte = 0;
        if (pci) {
            byte = isdnorva::hfcp_of(context)->tx_half[offset];
        } else {
            port->read(offset, std::span(&byte, 1));
        }
        return byte;
    }
    static const hfc::FifoLayout& layout(int channel, bool transmit) {
        const hfc::Channel ch = channel == 0   ? hfc::Channel::D
                                : channel == 1 ? hfc::Channel::B1
                                               : hfc::Channel::B2;
        return hfc::fifo_layout(ch, transmit ? hfc::Way::Transmit : hfc::Way::Receive);
    }
    // F1 and F2 lie in neighbouring octets, F1 first, so one write sets the pair. f2_of relies on
    // the same order.
    void set_f(int channel, bool transmit, std::uint8_t f1, std::uint8_t f2) {
        const std::uint8_t both[2] = {f1, f2};
        put(layout(channel, transmit).f1, both);
    }
    // Each frame counter value has a four-octet entry, Z1 and then Z2, low octet first. The entry
    // for f_base + 3 therefore begins 12 octets into the table.
    void set_z(int channel, bool transmit, std::uint8_t f, std::uint16_t z1, std::uint16_t z2) {
        const hfc::FifoLayout& l = layout(channel, transmit);
        const std::uint8_t bytes[4] = {
            static_cast<std::uint8_t>(z1), static_cast<std::uint8_t>(z1 >> 8),
            static_cast<std::uint8_t>(z2), static_cast<std::uint8_t>(z2 >> 8)};
        put(l.ztable + 4u * static_cast<std::uint32_t>(f - l.f_base), bytes);
    }
    // Octets into the data area from position z on, wrapping at its end.
    void put_data(int channel, bool transmit, std::uint16_t z,
                  const std::vector<std::uint8_t>& data) {
        const hfc::FifoLayout& l = layout(channel, transmit);
        for (std::size_t i = 0; i < data.size(); ++i) {
            // Positions count from z_start, not from 0. In a B channel, whose area runs from 512
            // to 8191, data put at 8180 has its first 12 octets up to 8191, and the thirteenth
            // goes to 512.
            const std::uint32_t at = (z - l.z_start + i) % l.size;
            put(l.data + at, std::span(&data[i], 1));
        }
    }
    std::uint8_t f2_of(int channel, bool transmit) { return get(layout(channel, transmit).f1 + 1); }
    // Holds the interrupt lock around the body, so the driver's interrupt routine can't touch the
    // FIFOs or registers halfway through.
    void locked(std::function<void()> body) {
        synchronized_with(static_cast<PKINTERRUPT>(context->interrupt), std::move(body));
    }
    // Calls the driver's read routine for the booted board. The 4096 octets offered exceed each
    // block size the tests set, so the limit seen is the channel's own. The vector is then cut to
    // the count returned, so a comparison also checks the length.
    std::uint16_t read(int channel, std::vector<std::uint8_t>& out, std::uint8_t& bad) {
        out.assign(4096, 0);
        std::uint16_t n = 0;
        isdnorva::chan_block* chan = &context->chan_block[channel];
        locked([&] {
            n = pci ? isdnorva::HFCP_Read(chan, out.data(), static_cast<std::uint16_t>(out.size()),
                                          &bad)
                    : isdnorva::HFCM_Read(chan, out.data(), static_cast<std::uint16_t>(out.size()),
                                          &bad);
        });
        out.resize(n);
        return n;
    }
    std::uint16_t write(int channel, const std::vector<std::uint8_t>& data) {
        std::uint16_t n = 0;
        isdnorva::chan_block* chan = &context->chan_block[channel];
        locked([&] {
            n = pci ? isdnorva::HFCP_WriteS(chan, data.data(),
                                            static_cast<std::uint16_t>(data.size()))
                    : isdnorva::HFCM_WriteS(chan, data.data(),
                                            static_cast<std::uint16_t>(data.size()));
        });
        return n;
    }
    // The D channel has no transparent bit to set, so only its block is changed. For a B channel
    // the chip must agree with b_mode. The bit written here is B1's, which fits the tests below:
    // they pass channel 0 or 1.
    void mode(int channel, std::uint8_t b_mode, std::uint16_t block_size) {
        context->chan_block[channel].b_mode = b_mode;
        context->chan_block[channel].block_size = block_size;
        if (channel != 0) {
            const std::uint8_t ctmt = isdnorva::hfc::transparent_mode(b_mode) ? 0x01 : 0x00;
            locked([&] { isdnorva::outp_dataS(context, 0, isdnorva::hfc::CTMT, ctmt); });
        }
    }

    bool pci = false;
    hfc::HfcPortBoard* port = nullptr;
};

// n octets counting up from `first`.
std::vector<std::uint8_t> ramp(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(first + i);
    }
    return out;
}

// A row lays one frame, or a stretch of transparent data, into the receive FIFO. f2_moves tells
// whether the read must release the frame: a dropped frame is released as well, or it would block
// those behind it.
struct HfcReceiveCase {
    const char* name;
    int channel;
    std::uint8_t b_mode;
    std::uint16_t block_size;
    std::uint16_t z2;      // where the frame (or the unread data) begins
    std::size_t octets;    // frame octets before the trailer, or data waiting
    std::uint8_t status;   // the chip's status octet (HDLC)
    std::size_t delivered; // octets delivered
    bool bad;
    bool f2_moves;
};

// Sizes sit on either side of each limit: 264 and 265 octets in D, 33 against a block of 32, and
// 63 against 64 in transparent mode. A short transparent block is not bad, it waits for more data.
const HfcReceiveCase kReceive[] = {
    {"DGoodFrame", 0, 2, 264, 0, 20, 0x00, 20, false, true},
    {"DOneOctet", 0, 2, 264, 0, 1, 0x00, 1, false, true},
    {"DTrailerAloneIsBad", 0, 2, 264, 0, 0, 0x00, 0, true, true},
    {"DLongestFrame", 0, 2, 264, 40, 264, 0x00, 264, false, true},
    {"DOverLongDroppedWhole", 0, 2, 264, 40, 265, 0x00, 0, true, true},
    {"DCrcError", 0, 2, 264, 0, 20, 0x01, 0, true, true},
    {"DOverrun", 0, 2, 264, 0, 20, 0x04, 0, true, true},
    {"DFrameThatWrapsTheFifo", 0, 2, 264, 500, 30, 0x00, 30, false, true},
    {"BHdlcWrapsTheDataArea", 1, 2, 2048, 8180, 40, 0x00, 40, false, true},
    {"BHdlcLongerThanTheBlockSize", 1, 2, 32, 600, 33, 0x00, 0, true, true},
    {"BTransparentWholeBlock", 1, 4, 64, 8150, 64, 0x00, 64, false, false},
    {"BTransparentShortBlockWaits", 1, 4, 64, 600, 63, 0x00, 0, false, false},
    {"BTransparentEmptyIsNotFull", 1, 4, 64, 600, 0, 0x00, 0, false, false},
};

TEST_F(HfcFifoEdgeTest, ReceivedFramesAreDeliveredWholeOrDroppedWhole) {
    for (const HfcBoard& board : kHfcBoards) {
        boot_quiet(board);
        for (const HfcReceiveCase& c : kReceive) {
            SCOPED_TRACE(std::string(board.name) + " " + c.name);
            const hfc::FifoLayout& l = layout(c.channel, false);
            mode(c.channel, c.b_mode, c.block_size);
            // The frame sits in the last slot and F1 already stands in the first, so the HDLC rows
            // also take the frame counter across its wrap.
            const std::uint8_t last = static_cast<std::uint8_t>(l.f_base + l.f_modulus - 1);
            const bool hdlc = !isdnorva::hfc::transparent_mode(c.b_mode);
            std::vector<std::uint8_t> data = ramp(c.octets, 0x40);
            if (hdlc) {
                // Two CRC octets and the status octet follow the frame. The CRC octets are the
                // same arbitrary pair for each frame, so the verdict has to come from the status
                // alone.
                data.push_back(0xAA);
                data.push_back(0x55);
                data.push_back(c.status);
                // Z1 names the last octet itself, hence the -1. The D frame at 500 has 30 + 3
                // octets, so it ends at (500 + 32) % 512 = 20.
                const std::uint16_t end = static_cast<std::uint16_t>(
                    l.z_start + (c.z2 - l.z_start + data.size() - 1) % l.size);
                const std::uint8_t next = static_cast<std::uint8_t>(l.f_base);
                set_f(c.channel, false, next, last);
                set_z(c.channel, false, last, end, c.z2);
            } else {
                // Z1 is the last octet written; none waiting is Z1 just behind Z2.
                const std::uint16_t end = static_cast<std::uint16_t>(
                    l.z_start + (c.z2 - l.z_start + l.size + c.octets - 1) % l.size);
                // Transparent data has no frames, so F1 and F2 stay equal and only the Z counters
                // tell how much is waiting.
                set_f(c.channel, false, last, last);
                set_z(c.channel, false, last, end, c.z2);
            }
            put_data(c.channel, false, c.z2, data);
            std::vector<std::uint8_t> got;
            std::uint8_t bad = 0;
            EXPECT_EQ(read(c.channel, got, bad), c.delivered);
            EXPECT_EQ(bad != 0, c.bad);
            if (c.delivered != 0) {
                // Comparing the octets as well as the count catches a copy that wraps at the wrong
                // place.
                EXPECT_EQ(got, ramp(c.delivered, 0x40));
            }
            EXPECT_EQ(f2_of(c.channel, false) != last, c.f2_moves);
            mode(c.channel, 0, 0);
        }
    }
}

// Counters that point anywhere never take a copy outside the FIFO (the
// sanitizer run checks the memory; here every read ends).
TEST_F(HfcFifoEdgeTest, SpoiledCountersStayInsideTheFifo) {
    // The values lie at and just past the ends of the D and B areas, then far outside both. The
    // frame counters below are chosen in the same way.
    const std::uint16_t zs[] = {0, 511, 512, 8191, 8192, 0x7FFF, 0xFFFF};
    const std::uint8_t fs[] = {0, 15, 16, 31, 32, 200, 255};
    for (const HfcBoard& board : kHfcBoards) {
        SCOPED_TRACE(board.name);
        boot_quiet(board);
        for (int channel : {0, 1}) {
            mode(channel, 2, channel == 0 ? 264 : 2048);
            for (std::uint8_t f : fs) {
                for (std::uint16_t z : zs) {
                    // F2 is never equal to F1, even at 255 where it wraps to 0, so the FIFO
                    // doesn't look empty and the read has to work with the spoiled positions.
                    set_f(channel, false, f, static_cast<std::uint8_t>(f + 1));
                    set_f(channel, true, f, static_cast<std::uint8_t>(f + 3));
                    for (std::uint8_t e = 0; e < 32; ++e) {
                        // Fills the whole table, because a spoiled F2 may lead to any entry. The
                        // modulo keeps the writes inside a table with fewer than 32 entries, and
                        // the XOR makes Z1 and Z2 differ.
                        set_z(channel, false,
                              static_cast<std::uint8_t>(layout(channel, false).f_base +
                                                        e % layout(channel, false).f_modulus),
                              z, static_cast<std::uint16_t>(z ^ 0x1234));
                    }
                    std::vector<std::uint8_t> got;
                    std::uint8_t bad = 0;
                    // With counters like these no particular result is right, so only the upper
                    // bound is asked. The write after it merely has to return.
                    EXPECT_LE(read(channel, got, bad), channel == 0 ? 264u : 2048u);
                    write(channel, ramp(100, 1));
                }
            }
            mode(channel, 0, 0);
        }
    }
}

struct TransmitCase {
    const char* name;
    int channel;
    std::uint8_t b_mode;
    std::uint8_t f1, f2;  // frame counters (HDLC)
    std::uint16_t z1, z2; // where the host writes, where the chip reads
    std::size_t count;
    bool written;
};

// One octet stays free, since a full FIFO would otherwise look empty. With Z1 at 300 and Z2 at
// 100, 200 of 512 are in use, so 311 fit and 312 do not. The frame slots follow the same rule:
// with F1 at 30 and F2 at 31, one more frame would make them equal, so even 10 octets are refused.
const TransmitCase kTransmit[] = {
    {"DExactlyTheFreeSpace", 0, 2, 31, 31, 511, 511, 511, true},
    {"DOneOctetMore", 0, 2, 31, 31, 511, 511, 512, false},
    {"DHalfFullTakesTheRest", 0, 2, 20, 18, 300, 100, 311, true},
    {"DHalfFullOneMore", 0, 2, 20, 18, 300, 100, 312, false},
    {"DEveryFrameSlotInUse", 0, 2, 30, 31, 100, 50, 10, false},
    {"BHdlcWrapsFrom8191To512", 1, 2, 3, 3, 8100, 8100, 200, true},
    {"BEveryFrameSlotInUse", 1, 2, 30, 31, 1000, 900, 10, false},
    {"BTransparentKeepsOneOctetFree", 1, 4, 31, 31, 1000, 1000, 7679, true},
    {"BTransparentFull", 1, 4, 31, 31, 999, 1000, 1, false},
};

TEST_F(HfcFifoEdgeTest, AFrameIsWrittenWholeOrNotAtAll) {
    for (const HfcBoard& board : kHfcBoards) {
        boot_quiet(board);
        for (const TransmitCase& c : kTransmit) {
            SCOPED_TRACE(std::string(board.name) + " " + c.name);
            mode(c.channel, c.b_mode, 2048);
            set_f(c.channel, true, c.f1, c.f2);
            set_z(c.channel, true, c.f1, c.z1, c.z1);
            // Must come after the entry for F1. If F1 and F2 are equal, both calls write the same
            // entry, and this one has to leave Z1 and Z2 together in it; in the other order Z2
            // would be lost and the FIFO would look empty.
            set_z(c.channel, true, c.f2, c.f1 == c.f2 ? c.z1 : c.z2, c.z2);
            const std::vector<std::uint8_t> data = ramp(c.count, 7);
            // The result is the full count or 0; a part of a frame must not be reported as
            // written.
            EXPECT_EQ(write(c.channel, data), c.written ? c.count : 0u);
            mode(c.channel, 0, 0);
        }
    }
}

} // namespace
} // namespace orva::test

namespace orva::test {
namespace {

// What B1's register bits must read in one mode, while B2 stays in plain HDLC beside it.
struct HfcBModeCase {
    const char* name;
    std::uint8_t b_mode;
    std::uint8_t ctmt;    // B1's transparent bit
    std::uint8_t sctrl_e; // B1's bits of SCTRL_E (0x10 56 kbit/s, 0x40 inverted)
};

const HfcBModeCase kBModes[] = {
    {"Hdlc56", 1, 0x00, 0x10},
    {"Hdlc", 2, 0x00, 0x00},
    {"HdlcInverted", 3, 0x00, 0x40},
    {"Transparent", 4, 0x01, 0x00},
};

// B1 is programmed for its mode beside an active B2, and switched off
// without touching B2's bits.
TEST_F(HfcFifoEdgeTest, BChannelsAreProgrammedForTheirModeAndSwitchedOffAlone) {
    for (const HfcBoard& board : kHfcBoards) {
        boot_quiet(board);
        isdnorva::chan_block* b1 = &context->chan_block[1];
        isdnorva::chan_block* b2 = &context->chan_block[2];
        b2->b_mode = 2;
        // B2 goes active before the loop and stays so through B1's modes, so a step that clears
        // bits of both channels is noticed.
        locked([&] { isdnorva::Sync_Activate_B_Channel(b2); });
        for (const HfcBModeCase& c : kBModes) {
            SCOPED_TRACE(std::string(board.name) + " " + c.name);
            b1->b_mode = c.b_mode;
            locked([&] { isdnorva::Sync_Activate_B_Channel(b1); });
            EXPECT_EQ(b1->active, 1);
            // The mask takes in both channels' bits. B2 runs HDLC, so its bit must stay 0 even
            // when B1 turns transparent.
            EXPECT_EQ(chip->read(hfc::kCtmt) & 0x03, c.ctmt);
            EXPECT_EQ(chip->read(hfc::kSctrlE) & 0x50, c.sctrl_e);
            EXPECT_EQ(chip->read(hfc::kSctrl) & 0x03, 0x03);
            EXPECT_EQ(chip->read(hfc::kSctrlR) & 0x03, 0x03);
            // 0x1B joins the interrupt bits of both B channels. Once B1 is off 0x12 must remain
            // for B2, so B1's share is 0x09.
            EXPECT_EQ(chip->read(hfc::kIntM1) & 0x1B, 0x1B);
            if (board.family == 4) {
                EXPECT_EQ(chip->read(hfc::kFifoEn) & 0x0F, 0x0F);
            }
            locked([&] { isdnorva::Sync_Deactivate_B_Channel(b1); });
            EXPECT_EQ(b1->active, 0);
            EXPECT_EQ(chip->read(hfc::kSctrl) & 0x03, 0x02);
            EXPECT_EQ(chip->read(hfc::kSctrlR) & 0x03, 0x02);
            EXPECT_EQ(chip->read(hfc::kIntM1) & 0x1B, 0x12);
            if (board.family == 4) {
                // Of the four B FIFO enables the two low ones are B1's, so 0x0F becomes 0x0C.
                EXPECT_EQ(chip->read(hfc::kFifoEn) & 0x0F, 0x0C);
            }
        }
        locked([&] { isdnorva::Sync_Deactivate_B_Channel(b2); });
    }
}

} // namespace
} // namespace orva::test
