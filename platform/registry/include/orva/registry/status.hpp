#pragma once

// Outcomes of registry operations. Expected failures (a missing key, a
// deleted key, a bad name) are values of Status, never exceptions, so that
// the kernel layer can turn each into its NTSTATUS and the bridge into its
// Win32 error code.

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace orva::registry {

// X(name, description)
#define ORVA_REGISTRY_STATUSES(X)                                                                  \
    X(Ok, "success")                                                                               \
    X(NotFound, "key or value not found")                                                          \
    X(PathNotFound, "a parent of the key does not exist")                                          \
    X(KeyDeleted, "the key has been deleted")                                                      \
    X(HasSubkeys, "the key has subkeys and cannot be deleted")                                     \
    X(AccessDenied, "the key cannot be deleted")                                                   \
    X(ChildMustBeVolatile, "a volatile key cannot have a persistent subkey")                       \
    X(InvalidName, "invalid key or value name")                                                    \
    X(InvalidParameter, "invalid parameter")                                                       \
    X(NoMoreEntries, "no entry at that index")                                                     \
    X(TypeMismatch, "the value has another type")                                                  \
    X(BadData, "the value's data does not have the form of its type")                              \
    X(ReadOnly, "the store is open read-only")                                                     \
    X(InUse, "the registry database is held by another store")                                     \
    X(NotRegistryDatabase, "the file is not a registry database")                                  \
    X(NewerSchema, "the registry database was written by a newer version")                         \
    X(Corrupt, "the registry database is corrupt")                                                 \
    X(IoError, "the registry database could not be read or written")

enum class [[nodiscard]] Status : std::uint8_t{
#define ORVA_REGISTRY_STATUS_ENUM(name, text) name,
    ORVA_REGISTRY_STATUSES(ORVA_REGISTRY_STATUS_ENUM)
#undef ORVA_REGISTRY_STATUS_ENUM
};

// "NotFound" and the like: stable names for logs and test output.
std::string_view to_string(Status status);
// A sentence for people: "key or value not found".
std::string_view describe(Status status);

namespace detail {
[[noreturn]] void result_misuse(const char* what, Status status);
} // namespace detail

// A value or the reason there is none. E is Status for every store
// operation; opening a store also carries a message (OpenError).
template <class T, class E = Status> class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {
        if (status() == Status::Ok) {
            detail::result_misuse("a failed result was made from Status::Ok", Status::Ok);
        }
    }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    Status status() const {
        if (ok()) {
            return Status::Ok;
        }
        if constexpr (std::is_same_v<E, Status>) {
            return std::get<1>(v_);
        } else {
            return std::get<1>(v_).status;
        }
    }

    const E& error() const {
        if (ok()) {
            detail::result_misuse("error() of a successful result", Status::Ok);
        }
        return std::get<1>(v_);
    }

    T& value() & { return checked(*this); }
    const T& value() const& { return checked(*this); }
    T&& value() && { return std::move(checked(*this)); }

    T& operator*() & { return checked(*this); }
    const T& operator*() const& { return checked(*this); }
    T* operator->() { return &checked(*this); }
    const T* operator->() const { return &checked(*this); }

  private:
    template <class Self> static auto& checked(Self& self) {
        if (!self.ok()) {
            detail::result_misuse("value() of a failed result", self.status());
        }
        return std::get<0>(self.v_);
    }

    std::variant<T, E> v_;
};

} // namespace orva::registry
