// Bus-master DMA adapters and their common buffers.
#include "orva/hal/hal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orva::hal {

namespace {

// A fresh common buffer holds this pattern rather than zeros, so that
// memory a driver never cleared looks the same in every run.
constexpr std::uint8_t kFreshBufferFill = 0xCC;
// Map registers an adapter grants at most.
constexpr ULONG kMaxMapRegisters = 16;

// Rounds up to a multiple of unit, which must not be zero: with a unit of 4096, 4097 becomes 8192,
// while 4096 and 0 stay as they are.
constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// The entries of the operations table receive an adapter but no HAL, so each finds the HAL of the
// calling thread. An adapter is known only to the HAL that made it.
void put_dma_adapter(PDMA_ADAPTER adapter) {
    Hal::current().put_adapter(adapter);
}

PVOID allocate_common_buffer(PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logical,
                             BOOLEAN /*CacheEnabled*/) {
    return Hal::current().allocate_common_buffer(adapter, length, logical);
}

void free_common_buffer(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logical,
                        PVOID virtual_address, BOOLEAN /*CacheEnabled*/) {
    Hal::current().free_common_buffer(adapter, length, logical, virtual_address);
}

// An alignment of 1 lets a transfer start at any byte.
ULONG get_dma_alignment(PDMA_ADAPTER) {
    return 1;
}

// One table serves all adapters, and drivers call through it by way of DmaOperations. The entries
// are positional and must follow the field order of DMA_OPERATIONS; a member after the last one
// given would be null.
DMA_OPERATIONS g_operations = {
    sizeof(DMA_OPERATIONS), &put_dma_adapter,   &allocate_common_buffer,
    &free_common_buffer,    &get_dma_alignment,
};

// Any level other than PASSIVE_LEVEL fails, APC_LEVEL included. The bug check does not return, so
// code after this call can rely on the level.
void require_passive(kernel::Kernel& kernel, const char* call) {
    if (kernel.irql() != PASSIVE_LEVEL) {
        kernel.bug_check(kernel::IRQL_NOT_LESS_OR_EQUAL,
                         std::string(call) + " was called above PASSIVE_LEVEL", kernel.irql());
    }
}

} // namespace

PDMA_ADAPTER Hal::get_adapter(const DEVICE_DESCRIPTION* description, PULONG map_registers,
                              std::string device) {
    require_passive(kernel_, "IoGetDmaAdapter");
    // A missing description is a driver error and stops the machine. The two cases below are
    // requests the HAL does not serve: they leave a note and return null, with map_registers
    // untouched.
    if (description == nullptr) {
        kernel_.bug_check(kernel::INVALID_DATA_ACCESS_TRAP,
                          "IoGetDmaAdapter was given no device description");
    }
    if (description->Version > DEVICE_DESCRIPTION_VERSION2) {
        note(fmt::format("dma.adapter refused device={} reason=\"description version {}\"", device,
                         description->Version));
        return nullptr;
    }
    // Only bus masters get an adapter, as nothing here models a transfer made by the system's DMA
    // controller.
    if (!description->Master) {
        note(fmt::format("dma.adapter refused device={} reason=\"system DMA\"", device));
        return nullptr;
    }
    // The adapter lives on the heap because the driver keeps a pointer to the object inside it.
    // Moving the unique_ptr into the map leaves that address unchanged.
    auto adapter = std::make_unique<Adapter>();
    adapter->object.Version = 1;
    adapter->object.Size = sizeof(DMA_ADAPTER);
    adapter->object.DmaOperations = &g_operations;
    adapter->device = std::move(device);
    adapter->module = kernel_.current_module();
    // A transfer of MaximumLength that does not start on a page boundary
    // touches one page more than its length fills.
    const ULONG registers = std::min<ULONG>(
        static_cast<ULONG>(round_up(description->MaximumLength, kPageSize) / kPageSize) + 1,
        kMaxMapRegisters);
    // The count is optional for the caller. With pages of 4096 bytes, a MaximumLength of 10000
    // fills 3 pages and gives 4 registers; 61441 fills 16, would give 17 and is capped at 16.
    if (map_registers != nullptr) {
        *map_registers = registers;
    }
    note(fmt::format("dma.adapter device={} module={} map_registers={}", adapter->device,
                     adapter->module ? adapter->module : "-", registers));
    // The handle must be taken before the move, which leaves the local pointer null.
    PDMA_ADAPTER handle = &adapter->object;
    adapters_[handle] = std::move(adapter);
    return handle;
}

Hal::Adapter& Hal::adapter(PDMA_ADAPTER adapter, const char* call) {
    // The handle is looked up as a key and not dereferenced, so a stale or invented pointer can be
    // reported without reading through it.
    auto found = adapters_.find(adapter);
    if (found == adapters_.end()) {
        kernel_.bug_check(kernel::DRIVER_VERIFIER_DMA_VIOLATION,
                          fmt::format("{} was given a DMA adapter that does not exist (or was put "
                                      "already)",
                                      call),
                          reinterpret_cast<ULONG_PTR>(adapter));
    }
    return *found->second;
}

void Hal::put_adapter(PDMA_ADAPTER handle) {
    require_passive(kernel_, "PutDmaAdapter");
    Adapter& a = adapter(handle, "PutDmaAdapter");
    // An adapter must outlive its buffers: each Buffer keeps the handle, and common_buffers()
    // looks the adapter up by it.
    if (a.live_buffers != 0) {
        kernel_.bug_check(kernel::DRIVER_VERIFIER_DMA_VIOLATION,
                          fmt::format("PutDmaAdapter was called while {} common buffers of the "
                                      "adapter of {} are still allocated",
                                      a.live_buffers, a.device),
                          reinterpret_cast<ULONG_PTR>(handle), a.live_buffers);
    }
    // The note comes before the erase, which destroys the adapter that the reference points to.
    note(fmt::format("dma.adapter.put device={}", a.device));
    adapters_.erase(handle);
}

PVOID Hal::allocate_common_buffer(PDMA_ADAPTER handle, ULONG length, PPHYSICAL_ADDRESS logical) {
    require_passive(kernel_, "AllocateCommonBuffer");
    Adapter& a = adapter(handle, "AllocateCommonBuffer");
    if (logical == nullptr) {
        kernel_.bug_check(kernel::INVALID_DATA_ACCESS_TRAP,
                          "AllocateCommonBuffer was given no place for the logical address");
    }
    const std::uint64_t physical = next_physical_;
    const std::uint64_t span = round_up(length, kPageSize);
    // A buffer may end exactly at kRamLimit. A pending count in failing_buffers_ makes the call
    // fail whatever its length and is used up by one each time. A refusal leaves next_physical_
    // and the caller's logical address as they were.
    if (length == 0 || failing_buffers_ > 0 || physical + span > kRamLimit) {
        if (failing_buffers_ > 0) {
            --failing_buffers_;
        }
        note(fmt::format("dma.buffer.refused device={} length={}", a.device, length));
        return nullptr;
    }
    Buffer buffer;
    buffer.physical = physical;
    // The exact length is kept, not the rounded span, so the bus master check works to the byte:
    // in a buffer of 100 bytes, a transfer that reaches offset 100 is a bug check although the
    // page goes on.
    buffer.length = length;
    buffer.memory = std::make_unique<std::uint8_t[]>(length);
    std::memset(buffer.memory.get(), kFreshBufferFill, length);
    buffer.adapter = handle;
    // Taken before the move below empties the local buffer. The bytes themselves stay where they
    // are, so the pointer remains good until the buffer is freed.
    void* host = buffer.memory.get();
    buffers_[physical] = std::move(buffer);
    ++a.live_buffers;
    // A page left free after each buffer: a bus master running past the
    // end of one never lands in the next.
    next_physical_ = physical + span + kPageSize;
    // With pages of 4096 bytes, a buffer of 5000 bytes spans 8192, so the next one starts 12288
    // bytes after this one.
    logical->QuadPart = static_cast<LONGLONG>(physical);
    note(fmt::format("dma.buffer.allocate device={} physical={:#010x} length={}", a.device,
                     physical, length));
    return host;
}

void Hal::free_common_buffer(PDMA_ADAPTER handle, ULONG length, PHYSICAL_ADDRESS logical,
                             PVOID virtual_address) {
    require_passive(kernel_, "FreeCommonBuffer");
    Adapter& a = adapter(handle, "FreeCommonBuffer");
    const auto physical = static_cast<std::uint64_t>(logical.QuadPart);
    auto found = buffers_.find(physical);
    // Start, adapter, host pointer and length must all match what was handed out; an address
    // inside the buffer does not find it. The end test comes first because the others read the
    // entry.
    if (found == buffers_.end() || found->second.adapter != handle ||
        found->second.memory.get() != virtual_address || found->second.length != length) {
        kernel_.bug_check(kernel::DRIVER_VERIFIER_DMA_VIOLATION,
                          fmt::format("FreeCommonBuffer was given a buffer (physical {:#010x}, {} "
                                      "bytes) that AllocateCommonBuffer of this adapter did not "
                                      "hand out, or that is freed already",
                                      physical, length),
                          physical, length);
    }
    buffers_.erase(found);
    --a.live_buffers;
    // The record lets a later bus master access to this range be reported with the time of the
    // free. Since next_physical_ only grows, the range is not handed out again.
    freed_.push_back(Freed{physical, length, kernel_.uptime()});
    note(fmt::format("dma.buffer.free device={} physical={:#010x} length={}", a.device, physical,
                     length));
}

void Hal::place_next_common_buffer(std::uint64_t physical) {
    // The address may equal next_physical_ but not lie below it, where it could overlap buffers
    // given out before. Later buffers follow on from the new place.
    if (physical % kPageSize != 0 || physical < next_physical_ || physical >= kRamLimit) {
        throw std::invalid_argument(fmt::format(
            "a common buffer cannot be placed at {:#x}: the address must be page aligned, in the "
            "RAM window and above {:#x}",
            physical, next_physical_));
    }
    next_physical_ = physical;
}

std::vector<CommonBufferInfo> Hal::common_buffers() const {
    std::vector<CommonBufferInfo> out;
    for (const auto& [physical, buffer] : buffers_) {
        // The lookup cannot fail, because put_adapter refuses to drop an adapter with live
        // buffers. The list comes out in ascending physical order, the order of the map.
        const Adapter& a = *adapters_.at(buffer.adapter);
        out.push_back(CommonBufferInfo{physical, buffer.length, a.device, a.module});
    }
    return out;
}

} // namespace orva::hal
