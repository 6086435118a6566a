/* The W6692's interrupt routine and its channel handlers.

   The routine masks every source while it works and writes the D mask
   shadow back on its way out, so that a mask changed on the way (after a
   C/I change) takes effect then. Each B channel masks its own sources the
   same way. Nothing is allocated here: finished frames, sent frames and
   layer-1 primitives are parked in the hand-off ring.

   Received data is copied only within the receive buffer's room: a frame
   that grows past its limit is dropped whole at its end, and a frame whose
   end status (D_RSTA, B_STAR) tells of a CRC error, an abort or an
   overflow is dropped and counted. Octets that nothing receives are read
   all the same, so that the chip's FIFO moves on. */
#include "analog.h"
#include "bringup.h"
#include "l1core.h"
#include "siemens.h"
#include "stack_entry.h"
#include "v110.h"
#include "w6692.h"

namespace isdnorva {

namespace {

enum : u32 { FIFO_MAX = 64 };

enum : u8 { D_MASK_FRAMES = 0xE0 };

u8 rd(ORVA100_Context* context, u8 reg) {
    return inp_dataS(context, context->port_base, reg);
}

void wr(ORVA100_Context* context, u8 reg, u8 value) {
    outp_dataS(context, context->port_base, reg, value);
}

PUCHAR port_of(ORVA100_Context* context, u8 reg) {
    return port_address(context->port_base + reg);
}

u8 fifo_of(const chan_block* chan) {
    return chan->fifo_size >= 2 && chan->fifo_size <= FIFO_MAX ? static_cast<u8>(chan->fifo_size)
                                                               : u8{FIFO_MAX};
}

/* The frame being received is dropped up to its end (Rx_Fifo_Block). */
u8* dropping(chan_block* chan) {
    return &w6692_of(chan->context)->rx_dropping[chan->channel];
}

/* Reads n octets of the receive FIFO into the frame being received. */
void rx_take(chan_block* chan, u8 fifo_reg, u32 n) {
    u8 octets[FIFO_MAX];
    n = n < FIFO_MAX ? n : u32{FIFO_MAX};
    READ_PORT_BUFFER_UCHAR(port_of(chan->context, fifo_reg), octets, n);
    Rx_Fifo_Block(chan, octets, static_cast<u16>(n), dropping(chan));
}

/* A frame's end: `status` is its D_RSTA or B_STAR. Good frames are read
   to their end and delivered unless they were dropped on the way. */
void rx_end(chan_block* chan, u8 status, u8 fifo_reg, u8 count_reg, u8* flag) {
    ORVA100_Context* context = chan->context;
    if (status & w6692::RSTA_BAD) {
        Rx_Bad_End(chan, dropping(chan));
        L1_Count_Error(context, (status & w6692::RSTA_RDOV) ? L1_ERR_OVERFLOW : L1_ERR_BAD_FRAME,
                       chan->channel);
        return;
    }
    /* The count's low bits give the octets of the frame's last pool, 0
       for a full one. But the chip shows a full pool as soon as it has
       one, before it knows that the frame ends with it, and then the end
       with nothing more in the FIFO: 0 is an empty pool when the octets
       already taken make up the whole count. */
    const u8 fifo = fifo_of(chan);
    const u32 count = rd(context, count_reg);
    u32 n = count & (fifo - 1);
    if (n == 0) {
        n = *dropping(chan) == 0 && ((count - chan->rx_count) & 0xFF) == 0 ? 0 : u32{fifo};
    }
    if (n != 0) {
        rx_take(chan, fifo_reg, n);
    }
    Rx_Good_End(chan, dropping(chan), flag);
}

/* ---- transmit */

struct TxRegs {
    u8 fifo;
    u8 more; /* command: a block, more to come */
    u8 last; /* command: the frame's last block */
};

void tx_block(chan_block* chan, const void* regs_argument) {
    const auto& regs = *static_cast<const TxRegs*>(regs_argument);
    ORVA100_Context* context = chan->context;
    const u16 block = static_cast<u16>(fifo_of(chan) - 1);
    const u16 n = chan->tx_remaining < block ? chan->tx_remaining : block;
    chan->tx_remaining = static_cast<u16>(chan->tx_remaining - n);
    WRITE_PORT_BUFFER_UCHAR(port_of(context, regs.fifo), chan->tx_pointer, n);
    chan->tx_pointer += n;
    wr(context, static_cast<u8>(regs.fifo + (w6692::D_CMDR - w6692::D_XFIFO)),
       chan->tx_remaining == 0 ? regs.last : regs.more);
}

/* Transparent transmit: every block is FIFO size - 1 octets, from the ring
   in order and with the idle fill behind the last frame. */
void tx_transparent(chan_block* chan, const TxRegs& regs, u8* flag) {
    u8 block[FIFO_MAX];
    const u32 size = fifo_of(chan) - 1u;
    Tx_Fill_Transparent(chan, block, size, flag);
    WRITE_PORT_BUFFER_UCHAR(port_of(chan->context, regs.fifo), block, size);
    wr(chan->context, static_cast<u8>(regs.fifo + (w6692::D_CMDR - w6692::D_XFIFO)), regs.more);
}

/* ---- layer 1 */

void deactivate(chan_block* d, u8* flag) {
    d->active = 0;
    L1_New_State(d->context, L1_STATE_F3, flag);
}

/* The layer-1 state machine on a C/I code of the transceiver. */
void ci_code(chan_block* d, u8 code, u8* flag) {
    ORVA100_Context* context = d->context;
    const u8 state = context->l1_state;
    switch (code) {
    case w6692::CI_DEACTIVATE:
        if (state == L1_STATE_F5 || state == L1_STATE_F6) {
            wr(context, w6692::CIX, w6692::CI_DEACTIVATE);
        } else if (state == L1_STATE_F7) {
            L1_Set_Event(context, L1_BIT_NOT_SYNC, flag);
            Start_T4(d, flag);
        } else if (state == L1_STATE_F8) {
            Start_T4(d, flag);
        }
        deactivate(d, flag);
        break;
    case w6692::CI_RSY:
        if (state == L1_STATE_F3) {
            L1_Set_Event(context, L1_BIT_NOT_SYNC, flag);
            L1_New_State(context, L1_STATE_F5, flag);
        } else if (state == L1_STATE_F6 || state == L1_STATE_F7) {
            L1_Set_Event(context, L1_BIT_NOT_SYNC, flag);
            L1_New_State(context, L1_STATE_F8, flag);
        } else {
            L1_Unhandled_Indication(context, code, flag);
        }
        break;
    case w6692::CI_CODE_6:
    case w6692::CI_DI:
        wr(context, w6692::CIX, w6692::CI_DEACTIVATE);
        deactivate(d, flag);
        break;
    case w6692::CI_PU:
        if (state == L1_STATE_F3) {
            d->int_mask |= D_MASK_FRAMES;
        } else if (state == L1_STATE_F7 || state == L1_STATE_F8) {
            L1_Set_Event(context, L1_BIT_INFO0, flag);
            Start_T4(d, flag);
            deactivate(d, flag);
        } else if (state != L1_STATE_F4) {
            deactivate(d, flag);
        } else {
            L1_Unhandled_Indication(context, code, flag);
        }
        break;
    case w6692::CI_AR8:
        L1_Info2_Received(d, flag);
        break;
    case w6692::CI_AI8:
    case w6692::CI_AI10:
        if (L1_Info4_Received(d, code, code == w6692::CI_AI10, flag)) {
            wr(context, w6692::CIX, code == w6692::CI_AI8 ? w6692::CI_AR8 : w6692::CI_AR10);
            L1_Activated(d, flag);
            d->int_mask &= static_cast<u8>(~D_MASK_FRAMES);
        }
        break;
    default:
        L1_Unhandled_Indication(context, code, flag);
        break;
    }
}

const TxRegs kDTx = {w6692::D_XFIFO, w6692::D_CMDR_XMS,
                     static_cast<u8>(w6692::D_CMDR_XMS | w6692::D_CMDR_XME)};

TxRegs b_tx_regs(const chan_block* b) {
    return {static_cast<u8>(w6692::B_XFIFO + b->chip_half_offset), w6692::B_CMDR_XMS,
            w6692::B_CMDR_XME};
}

} // namespace

void w6692_b_tx_start(chan_block* b) {
    const TxRegs regs = b_tx_regs(b);
    if (Tx_Current(b) != nullptr) {
        tx_block(b, &regs);
    }
}

/* ---------------------------------------------------------------- D channel */

void process_6692_D_chan_interrupt(chan_block* d, u8 status, u8* flag) {
    ORVA100_Context* context = d->context;
    const u8 exir = rd(context, w6692::D_EXIR);
    const u8 xsta = rd(context, w6692::D_XSTA);

    if ((exir & w6692::EXIR_XCOL) || (xsta & w6692::XSTA_XDOW)) {
        /* The transmitter stopped (a collision, or it must restart): the
           frame goes again from its start once the chip reports the reset
           FIFO ready. An under-run alone is no such stop. */
        status &= static_cast<u8>(~w6692::ISTA_D_XFR);
        if (exir & w6692::EXIR_XDUN) {
            L1_Count_Error(context, L1_ERR_UNDERRUN, 0);
        }
        if (context->l1_state == L1_STATE_F7) {
            Tx_Rewind(d);
        }
        wr(context, w6692::D_CMDR, w6692::D_CMDR_XRST);
        if (exir & w6692::EXIR_XCOL) {
            L1_Set_Event(context, L1_BIT_COLLISION, flag);
        }
    }
    if (exir & w6692::EXIR_RDOV) {
        status &= static_cast<u8>(~(w6692::ISTA_D_RME | w6692::ISTA_D_RMR));
        L1_Count_Error(context, L1_ERR_OVERFLOW, 0);
        Rx_Bad_End(d, dropping(d));
        wr(context, w6692::D_CMDR, w6692::D_CMDR_RRST);
    }

    Check_Rx_Buffer(d, flag);
    if (status & w6692::ISTA_D_RME) {
        rx_end(d, rd(context, w6692::D_RSTA), w6692::D_RFIFO, w6692::D_RBCL, flag);
        wr(context, w6692::D_CMDR, w6692::D_CMDR_RACK);
    } else if (status & w6692::ISTA_D_RMR) {
        rx_take(d, w6692::D_RFIFO, fifo_of(d));
        wr(context, w6692::D_CMDR, w6692::D_CMDR_RACK);
    }

    if ((status & w6692::ISTA_D_XFR) && context->l1_state == L1_STATE_F7) {
        Tx_Hdlc(d, tx_block, &kDTx, flag);
    }

    if (exir & w6692::EXIR_ISC) {
        const u8 cir = rd(context, w6692::CIR);
        if (cir & w6692::CIR_SCC) {
            wr(context, w6692::SQX, (rd(context, w6692::SQR) & w6692::SQR_SQ) ? 0x1F : 0x10);
        }
        if (cir & w6692::CIR_ICC) {
            ci_code(d, cir & w6692::CIR_CODE, flag);
        }
    }
}

/* ---------------------------------------------------------------- B channels */

void process_6692_B_chan_interrupt(chan_block* b, u8* flag) {
    ORVA100_Context* context = b->context;
    const u8 off = static_cast<u8>(b->chip_half_offset);
    const u8 channel = b->channel;
    const u8 fifo = fifo_of(b);
    const BOOLEAN transparent = b->b_mode == B_MODE_TRANSPARENT || b->b_mode == B_MODE_V110;
    const u8 fifo_in = static_cast<u8>(w6692::B_RFIFO + off);
    const u8 cmdr = static_cast<u8>(w6692::B_CMDR + off);

    u8 status = static_cast<u8>(rd(context, static_cast<u8>(w6692::B_EXIR + off)) & ~b->int_mask);
    wr(context, static_cast<u8>(w6692::B_EXIM + off), 0xFF);
    const u8 star = rd(context, static_cast<u8>(w6692::B_STAR + off));

    if ((status & w6692::B_EXIR_XDUN) || (star & w6692::B_STAR_XDOW)) {
        status &= static_cast<u8>(~w6692::B_EXIR_XFR);
        if (b->active != 0 && !transparent) {
            L1_Count_Error(context, L1_ERR_UNDERRUN, channel);
            Tx_Rewind(b);
        }
        if (star & w6692::B_STAR_XDOW) {
            wr(context, cmdr, w6692::B_CMDR_XRST);
        }
    }
    if (status & w6692::B_EXIR_RDOV) {
        status &= static_cast<u8>(~(w6692::B_EXIR_RME | w6692::B_EXIR_RMR));
        L1_Count_Error(context, L1_ERR_OVERFLOW, channel);
        Rx_Bad_End(b, dropping(b));
        wr(context, cmdr, w6692::B_CMDR_RRST);
    }
    if (status != 0) {
        Check_Rx_Buffer(b, flag);
        if (status & w6692::B_EXIR_RME) {
            rx_end(b, star, fifo_in, static_cast<u8>(w6692::B_RBCL + off), flag);
            wr(context, cmdr, w6692::B_CMDR_RACK);
        } else if (status & w6692::B_EXIR_RMR) {
            if (b->b_mode == B_MODE_V110) {
                READ_PORT_BUFFER_UCHAR(port_of(context, fifo_in), b->v110_rx, fifo);
                if (b->active != 0) {
                    v110ReceiveEntry(context, &b->v110, b->v110_rx, flag);
                }
            } else if (transparent) {
                u8 octets[FIFO_MAX];
                READ_PORT_BUFFER_UCHAR(port_of(context, fifo_in), octets, fifo);
                Rx_Transparent(b, octets, fifo, flag);
            } else {
                rx_take(b, fifo_in, fifo);
            }
            wr(context, cmdr, w6692::B_CMDR_RACK);
        }
        if ((status & w6692::B_EXIR_XFR) && b->active != 0) {
            const TxRegs regs = b_tx_regs(b);
            if (b->b_mode == B_MODE_V110) {
                v110TransmitEntry(context, &b->v110, flag);
            } else if (transparent) {
                tx_transparent(b, regs, flag);
            } else {
                Tx_Hdlc(b, tx_block, &regs, flag);
            }
        }
    }
    wr(context, static_cast<u8>(w6692::B_EXIM + off), b->int_mask);
}

/* ---------------------------------------------------------------- interrupt */

BOOLEAN ISR_6692(PKINTERRUPT, PVOID service_context) {
    auto* context = static_cast<ORVA100_Context*>(service_context);
    chan_block* blocks = context->chan_block;
    u8 status = rd(context, w6692::ISTA);
    /* A board that is gone reads all ones. */
    if (status == 0 || status == 0xFF) {
        return FALSE;
    }
    u8 flag = 0;
    wr(context, w6692::IMASK, 0xFF);
    status &= static_cast<u8>(~blocks[0].int_mask);
    if (status & w6692::ISTA_B1) {
        process_6692_B_chan_interrupt(&blocks[1], &flag);
    }
    if (status & w6692::ISTA_B2) {
        process_6692_B_chan_interrupt(&blocks[2], &flag);
    }
    if (status & w6692::ISTA_D_ALL) {
        process_6692_D_chan_interrupt(&blocks[0], status, &flag);
    }
    if (context->analog_port != 0) {
        POTS_Isr_6692(context, status, &flag);
    }
    wr(context, w6692::IMASK, blocks[0].int_mask);
    Request_Dpc(context, flag);
    return TRUE;
}

} // namespace isdnorva
