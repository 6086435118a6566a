// X.25 calls through the whole driver, the chip models and the exchange.
// A CAPI application on a Siemens board (B2 X.75, B3 X.25 DTE) calls the
// network's echoing X.25 peer: CONNECT_B3_REQ goes out as a call request
// with the NCPI's addresses, a message longer than the packet size goes in
// packets chained by the M bit both ways and comes back whole, and the
// connection clears by clear request and confirmation. The line's LAPB tap
// is decoded by tshark without a malformed packet and holds the packets.
//
// The peer's restart crosses the stack's own, and frames leave the chip
// back to back: each must reach the peer whole.
//
// X.25 on the D channel: the board's packet data link (SAPI 16 on the
// fixed TEI of its settings) against the exchange's packet service.

#include "call_machine.h"

#include "capi_message.h"
#include "lapd.h"
#include "orva/models/exchange.h"
#include "orva/models/taps.h"
#include "orva/models/x25_peer.h"
#include "tshark.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

namespace orva::test {
namespace {

using namespace isdnorva;

const char* const kPeer = "3120";

std::string machine() {
    return with_subscribers(two_board_machine(kIpac, kIsacHscx, "bus"),
                            std::string(R"({ "number": ")") + kPeer +
                                R"(", "behaviour": "answer", "x25": {} }, )");
}

class X25Calls : public CallMachine {
  protected:
    void SetUp() override {
        CallMachine::SetUp();
        boot_apps(machine(), "x25.json");
    }

    models::x25::Peer* peer() { return pc->network()->exchange().x25_peer(kPeer); }

    // The call up to data transfer: the NCPI's call request (called 3120,
    // no calling address, no facilities) connected by the peer.
    const models::x25::Channel* call_up() {
        if (rig->connect(alpha, kPeer, b_protocol(0, 0, 2)) != 0) {
            return nullptr;
        }
        run_ms(1500);
        if (alpha.count(CAPI_CONNECT_ACTIVE, CAPI_IND) != 1) {
            return nullptr;
        }
        const Bytes ncpi = {7, 0x00, 0x00, 0x00, 0x04, 0x31, 0x20, 0x00};
        EXPECT_EQ(send(alpha, CAPI_CONNECT_B3, CAPI_REQ, alpha.plci, ncpi), 0);
        run_ms(1500);
        models::x25::Peer* p = peer();
        if (alpha.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND) != 1 || p == nullptr) {
            return nullptr;
        }
        return p->channel(1);
    }

    // A DATA_B3_REQ with Flags.
    std::uint16_t send_flagged(const Bytes& data, std::uint16_t handle, std::uint16_t flags) {
        Bytes p(DATA_B3_SIZE_64 - 12, 0);
        capi_put_u16(p.data() + DATA_B3_OFFSET_LENGTH - 12, static_cast<u16>(data.size()));
        capi_put_u16(p.data() + DATA_B3_OFFSET_HANDLE - 12, handle);
        capi_put_u16(p.data() + DATA_B3_OFFSET_FLAGS - 12, flags);
        const std::uint64_t address = reinterpret_cast<std::uintptr_t>(data.data());
        std::memcpy(p.data() + DATA_B3_OFFSET_DATA64 - 12, &address, sizeof address);
        return send(alpha, CAPI_DATA_B3, CAPI_REQ, alpha.ncci, p);
    }

    // The packet types of the B-channel taps as tshark decodes them, none
    // of them malformed.
    std::set<std::string> tapped_types(const std::string& line = "line-a") {
        std::set<std::string> types;
        EXPECT_TRUE(models::testing::have_tshark()) << "tshark is not installed";
        std::size_t frames = 0;
        for (int ch = 1; ch <= 2; ++ch) {
            const auto path = run_dir / (line + "-B" + std::to_string(ch) + "-lapb.pcap");
            EXPECT_TRUE(std::filesystem::exists(path)) << path;
            const auto out = models::testing::decode_tap(
                path,
                std::string(models::kTsharkLapbOption) +
                    " -T fields -E occurrence=f -e frame.number -e _ws.malformed -e x25.type");
            EXPECT_TRUE(out.has_value()) << path;
            if (!out) {
                continue;
            }
            for (std::vector<std::string> row : out->rows) {
                row.resize(3);
                EXPECT_TRUE(row[1].empty()) << "malformed frame " << row[0] << "\n" << out->text;
                if (!row[2].empty()) {
                    types.insert(row[2]);
                }
                ++frames;
            }
        }
        EXPECT_GT(frames, 0u);
        return types;
    }
};

TEST_F(X25Calls, AnApplicationCallsTheEchoingPeerAndDataGoesInPacketsBothWays) {
    // B1 64 kbit/s with HDLC framing, B2 X.75, B3 X.25 DTE.
    ASSERT_EQ(rig->connect(alpha, kPeer, b_protocol(0, 0, 2)), 0);
    run_ms(1500);
    ASSERT_EQ(alpha.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);

    // The NCPI: no D bit, group and channel left to the stack, then the
    // call request's address block (called 3120, no calling address) and
    // no facilities: the packet size stays 128, the window 2.
    const Bytes ncpi = {7, 0x00, 0x00, 0x00, 0x04, 0x31, 0x20, 0x00};
    EXPECT_EQ(send(alpha, CAPI_CONNECT_B3, CAPI_REQ, alpha.plci, ncpi), 0);
    run_ms(1500);
    ASSERT_EQ(alpha.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 1u);
    models::x25::Peer* p = peer();
    ASSERT_NE(p, nullptr);
    const models::x25::Channel* channel = p->channel(1);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->state, models::x25::CallState::DataTransfer);
    EXPECT_EQ(channel->called, kPeer);

    // 300 octets go as 128 + 128 + 44 with the M bit on the first two; the
    // peer takes them as one message and echoes it cut the same way.
    const Bytes long_one = pattern(300, 3), short_one = pattern(20, 4);
    EXPECT_EQ(send_data(alpha, long_one, 1), 0);
    EXPECT_EQ(send_data(alpha, short_one, 2), 0);
    wait_data(alpha, 320, 5000);
    ASSERT_EQ(channel->messages.size(), 2u);
    EXPECT_EQ(channel->messages[0], long_one);
    EXPECT_EQ(channel->messages[1], short_one);
    EXPECT_EQ(alpha.data_confs, 2u);
    Bytes echoed = long_one;
    echoed.insert(echoed.end(), short_one.begin(), short_one.end());
    EXPECT_EQ(alpha.data, echoed);
    const std::vector<Octets> indications = alpha.of(CAPI_DATA_B3, CAPI_IND);
    ASSERT_EQ(indications.size(), 4u);
    const std::size_t sizes[] = {128, 128, 44, 20};
    for (std::size_t i = 0; i < indications.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(alpha.frames[i].size(), sizes[i]);
        const u16 flags = capi_get_u16(indications[i].data() + DATA_B3_OFFSET_FLAGS);
        EXPECT_EQ(flags & 2, i < 2 ? 2 : 0); // the M bit: more data follows
    }

    // DISCONNECT_B3_REQ clears the call; then the B channel goes.
    EXPECT_EQ(send(alpha, CAPI_DISCONNECT_B3, CAPI_REQ, alpha.ncci, {0}), 0);
    run_ms(1000);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT_B3, CAPI_IND), 1u);
    EXPECT_EQ(channel->state, models::x25::CallState::Ready);
    EXPECT_EQ(p->counters().errors, 0u);
    EXPECT_EQ(send(alpha, CAPI_DISCONNECT, CAPI_REQ, alpha.plci, {0}), 0);
    run_ms(1000);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);

    // The tap of the call's B channel, read back by tshark as LAPB and X.25:
    // restart, call request and connected, data, clear request and
    // confirmation.
    const std::set<std::string> types = tapped_types();
    for (const char* type : {"0xfb", "0x0b", "0x0f", "0x00", "0x13", "0x17"}) {
        EXPECT_TRUE(types.contains(type)) << type;
    }
}

// An upload that keeps the application's window of seven 2048-octet
// blocks full for 10 s, each block 16 packets of 128 octets, echoed by the
// peer packet for packet, then 30 s quiet: every block is confirmed and
// comes back, and no receiver is left busy.
TEST_F(X25Calls, ASustainedUploadIsEchoed) {
    const models::x25::Channel* channel = call_up();
    ASSERT_NE(channel, nullptr);
    EchoLoad load(alpha, 13);
    load.run(*rig, 10'000, 30'000);
    load.expect_all_back();
    EXPECT_EQ(busy_b_links(0), 0);
    // Nor has the packet layer's last word to the peer left it busy.
    EXPECT_FALSE(channel->remote_busy);
    // Packets are cut only as the window takes them.
    EXPECT_LE(load.pool0_held_most(), 16u);
    EXPECT_EQ(peer()->counters().errors, 0u);
    clear(alpha);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
}

// Interrupts both ways, a reset from either side with data going on after
// it, and the peer's clearing, each mapped to and from the B3 messages.
TEST_F(X25Calls, InterruptResetAndThePeersClearReachTheApplication) {
    const models::x25::Channel* channel = call_up();
    ASSERT_NE(channel, nullptr);
    models::x25::Peer* p = peer();
    ASSERT_EQ(channel->state, models::x25::CallState::DataTransfer);

    // Expedited data is an interrupt; the echoing peer confirms it and
    // sends it back, which comes up flagged expedited.
    const Bytes urgent = {'!', '?'};
    EXPECT_EQ(send_flagged(urgent, 1, 0x0008), 0);
    run_ms(500);
    ASSERT_EQ(channel->interrupts.size(), 1u);
    EXPECT_EQ(channel->interrupts[0], urgent);
    std::vector<Octets> indications = alpha.of(CAPI_DATA_B3, CAPI_IND);
    ASSERT_EQ(indications.size(), 1u);
    EXPECT_EQ(alpha.frames.at(0), urgent);
    EXPECT_EQ(capi_get_u16(indications[0].data() + DATA_B3_OFFSET_FLAGS) & 0x0008, 0x0008);

    // The application's reset: RESET REQUEST, the peer's confirmation.
    EXPECT_EQ(send(alpha, CAPI_RESET_B3, CAPI_REQ, alpha.ncci, {0}), 0);
    run_ms(500);
    EXPECT_EQ(channel->flow, models::x25::FlowState::Ready);
    EXPECT_EQ(alpha.count(CAPI_RESET_B3, CAPI_CONF), 1u);
    // The peer's reset: RESET_B3_IND, and the application's response is
    // its confirmation.
    ASSERT_TRUE(p->reset(1));
    run_ms(500);
    EXPECT_EQ(alpha.count(CAPI_RESET_B3, CAPI_IND), 1u);
    EXPECT_EQ(channel->flow, models::x25::FlowState::Ready);
    // Data still goes both ways, numbered from 0 again.
    const Bytes after = pattern(40, 5);
    EXPECT_EQ(send_data(alpha, after, 2), 0);
    wait_data(alpha, urgent.size() + after.size(), 3000);
    ASSERT_EQ(channel->messages.size(), 1u);
    EXPECT_EQ(channel->messages[0], after);
    EXPECT_EQ(alpha.frames.back(), after);

    // The peer clears: DISCONNECT_B3_IND, and with the logical connection
    // ended by the network the stack clears the call as well. The peer and
    // its channel go with the call, so they are read before it ends.
    EXPECT_EQ(p->counters().errors, 0u);
    ASSERT_TRUE(p->clear(1));
    run_ms(1500);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT_B3, CAPI_IND), 1u);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);

    // Interrupt and its confirmation, reset and its confirmation, clear.
    const std::set<std::string> types = tapped_types();
    for (const char* type : {"0x23", "0x27", "0x1b", "0x1f", "0x13", "0x17"}) {
        EXPECT_TRUE(types.contains(type)) << type;
    }
}

// A subscriber's X.25 terminal (the peer as the DTE) places an ISDN call to
// the board and, once its packet layer is restarted, a call request on its
// highest channel: the board's application answers with B3 X.25 DCE and is
// offered the call with the packet's addresses, data goes both ways, and
// the call is cleared by the application or by the terminal.
class X25Terminal : public X25Calls, public ::testing::WithParamInterface<bool> {};

TEST_P(X25Terminal, CallsTheBoardAndClears) {
    const bool terminal_clears = GetParam();
    const char* const number = "3121";
    models::Subscriber caller;
    caller.number = number;
    caller.behaviour.kind = models::BehaviourKind::Answer;
    models::x25::Options o;
    o.role = models::x25::Role::Dte;
    o.call_when_ready = "21";
    o.link.t1 = models::x25::kSecond; // its first SABM may come before the board listens
    caller.behaviour.x25 = o;
    beta.answer_with = b_protocol(0, 0, 3);
    models::Exchange& ex = pc->network()->exchange();
    ASSERT_TRUE(ex.place_call(caller, "21"));
    run_ms(3000);
    ASSERT_EQ(beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);
    const std::vector<Octets> offers = beta.of(CAPI_CONNECT_B3, CAPI_IND);
    ASSERT_EQ(offers.size(), 1u);
    // NCPI: no D bit, group 0, channel 4; the address block (called 21,
    // calling 4711, packed two digits an octet) and no facilities.
    const Octets ncpi(offers[0].begin() + 12, offers[0].end());
    const Octets expected = {8, 0, 0, 4, 0x42, 0x21, 0x47, 0x11, 0};
    EXPECT_EQ(ncpi, expected);
    ASSERT_EQ(beta.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 1u);
    models::x25::Peer* p = ex.x25_peer(number);
    ASSERT_NE(p, nullptr);
    const models::x25::Channel* channel = p->channel(4);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->state, models::x25::CallState::DataTransfer);
    EXPECT_EQ(channel->called, "21");

    // The application's data comes back from the echoing terminal; the
    // terminal's own message goes up in packets with the M bit.
    const Bytes mine = pattern(150, 6), its = pattern(300, 7);
    EXPECT_EQ(send_data(beta, mine, 1), 0);
    ASSERT_TRUE(p->send(4, its));
    wait_data(beta, mine.size() + its.size(), 5000);
    ASSERT_EQ(channel->messages.size(), 1u);
    EXPECT_EQ(channel->messages[0], mine);
    EXPECT_EQ(beta.data_confs, 1u);
    // The terminal's own packets were queued before the echo.
    Bytes both = its;
    both.insert(both.end(), mine.begin(), mine.end());
    EXPECT_EQ(beta.data, both);

    // Clearing from either side ends the logical connection; the
    // terminal's packets in error would have been counted.
    EXPECT_EQ(p->counters().errors, 0u);
    if (terminal_clears) {
        ASSERT_TRUE(p->clear(4));
    } else {
        EXPECT_EQ(send(beta, CAPI_DISCONNECT_B3, CAPI_REQ, beta.ncci, {0}), 0);
    }
    bool confirmed = false;
    for (int t = 0; t < 1500; t += 10) {
        run_ms(10);
        p = ex.x25_peer(number); // the terminal goes with the call
        if (p == nullptr) {
            break;
        }
        EXPECT_EQ(p->counters().errors, 0u);
        for (const models::x25::Record& r : p->packets()) {
            confirmed = confirmed || (r.from_dte == terminal_clears &&
                                      r.packet.type == models::x25::Type::ClearConfirmation);
        }
        if (confirmed && !terminal_clears) {
            EXPECT_EQ(p->channel(4)->state, models::x25::CallState::Ready);
        }
    }
    // The terminal's own clear may go unconfirmed: the call it ended can
    // take the link with it first.
    EXPECT_TRUE(confirmed || terminal_clears);
    ASSERT_EQ(beta.count(CAPI_DISCONNECT_B3, CAPI_IND), 1u);
    const std::vector<Octets> ends = beta.of(CAPI_DISCONNECT_B3, CAPI_IND);
    EXPECT_EQ(capi_get_u16(ends[0].data() + 12), 0); // Reason
    if (terminal_clears) {
        // Ended by the far end, the connection takes the call with it.
        EXPECT_EQ(beta.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    } else {
        EXPECT_EQ(beta.count(CAPI_DISCONNECT, CAPI_IND), 0u);
        clear(beta);
    }
    EXPECT_EQ(ex.calls(), 0u);
    const std::set<std::string> types = tapped_types("line-b");
    for (const char* type : {"0xfb", "0xff", "0x0b", "0x0f", "0x00", "0x13", "0x17"}) {
        EXPECT_TRUE(types.contains(type)) << type;
    }
}

INSTANTIATE_TEST_SUITE_P(Clearing, X25Terminal, ::testing::Bool(), [](const auto& info) {
    return info.param ? "ByTheTerminal" : "ByTheApplication";
});

// With "X25(DCH)" set and "TEI(PACKET)" 20, the board's packet data link
// is assigned its TEI at start and waits for layer 1; each time layer 1
// comes up the stack establishes it, whoever brought the line up. The
// network's packets on it are acknowledged, and the stack, which serves no
// packet calls on the D channel, sends none. Calls on SAPI 0 go on beside
// it.
class X25DChannel : public CallMachine {
  protected:
    static constexpr std::uint8_t kPacketTei = 20;

    void SetUp() override {
        CallMachine::SetUp();
        nlohmann::json m = nlohmann::json::parse(two_board_machine(kIpac, kIsacHscx, "bus"));
        for (nlohmann::json& device : m["devices"]) {
            if (device["id"] == "alpha") {
                nlohmann::json& settings = device["registry"][1]["values"];
                settings["X25(DCH)"] = {{"type", "REG_BINARY"}, {"data", {1}}};
                settings["TEI(PACKET)"] = {{"type", "REG_BINARY"}, {"data", {kPacketTei}}};
            }
        }
        m["network"]["lines"][0]["packet_tei"] = kPacketTei;
        boot_apps(m.dump(), "x25-d.json");
    }

    // The board's data link of SAPI 16, or null.
    cct* packet_link() {
        for (cct& link : context(0)->cct) {
            if (link.tei == kPacketTei && link.sapi == SAPI_PACKET && link.channel == 0) {
                return &link;
            }
        }
        return nullptr;
    }
    models::Exchange& exchange() { return pc->network()->exchange(); }
};

TEST_F(X25DChannel, ThePacketLinkComesUpWithLayer1OnItsFixedTei) {
    cct* link = packet_link();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(context(0)->l1_state, 3);
    EXPECT_EQ(link->state, L2_TEI_ASSIGNED);
    models::LapdLink* network = exchange().packet_link("line-a");
    ASSERT_NE(network, nullptr);
    EXPECT_EQ(network->state(), models::LapdState::TeiAssigned);

    // The network brings layer 1 up: the stack establishes the link.
    line(0)->activate_from_network();
    run_ms(500);
    EXPECT_EQ(context(0)->l1_state, 7);
    EXPECT_EQ(link->state, L2_MULTIPLE_FRAME);
    EXPECT_EQ(network->state(), models::LapdState::Established);

    // The network's restart indication is taken and acknowledged, and no
    // packet answers it.
    const Octets restart = {0x10, 0x00, 0xFB, 0x07, 0x00};
    network->send_data(restart);
    run_ms(500);
    EXPECT_EQ(link->vr, 1);
    EXPECT_EQ(network->unacknowledged(), 0u);
    EXPECT_TRUE(exchange().packets("line-a").empty());

    // The network takes layer 1 down, and its side of the link with it; a
    // call from the board brings the line up again, and with it the
    // packet link beside the call's own.
    line(0)->deactivate_from_network();
    run_ms(1000);
    EXPECT_EQ(context(0)->l1_state, 3);
    EXPECT_EQ(network->state(), models::LapdState::TeiAssigned);
    ASSERT_TRUE(call(alpha, beta, b_protocol(1, 1, 0)));
    EXPECT_EQ(network->state(), models::LapdState::Established);
    EXPECT_EQ(link->state, L2_MULTIPLE_FRAME);
    expect_cleared(alpha, beta);
    EXPECT_EQ(network->state(), models::LapdState::Established);
    EXPECT_TRUE(exchange().packets("line-a").empty());
}

} // namespace
} // namespace orva::test
