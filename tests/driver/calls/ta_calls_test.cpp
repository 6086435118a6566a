// Calls between a USB terminal adapter and a Siemens board through the
// whole driver: the adapter (beta, number 21 on line-b) runs its own stack
// on its line, and the driver only relays CAPI messages over its pipes;
// the ISAC/HSCX board (alpha, number 11 on line-a) runs the driver's
// stack. Each calls the other, speech and data, data crosses both ways
// whole and either side clears.
#include "call_machine.h"

#include "capi_layout.h"
#include "capi_message.h"
#include "orva/models/ta/usb_ta.h"
#include "orvata.h"
#include "tshark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace orva::test {
namespace {

using namespace isdnorva;

struct TaCallCase {
    const char* name;
    bool ta_calls; // the adapter calls; else the board calls the adapter
    bool hdlc;     // HDLC B channel; else transparent
    std::uint16_t cip;
    bool caller_clears;
};

void PrintTo(const TaCallCase& c, std::ostream* os) {
    *os << c.name;
}

const TaCallCase kTaCalls[] = {
    {"AdapterCallsBoardHdlc", true, true, 2, true},
    {"BoardCallsAdapterHdlc", false, true, 2, true},
    {"AdapterCallsBoardSpeech", true, false, 1, false},
    {"BoardCallsAdapterSpeech", false, false, 1, false},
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
    models::ta::UsbTa* model() { return dynamic_cast<models::ta::UsbTa*>(pc->usb_device("beta")); }
};

class TaCalls : public TaCallMachine, public ::testing::WithParamInterface<TaCallCase> {};

TEST_P(TaCalls, CarryDataBothWaysAndClearFromEitherSide) {
    const TaCallCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(boot());
    App& caller = c.ta_calls ? beta : alpha;
    App& called = c.ta_calls ? alpha : beta;
    const bool up = call(caller, called, b_protocol(c.hdlc ? 0 : 1, 1, 0), c.cip);
    ASSERT_TRUE(up);
    // The adapter told the channel of its call when it became active.
    EXPECT_NE(ta()->channel_map[(beta.plci >> 8 & 0xFF) - 1], 0);

    expect_data_both_ways(caller, called, c.hdlc, 7);
    // Blocks of 2048 octets, the applications' largest, each way.
    const Bytes big_a = pattern(2048, 11);
    const Bytes big_b = pattern(2048, 12);
    const std::size_t frames_a = alpha.frames.size();
    const std::size_t frames_b = beta.frames.size();
    const std::size_t data_a = alpha.data.size();
    const std::size_t data_b = beta.data.size();
    EXPECT_EQ(send_data(alpha, big_a, 0x70), 0);
    EXPECT_EQ(send_data(beta, big_b, 0x71), 0);
    run_ms(1000);
    if (c.hdlc) {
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

    App& clearing = c.caller_clears ? caller : called;
    App& other = c.caller_clears ? called : caller;
    expect_cleared(clearing, other);
    expect_calls_on_d_taps();

    // The adapter's own D channel, as tshark reads it: the SETUP with the
    // number called (the CONNECT_REQ's when the adapter calls), its
    // CONNECT, and the DISCONNECT with the normal clearing cause.
    if (exploring()) {
        return;
    }
    const auto out = models::testing::decode_tap(
        run_dir / "line-b-d.pcap", "-T fields -E occurrence=f -e q931.message_type"
                                   " -e q931.called_party_number.digits -e q931.cause_value");
    ASSERT_TRUE(out.has_value());
    bool setup = false, connect = false, disconnect = false;
    for (std::vector<std::string> f : out->rows) {
        f.resize(3);
        if (f[0].empty()) {
            continue;
        }
        const int type = std::stoi(f[0], nullptr, 0);
        setup = setup || (type == 0x05 && f[1] == (c.ta_calls ? "11" : "21"));
        connect = connect || type == 0x07;
        disconnect = disconnect || (type == 0x45 && f[2] == "16");
    }
    EXPECT_TRUE(setup);
    EXPECT_TRUE(connect);
    EXPECT_TRUE(disconnect);
}

INSTANTIATE_TEST_SUITE_P(Milestone, TaCalls, ::testing::ValuesIn(kTaCalls),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orva::test
