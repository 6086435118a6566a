/* Interrupt routines of the Siemens families and their channel handlers.

   The interrupt routine reads which parts of the chip interrupted, masks
   them while it works, lets the channel handlers move FIFO data between
   the chip and the channel rings (receive slots filled in advance by the
   layer-1 task, the transmit ring filled by the send routines), and writes
   the mask shadows back on its way out, so that a mask changed on the way
   (the D mask after a C/I change) takes effect then. Nothing is allocated
   here: finished frames, sent frames and layer-1 primitives are parked in
   the hand-off ring, and the routine queues the adapter's deferred call
   once when anything was parked.

   Received data is copied only within the receive buffer's room: a frame
   that grows past the channel's limit is dropped whole at its end, and a
   frame the chip does not mark good (CRC correct, not aborted, no
   overflow) is dropped and counted. */
#include "analog.h"
#include "bringup.h"
#include "hscx.h"
#include "ipac.h"
#include "isac.h"
#include "l1core.h"
#include "siemens.h"
#include "stack_entry.h"
#include "v110.h"

namespace isdnorva {

namespace {

enum : u32 { FIFO_MAX = 128 };

enum : u8 {
    /* U-interface activation progress */
    U_PROGRESS_OFF = 0,
    U_PROGRESS_POWER_UP = 2,
    U_PROGRESS_REQUESTED = 3,
    U_PROGRESS_ACTIVE = 4,
    U_PROGRESS_DEACTIVATED = 5,
    U_PROGRESS_SYNCHRONISED = 8,
    /* D mask shadows (a 1 masks the source) */
    D_MASK_IDLE = 0xFA,
    D_MASK_ACTIVE = 0x2A,
    IPAC_MASK_KEEP_EXI = 0x01,
};

void select(const siemens_access* chip, u8 reg) {
    WRITE_PORT_UCHAR(port_address(chip->index_port), reg);
}

/* The frame being received is dropped up to its end (Rx_Fifo_Block). */
u8* dropping(chan_block* chan) {
    return &siemens_of(chan->context)->rx_dropping[chan->channel];
}

/* Reads n octets of the FIFO (the index register selects it) into the
   frame being received. Octets that nothing receives are read all the
   same, so that the chip's FIFO never stalls. */
void rx_take(chan_block* chan, u32 port, u32 n) {
    u8 octets[FIFO_MAX];
    n = n < FIFO_MAX ? n : u32{FIFO_MAX};
    READ_PORT_BUFFER_UCHAR(port_address(port), octets, n);
    Rx_Fifo_Block(chan, octets, static_cast<u16>(n), dropping(chan));
}

/* ---- transmit, shared by D and the HDLC B modes */

/* Where a channel's frames go: its data port and its FIFO and command
   registers. */
struct TxPlace {
    u32 port;
    u8 fifo_reg;
    u8 cmdr_reg;
};

/* Writes the next FIFO block of the current frame. */
void tx_block(chan_block* chan, const void* place_argument) {
    const auto* place = static_cast<const TxPlace*>(place_argument);
    siemens_access* chip = siemens_of(chan->context);
    const u16 n = chan->tx_remaining < chan->fifo_size ? chan->tx_remaining : chan->fifo_size;
    chan->tx_remaining = static_cast<u16>(chan->tx_remaining - n);
    select(chip, place->fifo_reg);
    WRITE_PORT_BUFFER_UCHAR(port_address(place->port), chan->tx_pointer, n);
    chan->tx_pointer += n;
    select(chip, place->cmdr_reg);
    WRITE_PORT_UCHAR(port_address(place->port), chan->tx_remaining == 0
                                                    ? u8{isac::CMDR_XTF | isac::CMDR_XME}
                                                    : u8{isac::CMDR_XTF});
}

TxPlace b_tx_place(const chan_block* b) {
    const u8 offset = static_cast<u8>(b->chip_half_offset);
    return {siemens_of(b->context)->hscx_port, static_cast<u8>(hscx::FIFO + offset),
            static_cast<u8>(hscx::CMDR + offset)};
}

/* Transparent transmit: every block is filled to the FIFO size, from the
   ring in order and with the idle fill behind the last frame. */
void tx_transparent(chan_block* chan, const TxPlace& place, u8* flag) {
    u8 block[FIFO_MAX];
    const u32 size = chan->fifo_size <= FIFO_MAX ? u32{chan->fifo_size} : u32{FIFO_MAX};
    Tx_Fill_Transparent(chan, block, size, flag);
    siemens_access* chip = siemens_of(chan->context);
    select(chip, place.fifo_reg);
    WRITE_PORT_BUFFER_UCHAR(port_address(place.port), block, size);
    select(chip, place.cmdr_reg);
    WRITE_PORT_UCHAR(port_address(place.port), hscx::CMDR_XTF);
}

/* ---- C/I indications */

void write_cix(ORVA100_Context* context, u8 value) {
    siemens_access* chip = siemens_of(context);
    outp_dataS(context, chip->isac_port, chip->d_map[DMAP_CIX0], value);
}

void write_d(ORVA100_Context* context, DMapEntry entry, u8 value) {
    siemens_access* chip = siemens_of(context);
    outp_dataS(context, chip->isac_port, chip->d_map[entry], value);
}

/* The S/T terminal's C/I codes (I.430 F3 to F8). */
void ci_st(chan_block* d, u8 code, u8* flag) {
    ORVA100_Context* context = d->context;
    const BOOLEAN ipac = context->chip_family == CHIP_FAMILY_IPAC;
    const u8 keep_exi = ipac ? u8{IPAC_MASK_KEEP_EXI} : u8{0};
    const u8 state = context->l1_state;
    switch (code) {
    case isac::CI_DR:
        if (state == L1_STATE_F5 || state == L1_STATE_F6) {
            write_cix(context, isac::CIX_TIM);
        } else if (state == L1_STATE_F7 || state == L1_STATE_F8) {
            Start_T4(d, flag);
        }
        d->active = 0;
        L1_Set_Event(context, L1_BIT_INFO0, flag);
        L1_New_State(context, L1_STATE_F3, flag);
        break;
    case isac::CI_RSY:
        if (state == L1_STATE_F3 || state == L1_STATE_F4) {
            L1_Set_Event(context, L1_BIT_NOT_SYNC, flag);
            L1_New_State(context, L1_STATE_F5, flag);
        } else if (state == L1_STATE_F6 || state == L1_STATE_F7) {
            L1_Set_Event(context, L1_BIT_NOT_SYNC, flag);
            L1_New_State(context, L1_STATE_F8, flag);
        } else {
            L1_Unhandled_Indication(context, code, flag);
        }
        break;
    case isac::CI_PU:
        if (state == L1_STATE_F3) {
            d->int_mask = static_cast<u8>(D_MASK_IDLE | keep_exi);
        } else if (state == L1_STATE_F5 || state == L1_STATE_F6) {
            d->active = 0;
            L1_New_State(context, L1_STATE_F3, flag);
        } else if (state == L1_STATE_F7 || state == L1_STATE_F8) {
            L1_Set_Event(context, L1_BIT_POWER_UP, flag);
            Start_T4(d, flag);
        } else {
            L1_Unhandled_Indication(context, code, flag);
        }
        break;
    case isac::CI_AR:
        L1_Info2_Received(d, flag);
        break;
    case isac::CI_AI8:
    case isac::CI_AI10:
        if (L1_Info4_Received(d, code, code == isac::CI_AI10, flag)) {
            write_cix(context, code == isac::CI_AI8 ? isac::CIX_AR8 : isac::CIX_AR10);
            write_d(context, DMAP_CMDR, isac::CMDR_RRES);
            L1_Activated(d, flag);
            d->int_mask = static_cast<u8>(D_MASK_ACTIVE | keep_exi);
        }
        break;
    case isac::CI_DI:
        L1_Set_Event(context, L1_BIT_INFO0, flag);
        Stop_T4(d, flag);
        write_cix(context, isac::CIX_TIM);
        PhPrimitive(d, L1_DEACTIVATE_IND, flag);
        d->active = 0;
        L1_New_State(context, L1_STATE_F3, flag);
        break;
    default:
        L1_Unhandled_Indication(context, code, flag);
        break;
    }
}

/* The ICC's U-interface indications. */
void ci_u(chan_block* d, u8 code, u8* flag) {
    ORVA100_Context* context = d->context;
    siemens_access* chip = siemens_of(context);
    switch (code) {
    case isac::CI_DR:
        context->activation_progress = U_PROGRESS_DEACTIVATED;
        context->activation_request = 0;
        write_cix(context, isac::CIX_DIU);
        write_d(context, DMAP_CMDR, hscx::CMDR_RESET_BOTH);
        d->active = 0;
        L1_New_State(context, L1_STATE_F3, flag);
        PhPrimitive(d, L1_DEACTIVATE_IND, flag);
        Reset_Tx_Buffer(context, 0, flag);
        d->int_mask = D_MASK_IDLE;
        break;
    case isac::CI_RSY:
        L1_Set_Event(context, L1_BIT_NOT_SYNC, flag);
        L1_New_State(context, L1_STATE_F8, flag);
        Reset_Tx_Buffer(context, 0, flag);
        d->int_mask = D_MASK_IDLE;
        break;
    case isac::CI_PU:
        L1_New_State(context, L1_STATE_F4, flag);
        L1_Set_Event(context, L1_BIT_POWER_UP, flag);
        write_d(context, DMAP_SPCR, 0x00);
        if (context->activation_request == 1) {
            write_cix(context, isac::CIX_AR8);
            write_d(context, DMAP_SPCR, 0x00);
            context->activation_progress = U_PROGRESS_REQUESTED;
        } else {
            context->activation_progress = U_PROGRESS_POWER_UP;
        }
        break;
    case isac::CI_AR:
        write_cix(context, isac::CIX_AIU);
        context->activation_progress = U_PROGRESS_SYNCHRONISED;
        L1_Set_Event(context, L1_BIT_INFO2, flag);
        L1_New_State(context, L1_STATE_F6, flag);
        Reset_Tx_Buffer(context, 0, flag);
        d->int_mask = D_MASK_IDLE;
        break;
    case isac::CI_AI8:
    case isac::CI_AI10:
        L1_Set_Event(context, code == isac::CI_AI8 ? L1_BIT_INFO4_P8 : L1_BIT_INFO4_P10, flag);
        L1_New_State(context, L1_STATE_F7, flag);
        d->active = 1;
        context->activation_progress = U_PROGRESS_ACTIVE;
        Reset_Tx_Buffer(context, 0, flag);
        PhPrimitive(d, L1_ACTIVATE_IND, flag);
        d->int_mask = D_MASK_ACTIVE;
        break;
    case isac::CI_U_MONITOR:
        d->int_mask = D_MASK_IDLE;
        outp_dataS(context, chip->isac_port, static_cast<u8>(chip->d_map[DMAP_FIFO] + isac::MOCR),
                   isac::MOCR_IDLE);
        break;
    case isac::CI_DI:
        L1_Set_Event(context, L1_BIT_INFO0, flag);
        context->activation_request = 0;
        context->activation_progress = U_PROGRESS_OFF;
        break;
    default:
        L1_Unhandled_Indication(context, code, flag);
        break;
    }
}

/* A C/I indication, by the board's line interface. */
void ci_change(chan_block* d, u8 code, u8* flag) {
    if (d->context->u_interface != 0) {
        ci_u(d, code, flag);
    } else {
        ci_st(d, code, flag);
    }
}

/* The U-interface boards' monitor channel: the exchange's one request
   the boards answer is acknowledged with a one-byte message. */
void monitor_interrupt(ORVA100_Context* context) {
    siemens_access* chip = siemens_of(context);
    const u8 base = chip->d_map[DMAP_FIFO];
    const u32 port = chip->isac_port;
    const u8 status = inp_dataS(context, port, static_cast<u8>(base + isac::MOSR));
    if (status & isac::MOSR_MDR) {
        const u8 byte = inp_dataS(context, port, static_cast<u8>(base + isac::MOR1));
        chip->mon_last = byte;
        if (chip->mon_rx_count == 0) {
            outp_dataS(context, port, static_cast<u8>(base + isac::MOCR), isac::MOCR_RECEIVING);
        }
        if (chip->mon_rx_count < sizeof chip->mon_rx) {
            chip->mon_rx[chip->mon_rx_count] = byte;
        }
        if (chip->mon_rx_count < 0xFF) {
            ++chip->mon_rx_count;
        }
    }
    if (status & isac::MOSR_MER) {
        outp_dataS(context, port, static_cast<u8>(base + isac::MOCR), isac::MOCR_IDLE);
        if (chip->mon_rx_count >= 2 && (chip->mon_rx[0] & 0xF1) == 0x01 &&
            chip->mon_rx[1] == 0x50) {
            chip->mon_tx[0] = 0xF1;
            chip->mon_tx_index = 0;
            chip->mon_tx_count = 1;
            outp_dataS(context, port, static_cast<u8>(base + isac::MOX1), 0x80);
            outp_dataS(context, port, static_cast<u8>(base + isac::MOCR), isac::MOCR_TRANSMIT);
        }
        chip->mon_rx_count = 0;
    }
    if (status & isac::MOSR_MDA) {
        if (chip->mon_tx_index < chip->mon_tx_count) {
            outp_dataS(context, port, static_cast<u8>(base + isac::MOX1),
                       chip->mon_tx[chip->mon_tx_index++]);
        } else {
            outp_dataS(context, port, static_cast<u8>(base + isac::MOCR), isac::MOCR_IDLE);
        }
    }
    if (status & isac::MOSR_MAB) {
        outp_dataS(context, port, static_cast<u8>(base + isac::MOCR), isac::MOCR_IDLE);
        chip->mon_rx_count = 0;
        chip->mon_tx_count = 0;
        chip->mon_tx_index = 0;
    }
}

} // namespace

/* ---------------------------------------------------------------- D channel */

void process_D_chan_interrupt(chan_block* d, u8 status, u8* flag) {
    if (status == 0) {
        return;
    }
    ORVA100_Context* context = d->context;
    siemens_access* chip = siemens_of(context);
    const u32 port = chip->isac_port;
    const u8 fifo = d->fifo_size != 0 && d->fifo_size <= FIFO_MAX ? d->fifo_size : u8{32};

    if (status & isac::ISTA_EXI) {
        const u8 exir = inp_dataS(context, port, chip->d_map[DMAP_EXIR]);
        if (exir & (isac::EXIR_XMR | isac::EXIR_XDU)) {
            /* The chip resets its transmitter; the frame goes again from
               its start. */
            status &= static_cast<u8>(~isac::ISTA_XPR);
            if (context->l1_state == L1_STATE_F7) {
                L1_Count_Error(context, L1_ERR_UNDERRUN, 0);
                Tx_Rewind(d);
            }
            write_d(context, DMAP_CMDR, isac::CMDR_XRES);
        }
        if (exir & isac::EXIR_RFO) {
            L1_Count_Error(context, L1_ERR_OVERFLOW, 0);
        }
        if ((exir & isac::EXIR_MOS) && context->u_interface != 0) {
            monitor_interrupt(context);
        }
    }

    Check_Rx_Buffer(d, flag);

    if (status & isac::ISTA_RME) {
        const u8 rsta = inp_dataS(context, port, chip->d_map[DMAP_RSTA]) & isac::RSTA_MASK;
        if (rsta == isac::RSTA_CRC) {
            u32 n = inp_dataS(context, port, chip->d_map[DMAP_RBCL]) & (fifo - 1);
            if (n == 0) {
                n = fifo;
            }
            select(chip, chip->d_map[DMAP_FIFO]);
            rx_take(d, port, n);
            Rx_Good_End(d, dropping(d), flag);
        } else {
            Rx_Bad_End(d, dropping(d));
            if (rsta & isac::RSTA_RDO) {
                L1_Count_Error(context, L1_ERR_OVERFLOW, 0);
            } else {
                /* Aborted, or the CRC was wrong. */
                L1_Count_Error(context, L1_ERR_BAD_FRAME, 0);
            }
        }
        write_d(context, DMAP_CMDR, isac::CMDR_RMC);
    } else if (status & isac::ISTA_RPF) {
        select(chip, chip->d_map[DMAP_FIFO]);
        rx_take(d, port, fifo);
        write_d(context, DMAP_CMDR, isac::CMDR_RMC);
    }

    if ((status & isac::ISTA_XPR) && context->l1_state == L1_STATE_F7) {
        const TxPlace place = {port, chip->d_map[DMAP_FIFO], chip->d_map[DMAP_CMDR]};
        Tx_Hdlc(d, tx_block, &place, flag);
    }

    if (status & isac::ISTA_CISQ) {
        u8 c = inp_dataS(context, port, chip->d_map[DMAP_CIR0]);
        if (context->u_interface == 0 && (c & isac::CIR0_SQC)) {
            const u8 sq = inp_dataS(context, port, chip->d_map[DMAP_SQRR]);
            write_d(context, DMAP_SQXR,
                    (sq & isac::SQRR_MSYN) ? u8{isac::SQXR_SYNC} : u8{isac::SQXR_IDLE});
        }
        if (c & isac::CIR0_CHANGED) {
            ci_change(d, c & isac::CIR0_CODE, flag);
        }
    }
}

BOOLEAN Sync_Take_CI(PVOID argument) {
    auto* context = static_cast<ORVA100_Context*>(argument);
    siemens_access* chip = siemens_of(context);
    chan_block* d = &context->chan_block[0];
    const u8 code = inp_dataS(context, chip->isac_port, chip->d_map[DMAP_CIR0]) & isac::CIR0_CODE;
    if (context->l1_state != L1_STATE_F3 ||
        (code != isac::CI_AR && code != isac::CI_AI8 && code != isac::CI_AI10)) {
        WRITE_PORT_UCHAR(port_address(chip->index_port), 0);
        return TRUE;
    }
    u8 flag = 0;
    ci_change(d, code, &flag);
    outp_dataS(context, chip->isac_port, chip->d_map[DMAP_MASK], d->int_mask);
    WRITE_PORT_UCHAR(port_address(chip->index_port), 0);
    Request_Dpc(context, flag);
    return TRUE;
}

/* ---------------------------------------------------------------- B channels */

void process_B_chan_interrupt(chan_block* b, u8 status, u8* flag) {
    ORVA100_Context* context = b->context;
    siemens_access* chip = siemens_of(context);
    const u32 port = chip->hscx_port;
    const u8 offset = static_cast<u8>(b->chip_half_offset);
    const u8 channel = b->channel;
    const u8 fifo = b->fifo_size != 0 && b->fifo_size <= FIFO_MAX ? b->fifo_size : u8{32};
    const BOOLEAN transparent = b->b_mode == B_MODE_TRANSPARENT;

    if (status & (hscx::ISTA_EXA | hscx::ISTA_EXB)) {
        const u8 exir = inp_dataS(context, port, static_cast<u8>(hscx::EXIR + offset));
        if ((exir & hscx::EXIR_XDU) && !transparent) {
            status &= static_cast<u8>(~hscx::ISTA_XPR);
            if (b->active != 0) {
                L1_Count_Error(context, L1_ERR_UNDERRUN, channel);
                if (b->tx_ring[b->tx_read % TX_RING_SLOTS] != nullptr) {
                    Tx_Rewind(b);
                    outp_dataS(context, port, static_cast<u8>(hscx::CMDR + offset),
                               hscx::CMDR_XRES);
                }
            }
        }
        if (exir & hscx::EXIR_RFO) {
            L1_Count_Error(context, L1_ERR_OVERFLOW, channel);
        }
    }
    if (status == 0) {
        return;
    }
    Check_Rx_Buffer(b, flag);

    if (status & hscx::ISTA_RME) {
        const u8 rsta = inp_dataS(context, port, static_cast<u8>(hscx::RSTA + offset));
        /* A good frame is valid and has its CRC right, and was neither
           aborted nor overrun. */
        const u8 good = hscx::RSTA_VFR | hscx::RSTA_CRC;
        if ((rsta & (good | hscx::RSTA_RDO | hscx::RSTA_RAB)) == good) {
            const u8 m = static_cast<u8>(fifo - 1);
            const u8 masked = inp_dataS(context, port, static_cast<u8>(hscx::RBCL + offset)) & m;
            /* The last FIFO octet of a frame is the chip's status byte. */
            const u32 n = masked == 0 ? m : static_cast<u32>(masked - 1);
            select(chip, static_cast<u8>(hscx::FIFO + offset));
            rx_take(b, port, n);
            Rx_Good_End(b, dropping(b), flag);
        } else {
            Rx_Bad_End(b, dropping(b));
            const u8 star = inp_dataS(context, port, static_cast<u8>(hscx::STAR + offset));
            if ((star & hscx::STAR_RLI) == 0) {
                if (rsta & hscx::RSTA_RDO) {
                    L1_Count_Error(context, L1_ERR_OVERFLOW, channel);
                } else {
                    L1_Count_Error(context, L1_ERR_BAD_FRAME, channel);
                }
            }
        }
        outp_dataS(context, port, static_cast<u8>(hscx::CMDR + offset), hscx::CMDR_RMC);
    } else if (status & hscx::ISTA_RPF) {
        select(chip, static_cast<u8>(hscx::FIFO + offset));
        if (b->b_mode == B_MODE_V110) {
            READ_PORT_BUFFER_UCHAR(port_address(port), b->v110_rx, fifo);
            if (b->active != 0) {
                v110ReceiveEntry(context, &b->v110, b->v110_rx, flag);
            }
        } else if (transparent) {
            u8 octets[FIFO_MAX];
            READ_PORT_BUFFER_UCHAR(port_address(port), octets, fifo);
            Rx_Transparent(b, octets, fifo, flag);
        } else {
            rx_take(b, port, fifo);
        }
        outp_dataS(context, port, static_cast<u8>(hscx::CMDR + offset), hscx::CMDR_RMC);
    }

    if ((status & hscx::ISTA_XPR) && b->active != 0) {
        const TxPlace place = b_tx_place(b);
        if (b->b_mode == B_MODE_V110) {
            v110TransmitEntry(context, &b->v110, flag);
        } else if (transparent) {
            tx_transparent(b, place, flag);
        } else {
            Tx_Hdlc(b, tx_block, &place, flag);
        }
    }
}

void siemens_b_tx_start(chan_block* b) {
    const TxPlace place = b_tx_place(b);
    if (Tx_Current(b) != nullptr) {
        tx_block(b, &place);
    }
}

/* ---------------------------------------------------------------- interrupt routines */

namespace {

/* Reads a part's status not masked by its shadow. */
u8 unmasked(ORVA100_Context* context, u32 port, u8 reg, u8 shadow) {
    return static_cast<u8>(inp_dataS(context, port, reg) & ~shadow);
}

enum : u8 { PORT_STATUS = 5, PORT_IDLE = 0xC0 /* no hook change, no digit */ };

/* The analog port's status on boards with the port; idle elsewhere. */
u8 port_status(ORVA100_Context* context) {
    if (context->analog_port == 0) {
        return 0xFF;
    }
    return READ_PORT_UCHAR(port_address(context->port_base + PORT_STATUS));
}

bool port_event(u8 status) {
    return (status & PORT_IDLE) != PORT_IDLE;
}

} // namespace

BOOLEAN ISR_2115(PKINTERRUPT, PVOID service_context) {
    auto* context = static_cast<ORVA100_Context*>(service_context);
    siemens_access* chip = siemens_of(context);
    chan_block* blocks = context->chan_block;
    u8 flag = 0;

    const u8 raw = inp_dataS(context, chip->ipac_port, ipac::ISTA);
    const u8 status = static_cast<u8>(raw & ~chip->ipac_mask);
    const u8 port = port_status(context);
    /* A board that is gone reads all ones, which no IPAC status shows: the
       interrupt is not this board's. */
    if (status == 0 || raw == 0xFF) {
        const bool ours = raw != 0xFF && port_event(port);
        if (ours) {
            POTS_Isr_Port(context, port, &flag);
        }
        WRITE_PORT_UCHAR(port_address(chip->index_port), 0);
        Request_Dpc(context, flag);
        return ours ? TRUE : FALSE;
    }
    outp_dataS(context, chip->ipac_port, ipac::MASK, ipac::MASK_ALL);

    u8 a = unmasked(context, chip->hscx_port, hscx::ISTA, blocks[1].int_mask);
    outp_dataS(context, chip->hscx_port, hscx::MASK, 0xFF);
    if (status & ipac::ISTA_A_EXT) {
        a |= hscx::ISTA_EXA;
    }
    if (a != 0) {
        process_B_chan_interrupt(&blocks[1], a, &flag);
    }
    outp_dataS(context, chip->hscx_port, hscx::MASK, blocks[1].int_mask);

    u8 b = unmasked(context, chip->hscx_port, hscx::ISTA + hscx::CHANNEL_B, blocks[2].int_mask);
    outp_dataS(context, chip->hscx_port, hscx::MASK + hscx::CHANNEL_B, 0xFF);
    if (status & ipac::ISTA_B_EXT) {
        b |= hscx::ISTA_EXB;
    }
    if (b != 0) {
        process_B_chan_interrupt(&blocks[2], b, &flag);
    }
    outp_dataS(context, chip->hscx_port, hscx::MASK + hscx::CHANNEL_B, blocks[2].int_mask);

    if (status & (ipac::ISTA_D | ipac::ISTA_D_EXT)) {
        u8 d = unmasked(context, chip->isac_port, chip->d_map[DMAP_ISTA], blocks[0].int_mask);
        outp_dataS(context, chip->isac_port, chip->d_map[DMAP_MASK], 0xFF);
        if (status & ipac::ISTA_D_EXT) {
            d |= isac::ISTA_EXI;
        }
        if (d != 0) {
            process_D_chan_interrupt(&blocks[0], d, &flag);
        }
        outp_dataS(context, chip->isac_port, chip->d_map[DMAP_MASK], blocks[0].int_mask);
    }
    if (port_event(port)) {
        POTS_Isr_Port(context, port, &flag);
    }

    outp_dataS(context, chip->ipac_port, ipac::MASK, chip->ipac_mask);
    WRITE_PORT_UCHAR(port_address(chip->index_port), 0);
    Request_Dpc(context, flag);
    return TRUE;
}

BOOLEAN ISR_2186(PKINTERRUPT, PVOID service_context) {
    auto* context = static_cast<ORVA100_Context*>(service_context);
    siemens_access* chip = siemens_of(context);
    chan_block* blocks = context->chan_block;
    u8 flag = 0;

    const u8 raw_b = inp_dataS(context, chip->hscx_port, hscx::ISTA + hscx::CHANNEL_B);
    u8 b = static_cast<u8>(raw_b & ~blocks[2].int_mask);
    outp_dataS(context, chip->hscx_port, hscx::MASK + hscx::CHANNEL_B, 0xFF);
    const u8 raw_d = inp_dataS(context, chip->isac_port, chip->d_map[DMAP_ISTA]);
    const u8 d = static_cast<u8>(raw_d & ~blocks[0].int_mask);
    if (d != 0) {
        outp_dataS(context, chip->isac_port, chip->d_map[DMAP_MASK], 0xFF);
    }
    const u8 port = port_status(context);
    /* A board that is gone reads all ones in both chips' status, which
       they never show together: the interrupt is not this board's. */
    const bool gone = raw_b == 0xFF && raw_d == 0xFF;
    if ((d == 0 && b == 0 && !port_event(port)) || gone) {
        outp_dataS(context, chip->hscx_port, hscx::MASK + hscx::CHANNEL_B, blocks[2].int_mask);
        WRITE_PORT_UCHAR(port_address(chip->index_port), 0);
        return FALSE;
    }
    u8 a = unmasked(context, chip->hscx_port, hscx::ISTA, blocks[1].int_mask);
    outp_dataS(context, chip->hscx_port, hscx::MASK, 0xFF);
    /* Channel B's status carries channel A's interrupt and extended
       interrupt. */
    a |= b & hscx::ISTA_OF_CHANNEL_A;
    b &= static_cast<u8>(~hscx::ISTA_OF_CHANNEL_A);
    if (a != 0) {
        process_B_chan_interrupt(&blocks[1], a, &flag);
    }
    if (b != 0) {
        process_B_chan_interrupt(&blocks[2], b, &flag);
    }
    if (d != 0) {
        process_D_chan_interrupt(&blocks[0], d, &flag);
    }
    if (port_event(port)) {
        POTS_Isr_Port(context, port, &flag);
    }
    outp_dataS(context, chip->hscx_port, hscx::MASK, blocks[1].int_mask);
    outp_dataS(context, chip->hscx_port, hscx::MASK + hscx::CHANNEL_B, blocks[2].int_mask);
    outp_dataS(context, chip->isac_port, chip->d_map[DMAP_MASK], blocks[0].int_mask);
    WRITE_PORT_UCHAR(port_address(chip->index_port), 0);
    Request_Dpc(context, flag);
    return TRUE;
}

} // namespace isdnorva
