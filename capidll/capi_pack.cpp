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
    {56, 0x1103},   /* too many commands */
    {69, 0x1002},   /* network limit exceeded */
    {87, 0x1002},   /* invalid parameter */
    {122, 0x1004},  /* insufficient buffer */
    {170, 0x1107},  /* busy */
    {1117, 0x1105}, /* I/O device error */
    {1341, 0x100A}, /* server disabled */
    {1342, 0x100B}, /* server not disabled */
};

std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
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
    return error;
}

LoopbackArguments LoopbackOf(std::uint32_t argument) {
    return {argument & 0xFF, (argument & 0x100) == 0 ? 1u : 0u};
}

std::uint32_t WaitApplId(std::uint32_t argument) {
    return argument & 0xFFFF;
}

PutLayout LayoutPut(const std::uint8_t* message) {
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
        if ((layout.data_length > 0 && layout.data_address == 0) ||
            std::size_t{layout.length} + layout.data_length > CAPI_BUFFER_SIZE) {
            return layout;
        }
    }
    layout.info = CAPI_NOERROR;
    return layout;
}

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
    if (length < CAPI_MESSAGE_MIN || length > returned) {
        return CAPI_RECEIVEQUEUEEMPTY;
    }
    if (is_data_b3(buffer, CAPI_IND)) {
        if (length < DATA_B3_SIZE_64 ||
            std::size_t{length} + load16(buffer + DATA_B3_OFFSET_LENGTH) > returned) {
            return CAPI_RECEIVEQUEUEEMPTY;
        }
        const std::uint64_t data_address = buffer_address + length;
        std::memset(buffer + DATA_B3_OFFSET_DATA, 0, 4);
        std::memcpy(buffer + DATA_B3_OFFSET_DATA64, &data_address, sizeof data_address);
    }
    return CAPI_NOERROR;
}

} // namespace orva::capidll
