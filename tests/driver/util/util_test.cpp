// The adapter-table lookups, the bundle-record lending, the user table, the
// small helpers, the locked-queue operations and the event-log writer's
// packets, on a test machine.
#include "capi20.h"
#include "capi_path.h"
#include "util.h"

#include "orva/eventlog/eventlog.h"
#include "orva/io/io_manager.h"
#include "orva/kernel/bugcheck.h"
#include "orva/kernel/kernel.h"
#include "pool_faults.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace isdnorva {
namespace {

using orva::kernel::Kernel;
using orva::test::fail_next_allocations;

// Does nothing but report success, so that load_driver has an entry point to run and ErrorLogTest
// gets a driver object to log for.
NTSTATUS quiet_entry(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}

// Each test gets its own machine, adapter table and card. The destructor is part of every test: it
// empties the user table and then expects the pool to hold nothing, so a test that leaves a pool
// buffer behind fails there.
class UtilTest : public ::testing::Test {
  protected:
    UtilTest() : capi(std::make_unique<CapiEntry>()), card(std::make_unique<Card>()) {
        card->signature = CARD_SIGNATURE;
        // This number comes back as byte 8 of both messages in ManufacturerIndications.
        card->controller = 3;
    }
    ~UtilTest() override {
        // The users have to go before the pool is looked at, or their records would be reported as
        // leaks. A test that has already deleted them comes through here with an empty table.
        in_thread([&] { DelAllUsers(card.get()); });
        EXPECT_TRUE(kernel.pool().outstanding().empty()) << kernel.pool().leak_report(nullptr);
    }

    // Runs the body on a kernel thread and returns once the machine is idle. Bodies may therefore
    // capture the test's locals by reference. A fatal assertion inside a body leaves only the
    // body; the test goes on after the call.
    void in_thread(std::function<void()> body) {
        kernel.create_thread("caller", 8, std::move(body));
        kernel.run_until_idle();
    }

    Kernel kernel;
    orva::eventlog::EventLog log;
    std::unique_ptr<CapiEntry> capi;
    std::unique_ptr<Card> card;
};

TEST_F(UtilTest, ControllerAndInstanceByName) {
    std::strcpy(capi->card_names[0], "ORVA one");
    std::strcpy(capi->card_names[3], "ORVA two");
    // Fifteen characters and the zero make 16 bytes. The 16-character name among the cases begins
    // with the same fifteen and must still not match.
    std::strcpy(capi->card_names[5], "fifteen chars..");
    auto two = std::make_unique<Card>();
    std::strcpy(two->name, "ORVA two");
    two->controller = 1;
    // Only slot 3 gets a card. The names in slots 0 and 5 stand for adapters that are known but
    // not started: their instance is found, their controller is not.
    capi->cards[3] = two.get();
    capi->controller_of[3] = 1;
    capi->next_controller = 2;
    pstCapiEntry = capi.get();
    struct Case {
        const char* name;
        u8 controller;
        u8 instance;
    };
    // A match is exact: another case, a shorter name or a longer one finds nothing. The instance
    // is the index of the slot, so "ORVA two" in slot 3 gives instance 3 but controller 1.
    const Case cases[] = {
        {"ORVA two", 1, 3},
        {"ORVA one", CONTROLLER_NOT_STARTED, 0},
        {"nobody", CONTROLLER_UNKNOWN, INSTANCE_UNKNOWN},
        {"ORVA ONE", CONTROLLER_UNKNOWN, INSTANCE_UNKNOWN},
        {"ORVA tw", CONTROLLER_UNKNOWN, INSTANCE_UNKNOWN},
        {"fifteen chars..", CONTROLLER_NOT_STARTED, 5},
        {"fifteen chars...", CONTROLLER_UNKNOWN, INSTANCE_UNKNOWN},
        {"", CONTROLLER_UNKNOWN, INSTANCE_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetControllerByName(capi.get(), c.name), c.controller);
        EXPECT_EQ(GetNameInstance(capi.get(), c.name), c.instance);
        // The forms without the record use the driver's own.
        EXPECT_EQ(GetControllerByName(c.name), c.controller);
        EXPECT_EQ(GetNameInstance(c.name), c.instance);
    }
    EXPECT_EQ(GetControllerByName(capi.get(), nullptr), CONTROLLER_UNKNOWN);
    // The fixture frees the record, so the driver's global pointer must not outlive this test.
    pstCapiEntry = nullptr;
}

// The first free record of the instance's row is lent, and null is returned when all of them are
// out.
TEST_F(UtilTest, BundleRecordsAreLentFourPerInstance) {
    for (u32 i = 0; i < BUNDLES_PER_INSTANCE; ++i) {
        EXPECT_EQ(AllocCardMLP(capi.get(), 2), &capi->bundle_store[2][i]);
    }
    EXPECT_EQ(AllocCardMLP(capi.get(), 2), nullptr);
    // Clearing in_use is all it takes to give a record back; the next request gets index 1 again.
    capi->bundle_store[2][1].in_use = 0;
    EXPECT_EQ(AllocCardMLP(capi.get(), 2), &capi->bundle_store[2][1]);
    EXPECT_EQ(AllocCardMLP(capi.get(), 3), &capi->bundle_store[3][0]);
    // An instance past the end of the table gives null instead of a record from beyond the store.
    EXPECT_EQ(AllocCardMLP(capi.get(), MAX_INSTANCES), nullptr);
    EXPECT_EQ(AllocCardMLP(capi.get(), 0xFF), nullptr);
}

TEST_F(UtilTest, UserTable) {
    in_thread([&] {
        AddUser(card.get(), 1, 2, 7, 2048);
        AddUser(card.get(), 2, 1, 3, 512);
        // The first entry stays as it was: the checks below still find 2 connections, 7 blocks and
        // a block size of 2048 for ApplID 1.
        AddUser(card.get(), 1, 9, 9, 100); // already there: nothing
        AddUser(card.get(), 4, 1, 1, 128);
    });
    ASSERT_NE(card->users, nullptr);
    EXPECT_EQ(card->users->applid, 4); // newest first
    in_thread([&] {
        User* one = GetUser(card.get(), 1, BY_APPLID);
        ASSERT_NE(one, nullptr);
        EXPECT_EQ(one->mapped_applid, 1);
        EXPECT_EQ(one->max_connections, 2);
        EXPECT_EQ(one->max_blocks, 7);
        EXPECT_EQ(GetBlkSize(card.get(), 1, BY_APPLID), 2048);
        EXPECT_EQ(GetBlkSize(card.get(), 2, BY_MAPPED_APPLID), 512);
        // A terminal adapter maps ApplID 2 to 0x42.
        GetUser(card.get(), 2, BY_APPLID)->mapped_applid = 0x42;
        // After the change the two keys differ: 0x42 finds the record only as a mapped ApplID, and
        // 2 only as the plain one.
        EXPECT_EQ(GetUser(card.get(), 0x42, BY_MAPPED_APPLID), GetUser(card.get(), 2, BY_APPLID));
        EXPECT_EQ(GetUser(card.get(), 0x42, BY_APPLID), nullptr);
        // A block size of 0 means that no user was found. No record has 2 as its mapped ApplID any
        // more.
        EXPECT_EQ(GetBlkSize(card.get(), 2, BY_MAPPED_APPLID), 0);
        EXPECT_EQ(GetBlkSize(card.get(), 9, BY_APPLID), 0);
        DelUser(card.get(), 9); // unknown: nothing
        DelUser(card.get(), 2);
        EXPECT_EQ(GetUser(card.get(), 2, BY_APPLID), nullptr);
        EXPECT_NE(GetUser(card.get(), 1, BY_APPLID), nullptr);
        EXPECT_NE(GetUser(card.get(), 4, BY_APPLID), nullptr);
        // Skips no allocation and fails the next one, so the record for ApplID 5 cannot be made.
        // The table must stay without it.
        fail_next_allocations(kernel, 0, 1);
        AddUser(card.get(), 5, 1, 1, 256);
        kernel.pool().clear_faults();
        EXPECT_EQ(GetUser(card.get(), 5, BY_APPLID), nullptr);
        EXPECT_EQ(GetBlkSize(card.get(), 5, BY_APPLID), 0);
        DelAllUsers(card.get());
    });
    EXPECT_EQ(card->users, nullptr);
    EXPECT_TRUE(kernel.pool().outstanding().empty());
}

TEST_F(UtilTest, HexTexts) {
    struct Case {
        std::vector<u8> bytes;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x01}, "01"},
        {{0x01, 0xA2, 0xFF}, "01 A2 FF"},
        {{0x00, 0x10, 0xab}, "00 10 AB"},
    };
    for (const Case& c : cases) {
        char text[32];
        // The filler shows how far the function writes. For three bytes the text takes 0 to 7 and
        // the zero 8, so index 9 must still be an X.
        std::memset(text, 'X', sizeof(text));
        char* end = shextochar(c.bytes.data(), text, static_cast<u16>(c.bytes.size()));
        EXPECT_EQ(std::string(text), c.text);
        // The returned pointer stands on the terminating zero, where a caller can go on appending.
        EXPECT_EQ(end, text + c.text.size());
        EXPECT_EQ(text[c.text.size() + 1], 'X');
    }
}

TEST_F(UtilTest, BigEndianFields) {
    u8 field[6] = {};
    WordWrVal(field, 0xC021);
    EXPECT_EQ(field[0], 0xC0);
    EXPECT_EQ(field[1], 0x21);
    EXPECT_EQ(GetWord(field), 0xC021);
    DWordWrVal(field + 2, 0x12345678);
    EXPECT_EQ(std::vector<u8>(field + 2, field + 6), (std::vector<u8>{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(GetDWord(field + 2), 0x12345678u);
    // With the top bit set, the value shows that no byte is sign-extended when the field is put
    // together again.
    DWordWrVal(field, 0xFFFFFFFE);
    EXPECT_EQ(GetDWord(field), 0xFFFFFFFEu);
}

TEST_F(UtilTest, ManufacturerIndications) {
    // The filler makes any byte that the function leaves unwritten show up in the comparison.
    std::vector<u8> pots(POTS_EVENT_SIZE, 0xEE);
    SendPotsEvent(card.get(), pots.data(), 0x81, 0x1234);
    // Unlike the fields above, these are little-endian: the length 17 is the whole buffer, 0x1234
    // is stored as 34 12, and the event is the last byte.
    EXPECT_EQ(pots, (std::vector<u8>{17, 0, 0x34, 0x12, 0xFF, 0x82, 1, 0, 3, 0, 0, 0, 0x13, 0, 0,
                                     0x80, 0x81}));
    std::vector<u8> l2(L2_PROT_SIZE, 0xEE);
    ISDNORVA_L2_Prot(card.get(), l2.data(), 7, 0x01020304);
    EXPECT_EQ(l2, (std::vector<u8>{20, 0, 7,    0, 0xFF, 0x82, 1, 0, 3, 0,
                                   0,  0, 0x24, 0, 0,    0x80, 4, 3, 2, 1}));
}

// The queue links only the LIST_ENTRY; CONTAINING_RECORD leads back to the item. The items belong
// to the test, and removal frees nothing.
struct Item {
    LIST_ENTRY link;
    int value;
};

TEST_F(UtilTest, LockedQueues) {
    KS_queue queue;
    Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    in_thread([&] {
        InitializeListHead(&queue.head);
        KeInitializeSpinLock(&queue.lock);
        EXPECT_EQ(GetQueueCount(&queue), 0u);
        EXPECT_EQ(Q_ExInterlockedRemoveTailList(&queue), nullptr);
        for (Item& item : items) {
            ExInterlockedInsertTailList(&queue.head, &item.link, &queue.lock);
        }
        EXPECT_EQ(GetQueueCount(&queue), 3u);
        std::vector<int> order;
        for (PLIST_ENTRY e = queue.head.Flink; e != &queue.head; e = e->Flink) {
            order.push_back(CONTAINING_RECORD(e, Item, link)->value);
        }
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
        // Zero is the released state, so none of the calls so far has kept the lock.
        EXPECT_EQ(queue.lock, 0u);
        EXPECT_EQ(Q_ExInterlockedRemoveTailList(&queue), &items[2].link);
        EXPECT_EQ(GetQueueCount(&queue), 2u);
        // Items 1 and 2 are left. Taking one from the head and then one from the tail shows that
        // both ends stay properly linked.
        EXPECT_EQ(ExInterlockedRemoveHeadList(&queue.head, &queue.lock), &items[0].link);
        EXPECT_EQ(Q_ExInterlockedRemoveTailList(&queue), &items[1].link);
        EXPECT_EQ(GetQueueCount(&queue), 0u);
    });
}

TEST_F(UtilTest, ACountOfABrokenQueueEnds) {
    // A list whose last entry points back at itself instead of at the head.
    KS_queue queue;
    Item item{{}, 1};
    in_thread([&] {
        KeInitializeSpinLock(&queue.lock);
        queue.head.Flink = &item.link;
        queue.head.Blink = &item.link;
        item.link.Flink = &item.link;
        item.link.Blink = &queue.head;
        // The walk never meets the head again, so only the limit ends it. The lock must be
        // released on this way out too.
        EXPECT_EQ(GetQueueCount(&queue), QUEUE_COUNT_MAX);
        EXPECT_EQ(queue.lock, 0u);
    });
}

// Uses a kernel of its own, since the fixture's destructor would run another thread on a machine
// that has stopped.
TEST(LockedQueueTest, ANullQueueIsABugCheck) {
    Kernel kernel;
    kernel.create_thread("caller", 8, [] { Q_ExInterlockedRemoveTailList(nullptr); });
    try {
        // The bug check comes out of here as an exception, because the thread's body runs only
        // now.
        kernel.run_until_idle();
        ADD_FAILURE() << "the machine did not bug check";
    } catch (const orva::kernel::BugCheck& stop) {
        EXPECT_NE(std::string(stop.what()).find("KeBugCheckEx"), std::string::npos);
    }
}

class ErrorLogTest : public ::testing::Test {
  protected:
    ErrorLogTest() { EXPECT_EQ(io.load_driver("UTIL", &quiet_entry), STATUS_SUCCESS); }

    // Logs from a kernel thread and returns just the entries this call added. The reference is to
    // a member that the next call overwrites.
    const std::vector<orva::eventlog::Entry>& write(const char16_t* text,
                                                    const std::vector<u32>& dump) {
        const std::size_t before = log.entries().size();
        kernel.create_thread("writer", 8, [&] {
            ErrorLogW(io.driver("UTIL"), 0xC0070002, STATUS_UNSUCCESSFUL,
                      reinterpret_cast<const WCHAR*>(text), dump.empty() ? nullptr : dump.data(),
                      static_cast<u32>(dump.size()));
        });
        kernel.run_until_idle();
        written.assign(log.entries().begin() + static_cast<std::ptrdiff_t>(before),
                       log.entries().end());
        return written;
    }

    Kernel kernel;
    orva::eventlog::EventLog log;
    // Built on the kernel, so it must be declared after it.
    orva::io::IoManager io{kernel};
    std::vector<orva::eventlog::Entry> written;
};

// Each dword holds its own index, so a lost, repeated or misplaced part shows in the data.
std::vector<u32> counting(u32 n) {
    std::vector<u32> dump(n);
    for (u32 i = 0; i < n; ++i) {
        dump[i] = i;
    }
    return dump;
}

TEST_F(ErrorLogTest, PacketSizes) {
    struct Case {
        const char* name;
        std::u16string text;
        bool with_text;
        u32 dump_dwords;
        // The length of this list is also the number of entries expected.
        std::vector<std::size_t> dump_sizes; // dump bytes per entry
        std::string kept_text;
    };
    const std::u16string long_text(200, u'x');
    // A packet has 108 bytes for text and dump together. "ab" with its zero takes 6, rounded up to
    // 8, which leaves 100 bytes or 25 dwords, so 60 dwords go out as 25, 25 and 10. A long text
    // beside a dump gets 104 bytes, that is 51 characters and the zero.
    const Case cases[] = {
        // 44 + 24: the 22 bytes of text and zero taken up to 24.
        {"ten characters, no dump", u"0123456789", true, 0, {0}, "0123456789"},
        {"no text, no dump", u"", false, 0, {0}, ""},
        {"no text, 27 dwords in one", u"", false, 27, {108}, ""},
        {"no text, 28 dwords in two", u"", false, 28, {108, 4}, ""},
        {"short text, long dump", u"ab", true, 60, {100, 100, 40}, "ab"},
        // No dump: the text keeps 53 characters, 108 bytes with its zero.
        {"text too long, no dump", long_text, true, 0, {0}, std::string(53, 'x')},
        // With dump data the text leaves one dword per packet.
        {"text too long, with dump", long_text, true, 3, {4, 4, 4}, std::string(51, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<u32> dump = counting(c.dump_dwords);
        const auto& entries = write(c.with_text ? c.text.c_str() : nullptr, dump);
        ASSERT_EQ(entries.size(), c.dump_sizes.size());
        std::vector<u8> all_dump;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            EXPECT_EQ(e.note, "");
            EXPECT_EQ(e.message_id, 0xC0070002u);
            EXPECT_EQ(e.final_status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(e.dump_data.size(), c.dump_sizes[i]);
            if (c.with_text) {
                // Every packet of a split dump repeats the text.
                EXPECT_EQ(e.strings, std::vector<std::string>{c.kept_text});
            } else {
                EXPECT_TRUE(e.strings.empty());
            }
            all_dump.insert(all_dump.end(), e.dump_data.begin(), e.dump_data.end());
        }
        // Put together in order, the parts must give back the whole dump.
        ASSERT_EQ(all_dump.size(), 4 * dump.size());
        EXPECT_TRUE(all_dump.empty() ||
                    std::memcmp(all_dump.data(), dump.data(), all_dump.size()) == 0);
    }
}

TEST_F(ErrorLogTest, APacketThatCannotBeAllocatedIsSkipped) {
    const std::vector<u32> dump = counting(60);
    const std::size_t before = log.entries().size();
    kernel.create_thread("writer", 8, [&] {
        // Lets the first packet through and fails the second, which would carry dwords 25 to 49.
        // The writer goes on with the third.
        fail_next_allocations(kernel, 1, 1);
        ErrorLogW(io.driver("UTIL"), 0xC0070003, 0, u"ab", dump.data(), 60);
        kernel.pool().clear_faults();
    });
    kernel.run_until_idle();
    ASSERT_EQ(log.entries().size(), before + 2);
    EXPECT_EQ(log.entries()[before].dump_data[0], 0u);
    // This is the low byte of the entry's first dword, which equals its index.
    EXPECT_EQ(log.entries()[before + 1].dump_data[0], 50u); // the second part was lost
}

} // namespace
} // namespace isdnorva
