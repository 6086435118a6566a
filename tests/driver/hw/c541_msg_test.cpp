// The D-channel messages of the passive USB adapter and its message
// queues: out packets checked against the adapter model's own reader of
// them, in packets built the way the adapter sends a received frame, and
// what reaches layer 1 (the frames handed to LAPD, primitives, counters).
// The worker thread is not started: what layer 1 is given waits in the
// task list, where the tests look at it.
#include "c541.h"
#include "l1core.h"
#include "lapd.h"
#include "stack_entry.h"
#include "stack_fixture.h"

#include "orva/models/usb_adapter.h"

#include <gtest/gtest.h>

#include <vector>

namespace isdnorva {
namespace {

using Bytes = std::vector<u8>;
using Reader = orva::models::usb_adapter::DOutReader;

// Neighbouring bytes differ by 7, modulo 256, so a segment that is lost, doubled or moved changes
// the result. frame_of(3, 9) gives 9, 16, 23, and a size of zero gives an empty frame.
Bytes frame_of(std::size_t n, u8 seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<u8>(seed + i * 7);
    }
    return out;
}

// The packets of pipe 2 that carry one frame: pieces of end byte, status
// and up to 38 frame bytes, each piece in segments (5 bytes after the
// length byte, then 5), each packet led by the frame-size byte.
std::vector<Bytes> din_packets(const Bytes& frame, u8 last_status = 0x20) {
    std::vector<Bytes> packets;
    std::size_t at = 0;
    // The body runs once even for an empty frame, which still needs a piece holding its end byte
    // and status.
    do {
        const std::size_t take = std::min<std::size_t>(38, frame.size() - at);
        // Worked out before the position moves on. A frame of exactly 38 bytes ends in its first
        // piece with no empty one after it; 39 bytes make pieces of 38 and 1.
        const bool last = at + take == frame.size();
        Bytes piece = {static_cast<u8>(last ? 0x80 : 0), static_cast<u8>(last ? last_status : 0)};
        piece.insert(piece.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                     frame.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
        std::size_t sent = 0;
        // Segment numbers begin again at 0 for each piece. A full piece of 40 bytes takes nine
        // segments: 4 bytes in segment 0, then 36 bytes in segments 1 to 8.
        for (u8 segment = 0; sent < piece.size(); ++segment) {
            Bytes p = {0x10, 0x83, segment};
            std::size_t room = 5;
            // Only segment 0 has a length byte, and it takes one of the five places, which keeps a
            // packet within 8 bytes. The length counts the end byte and the status too, so a
            // 3-byte frame announces 5.
            if (segment == 0) {
                p.push_back(static_cast<u8>(piece.size()));
                room = 4;
            }
            const std::size_t n = std::min(room, piece.size() - sent);
            p.insert(p.end(), piece.begin() + static_cast<std::ptrdiff_t>(sent),
                     piece.begin() + static_cast<std::ptrdiff_t>(sent + n));
            sent += n;
            packets.push_back(p);
        }
    } while (at < frame.size());
    return packets;
}

// Calls the message functions directly and plays both of their neighbours: din and dout stand for
// the transfers of the two D pipes, and posted stands for the worker that empties the task list.
// Frames made by d_frame belong to the test again once they are refused or come back through the
// task list.
class C541Msg : public testing::StackFixture {
  protected:
    void SetUp() override {
        ASSERT_EQ(start(), 0);
        context->card_type = CARD_TYPE_PASSIVE_USB;
        c541 = C541_Ctx(context.get());
        c541->context = context.get();
        c541->io_block = card.get();
        // The queues must exist before C541_PhysInit, which leaves the layer-1 start waiting in
        // the D-out queue. An ASSERT inside the lambda leaves only the lambda, not SetUp.
        in_thread([&] {
            ASSERT_EQ(C541_InitQueues(c541), STATUS_SUCCESS);
            HDLC_Init();
            ASSERT_EQ(HDLC_Open(&c541->stream[C541_CH_B1_OUT].hdlc, nullptr), HDLC_OK);
            C541_PhysInit(c541);
        });
    }

    // The queues go first because removing a queued frame posts its buffer to the task list. The
    // drain after that picks up such buffers together with what the test left there.
    void TearDown() override {
        in_thread([&] {
            C541_FreeQueues(c541);
            HDLC_Close(c541->stream[C541_CH_B1_OUT].hdlc);
            // Pool buffers handed to layer 1 go back to their pools.
            while (KS_buffer* entry = take_task()) {
                // Receive-ring slots are part of the context's channel blocks and did not come
                // from a pool, so they must not be passed to deallocate_buffer.
                if (!in_ring(entry)) {
                    deallocate_buffer(context.get(), entry);
                }
            }
        });
    }

    // The address alone tells a ring slot from a pool buffer: it is a slot when it lies inside the
    // receive ring of one of the channels, from slot 0 up to but not including RX_SLOTS.
    bool in_ring(const KS_buffer* entry) {
        for (const chan_block& block : context->chan_block) {
            if (entry >= &block.rx_ring[0] && entry < &block.rx_ring[RX_SLOTS]) {
                return true;
            }
        }
        return false;
    }

    // Takes the oldest entry, or returns null when the list is empty. The list links the
    // queue_entry members, so the address of the buffer around the link has to be computed.
    KS_buffer* take_task() {
        PLIST_ENTRY entry =
            ExInterlockedRemoveHeadList(&context->task_list.head, &context->task_list.lock);
        return entry != nullptr ? CONTAINING_RECORD(entry, KS_buffer, queue_entry) : nullptr;
    }

    // What the worker thread would run, in order: LAPD frames as bytes
    // and the events of everything else.
    struct Posted {
        // Contents of the received frames, copied out because their buffers are freed while
        // draining.
        std::vector<Bytes> frames;
        std::vector<u16> events;
        // Buffers of the non-ring entries, whose events are in the list above. They are still
        // allocated, and the test that asked for them has to free them.
        std::vector<KS_buffer*> done;
    };
    // Empties the task list, so a second call reports only what was posted since the first. Each
    // entry takes one of three ways: a received frame is copied and freed, a ring slot is
    // released, and any other buffer is handed to the caller.
    Posted posted() {
        Posted out;
        in_thread([&] {
            while (KS_buffer* entry = take_task()) {
                if (entry->routine == L2_routine && entry->task_event == PH_DATA_IND) {
                    out.frames.emplace_back(entry->data, entry->data + entry->length);
                    deallocate_buffer(context.get(), entry);
                } else if (in_ring(entry)) {
                    out.events.push_back(entry->task_event);
                    // A slot goes back to its ring here, so a test with many indications does not
                    // use the ring up.
                    L1_release_slot(context.get(), entry);
                } else {
                    out.events.push_back(entry->task_event);
                    out.done.push_back(entry);
                }
            }
        });
        return out;
    }

    // Does what the D-in completion does with one packet: decode it, then pass on whatever became
    // complete. A length of 0 stands for the packet's real size; another value lets a test report
    // a length that does not match the bytes. The result is the decoder's alone, nonzero when the
    // packet was handled.
    u8 din(const Bytes& packet, u32 length = 0) {
        u8 result = 0;
        in_thread([&] {
            result = C541_DecodeDINMsg(c541, C541_CH_D_IN, packet.data(),
                                       length != 0 ? length : static_cast<u32>(packet.size()),
                                       USBD_STATUS_SUCCESS);
            C541_CopyMsgDataToL1(c541, C541_CH_D_IN);
        });
        return result;
    }
    // The decoder's answers are dropped here; callers judge by the frames and counters that come
    // out at the end.
    void din_all(const std::vector<Bytes>& packets) {
        for (const Bytes& p : packets) {
            din(p);
        }
    }

    struct Out {
        Bytes packet;
        // Null except on the packet that carries the last segment of a frame.
        KS_buffer* buffer;
    };
    Out dout() {
        // Eight spare bytes let a packet that is slightly too long show up in the size checks
        // instead of running past the vector.
        Out out{Bytes(C541_D_PACKET + 8, 0), nullptr};
        u32 length = 0;
        in_thread([&] {
            C541_DecodeDOUTMsg(c541, C541_CH_D_OUT, out.packet.data(), &length, &out.buffer);
        });
        out.packet.resize(length);
        return out;
    }

    // The data pointer has to move down by the frame's size before the copy, so that the frame
    // ends where the block's data ends. The caller owns the buffer until queue_d accepts it.
    KS_buffer* d_frame(const Bytes& bytes) {
        KS_buffer* buffer = nullptr;
        in_thread([&] { buffer = allocate_buffer(context.get(), POOL_D); });
        buffer->data -= bytes.size(); // pool-0 data grows down from the block's end
        std::copy(bytes.begin(), bytes.end(), buffer->data);
        buffer->length = static_cast<u16>(bytes.size());
        return buffer;
    }
    // Nonzero means the queue took the frame. On 0 nothing was queued and the buffer stays with
    // the caller, who must free it.
    u8 queue_d(KS_buffer* buffer) {
        u8 result = 0;
        in_thread([&] {
            result = C541_D_Command(c541, C541_D_OUT_SEGMENT, reinterpret_cast<uintptr_t>(buffer));
        });
        return result;
    }
    void free_frame(KS_buffer* buffer) {
        in_thread([&] { deallocate_buffer(context.get(), buffer); });
    }

    // These counters run on through a test, so tests with several cases read them first and
    // compare the difference.
    u16 errors(u8 kind) const { return card->statistics.error_counts[kind][0]; }

    C541_Context* c541 = nullptr;
};

// ---------------------------------------------------------------- out

TEST_F(C541Msg, LayerOneStartComesFirstThenIdle) {
    // SetUp's C541_PhysInit queued the start, so the first packet is 0x80 without any command from
    // the test. With the queue empty the answer is the idle packet 0xDD.
    EXPECT_EQ(dout().packet, (Bytes{0x80}));
    EXPECT_EQ(dout().packet, (Bytes{0xDD}));
    in_thread([&] { EXPECT_NE(C541_D_Command(c541, C541_D_OUT_COMMAND, 0x23), 0); });
    in_thread([&] { EXPECT_NE(C541_D_Command(c541, C541_D_OUT_L1_START_ALT, 0), 0); });
    // An unknown command code is answered with 1 but queues nothing: the packets below are those
    // of the two commands before it, in the order given, and then idle.
    in_thread([&] { EXPECT_EQ(C541_D_Command(c541, 0x99, 0), 1); });
    EXPECT_EQ(dout().packet, (Bytes{0x83, 0x23}));
    EXPECT_EQ(dout().packet, (Bytes{0x81}));
    EXPECT_EQ(dout().packet, (Bytes{0xDD}));
}

TEST_F(C541Msg, FramesGoOutInSegmentsTheAdapterReadsBackWhole) {
    const Bytes twelve = frame_of(12, 1);
    struct Case {
        std::size_t length;
        // Left empty for the longer frames, which are checked only by what the adapter's reader
        // puts together.
        std::vector<Bytes> packets; // expected, when given
    };
    // Segment 0 holds 5 frame bytes and later ones 6, so 12 bytes go as 5, 6 and 1, 5 bytes just
    // fill one packet and 6 need a second. A count of 256 does not fit in the length byte and
    // leaves 0 in its low 8 bits, so that size gets its own case.
    const Case cases[] = {
        {12,
         {{0x82, 0x00, 0x0C, 1, 8, 15, 22, 29},
          {0x82, 0x01, 36, 43, 50, 57, 64, 71},
          {0x82, 0x02, 78}}},
        {5, {{0x82, 0x00, 0x05, 1, 8, 15, 22, 29}}},
        {1, {{0x82, 0x00, 0x01, 1}}},
        {6, {}},
        {255, {}},
        {256, {}},
    };
    dout(); // the layer-1 start
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes bytes = frame_of(c.length, 1);
        KS_buffer* buffer = d_frame(bytes);
        ASSERT_NE(queue_d(buffer), 0);
        Reader reader;
        std::vector<Bytes> packets;
        KS_buffer* back = nullptr;
        // The longest case needs 43 packets, 5 bytes and then 251 in sixes, so 60 rounds are
        // enough and the loop still ends if the buffer never comes back.
        for (int i = 0; i < 60 && back == nullptr; ++i) {
            Out out = dout();
            ASSERT_LE(out.packet.size(), C541_D_PACKET);
            packets.push_back(out.packet);
            back = out.buffer;
            const auto r = reader.read(out.packet);
            EXPECT_FALSE(r.dropped);
            // The buffer must come back on the very packet with which the reader completes the
            // frame: earlier, and layer 1 could reuse memory that is still being sent.
            if (back != nullptr) {
                ASSERT_EQ(r.kind, Reader::Kind::Frame);
                EXPECT_EQ(reader.frame(), bytes);
            }
        }
        ASSERT_EQ(back, buffer) << "the frame's buffer comes back with its last segment";
        EXPECT_EQ(back->task_event, L1_TX_DONE);
        if (!c.packets.empty()) {
            EXPECT_EQ(packets, c.packets);
        }
        // Taking the last segment marks a frame as in flight, and while the mark stands the next
        // frame is held back. No transfer completes in this test, so the mark is cleared by hand
        // before the next case.
        EXPECT_EQ(c541->d_frame_in_flight, 1);
        c541->d_frame_in_flight = 0; // the out transfer ends
        free_frame(back);
    }
}

TEST_F(C541Msg, ASecondFrameWaitsWhileOneIsInFlight) {
    dout();
    KS_buffer* first = d_frame(frame_of(3, 1));
    KS_buffer* second = d_frame(frame_of(3, 9));
    ASSERT_NE(queue_d(first), 0);
    ASSERT_NE(queue_d(second), 0);
    // Three bytes fit in one segment, so the buffer comes back with the first packet and the frame
    // is in flight from here on.
    EXPECT_EQ(dout().buffer, first);
    // Asked twice, because asking again must not release the second frame. Only the adapter's 0x82
    // message below does.
    EXPECT_EQ(dout().packet, (Bytes{0xDD}));
    EXPECT_EQ(dout().packet, (Bytes{0xDD}));
    EXPECT_EQ(din({0x10, 0x82}), 1); // the adapter sent it
    Out out = dout();
    EXPECT_EQ(out.buffer, second);
    EXPECT_EQ(out.packet, (Bytes{0x82, 0x00, 0x03, 9, 16, 23}));
    free_frame(first);
    free_frame(second);
}

TEST_F(C541Msg, FramesTheLengthByteCannotAnnounceAreRefusedNotCut) {
    // Lengths from 1 to 256 can be announced. Zero would share its length byte with 256, 257 is
    // the first size too many, and 264 is a size that the receive direction accepts.
    for (std::size_t length : {std::size_t{0}, std::size_t{257}, std::size_t{264}}) {
        SCOPED_TRACE(length);
        KS_buffer* buffer = d_frame(frame_of(length, 3));
        EXPECT_EQ(queue_d(buffer), 0);
        free_frame(buffer);
    }
    EXPECT_EQ(c541->queue[C541_CH_D_OUT].count, 1); // only the layer-1 start
    // A null frame address is refused in the same way.
    in_thread([&] { EXPECT_EQ(C541_D_Command(c541, C541_D_OUT_SEGMENT, 0), 0); });
}

// ---------------------------------------------------------------- in

TEST_F(C541Msg, APieceInTwoSegmentsBecomesAThreeByteFrame) {
    // The piece length 5 covers the end byte 0x80, the status 0x20 and three frame bytes. Segment
    // 0 has room for four of these, so 0xEF is still missing and nothing may reach layer 1 yet.
    EXPECT_EQ(din({0x10, 0x83, 0x00, 0x05, 0x80, 0x20, 0xAB, 0xCD}), 1);
    EXPECT_TRUE(posted().frames.empty());
    EXPECT_EQ(din({0x10, 0x83, 0x01, 0xEF}), 1);
    const Posted p = posted();
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_EQ(p.frames[0], (Bytes{0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(card->statistics.frames_in[0], 1u);
    // Only the frame's own bytes count, not the end byte and the status.
    EXPECT_EQ(card->statistics.bytes_in[0], 3u);
    EXPECT_EQ(c541->queue[C541_CH_D_IN].count, 0);
}

TEST_F(C541Msg, FramesOfManyPiecesArriveWholeAndTooLongOnesAreDropped) {
    struct Case {
        std::size_t length;
        bool delivered;
    };
    // 38 and 39 lie on either side of a piece boundary, and 264 and 265 on either side of the
    // longest frame accepted. The 400-byte frame passes the limit in its seventh piece and has
    // four more to come.
    const Case cases[] = {{1, true},   {38, true},   {39, true},  {200, true},
                          {264, true}, {265, false}, {400, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const u16 dropped = errors(3);
        const Bytes bytes = frame_of(c.length, 5);
        din_all(din_packets(bytes));
        const Posted p = posted();
        if (c.delivered) {
            ASSERT_EQ(p.frames.size(), 1u);
            EXPECT_EQ(p.frames[0], bytes);
        } else {
            EXPECT_TRUE(p.frames.empty());
            // One error per frame, however many pieces follow the one that made it too long.
            EXPECT_EQ(errors(3), dropped + 1);
        }
    }
    // Reception goes on after a dropped frame.
    din_all(din_packets(frame_of(10, 1)));
    EXPECT_EQ(posted().frames.size(), 1u);
}

TEST_F(C541Msg, ABadFinalStatusDropsTheFrameAndCountsIt) {
    struct Case {
        u8 status;
        u16 count2;
        u16 count3;
    };
    // Of these only 0x20 alone delivers the frame. Where 0x40 is set the second counter rises,
    // where 0x10 is set the third does, and 0x50 raises both. Status 0x00 drops the frame without
    // counting anything.
    const Case cases[] = {{0x60, 1, 0}, {0x30, 0, 1}, {0x50, 1, 1}, {0x00, 0, 0}, {0x20, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const u16 two = errors(2);
        const u16 three = errors(3);
        // Fifty bytes make two pieces and the status travels in the second, so the 38 bytes
        // already collected from the first must be discarded as well.
        din_all(din_packets(frame_of(50, 1), c.status));
        EXPECT_EQ(posted().frames.size(), c.status == 0x20 ? 1u : 0u);
        EXPECT_EQ(errors(2), two + c.count2);
        EXPECT_EQ(errors(3), three + c.count3);
    }
}

TEST_F(C541Msg, SegmentsOutOfOrderAndLostLastSegmentsAbandonOnlyTheirPiece) {
    // A segment 2 after segment 0 abandons the piece; its segment 1 then
    // finds nothing.
    din({0x10, 0x83, 0x00, 0x09, 0x80, 0x20, 1, 2});
    // The piece has 9 bytes, of which 4 came in segment 0, so segment 1 would have completed it.
    // The wrong number is refused and also empties the queue, which is why the right number fails
    // afterwards.
    EXPECT_EQ(din({0x10, 0x83, 0x02, 3, 4, 5}), 0);
    EXPECT_EQ(c541->queue[C541_CH_D_IN].count, 0);
    EXPECT_EQ(din({0x10, 0x83, 0x01, 3, 4, 5}), 0);
    // A piece whose last segment was lost is abandoned by the next
    // segment 0, and the next frame arrives.
    din({0x10, 0x83, 0x00, 0x09, 0x80, 0x20, 1, 2});
    din_all(din_packets({7, 8, 9}));
    const Posted p = posted();
    // Exactly one frame: the abandoned half piece neither appears as a frame nor adds its bytes to
    // this one.
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_EQ(p.frames[0], (Bytes{7, 8, 9}));
    EXPECT_EQ(c541->queue[C541_CH_D_IN].count, 0);
}

TEST_F(C541Msg, PieceLengthsAndPacketLengthsAreChecked) {
    struct Case {
        Bytes packet;
        u32 length; // as the device reports it; 0: the packet's size
        u8 handled;
    };
    // The order matters for the segment-1 case: it follows a refused segment 0 and shows that no
    // piece was opened by it. The longest piece is 40 bytes, 38 of the frame plus end byte and
    // status, so 41 is the first length too many.
    const Case cases[] = {
        {{0x10, 0x83, 0x00, 0x00, 0x80}, 0, 0},             // empty piece
        {{0x10, 0x83, 0x00, 0x01, 0x80}, 0, 0},             // no room for the status byte
        {{0x10, 0x83, 0x00, 41, 0x80, 0x20, 1, 2}, 0, 0},   // longer than a piece
        {{0x10, 0x83, 0x01, 1, 2, 3}, 0, 0},                // its later segment finds nothing
        {{0x10, 0x83}, 0, 0},                               // no segment number
        {{0x10, 0x83, 0x00}, 0, 0},                         // no length
        {{0x10}, 0, 0},                                     // frame size only
        {{0x10, 0x82, 0, 0, 0, 0, 0, 0}, 0xFFFFFFFF, 1},    // a length beyond the packet
        {{0x10, 0x83, 0x00, 0x02, 0x80, 0x20, 0, 0}, 0, 1}, // an empty frame
        {{0x10, 0x55}, 0, 0},
        {{0x10, 0x80}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.packet));
        EXPECT_EQ(din(c.packet, c.length), c.handled);
    }
    // The same two bytes are handled when the transfer succeeded; a failed transfer status alone
    // makes the decoder refuse them.
    in_thread([&] {
        const Bytes p = {0x10, 0x82};
        EXPECT_EQ(C541_DecodeDINMsg(c541, C541_CH_D_IN, p.data(), 2, USBD_STATUS_CRC), 0);
    });
    EXPECT_EQ(c541->queue[C541_CH_D_IN].count, 0);
    const Posted p = posted();
    // The one frame comes from the piece of length 2, which has its end byte and status but no
    // data. It is handed on with length zero, not dropped.
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_TRUE(p.frames[0].empty());
}

TEST_F(C541Msg, IndicationsStatesAndCounters) {
    struct Case {
        Bytes packet;
        u8 handled;
        std::vector<u16> events;
        u32 l1_bits;
        u8 active;
    };
    // 0x30 and 0x34 both activate and differ in the bit they set. 0x20 is accepted but changes
    // nothing, while an unknown value and a packet without a value are refused.
    const Case cases[] = {
        {{0x10, 0x89, 0x30}, 1, {L1_ACTIVATE_IND}, L1_BIT_INFO4_P8, 1},
        {{0x10, 0x89, 0x34}, 1, {L1_ACTIVATE_IND}, L1_BIT_INFO4_P10, 1},
        {{0x10, 0x89, 0x3C}, 1, {L1_DEACTIVATE_IND}, 0, 0},
        {{0x10, 0x89, 0x00}, 1, {L1_DEACTIVATE_IND}, 0, 0},
        {{0x10, 0x89, 0x20}, 1, {}, 0, 2},
        {{0x10, 0x89, 0xFF}, 0, {}, 0, 2},
        {{0x10, 0x89}, 0, {}, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.packet));
        // 2 is a value that neither activation (1) nor deactivation (0) leaves behind, so finding
        // it again proves the field was not written.
        context->chan_block[0].active = 2;
        context->l1_events = 0;
        EXPECT_EQ(din(c.packet), c.handled);
        EXPECT_EQ(posted().events, c.events);
        EXPECT_EQ(context->l1_events, c.l1_bits);
        EXPECT_EQ(context->chan_block[0].active, c.active);
    }

    struct State {
        u8 value;
        u8 expected;
    };
    // The state carries over from one step to the next: 9 and 0xFF are out of range and must leave
    // the 7 of the first step in place, and 3 then replaces it.
    for (const State s : {State{7, 7}, State{9, 7}, State{0xFF, 7}, State{3, 3}}) {
        din({0x10, 0x98, s.value});
        EXPECT_EQ(context->l1_state, s.expected) << int{s.value};
    }

    context->l1_events = 0;
    din({0x10, 0x84});
    din({0x10, 0x85});
    din({0x10, 0x85});
    din({0x10, 0x86});
    posted();
    // 0x84 raises counter 3, the two 0x85 raise counter 2 twice, and 0x86 raises counter 0. Plain
    // values are enough because nothing earlier in this test counts an error.
    EXPECT_EQ(errors(3), 1);
    EXPECT_EQ(errors(2), 2);
    EXPECT_EQ(errors(0), 1);
    EXPECT_EQ(context->l1_events & L1_BIT_COUNTED, u32{L1_BIT_COUNTED});
}

TEST_F(C541Msg, ActivationReturnsTheFramesOfTheTransmitRing) {
    KS_buffer* frame = d_frame({1, 2, 3});
    // Puts one frame into the transmit ring by hand: slot 0 is filled and the write index stands
    // one past it.
    context->chan_block[0].tx_ring[0] = frame;
    context->chan_block[0].tx_write = 1;
    din({0x10, 0x89, 0x30});
    const Posted p = posted();
    // The old frame is returned before the activation is reported, so layer 1 has its buffer back
    // when it starts to send again. The cleared slot keeps the frame from being returned twice.
    EXPECT_EQ(p.events, (std::vector<u16>{L1_TX_DONE, L1_ACTIVATE_IND}));
    ASSERT_EQ(p.done.size(), 1u);
    EXPECT_EQ(p.done[0], frame);
    EXPECT_EQ(context->chan_block[0].tx_ring[0], nullptr);
    free_frame(frame);
}

// ---------------------------------------------------------------- queues

TEST_F(C541Msg, QueueStatusAnswers) {
    struct Step {
        u8 channel;
        u32 byte_total;
        u16 count;
        u8 high_water;
        u8 status;
        u8 high_water_after;
    };
    // A B-in queue is refused from 150 messages on. A B-out queue has a switch with two
    // thresholds: 4096 bytes set high_water, and it stays set until the total falls below 2048, so
    // 2048 still answers as above while 2047 clears it. 16384 bytes are still accepted and 16385
    // is full. D-out and raw answer empty whatever they hold.
    const Step steps[] = {
        {C541_CH_B1_IN, 0, 0, 0, C541_QUEUE_EMPTY, 0},
        {C541_CH_B2_IN, 0, 1, 0, C541_QUEUE_SOME, 0},
        {C541_CH_B1_IN, 0, 149, 0, C541_QUEUE_SOME, 0},
        {C541_CH_B1_IN, 0, 150, 0, C541_QUEUE_REFUSED, 0},
        {C541_CH_B1_OUT, 0, 0, 0, C541_QUEUE_ROOM, 0},
        {C541_CH_B1_OUT, 4095, 1, 0, C541_QUEUE_ROOM, 0},
        {C541_CH_B1_OUT, 4096, 1, 0, C541_QUEUE_EMPTY, 1},
        {C541_CH_B1_OUT, 2048, 1, 1, C541_QUEUE_EMPTY, 1},
        {C541_CH_B1_OUT, 2047, 1, 1, C541_QUEUE_ROOM, 0},
        {C541_CH_B2_OUT, 16384, 1, 1, C541_QUEUE_EMPTY, 1},
        {C541_CH_B2_OUT, 16385, 1, 0, C541_QUEUE_FULL, 0},
        {C541_CH_D_IN, 0, 0, 0, C541_QUEUE_EMPTY, 0},
        {C541_CH_D_IN, 0, 2, 0, C541_QUEUE_SOME, 0},
        {C541_CH_D_OUT, 0, 5, 0, C541_QUEUE_EMPTY, 0},
        {C541_CH_RAW, 0, 5, 0, C541_QUEUE_EMPTY, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << int{s.channel} << " " << s.byte_total << " " << s.count
                                          << " " << int{s.high_water});
        // The steps write counts that have no messages behind them, so the real queue state is put
        // back before anything else walks or frees the queue.
        C541_Queue saved = c541->queue[s.channel];
        c541->queue[s.channel].byte_total = s.byte_total;
        c541->queue[s.channel].count = s.count;
        c541->queue[s.channel].high_water = s.high_water;
        u8 status = 0;
        in_thread([&] { status = C541_CheckQueueStatus(c541, s.channel); });
        EXPECT_EQ(status, s.status);
        EXPECT_EQ(c541->queue[s.channel].high_water, s.high_water_after);
        c541->queue[s.channel] = saved;
    }
}

TEST_F(C541Msg, BuildAndRemoveKeepTheQueueCountsAndHandBuffersBack) {
    in_thread([&] {
        // Each limit is tried from both sides where it matters: 40 and 41 for a D-in piece, 288
        // and 289 for a raw message. The answer of a successful build describes the queue before
        // the new message, so the first D-in build says empty and the second says some.
        EXPECT_EQ(C541_BuildMSG(c541, C541_CH_D_IN, 41), C541_QUEUE_REFUSED);
        EXPECT_EQ(C541_BuildMSG(c541, C541_CH_D_IN, 40), C541_QUEUE_EMPTY);
        EXPECT_EQ(C541_BuildMSG(c541, C541_CH_D_IN, 10), C541_QUEUE_SOME);
        EXPECT_EQ(C541_BuildMSG(c541, C541_CH_RAW, 289), C541_QUEUE_REFUSED);
        EXPECT_EQ(C541_BuildMSG(c541, C541_CH_RAW, 288), C541_QUEUE_EMPTY);
        EXPECT_EQ(C541_BuildMSG(c541, C541_CH_B1_IN, 2101), C541_QUEUE_REFUSED);
        EXPECT_EQ(C541_BuildMSG(c541, 7, 1), C541_QUEUE_REFUSED);
    });
    C541_Queue& d = c541->queue[C541_CH_D_IN];
    EXPECT_EQ(d.count, 2);
    EXPECT_EQ(d.byte_total, 50u);
    C541_MSG* second = d.tail;
    // Dequeuing frees the head and returns the message that is then first, not the one removed.
    // With two queued, the first call gives the second message and the next gives null; a further
    // call on the empty queue does no harm.
    in_thread([&] { EXPECT_EQ(C541_DequeueMSG(c541, C541_CH_D_IN), second); });
    in_thread([&] { EXPECT_EQ(C541_DequeueMSG(c541, C541_CH_D_IN), nullptr); });
    in_thread([&] { EXPECT_EQ(C541_DequeueMSG(c541, C541_CH_D_IN), nullptr); });
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(d.head, nullptr);
    EXPECT_EQ(d.tail, nullptr);

    // A queued frame's buffer goes back to layer 1 when its message is
    // removed, from the tail or by clearing.
    KS_buffer* one = d_frame({1});
    KS_buffer* two = d_frame({2});
    ASSERT_NE(queue_d(one), 0);
    ASSERT_NE(queue_d(two), 0);
    // Removal from the tail takes the newest frame, so two comes back while one stays queued.
    in_thread([&] { EXPECT_EQ(C541_DequeueMSG_EOL(c541, C541_CH_D_OUT), 0); });
    EXPECT_EQ(posted().done, (std::vector<KS_buffer*>{two}));
    in_thread([&] { C541_Clear_Channel(c541, C541_CH_D_OUT); });
    // The layer-1 start from SetUp is cleared too, but it has no buffer, so only one is returned.
    EXPECT_EQ(posted().done, (std::vector<KS_buffer*>{one}));
    EXPECT_EQ(c541->queue[C541_CH_D_OUT].count, 0);
    EXPECT_EQ(c541->queue[C541_CH_D_OUT].byte_total, 0u);
    free_frame(one);
    free_frame(two);
}

TEST_F(C541Msg, BFramesAreQueuedUntilTheQueueHoldsTooMuch) {
    KS_buffer* frame = nullptr;
    in_thread([&] { frame = allocate_buffer(context.get(), 1); });
    frame->length = 100;
    // More than the 16384 bytes a B-out queue may hold, written directly, so the refusal can be
    // tested without queuing real frames.
    c541->queue[C541_CH_B1_OUT].byte_total = 20000;
    in_thread([&] { EXPECT_EQ(C541_B_Command(c541, C541_CH_B1_OUT, frame), 0); });
    EXPECT_EQ(c541->queue[C541_CH_B1_OUT].count, 0);
    c541->queue[C541_CH_B1_OUT].byte_total = 0;
    // In transparent mode the bytes are queued as they are, which makes the total exactly 100.
    // HDLC encoding would lengthen them.
    context->chan_block[1].b_mode = B_MODE_TRANSPARENT;
    in_thread([&] { EXPECT_NE(C541_B_Command(c541, C541_CH_B1_OUT, frame), 0); });
    EXPECT_EQ(c541->queue[C541_CH_B1_OUT].byte_total, 100u);
    EXPECT_EQ(c541->queue[C541_CH_B1_OUT].head->buffer, frame);
    // A channel that is not a B-out channel is refused. The frame stays where it was queued and
    // comes back once, with the clear below.
    in_thread([&] { EXPECT_EQ(C541_B_Command(c541, C541_CH_D_OUT, frame), 0); });
    in_thread([&] { C541_Clear_Channel(c541, C541_CH_B1_OUT); });
    EXPECT_EQ(posted().done, (std::vector<KS_buffer*>{frame}));
    in_thread([&] { deallocate_buffer(context.get(), frame); });
}

TEST_F(C541Msg, HdlcBFramesAreEncodedAndDecodeBack) {
    context->chan_block[1].b_mode = B_MODE_HDLC;
    HDLC_Channel* rx = nullptr;
    in_thread([&] { ASSERT_EQ(HDLC_Open(&rx, nullptr), HDLC_OK); });
    for (std::size_t length : {std::size_t{1}, std::size_t{60}, std::size_t{2048}}) {
        SCOPED_TRACE(length);
        Bytes bytes = frame_of(length, 0xF8); // long runs of ones
        // A run of ones makes the encoder insert a zero after every five, the case that lengthens
        // a frame most. For length 1 the half is zero bytes and the byte stays 0xF8, which itself
        // starts with five ones.
        std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length / 2), 0xFF);
        in_thread([&] {
            ASSERT_NE(C541_CopyL1DataToMsg(c541, C541_CH_B1_OUT, nullptr, bytes.data(),
                                           static_cast<u32>(length), nullptr),
                      0);
        });
        C541_MSG* m = c541->queue[C541_CH_B1_OUT].tail;
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->state, C541_MSG_COMPLETE);
        // The lower bound is the data with its two check bytes; flags and inserted zeros come on
        // top. Inserted bits add at most one in five, so a quarter more plus 10 bytes leaves room
        // for the rest: 2048 bytes may become at most 2570.
        EXPECT_GT(m->length, length + 2);
        EXPECT_LE(m->length, length * 5 / 4 + 10);
        in_thread([&] {
            u16 n = m->length;
            HDLC_Put_Rx_Bytes(rx, m->data, &n);
            // A receiver knows that a frame has ended only when a flag arrives, so flags are fed
            // after the message to close it. The count is set again because the first call was
            // given its address.
            const u8 flags[4] = {0x7E, 0x7E, 0x7E, 0x7E};
            n = 4;
            HDLC_Put_Rx_Bytes(rx, flags, &n);
            // The receiver delivers the two check bytes as well, so there is room for them and
            // they are cut off before the comparison.
            Bytes got(length + 2);
            u16 room = static_cast<u16>(got.size());
            ASSERT_EQ(HDLC_Get_Rx_Frame(rx, got.data(), &room), HDLC_OK);
            got.resize(length);
            EXPECT_EQ(got, bytes);
        });
    }
    EXPECT_EQ(c541->queue[C541_CH_B1_OUT].count, 3);
    in_thread([&] { HDLC_Close(rx); });
}

} // namespace
} // namespace isdnorva
