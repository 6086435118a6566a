/*
 * Drives the calls a driver uses to log an error: allocate a packet, fill it, then write or free
 * it. Writing decodes the bytes into an Entry at the end of the log and returns the block to the
 * pool, so the tests check both the entries and the pool's books. Malformed packets must still be
 * stored, with a note on what was wrong, while misuse of the calls themselves ends in a bug check.
 * The last two tests do without the fixture because they need to control when an event log exists.
 */
#include "eventlog_fixture.h"

namespace orva::eventlog::testing {
namespace {

// Size of the fixed part, 40 bytes in the notes below. The offset of DumpData is used because
// sizeof would also count the start of the data.
constexpr std::size_t kHeader = offsetof(IO_ERROR_LOG_PACKET, DumpData);
constexpr ULONG kPacketTag = kernel::make_tag("IoEl");

TEST_F(EventLogTest, PacketWithStringsAndDumpDataRoundTrips) {
    // Moves the clock off the boot time, so the expected time stamp proves that it was read from
    // the kernel.
    kernel.run_for(1234 * kernel::kUnitsPerMillisecond);
    PacketBytes layout;
    layout.edit([](IO_ERROR_LOG_PACKET& p) {
        p.MajorFunctionCode = 0x0E;
        p.RetryCount = 3;
        p.DumpDataSize = 12;
        p.NumberOfStrings = 3;
        // The strings start right behind the 12 bytes of dump data, at offset 52. The three words
        // and the strings must be appended in that order for the offset to hold.
        p.StringOffset = kHeader + 12;
        p.EventCategory = 7;
        p.ErrorCode = static_cast<NTSTATUS>(0xC0070001);
        p.UniqueErrorValue = 0x1234;
        p.FinalStatus = STATUS_IO_TIMEOUT;
        p.SequenceNumber = 42;
        p.IoControlCode = 0x002A0004;
        p.DeviceOffset.QuadPart = -5;
    });
    layout.word(1).word(0xC0000022).word(0xDEADBEEF);
    // Covers one, two and four bytes of UTF-8 per character; the last string is a surrogate pair
    // in UTF-16.
    layout.string(u"B1").string(u"Kanal \u00e4").string(u"\U0001F4DE");

    write_packet(&device, layout);

    Entry expected;
    expected.sequence = 1;
    expected.system_time = kernel::kDefaultBootTime + 1234 * kernel::kUnitsPerMillisecond;
    expected.source = "isdn0";
    expected.message_id = 0xC0070001;
    expected.major_function = 0x0E;
    expected.retry_count = 3;
    expected.event_category = 7;
    expected.unique_error_value = 0x1234;
    expected.final_status = STATUS_IO_TIMEOUT;
    expected.packet_sequence = 42;
    expected.io_control_code = 0x002A0004;
    expected.device_offset = -5;
    expected.strings = {"B1", "Kanal \xC3\xA4", "\xF0\x9F\x93\x9E"};
    expected.dump_data = {1, 0, 0, 0, 0x22, 0, 0, 0xC0, 0xEF, 0xBE, 0xAD, 0xDE};
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0], expected);
    // Writing hands the packet back to the pool.
    EXPECT_EQ(kernel.pool().blocks_in_use(), 0u);
    EXPECT_EQ(log.pending_packets(), 0u);
}

TEST_F(EventLogTest, SourceIsNamedAtAllocationAndUnknownWithoutResolver) {
    void* packet = IoAllocateErrorLogEntry(&device, kHeader);
    // Renamed between allocation and writing: the entry must still carry the old name, since the
    // source is resolved when the packet is allocated.
    device.name = "renamed";
    IoWriteErrorLogEntry(packet);
    set_source_resolver(nullptr);
    write_packet(&device, PacketBytes());
    ASSERT_EQ(log.entries().size(), 2u);
    EXPECT_EQ(log.entries()[0].source, "isdn0");
    EXPECT_EQ(log.entries()[1].source, "unknown");
    EXPECT_EQ(log.entries()[1].sequence, 2u);
}

// One broken layout and the entry it must leave behind. A size other than 0 cuts the layout short
// when it is written.
struct MalformedCase {
    const char* name;
    PacketBytes layout;
    std::size_t size; // the allocated size; the layout's when 0
    std::vector<std::string> strings;
    std::vector<std::uint8_t> dump;
    std::string note;
};

// Takes the layout by value and returns the edited copy, so a case can go on appending data to it
// in the same expression.
PacketBytes with(PacketBytes layout, std::function<void(IO_ERROR_LOG_PACKET&)> change) {
    layout.edit(change);
    return layout;
}

std::vector<MalformedCase> malformed_cases() {
    // Builds the header edit for the string fields. The inner lambda captures by value because it
    // is called after this one has returned.
    auto strings = [](USHORT count, USHORT offset) {
        return [=](IO_ERROR_LOG_PACKET& p) {
            p.NumberOfStrings = count;
            p.StringOffset = offset;
        };
    };
    // Sizes in the notes are the 40-byte header plus what is appended: "abc" without a terminator
    // gives 46, and two units with a stray byte give 45, of which the stray byte is dropped. An
    // offset equal to the size is not past the end; its strings are counted as missing instead.
    return {
        {"string offset past the end",
         with(PacketBytes(), strings(1, 200)),
         0,
         {},
         {},
         "StringOffset 200 lies past the end of the 40-byte entry"},
        {"string offset at the end",
         with(PacketBytes(), strings(2, kHeader)),
         0,
         {},
         {},
         "2 of the 2 strings lie past the end of the 40-byte entry"},
        {"dump size too large",
         with(PacketBytes(), [](IO_ERROR_LOG_PACKET& p) { p.DumpDataSize = 100; }).word(0x0A0B0C0D),
         0,
         {},
         {0x0D, 0x0C, 0x0B, 0x0A},
         "DumpDataSize 100 reaches past the end of the 44-byte entry; 4 bytes kept"},
        {"unterminated string",
         with(PacketBytes(), strings(1, kHeader)).units(u"abc"),
         0,
         {"abc"},
         {},
         "string 1 is not terminated within the 46-byte entry"},
        {"string cut in the middle of a code unit",
         with(PacketBytes(), strings(1, kHeader)).units(u"ab").byte(0x63),
         0,
         {"ab"},
         {},
         "string 1 is not terminated within the 45-byte entry"},
        {"fewer strings than counted",
         with(PacketBytes(), strings(3, kHeader)).string(u"a"),
         0,
         {"a"},
         {},
         "2 of the 3 strings lie past the end of the 44-byte entry"},
        {"lone surrogate",
         with(PacketBytes(), strings(1, kHeader)).string(u"x\xD800y"),
         0,
         {"x\xEF\xBF\xBDy"},
         {},
         "string 1 is not valid UTF-16"},
        {"entry shorter than the header",
         with(PacketBytes(),
              [](IO_ERROR_LOG_PACKET& p) {
                  // The first 8 bytes hold this size, the string count and the string offset, so
                  // all three survive the cut and each adds its complaint to the note.
                  p.DumpDataSize = 16;
                  p.NumberOfStrings = 1;
                  p.StringOffset = 8;
                  // Lies beyond the 8 bytes that are kept. The test reads the message id of the
                  // last entry and expects 0, so this case has to stay last in the list.
                  p.ErrorCode = static_cast<NTSTATUS>(0xC0070001);
              }),
         8,
         {},
         {},
         "the 8-byte entry is shorter than the 40-byte header; DumpDataSize 16 reaches past the "
         "end of the 8-byte entry; 0 bytes kept; 1 of the 1 strings lie past the end of the "
         "8-byte entry"},
    };
}

TEST_F(EventLogTest, MalformedPacketsAreStoredWithANoteAndReadOnlyWithinTheEntry) {
    for (const MalformedCase& c : malformed_cases()) {
        SCOPED_TRACE(c.name);
        // All cases share one log, so each is measured against the count before it.
        const std::size_t before = log.entries().size();
        write_packet(&device, c.layout, c.size);
        // A failed assertion inside write_packet leaves only that helper. This check stops the
        // test before back() could return the entry of an earlier case.
        ASSERT_EQ(log.entries().size(), before + 1);
        const Entry& entry = log.entries().back();
        EXPECT_EQ(entry.strings, c.strings);
        EXPECT_EQ(entry.dump_data, c.dump);
        EXPECT_EQ(entry.note, c.note);
    }
    // A header cut short keeps nothing it does not hold: the message id lies
    // past the 8 bytes.
    EXPECT_EQ(log.entries().back().message_id, 0u);
    EXPECT_EQ(kernel.pool().blocks_in_use(), 0u);
}

TEST_F(EventLogTest, AllocationReturnsAZeroedPacketWithinTheLimits) {
    void* largest = IoAllocateErrorLogEntry(&device, ERROR_LOG_MAXIMUM_SIZE);
    ASSERT_NE(largest, nullptr);
    const auto* bytes = static_cast<const std::uint8_t*>(largest);
    // Every byte must be 0, so fields a driver leaves unset read as zero.
    EXPECT_EQ(std::count(bytes, bytes + ERROR_LOG_MAXIMUM_SIZE, 0), ERROR_LOG_MAXIMUM_SIZE);
    IoFreeErrorLogEntry(largest);

    EXPECT_EQ(IoAllocateErrorLogEntry(&device, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
    // 255 is the most the one-byte size parameter can carry.
    EXPECT_EQ(IoAllocateErrorLogEntry(&device, 255), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(nullptr, kHeader), nullptr);

    // Fails one allocation with the packet's tag: the caller gets null, and the allocation after
    // it succeeds again.
    kernel::PoolFault fault;
    fault.tag = kPacketTag;
    fault.count = 1;
    kernel.pool().inject(fault);
    EXPECT_EQ(IoAllocateErrorLogEntry(&device, kHeader), nullptr);
    EXPECT_EQ(kernel.pool().injected_failures(), 1u);
    void* next = IoAllocateErrorLogEntry(&device, kHeader);
    EXPECT_NE(next, nullptr);
    IoFreeErrorLogEntry(next);

    EXPECT_EQ(kernel.pool().blocks_in_use(), 0u);
    // The refused allocations must not be left counted as packets waiting to be written.
    EXPECT_EQ(log.pending_packets(), 0u);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(EventLogTest, PacketAllocatedAndNeverWrittenIsALeakOfTheDriver) {
    void* packet = nullptr;
    {
        // Allocations inside this scope are charged to "testdrv". The scope ends before the
        // checks, so the charge has to stay with the block.
        kernel::ModuleScope scope(kernel, "testdrv");
        packet = IoAllocateErrorLogEntry(&device, 64);
    }
    ASSERT_NE(packet, nullptr);
    const auto blocks = kernel.pool().outstanding("testdrv");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].tag, kPacketTag);
    EXPECT_EQ(blocks[0].size, 64u);
    // The recorded site is the file that called IoAllocateErrorLogEntry, which leads to the
    // driver's own code.
    EXPECT_NE(blocks[0].site.find("packet_test.cpp"), std::string::npos) << blocks[0].site;

    // Unloading with a block outstanding stops the machine, and the rule text names the tag, the
    // size and the number of blocks.
    const kernel::BugCheck stop = bug_check_of([&] { kernel.check_module_unload("testdrv"); });
    EXPECT_NE(stop.rule().find("'IoEl' 64 bytes in 1 block"), std::string::npos) << stop.rule();
    // Freed outside the module's scope, yet it must still clear the block from that module's
    // account.
    IoFreeErrorLogEntry(packet);
    EXPECT_TRUE(kernel.pool().outstanding("testdrv").empty());
}

TEST_F(EventLogTest, ForeignOrRepeatedPacketsAndHighIrqlAreBugChecks) {
    ULONG foreign[16] = {};
    // This memory never came from IoAllocateErrorLogEntry, so it is refused whatever it holds.
    EXPECT_EQ(bug_check_of([&] { IoWriteErrorLogEntry(foreign); }).code(), kernel::BAD_POOL_CALLER);

    void* packet = IoAllocateErrorLogEntry(&device, kHeader);
    IoWriteErrorLogEntry(packet);
    // The first write gave the packet up, so a second write and a free are both refused, and the
    // log keeps its single entry.
    EXPECT_EQ(bug_check_of([&] { IoWriteErrorLogEntry(packet); }).code(), kernel::BAD_POOL_CALLER);
    EXPECT_EQ(bug_check_of([&] { IoFreeErrorLogEntry(packet); }).code(), kernel::BAD_POOL_CALLER);
    EXPECT_EQ(log.entries().size(), 1u);

    KIRQL old;
    // One level above DISPATCH_LEVEL is already too high for allocating. The bug check arrives as
    // an exception, so the test goes on and must lower the level itself.
    KeRaiseIrql(DISPATCH_LEVEL + 1, &old);
    EXPECT_EQ(bug_check_of([&] { IoAllocateErrorLogEntry(&device, kHeader); }).code(),
              kernel::IRQL_NOT_LESS_OR_EQUAL);
    KeLowerIrql(old);
}

TEST(EventLogCurrent, MachineWithoutEventLogStopsWithAClearRule) {
    // A kernel without an EventLog, which the fixture would have created.
    kernel::Kernel kernel;
    FakeDevice device{"isdn0"};
    const kernel::BugCheck stop = bug_check_of([&] { IoAllocateErrorLogEntry(&device, 48); });
    EXPECT_NE(stop.rule().find("no event log"), std::string::npos) << stop.rule();
}

TEST(EventLogCurrent, ConstructionMakesCurrentAndDestructionRestoresThePrevious) {
    // Holds only while no other log is alive. Logs nest: each one becomes current when built and
    // hands over to the previous one when destroyed.
    EXPECT_EQ(EventLog::current_or_null(), nullptr);
    EventLog outer;
    EXPECT_EQ(&EventLog::current(), &outer);
    {
        EventLog inner;
        EXPECT_EQ(&EventLog::current(), &inner);
    }
    EXPECT_EQ(&EventLog::current(), &outer);
}

} // namespace
} // namespace orva::eventlog::testing
