/* The CAPI face of a passive adapter: the put-message entry, the PLCI layer
   (physical connections, driving layer 3) and the NCCI layer (logical
   connections and their data).

   ORVA100_PutMsg runs on the thread of whoever puts a message: it answers
   a few messages at once, acts on the in-house MANUFACTURER functions and
   copies every other message into a KS_buffer that it posts to
   PLCI_routine or NCCI_routine. Both run on the adapter's worker thread,
   which alone touches the PLCI and NCCI parts of the call records. Every
   message the stack builds for an application is built back to front in
   one pool buffer and handed to Interface_routine, which gives it to
   CAPI_routine on the worker thread.

   The messages of applications are outside input: every struct is read
   within the message's own length, and the PLCI and NCCI numbers of the
   address are checked before they select a call record. */
#pragma once

#include "capi_message.h"
#include "orva100.h"
#include "stack_entry.h"

#include <cstddef>

namespace isdnorva {

/* Command words: command | subcommand << 8. The names of those the PLCI
   and NCCI layers take are in capi_command_name. */
enum : u16 {
    CW_ALERT_REQ = 0x8001,
    CW_CONNECT_REQ = 0x8002,
    CW_DISCONNECT_REQ = 0x8004,
    CW_LISTEN_REQ = 0x8005,
    CW_INFO_REQ = 0x8008,
    CW_SELECT_B_PROTOCOL_REQ = 0x8041,
    CW_FACILITY_REQ = 0x8080,
    CW_CONNECT_B3_REQ = 0x8082,
    CW_DISCONNECT_B3_REQ = 0x8084,
    CW_DATA_B3_REQ = 0x8086,
    CW_RESET_B3_REQ = 0x8087,
    CW_MANUFACTURER_REQ = 0x80FF,
    CW_ALERT_CONF = 0x8101,
    CW_CONNECT_CONF = 0x8102,
    CW_DISCONNECT_CONF = 0x8104,
    CW_LISTEN_CONF = 0x8105,
    CW_INFO_CONF = 0x8108,
    CW_SELECT_B_PROTOCOL_CONF = 0x8141,
    CW_FACILITY_CONF = 0x8180,
    CW_CONNECT_B3_CONF = 0x8182,
    CW_DISCONNECT_B3_CONF = 0x8184,
    CW_DATA_B3_CONF = 0x8186,
    CW_RESET_B3_CONF = 0x8187,
    CW_CONNECT_IND = 0x8202,
    CW_CONNECT_ACTIVE_IND = 0x8203,
    CW_DISCONNECT_IND = 0x8204,
    CW_INFO_IND = 0x8208,
    CW_CONNECT_B3_IND = 0x8282,
    CW_CONNECT_B3_ACTIVE_IND = 0x8283,
    CW_DISCONNECT_B3_IND = 0x8284,
    CW_DATA_B3_IND = 0x8286,
    CW_RESET_B3_IND = 0x8287,
    CW_CONNECT_RESP = 0x8302,
    CW_CONNECT_ACTIVE_RESP = 0x8303,
    CW_DISCONNECT_RESP = 0x8304,
    CW_INFO_RESP = 0x8308,
    CW_FACILITY_RESP = 0x8380,
    CW_CONNECT_B3_RESP = 0x8382,
    CW_CONNECT_B3_ACTIVE_RESP = 0x8383,
    CW_DISCONNECT_B3_RESP = 0x8384,
    CW_DATA_B3_RESP = 0x8386,
    CW_RESET_B3_RESP = 0x8387,
    CW_CONNECT_B3_T90_ACTIVE_RESP = 0x8388,
    CW_MANUFACTURER_RESP = 0x83FF,
};

/* Infos and reasons the PLCI and NCCI layers give. */
enum : u16 {
    INFO_ALERT_REPEATED = 0x0003,
    INFO_OS_RESOURCE = 0x1108, /* a request the adapter had no buffer for */
    INFO_NOT_IN_STATE = 0x2001,
    INFO_BAD_ADDRESS = 0x2002,
    INFO_NO_PLCI = 0x2003,
    INFO_BAD_PARAMETER = 0x2007,
    INFO_B1_UNSUPPORTED = 0x3001,
    INFO_B2_UNSUPPORTED = 0x3002,
    INFO_B3_UNSUPPORTED = 0x3003,
    INFO_B1_PARAMETER = 0x3004,
    INFO_BAD_CIP = 0x3009,
    INFO_FACILITY_UNSUPPORTED = 0x300B,
    INFO_RESET_UNSUPPORTED = 0x300D,
    REASON_CAUSE_BASE = 0x3400,
};

/* PutMsg's answers beyond the NTSTATUS values. */
enum : u32 {
    PUTMSG_UNKNOWN_COMMAND = 0x1102,
    PUTMSG_LOOP_REFUSED = 0x80000011,
};

/* The adapter-side per-call flag: received data reaches the application
   before the NCCI is active. */
enum : u32 { MANU_EARLY_B3 = 42 };

/* PLCI states: name, value, the name the driver log prints. */
#define PLCI_STATES(X)                                                                             \
    X(PLCI_IDLE, 0, "IDLE")                                                                        \
    X(PLCI_CONNECT_REQ, 1, "CONNECT_REQ")                                                          \
    X(PLCI_OUTGOING, 2, "OUTGOING")                                                                \
    X(PLCI_OFFERED, 3, "OFFERED")                                                                  \
    X(PLCI_ACCEPTED, 5, "ACCEPTED")                                                                \
    X(PLCI_CLEARING, 6, "CLEARING")                                                                \
    X(PLCI_DISC_IND_SENT, 7, "DISCONNECT_IND_SENT")                                                \
    X(PLCI_ACTIVE, 8, "ACTIVE")

/* NCCI states. */
#define NCCI_STATES(X)                                                                             \
    X(NCCI_NONE, 0, "NONE")                                                                        \
    X(NCCI_CONNECT_REQ, 1, "CONNECT_B3_REQ")                                                       \
    X(NCCI_IND_SENT, 2, "CONNECT_B3_IND_SENT")                                                     \
    X(NCCI_WAITING, 3, "WAITING")                                                                  \
    X(NCCI_DISC_ASKED, 5, "DISCONNECT_ASKED")                                                      \
    X(NCCI_DISC_IND_SENT, 6, "DISCONNECT_B3_IND_SENT")                                             \
    X(NCCI_ACTIVE, 7, "ACTIVE")

#define CAPI_STATE_VALUE(name, value, text) name = value,
enum : u8 { PLCI_STATES(CAPI_STATE_VALUE) };
enum : u8 { NCCI_STATES(CAPI_STATE_VALUE) };
#undef CAPI_STATE_VALUE

/* The printable names of the states and of the command words; null for a
   value without one. */
const char* PLCI_state_name(u8 state);
const char* NCCI_state_name(u8 state);
const char* capi_command_name(u16 command_word);

/* Events of NCCI_routine besides the CAPI messages (event 0). */
enum : u16 {
    NCCI_EVENT_MESSAGE = 0,
    NCCI_EVENT_RECEIVED = 15,
    NCCI_EVENT_RETURNED = TASK_EVENT_RETURNED,
    NCCI_EVENT_OFFER = CW_CONNECT_B3_IND,       /* after CONNECT_ACTIVE_RESP of an incoming call */
    NCCI_EVENT_CLEARING = CW_DISCONNECT_B3_IND, /* the PLCI layer's clearing path */
    NCCI_EVENT_ANSWERED = CW_DATA_B3_RESP,      /* DATA_B3_RESPs counted by the entry */
    NCCI_EVENT_BUILD = 0xFFFB, /* the build timer of messages waiting for a buffer */
    NCCI_EVENT_SYNC = 0xFFFC,
    NCCI_EVENT_SYNC_LOST = 0xFFFD,
};

/* ---- the entry and the interface task */
void Interface_routine(ORVA100_Context* context, KS_buffer* buffer);
void NCCI_routine(ORVA100_Context* context, KS_buffer* buffer);

/* ---- building blocks: every builder prepends, so a later call stands
   earlier in the message; each answers false when the buffer has no room */
bool build_CAPI_param_plci_ncci(ORVA100_Context* context, u8 plci, u16 ncci, KS_buffer* buffer);
bool build_CAPI_param_info(KS_buffer* buffer, u16 info);
bool build_CAPI_param_u32(KS_buffer* buffer, u32 value);
/* A CAPI struct of `length` octets (an empty one for length 0). */
bool build_CAPI_struct(KS_buffer* buffer, const u8* contents, u16 length);
/* The 8-octet header; then the buffer goes to Interface_routine. The
   buffer's last `trailing` octets lie behind the message (DATA_B3_IND's
   data). A message that does not fit is freed, not sent. */
void build_CAPI_hdr_and_send(ORVA100_Context* context, u16 applid, u16 command_word, u16 msgno,
                             KS_buffer* buffer, u16 trailing = 0);
/* A pool-0 buffer, empty, its data at the end of the room; null when none. */
KS_buffer* new_capi_buffer(ORVA100_Context* context);
/* A message builder's buffer: `*spare`, a pool-0 buffer its caller is done
   with, emptied and taken (`*spare` becomes null), or else a new one; so
   that an indication that must not be lost needs no free buffer. */
KS_buffer* take_capi_buffer(ORVA100_Context* context, KS_buffer** spare);

/* The length of the message in `buffer`: its length field, but never more
   than the buffer holds. */
u16 CAPI_msg_length(const KS_buffer* buffer);
/* Reads the struct at `*index` of the message in `buffer` (the message's
   first `buffer->length` octets) and moves the index past it. Answers the
   struct (its length octet) when it has contents of the one-octet form,
   null when it is empty, in the escape form or runs past the message. */
const u8* get_CAPI_parameter(const KS_buffer* buffer, u16* index);
/* Prepends identifier, length and contents of a struct as the element of
   the same contents; nothing for a null struct. */
bool put_CAPI_parameter(const u8* capi_struct, KS_buffer* buffer, u8 identifier);
/* The first element with the identifier among the received elements that
   layer 3 put into an indication buffer, or null. Elements that run past
   the buffer end the search. */
const u8* locate_l3_ie(const KS_buffer* buffer, u8 identifier, const u8* after = nullptr);
/* Prepends an element's length and contents as a struct, or an empty
   struct for null. */
bool fill_l3_ie(KS_buffer* buffer, const u8* element);

/* ---- B protocols */
/* Reads the B protocol struct into the record (cleared first) and fills
   the defaults; the Info of a refusal, 0 when every value is taken. */
u16 get_B_protocol(cst* record, const u8* b_protocol);
void set_B_protocol_default_value(cst* record);
/* The table of the B1, B2 and B3 protocols this stack takes; 0 or the Info
   of the refusal. */
u16 check_B_protocol(u16 b1, u16 b2, u16 b3);
/* The support mask of B layer 0, 1 or 2 (B1, B2, B3) in a controller's
   profile: a bit for every protocol check_B_protocol takes. */
u32 B_protocol_support(u8 layer);
/* The B1 configuration of a B protocol struct (null: none) for its B1
   protocol: V.110 asynchronous needs a user rate the rate adaptation
   carries and no parity, which it does not produce; 0 or the Info. */
u16 check_B1_configuration(const u8* b_protocol);

/* ---- the state machines' trace in the driver log */
/* A value's printable name in a table of names; null without one. */
struct ValueName {
    u16 value;
    const char* text;
};
template <std::size_t N> const char* name_of(const ValueName (&names)[N], u16 value) {
    for (const ValueName& name : names) {
        if (name.value == value) {
            return name.text;
        }
    }
    return nullptr;
}
/* One line of the trace of the machine "<kind><index>" (kind "PLCI ",
   "X.25 B"): a change of its state from `state` to `other`, or the event
   `other` that `state` leaves alone. Nothing is built unless the card's
   log takes the texts. */
enum class Trace : u8 { Change, Unhandled };
void trace_machine(ORVA100_Context* context, const char* kind, unsigned index, const char* state,
                   const char* other, Trace what);

/* The PLCI and NCCI machines' one place of change: the new state, told to
   the driver log with the old one */
void PLCI_new_state(ORVA100_Context* context, cst* record, u8 state);
void NCCI_new_state(ORVA100_Context* context, cst* record, u8 state);
/* An event that the PLCI or NCCI state of the record does not take: told
   to the driver log, by the event's name. */
void PLCI_unhandled(ORVA100_Context* context, const cst* record, const char* event);
void NCCI_unhandled(ORVA100_Context* context, const cst* record, const char* event);

/* ---- the PLCI layer's services for the NCCI layer */
/* DISCONNECT_IND once layer 3 has let the call go; built in `*spare` when
   one is given (see take_capi_buffer). */
void PLCI_DiscInd(ORVA100_Context* context, cst* record, KS_buffer** spare);
/* A clearing request to layer 3 with the record's clearing cause. */
void PLCI_request_clearing(ORVA100_Context* context, cst* record, u8 cause);
/* The record a CAPI message's address selects, or null for a PLCI byte
   outside the records of calls. */
cst* record_of_address(ORVA100_Context* context, u32 address);

/* ---- the NCCI layer's builders, called on the worker thread */
void NCCI_ConnB3Ind(ORVA100_Context* context, KS_buffer* buffer);
void NCCI_ConnB3ActInd(ORVA100_Context* context, KS_buffer* buffer);
void NCCI_DiscB3Ind(ORVA100_Context* context, KS_buffer* buffer);
void NCCI_DataB3Ind(ORVA100_Context* context, KS_buffer* buffer);
void NCCI_ResetB3Ind(ORVA100_Context* context, KS_buffer* buffer);
void NCCI_ResetB3Conf(ORVA100_Context* context, KS_buffer* buffer);
/* A DATA_B3_REQ's transmit buffer whose data did not go: DATA_B3_CONF with
   `info` for its handle, and the buffer goes back to its pool. */
void NCCI_DataB3Refuse(ORVA100_Context* context, KS_buffer* buffer, u16 info);
/* DATA_B3_RESP, on the thread of whoever puts it: the answer is counted at
   once, needing no buffer, and the worker thread is woken for the data
   that waited for it. */
void NCCI_DataB3Answer(ORVA100_Context* context, cst* record);
/* The B3 task of a call: X25_routine, V120_routine, or null with
   `*waits_for_sync` telling whether layer 1's synchronisation activates
   the connection (V.110 asynchronous). */
TaskRoutine NCCI_find_task_ID(const cst* record, bool* waits_for_sync);
/* Drops every buffer the NCCI holds and clears it. */
void NCCI_free_cst(ORVA100_Context* context, cst* record);

} // namespace isdnorva
