/* The down path of the application manager, the family fork, the driver's
   own MANUFACTURER messages and the three exported setting calls. The model
   is told in capi_down.h.

   A message reaches process_msg with its length field checked against what
   the caller handed over and at least 12 bytes long; every field beyond the
   address dword is read only after the length shows it is there. */
#include "capi_down.h"

#include "capi_up.h"
#include "families.h"
#include "offer.h"
#include "orvalog.h"
#include "redial.h"
#include "regutil.h"
#include "util.h"

#include "orva/manufacturer.h"
#include "orva/profile/channel_profile.h"

#include <cstdio>
#include <cstring>
#include <span>

namespace isdnorva {

namespace {

enum : u8 { LOG_LEVEL_REDIAL = 3, LOG_LEVEL_MLP = 3, LOG_LEVEL_CHECK = 4, LOG_NO_HOLD = 0 };
enum : u8 { LOG_LEVEL_MAX = 5 };
enum : u16 { DATA_B3_REQ_FLAGS = 0x001F };

bool is(const u8* m, u8 command, u8 subcommand) {
    return m[CAPI_OFFSET_COMMAND] == command && m[CAPI_OFFSET_SUBCOMMAND] == subcommand;
}

u16 length_of(const u8* m) {
    return capi_get_u16(m + CAPI_OFFSET_LENGTH);
}

/* The function code of a MANUFACTURER message, 0 when it has none. */
u32 function_of(const u8* m) {
    return length_of(m) >= MANU_MIN ? capi_get_u32(m + MANU_OFFSET_FUNCTION) : 0;
}

u8 instance_of(const Card* card) {
    return card != nullptr ? card->instance : static_cast<u8>(LOG_DRIVER_INSTANCE);
}

void log_text(CapiEntry* capi, const Card* card, u8 level, const char* text) {
    Log_String(capi, text, instance_of(card), level, LOG_NO_HOLD);
}

/* Stores an answer of the driver for the application: logged against the
   card when there is one, lost when the ring is full. */
void queue_for(CapiEntry* capi, Card* card, Context* context, const u8* m) {
    if (card != nullptr) {
        Log_Capi(card, m);
    }
    capi_deliver_msg(capi, context, m);
}

/* The confirmation of a request from its header and address, with `info`,
   recorded in the connection table like a confirmation from the card. */
void confirm(CapiEntry* capi, Card* card, Context* context, const u8* request, u16 info) {
    u8 m[FACILITY_CONF_SIZE] = {};
    u16 size = SIMPLE_CONF_SIZE;
    std::memcpy(m, request, CAPI_MESSAGE_MIN);
    m[CAPI_OFFSET_SUBCOMMAND] = CAPI_CONF;
    capi_put_u16(m + CONF_OFFSET_INFO, info);
    if (request[CAPI_OFFSET_COMMAND] == CAPI_FACILITY) {
        /* The selector of the request and an empty parameter struct. */
        size = FACILITY_CONF_SIZE;
        if (length_of(request) >= FACILITY_OFFSET_SELECTOR + 2) {
            std::memcpy(m + FACILITY_CONF_OFFSET_SELECTOR, request + FACILITY_OFFSET_SELECTOR, 2);
        }
    }
    capi_put_u16(m + CAPI_OFFSET_LENGTH, size);
    ChangeConnEntry(capi, context, m, 1);
    queue_for(capi, card, context, m);
}

void confirm_data_b3(CapiEntry* capi, Card* card, Context* context, const u8* request, u16 info) {
    u8 m[DATA_B3_CONF_SIZE] = {};
    std::memcpy(m, request, CAPI_MESSAGE_MIN);
    capi_put_u16(m + CAPI_OFFSET_LENGTH, DATA_B3_CONF_SIZE);
    m[CAPI_OFFSET_SUBCOMMAND] = CAPI_CONF;
    std::memcpy(m + DATA_B3_CONF_OFFSET_HANDLE, request + DATA_B3_OFFSET_HANDLE, 2);
    capi_put_u16(m + DATA_B3_CONF_OFFSET_INFO, info);
    queue_for(capi, card, context, m);
}

/* The requests whose confirmation is the 14-byte form or FACILITY_CONF.
   A MANUFACTURER_CONF has no info of its own. */
bool confirmed_with_info(const u8* m) {
    if (m[CAPI_OFFSET_SUBCOMMAND] != CAPI_REQ) {
        return false;
    }
    switch (m[CAPI_OFFSET_COMMAND]) {
    case CAPI_ALERT:
    case CAPI_CONNECT:
    case CAPI_CONNECT_B3:
    case CAPI_DATA_B3:
    case CAPI_DISCONNECT_B3:
    case CAPI_DISCONNECT:
    case CAPI_FACILITY:
    case CAPI_INFO:
    case CAPI_LISTEN:
    case CAPI_RESET_B3:
    case CAPI_SELECT_B_PROTOCOL:
        return true;
    default:
        return false;
    }
}

/* The CAPI info of a family's refusal. */
u16 info_of_refusal(NTSTATUS status) {
    if (status == STATUS_NO_MEMORY) {
        return CAPI_INFO_QUEUE_FULL;
    }
    if (status == STATUS_INVALID_PARAMETER) {
        return CAPI_INFO_ILLEGAL_CONTROLLER;
    }
    return CAPI_INFO_BUSY;
}

/* The commands an application may pass on to its card unchanged. */
bool passed_unchanged(u8 command, u8 subcommand) {
    if (subcommand == CAPI_REQ) {
        switch (command) {
        case CAPI_ALERT:
        case CAPI_CONNECT:
        case CAPI_DISCONNECT:
        case CAPI_INFO:
        case CAPI_FACILITY:
        case CAPI_CONNECT_B3:
        case CAPI_DISCONNECT_B3:
        case CAPI_RESET_B3:
            return true;
        default:
            return false;
        }
    }
    if (subcommand == CAPI_RESP) {
        switch (command) {
        case CAPI_CONNECT:
        case CAPI_CONNECT_ACTIVE:
        case CAPI_DISCONNECT:
        case CAPI_INFO:
        case CAPI_CONNECT_B3:
        case CAPI_CONNECT_B3_ACTIVE:
        case CAPI_DISCONNECT_B3:
        case CAPI_DATA_B3:
        case CAPI_RESET_B3:
        case CAPI_CONNECT_B3_T90_ACTIVE:
            return true;
        default:
            return false;
        }
    }
    return false;
}

/* Reads "PROFILE%d" of the application's line from its driver key and sends
   it back as MANU_ORVA_CHANGE_PROFILE; nothing without a stored profile head
   or with a driver key out of range. */
void check_ndis_profile(CapiEntry* capi, Context* context) {
    if (context->profile == nullptr || context->name_index >= MAX_INSTANCES) {
        return;
    }
    const u32 selector = capi_get_u32(context->profile + PROFILE_OFFSET_SELECTOR);
    char name[24];
    std::snprintf(name, sizeof name, "PROFILE%u", selector + 1);
    WCHAR wide[24];
    wcs_from_ansi(wide, 24, name);
    u8 work[PROFILE_WORK_BUFFER] = {};
    if (!NT_SUCCESS(ReadRegistry(capi->driver_keys[context->name_index], wide, REG_BINARY, work,
                                 PROFILE_REGISTRY_READ, TRUE))) {
        return;
    }
    send_change_profile(capi, context, work, PROFILE_REGISTRY_READ);
}

/* The multilink-on request: the application becomes the client of a bundle,
   or is told that none could be built. */
void request_mlp_on(CapiEntry* capi, Context* context, const u8* m) {
    const u16 length = length_of(m);
    const u8* payload = m + MANU_OFFSET_PAYLOAD;
    DevMLP* bundle = nullptr;
    SuspendContext(capi, context);
    context->mlp_msgno = capi_get_u16(m + CAPI_OFFSET_MSGNO);
    if (ChannelProfileLength(payload, length - MANU_OFFSET_PAYLOAD) != 0) {
        /* The payload lives in the caller's message: it is lent for the
           building of the bundle only. */
        context->mlp_request = const_cast<u8*>(payload);
        bundle = AllocateDevMLP(capi, context, payload, context->mlp_msgno);
        context->mlp_request = nullptr;
    }
    if (bundle != nullptr) {
        return;
    }
    log_text(capi, nullptr, LOG_LEVEL_MLP, "MLP Initialize Fail!!");
    ResumeContext(capi, context);
    u8 conf[orva::kMlpOnFailMessageSize] = {};
    std::memcpy(conf, m, MANU_MIN);
    capi_put_u16(conf + CAPI_OFFSET_LENGTH, sizeof conf);
    conf[CAPI_OFFSET_SUBCOMMAND] = CAPI_CONF;
    capi_deliver_msg(capi, context, conf);
}

/* The MANUFACTURER functions on controller 0: served without a card. */
u16 manufacturer_without_card(CapiEntry* capi, Context* context, const u8* m) {
    switch (function_of(m)) {
    case orva::MANU_ORVA_REQUEST_MLP_ON:
        request_mlp_on(capi, context, m);
        break;
    case orva::MANU_ORVA_CHK_NDIS_PROFILE:
        check_ndis_profile(capi, context);
        break;
    default: /* MANU_ORVA_REQUEST_MLP_OFF of no bundle client: no card to take it */
        break;
    }
    return CAPI_INFO_OK;
}

/* The "Controller ID" line and the first bytes of the message. */
void log_invalid_controller(CapiEntry* capi, const u8* m, u32 controller) {
    char text[48];
    std::snprintf(text, sizeof text, "Controller ID = %u, invalid packet", controller);
    log_text(capi, nullptr, LOG_LEVEL_CHECK, text);
    const u16 count = length_of(m) < HEX_DUMP_BYTES ? length_of(m) : u16{HEX_DUMP_BYTES};
    char dump[3 * HEX_DUMP_BYTES + 1];
    shextochar(m, dump, count);
    log_text(capi, nullptr, LOG_LEVEL_CHECK, dump);
}

/* Step 6 of process_msg for MANUFACTURER_REQ. PASS_ON sends the request to
   the card. */
enum Route : u8 { ROUTE_DONE = 0, ROUTE_PASS_ON = 1 };

Route manufacturer_req(CapiEntry* capi, Card* card, Context* context, const u8* m, u16* info) {
    const u16 length = length_of(m);
    if (length < MANU_MIN) {
        *info = CAPI_INFO_ILLEGAL_PARAMETER;
        return ROUTE_DONE;
    }
    const u32 function = function_of(m);
    switch (ManuFunctionSender(function)) {
    case ManuSender::DriverOrCard:
        *info = CAPI_INFO_ILLEGAL_COMMAND;
        return ROUTE_DONE;
    case ManuSender::OwnApplid:
        if (length < MANU_MIN + 2 ||
            capi_get_u16(m + MANU_OFFSET_PAYLOAD) != capi_get_u16(m + CAPI_OFFSET_APPLID)) {
            *info = CAPI_INFO_ILLEGAL_COMMAND;
            return ROUTE_DONE;
        }
        break;
    case ManuSender::Application:
    case ManuSender::Administrator: /* the device interface checks the handle */
        break;
    }
    switch (function) {
    case orva::MANU_ORVA_LOG_STRING:
        if (length <= orva::kLogStringTextOffset || m[MANU_OFFSET_PAYLOAD] > LOG_LEVEL_MAX) {
            *info = CAPI_INFO_ILLEGAL_PARAMETER;
        } else {
            Log_StringN(capi, reinterpret_cast<const char*>(m + orva::kLogStringTextOffset),
                        length - orva::kLogStringTextOffset, card->instance, m[MANU_OFFSET_PAYLOAD],
                        LOG_NO_HOLD);
        }
        return ROUTE_DONE;
    case orva::MANU_ORVA_LOG_NDIS:
        if (length < LOG_NDIS_DATA_OFFSET) {
            *info = CAPI_INFO_ILLEGAL_PARAMETER;
        } else {
            const u8* p = m + MANU_OFFSET_PAYLOAD;
            Log_NDIS(capi, card->instance, capi_get_u32(p), capi_get_u32(p + 4),
                     m + LOG_NDIS_DATA_OFFSET, capi_get_u32(p + 8), capi_get_u32(p + 12),
                     length - LOG_NDIS_DATA_OFFSET);
        }
        return ROUTE_DONE;
    case orva::MANU_ORVA_REQUEST_MLP_ON:
        request_mlp_on(capi, context, m);
        return ROUTE_DONE;
    case orva::MANU_ORVA_SUSPENDABLE:
        BOD_SetSuspendable(card, context, m);
        return ROUTE_DONE;
    case orva::MANU_ORVA_CLEAR_SUSPEND:
        BOD_ClearSuspend(card, context);
        return ROUTE_DONE;
    case orva::MANU_ORVA_CHK_NDIS_PROFILE:
        check_ndis_profile(capi, context);
        return ROUTE_DONE;
    case orva::MANU_ORVA_AP:
        SendAP(card, context, 0, capi_get_u16(m + CAPI_OFFSET_MSGNO));
        return ROUTE_PASS_ON;
    default:
        return ROUTE_PASS_ON;
    }
}

/* One entry of the sender table. */
struct ManuRule {
    u32 function;
    ManuSender sender;
};

/* Every named MANUFACTURER function and who may send it as a request into
   the down path. Applications: the WAN miniport's log text, profile check,
   AP question and multilink on and off; the analog-phone client's port
   requests (its POTS_ID naming its own ApplID, as the user registration
   and release an application may send for itself); the bundle links' suspend
   notices; the WAN trace records. The firmware update changes the adapter:
   only through a handle an administrator opened. Everything else the driver
   or an adapter sends, or names without sending. */
constexpr ManuRule MANU_RULES[] = {
    {orva::MANU_ORVA_DOWNLOAD_REQ, ManuSender::Administrator},
    {orva::MANU_ORVA_DOWNLOAD_DATA, ManuSender::Administrator},
    {orva::MANU_ORVA_DOWNLOAD_FINISH, ManuSender::Administrator},
    {orva::MANU_ORVA_DOWNLOAD_SUCCESS, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_DOWNLOAD_ABORT, ManuSender::Administrator},
    {orva::MANU_ORVA_LOG_CHANDATA, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_LOG_CHANSTS, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_LOG_STRING, ManuSender::Application},
    {orva::MANU_ORVA_LOG_CAPI, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_STATISTICS, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_CHANNEL, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_LOOP_ON, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_LOOP_OFF, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_LOG_ENABLE, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_LOG_DISABLE, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_LOG_OPTION, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_ONLINE, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_POTS_EVENT, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_ADD_USER, ManuSender::OwnApplid},
    {orva::MANU_ORVA_DEL_USER, ManuSender::OwnApplid},
    {orva::MANU_ORVA_POTS_DISC, ManuSender::Application},
    {orva::MANU_ORVA_POTS_RING_ON, ManuSender::Application},
    {orva::MANU_ORVA_POTS_RING_OFF, ManuSender::Application},
    {orva::MANU_ORVA_DIAL_TONE_ON, ManuSender::Application},
    {orva::MANU_ORVA_DIAL_TONE_OFF, ManuSender::Application},
    {orva::MANU_ORVA_BUSY_TONE_ON, ManuSender::Application},
    {orva::MANU_ORVA_BUSY_TONE_OFF, ManuSender::Application},
    {orva::MANU_ORVA_RELEASE, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_SET_INDEX, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_POTS_ID, ManuSender::OwnApplid},
    {orva::MANU_ORVA_CHANGE_PROFILE, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_REMOVE_NDIS, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_REQUEST_MLP_ON, ManuSender::Application},
    {orva::MANU_ORVA_REQUEST_MLP_OFF, ManuSender::Application},
    {orva::MANU_ORVA_LAYER2_PROT, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_OPEN_TA, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_CLOSE_TA, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_SUSPENDABLE, ManuSender::Application},
    {orva::MANU_ORVA_REQUEST_SUSPEND, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_REQUEST_RESUME, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_REQUEST_MLP_REL, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_CHK_NDIS_PROFILE, ManuSender::Application},
    {orva::MANU_ORVA_ASSIGN_CONTROLLER, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_TA_VERSION, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_AP, ManuSender::Application},
    {orva::MANU_ORVA_CHANGE_NAME, ManuSender::DriverOrCard},
    {orva::MANU_ORVA_CLEAR_SUSPEND, ManuSender::Application},
    {orva::MANU_ORVA_LOG_NDIS, ManuSender::Application},
    {orva::MANU_ORVA_BOD_CHANGE, ManuSender::DriverOrCard},
};

bool is_terminal_adapter(const Card* card) {
    return (card->info & 1) == 0;
}

void put_manufacturer_req(u8* m, u16 length, Card* card, u32 function) {
    capi_put_manufacturer(m, length, 0, CAPI_REQ, 0, card->controller, function);
}

/* Copies at most `size` - 1 characters of a zero-terminated field. */
void copy_field(char* to, const u8* from, u32 size) {
    u32 i = 0;
    for (; i + 1 < size && from[i] != 0; ++i) {
        to[i] = static_cast<char>(from[i]);
    }
    to[i] = 0;
}

} // namespace

ManuSender ManuFunctionSender(u32 function) {
    if (function < 0x80000000u) {
        return ManuSender::DriverOrCard;
    }
    for (const ManuRule& rule : MANU_RULES) {
        if (rule.function == function) {
            return rule.sender;
        }
    }
    return ManuSender::Application;
}

BOOLEAN ManuPortFunction(u32 function) {
    switch (function) {
    case orva::MANU_ORVA_POTS_ID:
    case orva::MANU_ORVA_POTS_DISC:
    case orva::MANU_ORVA_POTS_RING_ON:
    case orva::MANU_ORVA_POTS_RING_OFF:
    case orva::MANU_ORVA_DIAL_TONE_ON:
    case orva::MANU_ORVA_DIAL_TONE_OFF:
    case orva::MANU_ORVA_BUSY_TONE_ON:
    case orva::MANU_ORVA_BUSY_TONE_OFF:
        return TRUE;
    default:
        return FALSE;
    }
}

u32 ChannelProfileLength(const u8* profile, u32 available) {
    if (profile == nullptr) {
        return 0;
    }
    const u32 held = available < PROFILE_MAX ? available : u32{PROFILE_MAX};
    return orva::profile::GetProfileSize(std::span<const u8>(profile, held));
}

/* ---------------------------------------------------------- the down path */

namespace {

/* One message on its way down, and what the steps of process_msg learn
   about it on the way. */
struct DownMsg {
    CapiEntry* capi;
    Context* context;
    const u8* m;
    u16 length;
    u8 command;
    u8 subcommand;
    u32 controller;
    Card* card;
    /* What step 4 changed in the connection table, for a refusal to undo. */
    u32 row;
    ConnEntry saved_row[CAPI_PLCIS];
    u8 counted_off;
    /* A message held back for this one, sent behind it. */
    const u8* follows;
};

/* A step of process_msg lets the message go on, or is done with it. */
enum Step : u8 { STEP_NEXT = 0, STEP_DONE = 1 };

/* 1. The length limit; the requests that may carry more are exempt. */
Step check_length(DownMsg& d, u16* info) {
    if (d.length <= CAPI_MESSAGE_MAX ||
        (d.subcommand == CAPI_REQ &&
         (d.command == CAPI_FACILITY || d.command == CAPI_CONNECT_B3 || d.command == CAPI_DATA_B3 ||
          d.command == CAPI_MANUFACTURER))) {
        return STEP_NEXT;
    }
    if (d.subcommand == CAPI_REQ) {
        confirm(d.capi, nullptr, d.context, d.m, CAPI_INFO_ILLEGAL_PARAMETER);
        *info = CAPI_INFO_OK;
    } else {
        *info = CAPI_INFO_ILLEGAL_PARAMETER;
    }
    return STEP_DONE;
}

/* 2. Controller 0 addresses the driver, for three functions only. */
Step check_controller(DownMsg& d, u16* info) {
    d.controller = capi_get_u32(d.m + CAPI_OFFSET_ADDRESS) & CAPI_CONTROLLER_MASK;
    if (d.controller != 0) {
        return STEP_NEXT;
    }
    if (is(d.m, CAPI_MANUFACTURER, CAPI_REQ) &&
        orva::allowed_on_controller_zero(function_of(d.m))) {
        *info = manufacturer_without_card(d.capi, d.context, d.m);
        return STEP_DONE;
    }
    log_invalid_controller(d.capi, d.m, d.controller);
    *info = refuse_request(d.capi, d.context, d.m, CAPI_INFO_ILLEGAL_CONTROLLER);
    return STEP_DONE;
}

/* 3. The card of the controller, and whether it has started. */
Step check_card(DownMsg& d, u16* info) {
    d.card = GetCardByIndex(d.capi, static_cast<u8>(d.controller - 1));
    if (d.card == nullptr) {
        if (d.context->controller_assigned) {
            *info = null_device(d.capi, d.context, d.m);
        } else {
            *info = refuse_request(d.capi, d.context, d.m, CAPI_INFO_ILLEGAL_PARAMETER);
        }
        return STEP_DONE;
    }
    Log_Capi(d.card, d.m);
    if (!d.card->started && !(d.command == CAPI_MANUFACTURER &&
                              (d.subcommand == CAPI_REQ || d.subcommand == CAPI_RESP))) {
        *info = CAPI_INFO_BUSY;
        return STEP_DONE;
    }
    return STEP_NEXT;
}

/* The parameters behind the address dword of every message an
   application may send that carries structs: 'w' a word, 'd' a dword, 's'
   a struct, 'b' the B protocol struct and 'a' the additional info struct,
   whose own structs are checked within them as well. */
struct ParameterLayout {
    u8 command;
    u8 subcommand;
    const char* fields;
};
constexpr ParameterLayout kParameterLayouts[] = {
    {CAPI_ALERT, CAPI_REQ, "a"},
    {CAPI_CONNECT, CAPI_REQ, "wssssbsssa"},
    {CAPI_CONNECT, CAPI_RESP, "wbsssa"},
    {CAPI_CONNECT_B3, CAPI_REQ, "s"},
    {CAPI_CONNECT_B3, CAPI_RESP, "ws"},
    {CAPI_DISCONNECT_B3, CAPI_REQ, "s"},
    {CAPI_DISCONNECT, CAPI_REQ, "a"},
    {CAPI_FACILITY, CAPI_REQ, "ws"},
    {CAPI_FACILITY, CAPI_RESP, "ws"},
    {CAPI_INFO, CAPI_REQ, "sa"},
    {CAPI_LISTEN, CAPI_REQ, "dddss"},
    {CAPI_RESET_B3, CAPI_REQ, "s"},
    {CAPI_SELECT_B_PROTOCOL, CAPI_REQ, "b"},
};

/* The structs inside a B protocol struct and inside an additional info
   struct, behind their fixed words. */
constexpr const char* kBProtocolFields = "wwwssss";
constexpr const char* kAdditionalInfoFields = "ssss";

/* Walks `fields` over [at, end): false when a struct runs past `end`. A
   message may end before its last parameters (they are then empty), but a
   struct that starts must end inside it. */
bool structs_fit(const u8* at, const u8* end, const char* fields) {
    for (const char* f = fields; *f != 0 && at < end; ++f) {
        if (*f == 'w' || *f == 'd') {
            at += *f == 'w' ? 2 : 4;
            continue;
        }
        u32 length = at[0];
        u32 head = 1;
        if (length == 0xFF) {
            if (end - at < 3) {
                return false;
            }
            length = capi_get_u16(at + 1);
            head = 3;
        }
        if (static_cast<u32>(end - at) < head + length) {
            return false;
        }
        const u8* contents = at + head;
        if ((*f == 'b' && !structs_fit(contents, contents + length, kBProtocolFields)) ||
            (*f == 'a' && !structs_fit(contents, contents + length, kAdditionalInfoFields))) {
            return false;
        }
        at = contents + length;
    }
    return true;
}

/* 3a. Every struct of the message lies inside it. A struct that runs past
   the end would be read as absent, and a call set up without what the
   application asked for. */
Step check_structs(DownMsg& d, u16* info) {
    for (const ParameterLayout& layout : kParameterLayouts) {
        if (layout.command == d.command && layout.subcommand == d.subcommand) {
            if (structs_fit(d.m + CAPI_MESSAGE_MIN, d.m + d.length, layout.fields)) {
                return STEP_NEXT;
            }
            *info = refuse_request(d.capi, d.context, d.m, CAPI_INFO_ILLEGAL_PARAMETER);
            return STEP_DONE;
        }
    }
    return STEP_NEXT;
}

/* 4. The connection table. What the message changes there is kept, so that
   a message the card refuses leaves the table and the card's count of
   connections as they were. */
void track_connection(DownMsg& d) {
    d.row = d.controller - 1;
    if (d.row < CAPI_CONTROLLERS) {
        std::memcpy(d.saved_row, d.context->conn[d.row], sizeof d.saved_row);
    }
    const u8 connections_before = d.card->connections;
    ChangeConnEntry(d.capi, d.context, d.m, 1);
    d.counted_off = connections_before > d.card->connections
                        ? static_cast<u8>(connections_before - d.card->connections)
                        : 0;
}

/* 5. Checks by command. */
Step check_command(DownMsg& d, u16* info) {
    const u8* m = d.m;
    if (is(m, CAPI_DATA_B3, CAPI_REQ)) {
        if (d.length < DATA_B3_SIZE_32) {
            log_text(d.capi, d.card, LOG_LEVEL_CHECK, "DATA_B3_REQ with wrong msg length");
            *info = CAPI_INFO_ILLEGAL_PARAMETER;
            return STEP_DONE;
        }
        u16 refusal = CAPI_INFO_OK;
        /* Both forms are accepted: 22 bytes, and 30 with Data64. */
        if (d.length != DATA_B3_SIZE_32 && d.length != DATA_B3_SIZE_64) {
            log_text(d.capi, d.card, LOG_LEVEL_CHECK, "DATA_B3_REQ with wrong msg length");
            refusal = CAPI_INFO_ILLEGAL_PARAMETER;
        }
        /* CAPI 2.0 gives a request the qualifier, more-data, delivery
           confirmation, expedited and UI-frame flags; the other bits are
           reserved (the framing-error bit belongs to indications). */
        if ((capi_get_u16(m + DATA_B3_OFFSET_FLAGS) & ~DATA_B3_REQ_FLAGS) != 0) {
            refusal = CAPI_INFO_FLAGS_NOT_SUPPORTED;
        }
        const u16 data_length = capi_get_u16(m + DATA_B3_OFFSET_LENGTH);
        if (data_length == 0 || data_length > d.context->block_length) {
            log_text(d.capi, d.card, LOG_LEVEL_CHECK, "DATA_B3_REQ with wrong data length");
            refusal = CAPI_INFO_DATA_LENGTH_NOT_SUPPORTED;
        }
        if (refusal != CAPI_INFO_OK) {
            confirm_data_b3(d.capi, d.card, d.context, m, refusal);
            *info = CAPI_INFO_OK;
            return STEP_DONE;
        }
    } else if (is(m, CAPI_CONNECT, CAPI_RESP) || is(m, CAPI_DISCONNECT, CAPI_REQ) ||
               is(m, CAPI_DISCONNECT, CAPI_RESP)) {
        /* A WAN client's answer ends its offered call even when the
           arbitration keeps that answer from the card; else its line would
           never be offered a call again. */
        if (is(m, CAPI_DISCONNECT, CAPI_RESP) && d.context->ndis_client) {
            d.context->profile_offered = 0;
        }
        if (OfferArbitrate(d.capi, d.card, d.context, m) == OFFER_HANDLED) {
            *info = CAPI_INFO_OK;
            return STEP_DONE;
        }
        if (is(m, CAPI_DISCONNECT, CAPI_RESP)) {
            d.follows = SuspendOnDisconnect(d.card, d.context->applid);
        }
        if (is(m, CAPI_CONNECT, CAPI_RESP) && d.length >= CONNECT_RESP_OFFSET_REJECT + 2 &&
            capi_get_u16(m + CONNECT_RESP_OFFSET_REJECT) == 0 &&
            BOD_HoldForVoice(d.card, d.context, m)) {
            *info = CAPI_INFO_OK;
            return STEP_DONE;
        }
    } else if (is(m, CAPI_CONNECT, CAPI_REQ)) {
        if (!AddRedialEntry(d.card, m)) {
            confirm(d.capi, d.card, d.context, m, CAPI_INFO_REDIAL_LIMIT);
            log_text(d.capi, d.card, LOG_LEVEL_REDIAL,
                     "The destination is busy. Redial later, please");
            *info = CAPI_INFO_OK;
            return STEP_DONE;
        }
    }
    return STEP_NEXT;
}

/* 6. Routing by command: what the driver serves itself, and what no
   application may send. */
Step route_command(DownMsg& d, u16* info) {
    const u8* m = d.m;
    *info = CAPI_INFO_OK;
    if (is(m, CAPI_LISTEN, CAPI_REQ)) {
        const u16 msgno = capi_get_u16(m + CAPI_OFFSET_MSGNO);
        if (d.length < LISTEN_REQ_MIN || d.controller > CAPI_CONTROLLERS) {
            async_listen_conf(d.card, d.context, msgno, CAPI_INFO_ILLEGAL_PARAMETER);
            return STEP_DONE;
        }
        d.context->info_mask[d.controller - 1] = capi_get_u32(m + LISTEN_REQ_OFFSET_INFO_MASK);
        d.context->cip_mask[d.controller - 1] = capi_get_u32(m + LISTEN_REQ_OFFSET_CIP_MASK);
        RefTA(d.card);
        async_listen_conf(d.card, d.context, msgno, CAPI_INFO_OK);
        return STEP_DONE;
    }
    if (is(m, CAPI_CONNECT, CAPI_REQ) && BOD_HoldForVoice(d.card, d.context, m)) {
        return STEP_DONE;
    }
    if (is(m, CAPI_MANUFACTURER, CAPI_REQ)) {
        return manufacturer_req(d.capi, d.card, d.context, m, info) == ROUTE_DONE ? STEP_DONE
                                                                                  : STEP_NEXT;
    }
    if (is(m, CAPI_MANUFACTURER, CAPI_RESP)) {
        const u32 function = function_of(m);
        if (d.length < MANU_MIN) {
            *info = CAPI_INFO_ILLEGAL_PARAMETER;
            return STEP_DONE;
        }
        if (function == orva::MANU_ORVA_REQUEST_SUSPEND) {
            return STEP_DONE;
        }
        if (function < 0x80000000u) {
            *info = CAPI_INFO_ILLEGAL_COMMAND;
            return STEP_DONE;
        }
        return STEP_NEXT;
    }
    if (!is(m, CAPI_DATA_B3, CAPI_REQ) && !passed_unchanged(d.command, d.subcommand)) {
        *info = CAPI_INFO_ILLEGAL_COMMAND;
        return STEP_DONE;
    }
    return STEP_NEXT;
}

/* The message held back for a link's disconnection goes to the card behind
   the DISCONNECT_RESP that freed it. */
void send_follower(DownMsg& d) {
    Card* card = d.card;
    const u8* follows = d.follows;
    Log_Capi(card, follows);
    const NTSTATUS held_status = ISDNORVA_PutMsg(card, follows);
    /* The voice call was told its CONNECT_REQ was taken when it was held: a
       refusal now is confirmed to it, and the link it displaced resumes as
       after any failed voice call. */
    if (!NT_SUCCESS(held_status) && is(follows, CAPI_CONNECT, CAPI_REQ)) {
        u8 conf[SIMPLE_CONF_SIZE] = {};
        std::memcpy(conf, follows, CAPI_MESSAGE_MIN);
        capi_put_u16(conf + CAPI_OFFSET_LENGTH, SIMPLE_CONF_SIZE);
        conf[CAPI_OFFSET_SUBCOMMAND] = CAPI_CONF;
        capi_put_u16(conf + CONF_OFFSET_INFO, info_of_refusal(held_status));
        const ContextReference caller(d.capi, capi_get_u16(follows + CAPI_OFFSET_APPLID));
        if (caller.context != nullptr) {
            confirm(d.capi, card, caller.context, follows, info_of_refusal(held_status));
        }
        SuspendOnConnectConf(card, conf);
    }
}

/* 7. Passing on. A message the card refuses changed nothing, and the
   application learns it. */
u16 pass_on(DownMsg& d) {
    Card* card = d.card;
    const u8* m = d.m;
    ModRedialEntry(card, m);
    const NTSTATUS status = ISDNORVA_PutMsg(card, m);
    if (d.follows != nullptr) {
        send_follower(d);
    }
    if (NT_SUCCESS(status)) {
        return CAPI_INFO_OK;
    }
    if (d.row < CAPI_CONTROLLERS) {
        std::memcpy(d.context->conn[d.row], d.saved_row, sizeof d.saved_row);
    }
    card->connections = static_cast<u8>(card->connections + d.counted_off);
    if (is(m, CAPI_DATA_B3, CAPI_REQ)) {
        if (status == STATUS_NO_MEMORY) {
            return CAPI_INFO_QUEUE_FULL;
        }
        confirm_data_b3(d.capi, card, d.context, m, info_of_refusal(status));
        return CAPI_INFO_OK;
    }
    if (d.subcommand == CAPI_REQ && d.command != CAPI_MANUFACTURER) {
        confirm(d.capi, card, d.context, m, info_of_refusal(status));
        return CAPI_INFO_OK;
    }
    return info_of_refusal(status);
}

} // namespace

u16 refuse_request(CapiEntry* capi, Context* context, const u8* m, u16 info) {
    if (info == CAPI_INFO_OK || !confirmed_with_info(m)) {
        return info;
    }
    if (m[CAPI_OFFSET_COMMAND] == CAPI_DATA_B3) {
        if (length_of(m) < DATA_B3_OFFSET_FLAGS) {
            return info;
        }
        confirm_data_b3(capi, nullptr, context, m, info);
    } else {
        confirm(capi, nullptr, context, m, info);
    }
    return CAPI_INFO_OK;
}

u16 process_msg(CapiEntry* capi, Context* context, const u8* m) {
    DownMsg d = {};
    d.capi = capi;
    d.context = context;
    d.m = m;
    d.length = length_of(m);
    d.command = m[CAPI_OFFSET_COMMAND];
    d.subcommand = m[CAPI_OFFSET_SUBCOMMAND];
    u16 info = CAPI_INFO_OK;
    if (check_length(d, &info) == STEP_DONE || check_controller(d, &info) == STEP_DONE ||
        check_card(d, &info) == STEP_DONE || check_structs(d, &info) == STEP_DONE) {
        return info;
    }
    track_connection(d);
    if (check_command(d, &info) == STEP_DONE || route_command(d, &info) == STEP_DONE) {
        return info;
    }
    return pass_on(d);
}

NTSTATUS ISDNORVA_PutMsg(Card* card, const u8* message) {
    if (card == nullptr || card->family == nullptr || message == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (card->info & 1) {
        return ORVA100_PutMsg(static_cast<ORVA100_Context*>(card->family), message);
    }
    return ORVATA_PutMsg(static_cast<ORVATA_Context*>(card->family), message);
}

/* ---------------------------------------------------------- the driver's requests */

void F_AddUser(Card* card, u16 applid, u16 max_connections, u16 max_blocks, u16 block_length) {
    if (card == nullptr) {
        return;
    }
    u8 m[orva::kAddUserMessageSize] = {};
    put_manufacturer_req(m, sizeof m, card, orva::MANU_ORVA_ADD_USER);
    capi_put_u16(m + MANU_OFFSET_PAYLOAD, applid);
    capi_put_u16(m + MANU_OFFSET_PAYLOAD + 2, max_connections);
    capi_put_u16(m + MANU_OFFSET_PAYLOAD + 4, max_blocks);
    capi_put_u16(m + MANU_OFFSET_PAYLOAD + 6, block_length);
    ISDNORVA_PutMsg(card, m);
}

void F_Manufacturer(Card* card, u32 function, u32 value) {
    if (card == nullptr) {
        return;
    }
    /* The size says how wide the value is: none, a u8, a u16 or a u32. */
    u16 size = orva::kManuPlainSize;
    switch (function) {
    case orva::MANU_ORVA_LOG_OPTION:
        size = orva::kManuByteValueSize;
        break;
    case orva::MANU_ORVA_POTS_ID:
        size = orva::kManuWordValueSize;
        break;
    case orva::MANU_ORVA_DEL_USER:
    case orva::MANU_ORVA_SET_INDEX:
        size = orva::kManuDwordValueSize;
        break;
    case orva::MANU_ORVA_CHANGE_PROFILE:
        /* The settings block travels in the request itself (F_ChangeProfile);
           a bare number names no block. */
        return;
    default:
        break;
    }
    u8 m[orva::kManuDwordValueSize] = {};
    put_manufacturer_req(m, size, card, function);
    switch (size) {
    case orva::kManuByteValueSize:
        m[MANU_OFFSET_PAYLOAD] = static_cast<u8>(value);
        break;
    case orva::kManuWordValueSize:
        capi_put_u16(m + MANU_OFFSET_PAYLOAD, static_cast<u16>(value));
        break;
    case orva::kManuDwordValueSize:
        capi_put_u32(m + MANU_OFFSET_PAYLOAD, value);
        break;
    default:
        break;
    }
    ISDNORVA_PutMsg(card, m);
}

void F_ChangeProfile(Card* card, const u8* block) {
    if (card == nullptr || block == nullptr) {
        return;
    }
    u8 m[CHANGE_PROFILE_REQ_SIZE] = {};
    put_manufacturer_req(m, sizeof m, card, orva::MANU_ORVA_CHANGE_PROFILE);
    std::memcpy(m + MANU_OFFSET_PAYLOAD, block, LINE_CONFIG_SIZE);
    ISDNORVA_PutMsg(card, m);
}

void RefTA(Card* card) {
    if (card == nullptr || !is_terminal_adapter(card) || card->capi == nullptr ||
        card->controller < 1 || card->controller > CAPI_CONTROLLERS) {
        return;
    }
    const u32 c = card->controller - 1u;
    u32 users = 0;
    for (const ContextSlot& slot : card->capi->slots) {
        const Context* context = slot.context;
        if (context == nullptr) {
            continue;
        }
        users += context->cip_mask[c] != 0 ? 1 : 0;
        for (const ConnEntry& entry : context->conn[c]) {
            users += entry.state != CONN_FREE ? 1 : 0;
        }
    }
    const u8 before = card->ta_users;
    card->ta_users = static_cast<u8>(users > 0xFF ? 0xFF : users);
    if (before == 0 && card->ta_users != 0) {
        F_Manufacturer(card, orva::MANU_ORVA_OPEN_TA, 0);
    } else if (before != 0 && card->ta_users == 0) {
        F_Manufacturer(card, orva::MANU_ORVA_CLOSE_TA, 0);
        RtlZeroMemory(&card->statistics, sizeof card->statistics);
    }
}

/* ---------------------------------------------------------- the driver's answers */

void async_listen_conf(Card* card, Context* context, u16 msgno, u16 info) {
    if (card == nullptr || context == nullptr) {
        return;
    }
    u8 m[LISTEN_CONF_SIZE] = {};
    capi_put_header(m, sizeof m, context->applid, CAPI_LISTEN, CAPI_CONF, msgno, card->controller);
    capi_put_u16(m + CONF_OFFSET_INFO, info);
    queue_for(context->capi, card, context, m);
}

void send_change_profile(CapiEntry* capi, Context* context, const u8* profile, u32 length) {
    const u32 size = ChannelProfileLength(profile, length);
    if (context == nullptr || size == 0) {
        return;
    }
    const u32 total = MANU_OFFSET_PAYLOAD + size;
    auto* m = static_cast<u8*>(ExAllocatePoolWithTag(NonPagedPool, total, CONTEXT_TAG));
    if (m == nullptr) {
        return;
    }
    capi_put_manufacturer(m, static_cast<u16>(total), context->applid, CAPI_IND, 1,
                          context->controller, orva::MANU_ORVA_CHANGE_PROFILE);
    std::memcpy(m + MANU_OFFSET_PAYLOAD, profile, size);
    capi_deliver_msg(capi, context, m);
    ExFreePoolWithTag(m, CONTEXT_TAG);
}

void send_assigned_controller(Card* card, Context* context) {
    if (context == nullptr) {
        return;
    }
    u8 m[orva::kAssignControllerMessageSize] = {};
    capi_put_manufacturer(m, sizeof m, context->applid, CAPI_IND, 1, 0,
                          orva::MANU_ORVA_ASSIGN_CONTROLLER);
    capi_put_u32(m + MANU_OFFSET_PAYLOAD, context->controller);
    queue_for(context->capi, card, context, m);
}

void SendAP(Card* card, Context* context, u8 as_indication, u16 msgno) {
    if (card == nullptr || context == nullptr) {
        return;
    }
    u8 m[orva::kApMessageSize] = {};
    capi_put_manufacturer(m, sizeof m, context->applid, as_indication ? CAPI_IND : CAPI_CONF,
                          as_indication ? 1 : msgno, context->controller, orva::MANU_ORVA_AP);
    m[MANU_OFFSET_PAYLOAD] = card->ap_state;
    queue_for(context->capi, card, context, m);
}

void SendChangeName(Context* context) {
    if (context == nullptr) {
        return;
    }
    /* The name and its zero, however long the field it came from. */
    char name[CARD_NAME_SIZE];
    copy_field(name, reinterpret_cast<const u8*>(context->name), CARD_NAME_SIZE);
    const u32 name_size = static_cast<u32>(std::strlen(name)) + 1;
    u8 m[u32{MANU_OFFSET_PAYLOAD} + CARD_NAME_SIZE] = {};
    capi_put_manufacturer(m, static_cast<u16>(MANU_OFFSET_PAYLOAD + name_size), context->applid,
                          CAPI_IND, 1, context->controller, orva::MANU_ORVA_CHANGE_NAME);
    std::memcpy(m + MANU_OFFSET_PAYLOAD, name, name_size);
    capi_deliver_msg(context->capi, context, m);
}

/* ---------------------------------------------------------- exports */

u32 ISDNORVA_Ndis(CapiEntry* capi, const char* line_name, const u8* profile) {
    return ISDNORVA_Ndis(capi, line_name, profile, PROFILE_MAX);
}

u32 ISDNORVA_Ndis(CapiEntry* capi, const char* line_name, const u8* profile, u32 length) {
    const u32 size = ChannelProfileLength(profile, length);
    if (capi == nullptr || line_name == nullptr || size == 0) {
        return 1;
    }
    const u32 selector = capi_get_u32(profile + PROFILE_OFFSET_SELECTOR);
    for (i32 i = MAX_SLOTS - 1; i >= 0; --i) {
        /* A release on another processor unlinks the context meanwhile,
           but it stays until this use of it is through. */
        const ContextReference held(ReferSlot(capi, static_cast<u32>(i)));
        Context* context = held.context;
        if (context == nullptr || context->profile == nullptr ||
            std::strncmp(context->name, line_name, CARD_NAME_SIZE) != 0 ||
            capi_get_u32(context->profile + PROFILE_OFFSET_SELECTOR) != selector) {
            continue;
        }
        std::memcpy(context->profile, profile, NDIS_PROFILE_HEAD);
        send_change_profile(capi, context, profile, size);
        return 0;
    }
    return 1;
}

u32 ISDNORVA_ISDN(CapiEntry* capi, u32 line, const u8* block) {
    if (capi == nullptr || block == nullptr || line < 1 || line > CAPI_CONTROLLERS) {
        return 0;
    }
    Card* card = GetCardByIndex(capi, static_cast<u8>(line - 1));
    if (card == nullptr) {
        return 0;
    }
    const u32 ports = (card->info >> 8) & 3;
    if ((card->info & 1) && ports != 0) {
        static constexpr u16 msn[2] = {LINE_OFFSET_MSN1, LINE_OFFSET_MSN2};
        static constexpr u16 sad[2] = {LINE_OFFSET_SAD1, LINE_OFFSET_SAD2};
        static constexpr u16 msn_check[2] = {LINE_OFFSET_MSN_CHECK1, LINE_OFFSET_MSN_CHECK2};
        static constexpr u16 sad_check[2] = {LINE_OFFSET_SAD_CHECK1, LINE_OFFSET_SAD_CHECK2};
        for (u32 port = 0; port < ports && port < 2; ++port) {
            if (card->pots[port] == nullptr) {
                continue;
            }
            char number[LINE_NUMBER_FIELD];
            char subaddress[LINE_NUMBER_FIELD];
            copy_field(number, block + msn[port], LINE_NUMBER_FIELD);
            copy_field(subaddress, block + sad[port], LINE_NUMBER_FIELD);
            POTS_SetLineConfig(card->pots[port], capi_get_u32(block + LINE_OFFSET_STANDBY),
                               capi_get_u16(block + LINE_OFFSET_CALLTYPE), block[msn_check[port]],
                               block[sad_check[port]], number, subaddress);
        }
    }
    F_ChangeProfile(card, block);
    return 0;
}

u32 ISDNORVA_Change_Name(CapiEntry* capi, const char* old_name, const char* new_name) {
    if (capi == nullptr || old_name == nullptr || new_name == nullptr || old_name[0] == 0 ||
        new_name[0] == 0) {
        return 0;
    }
    /* A name that does not fit the tables whole would be cut to another. */
    if (strnlen(old_name, CARD_NAME_SIZE) >= CARD_NAME_SIZE ||
        strnlen(new_name, CARD_NAME_SIZE) >= CARD_NAME_SIZE) {
        return 0;
    }
    char old_copy[CARD_NAME_SIZE];
    char fresh[CARD_NAME_SIZE] = {};
    copy_field(old_copy, reinterpret_cast<const u8*>(old_name), CARD_NAME_SIZE);
    copy_field(fresh, reinterpret_cast<const u8*>(new_name), CARD_NAME_SIZE);
    const u8 instance = GetNameInstance(capi, old_copy);
    if (instance >= MAX_INSTANCES) {
        return 0;
    }
    for (i32 i = MAX_SLOTS - 1; i >= 0; --i) {
        const ContextReference held(ReferSlot(capi, static_cast<u32>(i)));
        Context* context = held.context;
        if (context == nullptr || !context->named ||
            std::strncmp(context->name, old_copy, CARD_NAME_SIZE) != 0) {
            continue;
        }
        std::memcpy(context->name, fresh, CARD_NAME_SIZE);
        if (context->profile != nullptr) {
            std::memcpy(context->profile + PROFILE_OFFSET_NAME, fresh, CARD_NAME_SIZE);
        }
        /* The indication tells the application the name it goes by now:
           the WAN miniport registers its lines under it from then on. */
        SendChangeName(context);
    }
    std::memcpy(capi->card_names[instance], fresh, CARD_NAME_SIZE);
    if (Card* card = capi->cards[instance]) {
        std::memcpy(card->name, fresh, CARD_NAME_SIZE);
    }
    if (capi->callback != nullptr) {
        /* The callback's value is 32 bits wide and cannot carry the new
           name; the outside party reads it from the card names. */
        capi->callback(old_copy, 1, 0);
    }
    ChangeName(capi, instance, old_copy, fresh);
    NotifyLog(capi);
    return 0;
}

} // namespace isdnorva
