/* The dispatch of the driver's log records; the model is told in
   records.h. One handler per record type, each returning nothing: the
   dispatch returns the record's length whatever the handler did. */
#include "records.h"

#include <cstring>

namespace orva::monitor {

namespace {

// Row of the capture options that every filter check in this file uses; CaptureAllowed takes the
// row as the first index and the adapter slot as the second.
constexpr std::uint8_t ROW_LOG = 0;
// Counted from the start of the CAPI message, not of the record: the total length and the
// application number, two bytes each, come before the command byte.
constexpr std::uint8_t CAPI_COMMAND_OFFSET = 4;
constexpr std::uint8_t CAPI_DATA_B3 = 0x86;
constexpr std::uint8_t CAPI_MANUFACTURER = 0xFF;
constexpr std::uint16_t WAN_TRACE_DATA_OFFSET = 14; /* the sub-type, three values, the data */
// Inclusive bound: sub-types 0 to 4 fall under the WAN category, 5 and above under the bulk one.
constexpr std::uint32_t WAN_TRACE_LOW_LAST = 4;
/* Lines whose firmware version a version record may set. */
constexpr std::uint32_t FIRMWARE_LINE_LAST = 13;

// Indexed by the channel number in a record's argument, so the order matters: 0 is D, 1 is B1, 2
// is B2. The sizeof checks count entries only because each entry is one byte.
constexpr std::uint8_t CHANNEL_CATEGORIES[] = {kCategoryD, kCategoryB1, kCategoryB2};
// Indexed by a text record's level: levels 0 to 2 share the categories of the three channels and
// level 3 is CAPI.
constexpr std::uint8_t LEVEL_CATEGORIES[] = {kCategoryD, kCategoryB1, kCategoryB2, kCategoryCapi};

// Splits the 64-bit time into its low half, then its high half: 0x0000000100000002 becomes {2, 1}.
// The cast to unsigned makes the shift a plain bit move for a negative value too.
FileTime FileTimeOf(std::int64_t time) {
    const auto value = static_cast<std::uint64_t>(time);
    return {static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

// Stores the record's bytes from offset `from` to its end. `from` must not lie beyond the record's
// length, because the difference is narrowed to 16 bits and would wrap. A 40-byte record with
// `from` 14 stores 26 bytes. secondLength is passed on as the caller read it and is not compared
// with the stored length.
void StorePayload(MonitorActions& actions, const LogRecordView& record, std::uint8_t type,
                  std::uint8_t slot, std::uint8_t category, std::uint16_t from,
                  std::uint16_t secondLength, std::uint8_t direction) {
    StatusRecordFields fields{};
    fields.type = type;
    fields.slot = slot;
    fields.category = category;
    fields.direction = direction;
    fields.timeStamp = FileTimeOf(record.time());
    fields.length = static_cast<std::uint16_t>(record.length - from);
    fields.secondLength = secondLength;
    actions.Store(fields, record.bytes + from);
}

/* A text from offset 12 stored with its NUL; a text without one ends at
   its record's end. */
void StoreText(MonitorActions& actions, const LogRecordView& record, std::uint8_t slot,
               std::uint8_t category) {
    const auto payload = record.payload();
    std::size_t length = strnlen(reinterpret_cast<const char*>(payload.data()), payload.size());
    // Leaves one byte for the NUL, so a longer text is cut to MAX_RECORD_DATA - 1 characters and
    // the copy below stays within the buffer.
    if (length > MAX_RECORD_DATA - 1u) {
        length = MAX_RECORD_DATA - 1u;
    }
    std::uint8_t text[MAX_RECORD_DATA];
    std::memcpy(text, payload.data(), length);
    text[length] = 0;
    StatusRecordFields fields{};
    fields.type = static_cast<std::uint8_t>(record.type());
    fields.slot = slot;
    fields.category = category;
    fields.timeStamp = FileTimeOf(record.time());
    // The NUL counts in both lengths: "abc" is stored with 4, an empty text with 1.
    fields.length = static_cast<std::uint16_t>(length + 1);
    fields.secondLength = fields.length;
    actions.Store(fields, text);
}

/* The line of an adapter instance, or -1 for none (an instance of 16 and
   above, or one without a line). */
int LineOf(const MonitorContext* context, std::uint8_t instance) {
    // slotLines holds the line number plus one so that 0 can mean no line. The instance is tested
    // first because it indexes the array.
    if (instance >= kSlotCount || context->slotLines[instance] == 0) {
        return -1;
    }
    return context->slotLines[instance] - 1;
}

void ChannelState(const LogRecordView& record, MonitorContext* context, MonitorActions& actions) {
    const int line = LineOf(context, record.argument());
    if (line < 0 || line + 1 >= static_cast<int>(sizeof context->lineStates)) {
        return;
    }
    context->lineStates[line + 1] = record.payload()[0];
    // Sent for each state stored, even when it equals the one before.
    actions.ChannelStateChanged();
}

void ChannelData(const LogRecordView& record, MonitorContext* context, MonitorActions& actions) {
    const std::uint8_t argument = record.argument();
    const std::uint8_t channel = argument_channel(argument);
    const std::uint8_t instance = argument_instance(argument);
    if (channel >= sizeof CHANNEL_CATEGORIES) {
        return;
    }
    const std::uint8_t category = CHANNEL_CATEGORIES[channel];
    // Also rejects an instance outside the slot range, which is why this handler has no range test
    // of its own.
    if (!CaptureAllowed(context->logOptions, instance, ROW_LOG, category)) {
        return;
    }
    StorePayload(actions, record, static_cast<std::uint8_t>(LogRecordType::LOGREC_CHANNEL_DATA),
                 instance, category, kChannelDataHeadSize, load_le16(record.bytes + 12),
                 static_cast<std::uint8_t>(argument_direction(argument)));
}

void CapiMessage(const LogRecordView& record, MonitorContext* context, MonitorActions& actions) {
    const std::uint8_t instance = record.argument();
    // The length is tested before the command byte and the length field of the message are read.
    if (record.length < CAPI_RECORD_MIN || instance >= kSlotCount ||
        !CaptureAllowed(context->logOptions, instance, ROW_LOG, kCategoryCapi)) {
        return;
    }
    const std::uint8_t* message = record.bytes + kCapiRecordHeadSize;
    std::uint8_t category = kCategoryCapi;
    const std::uint8_t command = message[CAPI_COMMAND_OFFSET];
    // Data transfers and manufacturer messages need the bulk option on top of the CAPI option
    // already checked. With only the CAPI bit set they are dropped, while other commands are still
    // stored.
    if (command == CAPI_MANUFACTURER || command == CAPI_DATA_B3) {
        if (!CaptureAllowed(context->logOptions, instance, ROW_LOG, kCategoryCapiBulk)) {
            return;
        }
        // The stored record carries both bits, so a later test for either category matches it.
        category = kCategoryCapi | kCategoryCapiBulk;
    }
    // The second length is the message's own total length, its first two bytes. It can differ from
    // the number of bytes stored, which comes from the record's length.
    StorePayload(actions, record, static_cast<std::uint8_t>(LogRecordType::LOGREC_CAPI), instance,
                 category, kCapiRecordHeadSize, load_le16(message), 0);
}

void Text(const LogRecordView& record, MonitorContext* context, MonitorActions& actions) {
    // One argument byte carries both the level, which selects the category, and the adapter
    // instance.
    const std::uint8_t level = argument_level(record.argument());
    const std::uint8_t instance = argument_instance(record.argument());
    if (level >= sizeof LEVEL_CATEGORIES) {
        return;
    }
    const std::uint8_t category = LEVEL_CATEGORIES[level];
    if (CaptureAllowed(context->logOptions, instance, ROW_LOG, category)) {
        StoreText(actions, record, instance, category);
    }
}

void WanTrace(const LogRecordView& record, MonitorContext* context, MonitorActions& actions) {
    const std::uint8_t instance = record.argument();
    if (instance >= kSlotCount) {
        return;
    }
    // The sub-type is read here only to choose the category. The payload stored below starts at
    // the same offset, so it still begins with the sub-type.
    const std::uint32_t subType = load_le32(record.bytes + WAN_TRACE_DATA_OFFSET);
    const std::uint8_t category = subType > WAN_TRACE_LOW_LAST ? kCategoryCapiBulk : kCategoryWan;
    if (CaptureAllowed(context->logOptions, instance, ROW_LOG, category)) {
        StorePayload(actions, record, static_cast<std::uint8_t>(LogRecordType::LOGREC_NDIS),
                     instance, category, WAN_TRACE_DATA_OFFSET, load_le16(record.bytes + 12), 0);
    }
}

// No capture option is consulted: a system text is stored for any instance within the slot range.
void SystemText(const LogRecordView& record, MonitorActions& actions) {
    if (record.argument() < kSlotCount) {
        StoreText(actions, record, record.argument(), kCategorySystem);
    }
}

void FirmwareVersion(const LogRecordView& record, MonitorContext* context) {
    const int line = LineOf(context, record.argument());
    if (line >= 0 && static_cast<std::uint32_t>(line) <= FIRMWARE_LINE_LAST) {
        // Copies the first three payload bytes as they are. The model is updated without notifying
        // the actions.
        std::memcpy(context->firmware[line], record.payload().data(), 3);
    }
}

/* The name of a bundle record: at most 32 characters, ended by its NUL or
   by the field's end. */
void BundleName(const LogRecordView& record, char name[BUNDLE_NAME_MAX + 1]) {
    const char* field = reinterpret_cast<const char*>(record.bytes + 14);
    const std::size_t length = strnlen(field, BUNDLE_NAME_MAX);
    std::memcpy(name, field, length);
    name[length] = 0;
}

void AnnounceNewBundle(const LogRecordView& record, MonitorContext* context,
                       MonitorActions& actions, std::uint16_t bundleId) {
    char name[BUNDLE_NAME_MAX + 1];
    BundleName(record, name);
    // The record's argument becomes the entry's mode. A result of 0 means the table is full; the
    // bundle is then dropped and no message is posted.
    const std::uint32_t entry = AddMultilinkEntry(context, bundleId, record.argument(), name);
    if (entry != 0) {
        // The message carries the entry number counted from 1, so a receiver subtracts one to
        // index the table.
        actions.Post(nullptr, WM_MON_MLP_ADDED, 0, static_cast<std::intptr_t>(entry));
    }
}

void BundleOn(const LogRecordView& record, MonitorContext* context, MonitorActions& actions) {
    const std::uint16_t bundleId = load_le16(record.bytes + 12);
    /* Bundle id 0 marks a free entry: no bundle has it. */
    if (bundleId != 0 && FindMultilinkEntry(context, bundleId) == 0) {
        AnnounceNewBundle(record, context, actions, bundleId);
    }
}

void BundleOff(const LogRecordView& record, MonitorContext* context, MonitorActions& actions) {
    const std::uint16_t bundleId = load_le16(record.bytes + 12);
    // The test for 0 has to come first: a search for id 0 would find the first free entry and
    // announce its removal.
    const std::uint32_t entry = bundleId != 0 ? FindMultilinkEntry(context, bundleId) : 0;
    if (entry != 0) {
        // Only posts the removal. The entry keeps its bundle id here, so until it is freed
        // elsewhere it is still found and still takes up a place.
        actions.Post(nullptr, WM_MLP_REMOVED, 0, static_cast<std::intptr_t>(entry));
    }
}

void BundleStatus(const LogRecordView& record, MonitorContext* context, MonitorActions& actions) {
    const std::uint16_t bundleId = load_le16(record.bytes + 12);
    if (bundleId == 0) {
        return;
    }
    const std::uint32_t entry = FindMultilinkEntry(context, bundleId);
    if (entry == 0) {
        // A status for an unknown bundle counts as its start, so a bundle whose start was not
        // recorded still gets an entry.
        AnnounceNewBundle(record, context, actions, bundleId);
        return;
    }
    MultilinkEntry& known = context->multilink[entry - 1];
    if (known.dialogWindow != nullptr) {
        // Remembers whether the post succeeded. A known bundle without a dialog window is left
        // unchanged.
        known.changePosted = actions.Post(known.dialogWindow, WM_MLP_CHANGED, 0, 0) ? 1 : 0;
    }
}

} // namespace

bool CaptureAllowed(const std::uint8_t (*optionRows)[kSlotCount], std::uint8_t slot,
                    std::uint8_t row, std::uint8_t category) {
    // Every bit of the category must be set in the option byte: options 0x01 do not allow category
    // 0x03. The slot is tested before it is used as an index.
    return slot < kSlotCount && (optionRows[row][slot] & category) == category;
}

// Returns the index plus one, so that 0 can mean not found: a match in the first entry gives 1.
// Callers exclude id 0, which would match a free entry.
std::uint32_t FindMultilinkEntry(const MonitorContext* context, std::uint16_t bundleId) {
    for (std::uint32_t i = 0; i < kMultilinkEntries; ++i) {
        if (context->multilink[i].bundleId == bundleId) {
            return i + 1;
        }
    }
    return 0;
}

// Takes the first free entry and returns its number counted from 1, or 0 when none is free. It
// does not look for duplicates, so the caller searches first. bundleId must not be 0, or the entry
// would still count as free while multilinkCount had grown.
std::uint32_t AddMultilinkEntry(MonitorContext* context, std::uint16_t bundleId, std::uint8_t mode,
                                const char* name) {
    for (std::uint32_t i = 0; i < kMultilinkEntries; ++i) {
        MultilinkEntry& entry = context->multilink[i];
        if (entry.bundleId != 0) {
            continue;
        }
        entry.bundleId = bundleId;
        entry.mode = mode;
        std::size_t length = std::strlen(name);
        if (length > sizeof entry.bundleName - 1) {
            length = sizeof entry.bundleName - 1;
        }
        std::memcpy(entry.bundleName, name, length);
        entry.bundleName[length] = 0;
        entry.dialogWindow = nullptr;
        entry.rasConnection = nullptr;
        entry.removalPending = 0;
        /* An entry used before still names that bundle's connection: the
           new bundle has none until it is matched. */
        entry.rasDeviceName[0] = 0;
        entry.rasDeviceType[0] = 0;
        entry.rasEntryName[0] = 0;
        entry.matchedIsdn = 0;
        entry.changePosted = 0;
        ++context->multilinkCount;
        return i + 1;
    }
    return 0;
}

std::uint16_t DispatchDriverRecord(LogRecordView record, MonitorContext* context,
                                   MonitorActions& actions) {
    switch (record.type()) {
    case LogRecordType::LOGREC_CHANNEL_STATE:
        ChannelState(record, context, actions);
        break;
    case LogRecordType::LOGREC_CHANNEL_DATA:
        ChannelData(record, context, actions);
        break;
    case LogRecordType::LOGREC_CAPI:
        CapiMessage(record, context, actions);
        break;
    case LogRecordType::LOGREC_STRING:
        Text(record, context, actions);
        break;
    case LogRecordType::LOGREC_OVERFLOW:
        actions.Overflow();
        break;
    case LogRecordType::LOGREC_NDIS:
        WanTrace(record, context, actions);
        break;
    case LogRecordType::LOGREC_SYSTEM:
        SystemText(record, actions);
        break;
    case LogRecordType::LOGREC_NAMES_CHANGED:
        actions.AdapterListChanged();
        break;
    case LogRecordType::LOGREC_VERSION:
        FirmwareVersion(record, context);
        break;
    case LogRecordType::LOGREC_MLP_ON:
        BundleOn(record, context, actions);
        break;
    case LogRecordType::LOGREC_MLP_OFF:
        BundleOff(record, context, actions);
        break;
    case LogRecordType::LOGREC_MLP_STATUS:
        BundleStatus(record, context, actions);
        break;
    default: /* types 12 to 255: nothing the monitor knows */
        break;
    }
    // The length is returned for ignored and unknown types as well, so a caller can step over any
    // record.
    return record.length;
}

std::uint32_t DispatchLogRead(std::span<const std::uint8_t> buffer, MonitorContext* context,
                              MonitorActions& actions) {
    // Returns the number of records the walk reports. The length returned by the dispatch is
    // discarded in the callback, and unknown records are skipped rather than ending the walk.
    return for_each_log_record(
               buffer,
               [&](LogRecordView record) { DispatchDriverRecord(record, context, actions); },
               UnknownLogRecords::skip)
        .records;
}

} // namespace orva::monitor
