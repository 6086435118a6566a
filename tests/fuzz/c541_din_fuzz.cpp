// The passive USB adapter's D-in packets as the device sends them, each
// decoded and its complete pieces handed to layer 1, on a stack context
// of its own. The input is a list of packets: a length byte as the device
// reports it (any value, also beyond the packet), a status byte (bit 0:
// the packet failed), then the 8 bytes of the packet's place in the
// transfer buffer.
//
// After every packet the D-in queue must be sound (count and links agree,
// no piece longer than announced or than a piece may be) and every frame
// handed to LAPD no longer than the D channel's receive buffer; at the end
// every message and pool buffer must be back.
#include "c541.h"
#include "l1core.h"
#include "lapd.h"
#include "stack_entry.h"
#include "stack_fixture.h"

#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace isdnorva;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "c541 d-in: %s\n", what);
    std::abort();
}

// What each input's fixture borrows and gives back (see StackSpares).
isdnorva::testing::StackSpares spares;

class DinRun : public isdnorva::testing::StackFixture {
  public:
    DinRun() : StackFixture({}, &spares) {}
    void TestBody() override {}

    void check_queue() {
        const C541_Queue& queue = c541->queue[C541_CH_D_IN];
        u16 count = 0;
        const C541_MSG* last = nullptr;
        for (const C541_MSG* m = queue.head; m != nullptr; m = m->next) {
            if (++count > queue.count || m->count > m->expected_length ||
                m->expected_length > C541_D_IN_ENTRY || m->length > C541_D_IN_ENTRY) {
                broken("the D-in queue is not sound");
            }
            last = m;
        }
        if (count != queue.count || last != queue.tail) {
            broken("the D-in queue's count or tail is wrong");
        }
    }

    void take_tasks() {
        for (;;) {
            PLIST_ENTRY entry =
                ExInterlockedRemoveHeadList(&context->task_list.head, &context->task_list.lock);
            if (entry == nullptr) {
                return;
            }
            KS_buffer* buffer = CONTAINING_RECORD(entry, KS_buffer, queue_entry);
            bool slot = false;
            for (const KS_buffer& s : context->chan_block[0].rx_ring) {
                slot = slot || &s == buffer;
            }
            if (slot) {
                L1_release_slot(context.get(), buffer);
                continue;
            }
            if (buffer->task_event == PH_DATA_IND && buffer->length > D_RX_FRAME_MAX) {
                broken("a frame longer than the receive buffer");
            }
            deallocate_buffer(context.get(), buffer);
        }
    }

    void run(const std::uint8_t* data, std::size_t size) {
        if (start() != 0) {
            broken("no stack");
        }
        context->card_type = CARD_TYPE_PASSIVE_USB;
        c541 = C541_Ctx(context.get());
        c541->context = context.get();
        c541->io_block = card.get();
        in_thread([&] {
            C541_InitQueues(c541);
            C541_PhysInit(c541);
            C541_Clear_Channel(c541, C541_CH_D_OUT);
            orva::fuzz::Input in(data, size);
            while (!in.empty()) {
                const u32 length = in.u8();
                const u8 status = in.u8();
                const std::vector<u8> packet = in.block(C541_D_PACKET);
                C541_DecodeDINMsg(c541, C541_CH_D_IN, packet.data(), length,
                                  (status & 1) != 0 ? USBD_STATUS_CRC : USBD_STATUS_SUCCESS);
                C541_CopyMsgDataToL1(c541, C541_CH_D_IN);
                check_queue();
                if (status & 0x80) {
                    take_tasks();
                }
            }
            C541_FreeQueues(c541);
            take_tasks();
        });
        kernel.run_for(0);
        in_thread([&] { take_tasks(); });
    }

    C541_Context* c541 = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    bool leaked = false;
    {
        DinRun run;
        run.run(data, size);
        leaked = ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed();
    }
    if (leaked || ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
        broken("a pool buffer or pool memory was not given back");
    }
    return 0;
}
