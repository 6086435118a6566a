// The request blocks and descriptors have the layout of a 64-bit Windows
// kernel: offsets and sizes as the Windows Driver Kit documents them.
#include "ntusb.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// Compares how the compiler lays out the USB structures from ntusb.h with fixed byte counts. The
// two macros turn each structure or field into a row holding a printable name, the compiler's
// value and the expected literal, and a single test loops over those rows. The last checks cover a
// control code and two size macros, which yield computed values rather than a field position and
// so stand outside the table.
struct Layout {
    const char* name;
    std::size_t actual;
    // Written by hand as a literal, so a changed structure cannot alter both sides of the
    // comparison.
    std::size_t expected;
};

// Stringizing joins type and field into one label: AT(_URB_HEADER, Status, 4) gives
// "_URB_HEADER.Status", the offset from offsetof, and 4. The initializer is positional, so its
// order must match the members of Layout; the two size_t values would swap without a compile
// error.
#define AT(type, field, expected)                                                                  \
    Layout {                                                                                       \
#type "." #field, offsetof(type, field), expected                                          \
    }
#define SIZE(type, expected)                                                                       \
    Layout {                                                                                       \
        "sizeof " #type, sizeof(type), expected                                                    \
    }

TEST(UsbLayout, RecordsHaveTheWindows64BitLayout) {
    // Sizes include padding, and nested structures add up. In _URB_HEADER the flags at 16 end at
    // 20, and the 8-byte handle's alignment rounds the size to 24, where the request-specific
    // fields begin. _URB_SELECT_CONFIGURATION is 40 bytes up to Interface plus 48 for one
    // USBD_INTERFACE_INFORMATION, giving 88. The descriptors have no such padding, hence odd sizes
    // such as 9 and 7.
    const Layout layouts[] = {
        SIZE(USB_DEVICE_DESCRIPTOR, 18),
        SIZE(USB_CONFIGURATION_DESCRIPTOR, 9),
        SIZE(USB_INTERFACE_DESCRIPTOR, 9),
        SIZE(USB_ENDPOINT_DESCRIPTOR, 7),
        SIZE(USB_COMMON_DESCRIPTOR, 2),
        AT(USB_DEVICE_DESCRIPTOR, idVendor, 8),
        AT(USB_DEVICE_DESCRIPTOR, bNumConfigurations, 17),
        AT(USB_CONFIGURATION_DESCRIPTOR, wTotalLength, 2),
        AT(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize, 4),
        AT(USB_STRING_DESCRIPTOR, bString, 2),

        SIZE(_URB_HEADER, 24),
        AT(_URB_HEADER, Function, 2),
        AT(_URB_HEADER, Status, 4),
        AT(_URB_HEADER, UsbdDeviceHandle, 8),
        AT(_URB_HEADER, UsbdFlags, 16),
        SIZE(_URB_HCD_AREA, 64),

        SIZE(USBD_PIPE_INFORMATION, 24),
        AT(USBD_PIPE_INFORMATION, EndpointAddress, 2),
        AT(USBD_PIPE_INFORMATION, Interval, 3),
        AT(USBD_PIPE_INFORMATION, PipeType, 4),
        AT(USBD_PIPE_INFORMATION, PipeHandle, 8),
        AT(USBD_PIPE_INFORMATION, MaximumTransferSize, 16),
        AT(USBD_PIPE_INFORMATION, PipeFlags, 20),
        SIZE(USBD_INTERFACE_INFORMATION, 48),
        AT(USBD_INTERFACE_INFORMATION, InterfaceNumber, 2),
        AT(USBD_INTERFACE_INFORMATION, Class, 4),
        AT(USBD_INTERFACE_INFORMATION, InterfaceHandle, 8),
        AT(USBD_INTERFACE_INFORMATION, NumberOfPipes, 16),
        AT(USBD_INTERFACE_INFORMATION, Pipes, 24),
        SIZE(USBD_ISO_PACKET_DESCRIPTOR, 12),
        SIZE(USBD_INTERFACE_LIST_ENTRY, 16),

        AT(_URB_SELECT_CONFIGURATION, ConfigurationDescriptor, 24),
        AT(_URB_SELECT_CONFIGURATION, ConfigurationHandle, 32),
        AT(_URB_SELECT_CONFIGURATION, Interface, 40),
        SIZE(_URB_SELECT_CONFIGURATION, 88),
        AT(_URB_SELECT_INTERFACE, ConfigurationHandle, 24),
        AT(_URB_SELECT_INTERFACE, Interface, 32),
        SIZE(_URB_SELECT_INTERFACE, 80),
        AT(_URB_PIPE_REQUEST, PipeHandle, 24),
        SIZE(_URB_PIPE_REQUEST, 40),
        AT(_URB_GET_CURRENT_FRAME_NUMBER, FrameNumber, 24),
        SIZE(_URB_GET_CURRENT_FRAME_NUMBER, 32),

        AT(_URB_CONTROL_TRANSFER, PipeHandle, 24),
        AT(_URB_CONTROL_TRANSFER, TransferFlags, 32),
        AT(_URB_CONTROL_TRANSFER, TransferBufferLength, 36),
        AT(_URB_CONTROL_TRANSFER, TransferBuffer, 40),
        AT(_URB_CONTROL_TRANSFER, TransferBufferMDL, 48),
        AT(_URB_CONTROL_TRANSFER, UrbLink, 56),
        AT(_URB_CONTROL_TRANSFER, hca, 64),
        AT(_URB_CONTROL_TRANSFER, SetupPacket, 128),
        SIZE(_URB_CONTROL_TRANSFER, 136),
        AT(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength, 36),
        AT(_URB_BULK_OR_INTERRUPT_TRANSFER, hca, 64),
        SIZE(_URB_BULK_OR_INTERRUPT_TRANSFER, 128),
        AT(_URB_ISOCH_TRANSFER, StartFrame, 128),
        AT(_URB_ISOCH_TRANSFER, NumberOfPackets, 132),
        AT(_URB_ISOCH_TRANSFER, ErrorCount, 136),
        AT(_URB_ISOCH_TRANSFER, IsoPacket, 140),
        SIZE(_URB_ISOCH_TRANSFER, 152),
        AT(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength, 36),
        AT(_URB_CONTROL_DESCRIPTOR_REQUEST, Index, 130),
        AT(_URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType, 131),
        AT(_URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId, 132),
        SIZE(_URB_CONTROL_DESCRIPTOR_REQUEST, 136),
        AT(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags, 32),
        AT(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, RequestTypeReservedBits, 128),
        AT(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request, 129),
        AT(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value, 130),
        AT(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index, 132),
        SIZE(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, 136),
        AT(_URB_CONTROL_GET_INTERFACE_REQUEST, Interface, 132),
        SIZE(_URB_CONTROL_GET_CONFIGURATION_REQUEST, 136),
    };
    // EXPECT_EQ does not stop the test, so one run reports every mismatched row; the streamed name
    // tells which row failed, since the values alone are bare numbers.
    for (const Layout& layout : layouts) {
        EXPECT_EQ(layout.actual, layout.expected) << layout.name;
    }
    // CTL_CODE packing puts the device type, 0x22, in the upper 16 bits and the transfer method, 3
    // for METHOD_NEITHER, in the lowest two.
    EXPECT_EQ(IOCTL_INTERNAL_USB_SUBMIT_URB, 0x00220003u);
    // The 152 bytes already contain one packet descriptor, yet all 16 are added on top: 152 + 192
    // = 344.
    EXPECT_EQ(GET_ISO_URB_SIZE(16), 152 + 16 * 12);
    // Here the pipe built into the 88 bytes does count, so one interface with four pipes adds only
    // three more: 88 + 72 = 160.
    EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 4), 88 + 3 * 24);
}

} // namespace
