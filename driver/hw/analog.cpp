/* The analog telephone port: events, ringing, voice path and tones (see
   analog.h for the two register layouts). */
#include "analog.h"

#include "l1core.h"
#include "orva/manufacturer.h"
#include "orvalog.h"
#include "selftest.h"
#include "siemens.h"
#include "w6692.h"

#include <array>

namespace isdnorva {

namespace {

// Runs the telephone port beside the B channels: requests go down to the port registers, hook and
// digit interrupts go up as events. A request is packed into a PortStep and run_step passes it to
// Sync_Run, where a sync routine changes a shadow byte and writes it out. The two interrupt
// routines decode status bits, and post_event parks the result for the layer-1 task. Ring and tone
// cadences run on two timers whose DPCs share pots_state with the request calls.
// POTS_Phys_Client_Init has to come first, because it initialises the timers and sets pots.up,
// without which ringing and tone requests return at once.
enum : u8 {
    /* pots_state */
    POTS_RINGING = 0,    /* the ring output is on */
    POTS_RING_TIMER = 1, /* the ring timer runs */
    POTS_TONE_KIND = 2,
    // TONE_BUSY and TONE_DIAL are the values kept in pots_state[POTS_TONE_KIND], not further
    // indices into pots_state.
    TONE_BUSY = 0,
    TONE_DIAL = 1,
    /* Siemens boards: the port registers beside the chip */
    PORT_INT = 3,
    PORT_CONTROL = 5,
    /* + 3 */
    INT_ENABLE = 0x0D,
    // Also checked in software: POTS_Isr_Port acknowledges a digit but does not report it while
    // this bit is clear in pots_int_mask.
    INT_DTMF = 0x04,
    INT_STROBE = 0x02, /* cleared in the first of the two writes */
    INT_DIAL_TONE = 0x10,
    INT_BUSY_TONE = 0x20,
    /* + 5 written */
    CTL_TONE = 0x01, /* type 9 */
    CTL_VOICE = 0x02,
    CTL_VOICE_B2 = 0x04,
    CTL_CODEC = 0x08,
    CTL_RING = 0x10,
    CTL_TONE_BUSY = 0x80, /* type 9: the tone is busy tone */
    /* + 5 read */
    STS_HOOK_IDLE = 0x80, /* clear: a hook change waits */
    STS_DTMF_IDLE = 0x40, /* clear: a digit waits */
    STS_ON_HOOK = 0x20,
    STS_DIGIT_VALID = 0x10,
    STS_DIGIT = 0x0F,
    /* W6692 */
    SQR_ON_HOOK = 0x80,
    SQR_DIGIT_READY = 0x40,
    PORT_RING = 0x10,
    PORT_DIAL_TONE = 0x20,
    PORT_BUSY_TONE = 0x40,
    PCTL_B2 = 0x01,
    // Or-ed into the channel's mode register on connect and masked out on disconnect, so the
    // mode's other bits survive both.
    B_MODE_VOICE = 0x28,
    W6692_PCTL_UP = 0xF0,
    W6692_PORT_AUX = 0xF8,
    W6692_TIMR2 = 0x4C,
    W6692_TIMR2_UP = 0x99,
    /* the type 9 board's second port range */
    CARD_TYPE_PCI_IPAC = 9,
};

// Ring times are in ms. SWITCH_TYPES is the length of both cadence tables, and the BRIDGE offsets
// count from second_port, not from port_base.
enum : u32 {
    RING_ON_MS = 1000,
    RING_OFF_MS = 2000,
    SWITCH_TYPES = 28,
    BRIDGE_CONTROL = 0x50,
    BRIDGE_VOICE = 0x52,
    BRIDGE_CONTROL_VOICE = 0x0100,
    BRIDGE_VOICE_VOICE = 0x4000,
};

const char kRing[] = "-----------    POTS: RING        -----------";
const char kToneTimeout[] = "ORVA100 TONE TIMEOUT PROCESSING";

/* A tone's cadence per switch type: a first value that nothing reads, the
   on and the off time in ms. An on time of 0 keeps the tone on. */
struct tone_row {
    u32 first;
    u32 on_ms;
    u32 off_ms;
};

// Gives every switch type the same row at compile time; a switch type that needs its own cadence
// would need its own entry in the table.
constexpr std::array<tone_row, SWITCH_TYPES> rows_of(tone_row row) {
    std::array<tone_row, SWITCH_TYPES> rows{};
    rows.fill(row);
    return rows;
}

constexpr std::array<tone_row, SWITCH_TYPES> DT_table = rows_of({0xFE00, 0, 0});
constexpr std::array<tone_row, SWITCH_TYPES> BT_table = rows_of({0x7F00, 500, 500});

// A switch_index of 28 or more falls back to row 0, so the lookup stays inside the table. Each
// kind other than TONE_DIAL gets the busy cadence.
const tone_row& tone_of(const ORVA100_Context* context, u8 kind) {
    const auto& table = kind == TONE_DIAL ? DT_table : BT_table;
    return table[context->switch_index < SWITCH_TYPES ? context->switch_index : 0];
}

bool is_w6692(const ORVA100_Context* context) {
    return context->chip_family == CHIP_FAMILY_W6692;
}

PUCHAR port_at(const ORVA100_Context* context, u32 offset) {
    return port_address(context->port_base + offset);
}

u8 w_rd(ORVA100_Context* context, u8 reg) {
    return inp_dataS(context, context->port_base, reg);
}

void w_wr(ORVA100_Context* context, u8 reg, u8 value) {
    outp_dataS(context, context->port_base, reg, value);
}

/* ---- register steps, each run under the interrupt lock */

void write_int(ORVA100_Context* context) {
    // The whole shadow goes out twice, first with the strobe bit low. A shadow of 0x0F, for
    // example, is written as 0x0D and then as 0x0F. Callers change pots_int_mask first and hold
    // the interrupt lock, so no other update falls between the two writes.
    WRITE_PORT_UCHAR(port_at(context, PORT_INT),
                     static_cast<u8>(context->pots_int_mask & ~INT_STROBE));
    WRITE_PORT_UCHAR(port_at(context, PORT_INT), context->pots_int_mask);
}

/* The second shadow to its register: PORT on the W6692, + 5 elsewhere. */
void write_control(ORVA100_Context* context) {
    if (is_w6692(context)) {
        w_wr(context, w6692::PORT, context->pots_control);
    } else {
        WRITE_PORT_UCHAR(port_at(context, PORT_CONTROL), context->pots_control);
    }
}

void set_bits(u8* shadow, u8 bits, bool on) {
    *shadow = static_cast<u8>(on ? *shadow | bits : *shadow & ~bits);
}

/* The hook state the port shows now: 1 off hook. */
u8 hook_now(ORVA100_Context* context) {
    if (is_w6692(context)) {
        return (w_rd(context, w6692::SQR) & SQR_ON_HOOK) != 0 ? 0 : 1;
    }
    return (READ_PORT_UCHAR(port_at(context, PORT_CONTROL)) & STS_ON_HOOK) != 0 ? 0 : 1;
}

/* Parks the next event slot with the event for the layer-1 task; FALSE,
   and nothing parked, while that slot is still busy. */
BOOLEAN post_event(ORVA100_Context* context, u16 event, u8* flag) {
    // A nonzero task_event marks a slot as still in use. The index moves on only after a
    // successful post, so a refused event leaves no gap and the next one tries the same slot;
    // after slot KEY_EVENTS - 1 it returns to 0.
    KS_buffer* slot = &context->key_events[context->key_event_index % KEY_EVENTS];
    if (slot->task_event != 0) {
        return FALSE;
    }
    slot->task_event = event;
    slot->address.channel = 0;
    slot->dpc_routine = nullptr; /* the layer-1 task's */
    Park_Handoff(context, slot, flag);
    context->key_event_index = static_cast<u8>((context->key_event_index + 1) % KEY_EVENTS);
    return TRUE;
}

/* A hook interrupt with the handset's state: a change is reported once
   (the off-hook flag follows it even when the event is lost). */
void hook_change(ORVA100_Context* context, bool on_hook, u8* flag) {
    // The two flags have opposite senses, so equal values mean a change. With off_hook 0 and
    // on_hook false the handset has just been lifted and the code goes on; with off_hook 0 and
    // on_hook true nothing has changed.
    if (on_hook != (context->off_hook != 0)) {
        return;
    }
    const u8 off_hook_now = context->off_hook != 0 ? 0 : 1;
    // hook_reported moves only when the event was parked. After a lost event it keeps the old
    // state, which lets sync_port_up see the difference at the next bring-up and post it then.
    if (post_event(context, off_hook_now != 0 ? L1_POTS_OFF_HOOK : L1_POTS_ON_HOOK, flag)) {
        context->pots.hook_reported = off_hook_now;
    }
    context->off_hook = off_hook_now;
}

// The argument block of all the sync routines. What value and flag mean depends on the routine:
// flag is on or off for sync_int and sync_tone, while in sync_port_up it starts at 0 and is the
// flag that post_event is given.
struct PortStep {
    ORVA100_Context* context;
    u32 value;
    u8 flag;
};

BOOLEAN sync_ring(PVOID argument) {
    auto* step = static_cast<PortStep*>(argument);
    ORVA100_Context* context = step->context;
    set_bits(&context->pots_control, is_w6692(context) ? u8{PORT_RING} : u8{CTL_RING},
             step->value != 0);
    write_control(context);
    return TRUE;
}

BOOLEAN sync_int(PVOID argument) {
    auto* step = static_cast<PortStep*>(argument);
    const u8 bits = static_cast<u8>(step->value);
    set_bits(&step->context->pots_int_mask, bits, step->flag != 0);
    write_int(step->context);
    return TRUE;
}

/* Connect: value = channel | codec flag << 8. */
BOOLEAN sync_connect(PVOID argument) {
    auto* step = static_cast<PortStep*>(argument);
    ORVA100_Context* context = step->context;
    const u8 channel = static_cast<u8>(step->value);
    if (is_w6692(context)) {
        // The second B channel has the same mode register, B2_OFFSET higher.
        const u8 mode = channel == 1 ? u8{w6692::B_MODE} : u8{w6692::B_MODE + w6692::B2_OFFSET};
        w_wr(context, mode, static_cast<u8>(w_rd(context, mode) | B_MODE_VOICE));
        u8 pctl = w_rd(context, w6692::PCTL);
        set_bits(&pctl, PCTL_B2, channel == 2);
        w_wr(context, w6692::PCTL, pctl);
    } else {
        // The codec and channel bits are set afresh on each connect, because sync_disconnect
        // clears only CTL_VOICE and leaves them as the last call had them.
        set_bits(&context->pots_control, CTL_CODEC, (step->value >> 8) != 0);
        set_bits(&context->pots_control, CTL_VOICE, true);
        set_bits(&context->pots_control, CTL_VOICE_B2, channel == 2);
        write_control(context);
    }
    context->pots.voice_channel = channel;
    return TRUE;
}

BOOLEAN sync_disconnect(PVOID argument) {
    auto* step = static_cast<PortStep*>(argument);
    ORVA100_Context* context = step->context;
    const u8 on = context->pots.voice_channel;
    // A request for a channel that does not carry the path changes nothing: with the path on
    // channel 1, value 2 returns here, while 0 and 1 go on.
    if (step->value != 0 && step->value != on) {
        return TRUE;
    }
    if (is_w6692(context)) {
        if (on == 1 || on == 2) {
            const u8 mode = on == 1 ? u8{w6692::B_MODE} : u8{w6692::B_MODE + w6692::B2_OFFSET};
            w_wr(context, mode, static_cast<u8>(w_rd(context, mode) & ~B_MODE_VOICE));
        }
    } else {
        set_bits(&context->pots_control, CTL_VOICE, false);
        write_control(context);
    }
    context->pots.voice_channel = 0;
    return TRUE;
}

// Answers from the shadows, not from the hardware, so it is valid only as long as each tone change
// goes through sync_tone. On type 9 one bit serves both tones and kind is not looked at.
bool tone_on(const ORVA100_Context* context, u8 kind) {
    if (is_w6692(context)) {
        return (context->pots_control & (kind == TONE_DIAL ? PORT_DIAL_TONE : PORT_BUSY_TONE)) != 0;
    }
    if (context->card_type == CARD_TYPE_PCI_IPAC) {
        return (context->pots_control & CTL_TONE) != 0;
    }
    return (context->pots_int_mask & (kind == TONE_DIAL ? INT_DIAL_TONE : INT_BUSY_TONE)) != 0;
}

/* value = kind, flag = on. Switching a tone to the state it is in writes
   nothing. */
BOOLEAN sync_tone(PVOID argument) {
    auto* step = static_cast<PortStep*>(argument);
    ORVA100_Context* context = step->context;
    const u8 kind = static_cast<u8>(step->value);
    const bool on = step->flag != 0;
    if (context->card_type == CARD_TYPE_PCI_IPAC) {
        /* Both tones share the tone bit; the select bit names the tone. */
        set_bits(&context->pots_control, CTL_TONE_BUSY, kind == TONE_BUSY);
    }
    if (tone_on(context, kind) == on) {
        return TRUE;
    }
    if (is_w6692(context)) {
        set_bits(&context->pots_control, kind == TONE_DIAL ? PORT_DIAL_TONE : PORT_BUSY_TONE, on);
        write_control(context);
    } else if (context->card_type == CARD_TYPE_PCI_IPAC) {
        set_bits(&context->pots_control, CTL_TONE, on);
        write_control(context);
    } else {
        if (on) {
            set_bits(&context->pots_control, kind == TONE_DIAL ? CTL_TONE : CTL_TONE_BUSY, false);
            write_control(context);
        }
        set_bits(&context->pots_int_mask, kind == TONE_DIAL ? INT_DIAL_TONE : INT_BUSY_TONE, on);
        write_int(context);
    }
    return TRUE;
}

/* The port up: the second shadow and the port's registers, then the hook
   state. A change the client was not told of (the handset lifted during
   the self test, whose interrupt routine takes the port's interrupts, or
   while the adapter was stopped or powered down) is posted now. */
BOOLEAN sync_port_up(PVOID argument) {
    auto* step = static_cast<PortStep*>(argument);
    ORVA100_Context* context = step->context;
    if (is_w6692(context)) {
        context->pots_control = 0;
        w_wr(context, w6692::PCTL, W6692_PCTL_UP);
        w_wr(context, w6692::PORT, 0);
        w_wr(context, W6692_PORT_AUX, 0);
        w_wr(context, W6692_TIMR2, W6692_TIMR2_UP);
    } else {
        (void)READ_PORT_UCHAR(port_at(context, PORT_CONTROL));
        // Events still waiting in the port are acknowledged before its interrupt is enabled; the
        // hook state itself is read afresh further down, so a hook change acknowledged here is not
        // missed.
        POTS_Phys_Ack_HOOK(context);
        POTS_Phys_Ack_DTMF(context);
        set_bits(&context->pots_int_mask, INT_ENABLE, true);
        write_int(context);
    }
    const u8 off_hook = hook_now(context);
    context->off_hook = off_hook;
    if (off_hook != context->pots.hook_reported &&
        post_event(context, off_hook != 0 ? L1_POTS_OFF_HOOK : L1_POTS_ON_HOOK, &step->flag)) {
        context->pots.hook_reported = off_hook;
    }
    Request_Dpc(context, step->flag);
    return TRUE;
}

BOOLEAN sync_port_down(PVOID argument) {
    auto* step = static_cast<PortStep*>(argument);
    ORVA100_Context* context = step->context;
    if (is_w6692(context)) {
        context->pots_control = 0;
        w_wr(context, w6692::PCTL, 0);
        w_wr(context, w6692::PORT, 0);
        w_wr(context, W6692_PORT_AUX, 0);
        w_wr(context, W6692_TIMR2, 0);
    } else {
        set_bits(&context->pots_int_mask, INT_ENABLE, false);
        write_int(context);
    }
    return TRUE;
}

// The step lives on this stack frame, so a routine must be done with it when it returns and must
// not keep the pointer.
void run_step(ORVA100_Context* context, PKSYNCHRONIZE_ROUTINE routine, u32 value, u8 flag = 0) {
    PortStep step{context, value, flag};
    Sync_Run(context, routine, &step);
}

/* ---- timers (IRQL at DISPATCH_LEVEL) */

void arm(KTIMER* timer, KDPC* dpc, u32 ms) {
    LARGE_INTEGER due;
    // KeSetTimer counts in units of 100 ns and takes a negative value as relative to now: 1000 ms
    // becomes -10,000,000, one second from the call.
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeSetTimer(timer, due, dpc);
}

// Cancelling the timer does not take back a DPC that it has already queued, so that one is removed
// separately; otherwise it could still run and switch the output on again.
void stop_timer(KTIMER* timer, KDPC* dpc) {
    KeCancelTimer(timer);
    KeRemoveQueueDpc(dpc);
}

void log_text(ORVA100_Context* context, const char* text, u8 level) {
    Card* card = context->card;
    if (card != nullptr && card->capi != nullptr) {
        Log_String(card->capi, text, card->instance, level, 1);
    }
}

void TONE_SetTimer(ORVA100_Context* context, u32 ms) {
    // An on time of 0, as in the dial tone's row, arms nothing, so no DPC comes to interrupt the
    // tone.
    if (ms == 0) {
        return;
    }
    KeCancelTimer(&context->pots.tone_timer);
    arm(&context->pots.tone_timer, &context->pots.tone_dpc, ms);
}

void switch_tone(ORVA100_Context* context, u8 kind, u8 on) {
    run_step(context, sync_tone, kind, on);
}

void dial_tone(ORVA100_Context* context, u8 on) {
    switch_tone(context, TONE_DIAL, on);
}

void busy_tone(ORVA100_Context* context, u8 on) {
    switch_tone(context, TONE_BUSY, on);
}

// Flips the ring output and arms itself for the next phase. After POTS_Ring starts at 0 s, it
// switches off at 1 s, on at 3 s, off at 4 s, and so on.
void RingProc(PKDPC, PVOID argument, PVOID, PVOID) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    pots_port& pots = context->pots;
    // Covers a DPC that starts after ringing was stopped or the port went down: it neither touches
    // the output nor arms the timer again.
    if (pots.up == 0 || context->pots_state[POTS_RING_TIMER] == 0) {
        return;
    }
    if (context->pots_state[POTS_RINGING] != 0) {
        POTS_Phys_Ring(context, 0);
        context->pots_state[POTS_RINGING] = 0;
        arm(&pots.ring_timer, &pots.ring_dpc, RING_OFF_MS);
    } else {
        log_text(context, kRing, 0);
        POTS_Phys_Ring(context, 1);
        context->pots_state[POTS_RINGING] = 1;
        arm(&pots.ring_timer, &pots.ring_dpc, RING_ON_MS);
    }
}

void ToneProc(PKDPC, PVOID argument, PVOID, PVOID) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    if (context->pots.up == 0) {
        return;
    }
    log_text(context, kToneTimeout, 4);
    const u8 kind = context->pots_state[POTS_TONE_KIND];
    const tone_row& row = tone_of(context, kind);
    // The tone's present state picks the next phase, so no separate phase flag is kept. Busy tone
    // alternates 500 ms on and 500 ms off.
    if (tone_on(context, kind)) {
        switch_tone(context, kind, 0);
        TONE_SetTimer(context, row.off_ms);
    } else {
        switch_tone(context, kind, 1);
        TONE_SetTimer(context, row.on_ms);
    }
}

void Tone_init(ORVA100_Context* context) {
    KeInitializeTimer(&context->pots.tone_timer);
    KeInitializeDpc(&context->pots.tone_dpc, ToneProc, context);
}

// The timer goes first, since a ToneProc run after the tones are off would switch one on again.
void TONE_free_resource(ORVA100_Context* context) {
    stop_timer(&context->pots.tone_timer, &context->pots.tone_dpc);
    dial_tone(context, 0);
    busy_tone(context, 0);
}

/* Ringing off and the ring timer stopped with the DPC it may have queued. */
void stop_ringing(ORVA100_Context* context) {
    context->pots_state[POTS_RING_TIMER] = 0;
    context->pots_state[POTS_RINGING] = 0;
    stop_timer(&context->pots.ring_timer, &context->pots.ring_dpc);
}

} // namespace

/* ---------------------------------------------------------------- up and down */

void POTS_Phys_Client_Init(ORVA100_Context* context, u8 keep) {
    (void)keep;
    pots_port& pots = context->pots;
    // Done once only: initialising a timer that is still queued would corrupt the kernel's timer
    // list, and bring-up can happen again after a stop.
    if (pots.timers_ready == 0) {
        KeInitializeTimer(&pots.ring_timer);
        KeInitializeDpc(&pots.ring_dpc, RingProc, context);
        Tone_init(context);
        pots.timers_ready = 1;
    }
    // Ends a voice path left over from before, while voice_channel still names its channel.
    // sync_port_up resets neither voice_channel nor the B channels' mode registers.
    POTS_Phys_Disconnect(context, 0);
    run_step(context, sync_port_up, 0);
    // Set last, so that POTS_Ring, TONE_routine and the timer DPCs do nothing until the port
    // registers are set up.
    pots.up = 1;
}

void POTS_Phys_Client_Exit(ORVA100_Context* context) {
    pots_port& pots = context->pots;
    // The port was never brought up, so there are no initialised timers to cancel.
    if (pots.timers_ready == 0) {
        return;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Cleared before the timers are stopped, so that a DPC starting from here on returns without
    // arming its timer again.
    pots.up = 0;
    stop_ringing(context);
    POTS_Phys_Ring(context, 0);
    run_step(context, sync_port_down, 0);
    // Both branches stop the tone timer. On the W6692 sync_port_down has already zeroed
    // pots_control, so the tone steps find their bits clear and write nothing; on the other boards
    // they clear a tone that is still on.
    if (context->tones != 0) {
        TONE_free_resource(context);
    } else {
        stop_timer(&pots.tone_timer, &pots.tone_dpc);
    }
    KeLowerIrql(old);
}

void POTS_Phys_Enable_Int(ORVA100_Context* context, u8 bits) {
    run_step(context, sync_int, bits, 1);
}

void POTS_Phys_Disable_Int(ORVA100_Context* context, u8 bits) {
    run_step(context, sync_int, bits, 0);
}

/* ---------------------------------------------------------------- voice path */

void POTS_Phys_Connect(ORVA100_Context* context, u8 channel, u8 codec) {
    if (context->analog_port == 0 || (channel != 1 && channel != 2)) {
        return;
    }
    // The codec flag is reduced to 0 or 1 before packing: channel 2 with codec 5 gives 0x0102,
    // which sync_connect splits into channel 2 and codec on.
    run_step(context, sync_connect, u32{channel} | u32{codec != 0 ? 1u : 0u} << 8);
}

void POTS_Phys_Disconnect(ORVA100_Context* context, u8 channel) {
    if (context->analog_port == 0) {
        return;
    }
    run_step(context, sync_disconnect, channel);
}

/* ---------------------------------------------------------------- ringing */

void POTS_Phys_Ring(ORVA100_Context* context, u8 on) {
    run_step(context, sync_ring, on);
}

void POTS_Ring(ORVA100_Context* context, u8 on) {
    pots_port& pots = context->pots;
    if (context->analog_port == 0 || pots.up == 0) {
        return;
    }
    KIRQL old;
    // At DISPATCH_LEVEL the ring DPC cannot run on this processor between the output change and
    // the matching pots_state and timer updates.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    if (on != 0) {
        POTS_Phys_Ring(context, 1);
        log_text(context, kRing, 0);
        context->pots_state[POTS_RINGING] = 1;
        // A second request while ringing restarts the cadence: the output is on again and a full
        // RING_ON_MS phase begins.
        if (context->pots_state[POTS_RING_TIMER] != 0) {
            KeCancelTimer(&pots.ring_timer);
        } else {
            context->pots_state[POTS_RING_TIMER] = 1;
        }
        arm(&pots.ring_timer, &pots.ring_dpc, RING_ON_MS);
    } else {
        POTS_Phys_Ring(context, 0);
        stop_ringing(context);
    }
    KeLowerIrql(old);
}

/* ---------------------------------------------------------------- tones */

void TONE_routine(ORVA100_Context* context, u32 code) {
    if (context->tones == 0 || context->pots.up == 0) {
        return;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    switch (code) {
    case orva::MANU_ORVA_DIAL_TONE_ON:
        // Stored before the timer is armed, because ToneProc learns from it which tone to switch
        // and which cadence row to use.
        context->pots_state[POTS_TONE_KIND] = TONE_DIAL;
        dial_tone(context, 1);
        TONE_SetTimer(context, tone_of(context, TONE_DIAL).on_ms);
        break;
    case orva::MANU_ORVA_DIAL_TONE_OFF:
        // Stopped before the tone goes off; a ToneProc still queued would find the tone off and
        // start it again.
        stop_timer(&context->pots.tone_timer, &context->pots.tone_dpc);
        dial_tone(context, 0);
        break;
    case orva::MANU_ORVA_BUSY_TONE_ON:
        context->pots_state[POTS_TONE_KIND] = TONE_BUSY;
        busy_tone(context, 1);
        TONE_SetTimer(context, tone_of(context, TONE_BUSY).on_ms);
        break;
    case orva::MANU_ORVA_BUSY_TONE_OFF:
        stop_timer(&context->pots.tone_timer, &context->pots.tone_dpc);
        busy_tone(context, 0);
        break;
    default:
        break;
    }
    KeLowerIrql(old);
}

/* ---------------------------------------------------------------- interrupt level */

void POTS_Isr_6692(ORVA100_Context* context, u8 status, u8* flag) {
    if ((status & (w6692::ISTA_XINT0 | w6692::ISTA_XINT1)) == 0) {
        return;
    }
    // One read of SQR serves both inputs, as it holds the digit flag as well as the hook state.
    const u8 sqr = w_rd(context, w6692::SQR);
    if ((status & w6692::ISTA_XINT0) != 0 && (sqr & SQR_DIGIT_READY) != 0) {
        const u8 digit = static_cast<u8>(w_rd(context, w6692::PORT) & STS_DIGIT);
        // The digit fills the low four bits of the event code, so digit 5 is posted as
        // L1_POTS_EVENT_FIRST | 5. If the next slot is busy the digit is dropped.
        post_event(context, static_cast<u16>(L1_POTS_EVENT_FIRST | digit), flag);
    }
    if ((status & w6692::ISTA_XINT1) != 0) {
        hook_change(context, (sqr & SQR_ON_HOOK) != 0, flag);
    }
}

void POTS_Isr_Port(ORVA100_Context* context, u8 port_status, u8* flag) {
    // The idle bits are active low. A status of 0x95 has the DTMF idle bit clear, the valid bit
    // set and digit 5, so 5 is reported; its hook idle bit is set, so the hook part is skipped.
    if ((port_status & STS_DTMF_IDLE) == 0) {
        // Acknowledged even when the digit is not valid or not wanted, so that it does not stay
        // waiting in the port.
        POTS_Phys_Ack_DTMF(context);
        if ((port_status & STS_DIGIT_VALID) != 0 && (context->pots_int_mask & INT_DTMF) != 0) {
            post_event(context, static_cast<u16>(L1_POTS_EVENT_FIRST | (port_status & STS_DIGIT)),
                       flag);
        }
    }
    if ((port_status & STS_HOOK_IDLE) == 0) {
        POTS_Phys_Ack_HOOK(context);
        hook_change(context, (port_status & STS_ON_HOOK) != 0, flag);
    }
}

/* ---------------------------------------------------------------- type 9 */

void pci_enable_voice(ORVA100_Context* context) {
    WRITE_PORT_UCHAR(port_at(context, PORT_CONTROL), 0);
    // The bridge registers are 16 bits wide and lie in the board's second port range, hence word
    // access and a base other than port_at's.
    const auto word_at = [&](u32 offset) {
        return reinterpret_cast<PUSHORT>(static_cast<ULONG_PTR>(context->second_port + offset));
    };
    WRITE_PORT_USHORT(
        word_at(BRIDGE_VOICE),
        static_cast<u16>(READ_PORT_USHORT(word_at(BRIDGE_VOICE)) & ~BRIDGE_VOICE_VOICE));
    // Read, changed and written back, so that only the one bit is cleared and the register's other
    // bits keep their values.
    WRITE_PORT_USHORT(
        word_at(BRIDGE_CONTROL),
        static_cast<u16>(READ_PORT_USHORT(word_at(BRIDGE_CONTROL)) & ~BRIDGE_CONTROL_VOICE));
    WRITE_PORT_UCHAR(port_at(context, PORT_CONTROL), 0);
}

} // namespace isdnorva
