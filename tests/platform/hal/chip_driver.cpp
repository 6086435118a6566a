/*
 * Serves test-chip cards as a WDM function driver and records what its routines do. DriverEntry
 * fills the dispatch table, add_device makes one Card per device, and dispatch_pnp starts and
 * stops it. Between start and stop, ChipIsr gathers causes in the card and queues ChipDpc, which
 * takes them under the interrupt lock. The Cards live in the global state and the device
 * extensions hold plain pointers to them, so reset() must not run while a device object is still
 * in use.
 */
#include "chip_driver.h"

#include <fmt/format.h>

namespace chipdrv {

State state;

namespace {

// The test chip's registers as the driver knows them.
constexpr ULONG CHIP_ISTA = 0x01; /* read, cleared by reading */
constexpr ULONG CHIP_MASK = 0x02; /* read-write; 1 masks a cause */
constexpr UCHAR CHIP_MASK_ALL = 0xFF;
constexpr UCHAR CHIP_MASK_NONE = 0x00;

// Formats one trace line, such as "isr card0 irql=22 ista=0x04". The width 4 in the format counts
// the "0x", so cause 4 prints as 0x04. Tests compare whole lines, so a change here breaks them.
void trace(const Card& card, const char* what, UCHAR ista) {
    state.trace.push_back(
        fmt::format("{} {} irql={} ista={:#04x}", what, card.name, KeGetCurrentIrql(), ista));
}

// The extension holds just a pointer, because a Card has C++ members that need construction and
// must outlive the device object.
Card* card_of_fdo(PDEVICE_OBJECT fdo) {
    return *static_cast<Card**>(fdo->DeviceExtension);
}

// Stops the completion here, so that the IRP stays with forward_and_wait, which must have it
// completed again through finish. The event is needed only if a lower driver returned pending;
// otherwise nobody waits on it.
NTSTATUS on_lower_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    if (irp->PendingReturned) {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS forward_and_wait(Card& card, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The stack location is copied, not skipped: the completion routine needs the next location,
    // which would otherwise be the one this driver still uses.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &on_lower_done, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(card.lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // STATUS_PENDING is not the outcome. The final status is in the IRP, which is still valid
        // because on_lower_done held its completion.
        status = irp->IoStatus.Status;
    }
    return status;
}

// Gives up the IRP: the lower driver reuses this stack location and may complete the request, so
// callers must not touch the IRP afterwards.
NTSTATUS pass_down(Card& card, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(card.lower, irp);
}

BOOLEAN sync_mask(PVOID context) {
    auto* request = static_cast<std::pair<Card*, UCHAR>*>(context);
    write(*request->first, CHIP_MASK, 1, request->second);
    return TRUE;
}

// Writes the mask with the interrupt routine locked out. The request can live on the stack since
// KeSynchronizeExecution returns after sync_mask has run. It needs a connected interrupt, so start
// calls it after connecting and stop before disconnecting.
void set_mask(Card& card, UCHAR mask) {
    std::pair<Card*, UCHAR> request{&card, mask};
    KeSynchronizeExecution(card.interrupt, &sync_mask, &request);
}

void start(Card& card, const CM_RESOURCE_LIST* translated) {
    KAFFINITY affinity = 0;
    if (translated != nullptr && translated->Count > 0) {
        const CM_PARTIAL_RESOURCE_LIST& list = translated->List[0].PartialResourceList;
        for (ULONG i = 0; i < list.Count; ++i) {
            const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list.PartialDescriptors[i];
            switch (d.Type) {
            case CmResourceTypePort:
                // A port address is a number in I/O space, kept as a pointer so that offsets can
                // be added: 0x300 plus 0x18 is port 0x318. It is never dereferenced.
                card.ports =
                    reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(d.u.Port.Start.QuadPart));
                break;
            case CmResourceTypeMemory:
                // Kept because stop must give the same length to MmUnmapIoSpace.
                card.register_length = d.u.Memory.Length;
                card.registers = static_cast<volatile UCHAR*>(
                    MmMapIoSpace(d.u.Memory.Start, d.u.Memory.Length, MmNonCached));
                break;
            case CmResourceTypeInterrupt:
                card.vector = d.u.Interrupt.Vector;
                card.irql = static_cast<KIRQL>(d.u.Interrupt.Level);
                affinity = d.u.Interrupt.Affinity;
                card.mode = (d.Flags & CM_RESOURCE_INTERRUPT_LATCHED) ? Latched : LevelSensitive;
                card.shared = d.ShareDisposition == CmResourceShareShared ? TRUE : FALSE;
                break;
            default:
                break;
            }
        }
    }
    // Ports win when a card has both ranges. This must be settled before the first register
    // access, which is set_mask below.
    card.via = card.ports != nullptr ? Via::Ports : Via::Memory;
    DEVICE_DESCRIPTION description{};
    description.Version = DEVICE_DESCRIPTION_VERSION1;
    description.Master = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.IgnoreCount = TRUE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = 4096;
    card.adapter = IoGetDmaAdapter(card.pdo, &description, &card.map_registers);
    // The DPC must be ready before the interrupt is connected, since ChipIsr may run at once and
    // queue it.
    KeInitializeDpc(&card.dpc, &ChipDpc, &card);
    card.connect_status =
        IoConnectInterrupt(&card.interrupt, &ChipIsr, &card, nullptr, card.vector, card.irql,
                           card.irql, card.mode, card.shared, affinity, FALSE);
    if (NT_SUCCESS(card.connect_status)) {
        set_mask(card, CHIP_MASK_NONE);
    }
}

// Each resource is checked and then cleared, so a REMOVE after a STOP, or without any START,
// releases nothing twice. The chip is masked while its registers are still reachable, and the
// interrupt is disconnected before the unmapping so that ChipIsr cannot touch unmapped memory.
void stop(Card& card) {
    if (card.interrupt != nullptr) {
        set_mask(card, CHIP_MASK_ALL);
        IoDisconnectInterrupt(card.interrupt);
        card.interrupt = nullptr;
    }
    if (card.registers != nullptr) {
        MmUnmapIoSpace(const_cast<UCHAR*>(card.registers), card.register_length);
        card.registers = nullptr;
    }
    if (card.adapter != nullptr) {
        card.adapter->DmaOperations->PutDmaAdapter(card.adapter);
        card.adapter = nullptr;
    }
    card.ports = nullptr;
}

// Returns the status from its argument, as the IRP may be gone once it is completed.
NTSTATUS finish(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS dispatch_pnp(PDEVICE_OBJECT fdo, PIRP irp) {
    Card& card = *card_of_fdo(fdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower drivers must start the device first; before that its registers may not answer.
        const NTSTATUS status = forward_and_wait(card, irp);
        if (NT_SUCCESS(status)) {
            start(card, stack->Parameters.StartDevice.AllocatedResourcesTranslated);
        }
        return finish(irp, status);
    }
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        stop(card);
        // A PnP request that succeeded must carry the new status before it goes down.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return pass_down(card, irp);
    case IRP_MN_REMOVE_DEVICE: {
        stop(card);
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = card.lower;
        const NTSTATUS status = pass_down(card, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(fdo);
        // The Card itself stays in state.cards, so its counters can still be read after the device
        // is gone.
        card.fdo = nullptr;
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return pass_down(card, irp);
    default:
        // The status of a request this driver does not handle is passed on unchanged.
        return pass_down(card, irp);
    }
}

NTSTATUS dispatch_other(PDEVICE_OBJECT fdo, PIRP irp) {
    return pass_down(*card_of_fdo(fdo), irp);
}

NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    const NTSTATUS status =
        IoCreateDevice(driver, sizeof(Card*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto card = std::make_unique<Card>();
    card->name = fmt::format("card{}", state.cards.size());
    card->pdo = pdo;
    card->fdo = fdo;
    card->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    *static_cast<Card**>(fdo->DeviceExtension) = card.get();
    // Cleared last, once the extension points to the Card, because requests may arrive from here
    // on.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // Moving the unique_ptr, or growing the vector later, does not move the Card, so the pointer
    // in the extension stays valid.
    state.cards.push_back(std::move(card));
    return STATUS_SUCCESS;
}

// Has nothing to release, but a driver without an unload routine cannot be unloaded.
void unload(PDRIVER_OBJECT) {}

} // namespace

void reset() {
    state = State{};
}

Card* card_of(PDEVICE_OBJECT pdo) {
    for (const auto& card : state.cards) {
        if (card->pdo == pdo) {
            return card.get();
        }
    }
    return nullptr;
}

// Sizes other than 1 and 2 are read as 4 bytes. The offset is added before the cast, so it counts
// bytes whatever the width.
ULONG read(Card& card, ULONG offset, ULONG size) {
    if (card.via == Via::Ports) {
        switch (size) {
        case 1:
            return READ_PORT_UCHAR(card.ports + offset);
        case 2:
            return READ_PORT_USHORT(reinterpret_cast<PUSHORT>(card.ports + offset));
        default:
            return READ_PORT_ULONG(reinterpret_cast<PULONG>(card.ports + offset));
        }
    }
    switch (size) {
    case 1:
        return READ_REGISTER_UCHAR(card.registers + offset);
    case 2:
        return READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(card.registers + offset));
    default:
        return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(card.registers + offset));
    }
}

// Narrow writes keep the low bits of the value: 0xBEEF with size 1 writes 0xEF.
void write(Card& card, ULONG offset, ULONG size, ULONG value) {
    if (card.via == Via::Ports) {
        switch (size) {
        case 1:
            WRITE_PORT_UCHAR(card.ports + offset, static_cast<UCHAR>(value));
            return;
        case 2:
            WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(card.ports + offset),
                              static_cast<USHORT>(value));
            return;
        default:
            WRITE_PORT_ULONG(reinterpret_cast<PULONG>(card.ports + offset), value);
            return;
        }
    }
    switch (size) {
    case 1:
        WRITE_REGISTER_UCHAR(card.registers + offset, static_cast<UCHAR>(value));
        return;
    case 2:
        WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(card.registers + offset),
                              static_cast<USHORT>(value));
        return;
    default:
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(card.registers + offset), value);
        return;
    }
}

BOOLEAN SyncBump(PVOID context) {
    constexpr ULONG kCmd = 0x03;
    constexpr UCHAR kCmdTest = 0x02;
    Card& card = *static_cast<Card*>(context);
    card.in_sync = true;
    // The count is held across the stall so that a broken lock shows. If it is 0 and the routine
    // bumps it to 1 meanwhile, storing 0 + 1 loses that bump.
    const LONG seen = card.count;
    // The chip raises its cause now; its interrupt must wait for the lock.
    write(card, kCmd, 1, kCmdTest);
    KeStallExecutionProcessor(3);
    card.count = seen + 1;
    card.in_sync = false;
    return TRUE;
}

BOOLEAN ChipIsr(PKINTERRUPT, PVOID ServiceContext) {
    Card& card = *static_cast<Card*>(ServiceContext);
    ++card.isr_calls;
    if (card.in_sync) {
        ++card.overlaps;
    }
    UCHAR ista = 0;
    if (!state.switches.isr_leaves_cause) {
        // Reading clears the register, so the value is read once and kept; a second read would
        // miss these causes.
        ista = static_cast<UCHAR>(read(card, CHIP_ISTA, 1));
    }
    trace(card, "isr", ista);
    if (ista == 0 && !state.switches.isr_leaves_cause && !state.switches.isr_claims_always) {
        return FALSE; // not ours: another card on the line
    }
    ++card.isr_claims;
    ++card.count;
    // Causes add up, because a DPC already queued is not queued again: 0x04 and then 0x01 leave
    // 0x05 for a single DPC run.
    card.pending |= ista;
    KeInsertQueueDpc(&card.dpc, nullptr, nullptr);
    return TRUE;
}

namespace {

struct Taken {
    Card* card;
    UCHAR causes;
};

// Copies and clears in one locked step. Without the lock, a cause the routine adds between the two
// lines would be lost.
BOOLEAN sync_take(PVOID context) {
    auto& taken = *static_cast<Taken*>(context);
    taken.causes = taken.card->pending;
    taken.card->pending = 0;
    return TRUE;
}

} // namespace

void ChipDpc(PKDPC, PVOID DeferredContext, PVOID, PVOID) {
    Card& card = *static_cast<Card*>(DeferredContext);
    Taken taken{&card, 0};
    // After stop there is no interrupt object to lock with, so a DPC that was queued earlier
    // reports no causes.
    if (card.interrupt != nullptr) {
        KeSynchronizeExecution(card.interrupt, &sync_take, &taken);
    }
    ++card.dpc_calls;
    trace(card, "dpc", taken.causes);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    // The loop covers the whole table, so the PnP entry must be set after it.
    for (auto& dispatch : DriverObject->MajorFunction) {
        dispatch = &dispatch_other;
    }
    DriverObject->MajorFunction[IRP_MJ_PNP] = &dispatch_pnp;
    DriverObject->DriverExtension->AddDevice = &add_device;
    DriverObject->DriverUnload = &unload;
    return STATUS_SUCCESS;
}

} // namespace chipdrv
