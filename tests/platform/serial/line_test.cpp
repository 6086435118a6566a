/*
 * Drives a simulated serial cable from both ends and checks what crosses it: when each character
 * lands, what differing rates, faults and a cut cable do to it, and how flow control holds it
 * back. Bytes go in through the VCOMM calls on the port side or through the device's send, and
 * they travel only while the kernel runs its virtual time. The fixture's helper that opens the
 * port sets both ends to the same rate, so a test that wants them to differ changes one
 * afterwards.
 */
#include "serial_fixture.h"

namespace orva::serial::testing {
namespace {

TEST(SerialLine, ACharacterTakesTenBitTimes) {
    struct Case {
        std::uint32_t baud;
        std::int64_t units;
    };
    // Ten bits last 10 * 10,000,000 / baud units of 100 ns, rounded to nearest: 9600 gives
    // 10416.67 and so 10417, where truncation would give 10416.
    for (const Case& c : {Case{230400, 434}, Case{115200, 868}, Case{9600, 10417}}) {
        EXPECT_EQ(character_time(c.baud), c.units) << c.baud;
    }
}

TEST_F(SerialTest, CharactersArriveOneCharacterTimeApartAtTheSendersRate) {
    for (const ULONG baud : {230400u, 115200u}) {
        SCOPED_TRACE(baud);
        // The device outlives the loop pass, so the first rate's characters would otherwise make
        // the second count 200.
        device.heard.clear();
        const HPORT port = open_com2(baud);
        const std::vector<std::uint8_t> data = pattern(100);
        const std::int64_t start = kernel.uptime();
        ULONG written = 0;
        ASSERT_TRUE(VCOMM_WriteComm(port, data.data(), 100, &written));
        EXPECT_EQ(written, 100u);
        kernel.run_until_idle();
        ASSERT_EQ(device.heard.size(), 100u);
        // Character i is complete only after i + 1 character times: at 115200 the last of the
        // hundred lands at 100 * 868 = 86800 units.
        for (std::size_t i = 0; i < 100; ++i) {
            EXPECT_EQ(device.heard[i].byte, data[i]);
            EXPECT_FALSE(device.heard[i].framing_error);
            EXPECT_EQ(device.heard[i].at - start,
                      static_cast<std::int64_t>(i + 1) * character_time(baud));
        }
        EXPECT_TRUE(VCOMM_CloseComm(port));
    }
}

// A receiver at another rate than the sender's gets the line's seeded
// garbage: the same for the same seed, and mostly with framing errors.
TEST_F(SerialTest, MismatchedRatesGiveSeededGarbageAndFramingErrors) {
    const HPORT port = open_com2(230400);
    // Must follow the open, which sets the device's end to the port's rate.
    line.set_baud(End::Device, 115200);
    const std::vector<std::uint8_t> data = pattern(200);
    device.send(data);
    kernel.run_until_idle();
    const std::vector<std::uint8_t> got = read_all(port);
    ASSERT_EQ(got.size(), 200u);
    EXPECT_NE(got, data);
    ULONG errors = 0;
    ASSERT_TRUE(VCOMM_ClearCommError(port, nullptr, &errors));
    EXPECT_EQ(errors, CE_FRAME);

    // A second cable with the same seed, on COM1, garbles the same way.
    Line twin(kernel, 7);
    TestDevice twin_device(kernel, twin);
    services.attach("COM1", twin);
    twin_device.power_up();
    const HPORT com1 = VCOMM_OpenComm("COM1", Get_Sys_VM_Handle());
    _DCB dcb{};
    dcb.BaudRate = 230400;
    ASSERT_TRUE(VCOMM_SetCommState(com1, &dcb, fBaudRate));
    twin.set_baud(End::Device, 115200);
    twin_device.send(data);
    kernel.run_until_idle();
    EXPECT_EQ(read_all(com1), got);
    EXPECT_TRUE(VCOMM_CloseComm(com1));
    // The cable is a local and the services belong to the fixture, so the port must let go of it
    // before it is destroyed.
    services.port("COM1")->attach(nullptr);
}

// Noise corrupts one character and marks it; a dropped character is gone;
// without power or cable nothing arrives and the signals are down.
TEST_F(SerialTest, NamedFaultsHitOneCharacterOrTheWholeCable) {
    const HPORT port = open_com2(115200);
    line.inject(End::Port, Fault::Noise);
    device.send({1, 2, 3});
    kernel.run_until_idle();
    std::vector<std::uint8_t> got = read_all(port);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0], 1);
    EXPECT_EQ(got[1], 2);
    ULONG errors = 0;
    ASSERT_TRUE(VCOMM_ClearCommError(port, nullptr, &errors));
    EXPECT_EQ(errors, CE_FRAME);

    line.inject(End::Port, Fault::Drop);
    device.send({4, 5});
    kernel.run_until_idle();
    EXPECT_EQ(read_all(port), (std::vector<std::uint8_t>{5}));
    EXPECT_EQ(line.lost(End::Port), 1u);

    struct Case {
        const char* name;
        void (Line::*cut)(bool);
    };
    for (const Case& c :
         {Case{"power loss", &Line::set_device_power}, Case{"unplug", &Line::set_plugged}}) {
        SCOPED_TRACE(c.name);
        (line.*c.cut)(false);
        // Starts nonzero so that a call which leaves it untouched cannot pass for signals that are
        // down.
        ULONG status = 0xFF;
        ASSERT_TRUE(VCOMM_GetModemStatus(port, &status));
        EXPECT_EQ(status, 0u);
        device.send({6, 7});
        const UCHAR out[] = {8};
        ULONG written = 0;
        ASSERT_TRUE(VCOMM_WriteComm(port, out, 1, &written));
        const std::size_t heard = device.heard.size();
        kernel.run_until_idle();
        EXPECT_TRUE(read_all(port).empty());
        EXPECT_EQ(device.heard.size(), heard);
        (line.*c.cut)(true);
        ASSERT_TRUE(VCOMM_GetModemStatus(port, &status));
        EXPECT_EQ(status, MS_CTS_ON | MS_DSR_ON);
    }
}

// With RTS flow control on the port and a device that waits for CTS,
// nothing is lost or doubled however long nobody reads; the port's own
// transmitter waits while the device holds its RTS down.
TEST_F(SerialTest, RtsCtsFlowControlLosesNothing) {
    const HPORT port = open_com2(230400, fBinary | fRTSFlow | fOutXCTSFlow);
    // A 1000-byte queue against 5000 bytes forces the port to hold the sender back several times
    // before all is through.
    ASSERT_TRUE(VCOMM_SetupComm(port, nullptr, 1000, nullptr, 1000, nullptr));
    const std::vector<std::uint8_t> data = pattern(5000);
    device.send(data);
    kernel.run_until_idle();
    EXPECT_FALSE(services.port("COM2")->rts());
    EXPECT_FALSE(line.cts(End::Device));
    std::vector<std::uint8_t> got;
    while (got.size() < data.size()) {
        _COMSTAT status{};
        ASSERT_TRUE(VCOMM_GetCommQueueStatus(port, &status));
        ASSERT_LE(status.cbInque, 1000u);
        std::vector<std::uint8_t> part = read_all(port);
        // An empty read would mean the sender never resumed; stopping here also keeps the loop
        // from running forever.
        ASSERT_FALSE(part.empty()) << got.size();
        got.insert(got.end(), part.begin(), part.end());
        kernel.run_until_idle();
    }
    EXPECT_EQ(got, data);
    ULONG errors = 0;
    ASSERT_TRUE(VCOMM_ClearCommError(port, nullptr, &errors));
    EXPECT_EQ(errors, 0u);

    // The device's RTS is the port's CTS, so the write is accepted but stays queued until the line
    // rises again, with no further call on the port.
    line.set_rts(End::Device, false);
    const UCHAR out[] = {1, 2, 3};
    ULONG written = 0;
    ASSERT_TRUE(VCOMM_WriteComm(port, out, 3, &written));
    kernel.run_until_idle();
    EXPECT_TRUE(device.heard.empty());
    line.set_rts(End::Device, true);
    kernel.run_until_idle();
    EXPECT_EQ(device.heard.size(), 3u);
}

} // namespace
} // namespace orva::serial::testing
