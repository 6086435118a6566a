// The driver log on a small machine: a test driver hands its device-control
// requests to CheckLog as the reader's reads, adapters are bare Card records,
// and every step runs on system threads in virtual time.
#include "orvalog.h"

#include "orva/driver_log.h"
#include "orva/manufacturer.h"

#include "orva/io/io_manager.h"
#include "orva/kernel/kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace isdnorva {

// What the log asked of the application manager and the bundle manager.
struct Callout {
    // Kept in the order of the F_Manufacturer arguments after the card, so the tests can write an
    // expected callout as {instance, function, value}.
    u8 instance;
    u32 function;
    u32 value;
    // Lets whole vectors of callouts be compared with EXPECT_EQ, which checks their number and
    // order as well as their contents.
    bool operator==(const Callout&) const = default;
};
// Global because F_Manufacturer is a free function with no link to the fixture. The fixture's
// constructor clears it, and a test that checks several steps has to clear it again before each
// one.
std::vector<Callout> g_callouts;
int g_mlp_log_opens = 0;

// Stands in for the application manager: it performs nothing and appends the request, so a test
// can read back which adapters were told what and in which order.
void F_Manufacturer(Card* card, u32 function, u32 value) {
    g_callouts.push_back({card->instance, function, value});
}

// Stands in for the bundle manager. Only the number of calls matters to the tests, so the argument
// is left unnamed.
void MlpOnLogOpen(CapiEntry*) {
    ++g_mlp_log_opens;
}

namespace {

using orva::kernel::Kernel;
using orva::kernel::kUnitsPerMillisecond;
using Bytes = std::vector<u8>;
using i64 = std::int64_t;

// The pool tag that log_blocks counts by and that the fault injection aims at. If the log
// allocated under another tag, the leak checks would see nothing and the injected failures would
// miss.
constexpr ULONG kLogTag = orva::kernel::make_tag("Wdm ");
constexpr u32 kChannel = orva::MANU_ORVA_CHANNEL;
constexpr u32 kLogEnable = orva::MANU_ORVA_LOG_ENABLE;
constexpr u32 kLogDisable = orva::MANU_ORVA_LOG_DISABLE;
constexpr u32 kLogOption = orva::MANU_ORVA_LOG_OPTION;

// A dispatch routine receives only the device and the request, so the log under test reaches
// read_dispatch through this pointer. The constructor sets it before a read can be sent, and the
// destructor clears it after LogTerm.
CapiEntry* g_capi = nullptr;

// Passes the status of CheckLog straight back, so Read::returned shows exactly what the log
// answered to the request.
NTSTATUS read_dispatch(PDEVICE_OBJECT, PIRP irp) {
    return CheckLog(g_capi, irp, 0);
}

// Driver entry that routes device-control requests to read_dispatch and creates the named device
// the fixture looks up afterwards. The device has no extension, since the log is found through
// g_capi.
NTSTATUS test_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &read_dispatch;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\LogTest");
    PDEVICE_OBJECT device = nullptr;
    return IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
}

// One read request of the reader and what became of it.
struct Read {
    // Bytes allocated behind the size the log is told about. They start as 0xEE, so a write past
    // the reader's buffer shows up in guard_intact instead of damaging other memory.
    static constexpr std::size_t kGuard = 16;
    Bytes buffer;
    u32 size = 0;
    PIRP irp = nullptr;
    // What IoCallDriver returned, kept apart from the status the completion routine saw. A pending
    // read returns STATUS_PENDING here and gets its final result in `status` later.
    NTSTATUS returned = 0;
    // A counter rather than a flag, so that a request completed twice fails the tests that expect
    // exactly 1.
    int completions = 0;
    NTSTATUS status = 0;
    ULONG_PTR bytes = 0;
    // Virtual time of the completion, in kernel units; -1 until read_done has run.
    std::int64_t completed_at = -1;

    // Checks the bytes from `size` to the end of the buffer. This works because start_read fills
    // the whole buffer, guard included, with 0xEE before the request goes out.
    bool guard_intact() const {
        for (std::size_t i = size; i < buffer.size(); ++i) {
            if (buffer[i] != 0xEE) {
                return false;
            }
        }
        return true;
    }

    // The records delivered, each from its time stamp on.
    std::vector<Bytes> records() const {
        std::vector<Bytes> out;
        // A completed buffer starts with a 32-bit record count. With fewer than 4 bytes returned,
        // as after a cancel, there is no count to read and the result is empty.
        if (bytes < 4) {
            return out;
        }
        u32 count;
        std::memcpy(&count, buffer.data(), 4);
        std::size_t at = 4;
        // The second condition asks for the 11 bytes up to and including the type, the shortest
        // record the tests know, before the length is read. A wrong count therefore ends the loop
        // and fails the checks below.
        for (u32 i = 0; i < count && at + 11 <= bytes; ++i) {
            // The length is little-endian at offset 8 and covers the whole record, time stamp
            // included, so adding it to `at` leads to the next record. Records follow one another
            // without padding.
            const u16 length = static_cast<u16>(buffer[at + 8] | (buffer[at + 9] << 8));
            out.emplace_back(buffer.begin() + at, buffer.begin() + at + length);
            at += length;
        }
        EXPECT_EQ(at, bytes) << "the returned byte count is the sum of the records";
        EXPECT_EQ(out.size(), count);
        return out;
    }
};

// Completion routine of the test's reads: it copies the outcome out of the request and then keeps
// the request. STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from finishing it, so tests
// can still cancel a completed read, and the fixture's destructor frees it.
NTSTATUS read_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* read = static_cast<Read*>(context);
    ++read->completions;
    read->status = irp->IoStatus.Status;
    read->bytes = irp->IoStatus.Information;
    read->completed_at = Kernel::current().uptime();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A record from offset 8 on: length, type, argument and payload.
Bytes record_body(u16 length, u8 type, u8 argument, const Bytes& payload) {
    // The length argument counts the full record, while the result leaves out the 8-byte stamp.
    // For example, length 13 gives 5 bytes: two of length, the type, the argument and one byte of
    // payload.
    Bytes out(length - 8, 0);
    out[0] = static_cast<u8>(length);
    out[1] = static_cast<u8>(length >> 8);
    out[2] = type;
    // An 11-byte record ends with its type. Its body is only 3 bytes long, so storing an argument
    // would write past the end.
    if (length > 11) {
        out[3] = argument;
    }
    // A payload shorter than the record leaves zeros behind it. The 46-byte bundle records rely on
    // this: after the 2-byte number, the rest of the 32-byte name field is expected to be zero.
    for (std::size_t i = 0; i < payload.size() && 4 + i < out.size(); ++i) {
        out[4 + i] = payload[i];
    }
    return out;
}

// Drops the 8-byte time stamp, the part that differs from run to run of a writer, so the rest can
// be compared with record_body.
Bytes body_of(const Bytes& record) {
    return Bytes(record.begin() + 8, record.end());
}

i64 stamp_of(const Bytes& record) {
    i64 time;
    std::memcpy(&time, record.data(), 8);
    return time;
}

// Builds a message whose first two bytes state `length`, with the command and subcommand at
// offsets 4 and 5. Later bytes hold their own index modulo 256, so a shifted or badly cut copy is
// noticed.
Bytes capi_message(u16 length, u8 command, u8 subcommand) {
    // The buffer has at least 8 bytes even when the stated length is less. A message claiming 4
    // bytes can then still carry its command bytes, and reading them stays inside the allocation.
    Bytes message(length < 8 ? 8 : length, 0);
    message[0] = static_cast<u8>(length);
    message[1] = static_cast<u8>(length >> 8);
    message[2] = 1;
    message[4] = command;
    message[5] = subcommand;
    for (std::size_t i = 8; i < message.size(); ++i) {
        message[i] = static_cast<u8>(i);
    }
    return message;
}

// A text record's payload: the text and its zero.
Bytes text_payload(const std::string& text) {
    Bytes payload(text.begin(), text.end());
    payload.push_back(0);
    return payload;
}

// Gives 1, 8, 15 and so on, modulo 256. As 7 is odd, the sequence repeats only after 256 bytes, so
// a copy from a slightly wrong offset does not match.
Bytes pattern(std::size_t length) {
    Bytes data(length);
    for (std::size_t i = 0; i < length; ++i) {
        data[i] = static_cast<u8>(i * 7 + 1);
    }
    return data;
}

// Fixture that owns a simulated kernel, a loaded test driver and an initialised log that nobody
// has opened yet. Log calls go through run(), which gives them a system thread; time moves only
// when a test calls advance_ms or a helper that does, such as drain. Between those calls no thread
// runs, so a test body may look at the log's lists and counters directly.
class LogTest : public ::testing::Test {
  public:
    LogTest() {
        g_callouts.clear();
        g_mlp_log_opens = 0;
        capi = std::make_unique<CapiEntry>();
        capi->next_controller = 1;
        // Gives the instances a known option byte. Tests that write text for instance 15, which
        // has no card, widen that byte to 0x3F first so the filter does not hide what they check.
        for (u32 i = 0; i < MAX_INSTANCES; ++i) {
            capi->log_options[i] = 0x38;
        }
        capi->log_options[15] = 0x10;
        g_capi = capi.get();
        EXPECT_EQ(io.load_driver("LogTest", &test_entry), STATUS_SUCCESS);
        device = io.lookup_device("\\Device\\LogTest");
        // 248 is the record size the log starts with and also the default of open(), so tests that
        // name no size work with 248-byte records throughout.
        run([&] { EXPECT_EQ(LogInit(capi.get(), 248), STATUS_SUCCESS); });
    }

    ~LogTest() override {
        // LogTerm has to come first: it cancels a read that is still pending, and that completion
        // uses the request. Only afterwards may the requests be freed, which read_done kept from
        // the I/O manager.
        run([&] {
            LogTerm(capi.get());
            for (auto& read : reads) {
                IoFreeIrp(read->irp);
            }
        });
        g_capi = nullptr;
    }

    // Runs `body` on a system thread at the current virtual time.
    void run(std::function<void()> body) {
        // run_for(0) runs what is ready without letting virtual time pass. A body that waits would
        // not be finished on return and its references to locals could go stale, so tests that
        // need a waiting thread create it themselves and advance the clock.
        kernel.create_thread("test", 8, std::move(body));
        kernel.run_for(0);
    }

    // A timer due exactly at the end of the interval has fired on return; the test with 499 ms and
    // then 1 ms depends on this.
    void advance_ms(std::int64_t ms) { kernel.run_for(ms * kUnitsPerMillisecond); }

    // Read through capi on each use because LogTerm sets the pointer to null and a later LogInit
    // or LogOpen installs another control block.
    LogControl* log() { return capi->log; }

    // Registers a bare adapter under its instance number and sets that instance's option byte.
    // Controller 0 stands for an adapter that never started: it is in the card table but gets no
    // controller number, and an open writes no channel-state record for it.
    Card* add_card(u8 instance, u8 controller, u8 options = 0x39) {
        // Held by pointer so that a Card keeps its address when the vector grows; both capi->cards
        // and the tests store raw pointers.
        cards.push_back(std::make_unique<Card>());
        Card* card = cards.back().get();
        card->signature = CARD_SIGNATURE;
        card->capi = capi.get();
        card->instance = instance;
        card->controller = controller;
        capi->cards[instance] = card;
        capi->log_options[instance] = options;
        if (controller != 0) {
            capi->controller_of[instance] = controller;
            // Keeps next_controller one above the highest number given out, whatever the order of
            // the calls. Adding controller 2 first raises it from 1 to 3, and adding controller 1
            // afterwards leaves it at 3.
            if (capi->next_controller <= controller) {
                capi->next_controller = static_cast<u8>(controller + 1);
            }
        }
        return card;
    }

    // Opens the log for the given file object, or for `reader` when none is named. The status
    // starts as a failure, so a LogOpen that did not return within run() cannot pass for a
    // success.
    NTSTATUS open(u32 size = 248, PFILE_OBJECT owner = nullptr) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        run([&] { status = LogOpen(capi.get(), size, owner != nullptr ? owner : &reader); });
        return status;
    }

    // Sends one read request and returns its bookkeeping, which stays valid until the fixture
    // goes. The request may already be complete on return or still pend in the log, so callers
    // look at `returned` and `completions`.
    Read* start_read(u32 size, bool cancelled_before = false) {
        reads.push_back(std::make_unique<Read>());
        Read* read = reads.back().get();
        read->size = size;
        // The buffer must have its final size before its address goes into the request, since
        // growing it later would move it. The log is told only `size`, so the guard lies outside
        // what it may fill.
        read->buffer.assign(size + Read::kGuard, 0xEE);
        run([&] {
            read->irp = IoAllocateIrp(device->StackSize, FALSE);
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(read->irp);
            next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            next->Parameters.DeviceIoControl.OutputBufferLength = size;
            read->irp->AssociatedIrp.SystemBuffer = read->buffer.data();
            // Setting the flag by hand imitates a cancel that came before the request reached the
            // log, when there was no cancel routine to call yet.
            read->irp->Cancel = cancelled_before ? TRUE : FALSE;
            // The three TRUE values ask for the routine on success, on error and on cancel, so
            // read_done sees the request however it ends.
            IoSetCompletionRoutine(read->irp, &read_done, read, TRUE, TRUE, TRUE);
            read->returned = IoCallDriver(device, read->irp);
        });
        return read;
    }

    // IoCancelIrp returns TRUE only if it found a cancel routine to call. A request the log has
    // already completed gives FALSE, which the tests use to show that the log let go of it.
    BOOLEAN cancel(Read* read) {
        BOOLEAN result = FALSE;
        run([&] { result = IoCancelIrp(read->irp); });
        return result;
    }

    // Everything waiting, delivered to one large read.
    std::vector<Bytes> drain() {
        // The waiting records seldom fill half of 16384 bytes, so the delay is let pass for the
        // timer to complete the read. A drain therefore usually moves virtual time on by
        // LOG_READ_DELAY_MS.
        Read* read = start_read(16384);
        advance_ms(LOG_READ_DELAY_MS);
        // With nothing queued no timer runs and the read would pend for good. It is cancelled
        // here, because a read left behind would make the next one fail with STATUS_DEVICE_BUSY.
        if (read->completions == 0) {
            cancel(read);
            return {};
        }
        return read->records();
    }

    // Walks the circular list itself rather than using a counter of the log, so it checks
    // independently of the log's own bookkeeping.
    std::size_t queued_records() {
        std::size_t count = 0;
        for (PLIST_ENTRY at = log()->queued_list->head.Flink; at != &log()->queued_list->head;
             at = at->Flink) {
            ++count;
        }
        return count;
    }

    // Counts the pool blocks the log holds now. A complete log has 259: 256 entries, the control
    // block and two list heads.
    std::size_t log_blocks() {
        std::size_t count = 0;
        for (const auto& block : kernel.pool().outstanding()) {
            count += block.tag == kLogTag ? 1 : 0;
        }
        return count;
    }

    // Declared before `io`, which keeps a reference to it. Members are destroyed in reverse order,
    // so the kernel outlives the I/O manager and the requests.
    Kernel kernel;
    orva::io::IoManager io{kernel};
    std::unique_ptr<CapiEntry> capi;
    std::vector<std::unique_ptr<Card>> cards;
    std::vector<std::unique_ptr<Read>> reads;
    PDEVICE_OBJECT device = nullptr;
    // The two file objects serve only as identities: the log compares or stores their addresses to
    // know who has it open.
    FILE_OBJECT reader{};
    FILE_OBJECT other{};
};

// ------------------------------------------------------------------ layouts

TEST_F(LogTest, EveryRecordTypeHasItsByteLayout) {
    Card* card = add_card(3, 1, 0x3F);
    card->channel_state = 0x15;
    capi->log_options[15] = 0x3F;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    // Opening writes a channel-state record for the started card. It is removed here so that each
    // case below finds exactly its own record.
    drain();

    const Bytes connect_ind = capi_message(60, 0x02, 0x82);
    const Bytes long_capi = capi_message(400, 0x08, 0x80);
    const Bytes data5 = {1, 2, 3, 4, 5};
    const Bytes data5000 = pattern(5000);
    const Bytes ndis_data = pattern(300);
    const u8 version[3] = {4, 5, 6};
    auto prefix = [](const Bytes& data, std::size_t n) {
        return Bytes(data.begin(), data.begin() + static_cast<long>(n));
    };
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string long_name(40, 'n');

    struct Case {
        const char* name;
        std::function<void()> write;
        Bytes expected;
    };
    // Lengths count a 12-byte header of stamp, length, type and argument. "hello" and its zero
    // make 18, and a 60-byte message makes 72. Channel data stores its full length first, so 5000
    // appears as 0x88, 0x13 although only 248 - 14 = 234 bytes fit. The WAN trace has 18 bytes of
    // its own, leaving 248 - 30 = 218 for data. With length 0xFFFFFFF0 a 32-bit sum with 30 would
    // wrap to 14, so that case shows that the cut does not rest on such a sum.
    const Case cases[] = {
        {"channel state", [&] { ChannelLog(card); }, record_body(13, 0, 3, {0x15})},
        {"B1 data received", [&] { Log_Channel_Data(card, data5.data(), 5, 1, 1); },
         record_body(19, 1, 0x39, join({5, 0}, data5))},
        {"D data of 5000 bytes sent", [&] { Log_Channel_Data(card, data5000.data(), 5000, 0, 0); },
         record_body(248, 1, 0x30, join({0x88, 0x13}, prefix(data5000, 234)))},
        {"CONNECT_IND of 60 bytes", [&] { Log_Capi(card, connect_ind.data()); },
         record_body(72, 2, 3, connect_ind)},
        {"CAPI message longer than a record", [&] { Log_Capi(card, long_capi.data()); },
         record_body(248, 2, 3, prefix(long_capi, 236))},
        {"text of level 4", [&] { Log_String(capi.get(), "hello", 3, 4, 0); },
         record_body(18, 3, 0x34, {'h', 'e', 'l', 'l', 'o', 0})},
        {"state change", [&] { Log_StateChange(card, "L2", "TEI_ASSIGNED", "AWAITING_EST"); },
         record_body(45, 3, 0x32, text_payload("L2: TEI_ASSIGNED -> AWAITING_EST"))},
        {"event a state does not handle", [&] { Log_Unhandled(card, "L3", "ACTIVE", "SETUP"); },
         record_body(44, 3, 0x32, text_payload("L3: SETUP not handled in ACTIVE"))},
        {"WAN trace",
         [&] { Log_NDIS(capi.get(), 3, 2, 0x11223344, ndis_data.data(), 0x100, 0xAABBCCDD, 3); },
         record_body(33, 5, 3,
                     join({0x10, 0x01, 2, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA,
                           0x00, 0x01, 0, 0},
                          prefix(ndis_data, 3)))},
        {"WAN trace with a huge data length",
         [&] { Log_NDIS(capi.get(), 3, 7, 0, ndis_data.data(), 0, 0, 0xFFFFFFF0); },
         record_body(248, 5, 3,
                     join({0x10, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                          prefix(ndis_data, 218)))},
        {"system text", [&] { Log_System(capi.get(), "sys", 15); },
         record_body(16, 6, 15, {'s', 'y', 's', 0})},
        {"names changed", [&] { NotifyLog(capi.get()); }, record_body(11, 7, 0, {})},
        {"version", [&] { LogVersion(card, version); }, record_body(16, 8, 3, {4, 5, 6, 0})},
        {"bundle on", [&] { Log_MlpOnNotify(capi.get(), 0x1234, "bundle", 2); },
         record_body(46, 9, 2, {0x34, 0x12, 'b', 'u', 'n', 'd', 'l', 'e'})},
        {"bundle on with a name too long for its field",
         [&] { Log_MlpOnNotify(capi.get(), 7, long_name.c_str(), 1); },
         record_body(46, 9, 1, join({7, 0}, Bytes(31, 'n')))},
        {"bundle off", [&] { Log_MlpOffNotify(capi.get(), 0x1234, 2); },
         record_body(14, 10, 2, {0x34, 0x12})},
        {"bundle status", [&] { Log_MlpStsNotify(capi.get(), 0x1234, "b", 3); },
         record_body(46, 11, 3, {0x34, 0x12, 'b'})},
    };
    for (const Case& c : cases) {
        // Taken before the write, yet equal to the stamp, because run() lets no virtual time pass.
        // The drain of the previous case has moved the clock, so successive cases expect different
        // stamps.
        const i64 written_at = kernel.system_time();
        run(c.write);
        const std::vector<Bytes> records = drain();
        // Must stop the test when it fails, since the next lines use records[0].
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(stamp_of(records[0]), written_at) << c.name;
        EXPECT_EQ(body_of(records[0]), c.expected) << c.name;
    }
}

TEST_F(LogTest, TextsAreSplitIntoPiecesThatFillTheirRecords) {
    struct Case {
        u32 record_size;
        std::size_t text_length;
        std::vector<u16> lengths;
    };
    // A record of size n holds n - 13 characters: 12 bytes of header and the closing zero go off.
    // A piece with a successor also gives up 4 for its " -->" mark, leaving 231 of 235. So 236
    // characters split into 231 and 5, giving lengths 248 and 12 + 5 + 1 = 18, while 231 + 235
    // just fill two records. Empty text gives no record at all.
    const Case cases[] = {
        {248, 0, {}},
        {248, 235, {248}},
        {248, 236, {248, 18}},
        {248, 231 + 235, {248, 248}},
        {248, 231 * 2 + 5, {248, 248, 18}},
        {300, 287, {300}},
    };
    capi->log_options[15] = 0x3F;
    for (const Case& c : cases) {
        // The log admits one reader at a time, so the open of the previous case has to be given up
        // before the next open.
        run([&] { LogClose(capi.get()); });
        ASSERT_EQ(open(c.record_size), STATUS_SUCCESS);
        // A close clears the enabled flag, and filtered text is refused while it is clear, so the
        // case sets it rather than rely on what the close left.
        run([&] { SetLogEnable(capi.get(), 1); });
        std::string text;
        for (std::size_t i = 0; i < c.text_length; ++i) {
            text += static_cast<char>('a' + i % 26);
        }
        u8 taken = 0;
        run([&] { taken = Log_String(capi.get(), text.c_str(), 15, 2, 0); });
        EXPECT_EQ(taken, 1);
        const std::vector<Bytes> records = drain();
        ASSERT_EQ(records.size(), c.lengths.size()) << c.text_length;
        std::string joined;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Bytes& r = records[i];
            EXPECT_EQ(r.size(), c.lengths[i]);
            EXPECT_EQ(r[10], LogType(LogRecordType::LOGREC_STRING));
            EXPECT_EQ(r[11], 0xF2);
            const bool last = i + 1 == records.size();
            // Recovers the number of text bytes from the record size: a full 248-byte record gives
            // 231 with a successor and 235 as the last one.
            const std::size_t piece = r.size() - 13 - (last ? 0 : 4);
            joined.append(reinterpret_cast<const char*>(r.data() + 12), piece);
            // The byte after the piece tells the two forms apart: the closing zero in the last
            // record, the blank that starts " -->" in the others.
            EXPECT_EQ(r[12 + piece], last ? 0 : ' ');
            if (!last) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 12 + piece), 4),
                          " -->");
                EXPECT_EQ(r.back(), 0);
            }
        }
        EXPECT_EQ(joined, text);
    }
}

// ------------------------------------------------------------------ admission

TEST_F(LogTest, OptionBytesEnabledFlagAndReaderAdmitRecords) {
    // Controller 0 keeps the opens below from writing a channel-state record for this card, so the
    // record counts in the table cover the tested writer alone.
    Card* card = add_card(3, 0);
    const Bytes connect_req = capi_message(30, 0x02, 0x80);
    const Bytes data_b3_ind = capi_message(30, 0x86, 0x82);
    const Bytes manufacturer_conf = capi_message(30, 0xFF, 0x81);
    // States a length of 4 but has command bytes that would pass on their own, so only the length
    // can be the reason to refuse it.
    const Bytes stub = capi_message(4, 0x02, 0x80);
    const u8 version[3] = {1, 2, 3};
    const u8 data[4] = {1, 2, 3, 4};
    // Marks writers that return nothing. It differs from the 0 and 1 the others return and from
    // the 0 that `result` starts with, so the case also shows that the writer ran.
    enum { NoResult = -1 };
    // `options` goes to the byte of instance 3. `type` is compared only when the case expects a
    // record and stays 0 otherwise.
    struct Case {
        const char* name;
        u8 options;
        bool enabled;
        bool reader;
        std::function<int()> write;
        int result;
        std::size_t records;
        u8 type;
    };
    auto text = [&](u8 level, u8 instance = 3) {
        // The level and instance are captured by value because they are parameters of the factory
        // and gone when the returned writer runs. The fixture and the locals of the test outlive
        // the table and can stay references.
        return [&, level, instance] {
            return static_cast<int>(Log_String(capi.get(), "t", instance, level, 0));
        };
    };
    auto channel = [&](u16 ch) {
        return [&, ch] {
            Log_Channel_Data(card, data, 4, ch, 0);
            return static_cast<int>(NoResult);
        };
    };
    auto capi_msg = [&](const Bytes& message) {
        // Keeps a pointer to the caller's message instead of a copy. The message must therefore be
        // a local of the test, as the ones above are, and not a temporary.
        return [&, m = &message] {
            Log_Capi(card, m->data());
            return static_cast<int>(NoResult);
        };
    };
    auto state_change = [&] {
        Log_StateChange(card, "L3", "NULL", "CALL_INITIATED");
        return static_cast<int>(NoResult);
    };
    auto ndis = [&](u32 w0) {
        return [&, w0] { return static_cast<int>(Log_NDIS(capi.get(), 3, w0, 0, data, 0, 0, 4)); };
    };
    // Text of level n passes by bit n, for levels 0 to 5; levels 6 and 7 are refused even with
    // 0xFF. Channels 0 to 2 likewise use bits 0 to 2, and CAPI messages bit 3. The WAN trace
    // crosses over: sub-type 4 uses bit 5 and sub-type 5 uses bit 4. State changes are level 2
    // text, so 0x39, binary 111001, leaves them out.
    const Case cases[] = {
        {"text level 0 by bit 0", 0x01, true, false, text(0), 1, 1,
         LogType(LogRecordType::LOGREC_STRING)},
        {"text level 3 by bit 3", 0x08, true, false, text(3), 1, 1,
         LogType(LogRecordType::LOGREC_STRING)},
        {"text level 4 by bit 4", 0x10, true, false, text(4), 1, 1,
         LogType(LogRecordType::LOGREC_STRING)},
        {"text level 5 by bit 5", 0x20, true, false, text(5), 1, 1,
         LogType(LogRecordType::LOGREC_STRING)},
        {"text level 4 with bit 4 clear", 0x2F, true, false, text(4), 0, 0, 0},
        {"text level 6", 0xFF, true, false, text(6), 0, 0, 0},
        {"text level 7", 0xFF, true, false, text(7), 0, 0, 0},
        {"text while disabled", 0x3F, false, true, text(1), 0, 0, 0},
        {"text of an instance beyond the tables", 0x3F, true, false, text(1, 16), 0, 0, 0},
        {"state change by bit 2", 0x04, true, false, state_change, NoResult, 1,
         LogType(LogRecordType::LOGREC_STRING)},
        {"state change with an adapter's default options", 0x39, true, true, state_change, NoResult,
         0, 0},
        {"empty text is taken", 0x3F, true, false,
         [&] { return static_cast<int>(Log_String(capi.get(), "", 3, 1, 0)); }, 1, 0, 0},
        {"D data by bit 0", 0x01, true, false, channel(0), NoResult, 1,
         LogType(LogRecordType::LOGREC_CHANNEL_DATA)},
        {"B2 data by bit 2", 0x04, true, false, channel(2), NoResult, 1,
         LogType(LogRecordType::LOGREC_CHANNEL_DATA)},
        {"B1 data held back with a reader", 0x01, true, true, channel(1), NoResult, 1,
         LogType(LogRecordType::LOGREC_OVERFLOW)},
        {"B1 data held back without a reader", 0x01, true, false, channel(1), NoResult, 0, 0},
        {"data of channel 3", 0x3F, true, true, channel(3), NoResult, 0, 0},
        {"data while disabled", 0x3F, false, true, channel(0), NoResult, 0, 0},
        {"CONNECT_REQ by bit 3", 0x08, true, false, capi_msg(connect_req), NoResult, 1,
         LogType(LogRecordType::LOGREC_CAPI)},
        {"CONNECT_REQ with bit 3 clear", 0x37, true, false, capi_msg(connect_req), NoResult, 0, 0},
        {"DATA_B3_IND", 0x3F, true, false, capi_msg(data_b3_ind), NoResult, 0, 0},
        {"MANUFACTURER_CONF", 0x3F, true, false, capi_msg(manufacturer_conf), NoResult, 0, 0},
        {"CAPI message shorter than its header", 0x3F, true, false, capi_msg(stub), NoResult, 0, 0},
        {"CAPI while disabled", 0x3F, false, false, capi_msg(connect_req), NoResult, 0, 0},
        {"WAN trace sub-type 4 by bit 5", 0x20, true, false, ndis(4), 1, 1,
         LogType(LogRecordType::LOGREC_NDIS)},
        {"WAN trace sub-type 4 with bit 5 clear", 0x10, true, false, ndis(4), 0, 0, 0},
        {"WAN trace sub-type 5 by bit 4", 0x10, true, false, ndis(5), 1, 1,
         LogType(LogRecordType::LOGREC_NDIS)},
        {"WAN trace sub-type 5 with bit 4 clear", 0x20, true, false, ndis(5), 0, 0, 0},
        {"WAN trace while disabled", 0x3F, false, false, ndis(5), 0, 0, 0},
        {"system text always", 0x00, false, false,
         [&] { return static_cast<int>(Log_System(capi.get(), "s", 3)); }, 1, 1,
         LogType(LogRecordType::LOGREC_SYSTEM)},
        {"names changed always", 0x00, false, false,
         [&] {
             // Neither the option byte nor the enabled flag stops this record: both are 0 in this
             // case and one record is still expected.
             NotifyLog(capi.get());
             return static_cast<int>(NoResult);
         },
         NoResult, 1, LogType(LogRecordType::LOGREC_NAMES_CHANGED)},
        {"channel state without a reader", 0x3F, true, false,
         [&] {
             // Options and enabled flag are fully open here, so the missing reader is the only
             // reason for the record to be left out.
             ChannelLog(card);
             return static_cast<int>(NoResult);
         },
         NoResult, 0, 0},
        {"channel state with a reader", 0x00, false, true,
         [&] {
             // The opposite setting: options 0 and the log disabled, but a reader present, which
             // alone admits the record.
             ChannelLog(card);
             return static_cast<int>(NoResult);
         },
         NoResult, 1, LogType(LogRecordType::LOGREC_CHANNEL_STATE)},
        {"version without a reader", 0x3F, true, false,
         [&] {
             LogVersion(card, version);
             return static_cast<int>(NoResult);
         },
         NoResult, 0, 0},
        {"version with a reader", 0x00, false, true,
         [&] {
             // Like the channel state, the version depends on the reader and not on the option
             // byte.
             LogVersion(card, version);
             return static_cast<int>(NoResult);
         },
         NoResult, 1, LogType(LogRecordType::LOGREC_VERSION)},
    };
    for (const Case& c : cases) {
        // Gives up the reader and drops what the previous case queued, so each row starts with an
        // empty queue and no held-back state.
        run([&] { LogClose(capi.get()); });
        if (c.reader) {
            ASSERT_EQ(open(), STATUS_SUCCESS);
        }
        // Written directly, after the close and the open, so that the row's value holds whatever
        // those calls did to the flag, and without the adapter callouts of SetLogEnable.
        log()->enabled = c.enabled ? 1 : 0;
        capi->log_options[3] = c.options;
        int result = 0;
        run([&] { result = c.write(); });
        EXPECT_EQ(result, c.result) << c.name;
        // Has to hold before the head of the list is read below: on an empty list the head points
        // to itself and is no LogEntry.
        ASSERT_EQ(queued_records(), c.records) << c.name;
        if (c.records == 1) {
            // The record's bytes start right behind the LogEntry that links it. Offset 10 is the
            // type: 8 bytes of stamp and 2 of length come before it.
            auto* entry = CONTAINING_RECORD(log()->queued_list->head.Flink, LogEntry, link);
            EXPECT_EQ(reinterpret_cast<u8*>(entry + 1)[10], c.type) << c.name;
        }
    }
}

TEST_F(LogTest, AHeldBackChannelWritesOneOverflowRecordUntilItIsDelivered) {
    // Option byte 0x01 admits only the D channel, so data of B1 and B2 is held back and reported
    // by an overflow record.
    Card* card = add_card(2, 0, 0x01);
    ASSERT_EQ(open(), STATUS_SUCCESS);
    const u8 data[3] = {1, 2, 3};
    run([&] {
        for (int i = 0; i < 3; ++i) {
            Log_Channel_Data(card, data, 3, 1, 0);
        }
    });
    std::vector<Bytes> records = drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(body_of(records[0]), record_body(11, LogType(LogRecordType::LOGREC_OVERFLOW), 0, {}));
    run([&] { Log_Channel_Data(card, data, 3, 2, 0); });
    EXPECT_EQ(drain().size(), 1u) << "a delivered overflow record allows the next one";

    // Here the overflow record is dropped by the close and never delivered. If only a delivery
    // allowed the next one, this card would stay silent for the next reader, so the second half
    // checks that it reports again.
    run([&] {
        Log_Channel_Data(card, data, 3, 1, 0);
        LogClose(capi.get());
    });
    ASSERT_EQ(open(), STATUS_SUCCESS);
    run([&] { SetLogEnable(capi.get(), 1); });
    EXPECT_EQ(queued_records(), 0u) << "a new open delivers nothing written before the close";
    run([&] { Log_Channel_Data(card, data, 3, 1, 0); });
    records = drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][10], LogType(LogRecordType::LOGREC_OVERFLOW));
}

// ------------------------------------------------------------------ batching

TEST_F(LogTest, AReadCompletesWhenTheRecordsFillHalfItsBuffer) {
    capi->log_options[15] = 0x3F;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    Read* read = start_read(4096);
    EXPECT_EQ(read->returned, STATUS_PENDING);
    // Long past the 500 ms delay, which shows that an empty queue starts no timer.
    advance_ms(10000);
    EXPECT_EQ(read->completions, 0) << "nothing waits, so nothing times the read";

    const std::string text(101, 'x'); // 114-byte records: 18 fill half of 4096
    // 17 records make 1938 bytes, below the half of 2048; the 18th makes 2052 and completes the
    // read.
    run([&] {
        for (int i = 0; i < 17; ++i) {
            Log_String(capi.get(), text.c_str(), 15, 0, 0);
        }
    });
    EXPECT_EQ(read->completions, 0);
    const std::int64_t now = kernel.uptime();
    run([&] { Log_String(capi.get(), text.c_str(), 15, 0, 0); });
    ASSERT_EQ(read->completions, 1);
    // Equal times mean that the read was completed within the writer's own call and not by the
    // timer.
    EXPECT_EQ(read->completed_at, now);
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    // The byte count includes the leading 4-byte record count.
    EXPECT_EQ(read->bytes, 4u + 18 * 114);
    EXPECT_EQ(read->records().size(), 18u);
    EXPECT_TRUE(read->guard_intact());

    // Records queued before a read reach half of it: it completes at once.
    run([&] {
        // 9 records of 114 bytes make 1026, just over the 1024 that are half of the next read.
        for (int i = 0; i < 9; ++i) {
            Log_String(capi.get(), text.c_str(), 15, 0, 0);
        }
    });
    Read* at_once = start_read(2048);
    // STATUS_SUCCESS instead of STATUS_PENDING: the request was filled and completed inside the
    // dispatch call.
    EXPECT_EQ(at_once->returned, STATUS_SUCCESS);
    EXPECT_EQ(at_once->completions, 1);
    EXPECT_EQ(at_once->records().size(), 9u);
}

// Records that fill exactly half of the reader's buffer complete it, be
// they written while it waits or waiting when it comes.
TEST_F(LogTest, AReadCompletesAtExactlyHalfItsBuffer) {
    capi->log_options[15] = 0x3F;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    const std::string text(87, 'y'); // 100-byte records
    Read* read = start_read(4000);
    run([&] {
        // 19 records make 1900 bytes; the 20th makes 2000, exactly half of 4000, so this tells "at
        // least half" from "more than half".
        for (int i = 0; i < 19; ++i) {
            Log_String(capi.get(), text.c_str(), 15, 0, 0);
        }
    });
    EXPECT_EQ(read->completions, 0);
    run([&] { Log_String(capi.get(), text.c_str(), 15, 0, 0); });
    ASSERT_EQ(read->completions, 1);
    EXPECT_EQ(read->records().size(), 20u);

    run([&] {
        // 10 records make 1000 bytes, again exactly half, this time for a read that arrives after
        // them.
        for (int i = 0; i < 10; ++i) {
            Log_String(capi.get(), text.c_str(), 15, 0, 0);
        }
    });
    Read* at_once = start_read(2000);
    EXPECT_EQ(at_once->returned, STATUS_SUCCESS);
    EXPECT_EQ(at_once->records().size(), 10u);
}

TEST_F(LogTest, AReadCompletes500MillisecondsAfterRecordsBeganToWait) {
    capi->log_options[15] = 0x3F;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    const std::string text(87, 'y'); // 100-byte records

    // Records already waiting: 500 ms from the request.
    run([&] { Log_String(capi.get(), text.c_str(), 15, 0, 0); });
    Read* first = start_read(4096);
    EXPECT_EQ(first->returned, STATUS_PENDING);
    const std::int64_t start = kernel.uptime();
    // Stopping 1 ms short and then going on pins the delay from both sides.
    advance_ms(499);
    EXPECT_EQ(first->completions, 0);
    advance_ms(1);
    ASSERT_EQ(first->completions, 1);
    EXPECT_EQ(first->completed_at - start, 500 * kUnitsPerMillisecond);
    EXPECT_EQ(first->bytes, 104u);

    // A pending read: 500 ms from the first record; a later one does not
    // restart the timer, and writers with hold set never complete it.
    Read* second = start_read(4096);
    advance_ms(100);
    const std::int64_t first_record = kernel.uptime();
    run([&] { Log_String(capi.get(), text.c_str(), 15, 0, 0); });
    advance_ms(300);
    // Far larger than a record, so each trace is cut to a full 248 bytes and the queue passes half
    // of the read quickly.
    const Bytes big = pattern(2040);
    // Ten rounds of 100 + 248 bytes bring the queue to 3580, well over 2048. Log_NDIS has no hold
    // argument and is expected not to complete the read either.
    run([&] {
        for (int i = 0; i < 10; ++i) {
            Log_String(capi.get(), text.c_str(), 15, 0, 1);
            Log_NDIS(capi.get(), 15, 5, 0, big.data(), 0, 0, 2040);
        }
    });
    EXPECT_EQ(second->completions, 0) << "held records reach half without completing";
    // The first record is now 100 ms + 300 ms of waiting past the start of this read, and 300 +
    // 200 = 500 ms old, so only the timer it started can complete the read here.
    advance_ms(200);
    ASSERT_EQ(second->completions, 1);
    EXPECT_EQ(second->completed_at - first_record, 500 * kUnitsPerMillisecond);
    // The first text and the 20 held records: 3580 bytes and the count fit into the 4096 of the
    // read.
    EXPECT_EQ(second->records().size(), 21u);
}

// ------------------------------------------------------------------ pool

TEST_F(LogTest, APoolThatRunsDryDropsRecordsAndKeepsTheReserveForSystemTexts) {
    capi->log_options[15] = 0x3F;
    // 256 entries, the control block and the two list heads.
    EXPECT_EQ(log_blocks(), 256u + 3);
    run([&] {
        for (int i = 0; i < 260; ++i) {
            // The result is 1 also for the last ten texts, which find only the reserve left: it
            // tells that the text was accepted, not that a record was queued.
            EXPECT_EQ(Log_String(capi.get(), "filtered", 15, 0, 0), 1);
        }
    });
    EXPECT_EQ(queued_records(), 250u) << "six records stay for the reserve";
    EXPECT_EQ(log()->free_count, 6);
    // Six of the ten take the reserve and the other four are dropped, though Log_System returns 1
    // for them too.
    run([&] {
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(Log_System(capi.get(), "system", 15), 1);
        }
    });
    EXPECT_EQ(queued_records(), 256u);
    EXPECT_EQ(log()->free_count, 0);
    ASSERT_EQ(open(), STATUS_SUCCESS);
    const std::vector<Bytes> records = drain();
    // 250 records of 21 bytes and 6 of 19 make 5364, less than half of the drain's buffer, so the
    // timer delivers them in a single read.
    ASSERT_EQ(records.size(), 256u) << "everything written before the open reaches the reader";
    EXPECT_EQ(records.back()[10], LogType(LogRecordType::LOGREC_SYSTEM));
    EXPECT_EQ(log()->free_count, 256);
    EXPECT_EQ(log()->queued_bytes, 0);
}

TEST_F(LogTest, AllocationFailuresLeaveASmallerPoolOrNoLogAndNoLeak) {
    run([&] { LogTerm(capi.get()); });
    EXPECT_EQ(log_blocks(), 0u);

    // Control block, then the two list heads, then the entries.
    for (std::uint64_t skip = 0; skip < 3; ++skip) {
        // Lets `skip` allocations with the tag succeed and fails the next one, so the passes hit
        // the control block, then one list head, then the other.
        kernel.pool().inject({kLogTag, skip, 1});
        NTSTATUS status = STATUS_SUCCESS;
        run([&] { status = LogInit(capi.get(), 248); });
        // Cleared at once so that an unused fault cannot hit a later allocation.
        kernel.pool().clear_faults();
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << skip;
        EXPECT_EQ(capi->log, nullptr);
        EXPECT_EQ(log_blocks(), 0u) << skip;
        // Starts as 1 so that the 0 expected below must come from the call itself.
        u8 taken = 1;
        run([&] {
            taken = Log_String(capi.get(), "x", 15, 4, 0);
            Log_System(capi.get(), "x", 15);
            NotifyLog(capi.get());
        });
        EXPECT_EQ(taken, 0);
        EXPECT_EQ(AllowMlpControl(capi.get()), 0);
    }

    // Here the first three allocations pass and ten of the entries fail. The log then works with
    // 256 - 10 = 246 entries instead of giving up.
    kernel.pool().inject({kLogTag, 3, 10});
    EXPECT_EQ(open(), STATUS_SUCCESS) << "an open creates the missing log";
    kernel.pool().clear_faults();
    EXPECT_EQ(log()->free_count, 246);
    EXPECT_EQ(log()->owner, &reader);
}

// ------------------------------------------------------------------ exclusion

TEST_F(LogTest, WritersDropTheirRecordsWhileTheLogIsBusy) {
    Card* card = add_card(1, 0, 0x3F);
    capi->log_options[15] = 0x3F;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    const Bytes message = capi_message(20, 0x02, 0x80);
    const u8 version[3] = {1, 2, 3};
    std::size_t allocated = 0;
    auto write_all = [&] {
        std::vector<int> results;
        run([&] {
            // Measured inside the thread, so the pool use of creating the thread itself is not
            // counted against the writers.
            const std::size_t before = kernel.pool().blocks_in_use();
            results.push_back(Log_String(capi.get(), "a", 15, 1, 0));
            results.push_back(Log_NDIS(capi.get(), 1, 5, 0, version, 0, 0, 3));
            results.push_back(Log_MlpOnNotify(capi.get(), 1, "m", 0));
            results.push_back(Log_MlpOffNotify(capi.get(), 1, 0));
            results.push_back(Log_MlpStsNotify(capi.get(), 1, "m", 0));
            results.push_back(Log_System(capi.get(), "s", 1));
            Log_Channel_Data(card, version, 3, 0, 0);
            Log_Capi(card, message.data());
            ChannelLog(card);
            LogVersion(card, version);
            NotifyLog(capi.get());
            allocated += kernel.pool().blocks_in_use() - before;
        });
        return results;
    };
    // Imitates another writer inside the log. A writer may not wait, so it drops its record when
    // it finds the flag set.
    log()->busy = 1;
    // Log_System reports 1 even though its record is dropped as well; the empty queue below shows
    // that nothing was written.
    EXPECT_EQ(write_all(), (std::vector<int>{0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(queued_records(), 0u);
    log()->busy = 0;
    EXPECT_EQ(write_all(), (std::vector<int>{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(queued_records(), 11u);
    // Covers both passes, with the log busy and with it free, as write_all adds to the same
    // counter.
    EXPECT_EQ(allocated, 0u) << "writers never allocate";
}

TEST_F(LogTest, TheTimerAndANewReadLeaveTheRecordsAloneWhileTheLogIsBusy) {
    capi->log_options[15] = 0x3F;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    const std::string text(200, 'b');
    run([&] {
        // Four records of 213 bytes make 852, more than half of 1024, so with a free log the read
        // would complete on arrival.
        for (int i = 0; i < 4; ++i) {
            Log_String(capi.get(), text.c_str(), 15, 0, 0);
        }
    });
    log()->busy = 1;
    Read* read = start_read(1024);
    EXPECT_EQ(read->returned, STATUS_PENDING) << "enough waits, but the log is busy";
    // Lets the timer expire and retry while the flag is still set. Neither may take records or
    // lose the request.
    advance_ms(LOG_READ_DELAY_MS + 100);
    EXPECT_EQ(read->completions, 0);
    EXPECT_EQ(queued_records(), 4u);
    log()->busy = 0;
    // One retry interval after the release is enough: a timer that found the log busy is set again
    // with the short interval and not with the full delay.
    advance_ms(LOG_BUSY_RETRY_MS);
    ASSERT_EQ(read->completions, 1);
    EXPECT_EQ(read->records().size(), 4u);
}

TEST_F(LogTest, TheTimerAndAWriterReachingHalfAtTheSameInstantCompleteOnce) {
    capi->log_options[15] = 0x3F;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    const std::string text(200, 'c');
    // Half is 512 bytes. The first record has 213, so it only starts the timer; the late writer's
    // second record brings the total to 639.
    Read* read = start_read(1024);
    run([&] { Log_String(capi.get(), text.c_str(), 15, 0, 0); });
    // A writer wakes exactly when the timer expires and fills half at once.
    kernel.create_thread("late writer", 8, [&] {
        LARGE_INTEGER delay;
        // A negative value means a time relative to now. The thread starts at the virtual time of
        // the first record, so its wait ends together with the timer.
        delay.QuadPart = -static_cast<LONGLONG>(LOG_READ_DELAY_MS) * kUnitsPerMillisecond;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        for (int i = 0; i < 3; ++i) {
            Log_String(capi.get(), text.c_str(), 15, 0, 0);
        }
    });
    // Also lets the late writer finish before the locals it refers to go out of scope.
    advance_ms(LOG_READ_DELAY_MS + 600);
    EXPECT_EQ(read->completions, 1);
    const std::size_t delivered = read->records().size();
    // The test leaves open whether the timer or the writer comes first and how many records each
    // takes. It requires that none is lost or delivered twice.
    EXPECT_EQ(delivered + queued_records(), 4u);
}

// ------------------------------------------------------------------ cancel

TEST_F(LogTest, ACancelledReadCompletesOnceWithCancelledAndKeepsTheRecords) {
    capi->log_options[15] = 0x3F;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    Read* read = start_read(1024);
    run([&] { Log_String(capi.get(), "waiting", 15, 0, 0); });
    EXPECT_TRUE(cancel(read));
    ASSERT_EQ(read->completions, 1);
    EXPECT_EQ(read->status, STATUS_CANCELLED);
    EXPECT_EQ(read->bytes, 0u);
    EXPECT_EQ(log()->pending, nullptr);
    // Splits into pieces of 231, 231 and 38 characters, three records. With "waiting" they exceed
    // half of the cancelled read, so a request still held by the log would be completed a second
    // time.
    const std::string text(500, 'd');
    run([&] { Log_String(capi.get(), text.c_str(), 15, 0, 0); });
    advance_ms(LOG_READ_DELAY_MS * 2);
    EXPECT_EQ(read->completions, 1) << "the cancelled request is not touched again";
    EXPECT_EQ(cancel(read), FALSE);
    EXPECT_EQ(drain().size(), 4u) << "the cancelled read took no records";
}

TEST_F(LogTest, ACompletedReadIgnoresALateCancel) {
    capi->log_options[15] = 0x3F;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    // Half is 128 bytes, so a single record of 213 completes it.
    Read* read = start_read(256);
    const std::string text(200, 'e');
    run([&] { Log_String(capi.get(), text.c_str(), 15, 0, 0); });
    ASSERT_EQ(read->completions, 1);
    EXPECT_EQ(cancel(read), FALSE);
    EXPECT_EQ(read->completions, 1);
    EXPECT_EQ(read->status, STATUS_SUCCESS);
}

TEST_F(LogTest, AReadCancelledBeforeItArrivesIsCompletedCancelled) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    Read* read = start_read(1024, true);
    // The caller still gets STATUS_PENDING although the request has already been completed; its
    // outcome comes through the completion routine.
    EXPECT_EQ(read->returned, STATUS_PENDING);
    EXPECT_EQ(read->completions, 1);
    EXPECT_EQ(read->status, STATUS_CANCELLED);
    EXPECT_EQ(log()->pending, nullptr);
}

TEST_F(LogTest, AReadThatNothingFitsStaysCancellable) {
    capi->log_options[15] = 0x3F;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    const std::string text(101, 'f'); // a 114-byte record

    // A 100-byte buffer is half full at 50 bytes, so one record triggers the fill, but 4 + 114
    // bytes do not fit into it.
    Read* pending = start_read(100);
    EXPECT_EQ(pending->returned, STATUS_PENDING);
    run([&] { Log_String(capi.get(), text.c_str(), 15, 0, 0); });
    advance_ms(LOG_READ_DELAY_MS * 2);
    EXPECT_EQ(pending->completions, 0) << "writer and timer fills found nothing that fits";
    // The failed fills must have left the cancel routine in place. Without it the request could
    // not be taken back and would block later readers.
    EXPECT_TRUE(cancel(pending));
    EXPECT_EQ(pending->completions, 1);
    EXPECT_EQ(pending->status, STATUS_CANCELLED);
    EXPECT_TRUE(pending->guard_intact());

    Read* new_read = start_read(100);
    // A read that finds enough waiting on arrival is completed at once with a failure and no
    // bytes, unlike one already pending, which stays.
    EXPECT_EQ(new_read->returned, STATUS_UNSUCCESSFUL) << "half is queued, nothing fits";
    EXPECT_EQ(new_read->completions, 1);
    EXPECT_EQ(new_read->bytes, 0u);
    EXPECT_TRUE(new_read->guard_intact());
    EXPECT_EQ(queued_records(), 1u) << "the record stays at the head";
    EXPECT_EQ(drain().size(), 1u);
}

TEST_F(LogTest, ReadRequestsWithoutRoomOrBesideAPendingOneAreRefused) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    // Too small even for the 4-byte record count.
    Read* tiny = start_read(3);
    EXPECT_EQ(tiny->returned, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(tiny->completions, 1);
    EXPECT_TRUE(tiny->guard_intact());
    Read* first = start_read(1024);
    Read* second = start_read(1024);
    EXPECT_EQ(first->returned, STATUS_PENDING);
    EXPECT_EQ(second->returned, STATUS_DEVICE_BUSY);
    EXPECT_EQ(second->completions, 1);
    // The refused second read must not replace the request the log already holds.
    EXPECT_EQ(log()->pending, first->irp);
}

// ------------------------------------------------------------------ open and close

TEST_F(LogTest, OpenClampsTheRecordSizeAndAdmitsOneReader) {
    struct Case {
        u32 requested;
        u32 size;
    };
    // 0 is raised to the minimum of 248 and 5000 lowered to the maximum of 2040, while values
    // between or at the limit stay as they are.
    for (const Case c : {Case{0, 248}, Case{5000, 2040}, Case{300, 300}, Case{2040, 2040}}) {
        run([&] { LogClose(capi.get()); });
        ASSERT_EQ(open(c.requested), STATUS_SUCCESS);
        EXPECT_EQ(log()->record_size, c.size) << c.requested;
        EXPECT_EQ(log()->free_count, 256);
        EXPECT_EQ(log_blocks(), 256u + 3) << "the old pool is freed";
    }
    // Even the file object that has the log open is refused a second open.
    EXPECT_EQ(open(248, &reader), STATUS_ACCESS_DENIED);
    EXPECT_EQ(open(248, &other), STATUS_ACCESS_DENIED);
    EXPECT_EQ(log()->record_size, 2040u) << "a refused open changes nothing";
    // The answer follows the reader: 1 while the log is open and 0 after the close.
    EXPECT_EQ(AllowMlpControl(capi.get()), 1);
    run([&] { LogClose(capi.get()); });
    EXPECT_EQ(AllowMlpControl(capi.get()), 0);
    EXPECT_EQ(open(248, &other), STATUS_SUCCESS);
}

TEST_F(LogTest, ResizingCarriesTheWaitingRecordsOver) {
    const std::string text(1000, 'g');
    // Written before anyone opens the log. The close further down drops these two, so they must
    // not appear among the records drained later.
    run([&] {
        Log_System(capi.get(), "before", 15);
        NotifyLog(capi.get());
    });
    ASSERT_EQ(open(2040), STATUS_SUCCESS);
    run([&] {
        LogClose(capi.get());
        // Written while the records still have 2040 bytes, so the text fits whole at 1013 bytes.
        // The open with 248 then has to cut it.
        Log_System(capi.get(), text.c_str(), 15);
        Log_System(capi.get(), "short", 15);
    });
    ASSERT_EQ(open(248), STATUS_SUCCESS);
    EXPECT_EQ(log_blocks(), 256u + 3);
    const std::vector<Bytes> records = drain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].size(), 248u) << "a carried record is cut to the new size";
    EXPECT_EQ(records[0].back(), 0) << "and its text stays terminated";
    // Also relies on the record's own zero, as the string is built from a bare pointer.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(records[1].data() + 12)), "short");

    run([&] { LogClose(capi.get()); });
    run([&] { Log_System(capi.get(), "kept", 15); });
    ASSERT_EQ(open(2040), STATUS_SUCCESS);
    run([&] { SetLogEnable(capi.get(), 1); });
    // 2027 + 13 = 2040: the text fills one record of the grown pool exactly and would be split if
    // any of the room were missing.
    const std::string full(2027, 'h');
    run([&] { Log_String(capi.get(), full.c_str(), 15, 4, 0); });
    const std::vector<Bytes> grown = drain();
    ASSERT_EQ(grown.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(grown[0].data() + 12)), "kept");
    EXPECT_EQ(grown[1].size(), 2040u);
}

TEST_F(LogTest, AResizeWaitsUntilNoWriterHoldsThePool) {
    log()->busy = 1;
    // Serves as the mark for "not returned yet"; LogOpen overwrites it when it comes back.
    NTSTATUS status = STATUS_PENDING;
    // A thread of its own and not run(), because LogOpen waits here until the flag is clear and
    // needs the clock to move.
    kernel.create_thread("opener", 8, [&] { status = LogOpen(capi.get(), 1000, &reader); });
    advance_ms(5);
    EXPECT_EQ(status, STATUS_PENDING);
    EXPECT_EQ(log()->record_size, 248u);
    log()->busy = 0;
    advance_ms(2);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(log()->record_size, 1000u);
    // The open takes the flag for the exchange of the pool and must give it back, or writers would
    // drop their records from then on.
    EXPECT_EQ(log()->busy, 0);
}

TEST_F(LogTest, OpenCloseEnableAndOptionsTellTheAdapters) {
    // Controller 2 is added before controller 1, so the expected order, instance 0 and then 4,
    // shows that the adapters are not told in the order they were added.
    Card* second = add_card(4, 2);
    Card* first = add_card(0, 1);
    first->channel_state = 1;
    second->channel_state = 5;
    add_card(7, 0); // never started: holds no controller number
    ASSERT_EQ(open(), STATUS_SUCCESS);
    EXPECT_EQ(g_callouts, (std::vector<Callout>{{0, kChannel, 0}, {4, kChannel, 0}}));
    EXPECT_EQ(g_mlp_log_opens, 1);
    const std::vector<Bytes> states = drain();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(body_of(states[0]),
              record_body(13, LogType(LogRecordType::LOGREC_CHANNEL_STATE), 0, {1}));
    EXPECT_EQ(body_of(states[1]),
              record_body(13, LogType(LogRecordType::LOGREC_CHANNEL_STATE), 4, {5}));

    struct Case {
        const char* name;
        std::function<void()> act;
        std::vector<Callout> callouts;
    };
    // The rows run in sequence and each starts from the state the previous one left. Telling an
    // adapter happens only on a change: enabling twice is silent, and 2 counts as enabled.
    const Case cases[] = {
        {"enable again", [&] { SetLogEnable(capi.get(), 1); }, {}},
        {"disable",
         [&] { SetLogEnable(capi.get(), 0); },
         {{0, kLogDisable, 0}, {4, kLogDisable, 0}}},
        {"enable", [&] { SetLogEnable(capi.get(), 2); }, {{0, kLogEnable, 0}, {4, kLogEnable, 0}}},
        {"options unchanged",
         [&] {
             u8 options[16] = {};
             options[0] = 0x39;
             options[4] = 0x39;
             options[7] = 0x39;
             SetAllLogOption(capi.get(), options);
         },
         {}},
        {"options of instance 4 changed",
         [&] {
             // Only the low six bits are kept, so 0xC1 is stored and passed on as 0x01. The
             // callouts begin at the first instance that changed and go on to the later cards, so
             // 7 is told its unchanged value while 0 is not.
             u8 options[16] = {};
             options[0] = 0x39;
             options[4] = 0xC1;
             options[7] = 0x39;
             SetAllLogOption(capi.get(), options);
         },
         {{4, kLogOption, 0x01}, {7, kLogOption, 0x39}}},
        {"options of instance 0 changed",
         [&] {
             // Changes the first card, so all three are told. Instance 7 is among them although it
             // has no controller number, which the enable and disable callouts do require.
             u8 options[16] = {};
             options[0] = 0x3F;
             options[4] = 0x01;
             options[7] = 0x39;
             SetAllLogOption(capi.get(), options);
         },
         {{0, kLogOption, 0x3F}, {4, kLogOption, 0x01}, {7, kLogOption, 0x39}}},
        {"close", [&] { LogClose(capi.get()); }, {{0, kLogDisable, 0}, {4, kLogDisable, 0}}},
    };
    for (const Case& c : cases) {
        // Leaves only the callouts of this step for the comparison.
        g_callouts.clear();
        run(c.act);
        EXPECT_EQ(g_callouts, c.callouts) << c.name;
    }
    EXPECT_EQ(capi->log_options[15], 0x10) << "absent instances keep their byte";
    EXPECT_EQ(log()->enabled, 0);
}

// A read left pending by a close would hand later records to a handle that
// gave the log up and keep every later reader out: the close cancels it.
TEST_F(LogTest, CloseWithAReadPendingDropsTheRecordsAndCancelsTheRead) {
    capi->log_options[15] = 0x3F;
    ASSERT_EQ(open(), STATUS_SUCCESS);
    Read* read = start_read(4096);
    // Writes and closes in one go at the same virtual time, so the timer cannot deliver the two
    // texts first.
    run([&] {
        Log_String(capi.get(), "one", 15, 0, 0);
        Log_String(capi.get(), "two", 15, 0, 0);
        LogClose(capi.get());
    });
    EXPECT_EQ(queued_records(), 0u);
    EXPECT_EQ(log()->queued_bytes, 0);
    EXPECT_EQ(log()->free_count, 256);
    EXPECT_EQ(read->completions, 1);
    EXPECT_EQ(read->status, STATUS_CANCELLED);
    EXPECT_EQ(log()->pending, nullptr);
    // Outlasts the timer the first text started: it must not touch the request the close has
    // already cancelled.
    advance_ms(LOG_READ_DELAY_MS * 2);
    EXPECT_EQ(read->completions, 1);
}

TEST_F(LogTest, ACloseThatFindsTheLogBusyLeavesTheFlushToTheHolder) {
    ASSERT_EQ(open(), STATUS_SUCCESS);
    run([&] { Log_System(capi.get(), "old", 15); });
    // Makes the close find the log held by a writer, so it cannot flush the queue itself and the
    // old record stays for now.
    log()->busy = 1;
    run([&] { LogClose(capi.get()); });
    EXPECT_EQ(queued_records(), 1u);
    run([&] {
        log()->busy = 0;
        NotifyLog(capi.get()); // takes and releases the flag
    });
    // The flush left open by the close is done by the next holder of the flag. Neither the old
    // record nor the one from NotifyLog remains.
    EXPECT_EQ(queued_records(), 0u);
}

// ------------------------------------------------------------------ IRQL and unload

void write_everything(PKDPC, PVOID context, PVOID, PVOID) {
    // Has the signature of a DPC routine so that it can be queued as one or called directly. The
    // context is the card; one call writes eleven records, one per writer.
    auto* card = static_cast<Card*>(context);
    static const u8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes message = capi_message(20, 0x02, 0x80);
    Log_Channel_Data(card, data, 8, 0, 1);
    Log_Capi(card, message.data());
    Log_String(card->capi, "from a DPC", card->instance, 0, 0);
    Log_NDIS(card->capi, card->instance, 5, 0, data, 0, 0, 8);
    Log_System(card->capi, "system", card->instance);
    ChannelLog(card);
    LogVersion(card, data);
    NotifyLog(card->capi);
    Log_MlpOnNotify(card->capi, 1, "m", 0);
    Log_MlpOffNotify(card->capi, 1, 0);
    Log_MlpStsNotify(card->capi, 1, "m", 0);
}

TEST_F(LogTest, WritersRunAtDispatchLevelAndCompleteTheReadThere) {
    Card* card = add_card(2, 0, 0x3F);
    ASSERT_EQ(open(), STATUS_SUCCESS);
    // Half is 150 bytes. The first seven records have 22, 32, 23, 38, 19, 13 and 16 bytes, 163
    // together, so the DPC itself brings the read to its completion.
    Read* read = start_read(300);
    KDPC dpc;
    run([&] {
        KeInitializeDpc(&dpc, &write_everything, card);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    });
    EXPECT_EQ(read->completions, 1);
    EXPECT_EQ(read->status, STATUS_SUCCESS);
    run([&] {
        // The second round calls the writers from a thread raised to DISPATCH_LEVEL, where waiting
        // is not allowed either.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        write_everything(nullptr, card, nullptr, nullptr);
        KeLowerIrql(old);
    });
    // Two rounds of eleven records. What the read did not take must still be queued, so none was
    // dropped on the way.
    EXPECT_EQ(queued_records(), 22u - read->records().size());
}

TEST_F(LogTest, LogTermFreesEverythingAndCancelsAPendingRead) {
    capi->log_options[15] = 0x3F;
    // A size other than the first one makes the open replace the pool, so the leak check below
    // covers the replacement too.
    ASSERT_EQ(open(600), STATUS_SUCCESS);
    run([&] {
        for (int i = 0; i < 20; ++i) {
            Log_String(capi.get(), "waiting", 15, 0, 0);
        }
    });
    // The 20 records have 400 bytes, far below half of 8192, so the read is still pending when
    // LogTerm runs.
    Read* read = start_read(8192);
    run([&] { LogTerm(capi.get()); });
    EXPECT_EQ(capi->log, nullptr);
    EXPECT_EQ(log_blocks(), 0u);
    EXPECT_EQ(read->completions, 1);
    EXPECT_EQ(read->status, STATUS_CANCELLED);
    // Lets the timer that was running at LogTerm come due, to show that it does not touch the
    // freed log or the request.
    advance_ms(LOG_READ_DELAY_MS * 2);
    run([&] {
        // A second LogTerm and later writers must accept that the log is gone; the fixture's
        // destructor calls LogTerm once more.
        LogTerm(capi.get());
        EXPECT_EQ(Log_String(capi.get(), "gone", 15, 4, 0), 0);
        NotifyLog(capi.get());
    });
}

TEST(LogRecordTypeNames, ComeFromTheTypeList) {
    EXPECT_STREQ(LogRecordTypeName(LogType(LogRecordType::LOGREC_OVERFLOW)), "LOGREC_OVERFLOW");
    EXPECT_STREQ(LogRecordTypeName(LogType(LogRecordType::LOGREC_MLP_STATUS)), "LOGREC_MLP_STATUS");
    // One above 11, the type of the bundle status record, so it has no name in the list.
    EXPECT_STREQ(LogRecordTypeName(12), "unknown");
}

} // namespace
} // namespace isdnorva
