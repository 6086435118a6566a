// Adapter devices under plug-and-play on whole machines: each adapter is
// added, typed from its hardware id, named, numbered and handed to its
// family; stop, removal and their queries; the request count; PCI
// configuration through the bus driver; and unloading. The two families are
// recording fakes installed behind the driver's family tables.
#include "orva/pc/simulated_pc.h"

#include "driver_machine.h"
#include "fake_family.h"
#include "families.h"
#include "isdnorva.h"
#include "log_records.h"
#include "orva/eventlog_messages.h"
#include "orva/manufacturer.h"
#include "orvalog.h"
#include "pnp.h"
#include "regutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orva::pc {
namespace {

using isdnorva::CapiEntry;
using isdnorva::Card;

// ---------------------------------------------------------------- the fake families

struct FakeContext {
    Card* card;
    char family; // 'P' passive, 'T' terminal adapter
};

struct FakeFamilies {
    std::vector<std::string> events;
    std::set<int> refuse_create;           // instances whose creation fails
    std::set<int> call_present;            // instances that refuse a query-remove
    std::set<int> fail_start_holding;      // start fails leaving a request running 20 ms
    std::set<int> hold_on_query_remove;    // a request runs 20 ms from the query on
    std::set<int> transfers_until_cleanup; // two transfers from the start to the clean-up
    int live_contexts = 0;
};
FakeFamilies* g_fake = nullptr;

std::string tag(const FakeContext* context) {
    return std::string(1, context->family) + std::to_string(context->card->instance);
}

void record(const FakeContext* context, const std::string& what) {
    g_fake->events.push_back(tag(context) + " " + what);
}

// A request of the adapter's own that runs for 20 ms of virtual time.
void hold_request(FakeContext* context) {
    Card* card = context->card;
    isdnorva::ISDNORVA_IncrementIoCount(card);
    const std::string name = tag(context);
    pnp::PnpManager::current_or_null()->kernel().create_thread("holder", 8, [card, name] {
        LARGE_INTEGER delay;
        delay.QuadPart = -20 * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        g_fake->events.push_back(name + " released");
        isdnorva::ISDNORVA_DecrementIoCount(card);
    });
}

template <char Family>
NTSTATUS fake_create(Card* card, const WCHAR* driver_key, isdnorva::u8 card_type,
                     isdnorva::u8 variant, isdnorva::u8 u_flag) {
    g_fake->events.push_back(std::string(1, Family) + std::to_string(card->instance) + " create " +
                             std::to_string(card_type) + " " + std::to_string(variant) + " " +
                             std::to_string(u_flag));
    if (g_fake->refuse_create.count(card->instance) != 0) {
        return STATUS_NO_SUCH_DEVICE;
    }
    card->family = new FakeContext{card, Family};
    ++g_fake->live_contexts;
    test::record_adapter_info(card, driver_key, card_type,
                              Family == 'P' ? test::AdapterKind::Passive
                                            : test::AdapterKind::TerminalAdapter);
    return STATUS_SUCCESS;
}

FakeContext* fc(void* context) {
    return static_cast<FakeContext*>(context);
}

NTSTATUS fake_start(void* context, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST raw) {
    record(fc(context), std::string("start") + (translated != nullptr ? " T" : " -") +
                            (raw != nullptr ? "R" : "-"));
    if (g_fake->fail_start_holding.count(fc(context)->card->instance) != 0) {
        hold_request(fc(context));
        return STATUS_UNSUCCESSFUL;
    }
    if (g_fake->transfers_until_cleanup.count(fc(context)->card->instance) != 0) {
        isdnorva::ISDNORVA_IncrementIoCount(fc(context)->card);
        isdnorva::ISDNORVA_IncrementIoCount(fc(context)->card);
    }
    return STATUS_SUCCESS;
}
NTSTATUS fake_stop(void* context) {
    record(fc(context), "stop");
    return STATUS_SUCCESS;
}
BOOLEAN fake_query_stop(void* context) {
    record(fc(context), "query_stop");
    return TRUE;
}
void fake_cancel_stop(void* context, NTSTATUS status) {
    record(fc(context), "cancel_stop " + std::to_string(status));
}
BOOLEAN fake_query_remove(void* context) {
    record(fc(context), "query_remove");
    const int instance = fc(context)->card->instance;
    if (g_fake->hold_on_query_remove.count(instance) != 0) {
        hold_request(fc(context));
    }
    return g_fake->call_present.count(instance) != 0 ? FALSE : TRUE;
}
void fake_cancel_remove(void* context) {
    record(fc(context), "cancel_remove");
}
void fake_relations(void* context) {
    record(fc(context), "relations");
}
NTSTATUS fake_remove(void* context) {
    record(fc(context), "remove");
    delete fc(context);
    --g_fake->live_contexts;
    return STATUS_SUCCESS;
}
void fake_cleanup(void* context) {
    record(fc(context), "cleanup");
    if (g_fake->transfers_until_cleanup.count(fc(context)->card->instance) != 0) {
        isdnorva::ISDNORVA_DecrementIoCount(fc(context)->card);
        isdnorva::ISDNORVA_DecrementIoCount(fc(context)->card);
    }
}
// The passive family's shutdown runs its own clean-up and removal and ends
// its context; the terminal adapter family's only shuts the transport down
// and leaves both to the frame.
NTSTATUS fake_shutdown(void* context) {
    record(fc(context), "shutdown");
    if (fc(context)->family == 'P') {
        delete fc(context);
        --g_fake->live_contexts;
    }
    return STATUS_SUCCESS;
}
isdnorva::u32 fake_firmware(void* context, isdnorva::u8* answer) {
    answer[0] = 1;
    answer[1] = 2;
    answer[2] = static_cast<isdnorva::u8>(fc(context)->family);
    return 3;
}

template <char Family> isdnorva::AdapterFamily fake_family() {
    isdnorva::AdapterFamily family{};
    family.create = &fake_create<Family>;
    family.start = &fake_start;
    family.stop = &fake_stop;
    family.query_stop = &fake_query_stop;
    family.cancel_stop = &fake_cancel_stop;
    family.query_remove = &fake_query_remove;
    family.cancel_remove = &fake_cancel_remove;
    family.query_relations = &fake_relations;
    family.remove = &fake_remove;
    family.cleanup = &fake_cleanup;
    family.shutdown = &fake_shutdown;
    family.get_firmware = &fake_firmware;
    return family;
}

const isdnorva::AdapterFamily kPassive = fake_family<'P'>();
const isdnorva::AdapterFamily kTerminal = fake_family<'T'>();

// ---------------------------------------------------------------- machines

using test::adapter_device;

std::string isa(const std::string& id, const std::string& hardware_id, const std::string& instance,
                const std::string& settings, const std::string& port) {
    return adapter_device(id, test::isa_body(hardware_id, port),
                          "ISAPNP\\\\" + hardware_id + "\\\\0000", instance, settings);
}

// Instance 2 (ISA) and instance 0 (W6692 PCI) start in this order; instance
// 3 (ISA) fails its start; instance 5 (USB terminal adapter) is refused by
// its family at boot; instance 4 has an id no family serves; instance 15
// does not fit the driver's tables.
std::string test_machine() {
    const std::string pci = adapter_device(
        "pci0",
        R"("bus": "pci", "hardware_ids": ["PCI\\VEN_1050&DEV_6692&SUBSYS_01201A2B&REV_00"],
        "pci": { "bus": 0, "slot": 9, "function": 0, "vendor_id": "0x1050", "device_id": "0x6692",
                 "subsystem_vendor_id": "0x1a2b", "subsystem_id": "0x0120", "class_code": "0x020400",
                 "bars": [ { "kind": "io", "size": 256, "base": "0xd000" } ],
                 "interrupt_line": 11, "interrupt_pin": 1 })",
        R"(PCI\\VEN_1050&DEV_6692&SUBSYS_01201A2B&REV_00\\0&48)", "0000",
        R"("NAME": "ABCDEFGHIJKLMNOPQRST")");
    const std::string usb_ta =
        adapter_device("usbta",
                       R"("bus": "usb", "hardware_ids": ["USB\\VID_1A2B&PID_00C0&REV_0100"],
        "usb": { "vendor_id": "0x1a2b", "product_id": "0x00c0", "port": 1 })",
                       R"(USB\\VID_1A2B&PID_00C0&REV_0100\\0&1)", "0005", R"("NAME": "")");
    return R"({"name": "pnp", "windows": "2000", "devices": [)" +
           isa("isa2", "ORV0100", "0002", R"("BASE": "Twenty-two characters!")", "0x300") + "," +
           pci + "," + isa("isa3", "ORV0102", "0003", R"("NAME": "failing")", "0x310") + "," +
           usb_ta + "," + isa("isa4", "XYZ0001", "0004", R"("NAME": "unknown")", "0x320") + "," +
           isa("isa15", "ORV0101", "0015", R"("NAME": "too far")", "0x330") + "]}";
}

class PnpTest : public test::DriverMachineTest {
  protected:
    PnpTest() : DriverMachineTest("orva-pnp-") {}
    void SetUp() override { g_fake = &fake; }
    void TearDown() override {
        DriverMachineTest::TearDown();
        g_fake = nullptr;
    }
    test::FamilyTables families{&kPassive, &kTerminal};

    void boot(const machine_desc::Machine& m) {
        machine = m;
        DriverMachineTest::boot(machine);
    }
    void boot_test_machine() {
        fake.refuse_create = {5};
        fake.fail_start_holding = {3};
        boot(parse_machine(test_machine(), "pnp.json"));
    }

    CapiEntry* capi() { return driver_entry(); }
    Card* card(int instance) { return capi()->cards[instance]; }

    std::u16string properties(int instance, bool win98 = false) {
        char number[8];
        std::snprintf(number, sizeof number, "%04d", instance);
        std::u16string key = win98 ? u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\"
                                     u"Class\\ISDNOrva\\"
                                   : u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\"
                                     u"Class\\{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\";
        return key + std::u16string(number, number + 4) + u"\\Properties";
    }
    std::optional<std::uint32_t> dword(int instance, const std::u16string& name) {
        auto key = pc->registry().open_key(properties(instance));
        if (!key.ok()) {
            return std::nullopt;
        }
        auto value = pc->registry().get_dword(*key, name);
        return value.ok() ? std::optional<std::uint32_t>(*value) : std::nullopt;
    }
    std::u16string string(int instance, const std::u16string& name) {
        auto key = pc->registry().open_key(properties(instance));
        if (!key.ok()) {
            return u"<no key>";
        }
        auto value = pc->registry().get_string(*key, name);
        return value.ok() ? *value : u"<none>";
    }
    bool has_binary(int instance, const std::u16string& name, std::size_t size) {
        auto key = pc->registry().open_key(properties(instance));
        if (!key.ok()) {
            return false;
        }
        auto value = pc->registry().get_binary(*key, name);
        return value.ok() && value->size() == size;
    }
    // The events of one adapter ("P2", "T5", ...), without its tag, from `from` on.
    std::vector<std::string> events(const std::string& who, std::size_t from = 0) {
        std::vector<std::string> out;
        for (std::size_t i = from; i < fake.events.size(); ++i) {
            if (fake.events[i].rfind(who + " ", 0) == 0) {
                out.push_back(fake.events[i].substr(who.size() + 1));
            }
        }
        return out;
    }
    std::size_t count(const std::string& who, const std::string& what, std::size_t from = 0) {
        const auto list = events(who, from);
        return static_cast<std::size_t>(std::count(list.begin(), list.end(), what));
    }
    std::size_t eventlog_count(std::uint32_t message_id) {
        std::size_t n = 0;
        for (const auto& entry : pc->eventlog().entries()) {
            n += entry.message_id == message_id ? 1 : 0;
        }
        return n;
    }

    FakeFamilies fake;
    machine_desc::Machine machine;
};

TEST_F(PnpTest, AddsTypesNamesNumbersAndForksEachAdapter) {
    boot_test_machine();
    CapiEntry* entry = capi();
    ASSERT_NE(entry, nullptr);

    // Typed from the hardware id and handed to the family of the type.
    EXPECT_EQ(events("P2").at(0), "create 0 0 0");
    EXPECT_EQ(events("P0").at(0), "create 11 0 0");
    EXPECT_EQ(events("P3").at(0), "create 2 0 0");
    EXPECT_EQ(events("T5"), (std::vector<std::string>{"create 192 0 0"}));

    // Started in file order: instance 2, then instance 0.
    ASSERT_NE(card(2), nullptr);
    ASSERT_NE(card(0), nullptr);
    EXPECT_EQ(card(2)->controller, 1);
    EXPECT_EQ(card(0)->controller, 2);
    EXPECT_EQ(entry->controller_of[2], 1);
    EXPECT_EQ(entry->controller_of[0], 2);
    EXPECT_EQ(entry->started_cards, 2);
    EXPECT_EQ(entry->next_controller, 3);
    for (int instance : {2, 0}) {
        SCOPED_TRACE(instance);
        Card* c = card(instance);
        EXPECT_EQ(c->signature, isdnorva::CARD_SIGNATURE);
        EXPECT_EQ(c->info & 1u, 1u); // read back from "INFO"
        EXPECT_EQ(c->started, 1);
        EXPECT_EQ(c->resources_held, 1);
        EXPECT_EQ(c->redial_limit, 3);
        EXPECT_EQ(c->ap_state, 1);
        EXPECT_EQ(c->profile[0], 1);
        // B1 0 to 3; B2 0, 1, 9, 10 and 11; B3 0 to 3: what the stack takes.
        EXPECT_EQ(c->profile[8], 0x0F);
        EXPECT_EQ(c->profile[12], 0x03);
        EXPECT_EQ(c->profile[13], 0x0E);
        EXPECT_EQ(c->profile[16], 0x0F);
        EXPECT_EQ(c->io_count, 0);
        EXPECT_EQ(KeReadStateEvent(&c->idle_event), 1);
        // Requests answered at once leave no stale wake-up behind.
        EXPECT_EQ(KeReadStateEvent(&c->sync_event), 0);
        EXPECT_EQ(entry->log_options[instance], 0x39);
        EXPECT_EQ(dword(instance, u"ACT"), 0x10008000u);
        EXPECT_TRUE(has_binary(instance, u"PMAP", 28));
        EXPECT_EQ(events("P" + std::to_string(instance)).at(1), "start TR");
    }
    std::u16string key_name = entry->driver_keys[2];
    EXPECT_EQ(key_name, std::u16string(u"{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\0002"));

    // Names: "BASE" cut to 12 characters and the instance, written back; a
    // long "NAME" stays whole in the registry and is cut in the tables.
    EXPECT_EQ(string(2, u"NAME"), u"Twenty-two c-02");
    EXPECT_STREQ(card(2)->name, "Twenty-two c-02");
    EXPECT_STREQ(entry->card_names[2], "Twenty-two c-02");
    EXPECT_EQ(string(0, u"NAME"), u"ABCDEFGHIJKLMNOPQRST");
    EXPECT_STREQ(card(0)->name, "ABCDEFGHIJKLMNO");
    EXPECT_STREQ(entry->card_names[0], "ABCDEFGHIJKLMNO");

    // A failed family start: no controller, the stack removed.
    EXPECT_EQ(card(3), nullptr);
    EXPECT_EQ(entry->controller_of[3], 0);
    // Refused by its family: no card, only "PMAP".
    EXPECT_EQ(card(5), nullptr);
    EXPECT_TRUE(has_binary(5, u"PMAP", 28));
    // Unknown hardware id: refused with its event, "ACT" and "PMAP".
    EXPECT_EQ(card(4), nullptr);
    EXPECT_EQ(dword(4, u"ACT"), 0x10000100u);
    EXPECT_TRUE(has_binary(4, u"PMAP", 28));
    EXPECT_TRUE(events("P4").empty());
    // Instance 15 indexes no table: refused before any family is asked.
    EXPECT_EQ(dword(15, u"ACT"), 0x10000100u);
    EXPECT_TRUE(events("P15").empty());
    EXPECT_EQ(eventlog_count(orva::kMsgCardNotSupported), 2u);
    for (int instance = 0; instance < isdnorva::MAX_CARDS; ++instance) {
        if (instance != 0 && instance != 2) {
            EXPECT_EQ(entry->cards[instance], nullptr) << instance;
        }
    }

    // Firmware and the call query fork on "INFO" bit 0.
    isdnorva::u8 firmware[3] = {};
    EXPECT_EQ(isdnorva::ISDNORVA_GetFirmware(card(2), firmware), 3u);
    EXPECT_EQ(firmware[2], 'P');
}

TEST_F(PnpTest, ControllerNumbersAreKeptPerInstanceForTheLifeOfTheDriver) {
    boot_test_machine();
    CapiEntry* entry = capi();
    ASSERT_EQ(pc->pnp().remove("pci0"), STATUS_SUCCESS);
    ASSERT_EQ(pc->pnp().remove("isa2"), STATUS_SUCCESS);
    EXPECT_EQ(entry->started_cards, 0);
    EXPECT_EQ(entry->cards[0], nullptr);
    EXPECT_EQ(entry->cards[2], nullptr);
    // The removal ORs "idle" into the old value.
    EXPECT_EQ(dword(0, u"ACT"), 0x10008200u);
    EXPECT_EQ(entry->log_options[0], 0x38);
    EXPECT_EQ(count("P0", "remove"), 1u);

    // Instance 0 comes back with a fresh Card and its old number.
    ASSERT_EQ(pc->pnp().start("pci0"), STATUS_SUCCESS);
    ASSERT_NE(card(0), nullptr);
    EXPECT_EQ(card(0)->controller, 2);
    // A new instance gets the next number.
    fake.refuse_create.clear();
    ASSERT_EQ(pc->pnp().start("usbta"), STATUS_SUCCESS);
    ASSERT_NE(card(5), nullptr);
    EXPECT_EQ(card(5)->controller, 3);
    EXPECT_EQ(card(5)->info & 1u, 0u);
    // A USB adapter has no resources to hand on.
    EXPECT_EQ(events("T5"), (std::vector<std::string>{"create 192 0 0", "create 192 0 0",
                                                      "start --", "relations"}));
    EXPECT_STREQ(card(5)->name, "ISDNOrva-05");
    EXPECT_EQ(string(5, u"NAME"), u"ISDNOrva-05");
    EXPECT_EQ(entry->started_cards, 2);
    EXPECT_EQ(entry->next_controller, 4);
}

TEST_F(PnpTest, StopAndRestartRunTheCleanUpOncePerStartAndCountOnce) {
    boot_test_machine();
    CapiEntry* entry = capi();
    const std::size_t mark = fake.events.size();
    ASSERT_EQ(pc->pnp().stop("isa2"), STATUS_SUCCESS);
    EXPECT_EQ(events("P2", mark), (std::vector<std::string>{"query_stop", "cleanup", "stop"}));
    EXPECT_EQ(card(2)->resources_held, 0);
    EXPECT_EQ(card(2)->stop_pending, 0);
    ASSERT_EQ(pc->pnp().restart("isa2"), STATUS_SUCCESS);
    EXPECT_EQ(card(2)->controller, 1);
    EXPECT_EQ(entry->started_cards, 2);
    EXPECT_EQ(entry->next_controller, 3);
    // The removal after the restart cleans up once more, for the new start.
    ASSERT_EQ(pc->pnp().remove("isa2"), STATUS_SUCCESS);
    EXPECT_EQ(count("P2", "cleanup", mark), 2u);
    EXPECT_EQ(entry->started_cards, 1);
}

TEST_F(PnpTest, QueryStopIsRefusedWhileAnotherRequestIsInProgress) {
    boot_test_machine();
    Card* c = card(2);
    on_thread([&] { isdnorva::ISDNORVA_IncrementIoCount(c); });
    EXPECT_EQ(pc->pnp().query_stop("isa2"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pc->pnp().state("isa2"), pnp::NodeState::Started);
    EXPECT_EQ(c->stop_pending, 0);
    EXPECT_EQ(c->io_count, 1);

    on_thread([&] { isdnorva::ISDNORVA_DecrementIoCount(c); });
    EXPECT_EQ(pc->pnp().query_stop("isa2"), STATUS_SUCCESS);
    EXPECT_EQ(c->stop_pending, 1);
    EXPECT_EQ(pc->pnp().cancel_stop("isa2"), STATUS_SUCCESS);
    EXPECT_EQ(c->stop_pending, 0);
    EXPECT_EQ(events("P2").back(), "cancel_stop 0");
    EXPECT_EQ(c->io_count, 0);
}

TEST_F(PnpTest, QueryRemoveAsksTheFamilyAndTheRemovalWaitsForRequestsToDrain) {
    boot_test_machine();
    Card* c = card(0);
    fake.call_present = {0};
    EXPECT_EQ(pc->pnp().query_remove("pci0"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c->remove_pending, 0);
    EXPECT_EQ(pc->pnp().state("pci0"), pnp::NodeState::Started);

    // Accepted, with a request of the adapter's own still running: the
    // query does not wait for it.
    fake.call_present.clear();
    fake.hold_on_query_remove = {0};
    const std::size_t mark = fake.events.size();
    EXPECT_EQ(pc->pnp().query_remove("pci0"), STATUS_SUCCESS);
    EXPECT_EQ(events("P0", mark), (std::vector<std::string>{"query_remove"}));
    EXPECT_EQ(c->remove_pending, 1);
    EXPECT_EQ(pc->pnp().cancel_remove("pci0"), STATUS_SUCCESS);
    EXPECT_EQ(c->remove_pending, 0);

    // The removal runs the clean-up, then waits for every request still
    // running before the family stops and removes the adapter.
    EXPECT_EQ(pc->pnp().remove("pci0"), STATUS_SUCCESS);
    const auto ended = events("P0", mark);
    ASSERT_GE(ended.size(), 4u);
    EXPECT_EQ(std::count(ended.begin(), ended.end(), "released"), 2);
    EXPECT_EQ(std::vector<std::string>(ended.end() - 2, ended.end()),
              (std::vector<std::string>{"stop", "remove"}));
    EXPECT_LT(std::find(ended.begin(), ended.end(), "cleanup"),
              std::find(ended.begin(), ended.end(), "stop"));
}

TEST_F(PnpTest, RemovalWaitsForRequestsStillRunning) {
    boot_test_machine();
    // Instance 3's start failed leaving a request of its own running; the
    // removal that follows ran the clean-up and took the adapter down only
    // after the request ended.
    EXPECT_EQ(events("P3"), (std::vector<std::string>{"create 2 0 0", "start TR", "cleanup",
                                                      "released", "stop", "remove"}));
    EXPECT_EQ(pc->pnp().state("isa3"), pnp::NodeState::Removed);
}

// A family whose transfers stay in flight while the adapter runs and end
// only in its clean-up (as a USB adapter's pipes do): its removal, asked
// for or by surprise, runs that clean-up and completes.
TEST_F(PnpTest, RemovalEndsTransfersThatOnlyTheCleanUpEnds) {
    fake.transfers_until_cleanup = {0, 2};
    boot_test_machine();
    ASSERT_EQ(card(2)->io_count, 2);
    std::size_t mark = fake.events.size();
    EXPECT_EQ(pc->pnp().remove("isa2"), STATUS_SUCCESS);
    EXPECT_EQ(events("P2", mark),
              (std::vector<std::string>{"query_remove", "cleanup", "stop", "remove"}));
    EXPECT_EQ(capi()->cards[2], nullptr);
    EXPECT_EQ(pc->pnp().state("isa2"), pnp::NodeState::Removed);

    mark = fake.events.size();
    EXPECT_EQ(pc->pnp().unplug("pci0"), STATUS_SUCCESS);
    EXPECT_EQ(events("P0", mark), (std::vector<std::string>{"cleanup", "stop", "remove"}));
    EXPECT_EQ(pc->pnp().state("pci0"), pnp::NodeState::Unplugged);
}

TEST_F(PnpTest, SurpriseRemovalIsNeverRefusedAndReplugWorks) {
    boot_test_machine();
    fake.call_present = {2};
    const std::size_t mark = fake.events.size();
    EXPECT_EQ(pc->pnp().unplug("isa2"), STATUS_SUCCESS);
    EXPECT_EQ(pc->pnp().state("isa2"), pnp::NodeState::Unplugged);
    EXPECT_EQ(events("P2", mark), (std::vector<std::string>{"cleanup", "stop", "remove"}));
    EXPECT_EQ(capi()->cards[2], nullptr);
    EXPECT_EQ(capi()->started_cards, 1);

    fake.call_present.clear();
    EXPECT_EQ(pc->pnp().replug("isa2"), STATUS_SUCCESS);
    ASSERT_NE(card(2), nullptr);
    EXPECT_EQ(card(2)->controller, 1);
    EXPECT_EQ(capi()->started_cards, 2);
}

// A shutdown ends each family's adapter as that family needs: the passive
// family's shutdown does all of it, the terminal adapter's is followed by
// its clean-up and removal. The plug-and-play removal afterwards finds no
// family context left.
TEST_F(PnpTest, ShutdownOfAnAdapterEndsItsFamilyOnceBeforeTheRemoval) {
    struct Case {
        const char* device;
        int instance;
        const char* who;
        std::vector<std::string> ended; // the family's records from the shutdown on
    };
    const Case cases[] = {
        {"isa2", 2, "P2", {"shutdown"}},
        {"usbta", 5, "T5", {"shutdown", "cleanup", "remove"}},
    };
    boot_test_machine();
    fake.refuse_create.clear();
    ASSERT_EQ(pc->pnp().start("usbta"), STATUS_SUCCESS);
    ASSERT_EQ(fake.live_contexts, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        Card* adapter = card(c.instance);
        ASSERT_NE(adapter, nullptr);
        const std::size_t mark = fake.events.size();
        const int live = fake.live_contexts;
        const int started = capi()->started_cards;
        on_thread([&] {
            PIRP irp = IoAllocateIrp(adapter->device->StackSize, FALSE);
            PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
            stack->MajorFunction = IRP_MJ_SHUTDOWN;
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS {
                    return STATUS_MORE_PROCESSING_REQUIRED;
                },
                nullptr, TRUE, TRUE, TRUE);
            IoCallDriver(adapter->device, irp);
            IoFreeIrp(irp);
        });
        EXPECT_EQ(events(c.who, mark), c.ended);
        EXPECT_EQ(capi()->cards[c.instance], nullptr);
        EXPECT_EQ(capi()->started_cards, started - 1);
        EXPECT_EQ(fake.live_contexts, live - 1);
        const std::size_t removal = fake.events.size();
        ASSERT_EQ(pc->pnp().remove(c.device), STATUS_SUCCESS);
        EXPECT_TRUE(events(c.who, removal).empty());
    }
    EXPECT_EQ(fake.live_contexts, 1);
}

TEST_F(PnpTest, PciConfigurationGoesThroughTheBusDriver) {
    boot_test_machine();
    Card* pci = card(0);
    Card* isa = card(2);
    std::uint8_t subsystem[4] = {};
    std::uint8_t value[4] = {0x78, 0x56, 0x34, 0x12};
    BOOLEAN read = FALSE;
    BOOLEAN written = FALSE;
    BOOLEAN isa_read = TRUE;
    BOOLEAN out_of_range = TRUE;
    pc->pnp().set_pdo_answers("pci0", pnp::PdoAnswers::Pended);
    on_thread([&] {
        read = isdnorva::GetBusData(pci, 0x2C, subsystem);
        written = isdnorva::SetBusData(pci, 0x80, value);
        std::uint8_t dummy[4];
        isa_read = isdnorva::GetBusData(isa, 0x2C, dummy);
        out_of_range = isdnorva::GetBusData(pci, 0xFE, dummy);
    });
    EXPECT_TRUE(read);
    EXPECT_EQ(subsystem[0] | subsystem[1] << 8, 0x1A2B);
    EXPECT_EQ(subsystem[2] | subsystem[3] << 8, 0x0120);
    EXPECT_TRUE(written);
    const auto* space = pc->pnp().config_space("pci0");
    ASSERT_NE(space, nullptr);
    EXPECT_EQ((*space)[0x80], 0x78);
    EXPECT_EQ((*space)[0x83], 0x12);
    EXPECT_FALSE(isa_read);
    EXPECT_FALSE(out_of_range);
    // Pended answers woke exactly the waits they were for.
    EXPECT_EQ(KeReadStateEvent(&pci->sync_event), 0);
}

TEST_F(PnpTest, UnloadLeavesNothingBehind) {
    boot_test_machine();
    fake.refuse_create.clear();
    ASSERT_EQ(pc->pnp().start("usbta"), STATUS_SUCCESS);
    EXPECT_NO_THROW(pc->shutdown());
    EXPECT_EQ(fake.live_contexts, 0);
    EXPECT_EQ(pc->io().lookup_device("\\Device\\ISDNORVA"), nullptr);
}

// Every example machine of an adapter kind boots with its adapter typed and
// handed to the right family.
struct ExampleCase {
    const char* file;
    const char* id;
    const char* created; // the family's creation record of instance 0
    bool win98;
};

TEST_F(PnpTest, ExampleMachinesTypeTheirAdapters) {
    const ExampleCase cases[] = {
        {"isdnorva-isa.json", "isa0", "P0 create 0 0 0", false},
        {"isdnorva-pci-w6692.json", "pci0", "P0 create 11 0 0", false},
        {"isdnorva-pci-hfcs.json", "pci0", "P0 create 14 0 0", false},
        {"isdnorva-pccard.json", "pccard0", "P0 create 16 0 0", true},
        {"isdnorva-usb-passive.json", "usb0", "P0 create 64 0 0", false},
        {"isdnorva-serial-ta.json", "com2-ta", "T0 create 128 0 0", true},
        {"isdnorva-usb-ta.json", "usb0", "T0 create 192 0 0", false},
    };
    for (const ExampleCase& example : cases) {
        SCOPED_TRACE(example.file);
        fake.events.clear();
        boot(load_machine(std::filesystem::path(ORVA_EXAMPLES_DIR) / example.file));
        EXPECT_EQ(fake.events.size() >= 2 ? fake.events[0] : "", example.created);
        EXPECT_EQ(pc->pnp().state(example.id), pnp::NodeState::Started)
            << pc->pnp().problem(example.id);
        ASSERT_NE(capi()->cards[0], nullptr);
        EXPECT_EQ(capi()->cards[0]->controller, 1);
        EXPECT_EQ(capi()->win98, example.win98 ? 1 : 0);
        pc->shutdown();
        pc.reset();
        EXPECT_EQ(fake.live_contexts, 0);
    }
}

// ---------------------------------------------------------------- what a start sends

// The two adapters behind the recording family, which keeps every message
// the driver sends them.
class AdapterStartTest : public test::DriverMachineTest {
  protected:
    AdapterStartTest() : DriverMachineTest("orva-start-") {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(boot_two_adapters("start", capi, passive, ta));
    }

    // The driver's own MANUFACTURER requests to an instance from `from` on:
    // their function codes, each checked for the driver's header.
    std::vector<std::uint32_t> functions(int instance, std::size_t from) {
        std::vector<std::uint32_t> out;
        for (std::size_t i = from; i < fake.received.size(); ++i) {
            const test::Bytes& m = fake.received[i].bytes;
            if (fake.received[i].instance != instance || m[4] != 0xFF) {
                continue;
            }
            EXPECT_EQ(m[5], 0x80);                               // a request
            EXPECT_EQ(isdnorva::capi_get_u16(m.data() + 2), 0u); // of no application
            EXPECT_EQ(isdnorva::capi_get_u16(m.data() + 6), 0u); // message number 0
            const std::uint32_t function = isdnorva::capi_get_u32(m.data() + 12);
            if (function == orva::MANU_ORVA_LOG_OPTION) {
                EXPECT_EQ(m.size(), 17u);
                EXPECT_EQ(m[16], 0x39);
            } else if (function != orva::MANU_ORVA_ADD_USER) {
                EXPECT_EQ(m.size(), 16u);
            }
            out.push_back(function);
        }
        return out;
    }
    // The log's records from `from` on: texts as they read, the announcement
    // of a changed adapter list as "names changed".
    std::vector<std::string> log_since(std::size_t from) {
        std::vector<std::string> out;
        const auto records = log_records();
        for (std::size_t i = from; i < records.size(); ++i) {
            if (records[i][10] == isdnorva::LogType(LogRecordType::LOGREC_NAMES_CHANGED)) {
                EXPECT_EQ(records[i].size(), 11u);
                out.push_back("names changed");
            } else {
                out.push_back(test::log_text(records[i]));
            }
        }
        return out;
    }

    test::FakeAdapterFamily fake;
    test::FakeFamilyInstall install{fake};
    CapiEntry* capi = nullptr;
    Card* passive = nullptr;
    Card* ta = nullptr;
};

TEST_F(AdapterStartTest, AStartSendsTheLogSettingsAndOpensABusyTerminalAdapter) {
    using orva::MANU_ORVA_ADD_USER;
    using orva::MANU_ORVA_LOG_ENABLE;
    using orva::MANU_ORVA_LOG_OPTION;
    using orva::MANU_ORVA_OPEN_TA;
    // At boot the log is on and nobody uses an adapter.
    for (int instance : {0, 1}) {
        EXPECT_EQ(functions(instance, 0),
                  (std::vector<std::uint32_t>{MANU_ORVA_LOG_OPTION, MANU_ORVA_LOG_ENABLE}));
    }
    struct Case {
        const char* what;
        const char* device;
        int instance;
        std::uint8_t log_on;
        bool listening; // an application listens on both adapters
        std::vector<std::uint32_t> sent;
    };
    const Case cases[] = {
        {"terminal adapter, log off", "usbta", 1, 0, false, {MANU_ORVA_LOG_OPTION}},
        {"terminal adapter listened on",
         "usbta",
         1,
         1,
         true,
         {MANU_ORVA_ADD_USER, MANU_ORVA_LOG_OPTION, MANU_ORVA_LOG_ENABLE, MANU_ORVA_OPEN_TA}},
        {"passive adapter listened on",
         "isa0",
         0,
         1,
         true,
         {MANU_ORVA_ADD_USER, MANU_ORVA_LOG_OPTION, MANU_ORVA_LOG_ENABLE}},
    };
    std::uint16_t applid = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        on_thread([&] { isdnorva::SetLogEnable(capi, c.log_on); });
        if (c.listening && applid == 0) {
            applid = register_app();
            for (Card* card : {passive, ta}) {
                test::Bytes listen =
                    test::capi_message(26, applid, 0x05, 0x80, 1, card->controller);
                isdnorva::capi_put_u32(listen.data() + 16, 2);
                EXPECT_EQ(put_message(applid, listen), 0);
            }
        }
        ASSERT_EQ(pc->pnp().stop(c.device), STATUS_SUCCESS);
        const std::size_t mark = fake.received.size();
        const std::size_t logged_before = log_records().size();
        ASSERT_EQ(pc->pnp().restart(c.device), STATUS_SUCCESS);
        EXPECT_EQ(functions(c.instance, mark), c.sent);
        EXPECT_EQ(functions(1 - c.instance, mark), std::vector<std::uint32_t>{});
        // The start's text, then the announcement of the adapter list.
        const std::string name = c.instance == 0 ? "alpha" : "beta";
        EXPECT_EQ(log_since(logged_before),
                  (std::vector<std::string>{"Start card - " + name, "names changed"}));
    }
}

} // namespace
} // namespace orva::pc
