#include "orva/models/chips/board.h"

#include "orva/models/chips/siemens.h"
#include "orva/models/chips/test_chip.h"

namespace orva::models::chips {

BoardResources board_resources(const pc::Device& device) {
    BoardResources out;
    if (const pc::Resources* r = device.resources()) {
        for (const pc::PortRange& range : r->ports) {
            out.ports.push_back({range.base, range.length});
        }
        for (const pc::MemoryRange& range : r->memory) {
            out.memory.push_back({range.base, range.length});
        }
        if (r->interrupt) {
            out.irq = r->interrupt->irq;
        }
    } else if (const pc::PciFunction* pci = device.pci()) {
        for (const pc::PciBar& bar : pci->bars) {
            if (bar.size == 0) {
                continue;
            }
            auto& ranges = bar.kind == pc::BarKind::Io ? out.ports : out.memory;
            ranges.push_back({bar.base, bar.size});
        }
        if (pci->interrupt_pin != 0 && pci->interrupt_line != pc::kPciNoInterruptLine) {
            out.irq = pci->interrupt_line;
        }
    }
    return out;
}

namespace {

std::unique_ptr<Board> make_test_chip(BoardContext& context, const pc::Device& device) {
    return std::make_unique<TestChip>(context.kernel, context.hal, test_chip_config(device),
                                      context.faults);
}

template <siemens::BoardKind kind>
std::unique_ptr<Board> make_siemens(BoardContext& context, const pc::Device& device) {
    return siemens::make_siemens_board(context, device, kind);
}

constexpr BoardType kBoardTypes[] = {
    {"test-chip", &make_test_chip},
    {"ipac", &make_siemens<siemens::BoardKind::Ipac>},
    {"ipac-pci", &make_siemens<siemens::BoardKind::IpacPci>},
    {"isac-hscx", &make_siemens<siemens::BoardKind::IsacHscx>},
    {"icc-hscx", &make_siemens<siemens::BoardKind::IccHscx>},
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
