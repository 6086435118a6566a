// The machine's USB host controller and root hub.
//
// Every USB device of the machine file has a root-hub port (its "port") and
// a PDO made by the plug-and-play manager's USB bus driver. The controller
// serves IRP_MJ_INTERNAL_DEVICE_CONTROL on those PDOs: USB request blocks
// (ntusb.h) through IOCTL_INTERNAL_USB_SUBMIT_URB, and the port requests
// IOCTL_INTERNAL_USB_GET_PORT_STATUS and IOCTL_INTERNAL_USB_RESET_PORT. A
// device model (orva/usb/device.h) attached to the port answers on the bus.
//
// Requests that need the bus (control, bulk, interrupt and isochronous
// transfers) are queued and pended; a 1 ms frame clock (a periodic kernel
// timer whose DPC is the controller's) runs them frame by frame against the
// device and completes them at DISPATCH_LEVEL, as a host controller's DPC
// does. The frame number is the machine's uptime in milliseconds. In a frame
// the default pipe's transfers run first, then each pipe in the order of
// its interface's pipe information: every isochronous transfer gives the
// device the one packet scheduled for that frame, a bulk pipe moves up to
// kBulkPacketsPerFrame packets of its oldest transfer, an interrupt pipe one
// packet every bInterval frames. The clock runs while some device is
// configured or a transfer waits, so an idle machine stays idle; a device
// gets start_of_frame() in each frame the clock runs.
//
// Select configuration and interface, get current frame number and pipe
// reset are answered at once; a pipe abort pends until the transfers it
// cancels have completed. A request the controller refuses (a bad length, a
// stale or unknown pipe handle, a device that is not there) completes at
// once with its USBD status in the URB and the matching NTSTATUS in the IRP;
// pipe handles are opaque values that are never dereferenced, and a new
// selection, an unconfigure or a removal makes the old ones stale.
#pragma once

#include "ntusb.h"

#include "orva/kernel/kernel.h"
#include "orva/pnp/pnp_manager.h"
#include "orva/usb/descriptors.h"
#include "orva/usb/device.h"

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orva::usb {

inline constexpr std::int64_t kFrameUnits = kernel::kUnitsPerMillisecond;
inline constexpr unsigned kBulkPacketsPerFrame = 19;
inline constexpr ULONG kMaxIsoPackets = 255;

// The NTSTATUS an IRP carries for a request that ended with `status`.
NTSTATUS irp_status_for(USBD_STATUS status);

class HostController {
  public:
    // Takes over the internal device control requests of every USB device
    // of the machine; construct it before the devices are started.
    HostController(kernel::Kernel& kernel, pnp::PnpManager& pnp);
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    static HostController* current_or_null();

    // Connects the model to the machine file's USB device `id`. False when
    // the id names no USB device or its port has a model already. The model
    // must outlive the controller or be detached by unplug().
    bool attach(std::string_view id, Device& device);

    // The device leaves its port: the transfers the host holds for it
    // complete with USBD_STATUS_DEVICE_GONE (STATUS_DEVICE_NOT_CONNECTED),
    // later requests fail the same way, and the plug-and-play manager
    // unplugs its stack (surprise removal, then removal).
    NTSTATUS unplug(std::string_view id);
    // The device comes back on its port in its default state (unconfigured)
    // and the plug-and-play manager enumerates and starts it anew.
    NTSTATUS replug(std::string_view id);

    ULONG current_frame() const;
    bool frame_clock_running() const { return clock_running_; }
    // Requests the host holds for the device (queued or in progress).
    std::size_t pending(std::string_view id) const;
    // The device's configuration value, 0 when unconfigured or unknown.
    std::uint8_t configuration(std::string_view id) const;

  private:
    struct Pipe {
        USBD_PIPE_HANDLE handle = nullptr;
        std::uint8_t interface = 0;
        EndpointInfo endpoint;
        ULONG max_transfer = 0;
        bool halted = false;
        std::optional<ULONG> next_iso_frame;
    };
    enum class Kind { Control, Bulk, Interrupt, Iso, Abort };
    struct Transfer {
        PIRP irp = nullptr;
        PURB urb = nullptr;
        Kind kind = Kind::Control;
        USBD_PIPE_HANDLE pipe = nullptr; // null: the default pipe
        SetupPacket setup;
        bool in = false;
        ULONG flags = 0;
        std::uint8_t* buffer = nullptr;
        ULONG length = 0;
        ULONG done = 0;
        ULONG start_frame = 0;
        ULONG packets = 0;
        ULONG next_packet = 0;
        ULONG errors = 0;
        USBD_STATUS status = USBD_STATUS_PENDING;
    };
    struct Port {
        std::string id;
        std::uint8_t number = 0;
        Device* device = nullptr;
        bool present = true;
        std::uint8_t configuration = 0;
        USBD_CONFIGURATION_HANDLE configuration_handle = nullptr;
        std::optional<ConfigurationInfo> info;
        std::map<std::uint8_t, std::uint8_t> alternates;
        std::vector<Pipe> pipes;
        std::list<Transfer> transfers;
    };
    struct Finished {
        PIRP irp;
        PURB urb;
        USBD_STATUS status;
        std::optional<ULONG> transferred; // control, bulk and interrupt
        std::optional<ULONG> errors;      // isochronous
    };

    static void frame_dpc(PKDPC dpc, PVOID context, PVOID, PVOID);
    static void done_dpc(PKDPC dpc, PVOID context, PVOID, PVOID);
    static void cancel_routine(PDEVICE_OBJECT device, PIRP irp);

    Port* port_of(std::string_view id);
    const Port* port_of(std::string_view id) const;
    Port* port_of(PDEVICE_OBJECT pdo);
    Pipe* pipe_of(Port& port, USBD_PIPE_HANDLE handle);

    NTSTATUS dispatch(PDEVICE_OBJECT pdo, PIRP irp);
    NTSTATUS submit(Port& port, PIRP irp, PURB urb);
    NTSTATUS complete_now(PIRP irp, PURB urb, USBD_STATUS status);
    NTSTATUS queue(Port& port, Transfer transfer);

    USBD_STATUS select_configuration(Port& port, PURB urb);
    USBD_STATUS select_interface(Port& port, PURB urb);
    USBD_STATUS fill_interface(Port& port, const ConfigurationInfo& info,
                               PUSBD_INTERFACE_INFORMATION interface, std::size_t room,
                               std::vector<Pipe>& pipes);
    USBD_STATUS reset_pipe(Port& port, PURB urb);
    NTSTATUS abort_pipe(Port& port, PIRP irp, PURB urb);
    USBD_STATUS transfer_buffer(PVOID buffer, PMDL mdl, ULONG length, std::uint8_t** out) const;
    USBD_STATUS control_transfer(Port& port, PURB urb, Transfer& transfer);
    USBD_STATUS data_transfer(Port& port, PURB urb, Transfer& transfer);
    USBD_STATUS iso_transfer(Port& port, PURB urb, Transfer& transfer);

    // The device is off its port: every transfer ends as "device gone",
    // the configuration is dropped and the device is told.
    void leave_port(Port& port);
    // The hub found the device gone by itself: as unplug(), from a frame.
    void device_lost(Port& port);
    // Drops the configuration: its pipes' transfers end with `status`.
    void unconfigure(Port& port, USBD_STATUS status);
    void end_pipe_transfers(Port& port, USBD_PIPE_HANDLE pipe, USBD_STATUS status);
    void end_all_transfers(Port& port, USBD_STATUS status);
    void finish(Port& port, std::list<Transfer>::iterator transfer, USBD_STATUS status);
    void complete(const Finished& finished);
    void drain();
    void queue_drain();

    void run_frame(ULONG frame);
    void run_port_frame(Port& port, ULONG frame);
    // True when the transfer ended in this frame.
    bool run_control(Port& port, Transfer& transfer);
    bool run_data(Port& port, Pipe& pipe, Transfer& transfer, ULONG frame);
    bool run_iso(Port& port, Pipe& pipe, Transfer& transfer, ULONG frame, bool& packet_sent);
    USBD_PIPE_HANDLE new_handle(const Port& port);
    bool clock_needed() const;
    void update_clock();

    kernel::Kernel& kernel_;
    pnp::PnpManager& pnp_;
    std::list<Port> ports_;
    std::list<Finished> finished_;
    std::uint64_t next_handle_ = 1;
    KTIMER timer_{};
    KDPC frame_dpc_{};
    KDPC done_dpc_{};
    bool clock_running_ = false;
    ULONG last_frame_ = 0; // the last frame run
};

} // namespace orva::usb
