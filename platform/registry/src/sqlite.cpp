/*
 * Implements the wrappers that own a SQLite connection and its prepared statements and pass result
 * codes through unchanged, leaving it to status_of to turn them into registry statuses. A
 * Statement is prepared once, then goes through rounds of bind, step, column reads and reset.
 * Spans from column_blob point into SQLite's memory and end with the next step or reset.
 */
#include "sqlite.hpp"

#include <bit>
#include <utility>

namespace orva::registry::detail {

Database::~Database() {
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
    }
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        if (db_ != nullptr) {
            sqlite3_close_v2(db_);
        }
        // Taking the handle leaves the source null, so its destructor closes nothing.
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

// SQLite keeps one message per connection, so read it before another call on the connection
// replaces it.
std::string Database::message() const {
    return db_ != nullptr ? sqlite3_errmsg(db_) : "no database";
}

int Database::exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// Finalizing first lets a Statement be prepared again; finalizing null does nothing. Just the
// first statement in sql is compiled.
int Statement::prepare(sqlite3* db, const char* sql) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
}

void Statement::bind_int(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
}

void Statement::bind_u64(int index, std::uint64_t value) {
    // SQLite integers are signed, so the bits are kept rather than the number: 0xFFFFFFFFFFFFFFFF
    // is stored as -1 and column_u64 restores it.
    sqlite3_bind_int64(stmt_, index, std::bit_cast<std::int64_t>(value));
}

void Statement::bind_null(int index) {
    sqlite3_bind_null(stmt_, index);
}

void Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    // A null pointer would bind SQL NULL; an empty blob needs a real address.
    static const std::uint8_t empty = 0;
    sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                        SQLITE_STATIC);
}

int Statement::step() {
    return sqlite3_step(stmt_);
}

std::int64_t Statement::column_int(int index) {
    return sqlite3_column_int64(stmt_, index);
}

std::uint64_t Statement::column_u64(int index) {
    return std::bit_cast<std::uint64_t>(sqlite3_column_int64(stmt_, index));
}

std::span<const std::uint8_t> Statement::column_blob(int index) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    // SQL NULL and an empty blob both end here; column_is_null tells them apart.
    if (data == nullptr || size <= 0) {
        return {};
    }
    return {data, static_cast<std::size_t>(size)};
}

bool Statement::column_is_null(int index) {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // A reset alone keeps the bindings, and with them pointers to the caller's bytes.
    sqlite3_clear_bindings(stmt_);
}

Status status_of(int sqlite_code) {
    // The low byte is the primary code: 517, SQLITE_BUSY_SNAPSHOT, reduces to 5, SQLITE_BUSY.
    switch (sqlite_code & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return Status::Ok;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_CONSTRAINT:
        return Status::Corrupt;
    case SQLITE_READONLY:
        return Status::ReadOnly;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Status::InUse;
    default:
        return Status::IoError;
    }
}

} // namespace orva::registry::detail
