/* The Win32 device interface: the dispatch routine, the handle contexts, the
   manufacturer control functions and the Win32 completion thread. The model
   is told in w32if.h.

   Every block a request carries is outside input: each function reads only
   after checking that the input holds what it reads, and writes only after
   checking that the output holds what it writes. A short input is refused
   with STATUS_INVALID_PARAMETER, a short output with STATUS_BUFFER_TOO_SMALL.
   The functions that change the configuration or the adapters, and those
   that reach the log, which carries every application's traffic, are
   refused with STATUS_ACCESS_DENIED to a handle not opened by an
   administrator. */
#include "w32if.h"

#include "capi_down.h"
#include "capi_path.h"
#include "orvalog.h"
#include "regutil.h"
#include "threads.h"

#include "orva/isdnorva_ioctl.h"
#include "orva/manufacturer.h"

#include <cstring>

namespace isdnorva {

/* Stand-ins for the calls of the down path, the adapter families and the
   multilink manager, until those are built; each is weak, so that the real
   definition replaces it. Each answers as for an adapter or a bundle that is
   not there. */

/* FIXME: the adapter families fill this in; the passive family answers three
   zero bytes. */
ORVA_STAND_IN u32 ISDNORVA_GetFirmware(Card*, u8* out) {
    out[0] = out[1] = out[2] = 0;
    return 3;
}
namespace {

enum : u32 {
    W32_TAG = 0x206D6457, /* 'Wdm ' */
    LOG_LEVEL_W32 = 4,
    LOG_CONTROLLER_W32 = 15,
    DEFAULT_MSG_BUFFER = 2048,
    DEFAULT_CONNECTIONS = 1,
    DEFAULT_BLOCKS = 7,
    DEFAULT_BLOCK_LENGTH = 2048,
    NDIS_MSG_BUFFER = 2048,
    NDIS_CONNECTIONS = 1,
    NDIS_BLOCKS = 4,
    NDIS_BLOCK_LENGTH = 1532,
    COMMAND_HEAD = 4,      /* the function code of a ManufacturerCommand */
    CARD_INDEX_OFFSET = 4, /* the card index byte of the functions that name a card */
    CARD_INDEX_END = 5,
    LOOPBACK_END = 12,
    LOG_OPEN_END = 8,
    LOG_ENABLE_END = 5,
    LOG_OPTION_END = 20,
    SET_ISDN_END = 267,
    SET_NDIS_PROFILE = 20,                 /* the channel profile behind the line name */
    SET_NDIS_END = SET_NDIS_PROFILE + 136, /* at least the profile's head */
    NAME_FIELD = 16,
    GET_CONTROLLER_END = 20,
    CHANGE_NAME_END = 36,
    MLP_CONTROL_END = 22,
    MLP_OPERATION_OFFSET = 12,
    MLP_GET_STATUS = 133,
    MLP_STATUS_SIZE = 368,
    NDIS_ANSWER_SIZE = 6,
    REGISTER_BLOCK_SIZE = 32,
    REGISTER_PARAMS_SIZE = 8,
    POINTERS_SIZE = 8,
    APPLID_SIZE = 2,
    SERIAL_SIZE = 8,
    MANUFACTURER_OUTPUT_MIN = 64,
    STATISTICS_SIZE = sizeof(ChannelStatistics),
};

const char SERIAL_NUMBER[SERIAL_SIZE] = "0004711";
const char MANUFACTURER_NAME[] = "ISDNORVA";

/* Guards the W32Context list and every pending list. */
KSPIN_LOCK w32_lock = 0;
u32 next_context_id = 1;

void W32Log(CapiEntry* capi, const char* text) {
    Log_String(capi, text, LOG_CONTROLLER_W32, LOG_LEVEL_W32, 0);
}

BOOLEAN IsLogReader(CapiEntry* capi, PFILE_OBJECT file) {
    return capi->log != nullptr && file != nullptr && capi->log->owner == file;
}

void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

/* ---------------------------------------------------------- contexts */
/* The lookups run with w32_lock held. */

W32Context* FindW32Context_HANDLE(CapiEntry* capi, PFILE_OBJECT file) {
    for (W32Context* c = capi->w32_contexts; c != nullptr; c = c->next) {
        if (c->file_object == file) {
            return c;
        }
    }
    return nullptr;
}

W32Context* FindW32Context_ID(CapiEntry* capi, PFILE_OBJECT file, u16 applid) {
    for (W32Context* c = capi->w32_contexts; c != nullptr; c = c->next) {
        if (c->file_object == file && c->applid == applid) {
            return c;
        }
    }
    return nullptr;
}

W32Context* FindW32Context_SIGNAL(CapiEntry* capi, u32 id) {
    for (W32Context* c = capi->w32_contexts; c != nullptr; c = c->next) {
        if (c->id == id) {
            return c;
        }
    }
    return nullptr;
}

/* The context whose pending list holds the request, or null. */
W32Context* FindW32Context_IRP(CapiEntry* capi, PIRP irp) {
    for (W32Context* c = capi->w32_contexts; c != nullptr; c = c->next) {
        for (PLIST_ENTRY e = c->pending.Flink; e != &c->pending; e = e->Flink) {
            if (e == &irp->Tail.Overlay.ListEntry) {
                return c;
            }
        }
    }
    return nullptr;
}

/* A new context at the tail of the list; its id, or 0 when there is no
   memory. */
u32 AllocateW32Context(CapiEntry* capi, PFILE_OBJECT file, u8 by_id) {
    auto* c =
        static_cast<W32Context*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(W32Context), W32_TAG));
    if (c == nullptr) {
        return 0;
    }
    RtlZeroMemory(c, sizeof(W32Context));
    c->file_object = file;
    c->by_id = by_id;
    InitializeListHead(&c->pending);
    SpinLockGuard guard(&w32_lock);
    c->id = next_context_id++;
    if (next_context_id == 0) {
        next_context_id = 1;
    }
    W32Context** tail = &capi->w32_contexts;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = c;
    return c->id;
}

/* Takes every waiting request off the list; the caller holds w32_lock when
   the list is still reachable. A request whose cancel routine has already
   been taken is left to it. */
void DetachPending(PLIST_ENTRY list, PLIST_ENTRY out) {
    while (!IsListEmpty(list)) {
        PLIST_ENTRY e = RemoveHeadList(list);
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            InsertTailList(out, e);
        } else {
            InitializeListHead(e);
        }
    }
}

/* Completes the detached requests with STATUS_CANCELLED. */
void CancelAll(PLIST_ENTRY detached) {
    while (!IsListEmpty(detached)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(detached), IRP, Tail.Overlay.ListEntry);
        Complete(irp, STATUS_CANCELLED, 0);
    }
}

/* Unlinks the context of that id, cancels its waiting requests, releases its
   application when `release` says so and frees it; the status of the
   release (STATUS_INVALID_HANDLE when it had none). */
enum class Release : u8 { Keep, Application };

NTSTATUS FreeW32Context(CapiEntry* capi, u32 id, Release release) {
    W32Context* found = nullptr;
    LIST_ENTRY detached;
    InitializeListHead(&detached);
    {
        SpinLockGuard guard(&w32_lock);
        for (W32Context** link = &capi->w32_contexts; *link != nullptr; link = &(*link)->next) {
            if ((*link)->id == id) {
                found = *link;
                *link = found->next;
                break;
            }
        }
        if (found != nullptr) {
            DetachPending(&found->pending, &detached);
        }
    }
    if (found == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (release == Release::Application) {
        status = info2w32err(found->applid != 0 ? ISDNORVA_capi_release(capi, found->applid)
                                                : static_cast<u16>(CAPI_INFO_ILLEGAL_APPLID));
    }
    DropNotifyNodes(capi, found->id);
    CancelAll(&detached);
    ExFreePoolWithTag(found, W32_TAG);
    return status;
}

/* What a request of the handle needs of its context, copied under the lock. */
struct ContextView {
    u32 id;
    u16 applid;
};

enum class Lookup : u8 { First, ByApplId };

BOOLEAN ViewContext(CapiEntry* capi, PFILE_OBJECT file, Lookup how, u16 applid, ContextView* view) {
    SpinLockGuard guard(&w32_lock);
    W32Context* c = how == Lookup::First ? FindW32Context_HANDLE(capi, file)
                                         : FindW32Context_ID(capi, file, applid);
    if (c == nullptr) {
        return FALSE;
    }
    view->id = c->id;
    view->applid = c->applid;
    return TRUE;
}

/* Stores a freshly registered application in the context of that id and
   points its signal at the completion thread. FALSE when the context is gone
   or got an application meanwhile; the application is then released. */
BOOLEAN BindApplication(CapiEntry* capi, u32 id, u16 applid, u8 by_id, u8 ndis) {
    BOOLEAN bound = FALSE;
    {
        SpinLockGuard guard(&w32_lock);
        W32Context* c = FindW32Context_SIGNAL(capi, id);
        if (c != nullptr && c->applid == 0) {
            c->applid = applid;
            c->by_id = static_cast<u8>(c->by_id | by_id);
            c->ndis = ndis;
            bound = TRUE;
        }
    }
    if (!bound) {
        ISDNORVA_capi_release(capi, applid);
        return FALSE;
    }
    ISDNORVA_capi_set_signal(capi, applid, &W32CallBack, id);
    return TRUE;
}

/* Gives a context without application its default application; the
   application, or 0. */
u16 CheckID(CapiEntry* capi, const ContextView& view) {
    if (view.applid != 0) {
        return view.applid;
    }
    u16 applid = 0;
    const u16 info = ISDNORVA_capi_register(capi, DEFAULT_MSG_BUFFER, DEFAULT_CONNECTIONS,
                                            DEFAULT_BLOCKS, DEFAULT_BLOCK_LENGTH, nullptr, &applid,
                                            NOT_NAMED, nullptr, SLOTS_DESCENDING);
    if (info != CAPI_INFO_OK || !BindApplication(capi, view.id, applid, 0, 0)) {
        return 0;
    }
    return applid;
}

/* ---------------------------------------------------------- messages */

BOOLEAN IsDataB3(const u8* message, u8 subcommand) {
    return message[CAPI_OFFSET_COMMAND] == CAPI_DATA_B3 &&
           message[CAPI_OFFSET_SUBCOMMAND] == subcommand;
}

/* Bytes of the waiting message and of its data block. */
u32 TransferLength(const u8* message) {
    const u16 length = capi_get_u16(message);
    if (IsDataB3(message, CAPI_IND) && length >= DATA_B3_SIZE_64) {
        return length + static_cast<u32>(capi_get_u16(message + DATA_B3_OFFSET_LENGTH));
    }
    return length;
}

/* Copies a waiting message and, for a DATA_B3_IND, its data block; the
   copy's Data is 0 and its Data64 the address `data_address` by which the
   receiver reaches the copied data. */
void CopyMessage(const u8* message, u8* to, u8* data_to, u64 data_address) {
    const u16 length = capi_get_u16(message);
    RtlCopyMemory(to, message, length);
    if (IsDataB3(message, CAPI_IND) && length >= DATA_B3_SIZE_64) {
        const u16 data_length = capi_get_u16(message + DATA_B3_OFFSET_LENGTH);
        u64 block = 0;
        RtlCopyMemory(&block, message + DATA_B3_OFFSET_DATA64, sizeof block);
        RtlCopyMemory(data_to, reinterpret_cast<const u8*>(static_cast<std::uintptr_t>(block)),
                      data_length);
        capi_put_u32(to + DATA_B3_OFFSET_DATA, 0);
        RtlCopyMemory(to + DATA_B3_OFFSET_DATA64, &data_address, sizeof data_address);
    }
}

/* Where a get request wants its message. */
enum class GetKind : u8 { Read, PerHandle, ById, Ndis, Wait };

struct Destination {
    u8* message;
    u8* data; /* null: directly behind the message */
    u8* user; /* the caller's address of `message`, when known */
    u32 limit;
    BOOLEAN bounded;
};

BOOLEAN DestinationOf(PIRP irp, GetKind kind, Destination* d) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    d->data = nullptr;
    d->user = static_cast<u8*>(irp->UserBuffer);
    d->bounded = TRUE;
    d->message = static_cast<u8*>(irp->AssociatedIrp.SystemBuffer);
    if (kind == GetKind::Read) {
        d->limit = stack->Parameters.Read.Length;
    } else if (kind == GetKind::PerHandle) {
        /* A kernel caller names its two buffers by token; it answers for
           their size. */
        const u8* in = static_cast<const u8*>(irp->AssociatedIrp.SystemBuffer);
        d->message = static_cast<u8*>(KeLookupPointerToken(capi_get_u32(in)));
        d->data = static_cast<u8*>(KeLookupPointerToken(capi_get_u32(in + 4)));
        d->user = nullptr;
        d->limit = 0;
        d->bounded = FALSE;
        return d->message != nullptr && d->data != nullptr;
    } else {
        d->limit = stack->Parameters.DeviceIoControl.OutputBufferLength;
    }
    return d->message != nullptr || d->limit == 0;
}

enum class Delivery : u8 { Done, Nothing };

/* Hands the application's oldest message to the request, or tells that none
   waits. Runs with w32_lock held, so that no other request of the interface
   takes the message in between; the message is copied before the ring lets
   it go. */
Delivery Deliver(CapiEntry* capi, u16 applid, PIRP irp, GetKind kind, NTSTATUS* status,
                 ULONG_PTR* information) {
    *information = 0;
    /* A message lost for a full ring is told to the CAPI 2.0 application
       at its next get, before the messages that did fit (a ring that
       overflowed holds some, so its waits end). */
    if (kind == GetKind::ById && capi_take_lost(capi, applid)) {
        *status = info2w32err(CAPI_INFO_QUEUE_OVERFLOW);
        return Delivery::Done;
    }
    const u8* message = capi_peek_msg(capi, applid);
    if (message == nullptr) {
        return Delivery::Nothing;
    }
    const u32 total = TransferLength(message);
    if (kind == GetKind::Wait) {
        capi_put_u16(static_cast<u8*>(irp->AssociatedIrp.SystemBuffer), static_cast<u16>(total));
        *status = STATUS_SUCCESS;
        *information = APPLID_SIZE;
        return Delivery::Done;
    }
    Destination d;
    if (!DestinationOf(irp, kind, &d)) {
        *status = STATUS_INVALID_PARAMETER;
        return Delivery::Done;
    }
    if (d.bounded && d.limit < total) {
        *status = STATUS_BUFFER_TOO_SMALL;
        return Delivery::Done;
    }
    const u16 length = capi_get_u16(message);
    u8* data = d.data != nullptr ? d.data : d.message + length;
    const u64 address = d.data != nullptr   ? reinterpret_cast<std::uintptr_t>(d.data)
                        : d.user != nullptr ? reinterpret_cast<std::uintptr_t>(d.user) + length
                                            : 0;
    CopyMessage(message, d.message, data, address);
    const u8* taken = nullptr;
    *status = info2w32err(ISDNORVA_capi_get_message(capi, applid, &taken));
    *information = total;
    return Delivery::Done;
}

/* Makes the request wait on the context's list. After it is on the list the
   ring is looked at once more: a message that came after the first look
   found no request to wake, so the completion thread is woken for it. */
NTSTATUS Pend(CapiEntry* capi, u32 id, PIRP irp) {
    BOOLEAN cancelled = FALSE;
    u16 applid = 0;
    {
        SpinLockGuard guard(&w32_lock);
        W32Context* c = FindW32Context_SIGNAL(capi, id);
        if (c == nullptr) {
            cancelled = TRUE;
        } else {
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, &CancelRoutine);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                cancelled = TRUE;
            } else {
                InsertTailList(&c->pending, &irp->Tail.Overlay.ListEntry);
                applid = c->applid;
            }
        }
    }
    if (cancelled) {
        IoMarkIrpPending(irp);
        Complete(irp, STATUS_CANCELLED, 0);
        return STATUS_PENDING;
    }
    if (capi_peek_msg(capi, applid) != nullptr) {
        W32CallBack(capi, applid, id);
    }
    return STATUS_PENDING;
}

/* A get of the context of that id: answered at once, pended, or (for the
   by-id get) told that nothing waits. */
NTSTATUS Get(CapiEntry* capi, const ContextView& view, PIRP irp, GetKind kind) {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    Delivery delivery;
    {
        SpinLockGuard guard(&w32_lock);
        delivery = Deliver(capi, view.applid, irp, kind, &status, &information);
    }
    if (delivery == Delivery::Nothing) {
        if (kind == GetKind::ById) {
            status = STATUS_NO_MESSAGE_WAITING;
        } else {
            return Pend(capi, view.id, irp);
        }
    }
    Complete(irp, status, information);
    return status;
}

/* Whether the adapter of the message's controller has an analog-phone
   client. */
BOOLEAN PortHasClient(CapiEntry* capi, u32 address) {
    const u32 controller = address & CAPI_CONTROLLER_MASK;
    if (controller == 0 || controller > CAPI_CONTROLLERS) {
        return FALSE;
    }
    const Card* card = GetCardByIndex(capi, static_cast<u8>(controller - 1));
    return card != nullptr && (card->pots[0] != nullptr || card->pots[1] != nullptr);
}

/* A put of a message that lies at the start of `input` with its DATA_B3_REQ
   data directly behind it. The message and the data must lie inside the
   input; a DATA_B3_REQ goes down in its 64-bit form, Data 0 and Data64 the
   address of the data. */
NTSTATUS PutFromBuffer(CapiEntry* capi, PFILE_OBJECT file, u16 applid, u8* input, u32 input_length,
                       BOOLEAN set_applid) {
    if (input == nullptr || input_length < CAPI_MESSAGE_MIN) {
        return STATUS_INVALID_PARAMETER;
    }
    const u16 length = capi_get_u16(input);
    if (length < CAPI_MESSAGE_MIN || length > input_length) {
        return STATUS_INVALID_PARAMETER;
    }
    /* The MANUFACTURER functions that change an adapter come only from a
       handle an administrator opened. */
    if (input[CAPI_OFFSET_COMMAND] == CAPI_MANUFACTURER &&
        input[CAPI_OFFSET_SUBCOMMAND] == CAPI_REQ && length >= MANU_MIN &&
        ManuFunctionSender(capi_get_u32(input + MANU_OFFSET_FUNCTION)) ==
            ManuSender::Administrator &&
        !IoIsFileOpenedByAdministrator(file)) {
        return STATUS_ACCESS_DENIED;
    }
    if (input[CAPI_OFFSET_COMMAND] == CAPI_MANUFACTURER &&
        input[CAPI_OFFSET_SUBCOMMAND] == CAPI_REQ && length >= MANU_MIN &&
        ManuPortFunction(capi_get_u32(input + MANU_OFFSET_FUNCTION)) &&
        PortHasClient(capi, capi_get_u32(input + CAPI_OFFSET_ADDRESS)) &&
        !IoIsFileOpenedByAdministrator(file)) {
        return STATUS_ACCESS_DENIED;
    }
    if (set_applid) {
        capi_put_u16(input + CAPI_OFFSET_APPLID, applid);
    }
    if (!IsDataB3(input, CAPI_REQ)) {
        return info2w32err(ISDNORVA_capi_put_message(capi, applid, input, length));
    }
    if (length < DATA_B3_SIZE_32) {
        return STATUS_INVALID_PARAMETER;
    }
    const u32 data_length = capi_get_u16(input + DATA_B3_OFFSET_LENGTH);
    if (data_length > input_length - length) {
        return STATUS_INVALID_PARAMETER;
    }
    u8 request[DATA_B3_SIZE_64];
    RtlCopyMemory(request, input, DATA_B3_SIZE_32);
    capi_put_u16(request + CAPI_OFFSET_LENGTH, DATA_B3_SIZE_64);
    capi_put_u32(request + DATA_B3_OFFSET_DATA, 0);
    const u64 address = reinterpret_cast<std::uintptr_t>(input + length);
    RtlCopyMemory(request + DATA_B3_OFFSET_DATA64, &address, sizeof address);
    return info2w32err(ISDNORVA_capi_put_message(capi, applid, request, DATA_B3_SIZE_64));
}

/* ---------------------------------------------------------- manufacturer */

struct Request {
    CapiEntry* capi;
    PIRP irp;
    PFILE_OBJECT file;
    u8* buffer;
    u32 in;
    u32 out;
    BOOLEAN handed_on; /* someone else completes the request (the log's read) */
};

BOOLEAN NameIn(const u8* field, char name[NAME_FIELD]) {
    RtlCopyMemory(name, field, NAME_FIELD);
    return std::memchr(name, 0, NAME_FIELD) != nullptr;
}

/* The number of controller numbers given so far. */
u32 AssignedControllers(CapiEntry* capi) {
    return capi->next_controller > 0 ? capi->next_controller - 1u : 0u;
}

/* The card a function names by its index byte; its input holds the byte. */
Card* CardOf(const Request& r) {
    return GetCardByIndex(r.buffer[CARD_INDEX_OFFSET]);
}

/* The handlers of the manufacturer functions. Each runs once its row's
   checks have passed, so it reads only the input its row promises and
   writes only the output it promises, unless it checks the rest itself; it
   sets the answer's length. */
typedef NTSTATUS (*ManuHandler)(Request& r, ULONG_PTR* information);

NTSTATUS ManuLoopback(Request& r, ULONG_PTR*) {
    Card* card = CardOf(r);
    if (card == nullptr) {
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    if (card->channel_state & orva::kChannelStateBInUse) {
        return STATUS_DEVICE_BUSY;
    }
    F_Manufacturer(
        card, capi_get_u32(r.buffer + 8) != 0 ? orva::MANU_ORVA_LOOP_ON : orva::MANU_ORVA_LOOP_OFF,
        0);
    return STATUS_SUCCESS;
}

NTSTATUS ManuGetStatistics(Request& r, ULONG_PTR* information) {
    Card* card = CardOf(r);
    if (card == nullptr) {
        RtlZeroMemory(r.buffer, STATISTICS_SIZE);
    } else {
        /* Bit 0 of INFO clear: a terminal adapter, which counts on its own
           and is asked for fresh counters. */
        if ((card->info & 1) == 0 && card->started && card->ta_users > 0) {
            F_Manufacturer(card, orva::MANU_ORVA_STATISTICS, 0);
        }
        RtlCopyMemory(r.buffer, &card->statistics, STATISTICS_SIZE);
    }
    *information = STATISTICS_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS ManuLogOpen(Request& r, ULONG_PTR*) {
    /* A log reader's handle carries no default application: the handle's
       context without one goes once the log is its own. */
    const NTSTATUS status = LogOpen(r.capi, capi_get_u32(r.buffer + 4), r.file);
    if (NT_SUCCESS(status)) {
        u32 empty = 0;
        {
            SpinLockGuard guard(&w32_lock);
            if (W32Context* c = FindW32Context_ID(r.capi, r.file, 0)) {
                empty = c->id;
            }
        }
        if (empty != 0) {
            FreeW32Context(r.capi, empty, Release::Keep);
        }
    }
    return status;
}

NTSTATUS ManuLogClose(Request& r, ULONG_PTR*) {
    if (!IsLogReader(r.capi, r.file)) {
        return STATUS_ACCESS_DENIED;
    }
    LogClose(r.capi);
    return STATUS_SUCCESS;
}

NTSTATUS ManuLogEnable(Request& r, ULONG_PTR*) {
    SetLogEnable(r.capi, r.buffer[4]);
    return STATUS_SUCCESS;
}

NTSTATUS ManuLogOption(Request& r, ULONG_PTR*) {
    u8 options[LOG_INSTANCES];
    RtlCopyMemory(options, r.buffer + 4, LOG_INSTANCES);
    SetAllLogOption(r.capi, options);
    return STATUS_SUCCESS;
}

NTSTATUS ManuLogRead(Request& r, ULONG_PTR*) {
    /* Only the handle that holds the log reads its records. */
    if (!IsLogReader(r.capi, r.file)) {
        return STATUS_ACCESS_DENIED;
    }
    r.handed_on = TRUE;
    return CheckLog(r.capi, r.irp, 0);
}

NTSTATUS ManuGetCardNum(Request& r, ULONG_PTR* information) {
    capi_put_u32(r.buffer, AssignedControllers(r.capi));
    *information = 4;
    return STATUS_SUCCESS;
}

NTSTATUS ManuGetCardName(Request& r, ULONG_PTR* information) {
    if (r.buffer[4] >= AssignedControllers(r.capi)) {
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    Card* card = CardOf(r);
    if (card == nullptr) {
        r.buffer[0] = 0;
        *information = 1;
        return STATUS_SUCCESS;
    }
    const u32 length = static_cast<u32>(strnlen(card->name, CARD_NAME_SIZE - 1));
    if (r.out < length + 1) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(r.buffer, card->name, length);
    r.buffer[length] = 0;
    *information = length + 1;
    return STATUS_SUCCESS;
}

NTSTATUS ManuGetCardInfo(Request& r, ULONG_PTR* information) {
    Card* card = CardOf(r);
    if (card == nullptr) {
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    capi_put_u32(r.buffer, card->info);
    *information = 4;
    return STATUS_SUCCESS;
}

NTSTATUS ManuGetCardInstance(Request& r, ULONG_PTR* information) {
    Card* card = CardOf(r);
    if (card == nullptr) {
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    r.buffer[0] = card->instance;
    *information = 1;
    return STATUS_SUCCESS;
}

NTSTATUS ManuSetIsdn(Request& r, ULONG_PTR*) {
    const u32 line = capi_get_u32(r.buffer + 4);
    if (line == 0) {
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    ISDNORVA_ISDN(r.capi, line, r.buffer + 8);
    return STATUS_SUCCESS;
}

NTSTATUS ManuSetNdis(Request& r, ULONG_PTR*) {
    char name[NAME_FIELD];
    if (!NameIn(r.buffer + 4, name)) {
        return STATUS_INVALID_PARAMETER;
    }
    ISDNORVA_Ndis(r.capi, name, r.buffer + SET_NDIS_PROFILE, r.in - SET_NDIS_PROFILE);
    return STATUS_SUCCESS;
}

NTSTATUS ManuGetController(Request& r, ULONG_PTR* information) {
    char name[NAME_FIELD];
    if (!NameIn(r.buffer + 4, name)) {
        return STATUS_INVALID_PARAMETER;
    }
    for (u32 index = 0; index < AssignedControllers(r.capi); ++index) {
        Card* known = GetCardByIndex(index);
        if (known == nullptr) {
            capi_put_u32(r.buffer, 0);
            *information = 4;
            return STATUS_SUCCESS;
        }
        if (std::strncmp(known->name, name, CARD_NAME_SIZE) == 0) {
            capi_put_u32(r.buffer, known->controller);
            *information = 4;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_DEVICE_DOES_NOT_EXIST;
}

NTSTATUS ManuChangeName(Request& r, ULONG_PTR*) {
    char old_name[NAME_FIELD];
    char new_name[NAME_FIELD];
    if (capi_get_u32(r.buffer + 4) == 0) {
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    if (!NameIn(r.buffer + 4, old_name) || !NameIn(r.buffer + 20, new_name)) {
        return STATUS_INVALID_PARAMETER;
    }
    ISDNORVA_Change_Name(r.capi, old_name, new_name);
    return STATUS_SUCCESS;
}

NTSTATUS ManuGetFirmware(Request& r, ULONG_PTR* information) {
    Card* card = CardOf(r);
    if (card == nullptr) {
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    *information = ISDNORVA_GetFirmware(card, r.buffer);
    return STATUS_SUCCESS;
}

NTSTATUS ManuMlpControl(Request& r, ULONG_PTR* information) {
    if (capi_get_u32(r.buffer + MLP_OPERATION_OFFSET) == MLP_GET_STATUS &&
        r.out < MLP_STATUS_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    u8 block[MLP_CONTROL_END - COMMAND_HEAD];
    RtlCopyMemory(block, r.buffer + COMMAND_HEAD, sizeof block);
    r.irp->IoStatus.Status = STATUS_SUCCESS;
    r.irp->IoStatus.Information = 0;
    MLPControlMessage(r.capi, block, r.buffer, r.irp);
    *information = r.irp->IoStatus.Information;
    return r.irp->IoStatus.Status;
}

/* Who may call a manufacturer function: the functions that change the
   configuration or the adapters, and those that reach the log, which
   carries every application's traffic, need an administrator's handle. */
enum class ManuCaller : u8 { Anyone, Administrator };

/* One served manufacturer function: who may call it, the input bytes it
   reads (its function code included), the output bytes it writes before it
   knows more, and its handler. */
struct ManuFunction {
    u32 code;
    ManuCaller caller;
    u32 input;
    u32 output;
    ManuHandler handler;
};

constexpr ManuFunction MANU_FUNCTIONS[] = {
    {orva::MANUFACTURER_LOOPBACK, ManuCaller::Administrator, LOOPBACK_END, 0, ManuLoopback},
    {orva::MANUFACTURER_GET_STATISTICS, ManuCaller::Anyone, CARD_INDEX_END, STATISTICS_SIZE,
     ManuGetStatistics},
    {orva::MANUFACTURER_LOG_OPEN, ManuCaller::Administrator, LOG_OPEN_END, 0, ManuLogOpen},
    {orva::MANUFACTURER_LOG_CLOSE, ManuCaller::Anyone, COMMAND_HEAD, 0, ManuLogClose},
    {orva::MANUFACTURER_LOG_ENABLE, ManuCaller::Administrator, LOG_ENABLE_END, 0, ManuLogEnable},
    {orva::MANUFACTURER_LOG_OPTION, ManuCaller::Administrator, LOG_OPTION_END, 0, ManuLogOption},
    {orva::MANUFACTURER_LOG_READ, ManuCaller::Anyone, COMMAND_HEAD, 0, ManuLogRead},
    {orva::MANUFACTURER_GET_CARD_NUM, ManuCaller::Anyone, COMMAND_HEAD, 4, ManuGetCardNum},
    {orva::MANUFACTURER_GET_CARD_NAME, ManuCaller::Anyone, CARD_INDEX_END, 1, ManuGetCardName},
    {orva::MANUFACTURER_GET_CARD_INFO, ManuCaller::Anyone, CARD_INDEX_END, 4, ManuGetCardInfo},
    {orva::MANUFACTURER_GET_CARD_INSTANCE, ManuCaller::Anyone, CARD_INDEX_END, 1,
     ManuGetCardInstance},
    {orva::MANUFACTURER_SET_ISDN, ManuCaller::Administrator, SET_ISDN_END, 0, ManuSetIsdn},
    {orva::MANUFACTURER_SET_NDIS, ManuCaller::Administrator, SET_NDIS_END, 0, ManuSetNdis},
    {orva::MANUFACTURER_GET_CONTROLLER, ManuCaller::Anyone, GET_CONTROLLER_END, 4,
     ManuGetController},
    {orva::MANUFACTURER_CHANGE_NAME, ManuCaller::Administrator, CHANGE_NAME_END, 0, ManuChangeName},
    {orva::MANUFACTURER_GET_FIRMWARE, ManuCaller::Anyone, CARD_INDEX_END, 3, ManuGetFirmware},
    {orva::MANUFACTURER_MLP_CONTROL, ManuCaller::Administrator, MLP_CONTROL_END, 0, ManuMlpControl},
};

/* The table serves exactly the functions the interface names as served. */
constexpr BOOLEAN ServesTheNamedFunctions() {
    u32 rows = 0;
    for (const ManuFunction& f : MANU_FUNCTIONS) {
        if (!orva::is_served_manufacturer_function(f.code) || f.input < COMMAND_HEAD) {
            return FALSE;
        }
        for (const ManuFunction& g : MANU_FUNCTIONS) {
            if (&g != &f && g.code == f.code) {
                return FALSE;
            }
        }
        ++rows;
    }
    u32 served = 0;
    for (u32 code = orva::kManufacturerFunctionFirst; code <= orva::kManufacturerFunctionLast;
         ++code) {
        served += orva::is_served_manufacturer_function(code) ? 1 : 0;
    }
    return rows == served;
}
static_assert(ServesTheNamedFunctions());

const ManuFunction* FindManuFunction(u32 code) {
    for (const ManuFunction& f : MANU_FUNCTIONS) {
        if (f.code == code) {
            return &f;
        }
    }
    return nullptr;
}

/* One manufacturer function; STATUS_PENDING when the request now belongs to
   someone else (the log's read). The checks run in a fixed order: the
   function code, the caller, the input, the output. */
NTSTATUS Manufacturer(Request& r) {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    const ManuFunction* f =
        r.in >= COMMAND_HEAD ? FindManuFunction(capi_get_u32(r.buffer)) : nullptr;
    if (r.in < COMMAND_HEAD) {
        status = STATUS_INVALID_PARAMETER;
    } else if (f == nullptr) {
        status = STATUS_NOT_SUPPORTED;
    } else if (f->caller == ManuCaller::Administrator && !IoIsFileOpenedByAdministrator(r.file)) {
        status = STATUS_ACCESS_DENIED;
    } else if (r.in < f->input) {
        status = STATUS_INVALID_PARAMETER;
    } else if (r.out < f->output) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        status = f->handler(r, &information);
        if (r.handed_on) {
            return status;
        }
    }
    Complete(r.irp, status, information);
    return status;
}

/* ---------------------------------------------------------- device control */

NTSTATUS RegisterPerHandle(CapiEntry* capi, PFILE_OBJECT file, const u8* b, u32 in) {
    if (in < REGISTER_PARAMS_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        SpinLockGuard guard(&w32_lock);
        if (FindW32Context_HANDLE(capi, file) != nullptr) {
            W32Log(capi, "W32 CAPI REGISTER - Win32 Context Exist");
            return STATUS_TOO_MANY_SESSIONS;
        }
    }
    const u32 id = AllocateW32Context(capi, file, 0);
    if (id == 0) {
        return STATUS_TOO_MANY_SESSIONS;
    }
    u16 applid = 0;
    const u16 info = ISDNORVA_capi_register(capi, capi_get_u16(b), capi_get_u16(b + 2),
                                            capi_get_u16(b + 4), capi_get_u16(b + 6), nullptr,
                                            &applid, NOT_NAMED, nullptr, SLOTS_DESCENDING);
    if (info != CAPI_INFO_OK) {
        FreeW32Context(capi, id, Release::Keep);
        return info2w32err(info);
    }
    return BindApplication(capi, id, applid, 0, 0) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS RegisterById(CapiEntry* capi, PFILE_OBJECT file, u8* b, u32 in, u32 out,
                      ULONG_PTR* information) {
    if (in < REGISTER_BLOCK_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    if (out < APPLID_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const u32 named = capi_get_u32(b + 12);
    char name[NAME_FIELD];
    if (named != 0 && (!NameIn(b + 16, name) || name[0] == '\0')) {
        W32Log(capi, "W32 CAPI REGISTER - No Name");
        return STATUS_INVALID_PARAMETER;
    }
    u32 id = 0;
    BOOLEAN fresh = FALSE;
    {
        SpinLockGuard guard(&w32_lock);
        if (W32Context* c = FindW32Context_ID(capi, file, 0)) {
            c->by_id = 1;
            id = c->id;
        }
    }
    if (id == 0) {
        id = AllocateW32Context(capi, file, 1);
        fresh = TRUE;
        if (id == 0) {
            W32Log(capi, "W32 CAPI REGISTER - Create Win32 Context Fail");
            return STATUS_TOO_MANY_SESSIONS;
        }
    }
    u16 applid = 0;
    const u16 info = ISDNORVA_capi_register(capi, capi_get_u16(b), capi_get_u16(b + 2),
                                            capi_get_u16(b + 4), capi_get_u16(b + 6), nullptr,
                                            &applid, named != 0 ? NAMED : NOT_NAMED,
                                            named != 0 ? name : nullptr, SLOTS_DESCENDING);
    if (info != CAPI_INFO_OK) {
        if (fresh) {
            FreeW32Context(capi, id, Release::Keep);
        }
        return info2w32err(info);
    }
    if (!BindApplication(capi, id, applid, 1, 0)) {
        return STATUS_INVALID_HANDLE;
    }
    capi_put_u16(b, applid);
    *information = APPLID_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS NdisRegister(CapiEntry* capi, PFILE_OBJECT file, PIRP irp, u8* b, u32 in,
                      ULONG_PTR* information) {
    ContextView view;
    if (!ViewContext(capi, file, Lookup::First, 0, &view)) {
        return STATUS_INVALID_HANDLE;
    }
    if (view.applid != 0) {
        return STATUS_TOO_MANY_SESSIONS;
    }
    /* The profile head comes by token in the output-length slot, so the
       answer's room is judged by the input the miniport hands over. */
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const u8* profile = static_cast<const u8*>(
        KeLookupPointerToken(stack->Parameters.DeviceIoControl.OutputBufferLength));
    if (b == nullptr || in < NDIS_ANSWER_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    char name[NAME_FIELD];
    if (profile == nullptr || !NameIn(profile, name)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (name[0] == '\0') {
        W32Log(capi, "W32 NDIS REGISTER - No Name");
        return STATUS_INVALID_PARAMETER;
    }
    const u8 controller = GetControllerByName(name);
    u16 applid = 0;
    Context* context = nullptr;
    const u16 info =
        ISDNORVA_capi_register(capi, NDIS_MSG_BUFFER, NDIS_CONNECTIONS, NDIS_BLOCKS,
                               NDIS_BLOCK_LENGTH, &context, &applid, NAMED, name, SLOTS_DESCENDING);
    if (info != CAPI_INFO_OK) {
        return info2w32err(info);
    }
    context->ndis_client = 1;
    RtlCopyMemory(context->ndis_profile, profile, NDIS_PROFILE_HEAD);
    context->profile = context->ndis_profile;
    if (!BindApplication(capi, view.id, applid, 1, 1)) {
        return STATUS_INVALID_HANDLE;
    }
    capi_put_u16(b, applid);
    capi_put_u32(b + 2, controller);
    *information = NDIS_ANSWER_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS NdisRelease(CapiEntry* capi, PFILE_OBJECT file) {
    u16 applid = 0;
    LIST_ENTRY detached;
    InitializeListHead(&detached);
    {
        SpinLockGuard guard(&w32_lock);
        W32Context* c = FindW32Context_HANDLE(capi, file);
        if (c == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        applid = c->applid;
        c->applid = 0;
        c->ndis = 0;
        DetachPending(&c->pending, &detached);
    }
    NTSTATUS status = STATUS_INVALID_HANDLE;
    if (applid != 0) {
        ISDNORVA_capi_set_signal(capi, applid, nullptr, 0);
        status = info2w32err(ISDNORVA_capi_release(capi, applid));
    }
    CancelAll(&detached);
    return status;
}

BOOLEAN IsInternalOnly(ULONG code) {
    return orva::is_internal_only_code(code);
}

NTSTATUS DeviceControl(CapiEntry* capi, PIRP irp, BOOLEAN internal) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const u32 in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const u32 out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    u8* b = static_cast<u8*>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    ContextView view;

    if (IsInternalOnly(code) && !internal) {
        Complete(irp, STATUS_ILLEGAL_FUNCTION, 0);
        return STATUS_ILLEGAL_FUNCTION;
    }
    switch (code) {
    case orva::IOCTL_ORVA_CAPI_REGISTER:
        status = RegisterPerHandle(capi, file, b, in);
        break;
    case orva::IOCTL_ORVA_CAPI_RELEASE:
        if (!ViewContext(capi, file, Lookup::First, 0, &view)) {
            status = STATUS_INVALID_HANDLE;
        } else {
            status = FreeW32Context(capi, view.id, Release::Application);
        }
        break;
    case orva::IOCTL_ORVA_CAPI_PUT_MESSAGE: {
        if (in < POINTERS_SIZE) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        u8* message = static_cast<u8*>(KeLookupPointerToken(capi_get_u32(b)));
        u8* data = static_cast<u8*>(KeLookupPointerToken(capi_get_u32(b + 4)));
        if (!ViewContext(capi, file, Lookup::First, 0, &view)) {
            status = STATUS_INVALID_HANDLE;
            break;
        }
        const u16 applid = CheckID(capi, view);
        if (applid == 0) {
            status = STATUS_INVALID_HANDLE;
        } else if (message == nullptr) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            const u16 length = capi_get_u16(message);
            capi_put_u16(message + CAPI_OFFSET_APPLID, applid);
            if (IsDataB3(message, CAPI_REQ) && length >= DATA_B3_SIZE_32) {
                u8 request[DATA_B3_SIZE_64];
                RtlCopyMemory(request, message, DATA_B3_SIZE_32);
                capi_put_u16(request, DATA_B3_SIZE_64);
                capi_put_u32(request + DATA_B3_OFFSET_DATA, 0);
                const u64 address = reinterpret_cast<std::uintptr_t>(data);
                RtlCopyMemory(request + DATA_B3_OFFSET_DATA64, &address, sizeof address);
                status =
                    info2w32err(ISDNORVA_capi_put_message(capi, applid, request, DATA_B3_SIZE_64));
            } else {
                status = info2w32err(ISDNORVA_capi_put_message(capi, applid, message, length));
            }
        }
        break;
    }
    case orva::IOCTL_ORVA_CAPI_GET_MESSAGE:
        if (in < POINTERS_SIZE) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        if (!ViewContext(capi, file, Lookup::First, 0, &view)) {
            status = STATUS_INVALID_HANDLE;
            break;
        }
        view.applid = CheckID(capi, view);
        if (view.applid == 0) {
            status = STATUS_INVALID_HANDLE;
            break;
        }
        return Get(capi, view, irp, GetKind::PerHandle);
    case orva::IOCTL_ORVA_CAPI_GET_MANUFACTURER:
        if (out < MANUFACTURER_OUTPUT_MIN) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            RtlCopyMemory(b, MANUFACTURER_NAME, sizeof MANUFACTURER_NAME);
            information = sizeof MANUFACTURER_NAME;
        }
        break;
    case orva::IOCTL_ORVA_CAPI_GET_VERSION:
        if (out < CAPI_VERSION_SIZE) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            ISDNORVA_GetVersion(b);
            information = CAPI_VERSION_SIZE;
        }
        break;
    case orva::IOCTL_ORVA_CAPI_GET_SERIAL_NUMBER:
        if (out < SERIAL_SIZE) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            RtlCopyMemory(b, SERIAL_NUMBER, SERIAL_SIZE);
            information = SERIAL_SIZE;
        }
        break;
    case orva::IOCTL_ORVA_CAPI_GET_PROFILE:
        if (in < APPLID_SIZE) {
            status = STATUS_INVALID_PARAMETER;
        } else if (out < CAPI_PROFILE_SIZE) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            /* CAPI2032 sends the whole 32-bit controller number. */
            const u32 controller = in >= sizeof(u32) ? capi_get_u32(b) : capi_get_u16(b);
            /* An application asks a controller that is not there as CAPI
               has it answered: the request fails, and CAPI2032 tells
               0x2002. */
            if (controller != 0 && ISDNORVA_GetCardPointer(controller) == nullptr) {
                status = STATUS_DEVICE_DOES_NOT_EXIST;
                break;
            }
            RtlZeroMemory(b, CAPI_PROFILE_SIZE);
            ISDNORVA_GetProfile(capi, b, static_cast<u16>(controller));
            information = CAPI_PROFILE_SIZE;
        }
        break;
    case orva::IOCTL_ORVA_CAPI_REGISTER_ID:
        status = RegisterById(capi, file, b, in, out, &information);
        break;
    case orva::IOCTL_ORVA_CAPI_RELEASE_ID:
        if (in < APPLID_SIZE) {
            status = STATUS_INVALID_PARAMETER;
        } else if (capi_get_u16(b) == 0 ||
                   !ViewContext(capi, file, Lookup::ByApplId, capi_get_u16(b), &view)) {
            status = STATUS_INVALID_HANDLE;
        } else {
            status = FreeW32Context(capi, view.id, Release::Application);
        }
        break;
    case orva::IOCTL_ORVA_CAPI_PUT_MESSAGE_ID:
        if (in < CAPI_MESSAGE_MIN) {
            status = STATUS_INVALID_PARAMETER;
        } else if (capi_get_u16(b + CAPI_OFFSET_APPLID) == 0 ||
                   !ViewContext(capi, file, Lookup::ByApplId, capi_get_u16(b + CAPI_OFFSET_APPLID),
                                &view)) {
            status = STATUS_INVALID_HANDLE;
        } else {
            status = PutFromBuffer(capi, file, view.applid, b, in, FALSE);
        }
        break;
    case orva::IOCTL_ORVA_CAPI_GET_MESSAGE_ID:
    case orva::IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL: {
        const BOOLEAN wait = code == orva::IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL;
        if (in < APPLID_SIZE) {
            status = STATUS_INVALID_PARAMETER;
        } else if (wait && out < APPLID_SIZE) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else if (capi_get_u16(b) == 0 ||
                   !ViewContext(capi, file, Lookup::ByApplId, capi_get_u16(b), &view)) {
            status = STATUS_INVALID_HANDLE;
        } else {
            return Get(capi, view, irp, wait ? GetKind::Wait : GetKind::ById);
        }
        break;
    }
    case orva::IOCTL_ORVA_NDIS_REGISTER:
        status = NdisRegister(capi, file, irp, b, in, &information);
        break;
    case orva::IOCTL_ORVA_NDIS_RELEASE:
        status = NdisRelease(capi, file);
        break;
    case orva::IOCTL_ORVA_NDIS_PUT_MESSAGE:
        if (!ViewContext(capi, file, Lookup::First, 0, &view)) {
            status = STATUS_INVALID_HANDLE;
        } else if (in < CAPI_MESSAGE_MIN) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            status = PutFromBuffer(capi, file, capi_get_u16(b + CAPI_OFFSET_APPLID), b, in, FALSE);
        }
        break;
    case orva::IOCTL_ORVA_NDIS_GET_MESSAGE:
        if (!ViewContext(capi, file, Lookup::First, 0, &view) || view.applid == 0) {
            status = STATUS_INVALID_HANDLE;
            break;
        }
        return Get(capi, view, irp, GetKind::Ndis);
    case orva::IOCTL_ORVA_MANUFACTURER: {
        Request r{capi, irp, file, b, in, out, FALSE};
        return Manufacturer(r);
    }
    default:
        status = STATUS_NOT_SUPPORTED;
        break;
    }
    Complete(irp, status, information);
    return status;
}

/* ---------------------------------------------------------- create and close */

/* The ids of the handle's contexts, taken under the lock. */
u32 ContextsOf(CapiEntry* capi, PFILE_OBJECT file, u32* ids, u32 room) {
    SpinLockGuard guard(&w32_lock);
    u32 count = 0;
    for (W32Context* c = capi->w32_contexts; c != nullptr && count < room; c = c->next) {
        if (c->file_object == file) {
            ids[count++] = c->id;
        }
    }
    return count;
}

/* The handle goes: its waiting requests are cancelled, and the log's read
   request too when the handle holds the log. */
void Cleanup(CapiEntry* capi, PFILE_OBJECT file) {
    LIST_ENTRY detached;
    InitializeListHead(&detached);
    {
        SpinLockGuard guard(&w32_lock);
        for (W32Context* c = capi->w32_contexts; c != nullptr; c = c->next) {
            if (c->file_object == file) {
                DetachPending(&c->pending, &detached);
            }
        }
    }
    CancelAll(&detached);
    if (IsLogReader(capi, file)) {
        LogCancelRead(capi);
    }
}

void Close(CapiEntry* capi, PFILE_OBJECT file) {
    if (IsLogReader(capi, file)) {
        capi->log->enabled = 0;
        LogClose(capi);
    }
    for (;;) {
        u32 ids[8];
        const u32 count = ContextsOf(capi, file, ids, 8);
        if (count == 0) {
            break;
        }
        for (u32 i = 0; i < count; ++i) {
            FreeW32Context(capi, ids[i], Release::Application);
        }
    }
}

NTSTATUS Write(CapiEntry* capi, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ContextView view;
    if (!ViewContext(capi, stack->FileObject, Lookup::First, 0, &view)) {
        return STATUS_INVALID_HANDLE;
    }
    const u16 applid = CheckID(capi, view);
    if (applid == 0) {
        return STATUS_INVALID_HANDLE;
    }
    return PutFromBuffer(capi, stack->FileObject, applid,
                         static_cast<u8*>(irp->AssociatedIrp.SystemBuffer),
                         stack->Parameters.Write.Length, TRUE);
}

NTSTATUS Read(CapiEntry* capi, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ContextView view;
    if (!ViewContext(capi, stack->FileObject, Lookup::First, 0, &view)) {
        Complete(irp, STATUS_INVALID_HANDLE, 0);
        return STATUS_INVALID_HANDLE;
    }
    view.applid = CheckID(capi, view);
    if (view.applid == 0) {
        Complete(irp, STATUS_INVALID_HANDLE, 0);
        return STATUS_INVALID_HANDLE;
    }
    return Get(capi, view, irp, GetKind::Read);
}

/* What a pended request is, told by the request itself. */
GetKind KindOf(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_READ) {
        return GetKind::Read;
    }
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case orva::IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL:
        return GetKind::Wait;
    case orva::IOCTL_ORVA_CAPI_GET_MESSAGE:
        return GetKind::PerHandle;
    default:
        return GetKind::Ndis;
    }
}

/* One notification of the completion thread: the oldest waiting request of
   the context is answered, or waits on when the message has gone. */
void ServeW32(CapiEntry* capi, NotifyNode* node) {
    const u32 id = node->signal_data;
    ReleaseNode(capi, node);
    PIRP done = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    {
        SpinLockGuard guard(&w32_lock);
        W32Context* c = FindW32Context_SIGNAL(capi, id);
        if (c == nullptr || IsListEmpty(&c->pending)) {
            return;
        }
        PIRP irp = CONTAINING_RECORD(c->pending.Flink, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
            /* Its cancellation has begun; the cancel routine takes it off. */
            return;
        }
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        const GetKind kind = KindOf(irp);
        if (kind == GetKind::Wait) {
            if (capi_peek_msg(capi, c->applid) != nullptr) {
                done = irp;
            }
        } else if (Deliver(capi, c->applid, irp, kind, &status, &information) == Delivery::Done) {
            done = irp;
        }
        if (done == nullptr) {
            InsertHeadList(&c->pending, &irp->Tail.Overlay.ListEntry);
            IoSetCancelRoutine(irp, &CancelRoutine);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                RemoveEntryList(&irp->Tail.Overlay.ListEntry);
                done = irp;
                status = STATUS_CANCELLED;
            }
        }
    }
    if (done != nullptr) {
        Complete(done, status, information);
    }
}

CapiEntry* EntryOf(PDEVICE_OBJECT device) {
    if (device->DeviceExtension == nullptr) {
        return nullptr;
    }
    const u32 signature = *static_cast<const u32*>(device->DeviceExtension);
    if (signature == CAPI_ALIAS_SIGNATURE) {
        return static_cast<CapiAlias*>(device->DeviceExtension)->capi;
    }
    if (signature == CAPI_ENTRY_SIGNATURE) {
        return static_cast<CapiEntry*>(device->DeviceExtension);
    }
    return nullptr;
}

} // namespace

NTSTATUS info2w32err(u32 info) {
    switch (info & 0xFFFF) {
    case 0x1001:
        return STATUS_TOO_MANY_SESSIONS;
    case 0x1002:
    case 0x1106:
        return STATUS_INVALID_PARAMETER;
    case 0x1004:
        return STATUS_BUFFER_TOO_SMALL;
    case 0x1005:
        return STATUS_NOT_SUPPORTED;
    case 0x1007:
        return STATUS_NETWORK_BUSY;
    case 0x1008:
    case 0x1108:
        return STATUS_INSUFFICIENT_RESOURCES;
    case 0x100A:
    case 0x110A:
        return STATUS_SERVER_DISABLED;
    case 0x100B:
    case 0x110B:
        return STATUS_SERVER_NOT_DISABLED;
    case 0x1101:
        return STATUS_INVALID_HANDLE;
    case 0x1102:
        return STATUS_ILLEGAL_FUNCTION;
    case 0x1103:
        return STATUS_TOO_MANY_COMMANDS;
    case 0x1105:
        return STATUS_DATA_OVERRUN;
    case 0x1107:
        return STATUS_DEVICE_BUSY;
    default:
        return STATUS_SUCCESS;
    }
}

void W32CallBack(CapiEntry* capi, u16, u32 context_id) {
    QueueNotify(capi, &capi->w32_queue, &capi->w32_event, context_id);
}

void CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CapiEntry* capi = device != nullptr ? EntryOf(device) : pstCapiEntry;
    if (capi == nullptr) {
        capi = pstCapiEntry;
    }
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    const BOOLEAN reader = IsLogReader(capi, file);
    if (reader) {
        capi->log->enabled = 0;
    }
    {
        SpinLockGuard guard(&w32_lock);
        if (FindW32Context_IRP(capi, irp) != nullptr) {
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        }
    }
    Complete(irp, STATUS_CANCELLED, 0);
    if (reader) {
        LogClose(capi);
    }
}

NTSTATUS OnW32DeviceIoControl(PDEVICE_OBJECT device, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    CapiEntry* capi = EntryOf(device);
    if (capi == nullptr) {
        if (pstCapiEntry != nullptr) {
            W32Log(pstCapiEntry, "W32 IO CONTROL - WRONG DEVICE");
        }
        Complete(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        status = AllocateW32Context(capi, stack->FileObject, 0) != 0 ? STATUS_SUCCESS
                                                                     : STATUS_TOO_MANY_SESSIONS;
        break;
    case IRP_MJ_CLEANUP:
        Cleanup(capi, stack->FileObject);
        break;
    case IRP_MJ_CLOSE:
        Close(capi, stack->FileObject);
        break;
    case IRP_MJ_WRITE:
        status = Write(capi, irp);
        break;
    case IRP_MJ_READ:
        return Read(capi, irp);
    case IRP_MJ_DEVICE_CONTROL:
        return DeviceControl(capi, irp, FALSE);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return DeviceControl(capi, irp, TRUE);
    default:
        break;
    }
    Complete(irp, status, 0);
    return status;
}

void W32_routine(PVOID context) {
    auto* capi = static_cast<CapiEntry*>(context);
    DriverThreadLoop(capi, &capi->w32_run, &capi->w32_queue, &capi->w32_event, &ServeW32);
}

} // namespace isdnorva
