// The links' calls on the multilink thread: answer-side slaves that listen
// while the master's call exists and accept or reject the calls offered to
// them, the slaves cleared with the master, a slave whose B3 connection
// alone goes down, a slave lent to a voice call and given back, and a
// master message that waits for room in the client's rings.
#include "bundle_machine.h"

#include "bod.h"

namespace orva::pc::link_test {
namespace {

class AnswerSide : public BundleTest {
  protected:
    // A message stored for a link application as the up path stores it,
    // for what the up path would never offer the link.
    void to_link(u16 applid, const Bytes& m) {
        on_thread([&] {
            const isdnorva::ContextReference link(capi, applid);
            ASSERT_NE(link.context, nullptr);
            EXPECT_TRUE(isdnorva::capi_deliver_msg(capi, link.context, m.data()));
        });
        settle();
    }
    isdnorva::Context* context_of(u16 applid) {
        const isdnorva::ContextReference link(capi, applid);
        return link.context;
    }
    // The CONNECT_RESP the link sent for `plci`: its reject value, or -1.
    int reject_sent(u16 applid, u32 plci, std::size_t from) const {
        int reject = -1;
        for (const Bytes& m : sent(applid, isdnorva::CAPI_CONNECT, CAPI_RESP, from)) {
            if (capi_get_u32(m.data() + 8) == plci) {
                reject = capi_get_u16(m.data() + 12);
            }
        }
        return reject;
    }
};

TEST_F(AnswerSide, SlavesListenOnlyWhileTheMasterCallExists) {
    // Before the master's call the slaves do not listen.
    const u16 client = new_client();
    ASSERT_EQ(multilink_on(client, build_profile(answer_spec(2))), 1);
    for (u32 n = 1; n <= 2; ++n) {
        EXPECT_EQ(context_of(slave(client, n)->applid)->cip_mask[0], 0u);
    }
    on_thread([&] { EXPECT_EQ(isdnorva::ISDNORVA_capi_release(capi, client), 0); });
    // With the master's call offered and answered they do.
    u32 plci = 0;
    const u16 answered = answered_bundle(answer_spec(2), &plci);
    DevMLP* bundle = bundle_of(answered);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->master->state, isdnorva::MP_ANSWERED);
    EXPECT_TRUE(bundle->incoming);
    for (MP* link = bundle->master->next; link != nullptr; link = link->next) {
        EXPECT_EQ(link->listen_state, isdnorva::LISTEN_ON);
        EXPECT_EQ(context_of(link->applid)->cip_mask[0], 0x104u);
    }
    // The network clears the master: the slaves stop listening.
    up(message(14, bundle->master->applid, isdnorva::CAPI_DISCONNECT, CAPI_IND, plci));
    EXPECT_EQ(bundle->master->state, isdnorva::MP_IDLE);
    for (MP* link = bundle->master->next; link != nullptr; link = link->next) {
        EXPECT_EQ(link->listen_state, isdnorva::LISTEN_OFF);
        EXPECT_EQ(context_of(link->applid)->cip_mask[0], 0u);
    }
    EXPECT_EQ(alpha->mlp_data_used[0] + alpha->mlp_data_used[1], 0);
}

struct OfferCase {
    const char* name;
    u16 cip;
    std::string called;
    std::string subaddress;
    Bytes hlc;
    int reject;
};

TEST_F(AnswerSide, ASlaveAcceptsOrRejectsTheCallsOfferedToIt) {
    u32 plci = 0;
    const u16 client = answered_bundle(answer_spec(), &plci);
    MP* link = slave(client, 1);
    ASSERT_NE(link, nullptr);
    const OfferCase cases[] = {
        {"another number", 2, "99", "7", {}, 2},
        {"another subaddress", 2, "12", "8", {}, 2},
        {"a high layer compatibility", 8, "12", "7", {0x91, 0x81}, 7},
        {"the own number and subaddress, CIP 8", 8, "12", "7", {}, 0},
    };
    u32 next = 2;
    for (const OfferCase& c : cases) {
        SCOPED_TRACE(c.name);
        const u32 offered = alpha->controller | next++ << 8;
        const std::size_t mark = fake.received.size();
        up(connect_ind(0, offered, c.cip, c.called, c.subaddress, c.hlc));
        EXPECT_EQ(reject_sent(link->applid, offered, mark), c.reject);
        EXPECT_TRUE(logged("MLP Slave receive ConnInd, REJ = " + std::to_string(c.reject)));
        if (c.reject == 0) {
            EXPECT_EQ(sent(link->applid, isdnorva::CAPI_ALERT, CAPI_REQ, mark).size(), 1u);
            EXPECT_EQ(link->state, isdnorva::MP_ANSWERED);
            EXPECT_EQ(link->address, offered);
            continue;
        }
        EXPECT_EQ(link->state, isdnorva::MP_IDLE);
        // The network ends the rejected call: answered, nothing else.
        up(message(14, link->applid, isdnorva::CAPI_DISCONNECT, CAPI_IND, offered));
        EXPECT_EQ(sent(link->applid, isdnorva::CAPI_DISCONNECT, CAPI_RESP, mark).size(), 1u);
        EXPECT_EQ(link->state, isdnorva::MP_IDLE);
    }
    EXPECT_EQ(alpha->mlp_data_used[0] + alpha->mlp_data_used[1], 2) << "master and slave";

    // Calls the up path would not offer the busy link: a second call and
    // a call of CIP 1 are rejected by the indication's own PLCI; the busy
    // link keeps its call.
    const u32 busy_plci = link->address;
    const std::size_t mark = fake.received.size();
    to_link(link->applid, connect_ind(link->applid, alpha->controller | 0x700, 2, "12", "7"));
    EXPECT_TRUE(logged("MLP Slave receive ConnInd, REJ = 1"));
    EXPECT_EQ(link->state, isdnorva::MP_ANSWERED);
    EXPECT_EQ(link->address, busy_plci);
    // Its DISCONNECT_IND is answered and changes nothing else.
    to_link(link->applid, message(14, link->applid, isdnorva::CAPI_DISCONNECT, CAPI_IND,
                                  alpha->controller | 0x700));
    const auto resps = sent(link->applid, isdnorva::CAPI_DISCONNECT, CAPI_RESP, mark);
    ASSERT_EQ(resps.size(), 1u);
    EXPECT_EQ(capi_get_u32(resps[0].data() + 8), alpha->controller | 0x700u);
    EXPECT_EQ(link->state, isdnorva::MP_ANSWERED);
    EXPECT_EQ(alpha->mlp_data_used[0] + alpha->mlp_data_used[1], 2);
    EXPECT_EQ(bundle_of(client)->busy, 0);
}

TEST_F(AnswerSide, ACallOfferedWhileTheMasterIsOfferedIsAlertedAndLeftOffered) {
    const u16 client = new_client();
    ASSERT_EQ(multilink_on(client, build_profile(answer_spec())), 1);
    DevMLP* bundle = bundle_of(client);
    Bytes listen = message(26, client, isdnorva::CAPI_LISTEN, CAPI_REQ, alpha->controller);
    capi_put_u32(listen.data() + 16, 0x104);
    ASSERT_EQ(put(client, listen), 0);
    settle();
    up(connect_ind(bundle->master->applid, alpha->controller | 0x100, 2));
    ASSERT_EQ(bundle->master->state, isdnorva::MP_OFFERED);
    MP* link = slave(client, 1);
    const std::size_t mark = fake.received.size();
    up(connect_ind(0, alpha->controller | 0x200, 2, "12", "7"));
    EXPECT_EQ(link->state, isdnorva::MP_OFFERED);
    EXPECT_EQ(sent(link->applid, isdnorva::CAPI_ALERT, CAPI_REQ, mark).size(), 1u);
    EXPECT_TRUE(sent(link->applid, isdnorva::CAPI_CONNECT, CAPI_RESP, mark).empty());
    // The client's data is confirmed and not sent before the first frame.
    EXPECT_EQ(put(client, data_b3_req(client, alpha->controller | 0x10100, 3, pattern(8, 1))), 0);
    EXPECT_TRUE(fake.data.empty());
    settle(150);
    bool confirmed = false;
    for (const Bytes& m : client_got(client)) {
        if (m[4] == isdnorva::CAPI_DATA_B3 && m[5] == CAPI_CONF) {
            confirmed = true;
            EXPECT_EQ(capi_get_u16(m.data() + 12), 3);
            EXPECT_EQ(capi_get_u16(m.data() + 14), 0);
        }
    }
    EXPECT_TRUE(confirmed);
}

TEST_F(AnswerSide, WithBothDataAreasTakenAFurtherSlaveCallIsRejectedWith7) {
    // The first call is offered to both idle slaves; the first takes it
    // with the adapter's second data area.
    u32 slave_plci = 0;
    const u16 client = bundle_with_slave_call(answer_spec(2), &slave_plci);
    MP* second = slave(client, 2);
    EXPECT_EQ(second->state, isdnorva::MP_IDLE);
    EXPECT_EQ(alpha->mlp_data_used[0] + alpha->mlp_data_used[1], 2);
    // The next call reaches the idle slave, which has no data area left.
    const u32 next = alpha->controller | 0x600;
    const std::size_t mark = fake.received.size();
    up(connect_ind(0, next, 2, "12", "7"));
    EXPECT_EQ(reject_sent(second->applid, next, mark), 7);
    up(message(14, second->applid, isdnorva::CAPI_DISCONNECT, CAPI_IND, next));
    EXPECT_EQ(second->state, isdnorva::MP_IDLE);
    EXPECT_EQ(slave(client, 1)->state, isdnorva::MP_ANSWERED);
    EXPECT_EQ(bundle_of(client)->busy, 0);
}

TEST_F(AnswerSide, WhenTheNetworkClearsTheMasterEverySlaveCallIsCleared) {
    u32 slave_plci = 0;
    const u16 client = bundle_with_slave_call(answer_spec(), &slave_plci);
    MP* link = slave(client, 1);
    ASSERT_NO_FATAL_FAILURE(connect_slave(link));
    DevMLP* bundle = bundle_of(client);
    const u16 master = bundle->master->applid;
    const u32 master_plci = bundle->master->address;
    const std::size_t mark = fake.received.size();
    up(message(15, master, isdnorva::CAPI_DISCONNECT_B3, CAPI_IND, master_plci | 0x10000));
    EXPECT_TRUE(logged("MLP master recv a DISC B3 IND"));
    flush();
    up(message(14, master, isdnorva::CAPI_DISCONNECT, CAPI_IND, master_plci));
    flush();
    EXPECT_EQ(sent(link->applid, isdnorva::CAPI_DISCONNECT_B3, CAPI_REQ, mark).size(), 1u);
    EXPECT_EQ(sent(link->applid, isdnorva::CAPI_DISCONNECT, CAPI_REQ, mark).size(), 1u);
    EXPECT_EQ(sent(link->applid, isdnorva::CAPI_DISCONNECT, CAPI_RESP, mark).size(), 1u);
    EXPECT_EQ(link->state, isdnorva::MP_IDLE);
    EXPECT_EQ(link->address, alpha->controller);
    EXPECT_EQ(bundle->master->state, isdnorva::MP_IDLE);
    EXPECT_EQ(bundle->busy, 0);
    EXPECT_EQ(alpha->mlp_data_used[0] + alpha->mlp_data_used[1], 0);
    // The client heard of its own call only.
    std::size_t disconnects = 0;
    for (const Bytes& m : client_got(client)) {
        EXPECT_EQ(capi_get_u16(m.data() + 2), client);
        disconnects += m[4] == isdnorva::CAPI_DISCONNECT && m[5] == CAPI_IND ? 1 : 0;
    }
    EXPECT_EQ(disconnects, 1u);
}

TEST_F(AnswerSide, ASlaveWhoseB3ConnectionAloneGoesDownKeepsItsBChannel) {
    u32 slave_plci = 0;
    const u16 client = bundle_with_slave_call(answer_spec(), &slave_plci);
    MP* link = slave(client, 1);
    ASSERT_NO_FATAL_FAILURE(connect_slave(link));
    const std::size_t mark = fake.received.size();
    up(message(15, link->applid, isdnorva::CAPI_DISCONNECT_B3, CAPI_IND, slave_plci | 0x10000));
    EXPECT_EQ(link->state, isdnorva::MP_CONNECTED);
    EXPECT_EQ(sent(link->applid, isdnorva::CAPI_DISCONNECT_B3, CAPI_RESP, mark).size(), 1u);
    EXPECT_TRUE(sent(link->applid, isdnorva::CAPI_DISCONNECT, CAPI_REQ, mark).empty());
    EXPECT_EQ(link->ring_next, nullptr);
    // The network clears the call: busy, which nothing raised, stays 0.
    up(message(14, link->applid, isdnorva::CAPI_DISCONNECT, CAPI_IND, slave_plci));
    EXPECT_EQ(link->state, isdnorva::MP_IDLE);
    EXPECT_EQ(bundle_of(client)->busy, 0);
}

TEST_F(AnswerSide, ASlaveLentToAVoiceCallClearsItsCallBeforeTheVoiceCallGoesOut) {
    u32 slave_plci = 0;
    const u16 client = bundle_with_slave_call(answer_spec(), &slave_plci);
    MP* link = slave(client, 1);
    ASSERT_NO_FATAL_FAILURE(connect_slave(link));
    // The link declares itself suspendable on its card, as the cycle's
    // added links do.
    ASSERT_EQ(put(link->applid, manufacturer(18, link->applid, CAPI_REQ, alpha->controller,
                                             orva::MANU_ORVA_SUSPENDABLE, 1)),
              0);
    settle();
    const u16 voice = register_app();
    alpha->connections = 2;
    Bytes voice_req = message(30, voice, isdnorva::CAPI_CONNECT, CAPI_REQ, alpha->controller, 21);
    capi_put_u16(voice_req.data() + 12, 1);
    const std::size_t mark = fake.received.size();
    ASSERT_EQ(put(voice, voice_req), 0);
    settle();
    EXPECT_EQ(link->lent, 1);
    EXPECT_EQ(bundle_of(client)->lent_links, 1);
    // The running link ends its PPP first: an LCP Terminate-Request that
    // the peer never answers, then the terminate timer clears the call.
    const Bytes terminate = last_frame(link);
    ASSERT_GE(terminate.size(), 8u);
    EXPECT_EQ(Bytes(terminate.begin(), terminate.begin() + 5), (Bytes{0xFF, 3, 0xC0, 0x21, 5}));
    flush();
    EXPECT_EQ(link->state, isdnorva::MP_PPP);
    settle(3000);
    flush();
    EXPECT_EQ(link->state, isdnorva::MP_IDLE);
    // The link's DISCONNECT_RESP went to the card before the voice call.
    std::size_t resp_at = 0;
    std::size_t voice_at = 0;
    for (std::size_t i = mark; i < fake.received.size(); ++i) {
        const Bytes& m = fake.received[i].bytes;
        if (capi_get_u16(m.data() + 2) == link->applid && m[4] == isdnorva::CAPI_DISCONNECT &&
            m[5] == CAPI_RESP) {
            resp_at = i;
        }
        if (capi_get_u16(m.data() + 2) == voice && m[4] == isdnorva::CAPI_CONNECT &&
            m[5] == CAPI_REQ) {
            voice_at = i;
        }
    }
    ASSERT_NE(resp_at, 0u);
    ASSERT_NE(voice_at, 0u);
    EXPECT_LT(resp_at, voice_at);
    // The voice call ends: the link is given back.
    const u32 voice_plci = alpha->controller | 0x300;
    up(message(14, voice, isdnorva::CAPI_DISCONNECT, CAPI_IND, voice_plci));
    answers(voice);
    ASSERT_EQ(put(voice, message(12, voice, isdnorva::CAPI_DISCONNECT, CAPI_RESP, voice_plci)), 0);
    settle();
    EXPECT_EQ(link->lent, 0);
    EXPECT_EQ(bundle_of(client)->lent_links, 0);
}

TEST_F(AnswerSide, AMasterMessageWaitsForRoomInTheClientsRings) {
    Context* client_context = nullptr;
    u32 plci = 0;
    const u16 client = answered_bundle(answer_spec(), &plci);
    client_got(client);
    DevMLP* bundle = bundle_of(client);
    client_context = bundle->client;
    // Fill the client's message ring.
    on_thread([&] {
        for (u16 size : {200, 12}) {
            Bytes filler = message(size, client, isdnorva::CAPI_INFO, CAPI_IND, plci);
            while (isdnorva::capi_write_msg(client_context, filler.data(), isdnorva::RING_COMMIT) !=
                   nullptr) {
            }
        }
    });
    up(message(14, bundle->master->applid, isdnorva::CAPI_DISCONNECT, CAPI_IND, plci));
    EXPECT_NE(bundle->master->state, isdnorva::MP_IDLE) << "not followed while not delivered";
    std::size_t disconnects = 0;
    for (int round = 0; round < 4; ++round) {
        for (const Bytes& m : client_got(client)) {
            disconnects += m[4] == isdnorva::CAPI_DISCONNECT && m[5] == CAPI_IND ? 1 : 0;
        }
        settle();
    }
    EXPECT_EQ(disconnects, 1u);
    EXPECT_EQ(bundle->master->state, isdnorva::MP_IDLE);
    EXPECT_EQ(alpha->mlp_data_used[0] + alpha->mlp_data_used[1], 0);
}

// A CHAP challenge on a slave goes to the client; the client's response
// goes out on that slave, and its confirmation comes back to the client
// under the client's handle, of the master's NCCI, in its own 16 bytes.
TEST_F(AnswerSide, ASlavesConfirmationReachesTheClientInItsOwnLengthOfTheMastersNcci) {
    u32 slave_plci = 0;
    const u16 client = bundle_with_slave_call(answer_spec(), &slave_plci);
    MP* link = slave(client, 1);
    ASSERT_NO_FATAL_FAILURE(connect_slave(link));
    client_got(client);
    const Bytes challenge = {0xFF, 3, 0xC2, 0x23, 1, 7, 0, 9, 4, 1, 2, 3, 4};
    up(data_b3_ind(link->applid, slave_plci | 0x10000, challenge));
    auto got = client_got(client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][4], isdnorva::CAPI_DATA_B3);
    EXPECT_EQ(link->ppp.chap_pending, 1);
    const Bytes response = {0xFF, 3, 0xC2, 0x23, 2, 7, 0, 9, 4, 9, 9, 9, 9};
    const std::size_t mark = fake.data.size();
    ASSERT_EQ(
        put(client, data_b3_req(client, bundle_of(client)->master->address, 0x4242, response)), 0);
    settle();
    const auto sent_frames = frames(link, mark);
    ASSERT_EQ(sent_frames.size(), 1u);
    EXPECT_EQ(sent_frames[0], response);
    const u16 handle = fake.data.back().handle;
    // A confirmation that claims more than its 16 bytes.
    Bytes conf = message(26, link->applid, isdnorva::CAPI_DATA_B3, CAPI_CONF, slave_plci | 0x10000);
    capi_put_u16(conf.data() + 12, handle);
    up(conf);
    got = client_got(client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 16u);
    EXPECT_EQ(capi_get_u32(got[0].data() + 8), bundle_of(client)->master->address);
    EXPECT_EQ(capi_get_u16(got[0].data() + 12), 0x4242);
}

// Every request and response the links built in a slave call's life: its
// listen, its answer, its B3 answers and its clearing, and a dialled slave's
// CONNECT_REQ, taken apart and built again by libcapi20.
TEST_F(AnswerSide, TheMessagesTheLinksBuildPassTheLibcapi20LayoutCheck) {
    u32 slave_plci = 0;
    const u16 client = bundle_with_slave_call(answer_spec(), &slave_plci);
    MP* link = slave(client, 1);
    ASSERT_NO_FATAL_FAILURE(connect_slave(link));
    up(connect_ind(0, alpha->controller | 0x500, 1));
    const Bytes in = pattern(9, 2);
    Bytes ind = message(22, link->applid, isdnorva::CAPI_DATA_B3, CAPI_IND, slave_plci | 0x10000);
    capi_put_u16(ind.data() + 16, static_cast<u16>(in.size()));
    capi_put_u16(ind.data() + 18, 4);
    ind.insert(ind.end(), in.begin(), in.end());
    up(ind);
    DevMLP* bundle = bundle_of(client);
    up(message(15, bundle->master->applid, isdnorva::CAPI_DISCONNECT_B3, CAPI_IND,
               bundle->master->address | 0x10000));
    flush();
    std::vector<Bytes> built;
    for (const auto& m : fake.received) {
        if (capi_get_u16(m.bytes.data() + 2) == link->applid &&
            m.bytes[4] != isdnorva::CAPI_MANUFACTURER) {
            built.push_back(m.bytes);
        }
    }
    // The listen is answered by the driver itself; its CAPI record shows it.
    for (const Bytes& record : log_records()) {
        if (record.size() > 12 + 12 && record[10] == 2 &&
            capi_get_u16(record.data() + 14) == link->applid &&
            record[16] == isdnorva::CAPI_LISTEN && record[17] == CAPI_REQ) {
            built.emplace_back(record.begin() + 12, record.end());
        }
    }
    std::set<u16> kinds;
    for (const Bytes& m : built) {
        kinds.insert(static_cast<u16>(m[4] << 8 | m[5]));
        EXPECT_EQ(capi_get_u16(m.data()), m.size());
#ifdef ORVA_HAVE_LIBCAPI20
        EXPECT_EQ(test::capi20_reencode(m), m) << std::hex << (m[4] << 8 | m[5]);
#endif
    }
    const std::set<u16> expected = {
        isdnorva::CAPI_LISTEN << 8 | CAPI_REQ,
        isdnorva::CAPI_ALERT << 8 | CAPI_REQ,
        isdnorva::CAPI_CONNECT << 8 | CAPI_RESP,
        isdnorva::CAPI_CONNECT_ACTIVE << 8 | CAPI_RESP,
        isdnorva::CAPI_CONNECT_B3 << 8 | CAPI_RESP,
        isdnorva::CAPI_CONNECT_B3_ACTIVE << 8 | CAPI_RESP,
        isdnorva::CAPI_DATA_B3 << 8 | CAPI_RESP,
        isdnorva::CAPI_DISCONNECT_B3 << 8 | CAPI_REQ,
        isdnorva::CAPI_DISCONNECT_B3 << 8 | CAPI_RESP,
        isdnorva::CAPI_DISCONNECT << 8 | CAPI_REQ,
        isdnorva::CAPI_DISCONNECT << 8 | CAPI_RESP,
    };
    for (u16 kind : expected) {
        EXPECT_TRUE(kinds.count(kind)) << std::hex << kind;
    }
}

} // namespace
} // namespace orva::pc::link_test
