// The store keeps two tables. `reg_key` holds one row per key: its parent, its
// name as created (UTF-16LE), its folded name and its class, volatility and
// last-write time. `reg_value` holds one row per value. The folded name is the
// upcased name in UTF-16BE, so that SQLite's byte comparison of blobs is
// NT's comparison of upcased code units: a unique index on (parent, fold)
// both finds a name without regard to case and yields subkeys in NT's
// order. Values enumerate by rowid, which an upsert keeps and a new value
// always exceeds, so the order is the order of first creation. Key ids come
// from AUTOINCREMENT and are never reused.

#include <orva/registry/names.hpp>
#include <orva/registry/store.hpp>

#include "sqlite.hpp"

#include <limits>
#include <string>
#include <system_error>

namespace orva::registry {

namespace {

using detail::Statement;
using detail::Use;

// "ORRG" in the database header tells our files from other SQLite files.
constexpr std::int32_t application_id = 0x4F525247;
// Written into new files. Opening a file with a higher number gives NewerSchema, and one below 1
// gives Corrupt.
constexpr std::int64_t schema_version = 1;
// The first row inserted into a new file gets this id, and open_database refuses a file whose only
// parentless key has another.
constexpr KeyId root_key{1};
// No legitimate tree is deeper; a longer parent chain is a loop in a
// damaged file.
constexpr int max_depth = 100000;

// Runs in one transaction when a file is new. A root has a NULL parent, and SQLite treats NULLs in
// a unique index as distinct, so key_by_name does not stop a second root; open_database counts
// them instead. The value_by_order index lets value_enum read a key's values in id order without
// sorting.
constexpr const char* schema_sql = R"sql(
CREATE TABLE schema_version(version INTEGER NOT NULL);
CREATE TABLE reg_key(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER REFERENCES reg_key(id),
    name BLOB NOT NULL,
    fold BLOB NOT NULL,
    class BLOB NOT NULL,
    is_volatile INTEGER NOT NULL,
    last_write INTEGER NOT NULL
);
CREATE UNIQUE INDEX key_by_name ON reg_key(parent, fold);
CREATE TABLE reg_value(
    id INTEGER PRIMARY KEY,
    key_id INTEGER NOT NULL REFERENCES reg_key(id),
    name BLOB NOT NULL,
    fold BLOB NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL
);
CREATE UNIQUE INDEX value_by_name ON reg_value(key_id, fold);
CREATE INDEX value_by_order ON reg_value(key_id, id);
)sql";

// The high byte goes first so that bytes sort like units: Z is 00 5A and sorts before U+0100, 01
// 00, whereas low byte first would compare 5A 00 with 00 01 and reverse them. The result is stored
// in the file, so after a change to upcase, rows already written keep their old folds and lookups
// by the new fold can miss them.
Bytes fold(std::u16string_view name) {
    Bytes out;
    out.reserve(name.size() * 2);
    for (const char16_t unit : name) {
        const char16_t up = upcase(unit);
        out.push_back(static_cast<std::uint8_t>(up >> 8));
        out.push_back(static_cast<std::uint8_t>(up & 0xFF));
    }
    return out;
}

// SQL length() counts a blob's bytes, and a name takes two per unit: 14 bytes are 7 units.
std::uint32_t units_of(std::int64_t bytes) {
    return static_cast<std::uint32_t>(bytes / 2);
}

// Accepts whatever is nonzero, matching the is_volatile <> 0 test that clears volatile keys on
// opening.
Volatility volatility_of(std::int64_t flag) {
    return flag != 0 ? Volatility::Volatile : Volatility::Persistent;
}

std::string path_text(const std::filesystem::path& path) {
    return path.string();
}

} // namespace

// The connection and the statements shared by Store, Batch and Transaction. Members are destroyed
// in reverse order, so the statements declared after db are finalized before the connection
// closes.
struct Store::Impl {
    detail::Database db;
    Access access = Access::ReadWrite;
    Clock clock;
    // Number of open levels: 0 means no transaction, 1 the outer transaction, and higher numbers
    // count savepoints inside it.
    int depth = 0;
    // Written by fail alone and not cleared by a later success.
    std::string last_error;

    // One shared object per query, prepared once by prepare_all. A statement must be reset before
    // its next use, so callers hold it through a Use in a narrow scope.
    Statement begin, commit, rollback, savepoint, release, rollback_to;
    Statement key_exists, key_lookup, key_insert, key_touch, key_row, key_has_child, key_delete,
        key_child_stats, key_enum;
    Statement value_stats, value_get, value_upsert, value_delete, value_delete_all, value_enum;

    // Without a clock, write times are recorded as 0.
    std::uint64_t now() const { return clock ? clock() : 0; }

    // Call this before another SQLite call on the connection, or the message may belong to that
    // later call. In a return statement it runs before the enclosing Use resets its statement.
    Status fail(int rc) {
        last_error = db.message();
        return detail::status_of(rc);
    }

    int prepare_all();

    Status writable() const { return access == Access::ReadOnly ? Status::ReadOnly : Status::Ok; }

    // Ok when the key exists, KeyDeleted when it does not.
    Status check(KeyId key) {
        Use q(key_exists);
        q->bind_u64(1, key.value);
        const int rc = q->step();
        if (rc == SQLITE_ROW) {
            return Status::Ok;
        }
        return rc == SQLITE_DONE ? Status::KeyDeleted : fail(rc);
    }

    struct Child {
        KeyId id;
        Volatility volatility = Volatility::Persistent;
    };

    // NotFound when `parent` has no subkey of that name.
    Status lookup(KeyId parent, std::u16string_view name, Child& out) {
        // Declared before the Use, so it is destroyed after the statement is reset; the binding
        // points into these bytes without copying them.
        const Bytes folded = fold(name);
        Use q(key_lookup);
        q->bind_u64(1, parent.value);
        q->bind_blob(2, folded);
        const int rc = q->step();
        if (rc == SQLITE_ROW) {
            out.id = KeyId{q->column_u64(0)};
            out.volatility = volatility_of(q->column_int(1));
            return Status::Ok;
        }
        return rc == SQLITE_DONE ? Status::NotFound : fail(rc);
    }

    // An UPDATE counts the rows it matches even when the time stays the same, so zero changes
    // means that the key does not exist.
    Status touch(KeyId key, std::uint64_t time) {
        Use q(key_touch);
        q->bind_u64(1, key.value);
        q->bind_u64(2, time);
        const int rc = q->step();
        if (rc != SQLITE_DONE) {
            return fail(rc);
        }
        return sqlite3_changes(db.get()) == 0 ? Status::KeyDeleted : Status::Ok;
    }

    Status run(Statement& statement) {
        Use q(statement);
        const int rc = q->step();
        // A row counts as success too, since this is for statements whose output does not matter.
        return rc == SQLITE_DONE || rc == SQLITE_ROW ? Status::Ok : fail(rc);
    }

    // Transactions nest: the outermost level is a transaction, inner levels
    // are savepoints, so a failed operation inside a batch undoes only itself.
    Status begin_level() {
        // BEGIN IMMEDIATE takes the write lock here, so that a competing writer is noticed before
        // the operation has read anything. The depth grows only on success, so a failed begin must
        // not be paired with end_level.
        const Status status = run(depth == 0 ? begin : savepoint);
        if (status == Status::Ok) {
            ++depth;
        }
        return status;
    }

    enum class End { Commit, Rollback };

    // Closes the innermost level, so levels must end in the reverse of the order they began. The
    // level is gone for the depth count even if the SQL fails.
    Status end_level(End end) {
        // Lowering the count first tells the two cases apart: from 2 it falls to 1 and a savepoint
        // ends; from 1 it falls to 0 and the transaction ends.
        --depth;
        if (depth > 0) {
            if (end == End::Commit) {
                return run(release);
            }
            // ROLLBACK TO undoes the changes but leaves the savepoint in place, so RELEASE must
            // follow to remove it. The savepoints share one name, and SQLite picks the most
            // recent.
            const Status undo = run(rollback_to);
            const Status drop = run(release);
            return undo != Status::Ok ? undo : drop;
        }
        if (end == End::Commit) {
            const Status status = run(commit);
            // A failed COMMIT may leave the transaction open, which shows as autocommit still
            // being off. Rolling back then brings SQLite in line with a depth of 0; otherwise the
            // next BEGIN would fail.
            if (status != Status::Ok && sqlite3_get_autocommit(db.get()) == 0) {
                (void)run(rollback);
            }
            return status;
        }
        return run(rollback);
    }

    // Walks down one component at a time, and an empty path yields base itself. A missing
    // component at whatever position gives NotFound, and out is written only on success.
    Status resolve(KeyId base, std::u16string_view relative, KeyId& out) {
        auto components = split_path(relative, PathKind::Relative);
        if (!components) {
            return components.status();
        }
        // Without this check a deleted base would look like a missing subkey, or with an empty
        // path like a success.
        if (const Status status = check(base); status != Status::Ok) {
            return status;
        }
        KeyId current = base;
        for (const auto component : *components) {
            Child child;
            if (const Status status = lookup(current, component, child); status != Status::Ok) {
                return status;
            }
            current = child.id;
        }
        out = current;
        return Status::Ok;
    }

    Result<Created> create(KeyId base, std::u16string_view relative, const CreateOptions& options);
    Result<Value> read_value(Statement& statement);
};

// A write transaction for one operation, rolled back unless committed.
class Transaction {
  public:
    // Beginning can fail, so callers must test status() before they write; the destructor then has
    // no level to undo.
    explicit Transaction(Store::Impl& store) : store_(store), status_(store.begin_level()) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (status_ == Status::Ok && !ended_) {
            (void)store_.end_level(Store::Impl::End::Rollback);
        }
    }

    Status status() const { return status_; }

    Status commit() {
        // Set before the attempt, because end_level lowers the depth even when it fails; a
        // rollback from the destructor would end a second level.
        ended_ = true;
        return store_.end_level(Store::Impl::End::Commit);
    }

  private:
    Store::Impl& store_;
    Status status_;
    bool ended_ = false;
};

// The tables must exist by now, since SQLite checks their names and columns while compiling. It
// stops at the first failure, and open_database then drops the whole Impl.
int Store::Impl::prepare_all() {
    struct Entry {
        Statement& statement;
        const char* sql;
    };
    // Readers address columns and parameters by position, so a change here must be matched there.
    // read_value expects name, type and data in that order from both value_get and value_enum. On
    // a conflict value_upsert replaces type and data but keeps the row's id and name, so a value
    // set again under different case keeps its place and its first spelling.
    const Entry entries[] = {
        {begin, "BEGIN IMMEDIATE"},
        {commit, "COMMIT"},
        {rollback, "ROLLBACK"},
        {savepoint, "SAVEPOINT level"},
        {release, "RELEASE level"},
        {rollback_to, "ROLLBACK TO level"},
        {key_exists, "SELECT 1 FROM reg_key WHERE id = ?1"},
        {key_lookup, "SELECT id, is_volatile FROM reg_key WHERE parent = ?1 AND fold = ?2"},
        {key_insert, "INSERT INTO reg_key(parent, name, fold, class, is_volatile, last_write) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6)"},
        {key_touch, "UPDATE reg_key SET last_write = ?2 WHERE id = ?1"},
        {key_row, "SELECT parent, name, class, is_volatile, last_write FROM reg_key WHERE id = ?1"},
        {key_has_child, "SELECT 1 FROM reg_key WHERE parent = ?1 LIMIT 1"},
        {key_delete, "DELETE FROM reg_key WHERE id = ?1"},
        {key_child_stats, "SELECT count(*), coalesce(max(length(name)), 0), "
                          "coalesce(max(length(class)), 0) FROM reg_key WHERE parent = ?1"},
        {key_enum, "SELECT id, name, class, last_write FROM reg_key WHERE parent = ?1 "
                   "ORDER BY fold LIMIT 1 OFFSET ?2"},
        {value_stats, "SELECT count(*), coalesce(max(length(name)), 0), "
                      "coalesce(max(length(data)), 0) FROM reg_value WHERE key_id = ?1"},
        {value_get, "SELECT name, type, data FROM reg_value WHERE key_id = ?1 AND fold = ?2"},
        {value_upsert,
         "INSERT INTO reg_value(key_id, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(key_id, fold) DO UPDATE SET type = excluded.type, "
         "data = excluded.data"},
        {value_delete, "DELETE FROM reg_value WHERE key_id = ?1 AND fold = ?2"},
        {value_delete_all, "DELETE FROM reg_value WHERE key_id = ?1"},
        {value_enum, "SELECT name, type, data FROM reg_value WHERE key_id = ?1 "
                     "ORDER BY id LIMIT 1 OFFSET ?2"},
    };
    for (const auto& entry : entries) {
        if (const int rc = entry.statement.prepare(db.get(), entry.sql); rc != SQLITE_OK) {
            return rc;
        }
    }
    return SQLITE_OK;
}

// Copies the row into the Value, so the result outlives the reset that ends the caller's Use.
Result<Value> Store::Impl::read_value(Statement& statement) {
    // The caller has stepped the statement to a row.
    Value value;
    value.name = from_utf16le(statement.column_blob(0));
    // The number is taken over without a check, so types this code has no name for survive a round
    // trip.
    value.type = static_cast<ValueType>(static_cast<std::uint32_t>(statement.column_int(1)));
    const auto data = statement.column_blob(2);
    value.data.assign(data.begin(), data.end());
    return value;
}

// Opens the key at relative below base, creating what is missing. Lookups and inserts share one
// transaction, so a failure halfway down the path also removes the keys already inserted. With A
// existing, A\B\C finds A, inserts B below it and C below B.
Result<Created> Store::Impl::create(KeyId base, std::u16string_view relative,
                                    const CreateOptions& options) {
    if (const Status status = writable(); status != Status::Ok) {
        return status;
    }
    // Checked before the lookup, so too long a class is refused even when the key already exists.
    if (options.class_name.size() > max_class_name_units) {
        return Status::InvalidParameter;
    }
    auto components = split_path(relative, PathKind::Relative);
    if (!components) {
        return components.status();
    }
    if (components->empty()) {
        // ZwCreateKey with a RootDirectory and no name opens that key.
        if (const Status status = check(base); status != Status::Ok) {
            return status;
        }
        return Created{base, Disposition::OpenedExisting};
    }
    Transaction tx(*this);
    if (tx.status() != Status::Ok) {
        return tx.status();
    }
    // The base's own volatility decides what may be created directly below it; reading its row
    // also reveals a base that is gone.
    Volatility parent_volatility = Volatility::Persistent;
    {
        Use q(key_row);
        q->bind_u64(1, base.value);
        const int rc = q->step();
        if (rc != SQLITE_ROW) {
            return rc == SQLITE_DONE ? Status::KeyDeleted : fail(rc);
        }
        parent_volatility = volatility_of(q->column_int(3));
    }

    // Read once, so that keys created by one call and the parents they touch carry the same time.
    const std::uint64_t time = now();
    KeyId current = base;
    Disposition disposition = Disposition::OpenedExisting;
    for (std::size_t i = 0; i < components->size(); ++i) {
        const auto component = (*components)[i];
        const bool last = i + 1 == components->size();
        Child child;
        const Status found = lookup(current, component, child);
        if (found == Status::Ok) {
            current = child.id;
            // Kept up to date on the way down, so that it describes the direct parent when a
            // component turns out to be missing.
            parent_volatility = child.volatility;
            continue;
        }
        if (found != Status::NotFound) {
            return found;
        }
        // Concerns missing keys before the final one; the final component is created under either
        // setting.
        if (!last && options.parents == Parents::MustExist) {
            return Status::PathNotFound;
        }
        // Volatile keys are removed when the store is next opened for writing, and a persistent
        // child would be left without its parent. Keys made along the way take the requested
        // volatility as well, so this can only fail at the first missing component.
        if (parent_volatility == Volatility::Volatile &&
            options.volatility == Volatility::Persistent) {
            return Status::ChildMustBeVolatile;
        }
        // The three buffers live outside the block below because the insert binds them without
        // copying; they must remain until the Use has reset it.
        const Bytes name = to_utf16le(component);
        const Bytes folded = fold(component);
        // The class belongs to the key asked for; keys created on the way to it get an empty one.
        const Bytes class_name = last ? to_utf16le(options.class_name) : Bytes{};
        {
            Use q(key_insert);
            q->bind_u64(1, current.value);
            q->bind_blob(2, name);
            q->bind_blob(3, folded);
            q->bind_blob(4, class_name);
            q->bind_int(5, options.volatility == Volatility::Volatile ? 1 : 0);
            q->bind_u64(6, time);
            if (const int rc = q->step(); rc != SQLITE_DONE) {
                return fail(rc);
            }
        }
        // The id column is an alias for the rowid, so this is the new key's id. It is read before
        // another insert on the connection can replace it.
        const KeyId created{static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db.get()))};
        // Gaining a subkey counts as a write to the parent.
        if (const Status status = touch(current, time); status != Status::Ok) {
            return status;
        }
        current = created;
        parent_volatility = options.volatility;
        disposition = Disposition::Created;
    }
    // If every component was found, nothing was written, and the destructor's rollback merely ends
    // the level.
    if (disposition == Disposition::Created) {
        if (const Status status = tx.commit(); status != Status::Ok) {
            return status;
        }
    }
    return Created{current, disposition};
}

namespace {

OpenError open_error(Status status, const std::filesystem::path& path, const std::string& what) {
    return OpenError{status, path_text(path) + ": " + what};
}

// Reads one integer from a statement that returns one row.
int read_integer(sqlite3* db, const char* sql, std::int64_t& out) {
    Statement q;
    if (const int rc = q.prepare(db, sql); rc != SQLITE_OK) {
        return rc;
    }
    const int rc = q.step();
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
    }
    out = q.column_int(0);
    return SQLITE_OK;
}

// Failure gives an empty string. The callers compare the result with the words they expect, so a
// failed query is treated like a wrong answer.
std::string read_text(sqlite3* db, const char* sql) {
    Statement q;
    if (q.prepare(db, sql) != SQLITE_OK || q.step() != SQLITE_ROW) {
        return {};
    }
    const auto bytes = q.column_blob(0);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

namespace {

enum class Medium { File, Memory };

// Opens or creates the database in a fixed order: connection, identity of the file, its integrity,
// journal settings, schema, root keys, and finally removal of volatile keys. A new file skips the
// integrity stage, and a read-only open skips the steps that write. An early return destroys impl,
// which closes the connection.
Result<std::unique_ptr<Store::Impl>, OpenError> open_database(const std::filesystem::path& path,
                                                              Medium medium, OpenOptions options) {
    // Asked beforehand so that a missing file gives NotFound; SQLite's own failure to open it
    // would end as a plain IoError below.
    if (options.access == Access::ReadOnly && medium == Medium::File) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            return open_error(Status::NotFound, path, "no such file");
        }
    }
    const int flags = options.access == Access::ReadOnly
                          ? SQLITE_OPEN_READONLY
                          : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* raw = nullptr;
    const std::string name = medium == Medium::Memory ? ":memory:" : path_text(path);
    const int open_rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    auto impl = std::make_unique<Store::Impl>();
    // Ownership is taken before the result is examined, because SQLite usually hands back a handle
    // even when opening fails; it must be closed, and it holds the message.
    impl->db = detail::Database(raw);
    impl->access = options.access;
    impl->clock = std::move(options.clock);
    sqlite3* db = impl->db.get();
    if (open_rc != SQLITE_OK) {
        return open_error(Status::IoError, path, "cannot open: " + impl->db.message());
    }
    // The machine's store holds the file alone from open to close: no
    // other process can change keys under it or take its volatile keys
    // away, each statement skips the shared-memory locking of WAL, and a
    // second store on the same file is refused at once (InUse) rather than
    // after a wait.
    sqlite3_busy_timeout(db, 100);
    if (options.access == Access::ReadWrite) {
        if (const int rc = impl->db.exec("PRAGMA locking_mode = EXCLUSIVE"); rc != SQLITE_OK) {
            return open_error(detail::status_of(rc), path, impl->db.message());
        }
    }
    // The file comes from outside: its schema may not run functions or
    // change the database behind our back.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);

    // SQLite opens files lazily, so this first read is where a file of another format or one
    // locked by another connection shows itself.
    std::int64_t app_id = 0;
    if (const int rc = read_integer(db, "PRAGMA application_id", app_id); rc != SQLITE_OK) {
        if ((rc & 0xFF) == SQLITE_NOTADB) {
            return open_error(Status::NotRegistryDatabase, path, "not a SQLite database");
        }
        if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
            return open_error(Status::InUse, path, "held by another store");
        }
        return open_error(detail::status_of(rc), path, impl->db.message());
    }
    std::int64_t objects = 0;
    if (const int rc = read_integer(db, "SELECT count(*) FROM sqlite_schema", objects);
        rc != SQLITE_OK) {
        return open_error(detail::status_of(rc), path, impl->db.message());
    }

    // Both must be zero. An application id of 0 is SQLite's default, so a database with id 0 and 5
    // tables belongs to some other program and is refused below.
    const bool fresh = app_id == 0 && objects == 0;
    // There is no schema to read, and read-only access cannot create one.
    if (fresh && options.access == Access::ReadOnly) {
        return open_error(Status::NotRegistryDatabase, path, "empty database");
    }
    if (!fresh && app_id != application_id) {
        return open_error(Status::NotRegistryDatabase, path,
                          "a SQLite database of another application");
    }

    if (!fresh) {
        std::int64_t version = 0;
        if (const int rc = read_integer(db, "SELECT version FROM schema_version", version);
            rc != SQLITE_OK) {
            return open_error(
                Status::Corrupt, path,
                ((rc & 0xFF) == SQLITE_CORRUPT ? "damaged: " : "no schema version: ") +
                    impl->db.message());
        }
        // read_integer looks at the first row only, so the count makes sure that the version just
        // read is the sole one.
        std::int64_t version_rows = 0;
        if (read_integer(db, "SELECT count(*) FROM schema_version", version_rows) != SQLITE_OK ||
            version_rows != 1) {
            return open_error(Status::Corrupt, path, "the schema version table must hold one row");
        }
        // A later schema could hold things this code would misread, so it is not opened even for
        // reading.
        if (version > schema_version) {
            return open_error(Status::NewerSchema, path,
                              "schema version " + std::to_string(version) + ", this build reads " +
                                  std::to_string(schema_version));
        }
        if (version < 1) {
            return open_error(Status::Corrupt, path, "schema version " + std::to_string(version));
        }
        // schema_sql creates neither triggers nor views, so finding one means the file was
        // altered. A trigger would run its own SQL during the store's writes.
        std::int64_t executable_objects = 0;
        if (read_integer(db, "SELECT count(*) FROM sqlite_schema WHERE type IN ('trigger', 'view')",
                         executable_objects) != SQLITE_OK ||
            executable_objects != 0) {
            return open_error(Status::Corrupt, path, "unexpected triggers or views");
        }
        if (const std::string check = read_text(db, "PRAGMA quick_check"); check != "ok") {
            return open_error(Status::Corrupt, path, "integrity check failed: " + check);
        }
    }
    if (options.access == Access::ReadWrite) {
        // The sync level comes first: under the default one, the switch of a
        // new file to the WAL journal is itself synced.
        const char* sync = options.durability == Durability::PowerLoss ? "PRAGMA synchronous = FULL"
                           : options.durability == Durability::ProcessCrash
                               ? "PRAGMA synchronous = NORMAL"
                               : "PRAGMA synchronous = OFF";
        if (const int rc = impl->db.exec(sync); rc != SQLITE_OK) {
            return open_error(detail::status_of(rc), path, impl->db.message());
        }
        // The journal mode must be set outside a transaction; an in-memory
        // database keeps its own.
        const std::string mode = read_text(db, "PRAGMA journal_mode = WAL");
        if (mode != "wal" && mode != "memory") {
            return open_error(Status::IoError, path,
                              "cannot use the WAL journal: " + impl->db.message());
        }
    }
    if (const int rc = impl->db.exec("PRAGMA foreign_keys = ON"); rc != SQLITE_OK) {
        return open_error(detail::status_of(rc), path, impl->db.message());
    }

    // Tables, application id and version are committed together, so an interrupted script leaves
    // the file empty and it counts as fresh next time.
    if (fresh) {
        const std::string create = std::string("BEGIN IMMEDIATE;") + schema_sql +
                                   "PRAGMA application_id = " + std::to_string(application_id) +
                                   ";INSERT INTO schema_version VALUES(" +
                                   std::to_string(schema_version) + ");COMMIT;";
        if (const int rc = impl->db.exec(create.c_str()); rc != SQLITE_OK) {
            // Copied first, because the ROLLBACK replaces the connection's message.
            const std::string message = impl->db.message();
            (void)impl->db.exec("ROLLBACK");
            return open_error(detail::status_of(rc), path, "cannot create the schema: " + message);
        }
    }

    if (const int rc = impl->prepare_all(); rc != SQLITE_OK) {
        return open_error(Status::Corrupt, path, "unexpected schema: " + impl->db.message());
    }

    if (fresh) {
        Transaction tx(*impl);
        const std::uint64_t time = impl->now();
        // A parent id of 0 stands for no parent and is stored as NULL, which marks the root.
        auto add = [&](KeyId parent, std::u16string_view name) {
            const Bytes raw_name = to_utf16le(name);
            const Bytes folded = fold(name);
            Use q(impl->key_insert);
            if (parent.value == 0) {
                q->bind_null(1);
            } else {
                q->bind_u64(1, parent.value);
            }
            q->bind_blob(2, raw_name);
            q->bind_blob(3, folded);
            q->bind_blob(4, {});
            q->bind_int(5, 0);
            q->bind_u64(6, time);
            return q->step();
        };
        // Ids 1 to 4, in this order: the root, \Registry, Machine and User.
        int rc = add(KeyId{}, u"");
        // A step runs only if the one before it succeeded. The literal id 2 below relies on this
        // order, since \Registry is the second row inserted.
        if (rc == SQLITE_DONE) {
            rc = add(root_key, u"Registry");
        }
        if (rc == SQLITE_DONE) {
            rc = add(KeyId{2}, u"Machine");
        }
        if (rc == SQLITE_DONE) {
            rc = add(KeyId{2}, u"User");
        }
        // The operands run from left to right, so the commit is tried only after the inserts and
        // the begin have succeeded.
        if (rc != SQLITE_DONE || tx.status() != Status::Ok || tx.commit() != Status::Ok) {
            return open_error(Status::IoError, path,
                              "cannot create the root keys: " + impl->db.message());
        }
    }

    // key_path climbs until it meets a NULL parent and absolute paths start from root_key, so both
    // need exactly one root, with that id.
    std::int64_t roots = 0;
    std::int64_t root_id = 0;
    if (read_integer(db, "SELECT count(*) FROM reg_key WHERE parent IS NULL", roots) != SQLITE_OK ||
        roots != 1 ||
        read_integer(db, "SELECT id FROM reg_key WHERE parent IS NULL", root_id) != SQLITE_OK ||
        root_id != static_cast<std::int64_t>(root_key.value)) {
        return open_error(Status::Corrupt, path, "the key tree has no single root");
    }

    if (options.access == Access::ReadWrite) {
        // The machine boots: its volatile keys are gone. A volatile key's
        // subkeys are all volatile, so the set removed is whole subtrees.
        const int rc = impl->db.exec(
            "BEGIN IMMEDIATE;"
            "DELETE FROM reg_value WHERE key_id IN (SELECT id FROM reg_key WHERE is_volatile <> 0);"
            "DELETE FROM reg_key WHERE is_volatile <> 0;"
            "COMMIT;");
        if (rc != SQLITE_OK) {
            const std::string message = impl->db.message();
            (void)impl->db.exec("ROLLBACK");
            return open_error(detail::status_of(rc), path,
                              "cannot remove volatile keys: " + message);
        }
    }
    return impl;
}

} // namespace

Result<Store, OpenError> Store::open(const std::filesystem::path& path, OpenOptions options) {
    auto impl = open_database(path, Medium::File, std::move(options));
    if (!impl) {
        return impl.error();
    }
    return Store(std::move(*impl));
}

// The path given here appears only in error texts; Medium::Memory makes open_database use SQLite's
// :memory: name.
Result<Store, OpenError> Store::open_in_memory(Clock clock) {
    auto impl = open_database("(memory)", Medium::Memory,
                              OpenOptions{.access = Access::ReadWrite,
                                          .durability = Durability::ProcessCrash,
                                          .clock = std::move(clock)});
    if (!impl) {
        return impl.error();
    }
    return Store(std::move(*impl));
}

// These are defined here because the unique_ptr needs the complete Impl to destroy it.
Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

void Store::set_clock(Clock clock) {
    impl_->clock = std::move(clock);
}
KeyId Store::root() const {
    return root_key;
}
Access Store::access() const {
    return impl_->access;
}
// The text of the latest SQLite failure, which may stem from an earlier call than the last one.
// Refusals such as InvalidName do not change it.
std::string Store::last_error() const {
    return impl_->last_error;
}

Result<Created> Store::create_key(KeyId base, std::u16string_view relative_path,
                                  const CreateOptions& options) {
    return impl_->create(base, relative_path, options);
}

// Drops the leading separator and goes on from the root, so a lone backslash opens the root
// itself.
Result<Created> Store::create_key(std::u16string_view absolute_path, const CreateOptions& options) {
    if (absolute_path.empty() || absolute_path.front() != u'\\') {
        return Status::InvalidName;
    }
    return impl_->create(root_key, absolute_path.substr(1), options);
}

// Returns only an id and keeps nothing open, so the key may be deleted later; calls with that id
// then give KeyDeleted.
Result<KeyId> Store::open_key(KeyId base, std::u16string_view relative_path) const {
    KeyId out;
    if (const Status status = impl_->resolve(base, relative_path, out); status != Status::Ok) {
        return status;
    }
    return out;
}

Result<KeyId> Store::open_key(std::u16string_view absolute_path) const {
    if (absolute_path.empty() || absolute_path.front() != u'\\') {
        return Status::InvalidName;
    }
    return open_key(root_key, absolute_path.substr(1));
}

// False covers a malformed path and a failed read as well as a missing key; open_key tells them
// apart.
bool Store::key_exists(std::u16string_view absolute_path) const {
    return open_key(absolute_path).ok();
}

Status Store::check_key(KeyId key) const {
    return impl_->check(key);
}

// Deletes one key with its values, but not a subtree: a caller must remove the subkeys first,
// deepest first.
Status Store::delete_key(KeyId key) {
    Impl& s = *impl_;
    if (const Status status = s.writable(); status != Status::Ok) {
        return status;
    }
    // The root has no parent to touch, and without it open_database would reject the file.
    if (key == root_key) {
        return Status::AccessDenied;
    }
    Transaction tx(s);
    if (tx.status() != Status::Ok) {
        return tx.status();
    }
    KeyId parent;
    {
        Use q(s.key_row);
        q->bind_u64(1, key.value);
        const int rc = q->step();
        if (rc != SQLITE_ROW) {
            return rc == SQLITE_DONE ? Status::KeyDeleted : s.fail(rc);
        }
        // Remembered now, because the row is gone by the time the parent is touched.
        parent = KeyId{q->column_u64(0)};
    }
    {
        Use q(s.key_has_child);
        q->bind_u64(1, key.value);
        const int rc = q->step();
        if (rc == SQLITE_ROW) {
            return Status::HasSubkeys;
        }
        if (rc != SQLITE_DONE) {
            return s.fail(rc);
        }
    }
    // The order matters: reg_value rows refer to the key, so deleting the key first would break
    // the foreign key and fail.
    for (Statement* statement : {&s.value_delete_all, &s.key_delete}) {
        Use q(*statement);
        q->bind_u64(1, key.value);
        if (const int rc = q->step(); rc != SQLITE_DONE) {
            return s.fail(rc);
        }
    }
    if (const Status status = s.touch(parent, s.now()); status != Status::Ok) {
        return status;
    }
    return tx.commit();
}

// Gathers the key's own row, then totals over its subkeys and its values. The maxima count UTF-16
// units for names and classes but bytes for data, and are 0 when there is nothing to measure.
Result<KeyInfo> Store::key_info(KeyId key) const {
    Impl& s = *impl_;
    KeyInfo info;
    {
        Use q(s.key_row);
        q->bind_u64(1, key.value);
        const int rc = q->step();
        // This query alone decides whether the key exists; the two below would report zeros for a
        // missing key.
        if (rc != SQLITE_ROW) {
            return rc == SQLITE_DONE ? Status::KeyDeleted : s.fail(rc);
        }
        info.name = from_utf16le(q->column_blob(1));
        info.class_name = from_utf16le(q->column_blob(2));
        info.volatility = volatility_of(q->column_int(3));
        info.last_write_time = q->column_u64(4);
    }
    {
        Use q(s.key_child_stats);
        q->bind_u64(1, key.value);
        // An aggregate without GROUP BY yields one row even for no matches, so anything else is a
        // failure.
        if (const int rc = q->step(); rc != SQLITE_ROW) {
            return s.fail(rc);
        }
        info.subkeys = static_cast<std::uint32_t>(q->column_int(0));
        info.max_subkey_name_units = units_of(q->column_int(1));
        info.max_subkey_class_units = units_of(q->column_int(2));
    }
    {
        Use q(s.value_stats);
        q->bind_u64(1, key.value);
        if (const int rc = q->step(); rc != SQLITE_ROW) {
            return s.fail(rc);
        }
        info.values = static_cast<std::uint32_t>(q->column_int(0));
        info.max_value_name_units = units_of(q->column_int(1));
        info.max_value_data_bytes = static_cast<std::uint32_t>(q->column_int(2));
    }
    return info;
}

// Climbs from the key to the root, collecting names leaf first, and then joins them backwards:
// Machine, Registry becomes \Registry\Machine. The names keep the case they were created with.
Result<std::u16string> Store::key_path(KeyId key) const {
    Impl& s = *impl_;
    std::vector<std::u16string> names;
    KeyId current = key;
    for (int depth = 0; depth < max_depth; ++depth) {
        Use q(s.key_row);
        q->bind_u64(1, current.value);
        const int rc = q->step();
        if (rc != SQLITE_ROW) {
            if (rc != SQLITE_DONE) {
                return s.fail(rc);
            }
            // A missing first row means the key was deleted; a missing ancestor means a broken
            // parent chain.
            return current == key ? Status::KeyDeleted : Status::Corrupt;
        }
        // Tested before the column is read as an integer, where NULL would turn into 0. The root's
        // own name is not collected, so its path comes out empty and is replaced by a backslash.
        if (q->column_is_null(0)) {
            std::u16string path;
            for (auto it = names.rbegin(); it != names.rend(); ++it) {
                path += u'\\';
                path += *it;
            }
            return path.empty() ? std::u16string(u"\\") : path;
        }
        names.push_back(from_utf16le(q->column_blob(1)));
        current = KeyId{q->column_u64(0)};
    }
    return Status::Corrupt;
}

// The index is a position in fold order, not an identity: creating or deleting a subkey between
// calls shifts the entries after it. A caller that deletes while enumerating can ask for index 0
// repeatedly.
Result<SubkeyEntry> Store::enum_subkey(KeyId key, std::uint32_t index) const {
    Impl& s = *impl_;
    {
        Use q(s.key_enum);
        q->bind_u64(1, key.value);
        q->bind_int(2, index);
        const int rc = q->step();
        if (rc == SQLITE_ROW) {
            SubkeyEntry entry;
            entry.id = KeyId{q->column_u64(0)};
            entry.name = from_utf16le(q->column_blob(1));
            entry.class_name = from_utf16le(q->column_blob(2));
            entry.last_write_time = q->column_u64(3);
            return entry;
        }
        if (rc != SQLITE_DONE) {
            return s.fail(rc);
        }
    }
    // No row means either that the index is past the end or that the key is gone, and only a
    // second query can tell.
    const Status status = s.check(key);
    return status == Status::Ok ? Status::NoMoreEntries : status;
}

// A single UPDATE, so it opens no level of its own; inside a batch it is undone with the batch.
Status Store::set_last_write_time(KeyId key, std::uint64_t time) {
    if (const Status status = impl_->writable(); status != Status::Ok) {
        return status;
    }
    return impl_->touch(key, time);
}

// Creates the value or replaces its type and data, and updates the key's write time in the same
// transaction. The arguments are checked first, so a refused call touches nothing.
Status Store::set_value(KeyId key, std::u16string_view name, ValueType type,
                        std::span<const std::uint8_t> data) {
    Impl& s = *impl_;
    if (const Status status = s.writable(); status != Status::Ok) {
        return status;
    }
    if (const Status status = check_value_name(name); status != Status::Ok) {
        return status;
    }
    // ZwSetValueKey counts data in a ULONG.
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
        return Status::InvalidParameter;
    }
    Transaction tx(s);
    if (tx.status() != Status::Ok) {
        return tx.status();
    }
    // Without this, the insert for a deleted key would violate the foreign key, and status_of
    // would report that as Corrupt instead of KeyDeleted.
    if (const Status status = s.check(key); status != Status::Ok) {
        return status;
    }
    const Bytes raw_name = to_utf16le(name);
    const Bytes folded = fold(name);
    {
        Use q(s.value_upsert);
        q->bind_u64(1, key.value);
        q->bind_blob(2, raw_name);
        q->bind_blob(3, folded);
        // Widening from 32 unsigned bits keeps the stored type nonnegative, even for numbers with
        // the top bit set.
        q->bind_int(4, static_cast<std::uint32_t>(type));
        // The caller's bytes are bound in place and used until the Use ends, which is before this
        // call returns.
        q->bind_blob(5, data);
        if (const int rc = q->step(); rc != SQLITE_DONE) {
            return s.fail(rc);
        }
    }
    if (const Status status = s.touch(key, s.now()); status != Status::Ok) {
        return status;
    }
    return tx.commit();
}

// Finds the value without regard to case and returns it under its stored spelling. The empty name
// is valid and selects the default value.
Result<Value> Store::query_value(KeyId key, std::u16string_view name) const {
    Impl& s = *impl_;
    if (const Status status = check_value_name(name); status != Status::Ok) {
        return status;
    }
    const Bytes folded = fold(name);
    {
        Use q(s.value_get);
        q->bind_u64(1, key.value);
        q->bind_blob(2, folded);
        const int rc = q->step();
        if (rc == SQLITE_ROW) {
            // The Value is built before the Use resets the statement, so the row is still readable
            // while it is copied.
            return s.read_value(s.value_get);
        }
        if (rc != SQLITE_DONE) {
            return s.fail(rc);
        }
    }
    // Distinguishes a missing value from a missing key, which look the same to the query above.
    const Status status = s.check(key);
    return status == Status::Ok ? Status::NotFound : status;
}

Status Store::delete_value(KeyId key, std::u16string_view name) {
    Impl& s = *impl_;
    if (const Status status = s.writable(); status != Status::Ok) {
        return status;
    }
    if (const Status status = check_value_name(name); status != Status::Ok) {
        return status;
    }
    Transaction tx(s);
    if (tx.status() != Status::Ok) {
        return tx.status();
    }
    const Bytes folded = fold(name);
    {
        Use q(s.value_delete);
        q->bind_u64(1, key.value);
        q->bind_blob(2, folded);
        if (const int rc = q->step(); rc != SQLITE_DONE) {
            return s.fail(rc);
        }
    }
    // Must come before touch, whose UPDATE replaces the count. With zero rows deleted, the write
    // time stays as it was, and the level is rolled back without having changed anything.
    if (sqlite3_changes(s.db.get()) == 0) {
        const Status status = s.check(key);
        return status == Status::Ok ? Status::NotFound : status;
    }
    if (const Status status = s.touch(key, s.now()); status != Status::Ok) {
        return status;
    }
    return tx.commit();
}

// Like enum_subkey, this takes a position, here in order of creation; deleting a value moves the
// later ones down by one.
Result<Value> Store::enum_value(KeyId key, std::uint32_t index) const {
    Impl& s = *impl_;
    {
        Use q(s.value_enum);
        q->bind_u64(1, key.value);
        q->bind_int(2, index);
        const int rc = q->step();
        if (rc == SQLITE_ROW) {
            return s.read_value(s.value_enum);
        }
        if (rc != SQLITE_DONE) {
            return s.fail(rc);
        }
    }
    const Status status = s.check(key);
    return status == Status::Ok ? Status::NoMoreEntries : status;
}

// The type is stored as given, without checking that it is a string type. The encoded temporary
// lives until set_value has returned, which the uncopied binding needs.
Status Store::set_string(KeyId key, std::u16string_view name, std::u16string_view text,
                         ValueType type) {
    return set_value(key, name, type, encode_string(text));
}

// Encoding can refuse the list; its status is returned before the store is touched.
Status Store::set_multi_string(KeyId key, std::u16string_view name,
                               std::span<const std::u16string> strings) {
    auto data = encode_multi_string(strings);
    if (!data) {
        return data.status();
    }
    return set_value(key, name, ValueType::MultiSz, *data);
}

Status Store::set_dword(KeyId key, std::u16string_view name, std::uint32_t value) {
    return set_value(key, name, ValueType::Dword, encode_dword(value));
}

Status Store::set_binary(KeyId key, std::u16string_view name, std::span<const std::uint8_t> data) {
    return set_value(key, name, ValueType::Binary, data);
}

// Accepts both string types and returns ExpandSz text as stored, with its variables unexpanded.
// Links are a mismatch here, although the dump shows them as text.
Result<std::u16string> Store::get_string(KeyId key, std::u16string_view name) const {
    auto value = query_value(key, name);
    if (!value) {
        return value.status();
    }
    if (value->type != ValueType::Sz && value->type != ValueType::ExpandSz) {
        return Status::TypeMismatch;
    }
    return decode_string(value->data);
}

Result<std::vector<std::u16string>> Store::get_multi_string(KeyId key,
                                                            std::u16string_view name) const {
    auto value = query_value(key, name);
    if (!value) {
        return value.status();
    }
    if (value->type != ValueType::MultiSz) {
        return Status::TypeMismatch;
    }
    return decode_multi_string(value->data);
}

// The stored type picks the byte order, so both forms give the same number: 1 is 01 00 00 00 as
// Dword and 00 00 00 01 as DwordBigEndian.
Result<std::uint32_t> Store::get_dword(KeyId key, std::u16string_view name) const {
    auto value = query_value(key, name);
    if (!value) {
        return value.status();
    }
    if (value->type == ValueType::Dword) {
        return decode_dword(value->data);
    }
    if (value->type == ValueType::DwordBigEndian) {
        return decode_dword_big_endian(value->data);
    }
    return Status::TypeMismatch;
}

// Accepts just the Binary type; query_value gives the raw bytes of a value whatever its type.
Result<Bytes> Store::get_binary(KeyId key, std::u16string_view name) const {
    auto value = query_value(key, name);
    if (!value) {
        return value.status();
    }
    if (value->type != ValueType::Binary) {
        return Status::TypeMismatch;
    }
    // The local Value is about to go away, so its buffer is moved out instead of copied.
    return std::move(value->data);
}

// Opens a level that stays open after this call. Operations until the batch ends run as savepoints
// inside it, and reach the file only when the outermost level commits.
Result<Batch> Store::begin_batch() {
    if (const Status status = impl_->writable(); status != Status::Ok) {
        return status;
    }
    if (const Status status = impl_->begin_level(); status != Status::Ok) {
        return status;
    }
    // The batch borrows the Impl without owning it, so the store must outlive it. Moving the Store
    // leaves the Impl where it is.
    return Batch(impl_.get());
}

Batch::Batch(Batch&& other) noexcept : store_(other.store_) {
    // Exactly one object may end the level; the emptied source does nothing when destroyed, and
    // its commit gives InvalidParameter.
    other.store_ = nullptr;
}

// A batch that was not committed is undone, including operations in it that had succeeded by
// themselves.
Batch::~Batch() {
    if (store_ != nullptr) {
        (void)store_->end_level(Store::Impl::End::Rollback);
    }
}

Status Batch::commit() {
    if (store_ == nullptr) {
        return Status::InvalidParameter;
    }
    // Cleared before the attempt, so the destructor cannot end the level again, even if the commit
    // fails; a second call is refused above.
    Store::Impl* store = std::exchange(store_, nullptr);
    return store->end_level(Store::Impl::End::Commit);
}

} // namespace orva::registry
