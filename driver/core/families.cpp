/* The tables through which tests record what the frame asks of a family,
   and stand-ins for the neighbouring services the adapter frame calls,
   until those are built. Each stand-in is a weak definition, so that the
   part's own definition replaces it without a clash. */
#include "families.h"

namespace isdnorva {

namespace {

const AdapterFamily* passive_family = nullptr;
const AdapterFamily* ta_family = nullptr;

} // namespace

const AdapterFamily* SetPassiveFamily(const AdapterFamily* family) {
    const AdapterFamily* before = passive_family;
    passive_family = family;
    return before;
}

const AdapterFamily* PassiveFamily() {
    return passive_family;
}

const AdapterFamily* TerminalAdapterFamily() {
    return ta_family;
}

const AdapterFamily* SetTerminalAdapterFamily(const AdapterFamily* family) {
    const AdapterFamily* before = ta_family;
    ta_family = family;
    return before;
}

/* FIXME: the analog-phone clients fill these in; no port gets a client. */
ORVA_STAND_IN u32 POTS_Client_Init(Card*) {
    return 0;
}
ORVA_STAND_IN void POTS_Client_Exit(Card*) {}

} // namespace isdnorva
