/*
 * Checks the VCOMM port services as a driver calls them: refusals and their error codes, the read,
 * write and event callbacks, and work put off to application time. The notification tests send
 * characters over the fixture's cable or change its signals, run the kernel until it is idle, and
 * then look at what the callbacks wrote down. Those callbacks are plain functions that reach the
 * running test's vectors through file-wide pointers, which the fixture sets and clears. Times can
 * be compared exactly because they are virtual.
 */
#include "serial_fixture.h"

#include <string>

namespace orva::serial::testing {
namespace {

struct Notified {
    KIRQL irql;
    ULONG what;
    std::int64_t at;
};

// Null outside a SerialServicesTest, so the callbacks below may be registered only by tests on
// that fixture.
std::vector<Notified>* g_read = nullptr;
std::vector<Notified>* g_write = nullptr;
std::vector<Notified>* g_events = nullptr;

// Runs inside the callback, so the IRQL and time it stores are those the services called at.
VOID record(std::vector<Notified>* into, ULONG what) {
    into->push_back({KeGetCurrentIrql(), what, kernel::Kernel::current().uptime()});
}
VOID on_read(HPORT, PVOID, ULONG what) {
    record(g_read, what);
}
VOID on_write(HPORT, PVOID, ULONG what) {
    record(g_write, what);
}
VOID on_event(HPORT, PVOID, ULONG what) {
    record(g_events, what);
}

class SerialServicesTest : public SerialTest {
  public:
    SerialServicesTest() {
        g_read = &reads;
        g_write = &writes;
        g_events = &events;
    }
    // Runs before the vectors are destroyed, so no pointer to them is left for the next test.
    ~SerialServicesTest() override { g_read = g_write = g_events = nullptr; }
    std::vector<Notified> reads, writes, events;
};

// What the services refuse, and the error each refusal leaves.
TEST_F(SerialServicesTest, RefusalsGiveTheirErrors) {
    // Errors come back in the handle's unsigned type, hence the casts. A port the machine lacks
    // and a VM other than the system's give the same IE_BADID.
    EXPECT_EQ(static_cast<LONG>(VCOMM_OpenComm("COM5", Get_Sys_VM_Handle())), IE_BADID);
    EXPECT_EQ(static_cast<LONG>(VCOMM_OpenComm("COM2", Get_Sys_VM_Handle() + 1)), IE_BADID);
    const HPORT com2 = VCOMM_OpenComm("COM2", Get_Sys_VM_Handle());
    ASSERT_NE(com2, 0u);
    EXPECT_EQ(static_cast<LONG>(VCOMM_OpenComm("COM2", Get_Sys_VM_Handle())), IE_OPEN);
    const HPORT com3 = VCOMM_OpenComm("COM3", Get_Sys_VM_Handle());
    ASSERT_NE(com3, com2);

    struct Case {
        const char* name;
        HPORT port;
        // Names the _DCB fields the call may change; the others are ignored, even when their
        // values would be refused.
        ULONG mask;
        ULONG baud;
        UCHAR size;
        LONG error; // 0: accepted
    };
    const Case cases[] = {
        {"230400 on a 16550 that does it", com2, fBaudRate, 230400, 8, 0},
        {"230400 on a port that stops at 115200", com3, fBaudRate, 230400, 8, IE_BAUDRATE},
        {"115200 there", com3, fBaudRate, 115200, 8, 0},
        {"a rate no UART has", com2, fBaudRate, 123456, 8, IE_BAUDRATE},
        {"nine data bits", com2, fByteSize, 115200, 9, IE_BYTESIZE},
        {"a rate outside the change mask", com3, fByteSize, 230400, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _DCB dcb{};
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.size;
        EXPECT_EQ(VCOMM_SetCommState(c.port, &dcb, c.mask), c.error == 0 ? TRUE : FALSE);
        if (c.error != 0) {
            EXPECT_EQ(VCOMM_GetLastError(c.port), c.error);
        }
    }
    // COM3 keeps 115200 from its accepted case and takes 7 data bits from the last one, while
    // neither the refused 230400 nor the unmasked one left a trace.
    _DCB now{};
    ASSERT_TRUE(VCOMM_GetCommState(com3, &now));
    EXPECT_EQ(now.BaudRate, 115200u);
    EXPECT_EQ(now.ByteSize, 7);

    EXPECT_FALSE(VCOMM_SetupComm(com2, nullptr, kMaxQueueBytes + 1, nullptr, 100, nullptr));
    EXPECT_EQ(VCOMM_GetLastError(com2), IE_MEMORY);
    EXPECT_TRUE(VCOMM_SetupComm(com2, nullptr, 32000, nullptr, 32000, nullptr));

    _COMMPROP props{};
    // The caller gives its buffer size in wPacketLength: 10 is too small for the structure, 64 is
    // enough.
    props.wPacketLength = 10;
    EXPECT_FALSE(VCOMM_GetCommProperties(com2, &props));
    props.wPacketLength = 64;
    ASSERT_TRUE(VCOMM_GetCommProperties(com2, &props));
    EXPECT_EQ(props.dwMaxBaud, BAUD_230400);
    EXPECT_EQ(props.dwCurrentRxQueue, 32000u);
    props.wPacketLength = 64;
    ASSERT_TRUE(VCOMM_GetCommProperties(com3, &props));
    EXPECT_EQ(props.dwMaxBaud, BAUD_115200);

    EXPECT_FALSE(VCOMM_PurgeComm(com2, 2));
    EXPECT_FALSE(VCOMM_EscapeCommFunction(com2, 99, 0, 0));

    ASSERT_TRUE(VCOMM_CloseComm(com2));
    // A closed port's handle is stale, also when the port is opened again.
    const HPORT again = VCOMM_OpenComm("COM2", Get_Sys_VM_Handle());
    EXPECT_NE(again, com2);
    ULONG status = 0;
    EXPECT_FALSE(VCOMM_GetModemStatus(com2, &status));
    // Closing by the stale handle must not touch the reopened port, which is why closing the new
    // handle below still succeeds.
    EXPECT_FALSE(VCOMM_CloseComm(com2));
    EXPECT_EQ(VCOMM_GetLastError(com2), IE_NOPEN);
    EXPECT_TRUE(VCOMM_CloseComm(again));
    EXPECT_TRUE(VCOMM_CloseComm(com3));
}

// The read callback comes once per crossing of its trigger, at DISPATCH_LEVEL,
// and at once when set while the queue holds enough already.
TEST_F(SerialServicesTest, TheReadCallbackComesOncePerCrossingOfItsTrigger) {
    const HPORT port = open_com2(230400);
    ASSERT_TRUE(VCOMM_SetReadCallBack(port, 13, &on_read, nullptr));
    device.send(pattern(12));
    kernel.run_until_idle();
    EXPECT_TRUE(reads.empty());
    // The queue goes from 12 to 32, passing 13 at the first of these characters: one call, at 13 *
    // 434 = 5642 units, and none for the 19 after it.
    device.send(pattern(20));
    kernel.run_until_idle();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(reads[0].what, 13u);
    EXPECT_EQ(reads[0].at, 13 * character_time(230400));

    // Emptying the queue takes it below the trigger, which arms the callback again.
    EXPECT_EQ(read_all(port).size(), 32u);
    device.send(pattern(13));
    kernel.run_until_idle();
    EXPECT_EQ(reads.size(), 2u);

    // The 13 unread characters already exceed the new trigger of 6, so the third call comes
    // without new input.
    ASSERT_TRUE(VCOMM_SetReadCallBack(port, 6, &on_read, nullptr));
    kernel.run_until_idle();
    EXPECT_EQ(reads.size(), 3u);
    ASSERT_TRUE(VCOMM_SetReadCallBack(port, 0xFFFFFFFF, nullptr, nullptr));
    read_all(port);
    device.send(pattern(40));
    kernel.run_until_idle();
    EXPECT_EQ(reads.size(), 3u);
}

// A write that finds the transmit queue full waits for the write callback,
// which comes when the queue has drained below the trigger.
TEST_F(SerialServicesTest, TheWriteCallbackComesWhenTheTransmitQueueDrainsBelowItsTrigger) {
    const HPORT port = open_com2(230400);
    ASSERT_TRUE(VCOMM_SetupComm(port, nullptr, 32000, nullptr, 32000, nullptr));
    const std::vector<std::uint8_t> data = pattern(31000);
    ULONG written = 0;
    ASSERT_TRUE(VCOMM_WriteComm(port, data.data(), 31000, &written));
    ASSERT_EQ(written, 31000u);
    _COMSTAT status{};
    ASSERT_TRUE(VCOMM_GetCommQueueStatus(port, &status));
    EXPECT_LT(32000 - status.cbOutque, 2000u);
    ASSERT_TRUE(VCOMM_SetWriteCallBack(port, 2000, &on_write, nullptr));
    ASSERT_TRUE(VCOMM_SetCommEventMask(port, EV_TXEMPTY, nullptr));
    ASSERT_TRUE(VCOMM_EnableCommNotification(port, &on_event, nullptr));
    kernel.run_until_idle();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].irql, DISPATCH_LEVEL);
    // The callback is due at the first count below 2000. One character leaves the queue at time 0,
    // so 1999 remain once 29001 have left, which is after 29000 character times, or 29000 * 434 =
    // 12586000 units.
    EXPECT_EQ(writes[0].what, 1999u);
    // The UART takes a character off the queue as it starts sending it.
    EXPECT_EQ(writes[0].at, (31000 - 1999 - 1) * character_time(230400));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what, EV_TXEMPTY);
    EXPECT_EQ(events[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(device.heard.size(), 31000u);

    // A full queue takes what fits and marks the overflow.
    const std::vector<std::uint8_t> more = pattern(33000);
    // The queue is empty again, so 32000 of the 33000 fit. The call itself succeeds, and the
    // caller learns of the cut from the written count and the latched error.
    ASSERT_TRUE(VCOMM_WriteComm(port, more.data(), 33000, &written));
    EXPECT_EQ(written, 32000u);
    ULONG errors = 0;
    ASSERT_TRUE(VCOMM_ClearCommError(port, &status, &errors));
    EXPECT_EQ(errors, CE_TXFULL);
    EXPECT_EQ(status.cbOutque, 31999u); // one is on its way already
    ASSERT_TRUE(VCOMM_PurgeComm(port, PURGE_TX_QUEUE));
    ASSERT_TRUE(VCOMM_GetCommQueueStatus(port, &status));
    EXPECT_EQ(status.cbOutque, 0u);
}

// Events: the callback gets the watched events received; the event
// character raises EV_RXFLAG; a framing error EV_ERR; the device's power
// moves CTS and DSR together.
TEST_F(SerialServicesTest, EventsReachTheEventCallbackAndTheEventMask) {
    const HPORT port = open_com2(230400, fBinary | fCharEvent);
    _DCB dcb{};
    dcb.EvtChar1 = 0x7E;
    ASSERT_TRUE(VCOMM_SetCommState(port, &dcb, fEvtChar1));
    // Watches all events but EV_RXFLAG, the bit of value 2, so the event character sent later
    // shows up in the event word without being watched.
    ASSERT_TRUE(VCOMM_SetCommEventMask(port, 0xFFFFFFFD, nullptr));
    ASSERT_TRUE(VCOMM_EnableCommNotification(port, &on_event, nullptr));

    line.set_device_power(false);
    kernel.run_until_idle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what & (EV_CTS | EV_DSR), EV_CTS | EV_DSR);
    EXPECT_EQ(events[0].irql, DISPATCH_LEVEL);
    ULONG received = 0;
    // Hands back the events recorded so far and clears those named in the mask, so later exact
    // comparisons start from none.
    ASSERT_TRUE(VCOMM_GetCommEventMask(port, 0xFFFFFFFF, &received));
    EXPECT_EQ(received & (EV_CTS | EV_DSR), EV_CTS | EV_DSR);
    line.set_device_power(true);
    kernel.run_until_idle();
    ASSERT_EQ(events.size(), 2u);
    ULONG status = 0;
    ASSERT_TRUE(VCOMM_GetModemStatus(port, &status));
    EXPECT_EQ(status, MS_CTS_ON | MS_DSR_ON);
    ASSERT_TRUE(VCOMM_GetCommEventMask(port, 0xFFFFFFFF, &received));

    // One signal alone still reports only its own change.
    line.set_rts(End::Device, false);
    kernel.run_until_idle();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].what & (EV_CTS | EV_DSR), EV_CTS);
    line.set_rts(End::Device, true);
    kernel.run_until_idle();
    ASSERT_TRUE(VCOMM_GetCommEventMask(port, 0xFFFFFFFF, &received));
    events.clear();

    device.send({0x41, 0x7E});
    kernel.run_until_idle();
    ASSERT_TRUE(VCOMM_GetCommEventMask(port, 0xFFFFFFFF, &received));
    EXPECT_EQ(received, EV_RXCHAR | EV_RXFLAG);
    EXPECT_FALSE(events.empty());

    // The flag event is not watched: a mask without it calls nobody for it.
    ASSERT_TRUE(VCOMM_SetCommEventMask(port, EV_RXFLAG, nullptr));
    events.clear();
    // Only EV_RXFLAG is watched now and 0x41 is not the event character, so its arrival alone
    // calls nobody.
    device.send({0x41});
    kernel.run_until_idle();
    EXPECT_TRUE(events.empty());

    ASSERT_TRUE(VCOMM_SetCommEventMask(port, EV_ERR, nullptr));
    line.inject(End::Port, Fault::Noise);
    device.send({0x42});
    kernel.run_until_idle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what, EV_ERR);
    // RESETDEV clears the latched errors.
    ASSERT_TRUE(VCOMM_EscapeCommFunction(port, RESETDEV, 0, 4));
    // Nonzero at first, so a call that wrote nothing would fail the check.
    ULONG errors = 0xFF;
    ASSERT_TRUE(VCOMM_ClearCommError(port, nullptr, &errors));
    EXPECT_EQ(errors, 0u);
}

// Application time: the routine runs at PASSIVE_LEVEL in a thread of its
// own, unless it is cancelled first.
TEST_F(SerialServicesTest, ApplicationTimeRunsOrIsCancelled) {
    // A static pointer, because the routine is a plain function and gets only its reference
    // argument.
    static std::vector<std::string>* trace;
    std::vector<std::string> ran;
    trace = &ran;
    struct Routine {
        static VOID run(PVOID reference) {
            trace->push_back(std::string(static_cast<const char*>(reference)) + " at " +
                             std::to_string(KeGetCurrentIrql()) +
                             (kernel::Kernel::current().in_thread() ? " in a thread" : ""));
        }
    };
    const APPY_HANDLE first = SHELL_CallAtAppyTime(&Routine::run, const_cast<char*>("first"));
    const APPY_HANDLE second = SHELL_CallAtAppyTime(&Routine::run, const_cast<char*>("second"));
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(services.appy_pending(), 2u);
    // Both are still pending, as routines run only when the kernel does; cancelling takes the
    // second away and leaves the first.
    SHELL_CancelAppyTimeEvent(second);
    kernel.run_until_idle();
    EXPECT_EQ(ran, (std::vector<std::string>{"first at 0 in a thread"}));
    EXPECT_EQ(services.appy_pending(), 0u);
}

// Calls that need PASSIVE_LEVEL stop the machine when made from a callback.
TEST_F(SerialServicesTest, PassiveCallsFromACallbackAreABugCheck) {
    static HPORT opened;
    struct Bad {
        static VOID reconfigure(HPORT port, PVOID, ULONG) {
            _DCB dcb{};
            dcb.BaudRate = 115200;
            VCOMM_SetCommState(port, &dcb, fBaudRate);
        }
    };
    opened = open_com2(230400);
    // A trigger of 1 calls back on the first character, at DISPATCH_LEVEL, where a call that needs
    // PASSIVE_LEVEL must stop the machine.
    ASSERT_TRUE(VCOMM_SetReadCallBack(opened, 1, &Bad::reconfigure, nullptr));
    device.send({1});
    try {
        kernel.run_until_idle();
        // Reached only if the forbidden call went through; otherwise the bug check leaves
        // run_until_idle as an exception.
        ADD_FAILURE() << "no bug check";
    } catch (const kernel::BugCheck& stop) {
        EXPECT_EQ(stop.code(), kernel::IRQL_NOT_LESS_OR_EQUAL);
        EXPECT_NE(stop.rule().find("VCOMM_SetCommState"), std::string::npos);
    }
}

} // namespace
} // namespace orva::serial::testing
