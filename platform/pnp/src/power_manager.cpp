/*
 * Emulates the power side of a Windows driver stack: it lets power IRPs through one at a time per
 * device object and power type, records the states drivers report, and takes the started devices
 * through sleep and wake. A set or query IRP enters through call_driver, which sends it on or
 * queues it in a gate, and start_next hands that gate to the next one. The Po* functions at the
 * end are the drivers' way in; they look up the manager of the current host thread and do without
 * gates and records when there is none.
 */
#include "orva/pnp/power_manager.h"

#include <fmt/format.h>

#include <algorithm>

namespace orva::pnp {

namespace {

// The Po* calls take no manager argument, so they reach it through this per-thread pointer.
thread_local PowerManager* g_power = nullptr;

// With the Windows numbering this accepts S1 to S5; the working state and both end markers are
// refused.
bool sleeping_state(SYSTEM_POWER_STATE state) {
    return state > PowerSystemWorking && state < PowerSystemMaximum;
}

} // namespace

PowerManager::PowerManager(kernel::Kernel& kernel, io::IoManager& io, PnpManager& pnp)
    : kernel_(kernel), io_(io), pnp_(pnp) {
    // Throwing before the assignment keeps the first manager registered, since no destructor runs
    // for an object whose constructor threw.
    if (g_power != nullptr) {
        throw std::logic_error("a power manager already runs on this host thread");
    }
    g_power = this;
}

// Has to run on the host thread that built the manager, as it clears only the calling thread's
// pointer.
PowerManager::~PowerManager() {
    g_power = nullptr;
}

PowerManager* PowerManager::current_or_null() {
    return g_power;
}

// Empty until the device first reports a device state; the D0 that record_state assumes shows up
// here only once it is reported.
std::optional<DEVICE_POWER_STATE> PowerManager::device_state(PDEVICE_OBJECT device) const {
    auto found = device_states_.find(device);
    return found == device_states_.end() ? std::nullopt : std::optional(found->second);
}

std::optional<SYSTEM_POWER_STATE> PowerManager::recorded_system_state(PDEVICE_OBJECT device) const {
    auto found = system_states_.find(device);
    return found == system_states_.end() ? std::nullopt : std::optional(found->second);
}

// Oldest report first, with repeated states kept.
std::vector<DEVICE_POWER_STATE> PowerManager::device_state_history(PDEVICE_OBJECT device) const {
    auto found = device_history_.find(device);
    return found == device_history_.end() ? std::vector<DEVICE_POWER_STATE>{} : found->second;
}

// Returns the state that the new one replaces. A first report counts as coming from D0 or S0:
// reporting D3 first returns D0 and leaves the history {D3}, and reporting D0 next returns D3 and
// leaves {D3, D0}.
POWER_STATE PowerManager::record_state(PDEVICE_OBJECT device, POWER_STATE_TYPE type,
                                       POWER_STATE state) {
    POWER_STATE previous{};
    if (type == DevicePowerState) {
        // try_emplace leaves an existing entry alone, so the old state can still be read before it
        // is overwritten.
        auto [it, inserted] = device_states_.try_emplace(device, PowerDeviceD0);
        previous.DeviceState = it->second;
        it->second = state.DeviceState;
        device_history_[device].push_back(state.DeviceState);
    } else {
        auto [it, inserted] = system_states_.try_emplace(device, PowerSystemWorking);
        previous.SystemState = it->second;
        it->second = state.SystemState;
    }
    return previous;
}

// The maps are keyed by address, so a later device object at the same address would otherwise
// inherit these states and gates.
void PowerManager::forget_device(PDEVICE_OBJECT device) {
    device_states_.erase(device);
    device_history_.erase(device);
    system_states_.erase(device);
    gates_.erase({device, SystemPowerState});
    gates_.erase({device, DevicePowerState});
}

NTSTATUS PowerManager::call_driver(PDEVICE_OBJECT device, PIRP irp) {
    // The IRP has not been sent yet, so its power parameters are still in the location meant for
    // the target driver.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Other requests bypass the gates. A wait-wake IRP, for one, can stay pending for long and
    // would block the device's set and query IRPs.
    if (next->MajorFunction != IRP_MJ_POWER ||
        (next->MinorFunction != IRP_MN_SET_POWER && next->MinorFunction != IRP_MN_QUERY_POWER)) {
        return IoCallDriver(device, irp);
    }
    // The first use creates an open gate. System and device IRPs have separate gates, so a driver
    // can send a device IRP while it still holds a system IRP.
    Gate& gate = gates_[{device, next->Parameters.Power.Type}];
    if (gate.active == nullptr) {
        // Must come before the call: the driver may call PoStartNextPowerIrp inside it, and
        // start_next has to find this IRP active.
        gate.active = irp;
        return IoCallDriver(device, irp);
    }
    // The caller sees STATUS_PENDING: the location it passed the IRP in is
    // marked pending for it.
    next->Control |= SL_PENDING_RETURNED;
    gate.waiting.push_back(irp);
    return STATUS_PENDING;
}

void PowerManager::start_next(PIRP irp) {
    ++start_next_count_;
    // Beyond StackCount there is no current location to read. An IRP with StackCount 2 starts at
    // CurrentLocation 3, and the top driver sees it at 2.
    if (irp == nullptr || irp->CurrentLocation > irp->StackCount) {
        return;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto found = gates_.find({stack->DeviceObject, stack->Parameters.Power.Type});
    // The current location can name another device than the gate's, for instance after
    // IoSkipCurrentIrpStackLocation. The first gate that holds this IRP as active is then taken;
    // without one the call has no effect beyond the count.
    if (found == gates_.end() || found->second.active != irp) {
        found = std::find_if(gates_.begin(), gates_.end(),
                             [irp](const auto& entry) { return entry.second.active == irp; });
        if (found == gates_.end()) {
            return;
        }
    }
    Gate& gate = found->second;
    gate.active = nullptr;
    if (gate.waiting.empty()) {
        return;
    }
    PIRP next = gate.waiting.front();
    gate.waiting.pop_front();
    // The gate passes straight to the oldest waiting IRP, before its thread runs, so an IRP that
    // arrives in between queues behind it.
    gate.active = next;
    // call_driver set the pending bit in this IRP's next location, so the record notes that the
    // mark is not a driver's.
    if (io::IoManager::IrpRecord* record = io_.record(next)) {
        record->next_call_marked_by_io = true;
    }
    PDEVICE_OBJECT device = found->first.first;
    // Sent from a system thread of its own, as the previous IRP's driver may
    // be at DISPATCH_LEVEL in a completion routine.
    kernel_.create_thread("PoStartNextPowerIrp", 8, [this, device, next] {
        kernel::ModuleScope scope(kernel_, nullptr);
        // Not through call_driver: the IRP already holds the gate and would be queued behind
        // itself.
        IoCallDriver(device, next);
    });
}

// Gives one line per queued IRP, naming the active IRP that blocks it, and an empty string when
// nothing waits.
std::string PowerManager::describe_waiting() const {
    std::string out;
    for (const auto& [key, gate] : gates_) {
        PDEVICE_OBJECT pdo = key.first;
        // Follows the stack down to its lowest device object, the one whose id is looked up.
        while (pdo->AttachedTo != nullptr) {
            pdo = pdo->AttachedTo;
        }
        const std::string id = pnp_.device_id(pdo);
        const char* module = io_.module_of(key.first);
        for (PIRP waiting : gate.waiting) {
            const PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(waiting);
            const bool system = key.second == SystemPowerState;
            // The enumerators run one ahead of the state names, hence the subtraction:
            // PowerSystemWorking is 1 and prints as S0, PowerDeviceD3 is 4 and prints as D3.
            out += fmt::format(
                "{} power IRP {} ({} {}{}) waits at the device of {} on {}: its driver did not "
                "call PoStartNextPowerIrp for IRP {}\n",
                system ? "a system" : "a device", static_cast<void*>(waiting),
                next->MinorFunction == IRP_MN_SET_POWER ? "IRP_MN_SET_POWER" : "IRP_MN_QUERY_POWER",
                system ? "S" : "D",
                (system ? static_cast<int>(next->Parameters.Power.State.SystemState)
                        : static_cast<int>(next->Parameters.Power.State.DeviceState)) -
                    1,
                module != nullptr ? module : "a driver", id.empty() ? "a device" : id,
                static_cast<void*>(gate.active));
        }
    }
    return out;
}

// A gate that is still held but has an empty queue does not count as an error here.
void PowerManager::check_no_waiting_irps() {
    const std::string waiting = describe_waiting();
    if (!waiting.empty()) {
        kernel_.bug_check(io::kIoVerifierViolation,
                          "the machine was torn down with power IRPs waiting: " + waiting);
    }
}

// Sends one system power IRP to the device's stack and returns its final status. The work passed
// to run_in_thread fills iosb by reference, so it has to end before this function returns.
NTSTATUS PowerManager::send_system(const std::string& id, UCHAR minor, SYSTEM_POWER_STATE state) {
    PDEVICE_OBJECT pdo = pnp_.pdo(id);
    if (pdo == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    IO_STATUS_BLOCK iosb{};
    pnp_.run_in_thread(
        nullptr,
        fmt::format("Power {} S{} {}", minor == IRP_MN_QUERY_POWER ? "QUERY" : "SET",
                    static_cast<int>(state) - 1, id),
        [&] {
            iosb = pnp_.send_and_wait(pdo, IRP_MJ_POWER, minor, [&](IO_STACK_LOCATION& stack) {
                stack.Parameters.Power.Type = SystemPowerState;
                stack.Parameters.Power.State.SystemState = state;
                stack.Parameters.Power.ShutdownType =
                    state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
            });
        });
    return iosb.Status;
}

// Queries all started stacks first and sets the state only when each has agreed, so a refusal
// comes before any stack is told to sleep.
SleepOutcome PowerManager::sleep(SYSTEM_POWER_STATE state) {
    if (!sleeping_state(state)) {
        return {STATUS_INVALID_PARAMETER, {}};
    }
    if (system_state_ != PowerSystemWorking) {
        return {STATUS_INVALID_DEVICE_STATE, {}};
    }
    // Both passes use this one list, so the set IRPs go to exactly the devices that were queried.
    const std::vector<std::string> stacks = pnp_.started_devices();
    std::vector<std::string> agreed;
    for (const std::string& id : stacks) {
        const NTSTATUS status = send_system(id, IRP_MN_QUERY_POWER, state);
        // With devices A, B and C where B refuses, A is set back to S0, C hears nothing, and the
        // caller gets B's status and id. The system state stays working.
        if (!NT_SUCCESS(status)) {
            // As Windows does, the stacks that agreed hear that the system
            // stays working.
            for (const std::string& other : agreed) {
                send_system(other, IRP_MN_SET_POWER, PowerSystemWorking);
            }
            return {status, id};
        }
        agreed.push_back(id);
    }
    for (const std::string& id : stacks) {
        // The vote is over, so the status of a set IRP does not stop the transition.
        send_system(id, IRP_MN_SET_POWER, state);
    }
    system_state_ = state;
    return {STATUS_SUCCESS, {}};
}

// Needs no query pass. The started devices are listed afresh, so the list can differ from the one
// used by sleep.
NTSTATUS PowerManager::wake() {
    if (system_state_ == PowerSystemWorking) {
        return STATUS_SUCCESS;
    }
    for (const std::string& id : pnp_.started_devices()) {
        send_system(id, IRP_MN_SET_POWER, PowerSystemWorking);
    }
    system_state_ = PowerSystemWorking;
    return STATUS_SUCCESS;
}

} // namespace orva::pnp

// ------------------------------------------------------------------ driver-facing calls

using orva::pnp::PowerManager;

// Returns STATUS_PENDING once the IRP is built and handed to a thread; the outcome reaches the
// driver through CompletionFunction. The caller's Irp pointer is cleared first, so it is null on
// each failure path.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    if (Irp != nullptr) {
        *Irp = nullptr;
    }
    if (DeviceObject == nullptr ||
        (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
         MinorFunction != IRP_MN_WAIT_WAKE)) {
        return STATUS_INVALID_PARAMETER;
    }
    PowerManager* power = PowerManager::current_or_null();
    if (power != nullptr &&
        power->power_requests() == orva::pnp::PowerRequests::FailInsufficientResources) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    orva::io::IoManager& io = orva::io::IoManager::current();
    orva::kernel::Kernel& kernel = io.kernel();
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    orva::io::IoManager::Request request;
    request.major = IRP_MJ_POWER;
    request.mode = KernelMode;
    PIRP irp = io.build_request(top, nullptr, request);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This status stays in the IRP, and reaches the completion function, if no driver sets
    // another.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = MinorFunction;
    stack->Parameters.Power.Type = DevicePowerState;
    stack->Parameters.Power.State = PowerState;
    stack->Parameters.Power.ShutdownType = PowerActionNone;
    // Captured now because the completion function runs later in another context and must be
    // attributed to the requesting driver.
    const char* module = kernel.current_module();
    io.on_finish(irp, [&kernel, module, DeviceObject, MinorFunction, PowerState, CompletionFunction,
                       Context](PIRP done) {
        if (CompletionFunction != nullptr) {
            IO_STATUS_BLOCK status = done->IoStatus;
            orva::kernel::ModuleScope scope(kernel, module);
            CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &status);
        }
    });
    // Stored before the thread exists, as the IRP may be finished soon after it starts.
    if (Irp != nullptr) {
        *Irp = irp;
    }
    // The power manager dispatches requested IRPs from a system thread at
    // PASSIVE_LEVEL, as Windows does for pageable stacks, so a driver that
    // asks for a device IRP while it completes a system IRP is not called
    // back inside its own completion routine.
    orva::kernel::Kernel* k = &kernel;
    // IoGetAttachedDevice takes no reference, so this one keeps the device object alive until the
    // thread has made its call.
    ObReferenceObject(top);
    kernel.create_thread("PoRequestPowerIrp", 8, [k, top, irp] {
        orva::kernel::ModuleScope scope(*k, nullptr);
        // Goes through PoCallDriver so that a requested IRP also waits its turn at the gate.
        PoCallDriver(top, irp);
        ObDereferenceObject(top);
    });
    return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    if (PowerManager* power = PowerManager::current_or_null()) {
        return power->call_driver(DeviceObject, Irp);
    }
    return IoCallDriver(DeviceObject, Irp);
}

void PoStartNextPowerIrp(PIRP Irp) {
    if (PowerManager* power = PowerManager::current_or_null()) {
        power->start_next(Irp);
    }
}

// Without a manager nothing is recorded and the caller gets its own state back.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    if (PowerManager* power = PowerManager::current_or_null()) {
        return power->record_state(DeviceObject, Type, State);
    }
    return State;
}
