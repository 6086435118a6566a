// Registry seeds of a machine file: reading them, and encoding their values
// as the bytes Windows stores.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "orva/machine_desc/registry_seed.h"
#include "value_reader.h"

namespace orva::pc::detail {

// UTF-8 (as the JSON parser has checked it) to UTF-16LE with a terminating NUL.
std::vector<std::uint8_t> encode_string(std::string_view utf8);
std::vector<std::uint8_t> encode_multi_string(const std::vector<std::string>& strings);
std::vector<std::uint8_t> encode_dword(std::uint32_t value);

// An array of seeds; a key may be seeded only once in one array.
std::vector<RegistrySeed> read_registry(const Reader& reader, const Node& node);

} // namespace orva::pc::detail
