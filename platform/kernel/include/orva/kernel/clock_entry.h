// One entry of the machine's clock queue: a kernel timer, a thread's wait
// time-out, or an event of a hardware model. The queue keeps entries in an
// intrusive heap ordered by due time and then by the order they were armed,
// so two entries due at the same instant always fire in the same order.
#pragma once

#include <cstdint>

namespace orva::kernel {

enum class ClockKind : std::uint8_t {
    // Kernel work (timers, wait time-outs) runs only at scheduling points.
    Kernel,
    // Hardware model events also fire while a driver busy-waits in a stall,
    // because the device keeps running while the processor spins.
    Hardware,
};

struct ClockEntry {
    using FireFn = void (*)(ClockEntry*);

    std::int64_t due = 0;         // uptime in 100 ns units
    std::uint64_t sequence = 0;   // tie-break: order of arming
    std::uint32_t heap_index = 0; // position in the heap while armed
    ClockKind kind = ClockKind::Kernel;
    FireFn fire = nullptr;
};

} // namespace orva::kernel
