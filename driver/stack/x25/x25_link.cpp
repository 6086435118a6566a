/* The X.25 task: its entry, the packet link of each channel with the
   restart procedure, the packets the stack builds itself, and the
   conversion between the application's B3 messages and packets. */
#include "x25.h"

#include "capi.h"
#include "capi20.h"
#include "lapd.h"

#include <algorithm>
#include <cstring>

namespace isdnorva {

namespace {

// T.90 puts two octets in front of a block: the identifier 0x01, then an octet that carries M in
// its top bit and Q in the next.
enum : u8 { T90_ID = 0x01, T90_M = 0x80, T90_Q = 0x40, T90_HEADER = 2 };
// Bits of the DATA_B3 Flags word. They are translated to and from the T.90 octet here, and
// x25_relay_to_L4 sets them from a received packet.
enum : u16 { FLAG_Q = 1, FLAG_M = 2, FLAG_D = 4, FLAG_EXPEDITED = 8 };
// The NCPI begins with a flags octet, the logical channel group and the channel number; a packet's
// contents behind its header start at this offset.
enum : u8 { NCPI_CONTENTS = 3 };

// Reads through the current call, so select_channel must have run with a call record before this
// or packet_layer is used.
u16 b3_of(ORVA100_Context* context) {
    return x25_cur_call(context)->plci_part.b3_protocol;
}
// B3 protocols 2 and 3 run the packet layer. With the others the logical connection is the
// B-channel link itself, and the packet link's state only tells whether that is up.
bool packet_layer(ORVA100_Context* context) {
    const u16 b3 = b3_of(context);
    return b3 == 2 || b3 == 3;
}
u8 cur_channel(ORVA100_Context* context) {
    return static_cast<u8>(context->x25_word);
}

/* The working fields for a channel and its call. */
void select_channel(ORVA100_Context* context, u8 channel, cst* record) {
    // The channel indexes x25_links directly, so callers check it against 0 and X25_LINKS first.
    context->x25_word = channel;
    context->x25_work[0] = &context->x25_links[channel];
    x25_select_call(context, record);
}

void set_link_state(ORVA100_Context* context, u8 state) {
    x25_link* link = x25_cur_link(context);
    // The change is traced before the new state is stored, because the trace needs the old name
    // too. Setting the same state again leaves no trace.
    if (link->state != state) {
        trace_machine(context, "X.25 link B", cur_channel(context),
                      x25_link_state_name(link->state), x25_link_state_name(state), Trace::Change);
    }
    link->state = state;
}

// Ends T20, the restart timer. The field is cleared as well, so that it doesn't go on naming a
// buffer whose wait is over. It is also called while no timer runs and the field is null.
void x25_stop_link_timer(ORVA100_Context* context) {
    x25_link* link = x25_cur_link(context);
    stop_timer(context, link->restart_timer);
    link->restart_timer = nullptr;
}

// Frees the requests that wait for the packet link, for the cases where the link goes down or the
// connection ends before they could be sent.
void x25_release_held_buffers(ORVA100_Context* context) {
    while (KS_buffer* held = dequeue(&x25_cur_link(context)->queue, 1)) {
        deallocate_buffer(context, held);
    }
}

// The link's queue owns the buffer from here on. A caller sets its own pointer to null so that the
// end of x25_process_link_stev doesn't free it too.
void hold(ORVA100_Context* context, KS_buffer* buffer) {
    enqueue(&x25_cur_link(context)->queue, buffer, 1);
}

/* A primitive without data to LAPD for the channel's link. */
void to_L2(ORVA100_Context* context, u16 event) {
    KS_buffer* buffer = x25_packet_buffer(context, 0);
    if (buffer == nullptr) {
        return;
    }
    buffer->call = x25_cur_call(context);
    x25_enqueuetoL2(context, buffer, event);
}
void x25_generate_dl_establish(ORVA100_Context* context) {
    to_L2(context, DL_ESTABLISH_REQ);
}
void x25_generate_dl_release(ORVA100_Context* context) {
    to_L2(context, DL_RELEASE_REQ);
}
/* The link of a call that goes on is released with the peer. */
void x25_release_link_with_peer(ORVA100_Context* context) {
    KS_buffer* buffer = x25_packet_buffer(context, 0);
    if (buffer == nullptr) {
        return;
    }
    // The flag distinguishes this release from the plain one of x25_generate_dl_release.
    // x25_enqueuetoL2 leaves data_flags alone, so it can be set beforehand.
    buffer->data_flags = DL_RELEASE_WITH_PEER;
    x25_enqueuetoL2(context, buffer, DL_RELEASE_REQ);
}

/* An NCPI serves one message: once an indication has carried it or a
   packet has been built from it, it is forgotten, so that a later request
   without NCPI never sends an old packet's contents as its own. */
void forget_ncpi(ORVA100_Context* context) {
    x25_cur_call(context)->ncci.ncpi_length = 0;
}

/* The Reason of a connection that ends with its link: none when the
   application's DISCONNECT_B3_REQ released the link. */
u16 link_down_reason(ORVA100_Context* context) {
    // Both conditions are needed: the connection must be waiting for its disconnect and the
    // application must have asked for it. A link the peer drops during data transfer therefore
    // gives 0x3302, a requested release gives 0.
    const NCCI_data& n = x25_cur_call(context)->ncci;
    return n.state == NCCI_DISC_ASKED && n.local_disconnect != 0 ? u16{0}
                                                                 : u16{X25_REASON_LINK_LOST};
}

/* The logical connection ends with the packet link. */
void end_connection(ORVA100_Context* context, u16 reason) {
    // The NCPI is dropped before the indication is built, so that DISCONNECT_B3_IND carries no
    // contents of an earlier packet. The builder gets the Reason through info_word.
    cst* record = x25_cur_call(context);
    forget_ncpi(context);
    record->ncci.info_word = reason;
    KS_buffer view = x25_view_of_call(context);
    NCCI_DiscB3Ind(context, &view);
}

// T20 isn't started here: x25_enqueuetoL2 recognises the packet type and starts it, so every
// RESTART REQUEST sent this way is timed.
void send_restart(ORVA100_Context* context) {
    x25_pkt_to_L2(context, X25_RESTART_REQUEST, 0);
}

/* Keeps up to what the NCPI holds of a packet's contents behind its header. */
void store_ncpi(ORVA100_Context* context, const u8* contents, u16 length, u8 flags) {
    NCCI_data& n = x25_cur_call(context)->ncci;
    const x25_lcn* lcn = x25_cur_lcn(context);
    // Contents longer than the room behind the three leading octets are cut, which keeps the copy
    // inside ncpi.
    const u16 kept = std::min<u16>(length, u16(NCPI_MAX - u32{NCPI_CONTENTS}));
    n.ncpi[0] = flags;
    n.ncpi[1] = lcn->group;
    n.ncpi[2] = lcn->number;
    std::memcpy(n.ncpi + NCPI_CONTENTS, contents, kept);
    n.ncpi_length = static_cast<u16>(NCPI_CONTENTS + kept);
}

// Hands the waiting requests to the packet state machine in queue order. Callers set the link
// READY first, and the buffers no longer pass through x25_process_link_stev.
void run_held(ORVA100_Context* context) {
    while (KS_buffer* held = dequeue(&x25_cur_link(context)->queue, 1)) {
        x25_process_L4_buffer(context, held);
    }
}

/* A RESTART or RESTART CONFIRMATION; whether a RESTART CONFIRMATION is due. */
bool x25_process_restart(ORVA100_Context* context, const KS_buffer* buffer) {
    cst* record = x25_cur_call(context);
    x25_lcn* lcn = x25_cur_lcn(context);
    const u8* p = buffer->data;
    const bool confirmation = p[2] == X25_RESTART_CONFIRMATION;
    const bool connection = record->ncci.state != NCCI_NONE;
    // Logical channel 0 means that the whole packet link restarts. A restart packet bearing the
    // call's own channel number is an error that clears the call, and one for another number is
    // ignored.
    if (p[1] == 0) {
        if (confirmation) {
            return false;
        }
        // A RESTART without even a cause octet isn't confirmed; an existing connection is cleared
        // instead.
        if (buffer->length < 4) {
            if (connection) {
                x25_send_reset_clear(context);
            }
            return false;
        }
        const u16 b3 = b3_of(context);
        if (connection && b3 >= 1 && b3 <= 3) {
            // Whether a call existed is noted before the channel is set up afresh, so the later
            // steps act on the state in which the restart found it.
            const bool call = lcn->state != X25_ST_READY;
            x25_init_chan(context);
            x25_empty_lct_in_out_queues(context);
            // The application is told with reason 0x3303 before the channel returns to READY. A
            // channel without a call is reset without an indication.
            if (call) {
                end_connection(context, X25_REASON_RESTART);
                x25_lcn_state(context, X25_ST_READY);
            }
        }
        // The confirmation is due even when there was no connection to end, since the restart
        // concerns the packet link and not a call.
        return true;
    }
    if (p[1] == lcn->number) {
        x25_send_reset_clear(context);
    }
    return false;
}

void restarted(ORVA100_Context* context, const KS_buffer* buffer, bool confirm_now) {
    // The restart takes effect first, whatever confirm_now says. It is false while an own RESTART
    // REQUEST is outstanding: the two requests cross, and each side takes the other's as the
    // confirmation.
    if (x25_process_restart(context, buffer) && confirm_now) {
        x25_pkt_to_L2(context, X25_RESTART_CONFIRMATION, 0);
    }
}

// Runs one event through the packet link's state machine and takes over the buffer. A case that
// passes the buffer on sets the pointer to null; otherwise it is freed at the end.
void x25_process_link_stev(ORVA100_Context* context, KS_buffer* buffer, u8 event) {
    x25_link* link = x25_cur_link(context);
    const u16 b3 = b3_of(context);
    const bool packets = b3 == 2 || b3 == 3;
    // State and event form one key. Events stay below 16, so the pairs can't collide: WAITING (5)
    // with PACKET (9) gives 5 * 16 + 9 = 89.
    switch (link->state * 16 + event) {
    // The peer set the link up. With a packet layer its RESTART or first packet is awaited.
    // Without one this is an incoming connection, and the link stays DOWN until CONNECT_B3_RESP
    // accepts it.
    case X25_LINK_DOWN * 16 + X25_LE_UP:
        if (packets) {
            set_link_state(context, X25_LINK_WAITING);
        } else {
            KS_buffer view = x25_view_of_call(context);
            NCCI_ConnB3Ind(context, &view);
        }
        break;
    case X25_LINK_DOWN * 16 + X25_LE_REQUEST:
        // A packet-layer request must wait until the restart is done, so it is held. Without a
        // packet layer it only asks for the link, and its buffer has served its purpose.
        if (packets) {
            hold(context, buffer);
            buffer = nullptr;
        }
        x25_generate_dl_establish(context);
        set_link_state(context, X25_LINK_ESTABLISHING);
        break;
    // The link this side asked for is up. Without a packet layer the connection is active at once;
    // B3 protocol 2 starts the restart procedure itself, while protocol 3 waits for the peer to
    // begin.
    case X25_LINK_ESTABLISHING * 16 + X25_LE_UP:
        if (!packets) {
            KS_buffer view = x25_view_of_call(context);
            NCCI_ConnB3ActInd(context, &view);
            set_link_state(context, X25_LINK_READY);
        } else if (b3 == 2) {
            link->retry = 0;
            send_restart(context);
            set_link_state(context, X25_LINK_RESTARTING);
        } else {
            set_link_state(context, X25_LINK_WAITING);
        }
        break;
    case X25_LINK_ESTABLISHING * 16 + X25_LE_DOWN:
    case X25_LINK_RESTARTING * 16 + X25_LE_DOWN:
    case X25_LINK_WAITING * 16 + X25_LE_DOWN:
        /* A connection asked for learns that the link is gone. */
        x25_release_held_buffers(context);
        x25_stop_link_timer(context);
        // The Reason is worked out from the connection's state before the NCCI layer is told of
        // the end.
        end_connection(context, link_down_reason(context));
        set_link_state(context, X25_LINK_DOWN);
        break;
    case X25_LINK_ESTABLISHING * 16 + X25_LE_REQUEST:
    case X25_LINK_RESTARTING * 16 + X25_LE_REQUEST:
    case X25_LINK_WAITING * 16 + X25_LE_REQUEST:
        hold(context, buffer);
        buffer = nullptr;
        break;
    // The data link was set up anew while a restart was outstanding, so the procedure begins again
    // with its full number of tries.
    case X25_LINK_RESTARTING * 16 + X25_LE_UP:
        x25_stop_link_timer(context);
        link->retry = 0;
        send_restart(context);
        break;
    // Either packet ends the restart, the peer's own RESTART counting as the answer. None is
    // confirmed here, and the held requests follow once the link is READY.
    case X25_LINK_RESTARTING * 16 + X25_LE_RESTART:
    case X25_LINK_RESTARTING * 16 + X25_LE_RESTART_CONFM:
        x25_stop_link_timer(context);
        restarted(context, buffer, false);
        set_link_state(context, X25_LINK_READY);
        run_held(context);
        break;
    // One repetition is allowed: the first expiry finds retry 0, sets it to 1 and sends again. The
    // second takes the link as READY without an answer and lets the held requests go.
    case X25_LINK_RESTARTING * 16 + X25_LE_T20:
        if (link->retry == 0) {
            link->retry = 1;
            send_restart(context);
            break;
        }
        set_link_state(context, X25_LINK_READY);
        run_held(context);
        break;
    // The packet layer drops its channel variables and queued data before the application learns
    // of the end, and the logical channel returns to READY afterwards.
    case X25_LINK_READY * 16 + X25_LE_DOWN:
        if (packets) {
            x25_init_chan(context);
            x25_empty_lct_in_out_queues(context);
        }
        end_connection(context, link_down_reason(context));
        if (packets) {
            x25_lcn_state(context, X25_ST_READY);
        }
        set_link_state(context, X25_LINK_DOWN);
        break;
    // The link stays READY. A restart for channel 0 is confirmed at once; a confirmation that
    // nobody waits for changes nothing.
    case X25_LINK_READY * 16 + X25_LE_RESTART:
    case X25_LINK_READY * 16 + X25_LE_RESTART_CONFM:
        restarted(context, buffer, true);
        break;
    case X25_LINK_READY * 16 + X25_LE_REQUEST:
        x25_process_L4_buffer(context, buffer);
        buffer = nullptr;
        break;
    case X25_LINK_READY * 16 + X25_LE_PACKET:
        x25_process_L2_buffer(context, buffer);
        buffer = nullptr;
        break;
    // The confirmation goes out before the held requests, so that the peer has its restart
    // answered before a CALL REQUEST reaches it.
    case X25_LINK_WAITING * 16 + X25_LE_RESTART:
        x25_stop_link_timer(context);
        restarted(context, buffer, true);
        set_link_state(context, X25_LINK_READY);
        run_held(context);
        break;
    case X25_LINK_WAITING * 16 + X25_LE_PACKET:
        /* The peer's first packet makes the link ready: what waited goes. */
        set_link_state(context, X25_LINK_READY);
        // The peer's packet is handled before the held requests, which keeps the order in which
        // they took effect on the line.
        x25_process_L2_buffer(context, buffer);
        buffer = nullptr;
        run_held(context);
        break;
    // Pairs without a case, such as a packet while the link is DOWN (key 9), are only traced, and
    // the buffer is freed below.
    default:
        trace_machine(context, "X.25 link B", cur_channel(context),
                      x25_link_state_name(link->state), x25_link_event_name(event),
                      Trace::Unhandled);
        break;
    }
    deallocate_buffer(context, buffer);
}

// Entry for what LAPD delivers. Data of calls without a packet layer goes straight to the
// application; the rest is turned into a link event.
void x25_process_layer2_buffer(ORVA100_Context* context, KS_buffer* buffer) {
    const u8 channel = buffer->address.channel;
    /* Packet calls on the D channel are not served: no call record
       carries their B3 settings. */
    if (channel == 0 || channel >= X25_LINKS || buffer->call == nullptr) {
        deallocate_buffer(context, buffer);
        return;
    }
    select_channel(context, channel, buffer->call);
    // 0 stands for no event: each break below that leaves it so ends in the buffer being freed.
    u8 event = 0;
    switch (buffer->task_event) {
    case DL_DATA_IND: {
        const u8* p = buffer->data;
        const u16 b3 = b3_of(context);
        if (buffer->length == 0) {
            break;
        }
        if (b3 == 0 || b3 == 1) {
            buffer->data_flags = 0;
            if (b3 == 1) {
                if (buffer->length < T90_HEADER) {
                    break;
                }
                // The second T.90 octet becomes the Flags word before the header is stripped: 0xC0
                // gives M and Q, that is 3, and 0x80 gives M alone, 2.
                buffer->data_flags = static_cast<u16>(((p[1] & T90_M) != 0 ? FLAG_M : 0) |
                                                      ((p[1] & T90_Q) != 0 ? FLAG_Q : 0));
                buffer_adjust(buffer, -T90_HEADER);
            }
            NCCI_DataB3Ind(context, buffer);
            return;
        }
        if (b3 != 2 && b3 != 3) {
            break;
        }
        const u16 modulo = x25_modulo(buffer->call);
        const u8 format = modulo == 128 ? X25_GFI_MODULO_128 : X25_GFI_MODULO_8;
        // Packets whose format bits don't match the configured modulo are dropped, and so are
        // DIAGNOSTIC packets. Octet 2 is read only when the length shows that it is there.
        if ((p[0] & X25_GFI_FORMAT) != format || (buffer->length >= 3 && p[2] == X25_DIAGNOSTIC)) {
            break;
        }
        // Everything but the two restart packets counts as an ordinary packet, short ones
        // included; their type is judged later by the packet state machine.
        event = X25_LE_PACKET;
        if (buffer->length >= 3 && p[2] == X25_RESTART_REQUEST) {
            event = X25_LE_RESTART;
        } else if (buffer->length >= 3 && p[2] == X25_RESTART_CONFIRMATION) {
            event = X25_LE_RESTART_CONFM;
        }
        break;
    }
    // Indication and confirmation need no distinction, because the link state tells who asked:
    // DOWN means the peer did, ESTABLISHING this side.
    case DL_ESTABLISH_IND:
    case DL_ESTABLISH_CONF:
        event = X25_LE_UP;
        break;
    case DL_RELEASE_IND:
    case DL_RELEASE_CONF:
        event = X25_LE_DOWN;
        break;
    default:
        break;
    }
    if (event == 0) {
        deallocate_buffer(context, buffer);
        return;
    }
    x25_process_link_stev(context, buffer, event);
}

/* DISCONNECT_B3_REQ. A virtual call on a ready packet link is cleared on
   the line, so that the peer frees its channel too: DISCONNECT_B3_IND
   follows the peer's CLEAR CONFIRMATION (or the second T23 expiry).
   Without a packet layer the connection is the link itself: a ready link
   is released with the peer (DISC, UA) and DISCONNECT_B3_IND follows the
   release. Otherwise the connection ends at once; a request still held
   for the link goes with it. */
void disconnect_requested(ORVA100_Context* context, bool packets) {
    if (!packets && x25_cur_link(context)->state == X25_LINK_READY) {
        x25_release_link_with_peer(context);
        return;
    }
    const u8 state = x25_cur_lcn(context)->state;
    if (packets && x25_cur_link(context)->state == X25_LINK_READY && state != X25_ST_READY &&
        state != X25_ST_CLEAR_SENT) {
        // The old call timer is stopped before the packet goes, since sending the CLEAR REQUEST
        // starts the new one by way of x25_enqueuetoL2. The other order would stop the wait for
        // the confirmation.
        x25_stop_lcn_timer(context);
        x25_pkt_to_L2(context, X25_CLEAR_REQUEST, 0);
        x25_lcn_state(context, X25_ST_CLEAR_SENT);
        return;
    }
    if (x25_cur_link(context)->state != X25_LINK_READY) {
        x25_release_held_buffers(context);
    }
    end_connection(context, 0);
}

// Entry for the application's messages. The channel comes from the call record rather than the
// buffer's address. Data without a packet layer goes directly to LAPD; what needs the link becomes
// a REQUEST event.
void x25_process_CAPI_buffer(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = buffer->call;
    const u8 channel = record != nullptr ? record->l3.b_channel : 0;
    if (channel == 0 || channel >= X25_LINKS) {
        deallocate_buffer(context, buffer);
        return;
    }
    select_channel(context, channel, record);
    const u16 b3 = record->plci_part.b3_protocol;
    const bool packets = b3 == 2 || b3 == 3;
    u16 primitive = 0;
    switch (buffer->task_event) {
    case CW_CONNECT_B3_REQ: {
        x25_lcn* lcn = x25_cur_lcn(context);
        // The group is the low four bits of the second NCPI octet (0x13 gives 3), or 0 when the
        // NCPI is too short. The number is 1, as a channel carries a single virtual call.
        lcn->group = record->ncci.ncpi_length >= 2 ? record->ncci.ncpi[1] & X25_GFI_GROUP : 0;
        lcn->number = 1;
        primitive = X25_PR_CALL;
        break;
    }
    case CW_DISCONNECT_B3_REQ:
        deallocate_buffer(context, buffer);
        disconnect_requested(context, packets);
        return;
    case CW_DATA_B3_REQ:
        if (b3 == 1) {
            // The header is put in front of the data in place. A buffer without head room for two
            // octets is freed and its data isn't sent.
            u8* at = buffer_adjust(buffer, T90_HEADER);
            if (at == nullptr) {
                deallocate_buffer(context, buffer);
                return;
            }
            at[0] = T90_ID;
            at[1] = static_cast<u8>(((buffer->data_flags & FLAG_M) != 0 ? T90_M : 0) |
                                    ((buffer->data_flags & FLAG_Q) != 0 ? T90_Q : 0));
        }
        if (!packets) {
            x25_enqueuetoL2(context, buffer, DL_DATA_REQ);
            return;
        }
        // Expedited data travels as an INTERRUPT packet, apart from the ordinary data stream.
        primitive = (buffer->data_flags & FLAG_EXPEDITED) != 0 ? X25_PR_EXPEDITED : X25_PR_DATA;
        break;
    case CW_RESET_B3_REQ:
        primitive = packets ? X25_PR_RESET : 0;
        break;
    case CW_CONNECT_B3_RESP:
        if (!packets) {
            KS_buffer view = x25_view_of_call(context);
            // info_word holds the application's answer, 0 for acceptance. Accepting completes what
            // the DOWN and LINK_UP case began, and only now is the link READY.
            if (record->ncci.info_word == 0) {
                NCCI_ConnB3ActInd(context, &view);
                set_link_state(context, X25_LINK_READY);
            } else {
                NCCI_DiscB3Ind(context, &view);
            }
            deallocate_buffer(context, buffer);
            return;
        }
        primitive = record->ncci.info_word == 0 ? X25_PR_CALL_ACCEPT : X25_PR_CLEAR;
        break;
    case CW_RESET_B3_RESP:
        primitive = packets ? X25_PR_RESET_RESP : 0;
        break;
    default:
        break;
    }
    if (primitive == 0) {
        deallocate_buffer(context, buffer);
        return;
    }
    /* Without a packet layer a connection asked for on a link already up
       is active at once. */
    if (!packets && x25_cur_link(context)->state == X25_LINK_READY) {
        KS_buffer view = x25_view_of_call(context);
        NCCI_ConnB3ActInd(context, &view);
        deallocate_buffer(context, buffer);
        return;
    }
    // The primitive replaces the message code in the buffer itself, so it is still there when a
    // held request is run later.
    buffer->task_event = primitive;
    x25_process_link_stev(context, buffer, X25_LE_REQUEST);
}

// Entry for the task's own timers. T20 belongs to the packet link and the others to the logical
// channel, so each is compared with its own running timer and a stale expiry goes no further.
void x25_process_timeout(ORVA100_Context* context, KS_buffer* buffer) {
    const u8 channel = buffer->address.channel;
    if (buffer->task_event == 0 || channel == 0 || channel >= X25_LINKS ||
        buffer->call == nullptr) {
        deallocate_buffer(context, buffer);
        return;
    }
    select_channel(context, channel, buffer->call);
    if (buffer->task_event == X25_EV_T20) {
        if (timer_expired_for(context, &x25_cur_link(context)->restart_timer, buffer)) {
            x25_process_link_stev(context, buffer, X25_LE_T20);
        }
        return;
    }
    if (!x25_call_timer_expired(context, buffer)) {
        return;
    }
    // x25_process_state takes no arguments but the context, so the event and the buffer must be in
    // the working fields before the call.
    context->x25_flags[X25_WORK_EVENT] = static_cast<u8>(buffer->task_event);
    x25_set_cur_buffer(context, buffer);
    x25_process_state(context);
}

} // namespace

// Every link starts DOWN with no timer. The null pointer matters because later code stops and
// compares restart_timer without asking whether one was started.
void x25_init(ORVA100_Context* context) {
    for (x25_link& link : context->x25_links) {
        link.state = X25_LINK_DOWN;
        link.retry = 0;
        link.restart_timer = nullptr;
    }
}

// Dispatches by the origin of the buffer, and the handler chosen takes the buffer over.
void X25_routine(ORVA100_Context* context, KS_buffer* buffer) {
    switch (buffer->task_origin) {
    case ORIGIN_LAPD:
        x25_process_layer2_buffer(context, buffer);
        break;
    case ORIGIN_NCCI:
        x25_process_CAPI_buffer(context, buffer);
        break;
    case ORIGIN_X25:
        x25_process_timeout(context, buffer);
        break;
    default:
        deallocate_buffer(context, buffer);
        break;
    }
    // By now the buffer has been freed, queued or passed on, so the working field must not keep
    // naming it until the next one arrives.
    x25_set_cur_buffer(context, nullptr);
}

u16 x25_data_limit(const cst* record) {
    /* Without a packet layer a block goes whole in one I frame. */
    const u16 frame =
        l2p_is_x75(record->plci_part.b2_protocol) ? u16{L2_X75_INFO_LIMIT} : u16{L2_INFO_LIMIT};
    switch (record->plci_part.b3_protocol) {
    case 0:
        return frame;
    case 1:
        return static_cast<u16>(frame - T90_HEADER);
    default:
        return CAPI_MAX_BLOCK_LENGTH;
    }
}

KS_buffer* x25_packet_buffer(ORVA100_Context* context, u16 room) {
    const u8 channel = cur_channel(context);
    // Small packets use the D-channel pool, with at least 8 octets left in front of the packet.
    // Larger ones need the pool of the B channel, which is why the channel number is checked only
    // for them.
    const bool small = u32{room} + 8 <= POOL0_ROOM;
    if (!small && (channel == 0 || channel >= CHANNELS)) {
        return nullptr;
    }
    KS_buffer* buffer = allocate_buffer(context, small ? u16{POOL_D} : u16{channel});
    if (buffer == nullptr) {
        return nullptr;
    }
    // The data pointer starts at the far end of the buffer's room because packets are built
    // backwards: the last octets go in first and each buffer_adjust moves the start forward for
    // what precedes them.
    buffer->data = reinterpret_cast<u8*>(buffer + 1) +
                   (small ? u32{POOL0_ROOM} : u32{POOLB_HEAD_ROOM} + POOLB_DATA_ROOM);
    buffer->length = 0;
    return buffer;
}

// The common way to LAPD. It stamps channel, call and origin on the buffer and starts the timer a
// packet waits under, so that senders needn't do it themselves.
void x25_enqueuetoL2(ORVA100_Context* context, KS_buffer* buffer, u16 event) {
    buffer->task_event = event;
    buffer->address = KS_address{};
    buffer->address.channel = cur_channel(context);
    buffer->call = x25_cur_call(context);
    buffer->task_origin = ORIGIN_X25;
    if (event == DL_DATA_REQ && packet_layer(context) && buffer->length >= 3) {
        const u8 type = buffer->data[2];
        if (type == X25_RESTART_REQUEST) {
            const u32 ms = x25_timer_ms(b3_of(context), type);
            // The running timer is stopped before its field is overwritten, otherwise nothing
            // could stop it any more.
            x25_stop_link_timer(context);
            x25_cur_link(context)->restart_timer = x25_start_timer(context, ms, X25_EV_T20);
        } else {
            x25_set_lcn_timer(context, type);
        }
    }
    // LAPD owns the buffer from here, so the packet type had to be read before this point.
    PutTask(L2_routine, buffer);
}

void x25_pkt_to_L2(ORVA100_Context* context, u8 type, u8 cause) {
    const x25_lcn* lcn = x25_cur_lcn(context);
    const u16 modulo = x25_modulo(x25_cur_call(context));
    const u8 format = modulo == 128 ? X25_GFI_MODULO_128 : X25_GFI_MODULO_8;
    // The shortest form is these first three octets; the cases below lengthen it. With modulo 8,
    // group 0, channel 1 and V(R) 3, an RR becomes 0x10 0x01 0x61; with modulo 128 it is 0x20 0x01
    // 0x01 0x06.
    u8 packet[5] = {static_cast<u8>(format | (lcn->group & X25_GFI_GROUP)), lcn->number, type,
                    cause, 0};
    u16 length = 3;
    switch (type) {
    case X25_RR:
    case X25_RNR:
        if (modulo == 128) {
            packet[3] = static_cast<u8>(lcn->vr << 1);
            length = 4;
        } else {
            packet[2] = static_cast<u8>(lcn->vr << 5 | type);
        }
        break;
    // Cause and diagnostic follow the type, the diagnostic being 0.
    case X25_CLEAR_REQUEST:
    case X25_RESET_REQUEST:
        length = 5;
        break;
    case X25_CLEAR_CONFIRMATION:
    case X25_RESET_CONFIRMATION:
    case X25_INTERRUPT_CONFIRMATION:
        break;
    case X25_RESTART_REQUEST:
        // Restart packets concern the whole packet link and so go out on logical channel 0,
        // whatever group and number the current call has.
        packet[0] = format;
        packet[1] = 0;
        packet[3] = 0;
        length = 5;
        break;
    case X25_RESTART_CONFIRMATION:
        packet[0] = format;
        packet[1] = 0;
        break;
    default:
        return;
    }
    KS_buffer* buffer = x25_packet_buffer(context, length);
    if (buffer == nullptr) {
        return;
    }
    std::memcpy(buffer_adjust(buffer, length), packet, length);
    x25_enqueuetoL2(context, buffer, DL_DATA_REQ);
}

void x25_pkt_to_L4(ORVA100_Context* context, u16 primitive) {
    /* The stack's own indications carry no packet's contents. */
    forget_ncpi(context);
    // The view lends the builders the call without a packet buffer. For a clear, info_word is set
    // to 0 first because the indication takes its Reason from there.
    KS_buffer view = x25_view_of_call(context);
    if (primitive == X25_PR_RESET) {
        NCCI_ResetB3Ind(context, &view);
    } else if (primitive == X25_PR_CLEAR) {
        x25_cur_call(context)->ncci.info_word = 0;
        NCCI_DiscB3Ind(context, &view);
    }
}

// Control packets become indications built from the stored NCPI, and their buffer stays the
// current one. DATA and INTERRUPT give the application the buffer itself.
void x25_relay_to_L4(ORVA100_Context* context) {
    KS_buffer* buffer = x25_cur_buffer(context);
    cst* record = x25_cur_call(context);
    x25_lcn* lcn = x25_cur_lcn(context);
    const u8* p = buffer->data;
    const u8* contents = p + X25_HEADER;
    const u16 length = static_cast<u16>(buffer->length - X25_HEADER);
    KS_buffer view = x25_view_of_call(context);
    switch (p[2]) {
    case X25_CALL_REQUEST:
        // The D bit of the INCOMING CALL is kept with the channel and also becomes the NCPI's
        // flags octet, where the application sees it.
        lcn->d_bit_requested = (p[0] & X25_GFI_D) != 0 ? 1 : 0;
        store_ncpi(context, contents, length, lcn->d_bit_requested);
        NCCI_ConnB3Ind(context, &view);
        forget_ncpi(context);
        return;
    case X25_CALL_ACCEPTED:
        store_ncpi(context, contents, length, 0);
        NCCI_ConnB3ActInd(context, &view);
        forget_ncpi(context);
        return;
    case X25_CLEAR_REQUEST:
        store_ncpi(context, contents, length, 0);
        record->ncci.info_word = 0;
        NCCI_DiscB3Ind(context, &view);
        forget_ncpi(context);
        return;
    case X25_RESET_REQUEST:
        store_ncpi(context, contents, length, 0);
        NCCI_ResetB3Ind(context, &view);
        forget_ncpi(context);
        return;
    case X25_RESET_CONFIRMATION:
        store_ncpi(context, contents, length, 0);
        record->ncci.info_word = 0;
        NCCI_ResetB3Conf(context, &view);
        forget_ncpi(context);
        return;
    default:
        break;
    }
    const bool interrupt = p[2] == X25_INTERRUPT;
    // A DATA packet has the lowest bit of octet 2 clear. INTERRUPT (0x23) has it set and is
    // therefore tested apart; other types carry nothing for the application and end here.
    if (!interrupt && (p[2] & 1) != 0) {
        return;
    }
    const u16 modulo = x25_modulo(record);
    const u16 header = interrupt ? u16{X25_HEADER} : x25_data_header(modulo);
    // The M bit lies in octet 3 with modulo 128 and in octet 2 with modulo 8. For modulo 8, octets
    // 0x90 and 0x32 yield Q and M, a Flags value of 3.
    const bool more = !interrupt && (modulo == 128 ? (p[3] & 1) != 0 : (p[2] & 0x10) != 0);
    buffer->data_flags =
        static_cast<u16>(((p[0] & X25_GFI_Q) != 0 ? FLAG_Q : 0) | (more ? FLAG_M : 0) |
                         ((p[0] & X25_GFI_D) != 0 ? FLAG_D : 0) | (interrupt ? FLAG_EXPEDITED : 0));
    buffer_adjust(buffer, -static_cast<int>(header));
    buffer->call = record;
    // The buffer now passes to the NCCI layer, so the working field is cleared before the call and
    // no longer offers it to the packet layer.
    context->x25_work[3] = nullptr;
    NCCI_DataB3Ind(context, buffer);
}

KS_buffer* x25_build_request(ORVA100_Context* context, u16 primitive) {
    const NCCI_data& n = x25_cur_call(context)->ncci;
    const u8* contents = n.ncpi + NCPI_CONTENTS;
    // An NCPI of three octets or fewer has no contents; the test also keeps the subtraction from
    // wrapping below zero.
    const u16 length = n.ncpi_length > NCPI_CONTENTS ? u16(n.ncpi_length - NCPI_CONTENTS) : 0;
    if (primitive == X25_PR_CALL) {
        x25_lcn* lcn = x25_cur_lcn(context);
        // The defaults are set first, and a facility overrides one only where it gives a value, 0
        // meaning not given.
        x25_default_sizes(context);
        const int at = x25_facility_offset(contents, length);
        if (at >= 0 && at < length) {
            // The low six bits are the facility length, limited to what really follows: with 10
            // octets of contents, the length octet at 5 and a stated length of 6, only 4 are read.
            const u16 facility_length =
                std::min<u16>(contents[at] & 0x3F, static_cast<u16>(length - at - 1));
            const x25_facility_result facilities = x25_callrq_facility(
                contents + at + 1, facility_length, x25_modulo(x25_cur_call(context)));
            if (facilities.packet_size != 0) {
                lcn->packet_size = facilities.packet_size;
            }
            if (facilities.window_size != 0) {
                lcn->window_size = facilities.window_size;
            }
        }
    }
    /* A RESET REQUEST carries cause and diagnostic only: the NCPI's first
       two octets, or zeros. A clear without cause from the application
       gives cause 0. */
    const u8 zeros[2] = {0, 0};
    const bool reset = primitive == X25_PR_RESET;
    // A reset always ends up with two octets: one octet of contents gives taken 1 and padding 1. A
    // clear is padded only when it has no contents at all.
    const u16 taken = reset ? std::min<u16>(length, 2) : length;
    const u16 padding = reset                                      ? u16(2 - taken)
                        : primitive == X25_PR_CLEAR && length == 0 ? u16{2}
                                                                   : u16{0};
    // The room covers the contents, up to two octets of padding and the longest header of four
    // octets, which is added later in front.
    KS_buffer* buffer = x25_packet_buffer(context, static_cast<u16>(length + 2 + 4));
    if (buffer == nullptr) {
        return nullptr;
    }
    // Since the packet grows towards its front, the zeros go in first and so come to lie behind
    // the contents.
    if (padding != 0) {
        std::memcpy(buffer_adjust(buffer, padding), zeros, padding);
    }
    if (taken != 0) {
        std::memcpy(buffer_adjust(buffer, taken), contents, taken);
    }
    // Only after the copy, as contents points into the NCPI. When no buffer was free the NCPI is
    // still there.
    forget_ncpi(context);
    buffer->call = x25_cur_call(context);
    return buffer;
}

// Clears the channel after a protocol error. Whether a call existed is noted before the channel is
// set up afresh, and only then is the application told. The channel is left waiting for the CLEAR
// CONFIRMATION.
void x25_send_reset_clear(ORVA100_Context* context) {
    const bool call = x25_cur_lcn(context)->state != X25_ST_READY;
    x25_init_chan(context);
    x25_empty_lct_in_out_queues(context);
    x25_pkt_to_L2(context, X25_CLEAR_REQUEST, 0);
    if (call) {
        x25_pkt_to_L4(context, X25_PR_CLEAR);
    }
    x25_lcn_state(context, X25_ST_CLEAR_SENT);
}

void x25_release_B_chan_lcn(ORVA100_Context* context, cst* record) {
    const u8 channel = record->l3.b_channel;
    if (channel == 0 || channel >= X25_LINKS) {
        return;
    }
    select_channel(context, channel, record);
    if (x25_cur_lcn(context)->state != X25_ST_READY) {
        x25_lcn_state(context, X25_ST_READY);
    }
    // Both timers end with the connection, so that no expiry acts on a channel that has become
    // free.
    x25_stop_lcn_timer(context);
    x25_stop_link_timer(context);
}

void x25_release_B_chan_plink(ORVA100_Context* context, cst* record) {
    const u8 channel = record->l3.b_channel;
    if (channel == 0 || channel >= X25_LINKS) {
        return;
    }
    select_channel(context, channel, record);
    x25_release_held_buffers(context);
    x25_stop_link_timer(context);
    /* No call timer outlives the call. */
    x25_stop_lcn_timer(context);
    x25_empty_lct_in_out_queues(context);
    // The link is set DOWN without waiting for LAPD. A release confirmation that comes later finds
    // no case for DOWN and is only traced and freed.
    x25_generate_dl_release(context);
    set_link_state(context, X25_LINK_DOWN);
}

} // namespace isdnorva
