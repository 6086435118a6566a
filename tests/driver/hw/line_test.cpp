// The chip code against the register-level models of the Siemens boards on
// a line of the exchange: layer 1 activated from either end and
// deactivated, followed through the chip's C/I indications.
#include "driver_machine.h"
#include "orva/models/chips/siemens.h"
#include "orva/models/chips/w6692.h"
#include "orva100.h"
#include "siemens.h"

#include <gtest/gtest.h>

#include <string>

namespace orva::test {
namespace {

using isdnorva::ORVA100_Context;

std::string isa_line_board(const std::string& hardware_id, const std::string& model) {
    return adapter_device("board",
                          R"("bus": "isa", "hardware_ids": ["ISAPNP\\)" + hardware_id + R"("],
        "model": { "type": ")" +
                              model + R"(" }, "line": "line-a",
        "resources": { "ports": [ { "base": "0x300", "length": 8 } ],
                       "interrupt": { "irq": 5, "mode": "latched" } })",
                          "ISAPNP\\\\" + hardware_id + "\\\\0000", "0000", R"("NAME": "board")");
}

// A PCI board of the family's own ids (`device` gives the card type) with
// one I/O window of `ports` ports.
std::string pci_line_board(const std::string& device, const std::string& model,
                           const std::string& ports) {
    return adapter_device(
        "board",
        R"("bus": "pci", "hardware_ids": ["PCI\\VEN_1A2B&DEV_)" + device +
            R"(&SUBSYS_00000000"], "model": { "type": ")" + model +
            R"(" }, "line": "line-a", "pci": { "bus": 0, "slot": 9, "function": 0,
            "vendor_id": "0x1a2b", "device_id": "0x)" +
            device + R"(", "class_code": "0x020400", "bars": [ { "kind": "io", "size": )" + ports +
            R"(, "base": "0xd000" } ], "interrupt_line": 11, "interrupt_pin": 1 })",
        "PCI\\\\VEN_1A2B&DEV_" + device + "&SUBSYS_00000000\\\\0&48", "0000", R"("NAME": "board")");
}

std::string line_machine(const std::string& device, const std::string& line_kind) {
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

    void boot_board(const std::string& device, const std::string& line_kind = "bus") {
        boot(line_machine(device, line_kind), "line.json");
        context = static_cast<ORVA100_Context*>(driver_entry()->cards[0]->family);
        ASSERT_NE(context, nullptr);
        if (auto* siemens =
                dynamic_cast<models::chips::siemens::SiemensBoard*>(pc->board("board"))) {
            line = siemens->line();
        } else if (auto* w6692 =
                       dynamic_cast<models::chips::w6692::W6692Board*>(pc->board("board"))) {
            line = w6692->line();
        }
        ASSERT_NE(line, nullptr);
        run_ms(50);
    }
    void run_ms(std::int64_t ms) { pc->kernel().run_for(ms * kernel::kUnitsPerMillisecond); }

    ORVA100_Context* context = nullptr;
    models::Line* line = nullptr;
};

struct BoardCase {
    const char* name;
    std::string device;
    std::uint8_t d_frame_mask_bits; // the D frame interrupts in the mask shadow
};

const BoardCase kBoards[] = {
    {"Ipac", isa_line_board("ORV0108", "ipac"), 0xD0},
    {"IsacWithHscx", isa_line_board("ORV0100", "isac-hscx"), 0xD0},
    {"W6692", pci_line_board("0120", "w6692", "256"), 0xE0},
};

TEST_F(LineTest, TheNetworkActivatesAndDeactivatesLayerOne) {
    for (const BoardCase& c : kBoards) {
        SCOPED_TRACE(c.name);
        boot_board(c.device);
        EXPECT_EQ(context->l1_state, 3);
        line->activate_from_network();
        run_ms(200);
        EXPECT_EQ(context->l1_state, 7);
        EXPECT_EQ(context->chan_block[0].active, 1);
        // Activated, the D channel lets its frame interrupts through.
        EXPECT_EQ(context->chan_block[0].int_mask & c.d_frame_mask_bits, 0);
        line->deactivate_from_network();
        run_ms(200);
        EXPECT_EQ(context->l1_state, 3);
        EXPECT_EQ(context->chan_block[0].active, 0);
    }
}

TEST_F(LineTest, TheTerminalAsksForLayerOneAndGetsIt) {
    for (const BoardCase& c : kBoards) {
        SCOPED_TRACE(c.name);
        boot_board(c.device);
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
