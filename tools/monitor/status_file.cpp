/* The status file's ring; the model is told in status_file.h. Records may
   lie at any offset, so their heads are read and written with memcpy. */
#include "status_file.h"

#include <cstring>

namespace orva::monitor {

namespace {

constexpr std::uint32_t SPARE_BYTES = 4;

StatusRecord LoadRecord(const std::uint8_t* ring, std::uint32_t offset) {
    StatusRecord record;
    std::memcpy(&record, ring + offset, sizeof record);
    return record;
}

/* A wrap marker lies at `offset`; one may start up to the ring's end, its
   last bytes in the spare bytes. */
bool IsWrapMarker(const std::uint8_t* ring, std::uint32_t offset) {
    if (offset > RING_SIZE) {
        return false;
    }
    std::int32_t sequence;
    std::memcpy(&sequence, ring + offset, sizeof sequence);
    return sequence == kStatusWrapMarker;
}

void StoreWrapMarker(std::uint8_t* ring, std::uint32_t offset) {
    const std::int32_t marker = kStatusWrapMarker;
    std::memcpy(ring + offset, &marker, sizeof marker);
}

/* A record that may be dropped or walked: its head and its data inside
   the ring, no longer than a stored record may be. Sequences run from 1 up
   and after the largest i32 from 1 again (NextStatusSequence): a record or
   header whose sequence is not positive is not sound (and -1 would read as
   a wrap marker). */
bool RecordIsSound(const std::uint8_t* ring, std::uint32_t offset, StatusRecord* record) {
    if (offset > RING_SIZE - RECORD_HEAD_SIZE) {
        return false;
    }
    *record = LoadRecord(ring, offset);
    return record->sequence > 0 && record->length <= MAX_RECORD_DATA &&
           record->length <= RING_SIZE - RECORD_HEAD_SIZE - offset;
}

bool HeaderIsSound(const StatusFileHeader* header) {
    return header->head < RING_SIZE && header->tail <= RING_SIZE &&
           header->viewerOffset <= RING_SIZE && header->nextSequence > 0;
}

} // namespace

static_assert(SPARE_BYTES == kStatusMappingSize - kStatusHeaderSize - kStatusRingSize);

void RenewStatusHeader(StatusFileHeader* header) {
    header->magic = kStatusMagic;
    header->head = 0;
    header->tail = 0;
    header->viewerOffset = 0;
    header->categories = 0;
    header->runCount = 0;
    header->count = 0;
    header->nextSequence = 1;
}

void RepairStatusHeader(StatusView view) {
    StatusFileHeader* header = view.header;
    if (header->count == 0 || header->head > RING_SIZE - RECORD_HEAD_SIZE) {
        RenewStatusHeader(header);
        return;
    }
    const StatusRecord oldest = LoadRecord(view.ring, header->head);
    const std::uint32_t count = StatusSequenceDistance(oldest.sequence, header->nextSequence);
    if (count != header->count) {
        header->count = count;
    }
}

RingCheckResult CheckStatusRing(StatusView view) {
    StatusFileHeader* header = view.header;
    if (!HeaderIsSound(header)) {
        RenewStatusHeader(header);
        return {RingCheck::renewed, 0};
    }
    if (header->count == 0) {
        return {RingCheck::sound, 0};
    }
    std::uint32_t offset = header->head;
    std::uint32_t walked = 0;
    std::uint32_t end = header->head;
    std::int32_t last = 0;
    bool wrapped = false;
    bool fault = false;
    while (walked < header->count) {
        if (IsWrapMarker(view.ring, offset)) {
            /* One marker, and not at head: the oldest record is a record. */
            if (wrapped || walked == 0) {
                fault = true;
                break;
            }
            wrapped = true;
            offset = 0;
            continue;
        }
        StatusRecord record;
        if (!RecordIsSound(view.ring, offset, &record) ||
            (walked > 0 && record.sequence != NextStatusSequence(last))) {
            fault = true;
            break;
        }
        const std::uint32_t next = offset + RECORD_HEAD_SIZE + record.length;
        /* Behind the wrap the ring ends where the oldest record begins. */
        if (wrapped && next > header->head) {
            fault = true;
            break;
        }
        last = record.sequence;
        end = next;
        offset = next;
        ++walked;
    }
    if (walked == 0) {
        RenewStatusHeader(header);
        return {RingCheck::renewed, 0};
    }
    if (!fault && end == header->tail && header->nextSequence == NextStatusSequence(last)) {
        return {RingCheck::sound, walked};
    }
    header->tail = end;
    header->nextSequence = NextStatusSequence(last);
    header->count = walked;
    header->viewerOffset = 0;
    if (header->runCount > walked) {
        header->runCount = walked;
    }
    return {RingCheck::cut, walked};
}

OpenedRing PrepareStatusRing(StatusView view, bool fresh) {
    if (fresh || view.header->magic != kStatusMagic) {
        RenewStatusHeader(view.header);
        return {true, {RingCheck::sound, 0}};
    }
    const RingCheckResult check = CheckStatusRing(view);
    RepairStatusHeader(view);
    return {false, check};
}

namespace {

/* Moves tail and head until `size` bytes are free at tail, dropping the
   oldest records; false when a record to drop was not sound, and the ring
   has been emptied. */
bool MakeRoom(StatusView view, std::uint32_t size) {
    StatusFileHeader* header = view.header;
    std::uint8_t* ring = view.ring;
    if (header->count == 0) {
        /* An empty ring starts at 0 (RenewStatusHeader and
           RepairStatusHeader leave it so). */
        header->head = 0;
        header->tail = 0;
        header->viewerOffset = 0;
        return true;
    }
    if (header->tail > header->head) {
        /* Free: from tail to the ring's end, and from 0 to head. */
        if (size <= RING_SIZE - header->tail) {
            return true;
        }
        StoreWrapMarker(ring, header->tail);
        if (header->viewerOffset >= header->tail) {
            header->viewerOffset = 0;
        }
        header->tail = 0;
    }
    /* Tail at or below head: free from tail to head. */
    std::uint32_t free = header->head - header->tail;
    while (free < size) {
        /* The oldest record's sequence follows from the count. */
        StatusRecord oldest;
        if (!RecordIsSound(ring, header->head, &oldest) ||
            StatusSequenceDistance(oldest.sequence, header->nextSequence) != header->count) {
            RenewStatusHeader(header);
            return false;
        }
        const std::uint32_t dropped = RECORD_HEAD_SIZE + oldest.length;
        free += dropped;
        header->head += dropped;
        --header->count;
        if (header->runCount > header->count) {
            header->runCount = header->count;
        }
        if (header->count == 0) {
            header->head = 0;
            header->tail = 0;
            header->viewerOffset = 0;
            return true;
        }
        if (IsWrapMarker(ring, header->head)) {
            free += RING_SIZE - header->head;
            header->head = 0;
            if (free < size) {
                /* The room between tail and the ring's end is too small:
                   the record goes to 0, behind what is dropped there. */
                StoreWrapMarker(ring, header->tail);
                if (header->viewerOffset >= header->tail) {
                    header->viewerOffset = 0;
                }
                header->tail = 0;
                free = 0;
            }
        }
    }
    return true;
}

} // namespace

StatusRecord* StoreStatusRecord(StatusView view, const StatusRecordFields& fields,
                                const std::uint8_t* data, bool* renewed) {
    StatusFileHeader* header = view.header;
    const std::uint16_t length = fields.length <= MAX_RECORD_DATA ? fields.length : MAX_RECORD_DATA;
    const std::uint32_t size = RECORD_HEAD_SIZE + length;
    bool sound = HeaderIsSound(header);
    if (!sound) {
        RenewStatusHeader(header);
    } else {
        sound = MakeRoom(view, size);
    }
    const std::uint32_t at = header->tail;
    if (header->viewerOffset > at && header->viewerOffset <= at + size) {
        header->viewerOffset = header->head;
    }
    StatusRecord record{};
    record.sequence = header->nextSequence;
    record.timeStamp = fields.timeStamp;
    record.length = length;
    record.secondLength = fields.secondLength;
    record.direction = fields.direction;
    record.slot = fields.slot;
    record.category = fields.category;
    record.type = fields.type;
    std::memcpy(view.ring + at, &record, sizeof record);
    if (length > 0) {
        std::memcpy(view.ring + at + RECORD_HEAD_SIZE, data, length);
    }
    header->tail = at + size;
    ++header->count;
    ++header->runCount;
    header->categories |= fields.category;
    header->nextSequence = NextStatusSequence(header->nextSequence);
    header->newestTime = fields.timeStamp;
    if (renewed != nullptr) {
        *renewed = !sound;
    }
    return RecordAt(view, at);
}

} // namespace orva::monitor
