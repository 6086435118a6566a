/* The driver log: the record pool, the writers and the reader's request.

   Records wait on the queued list in the order written. A read request
   completes as soon as the waiting records fill half of its buffer, or when
   the one-shot timer expires: the timer starts when a request is pended with
   records waiting, or with the first record that arrives for a pending
   request, and a later record does not restart it. Writers with hold set
   never complete a request themselves. Lengths are counted with interlocked
   operations, so queued_bytes is exact whoever moves a record. */
#include "orvalog.h"

#include "capi_path.h"

#include "orva/manufacturer.h"

#include <cstdio>

namespace isdnorva {

/* The bundle manager's notice of an open: every bundle that is up writes its
   bundle-on record again. */
void MlpOnLogOpen(CapiEntry* capi);

namespace {

// The first character sits in the lowest byte, so the tag lies in little-endian memory in reading
// order, as pool tools show it.
constexpr ULONG LOG_POOL_TAG = 'W' | ('d' << 8) | ('m' << 16) | (' ' << 24);

using orva::MANU_ORVA_CHANNEL;
using orva::MANU_ORVA_LOG_DISABLE;
using orva::MANU_ORVA_LOG_ENABLE;
using orva::MANU_ORVA_LOG_OPTION;

constexpr u32 LOG_RESIZE_TRIES = 1000; /* 1 ms apart */
// Kernel timers count in units of 100 ns, so 10000 of them make one millisecond.
constexpr LONGLONG UNITS_PER_MS = 10000;

const char* const kRecordTypeNames[] = {
    "LOGREC_CHANNEL_STATE", "LOGREC_CHANNEL_DATA", "LOGREC_CAPI",    "LOGREC_STRING",
    "LOGREC_OVERFLOW",      "LOGREC_NDIS",         "LOGREC_SYSTEM",  "LOGREC_NAMES_CHANGED",
    "LOGREC_VERSION",       "LOGREC_MLP_ON",       "LOGREC_MLP_OFF", "LOGREC_MLP_STATUS",
};
static_assert(sizeof(kRecordTypeNames) / sizeof(kRecordTypeNames[0]) == orva::kLogRecordTypeCount);

constexpr u32 kMarkerSize = orva::kTextContinuedOverhead - orva::kTextRecordOverhead;
constexpr u32 kMlpNameSize = sizeof(orva::MlpOnRecord::bundle_name);

// The pool header lies directly in front of the record bytes, so stepping back one LogEntry finds
// it. This holds only for a pointer to the start of a record that came from the pool.
LogEntry* EntryOf(u8* record) {
    return reinterpret_cast<LogEntry*>(record) - 1;
}

u8* RecordOf(LogEntry* entry) {
    return reinterpret_cast<u8*>(entry + 1);
}

LogEntry* EntryOfLink(PLIST_ENTRY link) {
    return CONTAINING_RECORD(link, LogEntry, link);
}

DriverStatusRecord* HeadOf(u8* record) {
    return reinterpret_cast<DriverStatusRecord*>(record);
}

u16 RecordLength(const u8* record) {
    return reinterpret_cast<const DriverStatusRecord*>(record)->length;
}

u8 RecordType(const u8* record) {
    return reinterpret_cast<const DriverStatusRecord*>(record)->type;
}

u32 Smaller(u32 a, u32 b) {
    return a < b ? a : b;
}

LogControl* LogOf(CapiEntry* capi) {
    return capi != nullptr ? capi->log : nullptr;
}

LogControl* LogOfCard(Card* card) {
    return card != nullptr ? LogOf(card->capi) : nullptr;
}

// Takes the flag without waiting: the exchange returns the old value, so a single caller sees 0
// and wins. The flag does not nest, and a caller that gets false must not release it.
bool TryBusy(LogControl* log) {
    return InterlockedExchange(&log->busy, 1) == 0;
}

void LogDropQueued(LogControl* log);

/* Releases the busy flag; a close that could not take the flag left its
   flush of the queued records to whoever held it. */
void ReleaseBusy(LogControl* log) {
    // The flag goes down before flush_pending is read. LogClose sets flush_pending before it tries
    // the flag, so a close that fails to take it is seen here by the holder.
    InterlockedExchange(&log->busy, 0);
    while (log->flush_pending != 0 && TryBusy(log)) {
        // The exchange hands the flush to one holder, even if several saw the flag set. The loop
        // looks again because another close may have asked during the drop.
        if (InterlockedExchange(&log->flush_pending, 0) != 0) {
            LogDropQueued(log);
        }
        InterlockedExchange(&log->busy, 0);
    }
}

/* The oldest queued record's link, taken off the queue; null when none
   waits. */
PLIST_ENTRY TakeQueued(LogControl* log) {
    return ExInterlockedRemoveHeadList(&log->queued_list->head, &log->queued_list->lock);
}

/* A record taken off the queue, copied or dropped, leaves the queued byte
   count and goes back to the free list. */
void RetireRecord(LogControl* log, u8* record) {
    // The length has to be read before FreeMsg: once on the free list, the record can be taken and
    // zeroed by another writer.
    InterlockedExchangeAdd(&log->queued_bytes, -static_cast<LONG>(RecordLength(record)));
    FreeMsg(log, record);
}

/* Every queued record goes back to the free list. Called with busy held. */
void LogDropQueued(LogControl* log) {
    while (PLIST_ENTRY link = TakeQueued(log)) {
        RetireRecord(log, RecordOf(EntryOfLink(link)));
    }
    // Any overflow record has gone with the rest, so LogFlow must be able to write a new one.
    InterlockedExchange(&log->flow, 0);
}

LockedList* NewList() {
    // The list head holds a spin lock that is taken at raised IRQL, so it has to come from
    // nonpaged pool.
    auto* list = static_cast<LockedList*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(LockedList), LOG_POOL_TAG));
    if (list != nullptr) {
        InitializeListHead(&list->head);
        KeInitializeSpinLock(&list->lock);
    }
    return list;
}

/* Frees every entry on the list and the list head. */
void FreeList(LockedList* list) {
    if (list == nullptr) {
        return;
    }
    // The entries are unlinked without the list's lock, so the list must already be out of
    // everyone else's reach.
    while (!IsListEmpty(&list->head)) {
        ExFreePoolWithTag(EntryOfLink(RemoveHeadList(&list->head)), LOG_POOL_TAG);
    }
    ExFreePoolWithTag(list, LOG_POOL_TAG);
}

/* Allocates the pool's entries onto the free list; an entry that cannot be
   allocated is left out. */
void FillPool(LogControl* log) {
    for (u32 i = 0; i < orva::kLogPoolRecords; ++i) {
        auto* entry = static_cast<LogEntry*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(LogEntry) + log->record_size, LOG_POOL_TAG));
        if (entry == nullptr) {
            continue;
        }
        // Each entry remembers the size it was allocated with; AllocMsg zeroes by it and the
        // writers limit their copies by it.
        entry->size = log->record_size;
        entry->reserved = 0;
        InsertTailList(&log->free_list->head, &entry->link);
        // Only entries that were really allocated are counted, so free_count matches the list even
        // when the pool comes out smaller than planned.
        InterlockedIncrement(&log->free_count);
    }
}

void StampRecord(u8* record, u8 type, u8 argument, u32 length) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    DriverStatusRecord* head = HeadOf(record);
    head->time = now.QuadPart;
    head->length = static_cast<u16>(length);
    head->type = type;
    // A short record ends before the argument byte, so the argument is stored only in longer ones.
    // LogFlow and NotifyLog write such short records.
    if (length > orva::kLogShortRecordSize) {
        head->argument = argument;
    }
}

void QueueRecord(LogControl* log, u8* record) {
    // The bytes are counted before the record can be seen on the queue. Whoever takes it off then
    // subtracts a length that has already been added, and the sum does not dip below zero.
    InterlockedExchangeAdd(&log->queued_bytes, RecordLength(record));
    ExInterlockedInsertTailList(&log->queued_list->head, &EntryOf(record)->link,
                                &log->queued_list->lock);
}

void StartTimer(LogControl* log, u32 milliseconds) {
    // The flag is set before the timer is armed. CheckProc clears it on expiry, and setting it
    // afterwards could overwrite that clearing and leave a timer marked as running that is not.
    InterlockedExchange(&log->timer_running, 1);
    LARGE_INTEGER due;
    // A negative due time is relative to now: 5 ms becomes -50000.
    due.QuadPart = -static_cast<LONGLONG>(milliseconds) * UNITS_PER_MS;
    KeSetTimer(&log->timer, due, &log->dpc);
}

void StopTimer(LogControl* log) {
    // The exchange lets one caller do the cancelling, and a timer that is not marked as running is
    // left alone.
    if (InterlockedExchange(&log->timer_running, 0) != 0) {
        KeCancelTimer(&log->timer);
    }
}

u32 OutputLength(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The reader may come as a plain read or as a device control request, and each keeps its
    // buffer length in a different part of the stack location.
    return stack->MajorFunction == IRP_MJ_READ
               ? stack->Parameters.Read.Length
               : stack->Parameters.DeviceIoControl.OutputBufferLength;
}

void CompleteRead(PIRP irp, NTSTATUS status, ULONG_PTR bytes) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = bytes;
    // The request belongs to the I/O manager from here on and must not be touched again. Callers
    // in this code complete it after giving back the request lock.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

/* Copies queued records into the request's buffer; busy is held. Returns
   the bytes written (count included), 0 when no record was copied. */
u32 CopyRecords(LogControl* log, PIRP irp) {
    u8* out = static_cast<u8*>(irp->AssociatedIrp.SystemBuffer);
    const u32 limit = OutputLength(irp);
    if (out == nullptr || limit < orva::kLogReadCountSize) {
        return 0;
    }
    // Records are packed behind the count field, which is filled in last, once the number of
    // records is known.
    u32 written = orva::kLogReadCountSize;
    u32 count = 0;
    bool flow_copied = false;
    while (PLIST_ENTRY link = TakeQueued(log)) {
        u8* record = RecordOf(EntryOfLink(link));
        const u16 length = RecordLength(record);
        // One overflow record per buffer is enough; further ones are retired without being copied
        // or counted.
        if (RecordType(record) == LogType(LogRecordType::LOGREC_OVERFLOW) && flow_copied) {
            RetireRecord(log, record);
            continue;
        }
        // A record is never split. With a limit of 100 and 80 bytes written, a 30 byte record goes
        // back to the head of the queue, so the order holds, and its bytes stay in queued_bytes.
        // If the very first record does not fit, the result is 0.
        if (written + length > limit) {
            ExInterlockedInsertHeadList(&log->queued_list->head, link, &log->queued_list->lock);
            break;
        }
        RtlCopyMemory(out + written, record, length);
        written += length;
        ++count;
        if (RecordType(record) == LogType(LogRecordType::LOGREC_OVERFLOW)) {
            flow_copied = true;
        }
        RetireRecord(log, record);
    }
    // The reader now has the overflow record, so the next loss may be reported with a new one.
    if (flow_copied) {
        InterlockedExchange(&log->flow, 0);
    }
    if (count == 0) {
        return 0;
    }
    orva::store_le32(out, count);
    return written;
}

/* Takes the pending request off the control block and clears its cancel
   routine. Null when none is pending or its cancellation has begun, in which
   case the cancel routine completes it. */
PIRP ClaimPending(LogControl* log) {
    SpinLockGuard guard(&log->request_lock);
    PIRP irp = log->pending;
    // The exchange inside IoSetCancelRoutine settles who owns the request. A non-null result means
    // the cancel routine can no longer run and the caller must complete or repost the request;
    // null leaves it to the cancel routine.
    if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        log->pending = nullptr;
        return irp;
    }
    return nullptr;
}

/* With the request lock held: makes the request the pending one with its
   cancel routine. FALSE when it was cancelled before the routine was in
   place; it is then not pending, and the caller completes it once the lock
   is given back. */
BOOLEAN PendLocked(LogControl* log, PIRP irp) {
    // The order matters: the request is stored, the routine is set, and only then is Cancel
    // tested, so a cancel at any moment is noticed by one side. If the second exchange returns
    // null, the cancel routine is already on its way; it waits for the request lock, finds the
    // request stored and completes it, so TRUE is right here too.
    log->pending = irp;
    IoSetCancelRoutine(irp, &LogCancelRoutine);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        log->pending = nullptr;
        return FALSE;
    }
    return TRUE;
}

/* Makes the request the pending one again, unless it was cancelled while it
   was off the control block. */
void RepostPending(LogControl* log, PIRP irp) {
    BOOLEAN pending;
    {
        SpinLockGuard guard(&log->request_lock);
        pending = PendLocked(log, irp);
    }
    // Completed outside the lock, since completion can run other drivers' code that may come back
    // into the log.
    if (!pending) {
        CompleteRead(irp, STATUS_CANCELLED, 0);
    }
}

/* How a new read begins: it is copied at once only when half of its
   buffer can be filled and no one else is copying; otherwise it becomes the
   pending read. */
enum class ReadStart { Busy, Cancelled, Pending, CopyNow };

ReadStart StartRead(LogControl* log, PIRP irp, u32 size) {
    SpinLockGuard guard(&log->request_lock);
    if (log->pending != nullptr) {
        /* One read at a time: the waiting one keeps its place. */
        return ReadStart::Busy;
    }
    // CheckLog measures the half mark against this size when later records arrive.
    log->reader_size = size;
    const LONG half = static_cast<LONG>(size >> 1);
    // For a 4096 byte buffer the mark is 2048 queued bytes. With CopyNow the busy flag stays
    // taken, and the caller has to release it after copying.
    if (log->queued_bytes >= half && TryBusy(log)) {
        return ReadStart::CopyNow;
    }
    // LogCancelRoutine gets only the request, and finds the control block through this slot.
    irp->Tail.Overlay.DriverContext[0] = log;
    // The request is marked before it is published, because it may be completed by another
    // processor as soon as it is pending. Once marked, the dispatch path has to return
    // STATUS_PENDING.
    IoMarkIrpPending(irp);
    return PendLocked(log, irp) ? ReadStart::Pending : ReadStart::Cancelled;
}

enum class FillResult { Completed, NothingCopied, Busy, NoRequest };

/* Fills the pending request. A request that got nothing stays pending. */
FillResult FillPending(LogControl* log) {
    // Busy is taken before the request is claimed, so a caller that cannot copy leaves the request
    // in place with its cancel routine still set.
    if (!TryBusy(log)) {
        return FillResult::Busy;
    }
    PIRP irp = ClaimPending(log);
    if (irp == nullptr) {
        ReleaseBusy(log);
        return FillResult::NoRequest;
    }
    const u32 bytes = CopyRecords(log, irp);
    ReleaseBusy(log);
    // Either the queue was empty or its first record is larger than the buffer.
    if (bytes == 0) {
        RepostPending(log, irp);
        return FillResult::NothingCopied;
    }
    CompleteRead(irp, STATUS_SUCCESS, bytes);
    return FillResult::Completed;
}

bool ReaderHolds(const LogControl* log) {
    return log->owner != nullptr;
}

bool ValidInstance(u8 instance) {
    return instance < LOG_INSTANCES;
}

/* The adapters that hold a controller number, in controller order. */
template <typename F> void ForEachController(CapiEntry* capi, F&& action) {
    // Controller numbers start at 1 and next_controller is the first one not given out. The first
    // instance with the number ends the inner search, and a number whose card is gone is skipped.
    for (u32 controller = 1; controller < capi->next_controller; ++controller) {
        for (u32 instance = 0; instance < MAX_CARDS; ++instance) {
            if (capi->controller_of[instance] == controller) {
                if (capi->cards[instance] != nullptr) {
                    action(capi->cards[instance]);
                }
                break;
            }
        }
    }
}

/* Writes a text as records of `type`, piece by piece; busy is held. */
void WriteText(LogControl* log, u8 type, u8 argument, const char* text, u32 length,
               LogReserve reserve) {
    const u32 size = log->record_size;
    while (length > 0) {
        u8* record = AllocMsg(log, reserve);
        // With the pool exhausted the rest of the text is dropped, and the pieces already queued
        // stay. An empty text never enters the loop and writes no record.
        if (record == nullptr) {
            return;
        }
        const u32 area = EntryOf(record)->size;
        u32 piece = length;
        bool more = false;
        // One byte is kept for the closing zero, and a piece that is not the last also gives up
        // room for the marker. If 100 text bytes fit and the marker takes 4, a text of 150 becomes
        // 96 bytes with the marker, then 54 without.
        if (piece > Smaller(size, area) - orva::kLogRecordHeadSize - 1) {
            piece = Smaller(size, area) - orva::kLogRecordHeadSize - 1 - kMarkerSize;
            more = true;
        }
        RtlCopyMemory(record + orva::kLogRecordHeadSize, text, piece);
        // The extra byte is the closing zero; it need not be written because AllocMsg hands out
        // zeroed records.
        u32 record_length = orva::kLogRecordHeadSize + piece + 1;
        if (more) {
            RtlCopyMemory(record + orva::kLogRecordHeadSize + piece, " -->", kMarkerSize);
            record_length += kMarkerSize;
        }
        StampRecord(record, type, argument, record_length);
        QueueRecord(log, record);
        text += piece;
        length -= piece;
    }
}

u32 TextLength(const char* text, u32 limit) {
    if (text == nullptr) {
        return 0;
    }
    u32 length = 0;
    // The limit is tested before the character is read, so a text without a closing zero is not
    // read beyond it.
    while (length < limit && text[length] != 0) {
        ++length;
    }
    return length;
}

u8 WriteMlp(CapiEntry* capi, u8 type, u16 applid, const char* name, u8 mode) {
    LogControl* log = LogOf(capi);
    // Neither the enable flag nor the options are asked here. If another holder has the flag, the
    // notice is not queued and the result is 0, so the caller can tell.
    if (log == nullptr || !TryBusy(log)) {
        return 0;
    }
    u8* record = AllocMsg(log, LogReserve::Use);
    if (record == nullptr) {
        ReleaseBusy(log);
        return 0;
    }
    u32 length = sizeof(orva::MlpOffRecord);
    // The application id is stored through the shorter layout for every type, which relies on both
    // records keeping it in the same place.
    reinterpret_cast<orva::MlpOffRecord*>(record)->applid = applid;
    if (type != LogType(LogRecordType::LOGREC_MLP_OFF)) {
        /* The name keeps its zero inside the field. */
        length = sizeof(orva::MlpOnRecord);
        // At most kMlpNameSize - 1 bytes are copied into the zeroed field. A null name has length
        // 0 and leaves the field empty.
        RtlCopyMemory(reinterpret_cast<orva::MlpOnRecord*>(record)->bundle_name, name,
                      TextLength(name, kMlpNameSize - 1));
    }
    StampRecord(record, type, mode, length);
    QueueRecord(log, record);
    // Busy must be given back before CheckLog, which takes it again to fill a waiting request;
    // still held, it would make that attempt report Busy.
    ReleaseBusy(log);
    CheckLog(capi, nullptr, 0);
    return 1;
}

/* Replaces the pool by one of `size` byte records and carries the queued
   records over. The caller holds busy, so no entry is in anyone's hands. */
void ResizePool(LogControl* log, u32 size) {
    // The new list is allocated before anything is given up, so a failure here leaves the old pool
    // working at its old record size.
    LockedList* fresh = NewList();
    if (fresh == nullptr) {
        return;
    }
    LockedList* old_free = log->free_list;
    log->free_list = fresh;
    // FillPool counts the new entries up from zero.
    log->free_count = 0;
    FreeList(old_free);
    log->record_size = size;
    FillPool(log);

    /* The queued records move to a local list head and come back in order,
       each copied into a record of the new size. */
    LIST_ENTRY old_queue;
    InitializeListHead(&old_queue);
    {
        // The queue's lock is held only to unlink the entries; the copying and freeing that follow
        // work on the local list.
        SpinLockGuard guard(&log->queued_list->lock);
        while (!IsListEmpty(&log->queued_list->head)) {
            InsertTailList(&old_queue, RemoveHeadList(&log->queued_list->head));
        }
    }
    // QueueRecord adds the length of each record that is carried over, so the sum starts again
    // from nothing.
    log->queued_bytes = 0;
    while (!IsListEmpty(&old_queue)) {
        LogEntry* old_entry = EntryOfLink(RemoveHeadList(&old_queue));
        u8* old_record = RecordOf(old_entry);
        // Carried records leave the reserve untouched. A record that gets no new entry is lost.
        u8* record = AllocMsg(log, LogReserve::Keep);
        if (record != nullptr) {
            // A record longer than the new size is cut and its length field corrected, since the
            // reader finds the next record by that length.
            const u32 length = Smaller(RecordLength(old_record), size);
            RtlCopyMemory(record, old_record, length);
            HeadOf(record)->length = static_cast<u16>(length);
            const u8 type = RecordType(record);
            // A cut text has lost its closing zero, so its last byte is given up for one: 300
            // bytes cut to 256 get the zero at offset 255.
            if (length < RecordLength(old_record) &&
                (type == LogType(LogRecordType::LOGREC_STRING) ||
                 type == LogType(LogRecordType::LOGREC_SYSTEM))) {
                record[length - 1] = 0;
            }
            QueueRecord(log, record);
        } else if (RecordType(old_record) == LogType(LogRecordType::LOGREC_OVERFLOW)) {
            // The overflow record did not make it into the new pool. With the flag left set,
            // LogFlow would hold back every later one.
            log->flow = 0;
        }
        // The old entry is freed outright and not sent through FreeMsg, as its size belongs to the
        // old pool.
        ExFreePoolWithTag(old_entry, LOG_POOL_TAG);
    }
}

} // namespace

const char* LogRecordTypeName(u8 type) {
    // The bound test keeps a type byte beyond the table from indexing past its end.
    return type < sizeof(kRecordTypeNames) / sizeof(kRecordTypeNames[0]) ? kRecordTypeNames[type]
                                                                         : "unknown";
}

/* ------------------------------------------------------------ pool */

u8* AllocMsg(LogControl* log, LogReserve reserve) {
    LogEntry* entry;
    {
        SpinLockGuard guard(&log->free_list->lock);
        // Keep leaves the last kLogReserveRecords entries to writers that ask with Use. With a
        // reserve of 10, Keep succeeds at 11 free entries and fails at 10, while Use goes on until
        // the list is empty.
        if ((reserve == LogReserve::Keep &&
             log->free_count <= static_cast<LONG>(orva::kLogReserveRecords)) ||
            IsListEmpty(&log->free_list->head)) {
            return nullptr;
        }
        entry = EntryOfLink(RemoveHeadList(&log->free_list->head));
        InterlockedDecrement(&log->free_count);
    }
    u8* record = RecordOf(entry);
    // Zeroed after the lock is released, since the entry is off the list and private by now.
    // Writers rely on this for closing zeros and unused fields. The caller must queue the record
    // or hand it back with FreeMsg.
    RtlZeroMemory(record, entry->size);
    return record;
}

void FreeMsg(LogControl* log, u8* record) {
    // Only the free list and its count change here. A record that was queued goes through
    // RetireRecord, which also corrects queued_bytes.
    SpinLockGuard guard(&log->free_list->lock);
    InsertTailList(&log->free_list->head, &EntryOf(record)->link);
    InterlockedIncrement(&log->free_count);
}

/* ------------------------------------------------------------ life cycle */

NTSTATUS LogInit(CapiEntry* capi, u32 record_size) {
    // A log that already exists is kept as it is, and the record size asked for is ignored;
    // LogOpen does the resizing.
    if (capi->log != nullptr) {
        return STATUS_SUCCESS;
    }
    auto* log = static_cast<LogControl*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(LogControl), LOG_POOL_TAG));
    if (log == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(log, sizeof(*log));
    log->free_list = NewList();
    log->queued_list = NewList();
    // Both lists are still empty at this point, so releasing the list heads is enough.
    if (log->free_list == nullptr || log->queued_list == nullptr) {
        if (log->free_list != nullptr) {
            ExFreePoolWithTag(log->free_list, LOG_POOL_TAG);
        }
        if (log->queued_list != nullptr) {
            ExFreePoolWithTag(log->queued_list, LOG_POOL_TAG);
        }
        ExFreePoolWithTag(log, LOG_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    log->capi = capi;
    log->record_size = orva::clamp_log_record_size(record_size);
    log->enabled = 1;
    KeInitializeSpinLock(&log->request_lock);
    // The DPC gets the CapiEntry and not the log, so CheckProc looks the log up afresh and returns
    // when it has been taken away.
    KeInitializeDpc(&log->dpc, &CheckProc, capi);
    KeInitializeTimer(&log->timer);
    FillPool(log);
    // Published last: the writers reach the log through this pointer and must not find it before
    // its lists, locks and timer are ready.
    capi->log = log;
    return STATUS_SUCCESS;
}

void LogTerm(CapiEntry* capi) {
    LogControl* log = LogOf(capi);
    if (log == nullptr) {
        return;
    }
    // The timer and its queued DPC go first, so that no new expiry starts work on a log being
    // taken down. Then the request is completed, the pointer is cleared, and only after that is
    // the memory freed.
    KeCancelTimer(&log->timer);
    KeRemoveQueueDpc(&log->dpc);
    log->timer_running = 0;
    if (PIRP irp = ClaimPending(log)) {
        CompleteRead(irp, STATUS_CANCELLED, 0);
    }
    capi->log = nullptr;
    FreeList(log->free_list);
    FreeList(log->queued_list);
    ExFreePoolWithTag(log, LOG_POOL_TAG);
}

NTSTATUS LogOpen(CapiEntry* capi, u32 record_size, PFILE_OBJECT owner) {
    const u32 size = orva::clamp_log_record_size(record_size);
    LogControl* log = capi->log;
    if (log == nullptr) {
        const NTSTATUS status = LogInit(capi, size);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        log = capi->log;
        log->owner = owner;
    } else {
        // One owner at a time: a second open is refused, and the first keeps its record size.
        if (log->owner != nullptr) {
            return STATUS_ACCESS_DENIED;
        }
        log->owner = owner;
        // The wait below sleeps, which is not allowed at DISPATCH_LEVEL. There, or when the flag
        // cannot be had in time, the log opens with its old record size and still reports success.
        if (size != log->record_size && KeGetCurrentIrql() < DISPATCH_LEVEL) {
            /* A writer holds the flag only for the copying of one record. */
            bool held = TryBusy(log);
            // Up to 1000 sleeps of a nominal 1 ms each, so a flag that stays taken delays the open
            // by a second or more.
            for (u32 tries = 0; !held && tries < LOG_RESIZE_TRIES; ++tries) {
                LARGE_INTEGER delay;
                delay.QuadPart = -UNITS_PER_MS;
                KeDelayExecutionThread(KernelMode, FALSE, &delay);
                held = TryBusy(log);
            }
            if (held) {
                ResizePool(log, size);
                ReleaseBusy(log);
            }
        }
    }
    // This has to follow the setting of owner, because ChannelLog writes nothing while no reader
    // holds the log. The new reader thus starts with the current channel states.
    ForEachController(capi, [](Card* card) {
        ChannelLog(card);
        F_Manufacturer(card, MANU_ORVA_CHANNEL, 0);
    });
    MlpOnLogOpen(capi);
    return STATUS_SUCCESS;
}

void LogCancelRead(CapiEntry* capi) {
    LogControl* log = LogOf(capi);
    if (log == nullptr) {
        return;
    }
    // The timer served the request that is about to go. If a cancel has already begun,
    // ClaimPending returns null and the cancel routine completes the request.
    StopTimer(log);
    if (PIRP irp = ClaimPending(log)) {
        CompleteRead(irp, STATUS_CANCELLED, 0);
    }
}

void LogClose(CapiEntry* capi) {
    LogControl* log = LogOf(capi);
    if (log == nullptr) {
        return;
    }
    // Cleared before the flush, so writers that test these fields stop adding records. The control
    // block and its pool stay allocated for the next open.
    log->enabled = 0;
    log->owner = nullptr;
    /* A read left pending would take the next records to a handle that no
       longer holds the log, and keep every later reader out. */
    LogCancelRead(capi);
    ForEachController(capi, [](Card* card) { F_Manufacturer(card, MANU_ORVA_LOG_DISABLE, 0); });
    // The request for a flush is posted before the flag is tried. If the flag is won, ReleaseBusy
    // does the dropping at once; if not, the present holder does it on its own release.
    InterlockedExchange(&log->flush_pending, 1);
    if (TryBusy(log)) {
        ReleaseBusy(log);
    }
}

void SetLogEnable(CapiEntry* capi, u8 on) {
    LogControl* log = LogOf(capi);
    if (log == nullptr) {
        return;
    }
    const u8 old = log->enabled;
    log->enabled = on;
    // The cards are told only when the log goes from off to on or back. A change from 1 to 2 is
    // stored without a call.
    if ((old != 0) != (on != 0)) {
        const u32 function = on != 0 ? MANU_ORVA_LOG_ENABLE : MANU_ORVA_LOG_DISABLE;
        ForEachController(capi, [function](Card* card) { F_Manufacturer(card, function, 0); });
    }
}

void SetAllLogOption(CapiEntry* capi, const u8 options[LOG_INSTANCES]) {
    bool changed = false;
    for (u32 instance = 0; instance < LOG_INSTANCES; ++instance) {
        Card* card = capi->cards[instance];
        if (card == nullptr) {
            continue;
        }
        const u8 old = capi->log_options[instance];
        // Only the bits under the mask are taken from the caller. With a mask of 0x0F, an old
        // value of 0xA3 and a new one of 0x15 give 0xA5.
        const u8 fresh = static_cast<u8>((old & ~orva::kLogOptionMask) |
                                         (options[instance] & orva::kLogOptionMask));
        capi->log_options[instance] = fresh;
        changed = changed || fresh != old;
        if (changed) {
            F_Manufacturer(card, MANU_ORVA_LOG_OPTION, fresh);
        }
    }
}

u8 AllowMlpControl(CapiEntry* capi) {
    LogControl* log = LogOf(capi);
    return log != nullptr && ReaderHolds(log) ? 1 : 0;
}

/* ------------------------------------------------------------ reader */

NTSTATUS CheckLog(CapiEntry* capi, PIRP irp, u8 hold) {
    LogControl* log = LogOf(capi);
    if (irp == nullptr) {
        if (log == nullptr || log->pending == nullptr) {
            return STATUS_SUCCESS;
        }
        const LONG half = static_cast<LONG>(log->reader_size >> 1);
        // With hold set the filling is skipped, yet the timer below may still be started, so a
        // held record reaches the reader by the timer at the latest delay.
        if (hold == 0 && log->queued_bytes >= half) {
            StopTimer(log);
            // Any result other than Completed falls through to the timer, so the records get
            // another chance if the request is still waiting.
            if (FillPending(log) == FillResult::Completed) {
                return STATUS_SUCCESS;
            }
        }
        // The compare-exchange lets one of several writers start the timer, and leaves a running
        // one with its first due time.
        if (log->queued_bytes > 0 && log->pending != nullptr &&
            InterlockedCompareExchange(&log->timer_running, 1, 0) == 0) {
            StartTimer(log, LOG_READ_DELAY_MS);
        }
        return STATUS_SUCCESS;
    }

    if (log == nullptr) {
        CompleteRead(irp, STATUS_UNSUCCESSFUL, 0);
        return STATUS_UNSUCCESSFUL;
    }
    const u32 size = OutputLength(irp);
    // A buffer that cannot even hold the record count is refused before it can become the pending
    // read.
    if (size < orva::kLogReadCountSize || irp->AssociatedIrp.SystemBuffer == nullptr) {
        CompleteRead(irp, STATUS_BUFFER_TOO_SMALL, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    switch (StartRead(log, irp, size)) {
    case ReadStart::Busy:
        CompleteRead(irp, STATUS_DEVICE_BUSY, 0);
        return STATUS_DEVICE_BUSY;
    case ReadStart::Cancelled:
        CompleteRead(irp, STATUS_CANCELLED, 0);
        // StartRead has already marked the request pending, so STATUS_PENDING must be returned
        // although it is completed with STATUS_CANCELLED.
        return STATUS_PENDING;
    case ReadStart::Pending:
        if (log->queued_bytes > 0) {
            // A timer left over from earlier is stopped first, so that the delay is counted from
            // this request.
            StopTimer(log);
            StartTimer(log, LOG_READ_DELAY_MS);
        }
        return STATUS_PENDING;
    case ReadStart::CopyNow:
        break;
    }
    StopTimer(log);
    // StartRead took the busy flag for this copy, and it is released before the request is
    // completed.
    const u32 bytes = CopyRecords(log, irp);
    ReleaseBusy(log);
    // Enough bytes were queued, but the first record is larger than the buffer. The read fails
    // instead of waiting, and the record stays at the head of the queue.
    if (bytes == 0) {
        CompleteRead(irp, STATUS_UNSUCCESSFUL, 0);
        return STATUS_UNSUCCESSFUL;
    }
    CompleteRead(irp, STATUS_SUCCESS, bytes);
    return STATUS_SUCCESS;
}

NTSTATUS CopyLogToIrp(CapiEntry* capi, PIRP irp) {
    LogControl* log = LogOf(capi);
    if (log == nullptr || irp == nullptr || !TryBusy(log)) {
        return STATUS_UNSUCCESSFUL;
    }
    const u32 bytes = CopyRecords(log, irp);
    ReleaseBusy(log);
    // On failure nothing has been written to the buffer and the request is still the caller's to
    // complete; on success it is completed below.
    if (bytes == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    IoSetCancelRoutine(irp, nullptr);
    CompleteRead(irp, STATUS_SUCCESS, bytes);
    return STATUS_SUCCESS;
}

void LogCancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    auto* log = static_cast<LogControl*>(irp->Tail.Overlay.DriverContext[0]);
    // The I/O manager calls this with the cancel spin lock held. It is given back, at the IRQL
    // saved in the request, before the log's own lock is taken.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        SpinLockGuard guard(&log->request_lock);
        // The comparison protects a different request that may be the pending one.
        if (log->pending == irp) {
            log->pending = nullptr;
        }
    }
    CompleteRead(irp, STATUS_CANCELLED, 0);
}

void CheckProc(PKDPC, PVOID context, PVOID, PVOID) {
    LogControl* log = LogOf(static_cast<CapiEntry*>(context));
    if (log == nullptr) {
        return;
    }
    // Cleared first, so that a writer arriving from now on can start the timer again.
    InterlockedExchange(&log->timer_running, 0);
    if (log->pending == nullptr) {
        return;
    }
    // Someone is copying at this moment, so the timer is set once more for a short retry. After
    // the other results no timer is started here; the next writer's CheckLog does that.
    if (FillPending(log) == FillResult::Busy) {
        StartTimer(log, LOG_BUSY_RETRY_MS);
    }
}

/* ------------------------------------------------------------ writers */

void Log_Channel_Data(Card* card, const u8* data, u16 length, u16 channel, u8 direction) {
    LogControl* log = LogOfCard(card);
    // The plain read of busy is a cheap early way out. TryBusy stands last, so a failed test
    // before it leaves no flag to release, and the instance is checked before it indexes the
    // options.
    if (log == nullptr || log->busy != 0 || log->enabled == 0 || !ValidInstance(card->instance) ||
        !TryBusy(log)) {
        return;
    }
    // Channels 0 to 2 are accepted; the test comes before the number is turned into an option bit.
    if (channel > 2) {
        ReleaseBusy(log);
        return;
    }
    const u8 instance = card->instance;
    if ((card->capi->log_options[instance] &
         orva::channel_option(static_cast<orva::LogChannel>(channel))) == 0) {
        if (ReaderHolds(log)) {
            LogFlow(log);
        }
        ReleaseBusy(log);
        CheckLog(card->capi, nullptr, 0);
        return;
    }
    u8* record = AllocMsg(log, LogReserve::Keep);
    if (record == nullptr) {
        ReleaseBusy(log);
        return;
    }
    const u32 room = Smaller(log->record_size, EntryOf(record)->size) - orva::kChannelDataHeadSize;
    // The data is cut to what fits, while full_length keeps the original size. With room for 500
    // bytes, a block of 2000 is stored as 500 with full_length 2000. Null data gives a record with
    // its head only.
    const u32 copied = data != nullptr ? Smaller(length, room) : 0;
    reinterpret_cast<orva::ChannelDataRecordHead*>(record)->full_length = length;
    RtlCopyMemory(record + orva::kChannelDataHeadSize, data, copied);
    const u8 argument =
        orva::channel_data_argument(instance, static_cast<orva::LogDirection>(direction & 1),
                                    static_cast<orva::LogChannel>(channel));
    StampRecord(record, LogType(LogRecordType::LOGREC_CHANNEL_DATA), argument,
                orva::kChannelDataHeadSize + copied);
    QueueRecord(log, record);
    ReleaseBusy(log);
    CheckLog(card->capi, nullptr, 0);
}

void LogFlow(LogControl* log) {
    // The flag allows one overflow record on the queue at a time, until it is copied or dropped.
    // The caller holds busy and calls CheckLog itself after releasing it.
    if (log->flow != 0 || !ReaderHolds(log)) {
        return;
    }
    u8* record = AllocMsg(log, LogReserve::Keep);
    if (record == nullptr) {
        return;
    }
    // Set only once a record is in hand: set earlier, an empty pool would leave the flag up with
    // nothing queued to clear it.
    InterlockedExchange(&log->flow, 1);
    StampRecord(record, LogType(LogRecordType::LOGREC_OVERFLOW), 0, orva::kLogShortRecordSize);
    QueueRecord(log, record);
}

void Log_Capi(Card* card, const u8* message) {
    LogControl* log = LogOfCard(card);
    if (log == nullptr || message == nullptr || log->busy != 0 || log->enabled == 0 ||
        !ValidInstance(card->instance) ||
        (card->capi->log_options[card->instance] & orva::kLogOptionCapi) == 0 || !TryBusy(log)) {
        return;
    }
    // A CAPI message begins with its total length in two little-endian bytes, and the command byte
    // is at offset 4. The message must therefore have at least five readable bytes, and as many as
    // its length tells.
    const u16 total = orva::load_le16(message);
    const u8 command = message[4];
    /* A message shorter than its own header has no command to tell. */
    if (total < CAPI_HEADER_SIZE || command == CAPI_DATA_B3 || command == CAPI_MANUFACTURER) {
        ReleaseBusy(log);
        return;
    }
    u8* record = AllocMsg(log, LogReserve::Keep);
    if (record == nullptr) {
        ReleaseBusy(log);
        return;
    }
    // A long message is cut to the record, but the length inside its copied header still tells the
    // full size.
    const u32 copied =
        Smaller(total, Smaller(log->record_size, EntryOf(record)->size) - orva::kLogRecordHeadSize);
    RtlCopyMemory(record + orva::kLogRecordHeadSize, message, copied);
    StampRecord(record, LogType(LogRecordType::LOGREC_CAPI), card->instance,
                orva::kLogRecordHeadSize + copied);
    QueueRecord(log, record);
    ReleaseBusy(log);
    CheckLog(card->capi, nullptr, 0);
}

u8 Log_StringN(CapiEntry* capi, const char* text, u32 length, u8 instance, u8 level, u8 hold) {
    LogControl* log = LogOf(capi);
    if (log == nullptr || log->busy != 0 || log->enabled == 0 || !TryBusy(log)) {
        return 0;
    }
    // The level is checked before it selects an option bit, and the instance before it indexes the
    // options.
    if (level > orva::kMaxTextLevel || !ValidInstance(instance) ||
        (capi->log_options[instance] & orva::text_level_option(level)) == 0) {
        ReleaseBusy(log);
        return 0;
    }
    WriteText(log, LogType(LogRecordType::LOGREC_STRING), orva::text_argument(instance, level),
              text, TextLength(text, length), LogReserve::Keep);
    ReleaseBusy(log);
    CheckLog(capi, nullptr, hold);
    // 1 means that the text was admitted, not that all of it was queued: WriteText may have run
    // out of records, or the text may have been empty.
    return 1;
}

u8 Log_String(CapiEntry* capi, const char* text, u8 instance, u8 level, u8 hold) {
    // With no real limit on the length, the text must end with a zero.
    return Log_StringN(capi, text, UINT32_MAX, instance, level, hold);
}

namespace {

// Makes the tests that Log_StringN repeats later, apart from the busy flag, so that unwanted trace
// lines are turned away before any formatting.
bool StateTextWanted(Card* card) {
    if (card == nullptr || card->capi == nullptr) {
        return false;
    }
    const LogControl* log = LogOf(card->capi);
    return log != nullptr && log->enabled != 0 && ValidInstance(card->instance) &&
           (card->capi->log_options[card->instance] & orva::text_level_option(LOG_LEVEL_STATE)) !=
               0;
}

const char* NameOrUnknown(const char* name) {
    return name != nullptr ? name : "unknown";
}

void LogStateText(Card* card, const char* format, const char* machine, const char* a,
                  const char* b) {
    if (!StateTextWanted(card)) {
        return;
    }
    char text[128];
    // snprintf cuts the line to 127 characters and a zero. Null names are replaced first, because
    // a null string for %s is undefined. The format has to take exactly three strings.
    std::snprintf(text, sizeof text, format, NameOrUnknown(machine), NameOrUnknown(a),
                  NameOrUnknown(b));
    /* Held: a trace line never completes the reader's request itself. */
    Log_String(card->capi, text, card->instance, LOG_LEVEL_STATE, 1);
}

} // namespace

/* A state-machine text of the card is wanted: the log takes texts and the
   card's instance admits the trace level. */
BOOLEAN Log_StateTraced(Card* card) {
    return StateTextWanted(card) ? TRUE : FALSE;
}

void Log_StateChange(Card* card, const char* machine, const char* from, const char* to) {
    LogStateText(card, "%s: %s -> %s", machine, from, to);
}

void Log_Unhandled(Card* card, const char* machine, const char* state, const char* event) {
    // The event is passed before the state, because the format names it first: machine M, state S
    // and event E give "M: E not handled in S".
    LogStateText(card, "%s: %s not handled in %s", machine, event, state);
}

u8 Log_NDIS(CapiEntry* capi, u8 instance, u32 w0, u32 w1, const u8* data, u32 w2, u32 w3,
            u32 length) {
    LogControl* log = LogOf(capi);
    if (log == nullptr || log->busy != 0 || log->enabled == 0 || !TryBusy(log)) {
        return 0;
    }
    // The sub type in w0 also selects the option bit that admits the record.
    const u8 bit = orva::ndis_option(w0);
    if (!ValidInstance(instance) || (capi->log_options[instance] & bit) == 0) {
        ReleaseBusy(log);
        return 0;
    }
    u8* record = AllocMsg(log, LogReserve::Keep);
    if (record != nullptr) {
        const u32 room =
            Smaller(log->record_size, EntryOf(record)->size) - orva::kNdisRecordHeadSize;
        // The copy is bounded by length and the room in the record. w2 is only recorded: a w2 of
        // 100 gives a trace_length of 116, whatever number of bytes was copied.
        const u32 copied = data != nullptr ? Smaller(length, room) : 0;
        auto* trace = reinterpret_cast<orva::NdisRecordHead*>(record);
        trace->trace_length = static_cast<u16>(w2 + 16);
        trace->sub_type = w0;
        trace->value1 = w1;
        trace->value2 = w3;
        trace->value3 = w2;
        RtlCopyMemory(record + orva::kNdisRecordHeadSize, data, copied);
        StampRecord(record, LogType(LogRecordType::LOGREC_NDIS), instance,
                    orva::kNdisRecordHeadSize + copied);
        QueueRecord(log, record);
    }
    ReleaseBusy(log);
    // Held, so a trace record never completes the reader's request itself. The result is 1 even
    // when the pool had no record to give.
    CheckLog(capi, nullptr, 1);
    return 1;
}

u8 Log_System(CapiEntry* capi, const char* text, u8 instance) {
    LogControl* log = LogOf(capi);
    // System texts pass without a look at the enable flag or the options, and may use the reserve.
    // The result is 1 on every path, so it does not tell whether anything was queued.
    if (log == nullptr || !TryBusy(log)) {
        return 1;
    }
    WriteText(log, LogType(LogRecordType::LOGREC_SYSTEM), instance, text,
              TextLength(text, UINT32_MAX), LogReserve::Use);
    ReleaseBusy(log);
    CheckLog(capi, nullptr, 0);
    return 1;
}

void ChannelLog(Card* card) {
    LogControl* log = LogOfCard(card);
    // The condition is a reader and not the enable flag, so channel states are still recorded
    // while the log is switched off for other writers.
    if (log == nullptr || log->busy != 0 || !ReaderHolds(log) || !TryBusy(log)) {
        return;
    }
    u8* record = AllocMsg(log, LogReserve::Use);
    if (record == nullptr) {
        ReleaseBusy(log);
        return;
    }
    reinterpret_cast<orva::ChannelStateRecord*>(record)->channel_state = card->channel_state;
    // The one byte behind the head is the channel state.
    StampRecord(record, LogType(LogRecordType::LOGREC_CHANNEL_STATE), card->instance,
                orva::kLogRecordHeadSize + 1);
    QueueRecord(log, record);
    ReleaseBusy(log);
    CheckLog(card->capi, nullptr, 0);
}

void LogVersion(Card* card, const u8* version) {
    LogControl* log = LogOfCard(card);
    if (log == nullptr || version == nullptr || log->busy != 0 || !ReaderHolds(log) ||
        !TryBusy(log)) {
        return;
    }
    u8* record = AllocMsg(log, LogReserve::Use);
    if (record == nullptr) {
        ReleaseBusy(log);
        return;
    }
    // The whole field is copied whatever it contains, so the caller's buffer must be at least that
    // long.
    RtlCopyMemory(reinterpret_cast<orva::VersionRecord*>(record)->version, version,
                  sizeof(orva::VersionRecord::version));
    StampRecord(record, LogType(LogRecordType::LOGREC_VERSION), card->instance,
                sizeof(orva::VersionRecord));
    QueueRecord(log, record);
    ReleaseBusy(log);
    CheckLog(card->capi, nullptr, 0);
}

void NotifyLog(CapiEntry* capi) {
    LogControl* log = LogOf(capi);
    if (log == nullptr || !TryBusy(log)) {
        return;
    }
    u8* record = AllocMsg(log, LogReserve::Use);
    if (record != nullptr) {
        // The type alone is the message. The short form has no argument byte, so the 0 passed here
        // is not stored.
        StampRecord(record, LogType(LogRecordType::LOGREC_NAMES_CHANGED), 0,
                    orva::kLogShortRecordSize);
        QueueRecord(log, record);
    }
    ReleaseBusy(log);
    CheckLog(capi, nullptr, 0);
}

u8 Log_MlpOnNotify(CapiEntry* capi, u16 applid, const char* name, u8 mode) {
    // The mode travels in the record's argument byte. The result is 1 only if the notice was
    // queued.
    return WriteMlp(capi, LogType(LogRecordType::LOGREC_MLP_ON), applid, name, mode);
}

u8 Log_MlpOffNotify(CapiEntry* capi, u16 applid, u8 mode) {
    // No name is needed, as WriteMlp does not touch the name for this type and writes the shorter
    // record.
    return WriteMlp(capi, LogType(LogRecordType::LOGREC_MLP_OFF), applid, nullptr, mode);
}

u8 Log_MlpStsNotify(CapiEntry* capi, u16 applid, const char* name, u8 mode) {
    return WriteMlp(capi, LogType(LogRecordType::LOGREC_MLP_STATUS), applid, name, mode);
}


} // namespace isdnorva
