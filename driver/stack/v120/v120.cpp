/* V.120 terminal adaption: the task routine with its sending in pieces,
   its reassembly and its flow control. */
#include "v120.h"

#include "capi.h"
#include "capi20.h"
#include "lapd.h"
#include "util.h"

#include <cstdio>
#include <cstring>

namespace isdnorva {

namespace {

enum : u16 { REASON_LINK_LOST = 0x3302 };

/* The peer's flow control as the sending sees it, by its last header's BR
   and its last control-state octet's RR: what of this side's data waits.
   The driver log tells every change of it, as the state of the machine
   "V.120 PLCI <n>", and the events the task leaves alone. */
const char* const kPeerFlow[] = {"UI_HELD", "READY", "ALL_HELD", "I_HELD"};
u8 peer_flow(u8 header, u8 cs) {
    return static_cast<u8>(((cs & V120_CS_RR) != 0 ? 1 : 0) |
                           ((header & V120_HDR_BR) != 0 ? 2 : 0));
}

/* An event the task does not take: freed, and told by its name or number. */
void unhandled(ORVA100_Context* context, KS_buffer* buffer) {
    const v120_ncci& v = buffer->call->ncci.v120;
    const char* name =
        buffer->task_origin == ORIGIN_NCCI ? capi_command_name(buffer->task_event) : nullptr;
    char room[32];
    if (name == nullptr) {
        std::snprintf(room, sizeof room, "event %u of origin %u", unsigned{buffer->task_event},
                      unsigned{buffer->task_origin});
        name = room;
    }
    trace_machine(context, "V.120 PLCI ", buffer->call->plci,
                  kPeerFlow[peer_flow(v.peer_header, v.peer_cs)], name, Trace::Unhandled);
    deallocate_buffer(context, buffer);
}

KS_address v120_address(u8 channel) {
    KS_address address{};
    address.sapi = V120_SAPI;
    address.tei = V120_TEI;
    address.channel = channel;
    return address;
}

/* The end of a buffer's room: a received message grows up to here. */
const u8* room_end(const KS_buffer* buffer) {
    const u8* room = reinterpret_cast<const u8*>(buffer + 1);
    return room + buffer_room(buffer);
}

/* The longest message that goes up: what the application registered as
   its block length, at most what CAPI carries. */
u32 message_limit(ORVA100_Context* context, const cst* record) {
    const u16 registered =
        context->card != nullptr ? GetBlkSize(context->card, record->appl_id, 1) : 0;
    return registered != 0 && registered < CAPI_MAX_BLOCK_LENGTH ? registered
                                                                 : u32{CAPI_MAX_BLOCK_LENGTH};
}

void deliver(ORVA100_Context* context, KS_buffer* message) {
    message->task_event = 0;
    NCCI_DataB3Ind(context, message);
}

/* Arms the retry of a buffer held back; one timer per connection. */
void arm_retry(ORVA100_Context* context, cst* record) {
    v120_ncci& v = record->ncci.v120;
    if (v.retry_timer != nullptr) {
        return;
    }
    reset_variable_timer(context, &v.retry_timer, address_value(v120_address(record->l3.b_channel)),
                         V120_RETRY_MS, V120_routine, V120_RETRY);
    if (v.retry_timer != nullptr) {
        v.retry_timer->call = record;
    }
}

/* Whether the peer's last header and control-state octet let the buffer go. */
bool may_send(const v120_ncci& v, const KS_buffer* buffer) {
    if ((buffer->data_flags & V120_FLAG_UI) != 0) {
        return (v.peer_cs & V120_CS_RR) != 0;
    }
    return (v.peer_header & V120_HDR_BR) == 0;
}

/* The pieces the call's link may hold at once: its window, one while
   there is no link. */
u8 piece_window(ORVA100_Context* context, const cst* record) {
    const cct* link =
        l2p_find_cct_entry(context, address_value(v120_address(record->l3.b_channel)));
    return link != nullptr && link->k != 0 ? link->k : u8{1};
}

/* Sending: the message at the head of the send queue goes piece by
   piece while the link holds fewer pieces than its window; the rest of
   it waits whole in the queue, and a piece the link is done with lets the
   next follow (piece_returned). The peer's flow control decides at the
   start of each message; a message the peer or the pool holds back waits
   for the retry. */
void send_queued(ORVA100_Context* context, cst* record) {
    v120_ncci& v = record->ncci.v120;
    const u8 window = piece_window(context, record);
    while (v.pieces_out < window) {
        KS_buffer* next = dequeue(&record->ncci.queue[0], 1);
        if (next == nullptr) {
            return;
        }
        if ((v.cutting == 0 && !may_send(v, next)) || !v120_data_req(context, next)) {
            enqueue(&record->ncci.queue[0], next, 0);
            arm_retry(context, record);
            return;
        }
    }
}

/* A piece the link is done with (sent and acknowledged, or dropped): a
   leading piece is freed, the application's own buffer, the last piece,
   goes on to the NCCI layer for its confirmation. */
void piece_returned(ORVA100_Context* context, KS_buffer* piece) {
    cst* record = piece->call;
    v120_ncci& v = record->ncci.v120;
    if (v.pieces_out != 0) {
        --v.pieces_out;
    }
    /* Leading pieces are pool-0 buffers; the NCCI layer takes data only in
       the B pools. */
    if (piece->pool != POOL_D) {
        piece->return_when_freed = 1;
        piece->owner_routine = NCCI_routine;
    }
    deallocate_buffer(context, piece);
    if (record->ncci.state == NCCI_ACTIVE) {
        send_queued(context, record);
    }
}

/* One piece of a message: `count` octets from the application's buffer
   into `piece` behind the header, sent with the event of the message. */
void v120_build_segmented_data(ORVA100_Context* context, KS_buffer* message, KS_buffer* piece,
                               u16 count) {
    std::memcpy(buffer_adjust(piece, count), message->data, count);
    buffer_adjust(message, -int{count});
    piece->call = message->call;
    piece->address = message->address;
    piece->task_event = message->task_event;
    v120_build_header_cs(context, piece);
    v120_send_to_layer2(context, piece);
}

/* A piece is appended to the message being rebuilt when it fits the room
   behind that message and the limit of what goes up. */
bool fits(ORVA100_Context* context, const KS_buffer* message, const KS_buffer* piece) {
    const u32 length = u32{message->length} + piece->length;
    return message->data + length <= room_end(message) &&
           length <= message_limit(context, message->call);
}

void append(ORVA100_Context* context, KS_buffer* message, KS_buffer* piece) {
    std::memcpy(message->data + message->length, piece->data, piece->length);
    message->length = static_cast<u16>(message->length + piece->length);
    deallocate_buffer(context, piece);
}

/* A piece without a message being rebuilt. */
void first_piece(ORVA100_Context* context, v120_ncci& v, KS_buffer* piece, u8 header) {
    if ((header & V120_HDR_B) == 0) {
        deallocate_buffer(context, piece);
        return;
    }
    if ((header & V120_HDR_F) == 0) {
        v.reassembly = piece;
        return;
    }
    if ((header & (V120_HDR_C1 | V120_HDR_C2)) != 0) {
        deallocate_buffer(context, piece);
        return;
    }
    if ((header & V120_HDR_BR) != 0) {
        piece->data_flags |= V120_FLAG_BREAK;
    }
    deliver(context, piece);
}

void connect_req(ORVA100_Context* context, cst* record) {
    v120_send_data_link_control_primitive(context, record, DL_ESTABLISH_REQ, record->l3.b_channel);
}

void connect_resp(ORVA100_Context* context, KS_buffer* buffer) {
    NCCI_data& n = buffer->call->ncci;
    if (n.info_word == 0) {
        NCCI_ConnB3ActInd(context, buffer);
        return;
    }
    n.info_word = 0;
    NCCI_DiscB3Ind(context, buffer);
}

void disconnect_req(ORVA100_Context* context, KS_buffer* buffer) {
    buffer->call->ncci.info_word = 0;
    NCCI_DiscB3Ind(context, buffer);
}

void from_lapd(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    switch (buffer->task_event) {
    case DL_DATA_IND:
        buffer->data_flags = 0;
        v120_data_indic(context, buffer);
        return;
    case DL_UNIT_DATA_IND:
        if (record->ncci.state == NCCI_WAITING) {
            NCCI_ConnB3ActInd(context, buffer);
        }
        buffer->data_flags = V120_FLAG_UI;
        v120_data_indic(context, buffer);
        return;
    case DL_ESTABLISH_IND:
    case DL_ESTABLISH_CONF:
        /* The connection's own state says what the link coming up means,
           whichever side called: the offer of a connection nobody asked
           for yet, or the activation of one asked for (by CONNECT_B3_REQ
           or an accepted CONNECT_B3_IND). */
        if (record->ncci.state == NCCI_NONE) {
            NCCI_ConnB3Ind(context, buffer);
        } else {
            NCCI_ConnB3ActInd(context, buffer);
        }
        break;
    case DL_RELEASE_IND:
    case DL_RELEASE_CONF:
        record->ncci.info_word = REASON_LINK_LOST;
        NCCI_DiscB3Ind(context, buffer);
        break;
    default:
        unhandled(context, buffer);
        return;
    }
    deallocate_buffer(context, buffer);
}

void from_ncci(ORVA100_Context* context, KS_buffer* buffer) {
    switch (buffer->task_event) {
    case CW_CONNECT_B3_REQ:
        connect_req(context, buffer->call);
        break;
    case CW_CONNECT_B3_RESP:
        connect_resp(context, buffer);
        break;
    case CW_DISCONNECT_B3_REQ:
        disconnect_req(context, buffer);
        break;
    case CW_DATA_B3_REQ:
        enqueue(&buffer->call->ncci.queue[0], buffer, 1);
        v120_send_buffer_in_queue_event(context, buffer->call);
        return;
    default:
        unhandled(context, buffer);
        return;
    }
    deallocate_buffer(context, buffer);
}

} // namespace

void V120_routine(ORVA100_Context* context, KS_buffer* buffer) {
    if (buffer->call == nullptr) {
        deallocate_buffer(context, buffer);
        return;
    }
    switch (buffer->task_event) {
    case TASK_EVENT_RETURNED:
        piece_returned(context, buffer);
        return;
    case V120_RETRY:
        if (cst* record = buffer->call;
            timer_expired_for(context, &record->ncci.v120.retry_timer, buffer)) {
            deallocate_buffer(context, buffer);
            send_queued(context, record);
        }
        return;
    default:
        break;
    }
    if (buffer->task_origin == ORIGIN_LAPD) {
        from_lapd(context, buffer);
    } else if (buffer->task_origin == ORIGIN_NCCI) {
        from_ncci(context, buffer);
    } else {
        unhandled(context, buffer);
    }
}

void v120_send_data_link_control_primitive(ORVA100_Context* context, cst* record, u16 primitive,
                                           u8 channel) {
    KS_buffer* buffer = allocate_buffer(context, POOL_D);
    if (buffer == nullptr) {
        return;
    }
    buffer->task_event = primitive;
    buffer->call = record;
    buffer->address.channel = channel;
    v120_send_to_layer2(context, buffer);
}

void v120_send_to_layer2(ORVA100_Context* context, KS_buffer* buffer) {
    (void)context;
    buffer->task_origin = ORIGIN_V120;
    buffer->address = v120_address(buffer->address.channel);
    PutTask(L2_routine, buffer);
}

void v120_clear_pending_buffer(ORVA100_Context* context, NCCI_data* ncci) {
    v120_ncci& v = ncci->v120;
    if (v.retry_timer != nullptr) {
        stop_timer(context, v.retry_timer);
        v.retry_timer = nullptr;
    }
    if (v.reassembly != nullptr) {
        deallocate_buffer(context, v.reassembly);
        v.reassembly = nullptr;
    }
    while (KS_buffer* queued = dequeue(&ncci->queue[0], 1)) {
        deallocate_buffer(context, queued);
    }
    v.cutting = 0;
}

BOOLEAN v120_store_peer_header_cs(ORVA100_Context* context, KS_buffer* buffer) {
    if (buffer->length < 1) {
        return FALSE;
    }
    const u8 header = buffer->data[0];
    const bool has_cs = (header & V120_HDR_E) == 0;
    if (has_cs && buffer->length < 2) {
        return FALSE;
    }
    const u8 cs = has_cs ? buffer->data[1] : 0;
    context->v120_bytes[0] = header;
    context->v120_bytes[1] = cs;
    v120_ncci& v = buffer->call->ncci.v120;
    const u8 was = peer_flow(v.peer_header, v.peer_cs);
    const u8 now = peer_flow(header, cs);
    if (was != now) {
        trace_machine(context, "V.120 PLCI ", buffer->call->plci, kPeerFlow[was], kPeerFlow[now],
                      Trace::Change);
    }
    v.peer_header = header;
    v.peer_cs = cs;
    buffer_adjust(buffer, has_cs ? -2 : -1);
    return TRUE;
}

BOOLEAN v120_build_header_cs(ORVA100_Context* context, KS_buffer* buffer) {
    const v120_ncci& v = buffer->call->ncci.v120;
    const u8 header = v.own_header & (V120_HDR_E | V120_HDR_BR | V120_HDR_C2 | V120_HDR_C1 |
                                      V120_HDR_B | V120_HDR_F);
    const u8 channel = buffer->address.channel;
    if ((header & V120_HDR_E) != 0) {
        u8* at = buffer_adjust(buffer, 1);
        if (at == nullptr) {
            return FALSE;
        }
        at[0] = header;
        return TRUE;
    }
    const bool pool_ready = channel < CHANNELS && context->pool_low[channel] == 0;
    u8* at = buffer_adjust(buffer, 2);
    if (at == nullptr) {
        return FALSE;
    }
    at[0] = header;
    at[1] = static_cast<u8>(V120_CS_E | (v.own_cs & (V120_CS_DR | V120_CS_SR)) |
                            (pool_ready ? V120_CS_RR : 0));
    return TRUE;
}

BOOLEAN v120_data_req(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    v120_ncci& v = record->ncci.v120;
    const bool ui = (buffer->data_flags & V120_FLAG_UI) != 0;
    const u16 piece = ui ? u16{V120_PIECE_UI} : u16{V120_PIECE_I};
    const bool last = buffer->length <= piece;
    KS_buffer* leading = nullptr;
    if (!last) {
        leading = new_capi_buffer(context);
        if (leading == nullptr) {
            return FALSE;
        }
    }
    buffer->task_event = ui ? u16{DL_UNIT_DATA_REQ} : u16{DL_DATA_REQ};
    v.own_header = static_cast<u8>((ui ? 0 : V120_HDR_E) |
                                   ((buffer->data_flags & V120_FLAG_BREAK) != 0 ? V120_HDR_BR : 0) |
                                   (v.cutting == 0 ? V120_HDR_B : 0) | (last ? V120_HDR_F : 0));
    v.own_cs = ui ? u8{V120_CS_DR | V120_CS_SR} : u8{0};
    ++v.pieces_out;
    if (!last) {
        leading->return_when_freed = 1;
        leading->owner_routine = V120_routine;
        v120_build_segmented_data(context, buffer, leading, piece);
        v.own_header = 0;
        v.cutting = 1;
        enqueue(&record->ncci.queue[0], buffer, 0);
        return TRUE;
    }
    v.cutting = 0;
    const BOOLEAN built = v120_build_header_cs(context, buffer);
    v.own_header = 0;
    /* The application's buffer comes back to the task first, which counts
       it out of the link before the NCCI layer confirms it. */
    buffer->return_when_freed = 1;
    buffer->owner_routine = V120_routine;
    if (!built) {
        /* No head-room in front of the data: nothing more of it can go. */
        deallocate_buffer(context, buffer);
        return TRUE;
    }
    v120_send_to_layer2(context, buffer);
    return TRUE;
}

void v120_data_indic(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    if (!v120_store_peer_header_cs(context, buffer) || buffer->length == 0) {
        deallocate_buffer(context, buffer);
        return;
    }
    v120_ncci& v = record->ncci.v120;
    u8 header = context->v120_bytes[0];
    KS_buffer* message = v.reassembly;
    if (message == nullptr) {
        first_piece(context, v, buffer, header);
        return;
    }
    if ((header & V120_HDR_B) != 0) {
        /* A new first piece: the unfinished message is given up. */
        deallocate_buffer(context, message);
        v.reassembly = nullptr;
        first_piece(context, v, buffer, header);
        return;
    }
    if ((header & V120_HDR_F) != 0 && (header & (V120_HDR_C1 | V120_HDR_C2)) != 0) {
        deallocate_buffer(context, message);
        deallocate_buffer(context, buffer);
        v.reassembly = nullptr;
        return;
    }
    if (!fits(context, message, buffer)) {
        /* The message outgrew its buffer or what the application takes:
           what came so far goes up, and the piece begins the rest. */
        v.reassembly = nullptr;
        deliver(context, message);
        header |= V120_HDR_B;
        first_piece(context, v, buffer, header);
        return;
    }
    append(context, message, buffer);
    if ((header & V120_HDR_F) == 0) {
        return;
    }
    v.reassembly = nullptr;
    if ((header & V120_HDR_BR) != 0) {
        message->data_flags |= V120_FLAG_BREAK;
    }
    deliver(context, message);
}

void v120_send_buffer_in_queue_event(ORVA100_Context* context, cst* record) {
    send_queued(context, record);
}

} // namespace isdnorva
