// LAPD and TEI management of the driver against the exchange model, through
// the test layer 1 on a terminal port of the line: TEI assignment, the
// multiple-frame link, I frames both ways, the enquiry of an idle link, REJ
// and RNR, and the release, read back from the D-channel tap by tshark.
#include "lapd_rig.h"
#include "line_layer1.h"

#include "orva/models/scenario.h"
#include "tshark.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <set>
#include <span>

namespace isdnorva::testing {
namespace {

using orva::models::testing::decode_tap;
using orva::models::testing::have_tshark;
using orva::models::testing::Scratch;

class ExchangeTest : public LapdRig {
  protected:
    ~ExchangeTest() override {
        layer1_.reset();
        net_.reset();
    }
    void build(const std::filesystem::path& taps, u8 switch_index = 6) {
        boot(switch_index);
        const std::string text = R"({"seed": 7, "lines": [{"name": "A"}],
            "subscribers": [{"number": "11", "line": "A"}], "taps": ")" +
                                 taps.string() + R"("})";
        net_ = std::make_unique<orva::models::Network>(
            kernel, orva::machine_desc::RawSection{nlohmann::json::parse(text), "/network"},
            "test.json", 1);
        layer1_ = std::make_unique<LineLayer1>(context.get(), net_->line("A"));
    }
    // The link of SAPI 0 with an assigned TEI, or null.
    cct* call_control_link() {
        for (cct& entry : context->cct) {
            if (entry.tei != TEI_FREE && entry.sapi == 0 && entry.tei != TEI_GROUP) {
                return &entry;
            }
        }
        return nullptr;
    }
    // Builds the network without taps and brings the SAPI-0 link up;
    // `extra` goes inside the network object.
    cct* up(u8 switch_index = 6, const std::string& extra = "") {
        boot(switch_index);
        const std::string text = R"({"seed": 7, "lines": [{"name": "A"}],
            "subscribers": [{"number": "11", "line": "A"}])" +
                                 extra + "}";
        net_ = std::make_unique<orva::models::Network>(
            kernel, orva::machine_desc::RawSection{nlohmann::json::parse(text), "/network"},
            "test.json", 1);
        layer1_ = std::make_unique<LineLayer1>(context.get(), net_->line("A"));
        request(DL_ESTABLISH_REQ, 0, TEI_GROUP);
        run_ms(1000);
        cct* link = call_control_link();
        EXPECT_NE(link, nullptr);
        if (link != nullptr) {
            EXPECT_EQ(link->state, L2_MULTIPLE_FRAME);
        }
        lapd_record.up.clear();
        return link;
    }
    orva::models::LapdLink* network_link(u8 tei) { return net_->exchange().link("A", tei); }
    orva::models::Exchange& exchange() { return net_->exchange(); }

    std::unique_ptr<orva::models::Network> net_;
    std::unique_ptr<LineLayer1> layer1_;
};

// Octets that no Q.931 entity takes for a message: the network's layer 3
// stays silent, so that only layer 2 answers.
const std::vector<u8> kNotQ931 = {0x00};
// A STATUS ENQUIRY for a call the exchange does not know: it answers.
const std::vector<u8> kEnquiry = {0x08, 0x01, 0x01, 0x75};

TEST_F(ExchangeTest, WithheldAcknowledgementIsFetchedByThePollAtT200) {
    cct* link = up();
    ASSERT_NE(link, nullptr);
    orva::models::LapdLink* network = network_link(link->tei);
    ASSERT_NE(network, nullptr);
    network->knobs.withhold_acks = true;
    request(DL_DATA_REQ, 0, link->tei, kNotQ931);
    run_ms(900);
    EXPECT_EQ(link->va, 0);
    EXPECT_EQ(link->state, L2_MULTIPLE_FRAME);
    run_ms(300); // T200: the frame again with P 1, answered RR F 1
    EXPECT_EQ(link->va, 1);
    EXPECT_EQ(link->state, L2_MULTIPLE_FRAME);
    EXPECT_EQ(lapd_record.mdl_errors, "");
}

TEST_F(ExchangeTest, NetworkBusyHoldsTheQueueUntilItsRr) {
    cct* link = up();
    ASSERT_NE(link, nullptr);
    orva::models::LapdLink* network = network_link(link->tei);
    ASSERT_NE(network, nullptr);
    network->inject_s(orva::models::lapd::kRnr, false, false);
    run_ms(50);
    EXPECT_EQ(link->peer_busy, 1);
    request(DL_DATA_REQ, 0, link->tei, kNotQ931);
    run_ms(50);
    EXPECT_EQ(GetQueueCount(&link->transmit_queue), 1u);
    network->inject_s(orva::models::lapd::kRr, false, false);
    run_ms(200);
    EXPECT_EQ(link->peer_busy, 0);
    EXPECT_EQ(GetQueueCount(&link->transmit_queue), 0u);
    EXPECT_EQ(link->vs, 1);
}

struct NetworkFault {
    const char* name;
    std::function<void(orva::models::LapdLink&)> act;
    std::string mdl;
    bool reestablished;
};

class NetworkFaults : public ExchangeTest, public ::testing::WithParamInterface<NetworkFault> {};

TEST_P(NetworkFaults, AreReportedAndTheLinkRecovers) {
    const NetworkFault& c = GetParam();
    cct* link = up();
    ASSERT_NE(link, nullptr);
    orva::models::LapdLink* network = network_link(link->tei);
    ASSERT_NE(network, nullptr);
    c.act(*network);
    run_ms(500);
    EXPECT_EQ(lapd_record.mdl_errors, c.mdl);
    EXPECT_EQ(link->state, L2_MULTIPLE_FRAME);
    bool indicated = false;
    for (const UpPrimitive& p : lapd_record.up) {
        indicated = indicated || p.event == DL_ESTABLISH_IND;
    }
    EXPECT_EQ(indicated, c.reestablished);
}

const std::uint8_t kInformation[] = {0x08, 0x01, 0x01, 0x75};

const NetworkFault kNetworkFaults[] = {
    {"OutOfSequenceNs", [](auto& n) { n.inject_i(5, 0, false, kInformation); }, "", false},
    {"BadNr", [](auto& n) { n.inject_s(orva::models::lapd::kRr, false, false, 9); }, "J", true},
    {"Frmr", [](auto& n) { n.inject_u(orva::models::lapd::kFrmr, false, false); }, "K", true},
    {"DmF0", [](auto& n) { n.inject_u(orva::models::lapd::kDm, false, false); }, "E", true},
    {"RejWithNothingOutstanding",
     [](auto& n) { n.inject_s(orva::models::lapd::kRej, false, false); }, "", false},
};

INSTANTIATE_TEST_SUITE_P(Table, NetworkFaults, ::testing::ValuesIn(kNetworkFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The network's own frames altered on their way: the first I frame it
// sends is lost or changed. Two enquiries for unknown calls make it send
// two I frames (RELEASE COMPLETE each).
struct AlteredFrame {
    const char* name;
    bool drop;         // or else corrupt
    std::size_t octet; // the octet changed, to `value`
    u8 value;
    std::string mdl;
    bool reestablished;
    int delivered; // messages layer 3 received
};

class AlteredFrames : public ExchangeTest, public ::testing::WithParamInterface<AlteredFrame> {};

bool is_i_frame(std::span<const std::uint8_t> frame) {
    return frame.size() > 4 && (frame[2] & 1) == 0;
}

TEST_P(AlteredFrames, TheTerminalLinkReactsAsOnTheWire) {
    const AlteredFrame& c = GetParam();
    cct* link = up();
    ASSERT_NE(link, nullptr);
    orva::models::LapdLink* network = network_link(link->tei);
    ASSERT_NE(network, nullptr);
    auto first_i = [done = false](std::span<const std::uint8_t> frame) mutable {
        const bool hit = !done && is_i_frame(frame);
        done = done || hit;
        return hit;
    };
    if (c.drop) {
        network->knobs.drop = first_i;
    } else {
        network->knobs.corrupt = [first_i, c](orva::models::Octets& frame) mutable {
            if (first_i(frame)) {
                frame.at(c.octet) = c.value;
            }
        };
    }
    request(DL_DATA_REQ, 0, link->tei, kEnquiry);
    request(DL_DATA_REQ, 0, link->tei, kEnquiry);
    run_ms(3000);
    EXPECT_EQ(lapd_record.mdl_errors, c.mdl);
    EXPECT_EQ(link->state, L2_MULTIPLE_FRAME);
    int delivered = 0;
    bool indicated = false;
    for (const UpPrimitive& p : lapd_record.up) {
        delivered += p.event == DL_DATA_IND ? 1 : 0;
        indicated = indicated || p.event == DL_ESTABLISH_IND;
    }
    EXPECT_EQ(indicated, c.reestablished);
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(network->frames_dropped(), c.drop ? 1u : 0u);
}

const AlteredFrame kAlteredFrames[] = {
    // Out of sequence: REJ, and the network sends both again.
    {"LostIFrameIsRejectedAndSentAgain", true, 0, 0, "", false, 2},
    // N(R) 100 acknowledges nothing sent: re-establishment, and the second
    // answer comes on the new link.
    {"CorruptedNrIsAnNrError", false, 3, 100 << 1, "J", true, 1},
    // A control field of no frame type: the frame is gone, and the second
    // answer, in the window, with the link it was sent on.
    {"CorruptedControlIsUndefined", false, 2, 0xE3, "L", true, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, AlteredFrames, ::testing::ValuesIn(kAlteredFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// Octets the network sends on D outside every procedure, from the fault
// site of the machine file: a DM F 0 to the adapter's TEI (the first
// automatic one) makes its link re-establish.
TEST_F(ExchangeTest, OctetsFromTheFaultSiteReachTheTerminal) {
    cct* link = up(6, R"(, "faults": [{"site": "exchange.d.octets", "line": "A",
        "at_ms": 1500, "octets": [0, 129, 15]}])");
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(link->tei, 64);
    run_ms(1000);
    EXPECT_EQ(lapd_record.mdl_errors, "E");
    EXPECT_EQ(link->state, L2_MULTIPLE_FRAME);
    ASSERT_FALSE(lapd_record.up.empty());
    EXPECT_EQ(lapd_record.up.back().event, DL_ESTABLISH_IND);
}

TEST_F(ExchangeTest, UnansweredSabmeEndsInMdlErrorGAndTheExchangeKeepsTheTeiOnVerify) {
    cct* link = up();
    ASSERT_NE(link, nullptr);
    const u8 tei = link->tei;
    orva::models::LapdLink* network = network_link(tei);
    ASSERT_NE(network, nullptr);
    network->knobs.ignore_sabme = true;
    network->inject_u(orva::models::lapd::kFrmr, false, false);
    run_ms(4500); // SABME and three repetitions unanswered
    EXPECT_EQ(lapd_record.mdl_errors, "KG");
    EXPECT_EQ(link->state, L2_TEI_ASSIGNED);
    // The verify makes the exchange check the TEI; the answer ends the
    // verify and the TEI stays.
    run_ms(5000);
    const int slot = l2m_find_slot_tei(context.get(), tei);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(context->l2m_slot[slot].slot_state, SLOT_ASSIGNED);
    EXPECT_EQ(context->l2m_slot[slot].t202_timer, nullptr);
    EXPECT_TRUE(exchange().check_answers("A").contains(tei));
}

TEST_F(ExchangeTest, CheckIsAnsweredAndRemovalOfTheTeiInUseGetsANewOne) {
    cct* link = up();
    ASSERT_NE(link, nullptr);
    const u8 tei = link->tei;
    exchange().check_tei("A", TEI_GROUP);
    run_ms(3000);
    EXPECT_EQ(exchange().check_answers("A"), std::set<std::uint8_t>{tei});
    exchange().remove_tei("A", tei);
    run_ms(1000);
    ASSERT_FALSE(lapd_record.up.empty());
    EXPECT_EQ(lapd_record.up[0].event, DL_RELEASE_IND);
    // Requested again at once, and assigned.
    EXPECT_EQ(context->tei_config[0].state, 3);
    EXPECT_GE(context->tei_config[0].tei, TEI_FIRST_AUTOMATIC);
    // The exchange may give the freed TEI again; the link starts anew.
    ASSERT_NE(call_control_link(), nullptr);
    EXPECT_EQ(call_control_link()->state, L2_TEI_ASSIGNED);
    EXPECT_TRUE(exchange().assigned_teis("A").contains(context->tei_config[0].tei));
    // Layer 3 asks for its link with the new TEI.
    request(DL_ESTABLISH_REQ, 0, context->tei_config[0].tei);
    run_ms(500);
    ASSERT_NE(call_control_link(), nullptr);
    EXPECT_EQ(call_control_link()->state, L2_MULTIPLE_FRAME);
}

// The decoder's frame kind of a row.
std::string kind(const std::string& type, const std::string& command, const std::string& s,
                 const std::string& response) {
    if (type == "0x0000") {
        return "I";
    }
    if (type == "0x0001") {
        static const std::map<std::string, std::string> kS{
            {"0x0000", "RR"}, {"0x0001", "RNR"}, {"0x0002", "REJ"}};
        return kS.contains(s) ? kS.at(s) : "S?";
    }
    static const std::map<std::string, std::string> kU{{"0x1b", "SABME"}, {"0x18", "UA"},
                                                       {"0x21", "FRMR"},  {"0x03", "DM"},
                                                       {"0x10", "DISC"},  {"0x00", "UI"}};
    const std::string m = command + response;
    return kU.contains(m) ? kU.at(m) : "U" + m;
}

TEST_F(ExchangeTest, LinkComesUpCarriesFramesAndDecodesCleanly) {
    ASSERT_TRUE(have_tshark()) << "tshark is not installed; scripts/setup installs it";
    Scratch scratch("driver-lapd-taps");
    build(scratch.dir);

    request(DL_ESTABLISH_REQ, 0, TEI_GROUP);
    run_ms(1000);
    cct* link = call_control_link();
    ASSERT_NE(link, nullptr);
    EXPECT_GE(link->tei, TEI_FIRST_AUTOMATIC);
    EXPECT_EQ(link->state, L2_MULTIPLE_FRAME);
    ASSERT_FALSE(lapd_record.up.empty());
    EXPECT_EQ(lapd_record.up[0].event, DL_ESTABLISH_CONF);
    EXPECT_EQ(context->tei_config[0].tei, link->tei);
    const u8 tei = link->tei;

    // A Q.931 STATUS ENQUIRY for a call the exchange does not know: it
    // answers with a message of its own, so I frames go both ways.
    request(DL_DATA_REQ, 0, tei, {0x08, 0x01, 0x01, 0x75});
    run_ms(1000);
    EXPECT_EQ(link->vs, 1);
    EXPECT_EQ(link->va, 1);
    // Idle: the enquiry at T203 and the network's answer.
    run_ms(11'000);
    EXPECT_EQ(link->state, L2_MULTIPLE_FRAME);
    // An I frame out of sequence: the adapter's REJ. Then its own busy: the
    // network's next I frame is answered RNR, and RR once the pool is back.
    orva::models::LapdLink* network = network_link(tei);
    ASSERT_NE(network, nullptr);
    network->inject_i(5, 1, false, kInformation);
    run_ms(100);
    EXPECT_EQ(link->reject_exception, 1);
    std::vector<KS_buffer*> held;
    in_thread([&] {
        while (context->pool_free[POOL_D] > context->pool_low_water[POOL_D]) {
            held.push_back(allocate_buffer(context.get(), POOL_D));
        }
    });
    network->send_data(kInformation);
    run_ms(100);
    EXPECT_EQ(link->own_busy, 1);
    in_thread([&] {
        for (KS_buffer* buffer : held) {
            deallocate_buffer(context.get(), buffer);
        }
    });
    run_ms(1500);
    EXPECT_EQ(link->own_busy, 0);
    EXPECT_EQ(link->state, L2_MULTIPLE_FRAME);
    request(DL_RELEASE_REQ, 0, tei);
    run_ms(1000);
    EXPECT_EQ(link->state, L2_TEI_ASSIGNED);
    EXPECT_EQ(lapd_record.up.back().event, DL_RELEASE_CONF);

    layer1_.reset();
    net_.reset();
    const auto out = decode_tap(
        scratch.dir / "A-d.pcap",
        "-T fields -E occurrence=f -e frame.number -e _ws.malformed -e _ws.expert.severity"
        " -e lapd.direction -e lapd.cr -e lapd.tei -e lapd.control.ftype"
        " -e lapd.control.u_modifier_cmd -e lapd.control.s_ftype -e lapd.control.u_modifier_resp"
        " -e tei.msg -e tei.action");
    ASSERT_TRUE(out.has_value());
    std::vector<std::string> frames;
    bool identity_request = false;
    for (std::vector<std::string> f : out->rows) {
        f.resize(12);
        EXPECT_TRUE(f[1].empty()) << "malformed frame " << f[0] << "\n" << out->text;
        EXPECT_TRUE(f[2].empty()) << "expert info on frame " << f[0] << "\n" << out->text;
        const bool up = f[3] != "1";
        if (up && f[10] == "1") {
            identity_request = true;
            EXPECT_EQ(f[11], "127") << out->text;
        }
        if (f[5] == std::to_string(tei)) {
            frames.push_back(std::string(up ? "up " : "down ") + kind(f[6], f[7], f[8], f[9]) +
                             " cr" + f[4]);
        }
    }
    EXPECT_TRUE(identity_request) << out->text;
    const std::vector<std::string> want{
        "up SABME cr0",
        "down UA cr0", // established
        "up I cr0",
        "down I cr1",
        "up RR cr1", // message, answer acknowledging it, RR
        // Both sides idle: each enquires at T203 and answers the other.
        "up RR cr0",
        "down RR cr1",
        "down RR cr0",
        "up RR cr1",
        // Out of sequence, rejected; received while busy, RNR, then RR as
        // soon as the pool is back, before the network's T200 would poll.
        "down I cr1",
        "up REJ cr1",
        "down I cr1",
        "up RNR cr1",
        "up RR cr1",
        "up DISC cr0",
        "down UA cr0",
    };
    EXPECT_EQ(frames, want) << out->text;
}

} // namespace
} // namespace isdnorva::testing
