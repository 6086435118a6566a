/* The passive family's put-message entry, the interface task and the
   building blocks of every CAPI message the stack builds. */
#include "capi.h"

#include "analog.h"
#include "capi_up.h"
#include "families.h"
#include "l1.h"
#include "orvalog.h"
#include "util.h"

#include <algorithm>
#include <cstring>

namespace isdnorva {

namespace {

u16 word_of(const u8* m) {
    return static_cast<u16>(m[CAPI_OFFSET_COMMAND] | m[CAPI_OFFSET_SUBCOMMAND] << 8);
}

bool to_plci_task(u16 word) {
    switch (word) {
    case CW_ALERT_REQ:
    case CW_CONNECT_REQ:
    case CW_DISCONNECT_REQ:
    case CW_INFO_REQ:
    case CW_SELECT_B_PROTOCOL_REQ:
    case CW_FACILITY_REQ:
    case CW_CONNECT_RESP:
    case CW_CONNECT_ACTIVE_RESP:
    case CW_DISCONNECT_RESP:
    case CW_INFO_RESP:
    case CW_FACILITY_RESP:
        return true;
    default:
        return false;
    }
}

bool to_ncci_task(u16 word) {
    switch (word) {
    case CW_CONNECT_B3_REQ:
    case CW_DISCONNECT_B3_REQ:
    case CW_DATA_B3_REQ:
    case CW_DATA_B3_RESP:
    case CW_RESET_B3_REQ:
    case CW_CONNECT_B3_RESP:
    case CW_CONNECT_B3_ACTIVE_RESP:
    case CW_DISCONNECT_B3_RESP:
    case CW_RESET_B3_RESP:
    case CW_CONNECT_B3_T90_ACTIVE_RESP:
        return true;
    default:
        return false;
    }
}

/* The address of a message for a call: a PLCI byte naming a call record;
   for the messages of a logical connection also NCCI 1 (the one
   connection a call carries; CONNECT_B3_REQ names the PLCI alone). */
bool address_ok(u16 word, u32 address) {
    const u32 plci = address >> 8 & 0xFF;
    if (plci < CST_FIRST || plci > CST_LAST) {
        return false;
    }
    if (to_ncci_task(word) && word != CW_CONNECT_B3_REQ) {
        return (address >> 16) == 1;
    }
    return true;
}

/* The MANUFACTURER functions a passive adapter serves, on the caller's
   thread; each reads only what the message holds. */
NTSTATUS manufacturer(ORVA100_Context* context, const u8* m, u16 length) {
    if (length < MANU_MIN) {
        return STATUS_SUCCESS;
    }
    const u32 function = capi_get_u32(m + MANU_OFFSET_FUNCTION);
    const u8* payload = m + MANU_OFFSET_PAYLOAD;
    const u16 held = static_cast<u16>(length - MANU_MIN);
    Card* card = context->card;
    switch (function) {
    case MANU_EARLY_B3:
        if (held >= 4) {
            const u32 plci = capi_get_u32(payload) >> 8 & 0xFF;
            if (plci >= CST_FIRST && plci <= CST_LAST) {
                context->cst[plci].plci_part.early_b3 = 1;
            }
        }
        break;
    case orva::MANU_ORVA_CHANNEL:
        ChannelLog(card);
        break;
    case orva::MANU_ORVA_LOOP_ON:
        /* A B channel is in use while layer 1 runs it or a call holds it. */
        if (context->chan_block[1].b_mode != 0 || context->chan_block[2].b_mode != 0 ||
            context->chan_tab[1].state != CHAN_FREE || context->chan_tab[2].state != CHAN_FREE) {
            return static_cast<NTSTATUS>(PUTMSG_LOOP_REFUSED);
        }
        L1_Loopback(context, 1);
        break;
    case orva::MANU_ORVA_LOOP_OFF:
        L1_Loopback(context, 0);
        break;
    case orva::MANU_ORVA_ADD_USER:
        if (held >= 8) {
            AddUser(card, capi_get_u16(payload), static_cast<u8>(capi_get_u16(payload + 2)),
                    static_cast<u8>(capi_get_u16(payload + 4)), capi_get_u16(payload + 6));
        }
        break;
    case orva::MANU_ORVA_DEL_USER:
        if (held >= 2) {
            DelUser(card, capi_get_u16(payload));
        }
        break;
    case orva::MANU_ORVA_POTS_ID:
        if (held >= 2) {
            context->pots_appl_id = capi_get_u16(payload);
        }
        break;
    case orva::MANU_ORVA_CHANGE_PROFILE:
        /* The line settings travel inside the request. */
        if (held >= orva::profile::kLineConfigSize) {
            context->codec = payload[0];
            context->voice_cip = capi_get_u16(payload + 8);
        }
        break;
    case orva::MANU_ORVA_POTS_DISC:
        POTS_Phys_Disconnect(context, 0);
        break;
    case orva::MANU_ORVA_POTS_RING_ON:
    case orva::MANU_ORVA_POTS_RING_OFF:
        POTS_Ring(context, function == orva::MANU_ORVA_POTS_RING_ON ? 1 : 0);
        break;
    case orva::MANU_ORVA_DIAL_TONE_ON:
    case orva::MANU_ORVA_DIAL_TONE_OFF:
    case orva::MANU_ORVA_BUSY_TONE_ON:
    case orva::MANU_ORVA_BUSY_TONE_OFF:
        TONE_routine(context, function);
        break;
    default:
        break;
    }
    return STATUS_SUCCESS;
}

/* The data of a DATA_B3_REQ: the 64-bit pointer when the message has one,
   else the 32-bit one. */
const u8* data_of(const u8* m, u16 length) {
    if (length >= DATA_B3_SIZE_64) {
        if (const u64 wide = capi_get_u64(m + DATA_B3_OFFSET_DATA64)) {
            return reinterpret_cast<const u8*>(static_cast<std::uintptr_t>(wide));
        }
    }
    return reinterpret_cast<const u8*>(
        static_cast<std::uintptr_t>(capi_get_u32(m + DATA_B3_OFFSET_DATA)));
}

/* DATA_B3_REQ: the message and a copy of its data, behind it, in one
   buffer of the call's B-channel pool. */
NTSTATUS data_b3_req(ORVA100_Context* context, const u8* m, u16 length, KS_buffer** out) {
    if (length < DATA_B3_SIZE_32) {
        return STATUS_INVALID_PARAMETER;
    }
    const u16 data_length = capi_get_u16(m + DATA_B3_OFFSET_LENGTH);
    const u8* data = data_of(m, length);
    if (u32{length} + data_length > POOLB_HEAD_ROOM + POOLB_DATA_ROOM ||
        (data == nullptr && data_length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    const u8 channel = GetChanByRef(context, capi_get_u32(m + CAPI_OFFSET_ADDRESS));
    /* A call without its B channel yet has no pool to copy into: the NCCI
       layer answers it from a message buffer. */
    const u16 pool = channel == 1 ? POOL_B1 : channel == 2 ? POOL_B2 : POOL_D;
    /* What the channel's receiving needs is left to it: the buffers under
       the low-water mark to its receive ring, and the reserve above it to
       the frames it takes while the application answers. An application
       sending without pause would otherwise take every buffer its
       confirmations free, and each frame received would find the pool low
       (answered RNR for as long as the sending lasts) or find no buffer
       and be lost. The refused put is tried again. */
    if (pool != POOL_D &&
        context->pool_free[pool] <= context->pool_low_water[pool] + POOLB_RECEIVE_RESERVE) {
        return STATUS_NO_MEMORY;
    }
    KS_buffer* buffer = allocate_buffer(context, pool);
    if (buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    buffer->data = reinterpret_cast<u8*>(buffer + 1);
    std::memcpy(buffer->data, m, length);
    buffer->length = length;
    if (pool != POOL_D) {
        u8* copy = buffer->data + length;
        if (data_length != 0) {
            std::memcpy(copy, data, data_length);
        }
        capi_put_u32(buffer->data + DATA_B3_OFFSET_DATA,
                     static_cast<u32>(reinterpret_cast<std::uintptr_t>(copy)));
        if (length >= DATA_B3_SIZE_64) {
            capi_put_u64(buffer->data + DATA_B3_OFFSET_DATA64,
                         reinterpret_cast<std::uintptr_t>(copy));
        }
        buffer->length = static_cast<u16>(length + data_length);
    }
    *out = buffer;
    return STATUS_SUCCESS;
}

void listen_conf(ORVA100_Context* context, const u8* m, KS_buffer* buffer, u16 length) {
    if (length >= LISTEN_REQ_OFFSET_INFO_MASK + 4) {
        context->listen_info_mask = capi_get_u32(m + LISTEN_REQ_OFFSET_INFO_MASK);
    }
    buffer->data = reinterpret_cast<u8*>(buffer + 1) + POOL0_ROOM;
    buffer->length = 0;
    build_CAPI_param_info(buffer, 0);
    build_CAPI_param_u32(buffer, context->card != nullptr ? context->card->controller : 0);
    build_CAPI_hdr_and_send(context, capi_get_u16(m + CAPI_OFFSET_APPLID), CW_LISTEN_CONF,
                            capi_get_u16(m + CAPI_OFFSET_MSGNO), buffer);
}

} // namespace

NTSTATUS ORVA100_PutMsg(ORVA100_Context* context, const u8* message) {
    /* The family table stays the seam of the tests that record what the
       driver hands a passive adapter. While one is installed the context
       is the table's own record, never an ORVA100_Context: a table without
       the entry keeps the message from the stack instead of handing it
       that record. */
    if (const AdapterFamily* family = PassiveFamily()) {
        return family->put_msg != nullptr ? family->put_msg(context, message)
                                          : STATUS_DEVICE_BUSY;
    }
    if (context == nullptr || message == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const u16 length = capi_get_u16(message + CAPI_OFFSET_LENGTH);
    if (length < CAPI_MESSAGE_MIN || length > CAPI_MESSAGE_MAX) {
        return STATUS_INVALID_PARAMETER;
    }
    const u16 word = word_of(message);
    if (word == CW_MANUFACTURER_RESP) {
        return STATUS_SUCCESS;
    }
    if (word == CW_MANUFACTURER_REQ) {
        return manufacturer(context, message, length);
    }
    const bool plci_task = to_plci_task(word);
    const bool ncci_task = to_ncci_task(word);
    if (!plci_task && !ncci_task && word != CW_LISTEN_REQ) {
        return static_cast<NTSTATUS>(PUTMSG_UNKNOWN_COMMAND);
    }
    if (word != CW_LISTEN_REQ && word != CW_CONNECT_REQ &&
        !address_ok(word, capi_get_u32(message + CAPI_OFFSET_ADDRESS))) {
        return STATUS_INVALID_PARAMETER;
    }
    if (word == CW_DATA_B3_RESP) {
        NCCI_DataB3Answer(context,
                          record_of_address(context, capi_get_u32(message + CAPI_OFFSET_ADDRESS)));
        return STATUS_SUCCESS;
    }
    KS_buffer* buffer = nullptr;
    if (word == CW_DATA_B3_REQ) {
        const NTSTATUS status = data_b3_req(context, message, length, &buffer);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    } else {
        buffer = allocate_buffer(context, POOL_D);
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        if (word == CW_LISTEN_REQ) {
            listen_conf(context, message, buffer, length);
            return STATUS_SUCCESS;
        }
        buffer->data = reinterpret_cast<u8*>(buffer + 1);
        std::memcpy(buffer->data, message, length);
        buffer->length = length;
    }
    buffer->task_origin = ORIGIN_CAPI;
    buffer->task_event = NCCI_EVENT_MESSAGE;
    PutTask(plci_task ? PLCI_routine : NCCI_routine, buffer);
    return STATUS_SUCCESS;
}

void Interface_routine(ORVA100_Context* context, KS_buffer* buffer) {
    if (context->card != nullptr && buffer->length >= CAPI_MESSAGE_MIN) {
        CAPI_routine(context->card, buffer->data, buffer->length);
    }
    deallocate_buffer(context, buffer);
}

/* ---------------------------------------------------------------- building */

KS_buffer* new_capi_buffer(ORVA100_Context* context) {
    KS_buffer* buffer = allocate_buffer(context, POOL_D);
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->data = reinterpret_cast<u8*>(buffer + 1) + POOL0_ROOM;
    buffer->length = 0;
    return buffer;
}

KS_buffer* take_capi_buffer(ORVA100_Context* context, KS_buffer** spare) {
    KS_buffer* buffer = spare != nullptr ? *spare : nullptr;
    if (buffer == nullptr || buffer->pool != POOL_D) {
        return new_capi_buffer(context);
    }
    *spare = nullptr;
    buffer->data = reinterpret_cast<u8*>(buffer + 1) + POOL0_ROOM;
    buffer->length = 0;
    buffer->task_event = 0;
    buffer->return_when_freed = 0;
    buffer->owner_routine = nullptr;
    return buffer;
}

namespace {

bool prepend(KS_buffer* buffer, const void* bytes, u16 n) {
    u8* at = buffer_adjust(buffer, n);
    if (at == nullptr) {
        return false;
    }
    if (n != 0) {
        std::memcpy(at, bytes, n);
    }
    return true;
}

} // namespace

bool build_CAPI_param_info(KS_buffer* buffer, u16 info) {
    u8 bytes[2];
    capi_put_u16(bytes, info);
    return prepend(buffer, bytes, 2);
}

bool build_CAPI_param_u32(KS_buffer* buffer, u32 value) {
    u8 bytes[4];
    capi_put_u32(bytes, value);
    return prepend(buffer, bytes, 4);
}

bool build_CAPI_param_plci_ncci(ORVA100_Context* context, u8 plci, u16 ncci, KS_buffer* buffer) {
    const u32 controller = context->card != nullptr ? context->card->controller : 0;
    u32 address = u32{plci} << 8 | controller;
    if (ncci != 0) {
        address |= u32{ncci} << 16;
    }
    return build_CAPI_param_u32(buffer, address);
}

bool build_CAPI_struct(KS_buffer* buffer, const u8* contents, u16 length) {
    if (length >= 0xFF) {
        u8 escape[3] = {0xFF, 0, 0};
        capi_put_u16(escape + 1, length);
        return prepend(buffer, contents, length) && prepend(buffer, escape, 3);
    }
    const u8 octet = static_cast<u8>(length);
    return prepend(buffer, contents, length) && prepend(buffer, &octet, 1);
}

void build_CAPI_hdr_and_send(ORVA100_Context* context, u16 applid, u16 command_word, u16 msgno,
                             KS_buffer* buffer, u16 trailing) {
    u8* at = buffer_adjust(buffer, CAPI_HEADER_SIZE);
    if (at == nullptr || buffer->length < trailing ||
        buffer->length - trailing > CAPI_MESSAGE_MAX) {
        deallocate_buffer(context, buffer);
        return;
    }
    capi_put_u16(at + CAPI_OFFSET_LENGTH, static_cast<u16>(buffer->length - trailing));
    capi_put_u16(at + CAPI_OFFSET_APPLID, applid);
    at[CAPI_OFFSET_COMMAND] = static_cast<u8>(command_word);
    at[CAPI_OFFSET_SUBCOMMAND] = static_cast<u8>(command_word >> 8);
    capi_put_u16(at + CAPI_OFFSET_MSGNO, msgno);
    buffer->task_origin = ORIGIN_PLCI;
    PutTask(Interface_routine, buffer);
}

/* ---------------------------------------------------------------- reading */

u16 CAPI_msg_length(const KS_buffer* buffer) {
    return std::min<u16>(buffer->length, capi_get_u16(buffer->data));
}

const u8* get_CAPI_parameter(const KS_buffer* buffer, u16* index) {
    const u16 end = std::min<u16>(buffer->length, capi_get_u16(buffer->data));
    if (*index >= end) {
        return nullptr;
    }
    const u8* at = buffer->data + *index;
    if (at[0] == 0xFF) {
        if (u32{*index} + 3 > end) {
            *index = end;
            return nullptr;
        }
        const u32 skip = 3u + capi_get_u16(at + 1);
        *index = static_cast<u16>(std::min<u32>(end, *index + skip));
        return nullptr;
    }
    const u32 next = u32{*index} + 1 + at[0];
    if (next > end) {
        *index = end;
        return nullptr;
    }
    *index = static_cast<u16>(next);
    return at[0] == 0 ? nullptr : at;
}

bool put_CAPI_parameter(const u8* capi_struct, KS_buffer* buffer, u8 identifier) {
    if (capi_struct == nullptr) {
        return true;
    }
    return prepend(buffer, capi_struct, static_cast<u16>(1 + capi_struct[0])) &&
           prepend(buffer, &identifier, 1);
}

const u8* locate_l3_ie(const KS_buffer* buffer, u8 identifier, const u8* after) {
    const u8* at = buffer->data;
    const u8* end = buffer->data + buffer->length;
    if (after != nullptr) {
        at = after + ((after[0] & 0x80) ? 1 : 2 + after[1]);
    }
    while (at < end) {
        if (at[0] & 0x80) {
            if (at[0] == identifier) {
                return at;
            }
            ++at;
            continue;
        }
        if (end - at < 2 || end - at < 2 + at[1]) {
            return nullptr;
        }
        if (at[0] == identifier) {
            return at;
        }
        at += 2 + at[1];
    }
    return nullptr;
}

bool fill_l3_ie(KS_buffer* buffer, const u8* element) {
    if (element == nullptr || (element[0] & 0x80)) {
        return build_CAPI_struct(buffer, nullptr, 0);
    }
    return build_CAPI_struct(buffer, element + 2, element[1]);
}

cst* record_of_address(ORVA100_Context* context, u32 address) {
    const u32 plci = address >> 8 & 0xFF;
    if (plci < CST_FIRST || plci > CST_LAST) {
        return nullptr;
    }
    return &context->cst[plci];
}

} // namespace isdnorva
