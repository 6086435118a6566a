// The frames of the data link's less travelled paths, as the D-channel tap
// records them, read back by an independent decoder (tshark): RNR, REJ,
// XID, FRMR, a wrong N(R) and an overlong I frame from the terminal, and
// what the network answers.
#include <map>

#include "fixture.h"
#include "tshark.h"

namespace orva::models::testing {
namespace {

// A Q.931 INFORMATION message of exactly `length` octets: user-user
// information fills it, so that the decoder finds a well-formed message.
Octets information_of_length(std::size_t length) {
    Octets m{0x08, 0x01, 0x01, 0x7b};
    std::size_t room = length - m.size();
    while (room >= 3) {
        const std::size_t n = std::min<std::size_t>(room - 2, 200);
        m.push_back(0x7e);
        m.push_back(static_cast<std::uint8_t>(n));
        m.push_back(0x04); // IA5 characters
        m.insert(m.end(), n - 1, 'x');
        room -= n + 2;
    }
    m.insert(m.end(), room, 0xa1); // sending complete, one octet each
    return m;
}

// The decoder's frame type and modifier fields as the frame's name.
std::string frame_name(const std::string& type, const std::string& modifier,
                       const std::string& supervisory) {
    if (type == "0x0000") {
        return "I";
    }
    if (type == "0x0001") {
        static const std::map<std::string, std::string> kS{
            {"0x0000", "RR"}, {"0x0001", "RNR"}, {"0x0002", "REJ"}};
        return kS.contains(supervisory) ? kS.at(supervisory) : "S" + supervisory;
    }
    static const std::map<std::string, std::string> kU{
        {"0x1b", "SABME"}, {"0x18", "UA"},   {"0x2b", "XID"}, {"0x21", "FRMR"},
        {"0x03", "DM"},    {"0x10", "DISC"}, {"0x00", "UI"}};
    return kU.contains(modifier) ? kU.at(modifier) : "U" + modifier;
}

TEST_F(NetworkFixture, UnusualLinkFramesDecodeCleanly) {
    ASSERT_TRUE(have_tshark()) << "tshark is not installed; scripts/setup installs it";
    Scratch scratch("lapd-taps");
    const std::filesystem::path& dir = scratch.dir;
    build(",\"taps\":\"" + dir.string() + "\"");
    bring_up();
    Line& a = net->line("A");
    const std::uint8_t tei = *t11->tei();
    auto up = [&](Octets tail, bool response) {
        Octets f = lapd::address_octets(lapd::kSapiCallControl, response, tei);
        f.insert(f.end(), tail.begin(), tail.end());
        a.send_from_terminal(t11->id, f);
        run_ms(100);
    };
    // The terminal speaks for itself here; its own LAPD stays quiet.
    up({lapd::kXid | lapd::kPfBitU}, false);
    up({lapd::kRnr, 0x00}, true);
    up({lapd::kRr, 0x01}, false); // enquiry while busy
    up({lapd::kRr, 0x00}, true);
    up({lapd::kRej, 0x00}, true);
    up({lapd::kRr, 9 << 1}, true); // N(R) beyond V(S)
    run_ms(500);
    up({lapd::kFrmr, 0x01, 0x00, 0x00, 0x00, 0x01}, true);
    run_ms(500);
    Octets big{0x00, 0x00};
    const Octets info = information_of_length(lapd::kN201Octets + 1);
    big.insert(big.end(), info.begin(), info.end());
    up(big, false);
    run_ms(500);
    const std::string text = transcript();
    for (const char* want : {"letter=J", "letter=K", "letter=O"}) {
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    }
    EXPECT_EQ(a.counters().frames_refused, 0u);
    t11.reset();
    t12.reset();
    t21.reset();
    net.reset();

    const std::string pcap = (dir / "A-d.pcap").string();
    const auto out =
        decode_tap(pcap, "-T fields -E occurrence=f -e frame.number -e _ws.malformed -e lapd.tei"
                         " -e lapd.direction -e lapd.control.ftype -e lapd.control.u_modifier_cmd"
                         " -e lapd.control.s_ftype -e lapd.control.u_modifier_resp");
    ASSERT_TRUE(out.has_value()) << "tshark failed on " << pcap;
    std::size_t frames = 0;
    std::vector<std::string> link; // the frames of the terminal's TEI, named
    for (std::vector<std::string> f : out->rows) {
        f.resize(8);
        ++frames;
        EXPECT_TRUE(f[1].empty()) << "malformed frame " << f[0] << "\n" << out->text;
        if (f[2] == std::to_string(tei)) {
            link.push_back(std::string(f[3] == "1" ? "down " : "up ") +
                           frame_name(f[4], f[5] + f[7], f[6]));
        }
    }
    EXPECT_GE(frames, link.size() + 4);
    // After SABME and UA: the terminal's frames and what the
    // network answers to each.
    const std::vector<std::string> want{
        "up XID",  "down XID",              // answered without parameters
        "up RNR",  "up RR",      "down RR", // the enquiry is answered though the peer is busy
        "up RR",   "up REJ",                // nothing outstanding: nothing to send again
        "up RR",   "down SABME", "up UA",   // N(R) beyond V(S)
        "up FRMR", "down SABME", "up UA",   // frame reject from the terminal
        "up I",    "down SABME", "up UA",   // information field over N201
    };
    ASSERT_GE(link.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(link.begin() + 2, link.end()), want) << out->text;
}

} // namespace
} // namespace orva::models::testing
