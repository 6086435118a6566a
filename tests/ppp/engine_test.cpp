// The PPP engine, end against end: two engines joined by a wire of queued
// frames that can lose frames (seeded) or stay silent. Negotiation,
// authentication in both protocols and roles, IPCP and data are checked on
// both transcripts; the fault knobs show the timers and counters of RFC
// 1661 at work.
#include "orva/ppp/engine.h"
#include "ppp_test_ends.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace orva::ppp {
namespace {

using ppp_test::client_config;
using ppp_test::kClientAddress;
using ppp_test::kMs;
using ppp_test::kServerAddress;
using ppp_test::server_config;

// Two engines and the frames between them; each frame takes 1 ms.
struct Wire {
    struct InFlight {
        std::int64_t at;
        int to; // 0: to a, 1: to b
        Octets frame;
    };
    Wire(Config ca, Config cb)
        : a(std::move(ca), [this](std::span<const std::uint8_t> f) { put(1, f); }),
          b(std::move(cb), [this](std::span<const std::uint8_t> f) { put(0, f); }) {}

    void put(int to, std::span<const std::uint8_t> frame) {
        std::uniform_real_distribution<double> chance(0, 1);
        if (silent[to == 0 ? 1 : 0]) {
            return;
        }
        if (lose > 0 && chance(random) < lose) {
            ++lost;
            return;
        }
        frames.push_back({now + kMs, to, {frame.begin(), frame.end()}});
    }
    void start() {
        a.up(now);
        b.up(now);
    }
    // Runs `ms` of time in 1 ms steps.
    void run(std::int64_t ms) {
        for (std::int64_t t = 0; t < ms; ++t) {
            now += kMs;
            while (!frames.empty() && frames.front().at <= now) {
                InFlight f = std::move(frames.front());
                frames.pop_front();
                (f.to == 0 ? a : b).receive(f.frame, now);
            }
            a.advance(now);
            b.advance(now);
        }
    }
    std::int64_t now = 0;
    Engine a;
    Engine b;
    std::deque<InFlight> frames;
    double lose = 0;
    std::uint64_t lost = 0;
    std::mt19937 random{52};
    bool silent[2] = {false, false}; // a's, b's frames vanish
};

std::size_t count(const Engine& e, bool sent, std::uint16_t protocol, std::uint8_t code) {
    std::size_t n = 0;
    for (const Record& r : e.transcript()) {
        n += r.sent == sent && r.protocol == protocol && r.code == code;
    }
    return n;
}

// What one end sent the other received, packet for packet.
void expect_transcripts_agree(const Engine& from, const Engine& to) {
    std::vector<std::tuple<std::uint16_t, std::uint8_t, std::uint8_t>> sent, received;
    for (const Record& r : from.transcript()) {
        if (r.sent) {
            sent.emplace_back(r.protocol, r.code, r.id);
        }
    }
    for (const Record& r : to.transcript()) {
        if (!r.sent) {
            received.emplace_back(r.protocol, r.code, r.id);
        }
    }
    EXPECT_EQ(sent, received);
}

struct AuthCase {
    const char* name;
    Auth server; // what the server asks of the client
    Auth client; // what the client asks of the server
};

class Sessions : public ::testing::TestWithParam<AuthCase> {};

// LCP, the authentication and IPCP open; the client gets its address;
// datagrams of every size up to the MRU go both ways byte for byte (the
// server echoes them); an Echo-Request is answered; a Terminate ends
// both.
TEST_P(Sessions, OpenCarryDatagramsAndTerminate) {
    const AuthCase& c = GetParam();
    Config server = server_config(c.server);
    server.user = "isp";
    server.secret = "isp-secret";
    Config client = client_config();
    client.authenticate = c.client;
    client.accounts = {{"isp", "isp-secret"}};
    Wire w(client, server);
    w.start();
    w.run(200);
    EXPECT_EQ(w.a.lcp(), State::Opened);
    EXPECT_EQ(w.b.lcp(), State::Opened);
    ASSERT_TRUE(w.a.network_open());
    ASSERT_TRUE(w.b.network_open());
    EXPECT_TRUE(w.a.authenticated());
    EXPECT_EQ(w.a.address(), kClientAddress);
    EXPECT_EQ(w.a.peer_address(), kServerAddress);
    EXPECT_EQ(w.b.peer_address(), kClientAddress);
    std::vector<Octets> sent;
    for (std::uint32_t n = 0; n < 60; ++n) {
        sent.push_back(datagram(n, 24 + (n * 97) % 1477, kClientAddress, kServerAddress));
        ASSERT_TRUE(w.a.send_datagram(sent.back()));
    }
    w.run(10);
    EXPECT_EQ(w.b.datagrams(), sent);
    EXPECT_EQ(w.a.datagrams(), sent); // the echo
    EXPECT_FALSE(w.a.send_datagram(Octets(1501, 0)));
    EXPECT_TRUE(w.a.echo_request());
    w.run(10);
    EXPECT_EQ(w.a.counters().echo_replies, 1u);
    EXPECT_EQ(w.a.counters().loops, 0u);
    w.a.close(w.now);
    w.run(10);
    EXPECT_EQ(w.a.lcp(), State::Closed);
    EXPECT_EQ(w.b.lcp(), State::Stopping);
    w.run(3100); // the restart timer ends Stopping
    EXPECT_EQ(w.b.lcp(), State::Stopped);
    EXPECT_FALSE(w.b.network_open());
    expect_transcripts_agree(w.a, w.b);
    expect_transcripts_agree(w.b, w.a);
}

INSTANTIATE_TEST_SUITE_P(Auth, Sessions,
                         ::testing::Values(AuthCase{"None", Auth::None, Auth::None},
                                           AuthCase{"Pap", Auth::Pap, Auth::None},
                                           AuthCase{"Chap", Auth::Chap, Auth::None},
                                           AuthCase{"ChapBothWays", Auth::Chap, Auth::Chap},
                                           AuthCase{"PapAndChap", Auth::Pap, Auth::Chap}),
                         [](const auto& info) { return std::string(info.param.name); });

// Wrong credentials are refused in both protocols: the authenticator
// says so and LCP is terminated; no network opens.
TEST(PppFaults, WrongCredentialsAreRefused) {
    for (Auth auth : {Auth::Pap, Auth::Chap}) {
        SCOPED_TRACE(static_cast<int>(auth));
        Config client = client_config();
        client.wrong_secret = true;
        Wire w(client, server_config(auth));
        w.start();
        w.run(200);
        EXPECT_TRUE(w.b.auth_failed());
        EXPECT_FALSE(w.a.network_open());
        EXPECT_FALSE(w.b.network_open());
        const std::uint16_t protocol = auth == Auth::Pap ? ppp::kProtocolPap : ppp::kProtocolChap;
        EXPECT_EQ(count(w.b, true, protocol, auth == Auth::Pap ? 3 : 4), 1u); // Nak / Failure
        EXPECT_EQ(count(w.b, true, ppp::kProtocolLcp, 5), 1u);                // Terminate-Request
        EXPECT_NE(w.a.lcp(), State::Opened);
    }
}

// A Terminate-Request that is never acked is sent Max-Terminate (2) times,
// 3 s apart, then the end closes.
TEST(PppFaults, SilentToTerminate) {
    Config server = server_config(Auth::None);
    server.silent_to_terminate = true;
    Wire w(client_config(), server);
    w.start();
    w.run(100);
    ASSERT_EQ(w.a.lcp(), State::Opened);
    w.a.close(w.now);
    w.run(5900);
    EXPECT_EQ(w.a.lcp(), State::Closing);
    EXPECT_EQ(count(w.a, true, ppp::kProtocolLcp, 5), 2u);
    w.run(200);
    EXPECT_EQ(w.a.lcp(), State::Closed);
    EXPECT_EQ(count(w.a, true, ppp::kProtocolLcp, 5), 2u);
}

// A peer-initiated Terminate: the other end acks and stops.
TEST(PppFaults, PeerInitiatedTerminate) {
    Wire w(client_config(), server_config(Auth::Pap));
    w.start();
    w.run(200);
    ASSERT_TRUE(w.a.network_open());
    w.b.close(w.now);
    w.run(10);
    EXPECT_EQ(w.b.lcp(), State::Closed);
    EXPECT_EQ(w.a.lcp(), State::Stopping);
    EXPECT_FALSE(w.a.network_open());
    EXPECT_EQ(count(w.a, true, ppp::kProtocolLcp, 6), 1u);
}

// An option the other end does not know is rejected; the asking end
// drops it and LCP opens without it. An MRU below 128 is Nak'ed.
TEST(PppFaults, UnknownOptionIsRejectedAndDropped) {
    Config client = client_config();
    client.extra_option = Octets{0x7F, 1, 2}; // type 127, two value octets
    Wire w(client, server_config(Auth::Pap));
    w.start();
    w.run(200);
    EXPECT_TRUE(w.a.network_open());
    EXPECT_EQ(count(w.a, false, ppp::kProtocolLcp, 4), 1u); // Configure-Reject
    for (const Record& r : w.b.transcript()) {
        if (r.sent && r.protocol == ppp::kProtocolLcp && r.code == 4) {
            EXPECT_EQ(r.options, (std::vector<std::uint8_t>{0x7F}));
        }
    }
    Config small = client_config();
    small.mru = 128;
    Wire v(small, server_config(Auth::None));
    v.start();
    v.run(100);
    EXPECT_EQ(v.b.peer_mru(), 128);
    EXPECT_FALSE(v.b.send_datagram(Octets(129, 0)));
}

// Lost frames (seeded, a third of them) are recovered by the restart
// timer: the session still opens.
TEST(PppFaults, LostFramesAreRecovered) {
    Wire w(client_config(), server_config(Auth::Chap));
    w.lose = 0.33;
    w.start();
    w.run(60'000);
    EXPECT_GT(w.lost, 0u);
    EXPECT_TRUE(w.a.network_open());
    EXPECT_TRUE(w.b.network_open());
}

// Nobody answers: Max-Configure (10) requests 3 s apart, then Stopped.
TEST(PppFaults, MaxConfigureEndsInStopped) {
    Wire w(client_config(), server_config(Auth::None));
    w.silent[1] = true;
    w.start();
    w.run(29'000);
    EXPECT_EQ(w.a.lcp(), State::ReqSent);
    w.run(1'100);
    EXPECT_EQ(w.a.lcp(), State::Stopped);
    EXPECT_EQ(count(w.a, true, ppp::kProtocolLcp, 1), 10u);
}

// A link looped back on itself: the end sees its own magic number.
TEST(PppFaults, ALoopedBackLinkIsNoticed) {
    std::deque<Octets> loop;
    Engine e(client_config(),
             [&](std::span<const std::uint8_t> f) { loop.emplace_back(f.begin(), f.end()); });
    e.up(0);
    for (int i = 0; i < 20 && !loop.empty(); ++i) {
        Octets f = std::move(loop.front());
        loop.pop_front();
        e.receive(f, i * kMs);
    }
    EXPECT_GT(e.counters().loops, 0u);
}

// An unknown protocol gets a Protocol-Reject, an unknown LCP code a
// Code-Reject; frames that do not add up are dropped and counted; the
// session stays open.
TEST(PppFaults, UnknownProtocolsAndCodesAreRejected) {
    Wire w(client_config(), server_config(Auth::None));
    w.start();
    w.run(100);
    ASSERT_TRUE(w.a.network_open());
    w.b.receive(Octets{0xFF, 0x03, 0x80, 0xFD, 1, 1, 0, 4}, w.now); // CCP
    w.b.receive(Octets{0xFF, 0x03, 0xC0, 0x21, 0x20, 1, 0, 4}, w.now);
    w.b.receive(Octets{0xFF, 0x03, 0xC0, 0x21, 1, 1, 0, 40}, w.now); // length beyond
    w.b.receive(Octets{0xFF, 0x03, 0xC0}, w.now);
    w.run(10);
    EXPECT_EQ(w.b.counters().protocol_rejects, 1u);
    EXPECT_EQ(count(w.b, true, ppp::kProtocolLcp, 7), 1u);
    EXPECT_EQ(w.b.counters().malformed, 2u);
    EXPECT_TRUE(w.b.network_open());
    // The client takes the Code-Reject of a code it never sent as harmless.
    EXPECT_TRUE(w.a.network_open());
}

} // namespace
} // namespace orva::ppp
