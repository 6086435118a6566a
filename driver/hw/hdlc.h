/* Software HDLC framing of the B channels of the passive USB adapter,
   whose B channels are plain bit streams.

   One HDLC_Channel per B channel. The transmitter (the adapter's worker
   thread) turns frames into a bit-stuffed byte stream with flags and the
   CRC-16/X.25 frame check sequence in its transmit buffer, from which the
   USB stream code takes it; with nothing to send it hands out flags in
   the stream's bit phase. The receiver (the USB thread) finds frames in a
   received byte stream at any bit position and keeps the good ones in a
   ring buffer, listed oldest first in a table of 80 frames of which at
   most 79 wait. Bits go least significant first within each byte; the
   USB adapter's bit reversal lies outside.

   Every length here comes from the line or from the caller and is
   checked: a received frame longer than the receive buffer is dropped
   whole, never queued, and the encoder stops before the transmit buffer
   could overrun what is still to be handed out. */
#pragma once

#include "isdnorva.h"

namespace isdnorva {

struct ORVA100_Context;

enum : u32 {
    HDLC_TX_BUFFER_SIZE = 4500,
    HDLC_IDLE_BUFFER_SIZE = 520,
    HDLC_RX_BUFFER_SIZE = 4500, /* also the longest frame taken, FCS included */
    HDLC_FRAMES = 80,
    HDLC_FRAMES_WAITING_MAX = 79,
    HDLC_TX_NEARLY_FULL = 7, /* bytes left when the encoder stops */
    HDLC_BAD_FRAMES_RESET = 10,
};

/* Results of the calls. */
enum : u8 {
    HDLC_OK = 0,
    HDLC_NO_CHANNEL_RECORD = 1,
    HDLC_NOT_OPEN = 2,
    HDLC_IDLE = 3,
    HDLC_FULL = 4, /* also: all encoded data handed out; no frame fits */
    HDLC_NO_RX_BUFFER = 5,
    HDLC_NO_TX_BUFFER = 6,
};

/* HDLC_Put_Tx_Bytes flags. */
enum : u8 {
    HDLC_FRAME_START = 0x01,
    HDLC_FRAME_END = 0x02,
};

/* Frame table status bits. */
enum : u8 {
    HDLC_RX_RECEIVING = 0x01,
    HDLC_RX_CLOSED = 0x02, /* ended by a flag */
    HDLC_RX_ABORTED = 0x3A,
    HDLC_RX_TOO_LONG = 0x40, /* bytes beyond the receive buffer came */
};

/* FCS-16 register over a good frame and its check sequence. */
enum : u16 {
    HDLC_CRC_INITIAL = 0xFFFF,
    HDLC_CRC_GOOD = 0xF0B8,
};

typedef void (*HDLC_TxRoomRoutine)(u32 argument);

struct HDLC_Frame {
    u8* start;
    u16 count;
    u8 status;
};

struct HDLC_Channel {
    ORVA100_Context* owner;
    HDLC_TxRoomRoutine tx_room;
    u8* tx_buffer;
    u8* idle_buffer;
    u16 tx_write;
    u16 tx_read;
    u16 tx_last_read;
    u16 tx_crc;
    u8 tx_full;
    u8 tx_bits;      /* bits enter from the top; the pending ones are its top bits */
    u8 tx_bit_count; /* pending bits in tx_bits */
    u8 tx_ones;      /* ones sent in a row; at 5 a zero is owed */
    u8* rx_buffer;
    u8* rx_write;
    u8* rx_end;
    HDLC_Frame frames[HDLC_FRAMES];
    u8 rx_current;
    u8 rx_oldest;
    u8 rx_waiting;
    u8 rx_last_bits; /* the last eight bits received, the newest in bit 7 */
    u16 rx_crc;
    u8 rx_byte;
    u8 rx_bit_count;
    u8 rx_ones;
    u8 rx_hunting;
    u8 rx_bad_frames;
    u8 rx_zero_taken; /* the last zero received was a data bit, not a stuffed zero */
    u8 rx_idle_flag;  /* a byte that repeated changes nothing (a run of flags), or 0 */
    char name[3];
};

/* Builds the tables once; 0. */
u32 HDLC_Init();
/* Allocates and resets a channel (results above); *channel is none on
   failure. The transmit room routine, when given, is called with 0 when
   the encoder may take bytes again after it stopped full. */
u8 HDLC_Open(HDLC_Channel** channel, HDLC_TxRoomRoutine tx_room);
void HDLC_Close(HDLC_Channel* channel);
void HDLC_Tx_Reset(HDLC_Channel* channel);
void HDLC_Rx_Reset(HDLC_Channel* channel);

/* Encodes *count bytes; HDLC_FRAME_START opens a frame with two flags,
   HDLC_FRAME_END closes it with the check sequence (only when *count is
   not 0) and two flags. HDLC_FULL when the buffer became nearly full:
   *count then says how many bytes were taken; the caller hands out the
   encoded bytes and calls again with the rest. */
u8 HDLC_Put_Tx_Bytes(HDLC_Channel* channel, const u8* data, u16* count, u8 flags);
/* Points *data at encoded bytes, at most *room of them, and sets *room to
   their number: HDLC_FULL when that was all, HDLC_OK when more wait (they
   are handed out by the next call), HDLC_IDLE with flags in the stream's
   bit phase (at most HDLC_IDLE_BUFFER_SIZE). */
u8 HDLC_Get_Tx_Bytes(HDLC_Channel* channel, u8** data, u16* room);

/* Takes all *count received bytes; HDLC_OK. */
u8 HDLC_Put_Rx_Bytes(HDLC_Channel* channel, const u8* data, u16* count);
/* The oldest waiting frame's length (check sequence included) and
   status; FALSE when none waits. */
BOOLEAN HDLC_Get_Rx_Info(HDLC_Channel* channel, u16* length, u8* status);
/* Copies the oldest waiting frame to destination, or drops it whatever
   *room says when destination is none, and removes it: HDLC_OK with *room
   its length (0 when dropped); HDLC_FULL when none waits or it does not
   fit the destination (*room 0, the frame stays). */
u8 HDLC_Get_Rx_Frame(HDLC_Channel* channel, u8* destination, u16* room);

/* One CRC step over a byte, as the tables hold it: the register after
   shifting `value` least significant bit first into `crc` with the
   reflected polynomial. */
u16 HDLC_do_crc(u16 value, u16 polynomial, u16 crc);

} // namespace isdnorva
