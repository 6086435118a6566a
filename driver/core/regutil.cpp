/* Registry access routines. Paths are built in fixed buffers of
   REG_PATH_CHARS wide characters; a path that does not fit is refused rather
   than cut, so that no routine ever opens a key it was not asked for. */
#include "regutil.h"

namespace isdnorva {

const WCHAR* const CLASS_ROOT_98 =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class";
const WCHAR* const CLASS_ROOT_NT =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class";
const WCHAR* const ENUM_ROOT_98 = u"\\Registry\\Machine\\Enum";
const WCHAR* const ENUM_ROOT_NT = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum";
const WCHAR* const CLASS_NAME_98 = u"ISDNOrva";
const WCHAR* const CLASS_GUID_NT = u"{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}";

namespace {

enum { REG_PATH_CHARS = 512, VALUE_BUFFER = 1024, SEARCH_BUFFER = 256, KEY_INFO_BUFFER = 600 };

/* The serial terminal adapter ids, in the order of their CardType 128 to 135. */
const WCHAR* const staSerialIds[8] = {
    u"ORV0200", u"ORV0201", u"ORV0202", u"ORV0203", u"ORV0204", u"ORV0205", u"ORV0206", u"ORV0207",
};

const ULONG kTag = 0x206D6457; /* 'Wdm ' */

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
    if (at < size) {
        wcs_copy(to + at, size - at, from);
    }
}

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

NTSTATUS OpenKey(const WCHAR* path, ACCESS_MASK access, HANDLE* key) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    return ZwOpenKey(key, access, &attributes);
}

NTSTATUS ReadValue(HANDLE key, const WCHAR* name, KEY_VALUE_INFORMATION_CLASS info_class, u32 type,
                   void* buffer, u32* length) {
    (void)type;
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
    if (!NT_SUCCESS(status)) {
        RtlZeroMemory(buffer, size);
        return status;
    }
    auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    const u32 data_length = info->DataLength;
    const u32 data_offset = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    RtlMoveMemory(buffer, static_cast<u8*>(buffer) + data_offset, data_length);
    RtlZeroMemory(static_cast<u8*>(buffer) + data_length, size - data_length);
    *length = data_length;
    return status;
}

BOOLEAN OpenValueKey(const WCHAR* path, const WCHAR* name, u32 type, const void* expected,
                     u32 expected_length, WCHAR* relative, u32 relative_chars, HANDLE* key,
                     u32* depth) {
    if (relative != nullptr && relative_chars > 0) {
        relative[0] = 0;
    }
    if (key != nullptr) {
        *key = nullptr;
    }
    const BOOLEAN search = name != nullptr && name[0] != 0 && expected != nullptr &&
                           expected_length > 0 &&
                           !(type == REG_SZ && static_cast<const WCHAR*>(expected)[0] == 0);
    if (search && type != REG_SZ && type != REG_BINARY && type != REG_DWORD) {
        return FALSE;
    }
    HANDLE here = nullptr;
    if (!NT_SUCCESS(
            OpenKey(path, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS, &here)) &&
        !NT_SUCCESS(OpenKey(path, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &here))) {
        return FALSE;
    }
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
    u8 value[SEARCH_BUFFER];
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
            match =
                length <= expected_length && RtlCompareMemory(value, expected, length) == length;
        }
        if (match) {
            return hand_back();
        }
    }
    /* Depth first through the subkeys in enumeration order. */
    u8 info_buffer[KEY_INFO_BUFFER];
    for (ULONG index = 0;; ++index) {
        ULONG needed = 0;
        const NTSTATUS status = ZwEnumerateKey(here, index, KeyBasicInformation, info_buffer,
                                               sizeof info_buffer, &needed);
        if (status == STATUS_NO_MORE_ENTRIES || !NT_SUCCESS(status)) {
            break;
        }
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(info_buffer);
        WCHAR subkey[REG_PATH_CHARS];
        const u32 chars = info->NameLength / 2;
        if (chars + 1 > REG_PATH_CHARS) {
            continue;
        }
        RtlCopyMemory(subkey, info->Name, info->NameLength);
        subkey[chars] = 0;
        WCHAR below[REG_PATH_CHARS];
        if (!join(below, path, subkey)) {
            continue;
        }
        WCHAR found[REG_PATH_CHARS];
        if (OpenValueKey(below, name, type, expected, expected_length, found, REG_PATH_CHARS, key,
                         depth)) {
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
            ZwClose(here);
            return TRUE;
        }
    }
    ZwClose(here);
    return FALSE;
}

namespace {

NTSTATUS OpenSettings(const WCHAR* driver_key, ACCESS_MASK access, HANDLE* key) {
    WCHAR path[REG_PATH_CHARS];
    if (!join(path, ClassRoot(), driver_key, u"Properties")) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    return OpenKey(path, access, key);
}

} // namespace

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
    if (!NT_SUCCESS(status) || data_length == 0) {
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
    wcs_copy(node->id, 16, id);
    wcs_copy(node->instance, 32, instance);
    wcs_copy(node->port, 8, port);
    SerenumPort** tail = &capi->serial_ports;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = node;
}

SerenumPort* GetSerenum(CapiEntry* capi, BOOLEAN take) {
    for (SerenumPort* node = capi->serial_ports; node != nullptr; node = node->next) {
        if (node->taken == 0) {
            if (take) {
                node->taken = 1;
            }
            return node;
        }
    }
    return nullptr;
}

void FreeSerenum(CapiEntry* capi) {
    while (SerenumPort* node = capi->serial_ports) {
        capi->serial_ports = node->next;
        ExFreePoolWithTag(node, kTag);
    }
}

u32 GetModemIndex(const WCHAR* id) {
    for (u32 i = 0; i < 8; ++i) {
        const WCHAR* known = staSerialIds[i];
        u32 k = 0;
        while (known[k] != 0 && known[k] == id[k]) {
            ++k;
        }
        if (known[k] == 0 && id[k] == 0) {
            return i;
        }
    }
    return 8;
}

void CheckNetNT5_1(CapiEntry* capi, HANDLE settings_key, const WCHAR* instance_key) {
    /* FIXME: import "IsdnSwitchType", "IsdnSpid", "IsdnMultiSubscriberNumbers" and
       "IsdnPhoneNumber" of the instance together with the other adapter settings. */
    (void)capi;
    (void)settings_key;
    (void)instance_key;
}

} // namespace isdnorva
