// Faults of the chip models in the middle of a call: the chip code drops
// the frame whole and counts it, and the protocols above recover (LAPD
// sends the lost frame again; an HDLC B channel loses that frame alone).
#include "call_machine.h"

#include "capi_message.h"
#include "orva/models/faults.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orva::test {
namespace {

using namespace isdnorva;

enum : std::uint8_t { kOverflow = 2, kBadFrame = 3 };

struct Fault {
    const char* name;
    BoardKind beta;
    const char* site;
    const char* target; // empty: none
    std::uint64_t occurrence;
    std::uint8_t counted; // the error kind the driver counts
};

void PrintTo(const Fault& f, std::ostream* os) {
    *os << f.name;
}

const Fault kDFaults[] = {
    {"IpacFifoOverrun", kIpac, "chip.fifo.overrun", "D.RFIFO", 3, kOverflow},
    {"IsacFifoOverrun", kIsacHscx, "chip.fifo.overrun", "D.RFIFO", 3, kOverflow},
    {"IpacCrcError", kIpac, "chip.rx.crc", "", 1, kBadFrame},
    {"IsacCrcError", kIsacHscx, "chip.rx.crc", "", 1, kBadFrame},
    {"IpacFrameTooLong", kIpac, "chip.rx.long", "", 1, kBadFrame},
    {"IsacFrameTooLong", kIsacHscx, "chip.rx.long", "", 1, kBadFrame},
};

models::FaultRule rule_for(const Fault& f) {
    models::FaultRule rule;
    rule.site = f.site;
    rule.line = "beta";
    rule.occurrences = {f.occurrence};
    if (*f.target != '\0') {
        rule.target = f.target;
    }
    return rule;
}

class DChannelFaults : public CallMachine, public ::testing::WithParamInterface<Fault> {};

// The network's DISCONNECT reaches the called board damaged: dropped whole,
// never handed up as a frame, and taken once LAPD sends it again.
TEST_P(DChannelFaults, AreDroppedWholeAndLapdRecovers) {
    const Fault& f = GetParam();
    boot_pair(kIpac, f.beta);
    ASSERT_TRUE(call(alpha, beta, b_protocol(0, 1, 0)));
    const std::uint16_t before = context(1)->card->statistics.error_counts[f.counted][0];
    pc->network()->faults().add(rule_for(f));
    clear(alpha);
    run_ms(1500);
    EXPECT_EQ(context(1)->card->statistics.error_counts[f.counted][0], before + 1);
    EXPECT_EQ(beta.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(beta.plci, 0u);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
    decoded_d_tap("line-b");
}

INSTANTIATE_TEST_SUITE_P(Chips, DChannelFaults, ::testing::ValuesIn(kDFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// An over-run in the B channel's receive FIFO costs the frame it hit and
// no other; the call carries on.
TEST_F(CallMachine, ABChannelOverrunLosesOneFrameWhole) {
    for (const BoardKind& kind : {kIpac, kIsacHscx}) {
        SCOPED_TRACE(kind.name);
        boot_pair(kIpac, kind);
        ASSERT_TRUE(call(alpha, beta, b_protocol(0, 1, 0)));
        const auto& errors = context(1)->card->statistics.error_counts;
        const std::uint16_t before = errors[kOverflow][1] + errors[kOverflow][2];
        pc->network()->faults().add(rule_for({"", kind, "chip.fifo.overrun", "A.RFIFO", 40, 0}));
        const Bytes frames[3] = {pattern(150, 1), pattern(150, 2), pattern(150, 3)};
        for (std::uint16_t i = 0; i < 3; ++i) {
            EXPECT_EQ(send_data(alpha, frames[i], i), 0);
        }
        run_ms(500);
        EXPECT_EQ(errors[kOverflow][1] + errors[kOverflow][2], before + 1);
        EXPECT_EQ(beta.frames, (std::vector<Bytes>{frames[1], frames[2]}));
        expect_data_both_ways(alpha, beta, true, 9);
        clear(alpha);
    }
}

} // namespace
} // namespace orva::test
