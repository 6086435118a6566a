// The layer-1 task and core: B-channel set-up from the call, the timers T3
// and T4, activation and deactivation as LAPD and TEI management hear
// them, sending through the transmit ring, and the receive slots and the
// hand-off ring under load: no frame corrupted, no event lost.
#include "l1_rig.h"
#include "log_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace isdnorva::testing {
namespace {

// Adds nothing to the rig; the name groups the suite. L1Rig's default argument calls
// explore_config(), so with ORVA_EXPLORE_SEED set every test here runs under an explored schedule,
// each rig with the next seed.
class L1Test : public L1Rig {};

// Byte i is tag + 7 * i, cut to eight bits: frame_of(1, 5) is 1, 8, 15, 22, 29. Frames with
// different tags differ in every byte, and a lost or shifted byte breaks the step of seven, so
// comparing whole frames shows mixing, loss and reordering alike.
Bytes frame_of(u8 tag, std::size_t length) {
    Bytes frame(length);
    for (std::size_t i = 0; i < length; ++i) {
        frame[i] = static_cast<u8>(tag + i * 7);
    }
    return frame;
}

// ---------------------------------------------------------------- B channels

struct BModeCase {
    u16 b1;
    u8 cip;
    // Set in the B1 3 rows alone; the other rows pass 0.
    u16 rate;
    u8 mode;
    u8 bits;
};

TEST(L1BModeTable, ModeAndBitsPerOctetFollowB1CipAndUserRate) {
    // CIP decides the first two rows: B1 0 gives mode 1 with 7 bits for CIP 8, but mode 2 with 8
    // bits for CIP 1. Under B1 3 the rate decides: 4800 takes 1 bit of each octet, 7200 is rounded
    // up to the 2 bits of 9600, 19200 takes 4 and 38400 all 8, while 56000 and 57600 move to mode
    // 1 with 7 bits.
    const BModeCase cases[] = {
        {0, 8, 0, 1, 7},     {0, 1, 0, 2, 8},     {1, 1, 0, 4, 8},     {2, 1, 0, 5, 8},
        {3, 1, 600, 2, 1},   {3, 1, 4800, 2, 1},  {3, 1, 7200, 2, 2},  {3, 1, 9600, 2, 2},
        {3, 1, 19200, 2, 4}, {3, 1, 57600, 1, 7}, {3, 1, 56000, 1, 7}, {3, 1, 38400, 2, 8},
        {4, 1, 0, 4, 8},     {8, 1, 0, 4, 8},     {5, 1, 0, 3, 8},     {9, 1, 0, 2, 8},
    };
    for (const BModeCase& c : cases) {
        SCOPED_TRACE("B1 " + std::to_string(c.b1) + " rate " + std::to_string(c.rate));
        const B_mode_choice choice = L1_b_mode(c.b1, c.cip, c.rate);
        EXPECT_EQ(choice.mode, c.mode);
        EXPECT_EQ(choice.bits_per_octet, c.bits);
    }
    // The limit depends on the B2 protocol in the second argument: a block of 4000 is cut to 2056
    // for 0 and to 264 for 10, and is left whole for 1.
    EXPECT_EQ(L1_block_size(4000, 0), 2056);
    EXPECT_EQ(L1_block_size(4000, 10), 264);
    EXPECT_EQ(L1_block_size(4000, 1), 4000);
    // X.75 and LAPD frames hold a whole block behind their address and control.
    EXPECT_EQ(L1_block_size(128, 2), 132);
    // 1532 grows by four bytes to 1536, still under the ceiling; 2054 comes out at 2056, exactly
    // on it.
    EXPECT_EQ(L1_block_size(1532, 0), 1536);
    EXPECT_EQ(L1_block_size(2054, 8), 2056);
}

struct ChannelOnCase {
    const char* name;
    u16 b1;
    u16 b2;
    u8 codec;
    // The expected fill byte. Zero can stand for "not set" because the test clears idle_fill
    // before each request.
    u8 idle; // 0: not set
    bool detection;
};

TEST_F(L1Test, BChannelOnSetsModeIdleFillAndDetectionFromTheCall) {
    boot();
    const ChannelOnCase cases[] = {
        {"transparent A-law", 1, 1, 0, 0xAB, false},
        {"transparent with codec", 1, 1, 1, 0x7F, false},
        {"HDLC detecting B2", 0, B_PROTOCOL_DETECT, 0, 0, true},
        {"V.110 never detects", 2, B_PROTOCOL_DETECT, 0, 0, false},
    };
    for (const ChannelOnCase& c : cases) {
        SCOPED_TRACE(c.name);
        chip.clear();
        chan_block& block = context->chan_block[1];
        // The block is reused from case to case. Without this the 0x7F of the codec case would
        // still be there when the HDLC case expects zero.
        std::memset(block.idle_fill, 0, sizeof block.idle_fill);
        // A planted count, so that the zero expected below proves that switching the channel on
        // resets the statistics.
        card->statistics.frames_in[1] = 9;
        call_on(1, c.b1, c.b2, 1, c.codec);
        request(L1_REQ_B_ON, 1);
        // CIP 1 is what call_on() was given, and the rate is 0, so the expected mode follows from
        // B1 alone: 4 for B1 1, 2 for B1 0 and 5 for B1 2.
        const u8 mode = L1_b_mode(c.b1, 1, 0).mode;
        EXPECT_EQ(chip, (std::vector<std::string>{"B1 mode " + std::to_string(mode)}));
        EXPECT_EQ(block.active, 1);
        EXPECT_EQ(block.idle_fill[0], c.idle);
        EXPECT_EQ(block.idle_fill[127], c.idle);
        EXPECT_EQ(card->statistics.frames_in[1], 0u);
        // The detection timers leave out the D channel: the one for B channel 1 is at index 0.
        EXPECT_EQ(context->detect_timer[0] != nullptr, c.detection);

        request(L1_REQ_B_OFF, 1);
        EXPECT_EQ(context->detect_timer[0], nullptr);
        EXPECT_EQ(block.active, 0);
        // The mode goes with the call: loopback may follow.
        EXPECT_EQ(block.b_mode, 0);
    }
}

TEST_F(L1Test, BChannelOffReturnsEveryFrameOfTheRingAndTheQueue) {
    boot();
    call_on(2, 0, 0);
    request(L1_REQ_B_ON, 2);
    // request() settles after each frame, so the layer-1 task has put all five into the ring
    // before the checks. Nothing calls transmitted(), so the first frame stays in progress.
    for (u8 i = 0; i < 5; ++i) {
        request(L1_REQ_FRAME, 2, frame_of(i, 40));
    }
    // One frame is being written, the rest wait in the ring.
    EXPECT_EQ(started_frames, (std::vector<u8>{2}));
    // Five frames took places 0 to 4, so the next free place is 5.
    EXPECT_EQ(context->chan_block[2].tx_write, 5);
    request(L1_REQ_B_OFF, 2);
    const KS_queue& ring_queue = context->chan_block[2].tx_queue;
    EXPECT_TRUE(IsListEmpty(&ring_queue.head));
    // Every place must be null, including that of the frame being written: a pointer left behind
    // would refer to a buffer already back in its pool.
    for (KS_buffer* frame : context->chan_block[2].tx_ring) {
        EXPECT_EQ(frame, nullptr);
    }
    EXPECT_EQ(context->chan_block[2].tx_busy, 0);
    ExpectPoolsHome(context.get());
}

TEST_F(L1Test, DetectionExpiryTurnsTheCallTransparent) {
    boot();
    cst* call = call_on(1, 0, B_PROTOCOL_DETECT);
    request(L1_REQ_B_ON, 1);
    chip.clear();
    // The first frame has five seconds to tell the protocol.
    advance_ms(4999);
    EXPECT_EQ(call->plci_part.b2_protocol, B_PROTOCOL_DETECT);
    EXPECT_TRUE(chip.empty());
    advance_ms(1);
    EXPECT_EQ(call->plci_part.b2_protocol, 1);
    EXPECT_EQ(call->plci_part.b3_protocol, 0);
    // The channel is shut down before it is set up again. Mode 2 is the table's answer for B1 0
    // with CIP 1, so the B1 protocol stays as it was and only the layers above change.
    EXPECT_EQ(chip, (std::vector<std::string>{"B1 off", "B1 mode 2"}));
    EXPECT_EQ(context->detect_timer[0], nullptr);
    // The application hears of it twice: the detected protocol (none, code
    // 0x80000024, value 0) and the logical connection the call now has.
    const auto up = to(Interface_routine);
    ASSERT_EQ(up.size(), 2u);
    // The comparison below reads bytes 12 to 19, hence at least 20 bytes.
    ASSERT_GE(up[0].data.size(), 20u);
    EXPECT_EQ(up[0].data[4], 0xFF); // MANUFACTURER
    EXPECT_EQ(up[0].data[5], 0x82); // IND
    // Numbers are stored low byte first: 24 00 00 80 reads as 0x80000024, and the four zero bytes
    // after it are the value.
    EXPECT_EQ(std::memcmp(&up[0].data[12], "\x24\x00\x00\x80\x00\x00\x00\x00", 8), 0);
    ASSERT_GE(up[1].data.size(), 8u);
    EXPECT_EQ(up[1].data[4], 0x82); // CONNECT_B3
    EXPECT_EQ(up[1].data[5], 0x82); // IND
}

// An expiry already on its way when its timer was stopped finds the timer
// no longer current and does nothing: the detection found the protocol
// first, the call left the channel first, or the line came up first.
struct LateExpiry {
    const char* name;
    // Picks both the request that starts the timer and the time the test lets pass.
    bool detection; // the detection timer, else T3
    // Stops the timer and clears its pointer, as the real event would, and makes the change to the
    // call that goes with it. A plain function pointer, so the lambdas in the table may capture
    // nothing.
    void (*meanwhile)(ORVA100_Context* context, cst* call);
};

TEST_F(L1Test, AnExpiryOfATimerStoppedMeanwhileDoesNothing) {
    const LateExpiry cases[] = {
        {"the detection found X.75", true,
         [](ORVA100_Context* c, cst* call) {
             stop_timer(c, c->detect_timer[0]);
             c->detect_timer[0] = nullptr;
             call->plci_part.b2_protocol = 0;
         }},
        {"the call left the channel", true,
         [](ORVA100_Context* c, cst*) {
             stop_timer(c, c->detect_timer[0]);
             c->detect_timer[0] = nullptr;
             c->chan_tab[1].call = nullptr;
         }},
        {"the line came up", false,
         [](ORVA100_Context* c, cst*) {
             stop_timer(c, c->t3_timer);
             c->t3_timer = nullptr;
         }},
    };
    boot();
    for (const LateExpiry& c : cases) {
        SCOPED_TRACE(c.name);
        // Set up afresh in each round, since the first case changes the B2 protocol and the second
        // takes the call off the channel.
        cst* call = call_on(1, 0, B_PROTOCOL_DETECT);
        if (c.detection) {
            request(L1_REQ_B_ON, 1);
        } else {
            activate();
        }
        // Drops what the set-up itself recorded, so that anything found after settle() comes from
        // the late expiry.
        chip.clear();
        posted.clear();
        // The expiry is posted, the worker has not taken it yet.
        kernel.run_for((c.detection ? DETECT_MS : T3_MS) * orva::kernel::kUnitsPerMillisecond);
        in_thread([&] { c.meanwhile(context.get(), call); });
        settle();
        EXPECT_TRUE(chip.empty());
        EXPECT_TRUE(posted.empty());
        EXPECT_EQ(context->t3_expired, 0);
        EXPECT_NE(call->plci_part.b2_protocol, 1) << "switched to transparent";
        // Puts a call back on the channel, which the second case left without one, so that
        // switching off starts from the same state in every round.
        call_on(1, 0, 0);
        request(L1_REQ_B_OFF, 1);
    }
    ExpectPoolsHome(context.get());
}

// ---------------------------------------------------------------- T3 and T4

struct T3Case {
    u8 state;
    // Whether the chip is told to deactivate. The reports to LAPD and TEI management are expected
    // in every case, even in F7.
    bool chip_deactivated;
};

TEST_F(L1Test, T3ExpiryReportsLayer1InactiveAndDeactivatesOnlyAnUnfinishedActivation) {
    boot();
    activate();
    // The line is not up yet when Phys_Activate returns; the request has merely gone to the chip
    // and started T3.
    EXPECT_FALSE(activated);
    EXPECT_EQ(chip, (std::vector<std::string>{"activate"}));
    ASSERT_NE(context->t3_timer, nullptr);
    const T3Case cases[] = {{L1_STATE_F4, true},
                            {L1_STATE_F6, true},
                            {L1_STATE_F7, false},
                            {L1_STATE_F8, true}};
    for (const T3Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        // Activation is requested from F3, and the state under test is set afterwards, so that T3
        // is running whatever that state is. In the first round T3 already runs from the request
        // above, but no time has passed since, so 15 s still holds.
        context->l1_state = L1_STATE_F3;
        activate();
        context->l1_state = c.state;
        chip.clear();
        posted.clear();
        // T3 is 15 s.
        advance_ms(14999);
        EXPECT_NE(context->t3_timer, nullptr);
        EXPECT_TRUE(to(L2_routine, PH_DEACTIVATE_IND).empty());
        advance_ms(1);
        EXPECT_EQ(context->t3_timer, nullptr);
        EXPECT_EQ(context->t3_expired, 1);
        EXPECT_EQ(to(L2_routine, PH_DEACTIVATE_IND).size(), 1u);
        EXPECT_EQ(to(L2m_routine, L2M_PH_DEACTIVATE).size(), 1u);
        // In F7 the activation has succeeded, so the chip must be left alone; in the other three
        // states it is still unfinished and is taken back.
        EXPECT_EQ(chip, c.chip_deactivated ? std::vector<std::string>{"deactivate"}
                                           : std::vector<std::string>{});
    }
}

TEST_F(L1Test, ActivationIndicationStopsT3AndTellsLapdAndTeiManagement) {
    boot();
    activate();
    context->l1_state = L1_STATE_F7;
    primitive(0, L1_ACTIVATE_IND);
    settle();
    EXPECT_EQ(context->t3_timer, nullptr);
    EXPECT_EQ(context->chan_tab[0].state, 2);
    EXPECT_EQ(card->channel_state & 1, 1);
    EXPECT_EQ(to(L2_routine, PH_ACTIVATE_IND).size(), 1u);
    EXPECT_EQ(to(L2m_routine, L2M_PH_ACTIVATE).size(), 1u);
    // Lets the whole of T3 pass: a timer that was forgotten rather than stopped would report a
    // deactivation here.
    advance_ms(T3_MS);
    EXPECT_TRUE(to(L2_routine, PH_DEACTIVATE_IND).empty());

    // primitive() posts the event and nothing more, so the test sets the state that goes with it.
    context->l1_state = L1_STATE_F3;
    primitive(0, L1_DEACTIVATE_IND);
    settle();
    EXPECT_EQ(context->chan_tab[0].state, 0);
    EXPECT_EQ(card->channel_state & 1, 0);
    EXPECT_EQ(to(L2_routine, PH_DEACTIVATE_IND).size(), 1u);
}

struct T4Case {
    u8 state_at_expiry;
    bool deactivation;
};

TEST_F(L1Test, T4ExpiryDeactivatesOnlyALineStillInF3) {
    const T4Case cases[] = {{L1_STATE_F3, true}, {L1_STATE_F6, false}};
    boot();
    for (const T4Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state_at_expiry));
        context->l1_state = L1_STATE_F8;
        // Set by hand as the chip's side would; the expiry has to clear it again, also when the
        // line has left F3.
        context->t4_running = 1;
        primitive(0, L1_T4_START);
        settle();
        ASSERT_NE(context->t4_timer, nullptr);
        context->l1_state = c.state_at_expiry;
        // Cleared after the timer has started, so that the counts below belong to the expiry
        // alone.
        posted.clear();
        chip.clear();
        advance_ms(T4_MS);
        EXPECT_EQ(context->t4_timer, nullptr);
        EXPECT_EQ(context->t4_running, 0);
        EXPECT_EQ(to(L2_routine, PH_DEACTIVATE_IND).size(), c.deactivation ? 1u : 0u);
        EXPECT_EQ(chip, c.deactivation ? std::vector<std::string>{"deactivate"}
                                       : std::vector<std::string>{});
    }
    // The line came back in time: T4 stops and nothing is reported.
    context->l1_state = L1_STATE_F8;
    primitive(0, L1_T4_START);
    settle();
    primitive(0, L1_T4_STOP);
    settle();
    posted.clear();
    advance_ms(T4_MS);
    EXPECT_EQ(context->t4_timer, nullptr);
    EXPECT_TRUE(posted.empty());
}

TEST_F(L1Test, ActivationRequestWithT4RunningStopsT4BeforeStartingT3) {
    boot();
    context->l1_state = L1_STATE_F8;
    context->t4_running = 1;
    primitive(0, L1_T4_START);
    settle();
    // F3 is the state in which an expiring T4 would report a deactivation, so a T4 left running
    // could not go unnoticed below.
    context->l1_state = L1_STATE_F3;
    activate();
    EXPECT_EQ(context->t4_timer, nullptr);
    EXPECT_EQ(context->t4_running, 0);
    EXPECT_NE(context->t3_timer, nullptr);
    posted.clear();
    advance_ms(T4_MS);
    EXPECT_TRUE(to(L2_routine, PH_DEACTIVATE_IND).empty());
}

// ---------------------------------------------------------------- D channel

TEST_F(L1Test, DFramesGoThroughTheRingOnlyWhileLayer1IsActive) {
    boot();
    // Sent before the line is up: it must be dropped, not kept for later. The count of three
    // frames sent at the end proves it, as a kept frame would make four.
    request(L1_REQ_FRAME, 0, frame_of(1, 5));
    EXPECT_TRUE(started_frames.empty());
    context->l1_state = L1_STATE_F7;
    primitive(0, L1_ACTIVATE_IND);
    settle();
    for (u8 i = 0; i < 3; ++i) {
        request(L1_REQ_FRAME, 0, frame_of(i, 5));
    }
    // The first frame starts at once through the chip table; the other two wait until a
    // transmission ends.
    EXPECT_EQ(started_frames, (std::vector<u8>{0}));
    transmitted(0);
    transmitted(0);
    transmitted(0);
    settle();
    // The first entry comes from the chip table, the next two from transmitted(), which records a
    // channel when Tx_Frame_End hands back a following frame. The third call finds none and adds
    // nothing.
    EXPECT_EQ(started_frames, (std::vector<u8>{0, 0, 0}));
    EXPECT_EQ(card->statistics.frames_out[0], 3u);
    EXPECT_EQ(context->chan_block[0].tx_busy, 0);
    ExpectPoolsHome(context.get());
}

// ---------------------------------------------------------------- receive and hand-off

TEST_F(L1Test, ReceivedFramesReachLapdIntactInOrderAndTheSlotsAreRefilled) {
    boot();
    std::vector<Bytes> frames;
    for (u8 i = 0; i < 25; ++i) {
        // Lengths run from 3 to 243 bytes, so a slot that kept an old length would show.
        frames.push_back(frame_of(i, 3 + i * 10));
        receive(0, frames.back());
        // At most four frames wait at a time, well within the ten slots, while 25 frames go round
        // the ring more than twice and so reuse refilled slots.
        if (i % 4 == 3) {
            settle();
        }
    }
    settle();
    const auto up = to(L2_routine, PH_DATA_IND);
    ASSERT_EQ(up.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(up[i].data, frames[i]) << "frame " << i;
    }
    for (const KS_buffer& slot : context->chan_block[0].rx_ring) {
        EXPECT_NE(slot_buffer(&slot), nullptr);
        EXPECT_EQ(slot.task_event, 0);
    }
}

TEST_F(L1Test, AnEleventhFrameBeforeTheDpcFindsNoSlotAndTheTenAreKept) {
    boot();
    // receive() just queues a step and nothing settles in between, so the interrupt routine runs
    // the steps back to back. The last frame finds no slot, Rx_Store fails and the step discards
    // it.
    for (u8 i = 0; i < 11; ++i) {
        receive(0, frame_of(i, 20));
    }
    settle();
    const auto up = to(L2_routine, PH_DATA_IND);
    ASSERT_EQ(up.size(), 10u);
    for (u8 i = 0; i < 10; ++i) {
        EXPECT_EQ(up[i].data, frame_of(i, 20));
    }
    // The discarded frame must not leave the receiver stuck: once the DPC has given slots back,
    // the next frame is taken.
    receive(0, frame_of(50, 20));
    settle();
    ASSERT_EQ(to(L2_routine, PH_DATA_IND).size(), 11u);
    EXPECT_EQ(to(L2_routine, PH_DATA_IND).back().data, frame_of(50, 20));
}

TEST_F(L1Test, APrimitiveWhileAFrameIsReceivedOrWaitingCorruptsNoFrame) {
    boot();
    const Bytes first = frame_of(1, 30);
    const Bytes second = frame_of(2, 30);
    on_interrupt([&](u8* flag) {
        chan_block* d = &context->chan_block[0];
        // A frame waits for delivery, the next is half received.
        Check_Rx_Buffer(d, flag);
        ASSERT_TRUE(Rx_Store(d, first.data(), 30));
        Rx_Frame_End(d, flag);
        Check_Rx_Buffer(d, flag);
        ASSERT_TRUE(Rx_Store(d, second.data(), 15));
        // Twelve is more than the ring can take: of ten slots one holds the waiting frame and one
        // the half-received one, so at least four primitives have to wait elsewhere. None may land
        // in either of those two slots.
        for (int i = 0; i < 12; ++i) {
            PhPrimitive(d, L1_SEND_NEXT, flag);
        }
        ASSERT_TRUE(Rx_Store(d, second.data() + 15, 15));
        Rx_Frame_End(d, flag);
    });
    settle();
    const auto up = to(L2_routine, PH_DATA_IND);
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].data, first);
    EXPECT_EQ(up[1].data, second);
}

// The walk for a receive slot stops at a frame still waiting for the
// task, and passes over a slot that carries a primitive.
TEST_F(L1Test, AWaitingFrameEndsTheReceiveSlotWalk) {
    boot();
    on_interrupt([&](u8* flag) {
        chan_block* d = &context->chan_block[0];
        // Starts with no slot in hand, so that Check_Rx_Buffer has to look for one from rx_next
        // on.
        d->rx_pointer = nullptr;
        d->rx_next = 3;
        d->rx_ring[3].task_event = L1_RX_FRAME;
        Check_Rx_Buffer(d, flag);
        EXPECT_EQ(d->rx_pointer, nullptr);
        // The walk has not moved on. Going past a waiting frame would put newer frames behind it
        // out of order.
        EXPECT_EQ(d->rx_next, 3);
        d->rx_ring[3].task_event = L1_SEND_NEXT;
        Check_Rx_Buffer(d, flag);
        EXPECT_NE(d->rx_pointer, nullptr);
        // Slot 3 is passed over, slot 4 is taken, and the next search begins at 5.
        EXPECT_EQ(d->rx_current, 4);
        EXPECT_EQ(d->rx_next, 5);
        // The mark was planted without posting anything for the slot, so it is taken back by hand.
        d->rx_ring[3].task_event = 0;
    });
}

TEST_F(L1Test, AnEventWhileEverySlotIsBusyIsDeliveredOnceASlotIsFree) {
    boot();
    for (u8 i = 0; i < 10; ++i) {
        receive(0, frame_of(i, 8));
    }
    context->l1_state = L1_STATE_F7;
    primitive(0, L1_ACTIVATE_IND);
    context->l1_state = L1_STATE_F8;
    context->t4_running = 1;
    primitive(0, L1_T4_START);
    settle();
    EXPECT_EQ(to(L2_routine, PH_DATA_IND).size(), 10u);
    EXPECT_EQ(to(L2_routine, PH_ACTIVATE_IND).size(), 1u);
    EXPECT_NE(context->t4_timer, nullptr);
}

TEST_F(L1Test, AFullHandOffRingLosesNoFrameEitherWay) {
    boot();
    call_on(1, 0, 0);
    call_on(2, 0, 0);
    context->l1_state = L1_STATE_F7;
    primitive(0, L1_ACTIVATE_IND);
    request(L1_REQ_B_ON, 1);
    request(L1_REQ_B_ON, 2);
    // Ten frames in each transmit ring, the first of each being written.
    for (u8 channel = 0; channel < CHANNELS; ++channel) {
        // D frames are accepted because the line was reported active above; the B channels are
        // open for their calls.
        for (u8 i = 0; i < TX_RING_SLOTS; ++i) {
            request(L1_REQ_FRAME, channel, frame_of(i, 10));
        }
    }
    posted.clear();
    // One interrupt ends thirty transmissions and fills every receive
    // slot it can: more than the fifty entries of the ring.
    std::vector<Bytes> received[CHANNELS];
    std::size_t entries = 0;
    on_interrupt([&](u8* flag) {
        for (u8 channel = 0; channel < CHANNELS; ++channel) {
            chan_block* block = &context->chan_block[channel];
            // Each call ends one frame and goes on to the next in the ring, so the loop runs until
            // the channel has nothing left to send.
            while (block->tx_busy != 0) {
                Tx_Frame_End(block, flag);
                ++entries;
            }
            for (u8 i = 0; i < RX_SLOTS; ++i) {
                // Tags are 0, 20 and 40 plus the slot number, so no two frames are alike and one
                // delivered on the wrong channel would be noticed.
                const Bytes frame = frame_of(static_cast<u8>(channel * 20 + i), 12);
                Check_Rx_Buffer(block, flag);
                // Frames that found no slot are left out of the expectation: the promise covers
                // those that were stored.
                if (Rx_Store(block, frame.data(), 12)) {
                    Rx_Frame_End(block, flag);
                    received[channel].push_back(frame);
                    ++entries;
                }
            }
        }
    });
    settle();
    for (u8 channel = 0; channel < CHANNELS; ++channel) {
        SCOPED_TRACE(static_cast<int>(channel));
        std::vector<Bytes> up;
        for (const Posted& p : to(L2_routine, PH_DATA_IND)) {
            if (p.channel == channel) {
                up.push_back(p.data);
            }
        }
        EXPECT_EQ(up, received[channel]);
        EXPECT_EQ(card->statistics.frames_out[channel], TX_RING_SLOTS);
    }
    // Guards the test itself: with fewer entries the ring would not have overflowed and the checks
    // above would prove little.
    EXPECT_GT(entries, std::size_t{ISR_RING_SLOTS});
    EXPECT_TRUE(IsListEmpty(&context->isr_overflow));
    ExpectPoolsHome(context.get());
}

TEST_F(L1Test, AFrameForAChannelNoCallHoldsIsDroppedAndTheSlotKeepsItsBuffer) {
    boot();
    // Kept to compare the pointer afterwards: the dropped frame's buffer must stay in its slot,
    // neither freed nor swapped for another.
    KS_buffer* held = slot_buffer(&context->chan_block[1].rx_ring[1]);
    receive(1, frame_of(3, 16));
    settle();
    EXPECT_TRUE(to(L2_routine).empty());
    EXPECT_TRUE(to(NCCI_routine).empty());
    EXPECT_EQ(slot_buffer(&context->chan_block[1].rx_ring[1]), held);
    ExpectPoolsHome(context.get());
}

TEST_F(L1Test, ReceivedBFramesGoToTheLayerOfTheCallsProtocols) {
    boot();
    struct Route {
        u16 b1;
        u16 b2;
        TaskRoutine to;
    };
    // With B1 0 the B2 protocol decides. The row 2/0 shows that B1 comes first: B2 0 would lead to
    // LAPD, but under B1 2 the frame goes to the NCCI layer.
    const Route routes[] = {{1, 1, NCCI_routine}, {2, 0, NCCI_routine},
                            {0, 0, L2_routine},   {0, 2, L2_routine},
                            {0, 8, L2_routine},   {0, 9, L2_routine},
                            {0, 10, L2_routine},  {0, 11, L2_routine},
                            {0, 12, L2_routine},  {0, B_PROTOCOL_DETECT, L2_routine},
                            {0, 1, NCCI_routine}, {0, 3, NCCI_routine},
                            {0, 7, NCCI_routine}};
    for (const Route& r : routes) {
        SCOPED_TRACE(std::to_string(r.b1) + "/" + std::to_string(r.b2));
        // The call is replaced without switching the channel off and on, so the route has to be
        // taken from the call as each frame is handed over.
        cst* call = call_on(1, r.b1, r.b2);
        posted.clear();
        receive(1, frame_of(9, 33));
        settle();
        ASSERT_EQ(to(r.to, PH_DATA_IND).size(), 1u);
        EXPECT_EQ(to(r.to, PH_DATA_IND)[0].call, call);
        EXPECT_EQ(to(r.to, PH_DATA_IND)[0].data, frame_of(9, 33));
    }
}

// ---------------------------------------------------------------- stop

TEST_F(L1Test, StopEmptiesTheRingsAndStopsEveryLayer1Timer) {
    boot();
    call_on(1, 0, B_PROTOCOL_DETECT);
    request(L1_REQ_B_ON, 1);
    activate();
    context->l1_state = L1_STATE_F7;
    context->chan_block[0].active = 1;
    // Even numbers go to the D channel and odd ones to B channel 1, six frames each, so both rings
    // hold a frame in progress and others waiting.
    for (u8 i = 0; i < 12; ++i) {
        request(L1_REQ_FRAME, i % 2 == 0 ? 0 : 1, frame_of(i, 10));
    }
    primitive(0, L1_T4_START);
    settle();
    // The chip parks a frame received and one sent; the DPC has not run.
    in_thread([&] {
        Sync_Run(
            context.get(),
            [](PVOID argument) -> BOOLEAN {
                auto* c = static_cast<ORVA100_Context*>(argument);
                chan_block* d = &c->chan_block[0];
                // The flag is dropped and no DPC is requested, which leaves both entries in the
                // hand-off ring for L1_Release to find.
                u8 flag = 0;
                const u8 bytes[4] = {1, 2, 3, 4};
                Check_Rx_Buffer(d, &flag);
                Rx_Store(d, bytes, sizeof bytes);
                Rx_Frame_End(d, &flag);
                Tx_Frame_End(d, &flag);
                return TRUE;
            },
            context.get());
    });
    EXPECT_NE(context->isr_ring[context->isr_ring_read], nullptr);
    in_thread([&] { L1_Release(context.get()); });
    EXPECT_EQ(context->t3_timer, nullptr);
    EXPECT_EQ(context->t4_timer, nullptr);
    EXPECT_EQ(context->detect_timer[0], nullptr);
    ExpectPoolsHome(context.get());
    // Restarted, the channel sends again.
    started_frames.clear();
    // The release took the receive buffers away, so the channel is given new ones before use. That
    // the next frame starts at once shows that the busy mark was cleared too.
    in_thread([&] { Init_Buffer_Index(context.get(), 0); });
    context->chan_block[0].active = 1;
    request(L1_REQ_FRAME, 0, frame_of(1, 10));
    EXPECT_EQ(started_frames, (std::vector<u8>{0}));
}

TEST_F(L1Test, LoopbackAndAnalogEventsReachTheChipAndTheApplication) {
    boot();
    in_thread([&] { L1_Loopback(context.get(), 1); });
    settle();
    in_thread([&] { L1_Loopback(context.get(), 0); });
    settle();
    EXPECT_EQ(chip, (std::vector<std::string>{"loopback on", "loopback off"}));
    primitive(0, L1_POTS_OFF_HOOK);
    settle();
    EXPECT_EQ(to(Interface_routine).size(), 1u);
    EXPECT_EQ(L1_dtmf_tone('#'), 15);
    EXPECT_EQ(L1_dtmf_tone('C'), 12);
    // A character that is no DTMF digit gives -1, which cannot be mistaken for a tone number.
    EXPECT_EQ(L1_dtmf_tone('x'), -1);
}

// ---------------------------------------------------------------- the driver log

// The chip's side notes each state change and each indication the state
// leaves alone; the worker writes them to the driver log, and the task
// tells of every event it leaves alone.
TEST_F(L1Test, StateChangesAndEventsLeftAloneReachTheDriverLog) {
    trace_states();
    boot();
    on_interrupt([this](u8* flag) {
        L1_New_State(context.get(), L1_STATE_F7, flag);
        L1_Unhandled_Indication(context.get(), 0x30, flag);
        // The state is already F7, so this adds no line: the expected log has a single transition.
        L1_New_State(context.get(), L1_STATE_F7, flag);
    });
    settle();
    // The rig has no worker thread, so the test writes the notes out itself, before the request
    // below, to keep the lines in the expected order.
    in_thread([&] { L1_Log_Notes(context.get()); });
    request(9, 0);
    // The task's own lines (level 0) tell of a DTMF digit.
    capi->log_options[card->instance] |= orva::text_level_option(0);
    // The digit is followed by two 16-bit numbers, low byte first: 100, 0 is a tone of 100 ms and
    // 40, 0 a gap of 40 ms.
    request(L1_REQ_DTMF, 2, {'#', 100, 0, 40, 0});
    std::vector<std::string> texts;
    for (const auto& record : orva::test::queued_log_records(capi->log)) {
        texts.push_back(orva::test::log_text(record));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"L1: F3_DEACTIVATED -> F7_ACTIVATED",
                                               "L1: C/I 0x30 not handled in F7_ACTIVATED",
                                               "L1: 0x0009 not handled in F7_ACTIVATED",
                                               "L1: DTMF '#' tone 15, 100 ms, gap 40 ms"}));
}

} // namespace
} // namespace isdnorva::testing
