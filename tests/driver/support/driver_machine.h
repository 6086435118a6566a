// A booted machine for the driver's tests: the machine file's adapter
// devices as the driver's installer leaves them in the registry, the
// adapter flags a family records when it creates an adapter, and a fixture
// that boots the machine in a run directory of the test's own, runs driver
// code on a system thread in the driver's scope, and reads what the
// applications and the driver log got.
#pragma once

#include "orva/pc/simulated_pc.h"

#include "capi20.h"
#include "isdnorva.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orva::test {

using Bytes = std::vector<std::uint8_t>;

// One adapter device of a Windows 2000 machine file, served by the driver:
// `body` is the device's bus part, `enum_key` its enumeration key below the
// enumeration root (escaped for the machine file), `instance` its class
// instance and `settings` the values of its "Properties" key.
std::string adapter_device(const std::string& id, const std::string& body,
                           const std::string& enum_key, const std::string& instance,
                           const std::string& settings);
// The bus part of an ISA adapter with eight ports at `port`.
std::string isa_body(const std::string& hardware_id, const std::string& port);
// Instance 0: an ISA passive adapter "alpha", the first to start and
// controller 1; instance 1: a USB terminal adapter "beta", controller 2.
// `registry` holds further keys of the machine file, comma-separated.
std::string passive_and_terminal_machine(const std::string& name, const std::string& registry = "");

enum class AdapterKind { Passive, TerminalAdapter };

// What a family's create does with the adapter flags: the card type and
// the passive flag in the Card and in the adapter's "INFO" value.
void record_adapter_info(isdnorva::Card* card, const WCHAR* driver_key, std::uint8_t card_type,
                         AdapterKind kind);

// A CAPI message of `length` bytes: header, address, zero filler.
Bytes capi_message(std::uint16_t length, std::uint16_t applid, std::uint8_t command,
                   std::uint8_t subcommand, std::uint16_t msgno, std::uint32_t address);

// An empty run directory for the running test, named after `prefix`, the
// process and the test. The run directories of `prefix` that a test
// process left when it ended before its clean-up (killed, or aborted) go
// first; those of running processes stay.
std::filesystem::path fresh_run_dir(const std::string& prefix);

enum class Fresh { No, Yes };

class DriverMachineTest : public ::testing::Test {
  protected:
    // The run directory is named after `prefix` and the test, and emptied.
    explicit DriverMachineTest(const std::string& prefix);
    // The machine goes, then its run directory: whatever the test's outcome,
    // also when TearDown did not get that far.
    ~DriverMachineTest() override;
    void TearDown() override;

    // Boots the machine anew; a fresh boot starts from an empty run
    // directory (registry, event log, adapters' flash), another keeps it.
    void boot(const machine_desc::Machine& machine, Fresh fresh = Fresh::Yes);
    void boot(const std::string& json, const std::string& file_name, Fresh fresh = Fresh::Yes);

    // The chip models noted no set-up value that their board's wiring does
    // not take, and no FIFO served without its initialisation: checked
    // for each machine when the next boots and at the test's end.
    void expect_chips_set_up();

    // The driver's control device extension; null when the driver is not loaded.
    isdnorva::CapiEntry* driver_entry();
    // Boots passive_and_terminal_machine(name) and hands out the driver's
    // entry, the passive adapter "alpha" (instance 0) and the terminal
    // adapter "beta" (instance 1), both started; fails the test otherwise.
    void boot_two_adapters(const std::string& name, isdnorva::CapiEntry*& capi,
                           isdnorva::Card*& passive, isdnorva::Card*& ta,
                           const std::string& registry = "");

    template <typename Body> void on_thread(Body body) {
        pc->pnp().run_in_thread("\\Driver\\ISDNORVA", "test", body);
    }

    // Runs `body` on a system thread inside synchronised execution with
    // `interrupt`: the interrupt routine waits until it ends.
    void synchronized_with(PKINTERRUPT interrupt, std::function<void()> body);

    // Turns the driver log on with every option set.
    void log_everything();
    // How many queued driver-log records carry the text (or the bytes).
    std::size_t log_count(const std::string& text);
    bool logged(const std::string& text) { return log_count(text) != 0; }
    // The queued driver-log records, oldest first, each from its time stamp on.
    std::vector<Bytes> log_records();
    // How many entries of the machine's event log carry the message id.
    std::size_t events(std::uint32_t message_id);

    // An application for every card (or the card named) through the
    // exported register call; its id.
    std::uint16_t register_app(isdnorva::Context** out = nullptr, const char* card_name = nullptr);
    std::uint16_t put_message(std::uint16_t applid, const Bytes& message);
    // Every message waiting for the application, oldest first.
    std::vector<Bytes> answers(std::uint16_t applid);

    // An application's release on a system thread of its own, waited for
    // from a system thread: however the preemption points move the clock,
    // it ends well within a second.
    struct Release {
        KEVENT done;
        bool released = false;
    };
    void release_on_thread(Release& release, isdnorva::CapiEntry* capi, std::uint16_t applid);
    bool wait_released(Release& release);

    // Schedule exploration with this seed for the machines booted from now
    // on, whatever ORVA_EXPLORE_SEED says: a seed that once failed, kept.
    void explore_with(std::uint64_t seed) { fixed_seed = seed; }

    std::filesystem::path run_dir;
    std::unique_ptr<pc::SimulatedPc> pc;

  protected:
    // The exploration seed the next boot takes, if any.
    std::optional<std::uint64_t> seed() const;

  private:
    std::optional<std::uint64_t> fixed_seed;
};

} // namespace orva::test
