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
/* A request refused with `info` before it reached a card is answered with
   its confirmation carrying that info, and 0 is returned: the info values
   of the controller and parameter classes do not cross the I/O boundary,
   so the confirmation is the only way an application learns them. Other
   messages, and a request whose confirmation has no info, get `info`. */
u16 refuse_request(CapiEntry* capi, Context* context, const u8* message, u16 info);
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

/* Applies one message to the application's connection table; with
   `recount` set it ends with RefTA on the card of the message's controller. */
void ChangeConnEntry(CapiEntry* capi, Context* context, const u8* message, u8 recount);
/* Answers a message of an application whose controller's card is gone. */
u16 null_device(CapiEntry* capi, Context* context, const u8* message);

/* The multilink bundles. */
u16 MLP_process_msg(DevMLP* bundle, const u8* message);
/* Builds a bundle with the suspended context as its client from its
   multilink-on payload; null when it cannot. */
DevMLP* AllocateDevMLP(CapiEntry* capi, Context* client, const u8* payload, u16 msgno);
DevMLP* FindDevMLP(CapiEntry* capi, u16 applid);
void FreeDevMLP(CapiEntry* capi, DevMLP* bundle);
/* The bundle's client has read a message: a master message that waited
   for room in its rings is tried again. */
void MLP_ClientRead(DevMLP* bundle);

/* The card of controller index + 1, null when none is present. */
Card* GetCardByIndex(u32 index);
/* The controller of the present card of that name; 0 when the name is known
   but its card has not started; 16 when the name is unknown. */
u8 GetControllerByName(const char* name);
/* The instance whose card name this is, 15 when none. */
u8 GetNameInstance(const char* name);

/* Messages the manager queues for an application on its own. */
/* MANU_ORVA_ASSIGN_CONTROLLER IND with the application's controller. */
void send_assigned_controller(Card* card, Context* context);
/* MANU_ORVA_AP with the card's AP state, as IND (message number 1) or as
   CONF with the given message number. */
void SendAP(Card* card, Context* context, u8 as_indication, u16 msgno);

/* More of the multilink bundles. */
/* Lets the application, and the client of the bundle whose master link it
   is, address every controller. */
void SetAssignController(Context* context);
/* The client of the bundle whose master link has this context's ApplID. */
Context* GetMLPMaster(Context* context);
/* The next bundle of the chain (restart: from the first), null at the end. */
DevMLP* EnumDevMLP(CapiEntry* capi, u8 restart);

/* The voice-call preemption of bundle links, as the up path meets it. */
/* A CONNECT_CONF with an info other than 0: the link suspended for the
   failed call is told to resume. */
void SuspendOnConnectConf(Card* card, const u8* connect_conf);
/* The driver answers a DISCONNECT_IND of the application: the suspension
   bookkeeping of its ApplID is settled. Returns the held message that must
   follow the DISCONNECT_RESP to the card (valid until the next call), or
   null. */
const u8* SuspendOnDisconnect(Card* card, u16 applid);
/* MANUFACTURER_IND adapter functions 40 (suspend) and 41 (resume) from a
   terminal adapter. */
void SuspendAdapterRequest(Card* card, const u8* indication);

} // namespace isdnorva
