// The log viewer's D-channel decoder on any frame, as the driver logs what
// the line delivers: the stored octets in a block of exactly their size and
// the line buffer of exactly 8192 bytes, so that the sanitizers see any
// read past the frame or write past the buffer. Input: u8 direction, u8
// slot, then the frame.
#include <memory>

#include "fuzz_input.h"
#include "logview_output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva::logview;
    orva::fuzz::Input input(data, size);
    const std::uint8_t direction = input.u8() & 1;
    const std::uint8_t slot = input.u8();
    const auto frame = input.bytes(0xFFFF);
    const std::unique_ptr<std::uint8_t[]> octets(new std::uint8_t[frame.size()]);
    std::copy(frame.begin(), frame.end(), octets.get());

    const std::unique_ptr<std::uint8_t[]> lines(new std::uint8_t[LINE_BUFFER_SIZE]);
    std::uint16_t count = 0;
    DecodeDChannelFrame(slot, octets.get(), direction, static_cast<std::uint16_t>(frame.size()),
                        0x01D9ABCD12345678ull, lines.get(), &count, 0x008000, 0x00FF00);
    orva::fuzz::check_lines(lines.get(), count);
    return 0;
}
