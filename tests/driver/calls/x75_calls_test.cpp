// X.75 calls through the whole driver, the chip models and the exchange,
// against the network's X.75 station (models/x75_peer.h) rather than the
// driver itself: an application calls the station, and the station calls
// the board, at modulo 8 and 128. The station sends its own fields and
// checks every frame it takes; the application's data must reach it whole
// and in order and the station's must reach the application. An incoming
// call whose B2 is left to the detection is found from the station's SABM;
// its modulo-128 SABME is not one the detection knows, and the call goes
// on as transparent HDLC. At modulo 8 the B-channel tap is read back by
// tshark as LAPB.
#include "call_machine.h"

#include "capi_message.h"
#include "orva/models/exchange.h"
#include "orva/models/taps.h"
#include "tshark.h"

#include <gtest/gtest.h>

#include <string>

namespace orva::test {
namespace {

using namespace isdnorva;

const char* const kPeer8 = "3175";   // called station, modulo 8
const char* const kPeer128 = "3176"; // called station, modulo 128
const char* const kCaller = "3177";  // the station that places calls
const char* const kEcho = "3178";    // called station, modulo 8, echoing

std::string machine() {
    return with_subscribers(
        two_board_machine(kIpac, kIsacHscx, "bus"),
        std::string(R"({ "number": ")") + kPeer8 +
            R"(", "behaviour": "answer", "x75": { "messages": 6, "message_size": 200, "seed": 3 } }, )" +
            R"({ "number": ")" + kPeer128 +
            R"(", "behaviour": "answer", "x75": { "modulo": 128, "window": 7, "messages": 6, )" +
            R"("message_size": 200, "seed": 4 } }, )" + R"({ "number": ")" + kEcho +
            R"(", "behaviour": "answer", "x75": { "echo": true } }, )");
}

// B1 HDLC, B2 X.75 (or 0xFFFF: left to the detection), B3 transparent; at
// modulo 128 the B2 configuration names it (addresses A and B, modulo,
// window).
Bytes x75_protocol(int modulo, u16 b2 = 0) {
    Bytes p = b_protocol(0, b2, 0);
    if (modulo == 128) {
        p.resize(6);
        p.insert(p.end(), {0, 4, 3, 1, 128, 7, 0});
    }
    return p;
}

std::vector<Bytes> own(const models::x75::Options& o) {
    std::vector<Bytes> all;
    for (std::size_t i = 0; i < o.messages; ++i) {
        all.push_back(models::x75::own_message(o, i));
    }
    return all;
}

class X75Calls : public CallMachine, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        CallMachine::SetUp();
        boot_apps(machine(), "x75.json");
    }
    models::Exchange& exchange() { return pc->network()->exchange(); }

    // Every frame decodes as LAPB without a malformed mark.
    void expect_lapb_decode(const std::vector<Bytes>& frames) {
        if (exploring()) {
            return;
        }
        ASSERT_TRUE(models::testing::have_tshark()) << "tshark is not installed";
        ASSERT_FALSE(frames.empty()) << "no frames on the B-channel taps";
        const auto path = run_dir / "x75.pcap";
        {
            models::PcapFile pcap(path, models::kLinkTypeUser0);
            std::int64_t at = 0;
            for (const Bytes& f : frames) {
                pcap.write(at += 10'000, f);
            }
        }
        const auto out = models::testing::decode_tap(
            path, std::string(models::kTsharkLapbOption) +
                      " --disable-protocol x25 -T fields -E occurrence=f -e frame.number"
                      " -e _ws.malformed -e lapb.address");
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->rows.size(), frames.size()) << out->text;
        for (std::vector<std::string> row : out->rows) {
            row.resize(3);
            EXPECT_TRUE(row[1].empty()) << "malformed frame " << row[0] << "\n" << out->text;
            EXPECT_TRUE(row[2] == "0x01" || row[2] == "0x03") << out->text;
        }
    }

    // Data both ways on an active connection of `app` with the station:
    // the application's blocks reach it whole and in order, and its own
    // fields reach the application. The driver's B-channel link takes
    // information fields of up to 260 octets (its N201).
    void expect_data(App& app, models::x75::Peer& peer, const models::x75::Options& o) {
        const std::vector<Bytes> mine = {pattern(260, 1), pattern(30, 2), pattern(200, 3)};
        for (const Bytes& b : mine) {
            EXPECT_EQ(send_data(app, b, handle++), 0);
        }
        for (int t = 0;
             t < 8000 && (peer.received().size() < mine.size() || app.frames.size() < o.messages);
             t += 50) {
            run_ms(50);
        }
        EXPECT_EQ(peer.received(), mine);
        EXPECT_EQ(app.frames, own(o));
        EXPECT_EQ(app.data_confs, mine.size());
        EXPECT_EQ(peer.faults().total(), 0u)
            << "bad " << peer.faults().bad_frames << " ignored " << peer.faults().ignored << " rej "
            << peer.faults().out_of_sequence << " frmr " << peer.faults().frmr_sent << "/"
            << peer.faults().frmr_received << " resets " << peer.faults().resets;
    }

    models::x75::Peer* connection_up(int modulo);

    std::uint16_t handle = 1;
};

TEST_P(X75Calls, AnApplicationCallsTheStation) {
    const int modulo = GetParam();
    const char* number = modulo == 8 ? kPeer8 : kPeer128;
    ASSERT_EQ(rig->connect(alpha, number, x75_protocol(modulo)), 0);
    run_ms(1500);
    ASSERT_EQ(alpha.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);
    EXPECT_EQ(send(alpha, CAPI_CONNECT_B3, CAPI_REQ, alpha.plci, {0}), 0);
    run_ms(500);
    ASSERT_EQ(alpha.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 1u);
    models::x75::Peer* p = exchange().x75_peer(number);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->established());
    const models::Subscriber* s = nullptr;
    for (const auto& sub : exchange().subscribers()) {
        s = sub.number == number ? &sub : s;
    }
    ASSERT_NE(s, nullptr);
    expect_data(alpha, *p, *s->behaviour.x75);

    EXPECT_EQ(send(alpha, CAPI_DISCONNECT_B3, CAPI_REQ, alpha.ncci, {0}), 0);
    run_ms(500);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT_B3, CAPI_IND), 1u);
    clear(alpha);
    EXPECT_EQ(exchange().calls(), 0u);
    if (modulo == 8) {
        expect_lapb_decode(b_tap_frames("line-a"));
    }
}

TEST_P(X75Calls, TheStationCallsTheBoard) {
    const int modulo = GetParam();
    models::Subscriber caller;
    caller.number = kCaller;
    caller.behaviour.kind = models::BehaviourKind::Answer;
    models::x75::Options o;
    o.caller = true;
    o.modulo = modulo;
    o.messages = 5;
    o.message_size = 250;
    o.seed = 9;
    caller.behaviour.x75 = o;
    beta.answer_with = x75_protocol(modulo);
    ASSERT_TRUE(exchange().place_call(caller, "21"));
    run_ms(1500);
    ASSERT_EQ(beta.count(CAPI_CONNECT, CAPI_IND), 1u);
    ASSERT_EQ(beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);
    run_ms(500);
    // The station's SABM(E) opens the connection at the board.
    ASSERT_EQ(beta.count(CAPI_CONNECT_B3, CAPI_IND), 1u);
    ASSERT_EQ(beta.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 1u);
    models::x75::Peer* p = exchange().x75_peer(kCaller);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->established());
    expect_data(beta, *p, o);

    // The network clears the call from the station's side.
    EXPECT_TRUE(exchange().clear_call(kCaller));
    run_ms(1000);
    EXPECT_EQ(beta.count(CAPI_DISCONNECT_B3, CAPI_IND), 1u);
    EXPECT_EQ(beta.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(exchange().calls(), 0u);
    if (modulo == 8) {
        expect_lapb_decode(b_tap_frames("line-b"));
    }
}

// An application's connection with the called station at `modulo`, up to
// CONNECT_B3_ACTIVE_IND; the station, or null when the call did not come up.
models::x75::Peer* X75Calls::connection_up(int modulo) {
    const char* number = modulo == 8 ? kPeer8 : kPeer128;
    if (rig->connect(alpha, number, x75_protocol(modulo)) != 0) {
        return nullptr;
    }
    run_ms(1500);
    EXPECT_EQ(send(alpha, CAPI_CONNECT_B3, CAPI_REQ, alpha.plci, {0}), 0);
    run_ms(500);
    if (alpha.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND) != 1) {
        return nullptr;
    }
    return exchange().x75_peer(number);
}

// Each block goes whole in one I frame, whose information field holds up
// to 2048 octets (X.75's N1 on a B channel), so every block an application
// may register goes; a block the application did not register for is
// refused by its DATA_B3_CONF, and the station gets only what was
// confirmed.
TEST_P(X75Calls, EveryBlockGoesWholeInOneIFrame) {
    models::x75::Peer* p = connection_up(GetParam());
    ASSERT_NE(p, nullptr);
    run_ms(1000); // the station's own fields
    struct Case {
        std::size_t length;
        std::uint16_t info;
    };
    const Case cases[] = {{261, 0}, {260, 0}, {1000, 0}, {1, 0}, {2048, 0}, {2049, 0x300C}};
    std::vector<Bytes> carried;
    for (const Case& c : cases) {
        const Bytes block = pattern(c.length, static_cast<std::uint8_t>(c.length));
        EXPECT_EQ(send_data(alpha, block, handle++), 0);
        if (c.info == 0) {
            carried.push_back(block);
        }
    }
    for (int t = 0; t < 5000 && p->received().size() < carried.size(); t += 50) {
        run_ms(50);
    }
    run_ms(500);
    EXPECT_EQ(p->received(), carried);
    const std::vector<Octets> confs = alpha.of(CAPI_DATA_B3, CAPI_CONF);
    ASSERT_EQ(confs.size(), std::size(cases));
    // The refusals come at once, the others once sent: match by handle.
    for (const Octets& conf : confs) {
        const std::size_t i = capi_get_u16(conf.data() + 12) - 1u;
        ASSERT_LT(i, std::size(cases));
        EXPECT_EQ(capi_get_u16(conf.data() + 14), cases[i].info) << cases[i].length;
    }
    EXPECT_EQ(p->faults().total(), 0u);
    clear(alpha);
}

// DISCONNECT_B3_REQ ends the connection with the station: the link is
// released (DISC, answered by UA) before DISCONNECT_B3_IND (Reason 0), the
// call stays, and a new CONNECT_B3_REQ sets the link up again for data.
TEST_P(X75Calls, DisconnectB3ReleasesTheLinkAndANewConnectionSetsItUp) {
    const int modulo = GetParam();
    models::x75::Peer* p = connection_up(modulo);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->established());
    const std::size_t frames_before = p->frames().size();
    EXPECT_EQ(send(alpha, CAPI_DISCONNECT_B3, CAPI_REQ, alpha.ncci, {0}), 0);
    run_ms(500);
    EXPECT_FALSE(p->established());
    const std::vector<Octets> ind = alpha.of(CAPI_DISCONNECT_B3, CAPI_IND);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(capi_get_u16(ind[0].data() + 12), 0); // Reason
    // The station got DISC and answered UA (P/F masked; control behind a
    // one-octet address at modulo 8, a two-octet one at 128).
    const std::size_t control = modulo == 8 ? 1 : 2;
    bool disc = false, ua = false;
    for (std::size_t i = frames_before; i < p->frames().size(); ++i) {
        const auto& f = p->frames()[i];
        ASSERT_GT(f.octets.size(), control);
        const std::uint8_t u = f.octets[control] & 0xEF;
        disc = disc || (!f.from_peer && u == 0x43);
        ua = ua || (f.from_peer && disc && u == 0x63);
    }
    EXPECT_TRUE(disc);
    EXPECT_TRUE(ua);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 0u) << "the call outlives the connection";

    EXPECT_EQ(send(alpha, CAPI_CONNECT_B3, CAPI_REQ, alpha.plci, {0}), 0);
    run_ms(500);
    ASSERT_EQ(alpha.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 2u);
    EXPECT_TRUE(p->established());
    const Bytes after = pattern(100, 7);
    const std::size_t received = p->received().size();
    EXPECT_EQ(send_data(alpha, after, handle++), 0);
    run_ms(500);
    ASSERT_EQ(p->received().size(), received + 1);
    EXPECT_EQ(p->received().back(), after);
    EXPECT_EQ(p->faults().total(), 0u);
    clear(alpha);
    EXPECT_EQ(exchange().calls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modulus, X75Calls, ::testing::Values(8, 128),
                         [](const auto& info) { return "Modulo" + std::to_string(info.param); });

// An upload for 10 s, echoed by the station, then 30 s quiet: the line
// carries both ways at once near its rate, every block is confirmed and
// comes back, and the board's receiver is never busy. The application
// keeps its window of seven 2048-octet blocks full, or ignores it and
// puts whatever the driver takes: its sending is bounded apart from what
// receiving needs, and its chip is handed two I frames at a time, so that
// its acknowledgements never wait behind a window of them.
TEST_F(X75Calls, ASustainedUploadIsEchoedAtTheLineRate) {
    for (const std::uint32_t window : {EchoLoad::kWindow, 30u}) {
        SCOPED_TRACE(window);
        alpha.got.clear();
        alpha.data.clear();
        alpha.frames.clear();
        alpha.octets_in = 0;
        ASSERT_EQ(rig->connect(alpha, kEcho, x75_protocol(8)), 0);
        run_ms(1500);
        ASSERT_NE(alpha.plci, 0u);
        EXPECT_EQ(send(alpha, CAPI_CONNECT_B3, CAPI_REQ, alpha.plci, {0}), 0);
        run_ms(500);
        ASSERT_EQ(alpha.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 1u);
        models::x75::Peer* p = exchange().x75_peer(kEcho);
        ASSERT_NE(p, nullptr);

        EchoLoad load(alpha, 12, window);
        load.run(*rig, 10'000, 30'000);
        load.expect_all_back();
        EXPECT_GE(load.up_per_second(), EchoLoad::kLineOctetsPerSecond * 9 / 10);
        EXPECT_GE(load.down_per_second(), EchoLoad::kLineOctetsPerSecond * 9 / 10);
        EXPECT_EQ(busy_b_links(0), 0);
        EXPECT_LE(load.pool0_held_most(), 16u);
        std::size_t rnr = 0;
        for (const models::x75::Peer::Frame& f : p->frames()) {
            rnr += !f.from_peer && f.octets.size() == 2 && (f.octets[1] & 0x0F) == 0x05 ? 1 : 0;
        }
        EXPECT_EQ(rnr, 0u);
        EXPECT_EQ(p->faults().total(), 0u);
        clear(alpha);
        EXPECT_EQ(exchange().calls(), 0u);
    }
}

TEST_F(X75Calls, TheDetectionFindsTheStationsSabm) {
    models::Subscriber caller;
    caller.number = kCaller;
    caller.behaviour.kind = models::BehaviourKind::Answer;
    models::x75::Options o;
    o.caller = true;
    o.messages = 2;
    caller.behaviour.x75 = o;
    beta.answer_with = x75_protocol(8, 0xFFFF);
    ASSERT_TRUE(exchange().place_call(caller, "21"));
    run_ms(2000);
    const std::vector<Octets> manufacturer = beta.of(CAPI_MANUFACTURER, CAPI_IND);
    ASSERT_EQ(manufacturer.size(), 1u);
    ASSERT_GE(manufacturer[0].size(), std::size_t{MANU_OFFSET_PAYLOAD + 4});
    EXPECT_EQ(capi_get_u32(manufacturer[0].data() + MANU_OFFSET_PAYLOAD), 1u); // X.75
    ASSERT_EQ(beta.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 1u);
    models::x75::Peer* p = exchange().x75_peer(kCaller);
    ASSERT_NE(p, nullptr);
    expect_data(beta, *p, o);
    clear(beta);
    EXPECT_EQ(exchange().calls(), 0u);
}

// The station sends its data as soon as its link is up; the application
// takes its messages only every 200 ms, so that the data arrives before it
// has accepted the logical connection: the data waits for the activation.
TEST_F(X75Calls, DataBeforeTheApplicationAcceptsTheConnectionWaitsForIt) {
    models::Subscriber caller;
    caller.number = kCaller;
    caller.behaviour.kind = models::BehaviourKind::Answer;
    models::x75::Options o;
    o.caller = true;
    o.messages = 2;
    caller.behaviour.x75 = o;
    beta.answer_with = x75_protocol(8);
    ASSERT_TRUE(exchange().place_call(caller, "21"));
    rig->run_ms(2000, 200);
    ASSERT_EQ(beta.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 1u);
    models::x75::Peer* p = exchange().x75_peer(kCaller);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->faults().total(), 0u);
    expect_data(beta, *p, o);
    clear(beta);
    EXPECT_EQ(exchange().calls(), 0u);
}

} // namespace
} // namespace orva::test
