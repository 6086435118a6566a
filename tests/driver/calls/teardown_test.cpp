// A board removed, pulled out or shut down while a call on it carries
// data: the network clears the other side's call, a shutdown tells the
// board's application, and the board leaves nothing behind. An orderly removal waits for the call's end. A board stopped and started again
// during a call ends that call and carries the next ones.
#include "call_machine.h"

#include "capi_message.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using namespace isdnorva;

enum class Teardown : std::uint8_t { Remove, SurpriseRemove, Shutdown };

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
    {"IpacShutdown", kIpac, Teardown::Shutdown},
    {"IsacHscxShutdown", kIsacHscx, Teardown::Shutdown},
};

class BoardTeardown : public CallMachine {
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
    // The system's shutdown request to one board's device, as the system
    // sends it to every device registered for it.
    void shut_down(int board) {
        PDEVICE_OBJECT device = context(board)->card->device;
        on_thread([&] {
            PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
            PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
            stack->MajorFunction = IRP_MJ_SHUTDOWN;
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS {
                    return STATUS_MORE_PROCESSING_REQUIRED;
                },
                nullptr, TRUE, TRUE, TRUE);
            IoCallDriver(device, irp);
            IoFreeIrp(irp);
        });
    }
};

class Teardowns : public BoardTeardown, public ::testing::WithParamInterface<TeardownCase> {};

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
    case Teardown::Shutdown:
        // The board stops with its call, which it clears: its application
        // is told. Its interrupt is quiet from then on.
        shut_down(1);
        rig->run_ms(100);
        EXPECT_EQ(beta.count(CAPI_DISCONNECT, CAPI_IND), 1u);
        EXPECT_EQ(driver_entry()->cards[1], nullptr);
        ASSERT_NE(dynamic_cast<models::chips::siemens::SiemensBoard*>(board(1)), nullptr);
        EXPECT_FALSE(
            dynamic_cast<models::chips::siemens::SiemensBoard*>(board(1))->irq().asserted());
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

struct RestartCase {
    const char* name;
    BoardKind kind; // beta, the board that is stopped and started again
    BoardKind other;
    const char* line_kind;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.name;
}

const RestartCase kRestarts[] = {
    {"Ipac", kIpac, kIpac, "bus"},       {"IsacHscx", kIsacHscx, kIpac, "bus"},
    {"W6692", kW6692, kIpac, "bus"},     {"HfcPci", kHfcPci, kIpac, "bus"},
    {"PortHfc", kPortHfc, kIpac, "bus"}, {"IccOverU", kIccHscx, kIccHscx, "u"},
};

class Restarts : public BoardTeardown, public ::testing::WithParamInterface<RestartCase> {};

// The network keeps the line active while the board is stopped and its
// chip reset at the start: the restarted board takes the line's state from
// the chip, ends its lost call and is called and calls again.
TEST_P(Restarts, EndTheCallAndCarryTheNextOne) {
    const RestartCase& c = GetParam();
    boot_pair(c.other, c.kind, c.line_kind);
    ASSERT_TRUE(call(alpha, beta, b_protocol(0, 1, 0)));
    for (std::uint16_t i = 0; i < 4; ++i) {
        EXPECT_EQ(send_data(i % 2 == 0 ? alpha : beta, pattern(180, static_cast<u8>(i)), i), 0);
    }
    run_ms(4);

    ASSERT_EQ(pc->pnp().stop("beta"), STATUS_SUCCESS);
    // The stop lets go of the data links before the worker ends: nothing
    // of it is left to run at the next start.
    EXPECT_TRUE(IsListEmpty(&context(1)->task_list.head));
    rig->run_ms(200);
    ASSERT_EQ(pc->pnp().restart("beta"), STATUS_SUCCESS);
    // It counts once among the started adapters, as before the stop.
    EXPECT_EQ(driver_entry()->started_cards, 2);
    // The restarted board has lost its call: its application is told, and
    // the network clears the other side once it gives up on the link.
    rig->run_ms(130000, 50);
    EXPECT_EQ(beta.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(beta.plci, 0u);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 1u);
    EXPECT_EQ(alpha.plci, 0u);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);

    // Called and calling again, with data both ways each time.
    ASSERT_TRUE(call(alpha, beta, b_protocol(0, 1, 0)));
    expect_data_both_ways(alpha, beta, true, 3);
    clear(alpha);
    ASSERT_TRUE(call(beta, alpha, b_protocol(1, 1, 0)));
    expect_data_both_ways(beta, alpha, false, 9);
    clear(beta);
    EXPECT_EQ(alpha.plci, 0u);
    EXPECT_EQ(beta.plci, 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, Restarts, ::testing::ValuesIn(kRestarts),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orva::test
