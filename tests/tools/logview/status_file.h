// A status file's mapping in memory, written as the status monitor writes
// it: the header, the ring and the spare bytes behind it; records appended
// at the tail, the oldest dropped for room, a wrap marker where the ring's
// end leaves too little, and the viewer offset moved to the head when the
// new record covers it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "logview.h"
#include "viewer.h"

namespace orva::logview::testing {

class StatusFile {
  public:
    StatusFile() : bytes_(monitor::kStatusMappingSize, 0) {
        header().magic = monitor::kStatusMagic;
        header().nextSequence = 1;
        context.statusHeader = &header();
        context.statusRing = ring();
    }
    StatusFileHeader& header() { return *reinterpret_cast<StatusFileHeader*>(bytes_.data()); }
    std::uint8_t* ring() { return bytes_.data() + monitor::kStatusHeaderSize; }
    // The header of the record at `offset`, and its change: records lie at
    // any byte offset, so they are copied, not pointed at.
    StatusRecord at(std::uint32_t offset) {
        StatusRecord r;
        std::memcpy(&r, ring() + offset, sizeof r);
        return r;
    }
    void put(std::uint32_t offset, const StatusRecord& r) {
        std::memcpy(ring() + offset, &r, sizeof r);
    }

    // Appends a record; returns its offset.
    std::uint32_t append(std::uint8_t type, std::uint8_t category, std::uint8_t slot,
                         const std::vector<std::uint8_t>& data) {
        StatusFileHeader& h = header();
        const std::uint32_t n = static_cast<std::uint32_t>(sizeof(StatusRecord) + data.size());
        if (h.count != 0) {
            if (h.tail > h.head) {
                if (n > RING_SIZE - h.tail) {
                    wrap();
                }
            }
            if (h.tail <= h.head) {
                std::uint32_t free = h.head - h.tail;
                while (free < n) {
                    free += dropOldest();
                    std::int32_t marker;
                    std::memcpy(&marker, ring() + h.head, 4);
                    if (marker == monitor::kStatusWrapMarker) {
                        free += RING_SIZE - h.head;
                        h.head = 0;
                        if (free < n) {
                            wrap();
                            free = dropOldest();
                        }
                    }
                }
            }
            if (h.viewerOffset > h.tail && h.viewerOffset <= h.tail + n) {
                h.viewerOffset = h.head;
            }
        }
        const std::uint32_t offset = h.tail;
        StatusRecord r{};
        r.sequence = h.nextSequence;
        h.nextSequence = monitor::NextStatusSequence(h.nextSequence);
        r.timeStamp = {0x12345678, 0x01D9ABCD};
        r.length = static_cast<std::uint16_t>(data.size());
        r.secondLength = r.length;
        r.slot = slot;
        r.category = category;
        r.type = type;
        std::memcpy(ring() + offset, &r, sizeof r);
        if (!data.empty()) {
            std::memcpy(ring() + offset + sizeof r, data.data(), data.size());
        }
        h.tail += n;
        ++h.count;
        ++h.runCount;
        h.categories |= category;
        return offset;
    }

    // A monitor text (type 6, category 0x80) of one line.
    std::uint32_t text(const std::string& t, std::uint8_t category = CATEGORY_SYSTEM,
                       std::uint8_t slot = 15) {
        std::vector<std::uint8_t> data(t.begin(), t.end());
        data.push_back(0);
        return append(category == CATEGORY_SYSTEM ? 6 : 3, category, slot, data);
    }

    MonitorContext context{};

  private:
    void wrap() {
        StatusFileHeader& h = header();
        const std::int32_t marker = monitor::kStatusWrapMarker;
        std::memcpy(ring() + h.tail, &marker, 4);
        if (h.viewerOffset >= h.tail) {
            h.viewerOffset = 0;
        }
        h.tail = 0;
    }
    std::uint32_t dropOldest() {
        StatusFileHeader& h = header();
        const std::uint32_t size =
            static_cast<std::uint32_t>(sizeof(StatusRecord)) + at(h.head).length;
        h.head += size;
        --h.count;
        if (h.runCount > h.count) {
            h.runCount = h.count;
        }
        return size;
    }

    std::vector<std::uint8_t> bytes_;
};

} // namespace orva::logview::testing
