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
    /* A link's own frame: DATA_B3_REQ, PPP header and a packet as long as
       the longest the peer may send. */
    MLP_ANSWER_AREA = 30 + 4 + 1536,
    MLP_PACKET_SIZE = 1536,    /* a stored LCP or PAP packet, from its Code byte */
    MLP_CREDENTIAL_SIZE = 256, /* a PAP peer-id or password and a zero */
    MLP_ED_ADDRESS = 20,       /* an endpoint discriminator's address */
    /* The bundle's copy of a frame it edits: the largest client block and
       what the edits add. */
    MLP_EDIT_SIZE = 2048 + 64,
    MLP_FRAGMENT_AREA = 30 + 1538, /* a DATA_B3_REQ with Data64, then the fragment */
    MLP_LINKS_MAX = 16,
    MLP_HANDLE_SLOTS = 16, /* client frames in flight on the master */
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
    /* A link's PPP or terminate timer ran out (DevMLP::ppp_expired,
       terminate_expired). */
    MLP_WORK_LINK_TIMERS = 0x10,
};

/* PPP timer kinds (MP::ppp.timer_kind). */
enum : u8 {
    PPP_TIMER_CONFIG = 0,
    PPP_TIMER_AUTHENTICATE = 1,
    PPP_TIMER_DIAL_SLAVES = 2,
    PPP_TIMER_SEND_CONFIG = 10,
    PPP_TIMER_STOPPED = 11,
};

/* LCP flags (MPPppState::lcp_flags). */
enum : u32 {
    LCP_REQUEST_SENT = 0x1,
    LCP_REQUEST_ACKED = 0x2,
    LCP_PEER_REQUEST = 0x4,
    LCP_PEER_ACKED = 0x8,
    LCP_OPEN = 0xF,
};

/* The PPP state of a link; a slave starts from a copy of the master's. */
struct MPPppState {
    u32 magic;
    u32 accm;
    u32 lcp_flags;
    u16 lcp_id;
    u16 pap_id;
    u16 link_discriminator;
    u16 mru;
    u16 auth_protocol;
    u16 pfc;
    u16 acfc;
    u16 accm_present;
    u16 no_auth_owed;
    u16 auth_done;
    u8 chap_pending;
    u8 lcp_retries;
    u8 pap_retries; /* nonzero once this link sent a PAP Authenticate-Request */
    u8 timer_kind;
    /* The client's CHAP Response went out on this link, with this
       identifier: only a Success or Failure of that identifier answers it. */
    u8 chap_responded;
    u8 chap_id;
    /* The answer side: the peer showed on this link the credentials the
       client accepted on the master. */
    u8 peer_checked;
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
    u8 b3_up; /* counted as a connected link from its B3 connection's start to its end */
    char remote_number[MLP_NUMBER_SIZE];
    char remote_subaddress[MLP_NUMBER_SIZE];
    u8 index; /* place in the chain: its timers in the bundle record */
    /* The endpoint discriminator of the peer's request on this slave. */
    u8 peer_ed_sent;
    u8 peer_ed_class;
    u8 peer_ed_length;
    u8 peer_ed[MLP_ED_ADDRESS];
    MPPppState ppp;
    u8 out[MLP_ANSWER_AREA];
};

/* A link's PPP or terminate timer; its deferred call names the link by
   its place in the chain, so that it never touches a link record. */
struct MLPLinkTimer {
    KTIMER timer;
    KDPC dpc;
    DevMLP* bundle;
    u8 index;
    u8 terminate;
};

/* A window slot of the reassembly window: a buffer lent by a card. */
struct MLPWindowEntry {
    u32 sequence;
    u16 length;
    u8 kind; /* MP_FRAGMENT_... */
    u8 valid;
    u8 passed; /* the expected number has gone past it: it waits for the
                  rest of its frame */
    u8* buffer;
};

enum : u8 {
    MP_FRAGMENT_FIRST = 1,
    MP_FRAGMENT_MIDDLE = 2,
    MP_FRAGMENT_LAST = 3,
    MP_FRAGMENT_WHOLE = 4,
};

/* A stored PPP packet, from its Code byte. */
struct MLPPacket {
    u16 length;
    u8 bytes[MLP_PACKET_SIZE];
};

/* The bundle's PPP and multilink negotiation, reset by ppp_init_all. */
struct MLPPppBundle {
    u16 peer_link_discriminator;
    u16 peer_mrru;
    u8 peer_ed[MLP_ED_ADDRESS];
    u8 peer_ed_length;
    u8 peer_ed_class;
    u8 peer_ed_sent;
    u8 multilink_state;
    u8 multilink_links;
    u8 multilink_active;
    u32 receive_wrap;
    u32 send_wrap;
    u16 own_mrru;
    u8 short_sequence;
    u8 request_short_sequence;
    u8 peer_short_sequence;
    u8 request_ed;
    u8 request_ld;
    u16 client_mru;
    u16 auth_protocol;
    u8 allow_pfc;
    u8 allow_acfc;
    u8 allow_multilink;
    u8 peer_options[32];
    u8 option_marks[11];
    u16 ld_counter;
    u32 send_sequence;
    u32 expected;
    u8 queued;
    u8 fragments_seen;    /* a fragment has arrived since the connection began */
    u8 terminate_pending; /* the master's own Terminate-Request is out */
    /* The client's PAP credentials on the master. */
    char pap_peer_id[MLP_CREDENTIAL_SIZE];
    char pap_password[MLP_CREDENTIAL_SIZE];
    /* The answer side: the peer's credentials on the master, kept once the
       client acknowledged them; a slave must show the same. */
    char peer_peer_id[MLP_CREDENTIAL_SIZE];
    char peer_password[MLP_CREDENTIAL_SIZE];
    u8 peer_credentials; /* 1 seen, 2 acknowledged by the client */
    /* The option types the bundle appended to the client's last
       Configure-Request on the master (bit n: type n), which the peer's
       Nak or Reject names on the client's behalf. */
    u32 added_options;
    /* The bundle sent the client's request again itself, under this
       identifier, after the peer refused only what the bundle had added. */
    u8 resent;
    u8 resent_id;
    MLPPacket client_request;
    MLPPacket agreed_request;
    MLPPacket client_pap_ack;
    MLPPacket peer_request;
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
    MLPPppBundle ppp;
    u16 ppp_expired;       /* links whose PPP timer ran out, by index */
    u16 terminate_expired; /* links whose terminate timer ran out */
    MLPLinkTimer ppp_timers[MLP_LINKS_MAX];
    MLPLinkTimer terminate_timers[MLP_LINKS_MAX];
    u8 fragment[MLP_FRAGMENT_AREA];
    u8 edit[MLP_EDIT_SIZE];
};

} // namespace isdnorva
