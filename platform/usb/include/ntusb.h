// The USB definitions a function driver of the simulated PC compiles
// against: descriptors as they travel on the bus, USB request blocks
// (URBs) as the bus driver takes them through IRP_MJ_INTERNAL_DEVICE_CONTROL
// with IOCTL_INTERNAL_USB_SUBMIT_URB (the URB in Parameters.Others.Argument1),
// their function codes and status codes, and the helpers a driver uses to
// fill them. The records have the layout of a 64-bit Windows kernel (checked
// by tests/platform/usb/layout_test.cpp); descriptors are byte-packed.
#pragma once

#include "ntio.h"

#include <cstddef>

// ---------------------------------------------------------------- descriptors (wire format)

inline constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
// These values appear in bDescriptorType, the second byte of each descriptor, and are what a
// caller passes to USBD_ParseDescriptors as the type to look for.
inline constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
inline constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
inline constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
inline constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;

// Bit 7 of bEndpointAddress gives the direction as the host sees it: set for IN, clear for OUT.
inline constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
// Applies to an endpoint's bmAttributes, not to its address. The higher bits there carry other
// details, so they must be masked off before comparing with the type values below.
inline constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
inline constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
inline constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
inline constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
inline constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;

// Takes the whole bEndpointAddress: 0x81 gives true and 0x02 gives false. Endpoint numbers alone
// do not identify an endpoint, since 0x01 and 0x81 are two different ones.
constexpr bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) {
    return (address & USB_ENDPOINT_DIRECTION_MASK) != 0;
}

#pragma pack(push, 1)
// The two bytes that start each descriptor. A walker reads them through this type, then steps
// bLength bytes to the next descriptor, so a bLength of 0 would never advance.
struct USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
};
using PUSB_COMMON_DESCRIPTOR = USB_COMMON_DESCRIPTOR*;

// 18 bytes on the bus. The bcd fields are binary-coded decimal, so a bcdUSB of 0x0200 reads as
// 2.00, and the fields starting with a lower-case i are string descriptor indexes, where 0 means
// there is no string.
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;

// 9 bytes when packed; natural alignment would round it up to 10, and the descriptors that follow
// it in the same buffer would be read from the wrong place.
struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Covers this descriptor together with the interface, endpoint and other descriptors sent
    // after it, while bLength covers this one alone. A driver therefore usually reads the 9 bytes
    // first to learn how large a buffer the whole set needs.
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    // The number that selects this configuration on the device; it is a value chosen by the
    // device, not an index.
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
};
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;

struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    // Alternate settings share bInterfaceNumber and each has its own interface descriptor, so only
    // the number and the setting together identify one.
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;

// 7 bytes when packed. Natural alignment would make it 8 and shift whatever is read after it in an
// array or a copied block.
struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
using PUSB_ENDPOINT_DESCRIPTOR = USB_ENDPOINT_DESCRIPTOR*;

struct USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    // Declared with one character but runs on to the end of the descriptor, without a terminating
    // null. The count comes from bLength: with 10, (10 - 2) / 2 gives 4 characters. sizeof this
    // record is 4, not the size of a real string.
    WCHAR bString[1];
};
using PUSB_STRING_DESCRIPTOR = USB_STRING_DESCRIPTOR*;
#pragma pack(pop)

// ---------------------------------------------------------------- request codes

inline constexpr ULONG FILE_DEVICE_USB = FILE_DEVICE_UNKNOWN;
inline constexpr ULONG USB_SUBMIT_URB = 0;
inline constexpr ULONG USB_RESET_PORT = 1;
inline constexpr ULONG USB_GET_PORT_STATUS = 4;
// With METHOD_NEITHER the I/O manager neither copies nor maps buffers, which suits a request
// passed as a pointer between kernel drivers. The function number sits above the two method bits,
// so codes 0, 1 and 4 give 0x220003, 0x220007 and 0x220013.
inline constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB =
    CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT =
    CTL_CODE(FILE_DEVICE_USB, USB_RESET_PORT, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS =
    CTL_CODE(FILE_DEVICE_USB, USB_GET_PORT_STATUS, METHOD_NEITHER, FILE_ANY_ACCESS);
// Port status bits answered by IOCTL_INTERNAL_USB_GET_PORT_STATUS.
inline constexpr ULONG USBD_PORT_ENABLED = 0x00000001;
// A separate bit from USBD_PORT_ENABLED, so the two are tested with a mask: a working port answers
// 3, and one that has a device but is disabled answers 2.
inline constexpr ULONG USBD_PORT_CONNECTED = 0x00000002;

// The function code goes into the URB header and decides which member of the _URB union the rest
// of the request is read through. A code paired with the wrong record makes the receiver read
// unrelated fields.
inline constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
inline constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
inline constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
inline constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
inline constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
inline constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
inline constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
inline constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
inline constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
inline constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
inline constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
inline constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
inline constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
inline constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
// The same value under a second name, so a switch cannot have a case for both.
inline constexpr USHORT URB_FUNCTION_RESET_PIPE = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
inline constexpr USHORT URB_FUNCTION_CLASS_OTHER = 0x001F;
inline constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 0x0020;
inline constexpr USHORT URB_FUNCTION_GET_CONFIGURATION = 0x0026;
inline constexpr USHORT URB_FUNCTION_GET_INTERFACE = 0x0027;
// This and the next code are the two halves of URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: this
// one resets the host's side of the pipe, the next clears the stall on the device.
inline constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE = 0x0030;
inline constexpr USHORT URB_FUNCTION_SYNC_CLEAR_STALL = 0x0031;

// TransferFlags.
inline constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0x00000000;
// OUT is 0 and has no bit to test, so the direction is found by testing this bit. A read that may
// end early carries USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, which is 3.
inline constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x00000001;
// Matters for IN transfers: with it, fewer bytes than asked for count as success, and the caller
// reads the true count from TransferBufferLength. Without it, a short read is an error.
inline constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x00000002;
inline constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 0x00000004;
inline constexpr ULONG USBD_DEFAULT_PIPE_TRANSFER = 0x00000008;

// An isochronous transfer's start frame lies within this many frames of
// the current one.
inline constexpr ULONG USBD_ISO_START_FRAME_RANGE = 1024;
inline constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

// ---------------------------------------------------------------- status codes

using USBD_STATUS = LONG;

// Codes from 0x80000000 up do not fit a positive LONG. The cast keeps their bits and makes them
// negative, 0xC0000001 becoming -1073741823, and the tests below rely on that sign.
constexpr USBD_STATUS usbd_status(ULONG value) {
    return static_cast<USBD_STATUS>(value);
}
inline constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0x00000000;
inline constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
inline constexpr USBD_STATUS USBD_STATUS_CRC = usbd_status(0xC0000001);
inline constexpr USBD_STATUS USBD_STATUS_STALL_PID = usbd_status(0xC0000004);
inline constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = usbd_status(0xC0000005);
inline constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = usbd_status(0xC0000008);
inline constexpr USBD_STATUS USBD_STATUS_DATA_UNDERRUN = usbd_status(0xC0000009);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = usbd_status(0xC000000C);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_UNDERRUN = usbd_status(0xC000000D);
inline constexpr USBD_STATUS USBD_STATUS_NOT_ACCESSED = usbd_status(0xC000000F);
inline constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = usbd_status(0xC0000030);
// The codes starting with 8 have the sign bit set just like those starting with C, so USBD_ERROR
// is true for both groups.
inline constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = usbd_status(0x80000200);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = usbd_status(0x80000300);
inline constexpr USBD_STATUS USBD_STATUS_ERROR_BUSY = usbd_status(0x80000400);
inline constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = usbd_status(0x80000600);
inline constexpr USBD_STATUS USBD_STATUS_NO_BANDWIDTH = usbd_status(0x80000700);
inline constexpr USBD_STATUS USBD_STATUS_ERROR_SHORT_TRANSFER = usbd_status(0x80000900);
inline constexpr USBD_STATUS USBD_STATUS_BAD_START_FRAME = usbd_status(0xC0000A00);
inline constexpr USBD_STATUS USBD_STATUS_ISOCH_REQUEST_FAILED = usbd_status(0xC0000B00);
inline constexpr USBD_STATUS USBD_STATUS_NOT_SUPPORTED = usbd_status(0xC0000E00);
inline constexpr USBD_STATUS USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR = usbd_status(0xC0000F00);
inline constexpr USBD_STATUS USBD_STATUS_INSUFFICIENT_RESOURCES = usbd_status(0xC0001000);
inline constexpr USBD_STATUS USBD_STATUS_SET_CONFIG_FAILED = usbd_status(0xC0002000);
inline constexpr USBD_STATUS USBD_STATUS_BUFFER_TOO_SMALL = usbd_status(0xC0003000);
inline constexpr USBD_STATUS USBD_STATUS_INTERFACE_NOT_FOUND = usbd_status(0xC0004000);
inline constexpr USBD_STATUS USBD_STATUS_TIMEOUT = usbd_status(0xC0006000);
inline constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = usbd_status(0xC0007000);
inline constexpr USBD_STATUS USBD_STATUS_CANCELED = usbd_status(0xC0010000);
inline constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_BY_HW = usbd_status(0xC0020000);
inline constexpr USBD_STATUS USBD_STATUS_ISO_NA_LATE_USBPORT = usbd_status(0xC0040000);

// Tests only the sign, so USBD_STATUS_PENDING (0x40000000) passes as well. Code that needs a
// finished request must rule out USBD_PENDING too.
constexpr bool USBD_SUCCESS(USBD_STATUS status) {
    return status >= 0;
}
// Looks at the top two bits, which must be 01. The cast to unsigned keeps the shift from copying
// the sign: 0x40000000 gives 1, 0xC0000001 gives 3 and 0 gives 0.
constexpr bool USBD_PENDING(USBD_STATUS status) {
    return (static_cast<ULONG>(status) >> 30) == 1;
}
constexpr bool USBD_ERROR(USBD_STATUS status) {
    return status < 0;
}

// ---------------------------------------------------------------- pipes and interfaces

using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

// The values match the low two bits of an endpoint's bmAttributes, so a masked attribute byte
// converts directly: 0x02 is UsbdPipeTypeBulk. Changing a number here would break that match.
enum USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

// Carries data both ways in a select request: the driver sets the transfer limit before sending,
// and the bus driver describes the endpoint in the same record. It takes 24 bytes.
struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize; // filled by the bus driver
    UCHAR EndpointAddress;    // filled by the bus driver
    UCHAR Interval;           // filled by the bus driver
    USBD_PIPE_TYPE PipeType;  // filled by the bus driver
    // The value that later transfer, abort and reset requests carry in their own PipeHandle to
    // name this pipe.
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize; // set by the driver before the request
    ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;

struct USBD_INTERFACE_INFORMATION {
    // Records of several interfaces lie back to back with different pipe counts, so the next one
    // is found by stepping Length bytes, not by sizeof or array indexing.
    USHORT Length; // of this record with all its pipes
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    // Says how many entries of Pipes are real. It can be 0, although the record still has room for
    // one entry.
    ULONG NumberOfPipes;
    // Must stay the last field: the array runs past its declared bound into memory allocated
    // behind the record, up to NumberOfPipes entries.
    USBD_PIPE_INFORMATION Pipes[1];
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;

// One pipe is already part of the record, so only the others are added: 3 endpoints give 48 + 2 *
// 24 = 96 bytes. The test for 0 keeps the unsigned subtraction from wrapping, so 0 and 1 endpoints
// both give 48.
constexpr USHORT GET_USBD_INTERFACE_SIZE(ULONG numEndpoints) {
    return static_cast<USHORT>(sizeof(USBD_INTERFACE_INFORMATION) +
                               (numEndpoints == 0 ? 0 : numEndpoints - 1) *
                                   sizeof(USBD_PIPE_INFORMATION));
}

// One entry per packet of an isochronous transfer. Packets succeed or fail on their own, so a
// driver has to look at each Status and not only at the one in the URB header.
struct USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;       // from the start of the transfer buffer
    ULONG Length;       // in: the bytes received
    USBD_STATUS Status; // of this packet
};
using PUSBD_ISO_PACKET_DESCRIPTOR = USBD_ISO_PACKET_DESCRIPTOR*;

// ---------------------------------------------------------------- URBs

struct _URB;

// Placed first in each request record, so the bus driver can read the function and length before
// it knows which kind of request it holds.
struct _URB_HEADER {
    USHORT Length; // of the whole request block
    USHORT Function;
    // Holds the outcome once the request is completed; the build helpers below do not set it.
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// Room the host controller may use while it owns the request.
struct _URB_HCD_AREA {
    // Eight pointers, 64 bytes. In the transfer records this space comes before the setup fields,
    // so changing its size would move them all.
    PVOID Reserved8[8];
};

// Sent once to configure the device. The interface records go out with the driver's choices and
// come back with handles and pipe details, so the block has to stay allocated until the request
// completes.
struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor; // null: unconfigure
    // Returned by the bus driver; UsbBuildSelectInterfaceRequest needs it later to change an
    // alternate setting.
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // Starts 40 bytes into the request. With more than one interface, the second record begins
    // Interface.Length bytes further on, outside the declared structure.
    USBD_INTERFACE_INFORMATION Interface; // one per interface, back to back
};

struct _URB_SELECT_INTERFACE {
    _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// Shared by the abort, reset and clear-stall functions; the header's Function tells them apart.
struct _URB_PIPE_REQUEST {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    _URB_HEADER Hdr;
    ULONG FrameNumber;
};

struct _URB_CONTROL_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle; // null with USBD_DEFAULT_PIPE_TRANSFER
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL; // used instead of TransferBuffer when set
    _URB* UrbLink;
    _URB_HCD_AREA hca;
    // The setup packet exactly as sent, with 16-bit values low byte first. Reading the 18-byte
    // device descriptor is 80 06 00 01 00 00 12 00: request type, request, value 0x0100, index 0
    // and length 18.
    UCHAR SetupPacket[8];
};

// Matches _URB_CONTROL_TRANSFER field by field up to the setup packet, so the pipe, flags and
// buffer fields have the same offsets in both.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    _URB* UrbLink;
    _URB_HCD_AREA hca;
};

struct _URB_ISOCH_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    _URB* UrbLink;
    _URB_HCD_AREA hca;
    ULONG StartFrame; // set by the bus driver with USBD_START_ISO_TRANSFER_ASAP
    ULONG NumberOfPackets;
    ULONG ErrorCount; // packets that failed
    // Must stay last, as the array continues behind the record for NumberOfPackets entries.
    // GET_ISO_URB_SIZE gives the bytes to allocate.
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    _URB_HEADER Hdr;
    // Together with Reserved0 this fills the place of PipeHandle and TransferFlags in the other
    // transfer records, which keeps the buffer fields at common offsets.
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    _URB* UrbLink;
    _URB_HCD_AREA hca;
    // The fields from here on overlay the eight setup bytes of a control transfer. Index comes
    // before DescriptorType because the setup value is sent low byte first, with the type in its
    // high byte: type 1 and index 0 make 0x0100.
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    _URB* UrbLink;
    _URB_HCD_AREA hca;
    // This and the fields after it again lie where the setup packet would be: request type,
    // request, value, index and, in Reserved1, the length. Reordering them would change what lands
    // in each setup field.
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength; // 1
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    _URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR Reserved1[8];
};

struct _URB_CONTROL_GET_INTERFACE_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength; // 1
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    _URB* UrbLink;
    _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    // The four reserved bytes before it cover the setup packet's type, request and value, which
    // puts the interface number in the index position.
    USHORT Interface;
    USHORT Reserved2;
};

// The union is 152 bytes, the size of its largest member, but real requests are often smaller or
// larger: a bulk transfer takes 128, and isochronous requests grow with their packets. Clear or
// copy a request by its allocated length, never by sizeof this type.
struct _URB {
    union {
        _URB_HEADER UrbHeader;
        _URB_SELECT_INTERFACE UrbSelectInterface;
        _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        _URB_PIPE_REQUEST UrbPipeRequest;
        _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        _URB_CONTROL_TRANSFER UrbControlTransfer;
        _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
        _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
        _URB_CONTROL_GET_INTERFACE_REQUEST UrbControlGetInterfaceRequest;
    };
};
using URB = _URB;
using PURB = _URB*;

// The record already has one packet, so the result leaves room for one more than asked: 8 packets
// give 152 + 8 * 12 = 248 bytes. The result is a USHORT, which limits the count to 5448 packets.
constexpr USHORT GET_ISO_URB_SIZE(ULONG numberOfPackets) {
    return static_cast<USHORT>(sizeof(_URB_ISOCH_TRANSFER) +
                               numberOfPackets * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
}

// The record already has one interface with one pipe. For 2 interfaces with 5 pipes in total this
// gives 88 + 48 + 3 * 24 = 208 bytes. The sum agrees with GET_USBD_INTERFACE_SIZE when there is at
// least one interface and each has at least one pipe.
constexpr USHORT GET_SELECT_CONFIGURATION_REQUEST_SIZE(ULONG totalInterfaces, ULONG totalPipes) {
    return static_cast<USHORT>(sizeof(_URB_SELECT_CONFIGURATION) +
                               (totalInterfaces - 1) * sizeof(USBD_INTERFACE_INFORMATION) +
                               (totalPipes - totalInterfaces) * sizeof(USBD_PIPE_INFORMATION));
}

// One pipe is already counted in the record, so 3 pipes give 80 + 2 * 24 = 128 bytes.
constexpr USHORT GET_SELECT_INTERFACE_REQUEST_SIZE(ULONG totalPipes) {
    return static_cast<USHORT>(sizeof(_URB_SELECT_INTERFACE) +
                               (totalPipes - 1) * sizeof(USBD_PIPE_INFORMATION));
}

// ---------------------------------------------------------------- building URBs

inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType,
                                         UCHAR descriptorIndex, USHORT languageId,
                                         PVOID transferBuffer, PMDL transferBufferMDL,
                                         ULONG transferBufferLength, PURB link) {
    // Like the other helpers here, this sets only the fields its arguments describe. The header's
    // status and device handle and the reserved fields keep their old contents, so the caller
    // should start from zeroed memory.
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbHeader.Length = length;
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    request.TransferBufferLength = transferBufferLength;
    request.TransferBufferMDL = transferBufferMDL;
    request.TransferBuffer = transferBuffer;
    request.DescriptorType = descriptorType;
    request.Index = descriptorIndex;
    request.LanguageId = languageId;
    request.UrbLink = link;
}

// A null descriptor builds the request that unconfigures the device.
inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configuration) {
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = length;
    // The interface records are left alone: when there is a configuration to select, the caller
    // fills them after the call, or uses USBD_CreateConfigurationRequestEx instead.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configuration;
}

inline void UsbBuildSelectInterfaceRequest(PURB urb, USHORT length,
                                           USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting) {
    // NumberOfPipes and the pipes' MaximumTransferSize are not set here, so the caller fills them
    // before sending the request.
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbHeader.Length = length;
    urb->UrbSelectInterface.ConfigurationHandle = configurationHandle;
    urb->UrbSelectInterface.Interface.AlternateSetting = alternateSetting;
    urb->UrbSelectInterface.Interface.InterfaceNumber = interfaceNumber;
    // What remains after the first 32 bytes is the interface record with its pipes. For 3 pipes,
    // 128 - 32 = 96, the same as GET_USBD_INTERFACE_SIZE(3), so length should come from
    // GET_SELECT_INTERFACE_REQUEST_SIZE.
    urb->UrbSelectInterface.Interface.Length =
        static_cast<USHORT>(length - offsetof(_URB_SELECT_INTERFACE, Interface));
}

// `function` is one of the URB_FUNCTION_VENDOR_* and URB_FUNCTION_CLASS_* codes.
inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, PMDL transferBufferMDL,
                                  ULONG transferBufferLength, PURB link) {
    // Stored unchecked. The code settles both whether the request is vendor or class and who
    // receives it, so neither has to be given in reservedBits.
    urb->UrbHeader.Function = function;
    urb->UrbHeader.Length = length;
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& vendor = urb->UrbControlVendorClassRequest;
    vendor.TransferBufferLength = transferBufferLength;
    vendor.TransferBufferMDL = transferBufferMDL;
    vendor.TransferBuffer = transferBuffer;
    vendor.RequestTypeReservedBits = reservedBits;
    vendor.Request = request;
    vendor.Value = value;
    vendor.Index = index;
    // Gives the direction of the data stage; with USBD_TRANSFER_DIRECTION_IN missing, the buffer
    // is sent to the device.
    vendor.TransferFlags = transferFlags;
    vendor.UrbLink = link;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length,
                                                   USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PMDL transferBufferMDL,
                                                   ULONG transferBufferLength, ULONG transferFlags,
                                                   PURB link) {
    // One function serves both kinds, because the pipe handle already stands for an endpoint of a
    // known type.
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbHeader.Length = length;
    _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb->UrbBulkOrInterruptTransfer;
    transfer.PipeHandle = pipeHandle;
    transfer.TransferBufferLength = transferBufferLength;
    transfer.TransferBufferMDL = transferBufferMDL;
    transfer.TransferBuffer = transferBuffer;
    transfer.TransferFlags = transferFlags;
    transfer.UrbLink = link;
}

// The caller fills StartFrame (or sets USBD_START_ISO_TRANSFER_ASAP) and
// the packets' offsets.
inline void UsbBuildIsochronousRequest(PURB urb, USBD_PIPE_HANDLE pipeHandle, PVOID transferBuffer,
                                       PMDL transferBufferMDL, ULONG transferBufferLength,
                                       ULONG transferFlags, ULONG numberOfPackets) {
    urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    // The length is worked out here and not passed in, so the block must have been allocated with
    // at least GET_ISO_URB_SIZE(numberOfPackets) bytes; sizeof(URB) is enough for one packet only.
    urb->UrbHeader.Length = GET_ISO_URB_SIZE(numberOfPackets);
    _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    iso.PipeHandle = pipeHandle;
    iso.TransferFlags = transferFlags;
    iso.TransferBufferLength = transferBufferLength;
    iso.TransferBuffer = transferBuffer;
    iso.TransferBufferMDL = transferBufferMDL;
    iso.NumberOfPackets = numberOfPackets;
    // There is no link argument, so the field is cleared and does not keep an old pointer from a
    // reused request.
    iso.UrbLink = nullptr;
}

// URB_FUNCTION_ABORT_PIPE, URB_FUNCTION_RESET_PIPE and its SYNC variants.
inline void UsbBuildPipeRequest(PURB urb, USHORT function, USBD_PIPE_HANDLE pipeHandle) {
    urb->UrbHeader.Function = function;
    // A pipe request has no variable part, so its length is fixed and the caller needs room for
    // this record only.
    urb->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb->UrbPipeRequest.PipeHandle = pipeHandle;
}

// Only the header is filled; the answer is read from FrameNumber after the request has completed
// successfully.
inline void UsbBuildGetCurrentFrameNumberRequest(PURB urb) {
    urb->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    urb->UrbHeader.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
}

// ---------------------------------------------------------------- descriptor parsing and
// configuration requests

struct USBD_INTERFACE_LIST_ENTRY {
    // Set by the caller, commonly from USBD_ParseConfigurationDescriptorEx. A null here marks the
    // end of the list, so an array for 2 interfaces needs 3 entries, and a failed search stored
    // unchecked would cut the list short.
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface; // filled by USBD_CreateConfigurationRequestEx
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

// The first descriptor of the type at or after `startPosition` within the
// `totalLength` bytes from `descriptorBuffer`, or null. A descriptor whose
// bLength is 0 or runs past the end ends the walk.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength,
                                             PVOID startPosition, LONG descriptorType);

// The first interface descriptor at or after `startPosition` that matches
// each criterion not -1, within the configuration's wTotalLength.
PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                    PVOID startPosition, LONG interfaceNumber,
                                    LONG alternateSetting, LONG interfaceClass,
                                    LONG interfaceSubClass, LONG interfaceProtocol);

// A select-configuration URB from the non-paged pool for the interfaces of
// the list (ending with a null InterfaceDescriptor), each list entry's
// Interface pointing into it with its pipes' MaximumTransferSize preset to
// USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE; null when the list is empty or the
// pool has no room. The caller frees it with ExFreePool.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList);
