// The device side of the simulated USB host controller.
//
// A device model implements `Device`. The host controller calls it the way
// a USB host talks to a real device: descriptors and standard requests on
// the default pipe, vendor and class requests as raw control transfers,
// and one packet at a time on every other endpoint, paced by the 1 ms
// frame clock in virtual time. The model never sees the driver, its URBs
// or its IRPs; the host never sees the model's internals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orva::usb {

// The eight bytes of a control transfer's setup stage, as on the wire.
struct SetupPacket {
    std::uint8_t request_type = 0;  // bmRequestType: bit 7 direction (1 = in), bits 6..5 type
    std::uint8_t request = 0;       // bRequest
    std::uint16_t value = 0;        // wValue
    std::uint16_t index = 0;        // wIndex
    std::uint16_t length = 0;       // wLength
};

// The device's answer to one transaction.
enum class Handshake : std::uint8_t {
    Ack,    // data accepted or delivered
    Nak,    // bulk/interrupt: nothing yet, the host retries in a later frame
    Stall,  // request not supported or endpoint halted
};

struct InResult {
    Handshake handshake = Handshake::Ack;
    std::size_t length = 0;  // bytes written into the buffer (never more than its size)
};

class Device {
public:
    virtual ~Device() = default;

    // Descriptor bytes exactly as the device sends them: type 1 device,
    // 2 configuration (with every interface and endpoint descriptor
    // following it), 3 string. No value means the device stalls the
    // request. The host truncates the answer to the request's length.
    virtual std::optional<std::vector<std::uint8_t>> descriptor(std::uint8_t type,
                                                                std::uint8_t index,
                                                                std::uint16_t language) = 0;

    // SET_CONFIGURATION (0 leaves the configured state) and SET_INTERFACE.
    // False means the device stalls the request.
    virtual bool set_configuration(std::uint8_t value) = 0;
    virtual bool set_interface(std::uint8_t interface, std::uint8_t alternate) = 0;

    // Every other control transfer (vendor, class, and the standard
    // requests the host does not answer itself). `data` has the setup's
    // length: for an in transfer the device fills it and returns the
    // length it used; for an out transfer it holds the host's bytes.
    virtual InResult control(const SetupPacket& setup, std::span<std::uint8_t> data) = 0;

    // One packet on a non-control endpoint (the endpoint address with its
    // direction bit, e.g. 0x81) in the given frame. Isochronous endpoints
    // are called once per scheduled packet in that packet's frame; bulk and
    // interrupt endpoints are polled, and Nak means "no data yet".
    virtual InResult in(std::uint8_t endpoint, std::uint32_t frame,
                        std::span<std::uint8_t> buffer) = 0;
    virtual Handshake out(std::uint8_t endpoint, std::uint32_t frame,
                          std::span<const std::uint8_t> data) = 0;

    // CLEAR_FEATURE(ENDPOINT_HALT), sent by the host when a pipe is reset.
    virtual void clear_halt(std::uint8_t endpoint) { (void)endpoint; }

    // Called at the start of every frame while the device is attached,
    // before any packet of that frame.
    virtual void start_of_frame(std::uint32_t frame) { (void)frame; }

    // The port's power and presence. unplugged(): the device has left its
    // port (a bus-powered device is off from now on). plugged(): it is back
    // and powered up again in its default state, as after power-on; the
    // host then also leaves its configuration (set_configuration(0)).
    virtual void unplugged() {}
    virtual void plugged() {}
    // False once the device has dropped off the bus by itself (it died or
    // lost its connection without the host being told): the hub sees its
    // port change at the next frame and the host takes it for unplugged.
    virtual bool connected() const { return true; }
};

}  // namespace orva::usb
