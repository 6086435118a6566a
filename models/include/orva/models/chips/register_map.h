// A chip's registers as data: each with its offset, name, access kind,
// reset value and width, and named side effects that the model attaches.
//
//   { 0x01, "ISTA", Access::ReadClears, 0x00 }
//
// The map serves the bus (hal::BusTarget) for every range it is attached
// to, in the port or the memory space, with a stride between registers
// (register n at byte 4 * n of a memory window). A readable and a writable
// register may share an offset, as many chips pair a status register with a
// command register. The access kinds:
//   Read            reads the value; a write to it is noted and lost
//   Write           takes the value; it cannot be read
//   ReadWrite       both
//   ReadClears      reads the value, which is then zero
//   WriteOneClears  reads the value; a write clears the bits written as 1
// An offset with no register (or a read of a write-only one) is noted and
// reads all ones (0xFF for a byte); a write to it is noted and lost. An
// access of another width than the register's is noted and served cut to
// its width.
//
// Side effects: an on_read handler sees the value the bus would read (for
// ReadClears, already cleared in the map) and returns what the bus gets; an
// on_write handler runs after the map has stored the write, with the value
// written. The model reads and changes values itself with get and set,
// which have no side effects.
//
// A FIFO register may also take strings of bytes (string I/O at its
// offset): an on_read_string or on_write_string handler serves a whole
// string as its on_read or on_write handler would serve the bytes one by
// one. The map uses it while no fault rule is armed and the board is in
// place; else, or when the handler refuses, the bytes go one by one.
//
// A model that derives something from register values (its interrupt
// output) may watch registers: any store to a watched register's value
// (a bus access, set, reset) that changes it raises the model's flag, so
// that the model recomputes only after a change.
//
// A board may wire bits of a register one way (pins strapped, clocks and
// interfaces the board supplies): wire() names them with the value the
// board needs, and a bus write that gives them another is noted as
// chip.setup.value, since the chip would not work as the board is built.
//
// Faults (orva/models/chips/chip_faults.h): chip.status.stuck and
// chip.read.ones are looked up on every read.
#pragma once

#include "orva/hal/hal.h"
#include "orva/models/chips/chip_faults.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orva::models::chips {

enum class Access : std::uint8_t { Read, Write, ReadWrite, ReadClears, WriteOneClears };
const char* access_name(Access access);

struct Register {
    std::uint32_t offset;
    const char* name;
    Access access;
    std::uint32_t reset = 0;
    hal::Width width = hal::Width::Byte;
};

using RegisterId = std::size_t;

// Bits of a register that a board wires one way, and the value it needs.
struct Wiring {
    const char* name;
    std::uint32_t mask;
    std::uint32_t value;
};

class RegisterMap final : public hal::BusTarget, public hal::ByteStringTarget {
  public:
    using ReadHandler = std::function<std::uint32_t(std::uint32_t value)>;
    using WriteHandler = std::function<void(std::uint32_t value)>;
    // False when the handler cannot serve the string; it did nothing then.
    using ReadStringHandler = std::function<bool(std::span<std::uint8_t> out)>;
    using WriteStringHandler = std::function<bool(std::span<const std::uint8_t> bytes)>;

    // Throws std::invalid_argument for two readable (or two writable)
    // registers at one offset, or two registers of one name.
    RegisterMap(hal::Hal& hal, std::span<const Register> registers, ChipFaults& faults);
    ~RegisterMap() override;
    RegisterMap(const RegisterMap&) = delete;
    RegisterMap& operator=(const RegisterMap&) = delete;

    // Serves [base, base + registers' extent * stride) of a space.
    void attach(hal::Space space, std::uint64_t base, std::uint64_t length, unsigned stride = 1);
    // Leaves the bus (the board is pulled).
    void detach();

    // Throws std::invalid_argument for a name the map does not have.
    RegisterId id(std::string_view name) const;
    void on_read(std::string_view name, ReadHandler handler);
    void on_write(std::string_view name, WriteHandler handler);
    // For byte registers of the kinds Read and Write (or ReadWrite).
    void on_read_string(std::string_view name, ReadStringHandler handler);
    void on_write_string(std::string_view name, WriteStringHandler handler);

    std::uint32_t get(RegisterId id) const { return registers_[id].value; }
    // The register's value as the map holds it, for logic that follows it
    // closely (an interrupt output); valid as long as the map.
    const std::uint32_t& value(RegisterId id) const { return registers_[id].value; }
    void set(RegisterId id, std::uint32_t value) {
        Entry& entry = registers_[id];
        store(entry, value & entry.ones);
    }
    void set_bits(RegisterId id, std::uint32_t bits) { set(id, get(id) | bits); }
    // The bits of each register named must be written as given (see above).
    void wire(std::span<const Wiring> wiring);
    // Raises `changed` whenever the register's value changes.
    void watch(RegisterId id, bool& changed) { registers_[id].changed = &changed; }
    void clear_bits(RegisterId id, std::uint32_t bits) { set(id, get(id) & ~bits); }
    // Every register back to its reset value.
    void reset();
    // The board answers all ones from now on (a fault, or a test).
    void remove_board() { removed_ = true; }
    bool board_removed() const { return removed_; }

    std::uint32_t bus_read(std::uint32_t offset, hal::Width width) override;
    void bus_write(std::uint32_t offset, hal::Width width, std::uint32_t value) override;
    bool bus_read_string(std::uint32_t offset, std::span<std::uint8_t> out) override;
    bool bus_write_string(std::uint32_t offset, std::span<const std::uint8_t> bytes) override;

  private:
    struct Entry {
        Register spec;
        std::uint32_t value = 0;
        std::uint32_t ones = 0; // all ones of the register's width
        ReadHandler read;
        WriteHandler write;
        ReadStringHandler read_string;
        WriteStringHandler write_string;
        // chip.status.stuck once it fired
        std::uint32_t stuck_mask = 0;
        std::uint32_t stuck_value = 0;
        bool* changed = nullptr; // the watcher's flag
        // the bits the board wires, and their value
        std::uint32_t wired_mask = 0;
        std::uint32_t wired_value = 0;
    };
    Entry* at(std::uint32_t bus_offset, bool writable);
    static void store(Entry& entry, std::uint32_t value) {
        if (entry.changed != nullptr && entry.value != value) {
            *entry.changed = true;
        }
        entry.value = value;
    }
    void note(std::string_view what, std::uint32_t bus_offset, hal::Width width,
              const Entry* entry);
    void note_wired(const Entry& entry, std::uint32_t value);
    void fire_read_faults(Entry& entry);
    std::uint32_t read_value(Entry& entry);
    static std::uint32_t stuck(const Entry& entry, std::uint32_t value);
    // The accesses that note something or meet a fault site.
    std::uint32_t noted_read(std::uint32_t offset, hal::Width width);
    Entry* noted_write(std::uint32_t offset, hal::Width width, std::uint32_t value);

    hal::Hal& hal_;
    ChipFaults& faults_;
    std::vector<Entry> registers_;
    // By register offset, null where none is: the entries, which never move
    // once the map is made.
    std::vector<Entry*> readable_;
    std::vector<Entry*> writable_;
    unsigned stride_ = 1;
    bool attached_ = false;
    bool removed_ = false;
};

} // namespace orva::models::chips
