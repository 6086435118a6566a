/* The TAPI line provider: each line is one TAPI line device with one
   address and one call at a time. NDISWAN hands the TAPI requests over as
   NDIS requests of the OID_TAPI_ range; a table gives each one its
   handler, the length it needs and what it names after its request id (a
   line handle, a call handle or a line device), which is looked up before
   the handler runs: a request naming no line of this adapter is refused
   there, and the handler gets the line's link. Make-call, answer, drop and
   close become the CAPI client's requests; the call timer supervises
   calls, the delay timer holds incoming calls back for a moment after
   listening began, and the close timer bounds a close that waits for its
   call to end. State changes are reported to TAPI as NDIS status
   indications.

   A request is outside input: every offset and size in it is checked
   against the NDIS buffer before it is used (an offset counts from the
   start of the structure that holds it), and what is written into a
   variable part stays within the smaller of its total size and the buffer.

   A line-device state that repeats the previous one is indicated again,
   alike for RINGING, CONNECTED, DISCONNECTED, OUTOFSERVICE and OPEN: each
   report is an event of its own (a second RINGING carries the next ring
   count). Call-state events are indicated only on a change. */
#include "wanorva.h"

#include "ndistapi.h"

#include <cstddef>

namespace wanorva {

namespace {

// The time limits are in milliseconds. LINE_NAME_MAX and CLASS_MAX leave out the terminating zero,
// so the arrays built from them are declared one longer.
enum : u32 {
    CAPS_LINE_STATES = 0x60E,
    // The one extension version offered: the negotiation succeeds when the caller's range includes
    // it.
    EXT_VERSION = 0x10000,
    // First stage of an outgoing call. When it runs out, TapiCallTimerHandler either moves the
    // call on to PROCEEDING with the longer limit below or ends it, so an unanswered call gets
    // 5000 + 40000 ms at most.
    CALL_TIMER_DIALING_MS = 5000,
    CALL_TIMER_PROCEEDING_MS = 40000,
    CALL_TIMER_OFFERING_MS = 5000,
    CALL_TIMER_ANSWER_MS = 6000,
    CLOSE_TIMER_MS = 5000,
    LISTEN_DELAY_MS = 2000,
    // Longest part of a destination or origination string that is parsed; what follows is cut off,
    // not refused.
    DIAL_MAX = 32,
    LINE_NAME_MAX = 39,
    // Longer than each class name compared against, so a name cut at this length cannot turn into
    // a match.
    CLASS_MAX = 15,
};

// TapiMakeCall tests for exactly this media mode, so widening the supported set means changing
// that test too; the assertion makes the build stop until then.
static_assert(SUPPORTED_MEDIA_MODES == LINEMEDIAMODE_DIGITALDATA);

const u8 PROVIDER_INFO[PROVIDER_INFO_SIZE] = {'I', 'S', 'D', 'N', 0,   'Z', 'U', 'D',
                                              'E', 'D', 'O', 'R', 'I', 0,   0};
const char LIBRARY_NAME[] = "TREMAVIK.DLL";

/* The handler of one request: the link it names (null for a request
   that names none), the buffer and its length. */
using TapiHandler = NDIS_STATUS (*)(MiniportAdapter*, LinkRecord*, u8*, u32);

// Checks nothing itself. The fixed fields may be used because Dispatch has already refused buffers
// shorter than the row's minimum; variable parts still need Within or Room.
template <typename T> T* As(u8* buffer) {
    return reinterpret_cast<T*>(buffer);
}

/* A variable record answered with its fixed part alone, so far. */
template <typename T> T& FixedPart(T& record) {
    // ulTotalSize is left alone: it is the caller's statement of its room, and handlers read it
    // after this call. Handlers that append data then raise the needed size whether or not the
    // data fits, and the used size only when it was copied.
    record.ulNeededSize = sizeof record;
    record.ulUsedSize = sizeof record;
    return record;
}

/* Whether `size` bytes at `offset` from `base` lie within the buffer. */
BOOLEAN Within(u32 length, u32 base, u32 offset, u32 size) {
    // Added in 64 bits so that the sum cannot wrap. With offset 0xFFFFFFF0 and size 0x20 a 32-bit
    // sum would be 0x10 and pass; here it is 0x100000010 and fails. A range ending exactly at the
    // buffer's end is accepted.
    const std::uint64_t end = std::uint64_t{base} + offset + size;
    return end <= length;
}

/* The room of a variable record at `at`: the smaller of its total size and
   what the buffer holds from there. */
u32 Room(u32 length, u32 at, u32 total) {
    // For a buffer of 200 bytes, a record at 28 and a claimed total of 1000, the room is 172. A
    // record starting at or past the end has room 0 instead of a wrapped difference.
    const u32 there = length > at ? length - at : 0;
    return total < there ? total : there;
}

/* The link a TAPI line or call handle names: one of the adapter's links,
   and open; a closed line's handle names nothing any more. */
LinkRecord* TapiLink(MiniportAdapter* adapter, u32 handle) {
    // The same lookup serves line and call handles, because a link gives out its one token as
    // both. A call handle is therefore accepted on an open line whatever its call state; handlers
    // that depend on the state test it themselves.
    LinkRecord* link = LinkFromHandle(adapter, handle);
    return link != nullptr && link->owner != nullptr ? link : nullptr;
}

// Turns a TAPI device id into a link by taking off the base stored by TapiProviderInitialize: with
// base 3 and 4 lines, id 5 is links[2] and id 7 is refused. Unlike TapiLink it accepts a line that
// is not open, which TapiOpen and the capability queries need.
LinkRecord* LineLink(MiniportAdapter* adapter, u32 device_id) {
    const u32 index = device_id - adapter->device_id_base;
    // An id below the base makes the subtraction wrap, so the index is used only after both
    // comparisons.
    if (device_id < adapter->device_id_base || index >= adapter->line_count) {
        return nullptr;
    }
    return adapter->links[index];
}

/* The device class of a request, at most 15 characters up to a zero;
   FALSE when it lies outside the buffer. */
BOOLEAN DeviceClass(const u8* buffer, u32 length, u32 offset, u32 size, char* out) {
    // Set before the range check, so the caller's array is a valid empty string even on failure. A
    // size of 0 returns TRUE with an empty name, which the callers then refuse as an unknown
    // class.
    out[0] = '\0';
    if (!Within(length, 0, offset, size)) {
        return FALSE;
    }
    u32 n = 0;
    while (n < size && n < CLASS_MAX && buffer[offset + n] != 0) {
        out[n] = static_cast<char>(buffer[offset + n]);
        ++n;
    }
    out[n] = '\0';
    return TRUE;
}

// Builds the event on the stack and sends it with the handles TAPI gave for this line and call.
// With `out` the caller gets the event back as it stands after the indication, including what the
// receiver wrote into it.
void Indicate(MiniportAdapter* adapter, LinkRecord* link, u32 message, u32 p1, u32 p2, u32 p3,
              NDIS_TAPI_EVENT* out = nullptr) {
    NDIS_TAPI_EVENT event;
    event.htLine = link->tapi_line;
    // A new call has no TAPI handle yet; the one still stored in the link would belong to the call
    // before it.
    event.htCall = message == LINE_NEWCALL ? 0 : link->tapi_call;
    event.ulMsg = message;
    event.ulParam1 = p1;
    event.ulParam2 = p2;
    event.ulParam3 = p3;
    NdisMIndicateStatus(adapter->miniport_handle, NDIS_STATUS_TAPI_INDICATION, &event,
                        sizeof event);
    if (out != nullptr) {
        *out = event;
    }
}

// A link has one call timer, so arming it replaces the limit that was running.
// TapiCallStateHandler cancels this timer on entry, which is why callers that change the state arm
// it afterwards.
void SetCallTimer(LinkRecord* link, u32 ms) {
    NdisMSetTimer(&link->call_timer, ms);
}

// The result is dropped because a timer that can no longer be cancelled may still run its handler.
// The handlers therefore look at the link's state again once they hold the adapter.
void CancelTimer(NDIS_MINIPORT_TIMER* timer) {
    BOOLEAN cancelled;
    NdisMCancelTimer(timer, &cancelled);
}

// Also forgets a call held back for the delay, so a delay handler that is already on its way finds
// nothing to ring for.
void StopListenDelay(LinkRecord* link) {
    if (link->listen_delay_running) {
        link->listen_delay_running = 0;
        link->call_deferred = 0;
        CancelTimer(&link->delay_timer);
    }
}

/* Appends `text` to a number field, within its 32 characters. */
void Append(char* field, char c) {
    // Finds the end by looking for the zero, so a field has to be a terminated string before the
    // first append. Once 31 characters are in, further ones are dropped without a report.
    u32 n = 0;
    while (n < NUMBER_FIELD - 1 && field[n] != '\0') {
        ++n;
    }
    if (n < NUMBER_FIELD - 1) {
        field[n] = c;
        field[n + 1] = '\0';
    }
}

// The separators '|' and '^' count as dial characters here so that ParseDialString sees them; it
// handles them before anything is appended, so they do not end up in a number.
BOOLEAN DialDigit(u8 c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == '*' ||
           c == '#' || c == '|' || c == '^';
}

// Cuts at 31 characters and terminates the field in either case; `from` must be terminated or at
// least 31 characters long.
void CopyNumber(char* field, const char* from) {
    u32 n = 0;
    while (n < NUMBER_FIELD - 1 && from[n] != '\0') {
        field[n] = from[n];
        ++n;
    }
    field[n] = '\0';
}

/* The profile's own number and subaddress as calling number and
   subaddress; the subaddress goes out with its format identifier in front,
   as one from a dial string has it. */
void TakeOwnNumber(CapiLine* line) {
    // An empty profile number or subaddress leaves the line's field as it was, so callers clear
    // the fields first when an old value must not remain.
    const orva::profile::ChannelProfileHead& head = line->profile.head;
    char own[NUMBER_FIELD];
    // The profile field is copied up to 31 bytes and terminated here, so a field filled to the end
    // without a zero is still read within bounds.
    NdisMoveMemory(own, head.own_number, NUMBER_FIELD - 1);
    own[NUMBER_FIELD - 1] = '\0';
    if (own[0] != '\0') {
        CopyNumber(line->local_number, own);
    }
    NdisMoveMemory(own, head.own_subaddress, NUMBER_FIELD - 1);
    own[NUMBER_FIELD - 1] = '\0';
    if (own[0] == '\0') {
        return;
    }
    // A subaddress already starting with 0x50 is taken as it is, so the identifier is not doubled.
    // Otherwise \"12\" becomes 0x50, '1', '2', and because the identifier takes one place, a
    // 31-character subaddress loses its last character.
    if (static_cast<u8>(own[0]) == 0x50) {
        CopyNumber(line->local_subaddress, own);
    } else {
        line->local_subaddress[0] = 0x50;
        line->local_subaddress[1] = '\0';
        for (u32 i = 0; own[i] != '\0'; ++i) {
            Append(line->local_subaddress, own[i]);
        }
    }
}

/* ------------------------------------------------------------ the handlers */

NDIS_STATUS TapiProviderInitialize(MiniportAdapter* adapter, LinkRecord*, u8* buffer, u32) {
    auto* r = As<NDIS_TAPI_PROVIDER_INITIALIZE>(buffer);
    // Every later conversion between device ids and links uses this base, in both directions, so
    // it has to be stored before a request names a device id.
    adapter->device_id_base = r->ulDeviceIDBase;
    r->ulNumLineDevs = adapter->line_count;
    r->ulProviderID = adapter->adapter_token;
    return NDIS_STATUS_SUCCESS;
}

/* Drops every open link's call, stops its listening and lets it go. */
void ShutdownLinks(MiniportAdapter* adapter) {
    // Expects the adapter to be held already: TapiProviderShutdown runs inside Dispatch, and
    // TapiShutdown acquires it around the call. Links without an owner are skipped, so a second
    // shutdown finds nothing to do on released links.
    for (u32 i = 0; i < adapter->line_count; ++i) {
        LinkRecord* link = adapter->links[i];
        if (link->owner == nullptr) {
            continue;
        }
        CapiLine* line = link->line;
        if (link->call_state != LINECALLSTATE_IDLE && link->call_state != 0) {
            Capi_Disconnect(line);
        }
        StopListenDelay(link);
        CancelTimer(&link->call_timer);
        LinkLineDown(link);
        // The wish is cleared as well as the listening itself, because TapiCloseCall starts
        // listening again for as long as it is set.
        link->listen_wish = 0;
        Capi_Listen(line, 0);
        LinkRelease(link);
    }
}

NDIS_STATUS TapiProviderShutdown(MiniportAdapter* adapter, LinkRecord*, u8*, u32) {
    ShutdownLinks(adapter);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiOpen(MiniportAdapter* adapter, LinkRecord* link, u8* buffer, u32) {
    auto* r = As<NDIS_TAPI_OPEN>(buffer);
    // Allocation comes before the state report, since TapiLineDevStateHandler stops early on a
    // link without an owner and would not bring the call state to IDLE.
    if (LinkAllocate(adapter, r->htLine, link->line_index) == nullptr) {
        return NDIS_STATUS_TAPI_ALLOCATED;
    }
    // The token returned as line handle is what later requests carry in hdLine and what TapiLink
    // resolves.
    r->hdLine = link->link_token;
    TapiLineDevStateHandler(adapter, link, LINEDEVSTATE_OPEN);
    return NDIS_STATUS_SUCCESS;
}

// Ends in one of two ways. With no connection left (plci_state 0) the line is closed and released
// at once; otherwise the request stays pending and TapiCloseComplete finishes it later, releasing
// the link and completing the request to NDIS.
NDIS_STATUS TapiClose(MiniportAdapter* adapter, LinkRecord* link, u8*, u32) {
    CapiLine* line = link->line;
    StopListenDelay(link);
    link->listen_wish = 0;
    Capi_Listen(line, 0);
    if (line->plci_state != 0) {
        /* The close drops the call and completes when it has ended, or
           when the close timer runs out. */
        link->close_pending = 1;
        // The pending flag and this timer are set before the disconnect is requested:
        // TapiCloseComplete ignores a link without the flag, and the timer covers a call whose end
        // is not reported within 5000 ms.
        NdisMSetTimer(&link->close_timer, CLOSE_TIMER_MS);
        Capi_Disconnect(line);
        return NDIS_STATUS_PENDING;
    }
    // Reported before the release, because the state handler needs the owner to bring the call to
    // IDLE and indicate it.
    TapiLineDevStateHandler(adapter, link, LINEDEVSTATE_CLOSE);
    LinkRelease(link);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiMediaDetection(MiniportAdapter*, LinkRecord* link, u8* buffer, u32) {
    /* Both requests start with the same three fields. */
    auto* r = As<NDIS_TAPI_SET_DEFAULT_MEDIA_DETECTION>(buffer);
    // The wish outlives the current listening: TapiCloseCall reads it to decide whether to listen
    // again after a call. Media modes of 0 clear it and stop listening.
    link->listen_wish = r->ulMediaModes;
    Capi_Listen(link->line, r->ulMediaModes != 0 ? 1 : 0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiSetStatusMessages(MiniportAdapter*, LinkRecord* link, u8* buffer, u32) {
    auto* r = As<NDIS_TAPI_SET_STATUS_MESSAGES>(buffer);
    // Unsupported address states refuse the whole request before anything is stored, while
    // unsupported line states are just masked out below. A refused request thus leaves both masks
    // as they were.
    if ((r->ulAddressStates & ~link->address_states_supported) != 0) {
        return NDIS_STATUS_TAPI_INVALADDRESSSTATE;
    }
    link->line_dev_states_enabled = r->ulLineStates & link->line_dev_states_supported;
    link->address_states_enabled = r->ulAddressStates;
    return NDIS_STATUS_SUCCESS;
}

// Runs in three stages: checks, which return before the call state changes; filling the line's
// remote and local numbers from the dial strings or the profile; then DIALING, the timer and the
// connect request. The outcome arrives later through state changes or the call timer.
NDIS_STATUS TapiMakeCall(MiniportAdapter* adapter, LinkRecord* link, u8* buffer, u32 length) {
    auto* r = As<NDIS_TAPI_MAKE_CALL>(buffer);
    CapiLine* line = link->line;
    if (link->call_state != LINECALLSTATE_IDLE) {
        return NDIS_STATUS_TAPI_INUSE;
    }
    // Needs a line with no connection left over from an earlier call and an address whose low 7
    // bits, the CAPI controller number, are not 0.
    if (line->plci_state != 0 || (line->address & 0x7F) == 0) {
        return NDIS_STATUS_TAPI_OPERATIONUNAVAIL;
    }
    link->tapi_call = r->htCall;
    r->hdCall = link->link_token;
    // These parameters lie inside the request, so their own offsets count from PARAMS and not from
    // the start of the buffer, while the destination's offset counts from the buffer.
    const LINE_CALL_PARAMS& p = r->LineCallParams;
    if (p.ulMediaMode != LINEMEDIAMODE_DIGITALDATA) {
        return NDIS_STATUS_TAPI_INVALMEDIAMODE;
    }
    link->rate = p.ulMaxRate;
    if (r->ulDestAddressSize == 0) {
        return NDIS_STATUS_TAPI_INVALADDRESS;
    }
    constexpr u32 PARAMS = offsetof(NDIS_TAPI_MAKE_CALL, LineCallParams);
    const BOOLEAN origination =
        p.ulAddressMode == LINEADDRESSMODE_DIALABLEADDR && p.ulOrigAddressSize != 0;
    // Both strings are checked before DIALTONE is reported, so a bad offset is refused while the
    // call is still IDLE and TAPI sees no call begin.
    if (!Within(length, 0, r->ulDestAddressOffset, r->ulDestAddressSize) ||
        (origination && !Within(length, PARAMS, p.ulOrigAddressOffset, p.ulOrigAddressSize))) {
        return NDIS_STATUS_TAPI_INVALPARAM;
    }
    TapiCallStateHandler(adapter, link, LINECALLSTATE_DIALTONE, LINEDISCONNECTMODE_NORMAL);
    // ParseDialString appends to its targets and takes a non-empty subaddress or user data as
    // already given, so leftovers of an earlier call would both mix in and suppress the new parts.
    line->remote_number[0] = '\0';
    line->remote_subaddress[0] = '\0';
    line->user_user_data[0] = '\0';
    const u32 dest = r->ulDestAddressSize < DIAL_MAX ? r->ulDestAddressSize : DIAL_MAX;
    ParseDialString(buffer + r->ulDestAddressOffset, dest, line->remote_number,
                    line->remote_subaddress, line->user_user_data);
    switch (p.ulAddressMode) {
    case 0:
    case LINEADDRESSMODE_ADDRESSID:
        /* Cleared first: an earlier incoming call's called number must not
           go out as this call's calling number. */
        line->local_number[0] = '\0';
        line->local_subaddress[0] = '\0';
        TakeOwnNumber(line);
        break;
    case LINEADDRESSMODE_DIALABLEADDR:
        if (origination) {
            line->local_number[0] = '\0';
            line->local_subaddress[0] = '\0';
            const u32 size = p.ulOrigAddressSize < DIAL_MAX ? p.ulOrigAddressSize : DIAL_MAX;
            ParseDialString(buffer + PARAMS + p.ulOrigAddressOffset, size, line->local_number,
                            line->local_subaddress, nullptr);
        }
        // An origination string with no dial digit in it, such as \"--\", leaves the number empty
        // and the profile's own number is used. The subaddress is cleared with it, so that a
        // subaddress from the string is not paired with the profile's number.
        if (line->local_number[0] == '\0') {
            line->local_subaddress[0] = '\0';
            TakeOwnNumber(line);
        }
        break;
    default:
        break;
    }
    TapiCallStateHandler(adapter, link, LINECALLSTATE_DIALING, 0);
    // Armed after the DIALING report, which cancels the timer, and before the connect request. If
    // plci_state is still 0 after 5000 ms, the timer handler ends the call as busy.
    SetCallTimer(link, CALL_TIMER_DIALING_MS);
    Capi_Connect(line);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiDial(MiniportAdapter*, LinkRecord*, u8* buffer, u32) {
    if (As<NDIS_TAPI_DIAL>(buffer)->ulDestAddressSize == 0) {
        return NDIS_STATUS_TAPI_INVALADDRESS;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiAccept(MiniportAdapter* adapter, LinkRecord* link, u8*, u32) {
    // Entering ACCEPTED cancels the offering timer and arms no other; the next limit on the call
    // starts with TapiAnswer.
    TapiCallStateHandler(adapter, link, LINECALLSTATE_ACCEPTED, 0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiAnswer(MiniportAdapter*, LinkRecord* link, u8*, u32) {
    // The call state stays as it is until the connection is reported. CONNECTED then cancels the
    // timer armed here; if it runs out first, the handler disconnects the call as not answered.
    Capi_Accept(link->line);
    SetCallTimer(link, CALL_TIMER_ANSWER_MS);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiDrop(MiniportAdapter* adapter, LinkRecord* link, u8*, u32) {
    // Queued frames are released first; the line state change then leads through
    // TapiCallStateHandler to Capi_Disconnect. Without a call in progress that last step does not
    // take place, so a repeated drop sends no second disconnect.
    ReleaseFrameInQueue(link);
    TapiLineDevStateHandler(adapter, link, LINEDEVSTATE_DISCONNECTED);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiCloseCall(MiniportAdapter* adapter, LinkRecord* link, u8*, u32) {
    // A call still active goes through DISCONNECTED on its way to IDLE, so TAPI sees both steps
    // and the CAPI side is told to hang up.
    TapiCallStateHandler(adapter, link, LINECALLSTATE_IDLE, 0);
    // Listening resumes here only when the connection is already gone and media detection had
    // asked for it; with plci_state still set, this request does not restart it.
    if (link->line->plci_state == 0 && link->listen_wish != 0) {
        Capi_Listen(link->line, 1);
    }
    return NDIS_STATUS_SUCCESS;
}

/* A request the provider does not offer, once what it names is found. */
NDIS_STATUS TapiUnavailable(MiniportAdapter*, LinkRecord*, u8*, u32) {
    return NDIS_STATUS_TAPI_OPERATIONUNAVAIL;
}

/* A request that changes nothing here, once what it names is found. */
NDIS_STATUS TapiNothing(MiniportAdapter*, LinkRecord*, u8*, u32) {
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiNegotiateExtVersion(MiniportAdapter*, LinkRecord*, u8* buffer, u32) {
    auto* r = As<NDIS_TAPI_NEGOTIATE_EXT_VERSION>(buffer);
    // Accepts a range that includes the offered version: 0x10000 to 0x20000 passes, 0x20000 to
    // 0x30000 is refused.
    if (r->ulLowVersion > EXT_VERSION || r->ulHighVersion < EXT_VERSION) {
        return NDIS_STATUS_TAPI_INCOMPATIBLEEXTVERSION;
    }
    r->ulExtVersion = EXT_VERSION;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiGetExtensionID(MiniportAdapter*, LinkRecord*, u8* buffer, u32) {
    auto* r = As<NDIS_TAPI_GET_EXTENSION_ID>(buffer);
    NdisZeroMemory(&r->LineExtensionID, sizeof r->LineExtensionID);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiConfigDialog(MiniportAdapter*, LinkRecord*, u8* buffer, u32 length) {
    auto* r = As<NDIS_TAPI_CONFIG_DIALOG>(buffer);
    r->ulLibraryNameNeededSize = sizeof LIBRARY_NAME;
    constexpr u32 NAME_AT = offsetof(NDIS_TAPI_CONFIG_DIALOG, szLibraryName);
    // A name that does not fit is left out whole and the request still succeeds; the caller learns
    // from the needed size, 13 bytes with the zero, how much to provide.
    if (Room(length, NAME_AT, r->ulLibraryNameTotalSize) >= sizeof LIBRARY_NAME) {
        NdisMoveMemory(buffer + NAME_AT, LIBRARY_NAME, sizeof LIBRARY_NAME);
    }
    return NDIS_STATUS_SUCCESS;
}

/* The checks both device-configuration requests begin with, in this
   order: the device class lies within the buffer, it is one with a
   configuration, and the device is one of the adapter's lines. Both
   requests start with the same four fields. */
NDIS_STATUS CheckConfigRequest(MiniportAdapter* adapter, u8* buffer, u32 length) {
    const auto* r = As<NDIS_TAPI_GET_DEV_CONFIG>(buffer);
    char name[CLASS_MAX + 1];
    if (!DeviceClass(buffer, length, r->ulDeviceClassOffset, r->ulDeviceClassSize, name)) {
        return NDIS_STATUS_TAPI_INVALPARAM;
    }
    if (wan_strcmpi(name, "ndis") != 0 && wan_strcmpi(name, "tapi/line") != 0) {
        return NDIS_STATUS_TAPI_INVALDEVICECLASS;
    }
    if (LineLink(adapter, r->ulDeviceID) == nullptr) {
        return NDIS_STATUS_TAPI_NODRIVER;
    }
    return NDIS_STATUS_SUCCESS;
}

// Answers with an empty configuration: the needed and used sizes cover the record's fixed part
// alone. TapiSetDevConfig accepts exactly such an empty one, so what is read here can be written
// back.
NDIS_STATUS TapiGetDevConfig(MiniportAdapter* adapter, LinkRecord*, u8* buffer, u32 length) {
    const NDIS_STATUS status = CheckConfigRequest(adapter, buffer, length);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    VAR_STRING& v = As<NDIS_TAPI_GET_DEV_CONFIG>(buffer)->DeviceConfig;
    v.ulNeededSize = sizeof(VAR_STRING);
    v.ulUsedSize = sizeof(VAR_STRING);
    // The 40-byte minimum in the table already covers this fixed part, so the test concerns only
    // the size the caller claims for the record.
    if (v.ulTotalSize >= sizeof(VAR_STRING)) {
        v.ulStringFormat = STRINGFORMAT_BINARY;
        v.ulStringSize = 0;
        v.ulStringOffset = 0;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiSetDevConfig(MiniportAdapter* adapter, LinkRecord*, u8* buffer, u32 length) {
    const NDIS_STATUS status = CheckConfigRequest(adapter, buffer, length);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    if (As<NDIS_TAPI_SET_DEV_CONFIG>(buffer)->ulDeviceConfigSize != 0) {
        return NDIS_STATUS_TAPI_INVALPARAM;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiGetAddressID(MiniportAdapter*, LinkRecord*, u8* buffer, u32) {
    auto* r = As<NDIS_TAPI_GET_ADDRESS_ID>(buffer);
    // The address text is not compared with anything: a line has one address, so a dialable
    // address shorter than 20 is answered with id 0.
    if (r->ulAddressMode != LINEADDRESSMODE_DIALABLEADDR) {
        return NDIS_STATUS_FAILURE;
    }
    if (r->ulAddressSize >= 20) {
        return NDIS_STATUS_TAPI_RESOURCEUNAVAIL;
    }
    r->ulAddressID = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiGetCallAddressID(MiniportAdapter*, LinkRecord*, u8* buffer, u32) {
    As<NDIS_TAPI_GET_CALL_ADDRESS_ID>(buffer)->ulAddressID = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiGetAddressStatus(MiniportAdapter*, LinkRecord* link, u8* buffer, u32) {
    auto* r = As<NDIS_TAPI_GET_ADDRESS_STATUS>(buffer);
    if (r->ulAddressID != 0) {
        return NDIS_STATUS_TAPI_INVALADDRESSID;
    }
    LINE_ADDRESS_STATUS& s = FixedPart(r->LineAddressStatus);
    // With one call per line, both counts and the features follow from whether the call state is
    // IDLE.
    const BOOLEAN idle = link->call_state == LINECALLSTATE_IDLE;
    s.ulNumInUse = idle ? 0 : 1;
    s.ulNumActiveCalls = idle ? 0 : 1;
    s.ulAddressFeatures = idle ? 2 : 0;
    s.ulNumRingsNoAnswer = 999;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiGetLineDevStatus(MiniportAdapter*, LinkRecord* link, u8* buffer, u32) {
    LINE_DEV_STATUS& s = FixedPart(As<NDIS_TAPI_GET_LINE_DEV_STATUS>(buffer)->LineDevStatus);
    if (link->line_dev_state == LINEDEVSTATE_CLOSE) {
        s.ulNumOpens = 0;
    } else {
        s.ulNumOpens = 1;
        s.ulOpenMediaModes = link->media_mode;
    }
    s.ulNumActiveCalls = link->call_state != LINECALLSTATE_IDLE ? 1 : 0;
    s.ulLineFeatures = 8;
    s.ulRingMode = 0;
    s.ulDevStatusFlags = 5;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiGetCallStatus(MiniportAdapter*, LinkRecord* link, u8* buffer, u32) {
    LINE_CALL_STATUS& s = FixedPart(As<NDIS_TAPI_GET_CALL_STATUS>(buffer)->LineCallStatus);
    s.ulCallState = link->call_state;
    s.ulCallPrivilege = 4;
    switch (link->call_state) {
    case LINECALLSTATE_DIALTONE:
    case LINECALLSTATE_BUSY:
        s.ulCallStateMode = 1;
        break;
    case LINECALLSTATE_DISCONNECTED:
        // The CAPI reason kept in the line is translated at query time, so the answer reflects the
        // latest reason and may differ from the mode sent with the DISCONNECTED event.
        s.ulCallStateMode = Capi2TapiDisconnectMode(link->line->disconnect_reason);
        break;
    default:
        break;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiGetCallInfo(MiniportAdapter* adapter, LinkRecord* link, u8* buffer, u32) {
    LINE_CALL_INFO& s = FixedPart(As<NDIS_TAPI_GET_CALL_INFO>(buffer)->LineCallInfo);
    s.hLine = link->link_token;
    // The reverse of LineLink: with base 3, line index 2 is reported as device 5.
    s.ulLineDeviceID = link->line_index + adapter->device_id_base;
    s.ulAddressID = 0;
    // The stored rate picks the bearer and media mode. Only 56000 and 64000 are handed back as a
    // rate; the values 1 and 4 select a voice mode and report rate 0.
    switch (link->rate) {
    case 1:
        s.ulBearerMode = 2;
        s.ulRate = 0;
        s.ulMediaMode = LINEMEDIAMODE_INTERACTIVEVOICE;
        break;
    case 4:
        s.ulBearerMode = 1;
        s.ulRate = 0;
        s.ulMediaMode = LINEMEDIAMODE_INTERACTIVEVOICE;
        break;
    case 56000:
    case 64000:
        s.ulBearerMode = 8;
        s.ulRate = link->rate;
        s.ulMediaMode = LINEMEDIAMODE_DIGITALDATA;
        break;
    default:
        break;
    }
    s.ulCallParamFlags = 2;
    s.ulCallStates = link->call_states_enabled;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiGetAddressCaps(MiniportAdapter* adapter, LinkRecord*, u8* buffer, u32 length) {
    auto* r = As<NDIS_TAPI_GET_ADDRESS_CAPS>(buffer);
    // The address is checked before the device, so a request wrong in both gets the address error.
    // This is why the table lists no target for it and the handler looks up the link itself.
    if (r->ulAddressID != 0) {
        return NDIS_STATUS_TAPI_INVALADDRESSID;
    }
    LinkRecord* link = LineLink(adapter, r->ulDeviceID);
    if (link == nullptr) {
        return NDIS_STATUS_TAPI_NODRIVER;
    }
    LINE_ADDRESS_CAPS& c = FixedPart(r->LineAddressCaps);
    constexpr u32 CAPS_AT = offsetof(NDIS_TAPI_GET_ADDRESS_CAPS, LineAddressCaps);
    const u32 room = Room(length, CAPS_AT, c.ulTotalSize);
    c.ulAddressSize = 0;
    c.ulAddressOffset = sizeof c;
    const u32 name = wan_strlen(link->address_name);
    if (name != 0) {
        const u32 size = name + 1;
        // Raised whether or not the name fits. For a 4-character name it grows by 5, and with too
        // little room the address size stays 0 and the used size stays at the fixed part, so the
        // caller can retry with a larger buffer.
        c.ulNeededSize += size;
        if (room >= c.ulNeededSize) {
            NdisMoveMemory(buffer + CAPS_AT + sizeof c, link->address_name, size);
            c.ulAddressSize = size;
            c.ulUsedSize += size;
        }
    }
    c.ulLineDeviceID = r->ulDeviceID;
    c.ulDevSpecificSize = 0;
    c.ulDevSpecificOffset = 0;
    c.ulAddressSharing = 1;
    c.ulAddressStates = link->address_states_supported;
    c.ulCallInfoStates = 0x1C;
    c.ulCallerIDFlags = 8;
    c.ulCallStates = link->call_states_supported;
    c.ulBusyModes = 8;
    c.ulDisconnectModes = 0xFFF;
    c.ulMaxNumActiveCalls = 1;
    c.ulMaxNumOnHoldCalls = 0;
    c.ulMaxNumOnHoldPendingCalls = 0;
    c.ulMaxNumConference = 0;
    c.ulMaxNumTransConf = 0;
    c.ulAddrCapFlags = 0x20;
    c.ulCallFeatures = 0xC4;
    // Clears from this field to the end of the fixed part only; the name copied behind the record
    // is not touched.
    NdisZeroMemory(&c.ulRemoveFromConfCaps,
                   sizeof c - offsetof(LINE_ADDRESS_CAPS, ulRemoveFromConfCaps));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TapiGetDevCaps(MiniportAdapter* adapter, LinkRecord* link, u8* buffer, u32 length) {
    LINE_DEV_CAPS& c = FixedPart(As<NDIS_TAPI_GET_DEV_CAPS>(buffer)->LineDevCaps);
    constexpr u32 CAPS_AT = offsetof(NDIS_TAPI_GET_DEV_CAPS, LineDevCaps);
    const u32 room = Room(length, CAPS_AT, c.ulTotalSize);
    NdisMoveMemory(adapter->provider_info, PROVIDER_INFO, PROVIDER_INFO_SIZE);
    adapter->provider_info_size = PROVIDER_INFO_SIZE;
    c.ulNeededSize += PROVIDER_INFO_SIZE;
    // The provider information and the line name are placed independently, each at the current
    // used size. If the first does not fit, a shorter name may still be placed directly behind the
    // fixed part, while the needed size counts both.
    if (room >= c.ulUsedSize + PROVIDER_INFO_SIZE) {
        NdisMoveMemory(buffer + CAPS_AT + c.ulUsedSize, PROVIDER_INFO, PROVIDER_INFO_SIZE);
        c.ulProviderInfoSize = PROVIDER_INFO_SIZE;
        c.ulProviderInfoOffset = c.ulUsedSize;
        c.ulUsedSize += PROVIDER_INFO_SIZE;
    }
    /* The line name: the adapter name, "-Line" and the number. */
    char name[LINE_NAME_MAX + 1];
    char number[8];
    u32 n = 0;
    const char* adapter_name = link->line->profile.head.adapter_name;
    // The profile's name may fill its field without a zero, so the loop is bounded by the field
    // size as well.
    while (n < PROFILE_NAME_SIZE && adapter_name[n] != '\0') {
        name[n] = adapter_name[n];
        ++n;
    }
    name[n] = '\0';
    wan_strcat(name, "-Line");
    wan_itoa(link->line_number, number, sizeof number); /* with its leading zero */
    wan_strcat(name, number);
    const u32 size = wan_strlen(name) + 1;
    c.ulNeededSize += size;
    if (room >= c.ulUsedSize + size) {
        NdisMoveMemory(buffer + CAPS_AT + c.ulUsedSize, name, size);
        c.ulLineNameSize = size;
        c.ulLineNameOffset = c.ulUsedSize;
        c.ulUsedSize += size;
    }
    c.ulPermanentLineID = link->line_number;
    c.ulStringFormat = STRINGFORMAT_ASCII;
    c.ulAddressModes = 3;
    c.ulNumAddresses = 1;
    c.ulBearerModes = 8;
    c.ulMaxRate = link->rate;
    c.ulMediaModes = link->media_modes_supported;
    c.ulDevCapFlags = 0x20;
    c.ulMaxNumActiveCalls = 1;
    c.ulAnswerMode = 2;
    c.ulRingModes = 1;
    c.ulLineStates = CAPS_LINE_STATES;
    return NDIS_STATUS_SUCCESS;
}

// Checks the class, then the handle chosen by ulSelect, then writes the id. The handle may be
// hdLine or hdCall, so the table cannot look it up beforehand and lists no target.
NDIS_STATUS TapiGetID(MiniportAdapter* adapter, LinkRecord*, u8* buffer, u32 length) {
    auto* r = As<NDIS_TAPI_GET_ID>(buffer);
    char name[CLASS_MAX + 1];
    if (!DeviceClass(buffer, length, r->ulDeviceClassOffset, r->ulDeviceClassSize, name)) {
        return NDIS_STATUS_TAPI_INVALPARAM;
    }
    const BOOLEAN tapi_line = wan_strcmpi(name, "tapi/line") == 0;
    const BOOLEAN ndis = wan_strcmpi(name, "ndis") == 0;
    if (!tapi_line && !ndis && wan_strcmpi(name, "qevwannt") != 0) {
        return NDIS_STATUS_TAPI_INVALDEVICECLASS;
    }
    LinkRecord* link = nullptr;
    switch (r->ulSelect) {
    case LINECALLSELECT_LINE:
    case LINECALLSELECT_ADDRESS:
        link = TapiLink(adapter, r->hdLine);
        if (link == nullptr) {
            return NDIS_STATUS_TAPI_INVALLINEHANDLE;
        }
        if (r->ulSelect == LINECALLSELECT_ADDRESS && r->ulAddressID != 0) {
            return NDIS_STATUS_TAPI_INVALADDRESSID;
        }
        break;
    case LINECALLSELECT_CALL:
        link = TapiLink(adapter, r->hdCall);
        if (link == nullptr) {
            return NDIS_STATUS_TAPI_INVALCALLHANDLE;
        }
        break;
    default:
        return NDIS_STATUS_FAILURE;
    }
    // This class is accepted once its handle has been found, but the id record is left unwritten.
    if (!tapi_line && !ndis) {
        return NDIS_STATUS_SUCCESS;
    }
    VAR_STRING& v = r->DeviceID;
    constexpr u32 ID_AT = offsetof(NDIS_TAPI_GET_ID, DeviceID);
    const u32 room = Room(length, ID_AT, v.ulTotalSize);
    // A \"tapi/line\" id is the 4-byte device id. An \"ndis\" id is 9 bytes: the 4-byte link token
    // followed by \"isdn\" and its zero.
    const u32 size = tapi_line ? 4 : 9;
    v.ulUsedSize = sizeof v;
    v.ulNeededSize = sizeof v + size;
    // Too little room is still a success, with the needed size showing what to provide: for
    // \"ndis\", the 24-byte record plus 9, so 33 bytes.
    if (room < v.ulNeededSize) {
        return NDIS_STATUS_SUCCESS;
    }
    u8* data = buffer + ID_AT + sizeof v;
    v.ulStringFormat = STRINGFORMAT_BINARY;
    v.ulStringSize = size;
    v.ulStringOffset = sizeof v;
    v.ulUsedSize = sizeof v + size;
    if (tapi_line) {
        put_u32(data, link->line_index + adapter->device_id_base);
    } else {
        put_u32(data, link->link_token);
        NdisMoveMemory(data + 4, "isdn", 5);
        // Receiving is enabled only when the \"ndis\" id has really been handed out; an attempt
        // that was short of room returned earlier and leaves it unchanged.
        link->receive_enabled = 1;
    }
    return NDIS_STATUS_SUCCESS;
}

/* ------------------------------------------------------------ the OID tables */

/* What a request names right after its request id, looked up before its
   handler runs. */
enum TapiTarget : u8 {
    TARGET_NONE,   /* nothing, or the handler finds it in its own order */
    TARGET_LINE,   /* hdLine, an open line */
    TARGET_CALL,   /* hdCall, an open line's call */
    TARGET_DEVICE, /* ulDeviceID, one of the adapter's lines */
};

/* Each request with a target carries it at the same place. */
constexpr u32 TARGET_AT = 4;
// TargetLink reads the handle at a fixed offset without knowing the request's type, so these
// checks stop the build if a structure is laid out differently. A new table row with a target
// needs its request type added here.
template <typename... Requests>
constexpr bool LINE_AT = ((offsetof(Requests, hdLine) == TARGET_AT) && ...);
template <typename... Requests>
constexpr bool CALL_AT = ((offsetof(Requests, hdCall) == TARGET_AT) && ...);
static_assert(LINE_AT<NDIS_TAPI_CLOSE, NDIS_TAPI_CONDITIONAL_MEDIA_DETECTION,
                      NDIS_TAPI_SET_DEFAULT_MEDIA_DETECTION, NDIS_TAPI_SET_STATUS_MESSAGES,
                      NDIS_TAPI_MAKE_CALL, NDIS_TAPI_SELECT_EXT_VERSION, NDIS_TAPI_GET_ADDRESS_ID,
                      NDIS_TAPI_GET_ADDRESS_STATUS, NDIS_TAPI_GET_LINE_DEV_STATUS>);
static_assert(
    CALL_AT<NDIS_TAPI_ACCEPT, NDIS_TAPI_ANSWER, NDIS_TAPI_CLOSE_CALL, NDIS_TAPI_DIAL,
            NDIS_TAPI_DROP, NDIS_TAPI_SECURE_CALL, NDIS_TAPI_SEND_USER_USER_INFO,
            NDIS_TAPI_SET_APP_SPECIFIC, NDIS_TAPI_SET_CALL_PARAMS, NDIS_TAPI_SET_MEDIA_MODE,
            NDIS_TAPI_GET_CALL_ADDRESS_ID, NDIS_TAPI_GET_CALL_INFO, NDIS_TAPI_GET_CALL_STATUS>);
static_assert(offsetof(NDIS_TAPI_OPEN, ulDeviceID) == TARGET_AT &&
              offsetof(NDIS_TAPI_GET_EXTENSION_ID, ulDeviceID) == TARGET_AT &&
              offsetof(NDIS_TAPI_GET_DEV_CAPS, ulDeviceID) == TARGET_AT);

/* The link a request's target names, or the status that refuses the
   request when it names none. A request without a target may be shorter
   than the target's place (a shutdown is 4 bytes): nothing is read then. */
NDIS_STATUS TargetLink(MiniportAdapter* adapter, u8 target, const u8* buffer, LinkRecord** link) {
    *link = nullptr;
    // Comes before the read below, which needs 8 bytes; TargetsFit guarantees these only for rows
    // with a target.
    if (target == TARGET_NONE) {
        return NDIS_STATUS_SUCCESS;
    }
    const u32 named = get_u32(buffer + TARGET_AT);
    switch (target) {
    case TARGET_LINE:
        *link = TapiLink(adapter, named);
        return *link != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_TAPI_INVALLINEHANDLE;
    // Same lookup as for a line handle; the cases differ in the status returned, so that TAPI
    // learns which kind of handle was wrong.
    case TARGET_CALL:
        *link = TapiLink(adapter, named);
        return *link != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_TAPI_INVALCALLHANDLE;
    case TARGET_DEVICE:
        *link = LineLink(adapter, named);
        return *link != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_TAPI_NODRIVER;
    default:
        return NDIS_STATUS_SUCCESS;
    }
}

struct TapiOid {
    NDIS_OID oid;
    // Shortest buffer accepted. It has to cover each fixed field the handler touches, because the
    // handlers do not check the length for those.
    u32 minimum;
    // Can be larger than the minimum: a 12-byte answer request runs, while an 11-byte one is
    // refused and told that 16 are needed.
    u32 needed; /* reported for a short buffer */
    TapiTarget target;
    TapiHandler handler;
};

// Rows without a target are those whose handler needs no link or finds it in its own order, as the
// address capabilities, device configuration and id requests do.
constexpr TapiOid QUERY_OIDS[] = {
    {OID_TAPI_CONFIG_DIALOG, 28, 28, TARGET_NONE, &TapiConfigDialog},
    {OID_TAPI_DEV_SPECIFIC, 24, 24, TARGET_NONE, &TapiUnavailable},
    {OID_TAPI_GET_ADDRESS_CAPS, 192, 192, TARGET_NONE, &TapiGetAddressCaps},
    {OID_TAPI_GET_ADDRESS_ID, 24, 24, TARGET_LINE, &TapiGetAddressID},
    {OID_TAPI_GET_ADDRESS_STATUS, 76, 76, TARGET_LINE, &TapiGetAddressStatus},
    {OID_TAPI_GET_CALL_ADDRESS_ID, 12, 12, TARGET_CALL, &TapiGetCallAddressID},
    {OID_TAPI_GET_CALL_INFO, 304, 304, TARGET_CALL, &TapiGetCallInfo},
    {OID_TAPI_GET_CALL_STATUS, 44, 44, TARGET_CALL, &TapiGetCallStatus},
    {OID_TAPI_GET_DEV_CAPS, 248, 248, TARGET_DEVICE, &TapiGetDevCaps},
    {OID_TAPI_GET_DEV_CONFIG, 40, 40, TARGET_NONE, &TapiGetDevConfig},
    {OID_TAPI_GET_EXTENSION_ID, 24, 24, TARGET_DEVICE, &TapiGetExtensionID},
    {OID_TAPI_GET_ID, 52, 52, TARGET_NONE, &TapiGetID},
    {OID_TAPI_GET_LINE_DEV_STATUS, 84, 84, TARGET_LINE, &TapiGetLineDevStatus},
    {OID_TAPI_MAKE_CALL, 140, 140, TARGET_LINE, &TapiMakeCall},
    {OID_TAPI_NEGOTIATE_EXT_VERSION, 20, 20, TARGET_NONE, &TapiNegotiateExtVersion},
    {OID_TAPI_OPEN, 16, 16, TARGET_DEVICE, &TapiOpen},
    {OID_TAPI_PROVIDER_INITIALIZE, 16, 16, TARGET_NONE, &TapiProviderInitialize},
};

// The two media detection requests share one handler, as do those that are merely refused or
// merely acknowledged. Rows with a target still have their handle checked first, so a bad handle
// gets the handle error and not the shared answer.
constexpr TapiOid SET_OIDS[] = {
    {OID_TAPI_ACCEPT, 16, 16, TARGET_CALL, &TapiAccept},
    {OID_TAPI_ANSWER, 12, 16, TARGET_CALL, &TapiAnswer},
    {OID_TAPI_CLOSE, 8, 8, TARGET_LINE, &TapiClose},
    {OID_TAPI_CLOSE_CALL, 8, 8, TARGET_CALL, &TapiCloseCall},
    {OID_TAPI_CONDITIONAL_MEDIA_DETECTION, 124, 124, TARGET_LINE, &TapiMediaDetection},
    {OID_TAPI_DIAL, 16, 16, TARGET_CALL, &TapiDial},
    {OID_TAPI_DROP, 12, 16, TARGET_CALL, &TapiDrop},
    {OID_TAPI_PROVIDER_SHUTDOWN, 4, 4, TARGET_NONE, &TapiProviderShutdown},
    {OID_TAPI_SECURE_CALL, 8, 8, TARGET_CALL, &TapiUnavailable},
    {OID_TAPI_SELECT_EXT_VERSION, 12, 12, TARGET_LINE, &TapiUnavailable},
    {OID_TAPI_SEND_USER_USER_INFO, 16, 16, TARGET_CALL, &TapiUnavailable},
    {OID_TAPI_SET_APP_SPECIFIC, 12, 12, TARGET_CALL, &TapiUnavailable},
    {OID_TAPI_SET_CALL_PARAMS, 40, 40, TARGET_CALL, &TapiNothing},
    {OID_TAPI_SET_DEFAULT_MEDIA_DETECTION, 12, 12, TARGET_LINE, &TapiMediaDetection},
    {OID_TAPI_SET_DEV_CONFIG, 24, 24, TARGET_NONE, &TapiSetDevConfig},
    {OID_TAPI_SET_MEDIA_MODE, 12, 12, TARGET_CALL, &TapiNothing},
    {OID_TAPI_SET_STATUS_MESSAGES, 16, 16, TARGET_LINE, &TapiSetStatusMessages},
};

/* Every row with a target has room for it. */
template <std::size_t N> constexpr bool TargetsFit(const TapiOid (&table)[N]) {
    for (const TapiOid& entry : table) {
        // The target's 4 bytes start at offset 4, so such a row needs a minimum of at least 8; the
        // close requests are exactly that long.
        if (entry.target != TARGET_NONE && entry.minimum < TARGET_AT + 4) {
            return false;
        }
    }
    return true;
}
static_assert(TargetsFit(QUERY_OIDS) && TargetsFit(SET_OIDS));

// Finds the request's row, checks the length, looks up the target and runs the handler. An id that
// is not in the table gives NDIS_STATUS_INVALID_OID with both counts 0.
template <std::size_t N>
NDIS_STATUS Dispatch(const TapiOid (&table)[N], MiniportAdapter* adapter, NDIS_OID oid,
                     PVOID buffer, ULONG length, PULONG done, PULONG needed) {
    for (const TapiOid& entry : table) {
        if (entry.oid != oid) {
            continue;
        }
        if (buffer == nullptr || length < entry.minimum) {
            *done = 0;
            *needed = entry.needed;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        *done = length;
        *needed = length;
        u8* request = static_cast<u8*>(buffer);
        // Held across both the target lookup and the handler, so the link found is still the open
        // one when the handler uses it. Handlers return through the release below and must not
        // acquire or release for themselves.
        Acquire(adapter);
        LinkRecord* link = nullptr;
        NDIS_STATUS status = TargetLink(adapter, entry.target, request, &link);
        if (status == NDIS_STATUS_SUCCESS) {
            status = entry.handler(adapter, link, request, length);
        }
        Release(adapter);
        return status;
    }
    *done = 0;
    *needed = 0;
    return NDIS_STATUS_INVALID_OID;
}

} // namespace

NDIS_STATUS TapiQueryInformation(MiniportAdapter* adapter, NDIS_OID oid, PVOID buffer, ULONG length,
                                 PULONG written, PULONG needed) {
    return Dispatch(QUERY_OIDS, adapter, oid, buffer, length, written, needed);
}

NDIS_STATUS TapiSetInformation(MiniportAdapter* adapter, NDIS_OID oid, PVOID buffer, ULONG length,
                               PULONG read, PULONG needed) {
    return Dispatch(SET_OIDS, adapter, oid, buffer, length, read, needed);
}

void TapiShutdown(MiniportAdapter* adapter) {
    // Acquired here because this entry is not reached through Dispatch, unlike the shutdown
    // request that shares ShutdownLinks.
    Acquire(adapter);
    ShutdownLinks(adapter);
    Release(adapter);
}

/* ------------------------------------------------------------ dial strings */

void ParseDialString(const u8* text, u32 size, char* number, char* subaddress, char* uui) {
    // Characters go to the current target, and the separators switch it. \"030-12|55^hi\" gives
    // the number \"03012\", the subaddress 0x50 followed by \"55\", and the user data \"hi\". The
    // outputs must be terminated strings on entry; they are appended to, not cleared.
    char* target = number;
    BOOLEAN digits = TRUE;
    for (u32 i = 0; i < size; ++i) {
        const u8 c = text[i];
        // In the number and subaddress, characters that are not dial characters are skipped, so
        // dashes and blanks may stay in the string. After '^' anything up to 127 is kept as text,
        // apart from the two separators.
        if (digits ? !DialDigit(c) : c > 127) {
            continue;
        }
        if (c == '|') {
            digits = TRUE;
            if (subaddress[0] == '\0') {
                target = subaddress;
                // The identifier also marks the subaddress as given, so a second '|' finds it
                // non-empty even if no digit followed the first; what comes after the second one
                // is dropped.
                Append(subaddress, static_cast<char>(0x50));
            } else {
                target = nullptr;
            }
            continue;
        }
        if (c == '^') {
            digits = FALSE;
            // A caller without a field for user data passes null, as for the calling number; the
            // text after '^' is then read and dropped. A further '^' after text was stored is
            // dropped in the same way.
            target = uui != nullptr && uui[0] == '\0' ? uui : nullptr;
            continue;
        }
        if (target != nullptr && c != 0) {
            Append(target, static_cast<char>(c));
        }
    }
}

/* ------------------------------------------------------------ state handlers */

void TapiCallStateHandler(MiniportAdapter* adapter, LinkRecord* link, u32 state, u32 mode) {
    // Each report ends the limit of the stage before, even one that repeats the current state.
    // OFFERING arms its own limit below; for the other states the caller arms one after this
    // returns.
    CancelTimer(&link->call_timer);
    const u32 previous = link->call_state;
    // Read before anything changes: it tells whether there is a call to hang up, so a repeated
    // DISCONNECTED, or one after IDLE, sends no second Capi_Disconnect.
    const BOOLEAN active =
        previous != 0 && previous != LINECALLSTATE_IDLE && previous != LINECALLSTATE_DISCONNECTED;
    switch (state) {
    case LINECALLSTATE_CONNECTED:
        LinkLineUp(link);
        break;
    case LINECALLSTATE_IDLE:
        if (active) {
            // Calls itself once, so that an active call is hung up and reported as DISCONNECTED
            // before IDLE. The nested call finds the state still active; afterwards it is
            // DISCONNECTED and the outer call goes on to IDLE.
            TapiCallStateHandler(adapter, link, LINECALLSTATE_DISCONNECTED,
                                 LINEDISCONNECTMODE_UNKNOWN);
        }
        // The next call's first ring has to count as 1 again, since that is what makes
        // TapiLineDevStateHandler announce a new call.
        link->ring_count = 0;
        break;
    case LINECALLSTATE_OFFERING:
        SetCallTimer(link, CALL_TIMER_OFFERING_MS);
        break;
    case LINECALLSTATE_DISCONNECTED:
        if (active) {
            Capi_Disconnect(link->line);
            LinkLineDown(link);
        }
        break;
    default:
        break;
    }
    // Compared with the link's present state and not `previous`, as the nested call above may have
    // changed it. The actions in the switch have run by now, so a repeated state suppresses only
    // the event.
    if (state == link->call_state) {
        return;
    }
    link->call_state = state;
    // The new state is stored even when no event goes out, so status queries stay right for states
    // the client did not enable.
    if ((state & link->call_states_enabled) != 0 && link->owner != nullptr) {
        Indicate(adapter, link, LINE_CALLSTATE, state, mode, link->media_mode);
    }
}

// Translates a line event into up to three reports, in this order: a new call, the line state
// itself, and the call state that follows from it.
void TapiLineDevStateHandler(MiniportAdapter* adapter, LinkRecord* link, u32 state) {
    u32 call = 0;
    u32 mode = 0;
    const BOOLEAN in_call =
        link->call_state != LINECALLSTATE_IDLE && link->call_state != LINECALLSTATE_DISCONNECTED;
    switch (state) {
    case LINEDEVSTATE_RINGING:
        // Only the first ring offers the call. The second and third just report the line state
        // again, with counts 2 and 3.
        if (++link->ring_count == 1) {
            call = LINECALLSTATE_OFFERING;
        }
        break;
    case LINEDEVSTATE_CONNECTED:
        call = LINECALLSTATE_CONNECTED;
        break;
    case LINEDEVSTATE_DISCONNECTED:
    case LINEDEVSTATE_OUTOFSERVICE:
        if (in_call) {
            call = LINECALLSTATE_DISCONNECTED;
            if (state == LINEDEVSTATE_OUTOFSERVICE) {
                mode = LINEDISCONNECTMODE_UNKNOWN;
            } else {
                // Taken from the state before the change: a disconnect while still DIALING is
                // reported as busy, one from another call state as a normal end.
                mode = link->call_state == LINECALLSTATE_DIALING ? LINEDISCONNECTMODE_BUSY
                                                                 : LINEDISCONNECTMODE_NORMAL;
            }
        }
        break;
    case LINEDEVSTATE_OPEN:
    case LINEDEVSTATE_CLOSE:
        call = LINECALLSTATE_IDLE;
        break;
    default:
        break;
    }
    link->line_dev_state = state;
    // A line nobody has open records its state and stops here: no event is sent and the call state
    // does not move.
    if (link->owner == nullptr) {
        return;
    }
    if (call == LINECALLSTATE_OFFERING) {
        NDIS_TAPI_EVENT event;
        Indicate(adapter, link, LINE_NEWCALL, link->link_token, 0, 0, &event);
        // The receiver of LINE_NEWCALL returns its own handle for the call in the second
        // parameter. It must be stored before the reports below, which carry it as the call
        // handle.
        link->tapi_call = event.ulParam2;
    }
    if ((state & link->line_dev_states_enabled) != 0 && state != LINEDEVSTATE_CLOSE) {
        const BOOLEAN ringing = state == LINEDEVSTATE_RINGING;
        Indicate(adapter, link, LINE_LINEDEVSTATE, state, ringing ? 1 : 0,
                 ringing ? link->ring_count : 0);
    }
    if (call != 0) {
        TapiCallStateHandler(adapter, link, call, mode);
    }
}

// Reached when the closing call has ended or when the close timer runs out. Whichever comes first
// clears the flag, so the other returns at once and the request is completed to NDIS a single
// time.
void TapiCloseComplete(MiniportAdapter* adapter, LinkRecord* link) {
    if (!link->close_pending) {
        return;
    }
    link->close_pending = 0;
    CancelTimer(&link->close_timer);
    TapiLineDevStateHandler(adapter, link, LINEDEVSTATE_CLOSE);
    LinkRelease(link);
    // The link is released and its flag cleared before this, so whatever runs between Suspend and
    // Resume sees a finished close. The count Suspend returns must go back to Resume.
    const u8 count = Suspend(adapter);
    NdisMSetInformationComplete(adapter->miniport_handle, NDIS_STATUS_SUCCESS);
    Resume(adapter, count);
}

void TapiListenDelayStart(LinkRecord* link) {
    if (link == nullptr || link->owner == nullptr) {
        return;
    }
    // Starting again while the delay is running gives it a fresh 2000 ms. TapiDelayTimerHandler
    // and StopListenDelay clear the flag.
    link->listen_delay_running = 1;
    NdisMSetTimer(&link->delay_timer, LISTEN_DELAY_MS);
}

/* ------------------------------------------------------------ timers */

void TapiCallTimerHandler(PVOID, PVOID context, PVOID, PVOID) {
    // What an expired limit means depends on the call state at that moment. A timer that fires
    // after the call has connected or ended falls to the default case and does nothing.
    auto* link = static_cast<LinkRecord*>(context);
    MiniportAdapter* adapter = link->line->adapter;
    Acquire(adapter);
    CapiLine* line = link->line;
    switch (link->call_state) {
    case LINECALLSTATE_DIALING:
        // A plci_state other than 0 means the connect request has got somewhere, so the call gets
        // the longer limit instead of being ended. It is armed after the report, which would
        // otherwise cancel it.
        if (line->plci_state != 0) {
            TapiCallStateHandler(adapter, link, LINECALLSTATE_PROCEEDING, 0);
            SetCallTimer(link, CALL_TIMER_PROCEEDING_MS);
        } else {
            LinkLineError(link, WAN_ERROR_TIMEOUT);
            TapiCallStateHandler(adapter, link, LINECALLSTATE_DISCONNECTED,
                                 LINEDISCONNECTMODE_BUSY);
        }
        break;
    case LINECALLSTATE_PROCEEDING:
        // The call is ended unless ncci_state has reached 7; in that state the timer leaves it
        // alone.
        if (line->ncci_state != 7) {
            LinkLineError(link, WAN_ERROR_TIMEOUT);
            TapiCallStateHandler(adapter, link, LINECALLSTATE_DISCONNECTED,
                                 LINEDISCONNECTMODE_NOANSWER);
        }
        break;
    case LINECALLSTATE_OFFERING:
    case LINECALLSTATE_ACCEPTED:
        // An offered call that was not accepted within 5000 ms and an answered one that did not
        // connect within 6000 ms both end here. The error is reported before the disconnect takes
        // the link down.
        LinkLineError(link, WAN_ERROR_TIMEOUT);
        TapiCallStateHandler(adapter, link, LINECALLSTATE_DISCONNECTED,
                             LINEDISCONNECTMODE_NOANSWER);
        break;
    default:
        break;
    }
    Release(adapter);
}

void TapiDelayTimerHandler(PVOID, PVOID context, PVOID, PVOID) {
    auto* link = static_cast<LinkRecord*>(context);
    CapiLine* line = link->line;
    MiniportAdapter* adapter = line->adapter;
    Acquire(adapter);
    // Cleared first, so the delay counts as over when the held-back call is reported below.
    link->listen_delay_running = 0;
    NDIS_Log_String(line, "Listen Site Delay Timeout");
    if (link->call_deferred) {
        link->call_deferred = 0;
        // The caller may have given up during the delay, so the call rings only if its connection
        // is still in state 3; otherwise it is forgotten without a report.
        if (line->plci_state == 3) {
            TapiLineDevStateHandler(adapter, link, LINEDEVSTATE_RINGING);
        }
    }
    Release(adapter);
}

void TapiCloseTimerHandler(PVOID, PVOID context, PVOID, PVOID) {
    auto* link = static_cast<LinkRecord*>(context);
    MiniportAdapter* adapter = link->line->adapter;
    Acquire(adapter);
    // Tested once the adapter is held, because the close may have been completed while this
    // handler waited.
    if (link->close_pending) {
        NDIS_Log_String(link->line, "TAPI Close Timeout");
        TapiCloseComplete(adapter, link);
    }
    Release(adapter);
}

} // namespace wanorva
