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
   bit by bit otherwise. */
#include "hdlc.h"

#include <bit>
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
    FLAG_TAIL_BITS = 7, /* a flag's bits pending when it completes */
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

/* One received byte after `ones` ones in a row (0 to 5), for a byte in
   which no run of ones reaches six: its data bits with stuffed zeros
   removed, their number and the ones in a row after it. */
struct DestuffedByte {
    u8 bits;
    u8 count;
    u8 ones;
    u8 valid;
    u8 zero_taken; /* the byte's last zero was a data bit (each such byte has one) */
};

bool tables_built = false;
u16 CRC_Table[256];
StuffedByte StuffTable[STUFF_AFTER_ONES + 1][256];
DestuffedByte DestuffTable[FLAG_ONES][256];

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
    for (u32 start = 0; start < FLAG_ONES; ++start) {
        for (u32 value = 0; value < 256; ++value) {
            u32 bits = 0;
            u32 count = 0;
            u32 ones = start;
            u8 valid = 1;
            u8 zero_taken = 0;
            for (u32 i = 0; i < 8 && valid; ++i) {
                if ((value >> i) & 1) {
                    valid = ++ones < FLAG_ONES;
                    bits |= 1u << count++;
                } else {
                    zero_taken = ones < STUFF_AFTER_ONES;
                    if (zero_taken) {
                        ++count;
                    }
                    ones = 0;
                }
            }
            DestuffTable[start][value] = {static_cast<u8>(bits), static_cast<u8>(count),
                                          static_cast<u8>(ones), valid, zero_taken};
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

void rx_bit(HDLC_Channel* channel, u32 bit) {
    channel->rx_last_bits = static_cast<u8>((channel->rx_last_bits >> 1) | (bit << 7));
    if (channel->rx_last_bits == FLAG) {
        rx_flag(channel);
        return;
    }
    if (channel->rx_hunting) {
        return;
    }
    if (bit) {
        if (++channel->rx_ones >= ABORT_ONES) {
            /* An abort, or ones where a frame should start: nothing up to
               the next flag is a frame. */
            channel->frames[channel->rx_current].status |= HDLC_RX_ABORTED;
            channel->rx_hunting = 1;
            rx_restart_slot(channel);
            rx_clean_bits(channel);
            return;
        }
        channel->rx_byte = static_cast<u8>(channel->rx_byte | (1u << channel->rx_bit_count));
        ++channel->rx_bit_count;
    } else {
        channel->rx_zero_taken = channel->rx_ones < STUFF_AFTER_ONES;
        if (channel->rx_zero_taken) {
            ++channel->rx_bit_count;
        }
        channel->rx_ones = 0;
    }
    if (channel->rx_bit_count == 8) {
        if (channel->rx_ones < FLAG_ONES) {
            rx_store(channel, channel->rx_byte);
        } else {
            rx_restart_slot(channel);
        }
        channel->rx_bit_count = 0;
        channel->rx_byte = 0;
    }
}

/* A byte that holds no flag or abort inside a frame: the ones count must
   be the true run of ones before it (it is not right after a flag or an
   abort), so that no flag can hide in the byte. */
inline bool rx_fast_byte(HDLC_Channel* channel, u8 value) {
    const u32 ones = channel->rx_ones;
    if (channel->rx_hunting || ones >= FLAG_ONES ||
        ones != static_cast<u32>(std::countl_one(channel->rx_last_bits))) {
        return false;
    }
    const DestuffedByte& d = DestuffTable[ones][value];
    if (!d.valid) {
        return false;
    }
    u32 bits = channel->rx_byte | (static_cast<u32>(d.bits) << channel->rx_bit_count);
    u32 count = channel->rx_bit_count + d.count;
    if (count >= 8) {
        rx_store(channel, static_cast<u8>(bits));
        bits >>= 8;
        count -= 8;
    }
    channel->rx_byte = static_cast<u8>(bits);
    channel->rx_bit_count = static_cast<u8>(count);
    channel->rx_ones = d.ones;
    channel->rx_zero_taken = d.zero_taken;
    channel->rx_last_bits = value;
    return true;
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
    const u32 n = *count;
    for (u32 i = 0; i < n; ++i) {
        const u8 value = data[i];
        if (rx_fast_byte(channel, value)) {
            continue;
        }
        for (u32 bit = 0; bit < 8; ++bit) {
            rx_bit(channel, (value >> bit) & 1);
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
