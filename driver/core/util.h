/* Small services of the driver core that several parts share: the event-log
   writer, the lookups in the driver-wide adapter tables, the lending of
   bundle records, each adapter's table of the applications it serves, the
   big-endian field routines of PPP, a hexadecimal dump for log texts, the
   builders of two manufacturer indications and two operations on locked
   queues. The redial limiter is in redial.h. */
#pragma once

#include "capi_message.h"
#include "isdnorva.h"
#include "ks_queue.h"
#include "orva/eventlog_messages.h"

namespace isdnorva {

/* Writes one event-log entry per 152-byte packet: the text (or none) in each,
   the dump dwords spread over as many packets as they need. */
void ErrorLogW(PVOID io_object, u32 message_id, NTSTATUS final_status, const WCHAR* text,
               const u32* dump, u32 dump_dwords);

enum : u8 {
    CONTROLLER_NOT_STARTED = 0, /* the name is known, its adapter has not started */
    CONTROLLER_UNKNOWN = 16,    /* the name is in no table */
    INSTANCE_UNKNOWN = MAX_INSTANCES,
};

/* The controller of the started adapter of that name (exact comparison),
   CONTROLLER_NOT_STARTED or CONTROLLER_UNKNOWN. */
u8 GetControllerByName(CapiEntry* capi, const char* name);
/* The first instance whose card_names entry is the name, INSTANCE_UNKNOWN
   when none is. */
u8 GetNameInstance(CapiEntry* capi, const char* name);
/* Lends the first free bundle record of the instance; null when all four are
   lent or the instance is out of range. */
DevMLP* AllocCardMLP(CapiEntry* capi, u8 instance);

/* One application known to an adapter, in the Card's users list, newest
   first. A node lives from AddUser to DelUser (or DelAllUsers). */
struct User {
    User* next;
    u16 applid;
    u16 mapped_applid; /* the ApplID towards a terminal adapter */
    u16 block_length;
    u8 max_connections;
    u8 max_blocks;
    u32 mark; /* set by MANU_ORVA_POTS_ID: an analog-port application */
};

enum UserKey : u8 {
    BY_MAPPED_APPLID = 0,
    BY_APPLID = 1,
};

/* Enters the application unless it is already there; without memory it is
   not entered. */
void AddUser(Card* card, u16 applid, u8 max_connections, u8 max_blocks, u16 block_length);
User* GetUser(Card* card, u16 applid, u8 by_applid);
/* The lookups and changes of the terminal adapter family, by value under
   the list's lock, so that no node is read after another thread freed it.
   AddMappedUser enters an application under a mapped id of its own (FALSE
   when it is there already or without memory). FindUserId answers the
   other id of the node found by own id (by_applid set) or by mapped id,
   FALSE when none matches. SetUserMark sets the mark of the node with that
   own id (FALSE when none). WalkUsers calls `visit` for each node, newest
   first, under the lock, until it answers TRUE; the visitor must not call
   back into the list. */
BOOLEAN AddMappedUser(Card* card, u16 applid, u16 mapped_applid, u8 max_connections, u8 max_blocks,
                      u16 block_length);
BOOLEAN FindUserId(Card* card, u16 applid, u8 by_applid, u16* other);
BOOLEAN SetUserMark(Card* card, u16 applid, u32 mark);
BOOLEAN WalkUsers(Card* card, BOOLEAN (*visit)(User* user, void* argument), void* argument);
void DelUser(Card* card, u16 applid);
/* Frees every node of the adapter's list; called when the adapter is removed. */
void DelAllUsers(Card* card);
/* The registered number of B3 data blocks, 0 when the application is not
   in the list. */
u8 GetMaxBlocks(Card* card, u16 applid);
/* The registered B3 block length, 0 when the application is not in the list. */
u16 GetBlkSize(Card* card, u16 applid, u8 by_applid);

/* Two upper-case hexadecimal digits per byte, separated by blanks; the text
   needs 3 * count bytes (one when count is 0). Answers the terminating zero. */
char* shextochar(const u8* bytes, char* text, u16 count);

void WordWrVal(u8* at, u16 value);
void DWordWrVal(u8* at, u32 value);
u16 GetWord(const u8* at);
u32 GetDWord(const u8* at);

/* Builds the MANU_ORVA_POTS_EVENT indication (POTS_EVENT_SIZE bytes) for the
   application in the caller's buffer; the caller queues it for the
   application. */
void SendPotsEvent(Card* card, u8* buffer, u8 event, u16 applid);
/* Builds the MANU_ORVA_LAYER2_PROT indication (L2_PROT_SIZE bytes) in the
   caller's buffer. */
void ISDNORVA_L2_Prot(Card* card, u8* buffer, u16 applid, u32 layer2_protocol);

/* Removes the last entry under the queue's lock; null when it is empty. */
PLIST_ENTRY Q_ExInterlockedRemoveTailList(KS_queue* queue);

enum : u32 {
    /* No queue of the stack comes near this; a count that reaches it means a
       broken list, and the count stops there. */
    QUEUE_COUNT_MAX = 0x10000,
};

/* The number of entries, counted under the queue's lock; the order is left
   as it was. */
u32 GetQueueCount(KS_queue* queue);

} // namespace isdnorva
