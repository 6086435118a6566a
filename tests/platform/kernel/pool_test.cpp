/*
 * Checks the kernel's pool allocator and the token table. Injected faults make allocations fail by
 * count, tag or seeded rate, and the tests read the outcome as a string with one character per
 * allocation. The other pool tests compare the usage counters before and after blocks are freed,
 * including blocks a lookaside list holds back.
 */
#include "kernel_fixture.h"

namespace orva::kernel::testing {
namespace {

// Describes one rule: let skip matching allocations pass, then fail up to count of them with
// probability rate. Without a tag the rule matches every allocation.
PoolFault fault(std::optional<ULONG> tag, std::uint64_t skip, std::uint64_t count, double rate) {
    PoolFault f;
    f.tag = tag;
    f.skip = skip;
    f.count = count;
    f.rate = rate;
    return f;
}

class PoolTest : public KernelTest {
  protected:
    // Allocates n blocks and tells which ones failed, freeing the others.
    std::string pattern(int n, ULONG tag = make_tag("Wdm ")) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, tag);
            // An 'x' is a failed allocation, a '.' one that succeeded.
            out += block == nullptr ? 'x' : '.';
            if (block != nullptr) {
                ExFreePool(block);
            }
        }
        return out;
    }
};

TEST_F(PoolTest, FailureInjectionByCount) {
    // Skip 2, fail 3: of eight allocations, numbers 3 to 5 fail and the last three succeed again.
    kernel.pool().inject(fault(std::nullopt, 2, 3, 1.0));
    EXPECT_EQ(pattern(8), "..xxx...");
    EXPECT_EQ(kernel.pool().injected_failures(), 3u);
    kernel.pool().clear_faults();
    EXPECT_EQ(pattern(3), "...");
}

TEST_F(PoolTest, FailureInjectionByTag) {
    kernel.pool().inject(fault(make_tag("Wdm "), 0, UINT64_MAX, 1.0));
    EXPECT_EQ(pattern(2, make_tag("Wdm ")), "xx");
    EXPECT_EQ(pattern(2, make_tag("Othr")), "..");
}

TEST(PoolFaults, FailureInjectionAtASeededRateRepeats) {
    // Builds its own kernel, because each run needs a fresh one with a chosen seed.
    auto run = [](std::uint64_t seed) {
        Config config;
        config.seed = seed;
        Kernel kernel(config);
        kernel.pool().inject(fault(std::nullopt, 0, UINT64_MAX, 0.5));
        std::string out;
        for (int i = 0; i < 64; ++i) {
            PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, make_tag("Wdm "));
            out += block == nullptr ? 'x' : '.';
            if (block != nullptr) {
                ExFreePool(block);
            }
        }
        return out;
    };
    const std::string first = run(7);
    EXPECT_EQ(first, run(7));
    EXPECT_NE(first, run(8));
    const auto failures = std::count(first.begin(), first.end(), 'x');
    // At rate 0.5, 64 allocations should fail about 32 times; 17 to 47 is accepted.
    EXPECT_GT(failures, 16);
    EXPECT_LT(failures, 48);
}

TEST_F(PoolTest, AccountingAndQuotaAllocation) {
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 100, make_tag("Wdm "));
    // The flag added to the pool type makes a failed quota allocation return null instead of
    // raising an exception.
    PVOID b = ExAllocatePoolWithQuotaTag(
        static_cast<POOL_TYPE>(NonPagedPool | POOL_QUOTA_FAIL_INSTEAD_OF_RAISE), 28,
        make_tag("Wdm "));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(kernel.pool().blocks_in_use(), 2u);
    // Counts the sizes asked for, 100 + 28, without rounding up to the 16-byte alignment.
    EXPECT_EQ(kernel.pool().bytes_in_use(), 128u);
    ExFreePoolWithTag(a, make_tag("Wdm "));
    ExFreePool(b);
    EXPECT_EQ(kernel.pool().blocks_in_use(), 0u);
}

TEST_F(PoolTest, PagedPoolAboveApcLevelIsABugCheck) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Paged pool may be allocated at APC_LEVEL at most.
    EXPECT_THROW(ExAllocatePoolWithTag(PagedPool, 8, make_tag("Wdm ")), BugCheck);
}

TEST_F(PoolTest, LookasideListCachesUpToItsDepth) {
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 48, make_tag("Look"), 2);
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    PVOID b = ExAllocateFromNPagedLookasideList(&list);
    PVOID c = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(list.AllocateMisses, 3u);
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);
    ExFreeToNPagedLookasideList(&list, c); // past the depth: back to the pool
    EXPECT_EQ(list.FreeMisses, 1u);
    // The two cached blocks still count as in use by the pool until the list is deleted.
    EXPECT_EQ(kernel.pool().blocks_in_use(), 2u);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), b); // last in, first out
    EXPECT_EQ(list.AllocateMisses, 3u);
    ExFreeToNPagedLookasideList(&list, b);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(kernel.pool().blocks_in_use(), 0u);
}

TEST(TokenTable, TokensAreNonZeroAndStaleTokensLookUpAsNull) {
    TokenTable table;
    int a = 0, b = 0;
    const std::uint32_t ta = table.issue(&a);
    const std::uint32_t tb = table.issue(&b);
    EXPECT_NE(ta, 0u);
    EXPECT_NE(ta, tb);
    EXPECT_EQ(table.lookup(ta), &a);
    EXPECT_EQ(table.lookup(tb), &b);
    EXPECT_TRUE(table.release(ta));
    // A second release of the same token is refused, not repeated.
    EXPECT_FALSE(table.release(ta));
    EXPECT_EQ(table.lookup(ta), nullptr);
    // The slot is reused, but the old token still misses.
    const std::uint32_t tc = table.issue(&b);
    EXPECT_NE(tc, ta);
    EXPECT_EQ(table.lookup(ta), nullptr);
    EXPECT_EQ(table.lookup(tc), &b);
    EXPECT_EQ(table.lookup(0), nullptr);
    EXPECT_EQ(table.lookup(0xFFFFFFFF), nullptr);
    EXPECT_EQ(table.live(), 2u);
}

TEST(TokenTable, GenerationsWrapWithoutGivingZero) {
    TokenTable table;
    int x = 0;
    // The upper 16 bits hold at most 65,535 non-zero values, so 70,000 reuses of one slot go past
    // the wrap.
    for (int i = 0; i < 70'000; ++i) {
        const std::uint32_t token = table.issue(&x);
        ASSERT_NE(token >> 16, 0u);
        ASSERT_TRUE(table.release(token));
    }
}

} // namespace
} // namespace orva::kernel::testing
