/* Software HDLC framing (see hdlc.h).

   Transmitter. A data byte goes out bit-stuffed: before each bit, when
   five ones in a row have been sent, a zero is sent first. A flag goes out
   as it is, after any zero still owed; it clears the ones count. Sent bits
   collect in a bit stream of which whole bytes go to the transmit buffer;
   the pending bits (fewer than 8) are kept in the top bits of tx_bits, so
   that idle flags handed out while nothing waits continue the stream in its
   bit phase. The transmit buffer fills from its start and empties to its
   start once everything in it was handed out; the encoder stops taking
   data while fewer than HDLC_TX_NEARLY_FULL bytes are left, which leaves
   room for the bits of the byte in hand, the check sequence and the
   closing flags.

   Receiver, bit by bit, least significant first: the last eight bits
   reading 0x7E are a flag, which ends the frame in progress (queued when
   it holds three bytes or more, ends on a byte boundary and its register
   reads HDLC_CRC_GOOD) and starts the next from a clean state. A frame
   ends on a byte boundary when the flag's leading zero was a data bit
   that began a new byte: a zero right after five ones is a stuffed zero,
   and a flag behind it follows bits that are no whole byte. Inside a
   frame a zero after five ones is dropped; seven ones abort (before the
   frame's first byte too, idle ones being no flags) and the receiver
   discards everything up to the next flag. Ten bad frames in a row drop
   the waiting frames at the flag that ends the tenth, which still opens
   the next frame. Received bytes go to the receive ring at rx_write, the
   frame in progress after the waiting ones; when the ring is full the
   oldest waiting frame gives way, and a frame that would outgrow the
   whole ring is dropped when it ends.

   Both directions work a byte at a time from tables where no flag, abort
   or idle fill can occur in the byte (the usual case inside a frame), and
   bit by bit otherwise. The receiver also passes over a run of flags a
   byte at a time: a byte in which a flag completed and the next flag
   began is noted, and the same byte again changes nothing, so that of the
   flags between two frames only the bytes where the frames end and begin
   go bit by bit. */
#include "hdlc.h"

#include <cstring>

namespace isdnorva {

namespace {

enum : u32 {
    HDLC_TAG = 0x206D6457, /* 'Wdm ' */
    FLAG = 0x7E,
    CRC_POLYNOMIAL = 0x8408, /* CRC-16/X.25, reflected */
    STUFF_AFTER_ONES = 5,
    FLAG_ONES = 6,
    ABORT_ONES = 7,
    MIN_FRAME_BYTES = 3,
    FLAG_TAIL_BITS = 7,   /* a flag's bits pending when it completes */
    NO_IDLE_FLAG = 0x100, /* no byte value: no idle flag byte noted */
    /* A start (two flags and a zero owed), one byte and a close (check
       sequence and two flags) fit in this room. */
    TX_ROOM_TO_START = 16,
};

/* One byte bit-stuffed after `ones` ones sent in a row (0 to 5, 5 with a
   zero owed): the bits to send, least significant first (at most 10),
   their number and the ones in a row after them (a zero owed again at 5). */
struct StuffedByte {
    u16 bits;
    u8 count;
    u8 ones;
};

/* One received byte after `ones` ones in a row (0 to 5), packed in a word
   for the receive loop: its data bits with stuffed zeros removed, their
   number, whether its last zero was a data bit (each plain byte has one),
   and the table row of the ones in a row after it; DESTUFF_NOT_PLAIN where a
   run of ones reaches six in the byte, so that a flag or an abort may hide
   in it. */
enum : u32 {
    DESTUFF_COUNT_SHIFT = 8, /* bits 8-11: the number of data bits */
    DESTUFF_COUNT_MASK = 0xF,
    DESTUFF_ZERO_TAKEN = 1u << 12,
    DESTUFF_ROW_SHIFT = 16, /* bits 16-26: the next row, ones * 256 */
    DESTUFF_ROW_MASK = 0x7FF,
    DESTUFF_NOT_PLAIN = 1u << 31,
};

bool tables_built = false;
u16 CRC_Table[256];
StuffedByte StuffTable[STUFF_AFTER_ONES + 1][256];
/* The row after six ones is all DESTUFF_NOT_PLAIN: the next bit makes a
   flag or an abort. */
u32 DestuffTable[(FLAG_ONES + 1) * 256];

inline u16 crc_step(u16 crc, u8 value) {
    return static_cast<u16>(CRC_Table[(crc ^ value) & 0xFF] ^ (crc >> 8));
}

void build_stuff_table() {
    for (u32 start = 0; start <= STUFF_AFTER_ONES; ++start) {
        for (u32 value = 0; value < 256; ++value) {
            u32 bits = 0;
            u32 count = 0;
            u32 ones = start;
            for (u32 i = 0; i < 8; ++i) {
                if (ones == STUFF_AFTER_ONES) {
                    ++count; /* the owed zero */
                    ones = 0;
                }
                const u32 bit = (value >> i) & 1;
                bits |= bit << count++;
                ones = bit ? ones + 1 : 0;
            }
            StuffTable[start][value] = {static_cast<u16>(bits), static_cast<u8>(count),
                                        static_cast<u8>(ones)};
        }
    }
}

void build_destuff_table() {
    for (u32 start = 0; start <= FLAG_ONES; ++start) {
        for (u32 value = 0; value < 256; ++value) {
            u32 bits = 0;
            u32 count = 0;
            u32 ones = start;
            bool plain = start < FLAG_ONES;
            bool zero_taken = false;
            for (u32 i = 0; i < 8 && plain; ++i) {
                if ((value >> i) & 1) {
                    plain = ++ones < FLAG_ONES;
                    bits |= 1u << count++;
                } else {
                    zero_taken = ones < STUFF_AFTER_ONES;
                    if (zero_taken) {
                        ++count;
                    }
                    ones = 0;
                }
            }
            DestuffTable[start * 256 + value] =
                plain ? bits | count << DESTUFF_COUNT_SHIFT |
                            (zero_taken ? u32{DESTUFF_ZERO_TAKEN} : 0u) |
                            (ones * 256) << DESTUFF_ROW_SHIFT
                      : u32{DESTUFF_NOT_PLAIN};
        }
    }
}

/* ------------------------------------------------------------ transmit */

/* The stream being written: pending bits least significant first. */
struct TxStream {
    u32 bits;
    u32 count;
    u8* out;
};

inline TxStream tx_begin(const HDLC_Channel* channel) {
    const u32 k = channel->tx_bit_count;
    return {k != 0 ? static_cast<u32>(channel->tx_bits >> (8 - k)) : 0u, k,
            channel->tx_buffer + channel->tx_write};
}

inline void tx_end(HDLC_Channel* channel, const TxStream& stream) {
    channel->tx_write = static_cast<u16>(stream.out - channel->tx_buffer);
    channel->tx_bit_count = static_cast<u8>(stream.count);
    channel->tx_bits = stream.count != 0 ? static_cast<u8>(stream.bits << (8 - stream.count)) : 0;
    if (HDLC_TX_BUFFER_SIZE - channel->tx_write < HDLC_TX_NEARLY_FULL) {
        channel->tx_full = 2;
    }
}

inline void tx_put(TxStream* stream, u32 bits, u32 count) {
    stream->bits |= bits << stream->count;
    stream->count += count;
    while (stream->count >= 8) {
        *stream->out++ = static_cast<u8>(stream->bits);
        stream->bits >>= 8;
        stream->count -= 8;
    }
}

/* HDLC_Transm_BitStuffed: one data byte. */
inline void HDLC_Transm_BitStuffed(HDLC_Channel* channel, TxStream* stream, u8 value) {
    const StuffedByte& s = StuffTable[channel->tx_ones][value];
    tx_put(stream, s.bits, s.count);
    channel->tx_ones = s.ones;
}

/* HDLC_Transm_Transparent: one flag, after any zero owed. */
void HDLC_Transm_Transparent(HDLC_Channel* channel, TxStream* stream) {
    if (channel->tx_ones == STUFF_AFTER_ONES) {
        tx_put(stream, 0, 1);
    }
    tx_put(stream, FLAG, 8);
    channel->tx_ones = 0;
}

inline u32 tx_room(const HDLC_Channel* channel, const TxStream& stream) {
    return HDLC_TX_BUFFER_SIZE - static_cast<u32>(stream.out - channel->tx_buffer);
}

/* HDLC_Call_Next_Tx_Bytes: a read lowers the full count; the read that
   brings it to 0 tells the sender that room came. */
void HDLC_Call_Next_Tx_Bytes(HDLC_Channel* channel) {
    if (channel->tx_full == 0) {
        return;
    }
    if (--channel->tx_full == 0 && channel->tx_room != nullptr) {
        channel->tx_room(0);
    }
}

void fill_idle(HDLC_Channel* channel) {
    const u32 k = channel->tx_bit_count;
    u8* idle = channel->idle_buffer;
    if (k == 0) {
        std::memset(idle, FLAG, HDLC_IDLE_BUFFER_SIZE);
    } else {
        idle[0] = static_cast<u8>((channel->tx_bits >> (8 - k)) | (FLAG << k));
        std::memset(idle + 1, static_cast<u8>((FLAG >> (8 - k)) | (FLAG << k)),
                    HDLC_IDLE_BUFFER_SIZE - 1);
        /* The pending bits are now the last k bits of a flag. */
        channel->tx_bits = FLAG;
    }
    channel->tx_ones = 0;
}

/* ------------------------------------------------------------- receive */

/* The frame in progress starts again, empty. */
inline void rx_restart_slot(HDLC_Channel* channel) {
    HDLC_Frame* frame = &channel->frames[channel->rx_current];
    channel->rx_write = frame->start;
    frame->status = HDLC_RX_RECEIVING;
    frame->count = 0;
    channel->rx_crc = HDLC_CRC_INITIAL;
}

inline void rx_drop_oldest(HDLC_Channel* channel) {
    --channel->rx_waiting;
    channel->rx_oldest = static_cast<u8>((channel->rx_oldest + 1) % HDLC_FRAMES);
}

/* A received byte of the frame in progress. A frame never outgrows the
   ring: its bytes beyond it are not stored and it is dropped at its end. */
inline void rx_store(HDLC_Channel* channel, u8 value) {
    channel->rx_crc = crc_step(channel->rx_crc, value);
    HDLC_Frame* frame = &channel->frames[channel->rx_current];
    if (frame->count >= HDLC_RX_BUFFER_SIZE) {
        frame->status |= HDLC_RX_TOO_LONG;
        return;
    }
    while (channel->rx_waiting != 0 &&
           channel->rx_write == channel->frames[channel->rx_oldest].start) {
        rx_drop_oldest(channel); /* ring full: the oldest frame gives way */
    }
    *channel->rx_write = value;
    if (++channel->rx_write == channel->rx_end) {
        channel->rx_write = channel->rx_buffer;
    }
    ++frame->count;
}

/* The waiting frames are dropped: the frame table starts again at the
   receive buffer's beginning with the frame in progress in slot 0. */
void rx_drop_frames(HDLC_Channel* channel) {
    for (HDLC_Frame& frame : channel->frames) {
        frame = {channel->rx_buffer, 0, 0};
    }
    channel->rx_write = channel->rx_buffer;
    channel->rx_current = 0;
    channel->rx_oldest = 0;
    channel->rx_waiting = 0;
    channel->rx_bad_frames = 0;
}

/* The bit state of a frame about to start: after a flag, an abort or a
   reset. */
inline void rx_clean_bits(HDLC_Channel* channel) {
    channel->rx_bit_count = 0;
    channel->rx_byte = 0;
    channel->rx_ones = 0;
    channel->rx_zero_taken = 0;
}

void rx_flag(HDLC_Channel* channel) {
    channel->rx_hunting = 0;
    HDLC_Frame* frame = &channel->frames[channel->rx_current];
    if (frame->count >= MIN_FRAME_BYTES) {
        frame->status |= HDLC_RX_CLOSED;
        /* The flag's leading zero (the zero before its six ones) began a
           byte of its own: the frame's bits were whole bytes. */
        const bool whole_bytes =
            channel->rx_bit_count == FLAG_TAIL_BITS && channel->rx_zero_taken != 0;
        if ((frame->status & HDLC_RX_TOO_LONG) == 0 && whole_bytes &&
            channel->rx_crc == HDLC_CRC_GOOD) {
            channel->rx_bad_frames = 0;
            if (channel->rx_waiting < HDLC_FRAMES_WAITING_MAX) {
                ++channel->rx_waiting;
                channel->rx_current = static_cast<u8>((channel->rx_current + 1) % HDLC_FRAMES);
                channel->frames[channel->rx_current].start = channel->rx_write;
            }
        } else if (++channel->rx_bad_frames >= HDLC_BAD_FRAMES_RESET) {
            rx_drop_frames(channel);
        }
    }
    rx_restart_slot(channel);
    rx_clean_bits(channel);
}

/* A received byte bit by bit, its bit state in locals between the calls
   that need the channel's (the flag that ends a frame, a stored byte).
   When a flag completed in the byte and its other bits are the first bits
   of a flag of the same phase, the receiver is in the state a run of such
   flags keeps: the same byte again completes a flag on an empty frame and
   leaves every field as it was, so it is noted as the idle flag byte. Any
   other byte clears the note. */
void rx_bits_of_byte(HDLC_Channel* channel, u8 value) {
    u32 last = channel->rx_last_bits;
    u32 hunting = channel->rx_hunting;
    u32 ones = channel->rx_ones;
    u32 byte = channel->rx_byte;
    u32 count = channel->rx_bit_count;
    u32 zero_taken = channel->rx_zero_taken;
    u32 flag_end = 8;
    u32 rest = value;
    for (u32 bit = 0; bit < 8; ++bit, rest >>= 1) {
        const u32 one = rest & 1;
        last = (last >> 1) | (one << 7);
        if (last == FLAG) {
            channel->rx_bit_count = static_cast<u8>(count);
            channel->rx_zero_taken = static_cast<u8>(zero_taken);
            rx_flag(channel);
            hunting = ones = byte = count = zero_taken = 0;
            flag_end = bit;
            continue;
        }
        if (hunting) {
            continue;
        }
        if (one) {
            if (++ones >= ABORT_ONES) {
                /* An abort, or ones where a frame should start: nothing up
                   to the next flag is a frame. */
                channel->frames[channel->rx_current].status |= HDLC_RX_ABORTED;
                rx_restart_slot(channel);
                hunting = 1;
                ones = byte = count = zero_taken = 0;
                continue;
            }
            byte |= 1u << count;
            ++count;
        } else {
            zero_taken = ones < STUFF_AFTER_ONES;
            count += zero_taken;
            ones = 0;
        }
        if (count == 8) {
            if (ones < FLAG_ONES) {
                rx_store(channel, static_cast<u8>(byte));
            } else {
                rx_restart_slot(channel);
            }
            count = 0;
            byte = 0;
        }
    }
    channel->rx_last_bits = static_cast<u8>(last);
    channel->rx_hunting = static_cast<u8>(hunting);
    channel->rx_ones = static_cast<u8>(ones);
    channel->rx_byte = static_cast<u8>(byte);
    channel->rx_bit_count = static_cast<u8>(count);
    channel->rx_zero_taken = static_cast<u8>(zero_taken);
    const u32 rotated = flag_end < 8 ? ((value >> (flag_end + 1)) | (value << (7 - flag_end))) : 0;
    channel->rx_idle_flag = static_cast<u8>(rotated) == FLAG && flag_end < 8 ? value : 0;
}

/* How many bytes the frame in progress may still store at rx_write with no
   look at the ring: before the frame outgrows the receive buffer, before
   rx_write would reach the oldest waiting frame, and before it would wrap. */
inline u32 rx_plain_room(const HDLC_Channel* channel) {
    const HDLC_Frame& frame = channel->frames[channel->rx_current];
    if (frame.count >= HDLC_RX_BUFFER_SIZE) {
        return 0;
    }
    u32 room = HDLC_RX_BUFFER_SIZE - frame.count;
    const u8* limit = channel->rx_end - 1;
    if (channel->rx_waiting != 0) {
        const u8* oldest = channel->frames[channel->rx_oldest].start;
        if (oldest >= channel->rx_write && oldest <= limit) {
            limit = oldest;
        }
    }
    const u32 before_limit = static_cast<u32>(limit - channel->rx_write);
    return before_limit < room ? before_limit : room;
}

/* Received bytes from the tables while each is either the idle flag byte
   again or, inside a frame, a byte in which no run of ones reaches six (so
   that no flag or abort hides in it; outside hunting the ones count is the
   true run of ones before the byte). The idle flag byte is never plain in
   the state it was noted in, so only a byte that is not plain is compared
   with it. A byte completes at most one received byte, so the loop stops
   where the ring could not take one plainly. The state stays in locals.
   Returns the first byte that needs its bits looked at one by one: one
   with a flag or an abort, or the first beyond the ring's plain room
   (rx_store then lets a frame give way, wraps or drops the frame). */
const u8* rx_table_bytes(HDLC_Channel* channel, const u8* in, const u8* end) {
    if (channel->rx_hunting) {
        return in;
    }
    const u8* const first = in;
    u32 row = channel->rx_ones * 256u;
    u32 bits = channel->rx_byte;
    u32 count = channel->rx_bit_count;
    u32 last_entry = channel->rx_zero_taken != 0 ? u32{DESTUFF_ZERO_TAKEN} : 0;
    u32 idle =
        channel->rx_idle_flag != 0 ? static_cast<u32>(channel->rx_idle_flag) : u32{NO_IDLE_FLAG};
    u16 crc = channel->rx_crc;
    u8* const start = channel->rx_write;
    u8* write = start;
    const u32 room = rx_plain_room(channel);
    const u8* const stop = static_cast<u32>(end - in) <= room ? end : in + room;
    for (; in != stop; ++in) {
        const u8 value = *in;
        const u32 entry = DestuffTable[row + value];
        if ((entry & DESTUFF_NOT_PLAIN) != 0) {
            if (value == idle) {
                continue;
            }
            break;
        }
        bits |= (entry & 0xFF) << count;
        count += (entry >> DESTUFF_COUNT_SHIFT) & DESTUFF_COUNT_MASK;
        row = (entry >> DESTUFF_ROW_SHIFT) & DESTUFF_ROW_MASK;
        last_entry = entry;
        idle = NO_IDLE_FLAG;
        if (count >= 8) {
            const u8 byte = static_cast<u8>(bits);
            crc = crc_step(crc, byte);
            *write++ = byte;
            bits >>= 8;
            count -= 8;
        }
    }
    if (in == first) {
        return in;
    }
    /* A skipped idle flag byte equals the last byte before it. */
    channel->rx_last_bits = in[-1];
    channel->rx_ones = static_cast<u8>(row / 256);
    channel->rx_byte = static_cast<u8>(bits);
    channel->rx_bit_count = static_cast<u8>(count);
    channel->rx_zero_taken = (last_entry & DESTUFF_ZERO_TAKEN) != 0;
    channel->rx_idle_flag = idle != NO_IDLE_FLAG ? static_cast<u8>(idle) : 0;
    channel->rx_crc = crc;
    channel->rx_write = write;
    HDLC_Frame& frame = channel->frames[channel->rx_current];
    frame.count = static_cast<u16>(frame.count + (write - start));
    return in;
}

void free_buffer(u8* buffer) {
    if (buffer != nullptr) {
        ExFreePoolWithTag(buffer, HDLC_TAG);
    }
}

} // namespace

u16 HDLC_do_crc(u16 value, u16 polynomial, u16 crc) {
    crc = static_cast<u16>(crc ^ value);
    for (u32 i = 0; i < 8; ++i) {
        crc = (crc & 1) ? static_cast<u16>((crc >> 1) ^ polynomial) : static_cast<u16>(crc >> 1);
    }
    return crc;
}

u32 HDLC_Init() {
    if (tables_built) {
        return 0;
    }
    for (u32 i = 0; i < 256; ++i) {
        CRC_Table[i] = HDLC_do_crc(static_cast<u16>(i), CRC_POLYNOMIAL, 0);
    }
    build_stuff_table();
    build_destuff_table();
    tables_built = true;
    return 0;
}

u8 HDLC_Open(HDLC_Channel** channel, HDLC_TxRoomRoutine tx_room) {
    HDLC_Init();
    *channel = nullptr;
    auto* c = static_cast<HDLC_Channel*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(HDLC_Channel), HDLC_TAG));
    if (c == nullptr) {
        return HDLC_NO_CHANNEL_RECORD;
    }
    RtlZeroMemory(c, sizeof *c);
    c->tx_room = tx_room;
    c->tx_buffer =
        static_cast<u8*>(ExAllocatePoolWithTag(NonPagedPool, HDLC_TX_BUFFER_SIZE, HDLC_TAG));
    if (c->tx_buffer != nullptr) {
        c->idle_buffer =
            static_cast<u8*>(ExAllocatePoolWithTag(NonPagedPool, HDLC_IDLE_BUFFER_SIZE, HDLC_TAG));
    }
    if (c->idle_buffer == nullptr) {
        HDLC_Close(c);
        return HDLC_NO_TX_BUFFER;
    }
    c->rx_buffer =
        static_cast<u8*>(ExAllocatePoolWithTag(NonPagedPool, HDLC_RX_BUFFER_SIZE, HDLC_TAG));
    if (c->rx_buffer == nullptr) {
        HDLC_Close(c);
        return HDLC_NO_RX_BUFFER;
    }
    c->rx_end = c->rx_buffer + HDLC_RX_BUFFER_SIZE;
    std::memset(c->idle_buffer, FLAG, HDLC_IDLE_BUFFER_SIZE);
    HDLC_Tx_Reset(c);
    HDLC_Rx_Reset(c);
    *channel = c;
    return HDLC_OK;
}

void HDLC_Close(HDLC_Channel* channel) {
    if (channel == nullptr) {
        return;
    }
    free_buffer(channel->tx_buffer);
    free_buffer(channel->idle_buffer);
    free_buffer(channel->rx_buffer);
    ExFreePoolWithTag(channel, HDLC_TAG);
}

void HDLC_Tx_Reset(HDLC_Channel* channel) {
    channel->tx_write = 0;
    channel->tx_read = 0;
    channel->tx_last_read = 0;
    channel->tx_bits = 0;
    channel->tx_bit_count = 0;
    channel->tx_ones = 0;
    channel->tx_full = 0;
    channel->tx_crc = HDLC_CRC_INITIAL;
}

void HDLC_Rx_Reset(HDLC_Channel* channel) {
    rx_drop_frames(channel);
    channel->frames[0].status = HDLC_RX_RECEIVING;
    channel->rx_last_bits = 0;
    channel->rx_crc = HDLC_CRC_INITIAL;
    rx_clean_bits(channel);
    channel->rx_hunting = 1;
}

u8 HDLC_Put_Tx_Bytes(HDLC_Channel* channel, const u8* data, u16* count, u8 flags) {
    if (channel == nullptr) {
        *count = 0;
        return HDLC_NOT_OPEN;
    }
    TxStream stream = tx_begin(channel);
    /* Nothing is done without room for a start, a byte and a close, so
       that a call that took no byte did nothing at all. */
    if (tx_room(channel, stream) < TX_ROOM_TO_START) {
        channel->tx_full = 2;
        *count = 0;
        return HDLC_FULL;
    }
    if (flags & HDLC_FRAME_START) {
        HDLC_Transm_Transparent(channel, &stream);
        HDLC_Transm_Transparent(channel, &stream);
        channel->tx_crc = HDLC_CRC_INITIAL;
    }
    const u32 n = *count;
    u16 crc = channel->tx_crc;
    u32 taken = 0;
    while (taken < n && tx_room(channel, stream) >= HDLC_TX_NEARLY_FULL) {
        const u8 value = data[taken++];
        HDLC_Transm_BitStuffed(channel, &stream, value);
        crc = crc_step(crc, value);
    }
    channel->tx_crc = crc;
    if (taken < n) {
        tx_end(channel, stream);
        channel->tx_full = 2;
        *count = static_cast<u16>(taken);
        return HDLC_FULL;
    }
    if (flags & HDLC_FRAME_END) {
        if (n != 0) {
            const u16 fcs = static_cast<u16>(~crc);
            HDLC_Transm_BitStuffed(channel, &stream, static_cast<u8>(fcs));
            HDLC_Transm_BitStuffed(channel, &stream, static_cast<u8>(fcs >> 8));
        }
        HDLC_Transm_Transparent(channel, &stream);
        HDLC_Transm_Transparent(channel, &stream);
        channel->tx_crc = HDLC_CRC_INITIAL;
    }
    tx_end(channel, stream);
    return HDLC_OK;
}

u8 HDLC_Get_Tx_Bytes(HDLC_Channel* channel, u8** data, u16* room) {
    if (channel == nullptr) {
        *room = 0;
        return HDLC_NOT_OPEN;
    }
    u8 result;
    if (channel->tx_read == channel->tx_write) {
        fill_idle(channel);
        *data = channel->idle_buffer;
        if (*room > HDLC_IDLE_BUFFER_SIZE) {
            *room = HDLC_IDLE_BUFFER_SIZE;
        }
        result = HDLC_IDLE;
    } else {
        const u16 waiting = static_cast<u16>(channel->tx_write - channel->tx_read);
        *data = channel->tx_buffer + channel->tx_read;
        if (*room >= waiting) {
            *room = waiting;
            channel->tx_read = 0;
            channel->tx_write = 0;
            result = HDLC_FULL;
        } else {
            /* What does not fit is kept for the next call. */
            channel->tx_read = static_cast<u16>(channel->tx_read + *room);
            result = HDLC_OK;
        }
        channel->tx_last_read = channel->tx_read;
    }
    HDLC_Call_Next_Tx_Bytes(channel);
    return result;
}

u8 HDLC_Put_Rx_Bytes(HDLC_Channel* channel, const u8* data, u16* count) {
    if (channel == nullptr) {
        return HDLC_NOT_OPEN;
    }
    const u8* in = data;
    const u8* const end = data + *count;
    while (in != end) {
        in = rx_table_bytes(channel, in, end);
        if (in != end) {
            rx_bits_of_byte(channel, *in++);
        }
    }
    return HDLC_OK;
}

BOOLEAN HDLC_Get_Rx_Info(HDLC_Channel* channel, u16* length, u8* status) {
    if (channel == nullptr || channel->rx_waiting == 0) {
        *length = 0;
        *status = 0;
        return FALSE;
    }
    const HDLC_Frame& frame = channel->frames[channel->rx_oldest];
    *length = frame.count;
    *status = frame.status;
    return TRUE;
}

u8 HDLC_Get_Rx_Frame(HDLC_Channel* channel, u8* destination, u16* room) {
    if (channel == nullptr) {
        *room = 0;
        return HDLC_NOT_OPEN;
    }
    const HDLC_Frame& frame = channel->frames[channel->rx_oldest];
    /* A frame dropped unread needs no room. */
    if (channel->rx_waiting == 0 || (destination != nullptr && *room < frame.count)) {
        *room = 0;
        return HDLC_FULL;
    }
    if (destination != nullptr) {
        const u32 first = static_cast<u32>(channel->rx_end - frame.start);
        if (frame.count <= first) {
            RtlCopyMemory(destination, frame.start, frame.count);
        } else {
            RtlCopyMemory(destination, frame.start, first);
            RtlCopyMemory(destination + first, channel->rx_buffer, frame.count - first);
        }
        *room = frame.count;
    } else {
        *room = 0;
    }
    rx_drop_oldest(channel);
    return HDLC_OK;
}

} // namespace isdnorva
