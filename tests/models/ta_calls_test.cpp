// The terminal adapter model's call machine on its own: the adapter (41 on
// line C) against the exchange, whose subscriber 33 answers. Each request
// is put in the state the case reaches first; its confirmation's info and
// the PLCI and NCCI states after it are checked.
#include "fixture.h"
#include "orva/models/ta/calls.h"
#include "orva/models/ta/controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace orva::models::ta {
namespace {

using testing::NetworkFixture;

// A request of the adapter's application 1 with its parameters.
Bytes request(std::uint8_t command, std::uint32_t address, const Bytes& parameters) {
    // Lays out the CAPI header: total length, application, command, subcommand, message number and
    // address, 12 octets in all, with the parameters behind. The length is known only at the end,
    // so a zero holds its place until then. With the single parameter octet {0} the message is 13
    // octets long.
    Bytes m;
    append16(m, 0);
    append16(m, 1);
    m.push_back(command);
    m.push_back(capi::kReq);
    append16(m, 0x55);
    append32(m, address);
    m.insert(m.end(), parameters.begin(), parameters.end());
    put16(m, 0, static_cast<std::uint16_t>(m.size()));
    return m;
}

// CONNECT_REQ to `called` with CIP 2 and the B protocols given.
Bytes connect_req(const std::string& called, std::uint16_t b1, std::uint16_t b2, std::uint16_t b3) {
    // The called number is a structure: its length, one octet for type and plan, then the digits.
    // "33" becomes 3, 0x80, '3', '3', so the length is one more than the number of digits.
    Bytes p = {2, 0, static_cast<std::uint8_t>(called.size() + 1), 0x80};
    p.insert(p.end(), called.begin(), called.end());
    // Three empty structures for the calling number and the two subaddresses, then the length of
    // the B protocol: 9 for three words of two octets and three empty configurations of one octet.
    p.insert(p.end(), {0, 0, 0, 9});
    append16(p, b1);
    append16(p, b2);
    append16(p, b3);
    p.insert(p.end(), {0, 0, 0});
    // The address is controller 1, since there is no PLCI before the CONNECT_REQ is confirmed.
    return request(capi::kConnect, 1, p);
}

// Each state is reached by way of the ones before it: Setup has a confirmed CONNECT_REQ, Active an
// answered call, and B3Active a logical connection on top of that.
enum class Reach { Nothing, Setup, Active, B3Active };

struct CallsCase {
    const char* name;
    Reach reach;
    // The request, given the call's PLCI (0x101 when there is none).
    Bytes (*message)(std::uint32_t plci);
    // 0 when the request is accepted, else the reason for refusing it.
    std::uint16_t info;
    PlciState plci_after;
    NcciState ncci_after;
};

// GoogleTest finds this by its name and argument type and prints the case's name instead of the
// raw bytes of the structure.
void PrintTo(const CallsCase& c, std::ostream* os) {
    *os << c.name;
}

// `length` is what the message claims and `behind` is how many data octets really follow, so a
// case can make the two differ: `data_b3(p, 100, 10)` claims 100 and carries 10. The ten octets in
// front are the data pointer, length, handle and flags.
Bytes data_b3(std::uint32_t plci, std::uint16_t length, std::size_t behind) {
    Bytes p(10, 0);
    p[4] = static_cast<std::uint8_t>(length);
    p[5] = static_cast<std::uint8_t>(length >> 8);
    p[6] = 7; // handle
    p.resize(p.size() + behind, 0x5A);
    // Puts connection 1 on the PLCI: 0x101 becomes NCCI 0x10101.
    return request(capi::kDataB3, plci | 0x10000, p);
}

// A refused CONNECT_REQ must leave the PLCI at P0, so it uses up no call. INFO_REQ is the one
// request accepted without a call. The block of 2049 octets carries all its data, so its size is
// the only reason left for refusing it.
const CallsCase kCases[] = {
    {"ConnectTransparent", Reach::Nothing, [](std::uint32_t) { return connect_req("33", 1, 1, 0); },
     0, PlciState::P1, NcciState::N0},
    {"ConnectB1NotSupported", Reach::Nothing,
     [](std::uint32_t) { return connect_req("33", 5, 1, 0); }, 0x3001, PlciState::P0,
     NcciState::N0},
    {"ConnectB2NotSupported", Reach::Nothing,
     [](std::uint32_t) { return connect_req("33", 1, 4, 0); }, 0x3002, PlciState::P0,
     NcciState::N0},
    {"ConnectB3NotSupported", Reach::Nothing,
     [](std::uint32_t) { return connect_req("33", 1, 1, 2); }, 0x3003, PlciState::P0,
     NcciState::N0},
    {"ConnectWithoutCalledNumber", Reach::Nothing,
     [](std::uint32_t) {
         // Ends behind the CIP value, before the called number.
         return request(capi::kConnect, 1, {2, 0});
     },
     0x2007, PlciState::P0, NcciState::N0},
    {"ConnectWithShortBProtocol", Reach::Nothing,
     [](std::uint32_t) {
         // Behind the CIP value come four empty structures and a B protocol of 3 octets: the first
         // protocol word is whole, the second is cut after one octet.
         return request(capi::kConnect, 1, {2, 0, 0, 0, 0, 0, 3, 1, 0, 1});
     },
     0x2007, PlciState::P0, NcciState::N0},
    {"DisconnectWithoutCall", Reach::Nothing,
     [](std::uint32_t p) { return request(capi::kDisconnect, p, {0}); }, 0x2002, PlciState::P0,
     NcciState::N0},
    {"AlertWithoutCall", Reach::Nothing,
     [](std::uint32_t p) { return request(capi::kAlert, p, {0}); }, 0x2002, PlciState::P0,
     NcciState::N0},
    {"InfoWithoutCall", Reach::Nothing,
     [](std::uint32_t p) { return request(capi::kInfo, p, {0}); }, 0, PlciState::P0, NcciState::N0},
    {"ConnectB3BeforeActive", Reach::Setup,
     [](std::uint32_t p) { return request(capi::kConnectB3, p, {0}); }, 0x2001, PlciState::P1,
     NcciState::N0},
    {"DisconnectWhileSettingUp", Reach::Setup,
     [](std::uint32_t p) { return request(capi::kDisconnect, p, {0}); }, 0, PlciState::P4,
     NcciState::N0},
    {"DataWithoutConnection", Reach::Active, [](std::uint32_t p) { return data_b3(p, 4, 4); },
     0x2001, PlciState::PAct, NcciState::N0},
    {"ConnectB3WhenActive", Reach::Active,
     [](std::uint32_t p) { return request(capi::kConnectB3, p, {0}); }, 0, PlciState::PAct,
     NcciState::NAct},
    {"ConnectB3Twice", Reach::B3Active,
     [](std::uint32_t p) { return request(capi::kConnectB3, p, {0}); }, 0x2001, PlciState::PAct,
     NcciState::NAct},
    {"DataOnTheConnection", Reach::B3Active, [](std::uint32_t p) { return data_b3(p, 4, 4); }, 0,
     PlciState::PAct, NcciState::NAct},
    {"DataShorterThanItsLength", Reach::B3Active,
     [](std::uint32_t p) { return data_b3(p, 100, 10); }, 0x300C, PlciState::PAct, NcciState::NAct},
    {"DataAboveTheLargestBlock", Reach::B3Active,
     [](std::uint32_t p) { return data_b3(p, 2049, 2049); }, 0x300C, PlciState::PAct,
     NcciState::NAct},
    {"DisconnectB3", Reach::B3Active,
     [](std::uint32_t p) { return request(capi::kDisconnectB3, p | 0x10000, {0}); }, 0,
     PlciState::PAct, NcciState::N0},
    {"DisconnectWithConnection", Reach::B3Active,
     [](std::uint32_t p) { return request(capi::kDisconnect, p, {0}); }, 0, PlciState::P4,
     NcciState::N0},
};

struct TaCalls : NetworkFixture, ::testing::WithParamInterface<CallsCase> {
    // Works on the base fixture's kernel and line. As a member of the derived fixture it is
    // destroyed before them.
    std::unique_ptr<Calls> calls;
    // What the adapter sends through its callback, in order; direct replies to a request do not
    // land here.
    std::vector<Bytes> up;

    void SetUp() override {
        std::string text = testing::kTwoBuses;
        text.replace(text.find("EXTRA"), 5, "");
        // Adds line C behind line B; as with the other replacements, the count has to match the
        // length of the text found.
        text.replace(text.find(R"({"name": "B"})"), 13, R"({"name": "B"}, {"name": "C"})");
        // Replacing no characters inserts the entry for 41 in front of that for 30.
        text.replace(text.find(R"({"number": "30")"), 0, R"({"number": "41", "line": "C"}, )");
        build_from(text);
        calls = std::make_unique<Calls>(kernel, net->line("C"), "41", 0x4141,
                                        [this](Bytes m) { up.push_back(std::move(m)); });
        calls->listen(0xFFFFFFFF, 1);
        calls->power(true);
        run_ms(500);
    }
    // Puts the request; its replies.
    std::vector<Bytes> put(const Bytes& m) {
        // Expects the request to be taken. Tests of messages that are refused call `take`
        // themselves.
        std::vector<Bytes> replies;
        EXPECT_TRUE(calls->take(m, replies));
        return replies;
    }
    std::size_t count_up(std::uint8_t command, std::uint8_t sub) const {
        std::size_t n = 0;
        for (const Bytes& m : up) {
            // Octets 4 and 5 of a message are its command and subcommand; a match adds one.
            n += m[4] == command && m[5] == sub;
        }
        return n;
    }
};

// The confirmation's info: behind the address, or behind the handle of a
// DATA_B3_CONF.
std::uint16_t info_of(const std::vector<Bytes>& replies, std::uint8_t command) {
    // Returns the info of the first matching confirmation. Header and address take 12 octets, so
    // the info is at 12; DATA_B3_CONF has the two octets of the handle in front, which moves it to
    // 14.
    for (const Bytes& m : replies) {
        if (m[4] == command && m[5] == capi::kConf) {
            return get16(m, command == capi::kDataB3 ? 14 : 12);
        }
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and a value returned that no case expects.
    ADD_FAILURE() << "no confirmation";
    return 0xFFFF;
}

TEST_P(TaCalls, AnswerEachRequestByTheStateOfItsCall) {
    const CallsCase& c = GetParam();
    std::uint32_t plci = 0x101;
    // Brings the call to the state the case asks for, one stage per block, and stops with an
    // ASSERT if a stage is not reached, since the result would then say nothing about the request
    // itself.
    if (c.reach != Reach::Nothing) {
        const auto replies = put(connect_req("33", 1, 1, 0));
        ASSERT_EQ(info_of(replies, capi::kConnect), 0);
        plci = get32(replies[0], 8);
        // The first PLCI on controller 1, the same value the cases without a call use for one that
        // does not exist.
        ASSERT_EQ(plci, 0x101u);
        ASSERT_EQ(calls->plci(0), PlciState::P1);
    }
    if (c.reach == Reach::Active || c.reach == Reach::B3Active) {
        // Time for subscriber 33 to answer and for CONNECT_ACTIVE_IND to come up.
        run_ms(1000);
        ASSERT_EQ(count_up(capi::kConnectActive, capi::kInd), 1u);
        ASSERT_EQ(calls->plci(0), PlciState::PAct);
        EXPECT_EQ(calls->channel_bits() & 1, 1);
        EXPECT_NE(calls->channel_of(plci), 0);
    }
    if (c.reach == Reach::B3Active) {
        // No time passes between this request and the check: the logical connection is active as
        // soon as the request is confirmed.
        const auto replies = put(request(capi::kConnectB3, plci, {0}));
        ASSERT_EQ(info_of(replies, capi::kConnectB3), 0);
        ASSERT_EQ(calls->ncci(0), NcciState::NAct);
    }
    const Bytes m = c.message(plci);
    // The states are checked right after this, before simulated time goes on. A call being cleared
    // is in P4 only at this point and is back at P0 by the end.
    std::vector<Bytes> replies = put(m);
    EXPECT_EQ(calls->plci(0), c.plci_after) << plci_state_name(calls->plci(0));
    EXPECT_EQ(calls->ncci(0), c.ncci_after) << ncci_state_name(calls->ncci(0));
    // A transparent channel confirms its data once the octets went out.
    run_ms(50);
    // A confirmation may come as a direct reply or later through the callback, so both are
    // searched. Those of the preparing requests were kept in the inner `replies`, so
    // "ConnectB3Twice" cannot pick up the confirmation of its first request.
    replies.insert(replies.end(), up.begin(), up.end());
    EXPECT_EQ(info_of(replies, m[4]), c.info);
    // The exchange ends every call the adapter started or clears.
    run_ms(2000);
    // Clearing must end with exactly one DISCONNECT_IND, after which the PLCI is free again and
    // the exchange holds no call.
    if (c.plci_after == PlciState::P4) {
        EXPECT_EQ(count_up(capi::kDisconnect, capi::kInd), 1u);
        EXPECT_EQ(calls->plci(0), PlciState::P0);
        EXPECT_EQ(exchange().calls(), 0u);
    }
}

// Applies to the TEST_P above. The TEST_F cases share the fixture but have no parameter, so they
// and `SetUp` must not call `GetParam`.
INSTANTIATE_TEST_SUITE_P(Requests, TaCalls, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Seven calls at most: the eighth CONNECT_REQ finds no PLCI; responses and
// requests the machine does not know are not taken.
TEST_F(TaCalls, SevenPlcisAndNothingElse) {
    // No simulated time passes between the requests, so none of the calls can end and give its
    // PLCI back. The PLCIs run from 0x101 to 0x701.
    for (std::uint32_t i = 1; i <= 7; ++i) {
        const auto replies = put(connect_req("33", 1, 1, 0));
        EXPECT_EQ(info_of(replies, capi::kConnect), 0);
        EXPECT_EQ(get32(replies[0], 8), i << 8 | 1);
    }
    EXPECT_EQ(info_of(put(connect_req("33", 1, 1, 0)), capi::kConnect), 0x2004);
    std::vector<Bytes> replies;
    // A request the machine does not know gets no reply at all, and the return value tells the
    // caller that it is still unhandled.
    EXPECT_FALSE(calls->take(request(capi::kFacility, 1, {0, 0, 0}), replies));
    EXPECT_TRUE(replies.empty());
    // A response for PLCI 9, which was never given out. `request` always writes the subcommand of
    // a request, so octet 5 is changed afterwards. The message is taken but counted as not
    // handled.
    Bytes resp = request(capi::kConnect, 0x901, {0, 0});
    resp[5] = capi::kResp;
    EXPECT_TRUE(calls->take(resp, replies));
    EXPECT_EQ(calls->counters().not_handled, 1u);
}

// The DATA_B3_INDs' data, joined.
Bytes data_up(const std::vector<Bytes>& up) {
    // Joined because a transparent channel keeps no block boundaries, so a pattern sent in one
    // piece may come up split over two indications. The data begin at 22: 12 octets of header and
    // address and 10 of parameters.
    Bytes out;
    for (const Bytes& m : up) {
        if (m[4] == capi::kDataB3 && m[5] == capi::kInd && m.size() >= 22) {
            out.insert(out.end(), m.begin() + 22, m.end());
        }
    }
    return out;
}

bool holds(const Bytes& octets, const Bytes& part) {
    return std::search(octets.begin(), octets.end(), part.begin(), part.end()) != octets.end();
}

// Looped at layer 1, a transparent call's data come back to the host and
// never reach the called terminal; without the loop they go to it.
TEST_F(TaCalls, LoopbackReturnsTheAdaptersOwnData) {
    t21->on_setup = OnSetup::Answer;
    bring_up({t21.get()});
    const auto replies = put(connect_req("21", 1, 1, 0));
    const std::uint32_t plci = get32(replies[0], 8);
    run_ms(1000);
    ASSERT_EQ(calls->plci(0), PlciState::PAct);
    ASSERT_EQ(info_of(put(request(capi::kConnectB3, plci, {0})), capi::kConnectB3), 0);
    // The values run from 0x10 to 0x4F without repeating, so a run of idle or filler octets cannot
    // be mistaken for the pattern.
    Bytes pattern(64);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<std::uint8_t>(0x10 + i);
    }
    auto send = [&] {
        // With nothing behind the parameters this is 22 octets long and its length field says so.
        // Once the 64 octets are appended the length has to be written again, as 86.
        Bytes m = data_b3(plci, static_cast<std::uint16_t>(pattern.size()), 0);
        m.resize(22);
        m.insert(m.end(), pattern.begin(), pattern.end());
        put16(m, 0, static_cast<std::uint16_t>(m.size()));
        put(m);
        // The 64 octets take 8 ms at the 8000 octets per second of a B channel, so this leaves
        // ample time for them to arrive.
        run_ms(200);
    };
    auto heard_by_21 = [&] { return holds(t21->b_in[0], pattern) || holds(t21->b_in[1], pattern); };
    // The looped case has to come first: what terminal 21 hears stays in `b_in`, so after a send
    // without the loop the check that it heard nothing could not hold.
    calls->loopback(true);
    // Only data that come up from here on may count as returned.
    up.clear();
    send();
    EXPECT_TRUE(holds(data_up(up), pattern));
    EXPECT_FALSE(heard_by_21());
    calls->loopback(false);
    send();
    EXPECT_TRUE(heard_by_21());
}

// An analog port that needs a B channel while both are in calls asks the
// bundle member's application to give its call up, and tells it when the
// channel is free again; the host's response is taken.
TEST_F(TaCalls, APortTakesABundleMembersChannel) {
    Controller controller{ControllerConfig{}};
    controller.attach(calls.get());
    auto take = [&](Bytes m, std::uint16_t applid) {
        // `request` always writes application 1; overwriting octets 2 and 3 lets two applications
        // own one call each.
        put16(m, 2, applid);
        std::vector<Bytes> replies;
        controller.take(m, replies);
        return replies;
    };
    // The parameters are a function number of four octets and then its payload. The address is the
    // controller, and the subcommand can be set, so the same helper also makes the host's
    // response.
    auto manufacturer = [&](std::uint8_t sub, std::uint32_t function, Bytes payload) {
        Bytes p;
        append32(p, function);
        p.insert(p.end(), payload.begin(), payload.end());
        Bytes m = request(capi::kManufacturer, 1, p);
        m[5] = sub;
        return m;
    };
    EXPECT_EQ(controller.voice_channel(true), std::nullopt); // both channels free
    // Application 1 gets PLCI 0x101 and application 2 gets 0x201, which together fill both B
    // channels.
    take(connect_req("33", 1, 1, 0), 1);
    take(connect_req("33", 1, 1, 0), 2);
    run_ms(1000);
    ASSERT_EQ(calls->on_channels().size(), 2u);
    EXPECT_EQ(controller.voice_channel(true), std::nullopt); // no bundle member
    take(manufacturer(capi::kReq, code::kSuspendable, {1}), 2);
    take(manufacturer(capi::kReq, code::kSuspendable, {1}), 1);
    // Both calls were marked as ones that may be given up; application 1 now withdraws its mark,
    // so the choice has to fall on application 2.
    take(manufacturer(capi::kReq, code::kSuspendable, {0}), 1);
    const std::optional<Bytes> suspend = controller.voice_channel(true);
    ASSERT_TRUE(suspend.has_value());
    // 12 octets of header and address, 4 of function number and 4 for the PLCI to be given up.
    EXPECT_EQ(suspend->size(), 20u);
    EXPECT_EQ(get16(*suspend, 0), 20);
    EXPECT_EQ(get16(*suspend, 2), 2);
    EXPECT_EQ((*suspend)[4], capi::kManufacturer);
    EXPECT_EQ((*suspend)[5], capi::kInd);
    EXPECT_EQ(get32(*suspend, 12), code::kBodSuspend);
    EXPECT_EQ(get32(*suspend, 16), 0x201u);
    EXPECT_EQ(controller.voice_channel(true), std::nullopt); // asked already
    take(manufacturer(capi::kResp, code::kBodSuspend, {}), 2);
    EXPECT_EQ(controller.counters().bod_responses, 1u);
    const std::optional<Bytes> resume = controller.voice_channel(false);
    ASSERT_TRUE(resume.has_value());
    EXPECT_EQ(get16(*resume, 2), 2);
    EXPECT_EQ(get32(*resume, 12), code::kBodResume);
    EXPECT_EQ(get32(*resume, 16), 0x201u);
    // One resume answers one suspend; after it there is nothing left to report.
    EXPECT_EQ(controller.voice_channel(false), std::nullopt);
}

} // namespace
} // namespace orva::models::ta
