// The chip-model toolkit: register maps on the HAL's buses, FIFOs,
// interrupt lines and the chip fault sites.
#include "orva/models/chips/chip_faults.h"
#include "orva/models/chips/fifo.h"
#include "orva/models/chips/irq_line.h"
#include "orva/models/chips/register_map.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace orva::models::chips {
namespace {

using hal::Width;

// The HAL's port calls take pointers, so the port number travels as a pointer value. The cast
// through uintptr_t brings it to pointer width first. The result is an address for the HAL and
// must not be dereferenced.
template <typename T> T* port(std::uint64_t address) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

constexpr std::uint64_t kBase = 0x300;

// A map with a register of each kind, a pair sharing an offset, and wider
// registers.
constexpr Register kRegisters[] = {
    {0x00, "STATUS", Access::Read, 0x5A},
    {0x01, "ISTA", Access::ReadClears, 0x00},
    {0x02, "MASK", Access::ReadWrite, 0xFF},
    {0x03, "CMD", Access::Write, 0x00},
    {0x04, "EVENTS", Access::WriteOneClears, 0x00},
    {0x05, "STAR", Access::Read, 0x48},
    {0x05, "CMDR", Access::Write, 0x00},
    {0x06, "WORD", Access::ReadWrite, 0x1234, Width::Word},
    {0x08, "DWORD", Access::ReadWrite, 0x89ABCDEF, Width::Dword},
};

// gtest builds a new fixture for each test, so transcripts, fault rules and occurrence counts
// start afresh. Member order matters: hal is built on kernel, and faults is given the address of
// plan. Maps and lines made inside a test are destroyed before any of these.
struct ToolkitTest : ::testing::Test {
    kernel::Kernel kernel;
    hal::Hal hal{kernel};
    FaultPlan plan{7};
    ChipFaults faults{&plan, "chip"};

    // Reads through the HAL's own port call, not through a map, so a test sees what a driver would
    // see, also when no map is attached.
    UCHAR in(std::uint32_t offset) { return READ_PORT_UCHAR(port<UCHAR>(kBase + offset)); }
    void out(std::uint32_t offset, UCHAR value) {
        WRITE_PORT_UCHAR(port<UCHAR>(kBase + offset), value);
    }
    // The rule is tied to "chip", the device name that faults carries. With occurrences {2} it
    // fires on the second matching event. Without a target it is not limited to one register or
    // FIFO, so events on all of them count together.
    void add(const char* site, std::vector<std::uint64_t> occurrences,
             std::optional<std::string> target = std::nullopt, std::uint32_t mask = 0,
             std::uint32_t value = 0) {
        FaultRule rule;
        rule.site = site;
        rule.line = "chip";
        rule.occurrences = std::move(occurrences);
        rule.target = std::move(target);
        rule.mask = mask;
        rule.value = value;
        plan.add(rule);
    }
};

// ------------------------------------------------------------------ register maps

TEST_F(ToolkitTest, EachAccessKindBehavesAsItsNameSays) {
    RegisterMap map(hal, kRegisters, faults);
    map.attach(hal::Space::Port, kBase, 0x10);
    // These values are planted from the chip's side, because the bus cannot put them there: ISTA
    // takes no writes, and a write to EVENTS only clears bits.
    map.set(map.id("ISTA"), 0x81);
    map.set(map.id("EVENTS"), 0x0F);
    struct Case {
        const char* name;
        std::uint32_t offset;
        // Empty means the case does no write, which is different from writing 0x00.
        std::optional<UCHAR> write;
        std::vector<UCHAR> reads;
        std::uint32_t kept; // the value the map holds afterwards
        const char* noted;  // nullptr: nothing
    };
    // For write-one-clears, EVENTS holds 0x0F and the write of 0x05 clears bits 0 and 2, leaving
    // 0x0A, which reading does not disturb. For write, the map keeps 0x33 although the bus reads
    // 0xFF.
    const Case cases[] = {
        {"read", 0x00, 0x00, {0x5A, 0x5A}, 0x5A, "chip.register.read-only device=chip offset=0x0"},
        {"read-clears", 0x01, std::nullopt, {0x81, 0x00}, 0x00, nullptr},
        {"read-write", 0x02, 0x42, {0x42, 0x42}, 0x42, nullptr},
        {"write", 0x03, 0x33, {0xFF}, 0x33, "chip.register.write-only device=chip offset=0x3"},
        {"write-one-clears", 0x04, 0x05, {0x0A, 0x0A}, 0x0A, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The transcript grows over all cases, so its size here is the index of the first line
        // this case can add.
        const std::size_t noted_before = hal.transcript().size();
        if (c.write) {
            out(c.offset, *c.write);
        }
        for (UCHAR expected : c.reads) {
            EXPECT_EQ(in(c.offset), expected);
        }
        // Indexing the table by offset works only while a register's position equals its offset.
        // That holds up to STAR; CMDR shares offset 5, so entries from there on are shifted by
        // one.
        EXPECT_EQ(map.get(map.id(kRegisters[c.offset].name)), c.kept);
        if (c.noted != nullptr) {
            // This has to be an ASSERT: the next check indexes the transcript at noted_before,
            // which is past the end if nothing was noted.
            ASSERT_GT(hal.transcript().size(), noted_before);
            EXPECT_NE(hal.transcript()[noted_before].find(c.noted), std::string::npos)
                << hal.transcript()[noted_before];
        } else {
            EXPECT_EQ(hal.transcript().size(), noted_before);
        }
    }
}

TEST_F(ToolkitTest, AStatusAndACommandRegisterShareAnOffset) {
    RegisterMap map(hal, kRegisters, faults);
    map.attach(hal::Space::Port, kBase, 0x10);
    std::vector<std::uint32_t> commands;
    map.on_write("CMDR", [&](std::uint32_t value) { commands.push_back(value); });
    EXPECT_EQ(in(0x05), 0x48);
    out(0x05, 0x80);
    // The write went to CMDR alone, so the status side still reads its own value.
    EXPECT_EQ(in(0x05), 0x48);
    EXPECT_EQ(commands, (std::vector<std::uint32_t>{0x80}));
    // The bus cannot read CMDR back; get by id can, because the id names one register and not an
    // offset.
    EXPECT_EQ(map.get(map.id("CMDR")), 0x80u);
}

TEST_F(ToolkitTest, AnUnknownOffsetIsNotedAndReadsAllOnes) {
    RegisterMap map(hal, kRegisters, faults);
    map.attach(hal::Space::Port, kBase, 0x10);
    EXPECT_EQ(in(0x0F), 0xFF);
    // The word covers offsets 0x0E and 0x0F, both unknown, yet it is one access: it is noted once
    // with width=2 and does not add to the byte count for 0xf below.
    EXPECT_EQ(READ_PORT_USHORT(port<USHORT>(kBase + 0x0E)), 0xFFFF);
    out(0x0F, 0x12);
    // One note is from the byte read and one from the byte write, since both directions give the
    // same line.
    EXPECT_EQ(hal.count("chip.register.unknown device=chip offset=0xf width=1"), 2u);
    EXPECT_EQ(hal.count("chip.register.unknown device=chip offset=0xe width=2"), 1u);
}

// Bits a board wires one way take any write that keeps them as wired; a
// write that changes them is stored as written and noted.
TEST_F(ToolkitTest, AWriteAgainstTheBoardsWiringIsNoted) {
    RegisterMap map(hal, kRegisters, faults);
    map.attach(hal::Space::Port, kBase, 0x10);
    // The low four bits of MASK are wired to 0x04. Writing 0xF4 passes, as 0xF4 & 0x0F is 0x04,
    // and the upper bits are free. Writing 0x05 gives 0x05 under the mask, so it is noted.
    const Wiring wiring[] = {{"MASK", 0x0F, 0x04}};
    map.wire(wiring);
    out(0x02, 0xF4);
    EXPECT_EQ(hal.count("chip.setup.value"), 0u);
    out(0x02, 0x05);
    EXPECT_EQ(map.get(map.id("MASK")), 0x05u);
    EXPECT_EQ(hal.count("chip.setup.value device=chip name=MASK value=0x05 wired=0x04"), 1u);
}

TEST_F(ToolkitTest, WiderRegistersAndAnotherWidthAreServedAndNoted) {
    RegisterMap map(hal, kRegisters, faults);
    map.attach(hal::Space::Port, kBase, 0x10);
    EXPECT_EQ(READ_PORT_USHORT(port<USHORT>(kBase + 6)), 0x1234);
    EXPECT_EQ(READ_PORT_ULONG(port<ULONG>(kBase + 8)), 0x89ABCDEFu);
    WRITE_PORT_ULONG(port<ULONG>(kBase + 8), 0x01020304);
    EXPECT_EQ(map.get(map.id("DWORD")), 0x01020304u);
    // Accesses at a register's own width are quiet, which makes the counts below come from the
    // byte accesses alone.
    EXPECT_EQ(hal.count("chip.register.width"), 0u);
    // A byte read of the word register reads its low byte.
    EXPECT_EQ(in(6), 0x34);
    EXPECT_EQ(hal.count("chip.register.width device=chip offset=0x6 width=1 name=WORD"), 1u);
    // A byte write to it is noted too, and stored as the word it makes.
    out(6, 0x56);
    // The byte replaces the whole word: 0x1234 becomes 0x0056, and the old high byte 0x12 is not
    // kept.
    EXPECT_EQ(map.get(map.id("WORD")), 0x56u);
    EXPECT_EQ(hal.count("chip.register.width device=chip offset=0x6 width=1 name=WORD"), 2u);
}

TEST_F(ToolkitTest, SideEffectsSeeTheMapAfterTheAccess) {
    RegisterMap map(hal, kRegisters, faults);
    map.attach(hal::Space::Port, kBase, 0x10);
    const RegisterId ista = map.id("ISTA");
    map.set(ista, 0x04);
    // Optional, so that a handler that never ran is told apart from one that saw 0.
    std::optional<std::uint32_t> held_during_read;
    // The handler is given the value from before the clear and returns what the bus will read:
    // 0x04 | 0x80 is 0x84. The map itself already holds 0 by then.
    map.on_read("ISTA", [&](std::uint32_t value) {
        held_during_read = map.get(ista);
        return value | 0x80;
    });
    std::optional<std::uint32_t> held_during_write;
    map.on_write("MASK", [&](std::uint32_t) { held_during_write = map.get(map.id("MASK")); });
    EXPECT_EQ(in(0x01), 0x84);
    EXPECT_EQ(held_during_read, 0u) << "ISTA is already cleared when its handler runs";
    out(0x02, 0x0F);
    EXPECT_EQ(held_during_write, 0x0Fu);
    // Reset brings back the values from the register table, so MASK goes from 0x0F to 0xFF.
    map.reset();
    EXPECT_EQ(map.get(map.id("MASK")), 0xFFu);
    EXPECT_EQ(map.get(map.id("WORD")), 0x1234u);
}

TEST_F(ToolkitTest, AMemoryWindowCanSpaceItsRegisters) {
    RegisterMap map(hal, kRegisters, faults);
    // With a spacing of 4, register n sits at byte 4 * n of the window: STAR, at 5, is at 0x14.
    // The bytes between registers belong to none, so 0x15 reads all ones and is noted by its byte
    // offset, not by a register number.
    map.attach(hal::Space::Memory, 0xE0000000, 0x40, 4);
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = 0xE0000000;
    auto* base = static_cast<volatile UCHAR*>(MmMapIoSpace(physical, 0x40, MmNonCached));
    EXPECT_EQ(READ_REGISTER_UCHAR(base + 4 * 5), 0x48); // STAR, register 5
    EXPECT_EQ(READ_REGISTER_UCHAR(base + 4 * 5 + 1), 0xFF);
    EXPECT_EQ(hal.count("chip.register.unknown device=chip offset=0x15"), 1u);
    // The map is already attached to the memory window, and a second attach is refused.
    EXPECT_THROW(map.attach(hal::Space::Port, kBase, 0x10, 1), std::invalid_argument);
}

TEST_F(ToolkitTest, AMapWithClashingRegistersIsRefused) {
    struct Case {
        std::vector<Register> registers;
        const char* error;
    };
    // Clashes go by direction and not by equal access kinds: ReadClears counts as readable and
    // ReadWrite as writable. A name must be unique even when offset and direction both differ,
    // because handlers, wiring and ids are looked up by name.
    const Case cases[] = {
        {{{0x01, "A", Access::Read}, {0x01, "B", Access::ReadClears}},
         "chip: A and B are both readable at offset 0x1"},
        {{{0x01, "A", Access::ReadWrite}, {0x01, "B", Access::Write}},
         "chip: A and B are both writable at offset 0x1"},
        {{{0x01, "A", Access::Read}, {0x02, "A", Access::Write}},
         "chip: two registers are named A"},
    };
    for (const Case& c : cases) {
        // The exception is caught by hand because its text is compared too. The failure line is
        // reached only if the constructor accepts the registers.
        try {
            RegisterMap map(hal, c.registers, faults);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    RegisterMap map(hal, kRegisters, faults);
    EXPECT_THROW(map.id("NOPE"), std::invalid_argument);
}

TEST_F(ToolkitTest, AStuckStatusBitStaysStuckFromTheReadItFiresOn) {
    // The mask picks the stuck bits and the value gives their level. 0x5A has bits 0 and 7 clear;
    // forcing bit 0 to 1 and bit 7 to 0 gives 0x5B.
    add("chip.status.stuck", {2}, "STATUS", 0x81, 0x01);
    RegisterMap map(hal, kRegisters, faults);
    map.attach(hal::Space::Port, kBase, 0x10);
    EXPECT_EQ(in(0x00), 0x5A);
    EXPECT_EQ(in(0x02), 0xFF) << "another register's reads do not count";
    EXPECT_EQ(in(0x00), 0x5B); // bit 0 stuck at 1, bit 7 at 0
    // The rule names only the second read, but the bits stay stuck after it. The chip now sets
    // 0x80, of which bit 7 is forced to 0 and bit 0 to 1, so 0x01 is read.
    map.set(map.id("STATUS"), 0x80);
    EXPECT_EQ(in(0x00), 0x01);
}

TEST_F(ToolkitTest, ABoardThatIsGoneReadsAllOnesAndLosesWrites) {
    // With no target, reads of every register count together: STATUS, MASK, then STATUS again,
    // where the rule fires.
    add("chip.read.ones", {3});
    RegisterMap map(hal, kRegisters, faults);
    map.attach(hal::Space::Port, kBase, 0x10);
    EXPECT_EQ(in(0x00), 0x5A);
    // This 0xFF is MASK's ordinary value; the board is still present.
    EXPECT_EQ(in(0x02), 0xFF);
    EXPECT_EQ(in(0x00), 0xFF);
    // MASK held 0xFF, so a zero that got through would show in the check below.
    out(0x02, 0x00);
    EXPECT_EQ(map.get(map.id("MASK")), 0xFFu);
    EXPECT_TRUE(map.board_removed());
    EXPECT_EQ(hal.count("chip.board.removed device=chip"), 1u);
}

TEST_F(ToolkitTest, ADetachedMapLeavesTheBus) {
    {
        RegisterMap map(hal, kRegisters, faults);
        map.attach(hal::Space::Port, kBase, 0x10);
        EXPECT_EQ(in(0x05), 0x48);
    }
    // The map's destructor took it off the bus at the end of the block, and a port nobody serves
    // reads all ones. Had the map stayed, STAR would still answer 0x48.
    EXPECT_EQ(in(0x05), 0xFF);
}

// A FIFO behind a register pair: strings through the port give what single
// accesses give (the bytes in order, the over-runs counted byte by byte, the
// last byte written kept), in one call of the string handler while no fault
// rule is armed and byte by byte once one is.
TEST_F(ToolkitTest, StringsThroughAFifoRegisterGiveWhatSingleAccessesGive) {
    constexpr Register kFifoRegisters[] = {{0x00, "RFIFO", Access::Read},
                                           {0x00, "XFIFO", Access::Write}};
    // The unarmed round must come first, since a rule added to the plan stays there for the rest
    // of the test.
    for (const bool armed : {false, true}) {
        SCOPED_TRACE(armed ? "a fault rule armed" : "no fault rule");
        if (armed) {
            // The round makes far fewer than 1000 reads, so the rule is armed but never fires.
            // Only the path taken changes, not the data.
            add("chip.read.ones", {1000});
        }
        // A new map each round; the previous one has left the bus by then, which frees the port
        // for this attach.
        RegisterMap map(hal, kFifoRegisters, faults);
        map.attach(hal::Space::Port, kBase, 1);
        Fifo fifo("fifo", 8);
        int singles = 0, strings = 0;
        map.on_read("RFIFO", [&](std::uint32_t) -> std::uint32_t {
            // The 0xEE filler marks a read from an empty FIFO. The string handler uses the same
            // filler, so both paths must give equal bytes.
            ++singles;
            return fifo.pop().value_or(0xEE);
        });
        map.on_write("XFIFO", [&](std::uint32_t value) {
            ++singles;
            fifo.push(static_cast<std::uint8_t>(value));
        });
        map.on_read_string("RFIFO", [&](std::span<std::uint8_t> out) {
            ++strings;
            for (std::uint8_t& byte : out) {
                byte = fifo.pop().value_or(0xEE);
            }
            // Once the string handler has returned true, the single-access handler is not called
            // for the same bytes; the count of singles stays 0.
            return true;
        });
        map.on_write_string("XFIFO", [&](std::span<const std::uint8_t> bytes) {
            ++strings;
            fifo.push(bytes);
            return true;
        });
        UCHAR sent[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        WRITE_PORT_BUFFER_UCHAR(port<UCHAR>(kBase), sent, 10);
        EXPECT_EQ(fifo.fill(), 8u);
        EXPECT_EQ(fifo.overruns(), 2u);
        // The register keeps the last byte written, 10, even though the FIFO had no room for it.
        EXPECT_EQ(map.get(map.id("XFIFO")), 10u);
        UCHAR got[9] = {};
        READ_PORT_BUFFER_UCHAR(port<UCHAR>(kBase), got, 9);
        EXPECT_EQ(std::vector<UCHAR>(got, got + 9),
                  (std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 7, 8, 0xEE}));
        EXPECT_EQ(fifo.underruns(), 1u);
        EXPECT_EQ(strings, armed ? 0 : 2);
        // Byte by byte, ten writes and nine reads make 19 calls. As strings, the same traffic is
        // one call each way.
        EXPECT_EQ(singles, armed ? 19 : 0);
    }
}

// ------------------------------------------------------------------ FIFOs

TEST_F(ToolkitTest, AFifoOverrunsWhenFullAndUnderrunsWhenEmpty) {
    Fifo fifo("rx", 4, &faults);
    for (std::uint8_t i = 1; i <= 4; ++i) {
        EXPECT_TRUE(fifo.push(i));
    }
    EXPECT_TRUE(fifo.full());
    EXPECT_FALSE(fifo.push(5));
    EXPECT_TRUE(fifo.overrun());
    std::uint8_t out[8];
    // The buffer has room for 8 but only 4 bytes are held. A string pop takes what there is and
    // returns the count; coming up short is not an under-run, unlike the single pop on an empty
    // FIFO below.
    EXPECT_EQ(fifo.pop(out), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(fifo.underrun());
    EXPECT_EQ(fifo.pop(), std::nullopt);
    EXPECT_TRUE(fifo.underrun());
    EXPECT_EQ(fifo.overruns(), 1u);
    EXPECT_EQ(fifo.underruns(), 1u);
    fifo.clear_flags();
    EXPECT_FALSE(fifo.overrun() || fifo.underrun());
    // The ring wraps.
    for (int round = 0; round < 3; ++round) {
        fifo.push(std::vector<std::uint8_t>{7, 8, 9});
        EXPECT_EQ(fifo.pop(), 7);
        EXPECT_EQ(fifo.pop(), 8);
        EXPECT_EQ(fifo.peek(), 9);
        EXPECT_EQ(fifo.pop(), 9);
    }
    // Strings across the ring's end, and one that does not fit.
    fifo.push(std::vector<std::uint8_t>{1});
    EXPECT_EQ(fifo.push(std::vector<std::uint8_t>{2, 3, 4, 5, 6}), 3u);
    // One place is taken, so 2, 3 and 4 fit and 5 and 6 are lost. The count is 1 from before plus
    // these 2: clear_flags lowers the flags but leaves the counts.
    EXPECT_EQ(fifo.overruns(), 3u);
    std::uint8_t two[2];
    EXPECT_EQ(fifo.pop(two), 2u);
    // Popping 1 and 2 left 3 and 4 in place, so 5 and 6 fill the ring exactly and come out behind
    // them.
    EXPECT_EQ(fifo.push(std::vector<std::uint8_t>{5, 6}), 2u);
    EXPECT_EQ(fifo.pop(out), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{3, 4, 5, 6}));
}

TEST_F(ToolkitTest, AFifoKeepsFrameBoundariesAndMarksADamagedFrame) {
    Fifo fifo("rx", 8, &faults);
    fifo.push(std::vector<std::uint8_t>{1, 2, 3});
    fifo.end_frame(0x11);
    // Three bytes are already held, so 4 to 8 fit and 9 and 10 are lost. The frame's mark then
    // reports an over-run and a length of 5, the bytes stored and not the 7 offered.
    fifo.push(std::vector<std::uint8_t>{4, 5, 6, 7, 8, 9, 10}); // two bytes lost
    fifo.end_frame(0x22);
    // The FIFO is full, so this byte is turned away as well. It comes after the second mark, and
    // the damage to that frame was already recorded.
    fifo.push(std::vector<std::uint8_t>{11});
    EXPECT_EQ(fifo.frames(), 2u);
    EXPECT_EQ(fifo.to_boundary(), 3u);
    // Sized to the first frame, so that the pop stops exactly at its boundary, where the mark can
    // be collected.
    std::uint8_t out[3];
    fifo.pop(out);
    const std::optional<FrameMark> first = fifo.boundary_reached();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 0x11u);
    EXPECT_FALSE(first->overrun);
    EXPECT_EQ(first->length, 3u);
    // A mark is handed out once; asking again at the same place gives nothing, and to_boundary
    // moves on to the next frame.
    EXPECT_EQ(fifo.boundary_reached(), std::nullopt);
    EXPECT_EQ(fifo.to_boundary(), 5u);
    std::uint8_t rest[5];
    fifo.pop(rest);
    const std::optional<FrameMark> second = fifo.boundary_reached();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->overrun);
    EXPECT_EQ(second->length, 5u);
    EXPECT_EQ(fifo.frames(), 0u);
    fifo.reset();
    EXPECT_TRUE(fifo.empty());
    EXPECT_EQ(fifo.to_boundary(), std::nullopt);
}

TEST_F(ToolkitTest, AFifoThresholdAndTheOverrunFault) {
    add("chip.fifo.overrun", {2}, "rx");
    Fifo rx("rx", 8, &faults);
    Fifo tx("tx", 8, &faults);
    rx.set_threshold(2);
    EXPECT_TRUE(rx.push(1));
    EXPECT_FALSE(rx.at_threshold());
    // The refusal is the fault's doing, as only one of eight places is taken. It raises the same
    // over-run flag as a full FIFO.
    EXPECT_FALSE(rx.push(2)) << "the fault turns the second byte away";
    EXPECT_TRUE(rx.overrun());
    EXPECT_TRUE(rx.push(3));
    // The refused byte was not stored, so the threshold of 2 is reached by bytes 1 and 3.
    EXPECT_TRUE(rx.at_threshold());
    for (std::uint8_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(tx.push(i)) << "a rule for rx leaves tx alone";
    }
    EXPECT_THROW(Fifo("none", 0), std::invalid_argument);
}

// ------------------------------------------------------------------ interrupt lines

struct LineCount {
    // A kernel handler is a plain function and cannot capture, so it finds this count through its
    // context pointer. The count must outlive the connection.
    int calls = 0;
};

TEST_F(ToolkitTest, AnInterruptLineFollowsTheChipUnlessAFaultIntervenes) {
    // Each site has its own occurrence count: the first raise is lost, and the second release
    // gives a spurious interrupt.
    add("chip.irq.lost", {1});
    add("chip.irq.spurious", {2});
    IrqLine irq(hal, 5, faults);
    LineCount count;
    PKINTERRUPT object = nullptr;
    ASSERT_EQ(IoConnectInterrupt(
                  &object,
                  [](PKINTERRUPT, PVOID context) -> BOOLEAN {
                      ++static_cast<LineCount*>(context)->calls;
                      // The handler does not claim the interrupt, so each call leaves an unclaimed
                      // note. The transcript count below must therefore match the calls.
                      return FALSE;
                  },
                  &count, nullptr, 0x35, 22, 22, Latched, FALSE, 1, FALSE),
              STATUS_SUCCESS);
    irq.raise(); // lost
    kernel.run_until_idle();
    // asserted tells what the chip is driving, on_wire whether that reached its line. A lost
    // interrupt sets them apart.
    EXPECT_TRUE(irq.asserted());
    EXPECT_FALSE(irq.on_wire());
    EXPECT_EQ(count.calls, 0);
    // The chip has to let go before it can raise again. This is also the first release, which the
    // spurious rule lets pass.
    irq.release();
    irq.raise();
    kernel.run_until_idle();
    EXPECT_TRUE(irq.on_wire());
    EXPECT_EQ(count.calls, 1);
    irq.release(); // the second release glitches
    kernel.run_until_idle();
    EXPECT_EQ(count.calls, 2);
    EXPECT_EQ(hal.count("interrupt.unclaimed irq=5"), 2u);
    IoDisconnectInterrupt(object);

    // Without an IRQ number the chip can still assert, but there is no line for it to reach.
    IrqLine unwired(hal, std::nullopt, faults);
    unwired.raise();
    EXPECT_TRUE(unwired.asserted());
    EXPECT_FALSE(unwired.on_wire());
}

// A board jumpered to another IRQ: its interrupt reaches that line, and
// its release leaves it again; its own line never moves.
TEST_F(ToolkitTest, AnInterruptOnTheWrongLineReachesThatLineOnly) {
    FaultRule wrong;
    wrong.site = "chip.irq.wrong";
    wrong.line = "chip";
    wrong.probability = 1.0;
    wrong.value = 7;
    plan.add(wrong);
    IrqLine irq(hal, 5, faults);
    LineCount own, other;
    auto count_call = [](PKINTERRUPT, PVOID context) -> BOOLEAN {
        ++static_cast<LineCount*>(context)->calls;
        return FALSE;
    };
    PKINTERRUPT own_object = nullptr, other_object = nullptr;
    ASSERT_EQ(IoConnectInterrupt(&own_object, count_call, &own, nullptr, 0x35, 22, 22, Latched,
                                 FALSE, 1, FALSE),
              STATUS_SUCCESS);
    ASSERT_EQ(IoConnectInterrupt(&other_object, count_call, &other, nullptr, 0x37, 20, 20, Latched,
                                 FALSE, 1, FALSE),
              STATUS_SUCCESS);
    for (int n = 0; n < 2; ++n) {
        irq.raise();
        kernel.run_until_idle();
        EXPECT_TRUE(irq.asserted());
        EXPECT_FALSE(irq.on_wire());
        irq.release();
        kernel.run_until_idle();
    }
    EXPECT_EQ(own.calls, 0);
    EXPECT_EQ(other.calls, 2);
    IoDisconnectInterrupt(own_object);
    IoDisconnectInterrupt(other_object);
}

TEST(ChipFaultSites, ComeFromOneList) {
    // This array and the sites below are paired by index, so a new fault must be added to both at
    // the same position.
    const ChipFault all[] = {ChipFault::FifoOverrun,       ChipFault::LostInterrupt,
                             ChipFault::SpuriousInterrupt, ChipFault::StuckStatusBit,
                             ChipFault::ReadAllOnes,       ChipFault::WrongLine};
    const char* sites[] = {"chip.fifo.overrun", "chip.irq.lost",  "chip.irq.spurious",
                           "chip.status.stuck", "chip.read.ones", "chip.irq.wrong"};
    for (std::size_t i = 0; i < std::size(all); ++i) {
        EXPECT_STREQ(chip_fault_site(all[i]), sites[i]);
        EXPECT_EQ(chip_fault_of_site(sites[i]), all[i]);
    }
    EXPECT_EQ(chip_fault_of_site("line.d.lost"), std::nullopt);
    // Without a plan nothing can fire, and fire returns null.
    ChipFaults none(nullptr, "chip");
    EXPECT_EQ(none.fire(ChipFault::ReadAllOnes), nullptr);
}

TEST(ChipFaultSites, RulesMatchTheirDeviceAndTargetAndNeverALineDirection) {
    FaultPlan plan(3);
    FaultRule other_device;
    other_device.site = "chip.read.ones";
    // The device name is compared whole: a rule for "chip2" does not match "chip1".
    other_device.line = "chip2";
    other_device.occurrences = {1};
    plan.add(other_device);
    FaultRule directed;
    directed.site = "chip.read.ones";
    // Chip faults have no direction, so a rule that asks for one never matches here.
    directed.direction = Direction::ToNetwork;
    directed.occurrences = {1};
    plan.add(directed);
    FaultRule any;
    any.site = "chip.read.ones";
    any.occurrences = {1};
    plan.add(any);
    ChipFaults faults(&plan, "chip1");
    // All three rules name the first occurrence, so only matching decides. The last one, with
    // neither device nor direction, is the one returned.
    const FaultRule* fired = faults.fire(ChipFault::ReadAllOnes);
    ASSERT_NE(fired, nullptr);
    EXPECT_FALSE(fired->line.has_value());
    EXPECT_FALSE(fired->direction.has_value());
    // Rules that do not match are not counted either, so another device's events cannot use up
    // their occurrences.
    EXPECT_EQ(plan.rules()[0].seen, 0u);
    EXPECT_EQ(plan.rules()[1].seen, 0u);
}

} // namespace
} // namespace orva::models::chips
