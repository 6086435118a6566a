/* The CAPI up path and the connection tracking of the applications.

   CAPI_routine is the one entry through which a card's CAPI messages reach
   the applications; the passive family's interface task and the terminal
   adapter family's worker thread call it on their own threads. A card is
   outside input: the message's length, its controller and its PLCI byte are
   checked before any of them is used as a size or an index. A message for
   the wrong controller is dropped; a message whose application is gone is
   answered to the card by null_user, so that nothing the card waits for is
   left unanswered (a DATA_B3_IND that finds no room still gets its
   DATA_B3_RESP, a DISCONNECT_IND that cannot be stored still releases its
   PLCI).

   Each application keeps a table of its connections per controller and
   PLCI (ChangeConnEntry), from which the driver closes them when the
   application or its card goes: null_user answers the card for a released
   application, null_device and ResponseUserState answer the application for
   a card that is gone. CheckContext binds named applications to their card
   when it starts and unbinds them when it is removed. */
#pragma once

#include "capi20.h"

namespace isdnorva {

/* Codes of the outside callback (card name, code, value). */
enum : u32 {
    CALLBACK_CONTROLLER = 0, /* value: the controller number, 0 when the card goes */
    CALLBACK_NAME = 1,       /* value: the new name */
    CALLBACK_AP = 2,         /* value: the AP state */
};

/* Adapter functions of the MANUFACTURER messages between driver and card. */
enum : u32 {
    MANU_CARD_BOD_SUSPEND = 40,
    MANU_CARD_BOD_RESUME = 41,
    MANU_CARD_DISC_NOTICE = 42, /* an outgoing call has its PLCI */
};

/* Reasons and infos of the messages the driver builds for applications. */
enum : u16 {
    REASON_NO_CARD = 0x3301,
    INFO_WRONG_STATE = 0x2001,
    INFO_NO_CONTROLLER = 0x2002,
};

/* Info-mask bits the up path reads itself. */
enum : u32 {
    INFO_MASK_PROGRESS = 0x010,
    INFO_MASK_EARLY_B3 = 0x200,
};

/* CAPI_routine without a size: the message's own length is trusted up to
   264 bytes and a DATA_B3_IND's payload up to its data length. */
enum : u32 { CAPI_UP_UNSIZED = 0xFFFFFFFF };

/* The up path of one message of a card. `given` is the number of bytes the
   family holds at `message`, payload of a DATA_B3_IND included. */
void CAPI_routine(Card* card, u8* message, u32 given = CAPI_UP_UNSIZED);

BOOLEAN check_info_mask(CapiEntry* capi, Context* context, const u8* message);

/* ChangeConnEntry's recount flag: recount the terminal adapter's users. */
enum Recount : u8 { RECOUNT_NO = 0, RECOUNT_YES = 1 };
void ChangeConnEntry(CapiEntry* capi, Context* context, const u8* message, u8 recount);

/* null_user is declared with the paths it serves (capi_path.h). */
u16 null_device(CapiEntry* capi, Context* context, const u8* message);

/* ResponseUserState's reassign flag. */
enum Reassign : u8 { REASSIGN_NO = 0, REASSIGN_YES = 1 };
void ResponseUserState(CapiEntry* capi, Context* context, u32 controller_index, u8 reassign);
void ResetUserState(Card* card);

/* CheckContext is declared with the adapter frame (families.h). */
void ISDNOrva_EnableAP(Card* card, u8 ap);

} // namespace isdnorva
