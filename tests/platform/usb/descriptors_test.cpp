// The configuration descriptor walks: the host's over a device's bytes and
// the driver's library calls over the descriptor it read.
#include "test_device.h"

#include "ntusb.h"
#include "orva/usb/descriptors.h"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

namespace orva::usb::test {
namespace {

// Pins the layout the other tests index into: one interface with two alternate settings, the first
// with five endpoints in a fixed order and the second with two.
TEST(UsbDescriptors, TheTestDevicesConfigurationParses) {
    const auto parsed = parse_configuration(TestDevice::configuration_bytes());
    ASSERT_TRUE(std::holds_alternative<ConfigurationInfo>(parsed))
        << std::get<DescriptorError>(parsed).reason;
    const auto& configuration = std::get<ConfigurationInfo>(parsed);
    EXPECT_EQ(configuration.value, 1);
    ASSERT_EQ(configuration.interfaces.size(), 2u);
    EXPECT_EQ(configuration.interfaces[0].endpoints.size(), 5u);
    EXPECT_EQ(configuration.interfaces[0].endpoints[2].address, kBulkIn);
    EXPECT_EQ(configuration.interfaces[0].endpoints[2].max_packet, kBulkPacket);
    EXPECT_EQ(configuration.find(0, 1)->endpoints.size(), 2u);
}

// Each case damages one thing in a good configuration. The offsets follow its layout: the header
// takes bytes 0 to 8, the first interface 9 to 17, and endpoints of 7 bytes start at 18, so b[13]
// is the endpoint count and b[20] and b[27] are the first two addresses. The second interface
// starts 23 bytes before the end, 9 + 2 * 7, which puts its alternate setting at size - 20.
TEST(UsbDescriptors, MalformedConfigurationsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> spoil;
    };
    const Case cases[] = {
        {"too short", [](auto& b) { b.resize(5); }},
        {"not a configuration", [](auto& b) { b[1] = 4; }},
        {"total length past the bytes",
         [](auto& b) { b[2] = static_cast<std::uint8_t>(b.size() + 1); }},
        {"total length below the header", [](auto& b) { b[2] = 4, b[3] = 0; }},
        {"descriptor of length zero", [](auto& b) { b[9] = 0; }},
        {"descriptor of length one", [](auto& b) { b[9] = 1; }},
        {"descriptor running past the total", [](auto& b) { b[b.size() - 7] = 9; }},
        {"short interface descriptor", [](auto& b) { b[9] = 5; }},
        {"short endpoint descriptor", [](auto& b) { b[18] = 5; }},
        {"endpoint count that does not match", [](auto& b) { b[13] = 4; }},
        {"endpoint zero", [](auto& b) { b[20] = 0x80; }},
        {"endpoint named twice", [](auto& b) { b[27] = 0x81; }},
        {"endpoint before any interface",
         [](auto& b) {
             b.insert(b.begin() + 9, {7, 5, 0x86, 2, 64, 0, 0});
             // Grows the total by the inserted 7 bytes, so the misplaced endpoint is the only
             // thing wrong; the low byte is enough while the size stays below 256.
             b[2] = static_cast<std::uint8_t>(b.size());
         }},
        {"interface described twice", [](auto& b) { b[b.size() - 20] = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so damage does not add up.
        std::vector<std::uint8_t> bytes = TestDevice::configuration_bytes();
        c.spoil(bytes);
        const auto parsed = parse_configuration(bytes);
        ASSERT_TRUE(std::holds_alternative<DescriptorError>(parsed));
        EXPECT_FALSE(std::get<DescriptorError>(parsed).reason.empty());
    }
}

TEST(UsbDescriptors, LibraryWalksStayInsideTheTotalLength) {
    std::vector<std::uint8_t> bytes = TestDevice::configuration_bytes();
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    // -1 matches any value, so only the interface and alternate numbers choose.
    PUSB_INTERFACE_DESCRIPTOR first =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, 0, -1, -1, -1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->bNumEndpoints, 5);
    PUSB_INTERFACE_DESCRIPTOR alternate =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, 1, -1, -1, -1);
    ASSERT_NE(alternate, nullptr);
    EXPECT_EQ(alternate->bNumEndpoints, 2);
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, configuration, 3, -1, -1, -1, -1),
              nullptr);
    // The walk starts at the interface, so the hit is its first endpoint, the isochronous in one.
    auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(USBD_ParseDescriptors(
        bytes.data(), configuration->wTotalLength, first, USB_ENDPOINT_DESCRIPTOR_TYPE));
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->bEndpointAddress, kIsoIn);

    // A total length that cuts the second interface off hides it; a zero
    // length descriptor ends the walk.
    configuration->wTotalLength = static_cast<USHORT>(bytes.size() - 20);
    // Only 3 of the second interface's 9 bytes are still inside: it starts at size - 23 and the
    // total ends at size - 20.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, 1, -1, -1, -1),
              nullptr);
    // Restored first, so the next miss can come only from the zero length.
    configuration->wTotalLength = static_cast<USHORT>(bytes.size());
    bytes[9] = 0;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(configuration, configuration, 0, 0, -1, -1, -1),
              nullptr);
}

} // namespace
} // namespace orva::usb::test
