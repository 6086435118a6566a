/* Power requests of the adapter devices.

   The driver owns the power policy of each adapter. `capabilities` (read
   from the bus when the adapter is added) maps every system state to a
   device state; `device_power` is the state the adapter is in; `sleep_state`
   is the device state reported for the deepest sleeping system state, or 0
   when the bus gave none, in which case system changes go down without
   device requests.

   A system set-power that changes the device state is held in
   `system_power_irp` while the driver's own device set-power, asked of the
   power manager, runs through the stack; that request's completion passes
   the held one on. A device set-power that leaves D0 stops the adapter's
   streams before it goes down; one for D0 goes down with a completion
   routine, and the family resumes the adapter only once the lower driver
   has completed it. A query is refused when the adapter cannot follow the
   system into the asked state or has a call.

   Every request holds one unit of the adapter's request count from its
   entry; each path gives it back once: a held system request when it is
   passed on or failed, a D0 request in its completion routine, any other
   request after it has been passed down or completed. Every step writes a
   level-4 text for the adapter's instance to the driver log. */
#include "power.h"

#include "orva/registry_names.h"
#include "orvalog.h"
#include "pnp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace isdnorva {

namespace {

enum : u8 { LOG_LEVEL_POWER = 4, LOG_NO_HOLD = 0 };

Card* card_of(PDEVICE_OBJECT device) {
    auto* card = device != nullptr ? static_cast<Card*>(device->DeviceExtension) : nullptr;
    return card != nullptr && card->signature == CARD_SIGNATURE ? card : nullptr;
}

BOOLEAN is_passive(const Card* card) {
    return (card->info & orva::registry_names::kInfoPassive) != 0 ? TRUE : FALSE;
}

__attribute__((format(printf, 2, 3))) void power_text(Card* card, const char* format, ...) {
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Log_String(card->capi, text, card->instance, LOG_LEVEL_POWER, LOG_NO_HOLD);
}

/* The state a request carries, read as the number it holds: a request may
   carry a value that is none of the enumeration's. */
u32 state_value(const POWER_STATE& state) {
    u32 value = 0;
    static_assert(sizeof value == sizeof state);
    std::memcpy(&value, &state, sizeof value);
    return value;
}

/* The device state the bus reported for a system state; 0 (unspecified)
   for a value outside the table. */
u32 device_state_of(const Card* card, u32 system_state) {
    if (system_state >= PowerSystemMaximum) {
        return PowerDeviceUnspecified;
    }
    return static_cast<u32>(card->capabilities.DeviceState[system_state]);
}

BOOLEAN is_device_state(u32 state) {
    return state >= PowerDeviceD0 && state <= PowerDeviceD3 ? TRUE : FALSE;
}

const char* device_state_name(u32 state) {
    switch (state) {
    case PowerDeviceD0:
        return "PowerDeviceD-0";
    case PowerDeviceD1:
        return "PowerDeviceD1";
    case PowerDeviceD2:
        return "PowerDeviceD2";
    case PowerDeviceD3:
        return "PowerDeviceD3";
    default:
        return "unknown";
    }
}

/* Passing down: the same parameters in the next stack location, the power
   manager told that the next power request may come, then the lower
   driver. */
NTSTATUS pass_down(Card* card, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    PoStartNextPowerIrp(irp);
    return PoCallDriver(card->pdoStack, irp);
}

NTSTATUS fail(Card* card, PIRP irp, NTSTATUS status) {
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ISDNORVA_DecrementIoCount(card);
    return status;
}

NTSTATUS wait_wake(Card* card, PIRP irp) {
    power_text(card, "Card-%X - IRP_MN_WAIT_WAKE, C - %X, W - %X", card->controller,
               card->device_power, static_cast<u32>(card->capabilities.DeviceWake));
    const NTSTATUS status = pass_down(card, irp);
    ISDNORVA_DecrementIoCount(card);
    return status;
}

NTSTATUS set_system_power(Card* card, PIRP irp, u32 system_state) {
    const u32 device_state = device_state_of(card, system_state);
    power_text(card, "Card-%X - IRP_MN_SET_POWER - S %X, New State - %X, Cur State %X, Sys - %X",
               card->controller, card->sleep_state, device_state, card->device_power, system_state);
    if (device_state != card->device_power && card->sleep_state != 0 &&
        is_device_state(device_state)) {
        power_text(card, "Card-%X - IRP_MN_SET_POWER - S Request Power IRP", card->controller);
        IoMarkIrpPending(irp);
        card->system_power_irp = irp;
        POWER_STATE state;
        state.DeviceState = static_cast<DEVICE_POWER_STATE>(device_state);
        const NTSTATUS status = PoRequestPowerIrp(card->pdo, IRP_MN_SET_POWER, state,
                                                  &ISDNORVA_PoRequestCompletion, card, nullptr);
        power_text(card, "Card-%X - IRP_MN_SET_POWER - S Result %X", card->controller,
                   static_cast<u32>(status));
        if (!NT_SUCCESS(status)) {
            /* No device request will pass the held one on: it ends here with
               the failure, so the system's transition does not wait for ever. */
            card->system_power_irp = nullptr;
            fail(card, irp, status);
            return STATUS_PENDING;
        }
        return status;
    }
    const NTSTATUS status = pass_down(card, irp);
    power_text(card, "Card-%X - IRP_MN_SET_POWER - Result %X", card->controller,
               static_cast<u32>(status));
    ISDNORVA_DecrementIoCount(card);
    return status;
}

NTSTATUS set_device_power(Card* card, PIRP irp, u32 device_state) {
    power_text(card, "Card-%X - IRP_MN_SET_POWER - D %X, New State - %X", card->controller,
               card->sleep_state, device_state);
    u8 powering_up = 0;
    const DEVICE_POWER_STATE state = is_device_state(device_state)
                                         ? static_cast<DEVICE_POWER_STATE>(device_state)
                                         : PowerDeviceUnspecified;
    ISDNORVA_SetDevicePowerState(card->device, state, &powering_up);
    if (powering_up) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, &ISDNORVA_PowerIrp_Complete, card, TRUE, TRUE, TRUE);
        PoStartNextPowerIrp(irp);
        return PoCallDriver(card->pdoStack, irp);
    }
    const NTSTATUS status = pass_down(card, irp);
    ISDNORVA_DecrementIoCount(card);
    return status;
}

NTSTATUS set_power(Card* card, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const BOOLEAN system = stack->Parameters.Power.Type == SystemPowerState ? TRUE : FALSE;
    power_text(card, "Card-%X - IRP_MN_SET_POWER - %s", card->controller,
               system ? "SystemPowerState" : "DevicePowerState");
    const u32 state = state_value(stack->Parameters.Power.State);
    return system ? set_system_power(card, irp, state) : set_device_power(card, irp, state);
}

NTSTATUS query_power(Card* card, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    u32 device_state = state_value(stack->Parameters.Power.State);
    if (stack->Parameters.Power.Type == SystemPowerState) {
        const u32 system_state = device_state;
        device_state = device_state_of(card, system_state);
        power_text(card, "Card-%X - IRP_MN_QUERY_POWER S %X - %X", card->controller, system_state,
                   device_state);
    } else {
        power_text(card, "Card-%X - IRP_MN_QUERY_POWER D - %X", card->controller, device_state);
    }
    /* The bus's deepest sleeping state is as far as the adapter can follow:
       D0 allows no state below D0, D1 none below D2. */
    if ((card->sleep_state == PowerDeviceD0 && device_state > PowerDeviceD0) ||
        (card->sleep_state == PowerDeviceD1 && device_state > PowerDeviceD2)) {
        power_text(card, "Card-%X - IRP_MN_QUERY_POWER Fail - 1", card->controller);
        return fail(card, irp, STATUS_UNSUCCESSFUL);
    }
    /* Leaving D0 would drop the call the adapter has. */
    if (device_state > PowerDeviceD0 && ISDNORVA_Call_Present(card)) {
        power_text(card, "Card-%X - IRP_MN_QUERY_POWER Fail - 2", card->controller);
        return fail(card, irp, STATUS_UNSUCCESSFUL);
    }
    const NTSTATUS status = pass_down(card, irp);
    ISDNORVA_DecrementIoCount(card);
    return status;
}

} // namespace

NTSTATUS ISDNORVA_PowerDispatch(PDEVICE_OBJECT device, PIRP irp) {
    Card* card = card_of(device);
    if (card == nullptr) {
        /* The control and alias devices are in no device stack and have no
           power to manage. */
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NOT_SUPPORTED;
    }
    ISDNORVA_IncrementIoCount(card);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        return wait_wake(card, irp);
    case IRP_MN_SET_POWER:
        return set_power(card, irp);
    case IRP_MN_QUERY_POWER:
        return query_power(card, irp);
    default: {
        const NTSTATUS status = pass_down(card, irp);
        ISDNORVA_DecrementIoCount(card);
        return status;
    }
    }
}

NTSTATUS ISDNORVA_SetDevicePowerState(PDEVICE_OBJECT device, DEVICE_POWER_STATE state,
                                      u8* powering_up) {
    Card* card = card_of(device);
    *powering_up = 0;
    if (card == nullptr) {
        return STATUS_SUCCESS;
    }
    power_text(card, "Card-%X - ISDNORVA_SetDevicePowerState - ENTER", card->controller);
    const u32 value = static_cast<u32>(state);
    if (!is_device_state(value)) {
        return STATUS_SUCCESS;
    }
    power_text(card, "Card-%X - ISDNORVA_SetDevicePowerState - %s", card->controller,
               device_state_name(value));
    card->device_power = value;
    if (value == PowerDeviceD0) {
        /* The power manager hears of D0 once the lower driver has powered
           the adapter up (ISDNORVA_PowerIrp_Complete). */
        *powering_up = 1;
        return STATUS_SUCCESS;
    }
    if (is_passive(card)) {
        power_text(card, "Card-%X - ISDNORVA_SetDevicePowerState - StopIso - CardType %X",
                   card->controller, card->info);
    }
    ISDNORVA_PowerStopDevice(card);
    /* Leaving D0 is recorded before the lower driver turns the power off. */
    POWER_STATE recorded;
    recorded.DeviceState = state;
    PoSetPowerState(device, DevicePowerState, recorded);
    return STATUS_SUCCESS;
}

NTSTATUS ISDNORVA_PowerIrp_Complete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* card = static_cast<Card*>(context);
    power_text(card, "Card-%X - ISDNORVA_PowerIrp_Complete - ", card->controller);
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    const NTSTATUS status = irp->IoStatus.Status;
    if (!NT_SUCCESS(status)) {
        /* The adapter did not come back: it is taken as off, so that the
           next system S0 asks for D0 again, the family is not resumed on a
           dead adapter, and the failure stays the request's answer. */
        power_text(card, "Card-%X - ISDNORVA_PowerIrp_Complete - Fail %X", card->controller,
                   static_cast<u32>(status));
        card->device_power = PowerDeviceD3;
        ISDNORVA_DecrementIoCount(card);
        return STATUS_SUCCESS;
    }
    card->device_power = PowerDeviceD0;
    POWER_STATE recorded;
    recorded.DeviceState = PowerDeviceD0;
    PoSetPowerState(device, DevicePowerState, recorded);
    if (is_passive(card)) {
        power_text(card, "Card-%X - ISDNORVA_PowerIrp_Complete - Card", card->controller);
    } else {
        power_text(card, "Card-%X - ISDNORVA_PowerIrp_Complete - TA", card->controller);
    }
    ISDNORVA_PowerIrpComplete(card);
    ISDNORVA_DecrementIoCount(card);
    return STATUS_SUCCESS;
}

void ISDNORVA_PoRequestCompletion(PDEVICE_OBJECT, UCHAR minor, POWER_STATE, PVOID context,
                                  PIO_STATUS_BLOCK status) {
    auto* card = static_cast<Card*>(context);
    power_text(card, "Card-%X - ISDNORVA_PoRequestCompletion IRP Func %X Status %X",
               card->controller, static_cast<u32>(minor), static_cast<u32>(status->Status));
    PIRP system_irp = card->system_power_irp;
    card->system_power_irp = nullptr;
    if (system_irp == nullptr) {
        return;
    }
    pass_down(card, system_irp);
    ISDNORVA_DecrementIoCount(card);
}

} // namespace isdnorva
