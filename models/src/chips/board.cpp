/*
 * Turns a device of the machine description into a chip model on the bus and on a line. A factory
 * is looked up by the device's type string; board_resources() and machine_line() give it the bus
 * ranges and the line to use. A LineSocket joins the chip's terminal to that line: plug() attaches
 * it and keeps the id the line returns, and the sending calls pass that id on. While nothing is
 * plugged in they do nothing, so a chip need not ask first.
 */
#include "orva/models/chips/board.h"

#include "orva/models/chips/hfc.h"
#include "orva/models/chips/siemens.h"
#include "orva/models/chips/test_chip.h"
#include "orva/models/chips/w6692.h"
#include "orva/models/scenario.h"

#include <fmt/format.h>

#include <algorithm>

namespace orva::models::chips {

// Explicit resources win: the PCI function is consulted only when the device has none. With
// neither, the result is empty and irq stays unset.
BoardResources board_resources(const machine_desc::Device& device) {
    BoardResources out;
    if (const machine_desc::Resources* r = device.resources()) {
        for (const machine_desc::PortRange& range : r->ports) {
            out.ports.push_back({range.base, range.length});
        }
        for (const machine_desc::MemoryRange& range : r->memory) {
            out.memory.push_back({range.base, range.length});
        }
        if (r->interrupt) {
            out.irq = r->interrupt->irq;
        }
    } else if (const machine_desc::PciFunction* pci = device.pci()) {
        for (const machine_desc::PciBar& bar : pci->bars) {
            if (bar.size == 0) {
                continue;
            }
            auto& ranges = bar.kind == machine_desc::BarKind::Io ? out.ports : out.memory;
            ranges.push_back({bar.base, bar.size});
        }
        // Both an absent interrupt pin and the "no line" value leave irq unset, so the board gets
        // no interrupt number at all rather than a meaningless one.
        if (pci->interrupt_pin != 0 && pci->interrupt_line != machine_desc::kPciNoInterruptLine) {
            out.irq = pci->interrupt_line;
        }
    }
    return out;
}

void LineSocket::plug(Line& line) {
    unplug();
    line_ = &line;
    id_ = line.attach(terminal_);
}

void LineSocket::unplug() {
    if (line_ != nullptr) {
        Line* line = line_;
        // The socket forgets the line before it detaches, so a call that comes back into the
        // socket from detach() finds it unplugged already.
        line_ = nullptr;
        line->detach(id_);
    }
}

void LineSocket::activate() {
    if (line_ != nullptr) {
        line_->activate_from_terminal(id_);
    }
}

void LineSocket::send_d(std::span<const std::uint8_t> frame) {
    if (line_ != nullptr) {
        line_->send_from_terminal(id_, frame);
    }
}

void LineSocket::send_b(BChannel channel, std::span<const std::uint8_t> octets) {
    if (line_ != nullptr) {
        line_->send_b_from_terminal(id_, channel, octets);
    }
}

void LineSocket::lose_signal(std::int64_t duration) {
    if (line_ != nullptr) {
        line_->lose_signal(duration);
    }
}

Line* machine_line(BoardContext& context, const machine_desc::Device& device) {
    if (!device.line) {
        return nullptr;
    }
    // Without a network the list is empty, so the search below fails and the function returns
    // before it dereferences context.network. A device that names an unknown line is noted and
    // runs unplugged.
    const std::vector<std::string> lines =
        context.network != nullptr ? context.network->line_names() : std::vector<std::string>{};
    if (std::find(lines.begin(), lines.end(), *device.line) == lines.end()) {
        context.hal.note(fmt::format("board.unplugged device={} line={}", device.id, *device.line));
        return nullptr;
    }
    return &context.network->line(*device.line);
}

std::string line_number(const BoardContext& context, const machine_desc::Device& device) {
    if (context.network == nullptr || !device.line) {
        return {};
    }
    // The first subscriber on the line gives the number; others on the same line are not looked
    // at.
    for (const Subscriber& s : context.network->exchange().subscribers()) {
        if (s.line == *device.line) {
            return s.number;
        }
    }
    return {};
}

namespace {

std::unique_ptr<Board> make_test_chip(BoardContext& context, const machine_desc::Device& device) {
    return std::make_unique<TestChip>(context.kernel, context.hal, test_chip_config(device),
                                      context.faults);
}

// The template parameter binds the kind at compile time, which gives each Siemens variant a plain
// function with the signature the table's pointers need.
template <siemens::BoardKind kind>
std::unique_ptr<Board> make_siemens(BoardContext& context, const machine_desc::Device& device) {
    return siemens::make_siemens_board(context, device, kind);
}

constexpr BoardType kBoardTypes[] = {
    {"test-chip", &make_test_chip},
    {"ipac", &make_siemens<siemens::BoardKind::Ipac>},
    {"ipac-pci", &make_siemens<siemens::BoardKind::IpacPci>},
    {"isac-hscx", &make_siemens<siemens::BoardKind::IsacHscx>},
    {"icc-hscx", &make_siemens<siemens::BoardKind::IccHscx>},
    {"w6692", &w6692::make_w6692_board},
    {"hfc-s-pci", &hfc::make_hfc_pci_board},
    {"hfc-port", &hfc::make_hfc_port_board},
};

} // namespace

std::span<const BoardType> board_types() {
    return kBoardTypes;
}

const BoardType* find_board_type(std::string_view type) {
    for (const BoardType& board : kBoardTypes) {
        if (type == board.type) {
            return &board;
        }
    }
    return nullptr;
}

} // namespace orva::models::chips
