// Conversion of ISO-8601 UTC date-times to Windows system time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace orva::pc::detail {

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" with up to seven fraction digits, from
// 1601 on, to 100 ns units since 1601-01-01T00:00:00Z; or why it is not
// such a date-time.
std::variant<std::uint64_t, std::string> parse_utc_date_time(std::string_view text);

} // namespace orva::pc::detail
