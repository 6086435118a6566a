/* V.120 terminal adaption of a logical connection over a B channel, for
   the B2 protocols 9 (asynchronous), 10 (with V.42bis, no compression
   done) and 11 (bit-transparent).

   LAPD runs the link (logical link 256: SAPI 2, TEI 0) with the V.120
   address and timers. V120_routine puts the terminal-adaption header in
   front of every piece of user data, cuts the application's messages into
   pieces that fit one frame, no more at a time than the link's window
   carries, rebuilds received messages from their pieces
   and follows the peer's flow control in the header and control-state
   octet. It talks to LAPD through data-link primitives and to the
   application through the NCCI layer's builders. Runs on the adapter's
   worker thread only. */
#pragma once

#include "orva100.h"

namespace isdnorva {

/* Header octet, and the control-state octet that follows it when E is 0. */
enum : u8 {
    V120_HDR_E = 0x80,
    V120_HDR_BR = 0x40,
    V120_HDR_C2 = 0x08,
    V120_HDR_C1 = 0x04,
    V120_HDR_B = 0x02,
    V120_HDR_F = 0x01,
    V120_CS_E = 0x80,
    V120_CS_DR = 0x40,
    V120_CS_SR = 0x20,
    V120_CS_RR = 0x10,
};

/* The DATA_B3 Flags bits V.120 gives a meaning: data in UI frames, break. */
enum : u16 { V120_FLAG_UI = 0x08, V120_FLAG_BREAK = 0x10 };

/* The own event of the task: the retry timer that sends again once the
   peer or the pool allows it. */
enum : u16 { V120_RETRY = 0xFFF2 };

/* Piece sizes: I frames carry 259 octets behind the header, UI frames 258
   behind header and control-state octet (an information field of 260). */
enum : u16 { V120_PIECE_I = 259, V120_PIECE_UI = 258 };

/* How long a buffer the peer or the pool holds back waits before the next
   try, in ms. */
enum : u32 { V120_RETRY_MS = 20 };

/* The logical link of V.120: SAPI 2 and TEI 0 (link 256). */
enum : u8 { V120_SAPI = 2, V120_TEI = 0 };

void V120_routine(ORVA100_Context* context, KS_buffer* buffer);

/* A data-link primitive (DL-ESTABLISH-REQ 2, DL-RELEASE-REQ 3) for the
   call's link on the channel, in a new pool-0 buffer. */
void v120_send_data_link_control_primitive(ORVA100_Context* context, cst* record, u16 primitive,
                                           u8 channel);
/* Sets origin and link address and posts the buffer to LAPD. */
void v120_send_to_layer2(ORVA100_Context* context, KS_buffer* buffer);
/* Frees the message being rebuilt and every queued buffer, and stops the
   retry timer (the connection ends). */
void v120_clear_pending_buffer(ORVA100_Context* context, NCCI_data* ncci);

/* Reads the header octet and, when its E bit is 0, the control-state
   octet of a received information field into the card context and the
   connection, and strips them; FALSE (nothing stored) when the field is
   too short for them. */
BOOLEAN v120_store_peer_header_cs(ORVA100_Context* context, KS_buffer* buffer);
/* Prepends the own header (and control-state octet when E is 0). */
BOOLEAN v120_build_header_cs(ORVA100_Context* context, KS_buffer* buffer);
/* Sends the next piece of a message of the send queue, counted among the
   pieces the link holds; the message goes back to the head of the queue
   while pieces of it are left. FALSE (the buffer untouched) when pool 0
   has no buffer for a leading piece. */
BOOLEAN v120_data_req(ORVA100_Context* context, KS_buffer* buffer);
/* A received information field (I or UI frame). */
void v120_data_indic(ORVA100_Context* context, KS_buffer* buffer);
/* Sends what the call's send queue holds as far as the link's window,
   the peer and pool 0 let it. */
void v120_send_buffer_in_queue_event(ORVA100_Context* context, cst* record);

} // namespace isdnorva
