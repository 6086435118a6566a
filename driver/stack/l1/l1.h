/* The layer-1 task of a passive adapter: the worker-thread side of layer 1.

   L1_routine takes the requests of the layers above (frames to send, B
   channels and speech paths on and off, DTMF, loopback) and the primitives
   the chip code posts through the hand-off (activation, deactivation,
   receive-buffer refill, transmit done, timers, V.110 synchronisation,
   analog-port events). It keeps the timers T3 and T4 and the B-channel
   protocol detection timers and tells LAPD and TEI management when layer 1
   becomes active or inactive. */
#pragma once

#include "orva100.h"

namespace isdnorva {

/* Requests to L1_routine (channel in address.channel). */
enum L1Request : u16 {
    L1_REQ_FRAME = 1,
    L1_REQ_B_ON = 2,
    L1_REQ_B_OFF = 3,
    L1_REQ_SPEECH_ON = 4,
    L1_REQ_SPEECH_OFF = 5,
    L1_REQ_DTMF = 6,
    L1_REQ_LOOPBACK_ON = 7,
    L1_REQ_LOOPBACK_OFF = 8,
};

enum : u16 {
    B_PROTOCOL_DETECT = 0xFFFF,
    BLOCK_CAP_HDLC = 2056,
    L2_HEADER_MAX = 4, /* two-octet address and control */
    BLOCK_CAP_SHORT = 264,
    IDLE_FILL_SIZE = 128,
    POTS_EVENT_ROOM = 17,
    L2_PROT_ROOM = 20,
};

void L1_routine(ORVA100_Context* context, KS_buffer* buffer);
void L1_Loopback(ORVA100_Context* context, u8 on);
void L1_send_frame(ORVA100_Context* context, u8 channel);
void L1_send_act_deact_ind(ORVA100_Context* context, u8 active);
void clear_L1_queue(ORVA100_Context* context, u8 channel);
/* Whether the line went down from the activated state and T4 still runs:
   LAPD and TEI management count layer 1 as active until T4 runs out. */
BOOLEAN L1_t4_outlived(const ORVA100_Context* context);
/* LAPD asks before it uses the D channel: while T4 runs with the line
   deactivated, a frame would be lost on the line and the network's data
   link is gone with it. The deactivation is then final at once (T4 stops,
   the chip deactivates, TEI management is told) and TRUE tells LAPD to
   take the line as lost itself before it sends anything. */
BOOLEAN L1_take_deactivation(ORVA100_Context* context);

/* The mode and bits per octet of a B channel by the call's B1 protocol,
   CIP value and user rate (bit/s). */
struct B_mode_choice {
    u8 mode;
    u8 bits_per_octet;
};
B_mode_choice L1_b_mode(u16 b1_protocol, u8 cip, u16 user_rate);
/* The largest frame of a B channel: the registered B3 block size, capped
   by the B2 protocol. */
u16 L1_block_size(u16 registered, u16 b2_protocol);
/* The tone of a DTMF character, -1 for none. */
int L1_dtmf_tone(char digit);

/* Neighbours the task posts to. */
void Interface_routine(ORVA100_Context* context, KS_buffer* buffer);
void NCCI_ConnB3Ind(ORVA100_Context* context, KS_buffer* buffer);

} // namespace isdnorva
