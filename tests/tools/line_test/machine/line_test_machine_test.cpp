// The line test's applications inside a booted machine: two IPAC boards on
// the exchange, "alpha" on line-a with its number 11 a subscriber of its
// own line. The applications use the driver's device interface as ORVALT
// does (requests by application id through the Win32 client), their
// reader polls every 10 ms of virtual time, and the dialog's steps run as
// the dialog runs them on the messages posted to it. A test calls 11 from
// alpha and answers on alpha; then the failures: busy, an unallocated
// number, a callee that stays silent, calls while layer 1 is lost and a
// board that goes during a call.
#include "call_machine.h"

#include "line_test.h"

#include "orva/io/win32_client.h"
#include "orva/isdnorva_ioctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using namespace orva::line_test;
using orva::line_test::u16;
using orva::line_test::u8;

class ClientDevice : public TestDevice {
  public:
    ClientDevice(io::Win32Client& client, io::Handle handle) : client_(client), handle_(handle) {}
    bool Register(int, u16* applId) override {
        CapiRegisterBlock block{};
        block.params = {kMessageBufferSize, kLogicalConnections, kB3Blocks, kB3BlockLength};
        u16 id = 0;
        ULONG returned = 0;
        if (!client_.DeviceIoControl(handle_, IOCTL_ORVA_CAPI_REGISTER_ID, &block, sizeof block,
                                     &id, sizeof id, &returned, nullptr)) {
            return false;
        }
        *applId = id;
        return true;
    }
    bool Release(int, u16 applId) override {
        std::uint32_t id = applId;
        return client_.DeviceIoControl(handle_, IOCTL_ORVA_CAPI_RELEASE_ID, &id, sizeof id, nullptr,
                                       0, nullptr, nullptr);
    }
    bool Put(int, const u8* request, std::size_t length) override {
        u8 buffer[kBufferSize];
        std::memcpy(buffer, request, length);
        std::uint32_t answer = 0;
        return client_.DeviceIoControl(handle_, IOCTL_ORVA_CAPI_PUT_MESSAGE_ID, buffer,
                                       static_cast<ULONG>(length), &answer, sizeof answer, nullptr,
                                       nullptr);
    }
    bool Get(int, u16 applId, u8 (&buffer)[kBufferSize], std::size_t* returned) override {
        std::uint32_t id = applId;
        ULONG got = 0;
        if (!client_.DeviceIoControl(handle_, IOCTL_ORVA_CAPI_GET_MESSAGE_ID, &id, sizeof id,
                                     buffer, kBufferSize, &got, nullptr)) {
            return false;
        }
        *returned = got;
        return true;
    }

  private:
    io::Win32Client& client_;
    io::Handle handle_;
};

class Queue : public TestDialog {
  public:
    void Post(unsigned message, unsigned wparam) override { posted.push_back({message, wparam}); }
    std::vector<std::pair<unsigned, unsigned>> posted;
};

std::string Text(unsigned id) {
    return id == 48 ? "Reason %04x" : "<" + std::to_string(id) + ">";
}

class LineTestMachine : public CallMachine {
  protected:
    void SetUp() override {
        const std::string machine = with_subscribers(
            two_board_machine(kIpac, kIpac, "bus",
                              R"(, "faults": [ { "site": "line.l1.loss", "line": "line-a",
                                 "at_ms": 40000, "duration_ms": 150000 } ])"),
            R"({ "number": "5000", "behaviour": "busy" },
               { "number": "5100", "behaviour": "silence" }, )");
        boot(machine, "line-test.json");
        client = std::make_unique<io::Win32Client>(pc->io(), io::Privilege::User);
        on_thread([&] { handle = client->CreateFileA(kWin32DevicePath); });
        ASSERT_NE(handle, io::kInvalidHandle);
        device = std::make_unique<ClientDevice>(*client, handle);
        // Alpha is the first board: controller 1.
        tester = std::make_unique<LineTester>(*device, dialog, 1);
        bool registered = false;
        on_thread([&] { registered = tester->RegisterBoth() && tester->Listen(kListenCipMask); });
        ASSERT_TRUE(registered);
        ASSERT_TRUE(run_until([&] { return tester->app(ANSWERING).listen == LISTEN_ON; }, 2000));
    }
    void TearDown() override {
        release();
        CallMachine::TearDown();
    }
    void release() {
        if (client) {
            on_thread([&] {
                tester->Release(CALLING);
                tester->Release(ANSWERING);
                client->CloseHandle(handle);
            });
            EXPECT_EQ(client->open_handles(), 0u);
            EXPECT_EQ(tester->app(CALLING).applId, 0);
            client.reset();
        }
    }

    // Runs the machine in 10 ms steps, the readers and the dialog's
    // steps after each, until `done` or `ms` have passed.
    template <typename Done> bool run_until(Done done, std::int64_t ms) {
        for (std::int64_t t = 0; t < ms; t += 10) {
            pc->kernel().run_for(10 * kernel::kUnitsPerMillisecond);
            on_thread([&] {
                for (int app : {CALLING, ANSWERING}) {
                    while (tester->ReadOnce(app)) {
                    }
                }
                for (std::size_t i = 0; i < dialog.posted.size(); ++i) {
                    switch (dialog.posted[i].first) {
                    case WM_LT_B3_ACTIVE:
                        tester->SendPattern(CALLING);
                        break;
                    case WM_LT_ANSWER_DATA:
                        tester->SendPattern(ANSWERING);
                        break;
                    case WM_LT_REPLY_DATA:
                        tester->ClearCall();
                        break;
                    case WM_LT_RESULT:
                        ++results;
                        break;
                    }
                }
                dialog.posted.clear();
            });
            if (done()) {
                return true;
            }
        }
        return done();
    }
    // A test to `number` up to its result.
    Results test_call(const std::string& number, std::int64_t ms = 20000) {
        const int before = results;
        bool started = false;
        on_thread([&] { started = tester->Start(number); });
        EXPECT_TRUE(started);
        EXPECT_TRUE(run_until([&] { return results > before; }, ms)) << number;
        return tester->results();
    }

    std::unique_ptr<io::Win32Client> client;
    io::Handle handle{};
    std::unique_ptr<ClientDevice> device;
    Queue dialog;
    std::unique_ptr<LineTester> tester;
    int results = 0;
};

TEST_F(LineTestMachine, TheOwnNumberAnswersBothPatternsAndEveryFailureShowsItsReason) {
    const Results good = test_call("11");
    EXPECT_TRUE(good.b3Connected);
    EXPECT_TRUE(good.answerDataGood);
    EXPECT_TRUE(good.callerDataGood);
    EXPECT_EQ(ResultText(good, Text), "<106><107><108>");
    EXPECT_TRUE(tester->BothIdle());

    // The network saw the call to the own number and its normal clearing.
    const DecodedTap d = decoded_d_tap("line-a");
    const auto has = [&](int type, int field, const std::string& value) {
        return std::any_of(d.begin(), d.end(), [&](const std::vector<std::string>& row) {
            return !row[4].empty() && std::stoi(row[4], nullptr, 0) == type &&
                   (field < 0 || row[static_cast<std::size_t>(field)] == value);
        });
    };
    if (!exploring()) {
        EXPECT_TRUE(has(0x05, 5, "11")); // SETUP to 11
        EXPECT_TRUE(has(0x07, -1, ""));  // CONNECT
        EXPECT_TRUE(has(0x45, 6, "16")); // DISCONNECT, normal call clearing
    }
    struct Case {
        const char* number;
        u16 reason;
        const char* text;
    };
    const Case failures[] = {
        {"5000", 0x3411, "<106>error 3411\n<55>\n"},
        {"9999", 0x3401, "<106>error 3401\n<49>\n"},
        {"5100", 0x3412, "<106>error 3412\n<56>\n"},
    };
    for (const Case& c : failures) {
        const Results r = test_call(c.number);
        EXPECT_FALSE(r.b3Connected) << c.number;
        EXPECT_EQ(r.reason, c.reason) << c.number;
        EXPECT_EQ(ResultText(r, Text), c.text) << c.number;
        EXPECT_TRUE(tester->BothIdle()) << c.number;
    }

    // Closed during a call: the readers release both applications, and
    // the driver clears the call with them.
    bool started = false;
    on_thread([&] { started = tester->Start("11"); });
    ASSERT_TRUE(started);
    ASSERT_TRUE(run_until([&] { return tester->app(ANSWERING).physical == PHYS_CONNECTED; }, 5000));
    EXPECT_EQ(pc->network()->exchange().calls(), 1u);
    on_thread([&] {
        tester->Release(CALLING);
        tester->Release(ANSWERING);
    });
    pc->kernel().run_for(3 * kernel::kUnitsPerSecond);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
    // A fresh tool, as the monitor's next load of it.
    tester = std::make_unique<LineTester>(*device, dialog, 1);
    on_thread([&] { ASSERT_TRUE(tester->RegisterBoth() && tester->Listen(kListenCipMask)); });
    ASSERT_TRUE(run_until([&] { return tester->app(ANSWERING).listen == LISTEN_ON; }, 2000));

    // Both applications released and the handle closed; the machine's
    // shutdown then finds every pool block of the driver given back, and
    // its end writes the taps out.
    release();
    pc->shutdown();
    pc.reset();
    // Both blocks crossed the B channels of line-a as HDLC frames of their
    // own, found by the models' framer.
    Bytes up(kPatternSize), down(kPatternSize);
    for (std::size_t i = 0; i < kPatternSize; ++i) {
        up[i] = static_cast<u8>(i);
        down[i] = static_cast<u8>(0xFF - i);
    }
    const std::vector<Bytes> frames = b_tap_frames("line-a");
    EXPECT_NE(std::find(frames.begin(), frames.end(), up), frames.end());
    EXPECT_NE(std::find(frames.begin(), frames.end(), down), frames.end());
}

// Layer 1 of line-a is lost from 40 s to 190 s. The driver keeps an
// established data link through a loss of layer 1, so that calls live on
// and the link is established again on the returning line. A test soon
// after the loss finds that link: its SETUP waits for the line, T303 runs
// out twice and layer 3 ends the call with its own reason. Once the idle
// link has been released (60 s after the last call), a test's SETUP waits
// for the link, whose establishment waits for layer 1 until T3 gives up:
// the lost link ends the call. Neither is 0x3301 (text 44): the driver
// gives that reason only to the calls of a board that goes away.
TEST_F(LineTestMachine, ALayerOneLossEndsTheTestWithTheReasonOfTheLayerThatGaveUp) {
    // The first test brings layer 1 and the data link up.
    ASSERT_TRUE(test_call("11").b3Connected);
    struct Case {
        std::int64_t at_ms;
        u16 reason;
        const char* text;
    };
    const Case cases[] = {
        {47000, 0x3303, "<106>error 3303\n<46>\n"},
        {125000, 0x3302, "<106>error 3302\n<45>\n"},
    };
    for (const Case& c : cases) {
        const std::int64_t at = c.at_ms * kernel::kUnitsPerMillisecond;
        ASSERT_LT(pc->kernel().uptime(), at);
        run_until([&] { return pc->kernel().uptime() >= at; }, c.at_ms);
        const Results lost = test_call("11", 30000);
        EXPECT_FALSE(lost.b3Connected) << c.at_ms;
        EXPECT_EQ(lost.reason, c.reason) << c.at_ms;
        EXPECT_EQ(ResultText(lost, Text), c.text) << c.at_ms;
        EXPECT_TRUE(tester->BothIdle()) << c.at_ms;
    }
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
}

// The board goes while the test's call is being set up: the driver ends
// the calls of the board's applications with 0x3301.
TEST_F(LineTestMachine, ABoardThatGoesDuringTheCallEndsTheTestWithLayerOne) {
    bool started = false;
    on_thread([&] { started = tester->Start("5100"); });
    ASSERT_TRUE(started);
    ASSERT_TRUE(run_until([&] { return tester->app(CALLING).physical == PHYS_CONFIRMED; }, 5000));
    run_until([] { return false; }, 1000); // a second into the set-up
    ASSERT_EQ(pc->pnp().unplug("alpha"), STATUS_SUCCESS);
    ASSERT_TRUE(run_until([&] { return results > 0; }, 5000));
    const Results gone = tester->results();
    EXPECT_FALSE(gone.b3Connected);
    EXPECT_EQ(gone.reason, 0x3301);
    EXPECT_EQ(ResultText(gone, Text), "<106>error 3301\n<44>\n");
    EXPECT_TRUE(tester->BothIdle());
}

} // namespace
} // namespace orva::test
