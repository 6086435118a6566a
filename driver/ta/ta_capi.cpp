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
};

/* Reverses `width` bytes at `at` when they lie within the message. */
void swap_at(u8* message, u16 length, u32 at, u32 width) {
    if (at + width > length) {
        return;
    }
    for (u32 i = 0; i < width / 2; i++) {
        const u8 t = message[at + i];
        message[at + i] = message[at + width - 1 - i];
        message[at + width - 1 - i] = t;
    }
}

void swap_words(u8* message, u16 length, u32 at, u32 count, u32 width) {
    for (u32 i = 0; i < count; i++) {
        swap_at(message, length, at + i * width, width);
    }
}

/* The offset after the CAPI struct at `at`, or 0 when it runs past the
   message. */
u32 struct_end(const u8* message, u16 length, u32 at, u32* content, u32* size) {
    if (at >= length) {
        return 0;
    }
    u32 n = message[at];
    u32 start = at + 1;
    if (n == 0xFF) {
        if (at + 3 > length) {
            return 0;
        }
        n = capi_get_u16(message + at + 1);
        start = at + 3;
    }
    if (start + n > length) {
        return 0;
    }
    *content = start;
    *size = n;
    return start + n;
}

void swap_b_protocol(u8* message, u16 length, u32 at) {
    u32 content = 0;
    u32 size = 0;
    if (struct_end(message, length, at, &content, &size) == 0 || size == 0) {
        return;
    }
    swap_words(message, length, content, 3, 2);
    u32 inner = 0;
    u32 inner_size = 0;
    u32 next = struct_end(message, length, content + 6, &inner, &inner_size); /* B1 */
    if (next == 0) {
        return;
    }
    if (inner_size != 0) {
        swap_words(message, length, inner, 4, 2);
    }
    next = struct_end(message, length, next, &inner, &inner_size); /* B2, left alone */
    if (next == 0) {
        return;
    }
    if (struct_end(message, length, next, &inner, &inner_size) != 0 && inner_size != 0) {
        swap_words(message, length, inner, 8, 2);
    }
}

/* The header of every message: length, application id, message number,
   address. Answers the length in the host's order. */
u16 swap_header(u8* message) {
    swap_at(message, CAPI_HEADER, 0, 2);
    swap_at(message, CAPI_HEADER, 2, 2);
    swap_at(message, CAPI_HEADER, 6, 2);
    swap_at(message, CAPI_HEADER, 8, 4);
    return capi_get_u16(message);
}

u8 is(const u8* message, u8 command, u8 subcommand) {
    return message[4] == command && message[5] == subcommand;
}

/* Hands a copy up under its own buffer; the caller keeps the message. */
void hand_up(ORVATA_Context* context, u8* message, u16 length) {
    CAPI_routine(context->card, message, length);
}

void manufacturer_conf(ORVATA_Context* context, u8* message, u16 length) {
    if (length < MANU_HEADER) {
        return;
    }
    Card* card = context->card;
    const u32 function = capi_get_u32(message + 12);
    switch (function) {
    case orva::MANU_CARD_PROFILE:
        if (length < PROFILE_CONF) {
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
        if (length < MANU_HEADER + 5) {
            break;
        }
        SetChannelMap(context, capi_get_u32(message + MANU_HEADER), message[MANU_HEADER + 4]);
        break;
    }
    case orva::MANU_CARD_VERSION:
        if (length < VERSION_CONF) {
            break;
        }
        context->firmware_version = capi_get_u16(message + MANU_HEADER);
        context->firmware_revision = message[MANU_HEADER + 2];
        SendTAVersion(context);
        break;
    case orva::MANU_CARD_CHANNEL:
        if (length < CHANNEL_CONF) {
            break;
        }
        UpdateChannel(context, message[MANU_HEADER]);
        break;
    case orva::MANU_CARD_GET_POTS_CTL: {
        if (length < POTS_CTL_CONF) {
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

void manufacturer_ind(ORVATA_Context* context, u8* message, u16 length) {
    if (length < MANU_HEADER) {
        return;
    }
    const u32 function = capi_get_u32(message + 12);
    if (function == orva::MANU_CARD_CHANNEL && length >= CHANNEL_CONF) {
        UpdateChannel(context, message[MANU_HEADER]);
        return;
    }
    /* The adapter's other indications come with its calls and its log. */
    TA_Log(context, 4, "%.8X", function);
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

void UpdateChannel(ORVATA_Context* context, u8 bits) {
    const u8 state = static_cast<u8>((bits & 1) | ((bits >> 1) & 1) << 2 | ((bits >> 2) & 1) << 4);
    if (context->card->channel_state != state) {
        context->card->channel_state = state;
        ChannelLog(context->card);
    }
}

void SwapCapiIn(u8* message) {
    const u16 length = swap_header(message);
    const u8 command = message[4];
    const u8 sub = message[5];
    static const u8 word_at_12[][2] = {
        {0x01, 0x81}, {0x02, 0x81}, {0x04, 0x81}, {0x05, 0x81}, {0x08, 0x81},
        {0x41, 0x81}, {0x82, 0x81}, {0x84, 0x81}, {0x87, 0x81}, {0x02, 0x82},
        {0x04, 0x82}, {0x08, 0x82}, {0x80, 0x82}, {0x84, 0x82},
    };
    for (const auto& entry : word_at_12) {
        if (entry[0] == command && entry[1] == sub) {
            swap_at(message, length, 12, 2);
            return;
        }
    }
    if (is(message, 0x80, 0x81)) { /* FACILITY_CONF */
        swap_words(message, length, 12, 2, 2);
        if (length > 16 && message[16] != 0) {
            swap_at(message, length, 17, 2);
        }
    } else if (is(message, 0x86, 0x81)) { /* DATA_B3_CONF */
        swap_words(message, length, 12, 2, 2);
    } else if (is(message, 0x86, 0x82)) { /* DATA_B3_IND */
        swap_at(message, length, 12, 4);
        swap_words(message, length, 16, 3, 2);
    } else if (is(message, 0xFF, 0x81) && length >= MANU_HEADER) {
        swap_at(message, length, 12, 4);
        switch (capi_get_u32(message + 12)) {
        case orva::MANU_CARD_PROFILE:
            swap_words(message, length, 16, 2, 2);
            swap_words(message, length, 20, 4, 4);
            break;
        case orva::MANU_CARD_PLCI:
            swap_at(message, length, 16, 4);
            break;
        case orva::MANU_CARD_GET_POTS_CTL:
            swap_at(message, length, 16, 4);
            if (length > 16) {
                swap_words(message, length, 20, message[16], 4);
            }
            break;
        case orva::MANU_CARD_STATISTICS:
            swap_words(message, length, 16, 12, 4);
            swap_words(message, length, 64, 12, 2);
            break;
        default:
            break;
        }
    } else if (is(message, 0xFF, 0x82) && length >= MANU_HEADER) {
        swap_at(message, length, 12, 4);
        const u32 function = capi_get_u32(message + 12);
        if (function == orva::MANU_CARD_LOG_DATA) {
            swap_words(message, length, 16, 2, 4);
        } else if (function == orva::MANU_ORVA_LAYER2_PROT) {
            swap_at(message, length, 16, 4);
        }
    }
}

void SwapCapiOut(ORVATA_Context*, u8* message) {
    const u16 length = capi_get_u16(message);
    const u8 command = message[4];
    const u8 sub = message[5];
    u32 function = length >= MANU_HEADER ? capi_get_u32(message + 12) : 0;
    if (is(message, 0x02, 0x80)) { /* CONNECT_REQ */
        swap_at(message, length, 12, 2);
        u32 at = 14;
        u32 content = 0;
        u32 size = 0;
        for (int i = 0; i < 4 && at != 0; i++) {
            at = struct_end(message, length, at, &content, &size);
        }
        if (at != 0) {
            swap_b_protocol(message, length, at);
        }
    } else if (is(message, 0x02, 0x83)) { /* CONNECT_RESP */
        swap_at(message, length, 12, 2);
        swap_b_protocol(message, length, 14);
    } else if (is(message, 0x41, 0x80)) { /* SELECT_B_PROTOCOL_REQ */
        swap_b_protocol(message, length, 12);
    } else if (is(message, 0x05, 0x80)) { /* LISTEN_REQ */
        swap_words(message, length, 12, 3, 4);
    } else if (is(message, 0x80, 0x80)) { /* FACILITY_REQ */
        const u8 parameter = length > 14 ? message[14] : 0;
        swap_at(message, length, 12, 2);
        if (parameter != 0) {
            swap_words(message, length, 15, 3, 2);
        }
    } else if (is(message, 0x86, 0x80)) { /* DATA_B3_REQ */
        swap_at(message, length, 12, 4);
        swap_words(message, length, 16, 3, 2);
    } else if (is(message, 0x80, 0x83) || is(message, 0x82, 0x83) || is(message, 0x86, 0x83)) {
        swap_at(message, length, 12, 2);
    } else if (command == 0xFF && (sub == 0x80 || sub == 0x83) && length >= MANU_HEADER) {
        swap_at(message, length, 12, 4);
        if (sub == 0x80 && function == orva::MANU_CARD_CONFIGURATION) {
            swap_words(message, length, 16, 3, 4);
        } else if (sub == 0x80 && function == orva::MANU_CARD_PLCI) {
            swap_at(message, length, 16, 4);
        }
    }
    swap_header(message);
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
    /* The receiver checked the length word against the frame. */
    const u16 length = count;
    u16 applid = 0;
    if (!FindUserId(context->card, capi_get_u16(message + 2), BY_MAPPED_APPLID, &applid)) {
        applid = 0;
    }
    message[2] = static_cast<u8>(applid);
    message[3] = static_cast<u8>(applid >> 8);
    const u8 command = message[4];
    const u8 sub = message[5];
    if (command == 0xFF && sub == 0x81) {
        manufacturer_conf(context, message, length);
    } else if (command == 0xFF && sub == 0x82) {
        manufacturer_ind(context, message, length);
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
