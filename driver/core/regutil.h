/* Registry access of the driver. The roots are chosen by bOS98 (set at
   driver entry from the driver's registry path): Windows 98 keeps the device
   classes below "Services\Class" and the enumeration in "\Registry\Machine\Enum",
   Windows 2000 below "Control\Class" and "CurrentControlSet\Enum". Every
   routine opens what it needs and closes it again; no key handle outlives a
   call unless it is handed back to the caller. */
#pragma once

#include "isdnorva.h"

namespace isdnorva {

extern const WCHAR* const CLASS_ROOT_98;
extern const WCHAR* const CLASS_ROOT_NT;
extern const WCHAR* const ENUM_ROOT_98;
extern const WCHAR* const ENUM_ROOT_NT;
extern const WCHAR* const CLASS_NAME_98; /* "ISDNOrva" */
extern const WCHAR* const CLASS_GUID_NT; /* "{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}" */

const WCHAR* ClassRoot();
const WCHAR* EnumRoot();

/* A serial port behind which the serial enumerator found a terminal adapter. */
struct SerenumPort {
    SerenumPort* next;
    WCHAR id[16];
    WCHAR instance[32];
    WCHAR port[8];
    u32 taken;
};

/* Opens an absolute key path. */
NTSTATUS OpenKey(const WCHAR* path, ACCESS_MASK access, HANDLE* key);

/* Reads a value into `buffer` (`*length` bytes, of which 12 go to the
   information header): the data moved to the start, `*length` set to the
   data length, the rest zeroed; a failed read leaves the buffer zeroed.
   Information classes 0 and 1 are not supported. */
NTSTATUS ReadValue(HANDLE key, const WCHAR* name, KEY_VALUE_INFORMATION_CLASS info_class, u32 type,
                   void* buffer, u32* length);

/* Depth-first search below `path` for a key whose value `name` of `type`
   equals `expected` (`expected_length` bytes; REG_SZ ignores case). With no
   name or no expected value the key at `path` itself is opened. On success the
   matching key is handed back in `*key` (closed when `key` is null), its path
   relative to `path` is written to `relative` (`relative_chars` wide
   characters, may be null) and `*depth` is raised by the levels descended. */
BOOLEAN OpenValueKey(const WCHAR* path, const WCHAR* name, u32 type, const void* expected,
                     u32 expected_length, WCHAR* relative, u32 relative_chars, HANDLE* key,
                     u32* depth);

/* The adapter's settings key "<class root>\<driver key>\Properties". */
NTSTATUS ReadRegistry(const WCHAR* driver_key, const WCHAR* name, u32 type, void* buffer,
                      u32 length, BOOLEAN raw);
NTSTATUS UpdateRegistry(const WCHAR* driver_key, const WCHAR* name, u32 type, const void* data,
                        u32 length);

/* Serial-enumerated ports (Windows 98). */
void AddSerenum(CapiEntry* capi, const WCHAR* id, const WCHAR* instance, const WCHAR* port);
SerenumPort* GetSerenum(CapiEntry* capi, BOOLEAN take);
void FreeSerenum(CapiEntry* capi);
/* 0 to 7: the position of a serial terminal adapter id; 8 when it is none. */
u32 GetModemIndex(const WCHAR* id);

/* Windows 2000: imports the system's ISDN settings of one named instance. */
void CheckNetNT5_1(CapiEntry* capi, HANDLE settings_key, const WCHAR* instance_key);

/* Wide-string helpers on bounded buffers (sizes in characters, the
   terminating zero included); the result is always terminated. */
u32 wcs_length(const WCHAR* text);
void wcs_copy(WCHAR* to, u32 size, const WCHAR* from);
void wcs_append(WCHAR* to, u32 size, const WCHAR* from);
int wcs_compare_nocase(const WCHAR* a, const WCHAR* b);
void wcs_from_ansi(WCHAR* to, u32 size, const char* from);
void wcs_to_ansi(char* to, u32 size, const WCHAR* from);

} // namespace isdnorva
