// A node of the device tree: one device of the machine file, its PDO and
// what the plug-and-play manager knows of its stack. Shared by the manager,
// the bus drivers and the registry calls.
#pragma once

#include "orva/pnp/config_space.h"
#include "orva/pnp/pnp_manager.h"

#include <optional>
#include <string>

namespace orva::pnp {

struct DeviceNode {
    const machine_desc::Device* device = nullptr;
    const char* bus_module = nullptr; // the bus driver's name, e.g. "PCI"
    std::string enumerator;           // "PCI"
    std::string device_key;           // "VEN_1397&DEV_2BD0&SUBSYS_00000000&REV_00"
    std::string instance;             // "0&48"
    std::string enum_key;             // the full registry path
    PDEVICE_OBJECT pdo = nullptr;
    std::string pdo_name; // "\Device\00000001"
    NodeState state = NodeState::Enumerated;
    std::string problem;
    ResourceList raw;
    ResourceList translated;
    std::optional<ConfigSpace> config;
    ConfigWriteHook config_hook;
    InternalControlHandler internal_control;
    PdoAnswers answers = PdoAnswers::Immediate;
    DEVICE_CAPABILITIES bus_capabilities{};
    std::optional<DEVICE_CAPABILITIES> reported_capabilities;
    std::optional<ULONG> bus_relations;
    std::optional<PNP_DEVICE_STATE> pnp_device_state;
    NodeState state_before_query = NodeState::Started;
    // Windows 2000 sends IRP_MN_REMOVE_DEVICE after a surprise removal only
    // once the last handle on the stack is closed; an unplugged device's PDO
    // goes after that.
    bool remove_when_closed = false;
    bool unplug_after_remove = false;
    DEVICE_POWER_STATE pdo_power = PowerDeviceD0;
    NTSTATUS device_power_failure = STATUS_SUCCESS; // answer to device set-power when not success
    std::uint32_t device_power_refusals = 0;        // device set-power IRPs failed with it
    bool requirements_changed = false;              // the next QUERY_STOP says so
    // IRPs the PDO answered and completes from its DPC.
    KDPC answer_dpc{};
    LIST_ENTRY deferred{};
};

// The extension of every PDO the bus drivers create.
struct PdoExtension {
    static constexpr ULONG kMagic = 0x4F44504E; // "NPDO"
    ULONG magic;
    DeviceNode* node;
};

namespace bus {
// The driver name (and module) of a bus kind's driver.
const char* driver_name(machine_desc::Bus bus);
PDRIVER_INITIALIZE entry(machine_desc::Bus bus);
// The capabilities a PDO of the bus answers before any override.
DEVICE_CAPABILITIES default_capabilities(const machine_desc::Device& device);
// Prepares the node's DPC; called under the bus driver's module scope.
void init_node(DeviceNode& node);
} // namespace bus

} // namespace orva::pnp
