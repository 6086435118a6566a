// TEI management of the terminal side against a scripted network:
// assignment with Ri, the identity check and remove procedures, identity
// verify on MDL errors, the re-request rules of the switch groups, fixed
// TEIs and two endpoints.
#include "lapd_rig.h"

#include <set>

namespace isdnorva::testing {
namespace {

using Frames = std::vector<Octets>;

Octets kUaF1OnTei70() {
    return {0x00, 70 << 1 | 1, 0x73};
}

// The management message of a frame LAPD sent (entity identifier on).
struct Sent {
    u16 ri;
    u8 type;
    u8 ai;
};
std::vector<Sent> management(const Frames& frames) {
    std::vector<Sent> messages;
    for (const Octets& frame : frames) {
        if (frame.size() == 8 && frame[0] == 0xFC && frame[1] == 0xFF && frame[3] == 0x0F) {
            messages.push_back({static_cast<u16>(frame[4] << 8 | frame[5]), frame[6],
                                static_cast<u8>(frame[7] >> 1)});
        }
    }
    return messages;
}

class TeiTest : public LapdRig {
  protected:
    // Layer 3 asks for the SAPI-0 link; the Ri of the identity request.
    u16 request_tei() {
        layer1(true);
        request(DL_ESTABLISH_REQ, 0, TEI_GROUP);
        std::vector<Sent> sent = management(take_sent());
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? 0 : sent[0].ri;
    }
    int links_in_use() {
        int links = 0;
        for (const cct& entry : context->cct) {
            links += entry.tei != TEI_FREE ? 1 : 0;
        }
        return links;
    }
};

TEST_F(TeiTest, UnansweredRequestIsRepeatedAtTwoAndFourSecondsAndFailsAtSix) {
    boot();
    const u16 first = request_tei();
    std::set<u16> ris = {first};
    for (int i = 0; i < 2; ++i) {
        run_ms(1999);
        EXPECT_TRUE(take_sent().empty());
        run_ms(1);
        std::vector<Sent> sent = management(take_sent());
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, TEI_ID_REQUEST);
        EXPECT_EQ(sent[0].ai, TEI_GROUP);
        ris.insert(sent[0].ri);
    }
    EXPECT_EQ(ris.size(), 3u); // a new Ri for every request
    run_ms(2000);
    EXPECT_TRUE(take_sent().empty());
    ASSERT_EQ(lapd_record.up.size(), 1u);
    EXPECT_EQ(lapd_record.up[0].event, DL_RELEASE_IND);
    EXPECT_EQ(links_in_use(), 0);
    EXPECT_EQ(context->tei_config[0].state, 0);
    EXPECT_EQ(l2m_find_slot_state(context.get(), SLOT_REQUESTING), -1);
}

struct IgnoredCase {
    const char* name;
    Octets info; // after the UI header
};

class IgnoredAssignment : public TeiTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredAssignment, LeavesTheRequestOutstanding) {
    boot();
    const u16 ri = request_tei();
    Octets frame = {0xFE, 0xFF, 0x03};
    for (u8 octet : GetParam().info) {
        frame.push_back(octet);
    }
    // The placeholder Ri 0xABCD stands for the request's own.
    for (std::size_t at = 3; at + 1 < frame.size(); ++at) {
        if (frame[at] == 0xAB && frame[at + 1] == 0xCD) {
            frame[at] = static_cast<u8>(ri >> 8);
            frame[at + 1] = static_cast<u8>(ri);
        }
    }
    receive(frame);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(l2m_find_slot_state_r(context.get(), SLOT_REQUESTING, ri), 0);
    EXPECT_EQ(context->tei_config[0].state, 1);
}

const IgnoredCase kIgnored[] = {
    {"AiBelow64", {0x0F, 0xAB, 0xCD, 0x02, 60 << 1 | 1}},
    {"AiGroupTei", {0x0F, 0xAB, 0xCD, 0x02, 0xFF}},
    {"OtherRi", {0x0F, 0x12, 0x34, 0x02, 70 << 1 | 1}},
    {"Denied", {0x0F, 0xAB, 0xCD, 0x03, 0xFF}},
    {"NoAi", {0x0F, 0xAB, 0xCD, 0x02}},
    {"OnlyEntity", {0x0F}},
    {"OtherEntity", {0x0E, 0xAB, 0xCD, 0x02, 70 << 1 | 1}},
};

INSTANTIATE_TEST_SUITE_P(Table, IgnoredAssignment, ::testing::ValuesIn(kIgnored),
                         [](const auto& info) { return std::string(info.param.name); });

class TwoEndpoints : public TeiTest, public ::testing::WithParamInterface<u8> {};

TEST_P(TwoEndpoints, RequestAtActivationWithDifferentRisAndAnswerOneCheckEach) {
    {
        boot(GetParam());
        layer1(true);
        std::vector<Sent> sent = management(take_sent());
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_NE(sent[0].ri, sent[1].ri);
        EXPECT_NE(sent[0].ri, 0);
        EXPECT_NE(sent[1].ri, 0);
        receive(identity(sent[1].ri, TEI_ID_ASSIGNED, 81));
        receive(identity(sent[0].ri, TEI_ID_ASSIGNED, 80));
        // The U.S. switches establish their links at once.
        Frames frames = take_sent();
        EXPECT_EQ(frames, (Frames{{0x00, 0xA3, 0x7F}, {0x00, 0xA1, 0x7F}}));
        EXPECT_EQ(context->tei_config[0].tei, 80);
        EXPECT_EQ(context->tei_config[1].tei, 81);

        receive(identity(0x0000, TEI_ID_CHECK_REQUEST, TEI_GROUP));
        sent = management(take_sent());
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].type, TEI_ID_CHECK_RESPONSE);
        EXPECT_EQ(sent[1].type, TEI_ID_CHECK_RESPONSE);
        EXPECT_EQ(std::set<u8>({sent[0].ai, sent[1].ai}), std::set<u8>({80, 81}));
        EXPECT_NE(sent[0].ri, sent[1].ri);
    }
}

INSTANTIATE_TEST_SUITE_P(Switches, TwoEndpoints, ::testing::Values(23, 25, 26, 27));

TEST_F(TeiTest, CheckRequestWithSeveralAiAnswersOnlyOwnTeis) {
    boot();
    const u16 ri = request_tei();
    receive(identity(ri, TEI_ID_ASSIGNED, 70));
    take_sent();
    receive({0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x00, 0x04, 90 << 1, 70 << 1, 71 << 1 | 1});
    std::vector<Sent> sent = management(take_sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ai, 70);
    // An Ai list without its end bit stops at the end of the frame.
    receive({0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x00, 0x04, 90 << 1, 70 << 1});
    EXPECT_EQ(management(take_sent()).size(), 1u);
    // The Ai with the end bit is the last one read.
    receive({0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x00, 0x04, 90 << 1 | 1, 70 << 1 | 1});
    EXPECT_TRUE(management(take_sent()).empty());
}

// Each adapter draws its reference numbers from a sequence of its own: two
// adapters with the same history draw the same Ri, whatever ran before.
TEST_F(TeiTest, ReferenceNumbersDependOnlyOnTheAdaptersOwnHistory) {
    boot();
    auto first_draws = [&](ORVA100_Context* adapter) {
        std::vector<u16> drawn;
        in_thread([&] {
            for (int i = 0; i < 3; ++i) {
                drawn.push_back(l2m_get_reference_nbr(adapter));
            }
        });
        return drawn;
    };
    auto fresh = std::make_unique<ORVA100_Context>();
    const std::vector<u16> mine = first_draws(context.get());
    auto other = std::make_unique<ORVA100_Context>();
    EXPECT_EQ(first_draws(other.get()), mine);
    EXPECT_EQ(first_draws(fresh.get()), mine);
}

TEST_F(TeiTest, RemovalOfATeiInUseReleasesTheLinkAndRequestsAgain) {
    boot();
    cct* established = establish(70);
    ASSERT_NE(established, nullptr);
    receive(identity(0, TEI_ID_REMOVE, 70));
    ASSERT_EQ(lapd_record.up.size(), 1u);
    EXPECT_EQ(lapd_record.up[0].event, DL_RELEASE_IND);
    EXPECT_EQ(link(0, 70), nullptr);
    std::vector<Sent> sent = management(take_sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, TEI_ID_REQUEST);
    EXPECT_EQ(context->tei_config[0].state, 1);
}

TEST_F(TeiTest, RemovalOfAnotherTeiOrOfATeiNotInUseKeepsTheLink) {
    boot();
    cct* established = establish(70);
    ASSERT_NE(established, nullptr);
    receive(identity(0, TEI_ID_REMOVE, 71));
    EXPECT_TRUE(lapd_record.up.empty());
    EXPECT_EQ(established->state, L2_MULTIPLE_FRAME);
    EXPECT_TRUE(take_sent().empty());
    // The TEI assigned but its link released: removed without a word to layer 3
    // beyond the release indication of the link that MDL-REMOVE frees.
    request(DL_RELEASE_REQ, 0, 70);
    receive({0x00, 0x8D, 0x73});
    lapd_record.up.clear();
    take_sent();
    receive(identity(0, TEI_ID_REMOVE, TEI_GROUP));
    EXPECT_EQ(link(0, 70), nullptr);
    EXPECT_EQ(management(take_sent()).size(), 1u);
}

TEST_F(TeiTest, MdlErrorGStartsVerifyAtOnceAndAfterTwoSecondsThenRemovesTheTei) {
    boot();
    const u16 ri = request_tei();
    receive(identity(ri, TEI_ID_ASSIGNED, 70));
    take_sent();
    run_ms(4000); // SABME 1 + 3 times, then 'G'
    EXPECT_EQ(lapd_record.mdl_errors, "G");
    std::vector<Sent> sent = management(take_sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, TEI_ID_VERIFY);
    EXPECT_EQ(sent[0].ri, 0);
    EXPECT_EQ(sent[0].ai, 70);
    run_ms(2000);
    sent = management(take_sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, TEI_ID_VERIFY);
    run_ms(1999);
    EXPECT_NE(link(0, 70), nullptr);
    run_ms(1);
    EXPECT_EQ(link(0, 70), nullptr);
    EXPECT_EQ(l2m_find_slot_tei(context.get(), 70), -1);
    EXPECT_EQ(context->tei_config[0].tei, TEI_AUTO);
    EXPECT_EQ(context->tei_config[0].state, 0);
    // Switches 0 to 22 request a TEI again only when layer 3 asks.
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(TeiTest, CheckRequestEndsVerifyAndItsTimer) {
    boot();
    cct* established = establish(70);
    ASSERT_NE(established, nullptr);
    receive(kUaF1OnTei70());
    EXPECT_EQ(lapd_record.mdl_errors, "C");
    EXPECT_EQ(management(take_sent()).size(), 1u); // verify
    // A second error while verifying keeps one T202 only.
    receive(kUaF1OnTei70());
    EXPECT_EQ(management(take_sent()).size(), 1u);
    receive(identity(0, TEI_ID_CHECK_REQUEST, 70));
    std::vector<Sent> sent = management(take_sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, TEI_ID_CHECK_RESPONSE);
    const int slot = l2m_find_slot_tei(context.get(), 70);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(context->l2m_slot[slot].slot_state, SLOT_ASSIGNED);
    EXPECT_EQ(context->l2m_slot[slot].t202_timer, nullptr);
    run_ms(6000);
    EXPECT_TRUE(management(take_sent()).empty());
    EXPECT_EQ(context->l2m_slot[slot].slot_state, SLOT_ASSIGNED);
}

TEST_F(TeiTest, DuplicateAssignmentOfAnOwnTeiStartsVerify) {
    boot();
    const u16 ri = request_tei();
    receive(identity(ri, TEI_ID_ASSIGNED, 70));
    take_sent();
    receive(identity(0x4242, TEI_ID_ASSIGNED, 70));
    std::vector<Sent> sent = management(take_sent());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, TEI_ID_VERIFY);
}

TEST_F(TeiTest, FixedTeiIsAssignedAtStartAndAgainAfterAFailedVerify) {
    set_byte(u"PTP", 1);
    set_byte(u"TEI(CIRCUIT)", 0);
    boot();
    ASSERT_NE(link(0, 0), nullptr);
    EXPECT_EQ(link(0, 0)->state, L2_TEI_ASSIGNED);
    layer1(true);
    request(DL_ESTABLISH_REQ, 0, 0);
    EXPECT_EQ(take_sent(), (Frames{{0x00, 0x01, 0x7F}}));
    run_ms(4000 + 4000); // 'G', two verifies unanswered, removed
    EXPECT_EQ(link(0, 0), nullptr);
    EXPECT_EQ(context->tei_config[0].state, 0);
    take_sent();
    lapd_record.up.clear();
    // Layer 3 needs the link again: the fixed TEI comes back with it.
    request(DL_ESTABLISH_REQ, 0, 0);
    EXPECT_EQ(take_sent(), (Frames{{0x00, 0x01, 0x7F}}));
    ASSERT_NE(link(0, 0), nullptr);
    EXPECT_EQ(link(0, 0)->state, L2_AWAITING_ESTABLISHMENT);
    EXPECT_EQ(context->tei_config[0].state, 3);
}

TEST_F(TeiTest, UsSwitchesRequestAgainAfterAFailedAssignment) {
    boot(24);
    layer1(true);
    EXPECT_EQ(management(take_sent()).size(), 1u);
    run_ms(6000);
    std::vector<Sent> sent = management(take_sent());
    // Two repetitions, then at once the next attempt.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(context->tei_config[0].state, 1);
}

} // namespace
} // namespace isdnorva::testing
