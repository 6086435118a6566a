/* The bundle manager's client side: turning multilink on and off, building
   and freeing the links, the client's requests and responses, and the
   deferred delivery of what the manager makes for the client. The model is
   told in mlp.h.

   The client's requests run on the thread that puts them, under the
   bundle's lock; they pass down on the master's application and return
   the put's info at once. What the manager makes for the client while it
   runs inside the client's own put (a confirmation of a held frame) is
   copied to the delivery queue and written into the client's rings by the
   multilink thread after the 100 ms delivery call has asked for it, never
   from inside the put. */
#include "mlp.h"

#include "capi20.h"
#include "capi_down.h"
#include "capi_path.h"
#include "mlp_apps.h"
#include "orvalog.h"
#include "threads.h"
#include "util.h"

#include "orva/profile/channel_profile.h"

#include <cstdio>
#include <cstring>
#include <span>

namespace isdnorva {

namespace {

// The letters sit lowest byte first, so on a little-endian machine a pool dump shows the tag as
// "OMP ". A block is freed with the tag it was allocated with, so the two tags here go with two
// kinds of block: link records, and delivery blocks or long message copies.
constexpr ULONG MP_TAG = 'O' | ('M' << 8) | ('P' << 16) | (' ' << 24);
constexpr ULONG DELIVERY_TAG = 'O' | ('M' << 8) | ('D' << 16) | ('q' << 24);

enum : u8 {
    LOG_LEVEL_MLP = 3,
    LOG_DRIVER_WIDE = 15,
};

// Three groups of offsets share this enum. PROFILE_OFFSET values count from the start of the
// client's profile, LINK_OFFSET values from the start of a link's own `profile` bytes, and the
// rest are message sizes and positions. The own number starts at 22 and the own subaddress at 55,
// which leaves 33 bytes for the number: 32 characters and the terminator.
enum : u16 {
    PROFILE_OFFSET_ANSWER_PROTOCOL = 88,
    PROFILE_OFFSET_AUTOMATIC = 92,
    PROFILE_OFFSET_PERIODS = 96,
    PROFILE_OFFSET_BUNDLE_NAME = 100,
    PROFILE_OFFSET_ANSWER_MULTILINK = 132,
    PROFILE_OFFSET_DIAL_MULTILINK = 133,
    LINK_OFFSET_SELECTOR = 16,
    LINK_OFFSET_NUMBER_CHECK = 20,
    LINK_OFFSET_SUBADDRESS_CHECK = 21,
    LINK_OFFSET_OWN_NUMBER = 22,
    LINK_OFFSET_OWN_SUBADDRESS = 55,
    SLAVE_LINE_SELECTOR = 2,
    MLP_ON_CONF_SIZE = 20,
    MLP_OFF_CONF_SIZE = 16,
    CONNECT_RESP_OFFSET_B_PROTOCOL = 14,
    B_PROTOCOL_B2_MIN = 4, /* length, B1 and B2 */
    DELIVERY_MESSAGE_MAX = CAPI_MESSAGE_MAX,
    CIP_UNRESTRICTED_TONES = 8,
};

// Bytes per second of one B channel: 8000 is 64 kbit/s, 7000 is 56 kbit/s.
enum : u32 {
    BANDWIDTH_DIGITAL = 8000,
    BANDWIDTH_RESTRICTED = 7000,
};

/* Guards the chain of active bundles and the enumeration marks. */
KSPIN_LOCK chain_lock = 0;

/* A message (and a DATA_B3_IND's data) waiting for the delivery call. */
struct DeliveryBlock {
    // The list holds the address of this field; CONTAINING_RECORD leads from it back to the block.
    LIST_ENTRY link;
    // 0 stands for a message without data; AsyncProc then passes a null data pointer on.
    u16 data_length;
    u8 message[DELIVERY_MESSAGE_MAX];
    // First byte of a tail of `data_length` bytes: the block is allocated as sizeof(DeliveryBlock)
    // + data_length, so the tail fits whatever the padding of the struct is.
    u8 data[1];
};

// Treats the two-dimensional store as one flat row. With four records to an instance, record 1 of
// instance 2 has index 2 * 4 + 1 = 9. The bundle must therefore be a record of its own CapiEntry's
// store.
u32 store_index(const DevMLP* bundle) {
    const DevMLP* first = &bundle->capi->bundle_store[0][0];
    return static_cast<u32>(bundle - first);
}

// Without a master, or before it has a controller, the log line goes out under the driver-wide
// number 15 in place of an adapter instance.
u8 client_instance(const DevMLP* bundle) {
    Card* card = MLP_MasterCard(bundle);
    return card != nullptr ? card->instance : u8{LOG_DRIVER_WIDE};
}

/* The controller name the links register on: the client's, or for a client
   registered for every controller the adapter name of its profile. */
void link_card_name(const Context* client, const u8* profile, char* name) {
    const char* source =
        client->named ? client->name : reinterpret_cast<const char*>(profile + PROFILE_OFFSET_NAME);
    // The scan stops after CARD_NAME_SIZE - 1 bytes, so a name that fills its field without a
    // terminator is cut there and still ends in a zero byte below.
    const u32 length = static_cast<u32>(strnlen(source, CARD_NAME_SIZE - 1));
    std::memcpy(name, source, length);
    name[length] = '\0';
}

// Cuts a string that does not fit and ends it with a zero byte in either case. With a size of 33,
// a string of 32 characters is kept whole and one of 33 loses its last character. `size` must be
// at least 1, since size - 1 is computed and `to[length]` is written even for an empty string.
void copy_string(char* to, u32 size, std::string_view from) {
    const u32 length = from.size() < size ? static_cast<u32>(from.size()) : size - 1;
    if (length != 0) { /* an absent string has no bytes at all */
        std::memcpy(to, from.data(), length);
    }
    to[length] = '\0';
}

/* Builds one link: the master from the profile head, a slave from a link
   entry; null when it cannot be built. */
MP* AllocateMP(DevMLP* bundle, Context* client, const char* card_name, const u8* profile,
               const orva::profile::LinkEntryView* entry) {
    auto* link = static_cast<MP*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MP), MP_TAG));
    if (link == nullptr) {
        return nullptr;
    }
    // The zeroes matter later: `index` is counted up from 0, and for a slave the profile bytes not
    // filled from its entry stay 0.
    RtlZeroMemory(link, sizeof(MP));
    link->bundle = bundle;
    // The index is the number of links already chained: 0 for the master, 1 for the first slave. A
    // link that fails to build is not chained, so it leaves no gap in the numbering.
    for (MP* other = bundle->master; other != nullptr; other = other->next) {
        ++link->index;
    }
    ppp_chan_init(link);
    if (entry == nullptr) {
        RtlCopyMemory(link->profile, profile, MLP_PROFILE_HEAD);
        // The master takes calls in both directions whatever the multilink switches say; they
        // limit the slaves.
        link->master = link->answer = link->dial = 1;
        bundle->links = bundle->lent_links = bundle->idle_dial_links = 0;
    } else {
        using orva::profile::LinkKind;
        using orva::profile::LinkString;
        copy_string(reinterpret_cast<char*>(link->profile), CARD_NAME_SIZE, entry->controller_name);
        capi_put_u32(link->profile + LINK_OFFSET_SELECTOR, SLAVE_LINE_SELECTOR);
        link->profile[LINK_OFFSET_NUMBER_CHECK] = entry->number_filter;
        link->profile[LINK_OFFSET_SUBADDRESS_CHECK] = entry->subaddress_filter;
        copy_string(reinterpret_cast<char*>(link->profile + LINK_OFFSET_OWN_NUMBER),
                    MLP_NUMBER_SIZE, entry->string(LinkString::own_number));
        copy_string(reinterpret_cast<char*>(link->profile + LINK_OFFSET_OWN_SUBADDRESS),
                    MLP_NUMBER_SIZE, entry->string(LinkString::own_subaddress));
        copy_string(link->remote_number, MLP_NUMBER_SIZE, entry->string(LinkString::call_number));
        copy_string(link->remote_subaddress, MLP_NUMBER_SIZE,
                    entry->string(LinkString::call_subaddress));
        // A slave gets a direction when both the bundle's switch and its own entry allow it. With
        // answer multilink on and dial multilink off, an entry of kind `both` becomes answer-only,
        // and an entry of kind `dial` ends up with neither and is dropped below.
        link->answer = bundle->answer_multilink &&
                       (entry->kind == LinkKind::answer || entry->kind == LinkKind::both);
        link->dial = bundle->dial_multilink &&
                     (entry->kind == LinkKind::dial || entry->kind == LinkKind::both);
        if (!link->answer && !link->dial) {
            ExFreePoolWithTag(link, MP_TAG);
            return nullptr;
        }
    }
    Context* context = nullptr;
    const u8 order = link->master ? SLOTS_DESCENDING : SLOTS_ASCENDING;
    // From here on the link owns a registered ApplID, so a later failure has to release that
    // before the record is freed.
    if (MLP_Register(bundle, &context, &link->applid, card_name, order) != CAPI_INFO_OK) {
        ExFreePoolWithTag(link, MP_TAG);
        return nullptr;
    }
    // The controller comes from the context just registered. The address starts as the bare
    // controller number, which is what a CAPI address is before there is a connection.
    link->controller = context->controller;
    link->address = context->controller;
    context->ndis_client = client->ndis_client;
    if (client->ndis_client) {
        // The context now points into the link's own record, so the record has to outlive the
        // registration. That is why the ApplID is released first and the memory freed afterwards,
        // here and in FreeMP.
        context->profile = link->profile;
    }
    // Signals can arrive from this point although the link is not chained yet. The wake at the end
    // of AllocateDevMLP makes the thread look again once the bundle is complete.
    if (ISDNORVA_capi_set_signal(bundle->capi, link->applid, &MPCallBack,
                                 MLP_SignalData(bundle, link->applid)) != CAPI_INFO_OK) {
        MLP_Release(bundle, link->applid);
        ExFreePoolWithTag(link, MP_TAG);
        return nullptr;
    }
    // Links are appended at the tail. The master is built first and so stays the head of the
    // chain, which IsMaster and the walks from `master->next` depend on.
    MP** end = &bundle->master;
    while (*end != nullptr) {
        end = &(*end)->next;
    }
    *end = link;
    // `links` counts the master and the slaves that may dial; an answer-only slave is not counted.
    // With three slaves of which two may dial, `links` ends at 3 and `idle_dial_links` at 2.
    if (link->master) {
        bundle->links = 1;
        bundle->idle_dial_links = 0;
    } else if (link->dial) {
        ++bundle->links;
        ++bundle->idle_dial_links;
    }
    return link;
}

// The signal is switched off first, then the ApplID is released, and the memory goes last, because
// the context may still point at the link's profile until the release. The caller has already
// taken the link out of the chain.
void FreeMP(DevMLP* bundle, MP* link) {
    ISDNORVA_capi_set_signal(bundle->capi, link->applid, nullptr, 0);
    MLP_Release(bundle, link->applid);
    ExFreePoolWithTag(link, MP_TAG);
}

// Detaches the whole chain before it frees the first link, so that a look at `master` or
// `send_cursor` meanwhile finds null and not a record half gone. It takes no lock: its callers run
// it while `alive` is 0.
void free_links(DevMLP* bundle) {
    MP* link = bundle->master;
    bundle->master = nullptr;
    bundle->send_cursor = nullptr;
    while (link != nullptr) {
        MP* next = link->next;
        FreeMP(bundle, link);
        link = next;
    }
}

/* The deferred calls only mark their work and wake the thread. */
void mark_work(DevMLP* bundle, u8 work) {
    {
        // The inner block ends before MLP_Wake, so the notification is queued with the bundle's
        // lock free.
        SpinLockGuard guard(&bundle->lock);
        if (!bundle->alive) {
            return;
        }
        // Work is a set of bits. A call that comes again before the thread has served the last one
        // sets the same bit and adds no second round.
        bundle->work |= work;
    }
    MLP_Wake(bundle);
}

// Runs periodically from the client's CONNECT_B3_ACTIVE_RESP until its DISCONNECT_B3_REQ or the
// end of the bundle.
void CycleDpc(PKDPC, PVOID context, PVOID, PVOID) {
    mark_work(static_cast<DevMLP*>(context), MLP_WORK_CYCLE);
}

// A one-shot call, armed by the first message that goes into the delivery queue; AsyncProc is the
// work behind it.
void DeliveryDpc(PKDPC, PVOID context, PVOID, PVOID) {
    mark_work(static_cast<DevMLP*>(context), MLP_WORK_DELIVERY);
}

void SequenceDpc(PKDPC, PVOID context, PVOID, PVOID) {
    mark_work(static_cast<DevMLP*>(context), MLP_WORK_SEQUENCE);
}

/* A link's timer: the link is named by its place, its record is not touched. */
void LinkTimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* t = static_cast<MLPLinkTimer*>(context);
    DevMLP* bundle = t->bundle;
    {
        SpinLockGuard guard(&bundle->lock);
        if (!bundle->alive) {
            return;
        }
        // One bit for each link place: index 3 gives 0x0008. The master and at most 15 slaves use
        // indexes 0 to 15, which just fill the 16 bits.
        const u16 bit = static_cast<u16>(1u << t->index);
        if (t->terminate) {
            bundle->terminate_expired |= bit;
        } else {
            bundle->ppp_expired |= bit;
        }
        // The two masks say which timers ran out, this bit that there is something in them. Both
        // are set under one hold of the lock, so the thread does not see one without the other.
        bundle->work |= MLP_WORK_LINK_TIMERS;
    }
    MLP_Wake(bundle);
}

// Frees the waiting messages without delivering them. FreeDevMLP calls it after the delivery timer
// and its deferred call are cancelled.
void free_delivery_queue(DevMLP* bundle) {
    for (;;) {
        PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&bundle->delivery, &bundle->delivery_lock);
        if (entry == nullptr) {
            return;
        }
        ExFreePoolWithTag(CONTAINING_RECORD(entry, DeliveryBlock, link), DELIVERY_TAG);
    }
}

// New bundles go to the tail, so an enumeration returns them in the order they were turned on, and
// one added during an enumeration is still reached while the mark has not run off the end.
void chain_append(CapiEntry* capi, DevMLP* bundle) {
    SpinLockGuard guard(&chain_lock);
    DevMLP** end = &capi->bundles;
    while (*end != nullptr) {
        end = &(*end)->next;
    }
    bundle->next = nullptr;
    *end = bundle;
}

// Unlinks through the address of the pointer that leads to the bundle, so the head needs no case
// of its own. A bundle that is not in the chain just has its link and mark cleared.
void chain_remove(CapiEntry* capi, DevMLP* bundle) {
    SpinLockGuard guard(&chain_lock);
    for (DevMLP** at = &capi->bundles; *at != nullptr; at = &(*at)->next) {
        if (*at == bundle) {
            *at = bundle->next;
            // The mark is the enumeration's place and must not vanish with the record. In a chain
            // A, B, C with the mark on B, removing B moves it to C, and the next EnumDevMLP
            // returns C. If B is the last one, the enumeration ends.
            if (bundle->enum_mark && bundle->next != nullptr) {
                bundle->next->enum_mark = 1;
            }
            break;
        }
    }
    bundle->next = nullptr;
    bundle->enum_mark = 0;
}

/* Returns a bundle record that never got its client back to its free state. */
void discard_record(DevMLP* bundle) {
    // `in_use` falls last, after the links have given back their applications and memory.
    free_links(bundle);
    bundle->client = nullptr;
    bundle->in_use = 0;
}

/* The digits of a number or subaddress structure of a CONNECT_REQ: after
   the type byte (and a subaddress's 0x50 AFI). FALSE when there are more
   than 32. */
BOOLEAN struct_digits(const u8* element, u8 skip_afi, char* out) {
    const u8 length = element[0];
    u32 from = 1; /* behind the type byte */
    // The length is tested before element[2] is read. A subaddress of the bytes 05 80 50 '1' '2'
    // '3' gives from = 2, a count of 3 and the text "123".
    if (skip_afi && length >= 2 && element[2] == 0x50) {
        from = 2;
    }
    // For a number of the bytes 04 80 '1' '2' '3' the count is 4 - 1 = 3, copied from element + 2.
    // A structure of length 0, or with the type byte alone, gives an empty string.
    const u32 count = length >= from ? length - from : 0;
    if (count > MLP_NUMBER_SIZE - 1) {
        return FALSE;
    }
    std::memcpy(out, element + 1 + from, count);
    out[count] = '\0';
    return TRUE;
}

/* Fills the dial-capable slaves' remote number and subaddress from the
   client's CONNECT_REQ: the called party number and subaddress, each found
   by walking the request within its length. FALSE for a request whose
   structures run past its end or hold more than 32 characters. */
BOOLEAN take_called_party(DevMLP* bundle, const u8* m, u16 length) {
    /* CIP, then called number, calling number, called subaddress. */
    u32 at = CONNECT_REQ_OFFSET_CALLED;
    // The elements in the order of the request. The calling number, found[1], is walked over just
    // to reach the called subaddress behind it.
    const u8* found[3] = {};
    for (const u8*& element : found) {
        // The length byte must lie inside the message before it is read, and then the whole
        // element. An element at 20 with length byte 5 takes bytes 20 to 25, so the message needs
        // at least 26.
        if (at >= length || at + 1u + m[at] > length) {
            return FALSE;
        }
        element = m + at;
        at += 1u + m[at];
    }
    // Both strings are parsed into locals before a link is touched, so a refused request leaves
    // the links' numbers as they were.
    char number[MLP_NUMBER_SIZE] = {};
    char subaddress[MLP_NUMBER_SIZE] = {};
    const BOOLEAN has_number = found[0][0] != 0;
    const BOOLEAN has_subaddress = found[2][0] != 0;
    if ((has_number && !struct_digits(found[0], 0, number)) ||
        (has_subaddress && !struct_digits(found[2], 1, subaddress))) {
        return FALSE;
    }
    // Starts behind the master, whose number travels in the request itself.
    for (MP* link = bundle->master->next; link != nullptr; link = link->next) {
        if (!link->dial) {
            continue;
        }
        // An element that is empty in the request leaves the link's present value, from its
        // profile entry or from an earlier request.
        if (has_number) {
            std::memcpy(link->remote_number, number, sizeof number);
        }
        if (has_subaddress) {
            std::memcpy(link->remote_subaddress, subaddress, sizeof subaddress);
        }
    }
    return TRUE;
}

/* The B protocol of the master's call as the client answered it. */
void WatchAP(DevMLP* bundle, const u8* m, u16 length) {
    u16 b2 = 0; /* the CAPI default B protocol: X.75 */
    if (length > CONNECT_RESP_OFFSET_B_PROTOCOL) {
        const u8 size = m[CONNECT_RESP_OFFSET_B_PROTOCOL];
        // B2 lies behind the length byte and the B1 word: 14 + 1 + 2 = offset 17. The structure
        // must hold B1 and B2, and the message must reach offset 19. Otherwise the default 0
        // stands, as it does for an empty structure.
        if (size >= B_PROTOCOL_B2_MIN &&
            length >= CONNECT_RESP_OFFSET_B_PROTOCOL + 1u + B_PROTOCOL_B2_MIN) {
            b2 = capi_get_u16(m + CONNECT_RESP_OFFSET_B_PROTOCOL + 3);
        }
    }
    // The default 0 counts as a B protocol seen (1), while a value not listed, such as 1, is
    // recorded as 0.
    switch (b2) {
    case 0:
        bundle->b_protocol_seen = 1;
        break;
    case 9:
        bundle->b_protocol_seen = 2;
        break;
    case 0xFFFF:
        bundle->b_protocol_seen = 255;
        break;
    default:
        bundle->b_protocol_seen = 0;
        break;
    }
}

/* Reserves the reassembly buffers and the master's data area. */
BOOLEAN reserve_master_storage(DevMLP* bundle) {
    // If the first reservation fails the second is not tried. Either failure goes through
    // MLP_FreeMasterStorage, so the caller has nothing to give back when it gets FALSE.
    if (AllocMLPQ(bundle) && AllocMLPData(bundle, bundle->master->applid)) {
        return TRUE;
    }
    MLP_FreeMasterStorage(bundle);
    return FALSE;
}

/* Puts the message down on the master's application; its info. */
u16 pass_down(DevMLP* bundle, u8* m, u16 length) {
    // Writes into the message, so it must get the bundle's own copy and not the client's buffer.
    // MLP_process_msg makes that copy.
    MP* master = bundle->master;
    capi_put_u16(m + CAPI_OFFSET_APPLID, master->applid);
    return ISDNORVA_capi_put_message(bundle->capi, master->applid, m, length);
}

} // namespace

// Takes the first free slot and puts its number in place of the client's handle. Client handle
// 0x1234 in slot 0 goes down as 1, and MLP_ConfirmClient turns the 1 back into 0x1234. The small
// range also lets that method tell the client's frames from the bundle's own. When no slot is
// free, `m` stays unchanged.
u16 MLP_MapHandle(DevMLP* bundle, u8* m) {
    for (u32 i = 0; i < MLP_HANDLE_SLOTS; ++i) {
        MLPHandleSlot& slot = bundle->handles[i];
        if (!slot.used) {
            slot.used = 1;
            slot.client_handle = capi_get_u16(m + DATA_B3_OFFSET_HANDLE);
            capi_put_u16(m + DATA_B3_OFFSET_HANDLE, static_cast<u16>(i + 1));
            return static_cast<u16>(i + 1);
        }
    }
    return 0;
}

// Takes the mapped handle, 1 to MLP_HANDLE_SLOTS; 0 and values beyond the table are ignored, so
// the result of a failed mapping may be passed in.
void MLP_FreeHandle(DevMLP* bundle, u16 slot) {
    if (slot != 0 && slot <= MLP_HANDLE_SLOTS) {
        bundle->handles[slot - 1].used = 0;
    }
}

// The slot stays taken after a successful put, until MLP_ConfirmClient has given the client its
// confirmation. A refused put brings no confirmation, so the slot is freed here at once.
u16 MLP_FrameDown(DevMLP* bundle, u8* m, u16 length) {
    if (MLP_MapHandle(bundle, m) == 0) {
        return CAPI_INFO_QUEUE_FULL;
    }
    const u16 slot = capi_get_u16(m + DATA_B3_OFFSET_HANDLE) - 1u;
    const u16 info = pass_down(bundle, m, length);
    if (info != CAPI_INFO_OK) {
        bundle->handles[slot].used = 0;
    }
    return info;
}

namespace {

/* MANU_ORVA_REQUEST_MLP_OFF: the bundle goes, the client is an ordinary
   application again. */
void multilink_off(DevMLP* bundle, const u8* m) {
    // The client and the card are fetched first, because FreeDevMLP clears `client` and the master
    // that the card is found through.
    CapiEntry* capi = bundle->capi;
    Context* client = bundle->client;
    if (Card* card = MLP_MasterCard(bundle)) {
        Log_Capi(card, m);
    }
    FreeDevMLP(capi, bundle);
    // The confirmation is the first 16 bytes of the request with a new length and subcommand, so
    // it keeps the client's ApplID and message number.
    u8 conf[MLP_OFF_CONF_SIZE];
    std::memcpy(conf, m, sizeof conf);
    capi_put_u16(conf + CAPI_OFFSET_LENGTH, sizeof conf);
    conf[CAPI_OFFSET_SUBCOMMAND] = CAPI_CONF;
    // The client's context is resumed before the confirmation is delivered, so the client hears of
    // the change when it already is an ordinary application.
    ResumeContext(capi, client);
    capi_deliver_msg(capi, client, conf);
}

// Follows the master's state from the client's side and decides where the message goes. Cases that
// end in `break` reach pass_down at the bottom; those that return have passed it down themselves,
// answered it or refused it. The caller holds the bundle's lock, and `m` is a copy that may be
// edited.
u16 client_request(DevMLP* bundle, u8* m, u16 length) {
    MP* master = bundle->master;
    const u8 command = m[CAPI_OFFSET_COMMAND];
    const u8 subcommand = m[CAPI_OFFSET_SUBCOMMAND];
    const u16 kind = static_cast<u16>(command << 8 | subcommand);
    switch (kind) {
    case CAPI_CONNECT << 8 | CAPI_REQ: {
        if (master->state != MP_IDLE) {
            return CAPI_INFO_BUSY;
        }
        // The length test also covers the CIP word read further down, which lies before the called
        // number.
        if (length < CONNECT_REQ_OFFSET_CALLED || !take_called_party(bundle, m, length)) {
            return CAPI_INFO_ILLEGAL_PARAMETER;
        }
        // Storage is reserved before the call goes out, so that a shortage shows as a busy answer
        // to the request and not in the middle of a connection.
        if (!reserve_master_storage(bundle)) {
            return CAPI_INFO_BUSY;
        }
        bundle->lent_links = 0;
        bundle->incoming = 0;
        bundle->hold_client_data = 0;
        master->state = MP_DIALLING;
        bundle->client_dialled = 1;
        // The CIP has to be stored before MLP_Thresholds, which derives the per-link values from
        // it: 7000 bytes per second for CIP 8, else 8000.
        bundle->cip = capi_get_u16(m + CONNECT_REQ_OFFSET_CIP);
        MLP_Thresholds(bundle);
        bundle->status.nominal_bandwidth = 0;
        const u16 info = pass_down(bundle, m, length);
        if (info == CAPI_INFO_OK) {
            ++bundle->busy;
        } else {
            /* No confirmation will come for a request not taken. */
            master->state = MP_IDLE;
            MLP_FreeMasterStorage(bundle);
        }
        return info;
    }
    case CAPI_DISCONNECT << 8 | CAPI_REQ:
        master->state = MP_CLEARING;
        break;
    case CAPI_LISTEN << 8 | CAPI_REQ:
        if (length >= LISTEN_REQ_MIN) {
            // A CIP mask of 0 ends listening in CAPI, so it is tracked as its own pending state.
            master->listen_state = capi_get_u32(m + LISTEN_REQ_OFFSET_CIP_MASK) != 0
                                       ? LISTEN_PENDING
                                       : UNLISTEN_PENDING;
        }
        break;
    case CAPI_CONNECT_B3 << 8 | CAPI_REQ:
        master->state = MP_B3_REQUESTED;
        break;
    case CAPI_DISCONNECT_B3 << 8 | CAPI_REQ:
        // The bandwidth cycle is stopped and `closing` set before the slaves are taken down; the
        // master's own request goes down last, at the end of the method. The slaves' calls are
        // cleared as well, and on the answer side they also stop listening.
        KeCancelTimer(&bundle->cycle_timer);
        bundle->cycle_armed = 0;
        master->state = MP_B3_CLEARING;
        bundle->closing = 1;
        MLP_DisconnectSlaves(bundle, 1, bundle->incoming);
        break;
    case CAPI_DATA_B3 << 8 | CAPI_REQ:
        // The frame is not sent, yet the put succeeds and a confirmation with info 0 is queued, so
        // the client's window of unconfirmed frames does not run full while data is held.
        if (bundle->hold_client_data) {
            MLP_DataConf(bundle, m);
            return CAPI_INFO_OK;
        }
        if (NeedIndirect(bundle)) {
            // Counted here for the multilink path, in the counter slot of the current second; a
            // frame that goes straight down on the master is not counted.
            bundle->send_counters[bundle->counter_index] =
                static_cast<u16>(bundle->send_counters[bundle->counter_index] +
                                 capi_get_u16(m + DATA_B3_OFFSET_LENGTH));
            return ppp_out(bundle, m);
        }
        return MLP_FrameDown(bundle, m, length);
    case CAPI_CONNECT << 8 | CAPI_RESP:
        if (length >= CONNECT_RESP_OFFSET_REJECT + 2 &&
            capi_get_u16(m + CONNECT_RESP_OFFSET_REJECT) == 0) {
            // Storage is reserved for a call the client accepts. If it cannot be had, the reject
            // word in the copy becomes 7, so the acceptance goes down as a refusal and the state
            // follows that.
            if (reserve_master_storage(bundle)) {
                WatchAP(bundle, m, length);
                master->state = MP_ANSWERED;
            } else {
                master->state = MP_CLEARING;
                capi_put_u16(m + CONNECT_RESP_OFFSET_REJECT, 7);
            }
        } else {
            master->state = MP_CLEARING;
        }
        break;
    case CAPI_DISCONNECT << 8 | CAPI_RESP:
        // Back to idle, which is the state a new CONNECT_REQ requires.
        master->state = MP_IDLE;
        SendMasterDown(bundle);
        break;
    case CAPI_CONNECT_B3 << 8 | CAPI_RESP:
        // A response too short to hold the reject word counts as an acceptance.
        master->state = length >= CONNECT_B3_RESP_OFFSET_REJECT + 2 &&
                                capi_get_u16(m + CONNECT_B3_RESP_OFFSET_REJECT) != 0
                            ? MP_B3_CLEARING
                            : MP_B3_ANSWERED;
        break;
    case CAPI_CONNECT_B3_ACTIVE << 8 | CAPI_RESP: {
        // Ring pointers left from an earlier connection are cleared on all links. The master then
        // points at itself, a ring of one with the cursor on it, to which slaves are added as they
        // come up.
        for (MP* link = bundle->master; link != nullptr; link = link->next) {
            link->ring_next = nullptr;
        }
        master->ring_next = master;
        bundle->send_cursor = master;
        SendMasterUp(bundle);
        bundle->busy = 0;
        ResetCounter(bundle);
        bundle->counter_index = 0;
        // The byte counters start empty at index 0, so the averages of this connection take in
        // nothing from the one before.
        RtlZeroMemory(bundle->send_counters, sizeof bundle->send_counters);
        RtlZeroMemory(bundle->receive_counters, sizeof bundle->receive_counters);
        LARGE_INTEGER due;
        // A negative due time is relative, in units of 100 ns: 1000 ms become -10,000,000. The
        // period argument of KeSetTimerEx is in plain milliseconds.
        due.QuadPart = -static_cast<LONGLONG>(MLP_CYCLE_MS) * 10000;
        KeSetTimerEx(&bundle->cycle_timer, due, MLP_CYCLE_MS, &bundle->cycle_dpc);
        bundle->cycle_armed = 1;
        break;
    }
    case CAPI_DISCONNECT_B3 << 8 | CAPI_RESP:
        // The B3 connection is gone but the B channel still stands, so the master goes back to
        // connected and not to idle.
        master->state = MP_CONNECTED;
        break;
    case CAPI_DATA_B3 << 8 | CAPI_RESP:
        // With multilink the client's frames are made by the bundle, so its response ends here
        // with info 0. Without it the frame was the master's, and the response has to go down.
        if (NeedIndirect(bundle)) {
            return CAPI_INFO_OK;
        }
        break;
    default:
        break;
    }
    return pass_down(bundle, m, length);
}

} // namespace

/* ---------------------------------------------------------- small helpers */

Card* MLP_MasterCard(const DevMLP* bundle) {
    // Controllers count from 1 and cards from 0, and controller 0 means that none is assigned.
    // Callers have to expect null, also after free_links has cleared the master.
    if (bundle->master == nullptr || bundle->master->controller == 0) {
        return nullptr;
    }
    return GetCardByIndex(bundle->master->controller - 1u);
}

// An incoming call is answer mode even when automatic bandwidth is set, since that setting applies
// to the dial side.
u8 MLP_Mode(const DevMLP* bundle) {
    if (bundle->incoming) {
        return orva::MLP_MODE_ANSWER;
    }
    return bundle->automatic ? orva::MLP_MODE_DIAL_AUTOMATIC : orva::MLP_MODE_DIAL;
}

BOOLEAN MLP_DialAutomatic(const DevMLP* bundle) {
    return !bundle->incoming && bundle->automatic;
}

u32 MLP_LinkBandwidth(const DevMLP* bundle) {
    return bundle->cip == CIP_UNRESTRICTED_TONES ? BANDWIDTH_RESTRICTED : BANDWIDTH_DIGITAL;
}

// Compares with the head of the bundle's chain and not with the link's `master` flag, so it turns
// FALSE for the master too once free_links has detached the chain.
BOOLEAN IsMaster(const MP* link) {
    return link != nullptr && link->bundle != nullptr && link->bundle->master == link;
}

BOOLEAN Is_PPP_Active(const MP* link) {
    return link != nullptr && link->state == MP_PPP;
}

// The direction of the present call picks the setting. With answer_links 0 and dial_links 2, an
// outgoing call goes through multilink and an incoming one passes straight through the master.
BOOLEAN NeedIndirect(const DevMLP* bundle) {
    return (bundle->incoming ? bundle->answer_links : bundle->dial_links) != 0;
}

// For store index 9 and ApplID 0x12 the value is 10 << 16 | 0x12 = 0x000A0012. The added one keeps
// the high word of a bundle's signal from being 0.
u32 MLP_SignalData(const DevMLP* bundle, u16 applid) {
    return (store_index(bundle) + 1) << 16 | applid;
}

// Calls the signal routine as if the master's application had a message. Without a master there is
// no ApplID to name, and nothing is queued.
void MLP_Wake(DevMLP* bundle) {
    if (bundle->master != nullptr) {
        MPCallBack(bundle->capi, bundle->master->applid,
                   MLP_SignalData(bundle, bundle->master->applid));
    }
}

void MLP_Log(DevMLP* bundle, u8 level, const char* text) {
    Log_String(bundle->capi, text, client_instance(bundle), level, 0);
}

// The data area is found by the master's ApplID, so it has to be given back while the master is
// still there. The reassembly buffers hang on the bundle and are freed in either case.
void MLP_FreeMasterStorage(DevMLP* bundle) {
    if (bundle->master != nullptr) {
        FreeMLPData(bundle->capi, bundle->master->applid);
    }
    FreeMLPQ(bundle);
}

/* ---------------------------------------------------------- client delivery */

BOOLEAN MLP_ToClient(DevMLP* bundle, const u8* message, const u8* data) {
    Context* client = bundle->client;
    const u16 length = capi_get_u16(message);
    u8 copy[CAPI_MESSAGE_MAX];
    // TRUE tells the caller that it is finished with the message, not that the client got it.
    // FALSE is kept for a full ring, where trying again can help.
    if (length < CAPI_MESSAGE_MIN || length > sizeof copy) {
        return TRUE; /* nothing a client could take: dropped */
    }
    std::memcpy(copy, message, length);
    capi_put_u16(copy + CAPI_OFFSET_APPLID, client->applid);
    const BOOLEAN data_ind =
        copy[CAPI_OFFSET_COMMAND] == CAPI_DATA_B3 && copy[CAPI_OFFSET_SUBCOMMAND] == CAPI_IND;
    if (!data_ind) {
        return capi_deliver_msg(bundle->capi, client, copy);
    }
    if (length < DATA_B3_SIZE_32) {
        return TRUE;
    }
    /* Room for both parts is tested first, so that a message that cannot
       be stored stays where it is. */
    u8 stored[DATA_B3_SIZE_64] = {};
    std::memcpy(stored, copy, DATA_B3_SIZE_32);
    // The test uses the 64-bit size, the longer of the two forms, so the room found is enough for
    // either.
    capi_put_u16(stored, DATA_B3_SIZE_64);
    const u16 data_length = capi_get_u16(copy + DATA_B3_OFFSET_LENGTH);
    if (capi_write_msg(client, stored, RING_TEST) == nullptr ||
        capi_write_data(client, data, data_length, RING_TEST) == nullptr) {
        return FALSE;
    }
    // Bytes are counted when the client really got the frame. After a failed delivery the answer
    // is still TRUE, so the frame is not offered again.
    if (capi_deliver_data_ind(bundle->capi, client, copy, data)) {
        bundle->receive_counters[bundle->counter_index] =
            static_cast<u16>(bundle->receive_counters[bundle->counter_index] + data_length);
    }
    return TRUE;
}

void MLP_QueueForClient(DevMLP* bundle, const u8* message, const u8* data) {
    const u16 length = capi_get_u16(message);
    if (length < CAPI_MESSAGE_MIN || length > DELIVERY_MESSAGE_MAX) {
        return;
    }
    // Data is attached when the message is a full-length DATA_B3_IND and a data pointer was given;
    // otherwise the block holds the message alone.
    const BOOLEAN data_ind = message[CAPI_OFFSET_COMMAND] == CAPI_DATA_B3 &&
                             message[CAPI_OFFSET_SUBCOMMAND] == CAPI_IND &&
                             length >= DATA_B3_SIZE_32 && data != nullptr;
    const u16 data_length = data_ind ? capi_get_u16(message + DATA_B3_OFFSET_LENGTH) : u16{0};
    auto* block = static_cast<DeliveryBlock*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DeliveryBlock) + data_length, DELIVERY_TAG));
    if (block == nullptr) {
        /* No block: written at once, as the only way left. */
        MLP_ToClient(bundle, message, data);
        return;
    }
    std::memcpy(block->message, message, length);
    block->data_length = data_length;
    if (data_length != 0) {
        std::memcpy(block->data, data, data_length);
    }
    ExInterlockedInsertTailList(&bundle->delivery, &block->link, &bundle->delivery_lock);
    // One timer serves a whole batch: messages queued while it runs wait for the same call. Its
    // due time is relative, so 100 ms become -1,000,000 units of 100 ns.
    if (!bundle->delivery_armed) {
        bundle->delivery_armed = 1;
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(MLP_DELIVERY_MS) * 10000;
        KeSetTimer(&bundle->delivery_timer, due, &bundle->delivery_dpc);
    }
}

// Built from the request as the client sent it, before any handle mapping, so the handle and the
// NCCI are those the client knows. It goes through the queue because the client is still inside
// its put.
void MLP_DataConf(DevMLP* bundle, const u8* request) {
    u8 conf[DATA_B3_CONF_SIZE];
    capi_put_header(conf, DATA_B3_CONF_SIZE, capi_get_u16(request + CAPI_OFFSET_APPLID),
                    CAPI_DATA_B3, CAPI_CONF, capi_get_u16(request + CAPI_OFFSET_MSGNO),
                    capi_get_u32(request + CAPI_OFFSET_ADDRESS));
    capi_put_u16(conf + DATA_B3_CONF_OFFSET_HANDLE, capi_get_u16(request + DATA_B3_OFFSET_HANDLE));
    capi_put_u16(conf + DATA_B3_CONF_OFFSET_INFO, CAPI_INFO_OK);
    MLP_QueueForClient(bundle, conf, nullptr);
}

void AsyncProc(DevMLP* bundle) {
    // Cleared before the queue is emptied, so that a message queued from now on arms the timer
    // anew and does not wait for a call that has already run.
    bundle->delivery_armed = 0;
    for (;;) {
        PLIST_ENTRY entry = ExInterlockedRemoveHeadList(&bundle->delivery, &bundle->delivery_lock);
        if (entry == nullptr) {
            return;
        }
        auto* block = CONTAINING_RECORD(entry, DeliveryBlock, link);
        /* A full ring loses the message. */
        MLP_ToClient(bundle, block->message, block->data_length != 0 ? block->data : nullptr);
        ExFreePoolWithTag(block, DELIVERY_TAG);
    }
}

BOOLEAN MLP_ConfirmClient(DevMLP* bundle, const u8* conf) {
    if (capi_get_u16(conf) < DATA_B3_CONF_SIZE) {
        return TRUE;
    }
    const u16 handle = capi_get_u16(conf + DATA_B3_CONF_OFFSET_HANDLE);
    // The range is tested before the table is indexed. A handle in range whose slot is free is not
    // a client frame either.
    if (handle == 0 || handle > MLP_HANDLE_SLOTS || !bundle->handles[handle - 1].used) {
        return TRUE; /* one of the bundle's own frames */
    }
    /* In its own length whatever the adapter's said, of the master's NCCI. */
    u8 copy[DATA_B3_CONF_SIZE];
    std::memcpy(copy, conf, DATA_B3_CONF_SIZE);
    capi_put_u16(copy + CAPI_OFFSET_LENGTH, DATA_B3_CONF_SIZE);
    // The confirmation may come from a slave with an NCCI of its own; the client knows the
    // master's connection alone.
    capi_put_u32(copy + CAPI_OFFSET_ADDRESS, bundle->master->address);
    capi_put_u16(copy + DATA_B3_CONF_OFFSET_HANDLE, bundle->handles[handle - 1].client_handle);
    // On a full ring the slot stays taken, so the same confirmation can be offered again later and
    // still finds the client's handle.
    if (!MLP_ToClient(bundle, copy, nullptr)) {
        return FALSE;
    }
    bundle->handles[handle - 1].used = 0;
    return TRUE;
}

BOOLEAN MLP_ClientHasRoom(DevMLP* bundle, u16 data_length) {
    Context* client = bundle->client;
    /* A frame the client's blocks cannot hold never reaches it: no wait. */
    if (data_length > client->block_length) {
        return TRUE;
    }
    /* An edit may add an option of 6 bytes. */
    const u16 room = data_length + MLP_ACCM_OPTION <= client->block_length
                         ? static_cast<u16>(data_length + MLP_ACCM_OPTION)
                         : client->block_length;
    // The probe needs just its length, because a test write stores nothing; `edit` below likewise
    // serves as a mere data pointer.
    u8 probe[DATA_B3_SIZE_64] = {};
    capi_put_u16(probe, DATA_B3_SIZE_64);
    return capi_write_msg(client, probe, RING_TEST) != nullptr &&
           capi_write_data(client, bundle->edit, room, RING_TEST) != nullptr;
}

/* ---------------------------------------------------------- entry points */

DevMLP* AllocateDevMLP(CapiEntry* capi, Context* client, const u8* payload, u16 msgno) {
    if (capi == nullptr || client == nullptr || payload == nullptr) {
        return nullptr;
    }
    /* The core has measured the profile within the request; it is read
       only within that size. */
    const u32 size = ChannelProfileLength(payload, PROFILE_MAX);
    // A size of 0 gives an empty span, and the next test returns before the profile is read
    // through it.
    const std::span<const u8> bytes(payload, size);
    if (size == 0 ||
        orva::profile::validate_profile(bytes).rule != orva::profile::ProfileRule::ok) {
        return nullptr;
    }
    const std::vector<orva::profile::LinkEntryView> entries = orva::profile::link_entries(bytes);
    if (entries.empty()) {
        return nullptr;
    }
    const u8 answer_multilink = payload[PROFILE_OFFSET_ANSWER_MULTILINK];
    const u8 dial_multilink = payload[PROFILE_OFFSET_DIAL_MULTILINK];
    // At least one direction needs both its multilink switch and a link count other than 0. With
    // dialling switched on and a dial count of 0, for example, the answer side has to qualify.
    // These tests come before a record is taken, so a refusal here has nothing to undo.
    if (!((answer_multilink && payload[PROFILE_OFFSET_ANSWER_PROTOCOL + 2] != 0) ||
          (dial_multilink && payload[PROFILE_OFFSET_ANSWER_PROTOCOL + 3] != 0))) {
        return nullptr;
    }
    char card_name[CARD_NAME_SIZE];
    link_card_name(client, payload, card_name);
    DevMLP* bundle = AllocCardMLP(capi, GetNameInstance(capi, card_name));
    if (bundle == nullptr) {
        return nullptr;
    }
    // The record may have served an earlier bundle, so everything is wiped, including the old
    // chain link, counters and handle slots.
    RtlZeroMemory(bundle, sizeof(DevMLP));
    bundle->in_use = 1;
    bundle->capi = capi;
    /* The client is set at once, so that its ApplID, out of every slot
       now, is not handed to a link. */
    bundle->client = client;
    std::memcpy(bundle->name, payload + PROFILE_OFFSET_BUNDLE_NAME, MLP_NAME_SIZE - 1);
    bundle->name[MLP_NAME_SIZE - 1] = '\0';
    // Eight single bytes from offset 88, followed by two 16-bit periods at 96 and 98.
    const u8* settings = payload + PROFILE_OFFSET_ANSWER_PROTOCOL;
    bundle->answer_protocol = settings[0];
    bundle->dial_protocol = settings[1];
    bundle->answer_links = settings[2];
    bundle->dial_links = settings[3];
    bundle->automatic = settings[4];
    bundle->reserved = settings[5];
    bundle->add_percent = settings[6];
    bundle->drop_percent = settings[7];
    bundle->add_period = capi_get_u16(payload + PROFILE_OFFSET_PERIODS);
    bundle->drop_period = capi_get_u16(payload + PROFILE_OFFSET_PERIODS + 2);
    bundle->answer_multilink = answer_multilink;
    bundle->dial_multilink = dial_multilink;
    InitializeListHead(&bundle->delivery);
    KeInitializeSpinLock(&bundle->delivery_lock);
    KeInitializeSpinLock(&bundle->lock);
    KeInitializeTimer(&bundle->cycle_timer);
    KeInitializeDpc(&bundle->cycle_dpc, &CycleDpc, bundle);
    KeInitializeTimer(&bundle->delivery_timer);
    KeInitializeDpc(&bundle->delivery_dpc, &DeliveryDpc, bundle);
    KeInitializeTimer(&bundle->sequence_timer);
    KeInitializeDpc(&bundle->sequence_dpc, &SequenceDpc, bundle);
    // The timers are prepared for each possible link place and not just for the links built below,
    // because FreeDevMLP cancels them all without looking which are in use.
    for (u32 i = 0; i < MLP_LINKS_MAX; ++i) {
        for (MLPLinkTimer* t : {&bundle->ppp_timers[i], &bundle->terminate_timers[i]}) {
            t->bundle = bundle;
            t->index = static_cast<u8>(i);
            t->terminate = t == &bundle->terminate_timers[i];
            KeInitializeTimer(&t->timer);
            KeInitializeDpc(&t->dpc, &LinkTimerDpc, t);
        }
    }
    orva::MlpStatus& status = bundle->status;
    if (bundle->automatic) {
        /* The stored profile is outside input: a period of 0 would divide
           by zero in the cycle, one beyond the 1200 counter slots would
           count slots twice. */
        status.add_percent = clamp_setting(bundle->add_percent, BOD_PERCENT_MIN, BOD_PERCENT_MAX);
        status.drop_percent = clamp_setting(bundle->drop_percent, BOD_PERCENT_MIN, BOD_PERCENT_MAX);
        status.add_period = clamp_setting(bundle->add_period, BOD_PERIOD_MIN, BOD_PERIOD_MAX);
        status.drop_period = clamp_setting(bundle->drop_period, BOD_PERIOD_MIN, BOD_PERIOD_MAX);
    } else {
        // Without automatic bandwidth the averages run over 60 seconds, and the percentages stay 0
        // from the wipe.
        status.add_period = status.drop_period = 60;
    }
    // The master has to be first: the slaves take their indexes from the chain behind it, and the
    // bundle makes no sense without it.
    if (AllocateMP(bundle, client, card_name, payload, nullptr) == nullptr) {
        discard_record(bundle);
        return nullptr;
    }
    u32 slaves = 0;
    for (u32 i = 0; i < entries.size(); ++i) {
        // The limit counts slaves that were built. An entry that names no usable direction or
        // fails to register does not use up one of the 15 places.
        if (slaves == MLP_SLAVES_MAX) {
            char text[64];
            std::snprintf(text, sizeof text, "MLP link entry %u left out: 15 links at most", i + 1);
            MLP_Log(bundle, LOG_LEVEL_MLP, text);
            continue;
        }
        if (AllocateMP(bundle, client, card_name, payload, &entries[i]) != nullptr) {
            ++slaves;
        }
    }
    // A bundle with the master alone is not kept: the record and the master are given back, and
    // the caller gets null.
    if (slaves == 0) {
        discard_record(bundle);
        return nullptr;
    }
    ppp_init_all(bundle);
    // Set after the links and their PPP state are ready. Until then a deferred call marks no work,
    // and the client's requests get a busy answer.
    bundle->alive = 1;
    chain_append(capi, bundle);
    u8 conf[MLP_ON_CONF_SIZE];
    capi_put_manufacturer(conf, MLP_ON_CONF_SIZE, client->applid, CAPI_CONF, msgno,
                          client->controller, orva::MANU_ORVA_REQUEST_MLP_ON);
    capi_put_u32(conf + MANU_OFFSET_PAYLOAD, 1);
    if (Card* card = MLP_MasterCard(bundle)) {
        Log_Capi(card, conf);
    }
    capi_deliver_msg(capi, client, conf);
    /* Messages the links got while they were being built. */
    MLP_Wake(bundle);
    return bundle;
}

u16 MLP_process_msg(DevMLP* bundle, const u8* message) {
    const u16 length = capi_get_u16(message);
    // Turning multilink off is handled before the guard is taken, because FreeDevMLP takes the
    // same spin lock itself, and a thread that acquires a spin lock it already holds hangs.
    if (message[CAPI_OFFSET_COMMAND] == CAPI_MANUFACTURER &&
        message[CAPI_OFFSET_SUBCOMMAND] == CAPI_REQ && length >= MANU_MIN &&
        capi_get_u32(message + MANU_OFFSET_FUNCTION) == orva::MANU_ORVA_REQUEST_MLP_OFF) {
        if (!bundle->alive) {
            return CAPI_INFO_BUSY;
        }
        multilink_off(bundle, message);
        return CAPI_INFO_OK;
    }
    /* A copy to pass down under the master's ApplID; a message too long
       for the stack takes a pool block. */
    u8 local[CAPI_MESSAGE_MAX];
    u8* m = local;
    // The pool block is taken before the lock and freed after it, so the lock is held for the
    // request alone.
    if (length > sizeof local) {
        m = static_cast<u8*>(ExAllocatePoolWithTag(NonPagedPool, length, DELIVERY_TAG));
        if (m == nullptr) {
            return CAPI_INFO_QUEUE_FULL;
        }
    }
    std::memcpy(m, message, length);
    // The answer when the bundle has been turned off between the lookup and the lock.
    u16 info = CAPI_INFO_BUSY;
    {
        SpinLockGuard guard(&bundle->lock);
        if (bundle->alive && bundle->master != nullptr) {
            info = client_request(bundle, m, length);
        }
    }
    if (m != local) {
        ExFreePoolWithTag(m, DELIVERY_TAG);
    }
    return info;
}

// Searches the store and not the chain, so it also finds a bundle that is still being built.
// ApplID 0 is refused at the start, as it names no application.
DevMLP* FindDevMLP(CapiEntry* capi, u16 applid) {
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

// The place of the enumeration is a mark in the records. A restart puts it on the first bundle;
// each call returns the marked bundle and moves the mark to its successor. After the last one no
// mark is left, and calls return null until the next restart. There is one mark for the whole
// chain, so two enumerations at a time would share their place.
DevMLP* EnumDevMLP(CapiEntry* capi, u8 restart) {
    if (capi == nullptr) {
        return nullptr;
    }
    SpinLockGuard guard(&chain_lock);
    if (restart) {
        for (DevMLP* bundle = capi->bundles; bundle != nullptr; bundle = bundle->next) {
            bundle->enum_mark = 0;
        }
        if (capi->bundles != nullptr) {
            capi->bundles->enum_mark = 1;
        }
    }
    for (DevMLP* bundle = capi->bundles; bundle != nullptr; bundle = bundle->next) {
        if (bundle->enum_mark) {
            bundle->enum_mark = 0;
            if (bundle->next != nullptr) {
                bundle->next->enum_mark = 1;
            }
            return bundle;
        }
    }
    return nullptr;
}

void FreeDevMLP(CapiEntry* capi, DevMLP* bundle) {
    if (bundle == nullptr) {
        return;
    }
    // The bundle leaves the chain first, so enumerations and the lookups by master no longer meet
    // it. The chain lock is released again before the bundle's own lock is taken.
    chain_remove(capi, bundle);
    BOOLEAN was_alive;
    {
        // A deferred call running now either marks its work before this block, and the work is
        // wiped here, or gets the lock afterwards and finds `alive` at 0.
        SpinLockGuard guard(&bundle->lock);
        was_alive = bundle->alive;
        bundle->alive = 0;
        bundle->work = 0;
    }
    if (was_alive) {
        /* Every timer of the bundle, and what they have queued. */
        KeCancelTimer(&bundle->cycle_timer);
        KeCancelTimer(&bundle->delivery_timer);
        KeCancelTimer(&bundle->sequence_timer);
        KeRemoveQueueDpc(&bundle->cycle_dpc);
        KeRemoveQueueDpc(&bundle->delivery_dpc);
        KeRemoveQueueDpc(&bundle->sequence_dpc);
        for (u32 i = 0; i < MLP_LINKS_MAX; ++i) {
            for (MLPLinkTimer* t : {&bundle->ppp_timers[i], &bundle->terminate_timers[i]}) {
                KeCancelTimer(&t->timer);
                KeRemoveQueueDpc(&t->dpc);
            }
        }
        bundle->ppp_expired = bundle->terminate_expired = 0;
        bundle->cycle_armed = bundle->delivery_armed = bundle->sequence_armed = 0;
        free_delivery_queue(bundle);
    }
    free_links(bundle);
    // Called directly, since MLP_FreeMasterStorage would find no master any more after free_links.
    FreeMLPQ(bundle);
    bundle->client = nullptr;
    bundle->in_use = 0;
}

void MLP_ClientRead(DevMLP* bundle) {
    // The wake is limited to a bundle with the CLIENT_FULL bit set, so other calls cost no
    // notification.
    if (bundle != nullptr && (bundle->work & MLP_WORK_CLIENT_FULL)) {
        MLP_Wake(bundle);
    }
}

void SetAssignController(Context* context) {
    if (context == nullptr) {
        return;
    }
    context->controller_assigned = 1;
    CapiEntry* capi = context->capi;
    if (capi == nullptr) {
        return;
    }
    // When the context is the application of a bundle's master, its client is marked as well,
    // since the client sees the master's connection as its own.
    SpinLockGuard guard(&chain_lock);
    for (DevMLP* bundle = capi->bundles; bundle != nullptr; bundle = bundle->next) {
        if (bundle->master != nullptr && bundle->master->applid == context->applid &&
            bundle->client != nullptr) {
            bundle->client->controller_assigned = 1;
        }
    }
}

// Returns the client behind a master's application, not the master itself. For a slave's
// application or an ordinary one the result is null.
Context* GetMLPMaster(Context* context) {
    if (context == nullptr || context->capi == nullptr) {
        return nullptr;
    }
    Context* client = nullptr;
    SpinLockGuard guard(&chain_lock);
    for (DevMLP* bundle = context->capi->bundles; bundle != nullptr; bundle = bundle->next) {
        if (bundle->master != nullptr && bundle->master->applid == context->applid) {
            client = bundle->client;
        }
    }
    return client;
}

} // namespace isdnorva
