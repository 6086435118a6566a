/* LAPD frames, window and timers: the data-link records, the frame
   builders, the decoding of received frames into receive events, the
   routing of what goes up, the procedures of the state machine and the
   task routine L2_routine with its layer-1 handling. */
#include "lapd.h"

#include "capi.h"
#include "l1.h"
#include "orvalog.h"
#include "stack_entry.h"
#include "util.h"

#include <cstdio>
#include <cstring>

namespace isdnorva {

l2p_upper_layers l2p_upper = {L3_routine, X25_routine, V120_routine, L2m_routine};

namespace {

/* The protocols the detection reports to the application. */
enum : u32 { L2_PROT_OTHER = 0, L2_PROT_X75 = 1, L2_PROT_V120 = 2 };
/* While the own receiver is busy the pool of the link's channel is looked
   at again every BUSY_RECHECK_MS: the busy condition ends, and the peer
   may send again, within a frame's time or two of the pool's recovery.
   (Checked once a second, a shortage of a few milliseconds held a B
   channel's peer silent for a whole second.) */
enum : u32 { BUSY_RECHECK_MS = 10, V120_LINK_ID = 256 };
/* The I frames a link hands layer 1 at a time: the one on the line and the
   one behind it, so that the line never waits between them, while the
   rest wait in the transmit queue. A supervisory or unnumbered frame
   goes out behind at most these two, not behind a whole window of long
   frames (seven 2048-octet X.75 frames take 1.8 s of a B channel, longer
   than the peer waits for its acknowledgement). */
enum : u8 { I_FRAMES_IN_LAYER1 = 2 };

KS_buffer* new_pool0(ORVA100_Context* context) {
    return allocate_buffer(context, POOL_D);
}

void free_queue(ORVA100_Context* context, KS_queue* queue) {
    while (KS_buffer* buffer = dequeue(queue, 1)) {
        deallocate_buffer(context, buffer);
    }
}

/* Prepends `count` octets; FALSE (buffer untouched) when they do not fit. */
bool prepend(KS_buffer* buffer, const u8* octets, int count) {
    u8* at = buffer_adjust(buffer, count);
    if (at == nullptr) {
        return false;
    }
    std::memcpy(at, octets, static_cast<size_t>(count));
    return true;
}

KS_buffer** timer_slot(cct* link, u16 code) {
    switch (code) {
    case L2_T203_EXPIRY:
        return &link->t203_timer;
    case L2_T200_EXPIRY:
        return &link->t200_timer;
    case L2_BUSY_RECHECK:
        return &link->busy_timer;
    default:
        return nullptr;
    }
}

} // namespace

BOOLEAN l2_us_switch(const ORVA100_Context* context) {
    return context->switch_index >= 23 && context->switch_index <= 27;
}

const char* l2p_request_name(u16 event) {
    switch (event) {
#define L2_NAME(name, value, text)                                                                 \
    case name:                                                                                     \
        return text;
        L2_REQUESTS(L2_NAME)
    default:
        return nullptr;
    }
}

const char* l2p_rx_event_name(u16 event) {
    switch (event) {
        L2_RX_EVENTS(L2_NAME)
    default:
        return nullptr;
    }
}

const char* l2p_state_name(u8 state) {
    switch (state) {
        L2_STATES(L2_NAME)
    default:
        return nullptr;
    }
}
#undef L2_NAME

cst* l2p_call_of_channel(ORVA100_Context* context, u8 channel) {
    return channel < CHAN_TAB_ENTRIES ? context->chan_tab[channel].call : nullptr;
}

u16 l2p_b2_of_channel(ORVA100_Context* context, u8 channel) {
    const cst* call = l2p_call_of_channel(context, channel);
    return call != nullptr ? call->plci_part.b2_protocol : u16{B2_UNKNOWN};
}

u8 l2p_b_channel_modulus(const cst* call) {
    return call != nullptr && call->plci_part.b2_modulo == 128 ? 128 : 8;
}

namespace {

/* The driver log's text of a link's machine, "LAPD sapi 0 tei 64" on the D
   channel, "LAPD B1" on a B channel, "LAPD" without a link: a change of
   state to `other`, or the event `other` left alone in `state`. */
void trace(ORVA100_Context* context, const cct* link, const char* state, const char* other,
           bool change) {
    if (!Log_StateTraced(context->card)) {
        return;
    }
    char machine[32];
    if (link == nullptr) {
        std::snprintf(machine, sizeof machine, "LAPD");
    } else if (link->channel == 0) {
        std::snprintf(machine, sizeof machine, "LAPD sapi %u tei %u", unsigned{link->sapi},
                      unsigned{link->tei});
    } else {
        std::snprintf(machine, sizeof machine, "LAPD B%u", unsigned{link->channel});
    }
    if (change) {
        Log_StateChange(context->card, machine, state, other);
    } else {
        Log_Unhandled(context->card, machine, state, other);
    }
}

} // namespace

void l2p_new_state(ORVA100_Context* context, cct* link, u8 state) {
    const u8 was = link->state;
    if (was == state) {
        return;
    }
    link->state = state;
    trace(context, link, l2p_state_name(was), l2p_state_name(state), true);
}

void l2p_unhandled(ORVA100_Context* context, const cct* link, const char* event) {
    trace(context, link, link != nullptr ? l2p_state_name(link->state) : "no link", event, false);
}

KS_address l2p_link_address(const cct* link) {
    KS_address address{};
    address.sapi = link->sapi;
    address.tei = link->tei;
    address.channel = link->channel;
    return address;
}

/* ---------------------------------------------------------------- data links */

cct* l2p_make_cct(ORVA100_Context* context, u32 address) {
    const KS_address wanted = address_from_value(address);
    for (cct& link : context->cct) {
        if (link.sapi != 0 || link.tei != TEI_FREE || link.channel != 0) {
            continue;
        }
        link.sapi = wanted.sapi;
        link.tei = wanted.tei;
        link.channel = wanted.channel;
        link.spare = wanted.spare;
        link.info_limit = L2_INFO_LIMIT;
        link.cr_cmd_tx = 0;
        link.cr_rsp_tx = 1;
        link.cr_cmd_rx = 1;
        link.cr_rsp_rx = 0;
        link.line_lost = 0;
        if (wanted.channel == 0) {
            link.t200_ms = 1000;
            link.t203_ms = 10000;
            link.retry_limit = 3;
            link.k = 1;
            link.modulus = 128;
            link.address_form = ADDRESS_TWO_OCTETS;
            l2p_new_state(context, &link, L2_TEI_UNASSIGNED);
            return &link;
        }
        const u16 b2 = l2p_b2_of_channel(context, wanted.channel);
        /* Modulus and window of the call's B2 configuration, which the PLCI
           layer completed with its defaults; values no link can run (from
           the application) give the basic LAPB values. */
        const cst* call = l2p_call_of_channel(context, wanted.channel);
        const u8 window = call != nullptr ? call->plci_part.b2_window : 0;
        link.modulus = l2p_b_channel_modulus(call);
        link.k = window >= 1 && window < link.modulus ? window : 7;
        link.address_form = link.modulus == 8 ? ADDRESS_ONE_OCTET : ADDRESS_TWO_OCTETS;
        link.t200_ms = 1000;
        link.t203_ms = 10000;
        link.retry_limit = 3;
        if (l2p_is_x75(b2)) {
            link.info_limit = L2_X75_INFO_LIMIT;
            link.t200_ms = 2500;
            link.t203_ms = 60000;
            link.retry_limit = 7;
        } else if (l2p_is_v120(b2) || b2 == B2_V120_BIT_TRANSPARENT) {
            link.cr_cmd_rx = 0;
            link.cr_rsp_rx = 1;
        } else {
            link.cr_rsp_tx = 0;
            link.cr_cmd_rx = 0;
        }
        l2p_new_state(context, &link, L2_TEI_ASSIGNED);
        return &link;
    }
    return nullptr;
}

cct* l2p_find_cct_entry(ORVA100_Context* context, u32 address) {
    const KS_address wanted = address_from_value(address);
    for (cct& link : context->cct) {
        if (link.tei != TEI_FREE && link.sapi == wanted.sapi && link.tei == wanted.tei &&
            link.channel == wanted.channel) {
            return &link;
        }
    }
    return nullptr;
}

void l2p_free_cct(cct* link) {
    auto* from = reinterpret_cast<u8*>(&link->sapi);
    std::memset(from, 0, sizeof(cct) - offsetof(cct, sapi));
}

void l2p_release_link(ORVA100_Context* context, cct* link) {
    l2p_stop_timer(context, link, L2_T200_EXPIRY);
    l2p_stop_timer(context, link, L2_T203_EXPIRY);
    l2p_stop_timer(context, link, L2_BUSY_RECHECK);
    l2p_empty_the_cct_queue(context, link);
    free_queue(context, &link->pending_queue);
    l2p_new_state(context, link, L2_UNUSED);
    l2p_free_cct(link);
    link->tei = TEI_FREE;
}

void l2p_rel_all(ORVA100_Context* context) {
    for (cct& link : context->cct) {
        if (link.tei == TEI_FREE) {
            continue;
        }
        l2p_management_notice(context, &link, DL_RELEASE_IND);
        l2p_clear_exception_conditions(context, &link);
        l2p_release_link(context, &link);
    }
}

/* ---------------------------------------------------------------- routing up */

void l2p_queue_to_other_layer(ORVA100_Context* context, KS_buffer* buffer) {
    buffer->task_origin = ORIGIN_LAPD;
    const KS_address address = buffer->address;
    TaskRoutine routine = nullptr;
    if (address.channel != 0) {
        cst* call = l2p_call_of_channel(context, address.channel);
        if (call != nullptr) {
            buffer->call = call;
            const u16 b2 = call->plci_part.b2_protocol;
            if (b2 == B2_X75 || b2 == B2_SDLC) {
                routine = l2p_upper.x25;
            } else if (l2p_is_v120(b2)) {
                routine = l2p_upper.v120;
            }
        }
    } else if (address.sapi == SAPI_CALL_CONTROL) {
        routine = l2p_upper.l3;
    } else if (address.sapi == SAPI_PACKET) {
        routine = l2p_upper.x25;
    } else if (address.sapi == SAPI_MANAGEMENT) {
        routine = l2p_upper.tei;
    }
    if (routine == nullptr) {
        deallocate_buffer(context, buffer);
        return;
    }
    PutTask(routine, buffer);
}

void l2p_management_notice(ORVA100_Context* context, cct* link, u16 event) {
    KS_buffer* buffer = new_pool0(context);
    if (buffer == nullptr) {
        return;
    }
    buffer->task_event = event;
    buffer->address = l2p_link_address(link);
    buffer->call = l2p_call_of_channel(context, link->channel);
    l2p_queue_to_other_layer(context, buffer);
}

void l2p_send_mdl_error(ORVA100_Context* context, cct* link, u8 letter) {
    if (link->channel != 0) {
        return;
    }
    KS_buffer* buffer = new_pool0(context);
    if (buffer == nullptr) {
        return;
    }
    buffer->address = l2p_link_address(link);
    buffer->address.sapi = SAPI_MANAGEMENT;
    buffer->task_event = L2M_MDL_ERROR_IND;
    prepend(buffer, &letter, 1);
    l2p_queue_to_other_layer(context, buffer);
}

/* ---------------------------------------------------------------- frames */

void l2p_transmit_frame(ORVA100_Context* context, KS_buffer* buffer) {
    (void)context;
    buffer->task_event = L1_FRAME_TO_SEND;
    buffer->task_origin = ORIGIN_LAPD;
    PutTask(L1_routine, buffer);
}

void l2p_build_LAP_frame(ORVA100_Context* context, KS_buffer* buffer, u8 address_form, u8 cr) {
    const KS_address address = buffer->address;
    const u8 first = static_cast<u8>(address.sapi << 2 | (cr & 1) << 1);
    bool built;
    if (address_form == ADDRESS_ONE_OCTET) {
        const u8 octet = static_cast<u8>(first | 1);
        built = prepend(buffer, &octet, 1);
    } else {
        const u8 octets[2] = {first, static_cast<u8>(address.tei << 1 | 1)};
        built = prepend(buffer, octets, 2);
    }
    if (!built) {
        deallocate_buffer(context, buffer);
        return;
    }
    l2p_transmit_frame(context, buffer);
}

/* Prepends a control field, then the address, and sends; a control field
   that does not fit frees the buffer. */
static void send_with_control(ORVA100_Context* context, KS_buffer* buffer, const u8* control,
                              int count, u8 address_form, u8 cr) {
    if (!prepend(buffer, control, count)) {
        deallocate_buffer(context, buffer);
        return;
    }
    l2p_build_LAP_frame(context, buffer, address_form, cr);
}

void l2p_build_INFORMATION_frame(ORVA100_Context* context, cct* link, KS_buffer* buffer, u8 p,
                                 u8 cr) {
    p &= 1;
    if (link->modulus == 128) {
        const u8 control[2] = {static_cast<u8>(link->vs << 1), static_cast<u8>(link->vr << 1 | p)};
        send_with_control(context, buffer, control, 2, link->address_form, cr);
    } else {
        const u8 control = static_cast<u8>((link->vr & 7) << 5 | p << 4 | (link->vs & 7) << 1);
        send_with_control(context, buffer, &control, 1, link->address_form, cr);
    }
}

void l2p_build_SUPERVISORY_frame(ORVA100_Context* context, cct* link, u8 type, u8 pf, u8 cr) {
    KS_buffer* buffer = new_pool0(context);
    if (buffer == nullptr) {
        return;
    }
    pf &= 1;
    if (type == S_REJ) {
        link->reject_exception = 1;
    }
    buffer->address = l2p_link_address(link);
    if (link->modulus == 128) {
        const u8 control[2] = {static_cast<u8>(type << 2 | 1), static_cast<u8>(link->vr << 1 | pf)};
        send_with_control(context, buffer, control, 2, link->address_form, cr);
    } else {
        const u8 control = static_cast<u8>((link->vr & 7) << 5 | pf << 4 | type << 2 | 1);
        send_with_control(context, buffer, &control, 1, link->address_form, cr);
    }
}

void l2p_build_UNNUMBER_frame(ORVA100_Context* context, cct* link, u8 code, KS_buffer* buffer,
                              u8 pf, u8 cr) {
    if (buffer == nullptr) {
        buffer = new_pool0(context);
        if (buffer == nullptr) {
            return;
        }
        if (link != nullptr) {
            buffer->address = l2p_link_address(link);
        }
    }
    u8 form;
    if (link != nullptr) {
        buffer->address = l2p_link_address(link);
        form = link->address_form;
    } else if (buffer->address.channel == 0) {
        form = ADDRESS_TWO_OCTETS;
    } else {
        /* A B channel without a data link addresses its frames as a link
           of its call would: one octet only modulo 8 (LAPB), two octets
           modulo 128 (V.120 and extended X.75). */
        const cst* call = l2p_call_of_channel(context, buffer->address.channel);
        form = l2p_b_channel_modulus(call) == 8 ? u8{ADDRESS_ONE_OCTET} : u8{ADDRESS_TWO_OCTETS};
    }
    const u8 control = static_cast<u8>((code >> 2) << 5 | (pf & 1) << 4 | (code & 3) << 2 | 0x03);
    send_with_control(context, buffer, &control, 1, form, cr);
}

void l2p_build_SABM_frame(ORVA100_Context* context, cct* link, u8 p, u8 cr) {
    l2p_build_UNNUMBER_frame(context, link, link->modulus == 128 ? u8{U_SABME} : u8{U_SABM},
                             nullptr, p, cr);
}

/* ---------------------------------------------------------------- decoding */

namespace {

/* The first failed check decides the error flag. */
void flag(u8* parse, u8 error) {
    if (parse[PARSE_ERROR] == 0) {
        parse[PARSE_ERROR] = error;
    }
}

u16 u_event(u8 code) {
    switch (code) {
    case U_UI:
        return RX_UI;
    case U_DM:
        return RX_DM;
    case U_SABM:
    case U_SABME:
        return RX_SABME;
    case U_DISC:
        return RX_DISC;
    case U_UA:
        return RX_UA;
    case U_FRMR:
        return RX_FRMR;
    case U_XID:
        return RX_XID;
    default:
        return RX_FRAME_ERROR;
    }
}

/* The C/R bit that a D-channel peer (the network) puts into each
   unnumbered frame: 1 for commands, 0 for responses; 2 for either. */
u8 d_channel_u_cr(u8 code) {
    switch (code) {
    case U_UI:
    case U_SABM:
    case U_DISC:
    case U_SABME:
        return 1;
    case U_DM:
    case U_UA:
    case U_FRMR:
        return 0;
    default:
        return 2;
    }
}

} // namespace

u16 l2p_translate_to_Xn(ORVA100_Context* context, KS_buffer* buffer) {
    u8* parse = context->lapd_parse;
    std::memset(parse, 0, sizeof context->lapd_parse);
    const u8 channel = buffer->address.channel;
    const u8* frame = buffer->data;
    const u16 length = buffer->length;

    /* Address. */
    if (length < 1) {
        return RX_DROPPED;
    }
    int address_length;
    KS_address address = buffer->address;
    if ((frame[0] & 1) != 0) {
        if (channel == 0) {
            return RX_DROPPED;
        }
        address_length = 1;
        address.sapi = static_cast<u8>(frame[0] >> 2);
        address.tei = 0;
        parse[PARSE_FORM] = ADDRESS_ONE_OCTET;
    } else {
        if (length < 2 || (frame[1] & 1) == 0) {
            return RX_DROPPED;
        }
        address_length = 2;
        address.sapi = static_cast<u8>(frame[0] >> 2);
        address.tei = static_cast<u8>(frame[1] >> 1);
        parse[PARSE_FORM] = ADDRESS_TWO_OCTETS;
    }
    buffer->address = address;
    parse[PARSE_CR] = static_cast<u8>(frame[0] >> 1 & 1);

    /* Control. A frame too short for its address and control field is no
       frame at all and goes without answer. */
    if (length < address_length + 1) {
        return RX_DROPPED;
    }
    const u8 c0 = frame[address_length];
    const u8 kind = (c0 & 1) == 0 ? 0 : (c0 & 3);
    const bool two_octets = parse[PARSE_FORM] == ADDRESS_TWO_OCTETS && kind != 3;
    const int control_length = two_octets ? 2 : 1;
    if (length < address_length + control_length) {
        return RX_DROPPED;
    }
    const u8 c1 = two_octets ? frame[address_length + 1] : 0;
    parse[PARSE_KIND] = kind;
    buffer_adjust(buffer, -(address_length + control_length));
    const u16 info = buffer->length;

    const u16 b2 = channel != 0 ? l2p_b2_of_channel(context, channel) : u16{0};
    const bool v120 = channel != 0 && l2p_is_v120(b2);
    u16 event;
    if (kind == 0) {
        event = RX_I;
        if (two_octets) {
            parse[PARSE_NS] = static_cast<u8>(c0 >> 1);
            parse[PARSE_NR] = static_cast<u8>(c1 >> 1);
            parse[PARSE_PF] = static_cast<u8>(c1 & 1);
        } else {
            parse[PARSE_NS] = static_cast<u8>(c0 >> 1 & 7);
            parse[PARSE_NR] = static_cast<u8>(c0 >> 5);
            parse[PARSE_PF] = static_cast<u8>(c0 >> 4 & 1);
        }
        if (channel == 0) {
            if (parse[PARSE_FORM] != ADDRESS_TWO_OCTETS || parse[PARSE_CR] != 1) {
                flag(parse, FRAME_ERROR_UNDEFINED);
            }
            if (info > L2_INFO_LIMIT) {
                flag(parse, FRAME_ERROR_LENGTH);
            }
        } else if (v120) {
            if (parse[PARSE_FORM] != ADDRESS_TWO_OCTETS) {
                flag(parse, FRAME_ERROR_UNDEFINED);
            }
            if (info > L2_INFO_LIMIT) {
                flag(parse, FRAME_ERROR_LENGTH);
            }
        }
    } else if (kind == 1) {
        const u8 type = static_cast<u8>(c0 >> 2 & 3);
        parse[PARSE_CODE] = type;
        if (two_octets) {
            parse[PARSE_NR] = static_cast<u8>(c1 >> 1);
            parse[PARSE_PF] = static_cast<u8>(c1 & 1);
            if ((c0 & 0xF0) != 0) {
                flag(parse, FRAME_ERROR_UNDEFINED);
            }
        } else {
            parse[PARSE_NR] = static_cast<u8>(c0 >> 5);
            parse[PARSE_PF] = static_cast<u8>(c0 >> 4 & 1);
        }
        event = static_cast<u16>(RX_RR + type);
        if (type == 3) {
            flag(parse, FRAME_ERROR_UNDEFINED);
        }
        if (info != 0) {
            flag(parse, FRAME_ERROR_LENGTH);
        }
    } else {
        const u8 code = static_cast<u8>((c0 >> 5) << 2 | (c0 >> 2 & 3));
        parse[PARSE_CODE] = code;
        parse[PARSE_PF] = static_cast<u8>(c0 >> 4 & 1);
        event = u_event(code);
        if (event == RX_FRAME_ERROR) {
            flag(parse, FRAME_ERROR_UNDEFINED);
        }
        if (parse[PARSE_FORM] == ADDRESS_TWO_OCTETS && info != 0 &&
            !((code == U_UI && info <= L2_INFO_LIMIT) || code == U_XID)) {
            flag(parse, FRAME_ERROR_LENGTH);
        }
        if (channel == 0 && code == U_SABM) {
            flag(parse, FRAME_ERROR_UNDEFINED);
        }
        u8 expected = 2;
        if (channel == 0) {
            expected = d_channel_u_cr(code);
        } else if (v120) {
            expected = d_channel_u_cr(code);
            expected = code == U_UI || expected == 2 ? u8{2} : static_cast<u8>(expected ^ 1);
        }
        if (event != RX_FRAME_ERROR && expected != 2 && parse[PARSE_CR] != expected) {
            flag(parse, FRAME_ERROR_UNDEFINED);
        }
    }
    if (parse[PARSE_ERROR] != 0) {
        event = RX_FRAME_ERROR;
    }
    return event;
}

void l2p_data_parsing(ORVA100_Context* context, KS_buffer* buffer) {
    const u16 event = l2p_translate_to_Xn(context, buffer);
    context->l2_rx_event = event;
    if (event == RX_DROPPED) {
        deallocate_buffer(context, buffer);
        return;
    }
    const KS_address address = buffer->address;
    const u8 form = context->lapd_parse[PARSE_FORM];
    cct* link = nullptr;
    if (address.channel == 0) {
        if (address.tei == TEI_GROUP) {
            if (event != RX_UI) {
                deallocate_buffer(context, buffer);
                return;
            }
        } else if ((link = l2p_find_cct_entry(context, address_value(address))) == nullptr) {
            deallocate_buffer(context, buffer);
            return;
        }
    } else {
        const u16 b2 = l2p_b2_of_channel(context, address.channel);
        bool wanted = true;
        if (b2 == B2_X75 || b2 == B2_LAPB) {
            link = l2p_find_cct_entry(context, address_value(address));
            if (link == nullptr && event == RX_SABME && address.sapi == 0) {
                link = l2p_make_cct(context, address_value(address));
            }
            wanted = link != nullptr && link->address_form == form;
        } else if (l2p_is_v120(b2)) {
            const u32 lli = u32{address.sapi} << 7 | address.tei;
            if (lli != V120_LINK_ID) {
                wanted = false;
            } else if (event != RX_UI) {
                link = l2p_find_cct_entry(context, address_value(address));
                if (link == nullptr) {
                    link = l2p_make_cct(context, address_value(address));
                }
                wanted = link != nullptr && link->address_form == form;
            }
        } else {
            wanted = event == RX_UI;
        }
        if (!wanted) {
            deallocate_buffer(context, buffer);
            return;
        }
    }
    l2p_r_event_function[event](context, link, buffer);
    if (link != nullptr) {
        l2p_send_I_frames(context, link);
    }
}

/* ---------------------------------------------------------------- sequence numbers */

void l2p_increment_Vs(cct* link) {
    link->vs = static_cast<u8>((link->vs + 1) % link->modulus);
}
void l2p_decrement_Vs(cct* link) {
    link->vs = static_cast<u8>((link->vs + link->modulus - 1) % link->modulus);
}
void l2p_increment_Vr(cct* link) {
    link->vr = static_cast<u8>((link->vr + 1) % link->modulus);
}

BOOLEAN l2p_in_window(ORVA100_Context* context, cct* link, u8 nr) {
    (void)context;
    const int m = link->modulus;
    const int outstanding = (link->vs - link->va + m) % m;
    const int offset = (nr - link->va + m) % m;
    return nr < m && offset <= outstanding;
}

BOOLEAN l2p_window_open(cct* link) {
    const int m = link->modulus;
    return (link->vs - link->va + m) % m < link->k;
}

/* ---------------------------------------------------------------- timers */

void l2p_reset_timer(ORVA100_Context* context, cct* link, u16 code) {
    KS_buffer** slot = timer_slot(link, code);
    if (slot == nullptr) {
        return;
    }
    const u32 ms = code == L2_T203_EXPIRY   ? link->t203_ms
                   : code == L2_T200_EXPIRY ? link->t200_ms
                                            : u32{BUSY_RECHECK_MS};
    reset_variable_timer(context, slot, address_value(l2p_link_address(link)), ms, L2_routine,
                         code);
}

void l2p_stop_timer(ORVA100_Context* context, cct* link, u16 code) {
    KS_buffer** slot = timer_slot(link, code);
    if (slot == nullptr || *slot == nullptr) {
        return;
    }
    KS_buffer* timer = *slot;
    *slot = nullptr;
    stop_timer(context, timer);
}

/* ---------------------------------------------------------------- procedures */

/* Copies the queued information field into a fresh buffer of the link's
   channel; null when no buffer is free or the field does not fit. */
static KS_buffer* copy_for_sending(ORVA100_Context* context, cct* link, KS_buffer* queued) {
    KS_buffer* frame = allocate_buffer(context, link->channel);
    if (frame == nullptr) {
        return nullptr;
    }
    const u16 length = queued->length;
    if (link->channel == 0) {
        if (buffer_adjust(frame, length) == nullptr) {
            deallocate_buffer(context, frame);
            return nullptr;
        }
    } else {
        frame->length = length;
    }
    std::memcpy(frame->data, queued->data, length);
    frame->address = l2p_link_address(link);
    frame->call = queued->call;
    /* Layer 1 hands the copy back once it is sent. */
    frame->return_when_freed = 1;
    frame->owner_routine = L2_routine;
    ++link->in_layer1;
    return frame;
}

/* Whether an information field of this length fits an I frame of the
   link: within N201 and the room of one buffer of its pool with the
   address and control in front. */
static bool fits_I_frame(const cct* link, u16 length) {
    if (length > link->info_limit) {
        return false;
    }
    const u32 headers = 4;
    return link->channel == 0 ? length + headers <= POOL0_ROOM
                              : length <= POOLB_DATA_ROOM && headers <= POOLB_HEAD_ROOM;
}

void l2p_send_I_frames(ORVA100_Context* context, cct* link) {
    if (link->state != L2_MULTIPLE_FRAME || link->peer_busy != 0) {
        return;
    }
    if (link->line_lost != 0) {
        if (GetQueueCount(&link->transmit_queue) != 0) {
            Phys_Activate(context);
        }
        return;
    }
    while (l2p_window_open(link) && link->in_layer1 < I_FRAMES_IN_LAYER1) {
        KS_buffer* queued = dequeue(&link->transmit_queue, 1);
        if (queued == nullptr) {
            return;
        }
        if (!fits_I_frame(link, queued->length)) {
            deallocate_buffer(context, queued);
            continue;
        }
        KS_buffer* frame = copy_for_sending(context, link, queued);
        if (frame == nullptr) {
            enqueue(&link->transmit_queue, queued, 0);
            return;
        }
        l2p_build_INFORMATION_frame(context, link, frame, 0, link->cr_cmd_tx);
        l2p_increment_Vs(link);
        enqueue(&link->ack_queue, queued, 1);
        if (link->t200_timer == nullptr) {
            l2p_stop_timer(context, link, L2_T203_EXPIRY);
            l2p_reset_timer(context, link, L2_T200_EXPIRY);
        }
    }
}

void l2p_release_ack_buffers(ORVA100_Context* context, cct* link) {
    const u8 nr = context->lapd_parse[PARSE_NR];
    while (link->va != nr) {
        KS_buffer* acknowledged = dequeue(&link->ack_queue, 1);
        if (acknowledged == nullptr) {
            break;
        }
        deallocate_buffer(context, acknowledged);
        link->va = static_cast<u8>((link->va + 1) % link->modulus);
    }
    link->va = nr;
}

void l2p_invoke_retransmission(ORVA100_Context* context, cct* link) {
    const u8 nr = context->lapd_parse[PARSE_NR];
    while (link->vs != nr) {
        PLIST_ENTRY entry = Q_ExInterlockedRemoveTailList(&link->ack_queue);
        if (entry == nullptr) {
            break;
        }
        enqueue(&link->transmit_queue, CONTAINING_RECORD(entry, KS_buffer, queue_entry), 0);
        l2p_decrement_Vs(link);
    }
}

void l2p_retransmit_last_I_frame(ORVA100_Context* context, cct* link) {
    PLIST_ENTRY entry = Q_ExInterlockedRemoveTailList(&link->ack_queue);
    if (entry == nullptr) {
        l2p_transmit_enquiry(context, link);
        return;
    }
    KS_buffer* queued = CONTAINING_RECORD(entry, KS_buffer, queue_entry);
    l2p_decrement_Vs(link);
    KS_buffer* frame = copy_for_sending(context, link, queued);
    if (frame == nullptr) {
        l2p_increment_Vs(link);
        enqueue(&link->ack_queue, queued, 1);
        l2p_transmit_enquiry(context, link);
        return;
    }
    l2p_build_INFORMATION_frame(context, link, frame, 1, link->cr_cmd_tx);
    l2p_increment_Vs(link);
    enqueue(&link->ack_queue, queued, 1);
    l2p_reset_timer(context, link, L2_T200_EXPIRY);
}

void l2p_transmit_enquiry(ORVA100_Context* context, cct* link) {
    l2p_build_SUPERVISORY_frame(context, link, link->own_busy ? u8{S_RNR} : u8{S_RR}, 1,
                                link->cr_cmd_tx);
    l2p_reset_timer(context, link, L2_T200_EXPIRY);
}

void l2p_enquiry_response(ORVA100_Context* context, cct* link) {
    l2p_build_SUPERVISORY_frame(context, link, link->own_busy ? u8{S_RNR} : u8{S_RR}, 1,
                                link->cr_rsp_tx);
}

void l2p_clear_exception_conditions(ORVA100_Context* context, cct* link) {
    link->peer_busy = 0;
    link->reject_exception = 0;
    link->own_busy = 0;
    l2p_stop_timer(context, link, L2_BUSY_RECHECK);
}

void l2p_establish_data_link(ORVA100_Context* context, cct* link) {
    l2p_clear_exception_conditions(context, link);
    link->rc = 0;
    l2p_build_SABM_frame(context, link, 1, link->cr_cmd_tx);
    l2p_stop_timer(context, link, L2_T203_EXPIRY);
    l2p_reset_timer(context, link, L2_T200_EXPIRY);
    l2p_new_state(context, link, L2_AWAITING_ESTABLISHMENT);
}

void l2p_NR_error_recovery(ORVA100_Context* context, cct* link) {
    l2p_send_mdl_error(context, link, MDL_J_NR_ERROR);
    l2p_establish_data_link(context, link);
    link->l3_initiated = 0;
}

void l2p_empty_the_cct_queue(ORVA100_Context* context, cct* link) {
    free_queue(context, &link->ack_queue);
    free_queue(context, &link->transmit_queue);
}

void l2p_process_stable_state_in_S4(ORVA100_Context* context, cct* link) {
    if (l2_us_switch(context)) {
        l2p_establish_data_link(context, link);
        link->l3_initiated = 0;
    }
}

/* ---------------------------------------------------------------- task routine */

/* Layer 1 came up: links waiting for it go on with their first request. */
static void l2p_layer1_active(ORVA100_Context* context) {
    for (cct& link : context->cct) {
        if (link.tei == TEI_FREE || link.channel != 0 || link.state == L2_UNUSED) {
            continue;
        }
        switch (link.state) {
        case L2_ASSIGN_AWAITING_TEI:
        case L2_ESTABLISH_AWAITING_TEI:
            l2p_management_notice(context, &link, DL_RELEASE_IND);
            l2p_release_link(context, &link);
            continue;
        case L2_AWAITING_RELEASE:
            l2p_management_notice(context, &link, DL_RELEASE_IND);
            free_queue(context, &link.pending_queue);
            l2p_empty_the_cct_queue(context, &link);
            l2p_stop_timer(context, &link, L2_T200_EXPIRY);
            l2p_new_state(context, &link, L2_TEI_ASSIGNED);
            continue;
        case L2_TEI_ASSIGNED:
            if (link.sapi == SAPI_PACKET && link.tei < TEI_FIRST_AUTOMATIC) {
                l2p_establish_data_link(context, &link);
                link.l3_initiated = 0;
            }
            break;
        case L2_MULTIPLE_FRAME:
        case L2_TIMER_RECOVERY:
            if (link.line_lost != 0) {
                /* What waits in the transmit queue goes out behind the UA. */
                link.line_lost = 0;
                l2p_establish_data_link(context, &link);
                link.l3_initiated = 0;
            }
            break;
        default:
            break;
        }
        if (KS_buffer* first = dequeue(&link.pending_queue, 1)) {
            first->owner_routine = L2_routine;
            PutTask(L2_routine, first);
        }
        free_queue(context, &link.pending_queue);
    }
}

/* Layer 1 went down. An established link stays established for layer 3,
   so that active calls live on, but the network's side of it may not have
   survived the deactivation: nothing is sent on it (its timers stop, new
   frames wait in the transmit queue and ask for the line) until it has
   been established again on the returning line. A frame sent into a data
   link the network no longer has would be lost at the re-establishment
   its answer brings. */
static void l2p_layer1_inactive(ORVA100_Context* context) {
    for (cct& link : context->cct) {
        if (link.tei == TEI_FREE || link.channel != 0 || link.state == L2_UNUSED) {
            continue;
        }
        free_queue(context, &link.pending_queue);
        if (link.state <= L2_ESTABLISH_AWAITING_TEI) {
            l2p_management_notice(context, &link, DL_RELEASE_IND);
            l2p_release_link(context, &link);
        } else if (link.state <= L2_AWAITING_RELEASE) {
            l2p_management_notice(context, &link, DL_RELEASE_IND);
            l2p_empty_the_cct_queue(context, &link);
            l2p_clear_exception_conditions(context, &link);
            l2p_stop_timer(context, &link, L2_T200_EXPIRY);
            l2p_stop_timer(context, &link, L2_T203_EXPIRY);
            l2p_new_state(context, &link, L2_TEI_ASSIGNED);
        } else {
            link.line_lost = 1;
            l2p_stop_timer(context, &link, L2_T200_EXPIRY);
            l2p_stop_timer(context, &link, L2_T203_EXPIRY);
            /* I frames not yet acknowledged may never have reached the
               network (one sent as the line went is lost on it): they go
               out again behind the re-establishment, which the line is
               asked for at once. */
            bool requeued = false;
            while (PLIST_ENTRY entry = Q_ExInterlockedRemoveTailList(&link.ack_queue)) {
                enqueue(&link.transmit_queue, CONTAINING_RECORD(entry, KS_buffer, queue_entry), 0);
                l2p_decrement_Vs(&link);
                requeued = true;
            }
            if (requeued) {
                Phys_Activate(context);
            }
        }
    }
}

/* The B2 protocol of an incoming data call whose B2 is not yet known, from
   the first frame on its B channel: an X.75 SABM, a V.120 command on link
   256, PPP in HDLC, or anything else (a frame shorter than two octets
   included) as transparent HDLC. The detection timer stops, the channel's
   frame size follows the protocol, and the application is told which
   protocol was found. TRUE when the frame goes on to the data link; the
   first frame of a protocol without one is kept as the call's early data
   behind its CONNECT_B3_IND. */
static bool l2p_detect_b2(ORVA100_Context* context, KS_buffer* buffer, cst* call) {
    const u8 channel = buffer->address.channel;
    const u16 registered =
        context->card != nullptr ? GetBlkSize(context->card, call->appl_id, 1) : 0;
    if (channel - 1u < 2u) {
        stop_timer(context, context->detect_timer[channel - 1]);
        context->detect_timer[channel - 1] = nullptr;
    }
    cst_plci& plci = call->plci_part;
    const u8 first = buffer->length >= 2 ? buffer->data[0] : 0;
    const u8 second = buffer->length >= 2 ? buffer->data[1] : 0;
    u32 reported = L2_PROT_OTHER;
    /* A SABM (0x2F) from address B, with the poll bit (0x10) or without:
       LAPB allows either, and the UA's F bit follows it. */
    if (first == 0x01 && (second & 0xEF) == 0x2F) {
        plci.b2_protocol = B2_X75;
        reported = L2_PROT_X75;
    } else if (first == 0x08 && second == 0x01) {
        plci.b2_protocol = B2_V120_FIRST;
        plci.b3_protocol = 0;
        reported = L2_PROT_V120;
    } else if (first == 0xFF && second == 0x03) {
        plci.b2_protocol = B2_PPP;
        plci.b3_protocol = 0;
    } else {
        plci.b2_protocol = B2_TRANSPARENT;
        plci.b3_protocol = 0;
    }
    if (channel < CHANNELS) {
        context->chan_block[channel].block_size = L1_block_size(registered, plci.b2_protocol);
    }
    if (KS_buffer* message = new_pool0(context)) {
        if (u8* at = buffer_adjust(message, L2_PROT_SIZE)) {
            std::memset(at, 0, L2_PROT_SIZE);
            ISDNORVA_L2_Prot(context->card, at, call->appl_id, reported);
            PutTask(Interface_routine, message);
        } else {
            deallocate_buffer(context, message);
        }
    }
    if (plci.b2_protocol == B2_X75 || plci.b2_protocol == B2_V120_FIRST) {
        set_B_protocol_default_value(call);
        return true;
    }
    KS_buffer view{};
    view.call = call;
    view.address.channel = channel;
    NCCI_ConnB3Ind(context, &view);
    buffer->call = call;
    buffer->task_event = 0;
    enqueue(&call->ncci.queue[1], buffer, 1);
    return false;
}

void L2_routine(ORVA100_Context* context, KS_buffer* buffer) {
    const u8 channel = buffer->address.channel;
    if (channel < CHAN_TAB_ENTRIES) {
        context->Task_data[TASK_DATA_LAPD].working = &context->chan_tab[channel];
    }
    const u16 event = buffer->task_event;
    /* A line that went down while T4 runs is down for this request. */
    if (channel == 0 && event != PH_ACTIVATE_IND && event != PH_DEACTIVATE_IND &&
        L1_take_deactivation(context)) {
        l2p_layer1_inactive(context);
    }
    if (event >= DL_DATA_REQ && event <= L2_BUSY_RECHECK) {
        l2p_p_event_function[event](context, buffer);
        return;
    }
    switch (event) {
    case PH_ACTIVATE_IND:
        deallocate_buffer(context, buffer);
        l2p_layer1_active(context);
        return;
    case PH_DEACTIVATE_IND:
        deallocate_buffer(context, buffer);
        l2p_layer1_inactive(context);
        return;
    case TASK_EVENT_RETURNED: {
        /* A copy layer 1 has sent: the next frame may follow it. A link
           released meanwhile, or made anew, counts no frame of its own. */
        cct* link = l2p_find_cct_entry(context, address_value(buffer->address));
        deallocate_buffer(context, buffer);
        if (link != nullptr && link->in_layer1 != 0) {
            --link->in_layer1;
            l2p_send_I_frames(context, link);
        }
        return;
    }
    case PH_DATA_IND:
        if (channel != 0 && l2p_b2_of_channel(context, channel) == B2_UNKNOWN &&
            l2p_call_of_channel(context, channel) != nullptr &&
            !l2p_detect_b2(context, buffer, l2p_call_of_channel(context, channel))) {
            return;
        }
        l2p_data_parsing(context, buffer);
        return;
    default:
        l2p_unhandled(context, nullptr, l2p_request_name(event));
        deallocate_buffer(context, buffer);
        return;
    }
}

} // namespace isdnorva
