/* The tables through which tests record what the frame asks of a family. */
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

} // namespace isdnorva
