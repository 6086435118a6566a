// The serial side of the machine: a Windows 98 machine has COM1 to COM4
// and the serial terminal adapter of its machine file on its port's cable;
// a Windows 2000 machine has no serial services and notes its serial devices.
#include "booted_pc.h"
#include "orva/pc/serial_devices.h"
#include "orva/pc/simulated_pc.h"
#include "vcomm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace orva::pc {
namespace {

// Builds the text of a machine file around one serial device. `windows` is put between quotes,
// while `model` is inserted as it stands and so must be a complete JSON object. The id com2-ta and
// the port COM2 are fixed here, and the tests below look the device up and open its port by these
// names.
std::string machine(const char* windows, const char* model) {
    return std::string(R"({ "name": "serial-boot", "windows": ")") + windows +
           R"(", "devices": [ { "id": "com2-ta", "bus": "serial",
             "hardware_ids": ["SERENUM\\ORV0200"], "model": )" +
           model + R"(, "serial": { "port": "COM2" } } ] })";
}

class SerialBoot : public BootTest {
  protected:
    SimulatedPc& boot_serial(const std::string& text) { return boot(text, "orva-serial-boot"); }
};

TEST_F(SerialBoot, TheSerialAdapterAnswersOnItsPortAtItsRate) {
    // The first pass leaves "baud" out of the model, so it checks that 230400 is the default; the
    // second sets 115200 explicitly.
    for (const std::uint32_t baud : {230400u, 115200u}) {
        SCOPED_TRACE(baud);
        SimulatedPc& pc = boot_serial(
            machine("98", baud == 230400 ? R"({ "type": "serial-ta" })"
                                         : R"({ "type": "serial-ta", "baud": 115200 })"));
        ASSERT_NE(pc.serial(), nullptr);
        ASSERT_NE(pc.serial()->adapter("com2-ta"), nullptr);
        EXPECT_EQ(pc.serial()->adapter("com2-ta")->baud(), baud);
        EXPECT_EQ(pc.kernel().run_until_idle(), kernel::RunResult::Idle);
        const HPORT port = VCOMM_OpenComm("COM2", Get_Sys_VM_Handle());
        _DCB dcb{};
        dcb.BaudRate = baud;
        // The mask fBaudRate limits the change to the rate, which is why the rest of the DCB can
        // stay zero.
        ASSERT_TRUE(VCOMM_SetCommState(port, &dcb, fBaudRate));
        ULONG status = 0;
        ASSERT_TRUE(VCOMM_GetModemStatus(port, &status));
        EXPECT_EQ(status, MS_CTS_ON | MS_DSR_ON);
        const char command[] = "ATE0V1\r";
        ULONG written = 0;
        // Seven bytes are the six characters of ATE0V1 and the carriage return; the string's
        // closing null is not sent.
        ASSERT_TRUE(VCOMM_WriteComm(port, reinterpret_cast<const UCHAR*>(command), 7, &written));
        // The simulated machine advances only while the kernel runs, so the adapter's answer has
        // to be produced here, before the read.
        EXPECT_EQ(pc.kernel().run_until_idle(), kernel::RunResult::Idle);
        char answer[512] = {};
        ULONG got = 0;
        ASSERT_TRUE(VCOMM_ReadComm(port, reinterpret_cast<PUCHAR>(answer), sizeof answer, &got));
        // The banner of the power-up waited for the port's RTS.
        const std::string text(answer, got);
        EXPECT_EQ(text.find("\r\nISDN TA S/T-Interface Version: 1.09b\r\n"), 0u) << text;
        // The command still appears in the answer because echo is on while it arrives; E0 takes
        // effect only afterwards. The first OK ends the power-up output, the second answers the
        // command.
        EXPECT_TRUE(text.ends_with("OK\r\nATE0V1\r\r\nOK\r\n")) << text;
        ASSERT_TRUE(VCOMM_CloseComm(port));
        shut_down();
    }
}

// A "pty" device is a pseudo-terminal on its port's cable: what the port
// sends reaches the terminal, at any rate.
TEST_F(SerialBoot, APtyDeviceIsAPseudoTerminalOnItsPort) {
    SimulatedPc& pc = boot_serial(machine("98", R"({ "type": "pty" })"));
    ASSERT_NE(pc.serial(), nullptr);
    EXPECT_EQ(pc.serial()->adapter("com2-ta"), nullptr);
    serial::PtyDevice* pty = pc.serial()->pty("com2-ta");
    ASSERT_NE(pty, nullptr);
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int terminal = ::open(pty->slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
    ::cfmakeraw(&raw);
    // Raw mode has to be set before the port writes: in the usual line mode the terminal would
    // turn the carriage return into a newline, and the comparison with "AT\r" would fail.
    ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);
    const HPORT port = VCOMM_OpenComm("COM2", Get_Sys_VM_Handle());
    _DCB dcb{};
    dcb.BaudRate = 230400;
    ASSERT_TRUE(VCOMM_SetCommState(port, &dcb, fBaudRate));
    ULONG status = 0;
    ASSERT_TRUE(VCOMM_GetModemStatus(port, &status));
    EXPECT_EQ(status, MS_CTS_ON | MS_DSR_ON);
    const UCHAR text[] = {'A', 'T', '\r'};
    ULONG written = 0;
    ASSERT_TRUE(VCOMM_WriteComm(port, text, 3, &written));
    EXPECT_EQ(pc.kernel().run_until_idle(), kernel::RunResult::Idle);
    // The terminal may hand the bytes over one at a time.
    std::string shown;
    pollfd ready{terminal, POLLIN, 0};
    // Each wait is bounded to two seconds, so missing bytes end the loop and show up as a short
    // string in the comparison below.
    while (shown.size() < 3 && ::poll(&ready, 1, 2000) == 1) {
        char got[8] = {};
        const ssize_t n = ::read(terminal, got, sizeof got);
        if (n <= 0) {
            break;
        }
        shown.append(got, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(shown, "AT\r");
    ::close(terminal);
    ASSERT_TRUE(VCOMM_CloseComm(port));
    shut_down();
    // A pty takes no "baud" setting, so the same device with one stops the boot.
    EXPECT_THROW(boot_serial(machine("98", R"({ "type": "pty", "baud": 9600 })")), BootError);
}

TEST_F(SerialBoot, AWindows2000MachineHasNoSerialServicesAndAWrongSettingStopsTheBoot) {
    SimulatedPc& pc = boot_serial(machine("2000", R"({ "type": "serial-ta" })"));
    EXPECT_EQ(pc.serial(), nullptr);
    EXPECT_EQ(pc.hal().count("serial.no_services device=com2-ta"), 1u);
    shut_down();
    // The rate must be a number; a string in its place fails the boot.
    EXPECT_THROW(boot_serial(machine("98", R"({ "type": "serial-ta", "baud": "fast" })")),
                 BootError);
}

} // namespace
} // namespace orva::pc
