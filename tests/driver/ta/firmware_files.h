// Firmware files for the terminal adapters' update tests, made and checked
// by srecord (scripts/setup installs it): a file of S-records, its lines
// in the blocks an updater sends, the download requests that carry them,
// and srec_cmp of an adapter's flash against the file.
#pragma once

#include "driver_machine.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace isdnorva::test {

// A firmware file made by srec_cat in `dir`: `size` bytes at 0x4000, with
// the version in its header and `address_length` address bytes (2: S19,
// 3: S28, 4: S37).
std::filesystem::path firmware_file(const std::filesystem::path& dir, int address_length,
                                    const std::string& version, std::size_t size = 12000);
// The file's lines in blocks of whole lines, each at most `limit` bytes.
std::vector<std::string> blocks_of(const std::filesystem::path& file, std::size_t limit = 2560);
// Whether srec_cmp finds the adapter's flash (a file of S-records) equal to
// the firmware file.
bool flash_equals(const std::filesystem::path& flash, const std::filesystem::path& file);
// A download request of the update library on controller 1: the
// manufacturer function and its payload.
orva::test::Bytes download_request(std::uint16_t applid, std::uint16_t msgno,
                                   std::uint32_t function, const std::string& payload = "");

} // namespace isdnorva::test
