/* The records of the multilink bundle manager, DevMLP and MP, with their
   states. The driver frame keeps the bundle records in its CapiEntry, so
   that isdnorva.h includes this header where its types are known; the
   model is told in mlp.h. */
#pragma once

#include "orva/mlp_status.h"

namespace isdnorva {

struct Context;
struct CapiEntry;

enum : u32 {
    MLP_NAME_SIZE = 33,       /* bundle name: profile bytes 100 to 131 and a zero */
    MLP_NUMBER_SIZE = 33,     /* a number or subaddress: 32 characters and a zero */
    MLP_PROFILE_HEAD = 88,    /* the profile head a link keeps */
    MLP_COUNTER_SLOTS = 1200, /* seconds of byte counters */
    MLP_SLAVES_MAX = 15,      /* the link table has the master and 15 slaves */
    MLP_RECEIVE_SIZE = 1538,  /* data of the frame being passed to the client */
    MLP_OUT_AREA = 22 + 238,  /* a link's own DATA_B3_REQ and its data */
    MLP_HANDLE_SLOTS = 16,    /* client frames in flight on the master */
    MLP_CYCLE_MS = 1000,
    MLP_DELIVERY_MS = 100,
    MLP_SEQUENCE_MS = 500,
};

/* Link states (MP::state). 4, 7 and 12 are never entered. */
enum : u32 {
    MP_IDLE = 0,
    MP_DIALLING = 1,
    MP_CALL_SETUP = 2,
    MP_OFFERED = 3,
    MP_ANSWERED = 5,
    MP_CLEARING = 6,
    MP_CONNECTED = 8,
    MP_B3_REQUESTED = 9,
    MP_B3_SETUP = 10,
    MP_B3_ANSWERED = 11,
    MP_B3_CLEARING = 13,
    MP_B3_CLEARED = 14,
    MP_PPP = 15,
};

/* Listen states (MP::listen_state). */
enum : u32 {
    LISTEN_OFF = 0,
    LISTEN_PENDING = 1,
    LISTEN_ON = 2,
    UNLISTEN_PENDING = 3,
};

/* Work the deferred calls leave for the multilink thread (DevMLP::work). */
enum : u8 {
    MLP_WORK_CYCLE = 0x01,
    MLP_WORK_DELIVERY = 0x02,
    MLP_WORK_SEQUENCE = 0x04,
    /* A master message waits in its link's ring for room in the client's. */
    MLP_WORK_CLIENT_FULL = 0x08,
};

struct DevMLP;

/* One link of a bundle. */
struct MP {
    MP* next;      /* the bundle's next link; the master is first */
    u16 applid;    /* the link application */
    u8 controller; /* controller number of the link's card, 0 while none */
    MP* ring_next; /* next link of the send ring; null while not in it */
    DevMLP* bundle;
    u32 address; /* controller, PLCI or NCCI of the link's call */
    u32 state;
    u32 listen_state;
    u8 profile[MLP_PROFILE_HEAD];
    u16 msgno; /* last message number used; 0 is skipped */
    u16 cip;
    u16 unconfirmed;
    u8 master;
    u8 answer;
    u8 dial;
    u8 disconnect_pending;
    u8 listen_pending;
    u8 listen_value;
    u8 lent;
    u8 drop_after_conf;
    u8 drop_requested;
    u8 disconnect_after_b3;
    u8 sequence_zero_check;
    u8 dial_retries;
    char remote_number[MLP_NUMBER_SIZE];
    char remote_subaddress[MLP_NUMBER_SIZE];
};

/* A window slot of the reassembly window: a buffer lent by a card. */
struct MLPWindowEntry {
    u8* buffer;
};

/* A client frame in flight on the master: the handle the client gave it.
   The master carries it under the handle of its slot + 1, so that handle 0
   stays the mark of the bundle's own frames. */
struct MLPHandleSlot {
    u16 client_handle;
    u8 used;
};

struct DevMLP {
    DevMLP* next; /* next active bundle */
    struct CapiEntry* capi;
    Context* client;
    MP* master; /* the first link of the chain; the master is always first */
    MP* send_cursor;
    u32 add_backoff;
    u32 drop_settle;
    KTIMER cycle_timer;
    KDPC cycle_dpc;
    KTIMER delivery_timer;
    KDPC delivery_dpc;
    KTIMER sequence_timer;
    KDPC sequence_dpc;
    orva::MlpStatus status;
    u8 answer_protocol;
    u8 dial_protocol;
    u8 answer_links;
    u8 dial_links;
    u8 automatic;
    u8 reserved;
    u8 add_percent;
    u8 drop_percent;
    u16 add_period;
    u16 drop_period;
    LIST_ENTRY delivery; /* DeliveryBlocks for the client, under delivery_lock */
    KSPIN_LOCK delivery_lock;
    KSPIN_LOCK lock; /* the bundle's guard */
    u16 counter_index;
    u16 cip;
    u16 add_countdown;
    u16 drop_countdown;
    u16 send_counters[MLP_COUNTER_SLOTS];
    u16 receive_counters[MLP_COUNTER_SLOTS];
    u8 receive[MLP_RECEIVE_SIZE];
    MLPHandleSlot handles[MLP_HANDLE_SLOTS];
    u8 answer_multilink;
    u8 dial_multilink;
    u8 b_protocol_seen;
    u8 links;
    u8 lent_links;
    u8 idle_dial_links;
    u8 client_dialled;
    u8 closing;
    u8 incoming;
    u8 hold_client_data;
    u8 add_armed;
    u8 drop_armed;
    u8 enum_mark;
    u8 in_use;
    u8 delivery_armed;
    u8 sequence_armed;
    u8 busy;
    u8 log_on_pending; /* MlpOnLogOpen: write the bundle-on record again */
    u8 alive;          /* built and not yet freed: its timers may run */
    u8 work;           /* MLP_WORK_... */
    u8 cycle_armed;
    char name[MLP_NAME_SIZE];
    MLPWindowEntry window[MLP_WINDOW];
};

} // namespace isdnorva
