/* Incoming call offering and arbitration.

   A card announces an incoming call with one CONNECT_IND that names no
   application. The manager gives every application a copy it qualifies
   for, each with its own ApplID and its own matched CIP, and keeps per
   application, controller and PLCI an offer state. WAN miniport clients do
   not compete with ordinary applications: at most one of them is chosen by
   scoring its channel profile against the called number and subaddress.
   The first application that accepts wins; the others are withdrawn with a
   DISCONNECT_IND of reason 0x3304 built by the driver. A call nobody takes
   is rejected to the card.

   Every offer state of every application is read and changed under one
   driver-wide spin lock, by the up path (a card's worker thread) and by the
   down path (the sending application's thread), so that two accepts of one
   call are decided one after the other. Messages for applications are
   stored under that lock; messages to a card are sent after it is let go. */
#pragma once

#include "capi20.h"

namespace isdnorva {

/* Offer states, per application, controller index and PLCI. */
enum : u8 {
    OFFER_NONE = 0,
    OFFER_OFFERED = 1,       /* CONNECT_IND delivered */
    OFFER_ACCEPTED = 2,      /* this application accepted the call */
    OFFER_DISCONNECTING = 3, /* this application asked to disconnect */
    OFFER_WITHDRAWN = 4,     /* the call was taken from this application */
    OFFER_TAKEN = 5,         /* another application took a call this one was not offered */
};

/* The answers the driver gives a card for a call nobody takes. */
enum : u16 {
    OFFER_REJECT_NONE = 0,
    OFFER_REJECT_NO_CHANNEL = 3,   /* a voice call on a card with analog ports */
    OFFER_REJECT_INCOMPATIBLE = 7, /* nobody listens for this call */
};

/* Reasons of the DISCONNECT_IND messages the arbitration builds. */
enum : u16 {
    REASON_NONE = 0,
    REASON_ANOTHER_APPLICATION = 0x3304,
};

/* What the down path does with a message after the arbitration. */
enum OfferResult : u8 { OFFER_PASS_ON = 0, OFFER_HANDLED = 1 };

/* CIP 1 (speech), 4 (3.1 kHz audio), 5 (7 kHz audio), 16 (telephony) and 17
   (group 2/3 fax). */
BOOLEAN IsVoiceCall(u16 cip);

/* Whether the call's CIP has a bit in common with the mask; when it has,
   the CIP is rewritten to the highest common bit. */
BOOLEAN check_CIP_match(u32 cip_mask, u16* cip);

/* Whether the application's entries on that controller that hold an
   address have reached its maximum of logical connections. */
BOOLEAN check_if_exceed_max_connection(Context* context, u32 controller_index);

/* ---- the up path: messages of a card that name no application */
/* A CONNECT_IND: offered, or rejected to the card. */
void OfferConnectInd(Card* card, const u8* message);
/* An INFO_IND for an offered call: copied to every application in offer
   state 1 whose info mask admits it. */
void OfferInfoInd(Card* card, const u8* message);
/* A DISCONNECT_IND for an offered call: copied to every application in
   offer state 1 or 3; answered to the card when nobody got it. */
void OfferDisconnectInd(Card* card, const u8* message);

/* Sets one offer state; nothing for a controller index above 14 or a PLCI
   above 7. */
void SetOfferState(Context* context, u32 controller_index, u32 plci, u8 state);
u8 GetOfferState(Context* context, u32 controller_index, u32 plci);

/* The driver answers a DISCONNECT_IND of the application itself: whether
   the DISCONNECT_RESP may go to the card. A withdrawn application's answer
   is held back while another application still holds the call. */
BOOLEAN OfferAnswerDisconnect(Context* context, u32 controller_index, u32 plci);

/* ---- the down path: CONNECT_RESP, DISCONNECT_REQ and DISCONNECT_RESP of an
   application. OFFER_HANDLED: the driver has answered or dropped the
   message, and nothing goes to the card. The down path still runs its own
   steps (preemption check, release of held messages) on OFFER_PASS_ON. */
OfferResult OfferArbitrate(CapiEntry* capi, Card* card, Context* context, const u8* message);

} // namespace isdnorva
