// The SQLite file behind a persistent event log.
#pragma once

#include "orva/eventlog/eventlog.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orva::eventlog {

class EventLog::Database {
  public:
    Database(const std::filesystem::path& path, bool synced);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The stored entries in sequence order.
    std::vector<Entry> load();
    void insert(const Entry& entry);

  private:
    [[noreturn]] void fail(const std::string& what) const;

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

} // namespace orva::eventlog
