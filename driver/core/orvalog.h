/* The driver log.

   One LogControl hangs off the CapiEntry from driver start to unload. It owns
   a pool of 256 preallocated entries, each a list link, the size of its record
   area and the area itself; an entry is always on exactly one of two locked
   lists (free or queued) or held by the one party that holds the busy flag.
   Writers take a free entry, fill a DriverStatusRecord into it and append it
   to the queued list; the reader's one pending read request takes the queued
   records in order, copies them into its buffer and gives the entries back.

   Writers may run on any thread and in deferred procedure calls: they never
   wait and never allocate, and a writer that finds the busy flag set or the
   pool empty drops its record. The busy flag is taken by an atomic
   test-and-set by every writer, by every fill of a read request and by the
   resize of the pool at an open, so that no two of them use the pool at once
   and no entry is freed while someone fills it.

   The pending read request is guarded by a spin lock of its own: whoever
   completes it (a fill from a writer, the 500 ms timer, or the cancel
   routine) first takes it off the control block and, except for the cancel
   routine, clears its cancel routine under that lock, so the request is
   completed exactly once. */
#pragma once

#include "isdnorva.h"

#include "orva/driver_log.h"

namespace isdnorva {

/* The record layouts, sizes, option bits and argument bytes are shared with
   the reader in user mode. */
using orva::DriverStatusRecord;
using orva::LogRecordType;

/* The record type as it stands in a record. */
constexpr u8 LogType(LogRecordType type) {
    return static_cast<u8>(type);
}

/* The printable name of a record type, "unknown" for a value without one. */
const char* LogRecordTypeName(u8 type);

enum : u32 {
    LOG_DRIVER_INSTANCE = orva::kDriverWideInstance, /* instance of driver-wide texts */
    LOG_INSTANCES = orva::kLogOptionCount,
    LOG_READ_DELAY_MS = orva::kLogReadDelayMs,
    LOG_BUSY_RETRY_MS = 10, /* the timer's next try when it finds the log busy */
};

/* May a writer dip into the reserve, the last entries of the pool. */
enum class LogReserve : u8 { Keep, Use };

/* One pool entry; the record area of `size` bytes follows it. */
struct LogEntry {
    LIST_ENTRY link;
    u32 size;
    u32 reserved;
};

struct LogControl {
    CapiEntry* capi;
    PFILE_OBJECT owner;         /* the file object that holds the log open, or null */
    KDPC dpc;                   /* CheckProc */
    KTIMER timer;               /* one shot, LOG_READ_DELAY_MS */
    volatile LONG free_count;   /* entries on the free list */
    u32 record_size;            /* largest record, head included */
    u32 reader_size;            /* output length of the latest read request */
    volatile LONG queued_bytes; /* sum of the length fields on the queued list */
    volatile LONG flow;         /* a LOGREC_OVERFLOW record waits */
    PIRP pending;               /* the reader's pending read request, guarded by request_lock */
    LockedList* free_list;
    LockedList* queued_list;
    u8 enabled;         /* records of types 1, 2, 3 and 5 are written */
    volatile LONG busy; /* a writer, a fill or a resize uses the pool */
    volatile LONG timer_running;
    volatile LONG flush_pending; /* a close asked for the queued records to go */
    KSPIN_LOCK request_lock;
};

/* ---- life cycle and reader side; the request-taking calls run at
   PASSIVE_LEVEL on the thread of a device-control request. */
NTSTATUS LogInit(CapiEntry* capi, u32 record_size);
void LogTerm(CapiEntry* capi);
NTSTATUS LogOpen(CapiEntry* capi, u32 record_size, PFILE_OBJECT owner);
void LogClose(CapiEntry* capi);
/* Completes the reader's pending read, if any, with STATUS_CANCELLED. */
void LogCancelRead(CapiEntry* capi);
void SetLogEnable(CapiEntry* capi, u8 on);
void SetAllLogOption(CapiEntry* capi, const u8 options[LOG_INSTANCES]);
/* With a read request: completes it or pends it (and then returns
   STATUS_PENDING); the request belongs to the log from the call on. The
   request's output buffer is its system buffer, of Parameters.Read.Length
   bytes for IRP_MJ_READ and Parameters.DeviceIoControl.OutputBufferLength
   bytes otherwise. Without a request (writers): completes or times the
   pending request. */
NTSTATUS CheckLog(CapiEntry* capi, PIRP irp, u8 hold);
/* Fills a request that is not pended on the log and completes it; 0, or
   STATUS_UNSUCCESSFUL (request untouched) when nothing was copied or the log
   is busy. */
NTSTATUS CopyLogToIrp(CapiEntry* capi, PIRP irp);
void LogCancelRoutine(PDEVICE_OBJECT device, PIRP irp);
void CheckProc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
u8 AllowMlpControl(CapiEntry* capi);

/* ---- record pool */
u8* AllocMsg(LogControl* log, LogReserve reserve);
void FreeMsg(LogControl* log, u8* record);

/* ---- writers: any thread, IRQL at most DISPATCH_LEVEL; they return at once. */
void Log_Channel_Data(Card* card, const u8* data, u16 length, u16 channel, u8 direction);
void Log_Capi(Card* card, const u8* message);
u8 Log_String(CapiEntry* capi, const char* text, u8 instance, u8 level, u8 hold);
/* As Log_String for a text of at most `length` bytes that need not be
   zero-terminated (text from a message); it ends at its first zero byte. */
u8 Log_StringN(CapiEntry* capi, const char* text, u32 length, u8 instance, u8 level, u8 hold);
u8 Log_NDIS(CapiEntry* capi, u8 instance, u32 w0, u32 w1, const u8* data, u32 w2, u32 w3,
            u32 length);
u8 Log_System(CapiEntry* capi, const char* text, u8 instance);
void ChannelLog(Card* card);
void LogVersion(Card* card, const u8* version);
void NotifyLog(CapiEntry* capi);
u8 Log_MlpOnNotify(CapiEntry* capi, u16 applid, const char* name, u8 mode);
u8 Log_MlpOffNotify(CapiEntry* capi, u16 applid, u8 mode);
u8 Log_MlpStsNotify(CapiEntry* capi, u16 applid, const char* name, u8 mode);
void LogFlow(LogControl* log);

/* ---- state-machine trace. A protocol machine of an adapter tells every
   change of its state, "<machine>: <old> -> <new>", and every event that
   its state does not handle, "<machine>: <event> not handled in <state>",
   with the names of the states and events. The texts go out at level 2,
   which an adapter's default options leave out (it shares its option bit
   with the B2 channel's data): a reader asks for them. They may be called
   wherever the other writers may; a card without a log writes nothing, and
   the text is built only when the level is admitted. */
enum : u8 { LOG_LEVEL_STATE = 2 };
/* Whether the card's state texts are written at all: a machine that has to
   build its name first asks before it does. */
BOOLEAN Log_StateTraced(Card* card);
void Log_StateChange(Card* card, const char* machine, const char* from, const char* to);
void Log_Unhandled(Card* card, const char* machine, const char* state, const char* event);

} // namespace isdnorva
