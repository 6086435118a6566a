/* Stand-ins for the routines of the CAPI down and up paths, the card lookup
   and the multilink bundles, until those paths are built. Each is a weak
   definition, so that the path's own definition replaces it without a
   clash. No adapter family and no bundle exists yet: messages for a card go
   nowhere and every message an application puts is refused as addressed to
   a controller without card. */
#include "capi_path.h"

#define ORVA_STAND_IN __attribute__((weak))

namespace isdnorva {

/* FIXME: the down path fills this in. With no adapter present every
   controller is one without card, which the down path refuses with 0x2007. */
ORVA_STAND_IN u16 process_msg(CapiEntry*, Context*, const u8*) {
    return CAPI_INFO_ILLEGAL_PARAMETER;
}

/* FIXME: the down path fills this in (the fork to the passive family and
   the terminal adapter family). */
ORVA_STAND_IN NTSTATUS ISDNORVA_PutMsg(Card*, const u8*) {
    return STATUS_DEVICE_NOT_READY;
}

/* FIXME: the down path fills this in. */
ORVA_STAND_IN void F_AddUser(Card*, u16, u16, u16, u16) {}

/* FIXME: the down path fills this in. */
ORVA_STAND_IN void F_Manufacturer(Card*, u32, u32) {}

/* FIXME: the down path fills this in. */
ORVA_STAND_IN void RefTA(Card*) {}

/* FIXME: the up path fills this in. */
ORVA_STAND_IN void null_user(CapiEntry*, const u8*, Context*) {}

/* FIXME: the multilink manager fills this in. */
ORVA_STAND_IN u16 MLP_process_msg(DevMLP*, const u8*) {
    return CAPI_INFO_ILLEGAL_PARAMETER;
}

/* FIXME: the multilink manager fills this in; until then the bundle records
   lent out of bundle_store are searched for the client. */
ORVA_STAND_IN DevMLP* FindDevMLP(CapiEntry* capi, u16 applid) {
    if (capi == nullptr || applid == 0) {
        return nullptr;
    }
    for (auto& instance : capi->bundle_store) {
        for (DevMLP& bundle : instance) {
            if (bundle.in_use && bundle.client != nullptr && bundle.client->applid == applid) {
                return &bundle;
            }
        }
    }
    return nullptr;
}

/* FIXME: the multilink manager fills this in (timer, links, window). */
ORVA_STAND_IN void FreeDevMLP(CapiEntry*, DevMLP* bundle) {
    if (bundle != nullptr) {
        bundle->in_use = 0;
    }
}

} // namespace isdnorva
