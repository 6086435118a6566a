#pragma once

// One machine's registry, kept in a SQLite database file.
//
// Keys form a tree under a nameless root ("\"). A fresh database holds
// \Registry, \Registry\Machine and \Registry\User; everything below is made
// by the machine's seeding and by the programs that run on it. Every key has
// a KeyId that is never given to another key, even after the key is deleted
// and the machine restarted, so a holder of a deleted key's id gets
// KeyDeleted from every later operation, as Windows returns
// STATUS_KEY_DELETED on a handle to a deleted key.
//
// Each write is one transaction that has been committed to the WAL journal
// when the call returns; with Durability::PowerLoss (the default) it has
// also been synced to the disk. A Batch groups writes into one transaction
// for seeding, and they become durable together at its commit().
//
// Last-write times are 64-bit counts of 100 ns that the store reads from the
// clock its owner gives it (the machine's virtual clock), never from the host.
// A key's time changes when it is created, when one of its values is set or
// deleted, when a subkey is created in it or deleted from it, and on
// set_last_write_time().
//
// Volatile keys (REG_OPTION_VOLATILE) live in the same database and are
// removed when the store is next opened for writing, which is the machine's
// next boot.
//
// A read-write Store holds its file alone from open to close: a second
// store on the same file, read-write or read-only, in this process or
// another, is refused with InUse. Read-only stores, for inspecting the file
// of a machine that is not running, may share a file with each other.
//
// A Store is used from one host thread; it is movable, not copyable.

#include <orva/registry/status.hpp>
#include <orva/registry/value.hpp>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orva::registry {

class Batch;

// A key's stable identity. The value is what the bridge and the kernel's
// handle table carry; 0 is never a key.
struct KeyId {
    std::uint64_t value = 0;
    auto operator<=>(const KeyId&) const = default;
};

using Clock = std::function<std::uint64_t()>;

enum class Access { ReadWrite, ReadOnly };
// ProcessCrash: a commit survives the end of the process at any instant;
// PowerLoss: it also survives the host losing power (every commit is synced);
// Unsynced: nothing is ever synced, for a file that may be lost with the
// host (the scratch run directories of tests).
enum class Durability { PowerLoss, ProcessCrash, Unsynced };
enum class Parents { MustExist, Create };
enum class Volatility { Persistent, Volatile };
enum class Disposition { Created, OpenedExisting };

struct OpenOptions {
    Access access = Access::ReadWrite;
    Durability durability = Durability::PowerLoss;
    Clock clock{}; // time 0 when empty
};

struct OpenError {
    Status status;
    std::string message; // names the file and what is wrong with it
};

struct CreateOptions {
    Parents parents = Parents::MustExist;
    Volatility volatility = Volatility::Persistent;
    std::u16string_view class_name{}; // kept only when the key is created
};

struct Created {
    KeyId id;
    Disposition disposition;
};

// What ZwQueryKey reports. Lengths of names are in UTF-16 units, of data in
// bytes.
struct KeyInfo {
    std::u16string name; // the last component; empty for the root
    std::u16string class_name;
    Volatility volatility = Volatility::Persistent;
    std::uint64_t last_write_time = 0;
    std::uint32_t subkeys = 0;
    std::uint32_t max_subkey_name_units = 0;
    std::uint32_t max_subkey_class_units = 0;
    std::uint32_t values = 0;
    std::uint32_t max_value_name_units = 0;
    std::uint32_t max_value_data_bytes = 0;
};

// What ZwEnumerateKey reports for one subkey.
struct SubkeyEntry {
    KeyId id;
    std::u16string name;
    std::u16string class_name;
    std::uint64_t last_write_time = 0;
};

class Store {
  public:
    // Opens or creates the database at `path`. Refuses a file that is not a
    // registry database (NotRegistryDatabase), one written by a newer
    // version (NewerSchema), a damaged one (Corrupt) or one another store
    // holds (InUse), and leaves it as it was. A read-only open never creates
    // a file.
    static Result<Store, OpenError> open(const std::filesystem::path& path,
                                         OpenOptions options = {});
    // A private database in memory, for tests.
    static Result<Store, OpenError> open_in_memory(Clock clock = {});

    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    void set_clock(Clock clock);
    KeyId root() const;
    Access access() const;
    // The SQLite message of the last failed database call, for diagnostics.
    std::string last_error() const;

    // Keys. A relative path is resolved from `base`; an absolute one from the
    // root. Creating a key that exists opens it (Disposition::OpenedExisting)
    // and changes nothing. With Parents::MustExist a missing parent is
    // PathNotFound, as ZwCreateKey does; with Parents::Create the missing
    // keys on the way are made with the same volatility and no class.
    Result<Created> create_key(KeyId base, std::u16string_view relative_path,
                               const CreateOptions& options = {});
    Result<Created> create_key(std::u16string_view absolute_path,
                               const CreateOptions& options = {});
    // NotFound for a missing key, at any level.
    Result<KeyId> open_key(KeyId base, std::u16string_view relative_path) const;
    Result<KeyId> open_key(std::u16string_view absolute_path) const;
    bool key_exists(std::u16string_view absolute_path) const;
    // Ok while the key exists, KeyDeleted after.
    Status check_key(KeyId key) const;
    // HasSubkeys while it has any; AccessDenied for the root.
    Status delete_key(KeyId key);
    Result<KeyInfo> key_info(KeyId key) const;
    // The absolute path, each name as created.
    Result<std::u16string> key_path(KeyId key) const;
    // Subkeys in NT's order (names compared by upcased code units).
    // NoMoreEntries at and past the count.
    Result<SubkeyEntry> enum_subkey(KeyId key, std::uint32_t index) const;
    Status set_last_write_time(KeyId key, std::uint64_t time);

    // Values. Setting an existing value replaces its type and data and keeps
    // its name's case and its place in the enumeration order.
    Status set_value(KeyId key, std::u16string_view name, ValueType type,
                     std::span<const std::uint8_t> data);
    Result<Value> query_value(KeyId key, std::u16string_view name) const;
    Status delete_value(KeyId key, std::u16string_view name);
    // Values in the order they were first set. NoMoreEntries at and past the
    // count.
    Result<Value> enum_value(KeyId key, std::uint32_t index) const;

    // Typed values for seeding; they write the bytes of value.hpp's encoders.
    Status set_string(KeyId key, std::u16string_view name, std::u16string_view text,
                      ValueType type = ValueType::Sz);
    Status set_multi_string(KeyId key, std::u16string_view name,
                            std::span<const std::u16string> strings);
    Status set_dword(KeyId key, std::u16string_view name, std::uint32_t value);
    Status set_binary(KeyId key, std::u16string_view name, std::span<const std::uint8_t> data);
    // TypeMismatch unless the value has the type named (REG_SZ or
    // REG_EXPAND_SZ for strings; REG_DWORD or REG_DWORD_BIG_ENDIAN for
    // dwords); BadData when its bytes do not fit the type.
    Result<std::u16string> get_string(KeyId key, std::u16string_view name) const;
    Result<std::vector<std::u16string>> get_multi_string(KeyId key, std::u16string_view name) const;
    Result<std::uint32_t> get_dword(KeyId key, std::u16string_view name) const;
    Result<Bytes> get_binary(KeyId key, std::u16string_view name) const;

    // Starts a transaction that holds every write until commit(). Batches
    // nest; they end in the reverse order of their start, before the store.
    Result<Batch> begin_batch();

    struct Impl;

  private:
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class Batch;
};

// Writes made while a Batch is open become durable together at commit();
// a Batch destroyed without commit() undoes them.
class [[nodiscard]] Batch {
  public:
    Batch(Batch&& other) noexcept;
    Batch& operator=(Batch&&) = delete;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch();

    Status commit();

  private:
    friend class Store;
    explicit Batch(Store::Impl* store) : store_(store) {}
    Store::Impl* store_;
};

} // namespace orva::registry
