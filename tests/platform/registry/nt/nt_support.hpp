#pragma once

// A kernel and a machine registry for the Zw tests, and helpers that build
// the counted strings and object attributes a driver would pass.

#include "ntregistry.h"

#include <orva/registry/machine_registry.hpp>

#include "orva/kernel/kernel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orva::registry::test {

// Owns the text of the UNICODE_STRING it hands out.
class Name {
  public:
    Name(std::u16string text) : text_(std::move(text)) {
        string_.Length = static_cast<USHORT>(text_.size() * sizeof(WCHAR));
        string_.MaximumLength = string_.Length;
        string_.Buffer = text_.data();
    }
    Name(const char16_t* text) : Name(std::u16string(text)) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    PUNICODE_STRING get() { return &string_; }

  private:
    std::u16string text_;
    UNICODE_STRING string_{};
};

inline OBJECT_ATTRIBUTES attributes(Name& name, HANDLE root = nullptr) {
    OBJECT_ATTRIBUTES out;
    InitializeObjectAttributes(&out, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                               nullptr);
    return out;
}

// A buffer aligned for every record, filled with a marker byte so that the
// tests see which bytes a call wrote.
class Buffer {
  public:
    static constexpr std::uint8_t kUntouched = 0xCC;
    explicit Buffer(std::size_t size) : words_(size / 8 + 1, 0xCCCCCCCCCCCCCCCCull), size_(size) {}
    PVOID data() { return words_.data(); }
    ULONG size() const { return static_cast<ULONG>(size_); }
    const std::uint8_t* bytes() const {
        return reinterpret_cast<const std::uint8_t*>(words_.data());
    }
    template <class T> const T& as() const { return *reinterpret_cast<const T*>(words_.data()); }
    std::u16string text(std::size_t offset, std::size_t byte_length) const {
        std::u16string out(byte_length / 2, u'\0');
        std::memcpy(out.data(), bytes() + offset, byte_length);
        return out;
    }
    bool untouched_from(std::size_t offset) const {
        for (std::size_t i = offset; i < size_; ++i) {
            if (bytes()[i] != kUntouched) {
                return false;
            }
        }
        return true;
    }

  private:
    std::vector<std::uint64_t> words_;
    std::size_t size_;
};

class KernelWithRegistry : public ::testing::Test {
  protected:
    KernelWithRegistry()
        : registry_(std::make_unique<MachineRegistry>(std::move(Store::open_in_memory()).value())) {
    }

    Store& store() { return registry_->store(); }

    // Creates (or opens) a key with every right; fails the test on error.
    HANDLE create(const char16_t* path, HANDLE root = nullptr, ULONG options = 0) {
        Name name(path);
        OBJECT_ATTRIBUTES oa = attributes(name, root);
        HANDLE handle = nullptr;
        const NTSTATUS status =
            ZwCreateKey(&handle, KEY_ALL_ACCESS, &oa, 0, nullptr, options, nullptr);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return handle;
    }

    NTSTATUS open(const char16_t* path, HANDLE* handle, HANDLE root = nullptr,
                  ACCESS_MASK access = KEY_ALL_ACCESS) {
        Name name(path);
        OBJECT_ATTRIBUTES oa = attributes(name, root);
        return ZwOpenKey(handle, access, &oa);
    }

    NTSTATUS set(HANDLE key, const char16_t* value, ULONG type, std::vector<std::uint8_t> data) {
        Name name(value);
        return ZwSetValueKey(key, name.get(), 0, type, data.empty() ? nullptr : data.data(),
                             static_cast<ULONG>(data.size()));
    }

    orva::kernel::Kernel kernel_;
    std::unique_ptr<MachineRegistry> registry_;
};

} // namespace orva::registry::test
