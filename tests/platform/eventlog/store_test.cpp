/*
 * Checks the event log when it is backed by an SQLite file. The tests write entries through one
 * EventLog, let it go out of scope and open the same path again, so what they compare was loaded
 * from disk. Others change the database with plain SQL between two openings to see how damaged
 * rows are repaired, or offer files that must be refused.
 */
#include "eventlog_fixture.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

namespace orva::eventlog::testing {
namespace {

// A database path of its own for each test, under the build tree.
std::filesystem::path scratch_file(const char* name) {
    // The directory bears the running test's name and is wiped on each call, so no rows remain
    // from an earlier run. A second call in the same test would delete its first file.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto dir = std::filesystem::path(ORVA_EVENTLOG_TEST_DIR) / info->name();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir / name;
}

// Uses a connection of its own, and is called while no EventLog has the file open.
void execute(const std::filesystem::path& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
    // SQLite allocates the message, so it must be released with sqlite3_free, which accepts null.
    sqlite3_free(error);
    sqlite3_close(db);
}

// Picks values that storage could easily distort: the largest 32-bit number, the smallest 64-bit
// one, an empty string, quotes inside a string and a zero byte in the dump.
Entry sample(std::string note) {
    Entry e;
    e.system_time = kernel::kDefaultBootTime + 17;
    e.source = "isdn0";
    e.message_id = 0xC0070001;
    e.major_function = 0x0E;
    e.retry_count = 2;
    e.event_category = 9;
    e.unique_error_value = 0xFFFFFFFF;
    e.final_status = STATUS_IO_TIMEOUT;
    e.packet_sequence = 5;
    e.io_control_code = 0x002A0004;
    e.device_offset = INT64_MIN;
    e.strings = {"B1", "", "Kanal \xC3\xA4 \"quoted\""};
    e.dump_data = {0, 1, 2, 0xFF};
    e.note = std::move(note);
    return e;
}

TEST(EventLogStore, EntriesSurviveReopeningTheDatabase) {
    const auto path = scratch_file("eventlog.db");
    std::vector<Entry> written;
    {
        EventLog log(path);
        log.add(sample(""));
        Entry bare;
        bare.source = "unknown";
        log.add(bare);
        // Copied before the log closes, to compare with what the next opening loads.
        written = log.entries();
    }
    {
        EventLog log(path);
        EXPECT_EQ(log.entries(), written);
        // Numbering goes on from the stored rows instead of starting again at 1.
        EXPECT_EQ(log.add(sample("string 1 is not valid UTF-16")), 3u);
        written = log.entries();
    }
    EventLog log(path);
    EXPECT_EQ(log.entries(), written);
    EXPECT_EQ(log.entries().size(), 3u);
}

TEST(EventLogStore, DriverPacketsArePersisted) {
    const auto path = scratch_file("eventlog.db");
    kernel::Kernel kernel;
    FakeDevice device{"isdn0"};
    set_source_resolver([](void* object) { return static_cast<FakeDevice*>(object)->name; });
    {
        EventLog log(path);
        PacketBytes layout;
        layout.edit([](IO_ERROR_LOG_PACKET& p) {
            p.ErrorCode = static_cast<NTSTATUS>(0xC0070001);
            p.NumberOfStrings = 1;
            p.StringOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);
        });
        write_packet(&device, layout.units(u"B1"));
    }
    // The resolver is global and would otherwise stay set for later tests.
    set_source_resolver(nullptr);
    EventLog log(path);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].source, "isdn0");
    EXPECT_EQ(log.entries()[0].strings, std::vector<std::string>{"B1"});
    EXPECT_EQ(log.entries()[0].note, "string 1 is not terminated within the 44-byte entry");
}

TEST(EventLogStore, DamagedRowsAreLoadedWithANote) {
    const auto path = scratch_file("eventlog.db");
    { EventLog log(path); }
    // 4294967296 is one more than 32 bits hold, and 300 does not fit in a byte. Both load as 0,
    // and the new remarks follow the stored note.
    execute(path, "INSERT INTO eventlog VALUES (4, 0, 'isdn0', 4294967296, 300, 0, 0, 0, 0, 0, 0, "
                  "0, 'not json', x'01', 'earlier')");
    EventLog log(path);
    ASSERT_EQ(log.entries().size(), 1u);
    const Entry& e = log.entries()[0];
    EXPECT_EQ(e.message_id, 0u);
    EXPECT_EQ(e.major_function, 0u);
    EXPECT_EQ(e.strings, std::vector<std::string>{"not json"});
    EXPECT_EQ(e.dump_data, std::vector<std::uint8_t>{1});
    EXPECT_EQ(e.note, "earlier; the stored message_id 4294967296 is out of range; the stored "
                      "major_function 300 is out of range; the stored strings are not a JSON array "
                      "of strings; kept as one");
    // The next number follows the highest stored one, 4, not the count of rows.
    EXPECT_EQ(log.add(Entry{}), 5u);
}

TEST(EventLogStore, UnusableFilesAreRefused) {
    const auto not_a_database = scratch_file("garbage.db");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // log opens it.
    std::ofstream(not_a_database)
        << "this is not an SQLite database, but long enough to look at it";
    EXPECT_THROW(EventLog{not_a_database}, EventLogError);

    // Built from the first path, since another scratch_file call would clear the directory.
    const auto other_shape = not_a_database.parent_path() / "other.db";
    execute(other_shape, "CREATE TABLE eventlog (id INTEGER)");
    EXPECT_THROW(EventLog{other_shape}, EventLogError);

    EXPECT_THROW(EventLog{not_a_database.parent_path() / "missing" / "eventlog.db"}, EventLogError);
    // A constructor that throws must not leave its log as the current one.
    EXPECT_EQ(EventLog::current_or_null(), nullptr);
}

} // namespace
} // namespace orva::eventlog::testing
