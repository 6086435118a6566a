#include "orva/pc/drivers.h"

#include "frame.h"
#include "orva/eventlog_messages.h"

namespace orva::pc {

namespace {

eventlog::MessageTable isdnorva_messages() {
    eventlog::MessageTable table;
    for (const EventMessage& message : kEventMessages) {
        table.add(message.id, message.text);
    }
    return table;
}

const DriverRegistration kDrivers[] = {
    {"ISDNORVA", &isdnorva::DriverEntry, &isdnorva_messages, "ISDNOrva"},
};

} // namespace

std::span<const DriverRegistration> builtin_drivers() {
    return kDrivers;
}

} // namespace orva::pc
