// The driver log's records as a log read delivers them, the argument and
// option bits they carry, and a bounded walk over a read buffer: a u32
// record count, then the records back to back, each exactly as long as its
// length field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "orva/layout.h"

namespace orva {

enum class LogRecordType : std::uint8_t {
    LOGREC_CHANNEL_STATE = 0,
    LOGREC_CHANNEL_DATA = 1,
    LOGREC_CAPI = 2,
    LOGREC_STRING = 3,
    LOGREC_OVERFLOW = 4,
    LOGREC_NDIS = 5,
    LOGREC_SYSTEM = 6,
    LOGREC_NAMES_CHANGED = 7,
    LOGREC_VERSION = 8,
    LOGREC_MLP_ON = 9,
    LOGREC_MLP_OFF = 10,
    LOGREC_MLP_STATUS = 11,
};

inline constexpr std::uint8_t kLogRecordTypeCount = 12;

// ---- Sizes --------------------------------------------------------------

inline constexpr std::uint32_t kLogRecordSizeDefault = 248;
inline constexpr std::uint32_t kLogRecordSizeMin = 248;
inline constexpr std::uint32_t kLogRecordSizeMax = 2040;
inline constexpr std::uint32_t kLogPoolRecords = 256;
// Filtered writers stop this many records short of an empty pool.
inline constexpr std::uint32_t kLogReserveRecords = 6;
inline constexpr std::uint32_t kLogReadDelayMs = 500;

constexpr std::uint32_t clamp_log_record_size(std::uint32_t requested) {
    return requested < kLogRecordSizeMin   ? kLogRecordSizeMin
           : requested > kLogRecordSizeMax ? kLogRecordSizeMax
                                           : requested;
}

// Types 4 and 7 have no argument byte: their records are 11 bytes.
inline constexpr std::uint16_t kLogShortRecordSize = 11;
inline constexpr std::uint16_t kLogRecordHeadSize = 12;

// ---- Record layouts -----------------------------------------------------

#pragma pack(push, 1)
struct DriverStatusRecord {
    std::int64_t time;     // system time, 100 ns units since 1601-01-01 UTC
    std::uint16_t length;  // bytes of the record from offset 0
    std::uint8_t type;     // LogRecordType
    std::uint8_t argument; // absent in types 4 and 7
};

struct ChannelStateRecord {
    DriverStatusRecord head; // argument: adapter instance
    std::uint8_t channel_state;
};

struct ChannelDataRecordHead {
    DriverStatusRecord head;   // argument: channel_data_argument()
    std::uint16_t full_length; // the frame's whole length; the stored bytes may be fewer
};

struct NdisRecordHead {
    DriverStatusRecord head;    // argument: adapter instance
    std::uint16_t trace_length; // w2 + 16
    std::uint32_t sub_type;     // w0
    std::uint32_t value1;       // w1
    std::uint32_t value2;       // w3
    std::uint32_t value3;       // w2
};

struct VersionRecord {
    DriverStatusRecord head; // argument: adapter instance
    std::uint8_t version[3];
    std::uint8_t zero;
};

struct MlpOnRecord {
    DriverStatusRecord head; // argument: the bundle's mode
    std::uint16_t applid;    // the bundle's client application
    char bundle_name[32];
};

struct MlpOffRecord {
    DriverStatusRecord head; // argument: the bundle's mode
    std::uint16_t applid;
};
#pragma pack(pop)

static_assert(sizeof(DriverStatusRecord) == kLogRecordHeadSize);
static_assert(offsetof(DriverStatusRecord, time) == 0);
static_assert(offsetof(DriverStatusRecord, length) == 8);
static_assert(offsetof(DriverStatusRecord, type) == 10);
static_assert(offsetof(DriverStatusRecord, argument) == 11);

static_assert(sizeof(ChannelStateRecord) == 13);
static_assert(offsetof(ChannelStateRecord, channel_state) == 12);
static_assert(sizeof(ChannelDataRecordHead) == 14);
static_assert(offsetof(ChannelDataRecordHead, full_length) == 12);
static_assert(sizeof(NdisRecordHead) == 30);
static_assert(offsetof(NdisRecordHead, trace_length) == 12);
static_assert(offsetof(NdisRecordHead, sub_type) == 14);
static_assert(offsetof(NdisRecordHead, value1) == 18);
static_assert(offsetof(NdisRecordHead, value2) == 22);
static_assert(offsetof(NdisRecordHead, value3) == 26);
static_assert(sizeof(VersionRecord) == 16);
static_assert(offsetof(VersionRecord, version) == 12);
static_assert(sizeof(MlpOnRecord) == 46);
static_assert(offsetof(MlpOnRecord, applid) == 12);
static_assert(offsetof(MlpOnRecord, bundle_name) == 14);
static_assert(sizeof(MlpOffRecord) == 14);

// The MLP status record (type 11) has the layout of the MLP-on record.
using MlpStatusRecord = MlpOnRecord;

inline constexpr std::uint16_t kChannelDataHeadSize = sizeof(ChannelDataRecordHead);
inline constexpr std::uint16_t kNdisRecordHeadSize = sizeof(NdisRecordHead);
// A CAPI record is the head and the message, cut to the record size.
inline constexpr std::uint16_t kCapiRecordHeadSize = kLogRecordHeadSize;
// A text record is the head, the piece and its zero; a piece that is
// continued carries the marker and a second zero behind its own zero, so
// that it fills the record.
inline constexpr std::uint16_t kTextRecordOverhead = 13;
inline constexpr std::uint16_t kTextContinuedOverhead = 17;
inline constexpr const char* kTextContinuationMarker = " -->";

// ---- Arguments ----------------------------------------------------------

// The instance of driver-wide texts (and the index of their option byte).
inline constexpr std::uint8_t kDriverWideInstance = 15;
inline constexpr std::uint8_t kMaxTextLevel = 5;

enum class LogChannel : std::uint8_t { d = 0, b1 = 1, b2 = 2 };
enum class LogDirection : std::uint8_t { sent = 0, received = 1 };

// Text records (types 3 and 6 written by the text splitter): the instance in
// bits 4-7, the level in bits 0-2.
constexpr std::uint8_t text_argument(std::uint8_t instance, std::uint8_t level) {
    return static_cast<std::uint8_t>((instance << 4) | (level & 0x07));
}
constexpr std::uint8_t argument_instance(std::uint8_t argument) {
    return static_cast<std::uint8_t>(argument >> 4);
}
constexpr std::uint8_t argument_level(std::uint8_t argument) {
    return static_cast<std::uint8_t>(argument & 0x07);
}

// Channel data (type 1): the instance in bits 4-7, the direction in bit 3,
// the channel in bits 0-2.
constexpr std::uint8_t channel_data_argument(std::uint8_t instance, LogDirection direction,
                                             LogChannel channel) {
    return static_cast<std::uint8_t>((instance << 4) | (static_cast<std::uint8_t>(direction) << 3) |
                                     static_cast<std::uint8_t>(channel));
}
constexpr LogDirection argument_direction(std::uint8_t argument) {
    return static_cast<LogDirection>((argument >> 3) & 1);
}
constexpr std::uint8_t argument_channel(std::uint8_t argument) {
    return static_cast<std::uint8_t>(argument & 0x07);
}

// The mode byte of the bundle records.
enum class BundleMode : std::uint8_t {
    multilink_server = 1, // answer-side bundle
    bod_client = 2,       // dial-side bundle with bandwidth on demand
    multilink_client = 3, // dial-side bundle without
};

// ---- Log option bytes ---------------------------------------------------

inline constexpr std::size_t kLogOptionCount = 16;       // one per instance 0 to 15
inline constexpr std::uint8_t kLogOptionDChannel = 0x01; // and texts of level 0
inline constexpr std::uint8_t kLogOptionB1 = 0x02;       // and texts of level 1
inline constexpr std::uint8_t kLogOptionB2 = 0x04;       // and texts of level 2
inline constexpr std::uint8_t kLogOptionCapi = 0x08;     // and texts of level 3
inline constexpr std::uint8_t kLogOptionNdisHigh = 0x10; // NDIS sub-types above 4; level 4
inline constexpr std::uint8_t kLogOptionNdisLow = 0x20;  // NDIS sub-types 0 to 4; level 5
inline constexpr std::uint8_t kLogOptionMask = 0x3F;
inline constexpr std::uint8_t kLogOptionsIdle = 0x38;       // an instance without a started adapter
inline constexpr std::uint8_t kLogOptionsStarted = 0x39;    // while its adapter is started
inline constexpr std::uint8_t kLogOptionsDriverWide = 0x10; // instance 15 at driver start

constexpr std::uint8_t text_level_option(std::uint8_t level) {
    return level <= kMaxTextLevel ? static_cast<std::uint8_t>(1u << level) : 0;
}
constexpr std::uint8_t channel_option(LogChannel channel) {
    return static_cast<std::uint8_t>(1u << static_cast<std::uint8_t>(channel));
}
constexpr std::uint8_t ndis_option(std::uint32_t sub_type) {
    return sub_type <= 4 ? kLogOptionNdisLow : kLogOptionNdisHigh;
}

// ---- Read buffer --------------------------------------------------------

inline constexpr std::size_t kLogReadCountSize = 4;

// The smallest and largest length a record of the type may have. Fixed-size
// types have equal bounds; no record is longer than the largest record size.
struct LogRecordBounds {
    std::uint16_t min;
    std::uint16_t max;
};

constexpr LogRecordBounds log_record_bounds(std::uint8_t type) {
    switch (static_cast<LogRecordType>(type)) {
    case LogRecordType::LOGREC_CHANNEL_STATE:
        return {13, 13};
    case LogRecordType::LOGREC_CHANNEL_DATA:
        return {kChannelDataHeadSize, kLogRecordSizeMax};
    case LogRecordType::LOGREC_CAPI:
        return {kLogRecordHeadSize, kLogRecordSizeMax};
    case LogRecordType::LOGREC_STRING:
    case LogRecordType::LOGREC_SYSTEM:
        return {kTextRecordOverhead, kLogRecordSizeMax};
    case LogRecordType::LOGREC_OVERFLOW:
    case LogRecordType::LOGREC_NAMES_CHANGED:
        return {kLogShortRecordSize, kLogShortRecordSize};
    case LogRecordType::LOGREC_NDIS:
        return {kNdisRecordHeadSize, kLogRecordSizeMax};
    case LogRecordType::LOGREC_VERSION:
        return {16, 16};
    case LogRecordType::LOGREC_MLP_ON:
    case LogRecordType::LOGREC_MLP_STATUS:
        return {46, 46};
    case LogRecordType::LOGREC_MLP_OFF:
        return {14, 14};
    }
    return {0, 0}; // unknown type: no length is right
}

// One record inside a read buffer.
struct LogRecordView {
    const std::uint8_t* bytes = nullptr;
    std::uint16_t length = 0;

    LogRecordType type() const { return static_cast<LogRecordType>(bytes[10]); }
    std::int64_t time() const {
        std::int64_t t;
        std::memcpy(&t, bytes, sizeof t);
        return t;
    }
    // 0 for the records without an argument byte.
    std::uint8_t argument() const { return length > kLogShortRecordSize ? bytes[11] : 0; }
    std::span<const std::uint8_t> payload() const {
        return length > kLogRecordHeadSize
                   ? std::span<const std::uint8_t>(bytes + kLogRecordHeadSize,
                                                   length - kLogRecordHeadSize)
                   : std::span<const std::uint8_t>();
    }
};

enum class LogReadFault : std::uint8_t {
    none,
    short_buffer,    // fewer than the 4 bytes of the count
    record_past_end, // a record head or body runs past the buffer
    bad_length,      // a length outside the bounds of its type
    unknown_type,
    trailing_bytes, // bytes left behind the counted records
};

struct LogReadResult {
    LogReadFault fault = LogReadFault::none;
    std::uint32_t records = 0; // records handed to the callback
    std::uint32_t skipped = 0; // records of unknown types passed over
    std::size_t consumed = kLogReadCountSize;
};

// What the walk does with a record whose type it does not know: a reader
// that takes only the types it knows stops there; a reader that must go on
// past types a later driver may write (the status monitor) passes over such
// a record by its length, which must still hold a record head and lie
// within the largest record size.
enum class UnknownLogRecords : std::uint8_t { fault, skip };

// Walks a read buffer and calls fn(LogRecordView) for each sound record, in
// order; stops at the first fault. The count is never trusted beyond the
// bytes given.
template <class Fn>
LogReadResult for_each_log_record(std::span<const std::uint8_t> buffer, Fn&& fn,
                                  UnknownLogRecords unknown = UnknownLogRecords::fault) {
    LogReadResult result;
    if (buffer.size() < kLogReadCountSize) {
        result.fault = LogReadFault::short_buffer;
        result.consumed = 0;
        return result;
    }
    const std::uint32_t count = load_le32(buffer.data());
    std::size_t offset = kLogReadCountSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (buffer.size() - offset < kLogShortRecordSize) {
            result.fault = LogReadFault::record_past_end;
            return result;
        }
        const std::uint8_t* record = buffer.data() + offset;
        const std::uint16_t length = load_le16(record + 8);
        const std::uint8_t type = record[10];
        const bool known = type < kLogRecordTypeCount;
        if (!known && unknown == UnknownLogRecords::fault) {
            result.fault = LogReadFault::unknown_type;
            return result;
        }
        const LogRecordBounds bounds =
            known ? log_record_bounds(type) : LogRecordBounds{kLogShortRecordSize, kLogRecordSizeMax};
        if (length < bounds.min || length > bounds.max) {
            result.fault = LogReadFault::bad_length;
            return result;
        }
        if (length > buffer.size() - offset) {
            result.fault = LogReadFault::record_past_end;
            return result;
        }
        if (known) {
            fn(LogRecordView{record, length});
            ++result.records;
        } else {
            ++result.skipped;
        }
        offset += length;
        result.consumed = offset;
    }
    if (offset != buffer.size()) {
        result.fault = LogReadFault::trailing_bytes;
    }
    return result;
}

} // namespace orva
