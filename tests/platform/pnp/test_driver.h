// A small WDM function driver for the plug-and-play and power tests: its
// AddDevice attaches an FDO to the PDO; START and QUERY_CAPABILITIES go down
// first and are finished on the way up, and so is QUERY_RESOURCE_REQUIREMENTS
// (failed as the switches say); FILTER_RESOURCE_REQUIREMENTS and
// QUERY_PNP_DEVICE_STATE are answered as the switches say and passed on;
// the other PnP IRPs are passed on
// (REMOVE then detaches and deletes the FDO); a system SET_POWER is passed
// down and, on its way up, turned into a device SET_POWER requested with
// PoRequestPowerIrp. CREATE, CLEANUP and CLOSE succeed. Everything it sees is
// logged per PDO.
#pragma once

#include "ntpnp.h"

#include <map>
#include <string>
#include <vector>

namespace testdrv {

inline constexpr const char* kName = "OrvaTest";

struct Switches {
    bool refuse_query_stop = false;
    bool refuse_query_remove = false;
    bool fail_start = false;
    PDEVICE_OBJECT refuse_query_power = nullptr; // the PDO whose stack refuses
    // Device SET_POWER IRPs are held pending until release_held().
    bool hold_device_power = false;
    // The driver never calls PoStartNextPowerIrp for device SET_POWER IRPs.
    bool forget_start_next = false;
    // FILTER_RESOURCE_REQUIREMENTS: the driver hands back a copy of the list
    // (freeing the one it got), or fails the IRP with this status.
    bool replace_requirements = false;
    NTSTATUS refuse_requirements = STATUS_SUCCESS;
    // QUERY_RESOURCE_REQUIREMENTS: the driver fails what the bus answered
    // with this status (freeing the bus's list).
    NTSTATUS refuse_requirements_query = STATUS_SUCCESS;
    // The bits the driver answers to QUERY_PNP_DEVICE_STATE; none passes
    // the IRP on unanswered.
    PNP_DEVICE_STATE device_state = 0;
};

struct Event {
    PDEVICE_OBJECT pdo;
    std::string what;
};

// What FILTER_RESOURCE_REQUIREMENTS, START and QUERY_CAPABILITIES carried,
// per PDO.
struct Seen {
    bool raw_null = true;
    bool translated_null = true;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated;
    DEVICE_CAPABILITIES capabilities{};
    // The requirements FILTER_RESOURCE_REQUIREMENTS carried: null, or one
    // alternative list whose descriptors are kept.
    bool requirements_null = true;
    IO_RESOURCE_REQUIREMENTS_LIST requirements_header{};
    std::vector<IO_RESOURCE_DESCRIPTOR> requirements;
    // The list FILTER_RESOURCE_REQUIREMENTS carried, and the one the bus
    // answered to the last QUERY_RESOURCE_REQUIREMENTS (compared, never
    // read: both may be freed).
    const void* filtered_list = nullptr;
    const void* bus_requirements = nullptr;
    int starts = 0;
    int pended_below = 0; // lower answers that returned STATUS_PENDING
};

struct State {
    Switches switches;
    std::vector<Event> events;
    std::map<PDEVICE_OBJECT, Seen> seen;
    int unloads = 0;
};
extern State state;

void reset();
std::vector<std::string> events_of(PDEVICE_OBJECT pdo);
// The driver's FDO on the PDO, or null.
PDEVICE_OBJECT fdo_of(PDEVICE_OBJECT pdo);

// Requests the driver sends itself (system thread, driver module scope).
struct ConfigResult {
    NTSTATUS status;
    ULONG_PTR transferred;
};
ConfigResult config(PDEVICE_OBJECT pdo, UCHAR minor, ULONG which, ULONG offset, void* buffer,
                    ULONG length);
// `argument` goes to the first parameter of the stack location (the
// capabilities pointer, or the relation type as a number).
NTSTATUS send_pnp(PDEVICE_OBJECT pdo, UCHAR minor, PVOID argument, ULONG_PTR* information);

// Passes the held device SET_POWER IRP of the PDO's stack on, after
// PoStartNextPowerIrp (system thread).
void release_held(PDEVICE_OBJECT pdo);

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

} // namespace testdrv
