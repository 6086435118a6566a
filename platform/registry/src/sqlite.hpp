#pragma once

// Thin RAII over the SQLite C API: a connection and prepared statements that
// are reset whenever their user's scope ends, so that no statement keeps a
// read transaction open or points at bytes the caller has released.

#include <orva/registry/status.hpp>

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>

namespace orva::registry::detail {

class Database {
  public:
    Database() = default;
    explicit Database(sqlite3* db) : db_(db) {}
    Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    sqlite3* get() const { return db_; }
    std::string message() const;
    // Runs statements that return no rows we need.
    int exec(const char* sql);

  private:
    sqlite3* db_ = nullptr;
};

class Statement {
  public:
    Statement() = default;
    Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    int prepare(sqlite3* db, const char* sql);

    void bind_int(int index, std::int64_t value);
    void bind_u64(int index, std::uint64_t value);
    void bind_null(int index);
    // The bytes must stay valid until the statement is reset.
    void bind_blob(int index, std::span<const std::uint8_t> bytes);

    int step();
    std::int64_t column_int(int index);
    std::uint64_t column_u64(int index);
    std::span<const std::uint8_t> column_blob(int index);
    bool column_is_null(int index);

    void reset();

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Hands out a statement for one use and resets it when the scope ends.
class Use {
  public:
    explicit Use(Statement& statement) : statement_(statement) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { statement_.reset(); }
    Statement* operator->() { return &statement_; }

  private:
    Statement& statement_;
};

// The registry's status for a failed SQLite call.
Status status_of(int sqlite_code);

} // namespace orva::registry::detail
