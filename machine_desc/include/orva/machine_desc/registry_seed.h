// Registry values that a machine file puts into the machine's registry
// before it boots. Each value is kept as Windows stores it: its type and
// the exact data bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orva::machine_desc {

// The numbers are the REG_* constants of the Windows registry.
enum class RegistryValueType : std::uint32_t {
    Sz = 1,       // REG_SZ
    ExpandSz = 2, // REG_EXPAND_SZ
    Binary = 3,   // REG_BINARY
    Dword = 4,    // REG_DWORD
    MultiSz = 7,  // REG_MULTI_SZ
};

const char* registry_value_type_name(RegistryValueType type);

enum class RegistryRoot {
    LocalMachine, // written HKLM or HKEY_LOCAL_MACHINE
    CurrentUser,  // written HKCU or HKEY_CURRENT_USER
};

struct RegistryValue {
    std::string name; // UTF-8; "" is the key's default value
    RegistryValueType type = RegistryValueType::Sz;
    // REG_SZ and REG_EXPAND_SZ: UTF-16LE with the terminating NUL.
    // REG_MULTI_SZ: each string UTF-16LE and NUL-terminated, then one more NUL.
    // REG_DWORD: 4 bytes, little-endian. REG_BINARY: the bytes as given.
    std::vector<std::uint8_t> data;
};

struct RegistrySeed {
    RegistryRoot root = RegistryRoot::LocalMachine;
    // The key below the root, as written in the file without the root
    // prefix, e.g. "System\CurrentControlSet\Services\ISDNORVA".
    std::string path;
    // In file order.
    std::vector<RegistryValue> values;
    // Where the seed is in the machine file, e.g. "/registry/0".
    std::string pointer;

    // "HKEY_LOCAL_MACHINE\..." or "HKEY_CURRENT_USER\...".
    std::string full_key() const;
};

} // namespace orva::machine_desc
