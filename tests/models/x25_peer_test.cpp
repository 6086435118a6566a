// The X.25 peer driven from a small DTE over LAPB in HDLC, in virtual time:
// link set-up and restart, calls both ways, data with the window and the M
// bit, interrupts, resets and clearing from either side, the DCE's answers
// to errors and its timers.
#include <gtest/gtest.h>

#include <string>

#include "x25_dte.h"

namespace orva::models {
namespace {

using testing::X25Dte;
using x25::Packet;
using x25::Type;

// Octets that rise by 7 from `seed`, modulo 256. The pattern repeats only after 256 octets, so
// neighbouring pieces of 128 differ by 128 at every place, and an echo with two such pieces
// swapped does not compare equal.
x25::Octets bytes(std::size_t n, std::uint8_t seed) {
    x25::Octets out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return out;
}

// Nothing boots by itself: a test sets `options`, calls boot() and then, where it needs a call,
// connect(). Virtual time moves only while the DTE runs the wire, so what a test sends waits until
// the next run or wait.
struct X25PeerTest : ::testing::Test {
    // Handed to the peer when boot() builds it, so a test sets these first and boots again after a
    // change.
    x25::Options options;
    std::unique_ptr<x25::Peer> peer;
    // Declared after `peer` because it keeps a reference to it: members are destroyed in reverse
    // order, so the DTE goes first.
    std::unique_ptr<X25Dte> dte;

    // Builds a new pair and brings link and packet layer up. A second call in one test starts over
    // with an empty `got`, so counts of received packets begin at 0 again.
    void boot() {
        peer = std::make_unique<x25::Peer>(options);
        dte = std::make_unique<X25Dte>(*peer);
        ASSERT_TRUE(dte->start());
    }
    // A call from the DTE on `lcn`, connected.
    void connect(std::uint16_t lcn = 1, const x25::Facilities& f = {}) {
        // `got` keeps what came since boot(), so an earlier call may already have left a
        // CallAccepted there. Asking for one more than before makes the wait end on this call's
        // answer.
        const std::size_t before = dte->count(Type::CallAccepted);
        dte->call(lcn, f);
        ASSERT_TRUE(wait_for(Type::CallAccepted, before + 1));
        ASSERT_EQ(peer->channel(lcn)->state, x25::CallState::DataTransfer);
    }
    // Waits until `count` packets of this type have come from the peer since boot(), not since
    // this call; packets the DTE sends are not counted. If they are already there it returns true
    // without running the wire.
    bool wait_for(Type type, std::size_t count = 1, std::int64_t ms = 10'000) {
        return dte->run_until([&] { return dte->count(type) >= count; }, ms);
    }
};

TEST_F(X25PeerTest, LinkUpRestartsThePacketLayerAndTheDteConfirms) {
    boot();
    EXPECT_TRUE(peer->link().connected());
    // last() points into the vector `got`, which may move when the next packet is added, so such a
    // pointer is used before the wire runs again.
    const Packet* r = dte->last(Type::RestartRequest);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cause, x25::cause::kRestartNetworkOperational);
    EXPECT_EQ(peer->restart_state(), x25::RestartState::Ready);

    // A restart from the DTE is confirmed and clears the calls.
    connect();
    // Restart applies to the whole packet layer and so goes on channel 0. The confirmation awaited
    // next is the peer's; the DTE's own from start() is not in `got`.
    dte->send(X25Dte::packet(Type::RestartRequest, 0));
    ASSERT_TRUE(wait_for(Type::RestartConfirmation));
    EXPECT_EQ(peer->channel(1)->state, x25::CallState::Ready);
}

TEST_F(X25PeerTest, EchoesACompleteSequenceWithinTheWindows) {
    options.window = 2;
    boot();
    connect();
    // 300 octets in three packets of 128, 128 and 44 with the M bit.
    const x25::Octets message = bytes(300, 3);
    // Without automatic RRs the DTE's P(R) moves only when the test calls rr(), which is what
    // makes the pause in the echo visible.
    dte->auto_rr = false;
    dte->data(1, {message.begin(), message.begin() + 128}, true);
    dte->data(1, {message.begin() + 128, message.begin() + 256}, true);
    // The window of two is full until the peer's P(R) moves it.
    ASSERT_TRUE(dte->run_until([&] { return peer->channel(1)->vr == 2; }));
    // The peer having taken both packets does not mean its acknowledgement has arrived; these 50
    // ms carry it over. data() does not check the window, so keeping within it is up to the test.
    dte->run_ms(50);
    dte->data(1, {message.begin() + 256, message.end()}, false);
    ASSERT_TRUE(dte->run_until([&] { return peer->channel(1)->messages.size() == 1; }));
    EXPECT_EQ(peer->channel(1)->messages[0], message);

    // The echo: two packets (the DTE's window), then the third after RR.
    ASSERT_TRUE(wait_for(Type::Data, 2));
    // A full packet of 128 octets takes about 17 ms at 8 octets a millisecond, so a third one sent
    // against the window would have arrived within this time.
    dte->run_ms(100);
    EXPECT_EQ(dte->count(Type::Data), 2u);
    // Two echo packets have come, so this RR carries P(R) 2 and opens the window for the third.
    dte->rr(1);
    ASSERT_TRUE(wait_for(Type::Data, 3));
    dte->rr(1);
    dte->run_ms(50);
    std::vector<bool> m_bits;
    std::vector<std::size_t> sizes;
    for (const Packet& p : dte->got) {
        if (p.type == Type::Data) {
            m_bits.push_back(p.m);
            sizes.push_back(p.user_data.size());
        }
    }
    // M is set on the pieces with more to follow and clear on the last: 300 = 128 + 128 + 44.
    EXPECT_EQ(m_bits, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{128, 128, 44}));
    ASSERT_EQ(dte->channels[1].messages.size(), 1u);
    EXPECT_EQ(dte->channels[1].messages[0], message);
    EXPECT_EQ(peer->counters().errors, 0u);
}

TEST_F(X25PeerTest, NegotiatesPacketSizeAndWindowAndSegmentsAtTheAgreedSize) {
    boot();
    x25::Facilities f;
    // The values are powers of two: 7 is 128 octets, 8 is 256. In this pair and in the window pair
    // the first entry is for data towards the DTE and the second for data from it.
    f.packet_size_log2 = {{7, 8}}; // 128 towards the DTE, 256 from it
    f.window = {{3, 7}};
    connect(1, f);
    const Packet* a = dte->last(Type::CallAccepted);
    ASSERT_TRUE(a->facilities.packet_size_log2);
    EXPECT_EQ((*a->facilities.packet_size_log2)[0], 7);
    EXPECT_EQ((*a->facilities.packet_size_log2)[1], 8);
    // The names take the peer's view: `window_out` is for what it sends to the DTE, hence the
    // first entry, 3, and `window_in` the second, 7.
    EXPECT_EQ(peer->channel(1)->window_out, 3);
    EXPECT_EQ(peer->channel(1)->window_in, 7);

    const x25::Octets message = bytes(256, 9);
    dte->data(1, message); // one packet of 256 is allowed from the DTE
    ASSERT_TRUE(wait_for(Type::Data, 2));
    ASSERT_TRUE(dte->run_until([&] { return dte->channels[1].messages.size() == 1; }));
    EXPECT_EQ(dte->channels[1].messages[0], message);
    EXPECT_EQ(dte->count(Type::Data), 2u); // back in two packets of 128
}

TEST_F(X25PeerTest, WithheldAcknowledgementsCloseTheWindowAndAPacketBeyondItResets) {
    options.window = 2;
    // An echo would bring data packets, which carry a P(R) of their own; without it an
    // acknowledgement can be seen as an RR.
    options.echo = false;
    boot();
    connect();
    peer->withhold_acknowledgements(true);
    dte->data(1, bytes(10, 1));
    dte->data(1, bytes(10, 2));
    // The packets are taken in and counted in `vr` although their acknowledgement is held back.
    ASSERT_TRUE(dte->run_until([&] { return peer->channel(1)->vr == 2; }));
    dte->run_ms(100);
    EXPECT_EQ(dte->count(Type::Rr), 0u);
    // Giving the acknowledgements back moves the window at once.
    peer->withhold_acknowledgements(false);
    ASSERT_TRUE(wait_for(Type::Rr));
    // One RR covers both packets: P(R) 2 names the next P(S) expected and so acknowledges 0 and 1.
    EXPECT_EQ(dte->last(Type::Rr)->pr, 2);

    // The last P(R) given was 2, so with a window of 2 the DTE may send P(S) 2 and 3 and no more
    // until it moves.
    peer->withhold_acknowledgements(true);
    dte->data(1, bytes(10, 3));
    dte->data(1, bytes(10, 4));
    dte->data(1, bytes(10, 5)); // P(S) 4: outside the window 2..3
    ASSERT_TRUE(wait_for(Type::ResetRequest));
    const Packet* r = dte->last(Type::ResetRequest);
    EXPECT_EQ(r->cause, x25::cause::kResetLocalProcedureError);
    EXPECT_EQ(r->diagnostic, x25::diagnostic::kInvalidPs);
    // Two messages from before and the two within the window; the fifth is not taken, and the
    // reset leaves the finished ones in place.
    EXPECT_EQ(peer->channel(1)->messages.size(), 4u);
}

TEST_F(X25PeerTest, RnrFromTheDteHoldsDataUntilRr) {
    options.echo = false;
    boot();
    connect();
    // P(R) stays 0, which is right here, as the DTE has received no data yet.
    Packet rnr = X25Dte::packet(Type::Rnr, 1);
    dte->send(rnr);
    // The RNR has to reach the peer before send(), or the data would leave at once.
    dte->run_ms(20);
    // send() answers true although the channel is held: the data is accepted and waits for the RR.
    ASSERT_TRUE(peer->send(1, bytes(20, 1)));
    dte->run_ms(200);
    EXPECT_EQ(dte->count(Type::Data), 0u);
    dte->rr(1);
    ASSERT_TRUE(wait_for(Type::Data));
}

TEST_F(X25PeerTest, InterruptsBothWaysAreConfirmed) {
    boot();
    connect();
    Packet i = X25Dte::packet(Type::Interrupt, 1);
    i.user_data = {0x42};
    dte->send(i);
    ASSERT_TRUE(wait_for(Type::InterruptConfirmation));
    ASSERT_TRUE(wait_for(Type::Interrupt)); // the echo, which the DTE confirms
    EXPECT_EQ(dte->last(Type::Interrupt)->user_data, x25::Octets{0x42});
    // `interrupt_out` stands while the peer's interrupt is unconfirmed. Waiting for it to clear
    // makes sure the echo no longer blocks the interrupts that follow.
    ASSERT_TRUE(dte->run_until([&] { return !peer->channel(1)->interrupt_out; }));
    EXPECT_EQ(peer->channel(1)->interrupts, std::vector<x25::Octets>{{0x42}});

    // A second peer interrupt waits for the first one's confirmation.
    dte->confirm_interrupts = false;
    ASSERT_TRUE(peer->interrupt(1, std::vector<std::uint8_t>{1}));
    ASSERT_TRUE(peer->interrupt(1, std::vector<std::uint8_t>{2}));
    ASSERT_TRUE(wait_for(Type::Interrupt, 2));
    dte->run_ms(100);
    // The two are the echo and {1}; {2} is held back until the confirmation sent below.
    EXPECT_EQ(dte->count(Type::Interrupt), 2u);
    dte->send(X25Dte::packet(Type::InterruptConfirmation, 1));
    ASSERT_TRUE(wait_for(Type::Interrupt, 3));
    EXPECT_EQ(dte->last(Type::Interrupt)->user_data, x25::Octets{2});
}

TEST_F(X25PeerTest, ResetFromEitherSideRestartsTheWindows) {
    options.echo = false;
    boot();
    connect();
    dte->data(1, bytes(5, 1));
    dte->data(1, bytes(5, 2));
    ASSERT_TRUE(dte->run_until([&] { return peer->channel(1)->vr == 2; }));

    // From the DTE: confirmed, sequence numbers from 0 again.
    dte->send(X25Dte::packet(Type::ResetRequest, 1));
    // The DTE helper zeroes its numbers when the peer resets, not when it resets itself, so the
    // test does it here. The next data then goes out with P(S) 0, where the peer would have
    // expected 2 without the reset.
    dte->channels[1].vs = dte->channels[1].vr = 0;
    ASSERT_TRUE(wait_for(Type::ResetConfirmation));
    dte->data(1, bytes(5, 3));
    ASSERT_TRUE(dte->run_until([&] { return peer->channel(1)->messages.size() == 3; }));

    // From the peer: what it had not sent is dropped and counted, and the
    // DTE confirms.
    dte->send(X25Dte::packet(Type::Rnr, 1));
    dte->run_ms(20);
    // The RNR keeps this packet in the peer, so the reset finds it unsent and counts it as
    // discarded.
    ASSERT_TRUE(peer->send(1, bytes(5, 4)));
    ASSERT_TRUE(peer->reset(1));
    ASSERT_TRUE(wait_for(Type::ResetRequest));
    EXPECT_EQ(peer->counters().data_discarded, 1u);
    EXPECT_EQ(peer->channel(1)->flow, x25::FlowState::DceResetting);
    // The helper does not confirm a reset by itself, so the peer stays in DceResetting until this
    // packet arrives.
    dte->send(X25Dte::packet(Type::ResetConfirmation, 1));
    ASSERT_TRUE(dte->run_until([&] { return peer->channel(1)->flow == x25::FlowState::Ready; }));
    ASSERT_TRUE(peer->send(1, bytes(5, 5)));
    // No RR was sent after the RNR, so the data arriving also shows that the reset ended the hold.
    ASSERT_TRUE(wait_for(Type::Data));
    EXPECT_EQ(dte->last(Type::Data)->ps, 0);
}

TEST_F(X25PeerTest, ClearFromEitherSide) {
    boot();
    connect(1);
    dte->send(X25Dte::packet(Type::ClearRequest, 1));
    ASSERT_TRUE(wait_for(Type::ClearConfirmation));
    EXPECT_EQ(peer->channel(1)->state, x25::CallState::Ready);

    connect(2);
    ASSERT_TRUE(peer->clear(2, x25::cause::kOutOfOrder));
    ASSERT_TRUE(wait_for(Type::ClearRequest));
    EXPECT_EQ(dte->last(Type::ClearRequest)->cause, x25::cause::kOutOfOrder);
    EXPECT_EQ(peer->channel(2)->state, x25::CallState::DceClearing);
    // The channel is free again only after this confirmation, which the helper leaves to the test.
    dte->send(X25Dte::packet(Type::ClearConfirmation, 2));
    ASSERT_TRUE(dte->run_until([&] { return peer->channel(2)->state == x25::CallState::Ready; }));

    // A refusing peer clears every call request with its cause.
    options.refuse_cause = x25::cause::kNumberBusy;
    boot();
    // Not connect(), which expects the call to be accepted.
    dte->call(1);
    ASSERT_TRUE(wait_for(Type::ClearRequest));
    EXPECT_EQ(dte->last(Type::ClearRequest)->cause, x25::cause::kNumberBusy);
}

TEST_F(X25PeerTest, IncomingCallOnTheHighestChannelCarriesDataBothWays) {
    options.channels = 4;
    options.echo = false;
    boot();
    x25::Facilities f;
    // A window of 2 each way, the first entry towards the DTE.
    f.window = {{2, 2}};
    const std::optional<std::uint16_t> lcn = peer->call("1234", f, std::vector<std::uint8_t>{1});
    // The peer takes its calls from the top of its range, here 1 to 4, and returns the channel it
    // chose.
    ASSERT_EQ(lcn, 4);
    ASSERT_TRUE(wait_for(Type::CallRequest));
    const Packet* in = dte->last(Type::CallRequest);
    EXPECT_EQ(in->lcn, 4);
    EXPECT_EQ(in->called, "1234");
    // As the caller, the peer gives its own address from the options.
    EXPECT_EQ(in->calling, options.address);
    EXPECT_EQ(in->user_data, x25::Octets{1});
    EXPECT_EQ(peer->channel(4)->state, x25::CallState::DceWaiting);

    dte->send(X25Dte::packet(Type::CallAccepted, 4));
    ASSERT_TRUE(
        dte->run_until([&] { return peer->channel(4)->state == x25::CallState::DataTransfer; }));
    // More than one packet of 128 octets holds, so it goes as 128 and 72 and the DTE joins them by
    // the M bit.
    const x25::Octets message = bytes(200, 5);
    ASSERT_TRUE(peer->send(4, message));
    ASSERT_TRUE(dte->run_until([&] { return dte->channels[4].messages.size() == 1; }));
    EXPECT_EQ(dte->channels[4].messages[0], message);
    dte->data(4, bytes(7, 1));
    ASSERT_TRUE(dte->run_until([&] { return peer->channel(4)->messages.size() == 1; }));
}

TEST_F(X25PeerTest, CallCollisionGoesOnWithTheDtesCall) {
    // With a single channel both sides have to pick channel 1. Neither call has crossed the wire
    // when the other is made, so they collide.
    options.channels = 1;
    boot();
    ASSERT_EQ(peer->call("1234"), 1);
    dte->call(1);
    ASSERT_TRUE(wait_for(Type::CallAccepted));
    EXPECT_EQ(peer->channel(1)->state, x25::CallState::DataTransfer);
    // The DTE's calling address; a call from the peer would show the address in its options here.
    EXPECT_EQ(peer->channel(1)->calling, "1234");
    // The timer for the peer's own incoming call is stopped, or it would later clear the call that
    // went on.
    EXPECT_EQ(peer->channel(1)->timer_at, -1);
}

// The DCE's answers to packets in error: what comes back, with which
// cause and diagnostic.
struct ErrorCase {
    const char* name;
    bool connected; // on channel 1 in data transfer
    // Sends the one faulty packet; raw octets are used where the fault lies in the header or the
    // coding itself.
    std::function<void(X25Dte&)> send;
    Type answer;
    // Empty for a diagnostic packet, which has a diagnostic code but no cause field.
    std::optional<std::uint8_t> cause;
    std::uint8_t diag;
};

TEST_F(X25PeerTest, ErrorsAreAnsweredAsADceAnswersThem) {
    using namespace x25::diagnostic;
    // One octet above the packet size of 128 in force without negotiation.
    const x25::Octets long_data(129, 0);
    const ErrorCase cases[] = {
        {"unassigned channel", false,
         [](X25Dte& d) {
             Packet p = X25Dte::packet(Type::CallRequest, 9);
             p.has_addresses = p.has_facilities = true;
             d.send(p);
         },
         Type::Diagnostic, std::nullopt, kUnassignedChannel},
        {"too short", false,
         [](X25Dte& d) {
             // A packet header takes three octets: GFI and channel group, channel, type.
             d.send_raw({0x10, 0x01});
         },
         Type::Diagnostic, std::nullopt, kTooShort},
        {"invalid GFI", false,
         [](X25Dte& d) {
             // The GFI is the high half of the first octet: 1 in the other raw packets, 3 here.
             // The rest is a plain call request header on channel 1.
             d.send_raw({0x30, 0x01, 0x0B});
         },
         Type::Diagnostic, std::nullopt, kInvalidGfi},
        {"restart on a channel", false,
         [](X25Dte& d) {
             d.send_raw({0x10, 0x01, 0xFB, 0, 0});
         },
         Type::Diagnostic, std::nullopt, kRestartNonZeroChannel},
        {"unidentifiable type, no channel", false,
         [](X25Dte& d) {
             // The same type octet as in the next case, but channel 9 is not assigned. With no
             // call to clear, the answer is a diagnostic packet; on channel 1 it is a clear.
             d.send_raw({0x10, 0x09, 0x03});
         },
         Type::Diagnostic, std::nullopt, kUnidentifiable},
        {"unidentifiable type on a channel", false,
         [](X25Dte& d) {
             d.send_raw({0x10, 0x01, 0x03});
         },
         Type::ClearRequest, x25::cause::kLocalProcedureError, kUnidentifiable},
        {"data in p1", false, [](X25Dte& d) { d.data(1, {1}); }, Type::ClearRequest,
         x25::cause::kLocalProcedureError, kInvalidInStateP1},
        {"facility length beyond the packet", false,
         [](X25Dte& d) {
             // After the empty address block the facility length says 0x20, 32 octets, but two
             // follow.
             d.send_raw({0x10, 0x01, 0x0B, 0x00, 0x20, 0x42, 0x07});
         },
         Type::ClearRequest, x25::cause::kLocalProcedureError, kInvalidFacilityLength},
        {"window 0 asked for", false,
         [](X25Dte& d) {
             x25::Facilities f;
             f.window = {{0, 2}};
             d.call(1, f);
         },
         Type::ClearRequest, x25::cause::kInvalidFacilityRequest, kFacilityParameterNotAllowed},
        {"invalid P(R)", true,
         [](X25Dte& d) {
             Packet p = X25Dte::packet(Type::Rr, 1);
             // The peer has sent no data on this channel, so 0 is the one P(R) it can accept.
             p.pr = 3;
             d.send(p);
         },
         Type::ResetRequest, x25::cause::kResetLocalProcedureError, kInvalidPr},
        {"data longer than the packet size", true, [&](X25Dte& d) { d.data(1, long_data); },
         Type::ResetRequest, x25::cause::kResetLocalProcedureError, kTooLong},
        {"REJ", true, [](X25Dte& d) { d.send(X25Dte::packet(Type::Rej, 1)); }, Type::ResetRequest,
         x25::cause::kResetLocalProcedureError, kRejectNotSubscribed},
        {"unsolicited interrupt confirmation", true,
         [](X25Dte& d) { d.send(X25Dte::packet(Type::InterruptConfirmation, 1)); },
         Type::ResetRequest, x25::cause::kResetLocalProcedureError,
         kUnauthorisedInterruptConfirmation},
        {"reset confirmation in d1", true,
         [](X25Dte& d) { d.send(X25Dte::packet(Type::ResetConfirmation, 1)); }, Type::ResetRequest,
         x25::cause::kResetLocalProcedureError, kInvalidInStateD1},
        {"call accepted in p4", true,
         [](X25Dte& d) { d.send(X25Dte::packet(Type::CallAccepted, 1)); }, Type::ClearRequest,
         x25::cause::kLocalProcedureError, kInvalidInStateP4},
        {"interrupt too long", true,
         [](X25Dte& d) {
             Packet p = X25Dte::packet(Type::Interrupt, 1);
             // One octet more than the 32 an interrupt may carry.
             p.user_data.assign(33, 1);
             d.send(p);
         },
         Type::ResetRequest, x25::cause::kResetLocalProcedureError, kTooLong},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for every case, so that the state left by one error, and its count in
        // `errors`, does not reach the next.
        boot();
        if (c.connected) {
            connect();
        }
        const std::size_t before = dte->count(c.answer);
        c.send(*dte);
        ASSERT_TRUE(wait_for(c.answer, before + 1));
        const Packet* a = dte->last(c.answer);
        if (c.cause) {
            EXPECT_EQ(a->cause, *c.cause);
        }
        EXPECT_EQ(a->diagnostic, c.diag);
        EXPECT_GE(peer->counters().errors, 1u);
    }
}

// The DCE timers: nothing before they run out (the peer names the moment
// as its next timer), then what X.25 gives.
struct TimerCase {
    const char* name;
    // Sets off the event whose answer the DTE then leaves out: the helper does not confirm a later
    // restart, a reset or a clear, nor accept a call by itself.
    std::function<void(x25::Peer&, X25Dte&)> start;
    std::int64_t seconds;
    Type answer;
    std::uint8_t diag;
    // The state of channel 1 once the timer has run out.
    x25::CallState after;
};

TEST_F(X25PeerTest, TimersRunOutInVirtualTime) {
    using namespace x25::diagnostic;
    const TimerCase cases[] = {
        {"T10 restart indication", [](x25::Peer& p, X25Dte&) { p.restart(); }, 60, Type::Diagnostic,
         kTimerRestartIndication, x25::CallState::Ready},
        {"T11 incoming call", [](x25::Peer& p, X25Dte&) { p.call("1"); }, 180, Type::ClearRequest,
         kTimerIncomingCall, x25::CallState::DceClearing},
        {"T12 reset indication",
         [](x25::Peer& p, X25Dte& d) {
             d.call(1);
             // Time for the call to be connected, so that the reset meets a channel in data
             // transfer.
             d.run_ms(100);
             p.reset(1);
         },
         60, Type::ClearRequest, kTimerResetIndication, x25::CallState::DceClearing},
        {"T13 clear indication",
         [](x25::Peer& p, X25Dte& d) {
             d.call(1);
             d.run_ms(100);
             p.clear(1);
         },
         60, Type::Diagnostic, kTimerClearIndication, x25::CallState::Ready},
    };
    for (const TimerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One channel, so the incoming call of the T11 case lands on channel 1, the one checked
        // below.
        options.channels = 1;
        boot();
        c.start(*peer, *dte);
        // Taken directly after the start, before the wire runs again, as the timer begins with the
        // peer's request. The clock has 10,000,000 units to the second, so 60 s is 600,000,000.
        const std::int64_t due = peer->now() + c.seconds * 10'000'000;
        const std::size_t before = dte->count(c.answer);
        // Stops half a second early: 59,500 ms for a timer of 60 s. The wait of 1000 ms below then
        // spans the moment itself and leaves about 500 ms for the answer to cross the wire.
        dte->run_ms(c.seconds * 1000 - 500);
        EXPECT_EQ(dte->count(c.answer), before);
        EXPECT_EQ(peer->next_timer(), due); // the link's T1 stopped long ago
        ASSERT_TRUE(wait_for(c.answer, before + 1, 1000));
        EXPECT_EQ(dte->last(c.answer)->diagnostic, c.diag);
        EXPECT_EQ(peer->channel(1)->state, c.after);
        EXPECT_EQ(peer->restart_state(), x25::RestartState::Ready);
    }
}

TEST_F(X25PeerTest, LapbRecoversALostFrameAndAnOverlongFrameIsRejected) {
    options.echo = false;
    boot();
    connect();
    // The DTE's next I frame is lost: the following one is out of sequence,
    // the peer sends REJ and the DTE sends both again.
    int drop = 1;
    dte->hook = [&](bool from_dte, const x25::Octets& frame) {
        if (from_dte && (frame[1] & 1) == 0 && drop > 0) {
            --drop;
            return true;
        }
        return false;
    };
    dte->data(1, bytes(5, 1));
    dte->data(1, bytes(5, 2));
    ASSERT_TRUE(dte->run_until([&] { return peer->channel(1)->messages.size() == 2; }));
    EXPECT_EQ(peer->link().counters().rej_sent, 1u);
    // LAPB repaired the loss below the packet layer, which saw both packets in sequence.
    EXPECT_EQ(peer->counters().errors, 0u);

    // Lost peer frames: the DTE acknowledges nothing, T1 polls and the peer
    // sends again.
    dte->link.withhold_acknowledgements(true);
    drop = 0;
    int dropped_down = 1;
    dte->hook = [&](bool from_dte, const x25::Octets& frame) {
        if (!from_dte && (frame[1] & 1) == 0 && dropped_down > 0) {
            --dropped_down;
            return true;
        }
        return false;
    };
    ASSERT_TRUE(peer->send(1, bytes(5, 3)));
    ASSERT_TRUE(dte->run_until([&] { return dte->channels[1].messages.size() == 1; }, 10'000));
    EXPECT_GE(peer->link().counters().retransmitted, 1u);

    // An I field longer than N1 is a frame rejection.
    dte->hook = {};
    x25::Octets frame{lapb::kAddressB, 0x00};
    frame.resize(2 + options.link.n1 + 1, 0x10);
    dte->frame(frame);
    ASSERT_TRUE(dte->run_until([&] { return peer->link().counters().frmr_sent == 1; }));
    // The DTE sets the link up again; the call stays.
    ASSERT_TRUE(dte->run_until([&] { return peer->link().counters().resets == 1; }));
    EXPECT_TRUE(peer->link().connected());
    EXPECT_EQ(peer->channel(1)->state, x25::CallState::DataTransfer);
}

TEST_F(X25PeerTest, OptionsOutsideX25AreRefused) {
    using Change = std::function<void(x25::Options&)>;
    // One bad value each: a window outside 1 to 7, a size that is no power of two, a maximum below
    // the packet size, no channels, and a range of 4095 and 4096 where a channel number has 12
    // bits and ends at 4095.
    const Change changes[] = {
        [](x25::Options& o) { o.window = 0; },
        [](x25::Options& o) { o.window = 8; },
        [](x25::Options& o) { o.packet_size = 100; },
        [](x25::Options& o) { o.max_packet_size = 64; },
        [](x25::Options& o) { o.channels = 0; },
        [](x25::Options& o) { o.lowest_channel = 4095, o.channels = 2; },
    };
    for (const Change& bad : changes) {
        // Fresh options each time, so the exception comes from the one change under test.
        x25::Options o;
        bad(o);
        EXPECT_THROW(x25::Peer{o}, std::invalid_argument);
    }
}

} // namespace
} // namespace orva::models
