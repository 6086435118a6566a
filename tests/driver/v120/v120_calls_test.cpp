// V.120 calls through the whole driver, the chip models and the exchange.
// A CAPI application on a Siemens board calls the network's V.120 peer:
// the link comes up on logical link 256, messages longer than a frame go
// in pieces both ways and come back whole, a busy receiver on either side
// (RNR) holds the sender back without losing a byte, and the connection
// and call clear. The B-channel taps are read back as HDLC frames and
// decoded by tshark's V.120 dissector. An incoming V.120 call whose B2 is
// left to the detection (0xFFFF) is found from its first frame and
// reported by MANUFACTURER_IND. The machine's shutdown bug-checks on any
// pool buffer still held.
#include "call_machine.h"

#include "capi_message.h"
#include "lapd.h"
#include "orva/models/exchange.h"
#include "tshark.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace orva::test {
namespace {

using namespace isdnorva;

const char* const kPeer = "3120";
// An echoing peer that fills its frames.
const char* const kFullPeer = "3122";

std::string machine() {
    return with_subscribers(two_board_machine(kIpac, kIsacHscx, "bus"),
                            std::string(R"({ "number": ")") + kPeer +
                                R"(", "behaviour": "answer", "v120": { "frame_size": 100 } }, )" +
                                R"({ "number": ")" + kFullPeer +
                                R"(", "behaviour": "answer", "v120": {} }, )");
}

// B1 64 kbit/s with HDLC framing, B2 V.120 (or left to the detection), B3 transparent.
Bytes v120_protocol(u16 b2 = 9) {
    return b_protocol(0, b2, 0);
}

class V120Calls : public CallMachine {
  protected:
    void SetUp() override {
        CallMachine::SetUp();
        boot_apps(machine(), "v120.json");
    }

    models::v120::Peer* peer() { return pc->network()->exchange().v120_peer(kPeer); }

    // Alpha calls the peer and sets its logical connection up.
    void connect_b3(const char* number) {
        ASSERT_EQ(rig->connect(alpha, number, v120_protocol()), 0);
        run_ms(1500);
        ASSERT_EQ(alpha.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);
        EXPECT_EQ(send(alpha, CAPI_CONNECT_B3, CAPI_REQ, alpha.plci, {0}), 0);
        run_ms(300);
        ASSERT_EQ(alpha.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 1u);
    }

    // The frames into a capture of the first user link type, read back by
    // tshark as V.120; every frame must decode without a malformed mark.
    void expect_v120_decode(const std::vector<Bytes>& frames) {
        if (exploring()) {
            return;
        }
        ASSERT_TRUE(models::testing::have_tshark()) << "tshark is not installed";
        const auto path = run_dir / "v120.pcap";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        auto put32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
        put32(0xa1b2c3d4);
        const std::uint16_t version[2] = {2, 4};
        std::fwrite(version, 2, 2, f);
        put32(0);
        put32(0);
        put32(65535);
        put32(147);
        std::uint32_t second = 0;
        for (const Bytes& frame : frames) {
            put32(second++);
            put32(0);
            put32(static_cast<std::uint32_t>(frame.size()));
            put32(static_cast<std::uint32_t>(frame.size()));
            std::fwrite(frame.data(), 1, frame.size(), f);
        }
        std::fclose(f);
        const auto out = models::testing::decode_tap(
            path, std::string(R"x(-o 'uat:user_dlts:"User 0 (DLT=147)","v120","0","","0",""')x") +
                      " -T fields -E occurrence=f -e frame.number -e _ws.malformed");
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->rows.size(), frames.size()) << out->text;
        for (std::vector<std::string> row : out->rows) {
            row.resize(2);
            EXPECT_TRUE(row[1].empty()) << "malformed frame " << row[0] << "\n" << out->text;
        }
    }

    // The data links left on a board's B channels.
    int b_links(int board) {
        int n = 0;
        for (const cct& link : context(board)->cct) {
            n += link.tei != TEI_FREE && link.channel != 0 ? 1 : 0;
        }
        return n;
    }

    std::uint16_t handle = 1;
};

TEST_F(V120Calls, AnApplicationCallsThePeerAndDataGoesInPiecesBothWays) {
    ASSERT_NO_FATAL_FAILURE(connect_b3(kPeer));
    models::v120::Peer* p = peer();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->established());

    // Longer than a frame each way: the driver cuts 259 octets a frame,
    // the echoing peer 100; both rebuild the messages whole.
    const Bytes long_one = pattern(700, 3), short_one = pattern(20, 4);
    EXPECT_EQ(send_data(alpha, long_one, handle++), 0);
    EXPECT_EQ(send_data(alpha, short_one, handle++), 0);
    wait_data(alpha, 720, 3000);
    ASSERT_EQ(p->messages().size(), 2u);
    EXPECT_EQ(p->messages()[0], long_one);
    ASSERT_EQ(alpha.frames.size(), 2u);
    EXPECT_EQ(alpha.frames[0], long_one);
    EXPECT_EQ(alpha.frames[1], short_one);
    EXPECT_EQ(alpha.data_confs, 2u);

    // The peer busy: the driver holds its frames back until RR.
    p->set_busy(true);
    run_ms(100);
    const Bytes third = pattern(600, 5);
    EXPECT_EQ(send_data(alpha, third, handle++), 0);
    run_ms(2500);
    EXPECT_EQ(p->messages().size(), 2u);
    p->set_busy(false);
    wait_data(alpha, 1320, 4000);
    ASSERT_EQ(p->messages().size(), 3u);
    EXPECT_EQ(p->messages()[2], third);
    ASSERT_EQ(alpha.frames.size(), 3u);
    EXPECT_EQ(alpha.frames[2], third);

    // The driver busy: its channel's pool at the low-water mark. The
    // peer's frames wait until the pool recovers; nothing is lost.
    const u8 channel = static_cast<u8>(context(0)->chan_tab[1].call != nullptr ? 1 : 2);
    std::vector<KS_buffer*> held;
    rig->batch([&] {
        while (context(0)->pool_low[channel] == 0) {
            KS_buffer* b = allocate_buffer(context(0), channel);
            ASSERT_NE(b, nullptr);
            held.push_back(b);
        }
    });
    const Bytes fourth = pattern(1000, 6);
    p->send(fourth);
    run_ms(2500);
    EXPECT_LT(alpha.frames.size(), 4u);
    rig->batch([&] {
        for (KS_buffer* b : held) {
            deallocate_buffer(context(0), b);
        }
    });
    wait_data(alpha, 2320, 6000);
    ASSERT_EQ(alpha.frames.size(), 4u);
    EXPECT_EQ(alpha.frames[3], fourth);

    // Clearing: the connection, then the call.
    EXPECT_EQ(send(alpha, CAPI_DISCONNECT_B3, CAPI_REQ, alpha.ncci, {0}), 0);
    run_ms(500);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT_B3, CAPI_IND), 1u);
    // The B channel's data link goes with the connection.
    EXPECT_EQ(b_links(0), 0);
    EXPECT_EQ(send(alpha, CAPI_DISCONNECT, CAPI_REQ, alpha.plci, {0}), 0);
    run_ms(1000);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
    EXPECT_EQ(b_links(0), 0);

    // On the channel: RNR from either side, and every frame decodes as V.120.
    const std::vector<Bytes> frames = b_tap_frames("line-a");
    int rnr = 0;
    for (const Bytes& f : frames) {
        ASSERT_GE(f.size(), 3u);
        EXPECT_EQ(f[0] & 0xFD, 0x08);
        EXPECT_EQ(f[1], 0x01);
        rnr += f[2] == 0x05 ? 1 : 0;
    }
    EXPECT_GE(rnr, 2);
    expect_v120_decode(frames);
}

// An upload that keeps the application's window of seven 2048-octet
// blocks full for 10 s, echoed by the peer, then 30 s quiet: the line
// carries both ways at once near its rate, every block is confirmed and
// comes back, and no receiver is left busy.
TEST_F(V120Calls, ASustainedUploadIsEchoedAtTheLineRate) {
    ASSERT_NO_FATAL_FAILURE(connect_b3(kFullPeer));
    EchoLoad load(alpha, 11);
    load.run(*rig, 10'000, 30'000);
    load.expect_all_back();
    EXPECT_EQ(busy_b_links(0), 0);
    // Pieces are cut only as the link's window takes them.
    EXPECT_LE(load.pool0_held_most(), 16u);
    EXPECT_GE(load.up_per_second(), EchoLoad::kLineOctetsPerSecond * 9 / 10);
    EXPECT_GE(load.down_per_second(), EchoLoad::kLineOctetsPerSecond * 9 / 10);
    clear(alpha);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
}

// A V.120 terminal adapter of the network calls the board and sets the
// link up itself once the call is answered: the board's connection becomes
// active from the adapter's SABME, and messages go both ways whole.
TEST_F(V120Calls, APeerCallsTheBoardAndSetsTheLinkUp) {
    models::Subscriber caller;
    caller.number = "3121";
    caller.behaviour.kind = models::BehaviourKind::Answer;
    models::v120::Options o;
    o.echo = false;
    o.frame_size = 100;
    caller.behaviour.v120 = o;
    beta.answer_with = v120_protocol();
    models::Exchange& exchange = pc->network()->exchange();
    ASSERT_TRUE(exchange.place_call(caller, "21"));
    run_ms(1500);
    ASSERT_EQ(beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);
    models::v120::Peer* p = exchange.v120_peer("3121");
    ASSERT_NE(p, nullptr);
    p->establish();
    run_ms(500);
    EXPECT_TRUE(p->established());
    ASSERT_EQ(beta.count(CAPI_CONNECT_B3, CAPI_IND), 1u);
    ASSERT_EQ(beta.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 1u);

    const Bytes from_board = pattern(500, 9), from_peer = pattern(350, 10);
    EXPECT_EQ(send_data(beta, from_board, handle++), 0);
    p->send(from_peer);
    for (int t = 0; t < 4000 && (p->messages().empty() || beta.frames.empty()); t += 50) {
        run_ms(50);
    }
    ASSERT_EQ(p->messages().size(), 1u);
    EXPECT_EQ(p->messages()[0], from_board);
    ASSERT_EQ(beta.frames.size(), 1u);
    EXPECT_EQ(beta.frames[0], from_peer);
    EXPECT_EQ(p->counters().bad_frames, 0u);
    EXPECT_EQ(p->counters().discarded_pieces, 0u);

    EXPECT_TRUE(exchange.clear_call("3121"));
    run_ms(1000);
    EXPECT_EQ(beta.count(CAPI_DISCONNECT_B3, CAPI_IND), 1u);
    EXPECT_EQ(beta.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(exchange.calls(), 0u);
    EXPECT_EQ(b_links(1), 0);
}

TEST_F(V120Calls, AnIncomingV120CallIsFoundByTheDetection) {
    beta.answer_with = v120_protocol(0xFFFF);
    ASSERT_EQ(rig->connect(alpha, "21", v120_protocol()), 0);
    run_ms(1500);
    ASSERT_EQ(alpha.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);
    ASSERT_EQ(beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);
    EXPECT_EQ(send(alpha, CAPI_CONNECT_B3, CAPI_REQ, alpha.plci, {0}), 0);
    run_ms(500);
    // The first frame, alpha's SABME on link 256, names the protocol.
    const std::vector<Octets> manufacturer = beta.of(CAPI_MANUFACTURER, CAPI_IND);
    ASSERT_EQ(manufacturer.size(), 1u);
    ASSERT_GE(manufacturer[0].size(), std::size_t{MANU_OFFSET_PAYLOAD + 4});
    EXPECT_EQ(capi_get_u32(manufacturer[0].data() + MANU_OFFSET_PAYLOAD), 2u);
    ASSERT_EQ(beta.count(CAPI_CONNECT_B3, CAPI_IND), 1u);
    ASSERT_EQ(alpha.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 1u);
    ASSERT_EQ(beta.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 1u);

    const Bytes one = pattern(900, 7), two = pattern(300, 8);
    EXPECT_EQ(send_data(alpha, one, handle++), 0);
    EXPECT_EQ(send_data(beta, two, handle++), 0);
    wait_data(beta, one.size(), 3000);
    wait_data(alpha, two.size(), 3000);
    ASSERT_EQ(beta.frames.size(), 1u);
    EXPECT_EQ(beta.frames[0], one);
    ASSERT_EQ(alpha.frames.size(), 1u);
    EXPECT_EQ(alpha.frames[0], two);

    clear(alpha);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
    EXPECT_EQ(b_links(0), 0);
    EXPECT_EQ(b_links(1), 0);
    expect_v120_decode(b_tap_frames("line-a"));
}

} // namespace
} // namespace orva::test
