// A dial-side bundle through the whole driver, the IPAC board's model and
// the exchange: the client's call goes out on the master and carries its
// HDLC frames to an echo and back unchanged, a slave added by hand calls a
// second echo on the adapter's other B channel, and when the network
// clears the master's call the slave's call is cleared too: the exchange
// holds no call and no B channel afterwards.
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

#include <gtest/gtest.h>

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

Bytes profile() {
    Bytes p(orva::profile::kProfileHeadSize, 0);
    std::memcpy(p.data(), "alpha", 5);
    p[91] = 1;  // dial link count
    p[133] = 1; // dial multilink
    std::memcpy(p.data() + 100, "Echo", 4);
    capi_put_u16(p.data() + 134, 1);
    Bytes entry(orva::profile::kLinkEntryHeadSize, 0);
    entry[1] = 0xAA;
    entry[6] = 3; // call number "42"
    std::memcpy(entry.data() + 8, "alpha", 5);
    entry.insert(entry.end(), {'4', '2', 0});
    entry[0] = static_cast<u8>(entry.size());
    p.insert(p.end(), entry.begin(), entry.end());
    return p;
}

class BundleCalls : public DriverMachineTest {
  protected:
    BundleCalls() : DriverMachineTest("orva-mlp-calls-") {}
    void SetUp() override {
        boot(machine(), "mlp-calls.json");
        capi = driver_entry();
        ASSERT_NE(capi, nullptr);
        alpha = capi->cards[0];
        ASSERT_NE(alpha, nullptr);
        // The boards come up and find their lines.
        pc->kernel().run_for(500 * kernel::kUnitsPerMillisecond);
        ASSERT_TRUE(alpha->started);
    }
    void TearDown() override {
        if (pc) {
            EXPECT_NO_THROW(pc->shutdown());
        }
        DriverMachineTest::TearDown();
    }
    models::Exchange& exchange() { return pc->network()->exchange(); }

    u16 put(const Bytes& m) { return put_message(client, m); }

    // Takes the client's messages and answers them as a dialling
    // application does; keeps every message and the data it got.
    void serve() {
        on_thread([&] {
            const u8* m = nullptr;
            std::vector<Bytes> out;
            while (ISDNORVA_capi_get_message(capi, client, &m) == 0) {
                const Bytes got(m, m + capi_get_u16(m));
                const u32 address = capi_get_u32(m + CAPI_OFFSET_ADDRESS);
                const u16 kind = static_cast<u16>(m[4] << 8 | m[5]);
                if (kind == (CAPI_DATA_B3 << 8 | CAPI_IND)) {
                    const auto* data = reinterpret_cast<const u8*>(
                        static_cast<std::uintptr_t>(capi_get_u64(m + DATA_B3_OFFSET_DATA64)));
                    frames.emplace_back(data, data + capi_get_u16(m + DATA_B3_OFFSET_LENGTH));
                    Bytes resp = capi_message(14, client, CAPI_DATA_B3, CAPI_RESP, 1, address);
                    std::memcpy(resp.data() + 12, m + DATA_B3_OFFSET_HANDLE, 2);
                    out.push_back(resp);
                } else if (m[5] == CAPI_IND && m[4] != CAPI_CONNECT_B3) {
                    out.push_back(capi_message(12, client, m[4], CAPI_RESP,
                                               capi_get_u16(m + CAPI_OFFSET_MSGNO), address));
                }
                if (kind == (CAPI_CONNECT_ACTIVE << 8 | CAPI_IND)) {
                    out.push_back(capi_message(13, client, CAPI_CONNECT_B3, CAPI_REQ, 2, address));
                }
                if (kind == (CAPI_CONNECT_B3_ACTIVE << 8 | CAPI_IND)) {
                    ncci = address;
                }
                got_messages.push_back(got);
            }
            for (const Bytes& r : out) {
                ISDNORVA_capi_put_message(capi, client, r.data(), static_cast<u32>(r.size()));
            }
        });
    }
    void run_ms(std::int64_t ms) {
        for (std::int64_t t = 0; t < ms; t += 20) {
            pc->kernel().run_for(20 * kernel::kUnitsPerMillisecond);
            serve();
        }
    }
    std::size_t count(u8 command, u8 subcommand) const {
        std::size_t n = 0;
        for (const Bytes& m : got_messages) {
            n += m[4] == command && m[5] == subcommand ? 1 : 0;
        }
        return n;
    }

    CapiEntry* capi = nullptr;
    Card* alpha = nullptr;
    u16 client = 0;
    u32 ncci = 0;
    std::vector<Bytes> got_messages;
    std::vector<Bytes> frames;
};

TEST_F(BundleCalls, TheNetworkClearingTheMasterClearsTheSlaveAndLeavesNoCallOrChannel) {
    Context* context = nullptr;
    client = 0;
    on_thread([&] {
        ASSERT_EQ(ISDNORVA_capi_register(capi, 3072, 1, 7, 2048, &context, &client, NAMED, "alpha",
                                         SLOTS_ASCENDING),
                  0);
    });
    Bytes on = capi_message(16, client, CAPI_MANUFACTURER, CAPI_REQ, 3, alpha->controller);
    capi_put_u32(on.data() + 12, orva::MANU_ORVA_REQUEST_MLP_ON);
    const Bytes p = profile();
    on.insert(on.end(), p.begin(), p.end());
    capi_put_u16(on.data(), static_cast<u16>(on.size()));
    ASSERT_EQ(put(on), 0);
    run_ms(20);
    DevMLP* bundle = FindDevMLP(capi, client);
    ASSERT_NE(bundle, nullptr);

    // The client calls the first echo with HDLC.
    Bytes req = capi_message(14, client, CAPI_CONNECT, CAPI_REQ, 1, alpha->controller);
    capi_put_u16(req.data() + 12, 2);
    req.insert(req.end(), {3, 0x80, '4', '1', 0, 0, 0});
    const Octets hdlc = b_protocol(0, 1, 0);
    req.push_back(static_cast<u8>(hdlc.size()));
    req.insert(req.end(), hdlc.begin(), hdlc.end());
    req.insert(req.end(), {0, 0, 0, 0});
    capi_put_u16(req.data(), static_cast<u16>(req.size()));
    ASSERT_EQ(put(req), 0);
    run_ms(600);
    ASSERT_NE(ncci, 0u) << "the master's B3 connection";
    EXPECT_EQ(bundle->master->state, MP_PPP);

    // Its frames come back unchanged.
    const Octets frame = pattern(120, 5);
    Bytes data = capi_message(30, client, CAPI_DATA_B3, CAPI_REQ, 7, ncci);
    capi_put_u16(data.data() + DATA_B3_OFFSET_LENGTH, static_cast<u16>(frame.size()));
    capi_put_u16(data.data() + DATA_B3_OFFSET_HANDLE, 0);
    capi_put_u64(data.data() + DATA_B3_OFFSET_DATA64,
                 reinterpret_cast<std::uintptr_t>(frame.data()));
    ASSERT_EQ(put(data), 0);
    run_ms(300);
    EXPECT_EQ(count(CAPI_DATA_B3, CAPI_CONF), 1u);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), frame);

    // The slave is added by hand and calls the second echo.
    MP* slave = bundle->master->next;
    ASSERT_NE(slave, nullptr);
    on_thread([&] {
        u8 block[18] = {};
        capi_put_u16(block, client);
        capi_put_u32(block + 4, slave->applid);
        capi_put_u32(block + 8, orva::MLP_CONTROL_ADD_LINK);
        IRP irp{};
        MLPControlMessage(capi, block, nullptr, &irp);
    });
    run_ms(600);
    EXPECT_EQ(slave->state, MP_PPP);
    EXPECT_EQ(exchange().calls(), 2u);
    EXPECT_EQ(exchange().b_channels_in_use(), 2u);

    // The network clears the master's call: the slave's goes with it.
    run_ms(kClearAfterMs);
    EXPECT_EQ(count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(bundle->master->state, MP_IDLE);
    EXPECT_EQ(slave->state, MP_IDLE);
    EXPECT_EQ(exchange().calls(), 0u);
    EXPECT_EQ(exchange().b_channels_in_use(), 0u);
    EXPECT_EQ(alpha->mlp_data_used[0] + alpha->mlp_data_used[1], 0);
    on_thread([&] { EXPECT_EQ(ISDNORVA_capi_release(capi, client), 0); });
}

} // namespace
} // namespace orva::test
