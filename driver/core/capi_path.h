/* The routines of the CAPI down and up paths, the card lookup and the
   multilink bundles that the application manager hands messages to and
   asks about. The manager calls them by these names; each is built with its
   own path. */
#pragma once

#include "capi20.h"

namespace isdnorva {

enum : u32 {
    MANU_ORVA_DEL_USER = 0x80000015,
};

/* The down path of one message of an application; the CAPI info. */
u16 process_msg(CapiEntry* capi, Context* context, const u8* message);
/* Hands a message to the card's family. */
NTSTATUS ISDNORVA_PutMsg(Card* card, const u8* message);
/* MANU_ORVA_ADD_USER to the card. */
void F_AddUser(Card* card, u16 applid, u16 max_connections, u16 max_blocks, u16 block_length);
/* A MANUFACTURER_REQ of the driver's own to the card. */
void F_Manufacturer(Card* card, u32 function, u32 value);
/* Recounts a terminal adapter's users; nothing for a passive card. */
void RefTA(Card* card);
/* Answers a message that no application takes. */
void null_user(CapiEntry* capi, const u8* message, Context* context);

/* The multilink bundles. */
u16 MLP_process_msg(DevMLP* bundle, const u8* message);
DevMLP* FindDevMLP(CapiEntry* capi, u16 applid);
void FreeDevMLP(CapiEntry* capi, DevMLP* bundle);

/* The card of controller index + 1, null when none is present. */
Card* GetCardByIndex(u32 index);
/* The controller of the present card of that name; 0 when the name is known
   but its card has not started; 16 when the name is unknown. */
u8 GetControllerByName(const char* name);
/* The instance whose card name this is, 15 when none. */
u8 GetNameInstance(const char* name);

} // namespace isdnorva
