/* The passive USB adapter: a C541 USB controller with an ISAC-type
   layer-1 controller behind it. The driver reaches it only through four
   isochronous pipes of one interface (B in, B out, D in, D out) and a few
   vendor requests on the default pipe.

   c541_pipes.cpp holds the device configuration, the pipes with their two
   rolling transfers each, the watchdogs, the USB thread and the B-channel
   byte streams; c541_msg.cpp holds the D-channel messages carried in the
   packets of pipes 2 and 3, their segmentation and reassembly, and the
   message queues through which every stream channel passes.

   Locking: pipe_lock guards the transfer slots, the pipe states and
   counts, the stream channel states, the sync ring and the pipe handles;
   every completion routine runs its data work under it, so a channel
   switch that holds it never meets a half-done copy. queue_lock guards
   the heads, tails and counters of the message queues and is taken
   inside pipe_lock, never the other way round. C541_BuildMSG,
   C541_DequeueMSG, C541_DequeueMSG_EOL and C541_Clear_Channel take
   queue_lock themselves; C541_QueueMSG is called with it held. The pipe
   code calls C541_DecodeDINMsg, C541_DecodeDOUTMsg and
   C541_CopyMsgDataToL1 (channel 2) with pipe_lock held, at dispatch
   level, and the USB thread calls C541_CopyMsgDataToL1 (channels 0, 4)
   without it.

   Queues 0 and 4 (B in) are filled and emptied only by the USB thread,
   which also resets their HDLC receivers: the channel switches ask it to
   through b_in_requests. The five lookaside pools are created by
   C541_Init and deleted by C541_RemoveDevice.

   The context lives in the chip access block of the adapter's
   ORVA100_Context; its first word is the ORVA100_Context and its second
   the card's pending-I/O block. */
#pragma once

#include "hdlc.h"
#include "ntusb.h"
#include "orva100.h"

namespace isdnorva {

enum : u8 {
    /* Stream channels: each direction of each ISDN channel, and the raw
       B-channel input as received (B1 and B2 interleaved). */
    C541_CH_B1_IN = 0,
    C541_CH_B1_OUT = 1,
    C541_CH_D_IN = 2,
    C541_CH_D_OUT = 3,
    C541_CH_B2_IN = 4,
    C541_CH_B2_OUT = 5,
    C541_CH_RAW = 6,
    C541_STREAM_CHANNELS = 6,
    C541_QUEUES = 7,
    C541_NO_CHANNEL = 255,

    /* Pipes, in the order of the interface's pipe information. */
    C541_PIPE_B_IN = 0,
    C541_PIPE_B_OUT = 1,
    C541_PIPE_D_IN = 2,
    C541_PIPE_D_OUT = 3,
    C541_PIPES = 4,
    C541_SLOTS = 2,

    /* Pipe states. */
    C541_PIPE_STOPPED = 1,
    C541_PIPE_RUNNING = 2,
    C541_PIPE_START_PENDING = 3,
    C541_PIPE_FAILED = 4,

    /* Stream channel states. */
    C541_CHANNEL_STOPPED = 1,
    C541_CHANNEL_RUNNING = 2,

    /* Message states. */
    C541_MSG_FILLING = 1,
    C541_MSG_COMPLETE = 2,
    C541_MSG_IN_PROGRESS = 3,
    C541_MSG_SENT = 4,

    /* D-channel messages, driver to adapter. */
    C541_D_OUT_L1_START = 0x80,
    C541_D_OUT_L1_START_ALT = 0x81,
    C541_D_OUT_SEGMENT = 0x82,
    C541_D_OUT_COMMAND = 0x83,
    C541_D_OUT_IDLE = 0xDD,
    C541_ACTIVATE_PARAMETER = 0x23,

    /* D-channel messages, adapter to driver. */
    C541_D_IN_SENT = 0x82,
    C541_D_IN_SEGMENT = 0x83,
    C541_D_IN_COUNT_3 = 0x84,
    C541_D_IN_COUNT_2 = 0x85,
    C541_D_IN_COUNT_0 = 0x86,
    C541_D_IN_INDICATION = 0x89,
    C541_D_IN_STATE = 0x98,
    C541_D_LAST_PIECE = 0x80,

    /* Queue status answers. */
    C541_QUEUE_EMPTY = 8,
    C541_QUEUE_SOME = 16,
    C541_QUEUE_ROOM = 32,
    C541_QUEUE_FULL = 64,
    C541_QUEUE_REFUSED = 128,

    /* Vendor requests. */
    C541_VENDOR_LED = 0x40,
    C541_VENDOR_LOOPBACK = 0x42,
    C541_VENDOR_START = 0x44,
    C541_VENDOR_STOP = 0x45,

    /* LEDs. */
    C541_LED_D = 0,
    C541_LED_B1 = 1,
    C541_LED_B2 = 2,

    C541_PACKETS = 16,
    C541_SYNC_RING = 20,

    /* b_in_requests bits, per B-in channel (0 B1, 4 B2): empty its queue,
       reset its HDLC receiver. */
    C541_B1_IN_CLEAR = 0x01,
    C541_B1_IN_RESET = 0x02,
    C541_B2_IN_CLEAR = 0x04,
    C541_B2_IN_RESET = 0x08,
};

enum : u16 {
    C541_LED_ON = 0x000,
    C541_LED_OFF = 0x100,
    C541_LED_FLASH = 0x200,
};

enum : u32 {
    C541_WORK_BUFFER_SIZE = 2100,
    C541_B_IN_BUFFER = 288,
    C541_B_IN_PACKET = 18,
    C541_D_BUFFER = 128,
    C541_D_PACKET = 8,
    C541_MAX_TRANSFER = 4096,
    C541_B_QUEUE_LIMIT = 16384,
    C541_B_OUT_BUFFER = 288,
    /* The request block of a 16-packet isochronous transfer in the
       64-bit layout, rounded up to whole words. */
    C541_ISO_URB_SIZE = (GET_ISO_URB_SIZE(C541_PACKETS) + 7u) & ~7u,
    /* One transfer's block: the request block, then its data buffer. */
    C541_TRANSFER_BLOCK = C541_ISO_URB_SIZE + C541_B_IN_BUFFER,
    /* The longest D frame the segment-0 length byte can announce (0
       stands for 256); longer frames are refused, never cut. */
    C541_D_FRAME_MAX = 256,
    /* A received D piece: end byte, status byte, then frame bytes. */
    C541_D_PIECE_MIN = 2,
    C541_IN_QUEUE_LIMIT = 150,
    C541_B_HIGH_WATER = 4096,
    C541_B_LOW_WATER = 2048,

    /* Message buffers per kind. */
    C541_D_IN_ENTRY = 40,
    C541_D_OUT_ENTRY = 270,
    C541_B_IN_ENTRY = 2100,
    C541_RAW_ENTRY = 288,
};

/* One message of a stream channel's queue. */
struct C541_MSG {
    C541_MSG* next;
    /* The layer-1 buffer of an outgoing frame, or none. */
    KS_buffer* buffer;
    u8* data;
    u8* write;
    u8* read;
    u16 length;
    u16 count;
    u16 expected_length;
    u8 segment;
    u8 status;
    u8 state;
};

struct C541_Queue {
    C541_MSG* head;
    C541_MSG* tail;
    u32 byte_total;
    u16 count;
    u8 high_water;
};

struct C541_Context;

struct C541_Pipe {
    /* Each slot's request and its transfer block stay with the slot from
       the first submission until the pipe's resources are freed; a busy
       slot is one submitted and not yet finished. */
    PIRP slot[C541_SLOTS];
    /* The KS_buffers whose data went out in each slot's transfer. */
    LIST_ENTRY sent[C541_SLOTS];
    KSPIN_LOCK sent_lock[C541_SLOTS];
    u32 error_count;
    volatile LONG in_flight;
    KEVENT idle;
    KTIMER watchdog;
    KDPC watchdog_dpc;
    u8 reset_request;
    u8 state;
    u8 channels[2];
    C541_Context* owner;
    u8* block[C541_SLOTS];
    u8 busy[C541_SLOTS];
    u8 index;
    /* A restart waits for the transfers in flight to end. */
    u8 restart;
    /* Callers inside IoCancelIrp for a slot of this pipe: its requests are
       not freed while any is. */
    LONG cancel_holds;
};

struct C541_Stream {
    HDLC_Channel* hdlc;
    chan_block* block;
    u8 pipe;
    u8 state;
    u8 last_sent;
    u8 v110_tx[64];
};

struct C541_Context {
    ORVA100_Context* context;
    /* The card whose started flag gates every wake-up of the USB thread
       and whose pending-I/O count covers every transfer in flight. */
    Card* io_block;
    u8* work_buffer;
    HANDLE thread;
    USBD_CONFIGURATION_HANDLE configuration;
    PUSB_DEVICE_DESCRIPTOR device_descriptor;
    PUSBD_INTERFACE_INFORMATION interface_info;
    C541_Pipe pipe[C541_PIPES];
    C541_Stream stream[C541_STREAM_CHANNELS];
    C541_Queue queue[C541_QUEUES];
    /* Lookaside pools: messages, D in, D out, B in, raw. */
    NPAGED_LOOKASIDE_LIST msg_pool;
    NPAGED_LOOKASIDE_LIST d_in_pool;
    NPAGED_LOOKASIDE_LIST d_out_pool;
    NPAGED_LOOKASIDE_LIST b_in_pool;
    NPAGED_LOOKASIDE_LIST raw_pool;
    /* Every queue's head, tail and counters change under this lock. */
    KSPIN_LOCK queue_lock;
    KSEMAPHORE data_semaphore;
    KEVENT reset_event;
    KSEMAPHORE start_semaphore;
    KEVENT thread_event;
    u32 sync_ring[C541_SYNC_RING];
    u8 sync_count;
    u8 sync_read;
    u8 sync_write;
    u8 d_frame_in_flight;
    u8 thread_run;
    KSPIN_LOCK pipe_lock;
    /* The pipe handles by pipe number, none while unconfigured. */
    USBD_PIPE_HANDLE pipe_handle[C541_PIPES];
    /* C541_B1_IN_CLEAR and the others, under pipe_lock. */
    LONG b_in_requests;
    /* What the USB thread reported when it started. */
    NTSTATUS thread_status;
    /* Sends refilled requests down again: bit 2 * pipe + slot, under
       pipe_lock. */
    KDPC resubmit_dpc;
    u8 resubmit_pending;
    /* The USB adapter has no interrupt object: this lock stands in for the
       interrupt lock of the layer-1 core (receive slots, hand-off ring,
       transmit ring, event bits), taken by Sync_Run and by the D-in and
       USB-thread paths that hand data to layer 1. Taken before queue_lock,
       never while holding it. */
    KSPIN_LOCK l1_lock;
    /* A received D frame grew beyond the receive buffer: its remaining
       pieces are dropped up to its last one. */
    u8 d_in_dropping;
    /* Out of D0: the USB thread starts no pipe until power is back. */
    u8 powered_down;
    /* Back in D0: the USB thread sets the D-channel LED flashing. */
    u8 power_led;
};

static_assert(sizeof(C541_Context) <= CHIP_ACCESS_BYTES);

/* The USB adapter context of an adapter of type 64. */
inline C541_Context* C541_Ctx(ORVA100_Context* context) {
    return reinterpret_cast<C541_Context*>(context->chip_access);
}

/* ---- pipes, streams, thread and device (c541_pipes.cpp) */
NTSTATUS C541_Init(C541_Context* pstC541);
NTSTATUS C541_StartDevice(C541_Context* pstC541);
NTSTATUS C541_StopDevice(C541_Context* pstC541);
NTSTATUS C541_RemoveDevice(C541_Context* pstC541);
void C541_Cleanup(C541_Context* pstC541);
NTSTATUS C541_Start_Channel(C541_Context* pstC541, u8 channel);
NTSTATUS C541_Stop_Channel(C541_Context* pstC541, u8 channel, u8 reset_pipe);
NTSTATUS C541_ResetPipe(C541_Context* pstC541, u8 pipe);
NTSTATUS C541_LedControl(C541_Context* pstC541, u8 led, u16 code);
NTSTATUS C541_Loopback(C541_Context* pstC541, u8 on);
NTSTATUS C541_DoVendorOut(C541_Context* pstC541, u8 request, u16 value, u16 index);
NTSTATUS C541_CallUSBD(C541_Context* pstC541, PURB urb, u8 wait);
NTSTATUS C541_ConfigureDevice(C541_Context* pstC541);
NTSTATUS C541_SelectInterfaces(C541_Context* pstC541, PUSB_CONFIGURATION_DESCRIPTOR configuration,
                               u32 length);
void C541_RestartPipe(C541_Context* pstC541, u8 pipe);
NTSTATUS C541_CallResetPipe(C541_Context* pstC541, u8 pipe);
NTSTATUS C541_AllocateDriverIsoIrpBin(C541_Context* pstC541, u8 pipe);
NTSTATUS C541_AllocateDriverIsoIrpBout(C541_Context* pstC541, u8 pipe);
NTSTATUS C541_AllocateDriverIsoIrpDin(C541_Context* pstC541, u8 pipe);
NTSTATUS C541_AllocateDriverIsoIrpDout(C541_Context* pstC541, u8 pipe);
NTSTATUS C541_ISO_complete_Bin(PDEVICE_OBJECT device, PIRP irp, PVOID pipe);
NTSTATUS C541_ISO_complete_Bout(PDEVICE_OBJECT device, PIRP irp, PVOID pipe);
NTSTATUS C541_ISO_complete_Din(PDEVICE_OBJECT device, PIRP irp, PVOID pipe);
NTSTATUS C541_ISO_complete_Dout(PDEVICE_OBJECT device, PIRP irp, PVOID pipe);
void C541_StartIsoBinDpc(PKDPC dpc, PVOID pipe, PVOID unused1, PVOID unused2);
void C541_StartIsoBoutDpc(PKDPC dpc, PVOID pipe, PVOID unused1, PVOID unused2);
void C541_StartIsoDinDpc(PKDPC dpc, PVOID pipe, PVOID unused1, PVOID unused2);
void C541_StartIsoDoutDpc(PKDPC dpc, PVOID pipe, PVOID unused1, PVOID unused2);
void C541_Thread_Main(PVOID pstC541);
/* Leaving D0: every pipe not stopped ends its transfers and waits, start
   pending, for the power to come back; below dispatch level. Back in D0
   (at any level up to dispatch): those pipes are reset and started again
   by the USB thread, which also sets the D-channel LED flashing. */
void C541_PowerStop(C541_Context* pstC541);
void C541_PowerUp(C541_Context* pstC541);
/* B in: the packets of a transfer into a raw message; one raw message
   into a B channel; B out: count bytes of channel 1 or 5 at every other
   offset from position 0 (B1) or 1 (B2). */
void C541_CopyUsbDataToQueue(C541_Context* pstC541, const u8* buffer, u32 packets,
                             const USBD_ISO_PACKET_DESCRIPTOR* descriptors);
void C541_CopyQueueDataToMsg(C541_Context* pstC541, u8 channel, const C541_MSG* raw);
void C541_CopyMsgDataToUsb(C541_Context* pstC541, u8 channel, u32 count, u8 position, u8* buffer,
                           PLIST_ENTRY sent, PKSPIN_LOCK sent_lock);
NTSTATUS C541_Thread_Start(C541_Context* pstC541);
void C541_Thread_Stop(C541_Context* pstC541);
void C541_FeedbackSyncInfo(C541_Context* pstC541, const u8* buffer, u32 packets,
                           const USBD_ISO_PACKET_DESCRIPTOR* descriptors);
u32 C541_GetIsoFrameSize(C541_Context* pstC541);
void C541_ReleaseSemaphore(C541_Context* pstC541, PKSEMAPHORE semaphore, LONG adjustment);
void C541_SetEvent(C541_Context* pstC541, PKEVENT event);
void C541_ClearEvent(C541_Context* pstC541, PKEVENT event);
/* The 256-byte table that reverses the bit order of a B-channel byte. */
extern const u8 B_Data_Map[256];

/* ---- D-channel messages and queues (c541_msg.cpp) */
/* Create and delete the five lookaside pools, the queue lock and the
   layer-1 lock; the queues start empty. C541_FreeQueues empties every
   queue first. */
NTSTATUS C541_InitQueues(C541_Context* pstC541);
void C541_FreeQueues(C541_Context* pstC541);
void C541_PhysInit(C541_Context* pstC541);
u8 C541_D_Command(C541_Context* pstC541, u8 code, uintptr_t argument);
u8 C541_B_Command(C541_Context* pstC541, u8 channel, KS_buffer* buffer);
u8 C541_CheckQueueStatus(C541_Context* pstC541, u8 channel);
u8 C541_BuildMSG(C541_Context* pstC541, u8 channel, u32 length);
void C541_QueueMSG(C541_Queue* queue, C541_MSG* message);
C541_MSG* C541_DequeueMSG(C541_Context* pstC541, u8 channel);
u8 C541_DequeueMSG_EOL(C541_Context* pstC541, u8 channel);
NTSTATUS C541_Clear_Channel(C541_Context* pstC541, u8 channel);
u8 C541_CopyL1DataToMsg(C541_Context* pstC541, u8 channel, const u8* code, const u8* data,
                        u32 length, KS_buffer* buffer);
void C541_CopyMsgDataToL1(C541_Context* pstC541, u8 channel);
void C541_DecodeDOUTMsg(C541_Context* pstC541, u8 channel, u8* packet, u32* length,
                        KS_buffer** buffer);
u8 C541_DecodeDINMsg(C541_Context* pstC541, u8 channel, const u8* packet, u32 length,
                     USBD_STATUS status);

} // namespace isdnorva
