// The driver-facing calls of nthal.h: each finds the machine's HAL and hands
// it the access.
#include "orva/hal/hal.h"

#include "current_hal.h"

#include "orva/pnp/pnp_manager.h"

using orva::hal::Hal;
using orva::hal::Width;

namespace {

// Every access looks the HAL up: the thread's HAL read directly, the bug
// check of a machine without one out of the way.
Hal& H() {
    if (Hal* hal = orva::hal::detail::current_hal) [[likely]] {
        return *hal;
    }
    // Reached only when this thread has no HAL. Hal::current() then raises the bug check, so
    // callers of H() get a usable reference and need no null test.
    return Hal::current();
}

// The pointer is just a number in the port space and is not dereferenced: a driver passing
// (PUCHAR)0x300 gets 0x300 here.
std::uint64_t port_of(const volatile void* port) {
    return reinterpret_cast<std::uintptr_t>(port);
}

// This cast holds only while the values of Width are access sizes in bytes: UCHAR gives 1, USHORT
// 2, ULONG 4.
template <typename T> constexpr Width width_of() {
    return static_cast<Width>(sizeof(T));
}

// A device access is a kernel call: an interrupt it makes the device raise
// comes as it returns, when the IRQL lets it.
template <typename T> T read_port(Hal& hal, T* port) {
    // The value is taken before the call point. An interrupt routine that runs there may change
    // the device, but the driver still gets what its own access read.
    const auto value = static_cast<T>(hal.port_read(port_of(port), width_of<T>()));
    hal.kernel().call_point();
    return value;
}

template <typename T> T read_port(T* port) {
    return read_port(H(), port);
}

// T is deduced from both the port and the value, so a call whose two types differ does not compile
// rather than making an access of the wrong width.
template <typename T> void write_port(Hal& hal, T* port, T value) {
    // The write must reach the device before the call point, or an interrupt it raises would have
    // to wait for a later kernel call.
    hal.port_write(port_of(port), width_of<T>(), value);
    hal.kernel().call_point();
}

template <typename T> void write_port(T* port, T value) {
    write_port(H(), port, value);
}

// String I/O: every item goes through the same port, each an access of its
// own (the machine's HAL looked up once); strings of bytes go to the HAL,
// which passes them to a target that serves them whole.
template <typename T> void read_port_buffer(T* port, T* buffer, ULONG count) {
    Hal& hal = H();
    // Each item passes its own call point, so an interrupt routine may run between two items and
    // see the buffer partly filled. A count of zero touches neither port nor buffer.
    for (ULONG i = 0; i < count; ++i) {
        buffer[i] = read_port(hal, port);
    }
}

template <typename T> void write_port_buffer(T* port, const T* buffer, ULONG count) {
    Hal& hal = H();
    for (ULONG i = 0; i < count; ++i) {
        write_port(hal, port, buffer[i]);
    }
}

// The address comes from MmMapIoSpace and cannot be dereferenced by the host. register_read turns
// it into a physical address through the live mappings, and an access not wholly inside one ends
// in a bug check.
template <typename T> T read_register(volatile T* address) {
    Hal& hal = H();
    const auto value = static_cast<T>(hal.register_read(address, width_of<T>()));
    hal.kernel().call_point();
    return value;
}

template <typename T> void write_register(volatile T* address, T value) {
    Hal& hal = H();
    // The HAL translates the address and hands the value to the device first. The call point
    // follows, so that an interrupt caused by this write can be served before the driver goes on.
    hal.register_write(address, width_of<T>(), value);
    hal.kernel().call_point();
}

// Memory-mapped buffers: the items come from successive addresses.
template <typename T> void read_register_buffer(volatile T* address, T* buffer, ULONG count) {
    // The step is one item, not one byte: for ULONG, item 3 lies 12 bytes in. Each item is
    // translated anew, so with 16 bytes mapped and a count of 5, items 0 to 3 are read and item 4
    // raises the bug check.
    for (ULONG i = 0; i < count; ++i) {
        buffer[i] = read_register(address + i);
    }
}

template <typename T>
void write_register_buffer(volatile T* address, const T* buffer, ULONG count) {
    // Items go out in ascending order with a call point after each, so the device may interrupt
    // while later items are still unwritten.
    for (ULONG i = 0; i < count; ++i) {
        write_register(address + i, buffer[i]);
    }
}

} // namespace

// ------------------------------------------------------------------ ports

UCHAR READ_PORT_UCHAR(PUCHAR Port) {
    return read_port(Port);
}
USHORT READ_PORT_USHORT(PUSHORT Port) {
    return read_port(Port);
}
ULONG READ_PORT_ULONG(PULONG Port) {
    return read_port(Port);
}
void WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) {
    write_port(Port, Value);
}
void WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) {
    write_port(Port, Value);
}
void WRITE_PORT_ULONG(PULONG Port, ULONG Value) {
    write_port(Port, Value);
}

void READ_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count) {
    // No call point is added here, because port_read_string makes them itself: one after each
    // single byte, or one for the rest of the string when the target takes it whole. A second one
    // here would break that count.
    H().port_read_string(port_of(Port), std::span<std::uint8_t>(Buffer, Count));
}
void READ_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count) {
    read_port_buffer(Port, Buffer, Count);
}
void READ_PORT_BUFFER_ULONG(PULONG Port, PULONG Buffer, ULONG Count) {
    read_port_buffer(Port, Buffer, Count);
}
void WRITE_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count) {
    // As with the read, the HAL makes the call points. The span only borrows the driver's buffer,
    // and a count of zero makes no access.
    H().port_write_string(port_of(Port), std::span<const std::uint8_t>(Buffer, Count));
}
void WRITE_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count) {
    write_port_buffer(Port, Buffer, Count);
}
void WRITE_PORT_BUFFER_ULONG(PULONG Port, PULONG Buffer, ULONG Count) {
    write_port_buffer(Port, Buffer, Count);
}

// ------------------------------------------------------------------ mapped memory

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                   MEMORY_CACHING_TYPE /*CacheType*/) {
    // The caching type has no effect. The result is null for a length of zero or a range that
    // wraps past the end of the address space, so a driver must test it.
    return H().map_io_space(static_cast<std::uint64_t>(PhysicalAddress.QuadPart), NumberOfBytes);
}

void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    // Both values must match the mapping exactly. Undoing part of a mapping, or the same one
    // twice, is a bug check.
    H().unmap_io_space(BaseAddress, NumberOfBytes);
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register) {
    return read_register(Register);
}
USHORT READ_REGISTER_USHORT(volatile USHORT* Register) {
    return read_register(Register);
}
ULONG READ_REGISTER_ULONG(volatile ULONG* Register) {
    return read_register(Register);
}
void WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) {
    write_register(Register, Value);
}
void WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) {
    write_register(Register, Value);
}
void WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) {
    write_register(Register, Value);
}

void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count) {
    read_register_buffer(Register, Buffer, Count);
}
void READ_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count) {
    read_register_buffer(Register, Buffer, Count);
}
void READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
    read_register_buffer(Register, Buffer, Count);
}
void WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count) {
    write_register_buffer(Register, Buffer, Count);
}
void WRITE_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count) {
    write_register_buffer(Register, Buffer, Count);
}
void WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
    write_register_buffer(Register, Buffer, Count);
}

// ------------------------------------------------------------------ interrupts

NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine,
                            PVOID ServiceContext, PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql,
                            KIRQL SynchronizeIrql, KINTERRUPT_MODE InterruptMode,
                            BOOLEAN ShareVector, KAFFINITY ProcessorEnableMask,
                            BOOLEAN /*FloatingSave*/) {
    // A BOOLEAN is a whole byte, so comparing it with FALSE makes any nonzero value count as
    // shared. The floating-point argument is not passed on.
    return H().connect_interrupt(InterruptObject, ServiceRoutine, ServiceContext, SpinLock, Vector,
                                 Irql, SynchronizeIrql, InterruptMode, ShareVector != FALSE,
                                 ProcessorEnableMask);
}

void IoDisconnectInterrupt(PKINTERRUPT InterruptObject) {
    H().disconnect_interrupt(InterruptObject);
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                               PVOID SynchronizeContext) {
    return H().synchronize(Interrupt, SynchronizeRoutine, SynchronizeContext);
}

// ------------------------------------------------------------------ DMA

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject,
                             PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters) {
    std::string device;
    // The id only names the device in the transcript and in bug check texts, so a machine without
    // a PnP manager still gets its adapter. The name then stays empty and is replaced below.
    if (orva::pnp::PnpManager* pnp = orva::pnp::PnpManager::current_or_null()) {
        device = pnp->device_id(PhysicalDeviceObject);
    }
    return H().get_adapter(DeviceDescription, NumberOfMapRegisters,
                           device.empty() ? "an unknown device" : device);
}

PADAPTER_OBJECT HalGetAdapter(PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters) {
    std::string device = "a device on bus ?";
    // BusNumber is read here, ahead of get_adapter's own null check, so this test has to stay.
    // With a null description the placeholder name goes along and get_adapter raises the bug
    // check.
    if (DeviceDescription != nullptr) {
        device = "a device on bus " + std::to_string(DeviceDescription->BusNumber);
    }
    return H().get_adapter(DeviceDescription, NumberOfMapRegisters, device);
}
