/*
 * Acts as a function driver that records each PnP, power and file request it handles and bends its
 * answers to the switches a test sets. DriverEntry installs the dispatch routines, and add_device
 * puts a device object above each PDO whose extension links it to the device below. Requests are
 * logged under their PDO in the global state, then completed here, passed down, or sent down and
 * waited for. A system power IRP takes a longer path: its completion routine requests a device
 * power IRP, whose callback finishes the system one. Tests read the results through events_of and
 * state, and use config and send_pnp to send IRPs of their own.
 */
#include "test_driver.h"

#include <cstring>
#include <string>

namespace testdrv {

// Shared by every device of the driver and by the tests. It outlives a single test, so reset() has
// to put the defaults back.
State state;

namespace {

// Lives inside the device object's own allocation and disappears with IoDeleteDevice. There is one
// slot each for system_irp and held, which is enough because the power manager sends the next IRP
// of a kind only after PoStartNextPowerIrp.
struct Extension {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    PIRP system_irp;
    PIRP held; // a device SET_POWER held by hold_device_power
};

Extension* ext(PDEVICE_OBJECT fdo) {
    return static_cast<Extension*>(fdo->DeviceExtension);
}

// Files the event under the PDO rather than the FDO, since tests know devices by their PDO. The
// extension's pdo must be set before the first call.
void log(PDEVICE_OBJECT fdo, std::string what) {
    state.events.push_back({ext(fdo)->pdo, std::move(what)});
}

// PowerSystemWorking is 1, so the name is the value less one: PowerSystemSleeping3 is 4 and gives
// "S3". Device states are numbered the same way.
std::string system_name(SYSTEM_POWER_STATE s) {
    return "S" + std::to_string(static_cast<int>(s) - 1);
}
std::string device_name(DEVICE_POWER_STATE d) {
    return "D" + std::to_string(static_cast<int>(d) - 1);
}

// Signals only if a lower driver pended the IRP, since otherwise forward_and_wait does not wait.
// The return value stops completion here, so the dispatch routine owns the IRP again and must
// complete it.
NTSTATUS on_sync_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    if (irp->PendingReturned) {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP to the lower device and returns once that is done with it. The caller may then
// read the results and must call finish(). The event lives on this stack frame, so returning
// before the completion routine has run would leave it a dangling pointer.
NTSTATUS forward_and_wait(PDEVICE_OBJECT fdo, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &on_sync_done, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(ext(fdo)->lower, irp);
    if (status == STATUS_PENDING) {
        state.seen[ext(fdo)->pdo].pended_below++;
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // STATUS_PENDING says nothing about the outcome; after the wait the real result is in the
        // IRP.
        status = irp->IoStatus.Status;
    }
    return status;
}

// Gives up the IRP without a completion routine. The callers must not touch it afterwards, as it
// may already be completed and freed.
NTSTATUS pass_down(PDEVICE_OBJECT fdo, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext(fdo)->lower, irp);
}

// Returns the status from the parameter because the IRP may be gone once it is completed.
NTSTATUS finish(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Copies the descriptors of the first full descriptor only. A null or empty list gives an empty
// vector, which is why the raw_null and translated_null flags are kept separately.
std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> copy_list(const CM_RESOURCE_LIST* list) {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> out;
    if (list != nullptr && list->Count > 0) {
        const CM_PARTIAL_RESOURCE_LIST& partial = list->List[0].PartialResourceList;
        out.assign(partial.PartialDescriptors, partial.PartialDescriptors + partial.Count);
    }
    return out;
}

NTSTATUS dispatch_pnp(PDEVICE_OBJECT fdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Extension* e = ext(fdo);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        log(fdo, "START");
        // The bus has to start the device first, so the driver looks at its resources only after
        // the IRP has come back successfully.
        NTSTATUS status = forward_and_wait(fdo, irp);
        if (NT_SUCCESS(status)) {
            Seen& seen = state.seen[e->pdo];
            seen.starts++;
            seen.raw_null = stack->Parameters.StartDevice.AllocatedResources == nullptr;
            seen.translated_null =
                stack->Parameters.StartDevice.AllocatedResourcesTranslated == nullptr;
            seen.raw = copy_list(stack->Parameters.StartDevice.AllocatedResources);
            seen.translated = copy_list(stack->Parameters.StartDevice.AllocatedResourcesTranslated);
            // Fails the start after the bus has succeeded and the resources are recorded, so a
            // test can still inspect them.
            if (state.switches.fail_start) {
                status = STATUS_DEVICE_NOT_READY;
            }
        }
        return finish(irp, status);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        log(fdo, "QUERY_CAPABILITIES");
        const NTSTATUS status = forward_and_wait(fdo, irp);
        if (NT_SUCCESS(status)) {
            state.seen[e->pdo].capabilities = *stack->Parameters.DeviceCapabilities.Capabilities;
        }
        return finish(irp, status);
    }
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS: {
        log(fdo, "QUERY_RESOURCE_REQUIREMENTS");
        NTSTATUS status = forward_and_wait(fdo, irp);
        auto* list = reinterpret_cast<PVOID>(irp->IoStatus.Information);
        state.seen[e->pdo].bus_requirements = NT_SUCCESS(status) ? list : nullptr;
        if (NT_SUCCESS(status) && !NT_SUCCESS(state.switches.refuse_requirements_query)) {
            // The driver now answers in place of the bus, so the list the bus returned has to be
            // freed and its pointer cleared; otherwise it would leak or travel on with a failed
            // IRP.
            if (list != nullptr) {
                ExFreePool(list);
            }
            irp->IoStatus.Information = 0;
            status = state.switches.refuse_requirements_query;
        }
        return finish(irp, status);
    }
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS: {
        log(fdo, "FILTER_RESOURCE_REQUIREMENTS");
        // Handled on the way down: the list to filter is already in Information when the IRP
        // arrives.
        auto* list = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(irp->IoStatus.Information);
        Seen& seen = state.seen[e->pdo];
        seen.filtered_list = list;
        seen.requirements_null =
            stack->Parameters.FilterResourceRequirements.IoResourceRequirementList == nullptr;
        // Clears the result of an earlier filter request, so a null list leaves no old descriptors
        // behind.
        seen.requirements.clear();
        if (list != nullptr) {
            seen.requirements_header = *list;
            seen.requirements.assign(list->List[0].Descriptors,
                                     list->List[0].Descriptors + list->List[0].Count);
        }
        if (!NT_SUCCESS(state.switches.refuse_requirements)) {
            return finish(irp, state.switches.refuse_requirements);
        }
        // Swaps the list for an identical copy at a new address. ListSize covers the whole
        // variable-length block, and the old list is freed only after it has been copied.
        if (state.switches.replace_requirements && list != nullptr) {
            auto* copy = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(
                ExAllocatePoolWithTag(PagedPool, list->ListSize, 0x71655254)); // "TReq"
            if (copy == nullptr) {
                return finish(irp, STATUS_INSUFFICIENT_RESOURCES);
            }
            std::memcpy(copy, list, list->ListSize);
            ExFreePool(list);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        return pass_down(fdo, irp);
    }
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        log(fdo, "QUERY_PNP_DEVICE_STATE");
        if (state.switches.device_state != 0) {
            // ORs the flags in so that bits already set by another driver survive. The status must
            // become success as well, or the flags would count as unanswered.
            irp->IoStatus.Information |= state.switches.device_state;
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        return pass_down(fdo, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        log(fdo, "QUERY_STOP");
        // A refusal is completed here, so the drivers below never see the query. Agreement has to
        // be passed down for them to vote too.
        if (state.switches.refuse_query_stop) {
            return finish(irp, STATUS_UNSUCCESSFUL);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return pass_down(fdo, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        log(fdo, "QUERY_REMOVE");
        if (state.switches.refuse_query_remove) {
            return finish(irp, STATUS_UNSUCCESSFUL);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return pass_down(fdo, irp);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: {
        // Holds exactly the four minor codes of the case labels above, so at() cannot throw.
        static const std::map<UCHAR, const char*> names = {
            {IRP_MN_STOP_DEVICE, "STOP"},
            {IRP_MN_CANCEL_STOP_DEVICE, "CANCEL_STOP"},
            {IRP_MN_CANCEL_REMOVE_DEVICE, "CANCEL_REMOVE"},
            {IRP_MN_SURPRISE_REMOVAL, "SURPRISE_REMOVAL"}};
        log(fdo, names.at(stack->MinorFunction));
        irp->IoStatus.Status = STATUS_SUCCESS;
        return pass_down(fdo, irp);
    }
    case IRP_MN_REMOVE_DEVICE: {
        log(fdo, "REMOVE");
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The order matters: the IRP goes down while the device is still attached, then the device
        // is detached and deleted. The extension dies with the FDO, so lower is read first and e
        // is not used afterwards.
        PDEVICE_OBJECT lower = e->lower;
        const NTSTATUS status = pass_down(fdo, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(fdo);
        return status;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        log(fdo,
            stack->Parameters.QueryDeviceRelations.Type == BusRelations
                ? "QUERY_RELATIONS Bus"
                : "QUERY_RELATIONS " + std::to_string(stack->Parameters.QueryDeviceRelations.Type));
        return pass_down(fdo, irp);
    default:
        // Requests the driver does not know go down with their status untouched, as PnP requires.
        return pass_down(fdo, irp);
    }
}

// Second half of a system SET_POWER: runs when the device IRP requested by on_system_power_done
// has finished, and completes the system IRP that was kept waiting with the device IRP's status.
void on_device_power_done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                          PIO_STATUS_BLOCK status) {
    auto* e = static_cast<Extension*>(context);
    PIRP system_irp = e->system_irp;
    // Emptied before PoStartNextPowerIrp, which can let the next system IRP in to use the same
    // slot.
    e->system_irp = nullptr;
    PoStartNextPowerIrp(system_irp);
    system_irp->IoStatus.Status = status->Status;
    IoCompleteRequest(system_irp, IO_NO_INCREMENT);
}

// Runs once the lower drivers have finished a system SET_POWER. On success it keeps the IRP and
// requests the matching device state; returning STATUS_SUCCESS instead lets the completion carry
// on.
NTSTATUS on_system_power_done(PDEVICE_OBJECT fdo, PIRP irp, PVOID) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Extension* e = ext(fdo);
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        PoStartNextPowerIrp(irp);
        return STATUS_SUCCESS;
    }
    const SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
    POWER_STATE device;
    device.DeviceState = system == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
    // Stored before the request, because the callback may run before PoRequestPowerIrp returns.
    e->system_irp = irp;
    const NTSTATUS status =
        PoRequestPowerIrp(e->pdo, IRP_MN_SET_POWER, device, &on_device_power_done, e, nullptr);
    // Anything but STATUS_PENDING means that the callback will not run, so the system IRP must be
    // released here with the error.
    if (status != STATUS_PENDING) {
        log(fdo, "D request failed");
        e->system_irp = nullptr;
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = status;
        return STATUS_SUCCESS;
    }
    // Halts completion of the system IRP until on_device_power_done completes it again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Logs each power IRP and sends it on with PoCallDriver. Each path has to call PoStartNextPowerIrp
// once for its IRP before the next of that kind can arrive; a system SET_POWER does so in its
// completion, a held IRP in release_held.
NTSTATUS dispatch_power(PDEVICE_OBJECT fdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& power = stack->Parameters.Power;
    const bool system = power.Type == SystemPowerState;
    const std::string state_text =
        system ? system_name(power.State.SystemState) : device_name(power.State.DeviceState);
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_POWER:
        log(fdo, (system ? "S QUERY " : "D QUERY ") + state_text);
        if (system && ext(fdo)->pdo == state.switches.refuse_query_power) {
            PoStartNextPowerIrp(irp);
            return finish(irp, STATUS_UNSUCCESSFUL);
        }
        break;
    case IRP_MN_SET_POWER:
        log(fdo, (system ? "S SET " : "D SET ") + state_text);
        if (system) {
            // The IRP is completed later from a callback, so it is marked pending and
            // STATUS_PENDING is returned whatever PoCallDriver answers.
            IoMarkIrpPending(irp);
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, &on_system_power_done, nullptr, TRUE, TRUE, TRUE);
            PoCallDriver(ext(fdo)->lower, irp);
            return STATUS_PENDING;
        }
        // Reported on the way down, so the FDO's recorded state does not depend on the bus's
        // answer.
        PoSetPowerState(fdo, DevicePowerState, power.State);
        if (state.switches.hold_device_power) {
            IoMarkIrpPending(irp);
            ext(fdo)->held = irp;
            return STATUS_PENDING;
        }
        if (state.switches.forget_start_next) {
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(ext(fdo)->lower, irp);
        }
        break;
    default:
        break;
    }
    // Called before the skip, while the current stack location is still this driver's own.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext(fdo)->lower, irp);
}

NTSTATUS dispatch_file(PDEVICE_OBJECT fdo, PIRP irp) {
    static const std::map<UCHAR, const char*> names = {
        {IRP_MJ_CREATE, "CREATE"}, {IRP_MJ_CLEANUP, "CLEANUP"}, {IRP_MJ_CLOSE, "CLOSE"}};
    log(fdo, names.at(IoGetCurrentIrpStackLocation(irp)->MajorFunction));
    return finish(irp, STATUS_SUCCESS);
}

// Builds the FDO for one PDO. The extension is filled before the log entry, which needs its pdo,
// and DO_DEVICE_INITIALIZING is cleared only after the attach, when the device is ready for
// requests.
NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Extension* e = ext(fdo);
    e->self = fdo;
    e->pdo = pdo;
    e->system_irp = nullptr;
    e->held = nullptr;
    e->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    log(fdo, "AddDevice");
    return STATUS_SUCCESS;
}

void unload(PDRIVER_OBJECT) {
    state.unloads++;
}

NTSTATUS on_own_done(PDEVICE_OBJECT, PIRP, PVOID context) {
    // Signals every time, unlike on_sync_done, because send_own always waits, even if the IRP
    // completed at once.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends an IRP of the driver's own to the top of the PDO's stack and waits.
IO_STATUS_BLOCK send_own(PDEVICE_OBJECT pdo, UCHAR minor, void (*fill)(PIO_STACK_LOCATION, void*),
                         void* argument) {
    // The reference keeps the top device alive until the IRP is finished, and its StackSize gives
    // the IRP a location for every driver below.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    IO_STATUS_BLOCK out{};
    if (irp == nullptr) {
        ObDereferenceObject(top);
        out.Status = STATUS_INSUFFICIENT_RESOURCES;
        return out;
    }
    // PnP IRPs start as not supported, so a request that no driver handles comes back with this
    // status.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    fill(stack, argument);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, &on_own_done, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Copied out before IoFreeIrp. The completion routine kept the IRP from the I/O manager, so it
    // has to be freed here.
    out = irp->IoStatus;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return out;
}

// Carries the parameters through send_own's void pointer, because its fill argument is a plain
// function pointer and the lambda cannot capture.
struct ConfigArgs {
    ULONG which;
    ULONG offset;
    void* buffer;
    ULONG length;
};

} // namespace

void reset() {
    state = State{};
}

std::vector<std::string> events_of(PDEVICE_OBJECT pdo) {
    std::vector<std::string> out;
    for (const Event& event : state.events) {
        if (event.pdo == pdo) {
            out.push_back(event.what);
        }
    }
    return out;
}

PDEVICE_OBJECT fdo_of(PDEVICE_OBJECT pdo) {
    // Takes the device directly above the PDO, or null if nothing is attached.
    return pdo == nullptr ? nullptr : pdo->AttachedDevice;
}

ConfigResult config(PDEVICE_OBJECT pdo, UCHAR minor, ULONG which, ULONG offset, void* buffer,
                    ULONG length) {
    ConfigArgs args{which, offset, buffer, length};
    const IO_STATUS_BLOCK result = send_own(
        pdo, minor,
        [](PIO_STACK_LOCATION stack, void* argument) {
            const auto* a = static_cast<ConfigArgs*>(argument);
            stack->Parameters.ReadWriteConfig.WhichSpace = a->which;
            stack->Parameters.ReadWriteConfig.Offset = a->offset;
            stack->Parameters.ReadWriteConfig.Buffer = a->buffer;
            stack->Parameters.ReadWriteConfig.Length = a->length;
        },
        &args);
    return {result.Status, result.Information};
}

NTSTATUS send_pnp(PDEVICE_OBJECT pdo, UCHAR minor, PVOID argument, ULONG_PTR* information) {
    const IO_STATUS_BLOCK result = send_own(
        pdo, minor,
        [](PIO_STACK_LOCATION stack, void* a) { stack->Parameters.Others.Argument1 = a; },
        argument);
    if (information != nullptr) {
        *information = result.Information;
    }
    return result.Status;
}

// Resumes a device SET_POWER kept by hold_device_power, with the same three steps that end
// dispatch_power. There must be a held IRP. The slot is emptied first because PoStartNextPowerIrp
// can dispatch the next IRP, which may be held in turn.
void release_held(PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = fdo_of(pdo);
    PIRP irp = ext(fdo)->held;
    ext(fdo)->held = nullptr;
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    PoCallDriver(ext(fdo)->lower, irp);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverExtension->AddDevice = &add_device;
    driver->MajorFunction[IRP_MJ_PNP] = &dispatch_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = &dispatch_power;
    driver->MajorFunction[IRP_MJ_CREATE] = &dispatch_file;
    driver->MajorFunction[IRP_MJ_CLEANUP] = &dispatch_file;
    driver->MajorFunction[IRP_MJ_CLOSE] = &dispatch_file;
    driver->DriverUnload = &unload;
    return STATUS_SUCCESS;
}

} // namespace testdrv
