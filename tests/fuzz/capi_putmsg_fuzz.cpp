// The PLCI and NCCI layers on any bytes, as applications and layer 3 hand
// them in: each record is a kind octet, a length octet and its bytes. Kind
// 0: a CAPI message through ORVA100_PutMsg (a DATA_B3_REQ's data pointers
// aimed at a buffer of the run); kind 1: a layer-3 indication to
// PLCI_routine (event, record, then the received elements); kind 2: a
// second passes. What goes down to layer 2 and layer 1 is dropped (layer 1
// hands transmit buffers back as sent). Every pool buffer must be home at
// the end and no call timer may outlive its call.
#include "capi.h"
#include "capi20.h"
#include "families.h"
#include "l3_fixture.h"

#include <cstdio>
#include <cstdlib>

namespace {

using namespace isdnorva;
using namespace isdnorva::testing;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "capi putmsg: %s\n", what);
    std::abort();
}

class PutMsgRun : public L3Fixture {
  public:
    void TestBody() override {}

    void run_tasks() {
        ORVA100_Context* c = context.get();
        while (PLIST_ENTRY entry =
                   ExInterlockedRemoveHeadList(&c->task_list.head, &c->task_list.lock)) {
            KS_buffer* buffer = CONTAINING_RECORD(entry, KS_buffer, queue_entry);
            if (buffer->routine == Interface_routine || buffer->routine == L2_routine ||
                buffer->routine == L1_routine) {
                deallocate_buffer(c, buffer);
            } else {
                buffer->routine(c, buffer);
            }
        }
    }

    void run(const std::uint8_t* data, std::size_t size) {
        boot(static_cast<u8>(data[0] % SWITCH_TYPES));
        std::size_t at = 1;
        while (at + 2 <= size) {
            const u8 kind = data[at] % 3;
            const std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
            const std::uint8_t* bytes = data + at + 2;
            at += 2 + n;
            if (kind == 0) {
                put(bytes, n);
            } else if (kind == 1 && n >= 2) {
                indicate(bytes[0] % 18, bytes[1], bytes + 2, n - 2);
            } else if (kind == 2) {
                kernel.run_for(1000 * 10000);
                in_thread([&] { run_tasks(); });
            }
        }
        kernel.run_for(400000LL * 10000);
        in_thread([&] { run_tasks(); });
    }

    void put(const std::uint8_t* bytes, std::size_t n) {
        u8 m[CAPI_MESSAGE_MAX + 40] = {};
        std::memcpy(m, bytes, std::min(n, sizeof m));
        if (m[CAPI_OFFSET_COMMAND] == CAPI_DATA_B3) {
            capi_put_u32(m + DATA_B3_OFFSET_DATA, 0);
            capi_put_u64(m + DATA_B3_OFFSET_DATA64, reinterpret_cast<std::uintptr_t>(payload_));
        }
        in_thread([&] {
            ORVA100_PutMsg(context.get(), m);
            run_tasks();
        });
    }

    void indicate(u8 event, u8 which, const std::uint8_t* elements, std::size_t n) {
        in_thread([&] {
            KS_buffer* buffer = new_capi_buffer(context.get());
            if (buffer == nullptr) {
                return;
            }
            n = std::min<std::size_t>(n, POOL0_ROOM);
            u8* to = buffer_adjust(buffer, static_cast<int>(n));
            if (n != 0) {
                std::memcpy(to, elements, n);
            }
            buffer->task_origin = ORIGIN_L3;
            buffer->task_event = event;
            buffer->call = &context->cst[CST_FIRST + which % CST_LAST];
            PutTask(PLCI_routine, buffer);
            run_tasks();
        });
    }

  private:
    u8 payload_[CAPI_MAX_BLOCK_LENGTH + 64] = {};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) {
        return 0;
    }
    bool failed = false;
    {
        PutMsgRun run;
        run.run(data, size);
        failed = ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed();
    }
    if (failed || ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
        broken("a pool buffer, pool memory or a call timer was left behind");
    }
    return 0;
}
