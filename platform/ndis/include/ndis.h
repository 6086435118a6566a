// The NDIS 3.0 wrapper as a WAN miniport sees it: registration, the
// configuration of an adapter instance, memory, spin locks, miniport timers,
// attributes, error-log entries, status indications, send and receive on WAN
// links and the completion of pended requests. The names and contracts are
// those of NDIS 3.0; the host that loads the miniport and plays NDISWAN's
// part towards it is orva/ndis/host.h. A broken rule (a packet completed
// twice, an indication for a link that is not up, a request answered
// outside its buffer) is a bug check.
//
// Word size: the records that NDISWAN and the miniport exchange keep their
// 32-bit layouts; the handles in them (NdisLinkHandle, NdisLinkContext,
// ConnectionWrapperID, the TAPI handles) are 32-bit tokens of the machine's
// token table (KeIssuePointerToken).
#pragma once

#include "ntio.h"

using NDIS_STATUS = LONG;
using PNDIS_STATUS = NDIS_STATUS*;
using NDIS_HANDLE = PVOID;
using PNDIS_HANDLE = NDIS_HANDLE*;
using NDIS_OID = ULONG;
using UINT = unsigned int;
using PUINT = UINT*;
using NDIS_STRING = UNICODE_STRING;
using PNDIS_STRING = NDIS_STRING*;
using NDIS_ERROR_CODE = ULONG;
using NDIS_PHYSICAL_ADDRESS = LARGE_INTEGER;
using NDIS_INTERFACE_TYPE = INTERFACE_TYPE;
using PBOOLEAN = BOOLEAN*;

// ---------------------------------------------------------------- status codes
inline constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = 0x00000000;
inline constexpr NDIS_STATUS NDIS_STATUS_PENDING = 0x00000103;
inline constexpr NDIS_STATUS NDIS_STATUS_FAILURE = static_cast<NDIS_STATUS>(0xC0000001);
inline constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = static_cast<NDIS_STATUS>(0xC000009A);
inline constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = static_cast<NDIS_STATUS>(0xC00000BB);
inline constexpr NDIS_STATUS NDIS_STATUS_BAD_VERSION = static_cast<NDIS_STATUS>(0xC0010004);
inline constexpr NDIS_STATUS NDIS_STATUS_BAD_CHARACTERISTICS = static_cast<NDIS_STATUS>(0xC0010005);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_LENGTH = static_cast<NDIS_STATUS>(0xC0010014);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_DATA = static_cast<NDIS_STATUS>(0xC0010015);
inline constexpr NDIS_STATUS NDIS_STATUS_BUFFER_TOO_SHORT = static_cast<NDIS_STATUS>(0xC0010016);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_OID = static_cast<NDIS_STATUS>(0xC0010017);
inline constexpr NDIS_STATUS NDIS_STATUS_UNSUPPORTED_MEDIA = static_cast<NDIS_STATUS>(0xC0010019);

// Indications of a WAN miniport.
inline constexpr NDIS_STATUS NDIS_STATUS_WAN_LINE_UP = 0x40010008;
inline constexpr NDIS_STATUS NDIS_STATUS_WAN_LINE_DOWN = 0x40010009;
inline constexpr NDIS_STATUS NDIS_STATUS_WAN_FRAGMENT = 0x4001000A;
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_INDICATION = 0x40010080;

// Error-log codes.
inline constexpr NDIS_ERROR_CODE NDIS_ERROR_CODE_OUT_OF_RESOURCES = 0xC0001389;
inline constexpr NDIS_ERROR_CODE NDIS_ERROR_CODE_DRIVER_FAILURE = 0xC000138D;
inline constexpr NDIS_ERROR_CODE NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION = 0xC0001391;

// ---------------------------------------------------------------- media
enum NDIS_MEDIUM : UINT {
    NdisMedium802_3 = 0,
    NdisMedium802_5 = 1,
    NdisMediumFddi = 2,
    NdisMediumWan = 3,
};
using PNDIS_MEDIUM = NDIS_MEDIUM*;

inline constexpr NDIS_INTERFACE_TYPE NdisInterfaceIsa = Isa;

// ---------------------------------------------------------------- memory
// NdisAllocateMemory's flags: 0 asks for non-paged memory.
inline constexpr UINT NDIS_MEMORY_CONTIGUOUS = 0x00000001;
inline constexpr UINT NDIS_MEMORY_NONCACHED = 0x00000002;

NDIS_STATUS NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT MemoryFlags,
                               NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress);
// Length and flags must be those of the allocation.
void NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

inline void NdisZeroMemory(PVOID destination, SIZE_T length) {
    RtlZeroMemory(destination, length);
}
inline void NdisMoveMemory(PVOID destination, const void* source, SIZE_T length) {
    RtlMoveMemory(destination, source, length);
}

// ---------------------------------------------------------------- spin locks
struct NDIS_SPIN_LOCK {
    KSPIN_LOCK SpinLock;
    KIRQL OldIrql;
};
using PNDIS_SPIN_LOCK = NDIS_SPIN_LOCK*;

void NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);

// ---------------------------------------------------------------- miniport timers
// A one-shot timer whose function runs as a deferred call at DISPATCH_LEVEL.
using PNDIS_TIMER_FUNCTION = void (*)(PVOID SystemSpecific1, PVOID FunctionContext,
                                      PVOID SystemSpecific2, PVOID SystemSpecific3);

struct NDIS_MINIPORT_TIMER {
    KTIMER Timer;
    KDPC Dpc;
    PNDIS_TIMER_FUNCTION MiniportTimerFunction;
    PVOID MiniportTimerContext;
    NDIS_HANDLE MiniportAdapterHandle;
};
using PNDIS_MINIPORT_TIMER = NDIS_MINIPORT_TIMER*;

void NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                          PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext);
void NdisMSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay);
// *TimerCancelled is TRUE when the timer was set and now will not run.
void NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled);

// ---------------------------------------------------------------- configuration
enum NDIS_PARAMETER_TYPE {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
    NdisParameterBinary = 4,
};

struct BINARY_DATA {
    USHORT Length;
    PVOID Buffer;
};

struct NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData; // a multi-string holds its NULs inside Length
        BINARY_DATA BinaryData;
    } ParameterData;
};
using PNDIS_CONFIGURATION_PARAMETER = NDIS_CONFIGURATION_PARAMETER*;

// The adapter instance's registry key. PASSIVE_LEVEL; the handle and every
// parameter read through it live until NdisCloseConfiguration.
void NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                           NDIS_HANDLE WrapperConfigurationContext);
// NDIS_STATUS_FAILURE when the value is missing or of another kind.
void NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                           NDIS_PARAMETER_TYPE ParameterType);
void NdisWriteConfiguration(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle,
                            PNDIS_STRING Keyword, PNDIS_CONFIGURATION_PARAMETER ParameterValue);
void NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);

// ---------------------------------------------------------------- WAN records
// Kept in their 32-bit layouts: the handles are tokens.
struct NDIS_WAN_INFO {
    ULONG MaxFrameSize;
    ULONG MaxTransmit;
    ULONG HeaderPadding;
    ULONG TailPadding;
    ULONG Endpoints;
    UINT MemoryFlags;
    NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress;
    ULONG FramingBits;
    ULONG DesiredACCM;
};
static_assert(sizeof(NDIS_WAN_INFO) == 40);

struct NDIS_WAN_GET_LINK_INFO {
    ULONG NdisLinkHandle;
    ULONG MaxSendFrameSize;
    ULONG MaxRecvFrameSize;
    ULONG HeaderPadding;
    ULONG TailPadding;
    ULONG SendFramingBits;
    ULONG RecvFramingBits;
    ULONG SendCompressionBits;
    ULONG RecvCompressionBits;
    ULONG SendACCM;
    ULONG RecvACCM;
};
static_assert(sizeof(NDIS_WAN_GET_LINK_INFO) == 44);

// The set request carries the same record.
using NDIS_WAN_SET_LINK_INFO = NDIS_WAN_GET_LINK_INFO;
static_assert(sizeof(NDIS_WAN_SET_LINK_INFO) == 44);

enum NDIS_WAN_QUALITY : ULONG { NdisWanRaw = 0, NdisWanErrorControl = 1, NdisWanReliable = 2 };

struct NDIS_MAC_LINE_UP {
    ULONG LinkSpeed; // in 100 bits per second
    NDIS_WAN_QUALITY Quality;
    USHORT SendWindow;
    ULONG ConnectionWrapperID;
    ULONG NdisLinkHandle;
    ULONG NdisLinkContext; // 0 for a new link; NDISWAN writes its context back
};
static_assert(sizeof(NDIS_MAC_LINE_UP) == 24);

struct NDIS_MAC_LINE_DOWN {
    ULONG NdisLinkContext;
};
static_assert(sizeof(NDIS_MAC_LINE_DOWN) == 4);

inline constexpr ULONG WAN_ERROR_CRC = 0x00000001;
inline constexpr ULONG WAN_ERROR_FRAMING = 0x00000002;
inline constexpr ULONG WAN_ERROR_HARDWAREOVERRUN = 0x00000004;
inline constexpr ULONG WAN_ERROR_BUFFEROVERRUN = 0x00000008;
inline constexpr ULONG WAN_ERROR_TIMEOUT = 0x00000010;
inline constexpr ULONG WAN_ERROR_ALIGNMENT = 0x00000020;

struct NDIS_MAC_FRAGMENT {
    ULONG NdisLinkContext;
    ULONG Errors;
};
static_assert(sizeof(NDIS_MAC_FRAGMENT) == 8);

// A TAPI event of the miniport's line provider. For LINE_NEWCALL ulParam1
// carries the miniport's hdCall and NDISWAN writes its htCall into ulParam2.
struct NDIS_TAPI_EVENT {
    ULONG htLine;
    ULONG htCall;
    ULONG ulMsg;
    ULONG ulParam1;
    ULONG ulParam2;
    ULONG ulParam3;
};
static_assert(sizeof(NDIS_TAPI_EVENT) == 24);

inline constexpr ULONG LINE_NEWCALL = 500;

// A WAN packet as NDISWAN hands it to the miniport's send handler. The
// miniport may use the MacReserved fields and the queue entry while it holds
// the packet.
struct NDIS_WAN_PACKET {
    LIST_ENTRY WanPacketQueue;
    PUCHAR CurrentBuffer;
    ULONG CurrentLength;
    PUCHAR StartBuffer;
    PUCHAR EndBuffer;
    PVOID ProtocolReserved1;
    PVOID ProtocolReserved2;
    PVOID ProtocolReserved3;
    PVOID ProtocolReserved4;
    PVOID MacReserved1;
    PVOID MacReserved2;
    PVOID MacReserved3;
    PVOID MacReserved4;
};
using PNDIS_WAN_PACKET = NDIS_WAN_PACKET*;

// ---------------------------------------------------------------- registration
using W_CHECK_FOR_HANG_HANDLER = BOOLEAN (*)(NDIS_HANDLE MiniportAdapterContext);
using W_DISABLE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE MiniportAdapterContext);
using W_ENABLE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE MiniportAdapterContext);
using W_HALT_HANDLER = void (*)(NDIS_HANDLE MiniportAdapterContext);
using W_HANDLE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE MiniportAdapterContext);
using W_INITIALIZE_HANDLER = NDIS_STATUS (*)(PNDIS_STATUS OpenErrorStatus,
                                             PUINT SelectedMediumIndex, PNDIS_MEDIUM MediumArray,
                                             UINT MediumArraySize,
                                             NDIS_HANDLE MiniportAdapterHandle,
                                             NDIS_HANDLE WrapperConfigurationContext);
using W_ISR_HANDLER = void (*)(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                               NDIS_HANDLE MiniportAdapterContext);
using W_QUERY_INFORMATION_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE MiniportAdapterContext,
                                                    NDIS_OID Oid, PVOID InformationBuffer,
                                                    ULONG InformationBufferLength,
                                                    PULONG BytesWritten, PULONG BytesNeeded);
using W_RECONFIGURE_HANDLER = NDIS_STATUS (*)(PNDIS_STATUS OpenErrorStatus,
                                              NDIS_HANDLE MiniportAdapterContext,
                                              NDIS_HANDLE WrapperConfigurationContext);
using W_RESET_HANDLER = NDIS_STATUS (*)(PBOOLEAN AddressingReset,
                                        NDIS_HANDLE MiniportAdapterContext);
using W_SEND_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE MiniportAdapterContext, PVOID Packet,
                                       UINT Flags);
// The link handle is the miniport's token from the line-up indication.
using W_WAN_SEND_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE MacBindingHandle, ULONG NdisLinkHandle,
                                           PNDIS_WAN_PACKET Packet);
using W_SET_INFORMATION_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                  PVOID InformationBuffer,
                                                  ULONG InformationBufferLength, PULONG BytesRead,
                                                  PULONG BytesNeeded);
using W_TRANSFER_DATA_HANDLER = NDIS_STATUS (*)(PVOID Packet, PUINT BytesTransferred,
                                                NDIS_HANDLE MiniportAdapterContext,
                                                NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset,
                                                UINT BytesToTransfer);

// NDIS 3.0 characteristics: 8 bytes of version and flags, then 13 handler
// slots; 60 bytes in the 32-bit layout.
inline constexpr ULONG NDIS_USE_WAN_WRAPPER = 0x00000001;

struct NDIS_MINIPORT_CHARACTERISTICS {
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UINT Reserved; // NDIS_USE_WAN_WRAPPER for a WAN miniport
    W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
    W_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
    W_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
    W_HALT_HANDLER HaltHandler;
    W_HANDLE_INTERRUPT_HANDLER HandleInterruptHandler;
    W_INITIALIZE_HANDLER InitializeHandler;
    W_ISR_HANDLER ISRHandler;
    W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
    W_RECONFIGURE_HANDLER ReconfigureHandler;
    W_RESET_HANDLER ResetHandler;
    union {
        W_SEND_HANDLER SendHandler;
        W_WAN_SEND_HANDLER WanSendHandler;
    };
    W_SET_INFORMATION_HANDLER SetInformationHandler;
    union {
        W_TRANSFER_DATA_HANDLER TransferDataHandler;
        PVOID WanTransferDataHandler;
    };
};
using PNDIS_MINIPORT_CHARACTERISTICS = NDIS_MINIPORT_CHARACTERISTICS*;

inline constexpr UINT NDIS30_CHARACTERISTICS_HANDLERS = 13;
inline constexpr UINT NDIS30_CHARACTERISTICS_SIZE_32 = 8 + NDIS30_CHARACTERISTICS_HANDLERS * 4;
static_assert(sizeof(NDIS_MINIPORT_CHARACTERISTICS) ==
              8 + NDIS30_CHARACTERISTICS_HANDLERS * sizeof(void*));

// Driver entry: the wrapper handle for the driver object and its registry path.
void NdisMInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1,
                            PVOID SystemSpecific2, PVOID SystemSpecific3);
// CharacteristicsLength is sizeof(NDIS_MINIPORT_CHARACTERISTICS). Version
// 3.0 only; NDIS_STATUS_BAD_VERSION or NDIS_STATUS_BAD_CHARACTERISTICS
// otherwise.
NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                  PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                  UINT CharacteristicsLength);
void NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific);

// Within Initialize: the context NDIS hands to every later handler.
void NdisMSetAttributes(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                        BOOLEAN BusMaster, NDIS_INTERFACE_TYPE AdapterType);

// An event-log entry of the adapter with that many ULONG values as its dump data.
void NdisWriteErrorLogEntry(NDIS_HANDLE MiniportAdapterHandle, NDIS_ERROR_CODE ErrorCode,
                            ULONG NumberOfErrorValues, ...);

// ---------------------------------------------------------------- indications and completions
void NdisMIndicateStatus(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS GeneralStatus,
                         PVOID StatusBuffer, UINT StatusBufferSize);
void NdisMIndicateStatusComplete(NDIS_HANDLE MiniportAdapterHandle);
void NdisMWanSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_WAN_PACKET Packet,
                          NDIS_STATUS Status);
void NdisMWanIndicateReceive(PNDIS_STATUS Status, NDIS_HANDLE MiniportAdapterHandle,
                             ULONG NdisLinkContext, PUCHAR Packet, ULONG PacketSize);
void NdisMWanIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle, ULONG NdisLinkContext);
void NdisMSetInformationComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status);
void NdisMQueryInformationComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status);
