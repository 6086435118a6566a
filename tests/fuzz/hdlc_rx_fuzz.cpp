// The driver's software HDLC receiver taking any line bytes, as the USB
// adapter's B-in stream hands them over, with the frames taken between the
// runs. The input is a list of runs: a length byte (1 to 256 bytes follow
// as line bytes), then an action byte: bit 0 takes the waiting frames into
// a destination of a room from the next byte (smaller rooms leave a frame
// waiting), bit 1 drops the oldest frame unread (with no room), bit 7
// resets the receiver.
//
// Every frame offered must be one the receiver may pass: 3 to 4500 bytes,
// closed by a flag, and its check sequence good.
#include "hdlc.h"

#include "fuzz_input.h"
#include "orva/kernel/kernel.h"

#include <cstdlib>
#include <vector>

namespace {

using namespace isdnorva;

// CRC-16/X.25 bit by bit, apart from the receiver's tables.
u16 crc_of(const u8* data, u16 length) {
    u16 crc = 0xFFFF;
    for (u16 i = 0; i < length; ++i) {
        crc = static_cast<u16>(crc ^ data[i]);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<u16>((crc >> 1) ^ 0x8408) : static_cast<u16>(crc >> 1);
        }
    }
    return crc;
}

void check_waiting(HDLC_Channel* channel) {
    u16 length = 0;
    u8 status = 0;
    if (!HDLC_Get_Rx_Info(channel, &length, &status)) {
        return;
    }
    if (length < 3 || length > HDLC_RX_BUFFER_SIZE ||
        status != (HDLC_RX_RECEIVING | HDLC_RX_CLOSED) ||
        channel->rx_waiting > HDLC_FRAMES_WAITING_MAX) {
        std::abort();
    }
}

void take_frames(HDLC_Channel* channel, u16 room) {
    std::vector<u8> frame(room);
    while (true) {
        check_waiting(channel);
        u16 length = 0;
        u8 status = 0;
        const BOOLEAN waiting = HDLC_Get_Rx_Info(channel, &length, &status);
        u16 got = room;
        const u8 result = HDLC_Get_Rx_Frame(channel, frame.data(), &got);
        if (result != HDLC_OK) {
            if (got != 0 || (waiting && length <= room)) {
                std::abort();
            }
            return;
        }
        if (!waiting || got != length || crc_of(frame.data(), got) != HDLC_CRC_GOOD) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static orva::kernel::Kernel kernel;
    static HDLC_Channel* channel = [] {
        HDLC_Channel* c = nullptr;
        if (HDLC_Open(&c, nullptr) != HDLC_OK) {
            std::abort();
        }
        return c;
    }();
    HDLC_Rx_Reset(channel);

    orva::fuzz::Input in(data, size);
    while (!in.empty()) {
        const std::size_t run = std::size_t{in.u8()} + 1;
        std::vector<u8> line = in.block(run);
        u16 n = static_cast<u16>(line.size());
        if (HDLC_Put_Rx_Bytes(channel, line.data(), &n) != HDLC_OK) {
            std::abort();
        }
        check_waiting(channel);
        const u8 action = in.u8();
        if (action & 0x01) {
            take_frames(channel, static_cast<u16>(in.u8() * 18 + 3));
        }
        if (action & 0x02) {
            // A drop needs no room.
            const BOOLEAN waiting = channel->rx_waiting != 0;
            u16 room = 0;
            if ((HDLC_Get_Rx_Frame(channel, nullptr, &room) == HDLC_OK) != (waiting != 0) ||
                room != 0) {
                std::abort();
            }
        }
        if (action & 0x80) {
            HDLC_Rx_Reset(channel);
        }
    }
    take_frames(channel, 0xFFFF);
    return 0;
}
