/* Driver entry and unload. */
#pragma once

#include "isdnorva.h"

namespace isdnorva {

// Loads and unloads the driver: DriverEntry runs the setup steps in order, and ISDNORVA_Unload
// undoes them, also when the control link cannot be made.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
NTSTATUS CheckOS(PUNICODE_STRING registry_path, u8* win98);
u32 ISDNORVA_CreateCAPI(PDRIVER_OBJECT driver, CapiEntry* capi);
void InitOrva(CapiEntry* capi);
void ISDNORVA_Entry(PDRIVER_OBJECT driver, CapiEntry* capi);
NTSTATUS ISDNORVA_EnumModem98(CapiEntry* capi);
u32 ISDNORVA_RemoveCAPI(PDRIVER_OBJECT driver);
void ISDNORVA_Unload(PDRIVER_OBJECT driver);

} // namespace isdnorva
