/* Bring-up of the passive adapter family's internal boards.

   The driver frame calls the ORVA100_ operations for every adapter whose
   "INFO" bit 0 is set. Creation allocates the ORVA100_Context, decides the
   chip family and the board's options from its CardType, writes "INFO" and
   builds the protocol stack's context (sys_init). Start claims the ports
   and the interrupt from the start request's resource lists, runs the
   self test, connects the chip family's interrupt routine and starts the
   worker thread, which initialises the chip. Clean-up undoes the start in
   the reverse order: the worker thread and the deferred call stop while
   the interrupt is still connected, because both reach the chip through
   it; then the chip is masked and the interrupt disconnected. Removal
   frees every buffer block of the pools, wherever its buffer is, and the
   context.

   "ACT" tells the outcome of the last start; every refused start also
   leaves an event-log entry.

   Tests put a recording family of their own behind the operations
   (SetPassiveFamily): while one is installed, every operation is its. */
#include "analog.h"
#include "bringup.h"

#include "c541.h"
#include "cardtype.h"
#include "families.h"
#include "hfcport.h"
#include "hscx.h"
#include "ipac.h"
#include "l3.h"
#include "lapd.h"
#include "orva/registry_names.h"
#include "orvalog.h"
#include "regutil.h"
#include "siemens.h"
#include "stack_entry.h"
#include "util.h"

#include <cstring>

namespace isdnorva {

namespace names = orva::registry_names;

namespace {

enum : u32 {
    CONTEXT_TAG = 0x206D6457, /* 'Wdm ' */
    RES_ITEM_BYTES = 8,
    RES_KIND_INTERRUPT = 0,
    RES_KIND_PORT = 1,
    RES_KIND_MEMORY = 2,
    RES_KIND_OTHER = 0xFFFF,
    CHIP_PORT_MAX = 8, /* types 9, 10: longer ranges are the second range */
    W6692_PORT_LENGTH = 256,
    FULL_DESCRIPTOR_HEAD = 16, /* a full descriptor before its partial ones */
    PARTIAL_DESCRIPTOR_BYTES = 16,
    USB_FIFO_SIZE = 128,
    INFO_PASSIVE = 0x1,
    INFO_INTERNAL = 0x2,
    INFO_TONES = 0x2000,
    INFO_ST = 0x8000,
};

/* One row of the CardType table: family, bus code, analog port, tone
   support, U interface. */
struct CardRow {
    u8 family;
    u8 bus;
    u8 analog;
    u8 tones;
    u8 u_interface;
};

BOOLEAN card_row(u8 card_type, u8 variant, u8 u_flag, CardRow* row) {
    switch (card_type) {
    case 0:
        *row = {2, 0, 0, 0, 0};
        return TRUE;
    case 1:
        *row = {2, 0, 1, 0, 0};
        return TRUE;
    case 2:
        *row = {2, 0, 1, 1, 0};
        return TRUE;
    case 3:
        *row = {2, 0, 0, 0, 1};
        return TRUE;
    case 4:
        *row = {2, 0, 1, 0, 1};
        return TRUE;
    case 5:
        *row = {2, 0, 1, 1, 1};
        return TRUE;
    case 6:
        *row = {2, 0, static_cast<u8>(variant == 'T' || variant == 'V'),
                static_cast<u8>(variant == 'T'), static_cast<u8>(u_flag != 0)};
        return TRUE;
    case 7:
        *row = {2, 0, 1, 1, 0};
        return TRUE;
    case 8:
        *row = {1, 0, 0, 0, 0};
        return TRUE;
    case 9:
        *row = {1, 1, 1, 1, 0};
        return TRUE;
    case 10:
        *row = {1, 1, 0, 0, 0};
        return TRUE;
    case 11:
        *row = {3, 1, 0, 0, 0};
        return TRUE;
    case 12:
    case 13:
    case 15:
        *row = {3, 1, 1, 1, 0};
        return TRUE;
    case 14:
        *row = {4, 1, 0, 0, 0};
        return TRUE;
    case 16:
        *row = {5, 2, 0, 0, 0};
        return TRUE;
    default:
        return FALSE;
    }
}

/* The families whose chip code this driver has. */
BOOLEAN family_built(u8 family) {
    return family == CHIP_FAMILY_IPAC || family == CHIP_FAMILY_ISAC_HSCX ||
           family == CHIP_FAMILY_W6692 || family == CHIP_FAMILY_HFC_PCI ||
           family == CHIP_FAMILY_HFC_PORT;
}

BOOLEAN is_hfc(u8 family) {
    return family == CHIP_FAMILY_HFC_PCI || family == CHIP_FAMILY_HFC_PORT;
}

const WCHAR* driver_key_of(ORVA100_Context* context) {
    Card* card = context->card;
    return card->capi->driver_keys[card->instance];
}

void write_act(ORVA100_Context* context, u32 act) {
    UpdateRegistry(driver_key_of(context), names::kAct.wide, REG_DWORD, &act, sizeof act);
}

/* The bytes of a resource list as it is written to "Raw" and "Trans":
   the count, then per full descriptor its head and its partial
   descriptors. */
u32 resource_list_bytes(const CM_RESOURCE_LIST* list) {
    u32 bytes = 4;
    const auto* full = list->List;
    for (ULONG n = 0; n < list->Count; ++n) {
        const ULONG partials = full->PartialResourceList.Count;
        bytes += FULL_DESCRIPTOR_HEAD + PARTIAL_DESCRIPTOR_BYTES * partials;
        full = reinterpret_cast<const CM_FULL_RESOURCE_DESCRIPTOR*>(
            full->PartialResourceList.PartialDescriptors + partials);
    }
    return bytes;
}

void write_list(ORVA100_Context* context, const names::RegistryName& name,
                const CM_RESOURCE_LIST* list) {
    static const u8 kEmpty[4] = {};
    if (list == nullptr) {
        UpdateRegistry(driver_key_of(context), name.wide, REG_BINARY, kEmpty, sizeof kEmpty);
        return;
    }
    UpdateRegistry(driver_key_of(context), name.wide, REG_BINARY, list, resource_list_bytes(list));
}

const CM_PARTIAL_RESOURCE_DESCRIPTOR* partials_of(const CM_RESOURCE_LIST* list, ULONG* count) {
    if (list == nullptr || list->Count == 0) {
        *count = 0;
        return nullptr;
    }
    *count = list->List[0].PartialResourceList.Count;
    return list->List[0].PartialResourceList.PartialDescriptors;
}

void put_u16(u8* at, u32 value) {
    at[0] = static_cast<u8>(value);
    at[1] = static_cast<u8>(value >> 8);
}

void put_u32(u8* at, u32 value) {
    put_u16(at, value);
    put_u16(at + 2, value >> 16);
}

void refuse(ORVA100_Context* context, u32 act) {
    write_act(context, act);
    ErrorLogW(context->card->device, orva::kMsgInfo, STATUS_DRIVER_INTERNAL_ERROR,
              u"No Resource Assigned", nullptr, 0);
}

/* An event-log entry whose text is the failing status in hexadecimal. */
void log_status(ORVA100_Context* context, u32 message, NTSTATUS status) {
    WCHAR text[16];
    char ansi[16];
    std::snprintf(ansi, sizeof ansi, "%X", static_cast<unsigned>(status));
    wcs_from_ansi(text, 16, ansi);
    ErrorLogW(context->card->device, message, status, text, nullptr, 0);
}

void log_system_call(ORVA100_Context* context, NTSTATUS status) {
    log_status(context, orva::kMsgSystemCallFailed, status);
}

/* What start takes from the resource lists. */
struct Claimed {
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* interrupt = nullptr;
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* chip_ports = nullptr;
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* second_ports = nullptr;
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* memory = nullptr;
};

/* The raw entry that matches the translated one at the same position, or
   the translated one when the raw list has no entry of that kind there. */
const CM_PARTIAL_RESOURCE_DESCRIPTOR* raw_match(const CM_PARTIAL_RESOURCE_DESCRIPTOR* raw,
                                                ULONG raw_count, ULONG index,
                                                const CM_PARTIAL_RESOURCE_DESCRIPTOR* translated) {
    if (raw != nullptr && index < raw_count && raw[index].Type == translated->Type) {
        return &raw[index];
    }
    return translated;
}

/* Walks the translated list (and the raw one beside it), builds "RES" and
   picks the board's resources. */
void claim_resources(ORVA100_Context* context, const CM_RESOURCE_LIST* translated,
                     const CM_RESOURCE_LIST* raw, Claimed* claimed) {
    ULONG count = 0;
    ULONG raw_count = 0;
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* entries = partials_of(translated, &count);
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* raw_entries = partials_of(raw, &raw_count);
    const u32 res_bytes = RES_ITEM_BYTES * count;
    u8* items = nullptr;
    if (res_bytes != 0) {
        items = static_cast<u8*>(ExAllocatePoolWithTag(NonPagedPool, res_bytes, CONTEXT_TAG));
        if (items != nullptr) {
            RtlZeroMemory(items, res_bytes);
        }
    }
    u32 item = 0;
    const u8 type = context->card_type;
    for (ULONG n = 0; n < count; ++n) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR* entry = &entries[n];
        const CM_PARTIAL_RESOURCE_DESCRIPTOR* bus = raw_match(raw_entries, raw_count, n, entry);
        u32 kind = RES_KIND_OTHER;
        u32 length = 0;
        u32 base = 0;
        switch (entry->Type) {
        case CmResourceTypeInterrupt:
            kind = RES_KIND_INTERRUPT;
            base = bus->u.Interrupt.Vector;
            claimed->interrupt = entry;
            context->raw_interrupt = bus->u.Interrupt.Vector;
            break;
        case CmResourceTypePort: {
            kind = RES_KIND_PORT;
            length = entry->u.Port.Length;
            base = static_cast<u32>(bus->u.Port.Start.QuadPart);
            BOOLEAN chip_range = TRUE;
            if (type == 9 || type == 10) {
                if (length > CHIP_PORT_MAX) {
                    claimed->second_ports = entry;
                    chip_range = FALSE;
                }
            } else if (type == 11 || type == 12 || type == 13 || type == 15) {
                chip_range = length == W6692_PORT_LENGTH;
            }
            if (chip_range) {
                claimed->chip_ports = entry;
                context->raw_port = base;
            }
            break;
        }
        case CmResourceTypeMemory:
            kind = RES_KIND_MEMORY;
            length = entry->u.Memory.Length;
            base = static_cast<u32>(bus->u.Memory.Start.QuadPart);
            claimed->memory = entry;
            if (context->chip_family == CHIP_FAMILY_HFC_PCI) {
                context->raw_memory = base;
            }
            break;
        default:
            break;
        }
        if (items == nullptr) {
            continue;
        }
        if (kind == RES_KIND_OTHER) {
            /* No item; the slot behind the last one tells of it. */
            if (item < count) {
                put_u16(items + RES_ITEM_BYTES * item, RES_KIND_OTHER);
            }
            continue;
        }
        u8* at = items + RES_ITEM_BYTES * item++;
        put_u16(at, kind);
        put_u16(at + 2, length);
        put_u32(at + 4, base);
        if (item < count) {
            std::memset(items + RES_ITEM_BYTES * item, 0, RES_ITEM_BYTES);
        }
    }
    if (items != nullptr) {
        UpdateRegistry(driver_key_of(context), names::kRes.wide, REG_BINARY, items, res_bytes);
        ExFreePoolWithTag(items, CONTEXT_TAG);
    }
}

/* The chip port range must hold every port the family addresses. */
u32 chip_ports_needed(u8 family) {
    switch (family) {
    case CHIP_FAMILY_IPAC:
        return 2;
    case CHIP_FAMILY_ISAC_HSCX:
        return 3;
    case CHIP_FAMILY_HFC_PORT:
        return 2;
    default:
        return 1;
    }
}

struct InterruptPlan {
    ULONG vector;
    KIRQL irql;
    KINTERRUPT_MODE mode;
    BOOLEAN shared;
    KAFFINITY affinity;
};

NTSTATUS connect(ORVA100_Context* context, PKSERVICE_ROUTINE routine, const InterruptPlan& plan) {
    PKINTERRUPT object = nullptr;
    const NTSTATUS status =
        IoConnectInterrupt(&object, routine, context, nullptr, plan.vector, plan.irql, plan.irql,
                           plan.mode, plan.shared, plan.affinity, FALSE);
    if (NT_SUCCESS(status)) {
        context->interrupt = object;
    }
    return status;
}

void disconnect(ORVA100_Context* context) {
    if (context->interrupt != nullptr) {
        IoDisconnectInterrupt(static_cast<PKINTERRUPT>(context->interrupt));
        context->interrupt = nullptr;
    }
}

/* What a start took for the HFC-S PCI beside its ports and interrupt: the
   register memory and the DMA adapter (the self test adds the common
   buffer). Given back by every failed start, stop and removal. */
void release_chip(ORVA100_Context* context) {
    if (context->chip_family == CHIP_FAMILY_HFC_PCI) {
        HFCP_Release(context);
    }
}

enum : u32 { HFCP_MAX_TRANSFER = 1920 };

NTSTATUS claim_hfc_pci(ORVA100_Context* context, const CM_PARTIAL_RESOURCE_DESCRIPTOR* memory) {
    hfcp_access* chip = hfcp_of(context);
    /* A range too short for the registers, or one that cannot be mapped,
       is no register memory. */
    const u32 length = memory->u.Memory.Length;
    void* mapped = length >= HFCP_REGISTER_BYTES
                       ? MmMapIoSpace(memory->u.Memory.Start, length, MmNonCached)
                       : nullptr;
    if (mapped == nullptr) {
        refuse(context, names::kActNoResources);
        return STATUS_DRIVER_INTERNAL_ERROR;
    }
    context->mapped_registers = mapped;
    chip->mapped_registers = mapped;
    chip->mapped_length = length;
    DEVICE_DESCRIPTION description{};
    description.Version = DEVICE_DESCRIPTION_VERSION1;
    description.Master = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.IgnoreCount = TRUE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = HFCP_MAX_TRANSFER;
    ULONG map_registers = 0;
    chip->adapter = IoGetDmaAdapter(context->card->pdo, &description, &map_registers);
    chip->map_registers = map_registers;
    if (chip->adapter == nullptr) {
        ErrorLogW(context->card->device, orva::kMsgNoDmaAdapter, STATUS_DRIVER_INTERNAL_ERROR,
                  nullptr, nullptr, 0);
        write_act(context, names::kActNoResources);
        HFCP_Release(context);
        return STATUS_DRIVER_INTERNAL_ERROR;
    }
    return STATUS_SUCCESS;
}

} // namespace

/* The seam: an installed recording family takes the operation. */
#define ORVA100_SEAM(entry, absent, ...)                                                           \
    do {                                                                                           \
        if (const AdapterFamily* seam = PassiveFamily()) {                                         \
            if (seam->entry == nullptr) {                                                          \
                return absent;                                                                     \
            }                                                                                      \
            return seam->entry(__VA_ARGS__);                                                       \
        }                                                                                          \
    } while (0)

void ORVA100_SetCardInfo(ORVA100_Context* context, const WCHAR* driver_key, u8 card_type,
                         u8 variant, u8 u_flag) {
    u32 info = static_cast<u32>(card_type) << 24;
    context->card_type = card_type;
    CardRow row{};
    if (card_type == CARD_TYPE_PASSIVE_USB) {
        info |= INFO_ST | (3u << 4) | INFO_PASSIVE;
        context->chip_family = CHIP_FAMILY_ISAC_HSCX;
    } else if (card_row(card_type, variant, u_flag, &row)) {
        info |= INFO_PASSIVE | INFO_INTERNAL | static_cast<u32>(row.bus) << 4;
        if (row.u_interface == 0) {
            info |= INFO_ST;
        }
        if (row.analog != 0) {
            info |= 1u << 8;
        }
        if (row.tones != 0) {
            info |= INFO_TONES;
        }
        context->chip_family = row.family;
        context->analog_port = row.analog;
        context->tones = row.tones;
        context->u_interface = row.u_interface;
    }
    context->switch_index = GetSwitchIndex(context->card);
    info |= static_cast<u32>(context->switch_index) << 16;
    context->card->info = info;
    UpdateRegistry(driver_key, names::kInfo.wide, REG_DWORD, &info, sizeof info);
}

NTSTATUS ORVA100_CreateDeviceObject(Card* card, const WCHAR* driver_key, u8 card_type, u8 variant,
                                    u8 u_flag) {
    if (const AdapterFamily* seam = PassiveFamily()) {
        return seam->create != nullptr ? seam->create(card, driver_key, card_type, variant, u_flag)
                                       : STATUS_NO_SUCH_DEVICE;
    }
    const BOOLEAN usb = card_type == CARD_TYPE_PASSIVE_USB;
    CardRow row{};
    if (!usb && (!card_row(card_type, variant, u_flag, &row) || !family_built(row.family))) {
        return STATUS_NO_SUCH_DEVICE;
    }
    auto* context = static_cast<ORVA100_Context*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(ORVA100_Context), CONTEXT_TAG));
    card->family = context;
    if (context == nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    RtlZeroMemory(context, sizeof *context);
    context->card = card;
    preinit(context);
    if (usb) {
        /* The USB adapter context sits in the chip access block. */
        C541_Context* pstC541 = C541_Ctx(context);
        pstC541->context = context;
        pstC541->io_block = card;
    }
    ORVA100_SetCardInfo(context, driver_key, card_type, variant, u_flag);

    static const u8 kFifo[][CHANNELS] = {{0, 0, 0},    {32, 64, 64},    {32, 32, 32},
                                         {64, 64, 64}, {128, 128, 128}, {128, 128, 128}};
    for (u8 channel = 0; channel < CHANNELS; ++channel) {
        context->chan_block[channel].fifo_size =
            usb ? static_cast<u8>(USB_FIFO_SIZE) : kFifo[context->chip_family][channel];
    }
    if (usb) {
        /* The USB adapter's layer 1 is driven through its D-channel
           messages and stream channels, not through chip operations. */
        context->l1_ops = nullptr;
    } else if (is_hfc(context->chip_family)) {
        /* The HFC chip access blocks begin with their back pointer. */
        *reinterpret_cast<ORVA100_Context**>(context->chip_access) = context;
        context->l1_ops = &hfc_l1_ops;
    } else {
        /* The W6692 is reached from the chip port base and keeps only its
           own access block (w6692_access). */
        if (context->chip_family != CHIP_FAMILY_W6692) {
            siemens_fill_map(context);
        }
        context->l1_ops = &siemens_l1_ops;
    }
    L1_InitDpc(context);

    /* A context without its pools cannot run a stack: the adapter is
       refused here rather than at its first buffer. */
    NTSTATUS status = sys_init_status(sys_init(context));
    if (NT_SUCCESS(status) && usb) {
        status = C541_Init(C541_Ctx(context));
        if (!NT_SUCCESS(status)) {
            C541_RemoveDevice(C541_Ctx(context));
        }
    }
    if (!NT_SUCCESS(status)) {
        release_buffer_pools(context);
        ExFreePoolWithTag(context, CONTEXT_TAG);
        card->family = nullptr;
        return status;
    }
    return STATUS_SUCCESS;
}

namespace {

BOOLEAN is_usb(const ORVA100_Context* context) {
    return context->card_type == CARD_TYPE_PASSIVE_USB;
}

NTSTATUS start_usb(ORVA100_Context* context) {
    C541_Context* pstC541 = C541_Ctx(context);
    NTSTATUS status = C541_StartDevice(pstC541);
    if (NT_SUCCESS(status)) {
        write_act(context, names::kActRunning);
        status = Start_Thread(context);
        if (NT_SUCCESS(status)) {
            /* The D channel's pipes run from the start on. */
            C541_Start_Channel(pstC541, C541_CH_D_IN);
            C541_Start_Channel(pstC541, C541_CH_D_OUT);
            return STATUS_SUCCESS;
        }
        C541_StopDevice(pstC541);
    }
    log_status(context, orva::kMsgNoNonPagedPool, status);
    write_act(context, names::kActNoMemory);
    return status;
}

void usb_restart_d(ORVA100_Context* context) {
    C541_Start_Channel(C541_Ctx(context), C541_CH_D_IN);
    C541_Start_Channel(C541_Ctx(context), C541_CH_D_OUT);
}

/* Stops the given stream channels, marks the pipes stopped and clears
   every channel's queue. */
void usb_stop_channels(ORVA100_Context* context, const u8* channels, u32 count) {
    C541_Context* pstC541 = C541_Ctx(context);
    for (u32 n = 0; n < count; ++n) {
        C541_Stop_Channel(pstC541, channels[n], 0);
    }
    KIRQL irql;
    KeAcquireSpinLock(&pstC541->pipe_lock, &irql);
    for (C541_Pipe& pipe : pstC541->pipe) {
        pipe.state = C541_PIPE_STOPPED;
    }
    KeReleaseSpinLock(&pstC541->pipe_lock, irql);
    for (u8 channel = 0; channel <= C541_CH_RAW; ++channel) {
        C541_Clear_Channel(pstC541, channel);
    }
}

} // namespace

NTSTATUS ORVA100_StartDevice(ORVA100_Context* context, PCM_RESOURCE_LIST translated,
                             PCM_RESOURCE_LIST raw) {
    ORVA100_SEAM(start, STATUS_NO_SUCH_DEVICE, context, translated, raw);
    if (is_usb(context)) {
        return start_usb(context);
    }
    write_list(context, names::kRaw, raw);
    write_list(context, names::kTrans, translated);
    if (translated == nullptr) {
        refuse(context, names::kActNoResources);
        return STATUS_DRIVER_INTERNAL_ERROR;
    }
    Claimed claimed;
    claim_resources(context, translated, raw, &claimed);

    /* The chip needs its ports and the interrupt; boards with a second
       port range (the voice path of types 9 and 10) need that too, and
       the chip range must hold every port the family addresses. */
    const u8 family = context->chip_family;
    const BOOLEAN needs_second = context->card_type == 9 || context->card_type == 10;
    if (claimed.interrupt == nullptr || claimed.chip_ports == nullptr ||
        claimed.chip_ports->u.Port.Length < chip_ports_needed(family) ||
        (needs_second && claimed.second_ports == nullptr)) {
        refuse(context, names::kActNoResources);
        return STATUS_DRIVER_INTERNAL_ERROR;
    }
    if (family == CHIP_FAMILY_HFC_PCI && claimed.memory == nullptr) {
        refuse(context, names::kActNoResources);
        return STATUS_DRIVER_INTERNAL_ERROR;
    }
    const u32 base = static_cast<u32>(claimed.chip_ports->u.Port.Start.QuadPart);
    context->port_base = base;
    if (claimed.second_ports != nullptr) {
        context->second_port = static_cast<u32>(claimed.second_ports->u.Port.Start.QuadPart);
    }
    if (family == CHIP_FAMILY_HFC_PCI) {
        const NTSTATUS claimed_status = claim_hfc_pci(context, claimed.memory);
        if (!NT_SUCCESS(claimed_status)) {
            return claimed_status;
        }
    } else if (family == CHIP_FAMILY_HFC_PORT) {
        HFCM_SetPorts(context, base);
        UpdateRegistry(driver_key_of(context), names::kCologne.wide, REG_BINARY,
                       context->chip_access, HFCM_VALUE_BYTES);
    } else if (family != CHIP_FAMILY_W6692) {
        siemens_set_ports(context, base);
        UpdateRegistry(driver_key_of(context), names::kSiemens.wide, REG_BINARY,
                       context->chip_access, SIEMENS_VALUE_BYTES);
    }

    InterruptPlan plan;
    plan.vector = claimed.interrupt->u.Interrupt.Vector;
    plan.irql = static_cast<KIRQL>(claimed.interrupt->u.Interrupt.Level);
    /* The PCI boards' interrupts are level-sensitive, as a PCI line is:
       one of them sharing its line with another PCI device connects in the
       mode the other did. */
    plan.mode = (family == CHIP_FAMILY_IPAC && context->card_type != 8) ||
                        family == CHIP_FAMILY_W6692 || family == CHIP_FAMILY_HFC_PCI
                    ? LevelSensitive
                    : Latched;
    plan.shared = claimed.interrupt->ShareDisposition == CmResourceShareShared;
    plan.affinity = claimed.interrupt->u.Interrupt.Affinity;

    /* The PCI IPAC board's bridge passes the analog port's voice only
       once it is told to. */
    if (context->card_type == 9) {
        pci_enable_voice(context);
    }

    /* The self test has the adapter's deferred call for its own while its
       interrupt routine is connected, and gives it back. */
    NTSTATUS status = connect(context, ISRAtInit, plan);
    if (!NT_SUCCESS(status)) {
        log_system_call(context, status);
        write_act(context, names::kActConnectInterruptFailed);
        release_chip(context);
        return status;
    }
    status = SelfTest(context);
    if (!NT_SUCCESS(status)) {
        disconnect(context);
        release_chip(context);
        return status;
    }
    write_act(context, names::kActRunning);
    siemens_mask_chip(context);
    disconnect(context);

    PKSERVICE_ROUTINE routine = ISR_2186;
    if (family == CHIP_FAMILY_IPAC) {
        routine = ISR_2115;
    } else if (family == CHIP_FAMILY_W6692) {
        routine = ISR_6692;
    } else if (family == CHIP_FAMILY_HFC_PCI) {
        routine = ISR_HFCP;
    } else if (family == CHIP_FAMILY_HFC_PORT) {
        routine = ISR_HFCM;
    }
    status = connect(context, routine, plan);
    if (!NT_SUCCESS(status)) {
        log_system_call(context, status);
        write_act(context, names::kActConnectInterruptFailed);
        release_chip(context);
        return status;
    }
    status = Start_Thread(context);
    if (!NT_SUCCESS(status)) {
        log_system_call(context, status);
        siemens_mask_chip(context);
        disconnect(context);
        release_chip(context);
        return status;
    }
    return STATUS_SUCCESS;
}

namespace {

void release_links_routine(ORVA100_Context* context, KS_buffer* buffer) {
    deallocate_buffer(context, buffer);
    l2p_rel_all(context);
}

/* A board that stays (a stop) lets go of its data links on the worker
   thread while it still runs: layer 3 hears of each release on the thread
   that owns it, and nothing of it waits in the task list for the next
   start. (Without a buffer the releases of the clean-up find none either.)
   A removed board's tasks go with its context, and the application
   manager tells the applications of its calls. */
void release_links_on_worker(ORVA100_Context* context) {
    if (context->thread_run == 0 || context->card->removed != 0) {
        return;
    }
    if (KS_buffer* buffer = allocate_buffer(context, POOL_D)) {
        PutTask(release_links_routine, buffer);
    }
}

} // namespace

void ORVA100_Cleanup(ORVA100_Context* context) {
    if (const AdapterFamily* seam = PassiveFamily()) {
        if (seam->cleanup != nullptr) {
            seam->cleanup(context);
        }
        return;
    }
    if (is_usb(context)) {
        static const u8 kAll[] = {C541_CH_B1_IN,  C541_CH_B1_OUT, C541_CH_B2_IN,
                                  C541_CH_B2_OUT, C541_CH_D_IN,   C541_CH_D_OUT};
        usb_stop_channels(context, kAll, sizeof kAll);
    }
    /* The worker's tasks and the deferred call reach the chip through the
       interrupt object: they stop first, with the interrupt still
       connected, the data links released on the way. Then the chip is
       masked, so that no interrupt queues the deferred call again, and the
       stack gives back what it holds. */
    release_links_on_worker(context);
    Stop_Thread(context);
    if (context->interrupt != nullptr) {
        siemens_mask_chip(context);
    }
    KeRemoveQueueDpc(&context->isr_dpc);
    ClearAllSystemResource(context);
    disconnect(context);
    release_chip(context);
    /* The next start resets the chip: layer 1 starts from F3. */
    L1_Set_State(context, L1_STATE_F3);
    context->chan_block[0].active = 0;
}

NTSTATUS ORVA100_RemoveDevice(ORVA100_Context* context) {
    ORVA100_SEAM(remove, STATUS_SUCCESS, context);
    if (context->interrupt != nullptr || context->thread_run != 0) {
        ORVA100_Cleanup(context);
    }
    if (is_usb(context)) {
        C541_Cleanup(C541_Ctx(context));
        C541_RemoveDevice(C541_Ctx(context));
    }
    release_chip(context);
    release_buffer_pools(context);
    context->card->family = nullptr;
    ExFreePoolWithTag(context, CONTEXT_TAG);
    return STATUS_SUCCESS;
}

NTSTATUS ORVA100_ShutDown(ORVA100_Context* context) {
    ORVA100_SEAM(shutdown, STATUS_SUCCESS, context);
    ORVA100_Cleanup(context);
    return ORVA100_RemoveDevice(context);
}

NTSTATUS ORVA100_StopDevice(ORVA100_Context* context) {
    ORVA100_SEAM(stop, STATUS_SUCCESS, context);
    if (is_usb(context)) {
        C541_StopDevice(C541_Ctx(context));
    }
    return STATUS_SUCCESS;
}

BOOLEAN ORVA100_QueryStopDevice(ORVA100_Context* context) {
    ORVA100_SEAM(query_stop, TRUE, context);
    return TRUE;
}

void ORVA100_CancelStopDevice(ORVA100_Context* context, NTSTATUS status) {
    ORVA100_SEAM(cancel_stop, , context, status);
    if (NT_SUCCESS(status) && is_usb(context)) {
        usb_restart_d(context);
    }
}

BOOLEAN ORVA100_QueryRemoveDevice(ORVA100_Context* context) {
    ORVA100_SEAM(query_remove, TRUE, context);
    if (l3e_check_any_call_present(context) != 0) {
        return FALSE;
    }
    if (is_usb(context)) {
        static const u8 kD[] = {C541_CH_D_IN, C541_CH_D_OUT};
        usb_stop_channels(context, kD, sizeof kD);
    }
    return TRUE;
}

void ORVA100_CancelRemoveDevice(ORVA100_Context* context) {
    ORVA100_SEAM(cancel_remove, , context);
    if (is_usb(context)) {
        usb_restart_d(context);
    }
}

void ORVA100_QueryDeviceRelation(ORVA100_Context* context) {
    ORVA100_SEAM(query_relations, , context);
    if (is_usb(context)) {
        usb_restart_d(context);
    }
}

BOOLEAN ORVA100_Call_Present(ORVA100_Context* context) {
    ORVA100_SEAM(call_present, FALSE, context);
    return l3e_check_any_call_present(context) != 0 ? TRUE : FALSE;
}

u32 ORVA100_GetFirmware(ORVA100_Context* context, u8* answer) {
    if (const AdapterFamily* seam = PassiveFamily();
        seam != nullptr && seam->get_firmware != nullptr) {
        return seam->get_firmware(context, answer);
    }
    answer[0] = answer[1] = answer[2] = 0;
    return 3;
}

void ORVA100_PowerStopDevice(ORVA100_Context* context) {
    ORVA100_SEAM(power_stop, , context);
    if (is_usb(context)) {
        if (Card* card = context->card; card != nullptr && card->capi != nullptr) {
            Log_String(card->capi, "ORVA100_PowerStopDevice - StopPipe", card->instance, 4, 1);
        }
        C541_PowerStop(C541_Ctx(context));
    }
}

void ORVA100_PowerIrpComplete(ORVA100_Context* context) {
    ORVA100_SEAM(power_up, , context);
    if (is_usb(context)) {
        /* The adapter's layer 1 reports afresh once its D pipes run. */
        C541_D_Command(C541_Ctx(context), C541_D_OUT_L1_START, 0);
    }
    Card* card = context->card;
    card->channel_state = 0;
    const u8 before = context->l1_state;
    L1_Set_State(context, L1_STATE_F3);
    context->chan_block[0].active = 0;
    ChannelLog(card);
    /* LAPD and TEI management learn that layer 1 went down with the power,
       or they would keep sending on a line that is not there. */
    if (before != L1_STATE_F3) {
        L1_send_act_deact_ind(context, 0);
    }
    if (context->interrupt != nullptr) {
        /* The HFC-S PCI lost its window's address and bus mastering in
           D3: the chip reaches its FIFOs again before it is set up. */
        if (context->chip_family == CHIP_FAMILY_HFC_PCI) {
            HFCP_RestoreMWBA(context);
        }
        l1_init(context, 1);
        /* A call that outlived the power-down keeps its B channel. */
        L1_Restore_Bchannels(context);
    }
    if (is_usb(context)) {
        C541_PowerUp(C541_Ctx(context));
    }
}

#undef ORVA100_SEAM

} // namespace isdnorva
