/* The packet layer of one virtual call: packets of the peer and requests of
   the application become events, and the handler of the channel's state
   and that event sends packets, tells the application, moves the window
   and runs the call timers T21, T22 and T23. */
#include "x25.h"

#include "capi.h"
#include "capi20.h"
#include "lapd.h"

#include <array>
#include <cstring>

namespace isdnorva {

// Indexed by the size code of the packet size facility, a power of two: code 7 gives 128, code 8
// gives 256. Codes below 7 have no size and hold 0. The table stops at 12, so a code from the line
// must be range-checked before it is used as an index.
const u16 pkt_size[13] = {0, 0, 0, 0, 0, 0, 0, 128, 256, 512, 1024, 2048, 4096};

namespace {

enum : u8 {
    PKT_SIZE_FIRST = 7,
    /* The largest whose DATA packet, header and all, fits one I frame of
       the B-channel link (N201 260): larger packets could not be sent. */
    PKT_SIZE_LAST = 8,
    FACILITY_LENGTH_MAX = 110,
    FACILITY_MARKER = 0x00,
    FACILITY_REVERSE_CHARGING = 0x01,
    FACILITY_PACKET_SIZE = 0x42,
    FACILITY_WINDOW_SIZE = 0x43,
    FACILITY_CALLED_EXTENSION = 0xC3,
    CALLED_EXTENSION_MAX = 11,
    CAUSE_DTE = 0,
    CAUSE_REFUSED = 3,
    // The shortest incoming call that can be read: the three header octets, the address length
    // octet and the facility length octet.
    INCOMING_CALL_MIN = 5,
};

/* The octets a facility takes by the class of its code (bits 7-6), or 0
   when its length octet lies past the block. */
u16 facility_size(const u8* at, u16 left) {
    // The size counts the code octet itself, so a caller can step by it directly. Code 0x42 is of
    // class 1 and takes 3 octets; code 0xC3 with a length octet of 4 takes 2 + 4 = 6.
    switch (at[0] >> 6) {
    case 0:
        return 2;
    case 1:
        return 3;
    case 2:
        return 4;
    default:
        return left >= 2 ? static_cast<u16>(2 + at[1]) : 0;
    }
}

enum class FacilityOf : u8 { IncomingCall, CallConnected, CallRequest };

// Walks the block facility by facility and gathers the sizes found; a field left at 0 means the
// facility was absent. The peer's blocks are strict: a bad value sets `refused`, and the caller
// clears the call. The application's block is lenient: `refused` stays 0, and the walk ends at the
// first facility it does not take, keeping what was read before it.
x25_facility_result read_facilities(const u8* f, u16 length, u16 modulo, FacilityOf of,
                                    u16 agreed) {
    x25_facility_result result{};
    const bool lenient = of == FacilityOf::CallRequest;
    u16 i = 0;
    while (i < length) {
        const u16 left = static_cast<u16>(length - i);
        const u8 code = f[i];
        u16 size = facility_size(f + i, left);
        if (size == 0 || size > left) {
            /* A facility that runs past the block. */
            result.refused = lenient ? 0 : 1;
            return result;
        }
        // Safe to read because a facility's size is at least 2 and was just found to fit in what
        // is left of the block.
        const u8 first = f[i + 1];
        switch (code) {
        case FACILITY_MARKER:
            if (lenient) {
                return result;
            }
            // After an accepted marker the walk simply goes on, so facilities behind it are read
            // by the same cases as those before it.
            if (first != 0x0F && first != 0xFF) {
                result.refused = 1;
            }
            break;
        case FACILITY_REVERSE_CHARGING:
            if (of != FacilityOf::IncomingCall) {
                if (lenient) {
                    return result;
                }
                break;
            }
            // Only the top two bits decide: 11 is fast select with restricted response, 00 is an
            // ordinary call, and 01 or 10 refuses the call. So 0xC0 is noted, 0x01 passes and 0x80
            // is refused.
            if ((first & 0xC0) == 0xC0) {
                result.fast_select_restricted = 1;
            } else if ((first & 0xC0) != 0) {
                result.refused = 1;
            }
            break;
        case FACILITY_PACKET_SIZE:
            // The range test comes first and guards the index into `pkt_size`. In a CALL CONNECTED
            // the peer may keep or lower the size but not raise it: with 128 agreed, code 8 (256)
            // is refused. An `agreed` of 0 switches that comparison off.
            if (first < PKT_SIZE_FIRST || first > PKT_SIZE_LAST ||
                (of == FacilityOf::CallConnected && agreed != 0 && pkt_size[first] > agreed)) {
                /* A size this stack cannot carry: refused from the line,
                   left at its default from the application. */
                result.refused = lenient ? 0 : 1;
                break;
            }
            result.packet_size = pkt_size[first];
            break;
        case FACILITY_WINDOW_SIZE:
            /* A window as large as the modulo would make the sequence
               numbers ambiguous. */
            if (first == 0 || first >= modulo) {
                result.refused = lenient ? 0 : 1;
                break;
            }
            result.window_size = first;
            break;
        case FACILITY_CALLED_EXTENSION:
            // For this class the first octet after the code is the length of the parameter, so
            // this limits the length of the extension, not its value.
            if (of == FacilityOf::IncomingCall && first > CALLED_EXTENSION_MAX) {
                result.refused = 1;
            } else if (lenient) {
                return result;
            }
            break;
        case 0x02:
        case 0x08:
        case 0x49:
            break;
        case 0x03:
        case 0x09:
        case 0x41:
            if (of != FacilityOf::IncomingCall && lenient) {
                return result;
            }
            break;
        default:
            // An unknown facility of the peer is stepped over by the size its class gives, so new
            // codes do not break a call.
            if (lenient) {
                return result;
            }
            break;
        }
        // A `break` above leaves only the switch, so a refusal is caught here, before the walk
        // moves on.
        if (result.refused != 0) {
            return result;
        }
        // The size is never below 2 here, so the walk always advances and ends.
        i = static_cast<u16>(i + size);
    }
    return result;
}

u16 modulo_of(ORVA100_Context* context) {
    return x25_modulo(x25_cur_call(context));
}

// The channel record keeps the pointer as plain bytes, so it is copied in and out with memcpy
// rather than read through a cast. Use this pair for each access to the slot.
KS_buffer* call_timer(const x25_lcn* lcn) {
    KS_buffer* timer;
    std::memcpy(&timer, lcn->call_timer, sizeof timer);
    return timer;
}
void set_call_timer(x25_lcn* lcn, KS_buffer* timer) {
    std::memcpy(lcn->call_timer, &timer, sizeof timer);
}

u16 cur_length(ORVA100_Context* context) {
    return x25_cur_buffer(context)->length;
}

/* The current buffer goes on: it is not freed after the handler. */
KS_buffer* take_buffer(ORVA100_Context* context) {
    KS_buffer* buffer = x25_cur_buffer(context);
    context->x25_work[3] = nullptr;
    return buffer;
}

/* The application's packet in hand to LAPD. */
void forward(ORVA100_Context* context) {
    // The buffer belongs to the link from here on and the current slot is empty. A handler that
    // needs the packet's length or contents must read them before calling this.
    x25_enqueuetoL2(context, take_buffer(context), DL_DATA_REQ);
}

/* ---------------------------------------------------------------- shared routines */

/* A cell the table leaves empty: the packet or request is freed, and the
   driver log hears of it. */
void x25_s______(ORVA100_Context* context) {
    trace_machine(context, "X.25 B", static_cast<u8>(context->x25_word),
                  x25_state_name(x25_cur_lcn(context)->state),
                  x25_event_name(context->x25_flags[X25_WORK_EVENT]), Trace::Unhandled);
}

// Clears a call the application knows of: the peer and the application are both told. The state
// change comes last, and it resets the window and drops the data still queued. It does not stop a
// call timer, so the states that may have one running come here through x25_st1_inv_pkt or
// x25_st7_clear_indi.
void x25_st_send_clear(ORVA100_Context* context) {
    x25_pkt_to_L2(context, X25_CLEAR_REQUEST, CAUSE_DTE);
    x25_pkt_to_L4(context, X25_PR_CLEAR);
    x25_lcn_state(context, X25_ST_CLEAR_SENT);
}

void x25_st_process_clear_indi(ORVA100_Context* context) {
    const u16 length = cur_length(context);
    // These two lengths are taken as malformed and answered with a clear of our own. A packet of 5
    // octets, header plus cause and diagnostic, is confirmed and passed to the application.
    if (length == 3 || length == 6) {
        x25_st_send_clear(context);
        return;
    }
    x25_pkt_to_L2(context, X25_CLEAR_CONFIRMATION, 0);
    x25_lcn_state(context, X25_ST_READY);
    x25_relay_to_L4(context);
}

/* A protocol error in data transfer: the application is told, and the
   RESET REQUEST follows its RESET_B3_RESP. */
void x25_st8_send_reset(ORVA100_Context* context) {
    x25_pkt_to_L4(context, X25_PR_RESET);
    // Leaving data transfer zeroes the sequence numbers. Data packets that still arrive in this
    // state have no row in the table and are dropped, while the application's data is queued until
    // the reset is over.
    x25_lcn_state(context, X25_ST_RESET_BY_ERROR);
}

/* Back to data transfer: what the application sent meanwhile goes now. */
void enter_data_transfer(ORVA100_Context* context) {
    // The state change must come before the sending: it sets the window back to 0, and both sides
    // number from 0 after a reset. Sending first would use the old numbers.
    x25_lcn_state(context, X25_ST_DATA);
    x25_send_data_frames(context);
}

// The state stays as it is; only `retry` records that the request went out twice. x25_lcn_state
// zeroed it on entry, so each reset gets one repeat.
void repeat_reset(ORVA100_Context* context) {
    ++x25_cur_lcn(context)->retry;
    x25_pkt_to_L2(context, X25_RESET_REQUEST, CAUSE_DTE);
}

/* ---------------------------------------------------------------- state 0 */

void x25_st0_call_rq(ORVA100_Context* context) {
    forward(context);
    x25_lcn_state(context, X25_ST_CALL_SENT);
}

// Checks the whole packet before anything of the channel is changed. A bad call is refused towards
// the peer alone: the application never hears of it, and `previous_state` stays X25_ST_READY,
// which x25_st3_T23_timeout relies on to keep silent too.
void x25_st0_call_indi(ORVA100_Context* context) {
    x25_lcn* lcn = x25_cur_lcn(context);
    const u8* packet = x25_cur_packet(context);
    const u16 length = cur_length(context);
    bool good = length >= INCOMING_CALL_MIN;
    x25_facility_result facilities{};
    if (good) {
        const u8* contents = packet + X25_HEADER;
        const u16 contents_length = static_cast<u16>(length - X25_HEADER);
        const int at = x25_facility_offset(contents, contents_length);
        const u16 facility_length = at >= 0 ? contents[at] & 0x3F : 0;
        // The facility length octet itself takes one octet, hence the + 1. With `at` 1 and a
        // facility length of 3, the contents must have at least 5 octets.
        good = at >= 0 && facility_length < FACILITY_LENGTH_MAX &&
               at + 1 + facility_length <= contents_length;
        if (good) {
            facilities =
                x25_callindi_facility(contents + at + 1, facility_length, modulo_of(context));
            good = facilities.refused == 0;
        }
    }
    if (!good) {
        x25_pkt_to_L2(context, X25_CLEAR_REQUEST, CAUSE_REFUSED);
        x25_lcn_state(context, X25_ST_CLEAR_SENT);
        return;
    }
    // The defaults go in first, so a facility the peer left out keeps its default and a facility
    // it sent replaces it.
    x25_default_sizes(context);
    if (facilities.packet_size != 0) {
        lcn->packet_size = facilities.packet_size;
    }
    if (facilities.window_size != 0) {
        lcn->window_size = facilities.window_size;
    }
    lcn->fast_select_restricted = facilities.fast_select_restricted;
    x25_lcn_state(context, X25_ST_CALL_OFFERED);
    x25_relay_to_L4(context);
}

// Without a call there is nothing to report, so the clear is only confirmed and the application is
// not involved.
void x25_st0_clear_indi(ORVA100_Context* context) {
    x25_pkt_to_L2(context, X25_CLEAR_CONFIRMATION, 0);
    x25_lcn_state(context, X25_ST_READY);
}

// A packet that makes no sense without a call means the peer believes in one. It is cleared
// towards the peer only, as the application has no call to lose.
void x25_st0_inv_pkt(ORVA100_Context* context) {
    x25_pkt_to_L2(context, X25_CLEAR_REQUEST, CAUSE_DTE);
    x25_lcn_state(context, X25_ST_CLEAR_SENT);
}

/* ---------------------------------------------------------------- state 1 */

void x25_st1_call_confm(ORVA100_Context* context) {
    // The peer has answered, so T21 ends before anything else. Were it left running, its expiry
    // would land in a later state.
    x25_stop_lcn_timer(context);
    x25_lcn* lcn = x25_cur_lcn(context);
    const u8* contents = x25_cur_packet(context) + X25_HEADER;
    const u16 length = cur_length(context);
    // Guards the subtraction, which would wrap for a packet shorter than its header. A bare header
    // is valid and leaves the sizes of the call request in force.
    const u16 contents_length = length > X25_HEADER ? static_cast<u16>(length - X25_HEADER) : 0;
    const int at = contents_length != 0 ? x25_facility_offset(contents, contents_length) : -1;
    if (contents_length != 0 && at < 0) {
        /* An address block that runs past the packet. */
        x25_st_send_clear(context);
        return;
    }
    // An address block that ends exactly at the end of the packet is accepted as a call without
    // facilities. Contents of the single octet 0x00 give `at` 1 and length 1, so this part is
    // skipped.
    if (at >= 0 && at < contents_length) {
        const u16 facility_length = contents[at] & 0x3F;
        x25_facility_result facilities{};
        facilities.refused = at + 1 + facility_length > contents_length ? 1 : 0;
        if (facilities.refused == 0) {
            // The size in force is passed as the limit, so the answer can only keep or lower what
            // was asked for.
            facilities = x25_callconfm_facility(contents + at + 1, facility_length,
                                                modulo_of(context), lcn->packet_size);
        }
        if (facilities.refused != 0) {
            x25_st_send_clear(context);
            return;
        }
        if (facilities.packet_size != 0) {
            lcn->packet_size = facilities.packet_size;
        }
        if (facilities.window_size != 0) {
            lcn->window_size = facilities.window_size;
        }
    }
    // Entering data transfer zeroes the window before the application learns of the connection and
    // can send its first data.
    x25_lcn_state(context, X25_ST_DATA);
    x25_relay_to_L4(context);
}

/* Also states 4 and 7. */
void x25_st1_clear_rq(ORVA100_Context* context) {
    // T21 or T22 was waiting for an answer that no longer matters. It must not expire once the
    // clear is under way.
    x25_stop_lcn_timer(context);
    forward(context);
    x25_lcn_state(context, X25_ST_CLEAR_SENT);
}

/* Also states 4 and 7. */
void x25_st7_clear_indi(ORVA100_Context* context) {
    x25_stop_lcn_timer(context);
    x25_st_process_clear_indi(context);
}

/* Also states 4 and 7. */
void x25_st1_inv_pkt(ORVA100_Context* context) {
    x25_stop_lcn_timer(context);
    x25_st_send_clear(context);
}

/* ---------------------------------------------------------------- state 2 */

void x25_st2_call_resp(ORVA100_Context* context) {
    // The accept must leave before the application is told the connection is active, or its data
    // could overtake the accept.
    forward(context);
    x25_lcn_state(context, X25_ST_DATA);
    // No packet of the peer started this step, so the indication is given a local buffer that
    // describes the call. It lives only until this handler returns.
    KS_buffer view = x25_view_of_call(context);
    NCCI_ConnB3ActInd(context, &view);
}

/* Also states 5, 6 and 8. */
void x25_st8_clear_rq(ORVA100_Context* context) {
    forward(context);
    x25_lcn_state(context, X25_ST_CLEAR_SENT);
}

/* ---------------------------------------------------------------- state 3 */

void x25_st3_clear_indi(ORVA100_Context* context) {
    x25_lcn_state(context, X25_ST_READY);
    /* An application that asked for the clearing learns it is done. */
    KS_buffer view = x25_view_of_call(context);
    // Only a disconnect the application asked for is reported here. A clear begun by
    // x25_st_send_clear was already reported when it was sent.
    if (x25_cur_call(context)->ncci.state == NCCI_DISC_ASKED) {
        x25_cur_call(context)->ncci.info_word = 0;
        NCCI_DiscB3Ind(context, &view);
    }
}

// The first expiry repeats the CLEAR REQUEST once; the second gives up and frees the channel
// without an answer.
void x25_st3_T23_timeout(ORVA100_Context* context) {
    x25_lcn* lcn = x25_cur_lcn(context);
    if (lcn->retry == 0) {
        lcn->retry = 1;
        x25_pkt_to_L2(context, X25_CLEAR_REQUEST, CAUSE_DTE);
        return;
    }
    // Saved now because x25_lcn_state overwrites `previous_state` with the state being left. It is
    // X25_ST_READY when the call was refused or cleared before the application knew of it.
    const u8 before = lcn->previous_state;
    x25_lcn_state(context, X25_ST_READY);
    if (before != X25_ST_READY) {
        x25_pkt_to_L4(context, X25_PR_CLEAR);
    }
}

/* ---------------------------------------------------------------- state 4 */

void x25_st4_reset_indi(ORVA100_Context* context) {
    x25_stop_lcn_timer(context);
    const u16 length = cur_length(context);
    // A RESET REQUEST that crosses ours serves as its confirmation. It should have a cause and
    // perhaps a diagnostic, 4 or 5 octets in all. A wrong length earns one repeat; after that any
    // length is accepted, so the two sides cannot reset each other forever.
    if (length == 4 || length == 5 || x25_cur_lcn(context)->retry != 0) {
        enter_data_transfer(context);
        // The application asked for this reset and is waiting, so the packet is passed up. The
        // handlers of state 7 do the same work without this step.
        x25_relay_to_L4(context);
        return;
    }
    repeat_reset(context);
}

void x25_st4_reset_confm(ORVA100_Context* context) {
    x25_stop_lcn_timer(context);
    // A good confirmation is the bare header of 3 octets. As with a crossing reset, a malformed
    // one is let through once the request was repeated.
    if (cur_length(context) == 3 || x25_cur_lcn(context)->retry != 0) {
        enter_data_transfer(context);
        x25_relay_to_L4(context);
        return;
    }
    repeat_reset(context);
}

/* Also state 7. */
void x25_st4_T22_timeout(ORVA100_Context* context) {
    if (x25_cur_lcn(context)->retry == 0) {
        repeat_reset(context);
        return;
    }
    x25_st_send_clear(context);
}

/* ---------------------------------------------------------------- states 5 to 7 */

void x25_st5_reset_resp(ORVA100_Context* context) {
    // The confirmation must go before the queued data that enter_data_transfer sends at once:
    // until the peer has it, its side of the reset is still open.
    x25_pkt_to_L2(context, X25_RESET_CONFIRMATION, 0);
    enter_data_transfer(context);
}

void x25_st6_reset_resp(ORVA100_Context* context) {
    x25_pkt_to_L2(context, X25_RESET_REQUEST, CAUSE_DTE);
    x25_lcn_state(context, X25_ST_RESET_AFTER_ERROR);
}

// The peer resets while the application still owes its answer to our own reset indication. The
// application was told once and is not told again; its answer now brings a RESET CONFIRMATION
// instead of a RESET REQUEST. A malformed packet is ignored, since our own reset follows anyway.
void x25_st6_reset_indi(ORVA100_Context* context) {
    const u16 length = cur_length(context);
    if (length == 4 || length == 5) {
        x25_lcn_state(context, X25_ST_RESET_BY_PEER);
    }
}

// The same collision as in state 4, but the application already gave its response, so data
// transfer resumes without telling it.
void x25_st7_reset_indi(ORVA100_Context* context) {
    x25_stop_lcn_timer(context);
    const u16 length = cur_length(context);
    if (length == 4 || length == 5 || x25_cur_lcn(context)->retry != 0) {
        enter_data_transfer(context);
        return;
    }
    repeat_reset(context);
}

void x25_st7_reset_confm(ORVA100_Context* context) {
    x25_stop_lcn_timer(context);
    if (cur_length(context) == 3 || x25_cur_lcn(context)->retry != 0) {
        enter_data_transfer(context);
        return;
    }
    repeat_reset(context);
}

/* Data of the application while a reset runs waits for data transfer. */
void x25_st7_xmit_data(ORVA100_Context* context) {
    enqueue(&x25_cur_call(context)->ncci.queue[0], take_buffer(context), 1);
}

/* ---------------------------------------------------------------- state 8 */

void x25_st8_reset_rq(ORVA100_Context* context) {
    // Entering the reset state zeroes the window, but blocks still in the send queue stay and go
    // out after the reset.
    forward(context);
    x25_lcn_state(context, X25_ST_RESET_SENT);
}

void x25_st8_reset_indi(ORVA100_Context* context) {
    const u16 length = cur_length(context);
    if (length == 4 || length == 5) {
        x25_lcn_state(context, X25_ST_RESET_BY_PEER);
        x25_relay_to_L4(context);
        return;
    }
    x25_st8_send_reset(context);
}

void x25_st8_int_rq(ORVA100_Context* context) {
    x25_lcn* lcn = x25_cur_lcn(context);
    // The protocol allows one unconfirmed INTERRUPT in each direction. Returning without taking
    // the buffer makes x25_process_state refuse the request to the application.
    if (lcn->interrupt_outstanding != 0) {
        return;
    }
    lcn->interrupt_outstanding = 1;
    forward(context);
}

void x25_st8_int_indi(ORVA100_Context* context) {
    const u16 length = cur_length(context);
    // An INTERRUPT carries at least one octet of user data and at most X25_INTERRUPT_DATA_MAX;
    // anything else is a protocol error.
    if (length <= X25_HEADER || length > X25_HEADER + X25_INTERRUPT_DATA_MAX) {
        x25_st8_send_reset(context);
        return;
    }
    x25_relay_to_L4(context);
    // The confirmation allows the peer to send its next INTERRUPT, so it goes only after this one
    // was handed on.
    x25_pkt_to_L2(context, X25_INTERRUPT_CONFIRMATION, 0);
}

void x25_st8_int_confm(ORVA100_Context* context) {
    x25_lcn* lcn = x25_cur_lcn(context);
    // A confirmation nobody waits for shows that the two sides disagree, so the channel is reset.
    if (lcn->interrupt_outstanding == 0) {
        x25_st8_send_reset(context);
        return;
    }
    lcn->interrupt_outstanding = 0;
}

void x25_st8_xmit_data(ORVA100_Context* context) {
    // New data is queued even when the window is open, so it can never pass older blocks that
    // still wait.
    x25_st7_xmit_data(context);
    x25_send_data_frames(context);
}

/* Whether the call's B-channel pool is at its low-water mark. */
bool receiver_busy(ORVA100_Context* context) {
    const u8 channel = static_cast<u8>(context->x25_word);
    return channel < CHANNELS && context->pool_low[channel] != 0;
}

/* In data transfer no call timer runs: the recheck takes its place. */
void start_busy_recheck(ORVA100_Context* context) {
    x25_lcn* lcn = x25_cur_lcn(context);
    // One slot serves both rechecks, and both raise the same event. Replacing a running buffer
    // recheck loses nothing, because x25_st8_busy_recheck first tries to send data.
    x25_stop_lcn_timer(context);
    set_call_timer(lcn, x25_start_timer(context, X25_BUSY_RECHECK_MS, X25_EV_BUSY_RECHECK));
}

void x25_st8_recv_data(ORVA100_Context* context) {
    x25_lcn* lcn = x25_cur_lcn(context);
    const u16 modulo = modulo_of(context);
    const u8 pr = context->x25_flags[X25_WORK_PR];
    const u8 ps = context->x25_flags[X25_WORK_PS];
    const u16 length = cur_length(context);
    const u16 header = x25_data_header(modulo);
    // Everything is checked before any counter moves: P(S) must be the next number expected, P(R)
    // must lie in the window, and there must be user data, no more than the agreed packet size.
    // One failure resets the channel and the data is not delivered.
    if (ps != lcn->vr || !x25_in_window(lcn, pr, modulo) || length <= header ||
        length > header + lcn->packet_size) {
        x25_st8_send_reset(context);
        return;
    }
    lcn->lower_edge = pr;
    // The modulo is 8 or 128, so the mask wraps the count: with modulo 8, 7 + 1 gives 0. It must
    // advance before anything is sent below, since the P(R) sent out acknowledges this packet.
    lcn->vr = static_cast<u8>((lcn->vr + 1) & (modulo - 1));
    x25_relay_to_L4(context);
    if (receiver_busy(context)) {
        x25_send_data_frames(context);
        x25_pkt_to_L2(context, X25_RNR, 0);
        // RNR is repeated for each packet that arrives while buffers are low, but the recheck
        // starts only with the first. Restarting it each time would let a steady peer postpone it
        // without end.
        if (lcn->own_busy == 0) {
            lcn->own_busy = 1;
            start_busy_recheck(context);
        }
        return;
    }
    const bool was_busy = lcn->own_busy != 0;
    if (was_busy) {
        lcn->own_busy = 0;
        // The slot is emptied before the sending below, which may need it for a buffer recheck and
        // starts one only if no timer is there.
        x25_stop_lcn_timer(context);
    }
    x25_send_data_frames(context);
    // x25_send_data_frames has put 1 in the event field if at least one data packet went, and that
    // packet acknowledged the received one. A data packet does not lift an RNR, so after a busy
    // spell the RR goes in any case.
    if (context->x25_flags[X25_WORK_EVENT] == 0 || was_busy) {
        /* No data packet carried the new P(R), or the RNR sent before
           needs its RR. */
        x25_pkt_to_L2(context, X25_RR, 0);
    }
}

/* The recheck after an RNR: the RR goes once the buffers recovered. */
void x25_st8_busy_recheck(ORVA100_Context* context) {
    x25_lcn* lcn = x25_cur_lcn(context);
    /* Data that waited for a buffer for its next packet goes first. */
    x25_send_data_frames(context);
    // The timer was running only for data that lacked a buffer; no RNR is in force, so no RR is
    // due.
    if (lcn->own_busy == 0) {
        return;
    }
    if (receiver_busy(context)) {
        start_busy_recheck(context);
        return;
    }
    lcn->own_busy = 0;
    x25_pkt_to_L2(context, X25_RR, 0);
}

// RR and RNR both acknowledge everything below their P(R) and differ only in whether sending goes
// on. A P(R) equal to the lower edge acknowledges nothing new and is valid. An RNR stops new
// packets until an RR comes or the channel is initialised again.
void acknowledge(ORVA100_Context* context, bool busy) {
    x25_lcn* lcn = x25_cur_lcn(context);
    const u8 pr = context->x25_flags[X25_WORK_PR];
    if (!x25_in_window(lcn, pr, modulo_of(context))) {
        x25_st8_send_reset(context);
        return;
    }
    lcn->lower_edge = pr;
    lcn->peer_busy = busy ? 1 : 0;
    if (!busy) {
        x25_send_data_frames(context);
    }
}
void x25_st8_RR(ORVA100_Context* context) {
    acknowledge(context, false);
}
void x25_st8_RNR(ORVA100_Context* context) {
    acknowledge(context, true);
}

/* ---------------------------------------------------------------- the table */

using x25_handler = void (*)(ORVA100_Context*);
// One handler and the events that lead to it in one state. `count` is needed because the unused
// places of `events` are 0, and 0 is an event of its own: without it each row would also claim
// event 0.
struct Row {
    u8 state;
    x25_handler handler;
    std::array<u8, 13> events;
    u8 count;
};
// The numbers are the values of the states and events, so renumbering either means changing these
// rows. No cell is named twice; if one were, the later row would win. An omission has meaning:
// state 1 has no row for event 10, so an incoming call that crosses ours is dropped.
constexpr Row rows[] = {
    {0, x25_st0_call_rq, {8}, 1},
    {0, x25_st0_call_indi, {10}, 1},
    {0, x25_st0_clear_indi, {18}, 1},
    {0, x25_st0_inv_pkt, {0, 3, 11, 14, 15, 19, 21, 22, 24, 25, 26}, 11},
    {1, x25_st1_call_confm, {11}, 1},
    {1, x25_st1_clear_rq, {16}, 1},
    {1, x25_st7_clear_indi, {18}, 1},
    {1, x25_st_send_clear, {28}, 1},
    {1, x25_st1_inv_pkt, {0, 3, 14, 15, 19, 21, 22, 24, 25, 26}, 10},
    {2, x25_st0_call_rq, {8}, 1},
    {2, x25_st2_call_resp, {9}, 1},
    {2, x25_st8_clear_rq, {16}, 1},
    {2, x25_st_process_clear_indi, {18}, 1},
    {2, x25_st_send_clear, {0, 3, 10, 11, 14, 15, 19, 21, 22, 24, 25, 26}, 12},
    {3, x25_st3_clear_indi, {18, 19}, 2},
    {3, x25_st3_T23_timeout, {30}, 1},
    {4, x25_st4_reset_indi, {14}, 1},
    {4, x25_st4_reset_confm, {15}, 1},
    {4, x25_st1_clear_rq, {16}, 1},
    {4, x25_st7_clear_indi, {18}, 1},
    {4, x25_st4_T22_timeout, {29}, 1},
    {4, x25_st1_inv_pkt, {10, 11, 19}, 3},
    {4, x25_st7_xmit_data, {23}, 1},
    {5, x25_st5_reset_resp, {12, 13}, 2},
    {5, x25_st8_clear_rq, {16}, 1},
    {5, x25_st_process_clear_indi, {18}, 1},
    {5, x25_st_send_clear, {10, 11, 19}, 3},
    {5, x25_st7_xmit_data, {23}, 1},
    {6, x25_st6_reset_resp, {12, 13}, 2},
    {6, x25_st6_reset_indi, {14}, 1},
    {6, x25_st8_clear_rq, {16}, 1},
    {6, x25_st_process_clear_indi, {18}, 1},
    {6, x25_st_send_clear, {10, 11, 19}, 3},
    {6, x25_st7_xmit_data, {23}, 1},
    {7, x25_st7_reset_indi, {14}, 1},
    {7, x25_st7_reset_confm, {15}, 1},
    {7, x25_st1_clear_rq, {16}, 1},
    {7, x25_st7_clear_indi, {18}, 1},
    {7, x25_st7_xmit_data, {23}, 1},
    {7, x25_st4_T22_timeout, {29}, 1},
    {7, x25_st1_inv_pkt, {10, 11, 19}, 3},
    {8, x25_st8_reset_rq, {12}, 1},
    {8, x25_st8_reset_indi, {14}, 1},
    {8, x25_st8_send_reset, {0, 3, 15}, 3},
    {8, x25_st8_clear_rq, {16}, 1},
    {8, x25_st_process_clear_indi, {18}, 1},
    {8, x25_st8_int_rq, {20}, 1},
    {8, x25_st8_int_indi, {21}, 1},
    {8, x25_st8_int_confm, {22}, 1},
    {8, x25_st8_xmit_data, {23}, 1},
    {8, x25_st8_recv_data, {24}, 1},
    {8, x25_st8_RR, {25}, 1},
    {8, x25_st8_RNR, {26}, 1},
    {8, x25_st8_busy_recheck, {31}, 1},
    {8, x25_st_send_clear, {10, 11, 19}, 3},
};

struct StateEventTable {
    x25_handler cell[X25_STATES][X25_EVENTS];
};
// Runs at compile time, where a state or event outside the table would fail the build. Each cell
// first gets the handler for unhandled events, so x25_process_state can call through the table
// without a null check.
constexpr StateEventTable build_table() {
    StateEventTable table{};
    for (auto& state : table.cell) {
        for (auto& cell : state) {
            cell = x25_s______;
        }
    }
    for (const Row& row : rows) {
        for (u8 i = 0; i < row.count; ++i) {
            table.cell[row.state][row.events[i]] = row.handler;
        }
    }
    return table;
}
constexpr StateEventTable x25_L3_State_Event_Table = build_table();

/* The header of an application's request. */
bool x25_build_x25_pkt_hdr(ORVA100_Context* context, KS_buffer* buffer, u16 primitive) {
    // Indexed by the primitive, so its order must follow the X25_PR_ values. x25_process_L4_buffer
    // turns away any other primitive before it gets here.
    static const u8 primitive_table[] = {
        0,        X25_CALL_REQUEST, X25_CALL_ACCEPTED, X25_RESET_REQUEST, X25_RESET_CONFIRMATION,
        X25_DATA, X25_INTERRUPT,    X25_CLEAR_REQUEST};
    x25_lcn* lcn = x25_cur_lcn(context);
    const u16 modulo = modulo_of(context);
    const bool data = primitive == X25_PR_DATA;
    const u16 header = data ? x25_data_header(modulo) : u16{X25_HEADER};
    // Grows the buffer at the front, so the user data stays where it is. Null means there is no
    // room for the header, and the buffer is still the caller's to free.
    u8* at = buffer_adjust(buffer, header);
    if (at == nullptr) {
        return false;
    }
    u8 gfi = static_cast<u8>((modulo == 128 ? X25_GFI_MODULO_128 : X25_GFI_MODULO_8) |
                             (lcn->group & X25_GFI_GROUP));
    const bool d = primitive == X25_PR_CALL || primitive == X25_PR_CALL_ACCEPT || data;
    // The D bit is used up by the packet that carries it, so the next request does not inherit it.
    if (d && lcn->d_flag != 0) {
        gfi |= X25_GFI_D;
        lcn->d_flag = 0;
    }
    if (data && lcn->q_flag != 0) {
        gfi |= X25_GFI_Q;
    }
    at[0] = gfi;
    at[1] = lcn->number;
    at[2] = primitive_table[primitive];
    if (data) {
        const u16 user = static_cast<u16>(buffer->length - header);
        // M promises that more data follows and is set only on a full packet or together with D.
        // At packet size 128, a packet of 100 octets with `m_flag` set goes without M unless D is
        // set.
        const bool full = modulo == 128 ? user >= lcn->packet_size : user == lcn->packet_size;
        const bool more = lcn->m_flag != 0 && (full || (gfi & X25_GFI_D) != 0);
        // Only M is placed here: the low bit of the fourth octet at modulo 128, bit 0x10 of the
        // third at modulo 8. The sequence numbers stay open until x25_send_data_frames really
        // sends the packet.
        if (modulo == 128) {
            at[3] = more ? 1 : 0;
        } else if (more) {
            at[2] = 0x10;
        }
    }
    return true;
}

/* A DATA_B3_REQ goes to the state table: a state that takes data queues
   it whole in the send queue, and x25_send_data_frames cuts its packets
   as the window opens. */
void run_data_request(ORVA100_Context* context, KS_buffer* buffer) {
    x25_set_cur_buffer(context, buffer);
    // The event is set directly, because the block has no packet header yet that x25_packet_event
    // could read.
    context->x25_flags[X25_WORK_EVENT] = X25_EV_DATA_RQ;
    x25_process_state(context);
}

/* Whether the block at the head of the send queue goes in its last
   packet: what is left fits one. */
bool last_packet(const x25_lcn* lcn, const KS_buffer* block) {
    // A packet size of 0 would otherwise cut empty packets for ever; the whole block then goes as
    // one packet.
    return lcn->packet_size == 0 || block->length <= lcn->packet_size;
}

/* The next packet of a block of the send queue: a leading one of the
   packet size, M set, in a buffer of its own, or the rest in the
   application's buffer itself, which comes back when it is sent. The D
   bit goes with the last packet, Q with every one. FALSE (the block
   untouched) when no buffer is free for a leading packet; otherwise
   `*packet` is the packet, null when it had no room for its header. */
bool cut_packet(ORVA100_Context* context, KS_buffer* block, KS_buffer** packet) {
    x25_lcn* lcn = x25_cur_lcn(context);
    const u16 size = lcn->packet_size;
    const u16 flags = block->data_flags;
    KS_buffer* cut = block;
    if (!last_packet(lcn, block)) {
        // The 4 spare octets hold the longest header, that of a data packet at modulo 128.
        cut = x25_packet_buffer(context, static_cast<u16>(size + 4));
        if (cut == nullptr) {
            return false;
        }
        cut->call = block->call;
        cut->address = block->address;
        cut->task_origin = ORIGIN_X25;
        std::memcpy(buffer_adjust(cut, size), block->data, size);
        // Drops the copied octets from the front of the block. At packet size 128 a block of 300
        // octets goes as 128, 128 and 44, the first two with M set.
        buffer_adjust(block, -static_cast<int>(size));
    }
    const bool last = cut == block;
    // x25_build_x25_pkt_hdr takes its bits from the channel and clears D, so the channel's own
    // flags are set aside here and put back after the header is built.
    const u8 d = lcn->d_flag, q = lcn->q_flag, m = lcn->m_flag;
    lcn->d_flag = last ? flags >> 2 & 1 : 0;
    lcn->q_flag = flags & 1;
    lcn->m_flag = last ? flags >> 1 & 1 : 1;
    const bool built = x25_build_x25_pkt_hdr(context, cut, X25_PR_DATA);
    lcn->d_flag = d;
    lcn->q_flag = q;
    lcn->m_flag = m;
    if (!built) {
        // For a last packet this frees the block itself, so the caller must not touch the block
        // afterwards.
        deallocate_buffer(context, cut);
        cut = nullptr;
    }
    *packet = cut;
    return true;
}

} // namespace

/* ---------------------------------------------------------------- parsing */

u16 x25_modulo(const cst* record) {
    // Without a call record, or with any other configured value, the modulo is 8.
    return record != nullptr && record->plci_part.b3_config[6] == 128 ? 128 : 8;
}

// Names the event of a packet. `*pr` and `*ps` are written only where the packet has them: both
// for data, `*pr` alone for RR and RNR. For other packets the old values remain and must not be
// used.
u8 x25_packet_event(const u8* packet, u16 length, u16 modulo, bool from_application, u8* pr,
                    u8* ps) {
    if (length < 2) {
        return X25_EV_TOO_SHORT;
    }
    if (length == 2) {
        return X25_EV_SHORT;
    }
    const u8 type = packet[2];
    // A type that both sides can send has its event from the peer two above the one from the
    // application: a call request is event 8 from the application and 10 from the line.
    const u8 offset = from_application ? 0 : 2;
    // A clear low bit marks a data packet. At modulo 8 the same octet holds P(R), M and P(S): 0x64
    // gives P(R) 3 and P(S) 2. At modulo 128 P(R) is in a fourth octet, so the length is checked
    // first.
    if ((type & 1) == 0) {
        if (length < x25_data_header(modulo)) {
            return X25_EV_UNKNOWN;
        }
        if (modulo == 128) {
            *pr = static_cast<u8>(packet[3] >> 1);
            *ps = static_cast<u8>(type >> 1);
        } else {
            *pr = static_cast<u8>(type >> 5);
            *ps = static_cast<u8>(type >> 1 & 7);
        }
        return from_application ? X25_EV_DATA_RQ : X25_EV_DATA_INDI;
    }
    switch (type) {
    case X25_CALL_REQUEST:
        return static_cast<u8>(X25_EV_CALL_RQ + offset);
    case X25_CALL_ACCEPTED:
        return static_cast<u8>(X25_EV_CALL_ACCEPT + offset);
    case X25_RESET_REQUEST:
        return static_cast<u8>(X25_EV_RESET_RQ + offset);
    case X25_RESET_CONFIRMATION:
        return static_cast<u8>(X25_EV_RESET_RESP + offset);
    case X25_CLEAR_REQUEST:
        return static_cast<u8>(X25_EV_CLEAR_RQ + offset);
    case X25_CLEAR_CONFIRMATION:
        return static_cast<u8>(X25_EV_CLEAR_RESP + offset);
    case X25_INTERRUPT:
        return from_application ? X25_EV_INT_RQ : X25_EV_INT_INDI;
    case X25_INTERRUPT_CONFIRMATION:
        return X25_EV_INT_CONFM;
    default:
        break;
    }
    // At modulo 8 the top three bits of RR and RNR hold P(R), so only the low five name the type:
    // 0xA1 is an RR with P(R) 5. The switch above, which compares the whole octet, finds only
    // types without a number.
    const u8 kind = type & 0x1F;
    if (from_application || (kind != X25_RR && kind != X25_RNR)) {
        return X25_EV_UNKNOWN;
    }
    if (modulo == 128) {
        // At modulo 128 P(R) has its own octet, so the type octet must match exactly and the
        // fourth octet must be there.
        if ((type != X25_RR && type != X25_RNR) || length < 4) {
            return X25_EV_UNKNOWN;
        }
        *pr = static_cast<u8>(packet[3] >> 1);
    } else {
        *pr = static_cast<u8>(type >> 5);
    }
    return kind == X25_RR ? X25_EV_RR : X25_EV_RNR;
}

int x25_facility_offset(const u8* contents, u16 length) {
    if (length == 0) {
        return -1;
    }
    // The first octet holds the two address lengths in digits, and two digits share an octet,
    // rounded up. 0x35 means 8 digits in 4 octets, so the result is 5; 0x05 means 5 digits in 3
    // octets, so it is 4. A result equal to `length` means the packet ends with the addresses.
    const u16 digits = static_cast<u16>((contents[0] >> 4) + (contents[0] & 0x0F));
    const u16 at = static_cast<u16>(1 + (digits + 1) / 2);
    return at <= length ? at : -1;
}

x25_facility_result x25_callindi_facility(const u8* facilities, u16 length, u16 modulo) {
    return read_facilities(facilities, length, modulo, FacilityOf::IncomingCall, 0);
}
x25_facility_result x25_callconfm_facility(const u8* facilities, u16 length, u16 modulo,
                                           u16 agreed) {
    return read_facilities(facilities, length, modulo, FacilityOf::CallConnected, agreed);
}
// The `refused` field of this result is always 0: a facility that cannot be used is left out, not
// reported.
x25_facility_result x25_callrq_facility(const u8* facilities, u16 length, u16 modulo) {
    return read_facilities(facilities, length, modulo, FacilityOf::CallRequest, 0);
}

/* ---------------------------------------------------------------- the channel */

void x25_select_call(ORVA100_Context* context, cst* record) {
    context->x25_work[1] = record;
    context->x25_work[2] = record != nullptr ? x25_channel_of(record) : nullptr;
}

void x25_default_sizes(ORVA100_Context* context) {
    x25_lcn* lcn = x25_cur_lcn(context);
    const u16 modulo = modulo_of(context);
    const u16 window = x25_cur_call(context)->plci_part.b3_config[7];
    lcn->packet_size = X25_DEFAULT_PACKET_SIZE;
    // The configured window counts only from 1 to modulo - 1. At modulo 8 a 7 is taken, while 0 or
    // 8 falls back to the default.
    lcn->window_size = window >= 1 && window < modulo ? window : u16{X25_DEFAULT_WINDOW};
}

// Resets what belongs to one run of data transfer. The state, the agreed sizes, the channel number
// and the call timer are left alone, so a reset does not undo what the call set up.
void x25_init_chan(ORVA100_Context* context) {
    x25_lcn* lcn = x25_cur_lcn(context);
    lcn->retry = 0;
    lcn->peer_busy = 0;
    lcn->own_busy = 0;
    lcn->d_flag = 0;
    lcn->q_flag = 0;
    lcn->m_flag = 0;
    lcn->interrupt_outstanding = 0;
    lcn->lower_edge = 0;
    lcn->vs = 0;
    lcn->vr = 0;
}

void x25_empty_lct_in_out_queues(ORVA100_Context* context) {
    cst* record = x25_cur_call(context);
    while (KS_buffer* queued = dequeue(&record->ncci.queue[0], 1)) {
        deallocate_buffer(context, queued);
    }
}

void x25_stop_lcn_timer(ORVA100_Context* context) {
    x25_lcn* lcn = x25_cur_lcn(context);
    stop_timer(context, call_timer(lcn));
    // The emptied slot is what lets x25_call_timer_expired recognise a late expiry of the stopped
    // timer as stale.
    set_call_timer(lcn, nullptr);
}

// Protocol 3 uses the DCE times, any other the DTE times. The result is in milliseconds: T21 is
// 180 or 200 seconds, the others 60 or 180. 0 means the type has no timer.
u32 x25_timer_ms(u16 b3_protocol, u8 type) {
    const bool dce = b3_protocol == 3;
    switch (type) {
    case X25_CALL_REQUEST: /* T21 */
        return dce ? 180000 : 200000;
    case X25_RESET_REQUEST:   /* T22 */
    case X25_CLEAR_REQUEST:   /* T23 */
    case X25_RESTART_REQUEST: /* T20 */
        return dce ? 60000 : 180000;
    default:
        return 0;
    }
}

/* The call timers of the packet types that wait for an answer. */
void x25_set_lcn_timer(ORVA100_Context* context, u8 type) {
    u16 event;
    switch (type) {
    case X25_CALL_REQUEST:
        event = X25_EV_T21;
        break;
    case X25_RESET_REQUEST:
        event = X25_EV_T22;
        break;
    case X25_CLEAR_REQUEST:
        event = X25_EV_T23;
        break;
    default:
        // Other packet types leave a running timer alone, so sending one does not cut short the
        // wait for an earlier answer.
        return;
    }
    const u32 ms = x25_timer_ms(x25_cur_call(context)->plci_part.b3_protocol, type);
    x25_stop_lcn_timer(context);
    set_call_timer(x25_cur_lcn(context), x25_start_timer(context, ms, event));
}

// Null means that no timer runs, either for want of a buffer or because it could not be set. The
// caller stores that null, and the slot then reads as free.
KS_buffer* x25_start_timer(ORVA100_Context* context, u32 ms, u16 event) {
    KS_buffer* timer = allocate_timer(context);
    if (timer == nullptr) {
        return nullptr;
    }
    timer->call = x25_cur_call(context);
    timer->address.channel = static_cast<u8>(context->x25_word);
    timer->task_origin = ORIGIN_X25;
    KS_buffer* running = set_timer(context, timer, ms, X25_routine, event);
    // A timer that was not set still belongs to this function and would leak if it were not freed
    // here.
    if (running == nullptr) {
        deallocate_buffer(context, timer);
    }
    return running;
}

/* An expiry of the channel's call timer, or a stale one (freed). */
bool x25_call_timer_expired(ORVA100_Context* context, KS_buffer* buffer) {
    x25_lcn* lcn = x25_cur_lcn(context);
    KS_buffer* running = call_timer(lcn);
    // The check works on a copy of the pointer, so the slot in the record has to be cleared
    // separately below. The handler of the expiry then finds it free for a new timer.
    if (!timer_expired_for(context, &running, buffer)) {
        return false;
    }
    set_call_timer(lcn, nullptr);
    return true;
}

// The only place where the state changes, along with the cleanup each change needs. The timer
// stops only on the way to X25_ST_READY; a handler that leaves a waiting state for another one
// must stop it itself.
void x25_lcn_state(ORVA100_Context* context, u8 state) {
    x25_lcn* lcn = x25_cur_lcn(context);
    if (lcn->state == X25_ST_DATA && state != X25_ST_DATA) {
        x25_init_chan(context);
    }
    /* Unsent data survives a reset; a cleared call drops it. */
    if (state == X25_ST_READY || state == X25_ST_CLEAR_SENT) {
        x25_init_chan(context);
        x25_empty_lct_in_out_queues(context);
    }
    if (state == X25_ST_READY) {
        x25_stop_lcn_timer(context);
    }
    if (state == X25_ST_DATA) {
        x25_init_chan(context);
    }
    if (lcn->state != state) {
        trace_machine(context, "X.25 B", static_cast<u8>(context->x25_word),
                      x25_state_name(lcn->state), x25_state_name(state), Trace::Change);
    }
    // Set even when the state does not change, so `previous_state` is the state at the last call,
    // not the last different one.
    lcn->previous_state = lcn->state;
    lcn->state = state;
    // States that wait for the peer's answer start with a fresh `retry`, so each clear or reset
    // gets its own single repeat.
    if (state == X25_ST_CLEAR_SENT || state == X25_ST_RESET_SENT ||
        state == X25_ST_RESET_AFTER_ERROR) {
        lcn->retry = 0;
    }
}

// Compares the packets sent but not acknowledged with the window size. With the lower edge at 2,
// `vs` at 4 and a window of 2, the window is closed until a P(R) of 3 or 4 arrives.
bool x25_window_open(const x25_lcn* lcn, u16 modulo) {
    const u16 outstanding = lcn->vs >= lcn->lower_edge
                                ? static_cast<u16>(lcn->vs - lcn->lower_edge)
                                : static_cast<u16>(lcn->vs + modulo - lcn->lower_edge + 1);
    return outstanding < lcn->window_size;
}

// A valid P(R) lies between the lower edge and `vs`, both included, counted round the modulo. With
// the lower edge at 2 and `vs` at 5 that is 2 to 5. With the lower edge at 6 and `vs` at 1 at
// modulo 8 it is 6, 7, 0 and 1, so 3 is refused.
bool x25_in_window(const x25_lcn* lcn, u8 pr, u16 modulo) {
    if (pr >= modulo) {
        return false;
    }
    if (pr < lcn->lower_edge) {
        return lcn->vs < lcn->lower_edge && pr <= lcn->vs;
    }
    return lcn->vs < lcn->lower_edge || pr <= lcn->vs;
}

void x25_send_data_frames(ORVA100_Context* context) {
    x25_lcn* lcn = x25_cur_lcn(context);
    cst* record = x25_cur_call(context);
    const u16 modulo = modulo_of(context);
    /* The event field tells the caller whether a packet went. */
    context->x25_flags[X25_WORK_EVENT] = 0;
    if (lcn->peer_busy != 0) {
        return;
    }
    while (x25_window_open(lcn, modulo)) {
        KS_buffer* block = dequeue(&record->ncci.queue[0], 1);
        if (block == nullptr) {
            return;
        }
        // Asked before the cut, because cutting shortens the block and may free it when it is the
        // last packet.
        const bool last = last_packet(lcn, block);
        KS_buffer* packet = nullptr;
        if (!cut_packet(context, block, &packet)) {
            /* The block waits for a buffer; the recheck looks again. */
            enqueue(&record->ncci.queue[0], block, 0);
            // An occupied slot already holds a recheck that will try to send again, so it is not
            // replaced. Outside data transfer the slot belongs to the call timers.
            if (lcn->state == X25_ST_DATA && call_timer(lcn) == nullptr) {
                set_call_timer(
                    lcn, x25_start_timer(context, X25_BUFFER_RECHECK_MS, X25_EV_BUSY_RECHECK));
            }
            return;
        }
        if (!last) {
            // The rest goes back in front with 0, where new data is queued with 1, so that its
            // packets stay together and in order.
            enqueue(&record->ncci.queue[0], block, 0);
        }
        if (packet == nullptr) {
            continue;
        }
        u8* p = packet->data;
        if (modulo == 128) {
            p[2] = static_cast<u8>(lcn->vs << 1);
            p[3] = static_cast<u8>(lcn->vr << 1 | (p[3] & 1));
        } else {
            // M was placed with the header and is kept; the numbers are filled in only now, so
            // P(R) is as fresh as possible. With `vr` 3, `vs` 2 and M set the octet is 0x60 + 0x10
            // + 0x04 = 0x74.
            p[2] = static_cast<u8>(lcn->vr << 5 | (p[2] & 0x10) | lcn->vs << 1);
        }
        x25_enqueuetoL2(context, packet, DL_DATA_REQ);
        lcn->vs = static_cast<u8>((lcn->vs + 1) & (modulo - 1));
        context->x25_flags[X25_WORK_EVENT] = 1;
    }
}

// Runs one event against the current state. The caller must have set the event and the current
// buffer; a handler that keeps the buffer empties the slot through take_buffer, and what is left
// is disposed of here. A state or event outside the table runs no handler, but the buffer is still
// released.
void x25_process_state(ORVA100_Context* context) {
    const u8 state = x25_cur_lcn(context)->state;
    const u8 event = context->x25_flags[X25_WORK_EVENT];
    if (state < X25_STATES && event < X25_EVENTS) {
        x25_L3_State_Event_Table.cell[state][event](context);
    }
    KS_buffer* left = x25_cur_buffer(context);
    // Emptied before the buffer is given up, so no later step finds a pointer to a freed buffer.
    x25_set_cur_buffer(context, nullptr);
    /* An application's data that the handler neither sent nor kept (an
       INTERRUPT while one is outstanding, data outside data transfer) was
       not carried out, and its confirmation says so. */
    if (left != nullptr && left->return_when_freed != 0 && left->owner_routine == NCCI_routine) {
        NCCI_DataB3Refuse(context, left, INFO_NOT_IN_STATE);
        return;
    }
    deallocate_buffer(context, left);
}

void x25_process_L2_buffer(ORVA100_Context* context, KS_buffer* buffer) {
    x25_lcn* lcn = x25_cur_lcn(context);
    const u8* p = buffer->data;
    // Channel number 0 never carries a call, and 0 in the record means the number is not known
    // yet, so such packets are dropped.
    if (lcn == nullptr || buffer->length < 2 || p[1] == 0) {
        deallocate_buffer(context, buffer);
        return;
    }
    const u8 group = p[0] & X25_GFI_GROUP;
    // The first packet from the peer settles the channel number and group if the call has none;
    // from then on packets for another channel are dropped.
    if (lcn->number == 0) {
        lcn->group = group;
        lcn->number = p[1];
    } else if (lcn->group != group || lcn->number != p[1]) {
        deallocate_buffer(context, buffer);
        return;
    }
    x25_set_cur_buffer(context, buffer);
    context->x25_flags[X25_WORK_EVENT] =
        x25_packet_event(p, buffer->length, modulo_of(context), false,
                         &context->x25_flags[X25_WORK_PR], &context->x25_flags[X25_WORK_PS]);
    x25_process_state(context);
}

void x25_process_L4_buffer(ORVA100_Context* context, KS_buffer* buffer) {
    cst* record = x25_cur_call(context);
    x25_lcn* lcn = x25_cur_lcn(context);
    const u16 primitive = buffer->task_event;
    const NCCI_data& n = record->ncci;
    switch (primitive) {
    case X25_PR_CALL:
    case X25_PR_RESET:
    case X25_PR_CLEAR:
        // Bit 0 of the first octet of the application's protocol information asks for the D bit.
        // Without that information the flag keeps its value.
        if (n.ncpi_length != 0) {
            lcn->d_flag = n.ncpi[0] & 1;
        }
        break;
    case X25_PR_CALL_ACCEPT:
        lcn->d_flag = lcn->d_bit_requested;
        break;
    case X25_PR_RESET_RESP:
        break;
    case X25_PR_DATA:
    case X25_PR_EXPEDITED:
        lcn->d_flag = buffer->data_flags >> 2 & 1;
        lcn->m_flag = buffer->data_flags >> 1 & 1;
        lcn->q_flag = buffer->data_flags & 1;
        break;
    default:
        deallocate_buffer(context, buffer);
        return;
    }
    if (primitive == X25_PR_DATA) {
        run_data_request(context, buffer);
        return;
    }
    KS_buffer* packet = buffer;
    // Expedited data travels in the application's own buffer. The other requests get a newly built
    // packet, and the buffer that brought the primitive is freed whether or not the building
    // succeeds.
    if (primitive != X25_PR_EXPEDITED) {
        packet = x25_build_request(context, primitive);
        deallocate_buffer(context, buffer);
        if (packet == nullptr) {
            return;
        }
    }
    if (!x25_build_x25_pkt_hdr(context, packet, primitive)) {
        deallocate_buffer(context, packet);
        return;
    }
    x25_set_cur_buffer(context, packet);
    // The finished packet is read back by the same parser the line uses, so the event follows from
    // the octets that will be sent.
    context->x25_flags[X25_WORK_EVENT] =
        x25_packet_event(packet->data, packet->length, modulo_of(context), true,
                         &context->x25_flags[X25_WORK_PR], &context->x25_flags[X25_WORK_PS]);
    x25_process_state(context);
}

} // namespace isdnorva
