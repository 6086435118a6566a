/* The analog-phone client: one internal CAPI application per analog port
   of a passive adapter, turning the telephone's hook and key events into
   call control and the calls' events back into ringing and tones.

   A POTS_Client is one zeroed non-paged allocation that the adapter's Card
   points at (two slots, port 1 first). Every message of every client is
   handled on the analog-phone thread; the hook debounce and the standby
   timer only post their expiry to that thread (the `posted` bits and a
   notification node), so that one thread alone changes a client's state.
   The signal data of a client's application is a pointer token of the
   client: a notification that outlives the client finds nothing. */
#pragma once

#include "isdnorva.h"

namespace isdnorva {

enum : u32 {
    POTS_NUMBER_FIELD = 33, /* MSN and subaddress: 32 characters and a zero */
    POTS_DIGITS_MAX = 20,
    POTS_STANDBY_DEFAULT_S = 3,
    POTS_VOICE_CIP_DEFAULT = 1,
};

/* Physical (call-level) states. */
enum : i32 {
    POTS_PHYS_IDLE = 0,
    POTS_PHYS_DIALLING = 1,
    POTS_PHYS_OUTGOING = 2,
    POTS_PHYS_RINGING = 3,
    POTS_PHYS_UNUSED = 4,
    POTS_PHYS_ANSWERING = 5,
    POTS_PHYS_CLEARING = 6,
    POTS_PHYS_CLEARED = 7,
    POTS_PHYS_CONNECTED = 8,
    POTS_PHYS_STATES = 9,
};

/* Logical (B3-level) states. */
enum : i32 {
    POTS_B3_NONE = 0,
    POTS_B3_REQ = 1,
    POTS_B3_UNUSED2 = 2,
    POTS_B3_UP = 3,
    POTS_B3_UNUSED4 = 4,
    POTS_B3_DISC_REQ = 5,
    POTS_B3_DISC_IND = 6,
    POTS_B3_ACTIVE = 7,
    POTS_B3_STATES = 8,
};

/* Listen states. */
enum : u32 {
    POTS_LISTEN_OFF = 0,
    POTS_LISTEN_REQUESTED = 1,
    POTS_LISTEN_ON = 2,
    POTS_LISTEN_OFF_REQUESTED = 3,
};

struct POTS_Client {
    Card* card;
    KDPC standby_dpc;
    KTIMER standby_timer;
    KTIMER debounce_timer;
    KDPC debounce_dpc;
    u32 standby_time; /* seconds */
    u32 address;      /* controller, PLCI or NCCI */
    u16 applid;
    u16 voice_cip;
    i32 physical_state;
    i32 logical_state;
    u32 listen_state;
    u8 b3_wanted;
    u8 hook; /* 1 off hook */
    u8 standby_running;
    u8 msn_check;
    u8 subaddress_check;
    char msn[POTS_NUMBER_FIELD];
    char subaddress[POTS_NUMBER_FIELD];
    char digits[POTS_DIGITS_MAX + 1];
    u8 hash;
    /* The client's own bookkeeping. */
    u32 token;     /* signal data of its application */
    LONG posted;   /* POTS_POSTED_* bits of timer expiries for the thread (serve lock) */
    u8 closing;    /* POTS_Client_Exit runs: the thread serves it no more */
    KEVENT served; /* set by the thread when it lets go of a closing client */
};

/* What the timers post to the analog-phone thread. */
enum : LONG {
    POTS_POSTED_DEBOUNCE = 1,
    POTS_POSTED_STANDBY = 2,
};

/* The signal function of the clients' applications. */
void capi_callback(CapiEntry* capi, u16 applid, u32 signal_data);

/* The analog-phone thread's service of one notification node: the timer
   work posted for the node's client, then every message waiting for it. */
void POTS_ServeNode(CapiEntry* capi, NotifyNode* node);

} // namespace isdnorva
