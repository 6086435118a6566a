// A board: the model of an adapter card on the machine's buses, made from
// a machine file's device whose "model" names its type. It finds on its bus
// the port and memory ranges and the IRQ that the machine file gives the
// device (an ISA device's resources, a PCI function's BARs and routed
// interrupt line), the same the plug-and-play manager hands its driver, and
// decodes them.
#pragma once

#include "orva/hal/hal.h"
#include "orva/machine_desc/device.h"
#include "orva/models/faults.h"
#include "orva/models/line.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orva::models {
class Network;
} // namespace orva::models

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

BoardResources board_resources(const machine_desc::Device& device);

class Board {
  public:
    virtual ~Board() = default;
    // A write to the board's PCI configuration space: its offset and the
    // bytes the registers hold afterwards.
    virtual void on_config_write(std::uint32_t /*offset*/,
                                 std::span<const std::uint8_t> /*bytes*/) {}
};

// A board's place on a line: the terminal it attaches, and what the
// board's transceiver sends through it. Nothing goes anywhere while
// unplugged.
class LineSocket {
  public:
    explicit LineSocket(LineTerminal& terminal) : terminal_(terminal) {}
    ~LineSocket() { unplug(); }
    LineSocket(const LineSocket&) = delete;
    LineSocket& operator=(const LineSocket&) = delete;

    // One line at a time.
    void plug(Line& line);
    void unplug();
    Line* line() const { return line_; }

    void activate();
    void send_d(std::span<const std::uint8_t> frame);
    void send_b(BChannel channel, std::span<const std::uint8_t> octets);
    void lose_signal(std::int64_t duration);

  private:
    LineTerminal& terminal_;
    Line* line_ = nullptr;
    TerminalId id_ = 0;
};

struct BoardContext {
    kernel::Kernel& kernel;
    hal::Hal& hal;
    FaultPlan* faults; // null when the machine has no fault plan
    // The machine's ISDN network, whose line a board with a "line" plugs
    // into; null when the machine has none.
    Network* network = nullptr;
    // The machine's run directory, where a device keeps what outlives a
    // boot (a terminal adapter's flash); empty: nothing persists.
    std::filesystem::path run_dir;
};

struct BoardType {
    const char* type; // the "type" of the device's "model"
    // Throws std::invalid_argument with a sentence when the device does not
    // suit the board.
    std::unique_ptr<Board> (*make)(BoardContext& context, const machine_desc::Device& device);
};

// The line of the machine's network that the device's "line" names, or
// null (noted as board.unplugged) when the machine has no such line: the
// board stays unplugged, as a card without its cable.
Line* machine_line(BoardContext& context, const machine_desc::Device& device);
// The number of the network's first subscriber on the device's line, empty
// when there is none (a terminal there answers every SETUP).
std::string line_number(const BoardContext& context, const machine_desc::Device& device);

// The board models of this build.
std::span<const BoardType> board_types();
const BoardType* find_board_type(std::string_view type);

} // namespace orva::models::chips
