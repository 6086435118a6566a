// Persistence of the event log in one SQLite table. The strings are kept as
// a JSON array so that the file can be read with the sqlite3 shell. A file is
// outside input: a row whose fields do not fit is loaded with a note, not
// dropped.
#include "database.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <limits>
#include <type_traits>

namespace orva::eventlog {
namespace {

// The table is created only when absent, so a change here does not reach files that already hold
// one. As the INTEGER PRIMARY KEY, sequence is SQLite's row id: a second entry with the same
// number is refused.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS eventlog (
    sequence INTEGER PRIMARY KEY,
    system_time INTEGER NOT NULL,
    source TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    major_function INTEGER NOT NULL,
    retry_count INTEGER NOT NULL,
    event_category INTEGER NOT NULL,
    unique_error_value INTEGER NOT NULL,
    final_status INTEGER NOT NULL,
    packet_sequence INTEGER NOT NULL,
    io_control_code INTEGER NOT NULL,
    device_offset INTEGER NOT NULL,
    strings TEXT NOT NULL,
    dump_data BLOB NOT NULL,
    note TEXT NOT NULL
))sql";

// The order here is shared by position: load() reads columns from 0 and insert() binds parameters
// from 1, so strings is column 12 there and parameter 13 here. A new column has to be added to
// both, to the schema and to the placeholders of the prepared INSERT.
constexpr const char* kColumns =
    "sequence, system_time, source, message_id, major_function, retry_count, event_category, "
    "unique_error_value, final_status, packet_sequence, io_control_code, device_offset, strings, "
    "dump_data, note";

std::string column_text(sqlite3_stmt* statement, int column) {
    // The text is fetched before its length, because fetching may convert the value and the byte
    // count must describe the converted form. Using that count keeps text with embedded zero bytes
    // whole; a NULL becomes an empty string.
    const auto* text = sqlite3_column_text(statement, column);
    const int length = sqlite3_column_bytes(statement, column);
    return text == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(text), length);
}

// Sentences are joined with "; ", so a note "a" followed by "b" becomes "a; b" and an empty note
// gets no leading separator.
void add_note(std::string& note, const std::string& sentence) {
    if (!note.empty()) {
        note += "; ";
    }
    note += sentence;
}

// Reads an integer column into a field, noting a value that does not fit.
template <typename T>
void read_field(sqlite3_stmt* statement, int column, T& field, std::string& note) {
    const sqlite3_int64 value = sqlite3_column_int64(statement, column);
    bool fits;
    // The signed limits fit in sqlite3_int64, but the maximum of an unsigned 64-bit T does not:
    // cast to signed it would become -1 and refuse every value. The unsigned branch therefore
    // compares as unsigned.
    if constexpr (std::is_signed_v<T>) {
        fits = value >= static_cast<sqlite3_int64>(std::numeric_limits<T>::min()) &&
               value <= static_cast<sqlite3_int64>(std::numeric_limits<T>::max());
    } else {
        // The sign is tested first, since -1 cast to unsigned would pass as a valid 64-bit value.
        // For an 8-bit T, 255 fits, while 256 and -1 are noted and the field becomes 0.
        fits = value >= 0 && static_cast<std::uint64_t>(value) <= std::numeric_limits<T>::max();
    }
    if (!fits) {
        add_note(note, fmt::format("the stored {} {} is out of range",
                                   sqlite3_column_name(statement, column), value));
        field = 0;
        return;
    }
    field = static_cast<T>(value);
}

} // namespace

// A constructor that throws never gets its destructor run, so each failure path below closes the
// connection itself before throwing.
EventLog::Database::Database(const std::filesystem::path& path, bool synced) : path_(path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, and it must still be
        // closed. The message is copied first because it belongs to that connection.
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw EventLogError(fmt::format("event log {}: {}", path.string(), message));
    }
    // Each entry is one transaction in the WAL journal: it survives the end of
    // the process at any instant, and reaches the disk at the journal's
    // checkpoints rather than with two syncs per entry. The sync level is set
    // before the journal: the switch of a new file to WAL is synced under the
    // default level.
    char* error = nullptr;
    const char* journal = synced ? "PRAGMA synchronous = NORMAL; PRAGMA journal_mode = WAL"
                                 : "PRAGMA synchronous = OFF; PRAGMA journal_mode = WAL";
    if (sqlite3_exec(db_, journal, nullptr, nullptr, &error) != SQLITE_OK ||
        sqlite3_exec(db_, kSchema, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        sqlite3_close(db_);
        db_ = nullptr;
        throw EventLogError(fmt::format("event log {}: {}", path.string(), message));
    }
    // Prepared once and reused by every insert(); the 15 placeholders match the 15 names in
    // kColumns.
    const std::string sql = fmt::format(
        "INSERT INTO eventlog ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kColumns);
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &insert_, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_close(db_);
        db_ = nullptr;
        throw EventLogError(fmt::format("event log {}: {}", path.string(), message));
    }
}

EventLog::Database::~Database() {
    // The statement goes first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
}

// The reason comes from the connection's latest error, so this must be called before another
// SQLite call on db_ replaces it.
void EventLog::Database::fail(const std::string& what) const {
    throw EventLogError(
        fmt::format("event log {}: {}: {}", path_.string(), what, sqlite3_errmsg(db_)));
}

std::vector<Entry> EventLog::Database::load() {
    const std::string sql = fmt::format("SELECT {} FROM eventlog ORDER BY sequence", kColumns);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        fail("reading the entries");
    }
    std::vector<Entry> entries;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        Entry entry;
        // The stored note is read first, because the calls below append to it; read later, it
        // would overwrite their sentences. Those additions live only in the returned entry, as
        // nothing is written back here.
        entry.note = column_text(statement, 14);
        read_field(statement, 0, entry.sequence, entry.note);
        read_field(statement, 1, entry.system_time, entry.note);
        entry.source = column_text(statement, 2);
        read_field(statement, 3, entry.message_id, entry.note);
        read_field(statement, 4, entry.major_function, entry.note);
        read_field(statement, 5, entry.retry_count, entry.note);
        read_field(statement, 6, entry.event_category, entry.note);
        read_field(statement, 7, entry.unique_error_value, entry.note);
        read_field(statement, 8, entry.final_status, entry.note);
        read_field(statement, 9, entry.packet_sequence, entry.note);
        read_field(statement, 10, entry.io_control_code, entry.note);
        read_field(statement, 11, entry.device_offset, entry.note);

        const std::string strings = column_text(statement, 12);
        // With exceptions turned off, malformed text gives a discarded value, which is not an
        // array and so takes the fallback below.
        const auto json = nlohmann::json::parse(strings, nullptr, false);
        bool readable = json.is_array();
        if (readable) {
            // All items are checked before one is copied, so an entry never gets half a list. A
            // stored ["a", 3] is kept as that single text with a note, while [] is readable and
            // gives no strings.
            for (const auto& item : json) {
                readable = readable && item.is_string();
            }
        }
        if (readable) {
            for (const auto& item : json) {
                entry.strings.push_back(item.get<std::string>());
            }
        } else {
            add_note(entry.note, "the stored strings are not a JSON array of strings; kept as one");
            entry.strings.push_back(strings);
        }

        // The blob pointer is valid only until the next step, so the bytes are copied. A
        // zero-length blob comes back as null and leaves dump_data empty.
        const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 13));
        const int length = sqlite3_column_bytes(statement, 13);
        if (blob != nullptr && length > 0) {
            entry.dump_data.assign(blob, blob + length);
        }
        entries.push_back(std::move(entry));
    }
    // The loop ends on the last row and on an error alike. The statement is released before rc
    // tells them apart, so the throwing path does not leak it.
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
        fail("reading the entries");
    }
    return entries;
}

void EventLog::Database::insert(const Entry& entry) {
    nlohmann::json strings = nlohmann::json::array();
    for (const std::string& text : entry.strings) {
        strings.push_back(text);
    }
    // Invalid UTF-8 is written as U+FFFD rather than refused.
    const std::string strings_text =
        strings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Binding a null pointer would store NULL, which the dump_data column refuses, and an empty
    // vector may return null. A real address with length 0 stores an empty blob.
    static const std::uint8_t kNoBytes = 0;

    // A failed insert throws before the reset at the end, and SQLite refuses to bind to a
    // statement still in mid-run. Resetting here lets the next entry be written after a failure.
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(entry.sequence));
    sqlite3_bind_int64(insert_, 2, entry.system_time);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the reused statement keeps no pointer into
    // the entry or the local JSON text.
    sqlite3_bind_text(insert_, 3, entry.source.data(), static_cast<int>(entry.source.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 4, entry.message_id);
    sqlite3_bind_int64(insert_, 5, entry.major_function);
    sqlite3_bind_int64(insert_, 6, entry.retry_count);
    sqlite3_bind_int64(insert_, 7, entry.event_category);
    sqlite3_bind_int64(insert_, 8, entry.unique_error_value);
    sqlite3_bind_int64(insert_, 9, entry.final_status);
    sqlite3_bind_int64(insert_, 10, entry.packet_sequence);
    sqlite3_bind_int64(insert_, 11, entry.io_control_code);
    sqlite3_bind_int64(insert_, 12, entry.device_offset);
    sqlite3_bind_text(insert_, 13, strings_text.data(), static_cast<int>(strings_text.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert_, 14, entry.dump_data.empty() ? &kNoBytes : entry.dump_data.data(),
                      static_cast<int>(entry.dump_data.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 15, entry.note.data(), static_cast<int>(entry.note.size()),
                      SQLITE_TRANSIENT);
    // An INSERT yields no rows, so SQLITE_DONE is its only success. A sequence already in the
    // table ends here as an EventLogError.
    if (sqlite3_step(insert_) != SQLITE_DONE) {
        fail(fmt::format("writing entry {}", entry.sequence));
    }
    sqlite3_reset(insert_);
}

} // namespace orva::eventlog
