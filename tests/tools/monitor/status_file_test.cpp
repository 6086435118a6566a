// The status file's ring: appends with wrap markers and the dropping of the
// oldest records, the viewer offset, and the check of the open that cuts a
// damaged ring behind its last sound record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "status_file.h"

namespace orva::monitor {
namespace {

// A mapped image of the whole file.
class Image {
  public:
    Image() : bytes_(kStatusMappingSize, 0xCC) { RenewStatusHeader(header()); }

    StatusFileHeader* header() { return reinterpret_cast<StatusFileHeader*>(bytes_.data()); }
    std::uint8_t* ring() { return bytes_.data() + kStatusHeaderSize; }
    StatusView view() { return {header(), ring()}; }

    // Appends a record of `length` data bytes, each the low byte of its
    // sequence; returns its ring offset.
    std::uint32_t append(std::uint16_t length, bool* renewed = nullptr) {
        std::vector<std::uint8_t> data(length, static_cast<std::uint8_t>(header()->nextSequence));
        StatusRecordFields fields{};
        fields.type = 3;
        fields.slot = 1;
        fields.category = kCategoryD;
        fields.timeStamp = {static_cast<std::uint32_t>(header()->nextSequence), 7};
        fields.length = length;
        fields.secondLength = length;
        const StatusRecord* at = StoreStatusRecord(view(), fields, data.data(), renewed);
        return static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(at) - ring());
    }

    StatusRecord at(std::uint32_t offset) {
        StatusRecord r;
        std::memcpy(&r, ring() + offset, sizeof r);
        return r;
    }
    std::int32_t word(std::uint32_t offset) {
        std::int32_t w;
        std::memcpy(&w, ring() + offset, sizeof w);
        return w;
    }
    void put_word(std::uint32_t offset, std::int32_t w) { std::memcpy(ring() + offset, &w, 4); }
    void put_length(std::uint32_t offset, std::uint16_t length) {
        std::memcpy(ring() + offset + 12, &length, 2);
    }

  private:
    std::vector<std::uint8_t> bytes_;
};

// Every record from head to tail, as the viewer would walk them.
std::vector<std::int32_t> sequences(Image& image) {
    std::vector<std::int32_t> out;
    std::uint32_t offset = image.header()->head;
    for (std::uint32_t i = 0; i < image.header()->count; ++i) {
        if (image.word(offset) == kStatusWrapMarker) {
            offset = 0;
        }
        const StatusRecord r = image.at(offset);
        out.push_back(r.sequence);
        offset += RECORD_HEAD_SIZE + r.length;
    }
    EXPECT_EQ(offset, image.header()->tail);
    return out;
}

// Fills the ring with records of `length` until the tail lies within
// `before` bytes of the end without a wrap; returns the offset of the last.
std::uint32_t fill_until(Image& image, std::uint16_t length, std::uint32_t before) {
    std::uint32_t last = 0;
    while (RING_SIZE - image.header()->tail > before) {
        last = image.append(length);
    }
    return last;
}

TEST(StatusRing, AFreshRingTakesRecordsBackToBack) {
    Image image;
    EXPECT_EQ(image.append(10), 0u);
    EXPECT_EQ(image.append(0), 30u);
    EXPECT_EQ(image.append(2028), 50u);
    const StatusFileHeader& h = *image.header();
    EXPECT_EQ(h.count, 3u);
    EXPECT_EQ(h.runCount, 3u);
    EXPECT_EQ(h.tail, 50u + 20 + 2028);
    EXPECT_EQ(h.nextSequence, 4);
    EXPECT_EQ(h.categories, kCategoryD);
    EXPECT_EQ(h.newestTime.low, 3u);
    const StatusRecord third = image.at(50);
    EXPECT_EQ(third.sequence, 3);
    EXPECT_EQ(third.length, 2028);
    EXPECT_EQ(third.type, 3);
    EXPECT_EQ(third.slot, 1);
    EXPECT_EQ(image.ring()[50 + 20 + 2027], 3);
    // A longer record than any driver record is cut to the largest.
    image.append(3000);
    EXPECT_EQ(image.at(50 + 20 + 2028).length, MAX_RECORD_DATA);
}

TEST(StatusRing, ARecordThatDoesNotFitBeforeTheEndGoesToZeroBehindAWrapMarker) {
    Image image;
    // Records of 80 bytes from 0: the tail ends 40 bytes before the end
    // (0x40000 = 3276 * 80 + 64, so first walk to 64 bytes left and then
    // take 24 more with one smaller record).
    fill_until(image, 60, 80);
    image.append(4);
    ASSERT_EQ(RING_SIZE - image.header()->tail, 40u);
    const std::uint32_t old_tail = image.header()->tail;
    const std::int32_t oldest = image.at(0).sequence;
    EXPECT_EQ(image.append(60), 0u);
    EXPECT_EQ(image.word(old_tail), kStatusWrapMarker);
    // The one record at 0 (80 bytes) made room; head moved behind it.
    EXPECT_EQ(image.header()->head, 80u);
    EXPECT_EQ(image.header()->tail, 80u);
    EXPECT_EQ(image.at(80).sequence, oldest + 1);
    const auto seq = sequences(image);
    ASSERT_EQ(seq.size(), image.header()->count);
    for (std::size_t i = 1; i < seq.size(); ++i) {
        EXPECT_EQ(seq[i], seq[i - 1] + 1);
    }
    EXPECT_EQ(CheckStatusRing(image.view()).outcome, RingCheck::sound);
}

TEST(StatusRing, DroppingTheRecordBeforeAWrapMarkerCountsTheEndAsFree) {
    Image image;
    fill_until(image, 60, 80);
    image.append(4);
    image.append(60); // wraps: marker 40 bytes before the end
    // Go round until head is the 24-byte record right before the marker.
    while (image.header()->head != RING_SIZE - 40 - 24) {
        image.append(60);
    }
    ASSERT_EQ(image.word(RING_SIZE - 40), kStatusWrapMarker);
    const std::uint32_t tail = image.header()->tail;
    // Dropping it frees its 24 bytes and the 40 behind it: head goes to 0,
    // and a record of 60 bytes in all still goes to tail.
    image.append(40);
    EXPECT_EQ(image.header()->head, 0u);
    EXPECT_EQ(image.header()->tail, tail + 60);
    EXPECT_EQ(CheckStatusRing(image.view()).outcome, RingCheck::sound);
    // One more that does not fit there: a marker at tail, and it goes to 0
    // behind the records dropped there.
    const std::uint32_t before = image.header()->tail;
    EXPECT_EQ(image.append(60), 0u);
    EXPECT_EQ(image.word(before), kStatusWrapMarker);
    EXPECT_EQ(image.header()->head, 80u);
    EXPECT_EQ(CheckStatusRing(image.view()).outcome, RingCheck::sound);
}

TEST(StatusRing, AMarkerIsWrittenIntoTheSpareBytesAtTheVeryEnd) {
    Image image;
    // 0x40000 = 128 * 2048: records of 2028 bytes end exactly at the end.
    for (int i = 0; i < 128; ++i) {
        image.append(2028);
    }
    ASSERT_EQ(image.header()->tail, RING_SIZE);
    EXPECT_EQ(image.append(10), 0u);
    EXPECT_EQ(image.word(RING_SIZE), kStatusWrapMarker);
    EXPECT_EQ(image.header()->head, 2048u);
    EXPECT_EQ(CheckStatusRing(image.view()).outcome, RingCheck::sound);
}

TEST(StatusRing, AViewerOffsetInTheOverwrittenBytesMovesToTheNewHead) {
    Image image;
    fill_until(image, 100, 120);
    image.append(0);
    image.append(100); // wraps; the ring is full from here on
    // The viewer has not read the second-oldest record; a record of 320
    // bytes overwrites it and two more.
    const std::uint32_t unread = image.header()->head + 120;
    image.header()->viewerOffset = unread;
    image.append(300);
    EXPECT_EQ(image.header()->head, unread + 240);
    EXPECT_EQ(image.header()->viewerOffset, image.header()->head);
    // A viewer offset at the tail (everything read) stays where it is.
    const std::uint32_t tail = image.header()->tail;
    image.header()->viewerOffset = tail;
    image.append(100);
    EXPECT_EQ(image.header()->viewerOffset, tail);
    // A wrap marker at or before the viewer offset sends it to 0.
    Image wrapping;
    fill_until(wrapping, 100, 120);
    wrapping.header()->viewerOffset = wrapping.header()->tail;
    wrapping.append(200);
    EXPECT_EQ(wrapping.header()->viewerOffset, 0u);
}

TEST(StatusRing, LongRunsKeepTheRingSoundAndTheRunCountWithinTheCount) {
    Image image;
    std::uint32_t seed = 12345;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245u + 12345u;
        image.append(static_cast<std::uint16_t>((seed >> 16) % (MAX_RECORD_DATA + 1)));
        ASSERT_LE(image.header()->runCount, image.header()->count);
        ASSERT_LE(image.header()->tail, RING_SIZE);
    }
    EXPECT_EQ(CheckStatusRing(image.view()).outcome, RingCheck::sound);
    const std::uint32_t count = image.header()->count;
    RepairStatusHeader(image.view());
    EXPECT_EQ(image.header()->count, count);
    EXPECT_EQ(sequences(image).back(), image.header()->nextSequence - 1);
}

TEST(StatusRing, RepairEmptiesAnEmptyRingAndCountsFromTheSequences) {
    Image image;
    image.append(10);
    image.append(10);
    image.header()->count = 0;
    image.header()->categories = 0xFF;
    RepairStatusHeader(image.view());
    EXPECT_EQ(image.header()->tail, 0u);
    EXPECT_EQ(image.header()->categories, 0u);
    EXPECT_EQ(image.header()->nextSequence, 1);

    Image counted;
    for (int i = 0; i < 5; ++i) {
        counted.append(10);
    }
    counted.header()->count = 2;
    RepairStatusHeader(counted.view());
    EXPECT_EQ(counted.header()->count, 5u);
}

// A full ring of records of 100 data bytes that has wrapped: a marker 64
// bytes before the end, head and tail at 240, records from head to the
// marker and from 0 to tail.
Image wrapped_ring() {
    Image image;
    fill_until(image, 100, 120);
    image.append(100);
    image.append(100);
    EXPECT_EQ(image.header()->head, 240u);
    EXPECT_EQ(image.header()->tail, 240u);
    return image;
}

// Step 5 of an append: a viewer offset behind the old tail and at or
// before the new one lies in the bytes the record takes and moves to head;
// the old tail itself (everything read) and what lies behind the new tail
// stay.
TEST(StatusRing, TheViewerOffsetMovesFromBehindTheOldTailUpToTheNewTail) {
    struct Case {
        std::uint32_t offset;
        std::uint32_t after;
    };
    // The ring full with head and tail at 240: a record of 50 data bytes
    // drops the one at head (head 360) and ends at 310.
    const Case cases[] = {{240, 240}, {241, 360}, {309, 360}, {310, 360}, {311, 311}};
    for (const Case& c : cases) {
        Image image = wrapped_ring();
        image.header()->viewerOffset = c.offset;
        EXPECT_EQ(image.append(50), 240u);
        EXPECT_EQ(image.header()->tail, 310u);
        EXPECT_EQ(image.header()->head, 360u);
        EXPECT_EQ(image.header()->viewerOffset, c.after) << c.offset;
    }
}

// Sequences go on at 1 after the largest i32, never 0 or negative: the
// ring stays sound across the wrap, appends drop records across it, and an
// open keeps such a ring.
TEST(StatusRing, SequencesWrapFromTheLargestToOne) {
    EXPECT_EQ(NextStatusSequence(kStatusLastSequence), 1);
    EXPECT_EQ(StatusSequenceDistance(kStatusLastSequence, 1), 1u);
    EXPECT_EQ(StatusSequenceDistance(kStatusLastSequence - 9, 11), 20u);

    Image image;
    image.header()->nextSequence = kStatusLastSequence - 7000;
    std::uint32_t seed = 4242;
    for (int i = 0; i < 8000; ++i) {
        seed = seed * 1103515245u + 12345u;
        bool renewed = true;
        image.append(static_cast<std::uint16_t>((seed >> 16) % 200), &renewed);
        ASSERT_FALSE(renewed) << "append " << i;
        ASSERT_GT(image.header()->nextSequence, 0) << "append " << i;
    }
    const std::vector<std::int32_t> held = sequences(image);
    ASSERT_GT(held.front(), held.back()) << "the wrap lies inside the ring";
    EXPECT_EQ(held.back(), 999);
    EXPECT_EQ(image.header()->count, held.size());
    const OpenedRing opened = PrepareStatusRing(image.view(), false);
    EXPECT_FALSE(opened.renewed);
    EXPECT_EQ(opened.check.outcome, RingCheck::sound);
    EXPECT_EQ(image.header()->count, held.size());

    // A file any process of the user may write: one record of the largest
    // sequence at head, tail and next sequence not behind it. The open
    // cuts the ring behind it and goes on at 1; its own check calls that
    // sound, and the next record takes sequence 1.
    Image written;
    written.header()->count = 1;
    written.header()->categories = 0x1E;
    written.put_word(0, kStatusLastSequence);
    written.put_length(0, 0);
    const OpenedRing cut = PrepareStatusRing(written.view(), false);
    EXPECT_EQ(cut.check.outcome, RingCheck::cut);
    EXPECT_EQ(cut.check.records, 1u);
    EXPECT_EQ(written.header()->nextSequence, 1);
    EXPECT_EQ(written.header()->tail, 20u);
    EXPECT_EQ(written.header()->count, 1u);
    EXPECT_EQ(CheckStatusRing(written.view()).outcome, RingCheck::sound);
    bool renewed = true;
    EXPECT_EQ(written.append(4, &renewed), 20u);
    EXPECT_FALSE(renewed);
    EXPECT_EQ(written.at(20).sequence, 1);
    EXPECT_EQ(CheckStatusRing(written.view()).outcome, RingCheck::sound);
}

struct Damage {
    const char* what;
    void (*apply)(Image&);
    RingCheck outcome;
    // Records kept, counted from head; -1: all that the ring held.
    int kept;
};

// Offsets of the first records from head.
std::uint32_t nth(Image& image, int n) {
    std::uint32_t offset = image.header()->head;
    for (int i = 0; i < n; ++i) {
        if (image.word(offset) == kStatusWrapMarker) {
            offset = 0;
        }
        offset += RECORD_HEAD_SIZE + image.at(offset).length;
    }
    return image.word(offset) == kStatusWrapMarker ? 0 : offset;
}

TEST(StatusRingCheck, ADamagedRingIsCutBehindItsLastSoundRecord) {
    const Damage cases[] = {
        {"nothing", [](Image&) {}, RingCheck::sound, -1},
        {"head beyond the ring", [](Image& i) { i.header()->head = RING_SIZE; }, RingCheck::renewed,
         0},
        {"tail beyond the ring", [](Image& i) { i.header()->tail = RING_SIZE + 1; },
         RingCheck::renewed, 0},
        {"viewer offset beyond the ring", [](Image& i) { i.header()->viewerOffset = 0xFFFFFFF0; },
         RingCheck::renewed, 0},
        {"a record at head longer than any", [](Image& i) { i.put_length(i.header()->head, 2029); },
         RingCheck::renewed, 0},
        {"a wrap marker at head", [](Image& i) { i.put_word(i.header()->head, -1); },
         RingCheck::renewed, 0},
        // Cut behind it, the next sequence would be -1, the wrap marker.
        {"a sequence below 1 at head", [](Image& i) { i.put_word(i.header()->head, -2); },
         RingCheck::renewed, 0},
        {"a next sequence below 1", [](Image& i) { i.header()->nextSequence = -1; },
         RingCheck::renewed, 0},
        {"a sequence that jumps", [](Image& i) { i.put_word(nth(i, 5), 77777); }, RingCheck::cut,
         5},
        {"a record across the ring's end",
         [](Image& i) { i.put_length(RING_SIZE - 64 - 120, 2000); }, RingCheck::cut,
         (RING_SIZE - 64 - 120 - 240) / 120},
        {"a count beyond the records", [](Image& i) { i.header()->count += 3; }, RingCheck::cut,
         -1},
        {"a count short of the records", [](Image& i) { i.header()->count -= 2; }, RingCheck::cut,
         -3},
        {"a tail elsewhere", [](Image& i) { i.header()->tail += 20; }, RingCheck::cut, -1},
        {"a next sequence elsewhere", [](Image& i) { i.header()->nextSequence += 9; },
         RingCheck::cut, -1},
        {"a second wrap marker", [](Image& i) { i.put_word(nth(i, 3), -1); }, RingCheck::cut, 3},
        {"a record behind the wrap reaching into head", [](Image& i) { i.put_length(0, 300); },
         RingCheck::cut, (RING_SIZE - 64 - 240) / 120},
    };
    for (const Damage& c : cases) {
        Image image = wrapped_ring();
        const std::uint32_t records = image.header()->count;
        image.header()->viewerOffset = image.header()->tail;
        image.header()->runCount = records;
        c.apply(image);
        const RingCheckResult result = CheckStatusRing(image.view());
        EXPECT_EQ(result.outcome, c.outcome) << c.what;
        if (c.kept >= 0 && c.outcome != RingCheck::sound) {
            EXPECT_EQ(result.records, static_cast<std::uint32_t>(c.kept)) << c.what;
        } else if (c.kept == -1 && c.outcome != RingCheck::sound) {
            EXPECT_LE(result.records, records) << c.what;
        } else if (c.kept < -1) {
            EXPECT_EQ(result.records, records + 1 + c.kept) << c.what;
        }
        const StatusFileHeader& h = *image.header();
        EXPECT_EQ(h.count, result.records) << c.what;
        EXPECT_LE(h.runCount, h.count) << c.what;
        if (c.outcome != RingCheck::sound) {
            EXPECT_EQ(h.viewerOffset, 0u) << c.what;
        }
        // What is left is a sound ring that takes records again.
        EXPECT_EQ(CheckStatusRing(image.view()).outcome, RingCheck::sound) << c.what;
        for (int k = 0; k < 40; ++k) {
            image.append(100);
        }
        EXPECT_EQ(CheckStatusRing(image.view()).outcome, RingCheck::sound) << c.what;
    }
}

TEST(StatusRingCheck, AnAppendToADamagedRingRenewsItInsteadOfWritingOutside) {
    struct Case {
        const char* what;
        void (*apply)(Image&);
    };
    const Case cases[] = {
        {"tail beyond the view", [](Image& i) { i.header()->tail = 0x7FFFFFF0; }},
        {"head beyond the view", [](Image& i) { i.header()->head = 0x7FFFFFF0; }},
        {"a next sequence that is the wrap marker",
         [](Image& i) { i.header()->nextSequence = -1; }},
        {"a dropped record longer than any",
         [](Image& i) { i.put_length(i.header()->head, 0xFFFF); }},
        {"a dropped record of length 0 in a zeroed ring",
         [](Image& i) { std::memset(i.ring(), 0, RING_SIZE + 4); }},
    };
    for (const Case& c : cases) {
        Image image = wrapped_ring();
        c.apply(image);
        bool renewed = false;
        EXPECT_EQ(image.append(100, &renewed), 0u) << c.what;
        EXPECT_TRUE(renewed) << c.what;
        EXPECT_EQ(image.header()->count, 1u) << c.what;
        EXPECT_EQ(image.header()->tail, 120u) << c.what;
    }
}

} // namespace
} // namespace orva::monitor
