// Whole calls of the driver's layer 3 on its LAPD and the test layer 1,
// on a bus of the exchange model (EURO ISDN), driven from above by the
// PLCI-side fixture, and read back from the D-channel tap by tshark's
// Q.931 decoder: message types, causes and call states, every frame
// decoding cleanly.
#include "l3_fixture.h"
#include "lapd_stack.h"
#include "line_layer1.h"

#include "fixture.h"
#include "orva/models/scenario.h"
#include "tshark.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <ostream>

namespace isdnorva::testing {
namespace {

using orva::models::testing::decode_tap;
using orva::models::testing::have_tshark;
using orva::models::testing::OnSetup;
using orva::models::testing::Scratch;
using orva::models::testing::ScriptTerminal;

// One Q.931 message on the adapter's TEI as the decoder reads it.
struct Seen {
    bool up; // user to network
    int type;
    int cause;      // -1: none
    int call_state; // -1: none
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << (s.up ? "up " : "down ") << "0x" << std::hex << s.type << std::dec;
    if (s.cause >= 0) {
        os << " cause " << s.cause;
    }
    if (s.call_state >= 0) {
        os << " state " << s.call_state;
    }
    return os;
}

int number(const std::string& text) {
    return text.empty() ? -1 : static_cast<int>(std::stol(text, nullptr, 0));
}

Seen up(int type, int cause = -1, int state = -1) {
    return {true, type, cause, state};
}
Seen down(int type, int cause = -1, int state = -1) {
    return {false, type, cause, state};
}

Bytes called(const std::string& digits) {
    Bytes e(3 + digits.size());
    e[0] = 0x70;
    e[1] = static_cast<u8>(digits.size() + 1);
    e[2] = 0x81;
    std::copy(digits.begin(), digits.end(), e.begin() + 3);
    return e;
}

const Bytes kBearerAndChannel = {0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01, 0x83};

class CallsOnTheExchange : public L3Fixture {
  protected:
    CallsOnTheExchange() : scratch_(scratch_name()) {}
    ~CallsOnTheExchange() override {
        close_network();
        if (started) {
            in_thread([&] {
                orva::fuzz::LapdStack::release_links(context.get());
                drain();
            });
        }
    }

    // A scratch directory of the test's own: the suites run in parallel.
    static std::string scratch_name() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        return "driver-l3-taps-" + name;
    }

    void build() {
        ASSERT_TRUE(have_tshark()) << "tshark is not installed; scripts/setup installs it";
        boot(6);
        lapd_below = true;
        // The adapter is 11 on bus A, beside terminal 12; 21 is on bus B.
        std::string text = orva::models::testing::kTwoBuses;
        text.replace(text.find("EXTRA"), 5, ",\"taps\": \"" + scratch_.dir.string() + "\"");
        net_ = std::make_unique<orva::models::Network>(
            kernel, orva::pc::RawSection{nlohmann::json::parse(text), "/network"}, "test.json", 1);
        layer1_ = std::make_unique<LineLayer1>(context.get(), net_->line("A"));
        t12_ = std::make_unique<ScriptTerminal>(kernel, net_->line("A"), "12", 0x1212);
        t21_ = std::make_unique<ScriptTerminal>(kernel, net_->line("B"), "21", 0x2121);
        for (ScriptTerminal* t : {t12_.get(), t21_.get()}) {
            t->request_tei();
            run_ms(100);
            ASSERT_TRUE(t->tei().has_value());
            t->establish();
            run_ms(100);
            ASSERT_TRUE(t->established());
        }
    }

    // The machine runs in slices, the adapter's tasks after each.
    void run_ms(std::int64_t ms) {
        for (std::int64_t at = 0; at < ms; at += kSliceMs) {
            kernel.run_for(kSliceMs * orva::kernel::kUnitsPerMillisecond);
            pump();
        }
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

    void close_network() {
        layer1_.reset();
        t12_.reset();
        t21_.reset();
        net_.reset(); // closes the capture files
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

    // Every call of layer 3 and of the exchange is over.
    void expect_idle() {
        for (const cst& record : context->cst) {
            EXPECT_EQ(record.l3.call_state, 0);
        }
        EXPECT_EQ(net_->exchange().calls(), 0u);
    }

    static constexpr std::int64_t kSliceMs = 5;
    Scratch scratch_;
    std::unique_ptr<orva::models::Network> net_;
    std::unique_ptr<LineLayer1> layer1_;
    std::unique_ptr<ScriptTerminal> t12_, t21_;
    std::string text_;
};

// The name of a case of a table, for its test and for printing.
template <typename Case> std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}
template <typename Case>
requires requires(const Case& c) {
    c.wire;
}
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

// ---- outgoing calls

enum class Dial : u8 { EnBloc, Overlap };
enum class Clears : u8 { Nobody, Adapter, Callee };

struct Outgoing {
    const char* name;
    const char* number;
    Dial dial;
    Clears clears;
    std::vector<u16> indications;
    std::vector<Seen> wire;
};

class OutgoingCalls : public CallsOnTheExchange, public ::testing::WithParamInterface<Outgoing> {};

TEST_P(OutgoingCalls, RunAsOnTheWire) {
    const Outgoing& c = GetParam();
    build();
    t21_->on_setup = OnSetup::Answer;
    cst* call = new_call();
    const std::string digits = c.number;
    if (c.dial == Dial::EnBloc) {
        Bytes setup = kBearerAndChannel;
        const Bytes number = called(digits);
        setup.insert(setup.end(), number.begin(), number.end());
        request(call, L3_REQUEST_SETUP, setup);
    } else {
        request(call, L3_REQUEST_SETUP, kBearerAndChannel);
        run_ms(500);
        for (char digit : digits) {
            request(call, L3_REQUEST_INFORMATION, called(std::string(1, digit)));
            run_ms(100);
        }
    }
    run_ms(c.number == std::string("31") ? 6000 : 1000);
    if (call->l3.call_state == 10) {
        enquire(call);
    }
    if (c.clears == Clears::Adapter) {
        ASSERT_EQ(call->l3.call_state, 10);
        request(call, L3_REQUEST_CLEARING);
    } else if (c.clears == Clears::Callee) {
        ASSERT_TRUE(t21_->offered().has_value());
        t21_->disconnect(*t21_->offered(), true, 16);
    }
    run_ms(1000);
    expect_call(call, c.indications, c.wire);
}

constexpr int kSetup = MT_SETUP, kSetupAck = MT_SETUP_ACK, kProceeding = MT_CALL_PROCEEDING,
              kAlerting = MT_ALERTING, kConnect = MT_CONNECT, kConnectAck = MT_CONNECT_ACK,
              kDisconnect = MT_DISCONNECT, kRelease = MT_RELEASE,
              kReleaseComplete = MT_RELEASE_COMPLETE, kInformation = MT_INFORMATION,
              kEnquiry = MT_STATUS_ENQUIRY, kStatus = MT_STATUS;

INSTANTIATE_TEST_SUITE_P(
    Calls, OutgoingCalls,
    ::testing::Values(
        Outgoing{"EnBlocAnsweredClearedByTheAdapter",
                 "33",
                 Dial::EnBloc,
                 Clears::Adapter,
                 {L3_IND_CALL_PROC, L3_IND_ALERT, L3_IND_CONNECT, L3_IND_RELEASE},
                 {up(kSetup), down(kProceeding), down(kAlerting), down(kConnect), up(kConnectAck),
                  up(kEnquiry), down(kStatus, 30, 10), up(kDisconnect, 16), down(kRelease),
                  up(kReleaseComplete)}},
        Outgoing{"EnBlocToATerminalClearedByTheCallee",
                 "21",
                 Dial::EnBloc,
                 Clears::Callee,
                 {L3_IND_CALL_PROC, L3_IND_ALERT, L3_IND_CONNECT, L3_IND_DISCONNECT,
                  L3_IND_RELEASE_CONF},
                 {up(kSetup), down(kProceeding), down(kAlerting), down(kConnect), up(kConnectAck),
                  up(kEnquiry), down(kStatus, 30, 10), down(kDisconnect, 16), up(kRelease),
                  down(kReleaseComplete)}},
        Outgoing{"OverlapToATerminalClearedByTheAdapter",
                 "21",
                 Dial::Overlap,
                 Clears::Adapter,
                 {L3_IND_MORE_INFO, L3_IND_CALL_PROC, L3_IND_ALERT, L3_IND_CONNECT, L3_IND_RELEASE},
                 {up(kSetup), down(kSetupAck), up(kInformation), up(kInformation),
                  down(kProceeding), down(kAlerting), down(kConnect), up(kConnectAck), up(kEnquiry),
                  down(kStatus, 30, 10), up(kDisconnect, 16), down(kRelease),
                  up(kReleaseComplete)}},
        Outgoing{"Busy",
                 "30",
                 Dial::EnBloc,
                 Clears::Nobody,
                 {L3_IND_CALL_PROC, L3_IND_DISCONNECT, L3_IND_RELEASE_CONF},
                 {up(kSetup), down(kProceeding), down(kDisconnect, 17), up(kRelease),
                  down(kReleaseComplete)}},
        Outgoing{"NoAnswer",
                 "31",
                 Dial::EnBloc,
                 Clears::Nobody,
                 {L3_IND_CALL_PROC, L3_IND_ALERT, L3_IND_DISCONNECT, L3_IND_RELEASE_CONF},
                 {up(kSetup), down(kProceeding), down(kAlerting), down(kDisconnect, 19),
                  up(kRelease), down(kReleaseComplete)}},
        Outgoing{"Rejected",
                 "32",
                 Dial::EnBloc,
                 Clears::Nobody,
                 {L3_IND_CALL_PROC, L3_IND_DISCONNECT, L3_IND_RELEASE_CONF},
                 {up(kSetup), down(kProceeding), down(kDisconnect, 21), up(kRelease),
                  down(kReleaseComplete)}},
        Outgoing{"UnallocatedNumber",
                 "99",
                 Dial::EnBloc,
                 Clears::Nobody,
                 {L3_IND_REJECT},
                 {up(kSetup), down(kReleaseComplete, 1)}}),
    case_name<Outgoing>);

// ---- incoming calls on the bus, 12 listening too

enum class Answer : u8 { Connect, Reject, Nothing };

struct Incoming {
    const char* name;
    Answer answer;
    Clears clears;
    std::vector<u16> indications;
    std::vector<Seen> wire;
};

class IncomingCalls : public CallsOnTheExchange, public ::testing::WithParamInterface<Incoming> {};

TEST_P(IncomingCalls, RunAsOnTheWire) {
    const Incoming& c = GetParam();
    build();
    t21_->call(1, "11");
    run_ms(1000);
    ASSERT_FALSE(plci.empty());
    ASSERT_EQ(plci[0].code, L3_IND_SETUP);
    cst* call = plci[0].record;
    // The cause of a clearing from this side, as the PLCI layer sets it.
    call->plci_part.clearing_cause = 16;
    request(call, L3_REQUEST_ALERTING);
    run_ms(200);
    if (c.answer == Answer::Connect) {
        request(call, L3_REQUEST_SETUP_RESPONSE);
        run_ms(500);
        ASSERT_EQ(call->l3.call_state, 10);
        enquire(call);
    } else if (c.answer == Answer::Reject) {
        call->plci_part.clearing_cause = 21;
        request(call, L3_REQUEST_CLEARING);
        run_ms(500);
    }
    if (c.clears == Clears::Adapter) {
        request(call, L3_REQUEST_CLEARING);
    } else if (c.clears == Clears::Callee) {
        // The caller hangs up.
        t21_->disconnect(1, false, 16);
    }
    // The exchange holds the call reference of a bus offer for T312.
    run_ms(7000);
    // The other terminal of the bus saw the offer and kept silent.
    EXPECT_NE(t12_->find(orva::models::q931::Message::Setup), nullptr);
    expect_call(call, c.indications, c.wire);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, IncomingCalls,
    ::testing::Values(
        Incoming{"AnsweredClearedByTheAdapter",
                 Answer::Connect,
                 Clears::Adapter,
                 {L3_IND_SETUP, L3_IND_CONNECT_ACK, L3_IND_RELEASE},
                 {down(kSetup), up(kAlerting), up(kConnect), down(kConnectAck), up(kEnquiry),
                  down(kStatus, 30, 10), up(kDisconnect, 16), down(kRelease),
                  up(kReleaseComplete)}},
        Incoming{"AnsweredClearedByTheCaller",
                 Answer::Connect,
                 Clears::Callee,
                 {L3_IND_SETUP, L3_IND_CONNECT_ACK, L3_IND_DISCONNECT, L3_IND_RELEASE_CONF},
                 {down(kSetup), up(kAlerting), up(kConnect), down(kConnectAck), up(kEnquiry),
                  down(kStatus, 30, 10), down(kDisconnect, 16), up(kRelease),
                  down(kReleaseComplete)}},
        // The network clears an offer to a bus with RELEASE.
        Incoming{"CallerGivesUpWhileAlerting",
                 Answer::Nothing,
                 Clears::Callee,
                 {L3_IND_SETUP, L3_IND_RELEASE},
                 {down(kSetup), up(kAlerting), down(kRelease, 16), up(kReleaseComplete)}},
        Incoming{"RefusedWhileAlerting",
                 Answer::Reject,
                 Clears::Nobody,
                 {L3_IND_SETUP, L3_IND_RELEASE},
                 {down(kSetup), up(kAlerting), up(kDisconnect, 21), down(kRelease, 16),
                  up(kReleaseComplete)}}),
    case_name<Incoming>);

} // namespace
} // namespace isdnorva::testing
