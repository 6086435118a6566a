// Power management of an adapter device on whole machines: which queries
// the adapter refuses for each bus mapping on both systems, the set-power
// paths and the family calls around them, and sleep and wake through the
// machine's power manager. The adapter family is a recording fake installed
// behind the driver's family table.
#include "orva/pc/simulated_pc.h"

#include "driver_machine.h"
#include "fake_family.h"
#include "families.h"
#include "isdnorva.h"
#include "orva/driver_log.h"
#include "orvalog.h"
#include "pnp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace orva::pc {
namespace {

using isdnorva::CapiEntry;
using isdnorva::Card;
using States = std::vector<DEVICE_POWER_STATE>;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------- the fake family

struct FakeFamily {
    Strings events;
    int terminal_calls = 0; // power calls through the terminal adapter family's table
    bool call_present = false;
    pnp::PowerManager* power = nullptr;
};
FakeFamily* g_fake = nullptr;

struct FakeContext {
    Card* card;
};

Card* card_of(void* context) {
    return static_cast<FakeContext*>(context)->card;
}

template <test::AdapterKind Kind>
NTSTATUS fake_create(Card* card, const WCHAR* driver_key, isdnorva::u8 card_type, isdnorva::u8,
                     isdnorva::u8) {
    card->family = new FakeContext{card};
    test::record_adapter_info(card, driver_key, card_type, Kind);
    return STATUS_SUCCESS;
}
NTSTATUS fake_start(void*, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
    return STATUS_SUCCESS;
}
NTSTATUS fake_remove(void* context) {
    delete static_cast<FakeContext*>(context);
    return STATUS_SUCCESS;
}
BOOLEAN fake_call_present(void*) {
    return g_fake->call_present ? TRUE : FALSE;
}
// What the stack below had seen when the family was called.
std::string below(Card* card) {
    return "pdo=" + std::to_string(g_fake->power->device_state_history(card->pdo).size());
}
template <test::AdapterKind Kind> void count_table() {
    g_fake->terminal_calls += Kind == test::AdapterKind::TerminalAdapter ? 1 : 0;
}
template <test::AdapterKind Kind> void fake_power_stop(void* context) {
    count_table<Kind>();
    Card* card = card_of(context);
    g_fake->events.push_back("power_stop D" + std::to_string(card->device_power - 1) + " " +
                             below(card));
}
template <test::AdapterKind Kind> void fake_power_up(void* context) {
    count_table<Kind>();
    Card* card = card_of(context);
    g_fake->events.push_back("power_up D" + std::to_string(card->device_power - 1) + " " +
                             below(card) +
                             (KeGetCurrentIrql() == DISPATCH_LEVEL ? " dpc" : " passive"));
}

// The passive family's shutdown ends its context; the terminal adapter
// family's stops its transport and leaves the removal to the frame.
template <test::AdapterKind Kind> NTSTATUS fake_shutdown(void* context) {
    return Kind == test::AdapterKind::Passive ? fake_remove(context) : STATUS_SUCCESS;
}

template <test::AdapterKind Kind> isdnorva::AdapterFamily fake_family() {
    isdnorva::AdapterFamily family{};
    family.create = &fake_create<Kind>;
    family.start = &fake_start;
    family.remove = &fake_remove;
    family.shutdown = &fake_shutdown<Kind>;
    family.call_present = &fake_call_present;
    family.power_up = &fake_power_up<Kind>;
    family.power_stop = &fake_power_stop<Kind>;
    return family;
}
const isdnorva::AdapterFamily kPassive = fake_family<test::AdapterKind::Passive>();
const isdnorva::AdapterFamily kTerminal = fake_family<test::AdapterKind::TerminalAdapter>();

// ---------------------------------------------------------------- machines

enum class Os { Win98, Win2000 };

enum class Adapter { Passive, TerminalAdapter };

// One adapter, instance 0, in the layout of the system: a passive ISA
// adapter "isa0", or on 2000 a USB terminal adapter "usbta" (98 has only
// the passive one here).
std::string machine_json(Os os, Adapter adapter) {
    if (os == Os::Win98) {
        return R"({"name": "power98", "windows": "98", "devices": [{
          "id": "isa0", "bus": "isa", "hardware_ids": ["ISAPNP\\ORV0100"], "driver": "ISDNORVA",
          "resources": { "ports": [ { "base": "0x300", "length": 8 } ] },
          "registry": [
            { "key": "HKLM\\Enum\\ISAPNP\\ORV0100\\0000",
              "values": { "Driver": "ISDNOrva\\0000", "Mfg": "Orva" } },
            { "key": "HKLM\\System\\CurrentControlSet\\Services\\Class\\ISDNOrva\\0000\\Properties",
              "values": { "NAME": "Power" } } ] }]})";
    }
    const std::string device =
        adapter == Adapter::Passive
            ? test::adapter_device("isa0", test::isa_body("ORV0100", "0x300"),
                                   "ISAPNP\\\\ORV0100\\\\0000", "0000", R"("NAME": "Power")")
            : test::adapter_device(
                  "usbta", R"("bus": "usb", "hardware_ids": ["USB\\VID_1A2B&PID_00C0&REV_0100"],
        "usb": { "vendor_id": "0x1a2b", "product_id": "0x00c0", "port": 1 })",
                  R"(USB\\VID_1A2B&PID_00C0&REV_0100\\0&1)", "0000", R"("NAME": "Power")");
    return R"({"name": "power2000", "windows": "2000", "devices": [)" + device + "]}";
}

class AdapterPowerTest : public test::DriverMachineTest {
  protected:
    AdapterPowerTest() : DriverMachineTest("orva-power-") {}
    void SetUp() override { g_fake = &fake; }
    void TearDown() override {
        DriverMachineTest::TearDown();
        g_fake = nullptr;
    }
    test::FamilyTables families{&kPassive, &kTerminal};

    void boot(Os os, Adapter adapter = Adapter::Passive) {
        device_id = adapter == Adapter::Passive ? "isa0" : "usbta";
        DriverMachineTest::boot(machine_json(os, adapter), "power.json");
        fake.power = &pc->power();
        ASSERT_NE(card(), nullptr);
        enable_log();
    }
    // Adds the adapter anew over a bus that reports `mapping` for S1 to S5.
    void readd(const DEVICE_POWER_STATE (&mapping)[5]) {
        DEVICE_CAPABILITIES caps = *pc->pnp().capabilities(device_id);
        for (int s = 0; s < 5; ++s) {
            caps.DeviceState[PowerSystemSleeping1 + s] = mapping[s];
        }
        pc->pnp().set_bus_capabilities(device_id, caps);
        ASSERT_EQ(pc->pnp().remove(device_id), STATUS_SUCCESS);
        ASSERT_EQ(pc->pnp().start(device_id), STATUS_SUCCESS);
        ASSERT_NE(card(), nullptr);
        enable_log();
    }
    void enable_log() {
        on_power_thread([&] {
            isdnorva::SetLogEnable(capi(), 1);
            capi()->log_options[0] = 0xFF;
        });
        texts();
    }

    CapiEntry* capi() { return driver_entry(); }
    Card* card() { return capi()->cards[0]; }
    PDEVICE_OBJECT pdo() { return pc->pnp().pdo(device_id); }

    // Outside the driver's scope, as the power manager's requests come.
    template <typename Body> void on_power_thread(Body body) {
        pc->pnp().run_in_thread(nullptr, "power test", body);
    }

    // Sends one power request to the top of the adapter's stack and waits
    // for its completion, as the power manager does.
    NTSTATUS send(UCHAR minor, POWER_STATE_TYPE type, int state) {
        IO_STATUS_BLOCK iosb{};
        on_power_thread([&] {
            iosb = pc->pnp().send_and_wait(pdo(), IRP_MJ_POWER, minor, [&](IO_STACK_LOCATION& s) {
                s.Parameters.Power.Type = type;
                if (type == SystemPowerState) {
                    s.Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(state);
                } else {
                    s.Parameters.Power.State.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
                }
                s.Parameters.Power.ShutdownType = PowerActionNone;
            });
        });
        pc->kernel().run_until_idle();
        return iosb.Status;
    }

    // The driver-log texts written since the last call; takes them off the log.
    Strings texts() {
        Strings out;
        on_power_thread([&] {
            isdnorva::LogControl* log = capi()->log;
            for (;;) {
                PLIST_ENTRY link =
                    ExInterlockedRemoveHeadList(&log->queued_list->head, &log->queued_list->lock);
                if (link == nullptr) {
                    break;
                }
                auto* record = reinterpret_cast<isdnorva::u8*>(
                    reinterpret_cast<isdnorva::LogEntry*>(link) + 1);
                const auto length = static_cast<LONG>(record[8] | record[9] << 8);
                if (record[10] == static_cast<isdnorva::u8>(LogRecordType::LOGREC_STRING)) {
                    const char* text = reinterpret_cast<const char*>(record + kLogRecordHeadSize);
                    out.emplace_back(text, strnlen(text, length - kLogRecordHeadSize));
                }
                InterlockedExchangeAdd(&log->queued_bytes, -length);
                isdnorva::FreeMsg(log, record);
            }
        });
        return out;
    }
    static bool has(const Strings& list, const std::string& part) {
        for (const std::string& text : list) {
            if (text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    Strings take_events() {
        Strings out;
        out.swap(fake.events);
        return out;
    }

    void failures_below();

    FakeFamily fake;
    // The adapter's device id in the machine file.
    std::string device_id = "isa0";
};

// ---------------------------------------------------------------- queries

enum class Answer { Pass, Fail1, Fail2 };

struct QueryCase {
    POWER_STATE_TYPE type;
    int state;
    bool call;
    Answer answer;
};

struct MappingCase {
    const char* name;
    Os os;
    DEVICE_POWER_STATE mapping[5]; // S1, S2, S3, S4, S5
    int sleep_state;
    std::vector<QueryCase> queries;
};

constexpr auto D0 = PowerDeviceD0;
constexpr auto D1 = PowerDeviceD1;
constexpr auto D2 = PowerDeviceD2;
constexpr auto D3 = PowerDeviceD3;
constexpr auto S = SystemPowerState;
constexpr auto D = DevicePowerState;

TEST_F(AdapterPowerTest, QueriesAreRefusedWhereTheAdapterCannotFollowOrHasACall) {
    const MappingCase cases[] = {
        {"2000, every sleep D3: deepest D3",
         Os::Win2000,
         {D3, D3, D3, D3, D3},
         4,
         {{S, 4, false, Answer::Pass},
          {S, 4, true, Answer::Fail2},
          {S, 5, true, Answer::Fail2},
          {S, 1, true, Answer::Pass},
          {D, 3, true, Answer::Fail2},
          {D, 1, true, Answer::Pass},
          {S, PowerSystemMaximum, true, Answer::Pass}}}, // no such system state: no device state
        {"98, every sleep D3: none taken",
         Os::Win98,
         {D3, D3, D3, D3, D3},
         0,
         {{S, 4, false, Answer::Pass}, {S, 4, true, Answer::Fail2}, {D, 4, false, Answer::Pass}}},
        {"2000, sleep in D0: only D0 allowed",
         Os::Win2000,
         {D0, D0, D0, D0, D3},
         1,
         {{S, 4, true, Answer::Pass},
          {S, 6, false, Answer::Fail1},
          {D, 2, false, Answer::Fail1},
          {D, 4, true, Answer::Fail1}}},
        {"2000, deepest D1: down to D2",
         Os::Win2000,
         {D1, D2, D3, D1, D3},
         2,
         {{S, 2, false, Answer::Pass},
          {S, 3, false, Answer::Pass},
          {S, 3, true, Answer::Fail2},
          {S, 4, false, Answer::Fail1},
          {D, 3, false, Answer::Pass},
          {D, 4, false, Answer::Fail1}}},
        {"98, S1 only below D3",
         Os::Win98,
         {D2, D3, D3, D1, D3},
         3,
         {{S, 3, false, Answer::Pass}, {S, 2, true, Answer::Fail2}, {S, 5, false, Answer::Pass}}},
        {"2000, the same mapping takes S4",
         Os::Win2000,
         {D2, D3, D3, D1, D3},
         2,
         {{S, 3, false, Answer::Fail1}, {S, 5, false, Answer::Pass}}},
        {"98, the last taken stays, not the deepest",
         Os::Win98,
         {D1, D1, D0, D3, D3},
         1,
         {{S, 2, false, Answer::Fail1}, {S, 4, true, Answer::Pass}}},
    };
    bool booted = false;
    Os os = Os::Win2000;
    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!booted || os != c.os) {
            boot(c.os);
            booted = true;
            os = c.os;
        }
        readd(c.mapping);
        Card* adapter = card();
        EXPECT_EQ(adapter->sleep_state, c.sleep_state);
        EXPECT_EQ(adapter->device_power, PowerDeviceD0);
        for (const QueryCase& q : c.queries) {
            SCOPED_TRACE((q.type == S ? "S" : "D") + std::to_string(q.state) +
                         (q.call ? " call" : ""));
            fake.call_present = q.call;
            const std::uint64_t started = pc->power().start_next_count();
            const NTSTATUS status = send(IRP_MN_QUERY_POWER, q.type, q.state);
            const Strings logged = texts();
            EXPECT_EQ(status, q.answer == Answer::Pass ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
            EXPECT_EQ(has(logged, "QUERY_POWER Fail - 1"), q.answer == Answer::Fail1);
            EXPECT_EQ(has(logged, "QUERY_POWER Fail - 2"), q.answer == Answer::Fail2);
            // A refused query is not passed down: the bus below never starts
            // the next request itself.
            EXPECT_EQ(pc->power().start_next_count() - started, q.answer == Answer::Pass ? 2u : 1u);
            EXPECT_EQ(adapter->io_count, 0);
        }
        // Queries change nothing.
        EXPECT_EQ(adapter->device_power, PowerDeviceD0);
        EXPECT_EQ(take_events(), Strings{});
    }
}

// ---------------------------------------------------------------- set-power

TEST_F(AdapterPowerTest, SetPowerStopsBeforeGoingDownAndPowersUpAfterTheLowerDriver) {
    struct AdapterCase {
        const char* name;
        Adapter adapter;
        bool stops_iso;      // the passive adapter's isochronous streams
        const char* resumed; // the completion's text once the family resumes
        int terminal_calls;  // of the two family calls
    };
    const AdapterCase cases[] = {
        {"passive", Adapter::Passive, true, "Card-1 - ISDNORVA_PowerIrp_Complete - Card", 0},
        {"terminal adapter", Adapter::TerminalAdapter, false,
         "Card-1 - ISDNORVA_PowerIrp_Complete - TA", 2},
    };
    for (const AdapterCase& c : cases) {
        SCOPED_TRACE(c.name);
        boot(Os::Win2000, c.adapter);
        fake.terminal_calls = 0;
        Card* adapter = card();
        ASSERT_EQ(adapter->sleep_state, 4);
        const LONG baseline = adapter->io_count;

        // S0 while in D0: straight down, no device request.
        EXPECT_EQ(send(IRP_MN_SET_POWER, S, PowerSystemWorking), STATUS_SUCCESS);
        Strings logged = texts();
        EXPECT_TRUE(has(logged, "Card-1 - IRP_MN_SET_POWER - SystemPowerState"));
        EXPECT_TRUE(
            has(logged, "Card-1 - IRP_MN_SET_POWER - S 4, New State - 1, Cur State 1, Sys - 1"));
        EXPECT_TRUE(has(logged, "Card-1 - IRP_MN_SET_POWER - Result 0"));
        EXPECT_FALSE(has(logged, "S Request Power IRP"));
        EXPECT_EQ(adapter->io_count, baseline);
        EXPECT_EQ(pc->power().device_state_history(pdo()), States{});
        EXPECT_EQ(take_events(), Strings{});

        // D3: recorded and the streams stopped before the bus sees it.
        EXPECT_EQ(send(IRP_MN_SET_POWER, D, PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_EQ(take_events(), (Strings{"power_stop D3 pdo=0"}));
        EXPECT_EQ(adapter->device_power, PowerDeviceD3);
        EXPECT_EQ(pc->power().device_state(adapter->device), PowerDeviceD3);
        EXPECT_EQ(pc->power().device_state_history(pdo()), (States{D3}));
        logged = texts();
        EXPECT_TRUE(has(logged, "Card-1 - ISDNORVA_SetDevicePowerState - PowerDeviceD3"));
        EXPECT_EQ(has(logged, "StopIso - CardType 1"), c.stops_iso);
        EXPECT_EQ(adapter->io_count, baseline);

        // D0, answered later by the bus: the family resumes in the completion
        // that the bus's answer runs, after the bus has taken the state.
        pc->pnp().set_pdo_answers(device_id, pnp::PdoAnswers::Pended);
        EXPECT_EQ(send(IRP_MN_SET_POWER, D, PowerDeviceD0), STATUS_SUCCESS);
        EXPECT_EQ(take_events(), (Strings{"power_up D0 pdo=2 dpc"}));
        EXPECT_EQ(adapter->device_power, PowerDeviceD0);
        EXPECT_EQ(pc->power().device_state(adapter->device), PowerDeviceD0);
        EXPECT_EQ(pc->power().device_state_history(pdo()), (States{D3, D0}));
        logged = texts();
        EXPECT_TRUE(has(logged, "Card-1 - ISDNORVA_SetDevicePowerState - PowerDeviceD-0"));
        EXPECT_TRUE(has(logged, c.resumed));
        EXPECT_EQ(adapter->io_count, baseline);

        // A device state that does not exist changes nothing and goes down.
        EXPECT_EQ(send(IRP_MN_SET_POWER, D, PowerDeviceMaximum), STATUS_SUCCESS);
        EXPECT_EQ(adapter->device_power, PowerDeviceD0);
        EXPECT_EQ(take_events(), Strings{});
        EXPECT_EQ(pc->power().device_state(adapter->device), PowerDeviceD0);

        // Wait-wake and the other requests are logged and passed down: the bus
        // arms no wake and answers them itself.
        EXPECT_EQ(send(IRP_MN_WAIT_WAKE, D, PowerDeviceD3), STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(has(texts(), "Card-1 - IRP_MN_WAIT_WAKE, C - 1, W - 0"));
        EXPECT_EQ(send(IRP_MN_POWER_SEQUENCE, D, 0), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(adapter->io_count, baseline);
        EXPECT_EQ(adapter->system_power_irp, nullptr);
        EXPECT_EQ(fake.terminal_calls, c.terminal_calls);
    }
}

// ---------------------------------------------------------------- the whole machine

TEST_F(AdapterPowerTest, SleepAndWakeThroughThePowerManager) {
    struct CycleCase {
        const char* name;
        Os os;
        Strings events; // of the family over the cycle
        States below;   // device states the bus took
    };
    const CycleCase cases[] = {
        {"2000: the adapter follows into D3",
         Os::Win2000,
         {"power_stop D3 pdo=0", "power_up D0 pdo=2 passive"},
         {D3, D0}},
        // No sleeping state below D3 on 98: the system goes without the adapter's
        // own device requests.
        {"98: no deepest state, no device requests", Os::Win98, {}, {}},
    };
    for (const CycleCase& c : cases) {
        SCOPED_TRACE(c.name);
        boot(c.os);
        Card* adapter = card();
        const LONG baseline = adapter->io_count;

        // A call keeps the machine awake.
        fake.call_present = true;
        const pnp::SleepOutcome refused = pc->power().sleep(PowerSystemSleeping3);
        EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(refused.refused_by, device_id);
        EXPECT_EQ(adapter->device_power, PowerDeviceD0);
        EXPECT_EQ(adapter->io_count, baseline);
        fake.call_present = false;

        ASSERT_EQ(pc->power().sleep(PowerSystemSleeping3).status, STATUS_SUCCESS);
        pc->kernel().run_until_idle();
        EXPECT_EQ(adapter->io_count, baseline);
        EXPECT_EQ(adapter->system_power_irp, nullptr);
        EXPECT_EQ(adapter->device_power, c.below.empty() ? PowerDeviceD0 : PowerDeviceD3);

        ASSERT_EQ(pc->power().wake(), STATUS_SUCCESS);
        pc->kernel().run_until_idle();
        EXPECT_EQ(adapter->io_count, baseline);
        EXPECT_EQ(adapter->system_power_irp, nullptr);
        EXPECT_EQ(take_events(), c.events);
        EXPECT_EQ(pc->power().device_state_history(pdo()), c.below);

        // Running afterwards: in D0, started, and its stack still serves
        // plug-and-play.
        EXPECT_EQ(adapter->device_power, PowerDeviceD0);
        EXPECT_EQ(adapter->started, 1);
        EXPECT_EQ(pc->pnp().state(device_id), pnp::NodeState::Started);
        EXPECT_EQ(pc->pnp().query_stop(device_id), STATUS_SUCCESS);
        EXPECT_EQ(pc->pnp().cancel_stop(device_id), STATUS_SUCCESS);
        EXPECT_EQ(pc->io().outstanding_irp_count(), 0u);
    }
}

// A failed device request: the power manager refuses to build one, and the
// bus fails one that was sent. Each ends the system request waiting on it.
void AdapterPowerTest::failures_below() {
    boot(Os::Win2000);
    Card* adapter = card();
    const LONG baseline = adapter->io_count;
    pc->power().set_power_requests(pnp::PowerRequests::FailInsufficientResources);

    EXPECT_EQ(send(IRP_MN_SET_POWER, S, PowerSystemSleeping3), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(has(texts(), "Card-1 - IRP_MN_SET_POWER - S Result C000009A"));
    EXPECT_EQ(adapter->system_power_irp, nullptr);
    EXPECT_EQ(adapter->io_count, baseline);
    EXPECT_EQ(adapter->device_power, PowerDeviceD0);
    EXPECT_EQ(take_events(), Strings{});

    // A whole sleep does not hang on it, and the adapter stays usable.
    const std::uint64_t started = pc->power().start_next_count();
    EXPECT_EQ(pc->power().sleep(PowerSystemSleeping3).status, STATUS_SUCCESS);
    EXPECT_GT(pc->power().start_next_count(), started);
    EXPECT_EQ(adapter->io_count, baseline);
    pc->power().set_power_requests(pnp::PowerRequests::Succeed);
    EXPECT_EQ(pc->power().wake(), STATUS_SUCCESS);
    EXPECT_EQ(pc->power().sleep(PowerSystemSleeping1).status, STATUS_SUCCESS);
    EXPECT_EQ(take_events(), (Strings{"power_stop D3 pdo=0"}));
    texts();

    // The adapter does not come back from D3: its family is not resumed,
    // and it counts as off, so that the next S0 asks again. The device
    // request reached the bus, and the driver's dispatch (which takes the
    // adapter as in D0) and its completion (which takes it back as off)
    // both ran.
    pc->pnp().set_device_power_failure(device_id, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(pc->power().wake(), STATUS_SUCCESS);
    pc->kernel().run_until_idle();
    EXPECT_EQ(pc->pnp().device_power_refusals(device_id), 1u);
    // The log drops a text that finds another writer at work, and the
    // device request runs on a thread of its own while the system
    // request's dispatch still writes: with preemption points its texts
    // may be lost, so they are read only from the fixed schedule.
    Strings logged = texts();
    if (!pc->kernel().exploring()) {
        EXPECT_TRUE(has(logged, "Card-1 - ISDNORVA_PowerIrp_Complete - Fail C00000A3"));
        EXPECT_TRUE(
            has(logged, "Card-1 - ISDNORVA_PoRequestCompletion IRP Func 2 Status C00000A3"));
    }
    EXPECT_EQ(take_events(), Strings{});
    EXPECT_EQ(adapter->device_power, PowerDeviceD3);
    EXPECT_EQ(pc->power().device_state(adapter->device), PowerDeviceD3);
    EXPECT_EQ(adapter->system_power_irp, nullptr);
    EXPECT_EQ(adapter->io_count, baseline);

    pc->pnp().set_device_power_failure(device_id, STATUS_SUCCESS);
    EXPECT_EQ(send(IRP_MN_SET_POWER, S, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(take_events(), (Strings{"power_up D0 pdo=2 passive"}));
    EXPECT_EQ(pc->pnp().device_power_refusals(device_id), 1u);
    EXPECT_EQ(adapter->device_power, PowerDeviceD0);
    EXPECT_EQ(adapter->io_count, baseline);
    EXPECT_EQ(adapter->system_power_irp, nullptr);
    EXPECT_EQ(pc->io().outstanding_irp_count(), 0u);
}

TEST_F(AdapterPowerTest, FailuresBelowEndTheRequestsWaitingOnThem) {
    failures_below();
}

// Seeds whose preemption points once let the device request run whole while
// the system request's dispatch held the log.
TEST_F(AdapterPowerTest, FailuresBelowEndTheRequestsWaitingOnThemUnderExploration) {
    for (const std::uint64_t seed : {2u, 3u, 9u}) {
        SCOPED_TRACE(seed);
        explore_with(seed);
        fake.events.clear();
        failures_below();
    }
}

} // namespace
} // namespace orva::pc
