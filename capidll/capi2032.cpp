/* CAPI2032: COMMON-ISDN-API 2.0 for Windows applications on the ISDNORVA
   driver. Every export becomes at most one device-control request on the
   driver's control device; the library holds no protocol of its own.

   The process opens the device once, at attach, and every application it
   registers shares that handle through the requests by application id. An
   ApplEntry per application keeps its id, two events with their overlapped
   records (the signal record for the wait, the I/O record for the
   registration, release, put and get) and GetBuffer, where the
   application's last fetched message stays valid until its next get. The
   data of a DATA_B3_IND is moved out of GetBuffer into one of the entry's
   data blocks, where it stays valid until the application's DATA_B3_RESP
   for it, as CAPI 2.0 has it. The requests that belong to no application
   share GenericOverLapped; the driver answers them at once. */
#include <windows.h>

#include "orva/win32/redirect.h"

#include "capi2032.h"
#include "capi_pack.h"

#include "orva/isdnorva_ioctl.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

using namespace orva;
using namespace orva::capidll;

namespace {

struct ApplEntry {
    ApplEntry* next;
    HGLOBAL hMemory; /* this entry's own allocation */
    DWORD ApplId;    /* 0 until the registration has succeeded */
    HANDLE hSignalEvent;
    OVERLAPPED SignalOverlapped;
    HANDLE hIoEvent;
    OVERLAPPED IoOverlapped;
    BYTE GetBuffer[CAPI_BUFFER_SIZE];
    /* The wait's answer, written when the driver completes it, which may
       be after the waiting call has returned. */
    DWORD SignalAnswer;
    /* The received data blocks not yet answered, in hBlocks' memory; the
       lock lets a put of one thread and a get of another meet. */
    HGLOBAL hBlocks;
    SRWLOCK BlockLock;
    DataBlocks Blocks;
};

HANDLE hDevice;
HANDLE hEventGeneric;
OVERLAPPED GenericOverLapped;
ApplEntry* pCapiEntries;
/* Guards the list: threads of one process may register and release at
   once. Entries are used outside it, as CAPI lets one thread per
   application at a time do so. */
SRWLOCK EntryLock = SRWLOCK_INIT;

SECURITY_ATTRIBUTES Inheritable() {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
}

HANDLE NewEvent() {
    SECURITY_ATTRIBUTES attributes = Inheritable();
    return CreateEventA(&attributes, FALSE, FALSE, nullptr);
}

void FreeEntry(ApplEntry* entry) {
    if (entry->hSignalEvent != nullptr) {
        CloseHandle(entry->hSignalEvent);
    }
    if (entry->hIoEvent != nullptr) {
        CloseHandle(entry->hIoEvent);
    }
    if (entry->hBlocks != nullptr) {
        GlobalFree(entry->hBlocks);
    }
    entry->Blocks.~DataBlocks();
    HGLOBAL memory = entry->hMemory;
    GlobalUnlock(memory);
    GlobalFree(memory);
}

/* A new entry with its two events, appended to the list; null when the
   allocation or an event fails, with nothing left behind. */
ApplEntry* AddEntry() {
    HGLOBAL memory = GlobalAlloc(GHND, sizeof(ApplEntry));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* entry = static_cast<ApplEntry*>(GlobalLock(memory));
    if (entry == nullptr) {
        GlobalFree(memory);
        return nullptr;
    }
    entry->hMemory = memory;
    new (&entry->Blocks) DataBlocks();
    InitializeSRWLock(&entry->BlockLock);
    entry->hSignalEvent = NewEvent();
    entry->hIoEvent = NewEvent();
    if (entry->hSignalEvent == nullptr || entry->hIoEvent == nullptr) {
        FreeEntry(entry);
        return nullptr;
    }
    entry->SignalOverlapped.hEvent = entry->hSignalEvent;
    entry->IoOverlapped.hEvent = entry->hIoEvent;
    AcquireSRWLockExclusive(&EntryLock);
    ApplEntry** tail = &pCapiEntries;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = entry;
    ReleaseSRWLockExclusive(&EntryLock);
    return entry;
}

void DeleteEntry(ApplEntry* entry) {
    AcquireSRWLockExclusive(&EntryLock);
    for (ApplEntry** link = &pCapiEntries; *link != nullptr; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            break;
        }
    }
    ReleaseSRWLockExclusive(&EntryLock);
    FreeEntry(entry);
}

/* The first entry with this id. An entry still registering (id 0) is never
   found, so that another thread cannot release it from under the
   registration. */
ApplEntry* SearchEntry(DWORD ApplId) {
    if (ApplId == 0) {
        return nullptr;
    }
    AcquireSRWLockShared(&EntryLock);
    ApplEntry* entry = pCapiEntries;
    while (entry != nullptr && entry->ApplId != ApplId) {
        entry = entry->next;
    }
    ReleaseSRWLockShared(&EntryLock);
    return entry;
}

/* Sends one request to the device: 0 when it completed at once, else its
   Win32 error (997 while it is pending). */
DWORD Request(DWORD code, const void* input, DWORD input_length, void* output, DWORD output_length,
              OVERLAPPED* overlapped, DWORD* returned = nullptr) {
    DWORD bytes = 0;
    if (!DeviceIoControl(hDevice, code, const_cast<void*>(input), input_length, output,
                         output_length, &bytes, overlapped)) {
        return GetLastError();
    }
    if (returned != nullptr) {
        *returned = bytes;
    }
    return 0;
}

/* The manufacturer control request of the three manufacturer exports. */
DWORD Manufacturer(std::uint32_t function, std::uint32_t card_index, std::uint32_t value,
                   void* output, DWORD output_length) {
    ManufacturerCommand command{};
    command.function = function;
    std::memcpy(command.arguments, &card_index, sizeof card_index);
    std::memcpy(command.arguments + sizeof card_index, &value, sizeof value);
    return Request(IOCTL_ORVA_MANUFACTURER, &command, sizeof command, output, output_length,
                   &GenericOverLapped);
}

/* Releases the entry's application in the driver and removes the entry
   whatever the driver answers. */
DWORD ReleaseEntry(ApplEntry* entry) {
    const DWORD id = entry->ApplId;
    const DWORD error =
        Request(IOCTL_ORVA_CAPI_RELEASE_ID, &id, sizeof id, nullptr, 0, &entry->IoOverlapped);
    DeleteEntry(entry);
    return ErrorWin32ToCAPI(error);
}

BOOL ProcessAttach() {
    hEventGeneric = NewEvent();
    if (hEventGeneric == nullptr) {
        /* Loaded without a device: every request fails with the device
           call's error. */
        return TRUE;
    }
    GenericOverLapped = OVERLAPPED{};
    GenericOverLapped.hEvent = hEventGeneric;
    SECURITY_ATTRIBUTES attributes = Inheritable();
    HANDLE device =
        CreateFileA(kWin32DevicePath, GENERIC_READ | GENERIC_WRITE, 0, &attributes, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        CloseHandle(hEventGeneric);
        hEventGeneric = nullptr;
        std::fprintf(stderr, "Cannot load VxD, error=%08lx\n", static_cast<unsigned long>(error));
        std::fflush(stderr);
        return FALSE;
    }
    hDevice = device;
    return TRUE;
}

/* Releases every application still held and closes the device. When the
   process is ending, its other threads are gone already, among them the
   one that carries the device's answers; the device then closes with the
   process, and closing it releases the handle's applications in the
   driver, so only the event is closed here. */
void ProcessDetach(bool process_ending) {
    if (hDevice == nullptr) {
        return;
    }
    if (!process_ending) {
        while (pCapiEntries != nullptr) {
            ReleaseEntry(pCapiEntries);
        }
        CloseHandle(hDevice);
    }
    CloseHandle(hEventGeneric);
    hDevice = nullptr;
    hEventGeneric = nullptr;
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return ProcessAttach();
    case DLL_PROCESS_DETACH:
        ProcessDetach(reserved != nullptr);
        return TRUE;
    default:
        return TRUE;
    }
}

extern "C" {

DWORD APIENTRY CAPI_REGISTER(DWORD MessageBufferSize, DWORD maxLogicalConnection,
                             DWORD maxBDataBlocks, DWORD maxBDataLen, DWORD* pApplID) {
    ApplEntry* entry = AddEntry();
    if (entry == nullptr) {
        return CAPI_REGOSRESOURCEERR;
    }
    CapiRegisterBlock block{};
    block.params.message_buffer_size = RegisterValueOf(MessageBufferSize);
    block.params.max_logical_connections = RegisterValueOf(maxLogicalConnection);
    block.params.max_b3_blocks = RegisterValueOf(maxBDataBlocks);
    block.params.max_b3_block_length = RegisterValueOf(maxBDataLen);
    *pApplID = 0;
    std::uint16_t id = 0;
    const DWORD error = Request(IOCTL_ORVA_CAPI_REGISTER_ID, &block, sizeof block, &id, sizeof id,
                                &entry->IoOverlapped);
    if (error != 0) {
        DeleteEntry(entry);
        return ErrorWin32ToCAPI(error);
    }
    /* Blocks for every DATA_B3_IND the application may hold unanswered. */
    const std::size_t count = DataBlocks::CountFor(maxLogicalConnection, maxBDataBlocks);
    const std::size_t size = DataBlocks::SizeFor(maxBDataLen);
    entry->hBlocks = GlobalAlloc(GPTR, count * size);
    if (entry->hBlocks == nullptr) {
        const DWORD argument = id;
        Request(IOCTL_ORVA_CAPI_RELEASE_ID, &argument, sizeof argument, nullptr, 0,
                &entry->IoOverlapped);
        DeleteEntry(entry);
        return CAPI_REGOSRESOURCEERR;
    }
    entry->Blocks.Init(static_cast<std::uint8_t*>(entry->hBlocks), count, size);
    entry->ApplId = id;
    *pApplID = id;
    return CAPI_NOERROR;
}

DWORD APIENTRY CAPI_RELEASE(DWORD ApplID) {
    ApplEntry* entry = SearchEntry(ApplID);
    if (entry == nullptr) {
        return CAPI_ILLAPPNR;
    }
    return ReleaseEntry(entry);
}

DWORD APIENTRY CAPI_PUT_MESSAGE(DWORD ApplID, LPVOID pCAPIMessage) {
    ApplEntry* entry = SearchEntry(ApplID);
    if (entry == nullptr) {
        return CAPI_ILLAPPNR;
    }
    const auto* message = static_cast<const std::uint8_t*>(pCAPIMessage);
    const PutLayout layout = LayoutPut(message);
    if (layout.info != CAPI_NOERROR) {
        return layout.info;
    }
    std::uint8_t request[CAPI_BUFFER_SIZE];
    const std::size_t length = PackPut(
        message, layout,
        reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(layout.data_address)),
        request);
    std::uint16_t answer = 0;
    const DWORD error = Request(IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, request, static_cast<DWORD>(length),
                                &answer, sizeof answer, &entry->IoOverlapped);
    if (error == 0) {
        AcquireSRWLockExclusive(&entry->BlockLock);
        ReleaseData(message, entry->Blocks);
        ReleaseSRWLockExclusive(&entry->BlockLock);
    }
    return ErrorWin32ToCAPI(error);
}

DWORD APIENTRY CAPI_GET_MESSAGE(DWORD ApplID, LPVOID* ppCAPIMessage) {
    ApplEntry* entry = SearchEntry(ApplID);
    if (entry == nullptr) {
        return CAPI_ILLAPPNR;
    }
    const DWORD id = ApplID;
    DWORD returned = 0;
    const DWORD error = Request(IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &id, sizeof id, entry->GetBuffer,
                                sizeof entry->GetBuffer, &entry->IoOverlapped, &returned);
    /* A message lost for a full queue is told once, as CAPI 2.0 does;
       every other failure reads as an empty queue. */
    if (error != 0) {
        return ErrorWin32ToCAPI(error) == CAPI_RECEIVEQUEUEOVERFLOW ? CAPI_RECEIVEQUEUEOVERFLOW
                                                                    : CAPI_RECEIVEQUEUEEMPTY;
    }
    if (FinishGet(entry->GetBuffer, returned, reinterpret_cast<std::uintptr_t>(entry->GetBuffer)) !=
        CAPI_NOERROR) {
        return CAPI_RECEIVEQUEUEEMPTY;
    }
    AcquireSRWLockExclusive(&entry->BlockLock);
    HoldData(entry->GetBuffer, entry->Blocks);
    ReleaseSRWLockExclusive(&entry->BlockLock);
    *ppCAPIMessage = entry->GetBuffer;
    return CAPI_NOERROR;
}

DWORD APIENTRY CAPI_WAIT_FOR_SIGNAL(DWORD ApplID) {
    ApplEntry* entry = SearchEntry(WaitApplId(ApplID));
    if (entry == nullptr) {
        return CAPI_ILLAPPNR;
    }
    const DWORD argument = ApplID;
    const DWORD error =
        Request(IOCTL_ORVA_CAPI_WAIT_FOR_SIGNAL, &argument, sizeof argument, &entry->SignalAnswer,
                sizeof entry->SignalAnswer, &entry->SignalOverlapped);
    if (error == 0) {
        return CAPI_NOERROR;
    }
    if (error != ERROR_IO_PENDING) {
        return ErrorWin32ToCAPI(error);
    }
    if (WaitForSingleObject(entry->hSignalEvent, INFINITE) != WAIT_OBJECT_0) {
        return CAPI_RECEIVEQUEUEEMPTY;
    }
    return CAPI_NOERROR;
}

DWORD APIENTRY CAPI_GET_MANUFACTURER(char* SzBuffer) {
    return ErrorWin32ToCAPI(Request(IOCTL_ORVA_CAPI_GET_MANUFACTURER, nullptr, 0, SzBuffer,
                                    kManufacturerOutputMinSize, &GenericOverLapped));
}

DWORD APIENTRY CAPI_GET_VERSION(DWORD* pCAPIMajor, DWORD* pCAPIMinor, DWORD* pManufacturerMajor,
                                DWORD* pManufacturerMinor) {
    const std::uint32_t input = 0;
    CapiVersionBlock version{};
    const DWORD error = Request(IOCTL_ORVA_CAPI_GET_VERSION, &input, sizeof input, &version,
                                sizeof version, &GenericOverLapped);
    if (error != 0) {
        return ErrorWin32ToCAPI(error);
    }
    *pCAPIMajor = version.capi_major;
    *pCAPIMinor = version.capi_minor;
    *pManufacturerMajor = version.manufacturer_major;
    *pManufacturerMinor = version.manufacturer_minor;
    return CAPI_NOERROR;
}

DWORD APIENTRY CAPI_GET_SERIAL_NUMBER(char* SzBuffer) {
    return ErrorWin32ToCAPI(
        Request(IOCTL_ORVA_CAPI_GET_SERIAL_NUMBER, nullptr, 0, SzBuffer, 64, &GenericOverLapped));
}

DWORD APIENTRY CAPI_GET_PROFILE(LPVOID SzBuffer, DWORD CtrlNr) {
    const std::uint32_t controller = CtrlNr;
    return ErrorWin32ToCAPI(Request(IOCTL_ORVA_CAPI_GET_PROFILE, &controller, sizeof controller,
                                    SzBuffer, sizeof(CapiProfile), &GenericOverLapped));
}

DWORD APIENTRY CAPI_INSTALLED(void) {
    /* The library does not load without the device. */
    return CAPI_NOERROR;
}

DWORD APIENTRY CAPI_MANUFACTURER_LOOPBACK(DWORD CardIndex) {
    const LoopbackArguments loop = LoopbackOf(CardIndex);
    return Manufacturer(MANUFACTURER_LOOPBACK, loop.card_index, loop.on, nullptr, 0) == 0
               ? CAPI_NOERROR
               : CAPI_MANUFACTURER_FAILED;
}

DWORD APIENTRY CAPI_MANUFACTURER_GET_CARD_NUM(void) {
    std::uint32_t count = 0;
    if (Manufacturer(MANUFACTURER_GET_CARD_NUM, 0, 0, &count, sizeof count) != 0) {
        return 0;
    }
    return count;
}

DWORD APIENTRY CAPI_MANUFACTURER_GET_CARD_NAME(DWORD CardIndex, char* Buffer, DWORD BufferSize) {
    return Manufacturer(MANUFACTURER_GET_CARD_NAME, CardIndex, 0, Buffer, BufferSize) == 0 ? 1 : 0;
}

} // extern "C"
