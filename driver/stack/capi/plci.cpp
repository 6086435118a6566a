/* The PLCI layer: the physical connections of CAPI, driven by the
   applications' messages and by the events layer 3 posts. Runs on the
   adapter's worker thread only. */
#include "capi.h"

#include "l1.h"
#include "l3.h"
#include "lapd.h"
#include "v120.h"
#include "x25.h"

#include "orva/registry_names.h"

#include <cstring>
#include <iterator>

namespace isdnorva {

namespace {

/* The elements whose every occurrence in a received message becomes an
   INFO_IND, in the order they are reported. */
const u8 kInfoElements[] = {0x08, 0x29, 0x28, 0x7E, 0x1E, 0x1C, 0x4A, 0x70, 0x18, 0x74, 0x76};

enum : u8 {
    IE_SENDING_COMPLETE = 0xA1,
    IE_BEARER = 0x04,
    IE_FACILITY = 0x1C,
    IE_KEYPAD = 0x2C,
    IE_CONNECTED_NBR = 0x4C,
    IE_CONNECTED_SUB = 0x4D,
    IE_CALLING_NBR = 0x6C,
    IE_CALLING_SUB = 0x6D,
    IE_CALLED_NBR = 0x70,
    IE_CALLED_SUB = 0x71,
    IE_LLC = 0x7C,
    IE_HLC = 0x7D,
    IE_USER_USER = 0x7E,
};

enum : u8 {
    CAUSE_NORMAL = 16,
    CAUSE_USER_BUSY = 17,
    CAUSE_CALL_REJECTED = 21,
};

enum : u16 { CALLED_NUMBER_MAX = 21, QUEUED_DIGITS_MAX = 5 };

u16 field16(const KS_buffer* buffer, u16 offset) {
    return offset + 2u <= CAPI_msg_length(buffer) ? capi_get_u16(buffer->data + offset) : 0;
}
u16 applid_of(const KS_buffer* buffer) {
    return capi_get_u16(buffer->data + CAPI_OFFSET_APPLID);
}

bool in_states(u8 state, std::initializer_list<u8> states) {
    for (u8 s : states) {
        if (s == state) {
            return true;
        }
    }
    return false;
}

bool usa_switch(const ORVA100_Context* context) {
    return context->switch_index >= SWITCH_ATT_MULTIPOINT && context->switch_index <= SWITCH_DMS;
}

/* A confirmation of PLCI and Info, built in `*spare` when one is given
   (see take_capi_buffer). */
void send_conf(ORVA100_Context* context, u16 applid, u16 word, u16 msgno, u8 plci, u16 info,
               KS_buffer** spare = nullptr) {
    KS_buffer* out = take_capi_buffer(context, spare);
    if (out == nullptr) {
        return;
    }
    if (build_CAPI_param_info(out, info) && build_CAPI_param_plci_ncci(context, plci, 0, out)) {
        build_CAPI_hdr_and_send(context, applid, word, msgno, out);
        return;
    }
    deallocate_buffer(context, out);
}

u16 next_counter(cst* record) {
    return record->plci_part.msg_counter++;
}

/* An indication of the call: `out` holds its parameters behind the PLCI. */
void send_ind(ORVA100_Context* context, cst* record, u16 word, KS_buffer* out, u16 msgno) {
    if (!build_CAPI_param_plci_ncci(context, record->plci, 0, out)) {
        deallocate_buffer(context, out);
        return;
    }
    build_CAPI_hdr_and_send(context, record->appl_id, word, msgno, out);
}

/* The Additional Info struct of CONNECT_IND: B channel information, then
   keypad facility, user-user data and facility data array of the SETUP,
   and an empty sending complete: CAPI 2.0 decoders read Additional Info as
   five structs, and one that ends after four has them read past the
   message, CONNECT_IND's last parameter. */
bool build_additional_info(KS_buffer* out, const cst* record, const KS_buffer* event) {
    const u16 before = out->length;
    const u8 channel = record->l3.b_channel;
    u8 b_info[2];
    capi_put_u16(b_info, channel == 0 ? 1 : channel == 3 ? 2 : 0);
    if (!build_CAPI_struct(out, nullptr, 0) || !fill_l3_ie(out, locate_l3_ie(event, IE_FACILITY)) ||
        !fill_l3_ie(out, locate_l3_ie(event, IE_USER_USER)) ||
        !fill_l3_ie(out, locate_l3_ie(event, IE_KEYPAD)) || !build_CAPI_struct(out, b_info, 2)) {
        return false;
    }
    const u16 inner = static_cast<u16>(out->length - before);
    /* The contents are in place: only the length goes in front. */
    if (inner >= 0xFF) {
        u8* at = buffer_adjust(out, 3);
        if (at == nullptr) {
            return false;
        }
        at[0] = 0xFF;
        capi_put_u16(at + 1, inner);
        return true;
    }
    u8* at = buffer_adjust(out, 1);
    if (at == nullptr) {
        return false;
    }
    at[0] = static_cast<u8>(inner);
    return true;
}

void send_connect_ind(ORVA100_Context* context, cst* record, const KS_buffer* event) {
    KS_buffer* out = new_capi_buffer(context);
    if (out == nullptr) {
        return;
    }
    u8 cip[2];
    capi_put_u16(cip, record->plci_part.cip);
    const bool built =
        build_additional_info(out, record, event) && fill_l3_ie(out, locate_l3_ie(event, IE_HLC)) &&
        fill_l3_ie(out, locate_l3_ie(event, IE_LLC)) &&
        fill_l3_ie(out, locate_l3_ie(event, IE_BEARER)) &&
        fill_l3_ie(out, locate_l3_ie(event, IE_CALLING_SUB)) &&
        fill_l3_ie(out, locate_l3_ie(event, IE_CALLED_SUB)) &&
        fill_l3_ie(out, locate_l3_ie(event, IE_CALLING_NBR)) &&
        fill_l3_ie(out, locate_l3_ie(event, IE_CALLED_NBR)) && buffer_adjust(out, 2) != nullptr;
    if (!built) {
        deallocate_buffer(context, out);
        return;
    }
    std::memcpy(out->data, cip, 2);
    send_ind(context, record, CW_CONNECT_IND, out, next_counter(record));
}

void send_connect_active_ind(ORVA100_Context* context, cst* record, const KS_buffer* event) {
    KS_buffer* out = new_capi_buffer(context);
    if (out == nullptr) {
        return;
    }
    if (!fill_l3_ie(out, locate_l3_ie(event, IE_LLC)) ||
        !fill_l3_ie(out, locate_l3_ie(event, IE_CONNECTED_SUB)) ||
        !fill_l3_ie(out, locate_l3_ie(event, IE_CONNECTED_NBR))) {
        deallocate_buffer(context, out);
        return;
    }
    send_ind(context, record, CW_CONNECT_ACTIVE_IND, out, next_counter(record));
}

/* One INFO_IND: the info number and the element's contents (empty for a
   message-type INFO_IND). */
void send_info_ind(ORVA100_Context* context, cst* record, u16 number, const u8* element,
                   u16 msgno) {
    KS_buffer* out = new_capi_buffer(context);
    if (out == nullptr) {
        return;
    }
    if (!fill_l3_ie(out, element) || !build_CAPI_param_info(out, number)) {
        deallocate_buffer(context, out);
        return;
    }
    send_ind(context, record, CW_INFO_IND, out, msgno);
}

/* The element INFO_INDs of a received message. */
void PLCI_send_INFO_IND(ORVA100_Context* context, cst* record, const KS_buffer* event) {
    if (!in_states(record->plci_part.plci_state, {2, 3, 5, 6, 8})) {
        return;
    }
    for (u8 identifier : kInfoElements) {
        for (const u8* at = locate_l3_ie(event, identifier); at != nullptr;
             at = locate_l3_ie(event, identifier, at)) {
            send_info_ind(context, record, identifier, at, next_counter(record));
        }
    }
}

/* A request to layer 3 with the elements in `elements` (null: none). */
void post_l3(ORVA100_Context* context, cst* record, u16 event, KS_buffer* elements) {
    KS_buffer* buffer = elements != nullptr ? elements : new_capi_buffer(context);
    if (buffer == nullptr) {
        return;
    }
    buffer->task_origin = ORIGIN_PLCI;
    buffer->task_event = event;
    buffer->call = record;
    buffer->address = record->l3.dl_address;
    PutTask(L3_routine, buffer);
}

void post_ncci(ORVA100_Context* context, cst* record, u16 event) {
    KS_buffer* buffer = new_capi_buffer(context);
    if (buffer == nullptr) {
        return;
    }
    buffer->task_origin = ORIGIN_PLCI;
    buffer->task_event = event;
    buffer->call = record;
    PutTask(NCCI_routine, buffer);
}

/* Prepends an element of `length` contents octets. */
bool put_element(KS_buffer* buffer, u8 identifier, const u8* contents, u8 length) {
    u8* at = buffer_adjust(buffer, 2 + length);
    if (at == nullptr) {
        return false;
    }
    at[0] = identifier;
    at[1] = length;
    if (length != 0) {
        std::memcpy(at + 2, contents, length);
    }
    return true;
}

/* The digits of a called party number struct (type octet dropped) as a
   keypad facility element. */
bool put_digits_as_keypad(KS_buffer* buffer, const u8* called) {
    if (called == nullptr || called[0] < 2) {
        return true;
    }
    return put_element(buffer, IE_KEYPAD, called + 2, static_cast<u8>(called[0] - 1));
}

bool starts_keypad(const u8* called) {
    return called != nullptr && called[0] >= 2 && (called[2] == '#' || called[2] == '*');
}

/* Additional Info: keypad facility, user-user data and facility data
   array into the record's pointers; B channel information is skipped. */
void get_additional_info(cst* record, const u8* info) {
    cst_plci& p = record->plci_part;
    p.keypad = p.user_user = p.facility = nullptr;
    if (info == nullptr) {
        return;
    }
    KS_buffer view{};
    u8 local[256 + 2];
    /* The struct read as a message of its own contents, bounded by them. */
    const u16 n = info[0];
    capi_put_u16(local, static_cast<u16>(n + 2));
    std::memcpy(local + 2, info + 1, n);
    view.data = local;
    view.length = static_cast<u16>(n + 2);
    u16 index = 2;
    (void)get_CAPI_parameter(&view, &index);
    const auto back = [&](const u8* in_local) -> const u8* {
        return in_local == nullptr ? nullptr : info + 1 + (in_local - (local + 2));
    };
    p.keypad = back(get_CAPI_parameter(&view, &index));
    p.user_user = back(get_CAPI_parameter(&view, &index));
    p.facility = back(get_CAPI_parameter(&view, &index));
}

void clear_pointers(cst* record) {
    cst_plci& p = record->plci_part;
    p.bc = p.called_nbr = p.called_subaddr = p.calling_nbr = p.calling_subaddr = nullptr;
    p.connected_nbr = p.connected_subaddr = p.facility = p.hlc = p.keypad = p.llc = nullptr;
    p.user_user = nullptr;
}

/* The B1, B2 and B3 values of a B protocol struct without reading it into
   a record; zeros when it is empty. */
u16 check_struct_B_protocol(const u8* b_protocol) {
    if (b_protocol == nullptr) {
        return 0;
    }
    if (b_protocol[0] < 6) {
        return INFO_BAD_PARAMETER;
    }
    if (const u16 refused = check_B_protocol(capi_get_u16(b_protocol + 1),
                                             capi_get_u16(b_protocol + 3),
                                             capi_get_u16(b_protocol + 5))) {
        return refused;
    }
    return check_B1_configuration(b_protocol);
}

/* The dummy record 0 answers a CONNECT_REQ that got no record, in the
   request's own buffer. */
void refuse_connect(ORVA100_Context* context, KS_buffer** request, u16 info) {
    cst& dummy = context->cst[0];
    const u16 msgno = (*request)->message_number;
    dummy.appl_id = applid_of(*request);
    dummy.plci_part.info_word = info;
    PLCI_new_state(context, &dummy, PLCI_CONNECT_REQ);
    send_conf(context, dummy.appl_id, CW_CONNECT_CONF, msgno, 0, info, request);
    PLCI_new_state(context, &dummy, PLCI_IDLE);
}

/* ---------------------------------------------------------------- CAPI messages */

/* The request's buffer holds its structs while the set-up request is
   built, and then carries the CONNECT_CONF, which so never waits for a
   free buffer; `*request` becomes null when it is taken. */
void connect_request(ORVA100_Context* context, KS_buffer** request) {
    KS_buffer* buffer = *request;
    u16 cip = field16(buffer, CONNECT_REQ_OFFSET_CIP);
    if (cip == 0 || (cip >= 10 && cip <= 15) || cip > 28) {
        refuse_connect(context, request, INFO_BAD_CIP);
        return;
    }
    if ((cip == 1 || cip == 4) && (context->voice_cip == 1 || context->voice_cip == 4)) {
        cip = context->voice_cip;
    }
    u16 index = CONNECT_REQ_OFFSET_CALLED;
    const u8* called = get_CAPI_parameter(buffer, &index);
    const u8* calling = get_CAPI_parameter(buffer, &index);
    const u8* called_sub = get_CAPI_parameter(buffer, &index);
    const u8* calling_sub = get_CAPI_parameter(buffer, &index);
    const u8* b_protocol = get_CAPI_parameter(buffer, &index);
    const u8* bc = get_CAPI_parameter(buffer, &index);
    const u8* llc = get_CAPI_parameter(buffer, &index);
    const u8* hlc = get_CAPI_parameter(buffer, &index);
    const u8* additional = get_CAPI_parameter(buffer, &index);
    if (const u16 refused = check_struct_B_protocol(b_protocol)) {
        refuse_connect(context, request, refused);
        return;
    }
    /* The set-up request's buffer is taken first: a call confirmed is a
       call whose SETUP goes out. */
    KS_buffer* setup = new_capi_buffer(context);
    if (setup == nullptr) {
        refuse_connect(context, request, INFO_OS_RESOURCE);
        return;
    }
    cst* record = allocate_cst(context, &context->Task_data[TASK_DATA_CAPI], 0);
    if (record == nullptr) {
        deallocate_buffer(context, setup);
        refuse_connect(context, request, INFO_NO_PLCI);
        return;
    }
    cst_plci& p = record->plci_part;
    record->direction = 2;
    record->appl_id = applid_of(buffer);
    p.cip = static_cast<u8>(cip);
    p.called_nbr = called;
    p.calling_nbr = calling;
    p.called_subaddr = called_sub;
    p.calling_subaddr = calling_sub;
    p.bc = bc;
    p.llc = llc;
    p.hlc = hlc;
    get_B_protocol(record, b_protocol);
    get_additional_info(record, additional);
    record->l3.dl_address = KS_address{0, TEI_FREE, 0, 0};
    record->l3.b_channel = 3;
    p.clearing_cause = CAUSE_NORMAL;
    p.info_word = 0;
    PLCI_new_state(context, record, PLCI_CONNECT_REQ);

    /* The set-up request, its elements in ascending order of identifier. */
    const u8 sw = context->switch_index;
    bool keypad_digits = usa_switch(context);
    if (!keypad_digits && sw != SWITCH_JAPAN && starts_keypad(called)) {
        p.keypad_dialling = 1;
    }
    keypad_digits = keypad_digits || p.keypad_dialling;
    u8 queued = 0;
    bool fits = put_CAPI_parameter(p.user_user, setup, IE_USER_USER);
    if (cip >= 16 && cip <= 28) {
        fits = fits && put_element(setup, IE_HLC, &HLC_ie[cip - 16][1], HLC_ie[cip - 16][0]);
    }
    fits = fits && put_CAPI_parameter(llc, setup, IE_LLC) &&
           put_CAPI_parameter(called_sub, setup, IE_CALLED_SUB);
    bool called_element = false;
    if (!keypad_digits && called != nullptr) {
        u8 length = called[0];
        if (sw != SWITCH_JAPAN && length > CALLED_NUMBER_MAX) {
            for (u8 at = CALLED_NUMBER_MAX; at < length && queued < QUEUED_DIGITS_MAX; ++at) {
                KS_buffer* digit = new_capi_buffer(context);
                const u8 contents[2] = {0x80, called[1 + at]};
                if (digit == nullptr || !put_element(digit, IE_CALLED_NBR, contents, 2)) {
                    deallocate_buffer(context, digit);
                    break;
                }
                enqueue(&record->pending_queue, digit, 1);
                ++queued;
            }
            length = CALLED_NUMBER_MAX;
        }
        fits = fits && put_element(setup, IE_CALLED_NBR, called + 1, length);
        called_element = true;
    }
    fits = fits && put_CAPI_parameter(calling_sub, setup, IE_CALLING_SUB) &&
           put_CAPI_parameter(calling, setup, IE_CALLING_NBR);
    if (keypad_digits && called != nullptr) {
        fits = fits && put_digits_as_keypad(setup, called);
    } else {
        fits = fits && put_CAPI_parameter(p.keypad, setup, IE_KEYPAD);
    }
    fits = fits && put_CAPI_parameter(p.facility, setup, IE_FACILITY) &&
           l3e_build_channel_id(context, setup, 0, 3);
    if (bc != nullptr) {
        fits = fits && put_CAPI_parameter(bc, setup, IE_BEARER);
    } else if (const int row = cip <= 9                 ? cip - 1
                               : cip == 16 || cip == 17 ? 0
                               : cip == 26 || cip == 27 ? 8
                                                        : 1;
               row >= 0) {
        const u8* bearer = context->codec == 0 ? BC_ie_ALaw[row] : BC_ie_uLaw[row];
        fits = fits && put_element(setup, IE_BEARER, bearer + 1, bearer[0]);
    }
    if (fits && !is_pots_call(context, record) && called_element && sending_complete_map[sw] != 0 &&
        queued == 0) {
        const u8 complete = IE_SENDING_COMPLETE;
        u8* at = buffer_adjust(setup, 1);
        fits = at != nullptr;
        if (fits) {
            *at = complete;
        }
    }
    clear_pointers(record);
    /* The confirmation goes before layer 3 is asked. */
    send_conf(context, record->appl_id, CW_CONNECT_CONF, buffer->message_number, record->plci, 0,
              request);
    PLCI_new_state(context, record, PLCI_OUTGOING);
    if (!fits) {
        /* A set-up that cannot be built ends the call at once; its buffer
           carries the DISCONNECT_IND. */
        p.info_word = REASON_L3_FAILURE;
        PLCI_DiscInd(context, record, &setup);
        deallocate_buffer(context, setup);
        return;
    }
    post_l3(context, record, L3_REQUEST_SETUP, setup);
}

/* Owns its buffer (connect_request). */
void PLCI_ConnReq(ORVA100_Context* context, KS_buffer* buffer) {
    connect_request(context, &buffer);
    deallocate_buffer(context, buffer);
}

void PLCI_ConnResp(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    cst_plci& p = record->plci_part;
    record->appl_id = applid_of(buffer);
    if (p.plci_state != PLCI_OFFERED) {
        PLCI_unhandled(context, record, "CONNECT_RESP");
        return;
    }
    const u16 reject = field16(buffer, CONNECT_RESP_OFFSET_REJECT);
    u16 index = CONNECT_RESP_OFFSET_REJECT + 2;
    const u8* b_protocol = get_CAPI_parameter(buffer, &index);
    p.connected_nbr = get_CAPI_parameter(buffer, &index);
    p.connected_subaddr = get_CAPI_parameter(buffer, &index);
    p.llc = get_CAPI_parameter(buffer, &index);
    get_additional_info(record, get_CAPI_parameter(buffer, &index));
    const u16 refused = reject == 0 ? get_B_protocol(record, b_protocol) : 0;
    if (reject == 0 && refused == 0) {
        PLCI_new_state(context, record, PLCI_ACCEPTED);
        KS_buffer* answer = new_capi_buffer(context);
        if (answer != nullptr) {
            if (put_CAPI_parameter(p.user_user, answer, IE_USER_USER) &&
                put_CAPI_parameter(p.llc, answer, IE_LLC) &&
                put_CAPI_parameter(p.connected_subaddr, answer, IE_CONNECTED_SUB) &&
                put_CAPI_parameter(p.connected_nbr, answer, IE_CONNECTED_NBR) &&
                put_CAPI_parameter(p.keypad, answer, IE_KEYPAD) &&
                put_CAPI_parameter(p.facility, answer, IE_FACILITY)) {
                post_l3(context, record, L3_REQUEST_SETUP_RESPONSE, answer);
            } else {
                deallocate_buffer(context, answer);
                post_l3(context, record, L3_REQUEST_SETUP_RESPONSE, nullptr);
            }
        }
        clear_pointers(record);
        return;
    }
    /* Reject 1 to 8 by the table, a network cause as given, anything else
       as a rejected call; a B protocol this stack does not carry makes the
       destination incompatible. */
    static const u8 kCauses[9] = {0, 21, 16, 17, 44, 29, 6, 88, 27};
    u8 cause = CAUSE_CALL_REJECTED;
    if (refused != 0) {
        cause = CAUSE_INCOMPATIBLE_DESTINATION;
    } else if (reject <= 8) {
        cause = kCauses[reject];
    } else if ((reject & 0xFF00) == REASON_CAUSE_BASE) {
        cause = static_cast<u8>(reject & 0x7F);
    }
    clear_pointers(record);
    PLCI_new_state(context, record, PLCI_CLEARING);
    PLCI_request_clearing(context, record, cause);
}

void PLCI_ConnActResp(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    if (record->plci_part.plci_state == PLCI_ACTIVE && record->direction == 1) {
        post_ncci(context, record, NCCI_EVENT_OFFER);
        return;
    }
    PLCI_unhandled(context, record, "CONNECT_ACTIVE_RESP");
}

void PLCI_DiscReq(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    cst_plci& p = record->plci_part;
    if (!in_states(p.plci_state, {2, 3, 5, 8})) {
        /* Every DISCONNECT_REQ is answered: a record that is idle or
           already clearing says so. */
        send_conf(context, applid_of(buffer), CW_DISCONNECT_CONF, buffer->message_number,
                  record->plci, INFO_NOT_IN_STATE);
        return;
    }
    send_conf(context, record->appl_id, CW_DISCONNECT_CONF, buffer->message_number, record->plci,
              0);
    PLCI_new_state(context, record, PLCI_CLEARING);
    if (in_states(record->l3.call_state, {0, 1, 2, 3, 4, 6, 7, 8, 10, 12})) {
        PLCI_request_clearing(context, record, CAUSE_NORMAL);
    }
}

void PLCI_DiscResp(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    /* The record goes only once the application was told the call ended:
       before, layer 3 still holds the call. */
    if (record->plci_part.plci_state != PLCI_DISC_IND_SENT) {
        PLCI_unhandled(context, record, "DISCONNECT_RESP");
        return;
    }
    /* Every B2 the X.25 task runs (X.75, SDLC, LAPD) leaves its packet
       link to go with the call, or the channel's next call would find it
       ready. A call no application took, or one of the analog port's
       client, never had one: its B protocol is the default of zeros. */
    bool waits = false;
    const bool pots = is_pots_call(context, record) && context->card != nullptr &&
                      orva::registry_names::info_analog_ports(context->card->info) != 0;
    if (record->appl_id != 0 && !pots && NCCI_find_task_ID(record, &waits) == X25_routine) {
        x25_release_B_chan_plink(context, record);
    }
    /* A V.120 connection the application did not see to its end (no
       DISCONNECT_B3_RESP) still has its data link on the B channel. */
    const u8 channel = record->l3.b_channel;
    if (NCCI_find_task_ID(record, &waits) == V120_routine && record->ncci.state != NCCI_NONE &&
        (channel == 1 || channel == 2)) {
        v120_send_data_link_control_primitive(context, record, DL_RELEASE_REQ, channel);
    }
    while (KS_buffer* held = dequeue(&record->pending_queue, 1)) {
        deallocate_buffer(context, held);
    }
    NCCI_free_cst(context, record);
    PLCI_new_state(context, record, PLCI_IDLE);
    deallocate_cst(context, record);
}

void PLCI_AlertReq(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    cst_plci& p = record->plci_part;
    if (p.plci_state != PLCI_OFFERED) {
        send_conf(context, applid_of(buffer), CW_ALERT_CONF, buffer->message_number, record->plci,
                  INFO_NOT_IN_STATE);
        return;
    }
    /* The confirmation's Info is this request's alone: the record's info
       word is the reason of the call's end and stays untouched. */
    const u16 info = p.alert_sent ? INFO_ALERT_REPEATED : 0;
    p.alert_sent = 1;
    send_conf(context, applid_of(buffer), CW_ALERT_CONF, buffer->message_number, record->plci,
              info);
    post_l3(context, record, L3_REQUEST_ALERTING, nullptr);
}

/* INFO_CONF tells what became of the request: confirmed once its
   INFORMATION is built and on its way. Owns its buffer, which carries the
   confirmation once the elements are copied out of it. */
void PLCI_InfoReq(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    cst_plci& p = record->plci_part;
    const u16 applid = applid_of(buffer);
    const u16 msgno = buffer->message_number;
    KS_buffer* spare = buffer;
    const auto confirm = [&](u16 info) {
        send_conf(context, applid, CW_INFO_CONF, msgno, record->plci, info, &spare);
        deallocate_buffer(context, spare);
    };
    if (!in_states(p.plci_state, {2, 3, 5, 8})) {
        confirm(INFO_NOT_IN_STATE);
        return;
    }
    u16 index = CAPI_MESSAGE_MIN;
    const u8* called = get_CAPI_parameter(buffer, &index);
    get_additional_info(record, get_CAPI_parameter(buffer, &index));
    const u8 sw = context->switch_index;
    if (sw != SWITCH_JAPAN && !usa_switch(context) && starts_keypad(called)) {
        p.keypad_dialling = 1;
    }
    const bool keypad = usa_switch(context) || record->l3.call_state >= 3 || p.keypad_dialling;
    KS_buffer* info = new_capi_buffer(context);
    if (info == nullptr) {
        clear_pointers(record);
        confirm(INFO_OS_RESOURCE);
        return;
    }
    bool fits = put_CAPI_parameter(p.user_user, info, IE_USER_USER);
    if (keypad) {
        fits = fits && put_digits_as_keypad(info, called);
    } else {
        fits = fits && put_CAPI_parameter(called, info, IE_CALLED_NBR);
    }
    fits = fits && put_CAPI_parameter(p.facility, info, IE_FACILITY);
    clear_pointers(record);
    if (!fits) {
        /* The elements do not fit one INFORMATION message. */
        deallocate_buffer(context, info);
        confirm(INFO_BAD_PARAMETER);
        return;
    }
    confirm(0);
    post_l3(context, record, L3_REQUEST_INFORMATION, info);
}

/* The DTMF digit of a FACILITY request for the layer-1 task: the digit,
   its tone and gap durations in ms (u16 each), 40 ms where the request
   gives 0. FALSE when no buffer is free. */
bool send_dtmf_to_l1(ORVA100_Context* context, cst* record, u8 digit, u16 tone_ms, u16 gap_ms) {
    constexpr u16 DTMF_DEFAULT_MS = 40;
    KS_buffer* request = new_capi_buffer(context);
    if (request == nullptr) {
        return false;
    }
    u8* data = buffer_adjust(request, 5);
    data[0] = digit;
    capi_put_u16(data + 1, tone_ms != 0 ? tone_ms : DTMF_DEFAULT_MS);
    capi_put_u16(data + 3, gap_ms != 0 ? gap_ms : DTMF_DEFAULT_MS);
    request->task_origin = ORIGIN_PLCI;
    request->task_event = L1_REQ_DTMF;
    request->address.channel = record->l3.b_channel;
    request->call = record;
    PutTask(L1_routine, request);
    return true;
}

void PLCI_FacilityReq(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    const u8* m = buffer->data;
    const u16 length = CAPI_msg_length(buffer);
    const u16 selector = field16(buffer, FACILITY_OFFSET_SELECTOR);
    u16 info = 0;
    if (selector == 1) {
        /* DTMF: function, tone and gap durations, the digits struct. */
        const u8 parameter = length > FACILITY_OFFSET_PARAMETER ? m[FACILITY_OFFSET_PARAMETER] : 0;
        const bool whole = length >= FACILITY_OFFSET_PARAMETER + 1u + parameter;
        if (parameter == 0 || !whole) {
            info = INFO_BAD_PARAMETER;
        } else if (field16(buffer, 15) != 3) {
            info = INFO_FACILITY_UNSUPPORTED;
        } else if (parameter != 8 || m[21] != 1 ||
                   std::strchr("0123456789*#ABCD", m[22]) == nullptr || m[22] == 0) {
            info = INFO_BAD_PARAMETER;
        } else if (!send_dtmf_to_l1(context, record, m[22], field16(buffer, 17),
                                    field16(buffer, 19))) {
            info = INFO_OS_RESOURCE;
        }
    } else if (selector != 0) {
        info = INFO_FACILITY_UNSUPPORTED;
    }
    KS_buffer* out = new_capi_buffer(context);
    if (out == nullptr) {
        return;
    }
    u8 selector_bytes[2];
    capi_put_u16(selector_bytes, selector);
    const u8 zero = 0;
    const bool built =
        build_CAPI_struct(out, &zero, selector == 0 ? 0 : 1) && buffer_adjust(out, 2) != nullptr &&
        (std::memcpy(out->data, selector_bytes, 2), true) && build_CAPI_param_info(out, info) &&
        build_CAPI_param_u32(out, capi_get_u32(m + CAPI_OFFSET_ADDRESS));
    if (!built) {
        deallocate_buffer(context, out);
        return;
    }
    build_CAPI_hdr_and_send(context, record->appl_id != 0 ? record->appl_id : applid_of(buffer),
                            CW_FACILITY_CONF, buffer->message_number, out);
}

/* The call takes the B protocol for its next logical connection, and its
   B channel runs it from now on: switched off and on again with the new
   mode. The packet link of an X.75, SDLC or LAPD protocol goes with the
   protocol it served. 0, or the Info of the refusal. */
u16 select_B_protocol(ORVA100_Context* context, cst* record, const u8* b_protocol) {
    const u8 channel = record->l3.b_channel;
    if (channel != 1 && channel != 2) {
        get_B_protocol(record, b_protocol);
        return 0;
    }
    KS_buffer* off = new_capi_buffer(context);
    KS_buffer* on = new_capi_buffer(context);
    if (off == nullptr || on == nullptr) {
        deallocate_buffer(context, off);
        deallocate_buffer(context, on);
        return INFO_OS_RESOURCE;
    }
    bool waits = false;
    if (NCCI_find_task_ID(record, &waits) == X25_routine) {
        x25_release_B_chan_plink(context, record);
    }
    get_B_protocol(record, b_protocol);
    for (KS_buffer* request : {off, on}) {
        request->task_origin = ORIGIN_PLCI;
        request->task_event = request == off ? L1_REQ_B_OFF : L1_REQ_B_ON;
        request->address.channel = channel;
        request->call = record;
        PutTask(L1_routine, request);
    }
    return 0;
}

void PLCI_SelBProtReq(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    /* The protocols serve the logical connections to come: while one
       exists they stay as they are. */
    if (record->plci_part.plci_state != PLCI_ACTIVE || record->ncci.state != NCCI_NONE) {
        send_conf(context, applid_of(buffer), CW_SELECT_B_PROTOCOL_CONF, buffer->message_number,
                  record->plci, INFO_NOT_IN_STATE);
        return;
    }
    u16 index = CAPI_MESSAGE_MIN;
    const u8* b_protocol = get_CAPI_parameter(buffer, &index);
    u16 info = check_struct_B_protocol(b_protocol);
    if (info == 0) {
        info = select_B_protocol(context, record, b_protocol);
    }
    send_conf(context, record->appl_id, CW_SELECT_B_PROTOCOL_CONF, buffer->message_number,
              record->plci, info);
}

void PLCI_Ignore(ORVA100_Context*, KS_buffer*) {}

/* The handlers that own the message's buffer free it or use it
   themselves. */
struct CapiHandler {
    u16 word;
    TaskRoutine handler;
    bool owns;
};
const CapiHandler PLCI_CAPI_operation[] = {
    {CW_CONNECT_REQ, PLCI_ConnReq, true},
    {CW_CONNECT_RESP, PLCI_ConnResp, false},
    {CW_CONNECT_ACTIVE_RESP, PLCI_ConnActResp, false},
    {CW_DISCONNECT_REQ, PLCI_DiscReq, false},
    {CW_DISCONNECT_RESP, PLCI_DiscResp, false},
    {CW_ALERT_REQ, PLCI_AlertReq, false},
    {CW_INFO_REQ, PLCI_InfoReq, true},
    {CW_INFO_RESP, PLCI_Ignore, false},
    {CW_FACILITY_REQ, PLCI_FacilityReq, false},
    {CW_FACILITY_RESP, PLCI_Ignore, false},
    {CW_SELECT_B_PROTOCOL_REQ, PLCI_SelBProtReq, false},
};

/* A CAPI message to the handler of its command word; `*held` becomes null
   when the handler owns the buffer. */
void PLCI_process_CAPI(ORVA100_Context* context, KS_buffer** held) {
    KS_buffer* buffer = *held;
    if (buffer->length < CAPI_MESSAGE_MIN) {
        return;
    }
    const u16 word = static_cast<u16>(buffer->data[CAPI_OFFSET_COMMAND] |
                                      buffer->data[CAPI_OFFSET_SUBCOMMAND] << 8);
    buffer->message_number = capi_get_u16(buffer->data + CAPI_OFFSET_MSGNO);
    buffer->call = record_of_address(context, capi_get_u32(buffer->data + CAPI_OFFSET_ADDRESS));
    if (buffer->call == nullptr && word != CW_CONNECT_REQ) {
        return;
    }
    for (const CapiHandler& entry : PLCI_CAPI_operation) {
        if (entry.word == word) {
            if (entry.owns) {
                *held = nullptr;
            }
            entry.handler(context, buffer);
            return;
        }
    }
    PLCI_unhandled(context, buffer->call, capi_command_name(word));
}

/* ---------------------------------------------------------------- layer-3 events */

/* The names of layer 3's events, by their numbers 1 to 17. */
const char* const kL3Events[] = {
    nullptr,
    "SETUP",
    "CONNECT",
    "CONNECT_ACKNOWLEDGE",
    "SETUP_ACKNOWLEDGE",
    "CALL_PROCEEDING",
    "ALERTING",
    "DISCONNECT",
    "RELEASE",
    "RELEASE_CONFIRM",
    "INFORMATION",
    "HOLD_ANSWER",
    "RETRIEVE_ANSWER",
    "NOTIFY",
    "PROGRESS",
    "REJECT",
    "STATUS",
    "CALL_LOST",
};
const char* l3_event_name(u16 event) {
    return event < std::size(kL3Events) ? kL3Events[event] : nullptr;
}

void info_path(ORVA100_Context* context, cst* record, const KS_buffer* event) {
    PLCI_send_INFO_IND(context, record, event);
    if (!in_states(record->plci_part.plci_state, {2, 3, 5, 6, 8})) {
        PLCI_unhandled(context, record, l3_event_name(event->task_event));
        return;
    }
    u16 number = 0;
    switch (event->task_event) {
    case L3_IND_MORE_INFO:
        number = 0x800D;
        break;
    case L3_IND_CALL_PROC:
        number = 0x8002;
        break;
    case L3_IND_ALERT:
        number = 0x8001;
        break;
    case L3_IND_PROGRESS:
        number = 0x8003;
        break;
    default:
        return;
    }
    send_info_ind(context, record, number, nullptr, 0);
}

/* The element INFO_INDs, then the NCCI layer takes the call down. The
   event buffer travels on with the clearing: no clearing waits for a free
   buffer, nor the DISCONNECT_IND it may end in. */
void clearing_path(ORVA100_Context* context, cst* record, KS_buffer** event) {
    PLCI_send_INFO_IND(context, record, *event);
    KS_buffer* clearing = *event;
    *event = nullptr;
    clearing->task_origin = ORIGIN_PLCI;
    clearing->task_event = NCCI_EVENT_CLEARING;
    clearing->call = record;
    PutTask(NCCI_routine, clearing);
}

void connected(ORVA100_Context* context, cst* record, KS_buffer** event, u8 from_state) {
    cst_plci& p = record->plci_part;
    const char* name = l3_event_name((*event)->task_event);
    if (p.info_word != 0) {
        if ((*event)->task_event == L3_IND_CONNECT && record->l3.call_state == 0) {
            PLCI_send_INFO_IND(context, record, *event);
            PLCI_DiscInd(context, record, event);
            return;
        }
        PLCI_unhandled(context, record, name);
        return;
    }
    if (p.plci_state != from_state) {
        PLCI_unhandled(context, record, name);
        return;
    }
    PLCI_send_INFO_IND(context, record, *event);
    send_connect_active_ind(context, record, *event);
    PLCI_new_state(context, record, PLCI_ACTIVE);
}

/* A layer-3 event; its buffer stays the caller's to free unless a path
   takes it on (`*event` then is null). */
void PLCI_process_L3_event(ORVA100_Context* context, KS_buffer** event) {
    KS_buffer* buffer = *event;
    cst* record = buffer->call;
    if (record == nullptr || record < &context->cst[CST_FIRST] ||
        record > &context->cst[CST_LAST]) {
        return;
    }
    /* An event for a record that was cleared meanwhile has no call left. */
    if (record->l3.call_reference == 0 && record->plci_part.plci_state == PLCI_IDLE) {
        PLCI_unhandled(context, record, l3_event_name(buffer->task_event));
        return;
    }
    cst_plci& p = record->plci_part;
    switch (buffer->task_event) {
    case L3_IND_SETUP:
        if (p.plci_state == PLCI_IDLE) {
            record->direction = 1;
            PLCI_new_state(context, record, PLCI_OFFERED);
            send_connect_ind(context, record, buffer);
            PLCI_send_INFO_IND(context, record, buffer);
        } else {
            PLCI_request_clearing(context, record, CAUSE_USER_BUSY);
        }
        return;
    case L3_IND_CONNECT:
        connected(context, record, event, PLCI_OUTGOING);
        return;
    case L3_IND_CONNECT_ACK:
        connected(context, record, event, PLCI_ACCEPTED);
        return;
    case L3_IND_DISCONNECT:
    case L3_IND_RELEASE:
    case L3_IND_RELEASE_CONF:
    case L3_IND_REJECT:
    case L3_IND_ERROR:
        clearing_path(context, record, event);
        return;
    case L3_IND_MORE_INFO:
    case L3_IND_CALL_PROC:
    case L3_IND_ALERT:
    case L3_IND_INFO:
    case L3_IND_HOLD:
    case L3_IND_RETRIEVE:
    case L3_IND_NOTIFY:
    case L3_IND_PROGRESS:
    case L3_IND_STATUS:
        info_path(context, record, buffer);
        return;
    default:
        PLCI_unhandled(context, record, l3_event_name(buffer->task_event));
        return;
    }
}

} // namespace

void PLCI_request_clearing(ORVA100_Context* context, cst* record, u8 cause) {
    record->plci_part.clearing_cause = cause;
    post_l3(context, record, L3_REQUEST_CLEARING, nullptr);
}

void PLCI_DiscInd(ORVA100_Context* context, cst* record, KS_buffer** spare) {
    cst_plci& p = record->plci_part;
    if (record->l3.call_state != 0 || !in_states(p.plci_state, {2, 3, 5, 6, 8})) {
        PLCI_unhandled(context, record, "DISCONNECT_IND");
        return;
    }
    KS_buffer* out = take_capi_buffer(context, spare);
    if (out == nullptr) {
        return;
    }
    const u16 reason = p.received_cause != 0
                           ? static_cast<u16>(REASON_CAUSE_BASE | p.received_cause)
                           : p.info_word;
    if (!build_CAPI_param_info(out, reason)) {
        deallocate_buffer(context, out);
        return;
    }
    send_ind(context, record, CW_DISCONNECT_IND, out, next_counter(record));
    PLCI_new_state(context, record, PLCI_DISC_IND_SENT);
}

void PLCI_routine(ORVA100_Context* context, KS_buffer* buffer) {
    if (buffer->task_origin == ORIGIN_CAPI) {
        PLCI_process_CAPI(context, &buffer);
    } else if (buffer->task_origin == ORIGIN_L3) {
        PLCI_process_L3_event(context, &buffer);
    }
    deallocate_buffer(context, buffer);
}

} // namespace isdnorva
