// The update tool's firmware file: srec_cat's files of every address size
// read whole and cut into blocks of whole lines; every kind of broken file
// refused with the line at fault; the adapter's version bytes as text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "firmware_file.h"

namespace {

using namespace orva::upgrade;

// A record of `type` over the hex digits of its address and data: the
// count and the checksum are computed.
std::string Rec(int type, const std::string& body) {
    // The count covers the address, the data and the checksum byte, hence the 1 added. For kData1
    // the 20 digits are 10 bytes, so the count is 11, written 0B.
    unsigned count = static_cast<unsigned>(body.size() / 2 + 1);
    unsigned sum = count;
    // Stopping at i + 1 keeps the digits in pairs. The sum already holds the count, as the
    // checksum covers it too: for kData1 it is 0x0B + 0x40 + 0x00 + 0x24 = 0x6F, whose complement
    // 0x90 ends the record.
    for (std::size_t i = 0; i + 1 < body.size(); i += 2) {
        sum += std::stoul(body.substr(i, 2), nullptr, 16);
    }
    char tail[8];
    std::snprintf(tail, sizeof tail, "%02X", ~sum & 0xFF);
    char head[8];
    std::snprintf(head, sizeof head, "S%d%02X", type, count);
    return head + body + tail + "\n";
}

// These four records joined in order make the smallest complete file the tests use: a header, two
// data records and an end. kData2 starts at 4008, right where the eight bytes of kData1 stop.
const std::string kHeader = Rec(0, "0000"
                                   "4F52564120544120312E333065"); // "ORVA TA 1.30e"
const std::string kData1 = Rec(1, "4000"
                                  "0102030405060708");
const std::string kData2 = Rec(1, "4008"
                                  "090A0B0C");
const std::string kEnd9 = Rec(9, "4000");

std::string Slurp(const std::filesystem::path& path) {
    // Binary mode hands over the line ends as they are stored. A file that can't be opened gives
    // an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(UpgradeFile, SrecCatFilesOfEveryAddressSizeAreReadWhole) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("orva-upgrade-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        // The stream lives in a block of its own so that it is closed, and its bytes are on disk,
        // before srec_cat opens the image.
        std::ofstream binary(dir / "image.bin", std::ios::binary);
        std::uint32_t x = 7;
        for (int i = 0; i < 20000; ++i) {
            // A fixed seed and unsigned wrap-around give the same bytes on every run. The byte is
            // taken from bit 16 up because the low bits of such a generator repeat after short
            // periods.
            x = x * 1103515245 + 12345;
            binary.put(static_cast<char>(x >> 16));
        }
    }
    // Two, three and four address bytes mean S1, S2 and S3 data records. The image ends below
    // 0x4000 + 20000 = 0x8E20, so it still fits two-byte addresses.
    for (int address : {2, 3, 4}) {
        SCOPED_TRACE(address);
        const auto file = dir / ("firmware.s" + std::to_string(address));
        const std::string command = "srec_cat '" + (dir / "image.bin").string() +
                                    "' -binary -offset 0x4000 -header 'ORVA TA 1.30e' "
                                    "-execution-start-address=0x4000 -o '" +
                                    file.string() +
                                    "' -motorola -address-length=" + std::to_string(address) +
                                    " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::string text = Slurp(file);
        const FirmwareFile read = ReadFirmwareFile(text);
        ASSERT_EQ(read.fault, FileFault::none) << FaultText(read);
        EXPECT_EQ(read.header, "ORVA TA 1.30e");
        EXPECT_EQ(read.version, "1.30e");
        EXPECT_EQ(read.dataBytes, 20000u);
        std::string joined;
        std::size_t lines = 0;
        // A block that ends in a line feed never splits a record, and the joined blocks show that
        // none was lost or reordered.
        for (const std::string& block : read.blocks) {
            EXPECT_LE(block.size(), BLOCK_LIMIT);
            ASSERT_FALSE(block.empty());
            EXPECT_EQ(block.back(), '\n');
            joined += block;
        }
        for (char c : joined) {
            lines += c == '\n';
        }
        // The record count takes in the header and end records, not just the data.
        EXPECT_EQ(read.records, lines);
        // Guards the test itself: with a single block the cutting would go untested.
        EXPECT_GT(read.blocks.size(), 10u);
        // Every line of the file, in order, with line feeds only.
        std::string expected;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            expected += line + "\n";
        }
        EXPECT_EQ(joined, expected);
    }
    std::filesystem::remove_all(dir);
}

TEST(UpgradeFile, CarriageReturnsAndEmptyLinesChangeNothing) {
    const std::string plain = kHeader + kData1 + kData2 + kEnd9;
    std::string dos;
    for (char c : plain) {
        if (c == '\n') {
            // Each line feed turns into two CR LF pairs, which adds a carriage return and an empty
            // line after every record.
            dos += "\r\n\r\n";
        } else {
            dos += c;
        }
    }
    const FirmwareFile a = ReadFirmwareFile(plain);
    const FirmwareFile b = ReadFirmwareFile(dos);
    ASSERT_EQ(b.fault, FileFault::none) << FaultText(b);
    EXPECT_EQ(a.blocks, b.blocks);
    // The whole text is short enough for one block, and that block holds bare line feeds.
    EXPECT_EQ(b.blocks, std::vector<std::string>{plain});
    EXPECT_EQ(b.records, 4u);
    EXPECT_EQ(b.dataBytes, 12u);
    // Without its last line feed the file is the same.
    EXPECT_EQ(ReadFirmwareFile(plain.substr(0, plain.size() - 1)).blocks, a.blocks);
}

TEST(UpgradeFile, BrokenFilesAreRefusedAtTheirLine) {
    std::string badSum = kData1;
    // The last character is the line feed, so size() - 2 is the final checksum digit. Changing 90
    // to 91 leaves the digits and the count valid, and only the checksum can fail.
    badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
    const struct {
        const char* name;
        std::string text;
        FileFault fault;
        std::uint32_t line;
    } cases[] = {
        {"empty", "", FileFault::no_data, 0},
        {"a text line", kHeader + "hello\n" + kEnd9, FileFault::not_record, 2},
        {"lower-case s", kHeader + "s" + kData1.substr(1) + kEnd9, FileFault::not_record, 2},
        {"no S4 records", kHeader + Rec(4, "4000AA") + kEnd9, FileFault::not_record, 2},
        {"a digit that is none", kHeader + "S1074000G102030405\n", FileFault::not_record, 2},
        {"an odd length", kHeader + kData1.substr(0, kData1.size() - 2) + "\n",
         FileFault::not_record, 2},
        {"a count too large", kHeader + "S1FF4000AA\n", FileFault::bad_count, 2},
        {"a count without address", kHeader + "S30100FE\n", FileFault::bad_count, 2},
        {"a bad checksum", kHeader + badSum + kEnd9, FileFault::bad_checksum, 2},
        {"the end before data", kHeader + kEnd9 + kData1, FileFault::no_data, 2},
        {"data without end", kHeader + kData1 + kData2, FileFault::no_end, 0},
        {"header only", kHeader, FileFault::no_data, 0},
        {"S1 data, S7 end", kHeader + kData1 + Rec(7, "00004000"), FileFault::mixed_address, 3},
        {"S1 and S2 data", kHeader + kData1 + Rec(2, "004010AA") + kEnd9, FileFault::mixed_address,
         3},
        {"a record after the end", kHeader + kData1 + kEnd9 + kData2, FileFault::after_end, 4},
        {"too large", std::string(FILE_LIMIT + 1, '\n'), FileFault::too_large, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FirmwareFile read = ReadFirmwareFile(c.text);
        EXPECT_EQ(read.fault, c.fault);
        EXPECT_EQ(read.faultLine, c.line);
        // Good records ahead of the fault must not come out as blocks, or a caller could send part
        // of a broken file.
        EXPECT_TRUE(read.blocks.empty());
        EXPECT_FALSE(FaultText(read).empty());
    }
    FirmwareFile read = ReadFirmwareFile(kHeader + badSum + kEnd9);
    EXPECT_EQ(FaultText(read), "line 2: its checksum is wrong");
}

TEST(UpgradeFile, HeadersAndVersionBytesReadAsText) {
    // A header whose last word is no version gives none; unprintable
    // bytes are left out.
    const FirmwareFile plain = ReadFirmwareFile(Rec(0, "0000"
                                                       "4F5256410748") +
                                                kData1 + kEnd9);
    // The byte 07 between "ORVA" and "H" is dropped without leaving a gap.
    EXPECT_EQ(plain.header, "ORVAH");
    EXPECT_EQ(plain.version, "");
    // The header record is optional: a file without one reads without fault.
    const FirmwareFile none = ReadFirmwareFile(kData1 + kEnd9);
    EXPECT_EQ(none.fault, FileFault::none);
    EXPECT_EQ(none.header, "");
    // The second byte is the major number, the first holds two decimal digits, one in each half,
    // and the third is a letter: 30 01 'e' gives 1.30e. Bytes that don't fit this are printed as
    // plain decimals in stored order, so 3A, whose low half is no decimal digit, gives 58.1.97.
    const struct {
        std::uint8_t bytes[3];
        const char* text;
    } versions[] = {
        {{0x30, 0x01, 'e'}, "1.30e"},        {{0x09, 0x01, 'b'}, "1.09b"},
        {{0xFF, 0xFF, 0xFF}, "255.255.255"}, {{0x00, 0x00, 0x00}, "0.0.0"},
        {{0x3A, 0x01, 'a'}, "58.1.97"},
    };
    for (const auto& v : versions) {
        EXPECT_EQ(VersionText(v.bytes), v.text);
    }
}

} // namespace
