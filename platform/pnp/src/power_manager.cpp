#include "orva/pnp/power_manager.h"

#include <fmt/format.h>

namespace orva::pnp {

namespace {

thread_local PowerManager* g_power = nullptr;

bool sleeping_state(SYSTEM_POWER_STATE state) {
    return state > PowerSystemWorking && state < PowerSystemMaximum;
}

} // namespace

PowerManager::PowerManager(kernel::Kernel& kernel, io::IoManager& io, PnpManager& pnp)
    : kernel_(kernel), io_(io), pnp_(pnp) {
    if (g_power != nullptr) {
        throw std::logic_error("a power manager already runs on this host thread");
    }
    g_power = this;
}

PowerManager::~PowerManager() {
    g_power = nullptr;
}

PowerManager* PowerManager::current_or_null() {
    return g_power;
}

std::optional<DEVICE_POWER_STATE> PowerManager::device_state(PDEVICE_OBJECT device) const {
    auto found = device_states_.find(device);
    return found == device_states_.end() ? std::nullopt : std::optional(found->second);
}

std::optional<SYSTEM_POWER_STATE> PowerManager::recorded_system_state(PDEVICE_OBJECT device) const {
    auto found = system_states_.find(device);
    return found == system_states_.end() ? std::nullopt : std::optional(found->second);
}

std::vector<DEVICE_POWER_STATE> PowerManager::device_state_history(PDEVICE_OBJECT device) const {
    auto found = device_history_.find(device);
    return found == device_history_.end() ? std::vector<DEVICE_POWER_STATE>{} : found->second;
}

POWER_STATE PowerManager::record_state(PDEVICE_OBJECT device, POWER_STATE_TYPE type,
                                       POWER_STATE state) {
    POWER_STATE previous{};
    if (type == DevicePowerState) {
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

void PowerManager::forget_device(PDEVICE_OBJECT device) {
    device_states_.erase(device);
    device_history_.erase(device);
    system_states_.erase(device);
}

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

SleepOutcome PowerManager::sleep(SYSTEM_POWER_STATE state) {
    if (!sleeping_state(state)) {
        return {STATUS_INVALID_PARAMETER, {}};
    }
    if (system_state_ != PowerSystemWorking) {
        return {STATUS_INVALID_DEVICE_STATE, {}};
    }
    const std::vector<std::string> stacks = pnp_.started_devices();
    std::vector<std::string> agreed;
    for (const std::string& id : stacks) {
        const NTSTATUS status = send_system(id, IRP_MN_QUERY_POWER, state);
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
        send_system(id, IRP_MN_SET_POWER, state);
    }
    system_state_ = state;
    return {STATUS_SUCCESS, {}};
}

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
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = MinorFunction;
    stack->Parameters.Power.Type = DevicePowerState;
    stack->Parameters.Power.State = PowerState;
    stack->Parameters.Power.ShutdownType = PowerActionNone;
    const char* module = kernel.current_module();
    io.on_finish(irp, [&kernel, module, DeviceObject, MinorFunction, PowerState, CompletionFunction,
                       Context](PIRP done) {
        if (CompletionFunction != nullptr) {
            IO_STATUS_BLOCK status = done->IoStatus;
            orva::kernel::ModuleScope scope(kernel, module);
            CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &status);
        }
    });
    if (Irp != nullptr) {
        *Irp = irp;
    }
    // The power manager dispatches requested IRPs from a system thread at
    // PASSIVE_LEVEL, as Windows does for pageable stacks, so a driver that
    // asks for a device IRP while it completes a system IRP is not called
    // back inside its own completion routine.
    orva::kernel::Kernel* k = &kernel;
    ObReferenceObject(top);
    kernel.create_thread("PoRequestPowerIrp", 8, [k, top, irp] {
        orva::kernel::ModuleScope scope(*k, nullptr);
        IoCallDriver(top, irp);
        ObDereferenceObject(top);
    });
    return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return IoCallDriver(DeviceObject, Irp);
}

void PoStartNextPowerIrp(PIRP) {
    if (PowerManager* power = PowerManager::current_or_null()) {
        power->note_start_next();
    }
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    if (PowerManager* power = PowerManager::current_or_null()) {
        return power->record_state(DeviceObject, Type, State);
    }
    return State;
}
