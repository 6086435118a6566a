// CAPI2032's checks of what crosses between an application and the driver:
// a message an application puts (its length word, and a DATA_B3_REQ's
// DataLength and Data64), and the driver's answer to a get (the bytes it
// returned and the message in them). Nothing accepted may reach past the
// 2560-byte request buffer or past what the driver returned.
//
// The input: one byte, bit 0 clear for a put, set for a get.
//   put: the application's message; its buffer holds as many bytes as the
//        message's first word says (zeros past the input);
//   get: the u16 count of bytes returned, a u64 buffer address, then the
//        buffer's bytes (zeros past the input).
#include "capi_pack.h"

#include "fuzz_input.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace orva::capidll;

void put(orva::fuzz::Input& in) {
    const auto head = in.rest();
    const std::size_t declared =
        (head.size() > 0 ? head[0] : 0) | (head.size() > 1 ? head[1] << 8 : 0);
    std::vector<std::uint8_t> message(std::max<std::size_t>(declared, 2), 0);
    std::copy_n(head.begin(), std::min(head.size(), message.size()), message.begin());
    const PutLayout layout = LayoutPut(message.data());
    if (layout.info != CAPI_NOERROR) {
        return;
    }
    if (layout.length > message.size() ||
        std::size_t{layout.length} + layout.data_length > CAPI_BUFFER_SIZE) {
        std::abort();
    }
    const std::vector<std::uint8_t> data(layout.data_length, 0x5A);
    std::uint8_t request[CAPI_BUFFER_SIZE];
    const std::size_t length = PackPut(message.data(), layout, data.data(), request);
    if (length != std::size_t{layout.length} + layout.data_length ||
        std::memcmp(request, message.data(), layout.length) != 0) {
        std::abort();
    }
}

void get(orva::fuzz::Input& in) {
    const std::size_t returned = in.u16();
    const std::uint64_t address = in.u64();
    const std::vector<std::uint8_t> bytes = in.block(CAPI_BUFFER_SIZE);
    std::uint8_t buffer[CAPI_BUFFER_SIZE];
    std::memcpy(buffer, bytes.data(), sizeof buffer);
    if (FinishGet(buffer, returned, address) != CAPI_NOERROR) {
        return;
    }
    const std::size_t length = buffer[0] | buffer[1] << 8;
    if (length < CAPI_MESSAGE_MIN || length > returned || returned > CAPI_BUFFER_SIZE) {
        std::abort();
    }
    if (buffer[4] == CAPI_DATA_B3 && buffer[5] == CAPI_IND) {
        std::uint64_t data64 = 0;
        std::memcpy(&data64, buffer + DATA_B3_OFFSET_DATA64, sizeof data64);
        const std::size_t data_length = buffer[16] | buffer[17] << 8;
        if (data64 - address != length || length + data_length > returned) {
            std::abort();
        }
    }
    // The data moves into a held block of its own, or stays where it was;
    // it is whole either way, and the response gives the block back.
    static std::uint8_t memory[2 * 128];
    DataBlocks blocks;
    blocks.Init(memory, 2, 128);
    std::uint8_t before[CAPI_BUFFER_SIZE];
    std::memcpy(before, buffer, sizeof before);
    HoldData(buffer, blocks);
    if (buffer[4] == CAPI_DATA_B3 && buffer[5] == CAPI_IND) {
        std::uint64_t data64 = 0;
        std::memcpy(&data64, buffer + DATA_B3_OFFSET_DATA64, sizeof data64);
        const std::size_t data_length = buffer[16] | buffer[17] << 8;
        if (data64 - address != length) {
            // Moved: Data64 is an address inside the blocks, compared as a
            // number until it is known to be one.
            const auto base = reinterpret_cast<std::uintptr_t>(memory);
            const bool in_block = data64 >= base && data64 - base <= sizeof memory &&
                                  data_length <= sizeof memory - (data64 - base);
            if (!in_block ||
                std::memcmp(memory + (data64 - base), before + length, data_length) != 0) {
                std::abort();
            }
        }
        std::uint8_t resp[14] = {14, 0, 1, 0, CAPI_DATA_B3, 0x83};
        std::memcpy(resp + 8, buffer + 8, 4);
        std::memcpy(resp + 12, buffer + 18, 2);
        ReleaseData(resp, blocks);
        if (blocks.HeldCount() != 0) {
            std::abort();
        }
    } else if (std::memcmp(before, buffer, sizeof before) != 0) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orva::fuzz::Input in(data, size);
    if ((in.u8() & 1) == 0) {
        put(in);
    } else {
        get(in);
    }
    return 0;
}
