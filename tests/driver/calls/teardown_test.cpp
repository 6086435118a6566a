// A board removed or pulled out while a call on it carries data: the
// network clears the other side's call, and the board leaves nothing
// behind. An orderly removal waits for the call's end.
#include "call_machine.h"

#include "capi_message.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using namespace isdnorva;

enum class Teardown : std::uint8_t { Remove, SurpriseRemove };

struct TeardownCase {
    const char* name;
    BoardKind kind;
    Teardown how;
};

void PrintTo(const TeardownCase& c, std::ostream* os) {
    *os << c.name;
}

const TeardownCase kTeardowns[] = {
    {"IpacRemove", kIpac, Teardown::Remove},
    {"IsacHscxRemove", kIsacHscx, Teardown::Remove},
    {"IpacSurpriseRemove", kIpac, Teardown::SurpriseRemove},
    {"IsacHscxSurpriseRemove", kIsacHscx, Teardown::SurpriseRemove},
};

class Teardowns : public CallMachine, public ::testing::WithParamInterface<TeardownCase> {
  protected:
    // The blocks of adapter contexts and their buffer pools.
    std::size_t adapter_blocks() const {
        std::size_t n = 0;
        for (const auto& block : pc->kernel().pool().outstanding()) {
            n += block.site.find("orva100.cpp") != std::string::npos ||
                         block.site.find("ks_buffer.cpp") != std::string::npos
                     ? 1
                     : 0;
        }
        return n;
    }
};

TEST_P(Teardowns, ClearTheActiveCallAndLeaveNothingBehind) {
    const TeardownCase& c = GetParam();
    boot_pair(c.kind, c.kind);
    const std::size_t blocks = adapter_blocks();
    const Bytes protocol = b_protocol(0, 1, 0);
    ASSERT_TRUE(call(alpha, beta, protocol));
    // Data in flight both ways when the board goes; the driver reads the
    // blocks until it confirms them.
    std::vector<Bytes> blocks_out;
    for (std::uint8_t i = 0; i < 6; ++i) {
        blocks_out.push_back(pattern(i % 2 == 0 ? 200 : 150, i));
    }
    for (std::uint16_t i = 0; i < 6; ++i) {
        EXPECT_EQ(send_data(i % 2 == 0 ? alpha : beta, blocks_out[i], i), 0);
    }
    run_ms(4);

    switch (c.how) {
    case Teardown::Remove:
        // Refused while the call is in progress: the call carries on, and
        // the board goes once it is cleared.
        EXPECT_NE(pc->pnp().query_remove("beta"), STATUS_SUCCESS);
        run_ms(600);
        expect_data_both_ways(alpha, beta, true, 2);
        clear(alpha);
        ASSERT_EQ(pc->pnp().query_remove("beta"), STATUS_SUCCESS);
        ASSERT_EQ(pc->pnp().remove("beta"), STATUS_SUCCESS);
        break;
    case Teardown::SurpriseRemove:
        ASSERT_EQ(pc->pnp().unplug("beta"), STATUS_SUCCESS);
        break;
    }
    // Long enough for the network to give up on the board's data link.
    rig->run_ms(130000, 50);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(alpha.plci, 0u);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);

    // The board's context and pools went with it; alpha keeps its own.
    EXPECT_EQ(adapter_blocks(), blocks / 2);
}

INSTANTIATE_TEST_SUITE_P(Boards, Teardowns, ::testing::ValuesIn(kTeardowns),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orva::test
