/*
 * Builds a node and a PDO for each device of the machine description and takes its driver stack
 * through adding, starting, stopping, removal and unplugging. Calls that change a device's state
 * find the node by id, check its present state, send the IRPs and record the outcome. The IRPs
 * travel through send_pnp, which runs them in a kernel thread and waits for completion. Two hooks
 * on the I/O manager share the nodes: one answers property queries, the other finishes removals
 * that waited for open handles. A host thread can have one manager at a time.
 */
#include "orva/pnp/pnp_manager.h"

#include "device_node.h"
#include "orva/pnp/power_manager.h"

#include <orva/registry/machine_registry.hpp>
#include <orva/registry/text.hpp>
#include <orva/registry/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace orva::pnp {

namespace {

// Lets code that holds no manager, such as IoOpenDeviceRegistryKey, reach the running one. It is
// null before construction and after destruction.
thread_local PnpManager* g_pnp = nullptr;

// Module names outlive the drivers: pool blocks and DPCs keep pointers to them.
const char* intern(const std::string& name) {
    // A std::set never moves its elements, so the returned pointers stay valid as names are added.
    // The same name gives the same pointer again.
    static std::set<std::string> names;
    return names.insert(name).first->c_str();
}

std::string upper(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Device ids are compared without regard to case, so "com1" finds "COM1".
bool same_id(std::string_view a, std::string_view b) {
    return upper(a) == upper(b);
}

// Used for devices whose first id has no backslash and so names no enumerator.
const char* default_enumerator(machine_desc::Bus bus) {
    switch (bus) {
    case machine_desc::Bus::Root:
        return "ROOT";
    case machine_desc::Bus::Isa:
        return "ISAPNP";
    case machine_desc::Bus::Pci:
        return "PCI";
    case machine_desc::Bus::Usb:
        return "USB";
    case machine_desc::Bus::Serial:
        return "SERENUM";
    }
    return "ROOT";
}

// The names go into thread names and problem texts; a minor code without a case here reads as
// plain "PNP".
const char* minor_name(UCHAR minor) {
    switch (minor) {
    case IRP_MN_START_DEVICE:
        return "START_DEVICE";
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return "QUERY_REMOVE_DEVICE";
    case IRP_MN_REMOVE_DEVICE:
        return "REMOVE_DEVICE";
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return "CANCEL_REMOVE_DEVICE";
    case IRP_MN_STOP_DEVICE:
        return "STOP_DEVICE";
    case IRP_MN_QUERY_STOP_DEVICE:
        return "QUERY_STOP_DEVICE";
    case IRP_MN_CANCEL_STOP_DEVICE:
        return "CANCEL_STOP_DEVICE";
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        return "QUERY_DEVICE_RELATIONS";
    case IRP_MN_QUERY_CAPABILITIES:
        return "QUERY_CAPABILITIES";
    case IRP_MN_SURPRISE_REMOVAL:
        return "SURPRISE_REMOVAL";
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
        return "QUERY_RESOURCE_REQUIREMENTS";
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
        return "FILTER_RESOURCE_REQUIREMENTS";
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        return "QUERY_PNP_DEVICE_STATE";
    default:
        return "PNP";
    }
}

std::vector<std::uint8_t> utf16z(std::string_view text) {
    return registry::encode_string(io::to_utf16(text));
}

std::vector<std::uint8_t> multi_sz(const std::vector<std::string>& strings) {
    std::vector<std::uint8_t> out;
    for (const std::string& s : strings) {
        const auto one = utf16z(s);
        out.insert(out.end(), one.begin(), one.end());
    }
    // One more UTF-16 NUL, two zero bytes, ends the list. An empty list is these two bytes alone.
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<std::uint8_t> ulong_bytes(ULONG value) {
    return registry::encode_dword(value);
}

std::string describe_resources(const ResourceList& list) {
    if (list.count() == 0) {
        return "none";
    }
    std::string out;
    for (std::size_t i = 0; i < list.count(); ++i) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list.descriptor(i);
        if (!out.empty()) {
            out += ',';
        }
        switch (d.Type) {
        case CmResourceTypePort:
            // The end is inclusive: a start of 0x300 with length 8 prints as io:0x300-0x307.
            out += fmt::format("io:{:#x}-{:#x}", d.u.Port.Start.QuadPart,
                               d.u.Port.Start.QuadPart + d.u.Port.Length - 1);
            break;
        case CmResourceTypeMemory:
            out += fmt::format("mem:{:#x}-{:#x}", d.u.Memory.Start.QuadPart,
                               d.u.Memory.Start.QuadPart + d.u.Memory.Length - 1);
            break;
        case CmResourceTypeInterrupt:
            out += fmt::format("irq:{}/{}{}", d.u.Interrupt.Level,
                               (d.Flags & CM_RESOURCE_INTERRUPT_LATCHED) != 0 ? "latched" : "level",
                               d.ShareDisposition == CmResourceShareShared ? "/shared" : "");
            break;
        case CmResourceTypeDma:
            out += fmt::format("dma:{}", d.u.Dma.Channel);
            break;
        default:
            out += "?";
            break;
        }
    }
    return out;
}

// True from a successful AddDevice until REMOVE_DEVICE has been handled. A surprise-removed stack
// still counts, as its remove is yet to come.
bool has_function_driver(NodeState state) {
    switch (state) {
    case NodeState::Added:
    case NodeState::Started:
    case NodeState::StopPending:
    case NodeState::Stopped:
    case NodeState::RemovePending:
    case NodeState::SurpriseRemoved:
        return true;
    default:
        return false;
    }
}

} // namespace

const char* state_name(NodeState state) {
    switch (state) {
    case NodeState::Enumerated:
        return "enumerated";
    case NodeState::Added:
        return "added";
    case NodeState::Started:
        return "started";
    case NodeState::StopPending:
        return "stop-pending";
    case NodeState::Stopped:
        return "stopped";
    case NodeState::RemovePending:
        return "remove-pending";
    case NodeState::SurpriseRemoved:
        return "surprise-removed";
    case NodeState::Removed:
        return "removed";
    case NodeState::Unplugged:
        return "unplugged";
    }
    return "?";
}

// ------------------------------------------------------------------ construction

PnpManager::PnpManager(kernel::Kernel& kernel, io::IoManager& io,
                       const machine_desc::Machine& machine)
    : kernel_(kernel), io_(io), machine_(machine) {
    // Thrown before g_pnp is touched, so the manager already running stays registered.
    if (g_pnp != nullptr) {
        throw std::logic_error("a plug-and-play manager already runs on this host thread");
    }
    g_pnp = this;
    for (machine_desc::Bus bus :
         {machine_desc::Bus::Root, machine_desc::Bus::Isa, machine_desc::Bus::Pci,
          machine_desc::Bus::Usb, machine_desc::Bus::Serial}) {
        // The bus drivers must be there before the PDOs, since create_pdo makes each PDO a device
        // of its bus driver. One that is already loaded is kept.
        if (io_.driver(bus::driver_name(bus)) == nullptr) {
            const NTSTATUS status = io_.load_driver(bus::driver_name(bus), bus::entry(bus));
            if (!NT_SUCCESS(status)) {
                kernel_.bug_check(
                    kernel::DRIVER_VERIFIER_DETECTED_VIOLATION,
                    fmt::format("the {} bus driver cannot be loaded", bus::driver_name(bus)),
                    static_cast<ULONG>(status));
            }
        }
    }
    const bool windows98 = machine_.windows == machine_desc::WindowsVersion::Windows98;
    const std::string enum_root = windows98
                                      ? "\\Registry\\Machine\\Enum"
                                      : "\\Registry\\Machine\\System\\CurrentControlSet\\Enum";
    // Counts the devices with the same enumerator and key, to number those that have neither a PCI
    // nor a USB position.
    std::map<std::string, unsigned> counts;
    for (const machine_desc::Device& device : machine_.devices) {
        auto node = std::make_unique<DeviceNode>();
        node->device = &device;
        node->bus_module = intern(bus::driver_name(device.bus));
        // The first hardware id names the key; a device without hardware ids falls back on its own
        // id.
        const std::string& first = device.hardware_ids.empty() ? device.id : device.hardware_ids[0];
        // Split at the first backslash: "PCI\VEN_1397&DEV_2BD0" gives the enumerator "PCI" and the
        // key "VEN_1397&DEV_2BD0".
        const std::size_t slash = first.find('\\');
        if (slash == std::string::npos) {
            node->enumerator = default_enumerator(device.bus);
            node->device_key = first;
        } else {
            node->enumerator = upper(first.substr(0, slash));
            node->device_key = first.substr(slash + 1);
        }
        // A backslash left in the key would add a level to the registry path, so "A\B" becomes
        // "A#B".
        std::replace(node->device_key.begin(), node->device_key.end(), '\\', '#');
        if (const machine_desc::PciFunction* pci = device.pci()) {
            // Slot and function share one byte, the function in the low three bits. Slot 9,
            // function 0 on bus 0 gives 9 << 3 = 0x48 and the instance "0&48".
            node->instance = fmt::format("{}&{:02X}", pci->bus, (pci->slot << 3) | pci->function);
        } else if (const machine_desc::UsbAttachment* usb = device.usb()) {
            node->instance = fmt::format("0&{}", usb->port);
        } else {
            // Counted in upper case, because registry key names ignore case and two spellings
            // would otherwise get the same path. The first device gets "0000", the next "0001".
            unsigned& count = counts[upper(node->enumerator + "\\" + node->device_key)];
            node->instance = fmt::format("{:04}", count++);
        }
        node->enum_key = fmt::format("{}\\{}\\{}\\{}", enum_root, node->enumerator,
                                     node->device_key, node->instance);
        node->bus_capabilities = bus::default_capabilities(device);
        // Both lists are built once and stay with the node, so every start and restart hands out
        // the same resources.
        node->raw = build_resources(device, Translation::Raw);
        node->translated = build_resources(device, Translation::Translated);
        if (!device.driver) {
            node->problem = "no driver";
        }
        write_enum_key(*node);
        create_pdo(*node);
        // The PDO extension already points at this node. Moving the unique_ptr leaves the node's
        // address as it was, so that pointer stays good.
        nodes_.push_back(std::move(node));
    }
    io_.set_device_property_hook(
        [this](PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY which) -> io::DevicePropertyAnswer {
            // Tells the two failures apart: a device that is no PDO of this manager is an invalid
            // request, while a known PDO without the property gives a missing name.
            if (node_of_pdo(device) == nullptr) {
                return NTSTATUS{STATUS_INVALID_DEVICE_REQUEST};
            }
            auto value = property(device, which);
            if (!value) {
                return NTSTATUS{STATUS_OBJECT_NAME_NOT_FOUND};
            }
            return std::move(*value);
        });
    io_.set_file_closed_hook([this](PDEVICE_OBJECT) { on_file_closed(); });
}

// Sends no IRPs. Stacks that are to see their removal must go through remove_all before this.
PnpManager::~PnpManager() {
    // The hooks capture this manager, so they are cleared before any node or PDO goes.
    io_.set_device_property_hook({});
    io_.set_file_closed_hook({});
    for (auto& node : nodes_) {
        // An unplugged node has no PDO left to delete.
        if (node->pdo != nullptr) {
            delete_pdo(*node);
        }
    }
    g_pnp = nullptr;
}

PnpManager* PnpManager::current_or_null() {
    return g_pnp;
}

void PnpManager::create_pdo(DeviceNode& node) {
    // Covers the whole function, because init_node at the end must run under the bus driver's
    // module too.
    kernel::ModuleScope scope(kernel_, node.bus_module);
    // The number goes up with each PDO made, so a replugged device comes back under a new object
    // name.
    std::u16string name = io::to_utf16(fmt::format("\\Device\\{:08X}", next_pdo_number_++));
    UNICODE_STRING text{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(name.size() * sizeof(WCHAR)), name.data()};
    PDEVICE_OBJECT pdo = nullptr;
    const NTSTATUS status =
        io_.create_device(io_.driver(node.bus_module), sizeof(PdoExtension), &text,
                          FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, &pdo);
    if (!NT_SUCCESS(status)) {
        kernel_.bug_check(kernel::DRIVER_VERIFIER_DETECTED_VIOLATION,
                          fmt::format("the PDO of {} cannot be created", node.device->id),
                          static_cast<ULONG>(status));
    }
    auto* extension = static_cast<PdoExtension*>(pdo->DeviceExtension);
    extension->magic = PdoExtension::kMagic;
    // The way back from a PDO to its node for the bus drivers; the magic value marks the extension
    // as one of ours.
    extension->node = &node;
    // A driver's own DriverEntry has the I/O manager clear this flag for it. A device created at
    // another time must have it cleared by its creator before others attach.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    node.pdo = pdo;
    node.pdo_name = io::to_utf8(text);
    node.pdo_power = PowerDeviceD0;
    if (const machine_desc::PciFunction* pci = node.device->pci()) {
        // Builds the configuration space afresh from the machine description, so a replug loses
        // what drivers wrote earlier.
        node.config.emplace(*pci);
    }
    bus::init_node(node);
}

// The queued DPC, the attached device and the power manager's records refer to the PDO, so they
// are dealt with before the object is deleted.
void PnpManager::delete_pdo(DeviceNode& node) {
    PDEVICE_OBJECT pdo = node.pdo;
    // Taken out of the queue first, or it could run for a PDO that no longer exists.
    KeRemoveQueueDpc(&node.answer_dpc);
    if (pdo->AttachedDevice != nullptr) {
        // The function driver kept its device after REMOVE_DEVICE.
        pdo->AttachedDevice->AttachedTo = nullptr;
        pdo->AttachedDevice = nullptr;
    }
    if (PowerManager* power = PowerManager::current_or_null()) {
        // A later device may get the same address and must not inherit these records.
        power->forget_device(pdo);
    }
    kernel::ModuleScope scope(kernel_, node.bus_module);
    io_.delete_device(pdo);
    // From here node_of_pdo no longer finds the node, and the destructor leaves it alone.
    node.pdo = nullptr;
}

void PnpManager::write_enum_key(DeviceNode& node) {
    registry::Store* store = registry::MachineRegistry::current_or_null();
    // Without a registry the devices still get their PDOs; just the stored values are missing.
    if (store == nullptr) {
        return;
    }
    auto key = store->create_key(io::to_utf16(node.enum_key),
                                 registry::CreateOptions{.parents = registry::Parents::Create});
    if (!key) {
        // The failure is noted on the node and does not stop the construction.
        node.problem = fmt::format("the enumeration key cannot be created: {}",
                                   registry::describe(key.status()));
        return;
    }
    auto set = [&](std::u16string_view name, registry::ValueType type,
                   const std::vector<std::uint8_t>& data) {
        (void)store->set_value(key->id, name, type, data);
    };
    set(u"HardwareID", registry::ValueType::MultiSz, multi_sz(node.device->hardware_ids));
    // An empty list writes no value at all, in line with property, which reports absent compatible
    // ids as missing.
    if (!node.device->compatible_ids.empty()) {
        set(u"CompatibleIDs", registry::ValueType::MultiSz, multi_sz(node.device->compatible_ids));
    }
    if (node.device->driver) {
        set(u"Service", registry::ValueType::Sz, utf16z(*node.device->driver));
    }
}

// ------------------------------------------------------------------ lookups

DeviceNode* PnpManager::find(std::string_view id) const {
    // Should two devices share an id, the first in the machine description is the one found.
    for (const auto& node : nodes_) {
        if (same_id(node->device->id, id)) {
            return node.get();
        }
    }
    return nullptr;
}

DeviceNode* PnpManager::node_of_pdo(PDEVICE_OBJECT device) const {
    // An unplugged node has a null pdo, so without this check a null argument would match it.
    if (device == nullptr) {
        return nullptr;
    }
    for (const auto& node : nodes_) {
        // Matches the PDO alone; devices attached above it are not searched.
        if (node->pdo == device) {
            return node.get();
        }
    }
    return nullptr;
}

std::string PnpManager::device_id(PDEVICE_OBJECT pdo) const {
    const DeviceNode* node = node_of_pdo(pdo);
    return node == nullptr ? std::string() : node->device->id;
}

std::optional<NodeState> PnpManager::state(std::string_view id) const {
    const DeviceNode* node = find(id);
    return node == nullptr ? std::nullopt : std::optional(node->state);
}

std::string PnpManager::problem(std::string_view id) const {
    const DeviceNode* node = find(id);
    return node == nullptr ? std::string() : node->problem;
}

PDEVICE_OBJECT PnpManager::pdo(std::string_view id) const {
    const DeviceNode* node = find(id);
    return node == nullptr ? nullptr : node->pdo;
}

const ResourceList* PnpManager::raw_resources(std::string_view id) const {
    const DeviceNode* node = find(id);
    // Points into the node, which stays in the list even when its device is unplugged.
    return node == nullptr ? nullptr : &node->raw;
}

const ResourceList* PnpManager::translated_resources(std::string_view id) const {
    const DeviceNode* node = find(id);
    return node == nullptr ? nullptr : &node->translated;
}

std::optional<DEVICE_CAPABILITIES> PnpManager::capabilities(std::string_view id) const {
    const DeviceNode* node = find(id);
    // Empty for an unknown id, before a start, after a failed query and once the stack has been
    // removed.
    return node == nullptr ? std::nullopt : node->reported_capabilities;
}

std::optional<ULONG> PnpManager::bus_relation_count(std::string_view id) const {
    const DeviceNode* node = find(id);
    // Empty means that the query failed or was not sent; zero means that the stack answered with
    // no children.
    return node == nullptr ? std::nullopt : node->bus_relations;
}

std::optional<PNP_DEVICE_STATE> PnpManager::pnp_device_state(std::string_view id) const {
    const DeviceNode* node = find(id);
    return node != nullptr ? node->pnp_device_state : std::nullopt;
}

std::string PnpManager::enum_key(std::string_view id) const {
    const DeviceNode* node = find(id);
    return node == nullptr ? std::string() : node->enum_key;
}

std::vector<std::string> PnpManager::started_devices() const {
    std::vector<std::string> out;
    for (const auto& node : nodes_) {
        if (node->state == NodeState::Started) {
            out.push_back(node->device->id);
        }
    }
    return out;
}

// Gives one line per node in the order of the machine description, with "-" for a missing hardware
// id or driver and the problem in parentheses.
std::string PnpManager::describe() const {
    std::string out;
    for (const auto& node : nodes_) {
        const machine_desc::Device& device = *node->device;
        out += fmt::format("{} {} {} driver={} state={}", device.id,
                           machine_desc::bus_name(device.bus),
                           device.hardware_ids.empty() ? "-" : device.hardware_ids[0],
                           device.driver ? *device.driver : "-", state_name(node->state));
        if (!node->problem.empty()) {
            out += fmt::format(" ({})", node->problem);
        }
        out += fmt::format(" resources={}\n", describe_resources(node->raw));
    }
    return out;
}

void PnpManager::set_bus_capabilities(std::string_view id, const DEVICE_CAPABILITIES& caps) {
    // This setter and the ones after it that return nothing ignore an unknown id without a report.
    if (DeviceNode* node = find(id)) {
        node->bus_capabilities = caps;
    }
}

void PnpManager::set_pdo_answers(std::string_view id, PdoAnswers answers) {
    if (DeviceNode* node = find(id)) {
        node->answers = answers;
    }
}

void PnpManager::set_device_power_failure(std::string_view id, NTSTATUS status) {
    if (DeviceNode* node = find(id)) {
        node->device_power_failure = status;
    }
}

void PnpManager::set_requirements_changed(std::string_view id) {
    if (DeviceNode* node = find(id)) {
        node->requirements_changed = true;
    }
}

std::uint32_t PnpManager::device_power_refusals(std::string_view id) const {
    const DeviceNode* node = find(id);
    return node != nullptr ? node->device_power_refusals : 0;
}

bool PnpManager::set_config_write_hook(std::string_view id, ConfigWriteHook hook) {
    DeviceNode* node = find(id);
    // Only PCI functions have a configuration space whose writes could be hooked, so other devices
    // are refused.
    if (node == nullptr || node->device->pci() == nullptr) {
        return false;
    }
    node->config_hook = std::move(hook);
    return true;
}

bool PnpManager::set_internal_control_handler(std::string_view id, InternalControlHandler handler) {
    DeviceNode* node = find(id);
    if (node == nullptr) {
        return false;
    }
    node->internal_control = std::move(handler);
    return true;
}

const std::array<std::uint8_t, 256>* PnpManager::config_space(std::string_view id) const {
    const DeviceNode* node = find(id);
    // The image can still be read after an unplug, as delete_pdo does not clear it; a replug
    // builds a new one.
    return node == nullptr || !node->config ? nullptr : &node->config->image();
}

// ------------------------------------------------------------------ properties

std::optional<std::vector<std::uint8_t>>
PnpManager::property(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY which) const {
    const DeviceNode* node = node_of_pdo(device);
    if (node == nullptr) {
        return std::nullopt;
    }
    const machine_desc::Device& dev = *node->device;
    // A string value of the enumeration key, as stored (UTF-16 with its NUL).
    auto registry_string = [&](std::u16string_view name) -> std::optional<std::vector<uint8_t>> {
        // Read from the store on each query, so values written after enumeration are seen.
        registry::Store* store = registry::MachineRegistry::current_or_null();
        if (store == nullptr) {
            return std::nullopt;
        }
        auto key = store->open_key(io::to_utf16(node->enum_key));
        if (!key) {
            return std::nullopt;
        }
        auto value = store->query_value(*key, name);
        // A value of another type, such as a DWORD, is treated as if it were not there, since
        // callers expect text.
        if (!value || (value->type != registry::ValueType::Sz &&
                       value->type != registry::ValueType::ExpandSz)) {
            return std::nullopt;
        }
        return value->data;
    };
    switch (which) {
    case DevicePropertyDeviceDescription:
        return registry_string(u"DeviceDesc");
    case DevicePropertyHardwareID:
        return multi_sz(dev.hardware_ids);
    case DevicePropertyCompatibleIDs:
        if (dev.compatible_ids.empty()) {
            return std::nullopt;
        }
        return multi_sz(dev.compatible_ids);
    case DevicePropertyDriverKeyName:
        return registry_string(u"Driver");
    case DevicePropertyManufacturer:
        return registry_string(u"Mfg");
    case DevicePropertyFriendlyName:
        return registry_string(u"FriendlyName");
    case DevicePropertyLocationInformation: {
        // The registry value wins over the machine description's text, and the bus position is the
        // last resort.
        if (auto seeded = registry_string(u"LocationInformation")) {
            return seeded;
        }
        if (dev.location) {
            return utf16z(*dev.location);
        }
        if (const machine_desc::PciFunction* pci = dev.pci()) {
            return utf16z(fmt::format("PCI bus {}, device {}, function {}", pci->bus, pci->slot,
                                      pci->function));
        }
        if (const machine_desc::UsbAttachment* usb = dev.usb()) {
            // Port 3 reads as "Port_#0003.Hub_#0001".
            return utf16z(fmt::format("Port_#{:04}.Hub_#0001", usb->port));
        }
        if (const machine_desc::SerialAttachment* serial = dev.serial()) {
            return utf16z(serial->port_name());
        }
        // Reached by a device with no stored text, no location and none of the three attachments.
        return std::nullopt;
    }
    case DevicePropertyPhysicalDeviceObjectName:
        return utf16z(node->pdo_name);
    case DevicePropertyBusNumber:
        if (const machine_desc::PciFunction* pci = dev.pci()) {
            return ulong_bytes(pci->bus);
        }
        if (dev.bus == machine_desc::Bus::Isa) {
            // ISA devices are reported on bus 0, as they carry no bus number of their own.
            return ulong_bytes(0);
        }
        return std::nullopt;
    case DevicePropertyLegacyBusType:
        if (dev.bus == machine_desc::Bus::Pci) {
            return ulong_bytes(PCIBus);
        }
        if (dev.bus == machine_desc::Bus::Isa) {
            return ulong_bytes(PNPISABus);
        }
        return std::nullopt;
    case DevicePropertyAddress:
        if (const machine_desc::PciFunction* pci = dev.pci()) {
            // The slot goes in the high word and the function in the low one: slot 9, function 0
            // gives 0x00090000.
            return ulong_bytes((static_cast<ULONG>(pci->slot) << 16) | pci->function);
        }
        if (const machine_desc::UsbAttachment* usb = dev.usb()) {
            return ulong_bytes(usb->port);
        }
        return std::nullopt;
    case DevicePropertyEnumeratorName:
        return utf16z(node->enumerator);
    case DevicePropertyUINumber:
        // All ones marks an unknown number, which is reported as a missing property and not as a
        // value.
        if (node->bus_capabilities.UINumber != 0xFFFFFFFF) {
            return ulong_bytes(node->bus_capabilities.UINumber);
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// ------------------------------------------------------------------ sending IRPs

void PnpManager::run_in_thread(const char* module, const std::string& what,
                               std::function<void()> body) {
    // The scope holds for a direct call of body in the caller's thread.
    kernel::ModuleScope scope(kernel_, module);
    // A caller already in a kernel thread can wait there, so body runs at once and no nested
    // kernel loop is started.
    if (kernel_.in_thread()) {
        body();
        return;
    }
    // Set as the last act of body's thread, to tell a finished body from one that is stuck. The
    // lambda refers to locals of this function, which stays in run_until_idle meanwhile.
    bool done = false;
    kernel_.create_thread(what, 8, [&] {
        body();
        done = true;
        kernel_.stop();
    });
    kernel_.run_until_idle();
    // The kernel has run out of work while body still waits, for instance for an IRP that a driver
    // never completed. The report adds what the power manager is waiting for, if anything.
    if (!done) {
        const PowerManager* power = PowerManager::current_or_null();
        kernel_.bug_check(
            io::kIoVerifierViolation,
            fmt::format("{} never finished{}{}", what,
                        power != nullptr && !power->describe_waiting().empty() ? ": " : "",
                        power != nullptr ? power->describe_waiting() : ""));
    }
}

IO_STATUS_BLOCK PnpManager::send_and_wait(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                                          const std::function<void(IO_STACK_LOCATION&)>& setup,
                                          ULONG_PTR information) {
    // The IRP enters at the top of the stack. In REMOVE_DEVICE the driver there deletes its
    // device, and the reference keeps the object valid until the IRP is back.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    const IO_STATUS_BLOCK iosb = call_and_wait(top, major, minor, setup, information);
    ObDereferenceObject(top);
    return iosb;
}

// Sends to exactly the device given, so send_shutdown can use it without going to the top of the
// stack. The thread must be able to block.
IO_STATUS_BLOCK PnpManager::call_and_wait(PDEVICE_OBJECT top, UCHAR major, UCHAR minor,
                                          const std::function<void(IO_STACK_LOCATION&)>& setup,
                                          ULONG_PTR information) {
    IO_STATUS_BLOCK iosb{};
    // What the caller sees if no IRP can be built; otherwise completion overwrites it.
    iosb.Status = STATUS_INSUFFICIENT_RESOURCES;
    // The event and the status block live on this stack frame, so the function must not return
    // before the IRP has completed.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    io::IoManager::Request request;
    request.major = major;
    request.event = &done;
    request.iosb = &iosb;
    request.mode = KernelMode;
    PIRP irp = io_.build_request(top, nullptr, request);
    if (irp == nullptr) {
        return iosb;
    }
    // Plug-and-play and power IRPs start out unanswered.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // Some requests carry input here: the filter IRP passes its requirements list this way.
    irp->IoStatus.Information = information;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = minor;
    // Runs after the minor code is set and before the IRP is sent; requests without parameters
    // pass an empty function.
    if (setup) {
        setup(*stack);
    }
    // Power IRPs have to go through PoCallDriver, by the rules of the Windows versions handled
    // here.
    if (major == IRP_MJ_POWER) {
        PoCallDriver(top, irp);
    } else {
        IoCallDriver(top, irp);
    }
    // Completion sets the event whatever the dispatch routine returned.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return iosb;
}

NTSTATUS PnpManager::send_pnp(DeviceNode& node, UCHAR minor,
                              const std::function<void(IO_STACK_LOCATION&)>& setup,
                              ULONG_PTR* information) {
    IO_STATUS_BLOCK iosb{};
    // The pointer serves both ways: its value goes into the IRP and is replaced by what the IRP
    // brings back. Null means that the caller needs neither.
    const ULONG_PTR information_in = information != nullptr ? *information : 0;
    run_in_thread(nullptr, fmt::format("PnP {} {}", minor_name(minor), node.device->id), [&] {
        iosb = send_and_wait(node.pdo, IRP_MJ_PNP, minor, setup, information_in);
    });
    if (information != nullptr) {
        *information = iosb.Information;
    }
    return iosb.Status;
}

// ------------------------------------------------------------------ binding and starting

bool PnpManager::add_device(DeviceNode& node) {
    // Each early return below leaves the node's state alone and puts the reason in problem, so
    // start can be tried again.
    const machine_desc::Device& device = *node.device;
    if (!device.driver) {
        node.problem = "no driver";
        return false;
    }
    PDRIVER_OBJECT driver = io_.driver(*device.driver);
    if (driver == nullptr) {
        node.problem = fmt::format("driver {} not loaded", *device.driver);
        return false;
    }
    // A driver without this routine cannot take part in plug and play, so it fails here before a
    // thread is made.
    if (driver->DriverExtension->AddDevice == nullptr) {
        node.problem = fmt::format("driver {} has no AddDevice routine", *device.driver);
        return false;
    }
    std::string module = io::to_utf8(driver->DriverName);
    if (module.starts_with("\\Driver\\")) {
        // The prefix "\Driver\" has 8 characters, so "\Driver\Foo" becomes "Foo".
        module = module.substr(8);
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The interned name outlives this function; the local string would not, and pool blocks keep
    // the pointer.
    run_in_thread(intern(module), "AddDevice " + device.id,
                  [&] { status = driver->DriverExtension->AddDevice(driver, node.pdo); });
    if (!NT_SUCCESS(status)) {
        node.problem = fmt::format("AddDevice failed with {:#010x}", static_cast<ULONG>(status));
        return false;
    }
    // Drops the text of an earlier failed attempt.
    node.problem.clear();
    node.state = NodeState::Added;
    return true;
}

// Windows 2000 lets the stack see and change what the device needs before
// it starts: the requirements go down the stack in `list` (the manager's; a
// driver that replaces the list frees the one it got), and the list that
// comes back is freed here. Before a start they are the machine file's
// resources, each as a fixed range; the resources the start carries stay
// those of the machine file.
NTSTATUS PnpManager::filter_requirements(DeviceNode& node, PIO_RESOURCE_REQUIREMENTS_LIST list) {
    // The list goes down both as a parameter and in Information; a filter that replaces it returns
    // the new one in Information.
    ULONG_PTR information = reinterpret_cast<ULONG_PTR>(list);
    const NTSTATUS status = send_pnp(
        node, IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
        [&](IO_STACK_LOCATION& stack) {
            stack.Parameters.FilterResourceRequirements.IoResourceRequirementList = list;
        },
        &information);
    // After a success the list to free is the one that came back, which may be another or none.
    // After a failure it is still the one sent down.
    PVOID left = NT_SUCCESS(status) ? reinterpret_cast<PVOID>(information) : list;
    if (left != nullptr) {
        kernel::ModuleScope scope(kernel_, nullptr);
        ExFreePool(left);
    }
    // This is the status the IRP started with, so it means that no driver took an interest. That
    // is no refusal, and the start goes on.
    return status == STATUS_NOT_SUPPORTED ? STATUS_SUCCESS : status;
}

// A rebalance asks the stack what the device needs now (its bus answers;
// the list is the manager's once it comes back) and lets the stack filter
// that answer. A failed query is a refusal; as on Windows, what a failed
// IRP's Information holds is not looked at.
NTSTATUS PnpManager::requery_requirements(DeviceNode& node) {
    // The bus driver supplies the list, so nothing goes in.
    ULONG_PTR information = 0;
    const NTSTATUS status = send_pnp(node, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, {}, &information);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A successful query without a list passes null on; the filter IRP is still sent, and there is
    // nothing to free unless a driver adds a list.
    return filter_requirements(node, reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(information));
}

NTSTATUS PnpManager::start_node(DeviceNode& node, bool filter) {
    // Expects a node whose stack is built, either just added or stopped. The node ends up Started
    // or, after a failure, Removed.
    const bool windows2000 = machine_.windows == machine_desc::WindowsVersion::Windows2000;
    // Remembers which IRP was sent last, so that the problem text names the one that failed.
    UCHAR step = IRP_MN_FILTER_RESOURCE_REQUIREMENTS;
    NTSTATUS status = STATUS_SUCCESS;
    if (windows2000 && filter) {
        PIO_RESOURCE_REQUIREMENTS_LIST list = nullptr;
        {
            // The list is allocated under the same scope in which filter_requirements later frees
            // it.
            kernel::ModuleScope scope(kernel_, nullptr);
            list = build_requirements(node.raw);
        }
        status = filter_requirements(node, list);
    }
    // On Windows 98 and on a restart no filter ran, so the status is still success and the start
    // follows directly.
    if (NT_SUCCESS(status)) {
        step = IRP_MN_START_DEVICE;
        status = send_pnp(node, IRP_MN_START_DEVICE, [&](IO_STACK_LOCATION& stack) {
            // Both pointers refer to lists owned by the node; drivers may read them during the IRP
            // and copy what they need.
            stack.Parameters.StartDevice.AllocatedResources = node.raw.get();
            stack.Parameters.StartDevice.AllocatedResourcesTranslated = node.translated.get();
        });
    }
    if (!NT_SUCCESS(status)) {
        // Windows removes a stack that could not be started.
        send_pnp(node, IRP_MN_REMOVE_DEVICE);
        // The PDO survives, so start accepts the node again and begins with a new AddDevice.
        node.state = NodeState::Removed;
        node.problem =
            fmt::format("{} failed with {:#010x}", minor_name(step), static_cast<ULONG>(status));
        return status;
    }
    node.state = NodeState::Started;
    node.problem.clear();

    // The sender must set size and version, and must mark address and UI number as unknown with
    // all ones, so that a bus with no answer leaves them so.
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    const NTSTATUS caps_status =
        send_pnp(node, IRP_MN_QUERY_CAPABILITIES, [&](IO_STACK_LOCATION& stack) {
            stack.Parameters.DeviceCapabilities.Capabilities = &caps;
        });
    // From here on the device counts as started, and a failed query just leaves its answer empty.
    node.reported_capabilities = NT_SUCCESS(caps_status) ? std::optional(caps) : std::nullopt;

    // Cleared first, so a restart does not show the state of an earlier start.
    node.pnp_device_state = std::nullopt;
    if (windows2000) {
        ULONG_PTR device_state = 0;
        if (NT_SUCCESS(send_pnp(node, IRP_MN_QUERY_PNP_DEVICE_STATE, {}, &device_state))) {
            node.pnp_device_state = static_cast<PNP_DEVICE_STATE>(device_state);
        }
    }

    ULONG_PTR information = 0;
    const NTSTATUS relations_status = send_pnp(
        node, IRP_MN_QUERY_DEVICE_RELATIONS,
        [](IO_STACK_LOCATION& stack) { stack.Parameters.QueryDeviceRelations.Type = BusRelations; },
        &information);
    node.bus_relations = std::nullopt;
    if (NT_SUCCESS(relations_status)) {
        auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
        // A success without a list counts as zero children, unlike a failed query, which leaves
        // the count empty.
        node.bus_relations = relations == nullptr ? 0 : relations->Count;
        if (relations != nullptr) {
            // The platform enumerates no child devices of function drivers:
            // the reported objects are released at once.
            for (ULONG i = 0; i < relations->Count; ++i) {
                // Each object in the list came with a reference that the receiver has to drop
                // before it frees the list.
                ObDereferenceObject(relations->Objects[i]);
            }
            ExFreePool(relations);
        }
    }
    return STATUS_SUCCESS;
}

void PnpManager::start_devices() {
    for (auto& node : nodes_) {
        // Nodes without a driver stay Enumerated. A device that fails keeps its reason in problem,
        // and the loop goes on to the next.
        if (node->state == NodeState::Enumerated && node->device->driver) {
            if (add_device(*node)) {
                start_node(*node);
            }
        }
    }
}

NTSTATUS PnpManager::start(std::string_view id) {
    DeviceNode* node = find(id);
    if (node == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // A removed node still has its PDO and may be given a new stack; an unplugged one has none and
    // needs replug.
    if (node->state != NodeState::Enumerated && node->state != NodeState::Removed) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!add_device(*node)) {
        // The caller gets a general status; the exact reason is in problem.
        return STATUS_UNSUCCESSFUL;
    }
    return start_node(*node);
}

NTSTATUS PnpManager::query_stop_node(DeviceNode& node) {
    NTSTATUS status = send_pnp(node, IRP_MN_QUERY_STOP_DEVICE);
    // A rebalance on Windows 2000 takes what the device needs now before the
    // stop; the restart carries no filter of its own.
    if (status == kStatusResourceRequirementsChanged &&
        machine_.windows == machine_desc::WindowsVersion::Windows2000) {
        // The new answer replaces the status, so a failure here refuses the stop just as a
        // driver's own refusal would.
        status = requery_requirements(node);
    }
    if (NT_SUCCESS(status)) {
        node.state = NodeState::StopPending;
    } else {
        // Drivers that had already agreed to the query may have paused, and the cancel lets them
        // go on. The state is still Started.
        send_pnp(node, IRP_MN_CANCEL_STOP_DEVICE);
    }
    return status;
}

NTSTATUS PnpManager::query_stop(std::string_view id) {
    DeviceNode* node = find(id);
    if (node == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (node->state != NodeState::Started) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return query_stop_node(*node);
}

NTSTATUS PnpManager::cancel_stop(std::string_view id) {
    DeviceNode* node = find(id);
    if (node == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (node->state != NodeState::StopPending) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Set before the IRP and kept whatever it returns, as a cancel is not something drivers may
    // refuse.
    node->state = NodeState::Started;
    return send_pnp(*node, IRP_MN_CANCEL_STOP_DEVICE);
}

NTSTATUS PnpManager::stop(std::string_view id) {
    DeviceNode* node = find(id);
    if (node == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // A started device is queried first. One in StopPending has already agreed and goes straight
    // to the stop.
    if (node->state == NodeState::Started) {
        const NTSTATUS status = query_stop_node(*node);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // Also catches the states in which the block above did nothing, such as Added or Removed.
    if (node->state != NodeState::StopPending) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A stop cannot be refused: the resources are gone whatever the answer.
    node->state = NodeState::Stopped;
    return send_pnp(*node, IRP_MN_STOP_DEVICE);
}

NTSTATUS PnpManager::restart(std::string_view id) {
    DeviceNode* node = find(id);
    if (node == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (node->state != NodeState::Stopped) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // No filter this time, because query_stop_node has already asked for changed needs. A failed
    // restart removes the stack, as a failed start does.
    return start_node(*node, false);
}

NTSTATUS PnpManager::query_remove_node(DeviceNode& node) {
    const NTSTATUS status = send_pnp(node, IRP_MN_QUERY_REMOVE_DEVICE);
    if (NT_SUCCESS(status)) {
        // Kept because both a started and a stopped device can be queried; cancel_remove has to go
        // back to the right one.
        node.state_before_query = node.state;
        node.state = NodeState::RemovePending;
    } else {
        // The drivers that agreed before the refusal are told to carry on; the node's state has
        // not changed.
        send_pnp(node, IRP_MN_CANCEL_REMOVE_DEVICE);
    }
    return status;
}

NTSTATUS PnpManager::query_remove(std::string_view id) {
    DeviceNode* node = find(id);
    if (node == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (node->state != NodeState::Started && node->state != NodeState::Stopped) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return query_remove_node(*node);
}

NTSTATUS PnpManager::cancel_remove(std::string_view id) {
    DeviceNode* node = find(id);
    if (node == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (node->state != NodeState::RemovePending) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A device that was stopped before the query is stopped again after the cancel, not started.
    node->state = node->state_before_query;
    return send_pnp(*node, IRP_MN_CANCEL_REMOVE_DEVICE);
}

namespace {

std::vector<PDEVICE_OBJECT> devices_above(PDEVICE_OBJECT pdo) {
    std::vector<PDEVICE_OBJECT> above;
    // Runs from the device next to the PDO up to the top; the PDO itself is not in the result.
    for (PDEVICE_OBJECT d = pdo->AttachedDevice; d != nullptr; d = d->AttachedDevice) {
        above.push_back(d);
    }
    return above;
}

} // namespace

NTSTATUS PnpManager::remove_stack(DeviceNode& node) {
    // Cleared before the IRP, so that a file closed while it runs does not make on_file_closed
    // send a second remove.
    node.remove_when_closed = false;
    // Must be taken before the IRP, since the drivers detach and delete these devices while they
    // handle it.
    const std::vector<PDEVICE_OBJECT> above = devices_above(node.pdo);
    const NTSTATUS status = send_pnp(node, IRP_MN_REMOVE_DEVICE);
    after_remove(node, above);
    return status;
}

void PnpManager::after_remove(DeviceNode& node, const std::vector<PDEVICE_OBJECT>& above) {
    // The drivers have deleted their devices: what the power manager
    // recorded for them must not pass to devices created later at the same
    // addresses.
    if (PowerManager* power = PowerManager::current_or_null()) {
        // These pointers may refer to deleted devices by now, so they must not be dereferenced
        // here.
        for (PDEVICE_OBJECT d : above) {
            power->forget_device(d);
        }
    }
    node.state = NodeState::Removed;
    node.reported_capabilities.reset();
    // A well-behaved driver has detached by now. The leftover link is noted here and cut later by
    // delete_pdo.
    if (node.pdo->AttachedDevice != nullptr) {
        node.problem = "the function driver kept its device after REMOVE_DEVICE";
    }
}

NTSTATUS PnpManager::surprise_remove_node(DeviceNode& node, bool unplugging) {
    // A stack that was never started, and every stack on Windows 98, gets
    // only the remove.
    if (node.state == NodeState::Added ||
        machine_.windows == machine_desc::WindowsVersion::Windows98) {
        return remove_stack(node);
    }
    // An unplug can follow a surprise removal that still waits for handles; the stack is not told
    // twice.
    if (node.state != NodeState::SurpriseRemoved) {
        send_pnp(node, IRP_MN_SURPRISE_REMOVAL);
        node.state = NodeState::SurpriseRemoved;
    }
    // A handle may be open on any device of the stack, so the PDO is counted with those above it.
    std::vector<PDEVICE_OBJECT> stack = devices_above(node.pdo);
    stack.push_back(node.pdo);
    if (io_.open_files_on(stack) > 0) {
        node.remove_when_closed = true;
        // A request to unplug is kept once made; a later call without it does not take it back.
        node.unplug_after_remove = node.unplug_after_remove || unplugging;
        // Success here may mean that the remove is still to come, so callers look at
        // remove_when_closed.
        return STATUS_SUCCESS;
    }
    return remove_stack(node);
}

void PnpManager::unplugged(DeviceNode& node) {
    node.unplug_after_remove = false;
    // The node stays in the list without a PDO, which is what replug starts from.
    delete_pdo(node);
    node.state = NodeState::Unplugged;
    node.problem.clear();
}

// A file has gone: a stack that waits for its last handle gets its
// IRP_MN_REMOVE_DEVICE now, from a system thread of its own, as the close
// may have completed at DISPATCH_LEVEL.
void PnpManager::on_file_closed() {
    for (auto& entry : nodes_) {
        DeviceNode* node = entry.get();
        if (!node->remove_when_closed) {
            continue;
        }
        // The hook does not use which device was closed, so each waiting stack is checked again
        // for handles still open.
        std::vector<PDEVICE_OBJECT> stack = devices_above(node->pdo);
        stack.push_back(node->pdo);
        if (io_.open_files_on(stack) > 0) {
            continue;
        }
        // Cleared before the thread exists, so that another close cannot start a second one for
        // the same node.
        node->remove_when_closed = false;
        kernel_.create_thread(
            fmt::format("PnP REMOVE_DEVICE {}", node->device->id), 8, [this, node] {
                kernel::ModuleScope scope(kernel_, nullptr);
                // Taken inside the thread, so the list is that of the stack as the IRP finds it.
                const std::vector<PDEVICE_OBJECT> above = devices_above(node->pdo);
                // This is already a kernel thread, so the wait can happen here without
                // run_in_thread.
                send_and_wait(node->pdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, {});
                after_remove(*node, above);
                // An unplug that found open handles is completed now, after the function driver is
                // done with the PDO.
                if (node->unplug_after_remove) {
                    unplugged(*node);
                }
            });
    }
}

NTSTATUS PnpManager::remove(std::string_view id) {
    DeviceNode* node = find(id);
    if (node == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // The drivers may refuse a running or stopped device. The refusal is passed on and the node
    // keeps its state.
    if (node->state == NodeState::Started || node->state == NodeState::Stopped) {
        const NTSTATUS status = query_remove_node(*node);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // An added device that was never started needs no query. Other states have no stack to remove
    // or wait for their own remove.
    if (node->state != NodeState::RemovePending && node->state != NodeState::Added) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return remove_stack(*node);
}

NTSTATUS PnpManager::surprise_removal(std::string_view id) {
    DeviceNode* node = find(id);
    if (node == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // Refuses nodes without a stack and those already told of the removal.
    if (!has_function_driver(node->state) || node->state == NodeState::SurpriseRemoved) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return surprise_remove_node(*node, false);
}

NTSTATUS PnpManager::unplug(std::string_view id) {
    DeviceNode* node = find(id);
    if (node == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (node->state == NodeState::Unplugged) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // A node in the Removed state matches neither branch: its stack has had its remove, and just
    // the PDO is left to delete.
    if (has_function_driver(node->state)) {
        status = surprise_remove_node(*node, true);
        if (node->remove_when_closed) {
            return status; // the PDO goes after the REMOVE
        }
    } else if (node->state == NodeState::Enumerated) {
        // The bus driver's PDO alone gets the remove.
        status = send_pnp(*node, IRP_MN_REMOVE_DEVICE);
    }
    // Done even if the remove returned an error, since the device is gone in any case; the status
    // still reaches the caller.
    unplugged(*node);
    return status;
}

NTSTATUS PnpManager::replug(std::string_view id) {
    DeviceNode* node = find(id);
    if (node == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (node->state != NodeState::Unplugged) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    create_pdo(*node);
    // The PDO is new and nothing is attached to it, so the device starts over as if just found.
    node->state = NodeState::Enumerated;
    if (!node->device->driver) {
        node->problem = "no driver";
        // Coming back without a driver is no failure; the device stays Enumerated.
        return STATUS_SUCCESS;
    }
    if (!add_device(*node)) {
        return STATUS_UNSUCCESSFUL;
    }
    return start_node(*node);
}

void PnpManager::send_shutdown() {
    // A copy, because handlers may change the registered list while the loop runs.
    const std::vector<PDEVICE_OBJECT> registered = io_.shutdown_devices();
    for (PDEVICE_OBJECT device : registered) {
        // A handler before may have deleted a device of its driver.
        if (std::find(io_.shutdown_devices().begin(), io_.shutdown_devices().end(), device) ==
            io_.shutdown_devices().end()) {
            continue;
        }
        // Goes to the registered device itself and not to the top of its stack. The status is
        // ignored, as shutdown goes on regardless.
        run_in_thread(nullptr, "Shutdown", [&] { call_and_wait(device, IRP_MJ_SHUTDOWN, 0, {}); });
    }
}

void PnpManager::remove_all() {
    // Takes the nodes in the reverse of the order in which start_devices brought them up.
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
        DeviceNode& node = **it;
        // Brings the node back to Started, because remove does not accept a pending stop.
        if (node.state == NodeState::StopPending) {
            cancel_stop(node.device->id);
        }
        // In the branch after this one the state is checked again after a failed remove:
        // REMOVE_DEVICE itself may have returned the error, and then the node is already Removed.
        if (node.state == NodeState::SurpriseRemoved) {
            // Teardown does not wait for handles.
            remove_stack(node);
            // Finishes an unplug that had been waiting for the last handle.
            if (node.unplug_after_remove) {
                unplugged(node);
            }
        } else if (has_function_driver(node.state) && !NT_SUCCESS(remove(node.device->id)) &&
                   has_function_driver(node.state)) {
            // The driver refused the query (a call is up): the machine goes
            // away all the same, as if the device were pulled out, so that
            // its driver can unload.
            surprise_remove_node(node, false);
            // Handles are still open, so the remove was put off; teardown sends it at once.
            if (node.remove_when_closed) {
                remove_stack(node);
            }
        }
    }
}

} // namespace orva::pnp
