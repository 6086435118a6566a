// A dial-side bundle through the whole driver, the IPAC board's model and
// the exchange: the client's call goes out on the master and carries its
// HDLC frames to an echo and back unchanged, a slave added by hand calls a
// second echo on the adapter's other B channel, and when the network
// clears the master's call the slave's call is cleared too: the exchange
// holds no call and no B channel afterwards.
#include "admin_device.h"
#include "bundle_client.h"
#include "call_rig.h"
#include "driver_machine.h"

#include "capi20.h"
#include "capi_message.h"
#include "capi_path.h"
#include "mlp.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/models/exchange.h"
#include "orva/models/scenario.h"
#include "orva/profile/channel_profile.h"
#include "w32if.h"

#include "ppp_tap_check.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>

namespace orva::test {
namespace {

using namespace isdnorva;

// The master's peer answers and clears the call 3 s later; the slave's
// answers and stays.
constexpr std::int64_t kClearAfterMs = 3000;

std::string machine() {
    return with_subscribers(two_board_machine(kIpac, kIpac, "bus"),
                            R"({ "number": "41", "behaviour": "clear", "after_ms": 3000 }, )"
                            R"({ "number": "42", "behaviour": "answer" }, )");
}

class BundleCalls : public DriverMachineTest {
  protected:
    BundleCalls() : DriverMachineTest("orva-mlp-calls-") {}
    virtual std::string machine_json() const { return machine(); }
    void SetUp() override {
        boot(machine_json(), "mlp-calls.json");
        client = std::make_unique<BundleClient>(*pc);
        ASSERT_NE(client->capi, nullptr);
        ASSERT_NE(client->alpha, nullptr);
        // The boards come up and find their lines.
        pc->kernel().run_for(500 * kernel::kUnitsPerMillisecond);
        ASSERT_TRUE(client->alpha->started);
    }
    void TearDown() override {
        if (client) {
            client->stop_ppp();
        }
        if (pc) {
            EXPECT_NO_THROW(pc->shutdown());
        }
        DriverMachineTest::TearDown();
    }
    models::Exchange& exchange() { return pc->network()->exchange(); }

    std::unique_ptr<BundleClient> client;
};

TEST_F(BundleCalls, TheNetworkClearingTheMasterClearsTheSlaveAndLeavesNoCallOrChannel) {
    DevMLP* bundle = client->multilink_on();
    ASSERT_NE(bundle, nullptr);

    // The client calls the first echo with HDLC.
    ASSERT_EQ(client->call("41"), 0);
    client->run_ms(600);
    ASSERT_NE(client->ncci, 0u) << "the master's B3 connection";
    EXPECT_EQ(bundle->master->state, MP_PPP);

    // Its frames come back unchanged.
    const Octets frame = pattern(120, 5);
    Bytes data = capi_message(30, client->client, CAPI_DATA_B3, CAPI_REQ, 7, client->ncci);
    capi_put_u16(data.data() + DATA_B3_OFFSET_LENGTH, static_cast<u16>(frame.size()));
    capi_put_u16(data.data() + DATA_B3_OFFSET_HANDLE, 0);
    capi_put_u64(data.data() + DATA_B3_OFFSET_DATA64,
                 reinterpret_cast<std::uintptr_t>(frame.data()));
    ASSERT_EQ(client->put(data), 0);
    client->run_ms(300);
    EXPECT_EQ(client->count(CAPI_DATA_B3, CAPI_CONF), 1u);
    ASSERT_FALSE(client->frames.empty());
    EXPECT_EQ(client->frames.front(), frame);

    // The slave is added by hand and calls the second echo.
    MP* slave = bundle->master->next;
    ASSERT_NE(slave, nullptr);
    client->control(orva::MLP_CONTROL_ADD_LINK, slave->applid);
    client->run_ms(600);
    EXPECT_EQ(slave->state, MP_PPP);
    EXPECT_EQ(exchange().calls(), 2u);
    EXPECT_EQ(exchange().b_channels_in_use(), 2u);

    // The network clears the master's call: the slave's goes with it.
    client->run_ms(kClearAfterMs);
    EXPECT_EQ(client->count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(bundle->master->state, MP_IDLE);
    EXPECT_EQ(slave->state, MP_IDLE);
    EXPECT_EQ(exchange().calls(), 0u);
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
    EXPECT_EQ(client->alpha->mlp_data_used[0] + client->alpha->mlp_data_used[1], 0);
    on_thread([&] { EXPECT_EQ(ISDNORVA_capi_release(client->capi, client->client), 0); });
}

// ---------------------------------------------------------------- PPP over the bundle

constexpr std::uint32_t kIsp = 0x0A000001;    // 10.0.0.1
constexpr std::uint32_t kClient = 0x0A000002; // 10.0.0.2

// The numbers of datagrams, in their order.
std::vector<std::uint32_t> numbers(const std::vector<ppp::Octets>& datagrams) {
    std::vector<std::uint32_t> out;
    for (const auto& d : datagrams) {
        out.push_back(ppp::datagram_number(d).value_or(0xFFFFFFFF));
    }
    return out;
}

class PppBundle : public BundleCalls {
  protected:
    std::string machine_json() const override { return ppp_bundle_machine(); }

    ppp::Router& router() { return exchange().ppp_router("isp"); }
    std::size_t bundle_links() {
        const auto& b = router().bundles();
        return b.empty() ? 0 : b.front()->links.size();
    }
    // Sends the datagrams from `first` on, a few at a time, and runs until
    // the client has `expect` echoes.
    void carry(const std::vector<ppp::Octets>& sent, std::size_t first, std::size_t expect) {
        std::size_t next = first;
        ppp::Engine& pc_end = *client->engine();
        client->run_until(60000, [&] {
            while (next < sent.size() && client->outgoing.size() < 4) {
                EXPECT_TRUE(pc_end.send_datagram(sent[next++]));
            }
            return next == sent.size() && pc_end.datagrams().size() >= expect;
        });
    }
};

// The client's PPP over the bundle to the network's multilink server: the
// master's LCP reaches the server with MRRU 1536 and the endpoint
// discriminator of class 2, the server's reaches the client without them;
// the slave added by hand negotiates LCP and PAP itself, answers CBCP with
// no callback and joins the server's bundle by the authenticated name and
// endpoint; the client refuses CCP. Datagrams of mixed sizes go both ways
// over both channels (the server splits its echoes three ways, one link a
// little late) and arrive once, in order, byte for byte at both ends; after
// the slave is dropped the master carries on alone. tshark, reading the two
// channels' taps joined by mergecap, sees the same options and rebuilds
// the same datagrams in the same order.
TEST_F(PppBundle, DatagramsCrossBothChannelsOnceAndInOrder) {
    DevMLP* bundle = client->multilink_on();
    ASSERT_NE(bundle, nullptr);
    router().policy().split = 3;
    router().policy().delay = {0, 20 * kernel::kUnitsPerMillisecond};

    ppp::Engine* opened = client->dial_up();
    ASSERT_NE(opened, nullptr) << "the master's B3 connection and PPP";
    ppp::Engine& pc_end = *opened;
    models::ppp::ChannelPeer* master_peer = exchange().ppp_peer("41");
    ASSERT_NE(master_peer, nullptr);
    const ppp::Engine& isp = master_peer->engine();
    EXPECT_TRUE(isp.network_open());
    EXPECT_EQ(pc_end.address(), kClient);
    EXPECT_TRUE(isp.multilink());
    EXPECT_EQ(isp.peer_mrru(), 1536);
    EXPECT_EQ(isp.peer_endpoint(), (ppp::Octets{2, 1, 2, 3, 4}));
    EXPECT_EQ(isp.peer_name(), "alice");
    EXPECT_FALSE(pc_end.multilink()) << "the client never sees multilink";
    EXPECT_EQ(bundle_links(), 1u);
    ASSERT_TRUE(client->run_until(2000, [&] { return isp.counters().ccp_rejected != 0; }))
        << "the client refuses CCP";

    // The slave comes in.
    MP* slave = bundle->master->next;
    ASSERT_NE(slave, nullptr);
    client->control(orva::MLP_CONTROL_ADD_LINK, slave->applid);
    ASSERT_TRUE(client->run_until(15000, [&] { return bundle_links() == 2; }));
    EXPECT_EQ(exchange().calls(), 2u);
    const ppp::Engine& joined = *router().bundles().front()->links[1];
    EXPECT_TRUE(joined.multilink());
    EXPECT_EQ(joined.peer_name(), "alice");
    EXPECT_EQ(joined.peer_endpoint(), isp.peer_endpoint());
    EXPECT_FALSE(joined.network_open()) << "a joining link runs no IPCP";
    client->run_until(2000, [&] {
        return joined.counters().cbcp_responses != 0 && bundle->ppp.multilink_links == 2;
    });
    EXPECT_EQ(joined.counters().cbcp_responses, 1u) << "no callback";
    EXPECT_EQ(bundle->ppp.multilink_links, 2);

    std::vector<ppp::Octets> sent;
    for (std::uint32_t n = 0; n < 40; ++n) {
        const std::size_t size = n % 5 == 0 ? 1000 + n * 11 : 24 + (n * 97) % 300;
        sent.push_back(ppp::datagram(n, size, kClient, kIsp));
    }
    carry(sent, 0, sent.size());
    EXPECT_EQ(numbers(isp.datagrams()), numbers(sent))
        << "the server's bundle: each once, in order";
    EXPECT_TRUE(isp.datagrams() == sent) << "byte for byte";
    EXPECT_EQ(numbers(pc_end.datagrams()), numbers(sent)) << "the client: each echo once, in order";
    EXPECT_TRUE(pc_end.datagrams() == sent) << "byte for byte";
    EXPECT_EQ(client->refused, 0u);
    {
        const auto& b = *router().bundles().front();
        ASSERT_EQ(b.received.size(), 2u);
        EXPECT_GT(b.received[0], 5u) << "the driver's fragments on the master";
        EXPECT_GT(b.received[1], 5u) << "and on the slave";
        EXPECT_EQ(b.counters.fragments_lost, 0u);
        EXPECT_EQ(b.counters.frames_dropped, 0u);
        EXPECT_EQ(b.counters.stale, 0u);
    }

    // The slave is dropped; the master carries on alone.
    client->control(orva::MLP_CONTROL_DROP_LINK, slave->applid);
    ASSERT_TRUE(client->run_until(8000, [&] { return bundle_links() == 1; }));
    for (std::uint32_t n = 40; n < 46; ++n) {
        sent.push_back(ppp::datagram(n, 200 + n, kClient, kIsp));
    }
    carry(sent, 40, sent.size());
    EXPECT_EQ(numbers(isp.datagrams()), numbers(sent));
    EXPECT_EQ(numbers(pc_end.datagrams()), numbers(sent));
    client->stop_ppp();
    pc->shutdown();

    if (!models::testing::have_tshark()) {
        ADD_FAILURE() << "tshark is not installed; scripts/setup installs it";
        return;
    }
    const auto view = models::testing::line_bundle_tap_view(run_dir);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->malformed, 0u) << view->text;
    // LCP requests on the line: the master's and the slave's carry the
    // magic number, MRRU and endpoint discriminator; the server's its
    // authentication protocol, magic number, MRRU and endpoint.
    EXPECT_TRUE(view->requests[models::testing::kToNetwork].contains("5,17,19")) << view->text;
    EXPECT_TRUE(view->requests[models::testing::kToPc].contains("3,5,17,19")) << view->text;
    // Whole frames, each once in the bundle's order; the echoes each
    // rebuilt once from their three fragments.
    std::vector<std::uint16_t> expected(sent.size());
    std::iota(expected.begin(), expected.end(), std::uint16_t{0});
    for (const auto direction : {models::testing::kToNetwork, models::testing::kToPc}) {
        EXPECT_EQ(view->ids_in_sequence(direction), expected) << view->text;
    }
}

// Bandwidth on demand over the whole road: with 10 s periods, sustained
// load on the master brings the slave in (it joins the server's bundle)
// and the datagrams use both channels; an idle spell drops the slave
// again while the master stays; load brings it back. Every datagram
// arrives at the server once and in order.
TEST_F(PppBundle, LoadBringsTheSlaveInAndAnIdleSpellDropsIt) {
    DevMLP* bundle = client->multilink_on(one_slave_profile(
        Demand{.add_percent = 50, .drop_percent = 30, .add_period = 10, .drop_period = 10}));
    ASSERT_NE(bundle, nullptr);
    ppp::Engine* pc_end = client->dial_up();
    ASSERT_NE(pc_end, nullptr);
    const ppp::Engine& isp = exchange().ppp_peer("41")->engine();
    for (int round = 0; round < 2; ++round) {
        // Load: in within the add period and a few seconds of dialling.
        std::int64_t loaded = 0;
        while (bundle_links() < 2 && loaded < 30000) {
            client->run_loaded_ms(500);
            loaded += 500;
        }
        ASSERT_EQ(bundle_links(), 2u) << "round " << round;
        EXPECT_GE(loaded, 5000) << "not before the add period is averaged";
        const std::uint64_t on_slave = router().bundles().front()->received[1];
        client->run_loaded_ms(3000);
        EXPECT_GT(router().bundles().front()->received[1], on_slave + 5) << "the slave carries";
        // Idle: out within the drop period and its terminate.
        ASSERT_TRUE(client->run_until(30000, [&] { return bundle_links() == 1; }))
            << "round " << round;
        EXPECT_EQ(bundle->master->state, MP_PPP);
        EXPECT_TRUE(isp.network_open());
    }
    client->run_until(5000, [&] { return pc_end->datagrams().size() >= isp.datagrams().size(); });
    std::vector<std::uint32_t> expected(client->next_datagram);
    std::iota(expected.begin(), expected.end(), 0u);
    EXPECT_EQ(numbers(isp.datagrams()), expected);
    EXPECT_EQ(numbers(pc_end->datagrams()), expected);
}

// ---------------------------------------------------------------- a peer without multilink

// The network's PPP servers on "41" and "42" know no multilink: they
// Configure-Reject the MRRU and the endpoint discriminator and ask for
// neither.
std::string plain_server(const std::string& number) {
    return R"({ "number": ")" + number + R"(", "behaviour": "answer",
       "ppp": { "authenticate": "pap", "accounts": { "alice": "test-secret" },
                "address": "10.0.0.1", "peer_address": "10.0.0.2", "echo": true } }, )";
}

class PlainPppBundle : public BundleCalls {
  protected:
    std::string machine_json() const override {
        return with_subscribers(two_board_machine(kIpac, kIpac, "bus"),
                                plain_server("41") + plain_server("42"));
    }
};

// A peer that refuses multilink: the bundle goes on as plain PPP on the
// master. The client never hears of the options the bundle added (the
// bundle asks again without them, and the client's one request is
// acknowledged); its datagrams come back over the master. A slave added by
// hand, or by the bandwidth cycle, is not dialled: the link shows the
// multilink control why.
TEST_F(PlainPppBundle, APeerWithoutMultilinkGetsNoSlaveAndTheClientNoForeignOptions) {
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "bandwidth on demand" : "added by hand");
        AdminDevice admin(*pc); // the multilink control, reading the log
        ASSERT_EQ(admin.open_log(), STATUS_SUCCESS);
        DevMLP* bundle = client->multilink_on(
            automatic ? one_slave_profile(Demand{.add_percent = 10, .add_period = 5})
                      : one_slave_profile());
        ASSERT_NE(bundle, nullptr);
        ppp::Engine* pc_end = client->dial_up();
        ASSERT_NE(pc_end, nullptr) << "plain PPP over the master";
        EXPECT_TRUE(MLP_MultilinkRefused(bundle));
        std::size_t requests = 0;
        for (const ppp::Record& r : pc_end->transcript()) {
            if (r.protocol != ppp::kProtocolLcp || r.code < 1 || r.code > 4) {
                continue;
            }
            requests += r.sent && r.code == 1;
            if (!r.sent && (r.code == 3 || r.code == 4)) {
                for (const std::uint8_t type : r.options) {
                    EXPECT_NE(type, 17) << "an MRRU the client never sent";
                    EXPECT_NE(type, 19) << "an endpoint discriminator the client never sent";
                }
            }
        }
        EXPECT_EQ(requests, 1u) << "acknowledged at once";

        MP* slave = bundle->master->next;
        ASSERT_NE(slave, nullptr);
        if (!automatic) {
            client->control(orva::MLP_CONTROL_ADD_LINK, slave->applid);
        }
        client->run_loaded_ms(8000, 1000);
        EXPECT_EQ(slave->state, MP_IDLE);
        EXPECT_EQ(exchange().calls(), 1u) << "the master's call alone";
        const orva::MlpStatus status = admin.mlp_status(client->client);
        EXPECT_EQ(status.links[1].status, orva::MLP_LINK_NO_MULTILINK);
        if (automatic) {
            EXPECT_EQ(status.add_status_receive, 0x30000000u) << "nothing to add";
        }
        EXPECT_GE(pc_end->datagrams().size(), 4u) << "the echoes over the master";
        client->stop_ppp();
        on_thread([&] { EXPECT_EQ(ISDNORVA_capi_release(client->capi, client->client), 0); });
        client->run_ms(3000);
        client = std::make_unique<BundleClient>(*pc);
    }
}

} // namespace
} // namespace orva::test
