// The hardware abstraction layer as the drivers see it: port I/O, mapped
// device memory, interrupt objects with synchronised execution, and DMA
// adapters with common buffers. Names and contracts are those of Windows 98
// and 2000; the layouts are our own. The machine's HAL (orva/hal/hal.h)
// routes every access to the device model that decodes its address. A
// broken rule (device memory touched outside a mapping, a synchronised call
// from inside its own interrupt lock) is a bug check; an expected failure
// (no pool for an interrupt object, a vector that is not shared) is an
// NTSTATUS.
#pragma once

#include "ntio.h"

using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;
using KAFFINITY = ULONG_PTR;

// ---------------------------------------------------------------- port I/O
// The port address is the pointer's value. A port that no device decodes
// reads all ones, as an ISA bus with nothing on it does. The buffer calls
// move Count items through the same port.
UCHAR READ_PORT_UCHAR(PUCHAR Port);
USHORT READ_PORT_USHORT(PUSHORT Port);
ULONG READ_PORT_ULONG(PULONG Port);
void WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
void WRITE_PORT_USHORT(PUSHORT Port, USHORT Value);
void WRITE_PORT_ULONG(PULONG Port, ULONG Value);
void READ_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count);
void READ_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count);
void READ_PORT_BUFFER_ULONG(PULONG Port, PULONG Buffer, ULONG Count);
void WRITE_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count);
void WRITE_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count);
void WRITE_PORT_BUFFER_ULONG(PULONG Port, PULONG Buffer, ULONG Count);

// ---------------------------------------------------------------- mapped device memory
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

// Maps a range of device memory (a translated memory resource) and returns
// the address the register calls take. The address is not host memory: a
// driver that dereferences it directly faults. Null for an empty or
// wrapping range. IRQL <= DISPATCH_LEVEL.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                   MEMORY_CACHING_TYPE CacheType);
// Undoes a mapping; the address and length must be those of one mapping.
void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

// Register calls on a mapped address; an address outside every mapping is
// a bug check. The buffer calls move Count items between the buffer and
// successive register addresses.
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register);
USHORT READ_REGISTER_USHORT(volatile USHORT* Register);
ULONG READ_REGISTER_ULONG(volatile ULONG* Register);
void WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value);
void WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value);
void WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);
void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count);
void READ_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count);
void READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);
void WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count);
void WRITE_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count);
void WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);

// ---------------------------------------------------------------- interrupts
enum KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 };

// The interrupt object is the HAL's own; drivers only pass it on.
struct KINTERRUPT;
using PKINTERRUPT = KINTERRUPT*;
using PKSERVICE_ROUTINE = BOOLEAN (*)(PKINTERRUPT Interrupt, PVOID ServiceContext);
using PKSYNCHRONIZE_ROUTINE = BOOLEAN (*)(PVOID SynchronizeContext);

// Connects an interrupt routine to a translated vector. The routine runs at
// SynchronizeIrql with the interrupt's spin lock held (SpinLock when given,
// else the object's own). On a shared vector every connected routine is
// called, in connection order, until one returns TRUE. PASSIVE_LEVEL only.
// STATUS_INVALID_PARAMETER for a vector that is no device vector, an IRQL
// that is not the vector's, a SynchronizeIrql below Irql, an affinity
// without processor 0, or a vector already connected without sharing or in
// the other mode; STATUS_INSUFFICIENT_RESOURCES when no pool is left.
NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine,
                            PVOID ServiceContext, PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql,
                            KIRQL SynchronizeIrql, KINTERRUPT_MODE InterruptMode,
                            BOOLEAN ShareVector, KAFFINITY ProcessorEnableMask,
                            BOOLEAN FloatingSave);
// PASSIVE_LEVEL only; the object must be connected.
void IoDisconnectInterrupt(PKINTERRUPT InterruptObject);
// Runs the routine at the interrupt's SynchronizeIrql with its spin lock
// held, so that it never overlaps the interrupt routine; returns what the
// routine returns. Callable at or below SynchronizeIrql.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                               PVOID SynchronizeContext);

// ---------------------------------------------------------------- DMA
inline constexpr ULONG DEVICE_DESCRIPTION_VERSION = 0;
inline constexpr ULONG DEVICE_DESCRIPTION_VERSION1 = 1;
inline constexpr ULONG DEVICE_DESCRIPTION_VERSION2 = 2;

enum DMA_WIDTH { Width8Bits = 0, Width16Bits = 1, Width32Bits = 2, MaximumDmaWidth = 3 };
enum DMA_SPEED { Compatible = 0, TypeA = 1, TypeB = 2, TypeC = 3, TypeF = 4, MaximumDmaSpeed = 5 };

struct DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
};
using PDEVICE_DESCRIPTION = DEVICE_DESCRIPTION*;

struct DMA_ADAPTER;
using PDMA_ADAPTER = DMA_ADAPTER*;
using PPUT_DMA_ADAPTER = void (*)(PDMA_ADAPTER DmaAdapter);
using PALLOCATE_COMMON_BUFFER = PVOID (*)(PDMA_ADAPTER DmaAdapter, ULONG Length,
                                          PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN CacheEnabled);
using PFREE_COMMON_BUFFER = void (*)(PDMA_ADAPTER DmaAdapter, ULONG Length,
                                     PHYSICAL_ADDRESS LogicalAddress, PVOID VirtualAddress,
                                     BOOLEAN CacheEnabled);
using PGET_DMA_ALIGNMENT = ULONG (*)(PDMA_ADAPTER DmaAdapter);

// The operations of a bus-master adapter. AllocateCommonBuffer returns
// memory the driver uses directly and, in *LogicalAddress, the physical
// address a bus-master device reaches it at (page aligned, below 4 GB);
// null when none is left (PASSIVE_LEVEL). FreeCommonBuffer takes exactly
// what the allocation handed out. PutDmaAdapter releases the adapter once
// its common buffers are freed.
struct DMA_OPERATIONS {
    ULONG Size;
    PPUT_DMA_ADAPTER PutDmaAdapter;
    PALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
    PFREE_COMMON_BUFFER FreeCommonBuffer;
    PGET_DMA_ALIGNMENT GetDmaAlignment;
};
using PDMA_OPERATIONS = DMA_OPERATIONS*;

struct DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    PDMA_OPERATIONS DmaOperations;
};
using ADAPTER_OBJECT = DMA_ADAPTER;
using PADAPTER_OBJECT = DMA_ADAPTER*;

// The DMA adapter of a device for the description given; *NumberOfMapRegisters
// gets the map registers a transfer of MaximumLength needs. Only bus-master
// adapters exist on this machine: a system (slave) DMA description gets
// null. PASSIVE_LEVEL only.
PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject,
                             PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters);
// The same for a driver that names no device (Windows 98 and NT 4 drivers).
PADAPTER_OBJECT HalGetAdapter(PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters);
