/*
 * Builds the 256-byte PCI configuration space of a function from its description. Registers
 * derived from the fields are written first, little-endian through the put helpers, and the
 * explicit overrides are laid over them at the end.
 */
#include <cstddef>

#include "orva/machine_desc/device.h"

namespace orva::machine_desc {

namespace {

// Low byte first: 0x1234 is stored as 34 12. Nothing checks the range, so offset + 1 must stay
// below 256.
void put16(std::array<std::uint8_t, 256>& space, std::size_t offset, std::uint16_t value) {
    space[offset] = static_cast<std::uint8_t>(value);
    space[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::array<std::uint8_t, 256>& space, std::size_t offset, std::uint32_t value) {
    put16(space, offset, static_cast<std::uint16_t>(value));
    put16(space, offset + 2, static_cast<std::uint16_t>(value >> 16));
}

// The low bits of a BAR tell its kind; the address bits above them hold
// the assigned base.
std::uint32_t bar_register(const PciBar& bar) {
    // An I/O base of 0xE400 becomes 0xE401.
    if (bar.kind == BarKind::Io) {
        return (bar.base & ~std::uint32_t{0x3}) | 0x1;
    }
    // Bits 2..1 = 00: anywhere in 32-bit space; bit 3: prefetchable.
    return (bar.base & ~std::uint32_t{0xf}) | (bar.prefetchable ? 0x8 : 0x0);
}

} // namespace

std::array<std::uint8_t, 256> PciFunction::config_space() const {
    using namespace pci_config;
    // Zero-filled, so a register that nothing below sets reads as 0.
    std::array<std::uint8_t, 256> space{};
    put16(space, kVendorId, vendor_id);
    put16(space, kDeviceId, device_id);
    std::uint16_t command = 0;
    for (const PciBar& bar : bars) {
        // Decoding is enabled just for the kinds of BAR the function has.
        command |= bar.kind == BarKind::Io ? kCommandIoSpace : kCommandMemorySpace;
    }
    put16(space, kCommand, command);
    space[kRevision] = revision;
    space[kClassCode] = static_cast<std::uint8_t>(class_code);
    space[kClassCode + 1] = static_cast<std::uint8_t>(class_code >> 8);
    space[kClassCode + 2] = static_cast<std::uint8_t>(class_code >> 16);
    space[kHeaderType] = multifunction ? kHeaderMultifunction : 0x00;
    // The header has six BAR slots of four bytes; further entries are not written.
    for (std::size_t i = 0; i < bars.size() && i < 6; ++i) {
        put32(space, kBar0 + 4 * i, bar_register(bars[i]));
    }
    put16(space, kSubsystemVendorId, subsystem_vendor_id);
    put16(space, kSubsystemId, subsystem_id);
    space[kInterruptLine] = interrupt_line;
    space[kInterruptPin] = interrupt_pin;
    // Applied last, so a patch replaces derived bytes and a later patch beats an earlier one.
    // Bytes past the end are dropped: four bytes at offset 254 store two.
    for (const PciConfigOverride& patch : config) {
        for (std::size_t i = 0; i < patch.bytes.size() && patch.offset + i < space.size(); ++i) {
            space[patch.offset + i] = patch.bytes[i];
        }
    }
    return space;
}

} // namespace orva::machine_desc
