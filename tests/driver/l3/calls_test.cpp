// The call machine of layer 3 between the lower (LAPD) and the upper
// (PLCI) fixture: calls, timers per switch type, wrong-state and idle
// call-reference answers, channels and clearing.
#include "l3_fixture.h"
#include "log_records.h"

namespace isdnorva::testing {
namespace {

// The suite for the tests that need no parameter. L3Fixture supplies the records of what went down
// (l1, l2) and up (plci), and GoogleTest builds a fresh fixture for each test, so nothing carries
// over from one call to the next.
class Calls : public L3Fixture {};

// Walks one outgoing call through its whole life: SETUP in state 1, answer in state 10, clearing
// by the network, state 0. The sequences are compared only at the end, so an extra message or
// indication anywhere on the way fails the test too.
TEST_F(Calls, OutgoingEnBlocCallAndClearingFromTheNetwork) {
    boot(6);
    cst* call = outgoing_setup();
    // The SETUP needs a data link, so the establish request has to be recorded ahead of it.
    ASSERT_EQ(l2.size(), 2u);
    EXPECT_EQ(l2[0].event, L2_EVENT_ESTABLISH);
    EXPECT_EQ(l2[1].tei, kTei);
    // The top bit of the reference octet stays clear because this side originated the call. The
    // one-octet form holds only for references up to 127.
    const Bytes setup = {Q931_PD, 1, static_cast<u8>(call->l3.call_reference), MT_SETUP};
    Bytes expected = setup;
    expected.insert(expected.end(), kSetupElements.begin(), kSetupElements.end());
    EXPECT_EQ(l2[1].message, expected);
    EXPECT_EQ(call->l3.call_state, 1);

    // The channel element 18 01 89 gives the call B1. The channel is only reserved here and is
    // switched through when the CONNECT arrives.
    network(for_call(call, MT_CALL_PROCEEDING, {0x18, 0x01, 0x89}));
    network(for_call(call, MT_ALERTING));
    network(for_call(call, MT_CONNECT));
    EXPECT_EQ(call->l3.call_state, 10);
    EXPECT_EQ(call->l3.b_channel, 1);
    EXPECT_EQ(context->chan_tab[1].state, CHAN_SWITCHED);
    network(for_call(call, MT_DISCONNECT, {0x08, 0x02, 0x80, 0x90}));
    // The cause is in the low seven bits of the last octet: 0x90 & 0x7F = 16.
    EXPECT_EQ(call->plci_part.received_cause, 16);
    // The network has already sent DISCONNECT, so clearing is answered with RELEASE and not with a
    // DISCONNECT of our own.
    request(call, L3_REQUEST_CLEARING);
    // A cause in the RELEASE COMPLETE does not replace the DISCONNECT's.
    network(for_call(call, MT_RELEASE_COMPLETE, {0x08, 0x02, 0x80, 0x91}));
    EXPECT_EQ(call->plci_part.received_cause, 16);
    EXPECT_EQ(call->l3.call_state, 0);
    EXPECT_EQ(context->chan_tab[1].state, CHAN_FREE);
    EXPECT_EQ(codes(), (std::vector<u16>{L3_IND_CALL_PROC, L3_IND_ALERT, L3_IND_CONNECT,
                                         L3_IND_DISCONNECT, L3_IND_RELEASE_CONF}));
    // No request asked for the CONNECT ACKNOWLEDGE: the call machine sends it by itself on
    // CONNECT. The ESTABLISH in l2 is not a message, so types() does not list it.
    EXPECT_EQ(types(), (std::vector<u8>{MT_SETUP, MT_CONNECT_ACK, MT_RELEASE}));
    // The B channel goes on once and off once, although four messages arrive between the SETUP and
    // the end of the call.
    ASSERT_EQ(l1.size(), 2u);
    EXPECT_EQ(l1[0].event, L1_EVENT_B_ON);
    EXPECT_EQ(l1[1].event, L1_EVENT_B_OFF);
}

// The SETUP comes in by broadcast before the terminal has a link of its own. It must survive until
// the link is confirmed and then be indicated exactly once.
TEST_F(Calls, IncomingCallHeldWhileTheLinkIsDownThenAnswered) {
    boot(6);
    network_ui({Q931_PD, 1, 0x05, MT_SETUP, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x8A});
    // The only thing sent so far is the request for a link; no answer to the SETUP may go out
    // before the link is up.
    ASSERT_EQ(l2.size(), 1u);
    EXPECT_EQ(l2[0].event, L2_EVENT_ESTABLISH);
    EXPECT_EQ(context->tei_state[2].link_state, LINK_AWAITING);
    link_event(L3_EVENT_ESTABLISH_CONF);
    ASSERT_EQ(codes(), std::vector<u16>{L3_IND_SETUP});
    cst* call = plci[0].record;
    // The SETUP was broadcast, but the call is bound to the terminal's own TEI, so that its
    // answers travel on the link just established.
    EXPECT_EQ(call->l3.dl_address.tei, kTei);
    EXPECT_EQ(call->l3.b_channel, 2);
    // The CIP value is derived from the bearer capability 80 90 A3 of the SETUP.
    EXPECT_EQ(call->plci_part.cip, 1);
    // The indication carries the bearer capability first.
    EXPECT_EQ(plci[0].elements, (Bytes{0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x8A}));
    request(call, L3_REQUEST_ALERTING);
    request(call, L3_REQUEST_SETUP_RESPONSE);
    // State 8 means that the CONNECT is sent and its acknowledgement is still awaited; only the
    // network's CONNECT ACKNOWLEDGE makes the call active (10).
    EXPECT_EQ(call->l3.call_state, 8);
    network({Q931_PD, 1, 0x05, MT_CONNECT_ACK});
    EXPECT_EQ(call->l3.call_state, 10);
    // A RELEASE without a DISCONNECT before it ends the call in one step: it is answered with
    // RELEASE COMPLETE and the application gets L3_IND_RELEASE, not L3_IND_RELEASE_CONF.
    network({Q931_PD, 1, 0x05, MT_RELEASE, 0x08, 0x02, 0x80, 0x90});
    EXPECT_EQ(call->l3.call_state, 0);
    EXPECT_EQ(types(), (std::vector<u8>{MT_ALERTING, MT_CONNECT, MT_RELEASE_COMPLETE}));
    EXPECT_EQ(codes(), (std::vector<u16>{L3_IND_SETUP, L3_IND_CONNECT_ACK, L3_IND_RELEASE}));
    // The CONNECT's header carries the flag of the answering side.
    EXPECT_EQ(messages_of(MT_CONNECT)[0].message[2], 0x85);
}

// ---- call timers per switch type

struct TimerCase {
    // Used as an index into the timer tables, so it must stay below SWITCH_TYPES.
    u8 sw;
    // Matters for T301 only, which runs twice as long on card types 12, 13 and 15.
    u8 card_type;
};

class CallTimers : public L3Fixture, public ::testing::WithParamInterface<TimerCase> {
  protected:
    // The ms after `answer` at which the adapter clears with cause 102, or
    // -1 when it does not within `limit_ms`.
    void expect_clears_after(u8 answer, const Bytes& elements, u32 ms, u16 code) {
        // Sets up a call, feeds it `answer` and checks what the expiry of the timer then running
        // does. `ms` is the expected run time, with 0 for no timer. `code` is the indication due
        // at the expiry, with 0 for none.
        const TimerCase c = GetParam();
        boot(c.sw, c.card_type);
        cst* call = outgoing_setup();
        network(for_call(call, answer, elements));
        // Drops the SETUP and the indication of `answer`, so that the counts below cover only what
        // the expiry causes.
        clear_records();
        // A zero in the table means that this switch type does not run the timer: even after 400
        // seconds no DISCONNECT may have gone out.
        if (ms == 0) {
            advance_ms(400000);
            EXPECT_TRUE(messages_of(MT_DISCONNECT).empty());
            return;
        }
        // Stopping 1 ms short and then stepping over the edge pins the expiry to the exact
        // millisecond, so a timer that runs too short fails as well as one that runs too long.
        advance_ms(ms - 1);
        EXPECT_TRUE(messages_of(MT_DISCONNECT).empty());
        advance_ms(1);
        const auto disconnects = messages_of(MT_DISCONNECT);
        ASSERT_EQ(disconnects.size(), 1u);
        EXPECT_EQ(disconnects[0].cause(), CAUSE_TIMER_EXPIRY);
        // The expiry does not drop the call: it waits in state 11 for the network's RELEASE, with
        // its record still in use.
        EXPECT_EQ(call->l3.call_state, 11);
        if (code != 0) {
            // With the call not yet answered, the application is told at the expiry itself,
            // through the indication it was waiting for but with a failure as the reason.
            ASSERT_EQ(plci.size(), 1u);
            EXPECT_EQ(plci[0].code, code);
            EXPECT_EQ(plci[0].reason, REASON_L3_FAILURE);
        } else {
            EXPECT_TRUE(plci.empty());
        }
        // The network's answer ends the call; the reason stays that of the
        // expiry.
        network(for_call(call, MT_RELEASE, {0x08, 0x02, 0x80, 0x90}));
        EXPECT_EQ(call->l3.call_state, 0);
        // In state 11 the network's RELEASE gives L3_IND_RELEASE. L3_IND_RELEASE_CONF is for a
        // call that has sent a RELEASE of its own.
        EXPECT_EQ(plci.back().code, L3_IND_RELEASE);
        EXPECT_EQ(plci.back().reason, REASON_L3_FAILURE);
    }
};

TEST_P(CallTimers, T304AfterSetupAcknowledge) {
    // The expected time is read from the table itself, so the test shows that the entry of this
    // switch type is applied and what its expiry does. It does not check the value of the entry.
    expect_clears_after(MT_SETUP_ACK, {0x18, 0x01, 0x89}, T304_timer_tbl[GetParam().sw],
                        L3_IND_CONNECT);
}

TEST_P(CallTimers, T310AfterCallProceeding) {
    // CALL PROCEEDING puts T310 in charge; its expiry looks the same to the application as that of
    // T304, a L3_IND_CONNECT with a failure reason.
    expect_clears_after(MT_CALL_PROCEEDING, {0x18, 0x01, 0x89}, T310_timer_tbl[GetParam().sw],
                        L3_IND_CONNECT);
}

TEST_P(CallTimers, T301AfterAlerting) {
    const TimerCase c = GetParam();
    const u8 t = c.card_type;
    // The table holds the time for the other card types. Card type 12 on switch type 6, for
    // example, has to wait 2 * T301_timer_tbl[6] ms.
    const u32 factor = t == 12 || t == 13 || t == 15 ? 2 : 1;
    // The code 0 says that a T301 expiry is not indicated when it happens; the application first
    // hears of it when the call ends. A table entry of 0 stays 0 after doubling and still means no
    // timer.
    expect_clears_after(MT_ALERTING, {0x18, 0x01, 0x89}, T301_timer_tbl[c.sw] * factor, 0);
}

// Runs each switch type with card type 1, for the plain table values, and adds four pairs for the
// card types that double T301.
std::vector<TimerCase> timer_cases() {
    std::vector<TimerCase> cases;
    for (u8 sw = 0; sw < SWITCH_TYPES; ++sw) {
        cases.push_back({sw, 1});
    }
    cases.push_back({6, 12});
    cases.push_back({12, 13});
    cases.push_back({21, 15});
    // Switch type 6 thus runs with card types 1, 12 and 15, so the same table entry is seen both
    // plain and doubled.
    cases.push_back({6, 15});
    return cases;
}

// The name needs both numbers: switch type 6 occurs three times, and GoogleTest does not accept
// two cases of one name in a suite.
INSTANTIATE_TEST_SUITE_P(AllSwitchTypes, CallTimers, ::testing::ValuesIn(timer_cases()),
                         [](const auto& info) {
                             return "Switch" + std::to_string(info.param.sw) + "Card" +
                                    std::to_string(info.param.card_type);
                         });

// Checks which entries of the two tables are zero. Comparing two booleans checks both directions:
// a listed switch type must have 0 and every other one must not.
TEST(SwitchTables, IdleLinkAndSendingCompleteByGroup) {
    for (u8 sw = 0; sw < SWITCH_TYPES; ++sw) {
        SCOPED_TRACE(sw);
        // The switch types from 23 on form the group that the tests further down also treat apart.
        const bool us = sw >= 23;
        EXPECT_EQ(l2_disc_timer[sw] == 0, us || sw == 11 || sw == 17);
        EXPECT_EQ(sending_complete_map[sw] == 0, sw == 0 || sw == 12 || sw >= 25);
    }
}

// T303 runs for 4000 ms. The first expiry repeats the SETUP and leaves the call in state 1; the
// second one gives up.
TEST_F(Calls, T303RepeatsSetupOnceThenTheCallFails) {
    boot(6);
    cst* call = outgoing_setup();
    advance_ms(4000);
    EXPECT_EQ(messages_of(MT_SETUP).size(), 2u);
    // The repetition must be the same octet for octet, call reference included, or the network
    // would take it for another call.
    EXPECT_EQ(messages_of(MT_SETUP)[0].message, messages_of(MT_SETUP)[1].message);
    EXPECT_EQ(call->l3.call_state, 1);
    advance_ms(4000);
    EXPECT_EQ(messages_of(MT_SETUP).size(), 2u);
    EXPECT_EQ(call->l3.call_state, 0);
    ASSERT_EQ(plci.size(), 1u);
    // The application gets the L3_IND_CONNECT it was waiting for, and only the reason tells it
    // that the call failed.
    EXPECT_EQ(plci[0].code, L3_IND_CONNECT);
    EXPECT_EQ(plci[0].reason, REASON_L3_FAILURE);
}

// Clears a call against a network that has stopped answering. DISCONNECT waits 30 s (T305), the
// first RELEASE 4 s (T308) and the second RELEASE another 4 s, after which the call ends without
// the network.
TEST_F(Calls, T305ThenT308RepeatReleaseWithCause102) {
    boot(6);
    cst* call = outgoing_setup();
    network(for_call(call, MT_CALL_PROCEEDING, {0x18, 0x01, 0x89}));
    request(call, L3_REQUEST_CLEARING);
    EXPECT_EQ(call->l3.call_state, 11);
    advance_ms(30000);
    ASSERT_EQ(messages_of(MT_RELEASE).size(), 1u);
    // The first RELEASE still carries the normal clearing cause; only its repetition names the
    // timer expiry.
    EXPECT_EQ(messages_of(MT_RELEASE)[0].cause(), 16);
    advance_ms(4000);
    ASSERT_EQ(messages_of(MT_RELEASE).size(), 2u);
    EXPECT_EQ(messages_of(MT_RELEASE)[1].cause(), CAUSE_TIMER_EXPIRY);
    advance_ms(4000);
    EXPECT_EQ(call->l3.call_state, 0);
    // The indication is the same as if the network had confirmed the release. The failure reason
    // is what tells the two apart.
    EXPECT_EQ(plci.back().code, L3_IND_RELEASE_CONF);
    EXPECT_EQ(plci.back().reason, REASON_L3_FAILURE);
    // The channel must be freed although the network never agreed to it; otherwise B1 would stay
    // taken for later calls.
    EXPECT_EQ(context->chan_tab[1].state, CHAN_FREE);
}

// The called party never answers and the network never answers the
// DISCONNECT either: T305 and T308 still end the call, and the application
// hears of it with the failure as reason.
TEST_F(Calls, T301ExpiryAgainstASilentNetworkEndsTheCall) {
    boot(6);
    cst* call = outgoing_setup();
    network(for_call(call, MT_ALERTING, {0x18, 0x01, 0x89}));
    clear_records();
    // The table value is used without the doubling, which applies to certain card types only.
    advance_ms(T301_timer_tbl[6]);
    EXPECT_EQ(types(), std::vector<u8>{MT_DISCONNECT});
    // Nothing is indicated at the expiry. From here the call takes 30000 + 4000 + 4000 = 38000 ms
    // more to end, and only then does the application hear of it.
    EXPECT_TRUE(plci.empty());
    advance_ms(30000);
    advance_ms(4000);
    ASSERT_EQ(types(), (std::vector<u8>{MT_DISCONNECT, MT_RELEASE, MT_RELEASE}));
    EXPECT_EQ(messages_of(MT_RELEASE)[1].cause(), CAUSE_TIMER_EXPIRY);
    advance_ms(4000);
    EXPECT_EQ(call->l3.call_state, 0);
    EXPECT_EQ(codes(), std::vector<u16>{L3_IND_RELEASE_CONF});
    EXPECT_EQ(plci.back().reason, REASON_L3_FAILURE);
    EXPECT_EQ(context->chan_tab[1].state, CHAN_FREE);
}

// The incoming side of the timers: the application answers, the CONNECT goes out, and the
// network's CONNECT ACKNOWLEDGE does not come within 4000 ms.
TEST_F(Calls, T313EndsAnUnacknowledgedAnswer) {
    boot(6);
    network_ui({Q931_PD, 1, 0x07, MT_SETUP, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x89});
    // The SETUP was broadcast while the link was down, so the record in plci exists only after
    // this confirmation.
    link_event(L3_EVENT_ESTABLISH_CONF);
    cst* call = plci.at(0).record;
    request(call, L3_REQUEST_SETUP_RESPONSE);
    advance_ms(4000);
    EXPECT_EQ(messages_of(MT_DISCONNECT).at(0).cause(), CAUSE_TIMER_EXPIRY);
    // As with the timers of outgoing calls, the failure is reported through the indication that
    // was due, here L3_IND_CONNECT_ACK.
    EXPECT_EQ(plci.back().code, L3_IND_CONNECT_ACK);
    EXPECT_EQ(plci.back().reason, REASON_L3_FAILURE);
    network({Q931_PD, 1, 0x07, MT_RELEASE});
    EXPECT_EQ(call->l3.call_state, 0);
}

// A timer that fired while its call was ending must not act on the next
// call that reuses the record.
TEST_F(Calls, StaleExpiryDoesNotReachTheNextCall) {
    boot(6);
    cst* call = outgoing_setup();
    // Slot 1 holds T303, the timer that runs in state 1.
    ASSERT_NE(call->l3.timers[1], nullptr);
    // The time is given in units of 100 ns: 4000 ms * 10000 = 4 s, exactly T303.
    kernel.run_for(4000 * 10000); // T303 fired; its buffer waits in the task list
    // Ending the call, reusing its record and draining the task list have to happen in this order
    // in one go. If the list were drained before the reuse, the expiry would meet an ended call
    // and the test would prove nothing.
    in_thread([&] {
        // Going to state 0 has to detach the timer from the record; the expiry already queued can
        // then no longer be matched to it.
        l3e_change_l3_state(context.get(), call, 0);
        EXPECT_EQ(call->l3.timers[1], nullptr);
        // The record is a new call in state 1 before the expiry arrives.
        call->l3.call_reference = 5;
        // State 1 is chosen because a T303 expiry acts there, by repeating the SETUP or failing
        // the call. An expiry that got through would therefore show.
        call->l3.call_state = 1;
        drain();
        EXPECT_EQ(call->l3.call_state, 1);
        l3e_change_l3_state(context.get(), call, 0);
    });
    // One SETUP is that of the first call; a second one would come from the stale expiry.
    EXPECT_EQ(messages_of(MT_SETUP).size(), 1u);
    EXPECT_TRUE(plci.empty());
}

// ---- answers by switch group

class SwitchGroups : public L3Fixture, public ::testing::WithParamInterface<u8> {};

TEST_P(SwitchGroups, WrongStateMessage) {
    const u8 sw = GetParam();
    boot(sw);
    cst* call = outgoing_setup();
    // A CONNECT ACKNOWLEDGE is never due in state 1, so it serves as the wrong message for all
    // switch types.
    network(for_call(call, MT_CONNECT_ACK));
    if (sw < 23) {
        ASSERT_EQ(messages_of(MT_STATUS).size(), 1u);
        const ToL2 status = messages_of(MT_STATUS)[0];
        EXPECT_EQ(status.cause(), CAUSE_WRONG_STATE);
        // The diagnostic names the message; the call state follows.
        const Bytes tail(status.message.end() - 8, status.message.end());
        EXPECT_EQ(tail, (Bytes{0x08, 0x03, 0x80, 0xE2, MT_CONNECT_ACK, 0x14, 0x01, 0x01}));
    } else {
        EXPECT_TRUE(messages_of(MT_STATUS).empty());
    }
    // Whether it is answered or not, the wrong message must leave the call as it was.
    EXPECT_EQ(call->l3.call_state, 1);
    network(for_call(call, MT_RELEASE_COMPLETE));
}

TEST_P(SwitchGroups, StatusEnquiryForAnIdleCallReference) {
    const u8 sw = GetParam();
    boot(sw);
    cst* call = outgoing_setup();
    clear_records();
    // No call uses the reference 0x33, while the outgoing call stays open beside it and must not
    // be touched.
    network({Q931_PD, 1, 0x33, MT_STATUS_ENQUIRY}, call->l3.dl_address.tei);
    // Up to switch type 22 the reference is refused as invalid; from 23 on the enquiry is answered
    // with a STATUS.
    if (sw < 23) {
        EXPECT_EQ(types(), std::vector<u8>{MT_RELEASE_COMPLETE});
        EXPECT_EQ(l2.at(0).cause(), CAUSE_INVALID_CALL_REFERENCE);
    } else {
        EXPECT_EQ(types(), std::vector<u8>{MT_STATUS});
        EXPECT_EQ(l2.at(0).cause(), CAUSE_STATUS_ENQUIRY_ANSWER);
    }
    // The record the enquiry took is given back.
    int in_use = 0;
    for (int n = CST_FIRST; n <= CST_LAST; ++n) {
        in_use += context->cst[n].l3.call_reference != 0;
    }
    // The one record left is that of the outgoing call. A second one would be lost for good, since
    // no call would ever end it.
    EXPECT_EQ(in_use, 1);
    network(for_call(call, MT_RELEASE_COMPLETE));
}

TEST_P(SwitchGroups, DisconnectInCallInitiated) {
    const u8 sw = GetParam();
    boot(sw);
    cst* call = outgoing_setup();
    network(for_call(call, MT_DISCONNECT, {0x08, 0x02, 0x80, 0x91}));
    // Only the two NI switch types take a DISCONNECT this early and go to state 12. For the others
    // it is a message in the wrong state and the call stays in state 1.
    const bool accepted = sw == SWITCH_NI1 || sw == SWITCH_NI2;
    EXPECT_EQ(call->l3.call_state, accepted ? 12 : 1);
    // The STATUS depends on the switch group, so a type from 23 on that does not accept the
    // DISCONNECT drops it without a word.
    EXPECT_EQ(messages_of(MT_STATUS).size(), sw < 23 ? 1u : 0u);
    // Leaving state 1 drops the saved SETUP and T303.
    EXPECT_EQ(call->l3.saved_setup == nullptr, accepted);
    if (accepted) {
        // An accepted DISCONNECT waits for the application to clear, which sends RELEASE. In state
        // 1 the RELEASE COMPLETE alone is enough to end the call.
        request(call, L3_REQUEST_CLEARING);
        network(for_call(call, MT_RELEASE_COMPLETE));
    } else {
        network(for_call(call, MT_RELEASE_COMPLETE));
    }
    EXPECT_EQ(call->l3.call_state, 0);
}

TEST_P(SwitchGroups, LateStatusForAnUnrecognisedElementInSetup) {
    const u8 sw = GetParam();
    boot(sw);
    // With the link up beforehand the SETUP is handled at once instead of being held.
    link_event(L3_EVENT_ESTABLISH_IND);
    network({Q931_PD, 1, 0x03, MT_SETUP, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x89, 0x50, 0x01,
             0x00});
    ASSERT_EQ(codes(), std::vector<u16>{L3_IND_SETUP});
    // The element 0x50 is unknown. The call is offered all the same, and these three switch types
    // do not even report the element.
    const bool silent = sw == SWITCH_FRANCE || sw == SWITCH_NI1 || sw == SWITCH_NI2;
    ASSERT_EQ(messages_of(MT_STATUS).size(), silent ? 0u : 1u);
    if (!silent) {
        const Bytes status = messages_of(MT_STATUS)[0].message;
        // Skips the header of four octets: protocol discriminator, length of the reference,
        // reference and type. What follows is cause 0xE3 & 0x7F = 99 with the element 0x50 as
        // diagnostic, then the call state. That state is already 6, so the STATUS goes out after
        // the SETUP has taken effect.
        EXPECT_EQ(Bytes(status.begin() + 4, status.end()),
                  (Bytes{0x08, 0x03, 0x80, 0xE3, 0x50, 0x14, 0x01, 0x06}));
    }
    network({Q931_PD, 1, 0x03, MT_RELEASE});
}

TEST_P(SwitchGroups, LateStatusForAnUnrecognisedElementInConnect) {
    const u8 sw = GetParam();
    boot(sw);
    cst* call = outgoing_setup();
    network(for_call(call, MT_CONNECT, {0x18, 0x01, 0x89, 0x50, 0x00}));
    EXPECT_EQ(call->l3.call_state, 10);
    // Not the list used for SETUP: here Italy is silent and France reports the element.
    const bool silent = sw == SWITCH_ITALY || sw == SWITCH_NI1 || sw == SWITCH_NI2;
    EXPECT_EQ(messages_of(MT_STATUS).size(), silent ? 0u : 1u);
    network(for_call(call, MT_RELEASE));
}

// The end of the range is exclusive, so the cases run from 0 to SWITCH_TYPES - 1.
INSTANTIATE_TEST_SUITE_P(AllSwitchTypes, SwitchGroups, ::testing::Range<u8>(0, SWITCH_TYPES),
                         [](const auto& info) { return "Switch" + std::to_string(info.param); });

// ---- intake

struct IntakeCase {
    // Names the case, and the test body also compares it to find the one case that may reach the
    // PLCI layer.
    std::string name;
    u8 sw;
    Bytes message;
    std::vector<u8> answers;
    // The cause expected in the last message sent, or -1 for no check.
    int cause;
};

class Intake : public L3Fixture, public ::testing::WithParamInterface<IntakeCase> {};

TEST_P(Intake, AnswersMessagesForUnknownOrGlobalCalls) {
    const IntakeCase& c = GetParam();
    boot(c.sw);
    link_event(L3_EVENT_ESTABLISH_IND);
    // Leaves only what the message under test causes, so that l2.back() is the answer to it.
    l2.clear();
    network(c.message);
    EXPECT_EQ(types(), c.answers);
    if (c.cause >= 0) {
        // l2.back() on an empty vector is undefined, so a missing answer has to stop the test
        // here.
        ASSERT_FALSE(l2.empty());
        EXPECT_EQ(l2.back().cause(), c.cause);
    }
    // An answer may need a record for a short time. Whatever the message, all of them must be free
    // again afterwards.
    for (int n = CST_FIRST; n <= CST_LAST; ++n) {
        EXPECT_EQ(context->cst[n].l3.call_reference, 0) << "record " << n << " left in use";
    }
    // The exception goes by the name of the case, so renaming that case means changing this line
    // too.
    EXPECT_TRUE(plci.empty() || c.name == "InformationForUnknownCall");
}

// Malformed messages are dropped in silence. The 0x82 cases have the flag set, as if answering a
// call from this side, and mostly draw RELEASE COMPLETE with cause 81; the global reference 0x80
// draws a STATUS instead. A STATUS for an idle reference is answered when it reports state 10 but
// not when it reports 0, where both sides agree. A SETUP lacking the channel element is refused
// with cause 96, while one naming no channel (0x80) is ignored as long as no call is active.
INSTANTIATE_TEST_SUITE_P(
    Messages, Intake,
    ::testing::Values(
        IntakeCase{"SetupWithDummyReference", 6, {Q931_PD, 0, MT_SETUP, 0x04, 0x01, 0x80}, {}, -1},
        IntakeCase{"SetupWithFlagSet", 6, {Q931_PD, 1, 0x81, MT_SETUP, 0x04, 0x01, 0x80}, {}, -1},
        IntakeCase{"TwoOctetReference", 6, {Q931_PD, 2, 0x00, 0x01, MT_SETUP}, {}, -1},
        IntakeCase{"NotQ931", 6, {0x09, 1, 0x01, MT_SETUP, 0x00}, {}, -1},
        IntakeCase{"EscapeWithoutType", 6, {Q931_PD, 1, 0x01, 0x00}, {}, -1},
        IntakeCase{"CallProceedingForUnknownCall",
                   6,
                   {Q931_PD, 1, 0x82, MT_CALL_PROCEEDING},
                   {MT_RELEASE_COMPLETE},
                   81},
        IntakeCase{
            "ReleaseCompleteForUnknownCall", 6, {Q931_PD, 1, 0x82, MT_RELEASE_COMPLETE}, {}, -1},
        IntakeCase{
            "AlertingWithGlobalReference", 6, {Q931_PD, 1, 0x80, MT_ALERTING}, {MT_STATUS}, 81},
        IntakeCase{"UnknownTypeForUnknownCall",
                   6,
                   {Q931_PD, 1, 0x82, 0x46, 0x79, 0x01, 0x80},
                   {MT_RELEASE_COMPLETE},
                   81},
        IntakeCase{"NiInformationForUnknownCall",
                   SWITCH_NI1,
                   {Q931_PD, 1, 0x82, MT_INFORMATION, 0x2C, 0x01, '1'},
                   {MT_RELEASE_COMPLETE},
                   81},
        IntakeCase{"InformationForUnknownCall",
                   6,
                   {Q931_PD, 1, 0x82, MT_INFORMATION, 0x2C, 0x01, '1'},
                   {},
                   -1},
        IntakeCase{"StatusInStateZero",
                   6,
                   {Q931_PD, 1, 0x82, MT_STATUS, 0x08, 0x02, 0x80, 0x9E, 0x14, 0x01, 0x0A},
                   {MT_RELEASE_COMPLETE},
                   101},
        IntakeCase{"StatusReportingStateZeroInStateZero",
                   6,
                   {Q931_PD, 1, 0x82, MT_STATUS, 0x08, 0x02, 0x80, 0x9E, 0x14, 0x01, 0x00},
                   {},
                   -1},
        IntakeCase{"StatusInStateZeroUs",
                   25,
                   {Q931_PD, 1, 0x82, MT_STATUS, 0x08, 0x02, 0x80, 0x9E, 0x14, 0x01, 0x0A},
                   {},
                   -1},
        IntakeCase{"SetupWithoutChannel",
                   6,
                   {Q931_PD, 1, 0x03, MT_SETUP, 0x04, 0x03, 0x80, 0x90, 0xA3},
                   {MT_RELEASE_COMPLETE},
                   96},
        IntakeCase{"SetupNamingNoChannelWhileIdle",
                   6,
                   {Q931_PD, 1, 0x03, MT_SETUP, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x80},
                   {},
                   -1}),
    [](const auto& info) { return info.param.name; });

// ---- channels and refusals

TEST_F(Calls, BusyExclusiveChannelGetsCause34) {
    boot(6);
    // Takes B1 without a call behind it, which is why the test also has to free it by hand at the
    // end.
    context->chan_tab[1].state = CHAN_SWITCHED;
    link_event(L3_EVENT_ESTABLISH_IND);
    // 0x89 demands B1 and nothing else. The free B2 must not be used instead, so the call is
    // refused.
    network({Q931_PD, 1, 0x03, MT_SETUP, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x89});
    ASSERT_EQ(types(), std::vector<u8>{MT_RELEASE_COMPLETE});
    EXPECT_EQ(l2.back().cause(), CAUSE_NO_CHANNEL);
    context->chan_tab[1].state = CHAN_FREE;
}

TEST_F(Calls, PreferredChannelChangedIsNamedInTheAlerting) {
    boot(6);
    context->chan_tab[1].state = CHAN_SWITCHED;
    link_event(L3_EVENT_ESTABLISH_IND);
    // 0x81 differs from the exclusive 0x89 in the bit 0x08 only: B1 is preferred, so the busy
    // channel leads to B2 and not to a refusal.
    network({Q931_PD, 1, 0x03, MT_SETUP, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x81});
    cst* call = plci.at(0).record;
    EXPECT_EQ(call->l3.b_channel, 2);
    request(call, L3_REQUEST_ALERTING);
    const Bytes alerting = messages_of(MT_ALERTING).at(0).message;
    // The first answer to the SETUP has to tell the network of the change: 0x8A names B2, now as
    // exclusive.
    EXPECT_EQ(Bytes(alerting.end() - 3, alerting.end()), (Bytes{0x18, 0x01, 0x8A}));
    call->plci_part.clearing_cause = 17;
    request(call, L3_REQUEST_CLEARING);
    // The call has already been answered with ALERTING, so clearing it takes the full way through
    // DISCONNECT and state 11.
    EXPECT_EQ(call->l3.call_state, 11);
    network({Q931_PD, 1, 0x03, MT_RELEASE});
    context->chan_tab[1].state = CHAN_FREE;
}

// A waiting call: both channels may be taken as far as the network knows, so the SETUP names none
// (0x80). The same SETUP is ignored when no call is active.
TEST_F(Calls, SetupWithoutChannelWhileACallIsActiveIsOfferedOnAnyChannel) {
    boot(6);
    cst* first = outgoing_setup();
    network(for_call(first, MT_CONNECT, {0x18, 0x01, 0x89}));
    network({Q931_PD, 1, 0x03, MT_SETUP, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x80});
    ASSERT_EQ(codes().back(), L3_IND_SETUP);
    cst* second = plci.back().record;
    // The value 3 stands for any channel; the real one is settled when the call is answered.
    EXPECT_EQ(second->l3.b_channel, 3);
    request(second, L3_REQUEST_SETUP_RESPONSE);
    const Bytes connect = messages_of(MT_CONNECT).at(0).message;
    // The first call holds B1, so the CONNECT asks for B2, as a preference (0x82) and not as
    // exclusive (0x8A).
    EXPECT_EQ(Bytes(connect.end() - 3, connect.end()), (Bytes{0x18, 0x01, 0x82}));
    network({Q931_PD, 1, 0x03, MT_RELEASE});
    network(for_call(first, MT_RELEASE));
}

// An offered call that no application takes (cause 88): silence on the
// bus, where another terminal may answer a broadcast SETUP; on the
// terminal's own data link nobody else can, so the network is told.
struct RefusalCase {
    std::string name;
    bool broadcast;
    // Clearing and rejecting must have the same effect on a call that was only offered.
    u16 request;
    // The message types that may go to the network; empty means that it hears nothing.
    std::vector<u8> answers;
};

class Refusal88 : public L3Fixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal88, IsAnsweredOnlyOnTheTerminalsOwnLink) {
    const RefusalCase& c = GetParam();
    boot(6);
    link_event(L3_EVENT_ESTABLISH_IND);
    const Bytes setup = {Q931_PD, 1,    0x03, MT_SETUP, 0x04, 0x03,
                         0x80,    0x90, 0xA3, 0x18,     0x01, 0x89};
    // The same octets take either the broadcast way or the terminal's own link. Only this
    // difference decides whether a refusal is sent.
    c.broadcast ? network_ui(setup) : network(setup);
    cst* call = plci.at(0).record;
    // The channel is reserved as soon as the call is offered, so a refusal has to give it back
    // even when it stays silent.
    EXPECT_EQ(context->chan_tab[1].state, CHAN_RESERVED);
    // The cause must be in the record before the request, which reads it from there.
    call->plci_part.clearing_cause = CAUSE_INCOMPATIBLE_DESTINATION;
    request(call, c.request);
    ASSERT_EQ(types(), c.answers);
    if (!c.answers.empty()) {
        EXPECT_EQ(l2.back().cause(), CAUSE_INCOMPATIBLE_DESTINATION);
    }
    // The application gets its confirmation in both cases, whether or not the network was told.
    EXPECT_EQ(codes().back(), L3_IND_REJECT);
    EXPECT_EQ(call->l3.call_state, 0);
    EXPECT_EQ(context->chan_tab[1].state, CHAN_FREE);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, Refusal88,
    ::testing::Values(
        RefusalCase{"BroadcastClearing", true, L3_REQUEST_CLEARING, {}},
        RefusalCase{"BroadcastReject", true, L3_REQUEST_REJECT, {}},
        RefusalCase{"OwnLinkClearing", false, L3_REQUEST_CLEARING, {MT_RELEASE_COMPLETE}},
        RefusalCase{"OwnLinkReject", false, L3_REQUEST_REJECT, {MT_RELEASE_COMPLETE}}),
    [](const auto& info) { return info.param.name; });

// An ALERTING as the first answer normally names the channel. On NI it may come without one, and
// the call then goes on with no channel until the CONNECT brings it.
TEST_F(Calls, NiCallAnsweredFirstByAlertingTakesItsChannelAtConnect) {
    boot(SWITCH_NI1);
    cst* call = outgoing_setup();
    network(for_call(call, MT_ALERTING));
    network(for_call(call, MT_CONNECT, {0x18, 0x01, 0x8A}));
    EXPECT_EQ(call->l3.call_state, 10);
    EXPECT_EQ(call->l3.b_channel, 2);
    EXPECT_EQ(context->chan_tab[2].state, CHAN_SWITCHED);
    network(for_call(call, MT_RELEASE));
    EXPECT_EQ(context->chan_tab[2].state, CHAN_FREE);
}

TEST_F(Calls, OverlapDigitsHeldUntilSetupAcknowledge) {
    boot(6);
    cst* call = new_call();
    // The digits are requested while even the link is still missing, so they have to wait for both
    // the link and the SETUP ACKNOWLEDGE.
    request(call, L3_REQUEST_SETUP, {0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x83});
    request(call, L3_REQUEST_INFORMATION, {0x70, 0x02, 0x81, '1'});
    request(call, L3_REQUEST_INFORMATION, {0x70, 0x02, 0x81, '2'});
    link_event(L3_EVENT_ESTABLISH_CONF);
    network(for_call(call, MT_SETUP_ACK, {0x18, 0x01, 0x89}));
    // Each digit goes out in an INFORMATION of its own and in the order requested; swapped digits
    // would dial another number.
    EXPECT_EQ(types(), (std::vector<u8>{MT_SETUP, MT_INFORMATION, MT_INFORMATION}));
    EXPECT_EQ(messages_of(MT_INFORMATION)[1].message.back(), '2');
    // The link is re-established during overlap sending: DISCONNECT 41.
    link_event(L3_EVENT_ESTABLISH_IND);
    EXPECT_EQ(messages_of(MT_DISCONNECT).at(0).cause(), CAUSE_TEMPORARY_FAILURE);
    // The call is cleared in an orderly way and still needs the network's RELEASE, unlike a call
    // whose link is lost, which ends at once.
    EXPECT_EQ(call->l3.call_state, 11);
    network(for_call(call, MT_RELEASE));
}

TEST_F(Calls, LinkLossEndsActiveCallsWithReason3302) {
    boot(6);
    cst* call = outgoing_setup();
    network(for_call(call, MT_CONNECT, {0x18, 0x01, 0x89}));
    // With the link gone no clearing message could be delivered, so the call goes straight to
    // state 0 and its channel is freed without waiting for the network.
    link_event(L3_EVENT_RELEASE_IND);
    EXPECT_EQ(call->l3.call_state, 0);
    EXPECT_EQ(plci.back().code, L3_IND_ERROR);
    EXPECT_EQ(plci.back().reason, REASON_L2_FAILURE);
    EXPECT_EQ(context->chan_tab[1].state, CHAN_FREE);
}

// Two calls wait for the same link. Clearing one must take its SETUP out of the waiting requests
// and leave the other's in place.
TEST_F(Calls, ClearingWhileTheLinkIsBeingEstablishedDropsOnlyThatCall) {
    boot(6);
    cst* first = new_call();
    cst* second = new_call();
    request(first, L3_REQUEST_SETUP, kSetupElements);
    request(second, L3_REQUEST_SETUP, kSetupElements);
    request(first, L3_REQUEST_CLEARING);
    // The network never heard of the first call, so it is over at once and there is no
    // confirmation to wait for.
    EXPECT_EQ(codes(), std::vector<u16>{L3_IND_RELEASE});
    EXPECT_EQ(plci[0].record, first);
    link_event(L3_EVENT_ESTABLISH_CONF);
    ASSERT_EQ(messages_of(MT_SETUP).size(), 1u);
    // Octet 2 is the call reference; it shows that the one SETUP sent is the second call's.
    EXPECT_EQ(messages_of(MT_SETUP)[0].message[2], second->l3.call_reference);
    network(for_call(second, MT_RELEASE_COMPLETE));
}

struct StatusCase {
    std::string name;
    // The call state the peer claims, sent as the last octet of the STATUS.
    u8 reported;
    // The state of our call after the STATUS; it was 10 before.
    u8 state_after;
    std::vector<u8> sent;
    std::vector<u16> indicated;
};

class PeerStatus : public L3Fixture, public ::testing::WithParamInterface<StatusCase> {};

// A STATUS for an active call: the peer's state decides.
TEST_P(PeerStatus, ComparesThePeersCallState) {
    const StatusCase& c = GetParam();
    boot(6);
    cst* call = outgoing_setup();
    network(for_call(call, MT_CONNECT, {0x18, 0x01, 0x89}));
    clear_records();
    network(for_call(call, MT_STATUS, {0x08, 0x02, 0x80, 0x9E, 0x14, 0x01, c.reported}));
    EXPECT_EQ(call->l3.call_state, c.state_after);
    EXPECT_EQ(types(), c.sent);
    EXPECT_EQ(codes(), c.indicated);
    if (!c.sent.empty()) {
        EXPECT_EQ(l2.back().cause(), CAUSE_STATE_INCOMPATIBLE);
    }
    if (!c.indicated.empty()) {
        EXPECT_EQ(plci.back().reason, REASON_L3_FAILURE);
    }
    // The peer's state 0 has already ended the call; in the other cases it still has to be
    // cleared.
    if (call->l3.call_state != 0) {
        network(for_call(call, MT_RELEASE_COMPLETE));
    }
}

// Reporting 10 matches and reporting 1 is the state just left, so neither does anything. With 0
// the peer has no call any more: ours ends without a message and with an error. With 7 the two
// sides cannot be brought together, so a RELEASE goes out and the call waits in state 19 for the
// answer.
INSTANTIATE_TEST_SUITE_P(States, PeerStatus,
                         ::testing::Values(StatusCase{"SameState", 10, 10, {}, {}},
                                           StatusCase{"PreviousState", 1, 10, {}, {}},
                                           StatusCase{"PeerIdle", 0, 0, {}, {L3_IND_ERROR}},
                                           StatusCase{"OtherState", 7, 19, {MT_RELEASE}, {}}),
                         [](const auto& info) { return info.param.name; });

struct EarlyCase {
    std::string name;
    u8 sw;
    // Appended after the channel element as it stands; empty for a message without a progress
    // indicator.
    Bytes progress;
    bool early;
};

class EarlyBChannel : public L3Fixture, public ::testing::WithParamInterface<EarlyCase> {};

// JAPAN switches the B channel through before the answer on an in-band
// progress indicator; the other switch types only for the analog port.
TEST_P(EarlyBChannel, OnInBandProgress) {
    const EarlyCase& c = GetParam();
    boot(c.sw);
    cst* call = outgoing_setup();
    Bytes elements = {0x18, 0x01, 0x89};
    elements.insert(elements.end(), c.progress.begin(), c.progress.end());
    network(for_call(call, MT_CALL_PROCEEDING, elements));
    // Without early switching the channel is still reserved, and layer 1 has heard nothing of it.
    EXPECT_EQ(context->chan_tab[1].state, c.early ? CHAN_SWITCHED : CHAN_RESERVED);
    EXPECT_EQ(l1.size(), c.early ? 1u : 0u);
    network(for_call(call, MT_RELEASE));
    EXPECT_EQ(context->chan_tab[1].state, CHAN_FREE);
}

// The last octet decides, by its low seven bits: 0x88 gives 8 and 0x81 gives 1, which both switch
// the channel on JAPAN, while 0x82 gives 2 and does not. The same 0x88 on switch type 6 has no
// effect.
INSTANTIATE_TEST_SUITE_P(
    Progress, EarlyBChannel,
    ::testing::Values(EarlyCase{"JapanInBand", SWITCH_JAPAN, {0x1E, 0x02, 0x82, 0x88}, true},
                      EarlyCase{"JapanNotEndToEnd", SWITCH_JAPAN, {0x1E, 0x02, 0x82, 0x81}, true},
                      EarlyCase{
                          "JapanOtherDescription", SWITCH_JAPAN, {0x1E, 0x02, 0x82, 0x82}, false},
                      EarlyCase{"JapanWithoutProgress", SWITCH_JAPAN, {}, false},
                      EarlyCase{"EuroInBand", 6, {0x1E, 0x02, 0x82, 0x88}, false}),
    [](const auto& info) { return info.param.name; });

// A DISCONNECT in state 12 changes nothing: on JAPAN the first one kept the
// channel for the network's in-band announcement, and a second one without
// a progress indicator neither takes it away nor is told to the PLCI layer.
TEST_F(Calls, ASecondDisconnectKeepsTheAnnouncement) {
    boot(SWITCH_JAPAN);
    cst* call = outgoing_setup();
    network(for_call(call, MT_CALL_PROCEEDING, {0x18, 0x01, 0x89}));
    network(for_call(call, MT_DISCONNECT, {0x08, 0x02, 0x80, 0x90, 0x1E, 0x02, 0x82, 0x88}));
    ASSERT_EQ(call->l3.call_state, 12);
    ASSERT_EQ(context->chan_tab[1].state, CHAN_SWITCHED);
    clear_records();
    // This one carries cause 17 (0x91), so a cause taken over from it would show against the 16 of
    // the first.
    network(for_call(call, MT_DISCONNECT, {0x08, 0x02, 0x80, 0x91}));
    EXPECT_EQ(call->l3.call_state, 12);
    EXPECT_EQ(call->plci_part.received_cause, 16);
    EXPECT_EQ(context->chan_tab[1].state, CHAN_SWITCHED);
    EXPECT_TRUE(l1.empty());
    EXPECT_TRUE(l2.empty());
    EXPECT_TRUE(plci.empty());
    // Only the application's own clearing ends the announcement and frees the channel.
    request(call, L3_REQUEST_CLEARING);
    network(for_call(call, MT_RELEASE_COMPLETE));
    EXPECT_EQ(context->chan_tab[1].state, CHAN_FREE);
}

// Both sides send DISCONNECT at the same time. The network's one counts as the answer to ours, so
// the call moves on to RELEASE without waiting for T305.
TEST_F(Calls, ClearingCollisionDisconnectAnsweredWithRelease) {
    boot(6);
    cst* call = outgoing_setup();
    network(for_call(call, MT_CONNECT, {0x18, 0x01, 0x89}));
    request(call, L3_REQUEST_CLEARING);
    EXPECT_EQ(call->l3.call_state, 11);
    network(for_call(call, MT_DISCONNECT, {0x08, 0x02, 0x80, 0x90}));
    EXPECT_EQ(call->l3.call_state, 19);
    EXPECT_EQ(types().back(), MT_RELEASE);
    // Slot 3 is the timer of state 11 (T305) and slot 4 that of state 19 (T308). A T305 left
    // running would later act on a call that has moved on.
    EXPECT_EQ(call->l3.timers[3], nullptr);
    EXPECT_NE(call->l3.timers[4], nullptr);
    // The two RELEASE messages cross as well; in state 19 the network's one is taken as the
    // confirmation of ours.
    network(for_call(call, MT_RELEASE));
    EXPECT_EQ(call->l3.call_state, 0);
    EXPECT_EQ(codes().back(), L3_IND_RELEASE_CONF);
}

// The idle record has no call to clear, but the application still needs an answer, and the search
// for something to clear must not hit the active call.
TEST_F(Calls, ClearingInStateZeroIndicatesAndTouchesNoOtherCall) {
    boot(6);
    cst* active = outgoing_setup();
    cst* idle = new_call();
    request(idle, L3_REQUEST_CLEARING);
    ASSERT_EQ(plci.size(), 1u);
    EXPECT_EQ(plci[0].record, idle);
    EXPECT_EQ(plci[0].code, L3_IND_ERROR);
    EXPECT_EQ(active->l3.call_state, 1);
    // The other call's T303 has to keep running, or its SETUP would never be repeated.
    EXPECT_NE(active->l3.timers[1], nullptr);
    network(for_call(active, MT_RELEASE_COMPLETE));
    // A record that never left state 0 is not given back by the end of a call, so the test does
    // it.
    in_thread([&] { deallocate_cst(context.get(), idle); });
}

TEST_F(Calls, MessagesAreBoundTo260Octets) {
    boot(6);
    link_event(L3_EVENT_ESTABLISH_IND);
    Bytes fits = {0x04, 0x03, 0x80, 0x90, 0xA3, 0x7E, 249};
    // Fills up to 256 octets: 5 of bearer capability, 2 of element header and 249 of content. With
    // the header of 4 octets the SETUP is exactly 260 long.
    fits.resize(256, 'u');
    cst* call = new_call();
    request(call, L3_REQUEST_SETUP, fits);
    ASSERT_EQ(messages_of(MT_SETUP).size(), 1u);
    EXPECT_EQ(messages_of(MT_SETUP)[0].message.size(), 260u);
    network(for_call(call, MT_RELEASE_COMPLETE));
    // Contents that would make the SETUP longer are refused at once, and
    // T303 never sends a SETUP without them.
    for (const std::size_t extra : {1u, 8u}) {
        SCOPED_TRACE(extra);
        Bytes too_long = fits;
        too_long.resize(fits.size() + extra, 'u');
        too_long[6] = static_cast<u8>(249 + extra);
        cst* other = new_call();
        clear_records();
        // The refusal must come before the call changes state. Otherwise T303 would be started for
        // a SETUP that was never sent.
        request(other, L3_REQUEST_SETUP, too_long);
        ASSERT_EQ(plci.size(), 1u);
        EXPECT_EQ(plci[0].code, L3_IND_ERROR);
        EXPECT_EQ(plci[0].reason, REASON_L3_FAILURE);
        EXPECT_EQ(other->l3.call_state, 0);
        // 8000 ms is long enough for two runs of T303, the repetition and the failure.
        advance_ms(8000);
        EXPECT_TRUE(messages_of(MT_SETUP).empty());
        in_thread([&] { deallocate_cst(context.get(), other); });
    }
}

// The call reference goes out in one octet up to 127, in two from 128 on,
// with the flag of the side that sends.
TEST_F(Calls, CallReferenceTakesTwoOctetsFrom128) {
    boot(6);
    link_event(L3_EVENT_ESTABLISH_IND);
    struct Case {
        // The top bit, 0x8000, is the flag; the rest is the value that decides between one octet
        // and two.
        u16 reference;
        Bytes header;
    };
    // The flag does not count towards the size: 0x8000 | 127 still fits one octet, 0x80 | 0x7F =
    // 0xFF. With two octets it goes into the first: 300 is 0x012C, so 0x80 | 0x01 = 0x81, then
    // 0x2C. In 00 80 the top bit of the second octet belongs to the value 128.
    const Case cases[] = {
        {127, {Q931_PD, 1, 0x7F, MT_SETUP}},
        {128, {Q931_PD, 2, 0x00, 0x80, MT_SETUP}},
        {0x8000 | 127, {Q931_PD, 1, 0xFF, MT_SETUP}},
        {0x8000 | 300, {Q931_PD, 2, 0x81, 0x2C, MT_SETUP}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        cst* call = new_call();
        // Set by hand before the SETUP is built, since the larger values would not come up by
        // themselves in a short test.
        call->l3.call_reference = c.reference;
        clear_records();
        request(call, L3_REQUEST_SETUP, kSetupElements);
        ASSERT_EQ(messages_of(MT_SETUP).size(), 1u);
        const Bytes sent = messages_of(MT_SETUP)[0].message;
        EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<long>(c.header.size())), c.header);
        // State 0 first, to stop T303 and drop the saved SETUP; only then may the record be given
        // back.
        in_thread([&] { l3e_change_l3_state(context.get(), call, 0); });
        in_thread([&] { deallocate_cst(context.get(), call); });
    }
}

// Elements of one kind that a message carries twice reach the PLCI layer
// latest first.
TEST_F(Calls, RepeatedElementsReachThePlciLayerLatestFirst) {
    boot(6);
    cst* call = outgoing_setup();
    network(for_call(call, MT_CALL_PROCEEDING, {0x18, 0x01, 0x89}));
    network(for_call(call, MT_PROGRESS, {0x1E, 0x02, 0x82, 0x88, 0x1E, 0x02, 0x80, 0x81}));
    network(for_call(call, MT_DISCONNECT, {0x08, 0x02, 0x80, 0x90, 0x08, 0x02, 0x82, 0x91}));
    ASSERT_EQ(codes(), (std::vector<u16>{L3_IND_CALL_PROC, L3_IND_PROGRESS, L3_IND_DISCONNECT}));
    // Only the order of the elements is turned round; the octets within each one stay as received.
    EXPECT_EQ(plci[1].elements, (Bytes{0x1E, 0x02, 0x80, 0x81, 0x1E, 0x02, 0x82, 0x88}));
    EXPECT_EQ(plci[2].elements, (Bytes{0x08, 0x02, 0x82, 0x91, 0x08, 0x02, 0x80, 0x90}));
    request(call, L3_REQUEST_CLEARING);
    network(for_call(call, MT_RELEASE_COMPLETE));
}

// ---- the network's answers to HOLD and RETRIEVE, and the messages an
// active call leaves alone or refuses

struct ActiveCase {
    std::string name;
    std::vector<std::pair<u8, Bytes>> messages; // type and elements, in order
    // The codes and the reasons below describe the same indications one by one, so both lists need
    // the same length.
    std::vector<u16> indicated;
    std::vector<u16> reasons;
    std::vector<u8> sent;
    // Shows whether the message took the channel away, gave it back or left it alone.
    u8 b1; // the state of B1 afterwards
};

class ActiveCall : public L3Fixture, public ::testing::WithParamInterface<ActiveCase> {};

TEST_P(ActiveCall, TakesTheNetworksMessage) {
    const ActiveCase& c = GetParam();
    boot(6);
    cst* call = outgoing_setup();
    network(for_call(call, MT_CONNECT, {0x18, 0x01, 0x89}));
    ASSERT_EQ(call->l3.call_state, 10);
    clear_records();
    for (const auto& [type, elements] : c.messages) {
        network(for_call(call, type, elements));
    }
    EXPECT_EQ(codes(), c.indicated);
    std::vector<u16> reasons;
    for (const ToPlci& p : plci) {
        reasons.push_back(p.reason);
    }
    EXPECT_EQ(reasons, c.reasons);
    EXPECT_EQ(types(), c.sent);
    // Holding and retrieving change the channel, not the call: in all the cases it stays active.
    EXPECT_EQ(call->l3.call_state, 10);
    EXPECT_EQ(context->chan_tab[1].state, c.b1);
    network(for_call(call, MT_RELEASE));
}

// 0x9D & 0x7F = 29.
const Bytes kCause29 = {0x08, 0x02, 0x80, 0x9D};
constexpr u8 kFacility = 0x62, kRegister = 0x64;

// HOLD ACKNOWLEDGE frees B1 and HOLD REJECT leaves it switched. RETRIEVE ACKNOWLEDGE switches it
// again, and RETRIEVE REJECT leaves the call held without a channel. A RETRIEVE REJECT without its
// cause is answered with STATUS and not indicated; B1 stays switched there because no hold came
// before it. SEGMENT and FACILITY draw no answer, REGISTER a STATUS.
INSTANTIATE_TEST_SUITE_P(
    Messages, ActiveCall,
    ::testing::Values(
        ActiveCase{"HoldAcknowledge", {{MT_HOLD_ACK, {}}}, {L3_IND_HOLD}, {0}, {}, CHAN_FREE},
        ActiveCase{"HoldReject",
                   {{MT_HOLD_REJECT, kCause29}},
                   {L3_IND_HOLD},
                   {REASON_L3_FAILURE},
                   {},
                   CHAN_SWITCHED},
        ActiveCase{"RetrieveAcknowledgeTakesTheNamedChannel",
                   {{MT_HOLD_ACK, {}}, {MT_RETRIEVE_ACK, {0x18, 0x01, 0x89}}},
                   {L3_IND_HOLD, L3_IND_RETRIEVE},
                   {0, 0},
                   {},
                   CHAN_SWITCHED},
        ActiveCase{"RetrieveReject",
                   {{MT_HOLD_ACK, {}}, {MT_RETRIEVE_REJECT, kCause29}},
                   {L3_IND_HOLD, L3_IND_RETRIEVE},
                   {0, REASON_L3_FAILURE},
                   {},
                   CHAN_FREE},
        ActiveCase{"RetrieveRejectWithoutCause",
                   {{MT_RETRIEVE_REJECT, {}}},
                   {},
                   {},
                   {MT_STATUS},
                   CHAN_SWITCHED},
        ActiveCase{"SegmentIsLeftAlone",
                   {{MT_SEGMENT, {0x00, 0x02, 0x01, 0x62}}},
                   {},
                   {},
                   {},
                   CHAN_SWITCHED},
        ActiveCase{
            "FacilityIsLeftAlone", {{kFacility, {0x1C, 0x01, 0x91}}}, {}, {}, {}, CHAN_SWITCHED},
        ActiveCase{"RegisterIsRefused", {{kRegister, {}}}, {}, {}, {MT_STATUS}, CHAN_SWITCHED}),
    [](const auto& info) { return info.param.name; });

// ---- the driver log hears of every state change and every event left alone

TEST_F(Calls, StateChangesAndEventsLeftAloneAreTraced) {
    // Switched on before anything happens, so that the first change of the link is logged as well.
    trace_states();
    boot(6);
    cst* call = outgoing_setup();
    network(for_call(call, MT_CONNECT_ACK));
    network(for_call(call, MT_RELEASE_COMPLETE));
    std::vector<std::string> texts;
    for (const auto& record : orva::test::queued_log_records(capi->log)) {
        texts.push_back(orva::test::log_text(record));
    }
    // Calls are logged under their PLCI number, links under their TEI.
    const std::string machine = "L3 call " + std::to_string(call->plci);
    // The whole log is compared, so a missing line, an extra one or a changed order fails the
    // test. The CONNECT ACKNOWLEDGE appears once, with the state in which it was not handled.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         // The request waits on the broadcast link, which
                         // follows TEI 64's once LAPD took that TEI.
                         "L3 link tei 127: RELEASED -> AWAITING_ESTABLISHMENT",
                         "L3 link tei 64: RELEASED -> ESTABLISHED",
                         "L3 link tei 127: AWAITING_ESTABLISHMENT -> ESTABLISHED",
                         machine + ": NULL -> CALL_INITIATED",
                         machine + ": CONNECT ACKNOWLEDGE not handled in CALL_INITIATED",
                         machine + ": CALL_INITIATED -> NULL",
                     }));
}

} // namespace
} // namespace isdnorva::testing
