// Layer 3 of a passive adapter on its own LAPD and the test layer 1, on
// a bus of the exchange model, driven from above by the PLCI-side fixture
// and read back from the D-channel tap by tshark's Q.931 decoder. Line A
// carries the adapter (11) and terminal 12, line B terminal 21; 30 to 33
// are played by the exchange.
#pragma once

#include "l3_fixture.h"
#include "lapd_stack.h"
#include "line_layer1.h"

#include "fixture.h"
#include "orva/models/scenario.h"
#include "tshark.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <concepts>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace isdnorva::testing {

using orva::models::testing::decode_tap;
using orva::models::testing::have_tshark;
using orva::models::testing::OnSetup;
using orva::models::testing::Scratch;
using orva::models::testing::ScriptTerminal;

// The message types as the tests' tables name them.
constexpr int kSetup = MT_SETUP, kSetupAck = MT_SETUP_ACK, kProceeding = MT_CALL_PROCEEDING,
              kAlerting = MT_ALERTING, kConnect = MT_CONNECT, kConnectAck = MT_CONNECT_ACK,
              kDisconnect = MT_DISCONNECT, kRelease = MT_RELEASE,
              kReleaseComplete = MT_RELEASE_COMPLETE, kInformation = MT_INFORMATION,
              kEnquiry = MT_STATUS_ENQUIRY, kStatus = MT_STATUS, kRestartAck = MT_RESTART_ACK;

// An information element that no variant knows.
inline const orva::models::q931::Element kUnknownElement{0x5e, {0x01}};

// One Q.931 message on the adapter's TEI as the decoder reads it.
struct Seen {
    bool up; // user to network
    int type;
    int cause;      // -1: none
    int call_state; // -1: none
    bool operator==(const Seen&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << (s.up ? "up " : "down ") << "0x" << std::hex << s.type << std::dec;
    if (s.cause >= 0) {
        os << " cause " << s.cause;
    }
    if (s.call_state >= 0) {
        os << " state " << s.call_state;
    }
    return os;
}

inline int number(const std::string& text) {
    return text.empty() ? -1 : static_cast<int>(std::stol(text, nullptr, 0));
}

inline Seen up(int type, int cause = -1, int state = -1) {
    return {true, type, cause, state};
}
inline Seen down(int type, int cause = -1, int state = -1) {
    return {false, type, cause, state};
}

inline Bytes called(const std::string& digits) {
    Bytes e(3 + digits.size());
    e[0] = 0x70;
    e[1] = static_cast<u8>(digits.size() + 1);
    e[2] = 0x81;
    std::copy(digits.begin(), digits.end(), e.begin() + 3);
    return e;
}

inline const Bytes kBearerAndChannel = {0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x83};

// The elements of an en-bloc SETUP request to `digits`.
inline Bytes en_bloc(const std::string& digits) {
    Bytes setup = kBearerAndChannel;
    const Bytes number = called(digits);
    setup.insert(setup.end(), number.begin(), number.end());
    return setup;
}

// The adapter's layer 3 and LAPD over the test layer 1 on line A of an
// exchange, with terminals beside it and the D-channel taps in a scratch
// directory of the test's own (the suites run in parallel).
class OnTheExchange : public L3Fixture {
  protected:
    explicit OnTheExchange(const std::string& scratch_prefix)
        : scratch_(scratch_prefix + test_name()) {}
    ~OnTheExchange() override {
        close_network();
        if (started) {
            in_thread([&] {
                orva::fuzz::LapdStack::release_links(context.get());
                drain();
            });
        }
    }

    static std::string test_name() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        return name;
    }

    // The machine runs in slices, the adapter's tasks after each.
    void run_ms(std::int64_t ms) {
        for (std::int64_t at = 0; at < ms; at += kSliceMs) {
            kernel.run_for(kSliceMs * orva::kernel::kUnitsPerMillisecond);
            pump();
            after_slice();
        }
    }

    // What a rig does after each slice of the run (beside the adapter's tasks).
    virtual void after_slice() {}

    // Runs `ms` in slices of a quarter second: for long waits on idle
    // calls, where the adapter's tasks need not run every few milliseconds
    // (a quarter second keeps every answer within T200).
    void run_idle_ms(std::int64_t ms) {
        constexpr std::int64_t kIdleSliceMs = 250;
        for (std::int64_t at = 0; at < ms; at += kIdleSliceMs) {
            kernel.run_for(kIdleSliceMs * orva::kernel::kUnitsPerMillisecond);
            pump();
            after_slice();
        }
    }

    void close_network() {
        layer1_.reset();
        t12_.reset();
        t21_.reset();
        net_.reset(); // closes the capture files
    }

    // Every call of layer 3 and of the exchange is over.
    void expect_idle() {
        for (const cst& record : context->cst) {
            EXPECT_EQ(record.l3.call_state, 0);
        }
        EXPECT_EQ(net_->exchange().calls(), 0u);
    }

    // The call's B channel as the PLCI layer sets it up for speech or raw
    // data: transparent, no framing.
    static void transparent(cst* call) {
        call->plci_part.b1_protocol = 1;
        call->plci_part.b2_protocol = 1;
    }

    // Octets put on the call's B channel at the layer-1 task, as the NCCI
    // layer hands it a frame to send.
    void send_b(const cst* call, const Bytes& data) {
        const u8 channel = call->l3.b_channel;
        ASSERT_TRUE(channel == 1 || channel == 2);
        in_thread([&] {
            KS_buffer* buffer = allocate_buffer(context.get(), channel);
            ASSERT_NE(buffer, nullptr);
            // B-channel buffers are written from the front.
            std::memcpy(buffer->data, data.data(), data.size());
            buffer->length = static_cast<u16>(data.size());
            buffer->address.channel = channel;
            buffer->call = const_cast<cst*>(call);
            buffer->task_event = L1_FRAME_TO_SEND;
            buffer->task_origin = ORIGIN_NCCI;
            PutTask(L1_routine, buffer);
            drain();
        });
    }

    // Data both ways, byte for byte, on the active call's B channel through
    // the exchange's cross-connect: to `peer` and from it, or to a number
    // of the exchange that echoes it (no peer).
    void expect_data_both_ways(const cst* call, ScriptTerminal* peer) {
        const u8 channel = call->l3.b_channel;
        ASSERT_TRUE(channel == 1 || channel == 2);
        const Bytes out = b_pattern(160, channel), back = b_pattern(120, 0x40);
        send_b(call, out);
        run_ms(300);
        if (peer == nullptr) {
            EXPECT_TRUE(holds(b_heard[channel], out)) << "no echo of the data sent";
            return;
        }
        ASSERT_TRUE(peer->channel().has_value());
        EXPECT_TRUE(holds(peer->b_in[*peer->channel() - 1], out)) << "the peer heard no data";
        peer->send_b(back);
        run_ms(300);
        EXPECT_TRUE(holds(b_heard[channel], back)) << "the adapter heard no data";
    }

    // Octets of a block of data that are never the line's idle octet.
    static Bytes b_pattern(std::size_t n, u8 seed) {
        Bytes out(n);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = static_cast<u8>(0x10 + (seed + i * 7) % 0xE0);
        }
        return out;
    }
    template <typename Stream> static bool holds(const Stream& stream, const Bytes& part) {
        return std::search(stream.begin(), stream.end(), part.begin(), part.end()) != stream.end();
    }

    static constexpr std::int64_t kSliceMs = 5;
    Scratch scratch_;
    std::unique_ptr<orva::models::Network> net_;
    std::unique_ptr<LineLayer1> layer1_;
    std::unique_ptr<ScriptTerminal> t12_, t21_;
};

class CallsOnTheExchange : public OnTheExchange {
  protected:
    CallsOnTheExchange() : OnTheExchange("driver-l3-taps-") {}

    // The adapter of the switch type on line A, which the exchange plays
    // as `family` (its own, EURO ISDN, when empty); `fields` go into line
    // A beside it, `network` into the network (",\"faults\": [...]"). A
    // point-to-point line A carries the adapter alone.
    void build(u8 switch_index = 6, const std::string& family = "", const std::string& fields = "",
               const std::string& network = "") {
        ASSERT_TRUE(have_tshark()) << "tshark is not installed; scripts/setup installs it";
        boot(switch_index);
        lapd_below = true;
        // The adapter is 11 on bus A, beside terminal 12; 21 is on bus B.
        std::string text = orva::models::testing::kTwoBuses;
        text.replace(text.find("EXTRA"), 5,
                     ",\"taps\": \"" + scratch_.dir.string() + "\"" + network);
        const std::string a = R"({"name": "A"})";
        text.replace(text.find(a), a.size(),
                     R"({"name": "A")" +
                         (family.empty() ? "" : R"(, "switch": ")" + family + "\"") + fields + "}");
        const bool bus = fields.find("point-to-point") == std::string::npos;
        net_ = std::make_unique<orva::models::Network>(
            kernel, orva::machine_desc::RawSection{nlohmann::json::parse(text), "/network"},
            "test.json", 1);
        layer1_ = std::make_unique<LineLayer1>(context.get(), net_->line("A"));
        if (bus) {
            t12_ = std::make_unique<ScriptTerminal>(kernel, net_->line("A"), "12", 0x1212);
        }
        t21_ = std::make_unique<ScriptTerminal>(kernel, net_->line("B"), "21", 0x2121);
        for (ScriptTerminal* t : {t12_.get(), t21_.get()}) {
            if (t == nullptr) {
                continue;
            }
            t->request_tei();
            run_ms(100);
            ASSERT_TRUE(t->tei().has_value());
            t->establish();
            run_ms(100);
            ASSERT_TRUE(t->established());
        }
    }

    // The adapter answers an offered call for a transparent B channel as
    // the PLCI layer does: ALERTING, then CONNECT.
    void answer(cst* call) {
        transparent(call);
        request(call, L3_REQUEST_ALERTING);
        run_ms(200);
        request(call, L3_REQUEST_SETUP_RESPONSE);
        run_ms(500);
    }

    // A STATUS ENQUIRY for the call, put on its data link as layer 3 puts
    // its messages there: the network's STATUS names its call state.
    void enquire(const cst* call) {
        in_thread([&] {
            KS_buffer* buffer = allocate_buffer(context.get(), POOL_D);
            ASSERT_NE(buffer, nullptr);
            u8* at = buffer_adjust(buffer, 4);
            ASSERT_NE(at, nullptr);
            const u16 reference = call->l3.call_reference; // the flag in bit 15
            const u8 enquiry[] = {Q931_PD, 1,
                                  static_cast<u8>((reference >> 8 & 0x80) | (reference & 0x7F)),
                                  MT_STATUS_ENQUIRY};
            std::memcpy(at, enquiry, sizeof enquiry);
            buffer->address = call->l3.dl_address;
            buffer->task_event = DL_DATA_REQ;
            buffer->task_origin = ORIGIN_L3;
            PutTask(L2_routine, buffer);
            drain();
        });
        run_ms(500);
    }

    // The adapter's TEI on line A, or -1.
    int adapter_tei() const {
        for (const cct& entry : context->cct) {
            if (entry.tei != TEI_FREE && entry.sapi == 0 && entry.tei != TEI_GROUP) {
                return entry.tei;
            }
        }
        return -1;
    }

    // The Q.931 messages on the adapter's TEI and the broadcast TEI, as
    // tshark decodes line A's
    // tap; every frame must decode without malformation or expert error.
    std::vector<Seen> decoded(int tei) {
        close_network();
        const auto out = decode_tap(
            scratch_.dir / "A-d.pcap",
            "-T fields -E occurrence=f -e frame.number -e _ws.malformed -e _ws.expert.severity"
            " -e lapd.tei -e lapd.direction -e q931.message_type -e q931.cause_value"
            " -e q931.call_state");
        std::vector<Seen> seen;
        EXPECT_TRUE(out.has_value());
        if (!out) {
            return seen;
        }
        text_ = out->text;
        for (std::vector<std::string> f : out->rows) {
            f.resize(8);
            EXPECT_TRUE(f[1].empty()) << "malformed frame " << f[0] << "\n" << text_;
            // Errors only: a warning marks, say, a cause the network chose.
            EXPECT_NE(f[2], "8388608") << "expert error on frame " << f[0] << "\n" << text_;
            const int on = number(f[3]);
            if ((on != tei && on != TEI_BROADCAST) || f[5].empty()) {
                continue;
            }
            seen.push_back({f[4] != "1", number(f[5]), number(f[6]), number(f[7])});
        }
        return seen;
    }

    // The end of a call: a DISCONNECT from the network still open is
    // answered as the application answers it, then the indications, the
    // end of every call and the messages on the wire are checked.
    void expect_call(cst* call, const std::vector<u16>& indications,
                     const std::vector<Seen>& wire) {
        if (call->l3.call_state == 12) {
            request(call, L3_REQUEST_CLEARING);
            run_ms(1000);
        }
        EXPECT_EQ(codes(), indications);
        expect_idle();
        const int tei = adapter_tei();
        EXPECT_EQ(decoded(tei), wire) << text_;
    }

    // 21 calls the adapter: the call record layer 3 indicated it with,
    // the cause of a clearing from this side set as the PLCI layer sets
    // it; nullptr when no SETUP was indicated.
    cst* call_from_21(u16 clearing_cause = 16) {
        t21_->call(1, "11");
        run_ms(1000);
        EXPECT_FALSE(plci.empty());
        if (plci.empty() || plci[0].code != L3_IND_SETUP) {
            ADD_FAILURE() << "no SETUP indicated";
            return nullptr;
        }
        plci[0].record->plci_part.clearing_cause = clearing_cause;
        return plci[0].record;
    }

    std::string text_;
};

// The name of a case of a table, for its test and for printing.
template <typename Case> std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}
template <typename Case>
requires requires(const Case& c) {
    { c.name } -> std::convertible_to<const char*>;
}
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

} // namespace isdnorva::testing
