/* The USB transport of the terminal adapters (types 192 to 195).

   The byte stream runs over two bulk pipes of the adapter's interface 0:
   the host writes to pipe 2 and reads from pipe 3. Two reads stay in
   flight, each filling a pool buffer; one write at a time sends the staged
   bytes in pieces of at most 4096 bytes (the host's largest transfer).

   The worker thread is the only one that changes the adapter state, runs
   the entry actions, parses what was read and starts transfers. The
   completion routines only count errors, hand read buffers to the receive
   queue, give the transmit buffer back after its last piece and wake the
   worker; the state timer's deferred call, the put-message path and the
   plug-and-play paths post events to it. The packets and URBs of the three
   transfers are allocated once at start and reused; only the worker sends
   them, so a request the bus refuses at once (it completes inside
   IoCallDriver) is counted and released once, by its completion. */
#include "orvata.h"

#include "capi_up.h"
#include "orvalog.h"
#include "regutil.h"
#include "usb_request.h"

#include "ntusb.h"
#include "orva/eventlog_messages.h"
#include "orva/manufacturer.h"
#include "orva/registry_names.h"

#include <cstring>

namespace isdnorva {

namespace {

enum : u32 {
    USB_TAG = 0x41544255, /* 'UBTA' */
    PIPE_OUT = 2,
    PIPE_IN = 3,
    MAX_TRANSFER = 4096,
    WORKER_WAIT_MS = 10,
    ANSWER_WAIT_MS = 200,
    CANCEL_WAIT_MS = 1000,
    CALL_WAIT_MS = 1000,
    TRANSMIT_WAIT_MS = 500, /* what is queued for the adapter before a stop */
    STATUS_NO_REQUESTS = 0x10000,
};

constexpr LONGLONG kUnitsPerMs = 10000;
constexpr NTSTATUS STATUS_ADAPTER_HARDWARE_ERROR = static_cast<NTSTATUS>(0xC00000C2);

LARGE_INTEGER relative_ms(LONGLONG ms) {
    LARGE_INTEGER due;
    due.QuadPart = -ms * kUnitsPerMs;
    return due;
}

PDEVICE_OBJECT lower(ORVATA_Context* context) {
    return context->card->pdoStack;
}

PUSBD_INTERFACE_INFORMATION interface_of(ORVATA_Context* context) {
    return static_cast<PUSBD_INTERFACE_INFORMATION>(context->usb.interface);
}

USBD_PIPE_HANDLE pipe_handle(ORVATA_Context* context, u32 pipe) {
    PUSBD_INTERFACE_INFORMATION info = interface_of(context);
    if (info == nullptr || info->NumberOfPipes <= pipe) {
        return nullptr;
    }
    return info->Pipes[pipe].PipeHandle;
}

} // namespace

/* A synchronous request to the bus, bounded: a request that does not come
   back in time is cancelled and waited for. */
NTSTATUS CallUSBD(ORVATA_Context* context, PURB urb) {
    return USB_CallUSBD(lower(context), urb, CALL_WAIT_MS);
}

static PURB new_urb(u32 size) {
    return USB_AllocateUrb(size, USB_TAG);
}

void USB_ResetPipe(ORVATA_Context* context, u8 in) {
    PURB urb = new_urb(sizeof(_URB_PIPE_REQUEST));
    if (urb == nullptr) {
        return;
    }
    UsbBuildPipeRequest(urb, URB_FUNCTION_RESET_PIPE,
                        pipe_handle(context, in ? PIPE_IN : PIPE_OUT));
    CallUSBD(context, urb);
    ExFreePoolWithTag(urb, USB_TAG);
}

/* ---------------------------------------------------------------- transfers */

/* Sends a reused packet with its URB; the completion routine runs whatever
   the outcome, a refusal at once included. */
static void submit(ORVATA_Context* context, PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE done) {
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, done, context, TRUE, TRUE, TRUE);
    IoCallDriver(lower(context), irp);
}

static NTSTATUS USBInCompletion(PDEVICE_OBJECT, PIRP irp, PVOID argument) {
    auto* context = static_cast<ORVATA_Context*>(argument);
    TA_Usb* usb = &context->usb;
    const u32 n = irp == usb->read_irp[0] ? 0 : 1;
    auto* urb = static_cast<PURB>(usb->read_urb[n]);
    u8* buffer = usb->read_buffer[n];
    usb->read_buffer[n] = nullptr;
    const BOOLEAN failed =
        !NT_SUCCESS(irp->IoStatus.Status) || !USBD_SUCCESS(urb->UrbHeader.Status);
    if (failed) {
        ReturnPool(context, buffer);
        usb->read_errors++;
    } else {
        const u32 length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        /* A read that succeeded is kept while running, even when the other
           read has failed: its bytes are the adapter's. */
        if (length > 0 && usb->running) {
            SetLen(buffer, static_cast<u16>(length));
            PutPool(context, &context->rx.queue, buffer, 0);
        } else {
            ReturnPool(context, buffer);
        }
        if (usb->read_errors != 0 || !usb->running) {
            usb->read_errors++;
        }
    }
    usb->read_busy[n] = 0;
    KeSetEvent(&context->event[0], IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Starts read n unless it is in flight or holds a buffer. */
void ReadUSB(ORVATA_Context* context, u8 n) {
    TA_Usb* usb = &context->usb;
    if (usb->read_busy[n] || usb->read_buffer[n] != nullptr || usb->read_irp[n] == nullptr) {
        return;
    }
    u8* buffer = AllocData(context, 1);
    if (buffer == nullptr) {
        return; /* the worker tries again on its next pass */
    }
    auto* urb = static_cast<PURB>(usb->read_urb[n]);
    std::memset(urb, 0, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(
        urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe_handle(context, PIPE_IN), buffer,
        nullptr, GetSize(buffer), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    usb->read_buffer[n] = buffer;
    usb->read_busy[n] = 1;
    submit(context, usb->read_irp[n], urb, USBInCompletion);
}

static NTSTATUS OutCompletion_USB(PDEVICE_OBJECT, PIRP irp, PVOID argument) {
    auto* context = static_cast<ORVATA_Context*>(argument);
    TA_Usb* usb = &context->usb;
    auto* urb = static_cast<PURB>(usb->write_urb);
    const BOOLEAN failed =
        !NT_SUCCESS(irp->IoStatus.Status) || !USBD_SUCCESS(urb->UrbHeader.Status);
    if (failed) {
        /* The rest of the staged bytes is lost with the buffer. */
        usb->write_errors++;
        usb->write_done = context->staged;
    } else {
        usb->write_done = static_cast<u16>(usb->write_done + usb->write_piece);
    }
    if (usb->write_done >= context->staged) {
        TA_TransmitDone(context);
    }
    usb->write_busy = 0;
    KeSetEvent(&context->event[0], IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Sends the next piece of the staged bytes. */
void WriteUSB(ORVATA_Context* context) {
    TA_Usb* usb = &context->usb;
    if (usb->write_busy || usb->write_irp == nullptr || context->tx_current == nullptr) {
        return;
    }
    const u16 left = static_cast<u16>(context->staged - usb->write_done);
    usb->write_piece = left > MAX_TRANSFER ? static_cast<u16>(MAX_TRANSFER) : left;
    auto* urb = static_cast<PURB>(usb->write_urb);
    std::memset(urb, 0, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(
        urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe_handle(context, PIPE_OUT),
        context->stage + usb->write_done, nullptr, usb->write_piece, 0, nullptr);
    usb->write_busy = 1;
    submit(context, usb->write_irp, urb, OutCompletion_USB);
}

/* ---------------------------------------------------------------- requests */

static BOOLEAN allocate_request(ORVATA_Context* context, PIRP* irp, PVOID* urb) {
    PDEVICE_OBJECT target = lower(context);
    if (target == nullptr) {
        return FALSE;
    }
    *irp = IoAllocateIrp(static_cast<CCHAR>(target->StackSize + 1), FALSE);
    *urb = new_urb(sizeof(URB));
    if (*irp == nullptr || *urb == nullptr) {
        if (*irp != nullptr) {
            IoFreeIrp(*irp);
        }
        if (*urb != nullptr) {
            ExFreePoolWithTag(*urb, USB_TAG);
        }
        *irp = nullptr;
        *urb = nullptr;
        return FALSE;
    }
    return TRUE;
}

static void free_request(PIRP* irp, PVOID* urb) {
    if (*irp != nullptr) {
        IoFreeIrp(*irp);
    }
    if (*urb != nullptr) {
        ExFreePoolWithTag(*urb, USB_TAG);
    }
    *irp = nullptr;
    *urb = nullptr;
}

BOOLEAN USBAlocateAllIrp(ORVATA_Context* context) {
    TA_Usb* usb = &context->usb;
    if (allocate_request(context, &usb->read_irp[0], &usb->read_urb[0]) &&
        allocate_request(context, &usb->read_irp[1], &usb->read_urb[1]) &&
        allocate_request(context, &usb->write_irp, &usb->write_urb)) {
        return TRUE;
    }
    free_request(&usb->read_irp[0], &usb->read_urb[0]);
    free_request(&usb->read_irp[1], &usb->read_urb[1]);
    free_request(&usb->write_irp, &usb->write_urb);
    return FALSE;
}

/* Cancels what is in flight and waits for each completion, at most 1 s in
   all, then releases the three requests. */
void USBFreeAllIrp(ORVATA_Context* context) {
    TA_Usb* usb = &context->usb;
    volatile u8* busy[3] = {&usb->read_busy[0], &usb->read_busy[1], &usb->write_busy};
    PIRP irps[3] = {usb->read_irp[0], usb->read_irp[1], usb->write_irp};
    for (u32 i = 0; i < 3; i++) {
        if (*busy[i] && irps[i] != nullptr) {
            IoCancelIrp(irps[i]);
        }
    }
    LARGE_INTEGER step = relative_ms(1);
    for (u32 waited = 0; waited < CANCEL_WAIT_MS; waited++) {
        if (!*busy[0] && !*busy[1] && !*busy[2]) {
            break;
        }
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    for (u32 i = 0; i < 2; i++) {
        if (*busy[i]) {
            TA_Log(context, 4, "DEVUSB read %d did not complete", i);
        }
    }
    if (*busy[0] || *busy[1] || *busy[2]) {
        return; /* a request still out is not freed under the bus */
    }
    free_request(&usb->read_irp[0], &usb->read_urb[0]);
    free_request(&usb->read_irp[1], &usb->read_urb[1]);
    free_request(&usb->write_irp, &usb->write_urb);
}

/* ---------------------------------------------------------------- configuration */

static u32 SelectInterfacesUSB(ORVATA_Context* context, PUSB_CONFIGURATION_DESCRIPTOR descriptor) {
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    list[0].InterfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, 0, -1, -1, -1);
    if (list[0].InterfaceDescriptor == nullptr) {
        return orva::registry_names::kActUsbRequestFailed;
    }
    PURB urb = USBD_CreateConfigurationRequestEx(descriptor, list);
    if (urb == nullptr) {
        return orva::registry_names::kActNoMemory;
    }
    PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
    for (ULONG p = 0; p < info->NumberOfPipes; p++) {
        info->Pipes[p].MaximumTransferSize = MAX_TRANSFER;
    }
    const NTSTATUS status = CallUSBD(context, urb);
    u32 result = orva::registry_names::kActRunning;
    if (!NT_SUCCESS(status) || !USBD_SUCCESS(urb->UrbHeader.Status) ||
        info->NumberOfPipes <= PIPE_IN) {
        result = orva::registry_names::kActUsbRequestFailed;
    } else {
        auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, info->Length, USB_TAG));
        if (copy == nullptr) {
            result = orva::registry_names::kActNoMemory;
        } else {
            std::memcpy(copy, info, info->Length);
            context->usb.interface = copy;
            context->usb.configuration = urb->UrbSelectConfiguration.ConfigurationHandle;
        }
    }
    ExFreePool(urb);
    return result;
}

static u32 ConfigureDeviceUSB(ORVATA_Context* context) {
    enum : u32 { HEAD = 9, SLACK = 16 };
    u32 size = HEAD;
    for (int round = 0; round < 2; round++) {
        NTSTATUS status;
        u32 received;
        auto* descriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
            USB_ReadDescriptor(lower(context), USB_CONFIGURATION_DESCRIPTOR_TYPE, size, USB_TAG,
                               CALL_WAIT_MS, &status, &received));
        if (descriptor == nullptr) {
            return orva::registry_names::kActNoMemory;
        }
        u32 result = orva::registry_names::kActUsbRequestFailed;
        if (NT_SUCCESS(status) && received >= HEAD) {
            if (round == 0) {
                size = descriptor->wTotalLength + SLACK;
                ExFreePoolWithTag(descriptor, USB_TAG);
                continue;
            }
            /* The descriptor comes from the device: walk only what arrived. */
            if (descriptor->wTotalLength <= received) {
                result = SelectInterfacesUSB(context, descriptor);
            }
        }
        ExFreePoolWithTag(descriptor, USB_TAG);
        return result;
    }
    return orva::registry_names::kActUsbRequestFailed;
}

static u32 StartUSB(ORVATA_Context* context) {
    PURB urb = new_urb(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    if (urb == nullptr) {
        return orva::registry_names::kActNoMemory;
    }
    UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, context->usb.device_descriptor,
                                 nullptr, sizeof context->usb.device_descriptor, nullptr);
    const NTSTATUS status = CallUSBD(context, urb);
    ExFreePoolWithTag(urb, USB_TAG);
    if (!NT_SUCCESS(status)) {
        return orva::registry_names::kActUsbRequestFailed;
    }
    return ConfigureDeviceUSB(context);
}

static void forget_interface(ORVATA_Context* context) {
    if (context->usb.interface != nullptr) {
        ExFreePoolWithTag(context->usb.interface, USB_TAG);
        context->usb.interface = nullptr;
    }
    context->usb.configuration = nullptr;
}

NTSTATUS StopUSB(ORVATA_Context* context) {
    PURB urb = new_urb(sizeof(_URB_SELECT_CONFIGURATION));
    NTSTATUS status = STATUS_NO_MEMORY;
    if (urb != nullptr) {
        UsbBuildSelectConfigurationRequest(urb, sizeof(_URB_SELECT_CONFIGURATION), nullptr);
        status = CallUSBD(context, urb);
        ExFreePoolWithTag(urb, USB_TAG);
    }
    forget_interface(context);
    return status;
}

/* ---------------------------------------------------------------- the operations */

static void TriggerEvent_USB(ORVATA_Context* context) {
    KeSetEvent(&context->event[0], IO_NO_INCREMENT, FALSE);
}

static void Empty_Timeout_USB(PKDPC, PVOID, PVOID, PVOID) {}

static NTSTATUS StartDevice_USB(ORVATA_Context* context, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
    Card* card = context->card;
    const WCHAR* driver_key = card->capi->driver_keys[card->instance];
    u32 status = STATUS_NO_REQUESTS;
    if (USBAlocateAllIrp(context)) {
        context->usb.running = 1;
        context->usb.write_errors = 0;
        context->usb.read_errors = 0;
        context->cleaned = 0;
        status = StartUSB(context);
        if (status != orva::registry_names::kActRunning) {
            forget_interface(context);
        }
    }
    if (status == orva::registry_names::kActRunning) {
        UpdateRegistry(driver_key, orva::registry_names::kAct.wide, REG_DWORD, &status,
                       sizeof status);
        /* The worker starts the reads and the dialogue. */
        TA_Post(context, TA_EV_START);
        return STATUS_SUCCESS;
    }
    context->usb.running = 0;
    if ((status & 0x2000) != 0) {
        ErrorLogW(card->device, orva::kMsgNoNonPagedPool, STATUS_SUCCESS, nullptr, nullptr, 0);
    } else if ((status & 0x4000) != 0) {
        ErrorLogW(card->device, orva::kMsgAttachedDeviceFail, STATUS_SUCCESS, nullptr, nullptr, 0);
    }
    UpdateRegistry(driver_key, orva::registry_names::kAct.wide, REG_DWORD, &status, sizeof status);
    return STATUS_ADAPTER_HARDWARE_ERROR;
}

/* Waits, bounded, until nothing waits for the adapter: the transmit queue
   empty and no buffer being written. */
static void wait_transmitted(ORVATA_Context* context) {
    LARGE_INTEGER step = relative_ms(1);
    for (u32 waited = 0; waited < TRANSMIT_WAIT_MS; waited++) {
        if (context->tx_current == nullptr && IsListEmpty(&context->transmit.head)) {
            return;
        }
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
}

static void Cleanup_USB(ORVATA_Context* context) {
    if (context->cleaned) {
        return;
    }
    context->cleaned = 1;
    TA_Usb* usb = &context->usb;
    usb->running = 0;
    if (usb->read_errors == 0 && usb->read_irp[0] != nullptr) {
        /* Both reads are pending: make the adapter answer twice so that they
           complete, and wait a short while for it. */
        if (context->state == PC_STANDBY) {
            AT_Write(context, "ATE0V1\r", 7);
            AT_Write(context, "ATE0V1\r", 7);
        } else if (context->state == PC_ONLINE1 || TA_OnlineState(context->state)) {
            for (int i = 0; i < 2; i++) {
                u8* data = Manufacturer_Packet(context, orva::MANU_CARD_STATISTICS, 0x80, nullptr);
                if (data != nullptr) {
                    WriteDevice(context, data, 0);
                }
            }
        }
        LARGE_INTEGER step = relative_ms(1);
        for (u32 waited = 0; waited < ANSWER_WAIT_MS && usb->read_errors < 2; waited++) {
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        }
    }
    TA_Post(context, TA_EV_SHUTDOWN);
    TA_WaitWorker(context, TA_EV_SHUTDOWN);
    /* The return to command mode that PC_SHUTDOWN queued goes out before
       the write request is cancelled. */
    wait_transmitted(context);
    USBFreeAllIrp(context);
    StopUSB(context);
    /* Nothing more goes to the adapter or comes from it. */
    TA_FlushList(context, &context->rx.queue);
    {
        SpinLockGuard guard(&context->queue_lock);
        TA_FlushList(context, &context->transmit);
        TA_FlushList(context, &context->held);
        context->held_count = 0;
    }
    if (context->tx_current != nullptr && !usb->write_busy) {
        ReturnPool(context, context->tx_current);
        context->tx_current = nullptr;
        context->staged = 0;
    }
}

static NTSTATUS RemoveDevice_USB(ORVATA_Context* context) {
    Cleanup_USB(context);
    TA_StopWorker(context);
    TA_FlushList(context, &context->rx.queue);
    TA_FlushList(context, &context->transmit);
    TA_FlushList(context, &context->held);
    if (context->tx_current != nullptr && !context->usb.write_busy) {
        ReturnPool(context, context->tx_current);
        context->tx_current = nullptr;
    }
    forget_interface(context);
    ExFreePoolWithTag(context, TA_CONTEXT_TAG);
    return STATUS_SUCCESS;
}

static NTSTATUS ShutDown_USB(ORVATA_Context* context) {
    Cleanup_USB(context);
    return STATUS_SUCCESS;
}

/* Leaving the working state: PC_SUSPEND, and its return to command mode
   on its way before the device powers down. */
static void Suspend_USB(ORVATA_Context* context) {
    TA_Post(context, TA_EV_SUSPEND);
    TA_WaitWorker(context, TA_EV_SUSPEND);
    wait_transmitted(context);
}

static void Resume_USB(ORVATA_Context* context) {
    TA_Post(context, TA_EV_RESUME);
}

/* ---------------------------------------------------------------- the worker */

static void worker_pass(ORVATA_Context* context) {
    TA_Usb* usb = &context->usb;
    TA_HandleEvents(context);
    if (usb->running) {
        if (usb->read_errors >= 2) {
            TA_Log(context, 4, "DEVUSB ResetPipe - R");
            usb->read_errors = 0;
            USB_ResetPipe(context, 1);
            /* The reads start again after the worker's next quiet wait: a
               device that is gone fails them at once, and the worker must
               not spin on that in no time. */
            usb->read_hold = 1;
        }
        if (usb->write_errors >= 1) {
            TA_Log(context, 4, "DEVUSB ResetPipe - W");
            usb->write_errors = 0;
            USB_ResetPipe(context, 0);
        }
        for (u8* data = GetPool(context, &context->rx.queue, 1); data != nullptr;
             data = GetPool(context, &context->rx.queue, 1)) {
            ParseRawData(context, data);
        }
        if (usb->read_errors == 0 && !usb->read_hold) {
            ReadUSB(context, 0);
            ReadUSB(context, 1);
        }
    }
    if (!usb->write_busy && usb->write_irp != nullptr) {
        if (context->tx_current == nullptr) {
            u8* data = GetPool(context, &context->transmit, 1);
            if (data != nullptr) {
                context->tx_current = data;
                usb->write_done = 0;
                PrepareDataOut(context);
                WriteUSB(context);
            }
        } else if (usb->write_done < context->staged) {
            WriteUSB(context);
        }
    }
}

static void ParseRoutine_USB(PVOID argument) {
    auto* context = static_cast<ORVATA_Context*>(argument);
    volatile u32 run = 1;
    TA_WorkerStart(context, &run);
    while (run) {
        worker_pass(context);
        LARGE_INTEGER timeout = relative_ms(WORKER_WAIT_MS);
        if (KeWaitForSingleObject(&context->event[0], Executive, KernelMode, FALSE, &timeout) ==
            STATUS_TIMEOUT) {
            context->usb.read_hold = 0;
        }
    }
    TA_WorkerEnd(context);
}

void InitFunc_USB(ORVATA_Context* context) {
    TA_Operations& ops = context->ops;
    ops.ChangeDevState = ChangeDevState_USB;
    ops.DevState_Timeout = TA_StateTimeout;
    ops.Rx_Timeout = Empty_Timeout_USB;
    ops.Tx_Timeout = Empty_Timeout_USB;
    ops.ParseRoutine = ParseRoutine_USB;
    ops.Cleanup = Cleanup_USB;
    ops.StartDevice = StartDevice_USB;
    ops.RemoveDevice = RemoveDevice_USB;
    ops.ShutDown = ShutDown_USB;
    ops.TriggerEvent = TriggerEvent_USB;
    ops.Suspend = Suspend_USB;
    ops.Resume = Resume_USB;
}

} // namespace isdnorva
