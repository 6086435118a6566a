// Bus-master DMA adapters and common buffers, and what a bus master sees of
// them through their physical addresses.
#include "bug_check.h"

#include "orva/hal/hal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace orva::hal::testing {
namespace {

using kernel::BugCheck;

// A description that gets an adapter. The refused cases below start from it and change what should
// make it fail.
DEVICE_DESCRIPTION bus_master(ULONG maximum_length) {
    DEVICE_DESCRIPTION d{};
    d.Version = DEVICE_DESCRIPTION_VERSION1;
    d.Master = TRUE;
    d.Dma32BitAddresses = TRUE;
    d.IgnoreCount = TRUE;
    d.InterfaceType = PCIBus;
    d.MaximumLength = maximum_length;
    return d;
}

// Keeps what FreeCommonBuffer has to be given back: the address, the physical address and the
// length must match the allocation.
struct Allocation {
    PVOID memory = nullptr;
    PHYSICAL_ADDRESS physical{};
    ULONG length = 0;
};

class DmaTest : public ::testing::Test {
  protected:
    PDMA_ADAPTER adapter() {
        DEVICE_DESCRIPTION d = bus_master(1920);
        ULONG map_registers = 0;
        // No device is given, so messages about this adapter speak of "an unknown device".
        PDMA_ADAPTER a = IoGetDmaAdapter(nullptr, &d, &map_registers);
        EXPECT_NE(a, nullptr);
        return a;
    }
    // The memory is null when the allocation was refused; the caller has to check it.
    Allocation allocate(PDMA_ADAPTER a, ULONG length) {
        Allocation out;
        out.length = length;
        out.memory = a->DmaOperations->AllocateCommonBuffer(a, length, &out.physical, FALSE);
        return out;
    }
    void free(PDMA_ADAPTER a, const Allocation& b) {
        a->DmaOperations->FreeCommonBuffer(a, b.length, b.physical, b.memory, FALSE);
    }

    kernel::Kernel kernel;
    Hal hal{kernel};
};

TEST_F(DmaTest, OnlyABusMasterGetsAnAdapter) {
    struct Case {
        const char* name;
        DEVICE_DESCRIPTION description;
        bool adapter;
        ULONG map_registers;
        const char* noted;
    };
    DEVICE_DESCRIPTION slave = bus_master(4096);
    slave.Master = FALSE;
    slave.DmaChannel = 3;
    DEVICE_DESCRIPTION future = bus_master(4096);
    future.Version = 3;
    const Case cases[] = {
        {"bus master", bus_master(1920), true, 2,
         "dma.adapter device=a device on bus 0 module=- map_registers=2"},
        {"bus master, 16 pages", bus_master(16 * 4096), true, 16, "map_registers=16"},
        {"system DMA", slave, false, 0,
         "dma.adapter refused device=a device on bus 0 "
         "reason=\"system DMA\""},
        {"unknown description", future, false, 0, "reason=\"description version 3\""},
    };
    // A copy for each case, because HalGetAdapter takes a pointer to a description that is not
    // const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        ULONG map_registers = 0;
        PADAPTER_OBJECT a = HalGetAdapter(&c.description, &map_registers);
        EXPECT_EQ(a != nullptr, c.adapter);
        EXPECT_EQ(map_registers, c.map_registers);
        // The newest entry in the transcript must hold the text, which may be just a part of the
        // line.
        EXPECT_NE(hal.transcript().back().find(c.noted), std::string::npos)
            << hal.transcript().back();
        if (a != nullptr) {
            EXPECT_EQ(a->DmaOperations->GetDmaAlignment(a), 1u);
            a->DmaOperations->PutDmaAdapter(a);
        }
    }
}

TEST_F(DmaTest, CommonBuffersArePageAlignedFreshAndNeverAtAnAddressUsedBefore) {
    PDMA_ADAPTER a = adapter();
    const Allocation first = allocate(a, 100);
    const Allocation second = allocate(a, 5000);
    ASSERT_NE(first.memory, nullptr);
    ASSERT_NE(second.memory, nullptr);
    // A page free after each buffer.
    EXPECT_EQ(first.physical.QuadPart, 0x0100'0000);
    // The first buffer takes the page at 0x01000000 and the page at 0x01001000 stays free, so the
    // second starts at 0x01002000.
    EXPECT_EQ(second.physical.QuadPart, 0x0100'2000);
    // A new buffer is filled with 0xCC and not with zeros, so code that counts on zeroed memory is
    // noticed.
    const std::vector<std::uint8_t> fresh(100, 0xCC);
    EXPECT_EQ(std::memcmp(first.memory, fresh.data(), fresh.size()), 0);
    free(a, first);
    const Allocation third = allocate(a, 100);
    // The 5000 bytes of the second buffer take two pages, 0x01002000 and 0x01003000. With the free
    // page at 0x01004000, the next address is 0x01005000, although the first buffer's page has
    // been released.
    EXPECT_EQ(third.physical.QuadPart, 0x0100'5000) << "a freed address is not handed out again";
    EXPECT_EQ(hal.common_buffers().size(), 2u);
    free(a, second);
    free(a, third);
    EXPECT_TRUE(hal.common_buffers().empty());
    a->DmaOperations->PutDmaAdapter(a);
}

TEST_F(DmaTest, ABusMasterReachesTheBufferThroughItsPhysicalAddress) {
    PDMA_ADAPTER a = adapter();
    const Allocation b = allocate(a, 64);
    auto* bytes = static_cast<std::uint8_t*>(b.memory);
    for (int i = 0; i < 64; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    const auto physical = static_cast<std::uint64_t>(b.physical.QuadPart);
    std::vector<std::uint8_t> seen(4);
    // The size of the vector sets the length of the read, so this fetches bytes 10 to 13.
    hal.dma_read("chip0", physical + 10, seen);
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{10, 11, 12, 13}));
    const std::vector<std::uint8_t> answer{0xA1, 0xA2};
    // Two bytes at offset 62 end exactly at the buffer's length of 64, the last place where such a
    // write is still allowed.
    hal.dma_write("chip0", physical + 62, answer);
    EXPECT_EQ(bytes[62], 0xA1);
    EXPECT_EQ(bytes[63], 0xA2);
    free(a, b);
}

TEST_F(DmaTest, ABusMasterOutsideALiveBufferIsABugCheckNamingIt) {
    PDMA_ADAPTER a = adapter();
    const Allocation live = allocate(a, 64);
    const Allocation freed = allocate(a, 64);
    // Moves the clock so that the time of the free is known; the first rule below quotes it as
    // t=30us.
    kernel.run_for(30 * kernel::kUnitsPerMicrosecond);
    free(a, freed);
    const auto at = [](const Allocation& b) {
        return static_cast<std::uint64_t>(b.physical.QuadPart);
    };
    struct Case {
        const char* name;
        std::uint64_t physical;
        std::size_t length;
        const char* rule;
    };
    // The second case starts inside the live buffer but ends at 62 + 4 = 66, past its 64 bytes.
    // The check goes by the requested length, not by the page, which would have had room.
    const Case cases[] = {
        {"freed", at(freed) + 8, 4,
         "the bus master chip0 read 4 bytes at physical address 0x01002008, which is not "
         "inside a live common buffer (it lies in a common buffer freed at t=30us)"},
        {"past the end", at(live) + 62, 4,
         "the bus master chip0 read 4 bytes at physical address 0x0100003e, which is not "
         "inside a live common buffer"},
        {"never allocated", 0x0200'0000, 1,
         "the bus master chip0 read 1 bytes at physical address 0x02000000, which is not "
         "inside a live common buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> out(c.length);
        const BugCheck stop = expect_bug_check([&] { hal.dma_read("chip0", c.physical, out); });
        EXPECT_EQ(stop.code(), kernel::DRIVER_VERIFIER_DMA_VIOLATION);
        EXPECT_EQ(stop.rule(), c.rule);
    }
    // Writes are checked like reads; the message differs in its verb.
    const std::vector<std::uint8_t> one{1};
    EXPECT_NE(expect_bug_check([&] { hal.dma_write("chip0", at(freed), one); })
                  .rule()
                  .find("the bus master chip0 wrote 1 bytes"),
              std::string::npos);
}

TEST_F(DmaTest, FreeCommonBufferTakesExactlyWhatWasHandedOut) {
    PDMA_ADAPTER a = adapter();
    PDMA_ADAPTER other = adapter();
    const Allocation b = allocate(a, 64);
    struct Case {
        const char* name;
        PDMA_ADAPTER adapter;
        Allocation given;
    };
    // Each case changes one thing and keeps the rest right, so the bug check can only come from
    // that one difference.
    Allocation shorter = b;
    shorter.length = 32;
    Allocation moved = b;
    moved.memory = static_cast<std::uint8_t*>(b.memory) + 1;
    const Case cases[] = {
        {"another length", a, shorter},
        {"another address", a, moved},
        {"another adapter", other, b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BugCheck stop = expect_bug_check([&] { free(c.adapter, c.given); });
        EXPECT_EQ(stop.code(), kernel::DRIVER_VERIFIER_DMA_VIOLATION);
    }
    // The refused attempts left the buffer allocated, so the correct call still works, and the one
    // after it is a double free.
    free(a, b);
    const BugCheck twice = expect_bug_check([&] { free(a, b); });
    EXPECT_EQ(twice.rule(), "FreeCommonBuffer was given a buffer (physical 0x01000000, 64 bytes) "
                            "that AllocateCommonBuffer of this adapter did not hand out, or that "
                            "is freed already");
}

TEST_F(DmaTest, AnAdapterIsPutOnlyWithoutBuffersAndNotUsedAfter) {
    PDMA_ADAPTER a = adapter();
    const Allocation b = allocate(a, 64);
    // The refused call leaves the adapter in place, so the buffer can still be freed through it
    // below.
    EXPECT_EQ(expect_bug_check([&] { a->DmaOperations->PutDmaAdapter(a); }).rule(),
              "PutDmaAdapter was called while 1 common buffers of the adapter of an unknown "
              "device are still allocated");
    free(a, b);
    // The operations table outlives the adapter; the adapter object does not.
    DMA_OPERATIONS* operations = a->DmaOperations;
    operations->PutDmaAdapter(a);
    PHYSICAL_ADDRESS physical;
    EXPECT_EQ(
        expect_bug_check([&] { operations->AllocateCommonBuffer(a, 64, &physical, FALSE); }).rule(),
        "AllocateCommonBuffer was given a DMA adapter that does not exist (or was put "
        "already)");
}

TEST_F(DmaTest, AllocationsCanBeMadeToFailOrPlaced) {
    PDMA_ADAPTER a = adapter();
    // Just the next allocation fails; the one after it succeeds.
    hal.fail_common_buffers(1);
    EXPECT_EQ(allocate(a, 64).memory, nullptr);
    EXPECT_EQ(hal.count("dma.buffer.refused device=an unknown device length=64"), 1u);
    hal.place_next_common_buffer(0x0123'9000);
    const Allocation placed = allocate(a, 64);
    EXPECT_EQ(placed.physical.QuadPart, 0x0123'9000);
    // The first address lies below the buffer just placed, and the second is not on a page
    // boundary, as 0x400 is less than a page.
    EXPECT_THROW(hal.place_next_common_buffer(0x0100'0000), std::invalid_argument);
    EXPECT_THROW(hal.place_next_common_buffer(0x0200'0400), std::invalid_argument);
    // A length of zero gets no buffer, and no bug check either.
    EXPECT_EQ(allocate(a, 0).memory, nullptr);
    free(a, placed);
}

} // namespace
} // namespace orva::hal::testing
