// Layer 3's intake on any bytes, as LAPD hands received messages up: the
// first byte picks the switch type, then each record is a length octet, a
// kind octet (bit 0: I or UI frame; bit 1: then let 5 s pass) and the
// message. Calls set up by the messages are left to their timers, which the
// clock runs out at the end. Every pool buffer must be home afterwards and
// no call timer may outlive its call.
#include "l3_fixture.h"

#include <cstdio>
#include <cstdlib>

namespace {

using namespace isdnorva;
using namespace isdnorva::testing;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "l3 intake: %s\n", what);
    std::abort();
}

class IntakeRun : public L3Fixture {
  public:
    void TestBody() override {}

    void run(const std::uint8_t* data, std::size_t size) {
        boot(static_cast<u8>(data[0] % SWITCH_TYPES));
        link_event(L3_EVENT_ESTABLISH_IND);
        std::size_t at = 1;
        while (at + 2 <= size) {
            const std::size_t length = data[at];
            const u8 kind = data[at + 1];
            at += 2;
            const std::size_t n = std::min(length, size - at);
            const Bytes message(data + at, data + at + n);
            at += n;
            if (kind & 1) {
                network_ui(message);
            } else {
                network(message);
            }
            if (kind & 2) {
                advance_ms(5000);
            }
        }
        advance_ms(400000);
        in_thread([&] {
            for (int n = 0; n < CST_RECORDS; ++n) {
                const cst& record = context->cst[n];
                if (record.l3.call_state != 0) {
                    continue;
                }
                for (KS_buffer* timer : record.l3.timers) {
                    if (timer != nullptr) {
                        broken("a call timer outlived its call");
                    }
                }
                if (record.l3.saved_setup != nullptr) {
                    broken("a saved SETUP outlived state 1");
                }
            }
        });
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) {
        return 0;
    }
    bool leaked = false;
    {
        IntakeRun run;
        run.run(data, size);
        leaked = ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed();
    }
    if (leaked || ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
        broken("a pool buffer or pool memory was not given back");
    }
    return 0;
}
