/* Registry access routines. Paths are built in fixed buffers of
   REG_PATH_CHARS wide characters; a path that does not fit is refused rather
   than cut, so that no routine ever opens a key it was not asked for. */
#include "regutil.h"

#include "capi_path.h"
#include "cardtype.h"
#include "orva/registry_names.h"

namespace isdnorva {

// The two Windows families keep the same data under different roots; ClassRoot and EnumRoot choose
// between them by bOS98, while the CheckOtherChildren routines name the root of their own family
// directly.
const WCHAR* const CLASS_ROOT_98 =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class";
const WCHAR* const CLASS_ROOT_NT =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class";
const WCHAR* const ENUM_ROOT_98 = u"\\Registry\\Machine\\Enum";
const WCHAR* const ENUM_ROOT_NT = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum";
const WCHAR* const CLASS_NAME_98 = u"ISDNOrva";
const WCHAR* const CLASS_GUID_NT = u"{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";

namespace {

// The first is a count of characters, the others are bytes. Both value buffers also hold the 12
// bytes that precede the data in KEY_VALUE_PARTIAL_INFORMATION, so VALUE_BUFFER carries at most
// 1012 bytes of data and SEARCH_BUFFER 244.
enum { REG_PATH_CHARS = 512, VALUE_BUFFER = 1024, SEARCH_BUFFER = 256, KEY_INFO_BUFFER = 600 };

const ULONG kTag = 0x206D6457; /* 'Wdm ' */

// Joins two or three parts with backslashes. The sum leaves out the final zero and is refused from
// REG_PATH_CHARS on, so 511 characters still fit and 512 do not. The copies below therefore never
// cut, and on FALSE the target is untouched.
BOOLEAN join(WCHAR* to, const WCHAR* a, const WCHAR* b, const WCHAR* c = nullptr) {
    if (wcs_length(a) + 1 + wcs_length(b) + (c ? 1 + wcs_length(c) : 0) >= REG_PATH_CHARS) {
        return FALSE;
    }
    wcs_copy(to, REG_PATH_CHARS, a);
    wcs_append(to, REG_PATH_CHARS, u"\\");
    wcs_append(to, REG_PATH_CHARS, b);
    if (c != nullptr) {
        wcs_append(to, REG_PATH_CHARS, u"\\");
        wcs_append(to, REG_PATH_CHARS, c);
    }
    return TRUE;
}

WCHAR upcase(WCHAR c) {
    return RtlUpcaseUnicodeChar(c);
}

} // namespace

u32 wcs_length(const WCHAR* text) {
    u32 n = 0;
    while (text != nullptr && text[n] != 0) {
        ++n;
    }
    return n;
}

// Cuts to size - 1 characters and terminates whenever size is not 0. A null source gives an empty
// text, and size counts characters, not bytes.
void wcs_copy(WCHAR* to, u32 size, const WCHAR* from) {
    if (size == 0) {
        return;
    }
    u32 i = 0;
    for (; from != nullptr && from[i] != 0 && i + 1 < size; ++i) {
        to[i] = from[i];
    }
    to[i] = 0;
}

void wcs_append(WCHAR* to, u32 size, const WCHAR* from) {
    const u32 at = wcs_length(to);
    // The target must already be terminated. What does not fit in the rest of the buffer is cut by
    // wcs_copy, so a full buffer stays as it is.
    if (at < size) {
        wcs_copy(to + at, size - at, from);
    }
}

// Neither text may be null. The order is that of the upper-case codes, and a text that is the
// start of the other sorts before it because its zero is the smaller code.
int wcs_compare_nocase(const WCHAR* a, const WCHAR* b) {
    for (u32 i = 0;; ++i) {
        const WCHAR x = upcase(a[i]);
        const WCHAR y = upcase(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
        if (x == 0) {
            return 0;
        }
    }
}

void wcs_from_ansi(WCHAR* to, u32 size, const char* from) {
    if (size == 0) {
        return;
    }
    u32 i = 0;
    for (; from[i] != 0 && i + 1 < size; ++i) {
        // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE4
        // becomes 0x00E4, not 0xFFE4.
        to[i] = static_cast<unsigned char>(from[i]);
    }
    to[i] = 0;
}

void wcs_to_ansi(char* to, u32 size, const WCHAR* from) {
    if (size == 0) {
        return;
    }
    u32 i = 0;
    for (; from[i] != 0 && i + 1 < size; ++i) {
        // The reverse of wcs_from_ansi: codes below 0x100 keep their low byte, and larger ones
        // have no single-byte form here and turn into a question mark.
        to[i] = from[i] < 0x100 ? static_cast<char>(from[i]) : '?';
    }
    to[i] = 0;
}

const WCHAR* ClassRoot() {
    return bOS98 ? CLASS_ROOT_98 : CLASS_ROOT_NT;
}
const WCHAR* EnumRoot() {
    return bOS98 ? ENUM_ROOT_98 : ENUM_ROOT_NT;
}

// Takes a full registry path and opens an existing key only; nothing is created. On success the
// caller owns the handle and closes it with ZwClose.
NTSTATUS OpenKey(const WCHAR* path, ACCESS_MASK access, HANDLE* key) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle belongs to the system and not to the current process, so it stays valid in
    // whatever process context the caller runs and user mode cannot use it.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    return ZwOpenKey(key, access, &attributes);
}

// On entry *length is the size of the whole buffer, which must hold the information header as well
// as the data; on success it is the number of data bytes, now at the start of the buffer. On
// failure *length keeps its old value, so callers have to look at the status first. The type takes
// no part in the read, and a caller that needs a certain size checks the length itself.
NTSTATUS ReadValue(HANDLE key, const WCHAR* name, KEY_VALUE_INFORMATION_CLASS info_class, u32 type,
                   void* buffer, u32* length) {
    (void)type;
    // The query below is a partial one whatever class is passed, so the two classes with another
    // layout are turned down.
    if (info_class == KeyValueBasicInformation || info_class == KeyValueFullInformation) {
        return STATUS_NOT_SUPPORTED;
    }
    const u32 size = *length;
    RtlZeroMemory(buffer, size);
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    ULONG needed = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer, size, &needed);
    // A value too large for the buffer also ends here, because STATUS_BUFFER_OVERFLOW is a warning
    // and not a success. Clearing the buffer keeps callers from taking a header or half a value
    // for data.
    if (!NT_SUCCESS(status)) {
        RtlZeroMemory(buffer, size);
        return status;
    }
    auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    // Read before the move below, which overwrites the header with the data.
    const u32 data_length = info->DataLength;
    const u32 data_offset = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    // The first test keeps size - data_offset from wrapping below zero when the buffer is smaller
    // than the header.
    if (size < data_offset || data_length > size - data_offset) {
        RtlZeroMemory(buffer, size);
        return STATUS_BUFFER_OVERFLOW;
    }
    // Source and target overlap in the same buffer, so this must be a move and not a copy.
    RtlMoveMemory(buffer, static_cast<u8*>(buffer) + data_offset, data_length);
    // Since the data was at most size - 12 bytes, at least 12 zero bytes follow it. A text stored
    // without its zero is thus terminated: 6 data bytes in a 256-byte buffer leave bytes 6 to 255
    // zero.
    RtlZeroMemory(static_cast<u8*>(buffer) + data_length, size - data_length);
    *length = data_length;
    return status;
}

namespace {

/* Each level of the search keeps a few kilobytes of buffers on the stack,
   and the registry's depth is outside input: the search goes no deeper. */
enum { SEARCH_DEPTH_MAX = 12 };

BOOLEAN SearchValueKey(const WCHAR* path, const WCHAR* name, u32 type, const void* expected,
                       u32 expected_length, WCHAR* relative, u32 relative_chars, HANDLE* key,
                       u32* depth, u32 level);

} // namespace

// Finds the first key at or below path that holds the expected value. On TRUE the open handle goes
// to *key, or is closed when key is null, and relative is the path below the start, empty when the
// start itself matches. *depth is only counted up, once for each level descended, so the caller
// sets it to 0 before.
BOOLEAN OpenValueKey(const WCHAR* path, const WCHAR* name, u32 type, const void* expected,
                     u32 expected_length, WCHAR* relative, u32 relative_chars, HANDLE* key,
                     u32* depth) {
    return SearchValueKey(path, name, type, expected, expected_length, relative, relative_chars,
                          key, depth, 0);
}

namespace {

// One level of the search: tests the key itself, then calls itself for each subkey until one
// succeeds. The same key and depth pointers go through all levels, so the matching level delivers
// the handle and the levels above only add their part of the path.
BOOLEAN SearchValueKey(const WCHAR* path, const WCHAR* name, u32 type, const void* expected,
                       u32 expected_length, WCHAR* relative, u32 relative_chars, HANDLE* key,
                       u32* depth, u32 level) {
    if (relative != nullptr && relative_chars > 0) {
        relative[0] = 0;
    }
    if (key != nullptr) {
        *key = nullptr;
    }
    // Without a name or an expected value this is a plain open of path, and an empty expected text
    // counts as none. Callers that must have a real match check for an empty text or an empty
    // relative path.
    const BOOLEAN search = name != nullptr && name[0] != 0 && expected != nullptr &&
                           expected_length > 0 &&
                           !(type == REG_SZ && static_cast<const WCHAR*>(expected)[0] == 0);
    if (search && type != REG_SZ && type != REG_BINARY && type != REG_DWORD) {
        return FALSE;
    }
    HANDLE here = nullptr;
    // Write access is tried first because callers set values through the handle they get. Where it
    // is denied a read-only handle still lets the search go on.
    if (!NT_SUCCESS(
            OpenKey(path, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS, &here)) &&
        !NT_SUCCESS(OpenKey(path, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &here))) {
        return FALSE;
    }
    // Ends a successful search at this level: the handle passes to the caller, or is closed when
    // only the path or the mere existence was wanted.
    auto hand_back = [&]() {
        if (key != nullptr) {
            *key = here;
        } else {
            ZwClose(here);
        }
        return TRUE;
    };
    if (!search) {
        return hand_back();
    }
    // ReadValue uses the buffer as an information structure first, hence the alignment. A value
    // with more than 244 bytes of data fails to read and so does not match.
    alignas(8) u8 value[SEARCH_BUFFER];
    u32 length = sizeof value;
    if (NT_SUCCESS(ReadValue(here, name, KeyValuePartialInformation, type, value, &length))) {
        BOOLEAN match = FALSE;
        if (type == REG_SZ) {
            /* The buffer is zero-filled behind the data, so the text ends. */
            value[sizeof value - 1] = 0;
            value[sizeof value - 2] = 0;
            match = wcs_compare_nocase(reinterpret_cast<const WCHAR*>(value),
                                       static_cast<const WCHAR*>(expected)) == 0;
        } else {
            /* A value only matches in full: a shorter one that agrees with
               the start of the expected bytes is another value. */
            match =
                length == expected_length && RtlCompareMemory(value, expected, length) == length;
        }
        if (match) {
            return hand_back();
        }
    }
    /* Depth first through the subkeys in enumeration order. */
    u8 info_buffer[KEY_INFO_BUFFER];
    // Every failure ends the enumeration, not just the end of the list. Key names have at most 255
    // characters, which is 510 bytes behind a 16-byte header, so KEY_INFO_BUFFER holds any of
    // them.
    for (ULONG index = 0;; ++index) {
        ULONG needed = 0;
        const NTSTATUS status = ZwEnumerateKey(here, index, KeyBasicInformation, info_buffer,
                                               sizeof info_buffer, &needed);
        if (status == STATUS_NO_MORE_ENTRIES || !NT_SUCCESS(status)) {
            break;
        }
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(info_buffer);
        WCHAR subkey[REG_PATH_CHARS];
        // NameLength is in bytes and the name has no terminating zero, which is why the length is
        // halved here and the zero added below.
        const u32 chars = info->NameLength / 2;
        if (chars + 1 > REG_PATH_CHARS) {
            continue;
        }
        RtlCopyMemory(subkey, info->Name, info->NameLength);
        subkey[chars] = 0;
        WCHAR below[REG_PATH_CHARS];
        // A subkey whose full path is too long is skipped with all that lies under it; its
        // siblings are still searched.
        if (!join(below, path, subkey)) {
            continue;
        }
        WCHAR found[REG_PATH_CHARS];
        // The starting key is level 0, so the deepest key examined is 11 levels below it.
        if (level + 1 < SEARCH_DEPTH_MAX &&
            SearchValueKey(below, name, type, expected, expected_length, found, REG_PATH_CHARS, key,
                           depth, level + 1)) {
            // The path grows from the inside out as the calls return. For a match at A\B\C the
            // innermost call gives an empty text, the next ones C and then B\C, and the outermost
            // A\B\C, with *depth raised by 3.
            if (relative != nullptr) {
                wcs_copy(relative, relative_chars, subkey);
                if (found[0] != 0) {
                    wcs_append(relative, relative_chars, u"\\");
                    wcs_append(relative, relative_chars, found);
                }
            }
            if (depth != nullptr) {
                ++*depth;
            }
            // Only this level's own handle is closed; that of the matching key has already been
            // handed over in *key.
            ZwClose(here);
            return TRUE;
        }
    }
    ZwClose(here);
    return FALSE;
}

// Opens the Properties subkey of a driver's class key, where ReadRegistry and UpdateRegistry keep
// their values. The key has to exist already.
NTSTATUS OpenSettings(const WCHAR* driver_key, ACCESS_MASK access, HANDLE* key) {
    WCHAR path[REG_PATH_CHARS];
    if (!join(path, ClassRoot(), driver_key, u"Properties")) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    return OpenKey(path, access, key);
}

} // namespace

// Text is narrowed to bytes and terminated unless raw is set; everything else is copied as stored
// and cut to length, with the rest of the buffer left alone. A missing or empty value zeroes the
// buffer. If the key cannot be opened or memory runs out the buffer is not touched, so callers
// preset it.
NTSTATUS ReadRegistry(const WCHAR* driver_key, const WCHAR* name, u32 type, void* buffer,
                      u32 length, BOOLEAN raw) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenSettings(driver_key, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* value = static_cast<u8*>(ExAllocatePoolWithTag(NonPagedPool, VALUE_BUFFER, kTag));
    if (value == nullptr) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    u32 data_length = VALUE_BUFFER;
    status = ReadValue(key, name, KeyValuePartialInformation, type, value, &data_length);
    ZwClose(key);
    /* A text of no characters is as empty as a value of no bytes. */
    const BOOLEAN empty =
        data_length == 0 || (type == REG_SZ && reinterpret_cast<const WCHAR*>(value)[0] == 0);
    // An empty value still returns success, so the status tells a missing value from an empty one
    // while the buffer is zero in both cases.
    if (!NT_SUCCESS(status) || empty) {
        RtlZeroMemory(buffer, length);
    } else if (type == REG_SZ && !raw) {
        /* The zero fill behind the data terminates the text. */
        wcs_to_ansi(static_cast<char*>(buffer), length, reinterpret_cast<const WCHAR*>(value));
    } else {
        RtlCopyMemory(buffer, value, data_length < length ? data_length : length);
    }
    ExFreePoolWithTag(value, kTag);
    return status;
}

// Creates or replaces the value. The length is in bytes and for a text includes its terminating
// zero, as wcs_bytes counts it.
NTSTATUS UpdateRegistry(const WCHAR* driver_key, const WCHAR* name, u32 type, const void* data,
                        u32 length) {
    HANDLE key = nullptr;
    NTSTATUS status = OpenSettings(driver_key, KEY_WRITE, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    status = ZwSetValueKey(key, &value_name, 0, type, const_cast<void*>(data), length);
    ZwClose(key);
    return status;
}

void AddSerenum(CapiEntry* capi, const WCHAR* id, const WCHAR* instance, const WCHAR* port) {
    auto* node =
        static_cast<SerenumPort*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SerenumPort), kTag));
    if (node == nullptr) {
        return;
    }
    RtlZeroMemory(node, sizeof *node);
    // The copies cut the texts to 15, 31 and 7 characters. The node is filled in before it is
    // linked at the tail, so ports are offered in the order they were added.
    wcs_copy(node->id, 16, id);
    wcs_copy(node->instance, 32, instance);
    wcs_copy(node->port, 8, port);
    SerenumPort** tail = &capi->serial_ports;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = node;
}

// Returns the first port not yet taken. Without take it is only looked at, and a later call may
// get the same one; with take its flag goes from 0 to 1 and later calls pass it by. The node stays
// in the list and belongs to it, so the caller must not free it.
SerenumPort* GetSerenum(CapiEntry* capi, BOOLEAN take) {
    /* Taking is one exchange on the flag, so two adapters whose worker
       threads ask at the same time still get different ports. */
    for (SerenumPort* node = capi->serial_ports; node != nullptr; node = node->next) {
        auto* flag = reinterpret_cast<LONG volatile*>(&node->taken);
        if (!take) {
            if (*flag == 0) {
                return node;
            }
        } else if (InterlockedCompareExchange(flag, 1, 0) == 0) {
            return node;
        }
    }
    return nullptr;
}

void FreeSerenum(CapiEntry* capi) {
    while (SerenumPort* node = capi->serial_ports) {
        // The head moves on before the node is freed, since next lies inside it. The list ends up
        // null, so a second call does nothing, but pointers got from GetSerenum are no longer
        // valid.
        capi->serial_ports = node->next;
        ExFreePoolWithTag(node, kTag);
    }
}

// Looks for an exact match, case included, and returns its position in staSerialIds.
u32 GetModemIndex(const WCHAR* id) {
    if (id == nullptr) {
        return SERIAL_TA_IDS;
    }
    for (u32 i = 0; i < SERIAL_TA_IDS; ++i) {
        const WCHAR* known = staSerialIds[i];
        u32 k = 0;
        // Stops at the first difference or at the end of the known text, so neither text is read
        // past its zero. Both must end at the same place: for known ABC and id ABC1 the loop stops
        // at 3, where the id still has a character, and there is no match.
        while (known[k] != 0 && known[k] == id[k]) {
            ++k;
        }
        if (known[k] == 0 && id[k] == 0) {
            return i;
        }
    }
    return 8;
}

namespace {

namespace names = orva::registry_names;

// CheckNetNT5_1 lays out the number list with the driver's constants but stores it under a name
// from the shared header, so the build stops if the two layouts drift apart.
static_assert(MSN_SLOTS == names::kMsnListSlots && MSN_SLOT_SIZE == names::kMsnListSlotSize &&
              MSN_LIST_SIZE == names::kMsnListSize);

// Sizes ending in CHARS count characters, those ending in BYTES count bytes with the 12-byte
// information header included. A line value thus has 116 bytes for data, which is 57 characters
// and a zero.
enum { TEXT_CHARS = 260, NAME_CHARS = 24, LINE_VALUE_BYTES = 128, MULTI_VALUE_BYTES = 512 };

const WCHAR* const ROOT_NET_98 = names::kRootNet98.wide;
const WCHAR* const ROOT_PORTS_98 = names::kRootPorts98.wide;
const WCHAR* const ROOT_NET_NT = names::kRootNet2000.wide;

// Counts the terminating zero too, which the data of a REG_SZ value should include.
u32 wcs_bytes(const WCHAR* text) {
    return (wcs_length(text) + 1) * sizeof(WCHAR);
}

void set_string(HANDLE key, const WCHAR* name, const WCHAR* text) {
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    ZwSetValueKey(key, &value_name, 0, REG_SZ, const_cast<WCHAR*>(text), wcs_bytes(text));
}

void set_binary(HANDLE key, const WCHAR* name, const void* data, u32 length) {
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    ZwSetValueKey(key, &value_name, 0, REG_BINARY, const_cast<void*>(data), length);
}

/* Reads a text value into `text` (`bytes` bytes, the information header
   included); the text is cut to the buffer and always terminated, empty
   when the value is missing. */
void read_string(HANDLE key, const WCHAR* name, WCHAR* text, u32 bytes) {
    // The status can be ignored because a failed read leaves zeros. A text too long to fit behind
    // the header fails as well and comes out empty.
    u32 length = bytes;
    ReadValue(key, name, KeyValuePartialInformation, REG_SZ, text, &length);
    text[bytes / sizeof(WCHAR) - 1] = 0;
}

/* The device key below `root` whose REG_SZ `name` equals `text` ignoring
   case, opened; its path relative to `root` in `relative` when given. */
BOOLEAN find_key(const WCHAR* root, const WCHAR* name, const WCHAR* text, HANDLE* key,
                 WCHAR* relative = nullptr) {
    u32 depth = 0;
    // No size is passed for relative, so it must have room for REG_PATH_CHARS characters. An empty
    // text opens root itself, as OpenValueKey then does not search.
    return OpenValueKey(root, name, REG_SZ, text, wcs_bytes(text), relative,
                        relative != nullptr ? REG_PATH_CHARS : 0, key, &depth);
}

/* Copies the strings of a multi-string value (`bytes` bytes of data, zero
   filled behind) into a fresh pool list; null when it holds none. */
WCHAR* list_from_value(const WCHAR* data, u32 bytes) {
    const u32 chars = bytes / sizeof(WCHAR);
    // The two extra characters are for data that ends without its zeros: the three characters ABC
    // alone become ABC, a zero for the string and a zero for the list, five in all.
    auto* list =
        static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPool, (chars + 2) * sizeof(WCHAR), kTag));
    if (list == nullptr) {
        return nullptr;
    }
    u32 out = 0;
    for (u32 at = 0; at < chars && data[at] != 0;) {
        while (at < chars && data[at] != 0) {
            list[out++] = data[at++];
        }
        list[out++] = 0;
        ++at;
    }
    list[out] = 0;
    // An empty list is always given as null, which MultiStringCount and AddMultiString accept as a
    // list of no strings.
    if (out == 0) {
        ExFreePoolWithTag(list, kTag);
        return nullptr;
    }
    return list;
}

/* The IsdnSwitchType import: the new "SWITCH" for a system switch type, or
   null when the current value stays. */
const WCHAR* imported_switch(u32 switch_type, const WCHAR* current) {
    auto is = [current](const WCHAR* name) { return wcs_compare(current, name) == 0; };
    switch (switch_type) {
    // Either AT&T form satisfies this type, so a point-to-point choice already made is not
    // replaced by the multipoint default.
    case 2:
        return is(u"U.S.A. (AT&T/Multi-P)") || is(u"U.S.A. (AT&T/P-T-P)")
                   ? nullptr
                   : u"U.S.A. (AT&T/Multi-P)";
    case 4:
        return is(u"U.S.A. (NI1)") ? nullptr : u"U.S.A. (NI1)";
    case 8:
        return is(u"U.S.A. (NTI/DMS)") ? nullptr : u"U.S.A. (NTI/DMS)";
    case 16:
        return is(u"JAPAN") ? nullptr : u"JAPAN";
    case 128:
        /* Euro-ISDN keeps any European choice, but not a North-American or
           the Japanese switch. */
        return is(u"U.S.A. (AT&T/Multi-P)") || is(u"U.S.A. (AT&T/P-T-P)") || is(u"U.S.A. (NI1)") ||
                       is(u"U.S.A. (NI2)") || is(u"U.S.A. (NTI/DMS)") || is(u"JAPAN")
                   ? u"EURO ISDN"
                   : nullptr;
    case 2048:
        return is(u"U.S.A. (NI2)") ? nullptr : u"U.S.A. (NI2)";
    default:
        return nullptr;
    }
}

} // namespace

// Compares by character code with case significant. AddMultiString relies on it both to find
// duplicates and to place new strings.
int wcs_compare(const WCHAR* a, const WCHAR* b) {
    for (u32 i = 0;; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
        if (a[i] == 0) {
            return 0;
        }
    }
}

// Finds the device whose Driver value names this driver key and returns its path below the Enum
// root with each backslash turned into an ampersand, so PCI\X\3 becomes PCI&X&3. The text comes
// from ExAllocatePool without a tag and belongs to the caller; on FALSE the pointer is null.
BOOLEAN GetHardwareKey(const WCHAR* driver_key, WCHAR** hardware_key) {
    *hardware_key = nullptr;
    if (driver_key == nullptr || driver_key[0] == 0) {
        return FALSE;
    }
    WCHAR relative[REG_PATH_CHARS];
    // An empty relative path would mean the Enum root itself and not a device, so it counts as not
    // found.
    if (!find_key(EnumRoot(), names::kDriver.wide, driver_key, nullptr, relative) ||
        relative[0] == 0) {
        return FALSE;
    }
    const u32 chars = wcs_length(relative) + 1;
    auto* text = static_cast<WCHAR*>(ExAllocatePool(NonPagedPool, chars * sizeof(WCHAR)));
    if (text == nullptr) {
        return FALSE;
    }
    for (u32 i = 0; i < chars; ++i) {
        text[i] = relative[i] == u'\\' ? u'&' : relative[i];
    }
    *hardware_key = text;
    return TRUE;
}

Card* GetCardByIndex(CapiEntry* capi, u8 index) {
    if (capi == nullptr) {
        return nullptr;
    }
    for (u32 instance = 0; instance < MAX_CARDS; ++instance) {
        // The index starts at 0 and controller numbers at 1, so index 0 finds controller 1. An
        // instance whose number is 0 never matches.
        if (capi->controller_of[instance] == index + 1u) {
            return capi->cards[instance];
        }
    }
    return nullptr;
}

// The range test comes before the cast to u8; without it index 256 would turn into 0 and return
// the card of the first controller.
Card* GetCardByIndex(u32 index) {
    /* Controller numbers are 1 to 15, so no larger index names one. */
    return index < MAX_CARDS ? GetCardByIndex(pstCapiEntry, static_cast<u8>(index)) : nullptr;
}

// Stores the name in the driver's settings, then puts the manufacturer, model and name, as far as
// they exist, into the description of the device. If no device key is found only the settings
// change.
void SetName(const WCHAR* driver_key, const WCHAR* name) {
    if (driver_key == nullptr || driver_key[0] == 0 || name == nullptr) {
        return;
    }
    UpdateRegistry(driver_key, names::kName.wide, REG_SZ, name, wcs_bytes(name));
    // Zeroed and one character longer than the read, because ReadRegistry leaves the buffer alone
    // when the key does not open and a raw copy cut to length brings no terminating zero.
    WCHAR model[DRIVER_KEY_CHARS + 1] = {};
    ReadRegistry(driver_key, names::kModel.wide, REG_SZ, model, DRIVER_KEY_CHARS * sizeof(WCHAR),
                 TRUE);
    WCHAR text[TEXT_CHARS];
    text[0] = 0;
    if (model[0] != 0) {
        wcs_copy(text, TEXT_CHARS, model);
        wcs_append(text, TEXT_CHARS, u" ");
    }
    wcs_append(text, TEXT_CHARS, name);
    HANDLE device = nullptr;
    if (!find_key(EnumRoot(), names::kDriver.wide, driver_key, &device)) {
        return;
    }
    // The 6 extra characters are the 12 bytes of the information header, so DRIVER_KEY_CHARS
    // characters of data still fit.
    WCHAR mfg[DRIVER_KEY_CHARS + 6];
    read_string(device, names::kMfg.wide, mfg, sizeof mfg);
    // The manufacturer comes first, so the text is built anew: Mfg A, model B and name C give A B
    // C, where without a manufacturer it stays B C.
    if (mfg[0] != 0) {
        wcs_copy(text, TEXT_CHARS, mfg);
        wcs_append(text, TEXT_CHARS, u" ");
        if (model[0] != 0) {
            wcs_append(text, TEXT_CHARS, model);
            wcs_append(text, TEXT_CHARS, u" ");
        }
        wcs_append(text, TEXT_CHARS, name);
    }
    set_string(device, names::kDeviceDesc.wide, text);
    set_string(device, names::kFriendlyName.wide, text);
    ZwClose(device);
}

// Renames the adapter and then its child devices. The children are found by the old name, so
// old_name has to be the one the registry still holds for them.
void ChangeName(CapiEntry* capi, u8 instance, const char* old_name, const char* new_name) {
    /* Only instances 0 to 14 have a driver key. */
    if (capi == nullptr || instance >= MAX_INSTANCES || old_name == nullptr ||
        new_name == nullptr) {
        return;
    }
    WCHAR name[CARD_NAME_SIZE];
    wcs_from_ansi(name, CARD_NAME_SIZE, new_name);
    SetName(capi->driver_keys[instance], name);
    if (bOS98) {
        for (u8 child = CHILD_NETWORK; child <= CHILD_PORT2; ++child) {
            CheckOtherChildren98(capi, child, instance, new_name, old_name);
        }
    } else {
        CheckOtherChildrenNT(capi, CHILD_NETWORK, instance, new_name, old_name);
    }
}

// Finds the child by its old description, writes the new one, then follows its Driver value to the
// class key and renames that too. Renaming Line to Office for CHILD_PORT2 looks for Line-2 and
// writes Office-2, while the Name value gets plain Office.
void CheckOtherChildren98(CapiEntry* capi, u8 child, u8 instance, const char* new_name,
                          const char* old_name) {
    (void)capi;
    (void)instance;
    if (child > CHILD_PORT2 || new_name == nullptr || old_name == nullptr) {
        return;
    }
    /* Names are at most 15 characters; the ports add "-1" or "-2". */
    WCHAR old_text[NAME_CHARS];
    WCHAR new_text[NAME_CHARS];
    WCHAR name[CARD_NAME_SIZE];
    // Cut to CARD_NAME_SIZE although the buffer is larger, so the old name is shortened just like
    // the new one before a suffix is added.
    wcs_from_ansi(old_text, CARD_NAME_SIZE, old_name);
    wcs_from_ansi(name, CARD_NAME_SIZE, new_name);
    wcs_copy(new_text, NAME_CHARS, name);
    if (child != CHILD_NETWORK) {
        const WCHAR* suffix = child == CHILD_PORT1 ? u"-1" : u"-2";
        wcs_append(old_text, NAME_CHARS, suffix);
        wcs_append(new_text, NAME_CHARS, suffix);
    }
    HANDLE device = nullptr;
    if (!find_key(child == CHILD_NETWORK ? ROOT_NET_98 : ROOT_PORTS_98, names::kDeviceDesc.wide,
                  old_text, &device)) {
        return;
    }
    set_string(device, names::kDeviceDesc.wide, new_text);
    if (child != CHILD_NETWORK) {
        set_string(device, names::kFriendlyNameUpper.wide, new_text);
    }
    WCHAR driver[DRIVER_KEY_CHARS + 6];
    read_string(device, names::kDriver.wide, driver, sizeof driver);
    ZwClose(device);
    WCHAR path[REG_PATH_CHARS];
    HANDLE key = nullptr;
    // The device key is updated by now; a missing Driver value or class key only leaves out the
    // second half of the renaming.
    if (driver[0] == 0 || !join(path, CLASS_ROOT_98, driver) ||
        !NT_SUCCESS(OpenKey(path, KEY_SET_VALUE, &key))) {
        return;
    }
    set_string(key, names::kName.wide, name);
    set_string(key, names::kDriverDesc.wide, new_text);
    ZwClose(key);
}

// Works in three steps: finds the network class key by its Class value, below it the instance
// whose Name is the old name, and then the device whose Driver value is those two paths joined,
// such as {G}\0005 for class {G} and instance 0005.
void CheckOtherChildrenNT(CapiEntry* capi, u8 child, u8 instance, const char* new_name,
                          const char* old_name) {
    (void)capi;
    (void)instance;
    if (child != CHILD_NETWORK || new_name == nullptr || old_name == nullptr) {
        return;
    }
    WCHAR old_text[CARD_NAME_SIZE];
    WCHAR name[CARD_NAME_SIZE];
    wcs_from_ansi(old_text, CARD_NAME_SIZE, old_name);
    wcs_from_ansi(name, CARD_NAME_SIZE, new_name);
    WCHAR net_class[REG_PATH_CHARS];
    // Only the path of the class key is wanted, so with a null handle pointer the search closes
    // the key itself.
    if (!find_key(CLASS_ROOT_NT, names::kClass.wide, names::kNetClass.wide, nullptr, net_class) ||
        net_class[0] == 0) {
        return;
    }
    WCHAR class_path[REG_PATH_CHARS];
    if (!join(class_path, CLASS_ROOT_NT, net_class)) {
        return;
    }
    WCHAR instance_key[REG_PATH_CHARS];
    HANDLE key = nullptr;
    if (!find_key(class_path, names::kName.wide, old_text, &key, instance_key)) {
        return;
    }
    set_string(key, names::kName.wide, name);
    set_string(key, names::kDescription.wide, name);
    ZwClose(key);
    // The search starts at the class key itself. If that matched there is no instance path, and so
    // no Driver text to look for.
    if (instance_key[0] == 0) {
        return;
    }
    WCHAR driver[REG_PATH_CHARS];
    if (!join(driver, net_class, instance_key)) {
        return;
    }
    HANDLE device = nullptr;
    if (!find_key(ROOT_NET_NT, names::kDriver.wide, driver, &device)) {
        return;
    }
    set_string(device, names::kDeviceDesc.wide, name);
    set_string(device, names::kFriendlyName.wide, name);
    ZwClose(device);
}

// A list is a row of zero-terminated strings ended by an empty one, so 12, 34 and a further zero
// count as 2. Null counts as 0.
u32 MultiStringCount(const WCHAR* list) {
    u32 count = 0;
    for (const WCHAR* s = list; s != nullptr && *s != 0; s += wcs_length(s) + 1) {
        ++count;
    }
    return count;
}

// Inserts a copy of the string unless it is empty or already there, and returns the resulting
// count. The list is replaced by a new pool block and the old one freed, so pointers into it
// become invalid; *list must be null or a block allocated with kTag. Without memory the list stays
// as it was.
u32 AddMultiString(WCHAR** list, const WCHAR* string) {
    const u32 count = MultiStringCount(*list);
    if (string == nullptr || string[0] == 0) {
        return count;
    }
    u32 used = 0; /* characters of the strings with their zeros */
    const WCHAR* before = nullptr;
    for (const WCHAR* s = *list; s != nullptr && *s != 0; s += wcs_length(s) + 1) {
        const int order = wcs_compare(s, string);
        if (order == 0) {
            return count;
        }
        // Only the first larger string marks the place, but the loop runs on to find a duplicate
        // further back and to add up the whole length, since an imported list need not be sorted.
        if (order > 0 && before == nullptr) {
            before = s;
        }
        used += wcs_length(s) + 1;
    }
    const u32 length = wcs_length(string) + 1;
    auto* grown = static_cast<WCHAR*>(
        ExAllocatePoolWithTag(NonPagedPool, (used + length + 1) * sizeof(WCHAR), kTag));
    if (grown == nullptr) {
        return count;
    }
    // The characters in front of the new string, or all of them when none is larger. Adding 20 to
    // 12 and 34 gives used 6, head 3 and length 3: 12 stays at 0, 20 goes to 3, 34 moves to 6 and
    // the closing zero is at 9 of 10 characters.
    const u32 head = before != nullptr ? static_cast<u32>(before - *list) : used;
    if (head > 0) {
        RtlCopyMemory(grown, *list, head * sizeof(WCHAR));
    }
    RtlCopyMemory(grown + head, string, length * sizeof(WCHAR));
    if (used > head) {
        RtlCopyMemory(grown + head + length, *list + head, (used - head) * sizeof(WCHAR));
    }
    grown[used + length] = 0;
    if (*list != nullptr) {
        ExFreePoolWithTag(*list, kTag);
    }
    *list = grown;
    return count + 1;
}

// Carries the system's ISDN settings for an instance over into the driver's own: first the switch
// type, then the subscriber numbers, then the phone number and SPID of both lines. The settings
// key must be open for reading and writing and stays the caller's. If the instance's class key
// does not open, nothing beyond the default switch is written.
void CheckNetNT5_1(CapiEntry* capi, HANDLE settings_key, const WCHAR* instance_key) {
    (void)capi;
    if (settings_key == nullptr || instance_key == nullptr || instance_key[0] == 0) {
        return;
    }
    WCHAR switch_name[SWITCH_VALUE_BYTES / 2 + 6];
    read_string(settings_key, names::kSwitch.wide, switch_name, sizeof switch_name);
    // The default is written back and also kept in switch_name, because imported_switch below
    // compares against it.
    if (switch_name[0] == 0) {
        wcs_copy(switch_name, SWITCH_VALUE_BYTES / 2, u"EURO ISDN");
        set_string(settings_key, names::kSwitch.wide, switch_name);
    }
    WCHAR path[REG_PATH_CHARS];
    HANDLE key = nullptr;
    if (!join(path, ClassRoot(), CLASS_GUID_NT, instance_key) ||
        !NT_SUCCESS(OpenKey(path, KEY_READ, &key))) {
        return;
    }
    // Sixteen bytes are exactly the 12-byte header and a DWORD. Longer data fails to read, and the
    // length test turns down shorter data.
    alignas(8) u8 dword[16];
    u32 length = sizeof dword;
    if (NT_SUCCESS(ReadValue(key, names::kIsdnSwitchType.wide, KeyValuePartialInformation,
                             REG_DWORD, dword, &length)) &&
        length == 4) {
        u32 switch_type = 0;
        RtlCopyMemory(&switch_type, dword, 4);
        if (const WCHAR* imported = imported_switch(switch_type, switch_name)) {
            set_string(settings_key, names::kSwitch.wide, imported);
        }
    }
    ZwClose(key);

    WCHAR* list = nullptr;
    WCHAR line_path[REG_PATH_CHARS];
    if (join(line_path, path, u"0") && NT_SUCCESS(OpenKey(line_path, KEY_READ, &key))) {
        alignas(8) WCHAR multi[MULTI_VALUE_BYTES / 2];
        length = sizeof multi;
        if (NT_SUCCESS(ReadValue(key, names::kIsdnMultiSubscriberNumbers.wide,
                                 KeyValuePartialInformation, REG_MULTI_SZ, multi, &length))) {
            // The list is still in the system's order and may repeat numbers; the phone numbers
            // are added to it further down.
            list = list_from_value(multi, length);
        }
        ZwClose(key);
    }
    WCHAR spid[2][LINE_VALUE_BYTES / 2];
    WCHAR phone[2][LINE_VALUE_BYTES / 2];
    for (u32 line = 0; line < 2; ++line) {
        // Emptied first, since a line without a key skips the reads but its texts are still added
        // to the list and stored below.
        spid[line][0] = 0;
        phone[line][0] = 0;
        if (join(line_path, path, u"0", line == 0 ? u"0" : u"1") &&
            NT_SUCCESS(OpenKey(line_path, KEY_READ, &key))) {
            read_string(key, names::kIsdnSpid.wide, spid[line], sizeof spid[line]);
            read_string(key, names::kIsdnPhoneNumber.wide, phone[line], sizeof phone[line]);
            ZwClose(key);
        }
    }
    for (u32 line = 0; line < 2; ++line) {
        // Empty numbers and those already in the list are dropped by AddMultiString, so a line's
        // number appears once even if the system also lists it as a subscriber number.
        AddMultiString(&list, phone[line]);
    }
    /* "MSNLIST" holds eight numbers; the list is cut after the eighth. */
    if (MultiStringCount(list) > 0) {
        // Starts out zeroed so that unused slots read as empty texts. With no number at all the
        // value is not written and an earlier list remains.
        u8 msn_list[MSN_LIST_SIZE] = {};
        u32 slot = 0;
        for (const WCHAR* s = list; *s != 0 && slot < MSN_SLOTS; s += wcs_length(s) + 1, ++slot) {
            wcs_to_ansi(reinterpret_cast<char*>(msn_list + slot * MSN_SLOT_SIZE), MSN_SLOT_SIZE, s);
        }
        set_binary(settings_key, names::kMsnList.wide, msn_list, sizeof msn_list);
    }
    if (list != nullptr) {
        ExFreePoolWithTag(list, kTag);
    }
    // Written even when empty, so a number or SPID the system no longer has is cleared from the
    // driver's settings as well.
    set_string(settings_key, names::kPhone1.wide, phone[0]);
    set_string(settings_key, names::kSpid1.wide, spid[0]);
    set_string(settings_key, names::kPhone2.wide, phone[1]);
    set_string(settings_key, names::kSpid2.wide, spid[1]);
}

// Runs the import of CheckNetNT5_1 for one card, opening and closing the settings key around it.
void CheckNetNT5_2(Card* card) {
    if (card == nullptr) {
        return;
    }
    WCHAR instance[5];
    const u32 number = card->instance;
    // Class instances are named with four decimal digits, so instance 7 becomes 0007 and 12
    // becomes 0012.
    instance[0] = static_cast<WCHAR>(u'0' + number / 1000 % 10);
    instance[1] = static_cast<WCHAR>(u'0' + number / 100 % 10);
    instance[2] = static_cast<WCHAR>(u'0' + number / 10 % 10);
    instance[3] = static_cast<WCHAR>(u'0' + number % 10);
    instance[4] = 0;
    WCHAR path[REG_PATH_CHARS];
    WCHAR tail[32];
    wcs_copy(tail, 32, instance);
    wcs_append(tail, 32, u"\\Properties");
    HANDLE key = nullptr;
    // Both access rights are needed, as CheckNetNT5_1 reads the current switch through this handle
    // and writes the imported values to it.
    if (!join(path, ClassRoot(), CLASS_GUID_NT, tail) ||
        !NT_SUCCESS(OpenKey(path, KEY_READ | KEY_WRITE, &key))) {
        return;
    }
    CheckNetNT5_1(card->capi, key, instance);
    ZwClose(key);
}

} // namespace isdnorva
