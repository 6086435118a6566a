// orva-pc: boots a machine file on the simulated PC and reports what ran.
#include "orva/kernel/kernel.h"
#include "orva/pc/machine.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace {

std::string format_uptime(std::int64_t uptime) {
    return fmt::format("{}.{:03d} s", uptime / orva::kernel::kUnitsPerSecond,
                       uptime % orva::kernel::kUnitsPerSecond / orva::kernel::kUnitsPerMillisecond);
}

// Windows system time (100 ns units since 1601) as a UTC date and time.
std::string format_system_time(std::uint64_t system_time) {
    constexpr std::int64_t kUnixEpoch = 116'444'736'000'000'000;
    const std::int64_t seconds =
        (static_cast<std::int64_t>(system_time) - kUnixEpoch) / orva::kernel::kUnitsPerSecond;
    const auto days = std::chrono::sys_days{} + std::chrono::days{seconds / 86'400};
    const std::chrono::year_month_day date{days};
    const std::int64_t rest = seconds % 86'400;
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} UTC", int(date.year()),
                       unsigned(date.month()), unsigned(date.day()), rest / 3600, rest / 60 % 60,
                       rest % 60);
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"orva-pc: the simulated PC"};
    std::string machine_file;
    bool paced = false;
    double run_seconds = -1;
    app.add_option("--machine", machine_file, "machine file (JSON)")->required();
    app.add_flag("--paced", paced, "let the clock follow the wall clock");
    app.add_option("--for", run_seconds, "virtual seconds to run (default: until idle)")
        ->check(CLI::NonNegativeNumber);
    CLI11_PARSE(app, argc, argv);

    orva::pc::Machine machine;
    try {
        machine = orva::pc::load_machine(machine_file);
    } catch (const orva::pc::MachineError& error) {
        std::fprintf(stderr, "orva-pc: %s\n", error.what());
        return 2;
    }

    orva::kernel::Config config;
    config.seed = machine.seed;
    config.boot_time = static_cast<std::int64_t>(machine.clock.boot_time);
    config.clock = paced || machine.clock.mode == orva::pc::ClockMode::Paced
                       ? orva::kernel::ClockMode::Paced
                       : orva::kernel::ClockMode::Fast;

    fmt::print("machine \"{}\" ({}): Windows {}, seed {}\n", machine.name, machine.file,
               machine.windows == orva::pc::WindowsVersion::Windows98 ? "98" : "2000",
               machine.seed);
    fmt::print("  clock: {}, booted at {}\n",
               config.clock == orva::kernel::ClockMode::Fast ? "fast" : "paced",
               format_system_time(machine.clock.boot_time));
    if (machine.devices.empty()) {
        fmt::print("  devices: none\n");
    }
    for (const orva::pc::Device& device : machine.devices) {
        fmt::print("  device {}: {} bus, {}, driver {}\n", device.id, bus_name(device.bus),
                   device.hardware_ids.front(), device.driver.value_or("none"));
    }

    try {
        orva::kernel::Kernel kernel(config);
        const auto wall_start = std::chrono::steady_clock::now();
        orva::kernel::RunResult result;
        if (run_seconds >= 0) {
            result = kernel.run_for(
                static_cast<std::int64_t>(run_seconds * orva::kernel::kUnitsPerSecond));
        } else {
            result = kernel.run_until_idle();
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        fmt::print("  ran {} of virtual time in {:.3f} s of wall time ({})\n",
                   format_uptime(kernel.uptime()), wall,
                   result == orva::kernel::RunResult::Idle ? "idle" : "time limit");
    } catch (const orva::kernel::BugCheck& stop) {
        std::fprintf(stderr, "orva-pc: the machine stopped\n%s", stop.what());
        return 3;
    }
    return 0;
}
