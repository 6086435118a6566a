/* Stand-ins for the self test, until it is in place: every board passes,
   and its interrupt routine claims nothing. */
#include "bringup.h"

namespace isdnorva {

/* FIXME: the self test checks the board's registers and interrupt here. */
ORVA_STAND_IN NTSTATUS SelfTest(ORVA100_Context*) {
    return STATUS_SUCCESS;
}

ORVA_STAND_IN BOOLEAN ISRAtInit(PKINTERRUPT, PVOID) {
    return FALSE;
}

ORVA_STAND_IN void DpcForISRAtInit(PKDPC, PVOID, PVOID, PVOID) {}

} // namespace isdnorva
