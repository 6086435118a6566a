/* Layer 3's data links and the endpoints of the U.S. switch types.

   Up to three SAPI-0 data links at a time, one tei_state entry each: the
   two endpoints (entries 0 and 1) and the broadcast link of TEI 127 (entry
   2). Every DL primitive, received message and PLCI request passes the
   per-link machine, by link state (0 released, 1 awaiting establishment,
   2 established) and link event. While a link is not established, what
   arrives for it is held in its entry's queues (received messages in
   in_queue, requests in out_queue) and DL-ESTABLISH-REQ is sent; when it
   comes up, what was held for TEI 127 moves to the TEI LAPD took and is
   handled in order. The broadcast entry counts as established while any
   SAPI-0 link is.

   NI1, NI2 and DMS (25-27) send the endpoint's SPID when its link comes
   up and repeat it every 20 s until the network gives an endpoint
   identifier. AT&T multipoint (23) runs the endpoint machine: management
   messages obtain the USID and TID, and offered calls are filtered by
   them. */
#include "l3.h"
#include "orvalog.h"

#include <cstdio>
#include <cstring>

namespace isdnorva {

// Runs two state machines on the entry that context->l3_link points to: one for the data link and,
// for AT&T multipoint, one for the endpoint on it. The caller sets l3_link and the entry's event
// field, then calls the dispatcher, which picks a handler by state and event; the handler takes
// the buffer over and frees it, queues it or passes it on. Held work leaves the queues through
// l3e_process_pending_event once the link, and where needed the endpoint, is ready, or through the
// functions that fail and clear it. The management builders at the end send on call reference 0.
const char* l3e_link_state_name(u8 state) {
    switch (state) {
    case LINK_RELEASED:
        return "RELEASED";
    case LINK_AWAITING:
        return "AWAITING_ESTABLISHMENT";
    case LINK_ESTABLISHED:
        return "ESTABLISHED";
    default:
        return nullptr;
    }
}

// The names follow the rows of the endpoint table. A value above 2 gives null, and this can
// happen: the dispatcher sends an endpoint state out of range to endpoint_unhandled, which asks
// for its name.
const char* l3e_endpoint_state_name(u8 state) {
    switch (state) {
    case 0:
        return "UNINITIALISED";
    case 1:
        return "WITHOUT_IDENTIFIER";
    case 2:
        return "ASSIGNED";
    default:
        return nullptr;
    }
}

namespace {

const char* link_event_name(u8 event) {
    switch (event) {
    case LINK_EVENT_ESTABLISH_IND:
        return "DL-ESTABLISH-IND";
    case LINK_EVENT_RELEASE_IND:
        return "DL-RELEASE-IND";
    case LINK_EVENT_ESTABLISH_CONF:
        return "DL-ESTABLISH-CONF";
    case LINK_EVENT_RELEASE_CONF:
        return "DL-RELEASE-CONF";
    case LINK_EVENT_MESSAGE:
        return "message";
    case LINK_EVENT_REQUEST:
        return "PLCI request";
    default:
        return nullptr;
    }
}

const char* endpoint_event_name(u8 event) {
    // Indexed by endpoint event, so the order must stay that of the columns of
    // l3e_endpt_state_event_table: entry 3, "assignment", belongs to the column of endpoint_c1.
    static const char* const names[] = {
        "data link established",
        "data link released",
        "initialisation asked",
        "assignment",
        "rejection",
        "message",
        "message with endpoint identifier",
        "PLCI request",
        "other management element",
    };
    return event < std::size(names) ? names[event] : nullptr;
}

/* The driver log's text of a link entry's machine, "L3 link tei 64" or
   "L3 endpoint tei 64": a change of state to `other`, or the event
   `other` left alone in `state`. */
void trace(ORVA100_Context* context, const tei_state* link, const char* kind, const char* state,
           const char* other, bool change) {
    // Tested first, so that an untraced card costs no formatting.
    if (!Log_StateTraced(context->card)) {
        return;
    }
    // The longest text, "L3 endpoint tei 255", takes 19 characters and the terminator, so it fits
    // uncut.
    char machine[24];
    std::snprintf(machine, sizeof machine, "L3 %s tei %u", kind, unsigned{link->link_tei});
    if (change) {
        Log_StateChange(context->card, machine, state, other);
    } else {
        Log_Unhandled(context->card, machine, state, other);
    }
}

void log_link_state(ORVA100_Context* context, const tei_state* link, u8 was) {
    // Called after the new state is stored, with the old one in `was`; storing the same state
    // again logs nothing.
    if (was != link->link_state) {
        trace(context, link, "link", l3e_link_state_name(was),
              l3e_link_state_name(link->link_state), true);
    }
}

/* The one place an endpoint's state (switch type 23) changes. */
void new_endpoint_state(ORVA100_Context* context, tei_state* link, u8 state) {
    const u8 was = link->endpoint_state;
    link->endpoint_state = state;
    if (was != state) {
        trace(context, link, "endpoint", l3e_endpoint_state_name(was),
              l3e_endpoint_state_name(state), true);
    }
}

bool record_on_tei(const cst& record, u8 tei) {
    // A record whose call reference is 0 holds no call, so a TEI left in it must not count as use
    // of the link.
    return record.l3.call_reference != 0 && record.l3.dl_address.tei == tei;
}

/* Overlap-sending calls of a link that came up again are cleared. */
void clear_overlap_calls(ORVA100_Context* context, u8 tei) {
    for (int n = CST_FIRST; n <= CST_LAST; ++n) {
        cst* record = &context->cst[n];
        // State 2 is overlap sending. The call is cleared as a normal one would be: its timer in
        // slot 2 stops, DISCONNECT goes out and state 11 waits for the answer. The timer started
        // in slot 3 has to carry the event L3_EVENT_TIMER_FIRST + 3, because
        // l3e_process_misc_event gets the slot back by subtracting L3_EVENT_TIMER_FIRST.
        if (record_on_tei(*record, tei) && record->l3.call_state == 2) {
            l3e_stop_timer(context, &record->l3.timers[2]);
            l3e_build_disconnect(context, record, nullptr, CAUSE_TEMPORARY_FAILURE);
            l3e_set_timer(context, record, 3, 30000, L3_EVENT_TIMER_FIRST + 3);
            l3e_change_l3_state(context, record, 11);
        }
    }
}

bool us_spid_switch(const ORVA100_Context* context) {
    // AT&T multipoint is left out although its entries can hold a SPID too: there the SPID travels
    // in the initialisation request of the endpoint machine.
    const u8 sw = context->switch_index;
    return sw == SWITCH_NI1 || sw == SWITCH_NI2 || sw == SWITCH_DMS;
}

/* Ends the call of a held buffer that is dropped. */
void end_held_call(ORVA100_Context* context, cst* record, u16 reason, bool request) {
    if (record == nullptr || record->l3.call_reference == 0) {
        return;
    }
    // A call in progress is ended as released. Its timers stop first, so that none runs on into
    // the null state.
    if (record->l3.call_state != 0) {
        l3e_stop_all_timer(context, record);
        l3e_build_cm_event_and_send(context, record, L3_IND_RELEASE, reason);
        l3e_change_l3_state(context, record, 0);
    } else if (request) {
        // A request whose call never left state 0 still gets an answer, so the PLCI layer learns
        // that it failed.
        l3e_build_cm_event_and_send(context, record, L3_IND_ERROR, reason);
    } else if (record != &context->cst[0]) {
        // A received message that started no call only gives its record back. Record 0 is kept out
        // of this, since it serves the dummy and global references and not a call.
        deallocate_cst(context, record);
    }
}

/* ---------------------------------------------------------------- link handlers */

void established(ORVA100_Context* context, KS_buffer* buffer) {
    // Read before the buffer is freed or handed on; the rest of the function works from this copy.
    const u8 tei = buffer->address.tei;
    // The state is set before any held work is let go: a held message passes the link machine
    // again and would be queued once more if the link did not count as established. The move comes
    // next because l3e_process_pending_event drains only the queues of this TEI, not those of the
    // broadcast entry.
    l3e_change_tei_state(context, tei, LINK_ESTABLISHED);
    l3e_move_tei_link(context, tei);
    const u8 sw = context->switch_index;
    if (sw == SWITCH_ATT_MULTIPOINT) {
        // The endpoint machine now owns the buffer and decides about the held work: endpoint_a1
        // lets it go at once when there is no SPID, otherwise it waits for endpoint_c1 to take the
        // assignment.
        context->l3_link->endpoint_event = ENDPOINT_EVENT_UP;
        l3e_endpt_state_event(context, buffer);
        return;
    }
    deallocate_buffer(context, buffer);
    if (sw == SWITCH_ATT_PTP) {
        l3e_process_pending_event(context, tei);
        return;
    }
    clear_overlap_calls(context, tei);
    if (us_spid_switch(context)) {
        tei_state* link = context->l3_link;
        bool used = false;
        for (int n = CST_FIRST; n <= CST_LAST; ++n) {
            // Any record with a call reference on this TEI counts, whatever its call state.
            used = used || record_on_tei(context->cst[n], tei);
        }
        if (link->endpoint_ready || link->spid[0] == 0) {
            /* An endpoint that kept its identifier, or one without SPID,
               has nothing to wait for. */
            l3e_process_pending_event(context, tei);
        } else if (!used || GetQueueCount(&link->out_queue) != 0) {
            /* Requests held for the link wait for the endpoint identifier,
               so the SPID goes out even while a call uses the link. */
            l3e_build_spid(context);
        }
        return;
    }
    l3e_process_pending_event(context, tei);
}

void released_early(ORVA100_Context* context, KS_buffer* buffer) {
    const u8 tei = buffer->address.tei;
    deallocate_buffer(context, buffer);
    // The order matters: l3e_clear_all_crns empties the queues of this TEI only, so what was held
    // under the broadcast TEI has to be moved there first to be ended with the rest.
    l3e_move_tei_link(context, tei);
    l3e_clear_all_crns(context, tei);
    l3e_change_tei_state(context, tei, LINK_RELEASED);
}

void message_while_released(ORVA100_Context* context, KS_buffer* buffer) {
    /* The header is read for the call reference and given back, so the
       message is held as it came. */
    u8* const data = buffer->data;
    const u16 length = buffer->length;
    const u8 result = l3e_validate_l3msg(context, buffer);
    // On its second pass the message is validated again by l3e_l3teiq1_fnct, which expects the
    // protocol discriminator in the first octet. With a header of 4 octets still stripped, it
    // would test an information element instead and drop the message.
    buffer->data = data;
    buffer->length = length;
    // Only these two results drop the message. One of unknown type is held like a good one, since
    // l3e_process_layer3_event answers it when the link is up.
    if (result == CAUSE_INVALID_CALL_REFERENCE || result == L3_NOT_Q931) {
        deallocate_buffer(context, buffer);
        return;
    }
    const u16 received = context->l3_rx_call_reference;
    // Adding 0x8000 in 16 bits flips the flag both ways: 0x0005 becomes 0x8005, and 0x8005 wraps
    // round to 0x0005. The dummy reference has no flag and stays as it is.
    const u16 reference =
        received == CALL_REFERENCE_DUMMY ? received : static_cast<u16>(received + 0x8000);
    cst* record = l3e_find_or_allocate_cst(context, reference, buffer->address.tei);
    if (record == nullptr) {
        deallocate_buffer(context, buffer);
        return;
    }
    // A broadcast message is held under the endpoint's own TEI. With an automatic TEI, l3e_get_tei
    // returns the broadcast TEI and the message waits in the broadcast entry until
    // l3e_move_tei_link takes it over.
    if (buffer->address.tei == TEI_BROADCAST) {
        record->l3.dl_address.tei = l3e_get_tei(context, record);
        buffer->address.tei = record->l3.dl_address.tei;
    }
    // The record was needed to choose the TEI. One still in state 0 goes back, and the intake
    // finds or allocates it again when the held message is handled.
    if (record->l3.call_state == 0 && record != &context->cst[0]) {
        deallocate_cst(context, record);
    }
    const u8 tei = buffer->address.tei;
    // Copied because the buffer belongs to the queue after the next step and must not be read from
    // here.
    const KS_address address = buffer->address;
    if (!l3e_queue_to_tei_in(context, buffer, tei)) {
        deallocate_buffer(context, buffer);
        return;
    }
    l3e_generate_L2_primitive(context, address, L2_EVENT_ESTABLISH);
    l3e_change_tei_state(context, tei, LINK_AWAITING);
}

void request_while_released(ORVA100_Context* context, KS_buffer* buffer) {
    const u8 tei = buffer->address.tei;
    const KS_address address = buffer->address;
    // Queued before establishment is asked for, so that a request that cannot be held brings up no
    // link.
    if (!l3e_queue_to_tei_out(context, buffer, tei)) {
        deallocate_buffer(context, buffer);
        return;
    }
    l3e_generate_L2_primitive(context, address, L2_EVENT_ESTABLISH);
    l3e_change_tei_state(context, tei, LINK_AWAITING);
}

void message_while_awaiting(ORVA100_Context* context, KS_buffer* buffer) {
    // Held unread, since validation comes when the message is dispatched again. No
    // DL-ESTABLISH-REQ is sent, because the change to the awaiting state already went with one.
    if (!l3e_queue_to_tei_in(context, buffer, buffer->address.tei)) {
        deallocate_buffer(context, buffer);
    }
}

/* Frees the held buffers of one call in a queue. */
void drop_held_of(ORVA100_Context* context, KS_queue* queue, const cst* record) {
    // The count is taken once, so each buffer is looked at once although others are put back. One
    // full turn also keeps the order: with A, B, C held and B dropped, A goes to the back, B is
    // freed, C follows A, and the queue reads A, C.
    const u32 count = GetQueueCount(queue);
    for (u32 n = 0; n < count; ++n) {
        KS_buffer* held = dequeue(queue, 1);
        if (held == nullptr) {
            break;
        }
        if (held->call == record) {
            deallocate_buffer(context, held);
        } else {
            enqueue(queue, held, 1);
        }
    }
}

void request_while_awaiting(ORVA100_Context* context, KS_buffer* buffer) {
    const u8 tei = buffer->address.tei;
    // Every request but clearing is simply held. A clearing request is answered here without a
    // message to the network, so the call does not have to wait for the link.
    if (buffer->task_event != L3_REQUEST_CLEARING) {
        if (!l3e_queue_to_tei_out(context, buffer, tei)) {
            deallocate_buffer(context, buffer);
        }
        return;
    }
    // Not null: l3e_process_PLCI_event turns away a request without a record or with call
    // reference 0.
    cst* record = buffer->call;
    // The requests held for this call go first, or they would be carried out for an ended call
    // when the link comes up. The clearing request itself is not in the queue and is freed at the
    // end.
    drop_held_of(context, &context->l3_link->out_queue, record);
    l3e_stop_all_timer(context, record);
    l3e_build_cm_event_and_send(context, record, L3_IND_RELEASE, REASON_NONE);
    l3e_change_l3_state(context, record, 0);
    l3e_change_tei_state(context, tei, LINK_RELEASED);
    deallocate_buffer(context, buffer);
}

void established_again(ORVA100_Context* context, KS_buffer* buffer) {
    // The link was up already, so its state and its held work stay as they are and calls outside
    // overlap sending go on.
    const u8 tei = buffer->address.tei;
    deallocate_buffer(context, buffer);
    clear_overlap_calls(context, tei);
}

void released_while_established(ORVA100_Context* context, KS_buffer* buffer) {
    const u8 tei = buffer->address.tei;
    l3e_change_tei_state(context, tei, LINK_RELEASED);
    if (context->switch_index == SWITCH_ATT_MULTIPOINT) {
        // Down leads to endpoint_b1 in each endpoint state, which frees the buffer and returns the
        // endpoint to state 0. The buffer is therefore gone after either branch, and only the
        // copied TEI is used below.
        context->l3_link->endpoint_event = ENDPOINT_EVENT_DOWN;
        l3e_endpt_state_event(context, buffer);
    } else {
        deallocate_buffer(context, buffer);
    }
    l3e_move_tei_link(context, tei);
    for (int n = CST_FIRST; n <= CST_LAST; ++n) {
        cst* record = &context->cst[n];
        if (!record_on_tei(*record, tei) || record->l3.call_state == 0) {
            continue;
        }
        // Overlap sending is reported with a different indication from the other states, and only
        // its own timer in slot 2 is stopped.
        if (record->l3.call_state == 2) {
            l3e_stop_timer(context, &record->l3.timers[2]);
            l3e_build_cm_event_and_send(context, record, L3_IND_CONNECT, REASON_L2_FAILURE);
        } else {
            l3e_stop_all_timer(context, record);
            l3e_build_cm_event_and_send(context, record, L3_IND_ERROR, REASON_L2_FAILURE);
        }
        // Both kinds of call end here, with the indication and the B channel dealt with while the
        // record still has its old call state.
        l3e_disconnect_channel(context, record);
        l3e_change_l3_state(context, record, 0);
    }
}

void request_while_established(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    // A call in state 0 has nothing to clear towards the network, so the request is answered here.
    // In any other state clearing is work for the call machine. This also runs from within
    // l3e_process_pending_event, whose loop takes a fresh buffer each turn and so bears having its
    // queue thinned out here.
    if (buffer->task_event == L3_REQUEST_CLEARING && record->l3.call_state == 0) {
        /* Only this call's held work goes; other calls keep theirs. */
        drop_held_of(context, &context->l3_link->out_queue, record);
        drop_held_of(context, &context->l3_link->in_queue, record);
        l3e_build_cm_event_and_send(context, record, L3_IND_ERROR, REASON_NONE);
        deallocate_buffer(context, buffer);
        return;
    }
    if (context->switch_index == SWITCH_ATT_MULTIPOINT) {
        context->l3_link->endpoint_event = ENDPOINT_EVENT_REQUEST;
        l3e_endpt_state_event(context, buffer);
        return;
    }
    l3e_l3crn_state_event(context, buffer);
}

/* A link event its state leaves alone. */
void free_buffer(ORVA100_Context* context, KS_buffer* buffer) {
    // Also reached with a state or event out of range, for which the name functions give null. The
    // dispatcher has made sure that the link is not null.
    const tei_state* link = context->l3_link;
    trace(context, link, "link", l3e_link_state_name(link->link_state),
          link_event_name(link->link_event), false);
    deallocate_buffer(context, buffer);
}

// The contract of both tables: the handler owns the buffer and must free it, queue it or pass it
// on exactly once. The dispatchers do not touch it afterwards.
typedef void (*LinkHandler)(ORVA100_Context*, KS_buffer*);

// The row is the link state, the column the link event: state 1 with event 5 runs
// request_while_awaiting. A new state or event needs a row or column here and a wider range check
// in l3e_l3tei_state_event.
const LinkHandler l3e_l3tei_state_event_table[3][6] = {
    {established, released_early, established, released_early, message_while_released,
     request_while_released},
    {established, released_early, established, released_early, message_while_awaiting,
     request_while_awaiting},
    {established_again, released_while_established, free_buffer, released_while_established,
     l3e_l3teiq1_fnct, request_while_established},
};

} // namespace

void l3e_l3tei_state_event(ORVA100_Context* context, KS_buffer* buffer) {
    tei_state* link = context->l3_link;
    if (link == nullptr) {
        deallocate_buffer(context, buffer);
        return;
    }
    // Keeps the table from being read outside its 3 rows and 6 columns.
    if (link->link_state > 2 || link->link_event > 5) {
        free_buffer(context, buffer);
        return;
    }
    l3e_l3tei_state_event_table[link->link_state][link->link_event](context, buffer);
}

void l3e_change_tei_state(ORVA100_Context* context, u8 tei, u8 state) {
    // For an endpoint's TEI the state goes into the entry l3_link points to; the TEI is not looked
    // up. The caller must have set l3_link beforehand, and with a null pointer only the broadcast
    // state is worked out again.
    if (tei != TEI_BROADCAST && context->l3_link != nullptr) {
        const u8 was = context->l3_link->link_state;
        context->l3_link->link_state = state;
        log_link_state(context, context->l3_link, was);
    }
    tei_state& broadcast = context->tei_state[2];
    const u8 broadcast_was = broadcast.link_state;
    if (tei == TEI_BROADCAST) {
        broadcast.link_state = state;
        log_link_state(context, &broadcast, broadcast_was);
        return;
    }
    /* The broadcast link is up while any endpoint's link is. */
    u8 any = LINK_RELEASED;
    for (int n = 0; n < 2; ++n) {
        // A free entry may still carry the state of its last link, so it does not count. The
        // largest value wins because the states rise from released (0) to established (2): one
        // link established and the other awaiting give 2, awaiting and released give 1.
        if (context->tei_state[n].link_tei != TEI_FREE) {
            any = std::max(any, context->tei_state[n].link_state);
        }
    }
    broadcast.link_state = any;
    log_link_state(context, &broadcast, broadcast_was);
}

bool l3e_queue_to_tei_in(ORVA100_Context* context, KS_buffer* buffer, u8 tei) {
    tei_state* link = l3e_tei_entry(context, tei);
    // On false the buffer still belongs to the caller, which has to free it; on true it belongs to
    // the queue. The same holds for l3e_queue_to_tei_out.
    if (link == nullptr) {
        return false;
    }
    enqueue(&link->in_queue, buffer, 1);
    return true;
}

bool l3e_queue_to_tei_out(ORVA100_Context* context, KS_buffer* buffer, u8 tei) {
    tei_state* link = l3e_tei_entry(context, tei);
    if (link == nullptr) {
        return false;
    }
    enqueue(&link->out_queue, buffer, 1);
    return true;
}

KS_buffer* l3e_dequeue_from_tei_in(ORVA100_Context* context, u8 tei) {
    tei_state* link = l3e_tei_entry(context, tei);
    // Null stands both for an empty queue and for a TEI without an entry, so the loops that drain
    // a queue end in either case.
    return link == nullptr ? nullptr : dequeue(&link->in_queue, 1);
}

KS_buffer* l3e_dequeue_from_tei_out(ORVA100_Context* context, u8 tei) {
    tei_state* link = l3e_tei_entry(context, tei);
    return link == nullptr ? nullptr : dequeue(&link->out_queue, 1);
}

void l3e_move_tei_link(ORVA100_Context* context, u8 tei) {
    tei_state* to = l3e_tei_entry(context, tei);
    if (tei == TEI_BROADCAST || to == nullptr) {
        return;
    }
    tei_state& from = context->tei_state[2];
    const auto move = [&](KS_queue* source, KS_queue* target) {
        while (KS_buffer* held = dequeue(source, 1)) {
            // Buffer and record both take the new TEI: the buffer's address decides which link
            // entry it is handled on, and the record's TEI is what record_on_tei compares when the
            // link goes down.
            held->address.tei = tei;
            if (held->call != nullptr) {
                held->call->l3.dl_address.tei = tei;
            }
            enqueue(target, held, 1);
        }
    };
    move(&from.in_queue, &to->in_queue);
    move(&from.out_queue, &to->out_queue);
}

void l3e_process_pending_event(ORVA100_Context* context, u8 tei) {
    while (KS_buffer* held = l3e_dequeue_from_tei_in(context, tei)) {
        held->context = context;
        // Held messages go back to L3_routine as tasks of their own and pass the link machine like
        // new ones. Held requests are handled directly below.
        PutTask(L3_routine, held);
    }
    while (KS_buffer* held = l3e_dequeue_from_tei_out(context, tei)) {
        cst* record = held->call;
        // The call may have ended while its request waited; a record without a call reference has
        // nothing left to act on.
        if (record == nullptr || record->l3.call_reference == 0) {
            deallocate_buffer(context, held);
            continue;
        }
        /* Each held request dispatches its own event, not the record's
           last. */
        const u16 request = held->task_event;
        record->l3.pending_event = request < std::size(l3e_primitive) ? l3e_primitive[request] : 0;
        // Set again on each turn, because the handler reads l3_link and it is shared by all of
        // layer 3's work.
        context->l3_link = l3e_tei_entry(context, tei);
        // Called without the state table, so the link must already be established. The callers see
        // to that: they run when the link has come up or when an assignment has arrived on it.
        request_while_established(context, held);
    }
}

void l3e_fail_held_requests(ORVA100_Context* context, tei_state* link, u16 reason) {
    // The calls already ended, so that each is reported once. With two requests held for a call in
    // state 0, the first brings one L3_IND_ERROR and the second is only freed; without the list
    // the PLCI layer would get two.
    cst* ended[CST_RECORDS] = {};
    int count = 0;
    while (KS_buffer* held = dequeue(&link->out_queue, 1)) {
        cst* record = held->call;
        deallocate_buffer(context, held);
        bool seen = false;
        for (int n = 0; n < count; ++n) {
            seen = seen || ended[n] == record;
        }
        if (!seen && count < CST_RECORDS) {
            ended[count++] = record;
            end_held_call(context, record, reason, true);
        }
    }
}

void l3e_clear_all_crns(ORVA100_Context* context, u8 tei) {
    // Works from the two queues, not from the call records, so a call with nothing held is not
    // touched. Each record pointer is read before its buffer is freed.
    while (KS_buffer* held = l3e_dequeue_from_tei_in(context, tei)) {
        cst* record = held->call;
        deallocate_buffer(context, held);
        end_held_call(context, record, REASON_NONE, false);
    }
    while (KS_buffer* held = l3e_dequeue_from_tei_out(context, tei)) {
        cst* record = held->call;
        deallocate_buffer(context, held);
        end_held_call(context, record, REASON_L2_FAILURE, true);
    }
}

/* ---------------------------------------------------------------- endpoints of 23 */

namespace {

void send_management(ORVA100_Context* context, u8 tei, const u8* element, unsigned n) {
    // Call reference 0 always gives record 0, so no null check is needed. The call also stores the
    // TEI in that record, from which the message takes its address below.
    cst* record0 = l3e_find_or_allocate_cst(context, 0, tei);
    KS_buffer* buffer = allocate_buffer(context, POOL_D);
    if (buffer == nullptr) {
        return;
    }
    buffer->length = 0;
    buffer->call = record0;
    buffer->address = record0->l3.dl_address;
    // The message is built from back to front: the element first, then the codeset shift before
    // it, then the header. An element that leaves fewer than 6 octets of the maximum leaves `at`
    // null, and nothing is sent.
    u8* at = n <= L3_MESSAGE_MAX - 6 ? buffer_adjust(buffer, static_cast<int>(n)) : nullptr;
    if (at != nullptr) {
        std::memcpy(at, element, n);
    }
    if (at == nullptr || !l3e_build_codeset_shift(context, buffer, 6, 0)) {
        deallocate_buffer(context, buffer);
        return;
    }
    l3e_build_layer3_and_send(context, buffer, MT_MANAGEMENT);
}

void on_to_call_machine(ORVA100_Context* context, KS_buffer* buffer) {
    l3e_l3crn_state_event(context, buffer);
}

void init_request(ORVA100_Context* context, KS_buffer* buffer) {
    // Does not take the buffer: the caller still has to free it or pass it on.
    l3e_build_mgmt_init_req(context, buffer->address.tei);
}

/* Events: 0 up, 1 down, 2 init asked, 3 assignment, 4 rejection, 5 message
   without endpoint identifier, 6 with one, 7 request, 8 other. */
void endpoint_a1(ORVA100_Context* context, KS_buffer* buffer) {
    tei_state* link = context->l3_link;
    // With a SPID the state stays 0 and the held work waits, until an assignment or a refusal
    // moves the endpoint on.
    if (link->spid[0] != 0) {
        init_request(context, buffer);
    } else {
        /* Without SPID there is no initialisation to wait for. */
        new_endpoint_state(context, link, 1);
        if (link->endpoint_event == ENDPOINT_EVENT_UP) {
            l3e_process_pending_event(context, buffer->address.tei);
        }
    }
    // Only an initialisation request is a received message with a record of its own to give back;
    // the other event that leads here is the link coming up.
    if (link->endpoint_event == ENDPOINT_EVENT_INIT && buffer->call != nullptr &&
        buffer->call != &context->cst[0]) {
        deallocate_cst(context, buffer->call);
    }
    deallocate_buffer(context, buffer);
}

void endpoint_b1(ORVA100_Context* context, KS_buffer* buffer) {
    // The USID and TID stay in the entry but are not used in state 0; the next assignment
    // overwrites them.
    deallocate_buffer(context, buffer);
    new_endpoint_state(context, context->l3_link, 0);
}

void endpoint_c1(ORVA100_Context* context, KS_buffer* buffer) {
    tei_state* link = context->l3_link;
    const u8* element = buffer->call->l3.elements.management;
    // Index 0 is octet 3, the first after the length, so 6 and 7 are octets 9 and 10. Contents of
    // 03 80 93 81 82 02 05 01 give USID 5 and TID 1. A missing octet reads as negative. Both are
    // copied before the buffer is freed.
    const int usid = ie_octet(element, 6);
    const int tid = ie_octet(element, 7);
    const u8 tei = buffer->address.tei;
    deallocate_buffer(context, buffer);
    if (usid < 0 || tid < 0) {
        /* An assignment too short to carry both is refused. */
        l3e_build_mgmt_rej(context, tei);
        return;
    }
    // Left running, the timer would fail the held requests when it expires.
    l3e_stop_timer(context, &link->spid_timer);
    link->endpoint_ready = 1;
    // Stored before the acknowledgement is built, which reads both from the entry. The held work
    // goes last, when the endpoint is in state 2. An assignment is taken in each state, so a later
    // one replaces these values.
    link->usid = static_cast<u8>(usid);
    link->tid = static_cast<u8>(tid);
    l3e_build_mgmt_ack_usid(context, tei);
    new_endpoint_state(context, link, 2);
    l3e_process_pending_event(context, tei);
}

/* A refusal: a RELEASE COMPLETE or a STATUS on call reference 0 goes on
   to the call machine, a management rejection clears the link's calls. */
void endpoint_rejected(ORVA100_Context* context, KS_buffer* buffer, bool to_state_1) {
    if (to_state_1) {
        new_endpoint_state(context, context->l3_link, 1);
    }
    const u8 event = buffer->call != nullptr ? buffer->call->l3.pending_event : 0;
    if (event == 15 || event == 22) {
        on_to_call_machine(context, buffer);
    } else {
        released_early(context, buffer);
    }
}

void endpoint_d1(ORVA100_Context* context, KS_buffer* buffer) {
    // Refused while uninitialised: the endpoint goes on without an identifier. In state 1,
    // messages without an endpoint identifier still reach the call machine.
    endpoint_rejected(context, buffer, true);
}
void endpoint_h1(ORVA100_Context* context, KS_buffer* buffer) {
    // The state is kept, so an assigned endpoint stays assigned with its USID and TID.
    endpoint_rejected(context, buffer, false);
}

void endpoint_e1(ORVA100_Context* context, KS_buffer* buffer) {
    // The call is not held up by the missing identifier: initialisation is asked for again and the
    // buffer goes on. The request comes first because it reads the TEI from the buffer.
    init_request(context, buffer);
    on_to_call_machine(context, buffer);
}

void endpoint_f1(ORVA100_Context* context, KS_buffer* buffer) {
    // In states 0 and 1 a message with an endpoint identifier cannot be matched, as there is no
    // USID and TID to compare, so it is dropped and an assignment is asked for.
    init_request(context, buffer);
    deallocate_buffer(context, buffer);
}

void endpoint_o1(ORVA100_Context* context, KS_buffer* buffer) {
    // A message meant for another endpoint is dropped without a reply. If it brought a new record
    // to life, l3e_l3teiq1_fnct gives that back afterwards, since its state is still 0.
    if (l3e_usid_match_5ess(context, buffer->call->l3.elements.endpoint_id)) {
        on_to_call_machine(context, buffer);
    } else {
        deallocate_buffer(context, buffer);
    }
}

void endpoint_q1(ORVA100_Context* context, KS_buffer* buffer) {
    l3e_build_mgmt_rej(context, buffer->address.tei);
    deallocate_buffer(context, buffer);
}

/* An endpoint event its state leaves alone. */
void endpoint_unhandled(ORVA100_Context* context, KS_buffer* buffer) {
    const tei_state* link = context->l3_link;
    trace(context, link, "endpoint", l3e_endpoint_state_name(link->endpoint_state),
          endpoint_event_name(link->endpoint_event), false);
    deallocate_buffer(context, buffer);
}

// Rows are the endpoint states, columns the events 0 to 8. Rows 1 and 2 differ only in column 6: a
// message with an endpoint identifier is dropped in state 1 and matched against the USID and TID
// in state 2.
const LinkHandler l3e_endpt_state_event_table[3][9] = {
    {endpoint_a1, endpoint_b1, endpoint_a1, endpoint_c1, endpoint_d1, endpoint_e1, endpoint_f1,
     endpoint_e1, endpoint_q1},
    {endpoint_unhandled, endpoint_b1, endpoint_f1, endpoint_c1, endpoint_h1, on_to_call_machine,
     endpoint_f1, on_to_call_machine, endpoint_q1},
    {endpoint_unhandled, endpoint_b1, endpoint_f1, endpoint_c1, endpoint_h1, on_to_call_machine,
     endpoint_o1, on_to_call_machine, endpoint_q1},
};

} // namespace

void l3e_endpt_state_event(ORVA100_Context* context, KS_buffer* buffer) {
    tei_state* link = context->l3_link;
    if (link == nullptr) {
        deallocate_buffer(context, buffer);
        return;
    }
    if (link->endpoint_state > 2 || link->endpoint_event > 8) {
        endpoint_unhandled(context, buffer);
        return;
    }
    l3e_endpt_state_event_table[link->endpoint_state][link->endpoint_event](context, buffer);
}

void l3e_determine_endpt_event(ORVA100_Context* context, cst* record) {
    // Must run after the message is parsed, because it reads the record's elements, and before
    // l3e_endpt_state_event, which acts on the event stored here.
    tei_state* link = context->l3_link;
    if (link == nullptr) {
        return;
    }
    /* The interpreter bit of an AT&T endpoint identifier may be clear, so
       an identifier counts when present; the match reads it bounded. */
    const bool with_id = ie_present(record, IEB_ENDPOINT_ID);
    // True for 0x0000 and 0x8000 alike, whichever side's flag the reference carries.
    const bool global = (context->l3_rx_call_reference & 0x7FFF) == 0;
    // On call reference 0 a RELEASE COMPLETE refuses the management request; on a real reference
    // it belongs to a call and is sorted by its endpoint identifier.
    if (record->l3.pending_event == 15) {
        link->endpoint_event = global    ? ENDPOINT_EVENT_REJECTED
                               : with_id ? ENDPOINT_EVENT_WITH_ID
                                         : ENDPOINT_EVENT_OTHER;
        return;
    }
    /* A network that does not know the management message answers it with
       STATUS (cause 97) on call reference 0, reporting the null state: a
       refusal, not a reason to ask again at once. */
    if (record->l3.pending_event == 22 && global && ie_valid(record, IEB_CALL_STATE) &&
        (ie_octet(record->l3.elements.call_state, 0) & 0x3F) == 0) {
        link->endpoint_event = ENDPOINT_EVENT_REJECTED;
        return;
    }
    if (record->l3.pending_event == 23) {
        const u8* element = record->l3.elements.management;
        if (!ie_present(record, IEB_MANAGEMENT) || element == nullptr) {
            return;
        }
        // Index 0 is octet 3. A missing octet reads as negative and matches no pattern, so a
        // cut-off element stays unknown and is answered with a rejection. Contents starting 03 80
        // 93 81 82 are an assignment, while for a rejection 03 80 D0 is enough.
        const int o3 = ie_octet(element, 0);
        const int o4 = ie_octet(element, 1);
        const int o5 = ie_octet(element, 2);
        const int o6 = ie_octet(element, 3);
        const int o7 = ie_octet(element, 4);
        u8 event = ENDPOINT_EVENT_UNKNOWN;
        if (o3 == 0x03 && o4 == 0x80) {
            if (o5 == 0x81 && o6 == 0x81) {
                event = ENDPOINT_EVENT_INIT;
            } else if (o5 == 0x93 && o6 == 0x81 && o7 == 0x82) {
                event = ENDPOINT_EVENT_ASSIGNED;
            } else if (o5 == 0xD0) {
                event = ENDPOINT_EVENT_REJECTED;
            }
        }
        link->endpoint_event = event;
        return;
    }
    link->endpoint_event = with_id ? ENDPOINT_EVENT_WITH_ID : ENDPOINT_EVENT_OTHER;
}

u16 l3e_usid_match_5ess(ORVA100_Context* context, const u8* endpoint_id) {
    const tei_state* link = context->l3_link;
    const int usid = ie_octet(endpoint_id, 0);
    const int octet4 = ie_octet(endpoint_id, 1);
    // An identifier without both octets matches nothing, so the message is dropped.
    if (link == nullptr || usid < 0 || octet4 < 0) {
        return 0;
    }
    const int tid = octet4 & 0x7F;
    // USID 0xFF addresses every USID.
    const bool usid_ok = usid == link->usid || usid == 0xFF;
    // The top bit of the second octet turns the TID test round. For an endpoint with USID 5 and
    // TID 1, the identifier 05 01 matches, as does 05 7F, which names all TIDs; 05 81 means all
    // but TID 1 and fails, while 05 82 means all but TID 2 and matches.
    if ((octet4 & 0x80) == 0) {
        return usid_ok && (tid == (link->tid & 0x7F) || tid == 0x7F);
    }
    return usid_ok && tid != (link->tid & 0x7F);
}

void l3e_build_mgmt_init_req(ORVA100_Context* context, u8 tei) {
    const tei_state* link = l3e_tei_entry(context, tei);
    if (link == nullptr || link->spid[0] == 0) {
        return;
    }
    // Bounded, so a SPID that fills its field without a terminator is not read past the end and
    // always fits the element.
    const unsigned n = static_cast<unsigned>(strnlen(link->spid, SPID_ENDPOINT_CHARS));
    // The length octet counts the six fixed octets after it and the SPID: 10 characters give a
    // length of 16, a count of 10 in the last fixed octet, and 18 octets in all.
    u8 element[8 + SPID_ENDPOINT_CHARS] = {0x7A, static_cast<u8>(n + 6), 0x03, 0x80, 0x81, 0x81,
                                           0x81, static_cast<u8>(n)};
    std::memcpy(element + 8, link->spid, n);
    send_management(context, tei, element, 8 + n);
    /* Held requests wait for the assignment no longer than this timer. */
    l3e_start_spid_timer(context, l3e_tei_entry(context, tei),
                         l3e_find_or_allocate_cst(context, 0, tei));
}

void l3e_build_mgmt_ack_usid(ORVA100_Context* context, u8 tei) {
    const tei_state* link = l3e_tei_entry(context, tei);
    if (link == nullptr) {
        return;
    }
    // The length 8 covers the six fixed octets after it and the stored USID and TID, so an
    // assignment must be in the entry before this is called.
    const u8 element[10] = {0x7A, 0x08, 0x03, 0x80, 0xA3, 0x81, 0x82, 0x02, link->usid, link->tid};
    send_management(context, tei, element, sizeof element);
}

void l3e_build_mgmt_rej(ORVA100_Context* context, u8 tei) {
    const u8 element[6] = {0x7A, 0x04, 0x03, 0x80, 0xD0, 0x00};
    send_management(context, tei, element, sizeof element);
}

} // namespace isdnorva
