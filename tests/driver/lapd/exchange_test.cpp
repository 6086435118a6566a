// LAPD and TEI management of the driver against the exchange model, through
// the test layer 1 on a terminal port of the line: TEI assignment, the
// multiple-frame link, I frames both ways, the enquiry of an idle link and
// the release, read back from the D-channel tap by tshark.
#include "lapd_rig.h"
#include "line_layer1.h"

#include "orva/models/scenario.h"
#include "tshark.h"

#include <nlohmann/json.hpp>

#include <map>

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
            kernel, orva::pc::RawSection{nlohmann::json::parse(text), "/network"}, "test.json", 1);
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
    std::unique_ptr<orva::models::Network> net_;
    std::unique_ptr<LineLayer1> layer1_;
};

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
        "up DISC cr0",
        "down UA cr0",
    };
    EXPECT_EQ(frames, want) << out->text;
}

} // namespace
} // namespace isdnorva::testing
