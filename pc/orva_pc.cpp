// orva-pc: boots a machine file on the simulated PC and reports what ran.
#include "orva/bridge/server.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/models/printed.h"
#include "orva/ndis/ppp_client.h"
#include "orva/ndis/tapi_client.h"
#include "orva/pc/default_machine.h"
#include "orva/pc/driver_log_writer.h"
#include "orva/pc/serial_devices.h"
#include "orva/pc/simulated_pc.h"
#include "orva/ppp/engine.h"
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
//
// On a connected call the dial-up client also runs its PPP session: the
// client's end of it ("ppp USER SECRET" authenticates as USER with PAP or
// CHAP when the other end asks) or the dial-in server's ("ppp-dialin USER
// SECRET" asks the caller for PAP and takes that account, and gives it the
// address 192.168.1.2 beside its own 192.168.1.1). While a session
// runs, the machine stops every 10 ms of virtual time so that it takes what
// its link received and sends what waits, as NDISWAN does between the
// miniport's indications; "load SIZE" keeps it sending numbered datagrams
// of SIZE octets (0 stops). What the sessions reach is printed as it comes
// ("ppp: wan1 line 0 ..."), and "lines" also prints each session's counts.
// "call FROM TO" makes a subscriber that the network plays call a number,
// as a dial-up client of the network would.
class TapiConsole {
  public:
    explicit TapiConsole(orva::pc::SimulatedPc& pc) : pc_(pc) { tick_.console = this; }
    ~TapiConsole() { pc_.kernel().disarm(tick_); }
    TapiConsole(const TapiConsole&) = delete;
    TapiConsole& operator=(const TapiConsole&) = delete;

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

    // Set when the sessions' tick stopped the run; cleared by poll_sessions.
    bool poll_due() const { return poll_due_; }

    // Each session takes what its link received, sends what waits and
    // keeps its load going; what changed is printed.
    void poll_sessions() {
        poll_due_ = false;
        print_events();
        for (auto& [key, s] : sessions_) {
            orva::ppp::Engine& engine = s.ppp->engine();
            while (s.load != 0 && engine.network_open() && s.ppp->backlog() < kLoadBacklog) {
                if (!engine.send_datagram(orva::ppp::datagram(s.sent, s.load, engine.address(),
                                                              engine.peer_address()))) {
                    break;
                }
                ++s.sent;
            }
            s.ppp->poll();
            report(key, s);
        }
        arm_tick();
    }

  private:
    struct Client {
        std::unique_ptr<orva::ndis::TapiClient> tapi;
        std::size_t printed = 0;
    };

    // One PPP session of the dial-up client on a line's call, and what of
    // it was printed last.
    struct Session {
        std::unique_ptr<orva::ndis::PppSession> ppp;
        std::size_t load = 0; // the size of the datagrams it keeps sending; 0: none
        std::uint32_t sent = 0;
        orva::ppp::State lcp = orva::ppp::State::Initial;
        bool network = false;
    };
    using SessionKey = std::pair<std::string, unsigned>;

    static constexpr std::int64_t kPollInterval = 10 * kernel::kUnitsPerMillisecond;
    static constexpr std::size_t kLoadBacklog = 8;
    static constexpr std::size_t kMaxDatagram = 1500;
    // The dial-in server's address, 192.168.1.1; its caller gets the next.
    static constexpr std::uint32_t kDialInAddress = 0xC0A80101;

    struct Tick : kernel::ClockEntry {
        TapiConsole* console = nullptr;
    };
    static void tick(kernel::ClockEntry* entry) {
        TapiConsole* console = static_cast<Tick*>(entry)->console;
        console->poll_due_ = true;
        console->pc_.kernel().stop();
    }
    void arm_tick() {
        kernel::Kernel& k = pc_.kernel();
        if (sessions_.empty()) {
            k.disarm(tick_);
        } else if (!k.armed(tick_)) {
            tick_.fire = &TapiConsole::tick;
            k.arm(tick_, k.uptime() + kPollInterval);
        }
    }

    static std::string where(const SessionKey& key) {
        return fmt::format("{} line {}", key.first, key.second);
    }

    void report(const SessionKey& key, Session& s) {
        const orva::ppp::Engine& engine = s.ppp->engine();
        const bool lcp_open = engine.lcp() == orva::ppp::State::Opened;
        if (lcp_open != (s.lcp == orva::ppp::State::Opened)) {
            fmt::print("ppp: {} LCP {}\n", where(key), lcp_open ? "opened" : "closed");
        }
        s.lcp = engine.lcp();
        if (engine.network_open() != s.network) {
            s.network = engine.network_open();
            if (s.network) {
                fmt::print("ppp: {} network open, address {}, peer {}\n", where(key),
                           dotted(engine.address()), dotted(engine.peer_address()));
            } else {
                fmt::print("ppp: {} network closed\n", where(key));
            }
        }
    }

    static std::string dotted(std::uint32_t address) {
        return fmt::format("{}.{}.{}.{}", address >> 24, address >> 16 & 0xFF, address >> 8 & 0xFF,
                           address & 0xFF);
    }

    void print_sessions() {
        for (const auto& [key, s] : sessions_) {
            const orva::ppp::Engine& engine = s.ppp->engine();
            fmt::print("ppp: {} LCP {}, network {}, {} datagrams sent, {} received, {} refused\n",
                       where(key),
                       engine.lcp() == orva::ppp::State::Opened ? "opened" : "not opened",
                       engine.network_open() ? "open" : "closed", engine.counters().datagrams_out,
                       engine.counters().datagrams_in, s.ppp->refused());
        }
    }

    // A subscriber the network plays (one without a line) calls a number,
    // with its B-channel peer on the call once it is answered.
    void place_call(const std::string& from, const std::string& to) {
        orva::models::Network* network = pc_.network();
        const orva::models::Subscriber* caller = nullptr;
        if (network != nullptr) {
            for (const orva::models::Subscriber& s : network->exchange().subscribers()) {
                if (s.number == from && s.line.empty()) {
                    caller = &s;
                    break;
                }
            }
        }
        if (caller == nullptr || to.empty()) {
            fmt::print("tapi: call: {} is no subscriber the network plays\n", from);
            return;
        }
        const bool placed = network->exchange().place_call(*caller, to);
        fmt::print("tapi: call {} to {}: {}\n", from, to, placed ? "placed" : "not placed");
    }

    // The dial-up client's session on the line's connected call: the
    // client's end (it authenticates as `user`) or the dial-in server's
    // (it asks for PAP and takes `user` with `secret`).
    NDIS_STATUS start_session(orva::ndis::TapiClient& tapi, const std::string& id, unsigned line,
                              bool dial_in, const std::string& user, const std::string& secret) {
        if (user.empty() || tapi.line(line).call_state != LINECALLSTATE_CONNECTED) {
            return NDIS_STATUS_FAILURE;
        }
        const orva::ndis::NdisDeviceId device = tapi.get_id_ndis(line);
        orva::ndis::Adapter* adapter = pc_.ndis().find(id);
        if (device.status != NDIS_STATUS_SUCCESS || adapter == nullptr) {
            return device.status != NDIS_STATUS_SUCCESS ? device.status : NDIS_STATUS_FAILURE;
        }
        orva::ppp::Config config;
        config.name = dial_in ? "dial-in" : "client";
        config.seed = 2; // a magic number other than the network's servers'
        if (dial_in) {
            config.authenticate = orva::ppp::Auth::Pap;
            config.accounts = {{user, secret}};
            config.address = kDialInAddress;
            config.peer_address = kDialInAddress + 1;
        } else {
            config.user = user;
            config.secret = secret;
        }
        Session& s = sessions_[{id, line}];
        s = Session{};
        s.ppp = std::make_unique<orva::ndis::PppSession>(pc_.ndis(), *adapter, device.connection,
                                                         std::move(config));
        s.ppp->start();
        arm_tick();
        return NDIS_STATUS_SUCCESS;
    }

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
        std::string number, secret;
        std::size_t size = 0;
        if (verb == "call") {
            std::string called;
            words >> number >> called;
            place_call(number, called);
            return;
        }
        if (verb == "dial") {
            words >> number;
        } else if (verb == "ppp" || verb == "ppp-dialin") {
            words >> number >> secret;
        } else if (verb == "load") {
            words >> size;
        }
        std::string id = first_adapter();
        unsigned line = 0;
        words >> id >> line;
        if (verb == "help") {
            fmt::print("tapi: lines | dial <number> [adapter] [line] | answer [adapter] [line] | "
                       "hangup [adapter] [line] | ppp <user> <secret> [adapter] [line] | "
                       "ppp-dialin <user> <secret> [adapter] [line] | load <size> [adapter] "
                       "[line] | call <network subscriber> <number>\n");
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
            print_sessions();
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
        } else if (verb == "ppp" || verb == "ppp-dialin") {
            status = start_session(*tapi, id, line, verb == "ppp-dialin", number, secret);
        } else if (verb == "load") {
            auto found = sessions_.find({id, line});
            status = found != sessions_.end() && size <= kMaxDatagram && (size == 0 || size >= 20)
                         ? NDIS_STATUS_SUCCESS
                         : NDIS_STATUS_FAILURE;
            if (status == NDIS_STATUS_SUCCESS) {
                found->second.load = size;
            }
        } else if (verb == "hangup") {
            // The session ends with its call.
            sessions_.erase({id, line});
            arm_tick();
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
    std::map<SessionKey, Session> sessions_;
    Tick tick_;
    bool poll_due_ = false;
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
        if (result != kernel::RunResult::Stopped || stop_signalled ||
            !(command || console.poll_due())) {
            break;
        }
        // The commands' requests run the machine, which may pass a tick.
        if (command) {
            console.run_commands();
        }
        if (console.poll_due()) {
            console.poll_sessions();
        }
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

// The CAPI messages the WAN miniport's lines read from the driver, as the
// driver completes their reads: one line each, but DATA_B3.
void trace_wan_messages(orva::io::IoManager& io) {
    io.set_completion_hook([](const IRP& irp, const IO_STACK_LOCATION& at) {
        if (at.MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
            at.Parameters.DeviceIoControl.IoControlCode != orva::IOCTL_ORVA_NDIS_GET_MESSAGE ||
            !NT_SUCCESS(irp.IoStatus.Status) || irp.AssociatedIrp.SystemBuffer == nullptr) {
            return;
        }
        const ULONG_PTR length = std::min<ULONG_PTR>(
            irp.IoStatus.Information, at.Parameters.DeviceIoControl.OutputBufferLength);
        const std::span<const std::uint8_t> message(
            static_cast<const std::uint8_t*>(irp.AssociatedIrp.SystemBuffer), length);
        constexpr std::uint8_t kDataB3 = 0x86;
        if (message.size() >= 8 && message[4] != kDataB3) {
            fmt::print("wan: {}\n", orva::pc::format_capi_message(message));
        }
    });
}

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
    bool wan_messages = false;
    app.add_flag("--wan-messages", wan_messages,
                 "print each CAPI message that the WAN miniport's lines read from the driver, "
                 "but DATA_B3, a line each (\"wan: ...\")");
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

        if (wan_messages) {
            trace_wan_messages(pc.io());
        }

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
