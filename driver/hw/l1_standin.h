/* What the chip code and the board bring-up use of the layer-1 core,
   until the core is in place: the same names and contracts. */
#pragma once

#include "nthal.h"
#include "orva100.h"

namespace isdnorva {

// These values go into task_event. None of them is 0, because a zero event marks a receive slot as
// free.
enum L1Event : u16 {
    L1_TX_IN_RING = 0xFFF1,
    L1_RX_FRAME = 0xFFF2,
    L1_ACTIVATE_IND = 0xFFF3,
    L1_DEACTIVATE_IND = 0xFFF4,
    L1_RX_NEEDS_BUFFER = 0xFFF5,
    L1_TX_DONE = 0xFFF6,
    L1_T4_START = 0xFFF9,
    L1_T4_STOP = 0xFFFA,
};

// One bit per value, so that several can be collected in l1_events_isr by OR before the DPC looks
// at them.
enum : u32 {
    L1_BIT_NOT_SYNC = 0x001,
    L1_BIT_INFO2 = 0x002,
    L1_BIT_INFO4_P8 = 0x004,
    L1_BIT_INFO4_P10 = 0x008,
    L1_BIT_POWER_UP = 0x010,
    L1_BIT_INFO0 = 0x020,
    L1_BIT_COUNTED = 0x100,
};

// Several separate number ranges share this enum, so a value has a meaning just for its own field:
// 4 is L1_STATE_F4, D_STATE_ACTIVATE, B_MODE_TRANSPARENT and CHIP_FAMILY_HFC_PCI.
enum : u8 {
    L1_STATE_F4 = 4,
    L1_STATE_F5 = 5,
    L1_STATE_F6 = 6,
    L1_STATE_F7 = 7,
    L1_STATE_F8 = 8,
    D_STATE_ACTIVATE = 4,
    D_STATE_DEACTIVATE = 3,
    B_MODE_HDLC56 = 1,
    B_MODE_HDLC = 2,
    B_MODE_HDLC_INVERTED = 3,
    B_MODE_TRANSPARENT = 4,
    B_MODE_V110 = 5,
    CHIP_FAMILY_ISAC_HSCX = 2,
    CHIP_FAMILY_W6692 = 3,
    CHIP_FAMILY_HFC_PCI = 4,
    CHIP_FAMILY_HFC_PORT = 5,
};

// The layer-1 core tests a pointer for null before it calls through it, so a chip may leave an
// entry empty.
struct L1_chip_ops {
    void (*start_tx)(ORVA100_Context* context, chan_block* block);
    void (*change_d_state)(ORVA100_Context* context);
    void (*l1_activate)(ORVA100_Context* context);
    void (*b_setup)(ORVA100_Context* context, chan_block* block);
    void (*b_shutdown)(ORVA100_Context* context, chan_block* block);
    void (*loopback)(ORVA100_Context* context, u8 on);
};

// The flag is set to 1 when something was parked for the DPC; the caller collects it and passes it
// to Request_Dpc at the end.
void PhPrimitive(chan_block* block, u16 event, u8* flag);
void Check_Rx_Buffer(chan_block* block, u8* flag);
void Reset_Tx_Buffer(ORVA100_Context* context, u8 channel, u8* flag);
void Init_Buffer_Index(ORVA100_Context* context, u8 channel);
void Park_Handoff(ORVA100_Context* context, KS_buffer* entry, u8* flag);
u16 Rx_Room(const chan_block* block);
BOOLEAN Rx_Store(chan_block* block, const u8* bytes, u16 count);
void Rx_Discard(chan_block* block);
void Rx_Frame_End(chan_block* block, u8* flag);
KS_buffer* Tx_Frame_End(chan_block* block, u8* flag);
void Request_Dpc(ORVA100_Context* context, u8 flag);
void L1_InitDpc(ORVA100_Context* context);
void ClearAllSystemResource(ORVA100_Context* context);
BOOLEAN Sync_Run(ORVA100_Context* context, PKSYNCHRONIZE_ROUTINE routine, PVOID argument);

} // namespace isdnorva
