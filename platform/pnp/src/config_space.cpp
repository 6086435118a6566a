/*
 * Keeps a PCI function's configuration bytes together with a mask of the bits software may change.
 * The constructor copies the image from the machine description and builds the mask, which write
 * then applies to each byte. Offsets and lengths are not checked, so callers must stay inside the
 * space.
 */
#include "orva/pnp/config_space.h"

#include <algorithm>

namespace orva::pnp {

namespace {

void set_mask(std::array<std::uint8_t, kConfigSpaceSize>& mask, std::size_t offset,
              std::uint32_t bits, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        // Lowest byte first, as configuration space is little-endian.
        mask[offset + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
}

} // namespace

ConfigSpace::ConfigSpace(const machine_desc::PciFunction& function)
    : image_(function.config_space()), power_on_(image_) {
    using namespace machine_desc::pci_config;
    // Bits 0-10 of the command register are defined by PCI 2.2.
    set_mask(writable_, kCommand, 0x07FF, 2);
    set_mask(writable_, 0x0C, 0xFFFF, 2); // cache line size, latency timer
    for (std::size_t i = 0; i < function.bars.size() && i < 6; ++i) {
        const machine_desc::PciBar& bar = function.bars[i];
        if (bar.size == 0) {
            continue;
        }
        const std::uint32_t type_bits = bar.kind == machine_desc::BarKind::Io ? 0x3 : 0xF;
        // The size is taken to be a power of two. A memory BAR of 0x1000 gives the mask
        // 0xFFFFF000, so writing all ones reads back the size.
        const std::uint32_t size = std::max<std::uint32_t>(bar.size, type_bits + 1);
        set_mask(writable_, kBar0 + 4 * i, ~(size - 1) & ~type_bits, 4);
    }
    writable_[kInterruptLine] = 0xFF;
    std::fill(writable_.begin() + kDeviceSpecificStart, writable_.end(), 0xFF);
}

void ConfigSpace::power_on_reset() {
    // The BARs and the other command bits keep their values over this reset.
    image_[machine_desc::pci_config::kCommand] &= static_cast<std::uint8_t>(~kCommandBusMaster);
    std::copy(power_on_.begin() + kDeviceSpecificStart, power_on_.end(),
              image_.begin() + kDeviceSpecificStart);
}

void ConfigSpace::read(std::size_t offset, std::span<std::uint8_t> out) const {
    std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
}

void ConfigSpace::write(std::size_t offset, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::size_t at = offset + i;
        image_[at] =
            static_cast<std::uint8_t>((image_[at] & ~writable_[at]) | (bytes[i] & writable_[at]));
    }
}

} // namespace orva::pnp
