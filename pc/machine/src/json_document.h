// Turns machine-file text into a JSON tree that keeps the order of object
// members, rejects what nlohmann's own DOM parser lets through (a member
// given twice, unbounded nesting), and reports syntax errors with a line
// and a column.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orva::pc::detail {

using Json = nlohmann::ordered_json;

// Deep enough for any machine file; bounded so that hostile input cannot
// exhaust the stack of the code that walks the tree.
inline constexpr std::size_t kMaxNesting = 64;

Json parse_json_document(std::string_view text, const std::string& file);

// JSON pointer of a member or an element below `base`.
std::string pointer_member(std::string_view base, std::string_view key);
std::string pointer_element(std::string_view base, std::size_t index);

// A string in double quotes for a message: control characters escaped, and
// cut short when long.
std::string quote(std::string_view text);

} // namespace orva::pc::detail
