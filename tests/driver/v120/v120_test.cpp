// The V.120 task between a recording LAPD and a recording application: a
// call on B1 with B2 V.120, its connection active; the test runs the task
// list itself, keeps what the task hands to LAPD (event, address and
// information field) and the CAPI messages the NCCI builders send up, and
// plays LAPD by posting its indications with the information fields of the
// peer's frames. The fixture checks at the end that every pool buffer is
// home.
#include "b_channel_call.h"
#include "capi.h"
#include "capi20.h"
#include "lapd.h"
#include "stack_entry.h"
#include "stack_fixture.h"
#include "v120.h"

#include "log_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace isdnorva::testing {
namespace {

using Bytes = std::vector<u8>;

struct ToLapd {
    u16 event;
    KS_address address;
    Bytes info;
};

struct Up {
    u16 word;
    u16 info; // DISCONNECT_B3_IND's reason
    u16 flags;
    Bytes data;
};

constexpr u8 kChannel = 1;

Bytes pattern(std::size_t n, u8 seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<u8>(seed + i * 7);
    }
    return b;
}

Bytes piece(u8 header, const Bytes& data, int cs = -1) {
    Bytes b{header};
    if (cs >= 0) {
        b.push_back(static_cast<u8>(cs));
    }
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

class V120Task : public StackFixture {
  protected:
    void SetUp() override {
        ASSERT_EQ(start(), SYS_INIT_READY);
        cst& c = b_channel_call(context.get(), kChannel, 9);
        c.l3.call_reference = 1;
        c.plci_part.plci_state = PLCI_ACTIVE;
        c.ncci.state = NCCI_ACTIVE;
    }
    void TearDown() override {
        in_thread([&] {
            NCCI_free_cst(context.get(), call());
            context->chan_tab[kChannel].call = nullptr;
        });
        drain();
        for (KS_buffer* held : held_) {
            in_thread([&] { deallocate_buffer(context.get(), held); });
        }
        drain();
    }

    cst* call() { return &context->cst[0]; }

    // Runs the task list until it is empty: what goes to LAPD is kept and
    // freed (LAPD sent it), what goes to the application is kept.
    void drain() {
        in_thread([&] {
            ORVA100_Context* c = context.get();
            while (PLIST_ENTRY entry =
                       ExInterlockedRemoveHeadList(&c->task_list.head, &c->task_list.lock)) {
                KS_buffer* buffer = CONTAINING_RECORD(entry, KS_buffer, queue_entry);
                if (buffer->routine == L2_routine) {
                    lapd.push_back({buffer->task_event, buffer->address,
                                    Bytes(buffer->data, buffer->data + buffer->length)});
                    deallocate_buffer(c, buffer);
                } else if (buffer->routine == Interface_routine) {
                    take_up(buffer);
                    deallocate_buffer(c, buffer);
                } else {
                    buffer->routine(c, buffer);
                }
            }
        });
    }
    void take_up(const KS_buffer* buffer) {
        const u8* m = buffer->data;
        const u16 length = static_cast<u16>(m[0] | m[1] << 8);
        Up u{static_cast<u16>(m[4] | m[5] << 8), 0, 0, {}};
        if (u.word == CW_DATA_B3_IND) {
            u.flags = static_cast<u16>(m[20] | m[21] << 8);
            u.data.assign(m + length, m + buffer->length);
            // The application answers at once.
            --call()->ncci.data_ind_unanswered;
        } else if (u.word == CW_DISCONNECT_B3_IND) {
            u.info = static_cast<u16>(m[12] | m[13] << 8);
        }
        up.push_back(std::move(u));
    }
    void run_ms(std::int64_t ms) {
        for (std::int64_t t = 0; t < ms; ++t) {
            kernel.run_for(orva::kernel::kUnitsPerMillisecond);
            drain();
        }
    }

    // A DATA_B3_REQ as the NCCI layer hands it on: in a buffer of the
    // channel's pool behind the room of its message.
    void data_req(const Bytes& data, u16 flags = 0) {
        in_thread([&] {
            KS_buffer* b = allocate_buffer(context.get(), kChannel);
            ASSERT_NE(b, nullptr);
            b->data = reinterpret_cast<u8*>(b + 1) + POOLB_HEAD_ROOM + 22;
            std::memcpy(b->data, data.data(), data.size());
            b->length = static_cast<u16>(data.size());
            b->call = call();
            b->data_flags = flags;
            b->data_handle = 1;
            b->address = KS_address{};
            b->address.channel = kChannel;
            b->task_origin = ORIGIN_NCCI;
            b->task_event = CW_DATA_B3_REQ;
            b->return_when_freed = 1;
            b->owner_routine = NCCI_routine;
            PutTask(V120_routine, b);
        });
        drain();
    }
    // An indication of LAPD, with the information field of the peer's frame.
    void indicate(u16 event, const Bytes& info = {}) {
        in_thread([&] {
            KS_buffer* b = allocate_buffer(context.get(), kChannel);
            ASSERT_NE(b, nullptr);
            if (!info.empty()) {
                std::memcpy(b->data, info.data(), info.size());
            }
            b->length = static_cast<u16>(info.size());
            b->call = call();
            b->address = KS_address{V120_SAPI, V120_TEI, kChannel, 0};
            b->task_origin = ORIGIN_LAPD;
            b->task_event = event;
            PutTask(V120_routine, b);
        });
        drain();
    }
    // An event of the NCCI layer in a pool-0 buffer.
    void from_ncci(u16 word) {
        in_thread([&] {
            KS_buffer* b = allocate_buffer(context.get(), POOL_D);
            ASSERT_NE(b, nullptr);
            b->call = call();
            b->task_origin = ORIGIN_NCCI;
            b->task_event = word;
            PutTask(V120_routine, b);
        });
        drain();
    }
    // Takes buffers of pool 0 until `left` are free.
    void hold_pool0(unsigned left) {
        in_thread([&] {
            while (context->pool_free[POOL_D] > left) {
                held_.push_back(allocate_buffer(context.get(), POOL_D));
            }
        });
    }
    void release_pool0() {
        in_thread([&] {
            for (KS_buffer* held : held_) {
                deallocate_buffer(context.get(), held);
            }
        });
        held_.clear();
    }
    std::size_t count(u16 word) const {
        std::size_t n = 0;
        for (const Up& u : up) {
            n += u.word == word ? 1 : 0;
        }
        return n;
    }
    std::vector<Up> data_inds() const {
        std::vector<Up> d;
        for (const Up& u : up) {
            if (u.word == CW_DATA_B3_IND) {
                d.push_back(u);
            }
        }
        return d;
    }

    std::vector<ToLapd> lapd;
    std::vector<Up> up;
    std::vector<KS_buffer*> held_;
};

struct SendCase {
    const char* name;
    std::size_t length;
    u16 flags;
    bool pool_low;
    u16 event;
    std::vector<Bytes> heads;     // the header (and control-state octet) of each frame
    std::vector<std::size_t> cut; // the data octets of each frame
};

TEST_F(V120Task, MessagesGoInPiecesWithTheirHeaders) {
    const SendCase cases[] = {
        {"one I frame", 259, 0, false, DL_DATA_REQ, {{0x83}}, {259}},
        {"two I frames", 260, 0, false, DL_DATA_REQ, {{0x82}, {0x81}}, {259, 1}},
        {"three I frames", 519, 0, false, DL_DATA_REQ, {{0x82}, {0x80}, {0x81}}, {259, 259, 1}},
        {"break", 10, V120_FLAG_BREAK, false, DL_DATA_REQ, {{0xC3}}, {10}},
        {"one UI frame", 258, V120_FLAG_UI, false, DL_UNIT_DATA_REQ, {{0x03, 0xF0}}, {258}},
        {"UI, pool low", 258, V120_FLAG_UI, true, DL_UNIT_DATA_REQ, {{0x03, 0xE0}}, {258}},
        {"two UI frames",
         259,
         V120_FLAG_UI,
         false,
         DL_UNIT_DATA_REQ,
         {{0x02, 0xF0}, {0x01, 0xF0}},
         {258, 1}},
    };
    // UI data may go: the peer's last frame had RR in its control-state octet.
    indicate(DL_UNIT_DATA_IND, piece(0x03, {}, 0x90));
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        lapd.clear();
        up.clear();
        context->pool_low[kChannel] = c.pool_low ? 1 : 0;
        const Bytes data = pattern(c.length, static_cast<u8>(c.length));
        data_req(data, c.flags);
        context->pool_low[kChannel] = 0;
        ASSERT_EQ(lapd.size(), c.heads.size());
        Bytes joined;
        for (std::size_t i = 0; i < lapd.size(); ++i) {
            const ToLapd& f = lapd[i];
            EXPECT_EQ(f.event, c.event);
            EXPECT_EQ(f.address.sapi, V120_SAPI);
            EXPECT_EQ(f.address.tei, V120_TEI);
            EXPECT_EQ(f.address.channel, kChannel);
            const Bytes& head = c.heads[i];
            ASSERT_EQ(f.info.size(), head.size() + c.cut[i]);
            EXPECT_EQ(Bytes(f.info.begin(), f.info.begin() + static_cast<long>(head.size())), head);
            joined.insert(joined.end(), f.info.begin() + static_cast<long>(head.size()),
                          f.info.end());
        }
        EXPECT_EQ(joined, data);
        // The application's buffer came back once sent: its confirmation.
        EXPECT_EQ(count(CW_DATA_B3_CONF), 1u);
    }
}

struct ReceiveCase {
    const char* name;
    std::vector<Bytes> frames;
    std::vector<Bytes> messages;
    u16 flags; // of the last message
};

TEST_F(V120Task, ReceivedPiecesAreRebuiltOrDropped) {
    const Bytes a = pattern(259, 1), b = pattern(100, 2), c = pattern(7, 3);
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes j;
        for (const Bytes& p : parts) {
            j.insert(j.end(), p.begin(), p.end());
        }
        return j;
    };
    const ReceiveCase cases[] = {
        {"whole", {piece(0x83, c)}, {c}, 0},
        {"whole with control state", {piece(0x03, c, 0x90)}, {c}, 0},
        {"first, middle, last",
         {piece(0x82, a), piece(0x80, b), piece(0x81, c)},
         {join({a, b, c})},
         0},
        {"break on the last", {piece(0x82, a), piece(0xC1, c)}, {join({a, c})}, V120_FLAG_BREAK},
        {"last with C1", {piece(0x82, a), piece(0x85, c)}, {}, 0},
        {"whole with C2", {piece(0x8B, c)}, {}, 0},
        {"no first piece", {piece(0x80, a), piece(0x81, c)}, {}, 0},
        {"a new first piece", {piece(0x82, a), piece(0x83, c)}, {c}, 0},
        {"header only", {piece(0x83, {})}, {}, 0},
        {"control state cut off", {Bytes{0x03}}, {}, 0},
        {"empty", {Bytes{}}, {}, 0},
    };
    for (const ReceiveCase& rc : cases) {
        SCOPED_TRACE(rc.name);
        up.clear();
        for (const Bytes& f : rc.frames) {
            indicate(DL_DATA_IND, f);
        }
        const std::vector<Up> got = data_inds();
        ASSERT_EQ(got.size(), rc.messages.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].data, rc.messages[i]);
        }
        if (!got.empty()) {
            EXPECT_EQ(got.back().flags, rc.flags);
        }
        EXPECT_EQ(call()->ncci.v120.reassembly, nullptr);
    }
    // Data in a UI frame carries its flag.
    up.clear();
    indicate(DL_UNIT_DATA_IND, piece(0x03, c, 0xF0));
    ASSERT_EQ(data_inds().size(), 1u);
    EXPECT_EQ(data_inds()[0].flags, V120_FLAG_UI);
}

TEST_F(V120Task, AMessageLongerThanItsBufferGoesUpInPartsWithNothingLost) {
    // Nine pieces of 259 octets: more than one DATA_B3_IND carries.
    Bytes sent;
    for (int i = 0; i < 9; ++i) {
        const Bytes p = pattern(259, static_cast<u8>(i * 11));
        sent.insert(sent.end(), p.begin(), p.end());
        indicate(DL_DATA_IND,
                 piece(static_cast<u8>(0x80 | (i == 0 ? 2 : 0) | (i == 8 ? 1 : 0)), p));
    }
    const std::vector<Up> got = data_inds();
    ASSERT_GE(got.size(), 2u);
    Bytes joined;
    for (const Up& u : got) {
        EXPECT_LE(u.data.size(), std::size_t{CAPI_MAX_BLOCK_LENGTH});
        joined.insert(joined.end(), u.data.begin(), u.data.end());
    }
    EXPECT_EQ(joined, sent);
    EXPECT_EQ(call()->ncci.v120.reassembly, nullptr);
}

TEST_F(V120Task, ThePeersBreakAndReceiverReadyHoldDataBack) {
    trace_states();
    // I-frame data waits while the peer's last header had BR set.
    indicate(DL_DATA_IND, piece(0xC3, {}));
    data_req(pattern(20, 1));
    run_ms(100);
    EXPECT_TRUE(lapd.empty());
    indicate(DL_DATA_IND, piece(0x83, {1}));
    run_ms(V120_RETRY_MS + 1);
    ASSERT_EQ(lapd.size(), 1u);
    EXPECT_EQ(lapd[0].info[0], 0x83);

    // UI data waits for a control-state octet with RR; a frame without one
    // blocks it again.
    lapd.clear();
    data_req(pattern(5, 2), V120_FLAG_UI);
    run_ms(50);
    EXPECT_TRUE(lapd.empty());
    indicate(DL_UNIT_DATA_IND, piece(0x03, {}, 0x90));
    run_ms(V120_RETRY_MS + 1);
    ASSERT_EQ(lapd.size(), 1u);
    indicate(DL_DATA_IND, piece(0x83, {1}));
    data_req(pattern(5, 3), V120_FLAG_UI);
    run_ms(50);
    EXPECT_EQ(lapd.size(), 1u);
    // The driver log tells each change of what the peer holds back.
    EXPECT_EQ(orva::test::queued_texts(capi->log, "V.120"),
              (std::vector<std::string>{
                  "V.120 PLCI 1: UI_HELD -> ALL_HELD", "V.120 PLCI 1: ALL_HELD -> UI_HELD",
                  "V.120 PLCI 1: UI_HELD -> READY", "V.120 PLCI 1: READY -> UI_HELD"}));
    // Once the call ends the held buffer and its retry timer go with it.
}

TEST_F(V120Task, AShortPoolHoldsTheWholeMessageBackUntilBuffersReturn) {
    const Bytes data = pattern(700, 9);
    hold_pool0(0);
    data_req(data);
    run_ms(100);
    EXPECT_TRUE(lapd.empty());
    EXPECT_EQ(count(CW_DATA_B3_CONF), 0u);
    // One buffer is enough: each leading piece is cut only once the link
    // gave the one before back.
    in_thread([&] {
        deallocate_buffer(context.get(), held_.back());
        held_.pop_back();
    });
    run_ms(V120_RETRY_MS + 1);
    EXPECT_EQ(context->pool_free[POOL_D], 1);
    ASSERT_EQ(lapd.size(), 3u);
    Bytes joined;
    for (const ToLapd& f : lapd) {
        joined.insert(joined.end(), f.info.begin() + 1, f.info.end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(count(CW_DATA_B3_CONF), 1u);
}

TEST_F(V120Task, TheLinkCarriesTheLogicalConnection) {
    // Outgoing: CONNECT_B3_REQ asks LAPD for the link; its confirmation
    // activates the connection.
    call()->ncci.state = NCCI_WAITING;
    from_ncci(CW_CONNECT_B3_REQ);
    ASSERT_EQ(lapd.size(), 1u);
    EXPECT_EQ(lapd[0].event, DL_ESTABLISH_REQ);
    EXPECT_EQ(lapd[0].address.sapi, V120_SAPI);
    EXPECT_EQ(lapd[0].address.channel, kChannel);
    indicate(DL_ESTABLISH_CONF);
    EXPECT_EQ(count(CW_CONNECT_B3_ACTIVE_IND), 1u);
    EXPECT_EQ(call()->ncci.state, NCCI_ACTIVE);

    // A lost link ends it with reason 0x3302, and what was being rebuilt
    // goes when the connection is cleared.
    indicate(DL_DATA_IND, piece(0x82, pattern(30, 1)));
    EXPECT_NE(call()->ncci.v120.reassembly, nullptr);
    indicate(DL_RELEASE_IND);
    ASSERT_EQ(count(CW_DISCONNECT_B3_IND), 1u);
    EXPECT_EQ(up.back().info, 0x3302);

    // Incoming: the peer's link set-up offers the connection.
    in_thread([&] { NCCI_free_cst(context.get(), call()); });
    EXPECT_EQ(call()->ncci.v120.reassembly, nullptr);
    call()->direction = 1;
    indicate(DL_ESTABLISH_IND);
    EXPECT_EQ(count(CW_CONNECT_B3_IND), 1u);
    // A UI frame activates a connection that waits for it.
    call()->ncci.state = NCCI_WAITING;
    indicate(DL_UNIT_DATA_IND, piece(0x03, {5}, 0x90));
    EXPECT_EQ(count(CW_CONNECT_B3_ACTIVE_IND), 2u);
    ASSERT_EQ(data_inds().size(), 1u);

    // The application of an incoming call opens the connection itself: the
    // link's confirmation activates it, whichever side called.
    in_thread([&] { NCCI_free_cst(context.get(), call()); });
    call()->ncci.state = NCCI_WAITING;
    from_ncci(CW_CONNECT_B3_REQ);
    indicate(DL_ESTABLISH_CONF);
    EXPECT_EQ(count(CW_CONNECT_B3_IND), 1u);
    EXPECT_EQ(count(CW_CONNECT_B3_ACTIVE_IND), 3u);
    EXPECT_EQ(call()->ncci.state, NCCI_ACTIVE);
}

// The application answers DISCONNECT_IND without having answered
// DISCONNECT_B3_IND: its DISCONNECT_RESP releases the B channel's data
// link and gives back what the connection still held.
TEST_F(V120Task, DisconnectRespReleasesTheLinkTheConnectionLeftBehind) {
    // The call is record 1, named by PLCI 1; the channel stays the
    // fixture's call's.
    cst& record = b_channel_call(context.get(), kChannel, 9, 1);
    context->chan_tab[kChannel].call = call();
    in_thread([&] {
        record.plci_part.plci_state = PLCI_DISC_IND_SENT;
        record.ncci.state = NCCI_DISC_IND_SENT;
        enqueue(&record.ncci.queue[0], allocate_buffer(context.get(), kChannel), 1);
        KS_buffer* m = allocate_buffer(context.get(), POOL_D);
        ASSERT_NE(m, nullptr);
        m->data = reinterpret_cast<u8*>(m + 1);
        const u8 resp[12] = {12, 0, 1, 0, 0x04, 0x83, 9, 0, 1, 1, 0, 0};
        std::memcpy(m->data, resp, sizeof resp);
        m->length = sizeof resp;
        m->task_origin = ORIGIN_CAPI;
        PutTask(PLCI_routine, m);
    });
    drain();
    ASSERT_EQ(lapd.size(), 1u);
    EXPECT_EQ(lapd[0].event, DL_RELEASE_REQ);
    EXPECT_EQ(lapd[0].address.sapi, V120_SAPI);
    EXPECT_EQ(lapd[0].address.channel, kChannel);
    EXPECT_EQ(record.plci_part.plci_state, PLCI_IDLE);
    EXPECT_EQ(record.ncci.state, NCCI_NONE);
    EXPECT_EQ(GetQueueCount(&record.ncci.queue[0]), 0u);
    in_thread([&] {
        stop_timer(context.get(), context->idle_release_timer);
        context->idle_release_timer = nullptr;
    });
    drain();
}

} // namespace
} // namespace isdnorva::testing
