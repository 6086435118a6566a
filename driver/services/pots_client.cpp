/* The analog-phone client (pots.h): set-up and removal, the message
   dispatch of the analog-phone thread, the call-level and B3-level tables
   and the requests the client sends.

   A client sends through ISDNORVA_capi_put_message only, from messages
   built in local buffers. Its call state (physical) and its B3 state
   (logical) change only on the analog-phone thread: the thread handles
   the client's messages, and the two timers, whose DPCs run at dispatch
   level, only post their expiry to it. A port works in local dialling when
   its adapter has the tone generator and its switch is JAPAN: the client
   then collects the digits under a dial tone and dials them at once;
   otherwise it dials when the handset is lifted and passes every key to
   the network. */
#include "pots.h"

#include "capi20.h"
#include "capi_down.h"
#include "capi_message.h"
#include "capi_path.h"
#include "families.h"
#include "orvalog.h"
#include "regutil.h"
#include "threads.h"

#include "orva/manufacturer.h"
#include "orva/registry_names.h"

#include <cstdio>
#include <cstring>

namespace isdnorva {

namespace names = orva::registry_names;

namespace {

enum : u32 {
    POTS_TAG = 0x53544F50, /* 'POTS' */
    DEBOUNCE_MS = 200,
    // Bit n of the mask admits calls with CIP value n, so the set bits 1, 4, 16 and 17 are the
    // services listed here.
    LISTEN_CIP_MASK = 0x00030012, /* speech, 3.1 kHz audio, telephony, fax group 2/3 */
    SWITCH_GERMANY = 9,
    SWITCH_JAPAN = names::kSwitchJapan,
    SWITCH_SINGAPORE = 15,
    POTS_EVENT_OFF_HOOK = 0x80,
    POTS_EVENT_ON_HOOK = 0x81,
    POTS_EVENT_LAST_KEY = 15,
    REJECT_USER_BUSY = 3,
    REJECT_REFUSED = 7,
    HLC_TELEPHONY = 1,
    HLC_FAX_G23 = 4,
};

/* The message sizes the client builds. */
enum : u16 {
    POTS_LISTEN_REQ_SIZE = 26,
    POTS_CONNECT_RESP_SIZE = 28,
    POTS_ALERT_REQ_SIZE = 13,
    POTS_CONNECT_ACTIVE_RESP_SIZE = 12,
    POTS_INFO_REQ_SIZE = 16,
    POTS_DISCONNECT_REQ_SIZE = 13,
    POTS_DISCONNECT_RESP_SIZE = 12,
    POTS_CONNECT_B3_REQ_SIZE = 13,
    POTS_CONNECT_B3_RESP_SIZE = 15,
    POTS_CONNECT_B3_ACTIVE_RESP_SIZE = 13, /* the NCCI and one zero byte */
    POTS_DISCONNECT_B3_REQ_SIZE = 13,
    POTS_DISCONNECT_B3_RESP_SIZE = 12,
    POTS_RESET_B3_RESP_SIZE = 12,
    POTS_MANUFACTURER_REQ_SIZE = 16,
    // The 12 bytes of header and address, 4 bytes of function code and 1 event byte make 17.
    // manufacturer_ind checks this length before it reads the event.
    POTS_EVENT_MIN = 17, /* up to the event byte */
};

/* Guards which client the analog-phone thread is serving and the clients'
   posted bits, between the thread, the timers' DPCs and the removal. */
KSPIN_LOCK serve_lock;
// The client that POTS_ServeNode is working on, null between two services. POTS_Client_Exit
// compares it with its own client to learn whether it has to wait for the thread.
POTS_Client* serving;

CapiEntry* capi_of(const POTS_Client* c) {
    return c->card->capi;
}

u8 switch_index(const POTS_Client* c) {
    return names::info_switch_index(c->card->info);
}

BOOLEAN local_dialling(const POTS_Client* c) {
    return (c->card->info & names::kInfoToneSupport) != 0 && switch_index(c) == SWITCH_JAPAN;
}

// CAPI keeps the PLCI in the low 16 bits of an NCCI, so the call's address can be recovered from a
// B3 address: NCCI 0x00010102 gives PLCI 0x0102. A PLCI passes through unchanged.
u32 plci_of(u32 address) {
    return address & 0xFFFF;
}

/* ---------------------------------------------------------- building */

/* A message of the client's in a local buffer: the header and address,
   then the parameters appended one by one. */
struct Builder {
    // Writes the fixed part with CAPI_MESSAGE_MAX as a provisional length. The true length is
    // known only after the last append, and done() puts it in.
    Builder(const POTS_Client* c, u8 command, u8 subcommand, u16 msgno, u32 address) {
        capi_put_header(m, CAPI_MESSAGE_MAX, c->applid, command, subcommand, msgno, address);
    }
    void byte(u8 value) { m[at++] = value; }
    void word(u16 value) {
        capi_put_u16(m + at, value);
        at += 2;
    }
    void dword(u32 value) {
        capi_put_u32(m + at, value);
        at += 4;
    }
    void empty() { byte(0); }
    void text(const char* from, u32 count) {
        std::memcpy(m + at, from, count);
        at = static_cast<u16>(at + count);
    }
    /* A number or subaddress structure: its type octets, then the
       characters; empty when there are none. */
    template <u32 N> void number(const u8 (&type)[N], const char* from, u32 max) {
        // The length byte counts the type octets as well as the characters. Digits "123" with the
        // type octet 0x80 become 04 80 31 32 33. With at most 32 characters and 2 type octets the
        // length stays far below 0xFF, the value that announces a long structure.
        const u32 count = static_cast<u32>(strnlen(from, max));
        if (count == 0) {
            empty();
            return;
        }
        byte(static_cast<u8>(count + N));
        for (u8 octet : type) {
            byte(octet);
        }
        text(from, count);
    }
    /* B1 64 kbit/s transparent, B2 transparent, B3 none: the voice path. */
    void b_protocol() {
        // Three words and three empty structures are 9 bytes, so the whole structure takes 10
        // bytes in the message. The words select B1, B2 and B3; the empty structures are their
        // configurations.
        byte(9);
        word(1);
        word(1);
        word(0);
        empty();
        empty();
        empty();
    }
    const u8* done() {
        capi_put_u16(m + CAPI_OFFSET_LENGTH, at);
        return m;
    }

    u8 m[CAPI_MESSAGE_MAX];
    // Appending starts right behind the header and the address. The longest message built here is
    // a CONNECT_REQ with 20 digits, a 32-character MSN and a 32-character subaddress, which comes
    // to 121 bytes.
    u16 at = CAPI_MESSAGE_MIN;
};

/* TRUE when the message went down. */
BOOLEAN put(POTS_Client* c, Builder& b) {
    // done() must run first: it stores the length that is read back from the message for the send.
    // Callers that changed a state before sending use the result to put the old state back.
    const u8* m = b.done();
    return ISDNORVA_capi_put_message(capi_of(c), c->applid, m, capi_get_u16(m)) == CAPI_INFO_OK;
}

/* A response or request of the header and address alone, or with empty
   structures behind. */
BOOLEAN put_plain(POTS_Client* c, u8 command, u8 subcommand, u16 msgno, u32 address, u32 empties) {
    Builder b(c, command, subcommand, msgno, address);
    for (u32 i = 0; i < empties; ++i) {
        b.empty();
    }
    return put(c, b);
}

/* ---------------------------------------------------------- reading */

/* One structure of a received message: its contents start at `at` and
   hold `length` bytes, all inside the message. */
struct Field {
    u16 at;
    u16 length;
};

/* The structure at `*offset` of a message of `size` bytes; FALSE when it
   does not lie wholly inside. Moves `*offset` behind it. */
BOOLEAN next_field(const u8* m, u16 size, u16* offset, Field* field) {
    if (*offset >= size) {
        return FALSE;
    }
    // The arithmetic is done in 32 bits, so that an offset plus a length near 65535 cannot wrap
    // round and pass the range checks below.
    u32 at = *offset + 1u;
    u32 length = m[*offset];
    // A length byte of 0xFF means that the real length follows as a 16-bit word. The contents of
    // such a structure start 3 bytes behind its beginning instead of 1, and the word itself has to
    // lie inside the message too.
    if (length == 0xFF) {
        if (at + 2 > size) {
            return FALSE;
        }
        length = capi_get_u16(m + at);
        at += 2;
    }
    if (at + length > size) {
        return FALSE;
    }
    field->at = static_cast<u16>(at);
    field->length = static_cast<u16>(length);
    *offset = static_cast<u16>(at + length);
    return TRUE;
}

/* ---------------------------------------------------------- requests to the port */

void port_request(POTS_Client* c, u32 function) {
    if (c->card == nullptr) {
        return;
    }
    Builder b(c, CAPI_MANUFACTURER, CAPI_REQ, 1, c->card->controller);
    b.dword(function);
    put(c, b);
}

void POTS_User_Tone(POTS_Client* c, u32 function) {
    port_request(c, function);
}

void POTS_User_Disconnect(POTS_Client* c) {
    port_request(c, orva::MANU_ORVA_POTS_DISC);
}

void POTS_User_Ring(POTS_Client* c, u8 on) {
    port_request(c, on ? orva::MANU_ORVA_POTS_RING_ON : orva::MANU_ORVA_POTS_RING_OFF);
}

/* Local dialling's answer to a call that failed or ended: voice path off,
   dial tone off, busy tone on until the handset is hung up. */
void busy_signal(POTS_Client* c) {
    // Without local dialling nothing is sent, so callers may use this for either kind of port.
    if (local_dialling(c)) {
        POTS_User_Disconnect(c);
        POTS_User_Tone(c, orva::MANU_ORVA_DIAL_TONE_OFF);
        POTS_User_Tone(c, orva::MANU_ORVA_BUSY_TONE_ON);
    }
}

void log_line(POTS_Client* c, const char* text) {
    Log_String(capi_of(c), text, c->card->instance, 0, 0);
}

/* ---------------------------------------------------------- state */

void new_physical_state(POTS_Client* c, i32 state) {
    // Entering idle through this function also drops the PLCI or NCCI of the finished call.
    // connect_req and Capi_Info send to c->address as it stands, so a direct assignment of the
    // idle state would leave them a stale address.
    c->physical_state = state;
    /* Idle, the client's object is its controller again. */
    if (state == POTS_PHYS_IDLE) {
        c->address = c->card->controller;
    }
}

/* ---------------------------------------------------------- timers */

void StartDebounceTimer(POTS_Client* c) {
    // An earlier expiry can be in three places: still in the timer, in the DPC queue, or already
    // posted as a bit. All three are cleared before the timer is armed again, so that an old
    // expiry does not cut the new 200 ms short.
    KeCancelTimer(&c->debounce_timer);
    KeRemoveQueueDpc(&c->debounce_dpc);
    {
        SpinLockGuard guard(&serve_lock);
        c->posted &= ~POTS_POSTED_DEBOUNCE;
    }
    LARGE_INTEGER due;
    // A negative due time is relative and counts units of 100 ns: 200 ms times 10000 gives
    // 2,000,000 units.
    due.QuadPart = -static_cast<LONGLONG>(DEBOUNCE_MS) * 10000;
    KeSetTimer(&c->debounce_timer, due, &c->debounce_dpc);
}

void StartStandByTimer(POTS_Client* c) {
    LARGE_INTEGER due;
    // Seconds become units of 100 ns: the default of 3 s gives 30,000,000, negative because the
    // time is relative.
    due.QuadPart = -static_cast<LONGLONG>(c->standby_time) * 10000000;
    // standby_expired acts only while this flag is set, so it has to be set for the expiry to have
    // any effect.
    c->standby_running = 1;
    KeSetTimer(&c->standby_timer, due, &c->standby_dpc);
}

void StopStandByTimer(POTS_Client* c) {
    if (!c->standby_running) {
        return;
    }
    // Removes the expiry from the timer, the DPC queue and the posted bits in turn. Clearing
    // standby_running also covers a bit that POTS_ServeNode has already taken out of `posted`.
    KeCancelTimer(&c->standby_timer);
    KeRemoveQueueDpc(&c->standby_dpc);
    c->standby_running = 0;
    SpinLockGuard guard(&serve_lock);
    c->posted &= ~POTS_POSTED_STANDBY;
}

void RestartStandByTimer(POTS_Client* c) {
    StopStandByTimer(c);
    StartStandByTimer(c);
}

/* The DPCs hand the expiry to the analog-phone thread, which alone acts on
   the client. With no free notification node the bit waits for the
   client's next notification. */
void post(POTS_Client* c, LONG bit) {
    {
        SpinLockGuard guard(&serve_lock);
        // Once POTS_Client_Exit has set `closing` under this lock, an expiry is neither recorded
        // nor queued, so the removal gets no new node from a timer that posts later.
        if (c->closing) {
            return;
        }
        c->posted |= bit;
    }
    // The notification carries the token and not the pointer, so a node that is served late is
    // looked up again before the client is touched.
    CapiEntry* capi = capi_of(c);
    QueueNotify(capi, &capi->pots_queue, &capi->pots_event, c->token);
}

void DebounceProc(PKDPC, PVOID context, PVOID, PVOID) {
    post(static_cast<POTS_Client*>(context), POTS_POSTED_DEBOUNCE);
}

void StandByProc(PKDPC, PVOID context, PVOID, PVOID) {
    post(static_cast<POTS_Client*>(context), POTS_POSTED_STANDBY);
}

/* ---------------------------------------------------------- listening */

void Capi_Listen(POTS_Client* c, u8 on) {
    // A request goes out only when it would change something and no earlier one is unanswered.
    // While a confirmation is awaited the call is dropped, not remembered, so there is one
    // LISTEN_REQ in flight at most and listen_conf knows which one was answered.
    const u32 before = c->listen_state;
    if (before == POTS_LISTEN_REQUESTED || before == POTS_LISTEN_OFF_REQUESTED ||
        (!on && before == POTS_LISTEN_OFF) || (on && before == POTS_LISTEN_ON)) {
        return;
    }
    Builder b(c, CAPI_LISTEN, CAPI_REQ, 1, c->address & CAPI_CONTROLLER_MASK);
    // The parameters are the info mask, the CIP mask, the second CIP mask and an empty calling
    // number and subaddress. Listening is switched off by the same message with a CIP mask of 0.
    b.dword(0);
    b.dword(on ? u32{LISTEN_CIP_MASK} : 0u);
    b.dword(0);
    b.empty();
    b.empty();
    // The state changes before the message goes out. At set-up this is reached from
    // POTS_Client_Init, and the analog-phone thread could handle the confirmation before put
    // returns; listen_conf would then not find the request it belongs to and would record the port
    // as not listening.
    c->listen_state = on ? POTS_LISTEN_REQUESTED : POTS_LISTEN_OFF_REQUESTED;
    if (!put(c, b)) {
        c->listen_state = on ? POTS_LISTEN_OFF : POTS_LISTEN_ON;
    }
}

void listen_conf(POTS_Client* c, const u8* m, u16 length) {
    if (length < SIMPLE_CONF_SIZE) {
        return;
    }
    // A refused request leaves the listening as it was, so the state falls back to what it was
    // before the request: a failed switch-off ends in POTS_LISTEN_ON.
    const BOOLEAN ok = capi_get_u16(m + CONF_OFFSET_INFO) == CAPI_INFO_OK;
    if (c->listen_state == POTS_LISTEN_REQUESTED) {
        c->listen_state = ok ? POTS_LISTEN_ON : POTS_LISTEN_OFF;
    } else {
        c->listen_state = ok ? POTS_LISTEN_OFF : POTS_LISTEN_ON;
    }
}

/* ---------------------------------------------------------- call control */

void alert_req(POTS_Client* c) {
    if (c->physical_state == POTS_PHYS_RINGING) {
        put_plain(c, CAPI_ALERT, CAPI_REQ, 1, c->address, 1);
    }
}

// Answers an offered call: `reject` 0 accepts it and any other value turns it down. The protocol
// and the empty structures are sent in both cases, which gives a fixed 28 bytes.
BOOLEAN connect_resp(POTS_Client* c, u16 msgno, u32 plci, u16 reject) {
    Builder b(c, CAPI_CONNECT, CAPI_RESP, msgno, plci);
    b.word(reject);
    b.b_protocol();
    b.empty(); /* connected number */
    b.empty(); /* connected subaddress */
    b.empty(); /* LLC */
    b.empty(); /* additional info */
    return put(c, b);
}

// Reached from the idle state, where c->address is the controller, which is what a CONNECT_REQ
// must be addressed to. The call gets its PLCI only with the confirmation, in connect_conf.
void connect_req(POTS_Client* c) {
    Builder b(c, CAPI_CONNECT, CAPI_REQ, 1, c->address);
    b.word(c->voice_cip);
    const u8 called_type[] = {0x80};
    const u8 calling_type[] = {0x00, 0x80};
    const u8 nsap_type[] = {0x80, 0x50};
    // Empty digits give an empty called number. That is the normal case without local dialling,
    // where the call is set up when the handset is lifted and the digits follow one by one through
    // Capi_Info.
    b.number(called_type, c->digits, POTS_DIGITS_MAX);
    b.number(calling_type, c->msn, POTS_NUMBER_FIELD - 1);
    b.empty(); /* called party subaddress */
    b.number(nsap_type, c->subaddress, POTS_NUMBER_FIELD - 1);
    b.b_protocol();
    b.empty(); /* BC */
    b.empty(); /* LLC */
    b.empty(); /* HLC */
    b.empty(); /* additional info */
    new_physical_state(c, POTS_PHYS_DIALLING);
    if (!put(c, b)) {
        // Lifting the handset has switched listening off, so a call that could not be sent has to
        // switch it on again, or the port would stay deaf to incoming calls.
        new_physical_state(c, POTS_PHYS_IDLE);
        Capi_Listen(c, 1);
    }
}

// Moves the call one step forward from wherever it stands: idle dials, ringing answers, connected
// opens the B3 connection. Lifting the handset, the standby timer, the keys and connect_active_ind
// all use it, and in the other states it does nothing.
void Capi_Connect(POTS_Client* c) {
    switch (c->physical_state) {
    case POTS_PHYS_IDLE:
        connect_req(c);
        break;
    case POTS_PHYS_RINGING:
        // The bell is stopped before the call is accepted. If the response cannot be sent, the
        // state returns to ringing, from which lifting the handset can answer again.
        POTS_User_Ring(c, 0);
        c->physical_state = POTS_PHYS_ANSWERING;
        if (!connect_resp(c, 1, c->address, 0)) {
            c->physical_state = POTS_PHYS_RINGING;
        }
        break;
    case POTS_PHYS_CONNECTED:
        // B3 is requested only by the side that placed the call, for which connect_conf has set
        // b3_wanted. On an incoming call the flag is 0 and the port waits for the CONNECT_B3_IND.
        if (c->logical_state == POTS_B3_NONE && c->b3_wanted) {
            c->logical_state = POTS_B3_REQ;
            if (!put_plain(c, CAPI_CONNECT_B3, CAPI_REQ, 1, plci_of(c->address), 1)) {
                c->logical_state = POTS_B3_NONE;
            }
        }
        break;
    default:
        break;
    }
}

// Takes the connection down one step at a time from the top, B3 level first and then the call
// level. Each step sends one message and leaves the rest to the handler of the answer, which calls
// this function again. Hanging up and the disconnect handlers share it.
void Capi_Disconnect(POTS_Client* c) {
    const i32 logical = c->logical_state;
    switch (logical) {
    case POTS_B3_REQ:
        return;
    case POTS_B3_UNUSED2:
    case POTS_B3_UP:
    case POTS_B3_UNUSED4:
    case POTS_B3_ACTIVE:
        c->logical_state = POTS_B3_DISC_REQ;
        if (!put_plain(c, CAPI_DISCONNECT_B3, CAPI_REQ, 1, c->address, 1)) {
            c->logical_state = logical;
        }
        return;
    case POTS_B3_DISC_REQ:
    case POTS_B3_DISC_IND: {
        // The response needs the full NCCI, so it is kept before c->address is cut down to the
        // PLCI for the call level.
        const u32 ncci = c->address;
        c->logical_state = POTS_B3_NONE;
        c->address = plci_of(ncci);
        put_plain(c, CAPI_DISCONNECT_B3, CAPI_RESP, 1, ncci, 0);
        // When this side asked for the B3 disconnect, the call itself has to go as well. The
        // logical state is already POTS_B3_NONE, so the second pass goes straight to the call
        // level and does not recurse further. After a disconnect from the far end only the
        // response is sent here.
        if (logical == POTS_B3_DISC_REQ) {
            Capi_Disconnect(c);
        }
        return;
    }
    default:
        break;
    }
    const i32 physical = c->physical_state;
    switch (physical) {
    case POTS_PHYS_IDLE:
        Capi_Listen(c, 1);
        break;
    case POTS_PHYS_OUTGOING:
    case POTS_PHYS_RINGING:
    case POTS_PHYS_UNUSED:
    case POTS_PHYS_ANSWERING:
    case POTS_PHYS_CONNECTED:
        c->physical_state = POTS_PHYS_CLEARING;
        // c->address may still hold an NCCI, and DISCONNECT_REQ is addressed to the call. On a
        // failed send the earlier state comes back, so a later attempt is possible.
        if (!put_plain(c, CAPI_DISCONNECT, CAPI_REQ, 1, plci_of(c->address), 1)) {
            c->physical_state = physical;
        }
        break;
    case POTS_PHYS_CLEARED:
        put_plain(c, CAPI_DISCONNECT, CAPI_RESP, 1, plci_of(c->address), 0);
        new_physical_state(c, POTS_PHYS_IDLE);
        // With the handset still off hook the port does not listen yet. Hanging up later reaches
        // the idle case above, which switches listening on.
        if (!c->hook) {
            Capi_Listen(c, 1);
        }
        break;
    default: /* dialling or clearing: the answer is awaited */
        break;
    }
}

void Capi_Info(POTS_Client* c, char key) {
    const i32 s = c->physical_state;
    // In these three states there is no call that could carry a digit: none exists, its PLCI is
    // not known yet, or it has already been cleared. The key is dropped.
    if (s == POTS_PHYS_IDLE || s == POTS_PHYS_DIALLING || s == POTS_PHYS_CLEARED) {
        return;
    }
    Builder b(c, CAPI_INFO, CAPI_REQ, 1, c->address);
    // The called number structure holds two bytes, the type octet 0x80 and the one key. The empty
    // structure behind it is the additional info, and the message comes to 16 bytes.
    b.byte(2);
    b.byte(0x80);
    b.byte(static_cast<u8>(key));
    b.empty();
    put(c, b);
}

/* ---------------------------------------------------------- hook and keys */

void debounce_expired(POTS_Client* c) {
    // Acts on the hook position that has lasted 200 ms, not on the single event. c->hook was
    // stored by manufacturer_ind when the last event arrived.
    if (c->hook) {
        log_line(c, "-----------    OPOTS: OFF HOOK    -----------");
        if (c->physical_state == POTS_PHYS_IDLE) {
            // Listening goes off before dialling starts, so that the network stops offering calls
            // to a phone in use. When the port is ringing this is skipped and Capi_Connect answers
            // the call.
            Capi_Listen(c, 0);
            if (local_dialling(c)) {
                // A new dialling attempt starts with no digits and no pending '#'. The return
                // leaves the call idle; key_pressed or the standby timer places it later.
                std::memset(c->digits, 0, sizeof c->digits);
                c->hash = 0;
                POTS_User_Tone(c, orva::MANU_ORVA_DIAL_TONE_ON);
                return;
            }
        }
        Capi_Connect(c);
        return;
    }
    log_line(c, "-----------    OPOTS: ON HOOK     -----------");
    if (local_dialling(c)) {
        // Without this, digits collected before hanging up would still be dialled when the standby
        // time runs out.
        StopStandByTimer(c);
        POTS_User_Disconnect(c);
        POTS_User_Tone(c, orva::MANU_ORVA_DIAL_TONE_OFF);
        POTS_User_Tone(c, orva::MANU_ORVA_BUSY_TONE_OFF);
    }
    Capi_Disconnect(c);
}

void standby_expired(POTS_Client* c) {
    // POTS_ServeNode takes both posted bits at once and handles the debounce first. If that was a
    // hang-up, StopStandByTimer has cleared the flag in the meantime and this expiry must not dial
    // any more.
    if (!c->standby_running) {
        return;
    }
    c->standby_running = 0;
    Capi_Connect(c);
}

// Maps the port's key codes 0 to 15 to characters: 1 to 9 are the digits, 10 is '0', 11 is '*' and
// 0 is 'D'. The caller has to check the range, since the table is indexed directly.
char key_of(u8 event) {
    static constexpr char keys[POTS_EVENT_LAST_KEY + 1] = {'D', '1', '2', '3', '4', '5', '6', '7',
                                                           '8', '9', '0', '*', '#', 'A', 'B', 'C'};
    return keys[event];
}

void key_pressed(POTS_Client* c, char key) {
    char text[64];
    std::snprintf(text, sizeof text, "-----------    OPOTS: DTMF '%c'    -----------", key);
    log_line(c, text);
    // Keys are gathered only before the call is placed. From the dialling state on, and on ports
    // without local dialling, each key goes to Capi_Info instead.
    const BOOLEAN collecting = local_dialling(c) && c->physical_state == POTS_PHYS_IDLE;
    if (!collecting) {
        Capi_Info(c, key);
        return;
    }
    if (key == '*') {
        return;
    }
    if (key == '#') {
        // The first '#' ends the dial tone and restarts the standby time; the second dials at
        // once. The digits between them do not reset c->hash, so '#', '1', '#' dials "1" at the
        // second '#'.
        if (!c->hash) {
            POTS_User_Tone(c, orva::MANU_ORVA_DIAL_TONE_OFF);
            c->hash = 1;
            RestartStandByTimer(c);
        } else {
            c->hash = 0;
            StopStandByTimer(c);
            Capi_Connect(c);
        }
        return;
    }
    const u32 count = static_cast<u32>(strnlen(c->digits, POTS_DIGITS_MAX));
    // With 20 digits stored the next key is not kept but starts the call with the digits there
    // are. The last digit stored goes to index 19 and its zero to index 20, the end of the field.
    if (count >= POTS_DIGITS_MAX) {
        StopStandByTimer(c);
        Capi_Connect(c);
        return;
    }
    if (count == 0) {
        POTS_User_Tone(c, orva::MANU_ORVA_DIAL_TONE_OFF);
    }
    c->digits[count] = key;
    c->digits[count + 1] = 0;
    // Each digit starts the waiting time afresh. The number counts as complete when no key follows
    // for standby_time seconds.
    RestartStandByTimer(c);
}

void manufacturer_ind(POTS_Client* c, const u8* m, u16 length) {
    // Only messages of the client's own controller are taken. The mask finds the controller in
    // c->address even while that holds a PLCI or NCCI.
    if (length < MANU_MIN || (capi_get_u32(m + CAPI_OFFSET_ADDRESS) & CAPI_CONTROLLER_MASK) !=
                                 (c->address & CAPI_CONTROLLER_MASK)) {
        return;
    }
    const u32 function = capi_get_u32(m + MANU_OFFSET_FUNCTION);
    if (function == orva::MANU_ORVA_ASSIGN_CONTROLLER) {
        // After a new controller assignment the earlier listen no longer counts. The state is set
        // to off first, because Capi_Listen sends nothing when it believes that the port is
        // listening or that a request is pending.
        c->listen_state = POTS_LISTEN_OFF;
        c->address = c->card->controller;
        Capi_Listen(c, 1);
        return;
    }
    if (function != orva::MANU_ORVA_POTS_EVENT || length < POTS_EVENT_MIN) {
        return;
    }
    const u8 event = m[MANU_OFFSET_PAYLOAD];
    if (event == POTS_EVENT_OFF_HOOK || event == POTS_EVENT_ON_HOOK) {
        // The position is stored at once, so connect_ind and connect_conf already see it, while
        // the action waits for the timer. Each event starts the 200 ms again: off hook at 0 ms, on
        // at 100 and off at 150 give one expiry at 350 ms, with the handset off hook.
        c->hook = event == POTS_EVENT_OFF_HOOK ? 1 : 0;
        StartDebounceTimer(c);
    } else if (event <= POTS_EVENT_LAST_KEY) {
        key_pressed(c, key_of(event));
    }
}

/* ---------------------------------------------------------- incoming calls */

/* Reject value for an offered call: 0 to take it, 7 when its service, its
   called number or its called subaddress is not this port's. */
u16 screen_call(const POTS_Client* c, const u8* m, u16 length) {
    // The structures have no fixed places, so they are walked in message order up to the HLC. A
    // message in which one of them is cut short is refused.
    Field called{}, calling{}, called_sub{}, calling_sub{}, bc{}, llc{}, hlc{};
    u16 offset = CONNECT_IND_OFFSET_CALLED;
    if (length < CONNECT_IND_OFFSET_CALLED || !next_field(m, length, &offset, &called) ||
        !next_field(m, length, &offset, &calling) || !next_field(m, length, &offset, &called_sub) ||
        !next_field(m, length, &offset, &calling_sub) || !next_field(m, length, &offset, &bc) ||
        !next_field(m, length, &offset, &llc) || !next_field(m, length, &offset, &hlc)) {
        return REJECT_REFUSED;
    }
    // CIP values from 16 on already name the telephony or fax service. Below 16 the value gives
    // only the bearer, so the service is read from the second HLC byte without its top bit. A call
    // without an HLC passes.
    if (capi_get_u16(m + CONNECT_IND_OFFSET_CIP) < 16 && hlc.length >= 2) {
        const u8 id = m[hlc.at + 1] & 0x7F;
        if (id != HLC_TELEPHONY && id != HLC_FAX_G23) {
            return REJECT_REFUSED;
        }
    }
    const u32 msn = static_cast<u32>(strnlen(c->msn, POTS_NUMBER_FIELD - 1));
    // The check is skipped when it is switched off, when no MSN is set or when the call brings no
    // called number; such a call is taken.
    if (c->msn_check && msn != 0 && called.length != 0) {
        const u8* digits = m + called.at + 1;
        const u32 count = called.length - 1u;
        // The MSN is compared with the end of the called number, because the network may put a
        // prefix in front. With MSN 4711, a call to 894711 has 6 digits, its last 4 match and it
        // is taken. On the German switch the lengths must be equal, so the same call is refused.
        const BOOLEAN fits = switch_index(c) == SWITCH_GERMANY ? count == msn : count >= msn;
        if (!fits || std::memcmp(digits + count - msn, c->msn, msn) != 0) {
            return REJECT_REFUSED;
        }
    }
    const u32 sad = static_cast<u32>(strnlen(c->subaddress, POTS_NUMBER_FIELD - 1));
    if (called_sub.length > 1 && c->subaddress_check && sad != 0) {
        const u8* s = m + called_sub.at;
        const u8 type = s[0];
        u32 first = 1;
        u32 count = called_sub.length - 1u;
        // For the subaddress "12" the contents 80 50 31 32 are 4 bytes long: the type octet and
        // the AFI are skipped and 2 characters are compared. An NSAP with another AFI gets count
        // 0, which cannot equal the non-zero `sad` and so leads to a refusal. Other types are
        // compared from the second byte on.
        if ((type & 0x70) == 0) { /* NSAP: the characters follow the AFI 0x50 */
            if (s[1] == 0x50) {
                first = 2;
                count = called_sub.length - 2u;
            } else {
                count = 0;
            }
        }
        if (count != sad || std::memcmp(s + first, c->subaddress, sad) != 0) {
            return REJECT_REFUSED;
        }
    }
    return 0;
}

void connect_ind(POTS_Client* c, const u8* m, u16 length) {
    const u32 plci = capi_get_u32(m + CAPI_OFFSET_ADDRESS);
    const u16 msgno = capi_get_u16(m + CAPI_OFFSET_MSGNO);
    if ((plci & CAPI_CONTROLLER_MASK) != (c->address & CAPI_CONTROLLER_MASK)) {
        return;
    }
    /* A call offered while the port dials, or while its handset is off
       hook, finds the telephone busy: the core waits for every offered
       application's answer, so silence would leave the caller ringing. */
    if (c->physical_state != POTS_PHYS_IDLE || c->hook) {
        connect_resp(c, msgno, plci, REJECT_USER_BUSY);
        return;
    }
    const u16 reject = screen_call(c, m, length);
    // The PLCI is stored for a refused call too. disconnect_ind compares it with the address of
    // the DISCONNECT_IND, and only a match brings the port from clearing back to idle.
    c->address = plci;
    if (reject != 0) {
        c->physical_state = POTS_PHYS_CLEARING;
        connect_resp(c, msgno, plci, reject);
        return;
    }
    Capi_Listen(c, 0);
    // The state has to be ringing before alert_req is called, which sends nothing in any other
    // state.
    c->physical_state = POTS_PHYS_RINGING;
    alert_req(c);
    POTS_User_Ring(c, 1);
    c->b3_wanted = 0;
}

void connect_conf(POTS_Client* c, const u8* m, u16 length) {
    if (length < SIMPLE_CONF_SIZE) {
        return;
    }
    // The confirmation carries the new PLCI. From here on c->address names the call and no longer
    // the controller.
    c->address = capi_get_u32(m + CAPI_OFFSET_ADDRESS);
    if (capi_get_u16(m + CONF_OFFSET_INFO) == CAPI_INFO_OK) {
        c->b3_wanted = 1;
        c->physical_state = POTS_PHYS_OUTGOING;
        // Capi_Disconnect does nothing while the port is dialling, because there is no PLCI to
        // clear. A hang-up in that time is made good here, as soon as the call can be addressed.
        if (!c->hook) {
            Capi_Disconnect(c);
        }
        return;
    }
    busy_signal(c);
    // With the handset off hook listening stays off. The caller hears the failure where local
    // dialling gives a busy tone, and hanging up switches listening on again.
    if (!c->hook) {
        Capi_Listen(c, 1);
    }
    new_physical_state(c, POTS_PHYS_IDLE);
    c->b3_wanted = 0;
}

void connect_active_ind(POTS_Client* c, const u8* m, u16) {
    const u32 plci = capi_get_u32(m + CAPI_OFFSET_ADDRESS);
    if (plci != c->address) {
        return;
    }
    // Capi_Connect chooses its step by this state, so it must be connected before the call below
    // can request B3.
    c->physical_state = POTS_PHYS_CONNECTED;
    put_plain(c, CAPI_CONNECT_ACTIVE, CAPI_RESP, capi_get_u16(m + CAPI_OFFSET_MSGNO), plci, 0);
    if (c->b3_wanted) {
        Capi_Connect(c);
        // Cleared only after Capi_Connect, which tests the flag itself and would otherwise send no
        // CONNECT_B3_REQ.
        c->b3_wanted = 0;
    }
}

void disconnect_ind(POTS_Client* c, const u8* m, u16) {
    // The indication names the PLCI, while c->address may still hold the NCCI, so the two are
    // compared at the call level.
    if (capi_get_u32(m + CAPI_OFFSET_ADDRESS) != plci_of(c->address)) {
        return;
    }
    const i32 before = c->physical_state;
    // Capi_Disconnect answers with DISCONNECT_RESP only in the cleared state. The earlier state is
    // kept in `before`, since it tells whether the bell has to be stopped.
    c->physical_state = POTS_PHYS_CLEARED;
    if (c->hook) {
        busy_signal(c);
    } else if (before == POTS_PHYS_RINGING) {
        POTS_User_Ring(c, 0);
    }
    Capi_Disconnect(c);
}

/* ---------------------------------------------------------- B3 level */

void connect_b3_ind(POTS_Client* c, const u8* m, u16) {
    const u32 ncci = capi_get_u32(m + CAPI_OFFSET_ADDRESS);
    Builder b(c, CAPI_CONNECT_B3, CAPI_RESP, capi_get_u16(m + CAPI_OFFSET_MSGNO), ncci);
    b.word(0);
    b.empty();
    put(c, b);
    // From here on the client's address is the NCCI, which the later B3 messages are compared with
    // and sent to. plci_of leads back to the call.
    c->address = ncci;
    c->logical_state = POTS_B3_UP;
}

void connect_b3_conf(POTS_Client* c, const u8* m, u16 length) {
    if (length < SIMPLE_CONF_SIZE) {
        return;
    }
    if (capi_get_u16(m + CONF_OFFSET_INFO) == CAPI_INFO_OK) {
        c->address = capi_get_u32(m + CAPI_OFFSET_ADDRESS);
        c->logical_state = POTS_B3_UP;
    } else {
        // A refused B3 request leaves the call itself connected. c->address keeps the PLCI, so
        // hanging up still clears the call.
        c->logical_state = POTS_B3_NONE;
    }
}

void connect_b3_active_ind(POTS_Client* c, const u8* m, u16) {
    const u32 ncci = capi_get_u32(m + CAPI_OFFSET_ADDRESS);
    if (ncci != c->address) {
        return;
    }
    c->logical_state = POTS_B3_ACTIVE;
    Builder b(c, CAPI_CONNECT_B3_ACTIVE, CAPI_RESP, capi_get_u16(m + CAPI_OFFSET_MSGNO), ncci);
    b.byte(0);
    put(c, b);
}

void reset_b3_ind(POTS_Client* c, const u8* m, u16) {
    const u32 ncci = capi_get_u32(m + CAPI_OFFSET_ADDRESS);
    if (ncci == c->address) {
        put_plain(c, CAPI_RESET_B3, CAPI_RESP, capi_get_u16(m + CAPI_OFFSET_MSGNO), ncci, 0);
    }
}

void disconnect_b3_ind(POTS_Client* c, const u8* m, u16) {
    if (capi_get_u32(m + CAPI_OFFSET_ADDRESS) != c->address) {
        return;
    }
    // The port asked for this disconnect itself, so no busy tone is given and Capi_Disconnect
    // sends the response and then clears the call.
    if (c->logical_state == POTS_B3_DISC_REQ) {
        Capi_Disconnect(c);
        return;
    }
    busy_signal(c);
    c->logical_state = POTS_B3_DISC_IND;
    // When the far end disconnects, the response is held back until the next Capi_Disconnect, for
    // example when the handset is hung up. On the Singapore switch it is sent at once and the
    // logical state returns to POTS_B3_NONE.
    if (switch_index(c) == SWITCH_SINGAPORE) {
        Capi_Disconnect(c);
    }
}

/* ---------------------------------------------------------- the tables */

typedef void (*Handler)(POTS_Client* c, const u8* m, u16 length);

// The last column of each table stands for commands without a column of their own. It has index 6
// of 7 in the physical table and index 10 of 11 in the logical one.
enum : u32 { PHYS_COLUMNS = 7, LOGICAL_COLUMNS = 11, COLUMN_OTHER = 6, LOGICAL_OTHER = 10 };

u32 get_physical_index(u16 command) {
    switch (command) {
    case CAPI_ALERT << 8 | CAPI_CONF:
        return 0;
    case CAPI_CONNECT << 8 | CAPI_CONF:
        return 1;
    case CAPI_CONNECT << 8 | CAPI_IND:
        return 2;
    case CAPI_CONNECT_ACTIVE << 8 | CAPI_IND:
        return 3;
    case CAPI_DISCONNECT << 8 | CAPI_CONF:
        return 4;
    case CAPI_DISCONNECT << 8 | CAPI_IND:
        return 5;
    default:
        return COLUMN_OTHER;
    }
}

u32 get_logical_index(u16 command) {
    // The position in this list is the column number used in LOGICAL_ROWS, so an insertion or a
    // new order here has to be matched there. DISCONNECT_B3_IND stands at index 4, for example.
    static constexpr u16 columns[LOGICAL_OTHER] = {
        CAPI_CONNECT_B3 << 8 | CAPI_CONF,       CAPI_CONNECT_B3 << 8 | CAPI_IND,
        CAPI_CONNECT_B3_ACTIVE << 8 | CAPI_IND, CAPI_DISCONNECT_B3 << 8 | CAPI_CONF,
        CAPI_DISCONNECT_B3 << 8 | CAPI_IND,     CAPI_DATA_B3 << 8 | CAPI_CONF,
        CAPI_DATA_B3 << 8 | CAPI_IND,           CAPI_RESET_B3 << 8 | CAPI_CONF,
        CAPI_RESET_B3 << 8 | CAPI_IND,          CAPI_CONNECT_B3_T90_ACTIVE << 8 | CAPI_IND,
    };
    for (u32 i = 0; i < LOGICAL_OTHER; ++i) {
        if (columns[i] == command) {
            return i;
        }
    }
    return LOGICAL_OTHER;
}

void physical_others(POTS_Client* c, const u8* m, u16 length);

struct Row {
    i32 state;
    u32 column;
    Handler handler;
};

// The column numbers are the results of get_physical_index. A state and message without a row have
// no handler and the message is dropped. B3 messages reach the logical table only through the last
// row, that is, only while the call is connected.
constexpr Row PHYSICAL_ROWS[] = {
    {POTS_PHYS_IDLE, 2, &connect_ind},
    {POTS_PHYS_DIALLING, 1, &connect_conf},
    {POTS_PHYS_DIALLING, 2, &connect_ind},
    {POTS_PHYS_OUTGOING, 2, &connect_ind},
    {POTS_PHYS_OUTGOING, 3, &connect_active_ind},
    {POTS_PHYS_OUTGOING, 5, &disconnect_ind},
    {POTS_PHYS_RINGING, 5, &disconnect_ind},
    {POTS_PHYS_UNUSED, 5, &disconnect_ind},
    {POTS_PHYS_ANSWERING, 3, &connect_active_ind},
    {POTS_PHYS_ANSWERING, 5, &disconnect_ind},
    {POTS_PHYS_CLEARING, 5, &disconnect_ind},
    {POTS_PHYS_CONNECTED, 5, &disconnect_ind},
    {POTS_PHYS_CONNECTED, COLUMN_OTHER, &physical_others},
};

constexpr Row LOGICAL_ROWS[] = {
    {POTS_B3_NONE, 1, &connect_b3_ind},       {POTS_B3_REQ, 0, &connect_b3_conf},
    {POTS_B3_UNUSED2, 4, &disconnect_b3_ind}, {POTS_B3_UP, 4, &disconnect_b3_ind},
    {POTS_B3_UNUSED4, 4, &disconnect_b3_ind}, {POTS_B3_DISC_REQ, 4, &disconnect_b3_ind},
    {POTS_B3_ACTIVE, 4, &disconnect_b3_ind},  {POTS_B3_UP, 2, &connect_b3_active_ind},
    {POTS_B3_UNUSED4, 8, &reset_b3_ind},      {POTS_B3_ACTIVE, 8, &reset_b3_ind},
};

// Static storage starts zeroed, so an entry that no row fills is null and means that the message
// is ignored. build relies on the same zeros to detect a row given twice.
Handler physical[POTS_PHYS_STATES][PHYS_COLUMNS];
Handler logical[POTS_B3_STATES][LOGICAL_COLUMNS];
BOOLEAN tables_built;

/* The dense tables from the rows, once; a row out of range or given twice
   is a fault of this file. */
template <u32 Columns, u32 States, u32 N>
void build(Handler (&table)[States][Columns], const Row (&rows)[N]) {
    for (const Row& row : rows) {
        if (row.state < 0 || static_cast<u32>(row.state) >= States || row.column >= Columns ||
            table[row.state][row.column] != nullptr) {
            KeBugCheckEx(0xE0000053, static_cast<ULONG_PTR>(row.state), row.column, 0, 0);
        }
        table[row.state][row.column] = row.handler;
    }
}

void build_tables() {
    // POTS_Client_Init comes here for each adapter. A second build would find the entries filled,
    // take every row for a duplicate and stop the system.
    if (tables_built) {
        return;
    }
    build(physical, PHYSICAL_ROWS);
    build(logical, LOGICAL_ROWS);
    tables_built = TRUE;
}

// Second stage of the dispatch: passes a B3 message of the client's own call on by its logical
// state. The addresses are compared by PLCI, because a first CONNECT_B3_IND carries an NCCI that
// the client does not know yet; the handlers that need the exact NCCI check it themselves.
void physical_others(POTS_Client* c, const u8* m, u16 length) {
    const u16 command = static_cast<u16>(m[CAPI_OFFSET_COMMAND] << 8 | m[CAPI_OFFSET_SUBCOMMAND]);
    if (plci_of(capi_get_u32(m + CAPI_OFFSET_ADDRESS)) != plci_of(c->address) ||
        command == (CAPI_SELECT_B_PROTOCOL << 8 | CAPI_CONF)) {
        return;
    }
    const u32 column = get_logical_index(command);
    if (column == LOGICAL_OTHER || c->logical_state < 0 || c->logical_state >= POTS_B3_STATES) {
        return;
    }
    if (Handler h = logical[c->logical_state][column]) {
        h(c, m, length);
    }
}

/* One message of the client's application. */
void anytime(POTS_Client* c, const u8* m, u16 length) {
    const u16 command = static_cast<u16>(m[CAPI_OFFSET_COMMAND] << 8 | m[CAPI_OFFSET_SUBCOMMAND]);
    switch (command) {
    case CAPI_FACILITY << 8 | CAPI_IND:
    case CAPI_FACILITY << 8 | CAPI_CONF:
    case CAPI_INFO << 8 | CAPI_IND:
    case CAPI_INFO << 8 | CAPI_CONF:
        return;
    case CAPI_LISTEN << 8 | CAPI_CONF:
        listen_conf(c, m, length);
        return;
    case CAPI_MANUFACTURER << 8 | CAPI_IND:
        manufacturer_ind(c, m, length);
        return;
    default:
        break;
    }
    if (c->physical_state < 0 || c->physical_state >= POTS_PHYS_STATES) {
        return;
    }
    if (Handler h = physical[c->physical_state][get_physical_index(command)]) {
        h(c, m, length);
    }
}

/* ---------------------------------------------------------- set-up */

void Register_Capi(POTS_Client* c) {
    CapiEntry* capi = capi_of(c);
    Context* context = nullptr;
    u16 applid = 0;
    if (ISDNORVA_capi_register(capi, 1024, 1, 0, 128, &context, &applid, NAMED, c->card->name,
                               SLOTS_DESCENDING) != CAPI_INFO_OK ||
        applid == 0) {
        // An applid of 0 marks a client without an application. POTS_ServeNode then fetches no
        // messages and Release_Capi has nothing to release.
        c->applid = 0;
        return;
    }
    c->applid = applid;
    // The signal is set before the first request, so that the confirmation of the LISTEN_REQ
    // already wakes the analog-phone thread.
    if (ISDNORVA_capi_set_signal(capi, applid, &capi_callback, c->token) != CAPI_INFO_OK) {
        ISDNORVA_capi_release(capi, applid);
        c->applid = 0;
        return;
    }
    Capi_Listen(c, 1);
}

void Release_Capi(POTS_Client* c) {
    if (c->applid != 0) {
        CapiEntry* capi = capi_of(c);
        // The signal function goes first, so that the release and what follows it no longer queue
        // notifications for this client.
        ISDNORVA_capi_set_signal(capi, c->applid, nullptr, 0);
        ISDNORVA_capi_release(capi, c->applid);
        c->applid = 0;
    }
    c->listen_state = POTS_LISTEN_OFF;
    c->logical_state = POTS_B3_NONE;
    c->physical_state = POTS_PHYS_IDLE;
}

/* One byte of a numeric setting; 0 when it is missing. */
u8 read_byte(const Card* card, const WCHAR* name) {
    u8 value = 0;
    ReadRegistry(card->capi->driver_keys[card->instance], name, REG_DWORD, &value, 1, FALSE);
    return value;
}

void read_text(const Card* card, const WCHAR* name, char* field) {
    ReadRegistry(card->capi->driver_keys[card->instance], name, REG_SZ, field, POTS_NUMBER_FIELD,
                 FALSE);
    // Guarantees an end to the text even when the setting fills all 33 bytes, which leaves 32
    // characters. A missing setting leaves the field empty, as the client was allocated zeroed.
    field[POTS_NUMBER_FIELD - 1] = 0;
}

// Numbers, subaddresses and their check switches exist once per port; the standby time and the
// voice service are shared by both ports of the adapter.
void read_settings(POTS_Client* c, u32 port) {
    const Card* card = c->card;
    read_text(card, port == 0 ? names::kMsns1.wide : names::kMsns2.wide, c->msn);
    read_text(card, port == 0 ? names::kSads1.wide : names::kSads2.wide, c->subaddress);
    c->msn_check = read_byte(card, port == 0 ? names::kEnableMsn1.wide : names::kEnableMsn2.wide);
    c->subaddress_check =
        read_byte(card, port == 0 ? names::kEnableSad1.wide : names::kEnableSad2.wide);
    /* 0 would dial at the first key and call with no service at all: it
       counts as missing. */
    const u8 standby = read_byte(card, names::kStandbyTime.wide);
    c->standby_time = standby != 0 ? standby : u32{POTS_STANDBY_DEFAULT_S};
    const u8 cip = read_byte(card, names::kCallTypeVoice.wide);
    c->voice_cip = cip != 0 ? cip : u16{POTS_VOICE_CIP_DEFAULT};
}

void copy_cut(char* to, const char* from) {
    // Takes at most 32 characters and fills the rest with zeros: of a text of 40 characters 32 are
    // kept, followed by one zero. A null pointer counts as an empty text.
    const size_t n = from != nullptr ? strnlen(from, POTS_NUMBER_FIELD - 1) : 0;
    std::memcpy(to, from, n);
    std::memset(to + n, 0, POTS_NUMBER_FIELD - n);
}

} // namespace

/* ---------------------------------------------------------- entries */

void capi_callback(CapiEntry* capi, u16, u32 signal_data) {
    QueueNotify(capi, &capi->pots_queue, &capi->pots_event, signal_data);
}

void POTS_ServeNode(CapiEntry* capi, NotifyNode* node) {
    // The token is read before ReleaseNode, because the node may be reused once it has been given
    // back.
    const u32 token = node->signal_data;
    ReleaseNode(capi, node);
    POTS_Client* c = nullptr;
    LONG work = 0;
    {
        SpinLockGuard guard(&serve_lock);
        // Lookup, closing check and the entry in `serving` form one step under the lock.
        // POTS_Client_Exit therefore either finds this client being served and waits, or has set
        // `closing` first and the thread turns away.
        c = static_cast<POTS_Client*>(KeLookupPointerToken(token));
        if (c == nullptr || c->closing) {
            return;
        }
        serving = c;
        // The bits are taken and cleared together. An expiry that comes after this is posted anew
        // and brings its own notification.
        work = c->posted;
        c->posted = 0;
    }
    if (work & POTS_POSTED_DEBOUNCE) {
        debounce_expired(c);
    }
    if (work & POTS_POSTED_STANDBY) {
        standby_expired(c);
    }
    /* Every waiting message, not one per notification: a notification
       dropped for want of a node would otherwise leave the client one
       message behind for good. */
    const u8* m = nullptr;
    while (c->applid != 0 && ISDNORVA_capi_get_message(capi, c->applid, &m) == CAPI_INFO_OK &&
           m != nullptr) {
        const u16 length = capi_get_u16(m);
        const u8 sub = m[CAPI_OFFSET_SUBCOMMAND];
        // A message that is too short, belongs to another application or is neither a confirmation
        // nor an indication is skipped, and the loop goes on with the next one.
        if (length < CAPI_MESSAGE_MIN || capi_get_u16(m + CAPI_OFFSET_APPLID) != c->applid ||
            (sub != CAPI_CONF && sub != CAPI_IND)) {
            continue;
        }
        anytime(c, m, length);
    }
    SpinLockGuard guard(&serve_lock);
    serving = nullptr;
    if (c->closing) {
        // The waiting POTS_Client_Exit may free the client once this event is set, so nothing may
        // touch `c` after it. Clearing `serving` and testing `closing` under one lock makes sure
        // that a waiting removal is woken.
        KeSetEvent(&c->served, 0, FALSE);
    }
}

u32 POTS_Client_Init(Card* card) {
    if (card == nullptr || card->capi == nullptr) {
        return 0;
    }
    build_tables();
    u32 ports = names::info_analog_ports(card->info);
    // The adapter has two client slots, so a higher port count is cut to 2.
    if (ports > 2) {
        ports = 2;
    }
    u32 created = 0;
    for (u32 i = 0; i < ports; ++i) {
        auto* c = static_cast<POTS_Client*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(POTS_Client), POTS_TAG));
        if (c == nullptr) {
            continue;
        }
        // The zeros are also the starting states: idle, no B3 connection, not listening, handset
        // down and no timer work posted.
        RtlZeroMemory(c, sizeof *c);
        card->pots[i] = c;
        c->card = card;
        c->address = card->controller;
        KeInitializeDpc(&c->standby_dpc, &StandByProc, c);
        KeInitializeTimer(&c->standby_timer);
        KeInitializeTimer(&c->debounce_timer);
        KeInitializeDpc(&c->debounce_dpc, &DebounceProc, c);
        KeInitializeEvent(&c->served, NotificationEvent, FALSE);
        // The token has to exist before Register_Capi, which hands it over as the signal data. The
        // DPCs, timers and the event are likewise ready before the first message can arrive.
        c->token = KeIssuePointerToken(c);
        read_settings(c, i);
        Register_Capi(c);
        // Tells the adapter which application serves its analog port. After a failed registration
        // the applid is 0, and the client still counts as created.
        F_Manufacturer(card, orva::MANU_ORVA_POTS_ID, c->applid);
        ++created;
    }
    return created;
}

void POTS_Client_Exit(Card* card) {
    if (card == nullptr) {
        return;
    }
    for (POTS_Client*& slot : card->pots) {
        POTS_Client* c = slot;
        if (c == nullptr) {
            continue;
        }
        /* First the thread lets go of the client, so that nothing arms a
           timer again; then the timers and their queued DPCs go, then the
           application and every node still naming the client. */
        BOOLEAN busy = FALSE;
        {
            SpinLockGuard guard(&serve_lock);
            c->closing = 1;
            busy = serving == c;
        }
        if (busy) {
            // Waits without a time limit until POTS_ServeNode is done with this client. The
            // removal must therefore run where blocking is allowed, and not within the thread's
            // own service of the client, which would wait for itself.
            KeWaitForSingleObject(&c->served, Executive, KernelMode, FALSE, nullptr);
        }
        KeCancelTimer(&c->standby_timer);
        KeRemoveQueueDpc(&c->standby_dpc);
        KeCancelTimer(&c->debounce_timer);
        KeRemoveQueueDpc(&c->debounce_dpc);
        Release_Capi(c);
        if (CapiEntry* capi = capi_of(c)) {
            // Comes after Release_Capi has removed the signal function, so that the application
            // adds no node behind the clean-up. The token is withdrawn next and the memory goes
            // last.
            DropNotifyNodes(capi, c->token);
        }
        KeReleasePointerToken(c->token);
        slot = nullptr;
        ExFreePoolWithTag(c, POTS_TAG);
    }
}

// Changes the settings of a running client. They are read when they are needed, so the new service
// and numbers apply from the next call and the new standby time from the next start of the timer.
void POTS_SetLineConfig(POTS_Client* client, u32 standby_time, u16 voice_call_type, u8 msn_check,
                        u8 subaddress_check, const char* msn, const char* subaddress) {
    if (client == nullptr) {
        return;
    }
    // A value of 0 is replaced by the default, as when the settings are read from the registry:
    // standby time 0 becomes 3 seconds and call type 0 becomes CIP 1.
    client->standby_time = standby_time != 0 ? standby_time : u32{POTS_STANDBY_DEFAULT_S};
    client->voice_cip = voice_call_type != 0 ? voice_call_type : u16{POTS_VOICE_CIP_DEFAULT};
    client->msn_check = msn_check;
    client->subaddress_check = subaddress_check;
    // A null or empty number clears the field. screen_call then skips the comparison, even with
    // its check switched on.
    copy_cut(client->msn, msn);
    copy_cut(client->subaddress, subaddress);
}

} // namespace isdnorva
