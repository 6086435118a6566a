/* The serial transport of the terminal adapters (types 128 to 135) on
   Windows 98.

   The adapter hangs on a COM port that the serial enumerator found; the
   port is opened through the serial communication services (vcomm.h) when
   application time comes, configured with RTS/CTS flow control and an
   event character, and watched for its modem signals, which tell whether
   the adapter has power and its cable.

   The worker thread is the only one that changes the adapter state, opens,
   configures and closes the port, parses what was read and writes. The
   port's callbacks (at DISPATCH_LEVEL, from the services' own context) and
   the read timer's deferred call only read the port into pool buffers, set
   the pending flags and the trigger flag, and wake the worker; the
   application-time routine only posts the open to it. Reading is driven by
   a byte-count trigger that follows what the receiver wants, and a 250 ms
   timer bounds the wait for the rest of a partial message. A write that
   finds the port's transmit queue short of room waits for the write
   callback. */
#include "orvata.h"

#include "capi_up.h"
#include "orvalog.h"
#include "regutil.h"

#include "orva/eventlog_messages.h"
#include "orva/registry_names.h"

#include <cstring>

namespace isdnorva {

namespace names = orva::registry_names;

namespace {

enum : u32 {
    QUEUE_BYTES = 32000,
    WANTED_COMMAND = 6,
    WANTED_CAPI = 13,
    READ_TIMER_MS = 250,
    WORKER_WAIT_MS = 10,
    CLOSE_WAIT_MS = 500, /* what is queued for the adapter before the port closes */
    WATCHED_EVENTS = 0xFFFFFFFD,
    SETTINGS_BITS = fBinary | fOutXCTSFlow | fCharEvent | fRTSFlow, /* 0x5009 */
    SETTINGS_CHANGE = 0x857,
    EVENT_CHAR_CAPI = 0x7E,
    EVENT_CHAR_COMMAND = 0x0A,
    RESET_ERRORS = CE_RXOVER | CE_OVERRUN | CE_RXPARITY | CE_FRAME,
    CALLBACK_OFF = 0xFFFFFFFF,
    RES_KIND_PORT = 3,
};

constexpr LONGLONG kUnitsPerMs = 10000;

const char kBangLine[] = "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!";
const char kHashLine[] = "###############################################################";

LARGE_INTEGER relative_ms(LONGLONG ms) {
    LARGE_INTEGER due;
    due.QuadPart = -ms * kUnitsPerMs;
    return due;
}

void enter(ORVATA_Context* context, u8 state) {
    context->ops.ChangeDevState(context, state);
}

void wake(ORVATA_Context* context) {
    context->trigger = 1;
    KeSetEvent(&context->event[0], IO_NO_INCREMENT, FALSE);
}

void ReadCallback(HPORT, PVOID reference, ULONG);
void EventCallback(HPORT, PVOID reference, ULONG events);
void WriteCallback(HPORT, PVOID reference, ULONG);

} // namespace

void WStrToStr(const WCHAR* wide, char* output) {
    u32 i = 0;
    for (; wide[i] != 0; i++) {
        output[i] = static_cast<char>(wide[i] & 0xFF);
    }
    output[i] = 0;
}

void DegradeBaud(ORVATA_Context* context) {
    context->ser.dcb.BaudRate = SERIAL_FALLBACK_BAUD;
}

/* Escape function RESETDEV (0, 4) resets the receiver's latched line
   errors on the port. */
void RxError(ORVATA_Context* context, u32 errors) {
    TA_Serial* ser = &context->ser;
    if ((errors & RESET_ERRORS) == 0) {
        TA_Log(context, 4, "!!!!!Comm Error code = %.8X", errors);
        return;
    }
    VCOMM_EscapeCommFunction(ser->port, RESETDEV, 0, 4);
    if (errors & CE_RXOVER) {
        TA_Log(context, 4, "!!!!!Receive Queue overflow!!!!!");
    }
    if (errors & CE_FRAME) {
        TA_Log(context, 4, "!!!!!Receive Framing error!!!!!");
    }
    if (errors & CE_RXPARITY) {
        TA_Log(context, 4, "!!!!!Receive Parity Error!!!!!");
    }
    if (errors & CE_OVERRUN) {
        TA_Log(context, 4, "!!!!!Receive Overrun Error!!!!!");
    }
}

/* The port's error state cleared; errors go to RxError. */
static void clear_errors(ORVATA_Context* context) {
    _COMSTAT status{};
    ULONG errors = 0;
    if (VCOMM_ClearCommError(context->ser.port, &status, &errors) && errors != 0) {
        RxError(context, errors);
    }
}

void CommError(ORVATA_Context* context) {
    TA_Serial* ser = &context->ser;
    _COMSTAT status{};
    ULONG errors = 0;
    VCOMM_ClearCommError(ser->port, &status, &errors);
    VCOMM_PurgeComm(ser->port, PURGE_TX_QUEUE);
    TA_Log(context, 4, "Comm Purge Rx Que");
    VCOMM_PurgeComm(ser->port, PURGE_RX_QUEUE);
    VCOMM_CloseComm(ser->port);
    ser->port = 0;
    KeCancelTimer(&context->rx_timer);
}

/* What the port has queued, read into one pool buffer at the tail of the
   receive queue. Runs from the callbacks, the read timer and the worker,
   one at a time, so that the blocks keep the order of the bytes. */
void ReadPort(ORVATA_Context* context) {
    TA_Serial* ser = &context->ser;
    KIRQL irql;
    KeAcquireSpinLock(&ser->read_lock, &irql);
    _COMSTAT status{};
    if (ser->port == 0 || !VCOMM_GetCommQueueStatus(ser->port, &status) || status.cbInque == 0) {
        KeReleaseSpinLock(&ser->read_lock, irql);
        return;
    }
    /* A buffer holds at most a large pool buffer's worth; the rest stays
       queued in the port for the next read. */
    const u32 want = status.cbInque < TA_LARGE_SIZE ? status.cbInque : u32(TA_LARGE_SIZE);
    u8* data = AllocData(context, want);
    if (data == nullptr) {
        TA_Log(context, 4, "!!!!!Cant't allocate buffer, Purge RX queue");
        VCOMM_PurgeComm(ser->port, PURGE_RX_QUEUE);
        KeReleaseSpinLock(&ser->read_lock, irql);
        return;
    }
    clear_errors(context);
    ULONG got = 0;
    const ULONG room = want < GetSize(data) ? want : GetSize(data);
    const BOOLEAN read = VCOMM_ReadComm(ser->port, data, room, &got);
    if (read && got != 0) {
        SetLen(data, static_cast<u16>(got));
        PutPool(context, &context->rx.queue, data, 0);
        data = nullptr;
    } else {
        const LONG error = read ? 0 : VCOMM_GetLastError(ser->port);
        clear_errors(context);
        if (error != 0) {
            TA_Log(context, 4, "!!!!!ReadComm fail: %.8lx", static_cast<unsigned long>(error));
        }
    }
    ReturnPool(context, data);
    KeReleaseSpinLock(&ser->read_lock, irql);
}

/* ---------------------------------------------------------------- open and close */

u8 TA_Close(ORVATA_Context* context) {
    TA_Serial* ser = &context->ser;
    TA_Receive* rx = &context->rx;
    TA_Log(context, 4, "TA close enter");
    rx->count = 0;
    rx->position = 0;
    std::memset(rx->buffer, 0, sizeof rx->buffer);
    KeCancelTimer(&context->rx_timer);
    if (ser->port != 0) {
        VCOMM_SetReadCallBack(ser->port, CALLBACK_OFF, nullptr, nullptr);
        VCOMM_SetWriteCallBack(ser->port, CALLBACK_OFF, nullptr, nullptr);
        ULONG events = 0;
        VCOMM_SetCommEventMask(ser->port, 0, &events);
        VCOMM_PurgeComm(ser->port, PURGE_TX_QUEUE);
        VCOMM_PurgeComm(ser->port, PURGE_RX_QUEUE);
        VCOMM_CloseComm(ser->port);
        ser->port = 0;
        return 1;
    }
    if (ser->appy != 0) {
        SHELL_CancelAppyTimeEvent(ser->appy);
        ser->appy = 0;
    }
    TA_Log(context, 4, "TA has been closed");
    TA_Log(context, 4, "TA close leave");
    return 0;
}

void CloseComm(ORVATA_Context* context, u8 close_port) {
    if (close_port) {
        TA_Close(context);
    }
    SpinLockGuard guard(&context->queue_lock);
    if (context->tx_current != nullptr) {
        ReturnPool(context, context->tx_current);
        context->tx_current = nullptr;
        context->staged = 0;
    }
    TA_FlushList(context, &context->transmit);
    TA_FlushList(context, &context->held);
    context->held_count = 0;
    context->ser.requested = 0;
    context->ser.close_pending = 0;
}

/* Lost signals: the adapter is off or unplugged; their return restarts
   the dialogue. */
static void signal_lost(ORVATA_Context* context, const char* banner) {
    TA_Serial* ser = &context->ser;
    if (!ser->signal_lost) {
        TA_Log(context, 0, "%s", kBangLine);
        TA_Log(context, 0, "%s", banner);
        TA_Log(context, 0, "%s", kBangLine);
    }
    ClrStateTimer(context);
    ser->signal_lost = 1;
    ser->restart = 1;
    enter(context, PC_INIT1);
}

u8 TA_Open(ORVATA_Context* context) {
    TA_Serial* ser = &context->ser;
    ULONG modem = 0;
    if (ser->port != 0) {
        TA_Log(context, 4, "TA has been opened ");
        if (VCOMM_GetModemStatus(ser->port, &modem)) {
            TA_Log(context, 4, "TA open leave");
            return 1;
        }
        CommError(context);
        return 0;
    }
    char name[sizeof ser->name / sizeof ser->name[0]];
    WStrToStr(ser->name, name);
    const HPORT port = VCOMM_OpenComm(name, Get_Sys_VM_Handle());
    if (port == 0 || port == static_cast<HPORT>(IE_BADID) || port == static_cast<HPORT>(IE_OPEN)) {
        return 0;
    }
    TA_Log(context, 4, "OpenComm Success: %.8lx", static_cast<unsigned long>(port));
    ser->port = port;
    if (context->previous_state == PC_INIT1 || context->previous_state == PC_INIT2) {
        ser->properties.wPacketLength = sizeof ser->properties;
        if (!VCOMM_GetCommProperties(port, &ser->properties)) {
            CommError(context);
            return 0;
        }
    }
    /* Until the adapter has been understood, every open after the first
       tries the fall-back rate. */
    if (!ser->established && ser->opened) {
        DegradeBaud(context);
    }
    ser->opened = 1;
    _DCB* dcb = &ser->dcb;
    dcb->DCBLength = sizeof *dcb;
    dcb->BitMask = SETTINGS_BITS;
    dcb->ByteSize = 8;
    dcb->Parity = NOPARITY;
    dcb->StopBits = ONESTOPBIT;
    dcb->EvtChar1 = context->state == PC_ONLINE ? EVENT_CHAR_CAPI : EVENT_CHAR_COMMAND;
    if (!VCOMM_SetCommState(port, dcb, SETTINGS_CHANGE)) {
        if (VCOMM_GetLastError(port) == IE_BAUDRATE) {
            DegradeBaud(context);
        }
        CommError(context);
        return 0;
    }
    _COMSTAT status{};
    ULONG events = 0;
    if (!VCOMM_SetupComm(port, nullptr, QUEUE_BYTES, nullptr, 0, nullptr) ||
        !VCOMM_SetupComm(port, nullptr, 0, nullptr, QUEUE_BYTES, nullptr) ||
        !VCOMM_SetCommEventMask(port, ser->watched, &events) ||
        !VCOMM_GetCommQueueStatus(port, &status) ||
        !VCOMM_EnableCommNotification(port, EventCallback, context)) {
        CommError(context);
        return 0;
    }
    context->rx.wanted = WANTED_COMMAND;
    VCOMM_SetReadCallBack(port, WANTED_COMMAND, ReadCallback, context);
    VCOMM_GetModemStatus(port, &modem);
    if ((modem & (MS_CTS_ON | MS_DSR_ON)) != 0) {
        VCOMM_PurgeComm(port, PURGE_TX_QUEUE);
        VCOMM_PurgeComm(port, PURGE_RX_QUEUE);
        TA_Log(context, 4, "TA open leave");
        return 1;
    }
    signal_lost(context, "!      No signal from ISDN TA, check the power and cable      !");
    return 1;
}

void OnOpen_98(ORVATA_Context* context) {
    switch (context->state) {
    case PC_INIT2:
        SetStateTimer(context, 3000);
        AT_Write(context, "~+++~\r", 6);
        AT_Write(context, "ATE0V1\r", 7);
        return;
    case PC_ONLINE1:
        SetStateTimer(context, 10000);
        AT_Write(context, "ATE0V1CAPI=1\r", 13);
        return;
    case PC1:
    case PC2:
        SetStateTimer(context, context->state == PC1 ? 40000 : 10000);
        AT_Write(context, "ATE0V1UPG\r", 10);
        return;
    default:
        return;
    }
}

/* At application time: the worker opens the port. */
static void AppyOpen(PVOID reference) {
    TA_Post(static_cast<ORVATA_Context*>(reference), TA_EV_PORT);
}

void OpenComm(ORVATA_Context* context) {
    TA_Serial* ser = &context->ser;
    if (!ser->requested) {
        ser->requested = 1;
        ser->appy = SHELL_CallAtAppyTime(AppyOpen, context);
        return;
    }
    if (ser->appy == 0) {
        OnOpen_98(context);
    }
}

void TA_PortDue(ORVATA_Context* context) {
    TA_Serial* ser = &context->ser;
    if (ser->appy == 0 || !ser->requested) {
        return; /* closed, or the open cancelled, since it was scheduled */
    }
    ser->appy = 0;
    if (TA_Open(context)) {
        OnOpen_98(context);
        return;
    }
    CloseComm(context, 1);
    switch (context->state) {
    case PC_INIT2:
        SetStateTimer(context, 5000);
        return;
    case PC_ONLINE1:
        enter(context, PC_STANDBY);
        return;
    case PC1:
    case PC2:
        /* Back where the update was asked for, without an entry action;
           the update has failed, and its owner is told so, so that it
           (or another application) can ask again. */
        SendUpdateConf(context, 0);
        TA_ClearDownload(context);
        context->state = context->previous_state;
        return;
    default:
        return;
    }
}

u8 CommOnline(ORVATA_Context* context) {
    TA_Serial* ser = &context->ser;
    ser->dcb.EvtChar1 = EVENT_CHAR_CAPI;
    if (!VCOMM_SetCommState(ser->port, &ser->dcb, fEvtChar1)) {
        CommError(context);
        return 0;
    }
    context->rx.wanted = WANTED_CAPI;
    VCOMM_SetReadCallBack(ser->port, WANTED_CAPI, ReadCallback, context);
    return 1;
}

void CommOffline(ORVATA_Context* context) {
    TA_Serial* ser = &context->ser;
    ser->dcb.EvtChar1 = EVENT_CHAR_COMMAND;
    context->rx.wanted = WANTED_COMMAND;
    if (ser->port == 0) {
        return;
    }
    VCOMM_SetCommState(ser->port, &ser->dcb, fEvtChar1);
    VCOMM_SetReadCallBack(ser->port, WANTED_COMMAND, ReadCallback, context);
}

void TA_Established(ORVATA_Context* context) {
    TA_Serial* ser = &context->ser;
    if (!context->serial || ser->established) {
        return;
    }
    ser->established = 1;
    TA_Log(context, 0, "%s", kHashLine);
    TA_Log(context, 0, "#         Communicate with ISDN TA at BAUD rate %d        #",
           static_cast<int>(ser->dcb.BaudRate));
    TA_Log(context, 0, "%s", kHashLine);
}

/* ---------------------------------------------------------------- callbacks */

namespace {

void EventCallback(HPORT, PVOID reference, ULONG events) {
    auto* context = static_cast<ORVATA_Context*>(reference);
    context->ser.events = events;
    if ((events & (EV_CTS | EV_DSR)) != 0) {
        context->ser.modem_pending = 1;
        wake(context);
    }
}

void ReadCallback(HPORT, PVOID reference, ULONG) {
    auto* context = static_cast<ORVATA_Context*>(reference);
    VCOMM_SetReadCallBack(context->ser.port, CALLBACK_OFF, nullptr, nullptr);
    KeCancelTimer(&context->rx_timer);
    ReadPort(context);
    context->ser.read_pending = 1;
    wake(context);
}

void WriteCallback(HPORT, PVOID reference, ULONG) {
    auto* context = static_cast<ORVATA_Context*>(reference);
    VCOMM_SetWriteCallBack(context->ser.port, CALLBACK_OFF, nullptr, nullptr);
    context->ser.write_pending = 1;
    wake(context);
}

void Rx_Timeout_98(PKDPC, PVOID argument, PVOID, PVOID) {
    auto* context = static_cast<ORVATA_Context*>(argument);
    VCOMM_SetReadCallBack(context->ser.port, CALLBACK_OFF, nullptr, nullptr);
    ReadPort(context);
    context->ser.read_pending = 1;
    wake(context);
}

void Empty_Timeout_98(PKDPC, PVOID, PVOID, PVOID) {}

} // namespace

/* ---------------------------------------------------------------- the worker's handlers */

void Modem_Handler(ORVATA_Context* context) {
    TA_Serial* ser = &context->ser;
    ULONG modem = 0;
    if (ser->port == 0 || !VCOMM_GetModemStatus(ser->port, &modem)) {
        return;
    }
    const u8 cts = (modem & MS_CTS_ON) != 0;
    const u8 dsr = (modem & MS_DSR_ON) != 0;
    if (!cts && !dsr) {
        signal_lost(context, "!     Loss signal from ISDN TA, check the power and cable     !");
        return;
    }
    if (cts && dsr) {
        if (ser->signal_lost) {
            ser->signal_lost = 0;
            TA_Log(context, 0, "!                   Got signal from ISDN TA                   !");
            TA_Log(context, 0, "%s", kBangLine);
        }
        if (ser->restart) {
            ser->restart = 0;
            enter(context, PC_INIT2);
        }
    }
}

void Read_Handler(ORVATA_Context* context) {
    TA_Serial* ser = &context->ser;
    TA_Receive* rx = &context->rx;
    if (ser->read_busy) {
        return;
    }
    ser->read_busy = 1;
    for (u8* data = GetPool(context, &rx->queue, 1); data != nullptr;
         data = GetPool(context, &rx->queue, 1)) {
        ParseRawData(context, data);
    }
    LARGE_INTEGER due = relative_ms(READ_TIMER_MS);
    if (rx->count != 0 && ser->port != 0) {
        KeSetTimer(&context->rx_timer, due, &context->rx_dpc);
    }
    if (rx->wanted > 0 && ser->port != 0) {
        _COMSTAT status{};
        VCOMM_GetCommQueueStatus(ser->port, &status);
        if (status.cbInque < static_cast<ULONG>(rx->wanted)) {
            VCOMM_SetReadCallBack(ser->port, static_cast<ULONG>(rx->wanted), ReadCallback, context);
            /* A whole answer may be shorter than the trigger ("\r\nOK\r\n"
               after the echo is off): the timer bounds its wait as well. */
            KeSetTimer(&context->rx_timer, due, &context->rx_dpc);
        } else {
            KeCancelTimer(&context->rx_timer);
            ReadPort(context);
            ser->read_pending = 1;
        }
    } else if (rx->wanted <= 0) {
        rx->wanted = 0;
    }
    ser->read_busy = 0;
}

void OutCompletion_98(ORVATA_Context* context) {
    TA_TransmitDone(context);
    context->trigger = 1;
}

void WriteComm(ORVATA_Context* context) {
    TA_Serial* ser = &context->ser;
    /* Nothing goes to a port that is not open; the buffer waits. */
    if (ser->port == 0 || context->tx_current == nullptr) {
        return;
    }
    const ULONG length = context->staged;
    _COMSTAT status{};
    if (!VCOMM_GetCommQueueStatus(ser->port, &status)) {
        VCOMM_PurgeComm(ser->port, PURGE_TX_QUEUE);
        VCOMM_SetWriteCallBack(ser->port, length, WriteCallback, context);
        return;
    }
    if (QUEUE_BYTES < status.cbOutque || QUEUE_BYTES - status.cbOutque < length) {
        VCOMM_SetWriteCallBack(ser->port, length, WriteCallback, context);
        return;
    }
    ULONG written = 0;
    if (VCOMM_WriteComm(ser->port, context->stage, length, &written) && written == length) {
        OutCompletion_98(context);
        return;
    }
    VCOMM_PurgeComm(ser->port, PURGE_TX_QUEUE);
    VCOMM_SetWriteCallBack(ser->port, length, WriteCallback, context);
}

/* PC_SHUTDOWN's close: once what was queued for the adapter has left the
   port, or after a bounded wait. */
static void close_when_sent(ORVATA_Context* context) {
    TA_Serial* ser = &context->ser;
    _COMSTAT status{};
    const u8 port_empty =
        ser->port == 0 || (VCOMM_GetCommQueueStatus(ser->port, &status) && status.cbOutque == 0);
    if ((context->tx_current == nullptr && IsListEmpty(&context->transmit.head) && port_empty) ||
        KeQueryInterruptTime() >= static_cast<ULONGLONG>(ser->close_deadline)) {
        CloseComm(context, 1);
    }
}

/* The worker closes the port in PC_SHUTDOWN once the return to command
   mode has left. */
void TA_CloseWhenSent(ORVATA_Context* context) {
    context->ser.close_pending = 1;
    context->ser.close_deadline =
        static_cast<LONGLONG>(KeQueryInterruptTime()) + CLOSE_WAIT_MS * kUnitsPerMs;
}

static u8 worker_pass(ORVATA_Context* context) {
    TA_Serial* ser = &context->ser;
    u8 started = 0;
    TA_HandleEvents(context);
    if (ser->modem_pending) {
        ser->modem_pending = 0;
        Modem_Handler(context);
    }
    if (ser->read_pending) {
        ser->read_pending = 0;
        Read_Handler(context);
    }
    if (ser->write_pending) {
        ser->write_pending = 0;
        WriteComm(context);
    }
    if (ser->requested && ser->port != 0 && context->tx_current == nullptr) {
        u8* data = GetPool(context, &context->transmit, 1);
        if (data != nullptr) {
            context->tx_current = data;
            PrepareDataOut(context);
            WriteComm(context);
            started = 1;
        }
    }
    if (ser->close_pending) {
        close_when_sent(context);
    }
    return started;
}

static void ParseRoutine_98(PVOID argument) {
    auto* context = static_cast<ORVATA_Context*>(argument);
    volatile u32 run = 1;
    TA_WorkerStart(context, &run);
    while (run) {
        const u8 started = worker_pass(context);
        if (!started && !context->trigger) {
            LARGE_INTEGER timeout = relative_ms(WORKER_WAIT_MS);
            KeWaitForSingleObject(&context->event[0], Executive, KernelMode, FALSE, &timeout);
        }
        context->trigger = 0;
    }
    TA_WorkerEnd(context);
}

/* ---------------------------------------------------------------- the operations */

static void TriggerEvent_98(ORVATA_Context* context) {
    wake(context);
}

static NTSTATUS StartDevice_98(ORVATA_Context* context, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
    Card* card = context->card;
    const u32 act = names::kActRunning;
    UpdateRegistry(card->capi->driver_keys[card->instance], names::kAct.wide, REG_DWORD, &act,
                   sizeof act);
    context->cleaned = 0;
    TA_Post(context, TA_EV_START);
    return STATUS_SUCCESS;
}

static void Cleanup_98(ORVATA_Context* context) {
    if (context->cleaned) {
        return;
    }
    context->cleaned = 1;
    TA_Post(context, TA_EV_SHUTDOWN);
    TA_WaitWorker(context, TA_EV_SHUTDOWN);
    /* The worker closes the port once the return to command mode has
       left it; bounded. */
    LARGE_INTEGER step = relative_ms(1);
    for (u32 waited = 0; waited < 2 * CLOSE_WAIT_MS && context->ser.close_pending; waited++) {
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
}

static void FreeAllResources_98(ORVATA_Context* context) {
    CloseComm(context, 1);
    TA_FlushList(context, &context->rx.queue);
}

static NTSTATUS RemoveDevice_98(ORVATA_Context* context) {
    Cleanup_98(context);
    TA_StopWorker(context);
    KeCancelTimer(&context->rx_timer);
    KeRemoveQueueDpc(&context->rx_dpc);
    FreeAllResources_98(context);
    /* Another adapter may take the port now. */
    if (context->ser.record != nullptr) {
        InterlockedExchange(reinterpret_cast<LONG volatile*>(&context->ser.record->taken), 0);
    }
    ExFreePoolWithTag(context, TA_CONTEXT_TAG);
    return STATUS_SUCCESS;
}

/* The system shuts down: the transport stops; the frame removes the
   adapter afterwards. */
static NTSTATUS ShutDown_98(ORVATA_Context* context) {
    Cleanup_98(context);
    return STATUS_SUCCESS;
}

static void Suspend_98(ORVATA_Context*) {}

static void Resume_98(ORVATA_Context*) {}

void InitFunc_98(ORVATA_Context* context) {
    TA_Operations& ops = context->ops;
    ops.ChangeDevState = ChangeDevState_98;
    ops.DevState_Timeout = TA_StateTimeout;
    ops.Rx_Timeout = Rx_Timeout_98;
    ops.Tx_Timeout = Empty_Timeout_98;
    ops.ParseRoutine = ParseRoutine_98;
    ops.Cleanup = Cleanup_98;
    ops.StartDevice = StartDevice_98;
    ops.RemoveDevice = RemoveDevice_98;
    ops.ShutDown = ShutDown_98;
    ops.TriggerEvent = TriggerEvent_98;
    ops.Suspend = Suspend_98;
    ops.Resume = Resume_98;
    context->serial = 1;
    context->ser.watched = WATCHED_EVENTS;
    context->ser.dcb.BaudRate = SERIAL_FIRST_BAUD;
    KeInitializeSpinLock(&context->ser.read_lock);
}

/* The enumerated port for a serial model: its "RES" and "Attached". */
BOOLEAN TA_TakePort(ORVATA_Context* context, const WCHAR* driver_key) {
    Card* card = context->card;
    SerenumPort* port = card->capi->win98 ? GetSerenum(card->capi, TRUE) : nullptr;
    if (port == nullptr) {
        ErrorLogW(card->device, orva::kMsgCardNotSupported, STATUS_SUCCESS, nullptr, nullptr, 0);
        const u32 act = names::kActNotSupported;
        UpdateRegistry(driver_key, names::kAct.wide, REG_DWORD, &act, sizeof act);
        return FALSE;
    }
    TA_Serial* ser = &context->ser;
    ser->record = port;
    u32 length = 0;
    while (length + 1 < sizeof ser->name / sizeof ser->name[0] && port->port[length] != 0 &&
           length < sizeof port->port / sizeof port->port[0]) {
        ser->name[length] = port->port[length];
        length++;
    }
    ser->name[length] = 0;
    u32 number = 0;
    for (u32 i = 3; i < length && ser->name[i] >= u'0' && ser->name[i] <= u'9'; i++) {
        number = number * 10 + static_cast<u32>(ser->name[i] - u'0');
    }
    u8 item[8] = {};
    item[0] = RES_KIND_PORT;
    item[4] = static_cast<u8>(number);
    item[5] = static_cast<u8>(number >> 8);
    item[6] = static_cast<u8>(number >> 16);
    item[7] = static_cast<u8>(number >> 24);
    UpdateRegistry(driver_key, names::kRes.wide, REG_BINARY, item, sizeof item);
    UpdateRegistry(driver_key, names::kAttached.wide, REG_SZ, ser->name,
                   (length + 1) * sizeof(WCHAR));
    InitFunc_98(context);
    return TRUE;
}

} // namespace isdnorva
