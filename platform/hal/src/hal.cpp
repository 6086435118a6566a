// The HAL's life, its transcript, the decoded ranges of the port and memory
// spaces, the mappings of device memory and the bus masters' view of
// physical memory.
#include "orva/hal/hal.h"

#include "current_hal.h"
#include "interrupt_object.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace orva::hal {

namespace detail {
constinit thread_local Hal* current_hal = nullptr;
} // namespace detail

namespace {

// The string services of the targets that string I/O reached last (a
// machine's few boards): a cast to find one costs more than many a short
// string. Forgotten whenever a range is released, so that a target gone is
// never mistaken for one that took its place.
struct StringService {
    const BusTarget* target = nullptr;
    ByteStringTarget* strings = nullptr;
};
constexpr std::size_t kStringServices = 4;
struct StringServices {
    std::array<StringService, kStringServices> known{};
    std::size_t next = 0; // the entry a new target replaces
};
thread_local StringServices g_string_services;

ByteStringTarget* string_service(BusTarget* target) {
    for (const StringService& known : g_string_services.known) {
        if (known.target == target) {
            return known.strings;
        }
    }
    StringService& slot = g_string_services.known[g_string_services.next];
    g_string_services.next = (g_string_services.next + 1) % kStringServices;
    slot = {target, dynamic_cast<ByteStringTarget*>(target)};
    return slot.strings;
}

// Mappings live in the upper half of the address space, which no user-space
// host memory uses: a driver dereferencing a mapped address faults at once.
constexpr std::uint64_t kMappingWindow = 0xFFFF'C000'0000'0000ull;
// The x86 I/O space.
constexpr std::uint64_t kPortSpaceEnd = 0x1'0000;

constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// String I/O of `count` bytes at `port`, each an access and a kernel call
// of its own: while the kernel has nothing to serve between them, the
// target of the range `find` gives may take the bytes from `at` on at once
// (`whole`; false when it cannot, and then it never will for this string);
// else `single` makes the access at `at`.
template <typename Find, typename Whole, typename Single>
void string_io(kernel::Kernel& kernel, std::uint64_t port, std::size_t count, Find find,
               Whole whole, Single single) {
    bool may_go_whole = true;
    for (std::size_t at = 0; at < count; ++at) {
        if (may_go_whole && kernel.call_point_idle()) {
            const auto* range = find();
            auto* strings = range != nullptr ? string_service(range->target) : nullptr;
            if (strings != nullptr &&
                whole(*strings, static_cast<std::uint32_t>(port - range->base), at)) {
                kernel.call_point();
                return;
            }
            may_go_whole = false;
        }
        single(at);
        kernel.call_point();
    }
}

} // namespace

const char* space_name(Space space) {
    return space == Space::Port ? "port" : "memory";
}

Hal::Hal(kernel::Kernel& kernel) : kernel_(kernel), next_mapping_(kMappingWindow) {
    if (detail::current_hal != nullptr) {
        throw std::logic_error("a HAL already runs on this host thread");
    }
    detail::current_hal = this;
    g_string_services = {};
    for (unsigned irq = 0; irq < kIrqLines; ++irq) {
        Line& line = lines_[irq];
        line.irq = irq;
        line.source.irql = static_cast<KIRQL>(PROFILE_LEVEL - irq);
        line.source.service = [this, irq] { serve(lines_[irq]); };
    }
}

Hal::~Hal() {
    for (Line& line : lines_) {
        kernel_.withdraw_interrupt(line.source);
        for (InterruptPin* pin : line.pins) {
            pin->hal_ = nullptr;
        }
    }
    detail::current_hal = nullptr;
    g_string_services = {};
}

Hal& Hal::current() {
    if (detail::current_hal == nullptr) {
        kernel::Kernel::current().bug_check(kernel::TRAP_CAUSE_UNKNOWN,
                                            "a HAL service was called on a machine without a HAL");
    }
    return *detail::current_hal;
}

Hal* Hal::current_or_null() {
    return detail::current_hal;
}

// ------------------------------------------------------------------ transcript

void Hal::note(const std::string& text) {
    if (transcript_.size() >= kTranscriptLimit) {
        ++transcript_dropped_;
        return;
    }
    transcript_.push_back(
        fmt::format("t={}us {}", kernel_.uptime() / kernel::kUnitsPerMicrosecond, text));
}

std::size_t Hal::count(std::string_view event) const {
    return static_cast<std::size_t>(
        std::count_if(transcript_.begin(), transcript_.end(), [event](const std::string& line) {
            return line.find(event) != std::string::npos;
        }));
}

// ------------------------------------------------------------------ decoded ranges

void Hal::decode(Space space, std::uint64_t base, std::uint64_t length, std::string device,
                 BusTarget& target) {
    const std::uint64_t end = base + length;
    if (length == 0 || end < base || (space == Space::Port && end > kPortSpaceEnd)) {
        throw std::invalid_argument(
            fmt::format("{} cannot decode the {} range of {:#x} bytes at {:#x}: it is empty or "
                        "leaves the {} space",
                        device, space_name(space), length, base, space_name(space)));
    }
    if (space == Space::Memory && base < kRamLimit && end > kRamBase) {
        throw std::invalid_argument(fmt::format(
            "memory range {:#x}-{:#x} of {} overlaps the RAM that common buffers come from "
            "({:#x}-{:#x})",
            base, end - 1, device, kRamBase, kRamLimit - 1));
    }
    auto& map = ranges(space);
    auto next = map.upper_bound(base);
    const Range* clash = nullptr;
    if (next != map.begin()) {
        const Range& before = std::prev(next)->second;
        if (before.base + before.length > base) {
            clash = &before;
        }
    }
    if (clash == nullptr && next != map.end() && next->second.base < end) {
        clash = &next->second;
    }
    if (clash != nullptr) {
        throw std::invalid_argument(fmt::format(
            "{} range {:#x}-{:#x} of {} overlaps {:#x}-{:#x} of {}", space_name(space), base,
            end - 1, device, clash->base, clash->base + clash->length - 1, clash->device));
    }
    map[base] = Range{base, length, std::move(device), &target};
}

void Hal::release(BusTarget& target) {
    forget_found();
    g_string_services = {};
    for (auto* map : {&ports_, &memory_}) {
        std::erase_if(*map,
                      [&target](const auto& entry) { return entry.second.target == &target; });
    }
}

namespace {

// The range that starts at or below an address, or null: out of the
// accesses' way, which mostly reach the range found last.
template <typename Ranges>
[[gnu::noinline]] typename Ranges::mapped_type* range_at(Ranges& ranges, std::uint64_t address) {
    auto next = ranges.upper_bound(address);
    return next == ranges.begin() ? nullptr : &std::prev(next)->second;
}

// The devices an interrupt routine touched: out of the accesses' way.
[[gnu::noinline]] void touch(std::vector<std::string>& touched, const std::string& device) {
    if (std::find(touched.begin(), touched.end(), device) == touched.end()) {
        touched.push_back(device);
    }
}

} // namespace

// Every access of the buses comes here: inline in its callers.
[[gnu::always_inline]] inline Hal::Range* Hal::find(Space space, std::uint64_t address,
                                                    Width width) {
    // A driver reaches the same range many times in a row (a FIFO read
    // octet by octet, a register after its index), and drivers of two
    // boards take turns: the last range found in each space is tried
    // first, then the one found before it.
    const auto holds = [address](const Range* range) {
        return range != nullptr && address >= range->base && address - range->base < range->length;
    };
    const std::size_t slot = space == Space::Port ? 0 : 1;
    Range* range = last_found_[slot];
    if (!holds(range)) [[unlikely]] {
        if (holds(found_before_[slot])) {
            std::swap(last_found_[slot], found_before_[slot]);
            range = last_found_[slot];
        } else {
            range = range_at(ranges(space), address);
            if (range == nullptr) {
                return nullptr;
            }
            found_before_[slot] = last_found_[slot];
            last_found_[slot] = range;
        }
    }
    // An access that starts inside the range but runs past its end reaches
    // nothing that decodes all of it.
    if (address - range->base + width_bytes(width) > range->length) {
        return nullptr;
    }
    if (serving_ != nullptr && range != last_touched_) [[unlikely]] {
        last_touched_ = range;
        touch(touched_, range->device);
    }
    refresh_fast_port();
    return range;
}

namespace {

// What a bus with nothing on it notes: out of the accesses' way.
[[gnu::cold, gnu::noinline]] void note_nothing(Hal& hal, Space space, const char* access,
                                               std::uint64_t address, Width width) {
    hal.note(fmt::format("{}.nothing {} address={:#x} width={}", space_name(space), access, address,
                         width_bytes(width)));
}

[[gnu::cold, gnu::noinline]] void note_nothing(Hal& hal, Space space, std::uint64_t address,
                                               Width width, std::uint32_t value) {
    hal.note(fmt::format("{}.nothing write address={:#x} width={} value={:#x}", space_name(space),
                         address, width_bytes(width), value));
}

} // namespace

std::uint32_t Hal::bus_read(Space space, std::uint64_t address, Width width) {
    Range* range = find(space, address, width);
    if (range == nullptr) {
        note_nothing(*this, space, "read", address, width);
        return all_ones(width);
    }
    return range->target->bus_read(static_cast<std::uint32_t>(address - range->base), width) &
           all_ones(width);
}

void Hal::bus_write(Space space, std::uint64_t address, Width width, std::uint32_t value) {
    Range* range = find(space, address, width);
    if (range == nullptr) {
        note_nothing(*this, space, address, width, value);
        return;
    }
    range->target->bus_write(static_cast<std::uint32_t>(address - range->base), width,
                             value & all_ones(width));
}

void Hal::port_read_string(std::uint64_t port, std::span<std::uint8_t> out) {
    string_io(
        kernel_, port, out.size(), [&] { return find(Space::Port, port, Width::Byte); },
        [&](ByteStringTarget& target, std::uint32_t offset, std::size_t at) {
            return target.bus_read_string(offset, out.subspan(at));
        },
        [&](std::size_t at) { out[at] = static_cast<std::uint8_t>(port_read(port, Width::Byte)); });
}

void Hal::port_write_string(std::uint64_t port, std::span<const std::uint8_t> bytes) {
    string_io(
        kernel_, port, bytes.size(), [&] { return find(Space::Port, port, Width::Byte); },
        [&](ByteStringTarget& target, std::uint32_t offset, std::size_t at) {
            return target.bus_write_string(offset, bytes.subspan(at));
        },
        [&](std::size_t at) { port_write(port, Width::Byte, bytes[at]); });
}

// ------------------------------------------------------------------ mapped device memory

void* Hal::map_io_space(std::uint64_t physical, std::size_t length) {
    if (kernel_.irql() > DISPATCH_LEVEL) {
        kernel_.bug_check(kernel::IRQL_NOT_LESS_OR_EQUAL,
                          "MmMapIoSpace was called above DISPATCH_LEVEL", kernel_.irql());
    }
    if (length == 0 || physical + length < physical) {
        note(fmt::format("memory.map refused physical={:#x} length={:#x}", physical, length));
        return nullptr;
    }
    const std::uint64_t in_page = physical % kPageSize;
    const std::uint64_t pages = round_up(in_page + length, kPageSize);
    const std::uint64_t start = next_mapping_;
    mappings_[start] = Mapping{start + in_page, physical, length, pages + kPageSize, true};
    next_mapping_ += pages + kPageSize;
    note(fmt::format("memory.map physical={:#x} length={:#x} module={}", physical, length,
                     kernel_.current_module() ? kernel_.current_module() : "-"));
    return reinterpret_cast<void*>(start + in_page);
}

void Hal::unmap_io_space(void* base, std::size_t length) {
    if (kernel_.irql() > DISPATCH_LEVEL) {
        kernel_.bug_check(kernel::IRQL_NOT_LESS_OR_EQUAL,
                          "MmUnmapIoSpace was called above DISPATCH_LEVEL", kernel_.irql());
    }
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    auto next = mappings_.upper_bound(address);
    Mapping* mapping = next == mappings_.begin() ? nullptr : &std::prev(next)->second;
    if (mapping == nullptr || !mapping->live || mapping->address != address ||
        mapping->length != length) {
        kernel_.bug_check(kernel::DRIVER_VERIFIER_DETECTED_VIOLATION,
                          "MmUnmapIoSpace was given an address and length that no live mapping "
                          "has (it takes exactly what MmMapIoSpace returned and was asked for)",
                          address, length);
    }
    mapping->live = false;
    note(fmt::format("memory.unmap physical={:#x} length={:#x}", mapping->physical, length));
}

std::uint64_t Hal::physical_of(std::uintptr_t address, Width width, const char* access) {
    auto next = mappings_.upper_bound(address);
    const Mapping* mapping = next == mappings_.begin() ? nullptr : &std::prev(next)->second;
    const std::uint64_t start = next == mappings_.begin() ? 0 : std::prev(next)->first;
    const bool in_span = mapping != nullptr && address < start + mapping->span;
    if (in_span && mapping->live && address >= mapping->address &&
        address + width_bytes(width) <= mapping->address + mapping->length) {
        return mapping->physical + (address - mapping->address);
    }
    std::string why;
    if (!in_span) {
        why = "an address that no MmMapIoSpace mapping covers";
    } else if (!mapping->live) {
        why = fmt::format("a mapping of physical {:#x} that MmUnmapIoSpace has undone",
                          mapping->physical);
    } else {
        why = fmt::format("an address outside its mapping of {:#x} bytes at physical {:#x}",
                          mapping->length, mapping->physical);
    }
    kernel_.bug_check(
        kernel::PAGE_FAULT_IN_NONPAGED_AREA,
        fmt::format("a register {} of {} bytes touched {}", access, width_bytes(width), why),
        address, access[0] == 'w' ? 1 : 0);
}

std::uint32_t Hal::register_read(const volatile void* address, Width width) {
    return bus_read(Space::Memory,
                    physical_of(reinterpret_cast<std::uintptr_t>(address), width, "read"), width);
}

void Hal::register_write(volatile void* address, Width width, std::uint32_t value) {
    bus_write(Space::Memory, physical_of(reinterpret_cast<std::uintptr_t>(address), width, "write"),
              width, value);
}

std::size_t Hal::live_mappings() const {
    return static_cast<std::size_t>(std::count_if(
        mappings_.begin(), mappings_.end(), [](const auto& entry) { return entry.second.live; }));
}

// ------------------------------------------------------------------ bus masters

Hal::Buffer& Hal::buffer_for(std::string_view device, std::uint64_t physical, std::size_t length,
                             const char* access) {
    auto next = buffers_.upper_bound(physical);
    if (next != buffers_.begin()) {
        Buffer& buffer = std::prev(next)->second;
        if (physical + length <= buffer.physical + buffer.length && physical + length > physical) {
            return buffer;
        }
    }
    std::string freed;
    for (auto it = freed_.rbegin(); it != freed_.rend(); ++it) {
        if (physical >= it->physical && physical < it->physical + it->length) {
            freed = fmt::format(" (it lies in a common buffer freed at t={}us)",
                                it->at / kernel::kUnitsPerMicrosecond);
            break;
        }
    }
    kernel_.bug_check(kernel::DRIVER_VERIFIER_DMA_VIOLATION,
                      fmt::format("the bus master {} {} {} bytes at physical address {:#010x}, "
                                  "which is not inside a live common buffer{}",
                                  device, access, length, physical, freed),
                      physical, length);
}

void Hal::dma_read(std::string_view device, std::uint64_t physical, std::span<std::uint8_t> out) {
    if (out.empty()) {
        return;
    }
    Buffer& buffer = buffer_for(device, physical, out.size(), "read");
    std::copy_n(buffer.memory.get() + (physical - buffer.physical), out.size(), out.begin());
}

void Hal::dma_write(std::string_view device, std::uint64_t physical,
                    std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    Buffer& buffer = buffer_for(device, physical, bytes.size(), "wrote");
    std::copy(bytes.begin(), bytes.end(), buffer.memory.get() + (physical - buffer.physical));
}

} // namespace orva::hal
