// orva-pc: boots a machine file on the simulated PC and reports what ran.
#include "orva/bridge/server.h"
#include "orva/models/printed.h"
#include "orva/ndis/tapi_client.h"
#include "orva/pc/default_machine.h"
#include "orva/pc/driver_log_writer.h"
#include "orva/pc/serial_devices.h"
#include "orva/pc/simulated_pc.h"
#include "orva/registry/dump.hpp"
#include "orva/registry/text.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace kernel = orva::kernel;

std::string format_uptime(std::int64_t uptime) {
    return fmt::format("{}.{:03d} s", uptime / kernel::kUnitsPerSecond,
                       uptime % kernel::kUnitsPerSecond / kernel::kUnitsPerMillisecond);
}

// Windows system time (100 ns units since 1601) as a UTC date and time.
std::string format_system_time(std::uint64_t system_time) {
    constexpr std::int64_t kUnixEpoch = 116'444'736'000'000'000;
    const std::int64_t seconds =
        (static_cast<std::int64_t>(system_time) - kUnixEpoch) / kernel::kUnitsPerSecond;
    const auto days = std::chrono::sys_days{} + std::chrono::days{seconds / 86'400};
    const std::chrono::year_month_day date{days};
    const std::int64_t rest = seconds % 86'400;
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} UTC", int(date.year()),
                       unsigned(date.month()), unsigned(date.day()), rest / 3600, rest / 60 % 60,
                       rest % 60);
}

// "4712/3: line A", "4713: line B, clear", "5000: busy".
std::string describe(const orva::models::Subscriber& s) {
    std::string text = s.number;
    if (s.subaddress) {
        text += "/" + *s.subaddress;
    }
    const std::string behaviour = orva::models::printed::behaviour(s.behaviour.kind);
    if (s.line.empty()) {
        return text + ": " + behaviour;
    }
    text += ": line " + s.line;
    if (s.behaviour.kind != orva::models::BehaviourKind::Terminal) {
        text += ", " + behaviour;
    }
    return text;
}

// SIGINT and SIGTERM end a run: the handler notes the signal and writes to
// a pipe that a paced kernel watches; the machine stops at its next
// scheduling point (a fast run looks at the note between short spans of
// virtual time), and the summary is printed as after any other run.
volatile std::sig_atomic_t stop_signalled = 0;
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    stop_signalled = 1;
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(stop_pipe[1], &byte, 1);
}

void catch_stop_signals() {
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        stop_pipe[0] = stop_pipe[1] = -1;
    }
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
}

// A machine run without --for that does not become idle (a USB frame clock,
// a periodic timer) runs for this much virtual time in fast mode.
constexpr std::int64_t kDefaultSpanSeconds = 60;
// A fast run looks for a stop signal after each slice of virtual time.
constexpr std::int64_t kFastSlice = 100 * kernel::kUnitsPerMillisecond;

// Runs the machine until idle, until `limit` (an uptime), or until a stop
// signal.
enum class UntilIdle : bool { No, Yes };

kernel::RunResult run_slice(kernel::Kernel& k, std::int64_t limit, UntilIdle until_idle) {
    return until_idle == UntilIdle::Yes ? k.run_until_idle_or(limit) : k.run_until(limit);
}

kernel::RunResult run_machine(kernel::Kernel& k, std::int64_t limit, UntilIdle until_idle) {
    if (k.clock_mode() == kernel::ClockMode::Paced) {
        if (stop_pipe[0] < 0) {
            return run_slice(k, limit, until_idle);
        }
        k.watch_fd(stop_pipe[0], [&k] {
            char bytes[16];
            while (::read(stop_pipe[0], bytes, sizeof bytes) > 0) {
            }
            k.stop();
        });
        const kernel::RunResult result = run_slice(k, limit, until_idle);
        k.unwatch_fd(stop_pipe[0]);
        return result;
    }
    for (;;) {
        if (stop_signalled) {
            return kernel::RunResult::Stopped;
        }
        const std::int64_t slice_end =
            k.uptime() < limit - kFastSlice ? k.uptime() + kFastSlice : limit;
        const kernel::RunResult result = run_slice(k, slice_end, until_idle);
        if (result != kernel::RunResult::TimeLimit || k.uptime() >= limit) {
            return result;
        }
    }
}

// Commands for manual calls in a paced run, one a line on standard input:
// the WAN lines are driven as NDISWAN's dial-up client drives them. A
// command stops the machine's run at its next scheduling point, is carried
// out (its requests run the machine meanwhile), and the run goes on.
class TapiConsole {
  public:
    explicit TapiConsole(orva::pc::SimulatedPc& pc) : pc_(pc) {}

    // Reads what standard input holds; true when a whole line came.
    bool read_input() {
        char bytes[256];
        const ssize_t n = ::read(0, bytes, sizeof bytes);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(bytes, static_cast<std::size_t>(n));
        return pending_.find('\n') != std::string::npos;
    }
    bool closed() const { return closed_; }

    void run_commands() {
        print_events();
        std::size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            const std::string command = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            run(command);
        }
        print_events();
    }

  private:
    struct Client {
        std::unique_ptr<orva::ndis::TapiClient> tapi;
        std::size_t printed = 0;
    };

    // The dial-up client of an adapter, with its lines open and listening.
    orva::ndis::TapiClient* client(const std::string& id) {
        orva::ndis::Adapter* adapter = pc_.ndis().find(id);
        if (adapter == nullptr || adapter->state != orva::ndis::AdapterState::Initialized) {
            fmt::print("tapi: no WAN adapter {}\n", id);
            return nullptr;
        }
        Client& c = clients_[id];
        if (!c.tapi) {
            c.tapi = std::make_unique<orva::ndis::TapiClient>(pc_.ndis(), *adapter);
            c.tapi->initialize(0);
            for (unsigned line = 0; line < c.tapi->lines(); ++line) {
                c.tapi->open(line);
                c.tapi->set_status_messages(line);
                c.tapi->set_default_media_detection(line, LINEMEDIAMODE_DIGITALDATA);
            }
        }
        return c.tapi.get();
    }

    std::string first_adapter() const {
        const auto& adapters = pc_.ndis().adapters();
        return adapters.empty() ? std::string("wan1") : adapters.front()->device_id;
    }

    void run(const std::string& command) {
        std::istringstream words(command);
        std::string verb;
        words >> verb;
        if (verb.empty()) {
            return;
        }
        std::string number;
        if (verb == "dial") {
            words >> number;
        }
        std::string id = first_adapter();
        unsigned line = 0;
        words >> id >> line;
        if (verb == "help") {
            fmt::print("tapi: lines | dial <number> [adapter] [line] | answer [adapter] [line] | "
                       "hangup [adapter] [line]\n");
            return;
        }
        if (verb == "lines") {
            for (const auto& adapter : pc_.ndis().adapters()) {
                if (orva::ndis::TapiClient* tapi = client(adapter->device_id)) {
                    std::istringstream text(orva::ndis::describe(*tapi));
                    for (std::string row; std::getline(text, row);) {
                        fmt::print("tapi: {} {}\n", adapter->device_id, row);
                    }
                }
            }
            return;
        }
        orva::ndis::TapiClient* tapi = client(id);
        if (tapi == nullptr) {
            return;
        }
        if (line >= tapi->lines()) {
            fmt::print("tapi: {} has no line {}\n", id, line);
            return;
        }
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        if (verb == "dial" && !number.empty()) {
            status = tapi->make_call(line, number);
        } else if (verb == "answer") {
            status = tapi->answer(line);
        } else if (verb == "hangup") {
            status = tapi->drop(line);
            if (status == NDIS_STATUS_SUCCESS) {
                status = tapi->close_call(line);
            }
        } else {
            fmt::print("tapi: unknown command \"{}\" (help lists them)\n", command);
            return;
        }
        fmt::print("tapi: {} {} line {}: status 0x{:08X}\n", verb, id, line,
                   static_cast<std::uint32_t>(status));
    }

  public:
    // The TAPI events each client saw since the last look.
    void print_events() {
        for (auto& [id, c] : clients_) {
            c.tapi->poll();
            const auto& events = c.tapi->events();
            for (; c.printed < events.size(); ++c.printed) {
                const orva::ndis::TapiEvent& e = events[c.printed];
                if (e.msg == LINE_CALLSTATE) {
                    fmt::print("tapi: {} call {} (mode 0x{:X})\n", id,
                               orva::ndis::call_state_name(e.param1), e.param2);
                } else if (e.msg == LINE_LINEDEVSTATE) {
                    fmt::print("tapi: {} line state 0x{:X}\n", id, e.param1);
                } else if (e.msg == LINE_NEWCALL) {
                    fmt::print("tapi: {} new call\n", id);
                }
            }
        }
    }

  private:
    orva::pc::SimulatedPc& pc_;
    std::map<std::string, Client> clients_;
    std::string pending_;
    bool closed_ = false;
};

// A paced run that takes commands: each whole line stops the run, the
// commands are carried out, and the run goes on until the limit or a stop
// signal.
kernel::RunResult run_with_commands(kernel::Kernel& k, std::int64_t limit, UntilIdle until_idle,
                                    TapiConsole& console) {
    bool command = false;
    k.watch_fd(0, [&] {
        if (console.read_input()) {
            command = true;
            k.stop();
        }
        if (console.closed()) {
            k.unwatch_fd(0);
        }
    });
    kernel::RunResult result;
    for (;;) {
        command = false;
        result = run_machine(k, limit, until_idle);
        if (result != kernel::RunResult::Stopped || !command || stop_signalled) {
            break;
        }
        console.run_commands();
    }
    if (!console.closed()) {
        k.unwatch_fd(0);
    }
    return result;
}

// A line for each device the machine could not start, saying why, and for
// each one plugged into a line that the network does not have.
void print_device_problems(orva::pc::SimulatedPc& pc) {
    orva::models::Network* network = pc.network();
    const std::vector<std::string> lines =
        network != nullptr ? network->line_names() : std::vector<std::string>{};
    for (const orva::machine_desc::Device& device : pc.machine().devices) {
        if (device.line && std::find(lines.begin(), lines.end(), *device.line) == lines.end()) {
            fmt::print("  device {}: its line {} is not a line of the machine's network; the "
                       "device is not connected\n",
                       device.id, *device.line);
        }
        if (!device.driver ||
            (pc.machine().driver_hold && orva::machine_desc::equal_ignoring_ascii_case(
                                             pc.machine().driver_hold->driver, *device.driver))) {
            continue;
        }
        const auto state = pc.pnp().state(device.id);
        if (state == orva::pnp::NodeState::Started) {
            continue;
        }
        std::string why = pc.pnp().problem(device.id);
        if (why.empty()) {
            why = orva::pnp::state_name(state.value_or(orva::pnp::NodeState::Enumerated));
        }
        std::string text = fmt::format("  device {}: not started ({})", device.id, why);
        const bool serial_model = pc.serial() != nullptr &&
                                  (pc.serial()->adapter(device.id) || pc.serial()->pty(device.id));
        if (device.model && pc.board(device.id) == nullptr && pc.usb_device(device.id) == nullptr &&
            !serial_model) {
            text += fmt::format("; this build has no model \"{}\"", device.model->type);
        }
        fmt::print("{}\n", text);
    }
}

// The administrator's secret file of the machine file's bridge section: a
// file name in the run directory.
std::optional<std::filesystem::path> admin_secret_file(const orva::machine_desc::Machine& machine,
                                                       const std::filesystem::path& run_dir) {
    if (!machine.bridge) {
        return std::nullopt;
    }
    return run_dir / machine.bridge->admin_secret_file;
}

// With --phone-commands in paced mode the machine's telephones take
// commands from standard input, a line each ("desk lift", "desk dial 21",
// "phones"), carried out at once on the kernel's thread; each answer is
// printed as a line. The end of the input ends the console, not the run.
class PhoneConsole {
  public:
    PhoneConsole(kernel::Kernel& k, orva::models::PhoneSet& phones) : k_(k), phones_(phones) {
        k_.watch_fd(STDIN_FILENO, [this] { ready(); });
        fmt::print("  telephones take commands on standard input: <phone> lift, hang_up, "
                   "flash, dial <keys>, status; phones\n");
    }
    ~PhoneConsole() {
        if (open_) {
            k_.unwatch_fd(STDIN_FILENO);
        }
    }
    PhoneConsole(const PhoneConsole&) = delete;
    PhoneConsole& operator=(const PhoneConsole&) = delete;

  private:
    void ready() {
        char bytes[512];
        const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (got <= 0) {
            k_.unwatch_fd(STDIN_FILENO);
            open_ = false;
            return;
        }
        pending_.append(bytes, static_cast<std::size_t>(got));
        // A line longer than any command is dropped rather than kept growing.
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (const std::string answer = phones_.command(line); !answer.empty()) {
                fmt::print("  phone: {}\n", answer);
            }
        }
        if (pending_.size() > kMaxLine) {
            pending_.clear();
        }
    }

    static constexpr std::size_t kMaxLine = 256;
    kernel::Kernel& k_;
    orva::models::PhoneSet& phones_;
    std::string pending_;
    bool open_ = true;
};

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"orva-pc: the simulated PC"};
    std::string machine_file;
    std::string run_dir;
    bool paced = false;
    bool fresh = false;
    bool show_eventlog = false;
    bool show_devices = false;
    bool keep_driver_log = false;
    std::vector<std::string> registry_keys;
    double run_seconds = -1;
    app.add_option("--machine", machine_file,
                   "machine file (JSON; default: the built-in machine, examples/default.json)");
    app.add_option("--run-dir", run_dir,
                   "directory that keeps the machine's registry and event log between boots "
                   "(default: orva-run/<machine name>)");
    app.add_flag("--fresh", fresh, "start from an empty registry and event log");
    app.add_flag("--paced", paced,
                 "let the clock follow the wall clock and serve the Win32 programs' bridge "
                 "until SIGINT or SIGTERM");
    app.add_option("--for", run_seconds,
                   fmt::format("virtual seconds to run (default: until idle; a fast machine "
                               "that is not idle stops after {} s, a paced one runs until "
                               "SIGINT or SIGTERM)",
                               kDefaultSpanSeconds))
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--driver-log", keep_driver_log,
                 "keep the driver's log in driver.log of the run directory, a record a line "
                 "(the machine holds the log meanwhile)");
    app.add_flag("--eventlog", show_eventlog, "print the event log after the run");
    bool tapi_commands = false;
    bool phone_commands = false;
    app.add_flag("--tapi-commands", tapi_commands,
                 "with --paced: read call commands for the WAN lines from standard input "
                 "(lines, dial, answer, hangup; help lists them)");
    app.add_flag("--phone-commands", phone_commands,
                 "with --paced: read commands for the machine file's telephones from standard "
                 "input (<phone> lift, hang_up, flash, dial <keys>, status; phones)")
        ->excludes(app.get_option("--tapi-commands"));
    app.add_flag("--devices", show_devices, "print the device tree after the run");
    app.add_option("--registry", registry_keys,
                   "print a registry subtree after the run (HKLM\\... or \\Registry\\...)");
    CLI11_PARSE(app, argc, argv);
    // Each line leaves as it is printed, also into a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    catch_stop_signals();

    orva::machine_desc::Machine machine;
    try {
        machine = machine_file.empty() ? orva::pc::parse_machine(orva::pc::kDefaultMachine,
                                                                 orva::pc::kDefaultMachineName)
                                       : orva::pc::load_machine(machine_file);
    } catch (const orva::machine_desc::MachineError& error) {
        std::fprintf(stderr, "orva-pc: %s\n", error.what());
        return 2;
    }

    orva::pc::PcOptions options;
    options.run_dir = run_dir.empty() ? std::filesystem::path("orva-run") / machine.name
                                      : std::filesystem::path(run_dir);
    options.fresh = fresh;
    if (paced) {
        options.clock = kernel::ClockMode::Paced;
    }

    try {
        orva::pc::SimulatedPc pc(machine, options);
        kernel::Kernel& k = pc.kernel();
        fmt::print("machine \"{}\" ({}): Windows {}, seed {}\n", machine.name, machine.file,
                   machine.windows == orva::machine_desc::WindowsVersion::Windows98 ? "98" : "2000",
                   machine.seed);
        fmt::print("  clock: {}, booted at {}\n",
                   k.clock_mode() == kernel::ClockMode::Fast ? "fast" : "paced",
                   format_system_time(machine.clock.boot_time));
        fmt::print("  run directory: {}\n", options.run_dir.string());
        fmt::print("  drivers loaded: {}\n",
                   pc.loaded_drivers().empty()
                       ? "none"
                       : fmt::format("{}", fmt::join(pc.loaded_drivers(), ", ")));
        if (const auto& hold = machine.driver_hold) {
            fmt::print("  driver {} held until {} ms; its devices wait\n", hold->driver,
                       hold->until_ms);
        }
        if (!pc.missing_drivers().empty()) {
            fmt::print("  drivers named by devices but not built in: {}\n",
                       fmt::join(pc.missing_drivers(), ", "));
        }
        if (machine.devices.empty()) {
            fmt::print("  devices: none\n");
        }
        for (const orva::machine_desc::Device& device : machine.devices) {
            fmt::print("  device {}: {} bus, {}, driver {}\n", device.id, bus_name(device.bus),
                       device.hardware_ids.front(), device.driver.value_or("none"));
            if (orva::serial::PtyDevice* pty =
                    pc.serial() ? pc.serial()->pty(device.id) : nullptr) {
                fmt::print("  device {}: pseudo-terminal {} on its port\n", device.id,
                           pty->slave_path());
            }
        }

        if (orva::models::Network* network = pc.network()) {
            fmt::print("  network lines: {}\n", fmt::join(network->line_names(), ", "));
            // A line of another switch family than the exchange's own says which.
            for (const std::string& line : network->line_names()) {
                const char* family = network->exchange().profile(line).name;
                if (std::string_view(family) != network->exchange().profile().name) {
                    fmt::print("  line {}: {}\n", line, family);
                }
            }
            for (const orva::models::Subscriber& s : network->exchange().subscribers()) {
                fmt::print("  subscriber {}\n", describe(s));
            }
            for (const auto& tap : network->tap_files()) {
                fmt::print("  tap: {}\n", tap.string());
            }
        }

        if (orva::models::PhoneSet* phones = pc.phones()) {
            for (const std::string& name : phones->names()) {
                fmt::print("  telephone {}\n", phones->status(name));
            }
        }

        print_device_problems(pc);

        std::optional<orva::pc::DriverLogWriter> driver_log;
        if (keep_driver_log) {
            driver_log.emplace(k, pc.io(), options.run_dir / "driver.log");
            fmt::print("  driver log: {}\n", driver_log->file().string());
        }

        // In paced mode the Win32 programs reach the machine through the bridge.
        std::optional<orva::bridge::Server> bridge;
        if (k.clock_mode() == kernel::ClockMode::Paced) {
            bridge.emplace(pc.io(),
                           orva::bridge::ServerOptions{
                               options.run_dir, admin_secret_file(machine, options.run_dir),
                               &pc.registry(), machine.windows, &pc.pnp(), &machine.ras});
            fmt::print("  bridge: 127.0.0.1 port {}, secret in {}\n", bridge->port(),
                       bridge->file().string());
        }

        std::optional<PhoneConsole> phone_console;
        if (phone_commands && k.clock_mode() == kernel::ClockMode::Paced &&
            pc.phones() != nullptr) {
            phone_console.emplace(k, *pc.phones());
        }

        // --for runs that long; otherwise a fast machine runs until idle or
        // for the default span, a paced one until idle or a stop signal.
        const bool default_span = run_seconds < 0 && k.clock_mode() == kernel::ClockMode::Fast;
        std::int64_t limit = std::numeric_limits<std::int64_t>::max();
        if (run_seconds >= 0) {
            limit = k.uptime() + static_cast<std::int64_t>(run_seconds * kernel::kUnitsPerSecond);
        } else if (default_span) {
            limit = k.uptime() + kDefaultSpanSeconds * kernel::kUnitsPerSecond;
        }
        const auto wall_start = std::chrono::steady_clock::now();
        const UntilIdle until_idle = run_seconds >= 0 ? UntilIdle::No : UntilIdle::Yes;
        std::optional<TapiConsole> console;
        if (tapi_commands && k.clock_mode() == kernel::ClockMode::Paced) {
            console.emplace(pc);
            fmt::print("  tapi commands: on standard input (help lists them)\n");
        }
        const kernel::RunResult result = console ? run_with_commands(k, limit, until_idle, *console)
                                                 : run_machine(k, limit, until_idle);
        if (console) {
            console->print_events();
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        std::string how = result == kernel::RunResult::Idle      ? "idle"
                          : result == kernel::RunResult::Stopped ? "stopped"
                                                                 : "time limit";
        if (result == kernel::RunResult::TimeLimit && default_span) {
            how = fmt::format("not idle within the default span of {} s, which --for changes",
                              kDefaultSpanSeconds);
        }
        fmt::print("  ran {} of virtual time in {:.3f} s of wall time ({})\n",
                   format_uptime(k.uptime()), wall, how);
        if (orva::models::PhoneSet* phones = pc.phones()) {
            for (const std::string& name : phones->names()) {
                fmt::print("  telephone {}\n", phones->status(name));
            }
        }
        phone_console.reset();
        if (driver_log) {
            driver_log->stop();
        }
        if (bridge) {
            fmt::print("  bridge: {} requests served\n", bridge->requests_served());
            bridge->shutdown(kernel::kUnitsPerSecond);
            bridge.reset();
        }

        if (show_devices) {
            fmt::print("devices:\n{}", pc.pnp().describe());
            const std::string wan = pc.ndis().describe();
            if (!wan.empty()) {
                fmt::print("WAN adapters:\n{}", wan);
            }
        }
        // The drivers unload before the registry and the event log are shown,
        // so that what they write on the way out is there too.
        pc.shutdown();
        for (const std::string& key : registry_keys) {
            auto wide = orva::registry::from_utf8(key);
            auto text = wide.ok() ? orva::registry::dump(pc.registry(), *wide)
                                  : orva::registry::Result<std::string>(wide.status());
            if (!text.ok()) {
                std::fprintf(stderr, "orva-pc: registry key %s: %s\n", key.c_str(),
                             std::string(orva::registry::describe(text.status())).c_str());
                return 2;
            }
            fmt::print("registry {}:\n{}", key, *text);
        }
        if (show_eventlog) {
            fmt::print("event log:\n{}", pc.eventlog().format_all());
        }
    } catch (const orva::pc::BootError& error) {
        std::fprintf(stderr, "orva-pc: %s\n", error.what());
        return 2;
    } catch (const kernel::BugCheck& stop) {
        std::fprintf(stderr, "orva-pc: the machine stopped\n%s", stop.what());
        return 3;
    }
    return 0;
}
