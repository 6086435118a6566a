/* The CAPI application manager: context store, rings, signals, release
   clean-up and the exported CAPI calls. The model is told in capi20.h. */
#include "capi20.h"

#include "capi_path.h"
#include "offer.h"
#include "orvalog.h"
#include "threads.h"

namespace isdnorva {

namespace {

/* Guards the slot table, the ApplID counter and the enumeration cursor. */
KSPIN_LOCK context_lock = 0;

enum : u8 { LOG_LEVEL_ERROR = 4, LOG_NO_HOLD = 0 };

enum : u16 {
    REJECT_IGNORE_CALL = 2,
    NAME_FIELD_SIZE = CARD_NAME_SIZE,
};

enum : u8 { NO_SUCH_NAME = 16 };

void log_text(CapiEntry* capi, const char* text) {
    Log_String(capi, text, LOG_DRIVER_INSTANCE, LOG_LEVEL_ERROR, LOG_NO_HOLD);
}

u8* ring_base(Context* context) {
    return reinterpret_cast<u8*>(context + 1);
}

BOOLEAN same_card_name(const char* field, const char* name) {
    for (u32 i = 0; i < NAME_FIELD_SIZE; ++i) {
        if (field[i] != name[i]) {
            return FALSE;
        }
        if (name[i] == '\0') {
            return TRUE;
        }
    }
    return FALSE;
}

/* Whether a registered or suspended application holds the ApplID; the slot
   lock is held. */
BOOLEAN applid_in_use(CapiEntry* capi, u16 applid) {
    for (const ContextSlot& slot : capi->slots) {
        if (slot.context != nullptr && slot.context->applid == applid) {
            return TRUE;
        }
    }
    for (const auto& instance : capi->bundle_store) {
        for (const DevMLP& bundle : instance) {
            if (bundle.in_use && bundle.client != nullptr && bundle.client->applid == applid) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

/* Hands out the next ApplID: never 0, never one still held. An ascending
   allocation sets the counter back to 1 at 0xFFF0, a descending one when it
   wraps to 0. The slot lock is held; with at most 20 slots and 60 bundles
   the loop ends long before the counter comes round. */
u16 take_applid(CapiEntry* capi, u8 ascending) {
    for (u32 tries = 0; tries <= 0xFFFF; ++tries) {
        u16 applid = capi->next_applid;
        if (applid == 0) {
            applid = 1;
        }
        u16 next = static_cast<u16>(applid + 1);
        if ((ascending && next == 0xFFF0) || next == 0) {
            next = 1;
        }
        capi->next_applid = next;
        if (!applid_in_use(capi, applid)) {
            return applid;
        }
    }
    return 0;
}

/* One ring's bounds and positions, as its writer sees them. Both rings
   keep one discipline; only the message ring marks the place where its
   reader goes back to the start, because the data ring's reader takes each
   block's place from the message that names it. */
struct RingPositions {
    u8* start;
    u8* end;
    u8** read;
    u8** write;
    u16* count;
    u8* held; /* the record the reader fetched last, or null */
};

enum RingMarker : u8 { RING_UNMARKED = 0, RING_MARKED = 1 };

/* Stores `length` bytes from `from` in the ring, or with RING_TEST only
   finds room for them; where they go, null when there is none. The ring
   lock is held. */
u8* ring_write_locked(const RingPositions& r, const u8* from, u16 length, u8 marked, u8 commit) {
    /* An empty ring that holds no fetched record starts again at its start,
       so that any record that fits the ring is taken. */
    if (*r.count == 0 && r.held == nullptr) {
        *r.read = *r.write = r.start;
    }
    if (*r.write == r.end) {
        *r.write = r.start;
    }
    /* A reader standing at the end stands on the marker there: its next
       record is at the start. Without this a full ring whose both positions
       sit at the end would read as free space. */
    if (*r.read == r.end) {
        *r.read = r.start;
    }
    /* The record fetched last still belongs to the reader: the writer
       stops in front of it as if it had not been read. */
    const u8* read = r.held != nullptr ? r.held : *r.read;
    const BOOLEAN waiting = *r.count > 0 || r.held != nullptr;
    u8* at = *r.write;
    if (read == *r.write && waiting) {
        return nullptr;
    }
    if (read > *r.write) {
        if (at + length > read) {
            return nullptr;
        }
    } else if (at + length > r.end) {
        if (r.start + length > read) {
            return nullptr;
        }
        if (commit && marked) {
            capi_put_u16(at, CAPI_RING_MARKER);
            *r.write = r.start;
        }
        at = r.start;
    }
    if (commit) {
        if (length > 0) {
            RtlCopyMemory(at, from, length);
        }
        *r.write = at + length;
        ++*r.count;
        if (marked && *r.write == r.end) {
            capi_put_u16(r.end, CAPI_RING_MARKER);
        }
    }
    return at;
}

/* The ring writers; the ring lock is held. */
u8* write_msg_locked(Context* c, const u8* message, u8 commit) {
    if (c->msg_start == nullptr || message == nullptr) {
        return nullptr;
    }
    const u16 len = capi_get_u16(message);
    if (len < CAPI_MESSAGE_MIN || len == CAPI_RING_MARKER) {
        return nullptr;
    }
    const RingPositions ring = {c->msg_start,  c->msg_end,    &c->msg_read,
                                &c->msg_write, &c->msg_count, c->msg_held};
    return ring_write_locked(ring, message, len, RING_MARKED, commit);
}

u8* write_data_locked(Context* c, const u8* data, u16 length, u8 commit) {
    if (c->data_start == nullptr || length > c->block_length || (data == nullptr && length > 0)) {
        return nullptr;
    }
    const RingPositions ring = {c->data_start,  c->data_end,    &c->data_read,
                                &c->data_write, &c->data_count, c->data_held};
    return ring_write_locked(ring, data, length, RING_UNMARKED, commit);
}

BOOLEAN is_message(const u8* message, u8 command, u8 subcommand) {
    return message[CAPI_OFFSET_COMMAND] == command && message[CAPI_OFFSET_SUBCOMMAND] == subcommand;
}

/* Reading a DATA_B3_IND frees its block: the data ring's reader moves
   behind it. A block address outside the data ring leaves the position
   alone. The ring lock is held. */
void take_data_block(Context* c, const u8* message) {
    if (c->data_count > 0) {
        --c->data_count;
    }
    if (capi_get_u16(message) < DATA_B3_SIZE_64) {
        return;
    }
    const u64 address = capi_get_u64(message + DATA_B3_OFFSET_DATA64);
    const u16 length = capi_get_u16(message + DATA_B3_OFFSET_LENGTH);
    const u64 start = reinterpret_cast<std::uintptr_t>(c->data_start);
    const u64 end = reinterpret_cast<std::uintptr_t>(c->data_end);
    if (address >= start && address <= end && length <= end - address) {
        c->data_held = c->data_start + (address - start);
        c->data_read = c->data_held + length;
    }
}

void send_to_card(Card* card, const u8* message) {
    Log_Capi(card, message);
    ISDNORVA_PutMsg(card, message);
}

/* A message of header and address only; the structs behind stay empty. */
void send_simple(Card* card, u16 length, u16 applid, u8 command, u8 subcommand, u16 msgno,
                 u32 address) {
    u8 m[BUILT_MESSAGE_MAX];
    capi_put_header(m, length, applid, command, subcommand, msgno, address);
    send_to_card(card, m);
}

void send_reject(Card* card, u16 length, u16 applid, u8 command, u16 msgno, u32 address,
                 u16 reject_offset) {
    u8 m[BUILT_MESSAGE_MAX];
    capi_put_header(m, length, applid, command, CAPI_RESP, msgno, address);
    capi_put_u16(m + reject_offset, REJECT_IGNORE_CALL);
    send_to_card(card, m);
}

/* Whether the arbitration keeps the reject of an offered call from the
   card because another application still holds the call. The arbitration
   answers a going application as it answers one that rejects. */
BOOLEAN reject_held_back(CapiEntry* capi, Card* card, Context* context, u32 p,
                         const ConnEntry& entry) {
    const u32 c = card->controller - 1u;
    if (GetOfferState(context, c, p) != OFFER_OFFERED) {
        return FALSE;
    }
    u8 m[BUILT_MESSAGE_MAX];
    capi_put_header(m, CONNECT_RESP_SIZE, context->applid, CAPI_CONNECT, CAPI_RESP, entry.msgno,
                    entry.address);
    capi_put_u16(m + CONNECT_RESP_OFFSET_REJECT, REJECT_IGNORE_CALL);
    return OfferArbitrate(capi, card, context, m) == OFFER_HANDLED;
}

/* The cards an application is known to: its bound card when it is named,
   else every present card of a controller number given so far. */
u32 cards_of(CapiEntry* capi, u8 named, Card* bound, Card* cards[CAPI_CONTROLLERS]) {
    u32 count = 0;
    if (named) {
        if (bound != nullptr) {
            cards[count++] = bound;
        }
        return count;
    }
    for (u32 controller = 1; controller < capi->next_controller && controller <= CAPI_CONTROLLERS;
         ++controller) {
        Card* card = GetCardByIndex(controller - 1);
        if (card != nullptr) {
            cards[count++] = card;
        }
    }
    return count;
}

/* The slot that holds the application, searched from the top; null when
   none does. The slot lock is held. */
ContextSlot* find_slot_locked(CapiEntry* capi, u16 applid) {
    for (i32 n = MAX_SLOTS - 1; n >= 0; --n) {
        Context* context = capi->slots[n].context;
        if (context != nullptr && context->applid == applid) {
            return &capi->slots[n];
        }
    }
    return nullptr;
}

/* Whether another application uses the same signal data, so that a queued
   node carrying it may be meant for that one. */
BOOLEAN signal_data_shared(CapiEntry* capi, const Context* context) {
    SpinLockGuard guard(&context_lock);
    for (const ContextSlot& slot : capi->slots) {
        if (slot.context != nullptr && slot.context != context &&
            slot.context->signal_data == context->signal_data) {
            return TRUE;
        }
    }
    for (const auto& instance : capi->bundle_store) {
        for (const DevMLP& bundle : instance) {
            if (bundle.in_use && bundle.client != nullptr && bundle.client != context &&
                bundle.client->signal_data == context->signal_data) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

void release_context(CapiEntry* capi, Context* context) {
    const u16 applid = context->applid;
    /* What the clean-up still stores for the application that goes is not
       signalled. */
    {
        SpinLockGuard guard(&context->ring_lock);
        context->signal = nullptr;
    }
    u8 message[CAPI_MESSAGE_MAX];
    while (capi_take_msg(context, message)) {
        null_user(capi, message, context);
    }
    Card* cards[CAPI_CONTROLLERS];
    const u32 count = cards_of(capi, context->named, context->card, cards);
    for (u32 i = 0; i < count; ++i) {
        CleanContext(capi, cards[i], context);
        F_Manufacturer(cards[i], MANU_ORVA_DEL_USER, applid);
    }
    DropContextNotifications(capi, context);
    FreeContext(context);
    for (u32 i = 0; i < count; ++i) {
        RefTA(cards[i]);
    }
}

/* Looks an application up in the slots, else among the bundle clients;
   the context comes referenced, for a ContextReference to let go. */
Context* find_application(CapiEntry* capi, u16 applid, DevMLP** bundle) {
    *bundle = nullptr;
    Context* context = applid != 0 ? ReferContext(capi, applid) : nullptr;
    if (context != nullptr) {
        return context;
    }
    DevMLP* found = FindDevMLP(capi, applid);
    if (found == nullptr || found->client == nullptr) {
        return nullptr;
    }
    *bundle = found;
    return ReferHeld(found->client);
}

/* Appends the decimal value to a text buffer of `size` bytes. */
void append_decimal(char* text, u32 size, u32 value) {
    char digits[12];
    u32 n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < sizeof(digits));
    u32 at = 0;
    while (at + 1 < size && text[at] != '\0') {
        ++at;
    }
    while (n > 0 && at + 1 < size) {
        text[at++] = digits[--n];
    }
    text[at] = '\0';
}

void append_text(char* text, u32 size, const char* more) {
    u32 at = 0;
    while (at + 1 < size && text[at] != '\0') {
        ++at;
    }
    while (*more != '\0' && at + 1 < size) {
        text[at++] = *more++;
    }
    text[at] = '\0';
}

/* The length checks of a DATA_B3_REQ that the manager can make: the fields
   up to the flags must be there, and the data may not exceed the registered
   block length. */
u16 check_data_b3_req(const Context* context, const u8* message, u16 length) {
    if (!is_message(message, CAPI_DATA_B3, CAPI_REQ)) {
        return CAPI_INFO_OK;
    }
    if (length < DATA_B3_SIZE_32) {
        return CAPI_INFO_ILLEGAL_PARAMETER;
    }
    if (capi_get_u16(message + DATA_B3_OFFSET_LENGTH) > context->block_length) {
        return CAPI_INFO_DATA_LENGTH_NOT_SUPPORTED;
    }
    return CAPI_INFO_OK;
}

} // namespace

/* ---------------------------------------------------------- message fields */

u16 capi_get_u16(const u8* at) {
    return static_cast<u16>(at[0] | at[1] << 8);
}

u32 capi_get_u32(const u8* at) {
    return static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 | static_cast<u32>(at[2]) << 16 |
           static_cast<u32>(at[3]) << 24;
}

void capi_put_u16(u8* at, u16 value) {
    at[0] = static_cast<u8>(value);
    at[1] = static_cast<u8>(value >> 8);
}

void capi_put_u32(u8* at, u32 value) {
    capi_put_u16(at, static_cast<u16>(value));
    capi_put_u16(at + 2, static_cast<u16>(value >> 16));
}

u64 capi_get_u64(const u8* at) {
    return static_cast<u64>(capi_get_u32(at)) | static_cast<u64>(capi_get_u32(at + 4)) << 32;
}

void capi_put_u64(u8* at, u64 value) {
    capi_put_u32(at, static_cast<u32>(value));
    capi_put_u32(at + 4, static_cast<u32>(value >> 32));
}

void capi_put_header(u8* m, u16 length, u16 applid, u8 command, u8 subcommand, u16 msgno,
                     u32 address) {
    RtlZeroMemory(m, length);
    capi_put_u16(m + CAPI_OFFSET_LENGTH, length);
    capi_put_u16(m + CAPI_OFFSET_APPLID, applid);
    m[CAPI_OFFSET_COMMAND] = command;
    m[CAPI_OFFSET_SUBCOMMAND] = subcommand;
    capi_put_u16(m + CAPI_OFFSET_MSGNO, msgno);
    capi_put_u32(m + CAPI_OFFSET_ADDRESS, address);
}

void capi_put_manufacturer(u8* m, u16 length, u16 applid, u8 subcommand, u16 msgno, u32 controller,
                           u32 function) {
    capi_put_header(m, length, applid, CAPI_MANUFACTURER, subcommand, msgno, controller);
    capi_put_u32(m + MANU_OFFSET_FUNCTION, function);
}

/* ---------------------------------------------------------- context store */

Context* AllocContext(CapiEntry* capi, u8 named, u32 ring_size, u8 ascending) {
    auto* context = static_cast<Context*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(Context) + ring_size, CONTEXT_TAG));
    if (context == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(context, sizeof(Context));
    KeInitializeSpinLock(&context->ring_lock);
    {
        SpinLockGuard guard(&context_lock);
        for (u32 n = 0; n < MAX_SLOTS; ++n) {
            ContextSlot& slot = capi->slots[ascending ? n : MAX_SLOTS - 1 - n];
            if (slot.context != nullptr) {
                continue;
            }
            const u16 applid = take_applid(capi, ascending);
            if (applid == 0) {
                break;
            }
            slot.context = context;
            context->slot = &slot;
            context->capi = capi;
            context->applid = applid;
            context->named = named;
            context->name_index = MAX_INSTANCES;
            context->references = 1;
            return context;
        }
    }
    ExFreePoolWithTag(context, CONTEXT_TAG);
    return nullptr;
}

namespace {

/* The last reference is gone. A use in flight during the release may have
   stored a message after the release answered the waiting ones: it is
   answered here, so that the card is not left waiting for it. */
void drop_context(Context* context) {
    u8 message[CAPI_MESSAGE_MAX];
    while (capi_take_msg(context, message)) {
        null_user(context->capi, message, context);
    }
    ExFreePoolWithTag(context, CONTEXT_TAG);
}

} // namespace

void FreeContext(Context* context) {
    if (context == nullptr) {
        return;
    }
    LONG left;
    {
        SpinLockGuard guard(&context_lock);
        if (context->slot != nullptr && context->slot->context == context) {
            context->slot->context = nullptr;
        }
        context->slot = nullptr;
        left = --context->references;
    }
    /* A use still in flight frees it when it ends. */
    if (left == 0) {
        drop_context(context);
    }
}

Context* ReferContext(CapiEntry* capi, u16 applid) {
    /* No application has the id 0: its lookup finds none. */
    if (capi == nullptr) {
        return nullptr;
    }
    SpinLockGuard guard(&context_lock);
    ContextSlot* slot = find_slot_locked(capi, applid);
    Context* context = slot != nullptr ? slot->context : nullptr;
    if (context != nullptr) {
        ++context->references;
    }
    return context;
}

Context* ReferSlot(CapiEntry* capi, u32 slot) {
    if (capi == nullptr || slot >= MAX_SLOTS) {
        return nullptr;
    }
    SpinLockGuard guard(&context_lock);
    Context* context = capi->slots[slot].context;
    if (context != nullptr) {
        ++context->references;
    }
    return context;
}

Context* ReferHeld(Context* context) {
    if (context != nullptr) {
        SpinLockGuard guard(&context_lock);
        ++context->references;
    }
    return context;
}

SlotReferences::SlotReferences(CapiEntry* capi) {
    SpinLockGuard guard(&context_lock);
    for (u32 n = 0; n < MAX_SLOTS; ++n) {
        Context* context = capi != nullptr ? capi->slots[n].context : nullptr;
        if (context != nullptr) {
            ++context->references;
        }
        contexts[n] = context;
    }
}

SlotReferences::~SlotReferences() {
    for (Context* context : contexts) {
        DerefContext(context);
    }
}

void DerefContext(Context* context) {
    if (context == nullptr) {
        return;
    }
    LONG left;
    {
        SpinLockGuard guard(&context_lock);
        left = --context->references;
    }
    if (left == 0) {
        drop_context(context);
    }
}

void SuspendContext(CapiEntry*, Context* context) {
    SpinLockGuard guard(&context_lock);
    if (context->slot != nullptr && context->slot->context == context) {
        context->slot->context = nullptr;
    }
    context->slot = nullptr;
}

void ResumeContext(CapiEntry* capi, Context* context) {
    SpinLockGuard guard(&context_lock);
    if (context->slot != nullptr) {
        return;
    }
    for (i32 n = MAX_SLOTS - 1; n >= 0; --n) {
        if (capi->slots[n].context == nullptr) {
            capi->slots[n].context = context;
            context->slot = &capi->slots[n];
            return;
        }
    }
}

Context* AcquireContext(CapiEntry* capi, u16 applid) {
    if (applid == 0) {
        return nullptr;
    }
    SpinLockGuard guard(&context_lock);
    ContextSlot* slot = find_slot_locked(capi, applid);
    return slot != nullptr ? slot->context : nullptr;
}

Context* AcquireEachContext(CapiEntry* capi, u8 restart, u8 ascending) {
    SpinLockGuard guard(&context_lock);
    if (restart) {
        capi->enum_cursor = ascending ? 0 : MAX_SLOTS - 1;
    }
    while (capi->enum_cursor >= 0 && capi->enum_cursor < MAX_SLOTS) {
        Context* context = capi->slots[capi->enum_cursor].context;
        capi->enum_cursor += ascending ? 1 : -1;
        if (context != nullptr) {
            return context;
        }
    }
    return nullptr;
}

void CleanContext(CapiEntry* capi, Card* card, Context* context) {
    if (card == nullptr || card->controller < 1 || card->controller > CAPI_CONTROLLERS) {
        return;
    }
    const u16 applid = context->applid;
    const u32 c = card->controller - 1u;
    for (u32 p = 0; p < CAPI_PLCIS; ++p) {
        ConnEntry& entry = context->conn[c][p];
        const u32 plci = entry.address & 0xFFFF;
        switch (entry.state) {
        case CONN_OUTGOING_PLCI:
        case CONN_ACCEPTED:
        case CONN_CONNECTED:
            send_simple(card, DISCONNECT_REQ_SIZE, applid, CAPI_DISCONNECT, CAPI_REQ, 1, plci);
            break;
        case CONN_CONNECT_IND:
            /* A call offered to several applications stays with the others. */
            if (!reject_held_back(capi, card, context, p, entry)) {
                send_reject(card, CONNECT_RESP_SIZE, applid, CAPI_CONNECT, entry.msgno,
                            entry.address, CONNECT_RESP_OFFSET_REJECT);
            }
            break;
        case CONN_DISCONNECT_IND:
            /* The answer to a withdrawn offer stays with the driver while
               another application holds the call, as the down path keeps it. */
            if (OfferAnswerDisconnect(context, c, p)) {
                /* This answer ends a suspended link's call as the link's own
                   would, so a message held for that end follows it. */
                const u8* held = SuspendOnDisconnect(card, applid);
                send_simple(card, DISCONNECT_RESP_SIZE, applid, CAPI_DISCONNECT, CAPI_RESP,
                            entry.msgno, entry.address);
                if (held != nullptr) {
                    send_to_card(card, held);
                }
            }
            break;
        case CONN_CONNECT_B3_IND:
            send_reject(card, CONNECT_B3_RESP_SIZE, applid, CAPI_CONNECT_B3, entry.msgno,
                        entry.address, CONNECT_B3_RESP_OFFSET_REJECT);
            break;
        case CONN_B3_SETUP:
        case CONN_B3_ACTIVE:
            send_simple(card, DISCONNECT_B3_REQ_SIZE, applid, CAPI_DISCONNECT_B3, CAPI_REQ, 1,
                        entry.address);
            break;
        case CONN_DISCONNECT_B3_IND:
            send_simple(card, DISCONNECT_B3_RESP_SIZE, applid, CAPI_DISCONNECT_B3, CAPI_RESP,
                        entry.msgno, entry.address);
            send_simple(card, DISCONNECT_REQ_SIZE, applid, CAPI_DISCONNECT, CAPI_REQ, entry.msgno,
                        plci);
            break;
        case CONN_REJECTED_OR_DISC_REQ:
        case CONN_FREE:
        case CONN_CONNECT_REQ:
        case CONN_CONNECT_B3_REQ:
        case CONN_DISCONNECT_B3_REQ:
        default:
            break;
        }
        /* The card's clearing of an active B3 connection will find no
           application to count it off, so it is counted off as its entry
           goes. */
        if (entry.state == CONN_B3_ACTIVE && card->connections > 0) {
            --card->connections;
        }
        /* Every connection of the card has now been told to close. */
        entry = ConnEntry{};
    }
}

void InitContextRings(Context* context, u16 msg_buffer_size, u32 data_size) {
    SpinLockGuard guard(&context->ring_lock);
    u8* base = ring_base(context);
    context->msg_buffer_size = msg_buffer_size;
    context->msg_start = base;
    context->msg_end = base + msg_buffer_size - 2;
    context->msg_read = context->msg_write = base;
    context->data_start = base + msg_buffer_size;
    context->data_end = context->data_start + data_size;
    context->data_read = context->data_write = context->data_start;
    context->msg_held = context->data_held = nullptr;
    context->msg_count = 0;
    context->data_count = 0;
}

/* ---------------------------------------------------------- rings */

u8* capi_write_msg(Context* context, const u8* message, u8 commit) {
    SpinLockGuard guard(&context->ring_lock);
    return write_msg_locked(context, message, commit);
}

u8* capi_write_data(Context* context, const u8* data, u16 length, u8 commit) {
    SpinLockGuard guard(&context->ring_lock);
    return write_data_locked(context, data, length, commit);
}

namespace {

/* The oldest message, taken off the ring. The ring lock is held. */
const u8* read_msg_locked(Context* context) {
    /* Each get gives back what the one before had fetched. */
    context->msg_held = nullptr;
    context->data_held = nullptr;
    if (context->msg_count == 0) {
        return nullptr;
    }
    if (capi_get_u16(context->msg_read) == CAPI_RING_MARKER) {
        context->msg_read = context->msg_start;
    }
    u8* message = context->msg_read;
    context->msg_held = message;
    context->msg_read += capi_get_u16(message);
    --context->msg_count;
    if (is_message(message, CAPI_DATA_B3, CAPI_IND)) {
        take_data_block(context, message);
    }
    return message;
}

} // namespace

const u8* capi_read_msg_data(Context* context) {
    SpinLockGuard guard(&context->ring_lock);
    return read_msg_locked(context);
}

BOOLEAN capi_take_msg(Context* context, u8* out) {
    SpinLockGuard guard(&context->ring_lock);
    const u8* message = read_msg_locked(context);
    if (message == nullptr) {
        return FALSE;
    }
    const u16 length = capi_get_u16(message);
    RtlCopyMemory(out, message, length < u16{CAPI_MESSAGE_MAX} ? length : u16{CAPI_MESSAGE_MAX});
    return TRUE;
}

void capi_drop_controller_msgs(Context* context, u8 controller) {
    if (context == nullptr || context->msg_start == nullptr) {
        return;
    }
    const u32 data_size = context->data_start != nullptr
                              ? static_cast<u32>(context->data_end - context->data_start)
                              : 0;
    const u32 size = context->msg_buffer_size + data_size;
    u8* keep = static_cast<u8*>(ExAllocatePoolWithTag(NonPagedPool, size, CONTEXT_TAG));
    if (keep == nullptr) {
        return;
    }
    {
        SpinLockGuard guard(&context->ring_lock);
        /* What the application fetched last stays as it is for it. */
        u8* const msg_held = context->msg_held;
        u8* const data_held = context->data_held;
        u32 used = 0;
        while (const u8* m = read_msg_locked(context)) {
            if ((m[CAPI_OFFSET_ADDRESS] & CAPI_CONTROLLER_MASK) == controller) {
                continue;
            }
            const u16 length = capi_get_u16(m);
            const BOOLEAN with_block =
                is_message(m, CAPI_DATA_B3, CAPI_IND) && length >= DATA_B3_SIZE_64;
            /* The block the message's reading freed; one outside the data
               ring cannot be kept. */
            const u8* data = with_block ? context->data_held : nullptr;
            if (with_block && data == nullptr) {
                continue;
            }
            const u16 data_length =
                data != nullptr ? capi_get_u16(m + DATA_B3_OFFSET_LENGTH) : u16{0};
            if (used + length + data_length > size) {
                break;
            }
            RtlCopyMemory(keep + used, m, length);
            if (data_length > 0) {
                RtlCopyMemory(keep + used + length, data, data_length);
            }
            used += length + data_length;
        }
        context->msg_held = msg_held;
        context->data_held = data_held;
        for (u32 at = 0; at < used;) {
            u8* m = keep + at;
            const u16 length = capi_get_u16(m);
            u16 data_length = 0;
            if (is_message(m, CAPI_DATA_B3, CAPI_IND) && length >= DATA_B3_SIZE_64) {
                data_length = capi_get_u16(m + DATA_B3_OFFSET_LENGTH);
                u8* block = write_data_locked(context, m + length, data_length, RING_COMMIT);
                if (block != nullptr) {
                    capi_put_u64(m + DATA_B3_OFFSET_DATA64,
                                 reinterpret_cast<std::uintptr_t>(block));
                    write_msg_locked(context, m, RING_COMMIT);
                }
            } else {
                write_msg_locked(context, m, RING_COMMIT);
            }
            at += length + data_length;
        }
    }
    ExFreePoolWithTag(keep, CONTEXT_TAG);
}

const u8* capi_peek_msg(CapiEntry* capi, u16 applid) {
    DevMLP* bundle;
    const ContextReference found(find_application(capi, applid, &bundle));
    Context* context = found.context;
    if (context == nullptr) {
        return nullptr;
    }
    SpinLockGuard guard(&context->ring_lock);
    if (context->msg_count == 0) {
        return nullptr;
    }
    if (capi_get_u16(context->msg_read) == CAPI_RING_MARKER) {
        return context->msg_start;
    }
    return context->msg_read;
}

void NotifyUser(CapiEntry* capi, Context* context) {
    if (context->signal != nullptr) {
        context->signal(capi, context->applid, context->signal_data);
    }
}

u8 capi_take_lost(CapiEntry* capi, u16 applid) {
    DevMLP* bundle;
    const ContextReference found(find_application(capi, applid, &bundle));
    Context* context = found.context;
    if (context == nullptr) {
        return 0;
    }
    SpinLockGuard guard(&context->ring_lock);
    const u8 lost = context->lost;
    context->lost = 0;
    return lost;
}

void capi_mark_lost(Context* context) {
    SpinLockGuard guard(&context->ring_lock);
    context->lost = 1;
}

BOOLEAN capi_deliver_msg(CapiEntry* capi, Context* context, const u8* message) {
    if (capi_write_msg(context, message, RING_COMMIT) == nullptr) {
        capi_mark_lost(context);
        return FALSE;
    }
    NotifyUser(capi, context);
    return TRUE;
}

BOOLEAN capi_deliver_data_ind(CapiEntry* capi, Context* context, const u8* message,
                              const u8* data) {
    if (message == nullptr || capi_get_u16(message) < DATA_B3_SIZE_32) {
        return FALSE;
    }
    const u16 length = capi_get_u16(message + DATA_B3_OFFSET_LENGTH);
    {
        SpinLockGuard guard(&context->ring_lock);
        u8* block = write_data_locked(context, data, length, RING_COMMIT);
        if (block == nullptr) {
            context->lost = 1;
            return FALSE;
        }
        /* CAPI 2.0 on a 64-bit system: Data is 0 and Data64 holds the
           address. */
        u8 stored[DATA_B3_SIZE_64];
        RtlCopyMemory(stored, message, DATA_B3_SIZE_32);
        capi_put_u16(stored + CAPI_OFFSET_LENGTH, DATA_B3_SIZE_64);
        capi_put_u32(stored + DATA_B3_OFFSET_DATA, 0);
        capi_put_u64(stored + DATA_B3_OFFSET_DATA64, reinterpret_cast<std::uintptr_t>(block));
        if (write_msg_locked(context, stored, RING_COMMIT) == nullptr) {
            /* The message is lost, and with it the block just written. */
            --context->data_count;
            context->data_write = block;
            context->lost = 1;
            return FALSE;
        }
    }
    NotifyUser(capi, context);
    return TRUE;
}

/* ---------------------------------------------------------- notification */

void DropContextNotifications(CapiEntry* capi, const Context* context) {
    if (!signal_data_shared(capi, context)) {
        DropNotifyNodes(capi, context->signal_data);
    }
}

void DropNotifyNodes(CapiEntry* capi, u32 signal_data) {
    LockedList* queues[] = {&capi->pots_queue, &capi->w32_queue, &capi->mlp_queue};
    for (LockedList* queue : queues) {
        if (queue->head.Flink == nullptr) {
            continue; /* never initialised */
        }
        LIST_ENTRY dropped;
        InitializeListHead(&dropped);
        {
            SpinLockGuard guard(&queue->lock);
            for (PLIST_ENTRY entry = queue->head.Flink; entry != &queue->head;) {
                PLIST_ENTRY next = entry->Flink;
                if (CONTAINING_RECORD(entry, NotifyNode, link)->signal_data == signal_data) {
                    RemoveEntryList(entry);
                    InsertTailList(&dropped, entry);
                }
                entry = next;
            }
        }
        while (!IsListEmpty(&dropped)) {
            ExInterlockedInsertTailList(&capi->free_nodes.head, RemoveHeadList(&dropped),
                                        &capi->free_nodes.lock);
        }
    }
}

void SignalPotsThread(CapiEntry* capi, u16, u32 signal_data) {
    QueueNotify(capi, &capi->pots_queue, &capi->pots_event, signal_data);
}

void SignalW32Thread(CapiEntry* capi, u16, u32 signal_data) {
    QueueNotify(capi, &capi->w32_queue, &capi->w32_event, signal_data);
}

void SignalMlpThread(CapiEntry* capi, u16, u32 signal_data) {
    QueueNotify(capi, &capi->mlp_queue, &capi->mlp_event, signal_data);
}

/* ---------------------------------------------------------- exports */

u16 ISDNORVA_capi_register(CapiEntry* capi, u16 msg_buffer_size, u16 max_connections,
                           u16 max_blocks, u16 block_length, Context** out_context, u16* out_applid,
                           u8 named, const char* name, u8 ascending) {
    const auto refuse = [&](const char* text, u16 info) {
        if (out_applid != nullptr) {
            *out_applid = 0;
        }
        log_text(capi, text);
        return info;
    };
    u8 controller = 0;
    if (named) {
        if (name == nullptr) {
            return refuse("CAPI REGISTER - No Name", CAPI_INFO_BLOCK_SIZE_TOO_SMALL);
        }
        if (name[0] == '\0') {
            return refuse("CAPI REGISTER - Name Len == 0", CAPI_INFO_BLOCK_SIZE_TOO_SMALL);
        }
        controller = GetControllerByName(name);
        if (controller == NO_SUCH_NAME) {
            return refuse("CAPI REGISTER - No Card", CAPI_INFO_BLOCK_SIZE_TOO_SMALL);
        }
    }
    /* The minimum is computed in 32 bits; a count of connections whose
       minimum does not fit 16 bits is refused below. */
    u32 msg_size = msg_buffer_size;
    const u32 minimum = CAPI_MSG_BUFFER_PER_CONNECTION * (static_cast<u32>(max_connections) + 1);
    if (msg_size < minimum) {
        msg_size = minimum;
    }
    if (block_length == 0) {
        return refuse("CAPI REGISTER - Zero Block Size", CAPI_INFO_BLOCK_SIZE_TOO_SMALL);
    }
    if (max_connections == 0) {
        return refuse("CAPI REGISTER - Zero Connections", CAPI_INFO_CONNECTIONS_NOT_SUPPORTED);
    }
    if (block_length > CAPI_MAX_BLOCK_LENGTH) {
        return refuse("CAPI REGISTER - Block Size Too Large", CAPI_INFO_BLOCK_SIZE_TOO_LARGE);
    }
    if (max_connections > CAPI_MAX_CONNECTIONS) {
        return refuse("CAPI REGISTER - Too Many Connections", CAPI_INFO_CONNECTIONS_NOT_SUPPORTED);
    }
    const u64 data_size = static_cast<u64>(max_connections) * max_blocks * block_length;
    if (data_size > CAPI_MAX_DATA_RING) {
        return refuse("CAPI REGISTER - Buffer Too Large", CAPI_INFO_BUFFER_TOO_LARGE);
    }
    Context* context = AllocContext(capi, named, msg_size + static_cast<u32>(data_size), ascending);
    if (context == nullptr) {
        return refuse("CAPI REGISTER - Create Context Fail", CAPI_INFO_TOO_MANY_APPLICATIONS);
    }
    if (named) {
        u32 i = 0;
        for (; i + 1 < CARD_NAME_SIZE && name[i] != '\0'; ++i) {
            context->name[i] = name[i];
        }
        context->name[i] = '\0';
        context->controller = controller;
        context->name_index = GetNameInstance(context->name);
        if (controller != 0) {
            context->card = GetCardByIndex(controller - 1u);
        }
    }
    context->max_connections = max_connections;
    context->max_blocks = max_blocks;
    context->block_length = block_length;
    InitContextRings(context, static_cast<u16>(msg_size), static_cast<u32>(data_size));
    const u16 applid = context->applid;
    if (out_applid != nullptr) {
        *out_applid = applid;
    }
    Card* cards[CAPI_CONTROLLERS];
    const u32 count = cards_of(capi, named, context->card, cards);
    for (u32 i = 0; i < count; ++i) {
        F_AddUser(cards[i], applid, max_connections, max_blocks, block_length);
    }
    if (out_context != nullptr) {
        *out_context = context;
    }
    return CAPI_INFO_OK;
}

/* Finds the application and takes it out of its slot in one step, so that a
   second release, or any lookup, of the same ApplID no longer finds it while
   the first release is still cleaning up. */
Context* TakeContext(CapiEntry* capi, u16 applid) {
    if (applid == 0) {
        return nullptr;
    }
    SpinLockGuard guard(&context_lock);
    ContextSlot* slot = find_slot_locked(capi, applid);
    if (slot == nullptr) {
        return nullptr;
    }
    Context* context = slot->context;
    slot->context = nullptr;
    context->slot = nullptr;
    return context;
}

u16 ISDNORVA_capi_release(CapiEntry* capi, u16 applid) {
    Context* context = TakeContext(capi, applid);
    if (context == nullptr) {
        DevMLP* bundle = FindDevMLP(capi, applid);
        if (bundle == nullptr || bundle->client == nullptr) {
            return CAPI_INFO_ILLEGAL_APPLID;
        }
        context = bundle->client;
        FreeDevMLP(capi, bundle);
        /* Back into a slot, so that it is released like any application;
           when every slot is taken it is released from outside one. */
        ResumeContext(capi, context);
        if (TakeContext(capi, applid) != context) {
            /* Every slot was taken: it is released from outside one. */
            SuspendContext(capi, context);
        }
    }
    release_context(capi, context);
    return CAPI_INFO_OK;
}

u16 ISDNORVA_capi_put_message(CapiEntry* capi, u16 applid, const u8* message, u32 given) {
    if (message == nullptr || given < CAPI_MESSAGE_MIN) {
        return CAPI_INFO_ILLEGAL_COMMAND;
    }
    const u16 length = capi_get_u16(message);
    if (length < CAPI_MESSAGE_MIN || length > given) {
        return CAPI_INFO_ILLEGAL_COMMAND;
    }
    DevMLP* bundle;
    const ContextReference found(find_application(capi, applid, &bundle));
    Context* context = found.context;
    if (context == nullptr) {
        char text[48] = "ID = ";
        append_decimal(text, sizeof(text), capi_get_u16(message + CAPI_OFFSET_APPLID));
        append_text(text, sizeof(text), " can't find context");
        log_text(capi, text);
        if (Card* first = GetCardByIndex(0)) {
            Log_Capi(first, message);
        }
        return CAPI_INFO_ILLEGAL_APPLID;
    }
    const u32 controller = capi_get_u32(message + CAPI_OFFSET_ADDRESS) & CAPI_CONTROLLER_MASK;
    if (context->named && controller != context->controller && !context->controller_assigned) {
        return refuse_request(capi, context, message, CAPI_INFO_ILLEGAL_CONTROLLER);
    }
    if (bundle != nullptr) {
        /* The bundle takes a DATA_B3_REQ's data by its length at once: a
           length the client may not send is refused here. */
        const u16 info = check_data_b3_req(context, message, length);
        if (info != CAPI_INFO_OK) {
            return info;
        }
        return MLP_process_msg(bundle, message);
    }
    /* A request whose confirmation could not be stored is not taken: the
       application hears 0x1103 (queue full) now rather than losing the
       confirmation later. */
    if (message[CAPI_OFFSET_SUBCOMMAND] == CAPI_REQ) {
        u8 probe[FACILITY_CONF_SIZE] = {};
        capi_put_u16(probe + CAPI_OFFSET_LENGTH, message[CAPI_OFFSET_COMMAND] == CAPI_FACILITY
                                                     ? u16{FACILITY_CONF_SIZE}
                                                     : u16{DATA_B3_CONF_SIZE});
        if (capi_write_msg(context, probe, RING_TEST) == nullptr) {
            return CAPI_INFO_QUEUE_FULL;
        }
    }
    /* The down path checks a DATA_B3_REQ's lengths itself, after the
       controller, and confirms a refusal to the application. */
    return process_msg(capi, context, message);
}

u16 ISDNORVA_capi_get_message(CapiEntry* capi, u16 applid, const u8** out) {
    DevMLP* bundle;
    const ContextReference found(find_application(capi, applid, &bundle));
    Context* context = found.context;
    if (context == nullptr) {
        return CAPI_INFO_ILLEGAL_APPLID;
    }
    *out = capi_read_msg_data(context);
    if (*out != nullptr && bundle != nullptr) {
        MLP_ClientRead(bundle);
    }
    return *out != nullptr ? CAPI_INFO_OK : CAPI_INFO_QUEUE_EMPTY;
}

u16 ISDNORVA_capi_set_signal(CapiEntry* capi, u16 applid, CapiSignal signal, u32 signal_data) {
    DevMLP* bundle;
    const ContextReference found(find_application(capi, applid, &bundle));
    Context* context = found.context;
    if (context == nullptr) {
        return CAPI_INFO_ILLEGAL_APPLID;
    }
    SpinLockGuard guard(&context->ring_lock);
    context->signal = signal;
    context->signal_data = signal_data;
    return CAPI_INFO_OK;
}

u16 ISDNORVA_GetProfile(CapiEntry* capi, u8* buffer, u16 controller) {
    if (controller != 0) {
        RtlZeroMemory(buffer, CAPI_PROFILE_SIZE);
        Card* card = controller <= CAPI_CONTROLLERS ? GetCardByIndex(controller - 1u) : nullptr;
        if (card != nullptr) {
            RtlCopyMemory(buffer, card->profile, CAPI_PROFILE_SIZE);
        }
    }
    capi_put_u16(buffer, capi->started_cards);
    return CAPI_INFO_OK;
}

u8 ISDNORVA_GetController(CapiEntry* capi, const char* name, u8 by_table) {
    if (by_table) {
        for (u8 instance = 0; name != nullptr && instance < MAX_INSTANCES; ++instance) {
            if (same_card_name(capi->card_names[instance], name)) {
                return instance;
            }
        }
        return NO_SUCH_NAME;
    }
    if (name == nullptr) {
        return 0;
    }
    for (Card* card : capi->cards) {
        if (card != nullptr && same_card_name(card->name, name)) {
            return card->controller;
        }
    }
    static const char port[] = "Port";
    static const char callback[] = "CallBack";
    if (same_card_name(port, name)) {
        return GetControllerByName(port);
    }
    if (same_card_name(callback, name)) {
        /* The caller places a 32-bit token of its function behind the
           name's terminating zero; token 0 takes the function away. */
        const u32 token = capi_get_u32(reinterpret_cast<const u8*>(name) + sizeof(callback));
        capi->callback = reinterpret_cast<OutsideCallback>(KeLookupPointerToken(token));
        return 0;
    }
    return 0;
}

CapiEntry* ISDNORVA_GetCapiPointer() {
    return pstCapiEntry;
}

Card* ISDNORVA_GetCardPointer(u32 controller) {
    if (controller < 1 || controller > CAPI_CONTROLLERS) {
        return nullptr;
    }
    return GetCardByIndex(controller - 1);
}

void ISDNORVA_GetVersion(u8* buffer) {
    capi_put_u16(buffer + 0, 2); /* CAPI major */
    capi_put_u16(buffer + 2, 0); /* CAPI minor */
    capi_put_u16(buffer + 4, 3); /* manufacturer major */
    buffer[6] = 4;               /* manufacturer minor */
    buffer[7] = 7;               /* revision */
}

} // namespace isdnorva
