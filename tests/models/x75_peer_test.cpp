// The X.75 peer against itself, caller against called: each side sends
// its own fields and takes the other's whole and in order, at modulo 8
// and 128, over a clean wire and one that damages octets (seeded); the
// frames on the wire are checked field by field at modulo 128 and decoded
// by tshark's LAPB at modulo 8. A station of the wrong modulus or address
// form gets no link.
#include <gtest/gtest.h>

#include <random>

#include "orva/models/taps.h"
#include "orva/models/x75_peer.h"
#include "tshark.h"

namespace orva::models::testing {
namespace {

using x75::Octets;

// Two peers on one channel, a block of eight octets each way per
// millisecond of virtual time; with `damage` each octet is hit (one bit
// flipped) with that chance, from a seeded generator.
struct Wire {
    Wire(x75::Peer& a_side, x75::Peer& b_side, double damage_chance = 0)
        : a(a_side), b(b_side), damage(damage_chance) {}
    x75::Peer& a;
    x75::Peer& b;
    double damage = 0;
    std::mt19937 random{7};
    std::function<void(bool from_a, std::span<const std::uint8_t>, std::int64_t)> tap;

    void hit(Octets& block) {
        std::uniform_real_distribution<double> chance(0, 1);
        for (auto& octet : block) {
            if (damage > 0 && chance(random) < damage) {
                octet ^= static_cast<std::uint8_t>(1u << (random() % 8));
            }
        }
    }
    Octets to_a = Octets(8, 0x7E), to_b = Octets(8, 0x7E); // the blocks under way
    void run_ms(int ms) {
        for (int i = 0; i < ms; ++i) {
            Octets from_a(8), from_b(8);
            a.exchange(to_a, from_a);
            b.exchange(to_b, from_b);
            if (tap) {
                tap(true, from_a, a.now());
                tap(false, from_b, b.now());
            }
            hit(from_a);
            hit(from_b);
            to_b = from_a;
            to_a = from_b;
        }
    }
    template <typename Done> bool run_until(Done done, int limit_ms = 60000) {
        for (int t = 0; t < limit_ms; t += 10) {
            if (done()) {
                return true;
            }
            run_ms(10);
        }
        return done();
    }
};

std::vector<Octets> own(const x75::Options& o) {
    std::vector<Octets> all;
    for (std::size_t i = 0; i < o.messages; ++i) {
        all.push_back(x75::own_message(o, i));
    }
    return all;
}

struct LinkCase {
    const char* name;
    int modulo;
    int window;
    bool two_octet_address;
    double damage;
};

class X75Link : public ::testing::TestWithParam<LinkCase> {};

TEST_P(X75Link, EachSideTakesTheOthersFieldsWholeAndInOrder) {
    const LinkCase& c = GetParam();
    x75::Options caller;
    caller.caller = true;
    caller.modulo = c.modulo;
    caller.window = c.window;
    caller.two_octet_address = c.two_octet_address;
    caller.messages = 40;
    caller.message_size = 150;
    caller.seed = 11;
    x75::Options called = caller;
    called.caller = false;
    called.messages = 25;
    called.message_size = 300;
    called.seed = 12;
    x75::Peer a(caller), b(called);
    Wire wire{a, b, c.damage};
    std::vector<std::pair<bool, Octets>> frames;
    ASSERT_TRUE(wire.run_until([&] {
        return a.received().size() == called.messages && b.received().size() == caller.messages &&
               a.link().unacknowledged() == 0 && b.link().unacknowledged() == 0;
    }));
    EXPECT_EQ(b.received(), own(caller));
    EXPECT_EQ(a.received(), own(called));
    if (c.damage == 0) {
        EXPECT_EQ(a.faults().total(), 0u);
        EXPECT_EQ(b.faults().total(), 0u);
    } else {
        EXPECT_GT(a.faults().bad_frames + b.faults().bad_frames, 0u);
        EXPECT_GT(a.link().counters().retransmitted + b.link().counters().retransmitted, 0u);
    }
    a.release();
    ASSERT_TRUE(wire.run_until([&] { return !a.established() && !b.established(); }));

    if (c.modulo != 128 || c.damage != 0) {
        return;
    }
    // The fields ourselves (no decoder here reads modulo 128): the
    // caller's SABME with P, the called side's UA with F, then I frames
    // with N(S) in the first control octet and N(R) in the second.
    const Octets a_cmd = c.two_octet_address ? Octets{0x00, 0x01} : Octets{0x01};
    const Octets b_cmd = c.two_octet_address ? Octets{0x02, 0x01} : Octets{0x03};
    const std::size_t n = a_cmd.size();
    auto head = [&](const Octets& f) { return Octets(f.begin(), f.begin() + n); };
    ASSERT_GE(a.frames().size(), 3u);
    EXPECT_TRUE(a.frames()[0].from_peer);
    auto with = [](Octets address, std::uint8_t control) {
        address.push_back(control);
        return address;
    };
    EXPECT_EQ(a.frames()[0].octets, with(a_cmd, 0x7F));
    EXPECT_FALSE(a.frames()[1].from_peer);
    EXPECT_EQ(a.frames()[1].octets, with(a_cmd, 0x73));
    std::uint8_t next_from_a = 0, next_from_b = 0;
    for (const auto& f : a.frames()) {
        ASSERT_GT(f.octets.size(), n);
        const Octets address = head(f.octets);
        EXPECT_TRUE(address == a_cmd || address == b_cmd);
        const std::uint8_t c1 = f.octets[n];
        if ((c1 & 1) == 0) {
            // An I frame is a command: the address of the side it goes to.
            EXPECT_EQ(address, f.from_peer ? a_cmd : b_cmd);
            ASSERT_GE(f.octets.size(), n + 2);
            std::uint8_t& next = f.from_peer ? next_from_a : next_from_b;
            EXPECT_EQ(c1 >> 1, next);
            next = static_cast<std::uint8_t>((next + 1) & 127);
        } else if ((c1 & 3) == 1) {
            ASSERT_EQ(f.octets.size(), n + 2); // S frames: two control octets, no field
            EXPECT_EQ(c1 & 0xF0, 0);
        }
    }
    EXPECT_EQ(next_from_a, caller.messages);
    EXPECT_EQ(next_from_b, called.messages);
}

INSTANTIATE_TEST_SUITE_P(Links, X75Link,
                         ::testing::Values(LinkCase{"Modulo8", 8, 7, false, 0},
                                           LinkCase{"Modulo128DriverAddress", 128, 30, true, 0},
                                           LinkCase{"Modulo128OneOctetAddress", 128, 30, false, 0},
                                           LinkCase{"Modulo8DamagedWire", 8, 4, false, 0.002},
                                           LinkCase{"Modulo128DamagedWire", 128, 60, true, 0.002}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(X75Peer, TsharkReadsEveryModulo8FrameAsLapb) {
    ASSERT_TRUE(have_tshark()) << "tshark is not installed; scripts/setup installs it";
    Scratch scratch("x75_peer");
    const auto pcap = scratch.dir / "x75.pcap";
    std::size_t frames = 0;
    {
        x75::Options caller;
        caller.caller = true;
        caller.messages = 12;
        x75::Options called;
        called.echo = true;
        x75::Peer a(caller), b(called);
        Wire wire{a, b};
        LapbCapture capture(pcap);
        wire.tap = [&](bool from_a, std::span<const std::uint8_t> octets, std::int64_t at) {
            capture.octets(from_a ? Direction::ToNetwork : Direction::ToTerminal, octets, at);
        };
        ASSERT_TRUE(wire.run_until([&] { return a.received().size() == caller.messages; }));
        EXPECT_EQ(a.received(), own(caller)); // the echo
        b.set_busy(true);
        wire.run_ms(50);
        b.set_busy(false);
        a.release();
        ASSERT_TRUE(wire.run_until([&] { return !b.established(); }));
        wire.run_ms(20);
        frames = a.frames().size();
        EXPECT_EQ(a.faults().total(), 0u);
        EXPECT_EQ(b.faults().total(), 0u);
    }
    // No packet layer rides on the link: X.25 stays out of the decoding.
    auto out = decode_tap(pcap, std::string(kTsharkLapbOption) +
                                    " --disable-protocol x25 -T fields -E occurrence=f"
                                    " -e frame.number -e _ws.malformed -e lapb.address"
                                    " -e _ws.col.Info");
    ASSERT_TRUE(out) << "tshark failed on " << pcap;
    ASSERT_EQ(out->rows.size(), frames) << out->text;
    int sabm = 0, ua = 0, disc = 0, info = 0, rnr = 0;
    for (auto f : out->rows) {
        f.resize(4);
        EXPECT_TRUE(f[1].empty()) << "malformed frame " << f[0] << "\n" << out->text;
        EXPECT_TRUE(f[2] == "0x01" || f[2] == "0x03") << out->text;
        sabm += f[3].find("SABM") != std::string::npos;
        ua += f[3].find("UA") != std::string::npos;
        disc += f[3].find("DISC") != std::string::npos;
        info += f[3].rfind("I", 0) == 0;
        rnr += f[3].find("RNR") != std::string::npos;
    }
    EXPECT_EQ(sabm, 1) << out->text;
    EXPECT_EQ(disc, 1) << out->text;
    EXPECT_EQ(ua, 2) << out->text;
    EXPECT_EQ(info, 24) << out->text;
    EXPECT_GE(rnr, 1) << out->text;
}

struct BusyCase {
    const char* name;
    int modulo;
    int window;
    Acknowledgement acknowledgement;
};

class X75BusyPeer : public ::testing::TestWithParam<BusyCase> {};

// The supervisory frames among a station's frames from `first` on.
std::size_t supervisory_sent(const x75::Peer& station, std::size_t first, std::size_t address) {
    std::size_t n = 0;
    for (std::size_t i = first; i < station.frames().size(); ++i) {
        const x75::Peer::Frame& f = station.frames()[i];
        n += f.from_peer && f.octets.size() > address && (f.octets[address] & 3) == 1 ? 1 : 0;
    }
    return n;
}

// The called side has a full window of long frames to send and more
// behind them. The caller's field, sent at any moment of the frame on the
// line, is acknowledged as that frame ends (an RR behind it, or the N(R)
// of the next frame, when the field came as the frame began), however
// deep the window; a station that acknowledges with its next I frame
// sends no RR while it has frames of its own, and its acknowledgement
// comes as that next frame ends, within two frame times. Either way the
// called side's own fields still leave back to back.
TEST_P(X75BusyPeer, AcknowledgesAFieldAsItsNextFrameEnds) {
    const BusyCase& c = GetParam();
    const bool next_i_frame = c.acknowledgement == Acknowledgement::WithNextIFrame;
    x75::Options caller;
    caller.caller = true;
    caller.modulo = c.modulo;
    caller.window = c.window;
    x75::Options called = caller;
    called.caller = false;
    called.messages = 40;
    called.message_size = 1000;
    called.acknowledgement = c.acknowledgement;
    const std::size_t address = c.modulo == 128 ? 2 : 1;
    // The called side's frames take 126 ms each, the caller's 13 ms.
    constexpr int kFrameMs = 126;
    for (int offset = 0; offset < kFrameMs; offset += 18) {
        SCOPED_TRACE(offset);
        x75::Peer a(caller), b(called);
        Wire wire{a, b};
        ASSERT_TRUE(wire.run_until([&] { return a.received().size() >= 2; }));
        wire.run_ms(offset);
        const std::int64_t begin = a.now();
        const std::size_t frames_before = b.frames().size();
        ASSERT_TRUE(a.send(Octets(100, 0x5A)));
        int ms = 0;
        while (ms < 5000 && (ms == 0 || a.link().unacknowledged() > 0)) {
            wire.run_ms(1);
            ++ms;
        }
        EXPECT_LE(ms, (next_i_frame ? 2 : 1) * kFrameMs + 13 + 6);
        if (next_i_frame) {
            EXPECT_EQ(supervisory_sent(b, frames_before, address), 0u);
        }
        ASSERT_TRUE(wire.run_until([&] { return a.received().size() == called.messages; }));
        const double seconds = static_cast<double>(a.now() - begin) / 1e7;
        EXPECT_LT(seconds, (called.messages - 2) * 1005 / 8000.0 * 1.05);
        EXPECT_EQ(b.received().size(), 1u);
        EXPECT_EQ(a.faults().total() + b.faults().total(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, X75BusyPeer,
                         ::testing::Values(BusyCase{"Modulo8", 8, 7, Acknowledgement::AtOnce},
                                           BusyCase{"Modulo128", 128, 30, Acknowledgement::AtOnce},
                                           BusyCase{"Modulo8WithNextIFrame", 8, 7,
                                                    Acknowledgement::WithNextIFrame},
                                           BusyCase{"Modulo128WithNextIFrame", 128, 30,
                                                    Acknowledgement::WithNextIFrame}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MismatchCase {
    const char* name;
    int caller_modulo;
    bool caller_two_octets;
    int called_modulo;
    bool called_two_octets;
};

class X75Mismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(X75Mismatch, NoLinkComesUpAndTheCalledSideCountsOrRefuses) {
    const MismatchCase& c = GetParam();
    x75::Options caller;
    caller.caller = true;
    caller.modulo = c.caller_modulo;
    caller.two_octet_address = c.caller_two_octets;
    caller.n2 = 2;
    x75::Options called;
    called.modulo = c.called_modulo;
    called.two_octet_address = c.called_two_octets;
    x75::Peer a(caller), b(called);
    Wire wire{a, b};
    wire.run_ms(5000);
    EXPECT_FALSE(a.established());
    EXPECT_FALSE(b.established());
    EXPECT_EQ(a.link().state(), lapb::State::Disconnected); // DM, or N2 exhausted
}

INSTANTIATE_TEST_SUITE_P(Stations, X75Mismatch,
                         ::testing::Values(MismatchCase{"SabmeToModulo8", 128, false, 8, false},
                                           MismatchCase{"SabmToModulo128", 8, false, 128, false},
                                           MismatchCase{"OneOctetToTwo", 128, false, 128, true},
                                           MismatchCase{"TwoOctetsToOne", 128, true, 128, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(X75Peer, RefusesOptionsNoLinkCanRun) {
    using Change = void (*)(x75::Options&);
    for (Change bad : {Change{[](x75::Options& o) { o.modulo = 16; }},
                       Change{[](x75::Options& o) { o.window = 8; }},
                       Change{[](x75::Options& o) { o.frame_size = 5000; }},
                       Change{[](x75::Options& o) { o.message_size = 1; }}}) {
        x75::Options o;
        bad(o);
        EXPECT_THROW(x75::Peer{o}, std::invalid_argument);
    }
}

// A caller whose SABM goes unanswered: its next timer is T1, idle line up
// to the octet before it changes nothing, and the octet at which T1 runs
// out sends the SABM again, on the line with the next block.
TEST(X75Peer, IdleLineRunsTheClockToTheNextTimer) {
    x75::Options o;
    o.caller = true;
    x75::Peer peer(o);
    Octets in(8, 0x7E), out(8);
    peer.exchange(in, out);
    ASSERT_EQ(peer.frames().size(), 1u);
    ASSERT_EQ(peer.next_timer(), o.t1);
    constexpr std::int64_t kOctetUnits = 1250;
    peer.idle(static_cast<std::size_t>((o.t1 - peer.now()) / kOctetUnits - 1));
    EXPECT_EQ(peer.now(), o.t1 - kOctetUnits);
    EXPECT_EQ(peer.frames().size(), 1u);
    peer.idle(1);
    EXPECT_EQ(peer.frames().size(), 2u);
    EXPECT_EQ(peer.next_timer(), 2 * o.t1);
    peer.exchange(in, out);
    EXPECT_NE(out, Octets(8, 0x7E));
}

} // namespace
} // namespace orva::models::testing
