/* V.110 rate adaptation of a B channel in B mode 5.

   Start-stop characters travel inside 80-bit frames rate-adapted onto the
   64 kbit/s channel. A line octet carries the next 1, 2, 4 or 8 frame bits
   in its bits 0 upwards; the bits above them are 1. The transmit entry
   builds one FIFO block of frames from the characters of the channel's
   transmit ring, the receive entry turns one received block back into
   characters for the channel's receive slots. Both run at interrupt level
   for one channel at a time and never allocate; v110Init and v110Open run
   on the worker thread before the channel is switched on, v110Close after
   it was switched off.

   The block reaches the rest of layer 1 only through its six routines,
   which v110Init points at the channel's rings. */
#pragma once

#include "orva100.h"

namespace isdnorva {

/* The B1 configuration of a call: rate, bits per character, parity (not
   used) and the stop-bit code (0 one stop bit, 1 two). */
struct v110_config {
    u16 rate;
    u16 bits;
    u16 parity;
    u16 stop_code;
};

/* Binds a block to other routines than the channel's rings. */
void v110SetRoutines(v110_block* block, const v110_routines* routines);

/* Clears the channel's block, binds it to the channel's rings and takes
   the block sizes from the channel's FIFO size. */
void v110Init(ORVA100_Context* context, u8 channel);
/* Configures the rate and resets the state. A rate other than 1200,
   2400, 4800, 9600, 14400, 19200 or 38400 bit/s leaves the block
   unconfigured: it sends all ones and takes nothing in. */
void v110Open(v110_block* block, const v110_config* config, u16 upstream_capacity);
void v110Close(v110_block* block);

/* One transmit block to the chip; one received block (rx_block_size
   octets) from it. `flag` as in PhPrimitive. */
void v110TransmitEntry(ORVA100_Context* context, v110_block* block, u8* flag);
void v110ReceiveEntry(ORVA100_Context* context, v110_block* block, const u8* received, u8* flag);
/* The same for a stream that hands over n octets at a time (at most
   V110_BLOCK_MAX; a longer block is taken in pieces). */
void C541_v110TransmitEntry(ORVA100_Context* context, v110_block* block, u8* destination, u32 n);
void C541_v110ReceiveEntry(ORVA100_Context* context, v110_block* block, const u8* data, u32 n);
/* Writes a transmit block to the chip of the context's family. */
void v110PutTransmitBuffer(ORVA100_Context* context, u8 channel, const u8* data, u32 count);

/* Whether the B channel of the call runs V.110 and has been told in step
   (the synchronised indication was given and the channel not given up). */
BOOLEAN v110_call_in_sync(ORVA100_Context* context, const cst* record);
/* Whether the B channel of the call runs V.110 and has been given up (the
   peer's circuits went off or no frame was found in time); the signal-lost
   indication has been given then. */
BOOLEAN v110_call_lost(ORVA100_Context* context, const cst* record);

/* The user rates and their frame parameters. */
struct v110_rate {
    u16 rate;
    u8 bits_per_octet;
    u8 samples_per_bit;
    u8 e_bits[3];
    u8 data_positions;
};
const v110_rate* v110_rate_of(u16 rate);

} // namespace isdnorva
