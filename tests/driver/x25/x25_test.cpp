// The X.25 task against a scripted DCE (x25_rig.h): the packet state
// machine cell by cell, the call set-up with its NCPI and facilities, the
// timers T20 to T23 in virtual time, data with the window and the M bit,
// interrupts, resets and clearing from either side, restarts and link loss.
#include "x25_rig.h"

#include "log_records.h"

#include <algorithm>

namespace isdnorva::testing {
namespace {

using Bytes = std::vector<u8>;

// ---------------------------------------------------------------- the state table

// A received packet of each event the state machine takes from the line.
struct Received {
    u8 event;
    Bytes packet;
};
const Received kReceived[] = {
    {X25_EV_SHORT, {0x10, 0x01}},
    {X25_EV_TOO_SHORT, {0x10}},
    {X25_EV_UNKNOWN, {0x10, 0x01, 0x09}}, // REJ
    {X25_EV_INCOMING_CALL, {0x10, 0x01, 0x0B, 0x00, 0x00}},
    {X25_EV_CALL_CONNECTED, {0x10, 0x01, 0x0F}},
    {X25_EV_RESET_INDI, {0x10, 0x01, 0x1B, 0x00, 0x00}},
    {X25_EV_RESET_CONFM, {0x10, 0x01, 0x1F}},
    {X25_EV_CLEAR_INDI, {0x10, 0x01, 0x13, 0x00, 0x00}},
    {X25_EV_CLEAR_CONFM, {0x10, 0x01, 0x17}},
    {X25_EV_INT_INDI, {0x10, 0x01, 0x23, 0x55}},
    {X25_EV_INT_CONFM, {0x10, 0x01, 0x27}},
    {X25_EV_DATA_INDI, {0x10, 0x01, 0x00, 'a'}},
    {X25_EV_RR, {0x10, 0x01, 0x01}},
    {X25_EV_RNR, {0x10, 0x01, 0x05}},
};

// What a cell does: the packets sent, the messages to the application and
// the next state.
struct Cell {
    u8 state;
    std::vector<u8> events;
    std::vector<u8> sent;
    std::vector<u16> words;
    u8 next;
};
const std::vector<u8> kClear = {X25_CLEAR_REQUEST};
const std::vector<u16> kDisc = {CW_DISCONNECT_B3_IND};
const std::vector<u8> kClearConfirm = {X25_CLEAR_CONFIRMATION};
const Cell kCells[] = {
    {0, {0, 3, 11, 14, 15, 19, 21, 22, 24, 25, 26}, kClear, {}, 3},
    {0, {10}, {}, {CW_CONNECT_B3_IND}, 2},
    {0, {18}, kClearConfirm, {}, 0},
    {1, {11}, {}, {CW_CONNECT_B3_ACTIVE_IND}, 8},
    {1, {18}, kClearConfirm, kDisc, 0},
    {1, {0, 3, 14, 15, 19, 21, 22, 24, 25, 26}, kClear, kDisc, 3},
    {2, {18}, kClearConfirm, kDisc, 0},
    {2, {0, 3, 10, 11, 14, 15, 19, 21, 22, 24, 25, 26}, kClear, kDisc, 3},
    {3, {18, 19}, {}, {}, 0},
    {4, {14}, {}, {CW_RESET_B3_IND}, 8},
    {4, {15}, {}, {CW_RESET_B3_CONF}, 8},
    {4, {18}, kClearConfirm, kDisc, 0},
    {4, {10, 11, 19}, kClear, kDisc, 3},
    {5, {18}, kClearConfirm, kDisc, 0},
    {5, {10, 11, 19}, kClear, kDisc, 3},
    {6, {14}, {}, {}, 5},
    {6, {18}, kClearConfirm, kDisc, 0},
    {6, {10, 11, 19}, kClear, kDisc, 3},
    {7, {14, 15}, {}, {}, 8},
    {7, {18}, kClearConfirm, kDisc, 0},
    {7, {10, 11, 19}, kClear, kDisc, 3},
    {8, {14}, {}, {CW_RESET_B3_IND}, 5},
    {8, {0, 3, 15, 22}, {}, {CW_RESET_B3_IND}, 6},
    {8, {18}, kClearConfirm, kDisc, 0},
    {8, {21}, {X25_INTERRUPT_CONFIRMATION}, {CW_DATA_B3_IND}, 8},
    {8, {24}, {X25_RR}, {CW_DATA_B3_IND}, 8},
    {8, {25, 26}, {}, {}, 8}, // a valid P(R), nothing waiting to be sent
    {8, {10, 11, 19}, kClear, kDisc, 3},
};

TEST_F(X25Rig, EveryStateAnswersEveryPacketAsItsTableSays) {
    for (u8 state = 0; state < X25_STATES; ++state) {
        for (const Received& received : kReceived) {
            SCOPED_TRACE("state " + std::to_string(state) + " event " +
                         std::to_string(received.event));
            const Cell* cell = nullptr;
            for (const Cell& c : kCells) {
                if (c.state == state &&
                    std::find(c.events.begin(), c.events.end(), received.event) != c.events.end()) {
                    cell = &c;
                }
            }
            enter(state);
            trace_states();
            peer(received.packet);
            // The driver log names the state and the event a cell leaves
            // alone, and the old and new state of a change; a packet too
            // short to name its channel never reaches the machine.
            const std::vector<std::string> texts = orva::test::queued_texts(capi->log, "X.25 B1");
            const std::string st = x25_state_name(state);
            if (cell == nullptr) {
                EXPECT_TRUE(types().empty());
                EXPECT_TRUE(words().empty());
                EXPECT_EQ(lcn().state, state);
                EXPECT_EQ(texts,
                          received.event == X25_EV_TOO_SHORT
                              ? std::vector<std::string>{}
                              : std::vector<std::string>{
                                    "X.25 B1: " + std::string(x25_event_name(received.event)) +
                                    " not handled in " + st});
            } else {
                EXPECT_EQ(types(), cell->sent);
                EXPECT_EQ(words(), cell->words);
                EXPECT_EQ(lcn().state, cell->next);
                if (cell->next != state) {
                    EXPECT_EQ(texts, std::vector<std::string>{"X.25 B1: " + st + " -> " +
                                                              x25_state_name(cell->next)});
                }
            }
            in_thread([&] { LogTerm(capi.get()); });
            leave();
        }
    }
}

// The packet link tells the driver log its changes of state and the events
// it leaves alone: a packet before the link is up, here.
TEST_F(X25Rig, ThePacketLinkTellsItsStatesAndWhatItLeavesAlone) {
    trace_states();
    peer({0x10, 0x01, 0x0F});
    connect();
    EXPECT_EQ(orva::test::queued_texts(capi->log, "X.25 link B1"),
              (std::vector<std::string>{
                  "X.25 link B1: PACKET not handled in DOWN",
                  "X.25 link B1: DOWN -> ESTABLISHING",
                  "X.25 link B1: ESTABLISHING -> RESTART_REQUEST_SENT",
                  "X.25 link B1: RESTART_REQUEST_SENT -> READY",
              }));
    EXPECT_EQ(orva::test::queued_texts(capi->log, "X.25 B1"),
              (std::vector<std::string>{"X.25 B1: READY -> CALL_REQUEST_SENT"}));
}

// A CLEAR INDICATION of 3 or 6 octets (no cause, or one octet past cause
// and diagnostic) is answered with a clearing of this side, in every state
// that takes a clearing from the peer.
TEST_F(X25Rig, AClearIndicationOfThreeOrSixOctetsIsClearedAgain) {
    for (const u8 state : {1, 2, 4, 5, 6, 7, 8}) {
        for (const Bytes& packet :
             {Bytes{0x10, 0x01, 0x13}, Bytes{0x10, 0x01, 0x13, 0x00, 0x00, 0x00}}) {
            SCOPED_TRACE("state " + std::to_string(state) + ", " + std::to_string(packet.size()) +
                         " octets");
            enter(state);
            peer(packet);
            EXPECT_EQ(types(), kClear);
            EXPECT_EQ(words(), kDisc);
            EXPECT_EQ(lcn().state, X25_ST_CLEAR_SENT);
            leave();
        }
    }
}

TEST_F(X25Rig, PacketEventsFollowTheTypeOctetAndRefuseShortHeaders) {
    struct Case {
        Bytes packet;
        u16 modulo;
        bool from_application;
        u8 event;
        u8 pr;
        u8 ps;
    };
    const Case cases[] = {
        {{0x10, 1, 0xA6, 'x'}, 8, false, X25_EV_DATA_INDI, 5, 3},
        {{0x20, 1, 0x0A, 0x0E}, 128, false, X25_EV_DATA_INDI, 7, 5},
        {{0x20, 1, 0x0A}, 128, false, X25_EV_UNKNOWN, 0, 0}, // no P(R) octet
        {{0x10, 1, 0x61}, 8, false, X25_EV_RR, 3, 0},
        {{0x10, 1, 0x45}, 8, false, X25_EV_RNR, 2, 0},
        {{0x20, 1, 0x01, 0x64}, 128, false, X25_EV_RR, 50, 0},
        {{0x20, 1, 0x01}, 128, false, X25_EV_UNKNOWN, 0, 0},
        {{0x20, 1, 0x21, 0x02}, 128, false, X25_EV_UNKNOWN, 0, 0},
        {{0x10, 1, 0x0B}, 8, true, X25_EV_CALL_RQ, 0, 0},
        {{0x10, 1, 0x13}, 8, true, X25_EV_CLEAR_RQ, 0, 0},
        {{0x10, 1, 0x23}, 8, true, X25_EV_INT_RQ, 0, 0},
        {{0x10, 1, 0x27}, 8, true, X25_EV_INT_CONFM, 0, 0},
        {{0x10, 1, 0x01}, 8, true, X25_EV_UNKNOWN, 0, 0},
        {{0x10, 1, 0xF1}, 8, false, X25_EV_UNKNOWN, 0, 0},
    };
    for (const Case& c : cases) {
        u8 pr = 0;
        u8 ps = 0;
        EXPECT_EQ(x25_packet_event(c.packet.data(), static_cast<u16>(c.packet.size()), c.modulo,
                                   c.from_application, &pr, &ps),
                  c.event);
        EXPECT_EQ(pr, c.pr);
        EXPECT_EQ(ps, c.ps);
    }
}

TEST_F(X25Rig, TheWindowCountsOneMoreAcrossTheWrap) {
    x25_lcn l{};
    l.lower_edge = 6;
    l.vs = 1;
    l.window_size = 4;
    EXPECT_FALSE(x25_window_open(&l, 8));
    l.window_size = 5;
    EXPECT_TRUE(x25_window_open(&l, 8));
    l.window_size = 0;
    l.vs = 6;
    EXPECT_FALSE(x25_window_open(&l, 8));
    // P(R) between the lower edge and V(S), both included, across the wrap.
    l.lower_edge = 6;
    l.vs = 1;
    for (u8 pr = 0; pr < 8; ++pr) {
        EXPECT_EQ(x25_in_window(&l, pr, 8), pr == 6 || pr == 7 || pr == 0 || pr == 1) << int{pr};
    }
    EXPECT_FALSE(x25_in_window(&l, 9, 8));
}

// ---------------------------------------------------------------- call set-up

TEST_F(X25Rig, ConnectB3ReqIsACallRequestWithTheNcpiAndItsFacilities) {
    // Calling 2 digits, called 3: "12" "345" in 3 octets, facilities
    // packet size 256 and window 2.
    const Bytes call_request = connect(
        {0x00, 0x00, 0x00, 0x23, 0x12, 0x34, 0x50, 0x06, 0x42, 0x08, 0x08, 0x43, 0x02, 0x02});
    EXPECT_EQ(call_request, (Bytes{0x10, 0x01, 0x0B, 0x23, 0x12, 0x34, 0x50, 0x06, 0x42, 0x08, 0x08,
                                   0x43, 0x02, 0x02}));
    EXPECT_EQ(lcn().packet_size, 256);
    EXPECT_EQ(lcn().window_size, 2);
    EXPECT_EQ(lcn().state, X25_ST_CALL_SENT);
    // CALL CONNECTED brings CONNECT_B3_ACTIVE_IND with its contents.
    up.clear();
    peer({0x10, 0x01, 0x0F, 0x00, 0x00});
    ASSERT_EQ(words(), (std::vector<u16>{CW_CONNECT_B3_ACTIVE_IND}));
    EXPECT_EQ(up[0].ncpi(), (Bytes{0x00, 0x00, 0x01, 0x00, 0x00}));
}

// An X.25 call whose B protocol gives no B3 configuration runs modulo 8
// with the window 2 that its B3 defaults give, where no window facility
// says otherwise.
TEST_F(X25Rig, ACallWithoutB3ConfigurationTakesTheDefaultModuloAndWindow) {
    in_thread([&] {
        const Bytes b_protocol = {9, 0, 0, 0, 0, 2, 0, 0, 0, 0};
        EXPECT_EQ(get_B_protocol(&record(), b_protocol.data()), 0);
    });
    EXPECT_EQ(record().plci_part.b3_config[6], 8);
    EXPECT_EQ(record().plci_part.b3_config[7], 2);
    const Bytes call_request = connect();
    ASSERT_FALSE(call_request.empty());
    EXPECT_EQ(call_request[0], 0x10);
    EXPECT_EQ(lcn().window_size, 2);
}

TEST_F(X25Rig, CallConnectedProposingALargerPacketSizeClears) {
    connect({0x00, 0x00, 0x00, 0x00, 0x03, 0x42, 0x07, 0x07});
    EXPECT_EQ(lcn().packet_size, 128);
    up.clear();
    peer({0x10, 0x01, 0x0F, 0x00, 0x03, 0x42, 0x08, 0x08});
    EXPECT_EQ(types(), kClear);
    EXPECT_EQ(words(), kDisc);
    EXPECT_EQ(lcn().state, X25_ST_CLEAR_SENT);
}

TEST_F(X25Rig, IncomingCallIsOfferedWithItsContentsAndAcceptedByConnectB3Resp) {
    link_event(DL_ESTABLISH_IND);
    EXPECT_EQ(context->x25_links[kChannel].state, X25_LINK_WAITING);
    // The D bit asked for, calling 1 digit, called 1, window 3.
    peer({0x50, 0x05, 0x0B, 0x11, 0x91, 0x03, 0x43, 0x03, 0x03, 0xC0});
    EXPECT_EQ(context->x25_links[kChannel].state, X25_LINK_READY);
    ASSERT_EQ(words(), (std::vector<u16>{CW_CONNECT_B3_IND}));
    EXPECT_EQ(up[0].ncpi(), (Bytes{0x01, 0x00, 0x05, 0x11, 0x91, 0x03, 0x43, 0x03, 0x03, 0xC0}));
    EXPECT_EQ(lcn().window_size, 3);
    up.clear();
    put(message(CW_CONNECT_B3_RESP, 2, kNcci, {0, 0, 0}));
    const std::vector<Bytes> sent = packets();
    ASSERT_EQ(sent.size(), 1u);
    // CALL ACCEPTED on the incoming call's channel, with the D bit; the
    // response gave no NCPI, so the call's own contents do not come back.
    EXPECT_EQ(sent[0], (Bytes{0x50, 0x05, 0x0F}));
    EXPECT_EQ(words(), (std::vector<u16>{CW_CONNECT_B3_ACTIVE_IND}));
    EXPECT_EQ(lcn().state, X25_ST_DATA);
}

// Contents longer than an NCPI holds are cut at the NCPI's size.
TEST_F(X25Rig, ContentsLongerThanTheNcpiAreCutToIt) {
    link_event(DL_ESTABLISH_IND);
    Bytes call = {0x10, 0x01, 0x0B, 0x00, 0x00};
    for (std::size_t i = 0; i < 300; ++i) {
        call.push_back(static_cast<u8>(i));
    }
    peer(call);
    ASSERT_EQ(words(), (std::vector<u16>{CW_CONNECT_B3_IND}));
    const Bytes ncpi = up[0].ncpi();
    ASSERT_EQ(ncpi.size(), NCPI_MAX);
    EXPECT_EQ(Bytes(ncpi.begin() + 3, ncpi.end()),
              Bytes(call.begin() + 3, call.begin() + NCPI_MAX));
}

TEST_F(X25Rig, IncomingCallsWithUnacceptableValuesOrLengthsAreRefused) {
    struct Case {
        const char* name;
        Bytes packet;
    };
    const Case cases[] = {
        {"window0", {0x10, 1, 0x0B, 0x00, 0x03, 0x43, 0x00, 0x00}},
        {"packetsize12", {0x10, 1, 0x0B, 0x00, 0x03, 0x42, 0x0C, 0x0C}},
        {"packetsLongerThanAnIFrame", {0x10, 1, 0x0B, 0x00, 0x03, 0x42, 0x09, 0x09}},
        {"windowAsLargeAsModulo", {0x10, 1, 0x0B, 0x00, 0x03, 0x43, 0x08, 0x08}},
        {"facilityPastThePacket", {0x10, 1, 0x0B, 0x00, 0x09, 0x43, 0x02, 0x02}},
        {"parameterPastTheBlock", {0x10, 1, 0x0B, 0x00, 0x02, 0x43, 0x02}},
        {"addressesPastThePacket", {0x10, 1, 0x0B, 0x99, 0x12, 0x34}},
        {"tooShort", {0x10, 1, 0x0B, 0x00}},
        {"badMarker", {0x10, 1, 0x0B, 0x00, 0x02, 0x00, 0x01}},
        {"reverseCharging", {0x10, 1, 0x0B, 0x00, 0x02, 0x01, 0x40}},
        {"calledExtensionTooLong",
         {0x10, 1, 0x0B, 0x00, 0x0E, 0xC3, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in_thread([&] {
            NCCI_free_cst(context.get(), &record());
            context->x25_links[kChannel].state = X25_LINK_READY;
        });
        peer(c.packet);
        const std::vector<Bytes> sent = packets();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], (Bytes{0x10, 0x01, 0x13, 0x03, 0x00}));
        EXPECT_TRUE(words().empty());
        EXPECT_EQ(lcn().state, X25_ST_CLEAR_SENT);
        in_thread([&] {
            x25_release_B_chan_lcn(context.get(), &record());
            drain();
        });
    }
}

// ---------------------------------------------------------------- timers

TEST_F(X25Rig, TheStackRestartsAndGivesUpTheWaitAfterTheSecondT20) {
    put(message(CW_CONNECT_B3_REQ, 1, kPlci << 8 | 1, with_struct({0, 0, 0})));
    down.clear();
    link_event(DL_ESTABLISH_CONF);
    EXPECT_EQ(types(), (std::vector<u8>{X25_RESTART_REQUEST}));
    advance_ms(179999);
    EXPECT_TRUE(types().empty());
    advance_ms(1);
    EXPECT_EQ(types(), (std::vector<u8>{X25_RESTART_REQUEST}));
    advance_ms(180000);
    // The held CONNECT_B3_REQ goes at last.
    EXPECT_EQ(types(), (std::vector<u8>{X25_CALL_REQUEST}));
    EXPECT_EQ(context->x25_links[kChannel].state, X25_LINK_READY);
}

TEST_F(X25Rig, T21ClearsAndT23GivesUpTheClearingAfterOneRepetition) {
    connect();
    up.clear();
    advance_ms(199999);
    EXPECT_TRUE(types().empty());
    advance_ms(1);
    EXPECT_EQ(types(), kClear);
    EXPECT_EQ(words(), kDisc);
    EXPECT_EQ(up.at(0).u16_at(12), 0); // Reason
    advance_ms(180000);
    EXPECT_EQ(types(), kClear);
    EXPECT_EQ(lcn().state, X25_ST_CLEAR_SENT);
    advance_ms(180000);
    EXPECT_TRUE(types().empty());
    EXPECT_EQ(lcn().state, X25_ST_READY);
    advance_ms(600000);
    EXPECT_TRUE(types().empty());
}

TEST_F(X25Rig, DceTimersAreShorter) {
    call(3, 8);
    put(message(CW_CONNECT_B3_REQ, 1, kPlci << 8 | 1, with_struct({0, 0, 0})));
    link_event(DL_ESTABLISH_CONF);
    // A DCE sends no RESTART; it waits for the peer's first packet.
    EXPECT_TRUE(packets().empty());
    peer({0x10, 0x00, 0xFB, 0x00, 0x00});
    EXPECT_EQ(types(), (std::vector<u8>{X25_RESTART_CONFIRMATION, X25_CALL_REQUEST}));
    advance_ms(179999);
    EXPECT_TRUE(types().empty());
    advance_ms(1);
    EXPECT_EQ(types(), kClear);
    advance_ms(60000);
    EXPECT_EQ(types(), kClear);
}

TEST(X25Timers, ADceWaitsAMinuteWhereADteWaitsThree) {
    struct Case {
        u16 b3;
        u8 type;
        u32 ms;
    };
    const Case cases[] = {
        {2, X25_CALL_REQUEST, 200000},
        {3, X25_CALL_REQUEST, 180000},
        {2, X25_RESET_REQUEST, 180000},
        {3, X25_RESET_REQUEST, 60000},
        {2, X25_CLEAR_REQUEST, 180000},
        {3, X25_CLEAR_REQUEST, 60000},
        {2, X25_RESTART_REQUEST, 180000},
        {3, X25_RESTART_REQUEST, 60000},
        {3, X25_DATA, 0},
        {3, X25_CALL_ACCEPTED, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(x25_timer_ms(c.b3, c.type), c.ms) << "B3 " << c.b3 << " packet " << int{c.type};
    }
}

TEST_F(X25Rig, T22RepeatsTheResetOnceThenClears) {
    connected();
    put(message(CW_RESET_B3_REQ, 4, kNcci, with_struct({0, 0, 0})));
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x10, 0x01, 0x1B, 0x00, 0x00}}));
    EXPECT_EQ(lcn().state, X25_ST_RESET_SENT);
    advance_ms(180000);
    EXPECT_EQ(types(), (std::vector<u8>{X25_RESET_REQUEST}));
    advance_ms(180000);
    EXPECT_EQ(types(), kClear);
    EXPECT_EQ(words(), kDisc);
}

TEST_F(X25Rig, NoCallTimerOutlivesItsChannel) {
    connect();
    up.clear();
    put(message(CW_DISCONNECT_B3_REQ, 5, kNcci));
    EXPECT_EQ(types(), kClear);
    peer({0x10, 0x01, 0x17});
    EXPECT_EQ(words(), (std::vector<u16>{CW_DISCONNECT_B3_CONF, CW_DISCONNECT_B3_IND}));
    put(message(CW_DISCONNECT_B3_RESP, 5, kNcci));
    EXPECT_EQ(record().ncci.state, NCCI_NONE);
    up.clear();
    advance_ms(400000);
    EXPECT_TRUE(types().empty());
    EXPECT_TRUE(words().empty());
}

// The application's DISCONNECT_B3_REQ clears the virtual call on the line,
// whether it is set up or still being set up, and the indication waits for
// the peer's confirmation; the clear carries cause 0, never an old NCPI.
TEST_F(X25Rig, DisconnectB3ReqClearsTheCallOnTheLine) {
    for (const bool set_up : {false, true}) {
        SCOPED_TRACE(set_up ? "data transfer" : "call request sent");
        call(2, 8);
        if (set_up) {
            connect();
            peer({0x10, 0x01, 0x0F, 0x44, 0x31, 0x20, 0x47, 0x11, 0x00});
            ASSERT_EQ(lcn().state, X25_ST_DATA);
        } else {
            connect({0, 0, 0, 0x04, 0x31, 0x20, 0x00});
        }
        up.clear();
        put(message(CW_DISCONNECT_B3_REQ, 5, kNcci));
        EXPECT_EQ(packets(), (std::vector<Bytes>{{0x10, 0x01, 0x13, 0x00, 0x00}}));
        EXPECT_EQ(lcn().state, X25_ST_CLEAR_SENT);
        EXPECT_EQ(words(), (std::vector<u16>{CW_DISCONNECT_B3_CONF}));
        up.clear();
        peer({0x10, 0x01, 0x17});
        EXPECT_EQ(words(), kDisc);
        EXPECT_EQ(lcn().state, X25_ST_READY);
        put(message(CW_DISCONNECT_B3_RESP, 5, kNcci));
        EXPECT_EQ(record().ncci.state, NCCI_NONE);
        in_thread([&] {
            x25_release_B_chan_plink(context.get(), &record());
            drain();
        });
        up.clear();
        down.clear();
    }
}

// A RESET REQUEST is header, cause and diagnostic: the NCPI's first two
// octets or zeros, never the contents of the packet the NCPI held before.
TEST_F(X25Rig, ResetRequestsCarryCauseAndDiagnosticOnly) {
    connect();
    peer({0x10, 0x01, 0x0F, 0x44, 0x31, 0x20, 0x47, 0x11, 0x00});
    ASSERT_EQ(lcn().state, X25_ST_DATA);
    struct Case {
        Bytes ncpi;
        Bytes sent;
    };
    const Case cases[] = {
        {{}, {0x10, 0x01, 0x1B, 0x00, 0x00}},
        {{0, 0, 1, 0x07, 0x12}, {0x10, 0x01, 0x1B, 0x07, 0x12}},
        {{0, 0, 1, 0x07}, {0x10, 0x01, 0x1B, 0x07, 0x00}},
        {{0, 0, 1, 0x07, 0x12, 0x55, 0x66}, {0x10, 0x01, 0x1B, 0x07, 0x12}},
        {{}, {0x10, 0x01, 0x1B, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        put(message(CW_RESET_B3_REQ, 4, kNcci, c.ncpi.empty() ? Bytes{0} : with_struct(c.ncpi)));
        EXPECT_EQ(packets(), (std::vector<Bytes>{c.sent}));
        ASSERT_EQ(lcn().state, X25_ST_RESET_SENT);
        peer({0x10, 0x01, 0x1F});
        ASSERT_EQ(lcn().state, X25_ST_DATA);
        up.clear();
    }
}

// ---------------------------------------------------------------- data

// An RNR sent while the B channel's buffers are low is followed by an RR
// once they recover, so that the peer sends again.
TEST_F(X25Rig, AnRnrForLowBuffersIsFollowedByRrOnceTheyRecover) {
    connected();
    // The low-water mark above the pool's size keeps the pool low.
    const auto mark = context->pool_low_water[kChannel];
    const auto low = [&](bool on) {
        in_thread([&] {
            context->pool_low_water[kChannel] = on ? 0xFFFF : mark;
            context->pool_low[kChannel] = on ? 1 : 0;
        });
    };
    low(true);
    peer({0x10, 0x01, 0x00, 'a'});
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x10, 0x01, 0x25}}));
    for (const Up& u : take_up()) {
        if (u.word() == CW_DATA_B3_IND) {
            answer_data(u);
        }
    }
    advance_ms(X25_BUSY_RECHECK_MS);
    EXPECT_TRUE(packets().empty());
    low(false);
    advance_ms(X25_BUSY_RECHECK_MS);
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x10, 0x01, 0x21}}));
    advance_ms(10 * X25_BUSY_RECHECK_MS);
    EXPECT_TRUE(packets().empty());
    // Data arriving while busy is acknowledged by RNR again; once the
    // buffers recover the next packet's acknowledgement is an RR.
    low(true);
    peer({0x10, 0x01, 0x02, 'b'});
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x10, 0x01, 0x45}}));
    low(false);
    peer({0x10, 0x01, 0x04, 'c'});
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x10, 0x01, 0x61}}));
    advance_ms(10 * X25_BUSY_RECHECK_MS);
    EXPECT_TRUE(packets().empty());
    for (const Up& u : take_up()) {
        if (u.word() == CW_DATA_B3_IND) {
            answer_data(u);
        }
    }
}

TEST_F(X25Rig, DataWaitsForTheWindowAndGoesWithRr) {
    connected();
    const Bytes a = {'a'}, b = {'b'}, c = {'c'};
    send_data(a, 0, 1);
    send_data(b, 0, 2);
    send_data(c, 0, 3);
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x10, 0x01, 0x00, 'a'}, {0x10, 0x01, 0x02, 'b'}}));
    peer({0x10, 0x01, 0x21}); // RR P(R) 1
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x10, 0x01, 0x04, 'c'}}));
    // Every DATA_B3_REQ is confirmed with its handle once sent.
    std::vector<u16> handles;
    for (const Up& u : up) {
        if (u.word() == CW_DATA_B3_CONF) {
            handles.push_back(u.u16_at(12));
            EXPECT_EQ(u.u16_at(14), 0);
        }
    }
    EXPECT_EQ(handles, (std::vector<u16>{1, 2, 3}));
    // An RNR stops the sending, an RR with an invalid P(R) resets.
    peer({0x10, 0x01, 0x65}); // RNR P(R) 3
    send_data(a, 0, 4);
    EXPECT_TRUE(packets().empty());
    up.clear();
    peer({0x10, 0x01, 0xE1}); // RR P(R) 7
    EXPECT_EQ(words(), (std::vector<u16>{CW_RESET_B3_IND}));
    EXPECT_EQ(lcn().state, X25_ST_RESET_BY_ERROR);
}

TEST_F(X25Rig, LongDataIsCutIntoPacketsWithTheMBit) {
    connected();
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<u8>(i * 7);
    }
    send_data(data, 0x0002, 9); // more data follows
    std::vector<Bytes> sent = packets();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 3), (Bytes{0x10, 0x01, 0x10}));
    EXPECT_EQ(Bytes(sent[1].begin(), sent[1].begin() + 3), (Bytes{0x10, 0x01, 0x12}));
    peer({0x10, 0x01, 0x41}); // RR P(R) 2
    const std::vector<Bytes> last = packets();
    ASSERT_EQ(last.size(), 1u);
    // The last, not full, keeps M off.
    EXPECT_EQ(Bytes(last[0].begin(), last[0].begin() + 3), (Bytes{0x10, 0x01, 0x04}));
    sent.push_back(last[0]);
    Bytes joined;
    for (const Bytes& p : sent) {
        joined.insert(joined.end(), p.begin() + 3, p.end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(sent[0].size(), 3u + 128);
    // The application's buffer is confirmed once, with the last packet.
    EXPECT_EQ(std::count_if(up.begin(), up.end(),
                            [](const Up& u) { return u.word() == CW_DATA_B3_CONF; }),
              1);
}

// A block waits whole in the send queue: each packet is cut as the window
// opens, and one that finds pool 0 empty waits for a buffer, with nothing
// refused or lost.
TEST_F(X25Rig, LongDataIsCutAsTheWindowOpensAndWaitsForABuffer) {
    connected();
    const Bytes data(400, 0x5A);
    std::vector<KS_buffer*> taken;
    in_thread([&] {
        while (KS_buffer* buffer = allocate_buffer(context.get(), POOL_D)) {
            taken.push_back(buffer);
        }
    });
    send_data(data, 0, 9);
    advance_ms(100);
    EXPECT_TRUE(packets().empty());
    EXPECT_TRUE(up.empty());
    in_thread([&] {
        for (KS_buffer* buffer : taken) {
            deallocate_buffer(context.get(), buffer);
        }
    });
    advance_ms(X25_BUFFER_RECHECK_MS);
    std::vector<Bytes> sent = packets();
    ASSERT_EQ(sent.size(), 2u); // the window of two
    peer({0x10, 0x01, 0x41});   // RR P(R) 2
    std::vector<Bytes> rest = packets();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(Bytes(rest[1].begin(), rest[1].begin() + 3), (Bytes{0x10, 0x01, 0x06}));
    sent.insert(sent.end(), rest.begin(), rest.end());
    Bytes joined;
    for (const Bytes& p : sent) {
        joined.insert(joined.end(), p.begin() + 3, p.end());
    }
    EXPECT_EQ(joined, data);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].word(), CW_DATA_B3_CONF);
    EXPECT_EQ(up[0].u16_at(12), 9);
    EXPECT_EQ(up[0].u16_at(14), 0);
    EXPECT_EQ(lcn().vs, 4);
}

TEST_F(X25Rig, ReceivedDataGoesUpWithItsBitsAndIsAcknowledged) {
    connected();
    peer({0xC0 | 0x10, 0x01, 0x10, 'x', 'y'}); // Q, D, M, P(S) 0
    ASSERT_EQ(words(), (std::vector<u16>{CW_DATA_B3_IND}));
    EXPECT_EQ(up[0].data, (Bytes{'x', 'y'}));
    EXPECT_EQ(up[0].u16_at(20), 0x0007);
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x10, 0x01, 0x21}}));
    answer_data(up[0]);
    up.clear();
    // Longer than the packet size: reset.
    Bytes big = {0x10, 0x01, 0x22};
    big.resize(3 + 129, 'z');
    peer(big);
    EXPECT_EQ(words(), (std::vector<u16>{CW_RESET_B3_IND}));
}

TEST_F(X25Rig, AResetAfterABadPsRestartsTheNumbersAndKeepsUnsentData) {
    connected();
    peer({0x10, 0x01, 0x02, 'x'}); // P(S) 1, V(R) 0
    EXPECT_EQ(words(), (std::vector<u16>{CW_RESET_B3_IND}));
    EXPECT_EQ(lcn().state, X25_ST_RESET_BY_ERROR);
    // Data of the application during the reset waits.
    const Bytes a = {'a'};
    send_data(a, 0, 1);
    EXPECT_TRUE(packets().empty());
    put(message(CW_RESET_B3_RESP, 3, kNcci));
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x10, 0x01, 0x1B, 0x00, 0x00}}));
    EXPECT_EQ(lcn().state, X25_ST_RESET_AFTER_ERROR);
    peer({0x10, 0x01, 0x1F});
    EXPECT_EQ(lcn().state, X25_ST_DATA);
    // All numbers from 0 again; the waiting data goes.
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x10, 0x01, 0x00, 'a'}}));
    EXPECT_EQ(lcn().vs, 1);
    EXPECT_EQ(lcn().vr, 0);
}

TEST_F(X25Rig, APeersResetIsIndicatedAndConfirmedAfterTheResponse) {
    connected();
    peer({0x10, 0x01, 0x1B, 0x00, 0x00, 0x00}); // 6 octets
    EXPECT_EQ(words(), (std::vector<u16>{CW_RESET_B3_IND}));
    EXPECT_EQ(lcn().state, X25_ST_RESET_BY_ERROR);
    peer({0x10, 0x01, 0x1B, 0x07, 0x00});
    EXPECT_EQ(lcn().state, X25_ST_RESET_BY_PEER);
    put(message(CW_RESET_B3_RESP, 3, kNcci));
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x10, 0x01, 0x1F}}));
    EXPECT_EQ(lcn().state, X25_ST_DATA);
}

TEST_F(X25Rig, InterruptsBothWays) {
    connected();
    const Bytes urgent = {'!'};
    send_data(urgent, 0x0008, 1);
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x10, 0x01, 0x23, '!'}}));
    up.clear();
    send_data(urgent, 0x0008, 2); // one outstanding: refused, not sent
    EXPECT_TRUE(packets().empty());
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].word(), CW_DATA_B3_CONF);
    EXPECT_EQ(up[0].u16_at(12), 2);
    EXPECT_EQ(up[0].u16_at(14), INFO_NOT_IN_STATE);
    peer({0x10, 0x01, 0x27});
    EXPECT_EQ(lcn().interrupt_outstanding, 0);
    up.clear();
    peer({0x10, 0x01, 0x23, 0x42});
    ASSERT_EQ(words(), (std::vector<u16>{CW_DATA_B3_IND}));
    EXPECT_EQ(up[0].data, (Bytes{0x42}));
    EXPECT_EQ(up[0].u16_at(20), 0x0008);
    EXPECT_EQ(types(), (std::vector<u8>{X25_INTERRUPT_CONFIRMATION}));
    answer_data(up[0]);
    up.clear();
    Bytes long_interrupt = {0x10, 0x01, 0x23};
    long_interrupt.resize(3 + 33, 1);
    peer(long_interrupt);
    EXPECT_EQ(words(), (std::vector<u16>{CW_RESET_B3_IND}));
}

TEST_F(X25Rig, Modulo128NumbersInTheFourthOctet) {
    call(2, 128, 5);
    connect();
    peer({0x20, 0x01, 0x0F});
    ASSERT_EQ(lcn().state, X25_ST_DATA);
    EXPECT_EQ(lcn().window_size, 5);
    const Bytes a = {'a'};
    send_data(a);
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x20, 0x01, 0x00, 0x00, 'a'}}));
    up.clear();
    peer({0x20, 0x01, 0x00, 0x02, 'b'}); // P(S) 0, P(R) 1
    EXPECT_EQ(words(), (std::vector<u16>{CW_DATA_B3_IND}));
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x20, 0x01, 0x01, 0x02}}));
    // A modulo-8 packet on this call is dropped.
    up.clear();
    peer({0x10, 0x01, 0x02, 'c'});
    EXPECT_TRUE(words().empty());
    EXPECT_TRUE(packets().empty());
}

// ---------------------------------------------------------------- clearing, restart, link

TEST_F(X25Rig, APeersClearIsConfirmedAndIndicatedWithItsCause) {
    connected();
    peer({0x10, 0x01, 0x13, 0x05, 0x2A});
    EXPECT_EQ(types(), kClearConfirm);
    ASSERT_EQ(words(), kDisc);
    EXPECT_EQ(up[0].u16_at(12), 0);
    EXPECT_EQ(up[0].ncpi(2), (Bytes{0x00, 0x00, 0x01, 0x05, 0x2A}));
}

TEST_F(X25Rig, ARejectedCallIsClearedAndEndsWithTheConfirmation) {
    link_event(DL_ESTABLISH_IND);
    peer({0x10, 0x01, 0x0B, 0x00, 0x00});
    up.clear();
    put(message(CW_CONNECT_B3_RESP, 2, kNcci, {0x02, 0x00, 0x05, 0x00, 0x00, 0x01, 0x09, 0x00}));
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x10, 0x01, 0x13, 0x09, 0x00}}));
    EXPECT_TRUE(words().empty());
    peer({0x10, 0x01, 0x17});
    EXPECT_EQ(words(), kDisc);
    EXPECT_EQ(lcn().state, X25_ST_READY);
}

TEST_F(X25Rig, ARestartFromTheNetworkEndsTheCallAndIsConfirmed) {
    connected();
    peer({0x10, 0x00, 0xFB, 0x07, 0x00});
    EXPECT_EQ(types(), (std::vector<u8>{X25_RESTART_CONFIRMATION}));
    ASSERT_EQ(words(), kDisc);
    EXPECT_EQ(up[0].u16_at(12), X25_REASON_RESTART);
    EXPECT_EQ(lcn().state, X25_ST_READY);
}

TEST_F(X25Rig, LinkLossEndsTheConnectionWhereverTheLinkWas) {
    struct Case {
        const char* name;
        int steps; // how far the set-up went
        u16 b3 = 2;
    };
    // A DCE waits for the peer's restart or first packet instead.
    for (const Case& c : {Case{"establishing", 0}, Case{"restarting", 1}, Case{"ready", 2},
                          Case{"waiting", 1, 3}}) {
        SCOPED_TRACE(c.name);
        // The connection's end cleared the call before: a new one.
        call(c.b3, 8);
        put(message(CW_CONNECT_B3_REQ, 1, kPlci << 8 | 1, with_struct({0, 0, 0})));
        if (c.steps >= 1) {
            link_event(DL_ESTABLISH_CONF);
        }
        if (c.steps >= 2) {
            peer({0x10, 0x00, 0xFF});
        }
        up.clear();
        link_event(DL_RELEASE_IND);
        ASSERT_EQ(words(), kDisc);
        EXPECT_EQ(up[0].u16_at(12), X25_REASON_LINK_LOST);
        EXPECT_EQ(context->x25_links[kChannel].state, X25_LINK_DOWN);
        up.clear();
        down.clear();
        put(message(CW_DISCONNECT_B3_RESP, 1, kNcci));
    }
}

TEST_F(X25Rig, WithoutAPacketLayerDataPassesThrough) {
    call(1, 8);
    put(message(CW_CONNECT_B3_REQ, 1, kPlci << 8 | 1));
    EXPECT_EQ(down.at(0).event, DL_ESTABLISH_REQ);
    down.clear();
    link_event(DL_ESTABLISH_CONF);
    EXPECT_EQ(words(), (std::vector<u16>{CW_CONNECT_B3_CONF, CW_CONNECT_B3_ACTIVE_IND}));
    up.clear();
    // T.90: the network-layer header carries M and Q.
    const Bytes data = {'h', 'i'};
    send_data(data, 0x0002);
    EXPECT_EQ(packets(), (std::vector<Bytes>{{0x01, 0x80, 'h', 'i'}}));
    peer({0x01, 0x40, 'o', 'k'});
    const std::vector<Up> got = take_up();
    const auto ind = std::find_if(got.begin(), got.end(),
                                  [](const Up& u) { return u.word() == CW_DATA_B3_IND; });
    ASSERT_NE(ind, got.end());
    EXPECT_EQ(ind->data, (Bytes{'o', 'k'}));
    EXPECT_EQ(ind->u16_at(20), 0x0001);
    answer_data(*ind);
    // No reset without a packet layer: RESET_B3_REQ is refused.
    up.clear();
    put(message(CW_RESET_B3_REQ, 6, kNcci, {0}));
    ASSERT_EQ(words(), (std::vector<u16>{CW_RESET_B3_CONF}));
    EXPECT_EQ(up[0].u16_at(6), 6);
    EXPECT_EQ(up[0].u16_at(12), INFO_RESET_UNSUPPORTED);
    EXPECT_TRUE(packets().empty());
}

// DISCONNECT_RESP of a call whose B3 ran in this task, whatever its B2
// (X.75, SDLC, LAPD), takes the channel's packet link down with it, so
// that the next call on the channel sets its own link up.
// The end of a call takes its packet link down; a call that no
// application took, or one of the analog port's client, has none to take
// down (their B protocol is the default of zeros) and asks LAPD for
// nothing.
TEST_F(X25Rig, TheEndOfTheCallTakesItsPacketLinkDown) {
    struct Case {
        u16 b2;
        u16 appl_id;
        bool released;
    };
    const u16 kPots = kAppl + 1;
    for (const Case c : {Case{0, kAppl, true}, Case{2, kAppl, true}, Case{3, kAppl, true},
                         Case{0, 0, false}, Case{0, kPots, false}}) {
        SCOPED_TRACE("B2 " + std::to_string(c.b2) + " ApplID " + std::to_string(c.appl_id));
        call(0, 8);
        record().plci_part.b2_protocol = c.b2;
        if (c.released) {
            put(message(CW_CONNECT_B3_REQ, 1, kPlci << 8 | 1));
            link_event(DL_ESTABLISH_CONF);
            ASSERT_EQ(context->x25_links[kChannel].state, X25_LINK_READY);
        }
        in_thread([&] {
            record().appl_id = c.appl_id;
            context->pots_appl_id = kPots;
            card->info = 1u << 8; // the first analog port
        });
        down.clear();
        record().plci_part.plci_state = PLCI_DISC_IND_SENT;
        put(message(CW_DISCONNECT_RESP, 2, kPlci << 8 | 1));
        EXPECT_EQ(context->x25_links[kChannel].state, X25_LINK_DOWN);
        const bool asked = std::any_of(down.begin(), down.end(),
                                       [](const Down& d) { return d.event == DL_RELEASE_REQ; });
        EXPECT_EQ(asked, c.released);
        // The record's end arms the D channel's idle release; it is not
        // this test's.
        in_thread([&] {
            stop_timer(context.get(), context->idle_release_timer);
            context->idle_release_timer = nullptr;
        });
    }
}

} // namespace
} // namespace isdnorva::testing
