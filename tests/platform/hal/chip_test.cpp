// The test chip and its driver on a machine: resources from the
// plug-and-play manager, register access through ports and mapped memory,
// the interrupt and its DPC, synchronised execution (also under schedule
// exploration), a storm, a shared line, faults of the chip and a bus master
// reading common buffers.
#include "bug_check.h"
#include "chip_driver.h"

#include "orva/hal/hal.h"
#include "orva/models/chips/test_chip.h"
#include "orva/pc/machine.h"
#include "orva/pnp/pnp_manager.h"

#include <orva/registry/machine_registry.hpp>
#include <orva/registry/seed.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orva::hal::testing {
namespace {

namespace tc = models::chips::test_chip;
using chipdrv::Card;
using chipdrv::Via;
using kernel::BugCheck;
using models::chips::TestChip;

// An ISA card with ports, memory and a latched IRQ 5, and two PCI cards
// sharing the level-sensitive IRQ 11.
constexpr const char* kMachine = R"({
  "name": "chip-test",
  "windows": "2000",
  "devices": [
    {
      "id": "isa0", "bus": "isa", "hardware_ids": ["ISAPNP\\ORV0F00"], "driver": "OrvaChip",
      "resources": {
        "ports": [{ "base": "0x300", "length": "0x18" }],
        "memory": [{ "base": "0xd0000", "length": "0x1000" }],
        "interrupt": { "irq": 5, "mode": "latched", "shared": false }
      }
    },
    {
      "id": "pci0", "bus": "pci", "hardware_ids": ["PCI\\VEN_1AF4&DEV_0F00"], "driver": "OrvaChip",
      "pci": {
        "slot": 9, "vendor_id": "0x1af4", "device_id": "0x0f00", "class_code": "0x028000",
        "bars": [{ "kind": "io", "size": 32, "base": "0xd000" },
                 { "kind": "memory", "size": 4096, "base": "0xe0000000" }],
        "interrupt_line": 11, "interrupt_pin": 1
      }
    },
    {
      "id": "pci1", "bus": "pci", "hardware_ids": ["PCI\\VEN_1AF4&DEV_0F00"], "driver": "OrvaChip",
      "pci": {
        "slot": 10, "vendor_id": "0x1af4", "device_id": "0x0f00", "class_code": "0x028000",
        "bars": [{ "kind": "io", "size": 32, "base": "0xd100" },
                 { "kind": "memory", "size": 4096, "base": "0xe0001000" }],
        "interrupt_line": 11, "interrupt_pin": 1
      }
    }
  ]
})";

// One machine with the cards, their chips and the driver started.
struct Rig {
    // The order matters: the reset drops the previous test's cards and switches, and the chips
    // must exist before start_devices, because the driver writes their mask registers while it
    // starts.
    explicit Rig(kernel::Config config = {}) : kernel(config) {
        chipdrv::reset();
        machine = pc::parse_machine(kMachine, "chip-test.json");
        auto store = registry::Store::open_in_memory();
        registry = std::make_unique<registry::MachineRegistry>(std::move(store).value());
        // Failures throw because a constructor cannot use the ASSERT macros, which return from the
        // function.
        if (!registry::seed_registry(registry->store(), machine).ok()) {
            throw std::runtime_error("the registry was not seeded");
        }
        // One chip per device in the same order, which chip() relies on to find a chip by the
        // device's index.
        for (const machine_desc::Device& device : machine.devices) {
            chips.push_back(std::make_unique<TestChip>(
                kernel, hal, models::chips::test_chip_config(device), &faults));
        }
        if (io.load_driver(chipdrv::kName, &chipdrv::DriverEntry) != STATUS_SUCCESS) {
            throw std::runtime_error("the driver did not load");
        }
        pnp = std::make_unique<pnp::PnpManager>(kernel, io, machine);
        pnp->start_devices();
    }
    ~Rig() {
        // After a bug check the driver must not run again, so the orderly removal is skipped.
        // Otherwise the devices go before the driver is unloaded, since their removal runs its
        // code.
        if (!kernel.crashed()) {
            pnp->remove_all();
            io.unload_driver(chipdrv::kName);
        }
        pnp.reset();
        chips.clear();
    }

    TestChip& chip(std::string_view id) {
        for (std::size_t i = 0; i < machine.devices.size(); ++i) {
            if (machine.devices[i].id == id) {
                return *chips[i];
            }
        }
        throw std::invalid_argument("no chip");
    }
    // The id must name a device that the driver has added; card_of returns null for others and the
    // result is dereferenced here.
    Card& card(std::string_view id) { return *chipdrv::card_of(pnp->pdo(id)); }
    // Runs `body` as the driver would, on a system thread in its module.
    void as_driver(const std::function<void()>& body) {
        pnp->run_in_thread(chipdrv::kName, "test", body);
    }
    // Runs the machine until it is idle and returns the bug check that stopped it, if one did.
    std::optional<BugCheck> run() {
        return bug_check_of([this] { kernel.run_until_idle(); });
    }
    const std::vector<std::string>& trace() const { return chipdrv::state.trace; }

    // Declared first, so it is built before the members that take it by reference and destroyed
    // after them.
    kernel::Kernel kernel;
    io::IoManager io{kernel};
    Hal hal{kernel};
    models::FaultPlan faults{1};
    machine_desc::Machine machine;
    std::unique_ptr<registry::MachineRegistry> registry;
    std::vector<std::unique_ptr<TestChip>> chips;
    std::unique_ptr<pnp::PnpManager> pnp;
};

using Strings = std::vector<std::string>;

TEST(TestChipOnTheMachine, TheDriverGetsItsResourcesAndConnects) {
    Rig rig;
    const Card& isa = rig.card("isa0");
    EXPECT_EQ(isa.ports, reinterpret_cast<PUCHAR>(0x300));
    EXPECT_NE(isa.registers, nullptr);
    // The expected numbers follow from the IRQ: the vector is 0x30 + 5 = 0x35 and the IRQL is 27 -
    // 5 = 22. For IRQ 11 they are 0x30 + 11 = 0x3B and 27 - 11 = 16.
    EXPECT_EQ(isa.vector, 0x35u);
    EXPECT_EQ(isa.irql, 22);
    EXPECT_EQ(isa.mode, Latched);
    EXPECT_EQ(isa.shared, FALSE);
    EXPECT_EQ(isa.connect_status, STATUS_SUCCESS);
    const Card& pci = rig.card("pci1");
    EXPECT_EQ(pci.vector, 0x3Bu);
    EXPECT_EQ(pci.irql, 16);
    EXPECT_EQ(pci.mode, LevelSensitive);
    EXPECT_EQ(pci.shared, TRUE);
    EXPECT_EQ(pci.connect_status, STATUS_SUCCESS);
    EXPECT_NE(pci.adapter, nullptr);
    // pci0 and pci1 share this line, so both of their routines must be connected to it.
    EXPECT_EQ(rig.hal.connected_interrupts(11), 2u);
    // The driver unmasked the chips.
    EXPECT_EQ(rig.chip("pci1").registers().get(rig.chip("pci1").registers().id("MASK")), 0u);
}

TEST(TestChipOnTheMachine, PortAndMemoryAccessesReachTheChipWithTheirWidthsAndOffsets) {
    Rig rig;
    Card& card = rig.card("isa0");
    struct Step {
        Via via;
        bool write;
        ULONG offset;
        ULONG size;
        ULONG value; // written, or expected
    };
    // The steps depend on their order. A value written one way is read back the other way, which
    // shows that ports and memory reach the same registers. THRESH is read as 0x08 before the test
    // writes it and as 0x04 after.
    const Step steps[] = {
        {Via::Ports, true, tc::kWord, 2, 0xBEEF},
        {Via::Memory, false, tc::kWord, 2, 0xBEEF},
        {Via::Memory, true, tc::kDword, 4, 0x11223344},
        {Via::Ports, false, tc::kDword, 4, 0x11223344},
        {Via::Ports, false, tc::kThresh, 1, 0x08},
        {Via::Memory, true, tc::kThresh, 1, 0x04},
        {Via::Ports, false, tc::kThresh, 1, 0x04},
        {Via::Ports, false, tc::kCmd, 1, 0xFF},     // write-only: reads all ones
        {Via::Memory, false, tc::kExtent, 1, 0xFF}, // in the chip's range, past its registers
    };
    rig.as_driver([&] {
        for (const Step& s : steps) {
            SCOPED_TRACE(
                fmt::format("{} {:#x}", s.via == Via::Ports ? "port" : "memory", s.offset));
            // Switches the path that chipdrv::read and chipdrv::write take, in place of the one
            // start chose.
            card.via = s.via;
            if (s.write) {
                chipdrv::write(card, s.offset, s.size, s.value);
            } else {
                EXPECT_EQ(chipdrv::read(card, s.offset, s.size), s.value);
            }
        }
        card.via = Via::Ports;
        // The card's range is 0x18 ports long, so this is 0x300 + 0x18 = 0x318, the first port
        // beyond it. No device answers there and the read gives all ones.
        EXPECT_EQ(READ_PORT_UCHAR(card.ports + tc::kExtent), 0xFF) << "past the chip's ports";
    });
    auto& map = rig.chip("isa0").registers();
    EXPECT_EQ(map.get(map.id("WORD")), 0xBEEFu);
    EXPECT_EQ(map.get(map.id("DWORD")), 0x11223344u);
    EXPECT_EQ(rig.chip("isa0").fifo().threshold(), 4u);
    EXPECT_EQ(rig.hal.count("chip.register.write-only device=isa0 offset=0x3"), 1u);
    // The same offset is noted differently by path. The memory range is 0x1000 long, so offset
    // 0x18 still reaches the chip, which knows no such register, while port 0x318 belongs to
    // nothing.
    EXPECT_EQ(rig.hal.count("chip.register.unknown device=isa0 offset=0x18 width=1"), 1u);
    EXPECT_EQ(rig.hal.count("port.nothing read address=0x318 width=1"), 1u);
}

TEST(TestChipOnTheMachine, TheInterruptRunsTheRoutineAtTheDeviceIrqlAndItsDpcAfter) {
    Rig rig;
    rig.chip("isa0").cause(tc::kIstaTest);
    rig.kernel.run_until_idle();
    // The routine runs at the device's IRQL of 22 and the DPC at DISPATCH_LEVEL, which is 2. Both
    // show 0x04: the routine read it from the chip and the DPC took it from the card's pending
    // causes.
    EXPECT_EQ(rig.trace(), (Strings{"isr card0 irql=22 ista=0x04", "dpc card0 irql=2 ista=0x04"}));
    chipdrv::state.trace.clear();
    rig.chip("pci0").cause(tc::kIstaTest);
    rig.kernel.run_until_idle();
    EXPECT_EQ(rig.trace(), (Strings{"isr card1 irql=16 ista=0x04", "dpc card1 irql=2 ista=0x04"}));
    // The line is level-sensitive, so it is let go only because the routine's read cleared the
    // cause.
    EXPECT_FALSE(rig.chip("pci0").irq().on_wire());
}

// The chip raises its interrupt while the driver spins: the routine runs
// within the stall; its DPC too at PASSIVE_LEVEL, or when the spin lock
// the stall is made under is let go.
TEST(TestChipOnTheMachine, AnInterruptRaisedDuringAStallIsServedWithinIt) {
    for (const bool under_lock : {false, true}) {
        SCOPED_TRACE(under_lock ? "under a spin lock" : "at PASSIVE_LEVEL");
        Rig rig;
        TestChip& chip = rig.chip("isa0");
        // Fires 5 us after it is started, well inside the stall of 20 us.
        models::HardwareTimer cause(rig.kernel, [&] { chip.cause(tc::kIstaTest); });
        rig.as_driver([&] {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL old = PASSIVE_LEVEL;
            if (under_lock) {
                KeAcquireSpinLock(&lock, &old);
            }
            const std::int64_t start = rig.kernel.uptime();
            cause.start(5 * kernel::kUnitsPerMicrosecond);
            KeStallExecutionProcessor(20);
            // Puts the end of the stall into the same trace as the routines, so one comparison
            // checks both their order and that the stall still takes 20 us with an interrupt
            // inside it.
            chipdrv::state.trace.push_back(
                fmt::format("stall of {} us returned",
                            (rig.kernel.uptime() - start) / kernel::kUnitsPerMicrosecond));
            if (under_lock) {
                KeReleaseSpinLock(&lock, old);
                chipdrv::state.trace.push_back("lock released");
            }
        });
        // The spin lock raises the IRQL to 2, which holds back the DPC but not an interrupt at 22.
        // The release lowers the IRQL again and the DPC runs before KeReleaseSpinLock returns,
        // hence its place before "lock released".
        EXPECT_EQ(rig.trace(),
                  under_lock ? (Strings{"isr card0 irql=22 ista=0x04", "stall of 20 us returned",
                                        "dpc card0 irql=2 ista=0x04", "lock released"})
                             : (Strings{"isr card0 irql=22 ista=0x04", "dpc card0 irql=2 ista=0x04",
                                        "stall of 20 us returned"}));
    }
}

TEST(TestChipOnTheMachine, SynchronisedExecutionKeepsTheRoutineOut) {
    Rig rig;
    Card& card = rig.card("isa0");
    rig.as_driver([&] {
        // The routine makes the chip interrupt, then busy-waits.
        EXPECT_TRUE(KeSynchronizeExecution(card.interrupt, &chipdrv::SyncBump, &card));
        chipdrv::state.trace.push_back("synchronised routine done");
    });
    rig.kernel.run_until_idle();
    // The interrupt waited for the lock and came as the call returned.
    EXPECT_EQ(rig.trace(), (Strings{"isr card0 irql=22 ista=0x04", "dpc card0 irql=2 ista=0x04",
                                    "synchronised routine done"}));
    EXPECT_EQ(card.overlaps, 0);
    // One bump is from SyncBump and one from the routine after it. Had the routine run inside the
    // stall, SyncBump would have stored 0 + 1 over its bump, leaving a count of 1 and one overlap.
    EXPECT_EQ(card.count, 2);
}

// Two threads bump a count inside synchronised execution while the chip
// keeps interrupting and the routine bumps it too; the ready threads run in
// a seeded order. A lost bump or a routine inside a synchronised one fails
// with the seed.
TEST(TestChipOnTheMachine, TheSynchronisedCountIsExactUnderScheduleExploration) {
    constexpr int kBumps = 20;
    constexpr int kPulses = 60;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        // A fresh machine for each seed, so the counts start from zero and a failure can be
        // repeated from its seed alone.
        Rig rig({.seed = seed, .schedule = kernel::Schedule::Explore});
        Card& card = rig.card("pci0");
        TestChip& chip = rig.chip("pci0");
        int pulses = 0;
        // Declared before it is created because the callback restarts the timer through this
        // pointer.
        std::unique_ptr<models::HardwareTimer> pulse;
        pulse = std::make_unique<models::HardwareTimer>(rig.kernel, [&] {
            chip.cause(tc::kIstaTest);
            // The first pulse comes after 1 us and the others 7 us apart, so the last of the 60 is
            // due at about 1 + 59 * 7 = 414 us.
            if (++pulses < kPulses) {
                pulse->start(7 * kernel::kUnitsPerMicrosecond);
            }
        });
        pulse->start(kernel::kUnitsPerMicrosecond);
        for (int t = 0; t < 2; ++t) {
            kernel::ModuleScope scope(rig.kernel, chipdrv::kName);
            rig.kernel.create_thread(fmt::format("bumper {}", t), 8, [&card, t] {
                for (int i = 0; i < kBumps; ++i) {
                    KeSynchronizeExecution(card.interrupt, &chipdrv::SyncBump, &card);
                    LARGE_INTEGER delay;
                    // A negative time is relative, in units of 100 ns, so -10 is 1 us. Adding t
                    // keeps the threads out of step: in the first round thread 0 waits 1 us and
                    // thread 1 waits 2 us.
                    delay.QuadPart = -10 * (1 + (i + t) % 3); // 1 to 3 us
                    KeDelayExecutionThread(KernelMode, FALSE, &delay);
                }
            });
        }
        rig.kernel.run_until_idle();
        EXPECT_EQ(pulses, kPulses);
        EXPECT_EQ(card.overlaps, 0);
        EXPECT_GT(card.isr_claims, 0);
        // The threads add 2 * 20 = 40 and each claim adds one. The claims are taken from the card,
        // not from the 60 pulses, because SyncBump raises causes too and causes that are raised
        // close together can be served by one claim.
        EXPECT_EQ(card.count, 2 * kBumps + card.isr_claims);
    }
}

TEST(TestChipOnTheMachine, ALevelLineTheRoutineDoesNotClearIsStoppedAndNamed) {
    Rig rig;
    // Set after the rig is built, because its constructor resets the switches.
    chipdrv::state.switches.isr_leaves_cause = true;
    rig.chip("pci0").cause(tc::kIstaTest);
    const std::optional<BugCheck> stop = rig.run();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->code(), kernel::HARDWARE_INTERRUPT_STORM);
    EXPECT_EQ(stop->rule(),
              "interrupt storm: the level-sensitive IRQ 11 (vector 0x3b) stayed asserted by pci0 "
              "through 1000 calls in a row of chipdrv::ChipIsr, which claims the interrupt "
              "without clearing its device's cause");
    // The routine claims without reading ISTA, so the line stays up and it is called again at
    // once, until the limit of 1000 calls named in the rule.
    EXPECT_EQ(rig.card("pci0").isr_calls, 1000);
}

TEST(TestChipOnTheMachine, OnASharedLineEachRoutineRunsUntilOneClaims) {
    Rig rig;
    rig.chip("pci1").cause(tc::kIstaTest);
    rig.kernel.run_until_idle();
    // card1 was connected first and is asked first. It reads 0x00 and returns FALSE, so the line's
    // next routine is tried. It queues no DPC, as it claimed nothing.
    EXPECT_EQ(rig.trace(), (Strings{"isr card1 irql=16 ista=0x00", "isr card2 irql=16 ista=0x04",
                                    "dpc card2 irql=2 ista=0x04"}));
    // Both at once: the first claims, the line stays up for the second.
    chipdrv::state.trace.clear();
    rig.chip("pci0").cause(tc::kIstaTest);
    rig.chip("pci1").cause(tc::kIstaRx);
    rig.kernel.run_until_idle();
    // card1 claims 0x04, which ends the first pass, but pci1 still holds the line. The second pass
    // therefore starts with card1 again, which now reads 0x00, and goes on to card2, which claims
    // 0x01. The DPCs wait until the line is quiet and run in the order they were queued.
    EXPECT_EQ(rig.trace(), (Strings{"isr card1 irql=16 ista=0x04", "isr card1 irql=16 ista=0x00",
                                    "isr card2 irql=16 ista=0x01", "dpc card1 irql=2 ista=0x04",
                                    "dpc card2 irql=2 ista=0x01"}));
    EXPECT_EQ(rig.hal.count("interrupt.claim_without_cause"), 0u);
}

TEST(TestChipOnTheMachine, AGlitchIsUnclaimedOrAClaimWithoutItsDevicesCause) {
    for (bool claims_always : {false, true}) {
        SCOPED_TRACE(claims_always ? "claims always" : "claims its own");
        Rig rig;
        models::FaultRule glitch;
        glitch.site = "chip.irq.spurious";
        glitch.line = "isa0";
        // The rule applies to the first occurrence alone, so one real interrupt is followed by one
        // spurious one.
        glitch.occurrences = {1};
        rig.faults.add(glitch);
        chipdrv::state.switches.isr_claims_always = claims_always;
        rig.chip("isa0").cause(tc::kIstaTest);
        rig.kernel.run_until_idle();
        // The first call serves the real cause. The second comes from the glitch and reads ISTA as
        // 0, so the switch decides whether it is claimed.
        EXPECT_EQ(rig.card("isa0").isr_calls, 2);
        if (claims_always) {
            EXPECT_EQ(rig.hal.count("interrupt.claim_without_cause irq=5 routine=chipdrv::ChipIsr "
                                    "module=OrvaChip device=isa0"),
                      1u);
        } else {
            EXPECT_EQ(rig.hal.count("interrupt.unclaimed irq=5 vector=0x35"), 1u);
        }
    }
}

TEST(TestChipOnTheMachine, ALostInterruptLeavesTheCauseForAPoll) {
    Rig rig;
    models::FaultRule lost;
    lost.site = "chip.irq.lost";
    lost.line = "isa0";
    lost.occurrences = {1};
    rig.faults.add(lost);
    Card& card = rig.card("isa0");
    rig.chip("isa0").cause(tc::kIstaTest);
    rig.kernel.run_until_idle();
    // The chip still holds the cause in ISTA; what got lost is the signal on the line.
    EXPECT_EQ(card.isr_calls, 0);
    // The driver finds the cause by reading ISTA, which lets the line go;
    // the next cause interrupts.
    rig.as_driver([&] {
        struct Poll {
            Card* card;
            ULONG ista;
        } poll{&card, 0};
        // The poll reads ISTA under the interrupt lock, since the read clears it and must not run
        // in between the routine's own steps. IRQ 5 is latched: a new interrupt needs a new edge,
        // so the line has to drop first.
        KeSynchronizeExecution(
            card.interrupt,
            [](PVOID context) -> BOOLEAN {
                auto& p = *static_cast<Poll*>(context);
                p.ista = chipdrv::read(*p.card, tc::kIsta, 1);
                return TRUE;
            },
            &poll);
        EXPECT_EQ(poll.ista, tc::kIstaTest);
    });
    rig.chip("isa0").cause(tc::kIstaRx);
    rig.kernel.run_until_idle();
    // 0x04 does not appear because the poll took it; the routine sees just the later cause, 0x01.
    EXPECT_EQ(rig.trace(), (Strings{"isr card0 irql=22 ista=0x01", "dpc card0 irql=2 ista=0x01"}));
}

TEST(TestChipOnTheMachine, ABusMasterReadsACommonBufferAndAFreedOneIsCaught) {
    Rig rig;
    Card& card = rig.card("pci0");
    PVOID buffer = nullptr;
    PHYSICAL_ADDRESS physical{};
    rig.as_driver([&] {
        buffer =
            card.adapter->DmaOperations->AllocateCommonBuffer(card.adapter, 256, &physical, FALSE);
        // ASSERT returns from this lambda only, not from the test.
        ASSERT_NE(buffer, nullptr);
        auto* bytes = static_cast<UCHAR*>(buffer);
        for (int i = 0; i < 16; ++i) {
            bytes[i] = static_cast<UCHAR>(3 * i);
        }
        // The cast loses nothing, as the adapter was asked for with 32-bit addresses. Address and
        // length are written before the command, which starts a transfer that uses them.
        chipdrv::write(card, tc::kDmaAddr, 4, static_cast<ULONG>(physical.QuadPart));
        chipdrv::write(card, tc::kDmaLen, 2, 16);
        chipdrv::write(card, tc::kCmd, 1, tc::kCmdDmaIn);
    });
    rig.kernel.run_until_idle();
    EXPECT_EQ(rig.trace().back(), "dpc card1 irql=2 ista=0x02");
    rig.as_driver([&] {
        EXPECT_EQ(chipdrv::read(card, tc::kFill, 1), 16u);
        UCHAR in[16];
        // Reads the one FIFO port 16 times instead of 16 ports in a row, which empties the bytes
        // in the order the chip fetched them.
        READ_PORT_BUFFER_UCHAR(card.ports + tc::kFifo, in, 16);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(in[i], 3 * i) << i;
        }
    });
    // The other way: the chip writes what it received into the buffer.
    const std::vector<std::uint8_t> received{0xA1, 0xA2, 0xA3};
    rig.chip("pci0").receive(received, true);
    rig.as_driver([&] {
        // The target starts 64 bytes into the buffer, clear of the 16 bytes written before. With a
        // length of 3 the chip fills bytes 64 to 66.
        chipdrv::write(card, tc::kDmaAddr, 4, static_cast<ULONG>(physical.QuadPart + 64));
        chipdrv::write(card, tc::kDmaLen, 2, 3);
        chipdrv::write(card, tc::kCmd, 1, tc::kCmdDmaOut);
    });
    rig.kernel.run_until_idle();
    const auto* bytes = static_cast<const UCHAR*>(buffer);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes + 64, bytes + 67), received);
    // Freed, and the chip sent to the old address: the machine stops.
    rig.as_driver([&] {
        card.adapter->DmaOperations->FreeCommonBuffer(card.adapter, 256, physical, buffer, FALSE);
        // The address and length registers are not written again, so the chip still uses the last
        // transfer's values. That is why the message below speaks of 3 bytes.
        chipdrv::write(card, tc::kCmd, 1, tc::kCmdDmaIn);
    });
    // The command only starts the transfer; the bug check comes when the machine runs on and the
    // chip reaches for the buffer.
    const std::optional<BugCheck> stop = rig.run();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->code(), kernel::DRIVER_VERIFIER_DMA_VIOLATION);
    EXPECT_NE(stop->rule().find("the bus master pci0 read 3 bytes at physical address"),
              std::string::npos)
        << stop->rule();
    EXPECT_NE(stop->rule().find("which is not inside a live common buffer (it lies in a common "
                                "buffer freed at"),
              std::string::npos)
        << stop->rule();
}

} // namespace
} // namespace orva::hal::testing
