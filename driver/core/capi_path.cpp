/* Stand-ins for the routines of the CAPI down and up paths, the card lookup
   and the multilink bundles, until those paths are built. Each is a weak
   definition, so that the path's own definition replaces it without a
   clash. No adapter family and no bundle exists yet: messages for a card go
   nowhere and every message an application puts is refused as addressed to
   a controller without card. */
#include "capi_path.h"
#include "capi_up.h"
#include "offer.h"

#include "families.h"

namespace isdnorva {

/* FIXME: the multilink manager fills this in; no bundle can be built. */
ORVA_STAND_IN DevMLP* AllocateDevMLP(CapiEntry*, Context*, const u8*, u16) {
    return nullptr;
}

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

/* FIXME: the multilink manager fills this in (the bundle's client too). */
ORVA_STAND_IN void SetAssignController(Context* context) {
    if (context != nullptr) {
        context->controller_assigned = 1;
    }
}

/* FIXME: the multilink manager fills this in. */
ORVA_STAND_IN Context* GetMLPMaster(Context*) {
    return nullptr;
}

/* FIXME: the multilink manager fills this in; until then the bundle records
   lent out of bundle_store are walked. */
ORVA_STAND_IN DevMLP* EnumDevMLP(CapiEntry* capi, u8 restart) {
    static u32 cursor = 0;
    if (capi == nullptr) {
        return nullptr;
    }
    if (restart) {
        cursor = 0;
    }
    constexpr u32 total = MAX_INSTANCES * BUNDLES_PER_INSTANCE;
    while (cursor < total) {
        DevMLP* bundle =
            &capi->bundle_store[cursor / BUNDLES_PER_INSTANCE][cursor % BUNDLES_PER_INSTANCE];
        ++cursor;
        if (bundle->in_use) {
            return bundle;
        }
    }
    return nullptr;
}

} // namespace isdnorva
