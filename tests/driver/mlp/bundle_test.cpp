// The bundle manager's client side: multilink on and its refusals, the
// master carrying the client's call and data unchanged, the client's
// requests the bundle refuses, and turning multilink off or releasing the
// client leaving nothing behind.
#include "bundle_machine.h"

namespace orva::pc::link_test {
namespace {

// Entry i has the controller name "c" and the number "3", each followed by i, so the slaves can be
// told apart: the first is "c0" calling "30".
ProfileSpec dial_spec(u32 slaves = 1) {
    ProfileSpec spec;
    spec.dial_multilink = 1;
    for (u32 i = 0; i < slaves; ++i) {
        spec.links.push_back({.kind = kDial,
                              .controller = "c" + std::to_string(i),
                              .call_number = "3" + std::to_string(i)});
    }
    return spec;
}

// `called` brings its own length byte and is not checked, which lets a test pass a malformed one.
// The default tail is the eight empty structs behind the called number; with an empty tail the
// message ends right after `called`.
Bytes connect_req(u16 applid, u8 controller, const Bytes& called, const Bytes& tail = Bytes(8, 0)) {
    Bytes m = message(14, applid, isdnorva::CAPI_CONNECT, CAPI_REQ, controller);
    capi_put_u16(m.data() + 12, 2);
    m.insert(m.end(), called.begin(), called.end());
    m.insert(m.end(), tail.begin(), tail.end());
    capi_put_u16(m.data(), static_cast<u16>(m.size()));
    return m;
}

class MultilinkOn : public BundleTest {};

struct RefusedCase {
    const char* name;
    ProfileSpec spec;
};

// The expected value 0 is a confirmation that refuses, unlike the -1 multilink_on() gives when
// none came. Afterwards the client must still work as an application without a bundle, which the
// listen request shows.
TEST_F(MultilinkOn, IsRefusedForProfilesThatBuildNoBundleAndLeavesTheClientAsItWas) {
    ProfileSpec dial_without_dial_links;
    dial_without_dial_links.dial_multilink = 1;
    // build_profile() counts this link as answers 1, dials 0, while the head asks for dial
    // multilink.
    dial_without_dial_links.links = {{.kind = kAnswer}};
    ProfileSpec answer_with_dial_entries;
    answer_with_dial_entries.answer_multilink = 1;
    answer_with_dial_entries.links = {{.kind = kDial, .call_number = "1"},
                                      {.kind = kDial, .controller = "c2", .call_number = "2"}};
    ProfileSpec no_entries;
    no_entries.answer_multilink = 1;
    ProfileSpec string_too_long = dial_spec();
    // Forty digits are stored as 41 bytes with the terminator; the rest of the profile is a plain
    // dial_spec().
    string_too_long.links[0].call_number = std::string(40, '7');
    const RefusedCase cases[] = {
        {"dial multilink without dial links", dial_without_dial_links},
        {"only dial entries on the answer side", answer_with_dial_entries},
        {"no link entries", no_entries},
        {"a link string over 32 characters", string_too_long},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const u16 client = new_client();
        // Taken after the client has registered, so an equal count later means that the client
        // still has a slot and no link's slot stayed taken.
        const u32 slots = slots_taken();
        EXPECT_EQ(multilink_on(client, build_profile(c.spec)), 0);
        EXPECT_TRUE(logged("MLP Initialize Fail!!"));
        EXPECT_EQ(bundles_in_use(), 0u);
        EXPECT_EQ(slots_taken(), slots);
        // An ordinary application again: its requests are its own.
        Bytes listen = message(26, client, isdnorva::CAPI_LISTEN, CAPI_REQ, alpha->controller);
        EXPECT_EQ(put(client, listen), 0);
        settle();
        const auto got = client_got(client);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][4], isdnorva::CAPI_LISTEN);
        EXPECT_EQ(capi_get_u16(got[0].data() + 2), client);
        on_thread([&] { EXPECT_EQ(isdnorva::ISDNORVA_capi_release(capi, client), 0); });
    }
}

// All five clients are registered for alpha. The refusal of the fifth must leave the four bundles
// in use and the fifth client tied to none.
TEST_F(MultilinkOn, AFifthBundleOnOneAdapterIsRefused) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(multilink_on(new_client(), build_profile(dial_spec())), 1) << i;
    }
    const u16 fifth = new_client();
    EXPECT_EQ(multilink_on(fifth, build_profile(dial_spec())), 0);
    EXPECT_EQ(bundles_in_use(), 4u);
    EXPECT_EQ(bundle_of(fifth), nullptr);
}

TEST_F(MultilinkOn, BuildsTheMasterAndAtMostFifteenSlaves) {
    const u16 client = new_client();
    const u32 slots = slots_taken();
    // Sixteen entries are one more than fit behind the master; the last is left out and multilink
    // still comes on.
    ProfileSpec spec = dial_spec(16);
    for (LinkSpec& link : spec.links) {
        link.call_number = "5";
    }
    EXPECT_EQ(multilink_on(client, build_profile(spec)), 1);
    DevMLP* bundle = bundle_of(client);
    ASSERT_NE(bundle, nullptr);
    u32 links = 0;
    for (MP* link = bundle->master; link != nullptr; link = link->next) {
        ++links;
        EXPECT_EQ(link->controller, alpha->controller) << "every link on the client's adapter";
    }
    EXPECT_EQ(links, 16u);
    EXPECT_EQ(slots_taken(), slots - 1 + 16) << "the client out of its slot, 16 links in";
    EXPECT_TRUE(logged("MLP link entry 16 left out"));
    // The master's slot is searched from the top, the slaves' from the bottom.
    EXPECT_EQ(capi->slots[19].context->applid, bundle->master->applid);
    EXPECT_EQ(capi->slots[0].context->applid, bundle->master->next->applid);
    // The slave's profile head: the entry's controller name, line 2.
    MP* first = bundle->master->next;
    EXPECT_STREQ(reinterpret_cast<const char*>(first->profile), "c0");
    EXPECT_EQ(capi_get_u32(first->profile + 16), 2u);
    EXPECT_TRUE(first->dial);
    EXPECT_FALSE(first->answer);
    // `links` includes the master and `idle_dial_links` does not: 16 against 15.
    EXPECT_EQ(bundle->links, 16);
    EXPECT_EQ(bundle->idle_dial_links, 15);
}

class DialSide : public BundleTest {};

TEST_F(DialSide, TheMasterCarriesTheClientsCallAndDataUnchanged) {
    u32 ncci = 0;
    const u16 client = dialled_bundle(dial_spec(), &ncci);
    DevMLP* bundle = bundle_of(client);
    ASSERT_NE(bundle, nullptr);
    const u16 master = bundle->master->applid;
    // The request went down as the client put it, under the master's id.
    const auto reqs = sent(master, isdnorva::CAPI_CONNECT, CAPI_REQ);
    ASSERT_EQ(reqs.size(), 1u);
    const Bytes client_req = connect_req(client, alpha->controller, {3, 0x80, '2', '1'});
    // Compared from byte 4, behind the total length and the ApplID, because the ApplID is what the
    // bundle has to replace.
    EXPECT_EQ(Bytes(reqs[0].begin() + 4, reqs[0].end()),
              Bytes(client_req.begin() + 4, client_req.end()));
    EXPECT_STREQ(bundle->master->next->remote_number, "21") << "the dial slaves call it too";
    // Everything the master got reached the client under its own id.
    const auto got = client_got(client);
    std::vector<u16> kinds;
    for (const Bytes& m : got) {
        EXPECT_EQ(capi_get_u16(m.data() + 2), client);
        kinds.push_back(static_cast<u16>(m[4] << 8 | m[5]));
    }
    const std::vector<u16> expected = {isdnorva::CAPI_CONNECT << 8 | CAPI_CONF,
                                       isdnorva::CAPI_CONNECT_ACTIVE << 8 | CAPI_IND,
                                       isdnorva::CAPI_CONNECT_B3 << 8 | CAPI_CONF,
                                       isdnorva::CAPI_CONNECT_B3_ACTIVE << 8 | CAPI_IND};
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(bundle->busy, 0);
    // The call in progress holds one data area; adding both entries leaves open which one it is.
    EXPECT_EQ(alpha->mlp_data_used[0] + alpha->mlp_data_used[1], 1);

    // A frame with data handle 0 goes down and its confirmation comes back
    // with handle 0: the client's handles are kept apart from the bundle's.
    const Bytes out = pattern(100, 3);
    const std::size_t mark = fake.data.size();
    EXPECT_EQ(put(client, data_b3_req(client, ncci, 0, out)), 0);
    // The frame is at the fake as soon as put() returns, while its confirmation waits for the
    // flush() below.
    ASSERT_EQ(fake.data.size(), mark + 1);
    EXPECT_EQ(fake.data.back().bytes, out);
    EXPECT_EQ(fake.data.back().ncci, ncci);
    flush();
    auto back = client_got(client);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0][4], isdnorva::CAPI_DATA_B3);
    EXPECT_EQ(back[0][5], CAPI_CONF);
    EXPECT_EQ(capi_get_u16(back[0].data() + 12), 0);
    EXPECT_EQ(capi_get_u16(back[0].data() + 6), 9);

    // A frame from the line reaches the client unchanged; the bundle
    // answers it and swallows the client's answer.
    const Bytes in = pattern(77, 9);
    // Built by hand and not with data_b3_ind(), which uses one value for both message number and
    // data handle; here they are 31 and 5.
    Bytes ind = message(22, master, isdnorva::CAPI_DATA_B3, CAPI_IND, ncci, 31);
    capi_put_u16(ind.data() + 16, static_cast<u16>(in.size()));
    capi_put_u16(ind.data() + 18, 5);
    ind.insert(ind.end(), in.begin(), in.end());
    up(ind);
    EXPECT_EQ(sent(master, isdnorva::CAPI_DATA_B3, CAPI_RESP).size(), 1u);
    back = client_got(client);
    ASSERT_EQ(back.size(), 1u);
    // The adapter sent the data behind 22 bytes; the client's copy is the 30-byte form, with the
    // data's 64-bit address at offset 22 instead.
    ASSERT_EQ(back[0].size(), 30u);
    const u16 length = capi_get_u16(back[0].data() + 16);
    ASSERT_EQ(length, in.size());
    const auto* data = reinterpret_cast<const u8*>(
        static_cast<std::uintptr_t>(isdnorva::capi_get_u64(back[0].data() + 22)));
    EXPECT_EQ(Bytes(data, data + length), in);
    const std::size_t resps = fake.received.size();
    // put() accepts the client's response, yet the number of messages at the adapter must not
    // grow.
    EXPECT_EQ(put(client, message(14, client, isdnorva::CAPI_DATA_B3, CAPI_RESP, ncci)), 0);
    EXPECT_EQ(fake.received.size(), resps);

    // A second call while the master is up is refused.
    EXPECT_EQ(put(client, connect_req(client, alpha->controller, {3, 0x80, '2', '1'})), 0x1107);
}

// The refusal is the return value of put(): 0x2007 is CAPI's code for illegal message parameter
// coding. The master stays idle and no data area is taken, so the requests can follow each other
// on one bundle.
TEST_F(DialSide, ACalledNumberOrSubaddressThatDoesNotFitIsRefusedAndNotPassedDown) {
    const u16 client = new_client();
    ASSERT_EQ(multilink_on(client, build_profile(dial_spec())), 1);
    // Length 41 is the 0x80 byte and 40 digits: the struct is well formed and only too long.
    Bytes long_number = {41, 0x80};
    long_number.insert(long_number.end(), 40, '9');
    Bytes long_subaddress = {0};
    long_subaddress.push_back(0); // calling number
    long_subaddress.push_back(36);
    long_subaddress.push_back(0x80);
    long_subaddress.push_back(0x50);
    long_subaddress.insert(long_subaddress.end(), 33, '4');
    const Bytes cases[] = {
        connect_req(client, alpha->controller, long_number),
        connect_req(client, alpha->controller, long_subaddress),
        // A called number that runs past the end of the request.
        connect_req(client, alpha->controller, {9, 0x80, '1'}, {}),
    };
    const std::size_t mark = fake.received.size();
    for (const Bytes& m : cases) {
        EXPECT_EQ(put(client, m), 0x2007);
    }
    EXPECT_EQ(fake.received.size(), mark);
    EXPECT_EQ(bundle_of(client)->master->state, isdnorva::MP_IDLE);
    EXPECT_EQ(alpha->mlp_data_used[0] + alpha->mlp_data_used[1], 0);
}

class Teardown : public BundleTest,
                 public ::testing::WithParamInterface<bool /* release, else MLP_OFF */> {};

// Runs once for each way to end a bundle, MLP_OFF and the release of the client, starting with two
// slaves and the master's B3 connection up. Both ways must give back the same resources; they
// differ only in whether the client itself remains.
TEST_P(Teardown, LeavesNoSlotDataAreaBufferTimerOrBlockBehind) {
    const bool release = GetParam();
    // Counted before the client exists, so a release must come back to this number and MLP_OFF to
    // one more, the client's own slot.
    const u32 slots = slots_taken();
    u32 ncci = 0;
    const u16 client = dialled_bundle(dial_spec(2), &ncci);
    DevMLP* bundle = bundle_of(client);
    ASSERT_NE(bundle, nullptr);
    // Empties the queue, so that the read after MLP_OFF finds only what came later.
    client_got(client);
    // A confirmation waits in the delivery queue, the cycle runs.
    bundle->hold_client_data = 1;
    // The temporary pattern lives until put() returns. No flush() or client read follows, so the
    // teardown starts with this frame still unconfirmed to the client.
    EXPECT_EQ(put(client, data_b3_req(client, ncci, 4, pattern(10, 1))), 0);
    if (release) {
        on_thread([&] { EXPECT_EQ(isdnorva::ISDNORVA_capi_release(capi, client), 0); });
        EXPECT_EQ(slots_taken(), slots);
    } else {
        Bytes off =
            manufacturer(16, client, CAPI_REQ, alpha->controller, orva::MANU_ORVA_REQUEST_MLP_OFF);
        EXPECT_EQ(put(client, off), 0);
        const auto got = client_got(client);
        // MLP_OFF's own confirmation must be alone here: the data confirmation still held must not
        // reach the client.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), 16u);
        EXPECT_EQ(got[0][5], CAPI_CONF);
        EXPECT_EQ(function_of(got[0]), orva::MANU_ORVA_REQUEST_MLP_OFF);
        EXPECT_EQ(slots_taken(), slots + 1) << "the client is back in its slot";
        EXPECT_EQ(isdnorva::FindDevMLP(capi, client), nullptr);
    }
    EXPECT_EQ(bundles_in_use(), 0u);
    EXPECT_EQ(capi->bundles, nullptr);
    EXPECT_EQ(alpha->mlp_data_used[0] + alpha->mlp_data_used[1], 0);
    for (const isdnorva::MLPQ& buffer : alpha->mlpq) {
        EXPECT_EQ(buffer.in_use, 0);
    }
    // The connection went down with the links.
    EXPECT_FALSE(fake.of(isdnorva::CAPI_DISCONNECT_B3, CAPI_REQ).empty());
    // Time passes: no timer of the bundle fires into the freed record.
    settle(3000);
    // After a release the client has no queue left to read; after MLP_OFF it must have got nothing
    // more in the 3 s.
    if (!release) {
        EXPECT_TRUE(client_got(client).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Client, Teardown, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Released" : "MultilinkOff"; });

} // namespace
} // namespace orva::pc::link_test
