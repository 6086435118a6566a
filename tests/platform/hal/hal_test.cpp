// The HAL on its own: decoding and routing of the port and memory spaces,
// mappings of device memory, interrupt objects and their lines, and
// bus-master DMA. Device models here are recorders.
#include "bug_check.h"

#include "orva/hal/hal.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Interrupt routines with external linkage, so that the HAL can name them.
BOOLEAN HalTestClaimingIsr(PKINTERRUPT, PVOID context);
BOOLEAN HalTestQuietIsr(PKINTERRUPT, PVOID context);

namespace orva::hal::testing {
namespace {

using kernel::BugCheck;

// One access as a device saw it. The defaulted equality lets a test compare a whole vector of
// these with the list it expects, so order, width and value all count.
struct Access {
    bool write;
    std::uint32_t offset;
    Width width;
    std::uint32_t value;
    bool operator==(const Access&) const = default;
};

// A device that records every access and reads back offset + 0x11 * width.
struct Recorder : BusTarget {
    // Accesses in the order they arrived, reads and writes together. Tests also use an empty list
    // as proof that nothing was routed here.
    std::vector<Access> seen;
    std::uint32_t bus_read(std::uint32_t offset, Width width) override {
        // The shift binds tighter than the ors, so a word read at offset 6 gives 0xA0000000 |
        // 0x600 | 2 = 0xA0000602. The value depends on offset and width alone, so repeated reads
        // agree, and the high digit shows whether a caller received all 32 bits.
        const std::uint32_t value = 0xA0000000u | offset << 8 | width_bytes(width);
        seen.push_back({false, offset, width, value});
        return value;
    }
    void bus_write(std::uint32_t offset, Width width, std::uint32_t value) override {
        seen.push_back({true, offset, width, value});
    }
};

// The port calls take a typed pointer although a port is only a number. This turns the number into
// such a pointer; the tests never dereference it themselves.
template <typename T> T* at(std::uint64_t address) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

class HalTest : public ::testing::Test {
  protected:
    // Declared before the HAL because the HAL is constructed from it; members are destroyed in
    // reverse order, so the kernel also outlives the HAL.
    kernel::Kernel kernel;
    Hal hal{kernel};
};

// ------------------------------------------------------------------ ports

TEST_F(HalTest, PortAccessesReachTheDecodingDeviceWithOffsetAndWidth) {
    Recorder a, b;
    // The two ranges touch without a gap: a has 0x300-0x307 and b has 0x308-0x30B. An error of one
    // in the bounds would send an access to the wrong recorder.
    hal.decode(Space::Port, 0x300, 8, "a", a);
    hal.decode(Space::Port, 0x308, 4, "b", b);
    EXPECT_EQ(READ_PORT_UCHAR(at<UCHAR>(0x300)), 0x01);     // cut to a byte
    EXPECT_EQ(READ_PORT_USHORT(at<USHORT>(0x306)), 0x0602); // the last word of a
    EXPECT_EQ(READ_PORT_ULONG(at<ULONG>(0x308)), 0xA0000004u);
    WRITE_PORT_UCHAR(at<UCHAR>(0x305), 0x5A);
    // 0x30A - 0x308 = 2, so b must see offset 2: devices get offsets from the base of their own
    // range, not port numbers.
    WRITE_PORT_USHORT(at<USHORT>(0x30A), 0xBEEF);
    WRITE_PORT_ULONG(at<ULONG>(0x304), 0x12345678);
    // The recorder keeps the full 32-bit value it returned, so the byte read shows 0xA0000001 here
    // although the caller got only 0x01.
    EXPECT_EQ(a.seen, (std::vector<Access>{{false, 0, Width::Byte, 0xA0000001u},
                                           {false, 6, Width::Word, 0xA0000602u},
                                           {true, 5, Width::Byte, 0x5A},
                                           {true, 4, Width::Dword, 0x12345678}}));
    EXPECT_EQ(b.seen, (std::vector<Access>{{false, 0, Width::Dword, 0xA0000004u},
                                           {true, 2, Width::Word, 0xBEEF}}));
    EXPECT_EQ(hal.count(".nothing"), 0u);
}

TEST_F(HalTest, PortBufferCallsUseOnePortForEveryItem) {
    Recorder a;
    hal.decode(Space::Port, 0x300, 8, "a", a);
    UCHAR bytes[3] = {1, 2, 3};
    // Every byte goes to port 0x302, so the recorder sees offset 2 three times. Only the position
    // in the caller's buffer advances, which is how a FIFO behind one port is filled.
    WRITE_PORT_BUFFER_UCHAR(at<UCHAR>(0x302), bytes, 3);
    USHORT words[2];
    READ_PORT_BUFFER_USHORT(at<USHORT>(0x304), words, 2);
    ULONG dwords[2] = {7, 8};
    WRITE_PORT_BUFFER_ULONG(at<ULONG>(0x304), dwords, 2);
    EXPECT_EQ(a.seen, (std::vector<Access>{{true, 2, Width::Byte, 1},
                                           {true, 2, Width::Byte, 2},
                                           {true, 2, Width::Byte, 3},
                                           {false, 4, Width::Word, 0xA0000402u},
                                           {false, 4, Width::Word, 0xA0000402u},
                                           {true, 4, Width::Dword, 7},
                                           {true, 4, Width::Dword, 8}}));
    // Both words come from offset 4 and are cut from 0xA0000402. Checking the second one shows
    // that the buffer was filled past its first item.
    EXPECT_EQ(words[1], 0x0402);
}

TEST_F(HalTest, AnAddressNoDeviceDecodesReadsAllOnesAndIsNoted) {
    Recorder a;
    hal.decode(Space::Port, 0x300, 8, "a", a);
    // Moves the kernel's clock off zero so that the t=25us in the transcript proves that entries
    // carry the time of the access.
    kernel.run_for(25 * kernel::kUnitsPerMicrosecond);
    EXPECT_EQ(READ_PORT_UCHAR(at<UCHAR>(0x2F8)), 0xFF);
    EXPECT_EQ(READ_PORT_USHORT(at<USHORT>(0x2FA)), 0xFFFF);
    EXPECT_EQ(READ_PORT_ULONG(at<ULONG>(0x310)), 0xFFFFFFFFu);
    // Starting inside a but running past its end: nothing decodes it all.
    EXPECT_EQ(READ_PORT_USHORT(at<USHORT>(0x307)), 0xFFFF);
    // A write that nothing decodes has no result to return, so the transcript is the only trace of
    // it, and its entry carries the value as well.
    WRITE_PORT_UCHAR(at<UCHAR>(0x2F8), 0x41);
    EXPECT_TRUE(a.seen.empty());
    // The whole transcript is compared, so this also pins that registering a device adds no entry
    // and that each stray access adds exactly one.
    EXPECT_EQ(hal.transcript(),
              (std::vector<std::string>{"t=25us port.nothing read address=0x2f8 width=1",
                                        "t=25us port.nothing read address=0x2fa width=2",
                                        "t=25us port.nothing read address=0x310 width=4",
                                        "t=25us port.nothing read address=0x307 width=2",
                                        "t=25us port.nothing write address=0x2f8 width=1 "
                                        "value=0x41"}));
}

TEST_F(HalTest, RangesThatOverlapAreRefusedWithBothDevicesNamed) {
    Recorder a, b, c;
    hal.decode(Space::Port, 0x300, 8, "a", a);
    // Registered so that the memory cases have something to collide with; it covers
    // 0xE0000000-0xE00000FF.
    hal.decode(Space::Memory, 0xE0000000, 0x100, "c", c);
    struct Case {
        Space space;
        std::uint64_t base;
        std::uint64_t length;
        const char* error; // nullptr: accepted
    };
    // Ends are inclusive in the messages: 0x2FC + 8 - 1 = 0x303, which runs into a at 0x300. The
    // range at 0xFFFC would end at 0x10003, beyond the last port 0xFFFF, and the one at 0xFFF000
    // ends at 0x1000FFF, inside the RAM that begins at 0x1000000. The accepted case stands last
    // because its range stays registered for the checks after the loop.
    const Case cases[] = {
        {Space::Port, 0x2FC, 8, "port range 0x2fc-0x303 of b overlaps 0x300-0x307 of a"},
        {Space::Port, 0x307, 1, "port range 0x307-0x307 of b overlaps 0x300-0x307 of a"},
        {Space::Port, 0x300, 8, "port range 0x300-0x307 of b overlaps 0x300-0x307 of a"},
        {Space::Port, 0x2F8, 0x20, "port range 0x2f8-0x317 of b overlaps 0x300-0x307 of a"},
        {Space::Port, 0xFFFC, 8,
         "b cannot decode the port range of 0x8 bytes at 0xfffc: it is empty or leaves the port "
         "space"},
        {Space::Port, 0x400, 0,
         "b cannot decode the port range of 0x0 bytes at 0x400: it is empty or leaves the port "
         "space"},
        {Space::Memory, 0xE00000F0, 0x20,
         "memory range 0xe00000f0-0xe000010f of b overlaps 0xe0000000-0xe00000ff of c"},
        {Space::Memory, 0x00FFF000, 0x2000,
         "memory range 0xfff000-0x1000fff of b overlaps the RAM that common buffers come from "
         "(0x1000000-0x3fffffff)"},
        {Space::Port, 0x308, 8, nullptr}, // just after a
    };
    // Within this loop c is a case and hides the recorder of the same name, which stays
    // registered.
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {:#x}+{:#x}", space_name(c.space), c.base, c.length));
        // One path serves both outcomes: returning normally is right only for a case without an
        // error text, and throwing only for one with a text.
        try {
            hal.decode(c.space, c.base, c.length, "b", b);
            EXPECT_EQ(c.error, nullptr);
        } catch (const std::invalid_argument& e) {
            // Must be an ASSERT: the next line compares a string with this pointer, which may not
            // be null.
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // The port and the memory space are two spaces: the same numbers do not
    // clash.
    Recorder d;
    EXPECT_NO_THROW(hal.decode(Space::Memory, 0x300, 8, "d", d));
    // 0x30A lies in the one range that b was granted, 0x308-0x30F, so b sees offset 2. The refused
    // attempts have left no routing behind.
    EXPECT_EQ(READ_PORT_UCHAR(at<UCHAR>(0x30A)), 0x01);
    EXPECT_EQ(b.seen.back().offset, 2u);
    EXPECT_TRUE(d.seen.empty());
}

TEST_F(HalTest, AReleasedDeviceNoLongerDecodes) {
    Recorder a;
    hal.decode(Space::Port, 0x300, 8, "a", a);
    hal.decode(Space::Memory, 0xE0000000, 0x100, "a", a);
    // Release names the device rather than a range, although the device was registered in two
    // spaces. The port then reads all ones, and another device can take the same range without an
    // overlap error.
    hal.release(a);
    EXPECT_EQ(READ_PORT_UCHAR(at<UCHAR>(0x300)), 0xFF);
    Recorder b;
    EXPECT_NO_THROW(hal.decode(Space::Port, 0x300, 8, "b", b));
    EXPECT_TRUE(a.seen.empty());
}

// ------------------------------------------------------------------ mapped memory

TEST_F(HalTest, RegisterCallsOnAMappingReachTheMemoryDevice) {
    Recorder c;
    hal.decode(Space::Memory, 0xE0000000, 0x100, "c", c);
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = 0xE0000010;
    // The mapping begins 0x10 into the device, so it covers device offsets 0x10-0x2F, and each
    // access below lands at its distance from base plus 0x10.
    auto* base = static_cast<volatile UCHAR*>(MmMapIoSpace(physical, 0x20, MmNonCached));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % Hal::kPageSize, 0x10u)
        << "the mapping keeps the offset in the page";
    EXPECT_EQ(READ_REGISTER_UCHAR(base + 4), 0x01);
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base + 6), 0x1234);
    // 0x1C + 4 = 0x20, so this read ends exactly at the end of the mapping and is still allowed.
    // The device sees 0x10 + 0x1C = 0x2C.
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x1C)), 0xA0002C04u);
    UCHAR out[3] = {9, 8, 7};
    // Unlike the port buffer calls, the register buffer calls step through addresses: the three
    // bytes reach offsets 0x18, 0x19 and 0x1A, and the two dwords below come from 0x20 and 0x24.
    WRITE_REGISTER_BUFFER_UCHAR(base + 8, out, 3);
    ULONG in[2];
    READ_REGISTER_BUFFER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x10), in, 2);
    EXPECT_EQ(c.seen, (std::vector<Access>{{false, 0x14, Width::Byte, 0xA0001401u},
                                           {true, 0x16, Width::Word, 0x1234},
                                           {false, 0x2C, Width::Dword, 0xA0002C04u},
                                           {true, 0x18, Width::Byte, 9},
                                           {true, 0x19, Width::Byte, 8},
                                           {true, 0x1A, Width::Byte, 7},
                                           {false, 0x20, Width::Dword, 0xA0002004u},
                                           {false, 0x24, Width::Dword, 0xA0002404u}}));
    EXPECT_EQ(hal.live_mappings(), 1u);
    // The cast drops the volatile that the register calls want but the unmap call does not take.
    // The length has to be the one that was mapped.
    MmUnmapIoSpace(const_cast<UCHAR*>(base), 0x20);
    EXPECT_EQ(hal.live_mappings(), 0u);
}

TEST_F(HalTest, AMappingOfMemoryNoDeviceDecodesReadsAllOnes) {
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = 0xD0000;
    // Mapping succeeds without a device behind the address; the absence shows only on access, as
    // all ones and an entry with the physical address 0xD0000 + 0x10 = 0xD0010.
    auto* base = static_cast<volatile UCHAR*>(MmMapIoSpace(physical, 0x4000, MmNonCached));
    EXPECT_EQ(READ_REGISTER_UCHAR(base + 0x10), 0xFF);
    EXPECT_EQ(hal.count("memory.nothing read address=0xd0010 width=1"), 1u);
    // A length of zero is answered with a null pointer rather than a bug check.
    physical.QuadPart = 0;
    EXPECT_EQ(MmMapIoSpace(physical, 0, MmNonCached), nullptr);
}

TEST_F(HalTest, AnAccessOutsideEveryMappingIsABugCheck) {
    Recorder c;
    hal.decode(Space::Memory, 0xE0000000, 0x100, "c", c);
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = 0xE0000000;
    auto* first = static_cast<volatile UCHAR*>(MmMapIoSpace(physical, 0x20, MmNonCached));
    // Both mappings are of the same physical address, but only this one is undone. The first must
    // stay usable as a mapping, and a stale pointer into the second must still be told apart from
    // an address that was never mapped.
    auto* second = static_cast<volatile UCHAR*>(MmMapIoSpace(physical, 0x100, MmNonCached));
    MmUnmapIoSpace(const_cast<UCHAR*>(second), 0x100);
    struct Case {
        const char* name;
        std::function<void()> access;
        const char* rule;
    };
    // The straddling write starts at 0x1E and ends at 0x22, two bytes beyond the mapping of 0x20,
    // so it is refused although its first two bytes are inside.
    const Case cases[] = {
        {"past the end", [&] { READ_REGISTER_UCHAR(first + 0x20); },
         "a register read of 1 bytes touched an address outside its mapping of 0x20 bytes at "
         "physical 0xe0000000"},
        {"straddling the end",
         [&] { WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(first + 0x1E), 0); },
         "a register write of 4 bytes touched an address outside its mapping of 0x20 bytes at "
         "physical 0xe0000000"},
        {"unmapped", [&] { READ_REGISTER_UCHAR(second); },
         "a register read of 1 bytes touched a mapping of physical 0xe0000000 that "
         "MmUnmapIoSpace has undone"},
        {"host memory",
         [&] {
             static UCHAR host = 0;
             READ_REGISTER_UCHAR(&host);
         },
         "a register read of 1 bytes touched an address that no MmMapIoSpace mapping covers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BugCheck stop = expect_bug_check(c.access);
        EXPECT_EQ(stop.code(), kernel::PAGE_FAULT_IN_NONPAGED_AREA);
        EXPECT_EQ(stop.rule(), c.rule);
    }
    // Outside the loop c is the recorder again. No part of a refused access may reach the device,
    // not even the two bytes of the straddling write that were in range.
    EXPECT_TRUE(c.seen.empty());
}

TEST_F(HalTest, UnmappingWhatWasNotMappedIsABugCheck) {
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = 0xE0000000;
    void* base = MmMapIoSpace(physical, 0x20, MmNonCached);
    // Each pass gets one half of the pair wrong: first the right address with length 0x10, then
    // the right length with an address one byte too high.
    for (SIZE_T length : {SIZE_T{0x10}, SIZE_T{0x20}}) {
        void* address = length == 0x10 ? base : static_cast<UCHAR*>(base) + 1;
        const BugCheck stop = expect_bug_check([&] { MmUnmapIoSpace(address, length); });
        EXPECT_EQ(stop.code(), kernel::DRIVER_VERIFIER_DETECTED_VIOLATION);
    }
    // The refused attempts have left the mapping in place, so the exact pair still works once.
    // Repeating it is then a violation, because the mapping is gone.
    MmUnmapIoSpace(base, 0x20);
    EXPECT_EQ(expect_bug_check([&] { MmUnmapIoSpace(base, 0x20); }).code(),
              kernel::DRIVER_VERIFIER_DETECTED_VIOLATION);
}

} // namespace
} // namespace orva::hal::testing
