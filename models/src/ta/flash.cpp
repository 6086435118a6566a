/*
 * Holds a firmware image as a map from address to byte and mirrors it to disk as S-record text. On
 * construction, load replays the saved file through parse_srecord and write; save goes the other
 * way through srecord. The two sides share complete_: erase clears it, finish or a termination
 * record sets it, and save puts records in the file only while it is set. An update therefore runs
 * as erase, then writes, then finish, since write alone changes memory but neither the file nor
 * the version.
 */
#include "orva/models/ta/flash.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace orva::models::ta {
namespace {

constexpr std::size_t kRowBytes = 16;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The address bytes of a record type, 0 for S4 (which is no record).
std::size_t address_size(std::uint8_t type) {
    switch (type) {
    case 0:
    case 1:
    case 5:
    case 9:
        return 2;
    case 2:
    case 6:
    case 8:
        return 3;
    case 3:
    case 7:
        return 4;
    default:
        return 0;
    }
}

// The default also catches numbers that are no record type, so callers filter with address_size
// first, as parse_srecord does.
RecordKind kind_of(std::uint8_t type) {
    switch (type) {
    case 0:
        return RecordKind::Header;
    case 5:
    case 6:
        return RecordKind::Count;
    case 7:
    case 8:
    case 9:
        return RecordKind::Termination;
    default:
        return RecordKind::Data;
    }
}

} // namespace

ParsedRecord parse_srecord(std::string_view line) {
    ParsedRecord out;
    // The digit test has to come before address_size, which takes the difference from '0' cast to
    // an unsigned byte.
    if (line.size() < 2 || (line[0] != 'S' && line[0] != 's') || line[1] < '0' || line[1] > '9' ||
        address_size(static_cast<std::uint8_t>(line[1] - '0')) == 0) {
        out.error = RecordError::NotARecord;
        return out;
    }
    const auto type = static_cast<std::uint8_t>(line[1] - '0');
    const std::string_view pairs = line.substr(2);
    if (pairs.size() % 2 != 0) {
        out.error = RecordError::NotHex;
        return out;
    }
    std::string bytes;
    bytes.reserve(pairs.size() / 2);
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        const int high = hex_digit(pairs[i]);
        const int low = hex_digit(pairs[i + 1]);
        if (high < 0 || low < 0) {
            out.error = RecordError::NotHex;
            return out;
        }
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    const std::size_t address_bytes = address_size(type);
    // The first byte counts everything after itself. The second test guarantees room for count,
    // address and checksum, without which the data length computed below would wrap around.
    if (bytes.empty() || static_cast<std::uint8_t>(bytes[0]) != bytes.size() - 1 ||
        bytes.size() < 2 + address_bytes) {
        out.error = RecordError::ByteCount;
        return out;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        sum += static_cast<std::uint8_t>(bytes[i]);
    }
    // The checksum is the ones' complement of the low byte of the sum over count, address and
    // data. For S9030000FC the sum is 03 + 00 + 00 = 03, whose complement is FC.
    if (static_cast<std::uint8_t>(~sum & 0xFF) != static_cast<std::uint8_t>(bytes.back())) {
        out.error = RecordError::Checksum;
        return out;
    }
    SRecord record;
    record.kind = kind_of(type);
    for (std::size_t i = 0; i < address_bytes; ++i) {
        // Address bytes come high byte first, so 12 34 folds up to 0x1234.
        record.address = record.address << 8 | static_cast<std::uint8_t>(bytes[1 + i]);
    }
    record.data = bytes.substr(1 + address_bytes, bytes.size() - 2 - address_bytes);
    out.record = std::move(record);
    return out;
}

std::string srecord(std::uint8_t type, std::uint32_t address, std::string_view data) {
    const std::size_t address_bytes = address_size(type);
    std::string bytes;
    // The count covers address, data and checksum in a single byte, so with a four-byte address
    // the data may be at most 250 bytes (4 + 250 + 1 = 255). A full row from save gives 4 + 16 + 1
    // = 21, written as 15.
    bytes.push_back(static_cast<char>(address_bytes + data.size() + 1));
    for (std::size_t i = address_bytes; i-- > 0;) {
        bytes.push_back(static_cast<char>(address >> (8 * i)));
    }
    bytes.append(data);
    unsigned sum = 0;
    for (char c : bytes) {
        sum += static_cast<std::uint8_t>(c);
    }
    bytes.push_back(static_cast<char>(~sum & 0xFF));
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line = "S";
    line.push_back(static_cast<char>('0' + type));
    for (char c : bytes) {
        line.push_back(kHex[static_cast<std::uint8_t>(c) >> 4]);
        line.push_back(kHex[static_cast<std::uint8_t>(c) & 0xF]);
    }
    return line;
}

std::optional<FirmwareVersion> version_of(std::string_view header) {
    // Only the last word of the header matters, so "ORVA TA 1.23a" yields "1.23a"; a header
    // without a space is tested whole.
    const std::size_t space = header.find_last_of(' ');
    const std::string_view word =
        space == std::string_view::npos ? header : header.substr(space + 1);
    // D.DDx
    if (word.size() != 5 || !std::isdigit(static_cast<unsigned char>(word[0])) || word[1] != '.' ||
        !std::isdigit(static_cast<unsigned char>(word[2])) ||
        !std::isdigit(static_cast<unsigned char>(word[3])) ||
        !std::isalpha(static_cast<unsigned char>(word[4]))) {
        return std::nullopt;
    }
    FirmwareVersion v;
    v.text = std::string(word);
    // Each digit gets its own place in hex rather than a decimal value: 1.23 becomes 0x123.
    v.version =
        static_cast<std::uint16_t>((word[0] - '0') << 8 | (word[2] - '0') << 4 | (word[3] - '0'));
    v.revision = static_cast<std::uint8_t>(word[4]);
    return v;
}

Flash::Flash(FirmwareVersion factory, std::filesystem::path file)
    : version_(std::move(factory)), file_(std::move(file)) {
    header_ = "ORVA TA " + version_.text;
    load();
}

void Flash::load() {
    std::error_code error;
    // The error_code overload does not throw, so a path that can't be examined counts as absent.
    if (file_.empty() || !std::filesystem::exists(file_, error)) {
        return; // the factory's firmware
    }
    std::ifstream in(file_);
    // From here the file decides. Unless a termination record turns up, the image stays incomplete
    // and version_ keeps the factory value.
    complete_ = false;
    header_.clear();
    std::string line;
    while (std::getline(in, line)) {
        // getline removes the newline but leaves the '\r' of a CRLF file, which would make the hex
        // part odd in length and lose the record.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back();
        }
        const ParsedRecord parsed = parse_srecord(line);
        if (!parsed.record) {
            continue;
        }
        const SRecord& r = *parsed.record;
        switch (r.kind) {
        case RecordKind::Header:
            header_ = r.data;
            break;
        case RecordKind::Data:
            write(r.address, r.data);
            break;
        case RecordKind::Count:
            break;
        case RecordKind::Termination:
            start_ = r.address;
            complete_ = true;
            break;
        }
    }
    if (complete_) {
        if (auto v = version_of(header_)) {
            version_ = *v;
        }
    }
}

void Flash::save() const {
    if (file_.empty()) {
        return;
    }
    std::ostringstream out;
    // An incomplete image is saved as an empty file. Because that file exists, the next load also
    // ends up incomplete instead of falling back to the factory's firmware.
    if (complete_) {
        out << srecord(0, 0, header_) << '\n';
        auto it = data_.begin();
        while (it != data_.end()) {
            const std::uint32_t start = it->first;
            std::string row;
            // A row ends at kRowBytes or at the first gap in the addresses. Twenty bytes from
            // 0x100 give records at 0x100 and 0x110, the second with four bytes.
            while (it != data_.end() && row.size() < kRowBytes && it->first == start + row.size()) {
                row.push_back(static_cast<char>(it->second));
                ++it;
            }
            out << srecord(3, start, row) << '\n';
        }
        out << srecord(7, start_, {}) << '\n';
    }
    std::ofstream file(file_, std::ios::trunc);
    file << out.str();
}

// version_ is left alone, so the previous version is still held until finish reads a new one.
void Flash::erase() {
    data_.clear();
    start_ = 0;
    header_.clear();
    complete_ = false;
    save();
}

bool Flash::write(std::uint32_t address, std::string_view bytes) {
    // Testing the size by itself first keeps the sum from overflowing. A refused write stores
    // nothing.
    if (bytes.size() > kCapacity || data_.size() + bytes.size() > kCapacity) {
        return false;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        data_[address + static_cast<std::uint32_t>(i)] = static_cast<std::uint8_t>(bytes[i]);
    }
    return true;
}

void Flash::finish(std::uint32_t start) {
    start_ = start;
    complete_ = true;
    // The version comes from the header held at this moment; one that version_of can't read leaves
    // the old version standing.
    if (auto v = version_of(header_)) {
        version_ = *v;
    }
    save();
}

} // namespace orva::models::ta
