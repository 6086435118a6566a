// A machine with COM1 to COM4 (COM3's UART stops at 115200 baud), a cable on
// COM2 and a device at its far end that records what it hears.
#pragma once

#include "vcomm.h"

#include "orva/serial/ports.h"
#include "serial_device.h"

#include <gtest/gtest.h>

namespace orva::serial::testing {

class SerialTest : public ::testing::Test {
  public:
    SerialTest()
        : services(kernel, {{"COM1"}, {"COM2"}, {"COM3", 115200}, {"COM4"}}), line(kernel, 7),
          device(kernel, line) {
        services.attach("COM2", line);
        device.power_up();
    }

    // Opens COM2 at the rate with 8N1 and the given flags.
    HPORT open_com2(ULONG baud = 230400, ULONG bits = fBinary) {
        const HPORT port = VCOMM_OpenComm("COM2", Get_Sys_VM_Handle());
        EXPECT_NE(static_cast<LONG>(port), IE_BADID);
        _DCB dcb{};
        dcb.BaudRate = baud;
        dcb.BitMask = bits;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        EXPECT_TRUE(VCOMM_SetCommState(port, &dcb,
                                       fBaudRate | fBitMask | fByteSize | fbParity | fStopBits));
        line.set_baud(End::Device, baud);
        return port;
    }

    std::vector<std::uint8_t> read_all(HPORT port) {
        std::vector<std::uint8_t> bytes(kMaxQueueBytes);
        ULONG got = 0;
        EXPECT_TRUE(VCOMM_ReadComm(port, bytes.data(), static_cast<ULONG>(bytes.size()), &got));
        bytes.resize(got);
        return bytes;
    }

    kernel::Kernel kernel;
    SerialServices services;
    Line line;
    TestDevice device;
};

inline std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    return bytes;
}

} // namespace orva::serial::testing
