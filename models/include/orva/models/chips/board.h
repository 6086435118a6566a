// What a board finds on its bus: the port and memory ranges and the IRQ
// that the machine file gives a device (an ISA device's resources, a PCI
// function's BARs and routed interrupt line), the same the plug-and-play
// manager hands its driver. A chip model decodes these.
#pragma once

#include "orva/pc/device.h"

#include <cstdint>
#include <optional>
#include <vector>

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

} // namespace orva::models::chips
