/*
 * Makes firmware images for update tests and turns them into what an updater sends: srec_cat
 * writes a generated image as S-records, blocks_of() groups the lines, and download_request()
 * wraps a block in a CAPI message. flash_equals() then compares the adapter's flash with the file.
 * The srecord tools run through the shell with paths in single quotes, so a path must not contain
 * one.
 */
#include "firmware_files.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace isdnorva::test {

std::filesystem::path firmware_file(const std::filesystem::path& dir, int address_length,
                                    const std::string& version, std::size_t size) {
    const auto binary = dir / "image.bin";
    {
        // The inner scope closes the stream, so the whole image is on disk before srec_cat reads
        // it.
        std::ofstream out(binary, std::ios::binary);
        std::uint32_t x = 99;
        for (std::size_t i = 0; i < size; ++i) {
            // The fixed seed gives the same image on every run; bits 16 to 23 are used because the
            // low bits of such a generator repeat quickly.
            x = x * 1103515245 + 12345;
            out.put(static_cast<char>(x >> 16));
        }
    }
    const auto file = dir / ("firmware" + version + ".s" + std::to_string(address_length));
    const std::string command =
        "srec_cat '" + binary.string() + "' -binary -offset 0x4000 -header 'ORVA TA " + version +
        "' -execution-start-address=0x4000 -o '" + file.string() +
        "' -motorola -address-length=" + std::to_string(address_length) + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return file;
}

std::vector<std::string> blocks_of(const std::filesystem::path& file, std::size_t limit) {
    std::ifstream in(file);
    std::vector<std::string> blocks(1);
    for (std::string line; std::getline(in, line);) {
        line += '\n';
        // The limit must hold the longest line with its newline. With 77-byte lines and a limit of
        // 2560, 33 lines make 2541 bytes and the next would make 2618, so it opens a new block.
        if (blocks.back().size() + line.size() > limit) {
            blocks.emplace_back();
        }
        blocks.back() += line;
    }
    return blocks;
}

bool flash_equals(const std::filesystem::path& flash, const std::filesystem::path& file) {
    const std::string command =
        "srec_cmp '" + flash.string() + "' '" + file.string() + "' >/dev/null 2>&1";
    // A missing file or tool also gives a non-zero status and so counts as unequal.
    return std::system(command.c_str()) == 0;
}

orva::test::Bytes download_request(std::uint16_t applid, std::uint16_t msgno,
                                   std::uint32_t function, const std::string& payload) {
    // The payload may have at most 65519 bytes, so that the total fits the 16-bit length.
    orva::test::Bytes m = orva::test::capi_message(static_cast<std::uint16_t>(16 + payload.size()),
                                                   applid, 0xFF, 0x80, msgno, 1);
    for (int i = 0; i < 4; ++i) {
        m[12 + i] = static_cast<std::uint8_t>(function >> (8 * i));
    }
    std::copy(payload.begin(), payload.end(), m.begin() + 16);
    return m;
}

} // namespace isdnorva::test
