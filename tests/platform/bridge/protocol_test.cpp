// The bridge protocol's frames: every request and answer reads back as it
// was written, and a stream cut anywhere still yields whole frames.
#include "orva/bridge/protocol.h"

#include <gtest/gtest.h>

namespace orva::bridge {
namespace {

TEST(BridgeProtocol, EveryRequestAndAnswerRoundTrips) {
    // Marks the first byte and byte 31, so a codec that drops or shifts either end of the secret
    // changes the bytes compared below.
    Secret secret{};
    secret[0] = 0xA5;
    secret[31] = 0x5A;
    const Request requests[] = {
        Hello{kVersion, secret},
        Open{1, "\\\\.\\ISDNORVA"},
        HandleRequest{Kind::Cancel, 2, 8},
        Control{3, 8, 0x80012014, 64, {1, 2, 3}},
        Read{4, 8, 2048},
        Write{5, 8, {9, 8, 7}},
        RegOpen{6, kKeyLocalMachine, "SYSTEM\\CurrentControlSet"},
        RegQuery{7, 1, 256, "Name"},
        RegSet{8, 1, 1, "Name", {'a', 0, 0, 0}},
        RegEnum{9, 1, 3},
        OfferFifos{10},
        UseFifos{11, 1},
        RegOpen{12, kKeyLocalMachine, "SOFTWARE\\Orva", Kind::RegCreate},
        RegOpen{13, 4, "Deep", Kind::RegDelete},
        RegOpen{14, 4, "", Kind::RegDelete},
        HandleRequest{Kind::RegFlush, 15, 4},
        DeviceRestart{16, "ISAPNP\\ORV0100\\0000"},
        RasEnum{17, kRasConnections},
    };
    // Equality is judged on the bytes: the decoded request is encoded again and compared, so the
    // request types need no comparison of their own.
    for (const Request& request : requests) {
        const Bytes bytes = encode(request);
        FrameSplitter splitter;
        // Fed one byte at a time: a frame appears only once it is whole.
        std::optional<Bytes> body;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Runs before the next byte is fed, so it sees the result for all earlier bytes; a
            // frame completed before its last byte fails here.
            EXPECT_FALSE(body);
            splitter.feed({&bytes[i], 1});
            body = splitter.next();
        }
        ASSERT_TRUE(body) << request.index();
        auto decoded = decode_request(*body);
        ASSERT_TRUE(std::holds_alternative<Request>(decoded)) << request.index();
        EXPECT_EQ(encode(std::get<Request>(decoded)), bytes) << request.index();
    }
    const Answer answers[] = {Welcome{1}, PendingNote{4}, Done{4, 0xC0000120, 995, 0, {1}},
                              Refused{0, "wrong secret"}};
    for (const Answer& answer : answers) {
        const Bytes bytes = encode(answer);
        // Answers bypass the splitter, so the four length bytes at the front are stepped over by
        // hand.
        auto decoded = decode_answer({bytes.data() + 4, bytes.size() - 4});
        ASSERT_TRUE(std::holds_alternative<Answer>(decoded)) << answer.index();
        EXPECT_EQ(encode(std::get<Answer>(decoded)), bytes) << answer.index();
    }
}

TEST(BridgeProtocol, FramesOfZeroOrOverTheLimitBreakTheStream) {
    for (std::uint32_t length : {0u, static_cast<std::uint32_t>(kMaxFrame + 1), 0xFFFFFFFFu}) {
        FrameSplitter splitter;
        // The length goes out low byte first, followed by one byte of body. The splitter must
        // reject the length itself, without waiting for the rest of the body.
        const std::uint8_t bytes[] = {
            static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24), 1};
        splitter.feed(bytes);
        EXPECT_FALSE(splitter.next());
        // Also set for a length of 0, so the flag covers every unusable length here, not just
        // those above kMaxFrame.
        EXPECT_TRUE(splitter.over_long()) << length;
    }
}

} // namespace
} // namespace orva::bridge
