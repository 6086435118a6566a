/* The passive family's board bring-up and what it calls of the self test
   and of the chip families' interrupt routines. */
#pragma once

#include "nthal.h"
#include "orva100.h"

namespace isdnorva {

inline constexpr NTSTATUS STATUS_DRIVER_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC0000183);
inline constexpr NTSTATUS STATUS_ADAPTER_HARDWARE_ERROR = static_cast<NTSTATUS>(0xC00000C2);

/* Fills CardType, chip family, the board's options, SwitchIndex and
   "INFO". */
void ORVA100_SetCardInfo(ORVA100_Context* context, const WCHAR* driver_key, u8 card_type,
                         u8 variant, u8 u_flag);

/* The self test with its own interrupt routine and deferred call; on a
   failure it has written "ACT". */
NTSTATUS SelfTest(ORVA100_Context* context);
BOOLEAN ISRAtInit(PKINTERRUPT interrupt, PVOID context);
void DpcForISRAtInit(PKDPC dpc, PVOID device, PVOID unused, PVOID context);

/* The interrupt routines of family 1 (IPAC) and family 2 (ISAC or ICC
   with HSCX). */
BOOLEAN ISR_2115(PKINTERRUPT interrupt, PVOID context);
BOOLEAN ISR_2186(PKINTERRUPT interrupt, PVOID context);
/* The interrupt routine of family 3 (W6692). */
BOOLEAN ISR_6692(PKINTERRUPT interrupt, PVOID context);
/* The interrupt routines of family 4 (HFC-S PCI) and 5 (port HFC). */
BOOLEAN ISR_HFCP(PKINTERRUPT interrupt, PVOID context);
BOOLEAN ISR_HFCM(PKINTERRUPT interrupt, PVOID context);

} // namespace isdnorva
