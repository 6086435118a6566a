#pragma once

// Registry values hold a type and raw bytes exactly as Windows holds them.
// The store never interprets the bytes; the encoders below produce the bytes
// a Windows program would write for each type, and the decoders read them
// back.

#include <orva/registry/status.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orva::registry {

// Any 32-bit number is a valid type and is stored as given; the names cover
// the types Windows defines.
enum class ValueType : std::uint32_t {
    None = 0,
    Sz = 1,
    ExpandSz = 2,
    Binary = 3,
    Dword = 4,
    DwordBigEndian = 5,
    Link = 6,
    MultiSz = 7,
    ResourceList = 8,
    FullResourceDescriptor = 9,
    ResourceRequirementsList = 10,
    Qword = 11,
};

// "REG_SZ" and the like; nullopt for a number Windows gives no name.
std::optional<std::string_view> type_name(ValueType type);

using Bytes = std::vector<std::uint8_t>;

struct Value {
    std::u16string name; // as it was first created
    ValueType type = ValueType::None;
    Bytes data;

    bool operator==(const Value&) const = default;
};

// UTF-16LE code units followed by one NUL unit, as REG_SZ, REG_EXPAND_SZ
// and REG_LINK data is written by Win32 programs.
Bytes encode_string(std::u16string_view text);
// Each string followed by a NUL unit, then one more NUL unit. The list
// cannot hold an empty string or a string with a NUL in it (either would end
// the list when read): InvalidParameter.
Result<Bytes> encode_multi_string(std::span<const std::u16string> strings);
Bytes encode_dword(std::uint32_t value);            // 4 bytes, little-endian
Bytes encode_dword_big_endian(std::uint32_t value); // 4 bytes, big-endian
Bytes encode_qword(std::uint64_t value);            // 8 bytes, little-endian

// The text before the first NUL unit (all of it if there is none), which is
// how a program reading a string value sees it. BadData for an odd number of
// bytes.
Result<std::u16string> decode_string(std::span<const std::uint8_t> data);
// The strings before the first empty one. A missing final NUL is tolerated,
// as Windows tolerates it. BadData for an odd number of bytes.
Result<std::vector<std::u16string>> decode_multi_string(std::span<const std::uint8_t> data);
// BadData unless exactly 4 (8) bytes.
Result<std::uint32_t> decode_dword(std::span<const std::uint8_t> data);
Result<std::uint32_t> decode_dword_big_endian(std::span<const std::uint8_t> data);
Result<std::uint64_t> decode_qword(std::span<const std::uint8_t> data);

// UTF-16LE bytes of a name or string, and back (the last byte of an odd
// count is dropped).
Bytes to_utf16le(std::u16string_view text);
std::u16string from_utf16le(std::span<const std::uint8_t> bytes);

} // namespace orva::registry
