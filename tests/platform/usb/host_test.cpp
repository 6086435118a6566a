// The host controller seen from a function driver: URBs sent to the PDO of
// the test device, their USBD and IRP statuses, what the device saw, and in
// which virtual frame each transfer ran and completed.
#include "usb_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace orva::usb::test {
namespace {

// Gives each test its own machine, with its own kernel, host and test device, so pending transfers
// and stale handles never carry over.
class UsbHost : public ::testing::Test {
  protected:
    UsbMachine m;

    // Looks the handle up at the time of the call, so it follows the last configure; an address
    // outside that configuration throws. The table is not refreshed by select requests a test
    // builds itself, nor by an unplug, and some tests use this to get hold of stale handles.
    USBD_PIPE_HANDLE pipe(std::uint8_t address) { return m.pipes.at(address).PipeHandle; }
};

// ---------------------------------------------------------------- descriptors and configuration

TEST_F(UsbHost, DescriptorsComeFromTheDeviceTruncatedToTheBuffer) {
    struct Case {
        const char* name;
        UCHAR type;
        UCHAR index;
        ULONG buffer;
        USBD_STATUS usbd;
        ULONG transferred;
        UCHAR first_byte;
    };
    // Asking for 265 bytes when the device has fewer gives what it has, and the length in the URB
    // tells how much that was.
    const std::size_t config_size = TestDevice::configuration_bytes().size();
    // The first byte is the descriptor's own length, so an 8-byte read of the device descriptor
    // still shows 18. A string descriptor is 2 bytes of header and 2 per character: 10 bytes hold
    // four characters, and the language list's 4 hold one language.
    const Case cases[] = {
        {"device", USB_DEVICE_DESCRIPTOR_TYPE, 0, 18, USBD_STATUS_SUCCESS, 18, 18},
        {"device, first 8 bytes", USB_DEVICE_DESCRIPTOR_TYPE, 0, 8, USBD_STATUS_SUCCESS, 8, 18},
        {"configuration header", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9, USBD_STATUS_SUCCESS, 9,
         9},
        {"configuration whole", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 265, USBD_STATUS_SUCCESS,
         static_cast<ULONG>(config_size), 9},
        {"languages", USB_STRING_DESCRIPTOR_TYPE, 0, 255, USBD_STATUS_SUCCESS, 4, 4},
        {"string 1", USB_STRING_DESCRIPTOR_TYPE, 1, 255, USBD_STATUS_SUCCESS, 10, 10},
        {"missing string stalls", USB_STRING_DESCRIPTOR_TYPE, 9, 255, USBD_STATUS_STALL_PID, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> buffer(c.buffer, 0);
        UrbBlock urb;
        UsbBuildGetDescriptorRequest(urb.get(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), c.type,
                                     c.index, 0x0409, buffer.data(), nullptr, c.buffer, nullptr);
        // The request goes over the bus, so the driver is told it is pending and the completion
        // comes later, at DISPATCH_LEVEL.
        const Call& call = m.run(urb.get());
        EXPECT_EQ(call.returned, STATUS_PENDING);
        EXPECT_EQ(call.usbd, c.usbd);
        EXPECT_EQ(call.status, irp_status_for(c.usbd));
        EXPECT_EQ(call.irql, DISPATCH_LEVEL);
        if (USBD_SUCCESS(c.usbd)) {
            // The host overwrites the requested length with the count that arrived.
            EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, c.transferred);
            EXPECT_EQ(buffer[0], c.first_byte);
        }
    }
}

TEST_F(UsbHost, SelectConfigurationGivesPipesAndNewSelectionsMakeOldHandlesStale) {
    ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
    EXPECT_EQ(m.device.configuration, 1);
    EXPECT_EQ(m.host->configuration("usb0"), 1);
    ASSERT_EQ(m.pipes.size(), 5u);
    struct Expected {
        std::uint8_t address;
        USBD_PIPE_TYPE type;
        USHORT max_packet;
    };
    // Type and packet size differ with the endpoint, while the transfer limit is the library's
    // default for all five pipes.
    for (const Expected& e : {Expected{kIsoIn, UsbdPipeTypeIsochronous, kIsoPacket},
                              Expected{kIsoOut, UsbdPipeTypeIsochronous, kIsoPacket},
                              Expected{kBulkIn, UsbdPipeTypeBulk, kBulkPacket},
                              Expected{kBulkOut, UsbdPipeTypeBulk, kBulkPacket},
                              Expected{kInterruptIn, UsbdPipeTypeInterrupt, 8}}) {
        const USBD_PIPE_INFORMATION& info = m.pipes.at(e.address);
        EXPECT_EQ(info.PipeType, e.type) << int(e.address);
        EXPECT_EQ(info.MaximumPacketSize, e.max_packet) << int(e.address);
        EXPECT_EQ(info.MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
        EXPECT_NE(info.PipeHandle, nullptr);
    }
    // Kept from the first selection. Configuring again, even with the same configuration, gives
    // new handles and makes these stale.
    const USBD_PIPE_HANDLE old_bulk = pipe(kBulkOut);
    const USBD_CONFIGURATION_HANDLE old_configuration = m.configuration;
    ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
    EXPECT_NE(pipe(kBulkOut), old_bulk);

    // The old configuration handle and pipe handle no longer work.
    UCHAR byte = 0;
    UrbBlock bulk;
    build_bulk(bulk.get(), old_bulk, &byte, 1, 0);
    EXPECT_EQ(m.run(bulk.get()).usbd, USBD_STATUS_INVALID_PIPE_HANDLE);
    // Room for two pipes, the number alternate 1 has. The block is used twice, first with the
    // stale configuration handle and then with the live one.
    UrbBlock select(GET_SELECT_INTERFACE_REQUEST_SIZE(2));
    UsbBuildSelectInterfaceRequest(select.get(), GET_SELECT_INTERFACE_REQUEST_SIZE(2),
                                   old_configuration, 0, 1);
    EXPECT_EQ(m.run(select.get()).usbd, USBD_STATUS_INVALID_PARAMETER);

    // Alternate 1 keeps the bulk pair; the isochronous pipes go.
    UsbBuildSelectInterfaceRequest(select.get(), GET_SELECT_INTERFACE_REQUEST_SIZE(2),
                                   m.configuration, 0, 1);
    const Call& selected = m.run(select.get());
    ASSERT_EQ(selected.usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(selected.returned, STATUS_SUCCESS);
    EXPECT_EQ(m.device.alternate, 1);
    EXPECT_EQ(select->UrbSelectInterface.Interface.NumberOfPipes, 2u);
    UrbBlock iso(GET_ISO_URB_SIZE(1));
    std::vector<UCHAR> data(kIsoPacket);
    // The handle is still the one from alternate 0, because only configure refreshes the table;
    // alternate 1 has no such endpoint.
    build_iso(iso.get(), pipe(kIsoIn), data.data(), 1, kIsoPacket, USBD_START_ISO_TRANSFER_ASAP);
    EXPECT_EQ(m.run(iso.get()).usbd, USBD_STATUS_INVALID_PIPE_HANDLE);

    // Unconfiguring leaves no pipe and stops the frame clock.
    UrbBlock none;
    UsbBuildSelectConfigurationRequest(none.get(), sizeof(_URB_SELECT_CONFIGURATION), nullptr);
    EXPECT_EQ(m.run(none.get()).usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(m.device.configuration, 0);
    // This handle came from the alternate 1 selection and was good until the device was
    // unconfigured.
    build_bulk(bulk.get(), select->UrbSelectInterface.Interface.Pipes[0].PipeHandle, &byte, 1, 0);
    EXPECT_EQ(m.run(bulk.get()).usbd, USBD_STATUS_INVALID_PIPE_HANDLE);
    // A running frame clock would keep the kernel busy, so it can become idle only once the clock
    // has stopped.
    EXPECT_EQ(m.kernel.run_until_idle(), kernel::RunResult::Idle);
    EXPECT_FALSE(m.host->frame_clock_running());
}

// ---------------------------------------------------------------- refused requests

TEST_F(UsbHost, BadRequestsFailWithTheirStatus) {
    ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
    // Larger than the 4097 bytes asked for below, so that request is refused for the pipe's limit
    // and not for the memory behind it.
    std::vector<UCHAR> buffer(8192);
    struct Case {
        const char* name;
        std::function<void(PURB)> build;
        USBD_STATUS usbd;
    };
    const USBD_PIPE_HANDLE bulk_out = pipe(kBulkOut);
    const USBD_PIPE_HANDLE iso_in = pipe(kIsoIn);
    const USBD_PIPE_HANDLE iso_out = pipe(kIsoOut);
    // Describes 10 bytes, so a 64-byte transfer through it runs out. It lives outside the lambda
    // because the URB points to it.
    MDL short_mdl{};
    short_mdl.StartVa = buffer.data();
    short_mdl.ByteCount = 10;
    MmBuildMdlForNonPagedPool(&short_mdl);
    // A builder usually fills a valid request and then breaks one field, so the status can be put
    // down to that field. The lambdas capture by reference and run in the loop below, while the
    // handles and buffers are still in scope.
    const Case cases[] = {
        {"header length too small",
         [&](PURB urb) {
             build_bulk(urb, bulk_out, buffer.data(), 1, 0);
             urb->UrbHeader.Length = 4;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"bulk request shorter than its record",
         [&](PURB urb) {
             build_bulk(urb, bulk_out, buffer.data(), 1, 0);
             // Covers the header but ends inside the transfer record, so the later fields lie
             // outside what the caller declared.
             urb->UrbHeader.Length = sizeof(_URB_HEADER) + 8;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"unknown function",
         [&](PURB urb) {
             build_bulk(urb, bulk_out, buffer.data(), 1, 0);
             urb->UrbHeader.Function = 0x0099;
         },
         USBD_STATUS_INVALID_URB_FUNCTION},
        {"unknown pipe handle",
         [&](PURB urb) {
             build_bulk(urb, reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), buffer.data(), 1, 0);
         },
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"null pipe handle", [&](PURB urb) { build_bulk(urb, nullptr, buffer.data(), 1, 0); },
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"bulk longer than the pipe's maximum transfer",
         [&](PURB urb) { build_bulk(urb, bulk_out, buffer.data(), 4097, 0); },
         USBD_STATUS_INVALID_PARAMETER},
        {"no buffer for the length", [&](PURB urb) { build_bulk(urb, bulk_out, nullptr, 16, 0); },
         USBD_STATUS_INVALID_PARAMETER},
        {"MDL shorter than the length",
         [&](PURB urb) {
             UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                                    bulk_out, nullptr, &short_mdl, 64, 0, nullptr);
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"bulk request on an isochronous pipe",
         [&](PURB urb) { build_bulk(urb, iso_in, buffer.data(), 18, 0); },
         USBD_STATUS_INVALID_PARAMETER},
        {"isochronous with no packets",
         [&](PURB urb) {
             build_iso(urb, iso_in, buffer.data(), 1, kIsoPacket, USBD_START_ISO_TRANSFER_ASAP);
             urb->UrbIsochronousTransfer.NumberOfPackets = 0;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"isochronous packets beyond the request's length",
         [&](PURB urb) {
             build_iso(urb, iso_in, buffer.data(), 4, kIsoPacket, USBD_START_ISO_TRANSFER_ASAP);
             // The block was built for four packet descriptors; a count of 200 would make the host
             // read descriptors beyond the declared length.
             urb->UrbIsochronousTransfer.NumberOfPackets = 200;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"isochronous packet offset past the buffer",
         [&](PURB urb) {
             build_iso(urb, iso_in, buffer.data(), 4, kIsoPacket, USBD_START_ISO_TRANSFER_ASAP);
             urb->UrbIsochronousTransfer.IsoPacket[0].Offset = 1000;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"isochronous out packet larger than the endpoint's",
         [&](PURB urb) {
             build_iso(urb, iso_out, buffer.data(), 2, kIsoPacket + 1,
                       USBD_START_ISO_TRANSFER_ASAP);
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"isochronous start frame out of range",
         [&](PURB urb) {
             // No ASAP flag, so the given frame counts. It is taken when the builder runs, which
             // keeps it 2000 frames ahead of the present.
             build_iso(urb, iso_in, buffer.data(), 2, kIsoPacket, 0, m.frame() + 2000);
         },
         USBD_STATUS_BAD_START_FRAME},
        {"isochronous request on a bulk pipe",
         [&](PURB urb) {
             build_iso(urb, bulk_out, buffer.data(), 2, 8, USBD_START_ISO_TRANSFER_ASAP);
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"get configuration with two bytes",
         [&](PURB urb) {
             urb->UrbHeader.Function = URB_FUNCTION_GET_CONFIGURATION;
             urb->UrbHeader.Length = sizeof(_URB_CONTROL_GET_CONFIGURATION_REQUEST);
             urb->UrbControlGetConfigurationRequest.TransferBuffer = buffer.data();
             urb->UrbControlGetConfigurationRequest.TransferBufferLength = 2;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"control transfer on a bulk pipe",
         [&](PURB urb) {
             urb->UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
             urb->UrbHeader.Length = sizeof(_URB_CONTROL_TRANSFER);
             urb->UrbControlTransfer.PipeHandle = bulk_out;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"select of an interface the device lacks",
         [&](PURB urb) {
             UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(2),
                                            m.configuration, 0, 7);
         },
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"select with room for fewer pipes than the interface has",
         [&](PURB urb) {
             // Alternate 0 has five pipes and the request has room for two, so the host cannot
             // return all handles.
             UsbBuildSelectInterfaceRequest(urb, GET_SELECT_INTERFACE_REQUEST_SIZE(2),
                                            m.configuration, 0, 0);
         },
         USBD_STATUS_BUFFER_TOO_SMALL},
        {"select of a configuration the device lacks",
         [&](PURB urb) {
             // Static, because the URB keeps a pointer to it that is used after the builder has
             // returned. It names configuration value 7, while the device has 1.
             static USB_CONFIGURATION_DESCRIPTOR other{9, 2, 9, 0, 7, 0, 0, 0};
             UsbBuildSelectConfigurationRequest(urb, sizeof(_URB_SELECT_CONFIGURATION), &other);
         },
         USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR},
        {"reset of an unknown pipe",
         [&](PURB urb) {
             UsbBuildPipeRequest(urb, URB_FUNCTION_RESET_PIPE,
                                 reinterpret_cast<USBD_PIPE_HANDLE>(0x99));
         },
         USBD_STATUS_INVALID_PIPE_HANDLE},
        {"abort of an unknown pipe",
         [&](PURB urb) { UsbBuildPipeRequest(urb, URB_FUNCTION_ABORT_PIPE, nullptr); },
         USBD_STATUS_INVALID_PIPE_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UrbBlock urb(1024);
        c.build(urb.get());
        // Uses send and not run, as no waiting is needed: a refused request completes within the
        // call, which returns its final status in place of STATUS_PENDING.
        const Call& call = m.send(urb.get());
        EXPECT_EQ(call.completions, 1) << "refused at once";
        EXPECT_EQ(call.usbd, c.usbd);
        EXPECT_EQ(call.status, irp_status_for(c.usbd));
        EXPECT_EQ(call.returned, call.status);
    }
    // A refused request must not stay queued, or the host would later touch a URB that is gone.
    EXPECT_EQ(m.host->pending("usb0"), 0u);
}

// ---------------------------------------------------------------- control, bulk and interrupt

TEST_F(UsbHost, VendorAndClassRequestsReachTheDeviceAsSetupPackets) {
    ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
    UCHAR out[3] = {1, 2, 3};
    UrbBlock urb;
    UsbBuildVendorRequest(urb.get(), URB_FUNCTION_VENDOR_DEVICE,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_TRANSFER_DIRECTION_OUT,
                          0, kVendorOut, 6, 0x0202, out, nullptr, sizeof(out), nullptr);
    EXPECT_EQ(m.run(urb.get()).usbd, USBD_STATUS_SUCCESS);
    ASSERT_EQ(m.device.setups.size(), 1u);
    // The host builds the setup packet from the URB: 0x40 is host to device, vendor, device, and
    // the length is the 3 bytes of the buffer.
    EXPECT_EQ(m.device.setups[0].request_type, 0x40);
    EXPECT_EQ(m.device.setups[0].value, 6);
    EXPECT_EQ(m.device.setups[0].index, 0x0202);
    EXPECT_EQ(m.device.setups[0].length, 3);
    EXPECT_EQ(m.device.vendor_out_data.back(), (std::vector<std::uint8_t>{1, 2, 3}));

    // An in request through an MDL.
    UCHAR in[8] = {};
    // Built by hand over the local buffer; the request passes a null buffer, so the MDL is the
    // only way to the memory.
    MDL mdl{};
    mdl.StartVa = in;
    mdl.ByteCount = sizeof(in);
    MmBuildMdlForNonPagedPool(&mdl);
    UsbBuildVendorRequest(urb.get(), URB_FUNCTION_VENDOR_INTERFACE,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_TRANSFER_DIRECTION_IN,
                          0, kVendorIn, 0, 0, nullptr, &mdl, sizeof(in), nullptr);
    EXPECT_EQ(m.run(urb.get()).usbd, USBD_STATUS_SUCCESS);
    // 0xC1 is device to host, vendor, interface. The device has 3 bytes for the 8-byte buffer, and
    // coming up short succeeds although the request did not set USBD_SHORT_TRANSFER_OK.
    EXPECT_EQ(m.device.setups.back().request_type, 0xC1);
    EXPECT_EQ(urb->UrbControlVendorClassRequest.TransferBufferLength, 3u);
    EXPECT_EQ(in[0], 0xA5);

    // The same as a raw control transfer on the default pipe: the setup
    // packet goes as written, its data stage cut to the buffer.
    UCHAR raw[2] = {};
    urb->UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
    urb->UrbHeader.Length = sizeof(_URB_CONTROL_TRANSFER);
    urb->UrbControlTransfer.PipeHandle = nullptr;
    urb->UrbControlTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_DEFAULT_PIPE_TRANSFER;
    urb->UrbControlTransfer.TransferBuffer = raw;
    urb->UrbControlTransfer.TransferBufferMDL = nullptr;
    urb->UrbControlTransfer.TransferBufferLength = sizeof(raw);
    // Multi-byte fields are little endian: 0x34, 0x12 is the value 0x1234, and the last pair asks
    // for 8 bytes.
    const UCHAR setup[8] = {0xC0, kVendorIn, 0x34, 0x12, 0, 0, 8, 0};
    std::memcpy(urb->UrbControlTransfer.SetupPacket, setup, sizeof(setup));
    EXPECT_EQ(m.run(urb.get()).usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(m.device.setups.back().value, 0x1234);
    // The setup packet asked for 8 bytes but the buffer holds 2, so the device is asked for 2 and
    // cannot overrun it.
    EXPECT_EQ(m.device.setups.back().length, 2);
    EXPECT_EQ(urb->UrbControlTransfer.TransferBufferLength, 2u);
    EXPECT_EQ(raw[1], 0x5A);

    // A class request the device does not know stalls.
    UsbBuildVendorRequest(urb.get(), URB_FUNCTION_CLASS_ENDPOINT,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USBD_TRANSFER_DIRECTION_OUT,
                          0, 0x01, 0, kBulkIn, nullptr, nullptr, 0, nullptr);
    const Call& stalled = m.run(urb.get());
    // 0x22 is host to device, class, endpoint. The stall is the device's answer, so the request
    // did reach it.
    EXPECT_EQ(m.device.setups.back().request_type, 0x22);
    EXPECT_EQ(stalled.usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(stalled.status, STATUS_UNSUCCESSFUL);

    // The host answers get configuration and get interface itself.
    UCHAR byte = 0xFF;
    urb->UrbHeader.Function = URB_FUNCTION_GET_CONFIGURATION;
    urb->UrbHeader.Length = sizeof(_URB_CONTROL_GET_CONFIGURATION_REQUEST);
    urb->UrbControlGetConfigurationRequest.TransferBuffer = &byte;
    urb->UrbControlGetConfigurationRequest.TransferBufferMDL = nullptr;
    urb->UrbControlGetConfigurationRequest.TransferBufferLength = 1;
    EXPECT_EQ(m.run(urb.get()).usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(byte, 1);
    byte = 0xFF;
    urb->UrbHeader.Function = URB_FUNCTION_GET_INTERFACE;
    // The buffer fields set for the previous request are reused, as both records keep them at the
    // same place.
    urb->UrbControlGetInterfaceRequest.Interface = 0;
    EXPECT_EQ(m.run(urb.get()).usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(byte, 0);
}

TEST_F(UsbHost, BulkTransfersWaitForDataAndAStallHaltsThePipeUntilItIsReset) {
    ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
    std::vector<UCHAR> in(200);
    UrbBlock read;
    build_bulk(read.get(), pipe(kBulkIn), in.data(), 200, USBD_SHORT_TRANSFER_OK);
    // Left pending on purpose: with nothing to send the device refuses each try, and the host
    // repeats it without completing the request.
    Call& reading = m.send(read.get());
    m.run_frames(5);
    EXPECT_EQ(reading.completions, 0) << "the device naks";
    // 150 bytes end the 200-byte read with a short packet, which completes it rather than waiting
    // for 50 more.
    for (int i = 0; i < 150; ++i) {
        m.device.bulk_in_data.push_back(static_cast<std::uint8_t>(i));
    }
    m.wait(reading);
    EXPECT_EQ(reading.usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(read->UrbBulkOrInterruptTransfer.TransferBufferLength, 150u);
    EXPECT_EQ(in[149], 149);

    // Without USBD_SHORT_TRANSFER_OK a short packet is an error.
    m.device.bulk_in_data.assign(10, 0x33);
    build_bulk(read.get(), pipe(kBulkIn), in.data(), 200, 0);
    const Call& short_read = m.run(read.get());
    EXPECT_EQ(short_read.usbd, USBD_STATUS_DATA_UNDERRUN);
    EXPECT_EQ(read->UrbBulkOrInterruptTransfer.TransferBufferLength, 10u);

    std::vector<UCHAR> out(130, 0x77);
    UrbBlock write;
    build_bulk(write.get(), pipe(kBulkOut), out.data(), 130, 0);
    EXPECT_EQ(m.run(write.get()).usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(m.device.bulk_out_data.size(), 130u);

    // The same URB is sent again from here on without being rebuilt: its pipe handle stays good
    // through the halt and the reset.
    m.device.bulk_stalled = true;
    EXPECT_EQ(m.run(write.get()).usbd, USBD_STATUS_STALL_PID);
    // The device would accept data again, but the halt is kept by the host, so the next write
    // still fails.
    m.device.bulk_stalled = false;
    EXPECT_EQ(m.run(write.get()).usbd, USBD_STATUS_ENDPOINT_HALTED) << "halted until reset";
    UrbBlock reset;
    UsbBuildPipeRequest(reset.get(), URB_FUNCTION_RESET_PIPE, pipe(kBulkOut));
    const Call& reset_call = m.send(reset.get());
    EXPECT_EQ(reset_call.usbd, USBD_STATUS_SUCCESS);
    // Resetting the pipe also clears the halt at the device, once and for this endpoint only.
    EXPECT_EQ(m.device.cleared, (std::vector<std::uint8_t>{kBulkOut}));
    EXPECT_EQ(m.run(write.get()).usbd, USBD_STATUS_SUCCESS);
}

TEST_F(UsbHost, AnInterruptPipeIsPolledEveryIntervalFrames) {
    ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
    UCHAR buffer[8];
    UrbBlock urb;
    build_bulk(urb.get(), pipe(kInterruptIn), buffer, 8, USBD_SHORT_TRANSFER_OK);
    m.send(urb.get());
    m.run_frames(20);
    std::vector<std::uint32_t> frames;
    for (const auto& packet : m.device.packets) {
        if (packet.endpoint == kInterruptIn) {
            frames.push_back(packet.frame);
        }
    }
    // Twenty frames at an interval of 4 hold five polls; one fewer is allowed for where the window
    // starts.
    ASSERT_GE(frames.size(), 4u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Polls fall on multiples of the interval, not on an offset from the time of sending.
        EXPECT_EQ(frames[i] % 4, 0u);
        if (i > 0) {
            EXPECT_EQ(frames[i] - frames[i - 1], 4u);
        }
    }
}

// ---------------------------------------------------------------- isochronous timing

TEST_F(UsbHost, IsochronousTransfersRunOnePacketPerFrameBackToBack) {
    ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
    m.device.iso_in_length = 14;
    constexpr ULONG kPackets = 16;
    std::vector<UCHAR> first(kPackets * kIsoPacket), second(kPackets * kIsoPacket);
    UrbBlock a(GET_ISO_URB_SIZE(kPackets)), b(GET_ISO_URB_SIZE(kPackets));
    build_iso(a.get(), pipe(kIsoIn), first.data(), kPackets, kIsoPacket,
              USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK);
    build_iso(b.get(), pipe(kIsoIn), second.data(), kPackets, kIsoPacket,
              USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK);
    const ULONG now = m.frame();
    // Both are queued before a frame runs, so the second can follow the first without a gap.
    Call& one = m.send(a.get());
    Call& two = m.send(b.get());
    // With the ASAP flag the host chooses the start frame and writes it into the URB while
    // sending: the next frame for the first, 16 frames later for the second.
    const ULONG start = a->UrbIsochronousTransfer.StartFrame;
    EXPECT_EQ(start, now + 1);
    EXPECT_EQ(b->UrbIsochronousTransfer.StartFrame, start + kPackets);
    m.wait(two, 100);
    ASSERT_EQ(one.usbd, USBD_STATUS_SUCCESS);
    ASSERT_EQ(two.usbd, USBD_STATUS_SUCCESS);
    // The last of 16 packets runs in frame start + 15, and the second request's last in start +
    // 31.
    EXPECT_EQ(one.frame, start + kPackets - 1) << "completes in its last packet's frame";
    EXPECT_EQ(two.frame, start + 2 * kPackets - 1);
    for (ULONG i = 0; i < kPackets; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& packet = a->UrbIsochronousTransfer.IsoPacket[i];
        EXPECT_EQ(packet.Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(packet.Length, 14u);
        // Data stays at the packet's own offset, i * kIsoPacket, although only 14 bytes came;
        // short packets are not packed together. The device puts the low byte of the frame number
        // first.
        EXPECT_EQ(first[i * kIsoPacket], static_cast<UCHAR>(start + i));
    }
    std::vector<std::uint32_t> frames;
    for (const auto& packet : m.device.packets) {
        frames.push_back(packet.frame);
    }
    // One packet for each of 32 consecutive frames: no frame is skipped where one request hands
    // over to the next.
    ASSERT_EQ(frames.size(), 2 * kPackets);
    for (ULONG i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i], start + i);
    }

    // An out transfer: each packet's bytes reach the device in its frame.
    std::vector<UCHAR> out(4 * 16);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<UCHAR>(i);
    }
    UrbBlock c(GET_ISO_URB_SIZE(4));
    build_iso(c.get(), pipe(kIsoOut), out.data(), 4, 16, USBD_START_ISO_TRANSFER_ASAP);
    m.device.packets.clear();
    EXPECT_EQ(m.run(c.get()).usbd, USBD_STATUS_SUCCESS);
    ASSERT_EQ(m.device.packets.size(), 4u);
    // Packet 2 starts at byte 2 * 16 = 32, and each byte of the buffer holds its own offset.
    EXPECT_EQ(m.device.packets[2].bytes.front(), 32);
    EXPECT_EQ(m.device.packets[3].frame, m.device.packets[0].frame + 3);
}

TEST_F(UsbHost, AnIsochronousStartFrameInThePastMarksTheLatePackets) {
    ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
    // Moves away from frame 0, so that subtracting from the unsigned frame number does not wrap.
    m.run_frames(10);
    std::vector<UCHAR> buffer(8 * kIsoPacket);
    UrbBlock urb(GET_ISO_URB_SIZE(8));
    // With F the present frame, the eight packets want frames F - 2 to F + 5. The first three are
    // over when the request is sent, and the fourth may be too, depending on when the next frame
    // begins, hence 3 or 4 errors.
    build_iso(urb.get(), pipe(kIsoIn), buffer.data(), 8, kIsoPacket, 0, m.frame() - 2);
    const Call& call = m.run(urb.get());
    // Some packets ran, so the request as a whole succeeds and the failures show only in the count
    // and the packets.
    EXPECT_EQ(call.usbd, USBD_STATUS_SUCCESS);
    EXPECT_GE(urb->UrbIsochronousTransfer.ErrorCount, 3u);
    EXPECT_LE(urb->UrbIsochronousTransfer.ErrorCount, 4u);
    EXPECT_EQ(urb->UrbIsochronousTransfer.IsoPacket[0].Status, USBD_STATUS_ISO_NA_LATE_USBPORT);
    EXPECT_EQ(urb->UrbIsochronousTransfer.IsoPacket[7].Status, USBD_STATUS_SUCCESS);

    // Wholly in the past: every packet fails and so does the request.
    m.run_frames(20);
    // From F - 15 the last packet is due at F - 8. The start is still near enough to be accepted,
    // so this fails as late packets and not as a bad start frame.
    build_iso(urb.get(), pipe(kIsoIn), buffer.data(), 8, kIsoPacket, 0, m.frame() - 15);
    const Call& late = m.run(urb.get());
    EXPECT_EQ(late.usbd, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(late.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbIsochronousTransfer.ErrorCount, 8u);
}

TEST_F(UsbHost, GetCurrentFrameNumberFollowsVirtualTime) {
    UrbBlock urb;
    UsbBuildGetCurrentFrameNumberRequest(urb.get());
    // The frame number is uptime divided by the frame length, here 37 frames on; no configuration
    // has to be selected for it.
    m.kernel.run_for(37 * kFrameUnits);
    const Call& call = m.send(urb.get());
    EXPECT_EQ(call.usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(call.returned, STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbGetCurrentFrameNumber.FrameNumber,
              static_cast<ULONG>(m.kernel.uptime() / kFrameUnits));
}

// ---------------------------------------------------------------- abort, cancel, removal

TEST_F(UsbHost, AbortEndsThePipesTransfersBeforeItCompletes) {
    ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
    UCHAR buffer[64];
    UrbBlock read, read2, abort;
    // Both reads may share the buffer, because the device has no data and neither fills it.
    build_bulk(read.get(), pipe(kBulkIn), buffer, 64, USBD_SHORT_TRANSFER_OK);
    build_bulk(read2.get(), pipe(kBulkIn), buffer, 64, USBD_SHORT_TRANSFER_OK);
    Call& first = m.send(read.get());
    Call& second = m.send(read2.get());
    m.run_frames(3);
    UsbBuildPipeRequest(abort.get(), URB_FUNCTION_ABORT_PIPE, pipe(kBulkIn));
    // The abort must not complete before the reads have: a driver may free their buffers as soon
    // as it does.
    Call& aborting = m.wait(m.send(abort.get()));
    EXPECT_EQ(aborting.usbd, USBD_STATUS_SUCCESS);
    for (const Call* call : {&first, &second}) {
        EXPECT_EQ(call->completions, 1);
        EXPECT_EQ(call->usbd, USBD_STATUS_CANCELED);
        EXPECT_EQ(call->status, STATUS_CANCELLED);
        EXPECT_EQ(call->irql, DISPATCH_LEVEL);
    }
    EXPECT_EQ(m.host->pending("usb0"), 0u);
}

TEST_F(UsbHost, ACancelledTransferCompletesCancelled) {
    ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
    UCHAR buffer[64];
    UrbBlock read;
    build_bulk(read.get(), pipe(kBulkIn), buffer, 64, USBD_SHORT_TRANSFER_OK);
    // The second argument keeps the IRP from being freed on completion, so the test can cancel it
    // and must free it itself.
    Call& call = m.send(read.get(), true);
    m.run_frames(2);
    // Kernel calls are made as driver code through as_driver, and IoCancelIrp returns TRUE because
    // the pending IRP had a cancel routine.
    m.as_driver([&] { EXPECT_TRUE(IoCancelIrp(call.irp)); });
    m.run_frames(1);
    EXPECT_EQ(call.completions, 1);
    EXPECT_EQ(call.usbd, USBD_STATUS_CANCELED);
    EXPECT_EQ(call.status, STATUS_CANCELLED);
    EXPECT_EQ(m.host->pending("usb0"), 0u);
    m.as_driver([&] { IoFreeIrp(call.irp); });
}

TEST_F(UsbHost, SurpriseRemovalEndsEveryPendingTransferAndReplugStartsAnew) {
    ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
    std::vector<UCHAR> iso_buffer(16 * kIsoPacket), bulk_buffer(64);
    UrbBlock iso(GET_ISO_URB_SIZE(16)), iso2(GET_ISO_URB_SIZE(16)), bulk;
    build_iso(iso.get(), pipe(kIsoIn), iso_buffer.data(), 16, kIsoPacket,
              USBD_START_ISO_TRANSFER_ASAP);
    build_iso(iso2.get(), pipe(kIsoOut), iso_buffer.data(), 16, kIsoPacket,
              USBD_START_ISO_TRANSFER_ASAP);
    build_bulk(bulk.get(), pipe(kBulkIn), bulk_buffer.data(), 64, USBD_SHORT_TRANSFER_OK);
    std::vector<Call*> pending{&m.send(iso.get()), &m.send(iso2.get()), &m.send(bulk.get())};
    // Four of the sixteen isochronous frames have passed, so all three transfers are caught before
    // their end.
    m.run_frames(4);
    EXPECT_EQ(m.host->pending("usb0"), 3u);

    EXPECT_EQ(m.host->unplug("usb0"), STATUS_SUCCESS);
    EXPECT_EQ(m.device.unplugs, 1) << "the device is not told it lost its port";
    // Checked with no frame run in between: unplug itself ends the transfers before it returns.
    for (const Call* call : pending) {
        EXPECT_EQ(call->completions, 1);
        EXPECT_EQ(call->usbd, USBD_STATUS_DEVICE_GONE);
        EXPECT_EQ(call->status, STATUS_DEVICE_NOT_CONNECTED);
    }
    EXPECT_EQ(m.pnp->state("usb0"), pnp::NodeState::Unplugged);
    EXPECT_EQ(m.host->pending("usb0"), 0u);
    // Removal must give back all pool memory the driver took; anything left here would be a leak.
    EXPECT_TRUE(m.kernel.pool().outstanding(testdrv::kName).empty());
    EXPECT_EQ(m.kernel.run_until_idle(), kernel::RunResult::Idle);

    EXPECT_EQ(m.host->replug("usb0"), STATUS_SUCCESS);
    EXPECT_EQ(m.pnp->state("usb0"), pnp::NodeState::Started);
    EXPECT_EQ(m.device.plugs, 1) << "the device does not power up again";
    EXPECT_EQ(m.device.configuration, 0) << "the device comes back unconfigured";
    // The table still holds the handles from before the unplug, which the returned device must not
    // accept.
    const USBD_PIPE_HANDLE old_pipe = pipe(kBulkIn);
    build_bulk(bulk.get(), old_pipe, bulk_buffer.data(), 64, USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(m.run(bulk.get()).usbd, USBD_STATUS_INVALID_PIPE_HANDLE);
    ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
    m.device.bulk_in_data.assign(5, 0x42);
    build_bulk(bulk.get(), pipe(kBulkIn), bulk_buffer.data(), 64, USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(m.run(bulk.get()).usbd, USBD_STATUS_SUCCESS);
}

// A device that drops off the bus by itself (it dies, or its cable breaks)
// is found gone by the hub at the next frame: its transfers end as for an
// unplug and plug and play removes its stack without being told.
TEST_F(UsbHost, TheHubFindsADeviceThatDroppedOffByItself) {
    ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
    std::vector<UCHAR> iso_buffer(16 * kIsoPacket);
    UrbBlock iso(GET_ISO_URB_SIZE(16));
    build_iso(iso.get(), pipe(kIsoIn), iso_buffer.data(), 16, kIsoPacket,
              USBD_START_ISO_TRANSFER_ASAP);
    Call& call = m.send(iso.get());
    m.run_frames(3);
    ASSERT_EQ(call.completions, 0);

    // Only the device's presence changes; nobody calls unplug, so the host has to notice.
    m.device.present = false;
    m.run_frames(2);
    EXPECT_EQ(call.completions, 1);
    EXPECT_EQ(call.usbd, USBD_STATUS_DEVICE_GONE);
    // Lets the removal finish before the node's state is checked; becoming idle also needs the
    // frame clock to stop.
    EXPECT_EQ(m.kernel.run_until_idle(), kernel::RunResult::Idle);
    EXPECT_EQ(m.pnp->state("usb0"), pnp::NodeState::Unplugged);
    EXPECT_EQ(m.device.unplugs, 1);
    EXPECT_FALSE(m.host->frame_clock_running());
    EXPECT_EQ(m.host->unplug("usb0"), STATUS_INVALID_DEVICE_STATE) << "it is gone already";

    m.device.present = true;
    EXPECT_EQ(m.host->replug("usb0"), STATUS_SUCCESS);
    EXPECT_EQ(m.pnp->state("usb0"), pnp::NodeState::Started);
    ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
}

TEST_F(UsbHost, PortStatusSaysWhetherTheDeviceIsThere) {
    ULONG bits = 0;
    m.as_driver([&] {
        PDEVICE_OBJECT pdo = m.pnp->pdo("usb0");
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // TRUE makes it an internal device control request, which carries no buffers here: the
        // result goes through the pointer in Argument1.
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, pdo, nullptr,
                                                 0, nullptr, 0, TRUE, &event, &iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &bits;
        // Completes within the call, so the event, which lives on this stack, is never waited for.
        EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_SUCCESS);
    });
    EXPECT_EQ(bits, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
}

// ---------------------------------------------------------------- completion against cancel

// A transfer the device can finish in the next frame, cancelled from
// another thread after a seeded delay: whichever wins, the IRP completes
// once, its statuses agree, and nothing stays behind.
TEST(UsbHostExplore, CompletionAgainstCancel) {
    // One outcome for all seeds would satisfy the checks in the loop, so these record that both
    // really happened.
    bool completed = false;
    bool cancelled = false;
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // A new machine for each seed: the seed drives the thread order and the delay below, so a
        // failing one can be repeated alone.
        UsbMachine m(kernel::Config{.seed = seed, .schedule = kernel::Schedule::Explore});
        ASSERT_EQ(m.configure(), USBD_STATUS_SUCCESS);
        UCHAR buffer[64];
        UrbBlock read;
        build_bulk(read.get(), m.pipes.at(kBulkIn).PipeHandle, buffer, 64, USBD_SHORT_TRANSFER_OK);
        m.device.bulk_in_data.assign(20, 0x11);
        Call* call = nullptr;
        // 0 to 29 steps of 1000 units of 100 ns: up to 2.9 ms, which spans the frames in which the
        // read can finish.
        const auto delay = static_cast<LONGLONG>(m.kernel.random()() % 30) * 1000;
        m.as_driver([&] {
            // Keeps the IRP allocated after completion, because the other thread may cancel it
            // after it has finished. The pointer is set before that thread exists.
            call = &m.send(read.get(), true);
            m.kernel.create_thread("canceller", 8, [&] {
                LARGE_INTEGER wait;
                wait.QuadPart = -delay;
                KeDelayExecutionThread(KernelMode, FALSE, &wait);
                IoCancelIrp(call->irp);
            });
        });
        // Ten frames outlast the longest delay, so the canceller has made its call before the IRP
        // is freed.
        m.run_frames(10);
        ASSERT_EQ(call->completions, 1);
        if (call->usbd == USBD_STATUS_SUCCESS) {
            completed = true;
            EXPECT_EQ(call->status, STATUS_SUCCESS);
            EXPECT_EQ(read->UrbBulkOrInterruptTransfer.TransferBufferLength, 20u);
        } else {
            cancelled = true;
            EXPECT_EQ(call->usbd, USBD_STATUS_CANCELED);
            EXPECT_EQ(call->status, STATUS_CANCELLED);
        }
        EXPECT_EQ(m.host->pending("usb0"), 0u);
        m.as_driver([&] { IoFreeIrp(call->irp); });
        EXPECT_TRUE(m.kernel.pool().outstanding(testdrv::kName).empty());
    }
    // The seeds reach both orders.
    EXPECT_TRUE(completed);
    EXPECT_TRUE(cancelled);
}

} // namespace
} // namespace orva::usb::test
