/* V.110 rate adaptation: framing of characters into 80-bit frames and
   deframing of received frames (see v110.h).

   Frame positions 1 to 80, eight per frame octet: positions 1-8 are 0,
   the first position of each further octet (9, 17, ... 73) is 1, the S
   bits at 16, 32, 56 and 72 carry this side's readiness (0 on), the X
   bits at 24 and 64 its flow control (0: send), 40 and 80 are 1,
   42-44 carry the rate's E bits and 45-48 are 1; the rest carries data.
   At 14400 bit/s twelve data positions are fill. 1200 and 2400 bit/s are
   carried at 4800 bit/s with each user bit repeated 4 or 2 times.

   Every value taken from the line or from the call's configuration is
   used only within the tables it indexes: positions stay within 1..80,
   the sampling position within the rate's template, and a receive
   buffer is never written past its room. */
#include "v110.h"

#include "hfcport.h"
#include "hscx.h"
#include "l1core.h"
#include "siemens.h"
#include "w6692.h"

#include <cstring>

namespace isdnorva {

namespace {

/* Transmit template types. */
enum : u8 {
    TX_ZERO = 0,
    TX_DATA = 1,
    TX_ONE = 4,
    TX_END = 5, /* fixed 1, last position of the frame */
    TX_S = 6,
    TX_X = 7,
    TX_E1 = 9, /* E1..E3: 9, 10, 11 */
};
/* Receive template types. */
enum : u8 {
    RX_ZERO = 0,
    RX_DATA = 1,
    RX_ONE = 2,
    RX_IGNORED = 3,
    RX_S = 6,
    RX_X = 7,
};
/* Sampling template entries. */
enum : u8 {
    SAMPLE_START = 0,
    SAMPLE_DATA = 1,
    SAMPLE_SKIP = 2,
};
enum : u32 {
    LINE_OCTETS_PER_SECOND = 8000,
    HUNT_SECONDS = 10,
    REHUNT_SECONDS = 3,
    BAD_FRAMES_TO_LOSE = 3,
    /* Two whole frames of S off: one frame can show its four S bits off
       and still pass its alignment check when a slip shifted it by a bit
       half-way through. */
    S_OFF_TO_DISCONNECT = 8,
    ALIGNMENT_ONES = 9,
    ALIGNMENT_ZEROS = 8,
    NO_CHARACTER = 0xFFFF,
};

const v110_rate kRates[] = {
    {1200, 1, 4, {0, 1, 0}, 48},  {2400, 1, 2, {1, 1, 0}, 48},  {4800, 1, 1, {0, 1, 1}, 48},
    {9600, 2, 1, {0, 1, 1}, 48},  {14400, 4, 1, {1, 0, 1}, 36}, {19200, 4, 1, {0, 1, 1}, 48},
    {38400, 8, 1, {0, 1, 1}, 48},
};

bool fill_position(u16 position) {
    switch (position) {
    case 22:
    case 23:
    case 28:
    case 29:
    case 34:
    case 35:
    case 62:
    case 63:
    case 68:
    case 69:
    case 74:
    case 75:
        return true;
    default:
        return false;
    }
}

/* The two templates of a position. */
void classify(u16 position, bool with_fill, u8* tx, u8* rx) {
    if (position <= 8) {
        *tx = TX_ZERO;
        *rx = RX_ZERO;
    } else if ((position - 1) % 8 == 0) {
        *tx = TX_ONE;
        *rx = RX_ONE;
    } else if (position == 16 || position == 32 || position == 56 || position == 72) {
        *tx = TX_S;
        *rx = RX_S;
    } else if (position == 24 || position == 64) {
        *tx = TX_X;
        *rx = RX_X;
    } else if (position == 80) {
        *tx = TX_END;
        *rx = RX_IGNORED;
    } else if (position == 40 || (position >= 45 && position <= 48)) {
        *tx = TX_ONE;
        *rx = RX_IGNORED;
    } else if (position >= 42 && position <= 44) {
        *tx = static_cast<u8>(TX_E1 + position - 42);
        *rx = RX_IGNORED;
    } else if (with_fill && fill_position(position)) {
        *tx = TX_ONE;
        *rx = RX_IGNORED;
    } else {
        *tx = TX_DATA;
        *rx = RX_DATA;
    }
}

/* The value a position sends outside the characters: data positions as
   given (1 idle, 0 disconnect). */
u8 fixed_value(const v110_block* b, u8 type, u8 s, u8 x, u8 data) {
    switch (type) {
    case TX_ZERO:
        return 0;
    case TX_DATA:
        return data;
    case TX_S:
        return s;
    case TX_X:
        return x;
    case TX_E1:
    case TX_E1 + 1:
    case TX_E1 + 2:
        return b->e_bits[type - TX_E1];
    default:
        return 1;
    }
}

/* One frame packed into line octets of bits_per_octet frame bits each. */
void pack_frame(const v110_block* b, u8 s, u8 x, u8 data, u8* out) {
    const u16 per = b->tx_bits_per_octet;
    for (u16 group = 0; group < V110_FRAME_BITS / per; ++group) {
        u8 octet = b->idle_mask;
        for (u16 bit = 0; bit < per; ++bit) {
            const u16 position = static_cast<u16>(group * per + bit + 1);
            octet = static_cast<u8>(octet | fixed_value(b, b->tx_template[position], s, x, data)
                                                << bit);
        }
        out[group] = octet;
    }
}

u8 s_value(const v110_block* b) {
    return b->sync_state == 0 ? 1 : 0;
}
u8 x_value(const v110_block* b) {
    return b->buffers_available != 0 && b->sync_state == 1 ? 0 : 1;
}

/* ---- transmitting */

/* The next character of the transmit ring into the shift register, the
   start bit counted; false when none is waiting. An empty buffer is given
   back and the next one taken. */
bool next_character(ORVA100_Context* context, v110_block* b, u8* flag) {
    for (u32 turn = 0; b->downstream.count == 0; ++turn) {
        if (turn > TX_RING_SLOTS) {
            return false;
        }
        if (b->downstream.pointer != nullptr) {
            b->routines.release_downstream(context, b, &b->downstream, flag);
        }
        b->routines.get_downstream(context, b, &b->downstream, flag);
        if (b->downstream.pointer == nullptr) {
            b->downstream.count = 0;
            return false;
        }
    }
    const u8 c = *b->downstream.pointer++;
    --b->downstream.count;
    u16 shift = static_cast<u16>((c & ((1u << b->char_bits) - 1)) | (0xFFFFu << b->char_bits));
    switch (b->samples_per_bit) {
    case 2:
        shift = static_cast<u16>(shift << 1);
        b->tx_bit_count = 3;
        break;
    case 4:
        shift = static_cast<u16>(shift << 3);
        b->tx_bit_count = 1;
        break;
    default:
        b->tx_bit_count = 4;
        break;
    }
    b->tx_shift = shift;
    return true;
}

/* The next line bit of the character in progress. */
u8 character_bit(v110_block* b) {
    const u16 count = ++b->tx_bit_count;
    const u8 bit = static_cast<u8>(b->tx_shift & 1);
    /* At 2400 and 1200 bit/s each bit stays for 2 or 4 positions. */
    if (!(count > 4 && count % b->samples_per_bit != 0)) {
        b->tx_shift = static_cast<u16>(b->tx_shift >> 1);
    }
    return bit;
}

/* Builds octets while characters are in progress or waiting; stops after
   the first octet whose data went idle. */
void encode(ORVA100_Context* context, v110_block* b, u8* flag) {
    const u16 per = b->tx_bits_per_octet;
    const u8 s = s_value(b);
    const u8 x = x_value(b);
    u16 position = b->tx_position;
    while (b->to_produce != 0) {
        u8 octet = b->idle_mask;
        bool idle = false;
        for (u16 bit = 0; bit < per; ++bit) {
            const u8 type = b->tx_template[position];
            u8 value = 1;
            if (type == TX_DATA) {
                if (idle) {
                    value = 1;
                } else if (b->tx_bit_count <= b->char_length) {
                    value = character_bit(b);
                } else if (b->tx_enabled != 0 && next_character(context, b, flag)) {
                    value = 0; /* the start bit */
                } else {
                    idle = true;
                }
            } else {
                value = fixed_value(b, type, s, x, 1);
            }
            octet = static_cast<u8>(octet | value << bit);
            position = type == TX_END ? u16{1} : static_cast<u16>(position + 1);
        }
        *b->output++ = octet;
        --b->to_produce;
        if (idle) {
            break;
        }
    }
    b->tx_position = position;
}

/* The rest of the block from a table of frame octets. */
void fill_from(v110_block* b, const u8* frame) {
    const u16 per = b->tx_bits_per_octet;
    u16 position = b->tx_position;
    while (b->to_produce != 0) {
        *b->output++ = frame[(position - 1) / per];
        --b->to_produce;
        position = static_cast<u16>(position + per);
        if (position > V110_FRAME_BITS) {
            position = 1;
        }
    }
    b->tx_position = position;
}

void v110FastIdle(v110_block* b) {
    fill_from(b, b->idle_octets[s_value(b) | x_value(b) << 1]);
}

void v110Disconnect(v110_block* b) {
    fill_from(b, b->disconnect_octets);
}

void transmit_step(ORVA100_Context* context, v110_block* b, u8* flag) {
    const bool in_progress = b->tx_bit_count <= b->char_length;
    if (b->tx_enabled == 0) {
        if (in_progress) {
            encode(context, b, flag);
        }
    } else {
        if (!in_progress && b->downstream.count == 0) {
            if (b->downstream.pointer != nullptr) {
                b->routines.release_downstream(context, b, &b->downstream, flag);
            }
            b->routines.get_downstream(context, b, &b->downstream, flag);
            if (b->downstream.pointer == nullptr) {
                b->downstream.count = 0;
            }
        }
        if (in_progress || b->downstream.count != 0) {
            encode(context, b, flag);
        }
    }
    v110FastIdle(b);
}

/* Builds the block of to_produce octets at b->output. */
void build_block(ORVA100_Context* context, v110_block* b, u8* flag) {
    if (b->user_rate == 0) {
        std::memset(b->output, 0xFF, b->to_produce);
        b->output += b->to_produce;
        b->to_produce = 0;
    } else if (b->disconnect != 0) {
        v110Disconnect(b);
    } else {
        b->buffers_available = context->pool_low[b->channel % CHANNELS] == 0 ? 1 : 0;
        transmit_step(context, b, flag);
    }
}

/* ---- receiving */

void hand_up(ORVA100_Context* context, v110_block* b, u8* flag) {
    b->routines.put_upstream(context, b, &b->upstream, flag);
    b->routines.get_upstream(context, b, &b->upstream, flag);
}

void hand_up_held(ORVA100_Context* context, v110_block* b, u8* flag) {
    if (b->upstream.count != 0) {
        hand_up(context, b, flag);
    }
}

void restart_character(v110_block* b) {
    b->rx_bit_count = 0;
    b->rx_char = 0;
    b->rx_mark_count = 0;
    b->sampling_position = 0;
}

/* Gives the channel up: what was received goes up first. */
void give_up(ORVA100_Context* context, v110_block* b, u8* flag) {
    hand_up_held(context, b, flag);
    b->disconnect = 1;
    b->routines.signal_lost(context, b, flag);
}

void store_character(ORVA100_Context* context, v110_block* b, u8* flag) {
    if (b->frame_error != 0) {
        return;
    }
    if (b->upstream.pointer == nullptr) {
        /* No receive buffer: the character is lost, and counted. */
        ++b->lost_chars;
        L1_Count_Error(context, L1_ERR_OVERFLOW, b->channel % 3);
        return;
    }
    *b->upstream.pointer++ = b->rx_char;
    ++b->upstream.count;
    if (b->upstream.count >= b->upstream_capacity) {
        hand_up(context, b, flag);
    }
}

void sample(ORVA100_Context* context, v110_block* b, u8 value, u8* flag) {
    switch (b->sampling_template[b->sampling_position]) {
    case SAMPLE_START:
        if (value != 0) {
            b->sampling_position = 0;
            if (++b->rx_mark_count > b->samples_per_bit) {
                /* The line idles: what was received goes up. */
                hand_up_held(context, b, flag);
                b->rx_mark_count = 1;
            }
            return;
        }
        ++b->sampling_position;
        b->rx_mark_count = 0;
        break;
    case SAMPLE_DATA:
        if (value != 0) {
            b->rx_char = static_cast<u8>(b->rx_char | 1u << b->rx_bit_count);
        }
        ++b->rx_bit_count;
        ++b->sampling_position;
        if (b->rx_bit_count >= b->char_bits) {
            store_character(context, b, flag);
            b->rx_char = 0;
            b->rx_bit_count = 0;
            if (b->samples_per_bit == 1) {
                b->sampling_position = 0;
            }
        }
        break;
    default:
        ++b->sampling_position;
        break;
    }
    if (b->sampling_position >= b->sampling_end) {
        b->sampling_position = 0;
    }
}

/* The end of a synchronised frame; false when the channel was given up. */
bool frame_end(ORVA100_Context* context, v110_block* b, u8* flag) {
    b->rx_position = 1;
    /* The S bits of a frame out of alignment are not the peer's: a slip
       puts other bits in their places. */
    if (b->frame_error != 0) {
        b->s_off_count = b->s_off_frame_start;
    }
    b->s_off_frame_start = b->s_off_count;
    if (b->s_off_count >= S_OFF_TO_DISCONNECT && b->data_count + 1 >= b->data_positions) {
        give_up(context, b, flag);
        return false;
    }
    b->data_count = 0;
    if (b->frame_error == 0) {
        b->bad_frames = 0;
        return true;
    }
    b->frame_error = 0;
    if (++b->bad_frames >= BAD_FRAMES_TO_LOSE) {
        b->sync_state = 2;
        b->bad_frames = 0;
        b->hunt_count = 0;
        hand_up_held(context, b, flag);
        b->tx_enabled = 0;
        b->hunt_budget = b->rehunt_budget;
    }
    return true;
}

/* One bit while hunting for the frame alignment. */
void hunt_bit(ORVA100_Context* context, v110_block* b, u8 value, u8* flag) {
    if (b->rx_position <= ALIGNMENT_ZEROS) {
        if (value == 0) {
            if (b->hunt_count < ALIGNMENT_ZEROS) {
                ++b->hunt_count;
            }
        } else if (b->hunt_count >= ALIGNMENT_ZEROS) {
            b->hunt_count = ALIGNMENT_ZEROS + 1;
            b->rx_position = ALIGNMENT_ZEROS + 2;
        } else {
            b->hunt_count = 0;
        }
        return;
    }
    if (b->rx_template[b->rx_position] == RX_ONE) {
        if (value == 0) {
            b->hunt_count = 0;
            b->rx_position = 1;
            return;
        }
        ++b->hunt_count;
    }
    if (++b->rx_position <= V110_FRAME_BITS) {
        return;
    }
    /* 8 zeros and the 9 alignment ones of one frame. */
    b->sync_state = 1;
    b->bad_frames = 0;
    b->hunt_count = 0;
    b->rx_position = 1;
    b->frame_error = 0;
    b->data_count = 0;
    b->s_off_frame_start = b->s_off_count;
    restart_character(b);
    if (b->upstream.pointer == nullptr) {
        b->routines.get_upstream(context, b, &b->upstream, flag);
    }
}

/* One bit of a synchronised frame; false when the channel was given up. */
bool frame_bit(ORVA100_Context* context, v110_block* b, u8 value, u8* flag) {
    switch (b->rx_template[b->rx_position]) {
    case RX_ZERO:
        b->frame_error |= value;
        break;
    case RX_ONE:
        b->frame_error |= static_cast<u16>(value ^ 1);
        break;
    case RX_S:
        if (value == 0) {
            if (b->s_on_seen == 0) {
                b->s_on_seen = 1;
                b->routines.synchronized(context, b, flag);
            }
            b->s_off_count = 0;
        } else if (b->s_on_seen != 0) {
            if (b->s_off_count == 0) {
                hand_up_held(context, b, flag);
            }
            if (b->s_off_count < 0xFFFF) {
                ++b->s_off_count;
            }
        }
        break;
    case RX_X:
        b->tx_enabled = value == 0 ? 1 : 0;
        break;
    case RX_DATA:
        ++b->data_count;
        sample(context, b, value, flag);
        break;
    default:
        break;
    }
    if (++b->rx_position <= V110_FRAME_BITS) {
        return true;
    }
    return frame_end(context, b, flag);
}

void v110Receive(ORVA100_Context* context, v110_block* b, const u8* data, u32 n, u8* flag) {
    if (b->user_rate == 0 || b->disconnect != 0) {
        return;
    }
    if (b->sync_state != 1) {
        if (b->hunt_budget == 0) {
            give_up(context, b, flag);
            return;
        }
        --b->hunt_budget;
    }
    const u16 per = b->bits_per_octet;
    for (u32 i = 0; i < n; ++i) {
        const u8 octet = data[i];
        for (u16 bit = 0; bit < per; ++bit) {
            const u8 value = static_cast<u8>(octet >> bit & 1);
            if (b->sync_state == 1) {
                if (!frame_bit(context, b, value, flag)) {
                    return;
                }
            } else {
                hunt_bit(context, b, value, flag);
            }
        }
    }
}

/* ---- the routines that bind the block to its channel's rings */

chan_block* channel_of(ORVA100_Context* context, const v110_block* b) {
    return &context->chan_block[b->channel % CHANNELS];
}

void v110GetDownstreamBuffer(ORVA100_Context* context, v110_block* b, v110_buffer* buffer, u8*) {
    KS_buffer* frame = Tx_Current(channel_of(context, b));
    buffer->pointer = frame != nullptr ? frame->data : nullptr;
    buffer->count = frame != nullptr ? frame->length : 0;
}

void v110ReleaseDownstreamBuffer(ORVA100_Context* context, v110_block* b, v110_buffer* buffer,
                                 u8* flag) {
    Tx_Frame_End(channel_of(context, b), flag);
    buffer->pointer = nullptr;
    buffer->count = 0;
}

void v110GetUpstreamBuffer(ORVA100_Context* context, v110_block* b, v110_buffer* buffer, u8* flag) {
    chan_block* channel = channel_of(context, b);
    Rx_Take_Slot(channel, flag);
    buffer->pointer = channel->rx_pointer;
    buffer->count = 0;
}

void v110PutUpstreamBuffer(ORVA100_Context* context, v110_block* b, v110_buffer* buffer, u8* flag) {
    chan_block* channel = channel_of(context, b);
    channel->rx_count = buffer->count;
    Rx_Frame_End(channel, flag);
    buffer->pointer = nullptr;
    buffer->count = 0;
}

void v110Synchronized(ORVA100_Context* context, v110_block* b, u8* flag) {
    PhPrimitive(channel_of(context, b), L1_V110_SYNC, flag);
}

void v110SignalLost(ORVA100_Context* context, v110_block* b, u8* flag) {
    PhPrimitive(channel_of(context, b), L1_V110_NO_SYNC, flag);
}

u8 block_size_of(u8 fifo) {
    return fifo == 0 || fifo > V110_BLOCK_MAX ? u8{32} : fifo;
}

} // namespace

const v110_rate* v110_rate_of(u16 rate) {
    for (const v110_rate& r : kRates) {
        if (r.rate == rate) {
            return &r;
        }
    }
    return nullptr;
}

void v110SetRoutines(v110_block* b, const v110_routines* routines) {
    b->routines = *routines;
}

void v110Init(ORVA100_Context* context, u8 channel) {
    if (channel == 0 || channel >= CHANNELS) {
        return;
    }
    chan_block& block = context->chan_block[channel];
    v110_block* b = &block.v110;
    std::memset(b, 0, sizeof *b);
    b->channel = channel;
    static const v110_routines kRings = {
        v110ReleaseDownstreamBuffer, v110GetDownstreamBuffer, v110GetUpstreamBuffer,
        v110PutUpstreamBuffer,       v110Synchronized,        v110SignalLost};
    v110SetRoutines(b, &kRings);
    b->rx_block_size = block_size_of(block.fifo_size);
    b->tx_block_size = b->rx_block_size;
    if (context->chip_family == CHIP_FAMILY_W6692 && b->tx_block_size > 1) {
        --b->tx_block_size;
    }
}

namespace {

void v110BitQuantity(v110_block* b, const v110_rate& r) {
    b->bits_per_octet = r.bits_per_octet;
    b->tx_bits_per_octet = r.bits_per_octet;
    b->idle_mask = static_cast<u8>(0xFFu << r.bits_per_octet);
    b->samples_per_bit = r.samples_per_bit;
    std::memcpy(b->e_bits, r.e_bits, sizeof b->e_bits);
    b->data_positions = r.data_positions;
    const bool with_fill = r.rate == 14400;
    for (u16 position = 1; position <= V110_FRAME_BITS; ++position) {
        classify(position, with_fill, &b->tx_template[position], &b->rx_template[position]);
    }
    for (u8 s = 0; s < 2; ++s) {
        for (u8 x = 0; x < 2; ++x) {
            pack_frame(b, s, x, 1, b->idle_octets[s | x << 1]);
        }
    }
    pack_frame(b, 1, 0, 0, b->disconnect_octets);
}

/* Start samples, then per character bit one data sample and the skips of
   its repetitions; the character ends after its last bit's repetitions. */
void fill_sampling(v110_block* b) {
    const u16 per = b->samples_per_bit;
    u16 at = 0;
    for (u16 i = 0; i < per; ++i) {
        b->sampling_template[at++] = SAMPLE_START;
    }
    for (u16 bit = 0; bit < 8; ++bit) {
        b->sampling_template[at++] = SAMPLE_DATA;
        for (u16 i = 1; i < per; ++i) {
            b->sampling_template[at++] = SAMPLE_SKIP;
        }
    }
    b->sampling_end = static_cast<u16>(per + b->char_bits * per);
}

} // namespace

void v110Open(v110_block* b, const v110_config* config, u16 upstream_capacity) {
    const v110_rate* r = v110_rate_of(config->rate);
    /* Bits per character 5 to 8 (another value: 8), one or two stop bits
       (another code: one). */
    b->char_bits = config->bits >= 5 && config->bits <= 8 ? config->bits : u16{8};
    b->stop_bits = config->stop_code == 1 ? u16{2} : u16{1};
    b->upstream_capacity = upstream_capacity == 0 || upstream_capacity > POOLB_DATA_ROOM
                               ? u16{POOLB_DATA_ROOM}
                               : upstream_capacity;
    b->upstream = {0, nullptr};
    b->downstream = {0, nullptr};
    b->output = b->tx_block;
    b->to_produce = b->tx_block_size;
    b->disconnect = 0;
    b->tx_enabled = 0;
    b->buffers_available = 0;
    b->sync_state = 0;
    b->s_on_seen = 0;
    b->hunt_count = 0;
    b->bad_frames = 0;
    b->frame_error = 0;
    b->s_off_count = 0;
    b->s_off_frame_start = 0;
    b->data_count = 0;
    b->rx_position = 1;
    b->tx_position = 1;
    b->lost_chars = 0;
    restart_character(b);
    if (r == nullptr) {
        b->user_rate = 0;
        return;
    }
    b->user_rate = r->rate;
    v110BitQuantity(b, *r);
    const u16 per = b->samples_per_bit;
    b->stop_bits = static_cast<u16>(b->stop_bits * per);
    b->char_length = static_cast<u16>(b->stop_bits + b->char_bits * per + 3);
    b->tx_bit_count = static_cast<u16>(b->char_length + 1);
    fill_sampling(b);
    const u32 blocks_per_second =
        LINE_OCTETS_PER_SECOND / (b->rx_block_size != 0 ? b->rx_block_size : 1);
    b->rehunt_budget = blocks_per_second * REHUNT_SECONDS;
    b->hunt_budget = blocks_per_second * HUNT_SECONDS;
}

namespace {

/* The V.110 rate adaptation of the active B channel the call holds. */
const v110_block* v110_of_call(ORVA100_Context* context, const cst* record) {
    for (u8 channel = 1; channel < CHANNELS; ++channel) {
        const chan_tab* entry = context->Task_data[TASK_DATA_L1].table.chan[channel];
        const chan_block& block = context->chan_block[channel];
        if (entry != nullptr && entry->call == record && record != nullptr &&
            block.b_mode == B_MODE_V110 && block.active != 0) {
            return &block.v110;
        }
    }
    return nullptr;
}

} // namespace

BOOLEAN v110_call_in_sync(ORVA100_Context* context, const cst* record) {
    const v110_block* b = v110_of_call(context, record);
    return b != nullptr && b->s_on_seen != 0 && b->disconnect == 0 ? TRUE : FALSE;
}

BOOLEAN v110_call_lost(ORVA100_Context* context, const cst* record) {
    const v110_block* b = v110_of_call(context, record);
    return b != nullptr && b->disconnect != 0 ? TRUE : FALSE;
}

void v110Close(v110_block* b) {
    b->upstream = {0, nullptr};
    b->downstream = {0, nullptr};
}

void v110TransmitEntry(ORVA100_Context* context, v110_block* b, u8* flag) {
    b->output = b->tx_block;
    b->to_produce = b->tx_block_size;
    build_block(context, b, flag);
    v110PutTransmitBuffer(context, b->channel, b->tx_block, b->tx_block_size);
}

void v110ReceiveEntry(ORVA100_Context* context, v110_block* b, const u8* received, u8* flag) {
    v110Receive(context, b, received, b->rx_block_size, flag);
}

void C541_v110TransmitEntry(ORVA100_Context* context, v110_block* b, u8* destination, u32 n) {
    while (n != 0) {
        const u32 piece = n < V110_BLOCK_MAX ? n : u32{V110_BLOCK_MAX};
        b->tx_block_size = static_cast<u8>(piece);
        b->output = b->tx_block;
        b->to_produce = b->tx_block_size;
        build_block(context, b, nullptr);
        std::memcpy(destination, b->tx_block, piece);
        destination += piece;
        n -= piece;
    }
}

void C541_v110ReceiveEntry(ORVA100_Context* context, v110_block* b, const u8* data, u32 n) {
    while (n != 0) {
        const u32 piece = n < V110_BLOCK_MAX ? n : u32{V110_BLOCK_MAX};
        b->rx_block_size = static_cast<u8>(piece);
        v110Receive(context, b, data, piece, nullptr);
        data += piece;
        n -= piece;
    }
}

void v110PutTransmitBuffer(ORVA100_Context* context, u8 channel, const u8* data, u32 count) {
    if (channel == 0 || channel >= CHANNELS) {
        return;
    }
    switch (context->chip_family) {
    case CHIP_FAMILY_IPAC:
    case CHIP_FAMILY_ISAC_HSCX: {
        const siemens_access* chip = siemens_of(context);
        const u8 offset = static_cast<u8>(context->chan_block[channel].chip_half_offset);
        WRITE_PORT_UCHAR(port_address(chip->index_port), static_cast<u8>(hscx::FIFO + offset));
        WRITE_PORT_BUFFER_UCHAR(port_address(chip->hscx_port), const_cast<PUCHAR>(data), count);
        WRITE_PORT_UCHAR(port_address(chip->index_port), static_cast<u8>(hscx::CMDR + offset));
        WRITE_PORT_UCHAR(port_address(chip->hscx_port), hscx::CMDR_XTF);
        break;
    }
    case CHIP_FAMILY_W6692: {
        const u32 base = context->port_base + context->chan_block[channel].chip_half_offset;
        WRITE_PORT_BUFFER_UCHAR(port_address(base + w6692::B_XFIFO), const_cast<PUCHAR>(data),
                                count);
        WRITE_PORT_UCHAR(port_address(base + w6692::B_CMDR), w6692::B_CMDR_XMS);
        break;
    }
    case CHIP_FAMILY_HFC_PCI:
    case CHIP_FAMILY_HFC_PORT: {
        /* A transparent FIFO keeps its F counters: the block joins the
           octets queued, or is lost whole when they leave no room (the
           chip asks only while its FIFO runs low). */
        chan_block* chan = &context->chan_block[channel];
        const u16 n = count < V110_BLOCK_MAX ? static_cast<u16>(count) : u16{V110_BLOCK_MAX};
        if (context->chip_family == CHIP_FAMILY_HFC_PCI) {
            HFCP_WriteS(chan, data, n);
        } else {
            HFCM_WriteS(chan, data, n);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace isdnorva
