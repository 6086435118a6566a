/* Adapter devices: the add-device entry, the plug-and-play and shutdown
   dispatch of the adapter devices, controller numbering, the count of
   requests in progress on each adapter device, PCI configuration access
   through the bus driver, and the fork of every per-adapter operation to
   the adapter's family (families.h). */
#pragma once

#include "isdnorva.h"

namespace isdnorva {

NTSTATUS ISDNORVA_PnPAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
NTSTATUS ISDNORVA_CreateDeviceObject(Card* card, const WCHAR* driver_key);
NTSTATUS ISDNORVA_PnPDispatch(PDEVICE_OBJECT device, PIRP irp);
/* Power requests: power.h. */
NTSTATUS ISDNORVA_PowerDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS ISDNORVA_ShutDown(PDEVICE_OBJECT device, PIRP irp);

/* The completion routine of the requests the driver waits for itself:
   wakes the waiter on `sync_event` when the request was answered pending,
   and keeps the request. */
NTSTATUS StackComplete(PDEVICE_OBJECT device, PIRP irp, PVOID card);

/* ---- the fork to the adapter's family on "INFO" bit 0 */
NTSTATUS ISDNORVA_StartDevice(Card* card, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST raw);
NTSTATUS ISDNORVA_RemoveDevice(Card* card);
NTSTATUS ISDNORVA_StopDevice(Card* card);
BOOLEAN ISDNORVA_QueryStopDevice(Card* card);
BOOLEAN ISDNORVA_QueryRemoveDevice(Card* card);
void ISDNORVA_CancelStopDevice(Card* card, NTSTATUS status);
void ISDNORVA_CancelRemoveDevice(Card* card);
void ISDNORVA_QueryDeviceRelation(Card* card);
void ISDNORVA_Cleanup(Card* card);
BOOLEAN ISDNORVA_Call_Present(Card* card);
u32 ISDNORVA_GetFirmware(Card* card, u8* out);
void ISDNORVA_PowerIrpComplete(Card* card);
void ISDNORVA_PowerStopDevice(Card* card);

/* ---- controller numbers */
void AddCard(CapiEntry* capi, Card* card);
void DelCard(CapiEntry* capi, Card* card);
void passive_profile(Card* card);

/* ---- requests in progress on the adapter device; `drain_event` is set
   while at most one is, `idle_event` while none is. */
void ISDNORVA_IncrementIoCount(Card* card);
void ISDNORVA_DecrementIoCount(Card* card);

/* ---- power bookkeeping at add-device */
void ISDNORVA_InitPnPPower(Card* card);
NTSTATUS ISDNORVA_QueryCapabilities(Card* card);

/* ---- four bytes of PCI configuration space at `offset`, through the bus
   driver; TRUE on success. */
BOOLEAN GetBusData(Card* card, u32 offset, void* buffer4);
BOOLEAN SetBusData(Card* card, u32 offset, void* buffer4);

} // namespace isdnorva
