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

/* The lengths the registry values are read with and the slots of "MSNLIST". */
enum {
    MSN_SLOTS = 8,
    MSN_SLOT_SIZE = 33,
    MSN_LIST_SIZE = MSN_SLOTS * MSN_SLOT_SIZE,
    SWITCH_VALUE_BYTES = 128,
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

/* The enumeration key of the device whose "Driver" is `driver_key`, relative
   to the enumeration root with every backslash replaced by an ampersand
   (bus, device id and instance, such as "PCI&VEN_1A2B&DEV_0100&0&48"). The
   text is a fresh allocation that the caller frees with ExFreePool. */
BOOLEAN GetHardwareKey(const WCHAR* driver_key, WCHAR** hardware_key);

/* The adapter of controller index + 1 (index = controller number - 1), null
   when no instance holds that controller number or its adapter is removed. */
Card* GetCardByIndex(CapiEntry* capi, u8 index);

/* Naming. SetName writes "NAME" and the device's "DeviceDesc" and
   "FriendlyName" (made of "Mfg", "MODEL" and the name); ChangeName does that
   for an instance and renames its network and port children. */
void SetName(const WCHAR* driver_key, const WCHAR* name);
void ChangeName(CapiEntry* capi, u8 instance, const char* old_name, const char* new_name);

enum ChildDevice : u8 { CHILD_NETWORK = 0, CHILD_PORT1 = 1, CHILD_PORT2 = 2 };
void CheckOtherChildren98(CapiEntry* capi, u8 child, u8 instance, const char* new_name,
                          const char* old_name);
void CheckOtherChildrenNT(CapiEntry* capi, u8 child, u8 instance, const char* new_name,
                          const char* old_name);

/* Windows 2000: imports the system's ISDN settings ("IsdnSwitchType",
   "IsdnMultiSubscriberNumbers", "IsdnSpid", "IsdnPhoneNumber") of one
   instance into its settings key; CheckNetNT5_2 does it for an adapter. */
void CheckNetNT5_1(CapiEntry* capi, HANDLE settings_key, const WCHAR* instance_key);
void CheckNetNT5_2(Card* card);

/* Inserts `string` into the multi-string `*list` (a pool allocation, or
   null for an empty list) before the first string that compares greater;
   an empty string or one already listed is not added. The number of
   strings in the list afterwards. */
u32 AddMultiString(WCHAR** list, const WCHAR* string);
/* The number of strings of a multi-string (null counts none). */
u32 MultiStringCount(const WCHAR* list);

/* Wide-string helpers on bounded buffers (sizes in characters, the
   terminating zero included); the result is always terminated. */
u32 wcs_length(const WCHAR* text);
void wcs_copy(WCHAR* to, u32 size, const WCHAR* from);
void wcs_append(WCHAR* to, u32 size, const WCHAR* from);
int wcs_compare_nocase(const WCHAR* a, const WCHAR* b);
int wcs_compare(const WCHAR* a, const WCHAR* b);
void wcs_from_ansi(WCHAR* to, u32 size, const char* from);
void wcs_to_ansi(char* to, u32 size, const WCHAR* from);

} // namespace isdnorva
