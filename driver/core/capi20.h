/* The CAPI application manager: one Context per registered application.

   A Context is one non-paged allocation: the header below, then the message
   ring, then the data ring. The message ring holds whole CAPI messages as
   they were stored, each beginning with its u16 length; a u16 0xFFFF where a
   record would start sends the reader back to the ring's start. The data
   ring holds the payload of waiting DATA_B3_IND messages; it has no marker,
   because the reader takes each block's place from the DATA_B3_IND that
   names it. Both rings are sized once, at registration; storing a message
   never allocates.

   The CapiEntry's 20 ContextSlots find a context by its ApplID. A context
   that has become the client of a multilink bundle leaves its slot but keeps
   its rings; it is then found through its bundle. One driver-wide spin lock
   guards the slot table and the ApplID counter; each context's own spin
   lock guards its ring positions and counts, which writers (adapter worker
   threads, the multilink thread, callers of the down path) and readers (the
   driver-wide threads, callers of the get-message call) change from
   different threads.

   When a message is stored for an application its signal function is
   called. The signal functions of the three driver-wide threads move one
   NotifyNode from the free list to the thread's queue and wake the thread;
   with no free node the notice is dropped and the message waits in its ring.
   A released application's queued nodes go back to the free list, so that no
   notice names an application that is gone. */
#pragma once

#include "capi_message.h"
#include "isdnorva.h"

namespace isdnorva {

/* CAPI 2.0 info values returned by the manager. */
enum : u16 {
    CAPI_INFO_OK = 0x0000,
    CAPI_INFO_TOO_MANY_APPLICATIONS = 0x1001,
    CAPI_INFO_BLOCK_SIZE_TOO_SMALL = 0x1002,
    CAPI_INFO_BUFFER_TOO_LARGE = 0x1003,
    CAPI_INFO_CONNECTIONS_NOT_SUPPORTED = 0x1005,
    CAPI_INFO_BLOCK_SIZE_TOO_LARGE = 0x1008,
    CAPI_INFO_ILLEGAL_APPLID = 0x1101,
    CAPI_INFO_ILLEGAL_COMMAND = 0x1102, /* also: message shorter than 12 bytes */
    CAPI_INFO_QUEUE_FULL = 0x1103,
    CAPI_INFO_QUEUE_EMPTY = 0x1104,
    CAPI_INFO_QUEUE_OVERFLOW = 0x1105,
    CAPI_INFO_BUSY = 0x1107,
    CAPI_INFO_ILLEGAL_CONTROLLER = 0x2002,
    CAPI_INFO_OUT_OF_PLCI = 0x2003,
    CAPI_INFO_ILLEGAL_PARAMETER = 0x2007,
    CAPI_INFO_FLAGS_NOT_SUPPORTED = 0x300A,
    CAPI_INFO_DATA_LENGTH_NOT_SUPPORTED = 0x300C,
};

/* CAPI 2.0 commands and subcommands. */
enum : u8 {
    CAPI_ALERT = 0x01,
    CAPI_CONNECT = 0x02,
    CAPI_CONNECT_ACTIVE = 0x03,
    CAPI_DISCONNECT = 0x04,
    CAPI_LISTEN = 0x05,
    CAPI_INFO = 0x08,
    CAPI_SELECT_B_PROTOCOL = 0x41,
    CAPI_FACILITY = 0x80,
    CAPI_CONNECT_B3 = 0x82,
    CAPI_CONNECT_B3_ACTIVE = 0x83,
    CAPI_DISCONNECT_B3 = 0x84,
    CAPI_DATA_B3 = 0x86,
    CAPI_RESET_B3 = 0x87,
    CAPI_CONNECT_B3_T90_ACTIVE = 0x88,
    CAPI_MANUFACTURER = 0xFF,

    CAPI_REQ = 0x80,
    CAPI_CONF = 0x81,
    CAPI_IND = 0x82,
    CAPI_RESP = 0x83,
};

/* Registration bounds. The message buffer minimum, 1024 bytes per
   connection and one more, must fit the 16-bit buffer size, which allows at
   most 62 connections. The data ring of one application is bounded so that
   one registration cannot take the non-paged pool: 1 MiB holds 62
   connections of 7 blocks of 2048 bytes. */
enum : u32 {
    CAPI_MSG_BUFFER_PER_CONNECTION = 1024,
    CAPI_MAX_CONNECTIONS = 62,
    CAPI_MAX_BLOCK_LENGTH = 2048,
    CAPI_MAX_DATA_RING = 0x100000,
    CAPI_CONTROLLERS = 15,
    CAPI_PLCIS = 8,
    CAPI_CONTROLLER_MASK = 0x7F,
    CONTEXT_TAG = 0x206D6457, /* 'Wdm ' */
    CAPI_RING_MARKER = 0xFFFF,
    NDIS_PROFILE_HEAD = 88,
};

/* Connection table states. */
enum : u16 {
    CONN_FREE = 0,
    CONN_CONNECT_REQ = 1,
    CONN_OUTGOING_PLCI = 2,
    CONN_CONNECT_IND = 3,
    CONN_ACCEPTED = 5,
    CONN_REJECTED_OR_DISC_REQ = 6,
    CONN_DISCONNECT_IND = 7,
    CONN_CONNECTED = 8,
    CONN_CONNECT_B3_REQ = 9,
    CONN_CONNECT_B3_IND = 10,
    CONN_B3_SETUP = 11,
    CONN_DISCONNECT_B3_REQ = 13,
    CONN_DISCONNECT_B3_IND = 14,
    CONN_B3_ACTIVE = 15,
};

struct ConnEntry {
    u32 address; /* PLCI, or NCCI while a B3 connection exists; 0 when free */
    u16 state;
    u16 msgno; /* message number of the last tracked message */
};

typedef void (*CapiSignal)(CapiEntry* capi, u16 applid, u32 signal_data);

struct Context {
    CapiEntry* capi;
    ContextSlot* slot; /* null while suspended */
    Card* card;
    u32 cip_mask[CAPI_CONTROLLERS];
    u32 info_mask[CAPI_CONTROLLERS];
    u32 signal_data;
    u8* msg_start;
    u8* msg_end;
    u8* msg_read;
    u8* msg_write;
    u8* data_start;
    u8* data_end;
    u8* data_read;
    u8* data_write;
    /* The message and data block the application fetched last: they stay
       as they are until its next get, so the writers treat them as still
       waiting. Null when none is held. */
    u8* msg_held;
    u8* data_held;
    u8* profile;
    CapiSignal signal;
    u8* mlp_request;
    ConnEntry conn[CAPI_CONTROLLERS][CAPI_PLCIS];
    u16 mlp_msgno;
    u16 applid;
    u16 msg_count;
    u16 data_count;
    u16 msg_buffer_size;
    u16 max_connections;
    u16 max_blocks;
    u16 block_length;
    u8 ndis_client;
    u8 profile_offered;
    u8 named;
    u8 controller;
    u8 name_index;
    char name[CARD_NAME_SIZE];
    u8 offer[CAPI_CONTROLLERS][CAPI_PLCIS];
    u8 offer_voice[CAPI_CONTROLLERS][CAPI_PLCIS];
    u8 ndis_profile[NDIS_PROFILE_HEAD];
    u8 controller_assigned;
    /* A message for the application found its ring full and was lost; the
       application's next get through the Win32 interface says so with
       0x1105, as CAPI 2.0 reports a queue overflow. Under ring_lock. */
    u8 lost;
    KSPIN_LOCK ring_lock; /* guards the ring positions and counts */
    /* One for the registration, one for each use in flight taken by
       ReferContext; the memory goes with the last (context lock held). */
    LONG references;
};

/* Slot scan order of AllocContext. */
enum SlotOrder : u8 { SLOTS_DESCENDING = 0, SLOTS_ASCENDING = 1 };
/* capi_write_msg and capi_write_data: only test for room, or store. */
enum RingWrite : u8 { RING_TEST = 0, RING_COMMIT = 1 };
/* AcquireEachContext: continue, or start again. */
enum Enumerate : u8 { ENUM_NEXT = 0, ENUM_RESTART = 1 };
/* ISDNORVA_capi_register: for every card, or for one card by name. */
enum Naming : u8 { NOT_NAMED = 0, NAMED = 1 };
/* ISDNORVA_GetController: by present card, or by the card-name table. */
enum NameLookup : u8 { BY_CARD = 0, BY_TABLE = 1 };

/* ---------------------------------------------------------- context store */
Context* AllocContext(CapiEntry* capi, u8 named, u32 ring_size, u8 ascending);
void FreeContext(Context* context);
void SuspendContext(CapiEntry* capi, Context* context);
void ResumeContext(CapiEntry* capi, Context* context);
Context* AcquireContext(CapiEntry* capi, u16 applid);
/* Looks the application up and keeps its context from being freed until
   DerefContext: a release meanwhile unlinks it, the last reference frees
   it. */
Context* ReferContext(CapiEntry* capi, u16 applid);
/* The same for the context in slot `slot` (below MAX_SLOTS), whatever its id. */
Context* ReferSlot(CapiEntry* capi, u32 slot);
/* One more reference to a context the caller knows to be alive (a bundle's
   client, which its bundle keeps). */
Context* ReferHeld(Context* context);
void DerefContext(Context* context);
Context* TakeContext(CapiEntry* capi, u16 applid);
Context* AcquireEachContext(CapiEntry* capi, u8 restart, u8 ascending);
void CleanContext(CapiEntry* capi, Card* card, Context* context);
/* Sets both rings empty at their start: the message ring of
   `msg_buffer_size` bytes directly behind the header, the data ring of
   `data_size` bytes behind it. */
void InitContextRings(Context* context, u16 msg_buffer_size, u32 data_size);

/* A context referenced for the time of one use: null when the
   application is not registered (or `applid` is 0). */
class ContextReference {
  public:
    ContextReference(CapiEntry* capi, u16 applid) : context(ReferContext(capi, applid)) {}
    /* Takes over a reference already taken (ReferSlot, ReferHeld). */
    explicit ContextReference(Context* referenced) : context(referenced) {}
    ~ContextReference() { DerefContext(context); }
    ContextReference(const ContextReference&) = delete;
    ContextReference& operator=(const ContextReference&) = delete;
    Context* const context;
};

/* The contexts of every slot, each referenced for the time of a scan of the
   applications: a release meanwhile unlinks a context from its slot, but
   its memory stays until the scan is through. Taken before a lock under
   which the scan runs, it is let go after that lock, so that no context is
   freed under it. */
class SlotReferences {
  public:
    explicit SlotReferences(CapiEntry* capi);
    ~SlotReferences();
    SlotReferences(const SlotReferences&) = delete;
    SlotReferences& operator=(const SlotReferences&) = delete;
    Context* operator[](u32 slot) const { return contexts[slot]; }

  private:
    Context* contexts[MAX_SLOTS];
};

/* ---------------------------------------------------------- rings */
u8* capi_write_msg(Context* context, const u8* message, u8 commit);
/* Refuses a block longer than the registered block length rather than
   cutting it. */
u8* capi_write_data(Context* context, const u8* data, u16 length, u8 commit);
const u8* capi_read_msg_data(Context* context);
/* Takes the oldest message off the ring and copies it (at most
   CAPI_MESSAGE_MAX bytes) to `out` while the ring is locked: the driver's
   own reader, whose copy a writer cannot overwrite once the ring is empty
   and starts again at its start. FALSE when the ring is empty. */
BOOLEAN capi_take_msg(Context* context, u8* out);
/* Takes every waiting message of controller `controller` out of the
   rings and keeps the others in their order, DATA_B3_IND payload included,
   all under the ring lock; the message and block the application fetched
   last stay intact. When no room can be had for the copy, everything
   stays. */
void capi_drop_controller_msgs(Context* context, u8 controller);
const u8* capi_peek_msg(CapiEntry* capi, u16 applid);
/* Whether a message for the application was lost since this was last
   asked, and clears the mark; 0 for an unknown application. */
u8 capi_take_lost(CapiEntry* capi, u16 applid);
/* Marks a message for the application as lost. */
void capi_mark_lost(Context* context);
void NotifyUser(CapiEntry* capi, Context* context);

/* Stores a message for the application and, when it was stored, signals it.
   FALSE when the ring had no room: the message is lost. */
BOOLEAN capi_deliver_msg(CapiEntry* capi, Context* context, const u8* message);
/* Stores a DATA_B3_IND whose payload is `data` (its Data length bytes): the
   payload goes to the data ring, the message is stored in its 30-byte form
   with Data 0 and Data64 the block's address, and the application is
   signalled. A message shorter than 22 bytes, a Data length above the
   registered block length, or no room in either ring drops both (FALSE). */
BOOLEAN capi_deliver_data_ind(CapiEntry* capi, Context* context, const u8* message, const u8* data);

/* ---------------------------------------------------------- notification */
/* Returns to the free list every node queued for a driver-wide thread that
   carries `signal_data`. */
void DropNotifyNodes(CapiEntry* capi, u32 signal_data);
/* The nodes queued for a context that goes, unless another application
   shares its signal data. */
void DropContextNotifications(CapiEntry* capi, const Context* context);

/* Signal functions for applications served by the driver-wide threads: each
   queues a node with the signal data for its thread (QueueNotify). */
void SignalPotsThread(CapiEntry* capi, u16 applid, u32 signal_data);
void SignalW32Thread(CapiEntry* capi, u16 applid, u32 signal_data);
void SignalMlpThread(CapiEntry* capi, u16 applid, u32 signal_data);

/* ---------------------------------------------------------- exports */
u16 ISDNORVA_capi_register(CapiEntry* capi, u16 msg_buffer_size, u16 max_connections,
                           u16 max_blocks, u16 block_length, Context** out_context, u16* out_applid,
                           u8 named, const char* name, u8 ascending);
u16 ISDNORVA_capi_release(CapiEntry* capi, u16 applid);
/* `given` is the number of bytes the caller handed over at `message`; the
   message's own length field must not claim more. */
u16 ISDNORVA_capi_put_message(CapiEntry* capi, u16 applid, const u8* message, u32 given);
u16 ISDNORVA_capi_get_message(CapiEntry* capi, u16 applid, const u8** out);
u16 ISDNORVA_capi_set_signal(CapiEntry* capi, u16 applid, CapiSignal signal, u32 signal_data);
u16 ISDNORVA_GetProfile(CapiEntry* capi, u8* buffer, u16 controller);
u8 ISDNORVA_GetController(CapiEntry* capi, const char* name, u8 by_table);
CapiEntry* ISDNORVA_GetCapiPointer();
Card* ISDNORVA_GetCardPointer(u32 controller);
void ISDNORVA_GetVersion(u8* buffer);

enum : u32 { CAPI_VERSION_SIZE = 8 };

} // namespace isdnorva
