/* The CAPI relay's intake from the adapter and the byte order of the
   serial models.

   ProcessCapiIn takes the complete message out of the receive buffer into
   a pool buffer of its own, turns a big-endian adapter's fields, maps the
   adapter's application id to the host's and acts on the message: most go
   up to the application manager unchanged, the MANUFACTURER confirmations
   and indications of the adapter codes are the family's own. Every length
   comes from the adapter and is checked before the first read. */
#include "orvata.h"

#include "capi_message.h"
#include "capi_up.h"
#include "orvalog.h"

#include "orva/manufacturer.h"

#include <cstring>

namespace isdnorva {

namespace {

enum : u16 {
    CAPI_HEADER = 12,
    MANU_HEADER = 16,
    PROFILE_CONF = MANU_HEADER + CAPI_PROFILE_SIZE,
    VERSION_CONF = MANU_HEADER + 3,
    CHANNEL_CONF = MANU_HEADER + 1,
    POTS_CTL_CONF = MANU_HEADER + 4,
    STATISTICS_CONF = MANU_HEADER + sizeof(ChannelStatistics),
    POTS_EVENT_IND = MANU_HEADER + 1,
    LOG_DATA_IND = MANU_HEADER + 8,
    LAYER2_IND = MANU_HEADER + 4,
    DATA_B3_IND_WIRE = 22,
};

/* One pass of the byte-order conversion over a message of `length`
   bytes: with `apply` 0 it only walks the fields, so that a message can be
   checked before it is turned; `outside` is set by every field or
   structure that does not lie within the message (and is then left
   alone). */
struct Turn {
    u8* message;
    u16 length;
    u8 apply;
    u8 outside;
};

void swap_at(Turn& t, u32 at, u32 width) {
    if (at + width > t.length) {
        t.outside = 1;
        return;
    }
    if (!t.apply) {
        return;
    }
    u8* m = t.message;
    for (u32 i = 0; i < width / 2; i++) {
        const u8 b = m[at + i];
        m[at + i] = m[at + width - 1 - i];
        m[at + width - 1 - i] = b;
    }
}

void swap_words(Turn& t, u32 at, u32 count, u32 width) {
    for (u32 i = 0; i < count && !t.outside; i++) {
        swap_at(t, at + i * width, width);
    }
}

/* The offset after the CAPI struct at `at`, or 0 when it runs past the
   message. */
u32 struct_end(Turn& t, u32 at, u32* content, u32* size) {
    const u8* m = t.message;
    if (at >= t.length) {
        t.outside = 1;
        return 0;
    }
    u32 n = m[at];
    u32 start = at + 1;
    if (n == 0xFF) {
        if (at + 3 > t.length) {
            t.outside = 1;
            return 0;
        }
        n = capi_get_u16(m + at + 1);
        start = at + 3;
    }
    if (start + n > t.length) {
        t.outside = 1;
        return 0;
    }
    *content = start;
    *size = n;
    return start + n;
}

/* A non-empty configuration turns `words` u16 of itself; a shorter one is
   malformed. */
void swap_configuration(Turn& t, u32 content, u32 size, u32 words) {
    if (size == 0) {
        return;
    }
    if (size < 2 * words) {
        t.outside = 1;
        return;
    }
    swap_words(t, content, words, 2);
}

void swap_b_protocol(Turn& t, u32 at) {
    u32 content = 0;
    u32 size = 0;
    if (struct_end(t, at, &content, &size) == 0 || size == 0) {
        return;
    }
    const u32 end = content + size;
    swap_words(t, content, 3, 2);
    u32 inner = 0;
    u32 inner_size = 0;
    u32 next = struct_end(t, content + 6, &inner, &inner_size); /* B1 */
    if (next == 0 || next > end) {
        t.outside = 1;
        return;
    }
    swap_configuration(t, inner, inner_size, 4);
    next = struct_end(t, next, &inner, &inner_size); /* B2, left alone */
    if (next == 0 || next > end) {
        t.outside = 1;
        return;
    }
    next = struct_end(t, next, &inner, &inner_size); /* B3 */
    if (next == 0 || next > end) {
        t.outside = 1;
        return;
    }
    swap_configuration(t, inner, inner_size, 8);
}

/* The header of every message: length, application id, message number,
   address. Answers the length in the host's order. */
u16 swap_header(u8* message, u8 apply) {
    Turn header{message, CAPI_HEADER, apply, 0};
    swap_at(header, 0, 2);
    swap_at(header, 2, 2);
    swap_at(header, 6, 2);
    swap_at(header, 8, 4);
    return capi_get_u16(message);
}

u8 is(const u8* message, u8 command, u8 subcommand) {
    return message[4] == command && message[5] == subcommand;
}

/* Hands a copy up under its own buffer; the caller keeps the message. */
void hand_up(ORVATA_Context* context, u8* message, u16 length) {
    CAPI_routine(context->card, message, length);
}

/* A MANUFACTURER message too short for what its function carries. */
void short_message(ORVATA_Context* context, const u8* message, u16 length) {
    const u32 function = length >= MANU_HEADER ? capi_get_u32(message + 12) : 0;
    TA_Log(context, 4, "Adapter message %.2X %.2X %.8X of %d bytes dropped", message[4], message[5],
           function, length);
}

void manufacturer_conf(ORVATA_Context* context, u8* message, u16 length) {
    if (length < MANU_HEADER) {
        short_message(context, message, length);
        return;
    }
    Card* card = context->card;
    const u32 function = capi_get_u32(message + 12);
    switch (function) {
    case orva::MANU_CARD_PROFILE:
        if (length < PROFILE_CONF) {
            short_message(context, message, length);
            break;
        }
        std::memcpy(card->profile, message + MANU_HEADER, CAPI_PROFILE_SIZE);
        context->config_sent = 0;
        if (context->open) {
            Listen(context, 1);
        } else {
            context->ops.ChangeDevState(context, PC_ONLINE0);
        }
        break;
    case orva::MANU_CARD_PLCI: {
        const u32 plci = length >= MANU_HEADER + 5 ? message[MANU_HEADER + 1] : 0;
        if (plci < 1 || plci > sizeof context->channel_map) {
            TA_Log(context, 4, "Channel of PLCI %u dropped", plci);
            break;
        }
        SetChannelMap(context, capi_get_u32(message + MANU_HEADER), message[MANU_HEADER + 4]);
        break;
    }
    case orva::MANU_CARD_VERSION:
        if (length < VERSION_CONF) {
            short_message(context, message, length);
            break;
        }
        context->firmware_version = capi_get_u16(message + MANU_HEADER);
        context->firmware_revision = message[MANU_HEADER + 2];
        SendTAVersion(context);
        break;
    case orva::MANU_CARD_CHANNEL:
        if (length < CHANNEL_CONF) {
            short_message(context, message, length);
            break;
        }
        UpdateChannel(context, message[MANU_HEADER]);
        break;
    case orva::MANU_CARD_GET_POTS_CTL: {
        if (length < POTS_CTL_CONF) {
            short_message(context, message, length);
            break;
        }
        const u32 count = message[MANU_HEADER];
        for (u32 i = 0; i < count && POTS_CTL_CONF + 2 * i + 2 <= length; i++) {
            SetMappedID(context, capi_get_u16(message + POTS_CTL_CONF + 2 * i));
        }
        break;
    }
    case orva::MANU_CARD_STATISTICS:
        if (length < STATISTICS_CONF) {
            short_message(context, message, length);
            break;
        }
        std::memcpy(&card->statistics, message + MANU_HEADER, sizeof(ChannelStatistics));
        break;
    case orva::MANU_CARD_ATCMD_MODE: {
        static const char stars[] =
            "***************************************************************";
        if (context->state == PC_SUSPEND) {
            TA_Log(context, 0, "*             ISDNORVA suspend control of ISDN TA             *");
            TA_Log(context, 0, "%s", stars);
        } else {
            TA_Log(context, 0, "*             ISDNORVA release control of ISDN TA             *");
            TA_Log(context, 0, "%s", stars);
            context->ops.ChangeDevState(context, PC_STANDBY);
        }
        break;
    }
    default:
        break;
    }
}

/* Asks the adapter for its channel bits. */
void request_channel(ORVATA_Context* context) {
    u8* data = Manufacturer_Packet(context, orva::MANU_CARD_CHANNEL, 0x80, nullptr);
    if (data != nullptr) {
        WriteDevice(context, data, 0);
    }
}

/* Does the text of `size` bytes contain `word`? */
u8 contains(const u8* text, u32 size, const char* word) {
    const u32 n = static_cast<u32>(std::strlen(word));
    for (u32 i = 0; i + n <= size; i++) {
        if (std::memcmp(text + i, word, n) == 0) {
            return 1;
        }
    }
    return 0;
}

/* MANU_CARD_LOG_DATA: u32 kind, u32 value, then the data. */
void log_data(ORVATA_Context* context, u8* message, u16 length) {
    if (length < LOG_DATA_IND) {
        TA_Log(context, 4, "Adapter log data of %d bytes dropped", length);
        return;
    }
    Card* card = context->card;
    const u32 kind = capi_get_u32(message + 16);
    const u32 value = capi_get_u32(message + 20);
    const u8* data = message + LOG_DATA_IND;
    const u32 room = length - LOG_DATA_IND;
    switch (kind) {
    case 1: { /* a D-channel frame: its length and direction in the value */
        const u32 frame = value & 0xFFFF;
        if (frame > room) {
            TA_Log(context, 4, "Adapter D-channel frame of %u bytes in %u dropped", frame, room);
            return;
        }
        if (GetChanSts(context, 0) == 0) {
            request_channel(context);
        }
        Log_Channel_Data(card, data, static_cast<u16>(frame), static_cast<u16>(orva::LogChannel::d),
                         static_cast<u8>((value >> 16) & 1));
        break;
    }
    case 2: { /* a text, not necessarily terminated: bounded by the message */
        const u32 size = static_cast<u32>(strnlen(reinterpret_cast<const char*>(data), room));
        TA_Log(context, 0, "%.*s", static_cast<int>(size), reinterpret_cast<const char*>(data));
        if (contains(data, size, "DEACTIVATION")) {
            request_channel(context);
        }
        break;
    }
    case 3:
        UpdateChannel(context, static_cast<u8>(value));
        break;
    default:
        TA_Log(context, 4, "Adapter log data of kind %u dropped", kind);
        break;
    }
}

void manufacturer_ind(ORVATA_Context* context, u8* message, u16 length) {
    if (length < MANU_HEADER) {
        short_message(context, message, length);
        return;
    }
    const u32 function = capi_get_u32(message + 12);
    const u16 applid = capi_get_u16(message + 2);
    switch (function) {
    case orva::MANU_CARD_CHANNEL:
        if (length < CHANNEL_CONF) {
            break;
        }
        UpdateChannel(context, message[MANU_HEADER]);
        return;
    case orva::MANU_CARD_POTS_EVENT: {
        if (length < POTS_EVENT_IND) {
            break;
        }
        u8 ind[POTS_EVENT_IND];
        std::memcpy(ind, message, POTS_EVENT_IND);
        capi_put_u16(ind, POTS_EVENT_IND);
        capi_put_u32(ind + 12, orva::MANU_ORVA_POTS_EVENT);
        CAPI_routine(context->card, ind, sizeof ind);
        return;
    }
    case orva::MANU_CARD_LOG_DATA:
        log_data(context, message, length);
        return;
    case orva::MANU_CARD_BOD_SUSPEND:
    case orva::MANU_CARD_BOD_RESUME:
        TA_Log(context, 4,
               function == orva::MANU_CARD_BOD_SUSPEND ? "MANU_CARD_BOD_SUSPEND %d"
                                                       : "MANU_CARD_BOD_RESUME %d",
               applid);
        hand_up(context, message, length);
        return;
    case orva::MANU_ORVA_LAYER2_PROT: {
        if (length < LAYER2_IND) {
            break;
        }
        const u32 value = capi_get_u32(message + MANU_HEADER);
        TA_Log(context, 4, "MANU_ORVA_LAYER2_PROT %d", value & 0xFF);
        u8 ind[LAYER2_IND];
        std::memcpy(ind, message, LAYER2_IND);
        capi_put_u16(ind, LAYER2_IND);
        CAPI_routine(context->card, ind, sizeof ind);
        return;
    }
    default:
        TA_Log(context, 4, "%.8X", function);
        return;
    }
    TA_Log(context, 4, "Adapter indication %.8X of %d bytes dropped", function, length);
}

/* Does the message name a call (a PLCI of its own)? */
u8 names_plci(u8 command) {
    return command == 0x01 || command == 0x02 || command == 0x03 || command == 0x04 ||
           command == 0x82 || command == 0x83 || command == 0x84 || command == 0x86 ||
           command == 0x87 || command == 0x88;
}

/* DATA_B3_IND: the data follow the adapter's 22-byte message, and the
   length word counts both. It goes up as the 22-byte message with its data
   behind it; the Data field cannot hold an address and stays 0. */
void data_b3_ind(ORVATA_Context* context, u8* message, u16 length) {
    const u16 data_length = length >= DATA_B3_IND_WIRE ? capi_get_u16(message + 16) : 0;
    if (length < DATA_B3_IND_WIRE || u32{DATA_B3_IND_WIRE} + data_length != length) {
        TA_Log(context, 4, "DATA_B3_IND of %d bytes with %d data bytes dropped", length,
               data_length);
        return;
    }
    capi_put_u32(message + 12, 0);
    capi_put_u16(message, DATA_B3_IND_WIRE);
    const u8 channel = GetChannelMap(context, capi_get_u32(message + 8));
    if (channel == 1 || channel == 2) {
        Log_Channel_Data(context->card, message + DATA_B3_IND_WIRE, data_length, channel,
                         static_cast<u8>(orva::LogDirection::received));
    }
    CAPI_routine(context->card, message, length);
}

/* CONNECT_ACTIVE_IND: the adapter is asked which B channel the call took
   before the indication goes up. */
void connect_active_ind(ORVATA_Context* context, u8* message, u16 length) {
    u8* payload = nullptr;
    u8* data = Manufacturer_Packet(context, orva::MANU_CARD_PLCI, 0x80, &payload);
    if (data != nullptr) {
        std::memcpy(payload, message + 8, 4);
        capi_put_u16(data, MANU_HEADER + 4);
        WriteDevice(context, data, 0);
    }
    hand_up(context, message, length);
}

} // namespace

u8* Manufacturer_Packet(ORVATA_Context* context, u32 function, u8 subcommand, u8** payload) {
    /* The configuration needs room for its 260 bytes. */
    u8* data = AllocData(context, function == orva::MANU_CARD_CONFIGURATION ? u32(TA_LARGE_SIZE)
                                                                            : u32(MANU_HEADER));
    if (data == nullptr) {
        return nullptr;
    }
    std::memset(data, 0, MANU_HEADER);
    capi_put_u16(data, MANU_HEADER);
    data[4] = 0xFF;
    data[5] = subcommand;
    capi_put_u16(data + 6, 1);
    capi_put_u32(data + 8, context->card->controller);
    capi_put_u32(data + 12, function);
    if (payload != nullptr) {
        *payload = data + MANU_HEADER;
    }
    return data;
}

void Listen(ORVATA_Context* context, u8 on) {
    enum : u16 { LISTEN_REQ_SIZE = 26 };
    u8* data = AllocData(context, LISTEN_REQ_SIZE);
    if (data == nullptr) {
        return;
    }
    std::memset(data, 0, LISTEN_REQ_SIZE);
    capi_put_u16(data, LISTEN_REQ_SIZE);
    data[4] = 0x05;
    data[5] = 0x80;
    capi_put_u16(data + 6, 1);
    capi_put_u32(data + 8, context->card->controller);
    capi_put_u32(data + 16, on ? 0xFFFFFFFF : 0);
    WriteDevice(context, data, 0);
}

void SendTAVersion(ORVATA_Context* context) {
    u8* payload = nullptr;
    u8* data = Manufacturer_Packet(context, orva::MANU_ORVA_TA_VERSION, 0x82, &payload);
    if (data == nullptr) {
        return;
    }
    capi_put_u16(payload, context->firmware_version);
    payload[2] = context->firmware_revision;
    capi_put_u16(data, VERSION_CONF);
    capi_put_u16(data + 6, 0);
    CAPI_routine(context->card, data, VERSION_CONF);
    ReturnPool(context, data);
}

namespace {

/* A MANUFACTURER message of the update to its owner, with one byte of
   payload unless `byte` is negative; on the stack, so that no answer
   takes a buffer the adapter's traffic needs. */
void send_update(ORVATA_Context* context, u32 function, u8 subcommand, int byte) {
    const u16 owner = context->download_owner;
    if (owner == 0) {
        return;
    }
    u8 m[MANU_HEADER + 1] = {};
    const u16 length = byte < 0 ? MANU_HEADER : MANU_HEADER + 1;
    capi_put_u16(m, length);
    capi_put_u16(m + 2, owner);
    m[4] = 0xFF;
    m[5] = subcommand;
    capi_put_u16(m + 6, 1);
    capi_put_u32(m + 8, context->card->controller);
    capi_put_u32(m + 12, function);
    if (byte >= 0) {
        m[MANU_HEADER] = static_cast<u8>(byte);
    }
    CAPI_routine(context->card, m, length);
}

} // namespace

void SendUpdateConf(ORVATA_Context* context, u8 ok) {
    send_update(context, orva::MANU_ORVA_DOWNLOAD_REQ, 0x81, ok ? 0 : 1);
    if (ok) {
        context->credits = 7;
    }
}

void SendUpdateSuccess(ORVATA_Context* context) {
    send_update(context, orva::MANU_ORVA_DOWNLOAD_SUCCESS, 0x82, -1);
}

void SendUpdateAbort(ORVATA_Context* context) {
    send_update(context, orva::MANU_ORVA_DOWNLOAD_ABORT, 0x82, -1);
}

void SendUpdateDataAck(ORVATA_Context* context) {
    send_update(context, orva::MANU_ORVA_DOWNLOAD_DATA, 0x81, -1);
}

void TA_FirmwareCredits(ORVATA_Context* context) {
    const LONG written = InterlockedExchange(&context->fw_written, 0);
    const LONG credits = context->credits + written;
    context->credits = static_cast<u8>(credits > 7 ? 7 : credits);
    while (context->credits > 0 && context->fw_acks > 0) {
        InterlockedDecrement(&context->fw_acks);
        context->credits--;
        SendUpdateDataAck(context);
    }
}

void TA_ClearDownload(ORVATA_Context* context) {
    context->download_owner = 0;
    context->credits = 7;
    InterlockedExchange(&context->fw_acks, 0);
}

void UpdateChannel(ORVATA_Context* context, u8 bits) {
    const u8 state = static_cast<u8>((bits & 1) | ((bits >> 1) & 1) << 2 | ((bits >> 2) & 1) << 4);
    if (context->card->channel_state != state) {
        context->card->channel_state = state;
        ChannelLog(context->card);
    }
}

void SwapCapiIn(u8* message) {
    Turn t{message, swap_header(message, 1), 1, 0};
    const u16 length = t.length;
    const u8 command = message[4];
    const u8 sub = message[5];
    static const u8 word_at_12[][2] = {
        {0x01, 0x81}, {0x02, 0x81}, {0x04, 0x81}, {0x05, 0x81}, {0x08, 0x81},
        {0x41, 0x81}, {0x82, 0x81}, {0x84, 0x81}, {0x87, 0x81}, {0x02, 0x82},
        {0x04, 0x82}, {0x08, 0x82}, {0x80, 0x82}, {0x84, 0x82},
    };
    for (const auto& entry : word_at_12) {
        if (entry[0] == command && entry[1] == sub) {
            swap_at(t, 12, 2);
            return;
        }
    }
    if (is(message, 0x80, 0x81)) { /* FACILITY_CONF */
        swap_words(t, 12, 2, 2);
        if (length > 16 && message[16] != 0) {
            swap_at(t, 17, 2);
        }
    } else if (is(message, 0x86, 0x81)) { /* DATA_B3_CONF */
        swap_words(t, 12, 2, 2);
    } else if (is(message, 0x86, 0x82)) { /* DATA_B3_IND */
        swap_at(t, 12, 4);
        swap_words(t, 16, 3, 2);
    } else if (is(message, 0xFF, 0x81) && length >= MANU_HEADER) {
        swap_at(t, 12, 4);
        switch (capi_get_u32(message + 12)) {
        case orva::MANU_CARD_PROFILE:
            swap_words(t, 16, 2, 2);
            swap_words(t, 20, 4, 4);
            break;
        case orva::MANU_CARD_PLCI:
            swap_at(t, 16, 4);
            break;
        case orva::MANU_CARD_GET_POTS_CTL:
            /* The count (its low byte) as a u32, then the ids in 32-bit
               words: two ids a word, the first in the low half, as the
               adapter's own order has them; an odd last id that ends the
               message stays as it is. The count is bounded by the
               message. */
            swap_at(t, 16, 4);
            if (length >= POTS_CTL_CONF) {
                const u32 words = (length - POTS_CTL_CONF) / 4;
                const u32 count = message[16];
                swap_words(t, 20, count < words ? count : words, 4);
            }
            break;
        case orva::MANU_CARD_STATISTICS:
            swap_words(t, 16, 12, 4);
            swap_words(t, 64, 12, 2);
            break;
        default:
            break;
        }
    } else if (is(message, 0xFF, 0x82) && length >= MANU_HEADER) {
        swap_at(t, 12, 4);
        const u32 function = capi_get_u32(message + 12);
        if (function == orva::MANU_CARD_LOG_DATA) {
            swap_words(t, 16, 2, 4);
        } else if (function == orva::MANU_ORVA_LAYER2_PROT) {
            swap_at(t, 16, 4);
        }
    }
}

namespace {

/* The fields of a message to the adapter, turned (or only walked). */
void turn_out(Turn& t) {
    u8* message = t.message;
    const u16 length = t.length;
    const u8 command = message[4];
    const u8 sub = message[5];
    const u32 function = length >= MANU_HEADER ? capi_get_u32(message + 12) : 0;
    if (is(message, 0x02, 0x80)) { /* CONNECT_REQ */
        swap_at(t, 12, 2);
        u32 at = 14;
        u32 content = 0;
        u32 size = 0;
        for (int i = 0; i < 4 && at != 0; i++) {
            at = struct_end(t, at, &content, &size);
        }
        if (at != 0) {
            swap_b_protocol(t, at);
        }
    } else if (is(message, 0x02, 0x83)) { /* CONNECT_RESP */
        swap_at(t, 12, 2);
        swap_b_protocol(t, 14);
    } else if (is(message, 0x41, 0x80)) { /* SELECT_B_PROTOCOL_REQ */
        swap_b_protocol(t, 12);
    } else if (is(message, 0x05, 0x80)) { /* LISTEN_REQ */
        swap_words(t, 12, 3, 4);
    } else if (is(message, 0x80, 0x80)) { /* FACILITY_REQ */
        if (length <= 14) {
            t.outside = 1;
            return;
        }
        const u8 parameter = message[14];
        swap_at(t, 12, 2);
        if (parameter != 0) {
            swap_words(t, 15, 3, 2);
        }
    } else if (is(message, 0x86, 0x80)) { /* DATA_B3_REQ */
        swap_at(t, 12, 4);
        swap_words(t, 16, 3, 2);
    } else if (is(message, 0x80, 0x83) || is(message, 0x82, 0x83) || is(message, 0x86, 0x83)) {
        swap_at(t, 12, 2);
    } else if (command == 0xFF && (sub == 0x80 || sub == 0x83) && length >= MANU_HEADER) {
        swap_at(t, 12, 4);
        if (sub == 0x80 && function == orva::MANU_CARD_CONFIGURATION) {
            swap_words(t, 16, 3, 4);
        } else if (sub == 0x80 && function == orva::MANU_CARD_PLCI) {
            swap_at(t, 16, 4);
        }
    }
}

} // namespace

u8 TA_SwapOutFits(const u8* message) {
    /* Walked only: nothing is written. */
    Turn t{const_cast<u8*>(message), capi_get_u16(message), 0, 0};
    if (t.length < CAPI_HEADER) {
        return 0;
    }
    turn_out(t);
    return t.outside ? 0 : 1;
}

void SwapCapiOut(ORVATA_Context*, u8* message) {
    Turn t{message, capi_get_u16(message), 1, 0};
    turn_out(t);
    swap_header(message, 1);
}

void ProcessCapiIn(ORVATA_Context* context) {
    TA_Receive* rx = &context->rx;
    const u16 count = rx->count;
    u8* message = AllocData(context, count);
    rx->count = 0;
    if (message == nullptr) {
        TA_Log(context, 4, "No buffer for a message of %d bytes", count);
        return;
    }
    std::memcpy(message, rx->buffer, count);
    SetLen(message, count);
    if (context->big_endian) {
        SwapCapiIn(message);
    }
    /* The receiver checked the length word against the frame; what the
       message says inside is checked here and where it is read. */
    const u16 length = count;
    const u8 command = message[4];
    const u8 sub = message[5];
    const u32 plci = message[9];
    /* A refused CONNECT_REQ is confirmed to the controller alone: no PLCI
       was ever given, and the application waits for this answer. */
    const u8 refused_connect = command == 0x02 && sub == 0x81 && plci == 0 &&
                               length >= CAPI_HEADER + 2 && capi_get_u16(message + 12) != 0;
    if (names_plci(command) && !refused_connect &&
        (plci < 1 || plci > sizeof context->channel_map)) {
        TA_Log(context, 4, "Message %.2X %.2X of PLCI %u dropped", command, sub, plci);
        ReturnPool(context, message);
        return;
    }
    u16 applid = 0;
    if (!FindUserId(context->card, capi_get_u16(message + 2), BY_MAPPED_APPLID, &applid)) {
        applid = 0;
    }
    message[2] = static_cast<u8>(applid);
    message[3] = static_cast<u8>(applid >> 8);
    if (command == 0xFF && sub == 0x81) {
        manufacturer_conf(context, message, length);
    } else if (command == 0xFF && sub == 0x82) {
        manufacturer_ind(context, message, length);
    } else if (command == 0x86 && sub == 0x82) {
        data_b3_ind(context, message, length);
    } else if (command == 0x03 && sub == 0x82) {
        connect_active_ind(context, message, length);
    } else if ((sub == 0x81 &&
                (command == 0x01 || command == 0x02 || command == 0x04 || command == 0x08 ||
                 command == 0x41 || command == 0x80 || command == 0x82 || command == 0x84 ||
                 command == 0x86 || command == 0x87)) ||
               (sub == 0x82 && (command == 0x02 || command == 0x04 || command == 0x08 ||
                                command == 0x80 || command == 0x82 || command == 0x83 ||
                                command == 0x84 || command == 0x87 || command == 0x88))) {
        hand_up(context, message, length);
    }
    /* Everything else, LISTEN_CONF among them, is dropped. */
    ReturnPool(context, message);
}

} // namespace isdnorva
