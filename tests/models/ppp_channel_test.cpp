// The network's PPP server on an HDLC B channel against a client end that
// frames its own HDLC, read back from the channel's pcapng tap by tshark.
#include "orva/models/ppp_channel.h"
#include "orva/models/taps.h"
#include "ppp_tap_check.h"
#include "ppp_test_ends.h"

#include <gtest/gtest.h>

namespace orva::models {
namespace {

using ppp_test::client_config;
using ppp_test::kClientAddress;
using ppp_test::kServerAddress;
using ppp_test::server_config;

// A PPP server on an HDLC B channel and a client end that frames its own
// HDLC: tshark reads the pcapng tap with no malformed packet, the
// directions from the flags, and the same codes and identifiers as the
// transcripts.
TEST(PppChannel, TheTapMatchesBothTranscripts) {
    testing::Scratch scratch("ppp-channel");
    ppp::ChannelPeer server(server_config(orva::ppp::Auth::Chap));
    hdlc::Encoder encoder;
    PppCapture tap(scratch.dir / "line-B1-ppp.pcapng");
    orva::ppp::Engine* client_ptr = nullptr;
    hdlc::Decoder decoder({}, [&](std::span<const std::uint8_t> f, hdlc::FrameStatus s) {
        if (s == hdlc::FrameStatus::Good) {
            client_ptr->receive(f, server.now());
        }
    });
    orva::ppp::Engine client(client_config(),
                             [&](std::span<const std::uint8_t> f) { encoder.frame(f); });
    client_ptr = &client;
    client.up(0);
    std::vector<std::uint8_t> up(8), down(8);
    auto block = [&] { // 1 ms of the channel
        encoder.read(up);
        tap.octets(Direction::ToNetwork, up, server.now());
        server.exchange(up, down);
        tap.octets(Direction::ToTerminal, down, server.now());
        decoder.push(down);
        client.advance(server.now());
    };
    for (int n = 0; n < 4000 && !(client.network_open() && server.engine().network_open()); ++n) {
        block();
    }
    ASSERT_TRUE(client.network_open());
    ASSERT_TRUE(server.engine().network_open());
    for (std::uint32_t n = 0; n < 3; ++n) {
        client.send_datagram(orva::ppp::datagram(n, 100, kClientAddress, kServerAddress));
    }
    for (int n = 0; n < 400; ++n) {
        block();
    }
    EXPECT_EQ(client.datagrams().size(), 3u);
    tap.close();
    const auto path = tap.path();
    if (!testing::have_tshark()) {
        ADD_FAILURE() << "tshark is not installed; scripts/setup installs it";
        return;
    }
    const auto view = testing::ppp_tap_view(path);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->malformed, 0u) << view->text;
    EXPECT_EQ(view->frames, tap.records());
    EXPECT_EQ(view->packets, testing::ppp_transcript_view(client, server.engine())) << view->text;
}

} // namespace
} // namespace orva::models
