/* Voice-call preemption of bundle links.

   A basic-rate card has two B channels. A bundle link that declared itself
   suspendable (MANU_ORVA_SUSPENDABLE) is entered in one of the card's two
   bod_applid slots. When both channels carry connections and a voice call
   is placed or accepted, one such link is asked to disconnect
   (MANU_ORVA_REQUEST_SUSPEND) and a suspend slot pair records it:
   suspend_applid the link, suspend_id the application whose call needs the
   channel, suspend_pending and suspend_resp the voice call's message held
   until the link's DISCONNECT_RESP has gone to the card. When the voice
   call ends or fails, the link is told to resume (MANU_ORVA_REQUEST_RESUME).
   A terminal adapter asks for the same with its adapter functions 40 and
   41; the held message is then the adapter's answer.

   The slots live in the Card and are changed by the down path (the
   application's thread) and the up path (the card's worker) under one spin
   lock of this file; messages are built under it and sent after it is let
   go. One voice call takes one slot pair and so suspends one link. */
#pragma once

#include "capi20.h"

namespace isdnorva {

enum : u16 {
    BOD_SUSPENDABLE_MIN = 18,     /* header, function, u16 on/off */
    BOD_ADAPTER_REQUEST_MIN = 18, /* adapter functions 40 and 41: u16 link ApplID */
    BOD_HELD_LOG_BYTES = 20,
};

/* MANUFACTURER_REQ MANU_ORVA_SUSPENDABLE of a link (u16 1 on, 0 off). */
void BOD_SetSuspendable(Card* card, Context* context, const u8* message);
/* MANUFACTURER_REQ MANU_ORVA_CLEAR_SUSPEND of a link. */
void BOD_ClearSuspend(Card* card, Context* context);
/* A CONNECT_REQ, or an accepting CONNECT_RESP, of the application: TRUE
   when it is a voice call, both channels are busy and a link was asked to
   give one up; the message is then held. */
BOOLEAN BOD_HoldForVoice(Card* card, Context* context, const u8* message);
/* The link application is released: it is no longer offered for voice
   calls. A suspension it is part of stays, so that its held message still
   follows the link's DISCONNECT_RESP. */
void BOD_ForgetLink(Card* card, u16 applid);

/* SuspendOnConnectConf, SuspendOnDisconnect and SuspendAdapterRequest are
   declared with the paths that call them (capi_path.h). */

} // namespace isdnorva
