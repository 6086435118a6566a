// A scripted board for the chip code's tests: an index port and data
// ports in front of a file of 256 byte registers, as the Siemens boards
// wire their chips. Every access is recorded with the IRQL it came at, so
// that a test can tell whether thread code reached the chip inside
// synchronised execution; reads answer the scripted register values, the
// FIFO registers from queues of bytes, and the interrupt-status registers
// are cleared by reading, as the chips do.
#pragma once

#include "orva/hal/hal.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orva::test {

struct RegisterAccess {
    bool write;
    unsigned data_port; // offset of the data port in the board's range
    std::uint8_t reg;
    std::uint8_t value;
    KIRQL irql;
};

class RegisterBoard : public hal::BusTarget {
  public:
    // `index_port` is the offset of the index port in the range; the other
    // offsets are data ports.
    RegisterBoard(hal::Hal& hal, std::uint64_t base, std::uint64_t length, unsigned index_port,
                  std::optional<unsigned> irq = std::nullopt)
        : hal_(hal), index_port_(index_port) {
        hal_.decode(hal::Space::Port, base, length, "register-board", *this);
        if (irq) {
            pin = std::make_unique<hal::InterruptPin>(hal, *irq, "register-board");
        }
    }
    ~RegisterBoard() override { hal_.release(*this); }
    RegisterBoard(const RegisterBoard&) = delete;
    RegisterBoard& operator=(const RegisterBoard&) = delete;

    std::uint32_t bus_read(std::uint32_t offset, hal::Width) override {
        if (offset == index_port_) {
            return index_;
        }
        std::uint8_t value = regs[index_];
        if (auto fifo = fifos.find(index_); fifo != fifos.end()) {
            value = 0;
            if (!fifo->second.empty()) {
                value = fifo->second.front();
                fifo->second.pop_front();
            }
        } else if (clears_on_read.count(index_) != 0) {
            regs[index_] = 0;
        }
        log.push_back({false, offset, index_, value, KeGetCurrentIrql()});
        return value;
    }
    void bus_write(std::uint32_t offset, hal::Width, std::uint32_t value) override {
        const auto byte = static_cast<std::uint8_t>(value);
        if (offset == index_port_) {
            index_ = byte;
            index_writes.push_back({true, offset, byte, byte, KeGetCurrentIrql()});
            return;
        }
        if (auto fifo = fifos.find(index_); fifo != fifos.end()) {
            written_fifo[index_].push_back(byte);
        }
        log.push_back({true, offset, index_, byte, KeGetCurrentIrql()});
    }

    // The register writes, in order, as "reg=value" pairs.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> writes() const {
        std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
        for (const RegisterAccess& access : log) {
            if (access.write) {
                out.emplace_back(access.reg, access.value);
            }
        }
        return out;
    }
    std::size_t reads_of(std::uint8_t reg) const {
        std::size_t n = 0;
        for (const RegisterAccess& access : log) {
            n += !access.write && access.reg == reg ? 1 : 0;
        }
        return n;
    }
    // The lowest IRQL any data or index access came at.
    KIRQL lowest_irql() const {
        KIRQL lowest = HIGH_LEVEL;
        for (const auto* list : {&log, &index_writes}) {
            for (const RegisterAccess& access : *list) {
                lowest = access.irql < lowest ? access.irql : lowest;
            }
        }
        return lowest;
    }
    void clear() {
        log.clear();
        index_writes.clear();
        written_fifo.clear();
    }

    std::array<std::uint8_t, 256> regs{};
    std::set<std::uint8_t> clears_on_read;
    std::map<std::uint8_t, std::deque<std::uint8_t>> fifos;
    std::map<std::uint8_t, std::vector<std::uint8_t>> written_fifo;
    std::vector<RegisterAccess> log;
    std::vector<RegisterAccess> index_writes;
    // The board's interrupt output, when it was given an IRQ.
    std::unique_ptr<hal::InterruptPin> pin;

  private:
    hal::Hal& hal_;
    unsigned index_port_;
    std::uint8_t index_ = 0;
};

} // namespace orva::test
