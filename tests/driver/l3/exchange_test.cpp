// Whole calls of the driver's layer 3 on its LAPD and the test layer 1,
// on a bus of the exchange model (EURO ISDN), driven from above by the
// PLCI-side fixture, and read back from the D-channel tap by tshark's
// Q.931 decoder: message types, causes and call states, every frame
// decoding cleanly.
#include "exchange_rig.h"

namespace isdnorva::testing {
namespace {

// The cases of a table print by name (see exchange_rig.h).
using isdnorva::testing::operator<<;

// ---- outgoing calls

enum class Dial : u8 { EnBloc, Overlap };
// Nobody means that the test takes no clearing step after the call phase: the exchange ends such a
// call, or, in the incoming table, the refusal already has. The incoming table reuses Callee for
// the far terminal, 21, which is the caller there.
enum class Clears : u8 { Nobody, Adapter, Callee };

// A row gives the stimulus and two views of its result: indications is what reaches the PLCI side,
// wire what the tap shows. The numbers after a message type are the cause and then the call state,
// so down(kStatus, 30, 10) is a STATUS with cause 30 and call state 10.
struct Outgoing {
    const char* name;
    const char* number;
    Dial dial;
    Clears clears;
    std::vector<u16> indications;
    std::vector<Seen> wire;
};

class OutgoingCalls : public CallsOnTheExchange, public ::testing::WithParamInterface<Outgoing> {};

TEST_P(OutgoingCalls, RunAsOnTheWire) {
    const Outgoing& c = GetParam();
    build();
    // Set before the SETUP goes out, because the rows dialling 21 need the terminal to answer as
    // soon as it is offered the call.
    t21_->on_setup = OnSetup::Answer;
    cst* call = new_call();
    const std::string digits = c.number;
    if (c.dial == Dial::EnBloc) {
        request(call, L3_REQUEST_SETUP, en_bloc(digits));
    } else {
        // This SETUP carries no number, so the exchange asks for more with SETUP ACKNOWLEDGE. The
        // 500 ms let that arrive before the first digit is sent.
        request(call, L3_REQUEST_SETUP, kBearerAndChannel);
        run_ms(500);
        for (char digit : digits) {
            // Each digit travels in an INFORMATION of its own: 21 gives the two up(kInformation)
            // entries of the overlap row, and CALL PROCEEDING follows the second.
            request(call, L3_REQUEST_INFORMATION, called(std::string(1, digit)));
            run_ms(100);
        }
    }
    // 31 alerts without being answered, and its row needs the exchange to give up with cause 19
    // before the call is checked. The other rows settle within a second.
    run_ms(c.number == std::string("31") ? 6000 : 1000);
    // State 10 is the active call. The enquiry adds an ENQUIRY and STATUS pair to the wire, so the
    // rows that are never answered must not list one.
    if (call->l3.call_state == 10) {
        enquire(call);
    }
    if (c.clears == Clears::Adapter) {
        ASSERT_EQ(call->l3.call_state, 10);
        request(call, L3_REQUEST_CLEARING);
    } else if (c.clears == Clears::Callee) {
        // offered() is empty if the SETUP never reached the terminal; the fatal check keeps the
        // next line from dereferencing it.
        ASSERT_TRUE(t21_->offered().has_value());
        t21_->disconnect(*t21_->offered(), true, 16);
    }
    // Lets the clearing handshake finish, so that the closing RELEASE COMPLETE is on the wire
    // before it is compared.
    run_ms(1000);
    expect_call(call, c.indications, c.wire);
}


// The side that sends DISCONNECT decides the ending. If the adapter does, RELEASE comes down and
// L3_IND_RELEASE is the last indication; if the exchange does, the adapter sends RELEASE and the
// indications end in L3_IND_DISCONNECT and L3_IND_RELEASE_CONF. The unallocated number has
// neither: RELEASE COMPLETE answers the SETUP directly and gives L3_IND_REJECT alone.
INSTANTIATE_TEST_SUITE_P(
    Calls, OutgoingCalls,
    ::testing::Values(
        Outgoing{"EnBlocAnsweredClearedByTheAdapter",
                 "33",
                 Dial::EnBloc,
                 Clears::Adapter,
                 {L3_IND_CALL_PROC, L3_IND_ALERT, L3_IND_CONNECT, L3_IND_RELEASE},
                 {up(kSetup), down(kProceeding), down(kAlerting), down(kConnect), up(kConnectAck),
                  up(kEnquiry), down(kStatus, 30, 10), up(kDisconnect, 16), down(kRelease),
                  up(kReleaseComplete)}},
        Outgoing{"EnBlocToATerminalClearedByTheCallee",
                 "21",
                 Dial::EnBloc,
                 Clears::Callee,
                 {L3_IND_CALL_PROC, L3_IND_ALERT, L3_IND_CONNECT, L3_IND_DISCONNECT,
                  L3_IND_RELEASE_CONF},
                 {up(kSetup), down(kProceeding), down(kAlerting), down(kConnect), up(kConnectAck),
                  up(kEnquiry), down(kStatus, 30, 10), down(kDisconnect, 16), up(kRelease),
                  down(kReleaseComplete)}},
        Outgoing{"OverlapToATerminalClearedByTheAdapter",
                 "21",
                 Dial::Overlap,
                 Clears::Adapter,
                 {L3_IND_MORE_INFO, L3_IND_CALL_PROC, L3_IND_ALERT, L3_IND_CONNECT, L3_IND_RELEASE},
                 {up(kSetup), down(kSetupAck), up(kInformation), up(kInformation),
                  down(kProceeding), down(kAlerting), down(kConnect), up(kConnectAck), up(kEnquiry),
                  down(kStatus, 30, 10), up(kDisconnect, 16), down(kRelease),
                  up(kReleaseComplete)}},
        Outgoing{"Busy",
                 "30",
                 Dial::EnBloc,
                 Clears::Nobody,
                 {L3_IND_CALL_PROC, L3_IND_DISCONNECT, L3_IND_RELEASE_CONF},
                 {up(kSetup), down(kProceeding), down(kDisconnect, 17), up(kRelease),
                  down(kReleaseComplete)}},
        Outgoing{"NoAnswer",
                 "31",
                 Dial::EnBloc,
                 Clears::Nobody,
                 {L3_IND_CALL_PROC, L3_IND_ALERT, L3_IND_DISCONNECT, L3_IND_RELEASE_CONF},
                 {up(kSetup), down(kProceeding), down(kAlerting), down(kDisconnect, 19),
                  up(kRelease), down(kReleaseComplete)}},
        Outgoing{"Rejected",
                 "32",
                 Dial::EnBloc,
                 Clears::Nobody,
                 {L3_IND_CALL_PROC, L3_IND_DISCONNECT, L3_IND_RELEASE_CONF},
                 {up(kSetup), down(kProceeding), down(kDisconnect, 21), up(kRelease),
                  down(kReleaseComplete)}},
        Outgoing{"UnallocatedNumber",
                 "99",
                 Dial::EnBloc,
                 Clears::Nobody,
                 {L3_IND_REJECT},
                 {up(kSetup), down(kReleaseComplete, 1)}}),
    case_name<Outgoing>);

// ---- incoming calls on the bus, 12 listening too

enum class Answer : u8 { Connect, Reject, Nothing };

struct Incoming {
    const char* name;
    Answer answer;
    Clears clears;
    std::vector<u16> indications;
    std::vector<Seen> wire;
};

class IncomingCalls : public CallsOnTheExchange, public ::testing::WithParamInterface<Incoming> {};

// The call alerts first in every row, then is answered, refused or left ringing, and only after
// that does the clearing step run. A refusal therefore goes out as a DISCONNECT of an alerting
// call, not as an answer to the SETUP.
TEST_P(IncomingCalls, RunAsOnTheWire) {
    const Incoming& c = GetParam();
    build();
    cst* call = call_from_21();
    ASSERT_NE(call, nullptr);
    request(call, L3_REQUEST_ALERTING);
    run_ms(200);
    if (c.answer == Answer::Connect) {
        request(call, L3_REQUEST_SETUP_RESPONSE);
        run_ms(500);
        ASSERT_EQ(call->l3.call_state, 10);
        enquire(call);
    } else if (c.answer == Answer::Reject) {
        // The cause has to be in the record before the clearing request, since layer 3 takes it
        // from there: 21 here becomes up(kDisconnect, 21) in the refused row.
        call->plci_part.clearing_cause = 21;
        request(call, L3_REQUEST_CLEARING);
        run_ms(500);
    }
    if (c.clears == Clears::Adapter) {
        request(call, L3_REQUEST_CLEARING);
    } else if (c.clears == Clears::Callee) {
        // The caller hangs up.
        t21_->disconnect(1, false, 16);
    }
    // The exchange holds the call reference of a bus offer for T312.
    run_ms(7000);
    // The other terminal of the bus saw the offer and kept silent.
    EXPECT_NE(t12_->find(orva::models::q931::Message::Setup), nullptr);
    expect_call(call, c.indications, c.wire);
}

// In the refused row the two causes differ because each side gives its own: the adapter's
// DISCONNECT carries 21, the exchange's RELEASE 16. Both unanswered rows end with L3_IND_RELEASE,
// whichever side began the clearing.
INSTANTIATE_TEST_SUITE_P(
    Calls, IncomingCalls,
    ::testing::Values(
        Incoming{"AnsweredClearedByTheAdapter",
                 Answer::Connect,
                 Clears::Adapter,
                 {L3_IND_SETUP, L3_IND_CONNECT_ACK, L3_IND_RELEASE},
                 {down(kSetup), up(kAlerting), up(kConnect), down(kConnectAck), up(kEnquiry),
                  down(kStatus, 30, 10), up(kDisconnect, 16), down(kRelease),
                  up(kReleaseComplete)}},
        Incoming{"AnsweredClearedByTheCaller",
                 Answer::Connect,
                 Clears::Callee,
                 {L3_IND_SETUP, L3_IND_CONNECT_ACK, L3_IND_DISCONNECT, L3_IND_RELEASE_CONF},
                 {down(kSetup), up(kAlerting), up(kConnect), down(kConnectAck), up(kEnquiry),
                  down(kStatus, 30, 10), down(kDisconnect, 16), up(kRelease),
                  down(kReleaseComplete)}},
        // The network clears an offer to a bus with RELEASE.
        Incoming{"CallerGivesUpWhileAlerting",
                 Answer::Nothing,
                 Clears::Callee,
                 {L3_IND_SETUP, L3_IND_RELEASE},
                 {down(kSetup), up(kAlerting), down(kRelease, 16), up(kReleaseComplete)}},
        Incoming{"RefusedWhileAlerting",
                 Answer::Reject,
                 Clears::Nobody,
                 {L3_IND_SETUP, L3_IND_RELEASE},
                 {down(kSetup), up(kAlerting), up(kDisconnect, 21), down(kRelease, 16),
                  up(kReleaseComplete)}}),
    case_name<Incoming>);

} // namespace
} // namespace isdnorva::testing
