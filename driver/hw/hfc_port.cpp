/* The HFC of the PC-card board (family 5): set-up, the FIFO reads and
   writes through the FIFO registers, and its interrupt routine.

   Every register access is the index port, then the data port; they run
   inside the interrupt routine or under the interrupt lock, so the FIFO
   selection and the data that follows are never split. The counters the
   chip reports are outside input and folded into their FIFO's range.

   A transmit FIFO's Z1 is where the host writes and its Z2 where the chip
   reads, over every frame still queued: the free space comes from those
   two, one octet kept free. A receive FIFO's Z1 is the end of the frame at
   F2 and its Z2 the next octet to read. */
#include "hfcport.h"

#include "siemens.h"

namespace isdnorva {

using namespace hfc;

namespace {

enum : u32 { PCM_SETTLE_MS = 5 };


void select_register(ORVA100_Context* context, u8 reg) {
    WRITE_PORT_UCHAR(port_address(hfcm_of(context)->index_port), reg);
}

u8 rd(ORVA100_Context* context, u8 reg) {
    select_register(context, reg);
    return READ_PORT_UCHAR(port_address(hfcm_of(context)->data_port));
}

BOOLEAN hdlc_of(const chan_block* chan) {
    return chan->channel == 0 || !transparent_mode(chan->b_mode);
}

BOOLEAN Sync_Pcm_Master(PVOID argument) {
    HFCM_EnablePCMMaster(static_cast<ORVA100_Context*>(argument), TRUE);
    return TRUE;
}

/* Reads n octets of the selected receive FIFO and drops them. */
void drain(ORVA100_Context* context, u32 n) {
    select_register(context, hfcm::FIFO_R);
    for (u32 i = 0; i < n; ++i) {
        (void)READ_PORT_UCHAR(port_address(hfcm_of(context)->data_port));
    }
}

} // namespace

void HFCM_SetPorts(ORVA100_Context* context, u32 base) {
    hfcm_access* chip = hfcm_of(context);
    chip->context = context;
    chip->data_port = base;
    chip->index_port = base + 1;
    context->reg_access[1] = chip->index_port;
}

u32 HFCM_AllocMWBA(ORVA100_Context* context) {
    hfc_phys_init(context, 1);
    Sync_Run(context, Sync_Pcm_Master, context);
    MyStallExecution(PCM_SETTLE_MS);
    return 0;
}

u8 HFCM_Init(ORVA100_Context* context) {
    u8* shadow = hfcm_of(context)->shadow;
    RtlZeroMemory(shadow, REGISTERS);
    shadow[SQ_REC] = 0x0F;
    shadow[CLKDEL] = 0x0D;
    shadow[MST_MODE] = 0x01;
    shadow[SCTRL_E] = 0x04;
    static const u8 kList[] = {SCTRL,   SCTRL_E2, SCTRL_R, SQ_REC, CLKDEL,  MST_MODE, B1_SSL,
                               CONNECT, CIRM,     SCTRL_E, CTMT,   SCTRL_E, INT_M1,   INT_M2};
    for (u8 reg : kList) {
        write_shadow(context, reg);
    }
    (void)rd(context, INT_S1);
    (void)rd(context, INT_S2);
    const u8 state = static_cast<u8>(rd(context, STATES) & STATES_STATE);
    shadow[STATES] = state;
    L1_New_State(context, state, nullptr);
    return state;
}

void HFCM_EnablePCMMaster(ORVA100_Context* context, BOOLEAN on) {
    u8* shadow = hfcm_of(context)->shadow;
    shadow[MST_MODE] =
        on ? static_cast<u8>(shadow[MST_MODE] | 0x01) : static_cast<u8>(shadow[MST_MODE] & ~0x01);
    write_shadow(context, MST_MODE);
}

void HFCM_SelectFIFO(chan_block* chan, BOOLEAN transmit, BOOLEAN reset) {
    u8* shadow = hfcm_of(chan->context)->shadow;
    shadow[FIFO_SEL] = fifo_of(chan->channel, transmit).select;
    if (reset) {
        /* The reset is one write: the shadow keeps the plain selection. */
        outp_dataS(chan->context, 0, FIFO_SEL,
                   static_cast<u8>(shadow[FIFO_SEL] | hfcm::FIFO_RESET));
        return;
    }
    write_shadow(chan->context, FIFO_SEL);
}

/* Both FIFOs of a channel switched off emptied: what a transparent channel
   left queued or unread would otherwise open the next HDLC frame. */
void HFCM_DiscFIFO(chan_block* chan) {
    HFCM_SelectFIFO(chan, TRUE, TRUE);
    HFCM_SelectFIFO(chan, FALSE, TRUE);
}

void HFCM_Get_Counter(chan_block* chan, BOOLEAN transmit, HfcmCounters* out) {
    ORVA100_Context* context = chan->context;
    const Fifo& fifo = fifo_of(chan->channel, transmit);
    const u8 mask = chan->channel == 0 ? u8{hfcm::Z_HIGH_D} : u8{hfcm::Z_HIGH_B};
    const u32 z1 =
        static_cast<u32>(rd(context, hfcm::Z1_HIGH) & mask) << 8 | rd(context, hfcm::Z1_LOW);
    const u32 z2 =
        static_cast<u32>(rd(context, hfcm::Z2_HIGH) & mask) << 8 | rd(context, hfcm::Z2_LOW);
    out->z1 = bound_z(fifo, z1);
    out->z2 = bound_z(fifo, z2);
    out->f1 = bound_f(fifo, rd(context, hfcm::F1));
    out->f2 = bound_f(fifo, rd(context, hfcm::F2));
}

u8 HFCM_IncF(chan_block* chan, BOOLEAN f1) {
    return rd(chan->context, f1 ? u8{hfcm::INC_F1} : u8{hfcm::INC_F2});
}

u16 HFCM_Read(chan_block* chan, u8* to, u16 room, u8* bad) {
    ORVA100_Context* context = chan->context;
    const Fifo& fifo = fifo_of(chan->channel, FALSE);
    *bad = 0;
    HFCM_SelectFIFO(chan, FALSE, FALSE);
    HfcmCounters c;
    HFCM_Get_Counter(chan, FALSE, &c);
    const BOOLEAN hdlc = hdlc_of(chan);
    const u16 limit = Rx_Limit(chan) < room ? Rx_Limit(chan) : room;
    const u32 data_port = hfcm_of(context)->data_port;
    if (!hdlc) {
        /* Z1 is the last octet written: Z2 just behind it is empty. */
        const u16 waiting = z_distance(fifo, c.z2, step_z(fifo, c.z1, 1));
        if (limit == 0 || waiting < limit) {
            return 0;
        }
        select_register(context, hfcm::FIFO_R);
        READ_PORT_BUFFER_UCHAR(port_address(data_port), to, limit);
        return limit;
    }
    if (c.f1 == c.f2) {
        return 0;
    }
    if (c.z1 == c.z2) {
        HFCM_IncF(chan, FALSE);
        return 0;
    }
    const u16 length = static_cast<u16>(z_distance(fifo, c.z2, c.z1) + 1);
    u16 n = 0;
    if (length <= RX_TRAILER || length - RX_TRAILER > limit) {
        drain(context, length);
        *bad = 1;
    } else {
        n = static_cast<u16>(length - RX_TRAILER);
        select_register(context, hfcm::FIFO_R);
        READ_PORT_BUFFER_UCHAR(port_address(data_port), to, n);
        u8 trailer[RX_TRAILER];
        READ_PORT_BUFFER_UCHAR(port_address(data_port), trailer, RX_TRAILER);
        if (trailer[RX_TRAILER - 1] != 0) {
            *bad = 1;
            n = 0;
        }
    }
    HFCM_IncF(chan, FALSE);
    return n;
}

u16 HFCM_WriteS(chan_block* chan, const u8* from, u16 count) {
    ORVA100_Context* context = chan->context;
    const Fifo& fifo = fifo_of(chan->channel, TRUE);
    if (count == 0) {
        return 0;
    }
    HFCM_SelectFIFO(chan, TRUE, FALSE);
    HfcmCounters c;
    HFCM_Get_Counter(chan, TRUE, &c);
    const BOOLEAN hdlc = hdlc_of(chan);
    if (hdlc) {
        const u32 frames = (static_cast<u32>(c.f1) + fifo.f_modulus - c.f2) % fifo.f_modulus;
        if (frames >= static_cast<u32>(fifo.f_max - fifo.f_base)) {
            return 0;
        }
    }
    /* One octet stays free, or a full FIFO would read as empty. */
    const u16 queued = z_distance(fifo, c.z2, c.z1);
    if (count > fifo.size - 1 - queued) {
        return 0;
    }
    select_register(context, hfcm::FIFO_W);
    WRITE_PORT_BUFFER_UCHAR(port_address(hfcm_of(context)->data_port), const_cast<u8*>(from),
                            count);
    if (hdlc) {
        HFCM_IncF(chan, TRUE);
    }
    return count;
}

BOOLEAN ISR_HFCM(PKINTERRUPT, PVOID service_context) {
    static const FifoOps kOps = {HFCM_Read, HFCM_WriteS};
    return hfc_isr(static_cast<ORVA100_Context*>(service_context), kOps);
}

} // namespace isdnorva
