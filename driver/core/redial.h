/* The redial limiter: on lines of the switch variant JAPAN a fourth call
   attempt to the same number within 180 seconds is refused.

   Each Card keeps a list of RedialEntry records, one per called number key
   and application, new ones at the tail. An entry is created by the first
   CONNECT_REQ of an application to a key and lives 180 seconds from then (its
   one-shot timer runs RedialTimeout), unless a call to its key comes through
   first (CONNECT_B3_ACTIVE_RESP). Either way every entry of the key goes. The
   lists are used by application threads, worker threads and the timer DPCs,
   all under RedialLock. */
#pragma once

#include "isdnorva.h"

namespace isdnorva {

enum {
    REDIAL_KEY_SIZE = 84, /* 83 characters and a zero; longer keys are cut */
    SWITCH_JAPAN = 12,
    REDIAL_DEFAULT_LIMIT = 3,
};

inline constexpr LONGLONG REDIAL_LIFE_100NS = 180LL * 10'000'000;

struct RedialEntry {
    RedialEntry* next;
    Card* card;
    u32 ref; /* the controller, then the PLCI, then the NCCI of the attempt */
    u32 attempts;
    KTIMER timer;
    KDPC dpc;
    u16 applid;
    char key[REDIAL_KEY_SIZE];
    /* Set when the entry left its list while its DPC could no longer be
       withdrawn: the DPC then frees the entry and touches nothing else. */
    u8 orphaned;
};

/* Whether a CONNECT_REQ may go to the adapter: TRUE lets it through. */
BOOLEAN AddRedialEntry(Card* card, const u8* connect_req);
/* Follows a message of a call through the entry's references. */
void ModRedialEntry(Card* card, const u8* message);
void RedialTimeout(PKDPC dpc, PVOID entry, PVOID, PVOID);
void DelRedialNumber(Card* card, const char* key);
void DelRedialEntryEx(Card* card, RedialEntry* entry);
RedialEntry* FindRedialNumber(Card* card, const char* key);
RedialEntry* FindRedialEntryString(Card* card, u16 applid, const char* key);
RedialEntry* FindRedialEntryRef(Card* card, u16 applid, u32 ref);
u32 GetRedialNumber(Card* card, const char* key);
/* Stops the timers and frees every entry of the adapter; called when the
   adapter is removed, before its Card goes. */
void DelRedialCard(Card* card);

/* The number key of a CONNECT_REQ into key (REDIAL_KEY_SIZE bytes): the
   called party number's digits, and "|" and the subaddress octets when the
   called party subaddress has any. FALSE when the message gives no key. */
BOOLEAN MakeRedialKey(const u8* connect_req, char* key);

} // namespace isdnorva
