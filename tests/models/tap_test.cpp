// The D-channel taps read back by an independent decoder (tshark): every
// frame decodes cleanly and says what the exchange says it sent and got.
#include "fixture.h"
#include "tshark.h"

namespace orva::models::testing {
namespace {

using q931::Message;

// One layer-3 message as both sides describe it.
struct Seen {
    Direction direction;
    int tei;
    int reference;
    bool flag;
    int type;
    int cause;   // -1: none
    int channel; // -1: none
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << direction_name(s.direction) << " tei=" << s.tei << " cref=" << s.reference
              << (s.flag ? "/d" : "") << " "
              << q931::message_name(static_cast<std::uint8_t>(s.type)) << " cause=" << s.cause
              << " channel=" << s.channel;
}

// tshark prints decimal or 0x-prefixed hexadecimal; call references are bare hex octets.
int number(const std::string& text, int base = 0) {
    return text.empty() ? -1 : static_cast<int>(std::stol(text, nullptr, base));
}

TEST_F(NetworkFixture, TapsDecodeAsTheExchangeLoggedThem) {
    ASSERT_TRUE(have_tshark()) << "tshark is not installed; scripts/setup installs it";
    Scratch scratch("taps");
    build(",\"taps\":\"" + scratch.dir.string() + "\"");
    bring_up();
    t12->on_setup = OnSetup::Answer;
    t11->call(1, "12");
    run_ms(300);
    t12->disconnect(*t12->offered(), true, q931::cause::kNormalClearing);
    run_ms(300);
    t11->call(2, "30");
    run_ms(300);
    t11->call(3, "32");
    run_ms(300);
    ASSERT_EQ(exchange().calls(), 0u) << transcript();
    std::vector<Seen> logged;
    for (const auto& r : exchange().records()) {
        if (r.line == "A") {
            logged.push_back({r.direction, r.tei, r.call_reference, r.from_destination, r.type,
                              r.cause ? *r.cause : -1, r.channel ? *r.channel : -1});
        }
    }
    ASSERT_FALSE(logged.empty());
    t11.reset();
    t12.reset();
    t21.reset();
    net.reset(); // closes the files

    const std::string pcap = (scratch.dir / "A-d.pcap").string();
    const auto decoded_tap = decode_tap(
        pcap, "-T fields -E occurrence=f -e frame.number -e _ws.malformed -e lapd.sapi -e lapd.tei"
              " -e lapd.direction -e q931.message_type -e q931.call_ref -e q931.call_ref_flag"
              " -e q931.cause_value -e q931.channel.selection -e lapd.control.ftype");
    ASSERT_TRUE(decoded_tap.has_value()) << "tshark failed on " << pcap;
    const std::string& text = decoded_tap->text;
    std::vector<Seen> decoded;
    std::size_t frames = 0;
    std::size_t tei_frames = 0;
    for (const auto& f : decoded_tap->rows) {
        ASSERT_EQ(f.size(), 11u) << text;
        ++frames;
        EXPECT_TRUE(f[1].empty()) << "malformed frame " << f[0];
        ASSERT_FALSE(f[2].empty()) << "frame " << f[0] << " is not LAPD";
        if (f[2] == "63") {
            ++tei_frames;
        }
        if (f[5].empty()) {
            continue;
        }
        // lapd.direction: 0 user to network, 1 network to user.
        const Direction d = f[4] == "1" ? Direction::ToTerminal : Direction::ToNetwork;
        const std::string& cref = f[6];
        decoded.push_back({d, number(f[3]), number(cref, 16) & 0x7f, f[7] == "1" || f[7] == "True",
                           number(f[5]), number(f[8]), number(f[9])});
    }
    EXPECT_GE(frames, logged.size());
    EXPECT_EQ(tei_frames, 4u); // a request and an assignment for each terminal of the bus
    // The exchange logs a message when it hands it to LAPD; the wire may
    // interleave the two directions differently, so compare each direction.
    for (Direction d : {Direction::ToNetwork, Direction::ToTerminal}) {
        std::vector<Seen> want, got;
        for (const auto& s : logged) {
            if (s.direction == d) {
                want.push_back(s);
            }
        }
        for (const auto& s : decoded) {
            if (s.direction == d) {
                got.push_back(s);
            }
        }
        EXPECT_EQ(got, want) << direction_name(d) << "\n" << text;
    }
}

} // namespace
} // namespace orva::models::testing
