// Layer 3 of a passive adapter between two test fixtures, on the virtual
// clock of a test machine.
//
// The worker thread is not started: the test takes the adapter's task list
// itself. Buffers posted to L3_routine run; those posted to L2_routine are
// the lower fixture's (recorded as what layer 3 hands layer 2: the LAPD
// event, the TEI and the message octets); those posted to PLCI_routine are
// the upper fixture's (the indication code and the reason in the record's
// info word); those to L1_routine are recorded as channel switching. The
// lower fixture injects DL indications with scripted network messages, the
// upper one posts PLCI requests with their elements.
//
// With `lapd_below` set, the buffers to L2_routine and L1_routine run the
// driver's own LAPD and layer 1 instead (the lower fixture stands aside),
// and only channel switching is recorded on the way to layer 1; what the
// B channels receive (for the NCCI layer) is kept per channel in `b_heard`.
#pragma once

#include "capi.h"
#include "l3.h"
#include "lapd.h"
#include "stack_fixture.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace isdnorva::testing {

using Bytes = std::vector<u8>;

struct ToL2 {
    u16 event;
    u8 tei;
    Bytes message;
    std::int64_t at;

    // The message type behind the header, or 0.
    u8 type() const {
        if (message.size() < 3) {
            return 0;
        }
        const std::size_t at_type = 2u + message[1];
        if (at_type >= message.size()) {
            return 0;
        }
        return message[at_type] == 0 && at_type + 1 < message.size() ? message[at_type + 1]
                                                                     : message[at_type];
    }
    // The cause value of the first cause element, or -1.
    int cause() const {
        const std::size_t start = 2u + message[1] + 1;
        for (std::size_t at = start; at + 1 < message.size();) {
            const u8 id = message[at];
            if (id & 0x80) {
                ++at;
                continue;
            }
            if (id == 0x08 && at + 3 < message.size()) {
                return message[at + 3] & 0x7F;
            }
            at += 2u + message[at + 1];
        }
        return -1;
    }
};

struct ToPlci {
    u16 code;
    u16 reason;
    cst* record;
    Bytes elements;
};

struct ToL1 {
    u16 event;
    u8 channel;
};

class L3Fixture : public StackFixture {
  protected:
    // An adapter of the switch type, started, its worker thread not.
    void boot(u8 switch_index, u8 card_type = 1) {
        ASSERT_EQ(start(), SYS_INIT_READY);
        in_thread([&] {
            context->switch_index = switch_index;
            context->card_type = card_type;
            sip_build_config(context.get());
            l3e_init(context.get());
        });
    }

    ~L3Fixture() override {
        if (!started) {
            return;
        }
        in_thread([&] {
            ORVA100_Context* c = context.get();
            for (int n = 0; n < CST_RECORDS; ++n) {
                cst& record = c->cst[n];
                if (record.l3.call_state == 0) {
                    for (KS_buffer* timer : record.l3.timers) {
                        EXPECT_EQ(timer, nullptr) << "a timer outlived the call of record " << n;
                    }
                    EXPECT_EQ(record.l3.saved_setup, nullptr);
                }
                l3e_stop_all_timer(c, &record);
                l3e_free_pending_info(c, &record);
            }
            stop_timer(c, c->idle_release_timer);
            c->idle_release_timer = nullptr;
            for (tei_state& link : c->tei_state) {
                l3e_stop_timer(c, &link.spid_timer);
                while (KS_buffer* held = dequeue(&link.in_queue, 1)) {
                    deallocate_buffer(c, held);
                }
                while (KS_buffer* held = dequeue(&link.out_queue, 1)) {
                    deallocate_buffer(c, held);
                }
            }
            drain();
        });
    }

    // Runs every posted task, recording what leaves layer 3.
    void drain() {
        ORVA100_Context* c = context.get();
        while (PLIST_ENTRY entry =
                   ExInterlockedRemoveHeadList(&c->task_list.head, &c->task_list.lock)) {
            KS_buffer* buffer = CONTAINING_RECORD(entry, KS_buffer, queue_entry);
            if (lapd_below && buffer->routine == NCCI_routine &&
                buffer->task_event == PH_DATA_IND && buffer->address.channel < b_heard.size()) {
                b_heard[buffer->address.channel].insert(b_heard[buffer->address.channel].end(),
                                                        buffer->data,
                                                        buffer->data + buffer->length);
                deallocate_buffer(c, buffer);
            } else if (lapd_below && buffer->routine != PLCI_routine) {
                if (buffer->routine == L1_routine && buffer->task_event != L1_FRAME_TO_SEND) {
                    l1.push_back({buffer->task_event, buffer->address.channel});
                }
                buffer->routine(c, buffer);
            } else if (buffer->routine == L2_routine) {
                l2.push_back({buffer->task_event, buffer->address.tei,
                              Bytes(buffer->data, buffer->data + buffer->length), kernel.uptime()});
                deallocate_buffer(c, buffer);
            } else if (buffer->routine == PLCI_routine) {
                plci.push_back({buffer->task_event, buffer->call->plci_part.info_word, buffer->call,
                                Bytes(buffer->data, buffer->data + buffer->length)});
                deallocate_buffer(c, buffer);
            } else if (buffer->routine == L1_routine) {
                l1.push_back({buffer->task_event, buffer->address.channel});
                deallocate_buffer(c, buffer);
            } else {
                buffer->routine(c, buffer);
            }
        }
    }
    void pump() {
        in_thread([&] { drain(); });
    }
    // Moves the clock on by `ms` and handles what the timers posted.
    void advance_ms(std::int64_t ms) {
        kernel.run_for(ms * 10000);
        pump();
    }

    // A buffer posted to L3_routine with the event, TEI and octets.
    void post(u16 event, u8 tei, const Bytes& data, cst* record = nullptr) {
        in_thread([&] {
            KS_buffer* buffer = allocate_buffer(context.get(), POOL_D);
            ASSERT_NE(buffer, nullptr);
            buffer->length = 0;
            ASSERT_NE(buffer_adjust(buffer, static_cast<int>(data.size())), nullptr);
            if (!data.empty()) {
                std::memcpy(buffer->data, data.data(), data.size());
            }
            buffer->address = record != nullptr ? record->l3.dl_address : KS_address{0, tei, 0, 0};
            buffer->task_event = event;
            buffer->task_origin = record != nullptr ? ORIGIN_PLCI : ORIGIN_LAPD;
            buffer->call = record;
            PutTask(L3_routine, buffer);
            drain();
        });
    }
    // The network's message on the data link (DL-DATA-INDICATION).
    void network(const Bytes& message, u8 tei = kTei) { post(L3_EVENT_DATA_IND, tei, message); }
    void network_ui(const Bytes& message) { post(L3_EVENT_UNIT_DATA_IND, TEI_BROADCAST, message); }
    void link_event(u16 event, u8 tei = kTei) { post(event, tei, {}); }

    // A call record as the PLCI layer takes it for CONNECT_REQ.
    cst* new_call() {
        cst* record = nullptr;
        in_thread([&] {
            record = allocate_cst(context.get(), &context->Task_data[TASK_DATA_L3], 0);
            ASSERT_NE(record, nullptr);
            record->direction = 2;
            record->l3.b_channel = 3;
            record->l3.dl_address = KS_address{0, TEI_FREE, 0, 0};
            record->plci_part.clearing_cause = 16;
        });
        return record;
    }
    void request(cst* record, u16 event, const Bytes& elements = {}) {
        post(event, 0, elements, record);
    }

    // An outgoing call up to its SETUP on an established link.
    cst* outgoing_setup(const Bytes& elements = kSetupElements) {
        cst* record = new_call();
        request(record, L3_REQUEST_SETUP, elements);
        link_event(L3_EVENT_ESTABLISH_CONF);
        return record;
    }
    // The network's message for the outgoing call of `record`.
    Bytes for_call(const cst* record, u8 type, const Bytes& elements = {}) {
        Bytes m = {Q931_PD, 1, static_cast<u8>(0x80 | (record->l3.call_reference & 0x7F)), type};
        m.insert(m.end(), elements.begin(), elements.end());
        return m;
    }

    std::vector<ToL2> messages_of(u8 type) const {
        std::vector<ToL2> out;
        for (const ToL2& m : l2) {
            if (m.event == L2_EVENT_DATA && m.type() == type) {
                out.push_back(m);
            }
        }
        return out;
    }
    std::optional<ToL2> last_message() const {
        for (auto it = l2.rbegin(); it != l2.rend(); ++it) {
            if (it->event == L2_EVENT_DATA) {
                return *it;
            }
        }
        return std::nullopt;
    }
    std::vector<u16> codes() const {
        std::vector<u16> out;
        for (const ToPlci& p : plci) {
            out.push_back(p.code);
        }
        return out;
    }
    std::vector<u8> types() const {
        std::vector<u8> out;
        for (const ToL2& m : l2) {
            if (m.event == L2_EVENT_DATA) {
                out.push_back(m.type());
            }
        }
        return out;
    }
    void clear_records() {
        l2.clear();
        plci.clear();
        l1.clear();
        for (Bytes& heard : b_heard) {
            heard.clear();
        }
    }

    bool lapd_below = false;
    static constexpr u8 kTei = 64;
    static inline const Bytes kSetupElements = {0x04, 0x03, 0x80, 0x90, 0xA3, 0x18, 0x01,
                                                0x83, 0x70, 0x04, 0x81, '1',  '2',  '3'};
    std::vector<ToL2> l2;
    std::vector<ToPlci> plci;
    std::vector<ToL1> l1;
    std::array<Bytes, 3> b_heard;
};

} // namespace isdnorva::testing
