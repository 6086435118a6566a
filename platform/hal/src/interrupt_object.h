// The interrupt object behind PKINTERRUPT. It lives in non-paged pool
// charged to the driver that connected it, so that a driver unloading with
// an interrupt still connected is caught by the pool's leak check.
#pragma once

#include "nthal.h"

#include "orva/kernel/pool.h"

inline constexpr CSHORT kInterruptObjectType = 0x16;
inline constexpr ULONG kInterruptPoolTag = orva::kernel::make_tag("Intr");

struct KINTERRUPT {
    CSHORT Type;
    CSHORT Size;
    PKSERVICE_ROUTINE ServiceRoutine;
    PVOID ServiceContext;
    KSPIN_LOCK SpinLock;    // the object's own lock
    PKSPIN_LOCK ActualLock; // the lock the routine runs under
    ULONG Vector;
    ULONG Irq;
    KIRQL Irql;
    KIRQL SynchronizeIrql;
    KINTERRUPT_MODE Mode;
    BOOLEAN ShareVector;
    BOOLEAN Connected;
    KAFFINITY Affinity;
    const char* OwnerModule;
};

namespace orva::hal {
// The routine's symbol ("TestIsr"), or "an interrupt routine of MODULE"
// when the executable does not export it.
std::string routine_name(const KINTERRUPT& object);
} // namespace orva::hal
