/* The calls of the bundles' links on the multilink thread.

   Every message the adapters send to a link application is taken here. A
   notification names a link, but a wake serves every bundle: the bundle's
   queued work first (cycle, delivery), then each link's ring until it is
   empty, so that a notification the pool could not carry delays nothing.
   Each bundle is served under its lock. The master's messages go up to the
   client, which sees them under its own ApplID, and the master's state
   follows them; a master message for which the client's ring has no room
   stays in the link's ring until the client has read. The slaves' calls
   are the manager's own: dialled, answered, followed and cleared here.

   The link operations build their message in a buffer of their own and
   put it on the link's application; a put that is refused leaves the link
   in the state it had. */
#include "mlp.h"

#include "bod.h"
#include "capi20.h"
#include "capi_path.h"
#include "mlp_apps.h"
#include "orvalog.h"
#include "threads.h"
#include "util.h"

#include <cstdio>
#include <cstring>

namespace isdnorva {

namespace {

enum : u8 {
    LOG_LEVEL_SLAVE = 3,
    LOG_LEVEL_MASTER_B3 = 4,
    LOG_DRIVER_WIDE = 15,
    REJECT_IGNORE = 1,
    REJECT_NORMAL = 2,
    REJECT_INCOMPATIBLE = 7,
    PROTOCOL_X75 = 1,
    PROTOCOL_V120 = 2,
    PROTOCOL_AUTOMATIC = 3,
    B_PROTOCOL_AUTOMATIC_SEEN = 255,
    SUBADDRESS_AFI = 0x50,
    NUMBER_PLAN = 0x80,
};

enum : u16 {
    CIP_UNRESTRICTED = 2,
    CIP_UNRESTRICTED_TONES = 8,
    LISTEN_CIP_MASK = 0x104, /* CIP 2 and 8 */
    LISTEN_REQ_SIZE = 26,
    ALERT_REQ_SIZE = 13,
    CONNECT_B3_REQ_SIZE = 13,
    MANU_BACP_SIZE = 18,
    MANU_CLEAR_SUSPEND_SIZE = 16,
    LINK_OFFSET_NUMBER_CHECK = 20,
    LINK_OFFSET_SUBADDRESS_CHECK = 21,
    LINK_OFFSET_OWN_NUMBER = 22,
    LINK_OFFSET_OWN_SUBADDRESS = 55,
    /* The longest message a link builds is a CONNECT_REQ with four numbers
       of 32 characters and the V.120 B protocol: 181 bytes. */
    BUILD_SIZE = CAPI_MESSAGE_MAX,
};

u8 is(const u8* m, u8 command, u8 subcommand) {
    return m[CAPI_OFFSET_COMMAND] == command && m[CAPI_OFFSET_SUBCOMMAND] == subcommand;
}

u32 function_of(const u8* m) {
    return capi_get_u16(m) >= MANU_MIN ? capi_get_u32(m + MANU_OFFSET_FUNCTION) : 0;
}

u16 info_of(const u8* m) {
    return capi_get_u16(m) >= CONF_OFFSET_INFO + 2 ? capi_get_u16(m + CONF_OFFSET_INFO) : 0;
}

u32 address_of(const u8* m) {
    return capi_get_u32(m + CAPI_OFFSET_ADDRESS);
}

u32 plci_of(u32 address) {
    return address & 0xFFFF;
}

void lower_busy(DevMLP* bundle) {
    if (bundle->busy != 0) {
        --bundle->busy;
    }
}

/* Puts a message the manager built on the link's application. */
BOOLEAN put(MP* link, u8* m) {
    return ISDNORVA_capi_put_message(link->bundle->capi, link->applid, m, capi_get_u16(m)) ==
           CAPI_INFO_OK;
}

/* A message of `length` bytes of the link's, with the next message
   number; its parameters start out empty. */
void header(MP* link, u8* m, u16 length, u8 command, u8 subcommand, u32 address) {
    capi_put_header(m, length, link->applid, command, subcommand, GetMsgCount(link), address);
}

/* Appends a structure: its length byte and the bytes. */
u16 put_struct(u8* m, u16 at, const u8* bytes, u8 count) {
    m[at] = count;
    if (count != 0) {
        std::memcpy(m + at + 1, bytes, count);
    }
    return static_cast<u16>(at + 1 + count);
}

/* A number or subaddress structure: the lead bytes, then the digits. */
u16 put_number(u8* m, u16 at, const u8* lead, u8 lead_count, const char* digits) {
    const u8 count = static_cast<u8>(strnlen(digits, MLP_NUMBER_SIZE - 1));
    if (count == 0) {
        m[at] = 0;
        return static_cast<u16>(at + 1);
    }
    m[at] = static_cast<u8>(lead_count + count);
    std::memcpy(m + at + 1, lead, lead_count);
    std::memcpy(m + at + 1 + lead_count, digits, count);
    return static_cast<u16>(at + 1 + lead_count + count);
}

/* The B protocol structure of the links' calls: B1 always 0, the B2 of the
   protocol, B3 0, and the configurations. */
u16 put_b_protocol(u8* m, u16 at, u8 protocol) {
    static const u8 v120_b1[] = {0x00, 0xFA, 8, 0, 0, 0, 0, 0}; /* 64000 bit/s, 8, none, 1 */
    static const u8 v120_b2[] = {0, 1, 128, 7, 0};              /* window 7 */
    static const u8 x75_b2[] = {3, 1, 8, 2, 0};
    u16 b2 = 1;
    const u8* b1_config = nullptr;
    const u8* b2_config = nullptr;
    u8 b1_count = 0;
    u8 b2_count = 0;
    switch (protocol) {
    case PROTOCOL_X75:
        b2 = 0;
        b2_config = x75_b2;
        b2_count = sizeof x75_b2;
        break;
    case PROTOCOL_V120:
        b2 = 9;
        b1_config = v120_b1;
        b1_count = sizeof v120_b1;
        b2_config = v120_b2;
        b2_count = sizeof v120_b2;
        break;
    case B_PROTOCOL_AUTOMATIC_SEEN:
        b2 = 0xFFFF;
        break;
    default:
        break;
    }
    const u16 start = at++;
    capi_put_u16(m + at, 0); /* B1 */
    capi_put_u16(m + at + 2, b2);
    capi_put_u16(m + at + 4, 0); /* B3 */
    at = static_cast<u16>(at + 6);
    at = put_struct(m, at, b1_config, b1_count);
    at = put_struct(m, at, b2_config, b2_count);
    at = put_struct(m, at, nullptr, 0); /* B3 configuration */
    /* The global configuration CAPI 2.0 places last: empty, the defaults. */
    at = put_struct(m, at, nullptr, 0);
    m[start] = static_cast<u8>(at - start - 1);
    return at;
}

/* The B protocol the answer side uses: the automatic form only when the
   profile asks for it and the client's adapter has it on. */
u8 answer_protocol(const DevMLP* bundle) {
    Card* card =
        bundle->master->controller != 0 ? GetCardByIndex(bundle->master->controller - 1u) : nullptr;
    if (bundle->answer_protocol == PROTOCOL_AUTOMATIC && card != nullptr && card->ap_state) {
        return B_PROTOCOL_AUTOMATIC_SEEN;
    }
    if (bundle->b_protocol_seen != B_PROTOCOL_AUTOMATIC_SEEN) {
        return bundle->b_protocol_seen;
    }
    return bundle->answer_protocol == PROTOCOL_AUTOMATIC ? 0 : bundle->answer_protocol;
}

/* A response to an indication, of the header and the address. */
void respond(MP* link, const u8* indication, u16 length) {
    u8 m[BUILD_SIZE];
    capi_put_header(m, length, link->applid, indication[CAPI_OFFSET_COMMAND], CAPI_RESP,
                    capi_get_u16(indication + CAPI_OFFSET_MSGNO), address_of(indication));
    put(link, m);
}

void slave_status(MP* link, u8 status) {
    orva::MlpStatus& table = link->bundle->status;
    for (u32 i = 1; i < orva::kMlpLinkEntries; ++i) {
        if (table.links[i].applid == link->applid) {
            table.links[i].status = status;
        }
    }
}

/* A slave's B3 connection comes up or ends: the connected links, the
   totals and the nominal bandwidth follow, and both decisions are
   disarmed. Counted once each way, also for a link whose clearing the
   bundle asked for or whose call ends without its B3 connection's end. */
void b3_counts(MP* link, u8 up) {
    DevMLP* bundle = link->bundle;
    if (link->b3_up == up) {
        return;
    }
    link->b3_up = up;
    const u32 bandwidth = MLP_LinkBandwidth(bundle);
    if (MLP_DialAutomatic(bundle)) {
        if (up && bundle->idle_dial_links != 0) {
            --bundle->idle_dial_links;
        } else if (!up) {
            ++bundle->idle_dial_links;
        }
        MLP_Thresholds(bundle);
        bundle->add_armed = bundle->drop_armed = 0;
    }
    u32& nominal = bundle->status.nominal_bandwidth;
    nominal = up ? nominal + bandwidth : nominal > bandwidth ? nominal - bandwidth : 0;
}

/* After a failed or ended slave call on the dial side. */
void dial_failed(MP* link) {
    DevMLP* bundle = link->bundle;
    if (!MLP_DialAutomatic(bundle)) {
        return;
    }
    MLP_Bacp(link, 0);
    MLP_AutoDialFailed(link);
}

/* A lent link that is idle again: the adapter may give the channel back. */
void settle_lent(MP* link) {
    if (link->lent && link->state == MP_IDLE && link->bundle->master->state == MP_IDLE) {
        link->lent = 0;
        if (link->bundle->lent_links != 0) {
            --link->bundle->lent_links;
        }
        MLP_ClearSuspend(link);
    }
}

} // namespace

void MLP_AutoDialFailed(MP* link) {
    DevMLP* bundle = link->bundle;
    if (bundle->add_backoff != 0) {
        bundle->add_backoff = AUTO_DIAL_BACKOFF;
    }
    if (link->dial_retries >= AUTO_DIAL_RETRIES) {
        CheckSlaveRetry(link);
    }
}

void MLP_DropLink(MP* link) {
    DelSendLink(link->bundle, link);
    link->drop_requested = 1;
    if (link->unconfirmed != 0) {
        link->drop_after_conf = 1;
    } else {
        link->bundle->drop_settle = 1;
        terminate_ppp(link);
    }
}

namespace {

void lend(MP* link) {
    DevMLP* bundle = link->bundle;
    if (!link->lent) {
        link->lent = 1;
        ++bundle->lent_links;
    }
    if (link->state == MP_PPP) {
        MLP_DropLink(link);
        return;
    }
    /* The B channel must go, whatever the link's state. */
    link->drop_requested = 1;
    MLP_Disconnect(link, 1);
}

void give_back(MP* link) {
    if (link->lent) {
        link->lent = 0;
        if (link->bundle->lent_links != 0) {
            --link->bundle->lent_links;
        }
    }
}

void controller_assigned(MP* link, const u8* m) {
    if (capi_get_u16(m) < MANU_OFFSET_PAYLOAD + 4) {
        return;
    }
    const u32 controller = capi_get_u32(m + MANU_OFFSET_PAYLOAD);
    link->controller = static_cast<u8>(controller & CAPI_CONTROLLER_MASK);
    if (link->state == MP_IDLE) {
        link->address = link->controller;
    }
    DevMLP* bundle = link->bundle;
    MP* master = bundle->master;
    if (master->controller != 0 && master->dial) {
        u8 dial = 0;
        for (MP* slave = master->next; slave != nullptr; slave = slave->next) {
            dial = static_cast<u8>(dial + (slave->dial && slave->controller != 0 ? 1 : 0));
        }
        bundle->links = static_cast<u8>(1 + dial);
        bundle->idle_dial_links = dial;
    }
}

/* The structures of a CONNECT_IND behind the CIP, each checked against
   the message's length. */
struct ConnectInd {
    const u8* called;
    const u8* calling;
    const u8* called_subaddress;
    const u8* calling_subaddress;
    const u8* bc;
    const u8* llc;
    const u8* hlc;
};

BOOLEAN walk_connect_ind(const u8* m, u16 length, ConnectInd* out) {
    const u8** fields[] = {
        &out->called, &out->calling, &out->called_subaddress, &out->calling_subaddress, &out->bc,
        &out->llc,    &out->hlc};
    u32 at = CONNECT_IND_OFFSET_CALLED;
    for (const u8** field : fields) {
        if (at >= length || at + 1u + m[at] > length) {
            return FALSE;
        }
        *field = m + at;
        at += 1u + m[at];
    }
    return TRUE;
}

/* Whether the digits of a called number or subaddress structure (after its
   type byte, and a subaddress's AFI) begin the own string. */
BOOLEAN called_matches(const u8* element, u8 subaddress, const char* own) {
    u32 from = 1;
    if (subaddress && element[0] >= 2 && element[2] == SUBADDRESS_AFI) {
        from = 2;
    }
    const u32 count = element[0] > from ? element[0] - from : 0;
    if (count > MLP_NUMBER_SIZE - 1 || strnlen(own, MLP_NUMBER_SIZE) < count) {
        return FALSE;
    }
    return std::memcmp(element + 1 + from, own, count) == 0;
}

/* A call offered to a slave. A rejection answers the indication by its own
   PLCI and message number: the link and its call, if any, stay as they are. */
void slave_call(MP* link, const u8* m) {
    DevMLP* bundle = link->bundle;
    const u16 length = capi_get_u16(m);
    const u16 cip =
        length >= CONNECT_IND_OFFSET_CIP + 2 ? capi_get_u16(m + CONNECT_IND_OFFSET_CIP) : u16{0};
    u16 reject = 0;
    ConnectInd ind{};
    if (link->state != MP_IDLE) {
        reject = REJECT_IGNORE;
    } else if (cip != CIP_UNRESTRICTED && cip != CIP_UNRESTRICTED_TONES) {
        reject = REJECT_INCOMPATIBLE;
    } else if (!walk_connect_ind(m, length, &ind) || ind.hlc[0] != 0) {
        reject = REJECT_INCOMPATIBLE;
    } else if (!bundle->client->ndis_client) {
        const char* own_number =
            reinterpret_cast<const char*>(link->profile + LINK_OFFSET_OWN_NUMBER);
        const char* own_subaddress =
            reinterpret_cast<const char*>(link->profile + LINK_OFFSET_OWN_SUBADDRESS);
        if (own_number[0] != '\0' && link->profile[LINK_OFFSET_NUMBER_CHECK] &&
            ind.called[0] != 0 && !called_matches(ind.called, 0, own_number)) {
            reject = REJECT_NORMAL;
        } else if (own_subaddress[0] != '\0' && link->profile[LINK_OFFSET_SUBADDRESS_CHECK] &&
                   ind.called_subaddress[0] != 0 &&
                   !called_matches(ind.called_subaddress, 1, own_subaddress)) {
            reject = REJECT_NORMAL;
        }
    }
    char text[48];
    std::snprintf(text, sizeof text, "MLP Slave receive ConnInd, REJ = %d", reject);
    MLP_Log(bundle, LOG_LEVEL_SLAVE, text);
    if (reject != 0) {
        u8 resp[CONNECT_RESP_SIZE];
        capi_put_header(resp, CONNECT_RESP_SIZE, link->applid, CAPI_CONNECT, CAPI_RESP,
                        capi_get_u16(m + CAPI_OFFSET_MSGNO), address_of(m));
        capi_put_u16(resp + CONNECT_RESP_OFFSET_REJECT, reject);
        put(link, resp);
        return;
    }
    link->state = MP_OFFERED;
    link->cip = cip;
    link->address = plci_of(address_of(m));
    MLP_Alert(link);
    const u32 master_state = bundle->master->state;
    if (master_state == MP_ANSWERED || master_state >= MP_CONNECTED) {
        MLP_Accept(link, capi_get_u16(m + CAPI_OFFSET_MSGNO));
    }
}

void slave_disconnect_ind(MP* link, const u8* m) {
    DevMLP* bundle = link->bundle;
    if (plci_of(address_of(m)) != plci_of(link->address) || link->state == MP_IDLE) {
        /* Not this link's call (a call it rejected): answered, nothing else. */
        respond(link, m, DISCONNECT_RESP_SIZE);
        return;
    }
    lower_busy(bundle);
    ResetCounter(bundle);
    FreeMLPData(bundle->capi, link->applid);
    b3_counts(link, 0);
    link->state = MP_IDLE;
    link->address = link->controller;
    link->disconnect_pending = 0;
    link->drop_requested = 0;
    /* A link lent to a voice call stays shown as lent until it is given back. */
    slave_status(link, link->lent && MLP_DialAutomatic(bundle) ? orva::MLP_LINK_LENT
                                                               : orva::MLP_LINK_IDLE);
    respond(link, m, DISCONNECT_RESP_SIZE);
    dial_failed(link);
    settle_lent(link);
}

void slave_message(MP* link, const u8* m) {
    DevMLP* bundle = link->bundle;
    const u16 kind = static_cast<u16>(m[CAPI_OFFSET_COMMAND] << 8 | m[CAPI_OFFSET_SUBCOMMAND]);
    switch (kind) {
    case CAPI_CONNECT << 8 | CAPI_CONF:
        if (info_of(m) != 0) {
            lower_busy(bundle);
            ResetCounter(bundle);
            FreeMLPData(bundle->capi, link->applid);
            link->state = MP_IDLE;
            link->disconnect_pending = 0;
            slave_status(link, orva::MLP_LINK_IDLE);
            dial_failed(link);
            settle_lent(link);
        } else {
            link->state = MP_CALL_SETUP;
            link->address = plci_of(address_of(m));
            if (link->disconnect_pending) {
                link->disconnect_pending = 0;
                MLP_Disconnect(link, 1);
            }
        }
        break;
    case CAPI_LISTEN << 8 | CAPI_CONF:
        if (link->listen_state == LISTEN_PENDING) {
            link->listen_state = info_of(m) == 0 ? LISTEN_ON : LISTEN_OFF;
        } else if (link->listen_state == UNLISTEN_PENDING) {
            link->listen_state = info_of(m) != 0 ? LISTEN_ON : LISTEN_OFF;
        }
        if (link->listen_pending) {
            link->listen_pending = 0;
            MLP_Listen(link, link->listen_value);
        }
        break;
    case CAPI_CONNECT_B3 << 8 | CAPI_CONF:
        if (info_of(m) != 0) {
            if (link->disconnect_pending) {
                /* The disconnect asked for meanwhile is carried out. */
                link->disconnect_pending = 0;
                link->state = MP_CONNECTED;
                link->drop_requested = 1;
                MLP_Disconnect(link, 1);
            } else {
                link->state = MP_CONNECTED;
            }
        } else {
            link->state = MP_B3_SETUP;
            link->address = address_of(m);
            if (link->disconnect_pending) {
                link->disconnect_pending = 0;
                MLP_Disconnect(link, 1);
            }
        }
        break;
    case CAPI_DATA_B3 << 8 | CAPI_CONF:
        if (link->unconfirmed != 0) {
            --link->unconfirmed;
        }
        /* A full client ring loses a slave's confirmation: the slave's
           ring must not stall the link's calls. */
        MLP_ConfirmClient(bundle, m);
        if (link->unconfirmed == 0 && link->drop_after_conf) {
            link->drop_after_conf = 0;
            bundle->drop_settle = 1;
            terminate_ppp(link);
        }
        break;
    case CAPI_CONNECT << 8 | CAPI_IND:
        slave_call(link, m);
        break;
    case CAPI_CONNECT_ACTIVE << 8 | CAPI_IND:
        if (plci_of(address_of(m)) != plci_of(link->address)) {
            respond(link, m, CONNECT_ACTIVE_RESP_SIZE);
            break;
        }
        link->state = MP_CONNECTED;
        respond(link, m, CONNECT_ACTIVE_RESP_SIZE);
        if (link->drop_requested) {
            MLP_Disconnect(link, 1);
        } else if (bundle->client_dialled) {
            MLP_Connect(link);
        }
        break;
    case CAPI_DISCONNECT << 8 | CAPI_IND:
        slave_disconnect_ind(link, m);
        break;
    case CAPI_CONNECT_B3 << 8 | CAPI_IND: {
        link->state = MP_B3_ANSWERED;
        link->address = address_of(m);
        u8 resp[CONNECT_B3_RESP_SIZE];
        capi_put_header(resp, CONNECT_B3_RESP_SIZE, link->applid, CAPI_CONNECT_B3, CAPI_RESP,
                        capi_get_u16(m + CAPI_OFFSET_MSGNO), address_of(m));
        put(link, resp);
        break;
    }
    case CAPI_CONNECT_B3_ACTIVE << 8 | CAPI_IND:
        bundle->drop_settle = 0;
        link->drop_requested = 0;
        link->state = MP_PPP;
        link->unconfirmed = 0;
        link->sequence_zero_check = 1;
        if (MLP_DialAutomatic(bundle)) {
            link->dial_retries = 0;
        }
        b3_counts(link, 1);
        bundle->add_backoff = 0;
        respond(link, m, CONNECT_B3_ACTIVE_RESP_SIZE);
        MLP_SlaveB3Up(link);
        break;
    case CAPI_DISCONNECT_B3 << 8 | CAPI_IND: {
        /* Out of the send ring: a joined slave whose call the network
           clears leaves it here. */
        if (link->ring_next != nullptr) {
            DelSendLink(bundle, link);
            DecMPLink(bundle);
        }
        /* Without a reason to clear the call the B channel stays. */
        const u8 clear_call = bundle->closing || link->disconnect_after_b3;
        StopPPPTimer(link);
        StopTerminateTimer(link);
        ppp_chan_init(link);
        link->state = MP_CONNECTED;
        b3_counts(link, 0);
        link->address = plci_of(address_of(m));
        respond(link, m, DISCONNECT_B3_RESP_SIZE);
        if (clear_call || link->drop_requested) {
            MLP_Disconnect(link, clear_call);
        }
        break;
    }
    case CAPI_DATA_B3 << 8 | CAPI_IND: {
        u8 resp[DATA_B3_RESP_SIZE];
        capi_put_header(resp, DATA_B3_RESP_SIZE, link->applid, CAPI_DATA_B3, CAPI_RESP,
                        capi_get_u16(m + CAPI_OFFSET_MSGNO), address_of(m));
        const u16 length = capi_get_u16(m);
        if (length < DATA_B3_SIZE_32) {
            break;
        }
        capi_put_u16(resp + DATA_B3_RESP_OFFSET_HANDLE, capi_get_u16(m + DATA_B3_OFFSET_HANDLE));
        put(link, resp);
        bundle->hold_client_data = 0;
        const u8* data = length >= DATA_B3_SIZE_64
                             ? reinterpret_cast<const u8*>(static_cast<std::uintptr_t>(
                                   capi_get_u64(m + DATA_B3_OFFSET_DATA64)))
                             : nullptr;
        if (data != nullptr) {
            ppp_in(bundle, link, m, data);
        }
        break;
    }
    case CAPI_MANUFACTURER << 8 | CAPI_IND:
        if (function_of(m) == orva::MANU_ORVA_REQUEST_SUSPEND) {
            lend(link);
        } else if (function_of(m) == orva::MANU_ORVA_REQUEST_RESUME) {
            give_back(link);
        }
        break;
    default:
        break;
    }
}

/* The data of a DATA_B3_IND in the link's data ring. */
const u8* indication_data(const u8* m) {
    if (capi_get_u16(m) < DATA_B3_SIZE_64) {
        return nullptr;
    }
    return reinterpret_cast<const u8*>(
        static_cast<std::uintptr_t>(capi_get_u64(m + DATA_B3_OFFSET_DATA64)));
}

/* The master's message for the client. FALSE when the client's ring has
   no room: the message stays in the link's ring. */
BOOLEAN master_message(MP* master, const u8* m) {
    DevMLP* bundle = master->bundle;
    u8 copy[CAPI_MESSAGE_MAX];
    const u16 length = capi_get_u16(m) < sizeof copy ? capi_get_u16(m) : u16{sizeof copy};
    std::memcpy(copy, m, length);
    if (is(copy, CAPI_DATA_B3, CAPI_CONF) && length >= DATA_B3_CONF_SIZE) {
        if (!MLP_ConfirmClient(bundle, copy)) {
            return FALSE;
        }
        if (master->unconfirmed != 0) {
            --master->unconfirmed;
        }
        return TRUE;
    }
    const BOOLEAN data_ind = is(copy, CAPI_DATA_B3, CAPI_IND);
    if (data_ind) {
        bundle->hold_client_data = 0;
        const u8* data = indication_data(copy);
        if (data == nullptr) {
            return TRUE;
        }
        if (NeedIndirect(bundle)) {
            /* The bundle answers the frame itself, also one that cannot
               reach the client; the client's answer is not passed down. A
               frame waits while the client's rings have no room for it. */
            const u16 data_length = capi_get_u16(copy + DATA_B3_OFFSET_LENGTH);
            if (!MLP_ClientHasRoom(bundle, data_length)) {
                return FALSE;
            }
            ppp_in(bundle, master, copy, data);
            u8 resp[DATA_B3_RESP_SIZE];
            capi_put_header(resp, DATA_B3_RESP_SIZE, master->applid, CAPI_DATA_B3, CAPI_RESP,
                            capi_get_u16(copy + CAPI_OFFSET_MSGNO), address_of(copy));
            capi_put_u16(resp + DATA_B3_RESP_OFFSET_HANDLE,
                         capi_get_u16(copy + DATA_B3_OFFSET_HANDLE));
            put(master, resp);
            return TRUE;
        }
        return MLP_ToClient(bundle, copy, data);
    }
    if (!MLP_ToClient(bundle, copy, nullptr)) {
        return FALSE;
    }
    WatchMaster(master, copy);
    if (master->controller != 0) {
        if (Card* card = GetCardByIndex(master->controller - 1u)) {
            capi_put_u16(copy + CAPI_OFFSET_APPLID, bundle->client->applid);
            Log_Capi(card, copy);
        }
    }
    return TRUE;
}

/* Handles the link's messages until its ring is empty; FALSE when a master
   message had to wait for the client. */
BOOLEAN drain(MP* link) {
    CapiEntry* capi = link->bundle->capi;
    for (;;) {
        const u8* peeked = capi_peek_msg(capi, link->applid);
        if (peeked == nullptr) {
            return TRUE;
        }
        const u8* m = peeked;
        const BOOLEAN mine = capi_get_u16(m + CAPI_OFFSET_APPLID) == link->applid;
        if (mine && is(m, CAPI_MANUFACTURER, CAPI_IND) &&
            function_of(m) == orva::MANU_ORVA_ASSIGN_CONTROLLER) {
            ISDNORVA_capi_get_message(capi, link->applid, &m);
            controller_assigned(link, m);
            continue;
        }
        if (mine && IsMaster(link)) {
            if (!master_message(link, m)) {
                return FALSE;
            }
            ISDNORVA_capi_get_message(capi, link->applid, &m);
            continue;
        }
        ISDNORVA_capi_get_message(capi, link->applid, &m);
        if (mine) {
            slave_message(link, m);
        }
    }
}

void serve_node(CapiEntry* capi, NotifyNode* node) {
    ReleaseNode(capi, node);
    for (auto& instance : capi->bundle_store) {
        for (DevMLP& bundle : instance) {
            if (bundle.in_use && bundle.alive) {
                MLP_ServeBundle(&bundle);
            }
        }
    }
}

} // namespace

void MLP_ServeBundle(DevMLP* bundle) {
    SpinLockGuard guard(&bundle->lock);
    if (!bundle->alive || bundle->master == nullptr) {
        return;
    }
    const u8 work = bundle->work;
    bundle->work = 0;
    if (work & MLP_WORK_DELIVERY) {
        AsyncProc(bundle);
    }
    if (work & MLP_WORK_CYCLE) {
        CycleProc(bundle);
    }
    if (work & MLP_WORK_SEQUENCE) {
        SeqProc(bundle);
    }
    if (work & MLP_WORK_LINK_TIMERS) {
        const u16 ppp_expired = bundle->ppp_expired;
        const u16 terminate_expired = bundle->terminate_expired;
        bundle->ppp_expired = bundle->terminate_expired = 0;
        for (MP* link = bundle->master; link != nullptr && bundle->alive; link = link->next) {
            if (ppp_expired & (1u << link->index)) {
                ProtocolProc(link);
            }
            if (terminate_expired & (1u << link->index)) {
                TerminateProc(link);
            }
        }
    }
    for (MP* link = bundle->master; link != nullptr && bundle->alive; link = link->next) {
        if (!drain(link) && IsMaster(link)) {
            bundle->work |= MLP_WORK_CLIENT_FULL;
        }
    }
}

void MLP_routine(PVOID context) {
    auto* capi = static_cast<CapiEntry*>(context);
    DriverThreadLoop(capi, &capi->mlp_run, &capi->mlp_queue, &capi->mlp_event, &serve_node);
}

void MPCallBack(CapiEntry* capi, u16 applid, u32 signal_data) {
    SignalMlpThread(capi, applid, signal_data);
}

void WatchMaster(MP* master, const u8* m) {
    DevMLP* bundle = master->bundle;
    const u16 kind = static_cast<u16>(m[CAPI_OFFSET_COMMAND] << 8 | m[CAPI_OFFSET_SUBCOMMAND]);
    switch (kind) {
    case CAPI_CONNECT << 8 | CAPI_CONF:
        if (info_of(m) != 0) {
            bundle->busy = 0;
            ResetCounter(bundle);
            master->state = MP_IDLE;
            MLP_FreeMasterStorage(bundle);
        } else {
            master->state = MP_CALL_SETUP;
            master->address = plci_of(address_of(m));
        }
        break;
    case CAPI_LISTEN << 8 | CAPI_CONF:
        if (master->listen_state == LISTEN_PENDING) {
            master->listen_state = info_of(m) == 0 ? LISTEN_ON : LISTEN_OFF;
        } else if (master->listen_state == UNLISTEN_PENDING) {
            master->listen_state = info_of(m) != 0 ? LISTEN_ON : LISTEN_OFF;
        }
        break;
    case CAPI_CONNECT_B3 << 8 | CAPI_CONF:
        if (info_of(m) != 0) {
            master->state = MP_CONNECTED;
            break;
        }
        [[fallthrough]];
    case CAPI_CONNECT_B3 << 8 | CAPI_IND:
        master->state = MP_B3_SETUP;
        master->address = address_of(m);
        break;
    case CAPI_CONNECT << 8 | CAPI_IND:
        master->address = plci_of(address_of(m));
        master->state = MP_OFFERED;
        bundle->incoming = 1;
        bundle->hold_client_data = 1;
        if (capi_get_u16(m) >= CONNECT_IND_OFFSET_CIP + 2) {
            bundle->cip = capi_get_u16(m + CONNECT_IND_OFFSET_CIP);
        }
        MLP_ListenSlaves(bundle, 1);
        break;
    case CAPI_CONNECT_ACTIVE << 8 | CAPI_IND:
        master->state = MP_CONNECTED;
        break;
    case CAPI_DISCONNECT << 8 | CAPI_IND: {
        bundle->busy = 0;
        ResetCounter(bundle);
        MLP_FreeMasterStorage(bundle);
        master->state = MP_IDLE;
        master->address = master->controller;
        const u8 incoming = bundle->incoming;
        MLP_DisconnectSlaves(bundle, 1, incoming);
        for (MP* link = master->next; link != nullptr; link = link->next) {
            /* A lent link is given back once its own call is down. */
            if (!incoming && link->dial) {
                settle_lent(link);
            }
        }
        bundle->incoming = 0;
        bundle->hold_client_data = 0;
        break;
    }
    case CAPI_CONNECT_B3_ACTIVE << 8 | CAPI_IND:
        master->unconfirmed = 0;
        master->state = MP_PPP;
        if (MLP_DialAutomatic(bundle)) {
            MLP_Thresholds(bundle);
        }
        bundle->status.nominal_bandwidth += MLP_LinkBandwidth(bundle);
        break;
    case CAPI_DISCONNECT_B3 << 8 | CAPI_IND:
        clear_queue(bundle);
        ppp_init_all(bundle);
        Log_String(bundle->capi, "MLP master recv a DISC B3 IND", LOG_DRIVER_WIDE,
                   LOG_LEVEL_MASTER_B3, 0);
        KeCancelTimer(&bundle->cycle_timer);
        bundle->cycle_armed = 0;
        master->state = MP_B3_CLEARED;
        master->address = plci_of(address_of(m));
        bundle->status.nominal_bandwidth = 0;
        MLP_DisconnectSlaves(bundle, 1, 0);
        break;
    case CAPI_MANUFACTURER << 8 | CAPI_IND:
        if (function_of(m) == orva::MANU_ORVA_LAYER2_PROT &&
            capi_get_u16(m) > MANU_OFFSET_PAYLOAD) {
            bundle->b_protocol_seen = m[MANU_OFFSET_PAYLOAD];
        }
        break;
    default:
        break;
    }
}

void MLP_DisconnectSlaves(DevMLP* bundle, u8 clear_call, u8 stop_listen) {
    const u8 incoming = bundle->incoming;
    for (MP* link = bundle->master->next; link != nullptr; link = link->next) {
        if (incoming ? !link->answer : !link->dial) {
            continue;
        }
        MLP_Disconnect(link, clear_call);
        if (incoming && stop_listen) {
            MLP_Listen(link, 0);
        }
    }
}

void MLP_ListenSlaves(DevMLP* bundle, u8 on) {
    for (MP* link = bundle->master->next; link != nullptr; link = link->next) {
        if (link->answer) {
            MLP_Listen(link, on);
        }
    }
}

u16 GetMsgCount(MP* link) {
    ++link->msgno;
    if (link->msgno == 0) {
        link->msgno = 1;
    }
    return link->msgno;
}

BOOLEAN MLP_Connect(MP* link) {
    DevMLP* bundle = link->bundle;
    if (link->state == MP_CONNECTED && !bundle->incoming) {
        u8 m[CONNECT_B3_REQ_SIZE];
        header(link, m, CONNECT_B3_REQ_SIZE, CAPI_CONNECT_B3, CAPI_REQ, plci_of(link->address));
        link->state = MP_B3_REQUESTED;
        if (!put(link, m)) {
            link->state = MP_CONNECTED;
            return FALSE;
        }
        return TRUE;
    }
    if (link->state != MP_IDLE || link->controller == 0) {
        return FALSE;
    }
    /* A slave's call could never join a bundle whose peer refused
       multilink. */
    if (!IsMaster(link) && MLP_MultilinkRefused(bundle)) {
        return FALSE;
    }
    if (!AllocMLPData(bundle, link->applid)) {
        return FALSE;
    }
    const BOOLEAN suspendable = MLP_DialAutomatic(bundle);
    if (suspendable) {
        MLP_Bacp(link, 1);
    }
    link->unconfirmed = 0;
    u8 m[BUILD_SIZE];
    /* Cleared whole; the length is set once the structures are in. */
    header(link, m, BUILD_SIZE, CAPI_CONNECT, CAPI_REQ, link->controller);
    capi_put_u16(m + CONNECT_REQ_OFFSET_CIP, bundle->cip);
    u16 at = CONNECT_REQ_OFFSET_CALLED;
    static const u8 called_lead[] = {NUMBER_PLAN};
    static const u8 calling_lead[] = {0x00, NUMBER_PLAN};
    static const u8 subaddress_lead[] = {NUMBER_PLAN, SUBADDRESS_AFI};
    at = put_number(m, at, called_lead, sizeof called_lead, link->remote_number);
    at = put_number(m, at, calling_lead, sizeof calling_lead,
                    reinterpret_cast<const char*>(link->profile + LINK_OFFSET_OWN_NUMBER));
    at = put_number(m, at, subaddress_lead, sizeof subaddress_lead, link->remote_subaddress);
    at = put_number(m, at, subaddress_lead, sizeof subaddress_lead,
                    reinterpret_cast<const char*>(link->profile + LINK_OFFSET_OWN_SUBADDRESS));
    at = put_b_protocol(m, at, bundle->dial_protocol);
    for (u32 i = 0; i < 4; ++i) { /* BC, LLC, HLC, additional info */
        m[at++] = 0;
    }
    capi_put_u16(m + CAPI_OFFSET_LENGTH, at);
    link->state = MP_DIALLING;
    if (!put(link, m)) {
        link->state = MP_IDLE;
        FreeMLPData(bundle->capi, link->applid);
        if (suspendable) {
            MLP_Bacp(link, 0);
        }
        return FALSE;
    }
    ++bundle->busy;
    return TRUE;
}

BOOLEAN MLP_Accept(MP* link, u16 msgno) {
    DevMLP* bundle = link->bundle;
    if (link->state != MP_OFFERED) {
        return FALSE;
    }
    if (!AllocMLPData(bundle, link->applid)) {
        return MLP_Reject(link, msgno, REJECT_INCOMPATIBLE);
    }
    u8 m[BUILD_SIZE];
    /* Cleared whole, Reject 0 included; the length is set at the end. */
    capi_put_header(m, BUILD_SIZE, link->applid, CAPI_CONNECT, CAPI_RESP, msgno, link->address);
    u16 at = CONNECT_RESP_OFFSET_REJECT + 2;
    at = put_b_protocol(m, at, answer_protocol(bundle));
    for (u32 i = 0; i < 4; ++i) { /* connected number, subaddress, LLC, additional info */
        m[at++] = 0;
    }
    capi_put_u16(m + CAPI_OFFSET_LENGTH, at);
    link->state = MP_ANSWERED;
    if (!put(link, m)) {
        link->state = MP_OFFERED;
        FreeMLPData(bundle->capi, link->applid);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN MLP_Reject(MP* link, u16 msgno, u16 reject) {
    if (link->state != MP_OFFERED) {
        return FALSE;
    }
    u8 m[CONNECT_RESP_SIZE];
    capi_put_header(m, CONNECT_RESP_SIZE, link->applid, CAPI_CONNECT, CAPI_RESP, msgno,
                    link->address);
    capi_put_u16(m + CONNECT_RESP_OFFSET_REJECT, reject);
    link->state = MP_CLEARING;
    if (!put(link, m)) {
        link->state = MP_OFFERED;
        return FALSE;
    }
    return TRUE;
}

BOOLEAN MLP_Alert(MP* link) {
    if (link->state != MP_OFFERED) {
        return FALSE;
    }
    u8 m[ALERT_REQ_SIZE];
    capi_put_header(m, ALERT_REQ_SIZE, link->applid, CAPI_ALERT, CAPI_REQ, 1, link->address);
    return put(link, m);
}

BOOLEAN MLP_Disconnect(MP* link, u8 clear_call) {
    DevMLP* bundle = link->bundle;
    switch (link->state) {
    case MP_B3_CLEARING:
    case MP_B3_CLEARED:
        return FALSE;
    case MP_B3_REQUESTED:
    case MP_DIALLING:
        link->disconnect_pending = 1;
        return TRUE;
    case MP_B3_SETUP:
    case MP_B3_ANSWERED:
    case 12:
    case MP_PPP: {
        u8 m[DISCONNECT_B3_REQ_SIZE];
        header(link, m, DISCONNECT_B3_REQ_SIZE, CAPI_DISCONNECT_B3, CAPI_REQ, link->address);
        const u32 was = link->state;
        link->state = MP_B3_CLEARING;
        link->disconnect_after_b3 = clear_call;
        if (!put(link, m)) {
            link->state = was;
            return FALSE;
        }
        return TRUE;
    }
    case MP_IDLE:
    case MP_CLEARING:
    case 7:
        return FALSE;
    case MP_CONNECTED:
        if (!bundle->closing && !link->drop_requested && !clear_call) {
            /* The B channel stays connected. */
            return FALSE;
        }
        link->drop_requested = 0;
        [[fallthrough]];
    case MP_CALL_SETUP:
    case 4:
    case MP_OFFERED:
    case MP_ANSWERED: {
        u8 m[DISCONNECT_REQ_SIZE];
        header(link, m, DISCONNECT_REQ_SIZE, CAPI_DISCONNECT, CAPI_REQ, plci_of(link->address));
        const u32 was = link->state;
        link->state = MP_CLEARING;
        slave_status(link, orva::MLP_LINK_DROPPING);
        if (!put(link, m)) {
            link->state = was;
            return FALSE;
        }
        return TRUE;
    }
    default:
        return FALSE;
    }
}

BOOLEAN MLP_Listen(MP* link, u8 on) {
    if (!link->answer) {
        return FALSE;
    }
    if (link->listen_state == LISTEN_PENDING || link->listen_state == UNLISTEN_PENDING) {
        link->listen_pending = 1;
        link->listen_value = on;
        return TRUE;
    }
    if ((on && link->listen_state == LISTEN_ON) || (!on && link->listen_state == LISTEN_OFF)) {
        return TRUE;
    }
    if (link->controller == 0) {
        return FALSE;
    }
    u8 m[LISTEN_REQ_SIZE];
    header(link, m, LISTEN_REQ_SIZE, CAPI_LISTEN, CAPI_REQ, link->controller);
    capi_put_u32(m + LISTEN_REQ_OFFSET_INFO_MASK, 0);
    capi_put_u32(m + LISTEN_REQ_OFFSET_CIP_MASK, on ? u32{LISTEN_CIP_MASK} : 0);
    const u32 was = link->listen_state;
    link->listen_state = on ? LISTEN_PENDING : UNLISTEN_PENDING;
    if (!put(link, m)) {
        link->listen_state = was;
        return FALSE;
    }
    return TRUE;
}

BOOLEAN MLP_Bacp(MP* link, u8 on) {
    if (link->controller == 0) {
        return FALSE;
    }
    u8 m[MANU_BACP_SIZE];
    capi_put_manufacturer(m, MANU_BACP_SIZE, link->applid, CAPI_REQ, GetMsgCount(link),
                          link->controller, orva::MANU_ORVA_SUSPENDABLE);
    capi_put_u16(m + MANU_OFFSET_PAYLOAD, on ? link->applid : u16{0});
    return put(link, m);
}

BOOLEAN MLP_ClearSuspend(MP* link) {
    if (link->controller == 0) {
        return FALSE;
    }
    u8 m[MANU_CLEAR_SUSPEND_SIZE];
    capi_put_manufacturer(m, MANU_CLEAR_SUSPEND_SIZE, link->applid, CAPI_REQ, 1, link->controller,
                          orva::MANU_ORVA_CLEAR_SUSPEND);
    return put(link, m);
}

} // namespace isdnorva
