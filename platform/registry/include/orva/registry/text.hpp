#pragma once

// Conversions between the UTF-16 of the registry and the UTF-8 of machine
// files and console output.

#include <orva/registry/status.hpp>

#include <string>
#include <string_view>

namespace orva::registry {

// BadData for input that is not well-formed UTF-8 (overlong forms,
// surrogates, code points above U+10FFFF, truncated sequences).
Result<std::u16string> from_utf8(std::string_view text);

// Unpaired surrogates, which registry names and strings may hold, become
// U+FFFD; use the dump's quoting where they must stay visible.
std::string to_utf8(std::u16string_view text);

} // namespace orva::registry
