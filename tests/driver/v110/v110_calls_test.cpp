// A CAPI application on a passive board calls the network's V.110 peers
// through the whole driver, the chip models and the exchange: at every
// user rate the B channel runs in the V.110 mode, the logical connection
// becomes active when the frames are aligned both ways, and characters go
// to the echoing peer and back byte for byte. Bit errors and slips from
// the peer cost the alignment, which is found again without the
// connection noticing; a peer that turns its circuits off ends the
// logical connection. The Siemens board runs every rate; the HFC-S PCI,
// the port HFC of the PC card and the W6692 each a few, between them
// every packing of frame bits into line octets. The machine's shutdown
// bug-checks on any pool buffer still held.
#include "call_machine.h"

#include "capi_message.h"
#include "orva/models/chips/hfc.h"
#include "orva/models/chips/w6692.h"
#include "orva/models/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <ostream>
#include <string>

namespace orva::test {
namespace {

using namespace isdnorva;

const std::uint16_t kRates[] = {1200, 2400, 4800, 9600, 14400, 19200, 38400};

std::string number_of(std::uint16_t rate) {
    return "3" + std::to_string(rate);
}

// The two boards' machine with a V.110 peer per rate; the calls are made
// on alpha.
std::string machine(const BoardKind& alpha_kind) {
    std::string peers;
    for (std::uint16_t rate : kRates) {
        peers += R"({ "number": ")" + number_of(rate) +
                 R"(", "behaviour": "answer", "v110": { "rate": )" + std::to_string(rate) +
                 R"( } }, )";
    }
    return with_subscribers(two_board_machine(alpha_kind, kIsacHscx, "bus"), peers);
}

// B1 V.110 asynchronous at the rate, 8 bits, no parity, one stop bit;
// B2 and B3 transparent.
Bytes v110_protocol(std::uint16_t rate) {
    Bytes p = {2, 0, 1, 0, 0, 0, 8};
    for (std::uint16_t word : {rate, std::uint16_t{8}, std::uint16_t{0}, std::uint16_t{0}}) {
        p.push_back(static_cast<u8>(word));
        p.push_back(static_cast<u8>(word >> 8));
    }
    p.insert(p.end(), {0, 0});
    return p;
}

class V110Calls : public CallMachine {
  protected:
    void SetUp() override {
        CallMachine::SetUp();
        boot_apps(machine(alpha_kind()), "v110.json");
    }
    virtual const BoardKind& alpha_kind() const { return kIpac; }

    models::v110::Peer* peer(std::uint16_t rate) {
        return pc->network()->exchange().v110_peer(number_of(rate));
    }
    // The V.110 state of the B channel of alpha's call.
    v110_block* channel() {
        for (u8 ch = 1; ch <= 2; ++ch) {
            if (context(0)->chan_block[ch].b_mode == B_MODE_V110 &&
                context(0)->chan_block[ch].active != 0) {
                return &context(0)->chan_block[ch].v110;
            }
        }
        return nullptr;
    }
    // The chip of a W6692 or HFC board has the channel in the V.110 mode:
    // the W6692's B mode transparent with the channel's interrupt mask,
    // the HFC's channel transparent at 64 kbit/s, not inverted, sent and
    // received.
    void expect_v110_mode() {
        u8 ch = 0;
        for (u8 c = 1; c <= 2; ++c) {
            if (&context(0)->chan_block[c].v110 == channel()) {
                ch = c;
            }
        }
        ASSERT_NE(ch, 0);
        models::chips::Board* b = pc->board("alpha");
        const std::string half = ch == 1 ? "B1." : "B2.";
        if (auto* w = dynamic_cast<models::chips::w6692::W6692Board*>(b)) {
            const auto& map = w->registers();
            EXPECT_EQ(map.get(map.id(half + "B_MODE")), 0x80u);
            EXPECT_EQ(map.get(map.id(half + "B_EXIM")), context(0)->chan_block[ch].int_mask);
            return;
        }
        models::chips::hfc::HfcChip* chip = nullptr;
        if (auto* pci = dynamic_cast<models::chips::hfc::HfcPciBoard*>(b)) {
            chip = &pci->chip();
        } else if (auto* card = dynamic_cast<models::chips::hfc::HfcPortBoard*>(b)) {
            chip = &card->chip();
        }
        if (chip == nullptr) {
            return;
        }
        const auto& map = chip->registers();
        const std::uint32_t bit = ch == 1 ? 0x01u : 0x02u;
        EXPECT_NE(map.get(map.id("CTMT")) & bit, 0u);
        EXPECT_EQ(map.get(map.id("SCTRL_E")) & (0x50u << (ch - 1)), 0u);
        EXPECT_NE(map.get(map.id("SCTRL")) & bit, 0u);
        EXPECT_NE(map.get(map.id("SCTRL_R")) & bit, 0u);
    }

    // Sends `data` in blocks and runs until it came back, or `ms` passed.
    void echo(const Bytes& data, std::int64_t ms) {
        const std::size_t before = alpha.data.size();
        const std::size_t half = data.size() / 2;
        EXPECT_EQ(
            send_data(alpha, Bytes(data.begin(), data.begin() + static_cast<long>(half)), handle++),
            0);
        EXPECT_EQ(
            send_data(alpha, Bytes(data.begin() + static_cast<long>(half), data.end()), handle++),
            0);
        for (std::int64_t t = 0; t < ms && alpha.data.size() < before + data.size(); t += 50) {
            run_ms(50);
        }
        run_ms(100);
        EXPECT_EQ(Bytes(alpha.data.begin() + static_cast<long>(before), alpha.data.end()), data);
    }

    // One call to the peer of the rate: aligned both ways, a quarter
    // second of characters each way, bit errors and a slip survived,
    // cleared; the pool-0 buffers free after the first call (the link's
    // timers and the receive slots keep some from then on) are free again.
    void call_at(std::uint16_t rate, std::optional<u16>& pool0) {
        SCOPED_TRACE(rate);
        alpha.got.clear();
        alpha.data.clear();
        ASSERT_EQ(rig->connect(alpha, number_of(rate), v110_protocol(rate)), 0);
        run_ms(1500);
        ASSERT_EQ(alpha.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);
        ASSERT_NE(channel(), nullptr);
        EXPECT_EQ(channel()->user_rate, rate);
        EXPECT_EQ(send(alpha, CAPI_CONNECT_B3, CAPI_REQ, alpha.plci, {0}), 0);
        run_ms(300);
        // Active once the frames are aligned both ways.
        ASSERT_EQ(alpha.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 1u);
        models::v110::Peer* p = peer(rate);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->remote_ready());
        expect_v110_mode();

        const std::size_t n = rate / 40;
        echo(pattern(n, static_cast<u8>(rate / 100)), 4000);
        EXPECT_EQ(p->received(), pattern(n, static_cast<u8>(rate / 100)));

        // Bit errors, then a slip: the alignment goes and comes back. A new
        // hunt starts with the budget of three seconds, below what the
        // channel is left with beforehand.
        for (int upset = 0; upset < 2; ++upset) {
            v110_block* v = channel();
            ASSERT_NE(v, nullptr);
            v->hunt_budget = v->rehunt_budget + 1;
            if (upset == 0) {
                p->corrupt_frames(3);
            } else {
                p->slip(-1);
            }
            run_ms(200);
            EXPECT_LE(v->hunt_budget, v->rehunt_budget);
            EXPECT_EQ(v->sync_state, 1);
            EXPECT_EQ(v->disconnect, 0);
            echo(pattern(n / 2 + 10, static_cast<u8>(upset + 7)), 4000);
        }
        EXPECT_EQ(alpha.count(CAPI_DISCONNECT_B3, CAPI_IND), 0u);

        EXPECT_EQ(send(alpha, CAPI_DISCONNECT, CAPI_REQ, alpha.plci, {0}), 0);
        run_ms(1000);
        EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 1u);
        EXPECT_EQ(pc->network()->exchange().calls(), 0u);
        if (!pool0) {
            pool0 = context(0)->pool_free[POOL_D];
        }
        EXPECT_EQ(context(0)->pool_free[POOL_D], *pool0);
    }

    std::uint16_t handle = 1;
};

TEST_F(V110Calls, EachUserRateCarriesCharactersBothWaysAndSurvivesErrorsAndSlips) {
    std::optional<u16> pool0;
    for (std::uint16_t rate : kRates) {
        call_at(rate, pool0);
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST_F(V110Calls, APeerThatTurnsItsCircuitsOffEndsTheLogicalConnection) {
    ASSERT_EQ(rig->connect(alpha, number_of(9600), v110_protocol(9600)), 0);
    run_ms(1500);
    EXPECT_EQ(send(alpha, CAPI_CONNECT_B3, CAPI_REQ, alpha.plci, {0}), 0);
    run_ms(300);
    ASSERT_EQ(alpha.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 1u);
    peer(9600)->set_ready(false);
    run_ms(200);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT_B3, CAPI_IND), 1u);
    // Without its B channel the call is cleared, as a normal clearing.
    run_ms(1000);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
    const auto& records = pc->network()->exchange().records();
    const auto disconnect =
        std::find_if(records.begin(), records.end(), [](const models::Q931Record& r) {
            return r.direction == models::Direction::ToNetwork &&
                   r.type == static_cast<std::uint8_t>(models::q931::Message::Disconnect);
        });
    ASSERT_NE(disconnect, records.end());
    EXPECT_EQ(disconnect->cause, std::optional<std::uint8_t>{16});
}

// The circuits go off before the application asks for the connection: the
// connection it asks for then ends at once, not waiting for a
// synchronisation that cannot come.
TEST_F(V110Calls, APeerGoneBeforeTheConnectionIsAskedForEndsItAtOnce) {
    ASSERT_EQ(rig->connect(alpha, number_of(9600), v110_protocol(9600)), 0);
    run_ms(1500);
    peer(9600)->set_ready(false);
    run_ms(200);
    ASSERT_NE(channel(), nullptr);
    EXPECT_NE(channel()->disconnect, 0);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT_B3, CAPI_IND), 0u);
    EXPECT_EQ(send(alpha, CAPI_CONNECT_B3, CAPI_REQ, alpha.plci, {0}), 0);
    run_ms(300);
    EXPECT_EQ(alpha.count(CAPI_CONNECT_B3, CAPI_CONF), 1u);
    EXPECT_EQ(alpha.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 0u);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT_B3, CAPI_IND), 1u);
    run_ms(1000);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
}

// A V.110 terminal adapter of the network calls the board: the called
// application's connection follows its answer and becomes active once the
// frames are aligned both ways; characters go to the echoing adapter and
// back, and the adapter's own reach the application; the network clears.
TEST_F(V110Calls, APeerCallsTheBoard) {
    models::Subscriber caller;
    caller.number = "39600";
    caller.behaviour.kind = models::BehaviourKind::Answer;
    caller.behaviour.v110 = models::v110::Options{};
    alpha.answer_with = v110_protocol(9600);
    models::Exchange& exchange = pc->network()->exchange();
    ASSERT_TRUE(exchange.place_call(caller, "11"));
    run_ms(1500);
    ASSERT_EQ(alpha.count(CAPI_CONNECT, CAPI_IND), 1u);
    ASSERT_EQ(alpha.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);
    run_ms(300);
    ASSERT_EQ(alpha.count(CAPI_CONNECT_B3_ACTIVE, CAPI_IND), 1u);
    ASSERT_NE(channel(), nullptr);
    EXPECT_EQ(channel()->user_rate, 9600);
    models::v110::Peer* p = exchange.v110_peer("39600");
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->remote_ready());
    echo(pattern(240, 5), 4000);
    EXPECT_EQ(p->received(), pattern(240, 5));
    const Bytes own = pattern(120, 6);
    const std::size_t before = alpha.data.size();
    p->send(own);
    for (int t = 0; t < 3000 && alpha.data.size() < before + own.size(); t += 50) {
        run_ms(50);
    }
    EXPECT_EQ(Bytes(alpha.data.begin() + static_cast<long>(before), alpha.data.end()), own);
    EXPECT_EQ(p->counters().framing_errors, 0u);

    EXPECT_TRUE(exchange.clear_call("39600"));
    run_ms(1000);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT_B3, CAPI_IND), 1u);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(exchange.calls(), 0u);
}

// The other chip families: the board, and the rates called through it.
struct BoardCase {
    const char* name;
    BoardKind kind;
    std::uint16_t rates[3];
};
void PrintTo(const BoardCase& c, std::ostream* out) {
    *out << c.name;
}

const BoardCase kBoards[] = {
    {"HfcPci", kHfcPci, {1200, 14400, 38400}},
    {"PortHfc", kPortHfc, {2400, 9600, 38400}},
    {"W6692", kW6692, {4800, 19200, 38400}},
};

class V110Boards : public V110Calls, public ::testing::WithParamInterface<BoardCase> {
  protected:
    const BoardKind& alpha_kind() const override { return GetParam().kind; }
};

TEST_P(V110Boards, CarryCharactersBothWaysAndSurviveErrorsAndSlips) {
    std::optional<u16> pool0;
    for (std::uint16_t rate : GetParam().rates) {
        call_at(rate, pool0);
        if (HasFatalFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, V110Boards, ::testing::ValuesIn(kBoards),
                         [](const ::testing::TestParamInfo<BoardCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace orva::test
