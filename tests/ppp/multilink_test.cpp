// RFC 1990 multilink between two PPP engines' routers: links joined one by
// one over wires of queued frames (1 ms a frame, in order on each wire).
// Links join bundles by authenticated name and endpoint discriminator;
// datagrams go as fragments after each side's sending policy and arrive
// once and in order, or, with fragments lost on purpose, whole or not at
// all with the losses counted.
#include "orva/ppp/engine.h"
#include "orva/ppp/multilink.h"
#include "ppp_test_ends.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>

namespace orva::ppp {
namespace {

using ppp_test::kClientAddress;
using ppp_test::kMs;
using ppp_test::kServerAddress;

Config server(std::optional<ppp::Octets> endpoint = ppp::Octets{2, 10, 0, 0, 1}) {
    Config c;
    c.name = "isp";
    c.authenticate = ppp::Auth::Pap;
    c.accounts = {{"alice", "secret-a"}, {"bob", "secret-b"}};
    c.address = kServerAddress;
    c.peer_address = kClientAddress;
    c.echo = true;
    c.multilink = ppp::Multilink{.mrru = 1600, .endpoint = endpoint, .link_discriminator = {}};
    return c;
}

Config client(const std::string& user = "alice",
              std::optional<ppp::Octets> endpoint = ppp::Octets{1, 'p', 'c'}) {
    Config c;
    c.name = "client";
    c.seed = 2;
    c.user = user;
    c.secret = user == "alice" ? "secret-a" : "secret-b";
    c.multilink = ppp::Multilink{.mrru = 1600, .endpoint = endpoint, .link_discriminator = {}};
    return c;
}

// Links between the routers of a client side and a server side.
struct Links {
    struct InFlight {
        std::int64_t at;
        std::size_t link;
        bool to_server;
        ppp::Octets frame;
    };
    Router client_router;
    Router server_router;
    std::vector<std::unique_ptr<Engine>> clients;
    std::vector<std::unique_ptr<Engine>> servers;
    std::deque<InFlight> frames;
    std::int64_t now = 0;

    // A link; its client end joins `router` (the client router when none).
    void add(Config c, Config s, Router* router = nullptr) {
        const std::size_t k = clients.size();
        clients.push_back(std::make_unique<Engine>(
            std::move(c),
            [this, k](std::span<const std::uint8_t> f) {
                frames.push_back({now + kMs, k, true, {f.begin(), f.end()}});
            },
            router != nullptr ? router : &client_router));
        servers.push_back(std::make_unique<Engine>(
            std::move(s),
            [this, k](std::span<const std::uint8_t> f) {
                frames.push_back({now + kMs, k, false, {f.begin(), f.end()}});
            },
            &server_router));
        clients[k]->up(now);
        servers[k]->up(now);
    }
    void run(std::int64_t ms) {
        for (std::int64_t t = 0; t < ms; ++t) {
            now += kMs;
            while (!frames.empty() && frames.front().at <= now) {
                InFlight f = std::move(frames.front());
                frames.pop_front();
                (f.to_server ? servers : clients)[f.link]->receive(f.frame, now);
            }
            for (std::size_t k = 0; k < clients.size(); ++k) {
                clients[k]->advance(now);
                servers[k]->advance(now);
            }
        }
    }
};

struct PolicyCase {
    const char* name;
    ppp::SendingPolicy policy;
    bool short_sequence = false;
};

class Policies : public ::testing::TestWithParam<PolicyCase> {};

// Both sides send after the policy: each datagram the client sends reaches
// the server's bundle once, in order, byte for byte, and the server's echo
// comes back the same way; every link carries fragments.
TEST_P(Policies, EveryDatagramArrivesOnceAndInOrder) {
    const PolicyCase& p = GetParam();
    Links w;
    // Losses and duplicates begin once the links are up.
    ppp::SendingPolicy setup = p.policy;
    setup.lose = setup.duplicate = 0;
    w.client_router.policy() = setup;
    w.server_router.policy() = setup;
    Config s = server();
    Config c = client();
    c.multilink->short_sequence = p.short_sequence;
    s.multilink->short_sequence = p.short_sequence;
    w.add(c, s);
    w.run(100);
    w.add(c, s);
    w.run(100);
    Engine& pc = *w.clients[0];
    Engine& isp = *w.servers[0];
    ASSERT_TRUE(pc.network_open());
    ASSERT_TRUE(isp.network_open());
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_TRUE(w.clients[k]->multilink());
        EXPECT_EQ(w.clients[k]->peer_mrru(), 1600);
        EXPECT_EQ(w.servers[k]->peer_name(), "alice");
        EXPECT_EQ(w.servers[k]->peer_endpoint(), (ppp::Octets{1, 'p', 'c'}));
        EXPECT_EQ(w.clients[k]->peer_endpoint(), (ppp::Octets{2, 10, 0, 0, 1}));
        EXPECT_EQ(w.clients[k]->receive_short_sequence(), p.short_sequence);
        EXPECT_EQ(w.servers[k]->send_short_sequence(), p.short_sequence);
    }
    EXPECT_FALSE(w.servers[1]->network_open()) << "a joining link runs no IPCP";
    ASSERT_EQ(w.server_router.bundles().size(), 1u);
    ASSERT_EQ(w.server_router.bundles()[0]->links.size(), 2u);

    w.client_router.policy() = p.policy;
    w.server_router.policy() = p.policy;
    constexpr std::uint32_t kCount = 60;
    std::vector<ppp::Octets> sent;
    for (std::uint32_t n = 0; n < kCount; ++n) {
        sent.push_back(ppp::datagram(n, 24 + (n * 211) % 1577, kClientAddress, kServerAddress));
        ASSERT_TRUE(pc.send_datagram(sent.back()));
        w.run(3);
    }
    w.run(500);
    const bool lossy = p.policy.lose > 0;
    for (const Engine* e : {&isp, &pc}) {
        const auto& got = e->datagrams();
        std::int64_t previous = -1;
        for (const ppp::Octets& d : got) {
            const auto number = ppp::datagram_number(d);
            ASSERT_TRUE(number.has_value());
            EXPECT_GT(static_cast<std::int64_t>(*number), previous) << "once and in order";
            previous = *number;
            EXPECT_EQ(d, sent[*number]);
        }
        if (!lossy) {
            EXPECT_EQ(got.size(), kCount);
        }
    }
    for (const Router* r : {&w.client_router, &w.server_router}) {
        const auto& b = *r->bundles()[0];
        std::set<std::size_t> used;
        for (const auto& [sequence, link] : b.carried) {
            used.insert(link);
        }
        EXPECT_EQ(used.size(), 2u) << "fragments on both links";
        if (lossy) {
            EXPECT_GT(b.counters.lost_on_purpose, 0u);
        }
    }
    const auto& received = w.server_router.bundles()[0]->counters;
    if (lossy) {
        EXPECT_GT(received.fragments_lost, 0u);
        EXPECT_LT(isp.datagrams().size(), kCount);
    } else {
        EXPECT_EQ(received.fragments_lost, 0u);
        EXPECT_EQ(received.frames_dropped, 0u);
    }
    if (p.policy.duplicate > 0) {
        EXPECT_GT(received.stale, 0u);
    }
}

ppp::SendingPolicy policy(int split, std::uint32_t start = 0, std::vector<std::int64_t> delay = {},
                          double lose = 0, double duplicate = 0) {
    ppp::SendingPolicy p;
    p.split = split;
    p.start_sequence = start;
    p.delay = std::move(delay);
    p.lose = lose;
    p.duplicate = duplicate;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Multilink, Policies,
    ::testing::Values(PolicyCase{"whole", policy(1)}, PolicyCase{"split3", policy(3)},
                      PolicyCase{"delayed", policy(2, 0, {0, 7 * kMs})},
                      PolicyCase{"wrap", policy(4, (1u << 24) - 37, {3 * kMs, 0})},
                      PolicyCase{"short", policy(3, 4096 - 20), true},
                      PolicyCase{"lossy", policy(3, 0, {}, 0.05)},
                      PolicyCase{"duplicated", policy(2, 0, {0, 2 * kMs}, 0, 0.2)}),
    [](const auto& info) { return std::string(info.param.name); });

// Links join the bundle of their authenticated name and endpoint
// discriminator; another name or another endpoint begins a bundle of its
// own with its own IPCP.
TEST(Multilink, LinksJoinByAuthenticatedNameAndEndpoint) {
    Router others[3]; // the client ends of the other bundles, outliving their links
    Links w;
    w.add(client("alice"), server());
    w.add(client("alice"), server());
    w.add(client("alice", ppp::Octets{1, 'x'}), server(), &others[0]);
    w.add(client("bob"), server(), &others[1]);
    w.add(client("alice", std::nullopt), server(), &others[2]);
    // A bundle whose links join together waits up to 500 ms for a fragment
    // of each before it delivers its first.
    w.run(1200);
    const auto& bundles = w.server_router.bundles();
    ASSERT_EQ(bundles.size(), 4u);
    EXPECT_EQ(bundles[0]->links.size(), 2u);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(w.servers[k]->network_open(), k != 1) << k;
        EXPECT_EQ(w.server_router.owner_of(*w.servers[k]), w.servers[k == 1 ? 0 : k].get());
    }
    EXPECT_EQ(bundles[3]->endpoint, std::nullopt);
    // The bundle's second link ends: the first carries on alone.
    w.clients[1]->close(w.now);
    w.run(100);
    EXPECT_EQ(bundles[0]->links.size(), 1u);
    ASSERT_TRUE(w.clients[0]->send_datagram(ppp::datagram(7, 300, kClientAddress, kServerAddress)));
    w.run(50);
    EXPECT_EQ(w.servers[0]->datagrams().size(), 1u);
    EXPECT_EQ(w.clients[0]->datagrams().size(), 1u);
}

// The endpoint discriminator of each class is taken with the address
// length RFC 1990 gives it and rejected with any other; the link still
// agrees multilink.
TEST(Multilink, EndpointClassesAreJudgedByTheirLengths) {
    struct Case {
        ppp::Octets endpoint;
        bool taken;
    };
    const Case cases[] = {
        {{0}, true},
        {{0, 1}, false},
        {{1, 1, 2, 3}, true},
        {{1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, false},
        {{2, 1, 2, 3, 4}, true},
        {{2, 1, 2, 3}, false},
        {{3, 1, 2, 3, 4, 5, 6}, true},
        {{3, 1, 2, 3, 4, 5}, false},
        {{4, 1, 2, 3, 4, 5, 6, 7, 8}, true},
        {{4, 1, 2, 3, 4, 5}, false},
        {{5, '1', '2', '3'}, true},
        {{5, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6'},
         false},
        {{6, 1}, false},
    };
    for (const Case& c : cases) {
        Links w;
        w.add(client("alice", c.endpoint), server());
        w.run(100);
        const Engine& isp = *w.servers[0];
        EXPECT_TRUE(isp.multilink()) << int(c.endpoint[0]) << "/" << c.endpoint.size();
        EXPECT_EQ(isp.peer_endpoint().has_value(), c.taken)
            << int(c.endpoint[0]) << "/" << c.endpoint.size();
        EXPECT_TRUE(w.clients[0]->network_open());
    }
}

// A misbehaving peer restarts the numbering at 0 with its first fragment
// on the link that just joined; an end without a multilink setting
// rejects the options and carries plain frames.
TEST(Multilink, RestartOnJoinAndNoMultilink) {
    Links w;
    w.server_router.policy().restart_on_join = true;
    w.server_router.policy().start_sequence = 500;
    w.add(client(), server());
    w.run(100);
    ASSERT_TRUE(w.servers[0]->send_datagram(ppp::datagram(1, 100, kServerAddress, kClientAddress)));
    w.run(20);
    w.add(client(), server());
    w.run(100);
    ASSERT_TRUE(w.servers[0]->send_datagram(ppp::datagram(2, 100, kServerAddress, kClientAddress)));
    w.run(20);
    const auto& carried = w.server_router.bundles()[0]->carried;
    ASSERT_GE(carried.size(), 3u);
    EXPECT_EQ(carried.front().first, 500u);
    // The IPCP packets and the first datagram went on link 0; after the
    // join, number 0 first, on link 1.
    const auto join =
        std::find_if(carried.begin(), carried.end(), [](const auto& c) { return c.second == 1; });
    ASSERT_NE(join, carried.end());
    EXPECT_EQ(join->first, 0u);

    Links plain;
    Config c = client();
    c.multilink.reset();
    plain.add(c, server());
    plain.run(100);
    EXPECT_FALSE(plain.servers[0]->multilink());
    ASSERT_TRUE(plain.clients[0]->network_open());
    ASSERT_TRUE(
        plain.clients[0]->send_datagram(ppp::datagram(3, 60, kClientAddress, kServerAddress)));
    plain.run(20);
    EXPECT_EQ(plain.clients[0]->datagrams().size(), 1u);
    EXPECT_TRUE(plain.server_router.bundles().empty());
}

} // namespace
} // namespace orva::ppp
