// Bring-up of the passive family's internal boards: what start takes from
// the resource lists and writes to the registry, the boards it refuses,
// and stop, restart, removal and surprise removal leaving nothing behind.
#include "bringup.h"
#include "driver_machine.h"
#include "families.h"
#include "lapd.h"
#include "orva/eventlog_messages.h"
#include "orva/models/chips/siemens.h"
#include "orva100.h"
#include "siemens.h"
#include "stack_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using isdnorva::Card;
using isdnorva::ORVA100_Context;

constexpr std::uint32_t kWdm = 0x206D6457;

// The register-level model of the board an id names.
std::string model_of(const std::string& hardware_id) {
    const std::string type = hardware_id == "ORV0108"   ? "ipac"
                             : hardware_id == "ORV0104" ? "icc-hscx"
                             : hardware_id == "0110"    ? "ipac-pci"
                             : hardware_id == "0120"    ? ""
                                                        : "isac-hscx";
    return type.empty() ? "" : R"("model": { "type": ")" + type + R"(" }, )";
}

// A board with the model its id names, unless `model` says otherwise ("":
// nothing answers on the bus).
std::string isa_board(const std::string& hardware_id, const std::string& resources,
                      std::optional<std::string> model = std::nullopt) {
    return adapter_device("board",
                          model.value_or(model_of(hardware_id)) +
                              R"("bus": "isa", "hardware_ids": ["ISAPNP\\)" + hardware_id +
                              R"("], "resources": )" + resources,
                          "ISAPNP\\\\" + hardware_id + "\\\\0000", "0000", R"("NAME": "board")");
}

std::string pci_board(const std::string& device, const std::string& bars) {
    return adapter_device(
        "board",
        model_of(device) + R"("bus": "pci", "hardware_ids": ["PCI\\VEN_1A2B&DEV_)" + device +
            R"(&SUBSYS_00000000"], "pci": { "bus": 0, "slot": 9, "function": 0,
            "vendor_id": "0x1a2b", "device_id": "0x)" +
            device + R"(", "class_code": "0x020400", "bars": [)" + bars +
            R"(], "interrupt_line": 11, "interrupt_pin": 1 })",
        "PCI\\\\VEN_1A2B&DEV_" + device + "&SUBSYS_00000000\\\\0&48", "0000", R"("NAME": "board")");
}

std::string bringup_machine(const std::string& device) {
    return R"({"name": "bringup", "windows": "2000", "devices": [)" + device + "]}";
}

const char* kPortsAndIrq =
    R"({ "ports": [ { "base": "0x300", "length": 8 } ], "interrupt": { "irq": 5, "mode": "latched" } })";

class BringUpTest : public DriverMachineTest {
  protected:
    BringUpTest() : DriverMachineTest("orva-bringup-") {}

    std::u16string properties() const {
        return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
               u"{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}\\0000\\Properties";
    }
    std::optional<std::uint32_t> dword(const std::u16string& name) {
        auto key = pc->registry().open_key(properties());
        if (!key.ok()) {
            return std::nullopt;
        }
        auto value = pc->registry().get_dword(*key, name);
        return value.ok() ? std::optional<std::uint32_t>(*value) : std::nullopt;
    }
    std::vector<std::uint8_t> binary(const std::u16string& name) {
        auto key = pc->registry().open_key(properties());
        if (!key.ok()) {
            return {};
        }
        auto value = pc->registry().get_binary(*key, name);
        return value.ok() ? *value : std::vector<std::uint8_t>{};
    }
    std::size_t eventlog_count(std::uint32_t message_id) {
        std::size_t n = 0;
        for (const auto& entry : pc->eventlog().entries()) {
            n += entry.message_id == message_id ? 1 : 0;
        }
        return n;
    }
    // The blocks of adapter contexts and their buffer pools.
    std::size_t wdm_blocks() {
        std::size_t n = 0;
        for (const auto& block : pc->kernel().pool().outstanding()) {
            n += block.tag == kWdm && (block.site.find("orva100.cpp") != std::string::npos ||
                                       block.site.find("ks_buffer.cpp") != std::string::npos)
                     ? 1
                     : 0;
        }
        return n;
    }
    Card* card() { return driver_entry()->cards[0]; }
    ORVA100_Context* context() {
        Card* c = card();
        return c != nullptr ? static_cast<ORVA100_Context*>(c->family) : nullptr;
    }
};

// Forwards every access of its range to the same offset of another one,
// and records the IRQL it came at.
class AccessRecorder : public hal::BusTarget {
  public:
    AccessRecorder(hal::Hal& hal, std::uint64_t base, std::uint64_t to, std::uint64_t length)
        : hal_(hal), to_(to) {
        hal_.decode(hal::Space::Port, base, length, "recorder", *this);
    }
    ~AccessRecorder() override { hal_.release(*this); }
    AccessRecorder(const AccessRecorder&) = delete;
    AccessRecorder& operator=(const AccessRecorder&) = delete;

    std::uint32_t bus_read(std::uint32_t offset, hal::Width width) override {
        irqls.push_back(KeGetCurrentIrql());
        return hal_.port_read(to_ + offset, width);
    }
    void bus_write(std::uint32_t offset, hal::Width width, std::uint32_t value) override {
        irqls.push_back(KeGetCurrentIrql());
        hal_.port_write(to_ + offset, width, value);
    }
    KIRQL lowest_irql() const {
        KIRQL lowest = HIGH_LEVEL;
        for (KIRQL irql : irqls) {
            lowest = irql < lowest ? irql : lowest;
        }
        return lowest;
    }

    std::vector<KIRQL> irqls;

  private:
    hal::Hal& hal_;
    std::uint64_t to_;
};

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

struct StartCase {
    const char* name;
    std::string device;
    std::optional<std::uint32_t> act; // nullopt: the adapter is not created
    std::uint32_t info;               // checked when the adapter started
    std::uint32_t hscx, isac, index;  // ports of the chip access block
    std::uint8_t first_map_entry;
    std::size_t refusals; // "No Resource Assigned" entries
    // "RES" as a whole: per descriptor its kind, length and base (none:
    // not looked at).
    std::optional<std::vector<std::uint8_t>> res = std::nullopt;
};

const std::vector<StartCase>& start_cases() {
    static const std::vector<StartCase> cases = {
        {"IpacOnIsa",
         isa_board("ORV0108", kPortsAndIrq),
         0u,
         0x08068003,
         0x301,
         0x301,
         0x300,
         0x80,
         0,
         std::vector<std::uint8_t>{1, 0, 8, 0, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}},
        {"IsacWithHscx", isa_board("ORV0100", kPortsAndIrq), 0u, 0x00068003, 0x301, 0x300, 0x302,
         0x00, 0},
        {"IccOnTheUInterfaceHasNoStBit", isa_board("ORV0104", kPortsAndIrq), 0u, 0x04060103, 0x301,
         0x300, 0x302, 0x00, 0},
        {"NoInterruptIsRefused",
         isa_board("ORV0100", R"({ "ports": [ { "base": "0x300", "length": 8 } ] })"), 0x10001000u,
         0, 0, 0, 0, 0, 1},
        {"APortRangeTooShortForTheChipIsRefused",
         isa_board("ORV0100", R"({ "ports": [ { "base": "0x300", "length": 2 } ],
                                   "interrupt": { "irq": 5, "mode": "latched" } })",
                   ""),
         0x10001000u, 0, 0, 0, 0, 0, 1},
        {"PciBoardWithoutItsSecondRangeIsRefused",
         pci_board("0110", R"({ "kind": "io", "size": 8, "base": "0xd000" })"), 0x10001000u, 0, 0,
         0, 0, 0, 1},
        {"PciBoardTakesTheShortRangeAsChipPorts",
         pci_board("0110", R"({ "kind": "io", "size": 128, "base": "0xd000" },
                              { "kind": "io", "size": 8, "base": "0xd100" })"),
         0u, 0x0A068013, 0xd101, 0xd101, 0xd100, 0x80, 0},
        {"PciBoardTakesTheShortRangeInEitherOrder",
         pci_board("0110", R"({ "kind": "io", "size": 8, "base": "0xd100" },
                              { "kind": "io", "size": 128, "base": "0xd000" })"),
         0u, 0x0A068013, 0xd101, 0xd101, 0xd100, 0x80, 0},
        {"AnHfcSPciBoardWithoutItsRegisterMemoryIsRefused",
         pci_board("0150", R"({ "kind": "io", "size": 256, "base": "0xd000" })"), 0x10001000u, 0,
         0, 0, 0, 0, 1},
    };
    return cases;
}

TEST_F(BringUpTest, StartClaimsTheResourcesOrRefusesTheBoard) {
    for (const StartCase& c : start_cases()) {
        SCOPED_TRACE(c.name);
        boot(bringup_machine(c.device), "bringup.json");
        EXPECT_EQ(eventlog_count(orva::kMsgInfo), c.refusals);
        if (!c.act) {
            EXPECT_EQ(card(), nullptr);
            EXPECT_EQ(wdm_blocks(), 0u);
            continue;
        }
        // A removal marks "ACT" idle.
        EXPECT_EQ(dword(u"ACT").value_or(0) & ~0x200u, c.act);
        if (*c.act != 0) {
            // A refused start leaves no adapter and nothing of its context.
            EXPECT_EQ(card(), nullptr);
            EXPECT_EQ(wdm_blocks(), 0u);
            EXPECT_EQ(binary(u"Trans").size() >= 4, true);
            continue;
        }
        ASSERT_NE(context(), nullptr);
        EXPECT_EQ(dword(u"INFO"), c.info);
        EXPECT_EQ(card()->info, c.info);
        const auto siemens = binary(u"Siemens");
        ASSERT_EQ(siemens.size(), 76u);
        EXPECT_EQ(u32_at(siemens, 0), c.hscx);
        EXPECT_EQ(u32_at(siemens, 8), c.isac);
        EXPECT_EQ(u32_at(siemens, 12), c.index);
        EXPECT_EQ(siemens[21], c.first_map_entry);
        EXPECT_EQ(
            pc->hal().connected_interrupts(c.device.find("pci") != std::string::npos ? 11 : 5), 1u);
        // "RES": one item per descriptor, port or interrupt.
        const auto res = binary(u"RES");
        EXPECT_EQ(res.size() % 8, 0u);
        EXPECT_GE(res.size(), 16u);
        if (c.res) {
            EXPECT_EQ(res, *c.res);
        }
    }
}

// Type 6 takes its options from the id's variant letter and U mark: the
// analog port with 'T' or 'V', the tones with 'T' only.
TEST_F(BringUpTest, TypeSixHasTonesOnlyWithVariantT) {
    struct VariantCase {
        char variant;
        std::uint8_t u_flag;
        std::uint32_t info; // without the switch index
        std::uint8_t analog, tones;
    };
    const VariantCase cases[] = {
        {'T', 1, 0x06002103, 1, 1},
        {'T', 0, 0x0600A103, 1, 1},
        {'V', 0, 0x06008103, 1, 0},
        {'S', 0, 0x06008003, 0, 0},
    };
    boot(bringup_machine(isa_board("ORV0100", kPortsAndIrq)), "bringup.json");
    ORVA100_Context* c = context();
    ASSERT_NE(c, nullptr);
    const std::uint32_t original = card()->info;
    const WCHAR* key = card()->capi->driver_keys[card()->instance];
    for (const VariantCase& v : cases) {
        SCOPED_TRACE(v.variant);
        on_thread([&] {
            isdnorva::ORVA100_SetCardInfo(c, key, 6, static_cast<std::uint8_t>(v.variant),
                                          v.u_flag);
        });
        EXPECT_EQ(card()->info & ~0x00FF0000u, v.info);
        EXPECT_EQ(c->analog_port, v.analog);
        EXPECT_EQ(c->tones, v.tones);
        EXPECT_EQ(c->u_interface, v.u_flag);
    }
    on_thread([&] { isdnorva::ORVA100_SetCardInfo(c, key, 0, 0, 0); });
    EXPECT_EQ(card()->info, original);
}

TEST_F(BringUpTest, StopRestartAndRemovalLeaveNoInterruptThreadOrBuffer) {
    boot(bringup_machine(isa_board("ORV0108", kPortsAndIrq)), "bringup.json");
    ASSERT_NE(context(), nullptr);
    const std::size_t blocks = wdm_blocks();
    EXPECT_GT(blocks, 0u);
    EXPECT_EQ(context()->thread_run, 1);

    ASSERT_EQ(pc->pnp().stop("board"), STATUS_SUCCESS);
    EXPECT_EQ(pc->hal().connected_interrupts(5), 0u);
    EXPECT_EQ(context()->thread_run, 0);
    EXPECT_EQ(context()->interrupt, nullptr);
    // The pools stay with the context until the removal.
    EXPECT_EQ(wdm_blocks(), blocks);

    ASSERT_EQ(pc->pnp().restart("board"), STATUS_SUCCESS);
    EXPECT_EQ(pc->hal().connected_interrupts(5), 1u);
    EXPECT_EQ(context()->thread_run, 1);
    EXPECT_EQ(dword(u"ACT"), 0u);

    ASSERT_EQ(pc->pnp().remove("board"), STATUS_SUCCESS);
    EXPECT_EQ(pc->hal().connected_interrupts(5), 0u);
    EXPECT_EQ(wdm_blocks(), 0u);
}

TEST_F(BringUpTest, SurpriseRemovalAndReplugStartTheBoardAgain) {
    boot(bringup_machine(isa_board("ORV0100", kPortsAndIrq)), "bringup.json");
    ASSERT_NE(context(), nullptr);
    ASSERT_EQ(pc->pnp().unplug("board"), STATUS_SUCCESS);
    EXPECT_EQ(pc->hal().connected_interrupts(5), 0u);
    EXPECT_EQ(wdm_blocks(), 0u);
    ASSERT_EQ(pc->pnp().replug("board"), STATUS_SUCCESS);
    ASSERT_NE(context(), nullptr);
    EXPECT_EQ(context()->thread_run, 1);
    EXPECT_EQ(pc->hal().connected_interrupts(5), 1u);
}

// Every access thread code makes to the chip, from the start's masking
// through the worker's chip set-up to the clean-up's masking, runs inside
// synchronised execution with the board's interrupt: at its IRQL.
// The accesses are seen on their way to a model of the board that answers
// behind the board's ports, from the first start on (the start without
// it fails the self test).
TEST_F(BringUpTest, ThreadCodeReachesTheChipOnlyUnderTheInterruptLock) {
    using models::chips::siemens::BoardKind;
    for (const char* id : {"ORV0108", "ORV0100"}) {
        SCOPED_TRACE(id);
        boot(bringup_machine(isa_board(id, kPortsAndIrq, "")), "bringup.json");
        EXPECT_EQ(card(), nullptr);
        models::chips::siemens::SiemensBoardConfig config;
        config.device = "behind";
        config.kind = std::string(id) == "ORV0108" ? BoardKind::Ipac : BoardKind::IsacHscx;
        config.port_base = 0x400;
        config.irq = 5;
        models::chips::siemens::SiemensBoard model(pc->kernel(), pc->hal(), config, nullptr);
        AccessRecorder chip(pc->hal(), 0x300, 0x400, 8);
        ASSERT_EQ(pc->pnp().start("board"), STATUS_SUCCESS);
        pc->kernel().run_until_idle();
        ASSERT_EQ(pc->pnp().stop("board"), STATUS_SUCCESS);
        EXPECT_GT(chip.irqls.size(), 40u);
        EXPECT_GE(chip.lowest_irql(), orva::pnp::device_irql(5));
        ASSERT_EQ(pc->pnp().restart("board"), STATUS_SUCCESS);
    }
}

// Back from a power-down the line starts from F3: LAPD and TEI management
// are told that layer 1 went down, and the chip is set up again. The
// completion may come at dispatch level.
TEST_F(BringUpTest, PowerUpReportsTheLossOfLayerOne) {
    for (const std::uint8_t before : {std::uint8_t{7}, std::uint8_t{3}}) {
        SCOPED_TRACE(int(before));
        boot(bringup_machine(isa_board("ORV0100", kPortsAndIrq)), "bringup.json");
        ORVA100_Context* c = context();
        ASSERT_NE(c, nullptr);
        pc->kernel().run_until_idle();
        c->l1_state = before;
        std::size_t to_lapd = 0, to_tei = 0;
        on_thread([&] {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            isdnorva::ORVA100_PowerIrpComplete(c);
            for (LIST_ENTRY* e = c->task_list.head.Flink; e != &c->task_list.head; e = e->Flink) {
                auto* b = CONTAINING_RECORD(e, isdnorva::KS_buffer, queue_entry);
                to_lapd += b->routine == isdnorva::L2_routine &&
                           b->task_event == isdnorva::PH_DEACTIVATE_IND;
                to_tei += b->routine == isdnorva::L2m_routine &&
                          b->task_event == isdnorva::L2M_PH_DEACTIVATE;
            }
            KeLowerIrql(old);
        });
        EXPECT_EQ(c->l1_state, 3);
        EXPECT_EQ(to_lapd, before == 7 ? 1u : 0u);
        EXPECT_EQ(to_tei, before == 7 ? 1u : 0u);
    }
}

} // namespace
} // namespace orva::test
