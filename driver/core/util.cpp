/* The adapter-table lookups, the bundle-record lending, the user table and
   the small helpers.

   Each Card keeps its applications in a singly linked list of User nodes,
   newest first. The list is changed on callers' threads (manufacturer
   requests) and read on the adapter's worker thread and the terminal adapter
   paths, so every walk and change holds UserLock, one spin lock for the
   lists of all adapters (the Card has no room for one of its own). GetUser
   hands out a node that stays valid until the application is deleted; the
   terminal adapter family, whose worker reads the list while callers
   delete from it, only looks up and changes by value under the lock. */
#include "util.h"

#include "capi20.h"
#include "capi_path.h"

#include "orva/manufacturer.h"

#include <cstring>

namespace isdnorva {

namespace {

constexpr ULONG USER_TAG = 'O' | ('r' << 8) | ('U' << 16) | ('s' << 24);

/* The driver's own bug check: a locked-queue call was given no queue. */
constexpr ULONG BUGCHECK_NULL_QUEUE = 0xDEAD0103;

KSPIN_LOCK UserLock = 0;

/* A table name holds at most 15 characters and its zero; a longer name
   matches none, and an empty one matches no unused slot. */
BOOLEAN same_name(const char* table_name, const char* name) {
    if (name[0] == 0) {
        return FALSE;
    }
    for (u32 i = 0; i < CARD_NAME_SIZE; ++i) {
        if (table_name[i] != name[i]) {
            return FALSE;
        }
        if (name[i] == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

User* find_user(Card* card, u16 applid, u8 by_applid) {
    for (User* user = card->users; user != nullptr; user = user->next) {
        if ((by_applid ? user->applid : user->mapped_applid) == applid) {
            return user;
        }
    }
    return nullptr;
}

} // namespace

u8 GetControllerByName(CapiEntry* capi, const char* name) {
    if (capi == nullptr || name == nullptr) {
        return CONTROLLER_UNKNOWN;
    }
    for (u32 controller = 1; controller < capi->next_controller; ++controller) {
        Card* card = GetCardByIndex(controller - 1);
        if (card != nullptr && same_name(card->name, name)) {
            return card->controller;
        }
    }
    for (const auto& known : capi->card_names) {
        if (same_name(known, name)) {
            return CONTROLLER_NOT_STARTED;
        }
    }
    return CONTROLLER_UNKNOWN;
}

u8 GetControllerByName(const char* name) {
    return GetControllerByName(pstCapiEntry, name);
}

u8 GetNameInstance(CapiEntry* capi, const char* name) {
    if (capi == nullptr || name == nullptr) {
        return INSTANCE_UNKNOWN;
    }
    for (u8 instance = 0; instance < MAX_INSTANCES; ++instance) {
        if (same_name(capi->card_names[instance], name)) {
            return instance;
        }
    }
    return INSTANCE_UNKNOWN;
}

u8 GetNameInstance(const char* name) {
    return GetNameInstance(pstCapiEntry, name);
}

DevMLP* AllocCardMLP(CapiEntry* capi, u8 instance) {
    if (capi == nullptr || instance >= MAX_INSTANCES) {
        return nullptr;
    }
    for (DevMLP& bundle : capi->bundle_store[instance]) {
        if (!bundle.in_use) {
            bundle.in_use = 1;
            return &bundle;
        }
    }
    return nullptr;
}

BOOLEAN AddMappedUser(Card* card, u16 applid, u16 mapped_applid, u8 max_connections, u8 max_blocks,
                      u16 block_length) {
    SpinLockGuard guard(&UserLock);
    if (find_user(card, applid, BY_APPLID) != nullptr) {
        return FALSE;
    }
    auto* user = static_cast<User*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(User), USER_TAG));
    if (user == nullptr) {
        return FALSE;
    }
    user->applid = applid;
    user->mapped_applid = mapped_applid;
    user->block_length = block_length;
    user->max_connections = max_connections;
    user->max_blocks = max_blocks;
    user->mark = 0;
    user->next = card->users;
    card->users = user;
    return TRUE;
}

void AddUser(Card* card, u16 applid, u8 max_connections, u8 max_blocks, u16 block_length) {
    AddMappedUser(card, applid, applid, max_connections, max_blocks, block_length);
}

BOOLEAN FindUserId(Card* card, u16 applid, u8 by_applid, u16* other) {
    SpinLockGuard guard(&UserLock);
    const User* user = find_user(card, applid, by_applid);
    if (user == nullptr) {
        return FALSE;
    }
    *other = by_applid ? user->mapped_applid : user->applid;
    return TRUE;
}

BOOLEAN SetUserMark(Card* card, u16 applid, u32 mark) {
    SpinLockGuard guard(&UserLock);
    User* user = find_user(card, applid, BY_APPLID);
    if (user == nullptr) {
        return FALSE;
    }
    user->mark = mark;
    return TRUE;
}

BOOLEAN WalkUsers(Card* card, BOOLEAN (*visit)(User* user, void* argument), void* argument) {
    SpinLockGuard guard(&UserLock);
    for (User* user = card->users; user != nullptr; user = user->next) {
        if (visit(user, argument)) {
            return TRUE;
        }
    }
    return FALSE;
}

User* GetUser(Card* card, u16 applid, u8 by_applid) {
    SpinLockGuard guard(&UserLock);
    return find_user(card, applid, by_applid);
}

void DelUser(Card* card, u16 applid) {
    SpinLockGuard guard(&UserLock);
    for (User** link = &card->users; *link != nullptr; link = &(*link)->next) {
        if ((*link)->applid == applid) {
            User* user = *link;
            *link = user->next;
            ExFreePoolWithTag(user, USER_TAG);
            break;
        }
    }
}

void DelAllUsers(Card* card) {
    User* user;
    {
        SpinLockGuard guard(&UserLock);
        user = card->users;
        card->users = nullptr;
    }
    while (user != nullptr) {
        User* next = user->next;
        ExFreePoolWithTag(user, USER_TAG);
        user = next;
    }
}

u8 GetMaxBlocks(Card* card, u16 applid) {
    SpinLockGuard guard(&UserLock);
    const User* user = find_user(card, applid, BY_APPLID);
    return user != nullptr ? user->max_blocks : 0;
}

u16 GetBlkSize(Card* card, u16 applid, u8 by_applid) {
    SpinLockGuard guard(&UserLock);
    const User* user = find_user(card, applid, by_applid);
    return user != nullptr ? user->block_length : 0;
}

char* shextochar(const u8* bytes, char* text, u16 count) {
    static const char digits[] = "0123456789ABCDEF";
    char* at = text;
    for (u16 i = 0; i < count; ++i) {
        *at++ = digits[bytes[i] >> 4];
        *at++ = digits[bytes[i] & 0x0F];
        *at++ = ' ';
    }
    if (count > 0) {
        --at;
    }
    *at = 0;
    return at;
}

void WordWrVal(u8* at, u16 value) {
    at[0] = static_cast<u8>(value >> 8);
    at[1] = static_cast<u8>(value);
}

void DWordWrVal(u8* at, u32 value) {
    at[0] = static_cast<u8>(value >> 24);
    at[1] = static_cast<u8>(value >> 16);
    at[2] = static_cast<u8>(value >> 8);
    at[3] = static_cast<u8>(value);
}

u16 GetWord(const u8* at) {
    return static_cast<u16>(at[0] << 8 | at[1]);
}

u32 GetDWord(const u8* at) {
    return static_cast<u32>(at[0]) << 24 | static_cast<u32>(at[1]) << 16 |
           static_cast<u32>(at[2]) << 8 | at[3];
}

void SendPotsEvent(Card* card, u8* buffer, u8 event, u16 applid) {
    capi_put_manufacturer(buffer, POTS_EVENT_SIZE, applid, CAPI_IND, 1, card->controller,
                          orva::MANU_ORVA_POTS_EVENT);
    buffer[MANU_OFFSET_PAYLOAD] = event;
}

void ISDNORVA_L2_Prot(Card* card, u8* buffer, u16 applid, u32 layer2_protocol) {
    capi_put_manufacturer(buffer, L2_PROT_SIZE, applid, CAPI_IND, 1, card->controller,
                          orva::MANU_ORVA_LAYER2_PROT);
    capi_put_u32(buffer + MANU_OFFSET_PAYLOAD, layer2_protocol);
}

PLIST_ENTRY Q_ExInterlockedRemoveTailList(KS_queue* queue) {
    if (queue == nullptr) {
        KeBugCheckEx(BUGCHECK_NULL_QUEUE, 0, 0, 0, 0);
    }
    SpinLockGuard guard(&queue->lock);
    return IsListEmpty(&queue->head) ? nullptr : RemoveTailList(&queue->head);
}

/* Walking the list under its lock gives the same count as rotating it
   through a marker, without the rotation's hazard: a marker taken out by
   another thread would never come round again. */
u32 GetQueueCount(KS_queue* queue) {
    if (queue == nullptr) {
        return 0;
    }
    SpinLockGuard guard(&queue->lock);
    u32 count = 0;
    for (PLIST_ENTRY entry = queue->head.Flink;
         entry != nullptr && entry != &queue->head && count < QUEUE_COUNT_MAX;
         entry = entry->Flink) {
        ++count;
    }
    return count;
}

} // namespace isdnorva
