/*
 * Builds a simulated machine around the test device and drives it as a client driver would. A
 * request goes from send, in a driver thread, down to the device's PDO; the completion routine
 * later copies the outcome into a Call, while wait steps the kernel one frame at a time until that
 * happens. configure runs two such requests in turn and fills the pipe map from which tests take
 * the handles for their transfers.
 */
#include "usb_machine.h"

#include "orva/pc/machine.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orva::usb::test {

namespace {

// Copies everything out before the IRP is freed, and counts completions so that a repeated one
// would show. Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from touching the
// IRP again, as it is either freed here or owned by the test.
NTSTATUS completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* call = static_cast<Call*>(context);
    ++call->completions;
    call->status = irp->IoStatus.Status;
    call->usbd = call->urb->UrbHeader.Status;
    call->irql = KeGetCurrentIrql();
    call->frame = HostController::current_or_null()->current_frame();
    if (!call->keep_irp) {
        IoFreeIrp(irp);
        call->irp = nullptr;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

UsbMachine::UsbMachine(kernel::Config config) : kernel(config) {
    testdrv::reset();
    machine = pc::parse_machine(kMachine, "usb-test.json");
    auto store = registry::Store::open_in_memory();
    machine_registry = std::make_unique<registry::MachineRegistry>(std::move(store).value());
    if (!registry::seed_registry(machine_registry->store(), machine).ok()) {
        // Not fatal, so construction carries on and the test is marked as failed.
        ADD_FAILURE() << "the registry cannot be seeded";
    }
    io.load_driver(testdrv::kName, &testdrv::DriverEntry);
    pnp = std::make_unique<pnp::PnpManager>(kernel, io, machine);
    host = std::make_unique<HostController>(kernel, *pnp);
    // The device is on its port and the driver loaded before start_devices runs.
    host->attach("usb0", device);
    pnp->start_devices();
}

// The host was built on the PnP manager, so it goes first. Left to member order, calls would be
// destroyed before either, and a completion during teardown would write to a dead Call.
UsbMachine::~UsbMachine() {
    host.reset();
    pnp.reset();
}

// Callers capture locals by reference and read them straight afterwards, so they count on the body
// having finished on return.
void UsbMachine::as_driver(const std::function<void()>& body) {
    pnp->run_in_thread(testdrv::kName, "usb client", body);
}

Call& UsbMachine::send(PURB urb, bool keep_irp) {
    // A deque keeps references to its elements valid as it grows; the completion routine and the
    // caller both hold on to this one. The URB must also outlive the request, since completion
    // reads its header.
    Call& call = calls.emplace_back();
    call.urb = urb;
    call.keep_irp = keep_irp;
    as_driver([&] {
        PDEVICE_OBJECT pdo = pnp->pdo("usb0");
        PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
        IoSetCompletionRoutine(irp, &completed, &call, TRUE, TRUE, TRUE);
        // Stored before the call down, because completion may run inside IoCallDriver and clear
        // it.
        call.irp = irp;
        call.returned = IoCallDriver(pdo, irp);
    });
    return call;
}

// A call that has already completed runs no frames. On a timeout the status fields keep their
// initial 0, which reads as success, so completions is what tells the two apart.
Call& UsbMachine::wait(Call& call, int frames) {
    for (int i = 0; i < frames && call.completions == 0; ++i) {
        kernel.run_for(kFrameUnits);
    }
    return call;
}

void UsbMachine::run_frames(int frames) {
    for (int i = 0; i < frames; ++i) {
        kernel.run_for(kFrameUnits);
    }
}

USBD_STATUS UsbMachine::configure() {
    std::vector<std::uint8_t> bytes(512);
    UrbBlock get;
    UsbBuildGetDescriptorRequest(get.get(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, bytes.data(), nullptr,
                                 static_cast<ULONG>(bytes.size()), nullptr);
    if (const Call& call = run(get.get()); !USBD_SUCCESS(call.usbd)) {
        return call.usbd;
    }
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    PURB select = nullptr;
    // The zeroed second entry ends the list.
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    as_driver([&] {
        list[0].InterfaceDescriptor =
            USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, 0, 0, -1, -1, -1);
        select = USBD_CreateConfigurationRequestEx(descriptor, list);
    });
    const Call& call = run(select);
    configuration = select->UrbSelectConfiguration.ConfigurationHandle;
    pipes.clear();
    // The interface information lies inside the select URB, so the pipes are copied by value
    // before it is freed.
    for (ULONG p = 0; p < list[0].Interface->NumberOfPipes; ++p) {
        const USBD_PIPE_INFORMATION& pipe = list[0].Interface->Pipes[p];
        pipes[pipe.EndpointAddress] = pipe;
    }
    as_driver([&] { ExFreePool(select); });
    // Still readable after the free, as completion copied the status into the Call.
    return call.usbd;
}

void build_bulk(PURB urb, USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags) {
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                           buffer, nullptr, length, flags, nullptr);
}

void build_iso(PURB urb, USBD_PIPE_HANDLE pipe, void* buffer, ULONG packets, ULONG size,
               ULONG flags, ULONG start_frame) {
    UsbBuildIsochronousRequest(urb, pipe, buffer, nullptr, packets * size, flags, packets);
    urb->UrbIsochronousTransfer.StartFrame = start_frame;
    // IsoPacket is declared with one element, so the array is reached by its offset. The URB's
    // storage must have room for all the packets' descriptors.
    auto* descriptors = reinterpret_cast<PUSBD_ISO_PACKET_DESCRIPTOR>(
        reinterpret_cast<UCHAR*>(urb) + offsetof(_URB_ISOCH_TRANSFER, IsoPacket));
    for (ULONG i = 0; i < packets; ++i) {
        // Packets lie back to back: with size 18 the offsets are 0, 18, 36.
        descriptors[i].Offset = i * size;
        descriptors[i].Length = 0;
    }
}

} // namespace orva::usb::test
