/* The Q.921 state machine of a data link: what each primitive from the
   layers above, each timer expiry and each received frame does in each of
   the eight states. Every handler owns the buffer it is given and frees it
   unless it hands it on. */
#include "lapd.h"

#include "stack_entry.h"

namespace isdnorva {

namespace {

// Fields of the received frame are read from the context, not from its buffer, so handlers can
// free the buffer first and still test P/F, N(S) and N(R) afterwards.
u8 parsed(ORVA100_Context* context, L2ParseField field) {
    return context->lapd_parse[field];
}

// Channel 0 gives false without looking up a B2 protocol.
bool x75_link(ORVA100_Context* context, const cct* link) {
    return link->channel != 0 && l2p_is_x75(l2p_b2_of_channel(context, link->channel));
}

bool v120_link(ORVA100_Context* context, const cct* link) {
    return link->channel != 0 && l2p_is_v120(l2p_b2_of_channel(context, link->channel));
}

/* Events a state leaves alone are told to the driver log. */
void unhandled_request(ORVA100_Context* context, const cct* link, u16 event) {
    l2p_unhandled(context, link, l2p_request_name(event));
}
void unhandled_frame(ORVA100_Context* context, const cct* link) {
    l2p_unhandled(context, link, l2p_rx_event_name(context->l2_rx_event));
}

// A channel number at or above CHANNELS counts as not low, which also keeps the index inside
// pool_low.
bool pool_low(ORVA100_Context* context, const cct* link) {
    return link->channel < CHANNELS && context->pool_low[link->channel] != 0;
}

// The C/R value that marks a command differs per link and may be swapped when an X.75 link is set
// up, so it is compared with the link's own value and not with a constant.
bool is_command(ORVA100_Context* context, const cct* link) {
    return parsed(context, PARSE_CR) == link->cr_cmd_rx;
}

// The result is null when no entry matches the buffer's address; callers must test it before use.
cct* link_of(ORVA100_Context* context, KS_buffer* buffer) {
    return l2p_find_cct_entry(context, address_value(buffer->address));
}

/* The link of a request whose buffer carries nothing more; the buffer is
   freed. */
cct* take_link(ORVA100_Context* context, KS_buffer* buffer) {
    cct* link = link_of(context, buffer);
    deallocate_buffer(context, buffer);
    return link;
}

void up(ORVA100_Context* context, cct* link, u16 event) {
    l2p_management_notice(context, link, event);
}

// A release that layer 3 asked for while establishment was still running is answered as a
// confirmation, any other loss of the link as an indication. Clearing the flag keeps a later
// release from being confirmed a second time.
void release_conf_or_ind(ORVA100_Context* context, cct* link) {
    if (link->release_pending != 0) {
        link->release_pending = 0;
        up(context, link, DL_RELEASE_CONF);
    } else {
        up(context, link, DL_RELEASE_IND);
    }
}

void stop_both(ORVA100_Context* context, cct* link) {
    l2p_stop_timer(context, link, L2_T200_EXPIRY);
    l2p_stop_timer(context, link, L2_T203_EXPIRY);
}

void send_u(ORVA100_Context* context, cct* link, u8 code, u8 pf, u8 cr) {
    l2p_build_UNNUMBER_frame(context, link, code, nullptr, pf, cr);
}

void send_disc(ORVA100_Context* context, cct* link) {
    send_u(context, link, U_DISC, 1, link->cr_cmd_tx);
}

// Used where the link itself restarts, not layer 3. With l3_initiated at 0, the UA that follows is
// reported as DL_ESTABLISH_IND, DL-DATA-REQ is queued meanwhile, and a DL-RELEASE-REQ can be left
// pending.
void reestablish(ORVA100_Context* context, cct* link) {
    l2p_establish_data_link(context, link);
    link->l3_initiated = 0;
}

/* Multiple frame operation begins: T200 stopped, T203 running, the
   sequence numbers from 0. */
void now_established(ORVA100_Context* context, cct* link) {
    l2p_stop_timer(context, link, L2_T200_EXPIRY);
    l2p_reset_timer(context, link, L2_T203_EXPIRY);
    link->vs = 0;
    link->va = 0;
    link->vr = 0;
    l2p_new_state(context, link, L2_MULTIPLE_FRAME);
}

/* ---------------------------------------------------------------- primitives */

void l2p_xmt0(ORVA100_Context* context, KS_buffer* buffer) {
    deallocate_buffer(context, buffer);
}

/* DL-DATA-REQ */
void l2p_xmt1(ORVA100_Context* context, KS_buffer* buffer) {
    cct* link = link_of(context, buffer);
    /* A message longer than an I frame of the link can carry is refused
       here, before it takes a place in the queues. */
    if (link == nullptr || buffer->length > link->info_limit) {
        deallocate_buffer(context, buffer);
        return;
    }
    switch (link->state) {
    case L2_MULTIPLE_FRAME:
        // The queue owns the buffer from here on, so these cases return and skip the deallocation
        // at the end.
        enqueue(&link->transmit_queue, buffer, 1);
        l2p_send_I_frames(context, link);
        return;
    case L2_TIMER_RECOVERY:
        // Nothing new is sent during timer recovery; the message waits in the queue.
        enqueue(&link->transmit_queue, buffer, 1);
        return;
    case L2_AWAITING_ESTABLISHMENT:
        // When layer 3 asked for the establishment, data sent before its confirmation is dropped.
        // When the link is re-establishing by itself, layer 3 may not know of it, so its data is
        // kept for the new connection.
        if (link->l3_initiated == 0) {
            enqueue(&link->transmit_queue, buffer, 1);
            return;
        }
        break;
    default:
        unhandled_request(context, link, DL_DATA_REQ);
        break;
    }
    deallocate_buffer(context, buffer);
}

/* DL-ESTABLISH-REQ */
void l2p_xmt2(ORVA100_Context* context, KS_buffer* buffer) {
    const u32 address = address_value(buffer->address);
    cct* link;
    // A link on a channel other than 0 is created on demand. On channel 0 an entry is made here
    // only for the group TEI; for a specific TEI the entry must exist already or come from an
    // MDL-ASSIGN-REQ.
    if (buffer->address.channel != 0) {
        link = l2p_find_cct_entry(context, address);
        if (link == nullptr) {
            link = l2p_make_cct(context, address);
        }
    } else if (buffer->owner_routine == L2_routine) {
        // The mark shows that this request has already gone round once. Clearing it and not trying
        // the assignment again means a second failed lookup ends in DL_RELEASE_IND below instead
        // of an endless loop.
        buffer->owner_routine = nullptr;
        link = l2p_find_cct_entry(context, address);
    } else if (buffer->address.tei == TEI_GROUP) {
        /* The link that already waits for this SAPI's TEI serves again;
           a new entry per request would use up the five. */
        link = l2p_find_cct_entry(context, address);
        if (link == nullptr) {
            link = l2p_make_cct(context, address);
        }
    } else {
        link = l2p_find_cct_entry(context, address);
        if (link == nullptr && l2m_fixed_tei_again(context, buffer->address.tei)) {
            /* The fixed TEI is assigned again first (its MDL-ASSIGN is
               already posted); the request follows it. */
            buffer->owner_routine = L2_routine;
            // The buffer is back in the queue and no longer belongs to this handler, so it must
            // not be touched after this.
            PutTask(L2_routine, buffer);
            return;
        }
    }
    if (link == nullptr) {
        // The request's own buffer becomes the refusal, so telling the upper layer needs no
        // allocation that could fail.
        buffer->task_event = DL_RELEASE_IND;
        l2p_queue_to_other_layer(context, buffer);
        return;
    }
    // While the physical layer is not active, the whole request is parked on the link and the
    // state stays as it is. The buffer belongs to pending_queue, which is why it is freed only
    // after this test.
    if (link->channel == 0 && !Phys_Activate(context)) {
        enqueue(&link->pending_queue, buffer, 1);
        return;
    }
    deallocate_buffer(context, buffer);
    switch (link->state) {
    case L2_TEI_UNASSIGNED:
        if (KS_buffer* request = allocate_buffer(context, POOL_D)) {
            request->task_event = L2M_TEI_REQUEST;
            request->task_origin = ORIGIN_LAPD;
            request->address = l2p_link_address(link);
            PutTask(l2p_upper.tei, request);
        }
        // The state itself remembers that layer 3 wants the link: when the TEI arrives, l2p_xmt4
        // starts the establishment from this state without a further request.
        l2p_new_state(context, link, L2_ESTABLISH_AWAITING_TEI);
        break;
    case L2_ASSIGN_AWAITING_TEI:
        l2p_new_state(context, link, L2_ESTABLISH_AWAITING_TEI);
        break;
    case L2_TEI_ASSIGNED:
        link->l3_initiated = 1;
        l2p_establish_data_link(context, link);
        break;
    case L2_AWAITING_ESTABLISHMENT:
        // An establishment the link began by itself is taken over by layer 3. The UA will now give
        // DL_ESTABLISH_CONF, and messages queued for the old connection are thrown away.
        link->l3_initiated = 1;
        l2p_empty_the_cct_queue(context, link);
        break;
    case L2_MULTIPLE_FRAME:
    case L2_TIMER_RECOVERY:
        // A request on a running link is a reset: queued messages are dropped before the new SABM
        // or SABME goes out, so they cannot turn up in the new connection.
        l2p_empty_the_cct_queue(context, link);
        l2p_establish_data_link(context, link);
        link->l3_initiated = 1;
        break;
    default:
        unhandled_request(context, link, DL_ESTABLISH_REQ);
        break;
    }
}

/* DL-RELEASE-REQ */
void l2p_xmt3(ORVA100_Context* context, KS_buffer* buffer) {
    // Read before take_link, which frees the buffer.
    const bool with_peer = buffer->data_flags == DL_RELEASE_WITH_PEER;
    cct* link = take_link(context, buffer);
    if (link == nullptr) {
        return;
    }
    // On a channel other than 0, unless the caller asks for a release with the peer, the link is
    // dropped at once in whatever state it is, without the DISC exchange below.
    if (link->channel != 0 && !with_peer) {
        l2p_clear_exception_conditions(context, link);
        l2p_release_link(context, link);
        return;
    }
    switch (link->state) {
    case L2_TEI_ASSIGNED:
        // There is no connection to take down, so the confirmation is given straight away.
        up(context, link, DL_RELEASE_CONF);
        break;
    case L2_AWAITING_ESTABLISHMENT:
        if (link->l3_initiated == 0) {
            // The release is put off until the SABM or SABME is answered: a UA with F = 1 makes
            // l2p_rcv9 send DISC, while a DM or the last retry makes release_conf_or_ind confirm
            // it.
            link->release_pending = 1;
        }
        break;
    case L2_MULTIPLE_FRAME:
    case L2_TIMER_RECOVERY:
        // rc now counts DISC repetitions. With a retry_limit of 3, the first DISC is followed by
        // three more on T200 expiries, and the fourth expiry gives up in l2p_tout2.
        link->rc = 0;
        send_disc(context, link);
        l2p_stop_timer(context, link, L2_T203_EXPIRY);
        l2p_reset_timer(context, link, L2_T200_EXPIRY);
        l2p_empty_the_cct_queue(context, link);
        l2p_new_state(context, link, L2_AWAITING_RELEASE);
        break;
    default:
        unhandled_request(context, link, DL_RELEASE_REQ);
        break;
    }
}

/* MDL-ASSIGN-REQ */
void l2p_xmt4(ORVA100_Context* context, KS_buffer* buffer) {
    KS_address waiting = buffer->address;
    // A link still waiting for its TEI is filed under the group TEI, so that address with the same
    // SAPI finds it. Both addresses are copied before the buffer is freed.
    waiting.tei = TEI_GROUP;
    const KS_address assigned = buffer->address;
    deallocate_buffer(context, buffer);
    cct* link = l2p_find_cct_entry(context, address_value(waiting));
    if (link == nullptr) {
        // A repeated assignment of a TEI that already has its link changes nothing.
        if (l2p_find_cct_entry(context, address_value(assigned)) != nullptr) {
            return;
        }
        link = l2p_make_cct(context, address_value(assigned));
        if (link == nullptr) {
            return;
        }
        l2p_new_state(context, link, L2_TEI_ASSIGNED);
        l2p_process_stable_state_in_S4(context, link);
        return;
    }
    // Set before the switch, so that whatever the cases start already works with the assigned TEI.
    link->tei = assigned.tei;
    switch (link->state) {
    case L2_TEI_UNASSIGNED:
    case L2_ASSIGN_AWAITING_TEI:
        l2p_new_state(context, link, L2_TEI_ASSIGNED);
        l2p_process_stable_state_in_S4(context, link);
        break;
    // Layer 3 asked for the link while there was no TEI. The establishment starts now, and
    // l3_initiated makes its UA come back as a confirmation.
    case L2_ESTABLISH_AWAITING_TEI:
        l2p_establish_data_link(context, link);
        link->l3_initiated = 1;
        break;
    default:
        unhandled_request(context, link, MDL_ASSIGN_REQ);
        break;
    }
}

/* MDL-REMOVE-REQ */
void l2p_xmt5(ORVA100_Context* context, KS_buffer* buffer) {
    cct* link = take_link(context, buffer);
    if (link == nullptr) {
        return;
    }
    // Layer 3 is told first, while the entry is still there to take the notice's address and
    // release_pending from.
    release_conf_or_ind(context, link);
    l2p_release_link(context, link);
}

/* MDL-ERROR-RESP: the TEI could not be assigned. */
void l2p_xmt6(ORVA100_Context* context, KS_buffer* buffer) {
    cct* link = take_link(context, buffer);
    if (link == nullptr) {
        return;
    }
    // The range test relies on the three states that wait for a TEI being numbered next to each
    // other. A link that already has its TEI is left untouched by a late error response.
    if (link->state < L2_TEI_UNASSIGNED || link->state > L2_ESTABLISH_AWAITING_TEI) {
        unhandled_request(context, link, MDL_ERROR_RESP);
        return;
    }
    up(context, link, DL_RELEASE_IND);
    l2p_release_link(context, link);
}

/* MDL-UNIT-DATA-REQ */
void l2p_xmt7(ORVA100_Context* context, KS_buffer* buffer) {
    // No link is involved, so there is no state or length check, and the C/R value is 0. The
    // buffer is handed on as the content of the UI frame.
    l2p_build_UNNUMBER_frame(context, nullptr, U_UI, buffer, 0, 0);
}

/* DL-UNIT-DATA-REQ */
void l2p_xmt8(ORVA100_Context* context, KS_buffer* buffer) {
    // Unit data on a channel other than 0 goes out without a link entry, whatever state a link
    // there may be in.
    if (buffer->address.channel != 0) {
        l2p_xmt7(context, buffer);
        return;
    }
    cct* link = link_of(context, buffer);
    if (link != nullptr && link->state < L2_TEI_ASSIGNED) {
        unhandled_request(context, link, DL_UNIT_DATA_REQ);
    }
    // A missing link or too long a message is dropped without a log entry; only a link that has no
    // TEI yet was logged above.
    if (link == nullptr || link->state < L2_TEI_ASSIGNED || buffer->length > link->info_limit) {
        deallocate_buffer(context, buffer);
        return;
    }
    l2p_build_UNNUMBER_frame(context, link, U_UI, buffer, 0, link->cr_cmd_tx);
}

/* The link of a timer expiry when the buffer is still its timer; null
   (with the buffer freed) for a stale expiry. */
cct* timer_link(ORVA100_Context* context, KS_buffer* buffer, KS_buffer* cct::*slot) {
    cct* link = link_of(context, buffer);
    if (link == nullptr) {
        deallocate_buffer(context, buffer);
        return nullptr;
    }
    if (!timer_expired_for(context, &(link->*slot), buffer)) {
        // The buffer is not freed here, because timer_expired_for has already dealt with a stale
        // one; freeing it again would release it twice.
        return nullptr;
    }
    deallocate_buffer(context, buffer);
    return link;
}

/* T203 expiry */
void l2p_tout1(ORVA100_Context* context, KS_buffer* buffer) {
    cct* link = timer_link(context, buffer, &cct::t203_timer);
    if (link == nullptr) {
        return;
    }
    if (link->state != L2_MULTIPLE_FRAME) {
        unhandled_request(context, link, L2_T203_EXPIRY);
        return;
    }
    l2p_transmit_enquiry(context, link);
    // The enquiry just sent is not counted as a retry. With a retry_limit of 3, three T200
    // expiries in timer recovery try again and the fourth re-establishes the link.
    link->rc = 0;
    l2p_new_state(context, link, L2_TIMER_RECOVERY);
}

void enquire_or_retransmit(ORVA100_Context* context, cct* link) {
    if (link->peer_busy != 0) {
        l2p_transmit_enquiry(context, link);
    } else {
        l2p_retransmit_last_I_frame(context, link);
    }
    ++link->rc;
}

/* T200 expiry */
void l2p_tout2(ORVA100_Context* context, KS_buffer* buffer) {
    cct* link = timer_link(context, buffer, &cct::t200_timer);
    if (link == nullptr) {
        return;
    }
    switch (link->state) {
    case L2_AWAITING_ESTABLISHMENT:
        if (link->rc < link->retry_limit) {
            l2p_build_SABM_frame(context, link, 1, link->cr_cmd_tx);
            ++link->rc;
            l2p_reset_timer(context, link, L2_T200_EXPIRY);
        } else {
            // Establishment has failed for good: queued messages are dropped, management gets the
            // error, and layer 3 gets a confirmation if it had asked for a release meanwhile,
            // otherwise an indication.
            l2p_empty_the_cct_queue(context, link);
            l2p_send_mdl_error(context, link, MDL_G_SABME_RETRIES);
            release_conf_or_ind(context, link);
            l2p_new_state(context, link, L2_TEI_ASSIGNED);
        }
        break;
    case L2_AWAITING_RELEASE:
        if (link->rc < link->retry_limit) {
            send_disc(context, link);
            ++link->rc;
            l2p_reset_timer(context, link, L2_T200_EXPIRY);
        } else {
            l2p_send_mdl_error(context, link, MDL_H_DISC_RETRIES);
            // The link counts as released even though the peer never answered the DISC, so layer 3
            // is not left waiting.
            up(context, link, DL_RELEASE_CONF);
            l2p_new_state(context, link, L2_TEI_ASSIGNED);
        }
        break;
    case L2_MULTIPLE_FRAME:
        // The first expiry outside recovery starts a new count, and the try made here already
        // counts, so rc is 1 on entering timer recovery.
        link->rc = 0;
        enquire_or_retransmit(context, link);
        l2p_new_state(context, link, L2_TIMER_RECOVERY);
        break;
    case L2_TIMER_RECOVERY:
        if (link->rc >= link->retry_limit) {
            l2p_send_mdl_error(context, link, MDL_I_RECOVERY_RETRIES);
            // The peer has not answered any of the tries. The connection is set up anew instead of
            // being reported as released; a release follows only if that fails too.
            reestablish(context, link);
        } else {
            enquire_or_retransmit(context, link);
        }
        break;
    default:
        unhandled_request(context, link, L2_T200_EXPIRY);
        break;
    }
}

/* Busy recheck */
void l2p_tout3(ORVA100_Context* context, KS_buffer* buffer) {
    cct* link = timer_link(context, buffer, &cct::busy_timer);
    if (link == nullptr) {
        return;
    }
    if (link->state != L2_MULTIPLE_FRAME && link->state != L2_TIMER_RECOVERY) {
        unhandled_request(context, link, L2_BUSY_RECHECK);
        return;
    }
    // Still short of buffers: the peer stays held off and the timer runs again, so the check
    // repeats until the pool recovers.
    if (pool_low(context, link)) {
        l2p_reset_timer(context, link, L2_BUSY_RECHECK);
        return;
    }
    link->own_busy = 0;
    // The RR tells the peer that it may send again. It is a response with F = 0 because no poll is
    // being answered.
    l2p_build_SUPERVISORY_frame(context, link, S_RR, 0, link->cr_rsp_tx);
}

/* ---------------------------------------------------------------- received frames */

void l2p_rcv0(ORVA100_Context* context, cct* link, KS_buffer* buffer) {
    (void)link;
    deallocate_buffer(context, buffer);
}

/* The sequence check of the U.S. switches for a repeated out-of-sequence
   frame while a REJ is outstanding: the frame's N(S) lies between V(R) + 1
   and the N(S) of the last such frame, so the peer has gone back. */
bool repeated_sequence_error(ORVA100_Context* context, const cct* link) {
    const int m = link->modulus;
    const int from = (link->vr + 1) % m;
    const int span = (link->last_ns - from + m) % m;
    const int at = (parsed(context, PARSE_NS) - from + m) % m;
    return at <= span;
}

/* Steps 1 to 3 of an I frame in states 7 and 8; `busy` decides step 1. */
void receive_information(ORVA100_Context* context, cct* link, KS_buffer* buffer, bool busy) {
    const u8 p = parsed(context, PARSE_PF);
    // The frame is dropped without moving V(R), so the peer must send it again later. A poll still
    // has to be answered, with F = 1; on an X.75 link the RNR also goes out without a poll.
    if (busy) {
        deallocate_buffer(context, buffer);
        if (p != 0) {
            l2p_build_SUPERVISORY_frame(context, link, S_RNR, 1, link->cr_rsp_tx);
        } else if (x75_link(context, link)) {
            l2p_build_SUPERVISORY_frame(context, link, S_RNR, 0, link->cr_rsp_tx);
        }
        return;
    }
    if (parsed(context, PARSE_NS) == link->vr) {
        // The received buffer itself goes up as DL_DATA_IND. Once queued it belongs to the other
        // layer and must not be touched.
        buffer->task_event = DL_DATA_IND;
        buffer->address = l2p_link_address(link);
        l2p_queue_to_other_layer(context, buffer);
        // V(R) moves on before the answer is built, so that the N(R) of that answer can
        // acknowledge this frame.
        l2p_increment_Vr(link);
        link->reject_exception = 0;
        // The frame is accepted and acknowledged, but by RNR, which asks the peer to stop. The
        // timer leads to l2p_tout3, which lifts the busy condition when the pool has recovered.
        if (pool_low(context, link)) {
            link->own_busy = 1;
            l2p_build_SUPERVISORY_frame(context, link, S_RNR, p, link->cr_rsp_tx);
            l2p_reset_timer(context, link, L2_BUSY_RECHECK);
        } else {
            l2p_build_SUPERVISORY_frame(context, link, S_RR, p, link->cr_rsp_tx);
        }
        return;
    }
    deallocate_buffer(context, buffer);
    // One REJ is enough for a gap. While it is outstanding, further frames out of sequence get an
    // answer only if they poll, by RR with F = 1, except for the repeated error on channel 0 of a
    // U.S. switch, which draws a new REJ.
    if (link->reject_exception == 0) {
        l2p_build_SUPERVISORY_frame(context, link, S_REJ, p, link->cr_rsp_tx);
    } else if (link->channel == 0 && l2_us_switch(context) &&
               repeated_sequence_error(context, link)) {
        l2p_build_SUPERVISORY_frame(context, link, S_REJ, p, link->cr_rsp_tx);
        l2p_send_mdl_error(context, link, MDL_M_SEQUENCE);
    } else if (p != 0) {
        l2p_build_SUPERVISORY_frame(context, link, S_RR, 1, link->cr_rsp_tx);
    }
    // Stored only after the check above, which needs the N(S) of the earlier frame.
    link->last_ns = parsed(context, PARSE_NS);
    if (pool_low(context, link)) {
        link->own_busy = 1;
        // The poll, if there was one, has been answered above, so this RNR goes out as a command
        // with P = 0.
        l2p_build_SUPERVISORY_frame(context, link, S_RNR, 0, link->cr_cmd_tx);
        l2p_reset_timer(context, link, L2_BUSY_RECHECK);
    }
}

/* I */
void l2p_rcv1(ORVA100_Context* context, cct* link, KS_buffer* buffer) {
    const u8 nr = parsed(context, PARSE_NR);
    if (link->state == L2_MULTIPLE_FRAME) {
        // The information is handled before N(R) is checked, so a frame in sequence is delivered
        // even when its N(R) is invalid and the link is re-set afterwards.
        receive_information(context, link, buffer, link->own_busy != 0);
        if (!l2p_in_window(context, link, nr)) {
            l2p_NR_error_recovery(context, link);
            return;
        }
        // With va = 3 and vs = 6, N(R) = 6 acknowledges everything, so T200 gives way to T203;
        // N(R) = 5 restarts T200 for the frame still open; N(R) = 3 brings nothing new and leaves
        // T200 running. The test needs va as it was before this frame, so it precedes
        // l2p_release_ack_buffers. While the peer is busy the timers are left alone.
        if (link->peer_busy == 0) {
            if (nr == link->vs) {
                l2p_stop_timer(context, link, L2_T200_EXPIRY);
                l2p_reset_timer(context, link, L2_T203_EXPIRY);
            } else if (nr != link->va) {
                l2p_reset_timer(context, link, L2_T200_EXPIRY);
            }
        }
        l2p_release_ack_buffers(context, link);
        return;
    }
    if (link->state == L2_TIMER_RECOVERY) {
        const u8 cr = parsed(context, PARSE_CR);
        const u8 p = parsed(context, PARSE_PF);
        receive_information(context, link, buffer, pool_low(context, link));
        if (!l2p_in_window(context, link, nr)) {
            l2p_NR_error_recovery(context, link);
            return;
        }
        l2p_release_ack_buffers(context, link);
        if (v120_link(context, link) && cr == link->cr_rsp_rx && p == 0) {
            l2p_stop_timer(context, link, L2_T200_EXPIRY);
            l2p_reset_timer(context, link, L2_T203_EXPIRY);
            l2p_invoke_retransmission(context, link);
            l2p_new_state(context, link, L2_MULTIPLE_FRAME);
        }
        return;
    }
    unhandled_frame(context, link);
    deallocate_buffer(context, buffer);
}

/* RR, RNR and REJ: the parts that all three share. */
void supervisory_poll(ORVA100_Context* context, cct* link, bool command) {
    const u8 pf = parsed(context, PARSE_PF);
    // A command with P = 1 demands an answer at once. A response with F = 1 outside timer recovery
    // answers no enquiry, so management is told, but the frame's N(R) is still used.
    if (command && pf != 0) {
        l2p_enquiry_response(context, link);
    } else if (!command && pf != 0 && link->state == L2_MULTIPLE_FRAME) {
        l2p_send_mdl_error(context, link, MDL_A_SUPERVISORY_F1);
    }
}

/* RR, RNR and REJ in timer recovery; `rnr` keeps T203 stopped. */
void supervisory_in_recovery(ORVA100_Context* context, cct* link, bool rnr) {
    const bool command = is_command(context, link);
    const u8 pf = parsed(context, PARSE_PF);
    const u8 nr = parsed(context, PARSE_NR);
    // The poll is answered before N(R) is checked, so the peer gets its answer even if the link is
    // then re-established.
    if (command && pf != 0) {
        l2p_enquiry_response(context, link);
    }
    if (!l2p_in_window(context, link, nr)) {
        l2p_NR_error_recovery(context, link);
        return;
    }
    l2p_release_ack_buffers(context, link);
    // Only the answer to the enquiry, a response with F = 1, ends timer recovery. Its N(R) shows
    // what the peer really has, so sending resumes from there. After an RNR, T200 runs in place of
    // T203, so that the peer is soon asked again.
    if (!command && pf != 0) {
        if (rnr) {
            l2p_reset_timer(context, link, L2_T200_EXPIRY);
        } else {
            l2p_stop_timer(context, link, L2_T200_EXPIRY);
            l2p_reset_timer(context, link, L2_T203_EXPIRY);
        }
        l2p_invoke_retransmission(context, link);
        l2p_new_state(context, link, L2_MULTIPLE_FRAME);
    }
}

/* RR, RNR and REJ. */
void receive_supervisory(ORVA100_Context* context, cct* link, KS_buffer* buffer, u8 type) {
    deallocate_buffer(context, buffer);
    // Set before the state is looked at, so RR and REJ lift the peer's busy condition in timer
    // recovery as well.
    link->peer_busy = type == S_RNR ? 1 : 0;
    if (link->state == L2_TIMER_RECOVERY) {
        supervisory_in_recovery(context, link, type == S_RNR);
        return;
    }
    if (link->state != L2_MULTIPLE_FRAME) {
        unhandled_frame(context, link);
        return;
    }
    supervisory_poll(context, link, is_command(context, link));
    const u8 nr = parsed(context, PARSE_NR);
    if (!l2p_in_window(context, link, nr)) {
        l2p_NR_error_recovery(context, link);
        return;
    }
    // T200 runs after an RNR even if no frame is outstanding: its expiry makes l2p_tout2 poll the
    // busy peer, so a lost RR cannot stop the link for good.
    if (type == S_RNR) {
        l2p_stop_timer(context, link, L2_T203_EXPIRY);
        l2p_reset_timer(context, link, L2_T200_EXPIRY);
    } else if (type == S_REJ || nr == link->vs) {
        l2p_stop_timer(context, link, L2_T200_EXPIRY);
        l2p_reset_timer(context, link, L2_T203_EXPIRY);
    } else if (nr != link->va) {
        l2p_reset_timer(context, link, L2_T200_EXPIRY);
    }
    l2p_release_ack_buffers(context, link);
    if (type == S_REJ) {
        l2p_invoke_retransmission(context, link);
    }
}

void l2p_rcv2(ORVA100_Context* context, cct* link, KS_buffer* buffer) {
    receive_supervisory(context, link, buffer, S_RR);
}
void l2p_rcv3(ORVA100_Context* context, cct* link, KS_buffer* buffer) {
    receive_supervisory(context, link, buffer, S_RNR);
}
void l2p_rcv4(ORVA100_Context* context, cct* link, KS_buffer* buffer) {
    receive_supervisory(context, link, buffer, S_REJ);
}

/* SABME or SABM */
void l2p_rcv5(ORVA100_Context* context, cct* link, KS_buffer* buffer) {
    deallocate_buffer(context, buffer);
    const u8 p = parsed(context, PARSE_PF);
    switch (link->state) {
    case L2_TEI_ASSIGNED:
        // On X.75 the side that is called takes the opposite C/R values from the calling side.
        // They are set before the UA, which is then built with the new response value 0.
        if (x75_link(context, link)) {
            link->cr_cmd_tx = 1;
            link->cr_rsp_tx = 0;
            link->cr_cmd_rx = 0;
            link->cr_rsp_rx = 1;
        }
        send_u(context, link, U_UA, p, link->cr_rsp_tx);
        l2p_clear_exception_conditions(context, link);
        up(context, link, DL_ESTABLISH_IND);
        now_established(context, link);
        break;
    // Both sides have asked at the same moment. The peer's request is answered, but the state
    // stays until the UA for our own arrives.
    case L2_AWAITING_ESTABLISHMENT:
        send_u(context, link, U_UA, p, link->cr_rsp_tx);
        break;
    // A link being released cannot be set up again yet, so the request is refused with DM.
    case L2_AWAITING_RELEASE:
        send_u(context, link, U_DM, p, link->cr_rsp_tx);
        break;
    case L2_MULTIPLE_FRAME:
    case L2_TIMER_RECOVERY:
        send_u(context, link, U_UA, p, link->cr_rsp_tx);
        l2p_clear_exception_conditions(context, link);
        l2p_send_mdl_error(context, link, MDL_F_SABME);
        // The peer has reset a running link. If frames were unacknowledged they may be lost, so
        // layer 3 is told by a new DL_ESTABLISH_IND; otherwise the reset stays hidden from it. The
        // test must come before now_established sets both numbers to 0.
        if (link->vs != link->va) {
            l2p_empty_the_cct_queue(context, link);
            up(context, link, DL_ESTABLISH_IND);
        }
        now_established(context, link);
        break;
    default:
        unhandled_frame(context, link);
        break;
    }
}

/* DM */
void l2p_rcv6(ORVA100_Context* context, cct* link, KS_buffer* buffer) {
    deallocate_buffer(context, buffer);
    const bool f = parsed(context, PARSE_PF) != 0;
    switch (link->state) {
    case L2_TEI_ASSIGNED:
        // A DM with F = 0 answers nothing that was sent; it is the peer's request to set up the
        // link. With F = 1 it is ignored here.
        if (!f) {
            reestablish(context, link);
        }
        break;
    case L2_AWAITING_ESTABLISHMENT:
        // Only F = 1 answers the SABM or SABME, which was sent with P = 1. With F = 0 the frame is
        // ignored and T200 keeps running.
        if (f) {
            l2p_empty_the_cct_queue(context, link);
            release_conf_or_ind(context, link);
            l2p_stop_timer(context, link, L2_T200_EXPIRY);
            l2p_new_state(context, link, L2_TEI_ASSIGNED);
        }
        break;
    case L2_AWAITING_RELEASE:
        if (f) {
            up(context, link, DL_RELEASE_CONF);
            l2p_stop_timer(context, link, L2_T200_EXPIRY);
            l2p_new_state(context, link, L2_TEI_ASSIGNED);
        }
        break;
    case L2_MULTIPLE_FRAME:
        if (f) {
            l2p_send_mdl_error(context, link, MDL_B_DM_F1);
        } else {
            l2p_send_mdl_error(context, link, MDL_E_DM_F0);
            reestablish(context, link);
        }
        break;
    case L2_TIMER_RECOVERY:
        // Unlike multiple frame operation, timer recovery re-establishes the link for either value
        // of F; only the error code differs.
        l2p_send_mdl_error(context, link, f ? u8{MDL_B_DM_F1} : u8{MDL_E_DM_F0});
        reestablish(context, link);
        break;
    default:
        unhandled_frame(context, link);
        break;
    }
}

/* UI */
void l2p_rcv7(ORVA100_Context* context, cct* link, KS_buffer* buffer) {
    if (buffer->address.channel == 0) {
        // UI frames of the management SAPI to the group TEI carry TEI management and go up as
        // L2M_UI_FRAME, whether or not a link exists.
        if (buffer->address.tei == TEI_GROUP && buffer->address.sapi == SAPI_MANAGEMENT) {
            buffer->task_event = L2M_UI_FRAME;
            l2p_queue_to_other_layer(context, buffer);
            return;
        }
        // A link without a TEI takes no unit data. A null link is let through, so data for an
        // address with no entry still goes up.
        if (link != nullptr && link->state <= L2_ESTABLISH_AWAITING_TEI) {
            deallocate_buffer(context, buffer);
            return;
        }
    }
    buffer->task_event = DL_UNIT_DATA_IND;
    l2p_queue_to_other_layer(context, buffer);
}

/* DISC */
void l2p_rcv8(ORVA100_Context* context, cct* link, KS_buffer* buffer) {
    deallocate_buffer(context, buffer);
    const u8 p = parsed(context, PARSE_PF);
    switch (link->state) {
    case L2_TEI_ASSIGNED:
    case L2_AWAITING_ESTABLISHMENT:
        // DISC finds no connection to end, and DM says so. While establishment is awaited, the
        // state and T200 stay as they are.
        send_u(context, link, U_DM, p, link->cr_rsp_tx);
        break;
    // Both sides are releasing: the peer's DISC is confirmed, but the link still waits for the UA
    // to its own.
    case L2_AWAITING_RELEASE:
        send_u(context, link, U_UA, p, link->cr_rsp_tx);
        break;
    case L2_MULTIPLE_FRAME:
    case L2_TIMER_RECOVERY:
        l2p_empty_the_cct_queue(context, link);
        send_u(context, link, U_UA, p, link->cr_rsp_tx);
        up(context, link, DL_RELEASE_IND);
        stop_both(context, link);
        l2p_new_state(context, link, L2_TEI_ASSIGNED);
        break;
    default:
        unhandled_frame(context, link);
        break;
    }
}

/* UA */
void l2p_rcv9(ORVA100_Context* context, cct* link, KS_buffer* buffer) {
    deallocate_buffer(context, buffer);
    const bool f = parsed(context, PARSE_PF) != 0;
    switch (link->state) {
    case L2_AWAITING_ESTABLISHMENT:
        // Every SABM or SABME and DISC here polls, so a UA with F = 0 cannot be its answer. The
        // error is reported and T200 carries on.
        if (!f) {
            l2p_send_mdl_error(context, link, MDL_D_UA_F0);
        } else if (link->release_pending != 0) {
            l2p_empty_the_cct_queue(context, link);
            send_disc(context, link);
            link->rc = 0;
            link->release_pending = 0;
            l2p_reset_timer(context, link, L2_T200_EXPIRY);
            l2p_new_state(context, link, L2_AWAITING_RELEASE);
        } else {
            if (link->l3_initiated != 0) {
                up(context, link, DL_ESTABLISH_CONF);
            } else {
                // The link came back by itself. If frames were unacknowledged the whole queue is
                // dropped; otherwise messages queued during the re-establishment are kept and go
                // out on the new connection.
                if (link->vs != link->va) {
                    l2p_empty_the_cct_queue(context, link);
                }
                up(context, link, DL_ESTABLISH_IND);
            }
            now_established(context, link);
        }
        break;
    case L2_AWAITING_RELEASE:
        if (!f) {
            l2p_send_mdl_error(context, link, MDL_D_UA_F0);
        } else {
            up(context, link, DL_RELEASE_CONF);
            l2p_stop_timer(context, link, L2_T200_EXPIRY);
            l2p_new_state(context, link, L2_TEI_ASSIGNED);
        }
        break;
    case L2_TEI_ASSIGNED:
    case L2_MULTIPLE_FRAME:
    case L2_TIMER_RECOVERY:
        // No UA is expected in these states. It is reported but changes nothing, since the code
        // alone tells management whether F was set.
        l2p_send_mdl_error(context, link, f ? u8{MDL_C_UA_F1} : u8{MDL_D_UA_F0});
        break;
    default:
        unhandled_frame(context, link);
        break;
    }
}

/* FRMR */
void l2p_rcv10(ORVA100_Context* context, cct* link, KS_buffer* buffer) {
    deallocate_buffer(context, buffer);
    if (link->state == L2_MULTIPLE_FRAME || link->state == L2_TIMER_RECOVERY) {
        l2p_send_mdl_error(context, link, MDL_K_FRMR);
        reestablish(context, link);
    } else {
        unhandled_frame(context, link);
    }
}

/* Frame error */
void l2p_rcv12(ORVA100_Context* context, cct* link, KS_buffer* buffer) {
    deallocate_buffer(context, buffer);
    if (link == nullptr || link->state < L2_TEI_ASSIGNED) {
        unhandled_frame(context, link);
        return;
    }
    // Other error values are not reported, but in states 7 and 8 they still lead to
    // re-establishment below.
    const u8 error = parsed(context, PARSE_ERROR);
    if (error == FRAME_ERROR_UNDEFINED) {
        l2p_send_mdl_error(context, link, MDL_L_UNDEFINED_FRAME);
    } else if (error == FRAME_ERROR_LENGTH) {
        l2p_send_mdl_error(context, link, MDL_N_FRAME_LENGTH);
    }
    if (link->state == L2_MULTIPLE_FRAME || link->state == L2_TIMER_RECOVERY) {
        reestablish(context, link);
    }
}

/* Frames that only a link in states 4 to 8 takes. */
template <L2ReceiveHandler handler>
void with_link(ORVA100_Context* context, cct* link, KS_buffer* buffer) {
    if (link == nullptr || link->state < L2_TEI_ASSIGNED) {
        unhandled_frame(context, link);
        deallocate_buffer(context, buffer);
        return;
    }
    handler(context, link, buffer);
}

} // namespace

// The position in the table selects the handler, so the order must match the numbering of the
// primitives and timer events.
const L2PrimitiveHandler l2p_p_event_function[12] = {
    l2p_xmt0, l2p_xmt1, l2p_xmt2, l2p_xmt3,  l2p_xmt4,  l2p_xmt5,
    l2p_xmt6, l2p_xmt7, l2p_xmt8, l2p_tout1, l2p_tout2, l2p_tout3,
};

// Indexed by receive event. Entries without with_link must cope with a null link themselves:
// l2p_rcv0, which also fills slot 11, ignores it, and l2p_rcv7 and l2p_rcv12 test it.
const L2ReceiveHandler l2p_r_event_function[RX_EVENTS] = {
    l2p_rcv0,
    with_link<l2p_rcv1>,
    with_link<l2p_rcv2>,
    with_link<l2p_rcv3>,
    with_link<l2p_rcv4>,
    with_link<l2p_rcv5>,
    with_link<l2p_rcv6>,
    l2p_rcv7,
    with_link<l2p_rcv8>,
    with_link<l2p_rcv9>,
    with_link<l2p_rcv10>,
    l2p_rcv0,
    l2p_rcv12,
};

} // namespace isdnorva
