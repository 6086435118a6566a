// A tiny chip that proves the HAL and the chip toolkit without any real
// chip: a status register, a receive FIFO, an interrupt, registers of each
// width and access kind, and a bus-master copy engine. The same register
// map answers in a port range and in a memory range.
//
//   0x00 STATUS  read               0x01 receive FIFO not empty, 0x02 a
//                                    whole frame waits, 0x04 DMA busy
//   0x01 ISTA    read, clears       0x01 RX: fill at threshold or frame
//                                    end, 0x02 DMA done, 0x04 TEST
//   0x02 MASK    read-write, 0xFF   a 1 masks the cause
//   0x03 CMD     write              0x01 reset the receive FIFO, 0x02 raise
//                                    TEST, 0x04 DMA memory to FIFO,
//                                    0x08 DMA FIFO to memory
//   0x04 FIFO    read               the next received byte; empty reads
//                                    0x00 and sets EVENTS under-run
//   0x05 FILL    read               bytes in the receive FIFO
//   0x06 EVENTS  write-one-clears   0x01 over-run, 0x02 under-run
//   0x07 THRESH  read-write, 0x08   receive threshold in bytes (0 reads as 1)
//   0x08 WORD    read-write, 16 bits
//   0x0C DWORD   read-write, 32 bits
//   0x10 DMAADDR read-write, 32 bits  physical address of the transfer
//   0x14 DMALEN  read-write, 16 bits  its length in bytes
//
// The interrupt is asserted while ISTA has a cause that MASK lets through;
// reading ISTA clears it and releases the line. A DMA transfer takes
// `kDmaTime` and then sets DMA done.
#pragma once

#include "orva/hal/hal.h"
#include "orva/models/chips/board.h"
#include "orva/models/chips/chip_faults.h"
#include "orva/models/chips/fifo.h"
#include "orva/models/chips/irq_line.h"
#include "orva/models/chips/register_map.h"
#include "orva/models/d_frame.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orva::models::chips {

namespace test_chip {
inline constexpr std::uint32_t kStatus = 0x00;
inline constexpr std::uint32_t kIsta = 0x01;
inline constexpr std::uint32_t kMask = 0x02;
inline constexpr std::uint32_t kCmd = 0x03;
inline constexpr std::uint32_t kFifo = 0x04;
inline constexpr std::uint32_t kFill = 0x05;
inline constexpr std::uint32_t kEvents = 0x06;
inline constexpr std::uint32_t kThresh = 0x07;
inline constexpr std::uint32_t kWord = 0x08;
inline constexpr std::uint32_t kDword = 0x0C;
inline constexpr std::uint32_t kDmaAddr = 0x10;
inline constexpr std::uint32_t kDmaLen = 0x14;
inline constexpr std::uint32_t kExtent = 0x18; // bytes the map spans

inline constexpr std::uint8_t kStatusRxAvailable = 0x01;
inline constexpr std::uint8_t kStatusFrame = 0x02;
inline constexpr std::uint8_t kStatusDmaBusy = 0x04;
inline constexpr std::uint8_t kIstaRx = 0x01;
inline constexpr std::uint8_t kIstaDma = 0x02;
inline constexpr std::uint8_t kIstaTest = 0x04;
inline constexpr std::uint8_t kCmdResetFifo = 0x01;
inline constexpr std::uint8_t kCmdTest = 0x02;
inline constexpr std::uint8_t kCmdDmaIn = 0x04;
inline constexpr std::uint8_t kCmdDmaOut = 0x08;
inline constexpr std::uint8_t kEventOverrun = 0x01;
inline constexpr std::uint8_t kEventUnderrun = 0x02;

inline constexpr std::size_t kFifoBytes = 64;
inline constexpr std::int64_t kDmaTime = 10 * kernel::kUnitsPerMicrosecond;
} // namespace test_chip

struct TestChipConfig {
    std::string device;
    std::optional<std::uint64_t> port_base;
    std::uint64_t port_length = test_chip::kExtent;
    std::optional<std::uint64_t> memory_base;
    std::uint64_t memory_length = test_chip::kExtent;
    std::optional<unsigned> irq;
};

// The chip as a machine file's device has it wired: its first port range,
// its first memory range (each decoded whole, the map repeating nothing
// beyond its registers), its IRQ.
TestChipConfig test_chip_config(const machine_desc::Device& device);

class TestChip : public Board {
  public:
    TestChip(kernel::Kernel& kernel, hal::Hal& hal, TestChipConfig config, FaultPlan* faults);

    // Bytes arriving from the chip's line side; `frame_end` marks the end
    // of a frame after them.
    void receive(std::span<const std::uint8_t> bytes, bool frame_end);
    // Sets ISTA bits as the chip's logic would.
    void cause(std::uint8_t bits);

    RegisterMap& registers() { return map_; }
    Fifo& fifo() { return fifo_; }
    IrqLine& irq() { return irq_; }
    const std::string& device() const { return config_.device; }
    // Transfers the copy engine has finished.
    std::uint64_t dma_transfers() const { return dma_transfers_; }

  private:
    void update_irq();
    void update_status();
    void on_command(std::uint32_t command);
    void finish_dma();

    hal::Hal& hal_;
    TestChipConfig config_;
    ChipFaults faults_;
    RegisterMap map_;
    Fifo fifo_;
    IrqLine irq_;
    HardwareTimer dma_;
    std::uint8_t dma_command_ = 0;
    std::uint64_t dma_transfers_ = 0;
    RegisterId status_, ista_, mask_, fill_, events_, thresh_, dma_addr_, dma_len_;
};

} // namespace orva::models::chips
