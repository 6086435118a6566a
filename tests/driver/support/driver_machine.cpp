/*
 * Gives driver tests a simulated PC to boot and helpers to drive the driver on it. Machine
 * descriptions are assembled as JSON text and parsed by boot(), which replaces any earlier machine
 * and takes its exploration seed from the fixture or the environment. Later helpers find the
 * driver's state through its device extension and call its CAPI functions on threads of that
 * machine, so a boot has to come first. Each test has its own run directory, removed once the
 * machine using it is gone.
 */
#include "driver_machine.h"

#include "capi_path.h"
#include "log_records.h"
#include "orvalog.h"
#include "regutil.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <signal.h>
#include <unistd.h>

namespace orva::test {
namespace {

// Used both in the Driver value and in the class key path, which must agree for a device to lead
// to its settings.
constexpr const char* kClassGuid = "{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";

// A parameterized test's name holds '/', which cannot be in a directory name.
std::string safe_name(std::string name) {
    for (char& c : name) {
        c = c == '/' ? '_' : c;
    }
    return name;
}

} // namespace

// Splices the arguments into JSON unescaped, so body and settings must be valid JSON members and
// backslashes in enum_key must already be doubled. The Driver value, GUID\instance, names the
// class key whose Properties subkey receives the settings.
std::string adapter_device(const std::string& id, const std::string& body,
                           const std::string& enum_key, const std::string& instance,
                           const std::string& settings) {
    return R"({ "id": ")" + id + R"(", "driver": "ISDNORVA", )" + body +
           R"(, "registry": [ { "key": "HKLM\\System\\CurrentControlSet\\Enum\\)" + enum_key +
           R"(", "values": { "Driver": ")" + kClassGuid + R"(\\)" + instance +
           R"(", "Mfg": "Orva" } }, { "key": "HKLM\\System\\CurrentControlSet\\Control\\Class\\)" +
           kClassGuid + R"(\\)" + instance + R"(\\Properties", "values": { )" + settings +
           " } } ] }";
}

// The port is quoted text such as "0x300", which with length 8 covers 0x300 to 0x307.
std::string isa_body(const std::string& hardware_id, const std::string& port) {
    return R"("bus": "isa", "hardware_ids": ["ISAPNP\\)" + hardware_id +
           R"("], "resources": { "ports": [ { "base": ")" + port + R"(", "length": 8 } ] })";
}

// The ISA card takes class instance 0000 and the USB adapter 0001. boot_two_adapters() expects
// them in that order in the driver's card table. The registry argument is the inside of a JSON
// array and may be empty.
std::string passive_and_terminal_machine(const std::string& name, const std::string& registry) {
    const std::string isa =
        adapter_device("isa0", isa_body("ORV0100", "0x300"), "ISAPNP\\\\ORV0100\\\\0000", "0000",
                       R"("NAME": "alpha")");
    const std::string usb_ta = adapter_device(
        "usbta", R"("bus": "usb", "hardware_ids": ["USB\\VID_1A2B&PID_00C0&REV_0100"],
        "usb": { "vendor_id": "0x1a2b", "product_id": "0x00c0", "port": 1 })",
        R"(USB\\VID_1A2B&PID_00C0&REV_0100\\0&1)", "0001", R"("NAME": "beta")");
    return R"({"name": ")" + name + R"(", "windows": "2000", "registry": [)" + registry +
           R"(], "devices": [)" + isa + "," + usb_ta + "]}";
}

// Puts the card type in the top byte and the passive flag in bit 0: type 0x12 gives 0x12000001
// when passive and 0x12000000 otherwise. The card and the registry receive the same value.
void record_adapter_info(isdnorva::Card* card, const WCHAR* driver_key, std::uint8_t card_type,
                         AdapterKind kind) {
    isdnorva::u32 info = static_cast<isdnorva::u32>(card_type) << 24;
    if (kind == AdapterKind::Passive) {
        info |= 1;
    }
    card->info = info;
    isdnorva::UpdateRegistry(driver_key, u"INFO", REG_DWORD, &info, sizeof info);
}

// Writes the 12-byte CAPI header and leaves the parameters zero, so length must be at least 12.
Bytes capi_message(std::uint16_t length, std::uint16_t applid, std::uint8_t command,
                   std::uint8_t subcommand, std::uint16_t msgno, std::uint32_t address) {
    Bytes m(length, 0);
    isdnorva::capi_put_u16(m.data(), length);
    isdnorva::capi_put_u16(m.data() + 2, applid);
    m[4] = command;
    m[5] = subcommand;
    isdnorva::capi_put_u16(m.data() + 6, msgno);
    isdnorva::capi_put_u32(m.data() + 8, address);
    return m;
}

namespace {

// Whether the process named in a run directory's name (prefix, process
// id, '-', test) has ended. A test's name begins with a letter, so a name
// that goes on with digits after the number belongs to a longer prefix that
// ends in a number ("orva-bridge-98-" beside "orva-bridge-"), not to this one.
bool left_by_ended_process(const std::string& name, const std::string& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    std::size_t end = prefix.size();
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) {
        ++end;
    }
    // For prefix "orva-bridge-", the name "orva-bridge-4321-Boots" yields 4321. The size test
    // comes before name[end] and name[end + 1] are read, and the limit of nine digits keeps the
    // number within a 32-bit pid_t.
    if (end == prefix.size() || end + 1 >= name.size() || name[end] != '-' ||
        end - prefix.size() > 9 || std::isdigit(static_cast<unsigned char>(name[end + 1]))) {
        return false;
    }
    const pid_t pid =
        static_cast<pid_t>(std::stol(name.substr(prefix.size(), end - prefix.size())));
    // Signal 0 only probes for the process. A failure other than ESRCH, such as EPERM, means it
    // still exists, so its directory is kept.
    return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

// Must be called while a test is running, since the name comes from current_test_info(). The
// returned directory does not exist yet. Leftovers of ended processes are cleared on a best-effort
// basis: an error ends the scan or leaves that directory behind.
std::filesystem::path fresh_run_dir(const std::string& prefix) {
    const std::filesystem::path temp(::testing::TempDir());
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(temp, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (left_by_ended_process(it->path().filename().string(), prefix)) {
            std::error_code ignored;
            std::filesystem::remove_all(it->path(), ignored);
        }
    }
    // The process id keeps runs of the same test from several build trees apart.
    std::filesystem::path dir =
        temp / (prefix + std::to_string(::getpid()) + "-" +
                safe_name(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir);
    return dir;
}

namespace {

// Schedule exploration for the driver suites: with ORVA_EXPLORE_SEED=N set,
// every machine boots with exploration on, seeded with N plus the number of
// the test run's repetition (--gtest_repeat tries a seed per repetition).
class RepetitionCounter : public ::testing::EmptyTestEventListener {
  public:
    void OnTestIterationStart(const ::testing::UnitTest&, int iteration) override {
        repetition = iteration;
    }
    static inline int repetition = 0;
};

// The initializer runs before main, so the listener is in place for the first repetition. The
// listener list takes ownership of the counter.
[[maybe_unused]] const bool counter_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RepetitionCounter);
    return true;
}();

// An unset or empty variable means no exploration. Repetitions count from 0, so a base of 100
// gives 102 in the third.
std::optional<std::uint64_t> explore_seed() {
    const char* base = std::getenv("ORVA_EXPLORE_SEED");
    if (base == nullptr || *base == '\0') {
        return std::nullopt;
    }
    return std::strtoull(base, nullptr, 10) +
           static_cast<std::uint64_t>(RepetitionCounter::repetition);
}

} // namespace

DriverMachineTest::DriverMachineTest(const std::string& prefix) : run_dir(fresh_run_dir(prefix)) {}

DriverMachineTest::~DriverMachineTest() {
    // The machine goes before its directory. The removal uses the non-throwing overload because an
    // exception leaving a destructor would end the program.
    pc.reset();
    std::error_code ignored;
    std::filesystem::remove_all(run_dir, ignored);
}

// A set fixed_seed wins over the environment and does not vary with the repetition.
std::optional<std::uint64_t> DriverMachineTest::seed() const {
    return fixed_seed ? fixed_seed : explore_seed();
}

void DriverMachineTest::TearDown() {
    if (HasFailure()) {
        if (const auto seed = this->seed()) {
            std::fprintf(
                stderr, "schedule exploration seed %llu; replay with ORVA_EXPLORE_SEED=%llu\n",
                static_cast<unsigned long long>(*seed), static_cast<unsigned long long>(*seed));
        }
    }
    // The transcript belongs to the machine, so it must be checked before the reset.
    expect_chips_set_up();
    pc.reset();
    std::filesystem::remove_all(run_dir);
}

// Fails the test for each transcript line that mentions chip.setup, showing the line. Without a
// machine there is nothing to check.
void DriverMachineTest::expect_chips_set_up() {
    if (!pc) {
        return;
    }
    for (const std::string& line : pc->hal().transcript()) {
        EXPECT_EQ(line.find("chip.setup"), std::string::npos) << line;
    }
}

void DriverMachineTest::boot(const machine_desc::Machine& machine, Fresh fresh) {
    // The outgoing machine is checked and destroyed before its directory is touched. Without
    // Fresh::Yes the directory stays, and the next machine starts on what the last one left there.
    expect_chips_set_up();
    pc.reset();
    if (fresh == Fresh::Yes) {
        std::filesystem::remove_all(run_dir);
    }
    // The suites that get no exploration shards run with this set.
    EXPECT_EQ(std::getenv("ORVA_EXPLORE_SEEDLESS"), nullptr)
        << "this suite boots a machine that takes the exploration seed: take it off "
           "ORVA_EXPLORE_SEEDLESS (tests/driver/CMakeLists.txt)";
    pc::PcOptions options;
    options.run_dir = run_dir;
    options.fresh = fresh == Fresh::Yes;
    options.explore_seed = seed();
    pc = std::make_unique<pc::SimulatedPc>(machine, options);
}

void DriverMachineTest::boot(const std::string& json, const std::string& file_name, Fresh fresh) {
    boot(pc::parse_machine(json, file_name), fresh);
}

// Returns null when the driver has not created its device. The pointer belongs to the current
// machine and is stale after the next boot.
isdnorva::CapiEntry* DriverMachineTest::driver_entry() {
    PDEVICE_OBJECT device = pc->io().lookup_device("\\Device\\ISDNORVA");
    return device != nullptr ? static_cast<isdnorva::CapiEntry*>(device->DeviceExtension) : nullptr;
}

// The ASSERT macros return only from this function, so a caller that goes on to use the pointers
// should check for a fatal failure first.
void DriverMachineTest::boot_two_adapters(const std::string& name, isdnorva::CapiEntry*& capi,
                                          isdnorva::Card*& passive, isdnorva::Card*& ta,
                                          const std::string& registry) {
    boot(passive_and_terminal_machine(name, registry), name + ".json");
    capi = driver_entry();
    ASSERT_NE(capi, nullptr);
    passive = capi->cards[0];
    ta = capi->cards[1];
    ASSERT_NE(passive, nullptr);
    ASSERT_NE(ta, nullptr);
    ASSERT_TRUE(passive->started);
    ASSERT_TRUE(ta->started);
}

namespace {
// KeSynchronizeExecution takes a plain function and a context pointer, so the std::function
// travels as the context.
BOOLEAN run_body(PVOID body) {
    (*static_cast<std::function<void()>*>(body))();
    return TRUE;
}
} // namespace

// The body runs with the interrupt's lock held at its raised IRQL, shutting out the service
// routine, so it must not wait.
void DriverMachineTest::synchronized_with(PKINTERRUPT interrupt, std::function<void()> body) {
    on_thread([&] { KeSynchronizeExecution(interrupt, run_body, &body); });
}

void DriverMachineTest::log_everything() {
    isdnorva::CapiEntry* capi = driver_entry();
    ASSERT_NE(capi, nullptr);
    on_thread([&] {
        isdnorva::SetLogEnable(capi, 1);
        for (isdnorva::u8& option : capi->log_options) {
            option = 0xFF;
        }
    });
}

// Counts records, not occurrences: a record holding the text twice adds one. Building the string
// from a range keeps embedded zero bytes searchable.
std::size_t DriverMachineTest::log_count(const std::string& text) {
    std::size_t n = 0;
    for (const Bytes& record : log_records()) {
        const std::string bytes(record.begin(), record.end());
        n += bytes.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

std::size_t DriverMachineTest::events(std::uint32_t message_id) {
    std::size_t n = 0;
    for (const auto& entry : pc->eventlog().entries()) {
        n += entry.message_id == message_id ? 1 : 0;
    }
    return n;
}

// Callable only while the driver's device exists.
std::vector<Bytes> DriverMachineTest::log_records() {
    return queued_log_records(driver_entry()->log);
}

// The thread keeps a reference to release, so that object must outlive the thread. The flag is set
// before the event, so a woken waiter sees it.
void DriverMachineTest::release_on_thread(Release& release, isdnorva::CapiEntry* capi,
                                          std::uint16_t applid) {
    KeInitializeEvent(&release.done, NotificationEvent, FALSE);
    pc->kernel().create_thread("release", 8, [capi, &release, applid] {
        EXPECT_EQ(isdnorva::ISDNORVA_capi_release(capi, applid), isdnorva::CAPI_INFO_OK);
        release.released = true;
        KeSetEvent(&release.done, IO_NO_INCREMENT, FALSE);
    });
}

bool DriverMachineTest::wait_released(Release& release) {
    LARGE_INTEGER limit;
    // Negative means relative, in units of 100 ns: 10,000,000 units are one second.
    limit.QuadPart = -1000 * 10000;
    KeWaitForSingleObject(&release.done, Executive, KernelMode, FALSE, &limit);
    // The flag decides, not the wait status, so a timeout gives false. The notification event
    // stays signalled, so a later call can wait again.
    return release.released;
}

std::uint16_t DriverMachineTest::register_app(isdnorva::Context** out, const char* card_name) {
    isdnorva::CapiEntry* capi = driver_entry();
    std::uint16_t id = 0;
    on_thread([&] {
        // A failed ASSERT leaves only the lambda, so the function still returns whatever id holds,
        // 0 if it was never written.
        ASSERT_EQ(isdnorva::ISDNORVA_capi_register(capi, 3072, 2, 7, 2048, out, &id,
                                                   card_name != nullptr ? isdnorva::NAMED
                                                                        : isdnorva::NOT_NAMED,
                                                   card_name, isdnorva::SLOTS_ASCENDING),
                  0);
    });
    return id;
}

std::uint16_t DriverMachineTest::put_message(std::uint16_t applid, const Bytes& message) {
    isdnorva::CapiEntry* capi = driver_entry();
    // Starts nonzero so that a call that never ran cannot pass for success.
    std::uint16_t info = 0xFFFF;
    on_thread([&] {
        info = isdnorva::ISDNORVA_capi_put_message(capi, applid, message.data(),
                                                   static_cast<isdnorva::u32>(message.size()));
    });
    return info;
}

// Empties the application's queue, so a second call returns only messages that arrived since. Each
// message is copied by the length in its first two bytes, because CAPI keeps it valid only until
// the next get.
std::vector<Bytes> DriverMachineTest::answers(std::uint16_t applid) {
    isdnorva::CapiEntry* capi = driver_entry();
    std::vector<Bytes> out;
    on_thread([&] {
        const isdnorva::u8* m = nullptr;
        while (isdnorva::ISDNORVA_capi_get_message(capi, applid, &m) == 0) {
            out.emplace_back(m, m + isdnorva::capi_get_u16(m));
        }
    });
    return out;
}

} // namespace orva::test
