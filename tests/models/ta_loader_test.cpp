// The terminal adapter's firmware loader and its flash: S-records as the
// loader reads them, updates with files that srecord's srec_cat made (in
// its S19, S28 and S37 forms), checked against the flash with srec_cmp, and
// a flash that an update left erased.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orva/models/ta/firmware.h"
#include "orva/models/ta/flash.h"
#include "ta_host.h"

namespace orva::models::ta {
namespace {

namespace fs = std::filesystem;

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

const std::string kAsk = "\r\nErase current driver <Y/N>:";
const std::string kAgain = "\r\nThe ISDN driver have been erased, You must upgrade again!\r\n";

TEST(TaSRecords, LinesAreReadAsTheLoaderReadsThem) {
    struct Case {
        const char* name;
        const char* line;
        bool good;
        RecordError error;
        RecordKind kind;
        std::uint32_t address;
        std::size_t data;
    };
    const Case cases[] = {
        {"S0 header", "S00600004844521B", true, {}, RecordKind::Header, 0, 3},
        {"S1 data", "S1071000010203A4D5", false, RecordError::Checksum, {}, 0, 0},
        {"S1 data, good sum", "S1071000010203FFE3", true, {}, RecordKind::Data, 0x1000, 4},
        {"S2 data", "S20601234501028D", true, {}, RecordKind::Data, 0x012345, 2},
        {"S3 data", "S30700001000AABB83", true, {}, RecordKind::Data, 0x1000, 2},
        {"S5 count", "S5030002FA", true, {}, RecordKind::Count, 2, 0},
        {"S7 end", "S70500001000EA", true, {}, RecordKind::Termination, 0x1000, 0},
        {"S8 end", "S804001000EB", true, {}, RecordKind::Termination, 0x1000, 0},
        {"S9 end", "S9031000EC", true, {}, RecordKind::Termination, 0x1000, 0},
        {"lower case digits", "s9031000ec", true, {}, RecordKind::Termination, 0x1000, 0},
        {"no S", "hello", false, RecordError::NotARecord, {}, 0, 0},
        {"S4", "S4031000EC", false, RecordError::NotARecord, {}, 0, 0},
        {"not hex", "S1zz1000EC", false, RecordError::NotHex, {}, 0, 0},
        {"half a pair", "S9031000E", false, RecordError::NotHex, {}, 0, 0},
        {"count too large", "S9041000EC", false, RecordError::ByteCount, {}, 0, 0},
        {"count too small", "S9021000EC", false, RecordError::ByteCount, {}, 0, 0},
        {"address cut", "S30300FC", false, RecordError::ByteCount, {}, 0, 0},
        {"nothing after the type", "S1", false, RecordError::ByteCount, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedRecord parsed = parse_srecord(c.line);
        ASSERT_EQ(parsed.record.has_value(), c.good);
        if (!c.good) {
            EXPECT_EQ(parsed.error, c.error);
            continue;
        }
        EXPECT_EQ(parsed.record->kind, c.kind);
        EXPECT_EQ(parsed.record->address, c.address);
        EXPECT_EQ(parsed.record->data.size(), c.data);
    }
    // What the flash writes, it reads back.
    for (std::uint8_t type : {0, 1, 2, 3, 5, 7, 8, 9}) {
        const std::string line = srecord(type, 0x1234, type <= 3 ? "\x01\x7E\xFF" : "");
        const ParsedRecord parsed = parse_srecord(line);
        ASSERT_TRUE(parsed.record.has_value()) << line;
        EXPECT_EQ(parsed.record->address, 0x1234u) << line;
    }
    EXPECT_EQ(version_of("ORVA TA 1.10c")->version, 0x0110);
    EXPECT_EQ(version_of("ORVA TA 1.10c")->revision, 'c');
    EXPECT_EQ(version_of("1.09b")->text, "1.09b");
    EXPECT_FALSE(version_of("ORVA TA 1.1c").has_value());
    EXPECT_FALSE(version_of("").has_value());
}

struct TaLoader : ::testing::Test {
    fs::path dir = fs::path(ORVA_MODELS_SCRATCH) / ("ta_loader_" + std::to_string(getpid()));
    fs::path flash_file = dir / "ta0.flash.srec";

    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    FirmwareConfig config() const {
        FirmwareConfig c;
        c.flash_file = flash_file;
        return c;
    }

    // A firmware file of `size` bytes at 0x2000, version `version`, with
    // `address_length` address bytes (2: S19, 3: S28, 4: S37).
    fs::path make_firmware(int address_length, std::size_t size, const std::string& version) {
        const fs::path binary = dir / "image.bin";
        {
            std::ofstream out(binary, std::ios::binary);
            std::uint32_t x = 0x12345678;
            for (std::size_t i = 0; i < size; ++i) {
                x = x * 1103515245 + 12345;
                out.put(static_cast<char>(x >> 16));
            }
        }
        const fs::path file = dir / ("firmware.s" + std::to_string(address_length));
        const std::string command =
            "srec_cat '" + binary.string() + "' -binary -offset 0x2000 -header 'ORVA TA " +
            version + "' -execution-start-address=0x2000 -o '" + file.string() +
            "' -motorola -address-length=" + std::to_string(address_length) + " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return file;
    }

    static std::vector<std::string> lines_of(const fs::path& file) {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // srec_cmp's verdict; what it said, when it differs.
    ::testing::AssertionResult flash_equals(const fs::path& file) const {
        const std::string command =
            "srec_cmp '" + flash_file.string() + "' '" + file.string() + "' 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        std::string said;
        char buffer[256];
        while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            said += buffer;
        }
        const int status = pipe != nullptr ? pclose(pipe) : -1;
        if (status == 0) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << command << ": " << said;
    }

    // Up to the records: the loader, the question answered "y".
    static void start_update(Firmware& firmware) {
        say(firmware, "ATE0V1\rATE0V1UPG\r");
        EXPECT_EQ(drain(firmware),
                  "ATE0V1\r\r\nOK\r\n\r\nISDN TA upgrade procedure starts:\r\n" + kAsk);
        say(firmware, "y\r");
        EXPECT_EQ(drain(firmware),
                  "\r\nErasing ISDN driver..... (Wait about 5 seconds)\r\n"
                  "\r\nFinish erase procedure\r\n"
                  "\r\nIf you want to exit upgrade procedure, press '$' to exit now.\r\n"
                  "\r\nWaiting for new firmware through ASCII mode transmission\r\n");
    }
};

// Each of srecord's forms updates the adapter: every record is answered,
// the flash then equals the file (srec_cmp), "n" starts the new firmware,
// whose version the next power-up's banner and MANU_CARD_VERSION carry,
// and a new adapter on the same flash file has it too.
TEST_F(TaLoader, AnUpdateWritesTheFlashAsTheFileSays) {
    int update = 0;
    for (int address_length : {2, 3, 4}) {
        SCOPED_TRACE(address_length);
        const std::string version = "1.1" + std::to_string(update++) + "c";
        const fs::path file = make_firmware(address_length, 3000, version);
        const std::vector<std::string> lines = lines_of(file);
        ASSERT_GT(lines.size(), 4u);
        Firmware firmware(config(), nullptr);
        firmware.power_up();
        drain(firmware);
        start_update(firmware);
        std::string answers;
        for (const std::string& line : lines) {
            say(firmware, line + "\n");
            answers += drain(firmware);
        }
        EXPECT_EQ(count(answers, "Compare S0-record OK"), 1u);
        EXPECT_EQ(count(answers, "Load Addr = "), lines.size() - 3);
        EXPECT_EQ(count(answers, "Load Addr = 002000 \r"), 1u);
        EXPECT_EQ(count(answers, "Compare S5-record OK"), 1u);
        EXPECT_TRUE(answers.ends_with(
            "\r\nFinish upgrade procedure\r\n"
            "\r\nPress 'N' to exit this program and go into AT command mode.\r\n" +
            kAsk));
        EXPECT_TRUE(flash_equals(file));
        say(firmware, "n\r");
        EXPECT_EQ(drain(firmware), "");
        EXPECT_EQ(firmware.mode(), Mode::Command);
        EXPECT_TRUE(firmware.echo());
        firmware.power_up();
        EXPECT_NE(drain(firmware).find("Version: " + version + "\r\n"), std::string::npos);
        Firmware next(config(), nullptr);
        EXPECT_EQ(next.flash().version().text, version);
        EXPECT_EQ(next.flash().version().version, 0x0110 + update - 1);
        EXPECT_TRUE(next.flash().complete());
    }
}

// Power lost in the middle of an update leaves the flash erased: the
// adapter, this one and a new one on the same file, starts in its loader
// and says so to every answer but "y"; a complete update then mends it.
TEST_F(TaLoader, AnUpdateCutShortLeavesTheAdapterInItsLoader) {
    const fs::path file = make_firmware(3, 600, "1.20a");
    const std::vector<std::string> lines = lines_of(file);
    Firmware firmware(config(), nullptr);
    firmware.power_up();
    drain(firmware);
    start_update(firmware);
    for (std::size_t i = 0; i < 3; ++i) {
        say(firmware, lines[i] + "\n");
    }
    firmware.power_off();
    firmware.power_up();
    EXPECT_EQ(drain(firmware), kAgain + kAsk);
    EXPECT_EQ(firmware.mode(), Mode::Loader);
    for (const char* answer : {"n\r", "ATE0V1\r"}) {
        say(firmware, answer);
        EXPECT_EQ(drain(firmware), kAgain + kAsk) << answer;
    }
    Firmware again(config(), nullptr);
    again.power_up();
    EXPECT_EQ(drain(again), kAgain + kAsk);
    say(again, "ATE0V1UPG\r");
    EXPECT_EQ(drain(again), "\r\nISDN TA upgrade procedure starts:\r\n" + kAsk);
    say(again, "y\r");
    drain(again);
    for (const std::string& line : lines) {
        say(again, line + "\r\n");
    }
    EXPECT_TRUE(drain(again).ends_with(kAsk));
    EXPECT_TRUE(flash_equals(file));
    say(again, "n\r");
    EXPECT_EQ(again.mode(), Mode::Command);
}

// Lines that are no record are answered with the loader's error texts and
// change nothing; "$" leaves the records for the question, which, with the
// flash erased, says so first.
TEST_F(TaLoader, BadLinesAreAnsweredAndDollarLeaves) {
    Firmware firmware(config(), nullptr);
    firmware.power_up();
    drain(firmware);
    start_update(firmware);
    struct Case {
        std::string line;
        const char* answer;
    };
    const Case cases[] = {
        {"hello", "\r\nNot S-record\r\n"},
        {"S1071000010203A4D5", "\r\nNot S-record\r\n"},
        {"S1zz1000EC", "\r\nNO HEX RECORD\r\n"},
        {"S9041000EC", "\r\nS-rec Byte Cnt Err\r\n"},
        {std::string(Firmware::kRecordLineMax + 1, '0'), "\r\nS-rec Byte Cnt Err\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 20));
        say(firmware, c.line + "\n");
        EXPECT_EQ(drain(firmware), c.answer);
    }
    EXPECT_TRUE(firmware.flash().data().empty());
    say(firmware, "$");
    EXPECT_EQ(drain(firmware), kAgain + kAsk);
    EXPECT_EQ(firmware.mode(), Mode::Loader);
}

} // namespace
} // namespace orva::models::ta
