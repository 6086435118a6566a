/* LAPD of a passive adapter: the data links (cct) of the D channel and of
   the B channels, their frames, window and timers, the Q.921 state machine
   and, for the D channel, TEI management (user side).

   Everything here runs in task routines on the adapter's worker thread:
   L2_routine for the data links and L2m_routine for TEI management. The
   layers around them reach them only by posting buffers; the task_event of
   a buffer is the primitive it carries. */
#pragma once

#include "orva100.h"

namespace isdnorva {

/* ---- primitives to L2_routine, by task_event, with their printable names */
#define L2_REQUESTS(X)                                                                             \
    X(DL_DATA_REQ, 1, "DL-DATA-REQ")                                                               \
    X(DL_ESTABLISH_REQ, 2, "DL-ESTABLISH-REQ")                                                     \
    X(DL_RELEASE_REQ, 3, "DL-RELEASE-REQ")                                                         \
    X(MDL_ASSIGN_REQ, 4, "MDL-ASSIGN-REQ")                                                         \
    X(MDL_REMOVE_REQ, 5, "MDL-REMOVE-REQ")                                                         \
    X(MDL_ERROR_RESP, 6, "MDL-ERROR-RESP")                                                         \
    X(MDL_UNIT_DATA_REQ, 7, "MDL-UNIT-DATA-REQ")                                                   \
    X(DL_UNIT_DATA_REQ, 8, "DL-UNIT-DATA-REQ")                                                     \
    X(L2_T203_EXPIRY, 9, "T203 expiry")                                                            \
    X(L2_T200_EXPIRY, 10, "T200 expiry")                                                           \
    X(L2_BUSY_RECHECK, 11, "busy recheck")                                                         \
    X(PH_ACTIVATE_IND, 12, "PH-ACTIVATE-IND")                                                      \
    X(PH_DEACTIVATE_IND, 13, "PH-DEACTIVATE-IND")                                                  \
    X(PH_DATA_IND, 15, "PH-DATA-IND")
enum L2Request : u16 {
#define L2_ENUMERATOR(name, value, text) name = value,
    L2_REQUESTS(L2_ENUMERATOR)
};
const char* l2p_request_name(u16 event);

/* ---- indications and confirmations from LAPD, by task_event */
enum L2Indication : u16 {
    DL_DATA_IND = 1,
    DL_UNIT_DATA_IND = 2,
    DL_ESTABLISH_IND = 3,
    DL_ESTABLISH_CONF = 4,
    DL_RELEASE_IND = 5,
    DL_RELEASE_CONF = 6,
};

/* ---- events of L2m_routine */
enum L2mEvent : u16 {
    L2M_TEI_REQUEST = 1,   /* a DL-ESTABLISH found no TEI */
    L2M_MDL_ERROR_IND = 2, /* the error letter is the one data byte */
    L2M_UI_FRAME = 3,      /* a management frame from the network */
    L2M_PH_ACTIVATE = 4,
    L2M_PH_DEACTIVATE = 5,
    L2M_T202_EXPIRY = 8,
};

/* The frame-to-send event of the layer-1 task. */
enum : u16 { L1_FRAME_TO_SEND = 1 };

/* ---- receive events */
#define L2_RX_EVENTS(X)                                                                            \
    X(RX_DROPPED, 0, "dropped frame")                                                              \
    X(RX_I, 1, "I")                                                                                \
    X(RX_RR, 2, "RR")                                                                              \
    X(RX_RNR, 3, "RNR")                                                                            \
    X(RX_REJ, 4, "REJ")                                                                            \
    X(RX_SABME, 5, "SABM(E)")                                                                      \
    X(RX_DM, 6, "DM")                                                                              \
    X(RX_UI, 7, "UI")                                                                              \
    X(RX_DISC, 8, "DISC")                                                                          \
    X(RX_UA, 9, "UA")                                                                              \
    X(RX_FRMR, 10, "FRMR")                                                                         \
    X(RX_XID, 11, "XID")                                                                           \
    X(RX_FRAME_ERROR, 12, "frame error")
enum L2RxEvent : u16 {
    L2_RX_EVENTS(L2_ENUMERATOR) RX_EVENTS = 13,
};
const char* l2p_rx_event_name(u16 event);

/* The fields of the frame in hand, kept in the context's lapd_parse. */
enum L2ParseField : u8 {
    PARSE_CR = 0,
    PARSE_PF = 1,
    PARSE_NR = 2,
    PARSE_NS = 3,
    PARSE_KIND = 4, /* 0 I, 1 S, 3 U */
    PARSE_CODE = 5, /* S type or U code */
    PARSE_ERROR = 6,
    PARSE_FORM = 7, /* address form of the frame */
};
enum : u8 { FRAME_ERROR_UNDEFINED = 1, FRAME_ERROR_LENGTH = 2 };

/* Unnumbered frame codes. */
enum L2UCode : u8 {
    U_UI = 0,
    U_DM = 3,
    U_SABM = 7,
    U_DISC = 8,
    U_UA = 12,
    U_SABME = 15,
    U_FRMR = 17,
    U_XID = 23,
};
enum L2SType : u8 { S_RR = 0, S_RNR = 1, S_REJ = 2 };

/* States of a data link; 0 marks an entry that is not in use. */
#define L2_STATES(X)                                                                               \
    X(L2_UNUSED, 0, "UNUSED")                                                                      \
    X(L2_TEI_UNASSIGNED, 1, "TEI_UNASSIGNED")                                                      \
    X(L2_ASSIGN_AWAITING_TEI, 2, "ASSIGN_AWAITING_TEI")                                            \
    X(L2_ESTABLISH_AWAITING_TEI, 3, "ESTABLISH_AWAITING_TEI")                                      \
    X(L2_TEI_ASSIGNED, 4, "TEI_ASSIGNED")                                                          \
    X(L2_AWAITING_ESTABLISHMENT, 5, "AWAITING_ESTABLISHMENT")                                      \
    X(L2_AWAITING_RELEASE, 6, "AWAITING_RELEASE")                                                  \
    X(L2_MULTIPLE_FRAME, 7, "MULTIPLE_FRAME_ESTABLISHED")                                          \
    X(L2_TIMER_RECOVERY, 8, "TIMER_RECOVERY")
enum L2State : u8 { L2_STATES(L2_ENUMERATOR) };
const char* l2p_state_name(u8 state);

/* The B2 protocols of a B-channel call that LAPD tells apart. */
enum : u16 {
    B2_X75 = 0,
    B2_TRANSPARENT = 1,
    B2_X75_BTX = 2,
    B2_SDLC = 3,
    B2_PPP = 5,
    B2_LAPB = 8,
    B2_V120_FIRST = 9,
    B2_V120_LAST = 11,
    B2_V120_BIT_TRANSPARENT = 12,
    B2_UNKNOWN = 0xFFFF, /* an incoming data call before its first frame */
};
inline bool l2p_is_x75(u16 b2) {
    return b2 == B2_X75 || b2 == B2_X75_BTX || b2 == B2_LAPB;
}
inline bool l2p_is_v120(u16 b2) {
    return b2 >= B2_V120_FIRST && b2 <= B2_V120_LAST;
}
/* The call on a B channel, null with none; its B2 protocol, B2_UNKNOWN with
   no call. */
cst* l2p_call_of_channel(ORVA100_Context* context, u8 channel);
u16 l2p_b2_of_channel(ORVA100_Context* context, u8 channel);
/* The modulus a B-channel data link of the call runs: 128 when the call's
   B2 configuration asks for it, else 8. */
u8 l2p_b_channel_modulus(const cst* call);

enum : u8 {
    ADDRESS_TWO_OCTETS = 1,
    ADDRESS_ONE_OCTET = 2,
    SAPI_CALL_CONTROL = 0,
    SAPI_PACKET = 16,
    SAPI_MANAGEMENT = 63,
    TEI_GROUP = 127,
    TEI_FIRST_AUTOMATIC = 64,
};
enum : u16 {
    L2_INFO_LIMIT = 260,
    /* An X.75 link of a B channel carries a whole CAPI data block in one I
       frame: N1 of X.75 on an ISDN B channel, 2048 octets. */
    L2_X75_INFO_LIMIT = 2048,
};
/* data_flags of a DL-RELEASE-REQ for a B-channel link whose call goes on:
   the link is released with the peer (DISC, UA) and DL-RELEASE-CONF
   follows; without it a B-channel link is dropped with its channel. */
enum : u16 { DL_RELEASE_WITH_PEER = 1 };

/* MDL-ERROR letters. */
enum MdlError : u8 {
    MDL_A_SUPERVISORY_F1 = 'A',
    MDL_B_DM_F1 = 'B',
    MDL_C_UA_F1 = 'C',
    MDL_D_UA_F0 = 'D',
    MDL_E_DM_F0 = 'E',
    MDL_F_SABME = 'F',
    MDL_G_SABME_RETRIES = 'G',
    MDL_H_DISC_RETRIES = 'H',
    MDL_I_RECOVERY_RETRIES = 'I',
    MDL_J_NR_ERROR = 'J',
    MDL_K_FRMR = 'K',
    MDL_L_UNDEFINED_FRAME = 'L',
    MDL_M_SEQUENCE = 'M',
    MDL_N_FRAME_LENGTH = 'N',
};

/* The layers above LAPD, by what they take: layer 3 (SAPI 0), X.25 (SAPI
   16 and the X.25 B channels), V.120 and TEI management. */
struct l2p_upper_layers {
    TaskRoutine l3;
    TaskRoutine x25;
    TaskRoutine v120;
    TaskRoutine tei;
};
extern l2p_upper_layers l2p_upper;

/* ---- task routines */
void L2_routine(ORVA100_Context* context, KS_buffer* buffer);
void L2m_routine(ORVA100_Context* context, KS_buffer* buffer);

/* ---- data links */
cct* l2p_make_cct(ORVA100_Context* context, u32 address);
cct* l2p_find_cct_entry(ORVA100_Context* context, u32 address);
void l2p_free_cct(cct* link);
/* A link given up: its timers stop, its queues are emptied, the entry is
   freed. */
void l2p_release_link(ORVA100_Context* context, cct* link);
/* The one place a link's state changes; the driver log hears of it. */
void l2p_new_state(ORVA100_Context* context, cct* link, u8 state);
/* An event the link's state does not handle, for the driver log; a null
   link stands for "no link". */
void l2p_unhandled(ORVA100_Context* context, const cct* link, const char* event);
void l2p_rel_all(ORVA100_Context* context);
KS_address l2p_link_address(const cct* link);

/* ---- routing up */
void l2p_queue_to_other_layer(ORVA100_Context* context, KS_buffer* buffer);
void l2p_management_notice(ORVA100_Context* context, cct* link, u16 event);
void l2p_send_mdl_error(ORVA100_Context* context, cct* link, u8 letter);

/* ---- frames */
void l2p_transmit_frame(ORVA100_Context* context, KS_buffer* buffer);
void l2p_build_INFORMATION_frame(ORVA100_Context* context, cct* link, KS_buffer* buffer, u8 p,
                                 u8 cr);
void l2p_build_SUPERVISORY_frame(ORVA100_Context* context, cct* link, u8 type, u8 pf, u8 cr);
void l2p_build_UNNUMBER_frame(ORVA100_Context* context, cct* link, u8 code, KS_buffer* buffer,
                              u8 pf, u8 cr);
void l2p_build_SABM_frame(ORVA100_Context* context, cct* link, u8 p, u8 cr);
void l2p_build_LAP_frame(ORVA100_Context* context, KS_buffer* buffer, u8 address_form, u8 cr);
/* Decodes the frame in the buffer (address first), strips address and
   control and answers the receive event; the fields go to lapd_parse. */
u16 l2p_translate_to_Xn(ORVA100_Context* context, KS_buffer* buffer);
void l2p_data_parsing(ORVA100_Context* context, KS_buffer* buffer);

/* ---- sequence numbers, window and timers */
void l2p_increment_Vs(cct* link);
void l2p_decrement_Vs(cct* link);
void l2p_increment_Vr(cct* link);
BOOLEAN l2p_in_window(ORVA100_Context* context, cct* link, u8 nr);
BOOLEAN l2p_window_open(cct* link);
void l2p_reset_timer(ORVA100_Context* context, cct* link, u16 code);
void l2p_stop_timer(ORVA100_Context* context, cct* link, u16 code);

/* ---- procedures of the state machine */
void l2p_send_I_frames(ORVA100_Context* context, cct* link);
void l2p_release_ack_buffers(ORVA100_Context* context, cct* link);
void l2p_invoke_retransmission(ORVA100_Context* context, cct* link);
void l2p_retransmit_last_I_frame(ORVA100_Context* context, cct* link);
void l2p_transmit_enquiry(ORVA100_Context* context, cct* link);
void l2p_enquiry_response(ORVA100_Context* context, cct* link);
void l2p_clear_exception_conditions(ORVA100_Context* context, cct* link);
void l2p_establish_data_link(ORVA100_Context* context, cct* link);
void l2p_NR_error_recovery(ORVA100_Context* context, cct* link);
void l2p_empty_the_cct_queue(ORVA100_Context* context, cct* link);
void l2p_process_stable_state_in_S4(ORVA100_Context* context, cct* link);
/* Switches 23 to 27 (the U.S. switches) run their links and TEIs on their
   own; the others wait for layer 3. */
BOOLEAN l2_us_switch(const ORVA100_Context* context);

/* The primitive and receive handlers of the state machine. */
typedef void (*L2PrimitiveHandler)(ORVA100_Context* context, KS_buffer* buffer);
typedef void (*L2ReceiveHandler)(ORVA100_Context* context, cct* link, KS_buffer* buffer);
extern const L2PrimitiveHandler l2p_p_event_function[12];
extern const L2ReceiveHandler l2p_r_event_function[RX_EVENTS];

/* ---- TEI management */
#define L2M_SLOT_STATES(X)                                                                         \
    X(SLOT_FREE, 0, "FREE")                                                                        \
    X(SLOT_REQUESTING, 1, "IDENTITY_REQUESTED")                                                    \
    X(SLOT_ASSIGNED, 3, "TEI_ASSIGNED")                                                            \
    X(SLOT_VERIFYING, 4, "VERIFYING")
enum L2mSlotState : u8 { L2M_SLOT_STATES(L2_ENUMERATOR) };
#undef L2_ENUMERATOR
const char* l2m_slot_state_name(u8 state);
enum L2mMessage : u8 {
    TEI_ID_REQUEST = 1,
    TEI_ID_ASSIGNED = 2,
    TEI_ID_DENIED = 3,
    TEI_ID_CHECK_REQUEST = 4,
    TEI_ID_CHECK_RESPONSE = 5,
    TEI_ID_REMOVE = 6,
    TEI_ID_VERIFY = 7,
    TEI_MANAGEMENT_ENTITY = 0x0F,
};
enum : u32 { T202_MS = 2000 };
enum : u8 { N202 = 3, VERIFY_LIMIT = 2 };

void l2m_tei_fixed(ORVA100_Context* context, tei_config* entry);
void l2m_tei_auto_init(ORVA100_Context* context);
void l2m_tei_auto(ORVA100_Context* context, tei_config* entry);
void l2m_send_tei_id_req(ORVA100_Context* context);
u16 l2m_get_reference_nbr(ORVA100_Context* context);
void l2m_send_to_peer(ORVA100_Context* context, u16 ri, u8 type, u8 tei);
void l2m_send_to_l2(ORVA100_Context* context, u16 event, u8 tei, u8 sapi);
int l2m_find_slot_tei(ORVA100_Context* context, u8 tei);
int l2m_find_slot_state(ORVA100_Context* context, u8 state);
int l2m_find_slot_state_r(ORVA100_Context* context, u8 state, u16 ri);
int l2m_add_slot_sapi(ORVA100_Context* context, int slot, u8 sapi);
int l2m_check_TEI_multiassign(ORVA100_Context* context, u8 tei);
void l2m_active_svc(ORVA100_Context* context, u8 tei);
void l2m_remove_svc(ORVA100_Context* context, u8 tei);
void l2m_tei_assign(ORVA100_Context* context, u16 ri, u8 tei);
void l2m_tei_timeout(ORVA100_Context* context, KS_buffer* timer);
void l2m_process_mdl_error(ORVA100_Context* context, u8 letter, u8 tei);
void l2m_tei_id_check(ORVA100_Context* context, u8 ai);
void l2m_tei_remove(ORVA100_Context* context, u8 ai);
/* The adapter stops: every TEI is given up with its links and timers,
   and the next start assigns them anew. */
void l2m_rel_all(ORVA100_Context* context);
void l2m_tei_verify_remove(ORVA100_Context* context, u8 tei);
/* A management message (entity identifier first); FALSE when it is too
   short for its type and was ignored. */
BOOLEAN l2m_management_message(ORVA100_Context* context, const u8* message, u16 length);
/* For layer 2: when the TEI is a fixed TEI of the configuration that is
   not assigned at present, it is assigned again; TRUE when that happened. */
BOOLEAN l2m_fixed_tei_again(ORVA100_Context* context, u8 tei);

} // namespace isdnorva
