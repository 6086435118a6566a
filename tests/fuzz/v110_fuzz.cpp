// The V.110 deframer of a B channel receiving any line octets, and the
// network model's V.110 peer receiving the same. The first bytes choose the
// call's B1 configuration as an application gives it (a rate index, where
// 7 is a rate outside the table, then the raw bits per character, stop-bit
// code and upstream capacity) and the receive block size; the rest is
// handed over in blocks, each answered by a transmit block.
//
// Whatever the line holds: a receive buffer is never written past its
// room nor handed up beyond the capacity, the frame and sampling positions
// stay inside their tables, and every octet sent keeps the unused bits of
// its rate at 1.
#include "v110.h"

#include "fuzz_input.h"
#include "orva/models/v110_peer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace isdnorva;

constexpr u8 kChannel = 2;

struct Sink {
    u8 room[POOLB_DATA_ROOM];
    u16 capacity = 0;
    u8 source[40];
};
Sink* g_sink = nullptr;

void get_down(ORVA100_Context*, v110_block*, v110_buffer* buffer, u8*) {
    *buffer = {sizeof g_sink->source, g_sink->source};
}
void release_down(ORVA100_Context*, v110_block*, v110_buffer* buffer, u8*) {
    *buffer = {0, nullptr};
}
void get_up(ORVA100_Context*, v110_block*, v110_buffer* buffer, u8*) {
    *buffer = {0, g_sink->room};
}
void put_up(ORVA100_Context*, v110_block*, v110_buffer* buffer, u8*) {
    if (buffer->count == 0 || buffer->count > g_sink->capacity ||
        buffer->pointer != g_sink->room + buffer->count) {
        std::abort();
    }
    *buffer = {0, nullptr};
}
void no_event(ORVA100_Context*, v110_block*, u8*) {}

const u16 kRates[] = {1200, 2400, 4800, 9600, 14400, 19200, 38400, 7200};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input in(data, size);
    const u16 rate = kRates[in.u8() % 8];
    const u16 bits = in.u16();
    const u16 stop_code = in.u16();
    const u16 capacity = in.u16();
    const u8 block = static_cast<u8>(in.u8() % V110_BLOCK_MAX + 1);

    static auto context = std::make_unique<ORVA100_Context>();
    static Sink sink;
    std::memset(static_cast<void*>(context.get()), 0, sizeof *context);
    g_sink = &sink;
    context->chan_block[kChannel].fifo_size = block;
    v110Init(context.get(), kChannel);
    v110_block* b = &context->chan_block[kChannel].v110;
    static const v110_routines kFuzz = {release_down, get_down, get_up, put_up, no_event, no_event};
    v110SetRoutines(b, &kFuzz);
    const v110_config config{rate, bits, 0, stop_code};
    v110Open(b, &config, capacity);
    sink.capacity = b->upstream_capacity;
    if (b->upstream_capacity == 0 || b->upstream_capacity > POOLB_DATA_ROOM) {
        std::abort();
    }

    std::unique_ptr<orva::models::v110::Peer> peer;
    if (orva::models::v110::rate(rate)) {
        peer = std::make_unique<orva::models::v110::Peer>(
            orva::models::v110::Options{rate, 8, 1, true});
    }
    const u8 unused = b->user_rate == 0 ? u8{0xFF} : b->idle_mask;
    while (!in.empty()) {
        const std::vector<u8> received = in.block(block);
        v110ReceiveEntry(context.get(), b, received.data(), nullptr);
        if (b->rx_position < 1 || b->rx_position > V110_FRAME_BITS ||
            b->sampling_position >= sizeof b->sampling_template ||
            b->upstream.count > b->upstream_capacity) {
            std::abort();
        }
        std::vector<u8> sent(block);
        C541_v110TransmitEntry(context.get(), b, sent.data(), block);
        for (u8 octet : sent) {
            if ((octet & unused) != unused) {
                std::abort();
            }
        }
        if (peer) {
            std::vector<u8> back(received.size());
            peer->exchange(received, back);
        }
    }
    return 0;
}
