/* The HFC of the PC-card board (family 5): an index port at base + 1 and a
   data port at base. A register number written to the index port selects
   the register that the next data-port access reaches. The chip keeps its
   FIFOs inside: FIFO_SEL picks one, and the FIFO registers below reach
   its counters and data. The common registers are those of hfcpci.h.

   Easy to get wrong: Z counters come as a low byte and a high byte whose
   unused bits read as ones; reading INC_F1 or INC_F2 steps a counter; for
   a receive FIFO Z1 is the end of the frame at F2 and Z2 the next octet
   to read. Every value read is outside input and kept within its FIFO. */
#pragma once

#include "hfcpci.h"

namespace isdnorva {

namespace hfcm {

enum : u8 {
    Z1_LOW = 0x80,
    Z1_HIGH = 0x84,
    Z2_LOW = 0x88,
    Z2_HIGH = 0x8C,
    INC_F1 = 0xA8, /* read: the frame written is queued */
    FIFO_W = 0xAC, /* write: an octet for the transmit FIFO */
    F1 = 0xB0,
    F2 = 0xB4,
    INC_F2 = 0xB8, /* read: the frame read is done */
    FIFO_R = 0xBC, /* read: the next octet of the receive FIFO */
    Z_HIGH_B = 0x1F,
    Z_HIGH_D = 0x01,
    FIFO_RESET = 0x80, /* with a FIFO_SEL value: that FIFO emptied */
};

} // namespace hfcm

/* The chip access block of family 5; its first HFCM_VALUE_BYTES are the
   registry value "Cologne". */
struct hfcm_access {
    ORVA100_Context* context;
    u32 data_port;
    u32 index_port;
    u8 shadow[hfc::REGISTERS];
};
enum : u32 { HFCM_VALUE_BYTES = 80 };
static_assert(sizeof(hfcm_access) <= HFCM_VALUE_BYTES);

inline hfcm_access* hfcm_of(ORVA100_Context* context) {
    return reinterpret_cast<hfcm_access*>(context->chip_access);
}

/* The counters of the selected FIFO. */
struct HfcmCounters {
    u16 z1;
    u16 z2;
    u8 f1;
    u8 f2;
};

void HFCM_SetPorts(ORVA100_Context* context, u32 base);
u32 HFCM_AllocMWBA(ORVA100_Context* context);
u8 HFCM_Init(ORVA100_Context* context);
void HFCM_EnablePCMMaster(ORVA100_Context* context, BOOLEAN on);
void HFCM_SelectFIFO(chan_block* chan, BOOLEAN transmit, BOOLEAN reset);
void HFCM_DiscFIFO(chan_block* chan);
void HFCM_Get_Counter(chan_block* chan, BOOLEAN transmit, HfcmCounters* out);
u8 HFCM_IncF(chan_block* chan, BOOLEAN f1);
u16 HFCM_Read(chan_block* chan, u8* to, u16 room, u8* bad);
u16 HFCM_WriteS(chan_block* chan, const u8* from, u16 count);

BOOLEAN ISR_HFCM(PKINTERRUPT interrupt, PVOID context);

} // namespace isdnorva
