#include "orva/pc/drivers.h"

#include "frame.h"

namespace orva::pc {

namespace {

const DriverRegistration kDrivers[] = {
    {"ISDNORVA", &isdnorva::DriverEntry, nullptr, "ISDNOrva"},
};

} // namespace

std::span<const DriverRegistration> builtin_drivers() {
    return kDrivers;
}

} // namespace orva::pc
