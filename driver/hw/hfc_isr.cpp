/* What the two HFC chips share: the FIFO layout and its counter
   arithmetic, the interrupt routine's flow (status, line state, the
   channels B2, B1 and D), the layer-1 core's operations, the B-channel
   and loopback programming and the working interrupt masks.

   The chips differ only in how a FIFO is read and written (the window in
   host memory, or the FIFO registers of the port chip); those two
   operations come in a FifoOps table. Registers are reached by number
   through inp_dataS and outp_dataS on both chips.

   Nothing here allocates: received frames, sent frames and primitives
   are parked in the hand-off ring. A received frame is delivered whole or
   not at all: one that is too short, longer than the channel takes or
   marked bad by its status octet is consumed from the FIFO and counted. */
#include "hfcpci.h"
#include "hfcport.h"
#include "siemens.h"
#include "v110.h"

namespace isdnorva {

namespace hfc {

namespace {

enum : u8 { RX_FRAMES_PER_INTERRUPT = 32, V110_BLOCKS_PER_INTERRUPT = 4 };

/* Per channel (D, B1, B2) the transmit and the receive FIFO. */
const Fifo kFifos[CHANNELS][2] = {
    {{0x0000, 0x20A0, 0x20C0, D_FIFO_SIZE, 0, 511, 16, 31, 16, S1_D_TX, 4, 0x10},
     {0x0000, 0x20A0, 0x20C0, D_FIFO_SIZE, 0, 511, 16, 31, 16, S1_D_RX, 5, 0x20}},
    {{0x0200, 0x2080, 0x2000, B_FIFO_SIZE, 512, 8191, 0, 31, 32, S1_B1_TX, 0, 0x01},
     {0x0200, 0x2080, 0x2000, B_FIFO_SIZE, 512, 8191, 0, 31, 32, S1_B1_RX, 1, 0x02}},
    {{0x2200, 0x2180, 0x2100, B_FIFO_SIZE, 512, 8191, 0, 31, 32, S1_B2_TX, 2, 0x04},
     {0x2200, 0x2180, 0x2100, B_FIFO_SIZE, 512, 8191, 0, 31, 32, S1_B2_RX, 3, 0x08}},
};

/* The frame at the read index goes into the FIFO whole, or waits for the
   next transmit interrupt (the chip's FifoOps are the argument). A frame
   that went into the FIFO is done once the chip reports its FIFO served
   (Tx_Hdlc). */
void tx_write_frame(chan_block* chan, const void* ops_argument) {
    const auto& ops = *static_cast<const FifoOps*>(ops_argument);
    if (chan->tx_remaining == 0 || chan->tx_pointer == nullptr) {
        return;
    }
    if (ops.write(chan, chan->tx_pointer, chan->tx_remaining) != 0) {
        chan->tx_pointer += chan->tx_remaining;
        chan->tx_remaining = 0;
    }
}

/* Transparent transmit: one block of the ring's data and the idle fill.
   A block that does not fit is lost; the chip asks only while its FIFO
   runs low, so that does not happen in steady work. */
void tx_transparent(chan_block* chan, const FifoOps& ops, u8* flag) {
    u8 block[BLOCK];
    Tx_Fill_Transparent(chan, block, BLOCK, flag);
    ops.write(chan, block, BLOCK);
}

/* V.110: every whole block goes to the rate adaptation, also while it
   hunts for the frame alignment and has no receive slot (characters of
   such a block are dropped there). A block is exactly the adaptation's
   receive block; blocks that piled up behind a late interrupt are taken
   too, a few at a time. */
void rx_v110(chan_block* chan, const FifoOps& ops, u8* flag) {
    v110_block* v = &chan->v110;
    const u16 block = v->rx_block_size;
    if (block == 0 || block > sizeof chan->v110_rx) {
        return;
    }
    for (u32 round = 0; round < V110_BLOCKS_PER_INTERRUPT; ++round) {
        u8 bad = 0;
        if (ops.read(chan, chan->v110_rx, block, &bad) != block) {
            return;
        }
        v110ReceiveEntry(chan->context, v, chan->v110_rx, flag);
    }
}

void rx_channel(chan_block* chan, const FifoOps& ops, u8* flag) {
    ORVA100_Context* context = chan->context;
    if (chan->channel != 0 && chan->b_mode == B_MODE_V110) {
        rx_v110(chan, ops, flag);
        return;
    }
    for (u32 round = 0; round < RX_FRAMES_PER_INTERRUPT; ++round) {
        Check_Rx_Buffer(chan, flag);
        if (chan->rx_pointer == nullptr) {
            return;
        }
        /* A transparent block holds at most the block size the call's
           application registered; what the FIFO holds beyond it is read
           into the next blocks. */
        const BOOLEAN transparent = chan->channel != 0 && chan->b_mode == B_MODE_TRANSPARENT;
        const u16 room = Rx_Room(chan);
        const u16 want = transparent && chan->block_size != 0 && chan->block_size < room
                             ? chan->block_size
                             : room;
        u8 bad = 0;
        const u16 n = ops.read(chan, chan->rx_pointer, want, &bad);
        if (n != 0) {
            chan->rx_count = n;
            Rx_Frame_End(chan, flag);
        }
        if (bad != 0) {
            L1_Count_Error(context, L1_ERR_BAD_FRAME, chan->channel);
        }
        if ((transparent && n < want) || (n == 0 && bad == 0)) {
            return;
        }
    }
}

void serve_channel(chan_block* chan, u8 s1, const FifoOps& ops, u8* flag) {
    if (chan->active == 0) {
        return;
    }
    if (s1 & fifo_of(chan->channel, FALSE).interrupt) {
        rx_channel(chan, ops, flag);
    }
    if (s1 & fifo_of(chan->channel, TRUE).interrupt) {
        if (chan->channel != 0 && chan->b_mode == B_MODE_V110) {
            v110TransmitEntry(chan->context, &chan->v110, flag);
        } else if (chan->channel != 0 && chan->b_mode == B_MODE_TRANSPARENT) {
            tx_transparent(chan, ops, flag);
        } else {
            Tx_Hdlc(chan, tx_write_frame, &ops, flag);
        }
    }
}

} // namespace

const Fifo& fifo_of(u8 channel, BOOLEAN transmit) {
    return kFifos[channel < CHANNELS ? channel : 0][transmit ? 0 : 1];
}

u8 bound_f(const Fifo& fifo, u32 f) {
    if (f >= fifo.f_base && f <= fifo.f_max) {
        return static_cast<u8>(f);
    }
    return static_cast<u8>(fifo.f_base + f % fifo.f_modulus);
}

u16 bound_z(const Fifo& fifo, u32 z) {
    if (z >= fifo.z_start && z <= fifo.z_end) {
        return static_cast<u16>(z);
    }
    return static_cast<u16>(fifo.z_start + z % fifo.size);
}

u8 next_f(const Fifo& fifo, u8 f) {
    return static_cast<u8>(fifo.f_base + (f - fifo.f_base + 1) % fifo.f_modulus);
}

u16 step_z(const Fifo& fifo, u16 z, u32 n) {
    return static_cast<u16>(fifo.z_start + (z - fifo.z_start + n) % fifo.size);
}

u16 z_distance(const Fifo& fifo, u16 a, u16 b) {
    return static_cast<u16>((static_cast<u32>(b) + fifo.size - a) % fifo.size);
}

u8* shadows(ORVA100_Context* context) {
    return context->chip_family == CHIP_FAMILY_HFC_PORT ? hfcm_of(context)->shadow
                                                        : hfcp_of(context)->shadow;
}

void write_shadow(ORVA100_Context* context, u8 reg) {
    outp_dataS(context, 0, reg, shadows(context)[reg % REGISTERS]);
}

namespace {

/* What entering `state` from `old` does (the table under hfc_state_change). */
void state_actions(ORVA100_Context* context, u8 old, u8 state, u8* flag) {
    chan_block* d = &context->chan_block[0];
    switch (state) {
    case L1_STATE_F3: {
        d->active = 0;
        Reset_Tx_Buffer(context, 0, flag);
        Stop_T4(d, flag);
        const BOOLEAN fell = old == L1_STATE_F4 || old == L1_STATE_F5 ||
                             (old == L1_STATE_F6 && context->t3_expired != 0);
        L1_Set_Event(context, fell ? L1_BIT_HFC_F3 : L1_BIT_INFO0, flag);
        PhPrimitive(d, L1_DEACTIVATE_IND, flag);
        break;
    }
    case L1_STATE_F4:
        L1_Set_Event(context, L1_BIT_INFO0, flag);
        break;
    case L1_STATE_F5:
        L1_Set_Event(context, L1_BIT_HFC_F5, flag);
        break;
    case L1_STATE_F6:
        if (old == L1_STATE_F7) {
            Reset_Tx_Buffer(context, 0, flag);
        } else if (old == L1_STATE_F8) {
            Stop_T4(d, flag);
        }
        L1_Set_Event(context, L1_BIT_INFO2, flag);
        break;
    case L1_STATE_F7:
        if (old == L1_STATE_F6) {
            Reset_Tx_Buffer(context, 0, flag);
        }
        L1_Set_Event(context, L1_BIT_INFO4_P8, flag);
        d->active = 1;
        PhPrimitive(d, L1_ACTIVATE_IND, flag);
        Stop_T4(d, flag);
        break;
    case L1_STATE_F8:
        L1_Set_Event(context, L1_BIT_NOT_SYNC, flag);
        if (old == L1_STATE_F7 || old == L1_STATE_F8) {
            Start_T4(d, flag);
        }
        break;
    default:
        break;
    }
}

} // namespace

void hfc_state_change(ORVA100_Context* context, u8 state, u8* flag) {
    const u8 old = context->l1_state;
    L1_New_State(context, state, flag);
    state_actions(context, old, state, flag);
}

BOOLEAN hfc_isr(ORVA100_Context* context, const FifoOps& ops) {
    const u8 s2 = inp_dataS(context, 0, INT_S2);
    const u8 s1 = inp_dataS(context, 0, INT_S1);
    /* Nothing to report, or a board that is gone and reads all ones. */
    if ((s1 == 0 && s2 == 0) || (s1 == 0xFF && s2 == 0xFF)) {
        return FALSE;
    }
    u8 flag = 0;
    u8* shadow = shadows(context);
    outp_dataS(context, 0, INT_M1, 0);
    if ((s2 & S2_PHASE) && context->chip_family == CHIP_FAMILY_HFC_PCI) {
        hfcp_of(context)->phase_flag = 1;
    }
    if (s1 & S1_STATE) {
        const u8 state = static_cast<u8>(inp_dataS(context, 0, STATES) & STATES_STATE);
        shadow[STATES] = static_cast<u8>((shadow[STATES] & 0xF0) | state);
        if (state != context->l1_state) {
            hfc_state_change(context, state, &flag);
        }
        context->t3_expired = 0;
    }
    for (int channel = CHANNELS - 1; channel >= 0; --channel) {
        serve_channel(&context->chan_block[channel], s1, ops, &flag);
    }
    write_shadow(context, INT_M1);
    Request_Dpc(context, flag);
    return TRUE;
}

} // namespace hfc

/* ---------------------------------------------------------------- the core's operations */

namespace {

using namespace hfc;

const FifoOps& ops_of(ORVA100_Context* context) {
    static const FifoOps kPci = {HFCP_Read, HFCP_WriteS};
    static const FifoOps kPort = {HFCM_Read, HFCM_WriteS};
    return context->chip_family == CHIP_FAMILY_HFC_PORT ? kPort : kPci;
}

void hfc_start_tx(ORVA100_Context* context, chan_block* block) {
    if (Tx_Current(block) == nullptr) {
        block->tx_busy = 0;
        return;
    }
    tx_write_frame(block, &ops_of(context));
}

/* The line state register takes the activation request with the act bit;
   the state itself follows the chip's state changes. */
void hfc_change_d_state(ORVA100_Context* context) {
    u8* shadow = shadows(context);
    if (context->requested_d_state == D_STATE_ACTIVATE) {
        shadow[STATES] =
            static_cast<u8>((shadow[STATES] & 0xF0) |
                            (inp_dataS(context, 0, STATES) & STATES_STATE) | STATES_ACTIVATE);
    } else {
        shadow[STATES] = static_cast<u8>(shadow[STATES] & ~STATES_ACTIVATE);
    }
    outp_dataS(context, 0, STATES, static_cast<u8>(shadow[STATES] | STATES_ACT));
}

void hfc_l1_activate(ORVA100_Context* context) {
    const u8 requested = context->requested_d_state;
    context->requested_d_state = D_STATE_ACTIVATE;
    hfc_change_d_state(context);
    context->requested_d_state = requested;
}

void hfc_b_setup(ORVA100_Context*, chan_block* block) {
    Sync_Activate_B_Channel(block);
}

void hfc_b_shutdown(ORVA100_Context*, chan_block* block) {
    Sync_Deactivate_B_Channel(block);
}

void hfc_loopback_op(ORVA100_Context* context, u8 on) {
    on != 0 ? Sync_Loopback_On(context) : Sync_Loopback_Off(context);
}

} // namespace

const L1_chip_ops hfc_l1_ops = {
    hfc_start_tx, hfc_change_d_state, hfc_l1_activate, hfc_b_setup, hfc_b_shutdown, hfc_loopback_op,
};

/* ---------------------------------------------------------------- B channels */

void hfc_b_activate(ORVA100_Context* context, chan_block* chan) {
    u8* shadow = shadows(context);
    const u8 b = chan->channel == 2 ? u8{0x02} : u8{0x01};
    const u8 second = chan->channel == 2 ? 1 : 0;
    const u8 rate = static_cast<u8>(0x10u << second);
    const u8 invert = static_cast<u8>(0x40u << second);
    const u8 keep = chan->channel == 2 ? u8{0x5F} : u8{0xAF};
    const u8 mode = chan->b_mode;
    chan->active = 1;
    if (mode >= B_MODE_HDLC56 && mode <= B_MODE_V110) {
        if (transparent_mode(mode)) {
            shadow[CTMT] |= b;
        } else {
            shadow[CTMT] = static_cast<u8>(shadow[CTMT] & ~b);
        }
        switch (mode) {
        case B_MODE_HDLC56:
            shadow[SCTRL_E] = static_cast<u8>((shadow[SCTRL_E] | rate) & ~invert);
            break;
        case B_MODE_HDLC_INVERTED:
            shadow[SCTRL_E] = static_cast<u8>((shadow[SCTRL_E] & ~rate) | invert);
            break;
        default:
            shadow[SCTRL_E] &= keep;
            break;
        }
        write_shadow(context, CTMT);
        write_shadow(context, SCTRL_E);
        if (transparent_mode(mode)) {
            shadow[CONNECT2] &= 0xFC;
            write_shadow(context, CONNECT2);
        }
    }
    shadow[CONNECT] &= chan->channel == 2 ? u8{0xC7} : u8{0xF8};
    shadow[SCTRL] |= b;
    shadow[SCTRL_R] |= b;
    shadow[INT_M1] |= chan->channel == 2 ? u8{S1_B2_TX | S1_B2_RX} : u8{S1_B1_TX | S1_B1_RX};
    write_shadow(context, CONNECT);
    write_shadow(context, SCTRL);
    write_shadow(context, SCTRL_R);
    write_shadow(context, INT_M1);
    const BOOLEAN pci = context->chip_family == CHIP_FAMILY_HFC_PCI;
    if (pci) {
        HFCP_ConnFIFO(chan);
    }
    if (mode == B_MODE_V110) {
        /* The transmitter starts from a block of frames; the chip asks for
           more as it runs low. */
        u8 flag = 0;
        v110TransmitEntry(context, &chan->v110, &flag);
        Request_Dpc(context, flag);
    } else if (transparent_mode(mode)) {
        /* The transmitter starts from a block of idle fill. */
        ops_of(context).write(chan, chan->idle_fill, BLOCK);
    }
}

void hfc_b_deactivate(ORVA100_Context* context, chan_block* chan) {
    u8* shadow = shadows(context);
    const u8 b = chan->channel == 2 ? u8{0x02} : u8{0x01};
    chan->active = 0;
    if (context->chip_family == CHIP_FAMILY_HFC_PCI) {
        HFCP_DiscFIFO(chan);
    } else {
        HFCM_DiscFIFO(chan);
    }
    shadow[INT_M1] &= chan->channel == 2 ? u8{0xED} : u8{0xF6};
    shadow[SCTRL] = static_cast<u8>(shadow[SCTRL] & ~b);
    shadow[SCTRL_R] = static_cast<u8>(shadow[SCTRL_R] & ~b);
    write_shadow(context, INT_M1);
    write_shadow(context, SCTRL);
    write_shadow(context, SCTRL_R);
}

void hfc_loopback(ORVA100_Context* context, BOOLEAN on) {
    u8* shadow = shadows(context);
    if (on) {
        shadow[CONNECT] |= 0x3F;
        shadow[CONNECT2] |= CONNECT2_LOOP;
    } else {
        shadow[CONNECT] &= 0xC0;
        shadow[CONNECT2] &= static_cast<u8>(~CONNECT2_LOOP);
    }
    write_shadow(context, CONNECT);
    write_shadow(context, CONNECT2);
}

/* ---------------------------------------------------------------- set-up */

namespace {

BOOLEAN Sync_Hfc_Init(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    if (context->chip_family == CHIP_FAMILY_HFC_PORT) {
        HFCM_Init(context);
    } else {
        HFCP_Init(context);
    }
    return TRUE;
}

BOOLEAN Sync_Hfc_Masks(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    u8* shadow = shadows(context);
    shadow[INT_M1] = M1_WORKING;
    shadow[INT_M2] = M2_OUTPUT;
    write_shadow(context, STATES);
    write_shadow(context, INT_M1);
    write_shadow(context, INT_M2);
    return TRUE;
}

/* A line that the network kept active while the chip was reset (a stop and
   a start during a call) is in F7 already when the chip is set up, with no
   change to interrupt for: it is taken as if it had just been activated. */
BOOLEAN Sync_Hfc_Take_State(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    if (context->l1_state != L1_STATE_F7 || context->chan_block[0].active != 0) {
        return TRUE;
    }
    u8 flag = 0;
    state_actions(context, L1_STATE_F3, L1_STATE_F7, &flag);
    Request_Dpc(context, flag);
    return TRUE;
}

BOOLEAN Sync_Hfc_Mask_All(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    outp_dataS(context, 0, INT_M1, 0);
    outp_dataS(context, 0, INT_M2, 0);
    return TRUE;
}

} // namespace

void hfc_phys_init(ORVA100_Context* context, u8 type) {
    if (type == 1) {
        Sync_Run(context, Sync_Hfc_Init, context);
    } else if (type == 2) {
        Sync_Run(context, Sync_Hfc_Masks, context);
        if (context->interrupt != nullptr) {
            Sync_Run(context, Sync_Hfc_Take_State, context);
        }
    }
}

void hfc_mask_chip(ORVA100_Context* context) {
    Sync_Run(context, Sync_Hfc_Mask_All, context);
}

void hfc_reset_hold(ORVA100_Context* context, BOOLEAN hold) {
    /* Both chips: frames and counters of the port chip's own FIFO memory
       would otherwise outlive a stop and a start. */
    if (context->chip_family != CHIP_FAMILY_HFC_PCI &&
        context->chip_family != CHIP_FAMILY_HFC_PORT) {
        return;
    }
    u8* shadow = shadows(context);
    outp_dataS(context, 0, CIRM, hold ? static_cast<u8>(shadow[CIRM] | CIRM_RESET) : shadow[CIRM]);
}

} // namespace isdnorva
