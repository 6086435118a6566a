// The chip code against the register-level models of the Siemens boards on
// a line of the exchange: layer 1 activated from either end and
// deactivated, followed through the chip's C/I indications.
#include "driver_machine.h"
#include "orva/models/chips/siemens.h"
#include "orva100.h"
#include "siemens.h"

#include <gtest/gtest.h>

#include <string>

namespace orva::test {
namespace {

using isdnorva::ORVA100_Context;

std::string line_machine(const std::string& hardware_id, const std::string& model,
                         const std::string& line_kind) {
    const std::string device =
        adapter_device("board",
                       R"("bus": "isa", "hardware_ids": ["ISAPNP\\)" + hardware_id + R"("],
        "model": { "type": ")" +
                           model + R"(" }, "line": "line-a",
        "resources": { "ports": [ { "base": "0x300", "length": 8 } ],
                       "interrupt": { "irq": 5, "mode": "latched" } })",
                       "ISAPNP\\\\" + hardware_id + "\\\\0000", "0000", R"("NAME": "board")");
    return R"({"name": "line", "windows": "2000", "devices": [)" + device +
           R"(], "network": { "seed": 3, "lines": [ { "name": "line-a", "kind": ")" + line_kind +
           R"(" } ], "subscribers": [ { "number": "4711", "line": "line-a" } ] } })";
}

BOOLEAN request_activation(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    context->requested_d_state = 4;
    isdnorva::siemens_l1_ops.change_d_state(context);
    return TRUE;
}

class LineTest : public DriverMachineTest {
  protected:
    LineTest() : DriverMachineTest("orva-line-") {}

    void boot_board(const std::string& hardware_id, const std::string& model,
                    const std::string& line_kind = "bus") {
        boot(line_machine(hardware_id, model, line_kind), "line.json");
        context = static_cast<ORVA100_Context*>(driver_entry()->cards[0]->family);
        ASSERT_NE(context, nullptr);
        board = dynamic_cast<models::chips::siemens::SiemensBoard*>(pc->board("board"));
        ASSERT_NE(board, nullptr);
        ASSERT_NE(board->line(), nullptr);
        run_ms(50);
    }
    void run_ms(std::int64_t ms) { pc->kernel().run_for(ms * kernel::kUnitsPerMillisecond); }

    ORVA100_Context* context = nullptr;
    models::chips::siemens::SiemensBoard* board = nullptr;
};

struct BoardCase {
    const char* name;
    const char* hardware_id;
    const char* model;
};

const BoardCase kBoards[] = {
    {"Ipac", "ORV0108", "ipac"},
    {"IsacWithHscx", "ORV0100", "isac-hscx"},
};

TEST_F(LineTest, TheNetworkActivatesAndDeactivatesLayerOne) {
    for (const BoardCase& c : kBoards) {
        SCOPED_TRACE(c.name);
        boot_board(c.hardware_id, c.model);
        EXPECT_EQ(context->l1_state, 3);
        board->line()->activate_from_network();
        run_ms(200);
        EXPECT_EQ(context->l1_state, 7);
        EXPECT_EQ(context->chan_block[0].active, 1);
        // Activated, the D channel lets its frame interrupts through.
        EXPECT_EQ(context->chan_block[0].int_mask & 0xD0, 0);
        board->line()->deactivate_from_network();
        run_ms(200);
        EXPECT_EQ(context->l1_state, 3);
        EXPECT_EQ(context->chan_block[0].active, 0);
    }
}

TEST_F(LineTest, TheTerminalAsksForLayerOneAndGetsIt) {
    for (const BoardCase& c : kBoards) {
        SCOPED_TRACE(c.name);
        boot_board(c.hardware_id, c.model);
        on_thread([&] {
            KeSynchronizeExecution(static_cast<PKINTERRUPT>(context->interrupt), request_activation,
                                   context);
        });
        run_ms(200);
        EXPECT_EQ(context->l1_state, 7);
        EXPECT_EQ(context->chan_block[0].active, 1);
    }
}

} // namespace
} // namespace orva::test
