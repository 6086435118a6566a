/* B-channel and loopback register programming.

   Switching a B channel on programs the channel's mode registers for its
   B mode, its channel capacity (bits per octet) and its interrupt mask,
   and resets its transmitter: the transparent modes so that the chip asks
   for data at once, the HDLC modes so that the call's first frame finds
   an empty FIFO. From then on an HDLC frame starts by writing its first
   block (siemens_start_tx): the transmitter is never reset between
   frames, so no frame's end is cut off while the chip still sends it. Switching it off re-initialises the
   channel's half of the chip, which leaves the other channel's half and
   its pending status alone, and forgets the transmit state so that the
   next call starts clean. Every routine runs under the adapter's
   interrupt lock and returns TRUE. */
#include "hfcpci.h"
#include "hscx.h"
#include "isac.h"
#include "siemens.h"
#include "w6692.h"

namespace isdnorva {

namespace {

enum : u8 {
    /* W6692 B-channel registers (plus the chip half offset). */
    W6692_B_COMMAND = 0x88,
    W6692_B_MODE = 0x8C,
    W6692_B_MASK = 0x94,
    W6692_LOOPBACK = 0x0C,
};

/* Mode, CCR1 and CCR2 of an HSCX channel by B mode and family. */
struct HscxMode {
    u8 mode;
    u8 ccr1_family1;
    u8 ccr1_family2;
    u8 ccr2_family1;
    u8 ccr2_family2;
};

const HscxMode* hscx_mode(u8 b_mode) {
    static const HscxMode kHdlc = {0x88, 0x8A, 0x8D, 0x30, 0x38};
    static const HscxMode kHdlcInverted = {0x88, 0x8A, 0x8D, 0x31, 0x39};
    static const HscxMode kTransparent = {0xE0, 0x82, 0x85, 0x30, 0x38};
    switch (b_mode) {
    case B_MODE_HDLC56:
    case B_MODE_HDLC:
        return &kHdlc;
    case B_MODE_HDLC_INVERTED:
        return &kHdlcInverted;
    case B_MODE_TRANSPARENT:
    case B_MODE_V110:
        return &kTransparent;
    default:
        return nullptr;
    }
}

void activate_hscx(ORVA100_Context* context, chan_block* chan) {
    const u32 port = siemens_of(context)->hscx_port;
    const u8 offset = static_cast<u8>(chan->chip_half_offset);
    const BOOLEAN ipac = context->chip_family == CHIP_FAMILY_IPAC;
    if (const HscxMode* mode = hscx_mode(chan->b_mode)) {
        const u8 capacity = static_cast<u8>(chan->bits_per_octet - 1);
        outp_dataS(context, port, static_cast<u8>(hscx::MODE + offset), mode->mode);
        outp_dataS(context, port, static_cast<u8>(hscx::CCR1 + offset),
                   ipac ? mode->ccr1_family1 : mode->ccr1_family2);
        outp_dataS(context, port, static_cast<u8>(hscx::CCR2 + offset),
                   ipac ? mode->ccr2_family1 : mode->ccr2_family2);
        outp_dataS(context, port, static_cast<u8>(hscx::XCCR + offset), capacity);
        outp_dataS(context, port, static_cast<u8>(hscx::RCCR + offset), capacity);
    }
    outp_dataS(context, port, static_cast<u8>(hscx::MASK + offset), chan->int_mask);
    if (hscx_mode(chan->b_mode) != nullptr) {
        outp_dataS(context, port, static_cast<u8>(hscx::CMDR + offset), hscx::CMDR_XRES);
    }
}

void activate_w6692(ORVA100_Context* context, chan_block* chan) {
    const u32 base = context->port_base;
    const u8 offset = static_cast<u8>(chan->chip_half_offset);
    u8 mode = 0;
    switch (chan->b_mode) {
    case B_MODE_HDLC56:
        mode = 0x44;
        break;
    case B_MODE_HDLC:
    case B_MODE_HDLC_INVERTED:
        mode = 0x40;
        break;
    case B_MODE_TRANSPARENT:
    case B_MODE_V110:
        mode = 0x80;
        break;
    default:
        break;
    }
    if (mode != 0) {
        outp_dataS(context, base, static_cast<u8>(W6692_B_MODE + offset), mode);
    }
    outp_dataS(context, base, static_cast<u8>(W6692_B_MASK + offset), chan->int_mask);
    /* A mode the chip does not know leaves the channel unstarted. */
    if (mode != 0) {
        outp_dataS(context, base, static_cast<u8>(W6692_B_COMMAND + offset), w6692::B_CMDR_XRST);
    }
}

} // namespace

BOOLEAN Sync_Activate_B_Channel(PVOID argument) {
    auto* chan = static_cast<chan_block*>(argument);
    ORVA100_Context* context = chan->context;
    chan->active = 1;
    switch (context->chip_family) {
    case CHIP_FAMILY_IPAC:
    case CHIP_FAMILY_ISAC_HSCX:
        activate_hscx(context, chan);
        break;
    case CHIP_FAMILY_W6692:
        activate_w6692(context, chan);
        break;
    case CHIP_FAMILY_HFC_PCI:
    case CHIP_FAMILY_HFC_PORT:
        hfc_b_activate(context, chan);
        break;
    default:
        break;
    }
    return TRUE;
}

BOOLEAN Sync_Deactivate_B_Channel(PVOID argument) {
    auto* chan = static_cast<chan_block*>(argument);
    ORVA100_Context* context = chan->context;
    chan->active = 0;
    switch (context->chip_family) {
    case CHIP_FAMILY_IPAC:
    case CHIP_FAMILY_ISAC_HSCX:
    case CHIP_FAMILY_W6692:
        if (chan->channel == 1) {
            Sync_Init_HSCXA(context);
        } else {
            Sync_Init_HSCXB(context);
        }
        break;
    case CHIP_FAMILY_HFC_PCI:
    case CHIP_FAMILY_HFC_PORT:
        hfc_b_deactivate(context, chan);
        break;
    default:
        break;
    }
    chan->tx_read = 0;
    chan->tx_write = 0;
    chan->tx_remaining = 0;
    chan->tx_pointer = nullptr;
    chan->tx_busy = 0;
    /* A transparent block half filled when the call ended is not the start
       of the next call's first frame: reception starts on a fresh slot. */
    chan->rx_pointer = nullptr;
    chan->rx_count = 0;
    /* The channel is free again: a mode left behind would make the next
       loopback request find a B channel in use. */
    chan->b_mode = 0;
    return TRUE;
}

namespace {

BOOLEAN loopback(ORVA100_Context* context, BOOLEAN on) {
    switch (context->chip_family) {
    case CHIP_FAMILY_IPAC:
    case CHIP_FAMILY_ISAC_HSCX: {
        siemens_access* chip = siemens_of(context);
        outp_dataS(context, chip->isac_port, chip->d_map[DMAP_SPCR],
                   on ? u8{isac::SPCR_LOOPBACK} : u8{0});
        break;
    }
    case CHIP_FAMILY_W6692: {
        const u8 value = inp_dataS(context, context->port_base, W6692_LOOPBACK);
        outp_dataS(context, context->port_base, W6692_LOOPBACK,
                   on ? static_cast<u8>(value | 0x01) : static_cast<u8>(value & ~0x01));
        break;
    }
    case CHIP_FAMILY_HFC_PCI:
    case CHIP_FAMILY_HFC_PORT:
        hfc_loopback(context, on);
        break;
    default:
        break;
    }
    return TRUE;
}

} // namespace

BOOLEAN Sync_Loopback_On(PVOID context) {
    return loopback(static_cast<ORVA100_Context*>(context), TRUE);
}

BOOLEAN Sync_Loopback_Off(PVOID context) {
    return loopback(static_cast<ORVA100_Context*>(context), FALSE);
}

} // namespace isdnorva

namespace isdnorva {

namespace {

/* The core's operations: each runs with the interrupt lock held. */
/* A D frame starts with a transmitter reset, after which the chip asks
   for data at once; a B frame goes straight into the FIFO (see above). */
void siemens_start_tx(ORVA100_Context* context, chan_block* block) {
    const BOOLEAN w6692 = context->chip_family == CHIP_FAMILY_W6692;
    if (block->channel != 0) {
        w6692 ? w6692_b_tx_start(block) : siemens_b_tx_start(block);
    } else if (w6692) {
        outp_dataS(context, context->port_base, w6692::D_CMDR, w6692::D_CMDR_XRST);
    } else {
        siemens_access* chip = siemens_of(context);
        outp_dataS(context, chip->isac_port, chip->d_map[DMAP_CMDR], isac::CMDR_XRES);
    }
}

void siemens_change_d_state(ORVA100_Context* context) {
    siemens_access* chip = siemens_of(context);
    const BOOLEAN activate = context->requested_d_state == D_STATE_ACTIVATE;
    L1_New_State(context, activate ? u8{L1_STATE_F4} : u8{L1_STATE_F3}, nullptr);
    if (context->chip_family == CHIP_FAMILY_W6692) {
        outp_dataS(context, context->port_base, w6692::CIX,
                   activate ? u8{w6692::CI_AR8} : u8{w6692::CI_DEACTIVATE});
        return;
    }
    outp_dataS(context, chip->isac_port, chip->d_map[DMAP_CIX0],
               activate ? isac::CIX_AR8 : isac::CIX_TIM);
}

void siemens_l1_activate(ORVA100_Context* context) {
    siemens_access* chip = siemens_of(context);
    if (context->chip_family == CHIP_FAMILY_W6692) {
        outp_dataS(context, context->port_base, w6692::CIX, w6692::CI_AR8);
        return;
    }
    if (context->u_interface != 0 && context->activation_progress != 2) {
        context->activation_request = 1;
        outp_dataS(context, chip->isac_port, chip->d_map[DMAP_SPCR], isac::SPCR_U_ACTIVATE);
        outp_dataS(context, chip->isac_port, chip->d_map[DMAP_CIX0], isac::CIX_TIM);
        return;
    }
    outp_dataS(context, chip->isac_port, chip->d_map[DMAP_CIX0], isac::CIX_AR8);
}

void siemens_b_setup(ORVA100_Context*, chan_block* block) {
    Sync_Activate_B_Channel(block);
}

void siemens_b_shutdown(ORVA100_Context*, chan_block* block) {
    Sync_Deactivate_B_Channel(block);
}

void siemens_loopback(ORVA100_Context* context, u8 on) {
    loopback(context, on != 0 ? TRUE : FALSE);
}

} // namespace

const L1_chip_ops siemens_l1_ops = {
    siemens_start_tx, siemens_change_d_state, siemens_l1_activate,
    siemens_b_setup,  siemens_b_shutdown,     siemens_loopback,
};

} // namespace isdnorva
