/*
 * Reads typed values out of parsed JSON and reports what does not fit. A Node pairs a JSON value
 * with its JSON pointer; the functions that step into objects and arrays extend that pointer, so
 * an error names the exact place. The read functions check the JSON type first, then the content,
 * and return plain C++ values. Failures end in Reader::fail, which throws, so code after a check
 * may rely on it. Nodes point into the JSON document, which must outlive them and stay unchanged.
 */
#include "value_reader.h"

#include <algorithm>
#include <cctype>

#include "orva/machine_desc/machine_error.h"

namespace orva::pc::detail {

// Does not return; callers use this in place of a return value or an else branch.
void Reader::fail(const std::string& pointer, std::string message) const {
    throw MachineError(file_, pointer, std::move(message));
}

std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "boolean true" : "boolean false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return "number " + value.dump();
    case Json::value_t::string:
        return "string " + quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "an object";
    default:
        return "a binary value";
    }
}

namespace {

[[noreturn]] void fail_type(const Reader& reader, const Node& node, std::string_view expected) {
    reader.fail(node, "expected " + std::string(expected) + ", got " + describe(*node.value));
}

// Edit distance for spotting misspelt field names.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Keeps a single row of the usual distance table. It starts as the cost of building each
    // prefix of b from nothing, which is j insertions.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, because the next column needs it as its diagonal.
            const std::size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            // The three candidates are dropping a character of a, adding one of b, and replacing
            // or keeping one. Before the assignment row[j] still belongs to the previous i, while
            // row[j - 1] is already new. "typ" against "type" ends at 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

} // namespace

// Changes only A to Z and ignores the locale. The bytes of multi-byte UTF-8 characters lie outside
// that range, so the text stays valid.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

void expect_object(const Reader& reader, const Node& node) {
    if (!node.value->is_object()) {
        fail_type(reader, node, "an object");
    }
}

// Refuses a non-object and any field not in the allowed list, before a field is read. A misspelt
// optional field is thus an error and not silently taken as absent.
ObjectFields::ObjectFields(const Reader& reader, const Node& node,
                           std::span<const std::string_view> allowed)
    : reader_(reader), node_(node) {
    expect_object(reader, node);
    for (const auto& member : node.value->items()) {
        const std::string& name = member.key();
        if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) {
            continue;
        }
        std::string message = "unknown field " + quote(name);
        // Names this short are as close to any other as to the meant one.
        const std::size_t tolerance = name.size() <= 3 ? 1 : 2;
        // Suggests the nearest allowed name, the first one on a tie. "vales" is 1 away from
        // "values" and is suggested; "kye" is 2 away from "key", beyond the tolerance of 1 for
        // three letters, so the allowed names are listed instead.
        const auto closest = std::min_element(
            allowed.begin(), allowed.end(), [&](std::string_view a, std::string_view b) {
                return edit_distance(name, a) < edit_distance(name, b);
            });
        // min_element returns end for an empty list, so this must be tested before closest is
        // dereferenced.
        if (closest != allowed.end() && edit_distance(name, *closest) <= tolerance) {
            message += " (did you mean " + quote(*closest) + "?)";
        } else {
            message += " (expected ";
            for (std::size_t i = 0; i < allowed.size(); ++i) {
                message += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ");
                message += allowed[i];
            }
            message += ")";
        }
        reader.fail(pointer_member(node.pointer, name), std::move(message));
    }
}

// Tells absent from present only. A field set to null is returned as a node, and the function that
// reads it refuses the null.
std::optional<Node> ObjectFields::optional(std::string_view name) const {
    const auto found = node_.value->find(name);
    if (found == node_.value->end()) {
        return std::nullopt;
    }
    return Node{&*found, pointer_member(node_.pointer, name)};
}

Node ObjectFields::required(std::string_view name) const {
    std::optional<Node> field = optional(name);
    if (!field) {
        reader_.fail(node_, "missing required field " + quote(name));
    }
    return *std::move(field);
}

std::vector<Node> array_elements(const Reader& reader, const Node& node) {
    if (!node.value->is_array()) {
        fail_type(reader, node, "an array");
    }
    std::vector<Node> elements;
    elements.reserve(node.value->size());
    for (std::size_t i = 0; i < node.value->size(); ++i) {
        // The index goes into the pointer, so a bad element is reported by its own position and
        // not just by its array.
        elements.push_back(Node{&(*node.value)[i], pointer_element(node.pointer, i)});
    }
    return elements;
}

std::vector<std::pair<std::string, Node>> object_members(const Reader& reader, const Node& node) {
    expect_object(reader, node);
    std::vector<std::pair<std::string, Node>> members;
    members.reserve(node.value->size());
    for (const auto& member : node.value->items()) {
        members.emplace_back(member.key(),
                             Node{&member.value(), pointer_member(node.pointer, member.key())});
    }
    return members;
}

std::string format_number(std::uint64_t value, Radix radix) {
    if (radix == Radix::Decimal) {
        return std::to_string(value);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    // Runs at least once so that zero becomes "0x0". Digits come out lowest first and are
    // therefore inserted at the front.
    do {
        digits.insert(digits.begin(), kHex[value & 0xf]);
        value >>= 4;
    } while (value != 0);
    return "0x" + digits;
}

// Expects bare digits, with no sign, prefix or spaces. Returns nothing for empty text, for a wrong
// digit and for a value beyond 64 bits; read_unsigned has to tell these apart itself.
std::optional<std::uint64_t> parse_number_text(std::string_view text, Radix radix) {
    const unsigned base = radix == Radix::Hex ? 16 : 10;
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Tests for overflow before multiplying, since a wrapped result could not be recognised
        // afterwards. In base 10, with value 1844674407370955161, the digit 5 still fits and gives
        // UINT64_MAX, while 6 lowers the limit by one and is refused.
        if (value > (UINT64_MAX - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

// Accepts a JSON integer or a "0x" string, and both limits of the range are inclusive. The radix
// of the range affects only how numbers appear in messages, not how the input is parsed.
std::uint64_t read_unsigned(const Reader& reader, const Node& node, Range range) {
    const Json& value = *node.value;
    const std::string range_text = " is out of range (" + format_number(range.min, range.radix) +
                                   ".." + format_number(range.max, range.radix) + ")";
    std::uint64_t number = 0;
    if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        const auto signed_number = value.get<std::int64_t>();
        if (signed_number < 0) {
            reader.fail(node, std::to_string(signed_number) + range_text);
        }
        number = static_cast<std::uint64_t>(signed_number);
    } else if (value.is_number_float()) {
        reader.fail(node, "expected an integer, got number " + value.dump());
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // The prefix is mandatory: "10" is refused because it could be meant as decimal or as hex.
        if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
            fail_type(reader, node, "a number or a \"0x...\" hex string");
        }
        const std::string_view digits = std::string_view(text).substr(2);
        const std::optional<std::uint64_t> parsed = parse_number_text(digits, Radix::Hex);
        if (!parsed) {
            // Finds out why parsing failed. If all digits are hex, the number was too large for 64
            // bits and is reported as out of range; "0x" alone or "0xg1" is a bad number.
            const bool all_hex =
                !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
                    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                });
            reader.fail(node, all_hex ? quote(text) + range_text : "bad hex number " + quote(text));
        }
        number = *parsed;
    } else {
        fail_type(reader, node, "a number or a \"0x...\" hex string");
    }
    if (number < range.min || number > range.max) {
        reader.fail(node, format_number(number, range.radix) + range_text);
    }
    return number;
}

std::string read_string(const Reader& reader, const Node& node) {
    if (!node.value->is_string()) {
        fail_type(reader, node, "a string");
    }
    return node.value->get<std::string>();
}

// Stricter than read_string: refuses empty text and control characters, including tabs and line
// breaks.
std::string read_text(const Reader& reader, const Node& node) {
    std::string text = read_string(reader, node);
    if (text.empty()) {
        reader.fail(node, "must not be empty");
    }
    if (std::any_of(text.begin(), text.end(), [](char c) {
            // Without this cast, bytes from 0x80 up would be negative where char is signed, and
            // non-ASCII text would be taken for control characters.
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        })) {
        reader.fail(node, quote(text) + " contains a control character");
    }
    return text;
}

bool read_bool(const Reader& reader, const Node& node) {
    if (!node.value->is_boolean()) {
        fail_type(reader, node, "a boolean");
    }
    return node.value->get<bool>();
}

// Takes either an array, such as [1, "0xff"], or a string such as "01 ff"; both give the bytes 01
// FF. An empty array or a string of only spaces gives no bytes.
std::vector<std::uint8_t> read_bytes(const Reader& reader, const Node& node) {
    std::vector<std::uint8_t> bytes;
    if (node.value->is_array()) {
        for (const Node& element : array_elements(reader, node)) {
            bytes.push_back(
                static_cast<std::uint8_t>(read_unsigned(reader, element, {0, 0xff, Radix::Hex})));
        }
        return bytes;
    }
    if (!node.value->is_string()) {
        fail_type(reader, node, "a string of hex bytes or an array of numbers");
    }
    const std::string& text = node.value->get_ref<const std::string&>();
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_space(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !is_space(text[end])) {
            ++end;
        }
        const std::string_view token = std::string_view(text).substr(i, end - i);
        // The token must be exactly two characters, so its value fits a byte. "1" and "01ff" are
        // refused and not guessed at.
        const std::optional<std::uint64_t> byte =
            token.size() == 2 ? parse_number_text(token, Radix::Hex) : std::nullopt;
        if (!byte) {
            reader.fail(node, "bad hex byte " + quote(token) + " in " + quote(text) +
                                  " (expected two hex digits per byte, separated by spaces)");
        }
        bytes.push_back(static_cast<std::uint8_t>(*byte));
        // Moves past the token; the space after it is skipped by the next round.
        i = end;
    }
    return bytes;
}

} // namespace orva::pc::detail
