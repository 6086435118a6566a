// The network's multilink PPP server taking any frames on the links of a
// bundle, as a hostile driver could send them. Two links of a client end
// and a server end come up first (LCP with MRRU and endpoint, PAP, the
// second link joining the first's bundle, IPCP). The first byte then
// chooses the sending policy of both ends: bits 0-1 the split (1 to 4),
// bit 2 short sequence numbers asked by both, bit 3 a delay on the second
// link, bit 4 a start near the wrap. Then a run of records: an operation
// byte, a length byte and that many bytes. Operations 0 and 1 hand the
// bytes to the server's first or second link as one frame, 2 lets time
// run (the length in tenths of a second), 3 has the client send a
// datagram of the length.
//
// Every frame the server sends is a whole PPP frame of a protocol it
// speaks (multilink fragments included), a control packet's length
// matches its frame, and no datagram the bundle rebuilds is longer than
// its MRRU.
#include "orva/ppp/engine.h"
#include "orva/ppp/multilink.h"

#include "fuzz_input.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace orva;

constexpr std::uint16_t kMrru = 1600;

void check(std::span<const std::uint8_t> f) {
    std::size_t at = 0;
    if (f.size() >= 2 && f[0] == 0xFF && f[1] == 0x03) {
        at = 2;
    }
    if (f.size() < at + 2) {
        std::abort();
    }
    const std::uint16_t protocol = static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
    const auto rest = f.subspan(at + 2);
    if (protocol == ppp::kProtocolIp || protocol == ppp::kProtocolMultilink) {
        return;
    }
    if (protocol != ppp::kProtocolLcp && protocol != ppp::kProtocolIpcp &&
        protocol != ppp::kProtocolPap && protocol != ppp::kProtocolChap &&
        protocol != ppp::kProtocolCcp && protocol != ppp::kProtocolCbcp) {
        std::abort();
    }
    if (rest.size() < 4 || static_cast<std::size_t>(rest[2] << 8 | rest[3]) != rest.size()) {
        std::abort();
    }
}

struct InFlight {
    std::size_t link;
    bool to_server;
    ppp::Octets frame;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input input(data, size);
    const std::uint8_t choice = input.u8();
    ppp::SendingPolicy policy;
    policy.split = 1 + (choice & 3);
    if ((choice & 8) != 0) {
        policy.delay = {0, ppp::kSecond / 100};
    }
    if ((choice & 16) != 0) {
        policy.start_sequence = (choice & 4) != 0 ? 4096 - 5 : (1u << 24) - 5;
    }
    ppp::Router client_router(policy);
    ppp::Router server_router(policy);
    ppp::Config s;
    s.name = "isp";
    s.authenticate = ppp::Auth::Pap;
    s.accounts = {{"alice", "fuzz-secret"}};
    s.address = 0x0A000001;
    s.peer_address = 0x0A000002;
    s.echo = true;
    s.cbcp = s.ccp = true;
    s.multilink = ppp::Multilink{.mrru = kMrru,
                                 .short_sequence = (choice & 4) != 0,
                                 .endpoint = ppp::Octets{1, 'i', 's', 'p'},
                                 .link_discriminator = {}};
    ppp::Config c;
    c.name = "client";
    c.seed = 2;
    c.user = "alice";
    c.secret = "fuzz-secret";
    c.multilink = ppp::Multilink{.mrru = kMrru,
                                 .short_sequence = (choice & 4) != 0,
                                 .endpoint = ppp::Octets{2, 10, 0, 0, 2},
                                 .link_discriminator = {}};

    std::vector<InFlight> wire;
    std::vector<std::unique_ptr<ppp::Engine>> clients, servers;
    std::int64_t now = 0;
    for (std::size_t k = 0; k < 2; ++k) {
        clients.push_back(std::make_unique<ppp::Engine>(
            c,
            [&wire, k](std::span<const std::uint8_t> f) {
                wire.push_back({k, true, {f.begin(), f.end()}});
            },
            &client_router));
        servers.push_back(std::make_unique<ppp::Engine>(
            s,
            [&wire, k](std::span<const std::uint8_t> f) {
                check(f);
                wire.push_back({k, false, {f.begin(), f.end()}});
            },
            &server_router));
    }
    auto step = [&] {
        now += ppp::kSecond / 1000;
        std::vector<InFlight> due;
        due.swap(wire);
        for (const InFlight& f : due) {
            (f.to_server ? servers : clients)[f.link]->receive(f.frame, now);
        }
        for (std::size_t k = 0; k < 2; ++k) {
            clients[k]->advance(now);
            servers[k]->advance(now);
        }
    };
    for (std::size_t k = 0; k < 2; ++k) {
        clients[k]->up(now);
        servers[k]->up(now);
        for (int t = 0; t < 700; ++t) {
            step();
        }
    }
    int records = 0;
    std::uint32_t number = 0;
    while (!input.empty() && records++ < 300) {
        const std::uint8_t op = input.u8();
        const std::uint8_t length = input.u8();
        const auto bytes = input.bytes(length);
        switch (op % 4) {
        case 0:
        case 1:
            servers[op % 2]->receive(bytes, now);
            break;
        case 2:
            for (int i = 0; i < length * 100; ++i) {
                step();
            }
            break;
        default:
            clients[0]->send_datagram(
                ppp::datagram(number++, 24u + length * 6u, 0x0A000002, 0x0A000001));
            break;
        }
        step();
    }
    for (const auto& d : servers[0]->datagrams()) {
        if (d.size() > kMrru) {
            std::abort();
        }
    }
    return 0;
}
