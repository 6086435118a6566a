// The X.25 task on any packets from the line (the rig of
// tests/driver/x25): the first byte picks the B3 protocol (bit 0: DCE) and
// the modulo (bit 1: 128), then each record is a length octet, a kind
// octet and the packet. Kind bit 0 makes the record a request of the
// application instead (CONNECT_B3_REQ with the record as NCPI, DATA_B3_REQ,
// RESET_B3_RESP or CONNECT_B3_RESP, by bits 4-5); bit 1 lets 60 s pass;
// bit 2 brings the link down and up again. At the end the clock runs out
// every timer, and every pool buffer must be home.
#include "x25_rig.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace isdnorva;
using namespace isdnorva::testing;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "x25: %s\n", what);
    std::abort();
}

// What each input's fixture borrows and gives back (see StackSpares).
isdnorva::testing::StackSpares spares;

class X25Run : public X25Rig {
  public:
    X25Run() : X25Rig(&spares) {}
    void TestBody() override {}

    void run(const std::uint8_t* data, std::size_t size) {
        SetUp();
        call((data[0] & 1) != 0 ? 3 : 2, (data[0] & 2) != 0 ? 128 : 8, data[0] >> 4);
        put(message(CW_CONNECT_B3_REQ, 1, kPlci << 8 | 1, with_struct({0, 0, 0})));
        link_event(DL_ESTABLISH_CONF);
        std::size_t at = 1;
        while (at + 2 <= size) {
            const std::size_t length = data[at];
            const u8 kind = data[at + 1];
            at += 2;
            const std::size_t n = std::min(length, size - at);
            const Bytes record(data + at, data + at + n);
            at += n;
            if ((kind & 1) != 0) {
                request(kind >> 4 & 3, record);
            } else {
                peer(record);
            }
            if ((kind & 2) != 0) {
                advance_ms(60000);
            }
            if ((kind & 4) != 0) {
                link_event(DL_RELEASE_IND);
                link_event(DL_ESTABLISH_IND);
            }
            answer();
        }
        advance_ms(1000000);
        answer();
        in_thread([&] {
            x25_release_B_chan_lcn(context.get(), &record_of_call());
            x25_release_B_chan_plink(context.get(), &record_of_call());
            NCCI_free_cst(context.get(), &record_of_call());
            drain();
        });
        advance_ms(1000000);
        in_thread([&] {
            drain();
            if (context->x25_links[kChannel].restart_timer != nullptr) {
                broken("the restart timer outlived the link");
            }
            for (u16 pool = 0; pool < POOL_COUNT; ++pool) {
                if (pool_buffers_home(context.get(), pool) != context->pool_built[pool]) {
                    broken("a pool buffer is not home");
                }
            }
        });
        record_of_call().plci_part.plci_state = PLCI_IDLE;
    }

  private:
    cst& record_of_call() { return context->cst[kPlci]; }

    void request(int which, const Bytes& contents) {
        switch (which) {
        case 0:
            put(message(CW_CONNECT_B3_REQ, 1, kPlci << 8 | 1, with_struct(contents)));
            break;
        case 1:
            send_data(contents, contents.empty() ? 0 : contents[0] & 0x0F);
            break;
        case 2:
            put(message(CW_RESET_B3_RESP, 3, kNcci));
            break;
        default:
            put(message(CW_CONNECT_B3_RESP, 2, kNcci,
                        {static_cast<u8>(contents.empty() ? 0 : contents[0] & 1), 0, 0}));
            break;
        }
    }

    // The application answers every DATA_B3_IND.
    void answer() {
        std::vector<Up> got = std::move(up);
        up.clear();
        down.clear();
        for (const Up& u : got) {
            if (u.word() == CW_DATA_B3_IND) {
                answer_data(u);
            }
        }
        up.clear();
        down.clear();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    X25Run run;
    run.run(data, size);
    return 0;
}
