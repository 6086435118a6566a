// A device of a machine file: where it sits (bus and resources), what it
// claims to be (hardware and compatible ids), which driver serves it, and
// which hardware model backs it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "orva/machine_desc/registry_seed.h"

namespace orva::machine_desc {

// A part of the machine file that a later component validates, together
// with its JSON pointer so that its errors name the right place.
struct RawSection {
    nlohmann::json value;
    std::string pointer;
};

enum class Bus { Root, Isa, Pci, Usb, Serial };

const char* bus_name(Bus bus);

// --- root and ISA devices: resources as the board is jumpered -------------

struct PortRange {
    std::uint32_t base = 0;
    std::uint32_t length = 0;
};

struct MemoryRange {
    std::uint64_t base = 0;
    std::uint64_t length = 0;
};

enum class InterruptMode { Latched, Level };

struct Interrupt {
    std::uint8_t irq = 0;
    InterruptMode mode = InterruptMode::Latched;
    bool shared = false;
};

struct Resources {
    std::vector<PortRange> ports;
    std::vector<MemoryRange> memory;
    std::optional<Interrupt> interrupt;
    std::vector<std::uint8_t> dma;
};

// --- PCI functions ------------------------------------------------------------

enum class BarKind { Io, Memory };

struct PciBar {
    BarKind kind = BarKind::Memory;
    std::uint32_t size = 0; // a power of two
    std::uint32_t base = 0; // aligned to size
    bool prefetchable = false;
};

// Bytes written over the generated configuration image.
struct PciConfigOverride {
    std::uint8_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

inline constexpr std::uint8_t kPciNoInterruptLine = 0xff;

struct PciFunction {
    std::uint8_t bus = 0;
    std::uint8_t slot = 0;
    std::uint8_t function = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t device_id = 0;
    std::uint16_t subsystem_vendor_id = 0;
    std::uint16_t subsystem_id = 0;
    std::uint8_t revision = 0;
    std::uint32_t class_code = 0; // base class, sub-class, programming interface
    std::vector<PciBar> bars;     // BAR n is bars[n]
    std::uint8_t interrupt_line = kPciNoInterruptLine;
    std::uint8_t interrupt_pin = 0; // 0 none, 1..4 INTA#..INTD#
    // Set when other functions share the slot: bit 7 of the header type.
    bool multifunction = false;
    std::vector<PciConfigOverride> config;

    // The 256-byte configuration space as the BIOS left it: a type-0
    // header with the BARs assigned and I/O and memory decoding enabled,
    // then the overrides.
    std::array<std::uint8_t, 256> config_space() const;
};

// Offsets in a type-0 configuration header.
namespace pci_config {
inline constexpr std::size_t kVendorId = 0x00;
inline constexpr std::size_t kDeviceId = 0x02;
inline constexpr std::size_t kCommand = 0x04;
inline constexpr std::size_t kStatus = 0x06;
inline constexpr std::size_t kRevision = 0x08;
inline constexpr std::size_t kClassCode = 0x09; // 3 bytes: interface, sub-class, base class
inline constexpr std::size_t kHeaderType = 0x0e;
inline constexpr std::size_t kBar0 = 0x10;
inline constexpr std::size_t kSubsystemVendorId = 0x2c;
inline constexpr std::size_t kSubsystemId = 0x2e;
inline constexpr std::size_t kInterruptLine = 0x3c;
inline constexpr std::size_t kInterruptPin = 0x3d;

inline constexpr std::uint16_t kCommandIoSpace = 0x0001;
inline constexpr std::uint16_t kCommandMemorySpace = 0x0002;
inline constexpr std::uint8_t kHeaderMultifunction = 0x80;
} // namespace pci_config

// --- USB and serial -------------------------------------------------------------

struct UsbAttachment {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint8_t port = 0; // root hub port, from 1
};

struct SerialAttachment {
    std::uint8_t com = 0; // 1..4 for COM1..COM4
    std::uint32_t max_baud = 230400; // the fastest rate the port's UART does

    std::string port_name() const { return "COM" + std::to_string(com); }
};

// --- the device ------------------------------------------------------------------

struct DeviceModel {
    std::string type;
    // The model object without "type"; the model validates it.
    RawSection parameters;
};

struct Device {
    std::string id;
    Bus bus = Bus::Root;
    std::vector<std::string> hardware_ids; // at least one
    std::vector<std::string> compatible_ids;
    std::optional<std::string> driver; // service name; none leaves the device unstarted
    std::optional<std::string> location;
    std::optional<DeviceModel> model;
    std::optional<std::string> line; // the ISDN line it plugs into
    std::vector<RegistrySeed> registry;
    // Resources for root and ISA devices, and what fits the other buses.
    std::variant<Resources, PciFunction, UsbAttachment, SerialAttachment> attachment;
    // Where the device is in the machine file, e.g. "/devices/2".
    std::string pointer;

    // The attachment of the device's bus, or nullptr for another bus.
    const Resources* resources() const { return std::get_if<Resources>(&attachment); }
    const PciFunction* pci() const { return std::get_if<PciFunction>(&attachment); }
    const UsbAttachment* usb() const { return std::get_if<UsbAttachment>(&attachment); }
    const SerialAttachment* serial() const { return std::get_if<SerialAttachment>(&attachment); }
};

} // namespace orva::machine_desc
