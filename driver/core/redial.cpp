/* The redial limiter (model in redial.h).

   Deleting an entry races with its timer: the timer may have expired and
   queued the DPC, or the DPC may already run on another processor and wait
   for RedialLock. An entry is therefore freed at once only when KeCancelTimer
   stopped the timer or KeRemoveQueueDpc took the DPC back out of the queue;
   otherwise it is unlinked and marked orphaned, and the DPC frees it. A DPC
   never reaches an entry that is gone, and an orphan's DPC does not touch the
   Card, which may be gone by then. */
#include "redial.h"

#include "capi20.h"

#include <cstring>

namespace isdnorva {

namespace {

constexpr ULONG REDIAL_TAG = 'O' | ('r' << 8) | ('R' << 16) | ('d' << 24);

/* One spin lock for the redial lists of all adapters: the Card has no field
   for a lock of its own, and the lists are short. */
KSPIN_LOCK RedialLock = 0;

BOOLEAN is_limited(const Card* card) {
    return ((card->info >> 16) & 0xFF) == SWITCH_JAPAN;
}

/* A CAPI structure at *at within length bytes: its contents and their size.
   A first octet of 0xFF announces a 16-bit length. */
BOOLEAN read_struct(const u8* message, u32 length, u32* at, const u8** contents, u32* size) {
    if (*at >= length) {
        return FALSE;
    }
    u32 n = message[*at];
    u32 header = 1;
    if (n == 0xFF) {
        if (*at + 3 > length) {
            return FALSE;
        }
        n = capi_get_u16(message + *at + 1);
        header = 3;
    }
    if (*at + header + n > length) {
        return FALSE;
    }
    *contents = message + *at + header;
    *size = n;
    *at += header + n;
    return TRUE;
}

/* Appends bytes to the key while there is room for them and the zero. */
void append_key(char* key, u32* used, const u8* bytes, u32 count) {
    while (count-- > 0 && *used < REDIAL_KEY_SIZE - 1) {
        key[(*used)++] = static_cast<char>(*bytes++);
    }
    key[*used] = 0;
}

BOOLEAN same_key(const RedialEntry* entry, const char* key) {
    return std::strncmp(entry->key, key, REDIAL_KEY_SIZE) == 0;
}

RedialEntry* find_number_locked(Card* card, const char* key) {
    for (RedialEntry* entry = card->redials; entry != nullptr; entry = entry->next) {
        if (same_key(entry, key)) {
            return entry;
        }
    }
    return nullptr;
}

RedialEntry* find_string_locked(Card* card, u16 applid, const char* key) {
    for (RedialEntry* entry = card->redials; entry != nullptr; entry = entry->next) {
        if (entry->applid == applid && same_key(entry, key)) {
            return entry;
        }
    }
    return nullptr;
}

RedialEntry* find_ref_locked(Card* card, u16 applid, u32 ref) {
    for (RedialEntry* entry = card->redials; entry != nullptr; entry = entry->next) {
        if (entry->applid == applid && entry->ref == ref) {
            return entry;
        }
    }
    return nullptr;
}

u32 count_locked(Card* card, const char* key) {
    u32 sum = 0;
    for (const RedialEntry* entry = card->redials; entry != nullptr; entry = entry->next) {
        if (same_key(entry, key)) {
            sum += entry->attempts;
        }
    }
    return sum;
}

BOOLEAN unlink_locked(Card* card, RedialEntry* entry) {
    for (RedialEntry** link = &card->redials; *link != nullptr; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            entry->next = nullptr;
            return TRUE;
        }
    }
    return FALSE;
}

/* An entry out of its list: freed now when its timer or its queued DPC could
   be stopped, else left to the DPC that is already under way. */
void release_locked(RedialEntry* entry) {
    if (KeCancelTimer(&entry->timer) || KeRemoveQueueDpc(&entry->dpc)) {
        ExFreePoolWithTag(entry, REDIAL_TAG);
    } else {
        entry->orphaned = 1;
    }
}

void del_entry_locked(Card* card, RedialEntry* entry) {
    if (unlink_locked(card, entry)) {
        release_locked(entry);
    } else {
        KeCancelTimer(&entry->timer);
    }
}

void del_number_locked(Card* card, const char* key) {
    for (RedialEntry* entry; (entry = find_number_locked(card, key)) != nullptr;) {
        del_entry_locked(card, entry);
    }
}

} // namespace

BOOLEAN MakeRedialKey(const u8* connect_req, char* key) {
    key[0] = 0;
    const u32 length = capi_get_u16(connect_req);
    u32 at = CONNECT_REQ_OFFSET_CALLED;
    const u8* number;
    u32 number_size;
    if (!read_struct(connect_req, length, &at, &number, &number_size) || number_size < 2) {
        return FALSE;
    }
    u32 used = 0;
    append_key(key, &used, number + 1, number_size - 1);
    const u8* skipped;
    u32 skipped_size;
    const u8* subaddress;
    u32 subaddress_size;
    if (read_struct(connect_req, length, &at, &skipped, &skipped_size) &&
        read_struct(connect_req, length, &at, &subaddress, &subaddress_size) &&
        subaddress_size >= 2) {
        const u8 bar = '|';
        append_key(key, &used, &bar, 1);
        append_key(key, &used, subaddress + 1, subaddress_size - 1);
    }
    return TRUE;
}

BOOLEAN AddRedialEntry(Card* card, const u8* connect_req) {
    if (!is_limited(card)) {
        return TRUE;
    }
    char key[REDIAL_KEY_SIZE];
    if (!MakeRedialKey(connect_req, key) || key[0] == 0) {
        return TRUE;
    }
    const u16 applid = capi_get_u16(connect_req + 2);
    const u32 address = capi_get_u32(connect_req + 8);
    SpinLockGuard guard(&RedialLock);
    if (count_locked(card, key) >= card->redial_limit) {
        return FALSE;
    }
    if (RedialEntry* entry = find_string_locked(card, applid, key)) {
        if (entry->attempts >= card->redial_limit) {
            return FALSE;
        }
        ++entry->attempts;
        entry->ref = address;
        return TRUE;
    }
    auto* entry = static_cast<RedialEntry*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(RedialEntry), REDIAL_TAG));
    if (entry == nullptr) {
        return FALSE;
    }
    RtlZeroMemory(entry, sizeof(RedialEntry));
    std::memcpy(entry->key, key, sizeof(key));
    entry->card = card;
    entry->attempts = 1;
    entry->applid = applid;
    entry->ref = address;
    RedialEntry** tail = &card->redials;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = entry;
    KeInitializeTimer(&entry->timer);
    KeInitializeDpc(&entry->dpc, RedialTimeout, entry);
    LARGE_INTEGER due;
    due.QuadPart = -REDIAL_LIFE_100NS;
    KeSetTimer(&entry->timer, due, &entry->dpc);
    return TRUE;
}

void ModRedialEntry(Card* card, const u8* message) {
    if (!is_limited(card) || capi_get_u16(message) < CAPI_MESSAGE_MIN) {
        return;
    }
    const u16 applid = capi_get_u16(message + 2);
    const u8 command = message[4];
    const u8 subcommand = message[5];
    const u32 address = capi_get_u32(message + 8);
    SpinLockGuard guard(&RedialLock);
    if (command == CAPI_CONNECT && subcommand == CAPI_CONF) {
        if (RedialEntry* entry = find_ref_locked(card, applid, address & 0xFF)) {
            entry->ref = address;
        }
    } else if (command == CAPI_CONNECT_B3 && subcommand == CAPI_CONF) {
        if (RedialEntry* entry = find_ref_locked(card, applid, address & 0xFFFF)) {
            entry->ref = address;
        }
    } else if (command == CAPI_CONNECT_B3_ACTIVE && subcommand == CAPI_RESP) {
        if (RedialEntry* entry = find_ref_locked(card, applid, address)) {
            char key[REDIAL_KEY_SIZE];
            std::memcpy(key, entry->key, sizeof(key));
            del_number_locked(card, key);
        }
    }
}

void RedialTimeout(PKDPC, PVOID context, PVOID, PVOID) {
    auto* entry = static_cast<RedialEntry*>(context);
    SpinLockGuard guard(&RedialLock);
    if (entry->orphaned) {
        ExFreePoolWithTag(entry, REDIAL_TAG);
        return;
    }
    /* The timer has expired and this DPC runs, so nothing else refers to the
       entry once it is out of the list. */
    Card* card = entry->card;
    char key[REDIAL_KEY_SIZE];
    std::memcpy(key, entry->key, sizeof(key));
    unlink_locked(card, entry);
    ExFreePoolWithTag(entry, REDIAL_TAG);
    del_number_locked(card, key);
}

void DelRedialNumber(Card* card, const char* key) {
    SpinLockGuard guard(&RedialLock);
    del_number_locked(card, key);
}

void DelRedialEntryEx(Card* card, RedialEntry* entry) {
    SpinLockGuard guard(&RedialLock);
    del_entry_locked(card, entry);
}

RedialEntry* FindRedialNumber(Card* card, const char* key) {
    SpinLockGuard guard(&RedialLock);
    return find_number_locked(card, key);
}

RedialEntry* FindRedialEntryString(Card* card, u16 applid, const char* key) {
    SpinLockGuard guard(&RedialLock);
    return find_string_locked(card, applid, key);
}

RedialEntry* FindRedialEntryRef(Card* card, u16 applid, u32 ref) {
    SpinLockGuard guard(&RedialLock);
    return find_ref_locked(card, applid, ref);
}

u32 GetRedialNumber(Card* card, const char* key) {
    SpinLockGuard guard(&RedialLock);
    return count_locked(card, key);
}

void DelRedialCard(Card* card) {
    SpinLockGuard guard(&RedialLock);
    while (RedialEntry* entry = card->redials) {
        card->redials = entry->next;
        entry->next = nullptr;
        release_locked(entry);
    }
}

} // namespace isdnorva
