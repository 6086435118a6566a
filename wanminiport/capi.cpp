/* The CAPI client of a line, as far as it reaches before the data path and
   the TAPI provider: initialisation and termination of the lines, the
   application id and controller from the registration, the intake of
   received messages with the messages handled in every state, the driver's
   MANUFACTURER indications and confirmations, the log line, and the
   requests that the line thread sends at PASSIVE_LEVEL (the AP question,
   the profile check, multilink on and off).

   A received message is outside input: every field is read within the
   length the driver returned. */
#include "wanorva.h"

#include "orva/manufacturer.h"

#include <span>

namespace wanorva {

namespace {

enum : u32 {
    // Lengths count from the start of the message. The header of 16 is the 8-byte CAPI header, 4
    // bytes of controller and 4 of function; the other MANU sizes add the payload a message must
    // carry, 1, 4 or 6 bytes.
    CAPI_HEADER = 8,
    MANU_HEADER = 16,
    MANU_AP_SIZE = 17,
    MANU_DWORD_SIZE = 20,
    MANU_BOD_SIZE = 22,
    MANU_OFFSET_CONTROLLER = 8,
    MANU_OFFSET_FUNCTION = 12,
    MANU_OFFSET_PAYLOAD = 16,
    LOG_LEVEL = 5,
    NAME_PAYLOAD_MAX = 16,
};

constexpr u8 CAPI_INFO = 0x08;
constexpr u8 CAPI_LISTEN = 0x05;
constexpr u8 CAPI_FACILITY = 0x80;
constexpr u8 CAPI_MANUFACTURER = 0xFF;
constexpr u8 CAPI_REQ = 0x80;
constexpr u8 CAPI_CONF = 0x81;
constexpr u8 CAPI_IND = 0x82;

constexpr NDIS_STATUS CAPI_INIT_FAILURE = static_cast<NDIS_STATUS>(0x80010004);

// Zero is skipped when the counter wraps, so requests are numbered from 1 up and 0xFFFF is
// followed by 1.
u16 NextMessageNumber(CapiLine* line) {
    if (++line->message_counter == 0) {
        line->message_counter = 1;
    }
    return line->message_counter;
}

/* A MANUFACTURER_REQ of the line: header only, the payload is the caller's. */
void BuildManufacturer(CapiLine* line, u8* m, u16 length, u32 function) {
    NdisZeroMemory(m, MANU_HEADER);
    put_u16(m, length);
    put_u16(m + 2, line->applid);
    m[4] = CAPI_MANUFACTURER;
    m[5] = CAPI_REQ;
    put_u16(m + 6, NextMessageNumber(line));
    put_u32(m + MANU_OFFSET_CONTROLLER, line->address & orva::kControllerMask);
    put_u32(m + MANU_OFFSET_FUNCTION, function);
}

// Settles the listen state from the confirmation. State 1 waits for a listen to be granted: Info 0
// makes it 2, an error returns it to 0. From another state it is the other way round, so an end of
// listening that succeeds gives 0 and one that fails gives 2. The Info word fills bytes 12 and 13,
// hence the minimum of 14.
void listen_conf(CapiLine* line, const u8* m, u32 length) {
    if (length < 14) {
        return;
    }
    const u16 info = get_u16(m + 12);
    if (info == 0) {
        line->listen_state = line->listen_state == 1 ? 2 : 0;
    } else {
        line->listen_state = line->listen_state == 1 ? 0 : 2;
    }
    if (line->listen_replay) {
        line->listen_replay = 0;
        Capi_Listen(line, line->listen_replay_value);
        return;
    }
    if (line->listen_state == 2) {
        TapiListenDelayStart(line->link);
        return;
    }
    // The state is 0 here, so listening has ended. A profile change for which change_profile
    // stopped the listening is picked up again at this point, unless a connection is in progress.
    if (line->plci_state == 0 && line->profile_changed) {
        MlpDecide(line, MLP_AT_LISTEN_CONF);
    }
}

/* Whether the entries of a measured payload differ from the line's at the
   same places: each one's first 24 bytes, then the rest by the new length. */
BOOLEAN EntriesDiffer(const u8* ours, const u8* theirs, u32 size) {
    // The walk steps by the length byte that opens each entry of the new payload, so it needs a
    // payload and size that measure_profile accepted; a length of 0 would not advance.
    // RtlCompareMemory returns how many bytes match, and anything short of the entry's length is a
    // difference.
    u32 at = PROFILE_HEAD;
    while (at < size) {
        const u32 entry = theirs[at];
        if (RtlCompareMemory(ours + at, theirs + at, entry) != entry) {
            return TRUE;
        }
        at += entry;
    }
    return FALSE;
}

// Takes over a new profile piece by piece, notes whether the settings, the multilink flags or the
// entries differ from the stored ones, and if so starts a new multilink decision. The caller must
// have checked that the message holds the 16-byte header, or the subtraction below would wrap to a
// huge length.
void change_profile(CapiLine* line, const u8* m, u32 length) {
    u32 available = length - MANU_OFFSET_PAYLOAD;
    if (available > PROFILE_SIZE) {
        available = PROFILE_SIZE;
    }
    const u8* payload = m + MANU_OFFSET_PAYLOAD;
    const orva::profile::ProfileSize measured =
        orva::profile::measure_profile(std::span<const u8>(payload, available));
    if (measured.fault != orva::profile::ProfileFault::none) {
        NDIS_Log_String(line, "Change Profile Ignored : Bad Profile");
        return;
    }
    u8* profile = Profile(line);
    /* The line device name is a fixed field that need not end in a zero. */
    if (payload[PROFILE_OFFSET_DEVICE_NAME] != '\0') {
        NdisMoveMemory(profile + PROFILE_OFFSET_DEVICE_NAME, payload + PROFILE_OFFSET_DEVICE_NAME,
                       PROFILE_DEVICE_NAME_SIZE);
    }
    // This first part is saved and replaced without a comparison, so a difference in it alone does
    // not set profile_changed. The settings after it are compared before their move, which would
    // make both sides equal.
    NdisMoveMemory(line->previous_profile, profile, PROFILE_KEPT);
    NdisMoveMemory(profile, payload, PROFILE_KEPT);
    const u32 settings = PROFILE_PREVIOUS - PROFILE_KEPT;
    NdisMoveMemory(line->previous_profile + PROFILE_KEPT, profile + PROFILE_KEPT, settings);
    const BOOLEAN settings_differ =
        RtlCompareMemory(profile + PROFILE_KEPT, payload + PROFILE_KEPT, settings) != settings;
    NdisMoveMemory(profile + PROFILE_KEPT, payload + PROFILE_KEPT, settings);
    line->previous_answer_mlp = profile[PROFILE_OFFSET_ANSWER_MLP];
    line->previous_dial_mlp = profile[PROFILE_OFFSET_DIAL_MLP];
    profile[PROFILE_OFFSET_ANSWER_MLP] = payload[PROFILE_OFFSET_ANSWER_MLP];
    profile[PROFILE_OFFSET_DIAL_MLP] = payload[PROFILE_OFFSET_DIAL_MLP];
    const BOOLEAN mlp_differ = line->previous_answer_mlp != profile[PROFILE_OFFSET_ANSWER_MLP] ||
                               line->previous_dial_mlp != profile[PROFILE_OFFSET_DIAL_MLP];
    const u16 count = get_u16(payload + PROFILE_OFFSET_ENTRY_COUNT);
    const BOOLEAN count_differs = get_u16(profile + PROFILE_OFFSET_ENTRY_COUNT) != count;
    put_u16(profile + PROFILE_OFFSET_ENTRY_COUNT, count);
    const BOOLEAN entries_differ = !count_differs && EntriesDiffer(profile, payload, measured.size);
    if (count_differs || entries_differ) {
        // The whole entry area is cleared first, so that a shorter new list leaves no remains of
        // the old one behind it.
        NdisZeroMemory(profile + PROFILE_HEAD, PROFILE_SIZE - PROFILE_HEAD);
        NdisMoveMemory(profile + PROFILE_HEAD, payload + PROFILE_HEAD,
                       measured.size - PROFILE_HEAD);
    }
    if (mlp_differ || settings_differ || count_differs || entries_differ) {
        line->profile_changed = 1;
    }
    if (!line->profile_changed || line->plci_state != 0) {
        return;
    }
    // With listening off and no request under way the decision is taken at once. While the line
    // listens, listening is ended first and listen_conf continues once that is confirmed.
    // Otherwise nothing starts here, and profile_changed keeps the change for later.
    if (line->listen_state == 0 && !line->mlp_outstanding) {
        MlpDecide(line, MLP_AT_CHANGE_PROFILE);
    } else if (line->listen_state == 2 || line->listen_state == 3) {
        Capi_Listen(line, 0);
    }
}

void change_name(CapiLine* line, const u8* m, u32 length) {
    /* Only a name whose zero lies within the message and within the
       profile's name field is taken. */
    u32 room = length - MANU_OFFSET_PAYLOAD;
    if (room > NAME_PAYLOAD_MAX) {
        room = NAME_PAYLOAD_MAX;
    }
    const u8* name = m + MANU_OFFSET_PAYLOAD;
    u32 size = 0;
    // For ABCD with its zero the payload has 5 bytes: room is 5, the scan stops at 4 and the name
    // is taken. Without the zero room is 4, the scan ends at 4 too, and size == room tells that no
    // zero was found.
    while (size < room && name[size] != '\0') {
        ++size;
    }
    if (size == room) {
        NDIS_Log_String(line, "Change Name Ignored : Name Too Long");
        return;
    }
    if (size == 0) {
        return;
    }
    u8* profile = Profile(line);
    NdisZeroMemory(profile, PROFILE_NAME_SIZE);
    NdisMoveMemory(profile, name, size);
    if (MiniportAdapter* adapter = line->adapter) {
        NdisZeroMemory(adapter->adapter_name, ADAPTER_NAME_SIZE);
        NdisMoveMemory(adapter->adapter_name, name, size);
    }
}

void manufacturer_ind(CapiLine* line, const u8* m, u32 length) {
    if (length < MANU_HEADER) {
        return;
    }
    const u32 function = get_u32(m + MANU_OFFSET_FUNCTION);
    // The first switch sets the least length for a function and the second acts on it, so fixed
    // fields are read only after their length is known. The profile and the name pass with the
    // bare header and are measured in their own handlers.
    u32 needed = MANU_HEADER;
    switch (function) {
    case orva::MANU_ORVA_ASSIGN_CONTROLLER:
        needed = MANU_DWORD_SIZE;
        break;
    case orva::MANU_ORVA_AP:
        needed = MANU_AP_SIZE;
        break;
    case orva::MANU_ORVA_BOD_CHANGE:
        needed = MANU_BOD_SIZE;
        break;
    default:
        break;
    }
    if (length < needed) {
        NDIS_Log_String(line, "Manufacturer Indication Ignored : Too Short");
        return;
    }
    const u8* payload = m + MANU_OFFSET_PAYLOAD;
    switch (function) {
    case orva::MANU_ORVA_CHANGE_PROFILE:
        change_profile(line, m, length);
        break;
    case orva::MANU_ORVA_ASSIGN_CONTROLLER:
        line->address = get_u32(payload);
        if (line->link != nullptr && line->link->owner != nullptr && line->link->listen_wish != 0) {
            Capi_Listen(line, 1);
        }
        break;
    case orva::MANU_ORVA_AP:
        line->ap_state = payload[0];
        break;
    case orva::MANU_ORVA_CHANGE_NAME:
        change_name(line, m, length);
        break;
    case orva::MANU_ORVA_BOD_CHANGE:
        NdisMoveMemory(Profile(line) + PROFILE_OFFSET_THRESHOLDS, payload, 6);
        break;
    default: /* MANU_ORVA_LAYER2_PROT and the rest */
        break;
    }
}

void mlp_confirmed(CapiLine* line, BOOLEAN on_request, u32 result);

void manufacturer_conf(CapiLine* line, const u8* m, u32 length) {
    if (length < MANU_HEADER) {
        return;
    }
    const u32 function = get_u32(m + MANU_OFFSET_FUNCTION);
    if (function == orva::MANU_ORVA_AP) {
        if (length >= MANU_AP_SIZE) {
            line->ap_state = m[MANU_OFFSET_PAYLOAD];
        }
        return;
    }
    if (function != orva::MANU_ORVA_REQUEST_MLP_ON && function != orva::MANU_ORVA_REQUEST_MLP_OFF) {
        return;
    }
    if (length < MANU_DWORD_SIZE) {
        NDIS_Log_String(line, "Manufacturer Confirmation Ignored : Too Short");
        return;
    }
    if (!line->mlp_outstanding) {
        /* Late: its request was already given up. */
        return;
    }
    mlp_confirmed(line, function == orva::MANU_ORVA_REQUEST_MLP_ON,
                  get_u32(m + MANU_OFFSET_PAYLOAD));
}

} // namespace

// Runs when no confirmation came for a multilink request. The flag is tested under the lock,
// because a confirmation may have got there first. The loss counts as result 0: a request to turn
// on is taken as refused, and whatever waited for the answer goes on.
void MlpConfirmationLost(CapiLine* line) {
    Acquire(line->adapter);
    if (line->mlp_outstanding) {
        NDIS_Log_String(line, "NDISWAN MLP Confirmation Timeout");
        mlp_confirmed(line, line->mlp_on, 0);
    }
    Release(line->adapter);
}

namespace {

// Ends an outstanding multilink request and moves on to what waited for it: another multilink
// request if the state no longer fits, else a pending connect, a stored listen and the standing
// listen wish. The caller holds the adapter lock, which mlp gives up for a while.
void mlp_confirmed(CapiLine* line, BOOLEAN on_request, u32 result) {
    StopMlpWatch(line->user);
    if (on_request && result == 0) {
        line->mlp_on = 0;
    }
    line->mlp_outstanding = 0;
    // A profile that changed while the request was out needs multilink turned off and on again.
    // The off request goes now; its confirmation comes back here with on_request false, and the
    // branch below turns multilink on with the new profile if that still wants it.
    if (line->profile_changed && line->mlp_on) {
        NDIS_Log_String(line, "NDISWAN turn off MLP -- 2");
        mlp(line, 0);
        return;
    }
    // Only the end of an off request may start an on request here; otherwise a refused one would
    // be sent again and again.
    if (!on_request && MlpWanted(line)) {
        NDIS_Log_String(line, "NDISWAN turn on MLP -- 2");
        mlp(line, 1);
        return;
    }
    if (line->connect_pending) {
        Capi_Connect(line);
    }
    if (line->listen_replay) {
        line->listen_replay = 0;
        Capi_Listen(line, line->listen_replay_value);
    }
    if (line->link != nullptr && line->link->owner != nullptr && line->link->listen_wish != 0) {
        Capi_Listen(line, 1);
    }
}

void Dispatch(CapiLine* line, const u8* m, u32 length, u8 command, u8 subcommand);

} // namespace

NDIS_STATUS CapiInitialize(MiniportAdapter* adapter) {
    BOOLEAN failed = FALSE;
    for (u32 i = 0; i < adapter->line_count && !failed; ++i) {
        CapiLine* line = adapter->lines[i];
        line->adapter = adapter;
        line->address = 0;
        line->profile_token = KeIssuePointerToken(&line->profile);
        if (line->profile_token == 0 || !AddUser(line, &line->user)) {
            failed = TRUE;
        }
    }
    if (!failed) {
        return NDIS_STATUS_SUCCESS;
    }
    for (u32 i = 0; i < adapter->line_count; ++i) {
        CapiLineTerminate(adapter->lines[i]);
    }
    return CAPI_INIT_FAILURE;
}

// Each resource is tested and then reset, so a second call, or a call for a line that was never
// started, does nothing.
void CapiLineTerminate(CapiLine* line) {
    if (line->user != nullptr) {
        DelUser(line->user);
        line->user = nullptr;
    }
    if (line->profile_token != 0) {
        KeReleasePointerToken(line->profile_token);
        line->profile_token = 0;
    }
}

void SetCapiID(CapiLine* line, u16 applid, u32 controller) {
    line->applid = applid;
    line->address = controller;
}

u8* GetCapiWanPtr(CapiLine* line) {
    return Profile(line);
}

void ProcessMsg(CapiLine* line, const u8* m, u32 length) {
    if (line == nullptr || m == nullptr || length < CAPI_HEADER) {
        return;
    }
    const u16 own = get_u16(m);
    if (own < CAPI_HEADER || own > length) {
        return;
    }
    // Handlers see the length the message states, not the buffer's: a 20-byte message in 40
    // returned bytes is handled as 20 and the rest is ignored.
    length = own;
    const u8 command = m[4];
    const u8 subcommand = m[5];
    if (subcommand != CAPI_CONF && subcommand != CAPI_IND) {
        return;
    }
    /* Every state the message changes changes under the adapter lock. */
    Acquire(line->adapter);
    Dispatch(line, m, length, command, subcommand);
    Release(line->adapter);
}

namespace {

void Dispatch(CapiLine* line, const u8* m, u32 length, u8 command, u8 subcommand) {
    switch (command) {
    case CAPI_FACILITY:
    case CAPI_INFO:
        return;
    case CAPI_LISTEN:
        if (subcommand == CAPI_CONF) {
            listen_conf(line, m, length);
        }
        return;
    case CAPI_MANUFACTURER:
        if (subcommand == CAPI_IND) {
            manufacturer_ind(line, m, length);
        } else {
            manufacturer_conf(line, m, length);
        }
        return;
    default:
        CapiPhysical(line, m, length);
        return;
    }
}

} // namespace

void NDIS_Log_String(CapiLine* line, const char* text) {
    if (line == nullptr || text == nullptr || !UserAttached(line->user)) {
        return;
    }
    // The length word covers the header and the level byte, 17 in all. The text goes as a separate
    // part with its closing zero, so "ISDN halt" adds 10 bytes.
    u8 m[MANU_HEADER + 1];
    BuildManufacturer(line, m, sizeof m, orva::MANU_ORVA_LOG_STRING);
    m[MANU_OFFSET_PAYLOAD] = LOG_LEVEL;
    PutMessageEx(line->user, m, reinterpret_cast<const u8*>(text), wan_strlen(text) + 1, 1);
}

void AskAP(CapiLine* line) {
    u8 m[MANU_HEADER];
    BuildManufacturer(line, m, sizeof m, orva::MANU_ORVA_AP);
    ManuMessage(line->user, m);
}

void TriggerMLPCheck(CapiLine* line) {
    u8 m[MANU_HEADER];
    BuildManufacturer(line, m, sizeof m, orva::MANU_ORVA_CHK_NDIS_PROFILE);
    ManuMessage(line->user, m);
}

// Each direction needs two bytes: the answer flag counts only together with byte 90, the dial flag
// only with byte 91. One complete pair is enough.
u8 MlpWanted(const CapiLine* line) {
    const u8* p = reinterpret_cast<const u8*>(&line->profile);
    return (p[PROFILE_OFFSET_ANSWER_MLP] != 0 && p[90] != 0) ||
           (p[PROFILE_OFFSET_DIAL_MLP] != 0 && p[91] != 0);
}

// Sends the request that turns multilink on, with the profile as payload, or off, with the bare
// header. The new state is set before the request goes out and put back if it cannot be sent.
// Because the lock is given up meanwhile, a caller must not rely on line state it read before the
// call.
void mlp(CapiLine* line, u8 on) {
    if (!on && !line->mlp_on) {
        return;
    }
    MiniportAdapter* adapter = line->adapter;
    u8 m[u32{MANU_HEADER} + PROFILE_SIZE];
    u32 length = MANU_HEADER;
    if (on) {
        const u32 size = orva::profile::GetProfileSize(
            std::span<const u8>(reinterpret_cast<const u8*>(&line->profile), PROFILE_SIZE));
        if (size == 0) {
            NDIS_Log_String(line, "NDISWAN MLP Ignored : Bad Profile");
            return;
        }
        NdisMoveMemory(m + MANU_HEADER, &line->profile, size);
        length += size;
    }
    Acquire(adapter);
    const u8 was_on = line->mlp_on;
    const u8 was_changed = line->profile_changed;
    // Cleared before the request goes out, so a change that arrives while it is under way sets the
    // flag again and mlp_confirmed can act on it.
    line->profile_changed = 0;
    line->mlp_on = on;
    line->mlp_outstanding = 1;
    BuildManufacturer(line, m, static_cast<u16>(length),
                      on ? orva::MANU_ORVA_REQUEST_MLP_ON : orva::MANU_ORVA_REQUEST_MLP_OFF);
    /* The driver serves the request at PASSIVE_LEVEL: the lock is given up
       around it; the state it set stands meanwhile. */
    const u8 count = Suspend(adapter);
    const BOOLEAN sent = ManuMessage(line->user, m);
    Resume(adapter, count);
    if (sent) {
        // The confirmation may already have come while the lock was given up; a watch started then
        // would guard a request that is over.
        if (line->mlp_outstanding) {
            StartMlpWatch(line->user);
        }
    } else {
        line->mlp_on = was_on;
        line->profile_changed = was_changed;
        line->mlp_outstanding = 0;
        NDIS_Log_String(line, "NDISWAN MLP Request Fail");
    }
    Release(adapter);
}

} // namespace wanorva
