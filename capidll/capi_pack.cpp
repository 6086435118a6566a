/*
 * Turns CAPI messages into the flat byte requests the driver takes and back, and maps error
 * numbers and arguments between the two sides. On a put, LayoutPut checks the message and PackPut
 * then copies by that layout; ReleaseData frees the matching block once the driver has accepted
 * it. On a get, FinishGet must pass the buffer before HoldData relies on its lengths. DataBlocks
 * takes no lock itself, so the exports hold BlockLock around HoldData and ReleaseData.
 */
#include "capi_pack.h"

#include <cstring>

namespace orva::capidll {
namespace {

struct ErrorRow {
    std::uint32_t win32;
    std::uint32_t info;
};

constexpr ErrorRow kErrorRows[] = {
    {0, 0x0000},    /* success */
    {1, 0x1102},    /* invalid function */
    {6, 0x1101},    /* invalid handle */
    {8, 0x1008},    /* not enough memory */
    {50, 0x1005},   /* not supported */
    {54, 0x1007},   /* network busy */
    {55, 0x2002},   /* device does not exist: no such controller */
    {56, 0x1103},   /* too many commands */
    {69, 0x1001},   /* too many sessions: no application slot left */
    {87, 0x1002},   /* invalid parameter */
    {122, 0x1004},  /* insufficient buffer */
    {170, 0x1107},  /* busy */
    {1117, 0x1105}, /* I/O device error */
    {1341, 0x100A}, /* server disabled */
    {1342, 0x100B}, /* server not disabled */
    {1450, 0x1008}, /* no system resources */
};

// Reads byte by byte, low byte first, so the field needs no alignment: bytes 34 12 give 0x1234.
std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(load16(p)) | static_cast<std::uint32_t>(load16(p + 2)) << 16;
}

bool is_data_b3(const std::uint8_t* message, std::uint8_t subcommand) {
    return message[4] == CAPI_DATA_B3 && message[5] == subcommand;
}

} // namespace

std::uint32_t ErrorWin32ToCAPI(std::uint32_t error) {
    for (const ErrorRow& row : kErrorRows) {
        if (row.win32 == error) {
            return row.info;
        }
    }
    // An error without a row passes through unchanged, so a caller can receive a plain Win32
    // number such as 997.
    return error;
}

std::uint16_t RegisterValueOf(std::uint32_t argument) {
    // Saturates, since a bare cast would wrap: 70000 becomes 65535 here, not 4464.
    return argument > 0xFFFF ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(argument);
}

LoopbackArguments LoopbackOf(std::uint32_t argument) {
    // The low byte is the card and bit 8 switches the loop off: 0x002 gives card 2 with on = 1,
    // 0x102 gives card 2 with on = 0.
    return {argument & 0xFF, (argument & 0x100) == 0 ? 1u : 0u};
}

// Serves the entry lookup only; CAPI_WAIT_FOR_SIGNAL still sends the driver the whole argument,
// upper bits included.
std::uint32_t WaitApplId(std::uint32_t argument) {
    return argument & 0xFFFF;
}

PutLayout LayoutPut(const std::uint8_t* message) {
    // Starts out as a failure, so each early return below reports the error; only passing every
    // check sets CAPI_NOERROR.
    PutLayout layout{CAPI_ILLCMDORSUBCMDORMSGTOSMALL, load16(message), 0, 0};
    if (layout.length < CAPI_MESSAGE_MIN || layout.length > CAPI_BUFFER_SIZE) {
        return layout;
    }
    if (is_data_b3(message, CAPI_REQ)) {
        if (layout.length < DATA_B3_SIZE_64) {
            return layout;
        }
        layout.data_length = load16(message + DATA_B3_OFFSET_LENGTH);
        std::memcpy(&layout.data_address, message + DATA_B3_OFFSET_DATA64,
                    sizeof layout.data_address);
        // A null address is accepted when there is no data to copy. The sum is made in size_t
        // because the total of two 16-bit lengths can exceed 16 bits.
        if ((layout.data_length > 0 && layout.data_address == 0) ||
            std::size_t{layout.length} + layout.data_length > CAPI_BUFFER_SIZE) {
            return layout;
        }
    }
    layout.info = CAPI_NOERROR;
    return layout;
}

// Needs a layout that LayoutPut accepted, as the sizes are not checked again here. The data
// follows the message directly: 40 message bytes and 100 data bytes make a request of 140.
std::size_t PackPut(const std::uint8_t* message, const PutLayout& layout, const std::uint8_t* data,
                    std::uint8_t (&request)[CAPI_BUFFER_SIZE]) {
    std::memcpy(request, message, layout.length);
    if (layout.data_length > 0) {
        std::memcpy(request + layout.length, data, layout.data_length);
    }
    return std::size_t{layout.length} + layout.data_length;
}

std::uint32_t FinishGet(std::uint8_t (&buffer)[CAPI_BUFFER_SIZE], std::size_t returned,
                        std::uint64_t buffer_address) {
    if (returned < CAPI_MESSAGE_MIN || returned > CAPI_BUFFER_SIZE) {
        return CAPI_RECEIVEQUEUEEMPTY;
    }
    const std::uint16_t length = load16(buffer);
    // The length inside the message is checked against the bytes the driver returned, so stale
    // bytes from an earlier get are not taken as part of this message.
    if (length < CAPI_MESSAGE_MIN || length > returned) {
        return CAPI_RECEIVEQUEUEEMPTY;
    }
    if (is_data_b3(buffer, CAPI_IND)) {
        if (length < DATA_B3_SIZE_64 ||
            std::size_t{length} + load16(buffer + DATA_B3_OFFSET_LENGTH) > returned) {
            return CAPI_RECEIVEQUEUEEMPTY;
        }
        // The data starts right behind the message, so its address is the buffer's own plus the
        // message length. It goes in the 64-bit field, and the 32-bit one is cleared.
        const std::uint64_t data_address = buffer_address + length;
        std::memset(buffer + DATA_B3_OFFSET_DATA, 0, 4);
        std::memcpy(buffer + DATA_B3_OFFSET_DATA64, &data_address, sizeof data_address);
    }
    return CAPI_NOERROR;
}

std::size_t DataBlocks::CountFor(std::uint32_t connections, std::uint32_t blocks) {
    // Multiplied in 64 bits, as 65536 times 65536 would wrap to 0 in 32. A product of zero still
    // gets one block.
    const std::uint64_t wanted = std::uint64_t{connections} * blocks;
    return wanted == 0 ? 1 : wanted > kMaxHeld ? kMaxHeld : static_cast<std::size_t>(wanted);
}

std::size_t DataBlocks::SizeFor(std::uint32_t max_block_length) {
    return max_block_length > kMaxBlockSize ? kMaxBlockSize : max_block_length;
}

// Takes no ownership: the caller frees the memory, which must hold count times size bytes. Null
// memory leaves a count of 0, which makes Hold return null.
void DataBlocks::Init(std::uint8_t* memory, std::size_t count, std::size_t size) {
    memory_ = memory;
    count_ = memory != nullptr ? (count > kMaxHeld ? kMaxHeld : count) : 0;
    size_ = size;
    next_age_ = 0;
    for (Slot& slot : slots_) {
        slot = Slot{};
    }
}

std::uint8_t* DataBlocks::Hold(std::uint32_t ncci, std::uint16_t handle, const std::uint8_t* data,
                               std::size_t length) {
    if (count_ == 0 || length > size_) {
        return nullptr;
    }
    /* A free block, else the one held longest. */
    std::size_t chosen = 0;
    // With every block held and ages 4, 2, 3, the choice moves from 0 to 1 and stays there. That
    // block is overwritten, and a later Release for its former ncci and handle finds nothing.
    for (std::size_t i = 0; i < count_; ++i) {
        if (!slots_[i].held) {
            chosen = i;
            break;
        }
        if (slots_[i].age < slots_[chosen].age) {
            chosen = i;
        }
    }
    slots_[chosen] = Slot{ncci, handle, true, next_age_++};
    std::uint8_t* block = memory_ + chosen * size_;
    if (length > 0) {
        std::memcpy(block, data, length);
    }
    return block;
}

// Frees at most one block, the first match by index; an unknown pair is ignored. The bytes stay in
// place until Hold reuses the block.
void DataBlocks::Release(std::uint32_t ncci, std::uint16_t handle) {
    for (std::size_t i = 0; i < count_; ++i) {
        if (slots_[i].held && slots_[i].ncci == ncci && slots_[i].handle == handle) {
            slots_[i].held = false;
            return;
        }
    }
}

std::size_t DataBlocks::HeldCount() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        n += slots_[i].held ? 1 : 0;
    }
    return n;
}

void HoldData(std::uint8_t (&buffer)[CAPI_BUFFER_SIZE], DataBlocks& blocks) {
    if (!is_data_b3(buffer, CAPI_IND)) {
        return;
    }
    const std::uint16_t length = load16(buffer);
    const std::uint16_t data_length = load16(buffer + DATA_B3_OFFSET_LENGTH);
    /* FinishGet has checked that the data lies in the buffer. */
    const std::uint8_t* block =
        blocks.Hold(load32(buffer + CAPI_OFFSET_ADDRESS), load16(buffer + DATA_B3_OFFSET_HANDLE),
                    buffer + length, data_length);
    // Without a block the message keeps the address FinishGet wrote, so the data is still readable
    // in the get buffer, but only until the next get.
    if (block == nullptr) {
        return;
    }
    const std::uint64_t data_address = reinterpret_cast<std::uintptr_t>(block);
    std::memcpy(buffer + DATA_B3_OFFSET_DATA64, &data_address, sizeof data_address);
}

void ReleaseData(const std::uint8_t* message, DataBlocks& blocks) {
    // The length is tested before the handle is read, so a response too short to carry one
    // releases nothing.
    if (message[4] != CAPI_DATA_B3 || message[5] != CAPI_RESP ||
        load16(message) < DATA_B3_RESP_SIZE) {
        return;
    }
    blocks.Release(load32(message + CAPI_OFFSET_ADDRESS),
                   load16(message + DATA_B3_RESP_OFFSET_HANDLE));
}

} // namespace orva::capidll
