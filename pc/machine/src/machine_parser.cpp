/*
 * Turns the JSON text of a machine file into a checked Machine. parse_machine builds the document,
 * and one MachineParser walks it from the root down, passing along Nodes that pair a JSON value
 * with its pointer so that an error can name its place. While devices are read, the parser records
 * the ids, address ranges, IRQs, DMA channels and bus positions they take, and refuses a device
 * that wants something it cannot share. Checks that need the whole device list come after it: PCI
 * slots, then events and the driver hold. Code after a failed check counts on reader_.fail not
 * returning.
 */
#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "json_document.h"
#include "orva/pc/machine.h"
#include "registry_encoding.h"
#include "system_time.h"
#include "value_reader.h"

namespace orva::pc {

namespace {

using detail::array_elements;
using detail::Case;
using detail::Choice;
using detail::format_number;
using detail::Json;
using detail::Node;
using detail::ObjectFields;
using detail::quote;
using detail::Radix;
using detail::Range;
using detail::read_bool;
using detail::read_choice;
using detail::read_string;
using detail::read_text;
using detail::read_unsigned;
using detail::Reader;

// The three ends are exclusive: a range fits when base + length is at most the end. I/O base
// 0xfff8 with length 8 sums to 0x10000 and fits, its last port being 0xffff; length 9 is refused.
constexpr std::uint64_t kIoSpaceEnd = 0x10000;
constexpr std::uint64_t kIsaMemoryEnd = 0x100'0000;      // 24 address lines
constexpr std::uint64_t kMemorySpaceEnd = 0x1'0000'0000; // 32-bit physical addresses
constexpr std::size_t kMaxDeviceIdLength = 64;
constexpr std::size_t kMaxHardwareIdLength = 200; // MAX_DEVICE_ID_LEN
constexpr std::size_t kMaxServiceNameLength = 256;
constexpr std::size_t kMaxPciBars = 6;
constexpr std::uint8_t kDmaCascadeChannel = 4;

// The size is written out by hand and has to match the list: a larger one would still compile and
// leave empty names at the end, a smaller one would not compile. The same goes for kDeviceFields.
constexpr std::array<std::string_view, 13> kMachineFields = {
    "comment", "name",   "windows", "seed", "clock",  "registry",   "devices",
    "network", "phones", "bridge",  "ras",  "events", "driver_hold"};
// Timed events and a held driver fall within a day of virtual time.
constexpr std::uint64_t kMaxEventTimeMs = 24ull * 60 * 60 * 1000;
// The text fields of the RAS records are as long as theirs.
constexpr std::size_t kMaxRasEntryLength = 256;
constexpr std::size_t kMaxRasDeviceNameLength = 128;
constexpr std::size_t kMaxRasDeviceTypeLength = 16;

constexpr std::array<std::string_view, 14> kDeviceFields = {
    "comment",   "id",       "bus",   "hardware_ids", "compatible_ids",
    "driver",    "location", "model", "line",         "registry",
    "resources", "pci",      "usb",   "serial"};

// Who holds a resource, for the message when another device wants it too.
struct Owner {
    // Copies of the id and of the JSON pointer, so a claim stays usable after the Device it came
    // from has been moved into the machine's list.
    std::string device_id;
    std::string pointer;

    std::string text() const { return "device " + quote(device_id) + " (" + pointer + ")"; }
};

// Both ends are inclusive, so callers pass base + length - 1: base 0x3f8 with length 8 ends at
// 0x3ff. A length of 0 would put the end before the start, which the callers rule out first.
std::string range_text(std::uint64_t first, std::uint64_t last) {
    return format_number(first, Radix::Hex) + "-" + format_number(last, Radix::Hex);
}

// Address ranges held by devices, kept disjoint: a range that overlaps one
// already held is refused, so checking the neighbours of its start suffices.
class RangeClaims {
  public:
    struct Claim {
        std::uint64_t first;
        std::uint64_t last;
        Owner owner;
    };

    // Returns the held claim that overlaps first..last, or null after recording the new one. Both
    // bounds are inclusive and first must not exceed last. On a conflict nothing is added, and the
    // returned pointer leads into the map, so it is meant for an error message right away.
    const Claim* conflict_or_add(std::uint64_t first, std::uint64_t last, Owner owner) {
        // Finds the nearest claim that starts after first. With 0x3f8-0x3ff held, a request for
        // 0x3f0-0x3f8 meets it here, since 0x3f8 <= 0x3f8. Claims further up start later still, so
        // if this one begins past last, they do too.
        auto next = claims_.upper_bound(first);
        if (next != claims_.end() && next->second.first <= last) {
            return &next->second;
        }
        // The nearest claim that starts at or before first overlaps if it reaches first: with
        // 0x3f8-0x3ff held, a request for 0x3fc-0x403 stops here, as 0x3ff >= 0x3fc. Claims below
        // it end before it starts. An equal start is caught here too, so the emplace below does
        // not meet a taken key.
        if (next != claims_.begin()) {
            const auto previous = std::prev(next);
            if (previous->second.last >= first) {
                return &previous->second;
            }
        }
        claims_.emplace(first, Claim{first, last, std::move(owner)});
        return nullptr;
    }

  private:
    // Keyed by the first address of each claim. Because the claims are disjoint, their last
    // addresses ascend in the same order.
    std::map<std::uint64_t, Claim> claims_;
};

// What claim_irq compares. A root or ISA device states shared and mode itself or takes the
// defaults; a PCI function's claim is made as shared and level.
struct IrqClaim {
    Owner owner;
    bool shared;
    InterruptMode mode;
};

const char* mode_name(InterruptMode mode) {
    return mode == InterruptMode::Latched ? "latched" : "level";
}

// Writes bus and slot as two hex digits each and the function as one digit: bus 0, slot 13,
// function 0 gives "00:0d.0". A function above 7 drops the last part, which check_pci_slots uses
// by passing 8 to name a whole slot. Bus and slot must not exceed 255, because their high digits
// index kHex directly.
std::string pci_address_text(unsigned bus, unsigned slot, unsigned function) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text += kHex[bus >> 4];
    text += kHex[bus & 0xf];
    text += ':';
    text += kHex[slot >> 4];
    text += kHex[slot & 0xf];
    if (function <= 7) {
        text += '.';
        text += static_cast<char>('0' + function);
    }
    return text;
}

// Subtracting 1 flips the lowest set bit and the bits below it, so the AND gives zero if just one
// bit was set: 0x10 & 0x0f is 0, but 0x18 & 0x17 is 0x10. Zero needs its own test because its AND
// is zero as well.
bool is_power_of_two(std::uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Keeps the claims of the devices read so far, so one parser serves one machine file: a second
// parse would find the ids and resources of the first still held. The methods marked const record
// no claims.
class MachineParser {
  public:
    explicit MachineParser(const Reader& reader) : reader_(reader) {}

    // Reads the sections in this fixed order, not in the order of the file, so of several mistakes
    // the one met first here is reported. Only name and windows are required; a missing section
    // leaves the member's default. devices has to come before events and driver_hold, which look
    // up ids and driver names in machine.devices.
    Machine parse(const Node& root) {
        const ObjectFields fields(reader_, root, kMachineFields);
        Machine machine;
        machine.file = reader_.file();
        // Read for its check alone: the value is dropped and does not reach the Machine. The other
        // sections that accept a comment treat it the same way.
        if (const auto comment = fields.optional("comment")) {
            read_string(reader_, *comment);
        }
        machine.name = read_text(reader_, fields.required("name"));
        machine.windows = read_choice<WindowsVersion>(
            reader_, fields.required("windows"), "Windows version",
            {{"98", WindowsVersion::Windows98}, {"2000", WindowsVersion::Windows2000}});
        if (const auto seed = fields.optional("seed")) {
            machine.seed = read_unsigned(reader_, *seed, {0, UINT64_MAX, Radix::Decimal});
        }
        if (const auto clock = fields.optional("clock")) {
            machine.clock = read_clock(*clock);
        }
        if (const auto registry = fields.optional("registry")) {
            machine.registry = detail::read_registry(reader_, *registry);
        }
        if (const auto devices = fields.optional("devices")) {
            for (const Node& element : array_elements(reader_, *devices)) {
                machine.devices.push_back(read_device(element));
            }
            // Runs once the list is complete, because function 0 may be listed after the other
            // functions of its slot. It also keeps pointers into the vector, which a later
            // push_back could invalidate.
            check_pci_slots(machine.devices);
        }
        if (const auto network = fields.optional("network")) {
            machine.network = raw_object(*network);
        }
        if (const auto phones = fields.optional("phones")) {
            machine.phones = raw_object(*phones);
        }
        if (const auto bridge = fields.optional("bridge")) {
            const ObjectFields bridge_fields(reader_, *bridge, {"admin_secret_file"});
            const Node file = bridge_fields.required("admin_secret_file");
            // Refusing the colon together with both slashes keeps out drive prefixes as well:
            // "c:secret" fails even though it has no slash. The two dot names need their own test,
            // as they contain none of these characters.
            const std::string name = read_text(reader_, file);
            // The secret stays in the run directory: a file name, no path.
            if (name.empty() || name == "." || name == ".." ||
                name.find_first_of("/\\:") != std::string::npos) {
                reader_.fail(file, "the administrator's secret file is a file name in the run "
                                   "directory, without a directory: " +
                                       quote(name));
            }
            machine.bridge = Bridge{name};
        }
        if (const auto ras = fields.optional("ras")) {
            machine.ras = read_ras(*ras);
        }
        if (const auto events = fields.optional("events")) {
            machine.events = read_events(*events, machine);
        }
        if (const auto hold = fields.optional("driver_hold")) {
            machine.driver_hold = read_driver_hold(*hold, machine);
        }
        return machine;
    }

  private:
    // "events": [{"at_ms", "action": "unplug" or "replug", "device"}], in
    // time order. A device is unplugged only while it is plugged in and
    // replugged only after it was unplugged.
    std::vector<PnpEvent> read_events(const Node& node, const Machine& machine) const {
        std::vector<PnpEvent> events;
        // operator[] inserts false for a new key, so a device counts as plugged in until its first
        // unplug. Lower-case keys make "Modem" and "modem" share one state, in line with ids being
        // unique regardless of case.
        std::map<std::string, bool> unplugged; // by device id in lower case
        for (const Node& element : array_elements(reader_, node)) {
            const ObjectFields fields(reader_, element, {"comment", "at_ms", "action", "device"});
            if (const auto comment = fields.optional("comment")) {
                read_string(reader_, *comment);
            }
            PnpEvent event;
            const Node at = fields.required("at_ms");
            event.at_ms = read_unsigned(reader_, at, {0, kMaxEventTimeMs, Radix::Decimal});
            // Equal times pass and keep the order of the file: 500 after 500 is accepted, 400
            // after 500 is refused. Comparing with the last event suffices because the list so far
            // is already in order.
            if (!events.empty() && event.at_ms < events.back().at_ms) {
                reader_.fail(at, "earlier than the event before it (" +
                                     std::to_string(events.back().at_ms) + " ms)");
            }
            event.action = read_choice<PnpAction>(
                reader_, fields.required("action"), "event action",
                {{"unplug", PnpAction::Unplug}, {"replug", PnpAction::Replug}});
            const Node device = fields.required("device");
            event.device = read_string(reader_, device);
            if (machine.find_device(event.device) == nullptr) {
                reader_.fail(device, "no device of the machine has the id " + quote(event.device));
            }
            bool& gone = unplugged[detail::ascii_lower(event.device)];
            const bool unplug = event.action == PnpAction::Unplug;
            // One comparison covers both mistakes: an unplug while gone is true and a replug while
            // gone is false each make the two flags equal. The sequence unplug, replug, unplug
            // gives the pairs true/false, false/true, true/false and passes. gone is a reference
            // into the map, so assigning it below sets the state the next event sees.
            if (unplug == gone) {
                reader_.fail(
                    device, "device " + quote(event.device) +
                                (unplug ? " is already unplugged then" : " is not unplugged then"));
            }
            gone = unplug;
            events.push_back(std::move(event));
        }
        return events;
    }

    // "driver_hold": {"driver", "until_ms"}: the driver of some device.
    DriverHold read_driver_hold(const Node& node, const Machine& machine) const {
        const ObjectFields fields(reader_, node, {"comment", "driver", "until_ms"});
        if (const auto comment = fields.optional("comment")) {
            read_string(reader_, *comment);
        }
        DriverHold hold;
        const Node driver = fields.required("driver");
        hold.driver = read_string(reader_, driver);
        // A device may have no driver, so that is tested before the dereference. The names are
        // compared without regard to ASCII case, but hold.driver keeps the spelling used in this
        // section.
        const bool named =
            std::any_of(machine.devices.begin(), machine.devices.end(), [&](const Device& device) {
                return device.driver && equal_ignoring_ascii_case(*device.driver, hold.driver);
            });
        if (!named) {
            reader_.fail(driver, "no device of the machine names the driver " + quote(hold.driver));
        }
        // The range starts at 1, so a hold that ends at time 0 is refused; the upper limit is the
        // one events have.
        hold.until_ms = read_unsigned(reader_, fields.required("until_ms"),
                                      {1, kMaxEventTimeMs, Radix::Decimal});
        return hold;
    }

    // "ras": {"devices": [{"name", "type"}], "connections": [{"entry",
    // "device", "type", "state": "connected" or "disconnected"}]}.
    Ras read_ras(const Node& node) const {
        // Both lists are optional and read independently: the device and type of a connection are
        // not looked up among the devices. Entries keep the order of the file.
        const ObjectFields fields(reader_, node, {"comment", "devices", "connections"});
        if (const auto comment = fields.optional("comment")) {
            read_string(reader_, *comment);
        }
        Ras ras;
        if (const auto devices = fields.optional("devices")) {
            for (const Node& element : array_elements(reader_, *devices)) {
                const ObjectFields device(reader_, element, {"name", "type"});
                ras.devices.push_back({ras_text(device.required("name"), kMaxRasDeviceNameLength),
                                       ras_text(device.required("type"), kMaxRasDeviceTypeLength)});
            }
        }
        if (const auto connections = fields.optional("connections")) {
            for (const Node& element : array_elements(reader_, *connections)) {
                const ObjectFields connection(reader_, element,
                                              {"entry", "device", "type", "state"});
                RasConnection c;
                c.entry = ras_text(connection.required("entry"), kMaxRasEntryLength);
                c.device_name = ras_text(connection.required("device"), kMaxRasDeviceNameLength);
                c.device_type = ras_text(connection.required("type"), kMaxRasDeviceTypeLength);
                // Without a state, connected keeps the default that RasConnection gives it.
                if (const auto state = connection.optional("state")) {
                    c.connected = read_choice<bool>(reader_, *state, "connection state",
                                                    {{"connected", true}, {"disconnected", false}});
                }
                ras.connections.push_back(std::move(c));
            }
        }
        return ras;
    }

    // The limit is inclusive: with kMaxRasDeviceTypeLength a type of 16 characters passes and one
    // of 17 is refused. The checks of read_text come before the length check.
    std::string ras_text(const Node& node, std::size_t limit) const {
        std::string text = read_text(reader_, node);
        if (text.size() > limit) {
            reader_.fail(node, "longer than " + std::to_string(limit) + " characters");
        }
        return text;
    }

    // Takes a copy of the section, because node.value points into the document that parse_machine
    // destroys when it returns. The pointer is kept with it, so code that interprets the section
    // later can still name the place. Beyond expect_object nothing in the section is checked here.
    RawSection raw_object(const Node& node) const {
        detail::expect_object(reader_, node);
        return RawSection{nlohmann::json(*node.value), node.pointer};
    }

    Clock read_clock(const Node& node) const {
        const ObjectFields fields(reader_, node, {"mode", "boot_time"});
        Clock clock;
        if (const auto mode = fields.optional("mode")) {
            clock.mode =
                read_choice<ClockMode>(reader_, *mode, "clock mode",
                                       {{"fast", ClockMode::Fast}, {"paced", ClockMode::Paced}});
        }
        if (const auto boot_time = fields.optional("boot_time")) {
            const std::string text = read_string(reader_, *boot_time);
            // The result holds either a text that says what is wrong or the parsed number. The
            // text is ruled out first, so the std::get below finds the number.
            auto parsed = detail::parse_utc_date_time(text);
            if (const auto* why = std::get_if<std::string>(&parsed)) {
                reader_.fail(*boot_time, "bad date-time " + quote(text) + ": " + *why);
            }
            clock.boot_time = std::get<std::uint64_t>(parsed);
        }
        return clock;
    }

    // --- devices --------------------------------------------------------------

    Device read_device(const Node& node) {
        // Reads the fields common to all buses first and the section of the device's own bus last.
        // The id has to be read before that section, because the claims made there name it as
        // their owner, and the bus decides which section may be present at all.
        const ObjectFields fields(reader_, node, kDeviceFields);
        Device device;
        // check_pci_slots works on finished devices, without their nodes, and builds the place for
        // its error from this pointer.
        device.pointer = node.pointer;
        if (const auto comment = fields.optional("comment")) {
            read_string(reader_, *comment);
        }
        device.id = read_device_id(fields.required("id"));
        device.bus = read_choice<Bus>(reader_, fields.required("bus"), "bus",
                                      {{"root", Bus::Root},
                                       {"isa", Bus::Isa},
                                       {"pci", Bus::Pci},
                                       {"usb", Bus::Usb},
                                       {"serial", Bus::Serial}});
        check_bus_sections(fields, device.bus);

        device.hardware_ids = read_ids(fields.required("hardware_ids"), "hardware id");
        // read_ids accepts an empty array, so a device without any hardware id is caught here. An
        // empty compatible_ids list passes.
        if (device.hardware_ids.empty()) {
            reader_.fail(fields.required("hardware_ids"),
                         "a device needs at least one hardware id");
        }
        if (const auto compatible = fields.optional("compatible_ids")) {
            device.compatible_ids = read_ids(*compatible, "compatible id");
        }
        if (const auto driver = fields.optional("driver")) {
            device.driver = read_service_name(*driver);
        }
        if (const auto location = fields.optional("location")) {
            device.location = read_text(reader_, *location);
        }
        if (const auto model = fields.optional("model")) {
            device.model = read_model(*model);
        }
        if (const auto line = fields.optional("line")) {
            device.line = read_text(reader_, *line);
        }
        if (const auto registry = fields.optional("registry")) {
            device.registry = detail::read_registry(reader_, *registry);
        }

        // Root and ISA devices share the Resources form, and their section may be missing: the
        // attachment then holds a default Resources. The other buses require their section, since
        // it carries the address or port of the device. The type stored here also tells
        // check_pci_slots which devices are PCI functions.
        switch (device.bus) {
        case Bus::Root:
        case Bus::Isa: {
            Resources resources;
            if (const auto section = fields.optional("resources")) {
                resources = read_resources(*section, device.bus, device.id);
            }
            device.attachment = std::move(resources);
            break;
        }
        case Bus::Pci:
            device.attachment = read_pci(fields.required("pci"), device.id);
            break;
        case Bus::Usb:
            device.attachment = read_usb(fields.required("usb"), device.id);
            break;
        case Bus::Serial:
            device.attachment = read_serial(fields.required("serial"), device.id);
            break;
        }
        return device;
    }

    // Ids are unique regardless of ASCII case: after "Modem1", "modem1" is refused and the error
    // names the pointer of the earlier one. The map holds the lower-case form, while the returned
    // id keeps the spelling of the file.
    std::string read_device_id(const Node& node) {
        const std::string id = read_string(reader_, node);
        if (id.empty() || id.size() > kMaxDeviceIdLength) {
            reader_.fail(node, "a device id has 1 to " + std::to_string(kMaxDeviceIdLength) +
                                   " characters");
        }
        const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == '_';
        });
        if (!plain) {
            reader_.fail(node, "device id " + quote(id) +
                                   " may hold only letters, digits, '.', '-' and '_'");
        }
        // Looks up and inserts in one step. If the key is taken, emplace leaves the entry as it
        // was, so earlier->second is the pointer of the first device with this id.
        const auto [earlier, fresh] = device_ids_.emplace(detail::ascii_lower(id), node.pointer);
        if (!fresh) {
            reader_.fail(node, "device id " + quote(id) + " is already used at " + earlier->second);
        }
        return id;
    }

    // Each bus has its own section; one of another bus is a mistake.
    void check_bus_sections(const ObjectFields& fields, Bus bus) const {
        struct Section {
            std::string_view field;
            const char* buses;
            bool fits;
        };
        // Each row gives a section, the bus names for the message and whether this device may have
        // it. Presence alone is judged: an ISA device with a "pci" section fails before anything
        // inside it is read. A required section that is missing is not noticed here but by the
        // switch in read_device. A new bus section needs a row here.
        const Section sections[] = {
            {"resources", "root and isa", bus == Bus::Root || bus == Bus::Isa},
            {"pci", "pci", bus == Bus::Pci},
            {"usb", "usb", bus == Bus::Usb},
            {"serial", "serial", bus == Bus::Serial},
        };
        for (const Section& section : sections) {
            const auto node = fields.optional(section.field);
            if (node && !section.fits) {
                reader_.fail(*node, "field " + quote(section.field) + " is only for " +
                                        section.buses + " devices; this device is on the " +
                                        bus_name(bus) + " bus");
            }
        }
    }

    // Device ids as Windows accepts them: printable ASCII without spaces and
    // commas, at most MAX_DEVICE_ID_LEN characters.
    std::vector<std::string> read_ids(const Node& node, const std::string& what) const {
        // The order of the list is kept because Windows ranks ids by it, the most specific first.
        // Repeated ids are kept as well.
        std::vector<std::string> ids;
        for (const Node& element : array_elements(reader_, node)) {
            std::string id = read_string(reader_, element);
            if (id.empty() || id.size() > kMaxHardwareIdLength) {
                reader_.fail(element, "a " + what + " has 1 to " +
                                          std::to_string(kMaxHardwareIdLength) + " characters");
            }
            // Works whether char is signed or not: a byte of 0x80 or more is either negative or
            // above 0x7e, so non-ASCII text is refused in both cases.
            const bool printable = std::all_of(
                id.begin(), id.end(), [](char c) { return c > 0x20 && c < 0x7f && c != ','; });
            if (!printable) {
                reader_.fail(element, what + " " + quote(id) +
                                          " may hold only printable ASCII characters other than "
                                          "space and comma");
            }
            ids.push_back(std::move(id));
        }
        return ids;
    }

    std::string read_service_name(const Node& node) const {
        std::string name = read_string(reader_, node);
        if (name.empty() || name.size() > kMaxServiceNameLength) {
            reader_.fail(node, "a service name has 1 to " + std::to_string(kMaxServiceNameLength) +
                                   " characters");
        }
        // The lower bound includes 0x20 here, so spaces pass, and so do commas, unlike in
        // read_ids. A service name is also the name of a registry key, where a backslash would
        // separate two levels.
        const bool valid = std::all_of(name.begin(), name.end(), [](char c) {
            return c >= 0x20 && c < 0x7f && c != '/' && c != '\\';
        });
        if (!valid) {
            reader_.fail(node, "service name " + quote(name) +
                                   " may hold only printable ASCII characters other than '/' "
                                   "and '\\'");
        }
        return name;
    }

    // Splits the object into its type and the rest, which stays raw JSON: {"type": "x", "speed":
    // 3} gives the type "x" and the parameters {"speed": 3}. The type is looked up directly
    // instead of through ObjectFields with a list of names, because the parameter names are not
    // known here.
    DeviceModel read_model(const Node& node) const {
        detail::expect_object(reader_, node);
        const auto type = node.value->find("type");
        if (type == node.value->end()) {
            reader_.fail(node, "missing required field \"type\"");
        }
        DeviceModel model;
        model.type = read_text(reader_, Node{&*type, detail::pointer_member(node.pointer, "type")});
        // The erase needs a copy, since node.value points into the shared document. The pointer of
        // the whole model still suits the parameters, as removing one member leaves the names of
        // the others unchanged.
        Json parameters = *node.value;
        parameters.erase("type");
        model.parameters = RawSection{nlohmann::json(parameters), node.pointer};
        return model;
    }

    // --- root and ISA resources ----------------------------------------------------

    Resources read_resources(const Node& node, Bus bus, const std::string& device_id) {
        // Ranges and channels are claimed as they are read, so a device is checked against itself
        // as well: two overlapping port ranges in one device fail, with that same device named as
        // the holder.
        const ObjectFields fields(reader_, node, {"ports", "memory", "interrupt", "dma"});
        Resources resources;
        if (const auto ports = fields.optional("ports")) {
            for (const Node& element : array_elements(reader_, *ports)) {
                const ObjectFields range(reader_, element, {"base", "length"});
                const std::uint64_t base = read_unsigned(reader_, range.required("base"),
                                                         {0, kIoSpaceEnd - 1, Radix::Hex});
                const std::uint64_t length =
                    read_unsigned(reader_, range.required("length"), {1, kIoSpaceEnd, Radix::Hex});
                // The sum is at most 0xffff + 0x10000 in 64 bits and cannot wrap. Base 0xfff0 with
                // length 0x20 gives 0x10010 and is refused; the message then shows the range up to
                // 0x1000f.
                if (base + length > kIoSpaceEnd) {
                    reader_.fail(element, "I/O range " + range_text(base, base + length - 1) +
                                              " runs past 0xffff");
                }
                claim_io(base, length, Owner{device_id, element.pointer});
                // A length may be the full 0x10000, which needs 17 bits, so 16-bit fields would
                // turn it into 0.
                resources.ports.push_back(PortRange{static_cast<std::uint32_t>(base),
                                                    static_cast<std::uint32_t>(length)});
            }
        }
        if (const auto memory = fields.optional("memory")) {
            // The bus changes just the upper limit. ISA and root ranges still go into the same
            // memory_ claims, where they are also checked against the memory BARs of PCI
            // functions.
            const std::uint64_t end = bus == Bus::Isa ? kIsaMemoryEnd : kMemorySpaceEnd;
            for (const Node& element : array_elements(reader_, *memory)) {
                const ObjectFields range(reader_, element, {"base", "length"});
                const std::uint64_t base =
                    read_unsigned(reader_, range.required("base"), {0, end - 1, Radix::Hex});
                const std::uint64_t length =
                    read_unsigned(reader_, range.required("length"), {1, end, Radix::Hex});
                if (base + length > end) {
                    reader_.fail(element, "memory range " + range_text(base, base + length - 1) +
                                              " runs past " +
                                              (bus == Bus::Isa ? "the ISA bus's 16 MiB" : "4 GiB"));
                }
                claim_memory(base, length, Owner{device_id, element.pointer});
                resources.memory.push_back(MemoryRange{base, length});
            }
        }
        if (const auto interrupt = fields.optional("interrupt")) {
            const ObjectFields irq_fields(reader_, *interrupt, {"irq", "mode", "shared"});
            const Node irq_node = irq_fields.required("irq");
            Interrupt irq;
            // The range 0 to 15 matches the size of irqs_, which claim_irq indexes without a check
            // of its own.
            irq.irq = static_cast<std::uint8_t>(
                read_unsigned(reader_, irq_node, {0, 15, Radix::Decimal}));
            if (const auto mode = irq_fields.optional("mode")) {
                irq.mode = read_choice<InterruptMode>(
                    reader_, *mode, "interrupt mode",
                    {{"latched", InterruptMode::Latched}, {"level", InterruptMode::Level}});
            }
            if (const auto shared = irq_fields.optional("shared")) {
                irq.shared = read_bool(reader_, *shared);
            }
            // Has to follow mode and shared, because the claim takes their values, or the defaults
            // of Interrupt where a field is missing.
            claim_irq(irq_node, irq.irq,
                      IrqClaim{Owner{device_id, irq_node.pointer}, irq.shared, irq.mode});
            resources.interrupt = irq;
        }
        if (const auto dma = fields.optional("dma")) {
            for (const Node& element : array_elements(reader_, *dma)) {
                const auto channel = static_cast<std::uint8_t>(
                    read_unsigned(reader_, element, {0, 7, Radix::Decimal}));
                if (channel == kDmaCascadeChannel) {
                    reader_.fail(element, "DMA channel 4 cascades the two DMA controllers and "
                                          "cannot be given to a device");
                }
                // A DMA channel is not shared: the first holder keeps it, and a device that lists
                // channel 3 twice is refused too. The range 0 to 7 above keeps the index inside
                // dma_.
                if (dma_[channel]) {
                    reader_.fail(element, "DMA channel " + std::to_string(channel) +
                                              " is already used by " + dma_[channel]->text());
                }
                dma_[channel] = Owner{device_id, element.pointer};
                resources.dma.push_back(channel);
            }
        }
        return resources;
    }

    // Serves the port ranges of root and ISA devices and the I/O BARs of PCI functions, so the two
    // kinds are checked against each other. The pointer is copied first because owner is moved
    // into conflict_or_add and must not be read afterwards, even when the claim is refused.
    void claim_io(std::uint64_t base, std::uint64_t length, Owner owner) {
        const std::string pointer = owner.pointer;
        if (const auto* held = io_.conflict_or_add(base, base + length - 1, std::move(owner))) {
            reader_.fail(pointer, "I/O range " + range_text(base, base + length - 1) +
                                      " overlaps I/O range " + range_text(held->first, held->last) +
                                      " of " + held->owner.text());
        }
    }

    // Works like claim_io on a separate set of claims, because ports and memory are different
    // address spaces: port 0x300 and memory address 0x300 do not conflict. Here too the pointer is
    // copied before owner is moved away.
    void claim_memory(std::uint64_t base, std::uint64_t length, Owner owner) {
        const std::string pointer = owner.pointer;
        if (const auto* held = memory_.conflict_or_add(base, base + length - 1, std::move(owner))) {
            reader_.fail(pointer, "memory range " + range_text(base, base + length - 1) +
                                      " overlaps memory range " +
                                      range_text(held->first, held->last) + " of " +
                                      held->owner.text());
        }
    }

    // An IRQ serves several devices only when all of them share it, and
    // sharing needs one trigger mode: a level-triggered line held active
    // would hide the edges a latched device makes. All holders of an IRQ
    // therefore agree, and the first one stands for them.
    void claim_irq(const Node& node, std::uint8_t irq, IrqClaim claim) {
        const std::optional<IrqClaim>& held = irqs_[irq];
        if (!held) {
            irqs_[irq] = std::move(claim);
            return;
        }
        if (!held->shared || !claim.shared) {
            reader_.fail(node, "IRQ " + std::to_string(irq) + " is already used by " +
                                   held->owner.text() +
                                   "; only shared interrupts can be used twice");
        }
        if (held->mode != claim.mode) {
            reader_.fail(node, "IRQ " + std::to_string(irq) + " is " + mode_name(held->mode) +
                                   " for " + held->owner.text() + " but " + mode_name(claim.mode) +
                                   " here; a shared interrupt has one mode");
        }
    }

    // --- PCI -------------------------------------------------------------------------

    PciFunction read_pci(const Node& node, const std::string& device_id) {
        const ObjectFields fields(reader_, node,
                                  {"bus", "slot", "function", "vendor_id", "device_id",
                                   "subsystem_vendor_id", "subsystem_id", "revision", "class_code",
                                   "bars", "interrupt_line", "interrupt_pin", "config"});
        // Gives the fallback for a missing field and the range-checked value otherwise. Each range
        // passed here fits the type its result is cast to, so the casts lose no bits; a wider
        // range would need a wider field.
        const auto optional_number = [&](std::string_view name, Range range,
                                         std::uint64_t fallback) {
            const auto field = fields.optional(name);
            return field ? read_unsigned(reader_, *field, range) : fallback;
        };
        PciFunction pci;
        pci.bus = static_cast<std::uint8_t>(optional_number("bus", {0, 255, Radix::Decimal}, 0));
        pci.slot = static_cast<std::uint8_t>(
            read_unsigned(reader_, fields.required("slot"), {0, 31, Radix::Decimal}));
        pci.function =
            static_cast<std::uint8_t>(optional_number("function", {0, 7, Radix::Decimal}, 0));
        // A missing bus or function takes part as 0, so a device that gives just slot 13 collides
        // with one that spells out bus 0, slot 13, function 0. Different functions of one slot are
        // different addresses and pass.
        const auto address = std::make_tuple(pci.bus, pci.slot, pci.function);
        const auto [earlier, fresh] =
            pci_addresses_.emplace(address, Owner{device_id, node.pointer});
        if (!fresh) {
            reader_.fail(node, "PCI address " + pci_address_text(pci.bus, pci.slot, pci.function) +
                                   " is already used by " + earlier->second.text());
        }

        const Node vendor = fields.required("vendor_id");
        pci.vendor_id =
            static_cast<std::uint16_t>(read_unsigned(reader_, vendor, {0, 0xffff, Radix::Hex}));
        if (pci.vendor_id == 0xffff) {
            reader_.fail(vendor, "vendor id 0xffff is what an empty slot reads");
        }
        pci.device_id = static_cast<std::uint16_t>(
            read_unsigned(reader_, fields.required("device_id"), {0, 0xffff, Radix::Hex}));
        pci.subsystem_vendor_id = static_cast<std::uint16_t>(
            optional_number("subsystem_vendor_id", {0, 0xffff, Radix::Hex}, 0));
        pci.subsystem_id =
            static_cast<std::uint16_t>(optional_number("subsystem_id", {0, 0xffff, Radix::Hex}, 0));
        pci.revision =
            static_cast<std::uint8_t>(optional_number("revision", {0, 0xff, Radix::Hex}, 0));
        pci.class_code = static_cast<std::uint32_t>(
            read_unsigned(reader_, fields.required("class_code"), {0, 0xffffff, Radix::Hex}));

        if (const auto bars = fields.optional("bars")) {
            const std::vector<Node> elements = array_elements(reader_, *bars);
            if (elements.size() > kMaxPciBars) {
                reader_.fail(*bars, "a PCI function has at most 6 BARs, got " +
                                        std::to_string(elements.size()));
            }
            for (const Node& element : elements) {
                pci.bars.push_back(read_bar(element, device_id));
            }
        }

        const auto line = fields.optional("interrupt_line");
        const auto pin = fields.optional("interrupt_pin");
        if (line) {
            pci.interrupt_line =
                static_cast<std::uint8_t>(read_unsigned(reader_, *line, {0, 255, Radix::Decimal}));
            // After this test the line is an IRQ from 0 to 15 or the value for none, so claim_irq
            // gets an index that lies inside irqs_.
            if (pci.interrupt_line > 15 && pci.interrupt_line != kPciNoInterruptLine) {
                reader_.fail(*line, "interrupt line " + std::to_string(pci.interrupt_line) +
                                        " is neither an IRQ 0..15 nor 255 (not connected)");
            }
        }
        if (pin) {
            pci.interrupt_pin =
                static_cast<std::uint8_t>(read_unsigned(reader_, *pin, {0, 4, Radix::Decimal}));
        } else if (line && pci.interrupt_line != kPciNoInterruptLine) {
            pci.interrupt_pin = 1; // INTA#, the pin of single-function devices
        }
        // Reached with a pin of 0 only if the file says so, because a missing pin has just been
        // set to 1 for a connected line.
        if (pci.interrupt_pin == 0 && line && pci.interrupt_line != kPciNoInterruptLine) {
            reader_.fail(*line, "a function without an interrupt pin has no interrupt line; "
                                "give 255 or leave it out");
        }
        if (pci.interrupt_pin != 0 && pci.interrupt_line != kPciNoInterruptLine) {
            // PCI interrupts are level-triggered and made to be shared.
            claim_irq(*line, pci.interrupt_line,
                      IrqClaim{Owner{device_id, line->pointer}, true, InterruptMode::Level});
        }

        if (const auto config = fields.optional("config")) {
            pci.config = read_config_overrides(*config);
        }
        return pci;
    }

    PciBar read_bar(const Node& node, const std::string& device_id) {
        const ObjectFields fields(reader_, node, {"kind", "size", "base", "prefetchable"});
        PciBar bar;
        bar.kind = read_choice<BarKind>(reader_, fields.required("kind"), "BAR kind",
                                        {{"io", BarKind::Io}, {"memory", BarKind::Memory}});
        const bool io = bar.kind == BarKind::Io;
        const Node size_node = fields.required("size");
        const std::uint64_t size =
            read_unsigned(reader_, size_node,
                          io ? Range{4, 0x100, Radix::Hex} : Range{16, 0x8000'0000, Radix::Hex});
        // A BAR decodes the address bits above its size, which works only for powers of two and
        // for a base aligned to the size. The test also comes before the remainder below, which
        // needs a size other than 0.
        if (!is_power_of_two(size)) {
            reader_.fail(size_node,
                         "BAR size " + format_number(size, Radix::Hex) + " is not a power of two");
        }
        const std::uint64_t end = io ? kIoSpaceEnd : kMemorySpaceEnd;
        const Node base_node = fields.required("base");
        const std::uint64_t base = read_unsigned(reader_, base_node, {0, end - 1, Radix::Hex});
        if (base == 0) {
            reader_.fail(base_node, "base 0 leaves the BAR unassigned");
        }
        // With size 0x100, base 0xe000 leaves no remainder and passes, while base 0xe080 leaves
        // 0x80 and is refused.
        if (base % size != 0) {
            reader_.fail(base_node, "base " + format_number(base, Radix::Hex) +
                                        " is not a multiple of the BAR size " +
                                        format_number(size, Radix::Hex));
        }
        if (base + size > end) {
            reader_.fail(node, "BAR " + range_text(base, base + size - 1) + " runs past " +
                                   (io ? "0xffff" : "4 GiB"));
        }
        if (const auto prefetchable = fields.optional("prefetchable")) {
            // Presence is enough to fail: an I/O BAR may not say "prefetchable": false either.
            if (io) {
                reader_.fail(*prefetchable, "only memory BARs can be prefetchable");
            }
            bar.prefetchable = read_bool(reader_, *prefetchable);
        }
        // Claimed only after the size and base checks, so a malformed BAR leaves no entry. The
        // claims are the ones root and ISA devices use, and the BARs of one function are checked
        // against each other too.
        if (io) {
            claim_io(base, size, Owner{device_id, node.pointer});
        } else {
            claim_memory(base, size, Owner{device_id, node.pointer});
        }
        // Both values fit in 32 bits: the size is at most 0x80000000 and the base is below
        // 0x100000000.
        bar.size = static_cast<std::uint32_t>(size);
        bar.base = static_cast<std::uint32_t>(base);
        return bar;
    }

    std::vector<PciConfigOverride> read_config_overrides(const Node& node) const {
        std::vector<PciConfigOverride> overrides;
        // One flag for each byte of the configuration space, shared by the overrides of this
        // function. Its size also serves as the limit for offsets.
        std::array<bool, 256> written{};
        for (const auto& [key, element] : detail::object_members(reader_, node)) {
            // The prefix counts only with something after it, so "0x" alone goes to the decimal
            // parser with its x. "0x40" is read as hex 40 and "64" as decimal, and both give the
            // same offset.
            const bool hex = key.size() > 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X');
            const auto offset = detail::parse_number_text(std::string_view(key).substr(hex ? 2 : 0),
                                                          hex ? Radix::Hex : Radix::Decimal);
            if (!offset) {
                reader_.fail(element, "bad configuration offset " + quote(key) +
                                          " (expected a number such as \"0x40\")");
            }
            // Tested before the offset is added to anything, so a huge offset cannot wrap the sum
            // further down and slip past the end check.
            if (*offset >= written.size()) {
                reader_.fail(element, "offset " + format_number(*offset, Radix::Hex) +
                                          " is past the 256-byte configuration space");
            }
            std::vector<std::uint8_t> bytes = detail::read_bytes(reader_, element);
            if (bytes.empty()) {
                reader_.fail(element, "no bytes given");
            }
            // Offset 0xfe with two bytes sums to 0x100 and fits, the last byte being 0xff; three
            // bytes are refused.
            if (*offset + bytes.size() > written.size()) {
                reader_.fail(element, "bytes " + range_text(*offset, *offset + bytes.size() - 1) +
                                          " run past the 256-byte configuration space");
            }
            // Marks byte by byte, so partial overlaps and different spellings of one offset are
            // both found: four bytes at "0x40" and one byte at "0x42" collide at byte 0x42.
            for (std::size_t i = *offset; i < *offset + bytes.size(); ++i) {
                if (written[i]) {
                    reader_.fail(element, "byte " + format_number(i, Radix::Hex) +
                                              " is already set by another override");
                }
                written[i] = true;
            }
            overrides.push_back(
                PciConfigOverride{static_cast<std::uint8_t>(*offset), std::move(bytes)});
        }
        return overrides;
    }

    // A bus scan reads function 0 of a slot first and the others only when
    // it reports several functions, so every function needs a function 0
    // beside it, and all of them then say so in their header type.
    void check_pci_slots(std::vector<Device>& devices) const {
        // Groups the functions by bus and slot first and judges the groups afterwards, so the
        // order in the file does not matter. The PciFunction pointers are not const because
        // multifunction is set through them.
        std::map<std::pair<unsigned, unsigned>, std::vector<PciFunction*>> slots;
        std::map<std::pair<unsigned, unsigned>, const Device*> first_device;
        for (Device& device : devices) {
            if (auto* pci = std::get_if<PciFunction>(&device.attachment)) {
                const auto slot = std::make_pair(unsigned{pci->bus}, unsigned{pci->slot});
                slots[slot].push_back(pci);
                // emplace ignores a slot it already has, so this stays the first device listed for
                // the slot, the one an error names.
                first_device.emplace(slot, &device);
            }
        }
        for (auto& [slot, functions] : slots) {
            const bool has_function_0 =
                std::any_of(functions.begin(), functions.end(),
                            [](const PciFunction* pci) { return pci->function == 0; });
            // With functions 1 and 2 at bus 0, slot 13 and no function 0, the message names 00:0d
            // and the function of whichever device is listed first.
            if (!has_function_0) {
                const Device& device = *first_device.at(slot);
                reader_.fail(detail::pointer_member(device.pointer, "pci"),
                             "PCI device " + pci_address_text(slot.first, slot.second, 8) +
                                 " has function " + std::to_string(device.pci()->function) +
                                 " but no function 0");
            }
            // read_pci has refused repeated addresses, so more than one entry means different
            // functions. A lone function 0 keeps the default of multifunction.
            if (functions.size() > 1) {
                for (PciFunction* pci : functions) {
                    pci->multifunction = true;
                }
            }
        }
    }

    // --- USB and serial ------------------------------------------------------------

    UsbAttachment read_usb(const Node& node, const std::string& device_id) {
        const ObjectFields fields(reader_, node, {"vendor_id", "product_id", "port"});
        UsbAttachment usb;
        usb.vendor_id = static_cast<std::uint16_t>(
            read_unsigned(reader_, fields.required("vendor_id"), {0, 0xffff, Radix::Hex}));
        usb.product_id = static_cast<std::uint16_t>(
            read_unsigned(reader_, fields.required("product_id"), {0, 0xffff, Radix::Hex}));
        // Ports form one set for the whole machine, numbered from 1. Vendor and product ids may
        // repeat, so two identical devices are told apart by their ports.
        const Node port = fields.required("port");
        usb.port =
            static_cast<std::uint8_t>(read_unsigned(reader_, port, {1, 255, Radix::Decimal}));
        const auto [earlier, fresh] = usb_ports_.emplace(usb.port, Owner{device_id, port.pointer});
        if (!fresh) {
            reader_.fail(port, "USB port " + std::to_string(usb.port) + " is already used by " +
                                   earlier->second.text());
        }
        return usb;
    }

    SerialAttachment read_serial(const Node& node, const std::string& device_id) {
        const ObjectFields fields(reader_, node, {"port", "max_baud"});
        const Node port = fields.required("port");
        SerialAttachment serial;
        // A missing max_baud keeps the default of SerialAttachment.
        if (const auto max_baud = fields.optional("max_baud")) {
            serial.max_baud = static_cast<std::uint32_t>(
                read_unsigned(reader_, *max_baud, {1200, 230400, Radix::Decimal}));
        }
        serial.com = read_choice<std::uint8_t>(reader_, port, "serial port",
                                               {{"COM1", 1}, {"COM2", 2}, {"COM3", 3}, {"COM4", 4}},
                                               Case::Insensitive);
        // com is one of the four values listed above, so it indexes com_ports_ directly. The name
        // matches in any case, so "com1" and "COM1" are the same port and the second device to ask
        // for it is refused.
        if (com_ports_[serial.com]) {
            reader_.fail(port, serial.port_name() + " is already used by " +
                                   com_ports_[serial.com]->text());
        }
        com_ports_[serial.com] = Owner{device_id, port.pointer};
        return serial;
    }

    // A reference, so the Reader has to outlive the parser; parse_machine declares it first.
    const Reader& reader_;
    std::map<std::string, std::string> device_ids_; // lower-cased id → pointer
    RangeClaims io_;
    RangeClaims memory_;
    // Indexed by IRQ number and filled from both ISA interrupts and PCI interrupt lines. An entry
    // is the first holder, and later ones that share the IRQ are not recorded.
    std::array<std::optional<IrqClaim>, 16> irqs_;
    std::array<std::optional<Owner>, 8> dma_;
    std::map<std::tuple<unsigned, unsigned, unsigned>, Owner> pci_addresses_;
    std::map<unsigned, Owner> usb_ports_;
    // Indexed by COM number, 1 to 4, so entry 0 stays empty.
    std::array<std::optional<Owner>, 5> com_ports_;
};

} // namespace

// The nodes point into document and the parser refers to reader, so both have to live until parse
// returns. Neither outlives this call, which is why raw sections are copied into the Machine.
// file_name is copied into the Reader and appears in the errors.
Machine parse_machine(std::string_view text, std::string_view file_name) {
    const Reader reader{std::string(file_name)};
    const Json document = detail::parse_json_document(text, reader.file());
    MachineParser parser(reader);
    return parser.parse(Node{&document, ""});
}

} // namespace orva::pc
