/* The call-reference state machine: one machine per call record, driven
   by the received messages, the call timers and the requests of the PLCI
   layer, each of which sets the record's pending event before
   l3e_l3crn_state_event dispatches it. Each handler tests the call state
   itself; a message a state does not allow is answered with STATUS 98
   (silently ignored by the U.S. switch types).

   A call's timers live in its nine slots; every entry into state 0 stops
   them all, drops the saved SETUP and the held information requests, so
   that nothing of a call outlives it. The saved SETUP exists only in
   state 1. */
#include "l3.h"
#include "orvalog.h"

#include <cstdio>
#include <cstring>

namespace isdnorva {

/* Call timers by SwitchIndex, ms; 0 starts nothing. */
const u32 T301_timer_tbl[SWITCH_TYPES] = {
    180000, 180000, 180000, 180000, 180000, 180000, 180000, 180000, 180000, 180000,
    180000, 180000, 60000,  180000, 180000, 180000, 180000, 180000, 180000, 180000,
    180000, 0,      180000, 180000, 180000, 180000, 180000, 180000,
};
// Read through table_ms, which gives 0 for a switch index outside the table, and l3e_set_timer
// then starts nothing.
const u32 T304_timer_tbl[SWITCH_TYPES] = {
    15000, 15000, 15000, 15000, 30000, 30000, 30000, 30000, 15000, 30000,
    15000, 15000, 15000, 15000, 15000, 30000, 30000, 30000, 15000, 15000,
    15000, 15000, 30000, 15000, 15000, 15000, 15000, 15000,
};
const u32 T310_timer_tbl[SWITCH_TYPES] = {
    10000, 10000, 30000, 10000, 50000, 50000, 50000, 50000, 10000, 50000,
    10000, 10000, 10000, 10000, 10000, 50000, 50000, 40000, 10000, 10000,
    10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000,
};
/* 1: the PLCI layer may send Sending complete in a SETUP. */
const u8 sending_complete_map[SWITCH_TYPES] = {
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0,
};

// Filled by l3e_build_tables, which has to run before either table is used. Message types that are
// not listed stay 0, an event without a handler.
u8 l3e_l3_event[256];
// Turns a request code of the PLCI layer into its pending event; codes outside 7 to 13 stay 0.
u8 l3e_primitive[16];

// Names for the log only. A state number without a name gives null.
const char* l3e_call_state_name(u8 state) {
    switch (state) {
    case 0:
        return "NULL";
    case 1:
        return "CALL_INITIATED";
    case 2:
        return "OVERLAP_SENDING";
    case 3:
        return "OUTGOING_CALL_PROCEEDING";
    case 4:
        return "CALL_DELIVERED";
    case 6:
        return "CALL_PRESENT";
    case 7:
        return "CALL_RECEIVED";
    case 8:
        return "CONNECT_REQUEST";
    case 10:
        return "ACTIVE";
    case 11:
        return "DISCONNECT_REQUEST";
    case 12:
        return "DISCONNECT_INDICATION";
    case 19:
        return "RELEASE_REQUEST";
    default:
        return nullptr;
    }
}

// The position in the array is the pending event, so the names must stay in step with
// l3e_l3crn_state_event_table: 24 is the expiry of T301 in both, 33 the set-up request.
const char* l3e_call_event_name(u8 event) {
    static const char* const names[] = {
        nullptr,
        "ALERTING",
        "CALL PROCEEDING",
        "PROGRESS",
        "SETUP",
        "CONNECT",
        "SETUP ACKNOWLEDGE",
        "CONNECT ACKNOWLEDGE",
        "HOLD ACKNOWLEDGE",
        "HOLD REJECT",
        "RETRIEVE ACKNOWLEDGE",
        "RETRIEVE REJECT",
        "DISCONNECT",
        nullptr,
        "RELEASE",
        "RELEASE COMPLETE",
        "SEGMENT",
        "FACILITY",
        "REGISTER",
        "NOTIFY",
        "STATUS ENQUIRY",
        "INFORMATION",
        "STATUS",
        "management information",
        "T301 expiry",
        "T303 expiry",
        "T304 expiry",
        "T305 expiry",
        "T308 expiry",
        "timer 5 expiry",
        "T310 expiry",
        "T313 expiry",
        "timer 8 expiry",
        "set-up request",
        "set-up response",
        "alerting request",
        "release request",
        "clearing request",
        "reject request",
        "information request",
    };
    return event < std::size(names) ? names[event] : nullptr;
}

namespace {

/* The driver log's text of a call's machine, "L3 call 1": a change of
   state to `other`, or the event `other` left alone in `state`. */
void trace_call(ORVA100_Context* context, const cst* record, const char* state, const char* other,
                bool change) {
    // Tested first so that the text is not put together when nobody traces.
    if (!Log_StateTraced(context->card)) {
        return;
    }
    char machine[16];
    std::snprintf(machine, sizeof machine, "L3 call %u", unsigned{record->plci});
    if (change) {
        Log_StateChange(context->card, machine, state, other);
    } else {
        Log_Unhandled(context->card, machine, state, other);
    }
}

} // namespace

// Writes the event to the log and nothing else: no answer goes out and the call stays as it is.
// Where the network must be told, l3e_zz_fnct adds the STATUS.
void l3e_unhandled(ORVA100_Context* context, const cst* record) {
    trace_call(context, record, l3e_call_state_name(record->l3.call_state),
               l3e_call_event_name(record->l3.pending_event), false);
}

void l3e_build_tables() {
    static const u8 by_type[][2] = {
        {0x01, 1},  {0x02, 2},  {0x03, 3},  {0x05, 4},  {0x07, 5},  {0x0D, 6},
        {0x0F, 7},  {0x28, 8},  {0x30, 9},  {0x33, 10}, {0x37, 11}, {0x45, 12},
        {0x4D, 14}, {0x5A, 15}, {0x60, 16}, {0x62, 17}, {0x64, 18}, {0x6E, 19},
        {0x75, 20}, {0x7B, 21}, {0x7D, 22}, {0xF7, 23},
    };
    std::memset(l3e_l3_event, 0, sizeof l3e_l3_event);
    std::memset(l3e_primitive, 0, sizeof l3e_primitive);
    for (const auto& row : by_type) {
        l3e_l3_event[row[0]] = row[1];
    }
    // The seven requests map to events 33 to 39 by a fixed offset: request 7 becomes 33, the
    // set-up request, and 13 becomes 39, the information request.
    for (u8 request = 7; request <= 13; ++request) {
        l3e_primitive[request] = static_cast<u8>(request + 26);
    }
}

namespace {

// Each value is an index into the record's timers and also the offset of the expiry event from
// L3_EVENT_TIMER_FIRST. The order is that of events 24 to 31, so slots cannot be renumbered on
// their own.
enum : u8 {
    SLOT_T301 = 0,
    SLOT_T303 = 1,
    SLOT_T304 = 2,
    SLOT_T305 = 3,
    SLOT_T308 = 4,
    SLOT_5 = 5,
    SLOT_T310 = 6,
    SLOT_T313 = 7,
};
// Milliseconds, the same for each switch type, unlike T301, T304 and T310, which come from the
// tables.
enum : u32 { T303_MS = 4000, T305_MS = 30000, T308_MS = 4000, T313_MS = 4000 };

bool us_switch(const ORVA100_Context* context) {
    return context->switch_index >= 23;
}
bool ni_switch(const ORVA100_Context* context) {
    return context->switch_index == SWITCH_NI1 || context->switch_index == SWITCH_NI2;
}

// Card types 12, 13 and 15 wait twice as long: an entry of 60000 becomes 120000 ms. An entry of 0
// stays 0, so the timer remains off.
u32 t301_ms(const ORVA100_Context* context) {
    const u8 sw = context->switch_index;
    const u32 ms = sw < SWITCH_TYPES ? T301_timer_tbl[sw] : 0;
    const u8 type = context->card_type;
    return type == 12 || type == 13 || type == 15 ? 2 * ms : ms;
}
u32 table_ms(const u32* table, const ORVA100_Context* context) {
    return context->switch_index < SWITCH_TYPES ? table[context->switch_index] : 0;
}

// Picks the duration by slot; a slot without one, such as SLOT_5, starts nothing. Starting a timer
// that is running restarts it.
void start(ORVA100_Context* context, cst* record, u8 slot) {
    u32 ms = 0;
    switch (slot) {
    case SLOT_T301:
        ms = t301_ms(context);
        break;
    case SLOT_T303:
        ms = T303_MS;
        break;
    case SLOT_T304:
        ms = table_ms(T304_timer_tbl, context);
        break;
    case SLOT_T305:
        ms = T305_MS;
        break;
    case SLOT_T308:
        ms = T308_MS;
        break;
    case SLOT_T310:
        ms = table_ms(T310_timer_tbl, context);
        break;
    case SLOT_T313:
        ms = T313_MS;
        break;
    default:
        return;
    }
    l3e_set_timer(context, record, slot, ms, static_cast<u16>(L3_EVENT_TIMER_FIRST + slot));
}

void stop(ORVA100_Context* context, cst* record, u8 slot) {
    l3e_stop_timer(context, &record->l3.timers[slot]);
}

void new_state(ORVA100_Context* context, cst* record, u8 state) {
    l3e_change_l3_state(context, record, state);
}

// Post the last indication before entering state 0: that step resets the clearing reason the
// indication may have to carry.
void ind(ORVA100_Context* context, cst* record, u16 code, u16 reason = REASON_NONE) {
    l3e_build_cm_event_and_send(context, record, code, reason);
}

void free_record(ORVA100_Context* context, cst* record) {
    // After this the record may no longer be used, so callers return without changing its state.
    deallocate_cst(context, record);
}

/* verdict check: true when the message must not be acted on. */
bool verdict_stops(ORVA100_Context* context, cst* record) {
    // Only a missing mandatory element stops a message. Unrecognised or invalid optional elements
    // let it act first and are reported by late_status afterwards.
    if (record->l3.element_verdict != CAUSE_MANDATORY_MISSING) {
        return false;
    }
    l3e_build_status(context, record, CAUSE_MANDATORY_MISSING);
    return true;
}

/* The common entry of a message handler: state 0 goes to the
   unknown-call-reference handling, a state the message does not belong to
   to the wrong-state handling, and a missing mandatory element to a STATUS.
   True when the message is dealt with. */
bool entry_stops(ORVA100_Context* context, cst* record, bool state_fits) {
    // The state is tested before the elements, so a message in the wrong state is answered for its
    // state even if elements are missing too. In state 0 the record is freed, so a caller that
    // gets true must return without touching it.
    if (record->l3.call_state == 0) {
        l3e_x2_fnct(context, record);
        return true;
    }
    if (!state_fits) {
        l3e_zz_fnct(context, record);
        return true;
    }
    return verdict_stops(context, record);
}

// Mostly called after the change of state, so that the STATUS reports the state the message led
// to. `suppressed` is set by handlers for switch types that are to get no such report.
void late_status(ORVA100_Context* context, cst* record, bool suppressed = false) {
    const u8 verdict = record->l3.element_verdict;
    if (!suppressed &&
        (verdict == CAUSE_ELEMENT_UNRECOGNISED || verdict == CAUSE_INVALID_CONTENTS)) {
        l3e_build_status(context, record, verdict);
    }
}

/* take the channel: false when none could be had (the call is then
   ended). */
bool take_channel(ORVA100_Context* context, cst* record) {
    // Success only means that the record now names a channel. The caller still has to reserve it
    // or switch it through, else the table shows it as free.
    if (l3e_channel_ok(context, record)) {
        return true;
    }
    l3e_process_chan_select_error(context, record);
    return false;
}

// For calls whose channel was reserved by an earlier message: when it is not yet time to switch,
// the reservation stands and there is nothing to do. switch_or_reserve is the counterpart for a
// channel just taken.
void switch_when_early(ORVA100_Context* context, cst* record) {
    if (l3e_check_if_connect_Bchannel(context, record)) {
        l3e_connect_channel(context, record);
    }
}

/* The message carries a progress indicator saying that the network's
   information is in band (description 1 or 8). */
bool in_band_progress(const cst* record) {
    if (!ie_valid(record, IEB_PROGRESS)) {
        return false;
    }
    const cst_elements& e = record->l3.elements;
    for (u8 n = 0; n < e.progress_count; ++n) {
        // The description is in the second octet of the contents, and the mask drops its extension
        // bit: 0x88 reads as 8, in-band information available.
        const int description = ie_octet(e.progress[n], 1) & 0x7F;
        if (description == 1 || description == 8) {
            return true;
        }
    }
    return false;
}

/* JAPAN: a DISCONNECT announcing in-band information (busy tone, an
   announcement) leaves a channel that is already switched through, so
   that the caller hears it until the call is released. */
bool keeps_in_band_channel(const ORVA100_Context* context, const cst* record) {
    const u8 channel = record->l3.b_channel;
    return context->switch_index == SWITCH_JAPAN && (channel == 1 || channel == 2) &&
           context->chan_tab[channel].state == CHAN_SWITCHED && in_band_progress(record);
}

void switch_or_reserve(ORVA100_Context* context, cst* record) {
    if (l3e_check_if_connect_Bchannel(context, record)) {
        l3e_connect_channel(context, record);
    } else {
        l3e_B_channel_state(context, record, CHAN_RESERVED);
    }
}

// Finds the timer from the current state, so it must run before new_state. State 1 gives up the
// saved SETUP together with T303, and states without a timer do nothing.
void stop_state_timer(ORVA100_Context* context, cst* record) {
    switch (record->l3.call_state) {
    case 1:
        l3e_clear_retry_buffer(context, record);
        break;
    case 2:
        stop(context, record, SLOT_T304);
        break;
    case 3:
        stop(context, record, SLOT_T310);
        break;
    case 4:
        stop(context, record, SLOT_T301);
        break;
    case 8:
        stop(context, record, SLOT_T313);
        break;
    case 11:
        stop(context, record, SLOT_T305);
        break;
    case 19:
        stop(context, record, SLOT_T308);
        break;
    default:
        break;
    }
}

/* DISCONNECT with cause 102 after a timer ran out, then T305. */
void clear_on_expiry(ORVA100_Context* context, cst* record, u16 code) {
    // Used for T304, T310 and T313. Keeping the reason in the record matters because the call ends
    // only later: when the network's RELEASE arrives, its indication still carries the failure.
    // T305 guards against the case where no answer comes.
    l3e_build_disconnect(context, record, nullptr, CAUSE_TIMER_EXPIRY);
    start(context, record, SLOT_T305);
    record->l3.clearing_reason = REASON_L3_FAILURE;
    ind(context, record, code, REASON_L3_FAILURE);
    new_state(context, record, 11);
}

void send_release(ORVA100_Context* context, cst* record, u8 cause) {
    l3e_build_release(context, record, cause);
    // Allows t308_expiry one repetition before it gives the call up. State 19 is entered here, so
    // callers must have stopped the timer of the old state.
    record->l3.retransmit = 1;
    start(context, record, SLOT_T308);
    new_state(context, record, 19);
}

// A missing element reads as state 0, which would end the call. For that reason status tests the
// verdict before it acts on this value.
u8 reported_state(const cst* record) {
    const int octet = ie_octet(record->l3.elements.call_state, 0);
    return octet < 0 ? 0 : static_cast<u8>(octet & 0x3F);
}

/* ---------------------------------------------------------------- messages */

void alerting(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    if (entry_stops(context, record, state <= 3)) {
        return;
    }
    // In state 1 this is the network's first answer to the SETUP, so the channel has to be taken
    // now. In states 2 and 3 an earlier answer did that, and only the timer of that state is left
    // to stop.
    if (state == 1) {
        l3e_clear_retry_buffer(context, record);
        if (!ni_switch(context)) {
            if (!take_channel(context, record)) {
                return;
            }
            switch_or_reserve(context, record);
        } else if (l3e_channel_ok(context, record)) {
            /* 25 and 26 need no channel yet, but take one that is named. */
            l3e_B_channel_state(context, record, CHAN_RESERVED);
        }
    } else {
        stop(context, record, state == 2 ? SLOT_T304 : SLOT_T310);
        switch_when_early(context, record);
    }
    start(context, record, SLOT_T301);
    ind(context, record, L3_IND_ALERT);
    new_state(context, record, 4);
    // Sent after the change of state, so the STATUS reports state 4.
    late_status(context, record, ni_switch(context));
}

void call_proceeding(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    if (state == 0) {
        l3e_x2_fnct(context, record);
        return;
    }
    if (state != 1 && state != 2) {
        l3e_zz_fnct(context, record);
        return;
    }
    // The network has all the digits it wants, so information held back for overlap sending is
    // dropped. This comes before the element check and applies even if that check stops the
    // message, which is why entry_stops is not used here.
    if (state == 1) {
        l3e_free_pending_info(context, record);
    }
    if (verdict_stops(context, record)) {
        return;
    }
    if (state == 1) {
        l3e_clear_retry_buffer(context, record);
        if (!take_channel(context, record)) {
            return;
        }
        switch_or_reserve(context, record);
    } else {
        // SETUP ACKNOWLEDGE has already taken the channel; at most it is switched through now.
        stop(context, record, SLOT_T304);
        switch_when_early(context, record);
    }
    start(context, record, SLOT_T310);
    ind(context, record, L3_IND_CALL_PROC);
    new_state(context, record, 3);
    late_status(context, record);
}

void progress(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    if (entry_stops(context, record, state >= 2 && state <= 4)) {
        return;
    }
    late_status(context, record);
    // The indicator's presence is enough, valid or not: the network is handling the call, so the
    // wait for its next message is no longer limited. T301 keeps running in state 4.
    if (ie_present(record, IEB_PROGRESS)) {
        if (state == 2) {
            stop(context, record, SLOT_T304);
        } else if (state == 3) {
            stop(context, record, SLOT_T310);
        }
    }
    // early_b3 asks for the channel before the call is answered, whatever kind of call it is. The
    // state does not change.
    if (l3e_check_if_connect_Bchannel(context, record) || record->plci_part.early_b3) {
        l3e_connect_channel(context, record);
    }
    ind(context, record, L3_IND_PROGRESS);
}

/* The endpoint of an incoming call on the U.S. switch types with SPIDs:
   the first whose SPID holds the called number's digits. */
void pick_endpoint_by_number(ORVA100_Context* context, cst* record) {
    const u8 sw = context->switch_index;
    if ((sw != SWITCH_ATT_MULTIPOINT && sw != SWITCH_NI1 && sw != SWITCH_NI2 && sw != SWITCH_DMS) ||
        !ie_valid(record, IEB_CALLED_NBR)) {
        return;
    }
    const u8* called = record->l3.elements.called_nbr;
    /* The digits follow octet 3; a number without digits picks nothing. */
    if (called[1] < 2) {
        return;
    }
    // The length counts octet 3 as well, so a length of 8 means 7 digits, which start three octets
    // into the element. At most the first 20 are compared.
    unsigned digits = called[1] - 1u;
    if (digits > 20) {
        digits = 20;
    }
    const char* number = reinterpret_cast<const char*>(called + 3);
    for (int endpoint = 0; endpoint < 2; ++endpoint) {
        const tei_state& link = context->tei_state[endpoint];
        const unsigned spid_length = static_cast<unsigned>(strnlen(link.spid, sizeof link.spid));
        bool found = false;
        // The digits may stand anywhere in the SPID: 5551234 is found in 55512340101 at position
        // 0. A number longer than the SPID never enters the loop.
        for (unsigned at = 0; at + digits <= spid_length && !found; ++at) {
            found = std::memcmp(link.spid + at, number, digits) == 0;
        }
        // The first match ends the search. If its link has no TEI yet, the call keeps the address
        // it arrived with.
        if (found) {
            if (link.link_tei != TEI_FREE) {
                record->l3.dl_address.tei = link.link_tei;
            }
            return;
        }
    }
}

void setup(ORVA100_Context* context, KS_buffer* buffer, cst* record) {
    // A SETUP for a call that already exists, such as a repeated one, is only logged, so it cannot
    // disturb that call.
    if (record->l3.call_state != 0) {
        l3e_unhandled(context, record);
        return;
    }
    // Runs before anything is answered, because each answer takes its data-link address from the
    // record.
    pick_endpoint_by_number(context, record);
    // A call that does not exist yet cannot be reported on, so it is refused with RELEASE
    // COMPLETE, not with the STATUS that verdict_stops would send.
    if (record->l3.element_verdict == CAUSE_MANDATORY_MISSING) {
        l3e_build_release_complete(context, record, nullptr, CAUSE_MANDATORY_MISSING);
        free_record(context, record);
        return;
    }
    const u8 selection = static_cast<u8>(ie_octet(record->l3.elements.channel_id, 0) & 0x03);
    // No channel is offered and no call is active that this one could wait behind, so the SETUP is
    // dropped without an answer.
    if (selection == 0 && l3e_check_any_call_active(context) == 0) {
        free_record(context, record);
        return;
    }
    // Fails for selection 0 and 3 and when the channel cannot be had. With a selection other than
    // 0 the call is refused and its record freed. With 0 it is a call offered while others are
    // active: it is kept on entry 3, without a B channel.
    if (!l3e_channel_ok(context, record)) {
        if (selection != 0) {
            l3e_process_chan_select_error(context, record);
            free_record(context, record);
            return;
        }
        record->l3.b_channel = 3;
    }
    l3e_B_channel_state(context, record, CHAN_RESERVED);
    // Marks the call as incoming; l3e_connect_channel reads this when it decides about the voice
    // law.
    record->direction = 1;
    // Remembers whether the SETUP came on the terminal's own data link or by broadcast.
    // refuse_offered needs it long after this buffer is gone.
    record->l3.offered_on_link = buffer->task_event == L3_EVENT_DATA_IND;
    ind(context, record, L3_IND_SETUP);
    new_state(context, record, 6);
    late_status(context, record, context->switch_index == SWITCH_FRANCE || ni_switch(context));
}

void connect(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    if (entry_stops(context, record, state <= 4)) {
        return;
    }
    if (state == 1) {
        l3e_clear_retry_buffer(context, record);
    } else {
        // Each state waits on its own timer: T304 in 2, T310 in 3 and T301 in 4. In state 1 the
        // retry buffer holds both T303 and the SETUP to repeat.
        stop(context, record, state == 2 ? SLOT_T304 : state == 3 ? SLOT_T310 : SLOT_T301);
    }
    /* A call that has no channel yet (state 1, or answered first by an
       ALERTING that took none) takes it now. */
    const u8 b = record->l3.b_channel;
    // A channel taken earlier must not be taken again: this call's own reservation would make it
    // look occupied and the call would be ended for lack of a channel.
    if ((state == 1 || (b != 1 && b != 2)) && !take_channel(context, record)) {
        return;
    }
    l3e_connect_channel(context, record);
    l3e_build_connect_ack(context, record);
    ind(context, record, L3_IND_CONNECT);
    new_state(context, record, 10);
    late_status(context, record, context->switch_index == SWITCH_ITALY || ni_switch(context));
}

void setup_ack(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    if (entry_stops(context, record, state == 1)) {
        return;
    }
    // Stops T303 and drops the saved SETUP: the network has it, so it must not be repeated.
    l3e_clear_retry_buffer(context, record);
    if (!take_channel(context, record)) {
        return;
    }
    switch_or_reserve(context, record);
    start(context, record, SLOT_T304);
    ind(context, record, L3_IND_MORE_INFO);
    new_state(context, record, 2);
    late_status(context, record, ni_switch(context));
    // Digits that arrived while the SETUP was unanswered go out now, in the order they were
    // queued. l3e_build_info copies them, so the held buffer is freed here, and each message
    // restarts T304 just as a fresh request would.
    while (KS_buffer* held = dequeue(&record->pending_queue, 1)) {
        start(context, record, SLOT_T304);
        l3e_build_info(context, record, held);
        deallocate_buffer(context, held);
    }
}

void connect_ack(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    if (entry_stops(context, record, state == 8)) {
        return;
    }
    stop(context, record, SLOT_T313);
    // A call offered without a channel gets one here if the network names it. If none is named,
    // the call still becomes active and l3e_connect_channel does nothing for channel 3.
    if (record->l3.b_channel == 3 && ie_valid(record, IEB_CHANNEL_ID) &&
        !take_channel(context, record)) {
        return;
    }
    l3e_connect_channel(context, record);
    ind(context, record, L3_IND_CONNECT_ACK);
    new_state(context, record, 10);
    late_status(context, record);
}

/* HOLD and RETRIEVE answers: states 4 and 10 only. */
bool hold_state(ORVA100_Context* context, cst* record) {
    // A false result means the message has been answered, and in state 0 the record has been freed
    // as well, so callers do nothing more.
    const u8 state = record->l3.call_state;
    if (state == 0) {
        l3e_x2_fnct(context, record);
        return false;
    }
    if (state != 4 && state != 10) {
        l3e_zz_fnct(context, record);
        return false;
    }
    return true;
}

void hold_ack(ORVA100_Context* context, KS_buffer*, cst* record) {
    if (hold_state(context, record)) {
        // A held call gives its B channel up but keeps its state; retrieve_ack takes a channel
        // again, perhaps the other one.
        l3e_disconnect_channel(context, record);
        ind(context, record, L3_IND_HOLD);
    }
}

void hold_reject(ORVA100_Context* context, KS_buffer*, cst* record) {
    if (hold_state(context, record)) {
        // The application gets the same indication as for success, and only the reason tells that
        // the call was not held.
        ind(context, record, L3_IND_HOLD, REASON_L3_FAILURE);
    }
}

void retrieve_ack(ORVA100_Context* context, KS_buffer*, cst* record) {
    // The order of the three tests matters: the channel is taken only for a message that fits the
    // state and is complete. If none can be had, take_channel has already ended the call.
    if (!hold_state(context, record) || verdict_stops(context, record) ||
        !take_channel(context, record)) {
        return;
    }
    l3e_connect_channel(context, record);
    ind(context, record, L3_IND_RETRIEVE);
    late_status(context, record);
}

void retrieve_reject(ORVA100_Context* context, KS_buffer*, cst* record) {
    if (!hold_state(context, record) || verdict_stops(context, record)) {
        return;
    }
    late_status(context, record);
    ind(context, record, L3_IND_RETRIEVE, REASON_L3_FAILURE);
}

void disconnect(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    if (state == 0) {
        l3e_x2_fnct(context, record);
        return;
    }
    // The call is already waiting to be released, so a repeated DISCONNECT changes nothing.
    if (state == 12) {
        return;
    }
    // Outside the NI types, a set-up the network has not yet answered is refused with RELEASE
    // COMPLETE, so a DISCONNECT is in the wrong state here.
    if (state == 1 && !ni_switch(context)) {
        l3e_zz_fnct(context, record);
        return;
    }
    // A speech call whose channel is not yet switched through is connected now, so that the caller
    // can hear the network's tone. Otherwise the channel is given back, unless it already carries
    // an announcement that must stay audible.
    if (l3e_check_if_connect_Bchannel(context, record)) {
        l3e_connect_channel(context, record);
    } else if (!keeps_in_band_channel(context, record)) {
        l3e_disconnect_channel(context, record);
    }
    switch (state) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 8:
        // Must come before new_state(12), since the timer is looked up by the old state.
        stop_state_timer(context, record);
        [[fallthrough]];
    case 6:
    case 7:
    case 10:
        new_state(context, record, 12);
        ind(context, record, L3_IND_DISCONNECT);
        break;
    case 11:
        // Both sides sent DISCONNECT at the same time. No further request is needed from the PLCI
        // layer, so RELEASE follows at once; a verdict of 0 sends it without a cause.
        stop(context, record, SLOT_T305);
        send_release(context, record, record->l3.element_verdict);
        break;
    default:
        break;
    }
}

void release(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    if (state == 0) {
        l3e_build_release_complete(context, record, nullptr, record->l3.element_verdict);
        free_record(context, record);
        return;
    }
    // The order counts: the timer is found by the old state, the answer needs the call reference,
    // and the indication may need the kept clearing reason. Entering state 0 wipes the last two,
    // so it comes at the very end.
    stop_state_timer(context, record);
    l3e_disconnect_channel(context, record);
    // Both sides sent RELEASE. Each takes the other's as the confirmation, so no RELEASE COMPLETE
    // is sent.
    if (state == 19) {
        ind(context, record, L3_IND_RELEASE_CONF);
    } else {
        l3e_build_release_complete(context, record, nullptr, record->l3.element_verdict);
        ind(context, record, L3_IND_RELEASE);
    }
    new_state(context, record, 0);
}

void release_complete(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    if (state == 0) {
        free_record(context, record);
        return;
    }
    stop_state_timer(context, record);
    l3e_disconnect_channel(context, record);
    ind(context, record,
        state == 1    ? L3_IND_REJECT
        : state == 19 ? L3_IND_RELEASE_CONF
                      : L3_IND_RELEASE);
    new_state(context, record, 0);
}

void segment(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    if (state == 0) {
        l3e_x2_fnct(context, record);
        return;
    }
    const u8 verdict = record->l3.element_verdict;
    if (verdict == CAUSE_MANDATORY_MISSING && state == 1) {
        l3e_clear_retry_buffer(context, record);
    }
    // A verdict of 0 sends nothing, because l3e_build_status ignores that cause.
    l3e_build_status(context, record, verdict);
}

void facility(ORVA100_Context* context, KS_buffer*, cst* record) {
    // Within a call the message is accepted without any action.
    if (record->l3.call_state == 0) {
        l3e_x2_fnct(context, record);
    }
}

void register_message(ORVA100_Context* context, KS_buffer*, cst* record) {
    if (record->l3.call_state == 0) {
        l3e_x2_fnct(context, record);
        return;
    }
    // The message type is treated as not implemented for a call that exists.
    l3e_build_status(context, record, CAUSE_MESSAGE_TYPE_UNKNOWN);
}

void notify(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    if (entry_stops(context, record, state == 10 || state == 11)) {
        return;
    }
    late_status(context, record);
    ind(context, record, L3_IND_NOTIFY);
}

void status_enquiry(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    // In state 0 the record does not stand for a call, so each path of this handler that finds
    // that state also frees it.
    if (record->l3.element_verdict == CAUSE_MANDATORY_MISSING) {
        l3e_build_status(context, record, CAUSE_MANDATORY_MISSING);
        if (state == 0) {
            free_record(context, record);
        }
        return;
    }
    late_status(context, record);
    if (state != 0) {
        l3e_build_status(context, record, CAUSE_STATUS_ENQUIRY_ANSWER);
        return;
    }
    // The U.S. types are told the null state in a STATUS, while the others are told that the call
    // reference is not valid.
    if (us_switch(context)) {
        l3e_build_status(context, record, CAUSE_STATUS_ENQUIRY_ANSWER);
    } else {
        l3e_build_release_complete(context, record, nullptr, CAUSE_INVALID_CALL_REFERENCE);
    }
    free_record(context, record);
}

void information(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    // State 0 is let through, because the SPID exchange runs without a call, on the dummy call
    // reference.
    if (state == 1 || state == 6) {
        l3e_zz_fnct(context, record);
        return;
    }
    if (verdict_stops(context, record)) {
        return;
    }
    late_status(context, record, ni_switch(context));
    tei_state* link = context->l3_link;
    const cst_elements& e = record->l3.elements;
    if (link != nullptr) {
        if (ie_valid(record, IEB_CAUSE)) {
            // The cause value is in the second octet, after the location. The return also skips
            // the indication at the end of the handler.
            for (u8 n = 0; n < e.cause_count; ++n) {
                if ((ie_octet(e.cause[n], 1) & 0x7F) == CAUSE_INVALID_CONTENTS) {
                    /* The SPID was refused: no retry follows, and what
                       waited for the endpoint fails. */
                    l3e_stop_timer(context, &link->spid_timer);
                    l3e_fail_held_requests(context, link, REASON_L3_FAILURE);
                    return;
                }
            }
        }
        // An endpoint identifier counts only on a link that has a SPID, as it is the network's
        // acceptance of it.
        if (ie_valid(record, IEB_ENDPOINT_ID) && link->spid[0] != 0) {
            link->endpoint_ready = 1;
            const int usid = ie_octet(e.endpoint_id, 0);
            const int tid = ie_octet(e.endpoint_id, 1);
            // Bit 0x80 of the stored value is kept and only the low seven bits are replaced: a
            // stored 0x80 and a received 0x05 give 0x85.
            link->usid = static_cast<u8>((link->usid & 0x80) | (usid & 0x7F));
            // A negative value means that the octet is missing; the old tid then stays.
            if (tid >= 0) {
                link->tid = static_cast<u8>((link->tid & 0x80) | (tid & 0x7F));
            }
            l3e_stop_timer(context, &link->spid_timer);
            // Comes after the ready mark, usid and tid are set and the timer is stopped, so what
            // it starts finds the endpoint complete.
            l3e_process_pending_event(context, record->l3.dl_address.tei);
        }
        if (ie_valid(record, IEB_INFO_REQUEST)) {
            const int octet3 = ie_octet(e.info_request, 0);
            // 0xC3 has bit 0x40 set and 3 in the low six bits, so the SPID is sent again;
            // l3e_build_spid starts the timer anew. With bit 0x40 clear and the endpoint ready,
            // only the timer is stopped.
            if ((octet3 & 0x40) && (octet3 & 0x3F) == 3) {
                l3e_stop_timer(context, &link->spid_timer);
                l3e_build_spid(context);
            } else if (!(octet3 & 0x40) && link->endpoint_ready) {
                l3e_stop_timer(context, &link->spid_timer);
            }
        }
    }
    ind(context, record, L3_IND_INFO);
}

void status(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    const u8 reported = reported_state(record);
    // In these two states there is no call left to protect, so a differing state does not lead to
    // a RELEASE as it does below.
    if (state == 0 || state == 19) {
        if (record->l3.element_verdict == CAUSE_MANDATORY_MISSING) {
            l3e_build_status(context, record, CAUSE_MANDATORY_MISSING);
            if (state == 0) {
                free_record(context, record);
            }
            return;
        }
        late_status(context, record);
        if (state == 0) {
            // The network still holds a call that does not exist here, and RELEASE COMPLETE clears
            // it there. The U.S. types get no answer.
            if (reported != 0 && !us_switch(context)) {
                l3e_build_release_complete(context, record, nullptr, CAUSE_STATE_INCOMPATIBLE);
            }
            free_record(context, record);
        } else if (reported == 0) {
            // The network has already forgotten the call, so no RELEASE COMPLETE will come and
            // waiting for T308 is pointless. With any other state reported, T308 goes on running.
            stop(context, record, SLOT_T308);
            l3e_disconnect_channel(context, record);
            ind(context, record, L3_IND_ERROR, REASON_L3_FAILURE);
            new_state(context, record, 0);
        }
        return;
    }
    if (verdict_stops(context, record)) {
        return;
    }
    late_status(context, record);
    // The network has no such call any more, so it ends here without a message.
    if (reported == 0) {
        l3e_disconnect_channel(context, record);
        ind(context, record, L3_IND_ERROR, REASON_L3_FAILURE);
        new_state(context, record, 0);
    } else if (reported != state && reported != record->l3.previous_state) {
        send_release(context, record, CAUSE_STATE_INCOMPATIBLE);
    }
}

void management(ORVA100_Context* context, KS_buffer*, cst* record) {
    const u8 state = record->l3.call_state;
    if (state == 0) {
        l3e_x2_fnct(context, record);
    } else if (state == 6) {
        free_record(context, record);
    } else {
        l3e_zz_fnct(context, record);
    }
}

/* ---------------------------------------------------------------- timers */

/* The first expiry of T303 or T308 repeats the message once and runs the
   timer again; true when that is what happens. */
bool repeated_once(ORVA100_Context* context, cst* record, u8 slot) {
    // The flag serves both timers. They cannot disturb each other, since a call is in state 1 or
    // 19 but not both, and setup_request and send_release each set it afresh.
    if (!record->l3.retransmit) {
        return false;
    }
    record->l3.retransmit = 0;
    start(context, record, slot);
    return true;
}

/* A timer expiry acts only in the state the timer belongs to. */
bool timer_state(ORVA100_Context* context, const cst* record, u8 state) {
    // An expiry may already be queued when the call moves on, so a late one is logged and
    // otherwise ignored.
    if (record->l3.call_state == state) {
        return true;
    }
    l3e_unhandled(context, record);
    return false;
}

/* The called party did not answer. The call is cleared with cause 102
   like every other expiry; T305 runs as for any DISCONNECT of ours, so
   that a network that does not answer it still sees the call end (and the
   application hears of it then, with the failure as reason). */
void t301_expiry(ORVA100_Context* context, KS_buffer*, cst* record) {
    if (!timer_state(context, record, 4)) {
        return;
    }
    l3e_build_disconnect(context, record, nullptr, CAUSE_TIMER_EXPIRY);
    start(context, record, SLOT_T305);
    record->l3.clearing_reason = REASON_L3_FAILURE;
    new_state(context, record, 11);
}

void t303_expiry(ORVA100_Context* context, KS_buffer*, cst* record) {
    if (!timer_state(context, record, 1)) {
        return;
    }
    // Without a saved SETUP, when its copy could not be made, there is nothing to repeat and the
    // set-up fails at the first expiry. With one, it fails after two periods of 4000 ms, 8 seconds
    // in all.
    if (record->l3.saved_setup != nullptr && repeated_once(context, record, SLOT_T303)) {
        l3e_build_setup(context, record, record->l3.saved_setup);
        return;
    }
    l3e_clear_retry_buffer(context, record);
    // The set-up request is answered by a connect indication that carries a failure, the same form
    // T304 and T310 use.
    ind(context, record, L3_IND_CONNECT, REASON_L3_FAILURE);
    new_state(context, record, 0);
}

void t304_expiry(ORVA100_Context* context, KS_buffer*, cst* record) {
    if (timer_state(context, record, 2)) {
        clear_on_expiry(context, record, L3_IND_CONNECT);
    }
}

void t305_expiry(ORVA100_Context* context, KS_buffer*, cst* record) {
    if (timer_state(context, record, 11)) {
        // Uses the cause the PLCI layer left in the record for this clearing, since the DISCONNECT
        // that carried it was not answered.
        send_release(context, record, record->plci_part.clearing_cause);
    }
}

void t308_expiry(ORVA100_Context* context, KS_buffer*, cst* record) {
    if (!timer_state(context, record, 19)) {
        return;
    }
    if (repeated_once(context, record, SLOT_T308)) {
        // The repeated RELEASE names the timer expiry as its cause, whatever the first one
        // carried.
        l3e_build_release(context, record, CAUSE_TIMER_EXPIRY);
        return;
    }
    // After the second expiry the call ends without the network, 8 seconds after the first
    // RELEASE, so that the channel and the record's state are not held for good.
    l3e_disconnect_channel(context, record);
    ind(context, record, L3_IND_RELEASE_CONF, REASON_L3_FAILURE);
    new_state(context, record, 0);
}

void t310_expiry(ORVA100_Context* context, KS_buffer*, cst* record) {
    if (timer_state(context, record, 3)) {
        clear_on_expiry(context, record, L3_IND_CONNECT);
    }
}

void t313_expiry(ORVA100_Context* context, KS_buffer*, cst* record) {
    if (timer_state(context, record, 8)) {
        // This is the answering side, which waits for the confirmation of its CONNECT, so the
        // failure is reported under that code.
        clear_on_expiry(context, record, L3_IND_CONNECT_ACK);
    }
}

/* ---------------------------------------------------------------- requests */

KS_buffer* copy_of(ORVA100_Context* context, const KS_buffer* request) {
    // Requests are freed by the dispatcher as soon as the handler returns, so what must outlive it
    // is copied. Only the contents and the record are taken over. The copy belongs to the caller,
    // and null means that none could be made.
    KS_buffer* copy = allocate_buffer(context, POOL_D);
    if (copy == nullptr) {
        return nullptr;
    }
    /* Contents longer than any message could carry are not kept: a copy
       without them would go out as a message without its elements. */
    const u16 n = request->length;
    copy->length = 0;
    if (n > L3_MESSAGE_MAX || buffer_adjust(copy, n) == nullptr) {
        deallocate_buffer(context, copy);
        return nullptr;
    }
    std::memcpy(copy->data, request->data, n);
    copy->call = request->call;
    return copy;
}

void setup_request(ORVA100_Context* context, KS_buffer* request, cst* record) {
    // The request fails without touching the call that occupies the record.
    if (record->l3.call_state != 0) {
        ind(context, record, L3_IND_REJECT);
        return;
    }
    /* Elements that would make a SETUP longer than a message may be are
       refused at once: nothing goes out, and the call ends as one that
       could not be set up. */
    if (request->length + l3e_header_length(record, MT_SETUP) > L3_MESSAGE_MAX) {
        // With a header of 4 octets, contents of 256 still make a message of exactly 260, and 257
        // are refused. The indication goes out before the state is reset.
        ind(context, record, L3_IND_ERROR, REASON_L3_FAILURE);
        new_state(context, record, 0);
        return;
    }
    deallocate_buffer(context, record->l3.saved_setup);
    // A null copy is accepted here: the SETUP still goes out from the request itself, and
    // t303_expiry then skips the repetition.
    record->l3.saved_setup = copy_of(context, request);
    l3e_build_setup(context, record, request);
    // Grants T303 its one repetition.
    record->l3.retransmit = 1;
    start(context, record, SLOT_T303);
    new_state(context, record, 1);
}

void setup_response(ORVA100_Context* context, KS_buffer* request, cst* record) {
    const u8 state = record->l3.call_state;
    // Answering is possible straight from the offer or after ALERTING. T313 then limits the wait
    // for CONNECT ACKNOWLEDGE.
    if (state != 6 && state != 7) {
        l3e_unhandled(context, record);
        return;
    }
    l3e_build_connect(context, record, request);
    start(context, record, SLOT_T313);
    new_state(context, record, 8);
}

void alerting_request(ORVA100_Context* context, KS_buffer*, cst* record) {
    if (record->l3.call_state != 6) {
        l3e_unhandled(context, record);
        return;
    }
    l3e_build_alerting(context, record);
    new_state(context, record, 7);
}

void release_own(ORVA100_Context* context, cst* record) {
    l3e_disconnect_channel(context, record);
    // Cause 0 leaves the element out: the network began this clearing with its own DISCONNECT.
    send_release(context, record, 0);
}

void release_request(ORVA100_Context* context, KS_buffer*, cst* record) {
    if (record->l3.call_state != 12) {
        l3e_unhandled(context, record);
        return;
    }
    release_own(context, record);
}

/* An offered call refused: RELEASE COMPLETE, except with cause 88 for a
   call offered by broadcast (the terminal stays silent on the bus, where
   another may take it); a SETUP on this terminal's own data link has no
   other taker and is always answered. The channel goes back and the
   indication follows in every case. */
void refuse_offered(ORVA100_Context* context, KS_buffer* request, cst* record) {
    // Given back first, while the record still describes the call; the remaining steps do not need
    // the channel.
    l3e_disconnect_channel(context, record);
    if (record->plci_part.clearing_cause != CAUSE_INCOMPATIBLE_DESTINATION ||
        record->l3.offered_on_link) {
        l3e_build_release_complete(context, record, request, record->plci_part.clearing_cause);
    }
    ind(context, record, L3_IND_REJECT);
    new_state(context, record, 0);
}

void clearing_request(ORVA100_Context* context, KS_buffer* request, cst* record) {
    const u8 state = record->l3.call_state;
    switch (state) {
    case 0:
        ind(context, record, L3_IND_ERROR, REASON_L3_FAILURE);
        return;
    case 6:
        refuse_offered(context, request, record);
        return;
    // The network has already sent DISCONNECT, so the next step is RELEASE and not a DISCONNECT of
    // our own.
    case 12:
        release_own(context, record);
        return;
    case 7:
        // The caller has not been answered, so the channel carries nothing and goes back at once.
        // In the other states it stays with the call until the network answers.
        l3e_disconnect_channel(context, record);
        break;
    case 1:
    case 2:
    case 3:
    case 4:
    case 8:
        stop_state_timer(context, record);
        break;
    case 10:
        stop(context, record, SLOT_5);
        break;
    // States 11 and 19 end up here: the call is already being cleared and a second request adds
    // nothing.
    default:
        l3e_unhandled(context, record);
        return;
    }
    // The same clearing cause is used again by t305_expiry, so it has to stay in the record until
    // the call is gone.
    l3e_build_disconnect(context, record, request, record->plci_part.clearing_cause);
    start(context, record, SLOT_T305);
    new_state(context, record, 11);
}

void reject_request(ORVA100_Context* context, KS_buffer* request, cst* record) {
    if (record->l3.call_state != 6) {
        l3e_unhandled(context, record);
        return;
    }
    refuse_offered(context, request, record);
}

void information_request(ORVA100_Context* context, KS_buffer* request, cst* record) {
    switch (record->l3.call_state) {
    case 0:
    case 1:
        // The network has not asked for more digits yet. The copy waits in the queue until
        // setup_ack sends it, or until CALL PROCEEDING or the end of the call drops it. If no copy
        // can be made, the information is lost.
        if (KS_buffer* copy = copy_of(context, request)) {
            enqueue(&record->pending_queue, copy, 1);
        }
        return;
    case 2:
        // Each piece of information gives the network a full new period in which to react.
        start(context, record, SLOT_T304);
        l3e_build_info(context, record, request);
        return;
    case 6:
    case 19:
        l3e_unhandled(context, record);
        return;
    default:
        l3e_build_info(context, record, request);
        return;
    }
}

// Handlers may read the buffer but must not free or keep it. They may free the record.
typedef void (*CallHandler)(ORVA100_Context*, KS_buffer*, cst*);

/* Handlers by pending event 1..41; null: nothing to do. */
const CallHandler l3e_l3crn_state_event_table[42] = {
    nullptr,          alerting,        call_proceeding,  progress,         setup,
    connect,          setup_ack,       connect_ack,      hold_ack,         hold_reject,
    retrieve_ack,     retrieve_reject, disconnect,       nullptr,          release,
    release_complete, segment,         facility,         register_message, notify,
    status_enquiry,   information,     status,           management,       t301_expiry,
    t303_expiry,      t304_expiry,     t305_expiry,      t308_expiry,      nullptr,
    t310_expiry,      t313_expiry,     nullptr,          setup_request,    setup_response,
    alerting_request, release_request, clearing_request, reject_request,   information_request,
    nullptr,          nullptr,
};

} // namespace

void l3e_l3crn_state_event(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    if (record != nullptr) {
        const u8 event = record->l3.pending_event;
        // The range is checked because the event is a plain octet, and it may exceed the table's
        // 42 entries.
        if (event < std::size(l3e_l3crn_state_event_table) &&
            l3e_l3crn_state_event_table[event] != nullptr) {
            l3e_l3crn_state_event_table[event](context, buffer, record);
        } else {
            l3e_unhandled(context, record);
        }
    }
    // The one place where the buffer is freed, with or without a record. Nothing here reads the
    // record after the handler, as it may have been freed by then.
    deallocate_buffer(context, buffer);
}

void l3e_set_timer(ORVA100_Context* context, cst* record, u8 slot, u32 ms, u16 event) {
    // A duration of 0 means that the switch type does without this timer.
    if (ms == 0 || slot >= L3_TIMER_SLOTS) {
        return;
    }
    /* A restart replaces the running timer instead of leaving it armed. */
    l3e_stop_timer(context, &record->l3.timers[slot]);
    KS_buffer* timer = allocate_timer(context);
    if (timer == nullptr) {
        return;
    }
    timer->call = record;
    timer->address = record->l3.dl_address;
    record->l3.timers[slot] = set_timer(context, timer, ms, L3_routine, event);
    // On failure the slot is left null, so a later stop finds nothing to do, and the timer buffer
    // is freed here.
    if (record->l3.timers[slot] == nullptr) {
        deallocate_buffer(context, timer);
    }
}

void l3e_stop_timer(ORVA100_Context* context, KS_buffer** slot) {
    // Stopping an empty slot is harmless, so handlers need not know whether the timer ran.
    // Emptying it keeps a second stop from reaching the same buffer.
    if (*slot != nullptr) {
        stop_timer(context, *slot);
        *slot = nullptr;
    }
}

void l3e_stop_all_timer(ORVA100_Context* context, cst* record) {
    for (KS_buffer*& slot : record->l3.timers) {
        l3e_stop_timer(context, &slot);
    }
    // The SETUP goes with the timers because T303 is the only thing that would send it again.
    deallocate_buffer(context, record->l3.saved_setup);
    record->l3.saved_setup = nullptr;
}

void l3e_clear_retry_buffer(ORVA100_Context* context, cst* record) {
    // Timer and SETUP are given up together: an expiry without the one, or a copy without the
    // other, would serve no purpose.
    stop(context, record, SLOT_T303);
    deallocate_buffer(context, record->l3.saved_setup);
    record->l3.saved_setup = nullptr;
}

void l3e_free_pending_info(ORVA100_Context* context, cst* record) {
    while (KS_buffer* held = dequeue(&record->pending_queue, 1)) {
        deallocate_buffer(context, held);
    }
}

void l3e_change_l3_state(ORVA100_Context* context, cst* record, u8 state) {
    const u8 was = record->l3.call_state;
    if (was != state) {
        trace_call(context, record, l3e_call_state_name(was), l3e_call_state_name(state), true);
    }
    // Kept for status, which accepts a report of the state just left.
    record->l3.previous_state = was;
    record->l3.call_state = state;
    // Covers each way out of state 1, including handlers that have already cleared the buffer; a
    // second clearing does nothing more.
    if (was == 1 && state != 1) {
        l3e_clear_retry_buffer(context, record);
    }
    if (state == 0) {
        l3e_stop_all_timer(context, record);
        l3e_free_pending_info(context, record);
        record->l3.clearing_reason = REASON_NONE;
        record->l3.clearing_cause_kept = 0;
        // From here on the record no longer knows its call reference, so any message for the call
        // has to be built before state 0 is entered.
        record->l3.call_reference = 0;
    }
}

void l3e_process_chan_select_error(ORVA100_Context* context, cst* record) {
    // Sent first, while the record still has its reference. The record itself is not freed here;
    // setup does that on its own for a call that was just offered.
    l3e_build_release_complete(context, record, nullptr, CAUSE_NO_CHANNEL);
    ind(context, record, L3_IND_RELEASE);
    new_state(context, record, 0);
}

u16 l3e_check_if_connect_Bchannel(ORVA100_Context* context, cst* record) {
    const u8 channel = record->l3.b_channel;
    // A call without a real channel, or with one already switched through, has nothing to connect.
    if ((channel != 1 && channel != 2) || context->chan_tab[channel].state == CHAN_SWITCHED) {
        return 0;
    }
    if (context->switch_index == SWITCH_JAPAN) {
        // On this switch type the kind of call does not matter: the channel is opened early only
        // when the network announces in-band information.
        return in_band_progress(record) ? 1 : 0;
    }
    return is_pots_call(context, record);
}

// The message is logged and answered but not acted on, and the call keeps its state.
void l3e_zz_fnct(ORVA100_Context* context, cst* record) {
    l3e_unhandled(context, record);
    if (!us_switch(context)) {
        l3e_build_status(context, record, CAUSE_WRONG_STATE);
    }
}

// Answers a message for a call that does not exist here and frees the record that was used for it,
// so the caller must return at once.
void l3e_x2_fnct(ORVA100_Context* context, cst* record) {
    l3e_build_release_complete(context, record, nullptr, CAUSE_STATE_INCOMPATIBLE);
    deallocate_cst(context, record);
}

} // namespace isdnorva
