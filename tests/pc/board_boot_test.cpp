// A machine file's device models become boards on the machine's HAL when
// this build has their type; the others are noted.
#include "orva/models/chips/test_chip.h"
#include "orva/models/scenario.h"
#include "orva/pc/simulated_pc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include "run_dir.h"

namespace orva::pc {
namespace {

// Two ISA boards that differ in what matters here: isa0 has a model type this build knows, isa1
// has one it does not know and must still not stop the boot.
constexpr const char* kMachine = R"({
  "name": "board-boot",
  "windows": "2000",
  "devices": [
    { "id": "isa0", "bus": "isa", "hardware_ids": ["ISAPNP\\ORV0F00"],
      "model": { "type": "test-chip" },
      "resources": { "ports": [ { "base": "0x300", "length": "0x18" } ],
                     "memory": [ { "base": "0xd0000", "length": "0x1000" } ],
                     "interrupt": { "irq": 5, "mode": "latched" } } },
    { "id": "isa1", "bus": "isa", "hardware_ids": ["ISAPNP\\ORV0100"],
      "model": { "type": "unmodelled-board" },
      "resources": { "ports": [ { "base": "0x320", "length": 8 } ] } }
  ]
})";

// Each test gets its own run directory, removed afterwards, so no registry or log passes from one
// test to the next.
struct BoardBootTest : ::testing::Test {
    std::filesystem::path run_dir;
    void SetUp() override {
        run_dir = orva::test::fresh_test_run_dir("orva-board-");
    }
    void TearDown() override { std::filesystem::remove_all(run_dir); }
    machine_desc::Machine machine(const char* text = kMachine) const {
        return parse_machine(text, "board-boot.json");
    }
    PcOptions options() const {
        PcOptions o;
        o.run_dir = run_dir;
        // Starts from an empty state even if the directory already holds one.
        o.fresh = true;
        return o;
    }
};

TEST_F(BoardBootTest, AKnownModelDecodesItsResourcesAndAnUnknownOneIsNoted) {
    // The driver table is empty: these tests look at the boards through the HAL, with no driver in
    // between.
    SimulatedPc pc(machine(), options(), {});
    ASSERT_NE(pc.board("isa0"), nullptr);
    EXPECT_EQ(pc.board("isa1"), nullptr);
    namespace tc = models::chips::test_chip;
    // An undecoded port reads 0xFF as well, so this value alone does not prove the board is there.
    // The zero word on the next line does.
    EXPECT_EQ(pc.hal().port_read(0x300 + tc::kMask, hal::Width::Byte), 0xFFu);
    EXPECT_EQ(pc.hal().port_read(0x300 + tc::kWord, hal::Width::Word), 0u);
    // No board was built for isa1, so nothing answers at its base port. This one read is what the
    // port.nothing count below expects.
    EXPECT_EQ(pc.hal().port_read(0x320, hal::Width::Byte), 0xFFu);
    EXPECT_EQ(pc.hal().count("board.unmodelled device=isa1 type=unmodelled-board"), 1u);
    EXPECT_EQ(pc.hal().count("port.nothing read address=0x320"), 1u);
}

// A PCI BAR in the RAM that common buffers come from.
constexpr const char* kBarInRam = R"({
  "name": "board-in-ram",
  "windows": "2000",
  "devices": [
    { "id": "pci0", "bus": "pci", "hardware_ids": ["PCI\\VEN_1AF4&DEV_0F00"],
      "model": { "type": "test-chip" },
      "pci": { "slot": 9, "vendor_id": "0x1af4", "device_id": "0x0f00", "class_code": "0x028000",
               "bars": [ { "kind": "memory", "size": 4096, "base": "0x02000000" } ] } }
  ]
})";

// The BAR covers 4096 octets from 0x2000000, so it ends at 0x2000fff, well inside the RAM range
// 0x1000000-0x3fffffff. The constructor has to refuse it instead of letting board and RAM answer
// the same addresses.
TEST_F(BoardBootTest, ABoardThatCannotDecodeItsRangesStopsTheBoot) {
    try {
        SimulatedPc pc(machine(kBarInRam), options(), {});
        // Reached only when the constructor did not throw. The catch is written out, not left to
        // EXPECT_THROW, because the message is checked too: it must name the device and both
        // ranges.
        ADD_FAILURE() << "booted";
    } catch (const BootError& error) {
        EXPECT_STREQ(error.what(),
                     "the board of pci0 cannot be built: memory range 0x2000000-0x2000fff of pci0 "
                     "overlaps the RAM that common buffers come from (0x1000000-0x3fffffff)");
    }
}

} // namespace
} // namespace orva::pc

namespace orva::pc {
namespace {

// Siemens boards plug into the line their device names; one whose line
// the machine lacks stays unplugged and is noted.
constexpr const char* kSiemensBoards = R"({
  "name": "siemens-boards",
  "windows": "2000",
  "network": { "lines": [ { "name": "line-a" }, { "name": "line-u", "kind": "u" } ] },
  "devices": [
    { "id": "isa0", "bus": "isa", "hardware_ids": ["ISAPNP\\ORV0108"], "line": "line-a",
      "model": { "type": "ipac" },
      "resources": { "ports": [ { "base": "0x300", "length": 8 } ],
                     "interrupt": { "irq": 5, "mode": "latched" } } },
    { "id": "isa1", "bus": "isa", "hardware_ids": ["ISAPNP\\ORV0103"], "line": "line-u",
      "model": { "type": "icc-hscx" },
      "resources": { "ports": [ { "base": "0x310", "length": 8 } ],
                     "interrupt": { "irq": 7, "mode": "latched" } } },
    { "id": "isa2", "bus": "isa", "hardware_ids": ["ISAPNP\\ORV0100"], "line": "line-z",
      "model": { "type": "isac-hscx" },
      "resources": { "ports": [ { "base": "0x320", "length": 8 } ],
                     "interrupt": { "irq": 9, "mode": "latched" } } }
  ]
})";

// isa2 names line-z, which the network lacks. That board is still built and still answers its
// registers; it only has no line.
TEST_F(BoardBootTest, SiemensBoardsPlugIntoTheirLines) {
    SimulatedPc pc(machine(kSiemensBoards), options(), {});
    for (const char* id : {"isa0", "isa1", "isa2"}) {
        EXPECT_NE(pc.board(id), nullptr) << id;
    }
    // The IPAC answers its ID through index and data port; the ISAC of
    // the third board its STAR through the index port at base + 2.
    pc.hal().port_write(0x300, hal::Width::Byte, 0xC2);
    // The index written to 0x300 selects the register that the data port at 0x301 then shows.
    EXPECT_EQ(pc.hal().port_read(0x301, hal::Width::Byte), 0x01u);
    // This board has the ports the other way round: the index goes to 0x322 and the data is read
    // at the base, 0x320.
    pc.hal().port_write(0x322, hal::Width::Byte, 0x21);
    EXPECT_EQ(pc.hal().port_read(0x320, hal::Width::Byte), 0x48u);
    // Activation asked through the C/I channel reaches the line.
    pc.hal().port_write(0x300, hal::Width::Byte, 0xB1);
    // The index port still held 0xC2 from the ID read, so 0xB1 had to be written first, or this
    // value would go to another register.
    pc.hal().port_write(0x301, hal::Width::Byte, 0x23);
    // G2 is the network side's pending activation. It is read directly after the write with no
    // time run in between, so the activation has started but is not complete.
    EXPECT_EQ(pc.network()->line("line-a").network_state(), models::NetworkState::G2);
    // Exactly one note, for isa2: the other two boards found their lines.
    EXPECT_EQ(pc.hal().count("board.unplugged device=isa2 line=line-z"), 1u);
}

} // namespace
} // namespace orva::pc
