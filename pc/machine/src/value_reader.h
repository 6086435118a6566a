// Typed access to the values of a machine file: every read checks the
// value's type and range and raises a MachineError at the value's JSON
// pointer when the check fails.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_document.h"
#include "orva/machine_desc/machine.h"

// The machine file reads into the description's types.
namespace orva::pc {
using namespace machine_desc;
}

namespace orva::pc::detail {

struct Node {
    const Json* value;
    std::string pointer;
};

class Reader {
  public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    const std::string& file() const { return file_; }

    [[noreturn]] void fail(const std::string& pointer, std::string message) const;
    [[noreturn]] void fail(const Node& node, std::string message) const {
        fail(node.pointer, std::move(message));
    }

  private:
    std::string file_;
};

// "number 98", "string \"x\"", "an array", ... for "expected ..., got ...".
std::string describe(const Json& value);

// The members of an object, checked against the names it may have. A
// member that is not allowed is an error at construction, with a hint when
// it looks like a misspelt allowed name.
class ObjectFields {
  public:
    ObjectFields(const Reader& reader, const Node& node, std::span<const std::string_view> allowed);
    ObjectFields(const Reader& reader, const Node& node,
                 std::initializer_list<std::string_view> allowed)
        : ObjectFields(reader, node, std::span(allowed.begin(), allowed.size())) {}

    std::optional<Node> optional(std::string_view name) const;
    Node required(std::string_view name) const;
    const Node& node() const { return node_; }

  private:
    const Reader& reader_;
    Node node_;
};

// Requires an object, without checking its member names.
void expect_object(const Reader& reader, const Node& node);

std::vector<Node> array_elements(const Reader& reader, const Node& node);
std::vector<std::pair<std::string, Node>> object_members(const Reader& reader, const Node& node);

enum class Radix { Decimal, Hex };

struct Range {
    std::uint64_t min;
    std::uint64_t max;
    Radix radix;
};

std::string format_number(std::uint64_t value, Radix radix);

// A JSON number, or a "0x..." string.
std::uint64_t read_unsigned(const Reader& reader, const Node& node, Range range);

// Digits of a number written in a string, decimal or "0x..." hex; nullopt
// when the text is no such number or does not fit in 64 bits.
std::optional<std::uint64_t> parse_number_text(std::string_view text, Radix radix);

std::string read_string(const Reader& reader, const Node& node);
// A non-empty string without control characters.
std::string read_text(const Reader& reader, const Node& node);
bool read_bool(const Reader& reader, const Node& node);

// Bytes written as a string of two-digit hex numbers separated by white
// space ("01 a0 ff") or as an array of numbers 0..255.
std::vector<std::uint8_t> read_bytes(const Reader& reader, const Node& node);

enum class Case { Sensitive, Insensitive };

template <typename E> struct Choice {
    std::string_view name;
    E value;
};

// One of a fixed set of names; `what` names the kind in the message, as in
// `unknown bus "scsi" (expected root, isa, pci, usb, serial)`.
template <typename E>
E read_choice(const Reader& reader, const Node& node, std::string_view what,
              std::initializer_list<Choice<E>> choices, Case letter_case = Case::Sensitive);

using machine_desc::equal_ignoring_ascii_case;
std::string ascii_lower(std::string_view text);

// --- implementation of the template -------------------------------------------

template <typename E>
E read_choice(const Reader& reader, const Node& node, std::string_view what,
              std::initializer_list<Choice<E>> choices, Case letter_case) {
    const std::string name = read_string(reader, node);
    std::string expected;
    for (const Choice<E>& choice : choices) {
        const bool match = letter_case == Case::Sensitive
                               ? choice.name == name
                               : equal_ignoring_ascii_case(choice.name, name);
        if (match) {
            return choice.value;
        }
        if (!expected.empty()) {
            expected += ", ";
        }
        expected += choice.name;
    }
    reader.fail(node, "unknown " + std::string(what) + " " + quote(name) + " (expected " +
                          expected + ")");
}

} // namespace orva::pc::detail
