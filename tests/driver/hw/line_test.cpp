// The chip code against the register-level models of the Siemens boards on
// a line of the exchange: layer 1 activated from either end and
// deactivated, followed through the chip's C/I indications; HDLC frames on
// a B channel, each started as the one before it left.
#include "chips/chip_test_support.h"
#include "driver_machine.h"
#include "isac.h"
#include "l1core.h"
#include "line_boards.h"
#include "orva/models/chips/siemens.h"
#include "orva/models/chips/w6692.h"
#include "orva100.h"
#include "siemens.h"
#include "w6692.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using isdnorva::ORVA100_Context;
using models::Octets;

BOOLEAN request_activation(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    context->requested_d_state = 4;
    isdnorva::siemens_l1_ops.change_d_state(context);
    return TRUE;
}

class LineTest : public DriverMachineTest {
  protected:
    LineTest() : DriverMachineTest("orva-line-") {}

    void boot_board(const std::string& device, const std::string& line_kind = "bus") {
        boot(line_machine(device, line_kind), "line.json");
        context = static_cast<ORVA100_Context*>(driver_entry()->cards[0]->family);
        ASSERT_NE(context, nullptr);
        if (auto* siemens =
                dynamic_cast<models::chips::siemens::SiemensBoard*>(pc->board("board"))) {
            line = siemens->line();
        } else if (auto* w6692 =
                       dynamic_cast<models::chips::w6692::W6692Board*>(pc->board("board"))) {
            line = w6692->line();
        }
        ASSERT_NE(line, nullptr);
        line->set_network(&peer);
        run_ms(50);
    }
    void run_ms(std::int64_t ms) { pc->kernel().run_for(ms * kernel::kUnitsPerMillisecond); }

    // One frame into a B channel's transmit ring, as the layer-1 task
    // hands it over.
    void send_b(int channel, const Octets& frame) {
        isdnorva::chan_block& chan = context->chan_block[channel];
        isdnorva::KS_buffer* buffer = nullptr;
        on_thread([&] {
            buffer = isdnorva::allocate_buffer(context, static_cast<std::uint16_t>(channel));
        });
        ASSERT_NE(buffer, nullptr);
        buffer->length = static_cast<std::uint16_t>(frame.size());
        std::memcpy(buffer->data, frame.data(), frame.size());
        on_thread([&] {
            chan.frame_to_send = buffer;
            isdnorva::Sync_Run(context, isdnorva::Sync_Write_B, &chan);
        });
    }

    ORVA100_Context* context = nullptr;
    models::Line* line = nullptr;
    models::chips::test_support::Peer peer;
};

struct LineBoard {
    const char* name;
    std::string device;
    std::uint8_t d_frame_mask_bits; // the D frame interrupts in the mask shadow
};

const LineBoard kLineBoards[] = {
    {"Ipac", isa_line_board("ORV0108", "ipac"), 0xD0},
    {"IsacWithHscx", isa_line_board("ORV0100", "isac-hscx"), 0xD0},
    {"W6692", pci_line_board("0120", "w6692", "256"), 0xE0},
};

TEST_F(LineTest, TheNetworkActivatesAndDeactivatesLayerOne) {
    for (const LineBoard& c : kLineBoards) {
        SCOPED_TRACE(c.name);
        boot_board(c.device);
        EXPECT_EQ(context->l1_state, 3);
        line->activate_from_network();
        run_ms(200);
        EXPECT_EQ(context->l1_state, 7);
        EXPECT_EQ(context->chan_block[0].active, 1);
        // Activated, the D channel lets its frame interrupts through.
        EXPECT_EQ(context->chan_block[0].int_mask & c.d_frame_mask_bits, 0);
        line->deactivate_from_network();
        run_ms(200);
        EXPECT_EQ(context->l1_state, 3);
        EXPECT_EQ(context->chan_block[0].active, 0);
    }
}

TEST_F(LineTest, TheTerminalAsksForLayerOneAndGetsIt) {
    for (const LineBoard& c : kLineBoards) {
        SCOPED_TRACE(c.name);
        boot_board(c.device);
        on_thread([&] {
            KeSynchronizeExecution(static_cast<PKINTERRUPT>(context->interrupt), request_activation,
                                   context);
        });
        run_ms(200);
        EXPECT_EQ(context->l1_state, 7);
        EXPECT_EQ(context->chan_block[0].active, 1);
    }
}

// The terminal asks for layer 1 in priority class 8, then 10 (AR8, AR10),
// and the transceiver indicates the line activated in that class (AI8,
// AI10): the first C/I command written in answer asks for the same class.
TEST_F(LineTest, AnActivationIsAnsweredInItsPriorityClass) {
    for (const LineBoard& c : kLineBoards) {
        SCOPED_TRACE(c.name);
        boot_board(c.device);
        auto* w6692 = dynamic_cast<models::chips::w6692::W6692Board*>(pc->board("board"));
        auto* siemens = dynamic_cast<models::chips::siemens::SiemensBoard*>(pc->board("board"));
        const auto commands = [&] {
            return w6692 != nullptr ? w6692->take_ci_commands() : siemens->d().take_ci_commands();
        };
        for (const std::uint8_t code :
             {models::chips::siemens::ci::kAr8, models::chips::siemens::ci::kAr10}) {
            SCOPED_TRACE(::testing::Message() << "class code " << int{code});
            synchronized_with(static_cast<PKINTERRUPT>(context->interrupt), [&] {
                if (w6692 != nullptr) {
                    isdnorva::outp_dataS(context, context->port_base, isdnorva::w6692::CIX, code);
                } else {
                    const isdnorva::siemens_access* chip = isdnorva::siemens_of(context);
                    isdnorva::outp_dataS(context, chip->isac_port, chip->d_map[isdnorva::DMAP_CIX0],
                                         code == models::chips::siemens::ci::kAr8
                                             ? std::uint8_t{isdnorva::isac::CIX_AR8}
                                             : std::uint8_t{isdnorva::isac::CIX_AR10});
                }
                commands();
            });
            run_ms(200);
            EXPECT_EQ(context->l1_state, 7);
            const std::vector<std::uint8_t> answers = commands();
            ASSERT_FALSE(answers.empty());
            EXPECT_EQ(answers.front(), code);
            line->deactivate_from_network();
            run_ms(200);
            ASSERT_EQ(context->l1_state, 3);
        }
    }
}

// Each frame goes into the ring the moment the one before it has left
// and the ring ran empty, while the chip may still be sending the last
// bits of that one: no frame is cut. The frames end at every bit phase
// (their ones are stuffed).
TEST_F(LineTest, AnHdlcBFrameStartedAsTheLastOneLeftCutsNothing) {
    for (const LineBoard& c : kLineBoards) {
        SCOPED_TRACE(c.name);
        boot_board(c.device);
        line->activate_from_network();
        run_ms(200);
        ASSERT_EQ(context->l1_state, 7);
        isdnorva::chan_block& b1 = context->chan_block[1];
        b1.b_mode = isdnorva::B_MODE_HDLC;
        b1.block_size = 2048;
        b1.bits_per_octet = 8;
        line->switch_b(models::BChannel::B1, true);
        on_thread([&] { isdnorva::Phys_Activate_Bchannel(context, 1); });
        std::vector<Octets> frames;
        for (std::uint8_t ones = 1; ones <= 12; ++ones) {
            Octets frame = models::chips::test_support::pattern(20, ones);
            frame.insert(frame.end(), ones, 0xFF);
            frames.push_back(frame);
            send_b(1, frame);
            // The ring runs empty when the chip reports the frame sent.
            for (int step = 0; step < 2000 && b1.tx_busy != 0; ++step) {
                pc->kernel().run_for(kernel::kUnitsPerMillisecond / 10);
            }
            ASSERT_EQ(b1.tx_busy, 0);
        }
        run_ms(50);
        EXPECT_EQ(models::chips::test_support::hdlc_frames(peer.b_up[0]), frames);
        on_thread([&] { isdnorva::Phys_Deactivate_Bchannel(context, 1); });
        line->switch_b(models::BChannel::B1, false);
        peer.b_up = {};
    }
}

} // namespace
} // namespace orva::test
