// Machine files of one board on a line of the exchange, shared by the
// chip code's suites that run a board's register-level model.
#pragma once

#include "driver_machine.h"

#include <string>

namespace orva::test {

// An ISA board of the family's own ids with eight ports at 0x300.
inline std::string isa_line_board(const std::string& hardware_id, const std::string& model) {
    return adapter_device("board",
                          R"("bus": "isa", "hardware_ids": ["ISAPNP\\)" + hardware_id + R"("],
        "model": { "type": ")" +
                              model + R"(" }, "line": "line-a",
        "resources": { "ports": [ { "base": "0x300", "length": 8 } ],
                       "interrupt": { "irq": 5, "mode": "latched" } })",
                          "ISAPNP\\\\" + hardware_id + "\\\\0000", "0000", R"("NAME": "board")");
}

// A PCI board "board" of the family's own ids (`device` gives the card
// type) with one I/O window of `ports` ports at 0xD000 and interrupt line
// 11; `model` is the board's model and line, or empty.
inline std::string pci_board(const std::string& device, const std::string& ports,
                             const std::string& model) {
    return adapter_device(
        "board",
        R"("bus": "pci", "hardware_ids": ["PCI\\VEN_1A2B&DEV_)" + device +
            R"(&SUBSYS_00000000"], )" + model + R"("pci": { "bus": 0, "slot": 9, "function": 0,
            "vendor_id": "0x1a2b", "device_id": "0x)" +
            device + R"(", "class_code": "0x020400", "bars": [ { "kind": "io", "size": )" + ports +
            R"(, "base": "0xd000" } ], "interrupt_line": 11, "interrupt_pin": 1 })",
        "PCI\\\\VEN_1A2B&DEV_" + device + "&SUBSYS_00000000\\\\0&48", "0000", R"("NAME": "board")");
}

// The same with the board's model on line-a.
inline std::string pci_line_board(const std::string& device, const std::string& model,
                                  const std::string& ports) {
    return pci_board(device, ports,
                     R"("model": { "type": ")" + model + R"(" }, "line": "line-a", )");
}

// The machine of one board on line-a (number 4711).
inline std::string line_machine(const std::string& device, const std::string& line_kind) {
    return R"({"name": "line", "windows": "2000", "devices": [)" + device +
           R"(], "network": { "seed": 3, "lines": [ { "name": "line-a", "kind": ")" + line_kind +
           R"(" } ], "subscribers": [ { "number": "4711", "line": "line-a" } ] } })";
}

} // namespace orva::test
