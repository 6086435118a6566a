/* The chip-independent middle of layer 1 of a passive adapter.

   Three chan_blocks per adapter (D, B1, B2) carry the transmit and receive
   rings. The chip interrupt routines never post a task: they park receive
   slots (received frames and primitives) and finished frames in the
   adapter's 50-entry hand-off ring and ask for the adapter's deferred
   procedure call once; DpcForISR empties the ring into the worker thread's
   task list, and DispatchInData hands received frames to LAPD or the NCCI
   layer. The layer-1 task calls the Phys_ operations here; every chip
   register access from thread context runs under the interrupt lock
   through the Sync_ routines, which call the chip family's operations.

   Chip families fill an L1_chip_ops table and put it into the context's
   l1_ops at device creation; a family leaves an entry null when it has
   nothing to do there. */
#pragma once

#include "nthal.h"
#include "orva100.h"

namespace isdnorva {

/* Layer-1 event codes carried in task_event. */
enum L1Event : u16 {
    L1_POTS_EVENT_FIRST = 0xFF00,
    L1_POTS_EVENT_LAST = 0xFF0F,
    L1_POTS_OFF_HOOK = 0xFF80,
    L1_POTS_ON_HOOK = 0xFF81,
    L1_TX_IN_RING = 0xFFF1,
    L1_RX_FRAME = 0xFFF2,
    L1_ACTIVATE_IND = 0xFFF3,
    L1_DEACTIVATE_IND = 0xFFF4,
    L1_RX_NEEDS_BUFFER = 0xFFF5,
    L1_TX_DONE = 0xFFF6,
    L1_SEND_NEXT = 0xFFF7,
    L1_T3_EXPIRED = 0xFFF8,
    L1_T4_START = 0xFFF9,
    L1_T4_STOP = 0xFFFA,
    L1_T4_EXPIRED = 0xFFFB,
    L1_V110_SYNC = 0xFFFC,
    L1_V110_NO_SYNC = 0xFFFD,
    L1_DETECT_EXPIRED = 0xFFFE,
};

/* Layer-1 event bits, set by interrupt code; the worker logs those with a
   text (ks_buffer.cpp). */
enum : u32 {
    L1_BIT_NOT_SYNC = 0x001,
    L1_BIT_INFO2 = 0x002,
    L1_BIT_INFO4_P8 = 0x004,
    L1_BIT_INFO4_P10 = 0x008,
    L1_BIT_POWER_UP = 0x010,
    L1_BIT_INFO0 = 0x020,
    L1_BIT_HFC_F3 = 0x040,
    L1_BIT_HFC_F5 = 0x080,
    L1_BIT_COUNTED = 0x100,
    L1_BIT_COLLISION = 0x200,
    L1_BIT_NOTED = 0x400, /* (not logged) a layer-1 note waits for the worker */
};

enum : u8 {
    D_STATE_ACTIVATE = 4,
    D_STATE_DEACTIVATE = 3,
    /* B modes */
    B_MODE_HDLC56 = 1,
    B_MODE_HDLC = 2,
    B_MODE_HDLC_INVERTED = 3,
    B_MODE_TRANSPARENT = 4,
    B_MODE_V110 = 5,
    /* chip families */
    CHIP_FAMILY_ISAC_HSCX = 2,
    CHIP_FAMILY_W6692 = 3,
    CHIP_FAMILY_HFC_PCI = 4,
    CHIP_FAMILY_HFC_PORT = 5,
};

enum : u32 {
    D_FRAME_MAX_OCTETS = 264,
    TRANSPARENT_BLOCK = 128, /* the FIFO block of V.110 and of transparent data */
    T3_MS = 15000,
    T4_MS = 550,
    DETECT_MS = 5000,
    L1_TASK_BOOST = 31,
    DPC_WAKE_BOOST = 16,
    DPC_WAKE_COUNT = 2,
};

/* What a chip family does for the core. Every entry but phys_init runs
   with the interrupt lock held. */
struct L1_chip_ops {
    /* Starts writing the frame at the transmit read index to the chip;
       transmit busy is set. */
    void (*start_tx)(ORVA100_Context* context, chan_block* block);
    /* Moves the D channel towards requested_d_state (4 activate, 3
       deactivate), setting l1_state where the family does. */
    void (*change_d_state)(ORVA100_Context* context);
    /* The activation request of Sync_L1_Activate. */
    void (*l1_activate)(ORVA100_Context* context);
    /* B-channel set-up and shut-down in the block's mode. */
    void (*b_setup)(ORVA100_Context* context, chan_block* block);
    void (*b_shutdown)(ORVA100_Context* context, chan_block* block);
    void (*loopback)(ORVA100_Context* context, u8 on);
};

/* ---- interrupt side (interrupt lock held; `flag` is the interrupt
   routine's byte asking for the deferred procedure call, or null from task
   or deferred code outside the lock, which posts at once) */
void PhPrimitive(chan_block* block, u16 event, u8* flag);
void Check_Rx_Buffer(chan_block* block, u8* flag);
/* The next free receive slot with a data buffer becomes the current one
   (receive pointer set); slots without a buffer ask for one on the way. */
void Rx_Take_Slot(chan_block* block, u8* flag);
void Reset_Tx_Buffer(ORVA100_Context* context, u8 channel, u8* flag);
void Init_Buffer_Index(ORVA100_Context* context, u8 channel);
/* Parks a slot or buffer in the hand-off ring for L1_routine (its event is
   set by the caller); when the ring is full it waits on the overflow list,
   so nothing handed over is lost. Sets *flag. */
void Park_Handoff(ORVA100_Context* context, KS_buffer* entry, u8* flag);
/* Receiving: the bytes a receive buffer of the channel holds; stores
   FIFO bytes at the receive pointer (FALSE, nothing stored, when no buffer
   is ready or the frame would not fit: the chip code then discards the
   frame); forgets the frame being received. */
u16 Rx_Room(const chan_block* block);
BOOLEAN Rx_Store(chan_block* block, const u8* bytes, u16 count);
void Rx_Discard(chan_block* block);
/* Frame end on receive: parks the current slot with the receive count as
   length, counts the frame and clears the receive pointer. */
void Rx_Frame_End(chan_block* block, u8* flag);
/* The largest frame the channel accepts, within a receive buffer's room:
   264 octets on D; on B the block size, or the room when there is none;
   a FIFO block of 128 for V.110, and for transparent data without a block
   size. */
u16 Rx_Limit(const chan_block* block);

/* Receiving through a chip FIFO (the Siemens families and the W6692), a
   block at a time, the chip code reading the octets. A block goes into
   the frame being received, or the frame is dropped up to its end: when
   it would pass Rx_Limit, or when the block found no receive slot (all
   ten taken), so that no tail of a frame ever reaches the stack as a
   frame of its own. `dropping` is the channel's flag for it, kept in the
   family's chip access block. The end of a frame the chip marks good is
   delivered, or, when the frame was dropped, counted as a bad frame; the
   end of one it marks bad only forgets it (the chip code counts why). */
void Rx_Fifo_Block(chan_block* block, const u8* octets, u16 count, u8* dropping);
void Rx_Good_End(chan_block* block, u8* dropping, u8* flag);
void Rx_Bad_End(chan_block* block, u8* dropping);
/* Transparent data read from the FIFO: delivered in blocks of the block
   size, or of the FIFO block when the block size is smaller (or none),
   never more than a receive buffer holds; dropped while no receive slot
   is ready. */
void Rx_Transparent(chan_block* block, const u8* octets, u16 count, u8* flag);

/* Counts an error of a channel in the card's statistics (kinds below);
   the worker wakes for it. */
enum : u8 { L1_ERR_UNDERRUN = 0, L1_ERR_OVERFLOW = 2, L1_ERR_BAD_FRAME = 3 };
void L1_Count_Error(ORVA100_Context* context, u8 kind, u8 channel);
/* Layer-1 event bits for the worker to log; asks for the DPC. */
void L1_Set_Event(ORVA100_Context* context, u32 bits, u8* flag);
/* Frame end on transmit: the frame at the read index leaves the ring, is
   counted and handed back with event 0xFFF6; the next frame of the ring,
   or null when none (transmit busy is then cleared). */
KS_buffer* Tx_Frame_End(chan_block* block, u8* flag);
/* Transmit helpers the chip routines share: the frame at the read index,
   started (pointer and count set) when it is new; the same frame from its
   first octet again; `size` octets for a transparent block, taken from the
   ring in order and the idle fill behind the last frame. */
KS_buffer* Tx_Current(chan_block* block);
void Tx_Rewind(chan_block* block);
void Tx_Fill_Transparent(chan_block* block, u8* out, u32 size, u8* flag);
/* An HDLC channel's transmit-ready interrupt: the current frame's next
   part goes to the chip (`write`, with the family's `chip` argument);
   once all of it went and the chip asks again, the frame is done and the
   next one of the ring starts; an empty ring ends transmit busy. */
typedef void (*Tx_Write_Routine)(chan_block* block, const void* chip);
void Tx_Hdlc(chan_block* block, Tx_Write_Routine write, const void* chip, u8* flag);
/* T4 started when the line is lost from the activated state, and stopped
   when it comes back, each only once. */
void Start_T4(chan_block* d, u8* flag);
void Stop_T4(chan_block* d, u8* flag);
/* The S/T terminal's transitions on INFO 2 and INFO 4, which the chips
   whose C/I codes the driver reads itself (the Siemens S/T families, the
   W6692) make alike. INFO 2: F8 stops T4 (I.430 F8 to F6), the state
   becomes F6. INFO 4 (P8, or P10 with `p10` set): in F7 a C/I indication
   the state leaves alone (FALSE); otherwise its event is noted (TRUE), the
   chip code answers the chip and completes with L1_Activated: the
   transmit ring starts afresh, the state becomes F7, the D channel is
   active, PH-ACTIVATE indication, and T4 stops. */
void L1_Info2_Received(chan_block* d, u8* flag);
BOOLEAN L1_Info4_Received(chan_block* d, u8 code, u8 p10, u8* flag);
void L1_Activated(chan_block* d, u8* flag);
/* At the end of an interrupt routine: queues the deferred procedure call
   when the routine asked for it and none is queued. */
void Request_Dpc(ORVA100_Context* context, u8 flag);

/* Layer 1's state changes only here: L1_New_State with the interrupt
   lock held (the interrupt side, the Sync_ routines; the USB adapter's
   layer-1 lock), L1_Set_State from thread code. The driver log cannot be
   written at interrupt level, so a change is noted in the context (as is
   a C/I indication that the state leaves alone) and `flag` asks for the
   deferred call, which wakes the worker; the worker writes the notes as
   "L1: <old> -> <new>" and "L1: C/I 0x.. not handled in <state>"
   (L1_Log_Notes). A full note ring drops the note: the trace is a trace. */
void L1_New_State(ORVA100_Context* context, u8 state, u8* flag);
void L1_Unhandled_Indication(ORVA100_Context* context, u8 code, u8* flag);
void L1_Set_State(ORVA100_Context* context, u8 state);
void L1_Log_Notes(ORVA100_Context* context);
/* The printable name of a layer-1 state, "unknown" for a value without
   one. */
const char* L1_State_Name(u8 state);

/* ---- deferred procedure call */
/* Binds the adapter's DPC object to DpcForISR; once, at device creation. */
void L1_InitDpc(ORVA100_Context* context);
/* Binds it to DpcForISR again after the self test had it for its own. */
void L1_BindDpc(ORVA100_Context* context);
void DpcForISR(PKDPC dpc, PVOID device_object, PVOID unused, PVOID context);
void DispatchInData(ORVA100_Context* context, KS_buffer* slot);

/* ---- the layer-1 task's operations (worker thread) */
BOOLEAN Phys_Activate(ORVA100_Context* context);
void Phys_Activate_Bchannel(ORVA100_Context* context, u8 channel);
void Phys_Deactivate_Bchannel(ORVA100_Context* context, u8 channel);
void Phys_Speech(ORVA100_Context* context, u8 channel, u8 on, u8 codec);
void Phys_Loopback(ORVA100_Context* context, u8 on);
void ClearAllSystemResource(ORVA100_Context* context);
/* After the chip was set up afresh at a power-up: a B channel that a call
   kept switched on gets its mode, capacity and interrupts back; a frame it
   was sending when the chip went down goes back as transmitted. */
void L1_Restore_Bchannels(ORVA100_Context* context);
/* Stop and removal: every frame of the transmit queues and rings, every
   entry of the hand-off ring and every layer-1 timer goes back to its
   pool. The worker thread and the DPC must have stopped. */
void L1_Release(ORVA100_Context* context);
/* Gives a slot that carried a primitive back to its channel (event 0) and
   posts primitives that waited for a free slot. */
void L1_release_slot(ORVA100_Context* context, KS_buffer* slot);

/* ---- under the interrupt lock (KeSynchronizeExecution; directly while no
   interrupt is connected) */
BOOLEAN Sync_Run(ORVA100_Context* context, PKSYNCHRONIZE_ROUTINE routine, PVOID argument);
BOOLEAN Sync_Get_Flag(PVOID context);
BOOLEAN Sync_Get_Buf(PVOID context);
BOOLEAN Sync_Clear_Char(PVOID byte);
BOOLEAN Sync_ChangeDChanState(PVOID context);
BOOLEAN Sync_L1_Activate(PVOID context);
BOOLEAN Sync_Write_D(PVOID block);
BOOLEAN Sync_Write_B(PVOID block);

/* ---- neighbours the core calls */
void NCCI_routine(ORVA100_Context* context, KS_buffer* buffer);
void POTS_Phys_Connect(ORVA100_Context* context, u8 channel, u8 codec);
void POTS_Phys_Disconnect(ORVA100_Context* context, u8 channel);
void POTS_Phys_Client_Exit(ORVA100_Context* context);

} // namespace isdnorva
