/* The two adapter families as the driver frame sees them.

   Every per-adapter operation of the frame forks on bit 0 of the adapter
   flags (the Card field `info`): set goes to the passive family's ORVA100_
   operation with its ORVA100_Context, clear to the terminal adapter family's
   ORVATA_ operation with its ORVATA_Context. Creation forks on the CardType
   instead (128 and above: terminal adapter), because `info` is only known
   once the family has created its context. The frame keeps only the context
   pointer, in the Card field `family`.

   Both families' operations are their own (driver/hw, driver/ta). Tests install
   AdapterFamily tables of their own to record what the frame asks of a
   family: while one is installed, every operation of that family calls
   through it, and an entry left null answers as if no adapter of that
   family existed. */
#pragma once

#include "isdnorva.h"

namespace isdnorva {

struct ORVA100_Context;
struct ORVATA_Context;

/* ---- the passive family (internal boards and the passive USB adapter) */
NTSTATUS ORVA100_CreateDeviceObject(Card* card, const WCHAR* driver_key, u8 card_type, u8 variant,
                                    u8 u_flag);
NTSTATUS ORVA100_StartDevice(ORVA100_Context* context, PCM_RESOURCE_LIST translated,
                             PCM_RESOURCE_LIST raw);
NTSTATUS ORVA100_StopDevice(ORVA100_Context* context);
BOOLEAN ORVA100_QueryStopDevice(ORVA100_Context* context);
void ORVA100_CancelStopDevice(ORVA100_Context* context, NTSTATUS status);
BOOLEAN ORVA100_QueryRemoveDevice(ORVA100_Context* context);
void ORVA100_CancelRemoveDevice(ORVA100_Context* context);
void ORVA100_QueryDeviceRelation(ORVA100_Context* context);
NTSTATUS ORVA100_RemoveDevice(ORVA100_Context* context);
void ORVA100_Cleanup(ORVA100_Context* context);
NTSTATUS ORVA100_ShutDown(ORVA100_Context* context);
BOOLEAN ORVA100_Call_Present(ORVA100_Context* context);
u32 ORVA100_GetFirmware(ORVA100_Context* context, u8* answer);
void ORVA100_PowerIrpComplete(ORVA100_Context* context);
void ORVA100_PowerStopDevice(ORVA100_Context* context);
NTSTATUS ORVA100_PutMsg(ORVA100_Context* context, const u8* message);

/* ---- the terminal adapter family (serial and USB terminal adapters) */
NTSTATUS ORVATA_CreateDeviceObject(Card* card, const WCHAR* driver_key, u8 card_type, u8 variant,
                                   u8 u_flag);
NTSTATUS ORVATA_StartDevice(ORVATA_Context* context, PCM_RESOURCE_LIST translated,
                            PCM_RESOURCE_LIST raw);
NTSTATUS ORVATA_StopDevice(ORVATA_Context* context);
BOOLEAN ORVATA_QueryStopDevice(ORVATA_Context* context);
void ORVATA_CancelStopDevice(ORVATA_Context* context, NTSTATUS status);
BOOLEAN ORVATA_QueryRemoveDevice(ORVATA_Context* context);
void ORVATA_CancelRemoveDevice(ORVATA_Context* context);
void ORVATA_QueryDeviceRelation(ORVATA_Context* context);
NTSTATUS ORVATA_RemoveDevice(ORVATA_Context* context);
void ORVATA_Cleanup(ORVATA_Context* context);
NTSTATUS ORVATA_ShutDown(ORVATA_Context* context);
BOOLEAN ORVATA_Call_Present(ORVATA_Context* context);
u32 ORVATA_GetFirmware(ORVATA_Context* context, u8* answer);
void ORVATA_PowerIrpComplete(ORVATA_Context* context);
void ORVATA_PowerStopDevice(ORVATA_Context* context);
NTSTATUS ORVATA_PutMsg(ORVATA_Context* context, const u8* message);

/* One family's operations, on an untyped context. The stand-ins above call
   through the installed table; an entry left null answers as "no such
   adapter": creation fails with STATUS_NO_SUCH_DEVICE, queries say TRUE
   (nothing holds the adapter), calls, firmware and messages do nothing. */
struct AdapterFamily {
    NTSTATUS (*create)(Card* card, const WCHAR* driver_key, u8 card_type, u8 variant, u8 u_flag);
    NTSTATUS (*start)(void* context, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST raw);
    NTSTATUS (*stop)(void* context);
    BOOLEAN (*query_stop)(void* context);
    void (*cancel_stop)(void* context, NTSTATUS status);
    BOOLEAN (*query_remove)(void* context);
    void (*cancel_remove)(void* context);
    void (*query_relations)(void* context);
    NTSTATUS (*remove)(void* context);
    void (*cleanup)(void* context);
    NTSTATUS (*shutdown)(void* context);
    BOOLEAN (*call_present)(void* context);
    u32 (*get_firmware)(void* context, u8* answer);
    void (*power_up)(void* context);
    void (*power_stop)(void* context);
    NTSTATUS (*put_msg)(void* context, const u8* message);
};

/* Installs the tables the stand-ins call through (null: none); returns the
   one installed before. */
const AdapterFamily* SetPassiveFamily(const AdapterFamily* family);
const AdapterFamily* SetTerminalAdapterFamily(const AdapterFamily* family);
/* The passive table installed, or null. The passive family's put-message
   entry hands messages to its put_msg when there is one: the seam through
   which tests record what the driver gives a passive adapter. */
const AdapterFamily* PassiveFamily();
/* The terminal adapter table installed, or null; the terminal adapter
   family's entry points call through it when there is one. */
const AdapterFamily* TerminalAdapterFamily();

/* ---- services of neighbouring parts that the adapter frame calls */
/* The analog-phone clients of a passive adapter with analog ports. */
u32 POTS_Client_Init(Card* card);
void POTS_Client_Exit(Card* card);
/* Re-binds the named applications when an adapter starts (arrived 1) or
   goes (arrived 0). */
void CheckContext(CapiEntry* capi, Card* card, u8 arrived);

} // namespace isdnorva
