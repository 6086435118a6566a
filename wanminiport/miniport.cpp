/* The miniport core: driver entry and registration with NDIS, the
   initialisation that reads the configuration and makes one allocation for
   the adapter and its lines, the general and WAN object identifiers, reset,
   hang check, halt, and the adapter's nesting lock.

   Instances: each adapter takes the lowest instance number that no live
   adapter holds, so that two live adapters never share a WAN address. */
#include "wanorva.h"

namespace wanorva {

NDIS_HANDLE NdisWrapperHandle = nullptr;
// Decided once in DriverEntry from the registry path. ISDNInitialize reads it to give an adapter
// two lines when it is set and one when it is clear.
u8 bOS98 = 0;

namespace {

/* Which instance numbers (1 to 31) live adapters hold. */
u32 instances_in_use = 0;

enum : NDIS_OID {
    OID_GEN_HARDWARE_STATUS = 0x00010102,
    OID_GEN_MEDIA_SUPPORTED = 0x00010103,
    OID_GEN_MEDIA_IN_USE = 0x00010104,
    OID_GEN_MAXIMUM_LOOKAHEAD = 0x00010105,
    OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106,
    OID_GEN_LINK_SPEED = 0x00010107,
    OID_GEN_TRANSMIT_BUFFER_SPACE = 0x00010108,
    OID_GEN_RECEIVE_BUFFER_SPACE = 0x00010109,
    OID_GEN_TRANSMIT_BLOCK_SIZE = 0x0001010A,
    OID_GEN_RECEIVE_BLOCK_SIZE = 0x0001010B,
    OID_GEN_VENDOR_ID = 0x0001010C,
    OID_GEN_VENDOR_DESCRIPTION = 0x0001010D,
    OID_GEN_CURRENT_LOOKAHEAD = 0x0001010F,
    OID_GEN_DRIVER_VERSION = 0x00010110,
    OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111,
    OID_GEN_MAC_OPTIONS = 0x00010113,
    OID_WAN_PERMANENT_ADDRESS = 0x04010101,
    OID_WAN_CURRENT_ADDRESS = 0x04010102,
    OID_WAN_MEDIUM_SUBTYPE = 0x04010105,
    OID_WAN_GET_INFO = 0x04010107,
    OID_WAN_SET_LINK_INFO = 0x04010108,
    OID_WAN_GET_LINK_INFO = 0x04010109,
    // Stands for a whole block of identifiers: the query and set handlers drop the low byte before
    // comparing, so 0x07030105 & 0xFFFFFF00 gives this value and the request goes to the TAPI
    // functions.
    OID_TAPI_RANGE = 0x07030100,
};

const char ISDNVendorID[4] = {'O', 'R', 'V', '\0'};
const char ISDNVendorDescription[] = "ISDN Virtual Wan Miniport Driver";
const char DEFAULT_NAME[] = "WanOrva";

/* Error-log values: where in the initialisation it failed. */
enum : ULONG {
    WHERE_MEDIUM = 287,
    WHERE_CONFIGURATION = 301,
    WHERE_ALLOCATION = 321,
    WHERE_NAME = 338,
    WHERE_REGISTER = 390,
};

void LogError(NDIS_HANDLE handle, NDIS_ERROR_CODE code, ULONG value, ULONG where) {
    NdisWriteErrorLogEntry(handle, code, 3, value, 1UL, where);
}

/* UnicodeStringToStringZ: the low byte of each character and a zero; fails
   (leaving the field empty) when more than size - 1 characters come. */
BOOLEAN UnicodeStringToStringZ(char* buffer, const NDIS_STRING* string, u32 size) {
    buffer[0] = '\0';
    // Length counts bytes, two for each character. With a size of 39 a string of 38 characters
    // still fits with its zero, and one of 39 is refused.
    const u32 chars = string->Length / 2;
    if (chars > size - 1) {
        return FALSE;
    }
    for (u32 i = 0; i < chars; ++i) {
        buffer[i] = static_cast<char>(string->Buffer[i] & 0xFF);
    }
    buffer[chars] = '\0';
    return TRUE;
}

void InitString(NDIS_STRING* s, const char16_t* text) {
    // RtlInitUnicodeString stores the pointer and copies nothing, so the text must outlive the
    // string; the literals passed here do.
    RtlInitUnicodeString(s, reinterpret_cast<PCWSTR>(text));
}

// Hands out the lowest free number and marks it: with 1 and 3 taken it returns 2. Bit 0 is not
// used, which leaves 0 to mean that none is free; GiveInstance ignores that value.
u8 TakeInstance() {
    for (u8 i = 1; i < 32; ++i) {
        if ((instances_in_use & (1u << i)) == 0) {
            instances_in_use |= 1u << i;
            return i;
        }
    }
    return 0;
}

void GiveInstance(u8 instance) {
    if (instance != 0) {
        instances_in_use &= ~(1u << instance);
    }
}

void ReadName(MiniportAdapter* adapter, NDIS_HANDLE configuration, NDIS_HANDLE handle) {
    NDIS_STRING keyword;
    InitString(&keyword, u"NAME");
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER value = nullptr;
    NdisReadConfiguration(&status, &value, configuration, &keyword, NdisParameterString);
    // Without a readable NAME value the default is used and also written back, so that a later
    // read can find it. The status of the write is not looked at, since the adapter has its name
    // either way.
    if (status != NDIS_STATUS_SUCCESS) {
        wan_strcpy(adapter->adapter_name, DEFAULT_NAME);
        NDIS_CONFIGURATION_PARAMETER fallback{};
        fallback.ParameterType = NdisParameterString;
        InitString(&fallback.ParameterData.StringData, u"WanOrva");
        NdisWriteConfiguration(&status, configuration, &keyword, &fallback);
        return;
    }
    /* The name travels in the profile's 16-byte field: one that does not
       fit there with its zero is refused like one of more than 38. */
    const u32 chars = value->ParameterData.StringData.Length / 2;
    // Fifteen characters and their zero fill the 16-byte field, so 16 are refused here before the
    // conversion runs. A refused name is left empty and logged with its character count;
    // initialisation goes on.
    if (chars >= PROFILE_NAME_SIZE ||
        !UnicodeStringToStringZ(adapter->adapter_name, &value->ParameterData.StringData,
                                ADAPTER_NAME_MAX + 1)) {
        adapter->adapter_name[0] = '\0';
        LogError(handle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, chars, WHERE_NAME);
    }
}

/* The line selector of a one-line adapter: 0 for "Line01", else 1; -1 when
   there is no description. */
int ReadLineSelector(NDIS_HANDLE configuration) {
    NDIS_STRING keyword;
    InitString(&keyword, u"DriverDesc");
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER value = nullptr;
    NdisReadConfiguration(&status, &value, configuration, &keyword, NdisParameterString);
    char description[ADAPTER_NAME_SIZE];
    // The order of the tests matters, because value can be used only after a read that succeeded.
    // A description that is empty or longer than 38 characters also counts as none.
    if (status != NDIS_STATUS_SUCCESS ||
        !UnicodeStringToStringZ(description, &value->ParameterData.StringData,
                                ADAPTER_NAME_MAX + 1) ||
        description[0] == '\0') {
        return -1;
    }
    return My_strstr(description, "Line01") != nullptr ? 0 : 1;
}

/* Each line takes the next string of "AddressList". */
void ReadAddressList(MiniportAdapter* adapter, NDIS_HANDLE configuration) {
    NDIS_STRING keyword;
    InitString(&keyword, u"AddressList");
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER value = nullptr;
    NdisReadConfiguration(&status, &value, configuration, &keyword, NdisParameterMultiString);
    if (status != NDIS_STATUS_SUCCESS) {
        return;
    }
    const NDIS_STRING& list = value->ParameterData.StringData;
    const u32 chars = list.Length / 2;
    // The position runs on through the whole list from line to line: for the strings A and BC the
    // first link gets A, the zero is stepped over, and the second link gets BC. A line without a
    // string keeps the empty name of the cleared allocation. The bound is the value's length, not
    // a closing double zero.
    u32 at = 0;
    for (u32 i = 0; i < adapter->line_count && at < chars; ++i) {
        char* name = adapter->links[i]->address_name;
        u32 n = 0;
        while (at < chars && list.Buffer[at] != 0) {
            // Characters beyond the field are dropped but still stepped over, so the next line
            // starts at its own string.
            if (n < ADDRESS_NAME_SIZE - 1) {
                name[n++] = static_cast<char>(list.Buffer[at] & 0xFF);
            }
            ++at;
        }
        name[n] = '\0';
        ++at;
    }
}

/* LinkInitialize: the link records' fixed values and their timers. */
BOOLEAN LinkInitialize(MiniportAdapter* adapter) {
    for (u32 i = 0; i < adapter->line_count; ++i) {
        LinkRecord* link = adapter->links[i];
        // An empty list head points to itself; the zeros of the allocation would not make a valid
        // list.
        InitializeListHead(&link->send_queue);
        InitializeListHead(&link->unconfirmed);
        link->line_number = static_cast<u16>(i + 1);
        link->line_index = static_cast<u16>(i);
        link->rate = 64000;
        link->media_modes_supported = SUPPORTED_MEDIA_MODES;
        link->quality = 0;
        link->line_dev_states_supported = SUPPORTED_LINE_STATES;
        link->address_states_supported = 0;
        link->call_states_supported = SUPPORTED_CALL_STATES;
        link->link_token = KeIssuePointerToken(link);
        if (link->link_token == 0) {
            return FALSE;
        }
        NdisMInitializeTimer(&link->call_timer, adapter->miniport_handle, &TapiCallTimerHandler,
                             link);
        NdisMInitializeTimer(&link->delay_timer, adapter->miniport_handle, &TapiDelayTimerHandler,
                             link);
        NdisMInitializeTimer(&link->close_timer, adapter->miniport_handle, &TapiCloseTimerHandler,
                             link);
        NdisMInitializeTimer(&link->send_timer, adapter->miniport_handle, &SendRetryTimerHandler,
                             link);
        // Set last, because LinkTerminate cancels and ArmSendRetry starts timers only on a link
        // that has this flag.
        link->timers_initialized = 1;
    }
    return TRUE;
}

// Undoes LinkInitialize link by link, with the flag and the token telling what there is to undo.
// Once the flag is cleared, ArmSendRetry arms nothing more on the link.
void LinkTerminate(MiniportAdapter* adapter) {
    for (u32 i = 0; i < adapter->line_count; ++i) {
        LinkRecord* link = adapter->links[i];
        if (link->timers_initialized) {
            BOOLEAN cancelled;
            NdisMCancelTimer(&link->call_timer, &cancelled);
            NdisMCancelTimer(&link->delay_timer, &cancelled);
            NdisMCancelTimer(&link->close_timer, &cancelled);
            NdisMCancelTimer(&link->send_timer, &cancelled);
            link->send_retry_set = 0;
            link->timers_initialized = 0;
        }
        if (link->link_token != 0) {
            KeReleasePointerToken(link->link_token);
            link->link_token = 0;
        }
    }
}

// Last step of a halt and of a failed initialisation. The token and the lock are given back only
// if they were made, since ISDNRegisterAdapter can fail with the lock alone. The lines and links
// lie in the same block and vanish with it, so nothing may use the adapter, a line or a link
// afterwards.
void FreeAdapter(MiniportAdapter* adapter) {
    if (adapter->adapter_token != 0) {
        KeReleasePointerToken(adapter->adapter_token);
        adapter->adapter_token = 0;
    }
    if (adapter->lock_allocated) {
        NdisFreeSpinLock(&adapter->lock.spin);
    }
    GiveInstance(adapter->instance);
    NdisFreeMemory(adapter, adapter->allocation_size, 0);
}

// Makes the carved adapter ready in a fixed order: NDIS gets the context, the lock is made, lines
// and links learn of each other, and only then are the lines started, since ProcessMsg needs the
// line's adapter and its lock. The WAN values set first are what OID_WAN_GET_INFO returns and what
// LinkAllocate copies from.
NDIS_STATUS ISDNRegisterAdapter(MiniportAdapter* adapter) {
    NDIS_WAN_INFO& info = adapter->wan_info;
    info.MaxFrameSize = MAX_FRAME_SIZE;
    info.MaxTransmit = MAX_TRANSMIT;
    info.HeaderPadding = 0;
    info.TailPadding = 0;
    info.Endpoints = adapter->line_count;
    info.MemoryFlags = 0;
    info.HighestAcceptableAddress.QuadPart = -1;
    info.FramingBits = FRAMING_BITS;
    info.DesiredACCM = 0;
    NdisMSetAttributes(adapter->miniport_handle, adapter, FALSE, NdisInterfaceIsa);
    NdisAllocateSpinLock(&adapter->lock.spin);
    adapter->lock_allocated = 1;
    adapter->adapter_token = KeIssuePointerToken(adapter);
    if (adapter->adapter_token == 0) {
        return NDIS_STATUS_RESOURCES;
    }
    for (u32 i = 0; i < adapter->line_count; ++i) {
        CapiLine* line = adapter->lines[i];
        LinkRecord* link = adapter->links[i];
        line->link = link;
        line->adapter = adapter;
        link->line = line;
        NdisMoveMemory(line->previous_profile, &line->profile, PROFILE_PREVIOUS);
    }
    NDIS_STATUS status = CapiInitialize(adapter);
    // CapiInitialize cleans up after itself when it fails, so the lines are ended here only when
    // they were started and the links then failed.
    if (status == NDIS_STATUS_SUCCESS && !LinkInitialize(adapter)) {
        for (u32 i = 0; i < adapter->line_count; ++i) {
            CapiLineTerminate(adapter->lines[i]);
        }
        status = NDIS_STATUS_RESOURCES;
    }
    return status;
}

NDIS_STATUS Answer(const void* answer, ULONG size, PVOID buffer, ULONG length, PULONG written,
                   PULONG needed) {
    *needed = size;
    // The needed size is set before this test, so a caller with too small a buffer learns it and
    // can ask again; nothing is copied in part.
    if (length < size) {
        *written = 0;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    NdisMoveMemory(buffer, answer, size);
    *written = size;
    return NDIS_STATUS_SUCCESS;
}

} // namespace

/* ---------------------------------------------------------- driver entry */

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    /* Windows 2000 hands the service key, Windows 98 the network class
       instance; the whole path is looked at, however long. */
    bOS98 = 1;
    instances_in_use = 0;
    const u32 chars = registry_path != nullptr ? registry_path->Length / 2 : 0;
    PVOID memory = nullptr;
    // A path that is empty or cannot be copied leaves bOS98 at 1, the value set above.
    if (chars != 0 &&
        NdisAllocateMemory(&memory, chars + 1, 0, NDIS_PHYSICAL_ADDRESS{.QuadPart = -1}) ==
            NDIS_STATUS_SUCCESS) {
        char* path = static_cast<char*>(memory);
        for (u32 i = 0; i < chars; ++i) {
            path[i] = static_cast<char>(registry_path->Buffer[i] & 0xFF);
        }
        path[chars] = '\0';
        // The spelling of the path may vary in case, so the copy is lowered before the search for
        // the lower-case key. NDIS is given the original path below.
        wan_strlwr(path);
        bOS98 = My_strstr(path, "services\\wanorva") != nullptr ? 0 : 1;
        NdisFreeMemory(memory, chars + 1, 0);
    }
    NdisMInitializeWrapper(&NdisWrapperHandle, driver, registry_path, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS c;
    NdisZeroMemory(&c, sizeof c);
    c.MajorNdisVersion = 3;
    c.MinorNdisVersion = 0;
    c.Reserved = NDIS_USE_WAN_WRAPPER;
    c.CheckForHangHandler = &ISDNCheckForHang;
    c.HaltHandler = &ISDNHalt;
    c.InitializeHandler = &ISDNInitialize;
    c.QueryInformationHandler = &ISDNQueryInformation;
    c.ResetHandler = &ISDNReset;
    c.WanSendHandler = &ISDNWanSend;
    c.SetInformationHandler = &ISDNSetInformation;
    const NDIS_STATUS status = NdisMRegisterMiniport(NdisWrapperHandle, &c, sizeof c);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisTerminateWrapper(NdisWrapperHandle, nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

/* ---------------------------------------------------------- initialise and halt */

NDIS_STATUS ISDNInitialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM media, UINT media_count,
                           NDIS_HANDLE miniport_handle, NDIS_HANDLE configuration_context) {
    // If no medium matches, index ends equal to media_count, which is the sign of failure below.
    // Nothing has been allocated or opened yet, so that return has nothing to undo.
    UINT index = 0;
    while (index < media_count && media[index] != NdisMediumWan) {
        ++index;
    }
    if (index == media_count) {
        LogError(miniport_handle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, index, WHERE_MEDIUM);
        return NDIS_STATUS_UNSUPPORTED_MEDIA;
    }
    *selected = index;

    NDIS_STATUS status;
    NDIS_HANDLE configuration = nullptr;
    NdisOpenConfiguration(&status, &configuration, configuration_context);
    if (status != NDIS_STATUS_SUCCESS) {
        LogError(miniport_handle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION,
                 static_cast<ULONG>(status), WHERE_CONFIGURATION);
        return NDIS_STATUS_FAILURE;
    }

    const u32 lines = bOS98 ? 2 : 1;
    const u32 size = sizeof(MiniportAdapter) + lines * (sizeof(CapiLine) + sizeof(LinkRecord));
    PVOID memory = nullptr;
    status = NdisAllocateMemory(&memory, size, 0, NDIS_PHYSICAL_ADDRESS{.QuadPart = -1});
    if (status != NDIS_STATUS_SUCCESS) {
        LogError(miniport_handle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, static_cast<ULONG>(status),
                 WHERE_ALLOCATION);
        NdisCloseConfiguration(configuration);
        return NDIS_STATUS_FAILURE;
    }
    // Much of the later code relies on these zeros: the tokens, the user pointers and the flags
    // for lock and timers read as not made until they are set.
    NdisZeroMemory(memory, size);
    auto* adapter = static_cast<MiniportAdapter*>(memory);
    adapter->allocation_size = size;
    adapter->line_count = lines;
    adapter->miniport_handle = miniport_handle;
    adapter->instance = TakeInstance();

    ReadName(adapter, configuration, miniport_handle);
    const int selector = lines == 1 ? ReadLineSelector(configuration) : -1;

    u8* carve = static_cast<u8*>(memory) + sizeof(MiniportAdapter);
    for (u32 i = 0; i < lines; ++i) {
        CapiLine* line = reinterpret_cast<CapiLine*>(carve);
        carve += sizeof(CapiLine);
        LinkRecord* link = reinterpret_cast<LinkRecord*>(carve);
        carve += sizeof(LinkRecord);
        adapter->lines[i] = line;
        adapter->links[i] = link;
        line->index = static_cast<u8>(i);
        orva::profile::ChannelProfileHead& head = line->profile.head;
        // A one-line adapter takes the selector from its description, 0 or 1. With two lines, or
        // without a description, the selector is -1 and the line's own index is used, 0 and 1 for
        // a pair.
        head.line_selector = selector >= 0 ? static_cast<u32>(selector) : i;
        head.answer_multilink = 0;
        head.dial_multilink = 0;
        head.entry_count = 0;
    }
    ReadAddressList(adapter, configuration);
    for (u32 i = 0; i < lines; ++i) {
        /* Within the profile's field: ReadName took no longer name. */
        wan_strcpy(adapter->lines[i]->profile.head.adapter_name, adapter->adapter_name);
    }
    NdisCloseConfiguration(configuration);

    status = ISDNRegisterAdapter(adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        LogError(miniport_handle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, static_cast<ULONG>(status),
                 WHERE_REGISTER);
        // NDIS does not call the halt handler after a failed initialisation, so the block must be
        // freed here.
        FreeAdapter(adapter);
        return status;
    }
    return NDIS_STATUS_SUCCESS;
}

void ISDNHalt(NDIS_HANDLE context) {
    auto* adapter = static_cast<MiniportAdapter*>(context);
    NDIS_Log_String(adapter->lines[0], "ISDN halt");
    /* Calls are dropped and listening ends first, then the timers, then
       the lines (whose threads may still handle what the drops brought);
       the lock and the memory go last. */
    TapiShutdown(adapter);
    LinkTerminate(adapter);
    for (u32 i = 0; i < adapter->line_count; ++i) {
        CapiLineTerminate(adapter->lines[i]);
    }
    FreeAdapter(adapter);
}

NDIS_STATUS ISDNReset(PBOOLEAN, NDIS_HANDLE context) {
    auto* adapter = static_cast<MiniportAdapter*>(context);
    NDIS_Log_String(adapter->lines[0], "ISDN Reset");
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN ISDNCheckForHang(NDIS_HANDLE) {
    return FALSE;
}

/* ---------------------------------------------------------- object identifiers */

LinkRecord* LinkFromHandle(MiniportAdapter* adapter, u32 handle) {
    if (handle == 0) {
        return nullptr;
    }
    // The pointer behind the token is compared, not followed, until it proves to be one of this
    // adapter's links. The token of a profile or of another adapter's link therefore gives null.
    void* pointer = KeLookupPointerToken(handle);
    for (u32 i = 0; i < adapter->line_count; ++i) {
        if (adapter->links[i] == pointer) {
            return adapter->links[i];
        }
    }
    return nullptr;
}

NDIS_STATUS ISDNQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                                 PULONG written, PULONG needed) {
    auto* adapter = static_cast<MiniportAdapter*>(context);
    if ((oid & 0xFFFFFF00) == OID_TAPI_RANGE) {
        return TapiQueryInformation(adapter, oid, buffer, length, written, needed);
    }
    ULONG value = 0;
    USHORT version = 0x0300;
    u8 address[6] = {'Q', 'V', 'W', 'A', 'N', 0};
    const void* answer = &value;
    ULONG size = sizeof value;
    switch (oid) {
    case OID_GEN_HARDWARE_STATUS:
        value = 0;
        break;
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE:
        value = NdisMediumWan;
        break;
    case OID_GEN_MAXIMUM_LOOKAHEAD:
    case OID_GEN_TRANSMIT_BUFFER_SPACE:
    case OID_GEN_RECEIVE_BUFFER_SPACE:
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE:
    case OID_GEN_CURRENT_LOOKAHEAD:
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
        value = MAX_DATA;
        break;
    case OID_GEN_MAXIMUM_FRAME_SIZE:
        value = MAX_FRAME_SIZE;
        break;
    case OID_GEN_LINK_SPEED:
        value = 64000;
        break;
    case OID_GEN_VENDOR_ID:
        answer = ISDNVendorID;
        size = sizeof ISDNVendorID;
        break;
    case OID_GEN_VENDOR_DESCRIPTION:
        answer = ISDNVendorDescription;
        size = sizeof ISDNVendorDescription;
        break;
    case OID_GEN_DRIVER_VERSION:
        answer = &version;
        size = sizeof version;
        break;
    case OID_GEN_MAC_OPTIONS:
        value = 14;
        break;
    case OID_WAN_PERMANENT_ADDRESS:
    case OID_WAN_CURRENT_ADDRESS:
        // The instance makes the address differ between adapters: number 3 gives the last byte
        // '3'. From 10 on the byte runs past the digits, 10 giving ':' and 31 giving 'O', but it
        // stays distinct.
        address[5] = static_cast<u8>('0' + adapter->instance);
        answer = address;
        size = sizeof address;
        break;
    case OID_WAN_MEDIUM_SUBTYPE:
        value = 2;
        break;
    case OID_WAN_GET_INFO:
        answer = &adapter->wan_info;
        size = sizeof adapter->wan_info;
        break;
    case OID_WAN_GET_LINK_INFO: {
        // The buffer is input as well as output: its first 4 bytes name the link. Fewer than 4
        // bytes bring the length error with the size needed, an unknown handle brings the data
        // error, and a valid handle in a buffer too short for the answer is refused by Answer at
        // the end.
        LinkRecord* link =
            length >= 4 ? LinkFromHandle(adapter, get_u32(static_cast<u8*>(buffer))) : nullptr;
        if (length >= 4 && link == nullptr) {
            *written = 0;
            *needed = 0;
            return NDIS_STATUS_INVALID_DATA;
        }
        if (link != nullptr) {
            // Set anew on each query, because OID_WAN_SET_LINK_INFO overwrites the record with the
            // caller's bytes, handle included.
            link->link_info.NdisLinkHandle = link->link_token;
            answer = &link->link_info;
        }
        size = sizeof(NDIS_WAN_GET_LINK_INFO);
        if (link == nullptr) {
            *written = 0;
            *needed = size;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        break;
    }
    default:
        *written = 0;
        *needed = 0;
        return NDIS_STATUS_INVALID_OID;
    }
    return Answer(answer, size, buffer, length, written, needed);
}

NDIS_STATUS ISDNSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                               PULONG read, PULONG needed) {
    auto* adapter = static_cast<MiniportAdapter*>(context);
    if ((oid & 0xFFFFFF00) == OID_TAPI_RANGE) {
        return TapiSetInformation(adapter, oid, buffer, length, read, needed);
    }
    switch (oid) {
    case OID_GEN_CURRENT_LOOKAHEAD:
        /* Accepted without effect, but only from a buffer that holds it. */
        *needed = sizeof(ULONG);
        if (length < sizeof(ULONG)) {
            *read = 0;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        *read = sizeof(ULONG);
        return NDIS_STATUS_SUCCESS;
    case OID_WAN_SET_LINK_INFO: {
        // The length must match exactly, since the whole record is moved into the link below.
        if (length != sizeof(NDIS_WAN_SET_LINK_INFO)) {
            *read = 0;
            *needed = sizeof(NDIS_WAN_SET_LINK_INFO);
            return NDIS_STATUS_INVALID_LENGTH;
        }
        LinkRecord* link = LinkFromHandle(adapter, get_u32(static_cast<u8*>(buffer)));
        if (link == nullptr) {
            *read = 0;
            *needed = 0;
            return NDIS_STATUS_INVALID_DATA;
        }
        NdisMoveMemory(&link->link_info, buffer, sizeof(NDIS_WAN_SET_LINK_INFO));
        *read = sizeof(NDIS_WAN_SET_LINK_INFO);
        *needed = sizeof(NDIS_WAN_SET_LINK_INFO);
        return NDIS_STATUS_SUCCESS;
    }
    default:
        *read = 0;
        *needed = 0;
        return NDIS_STATUS_INVALID_OID;
    }
}

/* ---------------------------------------------------------- sending */

NDIS_STATUS ISDNWanSend(NDIS_HANDLE binding, ULONG link_handle, PNDIS_WAN_PACKET packet) {
    auto* adapter = static_cast<MiniportAdapter*>(binding);
    LinkRecord* link = LinkFromHandle(adapter, link_handle);
    if (link == nullptr || packet == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    CapiLine* line = link->line;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    Acquire(adapter);
    // A refused packet is neither queued nor marked: the failure status hands it back at once,
    // whereas PENDING promises a later NdisMWanSendComplete.
    if (line->ncci_state != 7) {
        NDIS_Log_String(line, "ISDNWanSend Error : Line Disconnected");
    } else if (packet->CurrentLength == 0 || packet->CurrentLength > MAX_DATA) {
        NDIS_Log_String(line, "ISDNWanSend Error : Data Size");
    } else {
        packet->MacReserved1 = link;
        packet->MacReserved2 = binding;
        /* The packet stays the miniport's until its DATA_B3_CONF: what the
           driver holds is bounded by the window, and NDISWAN keeps the
           rest. Packets that wait go first. */
        const BOOLEAN waiting = !IsListEmpty(&link->send_queue);
        if (waiting) {
            NDIS_Log_String(line, "ISDNWanSend Pending : out queue not empty");
        }
        // The packet joins the tail even when it could go at once, so that it cannot overtake
        // waiting ones; SendWaiting then takes from the head. If the window is full, the packet
        // simply stays queued until a confirmation makes room.
        InsertTailList(&link->send_queue, &packet->WanPacketQueue);
        SendWaiting(link, waiting ? "ISDNTransmitFrame Pending : CAPI Send Fail"
                                  : "ISDNWanSend Pending : CAPI Send Fail");
        // This holds even when the driver took the block during the call, because the completion
        // comes with the confirmation or from ReleaseFrameInQueue.
        status = NDIS_STATUS_PENDING;
    }
    Release(adapter);
    return status;
}

/* The send retry: while packets the driver refused wait, the drain is
   tried again every 100 ms, so that they go without a confirmation. */
void ArmSendRetry(LinkRecord* link) {
    // One timer runs at a time: send_retry_set stays until the handler runs or LinkTerminate
    // clears it.
    if (IsListEmpty(&link->send_queue) || link->send_retry_set || !link->timers_initialized) {
        return;
    }
    link->send_retry_set = 1;
    NdisMSetTimer(&link->send_timer, SEND_RETRY_MS);
}

void SendRetryTimerHandler(PVOID, PVOID context, PVOID, PVOID) {
    auto* link = static_cast<LinkRecord*>(context);
    MiniportAdapter* adapter = link->line->adapter;
    Acquire(adapter);
    // Cleared before the drain, so that another refusal can arm the timer again. The drain
    // acquires the lock a second time, which the nesting allows.
    link->send_retry_set = 0;
    if (!IsListEmpty(&link->send_queue)) {
        ISDNTransmitFrame(link);
    }
    Release(adapter);
}

/* ---------------------------------------------------------- links for TAPI */

LinkRecord* LinkAllocate(MiniportAdapter* adapter, u32 htLine, u32 index) {
    // An owner marks the link as taken, so an index serves one TAPI line at a time until
    // LinkRelease.
    if (index >= adapter->line_count || adapter->links[index]->owner != nullptr) {
        return nullptr;
    }
    LinkRecord* link = adapter->links[index];
    link->owner = adapter;
    link->tapi_line = htLine;
    link->tapi_call = 0;
    link->ring_count = 0;
    link->line_dev_state = 0;
    link->line_dev_states_enabled = 0;
    link->address_states_enabled = 0;
    link->call_state = 0;
    link->call_states_enabled = link->call_states_supported;
    link->media_mode = link->media_modes_supported;
    link->listen_wish = 0;
    link->close_pending = 0;
    link->listen_delay_running = 0;
    link->call_deferred = 0;
    link->receive_enabled = 0;
    // Setting up the heads anew forgets entries without completing them, so the packets of an
    // earlier use must have gone back before, as LinkLineDown arranges through
    // ReleaseFrameInQueue.
    InitializeListHead(&link->send_queue);
    InitializeListHead(&link->unconfirmed);
    link->unconfirmed_count = 0;
    link->data_window = DATA_WINDOW;
    NDIS_WAN_GET_LINK_INFO& info = link->link_info;
    info.NdisLinkHandle = link->link_token;
    info.MaxSendFrameSize = adapter->wan_info.MaxFrameSize;
    info.MaxRecvFrameSize = adapter->wan_info.MaxFrameSize;
    info.SendFramingBits = adapter->wan_info.FramingBits;
    info.RecvFramingBits = adapter->wan_info.FramingBits;
    info.SendACCM = adapter->wan_info.DesiredACCM;
    info.RecvACCM = adapter->wan_info.DesiredACCM;
    return link;
}

void LinkRelease(LinkRecord* link) {
    // Clearing the owner frees the index for LinkAllocate and ends the repeated listens in
    // capi.cpp, which need an owner and a wish. Queued packets are not touched and no line down is
    // indicated, so for a link that was up LinkLineDown has to come first.
    link->owner = nullptr;
    link->tapi_line = 0;
    link->tapi_call = 0;
    link->ndis_link_context = 0;
    link->listen_wish = 0;
    link->receive_enabled = 0;
}

/* ---------------------------------------------------------- WAN indications */

void LinkLineUp(LinkRecord* link) {
    MiniportAdapter* adapter = link->line->adapter;
    NDIS_Log_String(link->line, "NDISWAN Link Line Up");
    // A context other than 0 means that NDISWAN already knows the link as up, so a second call
    // indicates nothing.
    if (link->ndis_link_context != 0) {
        return;
    }
    link->receive_enabled = 0;
    NDIS_MAC_LINE_UP up;
    NdisZeroMemory(&up, sizeof up);
    // NDIS counts this speed in units of 100 bit/s: 64000 becomes 640.
    up.LinkSpeed = link->rate / 100;
    up.Quality = static_cast<NDIS_WAN_QUALITY>(link->quality);
    up.SendWindow = link->data_window;
    up.ConnectionWrapperID = link->link_token;
    // The token given as handle comes back as link_handle in ISDNWanSend, where LinkFromHandle
    // resolves it.
    up.NdisLinkHandle = link->link_token;
    up.NdisLinkContext = 0;
    NdisMIndicateStatus(adapter->miniport_handle, NDIS_STATUS_WAN_LINE_UP, &up, sizeof up);
    // NDISWAN fills in the context during the indication. It identifies the link in the later
    // line-down and error indications, and a nonzero value is the sign here that the link is up.
    link->ndis_link_context = up.NdisLinkContext;
}

void LinkLineDown(LinkRecord* link) {
    MiniportAdapter* adapter = link->line->adapter;
    NDIS_Log_String(link->line, "NDISWAN Link Line Down");
    link->receive_enabled = 0;
    /* NDISWAN gets back every send of the link before it goes down. */
    if (!IsListEmpty(&link->unconfirmed) || !IsListEmpty(&link->send_queue)) {
        ReleaseFrameInQueue(link);
    }
    if (link->ndis_link_context == 0) {
        return;
    }
    NDIS_MAC_LINE_DOWN down;
    down.NdisLinkContext = link->ndis_link_context;
    // Cleared before the indication, so that a line down or an error raised during the call finds
    // the link already down.
    link->ndis_link_context = 0;
    NdisMIndicateStatus(adapter->miniport_handle, NDIS_STATUS_WAN_LINE_DOWN, &down, sizeof down);
}

void LinkLineError(LinkRecord* link, u32 errors) {
    MiniportAdapter* adapter = link->line->adapter;
    NDIS_Log_String(link->line, "NDISWAN Link Line Error");
    if (link->ndis_link_context == 0) {
        return;
    }
    NDIS_MAC_FRAGMENT fragment;
    fragment.NdisLinkContext = link->ndis_link_context;
    fragment.Errors = errors;
    NdisMIndicateStatus(adapter->miniport_handle, NDIS_STATUS_WAN_FRAGMENT, &fragment,
                        sizeof fragment);
}

/* ---------------------------------------------------------- the send queue */

namespace {

PNDIS_WAN_PACKET PacketOf(PLIST_ENTRY entry) {
    return CONTAINING_RECORD(entry, NDIS_WAN_PACKET, WanPacketQueue);
}

/* A send completion goes to NDIS without the lock. */
void CompleteSend(MiniportAdapter* adapter, PNDIS_WAN_PACKET packet, NDIS_STATUS status) {
    // NDIS may send again from within the completion, so the lock must not be held across it.
    // Callers must have taken the packet off its list beforehand and must read the lists anew
    // afterwards, since they may have changed.
    const u8 count = Suspend(adapter);
    NdisMWanSendComplete(adapter->miniport_handle, packet, status);
    Resume(adapter, count);
}

} // namespace

/* Hands waiting packets to the driver, oldest first, while the window has
   room; a packet the driver refuses stays at the head, `refused` is
   logged and the retry runs. */
void SendWaiting(LinkRecord* link, const char* refused) {
    MiniportAdapter* adapter = link->line->adapter;
    Acquire(adapter);
    // With a window of 2 and three packets waiting, two go out and the third stays; the next
    // confirmation lowers unconfirmed_count and lets it through.
    while (!IsListEmpty(&link->send_queue) && link->unconfirmed_count < link->data_window) {
        PNDIS_WAN_PACKET packet = PacketOf(RemoveHeadList(&link->send_queue));
        if (!Capi_SendData(link->line, packet->CurrentBuffer, packet->CurrentLength,
                           link->line_index)) {
            // The packet goes back to the head, not the tail, so the order holds. The loop then
            // ends, and the retry timer or a confirmation tries again.
            InsertHeadList(&link->send_queue, &packet->WanPacketQueue);
            NDIS_Log_String(link->line, refused);
            ArmSendRetry(link);
            break;
        }
        // The number of the block just sent is taken from data_handle and noted on the packet at
        // once, before a further send can change it. ISDNSendConfirmed finds the packet by this
        // number.
        packet->MacReserved3 =
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(link->line->data_handle));
        InsertTailList(&link->unconfirmed, &packet->WanPacketQueue);
        ++link->unconfirmed_count;
    }
    Release(adapter);
}

void ISDNTransmitFrame(LinkRecord* link) {
    SendWaiting(link, "ISDNTransmitFrame Pending : CAPI Send Fail");
}

void ISDNSendConfirmed(LinkRecord* link, u16 data_handle, u16 info) {
    MiniportAdapter* adapter = link->line->adapter;
    Acquire(adapter);
    PNDIS_WAN_PACKET packet = nullptr;
    // The loop must stop at the match, because an entry taken off the list must not be followed
    // further. If none matches, packet stays null, as for a confirmation that comes after
    // ReleaseFrameInQueue; the drain below still runs.
    for (PLIST_ENTRY e = link->unconfirmed.Flink; e != &link->unconfirmed; e = e->Flink) {
        if (reinterpret_cast<ULONG_PTR>(PacketOf(e)->MacReserved3) == data_handle) {
            packet = PacketOf(e);
            RemoveEntryList(e);
            --link->unconfirmed_count;
            break;
        }
    }
    /* The window's room goes to the next block before NDIS hears of this
       one. */
    ISDNTransmitFrame(link);
    if (packet != nullptr) {
        /* Info values below 0x0100 report a request carried out. */
        if ((info & 0xFF00) != 0) {
            ++link->sends_failed;
            NDIS_Log_String(link->line, "ISDNWanSend Error : DATA_B3_CONF Not Sent");
            CompleteSend(adapter, packet, NDIS_STATUS_FAILURE);
        } else {
            CompleteSend(adapter, packet, NDIS_STATUS_SUCCESS);
        }
    }
    Release(adapter);
}

void ReleaseFrameInQueue(LinkRecord* link) {
    MiniportAdapter* adapter = link->line->adapter;
    Acquire(adapter);
    NDIS_Log_String(link->line, "ReleaseFrameInQueue Enter");
    /* The blocks the driver took are older than the waiting ones; a
       confirmation that still comes for one finds nothing. */
    for (PLIST_ENTRY list : {&link->unconfirmed, &link->send_queue}) {
        // The head is read again on each turn, because CompleteSend gives up the lock and the list
        // may change meanwhile. The packets are reported as successes whether or not they were
        // sent.
        while (!IsListEmpty(list)) {
            PNDIS_WAN_PACKET packet = PacketOf(RemoveHeadList(list));
            NDIS_Log_String(link->line, "ReleaseFrameInQueue : SendIdleComplete");
            CompleteSend(adapter, packet, NDIS_STATUS_SUCCESS);
        }
    }
    link->unconfirmed_count = 0;
    Release(adapter);
}

/* ---------------------------------------------------------- the nesting lock */

void Acquire(MiniportAdapter* adapter) {
    NestingLock& lock = adapter->lock;
    PKTHREAD me = KeGetCurrentThread();
    // The fields can be read without the spin lock because they match only if this thread set them
    // itself. A nested call then merely counts.
    if (lock.held && lock.owner == me) {
        ++lock.count;
        return;
    }
    NdisAcquireSpinLock(&lock.spin);
    lock.held = 1;
    lock.owner = me;
    lock.count = 1;
}

void Release(MiniportAdapter* adapter) {
    NestingLock& lock = adapter->lock;
    if (!lock.held || lock.owner != KeGetCurrentThread() || lock.count == 0) {
        return;
    }
    if (--lock.count == 0) {
        // The fields are cleared while the spin lock is still held; afterwards they belong to the
        // next holder, whose values would be wiped out.
        lock.held = 0;
        lock.owner = nullptr;
        NdisReleaseSpinLock(&lock.spin);
    }
}

// Gives the lock up entirely, however deep the nesting, for calls that must not run under it. At
// depth 3 it returns 3, and Resume on the same thread puts 3 back, so the outer Release calls
// still balance. A thread without the lock gets 0, and Resume then takes nothing.
u8 Suspend(MiniportAdapter* adapter) {
    NestingLock& lock = adapter->lock;
    if (!lock.held || lock.owner != KeGetCurrentThread()) {
        return 0;
    }
    const u8 count = lock.count;
    lock.held = 0;
    lock.owner = nullptr;
    lock.count = 0;
    NdisReleaseSpinLock(&lock.spin);
    return count;
}

void Resume(MiniportAdapter* adapter, u8 count) {
    if (count == 0) {
        return;
    }
    NestingLock& lock = adapter->lock;
    // Another thread may have held the lock in between, so what was read before Suspend has to be
    // checked again, as mlp does with mlp_outstanding.
    NdisAcquireSpinLock(&lock.spin);
    lock.held = 1;
    lock.owner = KeGetCurrentThread();
    lock.count = count;
}

} // namespace wanorva
