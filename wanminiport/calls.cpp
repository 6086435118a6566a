/* The calls of a line's CAPI client: the requests and responses that TAPI
   and the WAN path turn into (connect, answer, alert, disconnect, listen,
   data), and every received message that the intake hands on, run through
   two state tables: the physical one by the line's PLCI state and the
   message, and, in the connected state, the logical one by the NCCI state
   and the B3 message.

   Every state of the line and its link changes under the adapter's nesting
   lock: the line thread holds it while a message runs through the tables,
   the TAPI requests and the timers hold it while they call the builders.
   The puts to the driver complete before they return, so the lock stays
   held across them; it is given up only around the calls out to NDIS that
   are not TAPI reports (a line-up after answering, a receive indication,
   the completion of a waiting close) and around the puts that the driver
   serves at PASSIVE_LEVEL (multilink on and off).

   An indication that a table does not take, or that names another call
   than the line's, is still answered with its own address and message
   number where CAPI wants an answer: otherwise the driver would keep the
   call's record or hold its data window. */
#include "wanorva.h"

#include "ndistapi.h"

namespace wanorva {

namespace {

enum : u32 {
    CAPI_HEADER = 8,
    PLCI_MASK = 0xFFFF,
    PLCI_BYTE = 0xFF00,
    CONTROLLER_BYTE = 0xFF,
    CONTROLLER_BITS = 0x7F,
    NUMBER_MAX = NUMBER_FIELD - 1,
};

enum : u8 {
    CAPI_ALERT = 0x01,
    CAPI_CONNECT = 0x02,
    CAPI_CONNECT_ACTIVE = 0x03,
    CAPI_DISCONNECT = 0x04,
    CAPI_LISTEN = 0x05,
    CAPI_SELECT_B_PROTOCOL = 0x41,
    CAPI_CONNECT_B3 = 0x82,
    CAPI_CONNECT_B3_ACTIVE = 0x83,
    CAPI_DISCONNECT_B3 = 0x84,
    CAPI_DATA_B3 = 0x86,
    CAPI_RESET_B3 = 0x87,
    CAPI_REQ = 0x80,
    CAPI_CONF = 0x81,
    CAPI_IND = 0x82,
    CAPI_RESP = 0x83,
};

constexpr u8 SUBADDRESS_NSAP = 0x80;

u16 NextMessageNumber(CapiLine* line) {
    if (++line->message_counter == 0) {
        line->message_counter = 1;
    }
    return line->message_counter;
}

u16 NextDataHandle(CapiLine* line) {
    if (++line->data_handle == 0) {
        line->data_handle = 1;
    }
    return line->data_handle;
}

/* A message being built: the header, then the parameters appended. */
struct Builder {
    u8 m[256];
    u32 at;
};

void Begin(Builder& b, CapiLine* line, u8 command, u8 subcommand, u16 number, u32 address) {
    NdisZeroMemory(b.m, sizeof b.m);
    put_u16(b.m + 2, line->applid);
    b.m[4] = command;
    b.m[5] = subcommand;
    put_u16(b.m + 6, number);
    put_u32(b.m + 8, address);
    b.at = 12;
}

void AddByte(Builder& b, u8 v) {
    b.m[b.at++] = v;
}

void AddWord(Builder& b, u16 v) {
    put_u16(b.m + b.at, v);
    b.at += 2;
}

void AddDword(Builder& b, u32 v) {
    put_u32(b.m + b.at, v);
    b.at += 4;
}

void AddBytes(Builder& b, const void* p, u32 n) {
    if (n == 0) {
        return;
    }
    NdisMoveMemory(b.m + b.at, p, n);
    b.at += n;
}

const u8* Finish(Builder& b) {
    put_u16(b.m, static_cast<u16>(b.at));
    return b.m;
}

/* A request of the line's own, under its next message number. */
void BeginRequest(Builder& b, CapiLine* line, u8 command, u32 address) {
    Begin(b, line, command, CAPI_REQ, NextMessageNumber(line), address);
}

/* How a message goes to the driver: PutMessage, or RespMessage for the
   responses and the requests that travel as they do. */
using Put = BOOLEAN (*)(DriverUser*, const u8*);

/* Puts a finished message with one of the line's states moved on to
   `next` first, as the answer finds it; a refused put leaves the state as
   it was. */
template <typename State>
BOOLEAN PutMoving(CapiLine* line, Builder& b, Put put, State* state, State next) {
    const State previous = *state;
    *state = next;
    if (!put(line->user, Finish(b))) {
        *state = previous;
        return FALSE;
    }
    return TRUE;
}

/* A request whose one parameter is an empty struct: the NCPI of
   CONNECT_B3_REQ and DISCONNECT_B3_REQ, the additional information of
   DISCONNECT_REQ. */
BOOLEAN PutBareRequest(CapiLine* line, u8 command, u32 address, Put put, i32* state, i32 next) {
    Builder b;
    BeginRequest(b, line, command, address);
    AddByte(b, 0);
    return PutMoving(line, b, put, state, next);
}

/* A response to an indication: its address and message number. */
BOOLEAN Respond(CapiLine* line, const u8* ind, u8 command, const u8* tail, u32 tail_length) {
    Builder b;
    Begin(b, line, command, CAPI_RESP, get_u16(ind + 6), get_u32(ind + 8));
    AddBytes(b, tail, tail_length);
    return RespMessage(line->user, Finish(b));
}

/* DATA_B3_RESP to a DATA_B3_IND of at least 20 bytes: its data handle. */
void RespondData(CapiLine* line, const u8* ind) {
    u8 tail[2];
    put_u16(tail, get_u16(ind + 18));
    Respond(line, ind, CAPI_DATA_B3, tail, sizeof tail);
}

/* CONNECT_RESP refusing a call: reject 1 and five empty structs, 19 bytes. */
void RejectCall(CapiLine* line, const u8* ind) {
    const u8 tail[7] = {1, 0, 0, 0, 0, 0, 0};
    Respond(line, ind, CAPI_CONNECT, tail, sizeof tail);
}

u32 Chars(const char* s) {
    u32 n = 0;
    while (n < NUMBER_MAX && s[n] != '\0') {
        ++n;
    }
    return n;
}

/* The structs of a received message, one after the other, read within its
   length; a struct that runs past the end reads as empty. */
struct Cursor {
    const u8* m;
    u32 at;
    u32 end;
};

/* The next struct's content and size; FALSE when none is left. */
BOOLEAN NextStruct(Cursor& c, const u8** content, u32* size) {
    *content = nullptr;
    *size = 0;
    if (c.at >= c.end) {
        return FALSE;
    }
    u32 n = c.m[c.at];
    u32 first = c.at + 1;
    if (n == 0xFF) {
        if (c.at + 3 > c.end) {
            c.at = c.end;
            return FALSE;
        }
        n = get_u16(c.m + c.at + 1);
        first = c.at + 3;
    }
    if (first + n > c.end) {
        c.at = c.end;
        return FALSE;
    }
    *content = c.m + first;
    *size = n;
    c.at = first + n;
    return TRUE;
}

/* A number field from a struct's content after its type bytes: one, or
   two for a party number whose first octet says a second follows (its
   extension bit clear). A struct too short for one character leaves the
   field; longer ones are cut at 32. */
enum NumberKind : u8 { SUBADDRESS, PARTY_NUMBER };

void TakeNumber(char* field, const u8* content, u32 size, NumberKind kind) {
    if (content == nullptr || size == 0) {
        return;
    }
    const u32 skip = kind == PARTY_NUMBER && (content[0] & 0x80) == 0 ? 2 : 1;
    if (size <= skip) {
        return;
    }
    u32 n = size - skip;
    if (n > NUMBER_MAX) {
        n = NUMBER_MAX;
    }
    NdisMoveMemory(field, content + skip, n);
    field[n] = '\0';
}

/* B protocol struct by a line protocol: 0 HDLC, 1 X.75, 2 V.120; each
   with an empty global configuration at its end, as CAPI 2.0 has it.
   X.75 sends with a window of seven frames, its usual one: a frame of
   1500 octets takes 0.19 s of the channel, and while the peer sends its
   own frames the acknowledgement of each of ours comes behind one of
   theirs, so that a window of two leaves the line idle for a frame time
   whenever a short control frame takes a place in it. The line leaves
   the driver as many blocks as that window (see X75_DATA_WINDOW). */
void AddBProtocol(Builder& b, u8 protocol) {
    static const u8 hdlc[] = {10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    static const u8 x75[] = {15, 0, 0, 0, 0, 0, 0, 0, 5, 3, 1, 8, 7, 0, 0, 0};
    static const u8 v120[] = {23, 0, 0, 9, 0, 0, 0, 8,    0x00, 0xFA, 8, 0,
                              0,  0, 0, 0, 5, 0, 1, 0x80, 4,    0,    0, 0};
    switch (protocol) {
    case 1:
        AddBytes(b, x75, sizeof x75);
        break;
    case 2:
        AddBytes(b, v120, sizeof v120);
        break;
    default:
        AddBytes(b, hdlc, sizeof hdlc);
        break;
    }
}

/* The blocks a line of this protocol leaves the driver; automatic
   detection does not know the protocol before the first frame, and takes
   the smaller window. */
u8 DataWindow(u8 protocol) {
    return protocol == 1 ? u8{X75_DATA_WINDOW} : u8{DATA_WINDOW};
}

LinkRecord* OpenLink(CapiLine* line) {
    LinkRecord* link = line->link;
    return link != nullptr && link->owner != nullptr ? link : nullptr;
}

/* A line-device state for TAPI, only while TAPI has the line open. */
void Report(CapiLine* line, u32 state) {
    if (LinkRecord* link = OpenLink(line)) {
        TapiLineDevStateHandler(line->adapter, link, state);
    }
}

/* The confirmation of the line's CONNECT_REQ or CONNECT_B3_REQ, at least
   14 bytes: with info 0 the call or B3 connection takes the confirmed
   address and `state` goes to `next`, and a drop asked for meanwhile goes
   out now; with an error `state` goes back to 0 and the caller clears up. */
BOOLEAN Confirmed(CapiLine* line, const u8* m, i32* state, i32 next) {
    if (get_u16(m + 12) != 0) {
        *state = 0;
        return FALSE;
    }
    line->address = get_u32(m + 8);
    *state = next;
    if (line->disconnect_pending) {
        Capi_Disconnect(line);
    }
    return TRUE;
}

/* The next struct of a received message as one of the line's numbers. */
void TakeNextNumber(Cursor& c, char* field, NumberKind kind) {
    const u8* content;
    u32 size;
    NextStruct(c, &content, &size);
    TakeNumber(field, content, size, kind);
}

/* ------------------------------------------------------------ physical handlers */

void connect_ind(CapiLine* line, const u8* m, u32 length) {
    const u32 plci = get_u32(m + 8);
    if ((plci & CONTROLLER_BITS) != (line->address & CONTROLLER_BITS)) {
        RejectCall(line, m);
        return;
    }
    /* A second call while the line has one, or a call that no open line
       wants, is refused without touching the line's call. */
    if (line->plci_state != 0 || OpenLink(line) == nullptr || length < 14) {
        RejectCall(line, m);
        return;
    }
    const u16 cip = get_u16(m + 12);
    line->address = plci;
    if (cip != 2 && cip != 8) {
        line->plci_state = 6;
        RejectCall(line, m);
        return;
    }
    Cursor c{m, 14, length};
    TakeNextNumber(c, line->local_number, SUBADDRESS);
    TakeNextNumber(c, line->remote_number, PARTY_NUMBER);
    TakeNextNumber(c, line->local_subaddress, SUBADDRESS);
    TakeNextNumber(c, line->remote_subaddress, SUBADDRESS);
    line->plci_state = 3;
    line->call_cip = cip;
    line->link->rate = cip == 2 ? 64000 : 56000;
    alert_req(line);
    line->connect_pending = 0;
    if (line->link->listen_delay_running) {
        line->link->call_deferred = 1;
    } else {
        Report(line, LINEDEVSTATE_RINGING);
    }
}

void connect_conf(CapiLine* line, const u8* m, u32 length) {
    if (length < 14 || Confirmed(line, m, &line->plci_state, 2)) {
        return;
    }
    line->connect_pending = 0;
    ProfileAfterCall(line, MLP_AT_CONNECT_CONF);
    LinkRecord* link = line->link;
    if (link != nullptr && link->close_pending) {
        TapiCloseComplete(line->adapter, link);
        return;
    }
    Report(line, LINEDEVSTATE_DISCONNECTED);
}

void connect_active_ind(CapiLine* line, const u8* m, u32 length) {
    line->plci_state = 8;
    Cursor c{m, 12, length};
    TakeNextNumber(c, line->connected_number, PARTY_NUMBER);
    TakeNextNumber(c, line->connected_subaddress, SUBADDRESS);
    Respond(line, m, CAPI_CONNECT_ACTIVE, nullptr, 0);
    if (line->connect_pending) {
        Capi_Connect(line);
    }
}

void disconnect_ind(CapiLine* line, const u8* m, u32 length) {
    LinkRecord* link = line->link;
    line->address &= CONTROLLER_BYTE;
    if (line->plci_state == 3 && link->listen_delay_running) {
        BOOLEAN cancelled;
        NdisMCancelTimer(&link->delay_timer, &cancelled);
        link->listen_delay_running = 0;
        link->call_deferred = 0;
    }
    line->plci_state = 0;
    line->ncci_state = 0;
    /* A call cleared without a B3 disconnect leaves no send behind. */
    ReleaseFrameInQueue(link);
    line->disconnect_reason = length >= 14 ? get_u16(m + 12) : 0;
    Respond(line, m, CAPI_DISCONNECT, nullptr, 0);
    ProfileAfterCall(line, MLP_AT_DISCONNECT_IND);
    line->connect_pending = 0;
    if (link->close_pending) {
        TapiCloseComplete(line->adapter, link);
    } else {
        link->call_deferred = 0;
        Report(line, LINEDEVSTATE_DISCONNECTED);
    }
    line->disconnect_pending = 0;
}

/* ------------------------------------------------------------ logical handlers */

void connect_b3_ind(CapiLine* line, const u8* m, u32) {
    const u8 tail[3] = {0, 0, 0};
    Respond(line, m, CAPI_CONNECT_B3, tail, sizeof tail);
    line->address = get_u32(m + 8);
    line->ncci_state = 3;
}

void connect_b3_conf(CapiLine* line, const u8* m, u32 length) {
    if (length < 14 || Confirmed(line, m, &line->ncci_state, 3)) {
        return;
    }
    Capi_Disconnect(line);
}

void connect_b3_active_ind(CapiLine* line, const u8* m, u32) {
    line->data_handle = 0;
    line->ncci_state = 7;
    const u8 tail[1] = {0};
    Respond(line, m, CAPI_CONNECT_B3_ACTIVE, tail, sizeof tail);
    Report(line, LINEDEVSTATE_CONNECTED);
}

void disconnect_b3_ind(CapiLine* line, const u8* m, u32) {
    line->ncci_state = 0;
    line->address &= PLCI_MASK;
    ReleaseFrameInQueue(line->link);
    /* The response goes before the report: a drop that the report brings
       sends its DISCONNECT_REQ after it. */
    Respond(line, m, CAPI_DISCONNECT_B3, nullptr, 0);
    Report(line, LINEDEVSTATE_DISCONNECTED);
    if (line->disconnect_pending) {
        Capi_Disconnect(line);
    }
}

void data_b3_conf(CapiLine* line, const u8* m, u32 length) {
    if (length < 16) {
        return;
    }
    ISDNSendConfirmed(line->link, get_u16(m + 12), get_u16(m + 14));
}

void data_b3_ind(CapiLine* line, const u8* m, u32 length) {
    if (length < 20) {
        return;
    }
    /* The indication names the line's B3 connection (the dispatch
       checked), so the response carries its address. */
    RespondData(line, m);
    LinkRecord* link = line->link;
    const u16 size = get_u16(m + 16);
    if (!link->receive_enabled || size == 0 || link->ndis_link_context == 0) {
        return;
    }
    /* The data lies behind the message in the read buffer; the intake
       checked that it fits there. */
    const u32 context = link->ndis_link_context;
    MiniportAdapter* adapter = line->adapter;
    const u8 count = Suspend(adapter);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NdisMWanIndicateReceive(&status, adapter->miniport_handle, context,
                            const_cast<u8*>(m + get_u16(m)), size);
    if (status == NDIS_STATUS_SUCCESS) {
        NdisMWanIndicateReceiveComplete(adapter->miniport_handle, context);
    }
    Resume(adapter, count);
    if (status != NDIS_STATUS_SUCCESS) {
        NDIS_Log_String(line, "Send Receive Data Indication");
    }
}

void reset_b3_ind(CapiLine* line, const u8* m, u32) {
    Respond(line, m, CAPI_RESET_B3, nullptr, 0);
}

void silent(CapiLine*, const u8*, u32) {}

/* ------------------------------------------------------------ the tables */

using Handler = void (*)(CapiLine*, const u8*, u32);

enum : u32 {
    PLCI_STATES = 9,
    PHYSICAL_COLUMNS = 7,
    NCCI_STATES = 8,
    LOGICAL_COLUMNS = 10,
};

enum PhysicalColumn : u8 {
    P_ALERT_CONF,
    P_CONNECT_CONF,
    P_CONNECT_IND,
    P_CONNECT_ACTIVE_IND,
    P_DISCONNECT_CONF,
    P_DISCONNECT_IND,
    P_OTHER,
};

enum LogicalColumn : u8 {
    L_CONNECT_B3_CONF,
    L_CONNECT_B3_IND,
    L_CONNECT_B3_ACTIVE_IND,
    L_DISCONNECT_B3_CONF,
    L_DISCONNECT_B3_IND,
    L_DATA_B3_CONF,
    L_DATA_B3_IND,
    L_RESET_B3_CONF,
    L_RESET_B3_IND,
    L_OTHER,
};

/* The B3 dispatch of the connected state stands in the physical table's
   "other" column; its handler is the logical table. */
void b3_dispatch(CapiLine* line, const u8* m, u32 length);

struct Row {
    u8 state;
    u8 column;
    Handler handler;
};

/* The handled pairs; every other pair is ignored and logged. */
constexpr Row PHYSICAL_ROWS[] = {
    {0, P_CONNECT_IND, &connect_ind},
    {1, P_CONNECT_CONF, &connect_conf},
    {2, P_CONNECT_ACTIVE_IND, &connect_active_ind},
    {2, P_DISCONNECT_IND, &disconnect_ind},
    {3, P_ALERT_CONF, &silent},
    {3, P_DISCONNECT_IND, &disconnect_ind},
    {4, P_DISCONNECT_IND, &disconnect_ind},
    {5, P_CONNECT_ACTIVE_IND, &connect_active_ind},
    {5, P_DISCONNECT_IND, &disconnect_ind},
    {6, P_DISCONNECT_CONF, &silent},
    {6, P_DISCONNECT_IND, &disconnect_ind},
    {8, P_DISCONNECT_IND, &disconnect_ind},
    {8, P_OTHER, &b3_dispatch},
};

constexpr Row LOGICAL_ROWS[] = {
    {0, L_CONNECT_B3_IND, &connect_b3_ind},
    {1, L_CONNECT_B3_CONF, &connect_b3_conf},
    {2, L_DISCONNECT_B3_IND, &disconnect_b3_ind},
    {3, L_CONNECT_B3_ACTIVE_IND, &connect_b3_active_ind},
    {3, L_DISCONNECT_B3_IND, &disconnect_b3_ind},
    {4, L_DISCONNECT_B3_IND, &disconnect_b3_ind},
    {4, L_RESET_B3_CONF, &silent},
    {4, L_RESET_B3_IND, &reset_b3_ind},
    {5, L_DISCONNECT_B3_CONF, &silent},
    /* Blocks sent before the disconnect are still confirmed. */
    {5, L_DATA_B3_CONF, &data_b3_conf},
    {5, L_DISCONNECT_B3_IND, &disconnect_b3_ind},
    {7, L_DISCONNECT_B3_IND, &disconnect_b3_ind},
    {7, L_DATA_B3_CONF, &data_b3_conf},
    {7, L_DATA_B3_IND, &data_b3_ind},
    {7, L_RESET_B3_IND, &reset_b3_ind},
};

template <u32 States, u32 Columns, std::size_t N> struct Table {
    Handler cell[States][Columns];

    constexpr explicit Table(const Row (&rows)[N]) : cell{} {
        for (const Row& r : rows) {
            /* A row out of range or given twice does not compile. */
            if (r.state >= States || r.column >= Columns || cell[r.state][r.column] != nullptr) {
                throw "bad state table row";
            }
            cell[r.state][r.column] = r.handler;
        }
    }
    /* The handler of a state and column; none for a state out of range. */
    Handler at(u32 state, u32 column) const {
        return state < States ? cell[state][column] : nullptr;
    }
};

constexpr Table<PLCI_STATES, PHYSICAL_COLUMNS, std::size(PHYSICAL_ROWS)> PHYSICAL{PHYSICAL_ROWS};
constexpr Table<NCCI_STATES, LOGICAL_COLUMNS, std::size(LOGICAL_ROWS)> LOGICAL{LOGICAL_ROWS};

PhysicalColumn PhysicalColumnOf(u8 command, u8 subcommand) {
    if (subcommand == CAPI_CONF) {
        switch (command) {
        case CAPI_ALERT:
            return P_ALERT_CONF;
        case CAPI_CONNECT:
            return P_CONNECT_CONF;
        case CAPI_DISCONNECT:
            return P_DISCONNECT_CONF;
        default:
            return P_OTHER;
        }
    }
    switch (command) {
    case CAPI_CONNECT:
        return P_CONNECT_IND;
    case CAPI_CONNECT_ACTIVE:
        return P_CONNECT_ACTIVE_IND;
    case CAPI_DISCONNECT:
        return P_DISCONNECT_IND;
    default:
        return P_OTHER;
    }
}

LogicalColumn LogicalColumnOf(u8 command, u8 subcommand) {
    const BOOLEAN conf = subcommand == CAPI_CONF;
    switch (command) {
    case CAPI_CONNECT_B3:
        return conf ? L_CONNECT_B3_CONF : L_CONNECT_B3_IND;
    case CAPI_CONNECT_B3_ACTIVE:
        return conf ? L_OTHER : L_CONNECT_B3_ACTIVE_IND;
    case CAPI_DISCONNECT_B3:
        return conf ? L_DISCONNECT_B3_CONF : L_DISCONNECT_B3_IND;
    case CAPI_DATA_B3:
        return conf ? L_DATA_B3_CONF : L_DATA_B3_IND;
    case CAPI_RESET_B3:
        return conf ? L_RESET_B3_CONF : L_RESET_B3_IND;
    default:
        return L_OTHER;
    }
}

/* Whether a handled message names the line's call: the connect
   indication checks its controller itself, the confirmations of the
   line's own requests carry what the line is to take over. */
BOOLEAN AddressMatches(const CapiLine* line, PhysicalColumn column, u32 address) {
    switch (column) {
    case P_CONNECT_ACTIVE_IND:
    case P_DISCONNECT_IND:
        return address == line->address;
    default:
        return TRUE;
    }
}

BOOLEAN LogicalAddressMatches(const CapiLine* line, LogicalColumn column, u32 address) {
    switch (column) {
    case L_CONNECT_B3_IND:
    case L_CONNECT_B3_CONF:
        return (address & PLCI_BYTE) == (line->address & PLCI_BYTE);
    default:
        return address == line->address;
    }
}

/* An indication that is not taken, answered so that the driver lets go of
   what it holds for it. */
void AnswerDropped(CapiLine* line, const u8* m, u32 length) {
    if (m[5] != CAPI_IND || length < 12) {
        return;
    }
    switch (m[4]) {
    case CAPI_CONNECT:
        RejectCall(line, m);
        break;
    case CAPI_CONNECT_ACTIVE:
    case CAPI_DISCONNECT:
    case CAPI_DISCONNECT_B3:
    case CAPI_RESET_B3:
        Respond(line, m, m[4], nullptr, 0);
        break;
    case CAPI_CONNECT_B3_ACTIVE: {
        const u8 tail[1] = {0};
        Respond(line, m, m[4], tail, sizeof tail);
        break;
    }
    case CAPI_CONNECT_B3: {
        const u8 tail[3] = {2, 0, 0}; /* reject, NCPI [0] */
        Respond(line, m, m[4], tail, sizeof tail);
        break;
    }
    case CAPI_DATA_B3:
        if (length >= 20) {
            RespondData(line, m);
        }
        break;
    default:
        break;
    }
}

/* Runs a message's cell of a table: a pair that the table does not take
   is logged with `ignored` and answered as dropped, and so, without the
   log, is a message that names another call than the line's. */
void RunCell(CapiLine* line, const u8* m, u32 length, Handler handler, BOOLEAN for_the_line,
             const char* ignored) {
    if (handler == nullptr) {
        NDIS_Log_String(line, ignored);
        AnswerDropped(line, m, length);
        return;
    }
    if (!for_the_line) {
        AnswerDropped(line, m, length);
        return;
    }
    handler(line, m, length);
}

void b3_dispatch(CapiLine* line, const u8* m, u32 length) {
    const u32 address = get_u32(m + 8);
    if ((address & PLCI_BYTE) != (line->address & PLCI_BYTE)) {
        AnswerDropped(line, m, length);
        return;
    }
    if (m[4] == CAPI_SELECT_B_PROTOCOL && m[5] == CAPI_CONF) {
        return;
    }
    const LogicalColumn column = LogicalColumnOf(m[4], m[5]);
    RunCell(line, m, length, LOGICAL.at(static_cast<u32>(line->ncci_state), column),
            LogicalAddressMatches(line, column, address), "Ignore B3 Message");
}

} // namespace

void CapiPhysical(CapiLine* line, const u8* m, u32 length) {
    if (length < 12) {
        NDIS_Log_String(line, "Ignore Message");
        return;
    }
    const PhysicalColumn column = PhysicalColumnOf(m[4], m[5]);
    RunCell(line, m, length, PHYSICAL.at(static_cast<u32>(line->plci_state), column),
            AddressMatches(line, column, get_u32(m + 8)), "Ignore Message");
}

/* ------------------------------------------------------------ the builders */

BOOLEAN alert_req(CapiLine* line) {
    if (line->plci_state != 3) {
        return FALSE;
    }
    Builder b;
    Begin(b, line, CAPI_ALERT, CAPI_REQ, 1, line->address);
    AddByte(b, 0);
    return RespMessage(line->user, Finish(b));
}

BOOLEAN Capi_Connect(CapiLine* line) {
    if (line->plci_state == 8 && line->ncci_state == 0 && line->connect_pending) {
        return PutBareRequest(line, CAPI_CONNECT_B3, line->address & PLCI_MASK, &RespMessage,
                              &line->ncci_state, 1);
    }
    if (line->plci_state != 0) {
        return FALSE;
    }
    line->connect_pending = 1;
    if (line->mlp_outstanding) {
        return TRUE;
    }
    u16 cip;
    switch (line->link->rate) {
    case 64000:
        cip = 2;
        break;
    case 56000:
        cip = 8;
        break;
    case 4:
        cip = 4;
        break;
    case 1:
        cip = 1;
        break;
    default:
        /* Any other rate asks for unrestricted digital information. */
        cip = 2;
        break;
    }
    line->call_cip = cip;
    Builder b;
    BeginRequest(b, line, CAPI_CONNECT, line->address & CONTROLLER_BYTE);
    AddWord(b, cip);
    const u32 remote = Chars(line->remote_number);
    AddByte(b, static_cast<u8>(remote + 1));
    AddByte(b, 0x81);
    AddBytes(b, line->remote_number, remote);
    const u32 local = Chars(line->local_number);
    if (local == 0) {
        AddByte(b, 0);
    } else {
        AddByte(b, static_cast<u8>(local + 2));
        AddByte(b, 0x00);
        AddByte(b, 0x80);
        AddBytes(b, line->local_number, local);
    }
    for (const char* subaddress : {line->remote_subaddress, line->local_subaddress}) {
        const u32 n = Chars(subaddress);
        if (n == 0) {
            AddByte(b, 0);
        } else {
            AddByte(b, static_cast<u8>(n + 1));
            AddByte(b, SUBADDRESS_NSAP);
            AddBytes(b, subaddress, n);
        }
    }
    const u8 protocol = Profile(line)[PROFILE_OFFSET_DIAL_PROTOCOL];
    AddBProtocol(b, protocol);
    line->link->data_window = DataWindow(protocol);
    AddByte(b, 0); /* BC */
    AddByte(b, 0); /* LLC */
    AddByte(b, 0); /* HLC */
    const u32 uui = Chars(line->user_user_data);
    if (uui == 0) {
        AddByte(b, 0);
    } else {
        AddByte(b, static_cast<u8>(uui + 5));
        AddByte(b, 0); /* B channel information */
        AddByte(b, 0); /* keypad facility */
        AddByte(b, static_cast<u8>(uui + 1));
        AddByte(b, 0x04); /* IA5 characters */
        AddBytes(b, line->user_user_data, uui);
        AddByte(b, 0); /* facility data array */
    }
    if (!PutMoving(line, b, &PutMessage, &line->plci_state, 1)) {
        line->connect_pending = 0;
        return FALSE;
    }
    return TRUE;
}

BOOLEAN Capi_Accept(CapiLine* line) {
    if (line->plci_state != 3) {
        return FALSE;
    }
    Builder b;
    Begin(b, line, CAPI_CONNECT, CAPI_RESP, NextMessageNumber(line), line->address);
    AddWord(b, 0);
    const u8 protocol = Profile(line)[PROFILE_OFFSET_ANSWER_PROTOCOL];
    line->link->data_window = DataWindow(protocol);
    if (protocol <= 2) {
        AddBProtocol(b, protocol);
    } else {
        /* Automatic detection. */
        const u16 b2 = line->ap_state ? 0xFFFF : 1;
        AddByte(b, 10);
        AddWord(b, 0);
        AddWord(b, b2);
        AddWord(b, 0);
        AddByte(b, 0);
        AddByte(b, 0);
        AddByte(b, 0);
        AddByte(b, 0);
    }
    AddByte(b, 0); /* connected number */
    AddByte(b, 0); /* connected subaddress */
    AddByte(b, 0); /* LLC */
    AddByte(b, 0); /* additional information */
    if (!PutMoving(line, b, &PutMessage, &line->plci_state, 5)) {
        NDIS_Log_String(line, "Capi_Accept Fail");
        return FALSE;
    }
    /* The line-up goes to NDIS without the lock. */
    MiniportAdapter* adapter = line->adapter;
    const u8 count = Suspend(adapter);
    LinkLineUp(line->link);
    Resume(adapter, count);
    return TRUE;
}

BOOLEAN Capi_Disconnect(CapiLine* line) {
    switch (line->ncci_state) {
    case 5:
    case 6:
        return TRUE;
    case 1:
        line->disconnect_pending = 1;
        return TRUE;
    case 2:
    case 3:
    case 4:
    case 7:
        if (line->ncci_state == 7) {
            line->disconnect_pending = 1;
        }
        if (!PutBareRequest(line, CAPI_DISCONNECT_B3, line->address, &RespMessage,
                            &line->ncci_state, 5)) {
            return FALSE;
        }
        line->disconnect_pending = 1;
        return TRUE;
    default:
        break;
    }
    switch (line->plci_state) {
    case 1:
        line->disconnect_pending = 1;
        return TRUE;
    case 2:
    case 3:
    case 4:
    case 5:
    case 8:
        /* In the connected state also without a disconnect pending: a B3
           connection that failed or that the peer ended leaves the call. */
        if (!PutBareRequest(line, CAPI_DISCONNECT, line->address & PLCI_MASK, &PutMessage,
                            &line->plci_state, 6)) {
            return FALSE;
        }
        line->disconnect_pending = 0;
        return TRUE;
    default: /* 0, 6, 7 */
        return TRUE;
    }
}

BOOLEAN Capi_Listen(CapiLine* line, u8 on) {
    LinkRecord* link = line->link;
    if (on && (link == nullptr || link->owner == nullptr || link->listen_wish == 0)) {
        return FALSE;
    }
    if (line->listen_state == 1 || line->listen_state == 3 || line->mlp_outstanding) {
        line->listen_replay = 1;
        line->listen_replay_value = on;
        return FALSE;
    }
    if ((line->listen_state == 0 && !on) || (line->listen_state == 2 && on)) {
        return TRUE;
    }
    Builder b;
    BeginRequest(b, line, CAPI_LISTEN, line->address & CONTROLLER_BITS);
    AddDword(b, 0);
    AddDword(b, on ? 0x104 : 0);
    AddDword(b, 0);
    AddByte(b, 0);
    AddByte(b, 0);
    return PutMoving(line, b, &PutMessage, &line->listen_state, on ? 1u : 3u);
}

BOOLEAN Capi_SendData(CapiLine* line, const u8* data, u32 length, u32) {
    if (line->ncci_state != 7) {
        return FALSE;
    }
    const u32 token = KeIssuePointerToken(const_cast<u8*>(data));
    if (token == 0) {
        return FALSE;
    }
    Builder b;
    BeginRequest(b, line, CAPI_DATA_B3, line->address);
    AddDword(b, token);
    AddWord(b, static_cast<u16>(length));
    AddWord(b, NextDataHandle(line));
    AddWord(b, 0);
    const BOOLEAN sent = PutMessage(line->user, Finish(b));
    KeReleasePointerToken(token);
    if (!sent) {
        if (--line->data_handle == 0) {
            line->data_handle = 0xFFFF;
        }
    }
    return sent;
}

u32 Capi2TapiDisconnectMode(u16 reason) {
    switch (reason) {
    case 0x3401:
    case 0x3416:
    case 0x341C:
        return LINEDISCONNECTMODE_BADADDRESS;
    case 0x3402:
    case 0x3403:
    case 0x3458:
    case 0x345B:
        return LINEDISCONNECTMODE_UNREACHABLE;
    case 0x3406:
        return LINEDISCONNECTMODE_INCOMPATIBLE;
    case 0x3411:
        return LINEDISCONNECTMODE_BUSY;
    case 0x3412:
    case 0x3413:
        return LINEDISCONNECTMODE_NOANSWER;
    case 0x3415:
    case 0x341D:
        return LINEDISCONNECTMODE_REJECT;
    case 0x342A:
        return LINEDISCONNECTMODE_CONGESTION;
    case 0x341B:
    case 0x3422:
    case 0x342B:
    case 0x342C:
    case 0x342F:
    case 0x3431:
    case 0x3432:
    case 0x3439:
    case 0x343A:
    case 0x343F:
    case 0x3441:
    case 0x3442:
    case 0x3445:
    case 0x3446:
    case 0x344F:
        return LINEDISCONNECTMODE_UNAVAIL;
    default:
        if (reason >= 0x3451 && reason <= 0x3456) {
            return LINEDISCONNECTMODE_UNAVAIL;
        }
        return LINEDISCONNECTMODE_UNKNOWN;
    }
}

/* ------------------------------------------------------------ multilink */

void MlpDecide(CapiLine* line, MlpPlace place) {
    /* The log texts of each place: wanted and on, wanted and off, not
       wanted and on. */
    static const char* const TEXTS[4][3] = {
        {"NDISWAN turn off MLP -- 1", "NDISWAN turn on MLP -- 1", "NDISWAN turn off MLP -- 2"},
        {"NDISWAN turn off MLP -- 3", "NDISWAN turn on MLP -- 3", "NDISWAN turn off MLP -- 4"},
        {"NDISWAN turn off MLP -- 5", "NDISWAN turn on MLP -- 4", "NDISWAN turn off MLP -- 6"},
        {"NDISWAN turn off MLP -- 7", "NDISWAN turn on MLP -- 5", "NDISWAN turn off MLP -- 8"},
    };
    const BOOLEAN wanted = MlpWanted(line);
    if (wanted && line->mlp_on) {
        NDIS_Log_String(line, TEXTS[place][0]);
        mlp(line, 0);
    } else if (wanted) {
        NDIS_Log_String(line, TEXTS[place][1]);
        mlp(line, 1);
    } else if (line->mlp_on) {
        NDIS_Log_String(line, TEXTS[place][2]);
        mlp(line, 0);
    }
}

void ProfileAfterCall(CapiLine* line, MlpPlace place) {
    if (!line->profile_changed) {
        return;
    }
    switch (line->listen_state) {
    case 2:
    case 3:
        Capi_Listen(line, 0);
        break;
    case 0:
        MlpDecide(line, place);
        break;
    default:
        break;
    }
}

} // namespace wanorva
