/*
 * Serves bus accesses to a chip's registers from a table, calling handlers where a register does
 * more than hold a value. The constructor builds separate lookup tables for reads and writes, and
 * attach puts the map on the bus. Plain accesses take a short path through bus_read and bus_write;
 * odd ones go through noted_read and noted_write, which record what was unusual. Fault rules can
 * make bits stick or take the whole board away, and that state outlasts reset.
 */
#include "orva/models/chips/register_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace orva::models::chips {

namespace {

bool readable(Access access) {
    return access != Access::Write;
}

// ReadClears counts as read-only and WriteOneClears as both, so a write-only register may share an
// offset with the former but not with the latter.
bool writable(Access access) {
    return access != Access::Read && access != Access::ReadClears;
}

} // namespace

const char* access_name(Access access) {
    switch (access) {
    case Access::Read:
        return "read";
    case Access::Write:
        return "write";
    case Access::ReadWrite:
        return "read-write";
    case Access::ReadClears:
        return "read-clears";
    case Access::WriteOneClears:
        return "write-one-clears";
    }
    return "unknown";
}

RegisterMap::RegisterMap(hal::Hal& hal, std::span<const Register> registers, ChipFaults& faults)
    : hal_(hal), faults_(faults) {
    constexpr std::size_t kNone = SIZE_MAX;
    std::uint32_t extent = 0;
    for (const Register& spec : registers) {
        // One past the highest offset, so that it can serve as the table size; an empty register
        // list leaves it at 0 and every lookup fails.
        extent = std::max(extent, spec.offset + 1);
    }
    std::vector<std::size_t> readable_at(extent, kNone);
    std::vector<std::size_t> writable_at(extent, kNone);
    for (const Register& spec : registers) {
        // Names must be unique because id returns the first match, and a second register of that
        // name could never be reached.
        for (const Entry& other : registers_) {
            if (std::string_view(other.spec.name) == spec.name) {
                throw std::invalid_argument(
                    fmt::format("{}: two registers are named {}", faults_.device(), spec.name));
            }
        }
        const std::size_t index = registers_.size();
        for (auto [table, kind] :
             {std::pair{&readable_at, "readable"}, {&writable_at, "writable"}}) {
            const bool wanted =
                table == &readable_at ? readable(spec.access) : writable(spec.access);
            if (!wanted) {
                continue;
            }
            // Two registers may share an offset only if one is read and the other written. A
            // read-write register claims both slots and clashes with either.
            std::size_t& slot = (*table)[spec.offset];
            if (slot != kNone) {
                throw std::invalid_argument(
                    fmt::format("{}: {} and {} are both {} at offset {:#x}", faults_.device(),
                                registers_[slot].spec.name, spec.name, kind, spec.offset));
            }
            slot = index;
        }
        Entry& entry = registers_.emplace_back();
        entry.spec = spec;
        entry.value = spec.reset;
        entry.ones = hal::all_ones(spec.width);
    }
    // Pointers are taken only now that registers_ has stopped growing; taken earlier, they could
    // dangle after a reallocation. For the same reason nothing may be added to it later.
    for (auto [table, at] : {std::pair{&readable_, &readable_at}, {&writable_, &writable_at}}) {
        table->reserve(extent);
        for (std::size_t index : *at) {
            table->push_back(index == kNone ? nullptr : &registers_[index]);
        }
    }
}

RegisterMap::~RegisterMap() {
    detach();
}

void RegisterMap::attach(hal::Space space, std::uint64_t base, std::uint64_t length,
                         unsigned stride) {
    // There is a single stride_ for all ranges, so a further range may be attached only with the
    // same stride. Zero is refused because at divides by it.
    if (stride == 0 || (attached_ && stride != stride_)) {
        throw std::invalid_argument(fmt::format(
            "{}: a register map is attached with one stride between registers", faults_.device()));
    }
    // Comes before the fields are set, so a decode that throws leaves the map as it was.
    hal_.decode(space, base, length, faults_.device(), *this);
    stride_ = stride;
    attached_ = true;
}

void RegisterMap::detach() {
    // Makes a second call harmless, which matters because the destructor detaches as well.
    if (attached_) {
        hal_.release(*this);
        attached_ = false;
    }
}

// An unknown name throws instead of giving a dummy id, so a misspelt handler or wiring shows up at
// setup.
RegisterId RegisterMap::id(std::string_view name) const {
    for (std::size_t i = 0; i < registers_.size(); ++i) {
        if (registers_[i].spec.name == name) {
            return i;
        }
    }
    throw std::invalid_argument(fmt::format("{} has no register named {}", faults_.device(), name));
}

void RegisterMap::on_read(std::string_view name, ReadHandler handler) {
    registers_[id(name)].read = std::move(handler);
}

void RegisterMap::on_write(std::string_view name, WriteHandler handler) {
    registers_[id(name)].write = std::move(handler);
}

void RegisterMap::on_read_string(std::string_view name, ReadStringHandler handler) {
    registers_[id(name)].read_string = std::move(handler);
}

void RegisterMap::on_write_string(std::string_view name, WriteStringHandler handler) {
    registers_[id(name)].write_string = std::move(handler);
}

void RegisterMap::wire(std::span<const Wiring> wiring) {
    for (const Wiring& bits : wiring) {
        Entry& entry = registers_[id(bits.name)];
        entry.wired_mask = bits.mask;
        // Cut to the mask, since bus_write compares it with a masked value and a bit outside could
        // never match.
        entry.wired_value = bits.value & bits.mask;
    }
}

// Only the values go back; handlers, wiring, stuck bits and a removed board stay as they are.
void RegisterMap::reset() {
    for (Entry& entry : registers_) {
        store(entry, entry.spec.reset);
    }
}

// Every access looks its register up here: inline in the bus calls.
[[gnu::always_inline]] inline RegisterMap::Entry* RegisterMap::at(std::uint32_t bus_offset,
                                                                  bool want_writable) {
    std::uint32_t offset = bus_offset;
    if (stride_ != 1) [[unlikely]] {
        // With a stride of 4, bus offset 0x84 is register 0x21, while 0x85 lies between registers
        // and finds none.
        if (bus_offset % stride_ != 0) {
            return nullptr;
        }
        offset = bus_offset / stride_;
    }
    const auto& table = want_writable ? writable_ : readable_;
    return offset < table.size() ? table[offset] : nullptr;
}

void RegisterMap::note(std::string_view what, std::uint32_t bus_offset, hal::Width width,
                       const Entry* entry) {
    hal_.note(fmt::format("chip.register.{} device={} offset={:#x} width={}{}", what,
                          faults_.device(), bus_offset, hal::width_bytes(width),
                          entry != nullptr ? std::string(" name=") + entry->spec.name : ""));
}

void RegisterMap::note_wired(const Entry& entry, std::uint32_t value) {
    hal_.note(fmt::format("chip.setup.value device={} name={} value={:#04x} wired={:#04x} "
                          "(bits {:#04x})",
                          faults_.device(), entry.spec.name, value, entry.wired_value,
                          entry.wired_mask));
}

void RegisterMap::fire_read_faults(Entry& entry) {
    if (const FaultRule* rule = faults_.fire(ChipFault::StuckStatusBit, entry.spec.name)) {
        entry.stuck_mask |= rule->mask;
        // A later rule adds to the stuck bits of earlier ones, and replaces their value only where
        // the masks overlap.
        entry.stuck_value = (entry.stuck_value & ~rule->mask) | (rule->value & rule->mask);
    }
}

// What a read of a register gives before a stuck bit, with its side
// effects; and the bits a fault holds stuck. Inline in both reads below.
[[gnu::always_inline]] inline std::uint32_t RegisterMap::read_value(Entry& entry) {
    std::uint32_t value = entry.value;
    if (entry.spec.access == Access::ReadClears) {
        // The old value is already saved, so the read and its handler still see the bits that are
        // cleared here.
        store(entry, 0);
    }
    if (entry.read) {
        value = entry.read(value);
    }
    return value;
}

[[gnu::always_inline]] inline std::uint32_t RegisterMap::stuck(const Entry& entry,
                                                               std::uint32_t value) {
    // For example, value 0x0F with mask 0x81 stuck at 0x80 reads as 0x8E.
    return (value & ~entry.stuck_mask) | (entry.stuck_value & entry.stuck_mask);
}

// The notes and fault sites stay out of the accesses' way: a read of a
// register in place, of its width, with no rule armed, takes the short way.
std::uint32_t RegisterMap::bus_read(std::uint32_t offset, hal::Width width) {
    // An armed rule sends even ordinary reads to noted_read, as only that path asks the fault
    // rules.
    Entry* entry = removed_ || faults_.armed() ? nullptr : at(offset, false);
    if (entry == nullptr || width != entry->spec.width) [[unlikely]] {
        return noted_read(offset, width);
    }
    return stuck(*entry, read_value(*entry)) & entry->ones;
}

std::uint32_t RegisterMap::noted_read(std::uint32_t offset, hal::Width width) {
    if (!removed_ && faults_.fire(ChipFault::ReadAllOnes) != nullptr) {
        // The removal lasts: from here on reads give all ones and writes are lost, without
        // consulting the rule again.
        removed_ = true;
        hal_.note(fmt::format("chip.board.removed device={}", faults_.device()));
    }
    if (removed_) {
        return hal::all_ones(width);
    }
    Entry* entry = at(offset, false);
    if (entry == nullptr) {
        // The other table is looked up only to tell a register used in the wrong direction from an
        // offset with nothing behind it.
        note(at(offset, true) != nullptr ? "write-only" : "unknown", offset, width, nullptr);
        return hal::all_ones(width);
    }
    if (width != entry->spec.width) {
        note("width", offset, width, entry);
    }
    const std::uint32_t value = read_value(*entry);
    if (faults_.armed()) {
        // Fires after the value is read but before it is masked, so a bit that gets stuck now
        // already shows in this read.
        fire_read_faults(*entry);
    }
    // Cut to both widths: a byte register read as a wider one gives zeros above its own byte, not
    // ones.
    return stuck(*entry, value) & hal::all_ones(width) & entry->ones;
}

void RegisterMap::bus_write(std::uint32_t offset, hal::Width width, std::uint32_t value) {
    Entry* entry = removed_ ? nullptr : at(offset, true);
    // Wired bits are compared within the register's width, so stray high bits of a wide write
    // cause no note.
    if (entry == nullptr || width != entry->spec.width ||
        (value & entry->ones & entry->wired_mask) != entry->wired_value) [[unlikely]] {
        entry = noted_write(offset, width, value);
        if (entry == nullptr) {
            return;
        }
    }
    value &= entry->ones;
    // For write-one-clears, the written ones are removed from the stored value: 0x0F written with
    // 0x05 leaves 0x0A. The handler gets the 0x05, not the result.
    store(*entry, entry->spec.access == Access::WriteOneClears ? entry->value & ~value : value);
    if (entry->write) {
        entry->write(value);
    }
}

// Notes what a write needs noted; the register it still reaches, or null
// when it is lost.
RegisterMap::Entry* RegisterMap::noted_write(std::uint32_t offset, hal::Width width,
                                             std::uint32_t value) {
    if (removed_) {
        return nullptr;
    }
    Entry* entry = at(offset, true);
    if (entry == nullptr) {
        note(at(offset, false) != nullptr ? "read-only" : "unknown", offset, width, nullptr);
        return nullptr;
    }
    if (width != entry->spec.width) {
        note("width", offset, width, entry);
    }
    value &= entry->ones;
    // Only noted: a value that contradicts the wiring is still stored and still reaches the
    // handler.
    if ((value & entry->wired_mask) != entry->wired_value) {
        note_wired(*entry, value);
    }
    return entry;
}

// A string is served whole only where the single accesses would neither
// fire a fault rule nor note anything: a byte register of its kind, with
// its string handler, on a board in place. A write keeps the last byte, as
// the single writes would.
bool RegisterMap::bus_read_string(std::uint32_t offset, std::span<std::uint8_t> out) {
    if (removed_ || faults_.armed()) {
        return false;
    }
    Entry* entry = at(offset, false);
    // The handler stands last because it has side effects. Called before the other checks, it
    // could drain bytes that the single reads would then miss.
    if (entry == nullptr || !entry->read_string || entry->spec.width != hal::Width::Byte ||
        entry->spec.access == Access::ReadClears || !entry->read_string(out)) {
        return false;
    }
    // No rule is armed here, but bits stuck by an earlier one still apply to each byte.
    if (entry->stuck_mask != 0) {
        for (std::uint8_t& byte : out) {
            byte = static_cast<std::uint8_t>(stuck(*entry, byte));
        }
    }
    return true;
}

bool RegisterMap::bus_write_string(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    // An empty string is turned away here, since there would be no last byte to store.
    if (removed_ || faults_.armed() || bytes.empty()) {
        return false;
    }
    Entry* entry = at(offset, true);
    if (entry == nullptr || !entry->write_string || entry->spec.width != hal::Width::Byte ||
        entry->spec.access == Access::WriteOneClears || !entry->write_string(bytes)) {
        return false;
    }
    store(*entry, bytes.back());
    return true;
}

} // namespace orva::models::chips
