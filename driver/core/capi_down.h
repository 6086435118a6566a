/* The down path of the application manager and the driver's MANUFACTURER
   messages.

   Every message an application puts (unless the application is the client
   of a bundle) passes process_msg on the caller's thread: the message is
   checked in a fixed order (length, controller, card started, the
   connection table, the DATA_B3 fields, the redial limit), answered by the
   driver itself where the driver serves it (LISTEN_REQ and the MANUFACTURER
   functions meant for the driver), and otherwise handed to the card's
   family through ISDNORVA_PutMsg. Whatever the driver answers is built in a
   buffer of the caller's stack and stored in the application's message
   ring; a message that finds the ring full is lost.

   The MANUFACTURER functions an application may send are listed in one
   table (ManuFunctionSender); the functions that only the driver or a card
   send, and the card's own small codes, are refused from applications, so
   that no application speaks to a card in the driver's name. The line
   settings block travels to a card inside its MANU_ORVA_CHANGE_PROFILE
   request, never by address. */
#pragma once

#include "capi20.h"
#include "capi_path.h"

namespace isdnorva {

enum : u16 {
    CAPI_INFO_NO_CONNECTION = 0x2001,
    CAPI_INFO_REDIAL_LIMIT = 0x3411,
};

enum : u16 {
    LOG_NDIS_DATA_OFFSET = 32,
    LINE_CONFIG_SIZE = 259,
    PROFILE_HEAD = 136,
    PROFILE_MAX = 1024,
    PROFILE_OFFSET_SELECTOR = 16,
    PROFILE_OFFSET_NAME = 0,
    /* A stored profile may be as large as any profile. */
    PROFILE_REGISTRY_READ = PROFILE_MAX,
    PROFILE_WORK_BUFFER = PROFILE_MAX,
    HEX_DUMP_BYTES = 30,
};

static_assert(LINE_CONFIG_SIZE == orva::profile::kLineConfigSize);

/* Offsets of the LineConfigBlock fields the driver reads. */
enum : u16 {
    LINE_OFFSET_STANDBY = 4,
    LINE_OFFSET_CALLTYPE = 8,
    LINE_OFFSET_MSN1 = 45,
    LINE_OFFSET_MSN2 = 78,
    LINE_OFFSET_MSN_CHECK1 = 111,
    LINE_OFFSET_MSN_CHECK2 = 115,
    LINE_OFFSET_SAD1 = 119,
    LINE_OFFSET_SAD2 = 152,
    LINE_OFFSET_SAD_CHECK1 = 185,
    LINE_OFFSET_SAD_CHECK2 = 189,
    LINE_NUMBER_FIELD = 33,
};

/* Who may send a MANUFACTURER function into the down path. */
enum class ManuSender : u8 {
    Application,   /* any application, the in-driver clients included */
    OwnApplid,     /* any application, only naming its own ApplID */
    Administrator, /* an application of a handle an administrator opened */
    DriverOrCard   /* the driver or an adapter only, never an application */
};
/* The sender class of a MANUFACTURER_REQ function, from one table; codes
   below 0x80000000 are the cards' own and never come from an application.
   Unnamed codes above are passed to the card as the protocol allows. */
ManuSender ManuFunctionSender(u32 function);
/* The analog port's functions: naming the port's application, ringing,
   the tones and the voice path. Once an in-driver client serves the port,
   a Win32 application sends them only through an administrator's handle:
   any other could take the port from the client, read every key pressed
   on the telephone, ring it or cut its voice. */
BOOLEAN ManuPortFunction(u32 function);

/* The confirmations and indications the driver queues for an application. */
void async_listen_conf(Card* card, Context* context, u16 msgno, u16 info);
/* `length` is the number of profile bytes the caller holds; the profile
   sent is as long as ChannelProfileLength says, nothing when it is 0. */
void send_change_profile(CapiEntry* capi, Context* context, const u8* profile, u32 length);
void SendChangeName(Context* context);

/* The length of a channel profile held in `available` bytes: the 136-byte
   head and as many entries as its entry count says, walked by their length
   bytes; 0 when the head or one of those entries does not lie wholly inside
   the bytes held or inside PROFILE_MAX. */
u32 ChannelProfileLength(const u8* profile, u32 available);

/* MANU_ORVA_CHANGE_PROFILE to the card with the line settings block in the
   request itself (CHANGE_PROFILE_REQ_SIZE bytes). */
void F_ChangeProfile(Card* card, const u8* block);

/* ISDNORVA_Ndis for a profile of which the caller holds `length` bytes;
   the exported form without a length is for kernel callers, which hold a
   whole profile: its entry count alone tells its length. */
u32 ISDNORVA_Ndis(CapiEntry* capi, const char* line_name, const u8* profile, u32 length);

/* Services of the analog-phone client (its record is the client's own). */
void POTS_SetLineConfig(POTS_Client* client, u32 standby_time, u16 voice_call_type, u8 msn_check,
                        u8 subaddress_check, const char* msn, const char* subaddress);

/* The voice-call preemption of bundle links, as the down path calls it. */
void BOD_SetSuspendable(Card* card, Context* context, const u8* message);
void BOD_ClearSuspend(Card* card, Context* context);
/* TRUE when the message was held back for a link's disconnection. */
BOOLEAN BOD_HoldForVoice(Card* card, Context* context, const u8* message);

} // namespace isdnorva
