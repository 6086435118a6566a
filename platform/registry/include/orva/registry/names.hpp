#pragma once

// Key and value names, and key paths.
//
// Names compare without regard to case, the way the NT registry compares
// them: both sides are upcased one UTF-16 code unit at a time and the units
// compared as numbers. upcase() folds
//   - ASCII a-z;
//   - Latin-1 U+00E0-U+00FE except U+00F7 (division sign), and U+00FF to
//     U+0178; U+00DF (sharp s) and U+00B5 (micro sign) stay as they are;
//   - Latin Extended-A U+0100-U+017E pairwise, except U+0130/U+0131
//     (dotted and dotless i), U+0138 and U+0149, which have no one-unit
//     capital;
//   - Greek U+03B1-U+03CB except U+03C2 (final sigma) to U+0391-U+03AB;
//   - Cyrillic U+0430-U+044F to U+0410-U+042F and U+0450-U+045F to
//     U+0400-U+040F.
// Every other unit, surrogates included, is its own capital. A name keeps
// the case it was created with; only comparisons fold.
//
// A key path is a sequence of key names separated by '\'. An absolute path
// starts with '\' ("\Registry\Machine\System"); "\" alone is the root of
// the store. A path relative to an open key has no leading '\'; the empty
// relative path names the key itself.

#include <orva/registry/status.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orva::registry {

// Limits of Windows, in UTF-16 code units.
inline constexpr std::size_t max_key_name_units = 255;
inline constexpr std::size_t max_value_name_units = 16383;
// A class name travels in a UNICODE_STRING, whose length is 16 bits of bytes.
inline constexpr std::size_t max_class_name_units = 32767;

char16_t upcase(char16_t unit);
std::u16string upcase(std::u16string_view name);
// Negative, zero or positive, in the order in which NT enumerates subkeys.
int compare_names(std::u16string_view a, std::u16string_view b);
bool names_equal(std::u16string_view a, std::u16string_view b);

// A key name is 1 to 255 units and holds no '\'. A value name is 0 to 16383
// units of anything; the empty name is the key's default value.
Status check_key_name(std::u16string_view name);
Status check_value_name(std::u16string_view name);

enum class PathKind { Absolute, Relative };

// The components of a path, viewing into `path`. InvalidName for a missing
// or extra leading '\', an empty component ("A\\B", a trailing '\') or a
// component that is not a valid key name.
Result<std::vector<std::u16string_view>> split_path(std::u16string_view path, PathKind kind);

// Maps the Win32 spelling of a key to its path in the store:
//   HKEY_LOCAL_MACHINE, HKLM   -> \Registry\Machine
//   HKEY_USERS, HKU            -> \Registry\User
//   HKEY_CURRENT_USER, HKCU    -> \Registry\User\<current_user>
//   HKEY_CLASSES_ROOT, HKCR    -> \Registry\Machine\Software\Classes
//   HKEY_CURRENT_CONFIG, HKCC  -> \Registry\Machine\System\CurrentControlSet\Hardware
//   Profiles\Current
// followed by the rest of the path ("HKLM\Software\Orva"). The root name is
// matched without regard to case. A path that already starts with '\' is
// returned unchanged. Windows 98 keeps the current user's settings under
// HKEY_USERS\.DEFAULT when no user profiles are enabled, hence the default.
// InvalidName for an unknown root or an invalid current_user.
Result<std::u16string> map_win32_path(std::u16string_view path,
                                      std::u16string_view current_user = u".DEFAULT");

} // namespace orva::registry
