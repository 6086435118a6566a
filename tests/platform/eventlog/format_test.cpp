/*
 * Checks how a stored entry becomes one line of text. Most cases build an Entry by hand, register
 * a message table for its source and compare the output of format or format_all exactly. The rest
 * call the severity and time helpers directly, or decode raw packet bytes and print the result. No
 * kernel or device takes part, so a failure here points at formatting or decoding, not at the
 * driver calls.
 */
#include "orva/eventlog/eventlog.h"

#include <gtest/gtest.h>

namespace orva::eventlog {
namespace {

constexpr std::uint32_t kChannelFailed = 0xC0070001;
// System time counts units of 100 ns, so 10,000 make a millisecond.
constexpr std::int64_t kUnitsPerMs = 10'000;
// 2000-01-01 00:00 UTC: 145,731 days after the start of 1601, in units of 100 ns.
constexpr std::int64_t k2000 = 125'911'584'000'000'000;

// Leaves the sequence number alone, so an entry formatted without being added prints 0. The source
// is not part of the strings: %1 stands for it, and the first string is %2.
Entry entry(std::uint32_t id, std::vector<std::string> strings, std::string source = "isdn0") {
    Entry e;
    e.source = std::move(source);
    e.message_id = id;
    e.system_time = k2000;
    e.strings = std::move(strings);
    return e;
}

TEST(EventLogFormat, LineCarriesSequenceTimeSourceSeverityIdTextAndDump) {
    EventLog log;
    log.register_message_table("isdn0", {{kChannelFailed, "%1: channel %2 failed"}});
    Entry e = entry(kChannelFailed, {"B1"});
    // 366 days pass through the leap year 2000 to 2001-01-01; the 3,723,004 ms on top are 1 h, 2
    // min, 3 s and 4 ms.
    e.system_time = k2000 + (86'400'000LL * 366 + 3'723'004) * kUnitsPerMs;
    // Whole groups of four print as little-endian words, so 22 00 00 C0 becomes C0000022. The two
    // bytes left over print in stored order, as AB0C.
    e.dump_data = {0x01, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0xC0, 0xAB, 0x0C};
    e.note = "string 2 is not valid UTF-16";
    log.add(e);
    log.add(entry(0x40070002, {}));
    EXPECT_EQ(log.format_all(),
              "1 2001-01-01 01:02:03.004 UTC isdn0 Error 0xC0070001: isdn0: channel B1 failed "
              "dump: 00000001 C0000022 AB0C [note: string 2 is not valid UTF-16]\n"
              "2 2000-01-01 00:00:00.000 UTC isdn0 Informational 0x40070002: no message text\n");
}

TEST(EventLogFormat, MessageTextInsertions) {
    struct Case {
        const char* text;
        std::vector<std::string> strings;
        const char* expected;
    };
    // An insertion takes at most two digits: %100 is %10, the ninth string, followed by a plain 0.
    // Numbers with no string behind them, and other percent sequences, stay as written. A line
    // break inside the text becomes one space, one at its end is dropped, and a tab prints as
    // \x09.
    const Case cases[] = {
        {"%1 lost %2 on %3", {"B1", "port 2"}, "isdn0 lost B1 on port 2"},
        {"load at 100%% (%2%%)", {"97"}, "load at 100% (97%)"},
        {"%2 and %3 and %9", {"x"}, "x and %3 and %9"},
        {"%0 %x %", {}, "%0 %x %"},
        // Insertion strings are taken as they are, not expanded again.
        {"%2|%3", {"%3", "%%"}, "%3|%%"},
        // The strings the text does not insert follow it.
        {"%11 of %10",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
         "j of i (strings: \"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"h\")"},
        {"%100",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
         "i0 (strings: \"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"h\", \"j\")"},
        {"first line\r\nsecond\tline%r\r\n", {}, "first line second\\x09line%r"},
        {"Create device fail.\r\n",
         {"Unload - 1"},
         "Create device fail. (strings: \"Unload - 1\")"},
        {"%3 only", {"skipped", "taken"}, "taken only (strings: \"skipped\")"},
        {"%2\r\n", {"a\r\nb", "c\td"}, "a b (strings: \"c\\x09d\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EventLog log;
        log.register_message_table("isdn0", {{kChannelFailed, c.text}});
        const std::string line = log.format(entry(kChannelFailed, c.strings));
        const std::string prefix = "0 2000-01-01 00:00:00.000 UTC isdn0 Error 0xC0070001: ";
        // Asserted because the next substr throws when the line is shorter than the prefix.
        ASSERT_EQ(line.substr(0, prefix.size()), prefix);
        EXPECT_EQ(line.substr(prefix.size()), c.expected);
    }
}

TEST(EventLogFormat, IdWithoutTableEntryPrintsTheRawStrings) {
    EventLog log;
    log.register_message_table("isdn0", {{kChannelFailed, "known"}});
    EXPECT_EQ(log.format(entry(0xC0070099, {"a", "b c"})),
              "0 2000-01-01 00:00:00.000 UTC isdn0 Error 0xC0070099: no message text; strings: "
              "\"a\", \"b c\"");
    // A table registered for another source does not apply.
    EXPECT_EQ(log.format(entry(kChannelFailed, {"line\n"}, "other")),
              "0 2000-01-01 00:00:00.000 UTC other Error 0xC0070001: no message text; strings: "
              "\"line \"");
}

TEST(EventLogFormat, SeverityNamesAndTimes) {
    // The top two bits of the id select the name, from 0 for Success to 3 for Error.
    EXPECT_STREQ(severity_name(0x00070001), "Success");
    EXPECT_STREQ(severity_name(0x40070001), "Informational");
    EXPECT_STREQ(severity_name(0x80070001), "Warning");
    EXPECT_STREQ(severity_name(0xC0070001), "Error");
    // One unit before midnight is 59.9999999 s; it prints as .999 because milliseconds are cut
    // off, not rounded up.
    EXPECT_EQ(format_system_time(k2000 - 1), "1999-12-31 23:59:59.999 UTC");
    EXPECT_EQ(format_system_time(k2000 + (31 + 28) * 86'400'000LL * kUnitsPerMs),
              "2000-02-29 00:00:00.000 UTC");
    EXPECT_EQ(format_system_time(0), "1601-01-01 00:00:00.000 UTC");
}

// A time stamp outside Windows system time, as a hostile packet's machine or
// a stored entry may give, is shown as out of range; the largest one is a
// date (the last one Windows can show).
TEST(EventLogFormat, TimesOutOfRangeAreShownNotComputed) {
    struct Case {
        std::int64_t time;
        const char* expected;
    };
    const Case cases[] = {
        {-1, "time out of range (0xFFFFFFFFFFFFFFFF)"},
        {INT64_MIN, "time out of range (0x8000000000000000)"},
        {static_cast<std::int64_t>(0x800123FC00000009), "time out of range (0x800123FC00000009)"},
        {INT64_MAX, "30828-09-14 02:48:05.477 UTC"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_system_time(c.time), c.expected) << c.time;
    }
}

// The packet a fuzzing run found, stored with its out-of-range time stamp,
// prints as one line with the time shown as out of range.
TEST(EventLogFormat, PacketWithATimeStampOutOfRangePrints) {
    const std::vector<std::uint8_t> packet = {
        0x34, 0x0e, 0x01, 0x34, 0x0e, 0x01, 0x04, 0x00, 0x01, 0x00, 0x2c, 0x00, 0x07, 0x00, 0x00,
        0x00, 0x02, 0x00, 0x07, 0xc0, 0x55, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xc0, 0x09, 0x00,
        0x00, 0x00, 0xfc, 0x23, 0x01, 0x80, 0xd2, 0x04, 0x00, 0x04, 0x00, 0x01, 0x00, 0x2c, 0x00,
        0x00, 0x1b, 0x00, 0x00, 0x02, 0xd2, 0x04, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
    EventLog log;
    // The source and the time are no part of what is decoded, so both are set by hand before the
    // entry is added.
    Entry e = decode_packet(packet.data(), packet.size());
    e.source = "isdn0";
    e.system_time = static_cast<std::int64_t>(0x800123FC00000009);
    log.add(e);
    const std::string line = log.format_all();
    // Finding the text at position 0 makes this a prefix test.
    EXPECT_EQ(line.rfind("1 time out of range (0x800123FC00000009) isdn0 ", 0), 0u) << line;
    // The first newline must be the last character, so nothing taken from the packet can split the
    // entry into two lines.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

} // namespace
} // namespace orva::eventlog
