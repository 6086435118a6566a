// Voice calls that take a B channel back from a bundle: links declare
// themselves suspendable on their card, a voice CONNECT_REQ or CONNECT_RESP
// on a card with both channels busy is held while one link disconnects, the
// link resumes when the voice call ends or fails, and a terminal adapter
// asks for the same with its adapter functions 40 and 41.
#include "link_machine.h"

#include "bod.h"
#include "offer.h"

#include "orva/manufacturer.h"

namespace orva::pc::link_test {
namespace {

constexpr u16 kSpeech = 1;
constexpr u16 kUnrestrictedDigital = 2;

class BodTest : public LinkMachineTest {
  protected:
    void SetUp() override {
        LinkMachineTest::SetUp();
        voice = register_app();
        fake.received.clear();
    }

    // A link of bundle A on the card that declares itself suspendable.
    u16 suspendable_link(Card* card) {
        const u16 applid = link(bundle_a, card->name);
        EXPECT_EQ(put(applid, manufacturer(18, applid, isdnorva::CAPI_REQ, card->controller,
                                           orva::MANU_ORVA_SUSPENDABLE, 1)),
                  0);
        return applid;
    }

    // Both channels of `card` busy and one suspendable link: a voice
    // CONNECT_REQ is held and the link asked to suspend.
    struct Held {
        u16 link;
        Bytes req;
    };
    Held hold_voice_call(Card* card) {
        Held held{suspendable_link(card), connect_req(card, kSpeech)};
        answers(held.link);
        card->connections = 2;
        EXPECT_EQ(put(voice, held.req), 0);
        EXPECT_EQ(link_notices(held.link), std::vector<u32>{orva::MANU_ORVA_REQUEST_SUSPEND});
        return held;
    }

    Bytes connect_req(Card* card, u16 cip, u16 length = 30) const {
        Bytes m = message(length, voice, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ,
                          card->controller, 21);
        if (length >= 14) {
            isdnorva::capi_put_u16(m.data() + 12, cip);
        }
        return m;
    }

    // The MANUFACTURER indications of the driver that wait for the link.
    std::vector<u32> link_notices(u16 applid) {
        std::vector<u32> out;
        for (const Bytes& m : answers(applid)) {
            if (m[4] == isdnorva::CAPI_MANUFACTURER && m[5] == isdnorva::CAPI_IND) {
                EXPECT_EQ(m.size(), 16u);
                EXPECT_EQ(isdnorva::capi_get_u16(m.data() + 6), 0) << "message number";
                out.push_back(function_of(m));
            }
        }
        return out;
    }

    std::size_t count_to(const Card* card, u8 command, u8 subcommand) const {
        std::size_t n = 0;
        for (const Bytes& m : to_card(card)) {
            n += m[4] == command && m[5] == subcommand ? 1 : 0;
        }
        return n;
    }

    u16 voice = 0;
};

TEST_F(BodTest, VoiceCallSuspendsOneLinkAndResumesItAtTheEnd) {
    const u16 first = suspendable_link(alpha);
    const u16 second = suspendable_link(alpha);
    EXPECT_EQ(alpha->bod_applid[0], first);
    EXPECT_EQ(alpha->bod_applid[1], second);
    answers(first);
    answers(second);
    alpha->connections = 2;
    fake.received.clear();

    const Bytes req = connect_req(alpha, kSpeech);
    EXPECT_EQ(put(voice, req), 0);
    EXPECT_TRUE(logged("Voice Call and no Free Channel"));
    EXPECT_EQ(count_to(alpha, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ), 0u) << "held";
    EXPECT_EQ(link_notices(first), std::vector<u32>{orva::MANU_ORVA_REQUEST_SUSPEND});
    EXPECT_TRUE(link_notices(second).empty()) << "one voice call takes one channel";
    EXPECT_EQ(alpha->bod_applid[0], 0);
    EXPECT_EQ(alpha->bod_applid[1], second);
    EXPECT_EQ(alpha->suspend_applid[0], first);
    EXPECT_EQ(alpha->suspend_id[0], voice);
    EXPECT_EQ(alpha->suspend_applid[1], 0);

    // The link's answer to the request stays with the driver.
    EXPECT_EQ(put(first, manufacturer(16, first, isdnorva::CAPI_RESP, alpha->controller,
                                      orva::MANU_ORVA_REQUEST_SUSPEND)),
              0);
    EXPECT_TRUE(to_card(alpha).empty());

    // The link's DISCONNECT_RESP goes down and the held CONNECT_REQ right after it.
    const u32 plci = alpha->controller | 0x0200;
    const Bytes disc_resp =
        message(12, first, isdnorva::CAPI_DISCONNECT, isdnorva::CAPI_RESP, plci, 8);
    const std::string req_bytes(req.begin(), req.end());
    const std::size_t req_logged = log_count(req_bytes);
    EXPECT_EQ(put(first, disc_resp), 0);
    std::vector<Bytes> sent = to_card(alpha);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], disc_resp);
    EXPECT_EQ(sent[1], req);
    EXPECT_TRUE(logged("DISC_RESP: Send SUSPEND RESP To TA"));
    EXPECT_EQ(log_count(req_bytes), req_logged + 1) << "logged as it goes to the card";
    // Once only.
    EXPECT_EQ(put(first, disc_resp), 0);
    EXPECT_EQ(count_to(alpha, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ), 1u);

    // The voice call ends: the link may come back.
    EXPECT_EQ(put(voice, message(12, voice, isdnorva::CAPI_DISCONNECT, isdnorva::CAPI_RESP,
                                 alpha->controller | 0x0300)),
              0);
    EXPECT_EQ(link_notices(first), std::vector<u32>{orva::MANU_ORVA_REQUEST_RESUME});
    EXPECT_TRUE(link_notices(second).empty());
    EXPECT_EQ(alpha->suspend_applid[0], 0);
    EXPECT_EQ(alpha->suspend_id[0], 0);
    EXPECT_TRUE(logged("DISC_RESP: Tell MLP it can resume the slave"));
}

TEST_F(BodTest, FailedVoiceCallResumesTheLink) {
    const u16 first = hold_voice_call(alpha).link;
    ASSERT_EQ(put(first, message(12, first, isdnorva::CAPI_DISCONNECT, isdnorva::CAPI_RESP,
                                 alpha->controller | 0x0100)),
              0);

    Bytes conf = message(14, voice, isdnorva::CAPI_CONNECT, isdnorva::CAPI_CONF,
                         alpha->controller | 0x0200, 21);
    isdnorva::capi_put_u16(conf.data() + 12, 0x3301);
    indicate(alpha, conf);
    EXPECT_EQ(link_notices(first), std::vector<u32>{orva::MANU_ORVA_REQUEST_RESUME});
    EXPECT_EQ(alpha->suspend_applid[0], 0);
    EXPECT_EQ(alpha->suspend_id[0], 0);
    // The voice application still gets its confirmation.
    const std::vector<Bytes> got = answers(voice);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], conf);
}

TEST_F(BodTest, VoiceCallsThatPassStraightToTheCard) {
    struct Case {
        const char* name;
        u8 connections;
        bool link_declared;
        u16 cip;
        u16 length;
        bool no_channel_logged;
    };
    const Case cases[] = {
        {"one connection open", 1, true, kSpeech, 30, false},
        {"no suspendable link", 2, false, kSpeech, 30, true},
        {"data call", 2, true, kUnrestrictedDigital, 30, false},
        {"CONNECT_REQ without CIP", 2, true, kSpeech, 12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const u16 applid = c.link_declared ? suspendable_link(alpha) : link(bundle_a, "alpha");
        answers(applid);
        alpha->connections = c.connections;
        fake.received.clear();
        const Bytes req = connect_req(alpha, c.cip, c.length);
        put(voice, req);
        const std::vector<Bytes> sent = to_card(alpha);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], req);
        EXPECT_TRUE(link_notices(applid).empty());
        EXPECT_EQ(logged("Voice Call and no Free Channel"), c.no_channel_logged);
        EXPECT_EQ(alpha->suspend_applid[0] | alpha->suspend_applid[1], 0);
    }
}

TEST_F(BodTest, AcceptingAVoiceCallSuspendsALinkToo) {
    const u16 first = suspendable_link(alpha);
    answers(first);
    alpha->connections = 2;
    Context* context = isdnorva::AcquireContext(capi, voice);
    const u32 c = alpha->controller - 1u;
    isdnorva::SetOfferState(context, c, 3, isdnorva::OFFER_OFFERED);
    context->offer_voice[c][3] = 1;
    fake.received.clear();

    const Bytes resp = message(19, voice, isdnorva::CAPI_CONNECT, isdnorva::CAPI_RESP,
                               alpha->controller | 0x0300, 40);
    EXPECT_EQ(put(voice, resp), 0);
    EXPECT_EQ(count_to(alpha, isdnorva::CAPI_CONNECT, isdnorva::CAPI_RESP), 0u);
    EXPECT_EQ(link_notices(first), std::vector<u32>{orva::MANU_ORVA_REQUEST_SUSPEND});
    EXPECT_FALSE(logged("Voice Call and no Free Channel"));

    // The accept follows the link's DISCONNECT_RESP.
    EXPECT_EQ(put(first, message(12, first, isdnorva::CAPI_DISCONNECT, isdnorva::CAPI_RESP,
                                 alpha->controller | 0x0100)),
              0);
    const std::vector<Bytes> sent = to_card(alpha);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], resp);
}

TEST_F(BodTest, HeldMessageFollowsTheDriversAnswerToAReleasedLink) {
    Context* link_context = nullptr;
    const u16 first = link(bundle_a, "alpha", &link_context);
    ASSERT_EQ(put(first, manufacturer(18, first, isdnorva::CAPI_REQ, alpha->controller,
                                      orva::MANU_ORVA_SUSPENDABLE, 1)),
              0);
    alpha->connections = 2;
    const Bytes req = connect_req(alpha, kSpeech);
    ASSERT_EQ(put(voice, req), 0);
    on_thread([&] { ASSERT_EQ(isdnorva::MLP_Release(&bundle_a, first), 0); });
    fake.received.clear();

    // The card clears the released link's call; the driver answers it and
    // the voice call goes on.
    indicate(alpha, message(14, first, isdnorva::CAPI_DISCONNECT, isdnorva::CAPI_IND,
                            alpha->controller | 0x0100, 77));
    const std::vector<Bytes> sent = to_card(alpha);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][4], isdnorva::CAPI_DISCONNECT);
    EXPECT_EQ(sent[0][5], isdnorva::CAPI_RESP);
    EXPECT_EQ(sent[1], req);
}

// The link has read its DISCONNECT_IND but goes before it answers: the
// clean-up's DISCONNECT_RESP releases the held voice call as well.
TEST_F(BodTest, HeldMessageFollowsTheCleanUpAnswerOfALinkReleasedInDisconnect) {
    const auto [first, req] = hold_voice_call(alpha);
    indicate(alpha, message(14, first, isdnorva::CAPI_DISCONNECT, isdnorva::CAPI_IND,
                            alpha->controller | 0x0100, 77));
    ASSERT_EQ(answers(first).size(), 1u);
    fake.received.clear();

    on_thread([&] { ASSERT_EQ(isdnorva::MLP_Release(&bundle_a, first), 0); });
    const std::vector<Bytes> sent = to_card(alpha);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0][4], isdnorva::CAPI_DISCONNECT);
    EXPECT_EQ(sent[0][5], isdnorva::CAPI_RESP);
    EXPECT_EQ(sent[1], req);
    EXPECT_EQ(count_to(alpha, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ), 1u);
}

// The card refuses the held voice CONNECT_REQ when it finally goes: the
// voice application is told, and the link it displaced may come back.
TEST_F(BodTest, HeldConnectReqRefusedByTheCardIsConfirmedAndTheLinkResumes) {
    const auto [first, req] = hold_voice_call(alpha);
    ASSERT_TRUE(answers(voice).empty());

    fake.answer = STATUS_NO_MEMORY;
    put(first, message(12, first, isdnorva::CAPI_DISCONNECT, isdnorva::CAPI_RESP,
                       alpha->controller | 0x0100));
    fake.answer = STATUS_SUCCESS;
    const std::vector<Bytes> got = answers(voice);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][4], isdnorva::CAPI_CONNECT);
    EXPECT_EQ(got[0][5], isdnorva::CAPI_CONF);
    EXPECT_EQ(isdnorva::capi_get_u16(got[0].data() + 6), 21) << "message number";
    EXPECT_NE(isdnorva::capi_get_u16(got[0].data() + 12), 0) << "info";
    EXPECT_EQ(link_notices(first), std::vector<u32>{orva::MANU_ORVA_REQUEST_RESUME});
    EXPECT_EQ(alpha->suspend_applid[0], 0);
    EXPECT_EQ(alpha->suspend_id[0], 0);
}

// A held voice CONNECT_REQ that will not reach the card after all, because
// the link withdrew its suspension or the voice application cleared first,
// is confirmed to the voice application with an info.
TEST_F(BodTest, AHeldVoiceCallThatIsDroppedIsConfirmed) {
    enum class Drop { LinkClearsSuspend, VoiceDisconnects };
    for (Drop drop : {Drop::LinkClearsSuspend, Drop::VoiceDisconnects}) {
        SCOPED_TRACE(static_cast<int>(drop));
        const Held held = hold_voice_call(alpha);
        answers(voice);
        fake.received.clear();
        if (drop == Drop::LinkClearsSuspend) {
            EXPECT_EQ(
                put(held.link, manufacturer(16, held.link, isdnorva::CAPI_REQ, alpha->controller,
                                            orva::MANU_ORVA_CLEAR_SUSPEND)),
                0);
        } else {
            EXPECT_EQ(put(voice, message(12, voice, isdnorva::CAPI_DISCONNECT, isdnorva::CAPI_RESP,
                                         alpha->controller | 0x0300)),
                      0);
        }
        EXPECT_EQ(count_to(alpha, isdnorva::CAPI_CONNECT, isdnorva::CAPI_REQ), 0u);
        const std::vector<Bytes> got = answers(voice);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), 14u);
        EXPECT_EQ(got[0][4], isdnorva::CAPI_CONNECT);
        EXPECT_EQ(got[0][5], isdnorva::CAPI_CONF);
        EXPECT_EQ(isdnorva::capi_get_u16(got[0].data() + 6), 21);
        EXPECT_NE(isdnorva::capi_get_u16(got[0].data() + 12), 0);
        EXPECT_EQ(alpha->suspend_pending[0], 0);
        // The link is not carried over to the next case.
        alpha->suspend_applid[0] = alpha->suspend_id[0] = 0;
        alpha->bod_applid[0] = alpha->bod_applid[1] = 0;
        alpha->connections = 0;
    }
}

TEST_F(BodTest, TerminalAdapterSuspendAndResume) {
    // No suspendable link: answered at once with 0.
    const u16 ta_id = 0x0031;
    indicate(beta, manufacturer(18, ta_id, isdnorva::CAPI_IND, beta->controller,
                                orva::MANU_CARD_BOD_SUSPEND, 0x0042));
    std::vector<Bytes> sent = to_card(beta);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 18u);
    EXPECT_EQ(sent[0][5], isdnorva::CAPI_RESP);
    EXPECT_EQ(isdnorva::capi_get_u16(sent[0].data() + 2), ta_id);
    EXPECT_EQ(function_of(sent[0]), orva::MANU_CARD_BOD_SUSPEND);
    EXPECT_EQ(isdnorva::capi_get_u16(sent[0].data() + 16), 0);
    EXPECT_TRUE(logged("TA 49 Request A BOD Suspend 66"));

    // A request without its u16 is not answered.
    fake.received.clear();
    indicate(beta, manufacturer(16, ta_id, isdnorva::CAPI_IND, beta->controller,
                                orva::MANU_CARD_BOD_SUSPEND));
    EXPECT_TRUE(to_card(beta).empty());

    // With the link suspendable: the link is asked, the adapter answered
    // after the link's DISCONNECT_RESP.
    const u16 applid = suspendable_link(beta);
    answers(applid);
    fake.received.clear();
    indicate(beta, manufacturer(18, ta_id, isdnorva::CAPI_IND, beta->controller,
                                orva::MANU_CARD_BOD_SUSPEND, applid));
    EXPECT_TRUE(to_card(beta).empty());
    EXPECT_EQ(link_notices(applid), std::vector<u32>{orva::MANU_ORVA_REQUEST_SUSPEND});
    EXPECT_EQ(put(applid, message(12, applid, isdnorva::CAPI_DISCONNECT, isdnorva::CAPI_RESP,
                                  beta->controller | 0x0100)),
              0);
    sent = to_card(beta);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].size(), 18u);
    EXPECT_EQ(sent[1][5], isdnorva::CAPI_RESP);
    EXPECT_EQ(isdnorva::capi_get_u16(sent[1].data() + 2), ta_id);
    EXPECT_EQ(isdnorva::capi_get_u16(sent[1].data() + 16), applid);

    // Function 41 for another link is answered and changes nothing; for
    // this link it resumes it.
    fake.received.clear();
    indicate(beta, manufacturer(18, ta_id, isdnorva::CAPI_IND, beta->controller,
                                orva::MANU_CARD_BOD_RESUME, 0x0042));
    EXPECT_TRUE(link_notices(applid).empty());
    EXPECT_EQ(beta->suspend_applid[0], applid);
    indicate(beta, manufacturer(18, ta_id, isdnorva::CAPI_IND, beta->controller,
                                orva::MANU_CARD_BOD_RESUME, applid));
    EXPECT_EQ(link_notices(applid), std::vector<u32>{orva::MANU_ORVA_REQUEST_RESUME});
    EXPECT_EQ(beta->suspend_applid[0], 0);
    sent = to_card(beta);
    ASSERT_EQ(sent.size(), 2u);
    for (const Bytes& m : sent) {
        EXPECT_EQ(m.size(), 16u);
        EXPECT_EQ(m[5], isdnorva::CAPI_RESP);
        EXPECT_EQ(function_of(m), orva::MANU_CARD_BOD_RESUME);
    }
}

TEST_F(BodTest, DeclaringSuspendableTwiceTakesOneSlot) {
    const u16 applid = suspendable_link(alpha);
    EXPECT_EQ(put(applid, manufacturer(18, applid, isdnorva::CAPI_REQ, alpha->controller,
                                       orva::MANU_ORVA_SUSPENDABLE, 1)),
              0);
    EXPECT_EQ(alpha->bod_applid[0], applid);
    EXPECT_EQ(alpha->bod_applid[1], 0);
    EXPECT_TRUE(logged("Set BOD ID = " + std::to_string(applid) + " ,on, " +
                       std::to_string(applid) + ", 0"));
    std::vector<Bytes> sent = to_card(alpha);
    // The ADD_USER of the link and one notice.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].size(), 17u);
    EXPECT_EQ(sent[1][5], isdnorva::CAPI_REQ);
    EXPECT_EQ(isdnorva::capi_get_u16(sent[1].data() + 2), applid);
    EXPECT_EQ(isdnorva::capi_get_u16(sent[1].data() + 6), 1);
    EXPECT_EQ(function_of(sent[1]), orva::kCardSuspendableNotice);
    EXPECT_EQ(sent[1][16], 1);

    // Off frees the slot and tells the card; a short request does nothing.
    fake.received.clear();
    EXPECT_EQ(put(applid, manufacturer(16, applid, isdnorva::CAPI_REQ, alpha->controller,
                                       orva::MANU_ORVA_SUSPENDABLE)),
              0);
    EXPECT_EQ(alpha->bod_applid[0], applid);
    EXPECT_EQ(put(applid, manufacturer(18, applid, isdnorva::CAPI_REQ, alpha->controller,
                                       orva::MANU_ORVA_SUSPENDABLE, 0)),
              0);
    EXPECT_EQ(alpha->bod_applid[0], 0);
    sent = to_card(alpha);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][16], 0);

    // MANU_ORVA_CLEAR_SUSPEND empties the link's suspend slot.
    ASSERT_EQ(put(applid, manufacturer(18, applid, isdnorva::CAPI_REQ, alpha->controller,
                                       orva::MANU_ORVA_SUSPENDABLE, 1)),
              0);
    alpha->connections = 2;
    ASSERT_EQ(put(voice, connect_req(alpha, kSpeech)), 0);
    ASSERT_EQ(alpha->suspend_applid[0], applid);
    fake.received.clear();
    EXPECT_EQ(put(applid, manufacturer(16, applid, isdnorva::CAPI_REQ, alpha->controller,
                                       orva::MANU_ORVA_CLEAR_SUSPEND)),
              0);
    EXPECT_EQ(alpha->suspend_applid[0], 0);
    EXPECT_EQ(alpha->suspend_id[0], 0);
    EXPECT_EQ(alpha->suspend_pending[0], 0);
    EXPECT_TRUE(to_card(alpha).empty());
}

} // namespace
} // namespace orva::pc::link_test
