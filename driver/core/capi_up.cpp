/* The CAPI up path and the connection tracking of the applications. The
   model is told in capi_up.h. */
#include "capi_up.h"

#include "capi_path.h"
#include "families.h"
#include "offer.h"
#include "orva/manufacturer.h"
#include "orvalog.h"
#include "redial.h"

#include <cstdio>

namespace isdnorva {

namespace {

enum : u8 { LOG_LEVEL_ERROR = 4, LOG_NO_HOLD = 0 };

// VERSION_SIZE is the number of payload bytes a version indication must carry before LogVersion is
// handed them. REJECT_CALL is the Reject value null_user puts into a CONNECT_B3_RESP when no
// application takes the connection.
enum : u16 {
    VERSION_SIZE = 3,
    REJECT_CALL = 2,
};

// An info number with the top bit set names a network message, and its low byte says which one.
// check_info_mask splits it that way: 0x8001 is ALERTING and 0x8045 is DISCONNECT.
enum : u16 {
    INFO_NUMBER_MESSAGE_TYPE = 0x8000,
    MSG_ALERTING = 0x01,
    MSG_CALL_PROCEEDING = 0x02,
    MSG_PROGRESS = 0x03,
    MSG_SETUP_ACKNOWLEDGE = 0x0D,
    MSG_DISCONNECT = 0x45,
};

BOOLEAN is(const u8* m, u8 command, u8 subcommand) {
    return m[CAPI_OFFSET_COMMAND] == command && m[CAPI_OFFSET_SUBCOMMAND] == subcommand;
}

u16 length_of(const u8* m) {
    return capi_get_u16(m + CAPI_OFFSET_LENGTH);
}

u16 applid_of(const u8* m) {
    return capi_get_u16(m + CAPI_OFFSET_APPLID);
}

u16 msgno_of(const u8* m) {
    return capi_get_u16(m + CAPI_OFFSET_MSGNO);
}

u32 address_of(const u8* m) {
    return capi_get_u32(m + CAPI_OFFSET_ADDRESS);
}

/* Controller index (0 to 14 when valid) and PLCI byte of a message. */
u32 controller_index_of(const u8* m) {
    // A message for controller 0 wraps to 0xFFFFFFFF here, so the one test against
    // CAPI_CONTROLLERS catches both 0 and numbers that are too high. That test must come before
    // the result is used as an index.
    return (m[CAPI_OFFSET_ADDRESS] & CAPI_CONTROLLER_MASK) - 1u;
}

// The byte can be as high as 255, so a caller compares it with CAPI_PLCIS before using it as an
// index into a connection table.
u32 plci_of(const u8* m) {
    return m[CAPI_OFFSET_ADDRESS + 1];
}

/* A u16 field, 0 when the message is too short to carry it. */
u16 field16(const u8* m, u16 offset) {
    // The 0 for a short message looks the same as a field that holds 0. Where 0 means success or
    // acceptance, as in ChangeConnEntry, the length is tested separately; an info at offset 12
    // needs a message of at least 14 bytes.
    return length_of(m) >= offset + 2u ? capi_get_u16(m + offset) : 0;
}

// A card not yet tied to an entry falls back to the driver-wide one. That can be null as well,
// which is why the entry points test the result before going on.
CapiEntry* capi_of(Card* card) {
    return card->capi != nullptr ? card->capi : pstCapiEntry;
}

void log_card(Card* card, const char* text) {
    Log_String(capi_of(card), text, card->instance, LOG_LEVEL_ERROR, LOG_NO_HOLD);
}

/* A line about one application, for the driver-wide controller 15. */
void log_user(CapiEntry* capi, const char* format, u16 applid) {
    // The format must hold exactly one integer conversion, which receives the ApplID. snprintf
    // cuts a longer line to fit the 64 bytes.
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(applid));
    Log_String(capi, text, LOG_DRIVER_INSTANCE, LOG_LEVEL_ERROR, LOG_NO_HOLD);
}

/* Card names are 16-byte fields that need not end in a zero. */
BOOLEAN same_name(const char* a, const char* b) {
    for (u32 i = 0; i < CARD_NAME_SIZE; ++i) {
        if (a[i] != b[i]) {
            return FALSE;
        }
        if (a[i] == '\0') {
            return TRUE;
        }
    }
    // All 16 bytes were equal and none was zero, so two names that fill their field completely
    // count as the same.
    return TRUE;
}

/* A message the driver builds for an application: recorded, stored and
   signalled. */
void to_application(CapiEntry* capi, Context* context, u8* m) {
    // The table changes before the message is stored, so it already shows the new state when the
    // application reads the message and answers it.
    ChangeConnEntry(capi, context, m, RECOUNT_NO);
    capi_deliver_msg(capi, context, m);
}

/* The confirmation the driver gives an application for a request no card
   answers: header, address and info, with its line in the log. */
void confirm_to_application(CapiEntry* capi, Context* context, const char* text, u8 command,
                            u16 msgno, u32 address, u16 info) {
    log_user(capi, text, context->applid);
    u8 m[SIMPLE_CONF_SIZE];
    // The confirmation repeats the message number of the request, which is how the application
    // matches the two. The callers take it from the request itself or from the number kept in the
    // connection entry.
    capi_put_header(m, SIMPLE_CONF_SIZE, context->applid, command, CAPI_CONF, msgno, address);
    capi_put_u16(m + CONF_OFFSET_INFO, info);
    to_application(capi, context, m);
}

/* The DISCONNECT_IND of a PLCI that the driver sends in the card's stead. */
void disconnect_ind_to_application(CapiEntry* capi, Context* context, u32 plci, u16 reason) {
    log_user(capi, "Send a DISC IND to User %d", context->applid);
    u8 m[DISCONNECT_IND_SIZE];
    // The indication answers no request, so it carries the fixed message number 1. Passing through
    // to_application puts the PLCI's entry into CONN_DISCONNECT_IND, where it stays until the
    // DISCONNECT_RESP arrives.
    capi_put_header(m, DISCONNECT_IND_SIZE, context->applid, CAPI_DISCONNECT, CAPI_IND, 1, plci);
    capi_put_u16(m + DISCONNECT_IND_OFFSET_REASON, reason);
    to_application(capi, context, m);
}

/* The same for the B3 connection of an NCCI. */
void disconnect_b3_ind_to_application(CapiEntry* capi, Context* context, u32 ncci, u16 reason) {
    log_user(capi, "Send a DISC B3 IND to User %d", context->applid);
    u8 m[DISCONNECT_B3_IND_SIZE];
    capi_put_header(m, DISCONNECT_B3_IND_SIZE, context->applid, CAPI_DISCONNECT_B3, CAPI_IND, 1,
                    ncci);
    capi_put_u16(m + DISCONNECT_B3_IND_OFFSET_REASON, reason);
    to_application(capi, context, m);
}

/* A message the driver builds for a card: recorded in the context when one
   is given, logged and sent. */
void to_card(CapiEntry* capi, Card* card, Context* context, const u8* m) {
    if (context != nullptr) {
        // Recorded without a recount, since the message comes from the driver and not from the
        // card. null_user passes a null context when the application is gone or bound elsewhere,
        // and then no table is touched.
        ChangeConnEntry(capi, context, m, RECOUNT_NO);
    }
    Log_Capi(card, m);
    ISDNORVA_PutMsg(card, m);
}

/* Binds a named application (or a bundle's client) to the card that
   arrived, or unbinds it from the card that goes. */
void rebind(CapiEntry* capi, Card* card, Context* context, u8 arrived, u8 respond) {
    if (arrived) {
        context->controller = card->controller;
        context->card = card;
        F_AddUser(card, context->applid, context->max_connections, context->max_blocks,
                  context->block_length);
    } else {
        context->controller = 0;
        context->card = nullptr;
        // The binding is gone before the card is told and before the open calls are answered.
        // ResponseUserState therefore gets the controller from the card, as the context no longer
        // has it.
        F_Manufacturer(card, MANU_ORVA_DEL_USER, context->applid);
        if (respond) {
            ResponseUserState(capi, context, card->controller - 1u, REASSIGN_YES);
        }
    }
    // ResponseUserState sets controller_assigned through SetAssignController when calls were still
    // open. The notice is then held back, and null_device sends it after the last of those calls
    // has been closed.
    if (!context->controller_assigned) {
        send_assigned_controller(card, context);
    }
}

/* Whether the application still has a call on that controller. */
BOOLEAN still_open(const Context* context, u32 c) {
    // Guards the index, since the caller passes what controller_index_of gave, which can be out of
    // range.
    if (c >= CAPI_CONTROLLERS) {
        return FALSE;
    }
    // Entry 0 is looked at too, so a CONNECT_REQ still waiting for its confirmation counts as an
    // open call.
    for (const ConnEntry& entry : context->conn[c]) {
        if (entry.state != CONN_FREE) {
            return TRUE;
        }
    }
    return FALSE;
}

/* The message from a card is dropped; what the card waits for is still
   answered. */
void drop_answered(CapiEntry* capi, const u8* message, Context* context) {
    null_user(capi, message, context);
}

void deliver(CapiEntry* capi, Context* context, const u8* message) {
    capi_deliver_msg(capi, context, message);
}

void manufacturer_channel(Card* card, const u8* message) {
    // The state is the first payload byte, so the message must be longer than 16 bytes and not
    // just reach the payload.
    if (length_of(message) > MANU_OFFSET_PAYLOAD) {
        card->channel_state = message[MANU_OFFSET_PAYLOAD];
        ChannelLog(card);
    }
}

void manufacturer_ind(CapiEntry* capi, Card* card, const u8* message) {
    const u16 length = length_of(message);
    // The function code occupies bytes 12 to 15, so a shorter message has none to read.
    if (length < MANU_OFFSET_PAYLOAD) {
        return;
    }
    const u32 function = capi_get_u32(message + MANU_OFFSET_FUNCTION);
    switch (function) {
    case orva::MANU_ORVA_CHANNEL:
        manufacturer_channel(card, message);
        return;
    case orva::MANU_ORVA_LOG_CAPI: {
        /* The logged message must lie within the indication. */
        const u8* inner = message + MANU_OFFSET_PAYLOAD;
        const u32 room = length - MANU_OFFSET_PAYLOAD;
        // The first test makes the inner length field readable, the second demands a whole header
        // and the third keeps the inner message inside this one. An indication of 40 bytes leaves
        // room for 24, so an inner length of 8 to 24 is logged and 25 is not.
        if (room >= CAPI_HEADER_SIZE && length_of(inner) >= CAPI_HEADER_SIZE &&
            length_of(inner) <= room) {
            Log_Capi(card, inner);
        }
        return;
    }
    case orva::MANU_ORVA_RELEASE:
        return;
    case orva::MANU_ORVA_TA_VERSION:
        if (length >= u32{MANU_OFFSET_PAYLOAD} + VERSION_SIZE) {
            LogVersion(card, message + MANU_OFFSET_PAYLOAD);
        }
        return;
    case MANU_CARD_BOD_SUSPEND:
    case MANU_CARD_BOD_RESUME:
        if (length >= MANU_OFFSET_PAYLOAD + 2) {
            SuspendAdapterRequest(card, message);
        }
        return;
    default:
        // CAPI_routine looks up no application for MANUFACTURER messages, so it is done here, only
        // for functions the driver does not handle itself. Without a matching application the
        // message is dropped with no answer.
        const ContextReference named(capi, applid_of(message));
        if (named.context != nullptr) {
            deliver(capi, named.context, message);
        }
        return;
    }
}

void data_b3_ind(CapiEntry* capi, Context* context, u8* message, u32 given) {
    const u16 length = length_of(message);
    if (length < DATA_B3_SIZE_32) {
        drop_answered(capi, message, nullptr);
        return;
    }
    // The message length does not include the data block, which follows directly behind the
    // message. With a message of 30 bytes and 2048 bytes of data, `given` must be at least 2078
    // unless the caller left the size open.
    const u16 data_length = capi_get_u16(message + DATA_B3_OFFSET_LENGTH);
    const BOOLEAN outside = given != CAPI_UP_UNSIZED && u32{length} + data_length > given;
    if (outside || data_length > context->block_length || data_length > CAPI_MAX_BLOCK_LENGTH) {
        /* The application could not take the block: it is told of the
           loss at its next get. */
        capi_mark_lost(context);
        // The null context keeps the connection table as it is: only the DATA_B3_RESP goes to the
        // card, so the block's handle is returned and the connection carries on.
        drop_answered(capi, message, nullptr);
        return;
    }
    if (!capi_deliver_data_ind(capi, context, message, message + length)) {
        /* No room in the rings: the data is lost, but the card's window
           must not shrink. */
        drop_answered(capi, message, nullptr);
    }
}

void disconnect_ind(CapiEntry* capi, Context* context, const u8* message, u32 c, u32 p) {
    // The offer is closed before the table moves to CONN_DISCONNECT_IND, so a PLCI being cleared
    // no longer counts as on offer to this application.
    SetOfferState(context, c, p, OFFER_NONE);
    ChangeConnEntry(capi, context, message, RECOUNT_YES);
    if (!capi_deliver_msg(capi, context, message)) {
        /* The application will never answer it: the driver does, so that
           the card releases the PLCI. */
        null_user(capi, message, context);
    }
}

/* DISCONNECT_IND and INFO_IND come by PLCI, before the driver knows their
   application: one for ApplID 0 belongs to a call still on offer; one whose
   application is gone, or bound to another controller, is answered in the
   application's stead. */
void plci_ind(CapiEntry* capi, Card* card, const u8* message, u32 c, u32 p) {
    Log_Capi(card, message);
    const BOOLEAN disconnect = message[CAPI_OFFSET_COMMAND] == CAPI_DISCONNECT;
    const u16 applid = applid_of(message);
    if (applid == 0) {
        if (disconnect) {
            OfferDisconnectInd(card, message);
        } else {
            OfferInfoInd(card, message);
        }
        return;
    }
    const ContextReference held(capi, applid);
    Context* context = held.context;
    // An unnamed application is bound to no card, so it takes messages from every controller; a
    // named one takes them only from the controller it is bound to.
    if (context == nullptr || (context->named && context->controller != c + 1)) {
        null_user(capi, message, nullptr);
        return;
    }
    if (disconnect) {
        disconnect_ind(capi, context, message, c, p);
    } else if (check_info_mask(capi, context, message)) {
        deliver(capi, context, message);
    }
}

} // namespace

/* ---------------------------------------------------------- the up path */

void CAPI_routine(Card* card, u8* message, u32 given) {
    // The header and the address must be present before the length field inside the message can be
    // read and compared with `given`.
    if (card == nullptr || message == nullptr || given < CAPI_MESSAGE_MIN) {
        return;
    }
    CapiEntry* capi = capi_of(card);
    if (capi == nullptr) {
        return;
    }
    const u16 length = length_of(message);
    if (length < CAPI_MESSAGE_MIN || length > CAPI_MESSAGE_MAX || length > given) {
        char text[64];
        std::snprintf(text, sizeof text, "Message length = %u, invalid packet",
                      static_cast<unsigned>(length));
        log_card(card, text);
        return;
    }
    const u32 c = controller_index_of(message);
    const u32 p = plci_of(message);
    if (c >= CAPI_CONTROLLERS) {
        Log_Capi(card, message);
        char text[64];
        std::snprintf(text, sizeof text, "Controller ID = %d, invalid packet", static_cast<int>(c));
        log_card(card, text);
        return;
    }
    // card->controller counts from 1 and `c` from 0. A message whose address names another
    // controller is dropped, because it would change the wrong table of the application.
    if (c + 1 != card->controller) {
        Log_Capi(card, message);
        char text[80];
        std::snprintf(text, sizeof text, "Controller ID = %d, Card index = %d, invalid packet",
                      static_cast<int>(c), static_cast<int>(card->controller) - 1);
        log_card(card, text);
        return;
    }
    const u8 command = message[CAPI_OFFSET_COMMAND];
    const u8 subcommand = message[CAPI_OFFSET_SUBCOMMAND];
    // The types listed here find their application in another way or need none: connect
    // indications go to the offer code, plci_ind looks up its own, MANUFACTURER messages are
    // looked up by function and a LISTEN_CONF is only logged. For them `context` stays unused
    // below.
    const BOOLEAN by_applid =
        !(is(message, CAPI_CONNECT, CAPI_IND) || is(message, CAPI_DISCONNECT, CAPI_IND) ||
          is(message, CAPI_INFO, CAPI_IND) || is(message, CAPI_LISTEN, CAPI_CONF) ||
          is(message, CAPI_MANUFACTURER, CAPI_CONF) || is(message, CAPI_MANUFACTURER, CAPI_IND));
    /* The application's context stays allocated until the message is
       through, even when the application is released meanwhile. */
    const ContextReference held(capi, by_applid ? applid_of(message) : 0);
    Context* context = held.context;
    if (by_applid) {
        // The application is gone, but the card may still hold a call for it. The redial entry is
        // brought up to date first, then null_user answers so that the call gets cleared.
        if (context == nullptr) {
            Log_Capi(card, message);
            ModRedialEntry(card, message);
            null_user(capi, message, nullptr);
            return;
        }
        if (context->named && context->controller != c + 1) {
            ModRedialEntry(card, message);
            drop_answered(capi, message, nullptr);
            return;
        }
        // Recorded before the message is delivered, so the application's answer finds the table
        // already in the state it answers. The recount refreshes the adapter's users after each
        // message from the card.
        ChangeConnEntry(capi, context, message, RECOUNT_YES);
    }
    ModRedialEntry(card, message);

    if (command == CAPI_CONNECT && subcommand == CAPI_IND) {
        OfferConnectInd(card, message);
    } else if ((command == CAPI_DISCONNECT || command == CAPI_INFO) && subcommand == CAPI_IND) {
        plci_ind(capi, card, message, c, p);
    } else if (command == CAPI_DATA_B3 && subcommand == CAPI_IND) {
        data_b3_ind(capi, context, message, given);
    } else if (command == CAPI_CONNECT && subcommand == CAPI_CONF) {
        Log_Capi(card, message);
        const u16 info = field16(message, CONF_OFFSET_INFO);
        if (info != 0) {
            SuspendOnConnectConf(card, message);
        } else if (context->info_mask[c] & INFO_MASK_EARLY_B3) {
            u8 m[BUILT_MESSAGE_MAX];
            capi_put_manufacturer(m, CARD_NOTICE_SIZE, applid_of(message), CAPI_REQ,
                                  msgno_of(message), c + 1, MANU_CARD_DISC_NOTICE);
            capi_put_u32(m + MANU_OFFSET_PAYLOAD, address_of(message));
            Log_Capi(card, m);
            ISDNORVA_PutMsg(card, m);
        }
        deliver(capi, context, message);
    } else if (command == CAPI_DATA_B3 && subcommand == CAPI_CONF) {
        deliver(capi, context, message);
    } else if (command == CAPI_MANUFACTURER && subcommand == CAPI_IND) {
        manufacturer_ind(capi, card, message);
    } else if (command == CAPI_MANUFACTURER && subcommand == CAPI_CONF) {
        // The channel state is meant for the driver and stops here. Other functions go to the
        // application named in the message, if it still exists.
        if (length >= MANU_OFFSET_PAYLOAD &&
            capi_get_u32(message + MANU_OFFSET_FUNCTION) == orva::MANU_ORVA_CHANNEL) {
            manufacturer_channel(card, message);
        } else {
            const ContextReference named(capi, applid_of(message));
            if (named.context != nullptr) {
                deliver(capi, named.context, message);
            }
        }
    } else if (command == CAPI_LISTEN && subcommand == CAPI_CONF) {
        /* The driver answers every LISTEN_REQ itself; a card's own
           confirmation has nobody waiting for it. */
        Log_Capi(card, message);
    } else {
        Log_Capi(card, message);
        deliver(capi, context, message);
    }
}

BOOLEAN check_info_mask(CapiEntry* capi, Context* context, const u8* message) {
    if (capi == nullptr || context == nullptr || message == nullptr) {
        return FALSE;
    }
    const u32 c = controller_index_of(message);
    // The info number takes bytes 12 and 13, so 14 bytes are the least an INFO_IND can have here.
    if (c >= CAPI_CONTROLLERS || length_of(message) < INFO_IND_OFFSET_NUMBER + 2) {
        return FALSE;
    }
    const u16 number = capi_get_u16(message + INFO_IND_OFFSET_NUMBER);
    const u32 mask = context->info_mask[c];
    // The table is asked first and its first match decides, even when the application's mask lacks
    // the bit. Entries with a zero bit are passed over, so an empty row cannot match the number 0.
    for (const InfoMaskEntry& entry : capi->info_mask_table) {
        if (entry.info_mask_bit != 0 && entry.element == number) {
            return (mask & entry.info_mask_bit) ? TRUE : FALSE;
        }
    }
    // Network messages without a row in the table are grouped: 0x8002, CALL PROCEEDING, needs the
    // progress bit, and 0x8045, DISCONNECT, the early B3 bit. A number that fits neither group is
    // not delivered.
    if (number & INFO_NUMBER_MESSAGE_TYPE) {
        const u16 type = number & 0xFF;
        if (type == MSG_ALERTING || type == MSG_CALL_PROCEEDING || type == MSG_PROGRESS ||
            type == MSG_SETUP_ACKNOWLEDGE) {
            return (mask & INFO_MASK_PROGRESS) ? TRUE : FALSE;
        }
        if (type == MSG_DISCONNECT) {
            return (mask & INFO_MASK_EARLY_B3) ? TRUE : FALSE;
        }
    }
    return FALSE;
}

/* ---------------------------------------------------------- connection table */

void ChangeConnEntry(CapiEntry* capi, Context* context, const u8* message, u8 recount) {
    if (context == nullptr || message == nullptr || length_of(message) < CAPI_MESSAGE_MIN) {
        return;
    }
    const u32 c = controller_index_of(message);
    const u32 p = plci_of(message);
    if (c >= CAPI_CONTROLLERS) {
        return;
    }
    const u32 address = address_of(message);
    const u16 msgno = msgno_of(message);
    ConnEntry* table = context->conn[c];
    if (is(message, CAPI_CONNECT, CAPI_REQ)) {
        // A CONNECT_REQ has no PLCI yet, so it waits in entry 0 with the controller as its
        // address. There is one such place per controller, and the message number is kept for a
        // confirmation the driver may have to give itself.
        table[0] = ConnEntry{address, CONN_CONNECT_REQ, msgno};
    } else if (is(message, CAPI_CONNECT, CAPI_CONF)) {
        // The waiting request is settled whatever the info says. On success the call moves to the
        // entry of its PLCI: address 0x0301 is controller 1 and PLCI 3, so table[3] takes it over
        // from table[0].
        table[0] = ConnEntry{0, CONN_FREE, 0};
        if (field16(message, CONF_OFFSET_INFO) == 0 && length_of(message) >= CONF_OFFSET_INFO + 2 &&
            p < CAPI_PLCIS) {
            table[p] = ConnEntry{address, CONN_OUTGOING_PLCI, msgno};
        }
    } else if (p < CAPI_PLCIS) {
        ConnEntry& entry = table[p];
        Card* card = GetCardByIndex(c);
        const u8 command = message[CAPI_OFFSET_COMMAND];
        const u8 subcommand = message[CAPI_OFFSET_SUBCOMMAND];
        // Confirmations and responses keep their info or Reject in the word behind the address.
        // When it is missing the state is left alone, since a missing word would otherwise read as
        // 0 and pass for success.
        const BOOLEAN has_word = length_of(message) >= CAPI_MESSAGE_MIN + 2;
        // The command goes into the high byte and the subcommand into the low one, so each pair
        // has its own case: CONNECT (0x02) with IND (0x82) gives 0x0282.
        switch (command << 8 | subcommand) {
        case CAPI_CONNECT << 8 | CAPI_IND:
            entry = ConnEntry{address, CONN_CONNECT_IND, msgno};
            break;
        case CAPI_CONNECT << 8 | CAPI_RESP:
            if (has_word) {
                entry.state = field16(message, CONNECT_RESP_OFFSET_REJECT) == 0
                                  ? CONN_ACCEPTED
                                  : CONN_REJECTED_OR_DISC_REQ;
            }
            break;
        case CAPI_CONNECT_ACTIVE << 8 | CAPI_IND:
            entry.state = CONN_CONNECTED;
            entry.msgno = msgno;
            break;
        case CAPI_DISCONNECT << 8 | CAPI_REQ:
            // The message number is kept so that ResponseUserState can confirm this very request
            // when the card goes away before confirming it.
            entry.state = CONN_REJECTED_OR_DISC_REQ;
            entry.msgno = msgno;
            break;
        case CAPI_DISCONNECT << 8 | CAPI_IND:
            entry.state = CONN_DISCONNECT_IND;
            entry.msgno = msgno;
            break;
        case CAPI_DISCONNECT << 8 | CAPI_RESP:
            entry.address = 0;
            entry.state = CONN_FREE;
            break;
        case CAPI_CONNECT_B3 << 8 | CAPI_REQ:
            entry.state = CONN_CONNECT_B3_REQ;
            entry.msgno = msgno;
            break;
        case CAPI_CONNECT_B3 << 8 | CAPI_CONF:
            if (has_word) {
                // From here on the entry holds the NCCI, whose low word is still the PLCI. On a
                // failed confirmation the state falls back to CONN_CONNECTED, as the call itself
                // remains.
                entry.address = address;
                entry.state =
                    field16(message, CONF_OFFSET_INFO) == 0 ? CONN_B3_SETUP : CONN_CONNECTED;
            }
            break;
        case CAPI_CONNECT_B3 << 8 | CAPI_IND:
            entry = ConnEntry{address, CONN_CONNECT_B3_IND, msgno};
            break;
        case CAPI_CONNECT_B3 << 8 | CAPI_RESP:
            if (has_word) {
                entry.state = field16(message, CONNECT_B3_RESP_OFFSET_REJECT) == 0
                                  ? CONN_B3_SETUP
                                  : CONN_DISCONNECT_B3_REQ;
            }
            break;
        case CAPI_CONNECT_B3_ACTIVE << 8 | CAPI_IND:
            /* The card's count of open B3 connections counts each entry
               once, however often the card repeats the indication. */
            if (entry.state != CONN_B3_ACTIVE && card != nullptr && card->connections < 0xFF) {
                ++card->connections;
            }
            entry.state = CONN_B3_ACTIVE;
            entry.msgno = msgno;
            break;
        case CAPI_DISCONNECT_B3 << 8 | CAPI_REQ:
            /* An active connection is counted off as soon as either side
               starts to clear it. State 13 is also where a rejected
               CONNECT_B3_RESP and a connection cleared while being set up
               wait, neither of them counted, so the indication that follows
               in state 13 must not count anything off. */
            if (entry.state == CONN_B3_ACTIVE && card != nullptr && card->connections > 0) {
                --card->connections;
            }
            entry.state = CONN_DISCONNECT_B3_REQ;
            entry.msgno = msgno;
            break;
        case CAPI_DISCONNECT_B3 << 8 | CAPI_IND:
            /* Only a counted connection is taken off, and never below 0. */
            if (entry.state == CONN_B3_ACTIVE && card != nullptr && card->connections > 0) {
                --card->connections;
            }
            entry.state = CONN_DISCONNECT_B3_IND;
            entry.msgno = msgno;
            break;
        case CAPI_DISCONNECT_B3 << 8 | CAPI_RESP:
            // Dropping the high word turns the NCCI back into its PLCI, for example 0x00010301
            // into 0x0301. The B3 connection is closed but the call still stands, so the state is
            // connected and not free.
            entry.address = address & 0xFFFF;
            entry.state = CONN_CONNECTED;
            break;
        default:
            break;
        }
    }
    // Reached also for messages that changed no entry, but not when the message was too short or
    // its controller out of range.
    if (recount) {
        if (Card* card = GetCardByIndex(c)) {
            RefTA(card);
        }
    }
    (void)capi;
}

/* ---------------------------------------------------------- answers */

void null_user(CapiEntry* capi, const u8* message, Context* context) {
    if (message == nullptr || length_of(message) < CAPI_MESSAGE_MIN) {
        return;
    }
    const u32 c = controller_index_of(message);
    if (c >= CAPI_CONTROLLERS) {
        return;
    }
    // The card is found through the message's address. With no card present there is nobody to
    // answer, and the context stays unchanged.
    Card* card = GetCardByIndex(c);
    if (card == nullptr) {
        return;
    }
    if (capi == nullptr) {
        capi = capi_of(card);
    }
    const u16 applid = applid_of(message);
    const u16 msgno = msgno_of(message);
    const u32 address = address_of(message);
    // The low word of an NCCI is its PLCI, so a DISCONNECT_REQ can be built from a B3 message as
    // well.
    const u32 plci = address & 0xFFFF;
    const u8 command = message[CAPI_OFFSET_COMMAND];
    const u8 subcommand = message[CAPI_OFFSET_SUBCOMMAND];
    u8 m[BUILT_MESSAGE_MAX];
    /* The plain response to the indication. */
    auto respond = [&](u16 size) {
        capi_put_header(m, size, applid, command, CAPI_RESP, msgno, address);
        to_card(capi, card, context, m);
    };
    /* The call the message belongs to is cleared. */
    auto disconnect_req = [&] {
        capi_put_header(m, DISCONNECT_REQ_SIZE, applid, CAPI_DISCONNECT, CAPI_REQ, msgno, plci);
        to_card(capi, card, context, m);
    };
    // The answers take a call down layer by layer: an active B3 connection gets a
    // DISCONNECT_B3_REQ, its DISCONNECT_B3_IND brings the DISCONNECT_REQ, and the DISCONNECT_IND
    // that follows is answered, which ends the call.
    switch (command << 8 | subcommand) {
    case CAPI_CONNECT << 8 | CAPI_CONF:
    case CAPI_CONNECT_B3 << 8 | CAPI_CONF:
        // Only a successful confirmation has left a connection that needs clearing. The length is
        // tested because a missing info would also read as 0.
        if (length_of(message) >= CONF_OFFSET_INFO + 2 && field16(message, CONF_OFFSET_INFO) == 0) {
            disconnect_req();
        }
        break;
    case CAPI_CONNECT_ACTIVE << 8 | CAPI_IND:
        respond(CONNECT_ACTIVE_RESP_SIZE);
        disconnect_req();
        break;
    case CAPI_DISCONNECT << 8 | CAPI_IND: {
        const u32 p = plci_of(message);
        if (context != nullptr) {
            if (context->ndis_client) {
                context->profile_offered = 0;
            }
            // When this gives 0, nothing goes to the card and the suspension bookkeeping is not
            // touched. The response is only recorded, which frees the application's entry.
            if (!OfferAnswerDisconnect(context, c, p)) {
                capi_put_header(m, DISCONNECT_RESP_SIZE, applid, CAPI_DISCONNECT, CAPI_RESP, msgno,
                                address);
                ChangeConnEntry(capi, context, m, RECOUNT_NO);
                break;
            }
        }
        // The bookkeeping is settled before the response is built, but the held message may go out
        // only after the DISCONNECT_RESP. It is valid until the next SuspendOnDisconnect, so it is
        // sent right away.
        const u8* held = applid != 0 ? SuspendOnDisconnect(card, applid) : nullptr;
        respond(DISCONNECT_RESP_SIZE);
        if (held != nullptr) {
            Log_Capi(card, held);
            ISDNORVA_PutMsg(card, held);
        }
        break;
    }
    case CAPI_FACILITY << 8 | CAPI_IND: {
        capi_put_header(m, FACILITY_RESP_SIZE, applid, CAPI_FACILITY, CAPI_RESP, msgno, address);
        capi_put_u16(m + FACILITY_OFFSET_SELECTOR, field16(message, FACILITY_OFFSET_SELECTOR));
        /* The parameter struct answers the function the indication names,
           when it names one. */
        m[FACILITY_OFFSET_PARAMETER] = 2;
        const u16 length = length_of(message);
        if (length > FACILITY_OFFSET_PARAMETER + 2u && message[FACILITY_OFFSET_PARAMETER] >= 2) {
            capi_put_u16(m + FACILITY_OFFSET_PARAMETER + 1,
                         capi_get_u16(message + FACILITY_OFFSET_PARAMETER + 1));
        }
        to_card(capi, card, context, m);
        break;
    }
    case CAPI_CONNECT_B3 << 8 | CAPI_IND:
        capi_put_header(m, CONNECT_B3_RESP_SIZE, applid, CAPI_CONNECT_B3, CAPI_RESP, msgno,
                        address);
        capi_put_u16(m + CONNECT_B3_RESP_OFFSET_REJECT, REJECT_CALL);
        to_card(capi, card, context, m);
        break;
    case CAPI_CONNECT_B3_ACTIVE << 8 | CAPI_IND:
        respond(CONNECT_B3_ACTIVE_RESP_SIZE);
        // The connection is first acknowledged as active and then cleared, since the card expects
        // an answer to its indication before the next request.
        capi_put_header(m, DISCONNECT_B3_REQ_SIZE, applid, CAPI_DISCONNECT_B3, CAPI_REQ, msgno,
                        address);
        to_card(capi, card, context, m);
        break;
    case CAPI_DISCONNECT_B3 << 8 | CAPI_IND:
        respond(DISCONNECT_B3_RESP_SIZE);
        disconnect_req();
        break;
    case CAPI_DATA_B3 << 8 | CAPI_IND:
        capi_put_header(m, DATA_B3_RESP_SIZE, applid, CAPI_DATA_B3, CAPI_RESP, msgno, address);
        // The handle tells the card which block is done with; without it the card could not free
        // its place in the window.
        capi_put_u16(m + DATA_B3_RESP_OFFSET_HANDLE, field16(message, DATA_B3_OFFSET_HANDLE));
        to_card(capi, card, context, m);
        break;
    default:
        break;
    }
}

// Plays the part of the missing card: each message that would move a call forward is answered with
// the step that takes it down. The result is an info for the caller, and CAPI_INFO_OK also covers
// messages that need no answer.
u16 null_device(CapiEntry* capi, Context* context, const u8* message) {
    if (capi == nullptr || context == nullptr || message == nullptr ||
        length_of(message) < CAPI_MESSAGE_MIN) {
        return CAPI_INFO_ILLEGAL_PARAMETER;
    }
    const u16 applid = context->applid;
    const u16 msgno = msgno_of(message);
    const u32 address = address_of(message);
    const u32 plci = address & 0xFFFF;
    u8 m[BUILT_MESSAGE_MAX];
    auto disconnect_ind = [&] {
        disconnect_ind_to_application(capi, context, plci, REASON_NO_CARD);
    };
    auto disconnect_b3_ind = [&] {
        disconnect_b3_ind_to_application(capi, context, address, INFO_WRONG_STATE);
    };
    switch (message[CAPI_OFFSET_COMMAND] << 8 | message[CAPI_OFFSET_SUBCOMMAND]) {
    // No call exists yet, so there is nothing to clear: the request is refused through the
    // returned info and the table stays as it is.
    case CAPI_CONNECT << 8 | CAPI_REQ:
        log_user(capi, "Recv a CONN REQ from User %d", applid);
        return CAPI_INFO_ILLEGAL_PARAMETER;
    case CAPI_CONNECT_B3 << 8 | CAPI_REQ:
        log_user(capi, "Recv a CONN B3 REQ from User %d", applid);
        // The failed confirmation sets the entry back to connected, and the DISCONNECT_IND after
        // it starts clearing the call. In the other order the entry would end up as connected,
        // with the clearing forgotten.
        confirm_to_application(capi, context, "Send a CONN B3 CNF to User %d", CAPI_CONNECT_B3,
                               msgno, address, INFO_WRONG_STATE);
        disconnect_ind();
        break;
    case CAPI_DATA_B3 << 8 | CAPI_REQ:
        log_user(capi, "Recv a DATA REQ from User %d", applid);
        log_user(capi, "Send a DATA CNF to User %d", applid);
        capi_put_header(m, DATA_B3_CONF_SIZE, applid, CAPI_DATA_B3, CAPI_CONF, msgno, address);
        capi_put_u16(m + DATA_B3_CONF_OFFSET_HANDLE, field16(message, DATA_B3_OFFSET_HANDLE));
        // The block is confirmed with info 0, so the application gets its buffer back by the
        // handle and does not wait for a card that is gone.
        capi_put_u16(m + DATA_B3_CONF_OFFSET_INFO, 0);
        to_application(capi, context, m);
        break;
    case CAPI_CONNECT_ACTIVE << 8 | CAPI_RESP:
        log_user(capi, "Recv a CONN ACT RSP from User %d", applid);
        disconnect_ind();
        break;
    case CAPI_CONNECT_B3 << 8 | CAPI_RESP:
        log_user(capi, "Recv a CONN B3 RSP from User %d", applid);
        // The application's DISCONNECT_B3_RESP to this leads to the DISCONNECT_IND below, and its
        // DISCONNECT_RESP to that closes the call.
        disconnect_b3_ind();
        break;
    case CAPI_CONNECT_B3_ACTIVE << 8 | CAPI_RESP:
        log_user(capi, "Recv a CONN B3 ACT RSP from User %d", applid);
        disconnect_b3_ind();
        break;
    case CAPI_DISCONNECT_B3 << 8 | CAPI_RESP:
        log_user(capi, "Recv a DISC B3 RSP from User %d", applid);
        // Must come before the indication: the response sets the entry to connected and the
        // indication then to CONN_DISCONNECT_IND. Reversed, the table would show a standing call.
        ChangeConnEntry(capi, context, message, RECOUNT_NO);
        disconnect_ind();
        break;
    case CAPI_DISCONNECT << 8 | CAPI_RESP:
        log_user(capi, "Recv a DISC RSP from User %d", applid);
        // Frees the entry first, so that still_open does not count the call this response has just
        // closed.
        ChangeConnEntry(capi, context, message, RECOUNT_NO);
        /* The application is sent to its new controller only once every
           call on the gone one is closed, so that it can still answer the
           others. */
        if (still_open(context, controller_index_of(message))) {
            break;
        }
        // Ends the time in which the application could address every controller to answer its old
        // calls. A named application is then told its controller, with no card given as the old
        // one is gone.
        context->controller_assigned = 0;
        if (context->named) {
            log_user(capi, "Reassign Controller to User %d", applid);
            send_assigned_controller(nullptr, context);
        }
        // When the context is the master link of a bundle, the bundle's client was released from
        // its controller along with it and must be assigned again in the same way.
        if (Context* client = GetMLPMaster(context)) {
            client->controller_assigned = 0;
            log_user(capi, "Reassign Controller to Master %d", client->applid);
            send_assigned_controller(nullptr, client);
        }
        break;
    default:
        break;
    }
    return CAPI_INFO_OK;
}

void ResponseUserState(CapiEntry* capi, Context* context, u32 controller_index, u8 reassign) {
    if (capi == nullptr || context == nullptr || controller_index >= CAPI_CONTROLLERS) {
        return;
    }
    for (u32 p = 0; p < CAPI_PLCIS; ++p) {
        // A copy, because the messages built below pass through ChangeConnEntry and alter the
        // entry. The state and the message number used in the cases must be those from before.
        const ConnEntry entry = context->conn[controller_index][p];
        /* The entry's place names its PLCI, also when the table never
           learnt the address. */
        const u32 plci = p << 8 | (controller_index + 1);
        const u32 ncci = (entry.address & 0xFFFF) == plci ? entry.address : plci;
        auto disconnect_ind = [&] {
            disconnect_ind_to_application(capi, context, plci, REASON_NO_CARD);
            // The application must still answer the indication on the controller that is going, so
            // it is allowed to address every controller until null_device has seen the last
            // response.
            SetAssignController(context);
        };
        auto disconnect_b3_ind = [&] {
            disconnect_b3_ind_to_application(capi, context, ncci, REASON_NO_CARD);
            SetAssignController(context);
        };
        switch (entry.state) {
        case CONN_CONNECT_REQ:
            // A request without a PLCI needs only its failed confirmation, which also frees entry
            // 0. No answer is expected for it, so the controller assignment is left alone.
            confirm_to_application(capi, context, "Send a CONN CNF to User %d", CAPI_CONNECT,
                                   entry.msgno, entry.address, INFO_NO_CONTROLLER);
            break;
        case CONN_OUTGOING_PLCI:
        case CONN_CONNECT_IND:
        case 4:
        case CONN_ACCEPTED:
        case CONN_CONNECTED:
            disconnect_ind();
            break;
        case CONN_REJECTED_OR_DISC_REQ:
            // The open request gets its confirmation before the indication, so the application
            // does not see the call end with a request still unanswered.
            confirm_to_application(capi, context, "Send a DISC CNF to User %d", CAPI_DISCONNECT,
                                   entry.msgno, plci, INFO_NO_CONTROLLER);
            disconnect_ind();
            break;
        case CONN_CONNECT_B3_REQ:
            /* The request waiting here is a CONNECT_B3_REQ: its
               confirmation is a CONNECT_B3_CONF. */
            confirm_to_application(capi, context, "Send a CONN B3 CNF to User %d", CAPI_CONNECT_B3,
                                   entry.msgno, plci, INFO_NO_CONTROLLER);
            disconnect_ind();
            break;
        case CONN_CONNECT_B3_IND:
        case CONN_B3_SETUP:
        case 12:
        case CONN_B3_ACTIVE:
            disconnect_b3_ind();
            break;
        case CONN_DISCONNECT_B3_REQ:
            // The confirmation leaves the entry's state unchanged, and the indication then moves
            // it to CONN_DISCONNECT_B3_IND.
            confirm_to_application(capi, context, "Send a DISC B3 CNF to User %d",
                                   CAPI_DISCONNECT_B3, entry.msgno, ncci, INFO_WRONG_STATE);
            disconnect_b3_ind();
            break;
        case CONN_DISCONNECT_IND:
        case CONN_DISCONNECT_B3_IND:
            // The application already has the indication and owes the response, so nothing is sent
            // again. With `reassign` it may still address the old controller to give it.
            if (reassign) {
                SetAssignController(context);
            }
            break;
        default:
            break;
        }
    }
}

void ResetUserState(Card* card) {
    // Controller 0 would turn into index 0xFFFFFFFF in the call below.
    if (card == nullptr || card->controller == 0) {
        return;
    }
    CapiEntry* capi = capi_of(card);
    if (capi == nullptr) {
        return;
    }
    for (u32 slot = 0; slot < MAX_SLOTS; ++slot) {
        const ContextReference held(ReferSlot(capi, slot));
        if (Context* context = held.context) {
            // Only open entries in this controller's table lead to messages, so applications
            // without a call there notice nothing. Unlike CheckContext, this leaves the bindings
            // and the card's list of users as they are.
            ResponseUserState(capi, context, card->controller - 1u, REASSIGN_NO);
        }
    }
}

/* ---------------------------------------------------------- cards coming and going */

void CheckContext(CapiEntry* capi, Card* card, u8 arrived) {
    if (capi == nullptr || card == nullptr || card->controller == 0 ||
        card->controller > CAPI_CONTROLLERS) {
        return;
    }
    for (u32 i = 0; i < MAX_SLOTS; ++i) {
        // Slots are walked from the last to the first when a card arrives and from the first to
        // the last when it goes.
        const u32 slot = arrived ? MAX_SLOTS - 1 - i : i;
        const ContextReference held(ReferSlot(capi, slot));
        Context* context = held.context;
        if (context == nullptr) {
            continue;
        }
        if (!arrived) {
            // Must run before the calls are answered: the confirmations and indications queued by
            // ResponseUserState carry the same controller and would be dropped with the old
            // messages.
            capi_drop_controller_msgs(context, card->controller);
        }
        if (context->named) {
            if (same_name(context->name, card->name)) {
                rebind(capi, card, context, arrived, 1);
            }
        } else if (arrived) {
            // An unnamed application may use any controller, so each arriving card learns of it,
            // and its context is not bound to the card.
            F_AddUser(card, context->applid, context->max_connections, context->max_blocks,
                      context->block_length);
        } else {
            ResponseUserState(capi, context, card->controller - 1u, REASSIGN_YES);
            F_Manufacturer(card, MANU_ORVA_DEL_USER, context->applid);
        }
    }
    // Clients are reached through their bundles. EnumDevMLP keeps a single cursor between calls,
    // so nothing called from this loop may start a walk of its own.
    for (DevMLP* bundle = EnumDevMLP(capi, ENUM_RESTART); bundle != nullptr;
         bundle = EnumDevMLP(capi, ENUM_NEXT)) {
        Context* client = bundle->client;
        if (client != nullptr && client->named && same_name(client->name, card->name)) {
            rebind(capi, card, client, arrived, 0);
        }
    }
    if (capi->callback != nullptr) {
        // A controller number of 0 tells the callback that the card has gone.
        capi->callback(card->name, CALLBACK_CONTROLLER, arrived ? card->controller : 0);
    }
    // Runs last, when all additions and removals above have been made, so the recount sees the
    // final state.
    RefTA(card);
}

void ISDNOrva_EnableAP(Card* card, u8 ap) {
    if (card == nullptr) {
        return;
    }
    // Stored before anything is sent, because SendAP reports the state held in the card and not a
    // value passed to it.
    card->ap_state = ap;
    CapiEntry* capi = capi_of(card);
    if (capi == nullptr) {
        return;
    }
    for (u32 slot = 0; slot < MAX_SLOTS; ++slot) {
        const ContextReference held(ReferSlot(capi, slot));
        Context* context = held.context;
        if (context != nullptr && context->named && same_name(context->name, card->name)) {
            // Sent as an indication with message number 1, and only to applications bound to this
            // card by name; unnamed ones are passed over.
            SendAP(card, context, 1, 1);
        }
    }
    // The second walk covers the clients of bundles, matched by card name in the same way as the
    // applications in the slots.
    for (DevMLP* bundle = EnumDevMLP(capi, ENUM_RESTART); bundle != nullptr;
         bundle = EnumDevMLP(capi, ENUM_NEXT)) {
        Context* client = bundle->client;
        if (client != nullptr && client->named && same_name(client->name, card->name)) {
            SendAP(card, client, 1, 1);
        }
    }
    if (capi->callback != nullptr) {
        capi->callback(card->name, CALLBACK_AP, ap);
    }
}

} // namespace isdnorva
