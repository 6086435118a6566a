// The driver log's argument packing and the bounded walk over a read buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "orva/driver_log.h"

namespace {

using namespace orva;

// Assembles driver log buffers in memory and runs for_each_log_record over them, checking which
// records reach the callback, which fault ends the walk and how the counters stand afterwards.
// ReadBuffer supplies the bytes: records are appended one behind the other after a four-byte
// count, and bytes() hands out a finished copy. Sound buffers go to the walk as built, while
// faulty ones are cut, patched at fixed offsets or given a false count. The first two tests need
// no buffer and check the packed argument byte and the record size limits.
class ReadBuffer {
  public:
    // Four bytes are held free for the record count, so the first record starts at offset 4.
    // Patches such as 4 + 40 + 10 in the tests rest on this.
    ReadBuffer() : bytes_(4, 0) {}

    // The length covers the whole record, head included, and must be at least 11, because the type
    // byte is written at offset 10 without a check.
    ReadBuffer& record(LogRecordType type, std::uint16_t length, std::uint8_t argument = 0,
                       std::int64_t time = 0) {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + length, 0xEE);
        std::memcpy(&bytes_[at], &time, sizeof time);
        store_le16(&bytes_[at + 8], length);
        bytes_[at + 10] = static_cast<std::uint8_t>(type);
        // An 11-byte record ends with its type byte. Writing the argument there would land behind
        // the vector's last byte, so it is dropped.
        if (length > kLogShortRecordSize) {
            bytes_[at + 11] = argument;
        }
        ++records_;
        return *this;
    }
    // Replaces the true count when bytes() runs, whatever is appended before or after.
    ReadBuffer& count(std::uint32_t n) {
        forced_count_ = n;
        return *this;
    }
    // Stamps the count into a copy, so the builder can go on growing and the result outlives a
    // temporary ReadBuffer.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out = bytes_;
        store_le32(out.data(), forced_count_ ? *forced_count_ : records_);
        return out;
    }

  private:
    std::vector<std::uint8_t> bytes_;
    std::uint32_t records_ = 0;
    // Optional rather than a plain number, because a forced count of 0 is a case of its own: it
    // leaves a record uncounted and must give trailing_bytes.
    std::optional<std::uint32_t> forced_count_;
};

TEST(LogArguments, PackAndUnpack) {
    // The instance fills the high four bits and the level the low four: 15 and 4 give 0xF4.
    const std::uint8_t text = text_argument(kDriverWideInstance, 4);
    EXPECT_EQ(text, 0xF4);
    EXPECT_EQ(argument_instance(text), 15);
    EXPECT_EQ(argument_level(text), 4);

    // Instance 3 is again the high half; direction and channel share the low half, 0xA.
    const std::uint8_t data = channel_data_argument(3, LogDirection::received, LogChannel::b2);
    EXPECT_EQ(data, 0x3A);
    EXPECT_EQ(argument_instance(data), 3);
    EXPECT_EQ(argument_direction(data), LogDirection::received);
    EXPECT_EQ(argument_channel(data), 2);

    EXPECT_EQ(text_level_option(0), kLogOptionDChannel);
    EXPECT_EQ(text_level_option(5), kLogOptionNdisLow);
    EXPECT_EQ(text_level_option(6), 0); // levels above 5 are never admitted
    // Levels 4 and 5 are the two sides of the step from the low to the high NDIS option.
    EXPECT_EQ(ndis_option(4), kLogOptionNdisLow);
    EXPECT_EQ(ndis_option(5), kLogOptionNdisHigh);
    EXPECT_EQ(channel_option(LogChannel::b1), kLogOptionB1);
}

TEST(LogArguments, RecordSizeClamp) {
    // The results stay within 248 to 2040. The upper end matches the walk, which takes a record of
    // 2040 bytes and refuses one of 2041.
    EXPECT_EQ(clamp_log_record_size(0), 248u);
    EXPECT_EQ(clamp_log_record_size(300), 300u);
    EXPECT_EQ(clamp_log_record_size(5000), 2040u);
}

// The fixed-size types carry exactly their struct sizes, such as 13, 16, 46 and 14, since the walk
// refuses other lengths for them.
TEST(LogReadWalk, SoundBufferOfEveryType) {
    ReadBuffer buffer;
    buffer.record(LogRecordType::LOGREC_CHANNEL_STATE, 13, 2, 1234)
        .record(LogRecordType::LOGREC_CHANNEL_DATA, 248, 0x28)
        .record(LogRecordType::LOGREC_CAPI, 72, 1)
        .record(LogRecordType::LOGREC_STRING, 13 + 5, 0xF3)
        .record(LogRecordType::LOGREC_OVERFLOW, 11)
        .record(LogRecordType::LOGREC_NDIS, 30, 0)
        .record(LogRecordType::LOGREC_SYSTEM, 20, 1)
        .record(LogRecordType::LOGREC_NAMES_CHANGED, 11)
        .record(LogRecordType::LOGREC_VERSION, 16, 1)
        .record(LogRecordType::LOGREC_MLP_ON, 46, 1)
        .record(LogRecordType::LOGREC_MLP_OFF, 14, 3)
        .record(LogRecordType::LOGREC_MLP_STATUS, 46, 2);
    const auto bytes = buffer.bytes();
    std::vector<LogRecordView> seen;
    const auto result = for_each_log_record(bytes, [&](LogRecordView v) { seen.push_back(v); });
    EXPECT_EQ(result.fault, LogReadFault::none);
    EXPECT_EQ(result.records, 12u);
    // The consumed figure includes the four count bytes: 4 + 545 bytes of records make 549.
    EXPECT_EQ(result.consumed, bytes.size());
    // Stops the test here if records are missing, as the lines below index up to seen[11].
    ASSERT_EQ(seen.size(), 12u);
    EXPECT_EQ(seen[0].time(), 1234);
    EXPECT_EQ(seen[0].argument(), 2);
    // The payload starts behind the 12-byte head, so a 13-byte record leaves one byte.
    EXPECT_EQ(seen[0].payload().size(), 1u);
    EXPECT_EQ(seen[1].argument(), 0x28);
    EXPECT_EQ(seen[4].type(), LogRecordType::LOGREC_OVERFLOW);
    EXPECT_EQ(seen[4].argument(), 0); // no argument byte in an 11-byte record
    EXPECT_TRUE(seen[4].payload().empty());
    EXPECT_EQ(seen[11].type(), LogRecordType::LOGREC_MLP_STATUS);
}

TEST(LogReadWalk, EmptyBuffer) {
    const auto bytes = ReadBuffer().bytes();
    int calls = 0;
    const auto result = for_each_log_record(bytes, [&](LogRecordView) { ++calls; });
    EXPECT_EQ(result.fault, LogReadFault::none);
    EXPECT_EQ(calls, 0);
}

TEST(LogReadWalk, UnknownTypesArePassedOverByTheirLengthWhenAsked) {
    auto bytes = ReadBuffer()
                     .record(LogRecordType::LOGREC_CAPI, 40, 1)
                     .record(LogRecordType::LOGREC_STRING, 11, 0)
                     .record(LogRecordType::LOGREC_STRING, 2040, 0)
                     .record(LogRecordType::LOGREC_STRING, 30, 3)
                     .bytes();
    // Two records of types no driver writes yet, at the shortest and the
    // longest length a record may have.
    bytes[4 + 40 + 10] = 12;
    // The third record starts at 4 + 40 + 11 = 55 and its type byte is at 65.
    bytes[4 + 40 + 11 + 10] = 255;
    std::vector<LogRecordType> seen;
    const auto result = for_each_log_record(
        bytes, [&](LogRecordView v) { seen.push_back(v.type()); }, UnknownLogRecords::skip);
    EXPECT_EQ(result.fault, LogReadFault::none);
    // Skipped records are counted apart and do not reach the callback, yet their bytes count as
    // consumed.
    EXPECT_EQ(result.records, 2u);
    EXPECT_EQ(result.skipped, 2u);
    EXPECT_EQ(result.consumed, bytes.size());
    EXPECT_EQ(seen, (std::vector{LogRecordType::LOGREC_CAPI, LogRecordType::LOGREC_STRING}));
    // The same buffer stops a reader that knows only its own types.
    EXPECT_EQ(for_each_log_record(bytes, [](LogRecordView) {}).fault, LogReadFault::unknown_type);
}

struct BadBuffer {
    const char* what;
    std::vector<std::uint8_t> bytes;
    LogReadFault fault;
    // The records delivered before the fault. The faulty record itself must not reach the
    // callback.
    std::uint32_t good_records;
};

TEST(LogReadWalk, FaultyBuffersStopAtTheFault) {
    // The two-record buffer is 74 bytes long, its second record starting at 44. Dropping 1 byte
    // cuts the tail of that record; dropping 25 leaves 5 bytes, less than a head.
    auto cut = [](std::vector<std::uint8_t> v, std::size_t drop) {
        v.resize(v.size() - drop);
        return v;
    };
    auto with_type = [](std::vector<std::uint8_t> v, std::size_t at, std::uint8_t type) {
        v[at + 10] = type;
        return v;
    };
    const auto two = ReadBuffer()
                         .record(LogRecordType::LOGREC_CAPI, 40, 1)
                         .record(LogRecordType::LOGREC_STRING, 30, 3)
                         .bytes();
    const BadBuffer cases[] = {
        {"no count", {1, 0, 0}, LogReadFault::short_buffer, 0},
        {"count beyond the records",
         ReadBuffer().record(LogRecordType::LOGREC_CAPI, 40).count(1000).bytes(),
         LogReadFault::record_past_end, 1},
        {"hostile count, no records", ReadBuffer().count(0xFFFFFFFF).bytes(),
         LogReadFault::record_past_end, 0},
        {"last record cut", cut(two, 1), LogReadFault::record_past_end, 1},
        {"head of the last record cut", cut(two, 25), LogReadFault::record_past_end, 1},
        {"fixed type with the wrong length",
         ReadBuffer().record(LogRecordType::LOGREC_VERSION, 17).bytes(), LogReadFault::bad_length,
         0},
        {"channel data shorter than its head",
         ReadBuffer().record(LogRecordType::LOGREC_CHANNEL_DATA, 13).bytes(),
         LogReadFault::bad_length, 0},
        {"record longer than any record size",
         ReadBuffer().record(LogRecordType::LOGREC_CAPI, 2041).bytes(), LogReadFault::bad_length,
         0},
        {"unknown type", with_type(two, 4 + 40, 12), LogReadFault::unknown_type, 1},
        {"bytes behind the counted records",
         ReadBuffer().record(LogRecordType::LOGREC_CAPI, 40).count(0).bytes(),
         LogReadFault::trailing_bytes, 0},
    };
    for (const BadBuffer& c : cases) {
        std::uint32_t calls = 0;
        const auto result = for_each_log_record(c.bytes, [&](LogRecordView) { ++calls; });
        EXPECT_EQ(result.fault, c.fault) << c.what;
        EXPECT_EQ(calls, c.good_records) << c.what;
        EXPECT_EQ(result.records, c.good_records) << c.what;
    }

    // A reader that passes over unknown types still stops at one whose
    // length cannot be a record's.
    auto skipped = [](std::vector<std::uint8_t> v, std::size_t at, std::uint16_t length) {
        v[at + 10] = 200;
        store_le16(&v[at + 8], length);
        return v;
    };
    // The buffer has only 74 bytes, so a length of 2041 also runs past its end. Expecting
    // bad_length fixes the order: the length's range is judged before the end of the buffer.
    const BadBuffer unknown_cases[] = {
        {"unknown type shorter than a head", skipped(two, 4, 10), LogReadFault::bad_length, 0},
        {"unknown type longer than any record", skipped(two, 4, 2041), LogReadFault::bad_length,
         0},
        {"unknown type past the end", skipped(two, 4, 100), LogReadFault::record_past_end, 0},
    };
    for (const BadBuffer& c : unknown_cases) {
        const auto result = for_each_log_record(
            c.bytes, [](LogRecordView) {}, UnknownLogRecords::skip);
        EXPECT_EQ(result.fault, c.fault) << c.what;
        // A record that faults counts neither as read nor as skipped, so the sum stays 0.
        EXPECT_EQ(result.records + result.skipped, c.good_records) << c.what;
    }

    // A record whose length field reads 0 would never advance a naive walk.
    auto zero_length = ReadBuffer().record(LogRecordType::LOGREC_CAPI, 40).bytes();
    store_le16(&zero_length[4 + 8], 0);
    EXPECT_EQ(for_each_log_record(zero_length, [](LogRecordView) {}).fault,
              LogReadFault::bad_length);
}

} // namespace
