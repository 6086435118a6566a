// Every registry key and value name the driver and the tools read or write,
// in the ANSI form the Win32 tools use and the 16-bit form of the kernel's
// counted strings; the status values of "ACT"; the flags of "INFO"; and the
// switch names of "SWITCH".
#pragma once

#include <cstddef>
#include <cstdint>

namespace orva::registry_names {

struct RegistryName {
    const char* narrow;
    const char16_t* wide;
};

// Both forms come from one literal, so they cannot drift apart.
#define ORVA_REGISTRY_NAME(id, text) inline constexpr RegistryName id{text, u"" text};

// ---- Values of an adapter instance's "Properties" key -------------------

// Line settings, written by the configuration applet, read by the driver.
ORVA_REGISTRY_NAME(kSwitch, "SWITCH")
ORVA_REGISTRY_NAME(kSpid1, "SPID1")
ORVA_REGISTRY_NAME(kSpid2, "SPID2")
ORVA_REGISTRY_NAME(kPtp, "PTP")
ORVA_REGISTRY_NAME(kTeiCircuit, "TEI(CIRCUIT)")
ORVA_REGISTRY_NAME(kX25DChannel, "X25(DCH)")
ORVA_REGISTRY_NAME(kTeiPacket, "TEI(PACKET)")
ORVA_REGISTRY_NAME(kCodec, "CODEC")
ORVA_REGISTRY_NAME(kStandbyTime, "STANDBYTIME")
ORVA_REGISTRY_NAME(kCallTypeVoice, "CALLTYPE(VOICE)")
ORVA_REGISTRY_NAME(kMsns1, "MSNS1")
ORVA_REGISTRY_NAME(kMsns2, "MSNS2")
ORVA_REGISTRY_NAME(kSads1, "SADS1")
ORVA_REGISTRY_NAME(kSads2, "SADS2")
ORVA_REGISTRY_NAME(kEnableMsn1, "ENABLEMSN1")
ORVA_REGISTRY_NAME(kEnableMsn2, "ENABLEMSN2")
ORVA_REGISTRY_NAME(kEnableSad1, "ENABLESAD1")
ORVA_REGISTRY_NAME(kEnableSad2, "ENABLESAD2")
ORVA_REGISTRY_NAME(kExtraCmd, "ExtraCmd")
ORVA_REGISTRY_NAME(kProfile1, "PROFILE1")
ORVA_REGISTRY_NAME(kProfile2, "PROFILE2")
// "PROFILE" followed by the line selector + 1.
ORVA_REGISTRY_NAME(kProfileFormat, "PROFILE%d")
// Written by the applet for the tools only.
ORVA_REGISTRY_NAME(kMsnList, "MSNLIST")
ORVA_REGISTRY_NAME(kBootNdis, "BOOTNDIS")
// Written at installation.
ORVA_REGISTRY_NAME(kBase, "BASE")
ORVA_REGISTRY_NAME(kModel, "MODEL")
ORVA_REGISTRY_NAME(kPort1, "PORT1")
ORVA_REGISTRY_NAME(kPort2, "PORT2")
// Written by the driver.
ORVA_REGISTRY_NAME(kName, "NAME")
ORVA_REGISTRY_NAME(kInfo, "INFO")
ORVA_REGISTRY_NAME(kAct, "ACT")
ORVA_REGISTRY_NAME(kRes, "RES")
ORVA_REGISTRY_NAME(kPmap, "PMAP")
ORVA_REGISTRY_NAME(kRaw, "Raw")
ORVA_REGISTRY_NAME(kTrans, "Trans")
ORVA_REGISTRY_NAME(kSiemens, "Siemens")
ORVA_REGISTRY_NAME(kCologne, "Cologne")
ORVA_REGISTRY_NAME(kAttached, "Attached")
ORVA_REGISTRY_NAME(kClientsEnabled, "Clients Enabled")
ORVA_REGISTRY_NAME(kPhone1, "PHONE1")
ORVA_REGISTRY_NAME(kPhone2, "PHONE2")
// The status monitor's option rows 0 to 3 of the instance.
ORVA_REGISTRY_NAME(kLogRow, "Log")
ORVA_REGISTRY_NAME(kShowRow, "Show")
ORVA_REGISTRY_NAME(kPrintRow, "Print")
ORVA_REGISTRY_NAME(kSaveRow, "Save")

// Names the driver generates when "NAME" is empty: from the instance, or
// from "BASE" cut to 12 characters and the instance.
ORVA_REGISTRY_NAME(kGeneratedNameFormat, "ISDNOrva-%02d")
ORVA_REGISTRY_NAME(kBaseNameFormat, "%s-%02d")
inline constexpr std::size_t kBaseNameMaxChars = 12;

// ---- Keys ---------------------------------------------------------------

ORVA_REGISTRY_NAME(kProperties, "Properties")
ORVA_REGISTRY_NAME(kPropertiesPathFormat, "%s\\%s\\Properties")
// The device class key: its name below the class root on Windows 98, its
// GUID below the class root on Windows 2000.
ORVA_REGISTRY_NAME(kClassName, "ISDNOrva")
ORVA_REGISTRY_NAME(kClassGuid, "{3F7A29C4-51D0-4E8B-9A62-D04C17B8E395}")
// Values of the class key.
ORVA_REGISTRY_NAME(kCounter, "Counter")
ORVA_REGISTRY_NAME(kLogEnable, "log enable")

ORVA_REGISTRY_NAME(kClassRoot98, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Class")
ORVA_REGISTRY_NAME(kClassRoot2000, "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class")
ORVA_REGISTRY_NAME(kEnumRoot98, "\\Registry\\Machine\\Enum")
ORVA_REGISTRY_NAME(kEnumRoot2000, "\\Registry\\Machine\\System\\CurrentControlSet\\Enum")
// A driver registry path that contains this text selects the Windows 98
// roots.
ORVA_REGISTRY_NAME(kWin98PathMarker, "System\\CurrentControlSet\\Services\\Class\\ISDNOrva\\")

// The system's CAPI registration, searched for the key whose "Manufacturer"
// is the class name; its "DeviceName" names the CAPI alias device.
ORVA_REGISTRY_NAME(kCapiRegistrationKey, "\\Registry\\Machine\\Software\\CAPI20")
ORVA_REGISTRY_NAME(kManufacturer, "Manufacturer")
ORVA_REGISTRY_NAME(kDeviceName, "DeviceName")

// The Windows 98 serial enumerator and its ports.
ORVA_REGISTRY_NAME(kSerenumKey, "\\Registry\\Machine\\Enum\\SERENUM")
ORVA_REGISTRY_NAME(kPortName, "PORTNAME")

// Device keys of the enumeration and their values.
ORVA_REGISTRY_NAME(kDriver, "Driver")
ORVA_REGISTRY_NAME(kMfg, "Mfg")
ORVA_REGISTRY_NAME(kDeviceDesc, "DeviceDesc")
ORVA_REGISTRY_NAME(kFriendlyName, "FriendlyName")
ORVA_REGISTRY_NAME(kFriendlyNameUpper, "FRIENDLYNAME") // the Windows 98 port children
ORVA_REGISTRY_NAME(kDriverDesc, "DriverDesc")
ORVA_REGISTRY_NAME(kDescription, "Description")
ORVA_REGISTRY_NAME(kClass, "Class")
ORVA_REGISTRY_NAME(kNetClass, "Net")
ORVA_REGISTRY_NAME(kRootNet98, "\\Registry\\Machine\\Enum\\Root\\Net")
ORVA_REGISTRY_NAME(kRootPorts98, "\\Registry\\Machine\\Enum\\Root\\Ports")
ORVA_REGISTRY_NAME(kRootNet2000, "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\Root\\NET")

// The system's ISDN values on Windows 2000.
ORVA_REGISTRY_NAME(kIsdnSwitchType, "IsdnSwitchType")
ORVA_REGISTRY_NAME(kIsdnSpid, "IsdnSpid")
ORVA_REGISTRY_NAME(kIsdnMultiSubscriberNumbers, "IsdnMultiSubscriberNumbers")
ORVA_REGISTRY_NAME(kIsdnPhoneNumber, "IsdnPhoneNumber")
ORVA_REGISTRY_NAME(kIsdnSubaddress, "IsdnSubaddress")

// The WAN miniport's NDIS configuration values.
ORVA_REGISTRY_NAME(kNdisName, "NAME")
ORVA_REGISTRY_NAME(kNdisDriverDesc, "DriverDesc")
ORVA_REGISTRY_NAME(kNdisAddressList, "AddressList")

#undef ORVA_REGISTRY_NAME

// ---- Value layouts ------------------------------------------------------

// "MSNLIST": 8 slots of 33 bytes, each a zero-terminated number.
inline constexpr std::size_t kMsnListSlots = 8;
inline constexpr std::size_t kMsnListSlotSize = 33;
inline constexpr std::size_t kMsnListSize = kMsnListSlots * kMsnListSlotSize;
static_assert(kMsnListSize == 264);

// "PMAP": the device power state of each of the seven system power states.
inline constexpr std::size_t kPmapSize = 28;

// "RES": one item per resource of the adapter's translated resource list.
struct ResourceItem {
    std::uint16_t kind;   // ResourceKind
    std::uint16_t length; // port or memory length; 0 for an interrupt
    std::uint32_t base;   // port or memory start, or the interrupt vector
};

static_assert(sizeof(ResourceItem) == 8);
static_assert(offsetof(ResourceItem, length) == 2);
static_assert(offsetof(ResourceItem, base) == 4);

enum class ResourceKind : std::uint16_t { interrupt = 0, port = 1, memory = 2, other = 0xFFFF };

// ---- "ACT" --------------------------------------------------------------

// 0 while the adapter runs. Otherwise bit 28 is set together with one detail
// value; the self tests also put their interrupt-test result byte into bits
// 24-31.
inline constexpr std::uint32_t kActRunning = 0;
inline constexpr std::uint32_t kActNotRunning = 0x10000000;
inline constexpr std::uint32_t kActCreateDeviceFailed = 0x10000010;
inline constexpr std::uint32_t kActRegisterTestFailed = 0x10000020;
inline constexpr std::uint32_t kActInterruptTestFailed = 0x10000040;
inline constexpr std::uint32_t kActConnectInterruptFailed = 0x10000080;
inline constexpr std::uint32_t kActNotSupported = 0x10000100; // also: no serial port left
inline constexpr std::uint32_t kActIdle = 0x10000200;         // ORed in at removal
inline constexpr std::uint32_t kActNoCommonBuffer = 0x10000400;
inline constexpr std::uint32_t kActMemoryWindowFailed = 0x10000800;
inline constexpr std::uint32_t kActNoResources = 0x10001000;
inline constexpr std::uint32_t kActNoMemory = 0x10002000; // USB device start
inline constexpr std::uint32_t kActUsbRequestFailed = 0x10004000;
inline constexpr std::uint32_t kActAdded = 0x10008000;
inline constexpr std::uint32_t kActNoControlDevice = 0x10010000;
// A USB terminal adapter whose read and write requests could not be
// allocated writes this status word as it is: it lacks bit 28.
inline constexpr std::uint32_t kActUsbNoRequests = 0x00010000;

struct ActMeaning {
    std::uint32_t value;
    const char* meaning;
};

inline constexpr ActMeaning kActMeanings[] = {
    {kActRunning, "adapter started"},
    {kActCreateDeviceFailed, "creating the adapter device object failed"},
    {kActRegisterTestFailed, "register test failed"},
    {kActInterruptTestFailed, "interrupt test failed"},
    {kActConnectInterruptFailed, "connecting the interrupt failed"},
    {kActNotSupported, "adapter not supported, or no serial port for it"},
    {kActIdle, "idle"},
    {kActNoCommonBuffer, "no DMA common buffer"},
    {kActMemoryWindowFailed, "memory-window test failed"},
    {kActNoResources, "resources missing or no DMA adapter"},
    {kActNoMemory, "device start failed: no memory"},
    {kActUsbRequestFailed, "a USB request failed"},
    {kActAdded, "adapter device added"},
    {kActNoControlDevice, "the driver's control device was not found"},
    {kActUsbNoRequests, "read and write requests not available"},
};

// The self tests' detail values carry the interrupt-test result byte in bits
// 24-31, on top of bit 28; these compare the detail value alone. The byte read
// back from bits 24-31 always has bit 4 set (it is bit 28), so a result bit 4
// cannot be told from it.
constexpr bool act_is_register_test_failure(std::uint32_t act) {
    return (act & 0x00FFFFFF) == (kActRegisterTestFailed & 0x00FFFFFF) &&
           (act & kActNotRunning) != 0;
}
constexpr bool act_is_interrupt_test_failure(std::uint32_t act) {
    return (act & 0x00FFFFFF) == (kActInterruptTestFailed & 0x00FFFFFF) &&
           (act & kActNotRunning) != 0;
}
constexpr std::uint8_t act_test_result_byte(std::uint32_t act) {
    return static_cast<std::uint8_t>(act >> 24);
}

// ---- "INFO" -------------------------------------------------------------

inline constexpr std::uint32_t kInfoPassive = 1u << 0;       // clear: terminal adapter family
inline constexpr std::uint32_t kInfoInternalBoard = 1u << 1; // a bus card
inline constexpr std::uint32_t kInfoSerialAdapter = 1u << 2; // terminal adapter on a serial port
inline constexpr std::uint32_t kInfoToneSupport = 1u << 13;
inline constexpr std::uint32_t kInfoFirmwareDownload = 1u << 14;
inline constexpr std::uint32_t kInfoSTInterface = 1u << 15; // clear: U interface

enum class InfoBus : std::uint8_t { isa_pnp = 0, pci = 1, pc_card = 2, usb = 3, serial = 4 };

constexpr InfoBus info_bus(std::uint32_t info) {
    return static_cast<InfoBus>((info >> 4) & 0x0F);
}
constexpr std::uint8_t info_analog_ports(std::uint32_t info) {
    return static_cast<std::uint8_t>((info >> 8) & 0x03);
}
constexpr std::uint8_t info_switch_index(std::uint32_t info) {
    return static_cast<std::uint8_t>((info >> 16) & 0xFF);
}
constexpr std::uint8_t info_card_type(std::uint32_t info) {
    return static_cast<std::uint8_t>(info >> 24);
}

// ---- "SWITCH" -----------------------------------------------------------

inline constexpr std::size_t kSwitchCount = 28;
inline constexpr std::uint8_t kDefaultSwitchIndex = 6; // "EURO ISDN"
inline constexpr std::uint8_t kSwitchJapan = 12;

// The switch names by SwitchIndex, as stored in "SWITCH" (compared ignoring
// case when read).
inline constexpr const char* kSwitchNames[kSwitchCount] = {
    "AUSTRALIA",
    "BELGIUM",
    "CHINA",
    "COLOMBIA",
    "DENMARK",
    "DUTCH",
    "EURO ISDN",
    "FINLAND",
    "FRANCE",
    "GERMANY",
    "ISRAEL",
    "ITALY",
    "JAPAN",
    "KOREA",
    "KOREA-CountrySide",
    "SINGAPORE",
    "SLOVENIA",
    "SOUTH AFRICA",
    "SPAIN",
    "SWEDEN",
    "SWISS",
    "TAIWAN",
    "U.K.",
    "U.S.A. (AT&T/Multi-P)",
    "U.S.A. (AT&T/P-T-P)",
    "U.S.A. (NI1)",
    "U.S.A. (NI2)",
    "U.S.A. (NTI/DMS)",
};

} // namespace orva::registry_names
