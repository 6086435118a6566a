// The resource lists that IRP_MN_START_DEVICE carries, built from a device
// of the machine file.
//
// Raw lists give the resources as the bus sees them. Translated lists give
// them as the processor sees them, mapped as the x86 HAL of Windows 98 and
// 2000 does:
//   - I/O ports stay I/O ports at the same addresses (x86 has an I/O space);
//   - memory ranges keep their physical addresses;
//   - an interrupt on IRQ n has, raw, Level = Vector = n and Affinity 1;
//     translated, Vector = n + 0x30 (the first device vector) and Level =
//     the device IRQL 27 - n (PROFILE_LEVEL - n), Affinity 1;
//   - DMA channels are unchanged.
// Root and ISA devices report their ports, memory, interrupt (latched or
// level-sensitive, shared or exclusive as the file says) and DMA channels;
// PCI functions their BARs (I/O BARs as ports, memory BARs as memory,
// prefetchable ones flagged) and, when a pin is wired and the line routed,
// a level-sensitive shared interrupt. USB and serial devices have none, and
// their START carries null lists, as on Windows.
#pragma once

#include "ntpnp.h"

#include "orva/machine_desc/device.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orva::pnp {

inline constexpr ULONG kFirstDeviceVector = 0x30;

constexpr ULONG translated_vector(ULONG irq) {
    return irq + kFirstDeviceVector;
}
constexpr KIRQL device_irql(ULONG irq) {
    return static_cast<KIRQL>(PROFILE_LEVEL - irq);
}

enum class Translation { Raw, Translated };

// A CM_RESOURCE_LIST with one full descriptor, kept in storage aligned for
// it. An empty list hands out null.
class ResourceList {
  public:
    ResourceList() = default;
    ResourceList(INTERFACE_TYPE interface, ULONG bus,
                 const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& descriptors);

    PCM_RESOURCE_LIST get() {
        return storage_.empty() ? nullptr : reinterpret_cast<PCM_RESOURCE_LIST>(storage_.data());
    }
    const CM_RESOURCE_LIST* get() const {
        return storage_.empty() ? nullptr
                                : reinterpret_cast<const CM_RESOURCE_LIST*>(storage_.data());
    }
    std::size_t count() const;
    const CM_PARTIAL_RESOURCE_DESCRIPTOR& descriptor(std::size_t index) const;

  private:
    std::vector<std::uint64_t> storage_;
};

ResourceList build_resources(const machine_desc::Device& device, Translation translation);

// The requirements that IRP_MN_FILTER_RESOURCE_REQUIREMENTS carries for a
// device with the raw resources `raw`: one alternative list, each resource a
// range that admits only its assigned value. Allocated from paged pool, for
// the receiver of the IRP to free; null for a device without resources (or
// without pool).
PIO_RESOURCE_REQUIREMENTS_LIST build_requirements(const ResourceList& raw);

} // namespace orva::pnp
