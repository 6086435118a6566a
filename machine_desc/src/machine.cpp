/*
 * Answers the small questions asked of a parsed machine description: the printable name of an enum
 * value, the device behind an id, and the full key of a registry seed.
 */
#include "orva/machine_desc/machine.h"

#include <algorithm>

namespace orva::machine_desc {

const char* bus_name(Bus bus) {
    switch (bus) {
    case Bus::Root:
        return "root";
    case Bus::Isa:
        return "isa";
    case Bus::Pci:
        return "pci";
    case Bus::Usb:
        return "usb";
    case Bus::Serial:
        return "serial";
    }
    return "unknown";
}

// The size check must come first, because std::equal reads as many characters from b as a has.
// Only A to Z are folded, so the bytes of non-ASCII UTF-8 characters must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

const Device* Machine::find_device(std::string_view id) const {
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const Device& device) {
        return equal_ignoring_ascii_case(device.id, id);
    });
    // The pointer refers into devices, so changing that vector can invalidate it; with duplicate
    // ids the first in order wins.
    return found == devices.end() ? nullptr : &*found;
}

const char* registry_value_type_name(RegistryValueType type) {
    switch (type) {
    case RegistryValueType::Sz:
        return "REG_SZ";
    case RegistryValueType::ExpandSz:
        return "REG_EXPAND_SZ";
    case RegistryValueType::Binary:
        return "REG_BINARY";
    case RegistryValueType::Dword:
        return "REG_DWORD";
    case RegistryValueType::MultiSz:
        return "REG_MULTI_SZ";
    }
    return "REG_NONE";
}

std::string RegistrySeed::full_key() const {
    // The prefix brings the separating backslash, so path is stored without a leading one.
    return (root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\") +
           path;
}

} // namespace orva::machine_desc
