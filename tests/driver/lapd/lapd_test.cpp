// LAPD of the D channel against a scripted network: establishment with
// layer-1 gating, the frames it refuses, window and sequence numbers,
// retransmission and enquiry, own busy.
#include "b_channel_call.h"
#include "lapd_rig.h"
#include "log_records.h"

namespace isdnorva::testing {
namespace {

using Frames = std::vector<Octets>;

// Frames from the network to TEI 64 (network commands carry C/R 1).
const Octets kUaF1 = {0x00, 0x81, 0x73};
const Octets kSabme = {0x00, 0x81, 0x7F};

Octets i_frame(u8 ns, u8 nr, u8 p) {
    return {0x02, 0x81, static_cast<u8>(ns << 1), static_cast<u8>(nr << 1 | p), 0x08, 0x01};
}
Octets rr_response(u8 nr, u8 f) {
    return {0x00, 0x81, 0x01, static_cast<u8>(nr << 1 | f)};
}

class LapdTest : public LapdRig {
  protected:
    // Takes a pool's buffers until `left` are free, and gives them back.
    std::vector<KS_buffer*> hold_pool(unsigned pool, unsigned left) {
        std::vector<KS_buffer*> held;
        in_thread([&] {
            while (context->pool_free[pool] > left) {
                held.push_back(allocate_buffer(context.get(), pool));
            }
        });
        return held;
    }
    void release(const std::vector<KS_buffer*>& held) {
        in_thread([&] {
            for (KS_buffer* buffer : held) {
                deallocate_buffer(context.get(), buffer);
            }
        });
    }
    // A data link on B1 for a call of the B2 protocol and modulus, the
    // channel active; and the same let go again.
    cct* b_channel_link(u16 b2, u8 modulo, KS_address address) {
        cct* link = nullptr;
        in_thread([&] {
            cst& call = b_channel_call(context.get(), 1, b2);
            call.plci_part.b2_modulo = modulo;
            context->chan_block[1].active = 1;
            link = l2p_make_cct(context.get(), address_value(address));
        });
        return link;
    }
    void release_b_channel_link(cct* link) {
        in_thread([&] {
            l2p_release_link(context.get(), link);
            context->chan_block[1].active = 0;
            context->chan_tab[1].call = nullptr;
            context->chan_tab[1].state = CHAN_FREE;
            context->cst[0].plci_part.plci_state = 0;
        });
    }
};

TEST_F(LapdTest, EstablishmentWaitsForLayer1ThenAsksForATeiAndSendsSabme) {
    boot();
    request(DL_ESTABLISH_REQ, 0, TEI_GROUP);
    EXPECT_EQ(lapd_record.activation_asks, 1);
    EXPECT_TRUE(take_sent().empty());

    layer1(true);
    Frames sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    // Identity request: SAPI 63, TEI 127, UI, entity 0x0F, Ri, type 1, Ai 127.
    EXPECT_EQ(Octets(sent[0].begin(), sent[0].begin() + 4), (Octets{0xFC, 0xFF, 0x03, 0x0F}));
    EXPECT_EQ(Octets(sent[0].begin() + 6, sent[0].end()), (Octets{0x01, 0xFF}));
    EXPECT_NE(ri_of(sent[0]), 0);

    receive(identity(ri_of(sent[0]), TEI_ID_ASSIGNED, 64));
    EXPECT_EQ(take_sent(), (Frames{kSabme}));
    receive(kUaF1);
    ASSERT_NE(link(0, 64), nullptr);
    EXPECT_EQ(link(0, 64)->state, L2_MULTIPLE_FRAME);
    ASSERT_EQ(lapd_record.up.size(), 1u);
    EXPECT_EQ(lapd_record.up[0].event, DL_ESTABLISH_CONF);
    EXPECT_EQ(lapd_record.up[0].address.tei, 64);
    EXPECT_EQ(context->tei_config[0].tei, 64);
    EXPECT_EQ(context->tei_config[0].state, 3);
}

TEST_F(LapdTest, RepeatedEstablishRequestsWithoutTeiShareOneLink) {
    boot();
    layer1(true);
    for (int i = 0; i < 7; ++i) {
        request(DL_ESTABLISH_REQ, 0, TEI_GROUP);
    }
    int links = 0;
    for (const cct& entry : context->cct) {
        links += entry.tei != TEI_FREE ? 1 : 0;
    }
    EXPECT_EQ(links, 1);
    EXPECT_EQ(take_sent().size(), 1u); // one identity request
}

struct InjectedCase {
    const char* name;
    Octets frame;
    std::string mdl; // letters reported
    Frames answers;  // frames LAPD sent in reply
    u8 state;        // state afterwards
};

class InjectedFrames : public LapdRig, public ::testing::WithParamInterface<InjectedCase> {};

TEST_P(InjectedFrames, InStateSevenGiveTheirEventErrorAndAnswer) {
    const InjectedCase& c = GetParam();
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    receive(c.frame);
    EXPECT_EQ(lapd_record.mdl_errors, c.mdl);
    EXPECT_EQ(take_sent(), c.answers);
    EXPECT_EQ(established->state, c.state);
    if (c.state == L2_AWAITING_ESTABLISHMENT) {
        // The re-establishment that follows: the network's UA brings the
        // link back, and layer 3 hears of it as an indication.
        lapd_record.up.clear();
        receive(kUaF1);
        EXPECT_EQ(established->state, L2_MULTIPLE_FRAME);
        ASSERT_EQ(lapd_record.up.size(), 1u);
        EXPECT_EQ(lapd_record.up[0].event, DL_ESTABLISH_IND);
    }
}

Octets ui_of(std::size_t length) {
    Octets frame = {0x02, 0x81, 0x03};
    frame.resize(3 + length, 0x55);
    return frame;
}

const InjectedCase kInjected[] = {
    {"OneOctetAddress", {0x03, 0x7F}, "", {}, L2_MULTIPLE_FRAME},
    {"SabmOnD", {0x02, 0x81, 0x3F}, "L", {kSabme}, L2_AWAITING_ESTABLISHMENT},
    {"SabmeWithCr0", {0x00, 0x81, 0x7F}, "L", {kSabme}, L2_AWAITING_ESTABLISHMENT},
    {"SupervisoryWithInformation",
     {0x00, 0x81, 0x01, 0x00, 0xAA},
     "N",
     {kSabme},
     L2_AWAITING_ESTABLISHMENT},
    {"Ui261Octets", ui_of(261), "N", {kSabme}, L2_AWAITING_ESTABLISHMENT},
    {"IFrameWithCr0", {0x00, 0x81, 0x00, 0x00, 0x08}, "L", {kSabme}, L2_AWAITING_ESTABLISHMENT},
    {"OneOctet", {0x02}, "", {}, L2_MULTIPLE_FRAME},
    {"TwoOctets", {0x02, 0x81}, "", {}, L2_MULTIPLE_FRAME},
    {"ThreeOctetIFrame", {0x02, 0x81, 0x00}, "", {}, L2_MULTIPLE_FRAME},
    {"ThreeOctetSupervisory", {0x00, 0x81, 0x01}, "", {}, L2_MULTIPLE_FRAME},
    {"WrongNr",
     i_frame(0, 5, 0),
     "J",
     {{0x02, 0x81, 0x01, 0x02}, kSabme},
     L2_AWAITING_ESTABLISHMENT},
    {"NsSequenceError", i_frame(3, 0, 0), "", {{0x02, 0x81, 0x09, 0x00}}, L2_MULTIPLE_FRAME},
    {"Frmr", {0x00, 0x81, 0x87}, "K", {kSabme}, L2_AWAITING_ESTABLISHMENT},
    {"FrmrWithItsInformationField",
     {0x00, 0x81, 0x87, 0x7F, 0x00, 0x00, 0x01, 0x00},
     "N",
     {kSabme},
     L2_AWAITING_ESTABLISHMENT},
    {"DmF1", {0x00, 0x81, 0x1F}, "B", {}, L2_MULTIPLE_FRAME},
    {"DmF0", {0x00, 0x81, 0x0F}, "E", {kSabme}, L2_AWAITING_ESTABLISHMENT},
    // TEI management answers the unexpected UA with an identity verify.
    {"UaF1", kUaF1, "C", {{0xFC, 0xFF, 0x03, 0x0F, 0x00, 0x00, 0x07, 0x81}}, L2_MULTIPLE_FRAME},
    {"UnknownUCode", {0x02, 0x81, 0xE3}, "L", {kSabme}, L2_AWAITING_ESTABLISHMENT},
    {"OtherTei", {0x02, 0x83, 0x00, 0x00}, "", {}, L2_MULTIPLE_FRAME},
};

INSTANTIATE_TEST_SUITE_P(Table, InjectedFrames, ::testing::ValuesIn(kInjected),
                         [](const auto& info) { return std::string(info.param.name); });

// An established link of TEI 64 brought into one of the states 4 to 8 by
// the network and the layer above, with what it sent and told so far
// taken.
class LinkInState : public LapdRig {
  protected:
    cct* link_in(u8 state) {
        boot();
        cct* established = establish();
        if (established == nullptr) {
            return nullptr;
        }
        switch (state) {
        case L2_TEI_ASSIGNED:
            request(DL_RELEASE_REQ, 0, 64);
            receive(kUaF1); // state 6 -> 4
            break;
        case L2_AWAITING_ESTABLISHMENT:
            receive({0x00, 0x81, 0x0F}); // DM F0: re-establish
            break;
        case L2_AWAITING_RELEASE:
            request(DL_RELEASE_REQ, 0, 64);
            break;
        case L2_TIMER_RECOVERY:
            run_ms(10'000); // T203
            break;
        default:
            break;
        }
        lapd_record.mdl_errors.clear();
        lapd_record.up.clear();
        take_sent();
        return established;
    }
};

struct DmCase {
    const char* name;
    u8 state;
    std::string mdl;
    u16 up; // 0: nothing
    u8 after;
};

class DmF1 : public LinkInState, public ::testing::WithParamInterface<DmCase> {};

TEST_P(DmF1, InEachState) {
    const DmCase& c = GetParam();
    cct* established = link_in(c.state);
    ASSERT_NE(established, nullptr);
    ASSERT_EQ(established->state, c.state);
    receive({0x00, 0x81, 0x1F});
    EXPECT_EQ(lapd_record.mdl_errors, c.mdl);
    if (c.up == 0) {
        EXPECT_TRUE(lapd_record.up.empty());
    } else {
        ASSERT_EQ(lapd_record.up.size(), 1u);
        EXPECT_EQ(lapd_record.up[0].event, c.up);
    }
    EXPECT_EQ(established->state, c.after);
}

const DmCase kDm[] = {
    {"State4", L2_TEI_ASSIGNED, "", 0, L2_TEI_ASSIGNED},
    {"State5", L2_AWAITING_ESTABLISHMENT, "", DL_RELEASE_IND, L2_TEI_ASSIGNED},
    {"State6", L2_AWAITING_RELEASE, "", DL_RELEASE_CONF, L2_TEI_ASSIGNED},
    {"State7", L2_MULTIPLE_FRAME, "B", 0, L2_MULTIPLE_FRAME},
    {"State8", L2_TIMER_RECOVERY, "B", 0, L2_AWAITING_ESTABLISHMENT},
};

INSTANTIATE_TEST_SUITE_P(Table, DmF1, ::testing::ValuesIn(kDm),
                         [](const auto& info) { return std::string(info.param.name); });

// A network command the link cannot take in its state is answered DM with F
// equal to its P, and nothing else changes: a DISC to a link that is not up
// (states 4 and 5), a SABME to a link being released (state 6).
struct RefusedCommandCase {
    const char* name;
    u8 state;
    Octets command;
    Octets answer;
};

void PrintTo(const RefusedCommandCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedCommand : public LinkInState,
                       public ::testing::WithParamInterface<RefusedCommandCase> {};

TEST_P(RefusedCommand, IsAnsweredDmWithFEqualToP) {
    const RefusedCommandCase& c = GetParam();
    cct* link = link_in(c.state);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(link->state, c.state);
    receive(c.command);
    EXPECT_EQ(take_sent(), (Frames{c.answer}));
    EXPECT_EQ(link->state, c.state);
    EXPECT_TRUE(lapd_record.up.empty());
    EXPECT_EQ(lapd_record.mdl_errors, "");
}

const RefusedCommandCase kRefused[] = {
    {"DiscP1InState4", L2_TEI_ASSIGNED, {0x02, 0x81, 0x53}, {0x02, 0x81, 0x1F}},
    {"DiscP0InState5", L2_AWAITING_ESTABLISHMENT, {0x02, 0x81, 0x43}, {0x02, 0x81, 0x0F}},
    {"SabmeP1InState6", L2_AWAITING_RELEASE, {0x02, 0x81, 0x7F}, {0x02, 0x81, 0x1F}},
    {"SabmeP0InState6", L2_AWAITING_RELEASE, {0x02, 0x81, 0x6F}, {0x02, 0x81, 0x0F}},
};

INSTANTIATE_TEST_SUITE_P(Table, RefusedCommand, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LapdTest, WindowOfOneSendsQueuedMessagesAsTheNetworkAcknowledgesAndVsWraps) {
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    for (int i = 0; i < 3; ++i) {
        request(DL_DATA_REQ, 0, 64, {0x08, static_cast<u8>(i)});
    }
    Frames sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Octets{0x00, 0x81, 0x00, 0x00, 0x08, 0x00}));
    EXPECT_EQ(GetQueueCount(&established->transmit_queue), 2u);

    for (int n = 1; n <= 130; ++n) {
        if (n >= 3) {
            request(DL_DATA_REQ, 0, 64, {0x08, static_cast<u8>(n)});
        }
        receive(rr_response(static_cast<u8>(n % 128), 0));
        sent = take_sent();
        ASSERT_EQ(sent.size(), 1u) << "after acknowledgement " << n;
        // N(S) counts on modulo 128.
        EXPECT_EQ(sent[0][2], static_cast<u8>((n % 128) << 1)) << n;
        EXPECT_EQ(sent[0][5], static_cast<u8>(n));
    }
    EXPECT_EQ(established->vs, 3);
    EXPECT_EQ(established->va, 2);
}

// A REJ whose N(R) is not the last frame sent: every frame from N(R) on
// goes again, in order, and the link goes on from there.
TEST_F(LapdTest, RejSendsAgainEveryFrameFromItsNr) {
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    established->k = 7;
    for (u8 i = 0; i < 5; ++i) {
        request(DL_DATA_REQ, 0, 64, {0x08, i});
    }
    Frames sent = take_sent();
    ASSERT_EQ(sent.size(), 5u);
    receive({0x00, 0x81, 0x09, 2 << 1}); // REJ N(R) 2
    sent = take_sent();
    ASSERT_EQ(sent.size(), 3u);
    for (u8 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i], (Octets{0x00, 0x81, static_cast<u8>((2 + i) << 1), 0x00, 0x08,
                                   static_cast<u8>(2 + i)}));
    }
    EXPECT_EQ(established->vs, 5);
    EXPECT_EQ(established->va, 2);
    receive(rr_response(5, 0));
    EXPECT_EQ(established->va, 5);
    EXPECT_EQ(GetQueueCount(&established->ack_queue), 0u);
    established->k = 1;
}

TEST_F(LapdTest, WindowChecksTakeModularOrder) {
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    established->va = 126;
    established->vs = 1;
    EXPECT_TRUE(l2p_in_window(context.get(), established, 127));
    EXPECT_TRUE(l2p_in_window(context.get(), established, 0));
    EXPECT_TRUE(l2p_in_window(context.get(), established, 1));
    EXPECT_FALSE(l2p_in_window(context.get(), established, 2));
    EXPECT_FALSE(l2p_in_window(context.get(), established, 125));
    established->va = established->vs = 0;
}

TEST_F(LapdTest, UnacknowledgedIFrameIsSentAgainThreeTimesThenTheLinkIsReestablished) {
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    request(DL_DATA_REQ, 0, 64, {0x08, 0x01});
    EXPECT_EQ(take_sent().size(), 1u);
    const Octets again = {0x00, 0x81, 0x00, 0x01, 0x08, 0x01}; // P 1
    for (int i = 0; i < 3; ++i) {
        run_ms(999);
        EXPECT_TRUE(take_sent().empty());
        run_ms(1);
        EXPECT_EQ(take_sent(), (Frames{again})) << i;
        EXPECT_EQ(established->state, L2_TIMER_RECOVERY);
    }
    EXPECT_EQ(lapd_record.mdl_errors, "");
    run_ms(1000);
    EXPECT_EQ(lapd_record.mdl_errors, "I");
    EXPECT_EQ(take_sent(), (Frames{kSabme}));
    EXPECT_EQ(established->state, L2_AWAITING_ESTABLISHMENT);
}

TEST_F(LapdTest, IdleLinkEnquiresAtT203AndReturnsOnTheFinalResponse) {
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    run_ms(9'999);
    EXPECT_TRUE(take_sent().empty());
    run_ms(1);
    EXPECT_EQ(take_sent(), (Frames{{0x00, 0x81, 0x01, 0x01}}));
    EXPECT_EQ(established->state, L2_TIMER_RECOVERY);
    receive(rr_response(0, 1));
    EXPECT_EQ(established->state, L2_MULTIPLE_FRAME);
    EXPECT_EQ(established->t200_timer, nullptr);
    EXPECT_NE(established->t203_timer, nullptr);
}

// In timer recovery, the final RNR returns the link to state 7 with T200
// running anew (the peer is busy, so it is asked again when T200 runs
// out) and T203 stopped.
TEST_F(LapdTest, RnrWithFOneInTimerRecoveryRestartsT200) {
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    run_ms(10'000);
    EXPECT_EQ(take_sent(), (Frames{{0x00, 0x81, 0x01, 0x01}}));
    ASSERT_EQ(established->state, L2_TIMER_RECOVERY);
    run_ms(500);
    receive({0x00, 0x81, 0x05, 0x01}); // RNR response, N(R) 0, F 1
    EXPECT_EQ(established->state, L2_MULTIPLE_FRAME);
    EXPECT_EQ(established->peer_busy, 1);
    EXPECT_NE(established->t200_timer, nullptr);
    EXPECT_EQ(established->t203_timer, nullptr);
    run_ms(999);
    EXPECT_TRUE(take_sent().empty());
    run_ms(1);
    EXPECT_EQ(take_sent(), (Frames{{0x00, 0x81, 0x01, 0x01}}));
}

TEST_F(LapdTest, OwnBusyAnswersRnrWhilePoolZeroIsLowAndRrWhenItRecovers) {
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    const std::vector<KS_buffer*> held = hold_pool(POOL_D, context->pool_low_water[POOL_D]);
    receive(i_frame(0, 0, 0));
    EXPECT_EQ(take_sent(), (Frames{{0x02, 0x81, 0x05, 0x02}})); // RNR, N(R) 1
    EXPECT_EQ(established->own_busy, 1);
    // A further I frame while busy is dropped; its poll is answered RNR F 1.
    receive(i_frame(1, 0, 1));
    EXPECT_EQ(take_sent(), (Frames{{0x02, 0x81, 0x05, 0x03}}));
    // Without its poll it is dropped unanswered on the D channel.
    receive(i_frame(1, 0, 0));
    EXPECT_TRUE(take_sent().empty());
    run_ms(1000);
    EXPECT_TRUE(take_sent().empty()); // still low at every look
    release(held);
    // The busy condition ends within a look or two of the pool's recovery,
    // not a second later.
    run_ms(20);
    EXPECT_EQ(take_sent(), (Frames{{0x02, 0x81, 0x01, 0x02}})); // RR, F 0
    EXPECT_EQ(established->own_busy, 0);
}

TEST_F(LapdTest, OwnBusyEnteredWithPoolZeroEmptyEndsWhenItRecovers) {
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    const std::vector<KS_buffer*> held = hold_pool(POOL_D, 1);
    // The frame takes pool 0's last buffer: none is left for the RNR, and
    // the busy recheck still runs.
    receive(i_frame(0, 0, 0));
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(established->own_busy, 1);
    EXPECT_NE(established->busy_timer, nullptr);
    run_ms(1000);
    release(held);
    run_ms(20);
    EXPECT_EQ(take_sent(), (Frames{{0x02, 0x81, 0x01, 0x02}})); // RR, F 0
    EXPECT_EQ(established->own_busy, 0);
}

// An X.75 link of a B channel whose own receiver is busy answers every I
// frame it drops: RNR with F 0 to one without its poll, F 1 to a poll.
TEST_F(LapdTest, AnX75LinkBusyAnswersEveryIFrameWithRnr) {
    boot();
    cct* x75 = b_channel_link(0, 8, KS_address{0, 0, 1, 0});
    ASSERT_NE(x75, nullptr);
    // The link answers the caller's SABM: the caller's commands, and the
    // link's responses to them, carry address B (0x01).
    receive({0x01, 0x3F}, 1); // SABM, P 1
    EXPECT_EQ(lapd_record.b_sent, (Frames{{0x01, 0x73}}));
    EXPECT_EQ(x75->state, L2_MULTIPLE_FRAME);
    lapd_record.b_sent.clear();
    const std::vector<KS_buffer*> held = hold_pool(POOL_B1, context->pool_low_water[POOL_B1] + 1);
    receive({0x01, 0x00, 'a'}, 1); // I, N(S) 0, N(R) 0, P 0: taken, and busy
    EXPECT_EQ(x75->own_busy, 1);
    EXPECT_EQ(lapd_record.b_sent, (Frames{{0x01, 0x25}})); // RNR, N(R) 1, F 0
    lapd_record.b_sent.clear();
    receive({0x01, 0x02, 'b'}, 1); // I, N(S) 1, P 0: dropped
    EXPECT_EQ(lapd_record.b_sent, (Frames{{0x01, 0x25}}));
    lapd_record.b_sent.clear();
    receive({0x01, 0x12, 'b'}, 1);                         // I, N(S) 1, P 1: dropped
    EXPECT_EQ(lapd_record.b_sent, (Frames{{0x01, 0x35}})); // RNR, F 1
    EXPECT_EQ(x75->vr, 1);
    release(held);
    release_b_channel_link(x75);
}

// A V.120 link checks the C/R bit of the U frames it takes the other way
// round from the D channel: the peer's SABME, a command, carries C/R 0 and
// is answered UA with C/R 1; one with C/R 1 is refused unanswered.
TEST_F(LapdTest, AV120LinkTakesUFramesByItsOwnCrBits) {
    boot();
    struct Case {
        const char* name;
        u8 first_octet; // SAPI 2, the C/R bit
        Frames answer;
        u8 state;
    };
    const Case cases[] = {
        {"SabmeWithCr1Refused", 0x0A, {}, L2_TEI_ASSIGNED},
        {"SabmeWithCr0Answered", 0x08, {{0x0A, 0x01, 0x73}}, L2_MULTIPLE_FRAME},
    };
    cct* v120 = b_channel_link(9, 128, KS_address{2, 0, 1, 0});
    ASSERT_NE(v120, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lapd_record.b_sent.clear();
        receive({c.first_octet, 0x01, 0x7F}, 1); // SABME, P 1
        EXPECT_EQ(lapd_record.b_sent, c.answer);
        EXPECT_EQ(v120->state, c.state);
    }
    release_b_channel_link(v120);
}

// A V.120 link in timer recovery (its T203 enquiry out) goes back to
// multiple-frame operation on an I frame that is a response by V.120's
// C/R bits (C/R 1) with P 0, or on a supervisory response with F 1: T200
// stops and T203 runs again. An I frame that is a command, or one with P
// 1, and a supervisory command leave it in timer recovery.
TEST_F(LapdTest, AV120LinkLeavesTimerRecoveryByItsOwnCrBits) {
    boot();
    struct Case {
        const char* name;
        Octets frame;
        u8 state;
    };
    const Case cases[] = {
        {"IFrameResponseP0", {0x0A, 0x01, 0x00, 0x00, 'a'}, L2_MULTIPLE_FRAME},
        {"IFrameCommandP0", {0x08, 0x01, 0x00, 0x00, 'a'}, L2_TIMER_RECOVERY},
        {"IFrameResponseP1", {0x0A, 0x01, 0x00, 0x01, 'a'}, L2_TIMER_RECOVERY},
        {"RrResponseF1", {0x0A, 0x01, 0x01, 0x01}, L2_MULTIPLE_FRAME},
        {"RrCommandP1", {0x08, 0x01, 0x01, 0x01}, L2_TIMER_RECOVERY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cct* v120 = b_channel_link(9, 128, KS_address{2, 0, 1, 0});
        ASSERT_NE(v120, nullptr);
        receive({0x08, 0x01, 0x7F}, 1); // SABME, P 1
        ASSERT_EQ(v120->state, L2_MULTIPLE_FRAME);
        lapd_record.b_sent.clear();
        run_ms(10'000);
        // The enquiry: RR command (C/R 0), P 1.
        EXPECT_EQ(lapd_record.b_sent, (Frames{{0x08, 0x01, 0x01, 0x01}}));
        ASSERT_EQ(v120->state, L2_TIMER_RECOVERY);
        receive(c.frame, 1);
        EXPECT_EQ(v120->state, c.state);
        const bool left = c.state == L2_MULTIPLE_FRAME;
        EXPECT_EQ(v120->t200_timer == nullptr, left);
        EXPECT_EQ(v120->t203_timer != nullptr, left);
        release_b_channel_link(v120);
    }
}

// A D-channel I frame whose information field exceeds N201 (260) is a
// frame error of length. No receive buffer of the D channel holds such a
// frame (the chip code drops a frame above 264 octets before it), so the
// parser is given it directly.
TEST_F(LapdTest, ADChannelIFrameOf261OctetsIsAFrameError) {
    boot();
    for (const std::size_t length : {260u, 261u}) {
        SCOPED_TRACE(length);
        Octets frame = {0x02, 0x81, 0x00, 0x00};
        frame.resize(4 + length, 0x66);
        KS_buffer buffer{};
        buffer.data = frame.data();
        buffer.length = static_cast<u16>(frame.size());
        u16 event = 0;
        in_thread([&] { event = l2p_translate_to_Xn(context.get(), &buffer); });
        EXPECT_EQ(event, length == 260 ? u16{RX_I} : u16{RX_FRAME_ERROR});
        EXPECT_EQ(context->lapd_parse[PARSE_ERROR], length == 260 ? 0 : FRAME_ERROR_LENGTH);
    }
}

TEST_F(LapdTest, MessagesLongerThanN201AreRefusedAndTheLongestFits) {
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    request(DL_DATA_REQ, 0, 64, Octets(261, 0x11));
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(GetQueueCount(&established->transmit_queue), 0u);
    request(DL_DATA_REQ, 0, 64, Octets(260, 0x22));
    Frames sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 264u);
    EXPECT_EQ(sent[0].back(), 0x22);
}

// A SABME from the network to a released link (state 4) is answered UA
// with F equal to its P, and the link is up.
TEST_F(LapdTest, SabmeInStateFourIsAnsweredUaWithFEqualToP) {
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    for (const u8 p : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "P " << int{p});
        request(DL_RELEASE_REQ, 0, 64);
        receive(kUaF1);
        ASSERT_EQ(established->state, L2_TEI_ASSIGNED);
        take_sent();
        lapd_record.up.clear();
        receive({0x02, 0x81, static_cast<u8>(0x6F | p << 4)});
        EXPECT_EQ(take_sent(), (Frames{{0x02, 0x81, static_cast<u8>(0x63 | p << 4)}}));
        EXPECT_EQ(established->state, L2_MULTIPLE_FRAME);
        EXPECT_NE(established->t203_timer, nullptr);
        ASSERT_EQ(lapd_record.up.size(), 1u);
        EXPECT_EQ(lapd_record.up[0].event, DL_ESTABLISH_IND);
    }
}

TEST_F(LapdTest, ReleaseSendsDiscAndUaConfirmsIt) {
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    request(DL_RELEASE_REQ, 0, 64);
    EXPECT_EQ(take_sent(), (Frames{{0x00, 0x81, 0x53}}));
    receive(kUaF1);
    EXPECT_EQ(established->state, L2_TEI_ASSIGNED);
    ASSERT_EQ(lapd_record.up.size(), 1u);
    EXPECT_EQ(lapd_record.up[0].event, DL_RELEASE_CONF);
}

// In state 7, and in timer recovery, a DISC from the network is answered
// UA and layer 3 hears of the release as an indication, not as the
// confirmation of a release it asked for.
TEST_F(LapdTest, DiscFromTheNetworkIsAnsweredAndReleasesTheLink) {
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    for (const u8 state : {L2_MULTIPLE_FRAME, L2_TIMER_RECOVERY}) {
        SCOPED_TRACE(::testing::Message() << "state " << int{state});
        if (state == L2_TIMER_RECOVERY) {
            receive({0x02, 0x81, 0x7F}); // the network's SABME brings it back
            run_ms(10'000);              // T203: the enquiry
            ASSERT_EQ(established->state, L2_TIMER_RECOVERY);
            take_sent();
            lapd_record.up.clear();
        }
        receive({0x02, 0x81, 0x53});
        EXPECT_EQ(take_sent(), (Frames{{0x02, 0x81, 0x73}}));
        EXPECT_EQ(established->state, L2_TEI_ASSIGNED);
        EXPECT_EQ(established->t200_timer, nullptr);
        EXPECT_EQ(established->t203_timer, nullptr);
        ASSERT_EQ(lapd_record.up.size(), 1u);
        EXPECT_EQ(lapd_record.up[0].event, DL_RELEASE_IND);
    }
}

TEST_F(LapdTest, SabmeRetriesEndInMdlErrorGAndRelease) {
    boot();
    layer1(true);
    request(DL_ESTABLISH_REQ, 0, TEI_GROUP);
    Frames sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    receive(identity(ri_of(sent[0]), TEI_ID_ASSIGNED, 64));
    EXPECT_EQ(take_sent().size(), 1u);
    run_ms(3000);
    EXPECT_EQ(take_sent(), (Frames{kSabme, kSabme, kSabme}));
    run_ms(1000);
    EXPECT_EQ(lapd_record.mdl_errors, "G");
    ASSERT_FALSE(lapd_record.up.empty());
    EXPECT_EQ(lapd_record.up[0].event, DL_RELEASE_IND);
}

TEST_F(LapdTest, Layer1LossBringsTheLinkBackToStateFour) {
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    request(DL_RELEASE_REQ, 0, 64); // state 6
    layer1(false);
    EXPECT_EQ(established->state, L2_TEI_ASSIGNED);
    ASSERT_EQ(lapd_record.up.size(), 1u);
    EXPECT_EQ(lapd_record.up[0].event, DL_RELEASE_IND);
    EXPECT_EQ(established->t200_timer, nullptr);
}

// ---- out-of-sequence I frames while a REJ is outstanding

struct RejCase {
    const char* name;
    u8 switch_index;
    Frames frames;
    Frames answers;
    std::string mdl;
};

class RejectException : public LapdRig, public ::testing::WithParamInterface<RejCase> {};

TEST_P(RejectException, AnswersTheNextOutOfSequenceFrame) {
    const RejCase& c = GetParam();
    boot(c.switch_index);
    cct* established = nullptr;
    if (l2_us_switch(context.get())) {
        // The U.S. switches ask for their TEIs as layer 1 comes up and
        // establish the link themselves once the first is assigned.
        layer1(true);
        const Frames requests = take_sent();
        ASSERT_FALSE(requests.empty());
        receive(identity(ri_of(requests[0]), TEI_ID_ASSIGNED, 64));
        EXPECT_EQ(take_sent(), (Frames{kSabme}));
        receive(kUaF1);
        established = link(0, 64);
    } else {
        established = establish();
    }
    ASSERT_NE(established, nullptr);
    ASSERT_EQ(established->state, L2_MULTIPLE_FRAME);
    for (const Octets& frame : c.frames) {
        receive(frame);
    }
    EXPECT_EQ(take_sent(), c.answers);
    EXPECT_EQ(lapd_record.mdl_errors, c.mdl);
    EXPECT_EQ(established->state, L2_MULTIPLE_FRAME);
}

const Octets kRejF0 = {0x02, 0x81, 0x09, 0x00}, kRejF1 = {0x02, 0x81, 0x09, 0x01},
             kRrF1 = {0x02, 0x81, 0x01, 0x01};

// V(R) is 0: N(S) 2 is out of sequence; a second frame with N(S) 1 means
// the network went back, one with N(S) 3 went on.
const RejCase kRej[] = {
    {"SecondWithPollGetsRrF1", 6, {i_frame(1, 0, 0), i_frame(2, 0, 1)}, {kRejF0, kRrF1}, ""},
    {"SecondWithoutPollGetsNothing", 6, {i_frame(1, 0, 0), i_frame(2, 0, 0)}, {kRejF0}, ""},
    {"PeerWentBackOutsideTheUsSwitches",
     6,
     {i_frame(2, 0, 0), i_frame(1, 0, 1)},
     {kRejF0, kRrF1},
     ""},
    {"UsSwitchRejectsAgainWhenThePeerWentBack",
     25,
     {i_frame(2, 0, 0), i_frame(1, 0, 1)},
     {kRejF0, kRejF1},
     "M"},
    {"UsSwitchPastTheLastFrameGetsRrF1",
     27,
     {i_frame(2, 0, 0), i_frame(3, 0, 1)},
     {kRejF0, kRrF1},
     ""},
};

INSTANTIATE_TEST_SUITE_P(Table, RejectException, ::testing::ValuesIn(kRej),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the parameters of a data link by channel and B2 protocol

struct LinkParameters {
    const char* name;
    u8 channel;
    u16 b2;
    u32 t200_ms, t203_ms;
    u16 n200;
    u8 cr_cmd_tx, cr_rsp_tx, cr_cmd_rx, cr_rsp_rx;
    u8 state;
    u16 info_limit = L2_INFO_LIMIT;
};

class LinkRecords : public LapdRig, public ::testing::WithParamInterface<LinkParameters> {};

TEST_P(LinkRecords, TakeTheTimersRetriesAndCrBitsOfTheirProtocol) {
    const LinkParameters& c = GetParam();
    boot();
    in_thread([&] {
        if (c.channel != 0) {
            b_channel_call(context.get(), c.channel, c.b2);
        }
        cct* link = l2p_make_cct(context.get(), address_value(KS_address{0, 0, c.channel, 0}));
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->t200_ms, c.t200_ms);
        EXPECT_EQ(link->t203_ms, c.t203_ms);
        EXPECT_EQ(link->retry_limit, c.n200);
        EXPECT_EQ(link->info_limit, c.info_limit);
        EXPECT_EQ(link->cr_cmd_tx, c.cr_cmd_tx);
        EXPECT_EQ(link->cr_rsp_tx, c.cr_rsp_tx);
        EXPECT_EQ(link->cr_cmd_rx, c.cr_cmd_rx);
        EXPECT_EQ(link->cr_rsp_rx, c.cr_rsp_rx);
        EXPECT_EQ(link->state, c.state);
        l2p_release_link(context.get(), link);
        context->chan_tab[c.channel].call = nullptr;
        context->chan_tab[c.channel].state = CHAN_FREE;
        context->cst[0].plci_part.plci_state = 0;
    });
}

const LinkParameters kLinks[] = {
    {"DChannel", 0, 0, 1000, 10000, 3, 0, 1, 1, 0, L2_TEI_UNASSIGNED},
    {"X75", 1, 0, 2500, 60000, 7, 0, 1, 1, 0, L2_TEI_ASSIGNED, 2048},
    {"X75Btx", 2, 2, 2500, 60000, 7, 0, 1, 1, 0, L2_TEI_ASSIGNED, 2048},
    {"Lapb", 1, 8, 2500, 60000, 7, 0, 1, 1, 0, L2_TEI_ASSIGNED, 2048},
    {"V120", 1, 9, 1000, 10000, 3, 0, 1, 0, 1, L2_TEI_ASSIGNED},
    {"V120BitTransparent", 2, 12, 1000, 10000, 3, 0, 1, 0, 1, L2_TEI_ASSIGNED},
    {"OtherB2", 1, 1, 1000, 10000, 3, 0, 0, 0, 0, L2_TEI_ASSIGNED},
};

INSTANTIATE_TEST_SUITE_P(Table, LinkRecords, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- UI frames on a B channel without a data link

struct UiCase {
    const char* name;
    u16 b2;
    u8 modulo;
    KS_address address;
    Octets frame; // as it goes out
};

class BChannelUi : public LapdRig, public ::testing::WithParamInterface<UiCase> {};

TEST_P(BChannelUi, TakesTheAddressFormOfTheCallsModulus) {
    const UiCase& c = GetParam();
    boot();
    in_thread([&] {
        cst& call = b_channel_call(context.get(), 1, c.b2);
        call.plci_part.b2_modulo = c.modulo;
        context->chan_block[1].active = 1;
    });
    in_thread([&] {
        KS_buffer* buffer = allocate_buffer(context.get(), 1);
        ASSERT_NE(buffer, nullptr);
        buffer->length = 2;
        buffer->data[0] = 0xC0;
        buffer->data[1] = 0x55;
        buffer->address = c.address;
        buffer->task_event = DL_UNIT_DATA_REQ;
        PutTask(L2_routine, buffer);
    });
    EXPECT_EQ(lapd_record.b_sent, Frames{c.frame});
    in_thread([&] {
        context->chan_block[1].active = 0;
        context->chan_tab[1].call = nullptr;
        context->chan_tab[1].state = CHAN_FREE;
        context->cst[0].plci_part.plci_state = 0;
    });
}

const UiCase kUi[] = {
    // V.120 link 256: SAPI field 2, TEI 0.
    {"V120Modulo128", 9, 128, KS_address{2, 0, 1, 0}, {0x08, 0x01, 0x03, 0xC0, 0x55}},
    {"LapbModulo8", 0, 8, KS_address{0, 0, 1, 0}, {0x01, 0x03, 0xC0, 0x55}},
    {"X75Modulo128", 0, 128, KS_address{0, 0, 1, 0}, {0x00, 0x01, 0x03, 0xC0, 0x55}},
};

INSTANTIATE_TEST_SUITE_P(Table, BChannelUi, ::testing::ValuesIn(kUi),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the driver log hears of every state change and every event left alone

std::vector<std::string> logged_texts(const CapiEntry* capi) {
    std::vector<std::string> texts;
    for (const auto& record : orva::test::queued_log_records(capi->log)) {
        texts.push_back(orva::test::log_text(record));
    }
    return texts;
}

TEST_F(LapdTest, StateChangesAndEventsLeftAloneAreTraced) {
    trace_states();
    boot();
    cct* established = establish();
    ASSERT_NE(established, nullptr);
    request(DL_RELEASE_REQ, 0, 64);
    receive(kUaF1);
    receive(rr_response(0, 0)); // no RR is taken in state 4
    EXPECT_EQ(logged_texts(capi.get()),
              (std::vector<std::string>{
                  "LAPD sapi 0 tei 127: UNUSED -> TEI_UNASSIGNED",
                  "LAPD sapi 0 tei 127: TEI_UNASSIGNED -> ESTABLISH_AWAITING_TEI",
                  "TEI slot 0: FREE -> IDENTITY_REQUESTED",
                  "TEI slot 0: IDENTITY_REQUESTED -> TEI_ASSIGNED",
                  "LAPD sapi 0 tei 64: ESTABLISH_AWAITING_TEI -> AWAITING_ESTABLISHMENT",
                  "LAPD sapi 0 tei 64: AWAITING_ESTABLISHMENT -> MULTIPLE_FRAME_ESTABLISHED",
                  "LAPD sapi 0 tei 64: MULTIPLE_FRAME_ESTABLISHED -> AWAITING_RELEASE",
                  "LAPD sapi 0 tei 64: AWAITING_RELEASE -> TEI_ASSIGNED",
                  "LAPD sapi 0 tei 64: RR not handled in TEI_ASSIGNED",
              }));
}

} // namespace
} // namespace isdnorva::testing
