/* The X.25 task of a passive adapter: the packet link of each channel with
   its restart procedure, one virtual call per CAPI logical connection with
   its packet state machine, and the conversion between CAPI B3 messages
   and X.25 packets. Calls with B2 X.75 (or SDLC) and B3 transparent or
   T.90 only pass their data through the B-channel LAPB link.

   Runs on the adapter's worker thread only. While one buffer is handled
   the working fields of the card context name the channel, its packet
   link, call record and logical channel, the buffer and its packet, the
   event and the packet's P(R) and P(S); the handlers read them there. */
#pragma once

#include "orva100.h"

#include <cstddef>

namespace isdnorva {

/* Packet types (octet 2). */
enum : u8 {
    X25_DATA = 0x00,
    X25_RR = 0x01,
    X25_RNR = 0x05,
    X25_CALL_REQUEST = 0x0B,
    X25_CALL_ACCEPTED = 0x0F,
    X25_CLEAR_REQUEST = 0x13,
    X25_CLEAR_CONFIRMATION = 0x17,
    X25_RESET_REQUEST = 0x1B,
    X25_RESET_CONFIRMATION = 0x1F,
    X25_INTERRUPT = 0x23,
    X25_INTERRUPT_CONFIRMATION = 0x27,
    X25_DIAGNOSTIC = 0xF1,
    X25_RESTART_REQUEST = 0xFB,
    X25_RESTART_CONFIRMATION = 0xFF,
};

/* General format identifier bits of octet 0. */
enum : u8 {
    X25_GFI_Q = 0x80,
    X25_GFI_D = 0x40,
    X25_GFI_MODULO_8 = 0x10,
    X25_GFI_MODULO_128 = 0x20,
    X25_GFI_FORMAT = 0x30,
    X25_GFI_GROUP = 0x0F,
};

/* Events of the packet state machine: name, value, the name the driver
   log prints. The busy recheck is the packet layer's own: after an RNR of
   this side, an RR follows once the B channel's buffers are no longer
   low. */
#define X25_EVENTS_LIST(X)                                                                         \
    X(X25_EV_SHORT, 0, "PACKET_OF_2_OCTETS")                                                       \
    X(X25_EV_TOO_SHORT, 2, "PACKET_TOO_SHORT")                                                     \
    X(X25_EV_UNKNOWN, 3, "UNKNOWN_PACKET")                                                         \
    X(X25_EV_CALL_RQ, 8, "CALL_REQUEST")                                                           \
    X(X25_EV_CALL_ACCEPT, 9, "CALL_ACCEPTED")                                                      \
    X(X25_EV_INCOMING_CALL, 10, "INCOMING_CALL")                                                   \
    X(X25_EV_CALL_CONNECTED, 11, "CALL_CONNECTED")                                                 \
    X(X25_EV_RESET_RQ, 12, "RESET_REQUEST")                                                        \
    X(X25_EV_RESET_RESP, 13, "RESET_CONFIRMATION_REQUEST")                                         \
    X(X25_EV_RESET_INDI, 14, "RESET_INDICATION")                                                   \
    X(X25_EV_RESET_CONFM, 15, "RESET_CONFIRMATION")                                                \
    X(X25_EV_CLEAR_RQ, 16, "CLEAR_REQUEST")                                                        \
    X(X25_EV_CLEAR_RESP, 17, "CLEAR_CONFIRMATION_REQUEST")                                         \
    X(X25_EV_CLEAR_INDI, 18, "CLEAR_INDICATION")                                                   \
    X(X25_EV_CLEAR_CONFM, 19, "CLEAR_CONFIRMATION")                                                \
    X(X25_EV_INT_RQ, 20, "INTERRUPT_REQUEST")                                                      \
    X(X25_EV_INT_INDI, 21, "INTERRUPT")                                                            \
    X(X25_EV_INT_CONFM, 22, "INTERRUPT_CONFIRMATION")                                              \
    X(X25_EV_DATA_RQ, 23, "DATA_REQUEST")                                                          \
    X(X25_EV_DATA_INDI, 24, "DATA")                                                                \
    X(X25_EV_RR, 25, "RR")                                                                         \
    X(X25_EV_RNR, 26, "RNR")                                                                       \
    X(X25_EV_T20, 27, "T20_EXPIRY")                                                                \
    X(X25_EV_T21, 28, "T21_EXPIRY")                                                                \
    X(X25_EV_T22, 29, "T22_EXPIRY")                                                                \
    X(X25_EV_T23, 30, "T23_EXPIRY")                                                                \
    X(X25_EV_BUSY_RECHECK, 31, "BUSY_RECHECK")

/* Channel states. */
#define X25_STATES_LIST(X)                                                                         \
    X(X25_ST_READY, 0, "READY")                                                                    \
    X(X25_ST_CALL_SENT, 1, "CALL_REQUEST_SENT")                                                    \
    X(X25_ST_CALL_OFFERED, 2, "CALL_OFFERED")                                                      \
    X(X25_ST_CLEAR_SENT, 3, "CLEAR_REQUEST_SENT")                                                  \
    X(X25_ST_RESET_SENT, 4, "RESET_REQUEST_SENT")                                                  \
    X(X25_ST_RESET_BY_PEER, 5, "RESET_BY_PEER")                                                    \
    X(X25_ST_RESET_BY_ERROR, 6, "RESET_BY_ERROR")                                                  \
    X(X25_ST_RESET_AFTER_ERROR, 7, "RESET_REQUEST_SENT_AFTER_ERROR")                               \
    X(X25_ST_DATA, 8, "DATA_TRANSFER")

#define X25_NAME_VALUE(name, value, text) name = value,
enum x25_event : u8 { X25_EVENTS_LIST(X25_NAME_VALUE) X25_EVENTS = 32 };
enum : u8 { X25_STATES_LIST(X25_NAME_VALUE) X25_STATES = 9 };

/* Primitives of the application's requests (task_event of x25_process_L4_buffer). */
enum : u16 {
    X25_PR_CALL = 1,
    X25_PR_CALL_ACCEPT = 2,
    X25_PR_RESET = 3,
    X25_PR_RESET_RESP = 4,
    X25_PR_DATA = 5,
    X25_PR_EXPEDITED = 6,
    X25_PR_CLEAR = 7,
};

/* Packet link states and events. */
#define X25_LINK_STATES_LIST(X)                                                                    \
    X(X25_LINK_DOWN, 0, "DOWN")                                                                    \
    X(X25_LINK_ESTABLISHING, 1, "ESTABLISHING")                                                    \
    X(X25_LINK_RESTARTING, 2, "RESTART_REQUEST_SENT")                                              \
    X(X25_LINK_READY, 3, "READY")                                                                  \
    X(X25_LINK_WAITING, 5, "WAITING_FOR_RESTART")
#define X25_LINK_EVENTS_LIST(X)                                                                    \
    X(X25_LE_UP, 3, "LINK_UP")                                                                     \
    X(X25_LE_DOWN, 4, "LINK_DOWN")                                                                 \
    X(X25_LE_RESTART, 5, "RESTART")                                                                \
    X(X25_LE_RESTART_CONFM, 6, "RESTART_CONFIRMATION")                                             \
    X(X25_LE_T20, 7, "T20_EXPIRY")                                                                 \
    X(X25_LE_REQUEST, 8, "REQUEST")                                                                \
    X(X25_LE_PACKET, 9, "PACKET")
enum : u8 { X25_LINK_STATES_LIST(X25_NAME_VALUE) };
enum : u8 { X25_LINK_EVENTS_LIST(X25_NAME_VALUE) };
#undef X25_NAME_VALUE

/* The printable names of the states and events; null for a value without
   one. */
const char* x25_state_name(u8 state);
const char* x25_event_name(u8 event);
const char* x25_link_state_name(u8 state);
const char* x25_link_event_name(u8 event);
/* In the driver log (trace_machine) the logical channel of a B channel is
   the machine "X.25 B<n>", its packet link "X.25 link B<n>". */

enum : u16 {
    X25_HEADER = 3,
    X25_INTERRUPT_DATA_MAX = 32,
    /* A call set up without the packet-size facility, and the window
       when neither the facility nor the B3 configuration gives one. */
    X25_DEFAULT_PACKET_SIZE = 128,
    X25_DEFAULT_WINDOW = 2,
    X25_REASON_LINK_LOST = 0x3302,
    X25_REASON_RESTART = 0x3303,
    X25_BUSY_RECHECK_MS = 1000,
    /* How soon data waiting for a buffer for its next packet looks again. */
    X25_BUFFER_RECHECK_MS = 20,
};

/* The logical channel of a call, kept in the B3 task area of its NCCI
   data (cleared with the connection: state 0, channel free). */
struct x25_lcn {
    u8 state;
    u8 previous_state;
    u8 group;  /* low 4 bits */
    u8 number; /* 0: the channel is free */
    u16 packet_size;
    u16 window_size;
    u8 fast_select_restricted;
    u8 retry;
    u8 peer_busy;
    u8 d_flag;
    u8 q_flag;
    u8 m_flag;
    u8 interrupt_outstanding;
    u8 lower_edge;
    u8 vs;
    u8 vr;
    u8 d_bit_requested;                /* the INCOMING CALL carried the D bit */
    u8 own_busy;                       /* an RNR went, its RR is still due */
    u8 call_timer[sizeof(KS_buffer*)]; /* the running T21, T22 or T23 */
};
static_assert(sizeof(x25_lcn) <= sizeof(NCCI_data::b3_task_area));
static_assert(offsetof(NCCI_data, b3_task_area) % alignof(x25_lcn) == 0);

inline x25_lcn* x25_channel_of(cst* record) {
    return reinterpret_cast<x25_lcn*>(record->ncci.b3_task_area);
}

/* ---- the working fields of the card context */
inline x25_link* x25_cur_link(ORVA100_Context* context) {
    return static_cast<x25_link*>(context->x25_work[0]);
}
inline cst* x25_cur_call(ORVA100_Context* context) {
    return static_cast<cst*>(context->x25_work[1]);
}
inline x25_lcn* x25_cur_lcn(ORVA100_Context* context) {
    return static_cast<x25_lcn*>(context->x25_work[2]);
}
inline KS_buffer* x25_cur_buffer(ORVA100_Context* context) {
    return static_cast<KS_buffer*>(context->x25_work[3]);
}
inline u8* x25_cur_packet(ORVA100_Context* context) {
    return static_cast<u8*>(context->x25_work[4]);
}
inline void x25_set_cur_buffer(ORVA100_Context* context, KS_buffer* buffer) {
    context->x25_work[3] = buffer;
    context->x25_work[4] = buffer != nullptr ? buffer->data : nullptr;
}
enum : u8 { X25_WORK_EVENT = 0, X25_WORK_PR = 1, X25_WORK_PS = 2 };
/* A stand-in buffer naming the current call, for the NCCI layer's builders. */
inline KS_buffer x25_view_of_call(ORVA100_Context* context) {
    KS_buffer view{};
    view.call = x25_cur_call(context);
    view.context = context;
    return view;
}

/* ---- packets: parsing, shared with the fuzz target (no context) */
/* The modulo of a call's B3 configuration: 128 or 8. */
u16 x25_modulo(const cst* record);
/* The header of a DATA packet: 3 octets, 4 with modulo 128. */
inline u16 x25_data_header(u16 modulo) {
    return modulo == 128 ? 4 : 3;
}
/* The event of a packet of `length` octets; for DATA, RR and RNR also its
   P(R) and, for DATA, P(S). DATA, RR and RNR too short for their header
   count as packets of an unknown type. */
u8 x25_packet_event(const u8* packet, u16 length, u16 modulo, bool from_application, u8* pr,
                    u8* ps);
/* What a call set-up's facilities agree on; `refused` when one is not
   acceptable or the facilities run past their block. */
struct x25_facility_result {
    u16 packet_size; /* 0: not given */
    u16 window_size; /* 0: not given */
    u8 fast_select_restricted;
    u8 refused;
};
/* Facilities of an INCOMING CALL. */
x25_facility_result x25_callindi_facility(const u8* facilities, u16 length, u16 modulo);
/* Facilities of a CALL CONNECTED, `agreed` the packet size already agreed. */
x25_facility_result x25_callconfm_facility(const u8* facilities, u16 length, u16 modulo,
                                           u16 agreed);
/* Facilities of a call request's NCPI, read leniently: the reading ends at
   the first code it does not know. */
x25_facility_result x25_callrq_facility(const u8* facilities, u16 length, u16 modulo);
/* Where the facility-length octet of a call packet's contents behind the
   header (`contents`, `length` octets) lies, or -1 when the address block
   runs past them. */
int x25_facility_offset(const u8* contents, u16 length);
extern const u16 pkt_size[13];

/* ---- the packet state machine */
void x25_process_L2_buffer(ORVA100_Context* context, KS_buffer* buffer);
void x25_process_L4_buffer(ORVA100_Context* context, KS_buffer* buffer);
void x25_process_state(ORVA100_Context* context);
void x25_send_data_frames(ORVA100_Context* context);
void x25_lcn_state(ORVA100_Context* context, u8 state);
void x25_init_chan(ORVA100_Context* context);
void x25_empty_lct_in_out_queues(ORVA100_Context* context);
bool x25_window_open(const x25_lcn* lcn, u16 modulo);
bool x25_in_window(const x25_lcn* lcn, u8 pr, u16 modulo);
void x25_stop_lcn_timer(ORVA100_Context* context);
/* A timer of the current channel and call that expires into X25_routine
   with `event`; null when no buffer is free. */
KS_buffer* x25_start_timer(ORVA100_Context* context, u32 ms, u16 event);
/* The time a packet of `type` sent waits for its answer (T20 to T23), by
   the call's B3 protocol: a DCE waits shorter; 0 for a packet that waits
   for nothing. */
u32 x25_timer_ms(u16 b3_protocol, u8 type);
/* Starts the call timer that a packet of `type` sent waits under. */
void x25_set_lcn_timer(ORVA100_Context* context, u8 type);
/* An expiry of the channel's call timer (true), or a stale one (freed). */
bool x25_call_timer_expired(ORVA100_Context* context, KS_buffer* buffer);
/* The packet and window sizes of a call before its facilities: 128 octets
   and the window of the B3 configuration. */
void x25_default_sizes(ORVA100_Context* context);
/* The working fields for a call record (null: none). */
void x25_select_call(ORVA100_Context* context, cst* record);

/* ---- the packet link and the conversion */
/* The longest data of one DATA_B3_REQ the call's B3 protocol carries: a
   link without a packet layer sends each block whole in one I frame, so
   N201 bounds it (less the T.90 header); the packet layer cuts data into
   packets and takes a whole CAPI block. */
u16 x25_data_limit(const cst* record);
void x25_enqueuetoL2(ORVA100_Context* context, KS_buffer* buffer, u16 event);
/* One of the stack's own packets for the current channel. */
void x25_pkt_to_L2(ORVA100_Context* context, u8 type, u8 cause);
/* 3: RESET_B3_IND with the stored NCPI; 7: DISCONNECT_B3_IND, Reason 0. */
void x25_pkt_to_L4(ORVA100_Context* context, u16 primitive);
/* The current packet to the application. */
void x25_relay_to_L4(ORVA100_Context* context);
void x25_send_reset_clear(ORVA100_Context* context);
/* DISCONNECT_B3_RESP: the logical channel returns to state 0. */
void x25_release_B_chan_lcn(ORVA100_Context* context, cst* record);
/* DISCONNECT_RESP of the call: the LAPB link is released, the packet link down. */
void x25_release_B_chan_plink(ORVA100_Context* context, cst* record);
/* The packet of an application's request (call, accept, reset, reset
   response, clear) from the stored NCPI, room left for its header; null
   when no buffer is free. */
KS_buffer* x25_build_request(ORVA100_Context* context, u16 primitive);
/* A pool buffer for a packet of `room` octets, empty, its data at the end. */
KS_buffer* x25_packet_buffer(ORVA100_Context* context, u16 room);

} // namespace isdnorva
