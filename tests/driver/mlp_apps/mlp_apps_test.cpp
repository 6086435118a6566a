// Link applications of fake bundles over two adapters: registration and its
// refusals, the two data areas of a card, the reassembly windows that share
// a card's 32 buffers, release of a link with a call, and storage given
// back after its card has gone.
#include "link_machine.h"

#include "orva/manufacturer.h"

namespace orva::pc::link_test {
namespace {

using isdnorva::DevMLP;
using isdnorva::MP;

// A link record as the bundle manager chains it, for the storage calls.
MP link_record(MP* next, u16 applid, u8 controller) {
    MP link{};
    link.next = next;
    link.applid = applid;
    link.controller = controller;
    return link;
}

class MlpAppsTest : public LinkMachineTest {
  protected:
    BOOLEAN alloc_data(DevMLP& bundle, u16 applid) {
        BOOLEAN ok = FALSE;
        on_thread([&] { ok = isdnorva::AllocMLPData(&bundle, applid); });
        return ok;
    }
    BOOLEAN alloc_window(DevMLP& bundle) {
        BOOLEAN ok = FALSE;
        on_thread([&] { ok = isdnorva::AllocMLPQ(&bundle); });
        return ok;
    }
    void free_window(DevMLP& bundle) {
        on_thread([&] { isdnorva::FreeMLPQ(&bundle); });
    }
    u16 release(DevMLP& bundle, u16 applid) {
        u16 info = 0xFFFF;
        on_thread([&] { info = isdnorva::MLP_Release(&bundle, applid); });
        return info;
    }
    static u32 buffers_in_use(const Card* card) {
        u32 n = 0;
        for (const isdnorva::MLPQ& buffer : card->mlpq) {
            n += buffer.in_use != 0 ? 1 : 0;
        }
        return n;
    }
};

TEST_F(MlpAppsTest, RegisterNamesTheCardAndTellsIt) {
    Context* context = nullptr;
    const u16 applid = link(bundle_a, "alpha", &context);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->applid, applid);
    EXPECT_TRUE(context->named);
    EXPECT_STREQ(context->name, "alpha");
    EXPECT_EQ(context->controller, alpha->controller);
    EXPECT_EQ(context->card, alpha);
    EXPECT_EQ(context->name_index, 0);
    EXPECT_EQ(context->msg_end, context->msg_start + 2048 - 2);
    EXPECT_EQ(context->data_start, nullptr);
    const std::vector<Bytes> sent = to_card(alpha);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), orva::kAddUserMessageSize);
    EXPECT_EQ(function_of(sent[0]), orva::MANU_ORVA_ADD_USER);
    EXPECT_EQ(isdnorva::capi_get_u16(sent[0].data() + 16), applid);
    EXPECT_EQ(isdnorva::capi_get_u16(sent[0].data() + 18), 1);
    EXPECT_EQ(isdnorva::capi_get_u16(sent[0].data() + 20), 4);
    EXPECT_EQ(isdnorva::capi_get_u16(sent[0].data() + 22), 1532);
    EXPECT_TRUE(to_card(beta).empty());
}

TEST_F(MlpAppsTest, RegisterRefusals) {
    struct Case {
        const char* name;
        const char* card_name;
        u16 info;
    };
    const Case cases[] = {
        {"unknown name", "gamma", 0x1002},
        {"empty name", "", 0x1002},
        {"no name", nullptr, 0x1002},
        {"name too long for the tables", "alphaalphaalpha1", 0x1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u16 applid = 0xBEEF;
        Context* context = nullptr;
        u16 info = 0;
        on_thread([&] {
            info = isdnorva::MLP_Register(&bundle_a, &context, &applid, c.card_name,
                                          isdnorva::SLOTS_DESCENDING);
        });
        EXPECT_EQ(info, c.info);
        EXPECT_EQ(applid, 0);
        EXPECT_EQ(context, nullptr);
    }
    EXPECT_TRUE(fake.received.empty());

    // Every slot taken: 0x1001 and ApplID 0.
    for (u32 i = 0; i < isdnorva::MAX_SLOTS; ++i) {
        link(bundle_a, "beta");
    }
    u16 applid = 0xBEEF;
    u16 info = 0;
    on_thread([&] {
        info =
            isdnorva::MLP_Register(&bundle_a, nullptr, &applid, "beta", isdnorva::SLOTS_ASCENDING);
    });
    EXPECT_EQ(info, 0x1001);
    EXPECT_EQ(applid, 0);
}

TEST_F(MlpAppsTest, ACardLendsTwoDataAreasOnly) {
    Context* first = nullptr;
    Context* second = nullptr;
    Context* third = nullptr;
    const u16 a = link(bundle_a, "alpha", &first);
    const u16 b = link(bundle_b, "alpha", &second);
    const u16 c = link(bundle_b, "alpha", &third);
    const u16 other = link(bundle_b, "beta");

    EXPECT_TRUE(alloc_data(bundle_a, a));
    EXPECT_TRUE(alloc_data(bundle_b, b));
    EXPECT_FALSE(alloc_data(bundle_b, c));
    EXPECT_EQ(third->data_start, nullptr);
    EXPECT_EQ(first->data_start, alpha->mlp_data[0].data);
    EXPECT_EQ(first->data_end, alpha->mlp_data[0].data + isdnorva::MLP_DATA_SIZE);
    EXPECT_EQ(second->data_start, alpha->mlp_data[1].data);
    // The other card's areas are its own.
    EXPECT_TRUE(alloc_data(bundle_b, other));
    EXPECT_EQ(beta->mlp_data_used[0], 1);
    EXPECT_FALSE(alloc_data(bundle_a, 0x7777));

    // A block delivered for the link lands in the card's area.
    Bytes ind = message(22, a, isdnorva::CAPI_DATA_B3, isdnorva::CAPI_IND, 0x10101);
    isdnorva::capi_put_u16(ind.data() + 16, 3);
    const u8 payload[3] = {0x7E, 0xFF, 0x03};
    on_thread(
        [&] { EXPECT_TRUE(isdnorva::capi_deliver_data_ind(capi, first, ind.data(), payload)); });
    EXPECT_EQ(std::memcmp(alpha->mlp_data[0].data, payload, 3), 0);
    answers(a);

    // The first area comes back and goes to the third link.
    on_thread([&] { isdnorva::FreeMLPData(capi, a); });
    EXPECT_EQ(first->data_start, nullptr);
    EXPECT_EQ(first->data_end, nullptr);
    EXPECT_EQ(alpha->mlp_data_used[0], 0);
    EXPECT_TRUE(alloc_data(bundle_b, c));
    EXPECT_EQ(third->data_start, alpha->mlp_data[0].data);
    // Freeing twice, or an application without area, changes nothing.
    on_thread([&] {
        isdnorva::FreeMLPData(capi, a);
        isdnorva::FreeMLPData(capi, 0x7777);
    });
    EXPECT_EQ(alpha->mlp_data_used[0], 1);
    EXPECT_EQ(alpha->mlp_data_used[1], 1);
}

TEST_F(MlpAppsTest, TwoBundlesShareACardsBuffersAndFallBackToTheOther) {
    // Bundle A's last 12 entries already hold buffers of its own, so it
    // takes 20 of alpha's buffers.
    std::vector<u8> own(12 * 2, 0xAA);
    for (u32 i = 20; i < isdnorva::MLP_WINDOW; ++i) {
        bundle_a.window[i].buffer = &own[(i - 20) * 2 + 1];
    }
    MP a_master = link_record(nullptr, link(bundle_a, "alpha"), alpha->controller);
    bundle_a.master = &a_master;
    EXPECT_TRUE(alloc_window(bundle_a));
    EXPECT_EQ(bundle_a.window[0].buffer, alpha->mlpq[0].data);
    EXPECT_EQ(bundle_a.window[19].buffer, alpha->mlpq[19].data);
    EXPECT_EQ(buffers_in_use(alpha), 20u);

    // Bundle B: its master on alpha takes the 12 left, its slave on beta the rest.
    MP b_slave = link_record(nullptr, link(bundle_b, "beta"), beta->controller);
    MP b_master = link_record(&b_slave, link(bundle_b, "alpha"), alpha->controller);
    bundle_b.master = &b_master;
    EXPECT_TRUE(alloc_window(bundle_b));
    EXPECT_EQ(bundle_b.window[0].buffer, alpha->mlpq[20].data);
    EXPECT_EQ(bundle_b.window[11].buffer, alpha->mlpq[31].data);
    EXPECT_EQ(bundle_b.window[12].buffer, beta->mlpq[0].data);
    EXPECT_EQ(bundle_b.window[31].buffer, beta->mlpq[19].data);
    EXPECT_EQ(buffers_in_use(alpha), 32u);
    EXPECT_EQ(buffers_in_use(beta), 20u);

    // A third bundle on alpha alone finds nothing; one on beta alone gets
    // the 12 left and keeps them although they are not enough.
    DevMLP bundle_c{};
    bundle_c.capi = capi;
    EXPECT_FALSE(alloc_window(bundle_c)) << "no first link";
    MP c_master = link_record(nullptr, link(bundle_c, "beta"), beta->controller);
    MP c_none = link_record(nullptr, 0, 0);
    c_master.next = &c_none;
    bundle_c.master = &c_master;
    EXPECT_FALSE(alloc_window(bundle_c));
    EXPECT_EQ(bundle_c.window[11].buffer, beta->mlpq[31].data);
    EXPECT_EQ(bundle_c.window[12].buffer, nullptr);
    EXPECT_EQ(buffers_in_use(beta), 32u);

    // Returning B's window frees exactly its buffers.
    free_window(bundle_b);
    for (const auto& entry : bundle_b.window) {
        EXPECT_EQ(entry.buffer, nullptr);
    }
    EXPECT_EQ(buffers_in_use(alpha), 20u);
    EXPECT_EQ(alpha->mlpq[19].in_use, 1);
    EXPECT_EQ(alpha->mlpq[20].in_use, 0);
    EXPECT_EQ(buffers_in_use(beta), 12u);

    // A's own entries belong to no card: cleared, their bytes untouched.
    free_window(bundle_a);
    free_window(bundle_c);
    EXPECT_EQ(buffers_in_use(alpha), 0u);
    EXPECT_EQ(buffers_in_use(beta), 0u);
    EXPECT_EQ(own, std::vector<u8>(24, 0xAA));
    EXPECT_EQ(bundle_a.window[31].buffer, nullptr);
}

TEST_F(MlpAppsTest, ReleaseClosesTheCallBeforeDeletingTheUser) {
    Context* context = nullptr;
    const u16 applid = link(bundle_a, "alpha", &context);
    ASSERT_TRUE(alloc_data(bundle_a, applid));
    const u32 plci = alpha->controller | 0x0100;
    context->conn[alpha->controller - 1][1] = {plci, isdnorva::CONN_CONNECTED, 9};
    // A DATA_B3_IND still waiting for the link is answered to the card.
    Bytes ind = message(22, applid, isdnorva::CAPI_DATA_B3, isdnorva::CAPI_IND, plci | 0x10000);
    isdnorva::capi_put_u16(ind.data() + 16, 1);
    isdnorva::capi_put_u16(ind.data() + 18, 0x55);
    const u8 byte = 0x42;
    on_thread(
        [&] { ASSERT_TRUE(isdnorva::capi_deliver_data_ind(capi, context, ind.data(), &byte)); });
    fake.received.clear();

    EXPECT_EQ(release(bundle_a, applid), 0);
    const std::vector<Bytes> sent = to_card(alpha);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0][4], isdnorva::CAPI_DATA_B3);
    EXPECT_EQ(sent[0][5], isdnorva::CAPI_RESP);
    EXPECT_EQ(isdnorva::capi_get_u16(sent[0].data() + 12), 0x55);
    EXPECT_EQ(sent[1][4], isdnorva::CAPI_DISCONNECT);
    EXPECT_EQ(sent[1][5], isdnorva::CAPI_REQ);
    EXPECT_EQ(isdnorva::capi_get_u16(sent[1].data() + 2), applid);
    EXPECT_EQ(isdnorva::capi_get_u32(sent[1].data() + 8), plci);
    EXPECT_EQ(function_of(sent[2]), orva::MANU_ORVA_DEL_USER);
    EXPECT_EQ(isdnorva::capi_get_u32(sent[2].data() + 16), applid);
    EXPECT_EQ(alpha->mlp_data_used[0], 0);
    EXPECT_TRUE(to_card(beta).empty());

    EXPECT_EQ(release(bundle_a, applid), 0x1101);
    EXPECT_EQ(release(bundle_a, 0), 0x1101);
}

// A link's notifications still queued for the multilink thread go back to
// the free list with the link, as an ordinary release gives back its own.
TEST_F(MlpAppsTest, ReleaseGivesBackTheLinksQueuedNotifications) {
    Context* context = nullptr;
    const u16 applid = link(bundle_a, "alpha", &context);
    Context* other = nullptr;
    link(bundle_a, "alpha", &other);
    context->signal_data = 0x1234;
    other->signal_data = 0x5678;
    auto queued = [&] {
        std::vector<u32> out;
        for (PLIST_ENTRY e = capi->mlp_queue.head.Flink; e != &capi->mlp_queue.head; e = e->Flink) {
            out.push_back(CONTAINING_RECORD(e, isdnorva::NotifyNode, link)->signal_data);
        }
        return out;
    };
    on_thread([&] {
        for (u32 data : {0x1234u, 0x5678u, 0x1234u}) {
            PLIST_ENTRY e =
                ExInterlockedRemoveHeadList(&capi->free_nodes.head, &capi->free_nodes.lock);
            ASSERT_NE(e, nullptr);
            CONTAINING_RECORD(e, isdnorva::NotifyNode, link)->signal_data = data;
            ExInterlockedInsertTailList(&capi->mlp_queue.head, e, &capi->mlp_queue.lock);
        }
        EXPECT_EQ(isdnorva::MLP_Release(&bundle_a, applid), 0);
        EXPECT_EQ(queued(), std::vector<u32>{0x5678u});
    });
}

TEST_F(MlpAppsTest, StorageOfACardThatWentIsNotTouched) {
    Context* context = nullptr;
    const u16 applid = link(bundle_a, "beta", &context);
    MP master = link_record(nullptr, applid, beta->controller);
    bundle_a.master = &master;
    ASSERT_TRUE(alloc_window(bundle_a));
    ASSERT_TRUE(alloc_data(bundle_a, applid));
    ASSERT_NE(context->data_start, nullptr);

    ASSERT_EQ(pc->pnp().unplug("usbta"), STATUS_SUCCESS);
    ASSERT_EQ(capi->cards[1], nullptr);

    // Under the sanitizers a write into the card that went would be caught.
    free_window(bundle_a);
    for (const auto& entry : bundle_a.window) {
        EXPECT_EQ(entry.buffer, nullptr);
    }
    on_thread([&] { isdnorva::FreeMLPData(capi, applid); });
    EXPECT_EQ(context->data_start, nullptr);
    EXPECT_EQ(context->data_write, nullptr);
    EXPECT_FALSE(alloc_data(bundle_a, applid)) << "no card";
    EXPECT_EQ(release(bundle_a, applid), 0);
    EXPECT_TRUE(to_card(alpha).empty());
}

} // namespace
} // namespace orva::pc::link_test
