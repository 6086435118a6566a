/*
 * Checks a UTC date-time and converts it to a count of 100 ns ticks since the start of 1601.
 * parse_utc_date_time first matches the fixed layout, then the optional fraction, then the ranges,
 * and only then does the arithmetic. That order matters, because the calendar helpers do not check
 * the year or month they are given.
 */
#include "system_time.h"

#include <array>

namespace orva::pc::detail {

namespace {

constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::uint64_t kSecondsPerDay = 86'400;

bool is_leap_year(std::uint64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Month must be 1 to 12, as it indexes the table without a check.
unsigned days_in_month(std::uint64_t year, std::uint64_t month) {
    static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                       31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1601-01-01 to the given date of the proleptic Gregorian
// calendar. 1601 starts a 400-year cycle, so counting is simple.
std::uint64_t days_since_1601(std::uint64_t year, std::uint64_t month, std::uint64_t day) {
    // Year must be at least 1601, or the unsigned subtraction wraps. The divisions count the leap
    // days of the full years before this one: for 2000-01-01, years is 399 and the sum is 145635 +
    // 99 - 3 + 0 = 145731 days.
    const std::uint64_t years = year - 1601;
    std::uint64_t days = years * 365 + years / 4 - years / 100 + years / 400;
    for (std::uint64_t m = 1; m < month; ++m) {
        days += days_in_month(year, m);
    }
    return days + day - 1;
}

// Reads `count` decimal digits at `at`.
bool digits(std::string_view text, std::size_t at, std::size_t count, std::uint64_t& value) {
    // Too short a text is a plain mismatch, which lets the caller try fields before it knows the
    // length.
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return true;
}

} // namespace

std::variant<std::uint64_t, std::string> parse_utc_date_time(std::string_view text) {
    const std::string form = "expected a UTC date-time such as 2000-01-01T00:00:00Z";
    std::uint64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The size test stands before the first index into text; the short-circuit keeps the later
    // ones in bounds. 20 is the length without a fraction.
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return form;
    }
    std::uint64_t fraction = 0;
    std::size_t at = 19;
    if (text[at] == '.') {
        ++at;
        std::size_t count = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (++count > 7) {
                return std::string("more than seven digits of a second (100 ns)");
            }
            fraction = fraction * 10 + static_cast<std::uint64_t>(text[at] - '0');
            ++at;
        }
        if (count == 0) {
            return form;
        }
        // Scales the digits to 100 ns units: ".5" is read as 5 and padded six times to 5000000
        // ticks.
        for (; count < 7; ++count) {
            fraction *= 10;
        }
    }
    // Z must be the last character. The length is compared first, so text[at] is not read when the
    // text ends after the fraction.
    if (at + 1 != text.size() || text[at] != 'Z') {
        return form;
    }
    if (year < 1601) {
        return std::string("Windows system time starts in 1601");
    }
    if (month < 1 || month > 12) {
        return "month " + std::to_string(month) + " is out of range";
    }
    if (day < 1 || day > days_in_month(year, month)) {
        return "day " + std::to_string(day) + " is out of range";
    }
    // Second 60 is refused, so leap seconds cannot be expressed.
    if (hour > 23 || minute > 59 || second > 59) {
        return std::string("time of day is out of range");
    }
    // 2000-01-01T00:00:00Z gives 145731 * 86400 = 12591158400 seconds, or 125911584000000000
    // ticks. Four-digit years keep the result well within 64 bits.
    const std::uint64_t seconds =
        days_since_1601(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    return seconds * kTicksPerSecond + fraction;
}

} // namespace orva::pc::detail
