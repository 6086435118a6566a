#pragma once

// A subtree as stable text, for `orva-pc --registry KEY` and for tests that
// compare a registry with a golden file:
//
//   \Registry\Machine\Software\Orva
//     @ = REG_SZ "Orva ISDN"
//     "Type" = REG_DWORD 0x00000001
//     "Lines" = REG_MULTI_SZ "S0" "S1"
//     "Key" = REG_BINARY 01 02 AB
//   \Registry\Machine\Software\Orva\0000  (volatile)
//
// Keys come depth first, subkeys and values in enumeration order; @ is the
// default value. Strings are shown as text only when their bytes are
// exactly what encode_string / encode_multi_string would write, dwords and
// qwords only when they have their size; anything else is shown as hex
// bytes, so the text always tells the bytes apart. In quoted text, '\' and
// '"' are escaped, NUL is \0, other control units and unpaired surrogates
// are \u{XXXX}. A type Windows gives no name is shown as type(0xXXXXXXXX).

#include <orva/registry/status.hpp>
#include <orva/registry/store.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orva::registry {

Result<std::string> dump(const Store& store, KeyId key);
// `path` may be absolute or in the HKLM\... form of map_win32_path().
Result<std::string> dump(const Store& store, std::u16string_view path);

// One value's type and data as they appear after the '=' of a dump line.
std::string format_value_data(ValueType type, std::span<const std::uint8_t> data);
// Text in double quotes with the dump's escapes.
std::string quote(std::u16string_view text);

} // namespace orva::registry
