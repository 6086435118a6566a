// The drivers compiled into orva-pc: each registers its service name, its
// entry point and the message table its event-log entries print with.
#pragma once

#include "ntio.h"
#include "orva/eventlog/eventlog.h"

#include <span>
#include <string>

namespace orva::pc {

struct DriverRegistration {
    const char* name; // the service name, as machine files name it
    PDRIVER_INITIALIZE entry;
    eventlog::MessageTable (*messages)(); // null when it has none
    // Windows 98 hands a WDM driver the key of its device class, e.g.
    // "ISDNOrva"; null for a driver that gets its service key there too.
    const char* class_98 = nullptr;
    // Loaded only when a device of the machine file names it, as a network
    // miniport is loaded for its adapter instances.
    bool when_named = false;
};

// Every driver compiled in, in load order.
std::span<const DriverRegistration> builtin_drivers();

} // namespace orva::pc
