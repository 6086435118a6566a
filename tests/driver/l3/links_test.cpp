// Layer 3's data links and the endpoint initialisation of the U.S. switch
// types, with their byte forms on the wire against scripted network
// messages.
#include "l3_fixture.h"

namespace isdnorva::testing {
namespace {

// Builds the endpoint messages octet by octet, so that the tests compare whole messages and not
// just their types.
class Endpoints : public L3Fixture {
  protected:
    // Call it after boot() and before the link comes up, because the establishment of the link is
    // what sends the SPID. strncpy fills a shorter SPID up with zeros, so nothing of an earlier
    // one stays behind.
    void set_spid(int endpoint, const char* spid) {
        std::strncpy(context->tei_state[endpoint].spid, spid, SPID_ENDPOINT_CHARS);
    }
    // The zero after the protocol discriminator is the length of the call reference, which makes
    // it the dummy one. The SPID 123 gives the element 0x3A, 3, '1', '2', '3'.
    static Bytes spid_message(const std::string& spid) {
        Bytes m = {Q931_PD, 0, MT_INFORMATION, 0x3A, static_cast<u8>(spid.size())};
        m.insert(m.end(), spid.begin(), spid.end());
        return m;
    }
    // The call reference is one octet long with value 0. The next zero is an escape before the
    // message type, which ToL2::type() steps over, and 0x96 shifts to codeset 6 for the element
    // that follows.
    static Bytes management(const Bytes& element) {
        Bytes m = {Q931_PD, 1, 0x00, 0x00, MT_MANAGEMENT, 0x96};
        m.insert(m.end(), element.begin(), element.end());
        return m;
    }
    std::size_t spids_sent(const std::string& spid) const {
        std::size_t n = 0;
        for (const ToL2& m : l2) {
            // Adds 1 for a match. The comparison covers the call reference too, so a SPID sent on
            // any but the dummy one is not counted.
            n += m.event == L2_EVENT_DATA && m.message == spid_message(spid);
        }
        return n;
    }
};

TEST_F(Endpoints, SpidRepeatsEvery20sUntilTheEndpointIdentifier) {
    boot(SWITCH_NI1);
    set_spid(0, "01234567890123");
    link_event(L3_EVENT_ESTABLISH_IND);
    EXPECT_EQ(spids_sent("01234567890123"), 1u);
    EXPECT_EQ(l2.back().tei, kTei);
    // One millisecond short of the period nothing may be sent; the next millisecond completes the
    // 20000 and the repeat goes out.
    advance_ms(19999);
    EXPECT_EQ(spids_sent("01234567890123"), 1u);
    advance_ms(1);
    EXPECT_EQ(spids_sent("01234567890123"), 2u);
    advance_ms(20000);
    EXPECT_EQ(spids_sent("01234567890123"), 3u);
    network({Q931_PD, 0, MT_INFORMATION, 0x3B, 0x02, 0x83, 0xC5});
    const tei_state& link = context->tei_state[0];
    EXPECT_EQ(link.endpoint_ready, 1);
    // The top bit of each octet is masked off: 0x83 gives USID 3, and 0xC5 gives TID 0x45.
    EXPECT_EQ(link.usid & 0x7F, 0x03);
    EXPECT_EQ(link.tid & 0x7F, 0x45);
    EXPECT_EQ(link.spid_timer, nullptr);
    // Three full periods, so a timer that survived the identifier would show up as extra SPIDs.
    advance_ms(60000);
    EXPECT_EQ(spids_sent("01234567890123"), 3u);
}

// A message of the global or the dummy call reference takes record 0 and
// gives it back; the SPID the timer repeats still goes out on the dummy
// call reference.
class SpidAfterAGlobalMessage : public Endpoints, public ::testing::WithParamInterface<Bytes> {};

TEST_P(SpidAfterAGlobalMessage, KeepsTheDummyCallReference) {
    boot(SWITCH_NI1);
    set_spid(0, "5551212");
    link_event(L3_EVENT_ESTABLISH_IND);
    network(GetParam());
    advance_ms(SPID_TIMER_MS);
    EXPECT_EQ(spids_sent("5551212"), 2u);
    // Counts by type whatever the call reference. With the check above it shows that both
    // INFORMATION messages were SPIDs on the dummy reference and that none went out on another.
    EXPECT_EQ(messages_of(MT_INFORMATION).size(), 2u);
}

// The NOTIFY uses the dummy call reference, of length 0; the other three use the global one, of
// length 1 and value 0.
INSTANTIATE_TEST_SUITE_P(Messages, SpidAfterAGlobalMessage,
                         ::testing::Values(Bytes{Q931_PD, 1, 0x00, MT_STATUS_ENQUIRY},
                                           Bytes{Q931_PD, 0, MT_NOTIFY, 0x27, 0x01, 0x80},
                                           Bytes{Q931_PD, 1, 0x00, MT_RESTART, 0x79, 0x01, 0x87},
                                           Bytes{Q931_PD, 1, 0x00, MT_STATUS, 0x08, 0x02, 0x80,
                                                 0x9E, 0x14, 0x01, 0x00}));

TEST_F(Endpoints, SpidRefusedWithCause100IsNotRepeated) {
    boot(SWITCH_NI2);
    set_spid(0, "5551212");
    link_event(L3_EVENT_ESTABLISH_IND);
    // The cause octet 0xE4 without its top bit is 100.
    network({Q931_PD, 0, MT_INFORMATION, 0x08, 0x02, 0x80, 0xE4});
    advance_ms(60000);
    EXPECT_EQ(spids_sent("5551212"), 1u);
    EXPECT_EQ(context->tei_state[0].endpoint_ready, 0);
}

TEST_F(Endpoints, InformationRequestType3ResendsTheSpid) {
    boot(SWITCH_DMS);
    set_spid(0, "5551212");
    link_event(L3_EVENT_ESTABLISH_IND);
    // 0xC3 holds the 3 in its low six bits.
    network({Q931_PD, 0, MT_INFORMATION, 0x32, 0x01, 0xC3});
    EXPECT_EQ(spids_sent("5551212"), 2u);
    // The resent SPID runs its own 20 s timer.
    advance_ms(20000);
    // No time passed between the first SPID and the resent one, so a first timer left running
    // would expire at this same moment and make the count four.
    EXPECT_EQ(spids_sent("5551212"), 3u);
}

// An empty answer makes the test wait out the SPID timer instead of sending a message. released
// tells whether the held SETUP then goes out or the call fails.
struct HeldCase {
    std::string name;
    Bytes answer; // the network's answer to the SPID, or none
    bool released;
};

class HeldForTheEndpoint : public Endpoints, public ::testing::WithParamInterface<HeldCase> {};

// A call asked for before the endpoint is initialised waits for its
// identifier, and no longer than a refusal or one unanswered SPID.
TEST_P(HeldForTheEndpoint, SetUpRequestWaitsForTheEndpointIdentifier) {
    const HeldCase& c = GetParam();
    boot(SWITCH_NI1);
    set_spid(0, "5551111");
    // The link confirmation inside outgoing_setup() sends the SPID, while the SETUP stays back
    // until the endpoint is identified.
    cst* call = outgoing_setup();
    EXPECT_EQ(spids_sent("5551111"), 1u);
    EXPECT_TRUE(messages_of(MT_SETUP).empty());
    if (c.answer.empty()) {
        advance_ms(20000);
        // The same expiry repeats the SPID and gives up the held call: the endpoint keeps trying,
        // but the caller is not kept waiting for it.
        EXPECT_EQ(spids_sent("5551111"), 2u);
    } else {
        network(c.answer);
    }
    EXPECT_EQ(messages_of(MT_SETUP).size(), c.released ? 1u : 0u);
    if (c.released) {
        network(for_call(call, MT_RELEASE_COMPLETE));
    } else {
        // The failure has to name the waiting call's own record, for that is how the PLCI side
        // learns which request ended.
        ASSERT_FALSE(plci.empty());
        EXPECT_EQ(plci.back().record, call);
        EXPECT_EQ(plci.back().code, L3_IND_ERROR);
        EXPECT_EQ(plci.back().reason, REASON_L3_FAILURE);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HeldForTheEndpoint,
    ::testing::Values(
        HeldCase{"EndpointIdentifier", {Q931_PD, 0, MT_INFORMATION, 0x3B, 0x02, 0x81, 0xC1}, true},
        HeldCase{"Refused", {Q931_PD, 0, MT_INFORMATION, 0x08, 0x02, 0x80, 0xE4}, false},
        HeldCase{"NoAnswer", {}, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Endpoints, EmptySpidSendsNothingAndHoldsNothing) {
    boot(SWITCH_NI1);
    // The same steps as in the held cases, but without set_spid(): the SETUP follows the link
    // confirmation at once.
    cst* call = outgoing_setup();
    EXPECT_EQ(messages_of(MT_SETUP).size(), 1u);
    EXPECT_EQ(messages_of(MT_INFORMATION).size(), 0u);
    network(for_call(call, MT_RELEASE_COMPLETE));
}

TEST_F(Endpoints, LinkReleaseStopsTheSpidAndTheNextLinkSendsItAgain) {
    boot(SWITCH_NI1);
    set_spid(0, "123");
    link_event(L3_EVENT_ESTABLISH_IND);
    link_event(L3_EVENT_RELEASE_IND);
    EXPECT_EQ(context->tei_state[0].spid_timer, nullptr);
    // Two periods with the link down. The next establishment sends the SPID immediately and does
    // not wait for a timer.
    advance_ms(40000);
    EXPECT_EQ(spids_sent("123"), 1u);
    link_event(L3_EVENT_ESTABLISH_IND);
    EXPECT_EQ(spids_sent("123"), 2u);
}

TEST_F(Endpoints, IncomingCallGoesToTheEndpointWhoseSpidHoldsTheNumber) {
    boot(SWITCH_NI1);
    set_spid(0, "5551111");
    set_spid(1, "5552222");
    link_event(L3_EVENT_ESTABLISH_IND, 64);
    link_event(L3_EVENT_ESTABLISH_IND, 65);
    // The SETUP arrives on TEI 64, but its called number 2222 is part of 5552222, the SPID of the
    // endpoint on TEI 65. The record must take that endpoint's address, and the RELEASE below
    // therefore comes on 65.
    network({Q931_PD, 1, 0x04, MT_SETUP, 0x04, 0x03, 0x80, 0x90, 0xA2, 0x18, 0x01, 0x89, 0x70, 0x05,
             0x80, '2', '2', '2', '2'},
            64);
    ASSERT_EQ(codes(), std::vector<u16>{L3_IND_SETUP});
    EXPECT_EQ(plci[0].record->l3.dl_address.tei, 65);
    network({Q931_PD, 1, 0x04, MT_RELEASE}, 65);
}

TEST_F(Endpoints, AttEndpointInitialisationAndUsidFiltering) {
    boot(SWITCH_ATT_MULTIPOINT);
    set_spid(0, "5551234");
    link_event(L3_EVENT_ESTABLISH_IND);
    ASSERT_EQ(types(), std::vector<u8>{MT_MANAGEMENT});
    // The length 13 is the six octets up to and including the digit count 7, plus the seven
    // digits.
    EXPECT_EQ(l2.back().message, management({0x7A, 13, 0x03, 0x80, 0x81, 0x81, 0x81, 7, '5', '5',
                                             '5', '1', '2', '3', '4'}));
    // The network assigns USID 0x85 and TID 0x03. The endpoint confirms by returning the same
    // element with 0x93 changed to 0xA3, and only then is it ready.
    network({Q931_PD, 1, 0x80, 0x00, MT_MANAGEMENT, 0x96, 0x7A, 0x08, 0x03, 0x80, 0x93, 0x81, 0x82,
             0x02, 0x85, 0x03});
    EXPECT_EQ(l2.back().message,
              management({0x7A, 0x08, 0x03, 0x80, 0xA3, 0x81, 0x82, 0x02, 0x85, 0x03}));
    EXPECT_EQ(context->tei_state[0].endpoint_state, 2);
    EXPECT_EQ(context->tei_state[0].endpoint_ready, 1);
    // Ends in the header of an endpoint identifier of length 2; the two octets of its contents are
    // appended for each try.
    const Bytes setup = {Q931_PD, 1,    0x06, MT_SETUP, 0x04, 0x03, 0x80,
                         0x90,    0xA2, 0x18, 0x01,     0x89, 0x3B, 0x02};
    auto offered = [&](u8 usid, u8 tid) {
        Bytes m = setup;
        m.push_back(usid);
        m.push_back(tid);
        plci.clear();
        network(m);
        const bool was = !plci.empty();
        if (was) {
            // Ends the accepted call, so that the next SETUP with call reference 6 is a new call
            // and not a repeat.
            network({Q931_PD, 1, 0x06, MT_RELEASE});
        }
        return was;
    };
    EXPECT_FALSE(offered(0x86, 0x03));
    EXPECT_TRUE(offered(0x85, 0x03));
    // Matches neither assigned value, yet is offered: with the top bits off, both octets are 127,
    // which addresses all endpoints.
    EXPECT_TRUE(offered(0xFF, 0x7F));
    EXPECT_FALSE(offered(0x85, 0x04));
    // Interpreter 1: every TID but the endpoint's own.
    EXPECT_TRUE(offered(0x85, 0x84));
    // 0x83 is the interpreter bit 0x80 with TID 3, the endpoint's own, so it is left out; 0x84
    // above names TID 4 and so lets it in.
    EXPECT_FALSE(offered(0x85, 0x83));
    // The identifier in codeset 6 filters the same way, and is no element
    // to complain about.
    auto offered_in_codeset_6 = [&](u8 usid, u8 tid) {
        // Drops the 0x3B header and puts the shift to codeset 6 and the element 0x26 in its place,
        // with the same two octets of contents.
        Bytes m(setup.begin(), setup.end() - 2);
        m.insert(m.end(), {0x96, 0x26, 0x02, usid, tid});
        plci.clear();
        // Cleared so that the STATUS check sees only what this SETUP caused.
        l2.clear();
        network(m);
        EXPECT_TRUE(messages_of(MT_STATUS).empty());
        const bool was = !plci.empty();
        if (was) {
            network({Q931_PD, 1, 0x06, MT_RELEASE});
        }
        return was;
    };
    EXPECT_FALSE(offered_in_codeset_6(0x86, 0x03));
    EXPECT_TRUE(offered_in_codeset_6(0x85, 0x03));
}

// A network that does not know the management message answers each
// initialisation request with STATUS 97, call state null, on call
// reference 0: a refusal. The endpoint asks again on its timer only.
TEST_F(Endpoints, AttStatusNullRefusesTheInitialisationUntilTheTimer) {
    boot(SWITCH_ATT_MULTIPOINT);
    set_spid(0, "5551234");
    link_event(L3_EVENT_ESTABLISH_IND);
    ASSERT_EQ(types(), std::vector<u8>{MT_MANAGEMENT});
    // 0xE1 without its top bit is cause 97, followed by the refused message type; the element 0x14
    // carries call state 0.
    const Bytes refusal = {Q931_PD, 1,    0x00,          MT_STATUS, 0x08, 0x03,
                           0x80,    0xE1, MT_MANAGEMENT, 0x14,      0x01, 0x00};
    // If each refusal set off a new request, endpoint and network would answer each other without
    // end. Three in a row must leave the single request sent so far.
    for (int n = 0; n < 3; ++n) {
        network(refusal);
    }
    EXPECT_EQ(types(), std::vector<u8>{MT_MANAGEMENT});
    EXPECT_EQ(context->tei_state[0].endpoint_state, 1);
    EXPECT_EQ(context->tei_state[0].endpoint_ready, 0);
    advance_ms(SPID_TIMER_MS);
    EXPECT_EQ(types(), (std::vector<u8>{MT_MANAGEMENT, MT_MANAGEMENT}));
    network(refusal);
    EXPECT_EQ(types(), (std::vector<u8>{MT_MANAGEMENT, MT_MANAGEMENT}));
}

TEST_F(Endpoints, AttUnknownManagementElementIsRejected) {
    boot(SWITCH_ATT_MULTIPOINT);
    link_event(L3_EVENT_ESTABLISH_IND);
    network({Q931_PD, 1, 0x80, 0x00, MT_MANAGEMENT, 0x96, 0x7A, 0x03, 0x03, 0x80, 0x55});
    ASSERT_FALSE(l2.empty());
    // The reply keeps 0x03, 0x80 from the request and puts 0xD0, 0x00 where the unknown 0x55
    // stood.
    EXPECT_EQ(l2.back().message, management({0x7A, 0x04, 0x03, 0x80, 0xD0, 0x00}));
}

TEST_F(Endpoints, TwoEndpointsKeepOneEntryEachAndBroadcastStaysUp) {
    boot(6);
    link_event(L3_EVENT_ESTABLISH_IND, 64);
    link_event(L3_EVENT_ESTABLISH_IND, 65);
    EXPECT_EQ(context->tei_state[0].link_tei, 64);
    EXPECT_EQ(context->tei_state[1].link_tei, 65);
    link_event(L3_EVENT_RELEASE_IND, 65);
    // One endpoint's link is still up: a broadcast SETUP is handled at once.
    EXPECT_EQ(context->tei_state[2].link_state, LINK_ESTABLISHED);
    network_ui({Q931_PD, 1, 0x05, MT_SETUP, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x89});
    EXPECT_EQ(codes(), std::vector<u16>{L3_IND_SETUP});
    // Bringing the link up again for this call would show as an L2_EVENT_ESTABLISH among the
    // records.
    for (const ToL2& m : l2) {
        EXPECT_NE(m.event, L2_EVENT_ESTABLISH);
    }
    network({Q931_PD, 1, 0x05, MT_RELEASE}, TEI_BROADCAST);
}

// A fixed TEI goes into an entry of its own: the entry LAPD's first link
// took keeps its TEI.
TEST_F(Endpoints, FixedTeiTakesAFreeEntryNotAnother) {
    // boot() is not used because it runs sip_build_config() itself, before the test could set ptp
    // and tei_circuit.
    ASSERT_EQ(start(), SYS_INIT_READY);
    in_thread([&] {
        context->switch_index = 6;
        context->ptp = 1;
        context->tei_circuit = 0;
        sip_build_config(context.get());
    });
    link_event(L3_EVENT_ESTABLISH_IND, 64);
    cst* call = new_call();
    request(call, L3_REQUEST_SETUP, kSetupElements);
    EXPECT_EQ(context->tei_state[0].link_tei, 64);
    EXPECT_EQ(context->tei_state[1].link_tei, 0);
    // new_call() starts the record at TEI_FREE; the request moves it to the fixed TEI 0 and not to
    // the link already up on 64.
    EXPECT_EQ(call->l3.dl_address.tei, 0);
    ASSERT_FALSE(l2.empty());
    EXPECT_EQ(l2.back().event, L2_EVENT_ESTABLISH);
    EXPECT_EQ(l2.back().tei, 0);
    // The SETUP waits for the link on TEI 0 to be confirmed. The TEI is passed here and below
    // because the helpers default to 64.
    link_event(L3_EVENT_ESTABLISH_CONF, 0);
    EXPECT_EQ(messages_of(MT_SETUP).size(), 1u);
    network(for_call(call, MT_RELEASE_COMPLETE), 0);
}

TEST_F(Endpoints, IdleLinkReleasedAfterTheSwitchDelay) {
    boot(2);
    link_event(L3_EVENT_ESTABLISH_IND);
    // No call uses the link, so the delay runs from its establishment: nothing at 29999 ms, and
    // one release for that TEI at 30000.
    advance_ms(29999);
    EXPECT_TRUE(l2.empty());
    advance_ms(1);
    ASSERT_EQ(l2.size(), 1u);
    EXPECT_EQ(l2[0].event, L2_EVENT_RELEASE);
    EXPECT_EQ(l2[0].tei, kTei);
}

} // namespace
} // namespace isdnorva::testing
