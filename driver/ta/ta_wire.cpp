/* The byte-level protocol between the host and a terminal adapter.

   One byte stream, two modes, chosen by the adapter state. In the framed
   states (PC_ONLINE2, PC_ONLINE0, PC_ONLINE, PC_SUSPEND) every received
   byte goes through the frame receiver: 0x7E flags around one CAPI
   message, 0x7D escapes, no checksum; a complete message goes to
   ProcessCapiIn. In every other state received text is appended to the
   receive buffer and matched against the 35 response texts; each match is
   handed to the state machine's response actions.

   Both share the receive record's 2563-byte buffer; a frame never holds
   more than 2070 bytes of it (a length word outside 12 to 2070 is a framing
   error at once) and text never outgrows it (the oldest bytes give way).
   The transmitter frames the current transmit buffer by what it holds, a
   CAPI message or text, into the staging area, which has room for a
   message that needs an escape for every byte. Everything here runs on the
   adapter's worker thread. */
#include "orvata.h"

#include "capi_message.h"
#include "orvalog.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace isdnorva {

namespace {

const char* const kResponseNames[TA_RESPONSES] = {
#define TA_RESPONSE_NAME(name) #name,
    TA_RESPONSE_LIST(TA_RESPONSE_NAME)
#undef TA_RESPONSE_NAME
};

/* The response texts; entry 34 is the extra command, set per context. */
const char* const kResponseTexts[TA_RESPONSES - 1] = {
    "Not S-record",
    "Erase current driver <Y/N>:",
    "If you want to exit upgrade procedure, press '$' to exit now.",
    "Compare S0-record OK",
    "Load Addr = 13a27c \r",
    "Compare S5-record OK",
    "Press 'N' to exit this program and go into AT command mode.",
    "ISDN TA S/T-Interface Version: 1.09b",
    "ISDN TA U-Interface Version: 1.09b",
    "PROTOCOL    : HDLC",
    "SPEED       : 64000",
    "PACKET SIZE : 1024",
    "OK",
    "ERROR",
    "The ISDN driver have been erased, You must upgrade again!",
    "S-rec Byte Cnt Err",
    "ATE0V1\r",
    "ATE0V1UPG\r",
    "ATE0V1CAPI=1\r",
    "y\r",
    "n\r",
    "Bad command !",
    "~+++~\r",
    "Erasing ISDN driver..... (Wait about 5 seconds)",
    "Finish erase procedure",
    "Waiting for new firmwave through ASCII mode transmission",
    "Waiting for new firmware through ASCII mode transmission",
    "Flash memory Erasing Error!",
    "ISDN TA upgrade procedure starts:",
    "AT_AP\r",
    "\r\n",
    "Finish upgrade procedure",
    "NO HEX RECORD",
    "The ISDN drvier have been earsed, You must upgrade again!",
};

enum : u16 {
    LOAD_ADDRESS_FIXED = 12, /* the load-address line's bytes before the address */
    INFO1_FIXED = 30,
    INFO2_FIXED = 28,
    INFO_LINE_FIXED = 11,
    LOG_TEXT_SIZE = 1024,
    LOG_SHOWN_HALF = 40,
    NOISE_SKIP_MIN = 6,
    WANTED_TEXT = 12,
};

u8 same_text(const u8* received, const char* text, u16 n) {
    for (u16 i = 0; i < n; i++) {
        if (std::tolower(received[i]) != std::tolower(static_cast<u8>(text[i]))) {
            return 0;
        }
    }
    return 1;
}

/* The offset just past the first `tail` at or after `from`, 0 when none. */
u16 find_after(const u8* received, u16 from, u16 remaining, const char* tail) {
    const u16 n = static_cast<u16>(std::strlen(tail));
    for (u16 at = from; at + n <= remaining; at++) {
        if (same_text(received + at, tail, n)) {
            return static_cast<u16>(at + n);
        }
    }
    return 0;
}

/* How many bytes an entry must equal before the rest of its line counts:
   the whole text, except for the lines that carry versions and values. */
u16 fixed_part(u8 index, u16 length) {
    switch (index) {
    case IDX_LDR_MIDDLE:
        return LOAD_ADDRESS_FIXED;
    case IDX_INFO1:
        return INFO1_FIXED;
    case IDX_INFO2:
        return INFO2_FIXED;
    case IDX_INFO3:
    case IDX_INFO4:
    case IDX_INFO5:
        return INFO_LINE_FIXED;
    default:
        return length;
    }
}

/* Does entry `index` match at `received`; sets the bytes it consumes. */
u8 match_entry(const char* text, u8 index, const u8* received, u16 remaining, u16* consumed) {
    const u16 length = static_cast<u16>(std::strlen(text));
    const u16 fixed = fixed_part(index, length);
    if (length == 0) {
        return 0;
    }
    switch (index) {
    case IDX_LDR_MIDDLE:
        if (remaining < length || !same_text(received, text, fixed)) {
            return 0;
        }
        *consumed = length;
        return 1;
    case IDX_INFO1:
    case IDX_INFO2:
    case IDX_INFO3:
    case IDX_INFO4:
    case IDX_INFO5: {
        if (remaining < fixed || !same_text(received, text, fixed)) {
            return 0;
        }
        /* The banner ends with the OK after its last line. */
        const u16 end =
            find_after(received, fixed, remaining, index == IDX_INFO5 ? "OK\r\n" : "\r\n");
        if (end == 0) {
            return 0;
        }
        *consumed = end;
        return 1;
    }
    default:
        if (remaining < length || !same_text(received, text, length)) {
            return 0;
        }
        *consumed = length;
        return 1;
    }
}

/* Could entry `index` still become a match with more input. */
u8 prefix_entry(const char* text, u8 index, const u8* received, u16 remaining) {
    const u16 length = static_cast<u16>(std::strlen(text));
    if (length == 0) {
        return 0;
    }
    const u16 fixed = fixed_part(index, length);
    const u16 n = remaining < fixed ? remaining : fixed;
    return same_text(received, text, n);
}

void log_read(ORVATA_Context* context, TA_Receive* rx, char* text) {
    std::snprintf(text, LOG_TEXT_SIZE, "%d, %d, Read: ", rx->count, rx->position);
    const u32 count = rx->count;
    u32 first = count / 2 < u32(LOG_SHOWN_HALF) ? count / 2 : u32(LOG_SHOWN_HALF);
    if ((count & 1) != 0 && count < 2 * LOG_SHOWN_HALF) {
        first++;
    }
    const u32 last = count / 2 < u32(LOG_SHOWN_HALF) ? count / 2 : u32(LOG_SHOWN_HALF);
    TA_ShowText(text, LOG_TEXT_SIZE, rx->buffer, first);
    if (count > 2 * LOG_SHOWN_HALF) {
        std::strncat(text, " ... ", LOG_TEXT_SIZE - std::strlen(text) - 1);
    }
    TA_ShowText(text, LOG_TEXT_SIZE, rx->buffer + count - last, last);
    TA_Log(context, 4, "%s", text);
}

void log_match(ORVATA_Context* context, TA_Receive* rx, u8 index) {
    char name[16] = "";
    GetRespIdxString(name, index);
    switch (index) {
    case IDX_LDR_MIDDLE:
        return;
    case IDX_LDR_FIRST:
        TA_Log(context, 4, "%d, %d, %d S-records response yet, %s", rx->count, rx->position,
               context->srec_outstanding - 1, name);
        return;
    case IDX_LDR_LAST:
        TA_Log(context, 4, "%d, %d, All S-records response, %s", rx->count, rx->position, name);
        return;
    default:
        TA_Log(context, 4, "%d, %d, %s", rx->count, rx->position, name);
        return;
    }
}

/* The receiver found a framing error: the frame is dropped with a log
   line; out of the frame, hunting. */
void frame_error(ORVATA_Context* context, TA_Receive* rx, u16 length) {
    TA_Log(context, 4, "Frame of %d bytes with length word %d dropped", rx->count, length);
    rx->in_frame = 0;
    rx->count = 0;
    rx->expected = 0;
    rx->escape = 0;
    rx->hunt = 1;
}

/* While hunting the receiver keeps at most the last 100 bytes. */
void hunt_store(TA_Receive* rx, u8 byte) {
    rx->buffer[rx->count++] = byte;
    if (rx->count >= TA_HUNT_KEEP) {
        rx->count = 0;
    }
}

} // namespace

void TA_ShowText(char* text, u32 size, const u8* bytes, u32 count) {
    u32 at = static_cast<u32>(std::strlen(text));
    for (u32 i = 0; i < count && at + 3 < size; i++) {
        if (bytes[i] == '\r' || bytes[i] == '\n') {
            text[at++] = '\\';
            text[at++] = bytes[i] == '\r' ? 'r' : 'n';
        } else {
            text[at++] = static_cast<char>(bytes[i]);
        }
    }
    text[at] = 0;
}

void TA_Log(ORVATA_Context* context, u8 level, const char* format, ...) {
    char text[LOG_TEXT_SIZE + 64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Card* card = context->card;
    Log_String(card->capi, text, card->instance, level, 0);
}

u8 TA_FramedState(u8 state) {
    return state == PC_ONLINE2 || state == PC_ONLINE0 || state == PC_ONLINE || state == PC_SUSPEND;
}

void GetRespIdxString(char* output, u8 index) {
    if (index >= TA_RESPONSES) {
        return;
    }
    std::strcpy(output, kResponseNames[index]);
}

void TA_InitResponses(ORVATA_Context* context) {
    for (u32 i = 0; i < TA_RESPONSES - 1; i++) {
        context->responses[i] = kResponseTexts[i];
    }
    context->responses[IDX_USERDATA] = context->extra_cmd;
}

void ClearRawError(ORVATA_Context* context, u8 clear_hunt) {
    context->rx.count = 0;
    if (clear_hunt) {
        context->rx.hunt = 0;
    }
}

void TA_ResetReceiver(ORVATA_Context* context) {
    TA_Receive* rx = &context->rx;
    rx->in_frame = 0;
    rx->count = 0;
    rx->expected = 0;
    rx->escape = 0;
    rx->hunt = 0;
    rx->position = 0;
    rx->matched = TA_NO_MATCH;
    rx->wanted = TA_WANTED_DEFAULT;
}

void TA_FrameByte(ORVATA_Context* context, u8 byte) {
    TA_Receive* rx = &context->rx;
    if (byte == 0x7D) {
        if (!rx->hunt && rx->in_frame) {
            rx->escape = 0x20;
        } else {
            rx->hunt = 1;
            hunt_store(rx, byte);
        }
    } else if (byte == 0x7E) {
        if (rx->hunt) {
            if (rx->previous == 0x7E) {
                rx->in_frame = 1;
                rx->escape = 0;
                rx->expected = 0;
                rx->count = 0;
                rx->hunt = 0;
            } else {
                hunt_store(rx, byte);
            }
        } else if (!rx->in_frame) {
            rx->in_frame = 1;
            rx->count = 0;
            rx->expected = 0;
            rx->escape = 0;
        } else if (rx->count == 0) {
            /* idle flags */
        } else if (rx->count >= TA_MSG_MIN && rx->count == rx->expected) {
            ProcessCapiIn(context);
            /* Every delivered message closes the frame, whatever state the
               message has led to, so that the next one starts clean. */
            rx->in_frame = 0;
            rx->count = 0;
            rx->expected = 0;
            rx->escape = 0;
            rx->hunt = 0;
        } else {
            frame_error(context, rx, rx->expected);
        }
    } else if (rx->hunt) {
        hunt_store(rx, static_cast<u8>(byte ^ rx->escape));
    } else if (rx->in_frame) {
        rx->buffer[rx->count++] = static_cast<u8>(byte ^ rx->escape);
        rx->escape = 0;
        if (rx->count == 2 && rx->expected == 0) {
            const u16 length = context->big_endian
                                   ? static_cast<u16>(rx->buffer[0] << 8 | rx->buffer[1])
                                   : static_cast<u16>(rx->buffer[0] | rx->buffer[1] << 8);
            /* A length word outside the message sizes (0 included) is a
               framing error at once, so no count ever passes 2070. */
            if (length < TA_MSG_MIN || length > TA_MSG_MAX) {
                frame_error(context, rx, length);
            } else {
                rx->expected = length;
            }
        } else if (rx->expected != 0 && rx->count > rx->expected) {
            frame_error(context, rx, rx->expected);
        }
    } else {
        rx->hunt = 1;
        hunt_store(rx, static_cast<u8>(byte ^ rx->escape));
    }
    rx->previous = byte;
}

void ParseRawData(ORVATA_Context* context, u8* data) {
    TA_Receive* rx = &context->rx;
    const u16 length = GetLen(data);
    if (TA_FramedState(context->state)) {
        for (u16 i = 0; i < length; i++) {
            TA_FrameByte(context, data[i]);
        }
        i32 wanted = TA_WANTED_DEFAULT;
        if (!rx->hunt) {
            wanted =
                rx->expected != 0 ? rx->expected - rx->count + 1 : TA_WANTED_DEFAULT - rx->count;
        }
        rx->wanted = static_cast<std::int16_t>(wanted < 0 ? i32(TA_WANTED_DEFAULT) : wanted);
    } else {
        const u8* bytes = data;
        u16 take = length;
        if (take > TA_RX_BUFFER) {
            bytes += take - TA_RX_BUFFER;
            take = TA_RX_BUFFER;
        }
        if (rx->count + take > TA_RX_BUFFER) {
            /* More text than the buffer holds and nothing matched it: the
               oldest bytes give way. The bytes before the parse position
               were tried and matched nothing, so the matcher goes on where
               it stopped; only when the drop takes that too does it start
               again, at the oldest byte kept, and any partial match is
               gone. So each byte is tried once, however long the noise. */
            const u16 keep = static_cast<u16>(TA_RX_BUFFER - take);
            const u16 drop = static_cast<u16>(rx->count - keep);
            std::memmove(rx->buffer, rx->buffer + drop, keep);
            rx->count = keep;
            rx->position = rx->position > drop ? static_cast<u16>(rx->position - drop) : 0;
            rx->matched = TA_NO_MATCH;
            TA_Log(context, 4, "Receive buffer full, %d bytes dropped", drop);
        }
        std::memcpy(rx->buffer + rx->count, bytes, take);
        rx->count = static_cast<u16>(rx->count + take);
        ParseRespString(context, rx);
    }
    ReturnPool(context, data);
}

void ParseRespString(ORVATA_Context* context, TA_Receive* rx) {
    if (rx->count == 0) {
        rx->position = 0;
        return;
    }
    /* Any input counts as life. */
    ReSetStateTimer(context);
    char* text =
        static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, LOG_TEXT_SIZE, TA_CONTEXT_TAG));
    const u8 quiet = context->state == PC4;
    if (text != nullptr && !quiet) {
        log_read(context, rx, text);
    }
    rx->matched = TA_NO_MATCH;
    while (rx->position < rx->count) {
        const u16 remaining = static_cast<u16>(rx->count - rx->position);
        const u8* at = rx->buffer + rx->position;
        u8 matched = TA_NO_MATCH;
        u16 consumed = 0;
        rx->matched = TA_NO_MATCH;
        /* An entry whose first byte differs neither matches here nor can
           become a match: most entries are passed over by one test. */
        const int first = std::tolower(at[0]);
        for (u8 i = 0; i < TA_RESPONSES; i++) {
            if (std::tolower(static_cast<u8>(context->responses[i][0])) != first) {
                continue;
            }
            if (match_entry(context->responses[i], i, at, remaining, &consumed)) {
                matched = i;
                break;
            }
            if (rx->matched == TA_NO_MATCH &&
                prefix_entry(context->responses[i], i, at, remaining)) {
                rx->matched = i;
            }
        }
        if (matched != TA_NO_MATCH) {
            rx->matched = TA_NO_MATCH;
            TA_Established(context);
            if (text != nullptr) {
                log_match(context, rx, matched);
            }
            /* Drop what was matched and the noise before it. */
            const u16 end = static_cast<u16>(rx->position + consumed);
            const u16 rest = static_cast<u16>(rx->count - end);
            std::memmove(rx->buffer, rx->buffer + end, rest);
            std::memset(rx->buffer + rest, 0, rx->count - rest);
            rx->count = rest;
            rx->position = 0;
            TA_ResponseAction(context, matched);
            continue;
        }
        if (remaining >= NOISE_SKIP_MIN && rx->matched == TA_NO_MATCH) {
            rx->position++;
            if (text != nullptr) {
                TA_Log(context, 4, "No matched sub string - %d, %d", rx->count, rx->position);
            }
            continue;
        }
        if (text != nullptr && !quiet) {
            TA_Log(context, 4, "Some matched sub string - %d, %d", rx->count, rx->position);
        }
        break;
    }
    i32 wanted = WANTED_TEXT;
    if (rx->matched != TA_NO_MATCH) {
        wanted = static_cast<i32>(std::strlen(context->responses[rx->matched])) -
                 (rx->count - rx->position);
    }
    rx->wanted = static_cast<std::int16_t>(wanted < 1 ? 1 : wanted);
    ReSetStateTimer(context);
    if (text != nullptr) {
        ExFreePoolWithTag(text, TA_CONTEXT_TAG);
    }
}

u16 PrepareDataOut(ORVATA_Context* context) {
    u8* data = context->tx_current;
    if (data == nullptr) {
        context->staged = 0;
        return 0;
    }
    const u16 length = GetLen(data);
    if (TA_Header(data)->kind != TA_CAPI) {
        std::memcpy(context->stage, data, length);
        context->staged = length;
        return length;
    }
    /* The length word in the host's order, before any conversion; a
       message never leaves longer than the largest one. */
    u16 size = static_cast<u16>(data[0] | data[1] << 8);
    if (size > length) {
        size = length;
    }
    if (size > TA_MSG_MAX) {
        size = TA_MSG_MAX;
    }
    if (context->big_endian) {
        SwapCapiOut(context, data);
    }
    u16 at = 0;
    context->stage[at++] = 0x7E;
    for (u16 i = 0; i < size; i++) {
        const u8 byte = data[i];
        if (byte == 0x7E || byte == 0x7D) {
            context->stage[at++] = 0x7D;
            context->stage[at++] = static_cast<u8>(byte ^ 0x20);
        } else {
            context->stage[at++] = byte;
        }
    }
    context->stage[at++] = 0x7E;
    context->staged = at;
    return at;
}

void TA_TransmitDone(ORVATA_Context* context) {
    u8* data = context->tx_current;
    if (data == nullptr) {
        return;
    }
    const u8 kind = TA_Header(data)->kind;
    if (kind != TA_CAPI && context->state != PC4) {
        enum : u16 { SHOWN = 60, HALF = 30 };
        const u16 length = GetLen(data);
        char text[2 * SHOWN + 16] = "Write: ";
        if (length > SHOWN) {
            TA_ShowText(text, sizeof text, data, HALF);
            std::strcat(text, " ... ");
            TA_ShowText(text, sizeof text, data + length - HALF, HALF);
        } else {
            TA_ShowText(text, sizeof text, data, length);
        }
        TA_Log(context, 4, "%s", text);
    } else if (kind == TA_CAPI && TA_OnlineState(context->state) && data[4] == 0x86 &&
               data[5] == 0x80) {
        /* A DATA_B3_REQ's data follow its 22-byte message; a serial
           adapter's copy is in the adapter's order by now. */
        enum : u16 { DATA_B3_REQ_WIRE = 22 };
        const u16 length = GetLen(data);
        const u8* at = data + 8;
        const u32 address = context->big_endian
                                ? static_cast<u32>(at[0]) << 24 | static_cast<u32>(at[1]) << 16 |
                                      static_cast<u32>(at[2]) << 8 | at[3]
                                : capi_get_u32(at);
        const u8 channel = GetChannelMap(context, address);
        if (length > DATA_B3_REQ_WIRE && (channel == 1 || channel == 2)) {
            Log_Channel_Data(context->card, data + DATA_B3_REQ_WIRE,
                             static_cast<u16>(length - DATA_B3_REQ_WIRE), channel,
                             static_cast<u8>(orva::LogDirection::sent));
        }
    }
    context->tx_current = nullptr;
    context->staged = 0;
    ReturnPool(context, data);
    /* Firmware text has reached the adapter: the worker gives its credit
       back. */
    if (kind == TA_FIRMWARE) {
        InterlockedIncrement(&context->fw_written);
        TA_Post(context, TA_EV_FIRMWARE);
    }
}

} // namespace isdnorva
