/* The status file's ring: the 52-byte header and the 0x40000-byte ring of
   records behind it, as the monitor maps them. Portable code: no windows.h,
   so that the same sources build natively (table tests, fuzzing,
   benchmarks) and with mingw-w64 into orvamon.

   Model. Records lie back to back from `head` (the oldest) to `tail` (where
   the next one goes); a record never straddles the ring's end: where the
   next one would not fit, a wrap marker (sequence -1) says that the ring
   goes on at offset 0, and the four spare bytes behind the ring hold a
   marker written less than four bytes before the end. An append drops the
   oldest records until the new one fits.

   Outside input. The file outlives the monitor, and any process of the user
   may write it: nothing in the header or the ring is trusted. Opening walks
   the whole ring (CheckStatusRing) and cuts it behind the last sound
   record; an append checks the header's offsets and every record it drops,
   and renews the header rather than write outside the ring.

   Locking is the caller's: every function here runs while the caller holds
   the mutex "ISDNORVA_LOG". */
#pragma once

#include <cstddef>
#include <cstdint>

#include "orva/monitor.h"

namespace orva::monitor {

inline constexpr std::uint32_t RING_SIZE = kStatusRingSize;
inline constexpr std::uint32_t RECORD_HEAD_SIZE = sizeof(StatusRecord);
/* The driver's records are at most 2040 bytes and their 12-byte head is not
   stored: a stored record takes at most 2048 bytes. */
inline constexpr std::uint16_t MAX_RECORD_DATA = 2028;

/* The mapped view: the header, then the ring and its four spare bytes. */
struct StatusView {
    StatusFileHeader* header;
    std::uint8_t* ring;
};

/* What the caller stores: the record's head fields. The sequence number is
   the file's. */
struct StatusRecordFields {
    std::uint8_t type;
    std::uint8_t slot;
    std::uint8_t category;
    std::uint8_t direction;
    FileTime timeStamp;
    std::uint16_t length; /* data bytes, at most MAX_RECORD_DATA */
    std::uint16_t secondLength;
};

/* An empty ring: magic, head, tail, viewer offset, categories, run count and
   count 0, next sequence 1. The times stay. */
void RenewStatusHeader(StatusFileHeader* header);

/* For an existing file with a valid header: an empty ring gets the values
   of RenewStatusHeader; otherwise the count follows from the next sequence
   and the sequence at head. */
void RepairStatusHeader(StatusView view);

enum class RingCheck : std::uint8_t {
    sound,   /* the header and every record agree */
    cut,     /* the ring now ends behind the last sound record */
    renewed, /* nothing at head was sound: the ring is empty */
};

struct RingCheckResult {
    RingCheck outcome;
    std::uint32_t records; /* records kept */
};

/* The walk of the open: head below 0x40000, tail and viewer offset at most
   0x40000, a positive next sequence; from head, count records whose
   sequences are positive and rise by 1 (from the largest i32 to 1), each
   at most MAX_RECORD_DATA long and inside the ring, with at most one wrap
   marker and no record reaching back into the ones walked, ending at
   tail, the next sequence behind the last. A fault cuts the ring behind the last
   sound record (tail and next sequence behind it, the count from the walk,
   viewer offset 0); a fault at head renews the header. */
RingCheckResult CheckStatusRing(StatusView view);

/* The start of a run on a mapped file: a fresh run, or a header that is not
   one, renews the header; otherwise the ring is checked and the header
   repaired. The caller then appends its texts and starts the run. */
struct OpenedRing {
    bool renewed;          /* the header was renewed as asked or as its magic said */
    RingCheckResult check; /* the check of a kept ring */
};
OpenedRing PrepareStatusRing(StatusView view, bool fresh);

/* Appends one record and returns its place in the ring. `renewed` (when
   given) tells whether the header's offsets or a dropped record were not
   sound, so that the ring was emptied first. */
StatusRecord* StoreStatusRecord(StatusView view, const StatusRecordFields& fields,
                                const std::uint8_t* data, bool* renewed = nullptr);

/* The record at a ring offset (no check). */
inline StatusRecord* RecordAt(StatusView view, std::uint32_t offset) {
    return reinterpret_cast<StatusRecord*>(view.ring + offset);
}

} // namespace orva::monitor
