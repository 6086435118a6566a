/*
 * Turns a device description into the resource lists that Windows drivers receive. build_resources
 * collects one partial descriptor per port range, memory range, interrupt and DMA channel, and
 * ResourceList packs them into a single variable-length CM_RESOURCE_LIST. build_requirements then
 * derives from a raw list the requirements list that allows just those assignments. Raw and
 * translated lists differ only in their interrupt numbers.
 */
#include "orva/pnp/resources.h"

#include "orva/kernel/pool.h"

#include <cstring>
#include <stdexcept>

namespace orva::pnp {

namespace {

using Descriptors = std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>;

// Clears the whole descriptor, union included, because the helpers below fill only some of its
// fields and the bytes are later copied as they are.
CM_PARTIAL_RESOURCE_DESCRIPTOR blank(UCHAR type, CM_SHARE_DISPOSITION share, USHORT flags) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d;
    std::memset(&d, 0, sizeof(d));
    d.Type = type;
    d.ShareDisposition = static_cast<UCHAR>(share);
    d.Flags = flags;
    return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR port(std::uint64_t base, ULONG length) {
    auto d = blank(CmResourceTypePort, CmResourceShareDeviceExclusive,
                   CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE);
    d.u.Port.Start.QuadPart = static_cast<LONGLONG>(base);
    d.u.Port.Length = length;
    return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR memory(std::uint64_t base, ULONG length, bool prefetchable) {
    auto d = blank(CmResourceTypeMemory, CmResourceShareDeviceExclusive,
                   prefetchable ? CM_RESOURCE_MEMORY_PREFETCHABLE : CM_RESOURCE_MEMORY_READ_WRITE);
    d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(base);
    d.u.Memory.Length = length;
    return d;
}

// A raw descriptor carries the irq as both level and vector, so irq 5 gives 5 and 5. A translated
// one carries the IRQL and vector computed from it, which are the values a driver connects its
// interrupt with.
CM_PARTIAL_RESOURCE_DESCRIPTOR interrupt(ULONG irq, machine_desc::InterruptMode mode, bool shared,
                                         Translation translation) {
    auto d = blank(
        CmResourceTypeInterrupt, shared ? CmResourceShareShared : CmResourceShareDeviceExclusive,
        mode == machine_desc::InterruptMode::Latched ? CM_RESOURCE_INTERRUPT_LATCHED
                                                     : CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE);
    if (translation == Translation::Raw) {
        d.u.Interrupt.Level = irq;
        d.u.Interrupt.Vector = irq;
    } else {
        d.u.Interrupt.Level = device_irql(irq);
        d.u.Interrupt.Vector = translated_vector(irq);
    }
    // A processor mask: bit 0 alone stands for the first processor.
    d.u.Interrupt.Affinity = 1;
    return d;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR dma(ULONG channel) {
    auto d = blank(CmResourceTypeDma, CmResourceShareDeviceExclusive, 0);
    d.u.Dma.Channel = channel;
    return d;
}

} // namespace

ResourceList::ResourceList(INTERFACE_TYPE interface, ULONG bus, const Descriptors& descriptors) {
    // Leaves the storage empty, which count() reports as 0. It also keeps the size() - 1 below
    // from wrapping round.
    if (descriptors.empty()) {
        return;
    }
    // CM_RESOURCE_LIST already contains one partial descriptor, so a list of three needs room for
    // only two more.
    const std::size_t bytes = sizeof(CM_RESOURCE_LIST) +
                              (descriptors.size() - 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    // Rounds up to whole 64-bit words, which also gives the list their alignment: 41 bytes would
    // take 6 words. The zero fill covers the padding at the end.
    storage_.assign((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    PCM_RESOURCE_LIST list = get();
    list->Count = 1;
    CM_FULL_RESOURCE_DESCRIPTOR& full = list->List[0];
    full.InterfaceType = interface;
    full.BusNumber = bus;
    full.PartialResourceList.Version = 1;
    full.PartialResourceList.Revision = 1;
    full.PartialResourceList.Count = static_cast<ULONG>(descriptors.size());
    // Copies past the declared one-element array into the extra room sized above.
    std::memcpy(full.PartialResourceList.PartialDescriptors, descriptors.data(),
                descriptors.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
}

std::size_t ResourceList::count() const {
    const CM_RESOURCE_LIST* list = get();
    return list == nullptr ? 0 : list->List[0].PartialResourceList.Count;
}

// An empty list has count 0, so each index throws before the null list could be dereferenced.
const CM_PARTIAL_RESOURCE_DESCRIPTOR& ResourceList::descriptor(std::size_t index) const {
    if (index >= count()) {
        throw std::out_of_range("resource descriptor index");
    }
    return get()->List[0].PartialResourceList.PartialDescriptors[index];
}

// The order is fixed: ports or BARs first, then the interrupt, then DMA channels, with memory
// ranges after ports in a plain description. Since translation changes only the interrupt's
// contents, entry i of the raw list and entry i of the translated list describe the same resource.
// A device with neither kind of description gets an empty list.
ResourceList build_resources(const machine_desc::Device& device, Translation translation) {
    Descriptors out;
    if (const machine_desc::Resources* r = device.resources()) {
        for (const machine_desc::PortRange& range : r->ports) {
            out.push_back(port(range.base, range.length));
        }
        for (const machine_desc::MemoryRange& range : r->memory) {
            out.push_back(memory(range.base, static_cast<ULONG>(range.length), false));
        }
        if (r->interrupt) {
            out.push_back(interrupt(r->interrupt->irq, r->interrupt->mode, r->interrupt->shared,
                                    translation));
        }
        for (std::uint8_t channel : r->dma) {
            out.push_back(dma(channel));
        }
        // Devices described this way are reported on bus number 0; only PCI functions carry a bus
        // number of their own.
        return ResourceList(device.bus == machine_desc::Bus::Isa ? Isa : Internal, 0, out);
    }
    if (const machine_desc::PciFunction* pci = device.pci()) {
        for (const machine_desc::PciBar& bar : pci->bars) {
            // A BAR of size 0 claims no range. Passed on, it would give build_requirements a
            // maximum address below its minimum.
            if (bar.size == 0) {
                continue;
            }
            out.push_back(bar.kind == machine_desc::BarKind::Io
                              ? port(bar.base, bar.size)
                              : memory(bar.base, bar.size, bar.prefetchable));
        }
        // Pin 0 means that the function uses no interrupt, and a pin without an assigned line has
        // no irq to report. PCI interrupts are level triggered and can be shared, hence the fixed
        // arguments.
        if (pci->interrupt_pin != 0 && pci->interrupt_line != machine_desc::kPciNoInterruptLine) {
            out.push_back(interrupt(pci->interrupt_line, machine_desc::InterruptMode::Level, true,
                                    translation));
        }
        return ResourceList(PCIBus, pci->bus, out);
    }
    return {};
}

// Returns a paged pool block that the caller owns and has to free, or null when the list is empty
// or the allocation fails. Paged pool requires an IRQL of APC_LEVEL or below. The list should be a
// raw one, as the interrupt vectors are copied unchanged.
PIO_RESOURCE_REQUIREMENTS_LIST build_requirements(const ResourceList& raw) {
    const std::size_t count = raw.count();
    if (count == 0) {
        return nullptr;
    }
    // As with the resource list, the structure already includes the first descriptor.
    const std::size_t bytes =
        sizeof(IO_RESOURCE_REQUIREMENTS_LIST) + (count - 1) * sizeof(IO_RESOURCE_DESCRIPTOR);
    auto* list = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(
        ExAllocatePoolWithTag(PagedPool, bytes, kernel::make_tag("PnpR")));
    if (list == nullptr) {
        return nullptr;
    }
    // Pool memory arrives uninitialised. The zeros also leave each descriptor's Option at 0, which
    // marks it as required rather than preferred or alternative.
    std::memset(list, 0, bytes);
    const CM_FULL_RESOURCE_DESCRIPTOR& full = raw.get()->List[0];
    list->ListSize = static_cast<ULONG>(bytes);
    list->InterfaceType = full.InterfaceType;
    list->BusNumber = full.BusNumber;
    // One list only: the arbiter is offered no other set of resources to choose from.
    list->AlternativeLists = 1;
    list->List[0].Version = 1;
    list->List[0].Revision = 1;
    list->List[0].Count = static_cast<ULONG>(count);
    for (std::size_t i = 0; i < count; ++i) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR& have = raw.descriptor(i);
        IO_RESOURCE_DESCRIPTOR& need = list->List[0].Descriptors[i];
        need.Type = have.Type;
        need.ShareDisposition = have.ShareDisposition;
        need.Flags = have.Flags;
        switch (have.Type) {
        case CmResourceTypePort:
        case CmResourceTypeMemory:
            // Port and memory ranges have the same layout in both lists.
            need.u.Port.Length = have.u.Port.Length;
            need.u.Port.Alignment = 1;
            need.u.Port.MinimumAddress = have.u.Port.Start;
            // The maximum is the last address inside the range, not the one after it. A port range
            // at 0x3F8 of length 8 ends at 0x3FF, so exactly one placement fits between minimum
            // and maximum.
            need.u.Port.MaximumAddress.QuadPart =
                have.u.Port.Start.QuadPart + have.u.Port.Length - 1;
            break;
        case CmResourceTypeInterrupt:
            // Equal minimum and maximum pin the interrupt to its present vector; the DMA case does
            // the same with the channel.
            need.u.Interrupt.MinimumVector = have.u.Interrupt.Vector;
            need.u.Interrupt.MaximumVector = have.u.Interrupt.Vector;
            break;
        case CmResourceTypeDma:
            need.u.Dma.MinimumChannel = have.u.Dma.Channel;
            need.u.Dma.MaximumChannel = have.u.Dma.Channel;
            break;
        default:
            break;
        }
    }
    return list;
}

} // namespace orva::pnp
