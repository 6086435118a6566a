/* The update tool's firmware file: every line checked as an S-record, then
   the lines gathered into blocks of whole lines. */
#include "firmware_file.h"

#include <cstdio>

namespace orva::upgrade {

namespace {

// Accepts both letter cases; -1 marks any other character, which ReadLine turns into not_record.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* The address bytes of a record type; 0 for a type there is none of (S4). */
std::size_t AddressBytes(int type) {
    // The type indexes the table directly, so it must be 0 to 9; ReadLine checks the digit before
    // it calls this. For S5 and S6 the field holds a record count rather than an address.
    static const std::uint8_t sizes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    return sizes[type];
}

/* The address size that a termination record type ends data of. */
std::size_t EndedAddressBytes(int type) {
    return type == 7 ? 4 : type == 8 ? 3 : 2;
}

struct Line {
    int type = -1;
    std::string bytes; /* count, address, data, checksum */
};

// Decodes one row without its line ending into `line`, whose old bytes are dropped first. For
// "S9030000FC" the bytes are 03 00 00 FC: the count 3 covers the three bytes after it, and 03 + FC
// gives 0xFF.
FileFault ReadLine(std::string_view text, Line& line) {
    // The length test comes first because the later tests index the text. Four characters also
    // guarantee one decoded byte, the count read below.
    if (text.size() < 4 || text[0] != 'S' || text[1] < '0' || text[1] > '9' ||
        AddressBytes(text[1] - '0') == 0 || text.size() % 2 != 0) {
        return FileFault::not_record;
    }
    line.type = text[1] - '0';
    line.bytes.clear();
    for (std::size_t i = 2; i < text.size(); i += 2) {
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return FileFault::not_record;
        }
        line.bytes.push_back(static_cast<char>(high << 4 | low));
    }
    const auto count = static_cast<std::uint8_t>(line.bytes[0]);
    // The count leaves itself out, hence the + 1. It must cover at least the address and the
    // checksum, and the caller's payload subtraction relies on that.
    if (count + 1u != line.bytes.size() || count < AddressBytes(line.type) + 1) {
        return FileFault::bad_count;
    }
    std::uint8_t sum = 0;
    for (char byte : line.bytes) {
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(byte));
    }
    /* The checksum is the one's complement of the other bytes' sum, so
       all bytes together add up to 0xFF. */
    return sum == 0xFF ? FileFault::none : FileFault::bad_checksum;
}

// The form has to match what VersionText prints, since the update thread compares the two strings,
// letter case included, to see that the new firmware runs.
bool IsVersionWord(std::string_view word) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return word.size() == 5 && digit(word[0]) && word[1] == '.' && digit(word[2]) &&
           digit(word[3]) && letter(word[4]);
}

// Starts from a fresh result, so blocks gathered before the fault are dropped and the dialog keeps
// its Update button disabled.
FirmwareFile Failed(FileFault fault, std::uint32_t line) {
    FirmwareFile file;
    file.fault = fault;
    file.faultLine = line;
    return file;
}

} // namespace

FirmwareFile ReadFirmwareFile(std::string_view text) {
    if (text.size() > FILE_LIMIT) {
        return Failed(FileFault::too_large, 0);
    }
    FirmwareFile file;
    file.blocks.emplace_back();
    // 0 until the first data record, then the address size that all later data and termination
    // records must share.
    std::size_t dataAddress = 0;
    bool ended = false;
    Line line;
    std::uint32_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view row = text.substr(start, end - start);
        start = end + 1;
        // Empty lines are counted too, so a reported number matches the line in a text editor.
        ++number;
        if (!row.empty() && row.back() == '\r') {
            row.remove_suffix(1);
        }
        if (row.empty()) {
            continue;
        }
        if (ended) {
            return Failed(FileFault::after_end, number);
        }
        const FileFault fault = ReadLine(row, line);
        if (fault != FileFault::none) {
            return Failed(fault, number);
        }
        const std::size_t address = AddressBytes(line.type);
        // Takes off the count and checksum bytes and the address: an S1 record with count 0x13 has
        // 20 bytes, so 20 - 2 - 2 = 16 of data.
        const std::size_t payload = line.bytes.size() - 2 - address;
        if (line.type == 0 && file.header.empty()) {
            for (std::size_t i = 0; i < payload; ++i) {
                const char c = line.bytes[1 + address + i];
                if (c >= 0x20 && c < 0x7F) {
                    file.header.push_back(c);
                }
            }
        } else if (line.type >= 1 && line.type <= 3) {
            if (dataAddress != 0 && dataAddress != address) {
                return Failed(FileFault::mixed_address, number);
            }
            dataAddress = address;
            file.dataBytes += static_cast<std::uint32_t>(payload);
        } else if (line.type >= 7) {
            if (dataAddress == 0) {
                return Failed(FileFault::no_data, number);
            }
            if (EndedAddressBytes(line.type) != dataAddress) {
                return Failed(FileFault::mixed_address, number);
            }
            ended = true;
        }
        ++file.records;
        // A count of at most 255 limits a row to 514 characters, so with its line feed it fits an
        // empty block and no block stays empty.
        if (file.blocks.back().size() + row.size() + 1 > BLOCK_LIMIT) {
            file.blocks.emplace_back();
        }
        file.blocks.back().append(row).push_back('\n');
    }
    if (dataAddress == 0) {
        return Failed(FileFault::no_data, 0);
    }
    if (!ended) {
        return Failed(FileFault::no_end, 0);
    }
    const std::size_t space = file.header.find_last_of(' ');
    const std::string_view word =
        std::string_view(file.header).substr(space == std::string::npos ? 0 : space + 1);
    if (IsVersionWord(word)) {
        file.version = std::string(word);
    }
    return file;
}

std::string VersionText(const std::uint8_t version[3]) {
    // The number is little-endian BCD: bytes 30 01 give 0x0130, printed as "1.30".
    const unsigned number = version[0] | version[1] << 8;
    const char revision = static_cast<char>(version[2]);
    char text[32];
    if (number <= 0x999 && (number >> 4 & 0xF) <= 9 && (number & 0xF) <= 9 &&
        ((revision >= 'a' && revision <= 'z') || (revision >= 'A' && revision <= 'Z'))) {
        std::snprintf(text, sizeof text, "%u.%u%u%c", number >> 8, number >> 4 & 0xF, number & 0xF,
                      revision);
    } else {
        // Other bytes come out as plain decimals, a text without a letter that can't equal a
        // file's version.
        std::snprintf(text, sizeof text, "%u.%u.%u", version[0], version[1], version[2]);
    }
    return text;
}

std::string FaultText(const FirmwareFile& file) {
    const char* what = "";
    switch (file.fault) {
    case FileFault::none:
        return "";
    case FileFault::too_large:
        return "the file is larger than any firmware";
    case FileFault::not_record:
        what = "it is no S-record";
        break;
    case FileFault::bad_count:
        what = "its byte count does not match the record";
        break;
    case FileFault::bad_checksum:
        what = "its checksum is wrong";
        break;
    case FileFault::no_data:
        what = "it ends the firmware before any data";
        break;
    case FileFault::no_end:
        return "the file breaks off: it has no termination record";
    case FileFault::mixed_address:
        what = "its address size differs from the records before";
        break;
    case FileFault::after_end:
        what = "it follows the termination record";
        break;
    }
    if (file.faultLine == 0) {
        return "the file holds no firmware data";
    }
    return "line " + std::to_string(file.faultLine) + ": " + what;
}

} // namespace orva::upgrade
