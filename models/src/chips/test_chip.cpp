/*
 * Models a small chip with a receive FIFO, a DMA engine and one interrupt output, on a port range,
 * a memory range or both. Bytes enter through receive or an inward DMA and leave through the FIFO
 * register or an outward DMA; update_status has to follow each change of the FIFO, as it copies
 * its state into STATUS and FILL. Causes gather in ISTA, and update_irq holds the line active
 * while one is open in MASK. Overruns and underruns go to EVENTS, which does not feed the line.
 * on_command starts a DMA's timer, and finish_dma moves the data.
 */
#include "orva/models/chips/test_chip.h"

#include <vector>

namespace orva::models::chips {

namespace {

using namespace test_chip;
using hal::Width;

// The constructor looks these registers up by name, so a name changed here has to change there
// too.
constexpr Register kRegisters[] = {
    {kStatus, "STATUS", Access::Read, 0x00},
    {kIsta, "ISTA", Access::ReadClears, 0x00},
    {kMask, "MASK", Access::ReadWrite, 0xFF},
    {kCmd, "CMD", Access::Write, 0x00},
    {kFifo, "FIFO", Access::Read, 0x00},
    {kFill, "FILL", Access::Read, 0x00},
    {kEvents, "EVENTS", Access::WriteOneClears, 0x00},
    {kThresh, "THRESH", Access::ReadWrite, 0x08},
    {kWord, "WORD", Access::ReadWrite, 0x0000, Width::Word},
    {kDword, "DWORD", Access::ReadWrite, 0x0000'0000, Width::Dword},
    {kDmaAddr, "DMAADDR", Access::ReadWrite, 0x0000'0000, Width::Dword},
    {kDmaLen, "DMALEN", Access::ReadWrite, 0x0000, Width::Word},
};

// Matches the starting value of THRESH in the table; the two have to change together, as the FIFO
// takes its threshold from writes and not from the table.
constexpr std::size_t kDefaultThreshold = 8;

} // namespace

// Takes the first port range and the first memory range and ignores further ones. A kind of range
// the device lacks leaves its base unset, and the constructor then attaches nothing there.
TestChipConfig test_chip_config(const machine_desc::Device& device) {
    const BoardResources board = board_resources(device);
    TestChipConfig config;
    config.device = device.id;
    if (!board.ports.empty()) {
        config.port_base = board.ports.front().base;
        config.port_length = board.ports.front().length;
    }
    if (!board.memory.empty()) {
        config.memory_base = board.memory.front().base;
        config.memory_length = board.memory.front().length;
    }
    config.irq = board.irq;
    return config;
}

TestChip::TestChip(kernel::Kernel& kernel, hal::Hal& hal, TestChipConfig config, FaultPlan* faults)
    : hal_(hal), config_(std::move(config)), faults_(faults, config_.device),
      map_(hal, kRegisters, faults_), fifo_("rx", kFifoBytes, &faults_),
      irq_(hal, config_.irq, faults_), dma_(kernel, [this] { finish_dma(); }),
      status_(map_.id("STATUS")), ista_(map_.id("ISTA")), mask_(map_.id("MASK")),
      fill_(map_.id("FILL")), events_(map_.id("EVENTS")), thresh_(map_.id("THRESH")),
      dma_addr_(map_.id("DMAADDR")), dma_len_(map_.id("DMALEN")) {
    fifo_.set_threshold(kDefaultThreshold);
    // Reading ISTA has cleared it already: the line follows.
    map_.on_read("ISTA", [this](std::uint32_t value) {
        update_irq();
        return value;
    });
    map_.on_write("MASK", [this](std::uint32_t) { update_irq(); });
    map_.on_write("CMD", [this](std::uint32_t command) { on_command(command); });
    // A threshold of 0 is taken as 1, while the register still reads back what was written.
    map_.on_write("THRESH",
                  [this](std::uint32_t bytes) { fifo_.set_threshold(bytes == 0 ? 1 : bytes); });
    map_.on_read("FIFO", [this](std::uint32_t) -> std::uint32_t {
        const std::optional<std::uint8_t> byte = fifo_.pop();
        // Reading an empty FIFO gives 0 and sets the underrun event, which is how a host tells it
        // from a stored 0.
        if (!byte) {
            map_.set_bits(events_, kEventUnderrun);
        }
        fifo_.boundary_reached();
        update_status();
        return byte.value_or(0);
    });
    if (config_.port_base) {
        map_.attach(hal::Space::Port, *config_.port_base, config_.port_length);
    }
    if (config_.memory_base) {
        map_.attach(hal::Space::Memory, *config_.memory_base, config_.memory_length);
    }
}

void TestChip::receive(std::span<const std::uint8_t> bytes, bool frame_end) {
    // What did not fit is lost, and one event stands for any number of lost bytes.
    if (fifo_.push(bytes) != bytes.size()) {
        map_.set_bits(events_, kEventOverrun);
    }
    if (frame_end) {
        fifo_.end_frame();
    }
    update_status();
    // A frame's end raises the cause even below the threshold; otherwise the tail of a short frame
    // would wait unnoticed.
    if (frame_end || fifo_.at_threshold()) {
        cause(kIstaRx);
    }
}

void TestChip::cause(std::uint8_t bits) {
    map_.set_bits(ista_, bits);
    update_irq();
}

// A set mask bit closes its cause: ISTA 0x01 with MASK 0xFF leaves the line inactive, and MASK
// 0xFE raises it.
void TestChip::update_irq() {
    irq_.set((map_.get(ista_) & ~map_.get(mask_) & 0xFF) != 0);
}

void TestChip::update_status() {
    std::uint32_t status = 0;
    if (!fifo_.empty()) {
        status |= kStatusRxAvailable;
    }
    if (fifo_.frames() != 0) {
        status |= kStatusFrame;
    }
    if (dma_command_ != 0) {
        status |= kStatusDmaBusy;
    }
    map_.set(status_, status);
    map_.set(fill_, static_cast<std::uint32_t>(fifo_.fill()));
}

// One command can carry several bits. The FIFO is reset before a transfer starts, so both can be
// asked for in one write.
void TestChip::on_command(std::uint32_t command) {
    if (command & kCmdResetFifo) {
        fifo_.reset();
    }
    if (command & kCmdTest) {
        cause(kIstaTest);
    }
    const auto transfer = static_cast<std::uint8_t>(command & (kCmdDmaIn | kCmdDmaOut));
    // A transfer asked for while another runs is ignored, not queued.
    if (transfer != 0 && dma_command_ == 0) {
        dma_command_ = transfer;
        dma_.start(kDmaTime);
    }
    update_status();
}

void TestChip::finish_dma() {
    // Address and length are read when the timer expires, so a host that changes them during the
    // transfer changes this transfer.
    const std::uint64_t address = map_.get(dma_addr_);
    const std::size_t length = map_.get(dma_len_);
    // The inward direction wins if the command had both bits set.
    if (dma_command_ & kCmdDmaIn) {
        std::vector<std::uint8_t> bytes(length);
        hal_.dma_read(config_.device, address, bytes);
        if (fifo_.push(bytes) != bytes.size()) {
            map_.set_bits(events_, kEventOverrun);
        }
        fifo_.end_frame();
    } else {
        // An outward transfer is cut to what the FIFO holds: a length of 64 with 10 bytes waiting
        // writes 10.
        std::vector<std::uint8_t> bytes(std::min(length, fifo_.fill()));
        fifo_.pop(bytes);
        fifo_.boundary_reached();
        hal_.dma_write(config_.device, address, bytes);
    }
    ++dma_transfers_;
    // Cleared before update_status, so that kStatusDmaBusy is down by the time the interrupt is
    // raised.
    dma_command_ = 0;
    update_status();
    cause(kIstaDma);
}

} // namespace orva::models::chips
