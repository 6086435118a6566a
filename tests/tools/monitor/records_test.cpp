// The dispatch of the driver's log records, one table row per record type
// and case: what is stored with which head fields and data, what the
// MonitorContext holds afterwards and which actions and messages follow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "records.h"

namespace orva::monitor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The data is copied out of the pointer handed to Store, so it can be compared after the dispatch
// has returned.
struct Stored {
    StatusRecordFields fields;
    Bytes data;
};

struct Posted {
    WindowHandle window;
    std::uint32_t message;
    std::intptr_t lParam;
};

// Takes the place of the real actions: it keeps what was stored and posted in order and counts the
// other calls, so the tests need no window and no log buffer.
class Recorder : public MonitorActions {
  public:
    void Store(const StatusRecordFields& fields, const std::uint8_t* data) override {
        // fields.length alone says how many bytes are read from `data`. It is not secondLength,
        // which may be larger than the data that is there.
        stored.push_back({fields, Bytes(data, data + fields.length)});
    }
    void ChannelStateChanged() override { ++channel_states; }
    void Overflow() override { ++overflows; }
    void AdapterListChanged() override { ++list_changes; }
    // The third parameter is not kept, so no test here checks it.
    bool Post(WindowHandle window, std::uint32_t message, std::uintptr_t,
              std::intptr_t lParam) override {
        posted.push_back({window, message, lParam});
        return post_succeeds;
    }

    std::vector<Stored> stored;
    std::vector<Posted> posted;
    int channel_states = 0;
    int overflows = 0;
    int list_changes = 0;
    bool post_succeeds = true;
};

// The two 32-bit halves differ (0x01DB1234 and 0x56789ABC), so a dispatch that swapped them would
// fail the time stamp checks.
constexpr std::int64_t kTime = 0x01DB123456789ABCLL;

// A driver record: the 12-byte head and the payload; the length field
// says the whole length unless `length` overrides it.
Bytes record(std::uint8_t type, std::uint8_t argument, const Bytes& payload, int length = -1) {
    // Head layout: the time in bytes 0 to 7, the length in 8 and 9, the type in 10 and the
    // argument in 11.
    Bytes r(12, 0);
    std::memcpy(r.data(), &kTime, 8);
    r[10] = type;
    r[11] = argument;
    r.insert(r.end(), payload.begin(), payload.end());
    // Written after the payload has been added, so the size counts head and payload: a payload of
    // 3 bytes gives 15. Any `length` of 0 or more replaces it and makes a record that misstates
    // its size.
    store_le16(&r[8], static_cast<std::uint16_t>(length < 0 ? r.size() : length));
    return r;
}

// With `nul` false the text ends without a zero, or with whatever the string itself holds, for the
// rows on missing and early terminators.
Bytes text(const std::string& s, bool nul = true) {
    Bytes b(s.begin(), s.end());
    if (nul) {
        b.push_back(0);
    }
    return b;
}

Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A CAPI message of `command` with its length word.
Bytes capi(std::uint8_t command, std::uint16_t length = 14) {
    // `length` must be at least 6, because bytes 4 and 5 are written without a check. 0x80 in byte
    // 5 is the CAPI subcommand of a request.
    Bytes m(length, 0);
    store_le16(m.data(), length);
    m[4] = command;
    m[5] = 0x80;
    return m;
}

// A message whose length word claims more than its record holds.
Bytes lying_capi() {
    Bytes m = capi(0x02, 14);
    // The vector still holds 14 bytes; only the length word now says 200.
    store_le16(m.data(), 200);
    return m;
}

// Payload of the bundle records: a two-byte id, low byte first, and a 32-byte name field padded
// with zeros.
Bytes bundle(std::uint16_t id, const std::string& name) {
    Bytes p(2 + 32, 0);
    store_le16(p.data(), id);
    // A name of 32 characters or more fills the field and leaves no zero behind it.
    std::memcpy(&p[2], name.data(), name.size() < 32 ? name.size() : 32);
    return p;
}

// The monitor's state before each row: instance 2 is line 0, instance 5
// line 3 (a terminal adapter), instance 7 has no line; instance 2 logs D
// and CAPI, instance 5 everything, instance 7 nothing.
void prepare(MonitorContext& c) {
    std::memset(&c, 0, sizeof c);
    c.slotLines[2] = 1;
    c.slotLines[5] = 4;
    c.slotLines[9] = 15; // line 14
    // Instance 2 has the CAPI category but not the bulk one, which is why its DATA_B3 message is
    // not stored while its CONNECT_REQ is.
    c.logOptions[0][2] = kCategoryD | kCategoryCapi;
    // All six category bits are set, so where a record of instance 5 is not stored, the options
    // are not the cause.
    c.logOptions[0][5] = 0x3F;
    // Lets the row with driver text under instance 15 pass on the CAPI category alone.
    c.logOptions[0][15] = kCategoryCapi;
}

// What a Store call should have received. The time stamp has no field here because each record
// made by record() carries kTime, and the test compares that directly.
struct Expected {
    std::uint8_t type;
    std::uint8_t slot;
    std::uint8_t category;
    std::uint8_t direction;
    std::uint16_t secondLength;
    Bytes data;
};

// `before` runs after prepare() and may change the context for one row. Both hooks are plain
// function pointers, so the lambdas given for them cannot capture anything.
struct Row {
    const char* what;
    Bytes record;
    std::vector<Expected> stored;
    // Checks of the context and the actions beyond what is stored.
    void (*check)(const MonitorContext&, const Recorder&);
    void (*before)(MonitorContext&) = nullptr;
};

// Covers posts and the counted actions only. It does not look at the context, so rows that must
// leave the context unchanged need checks of their own.
void nothing_else(const MonitorContext&, const Recorder& r) {
    EXPECT_TRUE(r.posted.empty());
    EXPECT_EQ(r.channel_states + r.overflows + r.list_changes, 0);
}

// Eight bytes. The first channel data row puts a length word of 0x012C in front, so 8 bytes are
// stored while secondLength is 300.
const Bytes kFrame = {0x00, 0x81, 0x01, 0x05, 0x08, 0x01, 0x01, 0x05};

std::vector<Row> rows() {
    // How secondLength and the data come about differs by type. Channel data and WAN traces lose
    // their leading length word and pass it on as secondLength. CAPI messages keep theirs: the one
    // claiming 200 is stored with its real 14 bytes and secondLength 200. Texts are cut at the
    // first NUL or given one, and secondLength counts it: "abc" without a NUL gives 4, "ab" with
    // bytes behind its NUL gives 3.
    std::vector<Row> out = {
        // 0 channel state
        {"channel state of a line",
         record(0, 2, {0x15}),
         {},
         [](const MonitorContext& c, const Recorder& r) {
             EXPECT_EQ(c.lineStates[1], 0x15);
             // Entry 0 is where an instance without a line would end up, and it must stay
             // untouched.
             EXPECT_EQ(c.lineStates[0], 0);
             EXPECT_EQ(r.channel_states, 1);
         }},
        {"channel state of an instance without a line",
         record(0, 7, {0x15}),
         {},
         [](const MonitorContext& c, const Recorder& r) {
             // Instance 7 has slotLines 0. All 16 entries must still be zero, which shows that the
             // state was dropped and not put into entry 0.
             EXPECT_EQ(std::count(std::begin(c.lineStates), std::end(c.lineStates), 0), 16);
             nothing_else(c, r);
         }},
        {"channel state of instance 16", record(0, 16, {0x15}), {}, nothing_else},
        {"channel state of line 14",
         record(0, 9, {0x3F}),
         {},
         [](const MonitorContext& c, const Recorder& r) {
             EXPECT_EQ(c.lineStates[15], 0x3F);
             EXPECT_EQ(r.channel_states, 1);
         }},
        // 1 channel data
        {"D frame received",
         record(1, channel_data_argument(2, LogDirection::received, LogChannel::d),
                join({0x2C, 0x01}, kFrame)),
         {{1, 2, kCategoryD, 1, 300, kFrame}},
         nothing_else},
        {"B2 data sent",
         record(1, channel_data_argument(5, LogDirection::sent, LogChannel::b2),
                join({3, 0}, {1, 2, 3})),
         {{1, 5, kCategoryB2, 0, 3, {1, 2, 3}}},
         nothing_else},
        {"B1 data of an instance that does not log it",
         record(1, channel_data_argument(2, LogDirection::sent, LogChannel::b1),
                join({3, 0}, {1, 2, 3})),
         {},
         nothing_else},
        {"channel 3", record(1, 0x53, join({3, 0}, {1, 2, 3})), {}, nothing_else},
        {"channel data with no frame bytes",
         record(1, 0x50, {0, 0}),
         {{1, 5, kCategoryD, 0, 0, {}}},
         nothing_else},
        // 2 CAPI
        {"CONNECT_REQ",
         record(2, 2, capi(0x02, 20)),
         {{2, 2, kCategoryCapi, 0, 20, capi(0x02, 20)}},
         nothing_else},
        {"DATA_B3 without the bulk bit", record(2, 2, capi(0x86)), {}, nothing_else},
        {"DATA_B3 with it",
         record(2, 5, capi(0x86)),
         {{2, 5, 0x18, 0, 14, capi(0x86)}},
         nothing_else},
        {"MANUFACTURER with it",
         record(2, 5, capi(0xFF)),
         {{2, 5, 0x18, 0, 14, capi(0xFF)}},
         nothing_else},
        {"a message cut before its command byte", record(2, 5, {14, 0, 1, 0}), {}, nothing_else},
        {"the shortest message that has one",
         record(2, 5, {14, 0, 1, 0, 0x02}),
         {{2, 5, kCategoryCapi, 0, 14, {14, 0, 1, 0, 0x02}}},
         nothing_else},
        {"a length word beyond the record",
         record(2, 5, lying_capi()),
         {{2, 5, kCategoryCapi, 0, 200, lying_capi()}},
         nothing_else},
        {"CAPI of instance 200", record(2, 200, capi(0x02)), {}, nothing_else},
        // 3 text
        {"text of level 0",
         record(3, text_argument(2, 0), text("L1 up")),
         {{3, 2, kCategoryD, 0, 6, text("L1 up")}},
         nothing_else},
        {"text of level 3 of the driver",
         record(3, text_argument(15, 3), text("ID = 3 can't find context")),
         {{3, 15, kCategoryCapi, 0, 26, text("ID = 3 can't find context")}},
         nothing_else},
        {"text of level 4", record(3, text_argument(5, 4), text("power")), {}, nothing_else},
        {"text of level 1 not logged",
         record(3, text_argument(2, 1), text("B1")),
         {},
         nothing_else},
        {"text without its NUL",
         record(3, text_argument(5, 2), text("abc", false)),
         {{3, 5, kCategoryB2, 0, 4, text("abc")}},
         nothing_else},
        {"text with bytes behind its NUL",
         record(3, text_argument(5, 2), text(std::string("ab\0zz", 5), false)),
         {{3, 5, kCategoryB2, 0, 3, text("ab")}},
         nothing_else},
        // 4 overflow
        {"overflow",
         Bytes{0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 4},
         {},
         [](const MonitorContext&, const Recorder& r) { EXPECT_EQ(r.overflows, 1); }},
        // 5 WAN trace
        {"WAN trace of sub-type 5",
         record(5, 5, join({20, 0, 5, 0, 0, 0}, Bytes(16, 0xAB))),
         {{5, 5, kCategoryCapiBulk, 0, 20, join({5, 0, 0, 0}, Bytes(16, 0xAB))}},
         nothing_else},
        {"WAN trace of sub-type 2",
         record(5, 5, join({16, 0, 2, 0, 0, 0}, Bytes(12, 0))),
         {{5, 5, kCategoryWan, 0, 16, join({2, 0, 0, 0}, Bytes(12, 0))}},
         nothing_else},
        {"WAN trace of sub-type 4, the last of category 0x20",
         record(5, 5, join({16, 0, 4, 0, 0, 0}, Bytes(12, 0x4C))),
         {{5, 5, kCategoryWan, 0, 16, join({4, 0, 0, 0}, Bytes(12, 0x4C))}},
         nothing_else},
        {"WAN trace not logged",
         record(5, 2, join({16, 0, 2, 0, 0, 0}, Bytes(12, 0))),
         {},
         nothing_else},
        // 6 system text
        {"system text, whatever the options",
         record(6, 7, text("Orva ISA started")),
         {{6, 7, kCategorySystem, 0, 17, text("Orva ISA started")}},
         nothing_else},
        {"system text of instance 16", record(6, 16, text("x")), {}, nothing_else},
        // 7 names changed
        {"adapter list changed",
         Bytes{0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 7},
         {},
         [](const MonitorContext&, const Recorder& r) { EXPECT_EQ(r.list_changes, 1); }},
        // 8 firmware
        {"firmware of line 3",
         record(8, 5, {1, 2, 3, 0}),
         {},
         [](const MonitorContext& c, const Recorder& r) {
             // firmware is indexed by the line itself, one less than the slotLines value: instance
             // 5 holds 4, so entry 3. lineStates uses the value without the subtraction.
             EXPECT_EQ(c.firmware[3][0], 1);
             EXPECT_EQ(c.firmware[3][2], 3);
             EXPECT_EQ(c.firmware[3][3], 0);
             nothing_else(c, r);
         }},
        {"firmware of line 13, the last that keeps one",
         record(8, 5, {4, 5, 6, 0}),
         {},
         [](const MonitorContext& c, const Recorder& r) {
             EXPECT_EQ(c.firmware[13][0], 4);
             EXPECT_EQ(c.firmware[13][2], 6);
             nothing_else(c, r);
         },
         [](MonitorContext& c) { c.slotLines[5] = 14; }},
        {"firmware of line 14",
         record(8, 9, {1, 2, 3, 0}),
         {},
         [](const MonitorContext& c, const Recorder& r) {
             EXPECT_EQ(c.firmware[14][0], 0);
             nothing_else(c, r);
         }},
        {"firmware of an instance without a line", record(8, 7, {1, 2, 3, 0}), {}, nothing_else},
        // 9 bundle on
        {"bundle on",
         record(9, 2, bundle(0x41, "Orva ISA")),
         {},
         [](const MonitorContext& c, const Recorder& r) {
             EXPECT_EQ(c.multilinkCount, 1);
             EXPECT_EQ(c.multilink[0].bundleId, 0x41);
             // The mode comes from the argument byte of the record head, which for this type is
             // not an instance number.
             EXPECT_EQ(c.multilink[0].mode, 2);
             EXPECT_STREQ(c.multilink[0].bundleName, "Orva ISA");
             ASSERT_EQ(r.posted.size(), 1u);
             EXPECT_EQ(r.posted[0].window, nullptr);
             EXPECT_EQ(r.posted[0].message, WM_MON_MLP_ADDED);
             // The position in the table counted from 1, not the index: the first entry is posted
             // as 1.
             EXPECT_EQ(r.posted[0].lParam, 1);
         }},
        {"bundle on with a name that fills its field",
         record(9, 1, bundle(0x41, std::string(40, 'n'))),
         {},
         [](const MonitorContext& c, const Recorder&) {
             // The helper cuts the 40 characters to 32, so no zero arrives with the name. The
             // entry has to add its own, or reading bundleName as a string would run on past the
             // field.
             EXPECT_EQ(std::string(c.multilink[0].bundleName), std::string(32, 'n'));
         }},
        {"bundle on of a bundle known",
         record(9, 2, bundle(0x41, "x")),
         {},
         [](const MonitorContext& c, const Recorder& r) {
             EXPECT_EQ(c.multilinkCount, 1);
             // The entry keeps the name it was added with. A second record for the same id neither
             // renames it nor posts anything.
             EXPECT_STREQ(c.multilink[0].bundleName, "Orva");
             EXPECT_TRUE(r.posted.empty());
         },
         [](MonitorContext& c) { AddMultilinkEntry(&c, 0x41, 2, "Orva"); }},
        {"bundle on with a full table",
         record(9, 2, bundle(0x41, "x")),
         {},
         [](const MonitorContext& c, const Recorder& r) {
             EXPECT_EQ(c.multilinkCount, 8);
             // Positions count from 1, so 0 means not found. With 8 entries in use the new bundle
             // is dropped without a message.
             EXPECT_EQ(FindMultilinkEntry(&c, 0x41), 0u);
             EXPECT_TRUE(r.posted.empty());
         },
         [](MonitorContext& c) {
             // Ids 1 to 8 fill the table and leave out 0x41 (65), so the row cannot pass by
             // finding the bundle already there.
             for (std::uint16_t id = 1; id <= 8; ++id) {
                 AddMultilinkEntry(&c, id, 1, "full");
             }
         }},
        {"bundle on of bundle 0",
         record(9, 2, bundle(0, "x")),
         {},
         [](const MonitorContext& c, const Recorder& r) {
             // Entries of the zeroed table hold bundleId 0, so 0 is not accepted as the id of a
             // real bundle.
             EXPECT_EQ(c.multilinkCount, 0);
             nothing_else(c, r);
         }},
        // 10 bundle off
        {"bundle off",
         record(10, 2, {0x41, 0}),
         {},
         [](const MonitorContext& c, const Recorder& r) {
             ASSERT_EQ(r.posted.size(), 1u);
             EXPECT_EQ(r.posted[0].message, WM_MLP_REMOVED);
             // Again the position from 1: bundle 7 was added first, so 0x41 is the second entry.
             EXPECT_EQ(r.posted[0].lParam, 2);
             EXPECT_EQ(c.multilink[1].bundleId, 0x41); // the tray frees it
         },
         [](MonitorContext& c) {
             AddMultilinkEntry(&c, 7, 1, "a");
             AddMultilinkEntry(&c, 0x41, 1, "b");
         }},
        {"bundle off of a bundle not known", record(10, 2, {0x41, 0}), {}, nothing_else},
        // 11 bundle status
        {"bundle status with its dialog open",
         record(11, 2, bundle(0x41, "x")),
         {},
         [](const MonitorContext& c, const Recorder& r) {
             ASSERT_EQ(r.posted.size(), 1u);
             // The change goes to the window of the entry's own dialog, unlike the message for a
             // new bundle, which is posted with no window.
             EXPECT_EQ(r.posted[0].window, reinterpret_cast<WindowHandle>(0x1234));
             EXPECT_EQ(r.posted[0].message, WM_MLP_CHANGED);
             // prepare() cleared this flag, so the dispatch must have set it along with the post.
             EXPECT_EQ(c.multilink[0].changePosted, 1);
         },
         [](MonitorContext& c) {
             AddMultilinkEntry(&c, 0x41, 2, "b");
             // Any value other than null will do as a handle, since Recorder::Post only stores it.
             c.multilink[0].dialogWindow = reinterpret_cast<WindowHandle>(0x1234);
         }},
        {"bundle status without a dialog",
         record(11, 2, bundle(0x41, "x")),
         {},
         [](const MonitorContext& c, const Recorder& r) {
             // With no dialog to tell, the status is dropped without a message, and the known
             // bundle must not be added a second time.
             EXPECT_TRUE(r.posted.empty());
             EXPECT_EQ(c.multilinkCount, 1);
         },
         [](MonitorContext& c) { AddMultilinkEntry(&c, 0x41, 2, "b"); }},
        {"bundle status of a bundle not seen",
         record(11, 3, bundle(0x42, "Orva USB")),
         {},
         [](const MonitorContext& c, const Recorder& r) {
             // A status for an unknown bundle acts like bundle on: the entry is made with the mode
             // from the argument byte, and the message announces a new bundle, not a change.
             EXPECT_EQ(c.multilink[0].bundleId, 0x42);
             EXPECT_EQ(c.multilink[0].mode, 3);
             ASSERT_EQ(r.posted.size(), 1u);
             EXPECT_EQ(r.posted[0].message, WM_MON_MLP_ADDED);
             EXPECT_EQ(r.posted[0].lParam, 1);
         }},
        // 12 to 255
        {"type 12", record(12, 2, text("later")), {}, nothing_else},
        {"type 255", record(255, 2, {}), {}, nothing_else},
    };
    return out;
}

TEST(MonitorDispatch, EveryRecordTypeAsTableRows) {
    for (const Row& row : rows()) {
        MonitorContext context;
        prepare(context);
        // Has to come after prepare(), which clears the whole context and would wipe out what the
        // hook sets.
        if (row.before != nullptr) {
            row.before(context);
        }
        Recorder recorder;
        // The length comes from the record's own head, as a reader of the driver's buffer would
        // take it. That also serves the two records written out by hand, which are 11 bytes long
        // and have no argument byte.
        const LogRecordView view{row.record.data(), load_le16(&row.record[8])};
        // The full length is returned for stored, filtered and unknown records alike, so a caller
        // can step to the next record whatever became of this one.
        EXPECT_EQ(DispatchDriverRecord(view, &context, recorder), view.length) << row.what;
        // Must be fatal: the loop below indexes recorder.stored by the expected count. A failure
        // here ends the whole test, so later rows are not run.
        ASSERT_EQ(recorder.stored.size(), row.stored.size()) << row.what;
        for (std::size_t i = 0; i < row.stored.size(); ++i) {
            const Stored& got = recorder.stored[i];
            const Expected& want = row.stored[i];
            EXPECT_EQ(got.fields.type, want.type) << row.what;
            EXPECT_EQ(got.fields.slot, want.slot) << row.what;
            EXPECT_EQ(got.fields.category, want.category) << row.what;
            EXPECT_EQ(got.fields.direction, want.direction) << row.what;
            EXPECT_EQ(got.fields.secondLength, want.secondLength) << row.what;
            EXPECT_EQ(got.data, want.data) << row.what;
            EXPECT_EQ(got.fields.timeStamp.low, static_cast<std::uint32_t>(kTime)) << row.what;
            EXPECT_EQ(got.fields.timeStamp.high, static_cast<std::uint32_t>(kTime >> 32))
                << row.what;
        }
        // An ASSERT inside a check leaves only that check, and the loop goes on with the next row.
        row.check(context, recorder);
    }
}

TEST(MonitorDispatch, AReadBufferIsWalkedPastUnknownTypesAndStopsAtAFault) {
    // A read buffer starts with a four-byte record count; the records follow without gaps.
    Bytes buffer = {0, 0, 0, 0};
    // The lengths are 16, 42 and 16, then a record whose length field says 2, which is less than
    // its own 12-byte head. Nothing behind it can be located, so the last text must not be stored.
    const Bytes records[] = {
        record(3, text_argument(2, 0), text("one")),
        record(40, 0, Bytes(30, 0xEE)), // a type no driver writes yet
        record(3, text_argument(2, 0), text("two")),
        record(3, text_argument(2, 0), text("never"), 2), // no record is that short
        record(3, text_argument(2, 0), text("behind the fault")),
    };
    for (const Bytes& r : records) {
        buffer = join(buffer, r);
    }
    // The count covers all five records, so it is the bad length that ends the walk and not the
    // count.
    store_le32(buffer.data(), 5);
    MonitorContext context;
    prepare(context);
    Recorder recorder;
    // Three records are walked but the result is 2: the one of type 40 is stepped over and not
    // counted.
    EXPECT_EQ(DispatchLogRead(buffer, &context, recorder), 2u);
    ASSERT_EQ(recorder.stored.size(), 2u);
    // Reaching "two" shows that the unknown record was skipped by its own length of 42 bytes.
    EXPECT_EQ(recorder.stored[1].data, text("two"));
    // A count beyond the bytes read stops at their end.
    Bytes short_read = join({9, 0, 0, 0}, records[0]);
    Recorder second;
    EXPECT_EQ(DispatchLogRead(short_read, &context, second), 1u);
}

// The second argument of CaptureAllowed is the slot and the third picks the row of options.
TEST(MonitorDispatch, TheCaptureTestWantsEveryBitOfTheCategory) {
    std::uint8_t rows[8][kSlotCount] = {};
    rows[0][3] = 0x08;
    rows[1][3] = 0x18;
    EXPECT_TRUE(CaptureAllowed(rows, 3, 0, 0x08));
    // 0x08 and 0x18 share a bit, but 0x10 is missing from the row. A test for any common bit would
    // wrongly let this through.
    EXPECT_FALSE(CaptureAllowed(rows, 3, 0, 0x18));
    EXPECT_TRUE(CaptureAllowed(rows, 3, 1, 0x18));
    EXPECT_FALSE(CaptureAllowed(rows, 4, 0, 0x08));
    // A category of 0 asks for no bits and would pass the bit test with any options, so only the
    // range check on the slot can refuse it.
    EXPECT_FALSE(CaptureAllowed(rows, 16, 0, 0x00));
}

} // namespace
} // namespace orva::monitor
