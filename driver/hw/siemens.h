/* The Siemens chip families of the internal boards: family 1, one IPAC
   (an ISAC-type D-channel controller and a dual HSCX behind one address
   space), and family 2, a separate ISAC (S/T boards) or ICC (U-interface
   boards) with a dual HSCX.

   The chip is reached through an index port (register number) and data
   ports (value); the port addresses and the D-channel register map live
   in the chip access block of the context, laid out below and filled at
   start. An index-port access is two steps, so it runs only inside the
   interrupt routine or inside synchronised execution with the adapter's
   interrupt object; the routines prefixed Sync_ are those that run under
   that lock. Thread code uses inp_dataA / outp_dataA or the Init_
   wrappers, never the direct forms.

   This file also holds the register access layer that every internal
   chip family uses (the direct and synchronised forms, the board reset
   and the layer-1 initialisation dispatcher). */
#pragma once

#include "l1core.h"
#include "nthal.h"
#include "orva100.h"

#include <cstddef>

namespace isdnorva {

/* Positions in the D-channel register map (0-based; the map holds the
   register numbers of the board's family). */
enum DMapEntry : u8 {
    DMAP_FIFO = 0,
    DMAP_MASK = 1,
    DMAP_CMDR = 2,
    DMAP_MODE = 3,
    DMAP_TIMR = 4,
    DMAP_SPCR2 = 5,
    DMAP_SPCR = 6,
    DMAP_CIX0 = 7,
    DMAP_C1R = 8,
    DMAP_C2R = 9,
    DMAP_STCR = 10,
    DMAP_ADF1 = 11,
    DMAP_ADF2 = 12,
    DMAP_SQXR = 13,
    DMAP_ISTA = 14,
    DMAP_STAR = 15,
    DMAP_EXIR = 16,
    DMAP_RBCL = 17,
    DMAP_RSTA = 18,
    DMAP_RBCH = 19,
    DMAP_CIR0 = 20,
    DMAP_B1CR = 21,
    DMAP_B2CR = 22,
    DMAP_SQRR = 23,
    DMAP_ENTRIES = 24,
};

/* The chip access block of families 1 and 2 (the start of the context's
   chip_access bytes). The first SIEMENS_VALUE_BYTES of it are written as
   the registry value "Siemens". The monitor fields serve the U-interface
   boards' monitor channel. */
struct siemens_access {
    u32 hscx_port;
    u32 ipac_port;
    u32 isac_port;
    u32 index_port;
    u32 family4_word;
    u8 ipac_mask; /* the value last written to the IPAC mask register */
    u8 d_map[DMAP_ENTRIES];
    u8 mon_rx_count;
    u8 mon_rx[2];
    u8 mon_last;
    u8 mon_tx_index;
    u8 mon_tx_count;
    u8 mon_tx[1];
    /* Per channel: the frame being received outgrew its limit and is
       dropped up to its end. */
    u8 rx_dropping[CHANNELS];
    u8 spare[21];
};
enum : u32 { SIEMENS_VALUE_BYTES = 76 };
static_assert(sizeof(siemens_access) >= SIEMENS_VALUE_BYTES);
static_assert(sizeof(siemens_access) <= CHIP_ACCESS_BYTES);
static_assert(offsetof(siemens_access, ipac_mask) == CHIP_ACCESS_IPAC_MASK);

inline siemens_access* siemens_of(ORVA100_Context* context) {
    return reinterpret_cast<siemens_access*>(context->chip_access);
}

/* The chip access block of family 3 (the W6692, reached from the chip
   port base): the channels' receive state. */
struct w6692_access {
    /* Per channel: the frame being received is dropped up to its end. */
    u8 rx_dropping[CHANNELS];
};
static_assert(sizeof(w6692_access) <= CHIP_ACCESS_BYTES);

inline w6692_access* w6692_of(ORVA100_Context* context) {
    return reinterpret_cast<w6692_access*>(context->chip_access);
}

/* Fills the D-channel register map for the context's family. */
void siemens_fill_map(ORVA100_Context* context);
/* Sets the port addresses of the chip access block from the chip port
   base, by family. */
void siemens_set_ports(ORVA100_Context* context, u32 base);
/* The data port that reaches the D-channel controller. */
u32 isac_port(ORVA100_Context* context);

/* ---- register access */
/* A chip port as the HAL's port calls take it. */
inline PUCHAR port_address(u32 port) {
    return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(port));
}
void outp_dataS(ORVA100_Context* context, u32 port, u8 reg, u8 value);
u8 inp_dataS(ORVA100_Context* context, u32 port, u8 reg);
BOOLEAN outp_dataA(ORVA100_Context* context, u32 port, u8 reg, u8 value);
u8 inp_dataA(ORVA100_Context* context, u32 port, u8 reg);
/* Busy-waits in steps of 40 microseconds. */
void MyStallExecution(u32 milliseconds);

/* ---- board reset and layer-1 initialisation */
void reset_card(ORVA100_Context* context);
void Phys_Init(ORVA100_Context* context, u8 type, u8 keep);
BOOLEAN Init_IPAC(ORVA100_Context* context);
BOOLEAN Init_ISAC(ORVA100_Context* context);
BOOLEAN Init_ICC(ORVA100_Context* context);
BOOLEAN Init_HSCXA(ORVA100_Context* context);
BOOLEAN Init_HSCXB(ORVA100_Context* context);
/* The locked halves (argument: the context). */
BOOLEAN Sync_Init_IPAC(PVOID context);
BOOLEAN Sync_Init_ISAC(PVOID context);
BOOLEAN Sync_Init_ICC(PVOID context);
BOOLEAN Sync_Init_HSCXA(PVOID context);
BOOLEAN Sync_Init_HSCXB(PVOID context);
/* Masks every interrupt source of the chip (start and clean-up), inside
   synchronised execution. */
void siemens_mask_chip(ORVA100_Context* context);

/* ---- the channel handlers of the interrupt routines; they set *flag
   whenever they park something in the hand-off ring */
void process_D_chan_interrupt(chan_block* d, u8 status, u8* flag);
/* At the end of layer-1 initialisation: a line that the
   network kept active while the chip was reset (a stop and a start during
   a call) shows its state in the C/I indication without a change to
   interrupt for; the state is taken as if it had just changed. */
BOOLEAN Sync_Take_CI(PVOID context);
void process_B_chan_interrupt(chan_block* b, u8 status, u8* flag);

/* The W6692's channel handlers (family 3). */
void process_6692_D_chan_interrupt(chan_block* d, u8 status, u8* flag);
void process_6692_B_chan_interrupt(chan_block* b, u8* flag);

/* Starts the frame at the transmit read index of an HDLC B channel whose
   transmitter is idle (interrupt lock held): its first block goes into
   the FIFO, behind whatever of the last frame the chip still sends. */
void siemens_b_tx_start(chan_block* b);
void w6692_b_tx_start(chan_block* b);

/* The layer-1 core's operations of the Siemens families and the W6692. */
extern const L1_chip_ops siemens_l1_ops;

/* ---- B-channel and loopback programming (argument: the chan_block, or
   the context for the loopback) */
BOOLEAN Sync_Activate_B_Channel(PVOID chan);
BOOLEAN Sync_Deactivate_B_Channel(PVOID chan);
BOOLEAN Sync_Loopback_On(PVOID context);
BOOLEAN Sync_Loopback_Off(PVOID context);

} // namespace isdnorva
