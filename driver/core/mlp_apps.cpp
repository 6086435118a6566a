/* The link applications of the multilink bundles and the lending of card
   storage to them. The model is told in mlp_apps.h. */
#include "mlp_apps.h"

#include "bod.h"
#include "capi_path.h"
#include "regutil.h"
#include "util.h"

#include <cstdint>
#include <cstring>

namespace isdnorva {

namespace {

/* Guards the in-use marks of every card's data areas and window buffers. */
KSPIN_LOCK storage_lock = 0;

std::uintptr_t address_of(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

/* Whether the card is still one of the driver's present cards. */
BOOLEAN card_present(CapiEntry* capi, const Card* card) {
    if (capi == nullptr || card == nullptr) {
        return FALSE;
    }
    for (Card* present : capi->cards) {
        if (present == card) {
            return TRUE;
        }
    }
    return FALSE;
}

/* The present card of a controller number, null for 0 or an unknown one. */
Card* card_of_controller(CapiEntry* capi, u32 controller) {
    if (controller < 1 || controller > CAPI_CONTROLLERS) {
        return nullptr;
    }
    return GetCardByIndex(capi, static_cast<u8>(controller - 1));
}

/* The in-use flag of the present card's data area that starts at `data`;
   null when no present card owns it. Only addresses are compared, so a
   pointer into a card that is gone is never followed. */
u8* data_area_flag(CapiEntry* capi, const u8* data) {
    const std::uintptr_t at = address_of(data);
    for (Card* card : capi->cards) {
        if (card == nullptr) {
            continue;
        }
        for (u32 i = 0; i < 2; ++i) {
            if (at == address_of(card->mlp_data[i].data)) {
                return &card->mlp_data_used[i];
            }
        }
    }
    return nullptr;
}

/* The window buffer of a present card whose data starts at `data`; null
   when no present card owns it. */
MLPQ* window_buffer(CapiEntry* capi, const u8* data) {
    const std::uintptr_t at = address_of(data);
    for (Card* card : capi->cards) {
        if (card == nullptr) {
            continue;
        }
        const std::uintptr_t first = address_of(&card->mlpq[0]);
        const std::uintptr_t end = address_of(&card->mlpq[MLPQ_BUFFERS]);
        if (at < first || at >= end) {
            continue;
        }
        const std::uintptr_t index = (at - first) / sizeof(MLPQ);
        if (at == address_of(card->mlpq[index].data)) {
            return &card->mlpq[index];
        }
    }
    return nullptr;
}

/* Takes the context's data ring away and frees its area on the card that
   owns it, if that card is still present. */
void release_data_area(CapiEntry* capi, Context* context) {
    u8* start = nullptr;
    {
        SpinLockGuard ring(&context->ring_lock);
        start = context->data_start;
        context->data_start = nullptr;
        context->data_end = nullptr;
        context->data_read = nullptr;
        context->data_write = nullptr;
        context->data_held = nullptr;
        context->data_count = 0;
    }
    if (start == nullptr) {
        return;
    }
    SpinLockGuard guard(&storage_lock);
    if (u8* flag = data_area_flag(capi, start)) {
        *flag = 0;
    }
}

BOOLEAN name_fits(const char* name) {
    return name != nullptr && name[0] != '\0' && strnlen(name, CARD_NAME_SIZE) < CARD_NAME_SIZE;
}

} // namespace

u16 MLP_Register(DevMLP* bundle, Context** out_context, u16* out_applid, const char* card_name,
                 u8 ascending) {
    if (out_applid != nullptr) {
        *out_applid = 0;
    }
    CapiEntry* capi = bundle != nullptr ? bundle->capi : nullptr;
    if (capi == nullptr) {
        return CAPI_INFO_TOO_MANY_APPLICATIONS;
    }
    if (!name_fits(card_name)) {
        return CAPI_INFO_BLOCK_SIZE_TOO_SMALL;
    }
    const u8 controller = GetControllerByName(capi, card_name);
    if (controller == CONTROLLER_UNKNOWN) {
        return CAPI_INFO_BLOCK_SIZE_TOO_SMALL;
    }
    Context* context = AllocContext(capi, NAMED, MLP_LINK_MSG_BUFFER, ascending);
    if (context == nullptr) {
        return CAPI_INFO_TOO_MANY_APPLICATIONS;
    }
    std::memcpy(context->name, card_name, strnlen(card_name, CARD_NAME_SIZE) + 1);
    context->controller = controller;
    context->name_index = GetNameInstance(capi, context->name);
    Card* card =
        controller != CONTROLLER_NOT_STARTED ? card_of_controller(capi, controller) : nullptr;
    context->card = card;
    context->max_connections = MLP_LINK_CONNECTIONS;
    context->max_blocks = MLP_LINK_BLOCKS;
    context->block_length = MLP_LINK_BLOCK_LENGTH;
    InitContextRings(context, MLP_LINK_MSG_BUFFER, 0);
    {
        /* No data ring until the link carries a connection (AllocMLPData). */
        SpinLockGuard ring(&context->ring_lock);
        context->data_start = context->data_end = nullptr;
        context->data_read = context->data_write = nullptr;
    }
    if (out_applid != nullptr) {
        *out_applid = context->applid;
    }
    if (card != nullptr) {
        F_AddUser(card, context->applid, MLP_LINK_CONNECTIONS, MLP_LINK_BLOCKS,
                  MLP_LINK_BLOCK_LENGTH);
    }
    if (out_context != nullptr) {
        *out_context = context;
    }
    return CAPI_INFO_OK;
}

u16 MLP_Release(DevMLP* bundle, u16 applid) {
    CapiEntry* capi = bundle != nullptr ? bundle->capi : nullptr;
    /* Taken out of its slot first, so that the up path no longer stores
       messages for it while it is being cleaned up. */
    Context* context = capi != nullptr ? TakeContext(capi, applid) : nullptr;
    if (context == nullptr) {
        return CAPI_INFO_ILLEGAL_APPLID;
    }
    /* What the clean-up still stores for the link that goes, a withdrawal
       among it, is not signalled to the bundle. */
    {
        SpinLockGuard guard(&context->ring_lock);
        context->signal = nullptr;
    }
    u8 message[CAPI_MESSAGE_MAX];
    while (capi_take_msg(context, message)) {
        null_user(capi, message, context);
    }
    for (u32 controller = 1; controller <= CAPI_CONTROLLERS; ++controller) {
        if (Card* card = card_of_controller(capi, controller)) {
            CleanContext(capi, card, context);
        }
    }
    release_data_area(capi, context);
    Card* bound = card_present(capi, context->card) ? context->card : nullptr;
    if (bound != nullptr) {
        BOD_ForgetLink(bound, applid);
    }
    DropContextNotifications(capi, context);
    FreeContext(context);
    if (bound != nullptr) {
        F_Manufacturer(bound, MANU_ORVA_DEL_USER, applid);
        RefTA(bound);
    }
    return CAPI_INFO_OK;
}

BOOLEAN AllocMLPData(DevMLP* bundle, u16 applid) {
    CapiEntry* capi = bundle != nullptr ? bundle->capi : nullptr;
    const ContextReference link(capi, applid);
    Context* context = link.context;
    if (context == nullptr || !card_present(capi, context->card)) {
        return FALSE;
    }
    if (context->data_start != nullptr) {
        SpinLockGuard guard(&storage_lock);
        if (data_area_flag(capi, context->data_start) != nullptr) {
            /* Already holds an area; a second would be lost when it is freed. */
            return TRUE;
        }
    }
    /* An area of a card that is gone is forgotten before a new one is
       taken. */
    release_data_area(capi, context);
    Card* card = context->card;
    u8* area = nullptr;
    {
        SpinLockGuard guard(&storage_lock);
        for (u32 i = 0; i < 2 && area == nullptr; ++i) {
            if (!card->mlp_data_used[i]) {
                card->mlp_data_used[i] = 1;
                area = card->mlp_data[i].data;
            }
        }
    }
    if (area == nullptr) {
        return FALSE;
    }
    SpinLockGuard ring(&context->ring_lock);
    context->data_start = context->data_read = context->data_write = area;
    context->data_held = nullptr;
    context->data_end = area + MLP_DATA_SIZE;
    context->data_count = 0;
    return TRUE;
}

void FreeMLPData(CapiEntry* capi, u16 applid) {
    const ContextReference link(capi, applid);
    if (link.context != nullptr) {
        release_data_area(capi, link.context);
    }
}

BOOLEAN AllocMLPQ(DevMLP* bundle) {
    if (bundle == nullptr || bundle->capi == nullptr || bundle->master == nullptr) {
        return FALSE;
    }
    u32 next = 0;
    const auto skip_filled = [&] {
        while (next < MLP_WINDOW && bundle->window[next].buffer != nullptr) {
            ++next;
        }
    };
    skip_filled();
    SpinLockGuard guard(&storage_lock);
    for (MP* link = bundle->master; link != nullptr && next < MLP_WINDOW; link = link->next) {
        Card* card = card_of_controller(bundle->capi, link->controller);
        if (card == nullptr) {
            continue;
        }
        for (MLPQ& buffer : card->mlpq) {
            if (next >= MLP_WINDOW) {
                break;
            }
            if (buffer.in_use) {
                continue;
            }
            buffer.in_use = 1;
            bundle->window[next].buffer = buffer.data;
            ++next;
            skip_filled();
        }
    }
    return next >= MLP_WINDOW ? TRUE : FALSE;
}

void FreeMLPQ(DevMLP* bundle) {
    if (bundle == nullptr) {
        return;
    }
    SpinLockGuard guard(&storage_lock);
    for (MLPWindowEntry& entry : bundle->window) {
        if (entry.buffer == nullptr) {
            continue;
        }
        if (bundle->capi != nullptr) {
            if (MLPQ* buffer = window_buffer(bundle->capi, entry.buffer)) {
                buffer->in_use = 0;
            }
        }
        entry.buffer = nullptr;
    }
}

} // namespace isdnorva
