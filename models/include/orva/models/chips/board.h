// A board: the model of an adapter card on the machine's buses, made from
// a machine file's device whose "model" names its type. It finds on its bus
// the port and memory ranges and the IRQ that the machine file gives the
// device (an ISA device's resources, a PCI function's BARs and routed
// interrupt line), the same the plug-and-play manager hands its driver, and
// decodes them.
#pragma once

#include "orva/hal/hal.h"
#include "orva/models/faults.h"
#include "orva/pc/device.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orva::models {
class Network;
}

namespace orva::models::chips {

struct BusRange {
    std::uint64_t base = 0;
    std::uint64_t length = 0;
};

struct BoardResources {
    std::vector<BusRange> ports;
    std::vector<BusRange> memory;
    std::optional<unsigned> irq;
};

BoardResources board_resources(const pc::Device& device);

class Board {
  public:
    virtual ~Board() = default;
};

struct BoardContext {
    kernel::Kernel& kernel;
    hal::Hal& hal;
    FaultPlan* faults; // null when the machine has no fault plan
    // The machine's ISDN network, whose line a board with a "line" plugs
    // into; null when the machine has none.
    Network* network = nullptr;
};

struct BoardType {
    const char* type; // the "type" of the device's "model"
    // Throws std::invalid_argument with a sentence when the device does not
    // suit the board.
    std::unique_ptr<Board> (*make)(BoardContext& context, const pc::Device& device);
};

// The board models of this build.
std::span<const BoardType> board_types();
const BoardType* find_board_type(std::string_view type);

} // namespace orva::models::chips
