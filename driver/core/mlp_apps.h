/* The link applications of the multilink bundles and the storage the
   application manager lends them.

   Each link of a bundle is an internal CAPI application of its own, named
   for the card the link uses: a context with a 2048-byte message ring and,
   until the bundle asks for one, no data ring. A card keeps two data areas
   of 6128 bytes that serve, one each, as the data ring of a link that
   carries a connection, and 32 buffers of 1536 bytes (an in-use byte, then
   the data) from which a bundle fills the 32 entries of its reassembly
   window. The in-use marks of both kinds are changed under one spin lock of
   this file only, so that two bundles sharing a card never take the same
   area or buffer.

   A card can go while a link or a window still holds its storage. Storage
   is given back only to a card that is still present and that owns the
   address; an address in a card that is gone is forgotten, never written. */
#pragma once

#include "capi20.h"

namespace isdnorva {

enum : u16 {
    MLP_LINK_MSG_BUFFER = 2048,
    MLP_LINK_CONNECTIONS = 1,
    MLP_LINK_BLOCKS = 4,
    MLP_LINK_BLOCK_LENGTH = 1532,
};

/* Registers one link application for the card of that name, in the slot
   order given (the master link descending, every further link ascending).
   0, or 0x1002 for a name no card has, 0x1001 when no slot or memory is
   free (the output ApplID is then 0). */
u16 MLP_Register(DevMLP* bundle, Context** out_context, u16* out_applid, const char* card_name,
                 u8 ascending);
/* Releases one link application: its waiting messages are answered, its
   calls closed, its data area returned and its card told. 0, or 0x1101 for
   an ApplID that no application has. */
u16 MLP_Release(DevMLP* bundle, u16 applid);

/* Gives the link application a free data area of its card as data ring;
   FALSE when the application is unknown, has no card, or both areas are
   taken. */
BOOLEAN AllocMLPData(DevMLP* bundle, u16 applid);
/* Returns the link application's data area; nothing without one. */
void FreeMLPData(CapiEntry* capi, u16 applid);

/* Fills the empty entries of the bundle's window with free buffers of its
   links' cards, following the link chain; TRUE when all 32 are filled. The
   buffers taken stay in the window when they are not enough. */
BOOLEAN AllocMLPQ(DevMLP* bundle);
/* Empties the window, returning every buffer to its card. */
void FreeMLPQ(DevMLP* bundle);

} // namespace isdnorva
