// The run's cache of tshark decodes: a decode of the same bytes with the
// same options reads the kept text; other bytes or other options decode
// afresh, and without the cache directory nothing is kept.
#include "tshark.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace orva::models::testing {
namespace {

// A little-endian pcap of one Ethernet frame of `length` octets.
void write_capture(const std::filesystem::path& file, std::uint32_t length) {
    auto le32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            s.push_back(static_cast<char>(v >> (8 * i)));
        }
    };
    std::string bytes;
    le32(bytes, 0xa1b2c3d4);
    bytes += std::string("\x02\x00\x04\x00", 4); // version 2.4
    le32(bytes, 0);                              // time zone
    le32(bytes, 0);                              // accuracy
    le32(bytes, 65535);                          // snapshot length
    le32(bytes, 1);                              // Ethernet
    le32(bytes, 1);                              // seconds
    le32(bytes, 0);                              // microseconds
    le32(bytes, length);
    le32(bytes, length);
    bytes += std::string(length, '\x11');
    std::ofstream(file, std::ios::binary) << bytes;
}

std::size_t kept_keys(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        n += entry.path().extension() == ".key";
    }
    return n;
}

TEST(TsharkCache, KeepsADecodeForTheSameBytesAndOptionsOnly) {
    ASSERT_TRUE(have_tshark()) << "tshark is not installed; scripts/setup installs it";
    Scratch scratch("tshark-cache-" + std::to_string(::getpid()));
    const auto cache = scratch.dir / "cache";
    std::filesystem::create_directories(cache);
    const auto a = scratch.dir / "a.pcap";
    const auto b = scratch.dir / "b.pcap";
    write_capture(a, 60);
    write_capture(b, 61);
    const std::string len = "-T fields -e frame.len";

    ::setenv("ORVA_TSHARK_CACHE", cache.c_str(), 1);
    const auto first = decode_tap(a, len);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "60\n");
    ASSERT_EQ(kept_keys(cache), 1u);

    // The kept text is what a second decode reads: mark it to tell.
    for (const auto& entry : std::filesystem::directory_iterator(cache)) {
        if (entry.path().extension() == ".text") {
            std::ofstream(entry.path(), std::ios::trunc) << "kept\n";
        }
    }
    const auto again = decode_tap(a, len);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, "kept\n");

    const auto other_bytes = decode_tap(b, len);
    ASSERT_TRUE(other_bytes);
    EXPECT_EQ(other_bytes->text, "61\n");
    const auto other_options = decode_tap(a, "-T fields -e frame.cap_len");
    ASSERT_TRUE(other_options);
    EXPECT_EQ(other_options->text, "60\n");
    EXPECT_EQ(kept_keys(cache), 3u);

    ::unsetenv("ORVA_TSHARK_CACHE");
    const auto uncached = decode_tap(a, len);
    ASSERT_TRUE(uncached);
    EXPECT_EQ(uncached->text, "60\n");
    EXPECT_EQ(kept_keys(cache), 3u);
}

} // namespace
} // namespace orva::models::testing
