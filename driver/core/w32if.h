/* The Win32 device interface.

   One dispatch routine, OnW32DeviceIoControl, serves create, cleanup, close,
   read, write, device control and internal device control on the control
   device and on the CAPI alias device. Every open handle gets one or more
   W32Contexts, each tying the handle's file object to one application; the
   list of them hangs off the CapiEntry, new ones at the tail.

   One driver-wide spin lock guards that list and every context's list of
   waiting requests, so that a context cannot be freed while someone looks at
   it and a waiting request is on exactly one list or on none. Whoever takes
   a request off a list (the completion thread, a release, a cleanup) first
   clears its cancel routine; when the cancel routine has already been taken
   by the I/O manager the request is left to CancelRoutine, which completes
   it whether or not it still finds it on a list. So every request completes
   once.

   The application manager signals an application registered here through
   W32CallBack with the context's 32-bit id as signal data (ids are never 0
   and never reused). The Win32 completion thread, W32_routine, looks the id
   up in the list: a notification for a context that is gone finds nothing,
   and freeing a context also returns its queued notifications. */
#pragma once

#include "capi20.h"

namespace isdnorva {

struct W32Context {
    W32Context* next;
    PFILE_OBJECT file_object;
    LIST_ENTRY pending; /* waiting requests, linked through Tail.Overlay.ListEntry */
    u32 id;             /* the signal data of its application */
    u16 applid;         /* 0 while none is registered */
    u8 by_id;           /* used by the requests that name an ApplID */
    u8 ndis;            /* the WAN miniport's context */
};

NTSTATUS OnW32DeviceIoControl(PDEVICE_OBJECT device, PIRP irp);
void W32CallBack(CapiEntry* capi, u16 applid, u32 context_id);
void CancelRoutine(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS info2w32err(u32 info);

/* The kernel-style name of a status this interface returns that the
   kernel layer does not define. */
inline constexpr NTSTATUS STATUS_NO_MESSAGE_WAITING = static_cast<NTSTATUS>(0x80000022);

/* The settings calls of the down path, the firmware query of the adapter
   families and the bundle control of the multilink manager that the
   manufacturer control request hands its blocks to. */
u32 ISDNORVA_Ndis(CapiEntry* capi, const char* line_name, const u8* profile);
u32 ISDNORVA_ISDN(CapiEntry* capi, u32 line, const u8* block);
u32 ISDNORVA_Change_Name(CapiEntry* capi, const char* old_name, const char* new_name);
u32 ISDNORVA_GetFirmware(Card* card, u8* out);
void MLPControlMessage(CapiEntry* capi, const u8* block, u8* output, PIRP irp);

} // namespace isdnorva
