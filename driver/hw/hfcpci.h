/* Registers and FIFOs of the HFC controllers: family 4, the HFC-S PCI,
   a bus master whose registers lie in a 256-byte memory range and whose
   FIFOs live in a 32 KB window of host memory, and family 5, the HFC on
   the PC-card board, reached through an index and a data port with its
   FIFOs inside the chip (hfcport.h).

   Registers are given by number on both chips. The PCI chip's register n
   lies at byte 4 * n of its memory range; inp_dataS and outp_dataS do
   that step, so that every caller names registers alike.

   Easy to get wrong: reading INT_S1 and INT_S2 clears them; STATES reads
   the line state but a write only acts with STATES_ACT set; the F and Z
   counters of the window are written by the chip by bus-master access at
   any time and are outside input: they are read through hfc_f and hfc_z,
   which keep them inside their FIFO. */
#pragma once

#include "l1core.h"
#include "nthal.h"
#include "orva100.h"

#include <cstddef>
#include <cstdint>

namespace isdnorva {

namespace hfc {

enum : u8 {
    FIFO_SEL = 0x10, /* rw: the FIFO of the port chip's FIFO registers */
    FIFO_EN = 0x11,  /* rw: FIFOs served (PCI chip) */
    CONNECT2 = 0x12, /* rw: 0x80 loops the B channels back */
    SCTRL_E = 0x13,  /* rw: 56 kbit/s and inverted data per B channel */
    CHIP_ID = 0x16,  /* r: identification in the high four bits */
    CIRM = 0x18,     /* rw: reset control, 0x08 holds the chip in reset */
    CTMT = 0x19,     /* rw: 0x01 B1, 0x02 B2 transparent; 0x80 timer */
    INT_M1 = 0x1A,   /* rw: INT_S1's layout, 1 enables */
    INT_M2 = 0x1B,   /* rw: 0x01 phase interrupt, 0x08 interrupt output */
    INT_S1 = 0x1E,   /* r, cleared by reading */
    INT_S2 = 0x1F,   /* r, cleared by reading: 0x01 phase */
    B1_SSL = 0x2D,
    MST_MODE = 0x2E, /* rw: 0x01 PCM master */
    CONNECT = 0x2F,
    STATES = 0x30, /* r: bits 3-0 the I.430 state; w: see STATES_ bits */
    SCTRL = 0x31,  /* rw: B1 (0x01), B2 (0x02) sent */
    SCTRL_E2 = 0x32,
    SCTRL_R = 0x33, /* rw: B1, B2 received */
    SQ_REC = 0x34,
    CLKDEL = 0x37,
    REGISTERS = 0x40,
};

/* INT_S1 and INT_M1 */
enum : u8 {
    S1_B1_TX = 0x01,
    S1_B2_TX = 0x02,
    S1_D_TX = 0x04,
    S1_B1_RX = 0x08,
    S1_B2_RX = 0x10,
    S1_D_RX = 0x20,
    S1_STATE = 0x40,
    S1_TIMER = 0x80,
    M1_WORKING = 0x64, /* D FIFOs and the state change */
};

/* INT_S2, INT_M2 */
enum : u8 {
    S2_PHASE = 0x01,
    M2_PHASE = 0x01,
    M2_OUTPUT = 0x08,
};

enum : u8 {
    CIRM_RESET = 0x08,
    CIRM_SHADOW = 0x07,
    STATES_STATE = 0x0F,
    STATES_ACTIVATE = 0x20,
    STATES_ACT = 0x40,
    CONNECT2_LOOP = 0x80,
    FIFO_EN_ALL = 0x3F,
    FIFO_EN_D = 0x30,
    CHIP_ID_MASK = 0xF0,
    CHIP_ID_PCI = 0x30,
    CHIP_ID_PORT = 0x90,
};

/* The FIFO sizes, and the trailer of a received HDLC frame: two check
   sequence octets and the chip's status octet. */
enum : u16 {
    D_FIFO_SIZE = 512,
    B_FIFO_SIZE = 7680,
    RX_TRAILER = 3,
    BLOCK = 128, /* transparent and V.110 blocks */
};

/* One FIFO: where it lies in a window half and how its counters run. */
struct Fifo {
    u16 data;   /* offset of the data area in the half */
    u16 f;      /* offset of F1; F2 follows */
    u16 ztable; /* offset of the Z table; entry of F at + 4 * (F - f_base) */
    u16 size;
    u16 z_start;
    u16 z_end;
    u8 f_base;
    u8 f_max;
    u8 f_modulus;
    u8 interrupt; /* its bit in INT_S1 */
    u8 select;    /* its FIFO_SEL value (port chip) */
    u8 enable;    /* its FIFO_EN bit */
};

/* The FIFO of a channel (0 D, 1 B1, 2 B2) and direction. */
const Fifo& fifo_of(u8 channel, BOOLEAN transmit);

/* Counters taken back into their FIFO: an F outside F base to F max and
   a Z outside Z start to Z end come from a chip (or a window) that is not
   what it should be; they are folded into range the way the chip folds
   them, so that no index ever leaves the FIFO. */
u8 bound_f(const Fifo& fifo, u32 f);
u16 bound_z(const Fifo& fifo, u32 z);
u8 next_f(const Fifo& fifo, u8 f);
u16 step_z(const Fifo& fifo, u16 z, u32 n);
/* Octets from a to b going forward (0 when a = b). */
u16 z_distance(const Fifo& fifo, u16 a, u16 b);

/* The transparent modes move fixed blocks and keep F. */
inline BOOLEAN transparent_mode(u8 b_mode) {
    return b_mode == B_MODE_TRANSPARENT || b_mode == B_MODE_V110;
}

/* What the two chips do differently: their FIFO read and write. */
struct FifoOps {
    /* Reads a frame (HDLC) or a block (transparent): octets delivered to
       `to` (at most `room`), 0 for none; *bad when a bad frame was
       consumed. */
    u16 (*read)(chan_block* chan, u8* to, u16 room, u8* bad);
    /* Writes count octets to the transmit FIFO whole, or nothing (0). */
    u16 (*write)(chan_block* chan, const u8* from, u16 count);
};

/* The interrupt routine's body, shared by both chips: status read and
   acknowledged, line state, channels B2, B1, D. TRUE when the chip
   reported an interrupt. */
BOOLEAN hfc_isr(ORVA100_Context* context, const FifoOps& ops);
/* The line state register moved to `state`: the table of actions. */
void hfc_state_change(ORVA100_Context* context, u8 state, u8* flag);

/* The shadows of the chip's registers (either chip). */
u8* shadows(ORVA100_Context* context);
/* Writes a register from its shadow. */
void write_shadow(ORVA100_Context* context, u8 reg);

} // namespace hfc

/* The chip access block of family 4 (the start of the context's
   chip_access bytes). */
struct hfcp_access {
    ORVA100_Context* context;
    PDMA_ADAPTER adapter;
    u32 map_registers;
    u32 mapped_length;
    u8* common_buffer; /* the 64 KB allocation, null while none */
    void* mapped_registers;
    std::uint64_t common_physical;
    u8* tx_half; /* the window, 32 KB aligned inside the buffer */
    u8* rx_half;
    u8 shadow[hfc::REGISTERS];
    volatile u8 phase_flag;
};
static_assert(sizeof(hfcp_access) <= CHIP_ACCESS_BYTES);

inline hfcp_access* hfcp_of(ORVA100_Context* context) {
    return reinterpret_cast<hfcp_access*>(context->chip_access);
}

enum : u32 {
    HFCP_COMMON_BUFFER_BYTES = 0x10000,
    HFCP_WINDOW_BYTES = 0x8000,
    HFCP_HALF_BYTES = 0x4000,
    HFCP_REGISTER_BYTES = 256,
    HFCP_NO_COMMON_BUFFER = 0x400,
    HFCP_WINDOW_FAILED = 0x800,
    PCI_CONFIG_COMMAND = 0x04,
    PCI_CONFIG_WINDOW = 0x80,
    PCI_COMMAND_MASTER = 0x04,
};

/* ---- the memory window and the chip set-up (thread side, chip masked) */
u32 HFCP_AllocMWBA(ORVA100_Context* context);
BOOLEAN HFCP_CheckMWBA(ORVA100_Context* context);
BOOLEAN HFCP_EnablePCIMaster(ORVA100_Context* context, BOOLEAN on);
BOOLEAN HFCP_AssignMWBA(ORVA100_Context* context, u32 physical);
/* Power-up: the window's address and bus mastering, which the function
   loses in D3, set again; FALSE when no window is held or a write failed. */
BOOLEAN HFCP_RestoreMWBA(ORVA100_Context* context);
void HFCP_EnablePCMMaster(ORVA100_Context* context, BOOLEAN on);
void HFCP_ResetAll(ORVA100_Context* context);
void HFCP_Init(ORVA100_Context* context);
void HFCP_ClearAllFIFO(ORVA100_Context* context);
void HFCP_WaitInitPhaseA(ORVA100_Context* context);
/* Stop and removal: bus mastering off, the window's address cleared, the
   common buffer and the DMA adapter given back and the register memory
   unmapped; each only when held. */
void HFCP_Release(ORVA100_Context* context);

/* ---- the FIFOs (interrupt lock held) */
void HFCP_ConnFIFO(chan_block* chan);
void HFCP_DiscFIFO(chan_block* chan);
u16 HFCP_Read(chan_block* chan, u8* to, u16 room, u8* bad);
u16 HFCP_WriteS(chan_block* chan, const u8* from, u16 count);

BOOLEAN ISR_HFCP(PKINTERRUPT interrupt, PVOID context);

/* The layer-1 core's operations of both HFC families. */
extern const L1_chip_ops hfc_l1_ops;
/* The B-channel and loopback programming of both HFC families (interrupt
   lock held). */
void hfc_b_activate(ORVA100_Context* context, chan_block* chan);
void hfc_b_deactivate(ORVA100_Context* context, chan_block* chan);
void hfc_loopback(ORVA100_Context* context, BOOLEAN on);
/* Phys_Init's steps for the HFC families: type 1 the chip set-up, type 2
   the working masks. */
void hfc_phys_init(ORVA100_Context* context, u8 type);
/* Every interrupt source of the chip masked (start and clean-up). */
void hfc_mask_chip(ORVA100_Context* context);
/* The board reset's halves (family 4; the port chip has none). */
void hfc_reset_hold(ORVA100_Context* context, BOOLEAN hold);

} // namespace isdnorva
