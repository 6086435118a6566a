/*
 * Holds the naming rules of the registry: folding case, comparing names, checking lengths,
 * splitting paths and turning Win32 root names into native paths. The single-unit upcase is the
 * base of both compare_names and the whole-string overload, so a change there shifts equality and
 * order together. split_path applies check_key_name to the components it yields, while
 * map_win32_path rewrites the first component and leaves the rest of the path unchecked.
 */
#include <orva/registry/names.hpp>

#include <algorithm>
#include <array>

namespace orva::registry {

// Maps one unit to one unit, so folding never changes a name's length. Units outside the ranges
// below come back unchanged.
char16_t upcase(char16_t unit) {
    const auto u = static_cast<std::uint32_t>(unit);
    if (u < 0x80) {
        return (u >= 'a' && u <= 'z') ? static_cast<char16_t>(u - 0x20) : unit;
    }
    // U+00E0-U+00FE sit 0x20 above their capitals, except U+00F7, the division sign, which has no
    // case.
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7) {
        return static_cast<char16_t>(u - 0x20);
    }
    // The capital of U+00FF lies outside Latin-1, so the 0x20 offset does not apply.
    if (u == 0xFF) {
        return u'\u0178';
    }
    if (u >= 0x100 && u <= 0x17E) {
        // These do not follow the parity rule below, which would turn U+0131 into U+0130, U+0138
        // into U+0137 and U+0178 into U+0177.
        if (u == 0x130 || u == 0x131 || u == 0x138 || u == 0x149 || u == 0x178) {
            return unit;
        }
        // Capitals sit on even units in U+0100-U+0137 and U+014A-U+0177, on
        // odd units in U+0139-U+0148 and U+0179-U+017E.
        const bool even_capitals = u <= 0x137 || (u >= 0x14A && u <= 0x177);
        // A small letter directly follows its capital: U+0101 is odd in an even-capital range and
        // gives U+0100; U+013A is even in an odd-capital range and gives U+0139.
        const bool is_small = even_capitals ? (u % 2 == 1) : (u % 2 == 0);
        return is_small ? static_cast<char16_t>(u - 1) : unit;
    }
    // U+03C2, the final sigma, is left alone because the offset would land on the unassigned
    // U+03A2.
    if (u >= 0x3B1 && u <= 0x3CB && u != 0x3C2) {
        return static_cast<char16_t>(u - 0x20);
    }
    if (u >= 0x430 && u <= 0x44F) {
        return static_cast<char16_t>(u - 0x20);
    }
    if (u >= 0x450 && u <= 0x45F) {
        return static_cast<char16_t>(u - 0x50);
    }
    return unit;
}

std::u16string upcase(std::u16string_view name) {
    std::u16string out(name);
    for (auto& unit : out) {
        unit = upcase(unit);
    }
    return out;
}

// Orders by upcased code units, not by locale; when one name is a prefix of the other, the shorter
// comes first.
int compare_names(std::u16string_view a, std::u16string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const char16_t ua = upcase(a[i]);
        const char16_t ub = upcase(b[i]);
        if (ua != ub) {
            return ua < ub ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

bool names_equal(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && compare_names(a, b) == 0;
}

// Control characters and even NUL are accepted here; the separator is refused because a name
// holding it could not be told from a path.
Status check_key_name(std::u16string_view name) {
    if (name.empty() || name.size() > max_key_name_units ||
        name.find(u'\\') != std::u16string_view::npos) {
        return Status::InvalidName;
    }
    return Status::Ok;
}

// Unlike key names, value names may be empty or contain a backslash.
Status check_value_name(std::u16string_view name) {
    return name.size() > max_value_name_units ? Status::InvalidName : Status::Ok;
}

Result<std::vector<std::u16string_view>> split_path(std::u16string_view path, PathKind kind) {
    std::vector<std::u16string_view> components;
    if (kind == PathKind::Absolute) {
        if (path.empty() || path.front() != u'\\') {
            return Status::InvalidName;
        }
        path.remove_prefix(1);
        if (path.empty()) {
            return components;
        }
    } else if (path.empty()) {
        return components;
    }
    while (true) {
        const auto end = path.find(u'\\');
        const auto component = path.substr(0, end);
        if (check_key_name(component) != Status::Ok) {
            return Status::InvalidName;
        }
        components.push_back(component);
        if (end == std::u16string_view::npos) {
            break;
        }
        path.remove_prefix(end + 1);
    }
    return components;
}

namespace {

enum class Root { Machine, Users, CurrentUser, ClassesRoot, CurrentConfig };

struct RootName {
    std::u16string_view name;
    Root root;
};

constexpr std::array root_names{
    RootName{u"HKEY_LOCAL_MACHINE", Root::Machine},
    RootName{u"HKLM", Root::Machine},
    RootName{u"HKEY_USERS", Root::Users},
    RootName{u"HKU", Root::Users},
    RootName{u"HKEY_CURRENT_USER", Root::CurrentUser},
    RootName{u"HKCU", Root::CurrentUser},
    RootName{u"HKEY_CLASSES_ROOT", Root::ClassesRoot},
    RootName{u"HKCR", Root::ClassesRoot},
    RootName{u"HKEY_CURRENT_CONFIG", Root::CurrentConfig},
    RootName{u"HKCC", Root::CurrentConfig},
};

} // namespace

Result<std::u16string> map_win32_path(std::u16string_view path, std::u16string_view current_user) {
    // A leading backslash marks a native path, which is returned as it stands.
    if (!path.empty() && path.front() == u'\\') {
        return std::u16string(path);
    }
    const auto end = path.find(u'\\');
    const auto first = path.substr(0, end);
    // The rest keeps its leading separator and can be appended directly: HKLM\Software becomes
    // \Registry\Machine plus \Software.
    const auto rest = end == std::u16string_view::npos ? std::u16string_view{} : path.substr(end);
    for (const auto& entry : root_names) {
        if (!names_equal(first, entry.name)) {
            continue;
        }
        std::u16string mapped;
        switch (entry.root) {
        case Root::Machine:
            mapped = u"\\Registry\\Machine";
            break;
        case Root::Users:
            mapped = u"\\Registry\\User";
            break;
        case Root::CurrentUser:
            // The user's name becomes a single path component, so an empty one or one with a
            // separator is refused.
            if (check_key_name(current_user) != Status::Ok) {
                return Status::InvalidName;
            }
            mapped = u"\\Registry\\User\\";
            mapped += current_user;
            break;
        case Root::ClassesRoot:
            mapped = u"\\Registry\\Machine\\Software\\Classes";
            break;
        case Root::CurrentConfig:
            mapped = u"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current";
            break;
        }
        mapped += rest;
        return mapped;
    }
    return Status::InvalidName;
}

} // namespace orva::registry
