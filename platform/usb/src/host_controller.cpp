// The host controller: URB checks at submission, the frame clock, the
// transactions of each frame against the device models, and completion.
//
// Every kernel call here (completing an IRP, queueing a DPC, setting the
// timer) may run other code before it returns: a completion routine that
// submits again, a cancel routine, another thread. So the controller's
// lists are consistent before each such call, and no iterator is held
// across one: transfers that end are moved to finished_ first and completed
// afterwards, one at a time.
#include "orva/usb/host_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orva::usb {

namespace {

// The one running controller, set by the constructor and cleared by the destructor. The cancel
// routine gets just a device object and an IRP, with no context argument, so it reaches the
// controller through this pointer.
HostController* g_host = nullptr;

// Standard requests the host answers or forwards by number.
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kGetInterface = 10;
// Bit 7 of the request type byte, set when the data stage runs from the device to the host. The
// type lies in bits 5 and 6 and the recipient in the low five bits.
constexpr std::uint8_t kRequestIn = 0x80;
constexpr std::uint8_t kRecipientEndpoint = 2;

// Signed distance from b to a, right across the wrap of the 32-bit frame number: a = 2 and b =
// 0xFFFFFFFF give 3, where a plain comparison would call a the earlier one. It holds while the two
// frames lie less than 2^31 apart.
std::int32_t frame_diff(ULONG a, ULONG b) {
    return static_cast<std::int32_t>(a - b);
}

// The packet array runs past the end of the declared structure, so it is reached by offset from
// the start of the URB. The caller must know that the URB is long enough; iso_transfer checks that
// against NumberOfPackets before it comes here.
PUSBD_ISO_PACKET_DESCRIPTOR iso_packets(PURB urb) {
    return reinterpret_cast<PUSBD_ISO_PACKET_DESCRIPTOR>(reinterpret_cast<UCHAR*>(urb) +
                                                         offsetof(_URB_ISOCH_TRANSFER, IsoPacket));
}

// Like the iso packets, the pipe entries are a variable tail. fill_interface compares the
// interface's Length with the number of endpoints before it asks for an entry.
PUSBD_PIPE_INFORMATION pipe_information(PUSBD_INTERFACE_INFORMATION interface, ULONG index) {
    return reinterpret_cast<PUSBD_PIPE_INFORMATION>(reinterpret_cast<UCHAR*>(interface) +
                                                    offsetof(USBD_INTERFACE_INFORMATION, Pipes)) +
           index;
}

USBD_PIPE_TYPE pipe_type(const EndpointInfo& endpoint) {
    switch (endpoint.type()) {
    case USB_ENDPOINT_TYPE_ISOCHRONOUS:
        return UsbdPipeTypeIsochronous;
    case USB_ENDPOINT_TYPE_BULK:
        return UsbdPipeTypeBulk;
    case USB_ENDPOINT_TYPE_INTERRUPT:
        return UsbdPipeTypeInterrupt;
    default:
        return UsbdPipeTypeControl;
    }
}

} // namespace

// Several URB statuses share one NTSTATUS, and stalls, overruns, underruns and halted endpoints
// all fall to the default, STATUS_UNSUCCESSFUL. The exact cause stays readable in the URB header,
// which complete and complete_now fill in beside the IRP.
NTSTATUS irp_status_for(USBD_STATUS status) {
    switch (status) {
    case USBD_STATUS_SUCCESS:
        return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_BUFFER_TOO_SMALL:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
    case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_BAD_START_FRAME:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_ERROR_BUSY:
        return STATUS_DEVICE_BUSY;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// ------------------------------------------------------------------ set-up

HostController::HostController(kernel::Kernel& kernel, pnp::PnpManager& pnp)
    : kernel_(kernel), pnp_(pnp) {
    // Thrown before anything is registered. The destructor does not run for an object whose
    // constructor throws, so the first controller stays in g_host.
    if (g_host != nullptr) {
        throw std::logic_error("a USB host controller already runs on this host thread");
    }
    g_host = this;
    KeInitializeTimerEx(&timer_, NotificationTimer);
    KeInitializeDpc(&frame_dpc_, &HostController::frame_dpc, this);
    KeInitializeDpc(&done_dpc_, &HostController::done_dpc, this);
    for (const machine_desc::Device& device : pnp_.machine().devices) {
        const machine_desc::UsbAttachment* usb = device.usb();
        if (usb == nullptr) {
            continue;
        }
        // One port for each device of the machine that has a USB attachment. Its handler does not
        // capture the port; dispatch finds it again from the device object of each request.
        Port& port = ports_.emplace_back();
        port.id = device.id;
        port.number = usb->port;
        pnp_.set_internal_control_handler(
            device.id, [this](PDEVICE_OBJECT pdo, PIRP irp) { return dispatch(pdo, irp); });
    }
}

HostController::~HostController() {
    // Straight to the kernel: a machine that crashed runs nothing more.
    kernel_.disarm(timer_.Entry);
    // The timer is disarmed first, since its expiry is what queues the frame DPC; a DPC removed
    // while the timer still ran could be queued again.
    kernel_.remove_dpc(&frame_dpc_);
    kernel_.remove_dpc(&done_dpc_);
    for (const Port& port : ports_) {
        // The handlers captured this, so they have to be taken back before the controller is gone.
        pnp_.set_internal_control_handler(port.id, {});
    }
    g_host = nullptr;
}

HostController* HostController::current_or_null() {
    return g_host;
}

// Fails for an unknown id and for a port that already has a model. The port keeps the plain
// address of the device, so the device must stay alive for as long as the controller may call it.
bool HostController::attach(std::string_view id, Device& device) {
    Port* port = port_of(id);
    if (port == nullptr || port->device != nullptr) {
        return false;
    }
    port->device = &device;
    return true;
}

HostController::Port* HostController::port_of(std::string_view id) {
    for (Port& port : ports_) {
        if (port.id == id) {
            return &port;
        }
    }
    return nullptr;
}

const HostController::Port* HostController::port_of(std::string_view id) const {
    return const_cast<HostController*>(this)->port_of(id);
}

// Goes from the device object to the id known to plug and play, and from there to the port. The
// result is null when no port has that id, which dispatch treats as not connected.
HostController::Port* HostController::port_of(PDEVICE_OBJECT pdo) {
    return port_of(pnp_.device_id(pdo));
}

HostController::Pipe* HostController::pipe_of(Port& port, USBD_PIPE_HANDLE handle) {
    // Pipe handles from new_handle have fixed high bits and so are never null; a null handle can
    // be refused without a search.
    if (handle == nullptr) {
        return nullptr;
    }
    for (Pipe& pipe : port.pipes) {
        if (pipe.handle == handle) {
            return &pipe;
        }
    }
    return nullptr;
}

USBD_PIPE_HANDLE HostController::new_handle(const Port& port) {
    // An opaque value: the port in the high bits, a count that never repeats
    // below, so a handle of an earlier selection never matches a new pipe.
    const std::uint64_t value =
        (0x5553ull << 48) | (static_cast<std::uint64_t>(port.number) << 40) | next_handle_++;
    // Port 2 and count 7 give 0x5553020000000007. The count has the low 40 bits to itself and the
    // port number the 8 bits above it. Configurations, interfaces and pipes draw on the same
    // count, so a handle of one sort does not match another.
    return reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<std::uintptr_t>(value));
}

ULONG HostController::current_frame() const {
    // Uptime in whole frames, cut to 32 bits. The number wraps, which is why frames are compared
    // with frame_diff and not with less-than.
    return static_cast<ULONG>(kernel_.uptime() / kFrameUnits);
}

std::size_t HostController::pending(std::string_view id) const {
    const Port* port = port_of(id);
    // Counts queued transfers. One that has moved to finished_ is no longer counted, even if its
    // IRP has yet to be completed.
    return port == nullptr ? 0 : port->transfers.size();
}

std::uint8_t HostController::configuration(std::string_view id) const {
    const Port* port = port_of(id);
    // Zero stands for an unknown id as well as for a port that is not configured.
    return port == nullptr ? 0 : port->configuration;
}

// ------------------------------------------------------------------ plug and unplug

NTSTATUS HostController::unplug(std::string_view id) {
    Port* port = port_of(id);
    if (port == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (!port->present) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The port is marked absent before plug and play hears of it, so a request that a driver sends
    // during the removal is answered with USBD_STATUS_DEVICE_GONE instead of being queued on a
    // port that no frame serves.
    leave_port(*port);
    queue_drain();
    update_clock();
    return pnp_.unplug(id);
}

// Takes the port out of service without completing an IRP itself: the ended transfers wait in
// finished_. The caller must see to the drain, as unplug does with queue_drain and frame_dpc does
// after its frames.
void HostController::leave_port(Port& port) {
    port.present = false;
    end_all_transfers(port, USBD_STATUS_DEVICE_GONE);
    // All transfers have already been ended above, so this call just drops the pipes, the
    // alternate settings and the configuration.
    unconfigure(port, USBD_STATUS_DEVICE_GONE);
    if (port.device != nullptr) {
        port.device->unplugged();
    }
}

// The path for a model that reports itself disconnected, found by run_frame. It queues no drain
// because frame_dpc drains once its frames have run. The thread gets its own copy of the id and
// calls plug and play directly; the controller's own unplug would refuse, as the port is already
// absent.
void HostController::device_lost(Port& port) {
    leave_port(port);
    // The hub's port change reaches plug and play at passive level, in a
    // thread of its own, as a hub driver's work item would; the frame's
    // DPC only starts it.
    kernel_.create_thread(fmt::format("USB port change {}", port.id), 8, [this, id = port.id] {
        kernel::ModuleScope scope(kernel_, nullptr);
        pnp_.unplug(id);
    });
}

NTSTATUS HostController::replug(std::string_view id) {
    Port* port = port_of(id);
    if (port == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (port->present) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Set before plug and play is told, because drivers started by the replug may submit at once.
    // The clock needs no update here: the port has neither a configuration nor transfers, and the
    // first queued transfer starts it.
    port->present = true;
    // A device that is plugged in powers up and is reset by its hub:
    // in its default state, unconfigured.
    if (port->device != nullptr) {
        port->device->plugged();
        port->device->set_configuration(0);
    }
    return pnp_.replug(id);
}

// ------------------------------------------------------------------ dispatch

NTSTATUS HostController::dispatch(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Port* port = port_of(pdo);
    // A port counts as connected when it is known, plugged in and has a model attached. The cases
    // below rely on this before they dereference the port or its device.
    const bool connected = port != nullptr && port->present && port->device != nullptr;
    irp->IoStatus.Information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
        auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        if (urb == nullptr) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        if (!connected) {
            // This path and submit deal with the IRP themselves, by completing it or leaving it
            // pending, and so return directly. Falling through to the end of the function would
            // complete it a second time.
            return complete_now(irp, urb, USBD_STATUS_DEVICE_GONE);
        }
        return submit(*port, irp, urb);
    }
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* bits = static_cast<PULONG>(stack->Parameters.Others.Argument1);
        if (bits == nullptr) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        *bits = connected ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
        break;
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
        if (!connected) {
            status = STATUS_DEVICE_NOT_CONNECTED;
            break;
        }
        // Unconfiguring ends the transfers that belong to pipes; control transfers carry no pipe
        // handle and are left for the next call. Both sorts end as cancelled and are completed by
        // done_dpc, and the device then goes back to configuration 0 to match the port.
        unconfigure(*port, USBD_STATUS_CANCELED);
        end_all_transfers(*port, USBD_STATUS_CANCELED);
        port->device->set_configuration(0);
        queue_drain();
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The local value is returned, not the one in the IRP, because the IRP may no longer exist
    // once it has been completed.
    return status;
}

// Ends a request that was never queued. The URB and the IRP are filled in before IoCompleteRequest
// and not touched after it, since the completion may free or reuse both.
NTSTATUS HostController::complete_now(PIRP irp, PURB urb, USBD_STATUS status) {
    urb->UrbHeader.Status = status;
    const NTSTATUS result = irp_status_for(status);
    irp->IoStatus.Status = result;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return result;
}

NTSTATUS HostController::submit(Port& port, PIRP irp, PURB urb) {
    if (urb->UrbHeader.Length < sizeof(_URB_HEADER)) {
        return complete_now(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    Transfer transfer;
    transfer.irp = irp;
    transfer.urb = urb;
    // The answer for a function that the switch does not know; the default case leaves it as it
    // is.
    USBD_STATUS status = USBD_STATUS_INVALID_URB_FUNCTION;
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        status = select_configuration(port, urb);
        break;
    case URB_FUNCTION_SELECT_INTERFACE:
        status = select_interface(port, urb);
        break;
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        if (urb->UrbHeader.Length < sizeof(_URB_GET_CURRENT_FRAME_NUMBER)) {
            status = USBD_STATUS_INVALID_PARAMETER;
            break;
        }
        urb->UrbGetCurrentFrameNumber.FrameNumber = current_frame();
        status = USBD_STATUS_SUCCESS;
        break;
    case URB_FUNCTION_ABORT_PIPE:
        // Abort does its own completing, because its IRP must wait behind the transfers it ends,
        // so it bypasses the common ending below.
        return abort_pipe(port, irp, urb);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        status = reset_pipe(port, urb);
        break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_GET_CONFIGURATION:
    case URB_FUNCTION_GET_INTERFACE:
    case URB_FUNCTION_CONTROL_TRANSFER:
        status = control_transfer(port, urb, transfer);
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        status = data_transfer(port, urb, transfer);
        break;
    case URB_FUNCTION_ISOCH_TRANSFER:
        status = iso_transfer(port, urb, transfer);
        break;
    default:
        break;
    }
    // From the helpers above, USBD_STATUS_PENDING means that the checks passed and the transfer is
    // filled in, ready to queue. Any other value, success included, is final and completes the IRP
    // here.
    if (status != USBD_STATUS_PENDING) {
        return complete_now(irp, urb, status);
    }
    return queue(port, std::move(transfer));
}

// The order matters: the IRP is marked pending and the transfer is put in the list before the
// cancel routine is set. The routine finds its transfer by searching the list, so a cancel that
// came earlier would find nothing and the IRP would stay queued.
NTSTATUS HostController::queue(Port& port, Transfer transfer) {
    PIRP irp = transfer.irp;
    transfer.urb->UrbHeader.Status = USBD_STATUS_PENDING;
    IoMarkIrpPending(irp);
    port.transfers.push_back(std::move(transfer));
    IoSetCancelRoutine(irp, &HostController::cancel_routine);
    // If the exchange returns null, IoCancelIrp has already taken the routine and that call will
    // end the transfer. A non-null result means the routine is still ours, so the transfer just
    // added at the tail is ended here. One of the two sides does it, not both.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before the routine was set: it will not be called.
        finish(port, std::prev(port.transfers.end()), USBD_STATUS_CANCELED);
        queue_drain();
        return STATUS_PENDING;
    }
    update_clock();
    return STATUS_PENDING;
}

// Finds the address of the data and returns USBD_STATUS_PENDING when the caller may go on. An MDL
// takes precedence over the plain pointer and must describe at least length bytes. A null address
// passes with a length of 0; with data to move it is refused, which also covers an MDL that could
// not be mapped.
USBD_STATUS HostController::transfer_buffer(PVOID buffer, PMDL mdl, ULONG length,
                                            std::uint8_t** out) const {
    *out = nullptr;
    if (mdl != nullptr) {
        if (MmGetMdlByteCount(mdl) < length) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        buffer = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    }
    if (buffer == nullptr && length > 0) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    *out = static_cast<std::uint8_t*>(buffer);
    return USBD_STATUS_PENDING;
}

// ------------------------------------------------------------------ configuration

USBD_STATUS HostController::fill_interface(Port& port, const ConfigurationInfo& info,
                                           PUSBD_INTERFACE_INFORMATION interface, std::size_t room,
                                           std::vector<Pipe>& pipes) {
    // The room is checked first because Length itself lies in the fixed part and cannot be read
    // from a shorter entry. Length must then cover the fixed part and stay within what is left of
    // the URB.
    if (room < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || interface->Length > room ||
        interface->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    const InterfaceInfo* found = info.find(interface->InterfaceNumber, interface->AlternateSetting);
    if (found == nullptr) {
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    }
    // The entry needs one pipe record per endpoint of the chosen alternate setting: three
    // endpoints take the fixed part plus three records. Nothing is written to the entry until this
    // size is known to fit.
    const std::size_t needed = offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                               found->endpoints.size() * sizeof(USBD_PIPE_INFORMATION);
    if (interface->Length < needed) {
        return USBD_STATUS_BUFFER_TOO_SMALL;
    }
    interface->Class = found->interface_class;
    interface->SubClass = found->subclass;
    interface->Protocol = found->protocol;
    interface->Reserved = 0;
    // Each selection makes new handles, even for a setting that was chosen before, so handles kept
    // from an earlier selection stop matching.
    interface->InterfaceHandle = new_handle(port);
    interface->NumberOfPipes = static_cast<ULONG>(found->endpoints.size());
    for (ULONG p = 0; p < interface->NumberOfPipes; ++p) {
        const EndpointInfo& endpoint = found->endpoints[p];
        PUSBD_PIPE_INFORMATION information = pipe_information(interface, p);
        information->MaximumPacketSize = endpoint.max_packet;
        information->EndpointAddress = endpoint.address;
        information->Interval = endpoint.interval;
        information->PipeType = pipe_type(endpoint);
        information->PipeHandle = new_handle(port);
        // A size given by the driver is kept and zero is replaced by the default. The result is
        // the limit that data_transfer and iso_transfer later hold each request to.
        if (information->MaximumTransferSize == 0) {
            information->MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        // The pipe goes to the caller's list, not to the port, so a selection that fails on a
        // later interface leaves the port's pipes as they were. It starts unhalted and with no iso
        // frame booked.
        pipes.push_back(Pipe{information->PipeHandle, found->number, endpoint,
                             information->MaximumTransferSize, false, std::nullopt});
    }
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS HostController::select_configuration(Port& port, PURB urb) {
    _URB_SELECT_CONFIGURATION& select = urb->UrbSelectConfiguration;
    if (urb->UrbHeader.Length < offsetof(_URB_SELECT_CONFIGURATION, Interface)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // A null descriptor is the request to unconfigure. The pipes' transfers end as cancelled,
    // while queued control transfers stay.
    if (select.ConfigurationDescriptor == nullptr) {
        unconfigure(port, USBD_STATUS_CANCELED);
        port.device->set_configuration(0);
        select.ConfigurationHandle = nullptr;
        queue_drain();
        return USBD_STATUS_SUCCESS;
    }
    // The host walks the device's own descriptor, not the caller's copy of
    // it, whose length it cannot know.
    const std::uint8_t wanted = select.ConfigurationDescriptor->bConfigurationValue;
    std::optional<ConfigurationInfo> info;
    // Asks for configurations 0 to 7 in turn until one has the wanted value. The search ends at
    // the first index the device does not supply; a descriptor that fails to parse is passed over
    // and the next one is tried.
    for (std::uint8_t index = 0; index < 8 && !info; ++index) {
        const auto bytes = port.device->descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0);
        if (!bytes) {
            break;
        }
        auto parsed = parse_configuration(*bytes);
        if (auto* configuration = std::get_if<ConfigurationInfo>(&parsed);
            configuration != nullptr && configuration->value == wanted) {
            info = std::move(*configuration);
        }
    }
    if (!info) {
        return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    }
    std::vector<Pipe> pipes;
    std::map<std::uint8_t, std::uint8_t> alternates;
    auto* at = reinterpret_cast<UCHAR*>(&select.Interface);
    std::size_t room = urb->UrbHeader.Length - offsetof(_URB_SELECT_CONFIGURATION, Interface);
    // Walks the caller's interface entries, each Length bytes after the last, and handles at least
    // one. It stops once as many interface numbers were seen as the configuration declares, when
    // the rest is too short for another entry, or at a Length of 0.
    do {
        auto* interface = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        const USBD_STATUS status = fill_interface(port, *info, interface, room, pipes);
        if (!USBD_SUCCESS(status)) {
            return status;
        }
        alternates[interface->InterfaceNumber] = interface->AlternateSetting;
        room -= interface->Length;
        at += interface->Length;
    } while (alternates.size() < info->declared_interfaces &&
             room >= offsetof(USBD_INTERFACE_INFORMATION, Pipes) &&
             reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at)->Length != 0);

    // Up to here a failure leaves the old configuration running. From here on the old pipes are
    // gone, and a refusal by the device leaves the port unconfigured.
    unconfigure(port, USBD_STATUS_CANCELED);
    queue_drain();
    if (!port.device->set_configuration(info->value)) {
        return USBD_STATUS_SET_CONFIG_FAILED;
    }
    for (const auto& [number, alternate] : alternates) {
        // Alternate setting 0 is what an interface has after the configuration is set, so just the
        // others are sent. If one is refused, the device is put back to configuration 0 to agree
        // with the port.
        if (alternate != 0 && !port.device->set_interface(number, alternate)) {
            port.device->set_configuration(0);
            return USBD_STATUS_SET_CONFIG_FAILED;
        }
    }
    // The port takes over the new state after the device has accepted all of it, so its pipes,
    // settings and handle belong to the same selection.
    port.configuration = info->value;
    port.info = std::move(info);
    port.alternates = std::move(alternates);
    port.pipes = std::move(pipes);
    port.configuration_handle = new_handle(port);
    select.ConfigurationHandle = port.configuration_handle;
    // A configured port needs the frame clock even with no transfer queued, because its device is
    // told of each frame start.
    update_clock();
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS HostController::select_interface(Port& port, PURB urb) {
    _URB_SELECT_INTERFACE& select = urb->UrbSelectInterface;
    if (urb->UrbHeader.Length < offsetof(_URB_SELECT_INTERFACE, Interface)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // The test for configuration 0 is not redundant: an unconfigured port has a null handle, which
    // would equal a null handle from the caller, and port.info, dereferenced below, would be
    // empty.
    if (port.configuration == 0 || select.ConfigurationHandle != port.configuration_handle) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    std::vector<Pipe> pipes;
    const USBD_STATUS status =
        fill_interface(port, *port.info, &select.Interface,
                       urb->UrbHeader.Length - offsetof(_URB_SELECT_INTERFACE, Interface), pipes);
    if (!USBD_SUCCESS(status)) {
        return status;
    }
    const std::uint8_t number = select.Interface.InterfaceNumber;
    if (!port.device->set_interface(number, select.Interface.AlternateSetting)) {
        return USBD_STATUS_STALL_PID;
    }
    // Replaces the pipes of this one interface; those of other interfaces keep their handles and
    // transfers. Erasing and inserting moves Pipe objects about, which does no harm to queued
    // transfers because they name their pipe by handle and not by address.
    for (auto pipe = port.pipes.begin(); pipe != port.pipes.end();) {
        if (pipe->interface == number) {
            end_pipe_transfers(port, pipe->handle, USBD_STATUS_CANCELED);
            pipe = port.pipes.erase(pipe);
        } else {
            ++pipe;
        }
    }
    port.pipes.insert(port.pipes.end(), pipes.begin(), pipes.end());
    port.alternates[number] = select.Interface.AlternateSetting;
    queue_drain();
    return USBD_STATUS_SUCCESS;
}

// Clears the host's side of a configuration and does not speak to the device; callers that need it
// set configuration 0 themselves. Control transfers remain queued, and the transfers that end here
// wait in finished_ for a drain.
void HostController::unconfigure(Port& port, USBD_STATUS status) {
    for (const Pipe& pipe : port.pipes) {
        end_pipe_transfers(port, pipe.handle, status);
    }
    port.pipes.clear();
    port.alternates.clear();
    port.info.reset();
    port.configuration = 0;
    port.configuration_handle = nullptr;
}

USBD_STATUS HostController::reset_pipe(Port& port, PURB urb) {
    if (urb->UrbHeader.Length < sizeof(_URB_PIPE_REQUEST)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    Pipe* pipe = pipe_of(port, urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) {
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    }
    // A pipe is reset with nothing queued on it, so a driver has to abort it or wait first.
    // Transfers already moved to finished_ do not count as queued.
    for (const Transfer& transfer : port.transfers) {
        if (transfer.pipe == pipe->handle) {
            return USBD_STATUS_ERROR_BUSY;
        }
    }
    pipe->halted = false;
    // With the booking gone, the next iso transfer sent as soon as possible starts at the frame
    // after the current one.
    pipe->next_iso_frame.reset();
    // URB_FUNCTION_SYNC_RESET_PIPE clears the state kept by the host alone; the other two
    // functions also clear the halt in the device.
    if (urb->UrbHeader.Function != URB_FUNCTION_SYNC_RESET_PIPE) {
        port.device->clear_halt(pipe->endpoint.address);
    }
    return USBD_STATUS_SUCCESS;
}

NTSTATUS HostController::abort_pipe(Port& port, PIRP irp, PURB urb) {
    if (urb->UrbHeader.Length < sizeof(_URB_PIPE_REQUEST)) {
        return complete_now(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    Pipe* pipe = pipe_of(port, urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) {
        return complete_now(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    // The abort completes after the transfers it ends.
    end_pipe_transfers(port, pipe->handle, USBD_STATUS_CANCELED);
    pipe->next_iso_frame.reset();
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    IoMarkIrpPending(irp);
    // finished_ is emptied from the front, so appending here puts the abort behind the transfers
    // just ended. The two empty optionals tell complete to write statuses and leave the other URB
    // fields alone.
    finished_.push_back(Finished{irp, urb, USBD_STATUS_SUCCESS, std::nullopt, std::nullopt});
    queue_drain();
    return STATUS_PENDING;
}

// ------------------------------------------------------------------ transfers at submission

USBD_STATUS HostController::control_transfer(Port& port, PURB urb, Transfer& transfer) {
    const USHORT function = urb->UrbHeader.Function;
    // The fields of the control requests lie at the same offsets in each.
    const _URB_CONTROL_TRANSFER& common = urb->UrbControlTransfer;
    // The size of the shorter request layouts. The raw control transfer sets its own larger one,
    // and the check after the switch uses whichever applies.
    std::size_t size = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    ULONG flags = 0;
    SetupPacket setup;
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        const auto& request = urb->UrbControlDescriptorRequest;
        flags = USBD_TRANSFER_DIRECTION_IN;
        // The descriptor type goes in the high byte of the value and the index in the low byte:
        // type 2 with index 1 gives 0x0201. The length is left 0 in each setup packet built here
        // and filled in after the switch.
        setup = {kRequestIn, kGetDescriptor,
                 static_cast<std::uint16_t>((request.DescriptorType << 8) | request.Index),
                 request.LanguageId, 0};
        break;
    }
    case URB_FUNCTION_GET_CONFIGURATION:
        flags = USBD_TRANSFER_DIRECTION_IN;
        setup = {kRequestIn, kGetConfiguration, 0, 0, 0};
        break;
    case URB_FUNCTION_GET_INTERFACE:
        flags = USBD_TRANSFER_DIRECTION_IN;
        setup = {kRequestIn | 1, kGetInterface, 0, urb->UrbControlGetInterfaceRequest.Interface, 0};
        break;
    case URB_FUNCTION_CONTROL_TRANSFER: {
        size = sizeof(_URB_CONTROL_TRANSFER);
        if (urb->UrbHeader.Length < size) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        flags = common.TransferFlags;
        // The pipe handle is looked up when the default pipe was not asked for and a handle is
        // given. It is only checked: the transfer is not tied to the pipe, so aborting that pipe
        // does not end it.
        if ((flags & USBD_DEFAULT_PIPE_TRANSFER) == 0 && common.PipeHandle != nullptr) {
            const Pipe* pipe = pipe_of(port, common.PipeHandle);
            if (pipe == nullptr) {
                return USBD_STATUS_INVALID_PIPE_HANDLE;
            }
            if (pipe->endpoint.type() != USB_ENDPOINT_TYPE_CONTROL) {
                return USBD_STATUS_INVALID_PARAMETER;
            }
        }
        const UCHAR* packet = common.SetupPacket;
        // The 16-bit fields of a setup packet are little-endian and are put together byte by byte:
        // 0x34 followed by 0x12 gives 0x1234.
        setup = {packet[0], packet[1], static_cast<std::uint16_t>(packet[2] | (packet[3] << 8)),
                 static_cast<std::uint16_t>(packet[4] | (packet[5] << 8)),
                 static_cast<std::uint16_t>(packet[6] | (packet[7] << 8))};
        break;
    }
    default: {
        // Vendor and class requests: the function names type and recipient.
        const auto& request = urb->UrbControlVendorClassRequest;
        flags = request.TransferFlags;
        const bool vendor =
            function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
            function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
        std::uint8_t recipient = 0;
        if (function == URB_FUNCTION_VENDOR_INTERFACE || function == URB_FUNCTION_CLASS_INTERFACE) {
            recipient = 1;
        } else if (function == URB_FUNCTION_VENDOR_ENDPOINT ||
                   function == URB_FUNCTION_CLASS_ENDPOINT) {
            recipient = kRecipientEndpoint;
        } else if (function == URB_FUNCTION_VENDOR_OTHER || function == URB_FUNCTION_CLASS_OTHER) {
            recipient = 3;
        }
        const std::uint8_t type = vendor ? 0x40 : 0x20;
        const std::uint8_t direction = (flags & USBD_TRANSFER_DIRECTION_IN) != 0 ? kRequestIn : 0;
        // A vendor request to an interface that reads gives 0x80 | 0x40 | 1 = 0xC1; a class
        // request to an endpoint that writes gives 0x20 | 2 = 0x22. The mask keeps the reserved
        // bits from changing the direction or the type.
        setup = {static_cast<std::uint8_t>(direction | type | recipient |
                                           (request.RequestTypeReservedBits & 0x1F)),
                 request.Request, request.Value, request.Index, 0};
        break;
    }
    }
    if (urb->UrbHeader.Length < size) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    ULONG length = common.TransferBufferLength;
    // The length field of a setup packet has 16 bits, so a longer buffer could not be described to
    // the device.
    if (length > 0xFFFF) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // A raw setup packet's data stage is cut to the buffer; the device sees
    // the length of the data stage that is run.
    if (function == URB_FUNCTION_CONTROL_TRANSFER) {
        // With a setup length of 18, a buffer of 64 bytes gives a data stage of 18 and a buffer of
        // 8 gives 8.
        length = std::min<ULONG>(length, setup.length);
    }
    setup.length = static_cast<std::uint16_t>(length);
    // Both requests answer with a single byte, so any other buffer length is refused.
    if ((function == URB_FUNCTION_GET_CONFIGURATION || function == URB_FUNCTION_GET_INTERFACE) &&
        length != 1) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    const USBD_STATUS buffer =
        transfer_buffer(common.TransferBuffer, common.TransferBufferMDL, length, &transfer.buffer);
    if (buffer != USBD_STATUS_PENDING) {
        return buffer;
    }
    // The transfer is filled in after the last check. Its pipe stays unset, which is why control
    // transfers survive the ending of a pipe's transfers.
    transfer.kind = Kind::Control;
    transfer.setup = setup;
    transfer.in = (flags & USBD_TRANSFER_DIRECTION_IN) != 0;
    transfer.flags = flags;
    transfer.length = length;
    return USBD_STATUS_PENDING;
}

USBD_STATUS HostController::data_transfer(Port& port, PURB urb, Transfer& transfer) {
    if (urb->UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    const _URB_BULK_OR_INTERRUPT_TRANSFER& request = urb->UrbBulkOrInterruptTransfer;
    const Pipe* pipe = pipe_of(port, request.PipeHandle);
    if (pipe == nullptr) {
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    }
    const std::uint8_t type = pipe->endpoint.type();
    if (type != USB_ENDPOINT_TYPE_BULK && type != USB_ENDPOINT_TYPE_INTERRUPT) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    if (request.TransferBufferLength > pipe->max_transfer) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    // A halted pipe takes no new transfers until reset_pipe or a clear-feature request to its
    // endpoint lifts the halt.
    if (pipe->halted) {
        return USBD_STATUS_ENDPOINT_HALTED;
    }
    const USBD_STATUS buffer = transfer_buffer(request.TransferBuffer, request.TransferBufferMDL,
                                               request.TransferBufferLength, &transfer.buffer);
    if (buffer != USBD_STATUS_PENDING) {
        return buffer;
    }
    // The kind decides the pace in run_data: a bulk transfer may move several packets in a frame,
    // an interrupt transfer one packet in the frames its interval allows.
    transfer.kind = type == USB_ENDPOINT_TYPE_BULK ? Kind::Bulk : Kind::Interrupt;
    transfer.pipe = pipe->handle;
    // The endpoint's direction decides, whatever the flags say.
    transfer.in = pipe->endpoint.in();
    transfer.flags = request.TransferFlags;
    transfer.length = request.TransferBufferLength;
    return USBD_STATUS_PENDING;
}

USBD_STATUS HostController::iso_transfer(Port& port, PURB urb, Transfer& transfer) {
    if (urb->UrbHeader.Length < offsetof(_URB_ISOCH_TRANSFER, IsoPacket)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    _URB_ISOCH_TRANSFER& request = urb->UrbIsochronousTransfer;
    const ULONG count = request.NumberOfPackets;
    // The count is limited before it enters the size calculation, and the URB must hold all its
    // packet descriptors before the first one is read.
    if (count == 0 || count > kMaxIsoPackets ||
        urb->UrbHeader.Length <
            offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + count * sizeof(USBD_ISO_PACKET_DESCRIPTOR)) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    Pipe* pipe = pipe_of(port, request.PipeHandle);
    if (pipe == nullptr) {
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    }
    if (pipe->endpoint.type() != USB_ENDPOINT_TYPE_ISOCHRONOUS ||
        request.TransferBufferLength > pipe->max_transfer) {
        return USBD_STATUS_INVALID_PARAMETER;
    }
    PUSBD_ISO_PACKET_DESCRIPTOR packets = iso_packets(urb);
    const ULONG length = request.TransferBufferLength;
    // A packet reaches from its offset to that of the next one, and the last to the end of the
    // buffer: offsets 0, 100 and 200 with length 250 give 100, 100 and 50 bytes. Offsets therefore
    // may not go down. An outgoing packet must fit the endpoint's packet size, while a longer
    // incoming region is cut in run_iso.
    for (ULONG i = 0; i < count; ++i) {
        const ULONG end = i + 1 < count ? packets[i + 1].Offset : length;
        if (packets[i].Offset > end || end > length ||
            (!pipe->endpoint.in() && end - packets[i].Offset > pipe->endpoint.max_packet)) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
    }
    const USBD_STATUS buffer = transfer_buffer(request.TransferBuffer, request.TransferBufferMDL,
                                               length, &transfer.buffer);
    if (buffer != USBD_STATUS_PENDING) {
        return buffer;
    }
    const ULONG now = current_frame();
    ULONG start = request.StartFrame;
    if ((request.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0) {
        // Follows on from the previous transfer if its end is still ahead, or else starts at the
        // next frame. With frames booked up to 108, next_iso_frame is 109: at frame 100 the new
        // transfer starts at 109, at frame 120 it starts at 121. The choice is written back for
        // the driver to read.
        start = pipe->next_iso_frame && frame_diff(*pipe->next_iso_frame, now) > 0
                    ? *pipe->next_iso_frame
                    : now + 1;
        request.StartFrame = start;
    } else if (const std::int32_t ahead = frame_diff(start, now);
               ahead > static_cast<std::int32_t>(USBD_ISO_START_FRAME_RANGE) ||
               ahead < -static_cast<std::int32_t>(USBD_ISO_START_FRAME_RANGE)) {
        // An explicit start may lie on either side of the current frame within the range. A start
        // in the past is accepted, and run_iso marks the packets it has missed as late.
        return USBD_STATUS_BAD_START_FRAME;
    }
    pipe->next_iso_frame = start + count;
    for (ULONG i = 0; i < count; ++i) {
        // A packet that is never reached, as when the transfer is cancelled, keeps this status.
        // Incoming lengths begin at 0 so that a packet without data reports none.
        packets[i].Status = USBD_STATUS_NOT_ACCESSED;
        if (pipe->endpoint.in()) {
            packets[i].Length = 0;
        }
    }
    request.ErrorCount = 0;
    transfer.kind = Kind::Iso;
    transfer.pipe = pipe->handle;
    transfer.in = pipe->endpoint.in();
    transfer.flags = request.TransferFlags;
    transfer.length = length;
    transfer.start_frame = start;
    transfer.packets = count;
    return USBD_STATUS_PENDING;
}

// ------------------------------------------------------------------ ending transfers

void HostController::finish(Port& port, std::list<Transfer>::iterator transfer,
                            USBD_STATUS status) {
    // The cancel routine looks for the transfer in the port's list; once it
    // is out of it, the routine finds nothing and leaves the IRP to us.
    IoSetCancelRoutine(transfer->irp, nullptr);
    // What completion needs is copied out because the transfer is erased below. Iso transfers
    // report an error count and the other kinds the bytes moved, including those of a transfer
    // that ended early.
    Finished finished{transfer->irp, transfer->urb, status, std::nullopt, std::nullopt};
    if (transfer->kind == Kind::Iso) {
        finished.errors = transfer->errors;
    } else {
        finished.transferred = transfer->done;
    }
    finished_.push_back(finished);
    // Ends the caller's iterator, so loops take the next one before calling finish. Other
    // iterators of the list stay valid. Nothing is completed here; the caller needs a drain to
    // follow.
    port.transfers.erase(transfer);
}

// Control transfers are left out by kind as well as by their missing pipe handle. The finished
// transfers keep the order in which they were submitted.
void HostController::end_pipe_transfers(Port& port, USBD_PIPE_HANDLE pipe, USBD_STATUS status) {
    for (auto transfer = port.transfers.begin(); transfer != port.transfers.end();) {
        auto next = std::next(transfer);
        if (transfer->pipe == pipe && transfer->kind != Kind::Control) {
            finish(port, transfer, status);
        }
        transfer = next;
    }
}

void HostController::end_all_transfers(Port& port, USBD_STATUS status) {
    while (!port.transfers.empty()) {
        finish(port, port.transfers.begin(), status);
    }
}

void HostController::complete(const Finished& finished) {
    PURB urb = finished.urb;
    if (finished.transferred) {
        // Bulk and interrupt URBs are written through the control view too, which relies on
        // TransferBufferLength lying at the same offset in both layouts.
        urb->UrbControlTransfer.TransferBufferLength = *finished.transferred;
    }
    if (finished.errors) {
        urb->UrbIsochronousTransfer.ErrorCount = *finished.errors;
    }
    urb->UrbHeader.Status = finished.status;
    finished.irp->IoStatus.Status = irp_status_for(finished.status);
    finished.irp->IoStatus.Information = 0;
    // The last touch of the IRP and the URB: the completion routine may free them or submit them
    // again before this returns.
    IoCompleteRequest(finished.irp, IO_NO_INCREMENT);
}

// The entry is copied and removed before it is completed, so a completion that adds to finished_
// or starts another drain meets a consistent list and cannot complete the same IRP twice. Entries
// added meanwhile are taken by the same loop.
void HostController::drain() {
    while (!finished_.empty()) {
        const Finished finished = finished_.front();
        finished_.pop_front();
        complete(finished);
    }
}

void HostController::queue_drain() {
    if (!finished_.empty()) {
        // Inserting a DPC that is already queued does nothing, so several calls before it runs
        // cost one run, and that run empties the whole list.
        KeInsertQueueDpc(&done_dpc_, nullptr, nullptr);
    }
}

void HostController::cancel_routine(PDEVICE_OBJECT, PIRP irp) {
    // The I/O manager calls a cancel routine with the cancel spin lock held, and the routine has
    // to release it at the IRQL saved in the IRP.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    HostController* host = g_host;
    if (host == nullptr) {
        return;
    }
    for (Port& port : host->ports_) {
        for (auto transfer = port.transfers.begin(); transfer != port.transfers.end(); ++transfer) {
            if (transfer->irp == irp) {
                host->finish(port, transfer, USBD_STATUS_CANCELED);
                // Completed from the DPC, at DISPATCH_LEVEL like the others.
                host->queue_drain();
                host->update_clock();
                return;
            }
        }
    }
}

// Completes what was ended outside a frame, then looks at the clock again, since the transfers
// that left may have been the last reason to keep it running.
void HostController::done_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* host = static_cast<HostController*>(context);
    host->drain();
    host->update_clock();
}

// ------------------------------------------------------------------ the frame clock

bool HostController::clock_needed() const {
    for (const Port& port : ports_) {
        // A configured device needs frames even when idle, both for its start of frame and for
        // run_frame to notice that it has gone. An unconfigured one needs them while transfers are
        // queued, as during its first control requests.
        if (port.present && port.device != nullptr &&
            (port.configuration != 0 || !port.transfers.empty())) {
            return true;
        }
    }
    return false;
}

// Compares what is needed with what is running and acts on a difference alone, so it may be called
// after any change and as often as wanted.
void HostController::update_clock() {
    const bool needed = clock_needed();
    if (needed && !clock_running_) {
        clock_running_ = true;
        // The current frame counts as already run, so the first frame the DPC handles is the next
        // one.
        last_frame_ = current_frame();
        const std::int64_t now = kernel_.uptime();
        LARGE_INTEGER due;
        // A negative due time is relative. It is the time left to the next frame boundary: if a
        // frame had 10000 units, an uptime of 23000 would give -7000. Exactly on a boundary it is
        // a whole frame, never 0. The period of 1 is in milliseconds.
        due.QuadPart = -((now / kFrameUnits + 1) * kFrameUnits - now);
        KeSetTimerEx(&timer_, due, 1, &frame_dpc_);
    } else if (!needed && clock_running_) {
        clock_running_ = false;
        KeCancelTimer(&timer_);
    }
}

void HostController::frame_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* host = static_cast<HostController*>(context);
    // A frame whose timer expiry found the DPC still queued runs now, late.
    const ULONG now = host->current_frame();
    // Runs each missed frame in order: with last_frame_ at 10 and the current frame at 13 it runs
    // 11, 12 and 13. The end is read once, so frames that begin meanwhile wait for the next
    // expiry. The running flag is tested again each time because a frame may lead to the clock
    // being stopped.
    while (host->clock_running_ && frame_diff(now, host->last_frame_) > 0) {
        ++host->last_frame_;
        host->run_frame(host->last_frame_);
    }
    // Drained directly, since this is already a DPC; the transfers that ended in these frames need
    // no second one.
    host->drain();
    host->update_clock();
}

void HostController::run_frame(ULONG frame) {
    for (Port& port : ports_) {
        // Presence is the host's view and connected() the model's. When the model has gone first,
        // the port is taken out of service before any transaction of this frame.
        if (port.present && port.device != nullptr && !port.device->connected()) {
            device_lost(port);
        } else if (port.present && port.device != nullptr) {
            port.device->start_of_frame(frame);
            run_port_frame(port, frame);
        }
    }
}

// Control transfers go first, and each of them gets a try in the frame. The pipes follow in their
// order, each with its own transfers in the order of submission.
void HostController::run_port_frame(Port& port, ULONG frame) {
    for (auto transfer = port.transfers.begin(); transfer != port.transfers.end();) {
        auto next = std::next(transfer);
        if (transfer->kind == Kind::Control && run_control(port, *transfer)) {
            finish(port, transfer, transfer->status);
        }
        transfer = next;
    }
    for (Pipe& pipe : port.pipes) {
        bool data_served = false;
        bool packet_sent = false;
        for (auto transfer = port.transfers.begin(); transfer != port.transfers.end();) {
            auto next = std::next(transfer);
            bool ended = false;
            if (transfer->pipe != pipe.handle) {
                // another pipe's
            } else if (transfer->kind == Kind::Iso) {
                // Each iso transfer of the pipe is visited, because packets that are late must be
                // marked even in a transfer whose turn has not come. The shared flag keeps the
                // pipe to one packet in a frame.
                ended = run_iso(port, pipe, *transfer, frame, packet_sent);
            } else if (!data_served) {
                // Set before the attempt, so a transfer that gets no data still holds its place
                // and the one behind it does not overtake. A pipe thus advances its oldest bulk or
                // interrupt transfer alone in a frame.
                data_served = true;
                ended = run_data(port, pipe, *transfer, frame);
            }
            if (ended) {
                finish(port, transfer, transfer->status);
            }
            transfer = next;
        }
    }
}

// Returns true when the transfer has ended, with its status set, and false when the device was not
// ready; it then stays queued and the whole request is tried again in the next frame.
bool HostController::run_control(Port& port, Transfer& transfer) {
    Device& device = *port.device;
    const SetupPacket& setup = transfer.setup;
    // For 0xC1 this gives type 2, vendor, and recipient 1, the interface. Type 0 is a standard
    // request, some of which are answered below without the model's control call.
    const std::uint8_t type = (setup.request_type >> 5) & 0x03;
    const std::uint8_t recipient = setup.request_type & 0x1F;
    std::span<std::uint8_t> data(transfer.buffer, transfer.length);
    transfer.status = USBD_STATUS_SUCCESS;
    if (type == 0 && transfer.in && setup.request == kGetDescriptor) {
        const auto bytes = device.descriptor(static_cast<std::uint8_t>(setup.value >> 8),
                                             static_cast<std::uint8_t>(setup.value), setup.index);
        if (!bytes) {
            transfer.status = USBD_STATUS_STALL_PID;
            return true;
        }
        // A descriptor longer than the buffer is cut and still succeeds: 18 bytes into a buffer of
        // 8 give 8. Drivers depend on this when they read the start of a descriptor to learn its
        // full length.
        transfer.done = static_cast<ULONG>(std::min<std::size_t>(bytes->size(), data.size()));
        std::copy_n(bytes->begin(), transfer.done, data.begin());
        return true;
    }
    if (type == 0 && transfer.in && setup.request == kGetConfiguration) {
        if (!data.empty()) {
            data[0] = port.configuration;
            transfer.done = 1;
        }
        return true;
    }
    if (type == 0 && transfer.in && setup.request == kGetInterface) {
        // The map has an entry for each interface selected, so an unknown number, or any number on
        // an unconfigured port, ends as a stall.
        const auto alternate = port.alternates.find(static_cast<std::uint8_t>(setup.index));
        if (alternate == port.alternates.end()) {
            transfer.status = USBD_STATUS_STALL_PID;
            return true;
        }
        if (!data.empty()) {
            data[0] = alternate->second;
            transfer.done = 1;
        }
        return true;
    }
    // Clearing an endpoint's halt by a control request has to reach both sides. If the host kept
    // its own flag, data_transfer would go on refusing transfers to an endpoint that works again.
    if (type == 0 && !transfer.in && setup.request == kClearFeature &&
        recipient == kRecipientEndpoint && setup.value == 0) {
        const auto address = static_cast<std::uint8_t>(setup.index);
        device.clear_halt(address);
        for (Pipe& pipe : port.pipes) {
            if (pipe.endpoint.address == address) {
                pipe.halted = false;
            }
        }
        return true;
    }
    if (transfer.in) {
        const InResult result = device.control(setup, data);
        if (result.handshake == Handshake::Nak) {
            return false;
        }
        if (result.handshake == Handshake::Stall) {
            transfer.status = USBD_STATUS_STALL_PID;
            return true;
        }
        // A model that claims more than the buffer holds gets an overrun, and the count of bytes
        // moved stays 0.
        if (result.length > data.size()) {
            transfer.status = USBD_STATUS_DATA_OVERRUN;
            return true;
        }
        transfer.done = static_cast<ULONG>(result.length);
        return true;
    }
    // The device gets a copy: the driver's buffer of an out transfer is
    // only read.
    std::vector<std::uint8_t> copy(data.begin(), data.end());
    const InResult result = device.control(setup, copy);
    if (result.handshake == Handshake::Nak) {
        return false;
    }
    if (result.handshake == Handshake::Stall) {
        transfer.status = USBD_STATUS_STALL_PID;
        return true;
    }
    // An accepted outgoing request counts as moved in full; there is no partial count.
    transfer.done = transfer.length;
    return true;
}

bool HostController::run_data(Port& port, Pipe& pipe, Transfer& transfer, ULONG frame) {
    Device& device = *port.device;
    // Transfers queued behind one that stalled end here, one in each frame, until the pipe is
    // empty or the halt is lifted.
    if (pipe.halted) {
        transfer.status = USBD_STATUS_ENDPOINT_HALTED;
        return true;
    }
    unsigned packets = kBulkPacketsPerFrame;
    if (transfer.kind == Kind::Interrupt) {
        // An interval of 0 is taken as 1, which also keeps the remainder below from dividing by
        // zero. With an interval of 8 the endpoint is served in frames 8, 16, 24 and so on.
        const ULONG interval = std::max<ULONG>(1, pipe.endpoint.interval);
        if (frame % interval != 0) {
            return false;
        }
        packets = 1;
    }
    const ULONG max_packet = std::max<ULONG>(1, pipe.endpoint.max_packet);
    for (unsigned p = 0; p < packets; ++p) {
        const ULONG left = transfer.length - transfer.done;
        const ULONG size = std::min(max_packet, left);
        if (transfer.in) {
            // An incoming transfer of length 0 succeeds without asking the device.
            if (left == 0) {
                transfer.status = USBD_STATUS_SUCCESS;
                return true;
            }
            const InResult result =
                device.in(pipe.endpoint.address, frame, {transfer.buffer + transfer.done, size});
            if (result.handshake == Handshake::Nak) {
                // The bytes moved so far are kept in done, and the next served frame goes on from
                // there.
                return false;
            }
            if (result.handshake == Handshake::Stall) {
                pipe.halted = true;
                transfer.status = USBD_STATUS_STALL_PID;
                return true;
            }
            if (result.length > size) {
                transfer.status = USBD_STATUS_DATA_OVERRUN;
                return true;
            }
            transfer.done += static_cast<ULONG>(result.length);
            // With length 1000 and packets of 512, a full first packet leaves 488. If 488 arrive,
            // the buffer is full and the transfer succeeds. If 100 arrive, it ends at 612 as a
            // short transfer: an underrun unless the driver set USBD_SHORT_TRANSFER_OK.
            if (result.length < max_packet || transfer.done == transfer.length) {
                const bool short_refused = transfer.done < transfer.length &&
                                           (transfer.flags & USBD_SHORT_TRANSFER_OK) == 0;
                transfer.status = short_refused ? USBD_STATUS_DATA_UNDERRUN : USBD_STATUS_SUCCESS;
                return true;
            }
        } else {
            const Handshake handshake =
                device.out(pipe.endpoint.address, frame,
                           std::span<const std::uint8_t>(transfer.buffer + transfer.done, size));
            if (handshake == Handshake::Nak) {
                return false;
            }
            if (handshake == Handshake::Stall) {
                pipe.halted = true;
                transfer.status = USBD_STATUS_STALL_PID;
                return true;
            }
            transfer.done += size;
            // Tested after the packet, so an outgoing transfer of length 0 still sends one empty
            // packet before it succeeds. A length that is a multiple of the packet size gets no
            // empty packet added.
            if (transfer.done == transfer.length) {
                transfer.status = USBD_STATUS_SUCCESS;
                return true;
            }
        }
    }
    // The frame's packets are used up with data still to move; the transfer stays at the head of
    // its pipe for the next frame.
    return false;
}

// Handles at most one packet that is due, after marking those that are late. With start frame 100
// and four packets, a first run at frame 102 marks packets 0 and 1 late and runs packet 2. A
// transfer whose start is still ahead is left untouched.
bool HostController::run_iso(Port& port, Pipe& pipe, Transfer& transfer, ULONG frame,
                             bool& packet_sent) {
    Device& device = *port.device;
    PUSBD_ISO_PACKET_DESCRIPTOR packets = iso_packets(transfer.urb);
    // Packets whose frame has passed are never sent.
    while (transfer.next_packet < transfer.packets &&
           frame_diff(transfer.start_frame + transfer.next_packet, frame) < 0) {
        packets[transfer.next_packet].Status = USBD_STATUS_ISO_NA_LATE_USBPORT;
        ++transfer.errors;
        ++transfer.next_packet;
    }
    if (transfer.next_packet < transfer.packets &&
        transfer.start_frame + transfer.next_packet == frame) {
        // Moved on before the transaction, so the packet is used up whatever its outcome; iso
        // packets are not tried again.
        const ULONG i = transfer.next_packet++;
        USBD_ISO_PACKET_DESCRIPTOR& packet = packets[i];
        const ULONG end = i + 1 < transfer.packets ? packets[i + 1].Offset : transfer.length;
        const ULONG region = end - packet.Offset;
        std::uint8_t* at = transfer.buffer + packet.Offset;
        if (packet_sent) {
            // Another transfer of the pipe holds this frame's packet.
            packet.Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
            ++transfer.errors;
        } else if (transfer.in) {
            packet_sent = true;
            // The region in the buffer may be larger than a packet, so the model is offered no
            // more than the endpoint's packet size.
            const ULONG size = std::min<ULONG>(region, pipe.endpoint.max_packet);
            const InResult result = device.in(pipe.endpoint.address, frame, {at, size});
            if (result.handshake == Handshake::Stall) {
                packet.Status = USBD_STATUS_STALL_PID;
                ++transfer.errors;
            } else if (result.handshake == Handshake::Nak) {
                packet.Status = USBD_STATUS_SUCCESS; // no data in this frame
            } else if (result.length > size) {
                packet.Status = USBD_STATUS_DATA_OVERRUN;
                ++transfer.errors;
            } else {
                packet.Length = static_cast<ULONG>(result.length);
                packet.Status = USBD_STATUS_SUCCESS;
            }
        } else {
            packet_sent = true;
            const Handshake handshake =
                device.out(pipe.endpoint.address, frame, std::span<const std::uint8_t>(at, region));
            if (handshake == Handshake::Stall) {
                packet.Status = USBD_STATUS_STALL_PID;
                ++transfer.errors;
            } else {
                // Anything but a stall counts as sent, since isochronous transfers have no
                // acknowledgement by which the host could learn more.
                packet.Status = USBD_STATUS_SUCCESS;
            }
        }
    }
    if (transfer.next_packet == transfer.packets) {
        // The transfer fails as a whole when each of its packets did. With 3 errors among 8
        // packets it succeeds, and the driver finds the failures in ErrorCount and the packet
        // statuses.
        transfer.status = transfer.errors == transfer.packets ? USBD_STATUS_ISOCH_REQUEST_FAILED
                                                              : USBD_STATUS_SUCCESS;
        return true;
    }
    return false;
}

} // namespace orva::usb
