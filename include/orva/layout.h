// Helpers shared by the interface headers: the byte order the formats assume
// and bounded access to fixed-size text fields.
//
// Every record of the driver interface is little-endian and is laid out
// byte-exact; the records in these headers are plain structs whose offsets
// are pinned with static_assert, so they may be copied to and from the wire
// with memcpy on a little-endian host.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

static_assert(std::endian::native == std::endian::little,
              "the driver interface records are little-endian");

namespace orva {

// The text of a fixed-size field: up to its first zero byte, or the whole
// field when it holds no zero (a 15-character name in a 15-byte field).
inline std::string_view field_text(const char* field, std::size_t size) {
    const void* zero = std::memchr(field, 0, size);
    return {field, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - field) : size};
}

template <std::size_t N> std::string_view field_text(const char (&field)[N]) {
    return field_text(field, N);
}

// Stores a text into a fixed-size field, cut to size - 1 characters, and
// zero-fills the rest of the field so that no stale bytes travel.
template <std::size_t N> void set_field_text(char (&field)[N], std::string_view text) {
    static_assert(N > 0);
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), n);
}

// Little-endian loads and stores on byte buffers, for readers that walk
// outside input byte by byte instead of overlaying a struct.
constexpr std::uint16_t load_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

constexpr std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr void store_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

constexpr void store_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

} // namespace orva
