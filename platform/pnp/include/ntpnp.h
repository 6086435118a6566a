// Plug-and-play and power services as the drivers see them: the registry
// keys of a device, and the power manager's calls for requesting, passing on
// and finishing power IRPs. The names and contracts are those of Windows
// 98 and 2000; the machine's plug-and-play manager (orva/pnp/pnp_manager.h)
// and power manager (orva/pnp/power_manager.h) serve them.
#pragma once

#include "ntio.h"

// ---------------------------------------------------------------- resource flags
inline constexpr USHORT CM_RESOURCE_MEMORY_READ_WRITE = 0x0000;
inline constexpr USHORT CM_RESOURCE_MEMORY_READ_ONLY = 0x0001;
inline constexpr USHORT CM_RESOURCE_MEMORY_WRITE_ONLY = 0x0002;
inline constexpr USHORT CM_RESOURCE_MEMORY_PREFETCHABLE = 0x0004;
inline constexpr USHORT CM_RESOURCE_PORT_10_BIT_DECODE = 0x0004;
inline constexpr USHORT CM_RESOURCE_PORT_16_BIT_DECODE = 0x0010;

// ---------------------------------------------------------------- device registry keys
inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
inline constexpr ULONG PLUGPLAY_REGKEY_CURRENT_HWPROFILE = 4;

// Opens the device's hardware key ("Device Parameters" under its
// enumeration key, created when missing) or its software key (the class
// instance that the enumeration key's "Driver" value names, created when
// missing; STATUS_OBJECT_NAME_NOT_FOUND without a "Driver" value). Other key
// types are STATUS_INVALID_PARAMETER. The device must
// be a physical device object; PASSIVE_LEVEL only. The handle is closed with
// ZwClose.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);

// ---------------------------------------------------------------- power
using PREQUEST_POWER_COMPLETE = void (*)(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                         POWER_STATE PowerState, PVOID Context,
                                         PIO_STATUS_BLOCK IoStatus);

// Sends a device power IRP (IRP_MN_SET_POWER, IRP_MN_QUERY_POWER or
// IRP_MN_WAIT_WAKE) to the top of the stack that `DeviceObject` belongs to,
// from a system thread at PASSIVE_LEVEL. Returns STATUS_PENDING and calls `CompletionFunction` (if
// any) with the final status once the IRP has completed; when *Irp is given it receives the IRP,
// which the caller must not free. Other minor functions are STATUS_INVALID_PARAMETER. Callable at
// DISPATCH_LEVEL or below.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);
// Passes a power IRP to the next driver.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Tells the power manager that the driver is ready for the next power IRP.
void PoStartNextPowerIrp(PIRP Irp);
// Records the power state of a device and returns the previous one.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
