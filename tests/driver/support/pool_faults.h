// Pool exhaustion for the driver's tests: the kernel's pool fails chosen
// allocations, as a machine short of non-paged pool would.
#pragma once

#include "orva/kernel/kernel.h"

#include <cstdint>

namespace orva::test {

// Fails `count` pool allocations after the next `skip` ones.
inline void fail_next_allocations(kernel::Kernel& kernel, std::uint64_t skip, std::uint64_t count) {
    kernel::PoolFault fault;
    fault.skip = skip;
    fault.count = count;
    kernel.pool().inject(fault);
}

} // namespace orva::test
