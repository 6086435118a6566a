// A run of calls between the two boards while both lines' D channels lose,
// corrupt, duplicate and delay frames at random, each seed a run of its
// own. Whatever becomes of a call (cleared in its set-up, refused, answered
// and cleared), the exchange lets it go only with both parties told: each
// application hears its DISCONNECT_IND soon after the exchange forgot the
// call, never a timer's length later. An answered call carries its data
// both ways whole, for the B channels have no faults.
#include "call_machine.h"

#include "capi_message.h"
#include "orva/models/faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace orva::test {
namespace {

using namespace isdnorva;

constexpr int kCallsPerSeed = 10;
// Each site hits about one frame in twelve, in either direction.
constexpr double kFaultProbability = 0.08;
constexpr std::int64_t kDelayMs = 400;
constexpr std::int64_t kStepMs = 50;
// A set-up, a logical connection or the data waits this long at most.
constexpr std::int64_t kPhaseMs = 20000;
// The end of a call waits this long at most: an active call whose data
// link failed held for T309 (90 s), the network's clearing timers (T305,
// T308 twice) and a data link coming back all fit.
constexpr std::int64_t kEndMs = 150000;
// What an application may hear its DISCONNECT_IND after the exchange let
// the call go: the network's RELEASE sent twice (T308) and a data link set
// up again under it (T200 times N200 + 1); never a terminal's T305 or the
// network's T309.
constexpr std::int64_t kToldWithinMs = 2 * 4000 + 4 * 1000;

class DChannelFaultRun : public CallMachine, public ::testing::WithParamInterface<std::uint64_t> {
  protected:
    std::int64_t now_ms() { return pc->kernel().uptime() / kernel::kUnitsPerMillisecond; }
    models::Exchange& exchange() { return pc->network()->exchange(); }
    std::string why() { return pc->network()->faults().describe() + "\n"; }
    // The exchange's last events, for a failure to show.
    std::string transcript() {
        const auto& lines = exchange().transcript();
        std::string out;
        for (std::size_t i = lines.size() > 300 ? lines.size() - 300 : 0; i < lines.size(); ++i) {
            out += lines[i] + "\n";
        }
        return out;
    }

    // Runs until `done`, at most `ms`; whether it came.
    template <typename Done> bool run_until(Done done, std::int64_t ms) {
        for (std::int64_t t = 0; t < ms; t += kStepMs) {
            if (done()) {
                return true;
            }
            run_ms(kStepMs);
        }
        return done();
    }

    // One call from `caller` to `called` with the B protocol; `clearer`
    // ends it once its data went both ways.
    void one_call(int n, App& caller, App& called, bool hdlc, App& clearer);
};

void DChannelFaultRun::one_call(int n, App& caller, App& called, bool hdlc, App& clearer) {
    SCOPED_TRACE("call " + std::to_string(n));
    const Bytes protocol = b_protocol(hdlc ? 0 : 1, 1, 0);
    called.answer_with = protocol;
    App* apps[] = {&caller, &called};
    std::array<std::size_t, 2> ends{};
    for (std::size_t i = 0; i < 2; ++i) {
        ends[i] = apps[i]->count(CAPI_DISCONNECT, CAPI_IND);
    }
    const auto ended = [&](std::size_t i) {
        return apps[i]->count(CAPI_DISCONNECT, CAPI_IND) > ends[i];
    };
    const std::size_t offers = called.count(CAPI_CONNECT, CAPI_IND);
    const std::size_t actives = caller.count(CAPI_CONNECT_ACTIVE, CAPI_IND);
    const std::size_t called_actives = called.count(CAPI_CONNECT_ACTIVE, CAPI_IND);
    const std::size_t b3_actives = caller.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND);
    const std::size_t called_b3_actives = called.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND);

    const std::size_t records_before = exchange().records().size();
    ASSERT_EQ(rig->connect(caller, &called == &beta ? "21" : "11", protocol), 0);
    const bool answered =
        run_until(
            [&] {
                return ended(0) || (caller.count(CAPI_CONNECT_ACTIVE, CAPI_IND) > actives &&
                                    called.count(CAPI_CONNECT_ACTIVE, CAPI_IND) > called_actives);
            },
            kPhaseMs) &&
        !ended(0) && !ended(1);
    bool connected = false;
    if (answered) {
        EXPECT_EQ(send(caller, CAPI_CONNECT_B3, CAPI_REQ, caller.plci, {0}), 0);
        connected =
            run_until(
                [&] {
                    return ended(0) || ended(1) ||
                           (caller.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND) > b3_actives &&
                            called.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND) > called_b3_actives);
                },
                kPhaseMs) &&
            !ended(0) && !ended(1);
    }
    if (connected) {
        // A block each way; the channel keeps every octet of it.
        const Bytes out = pattern(240, static_cast<std::uint8_t>(2 * n));
        const Bytes back = pattern(240, static_cast<std::uint8_t>(2 * n + 1));
        const std::size_t frames[] = {called.frames.size(), caller.frames.size()};
        const std::size_t data[] = {called.data.size(), caller.data.size()};
        EXPECT_EQ(send_data(caller, out, static_cast<std::uint16_t>(n)), 0);
        EXPECT_EQ(send_data(called, back, static_cast<std::uint16_t>(n)), 0);
        const auto arrived = [&](App& to, std::size_t i, const Bytes& block) {
            if (hdlc) {
                return to.frames.size() > frames[i];
            }
            return std::search(to.data.begin() + static_cast<long>(data[i]), to.data.end(),
                               block.begin(), block.end()) != to.data.end();
        };
        const bool both = run_until(
            [&] {
                return ended(0) || ended(1) ||
                       (arrived(called, 0, out) && arrived(caller, 1, back));
            },
            kPhaseMs);
        // A call cleared meanwhile (its data link gave up, say) takes its
        // data with it.
        EXPECT_TRUE(both || ended(0) || ended(1))
            << "data lost on an answered call: "
            << (arrived(called, 0, out) ? "" : "to the called ")
            << (arrived(caller, 1, back) ? "" : "to the caller ") << why() << transcript();
        if (hdlc) {
            if (called.frames.size() > frames[0]) {
                EXPECT_EQ(called.frames[frames[0]], out);
            }
            if (caller.frames.size() > frames[1]) {
                EXPECT_EQ(caller.frames[frames[1]], back);
            }
        }
    }
    for (App* app : {&clearer, &caller, &called}) {
        if (app->plci != 0) {
            EXPECT_EQ(send(*app, CAPI_DISCONNECT, CAPI_REQ, app->plci, {0}), 0);
            break;
        }
    }
    // The call ends for the exchange and both applications; neither hears
    // of it long after the exchange let it go.
    // An application the call never reached (the offer went nowhere, the
    // request was refused) has nothing to hear; nor has one whose board the
    // exchange never heard from on the call, for the network cannot clear
    // what it does not know of (an answer to a broadcast offer that its own
    // data link lost, say: the board's own timers end its call).
    std::int64_t let_go = -1;
    std::array<std::int64_t, 2> told{-1, -1};
    const bool over = run_until(
        [&] {
            if (let_go < 0 && exchange().calls() == 0) {
                let_go = now_ms();
            }
            for (std::size_t i = 0; i < 2; ++i) {
                const bool reached = ended(i) || apps[i]->plci != 0 ||
                                     (i == 1 && called.count(CAPI_CONNECT, CAPI_IND) > offers);
                if (told[i] < 0 && (ended(i) || (!reached && let_go >= 0))) {
                    told[i] = now_ms();
                }
            }
            return let_go >= 0 && told[0] >= 0 && told[1] >= 0 && caller.plci == 0 &&
                   called.plci == 0;
        },
        kEndMs);
    ASSERT_TRUE(over) << "the call did not end: exchange calls " << exchange().calls()
                      << ", caller plci " << caller.plci << ", called plci " << called.plci << "\n"
                      << why() << transcript();
    const auto heard_from = [&](std::size_t i) {
        const std::string line = apps[i] == &alpha ? "line-a" : "line-b";
        const auto& records = exchange().records();
        return std::any_of(records.begin() + static_cast<long>(records_before), records.end(),
                           [&](const models::Q931Record& r) {
                               return r.line == line &&
                                      r.direction == models::Direction::ToNetwork &&
                                      r.call_reference != 0 && r.from_destination == (i == 1) &&
                                      r.at <= let_go * kernel::kUnitsPerMillisecond;
                           });
    };
    for (std::size_t i = 0; i < 2; ++i) {
        if (!heard_from(i)) {
            continue;
        }
        EXPECT_LE(told[i] - let_go, kToldWithinMs)
            << (i == 0 ? "the caller" : "the called") << " was told " << told[i] - let_go
            << " ms after the exchange let the call go\n"
            << why() << transcript();
    }
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
}

TEST_P(DChannelFaultRun, EveryCallEndsForBothPartiesAndAnAnsweredOneCarriesItsData) {
    // Schedule exploration seeks faults of timing: a few of the runs do.
    if (exploring() && GetParam() > 4) {
        GTEST_SKIP() << "run without schedule exploration";
    }
    boot_pair(kIpac, kIpac);
    models::FaultPlan& faults = pc->network()->faults();
    faults = models::FaultPlan(GetParam());
    for (const char* site : {"line.d.lost", "line.d.corrupt", "line.d.duplicate", "line.d.delay"}) {
        models::FaultRule rule;
        rule.site = site;
        rule.probability = kFaultProbability;
        rule.delay = kDelayMs * kernel::kUnitsPerMillisecond;
        faults.add(rule);
    }
    for (int n = 0; n < kCallsPerSeed; ++n) {
        // Either board calls, either side clears, HDLC and transparent in turn.
        App& caller = n % 2 == 0 ? alpha : beta;
        App& called = n % 2 == 0 ? beta : alpha;
        one_call(n, caller, called, n % 4 < 2, n % 3 == 0 ? called : caller);
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_GT(faults.rules().front().fired, 0u) << why();
}

// Seeds 43 and 56 once ended a call at the exchange long before the boards
// heard of it: a TEI removed by a check while a call was on it, and a
// RELEASE lost in a data link set up again.
INSTANTIATE_TEST_SUITE_P(Seeds, DChannelFaultRun,
                         ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                           17, 18, 43, 56),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

} // namespace
} // namespace orva::test
