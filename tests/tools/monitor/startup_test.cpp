// The monitor's start-up decisions: the command line, the log options from
// the registry's values, the table of lines from the driver's answers, and
// the line made current.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "startup.h"

namespace orva::monitor {
namespace {

// Feeds the start-up steps hand-made input and compares what they leave behind. Command lines are
// plain strings checked against a table of expected settings. The registry and the driver are
// replaced by small in-memory classes behind the interfaces the monitor's code takes, so a missing
// key, a refused name or an absent answer is easy to set up. Results land in a MonitorContext that
// starts zeroed and is then seeded with a few values to show what is overwritten or kept.
// EnumerateLines runs before ChooseCurrentLine, because the choice depends on the names stored by
// it.
TEST(MonitorCommandLine, LettersAndTheRecordSize) {
    struct Case {
        const char* line;
        bool usage;
        bool fresh;
        std::uint32_t width;
        std::uint32_t size;
    };
    // A number that is given is held to 120 through 2040, so 60 becomes 120 and 5000 becomes 2040.
    // Without a valid number the size is 114, which lies below the lower limit, so the limits must
    // not be applied to the default.
    const Case cases[] = {
        {"", false, false, 0, 114},
        {"n 512", false, true, 0, 512},
        {"5000", false, false, 0, 2040},
        {"60", false, false, 0, 120},
        {"x12", false, false, 0, 114},
        {"?", true, false, 0, 114},
        {"wl", false, false, 2, 114},
        {"W", false, false, 1, 114},
        {"FNL  300", false, true, 2, 300},
        {"fn2040", false, true, 0, 2040},
        {"n 12x", false, true, 0, 114},
        {"nf", false, true, 0, 114}, // letters out of order: "f" is not a number
        {"   ", false, false, 0, 114},
        // Digits that would overflow any word saturate.
        {"99999999999999999999999", false, false, 0, 2040},
        {"4294967297", false, false, 0, 2040},
        {"0", false, false, 0, 120},
        {"000000000000000000000250", false, false, 0, 250},
    };
    for (const Case& c : cases) {
        const CommandLine parsed = ParseCommandLine(c.line);
        EXPECT_EQ(parsed.usage, c.usage) << c.line;
        EXPECT_EQ(parsed.fresh, c.fresh) << c.line;
        EXPECT_EQ(parsed.dumpWidth, c.width) << c.line;
        EXPECT_EQ(parsed.recordSize, c.size) << c.line;
    }
    EXPECT_EQ(ParseCommandLine(nullptr).recordSize, 114u);
}

// The registry as a table: instance -> value name -> value; an instance
// not in the table has no Properties key.
class Registry : public LogOptionSource {
  public:
    std::map<int, std::map<std::string, std::uint32_t>> keys;

    // Keeps the iterator that Read dereferences, so Read may follow only an Open that returned
    // true.
    bool Open(std::uint8_t instance) override {
        open_ = keys.find(instance);
        return open_ != keys.end();
    }
    std::optional<std::uint32_t> Read(const char* name) override {
        const auto v = open_->second.find(name);
        return v == open_->second.end() ? std::nullopt : std::optional(v->second);
    }
    // Counted so that a test can match the closes to the opens that succeeded.
    void Close() override { ++closed; }
    int closed = 0;

  private:
    std::map<int, std::map<std::string, std::uint32_t>>::iterator open_;
};

TEST(MonitorLogOptions, MissingKeysGiveEightAndMissingValuesZero) {
    Registry registry;
    // Only the low four bits of a value survive: 0x3F becomes 0x0F and 0xFFFFFFF2 becomes 2.
    registry.keys[0] = {{"Log", 0x3F}, {"Print", 1}, {"Save", 0xFFFFFFF2}};
    // A key that exists but holds no values must give 0, not the 8 of a missing key.
    registry.keys[3] = {};
    MonitorContext context{};
    // A leftover in one of the rows that take no registry value; loading must replace it with 8.
    context.logOptions[6][0] = 77;
    LoadLogOptions(&context, registry);
    EXPECT_EQ(context.logOptions[0][0], 0x0F);
    EXPECT_EQ(context.logOptions[1][0], 0); // no "Show"
    EXPECT_EQ(context.logOptions[2][0], 1);
    EXPECT_EQ(context.logOptions[3][0], 2);
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(context.logOptions[row][3], 0);
        EXPECT_EQ(context.logOptions[row][1], 8); // no key
        EXPECT_EQ(context.logOptions[row][15], 8);
    }
    for (int row = 4; row < 8; ++row) {
        for (std::size_t i = 0; i < kSlotCount; ++i) {
            EXPECT_EQ(context.logOptions[row][i], 8);
        }
    }
    // Instances 0 and 3 have keys. The opens that fail must not be followed by a Close.
    EXPECT_EQ(registry.closed, 2);
}

struct Line {
    std::optional<std::uint8_t> instance;
    const char* name; // nullptr: the request fails
    std::optional<std::uint32_t> flags;
};

class Driver : public LineSource {
  public:
    std::optional<std::uint32_t> count;
    std::vector<Line> lines;
    std::vector<std::uint32_t> asked_firmware;

    std::optional<std::uint32_t> Count() override { return count; }
    std::optional<std::uint8_t> Instance(std::uint32_t line) override {
        return line < lines.size() ? lines[line].instance : std::nullopt;
    }
    bool Name(std::uint32_t line, char name[16]) override {
        if (line >= lines.size() || lines[line].name == nullptr) {
            return false;
        }
        // strncpy fills the rest of the 16 bytes with zeros, so a short name leaves nothing of an
        // earlier one behind it.
        std::strncpy(name, lines[line].name, 16);
        return true;
    }
    std::optional<std::uint32_t> Flags(std::uint32_t line) override {
        return line < lines.size() ? lines[line].flags : std::nullopt;
    }
    bool Firmware(std::uint32_t line, std::uint8_t firmware[3]) override {
        asked_firmware.push_back(line);
        firmware[0] = 4;
        firmware[1] = 5;
        // The line number in the last byte shows later whose answer was stored where.
        firmware[2] = static_cast<std::uint8_t>(line);
        return true;
    }
};

TEST(MonitorLines, TheDriversLinesFillTheTables) {
    Driver driver;
    driver.count = 4;
    driver.lines = {{3, "Orva ISA", 0x01},
                    {0, "", 0x34}, // a USB terminal adapter without a name
                    {std::nullopt, "Orva TA", 0x44},
                    {200, nullptr, std::nullopt}};
    MonitorContext context{};
    context.currentLine = kNoLine;
    context.firmware[2][0] = 9;
    EnumerateLines(&context, driver);
    EXPECT_EQ(context.lineCount, 4u);
    EXPECT_EQ(context.slotLines[3], 1);
    EXPECT_EQ(context.slotLines[0], 2);
    EXPECT_EQ(context.slotColours[3], 0xFFFF00u); // line 0: cyan
    EXPECT_EQ(context.slotColours[0], 0x0000FFu); // line 1: red
    EXPECT_EQ(context.namedLineCount, 2);
    EXPECT_EQ(context.lineNamed[0], 1);
    EXPECT_EQ(context.lineNamed[1], 0);
    EXPECT_EQ(context.lineNamed[2], 1);
    EXPECT_EQ(context.lineNamed[3], 0);
    EXPECT_STREQ(context.lineNames[2], "Orva TA");
    EXPECT_EQ(context.lineFlags[1], 0x34u);
    // Only the terminal adapters are asked for their firmware.
    EXPECT_EQ(driver.asked_firmware, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(context.firmware[2][2], 2);
    EXPECT_EQ(context.firmware[0][0], 0);

    ChooseCurrentLine(&context);
    // With no line current, the higher of the two named lines, 0 and 2, is taken.
    EXPECT_EQ(context.currentLine, 2u);
    EXPECT_EQ(context.paneLines[2], 2);
    EXPECT_EQ(context.pollLines[0], 2);
    EXPECT_EQ(context.pollLines[1], kNoPollLine);
    EXPECT_EQ(context.paneMap, 0x221202u);
    // A current line that is named stays.
    EXPECT_FALSE(SelectLine(&context, 2));
    context.currentLine = 0;
    ChooseCurrentLine(&context);
    EXPECT_EQ(context.currentLine, 0u);
}

TEST(MonitorLines, MoreThanFifteenLinesAndNoneNamed) {
    Driver driver;
    driver.count = 40;
    for (int i = 0; i < 40; ++i) {
        driver.lines.push_back({static_cast<std::uint8_t>(i), "", 1});
    }
    MonitorContext context{};
    context.currentLine = kNoLine;
    EnumerateLines(&context, driver);
    // The driver reports 40 lines, but the table stops at 15.
    EXPECT_EQ(context.lineCount, 15u);
    EXPECT_EQ(context.slotLines[15], 0); // instance 15 belongs to line 15, not enumerated
    EXPECT_EQ(context.slotLines[14], 15);
    ChooseCurrentLine(&context);
    EXPECT_EQ(context.currentLine, kNoLine);

    // Its count is left without a value, as when the driver gives no answer; the earlier lineCount
    // of 3 must then stay.
    Driver silent;
    MonitorContext untouched{};
    untouched.lineCount = 3;
    EnumerateLines(&untouched, silent);
    EXPECT_EQ(untouched.lineCount, 3u);
}

} // namespace
} // namespace orva::monitor
