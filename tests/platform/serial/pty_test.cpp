/*
 * Connects a real pseudo-terminal to a simulated serial port and passes text through it in each
 * direction. Bytes written to the terminal wait in the operating system until pump hands them to
 * the cable, and they reach the port only when the kernel runs; answers take the opposite path.
 * The test therefore waits in real time for the terminal and in virtual time for the cable.
 */
#include "orva/serial/pty.h"
#include "serial_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace orva::serial::testing {
namespace {

// Waits (bounded) until the terminal's side has something to read.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 2000) == 1;
}

// A person at the pseudo-terminal talks with whatever has the port open, at
// the port's rate, both ways.
TEST(SerialPty, WhatIsTypedReachesThePortAndWhatThePortSendsIsShown) {
    kernel::Kernel kernel;
    SerialServices services(kernel, {{"COM1"}});
    Line line(kernel, 3);
    services.attach("COM1", line);
    PtyDevice pty(kernel, line);
    ASSERT_FALSE(pty.slave_path().empty());
    const int terminal = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // Raw mode, because a cooked terminal would echo the answer back to the port, turn its
    // carriage return into a newline and hold input until a line ends.
    termios raw{};
    ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);

    const HPORT port = VCOMM_OpenComm("COM1", Get_Sys_VM_Handle());
    _DCB dcb{};
    dcb.BaudRate = 115200;
    ASSERT_TRUE(VCOMM_SetCommState(port, &dcb, fBaudRate));
    ULONG status = 0;
    ASSERT_TRUE(VCOMM_GetModemStatus(port, &status));
    EXPECT_EQ(status, MS_CTS_ON | MS_DSR_ON);

    ASSERT_EQ(::write(terminal, "AT\r", 3), 3);
    std::size_t typed = 0;
    // The bytes may come in pieces, so pump until all three are through or nothing comes for two
    // seconds.
    while (typed < 3 && readable(pty.master_fd())) {
        typed += pty.pump();
    }
    kernel.run_until_idle();
    char got[16] = {};
    ULONG count = 0;
    ASSERT_TRUE(VCOMM_ReadComm(port, reinterpret_cast<PUCHAR>(got), sizeof got, &count));
    EXPECT_EQ(std::string(got, count), "AT\r");

    const UCHAR answer[] = {'O', 'K', '\r'};
    ULONG written = 0;
    ASSERT_TRUE(VCOMM_WriteComm(port, answer, 3, &written));
    kernel.run_until_idle();
    std::string shown;
    while (shown.size() < 3 && readable(terminal)) {
        char bytes[16];
        const ssize_t n = ::read(terminal, bytes, sizeof bytes);
        ASSERT_GT(n, 0);
        shown.append(bytes, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(shown, "OK\r");
    ULONG errors = 0;
    ASSERT_TRUE(VCOMM_ClearCommError(port, nullptr, &errors));
    // No framing error although the test never sets the far end's rate: the terminal's end follows
    // the port's.
    EXPECT_EQ(errors, 0u);
    ::close(terminal);
    ASSERT_TRUE(VCOMM_CloseComm(port));
    services.port("COM1")->attach(nullptr);
}

} // namespace
} // namespace orva::serial::testing
