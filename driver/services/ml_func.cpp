/* Multilink PPP on a bundle (RFC 1990, the long sequence number format):
   the send ring of the links that carry multilink traffic, the client's
   frames sent as fragments, and the reassembly window that puts the
   peer's fragments back in order.

   Every client frame leaves as one fragment with both the Beginning and
   the Ending bit set, on the link of the send ring with the fewest
   unconfirmed frames. The peer may split its frames: a fragment is kept
   in the slot of its sequence number modulo 32 until the expected number
   reaches it; a frame is rebuilt when its last fragment is passed with
   every fragment before it back to its first. A gap left by a lost
   fragment is skipped once one numbered at least 15 beyond it has come,
   or 500 ms after one numbered at least 3 beyond it (sooner while a link
   has just left the ring). Everything here runs under the bundle's lock:
   on the putting thread for the client's frames, on the multilink thread
   for the line's fragments and the sequence timer's work. */
#include "mlp.h"

#include "capi20.h"
#include "capi_message.h"
#include "mlp_apps.h"

#include <cstring>

namespace isdnorva {

namespace {

enum : u32 {
    MP_HEADER = 4,
    OLD_DISTANCE = 1000, /* this close below the expected number: old */
    GAP_SKIP = 15,
    GAP_TIMER = 3,
    PPP_PROTOCOL_MP = 0x003D,
};

enum : u8 {
    MP_FLAG_BEGIN = 0x80,
    MP_FLAG_END = 0x40,
    MP_FLAGS_WHOLE = MP_FLAG_BEGIN | MP_FLAG_END,
    MP_FLAGS_KIND = 0xF0,
};

u32 next_number(u32 number, u32 wrap) {
    return number + 1 >= wrap ? 0 : number + 1;
}

MLPWindowEntry& slot_of(DevMLP* bundle, u32 sequence) {
    return bundle->window[sequence % MLP_WINDOW];
}

/* The distance of a number ahead of the expected one, across the wrap. */
u32 ahead(const DevMLP* bundle, u32 sequence) {
    const u32 expected = bundle->ppp.expected;
    return sequence >= expected ? sequence - expected
                                : bundle->ppp.receive_wrap - expected + sequence;
}

/* How far ahead of the expected number the nearest and the farthest slot
   not yet passed are, and the nearest one's number; FALSE when there are
   none. */
BOOLEAN get_sequence(const DevMLP* bundle, u32* lowest, u32* highest, u32* nearest) {
    BOOLEAN any = FALSE;
    for (const MLPWindowEntry& entry : bundle->window) {
        if (!entry.valid || entry.passed) {
            continue;
        }
        const u32 distance = ahead(bundle, entry.sequence);
        if (distance >= bundle->ppp.receive_wrap / 2) {
            continue; /* behind the expected number, not ahead */
        }
        if (!any || distance < *lowest) {
            *lowest = distance;
            *nearest = entry.sequence;
        }
        if (!any || distance > *highest) {
            *highest = distance;
        }
        any = TRUE;
    }
    return any;
}

void free_slot(DevMLP* bundle, MLPWindowEntry& entry) {
    if (entry.valid && bundle->ppp.queued != 0) {
        --bundle->ppp.queued;
    }
    entry.valid = 0;
    entry.passed = 0;
}

/* Whether the slot of `sequence` ends a frame whose every fragment is in
   the window: the number of fragments and the first one's number. */
u32 all_pkts_rcvd(DevMLP* bundle, u32 sequence, u32* first) {
    const MLPWindowEntry& end = slot_of(bundle, sequence);
    if (end.kind == MP_FRAGMENT_WHOLE) {
        *first = sequence;
        return 1;
    }
    if (end.kind != MP_FRAGMENT_LAST) {
        return 0;
    }
    const u32 wrap = bundle->ppp.receive_wrap;
    u32 number = sequence;
    for (u32 count = 2; count <= MLP_WINDOW; ++count) {
        number = number == 0 ? wrap - 1 : number - 1;
        const MLPWindowEntry& entry = slot_of(bundle, number);
        if (!entry.valid || entry.sequence != number) {
            return 0; /* a fragment of the frame is missing */
        }
        if (entry.kind == MP_FRAGMENT_FIRST) {
            *first = number;
            return count;
        }
        if (entry.kind != MP_FRAGMENT_MIDDLE) {
            return 0;
        }
    }
    return 0;
}

/* Rebuilds the frame of `count` fragments from `first` and gives it to the
   client; the slots are free afterwards. */
void reassemble_mp_pkt(DevMLP* bundle, u32 count, u32 first) {
    u8* out = bundle->receive;
    u32 length = 0;
    if (!bundle->master->ppp.acfc) {
        out[length++] = 0xFF;
        out[length++] = 0x03;
    }
    const u32 prefix = length;
    BOOLEAN spoiled = FALSE;
    u32 number = first;
    for (u32 i = 0; i < count; ++i) {
        MLPWindowEntry& entry = slot_of(bundle, number);
        if (!entry.valid || entry.buffer == nullptr || length + entry.length > MLP_RECEIVE_SIZE) {
            spoiled = TRUE;
        } else {
            std::memcpy(out + length, entry.buffer + 1, entry.length);
            length += entry.length;
        }
        free_slot(bundle, entry);
        number = next_number(number, bundle->ppp.receive_wrap);
    }
    if (!spoiled && length > prefix) {
        receive_sync_ppp(bundle, out, static_cast<u16>(length));
    }
}

/* Passes on the fragments from the expected number while they are there. */
void pass_in_order(DevMLP* bundle) {
    MLPPppBundle& ppp = bundle->ppp;
    for (;;) {
        MLPWindowEntry& entry = slot_of(bundle, ppp.expected);
        if (!entry.valid || entry.passed || entry.sequence != ppp.expected) {
            return;
        }
        const u32 sequence = ppp.expected;
        entry.passed = 1;
        ppp.expected = next_number(ppp.expected, ppp.receive_wrap);
        if (bundle->sequence_armed) {
            KeCancelTimer(&bundle->sequence_timer);
            bundle->sequence_armed = 0;
        }
        u32 first = 0;
        if (const u32 count = all_pkts_rcvd(bundle, sequence, &first)) {
            reassemble_mp_pkt(bundle, count, first);
        }
    }
}

void start_sequence_timer(DevMLP* bundle) {
    if (bundle->sequence_armed) {
        return;
    }
    bundle->sequence_armed = 1;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(MLP_SEQUENCE_MS) * 10000;
    KeSetTimer(&bundle->sequence_timer, due, &bundle->sequence_dpc);
}

/* Skips a gap before the nearest waiting fragment when far enough ahead
   ones have come; TRUE when it did. Distances are counted from the
   expected number across the wrap, so that a window holding numbers on
   both sides of it is judged as any other. */
BOOLEAN skip_gap(DevMLP* bundle) {
    MLPPppBundle& ppp = bundle->ppp;
    u32 lowest = 0;
    u32 highest = 0;
    u32 nearest = 0;
    if (!get_sequence(bundle, &lowest, &highest, &nearest) || lowest == 0) {
        return FALSE;
    }
    const BOOLEAN settling = bundle->drop_settle != 0;
    const u32 near = settling ? (ppp.multilink_links <= 1 ? 1u : 3u) : u32{GAP_SKIP};
    if (highest >= near) {
        ppp.expected = nearest;
        return TRUE;
    }
    if (!settling && highest >= GAP_TIMER) {
        start_sequence_timer(bundle);
    }
    return FALSE;
}

/* A fragment of `length` data bytes is stored in its slot. */
BOOLEAN store_fragment(DevMLP* bundle, u32 sequence, u8 kind, const u8* data, u32 length) {
    MLPWindowEntry& entry = slot_of(bundle, sequence);
    if (entry.buffer == nullptr || length > MLPQ_DATA_SIZE) {
        return FALSE;
    }
    free_slot(bundle, entry);
    std::memcpy(entry.buffer + 1, data, length);
    entry.length = static_cast<u16>(length);
    entry.sequence = sequence;
    entry.kind = kind;
    entry.valid = 1;
    ++bundle->ppp.queued;
    return TRUE;
}

u8 kind_of(u8 flags) {
    switch (flags & MP_FLAGS_KIND) {
    case MP_FLAG_BEGIN:
        return MP_FRAGMENT_FIRST;
    case 0:
        return MP_FRAGMENT_MIDDLE;
    case MP_FLAG_END:
        return MP_FRAGMENT_LAST;
    case MP_FLAGS_WHOLE:
        return MP_FRAGMENT_WHOLE;
    default:
        return 0;
    }
}

/* The PPP and multilink headers of a fragment; the bytes written. */
u16 init_mp_l2(DevMLP* bundle, const MP* link, u8* out, u8 flags) {
    u16 at = 0;
    if (!link->ppp.acfc) {
        out[at++] = 0xFF;
        out[at++] = 0x03;
    }
    if (!link->ppp.pfc) {
        out[at++] = 0x00;
    }
    out[at++] = PPP_PROTOCOL_MP;
    const u32 sequence = bundle->ppp.send_sequence;
    out[at++] = flags;
    out[at++] = static_cast<u8>(sequence >> 16);
    out[at++] = static_cast<u8>(sequence >> 8);
    out[at++] = static_cast<u8>(sequence);
    return at;
}

} // namespace

/* ---------------------------------------------------------- the send ring */

MP* GetSendTail(DevMLP* bundle) {
    MP* cursor = bundle->send_cursor;
    if (cursor == nullptr) {
        return nullptr;
    }
    MP* tail = cursor;
    while (tail->ring_next != cursor) {
        tail = tail->ring_next;
    }
    return tail;
}

void AddSendLink(DevMLP* bundle, MP* link) {
    if (link->ring_next != nullptr) {
        return;
    }
    if (bundle->send_cursor == nullptr) {
        link->ring_next = link;
        bundle->send_cursor = link;
    } else {
        MP* tail = GetSendTail(bundle);
        tail->ring_next = link;
        link->ring_next = bundle->send_cursor;
    }
    if (bundle->busy != 0) {
        --bundle->busy;
    }
    ResetCounter(bundle);
    SendSlaveUp(link);
}

void DelSendLink(DevMLP* bundle, MP* link) {
    if (link->ring_next == nullptr) {
        return;
    }
    MP* before = link;
    while (before->ring_next != link) {
        before = before->ring_next;
    }
    if (before == link) {
        bundle->send_cursor = nullptr; /* it was alone */
    } else {
        before->ring_next = link->ring_next;
        if (bundle->send_cursor == link) {
            bundle->send_cursor = link->ring_next;
        }
    }
    link->ring_next = nullptr;
    ++bundle->busy;
    SendSlaveDown(link);
}

void IncMPLink(DevMLP* bundle) {
    MLPPppBundle& ppp = bundle->ppp;
    if (ppp.multilink_links < MLP_LINKS_MAX) {
        ++ppp.multilink_links;
    }
    ppp.multilink_active = ppp.multilink_links >= 2;
}

void DecMPLink(DevMLP* bundle) {
    MLPPppBundle& ppp = bundle->ppp;
    if (ppp.multilink_links != 0) {
        --ppp.multilink_links;
    }
    ppp.multilink_active = ppp.multilink_links >= 2;
}

void SetMPLink(DevMLP* bundle, u8 count) {
    while (bundle->ppp.multilink_links < count && bundle->ppp.multilink_links < MLP_LINKS_MAX) {
        IncMPLink(bundle);
    }
    while (bundle->ppp.multilink_links > count) {
        DecMPLink(bundle);
    }
}

MP* GetNextAvailableLink(DevMLP* bundle) {
    MP* cursor = bundle->send_cursor;
    if (cursor == nullptr || cursor->ppp.lcp_flags != LCP_OPEN) {
        return nullptr;
    }
    MP* best = cursor;
    for (MP* link = cursor->ring_next; link != cursor; link = link->ring_next) {
        if (link->unconfirmed < best->unconfirmed) {
            best = link;
        } else if (link->unconfirmed == best->unconfirmed && best == cursor) {
            best = link;
        }
    }
    bundle->send_cursor = best;
    return best;
}

/* ---------------------------------------------------------- fragments */

void clear_queue(DevMLP* bundle) {
    for (MLPWindowEntry& entry : bundle->window) {
        entry.valid = 0;
        entry.passed = 0;
    }
    bundle->ppp.expected = 0;
    bundle->ppp.queued = 0;
    bundle->ppp.fragments_seen = 0;
    if (bundle->sequence_armed) {
        KeCancelTimer(&bundle->sequence_timer);
        bundle->sequence_armed = 0;
    }
}

u16 send_mp(DevMLP* bundle, const u8* request, const u8* frame, u16 length) {
    if (length >= 2 && frame[0] == 0xFF && frame[1] == 0x03) {
        frame += 2;
        length = static_cast<u16>(length - 2);
    }
    /* The fragment must fit a link's block: its headers take 8 bytes. */
    if (u32{length} + 8 > MLP_LINK_BLOCK_LENGTH) {
        return CAPI_INFO_DATA_LENGTH_NOT_SUPPORTED;
    }
    MP* link = GetNextAvailableLink(bundle);
    if (link == nullptr) {
        return CAPI_INFO_BUSY;
    }
    u16 info = CAPI_INFO_BUSY;
    MP* const first = link;
    do {
        u8* m = bundle->fragment;
        std::memcpy(m, request, DATA_B3_SIZE_32);
        capi_put_u16(m + CAPI_OFFSET_LENGTH, DATA_B3_SIZE_64);
        capi_put_u16(m + CAPI_OFFSET_APPLID, link->applid);
        capi_put_u32(m + CAPI_OFFSET_ADDRESS, link->address);
        u8* data = m + DATA_B3_SIZE_64;
        capi_put_u32(m + DATA_B3_OFFSET_DATA, 0);
        capi_put_u64(m + DATA_B3_OFFSET_DATA64, reinterpret_cast<std::uintptr_t>(data));
        const u16 header = init_mp_l2(bundle, link, data, MP_FLAGS_WHOLE);
        std::memcpy(data + header, frame, length);
        capi_put_u16(m + DATA_B3_OFFSET_LENGTH, static_cast<u16>(header + length));
        info = ISDNORVA_capi_put_message(bundle->capi, link->applid, m, DATA_B3_SIZE_64);
        if (info == CAPI_INFO_OK) {
            /* The number is used only by a fragment that went out. */
            bundle->ppp.send_sequence =
                next_number(bundle->ppp.send_sequence, bundle->ppp.send_wrap);
            ++link->unconfirmed;
            bundle->send_cursor = link;
            return CAPI_INFO_OK;
        }
        link = link->ring_next;
    } while (link != nullptr && link != first);
    return info;
}

void handle_mp_pkt(MP* link, const u8* frame, u16 length, u16 at) {
    DevMLP* bundle = link->bundle;
    MLPPppBundle& ppp = bundle->ppp;
    if (u32{at} + MP_HEADER > length) {
        return; /* shorter than its header */
    }
    const u8 flags = frame[at];
    const u32 sequence = static_cast<u32>(frame[at + 1]) << 16 |
                         static_cast<u32>(frame[at + 2]) << 8 | frame[at + 3];
    if (link->sequence_zero_check) {
        /* A slave whose first fragment restarts the numbering while the
           bundle's fragments were flowing belongs to another bundle. */
        link->sequence_zero_check = 0;
        if (sequence == 0 && ppp.fragments_seen && !IsMaster(link)) {
            MLP_DropLink(link);
        }
    }
    ppp.fragments_seen = 1;
    if (sequence >= ppp.receive_wrap) {
        return;
    }
    if (ahead(bundle, sequence) > ppp.receive_wrap - OLD_DISTANCE) {
        return; /* less than 1000 below the expected number: old */
    }
    const u8 kind = kind_of(flags);
    if (kind == 0) {
        return;
    }
    if (!store_fragment(bundle, sequence, kind, frame + at + MP_HEADER,
                        u32{length} - at - MP_HEADER)) {
        return;
    }
    do {
        pass_in_order(bundle);
    } while (skip_gap(bundle));
}

void SeqProc(DevMLP* bundle) {
    bundle->sequence_armed = 0;
    for (;;) {
        u32 lowest = 0;
        u32 highest = 0;
        u32 nearest = 0;
        if (!get_sequence(bundle, &lowest, &highest, &nearest) || lowest == 0 ||
            highest < GAP_TIMER) {
            return;
        }
        bundle->ppp.expected = nearest;
        pass_in_order(bundle);
    }
}

} // namespace isdnorva
