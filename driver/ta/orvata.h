/* The terminal adapter family: one ORVATA_Context per external terminal
   adapter (serial or USB), behind the Card's family pointer.

   The adapter runs its own ISDN stack; the host speaks to it over one byte
   stream in two modes: AT text in command mode, CAPI messages framed
   between 0x7E flags in CAPI mode. The context owns
   - two fixed pools carved out of itself (64 small buffers of 512 bytes,
     28 large of 2560), the only buffers of the adapter's traffic; a buffer
     is a TA_Buffer header and its data, handed around by the data address,
     and is always on exactly one list or held by exactly one owner;
   - the held queue (CAPI messages waiting for an online state), the
     transmit queue and the receive queue, locked lists on those buffers;
   - the receive record: the frame receiver in the framed states and the
     response matcher in the text states share its 2563-byte buffer;
   - the staging area into which the current transmit buffer is framed
     (room for a 2070-byte message that needs an escape for every byte);
   - the state byte of the AT dialogue and its one-shot state timer;
   - the transport's twelve operations and its fields (USB: ta_usb.cpp). */
#pragma once

#include "isdnorva.h"
#include "regutil.h"
#include "util.h"

#include "vcomm.h"

namespace isdnorva {

enum : u32 {
    TA_SMALL_BUFFERS = 64,
    TA_LARGE_BUFFERS = 28,
    TA_SMALL_SIZE = 512,
    TA_LARGE_SIZE = 2560,
    TA_RX_BUFFER = 2563,
    TA_MSG_MIN = 12,
    TA_MSG_MAX = 2070,
    TA_HUNT_KEEP = 100,
    TA_WANTED_DEFAULT = 13,
    TA_STAGE_SIZE = 2 + 2 * TA_MSG_MAX, /* 4142: every byte escaped */
    TA_EXTRA_CMD = 128,
    TA_LINE_CONFIG = 260, /* the LineConfigBlock image and one zero byte */
    TA_RESPONSES = 35,
    TA_NO_MATCH = 35,
    TA_HELD_MAX = 32,
    TA_EVENT_KINDS = 13,         /* the TA_EV_ bits */
    TA_CONTEXT_TAG = 0x206D6457, /* 'Wdm ' */
    SERIAL_FIRST_BAUD = 230400,
    SERIAL_FALLBACK_BAUD = 115200,
};

/* The response table's indexes. */
#define TA_RESPONSE_LIST(X)                                                                        \
    X(IDX_LDR_ERR)                                                                                 \
    X(IDX_ASK_ERASE)                                                                               \
    X(IDX_ASK_FILE)                                                                                \
    X(IDX_LDR_FIRST)                                                                               \
    X(IDX_LDR_MIDDLE)                                                                              \
    X(IDX_LDR_LAST)                                                                                \
    X(IDX_LDR_SUCCES)                                                                              \
    X(IDX_INFO1)                                                                                   \
    X(IDX_INFO2)                                                                                   \
    X(IDX_INFO3)                                                                                   \
    X(IDX_INFO4)                                                                                   \
    X(IDX_INFO5)                                                                                   \
    X(IDX_OK)                                                                                      \
    X(IDX_ERROR)                                                                                   \
    X(IDX_LDR_AGAIN)                                                                               \
    X(IDX_LDR_ERR2)                                                                                \
    X(IDX_SKIP1)                                                                                   \
    X(IDX_SKIP2)                                                                                   \
    X(IDX_SKIP3)                                                                                   \
    X(IDX_SKIP4)                                                                                   \
    X(IDX_SKIP5)                                                                                   \
    X(IDX_SKIP6)                                                                                   \
    X(IDX_SKIP7)                                                                                   \
    X(IDX_ERASING)                                                                                 \
    X(IDX_SKIP9)                                                                                   \
    X(IDX_SKIP10)                                                                                  \
    X(IDX_SKIP11)                                                                                  \
    X(IDX_ERASE_ERR)                                                                               \
    X(IDX_SKIP12)                                                                                  \
    X(IDX_SKIP13)                                                                                  \
    X(IDX_SKIP14)                                                                                  \
    X(IDX_LDR_FINISH)                                                                              \
    X(IDX_LDR_ERR3)                                                                                \
    X(IDX_LDR_AGAIN2)                                                                              \
    X(IDX_USERDATA)

enum TA_Response : u8 {
#define TA_RESPONSE_ENUM(name) name,
    TA_RESPONSE_LIST(TA_RESPONSE_ENUM)
#undef TA_RESPONSE_ENUM
};

/* The states of the AT dialogue. */
#define TA_STATE_LIST(X)                                                                           \
    X(PC_INIT1)                                                                                    \
    X(PC_INIT2)                                                                                    \
    X(PC_STANDBY)                                                                                  \
    X(PC_DOWNLOAD)                                                                                 \
    X(PC_ABORT)                                                                                    \
    X(PC_ABORT2)                                                                                   \
    X(PC_ONLINE1)                                                                                  \
    X(PC_ONLINE2)                                                                                  \
    X(PC_ONLINE0)                                                                                  \
    X(PC_ONLINE)                                                                                   \
    X(PC1)                                                                                         \
    X(PC2)                                                                                         \
    X(PC3)                                                                                         \
    X(PC4)                                                                                         \
    X(PC5)                                                                                         \
    X(PC6)                                                                                         \
    X(PC7)                                                                                         \
    X(PC8)                                                                                         \
    X(PC_SHUTDOWN)                                                                                 \
    X(PC_USERDATA)                                                                                 \
    X(PC_AP)                                                                                       \
    X(PC_SUSPEND)                                                                                  \
    X(PC_RESUME)

enum TA_State : u8 {
#define TA_STATE_ENUM(name) name,
    TA_STATE_LIST(TA_STATE_ENUM)
#undef TA_STATE_ENUM
        TA_STATES
};

/* What a queued buffer holds: the transmitter frames and converts a CAPI
   message and sends text as it is, whatever the state at send time. */
enum TA_Kind : u8 {
    TA_TEXT = 0,
    TA_CAPI = 1,
    TA_FIRMWARE = 2, /* text of a firmware update: its writing gives a credit back */
};

struct TA_Pool {
    LIST_ENTRY head;
    KSPIN_LOCK lock;
};

/* The header in front of every pool buffer's data. */
struct TA_Buffer {
    LIST_ENTRY link;
    TA_Pool* pool; /* the free list it returns to */
    u16 size;      /* 512 or 2560 */
    u16 length;    /* bytes in use */
    u8 kind;       /* TA_TEXT or TA_CAPI, set when it is queued */
    u8 reserved[7];
};

struct TA_SmallBuffer {
    TA_Buffer header;
    u8 data[TA_SMALL_SIZE];
};
struct TA_LargeBuffer {
    TA_Buffer header;
    u8 data[TA_LARGE_SIZE];
};

struct ORVATA_Context;

/* The transport's operations, in their fixed order. */
struct TA_Operations {
    void (*ChangeDevState)(ORVATA_Context* context, u8 state);
    PKDEFERRED_ROUTINE DevState_Timeout;
    PKDEFERRED_ROUTINE Rx_Timeout;
    PKDEFERRED_ROUTINE Tx_Timeout;
    void (*ParseRoutine)(PVOID context);
    void (*Cleanup)(ORVATA_Context* context);
    NTSTATUS(*StartDevice)
    (ORVATA_Context* context, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST raw);
    NTSTATUS (*RemoveDevice)(ORVATA_Context* context);
    NTSTATUS (*ShutDown)(ORVATA_Context* context);
    void (*TriggerEvent)(ORVATA_Context* context);
    void (*Suspend)(ORVATA_Context* context);
    void (*Resume)(ORVATA_Context* context);
};

/* The receive record. */
struct TA_Receive {
    TA_Pool queue;       /* received pool buffers, for the worker */
    u16 count;           /* bytes in buffer */
    u16 expected;        /* the message length read from the length word, 0 unknown */
    std::int16_t wanted; /* bytes the receiver needs before it can make progress */
    u16 position;        /* the matcher's parse position */
    u8 hunt;
    u8 in_frame;
    u8 matched; /* the partial match, TA_NO_MATCH for none */
    u8 escape;  /* 0 or 0x20 */
    u8 previous;
    u8 buffer[TA_RX_BUFFER];
};

/* The transport area of a USB adapter. */
struct TA_Usb {
    PIRP read_irp[2];
    PIRP write_irp;
    PVOID configuration;
    u8 device_descriptor[18];
    PVOID interface; /* the USBD_INTERFACE_INFORMATION copy */
    PVOID read_urb[2];
    PVOID write_urb;
    u8* read_buffer[2];
    volatile u8 read_busy[2];
    volatile u8 write_busy;
    u8 write_busy_flag;
    u8 running;
    u8 write_errors;
    u8 read_errors;
    u8 read_hold;   /* after a reset of pipe 3: no reads until a quiet wait */
    u16 write_done; /* bytes of the staged area already written */
    u16 write_piece;
};

/* The transport area of a serial adapter. The flags set by the port's
   callbacks are plain bytes that the worker clears before it acts on
   them, so that a callback during the handling is not lost. */
struct TA_Serial {
    HPORT port;       /* 0 while the port is closed */
    APPY_HANDLE appy; /* nonzero while an open is scheduled */
    u32 watched;      /* every event but the received-flag-character event */
    u32 events;
    u32 unused;
    SerenumPort* record; /* the enumerated port taken for this adapter */
    _DCB dcb;
    _COMMPROP properties;
    WCHAR name[16];
    u8 signal_lost;
    volatile u8 modem_pending;
    volatile u8 read_pending;
    volatile u8 write_pending;
    u8 established; /* a response was understood: the rate stays */
    u8 read_busy;
    u8 requested; /* the port is to be open */
    u8 restart;   /* the signals' return restarts the dialogue */
    u8 opened;    /* the port was opened before: before communication a new open falls back */
    /* PC_SHUTDOWN's close waits for what is queued for the adapter */
    u8 close_pending;
    LONGLONG close_deadline;
    KSPIN_LOCK read_lock; /* one ReadPort at a time, so that blocks stay in order */
};

struct ORVATA_Context {
    Card* card;
    i32 timer_period_ms;
    TA_Operations ops;
    const char* responses[TA_RESPONSES];
    u8* tx_current;
    KEVENT event[3];
    KTIMER state_timer;
    KDPC state_dpc;
    KTIMER tx_timer;
    KDPC tx_dpc;
    KTIMER rx_timer;
    KDPC rx_dpc;
    TA_Receive rx;
    TA_Pool small_pool;
    TA_Pool large_pool;
    TA_Pool held;
    TA_Pool transmit;
    u8 line_config[TA_LINE_CONFIG];
    u16 staged;
    u16 srec_outstanding;
    u16 srec_processed;
    u16 download_owner;
    u16 next_pseudo_id;
    u8 big_endian;
    TA_SmallBuffer small[TA_SMALL_BUFFERS];
    TA_LargeBuffer large[TA_LARGE_BUFFERS];
    u8 stage[TA_STAGE_SIZE];
    char extra_cmd[TA_EXTRA_CMD];
    u8 channel_map[7];
    u8 open;
    u8 config_sent;
    u8 data_conf_pending;
    u16 firmware_version;
    u8 firmware_revision;
    u8 state;
    u8 previous_state;
    u8 credits;
    u16 pots_count;
    u16 held_count;
    /* WriteDevice's choice of queue and the online entry's queue moves */
    KSPIN_LOCK queue_lock;
    /* The worker alone changes the state: the timer's deferred call, the
       put-message path and the plug-and-play paths post events to it, and
       it takes them in the order they were posted (an event posted again
       while pending moves to the end). */
    volatile LONG events;
    KSPIN_LOCK event_lock;
    u8 event_order[TA_EVENT_KINDS]; /* bit numbers of the pending events, oldest first */
    u8 event_count;
    u32 timer_armed; /* the generation of the timer's last start */
    u32 timer_fired; /* the generation the timer's deferred call saw */
    volatile u32* run_flag;
    u8 cleaned; /* the transport has been stopped */
    u8 alive;   /* the adapter answers (the last dialogue reached standby) */
    /* The firmware update: the state PC_ABORT came from, the data
       confirmations owed to the owner (waiting for a credit), the firmware
       text buffers written since the worker last looked. */
    u8 abort_from;
    volatile LONG fw_acks;
    volatile LONG fw_written;
    u8 suspended_from; /* the state a power suspension left */
    u8 serial;         /* the serial transport is installed */
    volatile u8 trigger; /* TriggerEvent_98: the worker does not sleep */
    TA_Usb usb;
    TA_Serial ser;
};

/* Events for the worker (bits of `events`). */
enum : LONG {
    TA_EV_TIMER = 0x01,     /* the state timer ran out */
    TA_EV_START = 0x02,     /* the transport is up: begin the dialogue */
    TA_EV_OPEN = 0x04,      /* an application opened the adapter */
    TA_EV_CLOSE = 0x08,     /* the last application closed it */
    TA_EV_PROFILE = 0x10,   /* new line settings: run the dialogue again */
    TA_EV_SHUTDOWN = 0x20,  /* the transport stops */
    TA_EV_DOWNLOAD = 0x40,  /* an update was asked for */
    TA_EV_FINISH = 0x80,    /* the updater sent all its data */
    TA_EV_ABORT = 0x100,    /* the updater gives up */
    TA_EV_FIRMWARE = 0x200, /* firmware text queued or written: confirmations and credits */
    TA_EV_SUSPEND = 0x400,  /* power leaves the working state */
    TA_EV_RESUME = 0x800,   /* power returns */
    TA_EV_PORT = 0x1000,    /* the serial port's open is due (application time came) */
};
/* Posts events and wakes the worker. */
void TA_Post(ORVATA_Context* context, LONG events);
/* The worker takes the posted events and acts on them in the state it is
   in (ta_state.cpp). */
void TA_HandleEvents(ORVATA_Context* context);

/* ---- the USB transport (ta_usb.cpp) and its state changes (ta_state.cpp) */
void InitFunc_USB(ORVATA_Context* context);
void ChangeDevState_USB(ORVATA_Context* context, u8 state);
/* The state timer's deferred call of both transports: a time-out for the
   worker. */
void TA_StateTimeout(PKDPC dpc, PVOID context, PVOID, PVOID);
/* Waits, bounded, until the worker has taken the posted events. */
void TA_WaitWorker(ORVATA_Context* context, LONG events);
/* The worker thread's start: its run flag published, no partial match,
   priority 27, the Card's start event set; and its end: the start event
   again, and the thread ends. */
void TA_WorkerStart(ORVATA_Context* context, volatile u32* run);
void TA_WorkerEnd(ORVATA_Context* context);
/* Ends the worker thread and waits for it; the state timer stops. */
void TA_StopWorker(ORVATA_Context* context);
/* The current transmit buffer has reached the port or pipe: its text is
   logged, it goes back to its pool, a firmware text gives its credit. */
void TA_TransmitDone(ORVATA_Context* context);

/* ---- the serial transport (ta_98.cpp) and its state changes (ta_state.cpp) */
void InitFunc_98(ORVATA_Context* context);
void ChangeDevState_98(ORVATA_Context* context, u8 state);
/* The port operations of the state entries. */
void OpenComm(ORVATA_Context* context);
void CloseComm(ORVATA_Context* context, u8 close_port);
/* Success, or the port is closed (CommError) and the caller leaves the
   online state. */
u8 CommOnline(ORVATA_Context* context);
void CommOffline(ORVATA_Context* context);
/* PC_SHUTDOWN: the worker closes the port once what is queued for the
   adapter has left it, at most 500 ms later. */
void TA_CloseWhenSent(ORVATA_Context* context);
/* A serial model takes the next free enumerated port ("RES", "Attached")
   and gets the serial operations; without one (or off Windows 98) the
   adapter is refused: event 0xC0070005, "ACT" 0x10000100. */
BOOLEAN TA_TakePort(ORVATA_Context* context, const WCHAR* driver_key);
/* The open that application time made due, on the worker. */
void TA_PortDue(ORVATA_Context* context);
/* The baud-rate banner, on the first understood response of a serial
   adapter's life. */
void TA_Established(ORVATA_Context* context);

/* ---- pools and queues (ta_pool.cpp) */
/* Sets up a zeroed context for its Card: the pools, lists, timers with the
   transport's deferred routines (ops filled in before), events and the
   response table. */
void TA_InitContext(ORVATA_Context* context, Card* card);
u8* AllocData(ORVATA_Context* context, u32 size);
u8* GetPool(ORVATA_Context* context, TA_Pool* list, u8 from_head);
void PutPool(ORVATA_Context* context, TA_Pool* list, u8* data, u8 at_head);
void ReturnPool(ORVATA_Context* context, u8* data);
u16 GetSize(const u8* data);
void SetLen(u8* data, u16 length);
u16 GetLen(const u8* data);
TA_Buffer* TA_Header(u8* data);
/* Carves the two pools out of the context and puts every buffer on its
   free list. */
void TA_InitPools(ORVATA_Context* context);
/* How many buffers are on the two free lists (all 92 when none is out). */
u32 TA_FreeBuffers(ORVATA_Context* context);
/* Returns every buffer of a list to its pool. */
void TA_FlushList(ORVATA_Context* context, TA_Pool* list);

/* Queues a buffer for the adapter: `length` 0 for a CAPI message (its
   length from its length word, its application id mapped towards the
   adapter), else text of that many bytes. A CAPI message goes to the
   transmit queue in the online states and waits in the held queue (at most
   TA_HELD_MAX) otherwise; text is dropped in the online states. The buffer
   is the family's from then on; STATUS_NO_MEMORY when the held queue is
   full (the buffer has gone back to its pool). */
NTSTATUS WriteDevice(ORVATA_Context* context, u8* data, u16 length);
/* Queues a CAPI message for transmission whatever the state (the return to
   command mode sent on leaving an online state). */
void TA_QueueTransmit(ORVATA_Context* context, u8* data);
/* Queues `length` bytes of firmware text, as text. */
NTSTATUS TA_WriteFirmware(ORVATA_Context* context, u8* data, u16 length);
void AT_Write(ORVATA_Context* context, const char* text, u16 length);
/* Is the transmitter framing in this state (7, 8, 9). */
u8 TA_OnlineState(u8 state);

/* ---- wire protocol (ta_wire.cpp) */
void ParseRawData(ORVATA_Context* context, u8* data);
void ParseRespString(ORVATA_Context* context, TA_Receive* rx);
void ClearRawError(ORVATA_Context* context, u8 clear_hunt);
/* Resets the frame receiver: out of a frame, nothing counted, not hunting. */
void TA_ResetReceiver(ORVATA_Context* context);
u16 PrepareDataOut(ORVATA_Context* context);
void GetRespIdxString(char* output, u8 index);
void TA_InitResponses(ORVATA_Context* context);
/* Is the receiver framed in this state (7, 8, 9, 21). */
u8 TA_FramedState(u8 state);
/* The receiver's frame intake, one byte. */
void TA_FrameByte(ORVATA_Context* context, u8 byte);

/* ---- responses of the state machine (ta_state.cpp) */
void TA_ResponseAction(ORVATA_Context* context, u8 index);
void GetTAStateString(u8 state, char* output);
void SetStateTimer(ORVATA_Context* context, i32 ms);
void ReSetStateTimer(ORVATA_Context* context);
void ClrStateTimer(ORVATA_Context* context);

/* ---- application ids and channels (ta_pool.cpp) */
void SetMappedID(ORVATA_Context* context, u16 adapter_id);
void SetChannelMap(ORVATA_Context* context, u32 address, u8 channel);
u8 GetChannelMap(ORVATA_Context* context, u32 address);
u8 GetChanSts(ORVATA_Context* context, u8 channel);

/* ---- the CAPI relay (ta_capi.cpp) */
void ProcessCapiIn(ORVATA_Context* context);
/* A 16-byte MANUFACTURER message (application id 0, message number 1, the
   adapter's controller) in a pool buffer; `payload` points behind it. The
   caller appends the payload and raises the length. NULL without a buffer. */
u8* Manufacturer_Packet(ORVATA_Context* context, u32 function, u8 subcommand, u8** payload);
void Listen(ORVATA_Context* context, u8 on);
void SendTAVersion(ORVATA_Context* context);
/* The firmware update's answers to its owner, built on the stack and
   handed up from the worker thread; nothing without an owner. */
void SendUpdateConf(ORVATA_Context* context, u8 ok);
void SendUpdateSuccess(ORVATA_Context* context);
void SendUpdateAbort(ORVATA_Context* context);
void SendUpdateDataAck(ORVATA_Context* context);
/* On the worker: credits back for written firmware text, and the owed
   data confirmations that have a credit. */
void TA_FirmwareCredits(ORVATA_Context* context);
/* The owner and what is owed to it are forgotten; credits 7. */
void TA_ClearDownload(ORVATA_Context* context);
void UpdateChannel(ORVATA_Context* context, u8 bits);
void SwapCapiIn(u8* message);
void SwapCapiOut(ORVATA_Context* context, u8* message);
/* Does every field and structure that SwapCapiOut turns in this message
   (in the host's order) lie within its length, each configuration of the
   B protocol long enough for its words? */
u8 TA_SwapOutFits(const u8* message);

/* Appends `count` bytes of the link to a log text of `size` bytes, carriage
   return and line feed shown as \r and \n. */
void TA_ShowText(char* text, u32 size, const u8* bytes, u32 count);
/* The log text of a line at level `level` for the adapter. */
void TA_Log(ORVATA_Context* context, u8 level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace isdnorva
