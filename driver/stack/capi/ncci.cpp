/* The NCCI layer: the one logical connection of each call, its state and
   NCPI, and its data. Without a B3 task the connection is layer 1's own:
   transmit buffers go to L1_routine and come back, once sent, as
   DATA_B3_CONF; received buffers become DATA_B3_IND in place. Runs on the
   adapter's worker thread only. */
#include "capi.h"

#include "capi20.h"
#include "l3.h"
#include "lapd.h"
#include "orvalog.h"
#include "util.h"
#include "v110.h"
#include "v120.h"
#include "x25.h"

#include "orva/registry_names.h"

#include <algorithm>
#include <cstring>

namespace isdnorva {

namespace {

enum : u16 {
    NCCI_NUMBER = 1,
    CONNECT_B3_REQ_OFFSET_NCPI = 12,
    CONNECT_B3_RESP_OFFSET_NCPI = 14,
    RESET_B3_REQ_OFFSET_NCPI = 12,
    DATA_B3_IND_SIZE = DATA_B3_SIZE_64,
    DATA_WINDOW_DEFAULT = 7,
    /* Received blocks held while the connection is being set up: the
       peer's send window, at most. */
    NCCI_HELD_WHILE_SETTING_UP = 8,
};
/* How often a message waiting for a buffer looks for one. */
enum : u32 { BUILD_RECHECK_MS = 10 };
enum : u8 { NCCI_LOG_LEVEL = 4 };

/* Stores a non-empty NCPI struct that lies wholly in the message; an empty
   one, or one longer than the record holds, leaves the stored NCPI. */
void NCCI_get_NCPI_parameter(NCCI_data* ncci, const KS_buffer* buffer, u16 offset) {
    const u16 end = CAPI_msg_length(buffer);
    if (offset >= end) {
        return;
    }
    const u8* at = buffer->data + offset;
    u32 length = at[0];
    u32 head = 1;
    if (length == 0xFF) {
        if (u32{offset} + 3 > end) {
            return;
        }
        length = capi_get_u16(at + 1);
        head = 3;
    }
    if (length == 0 || length > NCPI_MAX || offset + head + length > end) {
        return;
    }
    std::memcpy(ncci->ncpi, at + head, length);
    ncci->ncpi_length = static_cast<u16>(length);
}

/* DATA_B3_IND, built in the received buffer itself. */
void send_b3(ORVA100_Context* context, cst* record, u16 word, u16 msgno, KS_buffer* out,
             u16 trailing) {
    if (!build_CAPI_param_plci_ncci(context, record->plci, NCCI_NUMBER, out)) {
        deallocate_buffer(context, out);
        return;
    }
    build_CAPI_hdr_and_send(context, record->appl_id, word, msgno, out, trailing);
}

/* ---------------------------------------------------------------- messages that wait */

void log_lost(ORVA100_Context* context) {
    if (Card* card = context->card; card != nullptr && card->capi != nullptr) {
        Log_String(card->capi, "NCCI message lost: no buffer", card->instance, NCCI_LOG_LEVEL, 0);
    }
}

/* The buffer of a message: `*spare` emptied for building when there is
   one that may carry it, else a new one; null when pool 0 is empty. A
   spare from a B pool carries only a message to the application. */
KS_buffer* message_buffer(ORVA100_Context* context, const ncci_message& m, KS_buffer** spare) {
    KS_buffer* buffer = *spare;
    if (buffer == nullptr || (m.task != nullptr && buffer->pool != POOL_D)) {
        return new_capi_buffer(context);
    }
    *spare = nullptr;
    buffer->data = reinterpret_cast<u8*>(buffer + 1) + buffer_room(buffer);
    buffer->length = 0;
    buffer->task_event = 0;
    buffer->return_when_freed = 0;
    buffer->owner_routine = nullptr;
    return buffer;
}

/* Builds a message in `buffer` and sends it, or posts the event to its
   B3 task. */
void build_message(ORVA100_Context* context, cst* record, const ncci_message& m,
                   KS_buffer* buffer) {
    if (m.task != nullptr) {
        buffer->task_event = m.word;
        buffer->call = record;
        buffer->task_origin = ORIGIN_NCCI;
        PutTask(m.task, buffer);
        return;
    }
    if (((m.parts & NCCI_PART_NCPI) != 0 && !build_CAPI_struct(buffer, m.ncpi, m.ncpi_length)) ||
        ((m.parts & NCCI_PART_INFO) != 0 && !build_CAPI_param_info(buffer, m.info))) {
        deallocate_buffer(context, buffer);
        return;
    }
    if ((m.parts & NCCI_PART_HANDLE) != 0) {
        u8* at = buffer_adjust(buffer, 2);
        if (at == nullptr) {
            deallocate_buffer(context, buffer);
            return;
        }
        capi_put_u16(at, m.handle);
    }
    if (!build_CAPI_param_plci_ncci(context, m.plci, m.ncci, buffer)) {
        deallocate_buffer(context, buffer);
        return;
    }
    build_CAPI_hdr_and_send(context, m.applid, m.word, m.msgno, buffer);
}

void arm_build(ORVA100_Context* context, cst* record) {
    NCCI_data& n = record->ncci;
    if (n.build_timer != nullptr) {
        return;
    }
    if (KS_buffer* timer = allocate_timer(context)) {
        timer->call = record;
        n.build_timer = set_timer(context, timer, BUILD_RECHECK_MS, NCCI_routine, NCCI_EVENT_BUILD);
        if (n.build_timer == nullptr) {
            deallocate_buffer(context, timer);
        }
    }
}

/* Builds the waiting messages in order while buffers are free, the
   first in `spare` when it may carry it; the rest wait for the build
   timer. */
void build_waiting(ORVA100_Context* context, cst* record, KS_buffer* spare) {
    NCCI_data& n = record->ncci;
    while (n.waiting_count != 0) {
        const ncci_message& m = n.waiting[n.waiting_first];
        KS_buffer* buffer = message_buffer(context, m, &spare);
        if (buffer == nullptr) {
            break;
        }
        build_message(context, record, m, buffer);
        n.waiting_first = static_cast<u8>((n.waiting_first + 1) % NCCI_WAITING_MAX);
        --n.waiting_count;
    }
    deallocate_buffer(context, spare);
    if (n.waiting_count != 0) {
        arm_build(context, record);
    }
}

/* A message goes behind those that wait, and out now when none waits and
   a buffer is free: `spare`, which the message takes, or one of pool 0. */
void post_message(ORVA100_Context* context, cst* record, const ncci_message& m,
                  KS_buffer* spare = nullptr) {
    NCCI_data& n = record->ncci;
    if (n.waiting_count == NCCI_WAITING_MAX) {
        /* Only an application that floods one connection with requests
           while pool 0 is empty gets here. */
        log_lost(context);
        deallocate_buffer(context, spare);
        return;
    }
    n.waiting[(n.waiting_first + n.waiting_count) % NCCI_WAITING_MAX] = m;
    ++n.waiting_count;
    build_waiting(context, record, spare);
}

/* A message of the record's connection to its application. */
ncci_message record_message(const cst* record, u16 word, u16 msgno) {
    ncci_message m{};
    m.word = word;
    m.msgno = msgno;
    m.applid = record->appl_id;
    m.plci = record->plci;
    m.ncci = NCCI_NUMBER;
    return m;
}

/* The answer to an application's request goes to the application and
   NCCI that the request names: its record may hold no call, and then no
   application either. */
ncci_message answer_message(const KS_buffer* request, u16 word, u16 info) {
    ncci_message m{};
    m.word = word;
    m.msgno = request->message_number;
    m.applid = capi_get_u16(request->data + CAPI_OFFSET_APPLID);
    m.plci = static_cast<u8>(capi_get_u32(request->data + CAPI_OFFSET_ADDRESS) >> 8);
    m.ncci = NCCI_NUMBER;
    m.parts = NCCI_PART_INFO;
    m.info = info;
    return m;
}

/* A confirmation of NCCI and Info: of a request, or of the record's call. */
void send_b3_conf(ORVA100_Context* context, const KS_buffer* request, u16 word, u16 info) {
    post_message(context, request->call, answer_message(request, word, info));
}
void send_b3_conf(ORVA100_Context* context, cst* record, u16 word, u16 msgno, u16 info) {
    ncci_message m = record_message(record, word, msgno);
    m.parts = NCCI_PART_INFO;
    m.info = info;
    post_message(context, record, m);
}

/* DATA_B3_CONF refusing a request, built in the request's own buffer. */
void refuse_data_b3(ORVA100_Context* context, KS_buffer* request, u16 handle, u16 info) {
    ncci_message m = answer_message(request, CW_DATA_B3_CONF, info);
    m.parts |= NCCI_PART_HANDLE;
    m.handle = handle;
    post_message(context, request->call, m, request);
}

/* DATA_B3_CONF for a block sent or refused below, built in the block's
   own buffer. */
void send_data_b3_conf(ORVA100_Context* context, KS_buffer* block, u16 info) {
    cst* record = block->call;
    ncci_message m = record_message(record, CW_DATA_B3_CONF, block->message_number);
    m.parts = NCCI_PART_INFO | NCCI_PART_HANDLE;
    m.info = info;
    m.handle = block->data_handle;
    post_message(context, record, m, block);
}

/* An indication with the NCPI stored now, after the reason for
   DISCONNECT_B3_IND. */
void send_b3_ind(ORVA100_Context* context, cst* record, u16 word) {
    ncci_message m = record_message(record, word, record->plci_part.msg_counter++);
    m.parts = NCCI_PART_NCPI;
    if (word == CW_DISCONNECT_B3_IND) {
        m.parts |= NCCI_PART_INFO;
        m.info = record->ncci.info_word;
    }
    m.ncpi_length = std::min<u16>(record->ncci.ncpi_length, NCPI_MAX);
    std::memcpy(m.ncpi, record->ncci.ncpi, m.ncpi_length);
    post_message(context, record, m);
}

/* An event with the call for a B3 task, in a pool-0 buffer. */
void NCCI_send_msg_to_other_task(ORVA100_Context* context, TaskRoutine routine, u16 event,
                                 cst* record) {
    ncci_message m{};
    m.task = routine;
    m.word = event;
    post_message(context, record, m);
}

/* Activation now (no B3 task), at layer 1's synchronisation, or by the B3 task. */
void activate(ORVA100_Context* context, KS_buffer* buffer, u16 word) {
    bool waits = false;
    if (TaskRoutine task = NCCI_find_task_ID(buffer->call, &waits)) {
        NCCI_send_msg_to_other_task(context, task, word, buffer->call);
    } else if (!waits || v110_call_in_sync(context, buffer->call)) {
        /* A V.110 channel that was in step before the connection was asked
           for does not tell it again. */
        NCCI_ConnB3ActInd(context, buffer);
    } else if (v110_call_lost(context, buffer->call)) {
        /* Nor does one given up before: the connection ends at once
           instead of waiting for a synchronisation that cannot come. */
        NCCI_DiscB3Ind(context, buffer);
    }
}

/* Disconnection asked: the B3 task ends the connection, or it ends now. */
void disconnect(ORVA100_Context* context, KS_buffer* buffer, u16 word) {
    NCCI_new_state(context, buffer->call, NCCI_DISC_ASKED);
    bool waits = false;
    if (TaskRoutine task = NCCI_find_task_ID(buffer->call, &waits)) {
        NCCI_send_msg_to_other_task(context, task, word, buffer->call);
    } else {
        NCCI_DiscB3Ind(context, buffer);
    }
}

/* The analog port's calls on a card with the one port are the port
   client's to clear (it clears when the handset goes on hook), except on
   SINGAPORE lines, where the network's clearing ends the call at once. */
bool left_to_pots_client(const ORVA100_Context* context, const cst* record) {
    return is_pots_call(context, record) &&
           orva::registry_names::info_analog_ports(context->card->info) == 1 &&
           context->switch_index != SWITCH_SINGAPORE;
}

/* Layer 3 is clearing the call: a disconnection or release on its way. */
bool layer3_clearing(const cst* record) {
    const u8 state = record->l3.call_state;
    return state == 11 || state == 12 || state == 19;
}

/* The logical connection is gone: layer 3 is asked to clear the call, or,
   when it has let the call go already, the application is told; `*spare`
   may carry the DISCONNECT_IND. */
void ask_layer3_clearing(ORVA100_Context* context, cst* record, bool pots_exception,
                         KS_buffer** spare) {
    if (record->l3.call_state == 0) {
        PLCI_DiscInd(context, record, spare);
    } else if ((record->l3.call_state == 10 || record->l3.call_state == 12) &&
               !(pots_exception && left_to_pots_client(context, record))) {
        PLCI_request_clearing(context, record, 16);
    }
}

/* ---------------------------------------------------------------- CAPI messages */

void NCCI_ConnB3Req(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    NCCI_data& n = record->ncci;
    /* A logical connection needs an active call below it, one that layer 3
       is not clearing. */
    if (n.state != NCCI_NONE || record->plci_part.plci_state != PLCI_ACTIVE ||
        layer3_clearing(record)) {
        /* The refused request named the PLCI; so does its answer, to the
           application that sent it. */
        ncci_message m = answer_message(buffer, CW_CONNECT_B3_CONF, INFO_NOT_IN_STATE);
        m.ncci = n.state != NCCI_NONE ? u8{NCCI_NUMBER} : u8{0};
        post_message(context, record, m);
        return;
    }
    NCCI_get_NCPI_parameter(&n, buffer, CONNECT_B3_REQ_OFFSET_NCPI);
    n.info_word = 0;
    NCCI_new_state(context, record, NCCI_CONNECT_REQ);
    send_b3_conf(context, buffer, CW_CONNECT_B3_CONF, 0);
    NCCI_new_state(context, record, NCCI_WAITING);
    activate(context, buffer, CW_CONNECT_B3_REQ);
}

void NCCI_ConnB3Resp(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    NCCI_data& n = record->ncci;
    if (n.state != NCCI_IND_SENT) {
        NCCI_unhandled(context, record, "CONNECT_B3_RESP");
        return;
    }
    NCCI_get_NCPI_parameter(&n, buffer, CONNECT_B3_RESP_OFFSET_NCPI);
    const u16 reject = CAPI_msg_length(buffer) >= CONNECT_B3_RESP_OFFSET_REJECT + 2
                           ? capi_get_u16(buffer->data + CONNECT_B3_RESP_OFFSET_REJECT)
                           : 0;
    n.info_word = reject;
    if (reject == 0) {
        NCCI_new_state(context, record, NCCI_WAITING);
        activate(context, buffer, CW_CONNECT_B3_RESP);
        return;
    }
    disconnect(context, buffer, CW_CONNECT_B3_RESP);
}

void NCCI_DiscB3Req(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    NCCI_data& n = record->ncci;
    if (n.state != NCCI_IND_SENT && n.state != NCCI_WAITING && n.state != NCCI_ACTIVE) {
        send_b3_conf(context, buffer, CW_DISCONNECT_B3_CONF, INFO_NOT_IN_STATE);
        return;
    }
    n.local_disconnect = 1;
    n.info_word = 0;
    send_b3_conf(context, buffer, CW_DISCONNECT_B3_CONF, 0);
    disconnect(context, buffer, CW_DISCONNECT_B3_REQ);
}

/* Owns its buffer, which may carry the DISCONNECT_IND. */
void NCCI_DiscB3Resp(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    if (record->ncci.state != NCCI_DISC_IND_SENT) {
        NCCI_unhandled(context, record, "DISCONNECT_B3_RESP");
        deallocate_buffer(context, buffer);
        return;
    }
    bool waits = false;
    void (*const task)(ORVA100_Context*, KS_buffer*) = NCCI_find_task_ID(record, &waits);
    if (task == V120_routine) {
        v120_send_data_link_control_primitive(context, record, DL_RELEASE_REQ,
                                              record->l3.b_channel);
    } else if (task == X25_routine) {
        x25_release_B_chan_lcn(context, record);
    }
    const bool local = record->ncci.local_disconnect != 0;
    NCCI_free_cst(context, record);
    if (!local) {
        ask_layer3_clearing(context, record, false, &buffer);
    }
    deallocate_buffer(context, buffer);
}

void NCCI_ResetB3Req(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    NCCI_data& n = record->ncci;
    if (n.state != NCCI_ACTIVE) {
        send_b3_conf(context, buffer, CW_RESET_B3_CONF, INFO_NOT_IN_STATE);
        return;
    }
    bool waits = false;
    /* X.75 without a packet layer (B3 0 or 1) has no reset: refused here. */
    const u16 b3 = record->plci_part.b3_protocol;
    if (NCCI_find_task_ID(record, &waits) == X25_routine && (b3 == 2 || b3 == 3)) {
        NCCI_get_NCPI_parameter(&n, buffer, RESET_B3_REQ_OFFSET_NCPI);
        NCCI_send_msg_to_other_task(context, X25_routine, CW_RESET_B3_REQ, record);
        return;
    }
    /* Refused here: neither the stored NCPI nor the info word of the
       connection changes, so that no later message carries this answer. */
    send_b3_conf(context, buffer, CW_RESET_B3_CONF, INFO_RESET_UNSUPPORTED);
}

void NCCI_ResetB3Resp(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    bool waits = false;
    TaskRoutine task = NCCI_find_task_ID(record, &waits);
    if (record->ncci.state == NCCI_ACTIVE && task != nullptr) {
        NCCI_send_msg_to_other_task(context, task, CW_RESET_B3_RESP, record);
        return;
    }
    NCCI_unhandled(context, record, "RESET_B3_RESP");
}

/* DATA_B3_REQ: the buffer PutMsg filled travels on as the frame. A request
   that cannot go out is confirmed with its refusal, never left unanswered. */
void NCCI_DataB3Req(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    const u8* m = buffer->data;
    const u16 length = CAPI_msg_length(buffer);
    const u16 handle = capi_get_u16(m + DATA_B3_OFFSET_HANDLE);
    if (record->ncci.state != NCCI_ACTIVE || buffer->pool == POOL_D ||
        (record->l3.b_channel != 1 && record->l3.b_channel != 2)) {
        refuse_data_b3(context, buffer, handle, INFO_NOT_IN_STATE);
        return;
    }
    const u16 data_length = capi_get_u16(m + DATA_B3_OFFSET_LENGTH);
    bool waits = false;
    const TaskRoutine task = NCCI_find_task_ID(record, &waits);
    /* Data the protocol cannot carry whole is refused, not cut or lost. */
    if (task == X25_routine && data_length > x25_data_limit(record)) {
        refuse_data_b3(context, buffer, handle, CAPI_INFO_DATA_LENGTH_NOT_SUPPORTED);
        return;
    }
    buffer->data_handle = handle;
    buffer->data_flags = capi_get_u16(m + DATA_B3_OFFSET_FLAGS);
    buffer->data = buffer->data + length;
    buffer->length = data_length;
    buffer->address.channel = record->l3.b_channel;
    buffer->task_origin = ORIGIN_NCCI;
    buffer->return_when_freed = 1;
    buffer->owner_routine = NCCI_routine;
    if (task != nullptr) {
        buffer->task_event = CW_DATA_B3_REQ;
        PutTask(task, buffer);
    } else {
        buffer->task_event = L1_FRAME_TO_SEND;
        PutTask(L1_routine, buffer);
    }
}

} // namespace

void NCCI_DataB3Refuse(ORVA100_Context* context, KS_buffer* buffer, u16 info) {
    buffer->return_when_freed = 0;
    buffer->owner_routine = nullptr;
    cst* record = buffer->call;
    if (record != nullptr && record->ncci.state == NCCI_ACTIVE) {
        send_data_b3_conf(context, buffer, info);
        return;
    }
    deallocate_buffer(context, buffer);
}

void NCCI_DataB3Answer(ORVA100_Context* context, cst* record) {
    (void)context;
    if (record == nullptr) {
        return;
    }
    InterlockedIncrement(&record->ncci.answers);
    if (KS_buffer* wake = static_cast<KS_buffer*>(InterlockedExchangePointer(
            reinterpret_cast<PVOID volatile*>(&record->ncci.wake), nullptr))) {
        PutTask(NCCI_routine, wake);
    }
}

namespace {

/* A transmit buffer handed back once sent: its request succeeded. */
void NCCI_DataB3Conf(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    if (record != nullptr && record->ncci.state == NCCI_ACTIVE) {
        send_data_b3_conf(context, buffer, 0);
        return;
    }
    if (record != nullptr) {
        NCCI_unhandled(context, record, "transmit buffer returned");
    }
    deallocate_buffer(context, buffer);
}

/* DATA_B3_IND in the received buffer itself: the message goes in front of
   the data, which is moved back when the head-room is short. */
void deliver_data_b3_ind(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    u8* room = reinterpret_cast<u8*>(buffer + 1);
    const u32 capacity = buffer_room(buffer);
    if (buffer->data - room < DATA_B3_IND_SIZE) {
        if (DATA_B3_IND_SIZE + u32{buffer->length} > capacity) {
            deallocate_buffer(context, buffer);
            return;
        }
        std::memmove(room + DATA_B3_IND_SIZE, buffer->data, buffer->length);
        buffer->data = room + DATA_B3_IND_SIZE;
    }
    const u16 data_length = buffer->length;
    u8* data = buffer->data;
    u8* at = buffer_adjust(buffer, int{DATA_B3_IND_SIZE} - int{CAPI_MESSAGE_MIN});
    /* The data's address does not fit the 32-bit field: Data64 carries it. */
    capi_put_u32(at, 0);
    capi_put_u16(at + 4, data_length);
    capi_put_u16(at + 6, record->ncci.data_ind_counter++);
    capi_put_u16(at + 8, buffer->data_flags);
    capi_put_u64(at + 10, reinterpret_cast<std::uintptr_t>(data));
    ++record->ncci.data_ind_unanswered;
    send_b3(context, record, CW_DATA_B3_IND, record->plci_part.msg_counter++, buffer, data_length);
}

void NCCI_Ignore(ORVA100_Context*, KS_buffer*) {}

/* The application's window of unanswered DATA_B3_INDs: its registered
   number of data blocks, the largest CAPI window when the adapter does
   not know it. */
u16 data_window(ORVA100_Context* context, const cst* record) {
    const u8 blocks = context->card != nullptr ? GetMaxBlocks(context->card, record->appl_id) : 0;
    return blocks != 0 ? blocks : u16{DATA_WINDOW_DEFAULT};
}

/* The DATA_B3_RESPs the entry counted since the last look. */
void take_answers(cst* record) {
    NCCI_data& n = record->ncci;
    const LONG answered = InterlockedExchange(&n.answers, 0);
    n.data_ind_unanswered = answered >= n.data_ind_unanswered
                                ? u16{0}
                                : static_cast<u16>(n.data_ind_unanswered - answered);
}

/* The reserve becomes free to be posted again; an answer that came while
   it was not is not left without its wake. */
void set_aside_wake(cst* record, KS_buffer* reserve) {
    NCCI_data& n = record->ncci;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&n.wake), reserve);
    if (n.answers != 0 && InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&n.wake),
                                                     nullptr) == reserve) {
        PutTask(NCCI_routine, reserve);
    }
}

/* Received data waits for the application's answers: a buffer is set
   aside for the answer to wake the worker thread with, so that none is
   needed from the pool when it comes. */
void reserve_wake(ORVA100_Context* context, cst* record) {
    NCCI_data& n = record->ncci;
    if (n.reserve != nullptr) {
        return;
    }
    KS_buffer* reserve = allocate_buffer(context, POOL_D);
    if (reserve == nullptr) {
        return;
    }
    reserve->task_event = NCCI_EVENT_ANSWERED;
    reserve->task_origin = ORIGIN_CAPI;
    reserve->call = record;
    n.reserve = reserve;
    set_aside_wake(record, reserve);
}

/* Hands the held data to the application while its window has room and
   no message waits for a buffer. */
void deliver_held(ORVA100_Context* context, cst* record) {
    take_answers(record);
    const u16 window = data_window(context, record);
    while (record->ncci.state == NCCI_ACTIVE && record->ncci.waiting_count == 0 &&
           record->ncci.data_ind_unanswered < window) {
        KS_buffer* held = dequeue(&record->ncci.queue[1], 1);
        if (held == nullptr) {
            return;
        }
        held->call = record;
        deliver_data_b3_ind(context, held);
    }
}

/* The answers the entry counted: what waited for room follows. The
   reserve is set aside again while data still waits. */
void answered(ORVA100_Context* context, KS_buffer* wake) {
    cst* record = wake->call;
    deliver_held(context, record);
    NCCI_data& n = record->ncci;
    if (wake != n.reserve) {
        deallocate_buffer(context, wake);
        return;
    }
    if (GetQueueCount(&n.queue[1]) == 0) {
        n.reserve = nullptr;
        deallocate_buffer(context, wake);
        return;
    }
    set_aside_wake(record, wake);
}

/* Held data waits for its wake: without a reserve (pool 0 was empty) the
   build timer looks again. */
void wait_for_answers(ORVA100_Context* context, cst* record) {
    if (GetQueueCount(&record->ncci.queue[1]) == 0) {
        return;
    }
    reserve_wake(context, record);
    if (record->ncci.reserve == nullptr) {
        arm_build(context, record);
    }
}

/* The build timer: the waiting messages are built while buffers are
   free, then the held data follows them. */
void build_expired(ORVA100_Context* context, KS_buffer* timer) {
    cst* record = timer->call;
    if (record == nullptr || !timer_expired_for(context, &record->ncci.build_timer, timer)) {
        return;
    }
    deallocate_buffer(context, timer);
    build_waiting(context, record, nullptr);
    if (record->ncci.waiting_count == 0 && record->ncci.state == NCCI_ACTIVE) {
        deliver_held(context, record);
        wait_for_answers(context, record);
    }
}

/* The handlers that own the message's buffer free it or pass it on
   themselves. */
struct NcciHandler {
    u16 word;
    TaskRoutine handler;
    bool owns;
};
const NcciHandler NCCI_operation[] = {
    {CW_DATA_B3_REQ, NCCI_DataB3Req, true},
    /* Counted by the entry (NCCI_DataB3Answer); never posted. */
    {CW_DATA_B3_RESP, NCCI_Ignore, false},
    {CW_CONNECT_B3_REQ, NCCI_ConnB3Req, false},
    {CW_CONNECT_B3_RESP, NCCI_ConnB3Resp, false},
    {CW_CONNECT_B3_ACTIVE_RESP, NCCI_Ignore, false},
    {CW_CONNECT_B3_T90_ACTIVE_RESP, NCCI_Ignore, false},
    {CW_DISCONNECT_B3_REQ, NCCI_DiscB3Req, false},
    {CW_DISCONNECT_B3_RESP, NCCI_DiscB3Resp, true},
    {CW_RESET_B3_REQ, NCCI_ResetB3Req, false},
    {CW_RESET_B3_RESP, NCCI_ResetB3Resp, false},
};

/* A CAPI message to the handler of its command word. */
void NCCI_process_CAPI(ORVA100_Context* context, KS_buffer* buffer) {
    const u16 word = static_cast<u16>(buffer->data[CAPI_OFFSET_COMMAND] |
                                      buffer->data[CAPI_OFFSET_SUBCOMMAND] << 8);
    buffer->call = record_of_address(context, capi_get_u32(buffer->data + CAPI_OFFSET_ADDRESS));
    buffer->message_number = capi_get_u16(buffer->data + CAPI_OFFSET_MSGNO);
    if (buffer->task_origin != ORIGIN_CAPI || buffer->length < CAPI_MESSAGE_MIN ||
        buffer->call == nullptr) {
        deallocate_buffer(context, buffer);
        return;
    }
    buffer->task_event = word;
    for (const NcciHandler& entry : NCCI_operation) {
        if (entry.word == word) {
            entry.handler(context, buffer);
            if (!entry.owns) {
                deallocate_buffer(context, buffer);
            }
            return;
        }
    }
    NCCI_unhandled(context, buffer->call, capi_command_name(word));
    deallocate_buffer(context, buffer);
}

/* The PLCI layer's clearing path; the event buffer may carry the
   DISCONNECT_IND. */
void clearing_path(ORVA100_Context* context, KS_buffer** event) {
    KS_buffer* buffer = *event;
    cst* record = buffer->call;
    if (record->ncci.state == NCCI_NONE) {
        ask_layer3_clearing(context, record, true, event);
        return;
    }
    /* The network ends the call, whoever ended the logical connection: its
       DISCONNECT_B3_RESP takes the clearing through to layer 3 even when
       the application's own DISCONNECT_B3_REQ came first. */
    record->ncci.local_disconnect = 0;
    record->ncci.info_word = record->plci_part.info_word;
    NCCI_DiscB3Ind(context, buffer);
}

} // namespace

TaskRoutine NCCI_find_task_ID(const cst* record, bool* waits_for_sync) {
    *waits_for_sync = false;
    switch (record->plci_part.b2_protocol) {
    case 0:
    case 2:
    case 3:
        return X25_routine;
    case 9:
    case 10:
    case 11:
        return V120_routine;
    default:
        *waits_for_sync = record->plci_part.b1_protocol == 2;
        return nullptr;
    }
}

void NCCI_free_cst(ORVA100_Context* context, cst* record) {
    bool waits = false;
    if (NCCI_find_task_ID(record, &waits) == V120_routine) {
        v120_clear_pending_buffer(context, &record->ncci);
    }
    while (KS_buffer* held = dequeue(&record->ncci.queue[1], 1)) {
        deallocate_buffer(context, held);
    }
    NCCI_data& n = record->ncci;
    /* What still waits for a buffer goes now if it can. */
    build_waiting(context, record, nullptr);
    stop_timer(context, n.build_timer);
    n.build_timer = nullptr;
    if (n.waiting_count != 0) {
        log_lost(context);
    }
    /* A reserve on its way finds itself no longer the reserve and goes. */
    deallocate_buffer(context, static_cast<KS_buffer*>(InterlockedExchangePointer(
                                   reinterpret_cast<PVOID volatile*>(&n.wake), nullptr)));
    n.reserve = nullptr;
    InterlockedExchange(&n.answers, 0);
    NCCI_new_state(context, record, NCCI_NONE);
    std::memset(&n.state, 0, sizeof(NCCI_data) - offsetof(NCCI_data, state));
}

void NCCI_ConnB3Ind(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    if (record->ncci.state != NCCI_NONE) {
        NCCI_unhandled(context, record, "CONNECT_B3_IND");
        return;
    }
    send_b3_ind(context, record, CW_CONNECT_B3_IND);
    NCCI_new_state(context, record, NCCI_IND_SENT);
}

void NCCI_ConnB3ActInd(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    if (record->ncci.state != NCCI_WAITING) {
        NCCI_unhandled(context, record, "CONNECT_B3_ACTIVE_IND");
        return;
    }
    NCCI_new_state(context, record, NCCI_ACTIVE);
    send_b3_ind(context, record, CW_CONNECT_B3_ACTIVE_IND);
    deliver_held(context, record);
}

void NCCI_DiscB3Ind(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    const u8 state = record->ncci.state;
    if (state != NCCI_IND_SENT && state != NCCI_WAITING && state != NCCI_DISC_ASKED &&
        state != NCCI_ACTIVE) {
        NCCI_unhandled(context, record, "DISCONNECT_B3_IND");
        return;
    }
    send_b3_ind(context, record, CW_DISCONNECT_B3_IND);
    NCCI_new_state(context, record, NCCI_DISC_IND_SENT);
    while (KS_buffer* held = dequeue(&record->ncci.queue[1], 1)) {
        deallocate_buffer(context, held);
    }
}

/* Received data: a DATA_B3_IND while the application's window has room;
   otherwise the data waits, in order, for its DATA_B3_RESPs. Data that
   arrives while the logical connection is still being set up (the data
   link is up and has acknowledged it, the application has not yet seen
   CONNECT_B3_ACTIVE_IND) waits for the activation. */
void NCCI_DataB3Ind(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    if (record == nullptr || buffer->length > CAPI_MAX_BLOCK_LENGTH) {
        deallocate_buffer(context, buffer);
        return;
    }
    const u8 state = record->ncci.state;
    if (state != NCCI_ACTIVE && record->plci_part.early_b3 == 0) {
        /* Held while the connection is set up, up to the peer's window: a
           channel without flow control (transparent) cannot fill the pool
           while the application has not answered. */
        if ((state == NCCI_CONNECT_REQ || state == NCCI_IND_SENT || state == NCCI_WAITING) &&
            GetQueueCount(&record->ncci.queue[1]) < NCCI_HELD_WHILE_SETTING_UP) {
            enqueue(&record->ncci.queue[1], buffer, 1);
            return;
        }
        deallocate_buffer(context, buffer);
        return;
    }
    take_answers(record);
    if (record->ncci.state == NCCI_ACTIVE &&
        (record->ncci.data_ind_unanswered >= data_window(context, record) ||
         GetQueueCount(&record->ncci.queue[1]) != 0 || record->ncci.waiting_count != 0)) {
        enqueue(&record->ncci.queue[1], buffer, 1);
        deliver_held(context, record);
        if (record->ncci.waiting_count == 0) {
            wait_for_answers(context, record);
        }
        return;
    }
    deliver_data_b3_ind(context, buffer);
}

void NCCI_ResetB3Ind(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    if (record->ncci.state == NCCI_ACTIVE) {
        send_b3_ind(context, record, CW_RESET_B3_IND);
        return;
    }
    NCCI_unhandled(context, record, "RESET_B3_IND");
}

void NCCI_ResetB3Conf(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    const u16 info =
        record->ncci.state != NCCI_ACTIVE ? u16{INFO_NOT_IN_STATE} : record->ncci.info_word;
    send_b3_conf(context, record, CW_RESET_B3_CONF, buffer->message_number, info);
}

void NCCI_routine(ORVA100_Context* context, KS_buffer* buffer) {
    switch (buffer->task_event) {
    case NCCI_EVENT_MESSAGE:
        NCCI_process_CAPI(context, buffer);
        return;
    case NCCI_EVENT_RECEIVED:
        if (buffer->call == nullptr && buffer->address.channel < CHAN_TAB_ENTRIES) {
            buffer->call = context->chan_tab[buffer->address.channel].call;
        }
        if (buffer->length == 0) {
            deallocate_buffer(context, buffer);
            return;
        }
        buffer->task_event = 0;
        NCCI_DataB3Ind(context, buffer);
        return;
    case NCCI_EVENT_RETURNED:
        NCCI_DataB3Conf(context, buffer);
        return;
    case NCCI_EVENT_ANSWERED:
        answered(context, buffer);
        return;
    case NCCI_EVENT_BUILD:
        build_expired(context, buffer);
        return;
    default:
        break;
    }
    cst* record = buffer->call;
    /* A record neither layer 3 nor the PLCI layer holds has no call left. */
    if (record != nullptr &&
        (record->l3.call_reference != 0 || record->plci_part.plci_state != PLCI_IDLE)) {
        switch (buffer->task_event) {
        case NCCI_EVENT_OFFER: {
            const u16 b1 = record->plci_part.b1_protocol;
            const u16 b2 = record->plci_part.b2_protocol;
            const bool waits_for_link =
                b2 == 0 || b2 == 2 || b2 == 3 || b2 == 9 || b2 == 10 || b2 == 11 || b2 == 0xFFFF;
            if (b1 == 1 || b1 == 2 || !waits_for_link) {
                NCCI_ConnB3Ind(context, buffer);
            }
            break;
        }
        case NCCI_EVENT_CLEARING:
            clearing_path(context, &buffer);
            break;
        case NCCI_EVENT_SYNC:
            NCCI_ConnB3ActInd(context, buffer);
            break;
        case NCCI_EVENT_SYNC_LOST:
            NCCI_DiscB3Ind(context, buffer);
            break;
        default:
            NCCI_unhandled(context, record, "unknown event");
            break;
        }
    }
    deallocate_buffer(context, buffer);
}

} // namespace isdnorva
