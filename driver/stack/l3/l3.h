/* Layer 3 of a passive adapter: Q.931 call control on the user side of the
   basic-rate interface, for the 28 switch types.

   L3_routine takes every buffer the layer is given: DL indications from
   LAPD, requests of the PLCI layer and its own timers. A received message
   passes the per-link machine (held while its data link is being
   established), the intake (header, call reference, element parse) and then
   the call machine of its call record; with switch type 23 the endpoint
   machine first. Each call record keeps its call state, its nine call timer
   slots, the saved SETUP while in state 1 and the received elements of the
   message in hand. Every message sent is built back to front in one pool-0
   buffer and posted to L2_routine; every indication is posted to
   PLCI_routine. All of it runs on the adapter's worker thread. */
#pragma once

#include "orva100.h"
#include "stack_entry.h"
#include "util.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace isdnorva {

/* ---- switch types */
enum : u8 {
    SWITCH_FRANCE = 8,
    SWITCH_ITALY = 11,
    SWITCH_JAPAN = 12,
    SWITCH_SINGAPORE = 15,
    SWITCH_TAIWAN = 21,
    SWITCH_ATT_MULTIPOINT = 23,
    SWITCH_ATT_PTP = 24,
    SWITCH_NI1 = 25,
    SWITCH_NI2 = 26,
    SWITCH_DMS = 27,
};

/* A call of the application that named itself the analog port's client. */
inline bool is_pots_call(const ORVA100_Context* context, const cst* record) {
    return context->pots_appl_id != 0 && record->appl_id == context->pots_appl_id;
}

extern const u32 T301_timer_tbl[SWITCH_TYPES];
extern const u32 T304_timer_tbl[SWITCH_TYPES];
extern const u32 T310_timer_tbl[SWITCH_TYPES];
extern const u8 sending_complete_map[SWITCH_TYPES];

/* Message type -> call machine event, PLCI request -> call machine event;
   filled by l3e_init. */
extern u8 l3e_l3_event[256];
extern u8 l3e_primitive[16];

/* ---- Q.931 values */
enum : u8 {
    Q931_PD = 0x08,
    MT_ALERTING = 0x01,
    MT_CALL_PROCEEDING = 0x02,
    MT_PROGRESS = 0x03,
    MT_SETUP = 0x05,
    MT_CONNECT = 0x07,
    MT_SETUP_ACK = 0x0D,
    MT_CONNECT_ACK = 0x0F,
    MT_HOLD_ACK = 0x28,
    MT_HOLD_REJECT = 0x30,
    MT_RETRIEVE_ACK = 0x33,
    MT_RETRIEVE_REJECT = 0x37,
    MT_DISCONNECT = 0x45,
    MT_RESTART = 0x46,
    MT_RESTART_ACK = 0x4E,
    MT_RELEASE = 0x4D,
    MT_RELEASE_COMPLETE = 0x5A,
    MT_SEGMENT = 0x60,
    MT_NOTIFY = 0x6E,
    MT_STATUS_ENQUIRY = 0x75,
    MT_INFORMATION = 0x7B,
    MT_STATUS = 0x7D,
    MT_MANAGEMENT = 0xF7,
    MT_ESCAPE = 0x00,
};

enum : u8 {
    CAUSE_NO_CHANNEL = 34,
    CAUSE_TEMPORARY_FAILURE = 41,
    CAUSE_INVALID_CALL_REFERENCE = 81,
    CAUSE_INCOMPATIBLE_DESTINATION = 88,
    CAUSE_MANDATORY_MISSING = 96,
    CAUSE_MESSAGE_TYPE_UNKNOWN = 97,
    CAUSE_WRONG_STATE = 98,
    CAUSE_ELEMENT_UNRECOGNISED = 99,
    CAUSE_INVALID_CONTENTS = 100,
    CAUSE_STATE_INCOMPATIBLE = 101,
    CAUSE_TIMER_EXPIRY = 102,
    CAUSE_STATUS_ENQUIRY_ANSWER = 30,
};

enum : u16 {
    REASON_NONE = 0,
    REASON_L2_FAILURE = 0x3302,
    REASON_L3_FAILURE = 0x3303,
    /* A call the network's restart ended: its cause 41, temporary failure. */
    REASON_RESTARTED = 0x3400 | 41,
    CALL_REFERENCE_DUMMY = 0xFFFF,
};

/* Longest message layer 3 sends. */
enum : u32 { L3_MESSAGE_MAX = 260 };
/* The octets of the header of a message of the record: discriminator, call
   reference and type (with the escape octet for a type of bit 7). */
unsigned l3e_header_length(const cst* record, u8 type);

/* ---- received elements: the bits of the present and valid sets */
enum IeBit : u8 {
    IEB_SINGLE_8X = 0 * 8 + 0,
    IEB_SHIFT = 0 * 8 + 1,
    IEB_SENDING_COMPLETE = 0 * 8 + 2,
    IEB_SEGMENTED = 0 * 8 + 3,
    IEB_CS6_01 = 0 * 8 + 4,
    IEB_CS6_03 = 0 * 8 + 5,
    IEB_BEARER = 0 * 8 + 6,
    IEB_CS6_06 = 0 * 8 + 7,
    IEB_CAUSE = 1 * 8 + 0,
    IEB_0D = 1 * 8 + 1,
    IEB_CALL_STATE = 1 * 8 + 2,
    IEB_CHANNEL_ID = 1 * 8 + 3,
    IEB_FACILITY = 1 * 8 + 4,
    IEB_PROGRESS = 1 * 8 + 5,
    IEB_NOTIFICATION = 1 * 8 + 6,
    IEB_DISPLAY = 1 * 8 + 7,
    IEB_DATE_TIME = 2 * 8 + 0,
    IEB_KEYPAD = 2 * 8 + 1,
    IEB_INFO_REQUEST = 2 * 8 + 2,
    IEB_SIGNAL = 2 * 8 + 3,
    IEB_4A = 3 * 8 + 5,
    IEB_ENDPOINT_ID = 3 * 8 + 7,
    IEB_CONNECTED_NBR = 4 * 8 + 0,
    IEB_CONNECTED_SUBADDRS = 4 * 8 + 1,
    IEB_CALLING_NBR = 4 * 8 + 2,
    IEB_CALLING_SUBADDRS = 4 * 8 + 3,
    IEB_CALLED_NBR = 4 * 8 + 4,
    IEB_CALLED_SUBADDRS = 4 * 8 + 5,
    IEB_REDIRECTING_NBR = 4 * 8 + 6,
    IEB_REDIRECTION_NBR = 4 * 8 + 7,
    IEB_RESTART = 5 * 8 + 1,
    IEB_LLC = 5 * 8 + 2,
    IEB_HLC = 5 * 8 + 3,
    IEB_USER_USER = 5 * 8 + 4,
    IEB_CS5_2A = 5 * 8 + 6,
    IEB_REDIRECTING_SUBADDRS = 5 * 8 + 7,
    IEB_MANAGEMENT = 6 * 8 + 1,
};

inline bool ie_present(const cst* record, IeBit bit) {
    return (record->l3.elements.present[bit / 8] >> (bit % 8)) & 1;
}
inline bool ie_valid(const cst* record, IeBit bit) {
    return ie_present(record, bit) && ((record->l3.elements.valid[bit / 8] >> (bit % 8)) & 1);
}

/* The contents octet `index` (0 = octet 3) of a stored element, or -1
   when the element is shorter. */
inline int ie_octet(const u8* element, unsigned index) {
    if (element == nullptr || index >= element[1]) {
        return -1;
    }
    return element[2 + index];
}

/* ---- element lists and checks */
extern const u8 callproc_00[], callproc_01[], disc_00[], holdrej_00[], notify_00[], progress_00[],
    rel_00[], rel_01[], relcomp_00[], relcomp_01[], restart_00[], retrieverej_00[], setup_00[],
    setup_01[], setupack_00[], setupack_01[], status_00[], facility_00[], segment_00[],
    key_setup_00[], alert_00[], connect_00[], connack_00[], hold_00[], holdack_00[], info_00[],
    retrieveack_00[], statusinq_00[], key_hold_00[], key_rel_00[], mgmtinfo_00[];

/* The bearer-capability rows by CIP 1..9 and the high-layer rows by CIP
   16..28: a length octet and the contents. */
extern const u8 BC_ie_uLaw[9][6];
extern const u8 BC_ie_ALaw[9][6];
extern const u8 HLC_ie[13][4];

int find(const u8* list, u8 value);
void l3e_parse_info_elem(ORVA100_Context* context, KS_buffer* buffer, const u8* list);
u8* l3e_store_ie_error_cause(ORVA100_Context* context, cst* record, u8* position, u8 cause,
                             const u8* identifiers);

/* Each check reads the element just stored (identifier octet first). */
int bearer_chk(ORVA100_Context* context, cst* record, const u8* element);
int cause_chk(ORVA100_Context* context, cst* record, const u8* element);
int callst_chk(ORVA100_Context* context, cst* record, const u8* element);
int chid_chk(ORVA100_Context* context, cst* record, const u8* element);
int prog_chk(ORVA100_Context* context, cst* record, const u8* element);
int notification_chk(ORVA100_Context* context, cst* record, const u8* element);
int endpoint_id_chk(ORVA100_Context* context, cst* record, const u8* element);
int redirecting_nbr_chk(ORVA100_Context* context, cst* record, const u8* element);
int redirection_nbr_chk(ORVA100_Context* context, cst* record, const u8* element);
int redirecting_subaddrs_chk(ORVA100_Context* context, cst* record, const u8* element);
int restart_ind_chk(ORVA100_Context* context, cst* record, const u8* element);
int low_layer_comp_chk(ORVA100_Context* context, cst* record, const u8* element);
int high_layer_comp_chk(ORVA100_Context* context, cst* record, const u8* element);
int info_req_chk(ORVA100_Context* context, cst* record, const u8* element);
int called_party_nbr_chk(ORVA100_Context* context, cst* record, const u8* element);
int calling_party_nbr_chk(ORVA100_Context* context, cst* record, const u8* element);
int calling_party_subaddrs_chk(ORVA100_Context* context, cst* record, const u8* element);
int called_party_subaddrs_chk(ORVA100_Context* context, cst* record, const u8* element);

/* ---- events */
enum : u16 {
    /* L3_routine */
    L3_EVENT_DATA_IND = 1,
    L3_EVENT_UNIT_DATA_IND = 2,
    L3_EVENT_ESTABLISH_IND = 3,
    L3_EVENT_ESTABLISH_CONF = 4,
    L3_EVENT_RELEASE_IND = 5,
    L3_EVENT_RELEASE_CONF = 6,
    L3_EVENT_REQUEST_FIRST = 7,
    L3_REQUEST_SETUP = 7,
    L3_REQUEST_SETUP_RESPONSE = 8,
    L3_REQUEST_ALERTING = 9,
    L3_REQUEST_RELEASE = 10,
    L3_REQUEST_CLEARING = 11,
    L3_REQUEST_REJECT = 12,
    L3_REQUEST_INFORMATION = 13,
    L3_EVENT_REQUEST_LAST = 15,
    L3_EVENT_SPID_TIMER = 17,
    L3_EVENT_IDLE_TIMER = 18,
    L3_EVENT_TIMER_FIRST = 24,
    /* to L2_routine */
    L2_EVENT_DATA = 1,
    L2_EVENT_ESTABLISH = 2,
    L2_EVENT_RELEASE = 3,
    /* to L1_routine */
    L1_EVENT_B_ON = 2,
    L1_EVENT_B_OFF = 3,
    L1_EVENT_SPEECH_ON = 4,
    L1_EVENT_SPEECH_OFF = 5,
    /* indications to PLCI_routine */
    L3_IND_SETUP = 1,
    L3_IND_CONNECT = 2,
    L3_IND_CONNECT_ACK = 3,
    L3_IND_MORE_INFO = 4,
    L3_IND_CALL_PROC = 5,
    L3_IND_ALERT = 6,
    L3_IND_DISCONNECT = 7,
    L3_IND_RELEASE = 8,
    L3_IND_RELEASE_CONF = 9,
    L3_IND_INFO = 10,
    L3_IND_HOLD = 11,
    L3_IND_RETRIEVE = 12,
    L3_IND_NOTIFY = 13,
    L3_IND_PROGRESS = 14,
    L3_IND_REJECT = 15,
    L3_IND_STATUS = 16,
    L3_IND_ERROR = 17,
};

enum : u8 { L3_NOT_Q931 = 111 };
enum : u32 { SPID_TIMER_MS = 20000 };

/* Link states and link events of a tei_state entry. */
enum : u8 {
    LINK_RELEASED = 0,
    LINK_AWAITING = 1,
    LINK_ESTABLISHED = 2,
    LINK_EVENT_ESTABLISH_IND = 0,
    LINK_EVENT_RELEASE_IND = 1,
    LINK_EVENT_ESTABLISH_CONF = 2,
    LINK_EVENT_RELEASE_CONF = 3,
    LINK_EVENT_MESSAGE = 4,
    LINK_EVENT_REQUEST = 5,
};

/* Endpoint events of switch type 23. */
enum : u8 {
    ENDPOINT_EVENT_UP = 0,
    ENDPOINT_EVENT_DOWN = 1,
    ENDPOINT_EVENT_INIT = 2,
    ENDPOINT_EVENT_ASSIGNED = 3,
    ENDPOINT_EVENT_REJECTED = 4,
    ENDPOINT_EVENT_OTHER = 5,
    ENDPOINT_EVENT_WITH_ID = 6,
    ENDPOINT_EVENT_REQUEST = 7,
    ENDPOINT_EVENT_UNKNOWN = 8,
};

/* ---- printable names for the driver log; null for a value without one */
const char* l3e_call_state_name(u8 state);
const char* l3e_call_event_name(u8 event);
const char* l3e_link_state_name(u8 state);
const char* l3e_endpoint_state_name(u8 state);
/* An event the call's state does not handle, for the driver log. */
void l3e_unhandled(ORVA100_Context* context, const cst* record);

/* ---- call machine */
void l3e_l3crn_state_event(ORVA100_Context* context, KS_buffer* buffer);
void l3e_set_timer(ORVA100_Context* context, cst* record, u8 slot, u32 ms, u16 event);
void l3e_stop_timer(ORVA100_Context* context, KS_buffer** slot);
void l3e_stop_all_timer(ORVA100_Context* context, cst* record);
void l3e_clear_retry_buffer(ORVA100_Context* context, cst* record);
void l3e_free_pending_info(ORVA100_Context* context, cst* record);
void l3e_change_l3_state(ORVA100_Context* context, cst* record, u8 state);
void l3e_process_chan_select_error(ORVA100_Context* context, cst* record);
u16 l3e_check_if_connect_Bchannel(ORVA100_Context* context, cst* record);
void l3e_zz_fnct(ORVA100_Context* context, cst* record);
void l3e_x2_fnct(ORVA100_Context* context, cst* record);

/* ---- intake */
u8 l3e_validate_l3msg(ORVA100_Context* context, KS_buffer* buffer);
u16 l3e_process_layer3_event(ORVA100_Context* context, KS_buffer* buffer);
cst* l3e_find_or_allocate_cst(ORVA100_Context* context, u16 reference, u8 tei);
u16 l3e_cst_valid(ORVA100_Context* context, const cst* record);
u16 l3e_process_PLCI_event(ORVA100_Context* context, KS_buffer* buffer);
u16 l3e_process_misc_event(ORVA100_Context* context, KS_buffer* buffer);
u8 l3e_get_tei(ORVA100_Context* context, cst* record);
int l3e_locate_tei_entry(ORVA100_Context* context, u8 tei);
tei_state* l3e_tei_entry(ORVA100_Context* context, u8 tei);
void l3e_find_or_allocate_tei_entry(ORVA100_Context* context, u8 tei);
u16 l3e_check_any_call_present(ORVA100_Context* context);
u16 l3e_check_any_call_active(ORVA100_Context* context);
void l3e_preprocess_l3msg(ORVA100_Context* context, u8 type, KS_buffer* buffer);
void l3e_l3teiq1_fnct(ORVA100_Context* context, KS_buffer* buffer);

/* ---- B channels */
bool l3e_channel_ok(ORVA100_Context* context, cst* record);
int l3e_B_channel_in_allocate(ORVA100_Context* context, cst* record, u8 offered, bool exclusive);
void l3e_B_channel_state(ORVA100_Context* context, cst* record, u8 busy);
void l3e_connect_channel(ORVA100_Context* context, cst* record);
void l3e_disconnect_channel(ORVA100_Context* context, cst* record);

/* ---- indications and messages; an element builder gives false when the
   element does not fit the message */
void l3e_build_cm_event_and_send(ORVA100_Context* context, cst* record, u16 code, u16 reason);
void l3e_build_cm_l3_data(ORVA100_Context* context, KS_buffer* buffer);
void l3e_build_setup(ORVA100_Context* context, cst* record, const KS_buffer* contents);
void l3e_build_info(ORVA100_Context* context, cst* record, const KS_buffer* contents);
void l3e_build_alerting(ORVA100_Context* context, cst* record);
void l3e_build_connect(ORVA100_Context* context, cst* record, const KS_buffer* contents);
void l3e_build_connect_ack(ORVA100_Context* context, cst* record);
void l3e_build_disconnect(ORVA100_Context* context, cst* record, const KS_buffer* contents,
                          u8 cause);
void l3e_build_release(ORVA100_Context* context, cst* record, u8 cause);
void l3e_build_release_complete(ORVA100_Context* context, cst* record, const KS_buffer* contents,
                                u8 cause);
void l3e_build_status(ORVA100_Context* context, cst* record, u8 cause);
/* RESTART ACKNOWLEDGE with copies of the received channel identification
   (none when null) and restart indicator, whole elements. */
void l3e_build_restart_ack(ORVA100_Context* context, cst* record, const u8* channel,
                           const u8* indicator);
/* The SPID message of the current link entry; it goes out on record 0 with
   the dummy call reference, whoever asks for it. */
u8 l3e_build_spid(ORVA100_Context* context);
void l3e_start_spid_timer(ORVA100_Context* context, tei_state* link, cst* record);
bool l3e_build_cause(ORVA100_Context* context, KS_buffer* buffer, u8 cause);
bool l3e_build_call_state(ORVA100_Context* context, KS_buffer* buffer);
bool l3e_build_channel_id(ORVA100_Context* context, KS_buffer* buffer, u8 exclusive, u8 channel);
bool l3e_build_codeset_shift(ORVA100_Context* context, KS_buffer* buffer, u8 codeset,
                             u8 non_locking);
void l3e_build_layer3_and_send(ORVA100_Context* context, KS_buffer* buffer, u8 type);
void l3e_build_qbuf_hdr(ORVA100_Context* context, KS_buffer* buffer);
void l3e_queue_to_layer2(ORVA100_Context* context, KS_buffer* buffer);
void l3e_generate_L2_primitive(ORVA100_Context* context, KS_address address, u16 code);

/* ---- data links and endpoints */
void l3e_l3tei_state_event(ORVA100_Context* context, KS_buffer* buffer);
void l3e_endpt_state_event(ORVA100_Context* context, KS_buffer* buffer);
void l3e_determine_endpt_event(ORVA100_Context* context, cst* record);
void l3e_change_tei_state(ORVA100_Context* context, u8 tei, u8 state);
bool l3e_queue_to_tei_in(ORVA100_Context* context, KS_buffer* buffer, u8 tei);
bool l3e_queue_to_tei_out(ORVA100_Context* context, KS_buffer* buffer, u8 tei);
KS_buffer* l3e_dequeue_from_tei_in(ORVA100_Context* context, u8 tei);
KS_buffer* l3e_dequeue_from_tei_out(ORVA100_Context* context, u8 tei);
void l3e_move_tei_link(ORVA100_Context* context, u8 tei);
void l3e_process_pending_event(ORVA100_Context* context, u8 tei);
void l3e_clear_all_crns(ORVA100_Context* context, u8 tei);
/* Ends the calls whose requests the link holds, with the reason. */
void l3e_fail_held_requests(ORVA100_Context* context, tei_state* link, u16 reason);
u16 l3e_usid_match_5ess(ORVA100_Context* context, const u8* endpoint_id);
void l3e_build_mgmt_init_req(ORVA100_Context* context, u8 tei);
void l3e_build_mgmt_ack_usid(ORVA100_Context* context, u8 tei);
void l3e_build_mgmt_rej(ORVA100_Context* context, u8 tei);

} // namespace isdnorva
