/* The layer-1 task: requests of the layers above and primitives of the chip
   code, on the adapter's worker thread. */
#include "l1.h"

#include "c541.h"
#include "capi_message.h"
#include "l1core.h"
#include "lapd.h"
#include "orvalog.h"
#include "stack_entry.h"
#include "util.h"

#include <cstdio>
#include <cstring>

namespace isdnorva {

namespace {

// Dispatches the events of the layer-1 task. L1_routine disposes of buffers with a channel out of
// range, serves the requests of the layers above itself, and passes analog-port events to
// pots_event and chip primitives to primitive. Outgoing frames wait in the tx_queue of their
// channel block; L1_send_frame takes one per call and is run again by transmit-done and send-next,
// which keeps the queue moving. Line state is spread over l1_state, chan_block[0].active, the T4
// handle and t4_running, so activation and deactivation update these together before LAPD and TEI
// management act on the posted indications. Each path must give its buffer back exactly once,
// either to the pool or, for a chip slot, through L1_release_slot.
const char kActivation[] = "************ LAYER-1 ACTIVATION           ************";
const char kDeactivation[] = "************ LAYER-1 DEACTIVATION         ************";
const char kT3TimeOut[] = "************ T3 TIME-OUT                  ************";
const char kT4TimeOut[] = "************ T4 TIME-OUT                  ************";

enum : u8 { CIP_UNRESTRICTED_56 = 8, D_CHAN_ACTIVE = 2, CHANNEL_STATE_L1 = 0x01 };

/* The printable name of an event of L1_routine, "unknown" for a value
   without one. */
const char* event_name(u16 event) {
    switch (event) {
    case L1_REQ_FRAME:
        return "FRAME";
    case L1_REQ_B_ON:
        return "B_ON";
    case L1_REQ_B_OFF:
        return "B_OFF";
    case L1_REQ_SPEECH_ON:
        return "SPEECH_ON";
    case L1_REQ_SPEECH_OFF:
        return "SPEECH_OFF";
    case L1_REQ_DTMF:
        return "DTMF";
    case L1_REQ_LOOPBACK_ON:
        return "LOOPBACK_ON";
    case L1_REQ_LOOPBACK_OFF:
        return "LOOPBACK_OFF";
    case L1_TX_IN_RING:
        return "TX_IN_RING";
    case L1_RX_FRAME:
        return "RX_FRAME";
    case L1_ACTIVATE_IND:
        return "PH_ACTIVATE_IND";
    case L1_DEACTIVATE_IND:
        return "PH_DEACTIVATE_IND";
    case L1_RX_NEEDS_BUFFER:
        return "RX_NEEDS_BUFFER";
    case L1_TX_DONE:
        return "TX_DONE";
    case L1_SEND_NEXT:
        return "SEND_NEXT";
    case L1_T3_EXPIRED:
        return "T3_EXPIRED";
    case L1_T4_START:
        return "T4_START";
    case L1_T4_STOP:
        return "T4_STOP";
    case L1_T4_EXPIRED:
        return "T4_EXPIRED";
    case L1_V110_SYNC:
        return "V110_SYNC";
    case L1_V110_NO_SYNC:
        return "V110_NO_SYNC";
    case L1_DETECT_EXPIRED:
        return "DETECT_EXPIRED";
    default:
        return "unknown";
    }
}

/* An event the task leaves alone: the driver log hears of it, by name or
   by number. */
void unhandled(ORVA100_Context* context, u16 event) {
    // "0x" with four hex digits and the terminator takes 7 octets, so any u16 fits. The array
    // stands outside the if because name may still point into it when Log_Unhandled reads it.
    char number[8];
    const char* name = event_name(event);
    if (std::strcmp(name, "unknown") == 0) {
        std::snprintf(number, sizeof number, "0x%04X", event);
        name = number;
    }
    Log_Unhandled(context->card, "L1", L1_State_Name(context->l1_state), name);
}

// Without a card or its CAPI part the text is dropped, so callers need not check for either.
void log_line(ORVA100_Context* context, const char* text) {
    Card* card = context->card;
    if (card != nullptr && card->capi != nullptr) {
        Log_String(card->capi, text, card->instance, 0, 1);
    }
}

void set_channel_state_l1(ORVA100_Context* context, bool active) {
    Card* card = context->card;
    if (card == nullptr) {
        return;
    }
    if (active) {
        card->channel_state |= CHANNEL_STATE_L1;
    } else {
        // The complement is computed as int, so the cast brings it back to one octet: ~0x01
        // becomes 0xFE, which clears the layer-1 bit and keeps the other channel state bits.
        card->channel_state &= static_cast<u8>(~CHANNEL_STATE_L1);
    }
    ChannelLog(card);
}

// Clears the handle as well as stopping the timer. L1_t4_outlived reads a non-null T4 handle as a
// running timer, so a handle left behind would make the line look as if T4 still ran.
void stop_handle(ORVA100_Context* context, KS_buffer** handle) {
    stop_timer(context, *handle);
    *handle = nullptr;
}

// Gives null when the channel has no table entry or the entry has no call. Events can arrive for a
// channel without a call, so callers test the result before using it.
cst* call_on(ORVA100_Context* context, u8 channel) {
    chan_tab* entry = context->Task_data[TASK_DATA_L1].table.chan[channel];
    return entry != nullptr ? entry->call : nullptr;
}

/* The user rate of the call's B1 configuration (bit/s; 0 when none was
   given). */
u16 user_rate(const cst* call) {
    return call->plci_part.b1_config[0];
}

void zero_counters(ORVA100_Context* context, u8 channel) {
    if (Card* card = context->card) {
        card->statistics.frames_in[channel] = 0;
        card->statistics.bytes_in[channel] = 0;
        card->statistics.frames_out[channel] = 0;
        card->statistics.bytes_out[channel] = 0;
    }
}

// Sets up the channel from the protocols of its call; without a call nothing is switched on. The
// caller has ruled out channel 0, which the detect_timer index channel - 1 relies on.
void b_channel_on(ORVA100_Context* context, u8 channel) {
    chan_block& block = context->chan_block[channel];
    cst* call = call_on(context, channel);
    if (call == nullptr) {
        return;
    }
    const cst_plci& plci = call->plci_part;
    const B_mode_choice choice = L1_b_mode(plci.b1_protocol, plci.cip, user_rate(call));
    if (plci.b1_protocol == 1) {
        std::memset(block.idle_fill, call->l3.voice_law != 0 ? 0x7F : 0xAB, IDLE_FILL_SIZE);
    }
    // Mode, bits per octet and block size go into the channel block before Phys_Activate_Bchannel,
    // which is handed just the channel number and so can take settings from nowhere but the
    // context.
    block.b_mode = choice.mode;
    block.bits_per_octet = choice.bits_per_octet;
    const u16 registered =
        context->card != nullptr ? GetBlkSize(context->card, call->appl_id, 1) : 0;
    block.block_size = L1_block_size(registered, plci.b2_protocol);
    Phys_Activate_Bchannel(context, channel);
    zero_counters(context, channel);
    // Detection runs when the B2 protocol is left open (0xFFFF) and B1 is neither 1 nor 2. If no
    // data link has settled the matter after DETECT_MS, detection_expired switches the call to
    // transparent.
    if (plci.b2_protocol == B_PROTOCOL_DETECT && plci.b1_protocol != 1 && plci.b1_protocol != 2) {
        KS_buffer*& timer = context->detect_timer[channel - 1];
        // A timer left from an earlier switch-on is stopped first, since the handle can hold just
        // one and overwriting it would leave the old timer running unnoticed.
        stop_handle(context, &timer);
        if (KS_buffer* carrier = allocate_timer(context)) {
            // The expiry comes back to L1_routine in this carrier, and its channel number is how
            // detection_expired finds the timer handle and the call. When set_timer gives null the
            // carrier is still owned here and is freed.
            carrier->address.channel = channel;
            timer = set_timer(context, carrier, DETECT_MS, L1_routine, L1_DETECT_EXPIRED);
            if (timer == nullptr) {
                deallocate_buffer(context, carrier);
            }
        }
    }
}

void b_channel_off(ORVA100_Context* context, u8 channel) {
    // The detection timer goes first: its expiry would otherwise activate the channel again after
    // it was switched off. Frames still queued are dropped once the channel is down, so a later
    // call does not send them.
    stop_handle(context, &context->detect_timer[channel - 1]);
    Phys_Deactivate_Bchannel(context, channel);
    clear_L1_queue(context, channel);
    /* The channel is free again: a later call or a loopback starts from no
       mode. */
    context->chan_block[channel].b_mode = 0;
}

/* Tells LAPD or TEI management of layer 1 going up or down, in a buffer
   of pool 0. */
void post_l1_state(ORVA100_Context* context, TaskRoutine routine, u16 event) {
    if (KS_buffer* buffer = allocate_buffer(context, POOL_D)) {
        buffer->task_event = event;
        PutTask(routine, buffer);
    }
}

/* Layer 1 went down while the D channel was being used; LAPD is told
   unless it takes the deactivation at once itself. */
void report_inactive(ORVA100_Context* context, bool to_lapd = true) {
    context->chan_block[0].active = 0;
    if (to_lapd) {
        L1_send_act_deact_ind(context, 0);
    } else {
        post_l1_state(context, L2m_routine, L2M_PH_DEACTIVATE);
    }
    clear_L1_queue(context, 0);
    context->chan_tab[0].state = 0;
    set_channel_state_l1(context, false);
    log_line(context, kDeactivation);
}

void deactivate_chip(ORVA100_Context* context) {
    context->requested_d_state = D_STATE_DEACTIVATE;
    Sync_Run(context, Sync_ChangeDChanState, context);
}

/* T4 has ended with the line still deactivated: the deactivation is
   final. */
void deactivated_for_good(ORVA100_Context* context, bool to_lapd = true) {
    // T3 is stopped before the chip is deactivated, so that a late T3 expiry does not report the
    // same loss a second time.
    stop_handle(context, &context->t3_timer);
    deactivate_chip(context);
    report_inactive(context, to_lapd);
}

// Builds the message for the application registered as the analog port's client. The chip slot
// stays with the caller, which releases it whether or not a message buffer was free.
void pots_event(ORVA100_Context* context, u16 event) {
    KS_buffer* message = allocate_buffer(context, POOL_D);
    if (message == nullptr) {
        return;
    }
    u8* at = buffer_adjust(message, POTS_EVENT_SIZE);
    std::memset(at, 0, POTS_EVENT_SIZE);
    SendPotsEvent(context->card, at, static_cast<u8>(event), context->pots_appl_id);
    PutTask(Interface_routine, message);
}

void v110_state(ORVA100_Context* context, KS_buffer* slot) {
    const u8 channel = slot->address.channel;
    KS_buffer* message = allocate_buffer(context, POOL_D);
    if (message != nullptr) {
        // Event and channel are copied out before the slot is released, because the chip code may
        // reuse it from then on. If no message could be allocated the slot is still released and
        // the change of synchronisation goes unreported.
        message->task_event = slot->task_event;
        message->address.channel = channel;
        message->call = call_on(context, channel);
    }
    L1_release_slot(context, slot);
    if (message != nullptr) {
        PutTask(NCCI_routine, message);
    }
}

void detection_expired(ORVA100_Context* context, KS_buffer* timer) {
    const u8 channel = timer->address.channel;
    // Channel 0 has no detection timer and would index detect_timer at -1, so such a buffer is
    // just freed.
    if (channel == 0 || channel >= CHANNELS) {
        deallocate_buffer(context, timer);
        return;
    }
    if (!timer_expired_for(context, &context->detect_timer[channel - 1], timer)) {
        return;
    }
    deallocate_buffer(context, timer);
    cst* call = call_on(context, channel);
    if (call == nullptr) {
        return;
    }
    // The channel is taken down around the change so that it restarts with the new block size. B2
    // protocol 1 and B3 protocol 0 are CAPI's transparent ones; b_mode stays as the B1 protocol
    // chose it. The block size is the registered one without header room, as L1_block_size also
    // gives for B2 protocol 1.
    Phys_Deactivate_Bchannel(context, channel);
    call->plci_part.b2_protocol = 1;
    call->plci_part.b3_protocol = 0;
    context->chan_block[channel].block_size =
        context->card != nullptr ? GetBlkSize(context->card, call->appl_id, 1) : 0;
    Phys_Activate_Bchannel(context, channel);
    // The application hears of the chosen protocol through the interface task, then the B3
    // connection is indicated. The two messages are allocated separately, so a failure of one does
    // not hold back the other.
    if (KS_buffer* message = allocate_buffer(context, POOL_D)) {
        u8* at = buffer_adjust(message, L2_PROT_SIZE);
        std::memset(at, 0, L2_PROT_SIZE);
        ISDNORVA_L2_Prot(context->card, at, call->appl_id, 0);
        PutTask(Interface_routine, message);
    }
    if (KS_buffer* message = allocate_buffer(context, POOL_D)) {
        message->address.channel = channel;
        message->call = call;
        // Called directly instead of being posted, so the buffer remains owned here and is freed
        // after the call returns.
        NCCI_ConnB3Ind(context, message);
        deallocate_buffer(context, message);
    }
}

void primitive(ORVA100_Context* context, KS_buffer* buffer, u8 channel) {
    chan_block& block = context->chan_block[channel];
    switch (buffer->task_event) {
    case L1_ACTIVATE_IND:
        L1_release_slot(context, buffer);
        // The line came up in time, so T3 must not report a failure any more. State and active
        // flag are set and old D-channel frames dropped before LAPD is told, so that it starts on
        // an empty queue and its first frames pass the checks of L1_send_frame.
        stop_handle(context, &context->t3_timer);
        context->chan_tab[0].state = D_CHAN_ACTIVE;
        context->chan_block[0].active = 1;
        clear_L1_queue(context, 0);
        if (context->card_type == CARD_TYPE_PASSIVE_USB) {
            /* The adapter's activation indication stands for F7; its
               D-channel LED shows an active line. */
            L1_Set_State(context, L1_STATE_F7);
            C541_LedControl(C541_Ctx(context), C541_LED_D, C541_LED_ON);
        }
        L1_send_act_deact_ind(context, 1);
        set_channel_state_l1(context, true);
        log_line(context, kActivation);
        return;
    case L1_DEACTIVATE_IND:
        L1_release_slot(context, buffer);
        stop_handle(context, &context->t3_timer);
        if (context->card_type == CARD_TYPE_PASSIVE_USB) {
            L1_Set_State(context, L1_STATE_F3);
            C541_LedControl(C541_Ctx(context), C541_LED_D, C541_LED_FLASH);
        }
        report_inactive(context);
        return;
    case L1_RX_NEEDS_BUFFER:
        // A slot that already has a buffer keeps it. With no buffer free the slot goes back empty.
        if (slot_buffer(buffer) == nullptr) {
            if (KS_buffer* fresh = allocate_buffer(context, channel)) {
                if (channel == 0) {
                    // On the D channel the data pointer is moved back by one largest receive
                    // frame, so that this many octets lie between it and where it stood.
                    fresh->data -= D_RX_FRAME_MAX;
                }
                set_slot_buffer(buffer, fresh);
            }
        }
        L1_release_slot(context, buffer);
        return;
    // The buffer here is the transmitted frame itself, not a slot, so it is logged and freed; the
    // next waiting frame then follows.
    case L1_TX_DONE:
        if (Card* card = context->card) {
            Log_Channel_Data(card, buffer->data, buffer->length, channel, 0);
        }
        deallocate_buffer(context, buffer);
        L1_send_frame(context, channel);
        return;
    case L1_SEND_NEXT:
        L1_release_slot(context, buffer);
        L1_send_frame(context, channel);
        return;
    case L1_T3_EXPIRED:
        // On FALSE the buffer is not touched again here; on TRUE this code owns it and frees it.
        // The T4 and detection expiries follow the same rule.
        if (!timer_expired_for(context, &context->t3_timer, buffer)) {
            return;
        }
        context->t3_expired = 1;
        deallocate_buffer(context, buffer);
        log_line(context, kT3TimeOut);
        // The chip is deactivated from F4, F5, F6 or F8, when activation was under way or the line
        // was disturbed, and just without a U interface. LAPD and TEI management are told in any
        // case.
        if (context->u_interface == 0 &&
            (context->l1_state == L1_STATE_F4 || context->l1_state == L1_STATE_F5 ||
             context->l1_state == L1_STATE_F6 || context->l1_state == L1_STATE_F8)) {
            deactivate_chip(context);
        }
        L1_send_act_deact_ind(context, 0);
        log_line(context, kDeactivation);
        return;
    case L1_T4_START:
        L1_release_slot(context, buffer);
        // A repeated start replaces the running timer, so T4 counts from the latest start.
        stop_handle(context, &context->t4_timer);
        context->t4_timer = set_timer(context, nullptr, T4_MS, L1_routine, L1_T4_EXPIRED);
        return;
    case L1_T4_STOP:
        L1_release_slot(context, buffer);
        stop_handle(context, &context->t4_timer);
        return;
    case L1_T4_EXPIRED:
        if (!timer_expired_for(context, &context->t4_timer, buffer)) {
            return;
        }
        deallocate_buffer(context, buffer);
        if (context->chip_family != CHIP_FAMILY_HFC_PCI &&
            context->chip_family != CHIP_FAMILY_HFC_PORT) {
            Sync_Run(context, Sync_Clear_Char, &context->t4_running);
        }
        log_line(context, kT4TimeOut);
        // The line left F3 while T4 ran, so the deactivation did not last and nobody is told. In
        // F3 it becomes final.
        if (context->l1_state != L1_STATE_F3) {
            return;
        }
        deactivated_for_good(context);
        return;
    case L1_V110_SYNC:
    case L1_V110_NO_SYNC:
        v110_state(context, buffer);
        return;
    case L1_DETECT_EXPIRED:
        detection_expired(context, buffer);
        return;
    default:
        (void)block;
        unhandled(context, buffer->task_event);
        L1_release_slot(context, buffer);
        return;
    }
}

} // namespace

// With B1 protocol 3 the user rate sets how many bits of an octet are used. At 8000 octets a
// second, one bit carries 8000 bit/s, enough for 4800; 9600 needs two bits (16000) and 28800 four
// (32000). 57600 is handled like 56000 with 7 bits. Rates not listed, such as 0 (none given) or
// 38400, take all 8 bits.
B_mode_choice L1_b_mode(u16 b1_protocol, u8 cip, u16 user_rate) {
    switch (b1_protocol) {
    case 0:
        return cip == CIP_UNRESTRICTED_56 ? B_mode_choice{B_MODE_HDLC56, 7}
                                          : B_mode_choice{B_MODE_HDLC, 8};
    case 1:
        return {B_MODE_TRANSPARENT, 8};
    case 2:
        return {B_MODE_V110, 8};
    case 3:
        switch (user_rate) {
        case 600:
        case 1200:
        case 2400:
        case 3600:
        case 4800:
            return {B_MODE_HDLC, 1};
        case 7200:
        case 9600:
            return {B_MODE_HDLC, 2};
        case 12000:
        case 14400:
        case 19200:
        case 28800:
            return {B_MODE_HDLC, 4};
        case 56000:
        case 57600:
            return {B_MODE_HDLC56, 7};
        default:
            return {B_MODE_HDLC, 8};
        }
    case 4:
    case 6:
    case 7:
    case 8:
        return {B_MODE_TRANSPARENT, 8};
    case 5:
        return {B_MODE_HDLC_INVERTED, 8};
    default:
        return {B_MODE_HDLC, 8};
    }
}

u16 L1_block_size(u16 registered, u16 b2_protocol) {
    switch (b2_protocol) {
    case 0:
    case 2:
    case 3:
    case 8: {
        /* A frame holds a whole block behind the data link's address and
           control fields. */
        const u32 frame = u32{registered} + L2_HEADER_MAX;
        return frame < BLOCK_CAP_HDLC ? static_cast<u16>(frame) : u16{BLOCK_CAP_HDLC};
    }
    case 9:
    case 10:
    case 11:
        return registered < BLOCK_CAP_SHORT ? registered : u16{BLOCK_CAP_SHORT};
    default:
        return registered;
    }
}

// Digits give 0 to 9, 'A' to 'D' give 10 to 13, so 'C' is 12. Lower-case letters are not
// recognised and give -1.
int L1_dtmf_tone(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'A' && digit <= 'D') {
        return 10 + (digit - 'A');
    }
    if (digit == '*') {
        return 14;
    }
    if (digit == '#') {
        return 15;
    }
    return -1;
}

void L1_routine(ORVA100_Context* context, KS_buffer* buffer) {
    // Channel and event are read at once because several branches give the buffer back before they
    // use them.
    const u8 channel = buffer->address.channel;
    const u16 event = buffer->task_event;
    if (channel >= CHANNELS) {
        // The event number tells who owns the buffer: chip primitives and analog-port events
        // arrive in slots that go back through L1_release_slot, requests in pool buffers that are
        // freed. The channel is checked before anything else because it indexes the per-channel
        // tables.
        if (event >= L1_TX_IN_RING || (event >= L1_POTS_EVENT_FIRST && event <= L1_POTS_ON_HOOK)) {
            L1_release_slot(context, buffer);
        } else {
            deallocate_buffer(context, buffer);
        }
        return;
    }
    switch (event) {
    case L1_REQ_FRAME:
        // The request buffer is itself the frame and joins the tail of the queue. L1_send_frame
        // then takes the head, which may be an older frame that was refused before, so the order
        // is kept.
        enqueue(&context->chan_block[channel].tx_queue, buffer, 1);
        L1_send_frame(context, channel);
        return;
    case L1_REQ_B_ON:
    case L1_REQ_B_OFF:
        deallocate_buffer(context, buffer);
        if (channel != 0) {
            event == L1_REQ_B_ON ? b_channel_on(context, channel) : b_channel_off(context, channel);
        }
        return;
    case L1_REQ_SPEECH_ON: {
        cst* call = call_on(context, channel);
        Phys_Speech(context, channel, 1, call != nullptr ? call->l3.voice_law : 0);
        deallocate_buffer(context, buffer);
        zero_counters(context, channel);
        return;
    }
    case L1_REQ_SPEECH_OFF:
        deallocate_buffer(context, buffer);
        Phys_Speech(context, channel, 0, 0);
        return;
    case L1_REQ_DTMF: {
        /* The digit's tone is known and logged, but no tone is generated
           on the B channel. */
        if (buffer->length >= 5) {
            char text[64];
            std::snprintf(text, sizeof text, "L1: DTMF '%c' tone %d, %u ms, gap %u ms",
                          buffer->data[0], L1_dtmf_tone(static_cast<char>(buffer->data[0])),
                          buffer->data[1] | buffer->data[2] << 8,
                          buffer->data[3] | buffer->data[4] << 8);
            log_line(context, text);
        }
        deallocate_buffer(context, buffer);
        return;
    }
    case L1_REQ_LOOPBACK_ON:
    case L1_REQ_LOOPBACK_OFF:
        deallocate_buffer(context, buffer);
        Phys_Loopback(context, event == L1_REQ_LOOPBACK_ON ? 1 : 0);
        return;
    default:
        break;
    }
    // Tested before the general primitive range, so that an analog-port event never reaches
    // primitive and its log of unhandled events.
    if ((event >= L1_POTS_EVENT_FIRST && event <= L1_POTS_EVENT_LAST) ||
        event == L1_POTS_OFF_HOOK || event == L1_POTS_ON_HOOK) {
        pots_event(context, event);
        L1_release_slot(context, buffer);
        return;
    }
    if (event >= L1_TX_IN_RING) {
        primitive(context, buffer, channel);
        return;
    }
    unhandled(context, event);
    deallocate_buffer(context, buffer);
}

// Posts the request instead of touching the chip, so the switch happens on the worker thread in
// turn with other requests. Channel 0 is set to pass the range check of L1_routine. Without a free
// buffer the request is lost silently.
void L1_Loopback(ORVA100_Context* context, u8 on) {
    KS_buffer* buffer = allocate_buffer(context, POOL_D);
    if (buffer == nullptr) {
        return;
    }
    buffer->task_origin = ORIGIN_L3;
    buffer->address.channel = 0;
    buffer->task_event = on != 0 ? L1_REQ_LOOPBACK_ON : L1_REQ_LOOPBACK_OFF;
    PutTask(L1_routine, buffer);
}

namespace {

/* A V.110 frame waits in the transmit ring, where the USB stream code
   takes its characters; the ring slot at the write index must be free. */
struct RingPut {
    chan_block* block;
    KS_buffer* frame;
    BOOLEAN taken;
};

BOOLEAN sync_ring_put(PVOID argument) {
    auto* put = static_cast<RingPut*>(argument);
    chan_block* block = put->block;
    const u16 write = block->tx_write % TX_RING_SLOTS;
    // An occupied slot means the ring is full. The frame is left unchanged and taken stays FALSE,
    // which sends it back to the transmit queue.
    if (block->tx_ring[write] != nullptr) {
        return FALSE;
    }
    // Event and channel are set before the frame enters the ring, since the stream code may take
    // it from there. The write index then wraps from the last slot to 0.
    put->frame->task_event = L1_TX_IN_RING;
    put->frame->address.channel = block->channel;
    block->tx_ring[write] = put->frame;
    block->tx_write = static_cast<u16>((write + 1) % TX_RING_SLOTS);
    put->taken = TRUE;
    return TRUE;
}

/* The USB adapter sends frames as D- and B-channel commands of its message
   protocol; a refused frame goes back to the head of the transmit queue
   and is sent when a frame before it has gone. */
void usb_send_frame(ORVA100_Context* context, chan_block& block, KS_buffer* frame) {
    C541_Context* pstC541 = C541_Ctx(context);
    u8 queued;
    if (block.channel == 0) {
        if (frame->length == 0 || frame->length > C541_D_FRAME_MAX) {
            /* The adapter's length byte cannot announce it: the frame is
               dropped and counted, never sent cut. */
            if (Card* card = context->card) {
                ++card->statistics.error_counts[3][0];
            }
            deallocate_buffer(context, frame);
            return;
        }
        queued = C541_D_Command(pstC541, C541_D_OUT_SEGMENT, reinterpret_cast<uintptr_t>(frame));
    } else if (block.b_mode == B_MODE_V110) {
        RingPut put{&block, frame, FALSE};
        Sync_Run(context, sync_ring_put, &put);
        queued = put.taken;
    } else {
        queued =
            C541_B_Command(pstC541, block.channel == 1 ? C541_CH_B1_OUT : C541_CH_B2_OUT, frame);
    }
    if (queued == 0) {
        // The 0 puts the frame at the head, where new requests use 1 for the tail, so a refused
        // frame keeps its place before later ones.
        enqueue(&block.tx_queue, frame, 0);
    }
}

} // namespace

void L1_send_frame(ORVA100_Context* context, u8 channel) {
    if (channel >= CHANNELS) {
        return;
    }
    chan_block& block = context->chan_block[channel];
    KS_buffer* frame = dequeue(&block.tx_queue, 1);
    if (frame == nullptr) {
        return;
    }
    /* A channel that is off, a D channel without an active line, or no
       chip to write to: the frame counts as sent. */
    const bool usb = context->card_type == CARD_TYPE_PASSIVE_USB;
    if (block.active == 0 || (channel == 0 && context->l1_state != L1_STATE_F7) ||
        (context->l1_ops == nullptr && !usb)) {
        if (Card* card = context->card) {
            Log_Channel_Data(card, frame->data, frame->length, channel, 0);
        }
        deallocate_buffer(context, frame);
        /* A D-channel frame that finds the line deactivated while T4 still
           runs (LAPD sent it before it could know): the deactivation is
           final, LAPD learns of it behind the frame and asks for the line
           again itself. */
        if (channel == 0 && context->l1_ops != nullptr && L1_t4_outlived(context)) {
            Sync_Run(context, Sync_Clear_Char, &context->t4_running);
            stop_handle(context, &context->t4_timer);
            deactivated_for_good(context);
        }
        return;
    }
    if (usb) {
        usb_send_frame(context, block, frame);
        return;
    }
    // The write routine gets a single argument, the channel block, so the frame travels in
    // frame_to_send.
    block.frame_to_send = frame;
    Sync_Run(context, channel == 0 ? Sync_Write_D : Sync_Write_B, &block);
}

void L1_send_act_deact_ind(ORVA100_Context* context, u8 active) {
    post_l1_state(context, L2_routine, active ? PH_ACTIVATE_IND : PH_DEACTIVATE_IND);
    post_l1_state(context, L2m_routine, active ? L2M_PH_ACTIVATE : L2M_PH_DEACTIVATE);
}

// Either mark of T4 is enough, the worker's timer handle or the t4_running flag, but both count
// just in F3.
BOOLEAN L1_t4_outlived(const ORVA100_Context* context) {
    return context->l1_state == L1_STATE_F3 &&
                   (context->t4_timer != nullptr || context->t4_running != 0)
               ? TRUE
               : FALSE;
}

BOOLEAN L1_take_deactivation(ORVA100_Context* context) {
    if (context->l1_ops == nullptr || !L1_t4_outlived(context)) {
        return FALSE;
    }
    Sync_Run(context, Sync_Clear_Char, &context->t4_running);
    stop_handle(context, &context->t4_timer);
    // LAPD is the caller and handles the loss itself on TRUE; an indication posted to it as well
    // would arrive later and could hit the link it is setting up anew.
    deactivated_for_good(context, false);
    return TRUE;
}

void clear_L1_queue(ORVA100_Context* context, u8 channel) {
    if (channel >= CHANNELS) {
        return;
    }
    while (KS_buffer* frame = dequeue(&context->chan_block[channel].tx_queue, 1)) {
        deallocate_buffer(context, frame);
    }
}

} // namespace isdnorva
