/* TEI management, user side: fixed TEIs from the configuration, automatic
   TEIs through the identity request procedure, the identity check and
   remove procedures of the network and the identity verify procedure when
   LAPD reports errors that point to a duplicate TEI.

   A slot serves one tei_config entry; it keeps the entry's index (plus
   one, 0 for none) in its first spare byte, so that the automatic entry
   for which a TEI was requested is the one that receives it, whatever
   slot it got. */
#include "lapd.h"

#include "orvalog.h"

#include <cstdio>
#include <cstring>

namespace isdnorva {

namespace {

// Constants of the sequence in l2m_get_reference_nbr, taken modulo 65536: from 0 it goes to 13849,
// then to 48742. The increment is odd and the multiplier less 1 is a multiple of 4, which is what
// lets it pass through all 65536 values before one repeats; a change must keep both properties.
enum : u16 { RI_STEP_MULTIPLIER = 25173, RI_STEP_INCREMENT = 13849 };

l2m_slot& slot_at(ORVA100_Context* context, int index) {
    return context->l2m_slot[index];
}

/* The one place a slot's state changes; the driver log hears of it. */
void new_slot_state(ORVA100_Context* context, l2m_slot& slot, u8 state) {
    const u8 was = slot.slot_state;
    // Setting the state a slot already has is not logged.
    if (was == state) {
        return;
    }
    slot.slot_state = state;
    if (Log_StateTraced(context->card)) {
        char machine[16];
        // The slot number is the distance from the start of the array, so slot must be an element
        // of context->l2m_slot and not a copy.
        std::snprintf(machine, sizeof machine, "TEI slot %d",
                      static_cast<int>(&slot - context->l2m_slot));
        Log_StateChange(context->card, machine, l2m_slot_state_name(was),
                        l2m_slot_state_name(state));
    }
}

// PH-DEACTIVATE-IND is named here although L2m_routine has no case for it: it arrives in the
// default branch and is logged under this name.
const char* event_name(u16 event) {
    switch (event) {
    case L2M_TEI_REQUEST:
        return "TEI request";
    case L2M_MDL_ERROR_IND:
        return "MDL-ERROR-IND";
    case L2M_UI_FRAME:
        return "management frame";
    case L2M_PH_ACTIVATE:
        return "PH-ACTIVATE-IND";
    case L2M_PH_DEACTIVATE:
        return "PH-DEACTIVATE-IND";
    case L2M_T202_EXPIRY:
        return "T202 expiry";
    default:
        return nullptr;
    }
}

void unhandled(ORVA100_Context* context, const char* event) {
    Log_Unhandled(context->card, "TEI management", "any state", event);
}

// Undoes set_entry: a stored 3 gives tei_config[2], while the 0 of a cleared slot gives index -1
// and so nullptr. The byte is lost in free_slot, so callers fetch the entry before they free the
// slot.
tei_config* entry_of(ORVA100_Context* context, const l2m_slot& slot) {
    const int index = slot.spare[0] - 1;
    return index >= 0 && index < TEI_CONFIGS ? &context->tei_config[index] : nullptr;
}

// The entry must point into context->tei_config, since its index comes from the pointer
// difference; the first entry is stored as 1.
void set_entry(ORVA100_Context* context, l2m_slot& slot, const tei_config* entry) {
    slot.spare[0] = static_cast<u8>(entry - context->tei_config + 1);
}

/* The SAPI of a configured service; 0xFF for none. */
u8 sapi_of(const tei_config* entry) {
    // Both SAPI 0 services give the same SAPI, so two entries with one TEI can ask for the same
    // link; l2m_add_slot_sapi filters out the second.
    switch (entry->service) {
    case TEI_SERVICE_SAPI0_FIRST:
    case TEI_SERVICE_SAPI0_SECOND:
        return SAPI_CALL_CONTROL;
    case TEI_SERVICE_SAPI16:
        return SAPI_PACKET;
    default:
        return 0xFF;
    }
}

// The slot forgets the timer before it is stopped. Should its expiry already be queued,
// l2m_tei_timeout finds no slot that owns the buffer and just frees it.
void stop_t202(ORVA100_Context* context, l2m_slot& slot) {
    KS_buffer* timer = slot.t202_timer;
    slot.t202_timer = nullptr;
    stop_timer(context, timer);
}

/* T202 for the slot; the timer carries the Ri and the TEI. One T202 runs
   per slot: a running one is stopped first. */
void start_t202(ORVA100_Context* context, l2m_slot& slot, u16 ri, u8 tei) {
    stop_t202(context, slot);
    KS_buffer* timer = allocate_timer(context);
    if (timer == nullptr) {
        return;
    }
    // An Ri of 0x1234 with the group TEI is laid out as 00 12 34 7F. l2m_tei_timeout does not read
    // these bytes; it finds the slot by the buffer pointer.
    u8* data = buffer_adjust(timer, 4);
    data[0] = 0;
    data[1] = static_cast<u8>(ri >> 8);
    data[2] = static_cast<u8>(ri);
    data[3] = tei;
    slot.t202_timer = set_timer(context, timer, T202_MS, L2m_routine, L2M_T202_EXPIRY);
    // The timer was not started, so the buffer still belongs to this function and is given back.
    if (slot.t202_timer == nullptr) {
        deallocate_buffer(context, timer);
    }
}

// The order matters: the timer is stopped while its pointer is still there, and the state changes
// before the memset so that the log sees the old one. The memset also clears the entry byte and
// relies on SLOT_FREE being 0. TEI_FREE is set last because the zero left by the memset is a valid
// TEI.
void free_slot(ORVA100_Context* context, l2m_slot& slot) {
    stop_t202(context, slot);
    new_slot_state(context, slot, SLOT_FREE);
    std::memset(&slot, 0, sizeof slot);
    slot.slot_tei = TEI_FREE;
}

// One message per SAPI, because a LAPD link is addressed by SAPI and TEI together. The bound of 3
// is the limit l2m_add_slot_sapi keeps for the list.
void send_for_each_sapi(ORVA100_Context* context, const l2m_slot& slot, u16 event, u8 tei) {
    for (int i = 0; i < slot.sapi_count && i < 3; ++i) {
        l2m_send_to_l2(context, event, tei, slot.sapi_list[i]);
    }
}

int first_free_slot(ORVA100_Context* context) {
    return l2m_find_slot_state(context, SLOT_FREE);
}

} // namespace

// The names come from the L2M_SLOT_STATES list, so a state added there gets its text here; a value
// outside the list gives nullptr.
const char* l2m_slot_state_name(u8 state) {
    switch (state) {
#define L2M_NAME(name, value, text)                                                                \
    case name:                                                                                     \
        return text;
        L2M_SLOT_STATES(L2M_NAME)
#undef L2M_NAME
    default:
        return nullptr;
    }
}

/* ---------------------------------------------------------------- helpers */

int l2m_find_slot_tei(ORVA100_Context* context, u8 tei) {
    // Free slots are skipped whatever TEI they hold. A requesting slot holds TEI_GROUP, so a
    // search for the group TEI finds the first such slot.
    for (int i = 0; i < L2M_SLOTS; ++i) {
        if (slot_at(context, i).slot_state != SLOT_FREE && slot_at(context, i).slot_tei == tei) {
            return i;
        }
    }
    return -1;
}

int l2m_find_slot_state(ORVA100_Context* context, u8 state) {
    for (int i = 0; i < L2M_SLOTS; ++i) {
        if (slot_at(context, i).slot_state == state) {
            return i;
        }
    }
    return -1;
}

// The state is compared as well as the Ri, because a slot keeps its Ri after the assignment. A
// repeated identity assigned message therefore finds no requesting slot.
int l2m_find_slot_state_r(ORVA100_Context* context, u8 state, u16 ri) {
    for (int i = 0; i < L2M_SLOTS; ++i) {
        if (slot_at(context, i).slot_state == state && slot_at(context, i).ri == ri) {
            return i;
        }
    }
    return -1;
}

// Returns 1 only when the SAPI was added. A SAPI already listed and a full list both give 0, which
// tells tei_fixed to send no MDL-ASSIGN.
int l2m_add_slot_sapi(ORVA100_Context* context, int slot_index, u8 sapi) {
    l2m_slot& slot = slot_at(context, slot_index);
    for (int i = 0; i < slot.sapi_count && i < 3; ++i) {
        if (slot.sapi_list[i] == sapi) {
            return 0;
        }
    }
    if (slot.sapi_count >= 3) {
        return 0;
    }
    slot.sapi_list[slot.sapi_count++] = sapi;
    return 1;
}

int l2m_check_TEI_multiassign(ORVA100_Context* context, u8 tei) {
    return l2m_find_slot_tei(context, tei) >= 0 ? 1 : 0;
}

// Works on the slot in context->l2m_slot_index, which the caller must set first. Only an automatic
// entry in state 1 (requested) moves to state 3 (assigned); the entry states used in this module
// are 0, 1 and 3, with 0 meaning that a TEI is still to be obtained.
void l2m_active_svc(ORVA100_Context* context, u8 tei) {
    if (context->l2m_slot_index < 0 || context->l2m_slot_index >= L2M_SLOTS) {
        return;
    }
    tei_config* entry = entry_of(context, slot_at(context, context->l2m_slot_index));
    if (entry != nullptr && entry->kind == TEI_AUTOMATIC && entry->state == 1) {
        entry->tei = tei;
        entry->state = 3;
    }
}

// Goes through the whole configuration and not just the slot's own entry, since several entries
// can share a TEI. A fixed entry keeps its TEI for the next assignment; an automatic one forgets
// it.
void l2m_remove_svc(ORVA100_Context* context, u8 tei) {
    for (tei_config& entry : context->tei_config) {
        if (entry.service != TEI_SERVICE_NONE && entry.tei == tei) {
            entry.state = 0;
            if (entry.kind == TEI_AUTOMATIC) {
                entry.tei = TEI_AUTO;
            }
        }
    }
}

u16 l2m_get_reference_nbr(ORVA100_Context* context) {
    /* The driver's random source, mixed with the adapter's own sequence,
       which steps through every 16-bit value: the system clock does not
       move while the worker thread runs, yet every draw within one pass
       differs from the one before. 0 and the Ri of a slot are drawn again. */
    u16& sequence = context->l2m_ri_sequence;
    // Drawn once per call: XOR with a constant keeps different sequence values different. With a
    // sequence of 0 and a time of 5, the first Ri is 13849 ^ 5 = 13852.
    const u16 time = random_nbr();
    u16 ri = 0;
    // The loop allows L2M_SLOTS + 2 draws. At most L2M_SLOTS + 1 values are barred, namely 0 and
    // one Ri per slot, and the draws all differ, so one of them is free before the loop runs out.
    for (int tries = 0; tries <= L2M_SLOTS + 1; ++tries) {
        sequence = static_cast<u16>(sequence * RI_STEP_MULTIPLIER + RI_STEP_INCREMENT);
        ri = static_cast<u16>(sequence ^ time);
        bool taken = ri == 0;
        for (const l2m_slot& slot : context->l2m_slot) {
            taken = taken || slot.ri == ri;
        }
        if (!taken) {
            break;
        }
    }
    return ri;
}

// Sent as a UI frame on the management SAPI to the group TEI. Without a buffer the message is
// dropped silently; for a request or a verify, a running T202 leads to the next try.
void l2m_send_to_peer(ORVA100_Context* context, u16 ri, u8 type, u8 tei) {
    KS_buffer* buffer = allocate_buffer(context, POOL_D);
    if (buffer == nullptr) {
        return;
    }
    u8* data = buffer_adjust(buffer, 5);
    data[0] = TEI_MANAGEMENT_ENTITY;
    data[1] = static_cast<u8>(ri >> 8);
    data[2] = static_cast<u8>(ri);
    data[3] = type;
    // The TEI fills the upper seven bits and the low bit marks the last octet: 64 becomes 0x81,
    // and 127 becomes 0xFF.
    data[4] = static_cast<u8>(tei << 1 | 1);
    buffer->task_origin = ORIGIN_TEI;
    buffer->address = KS_address{SAPI_MANAGEMENT, TEI_GROUP, 0, 0};
    buffer->task_event = MDL_UNIT_DATA_REQ;
    PutTask(L2_routine, buffer);
}

// The message has no data: event, TEI and SAPI say it all.
void l2m_send_to_l2(ORVA100_Context* context, u16 event, u8 tei, u8 sapi) {
    KS_buffer* buffer = allocate_buffer(context, POOL_D);
    if (buffer == nullptr) {
        return;
    }
    buffer->task_origin = ORIGIN_TEI;
    buffer->address = KS_address{sapi, tei, 0, 0};
    buffer->task_event = event;
    PutTask(L2_routine, buffer);
}

/* ---------------------------------------------------------------- assignment */

/* TRUE when an MDL-ASSIGN went to LAPD. */
static bool tei_fixed(ORVA100_Context* context, tei_config* entry) {
    const u8 sapi = sapi_of(entry);
    if (sapi == 0xFF) {
        return false;
    }
    // Entries with the same TEI share one slot. If the first brings SAPI 0 and the second SAPI 16,
    // the second only extends the slot's list and gets its own MDL-ASSIGN.
    const int held = l2m_find_slot_tei(context, entry->tei);
    if (held >= 0) {
        entry->state = 3;
        if (l2m_add_slot_sapi(context, held, sapi) == 0) {
            return false;
        }
        l2m_send_to_l2(context, MDL_ASSIGN_REQ, entry->tei, sapi);
        return true;
    }
    const int index = first_free_slot(context);
    // The entry stays in state 0, so a later l2m_tei_fixed_init tries it again.
    if (index < 0) {
        return false;
    }
    l2m_slot& slot = slot_at(context, index);
    slot.slot_tei = entry->tei;
    slot.sapi_count = 1;
    slot.sapi_list[0] = sapi;
    new_slot_state(context, slot, SLOT_ASSIGNED);
    // Only the entry that opened the slot is recorded; entries that join it later are found by
    // their TEI.
    set_entry(context, slot, entry);
    entry->state = 3;
    l2m_send_to_l2(context, MDL_ASSIGN_REQ, entry->tei, sapi);
    return true;
}

void l2m_tei_fixed(ORVA100_Context* context, tei_config* entry) {
    tei_fixed(context, entry);
}

// Can be called repeatedly: entries already assigned are in state 3 and are passed over.
void l2m_tei_fixed_init(ORVA100_Context* context) {
    for (tei_config& entry : context->tei_config) {
        if (entry.service != TEI_SERVICE_NONE && entry.kind == TEI_FIXED && entry.state == 0 &&
            entry.tei != TEI_FREE) {
            tei_fixed(context, &entry);
        }
    }
}

// Stops at the first entry that led to an MDL-ASSIGN, so a call sends one at most. An entry whose
// SAPI the slot already has is set to state 3 and the search goes on.
BOOLEAN l2m_fixed_tei_again(ORVA100_Context* context, u8 tei) {
    for (tei_config& entry : context->tei_config) {
        if (entry.service != TEI_SERVICE_NONE && entry.kind == TEI_FIXED && entry.state == 0 &&
            entry.tei == tei && tei_fixed(context, &entry)) {
            return TRUE;
        }
    }
    return FALSE;
}

void l2m_tei_auto_init(ORVA100_Context* context) {
    for (tei_config& entry : context->tei_config) {
        if (entry.service != TEI_SERVICE_NONE && entry.kind == TEI_AUTOMATIC && entry.state == 0) {
            l2m_tei_auto(context, &entry);
        }
    }
}

void l2m_tei_auto(ORVA100_Context* context, tei_config* entry) {
    const u8 sapi = sapi_of(entry);
    if (sapi == 0xFF || l2m_find_slot_tei(context, entry->tei) >= 0) {
        return;
    }
    const int index = first_free_slot(context);
    // The entry stays in state 0 and waits for the next l2m_tei_auto_init.
    if (index < 0) {
        return;
    }
    // State 1 keeps l2m_tei_auto_init from requesting twice for this entry, and l2m_active_svc
    // requires it when the TEI arrives.
    entry->state = 1;
    l2m_slot& slot = slot_at(context, index);
    // No TEI is known yet; l2m_tei_assign replaces the group TEI with the one received.
    slot.slot_tei = TEI_GROUP;
    slot.sapi_count = 1;
    slot.sapi_list[0] = sapi;
    slot.retries = 0;
    new_slot_state(context, slot, SLOT_REQUESTING);
    set_entry(context, slot, entry);
    // l2m_send_tei_id_req takes its slot from this index, not from a parameter.
    context->l2m_slot_index = static_cast<std::int16_t>(index);
    l2m_send_tei_id_req(context);
}

void l2m_send_tei_id_req(ORVA100_Context* context) {
    const int index = context->l2m_slot_index;
    if (index < 0 || index >= L2M_SLOTS) {
        return;
    }
    l2m_slot& slot = slot_at(context, index);
    slot.ri = 0; /* the slot's own old Ri may be drawn again */
    const u16 ri = l2m_get_reference_nbr(context);
    l2m_send_to_peer(context, ri, TEI_ID_REQUEST, TEI_GROUP);
    // Each try has a new Ri, and only the latest is kept, so an answer to an earlier try no longer
    // matches the slot.
    slot.ri = ri;
    // Counts requests sent, the first included. With an N202 of 3, the third expiry finds 3 here
    // and l2m_tei_timeout gives up.
    ++slot.retries;
    start_t202(context, slot, ri, TEI_GROUP);
}

void l2m_tei_assign(ORVA100_Context* context, u16 ri, u8 tei) {
    /* Below 64 the TEIs are fixed ones, and 127 is the group TEI: neither
       can be assigned. */
    if (tei < TEI_FIRST_AUTOMATIC || tei == TEI_GROUP) {
        return;
    }
    const int index = l2m_find_slot_state_r(context, SLOT_REQUESTING, ri);
    if (index < 0) {
        // The assignment is not for this side, yet it names a TEI held here: a sign of a
        // duplicate, so the verify procedure starts. Letter 0 marks a call from within TEI
        // management.
        if (l2m_check_TEI_multiassign(context, tei)) {
            l2m_process_mdl_error(context, 0, tei);
        }
        return;
    }
    l2m_slot& slot = slot_at(context, index);
    // T202 has to end with the request, or its expiry would meet an assigned slot and be logged as
    // unhandled.
    stop_t202(context, slot);
    send_for_each_sapi(context, slot, MDL_ASSIGN_REQ, tei);
    // l2m_active_svc finds the configuration entry through this index.
    context->l2m_slot_index = static_cast<std::int16_t>(index);
    l2m_active_svc(context, tei);
    slot.slot_tei = tei;
    new_slot_state(context, slot, SLOT_ASSIGNED);
}

// The expired timer buffer is itself the message. This function frees it on both paths, which is
// why L2m_routine returns at once after the call.
void l2m_tei_timeout(ORVA100_Context* context, KS_buffer* timer) {
    int index = -1;
    for (int i = 0; i < L2M_SLOTS; ++i) {
        if (slot_at(context, i).t202_timer == timer) {
            index = i;
        }
    }
    if (index < 0) {
        /* Stale: the procedure it belonged to has ended. */
        deallocate_buffer(context, timer);
        return;
    }
    l2m_slot& slot = slot_at(context, index);
    timer_expired_for(context, &slot.t202_timer, timer);
    deallocate_buffer(context, timer);
    // The network has not answered the verify: the same function either sends it again or, at the
    // limit, removes the TEI.
    if (slot.slot_state == SLOT_VERIFYING) {
        l2m_process_mdl_error(context, 0, slot.slot_tei);
        return;
    }
    if (slot.slot_state != SLOT_REQUESTING) {
        Log_Unhandled(context->card, "TEI management", l2m_slot_state_name(slot.slot_state),
                      "T202 expiry");
        return;
    }
    if (slot.retries < N202) {
        context->l2m_slot_index = static_cast<std::int16_t>(index);
        l2m_send_tei_id_req(context);
        return;
    }
    // The request has failed for good. LAPD is told for each waiting SAPI, with the group TEI
    // because none was assigned.
    send_for_each_sapi(context, slot, MDL_ERROR_RESP, TEI_GROUP);
    // Must come before free_slot, which clears the link to the entry. State 0 makes the entry
    // eligible for a new request.
    if (tei_config* entry = entry_of(context, slot)) {
        entry->state = 0;
    }
    free_slot(context, slot);
    // The slot is free by now, so the new round of requests can use it again.
    if (l2_us_switch(context)) {
        l2m_tei_auto_init(context);
    }
}

/* ---------------------------------------------------------------- check, verify, remove */

void l2m_process_mdl_error(ORVA100_Context* context, u8 letter, u8 tei) {
    // Only these letters point to a duplicate TEI; 0 comes from this module's own calls. Other
    // errors leave the slot as it is.
    if (letter != 0 && letter != MDL_C_UA_F1 && letter != MDL_D_UA_F0 &&
        letter != MDL_G_SABME_RETRIES && letter != MDL_H_DISC_RETRIES) {
        return;
    }
    const int index = l2m_find_slot_tei(context, tei);
    if (index < 0) {
        return;
    }
    l2m_slot& slot = slot_at(context, index);
    if (slot.slot_state == SLOT_REQUESTING) {
        stop_t202(context, slot);
    }
    // Counting starts afresh only on entry to the verify procedure, as retries may still hold the
    // count of the identity requests. Further errors during the procedure use up the same tries.
    if (slot.slot_state != SLOT_VERIFYING) {
        new_slot_state(context, slot, SLOT_VERIFYING);
        slot.retries = 0;
        slot.ri = 0;
    }
    // With a VERIFY_LIMIT of 2, the error sends the first verify, the first expiry the second, and
    // the second expiry removes the TEI.
    if (slot.retries >= VERIFY_LIMIT) {
        l2m_tei_verify_remove(context, tei);
        // The removal put automatic entries back to state 0, so they can ask for a new TEI here.
        // Fixed entries are not assigned again at this point, unlike in l2m_tei_remove.
        if (l2_us_switch(context)) {
            l2m_tei_auto_init(context);
        }
        return;
    }
    start_t202(context, slot, 0, tei);
    ++slot.retries;
    l2m_send_to_peer(context, 0, TEI_ID_VERIFY, tei);
}

// The group TEI asks about every TEI, and each matching slot answers separately with its own Ri.
// Requesting slots stay silent, having no TEI to report. The Ri is not stored, since no reply to
// the response is awaited.
void l2m_tei_id_check(ORVA100_Context* context, u8 ai) {
    for (l2m_slot& slot : context->l2m_slot) {
        if ((slot.slot_state != SLOT_ASSIGNED && slot.slot_state != SLOT_VERIFYING) ||
            (ai != TEI_GROUP && slot.slot_tei != ai)) {
            continue;
        }
        l2m_send_to_peer(context, l2m_get_reference_nbr(context), TEI_ID_CHECK_RESPONSE,
                         slot.slot_tei);
        if (slot.slot_state == SLOT_VERIFYING) {
            /* The check ends the verify procedure, and its T202 with it. */
            stop_t202(context, slot);
            new_slot_state(context, slot, SLOT_ASSIGNED);
        }
    }
}

void l2m_tei_remove(ORVA100_Context* context, u8 ai) {
    for (l2m_slot& slot : context->l2m_slot) {
        if ((slot.slot_state != SLOT_ASSIGNED && slot.slot_state != SLOT_VERIFYING) ||
            (ai != TEI_GROUP && slot.slot_tei != ai)) {
            continue;
        }
        // The TEI and the entry are fetched first because free_slot wipes both from the slot.
        const u8 tei = slot.slot_tei;
        tei_config* entry = entry_of(context, slot);
        send_for_each_sapi(context, slot, MDL_REMOVE_REQ, tei);
        // Puts the entries back to state 0, without which the init calls below would pass them
        // over.
        l2m_remove_svc(context, tei);
        free_slot(context, slot);
        if (entry == nullptr) {
            continue;
        }
        if (entry->kind == TEI_FIXED) {
            l2m_tei_fixed_init(context);
        } else if (entry->kind == TEI_AUTOMATIC) {
            // The new request may land in a slot this loop has yet to reach; it is in the
            // requesting state there and is skipped.
            l2m_tei_auto_init(context);
        }
    }
}

// Clears everything locally: unlike l2m_tei_remove it sends LAPD no MDL-REMOVE and starts no new
// assignment. Fixed entries keep their TEI, and state 0 leaves all configured entries ready for
// the init functions.
void l2m_rel_all(ORVA100_Context* context) {
    for (l2m_slot& slot : context->l2m_slot) {
        if (slot.slot_state != SLOT_FREE) {
            free_slot(context, slot);
        }
    }
    for (tei_config& entry : context->tei_config) {
        if (entry.service != TEI_SERVICE_NONE) {
            entry.state = 0;
            if (entry.kind == TEI_AUTOMATIC) {
                entry.tei = TEI_AUTO;
            }
        }
    }
}

// Touches only slots in the verify procedure; the group TEI selects all of those. A new request is
// left to the caller.
void l2m_tei_verify_remove(ORVA100_Context* context, u8 tei) {
    for (l2m_slot& slot : context->l2m_slot) {
        if (slot.slot_state != SLOT_VERIFYING || (tei != TEI_GROUP && slot.slot_tei != tei)) {
            continue;
        }
        // The slot's own TEI is used from here on, as the parameter may be the group TEI.
        const u8 held = slot.slot_tei;
        send_for_each_sapi(context, slot, MDL_REMOVE_REQ, held);
        l2m_remove_svc(context, held);
        free_slot(context, slot);
    }
}

/* ---------------------------------------------------------------- task routine */

BOOLEAN l2m_management_message(ORVA100_Context* context, const u8* message, u16 length) {
    // The header is the entity octet, two octets of Ri and the type; at least one Ai octet must
    // follow. FALSE means that this is no management message, while TRUE is also returned for
    // types that are only logged.
    enum : u16 { HEADER = 4, SHORTEST = HEADER + 1 };
    if (length < SHORTEST || message[0] != TEI_MANAGEMENT_ENTITY) {
        return FALSE;
    }
    const u16 ri = static_cast<u16>(message[1] << 8 | message[2]);
    const u8 type = message[3];
    const u8 ai = static_cast<u8>(message[4] >> 1);
    switch (type) {
    case TEI_ID_ASSIGNED:
        l2m_tei_assign(context, ri, ai);
        break;
    case TEI_ID_CHECK_REQUEST:
        // A check request can list several TEIs. The octets 0x80 0x83 ask for 64 and 65: the low
        // bit is clear in the first and set in the second, which ends the list. The length bounds
        // a list without an end mark.
        for (u16 at = HEADER; at < length; ++at) {
            l2m_tei_id_check(context, static_cast<u8>(message[at] >> 1));
            if ((message[at] & 1) != 0) {
                break;
            }
        }
        break;
    case TEI_ID_REMOVE:
        l2m_tei_remove(context, ai);
        break;
    default:
        /* Identity denied and the user side's own messages: the procedure
           in hand waits for its timer. */
        unhandled(context, type == TEI_ID_DENIED ? "identity denied" : "management message");
        break;
    }
    return TRUE;
}

// Owns the buffer it is given and frees it at the end; handlers must not keep pointers into it.
// T202 expiry is the exception, as its handler frees the buffer.
void L2m_routine(ORVA100_Context* context, KS_buffer* buffer) {
    switch (buffer->task_event) {
    case L2M_TEI_REQUEST:
        l2m_tei_auto_init(context);
        break;
    case L2M_MDL_ERROR_IND:
        // The first data octet is the error letter; an indication without one is dropped.
        if (buffer->length >= 1) {
            l2m_process_mdl_error(context, buffer->data[0], buffer->address.tei);
        }
        break;
    case L2M_UI_FRAME:
        l2m_management_message(context, buffer->data, buffer->length);
        break;
    case L2M_PH_ACTIVATE:
        if (l2_us_switch(context)) {
            l2m_tei_auto_init(context);
        }
        break;
    case L2M_T202_EXPIRY:
        l2m_tei_timeout(context, buffer);
        return;
    default:
        unhandled(context, event_name(buffer->task_event));
        break;
    }
    deallocate_buffer(context, buffer);
}

// Overwrites the timer pointers without stopping the timers, so it belongs before the first T202
// is started; l2m_rel_all is the one that clears slots in use.
void l2m_init(ORVA100_Context* context) {
    for (l2m_slot& slot : context->l2m_slot) {
        std::memset(&slot, 0, sizeof slot);
        slot.slot_tei = TEI_FREE;
    }
}

// Zeroed links would seem to hold TEI 0, a valid TEI, hence the explicit mark.
void l2p_init(ORVA100_Context* context) {
    for (cct& link : context->cct) {
        link.tei = TEI_FREE;
    }
}

} // namespace isdnorva
