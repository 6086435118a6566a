#include "orva/pc/drivers.h"

#include "frame.h"
#include "wanorva.h"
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

// The NDIS error codes that the WAN miniport writes.
eventlog::MessageTable wanorva_messages() {
    return eventlog::MessageTable{
        {NDIS_ERROR_CODE_OUT_OF_RESOURCES, "%1 could not allocate the resources it needs."},
        {NDIS_ERROR_CODE_DRIVER_FAILURE, "%1 has encountered an internal error and has failed."},
        {NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION,
         "%1 has an invalid or unsupported configuration."},
    };
}

const DriverRegistration kDrivers[] = {
    {"ISDNORVA", &isdnorva::DriverEntry, &isdnorva_messages, "ISDNOrva"},
    // Windows 98 hands a network miniport its network class instance.
    {"WANORVA", &wanorva::DriverEntry, &wanorva_messages, "Net", true},
};

} // namespace

std::span<const DriverRegistration> builtin_drivers() {
    return kDrivers;
}

} // namespace orva::pc
