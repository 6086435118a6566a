/* Adapter devices and their plug-and-play requests.

   Every adapter that plug-and-play reports for the device class gets an
   unnamed device object whose extension is its Card. The add-device entry
   reads the device's driver key name (class, backslash, instance key), takes
   the instance number from it, identifies the adapter from its hardware id
   and hands it to its family; the plug-and-play dispatch then serves start,
   stop, removal and their queries, forking each step to the family on
   "INFO" bit 0 (families.h). On its first start an adapter gets its CAPI
   controller number, which its instance keeps for the life of the driver.

   The Card is owned by its device object: it lives from the add-device
   entry to the removal, which deletes the device last. The driver key name
   is read into a pool buffer that the add-device entry frees on every path;
   the copy that outlives it is `driver_keys`[instance] in the CapiEntry.

   Requests in progress on an adapter device are counted in `io_count`; its
   two events follow the count in both directions, so that a query-remove
   or a removal waits for exactly the requests still running at that time,
   however often the count has drained before. */
#include "pnp.h"

#include "capi.h"
#include "capi_path.h"
#include "cardtype.h"
#include "families.h"
#include "orva/eventlog_messages.h"
#include "orva/manufacturer.h"
#include "orva/registry_names.h"
#include "orvalog.h"
#include "redial.h"
#include "regutil.h"
#include "util.h"

#include <cstdio>

namespace isdnorva {

namespace {

namespace names = orva::registry_names;

constexpr ULONG kKeyTag = 0x4B6E7044;    /* 'DpnK': driver key name buffers */
constexpr ULONG kKeyBufferBytes = 512;   /* the buffer taken for the name */
constexpr ULONG kKeyPropertyBytes = 256; /* at most this much of the name is read */
constexpr NTSTATUS kStatusDriverInternalError = static_cast<NTSTATUS>(0xC0000183);

/* Guards the io-count events so that they always tell the count that the
   last change left. */
KSPIN_LOCK io_count_lock;
LONG io_count_lock_ready = 0;

void ensure_io_count_lock() {
    if (InterlockedCompareExchange(&io_count_lock_ready, 1, 0) == 0) {
        KeInitializeSpinLock(&io_count_lock);
    }
}

Card* card_of(PDEVICE_OBJECT device) {
    auto* card = device != nullptr ? static_cast<Card*>(device->DeviceExtension) : nullptr;
    return card != nullptr && card->signature == CARD_SIGNATURE ? card : nullptr;
}

BOOLEAN is_passive(const Card* card) {
    return (card->info & names::kInfoPassive) != 0 ? TRUE : FALSE;
}

ORVA100_Context* passive_context(Card* card) {
    return static_cast<ORVA100_Context*>(card->family);
}

ORVATA_Context* ta_context(Card* card) {
    return static_cast<ORVATA_Context*>(card->family);
}

u32 analog_ports(const Card* card) {
    return (card->info >> 8) & 0x3;
}

void set_act(const WCHAR* driver_key, u32 act) {
    UpdateRegistry(driver_key, names::kAct.wide, REG_DWORD, &act, sizeof act);
}

/* Writes one plug-and-play text of the table, with the adapter name, as a
   system text of the adapter's instance. */
void log_request(Card* card, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, card->name);
    Log_System(card->capi, text, card->instance);
}

/* The instance number: the decimal name of the instance key after the last
   backslash. FALSE for a name that is missing, not decimal, or too long to
   be an instance key. */
BOOLEAN parse_instance(const WCHAR* driver_key, u32* instance) {
    const WCHAR* digits = nullptr;
    for (const WCHAR* at = driver_key; *at != 0; ++at) {
        if (*at == u'\\') {
            digits = at + 1;
        }
    }
    if (digits == nullptr || *digits == 0) {
        return FALSE;
    }
    u32 value = 0;
    u32 count = 0;
    for (; *digits != 0; ++digits) {
        if (*digits < u'0' || *digits > u'9' || ++count > 4) {
            return FALSE;
        }
        value = value * 10 + static_cast<u32>(*digits - u'0');
    }
    *instance = value;
    return TRUE;
}

/* Passing down: the same parameters in the next stack location, no
   completion routine. */
NTSTATUS pass_down(Card* card, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    return IoCallDriver(card->pdoStack, irp);
}

NTSTATUS skip(Card* card, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(card->pdoStack, irp);
}

NTSTATUS complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* Passes the request down with StackComplete and waits for its final
   status; the request is ours again afterwards and must be completed. */
NTSTATUS pass_down_and_wait(Card* card, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &StackComplete, card, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(card->pdoStack, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&card->sync_event, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

/* Builds and sends one plug-and-play request of the driver's own to
   `target` and waits for it; `fill` fills its stack location. */
template <typename Fill> NTSTATUS own_pnp_request(Card* card, PDEVICE_OBJECT target, Fill fill) {
    if (card == nullptr || card->device == nullptr || target == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(card->device->StackSize + 1), FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    fill(next);
    IoSetCompletionRoutine(irp, &StackComplete, card, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&card->sync_event, Executive, KernelMode, FALSE, nullptr);
    }
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

BOOLEAN config_request(Card* card, UCHAR minor, u32 offset, void* buffer4) {
    if (buffer4 == nullptr || card == nullptr) {
        return FALSE;
    }
    const NTSTATUS status = own_pnp_request(card, card->pdoStack, [&](PIO_STACK_LOCATION stack) {
        stack->MinorFunction = minor;
        stack->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
        stack->Parameters.ReadWriteConfig.Buffer = buffer4;
        stack->Parameters.ReadWriteConfig.Offset = offset;
        stack->Parameters.ReadWriteConfig.Length = 4;
    });
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

/* Names the adapter: "NAME", or one made from "BASE" or the instance and
   written back; the Card and the name table get its first 15 characters. */
void name_adapter(Card* card, const WCHAR* driver_key) {
    CapiEntry* capi = card->capi;
    WCHAR name[65] = {};
    ReadRegistry(driver_key, names::kName.wide, REG_SZ, name, 64 * sizeof(WCHAR), TRUE);
    name[64] = 0;
    if (name[0] == 0) {
        WCHAR base[65] = {};
        ReadRegistry(driver_key, names::kBase.wide, REG_SZ, base, 64 * sizeof(WCHAR), TRUE);
        base[64] = 0;
        char digits[8];
        std::snprintf(digits, sizeof digits, "%02u", static_cast<unsigned>(card->instance));
        WCHAR suffix[8];
        wcs_from_ansi(suffix, 8, digits);
        if (base[0] == 0) {
            wcs_copy(name, 65, u"ISDNOrva-");
        } else {
            wcs_copy(name, names::kBaseNameMaxChars + 1, base);
            wcs_append(name, 65, u"-");
        }
        wcs_append(name, 65, suffix);
        SetName(driver_key, name);
    }
    RtlZeroMemory(card->name, sizeof card->name);
    ReadRegistry(driver_key, names::kName.wide, REG_SZ, card->name, CARD_NAME_SIZE, FALSE);
    if (card->name[0] == 0) {
        wcs_to_ansi(card->name, CARD_NAME_SIZE, name);
    }
    card->name[CARD_NAME_SIZE - 1] = 0;
    log_request(card, "Add new card - %s");
    RtlCopyMemory(capi->card_names[card->instance], card->name, CARD_NAME_SIZE);
}

/* Refuses an adapter whose instance key cannot be one of ours: the tables
   hold instances 0 to 14 only. */
NTSTATUS refuse_instance(Card* card, const WCHAR* driver_key) {
    ErrorLogW(card->device, orva::kMsgCardNotSupported, STATUS_INVALID_DEVICE_REQUEST, u"Instance",
              nullptr, 0);
    set_act(driver_key, names::kActNotSupported);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS add_adapter(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, const WCHAR* driver_key) {
    CapiEntry* capi = nullptr;
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr;
         device = device->NextDevice) {
        auto* entry = static_cast<CapiEntry*>(device->DeviceExtension);
        if (entry != nullptr && entry->signature == CAPI_ENTRY_SIGNATURE) {
            capi = entry;
            break;
        }
    }
    if (capi == nullptr) {
        set_act(driver_key, names::kActNoControlDevice);
        return kStatusDriverInternalError;
    }

    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(Card), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        ErrorLogW(driver, orva::kMsgCreateDeviceFail, status, nullptr, nullptr, 0);
        set_act(driver_key, names::kActCreateDeviceFailed);
        return status;
    }
    auto* card = static_cast<Card*>(device->DeviceExtension);
    RtlZeroMemory(card, sizeof(Card));
    card->device = device;
    card->signature = CARD_SIGNATURE;
    card->capi = capi;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    device->Flags |= DO_POWER_PAGABLE;
    card->pdoStack = IoAttachDeviceToDeviceStack(device, pdo);
    card->pdo = pdo;
    card->ap_state = 1;
    KeInitializeEvent(&card->sync_event, SynchronizationEvent, FALSE);

    ISDNORVA_InitPnPPower(card);
    status = ISDNORVA_CreateDeviceObject(card, driver_key);

    u32 pmap[PowerSystemMaximum];
    for (u32 i = 0; i < PowerSystemMaximum; ++i) {
        pmap[i] = static_cast<u32>(card->capabilities.DeviceState[i]);
    }
    UpdateRegistry(driver_key, names::kPmap.wide, REG_BINARY, pmap, sizeof pmap);

    if (!NT_SUCCESS(status)) {
        if (card->pdoStack != nullptr) {
            IoDetachDevice(card->pdoStack);
        }
        IoDeleteDevice(device);
        return status;
    }
    capi->cards[card->instance] = card;
    /* A system shutdown stops the adapter and takes its calls down; the
       registration goes with the device. */
    IoRegisterShutdownNotification(device);
    ReadRegistry(driver_key, names::kInfo.wide, REG_DWORD, &card->info, sizeof card->info, FALSE);
    set_act(driver_key, names::kActAdded);
    if (!bOS98) {
        CheckNetNT5_2(card);
    }
    return STATUS_SUCCESS;
}

/* Start: the lower drivers first, then the adapter. */
NTSTATUS start_request(Card* card, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PCM_RESOURCE_LIST raw = stack->Parameters.StartDevice.AllocatedResources;
    PCM_RESOURCE_LIST translated = stack->Parameters.StartDevice.AllocatedResourcesTranslated;
    NTSTATUS status = pass_down_and_wait(card, irp);
    if (NT_SUCCESS(status)) {
        status = ISDNORVA_StartDevice(card, translated, raw);
    }
    return complete(irp, status);
}

/* Query-remove, and surprise removal: a surprise removal has already
   happened, so the family is not asked and it is never refused. The query
   does not wait for the requests in progress: a family's own transfers may
   hold the count until its clean-up, which only the removal runs; the
   removal waits for them. */
NTSTATUS remove_query(Card* card, PIRP irp, BOOLEAN surprise) {
    log_request(card, "Query remove card - %s");
    if (!card->started) {
        return skip(card, irp);
    }
    if (!surprise && !ISDNORVA_QueryRemoveDevice(card)) {
        return complete(irp, STATUS_UNSUCCESSFUL);
    }
    card->remove_pending = 1;
    irp->IoStatus.Status = STATUS_SUCCESS;
    return pass_down(card, irp);
}

/* Removal. The device and its Card go at the end, so nothing of the Card is
   touched after IoDeleteDevice. */
NTSTATUS remove_request(Card* card, PIRP irp) {
    log_request(card, "Remove card - %s");
    PDEVICE_OBJECT device = card->device;
    PDEVICE_OBJECT lower = card->pdoStack;
    ISDNORVA_DecrementIoCount(card);
    card->removed = 1;
    /* The family's clean-up ends its own transfers; every request still
       running on the adapter (power, the USB paths) ends before the family
       stops and removes the adapter. */
    ISDNORVA_Cleanup(card);
    KeWaitForSingleObject(&card->idle_event, Executive, KernelMode, FALSE, nullptr);
    ISDNORVA_StopDevice(card);
    irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = pass_down(card, irp);
    ISDNORVA_RemoveDevice(card);
    if (lower != nullptr) {
        IoDetachDevice(lower);
    }
    IoDeleteDevice(device);
    return status;
}

NTSTATUS dispatch(Card* card, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        log_request(card, "Start card - %s");
        return start_request(card, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return remove_query(card, irp, FALSE);
    case IRP_MN_SURPRISE_REMOVAL:
        return remove_query(card, irp, TRUE);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        log_request(card, "Cancel remove card - %s");
        if (!card->started) {
            return skip(card, irp);
        }
        ISDNORVA_CancelRemoveDevice(card);
        card->remove_pending = 0;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return pass_down(card, irp);
    case IRP_MN_STOP_DEVICE:
        log_request(card, "Stop card - %s");
        ISDNORVA_Cleanup(card);
        ISDNORVA_StopDevice(card);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return pass_down(card, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
        log_request(card, "Query stop card - %s");
        if (!card->started) {
            return skip(card, irp);
        }
        if (!ISDNORVA_QueryStopDevice(card)) {
            return complete(irp, STATUS_UNSUCCESSFUL);
        }
        card->stop_pending = 1;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return pass_down(card, irp);
    case IRP_MN_CANCEL_STOP_DEVICE: {
        log_request(card, "Cancel stop card - %s");
        if (!card->started) {
            return skip(card, irp);
        }
        card->stop_pending = 0;
        irp->IoStatus.Status = STATUS_SUCCESS;
        const NTSTATUS status = pass_down_and_wait(card, irp);
        ISDNORVA_CancelStopDevice(card, status);
        return complete(irp, status);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        ISDNORVA_QueryDeviceRelation(card);
        return skip(card, irp);
    default:
        return skip(card, irp);
    }
}

} // namespace

NTSTATUS StackComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    /* Only a waiter that saw STATUS_PENDING waits; signalling for an answer
       given at once would leave the event set for the next, unrelated wait. */
    if (irp->PendingReturned) {
        KeSetEvent(&static_cast<Card*>(context)->sync_event, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ISDNORVA_PnPAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    auto* driver_key =
        static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kKeyBufferBytes, kKeyTag));
    if (driver_key == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(driver_key, kKeyBufferBytes);
    ULONG length = 0;
    if (!NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, kKeyPropertyBytes,
                                        driver_key, &length))) {
        driver_key[0] = 0;
    }
    driver_key[kKeyPropertyBytes / sizeof(WCHAR)] = 0;
    const NTSTATUS status = add_adapter(driver, pdo, driver_key);
    ExFreePoolWithTag(driver_key, kKeyTag);
    return status;
}

NTSTATUS ISDNORVA_CreateDeviceObject(Card* card, const WCHAR* driver_key) {
    CapiEntry* capi = card->capi;
    u32 instance = 0;
    if (!parse_instance(driver_key, &instance) || instance >= MAX_INSTANCES ||
        wcs_length(driver_key) >= DRIVER_KEY_CHARS) {
        return refuse_instance(card, driver_key);
    }
    if (capi->cards[instance] != nullptr) {
        /* Two devices naming one instance key would share its tables. */
        ErrorLogW(card->device, orva::kMsgCreateDeviceFail, STATUS_DEVICE_BUSY, u"Instance",
                  nullptr, 0);
        set_act(driver_key, names::kActCreateDeviceFailed);
        return STATUS_DEVICE_BUSY;
    }
    card->instance = static_cast<u8>(instance);
    wcs_copy(capi->driver_keys[instance], DRIVER_KEY_CHARS, driver_key);

    u8 card_type = CARD_TYPE_NONE;
    u8 variant = 0;
    u8 u_flag = 0;
    NTSTATUS status = GetCardType(card, driver_key, &card_type, &variant, &u_flag);
    if (!NT_SUCCESS(status)) {
        ErrorLogW(card->device, orva::kMsgCardNotSupported, status, nullptr, nullptr, 0);
        set_act(driver_key, names::kActNotSupported);
        return status;
    }
    status = card_type < CARD_TYPE_TA_FAMILY
                 ? ORVA100_CreateDeviceObject(card, driver_key, card_type, variant, u_flag)
                 : ORVATA_CreateDeviceObject(card, driver_key, card_type, variant, u_flag);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    name_adapter(card, driver_key);
    if (analog_ports(card) != 0 && is_passive(card)) {
        POTS_Client_Init(card);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ISDNORVA_PnPDispatch(PDEVICE_OBJECT device, PIRP irp) {
    Card* card = card_of(device);
    if (card == nullptr) {
        /* The control and alias devices are in no device stack. */
        const NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    ISDNORVA_IncrementIoCount(card);
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        /* The removal releases its count itself, before the device goes. */
        return remove_request(card, irp);
    }
    const NTSTATUS status = dispatch(card, irp);
    ISDNORVA_DecrementIoCount(card);
    return status;
}

/* Shutdown of an adapter device: the family's shutdown stops the adapter.
   The passive family's shutdown runs its clean-up and its removal itself
   and ends its context; the terminal adapter family's shutdown only stops
   its transport, so the frame runs that family's clean-up and removal
   after it. The applications are told that the controller goes before the
   family stops: what that sends the adapter (each application's
   deregistration) reaches an adapter that still takes messages, and
   nothing reaches it after its shutdown. The device stays until the
   plug-and-play removal, which then finds no family context. */
NTSTATUS ISDNORVA_ShutDown(PDEVICE_OBJECT device, PIRP irp) {
    Card* card = card_of(device);
    if (card == nullptr) {
        return complete(irp, STATUS_SUCCESS);
    }
    if (card->family != nullptr) {
        const BOOLEAN passive = is_passive(card);
        DelCard(card->capi, card);
        if (passive) {
            ORVA100_ShutDown(passive_context(card));
            /* The context is gone: nothing below may reach the family. */
            card->family = nullptr;
            card->resources_held = 0;
        } else {
            ORVATA_ShutDown(ta_context(card));
            ISDNORVA_Cleanup(card);
        }
        card->removed = 1;
        u32 act = 0;
        ReadRegistry(card->capi->driver_keys[card->instance], names::kAct.wide, REG_DWORD, &act,
                     sizeof act, FALSE);
        set_act(card->capi->driver_keys[card->instance], act | names::kActIdle);
        card->capi->log_options[card->instance] = 0x38;
        if (passive && analog_ports(card) != 0) {
            POTS_Client_Exit(card);
        }
        if (!passive) {
            ORVATA_RemoveDevice(ta_context(card));
        }
        card->family = nullptr;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    return pass_down(card, irp);
}

/* ---------------------------------------------------------------- the fork */

NTSTATUS ISDNORVA_StartDevice(Card* card, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST raw) {
    CapiEntry* capi = card->capi;
    card->removed = 0;
    card->resources_held = 1;
    card->started = 1;
    if (card->family == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    const NTSTATUS status = is_passive(card)
                                ? ORVA100_StartDevice(passive_context(card), translated, raw)
                                : ORVATA_StartDevice(ta_context(card), translated, raw);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    card->redial_limit = 3;
    if (is_passive(card)) {
        passive_profile(card);
    }
    capi->log_options[card->instance] = 0x39;
    AddCard(capi, card);
    F_Manufacturer(card, orva::MANU_ORVA_LOG_OPTION, capi->log_options[card->instance]);
    if (capi->log != nullptr && capi->log->enabled) {
        F_Manufacturer(card, orva::MANU_ORVA_LOG_ENABLE, 0);
    }
    if (card->ta_users > analog_ports(card)) {
        F_Manufacturer(card, orva::MANU_ORVA_OPEN_TA, 0);
    }
    return status;
}

NTSTATUS ISDNORVA_RemoveDevice(Card* card) {
    CapiEntry* capi = card->capi;
    card->removed = 1;
    /* Nothing that refers to the adapter may outlive it. */
    DelRedialCard(card);
    DelAllUsers(card);
    const WCHAR* driver_key = capi->driver_keys[card->instance];
    u32 act = 0;
    ReadRegistry(driver_key, names::kAct.wide, REG_DWORD, &act, sizeof act, FALSE);
    set_act(driver_key, act | names::kActIdle);
    capi->log_options[card->instance] = 0x38;
    if (card->family == nullptr) {
        /* A shutdown has taken the adapter down already. */
        DelCard(capi, card);
        return STATUS_SUCCESS;
    }
    if (is_passive(card) && analog_ports(card) != 0) {
        POTS_Client_Exit(card);
    }
    DelCard(capi, card);
    const NTSTATUS status = is_passive(card) ? ORVA100_RemoveDevice(passive_context(card))
                                             : ORVATA_RemoveDevice(ta_context(card));
    card->family = nullptr;
    return status;
}

NTSTATUS ISDNORVA_StopDevice(Card* card) {
    card->stop_pending = 0;
    if (card->family == nullptr) {
        return STATUS_SUCCESS;
    }
    return is_passive(card) ? ORVA100_StopDevice(passive_context(card))
                            : ORVATA_StopDevice(ta_context(card));
}

BOOLEAN ISDNORVA_QueryStopDevice(Card* card) {
    BOOLEAN family_agrees = TRUE;
    if (card->family != nullptr) {
        family_agrees = is_passive(card) ? ORVA100_QueryStopDevice(passive_context(card))
                                         : ORVATA_QueryStopDevice(ta_context(card));
    }
    return family_agrees && card->io_count <= 1 ? TRUE : FALSE;
}

BOOLEAN ISDNORVA_QueryRemoveDevice(Card* card) {
    if (card->family == nullptr) {
        return TRUE;
    }
    return is_passive(card) ? ORVA100_QueryRemoveDevice(passive_context(card))
                            : ORVATA_QueryRemoveDevice(ta_context(card));
}

void ISDNORVA_CancelStopDevice(Card* card, NTSTATUS status) {
    if (card->family == nullptr) {
        return;
    }
    if (is_passive(card)) {
        ORVA100_CancelStopDevice(passive_context(card), status);
    } else {
        ORVATA_CancelStopDevice(ta_context(card), status);
    }
}

void ISDNORVA_CancelRemoveDevice(Card* card) {
    if (card->family == nullptr) {
        return;
    }
    if (is_passive(card)) {
        ORVA100_CancelRemoveDevice(passive_context(card));
    } else {
        ORVATA_CancelRemoveDevice(ta_context(card));
    }
}

void ISDNORVA_QueryDeviceRelation(Card* card) {
    if (card->family == nullptr) {
        return;
    }
    if (is_passive(card)) {
        ORVA100_QueryDeviceRelation(passive_context(card));
    } else {
        ORVATA_QueryDeviceRelation(ta_context(card));
    }
}

void ISDNORVA_Cleanup(Card* card) {
    if (card->resources_held != 1) {
        return;
    }
    card->resources_held = 0;
    if (card->family == nullptr) {
        return;
    }
    if (is_passive(card)) {
        ORVA100_Cleanup(passive_context(card));
    } else {
        ORVATA_Cleanup(ta_context(card));
    }
}

BOOLEAN ISDNORVA_Call_Present(Card* card) {
    if (card == nullptr || card->family == nullptr) {
        return FALSE;
    }
    return is_passive(card) ? ORVA100_Call_Present(passive_context(card))
                            : ORVATA_Call_Present(ta_context(card));
}

u32 ISDNORVA_GetFirmware(Card* card, u8* out) {
    if (card == nullptr || card->family == nullptr) {
        out[0] = out[1] = out[2] = 0;
        return 3;
    }
    return is_passive(card) ? ORVA100_GetFirmware(passive_context(card), out)
                            : ORVATA_GetFirmware(ta_context(card), out);
}

void ISDNORVA_PowerIrpComplete(Card* card) {
    if (card->family == nullptr) {
        return;
    }
    if (is_passive(card)) {
        ORVA100_PowerIrpComplete(passive_context(card));
    } else {
        ORVATA_PowerIrpComplete(ta_context(card));
    }
}

void ISDNORVA_PowerStopDevice(Card* card) {
    if (card->family == nullptr) {
        return;
    }
    if (is_passive(card)) {
        ORVA100_PowerStopDevice(passive_context(card));
    } else {
        ORVATA_PowerStopDevice(ta_context(card));
    }
}

/* ---------------------------------------------------------------- controller numbers */

void AddCard(CapiEntry* capi, Card* card) {
    const u8 instance = card->instance;
    /* An adapter counts once from its first start to its removal: a stop
       and a restart keep its controller and its place in the count. */
    if (card->controller == 0) {
        ++capi->started_cards;
        card->controller = capi->controller_of[instance];
        if (card->controller == 0) {
            card->controller = capi->next_controller;
            capi->controller_of[instance] = card->controller;
            ++capi->next_controller;
        }
    }
    RtlCopyMemory(capi->card_names[instance], card->name, CARD_NAME_SIZE);
    CheckContext(capi, card, 1);
    NotifyLog(capi);
}

void DelCard(CapiEntry* capi, Card* card) {
    for (u32 instance = 0; instance < MAX_CARDS; ++instance) {
        if (capi->cards[instance] != card) {
            continue;
        }
        if (card->controller != 0) {
            --capi->started_cards;
            CheckContext(capi, card, 0);
            NotifyLog(capi);
        }
        capi->cards[instance] = nullptr;
    }
}

void passive_profile(Card* card) {
    u8* profile = card->profile;
    RtlZeroMemory(profile, CAPI_PROFILE_SIZE);
    auto put16 = [](u8* at, u16 value) {
        at[0] = static_cast<u8>(value);
        at[1] = static_cast<u8>(value >> 8);
    };
    auto put32 = [&](u8* at, u32 value) {
        put16(at, static_cast<u16>(value));
        put16(at + 2, static_cast<u16>(value >> 16));
    };
    put16(profile + 0, 1);          /* controllers */
    put16(profile + 2, 2);          /* B channels */
    put32(profile + 4, 0x00000001); /* internal controller */
    /* The stack offers what it serves, from the table it checks the
       requests' B protocols with. */
    put32(profile + 8, B_protocol_support(0));
    put32(profile + 12, B_protocol_support(1));
    put32(profile + 16, B_protocol_support(2));
}

/* ---------------------------------------------------------------- request count */

void ISDNORVA_IncrementIoCount(Card* card) {
    SpinLockGuard guard(&io_count_lock);
    const LONG count = InterlockedIncrement(&card->io_count);
    if (count > 0) {
        KeClearEvent(&card->idle_event);
    }
    if (count > 1) {
        KeClearEvent(&card->drain_event);
    }
}

void ISDNORVA_DecrementIoCount(Card* card) {
    SpinLockGuard guard(&io_count_lock);
    const LONG count = InterlockedDecrement(&card->io_count);
    if (count <= 1) {
        KeSetEvent(&card->drain_event, IO_NO_INCREMENT, FALSE);
    }
    if (count <= 0) {
        KeSetEvent(&card->idle_event, IO_NO_INCREMENT, FALSE);
    }
}

/* ---------------------------------------------------------------- power bookkeeping */

void ISDNORVA_InitPnPPower(Card* card) {
    ensure_io_count_lock();
    /* No request is in progress yet: both events tell a drained count. */
    KeInitializeEvent(&card->idle_event, NotificationEvent, TRUE);
    KeInitializeEvent(&card->drain_event, NotificationEvent, TRUE);
    ISDNORVA_QueryCapabilities(card);
    const DEVICE_CAPABILITIES& caps = card->capabilities;
    card->device_power = static_cast<u32>(caps.DeviceState[PowerSystemWorking]);

    char text[160];
    int used = std::snprintf(text, sizeof text, "ISDNORVA_InitPnPPower ");
    for (u32 i = 0; i < PowerSystemMaximum && used > 0 && used < static_cast<int>(sizeof text);
         ++i) {
        used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), ", %d",
                              static_cast<int>(caps.DeviceState[i]));
    }
    if (used > 0 && used < static_cast<int>(sizeof text)) {
        std::snprintf(text + used, sizeof text - static_cast<size_t>(used), ", %d",
                      static_cast<int>(caps.SystemWake));
    }
    /* The instance is not known yet when the adapter is added: driver-wide. */
    Log_String(card->capi, text, 15, 4, 0);

    card->sleep_state = 0;
    const u32 last = card->capi->win98 ? PowerSystemSleeping3 : PowerSystemHibernate;
    for (u32 state = PowerSystemSleeping1; state <= last; ++state) {
        const u32 device_state = static_cast<u32>(caps.DeviceState[state]);
        const BOOLEAN taken =
            card->capi->win98 ? device_state < PowerDeviceD3 : device_state <= PowerDeviceD3;
        if (taken) {
            card->sleep_state = static_cast<u8>(device_state);
        }
    }
}

NTSTATUS ISDNORVA_QueryCapabilities(Card* card) {
    DEVICE_CAPABILITIES& caps = card->capabilities;
    RtlZeroMemory(&caps, sizeof caps);
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    const NTSTATUS status = own_pnp_request(card, card->pdo, [&](PIO_STACK_LOCATION stack) {
        stack->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        stack->Parameters.DeviceCapabilities.Capabilities = &caps;
    });
    if (status == STATUS_INSUFFICIENT_RESOURCES || !NT_SUCCESS(status)) {
        RtlZeroMemory(&caps, sizeof caps);
    }
    return status == STATUS_INSUFFICIENT_RESOURCES ? status : STATUS_SUCCESS;
}

/* ---------------------------------------------------------------- PCI configuration */

BOOLEAN GetBusData(Card* card, u32 offset, void* buffer4) {
    return config_request(card, IRP_MN_READ_CONFIG, offset, buffer4);
}

BOOLEAN SetBusData(Card* card, u32 offset, void* buffer4) {
    return config_request(card, IRP_MN_WRITE_CONFIG, offset, buffer4);
}

} // namespace isdnorva
