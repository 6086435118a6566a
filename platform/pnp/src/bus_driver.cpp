// The platform's bus drivers. Each bus kind has its own driver object, but
// they share one set of dispatch routines: a PDO answers the plug-and-play
// and power IRPs that reach the bottom of its stack as the Windows bus
// drivers do, and completes them at once or, when the node asks for it,
// from a DPC after returning STATUS_PENDING.
//
// Capabilities each bus answers (DeviceState[] maps system to device states):
//   root, ISA: S0 -> D0, S1-S5 -> D3; no D1/D2, no wake; not removable.
//   PCI:       as ISA; Address = (slot << 16) | function, UINumber = slot.
//   USB:       S0 -> D0, S1-S3 -> D2 (suspend), S4-S5 -> D3; D2 supported;
//              Removable and SurpriseRemovalOK; Address = UINumber = port.
//   serial:    S0 -> D0, S1-S5 -> D3; Removable and SurpriseRemovalOK;
//              UINumber = the COM number.
// No bus arms wake: IRP_MN_WAIT_WAKE is completed with STATUS_NOT_SUPPORTED.
// A PCI function brought from D3 back to D0 loses bus mastering and its
// device-specific registers (config_space.h); its board is told.
// A node set to fail device power (set_device_power_failure) answers device
// IRP_MN_SET_POWER with that status and keeps its state; one whose
// requirements changed (set_requirements_changed) answers its next
// IRP_MN_QUERY_STOP_DEVICE with kStatusResourceRequirementsChanged.
// IRP_MN_QUERY_RESOURCE_REQUIREMENTS is answered with what the device needs
// now: its resources, each as a fixed range, in a list from paged pool that
// the asker frees (none for a device without resources).
#include "device_node.h"

#include "ntpnp.h"

#include <cstring>
#include <vector>

namespace orva::pnp {

namespace {

constexpr ULONG kRelationsTag = kernel::make_tag("PnpR");

DeviceNode* node_of(PDEVICE_OBJECT device) {
    auto* extension = static_cast<PdoExtension*>(device->DeviceExtension);
    if (extension == nullptr || extension->magic != PdoExtension::kMagic) {
        kernel::Kernel::current().bug_check(kernel::DRIVER_VERIFIER_DETECTED_VIOLATION,
                                            "a bus driver was called for a device it did not "
                                            "create",
                                            reinterpret_cast<ULONG_PTR>(device));
    }
    return extension->node;
}

NTSTATUS answer(DeviceNode& node, PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    if (node.answers == PdoAnswers::Immediate) {
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    IoMarkIrpPending(irp);
    InsertTailList(&node.deferred, &irp->Tail.Overlay.ListEntry);
    KeInsertQueueDpc(&node.answer_dpc, nullptr, nullptr);
    return STATUS_PENDING;
}

void complete_deferred(PKDPC, PVOID context, PVOID, PVOID) {
    auto* node = static_cast<DeviceNode*>(context);
    while (!IsListEmpty(&node->deferred)) {
        PLIST_ENTRY entry = RemoveHeadList(&node->deferred);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        InitializeListHead(entry);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

NTSTATUS query_capabilities(DeviceNode& node, PIO_STACK_LOCATION stack) {
    PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
    // Windows bus drivers refuse a structure of another version or one too
    // small for the fields they fill.
    if (caps == nullptr || caps->Size < sizeof(DEVICE_CAPABILITIES) || caps->Version != 1) {
        return STATUS_UNSUCCESSFUL;
    }
    const USHORT size = caps->Size;
    *caps = node.bus_capabilities;
    caps->Size = size;
    caps->Version = 1;
    return STATUS_SUCCESS;
}

NTSTATUS target_relation(DeviceNode& node, PIRP irp) {
    auto* relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRelationsTag));
    if (relations == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    relations->Count = 1;
    relations->Objects[0] = node.pdo;
    ObReferenceObject(node.pdo);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

NTSTATUS resource_requirements(DeviceNode& node, PIRP irp) {
    PIO_RESOURCE_REQUIREMENTS_LIST list = build_requirements(node.raw);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    return list == nullptr && node.raw.count() != 0 ? STATUS_INSUFFICIENT_RESOURCES
                                                    : STATUS_SUCCESS;
}

// IRP_MN_READ_CONFIG and IRP_MN_WRITE_CONFIG: the range must lie within the
// 256 bytes of configuration space; Information is the count transferred.
NTSTATUS config_access(DeviceNode& node, PIRP irp, PIO_STACK_LOCATION stack) {
    irp->IoStatus.Information = 0;
    if (!node.config) {
        return STATUS_NOT_SUPPORTED;
    }
    const auto& request = stack->Parameters.ReadWriteConfig;
    if (request.WhichSpace != PCI_WHICHSPACE_CONFIG) {
        return STATUS_INVALID_PARAMETER;
    }
    if (static_cast<std::uint64_t>(request.Offset) + request.Length > kConfigSpaceSize ||
        (request.Buffer == nullptr && request.Length > 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* bytes = static_cast<std::uint8_t*>(request.Buffer);
    if (stack->MinorFunction == IRP_MN_READ_CONFIG) {
        node.config->read(request.Offset, {bytes, request.Length});
    } else {
        node.config->write(request.Offset, {bytes, request.Length});
        if (node.config_hook && request.Length > 0) {
            node.config_hook(request.Offset,
                             std::span<const std::uint8_t>(
                                 node.config->image().data() + request.Offset, request.Length));
        }
    }
    irp->IoStatus.Information = request.Length;
    return STATUS_SUCCESS;
}

// A PCI function back in D0 from D3 has been reset (config_space.h); its
// board sees the registers that changed.
void power_on_reset(DeviceNode& node) {
    if (!node.config) {
        return;
    }
    node.config->power_on_reset();
    if (node.config_hook) {
        const auto& image = node.config->image();
        node.config_hook(
            machine_desc::pci_config::kCommand,
            std::span<const std::uint8_t>(image.data() + machine_desc::pci_config::kCommand, 2));
        node.config_hook(kDeviceSpecificStart,
                         std::span<const std::uint8_t>(image.data() + kDeviceSpecificStart,
                                                       kConfigSpaceSize - kDeviceSpecificStart));
    }
}

NTSTATUS pdo_pnp(PDEVICE_OBJECT device, PIRP irp) {
    DeviceNode& node = *node_of(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_STOP_DEVICE:
        status = node.requirements_changed ? kStatusResourceRequirementsChanged : STATUS_SUCCESS;
        node.requirements_changed = false;
        break;
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
        status = resource_requirements(node, irp);
        break;
    case IRP_MN_START_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        status = query_capabilities(node, stack);
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            status = target_relation(node, irp);
        }
        break;
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
        status = config_access(node, irp, stack);
        break;
    default:
        break;
    }
    return answer(node, irp, status);
}

NTSTATUS pdo_power(PDEVICE_OBJECT device, PIRP irp) {
    DeviceNode& node = *node_of(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState &&
            !NT_SUCCESS(node.device_power_failure)) {
            status = node.device_power_failure;
            ++node.device_power_refusals;
            break;
        }
        if (stack->Parameters.Power.Type == DevicePowerState) {
            const DEVICE_POWER_STATE from = node.pdo_power;
            node.pdo_power = stack->Parameters.Power.State.DeviceState;
            if (from == PowerDeviceD3 && node.pdo_power == PowerDeviceD0) {
                power_on_reset(node);
            }
            PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        }
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_POWER:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_WAIT_WAKE:
    case IRP_MN_POWER_SEQUENCE:
        status = STATUS_NOT_SUPPORTED;
        break;
    default:
        break;
    }
    PoStartNextPowerIrp(irp);
    return answer(node, irp, status);
}

NTSTATUS pdo_system_control(PDEVICE_OBJECT device, PIRP irp) {
    return answer(*node_of(device), irp, irp->IoStatus.Status);
}

NTSTATUS pdo_internal_control(PDEVICE_OBJECT device, PIRP irp) {
    DeviceNode& node = *node_of(device);
    if (node.internal_control) {
        return node.internal_control(device, irp);
    }
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS bus_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = &pdo_pnp;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &pdo_internal_control;
    driver->MajorFunction[IRP_MJ_POWER] = &pdo_power;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = &pdo_system_control;
    return STATUS_SUCCESS;
}

} // namespace

namespace bus {

const char* driver_name(machine_desc::Bus bus) {
    switch (bus) {
    case machine_desc::Bus::Root:
        return "Root";
    case machine_desc::Bus::Isa:
        return "ISAPNP";
    case machine_desc::Bus::Pci:
        return "PCI";
    case machine_desc::Bus::Usb:
        return "USB";
    case machine_desc::Bus::Serial:
        return "Serenum";
    }
    return "Root";
}

PDRIVER_INITIALIZE entry(machine_desc::Bus) {
    return &bus_entry;
}

DEVICE_CAPABILITIES default_capabilities(const machine_desc::Device& device) {
    DEVICE_CAPABILITIES caps;
    std::memset(&caps, 0, sizeof(caps));
    caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    caps.DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) {
        caps.DeviceState[s] = PowerDeviceD3;
    }
    caps.SystemWake = PowerSystemUnspecified;
    caps.DeviceWake = PowerDeviceUnspecified;
    if (const machine_desc::PciFunction* pci = device.pci()) {
        caps.Address = (static_cast<ULONG>(pci->slot) << 16) | pci->function;
        caps.UINumber = pci->slot;
    } else if (const machine_desc::UsbAttachment* usb = device.usb()) {
        caps.DeviceD2 = 1;
        for (int s = PowerSystemSleeping1; s <= PowerSystemSleeping3; ++s) {
            caps.DeviceState[s] = PowerDeviceD2;
        }
        caps.Removable = 1;
        caps.SurpriseRemovalOK = 1;
        caps.Address = usb->port;
        caps.UINumber = usb->port;
    } else if (const machine_desc::SerialAttachment* serial = device.serial()) {
        caps.Removable = 1;
        caps.SurpriseRemovalOK = 1;
        caps.UINumber = serial->com;
    }
    return caps;
}

void init_node(DeviceNode& node) {
    KeInitializeDpc(&node.answer_dpc, &complete_deferred, &node);
    InitializeListHead(&node.deferred);
}

} // namespace bus

} // namespace orva::pnp
