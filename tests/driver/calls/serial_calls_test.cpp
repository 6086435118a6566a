// Calls between two serial terminal adapters of a Windows 98 machine: alpha
// on COM1 (number 11 on line-a) and beta on COM2 (number 21 on line-b),
// each with its own line side, the driver relaying CAPI messages in the
// adapters' big-endian order over the serial lines. Each calls the other,
// data crosses both ways whole (and into the driver log, each way) and
// either side clears.
#include "call_machine.h"

#include "capi_message.h"
#include "orva/models/ta/serial_ta.h"
#include "orva/pc/serial_devices.h"
#include "orvata.h"

#include <gtest/gtest.h>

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

// Each adapter calls the other, HDLC and transparent; data both ways, and
// the caller or the callee clears.
TEST_F(SerialCallMachine, CallsCarryDataBothWaysAndClearFromEitherSide) {
    struct Case {
        const char* name;
        bool alpha_calls;
        bool hdlc;
        bool caller_clears;
    };
    const Case cases[] = {
        {"alpha calls, HDLC", true, true, true},
        {"beta calls, transparent", false, false, false},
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
        ASSERT_TRUE(call(caller, callee, b_protocol(c.hdlc ? 0 : 1, 1, 0), c.hdlc ? 2 : 1));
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

} // namespace
} // namespace orva::test
