// The machine's plug-and-play manager: the device tree of the machine file,
// the platform's bus drivers, and the plug-and-play IRPs sent to the device
// stacks.
//
// The constructor loads one bus driver per bus kind ("\Driver\Root",
// "\Driver\ISAPNP", "\Driver\PCI", "\Driver\USB", "\Driver\Serenum"),
// creates a physical device object (PDO) for every device of the machine
// file and its enumeration key in the registry, and serves IoGetDeviceProperty.
// start_devices() then binds each device to its function driver, which the
// machine has loaded by service name beforehand: AddDevice on a system
// thread in the driver's module, IRP_MN_START_DEVICE with the raw and
// translated resources (orva/pnp/resources.h), then IRP_MN_QUERY_CAPABILITIES
// and IRP_MN_QUERY_DEVICE_RELATIONS (BusRelations) as Windows does after a
// start. A device without a driver, or whose driver is not loaded, stays
// Enumerated and says why in describe().
//
// Every operation is a C++ call from outside the machine (or from a system
// thread): it sends its IRPs from a system thread with the I/O manager's
// build_request, runs the machine until each has completed (drivers may pend
// them), and returns the outcome. An operation that does not fit the
// node's state does nothing and returns STATUS_INVALID_DEVICE_STATE; an
// unknown device id STATUS_NO_SUCH_DEVICE.
//
// Registry layout (device id = the first hardware id after its enumerator,
// with any further backslash written '#'):
//   Windows 2000: \Registry\Machine\System\CurrentControlSet\Enum\<enumerator>\<device
//   id>\<instance> Windows 98:   \Registry\Machine\Enum\<enumerator>\<device id>\<instance>
// The enumerator is the first hardware id's prefix (ROOT, ISAPNP, PCI, USB,
// SERENUM), or the bus's own when the id has none. The instance is
// "<bus>&<devfn>" for PCI (devfn = slot * 8 + function, two hex digits),
// "0&<port>" for USB, and a four-digit count of the devices with the same
// device id ("0000", "0001", ...) on the other buses. The key gets
// HardwareID, CompatibleIDs (when the file gives some) and Service (when
// the device has a driver); "Driver", "DeviceDesc", "Mfg", "FriendlyName"
// and "LocationInformation" come from the machine file's seeds.
#pragma once

#include "ntpnp.h"

#include "orva/io/io_manager.h"
#include "orva/kernel/kernel.h"
#include "orva/machine_desc/machine.h"
#include "orva/pnp/resources.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orva::pnp {

enum class NodeState {
    Enumerated,      // a PDO and no function driver
    Added,           // AddDevice attached the function driver, not started
    Started,         //
    StopPending,     // IRP_MN_QUERY_STOP_DEVICE succeeded
    Stopped,         // IRP_MN_STOP_DEVICE sent; resources released
    RemovePending,   // IRP_MN_QUERY_REMOVE_DEVICE succeeded
    SurpriseRemoved, // IRP_MN_SURPRISE_REMOVAL sent, IRP_MN_REMOVE_DEVICE not yet
    Removed,         // IRP_MN_REMOVE_DEVICE sent; the PDO stays while the device is present
    Unplugged,       // the device is gone and so is its PDO
};

const char* state_name(NodeState state);

// A bus driver's answer to IRP_MN_QUERY_STOP_DEVICE when the device's
// resource requirements have changed: Windows 2000 filters them again
// before it sends the stop.
inline constexpr NTSTATUS kStatusResourceRequirementsChanged = 0x00000119;

// How a PDO answers the IRPs that reach it: at once, or by returning
// STATUS_PENDING and completing them from a DPC, so that the pending paths
// of the drivers above are exercised.
enum class PdoAnswers { Immediate, Pended };

// Called after a WRITE_CONFIG with the offset and the bytes the register
// holds afterwards (read-only bits unchanged).
using ConfigWriteHook =
    std::function<void(std::uint32_t offset, std::span<const std::uint8_t> bytes)>;

// Serves IRP_MJ_INTERNAL_DEVICE_CONTROL on a device's PDO (a bus's own
// requests, such as USB request blocks): it owns the IRP, completing it or
// returning STATUS_PENDING.
using InternalControlHandler = std::function<NTSTATUS(PDEVICE_OBJECT pdo, PIRP irp)>;

struct DeviceNode;

class PnpManager {
  public:
    PnpManager(kernel::Kernel& kernel, io::IoManager& io, const machine_desc::Machine& machine);
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // The plug-and-play manager of this host thread, or null.
    static PnpManager* current_or_null();

    // Adds and starts every Enumerated device that has a loaded driver, in
    // file order.
    void start_devices();

    // ---- operations on one device (by machine file id, ASCII case ignored)
    // AddDevice when no driver is attached, then START. From Enumerated or
    // Removed (a present device is started anew).
    NTSTATUS start(std::string_view id);
    // QUERY_STOP; a refusal sends CANCEL_STOP and leaves it Started. On
    // Windows 2000 a bus answer of kStatusResourceRequirementsChanged is
    // followed by QUERY_RESOURCE_REQUIREMENTS and then by
    // FILTER_RESOURCE_REQUIREMENTS with what the bus answered; a failure of
    // either is a refusal.
    NTSTATUS query_stop(std::string_view id);
    NTSTATUS cancel_stop(std::string_view id);
    // STOP from StopPending; from Started the query comes first.
    NTSTATUS stop(std::string_view id);
    // START again with the same resources, from Stopped; the requirements
    // are not filtered between the stop and the start.
    NTSTATUS restart(std::string_view id);
    // QUERY_REMOVE; a refusal sends CANCEL_REMOVE and leaves it as it was.
    NTSTATUS query_remove(std::string_view id);
    NTSTATUS cancel_remove(std::string_view id);
    // REMOVE from RemovePending; from Started or Stopped the query comes
    // first. From Added (never started) REMOVE goes without a query.
    NTSTATUS remove(std::string_view id);
    // Windows 2000: SURPRISE_REMOVAL, then REMOVE once the last handle
    // opened on a device of the stack is closed (at once when none is open;
    // until then the node stays SurpriseRemoved). Windows 98 sends no
    // SURPRISE_REMOVAL: the stack gets REMOVE at once, handles or not.
    NTSTATUS surprise_removal(std::string_view id);
    // The device leaves the machine: surprise removal of its stack, then the
    // PDO goes (after the REMOVE, when that waits for handles).
    NTSTATUS unplug(std::string_view id);
    // The device comes back: a new PDO, AddDevice and START.
    NTSTATUS replug(std::string_view id);
    // Removes every stack that has a function driver (query, then remove),
    // so that the drivers can be unloaded.
    void remove_all();
    // The system shuts down: IRP_MJ_SHUTDOWN to each device registered for
    // it, in the order they registered, each waited for on a system thread.
    void send_shutdown();

    // ---- what tests and the device listing see
    std::optional<NodeState> state(std::string_view id) const;
    // Why a device is not started, or "".
    std::string problem(std::string_view id) const;
    PDEVICE_OBJECT pdo(std::string_view id) const;
    // The machine file id of the device a PDO stands for, or "".
    std::string device_id(PDEVICE_OBJECT pdo) const;
    const ResourceList* raw_resources(std::string_view id) const;
    const ResourceList* translated_resources(std::string_view id) const;
    // The capabilities as the stack reported them after the last start.
    std::optional<DEVICE_CAPABILITIES> capabilities(std::string_view id) const;
    // How many objects the stack reported for BusRelations after the last start.
    std::optional<ULONG> bus_relation_count(std::string_view id) const;
    // Windows 2000: what the stack answered to IRP_MN_QUERY_PNP_DEVICE_STATE
    // after the last start; none when nobody answered.
    std::optional<PNP_DEVICE_STATE> pnp_device_state(std::string_view id) const;
    // The enumeration key, e.g. "\Registry\Machine\System\...\Enum\PCI\...\0&48".
    std::string enum_key(std::string_view id) const;
    // One line per device in file order:
    //   <id> <bus> <hardware id> driver=<service|-> state=<state>[ (<problem>)]
    //   resources=<list|none>
    std::string describe() const;
    // Ids of the devices whose stacks are started, in file order.
    std::vector<std::string> started_devices() const;

    // ---- bus behaviour
    // The capabilities the device's PDO answers (per-bus defaults, see
    // bus_driver.cpp); the machine file may override them.
    void set_bus_capabilities(std::string_view id, const DEVICE_CAPABILITIES& capabilities);
    void set_pdo_answers(std::string_view id, PdoAnswers answers);
    // The PDO fails every device IRP_MN_SET_POWER with `status` and keeps its
    // power state, as a device that does not come back from a low state;
    // STATUS_SUCCESS ends that.
    void set_device_power_failure(std::string_view id, NTSTATUS status);
    // How many device IRP_MN_SET_POWER the PDO failed so: a test sees that a
    // request reached the bus without the driver's own account of it.
    std::uint32_t device_power_refusals(std::string_view id) const;
    // The PDO answers the next QUERY_STOP with
    // kStatusResourceRequirementsChanged, as a bus whose device now needs
    // other resources.
    void set_requirements_changed(std::string_view id);
    // PCI functions only; false for another device.
    bool set_config_write_hook(std::string_view id, ConfigWriteHook hook);
    const std::array<std::uint8_t, 256>* config_space(std::string_view id) const;
    // The PDO hands its internal device control requests to `handler`; without
    // one it completes them with STATUS_INVALID_DEVICE_REQUEST. False for an
    // unknown device.
    bool set_internal_control_handler(std::string_view id, InternalControlHandler handler);

    // ---- internals for the bus drivers, the power manager and the registry calls
    DeviceNode* node_of_pdo(PDEVICE_OBJECT device) const;
    DeviceNode* find(std::string_view id) const;
    const machine_desc::Machine& machine() const { return machine_; }
    kernel::Kernel& kernel() { return kernel_; }
    io::IoManager& io() { return io_; }
    // Runs `body` on a system thread (or at once when already on one) with
    // the module scope given, running the machine until it returns.
    void run_in_thread(const char* module, const std::string& what, std::function<void()> body);
    // Sends an IRP to the top of the stack above `pdo` and waits for it on
    // the current system thread. `setup` fills the first stack location;
    // the IRP starts out with STATUS_NOT_SUPPORTED and `information`.
    IO_STATUS_BLOCK send_and_wait(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                                  const std::function<void(IO_STACK_LOCATION&)>& setup,
                                  ULONG_PTR information = 0);
    // The same to one device of a stack rather than to its top.
    IO_STATUS_BLOCK call_and_wait(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                                  const std::function<void(IO_STACK_LOCATION&)>& setup,
                                  ULONG_PTR information = 0);

  private:
    void create_pdo(DeviceNode& node);
    void delete_pdo(DeviceNode& node);
    void write_enum_key(DeviceNode& node);
    std::optional<std::vector<std::uint8_t>> property(PDEVICE_OBJECT device,
                                                      DEVICE_REGISTRY_PROPERTY property) const;
    bool add_device(DeviceNode& node);
    // START, after FILTER_RESOURCE_REQUIREMENTS on Windows 2000 when
    // `filter`; on success the queries that follow a start.
    NTSTATUS start_node(DeviceNode& node, bool filter = true);
    NTSTATUS filter_requirements(DeviceNode& node, PIO_RESOURCE_REQUIREMENTS_LIST list);
    NTSTATUS requery_requirements(DeviceNode& node);
    // `information`, when given, is what the IRP starts out with and gets
    // what it ended with.
    NTSTATUS send_pnp(DeviceNode& node, UCHAR minor,
                      const std::function<void(IO_STACK_LOCATION&)>& setup = {},
                      ULONG_PTR* information = nullptr);
    NTSTATUS remove_stack(DeviceNode& node);
    void after_remove(DeviceNode& node, const std::vector<PDEVICE_OBJECT>& above);
    NTSTATUS surprise_remove_node(DeviceNode& node, bool unplugging);
    void unplugged(DeviceNode& node);
    void on_file_closed();
    NTSTATUS query_stop_node(DeviceNode& node);
    NTSTATUS query_remove_node(DeviceNode& node);

    kernel::Kernel& kernel_;
    io::IoManager& io_;
    const machine_desc::Machine& machine_;
    std::vector<std::unique_ptr<DeviceNode>> nodes_;
    std::uint32_t next_pdo_number_ = 1;
};

} // namespace orva::pnp
