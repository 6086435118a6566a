// The time unit, the IP addresses and the two ends (a server that asks
// for authentication, a client that has the account) that the PPP
// engine's tests share.
#pragma once

#include "orva/ppp/engine.h"

#include <cstdint>

namespace orva::ppp_test {

inline constexpr std::int64_t kMs = 10'000;                 // 100 ns ticks
inline constexpr std::uint32_t kServerAddress = 0x0A000001; // 10.0.0.1
inline constexpr std::uint32_t kClientAddress = 0x0A000002; // 10.0.0.2

inline ppp::Config server_config(ppp::Auth auth) {
    ppp::Config c;
    c.name = "isp";
    c.authenticate = auth;
    c.accounts = {{"alice", "test-secret"}};
    c.address = kServerAddress;
    c.peer_address = kClientAddress;
    c.echo = true;
    return c;
}

inline ppp::Config client_config() {
    ppp::Config c;
    c.name = "client";
    c.seed = 2; // a magic number of its own
    c.user = "alice";
    c.secret = "test-secret";
    return c;
}

} // namespace orva::ppp_test
