/* The channel to the driver: one DriverUser per line with five reusable
   I/O requests, the line thread that attaches, registers and reads, and the
   ways a line sends a message.

   The read request belongs to the line thread alone. The write and response
   requests serve senders at any level up to DISPATCH_LEVEL, each under its
   own spin lock held across the call (the driver completes every put before
   it returns). The fifth, the manufacturer request, carries what the driver
   serves only at PASSIVE_LEVEL (the profile check reads the registry) and is
   used by the line thread alone. The thread waits on its stop event together
   with whatever else it waits for, so that it ends at once when the line is
   deleted, wherever it is. */
#include "wanorva.h"

#include "orva/isdnorva_ioctl.h"

namespace wanorva {

namespace {

enum : u32 {
    READ_BUFFER_SIZE = 2072,
    WRITE_BUFFER_SIZE = 2072,
    MANU_BUFFER_SIZE = 1040, /* a whole profile behind a 16-byte header */
    REGISTER_OUTPUT_SIZE = 6,
    IRP_STACK = 2,
    LINE_THREAD_PRIORITY = 16,
    CAPI_HEADER = 8,
    DATA_B3_REQ_SIZE = 22,
    DATA_OFFSET_POINTER = 12,
    DATA_OFFSET_LENGTH = 16,
};

constexpr LONGLONG ONE_SECOND = -10'000'000; /* relative, in 100 ns units */
constexpr LONGLONG MLP_ANSWER_TIME = 5 * ONE_SECOND;
constexpr u8 CAPI_LISTEN = 0x05;
constexpr u8 CAPI_DATA_B3 = 0x86;
constexpr u8 CAPI_REQ = 0x80;
constexpr u8 CAPI_IND = 0x82;

} // namespace

struct DriverUser {
    CapiLine* line;
    PDEVICE_OBJECT device;
    PFILE_OBJECT file;
    PIRP read_request;
    PIRP write_request;
    PIRP response_request;
    PIRP control_request;
    PIRP manu_request;
    KEVENT read_event;
    KEVENT thread_event;
    KEVENT stop_event;
    KTIMER mlp_timer; /* runs while a multilink request waits for its answer */
    PKTHREAD thread;      /* referenced, for the wait at deletion */
    PKTHREAD line_thread; /* as the thread sees itself */
    KSPIN_LOCK write_lock;
    KSPIN_LOCK response_lock;
    u16 applid;
    u8 read_pending;
    u8 listen_remembered;
    u8 running;
    u8 error_logged;
    u8 read_buffer[READ_BUFFER_SIZE];
    u8 write_buffer[WRITE_BUFFER_SIZE];
    u8 response_buffer[MANU_BUFFER_SIZE];
    u8 manu_buffer[MANU_BUFFER_SIZE];
    u8 registration[REGISTER_OUTPUT_SIZE];
};

namespace {

/* Register, release and put complete before the driver returns: the
   request stays ours. */
NTSTATUS CtrlCompletion(PDEVICE_OBJECT, PIRP, PVOID) {
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ReadCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(&static_cast<DriverUser*>(context)->read_event, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendRequest(DriverUser* user, PIRP irp, ULONG code, void* buffer, ULONG in, ULONG out,
                     PIO_COMPLETION_ROUTINE completion) {
    IoReuseIrp(irp, STATUS_SUCCESS);
    irp->AssociatedIrp.SystemBuffer = buffer;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->MinorFunction = 0;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->Parameters.DeviceIoControl.InputBufferLength = in;
    stack->Parameters.DeviceIoControl.OutputBufferLength = out;
    stack->FileObject = user->file;
    IoSetCompletionRoutine(irp, completion, user, TRUE, TRUE, TRUE);
    const NTSTATUS status = IoCallDriver(user->device, irp);
    return status == STATUS_PENDING ? status : irp->IoStatus.Status;
}

/* The message's own length when the line can send it from a buffer of
   `room` bytes; 0 when it cannot. */
u16 SendableLength(const DriverUser* user, const u8* m, u32 room) {
    if (user == nullptr || m == nullptr || user->device == nullptr) {
        return 0;
    }
    const u16 length = get_u16(m);
    return length < CAPI_HEADER || length > room ? 0 : length;
}

BOOLEAN Put(DriverUser* user, PIRP irp, u8* buffer, u32 total) {
    return SendRequest(user, irp, orva::IOCTL_ORVA_NDIS_PUT_MESSAGE, buffer, total, total,
                       &CtrlCompletion) == STATUS_SUCCESS;
}

void FreeRequests(DriverUser* user) {
    for (PIRP* irp : {&user->read_request, &user->write_request, &user->response_request,
                      &user->control_request, &user->manu_request}) {
        if (*irp != nullptr) {
            IoFreeIrp(*irp);
            *irp = nullptr;
        }
    }
}

DriverUser* CreateUser() {
    PVOID memory = nullptr;
    if (NdisAllocateMemory(&memory, sizeof(DriverUser), 0, NDIS_PHYSICAL_ADDRESS{.QuadPart = -1}) !=
        NDIS_STATUS_SUCCESS) {
        return nullptr;
    }
    auto* user = static_cast<DriverUser*>(memory);
    NdisZeroMemory(user, sizeof *user);
    KeInitializeEvent(&user->read_event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&user->thread_event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&user->stop_event, NotificationEvent, FALSE);
    KeInitializeTimerEx(&user->mlp_timer, SynchronizationTimer);
    KeInitializeSpinLock(&user->write_lock);
    KeInitializeSpinLock(&user->response_lock);
    for (PIRP* irp : {&user->read_request, &user->write_request, &user->response_request,
                      &user->control_request, &user->manu_request}) {
        *irp = IoAllocateIrp(IRP_STACK, FALSE);
        if (*irp == nullptr) {
            FreeRequests(user);
            NdisFreeMemory(user, sizeof(DriverUser), 0);
            return nullptr;
        }
    }
    return user;
}

void FreeUser(DriverUser* user) {
    KeCancelTimer(&user->mlp_timer);
    FreeRequests(user);
    NdisFreeMemory(user, sizeof(DriverUser), 0);
}

/* Lets go of the driver: the next attach opens it anew. */
void Detach(DriverUser* user) {
    if (user->file != nullptr) {
        ObDereferenceObject(user->file);
    }
    user->file = nullptr;
    user->device = nullptr;
    user->applid = 0;
    user->line->applid = 0;
}

/* Waits up to a second, or until the line is stopped. */
void PauseOneSecond(DriverUser* user) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = ONE_SECOND;
    KeWaitForSingleObject(&user->stop_event, Executive, KernelMode, FALSE, &timeout);
}

void LogLineError(DriverUser* user, NDIS_ERROR_CODE code, NTSTATUS status) {
    MiniportAdapter* adapter = user->line->adapter;
    if (adapter != nullptr && adapter->miniport_handle != nullptr) {
        NdisWriteErrorLogEntry(adapter->miniport_handle, code, 2, static_cast<ULONG>(status),
                               static_cast<ULONG>(user->line->index));
    }
}

void Attach(DriverUser* user) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(orva::kControlDeviceName));
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device))) {
        PauseOneSecond(user);
        return;
    }
    user->file = file;
    user->device = device;
    user->running = RegisterCapi(user);
    if (!user->running) {
        return;
    }
    CapiLine* line = user->line;
    if (user->listen_remembered) {
        Capi_Listen(line, 1);
    }
    AskAP(line);
    TriggerMLPCheck(line);
}

void ReadOnce(DriverUser* user) {
    NdisZeroMemory(user->read_buffer, 4);
    user->read_pending = 1;
    NTSTATUS status =
        SendRequest(user, user->read_request, orva::IOCTL_ORVA_NDIS_GET_MESSAGE, user->read_buffer,
                    READ_BUFFER_SIZE, READ_BUFFER_SIZE, &ReadCompletion);
    const BOOLEAN immediate = status != STATUS_PENDING;
    if (status == STATUS_PENDING) {
        PVOID objects[3] = {&user->read_event, &user->stop_event, &user->mlp_timer};
        for (;;) {
            const NTSTATUS woke = KeWaitForMultipleObjects(3, objects, WaitAny, Executive,
                                                           KernelMode, FALSE, nullptr, nullptr);
            if (woke == STATUS_WAIT_0 + 2) {
                /* A multilink answer that did not come: the line goes on
                   as after a refusal, and the read stays pending. */
                MlpConfirmationLost(user->line);
                continue;
            }
            if (woke == STATUS_WAIT_0 + 1) {
                /* Stopped: the get goes back before the request is touched. */
                IoCancelIrp(user->read_request);
                KeWaitForSingleObject(&user->read_event, Executive, KernelMode, FALSE, nullptr);
            }
            break;
        }
    } else {
        KeClearEvent(&user->read_event);
    }
    user->read_pending = 0;
    status = user->read_request->IoStatus.Status;
    const ULONG_PTR information = user->read_request->IoStatus.Information;
    if (!user->running) {
        return;
    }
    if (NT_ERROR(status)) {
        if (immediate) {
            /* An answer without a wait would make the loop spin: one entry
               for the first, a pause after each, and a handle the driver
               no longer knows means attaching anew. */
            if (!user->error_logged) {
                user->error_logged = 1;
                LogLineError(user, NDIS_ERROR_CODE_DRIVER_FAILURE, status);
            }
            if (status == STATUS_INVALID_HANDLE) {
                Detach(user);
            }
            PauseOneSecond(user);
        }
        return;
    }
    const u8* m = user->read_buffer;
    if (MessageFits(m, information) && get_u16(m + 2) == user->line->applid) {
        ProcessMsg(user->line, m, static_cast<u32>(information));
    }
}

void CtlThread(PVOID context) {
    auto* user = static_cast<DriverUser*>(context);
    user->running = 1;
    user->line_thread = KeGetCurrentThread();
    KeSetPriorityThread(KeGetCurrentThread(), LINE_THREAD_PRIORITY);
    KeSetEvent(&user->thread_event, IO_NO_INCREMENT, FALSE);
    while (user->running) {
        if (user->device == nullptr) {
            Attach(user);
            continue;
        }
        ReadOnce(user);
    }
    user->running = 0;
    KeSetEvent(&user->thread_event, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace

/* A message the driver handed up is used only when its length lies within
   what the request returned, and a DATA_B3_IND's data behind it too. */
BOOLEAN MessageFits(const u8* m, ULONG_PTR information) {
    if (information < CAPI_HEADER || information > READ_BUFFER_SIZE) {
        return FALSE;
    }
    const u16 length = get_u16(m);
    if (length < CAPI_HEADER || length > information) {
        return FALSE;
    }
    if (m[4] == CAPI_DATA_B3 && m[5] == CAPI_IND) {
        if (length < DATA_OFFSET_LENGTH + 2 ||
            get_u16(m + DATA_OFFSET_LENGTH) > information - length) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOLEAN UserAttached(const DriverUser* user) {
    return user != nullptr && user->device != nullptr;
}

void StartMlpWatch(DriverUser* user) {
    if (user != nullptr) {
        LARGE_INTEGER due;
        due.QuadPart = MLP_ANSWER_TIME;
        KeSetTimer(&user->mlp_timer, due, nullptr);
    }
}

void StopMlpWatch(DriverUser* user) {
    if (user != nullptr) {
        KeCancelTimer(&user->mlp_timer);
    }
}

BOOLEAN AddUser(CapiLine* line, DriverUser** out) {
    *out = nullptr;
    DriverUser* user = CreateUser();
    if (user == nullptr) {
        return FALSE;
    }
    user->line = line;
    /* The thread runs ahead of its creator at once: the line knows its
       user before the thread can send anything. */
    *out = user;
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                         &CtlThread, user))) {
        *out = nullptr;
        FreeUser(user);
        return FALSE;
    }
    PVOID thread = nullptr;
    if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, PsThreadType, KernelMode,
                                             &thread, nullptr))) {
        user->thread = static_cast<PKTHREAD>(thread);
    }
    ZwClose(handle);
    KeWaitForSingleObject(&user->thread_event, Executive, KernelMode, FALSE, nullptr);
    return TRUE;
}

void DelUser(DriverUser* user) {
    if (user == nullptr) {
        return;
    }
    KeCancelTimer(&user->mlp_timer);
    if (user->running) {
        user->running = 0;
        KeSetEvent(&user->stop_event, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&user->thread_event, Executive, KernelMode, FALSE, nullptr);
    }
    if (user->thread != nullptr) {
        /* The record goes only once the thread has left it for good. */
        KeWaitForSingleObject(user->thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(user->thread);
        user->thread = nullptr;
    }
    if (user->device != nullptr) {
        ReleaseCapi(user);
        Detach(user);
    }
    FreeUser(user);
}

BOOLEAN RegisterCapi(DriverUser* user) {
    if (user->device == nullptr) {
        return FALSE;
    }
    CapiLine* line = user->line;
    const NTSTATUS status =
        SendRequest(user, user->control_request, orva::IOCTL_ORVA_NDIS_REGISTER, user->registration,
                    REGISTER_OUTPUT_SIZE, line->profile_token, &CtrlCompletion);
    if (!NT_SUCCESS(status) || status == STATUS_PENDING) {
        LogLineError(user, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, status);
        return FALSE;
    }
    user->applid = get_u16(user->registration);
    SetCapiID(line, user->applid, get_u32(user->registration + 2));
    return TRUE;
}

void ReleaseCapi(DriverUser* user) {
    if (user->device == nullptr || user->applid == 0) {
        return;
    }
    put_u16(user->registration, user->applid);
    SendRequest(user, user->control_request, orva::IOCTL_ORVA_NDIS_RELEASE, user->registration, 2,
                0, &CtrlCompletion);
}

BOOLEAN PutMessage(DriverUser* user, const u8* m) {
    if (user == nullptr || m == nullptr) {
        return FALSE;
    }
    if (user->device == nullptr) {
        if (m[4] == CAPI_LISTEN && m[5] == CAPI_REQ && get_u16(m) >= 20) {
            user->listen_remembered = get_u32(m + 16) != 0 ? 1 : 0;
        }
        return FALSE;
    }
    const u16 length = SendableLength(user, m, WRITE_BUFFER_SIZE);
    if (length == 0) {
        return FALSE;
    }
    KIRQL irql;
    KeAcquireSpinLock(&user->write_lock, &irql);
    NdisMoveMemory(user->write_buffer, m, length);
    u32 total = length;
    BOOLEAN sent = FALSE;
    if (m[4] == CAPI_DATA_B3 && m[5] == CAPI_REQ && length >= DATA_B3_REQ_SIZE) {
        /* The data travels behind the message, within the write buffer. */
        const u16 data_length = get_u16(m + DATA_OFFSET_LENGTH);
        const u8* data =
            static_cast<const u8*>(KeLookupPointerToken(get_u32(m + DATA_OFFSET_POINTER)));
        if (data != nullptr && data_length <= WRITE_BUFFER_SIZE - length) {
            NdisMoveMemory(user->write_buffer + length, data, data_length);
            total += data_length;
            sent = Put(user, user->write_request, user->write_buffer, total);
        }
    } else {
        sent = Put(user, user->write_request, user->write_buffer, total);
    }
    KeReleaseSpinLock(&user->write_lock, irql);
    return sent;
}

BOOLEAN PutMessageEx(DriverUser* user, const u8* m, const u8* extra, u32 extra_length, u8 is_text) {
    const u16 length = SendableLength(user, m, WRITE_BUFFER_SIZE);
    if (length == 0) {
        return FALSE;
    }
    KIRQL irql;
    KeAcquireSpinLock(&user->write_lock, &irql);
    NdisZeroMemory(user->write_buffer, WRITE_BUFFER_SIZE);
    NdisMoveMemory(user->write_buffer, m, length);
    if (extra_length > WRITE_BUFFER_SIZE - length) {
        extra_length = WRITE_BUFFER_SIZE - length;
    }
    if (extra_length != 0 && extra != nullptr) {
        /* A text keeps the zero of the cleared buffer as its last byte. */
        NdisMoveMemory(user->write_buffer + length, extra,
                       is_text ? extra_length - 1 : extra_length);
    }
    const u32 total = length + extra_length;
    put_u16(user->write_buffer, static_cast<u16>(total));
    const BOOLEAN sent = Put(user, user->write_request, user->write_buffer, total);
    KeReleaseSpinLock(&user->write_lock, irql);
    return sent;
}

BOOLEAN RespMessage(DriverUser* user, const u8* m) {
    const u16 length = SendableLength(user, m, MANU_BUFFER_SIZE);
    if (length == 0) {
        return FALSE;
    }
    KIRQL irql;
    KeAcquireSpinLock(&user->response_lock, &irql);
    NdisMoveMemory(user->response_buffer, m, length);
    const BOOLEAN sent = Put(user, user->response_request, user->response_buffer, length);
    KeReleaseSpinLock(&user->response_lock, irql);
    return sent;
}

BOOLEAN ManuMessage(DriverUser* user, const u8* m) {
    const u16 length = SendableLength(user, m, MANU_BUFFER_SIZE);
    /* Only the line thread may use it, and only where the driver may read
       the registry. */
    if (length == 0 || KeGetCurrentIrql() != PASSIVE_LEVEL ||
        KeGetCurrentThread() != user->line_thread) {
        return FALSE;
    }
    NdisMoveMemory(user->manu_buffer, m, length);
    return Put(user, user->manu_request, user->manu_buffer, length);
}

/* ---------------------------------------------------------- string helpers */

namespace {

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

u32 wan_strlen(const char* s) {
    u32 n = 0;
    if (s != nullptr) {
        while (s[n] != '\0') {
            ++n;
        }
    }
    return n;
}

char* wan_strcpy(char* dst, const char* src) {
    if (dst == nullptr || src == nullptr || src[0] == '\0') {
        return dst;
    }
    u32 i = 0;
    for (; src[i] != '\0'; ++i) {
        dst[i] = src[i];
    }
    dst[i] = '\0';
    return dst;
}

char* wan_strcat(char* dst, const char* src) {
    if (dst == nullptr || src == nullptr || src[0] == '\0') {
        return dst;
    }
    wan_strcpy(dst + wan_strlen(dst), src);
    return dst;
}

int wan_strnicmp(const char* a, const char* b, u32 n) {
    if (a == b) {
        return 0;
    }
    if (a == nullptr || b == nullptr) {
        return -1;
    }
    for (u32 i = 0; i < n; ++i) {
        const char x = upper(a[i]);
        const char y = upper(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
        if (x == '\0') {
            return 0;
        }
    }
    return 0;
}

int wan_strcmpi(const char* a, const char* b) {
    return wan_strnicmp(a, b, 0xFFFFFFFF);
}

int wan_strlwr(char* s) {
    for (; s != nullptr && *s != '\0'; ++s) {
        if (*s >= 'A' && *s <= 'Z') {
            *s = static_cast<char>(*s - 'A' + 'a');
        }
    }
    return 0;
}

u32 wan_itoa(int value, char* buffer, u32 size) {
    if (value < 0 || buffer == nullptr) {
        return 0;
    }
    char digits[12];
    u32 count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    /* One leading '0', then the digits: 01 for 1, 0 for 0. */
    const bool zero = count == 1 && digits[0] == '0';
    const u32 chars = zero ? 1 : count + 1;
    if (size == 0 || chars > size - 1) {
        return 0;
    }
    u32 at = 0;
    buffer[at++] = '0';
    if (!zero) {
        while (count != 0) {
            buffer[at++] = digits[--count];
        }
    }
    buffer[at] = '\0';
    return at;
}

const char* My_strstr(const char* s1, const char* s2) {
    if (s1 == nullptr || s2 == nullptr) {
        return nullptr;
    }
    const u32 n1 = wan_strlen(s1);
    const u32 n2 = wan_strlen(s2);
    if (n2 > n1) {
        return nullptr;
    }
    for (u32 i = 0; i + n2 <= n1; ++i) {
        u32 j = 0;
        while (j < n2 && s1[i + j] == s2[j]) {
            ++j;
        }
        if (j == n2) {
            return s1 + i;
        }
    }
    return nullptr;
}

} // namespace wanorva
