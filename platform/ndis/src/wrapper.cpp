// The NDIS calls of ndis.h and the wrapper's plug-and-play side: the driver's
// AddDevice, plug-and-play and power dispatch routines that turn a device
// start into the miniport's Initialize and a stop or removal into its Halt.
#include "ndis.h"
#include "nteventlog.h"
#include "ntpnp.h"
#include "ntregistry.h"
#include "orva/ndis/host.h"

#include <fmt/format.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

using orva::ndis::Adapter;
using orva::ndis::AdapterState;
using orva::ndis::Host;
using orva::ndis::Miniport;
using orva::ndis::RequestKind;

namespace {

// NdisAllocateMemory and NdisFreeMemory must share this tag, because the pool checks the tag at
// the free against the one given at the allocation.
constexpr ULONG kMemoryTag = orva::kernel::make_tag("NdiM");

// Ends in a bug check instead of giving back null, so callers use the reference without a test.
// NdisMInitializeWrapper asks Host::current_or_null() itself, because there a missing host only
// means a null handle.
Host& host() {
    Host* host = Host::current_or_null();
    if (host == nullptr) {
        orva::kernel::Kernel::current().bug_check(orva::kernel::DRIVER_VERIFIER_DETECTED_VIOLATION,
                                                  "NDIS: a call without an NDIS host");
    }
    return *host;
}

// Turns a miniport's adapter handle into the host's record. `call` is the NDIS routine's name and
// serves only the violation text. The dereference at the end relies on violation() not returning.
Adapter& adapter_of(NDIS_HANDLE handle, const char* call) {
    Adapter* adapter = host().adapter_of(handle);
    if (adapter == nullptr) {
        host().violation(fmt::format("{} with a handle that names no adapter", call));
    }
    return *adapter;
}

// ---------------------------------------------------------------- configuration records

struct Configuration {
    // Opened by NdisOpenConfiguration and closed by NdisCloseConfiguration; the destructor does
    // not close it.
    HANDLE key = nullptr;
    // Each parameter is allocated on its own because the driver holds raw pointers to it. Growing
    // the vector moves the unique_ptrs but not the records they own.
    std::vector<std::unique_ptr<NDIS_CONFIGURATION_PARAMETER>> parameters;
    // The strings that StringData.Buffer points into. They are held by pointer because a short
    // std::u16string keeps its characters inside the object, so moving the object itself would
    // leave Buffer dangling.
    std::vector<std::unique_ptr<std::u16string>> texts;
};

// The list is per thread, so a configuration handle has to be read, written and closed on the
// thread that opened it; on another thread configuration_of() does not find it.
std::vector<Configuration*>& open_configurations() {
    static thread_local std::vector<Configuration*> configurations;
    return configurations;
}

// Compares the handle with the open records and does not dereference it, so a closed or made-up
// handle ends in a violation rather than in a read of freed memory.
Configuration* configuration_of(NDIS_HANDLE handle) {
    for (Configuration* c : open_configurations()) {
        if (c == handle) {
            return c;
        }
    }
    host().violation("a configuration call with a handle NdisOpenConfiguration did not give out");
}

// Stores the text in the configuration and builds a parameter that points at it. Both stay valid
// until NdisCloseConfiguration. Lengths are in bytes and leave out the terminator that
// std::u16string keeps after its data: "abc" gives Length 6.
NDIS_CONFIGURATION_PARAMETER* keep_string(Configuration& c, NDIS_PARAMETER_TYPE type,
                                          std::u16string text) {
    c.texts.push_back(std::make_unique<std::u16string>(std::move(text)));
    auto parameter = std::make_unique<NDIS_CONFIGURATION_PARAMETER>();
    parameter->ParameterType = type;
    // Taken only after the text has reached its final place on the heap, so that Buffer points at
    // the stored characters and not at the moved-from argument.
    std::u16string& kept = *c.texts.back();
    parameter->ParameterData.StringData.Buffer = kept.data();
    parameter->ParameterData.StringData.Length = static_cast<USHORT>(kept.size() * 2);
    parameter->ParameterData.StringData.MaximumLength = static_cast<USHORT>(kept.size() * 2);
    c.parameters.push_back(std::move(parameter));
    return c.parameters.back().get();
}

// ---------------------------------------------------------------- plug and play

NTSTATUS signal_event(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager from completing the IRP any further, which is what hands it back to
    // forward_and_wait() and lets ndis_pnp() complete it later.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the IRP to the device below and waits for it there; the IRP is
// ours again afterwards.
NTSTATUS forward_and_wait(PDEVICE_OBJECT lower, PIRP irp) {
    // The event may live on this stack because the function does not return before signal_event()
    // has run: either IoCallDriver completed the IRP on the way, or the wait below lasts until the
    // completion.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The completion routine is stored in the next stack location, so that location needs its own
    // copy of the parameters. Skipping the current location, as pass_down() does, would not work
    // with a completion routine.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &signal_event, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    // Read from the IRP and not from IoCallDriver, whose result may have been just STATUS_PENDING.
    return irp->IoStatus.Status;
}

// For IRPs this driver needs no more of: the lower device gets the same stack location, and the
// IRP must not be touched after the call. Its result, STATUS_PENDING included, goes back
// unchanged.
NTSTATUS pass_down(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// Returns its own `status` argument because the IRP may be gone once IoCompleteRequest has been
// called.
NTSTATUS complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS ndis_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    Miniport* miniport = host().wrapper_for(driver);
    // Set by NdisMRegisterMiniport. Without it there are no characteristics to initialize an
    // adapter with, so no device object is created.
    if (!miniport->registered) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PDEVICE_OBJECT fdo = nullptr;
    const NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_NETWORK, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Ties the new device object to its adapter, which ndis_pnp() and ndis_power() later look up
    // by that device object.
    Adapter& adapter = host().add_adapter(*miniport, pdo, fdo);
    adapter.lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // The I/O manager clears this flag only for devices made in DriverEntry; one made in AddDevice
    // must clear it itself, or it accepts no opens or attachments.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Start works from the bottom up, stop and removal from the top down: the lower drivers must have
// started the device before Initialize uses it, and Halt must run while they still keep it going.
NTSTATUS ndis_pnp(PDEVICE_OBJECT fdo, PIRP irp) {
    Adapter* adapter = host().adapter_of_fdo(fdo);
    if (adapter == nullptr) {
        return complete(irp, STATUS_NO_SUCH_DEVICE);
    }
    PDEVICE_OBJECT lower = adapter->lower;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        NTSTATUS status = forward_and_wait(lower, irp);
        if (NT_SUCCESS(status)) {
            // Starts as a failure, so the start succeeds only if Initialize's result replaces it
            // with NDIS_STATUS_SUCCESS. Another NDIS status becomes the IRP's status with its bits
            // unchanged.
            NDIS_STATUS ndis = NDIS_STATUS_FAILURE;
            host().run_in_module(*adapter, "NDIS Initialize " + adapter->device_id,
                                 [&] { ndis = host().initialize(*adapter); });
            status = ndis == NDIS_STATUS_SUCCESS ? STATUS_SUCCESS : static_cast<NTSTATUS>(ndis);
        }
        // forward_and_wait() took the IRP back, so it is completed here on both paths. If the
        // lower drivers failed the start, Initialize is not run and their status is kept.
        return complete(irp, status);
    }
    // A device that is stopped and then removed passes through halt() twice, once here and once in
    // the removal case.
    case IRP_MN_STOP_DEVICE:
        host().run_in_module(*adapter, "NDIS Halt " + adapter->device_id,
                             [&] { host().halt(*adapter); });
        irp->IoStatus.Status = STATUS_SUCCESS;
        return pass_down(lower, irp);
    // The order matters: Halt first, then the IRP goes down while the stack is still attached,
    // then the detach, and the device object is deleted last. The status is saved because the IRP
    // is no longer ours after pass_down().
    case IRP_MN_REMOVE_DEVICE: {
        host().run_in_module(*adapter, "NDIS Halt " + adapter->device_id,
                             [&] { host().halt(*adapter); });
        irp->IoStatus.Status = STATUS_SUCCESS;
        const NTSTATUS status = pass_down(lower, irp);
        IoDetachDevice(lower);
        // The adapter record outlives its device object, so the pointers are cleared.
        // NdisWriteErrorLogEntry tests `fdo` and falls back to the driver object.
        adapter->fdo = nullptr;
        adapter->lower = nullptr;
        IoDeleteDevice(fdo);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    // Like the queries and cancels above, this only marks the IRP as handled and passes it on.
    // Halt is left to the IRP_MN_REMOVE_DEVICE that follows.
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return pass_down(lower, irp);
    default:
        // Status is left as it came, which is how a driver shows that it did not handle a minor
        // function.
        return pass_down(lower, irp);
    }
}

NTSTATUS ndis_power(PDEVICE_OBJECT fdo, PIRP irp) {
    Adapter* adapter = host().adapter_of_fdo(fdo);
    // Has to come while the IRP's current stack location is still this driver's, so before the
    // skip or the completion. Placed ahead of the null test, it covers both paths.
    PoStartNextPowerIrp(irp);
    if (adapter == nullptr) {
        return complete(irp, STATUS_NO_SUCH_DEVICE);
    }
    IoSkipCurrentIrpStackLocation(irp);
    // Power IRPs go down through PoCallDriver, not IoCallDriver, so that the power manager can
    // keep them in order.
    return PoCallDriver(adapter->lower, irp);
}

// Stands in every major function slot except plug-and-play and power.
NTSTATUS ndis_refuse(PDEVICE_OBJECT, PIRP irp) {
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

void ndis_unload(PDRIVER_OBJECT driver) {
    host().forget_miniport(driver);
}

} // namespace

// ---------------------------------------------------------------- registration

void NdisMInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1, PVOID, PVOID) {
    *NdisWrapperHandle = nullptr;
    // The wrapper handle is the Miniport record for the driver object. Without a host or a driver
    // object the handle stays null, and NdisMRegisterMiniport then answers NDIS_STATUS_FAILURE.
    if (Host* h = Host::current_or_null(); h != nullptr && SystemSpecific1 != nullptr) {
        *NdisWrapperHandle = h->wrapper_for(static_cast<PDRIVER_OBJECT>(SystemSpecific1));
    }
}

NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                  PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                  UINT CharacteristicsLength) {
    Miniport* miniport = host().miniport_of(NdisWrapperHandle);
    if (miniport == nullptr || MiniportCharacteristics == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    const NDIS_MINIPORT_CHARACTERISTICS& c = *MiniportCharacteristics;
    // Only version 3.0 is taken. The test comes before the size test, so a 4.0 miniport is told
    // NDIS_STATUS_BAD_VERSION rather than NDIS_STATUS_BAD_CHARACTERISTICS.
    if (c.MajorNdisVersion != 3 || c.MinorNdisVersion != 0) {
        return NDIS_STATUS_BAD_VERSION;
    }
    // The size must match exactly, the miniport must ask for the WAN wrapper, and the handlers
    // tested here are compulsory. Any other handler may still be null in the stored copy.
    if (CharacteristicsLength != sizeof(NDIS_MINIPORT_CHARACTERISTICS) ||
        (c.Reserved & NDIS_USE_WAN_WRAPPER) == 0 || c.InitializeHandler == nullptr ||
        c.HaltHandler == nullptr || c.QueryInformationHandler == nullptr ||
        c.SetInformationHandler == nullptr || c.WanSendHandler == nullptr ||
        c.ResetHandler == nullptr) {
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    }
    // Copied by value, so the driver may build the structure on its stack.
    miniport->characteristics = c;
    miniport->registered = true;
    PDRIVER_OBJECT driver = miniport->driver;
    driver->DriverExtension->AddDevice = &ndis_add_device;
    // Fills the whole table first and then sets the two real routines; the other way round they
    // would be overwritten. Entries the driver set before registering are lost.
    for (auto& dispatch : driver->MajorFunction) {
        dispatch = &ndis_refuse;
    }
    driver->MajorFunction[IRP_MJ_PNP] = &ndis_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = &ndis_power;
    driver->DriverUnload = &ndis_unload;
    return NDIS_STATUS_SUCCESS;
}

// Takes the same path as ndis_unload(), but finds the driver through the handle. A handle that
// names no miniport is ignored.
void NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID) {
    if (Miniport* miniport = host().miniport_of(NdisWrapperHandle)) {
        host().forget_miniport(miniport->driver);
    }
}

void NdisMSetAttributes(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                        BOOLEAN BusMaster, NDIS_INTERFACE_TYPE AdapterType) {
    Adapter& adapter = adapter_of(MiniportAdapterHandle, "NdisMSetAttributes");
    // The host must be inside a call to this very adapter; a valid handle of another adapter is a
    // violation too.
    if (host().calling() != &adapter) {
        host().violation("NdisMSetAttributes outside the adapter's Initialize");
    }
    adapter.context = MiniportAdapterContext;
    adapter.bus_master = BusMaster;
    adapter.interface_type = AdapterType;
    adapter.attributes_set = true;
}

void NdisWriteErrorLogEntry(NDIS_HANDLE MiniportAdapterHandle, NDIS_ERROR_CODE ErrorCode,
                            ULONG NumberOfErrorValues, ...) {
    Adapter& adapter = adapter_of(MiniportAdapterHandle, "NdisWriteErrorLogEntry");
    const ULONG header = offsetof(IO_ERROR_LOG_PACKET, DumpData);
    // DumpData is the packet's last member and holds the values, so three values add 12 bytes to
    // the header. The limit is tested on the ULONG, before the size is narrowed to UCHAR.
    const ULONG size = header + NumberOfErrorValues * sizeof(ULONG);
    if (size > ERROR_LOG_MAXIMUM_SIZE) {
        host().violation(fmt::format("an error-log entry of {} values", NumberOfErrorValues));
    }
    // After IRP_MN_REMOVE_DEVICE the adapter has no device object, so the entry is then logged
    // against the driver object.
    PVOID io_object = adapter.fdo != nullptr ? static_cast<PVOID>(adapter.fdo)
                                             : static_cast<PVOID>(adapter.miniport->driver);
    auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(io_object, static_cast<UCHAR>(size)));
    // The routine has no status to return, so an entry that gets no packet is dropped.
    if (packet == nullptr) {
        return;
    }
    packet->ErrorCode = static_cast<NTSTATUS>(ErrorCode);
    packet->DumpDataSize = static_cast<USHORT>(NumberOfErrorValues * sizeof(ULONG));
    va_list values;
    va_start(values, NumberOfErrorValues);
    for (ULONG i = 0; i < NumberOfErrorValues; ++i) {
        // Each extra argument is read as a ULONG; the caller must pass exactly NumberOfErrorValues
        // arguments of that size.
        packet->DumpData[i] = va_arg(values, ULONG);
    }
    va_end(values);
    IoWriteErrorLogEntry(packet);
}

// ---------------------------------------------------------------- memory

NDIS_STATUS NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT, NDIS_PHYSICAL_ADDRESS) {
    *VirtualAddress = nullptr;
    // A length of zero fails and leaves the address null.
    if (Length == 0) {
        return NDIS_STATUS_FAILURE;
    }
    // Nonpaged, so that the block can be used at DISPATCH_LEVEL. The memory flags and the highest
    // acceptable address are ignored.
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Length, kMemoryTag);
    if (block == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    // Records the block's length and the adapter being called at this moment; NdisFreeMemory takes
    // the record out again.
    host().note_memory(block, Length, host().calling());
    *VirtualAddress = block;
    return NDIS_STATUS_SUCCESS;
}

void NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT) {
    // Comes before the free: once the block is back in the pool, another thread may be given the
    // same address, and its new record could be mistaken for this one.
    host().forget_memory(VirtualAddress, Length);
    ExFreePoolWithTag(VirtualAddress, kMemoryTag);
}

// ---------------------------------------------------------------- spin locks

void NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock) {
    KeInitializeSpinLock(&SpinLock->SpinLock);
    SpinLock->OldIrql = PASSIVE_LEVEL;
}

// A spin lock holds no resources, so there is nothing to release.
void NdisFreeSpinLock(PNDIS_SPIN_LOCK) {}

void NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) {
    // The old IRQL goes into a local and reaches the lock's OldIrql only once the lock is held.
    // While this processor spins, that field still belongs to the holder, who needs it for the
    // release.
    KIRQL old = PASSIVE_LEVEL;
    KeAcquireSpinLock(&SpinLock->SpinLock, &old);
    SpinLock->OldIrql = old;
}

void NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) {
    KeReleaseSpinLock(&SpinLock->SpinLock, SpinLock->OldIrql);
}

// For callers already at DISPATCH_LEVEL. OldIrql is not written, so this must be paired with
// NdisDprReleaseSpinLock; NdisReleaseSpinLock would restore the IRQL of some earlier acquire.
void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) {
    KeAcquireSpinLockAtDpcLevel(&SpinLock->SpinLock);
}

void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) {
    KeReleaseSpinLockFromDpcLevel(&SpinLock->SpinLock);
}

// ---------------------------------------------------------------- timers

namespace {

void timer_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* timer = static_cast<PNDIS_MINIPORT_TIMER>(context);
    // Cleared before the call because the timer function may set the timer again; clearing it
    // afterwards would wipe out the new armed mark.
    host().note_timer_armed(timer, false);
    timer->MiniportTimerFunction(nullptr, timer->MiniportTimerContext, nullptr, nullptr);
}

} // namespace

void NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                          PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext) {
    Adapter& adapter = adapter_of(MiniportAdapterHandle, "NdisMInitializeTimer");
    KeInitializeTimer(&Timer->Timer);
    // The timer structure is its own DPC context, which is how timer_dpc() finds the function to
    // call. It must therefore stay at the same address while the timer is in use.
    KeInitializeDpc(&Timer->Dpc, &timer_dpc, Timer);
    Timer->MiniportTimerFunction = TimerFunction;
    Timer->MiniportTimerContext = FunctionContext;
    Timer->MiniportAdapterHandle = MiniportAdapterHandle;
    host().note_timer(Timer, &adapter);
}

void NdisMSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay) {
    // Marked before KeSetTimer because the DPC may run at once and clear the mark. In the other
    // order, a timer that had already fired could stay marked as armed.
    host().note_timer_armed(Timer, true);
    LARGE_INTEGER due;
    // A negative due time is relative and counts units of 100 ns, 10,000 to the millisecond: 250
    // ms becomes -2,500,000. The cast comes before the minus because negating the unsigned UINT
    // would wrap around.
    due.QuadPart = -static_cast<LONGLONG>(MillisecondsToDelay) * 10'000;
    KeSetTimer(&Timer->Timer, due, &Timer->Dpc);
}

void NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled) {
    *TimerCancelled = KeCancelTimer(&Timer->Timer);
    // The mark is cleared whatever KeCancelTimer returned. FALSE means the timer was not in the
    // queue, and its DPC may be still to run or already running.
    host().note_timer_armed(Timer, false);
}

// ---------------------------------------------------------------- configuration

void NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                           NDIS_HANDLE WrapperConfigurationContext) {
    *ConfigurationHandle = nullptr;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        host().violation("NdisOpenConfiguration above PASSIVE_LEVEL");
    }
    // The configuration context is looked up as an adapter handle.
    Adapter& adapter = adapter_of(WrapperConfigurationContext, "NdisOpenConfiguration");
    HANDLE key = nullptr;
    // Opens the device's software key, created when missing. The call takes the physical device
    // object, hence `pdo` and not `fdo`.
    if (!NT_SUCCESS(
            IoOpenDeviceRegistryKey(adapter.pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key))) {
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    // Owned by this thread's list through a raw pointer until NdisCloseConfiguration deletes it.
    auto* configuration = new Configuration;
    configuration->key = key;
    open_configurations().push_back(configuration);
    *ConfigurationHandle = configuration;
    *Status = NDIS_STATUS_SUCCESS;
}

void NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                           NDIS_PARAMETER_TYPE ParameterType) {
    *ParameterValue = nullptr;
    *Status = NDIS_STATUS_FAILURE;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        host().violation("NdisReadConfiguration above PASSIVE_LEVEL");
    }
    Configuration& c = *configuration_of(ConfigurationHandle);
    // The first query passes no buffer and only learns the size, so one of the two "too small"
    // statuses is the expected answer. Anything else, such as a missing value, ends the read with
    // the failure status set above.
    ULONG needed = 0;
    NTSTATUS status =
        ZwQueryValueKey(c.key, Keyword, KeyValuePartialInformation, nullptr, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
        return;
    }
    std::vector<std::uint8_t> bytes(needed);
    status =
        ZwQueryValueKey(c.key, Keyword, KeyValuePartialInformation, bytes.data(), needed, &needed);
    if (!NT_SUCCESS(status)) {
        return;
    }
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(bytes.data());
    // DataLength is in bytes. A REG_SZ "abc" stored with its terminator has 8 bytes and gives 4
    // characters; an odd last byte is dropped.
    std::u16string text(info->DataLength / 2, u'\0');
    std::memcpy(text.data(), info->Data, text.size() * 2);
    switch (ParameterType) {
    case NdisParameterString:
        if (info->Type != REG_SZ && info->Type != REG_EXPAND_SZ) {
            return;
        }
        // Cuts at the first NUL, so the terminator is not counted: the 4 characters of a stored
        // "abc" become 3, and Length is 6.
        text.resize(std::char_traits<char16_t>::length(text.c_str()));
        *ParameterValue = keep_string(c, NdisParameterString, std::move(text));
        break;
    case NdisParameterMultiString:
        // Only one NUL of the run at the end is kept: the strings "a" and "b" are stored as 5
        // characters, a NUL b NUL NUL, and come back as 4, so Length is 8.
        if (info->Type != REG_MULTI_SZ) {
            return;
        }
        // The strings with their NULs; the list's closing NUL is not counted.
        while (text.size() >= 2 && text[text.size() - 1] == u'\0' &&
               text[text.size() - 2] == u'\0') {
            text.pop_back();
        }
        *ParameterValue = keep_string(c, NdisParameterMultiString, std::move(text));
        break;
    case NdisParameterInteger:
    case NdisParameterHexInteger: {
        auto parameter = std::make_unique<NDIS_CONFIGURATION_PARAMETER>();
        parameter->ParameterType = ParameterType;
        // A REG_DWORD is taken as it is, whichever of the two integer types was asked for.
        if (info->Type == REG_DWORD && info->DataLength == 4) {
            std::memcpy(&parameter->ParameterData.IntegerData, info->Data, 4);
        } else if (info->Type == REG_SZ) {
            text.resize(std::char_traits<char16_t>::length(text.c_str()));
            UNICODE_STRING number{static_cast<USHORT>(text.size() * 2),
                                  static_cast<USHORT>(text.size() * 2), text.data()};
            ULONG value = 0;
            // The requested type sets the base for a number stored as text: "10" reads as 16 for
            // NdisParameterHexInteger and as 10 for NdisParameterInteger. Text that does not
            // convert fails the read.
            if (!NT_SUCCESS(RtlUnicodeStringToInteger(
                    &number, ParameterType == NdisParameterHexInteger ? 16 : 10, &value))) {
                return;
            }
            parameter->ParameterData.IntegerData = value;
        } else {
            return;
        }
        // The configuration takes ownership before the pointer is given out, so the driver must
        // not free it or use it after NdisCloseConfiguration.
        c.parameters.push_back(std::move(parameter));
        *ParameterValue = c.parameters.back().get();
        break;
    }
    default:
        return;
    }
    *Status = NDIS_STATUS_SUCCESS;
}

void NdisWriteConfiguration(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle,
                            PNDIS_STRING Keyword, PNDIS_CONFIGURATION_PARAMETER ParameterValue) {
    *Status = NDIS_STATUS_FAILURE;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        host().violation("NdisWriteConfiguration above PASSIVE_LEVEL");
    }
    Configuration& c = *configuration_of(ConfigurationHandle);
    // Stands for parameter types the switch does not know, so they end in NDIS_STATUS_FAILURE.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    switch (ParameterValue->ParameterType) {
    case NdisParameterInteger:
    case NdisParameterHexInteger: {
        ULONG value = ParameterValue->ParameterData.IntegerData;
        // Both integer types are stored as REG_DWORD; the hexadecimal kind matters only when text
        // is read.
        status = ZwSetValueKey(c.key, Keyword, 0, REG_DWORD, &value, sizeof value);
        break;
    }
    case NdisParameterString:
    case NdisParameterMultiString: {
        const NDIS_STRING& s = ParameterValue->ParameterData.StringData;
        std::u16string text(s.Buffer, s.Length / 2);
        // Length does not count a terminator, but the registry data should hold one: "abc" with
        // Length 6 is stored as 8 bytes. A multi-string gets a second NUL to close the list.
        text.push_back(u'\0');
        if (ParameterValue->ParameterType == NdisParameterMultiString) {
            text.push_back(u'\0');
        }
        status = ZwSetValueKey(c.key, Keyword, 0,
                               ParameterValue->ParameterType == NdisParameterString ? REG_SZ
                                                                                    : REG_MULTI_SZ,
                               text.data(), static_cast<ULONG>(text.size() * 2));
        break;
    }
    default:
        break;
    }
    if (NT_SUCCESS(status)) {
        *Status = NDIS_STATUS_SUCCESS;
    }
}

void NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle) {
    Configuration* c = configuration_of(ConfigurationHandle);
    // Taken off the list before the delete, so a later call with this handle ends in a violation.
    // The delete also frees every parameter and string that NdisReadConfiguration gave out for it.
    std::erase(open_configurations(), c);
    ZwClose(c->key);
    delete c;
}

// ---------------------------------------------------------------- indications and completions

void NdisMIndicateStatus(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS GeneralStatus,
                         PVOID StatusBuffer, UINT StatusBufferSize) {
    // As in the calls below, the handle is checked first, and an unknown one is reported under the
    // name of the NDIS routine the miniport used.
    host().indicate_status(adapter_of(MiniportAdapterHandle, "NdisMIndicateStatus"), GeneralStatus,
                           StatusBuffer, StatusBufferSize);
}

void NdisMIndicateStatusComplete(NDIS_HANDLE MiniportAdapterHandle) {
    host().status_complete(adapter_of(MiniportAdapterHandle, "NdisMIndicateStatusComplete"));
}

void NdisMWanSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_WAN_PACKET Packet,
                          NDIS_STATUS Status) {
    host().send_complete(adapter_of(MiniportAdapterHandle, "NdisMWanSendComplete"), Packet, Status);
}

void NdisMWanIndicateReceive(PNDIS_STATUS Status, NDIS_HANDLE MiniportAdapterHandle,
                             ULONG NdisLinkContext, PUCHAR Packet, ULONG PacketSize) {
    // The host's call hands nothing back to the miniport: Status is NDIS_STATUS_SUCCESS whenever
    // this returns.
    host().indicate_receive(adapter_of(MiniportAdapterHandle, "NdisMWanIndicateReceive"),
                            NdisLinkContext, Packet, PacketSize);
    *Status = NDIS_STATUS_SUCCESS;
}

void NdisMWanIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle, ULONG NdisLinkContext) {
    host().receive_complete(adapter_of(MiniportAdapterHandle, "NdisMWanIndicateReceiveComplete"),
                            NdisLinkContext);
}

void NdisMSetInformationComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status) {
    // The kind tells the host which sort of pending request is finished; this and
    // NdisMQueryInformationComplete differ only in that.
    host().request_complete(adapter_of(MiniportAdapterHandle, "NdisMSetInformationComplete"),
                            RequestKind::Set, Status);
}

void NdisMQueryInformationComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status) {
    host().request_complete(adapter_of(MiniportAdapterHandle, "NdisMQueryInformationComplete"),
                            RequestKind::Query, Status);
}
