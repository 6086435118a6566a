/*
 * Turns registry values into their raw byte form and back, and maps value types to their REG_
 * names. Strings pass through the UTF-16LE helpers, with terminators added on encoding and
 * interpreted on decoding. Integers are built by shifting, so the result doesn't depend on the
 * host's byte order. Decoders check the length first and return BadData if it can't fit the type:
 * an exact width for integers, an even byte count for strings.
 */
#include <orva/registry/value.hpp>

namespace orva::registry {

// A number outside the listed types matches no case and yields nullopt, so callers must handle a
// type without a name.
std::optional<std::string_view> type_name(ValueType type) {
    switch (type) {
    case ValueType::None:
        return "REG_NONE";
    case ValueType::Sz:
        return "REG_SZ";
    case ValueType::ExpandSz:
        return "REG_EXPAND_SZ";
    case ValueType::Binary:
        return "REG_BINARY";
    case ValueType::Dword:
        return "REG_DWORD";
    case ValueType::DwordBigEndian:
        return "REG_DWORD_BIG_ENDIAN";
    case ValueType::Link:
        return "REG_LINK";
    case ValueType::MultiSz:
        return "REG_MULTI_SZ";
    case ValueType::ResourceList:
        return "REG_RESOURCE_LIST";
    case ValueType::FullResourceDescriptor:
        return "REG_FULL_RESOURCE_DESCRIPTOR";
    case ValueType::ResourceRequirementsList:
        return "REG_RESOURCE_REQUIREMENTS_LIST";
    case ValueType::Qword:
        return "REG_QWORD";
    }
    return std::nullopt;
}

Bytes to_utf16le(std::u16string_view text) {
    Bytes out;
    out.reserve(text.size() * 2);
    for (const char16_t unit : text) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
}

// A trailing odd byte is silently dropped; the string decoders reject odd sizes before calling
// this.
std::u16string from_utf16le(std::span<const std::uint8_t> bytes) {
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    }
    return out;
}

// A NUL inside text is written as is, and decode_string would later stop there.
Bytes encode_string(std::u16string_view text) {
    Bytes out = to_utf16le(text);
    out.push_back(0);
    out.push_back(0);
    return out;
}

Result<Bytes> encode_multi_string(std::span<const std::u16string> strings) {
    Bytes out;
    for (const auto& s : strings) {
        // An empty string would encode as a bare terminator, which reads as the end of the list;
        // an embedded NUL would split one entry in two.
        if (s.empty() || s.find(u'\0') != std::u16string::npos) {
            return Status::InvalidParameter;
        }
        const Bytes one = encode_string(s);
        out.insert(out.end(), one.begin(), one.end());
    }
    // The extra NUL closes the list, so {"a"} becomes 61 00 00 00 00 00 and an empty list is just
    // 00 00.
    out.push_back(0);
    out.push_back(0);
    return out;
}

Bytes encode_dword(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Bytes encode_dword_big_endian(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes encode_qword(std::uint64_t value) {
    Bytes out(8);
    for (std::size_t i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return out;
}

// Cuts at the first NUL and ignores what follows. Data without a terminator is accepted whole, and
// empty data gives an empty string.
Result<std::u16string> decode_string(std::span<const std::uint8_t> data) {
    if (data.size() % 2 != 0) {
        return Status::BadData;
    }
    std::u16string text = from_utf16le(data);
    const auto nul = text.find(u'\0');
    if (nul != std::u16string::npos) {
        text.resize(nul);
    }
    return text;
}

Result<std::vector<std::u16string>> decode_multi_string(std::span<const std::uint8_t> data) {
    if (data.size() % 2 != 0) {
        return Status::BadData;
    }
    const std::u16string units = from_utf16le(data);
    std::vector<std::u16string> strings;
    std::size_t start = 0;
    while (start < units.size()) {
        auto end = units.find(u'\0', start);
        // The last string may lack its terminator; it then runs to the end of the data, and start
        // moves past the size, ending the loop.
        if (end == std::u16string::npos) {
            end = units.size();
        }
        // An empty string marks the end of the list, so units after it are ignored.
        if (end == start) {
            break;
        }
        strings.emplace_back(units.substr(start, end - start));
        start = end + 1;
    }
    return strings;
}

Result<std::uint32_t> decode_dword(std::span<const std::uint8_t> data) {
    if (data.size() != 4) {
        return Status::BadData;
    }
    // Widening before the shift matters: a byte of 0x80 or more promoted to int and shifted by 24
    // wouldn't fit in a 32-bit int.
    return static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
           (static_cast<std::uint32_t>(data[2]) << 16) |
           (static_cast<std::uint32_t>(data[3]) << 24);
}

Result<std::uint32_t> decode_dword_big_endian(std::span<const std::uint8_t> data) {
    if (data.size() != 4) {
        return Status::BadData;
    }
    return static_cast<std::uint32_t>(data[3]) | (static_cast<std::uint32_t>(data[2]) << 8) |
           (static_cast<std::uint32_t>(data[1]) << 16) |
           (static_cast<std::uint32_t>(data[0]) << 24);
}

Result<std::uint64_t> decode_qword(std::span<const std::uint8_t> data) {
    if (data.size() != 8) {
        return Status::BadData;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        // Byte i lands at bit 8 * i, mirroring encode_qword; the cast is needed because shifts
        // reach 56.
        value |= static_cast<std::uint64_t>(data[i]) << (8 * i);
    }
    return value;
}

} // namespace orva::registry
