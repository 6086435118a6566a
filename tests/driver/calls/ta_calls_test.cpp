// Calls between a USB terminal adapter and a Siemens board through the
// whole driver: the adapter (beta, number 21 on line-b) runs its own stack
// on its line, and the driver only relays CAPI messages over its pipes;
// the ISAC/HSCX board (alpha, number 11 on line-a) runs the driver's
// stack. Each calls the other, speech and data, data crosses both ways
// whole and either side clears.
#include "call_machine.h"

#include "capi_layout.h"
#include "capi_message.h"
#include "families.h"
#include "orva/io/win32_client.h"
#include "orva/isdnorva_ioctl.h"
#include "orva/manufacturer.h"
#include "orva/models/ta/usb_ta.h"
#include "orvalog.h"
#include "orvata.h"
#include "tshark.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using namespace isdnorva;

struct TaCallCase {
    const char* name;
    bool ta_calls; // the adapter calls; else the board calls the adapter
    bool hdlc;     // HDLC B channel; else transparent
    std::uint16_t b2;
    std::uint16_t cip;
    bool caller_clears;
};

const TaCallCase kTaCalls[] = {
    {"AdapterCallsBoardHdlc", true, true, 1, 2, true},
    {"BoardCallsAdapterHdlc", false, true, 1, 2, true},
    {"AdapterCallsBoardSpeech", true, false, 1, 1, false},
    {"BoardCallsAdapterSpeech", false, false, 1, 1, false},
    {"AdapterCallsBoardX75", true, true, 0, 2, false},
    {"BoardCallsAdapterX75", false, true, 0, 2, true},
};

class TaCallMachine : public CallMachine {
  protected:
    // The board and the adapter; the adapter's dialogue has reached its
    // online state for the listening application.
    void boot() {
        boot_pair(kIsacHscx, kUsbTa);
        if (HasFatalFailure()) {
            return;
        }
        run_ms(9000);
        ASSERT_NE(ta(), nullptr);
        ASSERT_EQ(ta()->state, PC_ONLINE);
    }
    ORVATA_Context* ta() {
        for (Card* card : driver_entry()->cards) {
            if (card != nullptr && std::string(card->name) == "beta") {
                return static_cast<ORVATA_Context*>(card->family);
            }
        }
        return nullptr;
    }
    // Blocks of 2048 octets, the applications' largest, each way (the
    // board's X.75 link takes shorter information fields).
    void expect_largest_blocks(bool hdlc) {
        const Bytes big_a = pattern(2048, 11);
        const Bytes big_b = pattern(2048, 12);
        const std::size_t frames_a = alpha.frames.size();
        const std::size_t frames_b = beta.frames.size();
        const std::size_t data_a = alpha.data.size();
        const std::size_t data_b = beta.data.size();
        EXPECT_EQ(send_data(alpha, big_a, 0x70), 0);
        EXPECT_EQ(send_data(beta, big_b, 0x71), 0);
        run_ms(1000);
        if (hdlc) {
            ASSERT_EQ(beta.frames.size(), frames_b + 1);
            EXPECT_EQ(beta.frames.back(), big_a);
            ASSERT_EQ(alpha.frames.size(), frames_a + 1);
            EXPECT_EQ(alpha.frames.back(), big_b);
        } else {
            EXPECT_NE(std::search(beta.data.begin() + static_cast<long>(data_b), beta.data.end(),
                                  big_a.begin(), big_a.end()),
                      beta.data.end());
            EXPECT_NE(std::search(alpha.data.begin() + static_cast<long>(data_a), alpha.data.end(),
                                  big_b.begin(), big_b.end()),
                      alpha.data.end());
        }
    }
    models::ta::UsbTa* model() { return dynamic_cast<models::ta::UsbTa*>(pc->usb_device("beta")); }
    void carry_data_and_clear(const TaCallCase& c, const std::filesystem::path& taps);
};

// One call of each case on a machine of its own. The case's D-channel
// captures are kept in `taps` (line-a, then line-b) for one decoding of all
// cases at the end.
void TaCallMachine::carry_data_and_clear(const TaCallCase& c, const std::filesystem::path& taps) {
    ASSERT_NO_FATAL_FAILURE(boot());
    App& caller = c.ta_calls ? beta : alpha;
    App& called = c.ta_calls ? alpha : beta;
    const bool up = call(caller, called, b_protocol(c.hdlc ? 0 : 1, c.b2, 0), c.cip);
    ASSERT_TRUE(up);
    // The adapter told the channel of its call when it became active.
    EXPECT_NE(ta()->channel_map[(beta.plci >> 8 & 0xFF) - 1], 0);

    expect_data_both_ways(caller, called, c.hdlc, 7);
    if (c.b2 == 1) {
        expect_largest_blocks(c.hdlc);
    }
    if (c.hdlc && c.b2 == 1) {
        // The adapter's line carries the frames of both ways as plain
        // HDLC: the independent framer finds each on the line's B taps.
        const std::vector<Bytes> on_line = b_tap_frames("line-b");
        for (const App* app : {&alpha, &beta}) {
            for (const Bytes& frame : app->frames) {
                EXPECT_NE(std::find(on_line.begin(), on_line.end(), frame), on_line.end());
            }
        }
    }

#ifdef ORVA_HAVE_LIBCAPI20
    // Every CAPI message the adapter's application got is one libcapi20
    // lays out the same way (the MANUFACTURER messages are the system's
    // own).
    std::size_t checked = 0;
    for (const Bytes& m : beta.got) {
        if (m[4] == 0xFF) {
            continue;
        }
        ++checked;
        const Bytes again = capi20_reencode(m);
        if (!again.empty()) {
            EXPECT_EQ(again, Bytes(m.begin(), m.begin() + static_cast<long>(again.size())))
                << std::hex << int(m[4]) << " " << int(m[5]);
        }
    }
    EXPECT_GT(checked, 8u);
#endif

    App& clearing = c.caller_clears ? caller : called;
    App& other = c.caller_clears ? called : caller;
    expect_cleared(clearing, other);
    for (const char* line_name : {"line-a", "line-b"}) {
        std::filesystem::copy_file(run_dir / (std::string(line_name) + "-d.pcap"),
                                   taps / (std::string(c.name) + "-" + line_name + "-d.pcap"));
    }
}

// The cases in one test, so that tshark starts once for all of them.
TEST_F(TaCallMachine, CallsCarryDataBothWaysAndClearFromEitherSide) {
    // Exploration shards run side by side: a directory of this process.
    models::testing::Scratch scratch("ta-calls-" + std::to_string(::getpid()));
    std::vector<std::filesystem::path> pcaps;
    for (const TaCallCase& c : kTaCalls) {
        SCOPED_TRACE(c.name);
        if (pc) {
            // Each machine leaves nothing behind at its shutdown.
            EXPECT_NO_THROW(pc->shutdown());
        }
        carry_data_and_clear(c, scratch.dir);
        for (const char* line_name : {"line-a", "line-b"}) {
            pcaps.push_back(scratch.dir / (std::string(c.name) + "-" + line_name + "-d.pcap"));
        }
    }
    if (exploring()) {
        return;
    }
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<DecodedTap> taps = decoded_d_taps(pcaps);
    ASSERT_EQ(taps.size(), pcaps.size());
    for (std::size_t i = 0; i < std::size(kTaCalls); ++i) {
        const TaCallCase& c = kTaCalls[i];
        SCOPED_TRACE(c.name);
        // Both lines carry the call's set-up and clearing.
        expect_call_in(taps[2 * i]);
        expect_call_in(taps[2 * i + 1]);
        // The adapter's own D channel: the SETUP with the number called
        // (the CONNECT_REQ's when the adapter calls), its CONNECT, and the
        // DISCONNECT with the normal clearing cause.
        bool setup = false, connect = false, disconnect = false;
        for (const std::vector<std::string>& f : taps[2 * i + 1]) {
            if (f[4].empty()) {
                continue;
            }
            const int type = std::stoi(f[4], nullptr, 0);
            setup = setup || (type == 0x05 && f[5] == (c.ta_calls ? "11" : "21"));
            connect = connect || type == 0x07;
            disconnect = disconnect || (type == 0x45 && f[6] == "16");
        }
        EXPECT_TRUE(setup);
        EXPECT_TRUE(connect);
        EXPECT_TRUE(disconnect);
    }
}

// What the adapter's calls do to its state in the driver: a reader of the
// log gets the channel-state records of the call, the second statistics
// request returns the adapter's counters (the first asks for them), and a
// loopback is refused while a B channel is in a call.
TEST_F(TaCallMachine, ChannelStateStatisticsAndLoopbackDuringACall) {
    ASSERT_NO_FATAL_FAILURE(boot());
    static FILE_OBJECT reader{};
    on_thread([&] { ASSERT_EQ(LogOpen(driver_entry(), 256, &reader), STATUS_SUCCESS); });
    ASSERT_TRUE(call(beta, alpha, b_protocol(0, 1, 0)));
    expect_data_both_ways(beta, alpha, true, 3);
    std::vector<u8> states;
    for (const Bytes& record : log_records()) {
        if (record.size() == 13 && record[10] == 0) { // LOGREC_CHANNEL_STATE
            states.push_back(record[12]);
        }
    }
    // D active and one B channel in the call (field value 1 at bit 2 or 4).
    EXPECT_TRUE(std::any_of(states.begin(), states.end(),
                            [](u8 s) { return (s & 0x03) == 1 && (s & 0x14) != 0; }));

    auto statistics = [&] {
        std::vector<std::uint8_t> out(sizeof(ChannelStatistics), 0xEE);
        on_thread([&] {
            io::Win32Client client(pc->io(), io::Privilege::User);
            const io::Handle h = client.CreateFileA("\\\\.\\ISDNORVA");
            std::vector<std::uint8_t> in = {orva::MANUFACTURER_GET_STATISTICS, 0, 0, 0, 1};
            ULONG returned = 0;
            EXPECT_TRUE(client.DeviceIoControl(h, orva::IOCTL_ORVA_MANUFACTURER, in.data(),
                                               static_cast<ULONG>(in.size()), out.data(),
                                               static_cast<ULONG>(out.size()), &returned, nullptr));
            client.CloseHandle(h);
        });
        run_ms(100);
        ChannelStatistics s{};
        std::memcpy(&s, out.data(), sizeof s);
        return s;
    };
    statistics();
    const ChannelStatistics second = statistics();
    const u32 channel = ta()->channel_map[(beta.plci >> 8 & 0xFF) - 1];
    ASSERT_TRUE(channel == 1 || channel == 2);
    const auto& counted = model()->calls()->counters();
    EXPECT_EQ(second.frames_out[channel], counted.frames_out[channel]);
    EXPECT_EQ(second.bytes_in[channel], counted.bytes_in[channel]);
    EXPECT_GT(second.bytes_out[channel], 0u);

    Bytes loop_on = capi_message(16, beta.id, 0xFF, 0x80, 9, beta.controller);
    capi_put_u32(loop_on.data() + 12, orva::MANU_ORVA_LOOP_ON);
    on_thread([&] { EXPECT_EQ(ORVATA_PutMsg(ta(), loop_on.data()), STATUS_DEVICE_BUSY); });
    run_ms(100);
    EXPECT_FALSE(model()->calls()->loopback());
    expect_cleared(beta, alpha);
}

// A call offered to the adapter's application while the adapter leaves
// its online state: the application's answer is met by DISCONNECT_IND
// with reason 0x3301, and the call is gone for it.
TEST_F(TaCallMachine, AnAnswerOutsideTheOnlineStateEndsTheCall) {
    ASSERT_NO_FATAL_FAILURE(boot());
    beta.answer_with.reset();
    EXPECT_EQ(rig->connect(alpha, "21", b_protocol(0, 1, 0), 2), 0);
    run_ms(500);
    ASSERT_EQ(beta.count(CAPI_CONNECT, CAPI_IND), 1u);
    const std::uint32_t plci = capi_get_u32(beta.of(CAPI_CONNECT, CAPI_IND)[0].data() + 8);
    ASSERT_NE(plci >> 8 & 0xFF, 0u);
    on_thread([&] {
        const Bytes close = [&] {
            Bytes m = capi_message(16, 0, 0xFF, 0x80, 1, beta.controller);
            capi_put_u32(m.data() + 12, orva::MANU_ORVA_CLOSE_TA);
            return m;
        }();
        EXPECT_EQ(ORVATA_PutMsg(ta(), close.data()), STATUS_SUCCESS);
    });
    run_ms(50);
    ASSERT_EQ(ta()->state, PC_ONLINE0);
    Bytes resp = b_protocol(0, 1, 0);
    resp.insert(resp.begin(), {0, 0});
    resp.insert(resp.end(), {0, 0, 0, 0});
    EXPECT_EQ(send(beta, CAPI_CONNECT, CAPI_RESP, plci, resp), 0);
    run_ms(50);
    const auto ends = beta.of(CAPI_DISCONNECT, CAPI_IND);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(capi_get_u32(ends[0].data() + 8), plci);
    EXPECT_EQ(capi_get_u16(ends[0].data() + 12), 0x3301);
}

} // namespace
} // namespace orva::test

namespace orva::test {
namespace {

// The adapter and the exchange's own subscribers: its SETUP reaches an
// answering subscriber, whose B channel echoes the adapter's frames, and
// the subscriber's call-back rings the adapter, whose application answers.
TEST_F(TaCallMachine, TheExchangesSubscribersAnswerAndRingTheAdapter) {
    boot_apps(with_subscribers(two_board_machine(kIsacHscx, kUsbTa, "bus"),
                               R"({ "number": "4800", "behaviour": "answer",
                                    "calls_back_after_ms": 5000 }, )"),
              "calls.json");
    ASSERT_FALSE(HasFatalFailure());
    run_ms(9000);
    ASSERT_EQ(ta()->state, PC_ONLINE);
    EXPECT_EQ(rig->connect(beta, "4800", b_protocol(0, 1, 0), 2), 0);
    run_ms(1500);
    ASSERT_EQ(beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 1u);
    EXPECT_EQ(send(beta, CAPI_CONNECT_B3, CAPI_REQ, beta.plci, {0}), 0);
    run_ms(100);
    ASSERT_NE(beta.ncci, 0u);
    const Bytes frame = pattern(300, 9);
    EXPECT_EQ(send_data(beta, frame, 1), 0);
    run_ms(500);
    EXPECT_NE(std::find(beta.frames.begin(), beta.frames.end(), frame), beta.frames.end());
    beta.answer_with = b_protocol(1, 1, 0);
    clear(beta);
    EXPECT_EQ(beta.count(CAPI_DISCONNECT, CAPI_IND), 1u);

    // The call-back comes to the adapter's number, 5 s after the offer.
    run_ms(3000);
    const auto offers = beta.of(CAPI_CONNECT, CAPI_IND);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(beta.count(CAPI_CONNECT_ACTIVE, CAPI_IND), 2u);
    clear(beta);
    EXPECT_EQ(beta.count(CAPI_DISCONNECT, CAPI_IND), 2u);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
}

} // namespace
} // namespace orva::test
