// A machine describes one simulated PC: its Windows flavour, its clock, its
// registry seed, its devices, and the parts (ISDN network, telephones) that
// later components read from their raw sections.
//
// The description is what the operating system, the hardware and network
// models and the program that boots them share; reading it from a machine
// file is the program's business (orva/pc/machine.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orva/machine_desc/device.h"
#include "orva/machine_desc/machine_error.h"
#include "orva/machine_desc/registry_seed.h"

namespace orva::machine_desc {

enum class WindowsVersion { Windows98, Windows2000 };

enum class ClockMode {
    Fast,  // the clock jumps to the next due event when nothing runs
    Paced, // the clock follows the wall clock
};

// 2000-01-01T00:00:00Z as Windows system time.
inline constexpr std::uint64_t kDefaultBootTime = 125'911'584'000'000'000;

struct Clock {
    ClockMode mode = ClockMode::Fast;
    // Windows system time at boot: 100 ns units since 1601-01-01 UTC.
    std::uint64_t boot_time = kDefaultBootTime;
};

struct Bridge {
    // A file name in the machine's run directory (the parser refuses a
    // path), so that a run writes its secrets nowhere else.
    std::filesystem::path admin_secret_file;
};

// Dial-up networking as the machine's programs see it (rasapi32): the
// devices and the connections, until the WAN miniport's lines give them.
struct RasDevice {
    std::string name; // at most 128 characters
    std::string type; // "isdn" or "modem", at most 16
};
struct RasConnection {
    std::string entry;       // the phone-book entry, at most 256 characters
    std::string device_name; // at most 128
    std::string device_type; // at most 16
    bool connected = true;
};
struct Ras {
    std::vector<RasDevice> devices;
    std::vector<RasConnection> connections;
};

// A device leaving or coming back while the machine runs, at an uptime.
enum class PnpAction { Unplug, Replug };
struct PnpEvent {
    std::uint64_t at_ms = 0; // virtual milliseconds after boot
    PnpAction action = PnpAction::Unplug;
    std::string device; // the id of a device of the file
};

// A driver that the boot does not load: it loads, and its devices start,
// once the machine's clock reaches the uptime given.
struct DriverHold {
    std::string driver; // a service that a device of the file names
    std::uint64_t until_ms = 0;
};

struct Machine {
    std::string file; // the file name it was parsed under
    std::string name;
    WindowsVersion windows = WindowsVersion::Windows2000;
    std::uint64_t seed = 1;
    Clock clock;
    // Applied in file order: the machine's seeds, then each device's. A
    // value seeded twice keeps the later data.
    std::vector<RegistrySeed> registry;
    std::vector<Device> devices; // in file order
    std::optional<RawSection> network;
    std::optional<RawSection> phones;
    std::optional<Bridge> bridge;
    Ras ras;
    // In time order; events at the same time in file order.
    std::vector<PnpEvent> events;
    std::optional<DriverHold> driver_hold;

    // The device with this id (ids compare without regard to ASCII case).
    const Device* find_device(std::string_view id) const;
};

// Device ids and the like compare without regard to ASCII case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

} // namespace orva::machine_desc
