// The standard face that the USB device models show the host: a
// bus-powered USB 1.1 device with one configuration (value 1) of one
// vendor-class interface at alternate 0, its descriptors built from the
// identity it is given (usb_descriptors.h), SET_CONFIGURATION and
// SET_INTERFACE answered from it, and its presence: a removed device
// answers no standard request and is off the bus for good. A model derives
// from it and adds the traffic of its endpoints and its own requests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orva/models/usb_descriptors.h"
#include "orva/usb/device.h"

namespace orva::models {

// What the descriptors say. The endpoints and strings are the model's
// constant tables.
struct UsbIdentity {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t release = 0;
    std::uint8_t interface_number = 0;
    std::span<const UsbEndpoint> endpoints;
    // Strings 1 (manufacturer) and 2 (product); entry 0 is unused.
    std::span<const char* const> strings;
};

class UsbFunction : public orva::usb::Device {
  public:
    bool gone() const { return gone_; }
    bool configured() const { return configured_; }

    // ---- orva::usb::Device: the standard requests and the presence
    std::optional<std::vector<std::uint8_t>> descriptor(std::uint8_t type, std::uint8_t index,
                                                        std::uint16_t language) final;
    bool set_configuration(std::uint8_t value) final;
    bool set_interface(std::uint8_t interface, std::uint8_t alternate) final;
    // Without vendor or class requests every other control transfer stalls.
    orva::usb::InResult control(const orva::usb::SetupPacket& setup,
                                std::span<std::uint8_t> data) override;
    bool connected() const final { return !gone_; }

  protected:
    explicit UsbFunction(UsbIdentity identity);

    // Runs on every SET_CONFIGURATION the device takes, before the new
    // value counts.
    virtual void on_set_configuration() {}
    // The configuration is lost (the device lost its power).
    void leave_configuration() { configured_ = false; }
    // Surprise removal: the device is gone for good, unconfigured.
    void mark_gone() {
        gone_ = true;
        configured_ = false;
    }

  private:
    UsbIdentity identity_;
    bool gone_ = false;
    bool configured_ = false;
};

} // namespace orva::models
