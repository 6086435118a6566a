/* The PLCI and NCCI state machines in the driver log: each changes its
   state in one place, which tells the old and the new state by name, and
   each tells an event its state leaves alone. The machine of a call is
   "PLCI <n>", that of its logical connection "NCCI <n>", n the PLCI. */
#include "capi.h"

#include "orvalog.h"

#include <cstdio>

namespace isdnorva {

namespace {

// Applied by the PLCI_STATES and NCCI_STATES lists to each of their entries: it keeps the value
// and the text and drops the name, so both tables follow the lists without a second copy to
// maintain.
#define CAPI_STATE_NAME(name, value, text) {value, text},
const ValueName kPlciStates[] = {PLCI_STATES(CAPI_STATE_NAME)};
const ValueName kNcciStates[] = {NCCI_STATES(CAPI_STATE_NAME)};
#undef CAPI_STATE_NAME

// Keyed by the command word as the header bytes form it, command in the low byte and subcommand in
// the high one.
const ValueName kCommands[] = {
    {CW_ALERT_REQ, "ALERT_REQ"},
    {CW_CONNECT_REQ, "CONNECT_REQ"},
    {CW_DISCONNECT_REQ, "DISCONNECT_REQ"},
    {CW_LISTEN_REQ, "LISTEN_REQ"},
    {CW_INFO_REQ, "INFO_REQ"},
    {CW_SELECT_B_PROTOCOL_REQ, "SELECT_B_PROTOCOL_REQ"},
    {CW_FACILITY_REQ, "FACILITY_REQ"},
    {CW_CONNECT_B3_REQ, "CONNECT_B3_REQ"},
    {CW_DISCONNECT_B3_REQ, "DISCONNECT_B3_REQ"},
    {CW_DATA_B3_REQ, "DATA_B3_REQ"},
    {CW_RESET_B3_REQ, "RESET_B3_REQ"},
    {CW_MANUFACTURER_REQ, "MANUFACTURER_REQ"},
    {CW_CONNECT_IND, "CONNECT_IND"},
    {CW_CONNECT_B3_IND, "CONNECT_B3_IND"},
    {CW_DISCONNECT_B3_IND, "DISCONNECT_B3_IND"},
    {CW_CONNECT_RESP, "CONNECT_RESP"},
    {CW_CONNECT_ACTIVE_RESP, "CONNECT_ACTIVE_RESP"},
    {CW_DISCONNECT_RESP, "DISCONNECT_RESP"},
    {CW_INFO_RESP, "INFO_RESP"},
    {CW_FACILITY_RESP, "FACILITY_RESP"},
    {CW_CONNECT_B3_RESP, "CONNECT_B3_RESP"},
    {CW_CONNECT_B3_ACTIVE_RESP, "CONNECT_B3_ACTIVE_RESP"},
    {CW_DISCONNECT_B3_RESP, "DISCONNECT_B3_RESP"},
    {CW_DATA_B3_RESP, "DATA_B3_RESP"},
    {CW_RESET_B3_RESP, "RESET_B3_RESP"},
    {CW_CONNECT_B3_T90_ACTIVE_RESP, "CONNECT_B3_T90_ACTIVE_RESP"},
    {CW_MANUFACTURER_RESP, "MANUFACTURER_RESP"},
};

// Lets new_state and unhandled serve both machines, each caller passing the lookup that fits its
// state values.
typedef const char* (*StateName)(u8 state);

/* A state's name, or its number where it has none. */
const char* state_text(StateName name, u8 state, char (&room)[16]) {
    if (const char* text = name(state)) {
        return text;
    }
    // The longest text, "unknown (255)", takes 14 bytes with its terminator and so fits the 16 of
    // `room`. The result may point into `room` and is valid only as long as the caller's array.
    std::snprintf(room, sizeof room, "unknown (%u)", unsigned{state});
    return room;
}

void new_state(ORVA100_Context* context, const char* kind, const cst* record, u8* current, u8 state,
               StateName name) {
    // Setting the state a machine already has logs nothing.
    if (*current != state) {
        // Two arrays, because both states may lack a name and a shared one would show the second
        // number twice.
        char from[16], to[16];
        // Traced before the store below, while `*current` still holds the old state.
        trace_machine(context, kind, record->plci, state_text(name, *current, from),
                      state_text(name, state, to), Trace::Change);
    }
    *current = state;
}

// Only reports: the state stays as it is, and the event's buffer remains the caller's to free or
// pass on.
void unhandled(ORVA100_Context* context, const char* kind, const cst* record, u8 state,
               StateName name, const char* event) {
    char room[16];
    trace_machine(context, kind, record->plci, state_text(name, state, room), event,
                  Trace::Unhandled);
}

} // namespace

const char* PLCI_state_name(u8 state) {
    return name_of(kPlciStates, state);
}
const char* NCCI_state_name(u8 state) {
    return name_of(kNcciStates, state);
}
const char* capi_command_name(u16 command_word) {
    return name_of(kCommands, command_word);
}

// `other` is the new state for Trace::Change and the event's text for Trace::Unhandled.
void trace_machine(ORVA100_Context* context, const char* kind, unsigned index, const char* state,
                   const char* other, Trace what) {
    if (!Log_StateTraced(context->card)) {
        return;
    }
    char machine[24];
    // `kind` brings its own trailing space, so "NCCI " and 3 give "NCCI 3".
    std::snprintf(machine, sizeof machine, "%s%u", kind, index);
    if (what == Trace::Change) {
        Log_StateChange(context->card, machine, state, other);
    } else {
        Log_Unhandled(context->card, machine, state, other);
    }
}

void PLCI_new_state(ORVA100_Context* context, cst* record, u8 state) {
    new_state(context, "PLCI ", record, &record->plci_part.plci_state, state, PLCI_state_name);
}
// NCCI_free_cst calls this with NCCI_NONE before it clears the record, since the clearing alone
// would leave the change out of the log.
void NCCI_new_state(ORVA100_Context* context, cst* record, u8 state) {
    new_state(context, "NCCI ", record, &record->ncci.state, state, NCCI_state_name);
}

void PLCI_unhandled(ORVA100_Context* context, const cst* record, const char* event) {
    unhandled(context, "PLCI ", record, record->plci_part.plci_state, PLCI_state_name, event);
}
void NCCI_unhandled(ORVA100_Context* context, const cst* record, const char* event) {
    unhandled(context, "NCCI ", record, record->ncci.state, NCCI_state_name, event);
}

} // namespace isdnorva
