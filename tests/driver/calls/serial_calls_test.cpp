// Calls between two serial terminal adapters of a Windows 98 machine: alpha
// on COM1 (number 11 on line-a) and beta on COM2 (number 21 on line-b),
// each with its own line side, the driver relaying CAPI messages in the
// adapters' big-endian order over the serial lines. Each calls the other,
// data crosses both ways whole (and into the driver log, each way) and
// either side clears; the data of two calls crosses RTS/CTS stops of the
// serial lines whole.
#include "call_machine.h"

#include "capi_message.h"
#include "orva/models/ta/serial_ta.h"
#include "orva/pc/serial_devices.h"
#include "orvata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>

namespace orva::test {
namespace {

using namespace isdnorva;

class SerialCallMachine : public CallMachine {
  protected:
    // Both adapters' dialogues reach their online state for the listening
    // applications.
    void boot(const std::string& model = R"({ "type": "serial-ta" })") {
        boot_apps(serial_pair_machine(model), "serial-calls.json");
        if (HasFatalFailure()) {
            return;
        }
        for (std::int64_t t = 0; t < 30000 && !(online("alpha") && online("beta")); t += 500) {
            run_ms(500);
        }
        ASSERT_TRUE(online("alpha"));
        ASSERT_TRUE(online("beta"));
    }
    ORVATA_Context* ta(const char* name) {
        for (Card* card : driver_entry()->cards) {
            if (card != nullptr && std::string(card->name) == name) {
                return static_cast<ORVATA_Context*>(card->family);
            }
        }
        return nullptr;
    }
    bool online(const char* name) {
        ORVATA_Context* context = ta(name);
        return context != nullptr && context->state == PC_ONLINE;
    }
};

// Each adapter calls the other, HDLC, X.75 and transparent; data both
// ways, and the caller or the callee clears.
TEST_F(SerialCallMachine, CallsCarryDataBothWaysAndClearFromEitherSide) {
    struct Case {
        const char* name;
        bool alpha_calls;
        bool hdlc;
        std::uint16_t b2; // 0 X.75, 1 transparent
        bool caller_clears;
    };
    const Case cases[] = {
        {"alpha calls, HDLC", true, true, 1, true},
        {"beta calls, X.75", false, true, 0, true},
        {"beta calls, transparent", false, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (pc) {
            EXPECT_NO_THROW(pc->shutdown());
        }
        ASSERT_NO_FATAL_FAILURE(boot());
        EXPECT_EQ(ta("alpha")->ser.record->port[3], u'1');
        App& caller = c.alpha_calls ? alpha : beta;
        App& callee = c.alpha_calls ? beta : alpha;
        log_everything();
        ASSERT_TRUE(call(caller, callee, b_protocol(c.hdlc ? 0 : 1, c.b2, 0), c.hdlc ? 2 : 1));
        expect_data_both_ways(caller, callee, c.hdlc, 3);
        if (c.hdlc) {
            // The driver log has the block as the caller's adapter sent it
            // and as the callee's adapter received it.
            const Bytes block = pattern(200, 3);
            EXPECT_EQ(log_count(std::string(block.begin(), block.end())), 2u);
        }
        expect_cleared(c.caller_clears ? caller : callee, c.caller_clears ? callee : caller);
        for (const char* name : {"alpha", "beta"}) {
            EXPECT_EQ(TA_FreeBuffers(ta(name)), TA_SMALL_BUFFERS + TA_LARGE_BUFFERS) << name;
        }
    }
}

// One application's data on its two logical connections: blocks of 2048
// octets, each naming its sender, its connection and its place in the
// connection's stream, the rest drawn from a generator seeded by those, so
// that the receiver can tell a lost, doubled, reordered or changed block.
// The sender keeps every connection's window (7 blocks) full while it
// sends.
class FlowStream {
  public:
    static constexpr std::uint32_t kWindow = 7;
    static constexpr std::size_t kBlock = 2048;

    FlowStream(App& from, App& to, std::uint8_t tag) : from_(from), to_(to), tag_(tag) {}

    static Bytes block(std::uint8_t tag, std::uint8_t connection, std::uint32_t place) {
        Bytes out(kBlock);
        std::mt19937 random(tag * 0x10000u + connection * 0x1000u + place);
        for (std::uint8_t& octet : out) {
            octet = static_cast<std::uint8_t>(random());
        }
        out[0] = tag;
        out[1] = connection;
        out[2] = static_cast<std::uint8_t>(place);
        out[3] = static_cast<std::uint8_t>(place >> 8);
        return out;
    }

    // Takes the confirmations that came and tops up the windows.
    void refill(CallRig& rig, bool sending) {
        for (; seen_ < from_.got.size(); ++seen_) {
            const Bytes& m = from_.got[seen_];
            if (m[CAPI_OFFSET_COMMAND] != CAPI_DATA_B3 || m[CAPI_OFFSET_SUBCOMMAND] != CAPI_CONF) {
                continue;
            }
            const u16 handle = capi_get_u16(m.data() + DATA_B3_CONF_OFFSET_HANDLE);
            const std::size_t connection = handle >> 15;
            // Each connection's blocks are confirmed in the order they were sent.
            EXPECT_EQ(handle & 0x7FFF, confirmed_[connection] & 0x7FFF) << int{tag_};
            EXPECT_EQ(capi_get_u16(m.data() + DATA_B3_CONF_OFFSET_INFO), 0);
            ++confirmed_[connection];
        }
        for (std::uint8_t c = 0; sending && c < 2; ++c) {
            while (sent_[c] - confirmed_[c] < kWindow) {
                const u16 handle = static_cast<u16>(c << 15 | (sent_[c] & 0x7FFF));
                if (rig.send_data(from_, from_.nccis[c], block(tag_, c, sent_[c]), handle) != 0) {
                    break;
                }
                ++sent_[c];
            }
        }
    }

    // Every block sent was confirmed and reached the other application
    // once, in its connection's order, octet for octet.
    void expect_delivered() const {
        std::array<std::uint32_t, 2> next{};
        std::size_t wrong = 0;
        for (const Bytes& frame : to_.frames) {
            if (frame.size() < 4 || frame[0] != tag_ || frame[1] > 1) {
                ++wrong;
                continue;
            }
            const std::uint8_t c = frame[1];
            const std::uint32_t place = frame[2] | frame[3] << 8;
            if (place != next[c] || frame != block(tag_, c, place)) {
                ADD_FAILURE() << "stream " << int{tag_} << " connection " << int{c} << ": block "
                              << place << " where " << next[c] << " was due";
                return;
            }
            ++next[c];
        }
        EXPECT_EQ(wrong, 0u);
        for (std::size_t c = 0; c < 2; ++c) {
            EXPECT_EQ(next[c], sent_[c]) << int{tag_} << " " << c;
            EXPECT_EQ(confirmed_[c], sent_[c]) << int{tag_} << " " << c;
        }
    }

    std::uint32_t sent() const { return sent_[0] + sent_[1]; }

  private:
    App& from_;
    App& to_;
    std::uint8_t tag_;
    std::array<std::uint32_t, 2> sent_{};
    std::array<std::uint32_t, 2> confirmed_{};
    std::size_t seen_ = 0;
};

// Alpha calls beta twice (both B channels, HDLC) and both applications keep
// their windows full. Alpha's adapter holds its PC off for 3 s (CTS down):
// COM1's transmitter stops and what the application sends backs up in the
// port. Later the processor is busy above the adapters' workers for 3 s:
// nothing reads the ports, their receive queues fill, the ports drop RTS
// and the adapters stop sending until the workers read again. Every block
// arrives once, in order and whole, both ways.
TEST_F(SerialCallMachine, NothingIsLostOrDoubledAcrossAFlowControlStop) {
    ASSERT_NO_FATAL_FAILURE(boot());
    const Bytes hdlc = b_protocol(0, 1, 0);
    std::vector<std::uint32_t> plcis;
    for (int n = 0; n < 2; ++n) {
        ASSERT_TRUE(call(alpha, beta, hdlc, 2));
        plcis.push_back(alpha.plci);
    }
    ASSERT_EQ(alpha.nccis.size(), 2u);
    ASSERT_EQ(beta.nccis.size(), 2u);
    FlowStream to_beta(alpha, beta, 1);
    FlowStream to_alpha(beta, alpha, 2);
    bool sending = true;
    const auto stream = [&](std::int64_t ms) {
        rig->run_ms(ms, 50, [&] {
            to_beta.refill(*rig, sending);
            to_alpha.refill(*rig, sending);
        });
    };
    stream(1000);
    models::ta::SerialTa& alpha_ta = *pc->serial()->adapter("alpha");
    models::ta::SerialTa& beta_ta = *pc->serial()->adapter("beta");
    serial::ComPort& com1 = *pc->serial()->services().port("COM1");
    serial::ComPort& com2 = *pc->serial()->services().port("COM2");

    // The adapter holds its PC off from the next character it takes.
    models::FaultRule hold;
    hold.site = "ta.serial.hold";
    hold.line = "alpha";
    hold.occurrences = {1};
    hold.duration = 3000 * kernel::kUnitsPerMillisecond;
    pc->network()->faults().add(hold);
    stream(500);
    ASSERT_TRUE(alpha_ta.holding_host());
    const std::uint64_t taken = alpha_ta.counters().bytes_in;
    // The adapter confirms the blocks it took before the hold as they go
    // onto its B channels; then the windows are full of blocks that wait
    // in the port's transmit queue.
    stream(1500);
    const std::uint32_t sent = to_beta.sent();
    stream(800);
    EXPECT_TRUE(alpha_ta.holding_host());
    // CTS alone is down: the driver stays online.
    EXPECT_EQ(ta("alpha")->state, PC_ONLINE);
    EXPECT_EQ(alpha_ta.counters().bytes_in, taken);
    EXPECT_EQ(to_beta.sent(), sent);
    // Both windows but for the block the hold cut.
    EXPECT_GT(com1.tx_queued(), (2 * FlowStream::kWindow - 1) * FlowStream::kBlock);
    stream(2000);
    EXPECT_FALSE(alpha_ta.holding_host());
    EXPECT_GT(to_beta.sent(), sent);
    EXPECT_EQ(alpha_ta.counters().holds, 1u);

    // The processor is busy above the workers (priority 27) for 3 s, and
    // nothing reads the ports. What the other side has on its way (both
    // windows, about 29 KB) is more than the three quarters of a port's
    // receive queue at which the port drops RTS.
    struct Watch {
        serial::ComPort* port;
        const models::ta::SerialTa* adapter;
        std::size_t most_queued = 0;
        std::optional<std::uint64_t> sent_at_stop; // the adapter's count when RTS dropped
        std::uint64_t sent_at_end = 0;
        std::size_t waiting_at_end = 0;
        bool rts_at_end = true;
    };
    std::array<Watch, 2> watches{Watch{&com1, &alpha_ta, 0, std::nullopt, 0, 0, true},
                                 Watch{&com2, &beta_ta, 0, std::nullopt, 0, 0, true}};
    bool busy_done = false;
    pc->kernel().create_thread("busy", 28, [&] {
        for (int ms = 0; ms < 3000; ++ms) {
            KeStallExecutionProcessor(1000);
            for (Watch& w : watches) {
                w.most_queued = std::max(w.most_queued, w.port->rx_queued());
                if (!w.port->rts() && !w.sent_at_stop) {
                    w.sent_at_stop = w.adapter->counters().bytes_out;
                }
            }
        }
        for (Watch& w : watches) {
            w.sent_at_end = w.adapter->counters().bytes_out;
            w.waiting_at_end = w.adapter->firmware().waiting();
            w.rts_at_end = w.port->rts();
        }
        busy_done = true;
    });
    stream(5000);
    EXPECT_TRUE(busy_done);
    for (const Watch& w : watches) {
        SCOPED_TRACE(w.port->name());
        ASSERT_TRUE(w.sent_at_stop.has_value());
        EXPECT_GE(w.most_queued, 24000u);
        EXPECT_LT(w.most_queued, 32000u);
        // The adapter stopped (but for a character on its way) with its
        // output backed up, until the worker read the port again.
        EXPECT_FALSE(w.rts_at_end);
        EXPECT_LE(w.sent_at_end, *w.sent_at_stop + 1);
        EXPECT_GT(w.waiting_at_end, 0u);
        EXPECT_TRUE(w.port->rts());
    }

    sending = false;
    stream(4000);
    to_beta.expect_delivered();
    to_alpha.expect_delivered();
    for (const models::ta::SerialTa* ta : {&alpha_ta, &beta_ta}) {
        EXPECT_EQ(ta->firmware().counters().output_dropped, 0u);
        EXPECT_EQ(ta->firmware().counters().frames_dropped_in, 0u);
    }
    for (const std::uint32_t plci : plcis) {
        EXPECT_EQ(send(alpha, CAPI_DISCONNECT, CAPI_REQ, plci, {0}), 0);
    }
    run_ms(1000);
    EXPECT_EQ(alpha.count(CAPI_DISCONNECT, CAPI_IND), 2u);
    EXPECT_EQ(beta.count(CAPI_DISCONNECT, CAPI_IND), 2u);
    EXPECT_EQ(pc->network()->exchange().calls(), 0u);
    for (const char* name : {"alpha", "beta"}) {
        EXPECT_EQ(TA_FreeBuffers(ta(name)), TA_SMALL_BUFFERS + TA_LARGE_BUFFERS) << name;
    }
}

} // namespace
} // namespace orva::test
