#include "orva/models/ta/serial_ta.h"
#include "orva/serial/ports.h"
#include "vcomm.h"

#include <gtest/gtest.h>

#include <string>

namespace orva::models::ta {
namespace {

// A Windows 98 machine's COM2 with a serial terminal adapter on its cable.
class SerialTaTest : public ::testing::Test {
  public:
    explicit SerialTaTest(std::uint32_t adapter_baud = kSerialTaBaud)
        : services(kernel, {{"COM1"}, {"COM2"}}), line(kernel, 11), faults(5),
          adapter(SerialTaConfig{.baud = adapter_baud, .firmware = {}}, &faults) {
        services.attach("COM2", line);
        port = VCOMM_OpenComm("COM2", Get_Sys_VM_Handle());
        set_baud(230400);
        adapter.connect(line);
    }
    ~SerialTaTest() override { adapter.disconnect(); }

    void set_baud(ULONG baud) {
        _DCB dcb{};
        dcb.BaudRate = baud;
        dcb.BitMask = fBinary | fOutXCTSFlow | fRTSFlow;
        ASSERT_TRUE(VCOMM_SetCommState(port, &dcb, fBaudRate | fBitMask));
    }
    void write(std::string_view text) {
        ULONG written = 0;
        ASSERT_TRUE(VCOMM_WriteComm(port, reinterpret_cast<const UCHAR*>(text.data()),
                                    static_cast<ULONG>(text.size()), &written));
        ASSERT_EQ(written, text.size());
    }
    // Runs the machine until the line is quiet and reads what arrived.
    std::string read() {
        kernel.run_until_idle();
        std::string text(serial::kMaxQueueBytes, '\0');
        ULONG got = 0;
        EXPECT_TRUE(VCOMM_ReadComm(port, reinterpret_cast<PUCHAR>(text.data()),
                                   static_cast<ULONG>(text.size()), &got));
        text.resize(got);
        return text;
    }
    ULONG errors() {
        ULONG bits = 0;
        EXPECT_TRUE(VCOMM_ClearCommError(port, nullptr, &bits));
        return bits;
    }

    kernel::Kernel kernel;
    serial::SerialServices services;
    serial::Line line;
    FaultPlan faults;
    SerialTa adapter;
    HPORT port = 0;
};

TEST_F(SerialTaTest, TheAdapterTalksAtItsRateWithCtsAndDsrUp) {
    ULONG status = 0;
    ASSERT_TRUE(VCOMM_GetModemStatus(port, &status));
    EXPECT_EQ(status, MS_CTS_ON | MS_DSR_ON);
    const std::string banner = read();
    EXPECT_NE(banner.find(std::string(text(Text::InfoSt))), std::string::npos) << banner;
    EXPECT_EQ(errors(), 0u);

    const std::int64_t start = kernel.uptime();
    write("ATE0V1\r");
    // Echo and answer: each character takes its ten bit times.
    EXPECT_EQ(read(), "ATE0V1\r\r\nOK\r\n");
    EXPECT_EQ(kernel.uptime() - start, (7 + 6 + 1) * serial::character_time(230400));

    write("ATE0V1CAPI=1\r");
    EXPECT_EQ(read(), "\r\nOK\r\n");
    EXPECT_EQ(adapter.firmware().mode(), Mode::Capi);
    EXPECT_EQ(adapter.firmware().config().order, ByteOrder::Big);
}

// Power loss drops CTS and DSR together and silences the adapter; power back
// brings the banner again.
TEST_F(SerialTaTest, PowerLossDropsTheSignalsAndPowerBackSendsTheBanner) {
    read();
    adapter.set_power(false);
    ULONG status = 0xFF;
    ASSERT_TRUE(VCOMM_GetModemStatus(port, &status));
    EXPECT_EQ(status, 0u);
    write("ATE0V1\r");
    EXPECT_EQ(read(), "");
    adapter.set_power(true);
    ASSERT_TRUE(VCOMM_GetModemStatus(port, &status));
    EXPECT_EQ(status, MS_CTS_ON | MS_DSR_ON);
    EXPECT_NE(read().find("OK"), std::string::npos);
    EXPECT_EQ(adapter.firmware().counters().power_ups, 2u);
}

// The adapter holds the host off (ta.serial.hold on the third character it
// takes, for 50 ms): CTS drops while DSR stays, the port's transmitter
// waits with the rest of the command queued, and once the hold is over the
// command arrives whole; the echo and the answer come back once, in order.
TEST_F(SerialTaTest, AHoldStopsThePortsTransmitterUntilItEnds) {
    read();
    FaultRule hold;
    hold.site = "ta.serial.hold";
    hold.line = "ta0";
    hold.occurrences = {3};
    hold.duration = 50 * kernel::kUnitsPerMillisecond;
    faults.add(hold);
    write("ATE0V1\r");
    kernel.run_for(10 * kernel::kUnitsPerMillisecond);
    EXPECT_TRUE(adapter.holding_host());
    ULONG status = 0;
    ASSERT_TRUE(VCOMM_GetModemStatus(port, &status));
    EXPECT_EQ(status, MS_DSR_ON);
    EXPECT_EQ(adapter.counters().bytes_in, 3u);
    EXPECT_EQ(services.port("COM2")->tx_queued(), 4u);
    kernel.run_for(30 * kernel::kUnitsPerMillisecond);
    EXPECT_EQ(adapter.counters().bytes_in, 3u);

    EXPECT_EQ(read(), "ATE0V1\r\r\nOK\r\n");
    EXPECT_FALSE(adapter.holding_host());
    ASSERT_TRUE(VCOMM_GetModemStatus(port, &status));
    EXPECT_EQ(status, MS_CTS_ON | MS_DSR_ON);
    EXPECT_EQ(adapter.counters().holds, 1u);
    EXPECT_EQ(errors(), 0u);
}

class SlowSerialTaTest : public SerialTaTest {
  public:
    SlowSerialTaTest() : SerialTaTest(115200) {}
};

// An adapter at 115200 and a port at 230400 do not understand each other:
// the port reads garbage with framing errors and the adapter hears no
// command. At 115200 both sides agree.
TEST_F(SlowSerialTaTest, AMismatchedRateGarblesTheDialogueUntilThePortFollows) {
    const std::string garbage = read();
    EXPECT_FALSE(garbage.empty());
    EXPECT_EQ(garbage.find("OK"), std::string::npos);
    EXPECT_EQ(errors() & CE_FRAME, CE_FRAME);
    write("ATE0V1\r");
    read();
    EXPECT_EQ(adapter.firmware().counters().commands, 0u);
    EXPECT_GT(adapter.counters().framing_errors, 0u);

    set_baud(115200);
    errors(); // what the garbled exchange left
    write("\rATE0V1\r");
    EXPECT_NE(read().find("\r\nOK\r\n"), std::string::npos);
    EXPECT_EQ(errors(), 0u);
}

} // namespace
} // namespace orva::models::ta
