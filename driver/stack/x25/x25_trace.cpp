/* The names of the X.25 machines' states and events. */
#include "x25.h"

#include "capi.h"

namespace isdnorva {

namespace {

// Expands the shared X.25 lists into value and text tables, dropping each entry's identifier, so a
// state or event added to a list gets its name here without an edit.
#define X25_NAME(name, value, text) {value, text},
const ValueName kStates[] = {X25_STATES_LIST(X25_NAME)};
const ValueName kEvents[] = {X25_EVENTS_LIST(X25_NAME)};
const ValueName kLinkStates[] = {X25_LINK_STATES_LIST(X25_NAME)};
const ValueName kLinkEvents[] = {X25_LINK_EVENTS_LIST(X25_NAME)};
#undef X25_NAME

} // namespace

const char* x25_state_name(u8 state) {
    return name_of(kStates, state);
}
const char* x25_event_name(u8 event) {
    return name_of(kEvents, event);
}
// Both state lookups take a plain u8, so the compiler does not notice a link state passed to
// x25_state_name, which would consult the wrong table.
const char* x25_link_state_name(u8 state) {
    return name_of(kLinkStates, state);
}
const char* x25_link_event_name(u8 event) {
    return name_of(kLinkEvents, event);
}

} // namespace isdnorva
