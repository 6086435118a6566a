/*
 * Turns the JSON array of registry seeds into RegistrySeed records whose value data is already in
 * the byte form of its registry type. read_registry walks the array and hands each element to
 * read_seed, which splits the key into root and path and then reads the values one by one. A value
 * is either a JSON shorthand or an object with its type spelled out, and both end in the encode
 * functions or in raw bytes. Bad input goes to reader.fail, which throws, so a caller gets the
 * whole list or nothing. The checks on strings have to come before the encoders, which dereference
 * their results untested.
 */
#include "registry_encoding.h"

#include "orva/registry/text.hpp"
#include "orva/registry/value.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace orva::pc::detail {

namespace {

// Windows limits: a key name to 255 characters, a value name to 16383.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;

// Counts code points, not bytes, by skipping UTF-8 continuation bytes, which have the form
// 10xxxxxx. "é" is the two bytes C3 A9 and counts as 1.
std::size_t character_count(std::string_view utf8) {
    std::size_t count = 0;
    for (char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) {
            ++count;
        }
    }
    return count;
}

std::string read_registry_string(const Reader& reader, const Node& node) {
    std::string text = read_string(reader, node);
    if (text.find('\0') != std::string::npos) {
        reader.fail(node, "a registry string cannot hold a NUL character");
    }
    return text;
}

// Fills only seed.root and seed.path, and only after the whole key has passed. Since the prefix is
// not kept, HKLM\A and HKEY_LOCAL_MACHINE\A give the same root and path.
void read_key(const Reader& reader, const Node& node, RegistrySeed& seed) {
    const std::string key = read_string(reader, node);
    struct Prefix {
        std::string_view name;
        RegistryRoot root;
    };
    // The backslash belongs to each prefix, so a bare "HKLM" or a longer word such as "HKLMX\A"
    // does not match. No entry is the start of another, so their order does not matter.
    static constexpr Prefix kPrefixes[] = {
        {"HKLM\\", RegistryRoot::LocalMachine},
        {"HKEY_LOCAL_MACHINE\\", RegistryRoot::LocalMachine},
        {"HKCU\\", RegistryRoot::CurrentUser},
        {"HKEY_CURRENT_USER\\", RegistryRoot::CurrentUser},
    };
    const Prefix* prefix = nullptr;
    for (const Prefix& candidate : kPrefixes) {
        if (key.size() >= candidate.name.size() &&
            equal_ignoring_ascii_case(std::string_view(key).substr(0, candidate.name.size()),
                                      candidate.name)) {
            prefix = &candidate;
            break;
        }
    }
    if (prefix == nullptr) {
        reader.fail(node, "key " + quote(key) +
                              " must start with HKLM\\, HKEY_LOCAL_MACHINE\\, HKCU\\ or "
                              "HKEY_CURRENT_USER\\");
    }
    std::string path = key.substr(prefix->name.size());
    if (path.empty()) {
        reader.fail(node, "key " + quote(key) + " names no key below the root");
    }
    // Checks the path name by name. For "A\BC" the first round sees "A" (0 to 1), then start
    // becomes 2, find returns npos, min turns that into 4, and the last name is "BC". For "A\"
    // start becomes 2, the size of the path, so the name is empty and a trailing backslash is
    // refused.
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(path.find('\\', start), path.size());
        const std::string_view name = std::string_view(path).substr(start, end - start);
        if (name.empty()) {
            reader.fail(node, "key " + quote(key) + " has an empty name between backslashes");
        }
        if (name.find('\0') != std::string_view::npos) {
            reader.fail(node, "key " + quote(key) + " contains a NUL character");
        }
        // The limit applies to each name between backslashes, not to the path as a whole.
        if (character_count(name) > kMaxKeyNameLength) {
            reader.fail(node, "key " + quote(key) + " has a name longer than " +
                                  std::to_string(kMaxKeyNameLength) + " characters");
        }
        if (end == path.size()) {
            break;
        }
        start = end + 1;
    }
    seed.root = prefix->root;
    seed.path = std::move(path);
}

// Reads the explicit form, such as {"type": "REG_DWORD", "data": "0x10"}. The type is read first
// because it decides which JSON shapes "data" may have. The name is left for read_seed to fill in.
RegistryValue read_typed_value(const Reader& reader, const Node& node) {
    const ObjectFields fields(reader, node, {"type", "data"});
    RegistryValue value;
    value.type = read_choice<RegistryValueType>(reader, fields.required("type"), "registry type",
                                                {{"REG_SZ", RegistryValueType::Sz},
                                                 {"REG_EXPAND_SZ", RegistryValueType::ExpandSz},
                                                 {"REG_MULTI_SZ", RegistryValueType::MultiSz},
                                                 {"REG_DWORD", RegistryValueType::Dword},
                                                 {"REG_BINARY", RegistryValueType::Binary}});
    const Node data = fields.required("data");
    switch (value.type) {
    case RegistryValueType::Sz:
    case RegistryValueType::ExpandSz:
        value.data = encode_string(read_registry_string(reader, data));
        break;
    case RegistryValueType::MultiSz: {
        std::vector<std::string> strings;
        for (const Node& element : array_elements(reader, data)) {
            strings.push_back(read_registry_string(reader, element));
            // The list is stored as NUL-terminated strings closed by one more NUL, so an empty
            // entry would look like that end. An empty array has no entry to refuse and passes.
            if (strings.back().empty()) {
                reader.fail(element, "an empty string would end a REG_MULTI_SZ list early");
            }
        }
        value.data = encode_multi_string(strings);
        break;
    }
    case RegistryValueType::Dword:
        // The range given to read_unsigned is what keeps the cast to 32 bits from dropping
        // anything: 0xffffffff passes, 0x100000000 and -1 are refused.
        value.data = encode_dword(
            static_cast<std::uint32_t>(read_unsigned(reader, data, {0, 0xffffffff, Radix::Hex})));
        break;
    case RegistryValueType::Binary:
        value.data = read_bytes(reader, data);
        break;
    }
    return value;
}

// Picks the registry type from the JSON type. A plain "0x10" is therefore the text REG_SZ, not a
// number; a hex DWORD needs the object form.
RegistryValue read_value(const Reader& reader, const Node& node) {
    const Json& json = *node.value;
    if (json.is_string()) {
        return RegistryValue{
            {}, RegistryValueType::Sz, encode_string(read_registry_string(reader, node))};
    }
    // Fractions and negative numbers also come in here, and read_unsigned refuses them.
    if (json.is_number()) {
        return RegistryValue{{},
                             RegistryValueType::Dword,
                             encode_dword(static_cast<std::uint32_t>(
                                 read_unsigned(reader, node, {0, 0xffffffff, Radix::Hex})))};
    }
    if (json.is_object()) {
        return read_typed_value(reader, node);
    }
    // Null, booleans and arrays end here. No return follows because fail throws.
    reader.fail(node, "expected a string, an unsigned number or an object with \"type\" and "
                      "\"data\", got " +
                          describe(json));
}

RegistrySeed read_seed(const Reader& reader, const Node& node) {
    const ObjectFields fields(reader, node, {"key", "values"});
    RegistrySeed seed;
    seed.pointer = node.pointer;
    read_key(reader, fields.required("key"), seed);
    // A seed without "values" is valid and carries just its key. A "values" of null is present, so
    // it is not skipped but refused as a non-object.
    const std::optional<Node> values = fields.optional("values");
    if (!values) {
        return seed;
    }
    // Value names are compared as Windows does, without regard to case.
    std::map<std::string, std::string> seen;
    for (auto& [name, value_node] : object_members(reader, *values)) {
        if (name.find('\0') != std::string::npos) {
            reader.fail(value_node, "a value name cannot hold a NUL character");
        }
        if (character_count(name) > kMaxValueNameLength) {
            reader.fail(value_node, "value name longer than " +
                                        std::to_string(kMaxValueNameLength) + " characters");
        }
        // Maps the lower-cased name to the spelling first met, so the message can quote both.
        // "Path" and "PATH" are different JSON members but the same registry value, and the second
        // one fails.
        const auto [earlier, fresh] = seen.emplace(ascii_lower(name), name);
        if (!fresh) {
            reader.fail(value_node, "value " + quote(name) + " is the same as " +
                                        quote(earlier->second) + " (value names ignore case)");
        }
        RegistryValue value = read_value(reader, value_node);
        value.name = name;
        seed.values.push_back(std::move(value));
    }
    return seed;
}

} // namespace

// The JSON parser has checked the UTF-8, and the reader has refused NULs and
// empty list entries, so the registry's encoders cannot fail here.
std::vector<std::uint8_t> encode_string(std::string_view utf8) {
    // Precondition for callers: valid UTF-8, because the converted text is dereferenced without a
    // test.
    return registry::encode_string(*registry::from_utf8(utf8));
}

std::vector<std::uint8_t> encode_multi_string(const std::vector<std::string>& strings) {
    std::vector<std::u16string> wide;
    for (const std::string& text : strings) {
        wide.push_back(*registry::from_utf8(text));
    }
    return *registry::encode_multi_string(wide);
}

std::vector<std::uint8_t> encode_dword(std::uint32_t value) { return registry::encode_dword(value); }

std::vector<RegistrySeed> read_registry(const Reader& reader, const Node& node) {
    std::vector<RegistrySeed> seeds;
    std::map<std::string, std::string> seen; // key, lower-cased with its root → pointer
    for (const Node& element : array_elements(reader, node)) {
        RegistrySeed seed = read_seed(reader, element);
        // Taken before the seed is moved into the result, as the move may leave its path empty.
        const std::string id = ascii_lower(seed.full_key());
        const auto [earlier, fresh] = seen.emplace(id, element.pointer);
        // The error points at the "key" field of the later seed and names the pointer of the
        // earlier one, so both places can be found.
        if (!fresh) {
            reader.fail(pointer_member(element.pointer, "key"),
                        "key " + quote(seed.full_key()) + " is also seeded at " + earlier->second);
        }
        seeds.push_back(std::move(seed));
    }
    return seeds;
}

} // namespace orva::pc::detail
