// CAPI2032's pure part: the Win32-error table, and the checks and copies of
// the messages that cross between an application and the driver.
#include "capi_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace orva::capidll;

// The mapping is partial and not reversible. 8 and 1450 both give 0x1008, so the Win32 code cannot
// be had back from the result, and a code without an entry comes out as it went in, as 997 does.
TEST(ErrorWin32ToCAPI, MapsItsCodesAndPassesTheRest) {
    struct Case {
        std::uint32_t win32;
        std::uint32_t info;
    };
    constexpr Case cases[] = {
        {0, 0},
        {1, 0x1102},
        {6, 0x1101},
        {8, 0x1008},
        {50, 0x1005},
        {54, 0x1007},
        {55, 0x2002},
        {56, 0x1103},
        {69, 0x1001},
        {87, 0x1002},
        {122, 0x1004},
        {170, 0x1107},
        {1117, 0x1105},
        {1341, 0x100A},
        {1342, 0x100B},
        {1450, 0x1008},
        // Unchanged: pending, access denied, a code above the table.
        {997, 997},
        {5, 5},
        {0x1101, 0x1101},
        {0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorWin32ToCAPI(c.win32), c.info) << "Win32 error " << c.win32;
    }
}

TEST(LoopbackOf, TakesTheCardFromTheLowByteAndTheLoopOffFromBit8) {
    struct Case {
        std::uint32_t argument;
        std::uint32_t card_index;
        std::uint32_t on;
    };
    // 0x103 has 3 in its low byte and bit 8 set, so it means card 3 with the loop off. 0x205 sets
    // bit 9 instead: the loop stays on, and the extra bit must not reach the card index, which is
    // 5.
    constexpr Case cases[] = {
        {0x000, 0, 1}, {0x003, 3, 1}, {0x103, 3, 0}, {0x1FF, 0xFF, 0}, {0x205, 5, 1},
    };
    for (const Case& c : cases) {
        const LoopbackArguments loop = LoopbackOf(c.argument);
        EXPECT_EQ(loop.card_index, c.card_index) << std::hex << c.argument;
        EXPECT_EQ(loop.on, c.on) << std::hex << c.argument;
    }
}

TEST(RegisterValueOf, KeepsSixteenBitValuesAndSaturatesLargerOnes) {
    EXPECT_EQ(RegisterValueOf(0), 0u);
    EXPECT_EQ(RegisterValueOf(2048), 2048u);
    EXPECT_EQ(RegisterValueOf(0xFFFF), 0xFFFFu);
    // The first value that does not fit. Cutting it to 16 bits would give 0, so a huge request
    // would turn into an empty one; saturating gives 0xFFFF.
    EXPECT_EQ(RegisterValueOf(0x10000), 0xFFFFu);
    EXPECT_EQ(RegisterValueOf(0xFFFFFFFF), 0xFFFFu);
}

TEST(WaitApplId, IsTheLow16BitsOfTheArgument) {
    EXPECT_EQ(WaitApplId(0x00000007), 7u);
    // Bit 16 is dropped here, not saturated as in RegisterValueOf: 0x00010007 still names
    // application 7.
    EXPECT_EQ(WaitApplId(0x00010007), 7u);
    EXPECT_EQ(WaitApplId(0xFFFFFFFF), 0xFFFFu);
}

// A message buffer as an application fills it: header, and for DATA_B3
// the DataLength and Data64.
struct Message {
    // Must hold at least CAPI_BUFFER_SIZE octets, because tests below copy that many out of it
    // whatever length the header states.
    std::array<std::uint8_t, 3000> bytes{};

    // Writes the length low octet first and sets ApplID 1; octets 3, 6 and 7 stay 0 from the
    // initializer. The length is not checked, so that the tables can state impossible ones such as
    // 0 or 2561.
    Message(unsigned length, std::uint8_t command, std::uint8_t subcommand) {
        bytes[0] = static_cast<std::uint8_t>(length);
        bytes[1] = static_cast<std::uint8_t>(length >> 8);
        bytes[2] = 1;
        bytes[4] = command;
        bytes[5] = subcommand;
        // Octet i holds i * 7 modulo 256, for example 24 at octet 40 (280 - 256). As 7 is odd, the
        // values repeat only after 256 octets, so a copy that is shifted by a few octets compares
        // unequal.
        for (std::size_t i = 8; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7);
        }
    }
    // Fills DataLength at octet 16 and Data64 at octet 22 but leaves the header's length alone.
    // With a stated length of 22 the address therefore lies just outside the message.
    Message& data(unsigned length, std::uint64_t address) {
        bytes[16] = static_cast<std::uint8_t>(length);
        bytes[17] = static_cast<std::uint8_t>(length >> 8);
        // Offset 22 is not a multiple of 8, so the address is copied as octets and not stored
        // through a 64-bit pointer.
        std::memcpy(&bytes[22], &address, sizeof address);
        // Often called on a temporary, so the result has to be copied within the same expression,
        // as the tables do; a reference kept longer would dangle.
        return *this;
    }
};

TEST(LayoutPut, ChecksTheApplicationsLengths) {
    // No memory is set up at this address: LayoutPut has to treat it as a number and must not read
    // through it.
    constexpr std::uint64_t kAddress = 0x12345678ABCDull;
    struct Case {
        const char* name;
        Message message;
        std::uint32_t info;
        std::uint16_t data_length;
    };
    // The limit covers message and data together: 30 + 2530 = 2560 still fits, 30 + 2531 = 2561
    // does not. The DATA_B3_RESP ends at octet 14, so the 0xFFFF at octet 16 is not part of it and
    // must not be taken as a length.
    const Case cases[] = {
        {"connect request", Message(26, 0x02, 0x80), CAPI_NOERROR, 0},
        {"a message of 12 octets", Message(12, 0x03, 0x83), CAPI_NOERROR, 0},
        {"shorter than 12 octets", Message(11, 0x03, 0x83), 0x1102, 0},
        {"length 0", Message(0, 0x02, 0x80), 0x1102, 0},
        {"a message alone over 2560 bytes", Message(2561, 0x02, 0x80), 0x1102, 0},
        {"DATA_B3_REQ of 2048 bytes", Message(30, 0x86, 0x80).data(2048, kAddress), CAPI_NOERROR,
         2048},
        {"DATA_B3_REQ filling the buffer", Message(30, 0x86, 0x80).data(2530, kAddress),
         CAPI_NOERROR, 2530},
        {"DATA_B3_REQ one byte over", Message(30, 0x86, 0x80).data(2531, kAddress), 0x1102, 2531},
        {"DATA_B3_REQ without Data64", Message(22, 0x86, 0x80).data(16, kAddress), 0x1102, 0},
        {"DATA_B3_REQ with data and no address", Message(30, 0x86, 0x80).data(16, 0), 0x1102, 16},
        {"DATA_B3_REQ without data", Message(30, 0x86, 0x80).data(0, 0), CAPI_NOERROR, 0},
        // Only the request carries data of the application.
        {"DATA_B3_RESP", Message(14, 0x86, 0x83).data(0xFFFF, 0), CAPI_NOERROR, 0},
    };
    for (const Case& c : cases) {
        const PutLayout layout = LayoutPut(c.message.bytes.data());
        EXPECT_EQ(layout.info, c.info) << c.name;
        // Length and address are compared for accepted messages only; the data_length given in a
        // refused row, such as 2531, is not checked.
        if (layout.info == CAPI_NOERROR) {
            EXPECT_EQ(layout.data_length, c.data_length) << c.name;
            EXPECT_EQ(layout.data_address, c.data_length > 0 ? kAddress : 0) << c.name;
        }
    }
}

TEST(PackPut, PutsTheDataDirectlyBehindTheMessage) {
    std::vector<std::uint8_t> data(2048);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i ^ 0x5A);
    }
    Message m = Message(30, 0x86, 0x80).data(2048, reinterpret_cast<std::uintptr_t>(data.data()));
    const PutLayout layout = LayoutPut(m.bytes.data());
    ASSERT_EQ(layout.info, CAPI_NOERROR);
    std::uint8_t request[CAPI_BUFFER_SIZE];
    // The filler shows a write past the end: the octet just behind the returned length must still
    // be 0xEE afterwards.
    std::memset(request, 0xEE, sizeof request);
    ASSERT_EQ(PackPut(m.bytes.data(), layout, data.data(), request), 30u + 2048u);
    // The message goes as the application wrote it, its ApplID included.
    EXPECT_EQ(std::memcmp(request, m.bytes.data(), 30), 0);
    EXPECT_EQ(std::memcmp(request + 30, data.data(), data.size()), 0);
    EXPECT_EQ(request[30 + 2048], 0xEE);

    Message plain(26, 0x02, 0x80);
    const PutLayout plain_layout = LayoutPut(plain.bytes.data());
    // Filled again because octet 26 still holds part of the first request's Data64, which would
    // spoil the check behind the shorter message.
    std::memset(request, 0xEE, sizeof request);
    // The layout has a data length of 0, so PackPut must get by with a null data pointer.
    ASSERT_EQ(PackPut(plain.bytes.data(), plain_layout, nullptr, request), 26u);
    EXPECT_EQ(std::memcmp(request, plain.bytes.data(), 26), 0);
    EXPECT_EQ(request[26], 0xEE);
}

TEST(FinishGet, PointsDataB3IndAtItsDataAndRefusesShortAnswers) {
    // Deliberately not the address of the local buffer: Data64 has to be computed from this
    // argument, giving 0x7FFF0000101E for data at offset 30.
    constexpr std::uint64_t kBuffer = 0x7FFF00001000ull;
    struct Case {
        const char* name;
        Message message;
        std::size_t returned;
        std::uint32_t info;
    };
    // The returned count must cover what the message claims. With 100 octets of data 130 are
    // needed, so 129 is refused. For CAPI_BUFFER_SIZE + 1 just the count is too large, not the
    // array, so it has to be refused before anything is read that far.
    const Case cases[] = {
        {"connect indication", Message(40, 0x02, 0x82), 40, CAPI_NOERROR},
        {"DATA_B3_IND with its data", Message(30, 0x86, 0x82).data(2048, 0), 30 + 2048,
         CAPI_NOERROR},
        {"DATA_B3_IND without data", Message(30, 0x86, 0x82).data(0, 0), 30, CAPI_NOERROR},
        {"DATA_B3_IND with data cut short", Message(30, 0x86, 0x82).data(100, 0), 30 + 99,
         CAPI_RECEIVEQUEUEEMPTY},
        {"DATA_B3_IND without Data64", Message(22, 0x86, 0x82).data(0, 0), 22,
         CAPI_RECEIVEQUEUEEMPTY},
        {"message longer than the answer", Message(40, 0x02, 0x82), 39, CAPI_RECEIVEQUEUEEMPTY},
        {"message under 12 octets", Message(8, 0x02, 0x82), 12, CAPI_RECEIVEQUEUEEMPTY},
        {"answer under 12 bytes", Message(12, 0x02, 0x82), 11, CAPI_RECEIVEQUEUEEMPTY},
        {"answer over the buffer", Message(12, 0x02, 0x82), CAPI_BUFFER_SIZE + 1,
         CAPI_RECEIVEQUEUEEMPTY},
    };
    for (const Case& c : cases) {
        std::uint8_t buffer[CAPI_BUFFER_SIZE];
        std::memcpy(buffer, c.message.bytes.data(), sizeof buffer);
        // Data as the driver leaves it: 0, and its own address in Data64.
        std::memset(buffer + 12, 0xAB, 4);
        EXPECT_EQ(FinishGet(buffer, c.returned, kBuffer), c.info) << c.name;
        const bool data_b3 = c.message.bytes[4] == 0x86;
        if (c.info == CAPI_NOERROR && data_b3) {
            std::uint64_t data64 = 0;
            std::memcpy(&data64, buffer + 22, sizeof data64);
            EXPECT_EQ(data64, kBuffer + 30) << c.name;
            // The OR is 0 only if all four octets are; they were set to 0xAB above, so FinishGet
            // itself must have cleared them.
            EXPECT_EQ(buffer[12] | buffer[13] | buffer[14] | buffer[15], 0) << c.name;
        } else {
            // Octets 16 to 31 include the place of Data64, so this proves that no address was
            // written into another message or a refused answer.
            EXPECT_EQ(std::memcmp(buffer + 16, c.message.bytes.data() + 16, 16), 0) << c.name;
        }
    }
}

TEST(DataBlocks, CountAndSizeFollowTheRegistrationWithinBounds) {
    EXPECT_EQ(DataBlocks::CountFor(2, 7), 14u);
    EXPECT_EQ(DataBlocks::CountFor(1, 2), 2u);
    // A product of 0 is raised to one block, while 30 * 7 = 210 is cut to kMaxHeld. 0xFFFF *
    // 0xFFFF no longer fits a signed 32-bit integer, and the bound must hold there too.
    EXPECT_EQ(DataBlocks::CountFor(0, 7), 1u);
    EXPECT_EQ(DataBlocks::CountFor(30, 7), DataBlocks::kMaxHeld);
    EXPECT_EQ(DataBlocks::CountFor(0xFFFF, 0xFFFF), DataBlocks::kMaxHeld);
    EXPECT_EQ(DataBlocks::SizeFor(128), 128u);
    EXPECT_EQ(DataBlocks::SizeFor(65535), 2048u);
}

// A received DATA_B3_IND, as FinishGet leaves it: `length` octets of
// `fill` behind the 30-octet message, for NCCI 0x10101 and `handle`.
struct Indication {
    // Data64 points into this very array once constructed, so a copied Indication would still
    // refer to the original's data.
    std::uint8_t buffer[CAPI_BUFFER_SIZE] = {};
    // The length must leave room for the 30 octets in front of the data; nothing here checks it.
    Indication(std::uint16_t handle, std::uint16_t length, std::uint8_t fill) {
        Message m = Message(30, 0x86, 0x82).data(length, 0);
        std::memcpy(buffer, m.bytes.data(), 30);
        const std::uint32_t ncci = 0x10101;
        std::memcpy(buffer + 8, &ncci, sizeof ncci);
        buffer[18] = static_cast<std::uint8_t>(handle);
        buffer[19] = static_cast<std::uint8_t>(handle >> 8);
        std::memset(buffer + 30, fill, length);
        // An EXPECT, since the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(FinishGet(buffer, 30u + length, reinterpret_cast<std::uintptr_t>(buffer)),
                  CAPI_NOERROR);
    }
    // Reads Data64 anew on each call, so after HoldData it shows where the data has been moved.
    const std::uint8_t* data() const {
        std::uint64_t address = 0;
        std::memcpy(&address, buffer + 22, sizeof address);
        return reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
    }
};

// Carries the same NCCI as Indication, but the handle sits at octet 12 here and at octet 18 in the
// indication; the two must agree for a block to be freed.
Message data_b3_resp(std::uint16_t handle) {
    Message m(14, 0x86, 0x83);
    const std::uint32_t ncci = 0x10101;
    std::memcpy(m.bytes.data() + 8, &ncci, sizeof ncci);
    m.bytes[12] = static_cast<std::uint8_t>(handle);
    m.bytes[13] = static_cast<std::uint8_t>(handle >> 8);
    return m;
}

// Two indications held at once keep their own data until each is
// answered; an answer frees exactly its block; an application holding
// more than it registered for gets its oldest block used again.
TEST(DataBlocks, EachBlockStaysValidUntilItsResponse) {
    // The size must match the 2 blocks of 128 given to Init. The vector is declared first, so it
    // outlives the DataBlocks that hands out its memory.
    std::vector<std::uint8_t> memory(2 * 128, 0);
    DataBlocks blocks;
    blocks.Init(memory.data(), 2, 128);

    Indication first(1, 100, 0x11);
    HoldData(first.buffer, blocks);
    Indication second(2, 128, 0x22);
    HoldData(second.buffer, blocks);
    ASSERT_NE(first.data(), second.data());
    EXPECT_EQ(first.data(), memory.data());
    EXPECT_EQ(std::count(first.data(), first.data() + 100, 0x11), 100);
    EXPECT_EQ(std::count(second.data(), second.data() + 128, 0x22), 128);
    EXPECT_EQ(blocks.HeldCount(), 2u);

    // A response of another handle, and a request, free nothing.
    ReleaseData(data_b3_resp(7).bytes.data(), blocks);
    ReleaseData(Message(30, 0x86, 0x80).bytes.data(), blocks);
    EXPECT_EQ(blocks.HeldCount(), 2u);
    // Handle 1 has the first block, which becomes free; the third indication below must then get
    // that block while the second's data stays whole.
    ReleaseData(data_b3_resp(1).bytes.data(), blocks);
    EXPECT_EQ(blocks.HeldCount(), 1u);
    Indication third(3, 10, 0x33);
    HoldData(third.buffer, blocks);
    EXPECT_EQ(third.data(), memory.data());
    EXPECT_EQ(std::count(second.data(), second.data() + 128, 0x22), 128);

    // Beyond its blocks: the oldest held (handle 2) is used again.
    Indication fourth(4, 10, 0x44);
    HoldData(fourth.buffer, blocks);
    // The second indication's Data64 is not updated when its block is taken away, so both now
    // point at the same memory.
    EXPECT_EQ(fourth.data(), second.data());
    // Longer than a block: the data stays behind the message.
    Indication long_one(5, 129, 0x55);
    HoldData(long_one.buffer, blocks);
    // 129 octets exceed the 128 of a block by one, so the pointer set by FinishGet must stay as it
    // was.
    EXPECT_EQ(long_one.data(), long_one.buffer + 30);
    // Other messages are left alone.
    Message conf(16, 0x86, 0x81);
    std::uint8_t buffer[CAPI_BUFFER_SIZE];
    std::memcpy(buffer, conf.bytes.data(), sizeof buffer);
    HoldData(buffer, blocks);
    EXPECT_EQ(std::memcmp(buffer, conf.bytes.data(), sizeof buffer), 0);
}

} // namespace
