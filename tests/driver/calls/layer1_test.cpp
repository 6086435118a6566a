// Layer 1 of two boards through their chips and the stack above them:
// activated by the call from either end, deactivated by the network, a
// loss of signal in the middle of a call, a call placed soon after the
// network deactivated the line, and the interrupt hand-off kept busy while
// the processor is held.
#include "call_machine.h"

#include "capi_message.h"
#include "families.h"
#include "ks_buffer.h"
#include "l1core.h"
#include "orva/models/chips/hfc.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orva::test {
namespace {

using namespace isdnorva;

struct Pair {
    const char* name;
    BoardKind alpha, beta;
    const char* line_kind;
};

void PrintTo(const Pair& p, std::ostream* os) {
    *os << p.name;
}

const Pair kPairs[] = {
    {"Ipac", kIpac, kIpac, "bus"},         {"IsacHscxAndIpac", kIsacHscx, kIpac, "bus"},
    {"IccOverU", kIccHscx, kIccHscx, "u"}, {"W6692", kIpac, kW6692, "bus"},
    {"HfcPci", kW6692, kHfcPci, "bus"},    {"PortHfc", kHfcPci, kPortHfc, "bus"},
};

class Layer1 : public CallMachine, public ::testing::WithParamInterface<Pair> {};

// The caller's line comes up from the terminal's end, the called line
// from the network's; after the network deactivates the called line, the
// next call comes up from that board's own end.
TEST_P(Layer1, ComesUpFromEitherEndAndGoesDown) {
    const Pair& p = GetParam();
    boot_pair(p.alpha, p.beta, p.line_kind);
    EXPECT_EQ(context(0)->l1_state, 3);
    EXPECT_EQ(context(1)->l1_state, 3);
    ASSERT_TRUE(call(alpha, beta, b_protocol(1, 1, 0)));
    EXPECT_EQ(context(0)->l1_state, 7);
    EXPECT_EQ(context(1)->l1_state, 7);
    clear(alpha);
    ASSERT_EQ(beta.plci, 0u);

    // The network takes the idle line down; once T4 has run out, layer 1
    // counts as deactivated, and the network's data link is gone.
    line(1)->deactivate_from_network();
    run_ms(1000);
    EXPECT_EQ(context(1)->l1_state, 3);
    EXPECT_EQ(context(1)->chan_block[0].active, 0);
    ASSERT_TRUE(call(beta, alpha, b_protocol(0, 1, 0)));
    EXPECT_EQ(context(1)->l1_state, 7);
    expect_data_both_ways(beta, alpha, true, 7);
    clear(beta);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 2u);
}

// A short loss costs only what was on the wire; a long one takes layer 1
// down, and it comes back with the signal: the call carries data again.
TEST_P(Layer1, RecoversFromALossOfSignal) {
    const Pair& p = GetParam();
    boot_pair(p.alpha, p.beta, p.line_kind);
    ASSERT_TRUE(call(alpha, beta, b_protocol(1, 1, 0)));
    for (const std::int64_t loss_ms : {40, 300}) {
        SCOPED_TRACE(loss_ms);
        const std::uint32_t ncci = beta.ncci;
        line(1)->lose_signal(loss_ms * kernel::kUnitsPerMillisecond);
        // Lost framing first (F8); beyond the line's tolerance of 100 ms
        // the line deactivates (F3).
        bool deactivated = false;
        for (std::int64_t at = 0; at < loss_ms; at += 10) {
            run_ms(10);
            deactivated = deactivated || context(1)->l1_state == 3;
        }
        EXPECT_EQ(deactivated, loss_ms > 100);
        run_ms(1000);
        EXPECT_EQ(context(1)->l1_state, 7);
        ASSERT_EQ(beta.ncci, ncci);
        expect_data_both_ways(alpha, beta, false, static_cast<std::uint8_t>(loss_ms));
    }
    clear(beta);
    EXPECT_EQ(alpha.plci, 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, Layer1, ::testing::ValuesIn(kPairs),
                         [](const auto& info) { return std::string(info.param.name); });

// The HFC-S PCI function is reset in D3: back in D0 its window's address
// and bus mastering are gone until the driver sets them again. A call
// before the sleep and one after it carry data both ways.
TEST_F(CallMachine, HfcPciCallsAgainAfterASleepInD3) {
    boot_pair(kIpac, kHfcPci);
    ASSERT_TRUE(call(alpha, beta, b_protocol(0, 1, 0)));
    expect_data_both_ways(alpha, beta, true, 3);
    clear(alpha);
    auto* hfc = dynamic_cast<models::chips::hfc::HfcPciBoard*>(board(1));
    ASSERT_NE(hfc, nullptr);
    const std::uint32_t window = hfc->window();
    ASSERT_NE(window, 0u);

    ASSERT_EQ(pc->power().sleep(PowerSystemSleeping3).status, STATUS_SUCCESS);
    ASSERT_EQ(pc->power().wake(), STATUS_SUCCESS);
    run_ms(200);
    EXPECT_EQ(hfc->window(), window);
    EXPECT_TRUE(hfc->bus_master());

    ASSERT_TRUE(call(beta, alpha, b_protocol(0, 1, 0)));
    EXPECT_EQ(context(1)->l1_state, 7);
    expect_data_both_ways(beta, alpha, true, 9);
    clear(beta);
    EXPECT_EQ(alpha.plci, 0u);
}

class PowerUpDuringACall : public CallMachine, public ::testing::WithParamInterface<Pair> {};

// The adapter is powered up while a call holds a B channel (its device
// came back to D0 without a query that the call would have refused): the
// chip is set up afresh with the call's B channel, and data flows both
// ways again.
TEST_P(PowerUpDuringACall, KeepsTheCallsBChannel) {
    const Pair& p = GetParam();
    boot_pair(p.alpha, p.beta, p.line_kind);
    ASSERT_TRUE(call(alpha, beta, b_protocol(0, 1, 0)));
    on_thread([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ORVA100_PowerIrpComplete(context(1));
        KeLowerIrql(old);
    });
    run_ms(1000);
    EXPECT_EQ(context(1)->l1_state, 7);
    expect_data_both_ways(alpha, beta, true, 4);
    clear(alpha);
}

const Pair kPowerUps[] = {
    {"HfcPci", kIpac, kHfcPci, "bus"},
    {"PortHfc", kIpac, kPortHfc, "bus"},
    {"Ipac", kIpac, kIpac, "bus"},
};

INSTANTIATE_TEST_SUITE_P(Boards, PowerUpDuringACall, ::testing::ValuesIn(kPowerUps),
                         [](const auto& info) { return std::string(info.param.name); });

struct Redial {
    const char* name;
    BoardKind kind; // beta's, the board whose line the network takes down
    std::int64_t after_ms;
    // The SETUP goes out at once on the returning line; placed as the line
    // goes, it is caught on it and sent again once T4 has told LAPD.
    std::int64_t within_ms;
};

void PrintTo(const Redial& r, std::ostream* os) {
    *os << r.name;
}

const Redial kRedials[] = {
    {"IpacAtOnce", kIpac, 0, 700},
    {"IpacAfter100ms", kIpac, 100, 100},
    {"IpacAfter500ms", kIpac, 500, 100},
    {"IpacAfter600ms", kIpac, 600, 100},
    {"IsacHscxAtOnce", kIsacHscx, 0, 700},
    {"IsacHscxAfter100ms", kIsacHscx, 100, 100},
    {"IsacHscxAfter500ms", kIsacHscx, 500, 100},
    {"IsacHscxAfter600ms", kIsacHscx, 600, 100},
};

class CallAfterDeactivation : public CallMachine, public ::testing::WithParamInterface<Redial> {};

// A call placed soon after the network took the idle line down, while T4
// still runs or after it ran out: the stack takes the line as down, asks
// for it again and sends the SETUP on the returning line without waiting
// for a retransmission.
TEST_P(CallAfterDeactivation, GoesOutOnTheReturningLine) {
    const Redial& r = GetParam();
    boot_pair(kIpac, r.kind);
    ASSERT_TRUE(call(alpha, beta, b_protocol(0, 1, 0)));
    clear(alpha);
    line(1)->deactivate_from_network();
    run_ms(r.after_ms);

    alpha.answer_with = b_protocol(0, 1, 0);
    const std::size_t active = beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND);
    ASSERT_EQ(rig->connect(beta, "11", b_protocol(0, 1, 0)), 0);
    std::int64_t waited = 0;
    while (beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND) == active && waited < 5000) {
        run_ms(10);
        waited += 10;
    }
    ASSERT_EQ(beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND), active + 1);
    // Well inside LAPD's retransmission time of 1 s.
    EXPECT_LE(waited, r.within_ms) << "connected after " << waited << " ms";
    EXPECT_EQ(context(1)->l1_state, 7);
    EXPECT_EQ(send(beta, CAPI_CONNECT_B3, CAPI_REQ, beta.plci, {0}), 0);
    run_ms(100);
    ASSERT_NE(beta.ncci, 0u);
    expect_data_both_ways(beta, alpha, true, 5);
    clear(beta);
    EXPECT_EQ(alpha.plci, 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, CallAfterDeactivation, ::testing::ValuesIn(kRedials),
                         [](const auto& info) { return std::string(info.param.name); });

struct HandOffCase {
    const char* name;
    BoardKind kind; // beta's
    const char* line_kind;
    // Under schedule exploration with this seed, whatever the run says (0:
    // as the run says).
    std::uint64_t seed = 0;
};

void PrintTo(const HandOffCase& c, std::ostream* os) {
    *os << c.name;
}

const HandOffCase kHandOffs[] = {
    {"Ipac", kIpac, "bus"},
    {"IsacHscx", kIsacHscx, "bus"},
    {"IccOverU", kIccHscx, "u"},
    // Schedules in which the frames once crossed before the hold began.
    {"IpacExploredSeed2", kIpac, "bus", 2},
    {"IsacHscxExploredSeed2", kIsacHscx, "bus", 2},
    {"IccOverUExploredSeed6", kIccHscx, "u", 6},
    {"IpacExploredSeed6", kIpac, "bus", 6},
};

// Frames handed back as sent that fill the hand-off ring when the burst
// comes: everything the burst hands over waits behind the ring.
constexpr int kParked = ISR_RING_SLOTS;

struct Parking {
    ORVA100_Context* context;
    KS_buffer* frames[kParked];
};

BOOLEAN park_sent_frames(PVOID argument) {
    auto* parking = static_cast<Parking*>(argument);
    u8 flag = 0;
    for (KS_buffer* frame : parking->frames) {
        frame->task_event = L1_TX_DONE;
        frame->address.channel = 0;
        frame->length = 0;
        frame->dpc_routine = nullptr;
        Park_Handoff(parking->context, frame, &flag);
    }
    Request_Dpc(parking->context, flag);
    return TRUE;
}

// Entries waiting for the deferred procedure call: in the ring and behind it.
std::size_t waiting(const ORVA100_Context* context) {
    std::size_t n = 0;
    for (const KS_buffer* entry : context->isr_ring) {
        n += entry != nullptr ? 1 : 0;
    }
    for (const LIST_ENTRY* at = context->isr_overflow.Flink; at != &context->isr_overflow;
         at = at->Flink) {
        ++n;
    }
    return n;
}

// Frames each way: more line time than the processor may run on before the
// hold begins, fewer than the transmit ring and the receive slots take.
constexpr std::uint16_t kBurst = 6;

class HandOff : public CallMachine, public ::testing::WithParamInterface<HandOffCase> {};

// Another driver holds the processor at dispatch level for 400 ms during a
// call: the board's interrupts are served, but neither its deferred
// procedure call nor its worker runs. Frames arrive and go out on the B
// channel, the line loses its signal and comes back; with what the ring
// held already, more is handed over than the ring takes. Once the
// processor is free every entry reaches the worker in order: the frames
// arrive whole, every sent frame comes back to its pool, layer 1 is up and
// the call carries data as before.
TEST_P(HandOff, ABurstWhileTheProcessorIsHeldLosesNothing) {
    const HandOffCase& c = GetParam();
    if (c.seed != 0) {
        explore_with(c.seed);
    }
    boot_pair(kIpac, c.kind, c.line_kind);
    ASSERT_TRUE(call(alpha, beta, b_protocol(0, 1, 0)));
    ORVA100_Context* held = context(1);
    const u16 pool_free = held->pool_free[POOL_D];
    const std::size_t alpha_frames = alpha.frames.size();
    const std::size_t beta_frames = beta.frames.size();
    // The B-channel frames a board's chip has taken: in its transmit rings,
    // or sent.
    const auto sent = [&](int board) {
        const ChannelStatistics& statistics = context(board)->card->statistics;
        return statistics.frames_out[1] + statistics.frames_out[2];
    };
    const std::uint64_t sent_before[2] = {sent(0), sent(1)};
    const auto handed = [&](int board) {
        std::uint64_t n = sent(board) - sent_before[board];
        for (int channel = 1; channel <= 2; ++channel) {
            for (const KS_buffer* frame : context(board)->chan_block[channel].tx_ring) {
                n += frame != nullptr ? 1 : 0;
            }
        }
        return n;
    };
    std::vector<Bytes> to_alpha, to_beta;
    std::size_t peak = 0;
    std::uint64_t frames_in = 0;
    rig->batch([&] {
        for (std::uint16_t i = 0; i < kBurst; ++i) {
            to_beta.push_back(pattern(240, static_cast<u8>(10 + i)));
            to_alpha.push_back(pattern(200, static_cast<u8>(20 + i)));
            EXPECT_EQ(send_data(alpha, to_beta.back(), i), 0);
            EXPECT_EQ(send_data(beta, to_alpha.back(), i), 0);
        }
        // Held as soon as both chips have the whole burst.
        for (int ms = 0; ms < 200 && (handed(0) < kBurst || handed(1) < kBurst); ++ms) {
            LARGE_INTEGER pause{.QuadPart = -10000};
            KeDelayExecutionThread(KernelMode, FALSE, &pause);
        }
        Parking parking{held, {}};
        for (KS_buffer*& frame : parking.frames) {
            frame = allocate_buffer(held, POOL_D);
            ASSERT_NE(frame, nullptr);
        }
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        Sync_Run(held, park_sent_frames, &parking);
        const std::uint64_t before = held->card->statistics.frames_in[1];
        for (int ms = 0; ms < 400; ++ms) {
            if (ms == 250) {
                line(1)->lose_signal(20 * kernel::kUnitsPerMillisecond);
            }
            KeStallExecutionProcessor(1000);
            peak = std::max(peak, waiting(held));
        }
        frames_in = held->card->statistics.frames_in[1] - before;
        KeLowerIrql(irql);
    });
    // The ring was full; frames from the line were taken into receive slots
    // meanwhile and waited behind it.
    EXPECT_GT(peak, std::size_t{ISR_RING_SLOTS});
    EXPECT_GT(frames_in, 0u);

    run_ms(200);
    EXPECT_EQ(waiting(held), 0u);
    EXPECT_EQ(held->dpc_queued, 0);
    ASSERT_EQ(beta.frames.size(), beta_frames + to_beta.size());
    ASSERT_EQ(alpha.frames.size(), alpha_frames + to_alpha.size());
    for (std::size_t i = 0; i < to_beta.size(); ++i) {
        EXPECT_EQ(beta.frames[beta_frames + i], to_beta[i]);
        EXPECT_EQ(alpha.frames[alpha_frames + i], to_alpha[i]);
    }
    EXPECT_EQ(held->pool_free[POOL_D], pool_free);
    EXPECT_EQ(held->l1_state, 7);
    expect_data_both_ways(alpha, beta, true, 11);
    clear(alpha);
    EXPECT_EQ(beta.plci, 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, HandOff, ::testing::ValuesIn(kHandOffs),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orva::test
