// The Zw registry calls over the machine's Store.
//
// A key handle's object is a KeyObject holding the key's id and the access
// granted when it was opened; the handle table's close callback frees it.

#include "ntregistry.h"

#include <orva/registry/machine_registry.hpp>
#include <orva/registry/names.hpp>
#include <orva/registry/store.hpp>

#include "orva/kernel/kernel.h"

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orva::registry {

namespace {

using orva::kernel::Kernel;

// Marks handles that hold a KeyObject. lookup_key compares the text, not the pointer, before it
// casts a handle's object.
constexpr const char* kKeyHandleType = "Key";
// The ClassOffset reported for a key whose class name is empty.
constexpr ULONG kNoClass = 0xFFFFFFFF;

// Owned by its handle table entry. Two handles to one key have separate objects, so each keeps the
// rights it was opened with.
struct KeyObject {
    KeyId id;
    ACCESS_MASK access;
};

// Several store statuses share one NTSTATUS, so a caller cannot tell a missing key from a missing
// parent: both give STATUS_OBJECT_NAME_NOT_FOUND. The switch has no default, which lets a compiler
// warn when a new Status is not handled; a value outside the enumeration falls through to the I/O
// failure at the end.
NTSTATUS to_ntstatus(Status status) {
    switch (status) {
    case Status::Ok:
        return STATUS_SUCCESS;
    case Status::NotFound:
    case Status::PathNotFound:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case Status::KeyDeleted:
        return STATUS_KEY_DELETED;
    case Status::HasSubkeys:
        return STATUS_CANNOT_DELETE;
    case Status::AccessDenied:
    case Status::ReadOnly:
        return STATUS_ACCESS_DENIED;
    case Status::ChildMustBeVolatile:
        return STATUS_CHILD_MUST_BE_VOLATILE;
    case Status::InvalidName:
        return STATUS_OBJECT_NAME_INVALID;
    case Status::InvalidParameter:
    case Status::TypeMismatch:
    case Status::BadData:
        return STATUS_INVALID_PARAMETER;
    case Status::NoMoreEntries:
        return STATUS_NO_MORE_ENTRIES;
    case Status::Corrupt:
    case Status::NotRegistryDatabase:
    case Status::NewerSchema:
        return STATUS_REGISTRY_CORRUPT;
    case Status::InUse:
    case Status::IoError:
        return STATUS_REGISTRY_IO_FAILED;
    }
    return STATUS_REGISTRY_IO_FAILED;
}

// The machine's store, after the checks every registry call makes.
Store& enter(const char* call) {
    Kernel& kernel = Kernel::current();
    // The IRQL is checked before the store is fetched, so a call made too high stops with the IRQL
    // bug check even on a machine that has no registry.
    if (kernel.irql() > PASSIVE_LEVEL) {
        kernel.bug_check(orva::kernel::IRQL_NOT_LESS_OR_EQUAL,
                         std::string(call) + " was called above PASSIVE_LEVEL", 0, kernel.irql());
    }
    return MachineRegistry::current();
}

// Generic rights become the key rights they stand for; MAXIMUM_ALLOWED is
// everything, as the machine's registry has no security descriptors.
ACCESS_MASK map_access(ACCESS_MASK desired) {
    // The generic bits are removed first, so the result holds only rights that lookup_key can
    // compare. For example, GENERIC_READ | DELETE becomes KEY_READ | DELETE, and a later
    // ZwDeleteKey finds its DELETE bit.
    ACCESS_MASK access =
        desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if ((desired & GENERIC_READ) != 0) {
        access |= KEY_READ;
    }
    if ((desired & GENERIC_WRITE) != 0) {
        access |= KEY_WRITE;
    }
    if ((desired & GENERIC_EXECUTE) != 0) {
        access |= KEY_EXECUTE;
    }
    if ((desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0) {
        access |= KEY_ALL_ACCESS;
    }
    return access;
}

// The key pointer is null exactly when the status is a failure, so callers test the pointer and
// return the status. The pointer is borrowed from the handle table entry and is good only while
// the handle stays open.
struct KeyRef {
    NTSTATUS status;
    KeyObject* key;
};

// Checks the handle, then its type, then its rights, and reports the first that fails. All bits of
// `needed` must have been granted at open time; with `needed` 0 any key handle passes.
KeyRef lookup_key(HANDLE handle, ACCESS_MASK needed) {
    const Kernel::HandleEntry* entry = Kernel::current().lookup_handle(handle);
    if (entry == nullptr) {
        return {STATUS_INVALID_HANDLE, nullptr};
    }
    // An entry may have no type name, and strcmp must not be given null. The cast below is valid
    // only for entries made by open_key_handle, which is what this test establishes.
    if (entry->type == nullptr || std::strcmp(entry->type, kKeyHandleType) != 0) {
        return {STATUS_OBJECT_TYPE_MISMATCH, nullptr};
    }
    auto* key = static_cast<KeyObject*>(entry->object);
    if ((key->access & needed) != needed) {
        return {STATUS_ACCESS_DENIED, nullptr};
    }
    return {STATUS_SUCCESS, key};
}

// The new KeyObject belongs to the entry. The caller must hand the handle out, since closing it is
// what frees the object.
HANDLE open_key_handle(KeyId id, ACCESS_MASK access) {
    Kernel::HandleEntry entry;
    entry.object = new KeyObject{id, access};
    entry.close = [](void* object) { delete static_cast<KeyObject*>(object); };
    entry.type = kKeyHandleType;
    return Kernel::current().open_handle(std::move(entry));
}

// The text of a counted string; nullopt when it is malformed.
std::optional<std::u16string_view> view(const UNICODE_STRING* string) {
    // A null string counts as an empty name rather than a malformed one. ZwCreateKey uses this for
    // a missing class, and the value calls for a missing value name.
    if (string == nullptr) {
        return std::u16string_view{};
    }
    // Length is in bytes and must cover whole 16-bit units: 8 bytes give a view of 4 units, while
    // 7 bytes are malformed. A null Buffer is accepted only with Length 0. The view refers to the
    // caller's buffer and needs no terminating null.
    if (string->Length % sizeof(WCHAR) != 0 || (string->Length > 0 && string->Buffer == nullptr)) {
        return std::nullopt;
    }
    return std::u16string_view(string->Buffer, string->Length / sizeof(WCHAR));
}

// Where a name in OBJECT_ATTRIBUTES leads: a base key and a path relative
// to it, or an NTSTATUS.
struct Target {
    NTSTATUS status = STATUS_SUCCESS;
    KeyId base;
    // Refers to the buffer of the caller's ObjectName, so it must be used before that string
    // changes or goes away.
    std::u16string_view path;
};

// Turns the two ways of naming a key into one form. With a RootDirectory the base is that handle's
// key and the name must be relative; without one the base is the store's root and the name must be
// absolute and begin with the Registry component.
Target resolve(const Store& store, const OBJECT_ATTRIBUTES* attributes) {
    if (attributes == nullptr) {
        return {STATUS_INVALID_PARAMETER, {}, {}};
    }
    const auto name = view(attributes->ObjectName);
    if (!name) {
        return {STATUS_OBJECT_NAME_INVALID, {}, {}};
    }
    if (attributes->RootDirectory != nullptr) {
        // No rights are asked of the root handle; it only has to be a key handle.
        const KeyRef root = lookup_key(attributes->RootDirectory, 0);
        if (root.key == nullptr) {
            return {root.status, {}, {}};
        }
        // An empty name passes here and gives an empty path below the root handle's key. Only a
        // leading backslash is refused, because the path is to be taken relative to that key.
        if (!name->empty() && name->front() == u'\\') {
            return {STATUS_OBJECT_PATH_SYNTAX_BAD, {}, {}};
        }
        return {STATUS_SUCCESS, root.key->id, *name};
    }
    if (name->empty()) {
        return {STATUS_OBJECT_NAME_INVALID, {}, {}};
    }
    if (name->front() != u'\\') {
        return {STATUS_OBJECT_PATH_SYNTAX_BAD, {}, {}};
    }
    // Below the object namespace's root only \Registry is a key; the root
    // itself is a directory.
    constexpr std::u16string_view kRegistry = u"Registry";
    std::u16string_view rest = name->substr(1);
    if (rest.empty()) {
        return {STATUS_OBJECT_TYPE_MISMATCH, {}, {}};
    }
    // find gives npos when there is no further backslash, and min turns that into the whole
    // length. For \Registry\Machine, rest is Registry\Machine and end is 8, so Registry is
    // compared; for \Registry alone, end is 8 again and covers all of rest.
    const std::size_t end = std::min(rest.find(u'\\'), rest.size());
    if (!names_equal(rest.substr(0, end), kRegistry)) {
        return {STATUS_OBJECT_NAME_NOT_FOUND, {}, {}};
    }
    // The path keeps its Registry component, because the store's root lies above that key:
    // \Registry\Machine is looked up as Registry\Machine from the root.
    return {STATUS_SUCCESS, store.root(), rest};
}

// deliver() calls this after its size check, so the cast keeps the whole value. Callers may pass
// null when they do not want the length.
void set_result_length(PULONG result_length, std::size_t size) {
    if (result_length != nullptr) {
        *result_length = static_cast<ULONG>(size);
    }
}

// An information record being built: the whole record in `bytes`, its fixed
// part the first `fixed` of them. A value record that does not fit is written
// as far as the buffer goes (the fixed part, then as much of the name and data
// as fits), as Windows does; a key record only gets its fixed part.
class Record {
  public:
    // Decides what deliver() copies when the buffer holds the fixed part but not the whole record.
    // The key records use the default, FixedPart; the value records ask for AsMuchAsFits.
    enum class Overflow { FixedPart, AsMuchAsFits };
    explicit Record(std::size_t fixed, Overflow overflow = Overflow::FixedPart)
        : fixed_(fixed), overflow_(overflow), bytes_(fixed, 0) {}

    // Writes into bytes that already exist, so offset plus the size of T must lie within the
    // record. T must match the field's width, or the neighbouring field is overwritten. It may be
    // called after append(), which is how offsets known only then are filled in.
    template <class T> void put(std::size_t offset, T value) {
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
    }
    // Appends at the next multiple of `alignment`; returns the offset.
    std::size_t append(const void* data, std::size_t size, std::size_t alignment = 1) {
        // Rounds the current size up to a multiple of the alignment, which must not be 0. A record
        // of 26 bytes with alignment 4 gives (26 + 3) / 4 * 4 = 28, so two zero bytes are added
        // and the data starts at 28. With alignment 1 the data follows directly.
        const std::size_t offset = (bytes_.size() + alignment - 1) / alignment * alignment;
        bytes_.resize(offset, 0);
        // Empty data adds no bytes, but any padding stays and the returned offset is then the end
        // of the record.
        if (size > 0) {
            const auto* first = static_cast<const std::uint8_t*>(data);
            bytes_.insert(bytes_.end(), first, first + size);
        }
        return offset;
    }
    std::size_t size() const { return bytes_.size(); }

    // The buffer rules every query shares.
    NTSTATUS deliver(PVOID buffer, ULONG length, PULONG result_length) const {
        // The result length is a ULONG, so a record too long for it is refused before any length
        // is reported.
        if (bytes_.size() > ULONG_MAX_SIZE) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Set before the buffer is examined, so the caller learns the full size even when the call
        // fails below. A sizing call with a null buffer and length 0 therefore gets the size and
        // STATUS_BUFFER_TOO_SMALL, as the null check comes only after the length check.
        set_result_length(result_length, bytes_.size());
        if (length < fixed_) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (buffer == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        // Suppose a value record has a 20-byte fixed part, 6 bytes of name and 4 bytes of data at
        // 28, 32 bytes in all. A 30-byte buffer receives the first 30, so it holds the name and
        // half of the data; a key record would copy only its fixed part. Either way the length
        // fields describe the full name and data, not what was copied.
        if (length < bytes_.size()) {
            std::memcpy(buffer, bytes_.data(),
                        overflow_ == Overflow::AsMuchAsFits ? length : fixed_);
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(buffer, bytes_.data(), bytes_.size());
        return STATUS_SUCCESS;
    }

  private:
    static constexpr std::size_t ULONG_MAX_SIZE = 0xFFFFFFFFu;
    std::size_t fixed_;
    Overflow overflow_;
    std::vector<std::uint8_t> bytes_;
};

// Registry lengths are in bytes while the store's text is in 16-bit units: a name of 8 units is
// reported as 16.
ULONG byte_length(std::u16string_view text) {
    return static_cast<ULONG>(text.size() * sizeof(WCHAR));
}

LARGE_INTEGER large(std::uint64_t value) {
    LARGE_INTEGER out;
    out.QuadPart = static_cast<LONGLONG>(value);
    return out;
}

// What a key record reports; `info` is needed for KeyFullInformation only.
struct KeyFacts {
    std::u16string name;
    std::u16string class_name;
    std::uint64_t last_write_time = 0;
    // Borrowed, so the KeyInfo must live until deliver_key returns.
    const KeyInfo* info = nullptr;
};

// Builds the record for one information class and lets Record::deliver apply the buffer rules. An
// empty class name is reported with ClassLength 0 and ClassOffset kNoClass. ZwQueryKey passes the
// facts of the key itself, ZwEnumerateKey those of a subkey.
NTSTATUS deliver_key(const KeyFacts& key, KEY_INFORMATION_CLASS information_class, PVOID buffer,
                     ULONG length, PULONG result_length) {
    switch (information_class) {
    case KeyBasicInformation: {
        Record record(offsetof(KEY_BASIC_INFORMATION, Name));
        record.put(offsetof(KEY_BASIC_INFORMATION, LastWriteTime), large(key.last_write_time));
        record.put(offsetof(KEY_BASIC_INFORMATION, TitleIndex), ULONG{0});
        record.put(offsetof(KEY_BASIC_INFORMATION, NameLength), byte_length(key.name));
        record.append(key.name.data(), byte_length(key.name));
        return record.deliver(buffer, length, result_length);
    }
    case KeyNodeInformation: {
        Record record(offsetof(KEY_NODE_INFORMATION, Name));
        record.put(offsetof(KEY_NODE_INFORMATION, LastWriteTime), large(key.last_write_time));
        record.put(offsetof(KEY_NODE_INFORMATION, TitleIndex), ULONG{0});
        record.put(offsetof(KEY_NODE_INFORMATION, NameLength), byte_length(key.name));
        record.put(offsetof(KEY_NODE_INFORMATION, ClassLength), byte_length(key.class_name));
        record.append(key.name.data(), byte_length(key.name));
        ULONG class_offset = kNoClass;
        if (!key.class_name.empty()) {
            // The class follows the name at a multiple of 4, so its offset is known only after
            // both are appended. If the fixed part takes 24 bytes and the name has 3 units, the
            // name ends at 30 and the class starts at 32.
            class_offset = static_cast<ULONG>(
                record.append(key.class_name.data(), byte_length(key.class_name), sizeof(ULONG)));
        }
        record.put(offsetof(KEY_NODE_INFORMATION, ClassOffset), class_offset);
        return record.deliver(buffer, length, result_length);
    }
    case KeyFullInformation: {
        // Must not be null here. ZwQueryKey always sets it, and ZwEnumerateKey sets it for this
        // class.
        const KeyInfo& info = *key.info;
        Record record(offsetof(KEY_FULL_INFORMATION, Class));
        record.put(offsetof(KEY_FULL_INFORMATION, LastWriteTime), large(key.last_write_time));
        record.put(offsetof(KEY_FULL_INFORMATION, TitleIndex), ULONG{0});
        record.put(offsetof(KEY_FULL_INFORMATION, ClassLength), byte_length(key.class_name));
        record.put(offsetof(KEY_FULL_INFORMATION, SubKeys), ULONG{info.subkeys});
        // The store keeps these maximums in 16-bit units and the record wants bytes, so a longest
        // subkey name of 10 units is reported as 20. The value data maximum below is in bytes
        // already.
        record.put(offsetof(KEY_FULL_INFORMATION, MaxNameLen),
                   ULONG{info.max_subkey_name_units * 2});
        record.put(offsetof(KEY_FULL_INFORMATION, MaxClassLen),
                   ULONG{info.max_subkey_class_units * 2});
        record.put(offsetof(KEY_FULL_INFORMATION, Values), ULONG{info.values});
        record.put(offsetof(KEY_FULL_INFORMATION, MaxValueNameLen),
                   ULONG{info.max_value_name_units * 2});
        record.put(offsetof(KEY_FULL_INFORMATION, MaxValueDataLen),
                   ULONG{info.max_value_data_bytes});
        ULONG class_offset = kNoClass;
        // This record carries no name, so a class that is present starts right at the end of the
        // fixed part.
        if (!key.class_name.empty()) {
            class_offset = static_cast<ULONG>(
                record.append(key.class_name.data(), byte_length(key.class_name)));
        }
        record.put(offsetof(KEY_FULL_INFORMATION, ClassOffset), class_offset);
        return record.deliver(buffer, length, result_length);
    }
    }
    return STATUS_INVALID_PARAMETER;
}

// Works like deliver_key, but its records hand over a partial name or data when the buffer is
// short. The basic class leaves the data out, the partial class leaves the name out, and the full
// class has both.
NTSTATUS deliver_value(const Value& value, KEY_VALUE_INFORMATION_CLASS information_class,
                       PVOID buffer, ULONG length, PULONG result_length) {
    const auto type = static_cast<ULONG>(value.type);
    // The cast could shorten only a size above 0xFFFFFFFF. The two records that report this length
    // also append all of the data, so deliver() refuses them in that case.
    const auto data_length = static_cast<ULONG>(value.data.size());
    switch (information_class) {
    case KeyValueBasicInformation: {
        Record record(offsetof(KEY_VALUE_BASIC_INFORMATION, Name), Record::Overflow::AsMuchAsFits);
        record.put(offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex), ULONG{0});
        record.put(offsetof(KEY_VALUE_BASIC_INFORMATION, Type), type);
        record.put(offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), byte_length(value.name));
        record.append(value.name.data(), byte_length(value.name));
        return record.deliver(buffer, length, result_length);
    }
    case KeyValueFullInformation: {
        Record record(offsetof(KEY_VALUE_FULL_INFORMATION, Name), Record::Overflow::AsMuchAsFits);
        record.put(offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex), ULONG{0});
        record.put(offsetof(KEY_VALUE_FULL_INFORMATION, Type), type);
        record.put(offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), data_length);
        record.put(offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), byte_length(value.name));
        record.append(value.name.data(), byte_length(value.name));
        // The data starts at a multiple of 4 after the name, so DataOffset has to be taken from
        // append(). It is set even when the value has no data.
        const std::size_t data_offset =
            record.append(value.data.data(), value.data.size(), sizeof(ULONG));
        record.put(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset),
                   static_cast<ULONG>(data_offset));
        return record.deliver(buffer, length, result_length);
    }
    case KeyValuePartialInformation: {
        Record record(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data),
                      Record::Overflow::AsMuchAsFits);
        record.put(offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), ULONG{0});
        record.put(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), type);
        record.put(offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), data_length);
        record.append(value.data.data(), value.data.size());
        return record.deliver(buffer, length, result_length);
    }
    }
    return STATUS_INVALID_PARAMETER;
}

// Lets the calls refuse an unknown class before they read the store, so a bad class is reported
// ahead of a missing entry. A class added to deliver_key must be added here too, or it is never
// reached.
bool valid_key_class(KEY_INFORMATION_CLASS information_class) {
    return information_class == KeyBasicInformation || information_class == KeyNodeInformation ||
           information_class == KeyFullInformation;
}

// The same check for deliver_value; the two lists of classes must agree.
bool valid_value_class(KEY_VALUE_INFORMATION_CLASS information_class) {
    return information_class == KeyValueBasicInformation ||
           information_class == KeyValueFullInformation ||
           information_class == KeyValuePartialInformation;
}

// The shared body of ZwCreateKey and ZwOpenKey: a null `create` means open only, and `disposition`
// is then left alone. The handle is written only on success. The desired access is recorded in the
// handle and never refused here; the later calls test it through lookup_key.
NTSTATUS open_or_create(const char* call, PHANDLE key_handle, ACCESS_MASK desired_access,
                        POBJECT_ATTRIBUTES attributes, const CreateOptions* create,
                        PULONG disposition) {
    Store& store = enter(call);
    if (key_handle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const Target target = resolve(store, attributes);
    if (target.status != STATUS_SUCCESS) {
        return target.status;
    }
    KeyId id;
    if (create != nullptr) {
        // From here on the key exists in the store, and the steps that follow only report it and
        // make the handle.
        auto created = store.create_key(target.base, target.path, *create);
        if (!created) {
            return to_ntstatus(created.status());
        }
        id = created->id;
        if (disposition != nullptr) {
            *disposition = created->disposition == Disposition::Created ? REG_CREATED_NEW_KEY
                                                                        : REG_OPENED_EXISTING_KEY;
        }
    } else {
        auto opened = store.open_key(target.base, target.path);
        if (!opened) {
            return to_ntstatus(opened.status());
        }
        id = *opened;
    }
    *key_handle = open_key_handle(id, map_access(desired_access));
    return STATUS_SUCCESS;
}

} // namespace

} // namespace orva::registry

using namespace orva::registry;

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                     POBJECT_ATTRIBUTES ObjectAttributes, ULONG /*TitleIndex*/,
                     PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    // open_or_create makes these checks again, but they have to come before the argument checks
    // below: a call at too high an IRQL must bug check even when its options are bad.
    enter("ZwCreateKey");
    // REG_OPTION_VOLATILE is the only option accepted; any other bit fails the call before a key
    // is made.
    if ((CreateOptions & ~REG_OPTION_VOLATILE) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto class_name = view(Class);
    if (!class_name) {
        return STATUS_INVALID_PARAMETER;
    }
    // The parameter named CreateOptions hides the type of that name, hence the full qualification.
    orva::registry::CreateOptions options;
    // Unlike the seeding code, which creates missing parents, a driver's call must name a key
    // whose parent is there.
    options.parents = Parents::MustExist;
    options.volatility =
        (CreateOptions & REG_OPTION_VOLATILE) != 0 ? Volatility::Volatile : Volatility::Persistent;
    options.class_name = *class_name;
    return open_or_create("ZwCreateKey", KeyHandle, DesiredAccess, ObjectAttributes, &options,
                          Disposition);
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes) {
    return open_or_create("ZwOpenKey", KeyHandle, DesiredAccess, ObjectAttributes, nullptr,
                          nullptr);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    Store& store = enter("ZwDeleteKey");
    // DELETE must have been asked for when the handle was opened. The call removes the key from
    // the store only; the handle and its KeyObject remain until the handle is closed.
    const KeyRef key = lookup_key(KeyHandle, DELETE);
    if (key.key == nullptr) {
        return key.status;
    }
    return to_ntstatus(store.delete_key(key.key->id));
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    // Every write is durable when it returns, so there is nothing to flush.
    Store& store = enter("ZwFlushKey");
    // Any key handle may flush, whatever its rights.
    const KeyRef key = lookup_key(KeyHandle, 0);
    if (key.key == nullptr) {
        return key.status;
    }
    // The call still reports on the key itself, so a failure from check_key reaches the caller
    // instead of success.
    return to_ntstatus(store.check_key(key.key->id));
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                    PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    Store& store = enter("ZwQueryKey");
    const KeyRef key = lookup_key(KeyHandle, KEY_QUERY_VALUE);
    if (key.key == nullptr) {
        return key.status;
    }
    if (!valid_key_class(KeyInformationClass)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto info = store.key_info(key.key->id);
    if (!info) {
        return to_ntstatus(info.status());
    }
    // The facts point into `info`, which lives until the record has been delivered.
    const KeyFacts facts{info->name, info->class_name, info->last_write_time, &*info};
    return deliver_key(facts, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    Store& store = enter("ZwEnumerateKey");
    const KeyRef key = lookup_key(KeyHandle, KEY_ENUMERATE_SUB_KEYS);
    if (key.key == nullptr) {
        return key.status;
    }
    if (!valid_key_class(KeyInformationClass)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The store's status ends an enumeration: Status::NoMoreEntries reaches the caller as
    // STATUS_NO_MORE_ENTRIES.
    auto entry = store.enum_subkey(key.key->id, Index);
    if (!entry) {
        return to_ntstatus(entry.status());
    }
    // Declared outside the branch because the facts below point into it. The entry already has the
    // name, class and write time that the basic and node records need; only the full record needs
    // the counts and maximums, so only it costs a second read.
    std::optional<KeyInfo> info;
    if (KeyInformationClass == KeyFullInformation) {
        auto subkey = store.key_info(entry->id);
        if (!subkey) {
            return to_ntstatus(subkey.status());
        }
        info = std::move(subkey).value();
    }
    const KeyFacts facts{entry->name, entry->class_name, entry->last_write_time,
                         info ? &*info : nullptr};
    return deliver_key(facts, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    Store& store = enter("ZwQueryValueKey");
    const KeyRef key = lookup_key(KeyHandle, KEY_QUERY_VALUE);
    if (key.key == nullptr) {
        return key.status;
    }
    if (!valid_value_class(KeyValueInformationClass)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A null or empty ValueName asks for the value with the empty name, which in a Windows
    // registry is the key's default value.
    const auto name = view(ValueName);
    if (!name) {
        return STATUS_INVALID_PARAMETER;
    }
    auto value = store.query_value(key.key->id, *name);
    if (!value) {
        return to_ntstatus(value.status());
    }
    return deliver_value(*value, KeyValueInformationClass, KeyValueInformation, Length,
                         ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    Store& store = enter("ZwEnumerateValueKey");
    // Listing values needs the same right as reading one, whereas listing subkeys needs
    // KEY_ENUMERATE_SUB_KEYS.
    const KeyRef key = lookup_key(KeyHandle, KEY_QUERY_VALUE);
    if (key.key == nullptr) {
        return key.status;
    }
    if (!valid_value_class(KeyValueInformationClass)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The entry comes back as a whole Value, data included, so the record is built just as for a
    // query by name.
    auto value = store.enum_value(key.key->id, Index);
    if (!value) {
        return to_ntstatus(value.status());
    }
    return deliver_value(*value, KeyValueInformationClass, KeyValueInformation, Length,
                         ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG /*TitleIndex*/,
                       ULONG Type, PVOID Data, ULONG DataSize) {
    Store& store = enter("ZwSetValueKey");
    const KeyRef key = lookup_key(KeyHandle, KEY_SET_VALUE);
    if (key.key == nullptr) {
        return key.status;
    }
    const auto name = view(ValueName);
    // Null Data is allowed only with DataSize 0, which stores an empty value; the span below then
    // has length 0.
    if (!name || (Data == nullptr && DataSize > 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(Data),
                                             Data == nullptr ? 0 : DataSize);
    // Type is passed on as the caller gave it, with no check here against the known value types.
    return to_ntstatus(store.set_value(key.key->id, *name, static_cast<ValueType>(Type), data));
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    Store& store = enter("ZwDeleteValueKey");
    // Removing a value needs the right to set values, not the DELETE right, which concerns the key
    // itself.
    const KeyRef key = lookup_key(KeyHandle, KEY_SET_VALUE);
    if (key.key == nullptr) {
        return key.status;
    }
    const auto name = view(ValueName);
    if (!name) {
        return STATUS_INVALID_PARAMETER;
    }
    return to_ntstatus(store.delete_value(key.key->id, *name));
}
