// The redial limiter on a JAPAN adapter in virtual time: the count per number
// key shared by applications, the keys of subaddresses, the 180-second life
// of an entry, the clearing by a call that comes through, other switch
// variants, and deletions that race with an entry's expiry.
#include "capi20.h"
#include "redial.h"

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

constexpr std::int64_t kSecond = 10'000'000; // 100 ns units

// A CONNECT_REQ with the called number (type octet and digits) and, when
// given, the called subaddress (type octet and octets); the other structures
// are empty.
std::vector<u8> connect_req(u16 applid, const std::string& number,
                            const std::string* subaddress = nullptr, u32 controller = 1) {
    std::vector<u8> m(14, 0);
    capi_put_u16(m.data() + 2, applid);
    m[4] = CAPI_CONNECT;
    m[5] = CAPI_REQ;
    capi_put_u16(m.data() + 6, 1);
    capi_put_u32(m.data() + 8, controller);
    capi_put_u16(m.data() + 12, 1); // CIP
    m.push_back(static_cast<u8>(number.size() + 1));
    m.push_back(0x80);
    m.insert(m.end(), number.begin(), number.end());
    m.push_back(0); // calling party number
    if (subaddress != nullptr) {
        m.push_back(static_cast<u8>(subaddress->size() + 1));
        m.push_back(0x80);
        m.insert(m.end(), subaddress->begin(), subaddress->end());
    } else {
        m.push_back(0);
    }
    m.insert(m.end(), 6, 0); // calling subaddress, B protocol, BC, LLC, HLC, additional info
    capi_put_u16(m.data(), static_cast<u16>(m.size()));
    return m;
}

std::vector<u8> message(u16 applid, u8 command, u8 subcommand, u32 address) {
    std::vector<u8> m(12, 0);
    capi_put_u16(m.data(), 12);
    capi_put_u16(m.data() + 2, applid);
    m[4] = command;
    m[5] = subcommand;
    capi_put_u32(m.data() + 8, address);
    return m;
}

class RedialTest : public ::testing::Test {
  protected:
    RedialTest() : card(std::make_unique<Card>()) {
        card->signature = CARD_SIGNATURE;
        card->info = SWITCH_JAPAN << 16 | 1;
        card->redial_limit = REDIAL_DEFAULT_LIMIT;
        card->controller = 1;
    }
    ~RedialTest() override {
        in_thread([&] { DelRedialCard(card.get()); });
        kernel.run_for(200 * kSecond);
        EXPECT_TRUE(kernel.pool().outstanding().empty()) << kernel.pool().leak_report(nullptr);
    }

    // Runs the body on a system thread without letting the clock move: the
    // entries' timers are on the clock, and running until idle would expire
    // them.
    void in_thread(std::function<void()> body) {
        kernel.create_thread("app", 8, std::move(body));
        kernel.run_for(0);
    }

    BOOLEAN attempt(u16 applid, const std::string& number, const std::string* sub = nullptr) {
        BOOLEAN passed = FALSE;
        const std::vector<u8> m = connect_req(applid, number, sub);
        in_thread([&] { passed = AddRedialEntry(card.get(), m.data()); });
        return passed;
    }

    void pass(u16 applid, u8 command, u8 subcommand, u32 address) {
        const std::vector<u8> m = message(applid, command, subcommand, address);
        in_thread([&] { ModRedialEntry(card.get(), m.data()); });
    }

    u32 count(const char* key) {
        u32 n = 0;
        in_thread([&] { n = GetRedialNumber(card.get(), key); });
        return n;
    }

    u32 entries() const {
        u32 n = 0;
        for (const RedialEntry* e = card->redials; e != nullptr; e = e->next) {
            ++n;
        }
        return n;
    }

    Kernel kernel;
    std::unique_ptr<Card> card;
};

TEST_F(RedialTest, TheFourthAttemptIsRefusedUntil180SecondsAfterTheFirst) {
    EXPECT_TRUE(attempt(1, "0311112222"));
    kernel.run_for(100 * kSecond);
    EXPECT_TRUE(attempt(1, "0311112222"));
    EXPECT_TRUE(attempt(1, "0311112222"));
    EXPECT_FALSE(attempt(1, "0311112222"));
    EXPECT_EQ(count("0311112222"), 3u);
    EXPECT_EQ(entries(), 1u);
    // The entry's life runs from its first attempt, not its last.
    kernel.run_for(80 * kSecond - 1);
    EXPECT_FALSE(attempt(1, "0311112222"));
    kernel.run_for(1);
    EXPECT_EQ(entries(), 0u);
    EXPECT_EQ(count("0311112222"), 0u);
    EXPECT_TRUE(attempt(1, "0311112222"));
}

TEST_F(RedialTest, ApplicationsShareTheCountOfANumber) {
    EXPECT_TRUE(attempt(1, "555"));
    EXPECT_TRUE(attempt(1, "555"));
    EXPECT_TRUE(attempt(2, "555"));
    EXPECT_FALSE(attempt(1, "555"));
    EXPECT_FALSE(attempt(2, "555"));
    EXPECT_FALSE(attempt(3, "555"));
    EXPECT_EQ(entries(), 2u);
    RedialEntry* one = nullptr;
    RedialEntry* two = nullptr;
    in_thread([&] {
        one = FindRedialEntryString(card.get(), 1, "555");
        two = FindRedialEntryString(card.get(), 2, "555");
    });
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(one->attempts, 2u);
    EXPECT_EQ(two->attempts, 1u);
    EXPECT_EQ(card->redials, one); // new entries go to the tail
    // Another number is counted on its own.
    EXPECT_TRUE(attempt(1, "556"));
}

TEST_F(RedialTest, ASubaddressMakesAKeyOfItsOwn) {
    const std::string sub = "12";
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(attempt(1, "0311112222", &sub));
    }
    EXPECT_FALSE(attempt(1, "0311112222", &sub));
    EXPECT_EQ(count("0311112222|12"), 3u);
    EXPECT_TRUE(attempt(1, "0311112222"));
    EXPECT_EQ(count("0311112222"), 1u);
}

TEST_F(RedialTest, NumberKeys) {
    struct Case {
        const char* name;
        std::vector<u8> message;
        bool has_key;
        std::string key;
    };
    const std::string sub12 = "12";
    const std::string sub_empty;
    const std::string long_number(100, '7');
    std::vector<u8> extended = connect_req(1, "");
    {
        // A called number of 300 digits in the 0xFF form of a long structure.
        extended.resize(14);
        extended.push_back(0xFF);
        extended.push_back(301 & 0xFF);
        extended.push_back(301 >> 8);
        extended.push_back(0x80);
        extended.insert(extended.end(), 300, '9');
        extended.insert(extended.end(), {0, 3, 0x80, '4', '2', 0, 0, 0, 0, 0, 0});
        capi_put_u16(extended.data(), static_cast<u16>(extended.size()));
    }
    std::vector<u8> type_only = connect_req(1, "");
    std::vector<u8> truncated = connect_req(1, "123456");
    capi_put_u16(truncated.data(), 18); // ends inside the called number
    std::vector<u8> headless = connect_req(1, "1");
    capi_put_u16(headless.data(), 14);
    std::vector<u8> cut_subaddress = connect_req(1, "42", &sub12);
    capi_put_u16(cut_subaddress.data(), 20); // the subaddress runs past the end
    const Case cases[] = {
        {"plain number", connect_req(1, "0311112222"), true, "0311112222"},
        {"one digit", connect_req(1, "5"), true, "5"},
        {"with subaddress", connect_req(1, "42", &sub12), true, "42|12"},
        {"subaddress of its type only", connect_req(1, "42", &sub_empty), true, "42"},
        {"number of its type only", type_only, false, ""},
        {"number past the end", truncated, false, ""},
        {"no number at all", headless, false, ""},
        {"subaddress past the end", cut_subaddress, true, "42"},
        {"long number is cut", connect_req(1, long_number, &sub12), true,
         long_number.substr(0, 83)},
        {"0xFF-form number is cut", extended, true, std::string(83, '9')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char key[REDIAL_KEY_SIZE + 8];
        std::memset(key, 'X', sizeof(key));
        const BOOLEAN made = MakeRedialKey(c.message.data(), key);
        EXPECT_EQ(made != FALSE, c.has_key);
        EXPECT_EQ(std::string(key), c.key);
        for (std::size_t i = REDIAL_KEY_SIZE; i < sizeof(key); ++i) {
            EXPECT_EQ(key[i], 'X') << "written past the key at " << i;
        }
    }
    // A request without a key passes and leaves no entry.
    for (int i = 0; i < 5; ++i) {
        in_thread([&] { EXPECT_TRUE(AddRedialEntry(card.get(), type_only.data())); });
    }
    EXPECT_EQ(entries(), 0u);
}

TEST_F(RedialTest, ACallThatComesThroughClearsItsNumber) {
    EXPECT_TRUE(attempt(1, "777"));
    EXPECT_TRUE(attempt(2, "777"));
    EXPECT_TRUE(attempt(1, "888"));
    // The call of application 1 to 777: controller 1, then PLCI 0x101, then NCCI 0x10101.
    pass(1, CAPI_CONNECT, CAPI_CONF, 0x101);
    pass(1, CAPI_CONNECT_B3, CAPI_CONF, 0x10101);
    RedialEntry* entry = nullptr;
    in_thread([&] { entry = FindRedialEntryRef(card.get(), 1, 0x10101); });
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->key, "777");
    // Messages of another application, or of another reference, change nothing.
    pass(2, CAPI_CONNECT_B3_ACTIVE, CAPI_RESP, 0x10101);
    pass(1, CAPI_CONNECT_B3_ACTIVE, CAPI_RESP, 0x10102);
    pass(1, CAPI_CONNECT_B3_ACTIVE, CAPI_IND, 0x10101);
    EXPECT_EQ(count("777"), 2u);
    pass(1, CAPI_CONNECT_B3_ACTIVE, CAPI_RESP, 0x10101);
    EXPECT_EQ(count("777"), 0u);
    EXPECT_EQ(count("888"), 1u);
    EXPECT_EQ(entries(), 1u);
    // The cleared entries' timers were stopped: only 888's expiry remains.
    kernel.run_for(180 * kSecond);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(RedialTest, OtherSwitchVariantsAreNotLimited) {
    for (u32 variant : {0u, 6u, 11u, 13u, 27u}) {
        SCOPED_TRACE(variant);
        card->info = variant << 16 | 1;
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(attempt(1, "0311112222"));
        }
        pass(1, CAPI_CONNECT, CAPI_CONF, 0x101);
        EXPECT_EQ(entries(), 0u);
    }
}

TEST_F(RedialTest, NoMemoryRefusesTheCall) {
    const std::vector<u8> m = connect_req(1, "123");
    in_thread([&] {
        fail_next_allocations(kernel, 0, 1);
        EXPECT_FALSE(AddRedialEntry(card.get(), m.data()));
        kernel.pool().clear_faults();
    });
    EXPECT_EQ(entries(), 0u);
    EXPECT_TRUE(attempt(1, "123"));
}

// The expiry of an entry as the kernel makes it: the timer leaves the timer
// queue and its DPC is queued, and until the IRQL drops the DPC waits.
void expire_without_running(RedialEntry* entry) {
    EXPECT_FALSE(KeCancelTimer(&entry->timer) == FALSE);
    KeInsertQueueDpc(&entry->dpc, nullptr, nullptr);
}

TEST_F(RedialTest, ADeletionBetweenExpiryAndItsDpcWithdrawsTheDpc) {
    struct Case {
        const char* name;
        std::function<void(Card*)> delete_it;
    };
    const Case cases[] = {
        {"DelRedialNumber", [](Card* c) { DelRedialNumber(c, "321"); }},
        {"DelRedialEntryEx", [](Card* c) { DelRedialEntryEx(c, c->redials); }},
        {"CONNECT_B3_ACTIVE_RESP",
         [](Card* c) {
             const std::vector<u8> m = message(1, CAPI_CONNECT_B3_ACTIVE, CAPI_RESP, 1);
             ModRedialEntry(c, m.data());
         }},
        {"adapter removal", [](Card* c) { DelRedialCard(c); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(attempt(1, "321"));
        in_thread([&] {
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            expire_without_running(card->redials);
            c.delete_it(card.get());
            KeLowerIrql(irql);
        });
        kernel.run_for(kSecond);
        EXPECT_EQ(card->redials, nullptr);
        EXPECT_TRUE(kernel.pool().outstanding().empty());
    }
}

TEST_F(RedialTest, ADeletionThatFindsTheDpcUnderWayLeavesTheEntryToIt) {
    EXPECT_TRUE(attempt(1, "321"));
    EXPECT_TRUE(attempt(2, "321"));
    RedialEntry* first = card->redials;
    // As on another processor: the timer has fired and the DPC has left the
    // queue, but it has not reached the lock yet.
    in_thread([&] {
        EXPECT_TRUE(KeCancelTimer(&first->timer));
        DelRedialCard(card.get());
    });
    EXPECT_EQ(card->redials, nullptr);
    EXPECT_EQ(kernel.pool().outstanding().size(), 1u);
    EXPECT_EQ(first->orphaned, 1);
    // The adapter is gone by the time the DPC runs; the DPC frees its entry
    // and touches nothing else.
    card->redials = reinterpret_cast<RedialEntry*>(0x10);
    in_thread([&] { KeInsertQueueDpc(&first->dpc, nullptr, nullptr); });
    EXPECT_TRUE(kernel.pool().outstanding().empty());
    card->redials = nullptr;
}

TEST_F(RedialTest, AnExpiryTakesEveryEntryOfItsKey) {
    EXPECT_TRUE(attempt(1, "99"));
    kernel.run_for(60 * kSecond);
    EXPECT_TRUE(attempt(2, "99"));
    EXPECT_TRUE(attempt(2, "98"));
    kernel.run_for(120 * kSecond);
    EXPECT_EQ(count("99"), 0u);
    EXPECT_EQ(count("98"), 1u);
    kernel.run_for(60 * kSecond);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(RedialTest, AdapterRemovalStopsEveryTimer) {
    EXPECT_TRUE(attempt(1, "1"));
    EXPECT_TRUE(attempt(1, "2"));
    EXPECT_TRUE(attempt(2, "3"));
    in_thread([&] { DelRedialCard(card.get()); });
    EXPECT_EQ(card->redials, nullptr);
    EXPECT_TRUE(kernel.pool().outstanding().empty());
    kernel.run_for(200 * kSecond);
}

} // namespace
} // namespace isdnorva
