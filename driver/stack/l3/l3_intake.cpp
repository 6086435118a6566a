/* The edge of layer 3: L3_routine, the validation of a received message's
   header, the mapping of its call reference to a call record and the rules
   for unknown and global call references.

   The record of a received message is looked up with the call-reference
   flag inverted, because a record keeps the flag as this side sends it.
   The dummy call reference and the global call reference use record 0,
   which is never given to a call. The values of the message in hand (its
   call reference, its type, its link entry) are kept in the context for
   the length of one L3_routine call. */
#include "l3.h"

#include <cstring>

namespace isdnorva {

namespace {

Task_data* l3_task_data(ORVA100_Context* context) {
    return &context->Task_data[TASK_DATA_L3];
}

u16 inverted(u16 reference) {
    return reference == CALL_REFERENCE_DUMMY ? reference : static_cast<u16>(reference + 0x8000);
}

bool global_reference(u16 reference) {
    return reference != CALL_REFERENCE_DUMMY && (reference & 0x7FFF) == 0;
}

const u8* element_list(u8 type, u8 state) {
    const bool clearing = state == 11 || state == 12 || state == 19;
    switch (type) {
    case MT_ALERTING:
        return alert_00;
    case MT_CALL_PROCEEDING:
        return state == 1 ? callproc_01 : callproc_00;
    case MT_PROGRESS:
        return progress_00;
    case MT_SETUP:
        return setup_01;
    case MT_CONNECT:
        return connect_00;
    case MT_SETUP_ACK:
        return setupack_01;
    case MT_CONNECT_ACK:
        return connack_00;
    case MT_HOLD_ACK:
        return holdack_00;
    case MT_HOLD_REJECT:
        return holdrej_00;
    case MT_RETRIEVE_ACK:
        return retrieveack_00;
    case MT_RETRIEVE_REJECT:
        return retrieverej_00;
    case MT_DISCONNECT:
        return disc_00;
    case MT_RESTART:
        return restart_00;
    case MT_RELEASE:
        return clearing ? rel_00 : rel_01;
    case MT_RELEASE_COMPLETE:
        return clearing ? relcomp_00 : relcomp_01;
    case MT_NOTIFY:
        return notify_00;
    case MT_STATUS_ENQUIRY:
        return statusinq_00;
    case MT_INFORMATION:
        return info_00;
    case MT_STATUS:
        return status_00;
    case MT_MANAGEMENT:
        return mgmtinfo_00;
    default:
        return nullptr;
    }
}

} // namespace

/* ---------------------------------------------------------------- records */

cst* l3e_find_or_allocate_cst(ORVA100_Context* context, u16 reference, u8 tei) {
    if (reference == CALL_REFERENCE_DUMMY || (reference & 0x7F) == 0) {
        cst* record = &context->cst[0];
        record->l3.call_reference = reference;
        record->l3.dl_address.sapi = 0;
        record->l3.dl_address.tei = tei;
        return record;
    }
    if (cst* found = locate_cst(l3_task_data(context), reference)) {
        return found;
    }
    cst* record = allocate_cst(context, l3_task_data(context), reference);
    if (record != nullptr) {
        record->l3.call_state = 0;
        record->l3.previous_state = 0;
        record->l3.dl_address.sapi = 0;
        record->l3.dl_address.tei = tei;
    }
    return record;
}

u16 l3e_cst_valid(ORVA100_Context*, const cst* record) {
    return record != nullptr && record->l3.call_reference != 0;
}

u16 l3e_check_any_call_present(ORVA100_Context* context) {
    u16 count = 0;
    for (int n = CST_FIRST; n <= CST_LAST; ++n) {
        count += context->cst[n].l3.call_state != 0;
    }
    return count;
}

u16 l3e_check_any_call_active(ORVA100_Context* context) {
    u16 count = 0;
    for (int n = CST_FIRST; n <= CST_LAST; ++n) {
        count += context->cst[n].l3.call_state == 10;
    }
    return count;
}

/* ---------------------------------------------------------------- link entries */

int l3e_locate_tei_entry(ORVA100_Context* context, u8 tei) {
    for (int n = 0; n < TEI_STATES; ++n) {
        if (context->tei_state[n].link_tei == tei) {
            return n;
        }
    }
    return -1;
}

tei_state* l3e_tei_entry(ORVA100_Context* context, u8 tei) {
    const int n = l3e_locate_tei_entry(context, tei);
    return n < 0 ? nullptr : &context->tei_state[n];
}

void l3e_find_or_allocate_tei_entry(ORVA100_Context* context, u8 tei) {
    context->l3_link = l3e_tei_entry(context, tei);
    if (context->l3_link == nullptr && tei != TEI_FREE) {
        if (tei_state* free_entry = l3e_tei_entry(context, TEI_FREE)) {
            free_entry->link_tei = tei;
            context->l3_link = free_entry;
        }
    }
}

u8 l3e_get_tei(ORVA100_Context* context, cst* record) {
    const u8 sw = context->switch_index;
    int endpoint = 0;
    if (sw == SWITCH_ATT_MULTIPOINT || sw == SWITCH_NI1 || sw == SWITCH_NI2 || sw == SWITCH_DMS) {
        endpoint = (record->plci & 1) ? 0 : 1;
    }
    const u8 tei = context->tei_config[endpoint].tei;
    if (tei == TEI_AUTO) {
        return TEI_BROADCAST;
    }
    /* One entry per TEI: the configured TEI goes into the endpoint's entry
       only when no entry holds it yet and that entry is free; else into
       the first free one. */
    if (l3e_locate_tei_entry(context, tei) < 0) {
        tei_state* entry = &context->tei_state[endpoint];
        if (entry->link_tei != TEI_FREE) {
            entry = l3e_tei_entry(context, TEI_FREE);
        }
        if (entry != nullptr) {
            entry->link_tei = tei;
        }
    }
    return tei;
}

/* ---------------------------------------------------------------- validation */

u8 l3e_validate_l3msg(ORVA100_Context* context, KS_buffer* buffer) {
    const u8* d = buffer->data;
    const u16 length = buffer->length;
    if (length <= 3 || d[0] != Q931_PD) {
        return L3_NOT_Q931;
    }
    unsigned header = 0;
    u8 type = 0;
    u8 result = 0;
    switch (d[1]) {
    case 0:
        context->l3_rx_call_reference = CALL_REFERENCE_DUMMY;
        type = d[2];
        header = 3;
        if (type != MT_NOTIFY && type != MT_INFORMATION) {
            result = CAUSE_INVALID_CALL_REFERENCE;
        }
        break;
    case 1: {
        const u8 value = d[2];
        context->l3_rx_call_reference =
            static_cast<u16>((value & 0x7F) | (value & 0x80 ? 0x8000 : 0));
        if (d[3] == MT_ESCAPE) {
            /* The type follows the escape octet, which must not be the last. */
            if (length < 5) {
                return L3_NOT_Q931;
            }
            type = d[4];
            header = 5;
        } else {
            type = d[3];
            header = 4;
            if (type == MT_SETUP && (value & 0x80)) {
                result = CAUSE_INVALID_CALL_REFERENCE;
            }
        }
        break;
    }
    default:
        context->l3_rx_call_reference = 0;
        return CAUSE_INVALID_CALL_REFERENCE;
    }
    context->l3_rx_message_type = type;
    buffer_adjust(buffer, -static_cast<int>(header));
    if (result != 0) {
        return result;
    }
    return l3e_l3_event[type] == 0 ? CAUSE_MESSAGE_TYPE_UNKNOWN : 0;
}

namespace {

/* The restart indicator and channel identification of a RESTART, whole
   elements of codeset 0 checked against the message's length; null when
   absent or empty. */
struct RestartElements {
    const u8* indicator = nullptr;
    const u8* channel = nullptr;
};

RestartElements restart_elements(const KS_buffer* buffer) {
    RestartElements r;
    const u8* d = buffer->data;
    const unsigned n = buffer->length;
    for (unsigned at = 0; at < n;) {
        const u8 id = d[at];
        if (id & 0x80) {
            if ((id & 0xF8) == 0x90) {
                break; /* a locking shift: the rest is another codeset's */
            }
            ++at;
            continue;
        }
        if (at + 1 >= n || at + 2u + d[at + 1] > n) {
            break;
        }
        if (d[at + 1] >= 1 && id == 0x79 && r.indicator == nullptr) {
            r.indicator = d + at;
        } else if (d[at + 1] >= 1 && id == 0x18 && r.channel == nullptr) {
            r.channel = d + at;
        }
        at += 2u + d[at + 1];
    }
    return r;
}

/* RESTART on the global call reference of a data link: the calls of the
   link (on the B channel it names, for the class of indicated channels)
   return to the null state, each released towards the PLCI layer as a
   call the network ended, and RESTART ACKNOWLEDGE goes back with the
   channel and the indicator. A RESTART without a usable indicator, or
   naming no channel where it must, is answered with STATUS 96. */
void restart(ORVA100_Context* context, KS_buffer* buffer) {
    const u8 tei = buffer->address.tei;
    cst* global = l3e_find_or_allocate_cst(context, inverted(context->l3_rx_call_reference), tei);
    if (global == nullptr) {
        return;
    }
    const RestartElements e = restart_elements(buffer);
    const u8 restart_class = e.indicator != nullptr ? (e.indicator[2] & 0x07) : 0xFF;
    const u8 channel = e.channel != nullptr ? (e.channel[2] & 0x03) : 0;
    const bool all = restart_class == 6 || restart_class == 7;
    if (!all && (restart_class != 0 || channel == 0 || channel == 3)) {
        l3e_build_status(context, global, CAUSE_MANDATORY_MISSING);
        deallocate_cst(context, global);
        return;
    }
    for (int index = CST_FIRST; index <= CST_LAST; ++index) {
        cst* record = &context->cst[index];
        if (record->l3.call_state == 0 || record->l3.dl_address.tei != tei ||
            (!all && record->l3.b_channel != channel)) {
            continue;
        }
        l3e_disconnect_channel(context, record);
        l3e_build_cm_event_and_send(context, record, L3_IND_RELEASE, REASON_RESTARTED);
        l3e_change_l3_state(context, record, 0);
    }
    l3e_build_restart_ack(context, global, e.channel, e.indicator);
    deallocate_cst(context, global);
}

} // namespace

u16 l3e_process_layer3_event(ORVA100_Context* context, KS_buffer* buffer) {
    const u8 result = l3e_validate_l3msg(context, buffer);
    if (result == CAUSE_INVALID_CALL_REFERENCE || result == L3_NOT_Q931) {
        return 0;
    }
    if (result == CAUSE_MESSAGE_TYPE_UNKNOWN && context->l3_rx_message_type == MT_RESTART &&
        context->l3_rx_call_reference != CALL_REFERENCE_DUMMY &&
        (context->l3_rx_call_reference & 0x7F) == 0 && buffer->address.tei != TEI_BROADCAST) {
        restart(context, buffer);
        return 0;
    }
    if (result == CAUSE_MESSAGE_TYPE_UNKNOWN) {
        cst* record = l3e_find_or_allocate_cst(context, inverted(context->l3_rx_call_reference),
                                               buffer->address.tei);
        if (record == nullptr) {
            return 0;
        }
        if (record->l3.call_state == 0) {
            l3e_build_release_complete(context, record, nullptr, CAUSE_INVALID_CALL_REFERENCE);
            deallocate_cst(context, record);
        } else {
            l3e_build_status(context, record, CAUSE_MESSAGE_TYPE_UNKNOWN);
        }
        return 0;
    }
    return 1;
}

void l3e_preprocess_l3msg(ORVA100_Context* context, u8 type, KS_buffer* buffer) {
    cst* record = buffer->call;
    if (const u8* list = element_list(type, record->l3.call_state)) {
        l3e_parse_info_elem(context, buffer, list);
        return;
    }
    /* A message taken without parsing counts as carrying no elements: the
       verdict of the call's last parsed message is not its own. */
    record->l3.element_verdict = 0;
    std::memset(record->l3.diagnostics, 0, sizeof record->l3.diagnostics);
}

/* The intake of a message received on an established data link. */
void l3e_l3teiq1_fnct(ORVA100_Context* context, KS_buffer* buffer) {
    if (l3e_process_layer3_event(context, buffer) == 0) {
        deallocate_buffer(context, buffer);
        return;
    }
    const u16 reference = context->l3_rx_call_reference;
    const u8 type = context->l3_rx_message_type;
    if (reference == CALL_REFERENCE_DUMMY && (type == MT_SETUP || type == MT_MANAGEMENT)) {
        deallocate_buffer(context, buffer);
        return;
    }
    const bool known = reference != CALL_REFERENCE_DUMMY && (reference & 0x7F) != 0 &&
                       locate_cst(l3_task_data(context), inverted(reference)) != nullptr;
    cst* record = l3e_find_or_allocate_cst(context, inverted(reference), buffer->address.tei);
    if (record == nullptr) {
        deallocate_buffer(context, buffer);
        return;
    }
    if (buffer->address.tei == TEI_BROADCAST) {
        record->l3.dl_address.tei = l3e_get_tei(context, record);
        buffer->address.tei = record->l3.dl_address.tei;
        if (tei_state* link = l3e_tei_entry(context, record->l3.dl_address.tei)) {
            context->l3_link = link;
        }
    }
    if (record->l3.call_state == 0) {
        buffer->call = record;
        const u8 sw = context->switch_index;
        const bool real = reference != CALL_REFERENCE_DUMMY;
        const auto drop = [&](u8 type_sent, u8 cause) {
            if (type_sent == MT_STATUS) {
                l3e_build_status(context, record, cause);
            } else if (type_sent == MT_RELEASE_COMPLETE) {
                l3e_build_release_complete(context, record, nullptr, cause);
            }
            deallocate_cst(context, record);
            deallocate_buffer(context, buffer);
        };
        if ((sw == SWITCH_NI1 || sw == SWITCH_NI2 || sw == SWITCH_DMS) && type == MT_INFORMATION &&
            real && record != &context->cst[0]) {
            drop(MT_RELEASE_COMPLETE, CAUSE_INVALID_CALL_REFERENCE);
            return;
        }
        if (global_reference(reference)) {
            if (type != MT_STATUS && type != MT_MANAGEMENT) {
                drop(MT_STATUS, CAUSE_INVALID_CALL_REFERENCE);
                return;
            }
        } else {
            switch (type) {
            case MT_SETUP:
            case MT_STATUS_ENQUIRY:
            case MT_INFORMATION:
            case MT_STATUS:
            case MT_MANAGEMENT:
                break;
            case MT_RELEASE_COMPLETE:
                drop(0, 0);
                return;
            default:
                drop(MT_RELEASE_COMPLETE, CAUSE_INVALID_CALL_REFERENCE);
                return;
            }
        }
    }
    buffer->call = record;
    l3e_preprocess_l3msg(context, type, buffer);
    record->l3.pending_event = l3e_l3_event[type];
    if (context->switch_index == SWITCH_ATT_MULTIPOINT) {
        l3e_determine_endpt_event(context, record);
        l3e_endpt_state_event(context, buffer);
    } else {
        l3e_l3crn_state_event(context, buffer);
    }
    std::memset(record->l3.elements.present, 0, sizeof record->l3.elements.present);
    std::memset(record->l3.elements.valid, 0, sizeof record->l3.elements.valid);
    /* A record this message brought to life and left in state 0 (an
       INFORMATION for an unknown call) is given back. */
    if (!known && record != &context->cst[0] && record->l3.call_state == 0 &&
        record->l3.call_reference != 0) {
        deallocate_cst(context, record);
    }
}

/* ---------------------------------------------------------------- L3_routine */

u16 l3e_process_PLCI_event(ORVA100_Context* context, KS_buffer* buffer) {
    const u16 request = buffer->task_event;
    const u8 event = request < std::size(l3e_primitive) ? l3e_primitive[request] : 0;
    cst* record = buffer->call;
    if (event == 0 || record == nullptr || record->l3.call_reference == 0) {
        return 0;
    }
    if (buffer->address.tei == TEI_FREE) {
        record->l3.dl_address.tei = l3e_get_tei(context, record);
        buffer->address.tei = record->l3.dl_address.tei;
    }
    record->l3.pending_event = event;
    context->l3_link = l3e_tei_entry(context, record->l3.dl_address.tei);
    return context->l3_link != nullptr;
}

u16 l3e_process_misc_event(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    const unsigned slot = buffer->task_event - L3_EVENT_TIMER_FIRST;
    if (record == nullptr || slot >= L3_TIMER_SLOTS) {
        deallocate_buffer(context, buffer);
        return 0;
    }
    /* Only the timer the slot still holds acts; a stale expiry is freed. */
    if (!timer_expired_for(context, &record->l3.timers[slot], buffer)) {
        return 0;
    }
    if (record->l3.call_reference == 0) {
        deallocate_buffer(context, buffer);
        return 0;
    }
    record->l3.pending_event = static_cast<u8>(buffer->task_event);
    return 1;
}

namespace {

void link_event(ORVA100_Context* context, KS_buffer* buffer, u8 event) {
    context->l3_link->link_event = event;
    l3e_l3tei_state_event(context, buffer);
}

void spid_timer_expiry(ORVA100_Context* context, KS_buffer* buffer) {
    tei_state* link = l3e_tei_entry(context, buffer->address.tei);
    if (link == nullptr) {
        deallocate_buffer(context, buffer);
        return;
    }
    if (!timer_expired_for(context, &link->spid_timer, buffer)) {
        return;
    }
    const u8 tei = buffer->address.tei;
    deallocate_buffer(context, buffer);
    /* Requests held for the endpoint wait no longer than one SPID or
       initialisation request. */
    l3e_fail_held_requests(context, link, REASON_L3_FAILURE);
    if (link->endpoint_ready) {
        return;
    }
    /* An endpoint still without its identifier asks again, on this timer
       only: a network that refuses or does not know the request is asked
       once per period, never in answer to its refusal. */
    context->l3_link = link;
    if (context->switch_index == SWITCH_ATT_MULTIPOINT) {
        if (link->endpoint_state != 2 && link->link_state == LINK_ESTABLISHED) {
            l3e_build_mgmt_init_req(context, tei);
        }
        return;
    }
    l3e_build_spid(context);
}

void idle_link_expiry(ORVA100_Context* context, KS_buffer* buffer) {
    if (buffer != context->idle_release_timer) {
        deallocate_buffer(context, buffer);
        return;
    }
    context->idle_release_timer = nullptr;
    if (l3e_check_any_call_present(context) == 0) {
        l3e_generate_L2_primitive(context, buffer->address, L2_EVENT_RELEASE);
    }
    deallocate_buffer(context, buffer);
}

} // namespace

void L3_routine(ORVA100_Context* context, KS_buffer* buffer) {
    const u8 tei = buffer->address.tei;
    const u16 event = buffer->task_event;
    switch (event) {
    case L3_EVENT_DATA_IND:
    case L3_EVENT_UNIT_DATA_IND:
        context->l3_link = l3e_tei_entry(context, tei);
        if (context->l3_link == nullptr) {
            deallocate_buffer(context, buffer);
            return;
        }
        link_event(context, buffer, LINK_EVENT_MESSAGE);
        return;
    case L3_EVENT_ESTABLISH_IND:
    case L3_EVENT_ESTABLISH_CONF: {
        l3e_find_or_allocate_tei_entry(context, tei);
        if (context->l3_link == nullptr) {
            deallocate_buffer(context, buffer);
            return;
        }
        const u8 sw = context->switch_index;
        reset_variable_timer(context, &context->idle_release_timer, address_value(buffer->address),
                             sw < SWITCH_TYPES ? l2_disc_timer[sw] : 0, L3_routine,
                             L3_EVENT_IDLE_TIMER);
        link_event(context, buffer,
                   event == L3_EVENT_ESTABLISH_IND ? LINK_EVENT_ESTABLISH_IND
                                                   : LINK_EVENT_ESTABLISH_CONF);
        return;
    }
    case L3_EVENT_RELEASE_IND:
    case L3_EVENT_RELEASE_CONF: {
        l3e_find_or_allocate_tei_entry(context, tei);
        tei_state* link = context->l3_link;
        if (link == nullptr) {
            deallocate_buffer(context, buffer);
            return;
        }
        l3e_stop_timer(context, &link->spid_timer);
        link->endpoint_ready = 0;
        link_event(context, buffer,
                   event == L3_EVENT_RELEASE_IND ? LINK_EVENT_RELEASE_IND
                                                 : LINK_EVENT_RELEASE_CONF);
        if (tei != TEI_BROADCAST) {
            link->link_tei = TEI_FREE;
        }
        return;
    }
    case L3_EVENT_SPID_TIMER:
        spid_timer_expiry(context, buffer);
        return;
    case L3_EVENT_IDLE_TIMER:
        idle_link_expiry(context, buffer);
        return;
    default:
        break;
    }
    if (event >= L3_EVENT_REQUEST_FIRST && event <= L3_EVENT_REQUEST_LAST) {
        if (l3e_process_PLCI_event(context, buffer) == 0) {
            deallocate_buffer(context, buffer);
            return;
        }
        link_event(context, buffer, LINK_EVENT_REQUEST);
        return;
    }
    if (event >= L3_EVENT_TIMER_FIRST &&
        static_cast<unsigned>(event - L3_EVENT_TIMER_FIRST) < unsigned{L3_TIMER_SLOTS}) {
        if (l3e_process_misc_event(context, buffer) != 0) {
            l3e_l3crn_state_event(context, buffer);
        }
        return;
    }
    deallocate_buffer(context, buffer);
}

} // namespace isdnorva
