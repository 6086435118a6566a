// The machine's HAL: the buses between the drivers and the device models.
//
// Device models decode ranges of the port and memory spaces (decode()); the
// driver-facing calls of nthal.h find the model by address and hand it the
// access with its offset in the range and its width. An access that no
// model decodes reads all ones and is noted in the transcript: a bus with
// nothing on it answers, it never crashes. Ranges never overlap each other,
// nor, in the memory space, the RAM window that common buffers come from.
//
// Interrupts: each model drives an InterruptPin wired to one of the 16 IRQ
// lines of the interrupt controller; IRQ n is translated vector 0x30 + n at
// device IRQL 27 - n (orva/pnp/resources.h). Drivers connect interrupt
// objects to the vector; the kernel serves the line at its next scheduling
// point (pending interrupts first) and the HAL calls the connected routines
// in connection order, each at its SynchronizeIrql with its spin lock held,
// until one claims the interrupt. A latched line interrupts on each rising
// edge of a pin; a level-sensitive line interrupts while any pin is
// asserted, so a routine that claims without clearing its device's cause is
// called again at once, and after `storm_bound()` calls in a row the machine
// stops with HARDWARE_INTERRUPT_STORM naming the routine. A routine that
// claims an interrupt its device did not raise is noted: the devices it
// touched during the call (port and register accesses) are its devices.
//
// DMA: bus-master adapters allocate common buffers from the RAM window,
// page aligned, never reusing an address, so a model that keeps using a
// freed buffer's address is caught: a bus-master access (dma_read,
// dma_write) must lie inside one live common buffer, else the machine stops
// with DRIVER_VERIFIER_DMA_VIOLATION naming the device.
//
// Mapped device memory lives at addresses of a window no host memory uses;
// the register calls find the mapping, turn the address into a physical one
// and route it like a port access. An address outside every mapping (never
// mapped, unmapped, or past a mapping's end) is PAGE_FAULT_IN_NONPAGED_AREA.
//
// The transcript holds one line per event, "t=<microseconds>us <event>
// key=value...", with no host addresses, so that runs can be compared.
#pragma once

#include "nthal.h"
#include "orva/kernel/kernel.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orva::hal {

enum class Width : std::uint8_t { Byte = 1, Word = 2, Dword = 4 };

constexpr unsigned width_bytes(Width width) {
    return static_cast<unsigned>(width);
}
constexpr std::uint32_t all_ones(Width width) {
    return width == Width::Dword ? 0xFFFF'FFFFu : (1u << (8 * width_bytes(width))) - 1;
}

enum class Space : std::uint8_t { Port, Memory };
const char* space_name(Space space);

// What a device model offers the bus for the ranges it decodes: an access
// at an offset from the range's base, with its width. The value of a read
// is cut to the width by the bus.
class BusTarget {
  public:
    virtual ~BusTarget() = default;
    virtual std::uint32_t bus_read(std::uint32_t offset, Width width) = 0;
    virtual void bus_write(std::uint32_t offset, Width width, std::uint32_t value) = 0;
};

// A target that can also serve string I/O of bytes at one offset (a FIFO
// read or written through one register) at once: the effect of as many
// single byte accesses in a row, with no interrupt line changed before the
// last. False when it cannot, having done nothing: the bus then makes the
// accesses one by one.
class ByteStringTarget {
  public:
    virtual ~ByteStringTarget() = default;
    virtual bool bus_read_string(std::uint32_t offset, std::span<std::uint8_t> out) = 0;
    virtual bool bus_write_string(std::uint32_t offset, std::span<const std::uint8_t> bytes) = 0;
};

class Hal;

// One device's interrupt output, wired to an IRQ line. Several pins may
// share a line (a PCI interrupt): the line is the OR of its pins.
class InterruptPin {
  public:
    // Throws std::invalid_argument for an IRQ outside 0 to 15.
    InterruptPin(Hal& hal, unsigned irq, std::string device);
    ~InterruptPin();
    InterruptPin(const InterruptPin&) = delete;
    InterruptPin& operator=(const InterruptPin&) = delete;

    void raise();
    void release();
    // A glitch the interrupt controller latches: one interrupt whatever the
    // line's mode, with nothing asserted.
    void pulse();
    bool asserted() const { return asserted_; }
    unsigned irq() const { return irq_; }
    const std::string& device() const { return device_; }

  private:
    friend class Hal;
    Hal* hal_;
    unsigned irq_;
    std::string device_;
    bool asserted_ = false;
    // A rising edge, and a glitch, since the line was last served.
    bool edge_ = false;
    bool pulsed_ = false;
};

struct CommonBufferInfo {
    std::uint64_t physical = 0;
    std::size_t length = 0;
    std::string device; // the adapter's device
    const char* module = nullptr;
};

class Hal {
  public:
    static constexpr unsigned kIrqLines = 16;
    // Common buffers come from [kRamBase, kRamLimit) of the physical space.
    static constexpr std::uint64_t kRamBase = 0x0100'0000;
    static constexpr std::uint64_t kRamLimit = 0x4000'0000;
    static constexpr std::uint64_t kPageSize = 0x1000;
    static constexpr int kDefaultStormBound = 1000;
    static constexpr std::size_t kTranscriptLimit = 10'000;

    explicit Hal(kernel::Kernel& kernel);
    ~Hal();
    Hal(const Hal&) = delete;
    Hal& operator=(const Hal&) = delete;

    // The HAL of this host thread; a bug check when none exists.
    static Hal& current();
    static Hal* current_or_null();
    kernel::Kernel& kernel() { return kernel_; }

    // ---- the device side
    // Decodes [base, base + length) of a space for `device`. Throws
    // std::invalid_argument with a sentence naming both parties when the
    // range is empty, wraps, or overlaps a range already decoded (or, in the
    // memory space, the RAM window).
    void decode(Space space, std::uint64_t base, std::uint64_t length, std::string device,
                BusTarget& target);
    // Stops decoding every range of the target (its board left the machine).
    void release(BusTarget& target);
    // Bus-master accesses of a device to the physical memory map.
    void dma_read(std::string_view device, std::uint64_t physical, std::span<std::uint8_t> out);
    void dma_write(std::string_view device, std::uint64_t physical,
                   std::span<const std::uint8_t> bytes);

    // ---- what the driver-facing calls use
    // Most port accesses reach the range found last, with nothing to note:
    // they go to its target at once, here in the caller, the others the
    // long way (bus_read, bus_write).
    std::uint32_t port_read(std::uint64_t port, Width width) {
        const std::uint64_t offset = port - fast_port_.base;
        if (fast_port_.holds(offset, width)) [[likely]] {
            return fast_port_.target->bus_read(static_cast<std::uint32_t>(offset), width) &
                   all_ones(width);
        }
        return bus_read(Space::Port, port, width);
    }
    void port_write(std::uint64_t port, Width width, std::uint32_t value) {
        const std::uint64_t offset = port - fast_port_.base;
        if (fast_port_.holds(offset, width)) [[likely]] {
            fast_port_.target->bus_write(static_cast<std::uint32_t>(offset), width,
                                         value & all_ones(width));
            return;
        }
        bus_write(Space::Port, port, width, value);
    }
    // String I/O of bytes at one port: each byte an access of its own and a
    // kernel call (what it makes due is served as it returns). While the
    // kernel has nothing to serve between them and the target serves
    // strings, the bytes go in one access with one call point.
    void port_read_string(std::uint64_t port, std::span<std::uint8_t> out);
    void port_write_string(std::uint64_t port, std::span<const std::uint8_t> bytes);
    void* map_io_space(std::uint64_t physical, std::size_t length);
    void unmap_io_space(void* base, std::size_t length);
    std::uint32_t register_read(const volatile void* address, Width width);
    void register_write(volatile void* address, Width width, std::uint32_t value);
    NTSTATUS connect_interrupt(PKINTERRUPT* object, PKSERVICE_ROUTINE routine, PVOID context,
                               PKSPIN_LOCK lock, ULONG vector, KIRQL irql, KIRQL synchronize_irql,
                               KINTERRUPT_MODE mode, bool share, KAFFINITY affinity);
    void disconnect_interrupt(PKINTERRUPT object);
    BOOLEAN synchronize(PKINTERRUPT object, PKSYNCHRONIZE_ROUTINE routine, PVOID context);
    PDMA_ADAPTER get_adapter(const DEVICE_DESCRIPTION* description, PULONG map_registers,
                             std::string device);
    void put_adapter(PDMA_ADAPTER adapter);
    PVOID allocate_common_buffer(PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logical);
    void free_common_buffer(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logical,
                            PVOID virtual_address);

    // ---- the transcript
    // Adds an event ("chip.register.unknown device=... offset=..."); device
    // models note theirs here too, so that one transcript shows the bus.
    void note(const std::string& text);
    const std::vector<std::string>& transcript() const { return transcript_; }
    // Transcript lines that contain `event` (e.g. "port.nothing").
    std::size_t count(std::string_view event) const;

    // ---- what tests and fault plans use
    int storm_bound() const { return storm_bound_; }
    void set_storm_bound(int calls) { storm_bound_ = calls; }
    // The next common buffer starts at this physical address (page
    // aligned, inside the RAM window, above every address used so far).
    void place_next_common_buffer(std::uint64_t physical);
    // The next `count` common-buffer allocations fail.
    void fail_common_buffers(int count) { failing_buffers_ = count; }
    std::vector<CommonBufferInfo> common_buffers() const;
    std::size_t live_mappings() const;
    std::size_t connected_interrupts(unsigned irq) const;

  private:
    friend class InterruptPin;

    struct Range {
        std::uint64_t base = 0;
        std::uint64_t length = 0;
        std::string device;
        BusTarget* target = nullptr;
    };
    struct Mapping {
        std::uint64_t address = 0; // what MmMapIoSpace returned
        std::uint64_t physical = 0;
        std::uint64_t length = 0;
        std::uint64_t span = 0; // address space the mapping reserves, guard page included
        bool live = true;
    };
    struct Line {
        unsigned irq = 0;
        std::vector<InterruptPin*> pins;
        std::vector<PKINTERRUPT> chain;
        KINTERRUPT_MODE mode = LevelSensitive;
        kernel::InterruptSource source;
        int storm = 0;
    };
    struct Buffer {
        std::uint64_t physical = 0;
        std::size_t length = 0;
        std::unique_ptr<std::uint8_t[]> memory;
        PDMA_ADAPTER adapter = nullptr;
    };
    struct Freed {
        std::uint64_t physical = 0;
        std::size_t length = 0;
        std::int64_t at = 0;
    };
    struct Adapter {
        DMA_ADAPTER object{};
        std::string device;
        const char* module = nullptr;
        std::size_t live_buffers = 0;
    };

    std::map<std::uint64_t, Range>& ranges(Space space) {
        return space == Space::Port ? ports_ : memory_;
    }
    Range* find(Space space, std::uint64_t address, Width width);
    std::uint32_t bus_read(Space space, std::uint64_t address, Width width);
    void bus_write(Space space, std::uint64_t address, Width width, std::uint32_t value);
    std::uint64_t physical_of(std::uintptr_t address, Width width, const char* access);
    Buffer& buffer_for(std::string_view device, std::uint64_t physical, std::size_t length,
                       const char* access);
    Adapter& adapter(PDMA_ADAPTER adapter, const char* call);
    PKINTERRUPT connected(PKINTERRUPT object, const char* call);

    // interrupts
    void pin_attached(InterruptPin& pin);
    void pin_detached(InterruptPin& pin);
    void pin_raised(InterruptPin& pin);
    void pin_released(InterruptPin& pin);
    void pin_pulsed(InterruptPin& pin);
    // A pin holds the line asserted; or that, or a glitch not yet served.
    bool line_asserted(const Line& line) const;
    bool line_pending(const Line& line) const;
    void serve(Line& line);
    bool call_routine(Line& line, PKINTERRUPT object);
    void check_claim(const Line& line, PKINTERRUPT object, std::span<const bool> requested);
    [[noreturn]] void storm(Line& line, PKINTERRUPT claimer);

    kernel::Kernel& kernel_;
    std::map<std::uint64_t, Range> ports_;
    std::map<std::uint64_t, Range> memory_;
    std::map<std::uint64_t, Mapping> mappings_; // by reserved start
    std::uint64_t next_mapping_;
    std::array<Line, kIrqLines> lines_;
    int storm_bound_ = kDefaultStormBound;
    // The routine being called and the devices it touched so far.
    PKINTERRUPT serving_ = nullptr;
    std::vector<std::string> touched_;
    const Range* last_touched_ = nullptr; // its device is in touched_
    // The range each space found last (port, memory), and the one it found
    // before that (two boards served in turn); released ranges are
    // forgotten.
    std::array<Range*, 2> last_found_{};
    std::array<Range*, 2> found_before_{};
    // The port range found last while an access of it needs no note of the
    // device it touches (no routine is being called, or the routine touched
    // it already): its base, length and target copied, so that the access
    // is one test. Empty (length 0) otherwise.
    struct FastPort {
        std::uint64_t base = 0;
        std::uint64_t length = 0;
        BusTarget* target = nullptr;
        bool holds(std::uint64_t offset, Width width) const {
            return offset < length && length - offset >= width_bytes(width);
        }
    };
    FastPort fast_port_;
    void refresh_fast_port() {
        const Range* range = last_found_[0];
        if (range != nullptr && (serving_ == nullptr || range == last_touched_)) {
            fast_port_ = {range->base, range->length, range->target};
        } else {
            fast_port_ = {};
        }
    }
    void forget_found() {
        last_found_ = {};
        found_before_ = {};
        last_touched_ = nullptr;
        refresh_fast_port();
    }
    std::map<std::uint64_t, Buffer> buffers_; // live, by physical address
    std::vector<Freed> freed_;
    std::unordered_map<PDMA_ADAPTER, std::unique_ptr<Adapter>> adapters_;
    std::uint64_t next_physical_ = kRamBase;
    int failing_buffers_ = 0;
    std::vector<std::string> transcript_;
    std::size_t transcript_dropped_ = 0;
};

} // namespace orva::hal
