// The configuration space of a PCI function as its bus driver serves it:
// 256 bytes starting from the image the BIOS left, where a write changes
// only the bits the hardware lets software change.
//
// Read-only: vendor and device ids, status, revision, class code, header
// type, BIST, the CardBus CIS pointer, subsystem ids, the expansion ROM
// BAR (no ROM), the capabilities pointer, the interrupt pin, Min_Gnt and
// Max_Lat. Writable: the command register (its defined bits 0-10), cache
// line size, latency timer, interrupt line and the device-specific range
// 0x40-0xFF. A BAR keeps its type bits and takes only the address bits
// above its size, so writing all ones reads back the size mask; an
// unimplemented BAR reads zero.
//
// Back in D0 from D3 the function has been reset: the bus driver puts the
// header back (BARs, interrupt line, I/O and memory decoding), but bus
// mastering stays off and the device-specific registers hold their
// power-on values again; the function's driver sets them up once more.
#pragma once

#include "orva/machine_desc/device.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orva::pnp {

inline constexpr std::size_t kConfigSpaceSize = 256;
inline constexpr std::size_t kDeviceSpecificStart = 0x40;
inline constexpr std::uint8_t kCommandBusMaster = 0x04; // bit 2 of the command register

class ConfigSpace {
  public:
    explicit ConfigSpace(const machine_desc::PciFunction& function);

    // The caller has checked that the range lies in the 256 bytes.
    void read(std::size_t offset, std::span<std::uint8_t> out) const;
    void write(std::size_t offset, std::span<const std::uint8_t> bytes);

    // D3 to D0: bus mastering off, the device-specific range as at power-on.
    void power_on_reset();

    const std::array<std::uint8_t, kConfigSpaceSize>& image() const { return image_; }

  private:
    std::array<std::uint8_t, kConfigSpaceSize> image_{};
    std::array<std::uint8_t, kConfigSpaceSize> power_on_{};
    std::array<std::uint8_t, kConfigSpaceSize> writable_{};
};

} // namespace orva::pnp
