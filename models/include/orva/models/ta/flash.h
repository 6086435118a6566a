// The flash memory of a terminal adapter and the S-records its loader takes.
//
// The flash holds the adapter's firmware: the bytes of its data records by
// address, the text of its S0 header (the firmware's name, its last word
// the version, "1.10c": version 0x0110, revision 'c') and whether it is
// complete. It is complete after the termination record of an update, or
// as the factory left it; an erase, or an update cut short, leaves it
// without firmware, and then the adapter starts in its loader.
//
// With a file the flash persists: every erase and every completed update
// writes it, and the adapter reads it at creation. The file is S-record
// text, S0 header, S3 data records of at most 16 bytes and an S7
// termination, so that srecord's tools read it; an erased flash is an empty
// file; no file is the factory's firmware.
//
// S-records (Motorola): "S", the type digit, then hex pairs: the byte count
// (address, data and checksum bytes), the address (2 bytes for S0, S1, S5,
// S9; 3 for S2, S6, S8; 4 for S3, S7), the data and a checksum, the low
// byte of the ones' complement of the sum of count, address and data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orva::models::ta {

enum class RecordKind : std::uint8_t {
    Header,      // S0
    Data,        // S1, S2, S3
    Count,       // S5, S6
    Termination, // S7, S8, S9
};

enum class RecordError : std::uint8_t {
    NotARecord, // no "S" and a type digit of S0 to S9 but S4
    NotHex,     // a character that is no hex digit, or half a pair
    ByteCount,  // the count disagrees with the pairs that follow
    Checksum,
};

struct SRecord {
    RecordKind kind = RecordKind::Data;
    std::uint32_t address = 0;
    std::string data; // the data bytes
};

// One line without its line end; an error, or the record.
struct ParsedRecord {
    std::optional<SRecord> record;
    RecordError error = RecordError::NotARecord;
};
ParsedRecord parse_srecord(std::string_view line);

// A record of `type` (0 to 9) with its count and checksum.
std::string srecord(std::uint8_t type, std::uint32_t address, std::string_view data);

struct FirmwareVersion {
    std::string text; // "1.09b"
    std::uint16_t version = 0;
    std::uint8_t revision = 0;
};
// The version of the last word of a header text ("D.DDx"), if it is one.
std::optional<FirmwareVersion> version_of(std::string_view header);

// The flash file of the adapter `device` in a run directory.
inline std::string flash_file_name(std::string_view device) {
    return std::string(device) + ".flash.srec";
}

class Flash {
  public:
    static constexpr std::size_t kCapacity = 1 << 20; // bytes of data

    // The factory's firmware of `factory` version; with a file, what the
    // file holds instead.
    Flash(FirmwareVersion factory, std::filesystem::path file);

    bool complete() const { return complete_; }
    const FirmwareVersion& version() const { return version_; }
    const std::map<std::uint32_t, std::uint8_t>& data() const { return data_; }
    const std::string& header() const { return header_; }

    // Erases everything (and writes the file).
    void erase();
    void set_header(std::string text) { header_ = std::move(text); }
    // Writes data at `address`; false when the flash has no room for it.
    bool write(std::uint32_t address, std::string_view bytes);
    // The termination record with the firmware's start address: the
    // firmware is complete (and the file written), its version from the
    // header when it names one.
    void finish(std::uint32_t start);
    std::uint32_t start() const { return start_; }

  private:
    void save() const;
    void load();

    FirmwareVersion version_;
    std::filesystem::path file_;
    std::string header_;
    std::map<std::uint32_t, std::uint8_t> data_;
    std::uint32_t start_ = 0;
    bool complete_ = true;
};

} // namespace orva::models::ta
