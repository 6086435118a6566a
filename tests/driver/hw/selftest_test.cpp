// The self test of the internal boards against the register-level models
// of the Siemens boards, through the driver's own start: a good board of
// each type starts with "ACT" 0; a board with a fault fails its restart
// with the "ACT" code and the event-log entry of the test that caught it;
// a board sharing its line with another device passes.
#include "bringup.h"
#include "driver_machine.h"
#include "line_boards.h"
#include "orva/eventlog_messages.h"
#include "orva/models/chips/siemens.h"
#include "orva/models/scenario.h"
#include "orva100.h"
#include "selftest.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using isdnorva::ORVA100_Context;
using models::chips::siemens::SiemensBoard;

constexpr std::uint32_t kRegisterTestFailed = 0x10000020;
constexpr std::uint32_t kInterruptTestFailed = 0x10000040;

struct BoardCase {
    const char* name;
    const char* hardware_id; // ISA id, or a PCI device id
    const char* model;
    bool pci;
};

const BoardCase kIpac = {"Ipac", "ORV0108", "ipac", false};
const BoardCase kIsacHscx = {"IsacHscx", "ORV0100", "isac-hscx", false};

const BoardCase kBoards[] = {
    kIpac,
    {"IpacPci", "0110", "ipac-pci", true},
    kIsacHscx,
    {"IsacHscxWithAnalogPort", "ORV0101", "isac-hscx", false},
    {"IccHscxOnTheUInterface", "ORV0104", "icc-hscx", false},
};

std::string settings(const std::string& name) {
    return R"("NAME": ")" + name + R"(")";
}

// A board of the case's type at `port` on IRQ `irq` (ISA), or in PCI slot 9, as
// class instance `instance`; ISA boards of one machine have different ids.
std::string board_device(const BoardCase& c, const std::string& id, const std::string& instance,
                         const std::string& port = "0x300", unsigned irq = 5, bool shared = false) {
    const std::string model = R"("model": { "type": ")" + std::string(c.model) + R"(" }, )";
    if (c.pci) {
        const std::string device = c.hardware_id;
        return adapter_device(
            id,
            model + R"("bus": "pci", "hardware_ids": ["PCI\\VEN_1A2B&DEV_)" + device +
                R"(&SUBSYS_00000000"], "pci": { "bus": 0, "slot": 9, "function": 0,
                "vendor_id": "0x1a2b", "device_id": "0x)" +
                device + R"(", "class_code": "0x020400", "bars": [
                { "kind": "io", "size": 8, "base": "0xd100" },
                { "kind": "io", "size": 128, "base": "0xd000" } ],
                "interrupt_line": 11, "interrupt_pin": 1 })",
            "PCI\\\\VEN_1A2B&DEV_" + device + "&SUBSYS_00000000\\\\0&48", instance, settings(id));
    }
    const std::string hardware_id = c.hardware_id;
    return adapter_device(id,
                          model + R"("bus": "isa", "hardware_ids": ["ISAPNP\\)" + hardware_id +
                              R"("], "resources": { "ports": [ { "base": ")" + port +
                              R"(", "length": 8 } ], "interrupt": { "irq": )" +
                              std::to_string(irq) + R"(, "mode": "latched", "shared": )" +
                              (shared ? "true" : "false") + " } }",
                          "ISAPNP\\\\" + hardware_id + "\\\\0000", instance, settings(id));
}

// The machine has a network for its fault plan; the boards are not on a
// line.
std::string machine_of(const std::vector<std::string>& devices) {
    std::string list;
    for (const std::string& device : devices) {
        list += (list.empty() ? "" : ",") + device;
    }
    return R"({"name": "selftest", "windows": "2000", "devices": [)" + list +
           R"(], "network": { "seed": 5, "lines": [ { "name": "line-a", "kind": "bus" } ] } })";
}

class SelfTestTest : public DriverMachineTest {
  public:
    SelfTestTest() : DriverMachineTest("orva-selftest-") {}

    std::optional<std::uint32_t> act(const char* instance = "0000") {
        auto key = pc->registry().open_key(
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
            u"{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\" +
            std::u16string(instance, instance + 4) + u"\\Properties");
        if (!key.ok()) {
            return std::nullopt;
        }
        auto value = pc->registry().get_dword(*key, u"ACT");
        return value.ok() ? std::optional<std::uint32_t>(*value) : std::nullopt;
    }
    // The texts of the event-log entries with the id.
    std::vector<std::string> logged_texts(std::uint32_t message_id) {
        std::vector<std::string> texts;
        for (const auto& entry : pc->eventlog().entries()) {
            if (entry.message_id == message_id) {
                texts.push_back(entry.strings.empty() ? "" : entry.strings.back());
            }
        }
        return texts;
    }
    ORVA100_Context* context(int card = 0) {
        isdnorva::Card* c = driver_entry()->cards[card];
        return c != nullptr ? static_cast<ORVA100_Context*>(c->family) : nullptr;
    }
    SiemensBoard* board(const char* id = "board") {
        return dynamic_cast<SiemensBoard*>(pc->board(id));
    }
    // `occurrences` (1-based) limits the rule to those; empty: every one.
    void add_fault(const char* site, std::optional<std::string> target = std::nullopt,
                   std::uint32_t mask = 0, std::uint32_t value = 0,
                   std::vector<std::uint64_t> occurrences = {}) {
        models::FaultRule rule;
        rule.site = site;
        rule.line = "board";
        rule.probability = 1.0;
        rule.occurrences = std::move(occurrences);
        rule.target = std::move(target);
        rule.mask = mask;
        rule.value = value;
        pc->network()->faults().add(rule);
    }
    // A kernel timer that runs `routine` with `argument` every `period_ms`
    // from `period_ms` on, until the test cancels it.
    struct Periodic {
        KTIMER timer;
        KDPC dpc;
    };
    void start_periodic(Periodic& periodic, PKDEFERRED_ROUTINE routine, PVOID argument,
                        LONG period_ms) {
        on_thread([&] {
            KeInitializeTimerEx(&periodic.timer, NotificationTimer);
            KeInitializeDpc(&periodic.dpc, routine, argument);
            LARGE_INTEGER due;
            due.QuadPart = -10000LL * period_ms;
            KeSetTimerEx(&periodic.timer, due, period_ms, &periodic.dpc);
        });
    }
    void stop_periodic(Periodic& periodic) {
        on_thread([&] { KeCancelTimer(&periodic.timer); });
    }
    void expect_started(ORVA100_Context* c, const char* instance = "0000") {
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(act(instance), 0u);
        EXPECT_NE(c->interrupt, nullptr);
        EXPECT_EQ(c->thread_run, 1);
        EXPECT_EQ(c->self_test[isdnorva::SELF_TEST_RESULT], 7);
        EXPECT_EQ(c->self_test[isdnorva::SELF_TEST_PHASE], 0);
    }
};

// The real start of every Siemens board type: the register test and the
// provoked interrupts pass, "ACT" is 0 and no self-test entry is logged;
// the family's interrupt routine and the worker run.
TEST_F(SelfTestTest, AGoodBoardOfEachTypeStartsWithActZero) {
    for (const BoardCase& c : kBoards) {
        SCOPED_TRACE(c.name);
        boot(machine_of({board_device(c, "board", "0000")}), "selftest.json");
        ASSERT_NE(board(), nullptr);
        expect_started(context());
        EXPECT_TRUE(logged_texts(kMsgIoSelfTestFailed).empty());
        EXPECT_TRUE(logged_texts(kMsgIrqSelfTestFailed).empty());
        EXPECT_EQ(pc->hal().connected_interrupts(c.pci ? 11 : 5), 1u);
    }
}

struct FaultCase {
    const char* name;
    BoardCase board;
    std::function<void(SelfTestTest&)> inflict;
    std::uint32_t act;
    std::uint32_t message;
    const char* text; // the raw port base or IRQ, in hexadecimal
};

// Each fault fails the restart; a register-test failure carries the
// result byte of the interrupt test of the earlier, good start.
TEST_F(SelfTestTest, EachFaultFailsWithItsActCodeAndEventLogEntry) {
    const FaultCase cases[] = {
        {"AStuckTimerBitOfTheIsac", kIsacHscx,
         [](SelfTestTest& t) { t.add_fault("chip.status.stuck", "D.TIMR", 0x01, 0x00); },
         kRegisterTestFailed | 0x07000000, kMsgIoSelfTestFailed, "300"},
        {"AStuckBitOfHscxB", kIsacHscx,
         [](SelfTestTest& t) { t.add_fault("chip.status.stuck", "B.TIMR", 0x80, 0x80); },
         kRegisterTestFailed | 0x07000000, kMsgIoSelfTestFailed, "300"},
        {"AnIpacWhoseHscxBDoesNotAnswer", kIpac,
         [](SelfTestTest& t) { t.add_fault("chip.status.stuck", "B.STAR", 0xFF, 0x00); },
         kRegisterTestFailed | 0x07000000, kMsgIoSelfTestFailed, "300"},
        {"ARemovedBoard", kIsacHscx, [](SelfTestTest& t) { t.board()->remove(); },
         kRegisterTestFailed | 0x07000000, kMsgIoSelfTestFailed, "300"},
        {"NoInterrupt", kIsacHscx, [](SelfTestTest& t) { t.add_fault("chip.irq.lost"); },
         kInterruptTestFailed, kMsgIrqSelfTestFailed, "5"},
        {"AnIpacWithoutInterrupt", kIpac, [](SelfTestTest& t) { t.add_fault("chip.irq.lost"); },
         kInterruptTestFailed, kMsgIrqSelfTestFailed, "5"},
        // The third phase's interrupt is lost in every attempt: the first
        // two phases' bits show in the top byte.
        {"TheThirdPhasesInterruptLost", kIsacHscx,
         [](SelfTestTest& t) {
             t.add_fault("chip.irq.lost", std::nullopt, 0, 0, {3, 6, 9});
         },
         kInterruptTestFailed | 0x03000000, kMsgIrqSelfTestFailed, "5"},
        {"AnInterruptOnTheWrongLine", kIsacHscx,
         [](SelfTestTest& t) { t.add_fault("chip.irq.wrong", std::nullopt, 0, 7); },
         kInterruptTestFailed, kMsgIrqSelfTestFailed, "5"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        boot(machine_of({board_device(c.board, "board", "0000")}), "selftest.json");
        expect_started(context());
        ASSERT_EQ(pc->pnp().stop("board"), STATUS_SUCCESS);
        c.inflict(*this);
        EXPECT_NE(pc->pnp().restart("board"), STATUS_SUCCESS);
        EXPECT_EQ(act().value_or(0) & ~0x200u, c.act); // a removal marks it idle
        EXPECT_EQ(logged_texts(c.message), std::vector<std::string>{c.text});
        // Nothing of the failed start runs on.
        EXPECT_EQ(pc->hal().connected_interrupts(5), 0u);
        if (ORVA100_Context* adapter = context()) {
            EXPECT_EQ(adapter->interrupt, nullptr);
            EXPECT_EQ(adapter->thread_run, 0);
        }
    }
}

// Readings of the register test's identity registers that a good chip
// gives too: the ISAC's status with bit 0x02 (0x4A), and an HFC-S PCI
// that identifies itself as 0x9x. The restart passes.
TEST_F(SelfTestTest, EveryIdentityAGoodChipReadsPasses) {
    struct IdentityCase {
        const char* name;
        std::string device;
        const char* target;
        std::uint32_t mask, value;
    };
    const IdentityCase cases[] = {
        {"IsacStar4A", board_device(kIsacHscx, "board", "0000"), "D.STAR", 0x02, 0x02},
        {"IpacStar4A", board_device(kIpac, "board", "0000"), "D.STAR", 0x02, 0x02},
        {"HfcSPciIdentity9x", hfc_pci_board({.line = ""}), "CHIP_ID", 0xF0, 0x90},
    };
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.name);
        boot(machine_of({c.device}), "selftest.json");
        ASSERT_EQ(act(), 0u);
        ASSERT_EQ(pc->pnp().stop("board"), STATUS_SUCCESS);
        add_fault("chip.status.stuck", c.target, c.mask, c.value);
        EXPECT_EQ(pc->pnp().restart("board"), STATUS_SUCCESS);
        EXPECT_EQ(act(), 0u);
        EXPECT_TRUE(logged_texts(kMsgIoSelfTestFailed).empty());
    }
}

// Whatever else signals the card's event (here a timer every 10 ms), a
// phase waits for its own interrupt: a board whose interrupt never comes
// is waited for 4 s in each of three phases of three attempts, with the
// pauses around each phase.
TEST_F(SelfTestTest, OtherSignalsOfTheCardEventDoNotEndAPhaseEarly) {
    boot(machine_of({board_device(kIsacHscx, "board", "0000")}), "selftest.json");
    ORVA100_Context* c = context();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(pc->pnp().stop("board"), STATUS_SUCCESS);
    add_fault("chip.irq.lost");
    Periodic signal;
    start_periodic(
        signal,
        [](PKDPC, PVOID card, PVOID, PVOID) {
            KeSetEvent(&static_cast<isdnorva::Card*>(card)->sync_event, IO_NO_INCREMENT, FALSE);
        },
        c->card, 10);
    const std::int64_t before = pc->kernel().uptime();
    EXPECT_NE(pc->pnp().restart("board"), STATUS_SUCCESS);
    const std::int64_t took = pc->kernel().uptime() - before;
    stop_periodic(signal);
    EXPECT_EQ(act().value_or(0) & ~0x200u, kInterruptTestFailed);
    EXPECT_GE(took, 9 * (4000 + 200) * kernel::kUnitsPerMillisecond);
}

// Two boards on one shared IRQ: the second one's self test runs while
// the first one's interrupt routine is connected and its line is being
// activated, and each one's routine is called for the other's
// interrupts. Both start, and the first keeps its line.
TEST_F(SelfTestTest, ABoardSharingItsLineWithAnotherDevicePasses) {
    boot(machine_of({board_device(kIsacHscx, "board", "0000", "0x300", 5, true),
                     board_device(kIpac, "other", "0001", "0x320", 5, true)}),
         "selftest.json");
    expect_started(context(0), "0000");
    expect_started(context(1), "0001");
    EXPECT_EQ(pc->hal().connected_interrupts(5), 2u);

    ASSERT_EQ(pc->pnp().stop("other"), STATUS_SUCCESS);
    // The first board interrupts throughout the other's test.
    board("board")->d().layer1(models::TerminalState::F6);
    ASSERT_EQ(pc->pnp().restart("other"), STATUS_SUCCESS);
    expect_started(context(1), "0001");
    EXPECT_EQ(pc->hal().connected_interrupts(5), 2u);
}

// Another device on the shared line interrupts every millisecond, under
// seeded schedule exploration: the test interrupt routine runs for each of
// them, between any two of the register test's accesses that are not under
// its lock, and must not come between an index-port write and its data.
TEST_F(SelfTestTest, ABoardSharingItsLineWithANoisyDevicePasses) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        explore_with(seed);
        boot(machine_of({board_device(kIsacHscx, "board", "0000", "0x300", 5, true)}),
             "selftest.json");
        expect_started(context());
        ASSERT_EQ(pc->pnp().stop("board"), STATUS_SUCCESS);
        hal::InterruptPin noise(pc->hal(), 5, "noise");
        Periodic pulses;
        start_periodic(
            pulses,
            [](PKDPC, PVOID pin, PVOID, PVOID) { static_cast<hal::InterruptPin*>(pin)->pulse(); },
            &noise, 1);
        const std::size_t unclaimed = pc->hal().count("interrupt.unclaimed irq=5");
        EXPECT_EQ(pc->pnp().restart("board"), STATUS_SUCCESS);
        stop_periodic(pulses);
        expect_started(context());
        EXPECT_GT(pc->hal().count("interrupt.unclaimed irq=5"), unclaimed);
    }
}

// The test interrupt routine sets the off-hook flag from the hook state
// the port reports: a second hook interrupt with the same state (the hook
// switch bounced) leaves it.
TEST_F(SelfTestTest, TheHookFlagFollowsTheReportedState) {
    boot(machine_of({board_device(kBoards[3], "board", "0000")}), "selftest.json");
    ORVA100_Context* c = context();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->analog_port, 1);
    auto* board = dynamic_cast<models::chips::siemens::SiemensBoard*>(pc->board("board"));
    ASSERT_NE(board, nullptr);
    struct Step {
        std::optional<bool> off_hook; // the hook switch moves to; none: no hook interrupt
        std::uint8_t flag;
    };
    const Step steps[] = {{true, 1}, {true, 1}, {false, 0}, {false, 0}, {std::nullopt, 0}, {true, 1}};
    struct Hook {
        ORVA100_Context* context;
        models::chips::siemens::SiemensBoard* board;
        std::optional<bool> off_hook;
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        Hook hook{c, board, steps[i].off_hook};
        // The switch moves under the interrupt lock, so that the test
        // routine is the one that sees it.
        on_thread([&] {
            KeSynchronizeExecution(
                static_cast<PKINTERRUPT>(c->interrupt),
                [](PVOID argument) {
                    auto* h = static_cast<Hook*>(argument);
                    if (h->off_hook) {
                        h->board->set_off_hook(*h->off_hook);
                    }
                    return isdnorva::ISRAtInit(nullptr, h->context);
                },
                &hook);
        });
        EXPECT_EQ(c->off_hook, steps[i].flag);
    }
}

} // namespace
} // namespace orva::test
