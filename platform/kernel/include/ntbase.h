// Basic kernel types, status codes, list heads and counted strings as the
// drivers see them. The widths are those of 64-bit Windows: LONG and ULONG are
// 32 bits, pointers and the _PTR types 64 bits, WCHAR is a 16-bit code unit.
#pragma once

#include <cstddef>
#include <cstdint>

using VOID = void;
using PVOID = void*;
using CHAR = char;
using UCHAR = std::uint8_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using BOOLEAN = UCHAR;
using WCHAR = char16_t;
using CCHAR = char;
using PCHAR = CHAR*;
using PUCHAR = UCHAR*;
using PUSHORT = USHORT*;
using PULONG = ULONG*;
using PLONG = LONG*;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PCSTR = const CHAR*;
using PSTR = CHAR*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using NTSTATUS = LONG;
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// Both views share the same eight bytes. LowPart comes first to match little-endian order, and the
// signed HighPart carries the sign: QuadPart = -10000 reads as HighPart -1 and LowPart 0xFFFFD8F0.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// The unsigned counterpart of LARGE_INTEGER: a set top bit in HighPart makes QuadPart large, not
// negative, so comparisons between the two unions' QuadParts need care.
union ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
};
using PULARGE_INTEGER = ULARGE_INTEGER*;

// Status codes. Severity in the top two bits: 0 success, 1 informational,
// 2 warning, 3 error.
inline constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
// Shares its value with STATUS_SUCCESS. A satisfied wait-any returns this plus the index of the
// object, so index 5 comes back as 5 and the range ends at STATUS_WAIT_63.
inline constexpr NTSTATUS STATUS_WAIT_0 = 0x00000000;
inline constexpr NTSTATUS STATUS_WAIT_63 = 0x0000003F;
inline constexpr NTSTATUS STATUS_ABANDONED_WAIT_0 = 0x00000080;
inline constexpr NTSTATUS STATUS_USER_APC = 0x000000C0;
inline constexpr NTSTATUS STATUS_ALERTED = 0x00000101;
// Not negative, so NT_SUCCESS accepts it. Code that must tell an expired wait from a satisfied one
// has to compare with this value explicitly.
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
// Also passes NT_SUCCESS, although the operation has not finished yet; test for it by value before
// using any results.
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_REPARSE = 0x00000104;
inline constexpr NTSTATUS STATUS_MORE_ENTRIES = 0x00000105;
// The literal is above the largest LONG. The cast keeps its 32 bits and yields a negative number,
// which is what NT_SUCCESS relies on to reject warnings and errors.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001A);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
inline constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = static_cast<NTSTATUS>(0xC0000016);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
inline constexpr NTSTATUS STATUS_SEMAPHORE_LIMIT_EXCEEDED = static_cast<NTSTATUS>(0xC0000047);
inline constexpr NTSTATUS STATUS_MUTANT_NOT_OWNED = static_cast<NTSTATUS>(0xC0000046);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = static_cast<NTSTATUS>(0xC00000A3);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = static_cast<NTSTATUS>(0xC000009D);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC00000E5);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
inline constexpr NTSTATUS STATUS_CANNOT_DELETE = static_cast<NTSTATUS>(0xC0000121);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056);
inline constexpr NTSTATUS STATUS_KEY_DELETED = static_cast<NTSTATUS>(0xC000017C);
// Severity 2, unlike its neighbours: NT_SUCCESS rejects it, but NT_ERROR is false for it too, so a
// test with NT_ERROR alone lets it through.
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = static_cast<NTSTATUS>(0xC00002B6);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = static_cast<NTSTATUS>(0xC00000B5);
inline constexpr NTSTATUS STATUS_INTEGER_OVERFLOW = static_cast<NTSTATUS>(0xC0000095);
inline constexpr NTSTATUS STATUS_ILLEGAL_FUNCTION = static_cast<NTSTATUS>(0xC00000AF);
inline constexpr NTSTATUS STATUS_TOO_MANY_SESSIONS = static_cast<NTSTATUS>(0xC00000CE);
inline constexpr NTSTATUS STATUS_TOO_MANY_COMMANDS = static_cast<NTSTATUS>(0xC00000C1);
inline constexpr NTSTATUS STATUS_DATA_OVERRUN = static_cast<NTSTATUS>(0xC000003C);
inline constexpr NTSTATUS STATUS_NETWORK_BUSY = static_cast<NTSTATUS>(0xC00000BF);
inline constexpr NTSTATUS STATUS_SERVER_DISABLED = static_cast<NTSTATUS>(0xC0000080);
inline constexpr NTSTATUS STATUS_SERVER_NOT_DISABLED = static_cast<NTSTATUS>(0xC0000081);
inline constexpr NTSTATUS STATUS_DEVICE_DOES_NOT_EXIST = static_cast<NTSTATUS>(0xC00000C0);

// The sign bit is the upper severity bit, so success and informational codes pass while warnings
// and errors fail.
constexpr bool NT_SUCCESS(NTSTATUS status) {
    return status >= 0;
}
// The cast to ULONG makes the shift bring in zeros. Shifting the signed value would copy the sign
// bit down, and 0xC0000001 would give -1 instead of 3.
constexpr bool NT_INFORMATION(NTSTATUS status) {
    return (static_cast<ULONG>(status) >> 30) == 1;
}
constexpr bool NT_WARNING(NTSTATUS status) {
    return (static_cast<ULONG>(status) >> 30) == 2;
}
// True for severity 3 only: 0xC0000001 >> 30 is 3, while 0x80000005 >> 30 is 2. It is therefore
// not the opposite of NT_SUCCESS.
constexpr bool NT_ERROR(NTSTATUS status) {
    return (static_cast<ULONG>(status) >> 30) == 3;
}

// Doubly linked list heads, used by the drivers for every queue they keep.
struct LIST_ENTRY {
    // The next entry; in a list head, the first entry, or the head itself when the list is empty.
    LIST_ENTRY* Flink;
    // The previous entry; in a list head, the last entry.
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

// Serves as both head and entry. A null Next ends the chain, so a zeroed head is an empty list.
struct SINGLE_LIST_ENTRY {
    SINGLE_LIST_ENTRY* Next;
};
using PSINGLE_LIST_ENTRY = SINGLE_LIST_ENTRY*;

// Steps back from an embedded field to its structure: with the field at offset 16, address 0x1010
// gives 0x1000. Nothing is checked, so the address must really be that field of that type, and a
// null address does not give null unless the offset is 0.
#define CONTAINING_RECORD(address, type, field)                                                    \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// An empty list is a head linked to itself. This must run before any other list call on the head,
// since the insert and remove routines follow both links without null checks.
inline void InitializeListHead(PLIST_ENTRY head) {
    head->Flink = head->Blink = head;
}
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) {
    return head->Flink == head;
}

// Joins the two neighbours, so no head is needed. They are the same node only when the head alone
// remains: removing A from head-A returns TRUE, from head-A-B FALSE. The entry keeps its old
// links, so removing it twice would write through stale pointers.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}

// On an empty list this returns the head itself, never null, so callers check IsListEmpty first;
// passing the head to CONTAINING_RECORD would yield a bogus structure.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}

inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}

// Paired with RemoveHeadList this gives first-in, first-out order. On an empty list prev is the
// head, so the same four writes also set head->Flink. There is no locking here; callers serialise
// access.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY prev = head->Blink;
    entry->Flink = head;
    entry->Blink = prev;
    prev->Flink = entry;
    head->Blink = entry;
}

// Puts the entry ahead of all others. The old first entry is read before head->Flink is
// overwritten, or the rest of the list would be lost.
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY next = head->Flink;
    entry->Flink = next;
    entry->Blink = head;
    next->Blink = entry;
    head->Flink = entry;
}

// Last in, first out with PopEntryList. The entry takes over the old chain before the head points
// to it.
inline void PushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry) {
    entry->Next = head->Next;
    head->Next = entry;
}

// Unlike RemoveHeadList, returns null when empty. The popped entry's Next still points into the
// list.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY head) {
    PSINGLE_LIST_ENTRY first = head->Next;
    if (first != nullptr) {
        head->Next = first->Next;
    }
    return first;
}

// Counted strings. Length and MaximumLength are in bytes; the buffer need not
// be terminated.
struct UNICODE_STRING {
    // Bytes in use, without any terminator: four characters give 8, and the character count is
    // Length / sizeof(WCHAR).
    USHORT Length;
    // Capacity of Buffer in bytes; being a USHORT, it cannot exceed 65535.
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// Same layout as UNICODE_STRING, but with one-byte units, so Length is also the number of CHARs.
struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;
using PCANSI_STRING = const ANSI_STRING*;
using STRING = ANSI_STRING;
using PSTRING = ANSI_STRING*;
