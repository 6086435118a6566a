#include "orva/eventlog/eventlog.h"

#include <gtest/gtest.h>

namespace orva::eventlog {
namespace {

constexpr std::uint32_t kChannelFailed = 0xC0070001;
constexpr std::int64_t kUnitsPerMs = 10'000;
constexpr std::int64_t k2000 = 125'911'584'000'000'000;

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
    e.system_time = k2000 + (86'400'000LL * 366 + 3'723'004) * kUnitsPerMs;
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
    const Case cases[] = {
        {"%1 lost %2 on %3", {"B1", "port 2"}, "isdn0 lost B1 on port 2"},
        {"load at 100%% (%2%%)", {"97"}, "load at 100% (97%)"},
        {"%2 and %3 and %9", {"x"}, "x and %3 and %9"},
        {"%0 %x %", {}, "%0 %x %"},
        // Insertion strings are taken as they are, not expanded again.
        {"%2|%3", {"%3", "%%"}, "%3|%%"},
        {"%11 of %10", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, "j of i"},
        {"%100", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, "i0"},
        {"first line\r\nsecond\tline%r\r\n", {}, "first line second\\x09line%r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EventLog log;
        log.register_message_table("isdn0", {{kChannelFailed, c.text}});
        const std::string line = log.format(entry(kChannelFailed, c.strings));
        const std::string prefix = "0 2000-01-01 00:00:00.000 UTC isdn0 Error 0xC0070001: ";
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
    EXPECT_STREQ(severity_name(0x00070001), "Success");
    EXPECT_STREQ(severity_name(0x40070001), "Informational");
    EXPECT_STREQ(severity_name(0x80070001), "Warning");
    EXPECT_STREQ(severity_name(0xC0070001), "Error");
    EXPECT_EQ(format_system_time(k2000 - 1), "1999-12-31 23:59:59.999 UTC");
    EXPECT_EQ(format_system_time(k2000 + (31 + 28) * 86'400'000LL * kUnitsPerMs),
              "2000-02-29 00:00:00.000 UTC");
    EXPECT_EQ(format_system_time(0), "1601-01-01 00:00:00.000 UTC");
}

} // namespace
} // namespace orva::eventlog
