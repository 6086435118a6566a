// I/O request packets: allocation, dispatch, completion, cancel, and the
// driver-facing object manager calls.
#include "orva/io/io_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace ok = orva::kernel;
using orva::io::IoManager;

namespace {

// Blocks are freed with the same tag they were allocated with. This lets an MDL from IoAllocateMdl
// be freed either by IoFreeMdl or, when it hangs on an IRP of the I/O manager, by free_mdls.
constexpr ULONG kIrpTag = ok::make_tag("Irp ");
constexpr ULONG kBufferTag = ok::make_tag("IoSB");
constexpr ULONG kMdlTag = ok::make_tag("Mdl ");
// Bytes after a system buffer that must keep their pattern until completion.
constexpr ULONG kGuardBytes = 16;
// build_request writes this after the buffer and guard_intact looks for it at completion. One
// changed byte among the 16 is enough to report an overrun; a write that lands beyond them is not
// seen.
constexpr UCHAR kGuardPattern = 0xA7;

IoManager& Io() {
    return IoManager::current();
}

void require_dispatch_or_below(ok::Kernel& kernel, const char* service) {
    // The machine is stopped before the IRP is touched, with the current IRQL as the first
    // parameter.
    if (kernel.irql() > DISPATCH_LEVEL) {
        kernel.bug_check(ok::IRQL_NOT_LESS_OR_EQUAL,
                         fmt::format("{} was called above DISPATCH_LEVEL", service), kernel.irql());
    }
}

const char* major_name(UCHAR major) {
    // The position in the table is the major function code, so the order must not change: 0 is
    // IRP_MJ_CREATE and 14 is IRP_MJ_DEVICE_CONTROL. A code past the end gives the placeholder.
    static constexpr const char* kNames[] = {
        "IRP_MJ_CREATE",
        "IRP_MJ_CREATE_NAMED_PIPE",
        "IRP_MJ_CLOSE",
        "IRP_MJ_READ",
        "IRP_MJ_WRITE",
        "IRP_MJ_QUERY_INFORMATION",
        "IRP_MJ_SET_INFORMATION",
        "IRP_MJ_QUERY_EA",
        "IRP_MJ_SET_EA",
        "IRP_MJ_FLUSH_BUFFERS",
        "IRP_MJ_QUERY_VOLUME_INFORMATION",
        "IRP_MJ_SET_VOLUME_INFORMATION",
        "IRP_MJ_DIRECTORY_CONTROL",
        "IRP_MJ_FILE_SYSTEM_CONTROL",
        "IRP_MJ_DEVICE_CONTROL",
        "IRP_MJ_INTERNAL_DEVICE_CONTROL",
        "IRP_MJ_SHUTDOWN",
        "IRP_MJ_LOCK_CONTROL",
        "IRP_MJ_CLEANUP",
        "IRP_MJ_CREATE_MAILSLOT",
        "IRP_MJ_QUERY_SECURITY",
        "IRP_MJ_SET_SECURITY",
        "IRP_MJ_POWER",
        "IRP_MJ_SYSTEM_CONTROL",
        "IRP_MJ_DEVICE_CHANGE",
        "IRP_MJ_QUERY_QUOTA",
        "IRP_MJ_SET_QUOTA",
        "IRP_MJ_PNP",
    };
    return major < std::size(kNames) ? kNames[major] : "IRP_MJ_?";
}

// Numbers each IoCallDriver call, counting from 1, so a call number of 0 in a frame means that no
// driver was called at that location.
std::uint64_t g_dispatch_calls = 0;

bool guard_intact(const IoManager::IrpRecord& record) {
    if (record.system_buffer == nullptr) {
        return true;
    }
    const auto* guard =
        static_cast<const UCHAR*>(record.system_buffer) + record.system_buffer_length;
    return std::all_of(guard, guard + kGuardBytes, [](UCHAR b) { return b == kGuardPattern; });
}

// The dispatch routine's answer and its location's pending mark disagree.
[[noreturn, gnu::cold, gnu::noinline]] void
pending_rule_broken(ok::Kernel& kernel, PIRP irp, const IoManager::DispatchFrame& frame) {
    // A pending status without the mark is reported here; the mark with any other status is
    // reported below. bug_check does not return, so exactly one of the two messages is given.
    if (frame.status == STATUS_PENDING) {
        kernel.bug_check(orva::io::kIoVerifierViolation,
                         fmt::format("{} returned STATUS_PENDING from its {} dispatch routine "
                                     "without IoMarkIrpPending (IRP {})",
                                     frame.module != nullptr ? frame.module : "a driver",
                                     major_name(frame.major), static_cast<void*>(irp)),
                         reinterpret_cast<ULONG_PTR>(irp), frame.major);
    }
    kernel.bug_check(orva::io::kIoVerifierViolation,
                     fmt::format("{} marked an IRP pending in its {} dispatch routine and "
                                 "returned {:#010x} (IRP {})",
                                 frame.module != nullptr ? frame.module : "a driver",
                                 major_name(frame.major), static_cast<ULONG>(frame.status),
                                 static_cast<void*>(irp)),
                     reinterpret_cast<ULONG_PTR>(irp), frame.major,
                     static_cast<ULONG>(frame.status));
}

} // namespace

namespace orva::io {

// Null means the address is not a tracked IRP, either because it never was one or because it has
// been freed. The pointer is good until forget_irp, so callers look it up again after running
// driver code.
IoManager::IrpRecord* IoManager::record(PIRP irp) {
    auto found = irps_.find(irp);
    return found == irps_.end() ? nullptr : &found->second;
}

void IoManager::check_pending_rule(PIRP irp, const DispatchFrame& frame) {
    // The rule needs both the status the routine returned and the mark seen at completion, and
    // either may come first. IoCallDriver and IoCompleteRequest both call this, and the later of
    // the two does the check.
    if (!frame.returned || !frame.completed) {
        return;
    }
    const bool pending = frame.status == STATUS_PENDING;
    // marked_by_io excuses just the second case: a mark that was there before the driver got the
    // IRP does not force it to return STATUS_PENDING, but a driver that returns STATUS_PENDING
    // still needs the mark.
    if ((pending && !frame.marked) || (!pending && frame.marked && !frame.marked_by_io))
        [[unlikely]] {
        pending_rule_broken(kernel_, irp, frame);
    }
}

bool IoManager::back_with_originator(PIRP irp) {
    const IrpRecord* rec = record(irp);
    // Frames are indexed by location number. Locations from the current one up to StackCount were
    // reached through IoCallDriver if their call number is not 0. An originator that stepped into
    // location 3 of 3 itself and called down into 2 leaves frame 3 at 0, so once completion is
    // back at 3 the answer is true.
    for (auto location = static_cast<std::size_t>(irp->CurrentLocation);
         location <= static_cast<std::size_t>(irp->StackCount) && location < rec->frames.size();
         ++location) {
        if (rec->frames[location].call != 0) {
            return false;
        }
    }
    return true;
}

IoManager::IrpRecord& IoManager::track_irp(PIRP irp) {
    auto found = irps_.find(irp);
    if (found == irps_.end()) {
        // The record of an IRP freed before, if one is kept: an IRP's
        // bookkeeping then allocates nothing.
        if (spare_records_.empty()) {
            found = irps_.try_emplace(irp).first;
        } else {
            auto node = std::move(spare_records_.back());
            spare_records_.pop_back();
            // The map node is taken over whole and given the new address as its key. What the
            // previous IRP left in it is wiped below.
            node.key() = irp;
            found = irps_.insert(std::move(node)).position;
        }
    }
    IrpRecord& record = found->second;
    // Tracking an address that is already known resets its record too, which is how an IRP starts
    // afresh when it is reused. Whatever must survive has to be saved by the caller, as
    // IoInitializeIrp does.
    record = IrpRecord{};
    record.sequence = irp_sequence_++;
    return record;
}

void IoManager::forget_irp(PIRP irp) {
    auto found = irps_.find(irp);
    if (found == irps_.end()) {
        return;
    }
    // Up to kSpareRecords nodes are kept for track_irp; past that they are freed, so a burst of
    // IRPs does not hold memory for good.
    if (spare_records_.size() < kSpareRecords) {
        spare_records_.push_back(irps_.extract(found));
    } else {
        irps_.erase(found);
    }
}

PIRP IoManager::build_request(PDEVICE_OBJECT device, PFILE_OBJECT file, const Request& request) {
    // The packet gets one stack location for each device from this one down. The caller must send
    // it to this same device, since a higher one would need more locations.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) {
        return nullptr;
    }
    IrpRecord* rec = record(irp);
    // An owned IRP is freed by finish_owned after it completes, and IoFreeIrp and IoReuseIrp
    // refuse it. Whoever built it must not touch it after completion.
    rec->owned = true;
    rec->file = file;
    irp->RequestorMode = request.mode;
    irp->UserIosb = request.iosb;
    irp->UserEvent = request.event;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Tail.Overlay.Thread = kernel_.in_thread() ? kernel_.current_thread() : nullptr;
    // The parameters go into the next location, not the current one, because IoCallDriver steps
    // down into it before the driver looks.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = request.major;
    next->FileObject = file;

    bool buffered = false;
    ULONG length = 0;
    bool copy_in = false;
    bool copy_out = false;
    switch (request.major) {
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        next->Parameters.DeviceIoControl.IoControlCode = request.control_code;
        next->Parameters.DeviceIoControl.InputBufferLength = request.input_length;
        next->Parameters.DeviceIoControl.OutputBufferLength = request.output_length;
        if (IoControlMethod(request.control_code) == METHOD_NEITHER) {
            // With METHOD_NEITHER the driver gets the caller's two addresses as they are; there is
            // no copy, no MDL and no guard.
            next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(request.input);
            irp->UserBuffer = request.output;
        } else if (IoControlMethod(request.control_code) == METHOD_BUFFERED) {
            buffered = true;
            // One buffer serves both directions, so it takes the larger length. With 8 bytes in
            // and 32 out it is 32 bytes long: the input fills the first 8, the rest are zeros, and
            // the driver writes its answer over them.
            length = std::max(request.input_length, request.output_length);
            copy_in = true;
            copy_out = request.output_length > 0;
            irp->UserBuffer = request.output;
        } else {
            // Direct I/O: the input goes through the system buffer; the
            // second buffer is described by an MDL, locked, and the driver
            // works in it in place.
            buffered = true;
            length = request.input_length;
            copy_in = true;
            irp->UserBuffer = request.output;
            if (!lock_pages(irp, request.output, request.output_length)) {
                // lock_pages has already dropped the IRP when it returns false, so nothing is left
                // to free here or at the other two places that call it.
                return nullptr;
            }
        }
        break;
    case IRP_MJ_READ:
        next->Parameters.Read.Length = request.output_length;
        next->Parameters.Read.ByteOffset.QuadPart = request.offset;
        // As on the real system, a buffered read still carries the caller's
        // address of its buffer; the data reach it through the system buffer.
        irp->UserBuffer = request.output;
        if ((device->Flags & DO_BUFFERED_IO) != 0) {
            buffered = true;
            length = request.output_length;
            copy_out = true;
        } else if ((device->Flags & DO_DIRECT_IO) != 0 &&
                   !lock_pages(irp, request.output, request.output_length)) {
            return nullptr;
        }
        break;
    case IRP_MJ_WRITE:
        next->Parameters.Write.Length = request.input_length;
        next->Parameters.Write.ByteOffset.QuadPart = request.offset;
        if ((device->Flags & DO_BUFFERED_IO) != 0) {
            buffered = true;
            length = request.input_length;
            copy_in = true;
        } else {
            irp->UserBuffer = const_cast<void*>(request.input);
            if ((device->Flags & DO_DIRECT_IO) != 0 &&
                !lock_pages(irp, const_cast<void*>(request.input), request.input_length)) {
                return nullptr;
            }
        }
        break;
    default:
        break;
    }
    // A buffered request of length 0 gets no buffer at all, so the driver finds SystemBuffer null
    // and must look at the lengths before using it.
    if (buffered && length > 0) {
        void* buffer = ExAllocatePoolWithTag(NonPagedPool, length + kGuardBytes, kBufferTag);
        if (buffer == nullptr) {
            // A direct control request may have its MDL by now. It hangs on the IRP, so it is
            // freed before the packet.
            free_mdls(irp);
            forget_irp(irp);
            kernel_.pool().free(irp, kIrpTag);
            return nullptr;
        }
        // Bytes the driver counts in Information but does not write reach the caller as zeros or
        // as its own input, not as old pool contents.
        std::memset(buffer, 0, length);
        std::memset(static_cast<UCHAR*>(buffer) + length, kGuardPattern, kGuardBytes);
        if (copy_in && request.input != nullptr) {
            std::memcpy(buffer, request.input, request.input_length);
        }
        irp->AssociatedIrp.SystemBuffer = buffer;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        rec->buffered = true;
        rec->system_buffer = buffer;
        rec->system_buffer_length = length;
        // finish_owned copies back if user_output is set. It stays null for writes and for direct
        // requests, so their system buffer is dropped without a copy.
        if (copy_out) {
            irp->Flags |= IRP_INPUT_OPERATION;
            rec->user_output = request.output;
            rec->user_output_length = request.output_length;
        }
    }
    return irp;
}

// The caller's buffer of a direct transfer, described by an MDL in the IRP
// and locked for the driver to map. Without pool for the MDL the request is
// dropped and false returned.
bool IoManager::lock_pages(PIRP irp, void* buffer, ULONG length) {
    // An empty or missing buffer needs no MDL and counts as success; the driver then finds
    // MdlAddress null.
    if (buffer == nullptr || length == 0) {
        return true;
    }
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (mdl == nullptr) {
        // The record goes before the memory, so that no record is left for an address the pool may
        // hand out again.
        forget_irp(irp);
        kernel_.pool().free(irp, kIrpTag);
        return false;
    }
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    return true;
}

void IoManager::free_mdls(PIRP irp) {
    while (PMDL mdl = irp->MdlAddress) {
        // The next MDL is read before this one is freed, so a chain with secondary MDLs is
        // released to its end.
        irp->MdlAddress = mdl->Next;
        kernel_.pool().free(mdl, kMdlTag);
    }
}

void IoManager::on_finish(PIRP irp, IrpFinish finish) {
    // Actions run in the order they were added, once the IRP completes, so this must be called
    // before the IRP is sent. For an address without a record the action is dropped.
    if (IrpRecord* rec = record(irp)) {
        rec->finish.push_back(std::move(finish));
    }
}

// Completion has run through every stack location of an IRP that the I/O
// manager issued: copy the output back, report the status and free it. The
// packet itself is freed from a DPC, so that a second completion by a driver
// still finds it and is caught.
void IoManager::finish_owned(PIRP irp) {
    IrpRecord* rec = record(irp);
    if (!guard_intact(*rec)) {
        kernel_.bug_check(kIoVerifierViolation,
                          fmt::format("a driver wrote past the end of a {}-byte system buffer",
                                      rec->system_buffer_length),
                          reinterpret_cast<ULONG_PTR>(irp),
                          reinterpret_cast<ULONG_PTR>(rec->system_buffer));
    }
    if (rec->system_buffer != nullptr) {
        // NT_ERROR is narrower than the opposite of NT_SUCCESS: a warning such as
        // STATUS_BUFFER_OVERFLOW still brings its partial data back, while an error copies
        // nothing.
        if (rec->user_output != nullptr && !NT_ERROR(irp->IoStatus.Status)) {
            // Information comes from the driver and may exceed what the caller has room for: a
            // driver that reports 100 bytes for a 64-byte output gets 64 copied.
            const std::size_t count =
                std::min<std::size_t>(irp->IoStatus.Information, rec->user_output_length);
            std::memcpy(rec->user_output, rec->system_buffer, count);
        }
        kernel_.pool().free(rec->system_buffer, kBufferTag);
        // The record lives on until the DPC runs. With the pointer cleared, neither the destructor
        // nor a later look at the IRP uses the freed buffer.
        rec->system_buffer = nullptr;
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    // The pages of a direct transfer are unlocked and its MDLs go with the
    // request; the data is already in the caller's buffer.
    free_mdls(irp);
    if (irp->UserIosb != nullptr) {
        *irp->UserIosb = irp->IoStatus;
    }
    // Moved out first because an action may send another IRP, as the cleanup step of release_file
    // does, and this record must not be relied on while that happens.
    std::vector<IrpFinish> finish = std::move(rec->finish);
    rec->finish.clear();
    PKEVENT event = irp->UserEvent;
    irps_to_free_.push_back(irp);
    kernel_.queue_bookkeeping(&free_dpc_);
    for (auto& action : finish) {
        action(irp);
    }
    // Comes last, after the data and the status block are written. A woken waiter reads both, and
    // may then leave the stack frame that holds the event.
    if (event != nullptr) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}

void IoManager::free_irps_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<IoManager*>(context);
    // The list is taken over whole, so one run frees all IRPs finished since the last one, and any
    // added during the run wait for the next.
    std::vector<PIRP> irps = std::move(self->irps_to_free_);
    self->irps_to_free_.clear();
    for (PIRP irp : irps) {
        self->forget_irp(irp);
        self->kernel_.pool().free(irp, kIrpTag);
    }
}

} // namespace orva::io

// ------------------------------------------------------------------ devices and links

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN, PDEVICE_OBJECT* DeviceObject) {
    return Io().create_device(DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                              DeviceCharacteristics, DeviceObject);
}

void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    Io().delete_device(DeviceObject);
}

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Io().register_shutdown(DeviceObject);
    return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject != nullptr) {
        Io().unregister_shutdown(DeviceObject);
    }
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    if (SymbolicLinkName == nullptr || DeviceName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return Io().create_link(orva::io::to_utf8(*SymbolicLinkName), orva::io::to_utf8(*DeviceName));
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    if (SymbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return Io().delete_link(orva::io::to_utf8(*SymbolicLinkName));
}

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK, PFILE_OBJECT* FileObject,
                                  PDEVICE_OBJECT* DeviceObject) {
    *FileObject = nullptr;
    *DeviceObject = nullptr;
    // Both results stay null on failure. On success the caller holds the reference to the file;
    // the device, which is the top of the stack, gets no reference of its own.
    if (ObjectName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The file is opened through a handle that is closed before the call
    // returns: the target sees IRP_MJ_CREATE and IRP_MJ_CLEANUP now, and
    // IRP_MJ_CLOSE when the caller drops the last reference to the file.
    PFILE_OBJECT file = nullptr;
    const NTSTATUS status = Io().open_file(orva::io::to_utf8(*ObjectName),
                                           orva::io::Privilege::Administrator, KernelMode, &file);
    if (NT_SUCCESS(status)) {
        Io().cleanup_file(file);
        *FileObject = file;
        *DeviceObject = IoGetRelatedDeviceObject(file);
    }
    return status;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    while (DeviceObject->AttachedDevice != nullptr) {
        DeviceObject = DeviceObject->AttachedDevice;
    }
    return DeviceObject;
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                           PDEVICE_OBJECT TargetDevice) {
    if (SourceDevice == nullptr || TargetDevice == nullptr) {
        return nullptr;
    }
    // The source goes above whatever is already on top, so the target may be any device of the
    // stack.
    PDEVICE_OBJECT top = IoGetAttachedDevice(TargetDevice);
    top->AttachedDevice = SourceDevice;
    SourceDevice->AttachedTo = top;
    // An IRP sent to the new top needs one more location: above a plain device with StackSize 1
    // the filter gets 2. IRPs allocated before the attach keep their old, smaller count.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    // Takes the lower device, the one that the attach returned, and unlinks what sits directly
    // above it. Both directions are cleared, since delete_device follows AttachedTo.
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (above != nullptr) {
        above->AttachedTo = nullptr;
        TargetDevice->AttachedDevice = nullptr;
    }
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    // The reference keeps the returned device alive while the caller uses it, and the caller must
    // drop it.
    ObReferenceObject(top);
    return top;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    if (ResultLength == nullptr || DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = 0;
    const auto& hook = Io().device_property_hook();
    // Properties come from a hook that may not be set, in which case the request is refused. The
    // hook answers either with a status, passed on as it is with ResultLength 0, or with the bytes
    // of the property.
    if (!hook) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const orva::io::DevicePropertyAnswer answer = hook(DeviceObject, DeviceProperty);
    if (const NTSTATUS* status = std::get_if<NTSTATUS>(&answer)) {
        return *status;
    }
    const auto* value = std::get_if<std::vector<std::uint8_t>>(&answer);
    *ResultLength = static_cast<ULONG>(value->size());
    // ResultLength is already set here, so a caller can ask for the size first: a 20-byte value
    // with BufferLength 0 gives STATUS_BUFFER_TOO_SMALL and 20. An empty value succeeds even with
    // a null buffer.
    if (BufferLength < value->size() || (PropertyBuffer == nullptr && !value->empty())) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!value->empty()) {
        std::memcpy(PropertyBuffer, value->data(), value->size());
    }
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------------ IRPs

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN, std::source_location Site) {
    if (StackSize < 1) {
        return nullptr;
    }
    const USHORT size = IoSizeOfIrp(StackSize);
    auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag, Site));
    if (irp == nullptr) {
        return nullptr;
    }
    IoInitializeIrp(irp, size, StackSize);
    IoManager::IrpRecord* rec = Io().record(irp);
    // Set after IoInitializeIrp, which creates the record. It is what lets IoFreeIrp accept the
    // IRP later; one initialised in a driver's own memory lacks it.
    rec->from_pool = true;
    return irp;
}

// ------------------------------------------------------------------ MDLs

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp,
                   std::source_location Site) {
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kMdlTag, Site));
    if (mdl == nullptr) {
        return nullptr;
    }
    *mdl = MDL{nullptr, static_cast<CSHORT>(sizeof(MDL)), 0, nullptr, VirtualAddress, Length, 0};
    if (Irp != nullptr) {
        // A primary MDL replaces the head of the IRP's list, and a secondary one is added at the
        // end. Without an IRP the caller alone holds the MDL and must free it.
        if (SecondaryBuffer == FALSE) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL* last = &Irp->MdlAddress;
            while (*last != nullptr) {
                last = &(*last)->Next;
            }
            *last = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL Mdl) {
    ExFreePoolWithTag(Mdl, kMdlTag);
}

void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    std::memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // Locations are numbered from 1 and used from the top down. With StackSize 2 the IRP starts at
    // 3, one past the last, so there is no current location yet and the next one is 2.
    // IoCompleteRequest takes this same position as the end of its walk.
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
    InitializeListHead(&Irp->Tail.Overlay.ListEntry);
    IoManager& io = Io();
    const char* module = io.kernel().current_module();
    bool from_pool = false;
    // track_irp wipes the record, so where the packet came from and which module allocated it are
    // copied out first and put back afterwards. Otherwise a reused IRP could no longer be freed.
    if (const IoManager::IrpRecord* existing = io.record(Irp)) {
        from_pool = existing->from_pool;
        module = existing->module;
    }
    IoManager::IrpRecord& record = io.track_irp(Irp);
    record.from_pool = from_pool;
    record.module = module;
}

void IoReuseIrp(PIRP Irp, NTSTATUS Status) {
    IoManager& io = Io();
    IoManager::IrpRecord* rec = io.record(Irp);
    if (rec == nullptr || rec->owned) {
        io.kernel().bug_check(ok::DRIVER_VERIFIER_DETECTED_VIOLATION,
                              "IoReuseIrp was called for an IRP the driver does not own",
                              reinterpret_cast<ULONG_PTR>(Irp));
    }
    // A dispatched IRP belongs to a driver below, except while its completion routine runs, when
    // it is in the hands of that routine. The same test guards IoFreeIrp.
    if ((rec->state == IoManager::IrpRecord::State::Dispatched && !rec->in_completion_routine) ||
        rec->state == IoManager::IrpRecord::State::Completing) {
        io.kernel().bug_check(ok::DRIVER_VERIFIER_DETECTED_VIOLATION,
                              "IoReuseIrp was called for an IRP that is still in progress",
                              reinterpret_cast<ULONG_PTR>(Irp));
    }
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    // Set after the initialisation, which zeroes the whole packet. The size and the stack count
    // are passed back in and so stay as they were.
    Irp->IoStatus.Status = Status;
}

void IoFreeIrp(PIRP Irp) {
    IoManager& io = Io();
    IoManager::IrpRecord* rec = io.record(Irp);
    // Refuses three kinds: an address with no record, an IRP in a driver's own memory, and one
    // that the I/O manager frees itself, such as those from IoBuildDeviceIoControlRequest.
    if (rec == nullptr || !rec->from_pool || rec->owned) {
        io.kernel().bug_check(ok::BAD_POOL_CALLER,
                              "IoFreeIrp was called for an IRP that IoAllocateIrp did not hand to "
                              "the caller",
                              reinterpret_cast<ULONG_PTR>(Irp));
    }
    if ((rec->state == IoManager::IrpRecord::State::Dispatched && !rec->in_completion_routine) ||
        rec->state == IoManager::IrpRecord::State::Completing) {
        io.kernel().bug_check(ok::DRIVER_VERIFIER_DETECTED_VIOLATION,
                              "an IRP was freed while a driver still holds it",
                              reinterpret_cast<ULONG_PTR>(Irp));
    }
    // With the record gone, a later call with this pointer is recognised as not being an IRP,
    // without reading the freed memory.
    io.forget_irp(Irp);
    ExFreePoolWithTag(Irp, kIrpTag);
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    if (DeviceObject == nullptr) {
        return nullptr;
    }
    IoManager::Request request;
    request.major =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    request.control_code = IoControlCode;
    request.input = InputBuffer;
    request.input_length = InputBufferLength;
    request.output = OutputBuffer;
    request.output_length = OutputBufferLength;
    request.event = Event;
    request.iosb = IoStatusBlock;
    request.mode = KernelMode;
    // The IRP is owned by the I/O manager: completion fills the status block, sets the event and
    // frees the packet, so the caller must not free it. The block, the event and the buffers must
    // stay valid until then.
    return Io().build_request(DeviceObject, nullptr, request);
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoManager& io = Io();
    ok::Kernel& kernel = io.kernel();
    require_dispatch_or_below(kernel, "IoCallDriver");
    IoManager::IrpRecord* rec = io.record(Irp);
    // The record is checked first, so that Type is not read from memory that holds no IRP.
    if (rec == nullptr || Irp->Type != IO_TYPE_IRP) {
        kernel.bug_check(ok::DRIVER_VERIFIER_DETECTED_VIOLATION,
                         "IoCallDriver was given something that is not an IRP",
                         reinterpret_cast<ULONG_PTR>(Irp));
    }
    if (DeviceObject == nullptr || DeviceObject->Type != IO_TYPE_DEVICE) {
        kernel.bug_check(ok::DRIVER_VERIFIER_DETECTED_VIOLATION,
                         "IoCallDriver was given something that is not a device object",
                         reinterpret_cast<ULONG_PTR>(DeviceObject));
    }
    // The originator may send its own completed IRP again: either the walk went past the last
    // location, or no location from the current one up was reached through IoCallDriver. For any
    // other driver a completed IRP is no longer its own to pass on.
    if (rec->state == IoManager::IrpRecord::State::Completed && !rec->owned &&
        Irp->CurrentLocation <= Irp->StackCount && !io.back_with_originator(Irp)) {
        kernel.bug_check(ok::DRIVER_VERIFIER_DETECTED_VIOLATION,
                         "IoCallDriver was called for an IRP that has been completed",
                         reinterpret_cast<ULONG_PTR>(Irp));
    }
    // Each call uses up one location. An IRP with StackCount 1 starts at 2, the first call takes
    // it to 1, and a second call down is stopped here before it would step in front of the array.
    if (Irp->CurrentLocation <= 1) {
        kernel.bug_check(ok::NO_MORE_IRP_STACK_LOCATIONS,
                         fmt::format("IoCallDriver found no stack location left for the IRP "
                                     "(stack size {})",
                                     static_cast<int>(Irp->StackCount)),
                         reinterpret_cast<ULONG_PTR>(Irp));
    }
    rec->state = IoManager::IrpRecord::State::Dispatched;
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    // The major function indexes the driver's table below, so a value out of range must be stopped
    // before the lookup.
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        kernel.bug_check(ok::DRIVER_VERIFIER_DETECTED_VIOLATION,
                         "IoCallDriver was given an IRP with an invalid major function",
                         stack->MajorFunction);
    }
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    const auto location = static_cast<std::size_t>(Irp->CurrentLocation);
    // The vector is indexed by location number and leaves entry 0 unused: a first call at location
    // 2 makes it three entries long, and calls further down find their entry already there.
    if (rec->frames.size() <= location) {
        rec->frames.resize(location + 1);
    }
    const std::uint64_t call = ++g_dispatch_calls;
    IoManager::DispatchFrame& frame = rec->frames[location];
    frame = IoManager::DispatchFrame{};
    frame.call = call;
    frame.major = stack->MajorFunction;
    frame.module = io.module_of(DeviceObject);
    // A location already marked when the driver gets it (passed on with
    // IoSkipCurrentIrpStackLocation after its owner pended it, or queued by
    // the power manager) does not say what this driver did.
    frame.marked_by_io = rec->next_call_marked_by_io || (stack->Control & SL_PENDING_RETURNED) != 0;
    // Holds for one call: cleared at once, so that the next driver down is judged by its own
    // marks.
    rec->next_call_marked_by_io = false;
    NTSTATUS status;
    {
        // While the routine runs, the kernel's current module is the driver's, so an IRP it
        // initialises is recorded under its name.
        ok::ModuleScope scope(kernel, frame.module);
        status = dispatch(DeviceObject, Irp);
    }
    // The IRP may be gone (completed and freed) or sent again to the same
    // location: only this call's frame is checked.
    IoManager::IrpRecord* after = io.record(Irp);
    // The call number tells this call's frame from one that a later call at the same location has
    // written. Without it a driver could be blamed for what another one did.
    if (after != nullptr && after->frames.size() > location &&
        after->frames[location].call == call) {
        IoManager::DispatchFrame& mine = after->frames[location];
        mine.returned = true;
        mine.status = status;
        // If the IRP has completed, its location has been zeroed and the mark was saved in the
        // frame at that time. Otherwise the location still stands and the mark is read from it.
        if (!mine.completed) {
            mine.marked = (stack->Control & SL_PENDING_RETURNED) != 0;
            // A mark with, say, STATUS_SUCCESS is reported right away. STATUS_PENDING without the
            // mark waits until completion reads the mark again.
            if (status != STATUS_PENDING && mine.marked && !mine.marked_by_io) {
                mine.completed = true; // nothing a later completion could mend
            }
        }
        io.check_pending_rule(Irp, mine);
    }
    return status;
}

void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                            BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                            BOOLEAN InvokeOnCancel) {
    // The routine is stored in the location of the driver below, since it is the completion of
    // that location that calls it. It must therefore be set before IoCallDriver, and there must be
    // a lower location.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    // Clears flags the location may have been given by a copy of the current one, such as a
    // pending mark that belongs to the driver above.
    next->Control = 0;
    if (InvokeOnSuccess) {
        next->Control |= SL_INVOKE_ON_SUCCESS;
    }
    if (InvokeOnError) {
        next->Control |= SL_INVOKE_ON_ERROR;
    }
    if (InvokeOnCancel) {
        next->Control |= SL_INVOKE_ON_CANCEL;
    }
}

void IoCompleteRequest(PIRP Irp, KPRIORITY) {
    IoManager& io = Io();
    ok::Kernel& kernel = io.kernel();
    using State = IoManager::IrpRecord::State;
    require_dispatch_or_below(kernel, "IoCompleteRequest");
    IoManager::IrpRecord* rec = io.record(Irp);
    if (rec == nullptr || Irp->Type != IO_TYPE_IRP) {
        kernel.bug_check(ok::MULTIPLE_IRP_COMPLETE_REQUESTS,
                         "IoCompleteRequest was called for an IRP that does not exist (freed or "
                         "completed already)",
                         reinterpret_cast<ULONG_PTR>(Irp));
    }
    // Covers a second completion while the packet waits for the DPC, one made while another is
    // still walking the stack, and an IRP with no driver's location current, as before its first
    // IoCallDriver.
    if (rec->state == State::Completed || rec->state == State::Completing ||
        Irp->CurrentLocation > Irp->StackCount) {
        kernel.bug_check(ok::MULTIPLE_IRP_COMPLETE_REQUESTS, "an IRP was completed twice",
                         reinterpret_cast<ULONG_PTR>(Irp));
    }
    // STATUS_PENDING is no final result: whoever reads the status block would take the request for
    // still running.
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        kernel.bug_check(ok::DRIVER_VERIFIER_DETECTED_VIOLATION,
                         "an IRP was completed with STATUS_PENDING",
                         reinterpret_cast<ULONG_PTR>(Irp));
    }
    // The driver must take its cancel routine back before it completes. If it stayed set,
    // IoCancelIrp could still call it for an IRP that is already done.
    if (Irp->CancelRoutine != nullptr) {
        kernel.bug_check(ok::DRIVER_VERIFIER_DETECTED_VIOLATION,
                         "an IRP was completed with its cancel routine still set",
                         reinterpret_cast<ULONG_PTR>(Irp),
                         reinterpret_cast<ULONG_PTR>(Irp->CancelRoutine));
    }
    rec->state = State::Completing;
    // Runs before the walk, while the location still holds the parameters the driver was given;
    // the walk zeroes it.
    if (const IoManager::CompletionHook& hook = io.completion_hook()) {
        hook(*Irp, *IoGetCurrentIrpStackLocation(Irp));
    }

    // Walk up the stack: each location that set a completion routine for the
    // outcome is called with the device of the location above it (none for
    // the originator's own location).
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION done = IoGetCurrentIrpStackLocation(Irp);
        // Tells the completion routine whether the driver below pended the IRP. It is set anew for
        // each location.
        Irp->PendingReturned = (done->Control & SL_PENDING_RETURNED) != 0 ? TRUE : FALSE;
        if (IoManager::IrpRecord* at = io.record(Irp);
            at != nullptr && at->frames.size() > static_cast<std::size_t>(Irp->CurrentLocation)) {
            IoManager::DispatchFrame& frame = at->frames[Irp->CurrentLocation];
            // The location is about to be zeroed, so its mark is saved in the frame now. If the
            // dispatch routine has already returned, the pending rule is checked here; otherwise
            // IoCallDriver does it on return.
            if (frame.call != 0 && !frame.completed) {
                frame.completed = true;
                frame.marked = Irp->PendingReturned != FALSE;
                io.check_pending_rule(Irp, frame);
            }
        }
        // Moves up before the routine is called, so that the routine finds its own driver's
        // location as the current one. What it needs from the lower location is copied out below.
        IoSkipCurrentIrpStackLocation(Irp);
        const bool top = Irp->CurrentLocation == Irp->StackCount + 1;
        const NTSTATUS status = Irp->IoStatus.Status;
        const UCHAR control = done->Control;
        PIO_COMPLETION_ROUTINE routine = done->CompletionRoutine;
        PVOID context = done->Context;
        // The routine cannot be found a second time here: if the IRP is sent down again, the
        // driver below starts with a blank location unless a new one is set.
        std::memset(done, 0, sizeof(*done));
        // The cancel flag works next to the status, not instead of it: an IRP with Cancel set that
        // still succeeded calls a routine registered for cancel alone. Without a matching flag the
        // routine is passed over.
        const bool invoke =
            routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0) ||
                                   (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0) ||
                                   (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL) != 0));
        if (invoke) {
            PDEVICE_OBJECT device = top ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            ok::ModuleScope scope(kernel, top ? io.record(Irp)->module : io.module_of(device));
            // While its routine runs the IRP belongs to that driver again: it
            // may complete it further up (a nested completion) or free it,
            // provided it then answers STATUS_MORE_PROCESSING_REQUIRED.
            rec = io.record(Irp);
            // Dispatched is the state in which IoCompleteRequest accepts an IRP, which makes a
            // nested completion possible. in_completion_routine in turn lets IoFreeIrp and
            // IoReuseIrp accept it.
            rec->state = State::Dispatched;
            rec->in_completion_routine = true;
            const NTSTATUS answer = routine(device, Irp, context);
            // The record is looked up again because the routine may have freed the IRP. From here
            // on a null result means the packet must not be touched.
            IoManager::IrpRecord* again = io.record(Irp);
            if (again != nullptr) {
                again->in_completion_routine = false;
            }
            if (answer == STATUS_MORE_PROCESSING_REQUIRED) {
                // Where no driver above got the IRP through IoCallDriver (the
                // routine is the originator's, set at its own location or
                // below it) the IRP is back with its originator, who may
                // reuse or free it.
                if (again != nullptr && again->state == State::Dispatched &&
                    (top || io.back_with_originator(Irp))) {
                    again->state = State::Completed;
                }
                // The walk stops with the IRP at the location of the routine's driver. When that
                // driver calls IoCompleteRequest later, the walk goes on from there.
                return;
            }
            // Any other answer lets the walk go on, which needs the IRP still to be there and in
            // the state it was handed over in.
            if (again == nullptr || again->state != State::Dispatched) {
                kernel.bug_check(ok::MULTIPLE_IRP_COMPLETE_REQUESTS,
                                 "a completion routine completed or freed its IRP and did not "
                                 "answer STATUS_MORE_PROCESSING_REQUIRED",
                                 reinterpret_cast<ULONG_PTR>(Irp));
            }
            again->state = State::Completing;
        } else if (Irp->PendingReturned && !top) {
            // With no routine called, the mark is carried up, so that a driver which just returned
            // the STATUS_PENDING of the driver below passes the pending rule. A routine that is
            // called has to do this itself, and above the top there is no location to mark.
            IoMarkIrpPending(Irp);
        }
    }
    rec = io.record(Irp);
    rec->state = State::Completed;
    // An IRP that a driver allocated stops here, completed but not freed; its originator may reuse
    // or free it. An owned one is wound up by the I/O manager.
    if (rec->owned) {
        io.finish_owned(Irp);
    }
}

// ------------------------------------------------------------------ cancel

void IoAcquireCancelSpinLock(PKIRQL Irql) {
    // One lock serves all IRPs of this manager, so it guards the cancel routines of different
    // drivers against each other too.
    KeAcquireSpinLock(Io().cancel_lock(), Irql);
}

void IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(Io().cancel_lock(), Irql);
}

BOOLEAN IoCancelIrp(PIRP Irp) {
    IoManager& io = Io();
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set under the lock and before the routine is taken. A driver that sets its cancel routine
    // and then tests Cancel finds the request cancelled, even if this call came too early to see
    // the routine.
    Irp->Cancel = TRUE;
    // The exchange gives the routine to one side only: either it is called here, or the driver
    // took it back first and completes the IRP itself.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        // FALSE means no routine was called, not that nothing happened: Cancel stays set, and the
        // driver may still act on it.
        return FALSE;
    }
    // The routine gets the lock still held and needs the IRQL from before it was taken, so that it
    // can release the lock with it.
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                : nullptr;
    ok::ModuleScope scope(io.kernel(), io.module_of(device));
    // The routine releases the cancel spin lock.
    routine(device, Irp);
    // The routine may have completed and freed the IRP, so it is not read again.
    return TRUE;
}
