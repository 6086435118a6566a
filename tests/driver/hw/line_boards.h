// Machine files of one board on a line of the exchange, shared by the
// chip code's suites that run a board's register-level model.
#pragma once

#include "driver_machine.h"

#include <cstdio>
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

// Where an HFC board sits in a machine: its device id, the line it is on
// (empty: none), its class instance and registry settings; a PCI board's
// slot, I/O window, register memory and interrupt line, a PC card's ports
// and IRQ.
struct HfcPlace {
    std::string id = "board";
    std::string line = "line-a";
    std::string instance = "0000";
    std::string settings = R"("NAME": "board")";
    unsigned slot = 10;
    std::string io = "0xd000";
    std::string memory = "0xe0000000";
    std::string ports = "0x340";
    unsigned irq = 10;
};

inline std::string hfc_line_entry(const HfcPlace& at) {
    return at.line.empty() ? "" : R"("line": ")" + at.line + R"(", )";
}

// The HFC-S PCI board: its I/O window of 8 ports and 256 bytes of
// register memory.
inline std::string hfc_pci_board(const HfcPlace& at) {
    // The enumerator's instance names the slot's device and function
    // number (slot times 8, in hex).
    char device_function[8];
    std::snprintf(device_function, sizeof device_function, "%X", at.slot * 8);
    return adapter_device(
        at.id,
        R"("bus": "pci", "hardware_ids": ["PCI\\VEN_1397&DEV_2BD0&SUBSYS_01501A2B&REV_02",
            "PCI\\VEN_1397&DEV_2BD0"], "model": { "type": "hfc-s-pci" }, )" +
            hfc_line_entry(at) + R"("pci": { "bus": 0, "slot": )" + std::to_string(at.slot) +
            R"(, "function": 0, "vendor_id": "0x1397", "device_id": "0x2bd0",
            "subsystem_vendor_id": "0x1a2b", "subsystem_id": "0x0150", "revision": "0x02",
            "class_code": "0x020400", "bars": [ { "kind": "io", "size": 8, "base": ")" +
            at.io + R"(" }, { "kind": "memory", "size": 256, "base": ")" + at.memory +
            R"(" } ], "interrupt_line": )" + std::to_string(at.irq) + R"(, "interrupt_pin": 1 })",
        std::string("PCI\\\\VEN_1397&DEV_2BD0&SUBSYS_01501A2B&REV_02\\\\0&") + device_function,
        at.instance, at.settings);
}

// The PC card with the port HFC: eight ports, a latched IRQ.
inline std::string hfc_port_board(const HfcPlace& at) {
    return adapter_device(at.id,
                          R"("bus": "isa", "hardware_ids": ["PCMCIA\\ORVA-ISDN_PC_CARD-3C5D"],
        "model": { "type": "hfc-port" }, )" +
                              hfc_line_entry(at) + R"("resources": { "ports": [ { "base": ")" +
                              at.ports + R"(", "length": 8 } ], "interrupt": { "irq": )" +
                              std::to_string(at.irq) + R"(, "mode": "latched" } })",
                          "PCMCIA\\\\ORVA-ISDN_PC_CARD-3C5D\\\\0000", at.instance, at.settings);
}

// The machine of one board on line-a (number 4711).
inline std::string line_machine(const std::string& device, const std::string& line_kind) {
    return R"({"name": "line", "windows": "2000", "devices": [)" + device +
           R"(], "network": { "seed": 3, "lines": [ { "name": "line-a", "kind": ")" + line_kind +
           R"(" } ], "subscribers": [ { "number": "4711", "line": "line-a" } ] } })";
}

} // namespace orva::test
