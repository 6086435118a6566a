/* The driver frame: entry and unload.

   The entry decides the Windows flavour from the registry path, creates the
   control device "\Device\ISDNORVA" (its extension is the CapiEntry) and its
   link, the CAPI alias device that the system's CAPI registration names,
   starts the three driver-wide threads one after the other, and resets the
   status values of every adapter instance of the device class. The unload
   takes it down in reverse: the alias device, the threads (each confirmed
   through thread_event), the link, the log and the control device. */
#include "frame.h"

#include "orvalog.h"
#include "pnp.h"
#include "regutil.h"
#include "threads.h"
#include "util.h"
#include "w32if.h"

#include <initializer_list>

namespace isdnorva {

// Brings the driver up at load and takes it down again, with the control device's extension as the
// record the steps share. DriverEntry zeroes and fills that record, then hands it to the steps
// that make the alias device, start the threads and walk the registry; the dispatch table is
// filled last. CheckOS has to run first, because its result picks the class key and decides
// whether serial ports are enumerated. Only a missing control device or control link makes loading
// fail; the other steps cope with missing keys by doing less.
u8 bOS98 = 0;
// Points into the control device's extension, so it is valid only from DriverEntry until
// ISDNORVA_Unload deletes that device.
CapiEntry* pstCapiEntry = nullptr;

namespace {

const WCHAR* const CONTROL_DEVICE = u"\\Device\\ISDNORVA";
const WCHAR* const CONTROL_LINK = u"\\DosDevices\\ISDNORVA";
const WCHAR* const CAPI20_KEY = u"\\Registry\\Machine\\Software\\CAPI20";
const WCHAR* const WIN98_MARK = u"System\\CurrentControlSet\\Services\\Class\\ISDNOrva\\";

enum : u32 { ACT_IDLE = 0x10000200 };
// PATH_CHARS counts wide characters, while the other three count bytes.
enum { PATH_CHARS = 512, ALIAS_VALUE_BYTES = 32, NAME_VALUE_BYTES = 512, KEY_INFO_BYTES = 600 };

const ULONG kTag = 0x206D6457; /* 'Wdm ' */

// DriverEntry copies this table whole with sizeof, so it must keep the same entry type and count
// as info_mask_table. Two elements, 0x74 and 0x76, share the bit 0x400.
const InfoMaskEntry kInfoMasks[INFO_MASK_ENTRIES] = {
    {0x08, 0x001}, {0x29, 0x002}, {0x28, 0x004}, {0x7E, 0x008}, {0x1E, 0x010}, {0x1C, 0x020},
    {0x4A, 0x040}, {0x70, 0x080}, {0x18, 0x100}, {0x74, 0x400}, {0x76, 0x400},
};

// Case-sensitive search. Length is in bytes and a UNICODE_STRING need not end in a zero, so the
// scan is bounded by the count alone. Testing i + m <= n rather than i <= n - m keeps a part
// longer than the text from wrapping the unsigned difference: with n = 3 and m = 5 the loop never
// runs and the answer is FALSE.
BOOLEAN contains(const UNICODE_STRING* text, const WCHAR* part) {
    const u32 n = text->Length / 2;
    const u32 m = wcs_length(part);
    for (u32 i = 0; i + m <= n; ++i) {
        u32 k = 0;
        while (k < m && text->Buffer[i + k] == part[k]) {
            ++k;
        }
        if (k == m) {
            return TRUE;
        }
    }
    return FALSE;
}

/* The name of subkey `index` of an open key into `name` (`chars` wide
   characters); FALSE at the end of the subkeys or for a name that does not
   fit. */
BOOLEAN SubkeyName(HANDLE key, ULONG index, WCHAR* name, u32 chars, BOOLEAN* end) {
    u8 buffer[KEY_INFO_BYTES];
    ULONG needed = 0;
    const NTSTATUS status =
        ZwEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof buffer, &needed);
    *end = !NT_SUCCESS(status);
    // Every failure status counts as the end, not just the one for no more entries, so a caller's
    // endless loop stops on an error too.
    if (*end) {
        return FALSE;
    }
    auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
    const u32 length = info->NameLength / 2;
    // NameLength is in bytes and leaves out a terminator, hence the extra one: a 64-character
    // buffer takes names of up to 63. Here *end is already FALSE, which tells the caller to skip
    // this key and go on.
    if (length + 1 > chars) {
        return FALSE;
    }
    RtlCopyMemory(name, info->Name, info->NameLength);
    name[length] = 0;
    return TRUE;
}

void SetValue(HANDLE key, const WCHAR* name, u32 type, const void* data, u32 length) {
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    ZwSetValueKey(key, &value_name, 0, type, const_cast<void*>(data), length);
}

/* The instance number of a class instance key: its name as a decimal number. */
int InstanceOf(const WCHAR* name) {
    int value = 0;
    if (name[0] == 0) {
        return -1;
    }
    for (u32 i = 0; name[i] != 0; ++i) {
        // The limit is tested before the multiplication, so value never passes 1000 * 10 + 9 =
        // 10009 and cannot overflow. "0014" runs through 0, 0, 1 and 14; an empty name or one with
        // a non-digit gives -1.
        if (name[i] < u'0' || name[i] > u'9' || value > 1000) {
            return -1;
        }
        value = value * 10 + (name[i] - u'0');
    }
    return value;
}

void DeleteLink(const WCHAR* link) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, link);
    IoDeleteSymbolicLink(&name);
}

} // namespace

// Leaves the answer both in the caller's variable and in bOS98, which ISDNORVA_Entry and
// DriverEntry read later.
NTSTATUS CheckOS(PUNICODE_STRING registry_path, u8* win98) {
    *win98 = contains(registry_path, WIN98_MARK) ? 1 : 0;
    bOS98 = *win98;
    return STATUS_SUCCESS;
}

// Returns 0 on every path, so a caller cannot tell whether an alias device was made, and loading
// goes on without one.
u32 ISDNORVA_CreateCAPI(PDRIVER_OBJECT driver, CapiEntry* capi) {
    HANDLE key = nullptr;
    u32 depth = 0;
    const WCHAR manufacturer[] = u"ISDNOrva";
    // sizeof includes the terminating zero, so the text is passed as 18 bytes: nine characters of
    // two bytes.
    if (!OpenValueKey(CAPI20_KEY, u"Manufacturer", REG_SZ, manufacturer, sizeof manufacturer,
                      nullptr, 0, &key, &depth)) {
        return 0;
    }
    /* A 32-byte value buffer: 12 bytes of header and at most nine characters
       with their terminating zero. A longer name does not fit and no alias
       device is made. */
    u8 value[ALIAS_VALUE_BYTES];
    u32 length = sizeof value;
    const NTSTATUS status =
        ReadValue(key, u"DeviceName", KeyValuePartialInformation, REG_SZ, value, &length);
    // Closed before the status is looked at, so that the early return below does not leak the
    // handle.
    ZwClose(key);
    const auto* alias_name = reinterpret_cast<const WCHAR*>(value);
    if (!NT_SUCCESS(status) || length < 2 || alias_name[0] == 0) {
        return 0;
    }
    // Forty characters are enough: the longer prefix has 12, the name at most nine, and one is the
    // zero, 22 in all.
    WCHAR device_path[40];
    WCHAR link_path[40];
    wcs_copy(device_path, 40, u"\\Device\\");
    wcs_append(device_path, 40, alias_name);
    wcs_copy(link_path, 40, u"\\DosDevices\\");
    wcs_append(link_path, 40, alias_name);
    UNICODE_STRING device_name;
    RtlInitUnicodeString(&device_name, device_path);
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(CapiAlias), &device_name, FILE_DEVICE_UNKNOWN, 0,
                                   FALSE, &device))) {
        return 0;
    }
    device->Flags |= DO_BUFFERED_IO;
    auto* alias = static_cast<CapiAlias*>(device->DeviceExtension);
    // ISDNORVA_RemoveCAPI finds the device by this signature, and rebuilds the link's path from
    // the name stored below.
    alias->signature = CAPI_ALIAS_SIGNATURE;
    alias->capi = capi;
    wcs_copy(alias->name, 16, alias_name);
    UNICODE_STRING link_name;
    RtlInitUnicodeString(&link_name, link_path);
    IoCreateSymbolicLink(&link_name, &device_name);
    return 0;
}

// Events, lists and nodes must be ready before the threads start, since each thread gets capi as
// its argument and may use them at once.
void InitOrva(CapiEntry* capi) {
    // A synchronization event resets itself when a wait is satisfied, so this one event can
    // confirm the three thread starts one after the other.
    KeInitializeEvent(&capi->thread_event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&capi->pots_event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&capi->w32_event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&capi->mlp_event, SynchronizationEvent, FALSE);
    InitLockedList(&capi->free_nodes);
    InitLockedList(&capi->pots_queue);
    InitLockedList(&capi->w32_queue);
    InitLockedList(&capi->mlp_queue);
    // Nonpaged, because the nodes are linked under spin locks, where a page fault is not allowed.
    // If the allocation fails, free_nodes stays empty and loading continues.
    capi->node_pool = static_cast<NotifyNode*>(
        ExAllocatePoolWithTag(NonPagedPool, NOTIFY_NODES * sizeof(NotifyNode), kTag));
    if (capi->node_pool != nullptr) {
        for (u32 i = 0; i < NOTIFY_NODES; ++i) {
            capi->node_pool[i].signal_data = 0;
            ExInterlockedInsertTailList(&capi->free_nodes.head, &capi->node_pool[i].link,
                                        &capi->free_nodes.lock);
        }
    }
    LogInit(capi, 248);
    PKSTART_ROUTINE const bodies[3] = {&POTS_routine, &W32_routine, &MLP_routine};
    for (PKSTART_ROUTINE body : bodies) {
        HANDLE thread = nullptr;
        if (NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                            body, capi))) {
            // Closing the handle does not end the thread. The wait that follows is made only for a
            // thread that was created; without one, nothing would signal the event and loading
            // would hang.
            ZwClose(thread);
            KeWaitForSingleObject(&capi->thread_event, Executive, KernelMode, FALSE, nullptr);
        }
    }
}

// Adds one to the class key's Counter, then visits each adapter instance to take over its name and
// write its starting status values. A class key that cannot be opened ends the step quietly.
void ISDNORVA_Entry(PDRIVER_OBJECT, CapiEntry* capi) {
    WCHAR class_path[PATH_CHARS];
    wcs_copy(class_path, PATH_CHARS, ClassRoot());
    wcs_append(class_path, PATH_CHARS, u"\\");
    wcs_append(class_path, PATH_CHARS, bOS98 ? CLASS_NAME_98 : CLASS_GUID_NT);
    HANDLE class_key = nullptr;
    if (!NT_SUCCESS(OpenKey(class_path, KEY_ALL_ACCESS, &class_key))) {
        return;
    }
    u8 counter[16];
    u32 length = sizeof counter;
    // Counts only where a four-byte Counter already exists; a missing value is not created.
    if (NT_SUCCESS(ReadValue(class_key, u"Counter", KeyValuePartialInformation, REG_DWORD, counter,
                             &length)) &&
        length == 4) {
        u32 value = 0;
        RtlCopyMemory(&value, counter, 4);
        ++value;
        SetValue(class_key, u"Counter", REG_DWORD, &value, 4);
    }
    for (ULONG index = 0;; ++index) {
        WCHAR instance_name[64];
        BOOLEAN end = FALSE;
        if (!SubkeyName(class_key, index, instance_name, 64, &end)) {
            if (end) {
                break;
            }
            continue;
        }
        /* Only the instances the name tables hold (0000 to 0014) are walked. */
        const int instance = InstanceOf(instance_name);
        if (instance < 0 || instance >= MAX_INSTANCES) {
            continue;
        }
        WCHAR properties[PATH_CHARS];
        // The 13 is one backslash, the 11 characters of "\Properties" and the terminating zero.
        // Lengths adding up to 498 give 511 and pass; 499 gives 512 and the instance is skipped.
        if (wcs_length(class_path) + wcs_length(instance_name) + 13 >= PATH_CHARS) {
            continue;
        }
        wcs_copy(properties, PATH_CHARS, class_path);
        wcs_append(properties, PATH_CHARS, u"\\");
        wcs_append(properties, PATH_CHARS, instance_name);
        wcs_append(properties, PATH_CHARS, u"\\Properties");
        HANDLE key = nullptr;
        if (!NT_SUCCESS(OpenKey(properties, KEY_ALL_ACCESS, &key))) {
            continue;
        }
        u8 name[NAME_VALUE_BYTES];
        u32 name_length = sizeof name;
        if (NT_SUCCESS(
                ReadValue(key, u"NAME", KeyValuePartialInformation, REG_SZ, name, &name_length))) {
            wcs_to_ansi(capi->card_names[instance], CARD_NAME_SIZE,
                        reinterpret_cast<const WCHAR*>(name));
            if (!bOS98) {
                CheckNetNT5_1(capi, key, instance_name);
            }
        }
        // Written whether or not a NAME was found, so values left from an earlier run do not
        // survive a load.
        const u32 act = ACT_IDLE;
        const u32 clients_enabled = 1;
        const u8 res = 0;
        SetValue(key, u"ACT", REG_DWORD, &act, 4);
        SetValue(key, u"Clients Enabled", REG_DWORD, &clients_enabled, 4);
        SetValue(key, u"RES", REG_BINARY, &res, 1);
        ZwClose(key);
    }
    ZwClose(class_key);
}

// Walks two levels, the ids below SERENUM and the instances below each id, and turns each instance
// name into the key of its port to read PORTNAME there. Only a SERENUM key that cannot be opened
// gives a failure status; unreadable entries further down are passed over.
NTSTATUS ISDNORVA_EnumModem98(CapiEntry* capi) {
    WCHAR serenum[PATH_CHARS];
    wcs_copy(serenum, PATH_CHARS, ENUM_ROOT_98);
    wcs_append(serenum, PATH_CHARS, u"\\SERENUM");
    HANDLE ids = nullptr;
    NTSTATUS status = OpenKey(serenum, KEY_READ, &ids);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG i = 0;; ++i) {
        WCHAR id[64];
        BOOLEAN end = FALSE;
        if (!SubkeyName(ids, i, id, 64, &end)) {
            if (end) {
                break;
            }
            continue;
        }
        if (GetModemIndex(id) == 8) {
            continue;
        }
        WCHAR id_path[PATH_CHARS];
        // The 2 stands for the joining backslash and the terminating zero.
        if (wcs_length(serenum) + wcs_length(id) + 2 >= PATH_CHARS) {
            continue;
        }
        wcs_copy(id_path, PATH_CHARS, serenum);
        wcs_append(id_path, PATH_CHARS, u"\\");
        wcs_append(id_path, PATH_CHARS, id);
        HANDLE instances = nullptr;
        if (!NT_SUCCESS(OpenKey(id_path, KEY_READ, &instances))) {
            continue;
        }
        for (ULONG k = 0;; ++k) {
            WCHAR instance[64];
            // Sharing end with the outer loop is harmless: SubkeyName sets it on every call, so
            // the TRUE that ends this loop is overwritten before the outer loop tests it again.
            if (!SubkeyName(instances, k, instance, 64, &end)) {
                if (end) {
                    break;
                }
                continue;
            }
            /* ROOT&*PNP0500&0000 names the port ROOT\*PNP0500\0000. */
            WCHAR port_path[PATH_CHARS];
            wcs_copy(port_path, PATH_CHARS, ENUM_ROOT_98);
            wcs_append(port_path, PATH_CHARS, u"\\");
            // Replacement starts behind the root path, so only the instance part changes. One
            // character replaces another, so the length stays the same.
            const u32 at = wcs_length(port_path);
            wcs_append(port_path, PATH_CHARS, instance);
            for (u32 c = at; port_path[c] != 0; ++c) {
                if (port_path[c] == u'&') {
                    port_path[c] = u'\\';
                }
            }
            HANDLE port = nullptr;
            if (!NT_SUCCESS(OpenKey(port_path, KEY_READ, &port))) {
                continue;
            }
            u8 value[64];
            u32 length = sizeof value;
            if (NT_SUCCESS(ReadValue(port, u"PORTNAME", KeyValuePartialInformation, REG_SZ, value,
                                     &length))) {
                AddSerenum(capi, id, instance, reinterpret_cast<const WCHAR*>(value));
            }
            ZwClose(port);
        }
        ZwClose(instances);
    }
    ZwClose(ids);
    return STATUS_SUCCESS;
}

// The link goes first, while the name in the device's extension can still be read. The loop must
// stop after the deletion, because NextDevice of a deleted device may no longer be read.
u32 ISDNORVA_RemoveCAPI(PDRIVER_OBJECT driver) {
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr;
         device = device->NextDevice) {
        auto* alias = static_cast<CapiAlias*>(device->DeviceExtension);
        if (alias != nullptr && alias->signature == CAPI_ALIAS_SIGNATURE) {
            WCHAR link[40];
            wcs_copy(link, 40, u"\\DosDevices\\");
            wcs_append(link, 40, alias->name);
            DeleteLink(link);
            IoDeleteDevice(device);
            break;
        }
    }
    return 0;
}

// Also serves as the rollback when DriverEntry cannot make the control link. The extension is
// zeroed by then, so the tests of dos_link and node_pool skip what was never set up.
void ISDNORVA_Unload(PDRIVER_OBJECT driver) {
    // Despite the message id's name, these entries mark progress: the status is STATUS_SUCCESS and
    // the text names the stage reached.
    ErrorLogW(driver, orva::kMsgCreateDeviceFail, STATUS_SUCCESS, u"Unload", nullptr, 0);
    // The alias device goes first because its extension holds a pointer to the CapiEntry that is
    // deleted below.
    ISDNORVA_RemoveCAPI(driver);
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr;
         device = device->NextDevice) {
        ErrorLogW(driver, orva::kMsgCreateDeviceFail, STATUS_SUCCESS, u"Unload - 1", nullptr, 0);
        auto* capi = static_cast<CapiEntry*>(device->DeviceExtension);
        // The driver's device records all begin with a 32-bit signature, so this field can be read
        // before the type is known; adapter devices are passed over.
        if (capi == nullptr || capi->signature != CAPI_ENTRY_SIGNATURE) {
            continue;
        }
        ErrorLogW(driver, orva::kMsgCreateDeviceFail, STATUS_SUCCESS, u"Unload - 2", nullptr, 0);
        // The threads must be gone before the node pool is freed and the device deleted, since
        // their queues, events and run pointers live in this extension.
        StopDriverThread(capi, &capi->pots_run, &capi->pots_event);
        StopDriverThread(capi, &capi->mlp_run, &capi->mlp_event);
        StopDriverThread(capi, &capi->w32_run, &capi->w32_event);
        if (capi->dos_link) {
            DeleteLink(CONTROL_LINK);
        }
        LogTerm(capi);
        if (capi->node_pool != nullptr) {
            ExFreePoolWithTag(capi->node_pool, kTag);
            capi->node_pool = nullptr;
        }
        FreeSerenum(capi);
        // Cleared before the deletion, which frees the extension it points to.
        pstCapiEntry = nullptr;
        IoDeleteDevice(device);
        break;
    }
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    u8 win98 = 0;
    CheckOS(registry_path, &win98);
    UNICODE_STRING device_name;
    RtlInitUnicodeString(&device_name, CONTROL_DEVICE);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(CapiEntry), &device_name, FILE_DEVICE_UNKNOWN,
                                     0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        ErrorLogW(driver, orva::kMsgCreateDeviceFail, status, u"Create Device", nullptr, 0);
        return status;
    }
    // Reads and writes then reach the driver through a system buffer. DO_DEVICE_INITIALIZING needs
    // no clearing here, because the I/O manager does that for devices created during DriverEntry.
    device->Flags |= DO_BUFFERED_IO;
    auto* capi = static_cast<CapiEntry*>(device->DeviceExtension);
    pstCapiEntry = capi;
    // The later steps and the rollback rely on null pointers and zero flags for whatever has not
    // been set up yet.
    RtlZeroMemory(capi, sizeof *capi);
    capi->signature = CAPI_ENTRY_SIGNATURE;
    capi->win98 = win98;
    capi->device = device;
    capi->next_applid = 1;
    RtlCopyMemory(capi->info_mask_table, kInfoMasks, sizeof kInfoMasks);
    capi->next_controller = 1;
    for (u32 i = 0; i < MAX_CARDS - 1; ++i) {
        capi->log_options[i] = 0x38;
    }
    capi->log_options[MAX_CARDS - 1] = 0x10;

    UNICODE_STRING link_name;
    RtlInitUnicodeString(&link_name, CONTROL_LINK);
    status = IoCreateSymbolicLink(&link_name, &device_name);
    if (!NT_SUCCESS(status)) {
        ErrorLogW(driver, orva::kMsgCreateDeviceFail, status, u"Create Symbolic", nullptr, 0);
        ISDNORVA_Unload(driver);
        return status;
    }
    ISDNORVA_CreateCAPI(driver, capi);
    // Set only once the link exists, since ISDNORVA_Unload deletes the link on the strength of
    // this flag.
    capi->dos_link = 1;
    InitOrva(capi);
    ISDNORVA_Entry(driver, capi);
    if (bOS98) {
        ISDNORVA_EnumModem98(capi);
    }

    // The table belongs to the driver, so this handler gets these requests for the control, alias
    // and adapter devices alike. Major functions not set here keep the I/O manager's default,
    // which fails the request.
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_READ, IRP_MJ_WRITE,
                        IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL}) {
        driver->MajorFunction[major] = &OnW32DeviceIoControl;
    }
    driver->MajorFunction[IRP_MJ_PNP] = &ISDNORVA_PnPDispatch;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = &ISDNORVA_ShutDown;
    driver->MajorFunction[IRP_MJ_POWER] = &ISDNORVA_PowerDispatch;
    driver->DriverUnload = &ISDNORVA_Unload;
    // Plug and play calls this only after DriverEntry has succeeded, so the CapiEntry is complete
    // before the first adapter is added.
    driver->DriverExtension->AddDevice = &ISDNORVA_PnPAddDevice;
    return STATUS_SUCCESS;
}

} // namespace isdnorva
